#!/usr/bin/env bash
# The Node.js package as a user installs it: a fresh project outside the
# checkout, the README's `npm install <checkout>/node` (which builds the addon
# with cmake-js against this repository, Node-API headers from npm), then the
# node --test suite against the installed package and the benchmark once in
# quick mode, which asserts nothing about times.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/packages.sh

ensure_packages cmake ninja-build g++ nodejs libsqlite3-dev libpq-dev nlohmann-json3-dev

repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The package's own dependencies (cmake-js, node-addon-api, node-api-headers)
# and the tests' (typescript, @types/node), exactly as package-lock.json has them.
(cd node && npm ci --ignore-scripts --no-audit --no-fund)

mkdir "$work/project"
cd "$work/project"
npm init -y >/dev/null
npm install --no-audit --no-fund "$repo/node"
package="$work/project/node_modules/context-governor"
node -e '
const cg = require("context-governor");
const resolved = require.resolve("context-governor");
console.log("installed", cg.version, "at", resolved);
if (cg.version !== require("context-governor/package.json").version) process.exit(1);
'

# The tests and the benchmark load the installed package, not the checkout's.
export CONTEXT_GOVERNOR_PACKAGE="$package"
unset CONTEXT_GOVERNOR_ADDON
node --test "$repo/node/test/"
node "$repo/node/bench/bench_govern.js" --quick
# chat.fit against LangChain's trimMessages: the benchmark's own packages.
(cd "$repo/node/bench" && npm ci --no-audit --no-fund)
node "$repo/node/bench/bench_fit.js" --quick
