#!/usr/bin/env bash
# ThreadSanitizer: builds the tests that call govern from several threads
# (the target threads_tests: every test registered with
# context_governor_threads_test in tests/CMakeLists.txt, labelled "threads")
# with clang -fsanitize=thread, and runs them. Any reported race fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# ci: clang, and libclang-rt-14-dev with its ThreadSanitizer runtime.
scripts/setup core ci

build=build-tsan
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTEXT_GOVERNOR_WERROR=ON \
  -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF \
  -DCONTEXT_GOVERNOR_BUILD_SELFCHECK=OFF \
  -DCONTEXT_GOVERNOR_BUILD_ADAPTERS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
cmake --build "$build" -j2 --target threads_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$build" --output-on-failure -L threads --no-tests=error
