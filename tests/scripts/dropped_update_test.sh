#!/usr/bin/env bash
# The systemd units for updates by file drop, as installed by cmake --install: systemd-analyze
# verify accepts them, and the service's command line, run as the unit runs it (inside a private
# mount namespace, against the simulated device), installs a dropped file, retries a run that was
# stopped half way at most the configured number of times, and moves the file away once its update
# has ended.
#
#   dropped_update_test.sh BUILD_DIR ISOLATED_RUN SIM_DROPIN_DIR VIRTUAL_CLOCK_LIBRARY MAKE_JED SIM_CLI
# Exits 77 (skipped) where no private mount namespace can be made.
set -uo pipefail
build=$1 isolated_run=$2 sim_dropin=$3 virtual_clock=$4 make_jed=$5 sim_cli=$6
source "$(dirname "${BASH_SOURCE[0]}")/installed_prefix.sh"
install_build "$build"
units=$prefix/lib/systemd/system
service=$units/fuseupdate.service

# Accepted without a single complaint (systemd-analyze only warns about many mistakes).
recover_unit=$units/fusekit-recover.service
if ! systemd-analyze verify "$service" "$units/fuseupdate.path" "$recover_unit" >"$scratch/verify" 2>&1 ||
   [[ -s "$scratch/verify" ]]; then
  fail "systemd-analyze verify: $(cat "$scratch/verify")"
fi
# Nothing can start the update but the path unit: no [Install] section in the service.
grep -q '^\[Install\]' "$service" && fail "fuseupdate.service can be enabled on its own"

exec_start=$(sed -n 's/^ExecStart=//p' "$service")
# The boot step runs before anything that may start an update, and runs this unit's script.
recover_start=$(sed -n 's/^ExecStart=//p' "$recover_unit")
[[ "$recover_start" == "$prefix/sbin/fusekit recover --dropped-runner $exec_start" ]] ||
  fail "fusekit-recover.service runs \"$recover_start\""
for unit in fuseupdate.path fuseupdate.service mender-client.service swupdate.service; do
  grep -q "^Before=.*\b$unit\b" "$recover_unit" || fail "fusekit-recover.service is not before $unit"
done
grep -qx 'WantedBy=multi-user.target' "$recover_unit" || fail "fusekit-recover.service cannot be enabled"
[[ -x "$exec_start" ]] || fail "ExecStart $exec_start is not an installed program"
# The path unit restarts the service while the file is there: no start limit may stop it.
grep -qx 'StartLimitIntervalSec=0' "$service" || fail "fuseupdate.service keeps a start limit"

# The script calls the installed fuseupdate; a wrapper in its place does what may happen while an
# update runs: a new file dropped (renamed in) at /var/cpld.jed, or the rest of a file that was
# still being written when it was taken.
installed_fuseupdate=$prefix/sbin/fuseupdate
mv "$installed_fuseupdate" "$installed_fuseupdate.real"
cat >"$installed_fuseupdate" <<WRAP
#!/bin/sh
"$installed_fuseupdate.real" "\$@"
code=\$?
if [ -n "\${DROP_DURING:-}" ]; then cp "\$DROP_DURING" /var/new.jed && mv /var/new.jed /var/cpld.jed; fi
if [ -n "\${REST_DURING:-}" ]; then cat "\$REST_DURING" >>/var/cpld.jed; fi
exit \$code
WRAP
chmod +x "$installed_fuseupdate"

"$make_jed" --seed 7 --feabits 0 --image "$scratch/image.raw" "$scratch/cpld.jed" >/dev/null ||
  { echo "FAILED: fusekit-make-jed"; exit 1; }

run=$scratch/run
# Runs the unit's command line in the namespace: exit status in $status, output in $scratch/out.
run_unit() {  # [FUSEKIT_SIM_...=VALUE...]
  status=0
  "$isolated_run" "$run" /usr/bin/env LD_LIBRARY_PATH="$sim_dropin" LD_PRELOAD="$virtual_clock" \
    ASAN_OPTIONS=verify_asan_link_order=0 FUSEKIT_SIM_STATE="$run/device.state" \
    FUSEUPDATE_DROPPED_SETTLE=0 FUSEUPDATE_DROPPED_RETRY=0 "$@" \
    $exec_start >"$scratch/out" 2>&1 || status=$?
  if [[ $status -eq 77 ]]; then
    echo "skipped: no private mount namespace here"
    exit 77
  fi
}
fresh() {
  rm -rf "$run"
  mkdir -p "$run/var" "$run/conf"
}
drop() { cp "$scratch/cpld.jed" "$run/var/cpld.jed"; }
expect_status() {  # what expected_exit expected_status_file
  [[ $status -eq $2 ]] || fail "$1: exit $status, expected $2: $(tail -5 "$scratch/out")"
  local file
  file=$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null || echo none)
  [[ "$file" == "$3" ]] || fail "$1: status file \"$file\", expected \"$3\""
}
holds_image() { "$sim_cli" compare "$run/device.state" "$scratch/image.raw" >/dev/null 2>&1; }
# Cut off the way a power cut would: SIGKILL in the middle of programming CF rows.
cut=FUSEKIT_SIM_FAULTS=signal=0x70:100:9

# Nothing dropped: nothing done.
fresh
run_unit
expect_status "no fuse file" 0 none

# A dropped file is installed, then moved away.
fresh
drop
run_unit
expect_status "a dropped file" 0 02
holds_image || fail "a dropped file: the device does not hold the image"
[[ -e "$run/var/cpld.jed" || ! -e "$run/var/cpld.jed.installed" ]] &&
  fail "a dropped file: not moved to /var/cpld.jed.installed"
[[ -e "$run/var/cpld.jed.attempts" ]] && fail "a dropped file: the run count was left behind"

# A run stopped half way leaves "04" and the file; the next start installs it.
fresh
drop
run_unit "$cut"
expect_status "a run stopped half way" 137 04
[[ -e "$run/var/cpld.jed" ]] || fail "a run stopped half way: the file was moved"
holds_image && fail "a run stopped half way: it was not stopped before its end"
run_unit
expect_status "the start after a stopped run" 0 02
holds_image || fail "the start after a stopped run: the device does not hold the image"
grep -q "1 earlier run(s) of /var/cpld.jed never ended" "$scratch/out" ||
  fail "the start after a stopped run does not say so: $(cat "$scratch/out")"

# The boot step after a run stopped at each point of the update: the script runs again from
# there and installs the file; with the run ended, the boot step after it finds nothing and
# sends nothing.
exec_start_unit=$exec_start
for point in "right after the erase:FUSEKIT_SIM_FAULTS=signal=0x70:1:9:04" \
             "mid CF:FUSEKIT_SIM_FAULTS=signal=0x70:100:9:04" \
             "mid UFM:FUSEKIT_SIM_FAULTS=signal=0x70:3500:9:04" \
             "before DONE:FUSEKIT_SIM_FAULTS=signal=0x5E:1:9:04" \
             "the hold:VIRTUAL_CLOCK_KILL_AT_WAIT=5000000:02"; do
  where=${point%%:*}
  setting=${point#*:}
  fresh
  drop
  exec_start=$exec_start_unit
  run_unit "${setting%:*}"
  expect_status "a run stopped at $where" 137 "${setting##*:}"
  [[ -e "$run/var/cpld.jed.attempts" ]] || fail "a run stopped at $where: no record of it"
  exec_start=$recover_start
  run_unit
  expect_status "the boot step after a run stopped at $where" 0 02
  holds_image || fail "the boot step after a run stopped at $where: the device does not hold the image"
  [[ -e "$run/var/cpld.jed" || -e "$run/var/cpld.jed.attempts" || ! -e "$run/var/cpld.jed.installed" ||
     -e "$run/var/bp_cpld_upgrade" ]] &&
    fail "the boot step after a run stopped at $where: file not labelled installed, or marker left"
done
before=$(cksum <"$run/device.state")
run_unit FUSEKIT_SIM_TRANSCRIPT="$run/transcript"
expect_status "the boot step with nothing stopped" 0 02
[[ -s "$run/transcript" ]] && fail "the boot step with nothing stopped sent: $(head -3 "$run/transcript")"
[[ "$(cksum <"$run/device.state")" == "$before" ]] || fail "the boot step with nothing stopped changed the device"
# Cut during the boot step itself: the next boot step finishes it.
fresh
drop
exec_start=$exec_start_unit
run_unit "$cut"
exec_start=$recover_start
run_unit "$cut"
expect_status "a boot step stopped half way" 137 04
run_unit
expect_status "the boot step after that" 0 02
holds_image || fail "the boot step after a stopped boot step: the device does not hold the image"
exec_start=$exec_start_unit

# Three runs stopped half way: the fourth start gives up without touching the device.
fresh
drop
for attempt in 1 2 3; do
  run_unit "$cut"
  expect_status "stopped run $attempt" 137 04
done
before=$(cksum <"$run/device.state")
run_unit
expect_status "the start after three stopped runs" 1 05
[[ "$(cksum <"$run/device.state")" == "$before" ]] ||
  fail "the start after three stopped runs touched the device"
[[ "$(cat "$run/conf/cpld_update_result")" == \
   $'\nProcessing failure: Update stopped before its end 3 times' ]] ||
  fail "the start after three stopped runs: result file $(cat "$run/conf/cpld_update_result")"
[[ -e "$run/var/cpld.jed" || ! -e "$run/var/cpld.jed.failed" ||
   -e "$run/var/cpld.jed.attempts" ]] &&
  fail "the start after three stopped runs: file not moved to /var/cpld.jed.failed"
[[ -e "$run/var/bp_cpld_upgrade" ]] && fail "the give-up left the update marker behind"

# An update that fails on the device ends too: exit and files as fuseupdate leaves them.
fresh
drop
run_unit FUSEKIT_SIM_FAULTS=corrupt-cf=5
expect_status "a failing update" 27 05
grep -q "CF" "$run/conf/cpld_update_result" 2>/dev/null ||
  fail "a failing update: result file $(cat "$run/conf/cpld_update_result" 2>&1)"
[[ -e "$run/var/cpld.jed" || ! -e "$run/var/cpld.jed.failed" ]] &&
  fail "a failing update: file not moved to /var/cpld.jed.failed"

# A file dropped while the update runs is not labelled with the one being installed: the one
# taken becomes .installed, the new one stays for the next start.
"$make_jed" --seed 9 --feabits 0 --image "$scratch/second.raw" "$scratch/second.jed" >/dev/null
fresh
drop
run_unit DROP_DURING="$scratch/second.jed"
expect_status "a drop during the update" 0 02
holds_image || fail "a drop during the update: the first file was not installed"
cmp -s "$run/var/cpld.jed.installed" "$scratch/cpld.jed" ||
  fail "a drop during the update: .installed is not the file that was installed"
cmp -s "$run/var/cpld.jed" "$scratch/second.jed" ||
  fail "a drop during the update: the new file was not left for the next start"
[[ -e "$run/var/cpld.jed.working" ]] && fail "a drop during the update: working name left behind"
run_unit
"$sim_cli" compare "$run/device.state" "$scratch/second.raw" >/dev/null 2>&1 ||
  fail "a drop during the update: the next start did not install the new file"

# A file still being written when it is taken (a plain cp): refused as cut short, but it
# changed meanwhile, so it stays (not .failed), and once complete it is installed.
fresh
head -c 20000 "$scratch/cpld.jed" >"$run/var/cpld.jed"
tail -c +20001 "$scratch/cpld.jed" >"$scratch/rest"
run_unit REST_DURING="$scratch/rest"
[[ $status -eq 0 ]] || fail "a file still being written: exit $status: $(tail -3 "$scratch/out")"
[[ -e "$run/var/cpld.jed.failed" ]] && fail "a file still being written: labelled failed"
cmp -s "$run/var/cpld.jed" "$scratch/cpld.jed" || fail "a file still being written: not left in place"
run_unit
expect_status "a file completed after it was taken" 0 02
holds_image || fail "a file completed after it was taken: not installed"

# The update lock held (an engine's deployment, a verify): nothing is changed, the file stays,
# and the script ends without failing, so that the path unit tries again later.
fresh
drop
before=$(cksum <"$run/device.state" 2>/dev/null)
exec 9>"$run/var/fuseupdate.lock"
flock 9
run_unit
exec 9>&-
[[ $status -eq 0 ]] || fail "lock held: exit $status: $(tail -3 "$scratch/out")"
[[ -e "$run/var/cpld.jed" && ! -e "$run/var/cpld.jed.attempts" && ! -e "$run/var/cpld.jed.failed" ]] ||
  fail "lock held: the file did not stay as it was"
grep -q "tried again" "$scratch/out" || fail "lock held: no word of a retry: $(cat "$scratch/out")"
run_unit
expect_status "the start after the lock was released" 0 02

[[ $failures -eq 0 ]] && echo "the dropped-file update: all checks passed"
exit $((failures > 0))
