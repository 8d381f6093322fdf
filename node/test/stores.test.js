'use strict';
// The replay stores from JavaScript: the in-memory ones, SQLite with a
// Promise-returning summariser and a strict replay in a second Node process,
// and PostgreSQL when a server is given.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const cg = require('./package');
const { makePolicy, makeSegments, Transform, requireClass, plain } = require('./fixtures');

const policy = makePolicy('SUMMARISE');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'context-governor-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function records(store) {
  const out = [];
  store.forEach((record) => out.push(record));
  return out;
}

test('ReplayStore: record, lookup, equality, copies and the collision', () => {
  const store = new cg.ReplayStore();
  const first = cg.govern(policy, makeSegments('SUMMARISABLE'),
    { transform: new Transform(), store });
  const record = first.context.transforms[0];
  assert.equal(store.size, 1);
  assert.equal(store.lookup('no such identity'), null);

  const copy = store.clone();
  assert.ok(copy.equals(store));
  copy.record({ ...record, operationIdentity: '1' });
  assert.ok(!copy.equals(store));
  assert.equal(store.size, 1);

  store.record(record);  // the same record again changes nothing
  assert.equal(store.size, 1);
  assert.throws(() => store.record({ ...record, loss: 1 }),
    { message: cg.REPLAY_COLLISION_MESSAGE });
  assert.equal(store.lookup(record.operationIdentity).loss, 50000);
});

test('MemoryReplayBackend commits a batch whole or not at all', () => {
  const seed = new cg.ReplayStore();
  const result = cg.govern(policy, makeSegments('SUMMARISABLE'),
    { transform: new Transform(), store: seed });
  const record = result.context.transforms[0];
  const backend = new cg.MemoryReplayBackend(seed);
  assert.deepEqual(plain(records(backend)), plain([record]));

  const fresh = { ...record, operationIdentity: '2' };
  assert.throws(() => backend.commit([fresh, { ...record, loss: 2 }]),
    { message: cg.REPLAY_COLLISION_MESSAGE });
  assert.equal(backend.lookup('2'), null);
  backend.commit([fresh]);
  assert.equal(backend.lookup('2').parent, 'old');
  assert.equal(seed.size, 1);  // the backend holds its own copy

  backend.close();
  assert.equal(backend.closed, true);
  assert.throws(() => backend.lookup('2'), { message: 'the store is closed' });
});

// Summarises with a Promise-returning summariser through `open()`, then runs
// a second Node process that replays strictly from the same store and prints
// its result; the replayed result is the first one with `replayed` set.
async function summariseThenReplayElsewhere(open, childOpen) {
  const store = open();
  let calls = 0;
  const first = await cg.governAsync(policy, makeSegments('SUMMARISABLE'), {
    store,
    async transform(request) {
      calls += 1;
      await new Promise((resolve) => setImmediate(resolve));
      return { tokens: request.segment.tokens.subarray(-2), loss: 40000 };
    },
  });
  assert.deepEqual(first.errors, []);
  assert.equal(calls, 1);
  store.close();

  const child = `
    const cg = require(${JSON.stringify(require.resolve('./package'))});
    const { makePolicy, makeSegments, plain } = require(${JSON.stringify(require.resolve('./fixtures'))});
    const store = ${childOpen};
    const result = cg.govern(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'), {
      store, replay: true, transform() { throw new Error('replay called the transform'); },
    });
    process.stdout.write(JSON.stringify(plain(result)));
  `;
  const out = execFileSync(process.execPath, ['-e', child], { encoding: 'utf8', timeout: 120000 });
  const expected = plain(first);
  expected.context.transforms[0].replayed = true;
  assert.deepEqual(JSON.parse(out), expected);
  assert.deepEqual(expected.context.segments[1].tokens, [7, 8]);
}

test('SqliteReplayStore: a Promise summariser, then strict replay in another process',
  async (t) => {
    const SqliteReplayStore = requireClass(t, 'SqliteReplayStore');
    if (!SqliteReplayStore) return;
    const file = path.join(tempDir(t), 'replay.sqlite');
    await summariseThenReplayElsewhere(() => new SqliteReplayStore(file),
      `new cg.SqliteReplayStore(${JSON.stringify(file)})`);
    const reopened = new SqliteReplayStore(file, { busyTimeoutMs: 1000, synchronous: 'NORMAL' });
    assert.deepEqual(records(reopened).map((r) => r.parent), ['old']);
  });

test('SqliteReplayStore: faults are ReplayStoreErrors; a full file stores nothing',
  async (t) => {
    const SqliteReplayStore = requireClass(t, 'SqliteReplayStore');
    if (!SqliteReplayStore) return;
    const dir = tempDir(t);
    const notADatabase = path.join(dir, 'not-a-database');
    fs.writeFileSync(notADatabase, 'this is not a database file, not even close'.repeat(100));
    assert.throws(() => new SqliteReplayStore(notADatabase), cg.ReplayStoreError);
    assert.throws(() => new SqliteReplayStore(notADatabase), (error) => error instanceof Error &&
      error.name === 'ReplayStoreError' && error.message.startsWith('sqlite replay store '));
    assert.throws(() => new SqliteReplayStore(dir, { synchronous: 'OFF' }), TypeError);

    const file = path.join(dir, 'small.sqlite');
    new SqliteReplayStore(file).close();  // the schema first, within the limit
    const store = new SqliteReplayStore(file, { maxPageCount: 4 });
    const segments = makeSegments('SUMMARISABLE');
    segments[1].tokens = Uint32Array.from({ length: 20000 }, (_, i) => i);
    const big = { ...policy, window: 15000, kvBudget: 0 };
    for (const run of [cg.govern, cg.governAsync]) {
      const result = await run(big, segments,
        { store, transform: () => ({ tokens: new Uint32Array(10000), loss: 1 }) });
      assert.equal(result.context, null);
      assert.equal(result.errors.length, 1);
      assert.match(result.errors[0], /^context replay store failed: sqlite replay store /);
      assert.deepEqual(records(store), []);
    }
  });

test('PostgresReplayStore: a Promise summariser, then strict replay in another process',
  async (t) => {
    const PostgresReplayStore = requireClass(t, 'PostgresReplayStore');
    if (!PostgresReplayStore) return;
    // The server CONTEXT_GOVERNOR_TEST_POSTGRES names, else the one ctest
    // starts, whose connection string is in CONTEXT_GOVERNOR_TEST_POSTGRES_FILE.
    let conninfo = process.env.CONTEXT_GOVERNOR_TEST_POSTGRES;
    const file = process.env.CONTEXT_GOVERNOR_TEST_POSTGRES_FILE;
    if (!conninfo && file) conninfo = require('node:fs').readFileSync(file, 'utf8').trim();
    if (!conninfo) {
      const why = 'no PostgreSQL server: CONTEXT_GOVERNOR_TEST_POSTGRES is not set and ctest started none';
      if (process.env.CI === 'true') throw new Error(`${why}; CI must provide a server`);
      t.skip(why);
      return;
    }
    const options = { table: `node_replay_${process.pid}` };
    await summariseThenReplayElsewhere(() => new PostgresReplayStore(conninfo, options),
      `new cg.PostgresReplayStore(${JSON.stringify(conninfo)}, ${JSON.stringify(options)})`);
  });
