'use strict';
// SegmentList: segments converted once and read in place by govern, with the
// same results as an array of the same segments, and no change while a call
// reads it.

const test = require('node:test');
const assert = require('node:assert/strict');
const cg = require('./package');
const { makePolicy, makeSegments, Transform, plain } = require('./fixtures');

test('a SegmentList governs exactly as the array it was made from', async () => {
  for (const [overflow, history] of [['TRUNCATE', 'EVICTABLE'], ['SUMMARISE', 'SUMMARISABLE'],
    ['REJECT', 'EVICTABLE']]) {
    const segments = makeSegments(history);
    const list = new cg.SegmentList(segments);
    for (const run of [cg.govern, cg.governAsync]) {
      const fromArray = await run(makePolicy(overflow), segments, { transform: new Transform() });
      const fromList = await run(makePolicy(overflow), list, { transform: new Transform() });
      assert.deepEqual(plain(fromList), plain(fromArray));
    }
  }
});

test('a SegmentList grows with push, reads back with at and toArray, and empties', () => {
  const segments = makeSegments('EVICTABLE');
  const list = new cg.SegmentList();
  assert.equal(list.push(segments[0], segments[1]), 2);
  assert.equal(list.push(segments[2]), 3);
  assert.equal(list.length, 3);
  // As govern hands segments back: sequences and content ids as decimal strings.
  const expected = cg.govern({ window: 1000 }, segments).context.segments;
  assert.deepEqual(plain(list.toArray()), plain(expected));
  assert.deepEqual(plain(list.at(-1)), plain(expected[2]));
  assert.equal(list.at(3), undefined);
  assert.throws(() => list.push({ tokens: [-1] }), {
    name: 'RangeError', message: 'segments[3].tokens[0] must be from 0 to 4294967295, got -1',
  });
  assert.equal(list.length, 3);  // nothing of a refused push is kept
  list.clear();
  assert.equal(list.length, 0);
});

test('a SegmentList read by a running governAsync refuses changes until it returns', async () => {
  const list = new cg.SegmentList(makeSegments('SUMMARISABLE'));
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const running = cg.governAsync(makePolicy('SUMMARISE'), list,
    { transform: async () => { await gate; return { tokens: [1], loss: 1 }; } });
  const inUse = { message: 'the segment list is in use by a running govern call' };
  assert.throws(() => list.push({ identity: 'late' }), inUse);
  assert.throws(() => list.clear(), inUse);
  // Other readers are welcome.
  assert.equal(cg.govern(makePolicy('TRUNCATE'), list).errors.length, 1);
  release();
  assert.deepEqual((await running).errors, []);
  list.clear();
  assert.equal(list.length, 0);
});

// A result's lists are made into JavaScript values when first read; they must
// then behave as the plain properties they stand for.
test('a governed context\'s lists read, compare, serialise and assign like plain properties', () => {
  const list = new cg.SegmentList(makeSegments('SUMMARISABLE'));
  const make = () => cg.govern(makePolicy('SUMMARISE'), list, { transform: new Transform() }).context;
  const context = make();
  assert.deepEqual(Object.keys(context),
    ['segments', 'evicted', 'transforms', 'accounting', 'policyHash']);
  const segments = context.segments;
  assert.equal(context.segments, segments);  // one array, not one per read
  assert.deepEqual(Object.getOwnPropertyDescriptor(context, 'segments'),
    { value: segments, writable: true, enumerable: true, configurable: true });
  // Unread lists still serialise and compare in full.
  assert.deepEqual(plain(make()), plain(context));
  assert.ok(context.transforms.length > 0);
  const unread = make();
  unread.evicted = ['replaced'];
  assert.deepEqual(unread.evicted, ['replaced']);
  // An accessor taken off its context reads nothing else.
  const getter = Object.getOwnPropertyDescriptor(make(), 'transforms').get;
  assert.throws(() => getter.call({}), { name: 'TypeError' });
  assert.throws(() => getter.call(list), { name: 'TypeError' });
  assert.equal(getter.call(make()).length, context.transforms.length);
});

test('a governed context shows its lists when inspected', () => {
  const context = cg.govern(makePolicy('TRUNCATE'), makeSegments('EVICTABLE')).context;
  const shown = require('node:util').inspect(context, { depth: 4 });
  assert.doesNotMatch(shown, /Getter|Setter/);
  assert.match(shown, /evicted: \[\]/);
  assert.match(shown, /identity: 'input'/);
  // What the context keeps under symbols is hidden from keys and equality.
  for (const key of Object.getOwnPropertySymbols(context)) {
    assert.equal(Object.getOwnPropertyDescriptor(context, key).enumerable, false);
  }
});

test('a governed context whose kept tokens were transferred away refuses its segments', () => {
  const context = cg.govern(makePolicy('TRUNCATE'), makeSegments('EVICTABLE')).context;
  const blocks = Object.getOwnPropertySymbols(context)
    .map((key) => context[key])
    .filter((value) => value instanceof Uint8Array);
  assert.equal(blocks.length, 1);
  structuredClone(blocks[0].buffer, { transfer: [blocks[0].buffer] });
  assert.throws(() => context.segments, { name: 'TypeError', message: /tokens were taken/ });
});
