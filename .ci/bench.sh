#!/usr/bin/env bash
# Builds the benchmarks in Release in their own build directory and runs
# every case once, briefly. This proves that the benchmarks build and run;
# it asserts nothing about timings, which a shared CI machine cannot give.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/packages.sh

ensure_packages cmake ninja-build g++ libbenchmark-dev

build=build-bench-ci
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCONTEXT_GOVERNOR_BUILD_TESTS=OFF -DCONTEXT_GOVERNOR_BUILD_SELFCHECK=OFF \
  -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=ON
cmake --build "$build" -j2 --target context-governor-bench
# About 15 seconds for each heap mode, the 100,000-segment cases included.
for heap in default steady; do
  "$build/bench/context-governor-bench" --heap="$heap" --benchmark_min_time=0.01
done
