# The kernel stage's scenarios, run by the guest's init with /dev/i2c-5 on the simulated device.
# Before each, a one-byte write to the adapter's control address 0x7E (a reserved address, where
# no slave can be) selects the device's settings for it (the host's scenario files 1 to 8,
# scripts/test-kernel.sh). Each prints one line "@@fusekit result NAME pass" or "... fail:
# REASONS"; the host reads them and checks the device's side (state, transcripts, reports).

failures=""
expect() {  # WHAT COMMAND...: WHAT is a failure unless COMMAND succeeds
  what=$1
  shift
  "$@" || failures="$failures; $what"
}
report() {
  if [ -z "$failures" ]; then say "result $1 pass"; else say "result $1 fail: ${failures#; }"; fi
  failures=""
}
content() { cat "$1" 2>/dev/null || echo "(absent)"; }
now() { cut -d' ' -f1 /proc/uptime; }
use_scenario() {
  i2ctransfer -a -y 5 w1@0x7e "$1" || say "result $2 fail: the adapter refused scenario $1"
}
clear_files() { rm -f /conf/* /var/i2c_cpld_update_progress /var/bp_cpld_upgrade; }

# 1. A complete update: status 02, progress 100 with the marker during the 7 s hold (which a
# SIGTERM ends early, as documented), then progress 0, no marker, no result file.
use_scenario 1 update
clear_files
start=$(now)
fuseupdate >/tmp/update.out 2>/tmp/update.err &
pid=$!
# Shell builtins only while it runs: under emulation every process started here would take the
# guest's one CPU from the update.
status=""
while [ "$status" != 02 ] && kill -0 $pid 2>/dev/null; do
  sleep 0.2
  read -r status </conf/i2c_cpld_update_status 2>/dev/null
done
end=$(now)
expect "progress $(content /var/i2c_cpld_update_progress) during the hold, not 100" \
  [ "$(content /var/i2c_cpld_update_progress)" = 100 ]
expect "no marker during the hold" [ -e /var/bp_cpld_upgrade ]
kill -TERM $pid 2>/dev/null
wait $pid
status=$?
expect "exit status $status" [ $status -eq 0 ]
expect "status $(content /conf/i2c_cpld_update_status)" [ "$(content /conf/i2c_cpld_update_status)" = 02 ]
expect "progress $(content /var/i2c_cpld_update_progress) after the hold" \
  [ "$(content /var/i2c_cpld_update_progress)" = 0 ]
expect "marker left" [ ! -e /var/bp_cpld_upgrade ]
expect "result file written" [ ! -e /conf/cpld_update_result ]
expect "no PASS banner" grep -q 'PASS!' /tmp/update.out
say "time update $start $end"
report update

# 2. fusekit verify: the device holds the fuse file.
use_scenario 2 verify
fusekit verify /var/cpld.jed >/tmp/verify.out 2>&1
status=$?
expect "exit status $status: $(tail -n 1 /tmp/verify.out)" [ $status -eq 0 ]
expect "no 'holds' in its output" grep -q 'The device holds /var/cpld.jed, with DONE set' /tmp/verify.out
report verify

# 3 and 4 on the x86-64 guest only: they read the device as verify does, through the same
# kernel path, and under emulation the ARM guest would spend most of a minute on them.
if [ "$(uname -m)" = x86_64 ]; then
  # 3. fusekit read, then the fuse file read back against the one programmed: the same fuses,
  # USERCODE and FEABITS (fusekit-check-jed's account of both, but for the name and the file's
  # own transmission checksum).
  use_scenario 3 read
  fusekit read /var/back.jed >/tmp/read.out 2>&1
  status=$?
  expect "exit status $status: $(tail -n 1 /tmp/read.out)" [ $status -eq 0 ]
  fusekit-check-jed /var/cpld.jed | grep -v -e '^file:' -e '^transmission checksum:' >/tmp/programmed
  fusekit-check-jed /var/back.jed | grep -v -e '^file:' -e '^transmission checksum:' >/tmp/read-back
  expect "the file read back differs: $(diff /tmp/programmed /tmp/read-back | grep '^[-+][^-+]' | head -n 2 | tr '\n' ' ')" \
    cmp -s /tmp/programmed /tmp/read-back
  expect "fusekit-check-jed found no fuse checksum" grep -q '^fuse checksum:' /tmp/read-back
  report read

  # 4. fusekit update --if-different: the device holds the file, nothing is erased (the host
  # checks the device's count of erase commands).
  use_scenario 4 if-different
  fusekit update /var/cpld.jed --if-different >/tmp/skip.out 2>&1
  status=$?
  expect "exit status $status: $(tail -n 1 /tmp/skip.out)" [ $status -eq 0 ]
  expect "no 'nothing to do' in its output" grep -q 'nothing to do, nothing erased' /tmp/skip.out
  report if-different
fi

# 5. A CF row that reads back wrong (a fresh device): verification fails, the clean-up erases,
# status 05, the result text, exit status 27. On the x86-64 guest only: a failed verification
# takes the kernel path of a complete update (6517 transfers), and the ARM guest, about twice as
# slow under emulation, would spend half a minute on it; scenario 8 is its device fault.
if [ "$(uname -m)" = x86_64 ]; then
  use_scenario 5 corrupt-cf
  clear_files
  fuseupdate >/tmp/fault.out 2>/tmp/fault.err
  status=$?
  expect "exit status $status" [ $status -eq 27 ]
  expect "status $(content /conf/i2c_cpld_update_status)" [ "$(content /conf/i2c_cpld_update_status)" = 05 ]
  expect "result $(content /conf/cpld_update_result)" grep -q "CF doesn't match" /conf/cpld_update_result
  expect "marker left" [ ! -e /var/bp_cpld_upgrade ]
  report corrupt-cf
fi

# expect_failed_update NAME EXIT_STATUS CODE TEXT: fuseupdate fails with EXIT_STATUS, its
# diagnostics carry the bus error CODE as the kernel gave it, status 05, TEXT in the result file.
expect_failed_update() {
  clear_files
  fuseupdate >"/tmp/$1.out" 2>"/tmp/$1.err"
  status=$?
  expect "exit status $status" [ $status -eq "$2" ]
  expect "no $3 in its diagnostics: $(head -n 1 "/tmp/$1.err")" \
    grep -q "I2C bus IO error, code: $3" "/tmp/$1.err"
  expect "status $(content /conf/i2c_cpld_update_status)" \
    [ "$(content /conf/i2c_cpld_update_status)" = 05 ]
  expect "result $(content /conf/cpld_update_result)" grep -q "$4" /conf/cpld_update_result
}

# 6. Nobody answers at 0x40 (the device is at 0x41): the kernel's ENXIO (-6) reaches the
# library, and fuseupdate stops at the device check (exit status 6, status 05, its text).
use_scenario 6 no-answer
expect_failed_update nak 6 0xfffffffa 'Fail to check device ID match'
i2ctransfer -y 5 w4@0x40 0xE0 0 0 0 r4 >/tmp/nak-raw.out 2>&1
expect "a raw transfer to 0x40 said: $(cat /tmp/nak-raw.out)" \
  grep -q 'No such device or address' /tmp/nak-raw.out
report no-answer

# 7. fusekit probe on another address (the device at 0x41 holds the image: DONE); at 0x40
# nobody answers, and probe cannot tell (exit status 3).
use_scenario 7 probe
fusekit probe --bus 5 --address 0x41 >/tmp/probe.out 2>&1
status=$?
expect "exit status $status at 0x41: $(tail -n 1 /tmp/probe.out)" [ $status -eq 0 ]
expect "no 'done' from the device at 0x41" \
  grep -q 'Device 0x012BB043 on bus 5 at 0x41: done' /tmp/probe.out
fusekit probe --bus 5 --address 0x40 >/tmp/probe40.out 2>&1
status=$?
expect "exit status $status at 0x40" [ $status -eq 3 ]
report probe

# 8. The device refuses the 5th row it is sent (the adapter fails the request, as for a byte
# that is not acknowledged): the kernel's EIO (-5) reaches the library; fuseupdate cleans up,
# status 05, "Fail to program configuration flash page", exit status 22.
use_scenario 8 refused-row
expect_failed_update refused 22 0xfffffffb 'Fail to program configuration flash page'
report refused-row
