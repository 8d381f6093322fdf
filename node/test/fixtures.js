'use strict';
// The self-check's fixtures, built through the package: the policy, segment
// builder and segment list every scenario starts from (window 16, output
// reserve 4, KV budget 12; 15 tokens of segments overflow by 3).

const fs = require('node:fs');
const path = require('node:path');
const cg = require('./package');

const SUMMARY_POLICY_HASH = '16001567987715029921';

function makePolicy(overflowPolicy) {
  return {
    window: 16, outputReserve: 4, kvBudget: 12, overflowPolicy,
    transformId: 'summary-engine', modelId: 'model-7', promptId: 'prompt-3',
    lossBudget: 100000, version: 1,
  };
}

// Tokens 1..count; contentId is sequence + 100.
function makeSegment(identity, category, retention, sequence, count) {
  return {
    identity, category, retention, sequence,
    tokens: Uint32Array.from({ length: count }, (_, i) => i + 1),
    contentId: sequence + 100,
  };
}

function makeSegments(history) {
  return [
    makeSegment('system', 'SYSTEM', 'REQUIRED', 0, 3),
    makeSegment('old', 'HISTORY', history, 1, 8),
    makeSegment('input', 'INPUT', 'REQUIRED', 2, 4),
  ];
}

// Counts its calls, fails on demand, otherwise returns tokens 91 and 92 with
// a fixed declared loss: the self-check's transform double.
class Transform {
  constructor({ fail = false, loss = 50000 } = {}) {
    this.calls = 0;
    this.fail = fail;
    this.loss = loss;
  }
  apply(request) {
    this.calls += 1;
    if (this.fail) throw new Error('injected transform failure');
    return { tokens: [91, 92], loss: this.loss };
  }
}

// The package's class `name`, or a skip when the library was built without
// it; in CI it must be there.
function requireClass(t, name) {
  const found = cg[name];
  if (found === undefined) {
    if (process.env.CI === 'true') throw new Error(`${name} is missing from a CI build`);
    t.skip(`${name} was not built`);
  }
  return found;
}

// Token lists as plain arrays, for comparisons.
const plain = (value) => JSON.parse(JSON.stringify(value, (_, v) => {
  if (typeof v === 'bigint') return `${v}n`;
  if (v instanceof Uint32Array) return Array.from(v);
  return v;
}));

// tiktoken's o200k_base.tiktoken ("<base64 token> <rank>" lines) in `dir`,
// from js-tiktoken's ranks, which keep each run of consecutive ranks as
// "<first byte> <first rank> <base64>...". Returns its path.
function writeRankFile(dir) {
  const { bpe_ranks: packed } = require('js-tiktoken/ranks/o200k_base');
  const lines = [];
  for (const line of packed.split('\n')) {
    if (!line) continue;
    const [, offset, ...tokens] = line.split(' ');
    tokens.forEach((token, i) => lines.push(`${token} ${Number(offset) + i}`));
  }
  const file = path.join(dir, 'o200k_base.tiktoken');
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  return file;
}

module.exports = {
  SUMMARY_POLICY_HASH, makePolicy, makeSegment, makeSegments, Transform, requireClass, plain,
  writeRankFile,
};
