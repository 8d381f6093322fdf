'use strict';
// chat.fitRequest and fitRequestAsync: whole request bodies in each
// provider's wire format, fitted as chat.fit fits their messages and written
// back in the body's own shape. One body per format: untouched, it comes back
// equal to what went in; cut, it fits, the newest entry comes back as it was
// and every other field of the body passes through.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const cg = require('./package');
const { requireClass } = require('./fixtures');

const repository = path.join(__dirname, '..', '..');
const golden = (format, name) => JSON.parse(fs.readFileSync(
  path.join(repository, 'chat', 'tests', 'golden', format, name), 'utf8'));
const table = JSON.parse(fs.readFileSync(
  path.join(repository, 'tests', 'vocabulary', 'fit_cases.json'), 'utf8'));

function tinyModel(t) {
  const found = process.env.CONTEXT_GOVERNOR_TINY_MODEL
    || path.join(repository, 'build', 'testdata', 'tiny.model');
  if (fs.existsSync(found)) return found;
  t.skip('no tiny.model: build the context_governor_tiny_model target');
  return undefined;
}

// Gemini's golden bodies are all pinned: older turns give the cut room.
function geminiWithHistory() {
  const body = golden('gemini-contents', 'parallel_calls.json');
  const older = [];
  for (let i = 0; i < 3; i += 1) {
    older.push({ role: 'user', parts: [{ text: `Earlier question ${i} about the weather in Lyon?` }] });
    older.push({ role: 'model', parts: [{ text: `Earlier answer ${i}: mild and dry in Lyon.` }] });
  }
  return { ...body, contents: [...older, ...body.contents] };
}

// [format, body, the field holding its list]
const bodies = [
  ['openai-chat', { model: 'gpt-4o', max_tokens: 8, messages: table.messages }, 'messages'],
  ['anthropic-messages', golden('anthropic-messages', 'parallel_tools.json'), 'messages'],
  ['openai-responses', golden('openai-responses', 'parallel_calls.json'), 'input'],
  ['gemini-contents', geminiWithHistory(), 'contents'],
];

test('a body of each format comes back whole when it fits and cut in its own shape when not', async (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const model = tinyModel(t);
  if (model === undefined) return;
  const tokenizer = new cg.Tokenizer(model);
  for (const [format, body, list] of bodies) {
    const options = { format, tokenizer, partTokens: 16, outputReserve: 8 };
    const whole = cg.chat.fitRequest(body, { ...options, window: 100000 });
    assert.deepEqual(whole.errors, [], format);
    assert.deepEqual(whole.body, body, format);
    assert.ok(whole.report.every((row) => row.fate === 'KEPT' && typeof row.source === 'string'),
      format);
    assert.equal(whole.messages.length, whole.report.length, format);

    const window = whole.tokensBefore.total - 20;
    for (const run of [cg.chat.fitRequest, cg.chat.fitRequestAsync]) {
      const cut = await run(body, { ...options, window });
      const where = `${format} (${run.name}): ${JSON.stringify(cut.errors)}`;
      assert.deepEqual(cut.errors, [], where);
      assert.ok(cut.tokensAfter.total <= window - 8, where);
      assert.ok(cut.report.some((row) => row.fate === 'DROPPED'), where);
      assert.deepEqual(cut.body[list].at(-1), body[list].at(-1), where);
      assert.ok(cut.body[list].length < body[list].length, where);
      for (const field of Object.keys(body)) {
        if (field !== list) assert.deepEqual(cut.body[field], body[field], `${where} ${field}`);
      }
      // Each row names where in the body its message was read from.
      const sources = new Set(cut.report.map((row) => row.source.replace(/\[\d+\]$/, '')));
      assert.ok([...sources].every((source) => source === list || !source.includes('[')), where);
      assert.doesNotThrow(() => JSON.stringify(cut), where);
    }
  }
});

test('a Conversation in each format, grown entry by entry, fits as fitRequest fits its body', async (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const model = tinyModel(t);
  if (model === undefined) return;
  const tokenizer = new cg.Tokenizer(model);
  for (const [format, body, list] of bodies) {
    const options = { tokenizer, partTokens: 16, outputReserve: 8 };
    const window = cg.chat.fitRequest(body, { ...options, format, window: 100000 }).tokensBefore.total - 20;
    const held = new cg.chat.Conversation({ tokenizer, format });
    assert.equal(held.format, format);
    if (format === 'openai-chat') {
      assert.equal(held.body, null);
    } else {
      assert.deepEqual(held.assign({ ...body, [list]: [] }), []);
    }
    for (const entry of body[list]) {
      assert.deepEqual(held.append(entry), [], format);
      // The list conversation ("openai-chat") fits as fit does, as before.
      const expected = format === 'openai-chat'
        ? cg.chat.fit(held.messages, { ...options, window })
        : cg.chat.fitRequest(held.body, { ...options, format, window });
      const got = await held.fitAsync({ ...options, tokenizer: undefined, window });
      const where = `${format} after ${held.length}: ${JSON.stringify(expected.errors)}`;
      assert.deepEqual(got.errors, expected.errors, where);
      assert.deepEqual(got.messages, expected.messages, where);
      assert.deepEqual(got.report, expected.report, where);
      assert.deepEqual(got.body, expected.body, where);
      assert.deepEqual(held.fit({ ...options, tokenizer: undefined, window }).body, expected.body);
    }
    assert.deepEqual(held.messages, body[list], format);
    if (format !== 'openai-chat') {
      assert.deepEqual(held.body, body, format);
      assert.throws(() => held.fit({ window, tools: [] }), /tools/);
    }
  }
  assert.throws(() => new cg.chat.Conversation({ tokenizer, format: 'anthropic' }),
    /options\.format must be/);
});

test('openai-chat is the default format, and fitRequest fits its messages as fit does', (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const model = tinyModel(t);
  if (model === undefined) return;
  const tokenizer = new cg.Tokenizer(model);
  const request = cg.chat.fitRequest({ messages: table.messages }, { tokenizer, window: 130, outputReserve: 8 });
  const fitted = cg.chat.fit(table.messages, { tokenizer, window: 130, outputReserve: 8 });
  assert.deepEqual(request.body.messages, fitted.messages);
  assert.deepEqual(request.report.map(({ source, ...row }) => row), fitted.report);
});

test('an Anthropic body gets cache_control breakpoints where the result says it placed them', async (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const model = tinyModel(t);
  if (model === undefined) return;
  const tokenizer = new cg.Tokenizer(model);
  const body = golden('anthropic-messages', 'parallel_tools.json');
  const options = { format: 'anthropic-messages', tokenizer, window: 100000 };
  for (const run of [cg.chat.fitRequest, cg.chat.fitRequestAsync]) {
    assert.deepEqual((await run(body, options)).breakpoints, []);
    const marked = await run(body, { ...options, cacheBreakpoints: true, cacheMinTokens: 1 });
    assert.deepEqual(marked.errors, []);
    assert.ok(marked.breakpoints.length > 0);
    const at = (path) => path.split(/[.[\]]+/).filter(Boolean)
      .reduce((value, key) => value[/^\d+$/.test(key) ? Number(key) : key], marked.body);
    for (const path of marked.breakpoints) assert.ok(at(path).cache_control, path);
    assert.equal(JSON.stringify(marked.body).split('cache_control').length - 1,
      marked.breakpoints.length);
  }
  const elsewhere = cg.chat.fit(table.messages, { tokenizer, window: 4000, cacheBreakpoints: true });
  assert.match(elsewhere.errors[0], /cache_breakpoints: only fit_request with the anthropic-messages/);
});

test('fitRequest refuses a bad body, format or option by name', () => {
  const tokenizer = { encode: () => [], decode: () => '' };
  const rows = [
    [() => cg.chat.fitRequest([], { tokenizer, window: 10 }), TypeError,
      'body must be an object, not Array'],
    [() => cg.chat.fitRequest({ messages: [] }, { tokenizer, window: 10, format: 'openai' }),
      TypeError, 'options.format must be "openai-chat", "anthropic-messages", ' +
      '"openai-responses" or "gemini-contents", got "openai"'],
    [() => cg.chat.fitRequest({ messages: [] }, { tokenizer, window: 10, tools: [] }), TypeError,
      'options.tools cannot be given to fitRequest: a body holds its own tools'],
    [() => cg.chat.fitRequestAsync({ messages: [] }, { tokenizer, format: 5 }), TypeError,
      'options.format must be a string, not number'],
    [() => cg.chat.fitRequest({ messages: [] }, { tokenizer, window: 10, partTokensByKind: [3] }),
      TypeError, 'options.partTokensByKind must be an object, not Array'],
    [() => cg.chat.fitRequest({ messages: [] }, { tokenizer, window: 10, partTokensByKind: { image: -1 } }),
      RangeError, 'options.partTokensByKind.image must be from 0 to 18446744073709551615, got -1'],
    [() => cg.chat.fitRequest({ messages: [] }, { tokenizer, window: 10, uncountedBytesLimit: -1 }),
      RangeError, 'options.uncountedBytesLimit must be from 0 to 18446744073709551615, got -1'],
    [() => cg.chat.fitRequest({ messages: [] }, { tokenizer, window: 10, framingToken: 2 ** 32 }),
      RangeError, 'options.framingToken must be from 0 to 4294967295, got 4294967296'],
  ];
  for (const [call, type, message] of rows) {
    assert.throws(call, (error) => error.constructor === type && error.message === message);
  }
});

test('every JSON value of a body comes back as JSON.parse reads it; a lone surrogate is refused', () => {
  const tokenizer = { encode: (text) => Array.from(text.split(' '), () => 1), decode: () => '' };
  let deep = [];
  for (let i = 0; i < 1100; i += 1) deep = [deep];
  // Integers past 64 bits and nesting past 1,024 levels take the slower
  // reading: the values must not depend on which one read them.
  const values = {
    huge: 1e20, large: 2 ** 60, negative: -5, fraction: 0.1, tiny: 5e-324, big: 1e300,
    text: 'é 😀 \u0000 " \\ \n', empty: [{}, []], flags: [true, false, null], deep,
  };
  const body = { model: 'm', metadata: values, messages: [{ role: 'user', content: 'hi', extra: values }] };
  const fitted = cg.chat.fitRequest(body, { tokenizer, window: 1000 });
  assert.deepEqual(fitted.errors, []);
  assert.deepEqual(fitted.body, body);
  const conversation = new cg.chat.Conversation({ tokenizer });
  assert.deepEqual(conversation.assign(body.messages), []);
  assert.deepEqual(conversation.messages, body.messages);
  for (const content of ['a\ud800b', 'a\udc00']) {
    assert.throws(() => cg.chat.fit([{ role: 'user', content }], { tokenizer, window: 1000 }),
      (error) => error instanceof TypeError && /^messages is not JSON: .*surrogate/.test(error.message));
  }
});
