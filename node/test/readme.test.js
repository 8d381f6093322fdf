'use strict';
// The Node.js examples of the README and docs/node.md run as shown and print
// what their comments say.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { requireClass, writeRankFile } = require('./fixtures');

// The text of `page` under the heading line `heading`, up to the next heading
// of the same or a higher level.
function section(page, heading) {
  const text = `\n${fs.readFileSync(path.join(__dirname, '..', '..', page), 'utf8')}`;
  const level = heading.split(' ', 1)[0].length;
  const body = text.split(`\n${heading}\n`)[1];
  assert.ok(body !== undefined, `${page} has no heading ${heading}`);
  return body.split(new RegExp(`\n#{1,${level}} `))[0];
}

// Each page's examples, and how many it shows: the README's govern call, and
// the Node.js page's fit, fitRequest, Tokenizer and govern examples.
const pages = [
  { page: 'README.md', heading: '### Node.js', count: 1 },
  { page: 'docs/node.md', heading: '# Node.js', count: 4 },
];
const examples = pages.flatMap(({ page, heading, count }) => {
  const found = [...section(page, heading).matchAll(/```js\n([\s\S]*?)```/g)]
    .map((match) => match[1]);
  test(`${page} shows ${count} Node.js example(s)`, () => {
    assert.equal(found.length, count);
  });
  return found.map((code, i) => ({ name: `${page} example ${i + 1}`, code }));
});

examples.forEach(({ name, code }) => test(`${name} prints what its comments say`, (t) => {
  if (code.includes('SqliteReplayStore') && !requireClass(t, 'SqliteReplayStore')) return;
  if (code.includes('chat') && !requireClass(t, 'chat')) return;
  if (code.includes('Tokenizer(') && !requireClass(t, 'Tokenizer')) return;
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
  // An example that names o200k_base.tiktoken finds it beside itself.
  if (code.includes('o200k_base.tiktoken')) writeRankFile(dir);
  fs.writeFileSync(path.join(dir, 'example.js'), code);
  const out = execFileSync(process.execPath, ['example.js'], { cwd: dir, encoding: 'utf8' });
  assert.deepEqual(out.trimEnd().split('\n'), expected);
}));
