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

"$generator" -k "$scratch/key.pem" -c "$scratch/cert.pem" -r 1.0 -o "$scratch/new.swu" \
  "$scratch/new.jed" >/dev/null 2>"$scratch/gen.err" || fail "generator: $(cat "$scratch/gen.err")"
[[ "$(cpio -t --quiet <"$scratch/new.swu" | paste -sd ' ')" == \
   "sw-description sw-description.sig cpld.jed" ]] || fail "image layout"
if "$generator" -k "$scratch/key.pem" -c "$scratch/cert.pem" -r 1.0 -o "$scratch/refused.swu" \
     "$scratch/damaged.jed" >/dev/null 2>&1 || [[ -e "$scratch/refused.swu" ]]; then
  fail "generator made an image of a damaged fuse file"
fi
# What reaches a board anyway is refused by the handler: the same image, made by hand.
mkdir "$scratch/damaged"
cp "$scratch/damaged.jed" "$scratch/damaged/cpld.jed"
sed "s/@SHA256@/$(sha256sum "$scratch/damaged.jed" | cut -d' ' -f1)/" \
  "$prefix/share/fusekit/swupdate/sw-description.example" >"$scratch/damaged/sw-description"
(cd "$scratch/damaged" &&
  openssl cms -sign -in sw-description -out sw-description.sig -signer "$scratch/cert.pem" \
    -inkey "$scratch/key.pem" -outform DER -nosmimecap -binary &&
  printf '%s\n' sw-description sw-description.sig cpld.jed | cpio -o -H crc --quiet \
    >"$scratch/damaged.swu") || fail "hand-made image"

# swupdate in the namespace: its own /etc with hwrevision, the handler on the Lua path.
mkdir -p "$scratch/lua"
echo 'require("fusekit_cpld_handler")' >"$scratch/lua/swupdate_handlers.lua"
cat >"$scratch/swupdate.sh" <<INSIDE
#!/bin/sh
# swupdate.sh IMAGE
mkdir -p "$scratch/etc" "$scratch/tmp"
cp -a /etc/. "$scratch/etc/"
echo "test-board 1.0" >"$scratch/etc/hwrevision"
mount --bind "$scratch/etc" /etc
export LUA_PATH="$scratch/lua/?.lua;$handler_dir/?.lua;;" TMPDIR="$scratch/tmp"
exec swupdate -v -k "$scratch/cert.pem" -i "\$1"
INSIDE

# The handler calls the installed fusekit; a wrapper in its place injects a fault into the update
# that takes the backup only, never into the one that programs the backup again.
if [[ -x "$installed_fusekit" ]]; then
  mv "$installed_fusekit" "$installed_fusekit.real"
  cat >"$installed_fusekit" <<WRAP
#!/bin/sh
case "\$*" in
  *--backup*) [ -n "\${INSTALL_FAULTS:-}" ] && export FUSEKIT_SIM_FAULTS="\$INSTALL_FAULTS" ;;
esac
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

# A damaged fuse file is refused before anything reaches the device.
fresh "$scratch/old.raw"
before=$(cksum <"$run/device.state")
install_image "$scratch/damaged.swu"
[[ $status -ne 0 ]] || fail "damaged file: installed"
grep -q "refused" "$scratch/out" || fail "damaged file: no reason given: $(log)"
[[ "$(cksum <"$run/device.state")" == "$before" && ! -e "$run/report" ]] ||
  fail "damaged file: the device was reached"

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

# Already current: success, nothing erased.
fresh "$scratch/new.raw"
install_image "$scratch/new.swu"
[[ $status -eq 0 ]] || fail "current device: swupdate exit $status: $(log)"
grep -q "transfers by opcode" "$run/report" || fail "current device: no device report"
grep -q "0E=" "$run/report" && fail "current device: erased: $(cat "$run/report")"
holds "$scratch/new.raw" || fail "current device: the image is gone"

# A failure on the device: swupdate fails, and the device holds its previous image again.
fresh "$scratch/old.raw"
install_image "$scratch/new.swu" INSTALL_FAULTS=fail-opcode=0x70:100
[[ $status -ne 0 ]] || fail "failing update: swupdate reported success"
grep -q "update failed" "$scratch/out" || fail "failing update: no reason given: $(log)"
holds "$scratch/old.raw" || fail "failing update: the device does not hold the previous image"

[[ $failures -eq 0 ]] && echo "the SWUpdate handler: all checks passed"
exit $((failures > 0))
