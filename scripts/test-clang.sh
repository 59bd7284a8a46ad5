#!/usr/bin/env bash
# Builds fusekit with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-clang/ and
# runs the whole test suite there: one build for the second compiler and the sanitizers. The
# shipped binaries are also built by clang without sanitizers (build-clang-release/, no tests),
# and checked to load without the C++ runtime, as the native build checks gcc's. Fails on any
# failure.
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

cmake -S . -B build-clang-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUSEKIT_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DFUSEKIT_TESTS=OFF \
  -DFUSEKIT_BENCHMARKS=OFF >/dev/null
shipped=(lib/libfusekit.so.1 platform/i2c/libboardi2c.so.1 platform/unix/libboardutil.so.1
         updater/fuseupdate tools/check_jed/fusekit-check-jed fusekit/fusekit)
cmake --build build-clang-release -j "$jobs" --target fusekit boardi2c boardutil fuseupdate \
  fusekit-check-jed fusekit-program >/dev/null
for binary in "${shipped[@]}"; do
  cmake -DBINARY="build-clang-release/$binary" -P tests/check_runtime_dependencies.cmake
done
[[ "${1:-}" == --build-only ]] && exit 0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-clang --output-on-failure -j "$jobs"
