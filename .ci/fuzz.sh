#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for FUZZ_SECONDS (default 60) on a
# copy of its seed corpus. Any crash, broken invariant, sanitizer report or
# leak fails the run; the input that caused it is kept in the printed
# directory and can be replayed with `build-fuzz/fuzz/<target> <file>`.
set -euo pipefail
cd "$(dirname "$0")/.."
# ci: clang, and libclang-rt-14-dev with libclang_rt.fuzzer; chat: the chat
# and wire fuzzers' JSON.
scripts/setup core ci chat

seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTEXT_GOVERNOR_BUILD_FUZZERS=ON \
  -DCONTEXT_GOVERNOR_BUILD_TESTS=OFF \
  -DCONTEXT_GOVERNOR_BUILD_SELFCHECK=OFF \
  -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j2 --target govern_fuzz graph_fuzz chat_fuzz wire_fuzz bpe_fuzz

work=$(mktemp -d)
status=0
for target in govern graph chat wire bpe; do
  mkdir -p "$work/$target/corpus" "$work/$target/crashes"
  cp fuzz/corpus/$target/* "$work/$target/corpus/"
  echo "fuzzing $target for ${seconds}s"
  # A small quarantine keeps AddressSanitizer reusing freed memory: with the
  # default 256 MB, every allocation of the graph target's many small
  # records touches a fresh page, and page faults then take most of the time.
  if ! ASAN_OPTIONS=quarantine_size_mb=16 nice -n 10 "$build/fuzz/${target}_fuzz" "$work/$target/corpus" \
      -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$target/crashes/" >"$work/$target/log" 2>&1; then
    status=1
    echo "FAIL: ${target}_fuzz found a crash; inputs in $work/$target/crashes/" >&2
    tail -n 60 "$work/$target/log" >&2
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target/log" || true
done
if [ "$status" -eq 0 ]; then
  rm -rf "$work"
  echo "fuzzing found nothing"
fi
exit "$status"
