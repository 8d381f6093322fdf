'use strict';
// Values from JavaScript: tokens as Uint32Array or arrays, 64-bit fields as
// safe integers or BigInts (hashes and identities as decimal strings too),
// results as JSON values, and every bad value refused with a TypeError or
// RangeError that names its field.

const test = require('node:test');
const assert = require('node:assert/strict');
const cg = require('./package');
const { makePolicy, makeSegments, Transform, plain } = require('./fixtures');

const fits = { window: 1000 };

test('tokens come from a Uint32Array, an array or another typed array', async (t) => {
  const cases = [
    ['Uint32Array', Uint32Array.from([1, 2, 4294967295])],
    ['array', [1, 2, 4294967295]],
    ['array of BigInts', [1n, 2n, 4294967295n]],
    ['Float64Array', Float64Array.from([1, 2, 4294967295])],
    ['Uint32Array view into a larger buffer', new Uint32Array(
      Uint32Array.from([7, 1, 2, 4294967295, 7]).buffer, 4, 3)],
  ];
  for (const [name, tokens] of cases) {
    await t.test(name, () => {
      const result = cg.govern(fits, [{ identity: 's', tokens }]);
      assert.deepEqual(result.context.segments[0].tokens, Uint32Array.from([1, 2, 4294967295]));
    });
  }
});

test('a Uint32Array is copied, not shared', () => {
  const tokens = Uint32Array.from([1, 2, 3]);
  const segments = [{ identity: 's', tokens }];
  const result = cg.govern(fits, segments);
  tokens[0] = 99;
  assert.deepEqual(result.context.segments[0].tokens, Uint32Array.from([1, 2, 3]));
});

test('64-bit fields take safe integers and BigInts; identities read back as decimal strings', () => {
  const max = 2n ** 64n - 1n;
  const result = cg.govern(fits, [{ identity: 's', sequence: max, contentId: 2 ** 53 - 1 }]);
  const segment = result.context.segments[0];
  assert.equal(segment.sequence, '18446744073709551615');
  assert.equal(segment.contentId, '9007199254740991');
  assert.equal(typeof result.context.accounting.promptTotal, 'number');
  assert.equal(cg.hashPolicy({ ...makePolicy('SUMMARISE'), window: 16n }),
    cg.hashPolicy(makePolicy('SUMMARISE')));
});

test('every result logs as JSON, and what it logs goes back in as it came out', async () => {
  const transform = () => ({ tokens: [91, 92], loss: 7 });
  const segments = makeSegments('SUMMARISABLE').map((segment, i) => (
    { ...segment, sequence: 2n ** 63n + BigInt(i) }));
  for (const run of [cg.govern, cg.governAsync]) {
    const result = await run(makePolicy('SUMMARISE'), segments, { transform });
    const logged = JSON.parse(JSON.stringify(result));
    assert.equal(logged.context.policyHash, cg.hashPolicy(makePolicy('SUMMARISE')));
    assert.equal(logged.context.segments[0].sequence, String(2n ** 63n));
    assert.equal(logged.context.transforms[0].loss, 7);
    // Segments and records read from the log govern and identify as the originals do.
    const again = cg.govern(makePolicy('SUMMARISE'), logged.context.segments.map((segment) => (
      { ...segment, tokens: Object.values(segment.tokens) })));
    assert.deepEqual(plain(again.context.segments), plain(result.context.segments));
    const record = logged.context.transforms[0];
    const store = new cg.ReplayStore();
    store.record({ ...record, outputTokens: Object.values(record.outputTokens) });
    assert.equal(store.lookup(record.operationIdentity).policyHash, record.policyHash);
  }
  assert.equal(typeof cg.fnv1a64('abc'), 'string');
  assert.equal(typeof cg.graphHash({ id: 'g' }), 'string');
});

test('absent fields keep the library defaults', () => {
  const result = cg.govern({ window: 10 }, [{ identity: 'only' }]);
  assert.deepEqual(plain(result.context.segments[0]), plain({
    identity: 'only', category: 'SYSTEM', retention: 'REQUIRED', sequence: '0',
    tokens: [], contentId: '0',
  }));
  assert.equal(cg.policyIdentity({ window: 10 }), cg.policyIdentity({ window: 10, version: 1 }));
});

// [what, call, error class, message]
const badValues = [
  ['negative token', () => cg.govern(fits, [{ tokens: [1, -1] }]), RangeError,
    'segments[0].tokens[1] must be from 0 to 4294967295, got -1'],
  ['fractional token', () => cg.govern(fits, [{}, { tokens: [1.5] }]), RangeError,
    'segments[1].tokens[0] must be an integer, got 1.5'],
  ['token of 2^32', () => cg.govern(fits, [{ tokens: [2 ** 32] }]), RangeError,
    'segments[0].tokens[0] must be from 0 to 4294967295, got 4294967296'],
  ['BigInt token of 2^32', () => cg.govern(fits, [{ tokens: [2n ** 32n] }]), RangeError,
    'segments[0].tokens[0] must be from 0 to 4294967295, got 4294967296n'],
  ['NaN token', () => cg.govern(fits, [{ tokens: [NaN] }]), RangeError,
    'segments[0].tokens[0] must be an integer, got NaN'],
  ['negative token in a typed array', () => cg.govern(fits, [{ tokens: Int32Array.from([3, -3]) }]),
    RangeError, 'segments[0].tokens[1] must be from 0 to 4294967295, got -3'],
  ['string token', () => cg.govern(fits, [{ tokens: ['1'] }]), TypeError,
    'segments[0].tokens[0] must be a number or a BigInt, not string'],
  ['tokens as a string', () => cg.govern(fits, [{ tokens: 'abc' }]), TypeError,
    'segments[0].tokens must be a Uint32Array or an array of integers, not string'],
  ['tokens as a number', () => cg.govern(fits, [{ tokens: 5 }]), TypeError,
    'segments[0].tokens must be a Uint32Array or an array of integers, not number'],
  ['unsafe integer', () => cg.govern(fits, [{ sequence: 2 ** 60 }]), RangeError,
    'segments[0].sequence must be a safe integer, a BigInt or a decimal string, ' +
    'got 1152921504606847000'],
  ['sequence as a signed string', () => cg.govern(fits, [{ sequence: '+1' }]), RangeError,
    'segments[0].sequence must be a decimal string from 0 to 18446744073709551615, got "+1"'],
  ['content id of 2^64 as a string', () => cg.govern(fits, [{ contentId: '18446744073709551616' }]),
    RangeError, 'segments[0].contentId must be a decimal string from 0 to ' +
    '18446744073709551615, got "18446744073709551616"'],
  ['content id as a boolean', () => cg.govern(fits, [{ contentId: true }]), TypeError,
    'segments[0].contentId must be a number, a BigInt or a decimal string, not boolean'],
  ['negative BigInt', () => cg.govern(fits, [{ contentId: -3n }]), RangeError,
    'segments[0].contentId must be from 0 to 18446744073709551615, got -3n'],
  ['BigInt of 2^64', () => cg.govern({ window: 2n ** 64n }, []), RangeError,
    'policy.window must be from 0 to 18446744073709551615, got 18446744073709551616n'],
  ['version of 2^32', () => cg.govern({ window: 1, version: 2 ** 32 }, []), RangeError,
    'policy.version must be from 0 to 4294967295, got 4294967296'],
  ['window as a string', () => cg.govern({ window: '16' }, []), TypeError,
    'policy.window must be a number or a BigInt, not string'],
  ['misspelt policy field', () => cg.govern({ windw: 16 }, []), TypeError,
    'policy has no field "windw"'],
  ['four caps', () => cg.govern({ window: 1, categoryCaps: [0, 0, 0, 0] }, []), RangeError,
    'policy.categoryCaps must hold 5 values, got 4'],
  ['fractional cap', () => cg.govern({ window: 1, categoryCaps: [0, 0, 0.5, 0, 0] }, []),
    RangeError, 'policy.categoryCaps[2] must be an integer, got 0.5'],
  ['mixed-case enum', () => cg.govern({ window: 1, overflowPolicy: 'Truncate' }, []), TypeError,
    'policy.overflowPolicy must be "REJECT", "TRUNCATE", "SUMMARISE" or "EXTERNALIZE", ' +
    'got "Truncate"'],
  ['enum as a number', () => cg.govern(fits, [{ category: 2 }]), TypeError,
    'segments[0].category must be "SYSTEM", "INPUT", "HISTORY", "MEMORY" or "TOOL", not number'],
  ['identity as a number', () => cg.govern(fits, [{ identity: 7 }]), TypeError,
    'segments[0].identity must be a string, not number'],
  ['lone surrogate', () => cg.govern(fits, [{ identity: 'a\uD800' }]), TypeError,
    'segments[0].identity must be a well-formed string (it holds a lone surrogate)'],
  ['segments as an object', () => cg.govern(fits, {}), TypeError,
    'segments must be an array, not object'],
  ['segment as null', () => cg.govern(fits, [null]), TypeError,
    'segments[0] must be an object, not null'],
  ['policy missing', () => cg.govern(undefined, []), TypeError,
    'policy must be an object, not undefined'],
  ['store of the wrong kind', () => cg.govern(fits, [], { store: {} }), TypeError,
    'options.store must be a ReplayStore, MemoryReplayBackend, SqliteReplayStore or ' +
    'PostgresReplayStore, not object'],
  ['transform of the wrong kind', () => cg.govern(fits, [], { transform: 5 }), TypeError,
    'options.transform must be a function, an object with an apply(request) method, or ' +
    'undefined, not number'],
  ['replay as a number', () => cg.govern(fits, [], { replay: 1 }), TypeError,
    'options.replay must be a boolean, not number'],
  ['misspelt option', () => cg.govern(fits, [], { replays: true }), TypeError,
    'options has no field "replays"'],
  ['record with a bad loss', () => new cg.ReplayStore().record({ loss: -1 }), RangeError,
    'provenance.loss must be from 0 to 18446744073709551615, got -1'],
  ['graph port value', () => cg.graphHash({ nodes: [{ ports: [{ values: [1, 1.5] }] }] }),
    RangeError, 'graph.nodes[0].ports[0].values[1] must be an integer, got 1.5'],
  ['graph flag of 256', () => cg.graphHash({ flag1: 256 }), RangeError,
    'graph.flag1 must be from 0 to 255, got 256'],
];

test('bad values are refused with an error that names the field', async (t) => {
  for (const [what, call, type, message] of badValues) {
    await t.test(what, () => {
      assert.throws(call, (error) => {
        assert.equal(error.constructor, type);
        assert.equal(error.message, message);
        return true;
      });
    });
  }
});

test('governAsync refuses bad values before it starts, by throwing', () => {
  assert.throws(() => cg.governAsync(fits, [{ tokens: [-1] }]), RangeError);
});

test('a bad value in a transform result is a transform failure', async (t) => {
  const cases = [
    [() => ({ tokens: [1, -2], loss: 1 }),
      "the transform's result.tokens[1] must be from 0 to 4294967295, got -2"],
    [() => [[1], 1, 2], "the transform's result must be {tokens, loss} or a [tokens, loss] " +
      'pair, got an array of 3'],
    [() => 'summary', "the transform's result must be {tokens, loss} or a [tokens, loss] " +
      'pair, not string'],
  ];
  for (const [transform, message] of cases) {
    for (const run of [cg.govern, cg.governAsync]) {
      await t.test(`${message} (${run.name})`, async () => {
        const result = await run(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
          { transform });
        assert.deepEqual(result.errors, [`context transform failed: ${message}`]);
      });
    }
  }
  // A pair is accepted as well as an object.
  const paired = cg.govern(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
    { transform: () => [[91, 92], 7n] });
  assert.equal(paired.context.transforms[0].loss, 7);
  assert.ok(new Transform());
});

test('a sparse array\'s length is never allocated for: its first hole is refused', async (t) => {
  // 2^32 - 1 elements, none of them there: refused at element 0, by name,
  // without making room for 16 GiB of tokens first.
  const sparse = () => new Array(2 ** 32 - 1);
  const hole = 'must be a number or a BigInt, not undefined';
  assert.throws(() => cg.govern(fits, [{ tokens: sparse() }]),
    { name: 'TypeError', message: `segments[0].tokens[0] ${hole}` });
  assert.throws(() => cg.govern(fits, sparse()),
    { name: 'TypeError', message: 'segments[0] must be an object, not undefined' });
  for (const run of [cg.govern, cg.governAsync]) {
    const result = await run(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
      { transform: () => ({ tokens: sparse(), loss: 1 }) });
    assert.deepEqual(result.errors,
      [`context transform failed: the transform's result.tokens[0] ${hole}`]);
  }
  if (cg.chat === undefined) {
    if (process.env.CI === 'true') throw new Error('chat is missing from a CI build');
    return;
  }
  const tokenizer = { encode: sparse, decode: () => '' };
  for (const run of [cg.chat.fit, cg.chat.fitAsync]) {
    const result = await run([{ role: 'user', content: 'hi' }],
      { policy: { window: 100 }, tokenizer });
    assert.deepEqual(result.errors, [`tokenizer failed: tokenizer.encode() result[0] ${hole}`]);
  }
});

test('names are taken as the C++ name or its lower case and come back as the C++ name', () => {
  const policy = { window: 10, overflowPolicy: 'truncate' };
  const lower = cg.govern(policy, [
    { identity: 'a', category: 'history', retention: 'evictable', tokens: [1, 2, 3, 4, 5, 6, 7, 8] },
    { identity: 'b', category: 'input', retention: 'required', tokens: [9, 9, 9, 9, 9] },
  ]);
  assert.deepEqual(lower.errors, []);
  assert.deepEqual(lower.context.segments.map((s) => [s.category, s.retention, s.tokens.length]),
    [['HISTORY', 'EVICTABLE', 5], ['INPUT', 'REQUIRED', 5]]);
  assert.equal(cg.hashPolicy(policy), cg.hashPolicy({ ...policy, overflowPolicy: 'TRUNCATE' }));
});

test('a count or loss past 2^53 fails loudly instead of coming back rounded', () => {
  const result = cg.govern(makePolicy('SUMMARISE'), makeSegments('SUMMARISABLE'),
    { transform: () => ({ tokens: [91, 92], loss: 2n ** 60n }) });
  // The policy's loss budget refuses such a loss; one without a budget keeps it.
  const unlimited = cg.govern({ ...makePolicy('SUMMARISE'), lossBudget: 0 },
    makeSegments('SUMMARISABLE'), { transform: () => ({ tokens: [91, 92], loss: 2n ** 60n }) });
  assert.notDeepEqual(result.errors, []);
  assert.throws(() => unlimited.context.transforms, {
    name: 'RangeError', message: 'a loss of 1152921504606846976 passes 2^53 - 1 and has no exact Number',
  });
  assert.throws(() => cg.overflowAmount({ promptTotal: 2n ** 62n }, { window: 10 }), {
    name: 'RangeError',
    message: 'the overflow amount of 4611686018427387894 passes 2^53 - 1 and has no exact Number',
  });
});
