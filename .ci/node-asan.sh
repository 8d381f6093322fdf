#!/usr/bin/env bash
# The Node.js addon built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the tests of calls whose JavaScript goes away or never answers
# (node/test/lifetime.test.js: workers terminated and processes exiting with
# calls on the thread pool, deadlines, refused calls) and of the conversions
# beside them run against it. Their child processes and workers load the
# same addon under the same runtime. The governed contexts' lists
# (node/test/segment_list.test.js) hold their tokens in a block the
# context owns, which a transfer can take away.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup core ci chat sqlite node

# The sanitizer build's own directory and flags, as the sanitizer step of
# .ci/run configures it: after that step the addon is already built there.
build=build-asan
cmake -S . -B "$build" -G Ninja -DCONTEXT_GOVERNOR_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake --build "$build" -j2 --target context_governor_node

# The sanitizer runtime is loaded before node starts, and the C++ runtime
# with it so that the sanitizer can intercept throws; node's own allocations
# kept until exit are not ours to report.
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  CONTEXT_GOVERNOR_ADDON="$PWD/$build/node/context_governor.node" \
  node --test node/test/lifetime.test.js node/test/inputs.test.js \
  node/test/transforms.test.js node/test/fit.test.js node/test/segment_list.test.js
