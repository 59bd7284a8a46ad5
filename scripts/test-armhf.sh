#!/usr/bin/env bash
# Cross-builds fusekit for 32-bit ARM Linux (arm-linux-gnueabihf) in build-armhf/ and runs the
# whole test suite there under qemu-user. Fails on any failure.
#
#   scripts/test-armhf.sh [--build-only]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build-armhf -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUSEKIT_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
cmake --build build-armhf -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
cmake --build build-armhf -j "$jobs" >/dev/null
[[ "${1:-}" == --build-only ]] && exit 0
ctest --test-dir build-armhf --output-on-failure -j "$jobs"
