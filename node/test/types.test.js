'use strict';
// index.d.ts against a TypeScript file that uses the package as documented
// (and misuses it where the types must object): tsc --noEmit must pass.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

test('index.d.ts type-checks the documented uses and refuses the misuses', () => {
  const tsc = require.resolve('typescript/bin/tsc', { paths: [path.join(__dirname, '..')] });
  const out = spawnSync(process.execPath,
    [tsc, '--noEmit', '-p', path.join(__dirname, 'types', 'tsconfig.json')],
    { encoding: 'utf8', timeout: 300000 });
  assert.equal(out.status, 0, out.stdout + out.stderr);
});
