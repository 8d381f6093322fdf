'use strict';
// The self-check's twelve scenarios, through the package.

const test = require('node:test');
const assert = require('node:assert/strict');
const cg = require('./package');
const {
  SUMMARY_POLICY_HASH, makePolicy, makeSegment, makeSegments, Transform, plain,
} = require('./fixtures');

test('REJECT refuses an overflow', () => {
  const result = cg.govern(makePolicy('REJECT'), makeSegments('EVICTABLE'));
  assert.equal(result.context, null);
  assert.deepEqual(result.errors, ['context budget exceeded by 3 tokens']);
});

test('TRUNCATE keeps the output reserve and cuts the oldest tokens', () => {
  const result = cg.govern(makePolicy('TRUNCATE'), makeSegments('EVICTABLE'));
  assert.deepEqual(result.errors, []);
  assert.equal(result.context.accounting.promptTotal, 12);
  assert.deepEqual(result.context.segments[1].tokens, Uint32Array.from([4, 5, 6, 7, 8]));
});

test('TRUNCATE never reduces PROTECTED history', () => {
  const result = cg.govern(makePolicy('TRUNCATE'), makeSegments('PROTECTED'));
  assert.equal(result.context, null);
  assert.deepEqual(result.errors,
    ['context cannot fit without dropping required or protected information']);
});

test('SUMMARISE records provenance, and replay reuses it without the transform', () => {
  const store = new cg.ReplayStore();
  const summary = new Transform();
  const first = cg.govern(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
    { transform: summary, store });
  assert.equal(summary.calls, 1);
  assert.equal(store.size, 1);
  const record = first.context.transforms[0];
  assert.deepEqual(plain(record), plain({
    operationIdentity: record.operationIdentity, parent: 'old', contentId: '101',
    transformId: 'summary-engine', modelId: 'model-7', promptId: 'prompt-3',
    policyHash: first.context.policyHash, loss: 50000, outputTokens: [91, 92], replayed: false,
  }));
  assert.deepEqual(plain(store.lookup(record.operationIdentity)), plain(record));

  const replay = new Transform();
  const again = cg.govern(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
    { transform: replay, store, replay: true });
  assert.equal(replay.calls, 0);
  assert.equal(again.context.transforms[0].replayed, true);
  assert.deepEqual(plain(again.context.segments), plain(first.context.segments));

  const missing = cg.govern(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
    { transform: replay, store: new cg.ReplayStore(), replay: true });
  assert.equal(missing.context, null);
  assert.equal(replay.calls, 0);
  assert.deepEqual(missing.errors,
    [`replay is missing stored context transform ${record.operationIdentity}`]);
});

test('a failed transform or a loss over the budget leaves the store untouched', async (t) => {
  const cases = [
    [{ loss: 100001 }, 'context transform exceeds declared loss budget'],
    [{ fail: true }, 'context transform failed: injected transform failure'],
  ];
  for (const [options, message] of cases) {
    for (const run of [cg.govern, cg.governAsync]) {
      await t.test(`${message} (${run.name})`, async () => {
        const store = new cg.ReplayStore();
        const result = await run(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
          { transform: new Transform(options), store });
        assert.equal(result.context, null);
        assert.equal(store.size, 0);
        assert.deepEqual(result.errors, [message]);
      });
    }
  }
});

test('EXTERNALIZE uses the adapter the policy names', () => {
  const policy = { ...makePolicy('EXTERNALIZE'), transformId: 'archive-adapter' };
  const adapter = new Transform();
  const result = cg.govern(policy, makeSegments('EVICTABLE'), { transform: adapter });
  assert.equal(adapter.calls, 1);
  assert.equal(result.context.transforms[0].transformId, 'archive-adapter');
});

test('a category cap reduces only its own category', () => {
  const policy = { ...makePolicy('TRUNCATE'), window: 100, kvBudget: 100,
    categoryCaps: [0, 0, 4, 0, 0] };
  const segments = [...makeSegments('EVICTABLE'), makeSegment('tool', 'TOOL', 'EVICTABLE', 0, 5)];
  const byCategory = cg.govern(policy, segments).context.accounting.byCategory;
  assert.equal(byCategory[2], 4);
  assert.equal(byCategory[4], 5);
});

test('the graph hash covers the bound policy and the policy hash the reserve', () => {
  const node = { id: 'language', text: 'base', version: 1 };
  const before = { id: 'context-hash', nodes: [{ ...node }] };
  const policy = makePolicy('SUMMARISE');
  assert.equal(cg.appendContextPolicy(node, policy),
    `base;context-policy=${SUMMARY_POLICY_HASH}`);
  assert.equal(node.text, `base;context-policy=${SUMMARY_POLICY_HASH}`);
  const after = { id: 'context-hash', nodes: [node] };
  assert.notEqual(cg.graphHash(before), cg.graphHash(after));

  assert.equal(cg.hashPolicy(policy), SUMMARY_POLICY_HASH);
  assert.notEqual(cg.hashPolicy({ ...policy, outputReserve: 5 }), SUMMARY_POLICY_HASH);
});
