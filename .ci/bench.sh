#!/usr/bin/env bash
# Builds the benchmarks in Release in their own build directory and runs
# every case once, briefly. This proves that the benchmarks build and run;
# it asserts nothing about timings, which a shared CI machine cannot give.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup core sqlite postgres ci

# BM_postgres runs against the server CONTEXT_GOVERNOR_TEST_POSTGRES names,
# else a throwaway one.
if [ -z "${CONTEXT_GOVERNOR_TEST_POSTGRES:-}" ]; then
  server=$(mktemp -d)
  trap 'scripts/postgres-server stop "$server"; rm -rf "$server"' EXIT
  scripts/postgres-server start "$server"
  CONTEXT_GOVERNOR_TEST_POSTGRES=$(cat "$server/conninfo")
  export CONTEXT_GOVERNOR_TEST_POSTGRES
fi

build=build-bench-ci
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCONTEXT_GOVERNOR_BUILD_TESTS=OFF -DCONTEXT_GOVERNOR_BUILD_SELFCHECK=OFF \
  -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=ON
cmake --build "$build" -j2 --target context-governor-bench
# About 15 seconds for each heap mode, the 100,000-segment cases included.
for heap in default steady; do
  "$build/bench/context-governor-bench" --heap="$heap" --benchmark_min_time=0.01
done
