#!/usr/bin/env bash
# The Python package as a user installs it: a fresh virtual environment that
# sees Debian's packages, the README's offline pip command on this checkout,
# then the pytest suite against the installed package (run from outside the
# checkout, so the sources cannot be imported instead) and the benchmark
# once in quick mode, which asserts nothing about times.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/packages.sh

ensure_packages cmake ninja-build g++ python3-dev python3-venv python3-setuptools \
  python3-wheel pybind11-dev python3-pytest python3-numpy

repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
