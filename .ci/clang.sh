#!/usr/bin/env bash
# A second compiler: everything (libraries, tests, self-check, allocation
# tests, fuzz seed replays) built with clang++ and warnings as errors, then
# every test run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup core ci

build=build-clang
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTEXT_GOVERNOR_WERROR=ON \
  -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2 -LE browser
"$build/selfcheck/context-governor-selfcheck"
