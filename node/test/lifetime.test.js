'use strict';
// Calls on the thread pool whose JavaScript goes away or never answers: a
// worker terminated, or a process exiting, with fitAsync and governAsync in
// flight ends them quietly (no abort, no hang, nothing committed); a
// summariser that never settles fails its call as data at options.deadlineMs;
// a call refused before it starts holds nothing that keeps the process alive.
// Each case runs in a child process, so that a hang or an abort is seen as
// one: the bound on its time catches a hang, not a slow run.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const cg = require('./package');

const HANG = 60000;  // a child still running after this has hung

// The child's common start: the package, js-tiktoken's encoder as the
// tokenizer, a conversation that fit summarises in many calls, and
// segments that govern summarises.
const prelude = `
  const cg = require(${JSON.stringify(require.resolve('./package'))});
  const { getEncoding } = require('js-tiktoken');
  const tokenizer = getEncoding('cl100k_base');
  const long = 'It follows from the definition of a square. '.repeat(8);
  const messages = [{ role: 'system', content: 'You are a helpful assistant.' }];
  for (let i = 0; i < 20; i += 1) {
    messages.push({ role: 'user', content: 'Question ' + i + ': what is ' + i + ' squared? ' + long });
    messages.push({ role: 'assistant', content: i + ' squared is ' + i * i + '. ' + long });
  }
  messages.push({ role: 'user', content: 'And what is 12 squared?' });
  const policy = { window: 1200, outputReserve: 100, overflowPolicy: 'SUMMARISE',
    transformId: 'lifetime-summariser' };
  const segments = [
    { identity: 'old', category: 'HISTORY', retention: 'SUMMARISABLE', sequence: 1,
      tokens: Uint32Array.from({ length: 40 }, (_, i) => i + 1) },
    { identity: 'input', category: 'INPUT', retention: 'REQUIRED', sequence: 2,
      tokens: Uint32Array.from({ length: 4 }, (_, i) => i + 1) },
  ];
  const governPolicy = { window: 20, outputReserve: 4, overflowPolicy: 'SUMMARISE',
    transformId: 'lifetime-transform' };
  const never = () => new Promise(() => {});
  function records(file) {
    if (!file) return 0;
    const store = new cg.SqliteReplayStore(file);
    let count = 0;
    store.forEach(() => { count += 1; });
    store.close();
    return count;
  }
`;

function runChild(source) {
  const child = spawnSync(process.execPath, ['-e', prelude + source],
    { encoding: 'utf8', timeout: HANG, cwd: __dirname, killSignal: 'SIGKILL' });
  return {
    status: child.status,
    signal: child.signal,
    stdout: child.stdout.trim(),
    stderr: child.stderr,
  };
}

function requireChat(t) {
  if (cg.chat === undefined) {
    if (process.env.CI === 'true') throw new Error('chat is missing from a CI build');
    t.skip('the chat library was not built');
    return false;
  }
  return true;
}

// A store file to show that nothing was committed, where SQLite was built.
function storeFile(t) {
  if (cg.SqliteReplayStore === undefined) {
    if (process.env.CI === 'true') throw new Error('SqliteReplayStore is missing from a CI build');
    return null;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'context-governor-lifetime-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return path.join(dir, 'replay.sqlite');
}

test('terminating a worker with calls in flight ends them quietly', async (t) => {
  if (!requireChat(t)) return;
  // Each round a worker starts a fitAsync whose summariser never settles,
  // and a governAsync whose transform never settles,
  // waits until both are waiting on JavaScript (or, every other round,
  // until they have only just been queued) and is terminated.
  const child = runChild(`
    const { Worker } = require('node:worker_threads');
    const file = ${JSON.stringify(storeFile(t))};
    const body = ${JSON.stringify(prelude)} + \`
      const { parentPort, workerData } = require('node:worker_threads');
      cg.chat.fitAsync(messages, {
        policy, tokenizer,
        store: workerData.file ? new cg.SqliteReplayStore(workerData.file) : undefined,
        summariser() { parentPort.postMessage('waiting'); return never(); },
      });
      cg.governAsync(governPolicy, segments, {
        transform() { parentPort.postMessage('waiting'); return never(); },
      });
      if (workerData.early) parentPort.postMessage('started');
    \`;
    (async () => {
      for (let round = 0; round < 6; round += 1) {
        const early = round % 2 === 1;
        const worker = new Worker(body, { eval: true, workerData: { file, early } });
        await new Promise((resolve, reject) => {
          let waiting = 0;
          worker.on('error', reject);
          worker.on('message', (m) => {
            if (m === 'started' || (m === 'waiting' && (waiting += 1) === 2)) resolve();
          });
        });
        await worker.terminate();
      }
      console.log('terminated; records: ' + records(file));
    })();
  `);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'terminated; records: 0');
});

test('a process exiting with calls in flight exits', async (t) => {
  if (!requireChat(t)) return;
  const cases = [
    ['process.exit on the main thread', `
      let waiting = 0;
      const wait = () => {
        if ((waiting += 1) === 2) setImmediate(() => process.exit(3));
        return never();
      };
      cg.chat.fitAsync(messages, { policy, tokenizer, summariser: wait });
      cg.governAsync(governPolicy, segments, { transform: wait });
    `],
    ['process.exit in a worker', `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(prelude)} + \`
        cg.chat.fitAsync(messages, { policy, tokenizer,
          summariser() { setImmediate(() => process.exit(5)); return never(); } });
      \`, { eval: true });
      worker.on('exit', (code) => process.exit(code - 2));
    `],
  ];
  for (const [what, source] of cases) {
    await t.test(what, () => {
      const child = runChild(source);
      assert.equal(child.signal, null, child.stderr);
      assert.equal(child.status, 3, child.stderr);
    });
  }
});

test('a summariser or transform that never settles fails its call at options.deadlineMs',
  async (t) => {
    if (!requireChat(t)) return;
    // The child ends by itself once both calls have failed: nothing is left
    // waiting on the pool.
    const child = runChild(`
      const file = ${JSON.stringify(storeFile(t))};
      Promise.all([
        cg.chat.fitAsync(messages, {
          policy, tokenizer, deadlineMs: 5000,
          store: file ? new cg.SqliteReplayStore(file) : undefined,
          summariser: never,
        }),
        cg.governAsync(governPolicy, segments, { transform: never, deadlineMs: 0 }),
      ]).then(([fitted, governed]) => {
        console.log(JSON.stringify({
          fit: [fitted.messages, fitted.errors],
          govern: [governed.context, governed.errors],
          records: records(file),
        }));
      });
    `);
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), {
      fit: [null, ['context transform failed: the summariser gave no answer within ' +
        'options.deadlineMs (5000 ms)']],
      govern: [null, ['context transform failed: the transform gave no answer within ' +
        'options.deadlineMs (0 ms)']],
      records: 0,
    });
  });

test('options.deadlineMs is checked as the other options are', async (t) => {
  if (!requireChat(t)) return;
  const tokenizer = { encode: () => [], decode: () => '' };
  const rows = [
    [() => cg.chat.fitAsync([], { policy: { window: 1 }, tokenizer, deadlineMs: -1 }),
      RangeError, 'options.deadlineMs must be from 0 to 9007199254740991, got -1'],
    [() => cg.governAsync({ window: 1 }, [], { deadlineMs: '10' }),
      TypeError, 'options.deadlineMs must be a number or a BigInt, not string'],
  ];
  for (const [call, type, message] of rows) {
    assert.throws(call, (error) => error.constructor === type && error.message === message);
  }
  // A call that answers in time is not touched by its deadline.
  const result = await cg.governAsync({ window: 100 }, [], { deadlineMs: 1 });
  assert.deepEqual(result.errors, []);
});

test('fitAsync refused before it starts leaves nothing to keep the process alive', (t) => {
  if (!requireChat(t)) return;
  // Each refusal comes after the tokenizer and the summariser were read:
  // a store lent to a running call, and a replay that is not a boolean.
  const child = runChild(`
    const store = new cg.ReplayStore();
    cg.govern(governPolicy, segments, { store, transform: () => ({ tokens: [1], loss: 1 }) });
    const backend = new cg.MemoryReplayBackend(store);
    let refused = 0;
    const attempt = (options) => {
      try {
        cg.chat.fitAsync(messages, { policy, tokenizer, ...options });
      } catch (error) {
        refused += 1;
      }
    };
    backend.forEach(() => {
      for (let i = 0; i < 50; i += 1) {
        attempt({ store: backend, summariser: async () => 'x' });
        attempt({ store: backend, transform: async () => ({ tokens: [1], loss: 1 }) });
      }
    });
    for (let i = 0; i < 50; i += 1) attempt({ replay: 'yes', summariser: async () => 'x' });
    console.log('refused ' + refused);
  `);
  assert.equal(child.signal, null, 'the process did not exit by itself');
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'refused 150');
});
