'use strict';
// Transforms written in JavaScript, called synchronously by govern and from
// the thread pool by governAsync: what they are handed, what they may return,
// and a transform that throws, in both forms.

const test = require('node:test');
const assert = require('node:assert/strict');
const cg = require('./package');
const { SUMMARY_POLICY_HASH, makePolicy, makeSegments, plain } = require('./fixtures');

const policy = makePolicy('SUMMARISE');

test('a transform is handed the request in JavaScript form, on the main thread', async () => {
  for (const run of [cg.govern, cg.governAsync]) {
    const requests = [];
    const result = await run(policy, makeSegments('SUMMARISABLE'), {
      transform(request) {
        requests.push(plain(request));
        return { tokens: request.segment.tokens.subarray(-2), loss: 1 };
      },
    });
    assert.deepEqual(result.errors, []);
    assert.deepEqual(requests, [plain({
      overflowPolicy: 'SUMMARISE',
      segment: { identity: 'old', category: 'HISTORY', retention: 'SUMMARISABLE',
        sequence: '1', tokens: [1, 2, 3, 4, 5, 6, 7, 8], contentId: '101' },
      targetTokens: 5, policyHash: SUMMARY_POLICY_HASH,
    })]);
    assert.deepEqual(result.context.segments[1].tokens, Uint32Array.from([7, 8]));
  }
});

test('an object transform is called as a method', async () => {
  const summariser = {
    keep: 1,
    apply(request) { return [request.segment.tokens.slice(-this.keep), 1]; },
  };
  for (const run of [cg.govern, cg.governAsync]) {
    const result = await run(policy, makeSegments('SUMMARISABLE'), { transform: summariser });
    assert.deepEqual(result.context.segments[1].tokens, Uint32Array.from([8]));
  }
});

test('governAsync awaits a Promise, on every segment in turn', async () => {
  const seen = [];
  const twoOld = [...makeSegments('SUMMARISABLE')];
  twoOld.splice(2, 0, { ...twoOld[1], identity: 'older', sequence: 0, contentId: 99 });
  const result = await cg.governAsync({ ...policy, window: 14, kvBudget: 0 }, twoOld, {
    async transform(request) {
      await new Promise((resolve) => setTimeout(resolve, 5));
      seen.push(request.segment.identity);
      return { tokens: [91], loss: 1 };
    },
  });
  assert.deepEqual(result.errors, []);
  assert.deepEqual(seen.sort(), ['old', 'older']);
});

test('a transform that throws or rejects fails the call and commits nothing', async (t) => {
  const cases = [
    ['sync throw of an Error', cg.govern, () => { throw new Error('model offline'); },
      'context transform failed: model offline'],
    ['sync throw of a TypeError', cg.govern, () => { throw new TypeError('bad input'); },
      'context transform failed: bad input'],
    ['sync throw of a string', cg.govern, () => { throw 'plain text'; },
      'context transform failed: plain text'],
    ['sync Promise', cg.govern, async () => ({ tokens: [1], loss: 1 }),
      'context transform failed: the transform returned a Promise; call governAsync to await it'],
    ['async throw', cg.governAsync, () => { throw new Error('model offline'); },
      'context transform failed: model offline'],
    ['async rejection', cg.governAsync, async () => { throw new RangeError('too long'); },
      'context transform failed: too long'],
    ['async rejection with a non-Error', cg.governAsync, () => Promise.reject(42),
      'context transform failed: 42'],
  ];
  for (const [what, run, transform, message] of cases) {
    await t.test(what, async () => {
      const store = new cg.MemoryReplayBackend();
      const result = await run(policy, makeSegments('SUMMARISABLE'), { transform, store });
      assert.equal(result.context, null);
      assert.deepEqual(result.errors, [message]);
      const stored = [];
      store.forEach((record) => stored.push(record));
      assert.deepEqual(stored, []);
    });
  }
});

test('a store lent to a running governAsync refuses other use until it returns', async () => {
  const store = new cg.MemoryReplayBackend();
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const running = cg.governAsync(policy, makeSegments('SUMMARISABLE'), {
    store, transform: async () => { await gate; return { tokens: [91, 92], loss: 1 }; },
  });
  const inUse = { message: 'the store is in use by a running govern call' };
  assert.throws(() => store.lookup('1'), inUse);
  assert.throws(() => store.close(), inUse);
  assert.throws(() => cg.govern(policy, makeSegments('SUMMARISABLE'), { store }), inUse);
  release();
  const result = await running;
  assert.deepEqual(result.errors, []);
  assert.equal(store.lookup(result.context.transforms[0].operationIdentity).parent, 'old');
});

test('many governAsync calls run together and each gets its own answer', async () => {
  const calls = Array.from({ length: 16 }, (_, i) => cg.governAsync(policy,
    makeSegments('SUMMARISABLE'), { transform: async () => ({ tokens: [i], loss: 1 }) }));
  const results = await Promise.all(calls);
  results.forEach((result, i) => {
    assert.deepEqual(result.context.segments[1].tokens, Uint32Array.from([i]));
  });
});
