#!/usr/bin/env bash
# The demo: a complete update of the simulated device by the real fuseupdate program.
#
#   scripts/demo.sh [--fault FAULT] [--device-id ID] [--operate] [--kernel] [--keep]
#
# It installs what is missing (as root), builds the program, the simulated device and the fuse
# file writer, writes a sample fuse file, and runs fuseupdate against the simulated device in a
# private mount namespace whose /var and /conf are scratch folders and whose /dev has no I2C bus
# (nothing of the machine's own /var, /conf or hardware is touched). While it runs, a progress bar
# shows the progress file as other software on the board sees it; afterwards the status and
# result files with what they mean, and whether the device now holds the image.
#
#   --fault FAULT      inject faults into the simulated device, e.g. corrupt-cf=100 (a row that
#                     reads back wrong: verification fails, the clean-up runs), refresh-never,
#                     done-never, fail-transfer=5000; see sim/README.md for every fault
#   --device-id ID    the ID the simulated device reports (default 0x012BB043)
#   --operate         after the update, ask the device with fusekit: a verify against the fuse
#                     file, then `fusekit update --if-different`, which skips the update (no
#                     erase) when the device already holds the image
#   --kernel          run fuseupdate (and fusekit) under Debian's x86-64 kernel in QEMU, with the
#                     project's i2c-dev library, against the simulated device behind a USB-to-I2C
#                     adapter (sim/usb_i2c): the path a board takes, through a real kernel's I2C
#                     stack (fetches QEMU and the kernel first; the update itself takes a few
#                     times as long, under emulation; Ctrl-C stops the guest)
#   --keep            keep the scratch folder and print its path
#
# Ctrl-C does not leave the device half-programmed: it is passed on to fuseupdate, which finishes
# the device work (or its clean-up) first; the demo then shows the files as usual.
#
# Exits with fuseupdate's exit status; 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/.."

usage_error() {
  echo "demo: $*" >&2
  echo "usage: scripts/demo.sh [--fault FAULT] [--device-id ID] [--operate] [--kernel] [--keep] (see --help)" >&2
  exit 2
}

faults=""
device_id=""
keep=0
operate=0
kernel=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --fault)
      [[ $# -ge 2 && -n "$2" ]] || usage_error "--fault needs a value, e.g. --fault corrupt-cf=100"
      faults="${faults:+$faults,}$2"
      shift 2
      ;;
    --device-id)
      [[ $# -ge 2 && -n "$2" ]] || usage_error "--device-id needs a value, e.g. --device-id 0x012BB042"
      device_id=$2
      shift 2
      ;;
    --keep) keep=1; shift ;;
    --operate) operate=1; shift ;;
    --kernel) kernel=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) usage_error "unknown argument $1" ;;
  esac
done
# A device ID is a 32-bit number, decimal or 0x-prefixed hexadecimal.
if [[ -n "$device_id" ]]; then
  if ! [[ "$device_id" =~ ^(0[xX][0-9a-fA-F]{1,8}|[0-9]{1,10})$ ]] ||
     (( device_id > 0xFFFFFFFF )); then
    usage_error "bad --device-id $device_id: expected a 32-bit number such as 0x012BB042"
  fi
fi

build=build-demo
if [[ $kernel -eq 1 ]]; then
  echo "== fetching QEMU, the adapter's library and Debian's x86-64 kernel (once)"
  scripts/install-deps.sh --demo --guest-kernels "$PWD/$build/guest-kernels" --guest-flavours amd64 >&2
else
  scripts/install-deps.sh --demo >&2
fi

echo "== building fuseupdate, the simulated device and the fuse file writer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFUSEKIT_TESTS=OFF \
  -DFUSEKIT_BENCHMARKS=OFF >/dev/null
targets=(fuseupdate boardi2c_sim fusekit-make-jed fusekit-sim)
[[ $operate -eq 1 ]] && targets+=(fusekit-program)
# The guest's programs and libraries, and the adapter.
[[ $kernel -eq 1 ]] && targets+=(fusekit-program fusekit-check-jed boardi2c boardutil fusekit-usb-i2c)
cmake --build "$build" --target "${targets[@]}" >/dev/null

settings=()
[[ -n "$faults" ]] && settings+=("FUSEKIT_SIM_FAULTS=$faults")
[[ -n "$device_id" ]] && settings+=("FUSEKIT_SIM_DEVICE_ID=$device_id")
# The simulated device's own parser judges the settings before anything runs.
if [[ ${#settings[@]} -gt 0 ]] && ! "$build/sim/fusekit-sim" check "${settings[@]}" 2>"$build/check.log"; then
  usage_error "$(sed 's/^fusekit-sim: //' "$build/check.log")"
fi

scratch=$(mktemp -d /tmp/fusekit-demo.XXXXXX)
cleanup() { [[ $keep -eq 1 ]] && echo "scratch folder kept: $scratch" || rm -rf "$scratch"; }
trap cleanup EXIT
mkdir -p "$scratch/var" "$scratch/conf"

echo "== writing a sample fuse file (3838 rows, FEABITS 0x0000) as /var/cpld.jed"
"$build/tools/jed_writer/fusekit-make-jed" --seed 2026 --feabits 0 --usercode 0x20261211 \
  --image "$scratch/image.bin" "$scratch/var/cpld.jed"
echo "   $(wc -c <"$scratch/var/cpld.jed") bytes, USERCODE 0x20261211"

settings+=("FUSEKIT_SIM_STATE=$scratch/device.state" "LD_LIBRARY_PATH=$PWD/$build/sim/dropin")
# The progress file as a watcher on the board sees it.
bar() {
  local value=$1 width=40 filled
  filled=$((value * width / 100))
  printf '\r   progress [%-*s] %3d%%' "$width" "$(printf '%*s' "$filled" '' | tr ' ' '#')" "$value"
}

# The update under Debian's x86-64 kernel in QEMU: the guest reports the progress and status
# files as they change on its console, then fuseupdate's output and the files it keeps, which
# come back into the scratch folder for the screens below.
run_in_guest() {
  source scripts/kernel-guest.sh
  local kernels=$PWD/$build/guest-kernels setting line rest path text last=-1 hold_told=0
  echo "== running fuseupdate under Debian's x86-64 kernel ($(cut -d' ' -f1 "$kernels/amd64/package")) in QEMU,"
  echo "   through i2c-dev and a USB-to-I2C adapter whose slave is the simulated device${faults:+ (faults: $faults)}"
  { [[ $operate -eq 1 ]] && echo "operate=1"; cat tests/kernel/demo.sh; } >"$scratch/guest.sh"
  guest_initramfs amd64 "$build" "$kernels" "$scratch/guest.sh" "$scratch/var/cpld.jed" \
    "$scratch/initrd.gz"
  for setting in "${settings[@]}"; do
    [[ $setting == FUSEKIT_SIM_* ]] && export "${setting?}"
  done
  guest_adapter=$build/sim/fusekit-usb-i2c
  adapter_start "$scratch/adapter.sock" "$scratch/adapter.log"
  : >"$scratch/stdout"
  : >"$scratch/stderr"
  status=""
  while IFS= read -r line; do
    line=${line%$'\r'}
    case $line in
      "@@fusekit progress "*)
        value=${line#@@fusekit progress }
        [[ "$value" =~ ^[0-9]+$ ]] || continue
        if [[ -t 1 ]]; then
          bar "$value"
        elif [[ $((value / 10)) -ne $((last / 10)) || $last -lt 0 ]]; then
          echo "   progress $value%"
        fi
        last=$value
        ;;
      "@@fusekit status 02")
        [[ -t 1 ]] && echo
        echo "   passed: status 02 written; fuseupdate keeps the progress at 100 for 7 s so that"
        echo "   watchers see it, then resets it to 0 and removes the marker"
        hold_told=1
        ;;
      "@@fusekit exit "*) status=${line#@@fusekit exit } ;;
      "@@fusekit fusekit "*) echo "${line#@@fusekit fusekit }" >>"$scratch/fusekit.runs" ;;
      "@@fusekit exists "* | "@@fusekit line "*)
        rest=${line#@@fusekit * }
        path=${rest%% *}
        text=${rest#* }
        [[ $rest == *" "* ]] || text=""
        path=$scratch${path#/tmp}
        mkdir -p "$(dirname "$path")"
        if [[ $line == "@@fusekit exists "* ]]; then : >"$path"; else echo "$text" >>"$path"; fi
        ;;
      "@@fusekit setup "*) echo "   guest: ${line#@@fusekit setup }" ;;
    esac
  done < <(guest_boot amd64 "$kernels" "$scratch/initrd.gz" "$scratch/adapter.sock" 300 \
             2>"$scratch/qemu.log" || true)
  wait "$adapter_pid" || true
  [[ -t 1 && $last -ge 0 && $hold_told -eq 0 ]] && echo
  if [[ -z "$status" ]]; then
    echo "demo: the guest did not finish the update; QEMU said:" >&2
    tail -n 5 "$scratch/qemu.log" >&2
    exit 1
  fi
}

# What fusekit said in the guest, as operate_with_fusekit shows it.
show_guest_fusekit() {
  local number=0 fusekit_status command
  local labels=("fusekit verify: does the device hold the fuse file?"
                "fusekit update --if-different: updates only when needed")
  while read -r fusekit_status command; do
    number=$((number + 1))
    echo "== ${labels[number - 1]}"
    echo "   \$ fusekit $command"
    sed 's/^/   | /' "$scratch/fusekit-$number.out" 2>/dev/null
    tail -n 4 "$scratch/fusekit-$number.err" 2>/dev/null | sed 's/^/   ! /'
    echo "   exit status $fusekit_status (see fusekit(8))"
  done <"$scratch/fusekit.runs"
}

interrupted=0
if [[ $kernel -eq 1 ]]; then
  run_in_guest
else
  echo "== running fuseupdate against the simulated device${faults:+ (faults: $faults)}"

  scripts/isolated-run.sh "$scratch" /usr/bin/env "${settings[@]}" "$PWD/$build/updater/fuseupdate" \
    >"$scratch/stdout" 2>"$scratch/stderr" &
  pid=$!

  # Ctrl-C: passed on as SIGTERM (a background job of a script starts with SIGINT ignored, and
  # fuseupdate keeps it so); fuseupdate holds it and finishes the device work; the demo waits.
  interrupted=0
  on_interrupt() {
    interrupted=1
    kill -TERM "$pid" 2>/dev/null || true
    printf '\n   Ctrl-C: passed on to fuseupdate as SIGTERM; it finishes the device work (or its clean-up)\n'
    printf '   before it stops; waiting for it (kill -9 %d stops it at once, and may leave the\n' "$pid"
    printf '   device half-programmed)\n'
  }
  trap on_interrupt INT

  last=-1
  hold_told=0
  while kill -0 "$pid" 2>/dev/null; do
    value=$(cat "$scratch/var/i2c_cpld_update_progress" 2>/dev/null || true)
    if [[ "$value" =~ ^[0-9]+$ && "$value" -ne "$last" ]]; then
      if [[ -t 1 ]]; then
        bar "$value"
      elif [[ $((value / 10)) -ne $((last / 10)) || $last -lt 0 ]]; then
        echo "   progress $value%"  # not a terminal: a line every ten percent
      fi
      last=$value
    fi
    status_now=$(cat "$scratch/conf/i2c_cpld_update_status" 2>/dev/null || true)
    if [[ $hold_told -eq 0 && "$status_now" == 02 ]]; then
      [[ -t 1 ]] && echo
      echo "   passed: status 02 written; fuseupdate keeps the progress at 100 for 7 s so that"
      echo "   watchers see it, then resets it to 0 and removes the marker"
      hold_told=1
    fi
    sleep 0.05 || true  # Ctrl-C ends this sleep, not the demo
  done
  status=0
  wait "$pid" || status=$?
  trap - INT
  [[ -t 1 && $last -ge 0 && $hold_told -eq 0 ]] && echo

  if [[ $status -eq 77 ]]; then
    cat "$scratch/stderr" >&2
    echo "demo: this machine allows no private mount namespace; run as root" >&2
    exit 77
  fi
fi

echo "== fuseupdate's standard output"
sed 's/^/   | /' "$scratch/stdout"
diagnostics=$(wc -l <"$scratch/stderr")
if [[ $diagnostics -gt 0 ]]; then
  if [[ $diagnostics -gt 8 ]]; then
    echo "== its diagnostics (standard error, the last 8 of $diagnostics lines)"
  else
    echo "== its diagnostics (standard error)"
  fi
  tail -n 8 "$scratch/stderr" | sed 's/^/   | /'
fi

content() {  # path: the file's content on one line, or (absent)
  if [[ -e "$1" ]]; then
    sed -n 'H; ${x; s/\n/\\n/g; s/^\\n//; p}' "$1"
  else
    echo "(absent)"
  fi
}
show() {  # label path meaning
  printf '   %-30s %-12s %s\n' "$1" "$(content "$2")" "$3"
}
status_text=$(content "$scratch/conf/i2c_cpld_update_status")
case "$status_text" in
  02*) status_meaning="02: the update succeeded" ;;
  05*) status_meaning="05: the update failed" ;;
  04*) status_meaning="04: an update is running, or was stopped before its end" ;;
  *) status_meaning="no update has written it" ;;
esac
if [[ -e "$scratch/var/bp_cpld_upgrade" ]]; then
  marker_meaning="present: an update is running, or was stopped before its end"
else
  marker_meaning="absent: no update is running"
fi
if [[ $status -eq 0 ]]; then
  progress_meaning="reset to 0 after the 7 s at 100 that follow a success"
else
  progress_meaning="left where the failed update stopped"
fi
if [[ -e "$scratch/conf/cpld_update_result" ]]; then
  result_meaning="the failure text (a success leaves an earlier one in place)"
else
  result_meaning="written on failure only"
fi
echo "== what the board's other software sees"
show "/var/bp_cpld_upgrade" "$scratch/var/bp_cpld_upgrade" "$marker_meaning"
show "/conf/i2c_cpld_update_status" "$scratch/conf/i2c_cpld_update_status" "$status_meaning"
show "/var/i2c_cpld_update_progress" "$scratch/var/i2c_cpld_update_progress" "$progress_meaning"
show "/conf/cpld_update_result" "$scratch/conf/cpld_update_result" "$result_meaning"

echo "== the simulated device"
if [[ ! -e "$scratch/device.state" ]]; then
  echo "   blank: no transfer reached it"
elif "$build/sim/fusekit-sim" compare "$scratch/device.state" "$scratch/image.bin" \
    >"$scratch/compare" 2>&1; then
  echo "   holds the image of the fuse file, DONE programmed"
else
  sed 's/^/   /' "$scratch/compare"
fi
[[ $interrupted -eq 1 ]] && echo "== interrupted by Ctrl-C; fuseupdate finished the device work first"

# fusekit against the same device: what does it hold, and is an update needed?
operate_with_fusekit() {  # label arguments...
  local label=$1 fusekit_status=0
  shift
  echo "== $label"
  echo "   \$ fusekit $*"
  scripts/isolated-run.sh "$scratch" /usr/bin/env "${settings[@]}" "$PWD/$build/fusekit/fusekit" \
    "$@" >"$scratch/fusekit.out" 2>"$scratch/fusekit.err" || fusekit_status=$?
  sed 's/^/   | /' "$scratch/fusekit.out"
  tail -n 4 "$scratch/fusekit.err" | sed 's/^/   ! /'
  echo "   exit status $fusekit_status (see fusekit(8))"
}
if [[ $operate -eq 1 && $kernel -eq 1 ]]; then
  show_guest_fusekit
elif [[ $operate -eq 1 && $interrupted -eq 0 ]]; then
  operate_with_fusekit "fusekit verify: does the device hold the fuse file?" verify /var/cpld.jed
  operate_with_fusekit "fusekit update --if-different: updates only when needed" \
    update --if-different /var/cpld.jed
fi
if [[ $status -eq 0 ]]; then
  echo "== fuseupdate exit status: 0 (success)"
else
  echo "== fuseupdate exit status: $status (256 plus the result code; see fuseupdate(8))"
fi
exit "$status"
