'use strict';
// The README's Node.js examples run as shown and print what their comments say.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { requireClass } = require('./fixtures');

const readme = fs.readFileSync(path.join(__dirname, '..', '..', 'README.md'), 'utf8');
const section = readme.split('\n## Node.js\n')[1].split('\n## ')[0];
const examples = [...section.matchAll(/```js\n([\s\S]*?)```/g)].map((match) => match[1]);

test('the README has its fit and govern examples', () => {
  assert.equal(examples.length, 2);
});

examples.forEach((code, i) => test(`README example ${i + 1} prints what its comments say`, (t) => {
  if (!requireClass(t, 'SqliteReplayStore')) return;
  if (code.includes('chat') && !requireClass(t, 'chat')) return;
  const expected = code.split('\n').filter((line) => line.trimStart().startsWith('console.log('))
    .map((line) => line.split('// ')[1]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'context-governor-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A project beside the example whose context-governor is the package under test.
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(process.env.CONTEXT_GOVERNOR_PACKAGE || path.join(__dirname, '..'),
    path.join(dir, 'node_modules', 'context-governor'), 'dir');
  const tiktoken = require.resolve('js-tiktoken');
  const tiktokenDir = `${path.sep}js-tiktoken${path.sep}`;
  fs.symlinkSync(tiktoken.slice(0, tiktoken.lastIndexOf(tiktokenDir) + tiktokenDir.length),
    path.join(dir, 'node_modules', 'js-tiktoken'), 'dir');
  fs.writeFileSync(path.join(dir, 'example.js'), code);
  const out = execFileSync(process.execPath, ['example.js'], { cwd: dir, encoding: 'utf8' });
  assert.deepEqual(out.trimEnd().split('\n'), expected);
}));
