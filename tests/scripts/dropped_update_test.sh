#!/usr/bin/env bash
# The systemd units for updates by file drop, as installed by cmake --install: systemd-analyze
# verify accepts them, and the service's command line, run as the unit runs it (inside a private
# mount namespace, against the simulated device), installs a dropped file, retries a run that was
# stopped half way at most the configured number of times, and moves the file away once its update
# has ended.
#
#   dropped_update_test.sh BUILD_DIR ISOLATED_RUN SIM_DROPIN_DIR VIRTUAL_CLOCK_LIBRARY MAKE_JED SIM_CLI
#                          FSYNC_LOG_LIBRARY
# Exits 77 (skipped) where no private mount namespace can be made.
set -uo pipefail
build=$1 isolated_run=$2 sim_dropin=$3 virtual_clock=$4 make_jed=$5 sim_cli=$6 fsync_log=$7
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
exec_start_unit=$exec_start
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
# update runs: stop signals sent to the script (SIGNAL_SCRIPT), a new file dropped (renamed in) at
# /var/cpld.jed, the rest of a file that was still being written when it was taken, or a power cut
# that stops the script too (CUT_ALL: the script killed once fuseupdate was).
installed_fuseupdate=$prefix/sbin/fuseupdate
mv "$installed_fuseupdate" "$installed_fuseupdate.real"
cat >"$installed_fuseupdate" <<WRAP
#!/bin/sh
for signal in \${SIGNAL_SCRIPT:-}; do kill -s "\$signal" \$PPID; done
"$installed_fuseupdate.real" "\$@"
code=\$?
if [ -n "\${DROP_DURING:-}" ]; then cp "\$DROP_DURING" /var/new.jed && mv /var/new.jed /var/cpld.jed; fi
if [ -n "\${REST_DURING:-}" ]; then cat "\$REST_DURING" >>/var/cpld.jed; fi
if [ -n "\${CUT_ALL:-}" ] && [ \$code -eq 137 ]; then kill -9 \$PPID; fi
exit \$code
WRAP
chmod +x "$installed_fuseupdate"
# The script's pauses (the settle of a dropped file, the pause after a held lock) pass at once: a
# sleep in its place logs each one to /var/sleeps. A writer still writing the dropped file adds a
# part of it at each pause (WRITER: the files of the parts, in order), removes it
# (WRITER=remove), or gives it a new time at every pause, for ever (WRITER=touch).
mkdir -p "$scratch/bin"
cat >"$scratch/bin/sleep" <<'SLEEP'
#!/bin/sh
echo "$*" >>/var/sleeps
[ "${WRITER:-}" = touch ] && touch -d "@$(wc -l </var/sleeps)" /var/cpld.jed
for part in ${WRITER:-}; do
  [ -e "/var/$(basename "$part").written" ] && continue
  if [ "$part" = remove ]; then rm -f /var/cpld.jed; else cat "$part" >>/var/cpld.jed; fi
  : >"/var/$(basename "$part").written"
  break
done
SLEEP
chmod +x "$scratch/bin/sleep"

# The dropped file (old.jed, image old.raw), another one (new.jed, new.raw), and a damaged one.
make_fuse_files "$make_jed"

run=$scratch/run
# Runs the unit's command line in the namespace: exit status in $status, output in $scratch/out.
# Every fsync and sync is logged to $run/fsync.log, a sync with what /var/cpld.jed.attempts held.
run_unit() {  # [FUSEKIT_SIM_...=VALUE...]
  status=0
  # (The outer braces keep bash's notice of a killed run out of the test's output.)
  { "$isolated_run" "$run" /usr/bin/env PATH="$scratch/bin:$PATH" LD_LIBRARY_PATH="$sim_dropin" \
      LD_PRELOAD="$virtual_clock $fsync_log" ASAN_OPTIONS=verify_asan_link_order=0 \
      FUSEKIT_SIM_STATE="$run/device.state" FUSEKIT_FSYNC_LOG="$run/fsync.log" \
      FUSEKIT_FSYNC_WATCH=/var/cpld.jed.attempts "$@" $exec_start >"$scratch/out" 2>&1 ||
      status=$?; } 2>/dev/null
  if [[ $status -eq 77 ]]; then
    echo "skipped: no private mount namespace here"
    exit 77
  fi
}
fresh() {
  rm -rf "$run"
  mkdir -p "$run/var" "$run/conf"
}
drop() { cp "$scratch/old.jed" "$run/var/cpld.jed"; }
expect_status() {  # what expected_exit expected_status_file
  [[ $status -eq $2 ]] || fail "$1: exit $status, expected $2: $(tail -5 "$scratch/out")"
  local file
  file=$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null || echo none)
  [[ "$file" == "$3" ]] || fail "$1: status file \"$file\", expected \"$3\""
}
holds_image() { "$sim_cli" compare "$run/device.state" "$scratch/old.raw" >/dev/null 2>&1; }
# What the script's last flush of everything saw in /var/cpld.jed.attempts: COUNT, or - (none).
last_sync_saw() {  # COUNT
  local want=$1
  [[ $want == - ]] || want="$want\\n"
  [[ "$(grep '^<sync>' "$run/fsync.log" 2>/dev/null | tail -n 1)" == \
     "<sync>"$'\t'"/var/cpld.jed.attempts=$want" ]]
}
# The attempts file is on storage, counting this run, before fuseupdate writes anything.
counted_before_update() {  # COUNT
  sed -n '/i2c_cpld_update_status/q; p' "$run/fsync.log" 2>/dev/null |
    grep -qxF "<sync>"$'\t'"/var/cpld.jed.attempts=$1\\n"
}
# The file's whole content ends as it must, trailing line feeds included.
holds_text() {  # FILE TEXT
  [[ "$(cat "$1" 2>/dev/null; echo .)" == "$2." ]]
}
# Cut off the way a power cut would: SIGKILL in the middle of programming CF rows.
cut=FUSEKIT_SIM_FAULTS=signal=0x70:100:9

# Nothing dropped: nothing done.
fresh
run_unit
expect_status "no fuse file" 0 none

# A dropped file is installed once it has stayed the same for a pause of 2 s, then moved away.
# The run is counted on storage before fuseupdate starts, and the end of the count reaches
# storage before the script ends.
fresh
drop
run_unit
expect_status "a dropped file" 0 02
holds_image || fail "a dropped file: the device does not hold the image"
[[ -e "$run/var/cpld.jed" || ! -e "$run/var/cpld.jed.installed" ]] &&
  fail "a dropped file: not moved to /var/cpld.jed.installed"
[[ -e "$run/var/cpld.jed.attempts" || -e "$run/var/cpld.jed.working" ]] &&
  fail "a dropped file: the run count or the working name was left behind"
[[ "$(cat "$run/var/sleeps" 2>/dev/null)" == 2 ]] ||
  fail "a dropped file: pauses $(cat "$run/var/sleeps" 2>/dev/null), expected one of 2 s"
counted_before_update 1 || fail "a dropped file: the run was not counted on storage before the update"
last_sync_saw - || fail "a dropped file: the end of the run did not reach storage: $(tail -2 "$run/fsync.log")"

# Stop signals to the script (a hang-up, the unit stopped) wait for the update: the file is
# installed and labelled as without them.
fresh
drop
run_unit SIGNAL_SCRIPT="HUP TERM INT QUIT"
expect_status "stop signals during the update" 0 02
grep -q "stop requested" "$scratch/out" || fail "stop signals during the update: not noticed"
[[ -e "$run/var/cpld.jed" || ! -e "$run/var/cpld.jed.installed" ]] &&
  fail "stop signals during the update: the file was not labelled installed"

# fuseupdate stopped half way (killed) leaves "04" and the file; the next start installs it.
fresh
drop
run_unit "$cut"
expect_status "a run stopped half way" 137 04
[[ -e "$run/var/cpld.jed" ]] || fail "a run stopped half way: the file was moved"
[[ -e "$run/var/cpld.jed.working" ]] && fail "a run stopped half way: working name left behind"
holds_image && fail "a run stopped half way: it was not stopped before its end"
run_unit
expect_status "the start after a stopped run" 0 02
holds_image || fail "the start after a stopped run: the device does not hold the image"
grep -q "1 earlier run(s) of /var/cpld.jed never ended" "$scratch/out" ||
  fail "the start after a stopped run does not say so: $(cat "$scratch/out")"

# fuseupdate run by hand (not through the unit) and cut after the erase writes no record: the
# boot step finds nothing and sends nothing, and "04" and the marker stay until fuseupdate runs
# again.
fresh
drop
exec_start="$installed_fuseupdate.real"
run_unit "$cut"
expect_status "fuseupdate by hand, cut" 137 04
[[ -e "$run/var/lib/fusekit/interrupted-update" || ! -e "$run/var/bp_cpld_upgrade" ]] &&
  fail "fuseupdate by hand, cut: a record written, or no marker"
exec_start=$recover_start
run_unit FUSEKIT_SIM_TRANSCRIPT="$run/transcript"
expect_status "the boot step after fuseupdate by hand was cut" 0 04
[[ -s "$run/transcript" || ! -e "$run/var/bp_cpld_upgrade" ]] &&
  fail "the boot step after fuseupdate by hand was cut: sent something, or removed the marker"
exec_start="$installed_fuseupdate.real"
run_unit
expect_status "fuseupdate by hand again" 0 02
[[ -e "$run/var/bp_cpld_upgrade" ]] && fail "fuseupdate by hand again: marker left"
exec_start=$exec_start_unit

# A power cut (fuseupdate and the script stopped) at each point of the update, then the boot
# step: the script runs again from there and installs the file; with the run ended, the boot
# step after it finds nothing and sends nothing.
for point in "before the erase:FUSEKIT_SIM_FAULTS=signal=0x74:1:9:04" \
             "right after the erase:FUSEKIT_SIM_FAULTS=signal=0x70:1:9:04" \
             "mid CF:FUSEKIT_SIM_FAULTS=signal=0x70:100:9:04" \
             "mid UFM:FUSEKIT_SIM_FAULTS=signal=0x70:3500:9:04" \
             "before DONE:FUSEKIT_SIM_FAULTS=signal=0x5E:1:9:04" \
             "the refresh:FUSEKIT_SIM_FAULTS=signal=0x79:1:9:04" \
             "the hold:VIRTUAL_CLOCK_KILL_AT_WAIT=5000000:02"; do
  where=${point%%:*}
  setting=${point#*:}
  fresh
  drop
  exec_start=$exec_start_unit
  run_unit "${setting%:*}" CUT_ALL=1
  expect_status "a run stopped at $where" 137 "${setting##*:}"
  [[ -e "$run/var/cpld.jed.attempts" ]] || fail "a run stopped at $where: no record of it"
  exec_start=$recover_start
  run_unit
  expect_status "the boot step after a run stopped at $where" 0 02
  holds_image || fail "the boot step after a run stopped at $where: the device does not hold the image"
  [[ -e "$run/var/cpld.jed" || -e "$run/var/cpld.jed.attempts" || ! -e "$run/var/cpld.jed.installed" ||
     -e "$run/var/cpld.jed.working" || -e "$run/var/bp_cpld_upgrade" ]] &&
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
run_unit "$cut" CUT_ALL=1
exec_start=$recover_start
run_unit "$cut" CUT_ALL=1
expect_status "a boot step stopped half way" 137 04
run_unit
expect_status "the boot step after that" 0 02
holds_image || fail "the boot step after a stopped boot step: the device does not hold the image"

# A file given up: status "05", the reason in the result file, the file moved to .failed, the
# count and the marker gone, and all of it on storage; the device is not touched.
gave_up() {  # WHAT EXIT
  expect_status "$1" "$2" 05
  holds_text "$run/conf/cpld_update_result" $'\nProcessing failure: Update stopped before its end 3 times\n\n' ||
    fail "$1: result file $(cat "$run/conf/cpld_update_result")"
  grep -q "not run again, the file is moved to /var/cpld.jed.failed" "$scratch/out" ||
    fail "$1: not said: $(cat "$scratch/out")"
  [[ -e "$run/var/cpld.jed" || ! -e "$run/var/cpld.jed.failed" || -e "$run/var/cpld.jed.attempts" ||
     -e "$run/var/cpld.jed.working" ]] && fail "$1: file not moved to /var/cpld.jed.failed"
  [[ -e "$run/var/bp_cpld_upgrade" ]] && fail "$1: the update marker was left behind"
  last_sync_saw - || fail "$1: the give-up did not reach storage"
}
# Three runs stopped by cuts (the unit's, then two boot steps'): the next boot step gives the
# file up, and the device stays as the last cut left it, DONE clear.
fresh
drop
exec_start=$exec_start_unit
run_unit "$cut" CUT_ALL=1
exec_start=$recover_start
for attempt in 2 3; do
  run_unit "$cut" CUT_ALL=1
  expect_status "stopped run $attempt" 137 04
done
before=$(cksum <"$run/device.state")
run_unit
gave_up "the boot step after three stopped runs" 1
[[ "$(cksum <"$run/device.state")" == "$before" ]] ||
  fail "the boot step after three stopped runs touched the device"
grep -qx 'done_fuse 0' "$run/device.state" || fail "three stopped runs: DONE is set"
# A count that is not a number is taken as the limit reached.
fresh
drop
echo x >"$run/var/cpld.jed.attempts"
exec_start=$exec_start_unit
run_unit FUSEKIT_SIM_TRANSCRIPT="$run/transcript"
gave_up "a count that is not a number" 1
[[ -s "$run/transcript" ]] && fail "a count that is not a number: the device was reached"

# An update that fails on the device, or a file that fuseupdate refuses, ends too: exit and
# files as fuseupdate leaves them, the file moved to /var/cpld.jed.failed.
while IFS='|' read -r what file faults code text; do
  fresh
  cp "$scratch/$file" "$run/var/cpld.jed"
  run_unit ${faults:+FUSEKIT_SIM_FAULTS=$faults}
  expect_status "$what" "$code" 05
  grep -qxF "Processing failure: $text" "$run/conf/cpld_update_result" 2>/dev/null ||
    fail "$what: result file $(cat "$run/conf/cpld_update_result" 2>&1)"
  [[ -e "$run/var/cpld.jed" || ! -e "$run/var/cpld.jed.failed" || -e "$run/var/cpld.jed.attempts" ]] &&
    fail "$what: file not moved to /var/cpld.jed.failed, or its count left"
done <<'CASES'
a failing update|old.jed|corrupt-cf=5|27|CF doesn't match
a damaged file|damaged.jed||38|Fail to Parse Firmware file
CASES

# A file dropped over one whose runs cuts stopped (3 of them, that file still named .working) is
# another file: it is installed, not given up.
fresh
cp "$scratch/old.jed" "$run/var/cpld.jed.working"
echo 3 >"$run/var/cpld.jed.attempts"
cp "$scratch/new.jed" "$run/var/cpld.jed"
run_unit
expect_status "a new file after three stopped runs of another" 0 02
counted_before_update 1 || fail "a new file after three stopped runs of another: not counted from 0"
"$sim_cli" compare "$run/device.state" "$scratch/new.raw" >/dev/null 2>&1 &&
  cmp -s "$run/var/cpld.jed.installed" "$scratch/new.jed" ||
  fail "a new file after three stopped runs of another: not installed"

# A file dropped while the update runs is not labelled with the one being installed: the one
# taken becomes .installed, the new one stays for the next start.
fresh
drop
run_unit DROP_DURING="$scratch/new.jed"
expect_status "a drop during the update" 0 02
holds_image || fail "a drop during the update: the first file was not installed"
cmp -s "$run/var/cpld.jed.installed" "$scratch/old.jed" ||
  fail "a drop during the update: .installed is not the file that was installed"
cmp -s "$run/var/cpld.jed" "$scratch/new.jed" ||
  fail "a drop during the update: the new file was not left for the next start"
[[ -e "$run/var/cpld.jed.working" ]] && fail "a drop during the update: working name left behind"
run_unit
"$sim_cli" compare "$run/device.state" "$scratch/new.raw" >/dev/null 2>&1 ||
  fail "a drop during the update: the next start did not install the new file"

# A file still being written when its unit starts is taken once it has stayed the same for a
# pause of 2 s (here the writer adds four parts, one per pause), and left alone when it goes
# away meanwhile.
fresh
split -n 5 "$scratch/old.jed" "$scratch/part."
mv "$scratch/part.aa" "$run/var/cpld.jed"
run_unit WRITER="$(echo "$scratch"/part.a[b-e])"
expect_status "a file written during the pauses" 0 02
cmp -s "$run/var/cpld.jed.installed" "$scratch/old.jed" ||
  fail "a file written during the pauses: taken before it was whole"
[[ "$(paste -sd' ' "$run/var/sleeps")" == "2 2 2 2 2" ]] ||
  fail "a file written during the pauses: pauses $(paste -sd' ' "$run/var/sleeps")"
fresh
drop
run_unit WRITER=remove FUSEKIT_SIM_TRANSCRIPT="$run/transcript"
expect_status "a file removed during the pause" 0 none
grep -q "went away" "$scratch/out" || fail "a file removed during the pause: not said"
[[ -s "$run/transcript" || -n "$(ls -A "$run/var" | grep -v '^sleeps\|written$')" ]] &&
  fail "a file removed during the pause: left $(ls "$run/var"), or reached the device"
# A file that never stops changing is taken after 600 s of pauses (here 10 of 60 s), as it is.
fresh
drop
run_unit WRITER=touch FUSEUPDATE_DROPPED_SETTLE=60
expect_status "a file that never stops changing" 0 02
[[ "$(sort -u "$run/var/sleeps")" == 60 && $(wc -l <"$run/var/sleeps") -eq 10 ]] ||
  fail "a file that never stops changing: pauses $(paste -sd' ' "$run/var/sleeps")"
# A file still being written when fuseupdate reads it (a plain cp): refused as cut short, but
# it changed meanwhile, so it stays (not .failed) and the count goes back to what it was (none;
# 1 after a stopped run), and once complete it is installed.
tail -c +20001 "$scratch/old.jed" >"$scratch/rest"
for count in - 1; do
  fresh
  head -c 20000 "$scratch/old.jed" >"$run/var/cpld.jed"
  [[ $count == - ]] || echo "$count" >"$run/var/cpld.jed.attempts"
  run_unit REST_DURING="$scratch/rest"
  [[ $status -eq 0 ]] || fail "a file still being written: exit $status: $(tail -3 "$scratch/out")"
  grep -q "changed while it was read; it stays for the next start" "$scratch/out" ||
    fail "a file still being written: not said: $(cat "$scratch/out")"
  [[ -e "$run/var/cpld.jed.failed" ]] && fail "a file still being written: labelled failed"
  [[ "$(cat "$run/var/cpld.jed.attempts" 2>/dev/null || echo -)" == "$count" ]] ||
    fail "a file still being written: run count $(cat "$run/var/cpld.jed.attempts" 2>&1), expected $count"
  cmp -s "$run/var/cpld.jed" "$scratch/old.jed" || fail "a file still being written: not left in place"
done
run_unit
expect_status "a file completed after it was taken" 0 02
holds_image || fail "a file completed after it was taken: not installed"

# The update lock held (an engine's deployment, a verify), or a lock that cannot be made (a
# folder in its place): nothing is changed, the count goes back to what it was (none; 1 after a
# stopped run), the file stays, and after a pause of 10 s the script ends without failing, so
# that the path unit tries again later.
for lock in held unmakeable; do
  fresh
  drop
  if [[ $lock == held ]]; then
    count=-
    exec 9>"$run/var/fuseupdate.lock"
    flock 9
  else
    count=1
    echo 1 >"$run/var/cpld.jed.attempts"
    mkdir "$run/var/fuseupdate.lock"
  fi
  run_unit
  exec 9>&-
  [[ $status -eq 0 ]] || fail "lock $lock: exit $status: $(tail -3 "$scratch/out")"
  [[ -e "$run/var/cpld.jed" && ! -e "$run/var/cpld.jed.failed" && ! -e "$run/var/cpld.jed.working" &&
     ! -e "$run/conf/i2c_cpld_update_status" ]] || fail "lock $lock: the files did not stay as they were"
  [[ "$(cat "$run/var/cpld.jed.attempts" 2>/dev/null || echo -)" == "$count" ]] ||
    fail "lock $lock: run count $(cat "$run/var/cpld.jed.attempts" 2>&1), expected $count"
  last_sync_saw "$count" || fail "lock $lock: the count put back did not reach storage"
  grep -q "tried again" "$scratch/out" || fail "lock $lock: no word of a retry: $(cat "$scratch/out")"
  [[ "$(paste -sd' ' "$run/var/sleeps")" == "2 10" ]] ||
    fail "lock $lock: pauses $(paste -sd' ' "$run/var/sleeps"), expected 2 then 10"
  rm -rf "$run/var/fuseupdate.lock"
  run_unit
  expect_status "the start after the lock $lock" 0 02
done

[[ $failures -eq 0 ]] && echo "the dropped-file update: all checks passed"
exit $((failures > 0))
