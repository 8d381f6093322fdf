'use strict';
// chat.Conversation: messages held between turns, each checked as it comes in
// and counted once; every fit gives what chat.fit gives for the held list
// with the same options, with the library's tokenizer (counted in C++) and
// with a JavaScript one.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { getEncoding } = require('js-tiktoken');
const cg = require('./package');

const repository = path.join(__dirname, '..', '..');
const table = JSON.parse(fs.readFileSync(
  path.join(repository, 'tests', 'vocabulary', 'fit_cases.json'), 'utf8'));

function tokenizers() {
  const found = [['js-tiktoken', getEncoding('cl100k_base')]];
  const model = process.env.CONTEXT_GOVERNOR_TINY_MODEL
    || path.join(repository, 'build', 'testdata', 'tiny.model');
  if (cg.Tokenizer !== undefined && fs.existsSync(model)) {
    found.push(['tiny.model', new cg.Tokenizer(model)]);
  }
  return found;
}

// Options that keep all, cut, refuse and summarise the table's conversation.
const optionRows = [
  { window: 4000 },
  { window: 110, outputReserve: 8 },
  { window: 110, outputReserve: 8, overflowPolicy: 'reject' },
  { policy: { window: 110, overflowPolicy: 'SUMMARISE', transformId: 'first-words' },
    summariser: (transcript) => transcript.split(' ', 2).join(' ') },
];

test('every fit of a conversation equals chat.fit on its messages, turn after turn', async () => {
  for (const [name, tokenizer] of tokenizers()) {
    const conversation = new cg.chat.Conversation({ tokenizer });
    for (const message of table.messages) {
      assert.deepEqual(conversation.append(message), [], name);
      for (const options of optionRows) {
        const where = `${name}, ${conversation.length} messages, ${JSON.stringify(options)}`;
        const expected = JSON.stringify(cg.chat.fit(conversation.messages, { ...options, tokenizer }));
        assert.equal(JSON.stringify(conversation.fit(options)), expected, where);
        assert.equal(JSON.stringify(await conversation.fitAsync(options)), expected, where);
      }
    }
    assert.equal(conversation.length, table.messages.length);
  }
});

test('a conversation holds copies, refuses bad messages whole, and is not changed mid-fit', async () => {
  const tokenizer = getEncoding('cl100k_base');
  const conversation = new cg.chat.Conversation({ tokenizer });
  const first = { role: 'user', content: 'Hello' };
  assert.deepEqual(conversation.append(first), []);
  first.content = 'changed';
  assert.deepEqual(conversation.messages, [{ role: 'user', content: 'Hello' }]);

  // A refused message or list leaves what was held.
  assert.notDeepEqual(conversation.append({ role: 'robot', content: 'beep' }), []);
  assert.notDeepEqual(conversation.assign([{ role: 'user' }]), []);
  assert.equal(conversation.length, 1);
  assert.deepEqual(conversation.assign(table.messages), []);
  assert.deepEqual(conversation.messages, table.messages);

  // A running fitAsync borrows the conversation.
  const running = conversation.fitAsync({ window: 4000 });
  assert.throws(() => conversation.append({ role: 'user', content: 'more' }),
    { message: /the conversation is in use/ });
  assert.deepEqual((await running).errors, []);
  assert.deepEqual(conversation.append({ role: 'assistant', content: 'Done.' }), []);

  const rows = [
    [() => new cg.chat.Conversation({}), TypeError,
      'options.tokenizer must be an object with encode(text) and decode(ids), not undefined'],
    [() => new cg.chat.Conversation({ tokenizer, window: 5 }), TypeError,
      'options has no field "window"'],
    [() => conversation.fit({ window: 10, tokenizer }), TypeError,
      'options.tokenizer cannot be given: a conversation has its own'],
    [() => conversation.fit({ window: 10, policy: { window: 10 } }), TypeError,
      'options.window: given both here and in options.policy'],
    [() => conversation.append('hi'), TypeError, 'message must be an object, not string'],
  ];
  for (const [call, type, message] of rows) {
    assert.throws(call, (error) => error.constructor === type && error.message === message);
  }
});
