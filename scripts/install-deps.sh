#!/usr/bin/env bash
# Installs the Debian packages that fusekit needs, when any is missing.
#
#   install-deps.sh [--demo] [--guest-kernels DIR [--guest-flavours "amd64 armmp"]] [PACKAGE...]
#
# With --demo, only what the demo needs (a compiler, CMake, Ninja and the namespace tools); without
# it, everything the test command uses as well. Run as root (as on a fresh machine or in CI);
# otherwise it only says what is missing.
#
# With --guest-kernels DIR, also Debian's current x86-64 and 32-bit ARM kernels for the kernel
# stage's guests, in DIR/amd64 and DIR/armmp: the kernel image and the modules that the guests
# load (USB host controller, i2c-dev, the USB-to-I2C adapter driver), with a file that lists them
# in load order (--guest-flavours: only those named). The kernel's ABI is looked up in the package lists; a kernel already in DIR is
# fetched again only when Debian has moved on. Nothing is installed into the machine's /boot or
# /lib/modules.
set -euo pipefail

guest_kernels=""
guest_flavours="amd64 armmp"

# The demo: build the update program, the simulated device and the fuse file writer, and run the
# update in a private mount namespace.
packages=(cmake ninja-build g++ util-linux mount)
demo=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --demo) demo=1; shift ;;
    --guest-kernels) guest_kernels=${2:?--guest-kernels needs a folder}; shift 2 ;;
    --guest-flavours) guest_flavours=${2:?--guest-flavours needs amd64, armmp or both}; shift 2 ;;
    *) break ;;
  esac
done
if [[ $demo -eq 0 ]]; then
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
             libstdc++6:armhf
             # the kernel stage: x86-64 and 32-bit ARM system emulators, the USB redirection
             # library that the simulated I2C adapter is built on, xz for the x86-64 kernel
             qemu-system-x86 qemu-system-arm libusbredirparser-dev xz-utils
             # the units booted under systemd in a container: a minimal Debian root to boot
             # and systemd-nspawn to boot it
             mmdebstrap systemd-container)
fi
packages+=("$@")

if [[ -n "$guest_kernels" && $demo -eq 1 ]]; then
  # The demo through a guest kernel: its emulator, adapter library and the kernel's tools
  # (binutils reads the modules' dependencies).
  packages+=(qemu-system-x86 libusbredirparser-dev pkg-config xz-utils binutils cpio)
fi

# fetch_guest_kernels DIR: the kernels, unpacked into DIR and pruned to what the guests load;
# and each architecture's busybox-static (the host's busybox serves one architecture only).
fetch_guest_kernels() {
  local dir=$1 flavour arch package deb root modules wanted busybox
  mkdir -p "$dir"
  for flavour in $guest_flavours; do
    arch=amd64
    [[ $flavour == armmp ]] && arch=armhf
    if [[ $arch != "$(dpkg --print-architecture)" ]] &&
        ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
      apt-get update -qq
    fi
    look_up_guest "$flavour" "$arch"
    if [[ -z "$package" || -z "$busybox" || "$busybox" == "(none)" ]]; then
      # Package lists that are missing or old: once more after an update.
      apt-get update -qq
      look_up_guest "$flavour" "$arch"
    fi
    if [[ -z "$package" || -z "$busybox" || "$busybox" == "(none)" ]]; then
      echo "install-deps: no linux-image-$flavour or busybox-static:$arch in the package lists" >&2
      return 1
    fi
    [[ "$(cat "$dir/$flavour/package" 2>/dev/null)" == "$package busybox-static $busybox" ]] && continue
    rm -rf "${dir:?}/$flavour" "$dir/download"
    mkdir -p "$dir/$flavour" "$dir/download"
    if ! (cd "$dir/download" && apt-get download -qq "$package:$arch" "busybox-static:$arch" 2>/dev/null); then
      apt-get update -qq &&
        (cd "$dir/download" && apt-get download -qq "$package:$arch" "busybox-static:$arch")
    fi
    root=$dir/download/root
    for deb in "$dir"/download/*.deb; do dpkg-deb -x "$deb" "$root"; done
    cp "$root/bin/busybox" "$dir/$flavour/busybox"
    if [[ $flavour == amd64 ]]; then
      # The uncompressed ELF image: QEMU starts it through its PVH entry, without a BIOS.
      extract_vmlinux "$root"/boot/vmlinuz-* "$dir/$flavour/vmlinux"
    else
      cp "$root"/boot/vmlinuz-* "$dir/$flavour/vmlinuz"
    fi
    modules=$(echo "$root"/lib/modules/*)
    wanted=(usb-common usbcore xhci-hcd xhci-pci i2c-dev i2c-tiny-usb)
    mkdir -p "$dir/$flavour/modules"
    : >"$dir/$flavour/modules/order"
    for module in "${wanted[@]}"; do add_module "$modules" "$module" "$dir/$flavour/modules"; done
    # The rest of the packages (about 600 MB unpacked, mostly modules) is not needed again.
    rm -rf "$dir/download"
    echo "$package busybox-static $busybox" >"$dir/$flavour/package"
  done
}

# look_up_guest FLAVOUR ARCH: the kernel package that linux-image-FLAVOUR stands for now, in
# package, and busybox-static's version for ARCH, in busybox.
look_up_guest() {
  package=$(apt-cache depends "linux-image-$1:$2" 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
  busybox=$(apt-cache policy "busybox-static:$2" 2>/dev/null | sed -n 's/^ *Candidate: //p')
}

# add_module TREE NAME OUT: copies module NAME and, first, those it depends on into OUT, and
# appends each to OUT/order once. A module that the kernel has built in is skipped.
add_module() {
  local tree=$1 name=${2//_/-} out=$3 path depends dependency
  grep -qx "$name.ko" "$out/order" && return 0
  path=$(grep -E "/${name//-/[-_]}\.ko$" "$tree/modules.order" | head -n 1 || true)
  if [[ -z "$path" ]]; then
    grep -qE "/${name//-/[-_]}\.ko$" "$tree/modules.builtin" && return 0
    echo "install-deps: module $name is in neither modules.order nor modules.builtin" >&2
    return 1
  fi
  depends=$(readelf -p .modinfo "$tree/$path" | sed -n 's/.*depends=//p')
  for dependency in ${depends//,/ }; do add_module "$tree" "$dependency" "$out"; done
  cp "$tree/$path" "$out/$name.ko"
  echo "$name.ko" >>"$out/order"
}

# extract_vmlinux BZIMAGE OUT: the kernel's xz-compressed payload (its offset in the boot
# header), decompressed; what follows the xz stream is not part of it.
extract_vmlinux() {
  local image=$1 setup offset
  setup=$(( ($(od -An -tu1 -j $((0x1f1)) -N1 "$image") + 1) * 512 ))
  offset=$(od -An -tu4 -j $((0x248)) -N4 "$image")
  # (xz stops reading at the stream's end: tail's broken pipe is no failure)
  xz -dc --single-stream < <(tail -c +$((setup + offset + 1)) "$image") >"$2"
}

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  [[ -z "$guest_kernels" ]] || fetch_guest_kernels "$guest_kernels"
  exit 0
fi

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
[[ -z "$guest_kernels" ]] || fetch_guest_kernels "$guest_kernels"
