#!/usr/bin/env bash
# The Mender update module fusekit-cpld and its artifact generator, as cmake --install puts them in
# place, driven by Debian's real mender client in standalone mode (install, commit, rollback) and
# built with the real mender-artifact, in a private mount namespace against the simulated device.
#
#   mender_module_test.sh BUILD_DIR ISOLATED_RUN SIM_DROPIN_DIR VIRTUAL_CLOCK_LIBRARY MAKE_JED
#                         SIM_CLI FUSEKIT
# FUSEKIT: the fusekit program of this build, or "none" when the tree has none. Exits 77
# (skipped) where no private mount namespace can be made, or mender is not installed.
set -uo pipefail
build=$1 isolated_run=$2 sim_dropin=$3 virtual_clock=$4 make_jed=$5 sim_cli=$6 fusekit=$7
source "$(dirname "${BASH_SOURCE[0]}")/installed_prefix.sh"
require_tools mender mender-artifact
install_build "$build"
module=$prefix/share/mender/modules/v3/fusekit-cpld
generator=$prefix/bin/fusekit-cpld-artifact-gen
[[ -x "$module" && -x "$generator" ]] || { echo "FAILED: module or generator not installed"; exit 1; }
installed_fusekit=$prefix/sbin/fusekit
if [[ ! -x "$installed_fusekit" && "$fusekit" != none ]]; then cp "$fusekit" "$installed_fusekit"; fi

make_fuse_files "$make_jed"

# The generator: an artifact of a good file, none of a damaged one.
PATH=$PATH "$generator" -n new-cpld -t test-board -o "$scratch/new.mender" "$scratch/new.jed" \
  >/dev/null 2>"$scratch/gen.err" || fail "generator: $(cat "$scratch/gen.err")"
mender-artifact read "$scratch/new.mender" >"$scratch/read" 2>&1 || fail "artifact unreadable"
grep -q "Type: *fusekit-cpld" "$scratch/read" || fail "artifact payload type: $(cat "$scratch/read")"
grep -q "test-board" "$scratch/read" || fail "artifact device type: $(cat "$scratch/read")"
if "$generator" -n bad -t test-board -o "$scratch/refused.mender" "$scratch/damaged.jed" \
     >/dev/null 2>&1 || [[ -e "$scratch/refused.mender" ]]; then
  fail "generator made an artifact of a damaged fuse file"
fi
# What reaches a board anyway is refused by the module.
mender-artifact write module-image -T fusekit-cpld -f "$scratch/damaged.jed" -n damaged \
  -t test-board -o "$scratch/damaged.mender" >/dev/null 2>&1 || fail "mender-artifact write"

# The client's setup in the namespace: its own config, data folder, artifact_info and the
# installed module in the folder where the client looks for modules.
cat >"$scratch/client.sh" <<'INSIDE'
#!/bin/sh
# client.sh SCRATCH COMMAND...: mender standalone in this namespace; "-" separates commands.
s=$1
shift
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

# The module calls the installed fusekit; a wrapper in its place injects a fault into the update of
# ArtifactInstall only, never into the rollback's restore.
if [[ -x "$installed_fusekit" ]]; then
  mv "$installed_fusekit" "$installed_fusekit.real"
  cat >"$installed_fusekit" <<WRAP
#!/bin/sh
case "\$1" in
  update)
    if [ -n "\${INSTALL_FAULTS:-}\${INSTALL_KILL_AT_WAIT:-}" ]; then
      FUSEKIT_SIM_FAULTS=\${INSTALL_FAULTS:-} VIRTUAL_CLOCK_KILL_AT_WAIT=\${INSTALL_KILL_AT_WAIT:-} \
        "$installed_fusekit.real" "\$@"
      code=\$?
      # A power cut: the client (the module's parent) goes too.
      if [ -n "\${CUT_CLIENT:-}" ]; then
        client=\$(cut -d' ' -f4 /proc/\$PPID/stat)
        kill -9 \$PPID "\$client"
      fi
      exit \$code
    fi ;;
esac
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

# A damaged fuse file is refused before anything reaches the device.
fresh "$scratch/old.raw"
before=$(cksum <"$run/device.state")
client -- install "$scratch/damaged.mender"
[[ $status -ne 0 ]] || fail "damaged artifact: installed"
grep -q "refused" "$scratch/client.log" || fail "damaged artifact: no reason in the client's log: $(log)"
[[ "$(cksum <"$run/device.state")" == "$before" && ! -e "$run/report" ]] ||
  fail "damaged artifact: the device was reached"
[[ -e "$run/conf/i2c_cpld_update_status" ]] && fail "damaged artifact: status file written"

if [[ ! -x "$installed_fusekit" ]]; then
  echo "skipped: the fusekit program is not part of this tree; the generator and the refusal" \
       "passed, the device paths of the module (update, skip, rollback) were not run"
  exit $((failures > 0 ? 1 : 77))
fi

# A good artifact updates the device and is committed.
fresh "$scratch/old.raw"
client -- install "$scratch/new.mender" - commit
[[ $status -eq 0 ]] || fail "good artifact: client exit $status: $(log)"
holds "$scratch/new.raw" || fail "good artifact: the device does not hold the new image"
[[ "$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null)" == 02 ]] || fail "good artifact: status"
[[ -e "$run/var/bp_cpld_upgrade" ]] && fail "good artifact: marker left behind"
[[ "$(artifact_now)" == new-cpld ]] || fail "good artifact: the client reports $(artifact_now)"

# Already current: committed, nothing erased.
fresh "$scratch/new.raw"
client -- install "$scratch/new.mender" - commit
[[ $status -eq 0 ]] || fail "current device: client exit $status: $(log)"
holds "$scratch/new.raw" || fail "current device: the image is gone"
grep -q "transfers by opcode" "$run/report" || fail "current device: no device report"
grep -q "0E=" "$run/report" && fail "current device: erased: $(cat "$run/report")"

deployment=$run/var/lib/fusekit/mender
status_is() { [[ "$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null)" == "$1" ]]; }
result_has() { grep -q "$1" "$run/conf/cpld_update_result" 2>/dev/null; }
# Erased: no row, no USERCODE, DONE fuse clear.
erased() {
  ! grep -q '^\(cf\|ufm\) \|^done_fuse 1\|^usercode [^0 ]\|^usercode .*[1-9A-F]' "$run/device.state"
}

# A failure on the device is rolled back to the previous image, exactly; the files say the
# deployment failed (never "02") and that the previous configuration is back.
fresh "$scratch/old.raw"
client INSTALL_FAULTS=fail-opcode=0x70:100 -- install "$scratch/new.mender"
[[ $status -ne 0 ]] || fail "failing update: the client reported success"
grep -qi "rolling back" "$scratch/client.log" || fail "failing update: no rollback: $(log)"
holds "$scratch/old.raw" || fail "failing update: the device does not hold the previous image"
[[ "$(artifact_now)" == original ]] || fail "failing update: the client reports $(artifact_now)"
status_is 05 || fail "failing update: status $(cat "$run/conf/i2c_cpld_update_status")"
result_has "The update to new-cpld failed: .*; the previous configuration is back" ||
  fail "failing update: result $(cat "$run/conf/cpld_update_result")"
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
cp "$deployment/backup.jed" "$scratch/first-backup.jed" 2>/dev/null
client INSTALL_FAULTS=fail-opcode=0x70:200 -- install "$scratch/new.mender"
[[ $status -ne 0 ]] || fail "cut, then a failing install: the client reported success"
holds "$scratch/old.raw" || fail "cut, then a failing install: the previous image is not back: $(log)"
status_is 05 || fail "cut, then a failing install: status"
result_has "previous configuration is back" || fail "cut, then a failing install: result"

# A power cut in the middle of the install (the module, fusekit and the client killed while CF
# rows are programmed), then what the client is asked next: a commit finds nothing to commit,
# and the install run again completes, reusing the first backup (the device holds no
# configuration to read any more). The commit ends the deployment and its backup goes.
fresh "$scratch/old.raw"
client INSTALL_FAULTS=signal=0x70:100:9 CUT_CLIENT=1 -- install "$scratch/new.mender"
holds "$scratch/new.raw" && fail "power cut: the install was not cut off"
cp "$deployment/backup.jed" "$scratch/first-backup.jed" 2>/dev/null ||
  fail "power cut: no backup kept outside the client's folder"
client -- commit - install "$scratch/new.mender"
cmp -s "$deployment/backup.jed" "$scratch/first-backup.jed" ||
  fail "power cut: the install run again replaced the first backup"
client -- commit
holds "$scratch/new.raw" || fail "power cut: the device does not hold the new image: $(log)"
[[ "$(artifact_now)" == new-cpld ]] || fail "power cut: the client reports $(artifact_now)"
[[ -e "$deployment" ]] && fail "power cut: the deployment's folder outlived the commit"
status_is 02 || fail "power cut: status after the install run again"

# A power cut in the install (the module, fusekit and the client killed) at each point of the
# update, then the boot step: after the erase, the deployment is restored to its backup (what its
# rollback would do), the files say "05" with who started the update, and the record is gone;
# before it, there is no record and the boot step sends nothing. The client then has nothing to
# commit or roll back, a rollback of the module erases nothing, and an install after it
# completes.
record=$run/var/lib/fusekit/interrupted-update
for point in "backup read:INSTALL_FAULTS=signal=0x73:1000:9" \
             "right after the erase:INSTALL_FAULTS=signal=0x70:1:9" \
             "mid CF:INSTALL_FAULTS=signal=0x70:100:9" \
             "mid UFM:INSTALL_FAULTS=signal=0x70:3500:9" \
             "the hold:INSTALL_KILL_AT_WAIT=5000000"; do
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
  mkdir -p "$scratch/workdir/files" "$scratch/workdir/tmp"
  run_on_board -- "$module" ArtifactRollback "$scratch/workdir"
  [[ $status -eq 0 ]] || fail "cut at $where, then the module's rollback: exit $status"
  grep -q "0E=" "$run/report" && fail "cut at $where, then the module's rollback: erased"
  holds "$scratch/old.raw" || fail "cut at $where, then the module's rollback: the previous image is gone"
  client -- install "$scratch/new.mender" - commit
  holds "$scratch/new.raw" && status_is 02 || fail "cut at $where, then an install: not installed: $(log)"
done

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
CASES

[[ $failures -eq 0 ]] && echo "the Mender update module: all checks passed"
exit $((failures > 0))
