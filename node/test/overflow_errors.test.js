'use strict';
// chat.overflowFromError: a provider's "prompt too long" answer read back as
// {actual, limit}, in every shape a Node SDK hands it over.

const test = require('node:test');
const assert = require('node:assert/strict');
const cg = require('./package');

const anthropic = {
  type: 'error',
  error: { type: 'invalid_request_error', message: 'prompt is too long: 208310 tokens > 200000 maximum' },
};

// As the OpenAI and Anthropic SDKs raise them: a status line, the body beside it.
class SdkError extends Error {
  constructor(message, body) {
    super(message);
    this.error = body;
  }
}

test('overflowFromError reads every shape an error comes in', () => {
  const cases = [
    [anthropic, { actual: 208310, limit: 200000 }],
    [JSON.stringify(anthropic), { actual: 208310, limit: 200000 }],
    [new TextEncoder().encode(JSON.stringify(anthropic)), { actual: 208310, limit: 200000 }],
    [new SdkError('400 status code (no body)', {
      code: 'context_length_exceeded',
      message: "This model's maximum context length is 8192 tokens. However, your messages resulted in 9001 tokens.",
    }), { actual: 9001, limit: 8192 }],
    [new Error('The input token count (132478) exceeds the maximum number of tokens allowed (131072).'),
      { actual: 132478, limit: 131072 }],
    [{ error: { message: 'Invalid API key' } }, null],
    ['Your input exceeds the context window of this model.', null],
    [undefined, null],
  ];
  for (const [error, expected] of cases) {
    assert.deepEqual(cg.chat.overflowFromError(error), expected);
  }
});
