#!/usr/bin/env bash
# The SWUpdate handler fusekit-cpld and the image generator, as cmake --install puts them in place,
# run by Debian's real swupdate (swupdate -k CERT -i IMAGE.swu, signed with a certificate the test
# makes) in a private mount namespace with its own /etc/hwrevision, against the simulated device.
#
#   swupdate_handler_test.sh BUILD_DIR ISOLATED_RUN SIM_DROPIN_DIR VIRTUAL_CLOCK_LIBRARY MAKE_JED
#                            SIM_CLI FUSEKIT
# FUSEKIT: the fusekit program of this build, or "none" when the tree has none. Exits 77
# (skipped) where no private mount namespace can be made, or swupdate is not installed.
set -uo pipefail
build=$1 isolated_run=$2 sim_dropin=$3 virtual_clock=$4 make_jed=$5 sim_cli=$6 fusekit=$7
source "$(dirname "${BASH_SOURCE[0]}")/installed_prefix.sh"
require_tools swupdate openssl cpio
install_build "$build"
generator=$prefix/bin/fusekit-cpld-swu-gen
handler_dir=$prefix/share/lua/5.3
[[ -x "$generator" && -f "$handler_dir/fusekit_cpld_handler.lua" ]] ||
  { echo "FAILED: handler or generator not installed"; exit 1; }
installed_fusekit=$prefix/sbin/fusekit
if [[ ! -x "$installed_fusekit" && "$fusekit" != none ]]; then cp "$fusekit" "$installed_fusekit"; fi

make_fuse_files "$make_jed"

# A signing certificate of the test's own, as the board's swupdate accepts it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$scratch/key.pem" -out "$scratch/cert.pem" \
  -days 2 -subj /CN=fusekit-test -addext keyUsage=digitalSignature \
  -addext extendedKeyUsage=emailProtection >/dev/null 2>&1 || { echo "FAILED: openssl"; exit 1; }

# The board is revision 1.2 (its /etc/hwrevision below); the image says so, and its version.
"$generator" -k "$scratch/key.pem" -c "$scratch/cert.pem" -r 1.2 -v 2.1.0 -o "$scratch/new.swu" \
  "$scratch/new.jed" >/dev/null 2>"$scratch/gen.err" || fail "generator: $(cat "$scratch/gen.err")"
[[ "$(cpio -t --quiet <"$scratch/new.swu" | paste -sd ' ')" == \
   "sw-description sw-description.sig cpld.jed" ]] || fail "image layout"
(cd "$scratch" && cpio -i --quiet --to-stdout sw-description <new.swu) >"$scratch/sw-description"
grep -q 'version = "2.1.0";' "$scratch/sw-description" || fail "image version: $(cat "$scratch/sw-description")"
[[ -e "$scratch/new.swu.tmp" ]] && fail "generator: its unfinished image was left behind"
# Without -v, the version is 1.0.0.
"$generator" -k "$scratch/key.pem" -c "$scratch/cert.pem" -r 1.2 -o "$scratch/default.swu" \
  "$scratch/new.jed" >/dev/null 2>&1 || fail "generator without -v"
(cd "$scratch" && cpio -i --quiet --to-stdout sw-description <default.swu) |
  grep -q 'version = "1.0.0";' || fail "generator: the default version is not 1.0.0"
if "$generator" -k "$scratch/key.pem" -c "$scratch/cert.pem" -r 1.2 -o "$scratch/refused.swu" \
     "$scratch/damaged.jed" >/dev/null 2>&1 || [[ -e "$scratch/refused.swu" ]]; then
  fail "generator made an image of a damaged fuse file"
fi
# What reaches a board anyway is refused by the handler: the same image, made by hand, its file
# under another name.
mkdir "$scratch/damaged"
cp "$scratch/damaged.jed" "$scratch/damaged/cpld_v2.jed"
sed -e "s/@SHA256@/$(sha256sum "$scratch/damaged.jed" | cut -d' ' -f1)/" -e 's/\[ "1.0" \]/[ "1.2" ]/' \
  -e 's/"cpld.jed"/"cpld_v2.jed"/' \
  "$prefix/share/fusekit/swupdate/sw-description.example" >"$scratch/damaged/sw-description"
(cd "$scratch/damaged" &&
  openssl cms -sign -in sw-description -out sw-description.sig -signer "$scratch/cert.pem" \
    -inkey "$scratch/key.pem" -outform DER -nosmimecap -binary &&
  printf '%s\n' sw-description sw-description.sig cpld_v2.jed | cpio -o -H crc --quiet \
    >"$scratch/damaged.swu") || fail "hand-made image"

# swupdate in the namespace: its own /etc with hwrevision, the handler on the Lua path.
mkdir -p "$scratch/lua"
echo 'require("fusekit_cpld_handler")' >"$scratch/lua/swupdate_handlers.lua"
cat >"$scratch/swupdate.sh" <<INSIDE
#!/bin/sh
# swupdate.sh IMAGE
mkdir -p "$scratch/etc" "$scratch/tmp"
cp -a /etc/. "$scratch/etc/"
echo "test-board 1.2" >"$scratch/etc/hwrevision"
mount --bind "$scratch/etc" /etc
export LUA_PATH="$scratch/lua/?.lua;$handler_dir/?.lua;;" TMPDIR="$scratch/tmp"
exec swupdate -v -k "$scratch/cert.pem" -i "\$1"
INSIDE

# The handler calls the installed fusekit; a wrapper in its place injects faults into the update
# (INSTALL_...) or into the restore that puts the backup back (RESTORE_FAULTS), and cuts the power
# after the one that CUT_ALL names.
if [[ -x "$installed_fusekit" ]]; then
  mv "$installed_fusekit" "$installed_fusekit.real"
  cat >"$installed_fusekit" <<WRAP
#!/bin/sh
case "\$1" in
  update)
    [ -n "\${INSTALL_FAULTS:-}" ] && export FUSEKIT_SIM_FAULTS="\$INSTALL_FAULTS"
    [ -n "\${INSTALL_KILL_AT_WAIT:-}" ] && export VIRTUAL_CLOCK_KILL_AT_WAIT="\$INSTALL_KILL_AT_WAIT" ;;
  restore)
    [ -n "\${RESTORE_FAULTS:-}" ] && export FUSEKIT_SIM_FAULTS="\$RESTORE_FAULTS" ;;
esac
if [ "\${CUT_ALL:-}" = "\$1" ]; then
  "$installed_fusekit.real" "\$@"
  code=\$?
  # A power cut: swupdate (the parent of the shell that runs this) goes too.
  kill -9 "\$(cut -d' ' -f4 /proc/\$PPID/stat)" \$PPID
  exit \$code
fi
exec "$installed_fusekit.real" "\$@"
WRAP
  chmod +x "$installed_fusekit"
fi

run=$scratch/run
fresh() {  # [IMAGE]
  rm -rf "$run" "$scratch/etc" "$scratch/tmp"
  mkdir -p "$run/var" "$run/conf"
  "$sim_cli" init "$run/device.state" ${1:+"$1"} >/dev/null
}
install_image() {  # IMAGE [NAME=VALUE...]
  local image=$1
  shift
  run_on_board "$@" -- /bin/sh "$scratch/swupdate.sh" "$image"
}
log() { grep -v 'print_registered_handlers\|TRACE' "$scratch/out" | tail -12; }
state_dir=$run/var/lib/fusekit/swupdate
# What the handler's folder holds ("" for nothing): the copies of fuse files never stay.
left() { [[ "$(ls -A "$state_dir" 2>/dev/null | paste -sd' ')" == "$1" ]] || fail "$2: the handler's folder holds: $(ls -A "$state_dir")"; }

# A damaged fuse file is refused before anything reaches the device.
fresh "$scratch/old.raw"
before=$(cksum <"$run/device.state")
install_image "$scratch/damaged.swu"
[[ $status -ne 0 ]] || fail "damaged file: installed"
grep -q "cpld_v2.jed refused: fuseupdate would not program it" "$scratch/out" ||
  fail "damaged file: no reason given: $(log)"
[[ "$(cksum <"$run/device.state")" == "$before" && ! -e "$run/report" ]] ||
  fail "damaged file: the device was reached"
left "" "damaged file"

if [[ ! -x "$installed_fusekit" ]]; then
  echo "skipped: the fusekit program is not part of this tree; the generator and the refusal" \
       "passed, the device paths of the handler (update, skip, failure) were not run"
  exit $((failures > 0 ? 1 : 77))
fi

# A good image updates the device.
fresh "$scratch/old.raw"
install_image "$scratch/new.swu"
[[ $status -eq 0 ]] || fail "good image: swupdate exit $status: $(log)"
holds "$scratch/new.raw" || fail "good image: the device does not hold the new image"
[[ "$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null)" == 02 ]] || fail "good image: status"
grep -q "fusekit-cpld: The device now holds /var/lib/fusekit/swupdate/cpld.jed\.$" "$scratch/out" ||
  fail "good image: fusekit's sentence is not in swupdate's output: $(log)"
left "" "good image"

# Already current: success, nothing erased.
fresh "$scratch/new.raw"
install_image "$scratch/new.swu"
[[ $status -eq 0 ]] || fail "current device: swupdate exit $status: $(log)"
grep -q "transfers by opcode" "$run/report" || fail "current device: no device report"
grep -q "0E=" "$run/report" && fail "current device: erased: $(cat "$run/report")"
holds "$scratch/new.raw" || fail "current device: the image is gone"
grep -q "fusekit-cpld: the device already holds cpld.jed: nothing erased" "$scratch/out" ||
  fail "current device: the skip is not said: $(log)"
left "" "current device"
status_is() { [[ "$(cat "$run/conf/i2c_cpld_update_status" 2>/dev/null)" == "$1" ]]; }
result_has() { grep -q "$1" "$run/conf/cpld_update_result" 2>/dev/null; }
erased() { ! grep -q '^\(cf\|ufm\) \|^done_fuse 1' "$run/device.state"; }

# A failure on the device: swupdate fails, the device holds its previous image again, and the
# files say the update failed and the previous configuration is back, never "02".
fresh "$scratch/old.raw"
install_image "$scratch/new.swu" INSTALL_FAULTS=fail-opcode=0x70:100
[[ $status -ne 0 ]] || fail "failing update: swupdate reported success"
grep -q "update to cpld.jed failed (fusekit exit status [0-9]*); restoring the backup taken before it" "$scratch/out" &&
  grep -q "ERROR : fusekit-cpld: The update to cpld.jed failed (fusekit exit status [0-9]*); the previous configuration is back$" \
    "$scratch/out" || fail "failing update: no reason given: $(log)"
holds "$scratch/old.raw" || fail "failing update: the device does not hold the previous image"
status_is 05 || fail "failing update: status $(cat "$run/conf/i2c_cpld_update_status")"
result_has "failed (fusekit exit status [0-9]*); the previous configuration is back" ||
  fail "failing update: result $(cat "$run/conf/cpld_update_result")"
left "" "failing update"
[[ "$(stat -c %a "$state_dir")" == 700 ]] || fail "the handler's folder is not private"

# A blank device (no previous configuration): the failure leaves it erased, DONE clear, and says so.
fresh
install_image "$scratch/new.swu" INSTALL_FAULTS=fail-opcode=0x70:100
[[ $status -ne 0 ]] || fail "blank device: swupdate reported success"
erased || fail "blank device: not erased"
result_has "no previous configuration to restore" || fail "blank device: result"
grep -q "previous configuration is back" "$scratch/out" && fail "blank device: claims a restore"
grep -q "there was no previous configuration: the device is left erased" "$scratch/out" ||
  fail "blank device: not said: $(log)"
left "" "blank device"

# The update lock held by another update, with a backup kept from a cut install (in the folder
# that FUSEKIT_STATE_DIR names): swupdate fails, nothing is sent, no file is written, and the kept
# backup stays as it was.
fresh "$scratch/old.raw"
mkdir -p "$run/var/lib/board/swupdate"
cp "$scratch/old.jed" "$run/var/lib/board/swupdate/backup.jed"
exec 9>"$run/var/fuseupdate.lock"
flock 9
install_image "$scratch/new.swu" FUSEKIT_STATE_DIR=/var/lib/board
exec 9>&-
[[ $status -ne 0 ]] || fail "lock held: swupdate reported success"
grep -q "is kept: /var/lib/board/swupdate/backup.jed" "$scratch/out" &&
  grep -q "update to cpld.jed failed (fusekit exit status 75); nothing was erased" "$scratch/out" ||
  fail "lock held: not said: $(log)"
[[ -e "$run/report" || -e "$run/conf/i2c_cpld_update_status" ]] && fail "lock held: device reached or files written"
cmp -s "$run/var/lib/board/swupdate/backup.jed" "$scratch/old.jed" || fail "lock held: the kept backup changed"
[[ "$(ls -A "$run/var/lib/board/swupdate")" == backup.jed && ! -e "$state_dir" ]] ||
  fail "lock held: the handler's folder holds $(ls -A "$run/var/lib/board/swupdate")"

# After a cut: the backup that the cut install left is the one restored, never a read of the
# half-programmed device, and it is used by the install run again.
fresh "$scratch/new.raw"
mkdir -p "$state_dir"
cp "$scratch/old.jed" "$state_dir/backup.jed"
sed -i 's/^done_fuse 1/done_fuse 0/; s/^done 1/done 0/' "$run/device.state"
install_image "$scratch/new.swu" INSTALL_FAULTS=fail-opcode=0x70:100
holds "$scratch/old.raw" || fail "after a cut: the first backup was not the one restored: $(log)"
status_is 05 || fail "after a cut: status"
# The same without a fault completes, and the deployment's backup goes.
fresh "$scratch/new.raw"
mkdir -p "$state_dir"
cp "$scratch/old.jed" "$state_dir/backup.jed"
sed -i 's/^done_fuse 1/done_fuse 0/; s/^done 1/done 0/' "$run/device.state"
install_image "$scratch/new.swu"
[[ $status -eq 0 ]] || fail "after a cut, installed again: swupdate exit $status: $(log)"
holds "$scratch/new.raw" || fail "after a cut, installed again: not the new image"
left "" "after a cut, installed again"

# A failure whose restore fails too: swupdate fails, saying the backup is kept, and it is. The
# install run again fails the same way but its restore is cut by a power cut (fusekit and
# swupdate killed): the boot step puts the backup back, and the image installed once more
# reuses it and completes.
fresh "$scratch/old.raw"
install_image "$scratch/new.swu" INSTALL_FAULTS=fail-opcode=0x70:100 RESTORE_FAULTS=fail-opcode=0x70:100
[[ $status -ne 0 ]] || fail "failing restore: swupdate reported success"
grep -q "the backup could not be put back (fusekit exit status [0-9]*), it is kept in /var/lib/fusekit/swupdate/backup.jed" \
  "$scratch/out" || fail "failing restore: not said: $(log)"
status_is 05 || fail "failing restore: status"
left "backup.jed" "failing restore"
cp "$state_dir/backup.jed" "$scratch/kept.jed"
install_image "$scratch/new.swu" INSTALL_FAULTS=fail-opcode=0x70:100 RESTORE_FAULTS=signal=0x70:100:9 CUT_ALL=restore
grep -qx "origin=swupdate" "$run/var/lib/fusekit/interrupted-update" 2>/dev/null ||
  fail "cut restore: no update record of swupdate's"
run_on_board -- "$installed_fusekit.real" recover
[[ $status -eq 0 ]] || fail "cut restore, boot step: exit $status: $(cat "$scratch/out")"
holds "$scratch/old.raw" && status_is 05 &&
  result_has "(started by swupdate) did not end; finished at boot; the previous configuration is back" ||
  fail "cut restore, boot step: result $(cat "$run/conf/cpld_update_result" 2>/dev/null)"
cmp -s "$state_dir/backup.jed" "$scratch/kept.jed" || fail "cut restore, boot step: the backup changed"
install_image "$scratch/new.swu"
[[ $status -eq 0 ]] && holds "$scratch/new.raw" && status_is 02 ||
  fail "cut restore, installed again: not the new image: $(log)"
grep -q "the backup of an install that did not end is kept" "$scratch/out" ||
  fail "cut restore, installed again: the kept backup was not reused: $(log)"

# A power cut in the install (fusekit and swupdate killed) at each point of the update, then the
# boot step: after the erase the backup is back, the files say "05" with who started the
# update, the record is gone; before it there is no record and the boot step sends nothing. The
# image installed again then completes (reusing a kept backup).
record=$run/var/lib/fusekit/interrupted-update
for point in "${engine_cut_points[@]}"; do
  where=${point%%:*}
  fresh "$scratch/old.raw"
  install_image "$scratch/new.swu" "${point#*:}" CUT_ALL=update
  [[ $status -eq 137 ]] || fail "cut at $where: swupdate was not cut off (exit $status)"
  holds "$scratch/new.raw" && [[ "$where" != "the hold" ]] && fail "cut at $where: not cut off"
  if [[ "$where" == "backup read" ]]; then
    [[ -e "$record" ]] && fail "cut at $where: a record before the erase"
    [[ -e "$run/conf/i2c_cpld_update_status" ]] && fail "cut at $where: status file written"
  else
    grep -qx "origin=swupdate" "$record" 2>/dev/null || fail "cut at $where: no update record of swupdate's"
  fi
  run_on_board FUSEKIT_SIM_TRANSCRIPT="$run/transcript" -- "$installed_fusekit.real" recover
  [[ $status -eq 0 ]] || fail "cut at $where, boot step: exit $status: $(cat "$scratch/out")"
  holds "$scratch/old.raw" || fail "cut at $where, boot step: the previous image is not back"
  if [[ "$where" == "backup read" ]]; then
    [[ -s "$run/transcript" ]] && fail "cut at $where, boot step: sent $(head -2 "$run/transcript")"
  else
    status_is 05 || fail "cut at $where, boot step: status"
    result_has "(started by swupdate) did not end; finished at boot; the previous configuration is back" ||
      fail "cut at $where, boot step: result $(cat "$run/conf/cpld_update_result")"
    [[ -e "$state_dir/backup.jed" ]] || fail "cut at $where, boot step: the backup is gone"
  fi
  [[ -e "$record" || -e "$run/var/bp_cpld_upgrade" ]] &&
    fail "cut at $where, boot step: record or marker left behind"
  install_image "$scratch/new.swu"
  [[ $status -eq 0 ]] || fail "cut at $where, installed again: swupdate exit $status: $(log)"
  holds "$scratch/new.raw" && status_is 02 || fail "cut at $where, installed again: not the new image"
  kept=no
  grep -q "the backup of an install that did not end is kept" "$scratch/out" && kept=yes
  [[ $kept == $([[ "$where" == "backup read" ]] && echo no || echo yes) ]] ||
    fail "cut at $where, installed again: backup kept: $kept"
  left "" "cut at $where, installed again"
done

[[ $failures -eq 0 ]] && echo "the SWUpdate handler: all checks passed"
exit $((failures > 0))
