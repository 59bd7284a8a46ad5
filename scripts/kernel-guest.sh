# Functions for running the project's programs under a real Linux kernel: Debian's kernel under
# QEMU, a busybox initramfs, and the simulated device behind a USB-to-I2C adapter
# (sim/usb_i2c). Sourced by scripts/test-kernel.sh and scripts/demo.sh.

# guest_initramfs FLAVOUR TARGET_BUILD KERNELS SCRIPT FUSE_FILE OUT
#   An initramfs for kernel FLAVOUR (amd64 or armmp, from KERNELS as install-deps.sh
#   --guest-kernels leaves it) with its architecture's busybox, TARGET_BUILD's fuseupdate, fusekit and
#   fusekit-check-jed, its libboardi2c.so.1 (i2c-dev) and libboardutil.so.1, the C library and
#   loader they need, the kernel's modules, tests/kernel/init as /init, SCRIPT as /scenario and
#   FUSE_FILE as /var/cpld.jed. Written gzip-compressed to OUT.
guest_initramfs() {
  local flavour=$1 build=$2 kernels=$3 script=$4 fuse_file=$5 out=$6 root system_libs program
  root=$(mktemp -d)
  mkdir -p "$root"/{bin,lib,modules,proc,sys,dev,var,conf,tmp}
  cp "$kernels/$flavour/busybox" "$root/bin/busybox"
  case $flavour in
    amd64) system_libs=(/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu) ;;
    armmp) system_libs=(/usr/arm-linux-gnueabihf/lib) ;;
  esac
  for program in updater/fuseupdate fusekit/fusekit tools/check_jed/fusekit-check-jed; do
    cp "$build/$program" "$root/bin/" || { rm -rf "$root"; return 1; }
    copy_needed "$build/$program" "$root" "$build/platform/i2c" "$build/platform/unix" \
      "${system_libs[@]}" || { rm -rf "$root"; return 1; }
  done
  cp "$kernels/$flavour/modules/"* "$root/modules/"
  cp tests/kernel/init "$root/init"
  cp "$script" "$root/scenario"
  cp "$fuse_file" "$root/var/cpld.jed"
  chmod +x "$root/init"
  (cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out"
  rm -rf "$root"
}

# copy_needed ELF ROOT DIR...: the shared libraries that ELF needs, found in the DIRs, copied
# into ROOT/lib with theirs; the program's loader at its own path.
copy_needed() {
  local elf=$1 root=$2 interpreter library dir found
  shift 2
  interpreter=$(readelf -l "$elf" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [[ -n "$interpreter" && ! -e "$root$interpreter" ]]; then
    for dir in "$@"; do
      if [[ -e "$dir/$(basename "$interpreter")" ]]; then
        mkdir -p "$root$(dirname "$interpreter")"
        cp -L "$dir/$(basename "$interpreter")" "$root$interpreter"
        break
      fi
    done
    [[ -e "$root$interpreter" ]] || { echo "kernel-guest: no $interpreter" >&2; return 1; }
  fi
  for library in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [[ -e "$root/lib/$library" ]] && continue
    found=""
    for dir in "$@"; do
      [[ -e "$dir/$library" ]] && found=$dir/$library && break
    done
    [[ -n "$found" ]] || { echo "kernel-guest: $library (for $elf) not found" >&2; return 1; }
    cp -L "$found" "$root/lib/$library"
    copy_needed "$found" "$root" "$@" || return 1
  done
}

# guest_accelerator FLAVOUR KERNELS: "kvm" when an x86-64 guest runs under this machine's KVM
# (some KVMs hang stock kernels: a short boot must print the kernel's banner), else "tcg".
# Remembered for the machine's current boot.
guest_accelerator() {
  local flavour=$1 kernels=$2 boot_id remembered probe
  if [[ $flavour != amd64 || ! -r /dev/kvm || ! -w /dev/kvm ]]; then
    echo tcg
    return
  fi
  boot_id=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)
  remembered=$kernels/kvm-$boot_id
  if [[ ! -e "$remembered" ]]; then
    rm -f "$kernels"/kvm-*
    probe=$(timeout 4 qemu-system-x86_64 -accel kvm -cpu host -M q35 -m 128 -smp 1 -nodefaults \
      -display none -serial stdio -no-reboot -kernel "$kernels/amd64/vmlinux" \
      -append "console=ttyS0 panic=-1" </dev/null 2>/dev/null | head -c 100000 || true)
    if grep -q 'Linux version' <<<"$probe"; then
      echo kvm >"$remembered"
    else
      echo tcg >"$remembered"
    fi
  fi
  cat "$remembered"
}

# guest_boot FLAVOUR KERNELS INITRD SOCKET TIMEOUT: boots the kernel with the adapter on SOCKET
# (a program must already listen there) and the console on standard output; QEMU's own
# messages on standard error. Fails when QEMU fails or TIMEOUT seconds pass; a clean power-off
# is exit status 0 whatever the guest found (its verdict is on the console). Without the CPU
# vulnerability mitigations: under emulation they only cost time (page table switches at every
# system call), and the guest runs nothing else.
guest_boot() {
  local flavour=$1 kernels=$2 initrd=$3 socket=$4 limit=$5 accelerator
  local adapter=(-device qemu-xhci,id=xhci -chardev "socket,id=ur0,path=$socket"
                 -device usb-redir,chardev=ur0,bus=xhci.0)
  local common=(-m 256 -smp 1 -nodefaults -display none -serial stdio -no-reboot
                -initrd "$initrd" "${adapter[@]}")
  case $flavour in
    amd64)
      accelerator=$(guest_accelerator amd64 "$kernels")
      local cpu=max
      [[ $accelerator == kvm ]] && cpu=host
      timeout "$limit" qemu-system-x86_64 -accel "$accelerator" -cpu "$cpu" -M q35 "${common[@]}" \
        -kernel "$kernels/amd64/vmlinux" -append "console=ttyS0 quiet panic=-1 mitigations=off" </dev/null
      ;;
    armmp)
      # highmem=off: the PCIe window below 4 GiB, where the kernel without LPAE reaches it
      timeout "$limit" qemu-system-arm -accel tcg -M virt,highmem=off -cpu cortex-a15 \
        "${common[@]}" -kernel "$kernels/armmp/vmlinuz" \
        -append "console=ttyAMA0 quiet panic=-1 mitigations=off" </dev/null
      ;;
    *) echo "kernel-guest: unknown kernel flavour $flavour" >&2; return 2 ;;
  esac
}

# adapter_start SOCKET LOG ARGUMENTS...: starts the adapter program (guest_adapter, default
# build/sim/fusekit-usb-i2c) listening on SOCKET (its messages to LOG) and waits until it
# listens; its process ID in adapter_pid.
adapter_start() {
  local socket=$1 log=$2 waited=0
  shift 2
  rm -f "$socket"
  "${guest_adapter:-build/sim/fusekit-usb-i2c}" --socket "$socket" "$@" 2>"$log" &
  adapter_pid=$!
  while [[ ! -S "$socket" ]]; do
    if ! kill -0 "$adapter_pid" 2>/dev/null || [[ $waited -ge 100 ]]; then
      echo "kernel-guest: the adapter did not start: $(cat "$log")" >&2
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}
