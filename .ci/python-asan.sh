#!/usr/bin/env bash
# The Python module built with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build directory, and the conversion tests run against it: the
# cases where a value's own code changes or withholds what is being converted
# (python/tests/test_hostile_values.py) and the ordinary conversions beside
# them. PYTHONMALLOC=malloc makes the interpreter's objects and list arrays
# come from malloc, so that the sanitizer sees one of them read after it was
# freed; the interpreter's own deliberate leaks at exit are not ours to report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup core ci python

build=build-python-asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONTEXT_GOVERNOR_WERROR=ON \
  -DCONTEXT_GOVERNOR_BUILD_TESTS=OFF -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF \
  -DCONTEXT_GOVERNOR_BUILD_SELFCHECK=OFF -DPython_EXECUTABLE=/usr/bin/python3 \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake --build "$build" -j2 --target context_governor_python

# The sanitizer runtime is loaded before the interpreter starts, and the C++
# runtime with it so that the sanitizer can intercept throws.
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
cd "$build"
LD_PRELOAD="$runtime" PYTHONMALLOC=malloc PYTHONDONTWRITEBYTECODE=1 \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  PYTHONPATH="$PWD/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --capture=sys \
  ../python/tests/test_hostile_values.py ../python/tests/test_inputs.py \
  ../python/tests/test_transforms.py
