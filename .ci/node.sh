#!/usr/bin/env bash
# The Node.js package as a user installs it: a fresh project outside the
# checkout, docs/node.md's `npm install <checkout>/node` (which builds the addon
# with cmake-js against this repository, Node-API headers from npm), then the
# node --test suite against the installed package and the benchmark once in
# quick mode, which asserts nothing about times.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup core sqlite postgres chat http sentencepiece node

repo=$PWD
work=$(mktemp -d)
trap '"$repo/scripts/postgres-server" stop "$work/postgres"; rm -rf "$work"' EXIT

# The PostgreSQL store's test runs against the server
# CONTEXT_GOVERNOR_TEST_POSTGRES names, else a throwaway one.
if [ -z "${CONTEXT_GOVERNOR_TEST_POSTGRES:-}" ]; then
  scripts/postgres-server start "$work/postgres"
  CONTEXT_GOVERNOR_TEST_POSTGRES=$(cat "$work/postgres/conninfo")
  export CONTEXT_GOVERNOR_TEST_POSTGRES
fi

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
