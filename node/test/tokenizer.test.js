'use strict';
// new Tokenizer(name): the library's own tokenizers, counted in C++ wherever
// a tokenizer is taken. An o200k_base rank file written from js-tiktoken's
// ranks counts as js-tiktoken does, and fits as js-tiktoken's encoder does
// when it is the tokenizer.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { getEncoding } = require('js-tiktoken');
const cg = require('./package');
const { requireClass, writeRankFile } = require('./fixtures');

const reference = getEncoding('o200k_base');
// Special tokens are text to fit's tokenizers, as to encode_ordinary.
const encodeOrdinary = (text) => reference.encode(text, [], []);

// Prose, code, JSON, CJK, emoji, a quoted special token, long repeats and
// whitespace runs: the pre-tokeniser's and the merges' hard cases.
const TEXTS = [
  'The weather in Paris today is sunny, 21 C; tomorrow it rains.',
  'def fit(self, x=None):\n    return {"k": [1, 2, 3]}  # TODO\r\n',
  '{"city": "Paris", "temp_c": 21.5, "tags": ["日本語", "😀", "café"]}',
  '東京都の天気は晴れです。明日は雨でしょう。',
  'a quoted <|endoftext|> costs what its text costs',
  'a'.repeat(1200),
  '   \n\n\t  spaces   and\u00a0odd\u2028breaks  ',
  '',
];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cg-tokenizer-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const rankFile = writeRankFile(dir);

function withSearchPath(value, body) {
  const saved = process.env.CONTEXT_GOVERNOR_TOKENIZER_PATH;
  process.env.CONTEXT_GOVERNOR_TOKENIZER_PATH = value;
  try {
    return body();
  } finally {
    if (saved === undefined) delete process.env.CONTEXT_GOVERNOR_TOKENIZER_PATH;
    else process.env.CONTEXT_GOVERNOR_TOKENIZER_PATH = saved;
  }
}

test('a rank file encodes as js-tiktoken, by its path and by a model name', (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const byPath = new cg.Tokenizer(rankFile);
  // A model name finds its encoding's rank file in the search path.
  const byModel = withSearchPath(dir, () => new cg.Tokenizer('gpt-4o'));
  for (const text of TEXTS) {
    const expected = encodeOrdinary(text);
    const ids = byPath.encode(text);
    assert.ok(ids instanceof Uint32Array);
    assert.deepEqual(Array.from(ids), expected, text);
    assert.deepEqual(Array.from(byModel.encode(text)), expected, text);
    assert.equal(byPath.decode(expected), text);
  }
});

// A system message, then user and assistant in turn, ending with the user.
function conversation() {
  const messages = TEXTS.slice(0, 5).map((content, i) => ({
    role: i === 0 ? 'system' : ['assistant', 'user'][i % 2], content }));
  messages.push({ role: 'user', content: 'And in Rome?' });
  return messages;
}

test('fit and fitAsync with a Tokenizer give what they give with js-tiktoken', async (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const tokenizer = new cg.Tokenizer(rankFile);
  let calls = 0;
  const counted = { encode: (text) => { calls += 1; return encodeOrdinary(text); },
                    decode: (ids) => reference.decode(Array.from(ids)) };
  const messages = conversation();
  const full = cg.chat.fit(messages, { policy: { window: 1 << 20 }, tokenizer: counted })
    .tokensBefore.total;
  // Without framing a message costs its role and its content.
  const bare = { perMessage: 0, perName: 0, replyPriming: 0 };
  assert.equal(cg.chat.fit(messages, { policy: { window: 1 << 20 }, tokenizer, ...bare }).tokensBefore.total,
    messages.reduce((sum, m) => sum + encodeOrdinary(m.role).length +
      encodeOrdinary(m.content).length, 0));
  // A window that drops history: the fit decides, not only counts.
  for (const window of [full, Math.floor(full / 2)]) {
    const options = { policy: { window }, partial: true };
    const through = cg.chat.fit(messages, { ...options, tokenizer: counted });
    assert.deepEqual(cg.chat.fit(messages, { ...options, tokenizer }), through);
    assert.deepEqual(await cg.chat.fitAsync(messages, { ...options, tokenizer }), through);
    if (window < full) assert.ok(through.tokensAfter.total < full);
  }
  assert.ok(calls > 0);
});

test('a BPE Tokenizer is lent to one call at a time', async (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const tokenizer = new cg.Tokenizer(rankFile);
  const options = { policy: { window: 1 << 20 }, tokenizer };
  const running = cg.chat.fitAsync(conversation(), options);
  assert.throws(() => tokenizer.encode('hello'), /the tokenizer is in use/);
  assert.throws(() => cg.chat.fit(conversation(), options), /the tokenizer is in use/);
  assert.deepEqual((await running).errors, []);
  assert.deepEqual(Array.from(tokenizer.encode('hello')), encodeOrdinary('hello'));
});

test('a name it cannot load throws with the library\'s message', (t) => {
  if (!requireClass(t, 'Tokenizer')) return;
  const bad = path.join(dir, 'cl100k_base.tiktoken');
  fs.writeFileSync(bad, 'not base64 at all\n');
  const missing = path.join(dir, 'missing');
  const rows = [
    ['', TypeError, 'tokenizer: no name given'],
    ['cl100k', TypeError, 'tokenizer cl100k: not a known model or encoding'],
    ['gpt-4o', TypeError, 'its encoding is o200k_base, but no o200k_base.tiktoken is in the search path'],
    [`${missing}/o200k_base.tiktoken`, Error, `tiktoken: cannot read ${missing}/o200k_base.tiktoken`],
    [`${missing}/tokenizer.json`, Error, `tokenizer.json: cannot read ${missing}/tokenizer.json`],
    [bad, Error, 'tiktoken'],
    [42, TypeError, 'Tokenizer name must be a string'],
  ];
  withSearchPath(path.join(dir, 'empty'), () => {
    for (const [name, type, message] of rows) {
      assert.throws(() => new cg.Tokenizer(name), (error) => {
        assert.ok(error instanceof type, `${name}: ${error}`);
        assert.ok(error.message.includes(message), `${name}: ${error.message}`);
        return true;
      });
    }
  });
});
