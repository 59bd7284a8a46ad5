#!/usr/bin/env bash
# Builds fusekit with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-clang/ and
# runs the whole test suite there: one build for the second compiler and the sanitizers. Fails on
# any failure.
#
#   scripts/test-clang.sh [--build-only]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUSEKIT_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFUSEKIT_SANITIZE=ON \
  -DFUSEKIT_BENCHMARKS=OFF >/dev/null
cmake --build build-clang -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
cmake --build build-clang -j "$jobs" >/dev/null
[[ "${1:-}" == --build-only ]] && exit 0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-clang --output-on-failure -j "$jobs"
