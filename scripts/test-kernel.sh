#!/usr/bin/env bash
# The kernel stage: Debian's stock x86-64 and 32-bit ARM kernels under QEMU, with the project's
# unchanged programs and its i2c-dev library in a busybox initramfs, updating, verifying, reading
# and failing against the simulated device behind a USB-to-I2C adapter (sim/usb_i2c). Both guests
# run at once, one boot each, all scenarios (tests/kernel/scenarios.sh) in that boot. The host
# checks each scenario's verdict on the guest's console, the device's state and reports, and
# that the complete update's transcript equals the drop-in library's transcript of the same
# update, transfer by transfer.
#
#   scripts/test-kernel.sh [--one-at-a-time] [--only amd64|armmp] [--keep]
#
# Needs the native build in build/ (with fusekit-usb-i2c) and the ARM build in build-armhf/, as
# scripts/test.sh leaves them; installs and fetches what else it needs (install-deps.sh
# --guest-kernels). Fails when anything is missing. --one-at-a-time runs the drop-in update and
# the two guests one after another; --only runs one guest; --keep keeps the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/kernel-guest.sh

one_at_a_time=0
keep=0
flavours=(amd64 armmp)
while [[ $# -gt 0 ]]; do
  case $1 in
    --one-at-a-time) one_at_a_time=1; shift ;;
    --keep) keep=1; shift ;;
    --only) flavours=("${2:-}"); shift $(($# < 2 ? 1 : 2)) ;;
    *) flavours=() ;;
  esac
  case "${flavours[*]}" in
    "amd64 armmp" | amd64 | armmp) ;;
    *) echo "usage: scripts/test-kernel.sh [--one-at-a-time] [--only amd64|armmp] [--keep]" >&2; exit 2 ;;
  esac
done

kernels=$PWD/build/guest-kernels
scripts/install-deps.sh --guest-kernels "$kernels"

missing=()
for file in build/sim/fusekit-usb-i2c build/sim/fusekit-sim build/sim/dropin/libboardi2c.so.1 \
    build/updater/fuseupdate build/tools/jed_writer/fusekit-make-jed \
    build/fusekit/fusekit build/tools/check_jed/fusekit-check-jed \
    build-armhf/updater/fuseupdate build-armhf/fusekit/fusekit \
    build-armhf/tools/check_jed/fusekit-check-jed build-armhf/platform/i2c/libboardi2c.so.1 \
    build-armhf/platform/unix/libboardutil.so.1 "$kernels/amd64/vmlinux" "$kernels/armmp/vmlinuz"; do
  [[ -e "$file" ]] || missing+=("$file")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "test-kernel: missing: ${missing[*]}" >&2
  echo "test-kernel: build build/ (with libusbredirparser-dev installed) and build-armhf/ first" >&2
  exit 1
fi

work=$(mktemp -d /tmp/fusekit-kernel.XXXXXX)
cleanup() { [[ $keep -eq 1 ]] && echo "   work folder kept: $work" || rm -rf "$work"; }
trap cleanup EXIT
build/tools/jed_writer/fusekit-make-jed --seed 2026 --feabits 0 --usercode 0x20261211 \
  --image "$work/image.bin" "$work/cpld.jed" >/dev/null

# The same update through the drop-in library, for its transcript and time. SIGTERM ends the
# 7 s hold after status 02, as in the guest.
reference() {
  local dir=$work/drop-in pid
  mkdir -p "$dir/var" "$dir/conf"
  cp "$work/cpld.jed" "$dir/var/cpld.jed"
  local start=$EPOCHREALTIME
  scripts/isolated-run.sh "$dir" /usr/bin/env "FUSEKIT_SIM_STATE=$dir/device.state" \
    "FUSEKIT_SIM_TRANSCRIPT=$dir/update.transcript" "LD_LIBRARY_PATH=$PWD/build/sim/dropin" \
    "$PWD/build/updater/fuseupdate" >"$dir/out" 2>"$dir/err" &
  pid=$!
  while [[ "$(cat "$dir/conf/i2c_cpld_update_status" 2>/dev/null)" != 02 ]] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.02
  done
  echo "$start $EPOCHREALTIME" >"$dir/time"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || echo "drop-in update failed: $(tail -n 3 "$dir/out")" >"$dir/failed"
}

# run_guest FLAVOUR TARGET_BUILD: one boot of the kernel with every scenario.
run_guest() {
  local flavour=$1 target=$2 dir=$work/$1 status=0
  mkdir -p "$dir/scenarios"
  local common="FUSEKIT_SIM_STATE=$dir/main.state"
  printf '%s\n' "$common" "FUSEKIT_SIM_TRANSCRIPT=$dir/update.transcript" \
    "FUSEKIT_SIM_REPORT=$dir/update.report" >"$dir/scenarios/1"
  printf '%s\n' "$common" "FUSEKIT_SIM_REPORT=$dir/verify.report" >"$dir/scenarios/2"
  printf '%s\n' "$common" "FUSEKIT_SIM_REPORT=$dir/read.report" >"$dir/scenarios/3"
  printf '%s\n' "$common" "FUSEKIT_SIM_REPORT=$dir/if-different.report" >"$dir/scenarios/4"
  printf '%s\n' "FUSEKIT_SIM_STATE=$dir/corrupt-cf.state" "FUSEKIT_SIM_FAULTS=corrupt-cf=100" \
    "FUSEKIT_SIM_REPORT=$dir/corrupt-cf.report" >"$dir/scenarios/5"
  printf '%s\n' "$common" "FUSEKIT_SIM_ADDRESS=0x41" "FUSEKIT_SIM_REPORT=$dir/no-answer.report" \
    >"$dir/scenarios/6"
  printf '%s\n' "$common" "FUSEKIT_SIM_ADDRESS=0x41" "FUSEKIT_SIM_REPORT=$dir/probe.report" \
    >"$dir/scenarios/7"
  printf '%s\n' "FUSEKIT_SIM_STATE=$dir/refused-row.state" "FUSEKIT_SIM_FAULTS=fail-opcode=0x70:5" \
    "FUSEKIT_SIM_REPORT=$dir/refused-row.report" >"$dir/scenarios/8"
  guest_initramfs "$flavour" "$target" "$kernels" tests/kernel/scenarios.sh "$work/cpld.jed" \
    "$dir/initrd.gz" || { echo "initramfs failed" >"$dir/failed"; return; }
  adapter_start "$dir/adapter.sock" "$dir/adapter.log" --control-address 0x7e \
    "$dir"/scenarios/{1,2,3,4,5,6,7,8} || { echo "adapter failed" >"$dir/failed"; return; }
  guest_boot "$flavour" "$kernels" "$dir/initrd.gz" "$dir/adapter.sock" 300 \
    >"$dir/console" 2>"$dir/qemu.log" || status=$?
  [[ $status -eq 0 ]] || echo "QEMU exit status $status (124: timed out)" >"$dir/failed"
  # The adapter writes the last scenario's files and exits when QEMU closes the socket.
  wait "$adapter_pid" || echo "adapter exit status $?" >>"$dir/failed"
}

target_build() { [[ $1 == amd64 ]] && echo build || echo build-armhf; }
started=$EPOCHREALTIME
if [[ $one_at_a_time -eq 1 ]]; then
  reference
  for flavour in "${flavours[@]}"; do run_guest "$flavour" "$(target_build "$flavour")"; done
else
  pids=()
  reference &
  pids+=($!)
  for flavour in "${flavours[@]}"; do
    run_guest "$flavour" "$(target_build "$flavour")" &
    pids+=($!)
  done
  wait "${pids[@]}"
fi

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
strip_times() { sed 's/ t=[0-9]*us//' "$1"; }
failed=0
fail() { echo "   FAIL $*"; failed=1; }

if [[ -e "$work/drop-in/failed" ]]; then
  fail "drop-in reference: $(cat "$work/drop-in/failed")"
fi
read -r ref_start ref_end <"$work/drop-in/time"
reference_seconds=$(seconds "$ref_start" "$ref_end")
reference_transfers=$(wc -l <"$work/drop-in/update.transcript")
[[ $reference_transfers -gt 0 ]] || fail "the drop-in library recorded no transfer"
echo "   drop-in library: complete update in $reference_seconds s, $reference_transfers transfers"

for flavour in "${flavours[@]}"; do
  dir=$work/$flavour
  echo "   $flavour guest ($(guest_accelerator "$flavour" "$kernels")):"
  grep -a '^@@fusekit setup' "$dir/console" | sed 's/^@@fusekit /     /' || true
  [[ -e "$dir/failed" ]] && fail "$flavour: $(cat "$dir/failed")"
  grep -aq '^@@fusekit setup pass' "$dir/console" || fail "$flavour: the guest found no adapter"
  scenarios=(update verify no-answer probe refused-row)
  # tests/kernel/scenarios.sh says why these run on the x86-64 guest only.
  [[ $flavour == amd64 ]] && scenarios+=(read if-different corrupt-cf)
  for scenario in "${scenarios[@]}"; do
    line=$(grep -a "^@@fusekit result $scenario " "$dir/console" | tr -d '\r' || true)
    if [[ "$line" == "@@fusekit result $scenario pass" ]]; then
      echo "     pass $scenario"
    else
      fail "$flavour $scenario: ${line#@@fusekit result $scenario }${line:+}${line:-no verdict on the console}"
    fi
  done
  grep -aq '^@@fusekit end' "$dir/console" || fail "$flavour: the guest did not reach its end"
  # The device's side.
  if ! cmp -s <(strip_times "$dir/update.transcript" 2>/dev/null) \
      <(strip_times "$work/drop-in/update.transcript"); then
    fail "$flavour: the update's transcript differs from the drop-in's: $(diff \
      <(strip_times "$dir/update.transcript" 2>/dev/null) \
      <(strip_times "$work/drop-in/update.transcript") | head -n 4 | tr '\n' ' ')"
  else
    echo "     transcript of the update: $(wc -l <"$dir/update.transcript") transfers, equal to the drop-in's"
  fi
  build/sim/fusekit-sim compare "$dir/main.state" "$work/image.bin" >/dev/null 2>&1 ||
    fail "$flavour: the device does not hold the image after the update"
  if [[ $flavour == amd64 ]]; then
    grep -q ' 0E=' "$dir/if-different.report" 2>/dev/null &&
      fail "$flavour: update --if-different erased the device"
    [[ -e "$dir/if-different.report" ]] || fail "$flavour: no report of update --if-different"
  fi
  # The failed updates erased twice (the update, the clean-up) and left the device blank.
  for fault in refused-row $([[ $flavour == amd64 ]] && echo corrupt-cf); do
    grep -q ' 0E=2 ' "$dir/$fault.report" 2>/dev/null ||
      fail "$flavour $fault: the device was not erased twice (update, clean-up)"
    status=0
    build/sim/fusekit-sim compare "$dir/$fault.state" "$work/image.bin" >/dev/null 2>&1 || status=$?
    [[ $status -eq 1 ]] || fail "$flavour $fault: after the clean-up the device holds the image"
  done
  grep -qE ' executed, [1-9][0-9]* refused' "$dir/no-answer.report" 2>/dev/null ||
    fail "$flavour: the device counted no refused transfer while nobody answered at 0x40"
  time_line=$(grep -a '^@@fusekit time update ' "$dir/console" | tr -d '\r' || true)
  if [[ -n "$time_line" ]]; then
    read -r _ _ _ start end <<<"$time_line"
    guest_seconds=$(seconds "$start" "$end")
    # Both runs wait the same fixed times between commands; what the guest takes beyond the
    # drop-in's time is the kernel path's cost of its transfers.
    awk -v g="$guest_seconds" -v r="$reference_seconds" -v n="$reference_transfers" 'BEGIN {
      printf "     complete update: %.1f s (%.0f transfers/s), %.1f times the drop-in library'"'"'s %.1f s (%.0f transfers/s);\n", g, n / g, g / r, r, n / r
      printf "     the kernel path adds %.2f ms a transfer\n", (g - r) * 1000 / n }'
  fi
  if [[ $failed -eq 1 ]]; then
    echo "     console (last 15 lines):"
    tail -n 15 "$dir/console" | sed 's/^/     | /'
    [[ -s "$dir/adapter.log" ]] && sed 's/^/     adapter: /' "$dir/adapter.log" | tail -n 5
    [[ -s "$dir/qemu.log" ]] && sed 's/^/     qemu: /' "$dir/qemu.log" | tail -n 5
  fi
done
echo "   guests: $(seconds "$started" "$EPOCHREALTIME") s"
exit "$failed"
