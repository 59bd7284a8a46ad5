#!/usr/bin/env bash
# Builds fusekit with clang in build-clang/ (the native configuration of scripts/test.sh) and runs
# the whole test suite there. Fails on any failure.
#
#   scripts/test-clang.sh [--build-only]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUSEKIT_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-clang -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
cmake --build build-clang -j "$jobs" >/dev/null
[[ "${1:-}" == --build-only ]] && exit 0
ctest --test-dir build-clang --output-on-failure -j "$jobs"
