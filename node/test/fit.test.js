'use strict';
// chat.fit and chat.fitAsync: message lists fitted with a js-tiktoken
// encoder as the tokenizer, summarised by text functions (a Promise under
// fitAsync, replayed strictly by a second Node process), and the failures
// each provider profile refuses.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { getEncoding } = require('js-tiktoken');
const cg = require('./package');
const { writeRankFile } = require('./fixtures');

// js-tiktoken's encoder is fit's tokenizer as it is: encode(text), decode(ids).
const tokenizer = getEncoding('cl100k_base');

function conversation(turns) {
  const messages = [{ role: 'system', content: 'You are a helpful assistant.' }];
  for (let i = 0; i < turns; i += 1) {
    messages.push({ role: 'user', content: `Question ${i}: what is ${i} squared, and why?` });
    messages.push({ role: 'assistant', content: `${i} squared is ${i * i}, because ${i} times ${i} is ${i * i}.` });
  }
  messages.push({ role: 'user', content: 'And what is 12 squared?' });
  return messages;
}

function requireChat(t) {
  if (cg.chat === undefined) {
    if (process.env.CI === 'true') throw new Error('chat is missing from a CI build');
    t.skip('the chat library was not built');
    return false;
  }
  return true;
}

test('fit drops the oldest turns so the list fits as counted by js-tiktoken', (t) => {
  if (!requireChat(t)) return;
  const messages = conversation(30);
  const policy = { window: 400, outputReserve: 100, overflowPolicy: 'TRUNCATE' };
  const result = cg.chat.fit(messages, { policy, tokenizer, profile: 'ALTERNATING' });
  assert.deepEqual(result.errors, []);
  assert.ok(result.tokensBefore.total > 300);
  assert.ok(result.tokensAfter.total <= 300, `${result.tokensAfter.total} tokens`);
  assert.deepEqual(result.messages[0], messages[0]);
  assert.deepEqual(result.messages.at(-1), messages.at(-1));
  assert.equal(result.report.length, messages.length);
  assert.equal(result.report[1].fate, 'DROPPED');
  assert.equal(result.report[1].outputIndex, null);
  assert.equal(result.report.at(-1).fate, 'KEPT');
  assert.equal(result.report.at(-1).outputIndex, result.messages.length - 1);
  // The kept messages are the input's, unchanged and in order.
  const kept = result.report.map((r, i) => [r, i]).filter(([r]) => r.fate === 'KEPT')
    .map(([, i]) => messages[i]);
  assert.deepEqual(result.messages, kept);
  assert.ok(result.governance.context !== null);
});

async function summariseThenReplayElsewhere(t, file) {
  // Long answers, so that a summary message is shorter than what it replaces.
  const messages = conversation(20).map((m, i) => (i === 0 || i === 41 ? m
    : { ...m, content: `${m.content} ${'It follows from the definition of a square. '.repeat(8)}` }));
  const policy = { window: 1200, outputReserve: 100, overflowPolicy: 'SUMMARISE',
    transformId: 'test-summariser', modelId: 'model', promptId: 'prompt' };
  let calls = 0;
  const store = new cg.SqliteReplayStore(file);
  const first = await cg.chat.fitAsync(messages, {
    policy, tokenizer, store,
    async summariser(transcript, targetTokens) {
      calls += 1;
      assert.equal(typeof targetTokens, 'number');
      await new Promise((resolve) => setImmediate(resolve));
      return transcript.startsWith('assistant:') ? 'An answer.' : 'A question.';
    },
  });
  store.close();
  assert.deepEqual(first.errors, []);
  assert.ok(calls > 0);
  assert.ok(first.report.some((r) => r.fate === 'SUMMARISED'));
  assert.ok(first.tokensAfter.total <= 1100);

  const child = `
    const cg = require(${JSON.stringify(require.resolve('./package'))});
    const { getEncoding } = require('js-tiktoken');
    const result = cg.chat.fit(${JSON.stringify(messages)}, {
      policy: ${JSON.stringify(policy)}, replay: true,
      tokenizer: getEncoding('cl100k_base'),
      store: new cg.SqliteReplayStore(${JSON.stringify(file)}),
      summariser() { throw new Error('replay called the summariser'); },
    });
    process.stdout.write(JSON.stringify({ messages: result.messages, errors: result.errors }));
  `;
  const out = execFileSync(process.execPath, ['-e', child],
    { encoding: 'utf8', timeout: 120000, cwd: __dirname });
  assert.deepEqual(JSON.parse(out), { messages: first.messages, errors: [] });
}

test('kept messages are the caller\'s objects; a list changed while JavaScript ran is refused', async (t) => {
  if (!requireChat(t)) return;
  const messages = conversation(6);
  const window = Math.floor(cg.chat.fit(messages, { tokenizer, window: 1e9 }).tokensBefore.total / 2);
  for (const fit of [cg.chat.fit, cg.chat.fitAsync]) {
    const fitted = await fit(messages, { tokenizer, window });
    const kept = fitted.report.filter((row) => row.fate === 'KEPT');
    assert.ok(kept.length > 0 && kept.length < messages.length);
    for (const row of kept) {
      assert.equal(fitted.messages[row.outputIndex], messages[Number(row.unit.slice(9, -1))]);
    }
  }
  // A fresh tokenizer object has no cache, so encode runs during the call.
  const changing = (target) => ({
    encode: (text) => {
      target.content = 'changed';
      return tokenizer.encode(text);
    },
    decode: (ids) => tokenizer.decode(ids),
  });
  // A list fitted before is sent as the JSON kept of its messages.
  const fittedBefore = () => {
    const list = conversation(6);
    for (let i = 0; i < 3; i += 1) cg.chat.fit(list, { tokenizer, window });
    return list;
  };
  for (const made of [() => conversation(6), fittedBefore]) {
    const copy = made();
    assert.throws(() => cg.chat.fit(copy, { tokenizer: changing(copy[copy.length - 1]), window }),
      /the messages changed while the call ran/);
    const later = made();
    const pending = cg.chat.fitAsync(later, { tokenizer: changing({}), window });
    later[later.length - 1].content = 'changed';
    await assert.rejects(pending, /the messages changed while the call ran/);
  }
});

// A conversation with a tool call and its result, for the changes below.
function conversationWithTools() {
  const messages = conversation(8);
  messages.splice(5, 0,
    { role: 'assistant', content: null, tool_calls: [{ id: 'call_1', type: 'function',
      function: { name: 'search', arguments: '{"q":"squares"}' } }] },
    { role: 'tool', tool_call_id: 'call_1', content: 'Squares are products of a number with itself.' });
  return messages;
}

class Message {}

// Changes made to a list between fits, in place: [what, change(messages)].
const changes = [
  ['nothing', () => {}],
  ['a content replaced', (m) => { m[3].content = 'A different question entirely, and longer.'; }],
  ['a member added', (m) => { m[3].name = 'alice'; }],
  ['a member removed', (m) => { delete m[8].content; }],
  ['members reordered', (m) => { const { content } = m[2]; delete m[2].content; m[2].content = content; }],
  ['a nested value changed', (m) => { m[5].tool_calls[0].function.arguments = '{"q":"cubes"}'; }],
  ['a nested list grown', (m) => {
    m[5].tool_calls.push({ id: 'call_2', type: 'function', function: { name: 'search', arguments: '{}' } });
  }],
  ['a getter', (m) => {
    Object.defineProperty(m[3], 'content', { get: () => 'Read through a getter.', enumerable: true });
  }],
  // Called with the message's index as the key, which stringify gives.
  ['a toJSON', (m) => {
    m.at(-1).toJSON = (key) => ({ role: 'user', content: `Written at ${key}: ${'more '.repeat(key)}` });
  }],
  ['a nested toJSON', (m) => { m[5].tool_calls[0].function.toJSON = () => ({ name: 'other', arguments: '{}' }); }],
  ['a prototype of its own', (m) => { Object.setPrototypeOf(m[3], Message.prototype); }],
  ['a Date for a content', (m) => { m[3].content = new Date(0); }],
  ['a message twice', (m) => { m.splice(4, 0, m[2]); }],
  ['a message replaced by a string', (m) => { m[3] = 'not a message'; }],
  ['a new message appended', (m) => { m.push({ role: 'assistant', content: 'One hundred and forty-four.' }); }],
];

test('a list fitted again gives what its JSON text gives, whatever changed in place between fits', async (t) => {
  if (!requireChat(t)) return;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cg-fit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A built-in tokenizer runs no JavaScript during the call, an object's
  // encode does, and fitAsync waits on the thread pool: each reads the
  // messages it has read before its own way.
  const tokenizers = [['js-tiktoken', tokenizer]];
  if (cg.Tokenizer !== undefined) tokenizers.push(['built-in', new cg.Tokenizer(writeRankFile(dir))]);
  const window = Math.floor(
    cg.chat.fit(conversationWithTools(), { tokenizer, window: 1e9 }).tokensBefore.total / 2);
  // The kept messages are the caller's objects: compared below.
  const plainResult = ({ messages, errors, report, tokensBefore, tokensAfter }) =>
    JSON.parse(JSON.stringify({ errors, report, tokensBefore, tokensAfter,
      messages: messages && messages.map((m, i) => (report.some((row) => row.fate === 'KEPT'
        && row.outputIndex === i) ? 'kept' : m)) }));
  for (const [name, counting] of tokenizers) {
    for (const fit of [cg.chat.fit, cg.chat.fitAsync]) {
      for (const [what, change] of changes) {
        const where = `${name}, ${fit.name}: ${what}`;
        const messages = conversationWithTools();
        const options = { tokenizer: counting, window };
        for (let i = 0; i < 3; i += 1) await fit(messages, options);
        change(messages);
        for (let i = 0; i < 2; i += 1) {
          const got = await fit(messages, options);
          const expected = await fit(JSON.parse(JSON.stringify(messages)), options);
          assert.deepEqual(plainResult(got), plainResult(expected), where);
          if (got.messages === null) continue;
          for (const row of got.report) {
            if (row.fate !== 'KEPT') continue;
            const from = Number(row.unit.slice(9, -1));
            assert.equal(got.messages[row.outputIndex], messages[from], where);
          }
        }
      }
    }
  }
});

test('a tokenizer\'s texts are encoded once across calls, concurrent ones included', async (t) => {
  if (!requireChat(t)) return;
  const messages = conversation(30);
  const policy = { window: 400, outputReserve: 100, overflowPolicy: 'TRUNCATE' };
  const encoded = [];
  const counting = {
    encode(text) { encoded.push(text); return tokenizer.encode(text); },
    decode: (ids) => tokenizer.decode(ids),
  };
  const first = cg.chat.fit(messages, { policy, tokenizer: counting });
  const distinct = new Set(encoded).size;
  assert.equal(encoded.length, distinct);
  encoded.length = 0;
  // A turn later: only the new message's text is new.
  const next = [...messages, { role: 'assistant', content: 'One hundred and forty-four.' },
    { role: 'user', content: 'Thanks.' }];
  const second = cg.chat.fit(next, { policy, tokenizer: counting });
  assert.deepEqual(encoded, ['One hundred and forty-four.', 'Thanks.']);
  assert.deepEqual(second, cg.chat.fit(next, { policy, tokenizer }));
  // Calls running at once share nothing they could race on, and agree.
  const results = await Promise.all([0, 1, 2].map(() =>
    cg.chat.fitAsync(messages, { policy, tokenizer: counting })));
  for (const result of results) assert.deepEqual(result, first);
});

test('fitAsync awaits a Promise summariser; a second process replays it strictly', async (t) => {
  if (!requireChat(t)) return;
  if (cg.SqliteReplayStore === undefined) {
    if (process.env.CI === 'true') throw new Error('SqliteReplayStore is missing from a CI build');
    t.skip('SqliteReplayStore was not built');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'context-governor-fit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  await summariseThenReplayElsewhere(t, path.join(dir, 'replay.sqlite'));
});

test('a throwing tokenizer or summariser fails the call as data', async (t) => {
  if (!requireChat(t)) return;
  const messages = conversation(20);
  const policy = { window: 400, outputReserve: 100, overflowPolicy: 'SUMMARISE',
    transformId: 'test-summariser' };
  const broken = { encode() { throw new Error('no model'); }, decode: () => '' };
  for (const run of [cg.chat.fit, cg.chat.fitAsync]) {
    const failed = await run(messages, { policy, tokenizer: broken });
    assert.equal(failed.messages, null);
    assert.deepEqual(failed.errors, ['tokenizer failed: no model']);

    const refused = await run(messages, {
      policy, tokenizer, summariser() { throw new Error('model offline'); },
    });
    assert.equal(refused.messages, null);
    assert.deepEqual(refused.errors, ['context transform failed: model offline']);
  }
  const sync = cg.chat.fit(messages, { policy, tokenizer, summariser: async () => 'x' });
  assert.deepEqual(sync.errors,
    ['context transform failed: the summariser returned a Promise; call fitAsync to await it']);
});

test('each profile refuses what its provider refuses', async (t) => {
  if (!requireChat(t)) return;
  const profiles = ['OPENAI', 'ANTHROPIC', 'ALTERNATING'];
  const call = (id) => ({ id, type: 'function', function: { name: 'f', arguments: '' } });
  const rows = [
    ['an unmatched call output',
      [{ role: 'user', content: 'hi' }, { role: 'tool', tool_call_id: 'c9', content: 'x' }],
      'OPENAI', ['messages[1].tool_call_id: answers no tool call of the assistant message before it']],
    ['a call without its result',
      [{ role: 'user', content: 'hi' }, { role: 'assistant', content: null, tool_calls: [call('a'), call('b')] },
        { role: 'tool', tool_call_id: 'a', content: 'x' }, { role: 'user', content: 'go' }],
      'OPENAI', ['messages[1].tool_calls[1].id: no tool message answers this call']],
    ['a system message after the start',
      [{ role: 'system', content: 's' }, { role: 'user', content: 'hi' }, { role: 'developer', content: 'd' }],
      'ANTHROPIC', ['messages[2].role: system and developer messages may only open the conversation']],
    ['an assistant opening the conversation',
      [{ role: 'system', content: 's' }, { role: 'assistant', content: 'hello' }, { role: 'user', content: 'hi' }],
      'ANTHROPIC', ['messages[1].role: the first message after the system messages must be a user message']],
    ['two user messages in a row',
      [{ role: 'user', content: 'a' }, { role: 'user', content: 'b' }],
      'ALTERNATING', ['messages[1].role: user and assistant messages must alternate']],
    ['an unknown role', [{ role: 'robot', content: 'x' }], 'OPENAI',
      ['messages[0].role: must be one of system, developer, user, assistant, tool, function']],
  ];
  for (const [name, messages, firstRefusing, errors] of rows) {
    await t.test(name, () => {
      for (const profile of profiles) {
        const result = cg.chat.fit(messages, { policy: { window: 1000 }, tokenizer, profile });
        const refuses = profiles.indexOf(profile) >= profiles.indexOf(firstRefusing);
        assert.deepEqual(result.errors, refuses ? errors : [], profile);
        assert.equal(result.messages === null, refuses, profile);
      }
    });
  }
});

test('bad options are refused with an error that names them', (t) => {
  if (!requireChat(t)) return;
  const rows = [
    [() => cg.chat.fit('hi', { policy: { window: 1 }, tokenizer }), TypeError,
      'messages must be an array, not string'],
    [() => cg.chat.fit([], { policy: { window: 1 } }), TypeError,
      'options.tokenizer must be an object with encode(text) and decode(ids), not undefined'],
    [() => cg.chat.fit([], { policy: { window: 1 }, tokenizer: { encode() {} } }), TypeError,
      'options.tokenizer.decode must be a function, not undefined'],
    [() => cg.chat.fit([], { policy: { window: 1 }, tokenizer, profile: 'OpenAI' }), TypeError,
      'options.profile must be "OPENAI", "ANTHROPIC" or "ALTERNATING", got "OpenAI"'],
    [() => cg.chat.fit([], { window: 1, tokenizer, overflowPolicy: 'Truncate' }), TypeError,
      'options.overflowPolicy must be "REJECT", "TRUNCATE", "SUMMARISE" or "EXTERNALIZE", ' +
      'got "Truncate"'],
    [() => cg.chat.fit([], { outputReserve: 2, policy: { window: 9, outputReserve: 2 }, tokenizer }),
      TypeError, 'options.outputReserve: given both here and in options.policy'],
    [() => cg.chat.fit([], { window: 9, policy: { windw: 9 }, tokenizer }), TypeError,
      'options.policy has no field "windw"'],
    [() => cg.chat.fit([], { window: 9, tokenizer, format: 'openai-chat' }), TypeError,
      'options has no field "format" (chat.fitRequest takes a body\'s format)'],
    [() => cg.chat.fit([], { policy: { window: 1 }, tokenizer, pinned: [-1] }), RangeError,
      'options.pinned[0] must be from 0 to 4294967295, got -1'],
    [() => cg.chat.fit([], { policy: { window: 1 }, tokenizer, perMesage: 3 }), TypeError,
      'options has no field "perMesage"'],
  ];
  for (const [call, type, message] of rows) {
    assert.throws(call, (error) => error.constructor === type && error.message === message);
  }
});

test('a cut that holds keeps the previous turn as a prefix until the grid step is crossed', (t) => {
  if (!requireChat(t)) return;
  const messages = [{ role: 'system', content: 'You are a helpful assistant.' }];
  const window = 400;
  let previous = null;
  let moves = 0;
  let moved = 0;
  for (let i = 0; i < 40; i += 1) {
    messages.push({ role: 'user', content: `Question ${i}: what is ${i} squared?` });
    const got = cg.chat.fit(messages, {
      tokenizer, policy: { window, overflowPolicy: 'TRUNCATE' }, cache: true, lowWater: 0.5,
    });
    assert.deepEqual(got.errors, []);
    assert.equal(got.headroomTokens, window - got.tokensAfter.total);
    assert.ok(got.stablePrefixTokens > 0);
    if (got.cutMoved) moved += 1;
    if (previous !== null
        && JSON.stringify(got.messages.slice(0, previous.length)) !== JSON.stringify(previous)) {
      moves += 1;
    }
    previous = got.messages;
    messages.push({ role: 'assistant', content: `${i} squared is ${i * i}, because ${i} times ${i} is ${i * i}.` });
  }
  assert.ok(moves >= 1 && moves <= 8, `${moves} moves`);
  assert.ok(moved >= 1);
  const plain = cg.chat.fit(messages, { tokenizer, policy: { window, overflowPolicy: 'TRUNCATE' } });
  assert.equal(plain.cutMoved, false);
  assert.equal(plain.stablePrefixTokens, 0);
  const refused = cg.chat.fit(messages, { tokenizer, policy: { window, overflowPolicy: 'TRUNCATE' }, cache: true, lowWater: 1 });
  assert.match(refused.errors[0], /^options\.low_water: /);
  assert.throws(() => cg.chat.fit(messages, { tokenizer, policy: { window, overflowPolicy: 'TRUNCATE' }, lowWater: '0.5' }),
    /options\.lowWater must be a number/);
});
