'use strict';
// The summary engines written in C++, HttpSummariser and
// ChatCompletionsSummariser, used by govern and chat.fit against a toy model
// server on 127.0.0.1 that tokenizes one token per character. The server
// runs in this process, so the calls that reach it are the asynchronous
// ones; a synchronous call is shown failing against a closed port.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const cg = require('./package');
const { makePolicy, makeSegments, requireClass } = require('./fixtures');

const encode = (text) => Array.from(text, (c) => c.codePointAt(0));
const decode = (ids) => String.fromCodePoint(...ids);

// Answers with `summary`, records every request as [method path, body].
async function toyServer(summary) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const json = body === '' ? null : JSON.parse(body);
      requests.push([`${req.method} ${req.url}`, json, req.headers.authorization]);
      const answer = {
        'POST /tokenize': () => ({ tokens: encode(json.content) }),
        'POST /detokenize': () => ({ content: decode(json.tokens) }),
        'POST /v1/completions': () => ({ choices: [{ text: summary }] }),
        'POST /v1/chat/completions': () => ({ choices: [{ message: { content: summary } }] }),
        'GET /props': () => ({ n_ctx: 4096 }),
      }[`${req.method} ${req.url}`];
      res.writeHead(answer ? 200 : 404, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer ? answer() : {}));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// A SUMMARISE call whose history segment holds the text of `history`.
function summarisedSegments() {
  const segments = makeSegments('SUMMARISABLE');
  segments[1].tokens = Uint32Array.from(encode('user: abcdefgh'));
  return segments;
}
const policy = { ...makePolicy('SUMMARISE'), window: 30, lossBudget: 1000000 };

test('ChatCompletionsSummariser summarises through governAsync and fitAsync', async (t) => {
  const Engine = requireClass(t, 'ChatCompletionsSummariser');
  if (Engine === undefined) return;
  const server = await toyServer('S');
  t.after(server.close);
  process.env.CONTEXT_GOVERNOR_TEST_KEY = 'k3y';
  const engine = new Engine(server.url, 'toy-model',
    { seed: 7, inputLimit: 4096, apiKeyEnv: 'CONTEXT_GOVERNOR_TEST_KEY' });

  const governed = await cg.governAsync(policy, summarisedSegments(), { transform: engine });
  assert.deepEqual(governed.errors, []);
  assert.deepEqual(Array.from(governed.context.segments[1].tokens), encode('S'));
  assert.equal(governed.context.transforms.length, 1);
  const completions = server.requests.filter(([what]) => what === 'POST /v1/chat/completions');
  assert.equal(completions.length, 1);
  const [, body, authorization] = completions[0];
  assert.equal(authorization, 'Bearer k3y');
  assert.deepEqual({ ...body, messages: body.messages.map((m) => m.role) },
    { model: 'toy-model', messages: ['system', 'user'], temperature: 0, seed: 7,
      max_tokens: body.max_tokens });
  assert.equal(body.messages[1].content, 'user: abcdefgh');

  // The same engine as fit's summariser, once the first call let it go.
  const messages = [{ role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'x'.repeat(60) }, { role: 'assistant', content: 'y'.repeat(60) },
    { role: 'user', content: 'Now?' }];
  const fitted = await cg.chat.fitAsync(messages, {
    policy: { window: 150, overflowPolicy: 'SUMMARISE', transformId: 'chat-engine' },
    tokenizer: { encode, decode }, summariser: engine, summaryPrefix: 'Earlier: ',
  });
  assert.deepEqual(fitted.errors, []);
  assert.deepEqual(fitted.report.map((r) => r.fate), ['KEPT', 'SUMMARISED', 'KEPT', 'KEPT']);
  assert.deepEqual(fitted.messages[1], { role: 'user', content: 'Earlier: S' });
});

test('HttpSummariser sends token ids and reads the summary back as tokens', async (t) => {
  const Engine = requireClass(t, 'HttpSummariser');
  if (Engine === undefined) return;
  const server = await toyServer('S');
  t.after(server.close);
  const engine = new Engine(server.url, '', { instruction: 'Shorten.' });
  const governed = await cg.governAsync(policy, summarisedSegments(), { transform: engine });
  assert.deepEqual(governed.errors, []);
  assert.deepEqual(Array.from(governed.context.segments[1].tokens), encode('S'));
  // The input limit was read from the server, as no option set it.
  assert.deepEqual(server.requests.map(([what]) => what),
    ['POST /tokenize', 'GET /props', 'POST /v1/completions', 'POST /tokenize']);
  assert.deepEqual(server.requests[2][1].prompt, [...encode('Shorten.'), ...encode('user: abcdefgh')]);
});

test('an engine fails a call as data, is lent to one call at a time, and refuses bad options',
  async (t) => {
    const Chat = requireClass(t, 'ChatCompletionsSummariser');
    if (Chat === undefined) return;
    const Http = cg.HttpSummariser;
    // Nothing listens there: the synchronous call fails at once.
    const closed = await toyServer('S');
    await closed.close();
    const offline = new Http(closed.url, 'm', { inputLimit: 4096, retries: 0 });
    const failed = cg.govern(policy, summarisedSegments(), { transform: offline });
    assert.equal(failed.context, null);
    assert.match(failed.errors[0], /^context transform failed: http summariser: POST \/tokenize failed: /);

    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const slow = http.createServer(async (req, res) => {
      await gate;
      res.writeHead(503);
      res.end();
    });
    await new Promise((resolve) => slow.listen(0, '127.0.0.1', resolve));
    t.after(() => new Promise((resolve) => slow.close(resolve)));
    const busy = new Http(`http://127.0.0.1:${slow.address().port}`, 'm',
      { inputLimit: 4096, retries: 0 });
    const running = cg.governAsync(policy, summarisedSegments(), { transform: busy });
    const inUse = { message: 'the summariser is in use by a running govern call' };
    assert.throws(() => cg.govern(policy, summarisedSegments(), { transform: busy }), inUse);
    assert.throws(() => cg.chat.fit([], { policy, tokenizer: { encode, decode }, summariser: busy }),
      inUse);
    release();
    assert.match((await running).errors[0], /answered 503/);

    for (const [make, error] of [
      [() => new Chat('ftp://127.0.0.1', 'm'), { name: 'TypeError' }],
      [() => new Chat('http://127.0.0.1\0.example', 'm'),
        { name: 'TypeError', message: 'ChatCompletionsSummariser.baseUrl must not contain a NUL character' }],
      [() => new Chat('http://127.0.0.1', 'm', { seed: 1.5 }), { name: 'RangeError' }],
      [() => new Chat('http://127.0.0.1', 'm', { maxDepth: 0 }), { name: 'TypeError' }],
      [() => new Http('http://127.0.0.1', 'm', { timeout: 5 }),
        { name: 'TypeError', message: 'HttpSummariser.options has no field "timeout"' }],
      [() => new Http('http://127.0.0.1', 7), { name: 'TypeError' }],
      [() => new cg.SqliteReplayStore('store\0.db'),
        { name: 'TypeError', message: 'SqliteReplayStore.path must not contain a NUL character' }],
    ]) {
      assert.throws(make, error);
    }
  });
