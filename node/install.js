'use strict';
// Builds the addon with cmake-js, from the library sources of the checkout
// this package comes from.
//
//   node install.js           npm's install script: builds into ./build
//   node install.js --record  npm's prepare script, run in the checkout when
//                             npm packs this folder (npm install
//                             --install-links): records the checkout in
//                             source.json, which the packed copy carries
//
// The library sources are the folder above this one in a checkout, else
// those source.json names, else CONTEXT_GOVERNOR_SOURCE. A packed copy holds
// only this folder: it builds in its own ./build, inside the installing
// project's node_modules, and leaves the checkout as it was.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const here = __dirname;
const record = path.join(here, 'source.json');

function isSource(dir) {
  return fs.existsSync(path.join(dir, 'CMakeLists.txt')) &&
    fs.existsSync(path.join(dir, 'governor')) && fs.existsSync(path.join(dir, 'node', 'src'));
}

function sourceDir() {
  const given = process.env.CONTEXT_GOVERNOR_SOURCE;
  if (given) {
    if (!isSource(given)) throw new Error(`CONTEXT_GOVERNOR_SOURCE=${given} is not a context-governor checkout`);
    return path.resolve(given);
  }
  const above = path.resolve(here, '..');
  if (isSource(above)) return above;
  if (fs.existsSync(record)) {
    const { source } = JSON.parse(fs.readFileSync(record, 'utf8'));
    if (isSource(source)) return source;
    throw new Error(`source.json names ${source}, which is no longer a context-governor checkout`);
  }
  throw new Error('no library sources: install this package from a checkout ' +
    '(npm install --install-links /path/to/context-governor/node), or set CONTEXT_GOVERNOR_SOURCE');
}

function main() {
  if (process.argv.includes('--record')) {
    // Only a folder with the sources above it is worth recording; a packed
    // copy being prepared again keeps what it carries.
    const above = path.resolve(here, '..');
    if (isSource(above)) fs.writeFileSync(record, `${JSON.stringify({ source: above })}\n`);
    return;
  }
  const source = sourceDir();
  let cmakeJs;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [here] });
  } catch {
    throw new Error('cmake-js is not installed beside this package: a folder installed as a link ' +
      'gets no dependencies; install it as a copy (npm install --install-links <checkout>/node)');
  }
  const args = [cmakeJs, 'compile', '--out', 'build', `--CDCONTEXT_GOVERNOR_SOURCE_DIR=${source}`];
  const run = spawnSync(process.execPath, args, { cwd: here, stdio: 'inherit' });
  if (run.error) throw run.error;
  process.exitCode = run.status ?? 1;
}

try {
  main();
} catch (error) {
  console.error(`context-governor: ${error.message}`);
  process.exitCode = 1;
}
