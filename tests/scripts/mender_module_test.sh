#!/usr/bin/env bash
# The Mender update module fusekit-cpld and its artifact generator, as cmake --install puts them in
# place, driven by Debian's real mender client in standalone mode (install, commit, rollback) and
# built with the real mender-artifact, in a private mount namespace against the simulated device.
#
#   mender_module_test.sh BUILD_DIR ISOLATED_RUN SIM_DROPIN_DIR VIRTUAL_CLOCK_LIBRARY MAKE_JED
#                         SIM_CLI FUSEKIT FSYNC_LOG_LIBRARY
# FUSEKIT: the fusekit program of this build, or "none" when the tree has none. Exits 77
# (skipped) where no private mount namespace can be made, or mender is not installed.
set -uo pipefail
build=$1 isolated_run=$2 sim_dropin=$3 virtual_clock=$4 make_jed=$5 sim_cli=$6 fusekit=$7
fsync_log=$8
source "$(dirname "${BASH_SOURCE[0]}")/installed_prefix.sh"
require_tools mender mender-artifact
install_build "$build"
module=$prefix/share/mender/modules/v3/fusekit-cpld
generator=$prefix/bin/fusekit-cpld-artifact-gen
[[ -x "$module" && -x "$generator" ]] || { echo "FAILED: module or generator not installed"; exit 1; }
installed_fusekit=$prefix/sbin/fusekit
if [[ ! -x "$installed_fusekit" && "$fusekit" != none ]]; then cp "$fusekit" "$installed_fusekit"; fi

make_fuse_files "$make_jed"

# The generator: an artifact of a good file for every device type given, that provides the
# artifact name as the software version; none of a damaged one.
PATH=$PATH "$generator" -n new-cpld -t test-board -t other-board -o "$scratch/new.mender" \
  "$scratch/new.jed" >/dev/null 2>"$scratch/gen.err" || fail "generator: $(cat "$scratch/gen.err")"
mender-artifact read "$scratch/new.mender" >"$scratch/read" 2>&1 || fail "artifact unreadable"
grep -q "Type: *fusekit-cpld" "$scratch/read" || fail "artifact payload type: $(cat "$scratch/read")"
grep -q "Compatible devices: '\[test-board other-board\]'" "$scratch/read" ||
  fail "artifact device types: $(cat "$scratch/read")"
grep -q "rootfs-image.fusekit-cpld.version: new-cpld$" "$scratch/read" ||
  fail "artifact software version: $(cat "$scratch/read")"
if "$generator" -n bad -t test-board -o "$scratch/refused.mender" "$scratch/damaged.jed" \
     >/dev/null 2>&1 || [[ -e "$scratch/refused.mender" ]]; then
  fail "generator made an artifact of a damaged fuse file"
fi
# What reaches a board anyway is refused by the module: a damaged file, or two files.
mender-artifact write module-image -T fusekit-cpld -f "$scratch/damaged.jed" -n damaged \
  -t test-board -o "$scratch/damaged.mender" >/dev/null 2>&1 || fail "mender-artifact write"
mender-artifact write module-image -T fusekit-cpld -f "$scratch/new.jed" -f "$scratch/old.jed" \
  -n two -t test-board -o "$scratch/two.mender" >/dev/null 2>&1 || fail "mender-artifact write"

# The client's setup in the namespace: its own config, data folder, artifact_info and the
# installed module in the folder where the client looks for modules.
cat >"$scratch/client.sh" <<'INSIDE'
#!/bin/sh
# client.sh SCRATCH COMMAND...: mender standalone in this namespace; "-" separates commands.
s=$1
shift
# The test's own /etc, when it made one (a copy of the machine's, with the board's files added).
if [ -d "$s/etc" ]; then mount --bind "$s/etc" /etc; fi
mount -t tmpfs fusekit-etc-mender /etc/mender
echo artifact_name=original >/etc/mender/artifact_info
mount --bind "$s/modules" /usr/share/mender/modules/v3
status=0
while [ $# -gt 0 ]; do
  set -- "$@" -
  command=""
  while [ "$1" != - ]; do command="$command $1"; shift; done
  shift
  # shellcheck disable=SC2086
  mender --config "$s/mender.conf" --data "$s/data" --no-syslog $command >>"$s/client.log" 2>&1
  code=$?
  echo "$command: $code" >>"$s/client.codes"
  [ $code -eq 0 ] || status=$code
  [ "$1" = - ] && shift
done
exit $status
INSIDE
mkdir -p "$scratch/modules"
cp "$module" "$scratch/modules/"
echo device_type=test-board >"$scratch/device_type"
printf '{"DeviceTypeFile": "%s/device_type"}\n' "$scratch" >"$scratch/mender.conf"

# The module calls the installed fusekit; a wrapper in its place injects faults into the update of
# ArtifactInstall (INSTALL_...) or the rollback's restore (ROLLBACK_FAULTS), never into both, and
# can stop the module as the client's stop would (STOP_MODULE: SIGTERM once fusekit has started)
# or hold the update lock while the update runs (LOCK_UPDATE).
if [[ -x "$installed_fusekit" ]]; then
  mv "$installed_fusekit" "$installed_fusekit.real"
  cat >"$installed_fusekit" <<WRAP
#!/bin/sh
case "\$1" in
  update)
    # Another update holds the lock while this one runs.
    [ -n "\${LOCK_UPDATE:-}" ] && exec flock /var/fuseupdate.lock "$installed_fusekit.real" "\$@"
    faults=\${INSTALL_FAULTS:-} kill_at=\${INSTALL_KILL_AT_WAIT:-} ;;
  restore) faults=\${ROLLBACK_FAULTS:-} kill_at= ;;
  *) exec "$installed_fusekit.real" "\$@" ;;
esac
[ -n "\${STOP_MODULE:-}" ] && kill -TERM \$PPID
if [ -n "\$faults\$kill_at" ]; then
  FUSEKIT_SIM_FAULTS=\$faults VIRTUAL_CLOCK_KILL_AT_WAIT=\$kill_at "$installed_fusekit.real" "\$@"
  code=\$?
  # A power cut: the module goes too, and the client (the module's parent) when CUT_CLIENT is set.
  if [ -n "\${CUT_CLIENT:-}" ]; then
    client=\$(cut -d' ' -f4 /proc/\$PPID/stat)
    kill -9 \$PPID "\$client"
  elif [ -n "\${CUT_MODULE:-}" ]; then
    kill -9 \$PPID
  fi
  exit \$code
fi
exec "$installed_fusekit.real" "\$@"
WRAP
  chmod +x "$installed_fusekit"
fi

run=$scratch/run
fresh() {  # [IMAGE]: a new client state and a device that holds IMAGE (blank without)
  rm -rf "$run" "$scratch/data" "$scratch/client.log" "$scratch/client.codes"
  mkdir -p "$run/var" "$run/conf" "$scratch/data/scripts"
  "$sim_cli" init "$run/device.state" ${1:+"$1"} >/dev/null
}
client() {  # [NAME=VALUE...] -- COMMAND [- COMMAND...]
  local settings=()
  while [[ "$1" != -- ]]; do settings+=("$1"); shift; done
  shift
  run_on_board "${settings[@]}" -- /bin/sh "$scratch/client.sh" "$scratch" "$@"
}
log() { cat "$scratch/client.log" "$scratch/out" 2>/dev/null | grep -v 'level=info msg="\(.UpdateControl\|Loaded\)' | tail -15; }
artifact_now() {
  "$isolated_run" "$run" /bin/sh -c "mount -t tmpfs x /etc/mender &&
    echo artifact_name=original >/etc/mender/artifact_info &&
    mender --config $scratch/mender.conf --data $scratch/data --no-syslog show-artifact" 2>/dev/null
}

deployment=$run/var/lib/fusekit/mender
status_is() { [[ "$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null)" == "$1" ]]; }
result_has() { grep -q "$1" "$run/conf/cpld_update_result" 2>/dev/null; }
# Erased: no row, no USERCODE, DONE fuse clear.
erased() {
  ! grep -q '^\(cf\|ufm\) \|^done_fuse 1\|^usercode [^0 ]\|^usercode .*[1-9A-F]' "$run/device.state"
}

# An install that cannot be done safely fails before anything reaches the device, and says why:
# a damaged fuse file, an artifact of two files, a deployment folder that cannot be made, or one
# where the deployment cannot be recorded.
while IFS='|' read -r what artifact board reason detail; do
  fresh "$scratch/old.raw"
  case "$board" in
    no-folder) mkdir -p "$run/var/lib" && : >"$run/var/lib/fusekit" ;;
    unwritable) mkdir -p "$deployment/artifact.new" ;;
  esac
  before=$(cksum <"$run/device.state")
  client -- install "$scratch/$artifact"
  [[ $status -ne 0 ]] || fail "$what: installed"
  grep -q "$reason" "$scratch/client.log" || fail "$what: no reason in the client's log: $(log)"
  [[ -z "$detail" ]] || grep -q "$detail" "$scratch/client.log" ||
    fail "$what: the check's own words are not in the client's log: $(log)"
  [[ "$(cksum <"$run/device.state")" == "$before" && ! -e "$run/report" ]] ||
    fail "$what: the device was reached"
  [[ -e "$run/conf/i2c_cpld_update_status" ]] && fail "$what: status file written"
done <<'CASES'
damaged fuse file|damaged.mender|-|damaged.jed refused: fuseupdate would not program it|its fuse checksum .* differs
two files|two.mender|-|must carry exactly one fuse file
no deployment folder|new.mender|no-folder|cannot make /var/lib/fusekit/mender: no backup, no update
deployment not recorded|new.mender|unwritable|cannot write in /var/lib/fusekit/mender; the device is untouched
CASES

if [[ ! -x "$installed_fusekit" ]]; then
  echo "skipped: the fusekit program is not part of this tree; the generator and the refusal" \
       "passed, the device paths of the module (update, skip, rollback) were not run"
  exit $((failures > 0 ? 1 : 77))
fi

# A good artifact updates the device named by the configuration (/etc/fusekit/fusekit-cpld.conf:
# bus 3, address 0x41) and is committed; the install changed the device, so the client is asked
# for the reboot the configuration wants. What fusekit says is in the client's log. The
# deployment is recorded on storage (the file, then its folder), and the commit's removal of it
# reaches storage too.
cp -a /etc/. "$scratch/etc"
mkdir -p "$scratch/etc/fusekit"
printf 'reboot = Yes\r\nBUS=3  # the second bus\naddress = 0x41\n' >"$scratch/etc/fusekit/fusekit-cpld.conf"
fresh "$scratch/old.raw"
client FUSEKIT_SIM_BUS=/dev/i2c3 FUSEKIT_SIM_ADDRESS=0x41 \
  LD_PRELOAD="$virtual_clock $fsync_log" FUSEKIT_FSYNC_LOG="$run/fsync.log" \
  -- install "$scratch/new.mender" - commit
rm -rf "$scratch/etc"
[[ $status -eq 0 ]] || fail "good artifact: client exit $status: $(log)"
holds "$scratch/new.raw" || fail "good artifact: the device does not hold the new image"
[[ "$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null)" == 02 ]] || fail "good artifact: status"
[[ -e "$run/var/bp_cpld_upgrade" ]] && fail "good artifact: marker left behind"
[[ "$(artifact_now)" == new-cpld ]] || fail "good artifact: the client reports $(artifact_now)"
grep -q "requested a reboot" "$scratch/client.log" || fail "good artifact: no reboot asked for: $(log)"
grep -q "The device now holds [^ ]*/new.jed\." "$scratch/client.log" ||
  fail "good artifact: fusekit's sentence is not in the client's log: $(log)"
# (The client's own flushes of its data are in the log too: only /var/lib/fusekit is looked at.)
grep -a '^/var/lib/fusekit' "$run/fsync.log" >"$scratch/flushed"
grep -A1 -xF $'/var/lib/fusekit/mender/artifact.new\tnew-cpld\\n' "$scratch/flushed" |
  tail -n +2 | grep -qxF $'/var/lib/fusekit/mender\t<folder>' ||
  fail "good artifact: the deployment was not recorded on storage: $(cat "$scratch/flushed")"
[[ "$(tail -n 1 "$scratch/flushed")" == $'/var/lib/fusekit\t<folder>' ]] ||
  fail "good artifact: the commit's removal of the deployment did not reach storage"
[[ -e "$deployment" ]] && fail "good artifact: the deployment's folder outlived the commit"

# The client stopped during the install (SIGTERM to the module): the device work finishes, and
# the module reports its outcome as it would have.
fresh "$scratch/old.raw"
client STOP_MODULE=1 -- install "$scratch/new.mender" - commit
[[ $status -eq 0 ]] || fail "stopped module: client exit $status: $(log)"
holds "$scratch/new.raw" || fail "stopped module: the device does not hold the new image"
grep -q "stop requested; the device work finishes first" "$scratch/client.log" ||
  fail "stopped module: the stop was not noticed: $(log)"

# Already current: committed, nothing erased, and no reboot asked for although the
# configuration wants one after a change; on the default device (bus 5, address 0x40).
echo reboot=yes >"$scratch/reboot.conf"
fresh "$scratch/new.raw"
client FUSEKIT_CPLD_CONF="$scratch/reboot.conf" FUSEKIT_SIM_BUS=/dev/i2c5 FUSEKIT_SIM_ADDRESS=0x40 \
  -- install "$scratch/new.mender" - commit
[[ $status -eq 0 ]] || fail "current device: client exit $status: $(log)"
holds "$scratch/new.raw" || fail "current device: the image is gone"
grep -q "transfers by opcode" "$run/report" || fail "current device: no device report"
grep -q "0E=" "$run/report" && fail "current device: erased: $(cat "$run/report")"
grep -q "already holds new.jed: nothing erased" "$scratch/client.log" ||
  fail "current device: the skip is not said: $(log)"
grep -q "requested a reboot" "$scratch/client.log" && fail "current device: a reboot asked for"
# The same during a deployment that a cut left unfinished (its backup kept, its first install
# having changed the device, then failed): the backup stays for the deployment's end, and this
# install, which changed nothing, asks for no reboot. A rollback after it (the daemon's) names
# this deployment, not the earlier install's failure.
fresh "$scratch/new.raw"
mkdir -p -m 0700 "$deployment"
cp "$scratch/old.jed" "$deployment/backup.jed"
echo yes >"$deployment/changed"
echo "The update to old-cpld failed: an earlier failure" >"$deployment/reason"
client FUSEKIT_CPLD_CONF="$scratch/reboot.conf" -- install "$scratch/new.mender"
[[ $status -eq 0 ]] || fail "current device, kept backup: client exit $status: $(log)"
grep -q "requested a reboot" "$scratch/client.log" && fail "current device, kept backup: a reboot asked for"
cmp -s "$deployment/backup.jed" "$scratch/old.jed" || fail "current device, kept backup: the backup is gone"
mkdir -p "$scratch/workdir/files" "$scratch/workdir/tmp"
run_on_board -- "$module" ArtifactRollback "$scratch/workdir"
holds "$scratch/old.raw" &&
  result_has "Processing failure: The deployment of new-cpld was rolled back; the previous configuration is back" ||
  fail "current device, kept backup, rolled back: result $(cat "$run/conf/cpld_update_result" 2>/dev/null)"

# A failure on the device is rolled back to the previous image, exactly; the files say the
# deployment failed (never "02") and that the previous configuration is back.
fresh "$scratch/old.raw"
client INSTALL_FAULTS=fail-opcode=0x70:100 -- install "$scratch/new.mender"
[[ $status -ne 0 ]] || fail "failing update: the client reported success"
grep -qi "rolling back" "$scratch/client.log" || fail "failing update: no rollback: $(log)"
holds "$scratch/old.raw" || fail "failing update: the device does not hold the previous image"
[[ "$(artifact_now)" == original ]] || fail "failing update: the client reports $(artifact_now)"
status_is 05 || fail "failing update: status $(cat "$run/conf/i2c_cpld_update_status")"
result_has "The update to new-cpld failed: Fail to program configuration flash page; the previous configuration is back" ||
  fail "failing update: result $(cat "$run/conf/cpld_update_result")"
grep -q "Installation failed: Update module terminated abnormally: exit status 22" "$scratch/client.log" &&
  grep -q "failed: Fail to program configuration flash page; the previous configuration is back\." \
    "$scratch/client.log" ||
  fail "failing update: fusekit's exit status or the restore's sentence is not in the client's log: $(log)"
[[ -e "$run/var/bp_cpld_upgrade" ]] && fail "failing update: marker left behind"
[[ -e "$deployment" ]] && fail "failing update: the deployment's folder outlived the rollback"

# A device that held no complete configuration (blank): the failed deployment's rollback leaves
# it erased, DONE clear, and says there was nothing to restore.
fresh
client INSTALL_FAULTS=fail-opcode=0x70:100 -- install "$scratch/new.mender"
[[ $status -ne 0 ]] || fail "blank device: the client reported success"
erased || fail "blank device: not erased after the rollback: $(grep -c '^cf ' "$run/device.state") rows"
status_is 05 || fail "blank device: status"
result_has "no previous configuration to restore: the device is left erased" ||
  fail "blank device: result $(cat "$run/conf/cpld_update_result" 2>/dev/null)"

# The README's advice after a cut, with a fault in the new install: the backup of the first
# install is the one restored, never a read of the cut device. The old image comes back whole.
fresh "$scratch/old.raw"
client INSTALL_FAULTS=signal=0x70:100:9 CUT_CLIENT=1 -- install "$scratch/new.mender"
[[ -f "$deployment/backup.jed" ]] || fail "cut: no backup kept outside the client's folder"
[[ "$(stat -c %a "$deployment")" == 700 ]] || fail "cut: the deployment's folder is not private"
cp "$deployment/backup.jed" "$scratch/first-backup.jed" 2>/dev/null
client INSTALL_FAULTS=fail-opcode=0x70:200 -- install "$scratch/new.mender"
[[ $status -ne 0 ]] || fail "cut, then a failing install: the client reported success"
holds "$scratch/old.raw" || fail "cut, then a failing install: the previous image is not back: $(log)"
status_is 05 || fail "cut, then a failing install: status"
result_has "previous configuration is back" || fail "cut, then a failing install: result"

# A deployment with a kept backup whose next install stops before the update (the deployment
# cannot be recorded; the update lock is held by another update): nothing is erased, the client's
# rollback ends the deployment with the kept backup in place, and the result says why this
# install failed, never what an earlier update left in the result file.
while IFS='|' read -r what setting board reason; do
  fresh "$scratch/old.raw"
  mkdir -p -m 0700 "$deployment"
  cp "$scratch/old.jed" "$deployment/backup.jed"
  [[ $board == unwritable ]] && mkdir "$deployment/artifact.new"
  printf '\nProcessing failure: an earlier failure\n\n' >"$run/conf/cpld_update_result"
  client ${setting:+"$setting"} -- install "$scratch/new.mender"
  [[ $status -ne 0 ]] || fail "kept backup, $what: installed"
  grep -q "$reason" "$scratch/client.log" "$run/conf/cpld_update_result" ||
    fail "kept backup, $what: no reason: $(cat "$run/conf/cpld_update_result"; log)"
  holds "$scratch/old.raw" && status_is 05 || fail "kept backup, $what: not rolled back"
  grep -qs "0E=" "$run/report" && fail "kept backup, $what: erased"
done <<'CASES'
deployment not recorded||unwritable|artifact.new
lock held|LOCK_UPDATE=1|-|The update to new-cpld failed: fusekit exit status 75; the previous configuration is back
CASES

# A power cut in the middle of the install (the module, fusekit and the client killed while CF
# rows are programmed), then what the client is asked next: a commit finds nothing to commit,
# and the install run again, cut too (mid UFM), has recorded the first backup (the device holds
# no configuration to read any more) and mender as the update's origin. The install run once
# more completes; the commit ends the deployment and its backup goes.
fresh "$scratch/old.raw"
client INSTALL_FAULTS=signal=0x70:100:9 CUT_CLIENT=1 -- install "$scratch/new.mender"
holds "$scratch/new.raw" && fail "power cut: the install was not cut off"
cp "$deployment/backup.jed" "$scratch/first-backup.jed" 2>/dev/null ||
  fail "power cut: no backup kept outside the client's folder"
client INSTALL_FAULTS=signal=0x70:3500:9 CUT_CLIENT=1 -- commit - install "$scratch/new.mender"
grep -qx " commit: 2" "$scratch/client.codes" || fail "power cut: the client had something to commit"
cmp -s "$deployment/backup.jed" "$scratch/first-backup.jed" ||
  fail "power cut: the install run again replaced the first backup"
grep -qx "origin=mender" "$run/var/lib/fusekit/interrupted-update" &&
  grep -qx "backup=/var/lib/fusekit/mender/backup.jed" "$run/var/lib/fusekit/interrupted-update" ||
  fail "power cut, cut again: the record is not mender's with the first backup"
client -- install "$scratch/new.mender" - commit
holds "$scratch/new.raw" || fail "power cut: the device does not hold the new image: $(log)"
[[ "$(artifact_now)" == new-cpld ]] || fail "power cut: the client reports $(artifact_now)"
[[ -e "$deployment" ]] && fail "power cut: the deployment's folder outlived the commit"
status_is 02 || fail "power cut: status after the install run again"

# A power cut in the install (the module, fusekit and the client killed) at each point of the
# update, then the boot step: after the erase, the deployment is restored to its backup (what its
# rollback would do), the files say "05" with who started the update, and the record is gone;
# before it, there is no record, no file is written and the boot step sends nothing. The client
# then has nothing to commit or roll back, a rollback of the module erases nothing, and an
# install after it completes: reusing the backup after the erase, taking one anew before it.
record=$run/var/lib/fusekit/interrupted-update
for point in "${engine_cut_points[@]}"; do
  where=${point%%:*}
  fresh "$scratch/old.raw"
  client "${point#*:}" CUT_CLIENT=1 -- install "$scratch/new.mender"
  holds "$scratch/new.raw" && [[ "$where" != "the hold" ]] && fail "cut at $where: not cut off"
  if [[ "$where" == "backup read" ]]; then
    [[ -e "$record" ]] && fail "cut at $where: a record before the erase"
  else
    grep -qx "origin=mender" "$record" 2>/dev/null || fail "cut at $where: no update record of mender's"
    grep -qx "backup=/var/lib/fusekit/mender/backup.jed" "$record" ||
      fail "cut at $where: the record names another backup: $(cat "$record")"
  fi
  run_on_board FUSEKIT_SIM_TRANSCRIPT="$run/transcript" -- "$installed_fusekit.real" recover
  [[ $status -eq 0 ]] || fail "cut at $where, boot step: exit $status: $(cat "$scratch/out")"
  holds "$scratch/old.raw" || fail "cut at $where, boot step: the previous image is not back"
  if [[ "$where" == "backup read" ]]; then
    [[ -s "$run/transcript" ]] && fail "cut at $where, boot step: sent $(head -2 "$run/transcript")"
    [[ -e "$run/conf/i2c_cpld_update_status" ]] && fail "cut at $where: status file written"
  else
    status_is 05 || fail "cut at $where, boot step: status $(cat "$run/conf/i2c_cpld_update_status")"
    result_has "(started by mender) did not end; finished at boot; the previous configuration is back" ||
      fail "cut at $where, boot step: result $(cat "$run/conf/cpld_update_result")"
  fi
  [[ -e "$record" || -e "$run/var/bp_cpld_upgrade" ]] &&
    fail "cut at $where, boot step: record or marker left behind"
  client -- commit - rollback
  grep -qx " commit: 2" "$scratch/client.codes" && grep -qx " rollback: 2" "$scratch/client.codes" ||
    fail "cut at $where, boot step: the client had something to commit or roll back: $(cat "$scratch/client.codes")"
  [[ "$(artifact_now)" == original ]] || fail "cut at $where, boot step: the client reports $(artifact_now)"
  # What a daemon does next (it rolls the deployment back), then, from the same state, what a
  # person does next on a standalone board (the install again).
  rm -rf "$scratch/after-boot"
  cp -a "$run" "$scratch/after-boot"
  mkdir -p "$scratch/workdir/files" "$scratch/workdir/tmp"
  run_on_board -- "$module" ArtifactRollback "$scratch/workdir"
  [[ $status -eq 0 ]] || fail "cut at $where, then the module's rollback: exit $status"
  grep -qs "0E=" "$run/report" && fail "cut at $where, then the module's rollback: erased"
  holds "$scratch/old.raw" || fail "cut at $where, then the module's rollback: the previous image is gone"
  [[ -e "$deployment" ]] && fail "cut at $where, then the module's rollback: the deployment's folder is left"
  if [[ "$where" == "backup read" ]]; then
    grep -q "nothing to roll back: the device was never erased by this deployment" "$scratch/out" ||
      fail "cut at $where, then the module's rollback: $(cat "$scratch/out")"
  fi
  rm -rf "$run"
  mv "$scratch/after-boot" "$run"
  client -- install "$scratch/new.mender" - commit
  holds "$scratch/new.raw" && status_is 02 || fail "cut at $where, then an install: not installed: $(log)"
  kept=no
  grep -q "the backup of an unfinished deployment .* is kept" "$scratch/client.log" && kept=yes
  [[ $kept == $([[ "$where" == "backup read" ]] && echo no || echo yes) ]] ||
    fail "cut at $where, then an install: backup kept: $kept"
done
# The same cut after the erase, on a device that held no complete configuration: the boot step
# erases it (DONE clear) and says there was none to restore.
fresh
client INSTALL_FAULTS=signal=0x70:100:9 CUT_CLIENT=1 -- install "$scratch/new.mender"
run_on_board -- "$installed_fusekit.real" recover
[[ $status -eq 0 ]] || fail "blank device cut, boot step: exit $status: $(cat "$scratch/out")"
erased || fail "blank device cut, boot step: not erased"
status_is 05 && result_has "(started by mender) did not end; finished at boot; there was no previous configuration to restore" ||
  fail "blank device cut, boot step: result $(cat "$run/conf/cpld_update_result" 2>/dev/null)"

# Rollback is safe to run again after a cut: the module's rollback on a device that a cut left
# blank programs the backup; run again, it finds the backup in place and erases nothing.
fresh
mkdir -p "$scratch/workdir/files" "$scratch/workdir/tmp" "$deployment"
cp "$scratch/new.jed" "$scratch/workdir/files/"
for attempt in 1 2; do
  [[ $attempt -eq 2 ]] && mkdir -p "$deployment"
  cp "$scratch/old.jed" "$deployment/backup.jed"
  rm -f "$run/report"
  "$isolated_run" "$run" /usr/bin/env LD_LIBRARY_PATH="$sim_dropin" LD_PRELOAD="$virtual_clock" \
    ASAN_OPTIONS=verify_asan_link_order=0 FUSEKIT_SIM_STATE="$run/device.state" \
    FUSEKIT_SIM_REPORT="$run/report" "$module" ArtifactRollback "$scratch/workdir" \
    >"$scratch/out" 2>&1 || fail "rollback $attempt: exit $?: $(tail -3 "$scratch/out")"
  holds "$scratch/old.raw" || fail "rollback $attempt: the device does not hold the backup"
done
grep -q "0E=" "$run/report" && fail "rollback run again: erased"

# A rollback the client decided (no failure recorded) that the device fails: the backup is kept
# for the next try, the module exits with fusekit's status, and the result names the deployment
# rolled back. The next rollback, cut by a power cut, is finished by the boot step (from the
# restore's record); the rollback run again after it erases nothing and ends the deployment.
fresh
rm -rf "$scratch/workdir" "$deployment"
mkdir -p "$scratch/workdir/files" "$scratch/workdir/tmp" "$deployment"
cp "$scratch/old.jed" "$deployment/backup.jed"
echo new-cpld >"$deployment/artifact"
run_on_board ROLLBACK_FAULTS=fail-opcode=0x70:100 -- "$module" ArtifactRollback "$scratch/workdir"
[[ $status -gt 5 && $status -lt 128 ]] || fail "failing rollback: exit $status: $(tail -3 "$scratch/out")"
cmp -s "$deployment/backup.jed" "$scratch/old.jed" || fail "failing rollback: the backup was not kept"
status_is 05 && result_has "Processing failure: The deployment of new-cpld was rolled back" ||
  fail "failing rollback: result $(cat "$run/conf/cpld_update_result" 2>/dev/null)"
run_on_board ROLLBACK_FAULTS=signal=0x70:100:9 CUT_MODULE=1 -- "$module" ArtifactRollback "$scratch/workdir"
[[ -e "$run/var/lib/fusekit/interrupted-update" ]] || fail "cut rollback: no record of it"
run_on_board -- "$installed_fusekit.real" recover
[[ $status -eq 0 ]] || fail "cut rollback, boot step: exit $status: $(cat "$scratch/out")"
holds "$scratch/old.raw" && status_is 05 &&
  result_has "did not end; finished at boot; the previous configuration is back" ||
  fail "cut rollback, boot step: result $(cat "$run/conf/cpld_update_result" 2>/dev/null)"
run_on_board -- "$module" ArtifactRollback "$scratch/workdir"
[[ $status -eq 0 ]] || fail "rollback after the boot step: exit $status"
grep -q "0E=" "$run/report" && fail "rollback after the boot step: erased"
holds "$scratch/old.raw" || fail "rollback after the boot step: the previous image is gone"
[[ -e "$deployment" ]] && fail "rollback after the boot step: the deployment's folder is left"

# The answers of the module to the client's questions. A reboot is asked for only when the
# configuration says so and the install changed the device; the configuration is read leniently.
export FUSEKIT_STATE_DIR=$scratch/state
mkdir -p "$FUSEKIT_STATE_DIR/mender"
[[ "$("$module" SupportsRollback "$scratch/workdir")" == Yes ]] || fail "SupportsRollback"
[[ "$(FUSEKIT_CPLD_CONF=/nonexistent "$module" NeedsArtifactReboot "$scratch/workdir")" == No ]] ||
  fail "NeedsArtifactReboot by default"
reboot_answer() {  # CONF_TEXT CHANGED
  printf "$1" >"$scratch/cpld.conf"
  if [[ $2 == yes ]]; then echo yes >"$FUSEKIT_STATE_DIR/mender/changed"; else rm -f "$FUSEKIT_STATE_DIR/mender/changed"; fi
  FUSEKIT_CPLD_CONF=$scratch/cpld.conf "$module" NeedsArtifactReboot "$scratch/workdir" 2>"$scratch/conf.err"
}
while IFS='|' read -r text changed answer warns; do
  got=$(reboot_answer "$text" "$changed")
  [[ "$got" == "$answer" ]] || fail "NeedsArtifactReboot with '$text' (changed: $changed): $got"
  if [[ $warns == warn ]]; then [[ -s "$scratch/conf.err" ]] || fail "no warning for '$text'"
  else [[ -s "$scratch/conf.err" ]] && fail "warning for '$text': $(cat "$scratch/conf.err")"; fi
done <<'CASES'
reboot=yes\n|yes|Automatic|quiet
reboot=yes\n|no|No|quiet
  Reboot = YES\r\n|yes|Automatic|quiet
# board\nreboot=true\r\nbus=3\naddress=0x41\n|yes|Automatic|quiet
reboot=no\n|yes|No|quiet
reboot=sometimes\n|yes|No|warn
rebot=yes\n|yes|No|warn
reboot=1\nreboot=off\nreboot=on|yes|Automatic|quiet
reboot=on\nreboot=0\n|yes|No|quiet
CASES

[[ $failures -eq 0 ]] && echo "the Mender update module: all checks passed"
exit $((failures > 0))
