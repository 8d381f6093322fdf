'use strict';
// govern reads an array of segment objects in JavaScript and hands C++ the
// fields packed; a SegmentList converts each segment in C++. Both must see
// the same segments, whatever mix of values the array holds, read every
// property once, and refuse a bad segment with the same message.

const test = require('node:test');
const assert = require('node:assert/strict');
const cg = require('./package');
const { plain } = require('./fixtures');

const policy = { window: 1 << 20 };  // everything fits: the result is the input

// Segments that take each way through the packing: packed as they are,
// copied (plain-array tokens), and left for C++ (another typed array, a
// Proxy), at the start, in the middle and at the end.
function mixed() {
  const base = Uint32Array.from({ length: 12 }, (_, i) => 100 + i);
  return [
    { identity: 'system', category: 'SYSTEM', retention: 'REQUIRED', sequence: 0,
      tokens: base.subarray(2, 6), contentId: 7 },
    { identity: 'plain', category: 'HISTORY', retention: 'EVICTABLE', sequence: 1,
      tokens: [1, 2, 4294967295, -0], contentId: 18446744073709551615n },
    { identity: 'int32', category: 'TOOL', retention: 'SUMMARISABLE', sequence: 2n,
      tokens: Int32Array.from([5, 6]), contentId: 0 },
    { identity: 'defaults' },
    { identity: 'nul\0inside', tokens: new Uint32Array(0) },
    { identity: 'snow ☃ and 𝄞', category: 'MEMORY', retention: 'PROTECTED',
      sequence: Number.MAX_SAFE_INTEGER, tokens: base, contentId: -0 },
    new Proxy({ identity: 'proxy', tokens: [9] }, {}),
    { identity: 'big tokens', tokens: [1n, 2n] },
    { identity: 'decimal', category: 'history', sequence: '18446744073709551615', contentId: '42' },
    { identity: 'input', category: 'INPUT', retention: 'REQUIRED', sequence: 9,
      tokens: base.subarray(11) },
  ];
}

test('an array of segments governs exactly as a SegmentList of the same segments', async () => {
  for (const segments of [mixed(), mixed().slice(0, 1), [], mixed().reverse()]) {
    const list = new cg.SegmentList(segments);
    for (const run of [cg.govern, cg.governAsync]) {
      const fromArray = await run(policy, segments);
      const fromList = await run(policy, list);
      assert.deepEqual(plain(fromArray), plain(fromList));
      assert.equal(fromArray.context.segments.length, segments.length);
    }
  }
  // And what was read is what was given.
  const [first, second] = cg.govern(policy, mixed()).context.segments;
  assert.deepEqual(first.tokens, Uint32Array.from([102, 103, 104, 105]));
  assert.deepEqual(second.tokens, Uint32Array.from([1, 2, 4294967295, 0]));
  assert.equal(second.contentId, '18446744073709551615');
});

test('every property of a segment is read once, in order', () => {
  const reads = [];
  const counted = (fields) => {
    const segment = {};
    for (const [name, value] of Object.entries(fields)) {
      Object.defineProperty(segment, name, {
        enumerable: true,
        get() { reads.push(name); return value; },
      });
    }
    return segment;
  };
  const all = ['identity', 'category', 'retention', 'sequence', 'tokens', 'contentId'];
  // Packed, and left for C++ (a value it must refuse).
  cg.govern(policy, [counted({ identity: 'a', category: 'HISTORY', retention: 'EVICTABLE',
    sequence: 1, tokens: [1, 2], contentId: 3 })]);
  assert.deepEqual(reads, all);
  reads.length = 0;
  assert.throws(() => cg.govern(policy, [counted({ identity: 'a', category: 'HISTORY',
    retention: 'EVICTABLE', sequence: 1, tokens: [1, -2], contentId: 3 })]),
  { name: 'RangeError', message: 'segments[0].tokens[1] must be from 0 to 4294967295, got -2' });
  assert.deepEqual(reads, all);
});

test('a segment C++ refuses is named by its own index among packed ones', () => {
  const good = mixed();
  const rows = [
    [{ category: 'History' }, TypeError,
      'segments[4].category must be "SYSTEM", "INPUT", "HISTORY", "MEMORY" or "TOOL", got "History"'],
    [{ sequence: '1e3' }, RangeError,
      'segments[4].sequence must be a decimal string from 0 to 18446744073709551615, got "1e3"'],
    [{ sequence: 1.5 }, RangeError, 'segments[4].sequence must be an integer, got 1.5'],
    [{ contentId: -1n }, RangeError,
      'segments[4].contentId must be from 0 to 18446744073709551615, got -1n'],
    [{ identity: 'lone \ud800' }, TypeError,
      'segments[4].identity must be a well-formed string (it holds a lone surrogate)'],
    [{ tokens: 'abc' }, TypeError,
      'segments[4].tokens must be a Uint32Array or an array of integers, not string'],
  ];
  for (const [bad, type, message] of rows) {
    const segments = [...good.slice(0, 4), bad, ...good.slice(4)];
    assert.throws(() => cg.govern(policy, segments), { name: type.name, message });
    assert.throws(() => new cg.SegmentList(segments), { name: type.name, message });
  }
  assert.throws(() => cg.govern(policy, [...good, 5]),
    { name: 'TypeError', message: 'segments[10] must be an object, not number' });
});
