#!/usr/bin/env bash
# Same bytes on every platform: builds the tests, the self-check and the fuzz
# seed replays for s390x (big-endian) and runs them under qemu-user. The
# golden-value tests pin policy, operation and graph hashes and canonical
# bytes to the values of the description, so passing here means the hashes
# and the canonical form are the ones a little-endian machine computes.
set -euo pipefail
cd "$(dirname "$0")/.."
# ci-s390x: the cross compiler, qemu, and googletest, whose GoogleTest
# sources the cross build compiles.
scripts/setup core ci ci-s390x

build=build-cross
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-toolchain.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONTEXT_GOVERNOR_GTEST_FROM_SOURCE=ON \
  -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF \
  -DCONTEXT_GOVERNOR_BUILD_ADAPTERS=OFF \
  -DCONTEXT_GOVERNOR_BUILD_FUZZERS=ON \
  -DCONTEXT_GOVERNOR_WERROR=ON
cmake --build "$build" -j2

emulate=(qemu-s390x -L /usr/s390x-linux-gnu)
selfcheck="$build/selfcheck/context-governor-selfcheck"

# A binary for the host would pass these checks for the wrong reason.
file_info=$(od -An -tx1 -j5 -N1 "$selfcheck" | tr -d ' ')
machine=$(od -An -tx1 -j18 -N2 "$selfcheck" | tr -d ' ')
if [ "$file_info" != "02" ] || [ "$machine" != "0016" ]; then
  echo "error: $selfcheck is not a big-endian s390x executable" >&2
  exit 1
fi
echo "$selfcheck: big-endian s390x ELF executable, run under qemu-s390x"

"${emulate[@]}" "$selfcheck"
ctest --test-dir "$build" --output-on-failure -j2

echo "s390x (big-endian, qemu): self-check, golden hash and canonical-byte tests and fuzz seed replays pass; hashes and bytes equal the little-endian ones"
