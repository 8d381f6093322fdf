#!/usr/bin/env bash
# The Node.js package as a user installs it: a fresh project outside the
# checkout, docs/node.md's `npm install --install-links <checkout>/node` (which
# builds the addon with cmake-js from this repository, Node-API headers from
# npm), then the node --test suite against the installed package and the benchmark once in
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

# Nothing is run in node/ first: npm packs the folder (prepare records the
# checkout), installs the copy with its dependencies and builds it inside the
# project, leaving the checkout as it was.
mkdir "$work/project"
cd "$work/project"
npm init -y >/dev/null
npm install --no-audit --no-fund --install-links "$repo/node"
if [ -e "$repo/node/build" ]; then
  echo "npm install wrote node/build into the checkout" >&2
  exit 1
fi
# Then the tests' own packages (typescript, @types/node, js-tiktoken, and the
# providers' SDKs whose request types the fitted bodies are checked against),
# as package-lock.json has them.
(cd "$repo/node" && npm ci --ignore-scripts --no-audit --no-fund)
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
