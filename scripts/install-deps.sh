#!/usr/bin/env bash
# Installs the Debian packages that fusekit needs, when any is missing.
#
#   install-deps.sh [--demo] [PACKAGE...]
#
# With --demo, only what the demo needs (a compiler, CMake, Ninja and the namespace tools); without
# it, everything the test command uses as well. Run as root (as on a fresh machine or in CI);
# otherwise it only says what is missing.
set -euo pipefail

# The demo: build the update program, the simulated device and the fuse file writer, and run the
# update in a private mount namespace.
packages=(cmake ninja-build g++ util-linux mount)
if [[ "${1:-}" == "--demo" ]]; then
  shift
else
  packages+=(pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev
             clang libclang-rt-14-dev
             # the ARM cross build: compiler and binutils, GoogleTest's sources to build for it,
             # the emulator that runs its tests; GNU time for the footprint measures
             g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf googletest qemu-user-static time
             # systemd-analyze, which checks the units for updates by file drop; the update
             # engines whose adapters the tests drive, and what their images are made with
             systemd mender-client mender-artifact swupdate openssl cpio
             # the Debian packages, built natively and cross for armhf, and their checks
             build-essential dpkg-dev debhelper lintian crossbuild-essential-armhf libc6-dev:armhf
             libstdc++6:armhf)
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing Debian packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# apt's own output only when it fails: a first run otherwise prints hundreds of lines.
log=$(mktemp)
# Packages of another architecture (the cross build's C library) need it known to dpkg first.
for package in "${missing[@]}"; do
  if [[ "$package" == *:* ]] && ! dpkg --print-foreign-architectures | grep -qx "${package#*:}"; then
    dpkg --add-architecture "${package#*:}"
  fi
done
trap 'rm -f "$log"' EXIT
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
