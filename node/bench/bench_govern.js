'use strict';
// govern from Node.js against the C++ call on the same workload.
//
// For 1,000 and 100,000 segments (about 200 tokens each, as Uint32Array;
// budgets that force half the history out) it reports, best of several runs:
//
//   node     govern from JavaScript on an array of segment objects: the
//            segments converted into C++, the call, and the result converted
//            back (kept segments' tokens as Uint32Array views of one buffer)
//   list     the same with the segments in a SegmentList, which govern
//            reads in place; the result's lists are left unread
//   read     `list`, then the governed segments read as JavaScript objects
//   c++      the C++ govern alone on the same segments, already converted,
//            timed inside the addon in the same process, the result freed
//            within the time as the JavaScript result's memory is
//   convert  the part of `node` that copies the segments into C++
//   ratio    node / c++, list / c++ and read / c++
//   sustained  `node` and `list` as the mean of a run of calls one after
//            another for a while, against the C++ call's mean: the best of
//            short batches above can miss the collections that free the
//            results, a sustained run pays for every one of them
//
// Workloads: fits (every budget holds), truncate (TRUNCATE drops half the
// history tokens) and replay (SUMMARISE, every summary replayed from a
// MemoryReplayBackend).
//
//   node node/bench/bench_govern.js --heap=steady  # 1,000 and 100,000 segments
//   node node/bench/bench_govern.js --quick        # smaller, fewer runs (CI)
//
// --heap=steady keeps freed memory in the heap, as a long-running process ends
// up doing (glibc only; the C++ benchmarks' option of the same name); with the
// default heap a call after one that freed a large result faults its pages in
// again, from Node and in C++ alike.
//
// Nothing is asserted about times.

require('node:v8').setFlagsFromString('--expose-gc');
const cg = require(process.env.CONTEXT_GOVERNOR_PACKAGE || '..');

// A fixed pseudo-random sequence, so every run measures the same workload.
function tokenCounts(count, seed = 1) {
  let state = seed;
  const next = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state;
  };
  return Array.from({ length: count }, () => 20 + (next() % 361));
}

// The conversation: SYSTEM first, INPUT last, HISTORY between.
function build(counts, history = 'EVICTABLE') {
  const pool = Uint32Array.from({ length: Math.max(...counts) }, (_, i) => 1000 + i);
  const last = counts.length - 1;
  return counts.map((n, i) => {
    const [category, retention, identity] = i === 0 ? ['SYSTEM', 'REQUIRED', 'system']
      : i === last ? ['INPUT', 'REQUIRED', 'input'] : ['HISTORY', history, `history-${i}`];
    return { identity, category, retention, sequence: i, tokens: pool.slice(0, n), contentId: i };
  });
}

function policyFor(counts, overflowPolicy) {
  const total = counts.reduce((a, b) => a + b, 0);
  const history = total - counts[0] - counts[counts.length - 1];
  const window = overflowPolicy === 'REJECT' ? total + 512 : total - Math.floor(history / 2) + 512;
  return { window, outputReserve: 512, overflowPolicy, transformId: 'keep-tail',
    modelId: 'model', promptId: 'prompt' };
}

const keepTail = (request) => {
  const tokens = request.segment.tokens;
  return [tokens.subarray(tokens.length - Math.min(4, Math.floor(tokens.length / 2))), 1];
};

// Seconds of CPU time (every thread of the process: V8's collector counts
// against JavaScript) per call, the best of `repeats` batches; a batch runs
// the call often enough for the clock's microsecond resolution. CPU time
// rather than wall time keeps the figures meaningful on a shared machine;
// the C++ side is measured with the same clock. Each call is followed by a
// turn of the event loop, as a runtime's calls are (each turn of a
// conversation awaits the model): the memory of results nobody holds any
// more is given back there, and that work is counted too.
function cpuSeconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
}

const turn = () => new Promise(setImmediate);

// Collects and frees what earlier measurements left, so that a measurement
// pays for its own results' memory and not for the one before it (Node frees
// a dead result's C++ memory at a turn of the event loop after a collection).
const collect = require('node:vm').runInNewContext('gc', {},
  { contextCodeGeneration: { strings: false } }) ?? null;
async function settle() {
  for (let i = 0; i < 3; i += 1) {
    if (collect !== null) collect();
    await turn();
  }
}

async function best(repeats, call) {
  await settle();
  let inner = 1;
  for (;;) {
    const start = cpuSeconds();
    for (let i = 0; i < inner; i += 1) {
      call();
      await turn();
    }
    if (cpuSeconds() - start >= 0.002 || inner >= 1024) break;
    inner *= 2;
  }
  let fastest = Infinity;
  for (let r = 0; r < repeats; r += 1) {
    const start = cpuSeconds();
    for (let i = 0; i < inner; i += 1) {
      call();
      await turn();
    }
    fastest = Math.min(fastest, (cpuSeconds() - start) / inner);
  }
  return fastest;
}

// The mean CPU time per call over a run of at least `seconds` of wall time.
async function sustained(seconds, call) {
  await settle();
  const end = performance.now() + seconds * 1e3;
  const start = cpuSeconds();
  let calls = 0;
  do {
    call();
    await turn();
    calls += 1;
  } while (performance.now() < end);
  return (cpuSeconds() - start) / calls;
}

const ms = (seconds) => (seconds * 1e3).toFixed(2).padStart(9);

async function run(count, repeats, seconds) {
  const counts = tokenCounts(count);
  const total = counts.reduce((a, b) => a + b, 0);
  console.log(`\n${count.toLocaleString('en')} segments, ${total.toLocaleString('en')} tokens`);
  const cases = [['fits', 'REJECT', 'EVICTABLE'], ['truncate', 'TRUNCATE', 'EVICTABLE'],
    ['replay', 'SUMMARISE', 'SUMMARISABLE']];
  const ratios = {};
  for (const [name, overflowPolicy, history] of cases) {
    const segments = build(counts, history);
    const policy = policyFor(counts, overflowPolicy);
    let store = null;
    let replay = false;
    if (overflowPolicy === 'SUMMARISE') {
      store = new cg.MemoryReplayBackend();
      const seeded = cg.govern(policy, segments, { transform: keepTail, store });
      if (seeded.context === null) throw new Error(seeded.errors.join('; '));
      replay = true;
    }
    const check = cg.govern(policy, segments, { store, replay });
    if (check.context === null) throw new Error(check.errors.join('; '));
    // Small calls are over in microseconds: more runs give a steadier best.
    const runs = count <= 1000 ? repeats * 4 : repeats;
    const node = await best(runs, () => cg.govern(policy, segments, { store, replay }));
    const held = new cg.SegmentList(segments);
    const list = await best(runs, () => cg.govern(policy, held, { store, replay }));
    const read = await best(runs, () => cg.govern(policy, held, { store, replay }).context.segments);
    const nodeSustained = await sustained(seconds, () => cg.govern(policy, segments, { store, replay }));
    const listSustained = await sustained(seconds, () => cg.govern(policy, held, { store, replay }));
    const cpp = cg._benchCppGovern(policy, segments, store, runs);
    const c = cpp.govern;
    const mean = cpp.governMean;
    ratios[name] = list / c;
    console.log(`  ${name.padEnd(9)} node ${ms(node)} ms   list ${ms(list)} ms   ` +
      `read ${ms(read)} ms   c++ ${ms(c)} ms   convert ${ms(cpp.convert)} ms   ` +
      `ratio ${(node / c).toFixed(2)} / ${(list / c).toFixed(2)} / ${(read / c).toFixed(2)}`);
    console.log(`  ${''.padEnd(9)} sustained: node ${ms(nodeSustained)} ms   ` +
      `list ${ms(listSustained)} ms   c++ mean ${ms(mean)} ms   ` +
      `ratio ${(nodeSustained / mean).toFixed(2)} / ${(listSustained / mean).toFixed(2)}`);
  }
  return ratios;
}

async function main() {
  const quick = process.argv.includes('--quick');
  const heap = process.argv.includes('--heap=steady') ? 'steady' : 'default';
  if (heap === 'steady' && !cg._makeHeapSteady()) throw new Error('--heap=steady needs glibc');
  const [sizes, repeats, seconds] = quick ? [[1000, 10000], 2, 0.05] : [[1000, 100000], 5, 2];
  console.log(`context-governor ${cg.version}, node ${process.version}, heap ${heap}`);
  for (const count of sizes) await run(count, repeats, seconds);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
