#!/usr/bin/env bash
# The Python package as a user installs it: a fresh virtual environment that
# sees Debian's packages, docs/python.md's offline pip command on this checkout,
# then the pytest suite against the installed package (run from outside the
# checkout, so the sources cannot be imported instead) and the benchmark
# once in quick mode, which asserts nothing about times.
set -euo pipefail
cd "$(dirname "$0")/.."
# bpe: the tokenizer tests' rank file and counts come from npm tiktoken.
scripts/setup core ci python ci-python bpe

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

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index ./python

cd "$work"
python="$work/venv/bin/python"
"$python" - "$work/venv" <<'PY'
import sys
import context_governor
assert context_governor.__file__.startswith(sys.argv[1]), context_governor.__file__
print("installed", context_governor.__version__, "at", context_governor.__file__)
PY
"$python" -m pytest -q -p no:cacheprovider "$repo/python/tests"
"$python" "$repo/python/bench/bench_govern.py" --quick
"$python" "$repo/python/bench/bench_fit.py" --quick
