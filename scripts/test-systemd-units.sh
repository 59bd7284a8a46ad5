#!/usr/bin/env bash
# Boots the packaged units as a board's image boots them: fusekit's Debian packages installed
# into a minimal Debian root, fuseupdate.path and fusekit-recover.service enabled there, and the
# root booted with a real systemd as PID 1 of a container (systemd-nspawn). The units' programs
# talk to the simulated device (the fusekit-sim package's drop-in I2C library, its state file in
# the root) with the virtual clock preloaded: drop-ins that only this test writes give them that
# environment and shorten the dropped-file script's pauses; the units themselves are the
# package's. On that "board":
#   1. a file dropped at /var/cpld.jed is installed (status "02", the file moved to .installed);
#   2. installing the packages again (an upgrade) leaves the enabled watcher active, and it is
#      neither stopped nor restarted;
#   3. a file dropped while another update holds the lock is left alone through more starts of
#      the service in a few seconds than systemd's default start limit allows, and installed
#      once the lock is released, the watcher active all along;
#   4. an update frozen mid-CF and cut off with the whole container (a power cut) is finished at
#      the next boot by fusekit-recover.service, before the watcher starts anything.
#
#   scripts/test-systemd-units.sh --make-root ROOT
#   scripts/test-systemd-units.sh --debs DIR --virtual-clock LIBRARY [--root ROOT] [--keep]
#
#   --make-root ROOT         only make the minimal Debian root (mmdebstrap, from the network), so
#                            that scripts/test.sh can make it while the builds run
#   --debs DIR               the native packages (scripts/test-packages.sh --debs DIR)
#   --virtual-clock LIBRARY  the virtual clock (build/tests/libvirtualclock.so)
#   --root ROOT              a root made by --make-root, used up here; without it one is made
#   --keep                   keep the work folder (with the root, when this made it)
#
# Everything runs in a private mount namespace with its own /run (systemd-nspawn keeps its state
# there); the container has its own /dev (no I2C bus) and no network. Needs root. Exits 77
# (skipped) when systemd-nspawn, nsenter or mmdebstrap is not installed, or no private mount
# namespace can be made.
set -euo pipefail
cd "$(dirname "$0")/.."

# A minimal Debian 12 with systemd as init, as a board's image has (mmdebstrap ROOT after
# these), made in a mount namespace of its own: nothing mmdebstrap mounts can outlive it.
mirror=${FUSEKIT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
make_root=(unshare -m --propagation private mmdebstrap --quiet --variant=minbase
           --include=systemd,systemd-sysv,dbus bookworm)
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main"
         "deb ${mirror%/debian}/debian-security bookworm-security main")

if [[ "${1:-}" == --make-root ]]; then
  command -v mmdebstrap >/dev/null || { echo "skipped: mmdebstrap is not installed"; exit 77; }
  # mmdebstrap in this process's place, so that whoever started it can stop it by its id.
  exec "${make_root[@]}" "${2:?--make-root needs a folder}" "${sources[@]}"
fi

if [[ "${1:-}" != --inside ]]; then
  debs="" clock="" root="" keep=0
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --debs) debs=$(realpath "$2"); shift 2 ;;
      --virtual-clock) clock=$(realpath "$2"); shift 2 ;;
      --root) root=$(realpath "$2"); shift 2 ;;
      --keep) keep=1; shift ;;
      *) echo "test-systemd-units: unknown argument $1" >&2; exit 2 ;;
    esac
  done
  [[ $(id -u) -eq 0 ]] || { echo "test-systemd-units: run as root (dpkg, mounts, containers)" >&2; exit 2; }
  [[ -n "$debs" && -f "$clock" ]] || { echo "test-systemd-units: --debs and --virtual-clock are needed" >&2; exit 2; }
  for tool in systemd-nspawn nsenter unshare; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/install-deps.sh)"; exit 77; }
  done
  unshare -m true 2>/dev/null || { echo "skipped: no private mount namespace here"; exit 77; }
  work=$(mktemp -d /tmp/fusekit-units.XXXXXX)
  # Removed only when nothing is mounted under it any more.
  remove() { findmnt -rn -o TARGET | grep -qF "$1" || rm -rf "$1"; }
  cleanup() {
    if [[ $keep -eq 1 ]]; then
      echo "   work folder kept: $work"
    else
      remove "$work"
    fi
  }
  trap cleanup EXIT
  if [[ -z "$root" ]]; then
    command -v mmdebstrap >/dev/null || { echo "skipped: mmdebstrap is not installed"; exit 77; }
    root=$work/root
    echo "   making a minimal Debian root with systemd"
    "${make_root[@]}" "$root" "${sources[@]}" >"$work/root.log" 2>&1 ||
      { cat "$work/root.log"; echo "mmdebstrap failed"; exit 1; }
  fi
  [[ -x "$root/lib/systemd/systemd" ]] || { echo "test-systemd-units: $root has no systemd"; exit 1; }
  unshare -m --propagation private "$0" --inside "$work" "$root" "$debs" "$clock"
  exit
fi

# In the private mount namespace. A failed check is counted, and the next ones still run.
set +e
work=$2 root=$3 debs=$4 clock=$5
mount -t tmpfs -o mode=0755 units-run /run
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
kit=/root/fusekit-test          # the test's files in the root: packages, fuse files, images
state=/var/lib/fusekit-sim/device.state
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
expect() {  # WHAT EXPECTED ACTUAL
  [[ "$3" == "$2" ]] || fail "$1: \"$3\", expected \"$2\""
}
content() { cat "$root$1" 2>/dev/null || echo "(none)"; }
holds() { chroot "$root" /usr/bin/fusekit-sim compare "$state" "$kit/$1.raw" >/dev/null 2>&1; }
# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; a failed check after SECONDS.
wait_for() {
  local seconds=$1 what=$2
  local deadline=$((SECONDS + seconds))
  shift 2
  until "$@"; do
    if ((SECONDS >= deadline)); then
      fail "$what: not within $seconds s"
      return 1
    fi
    sleep 0.1
  done
}

# The container: nspawn as the machine would run it, its console in a log per boot.
nspawn_options=(--quiet --directory="$root" --register=no --keep-unit --private-network
                --link-journal=no)
nspawn="" init="" boots=0
journal() {  # the units' messages of every boot so far, shown when a check failed
  journalctl --directory="$root/var/log/journal" --no-pager -o short-monotonic \
    -u fuseupdate.path -u fuseupdate.service -u fusekit-recover.service 2>&1 | tail -n 60 | sed 's/^/   | /'
}
give_up() {
  echo "FAILED: $*"
  journal
  exit 1
}
# However this ends, no container outlives it.
trap '[[ -z "$nspawn" ]] || kill -KILL $init $nspawn 2>/dev/null' EXIT
in_box() {  # COMMAND...: run in the booted container, as root with a clean environment
  nsenter --target "$init" --all --root --wd /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
show() { in_box systemctl show --property="$2" --value "$1"; }
boot() {  # NAME: boots the root and waits for the boot to end; every unit must have started
  local start=$SECONDS child system log
  boots=$((boots + 1))
  log=$work/console-$boots.log
  systemd-nspawn "${nspawn_options[@]}" --boot --console=read-only </dev/null >"$log" 2>&1 &
  nspawn=$! init=""
  # The container's systemd: nspawn's child that runs systemd as PID 1 of its own namespace.
  while [[ -z "$init" ]]; do
    kill -0 "$nspawn" 2>/dev/null || give_up "$1: systemd-nspawn ended: $(tail -n 5 "$log")"
    ((SECONDS - start < 60)) || give_up "$1: no systemd in the container after 60 s"
    for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
      if [[ "$(cat /proc/"$child"/comm 2>/dev/null)" == systemd &&
            "$(awk '/^NSpid:/ { print $NF }' /proc/"$child"/status 2>/dev/null)" == 1 ]]; then
        init=$child
      fi
    done
    sleep 0.05
  done
  # systemctl answers once systemd listens on its socket, then waits for the boot to end.
  system=""
  while [[ -z "$system" ]]; do
    ((SECONDS - start < 60)) || give_up "$1: systemd in the container does not answer after 60 s"
    system=$(in_box timeout 60 systemctl is-system-running --wait 2>/dev/null)
    [[ -n "$system" ]] || sleep 0.05
  done
  if [[ "$system" != running ]]; then
    fail "$1: the system is \"$system\"; failed units: $(in_box systemctl list-units --failed --plain --no-legend)"
  fi
  # systemd breaks an ordering cycle by dropping a job, and says so on the console only.
  if grep -q 'ordering cycle' "$log"; then
    fail "$1: an ordering cycle: $(sed 's/\x1b\[[0-9;]*m//g' "$log" | tr -d '\r' | grep 'deleted to break')"
  fi
  echo "   $1: booted in $((SECONDS - start)) s"
}
power_cut() {  # everything in the container ends at once, as with the power
  kill -KILL "$init"
  wait "$nspawn" || true
  nspawn="" init=""
}
power_off() {
  local start=$SECONDS
  in_box systemctl poweroff --no-block
  while kill -0 "$nspawn" 2>/dev/null; do
    ((SECONDS - start < 60)) || give_up "the container did not power off within 60 s"
    sleep 0.1
  done
  wait "$nspawn" || fail "the container's poweroff: systemd-nspawn exit status $?"
  nspawn="" init=""
}
drop() {  # NAME: drops NAME.jed atomically, as the docs ask: written beside, renamed into place
  in_box sh -c "cp $kit/$1.jed /var/cpld.jed.new && mv /var/cpld.jed.new /var/cpld.jed"
}
update_ended() {  # the dropped file is gone and the service is no longer running
  [[ ! -e "$root/var/cpld.jed" ]] && [[ "$(show fuseupdate.service ActiveState)" =~ ^(inactive|failed)$ ]]
}
installed() {  # WHAT NAME: the device holds NAME and the files say that its update ended well
  holds "$2" || fail "$1: the device does not hold $2"
  expect "$1: status" 02 "$(content /conf/i2c_cpld_update_status)"
  # 100 after success, 0 again at the end of the hold
  expect "$1: progress" 0 "$(content /var/i2c_cpld_update_progress)"
  cmp -s "$root/var/cpld.jed.installed" "$root$kit/$2.jed" || fail "$1: /var/cpld.jed.installed is not $2"
  local left
  for left in /var/cpld.jed /var/cpld.jed.working /var/cpld.jed.attempts /var/bp_cpld_upgrade \
              /conf/cpld_update_result; do
    [[ ! -e "$root$left" ]] || fail "$1: $left is there"
  done
}

echo "   installing the packages into the root as an image does, and enabling the units"
mkdir -p "$root$kit/debs" "$root/usr/local/lib/fusekit-test"
for package in libfusekit1 libboardi2c1 libboardutil1 fusekit fusekit-sim; do
  cp "$debs/${package}_"*"_$arch.deb" "$root$kit/debs/" ||
    give_up "no $package package for $arch in $debs"
done
cp "$clock" "$root/usr/local/lib/fusekit-test/libvirtualclock.so"
# The board provides /conf. Four images: the device holds "old"; a, b and c are dropped.
if ! systemd-nspawn "${nspawn_options[@]}" --console=pipe /bin/sh -ec "
    dpkg -i $kit/debs/*.deb
    systemctl enable fuseupdate.path fusekit-recover.service
    mkdir -p /conf ${state%/*}
    seed=10
    for image in old a b c; do
      seed=\$((seed + 1))
      fusekit-make-jed --seed \$seed --feabits 0 --image $kit/\$image.raw $kit/\$image.jed
    done
    fusekit-sim init $state $kit/old.raw" </dev/null >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  give_up "installing the packages into the root"
fi
# What the test adds, and an integrator would not: the simulated device in place of the bus, the
# virtual clock, and short pauses in the dropped-file script (no settling wait; 1 s between its
# starts while the lock is held).
for unit in fuseupdate.service fusekit-recover.service; do
  mkdir -p "$root/etc/systemd/system/$unit.d"
  cat >"$root/etc/systemd/system/$unit.d/simulated-device.conf" <<EOF
[Service]
Environment=LD_LIBRARY_PATH=/usr/lib/$triplet/fusekit-sim FUSEKIT_SIM_STATE=$state
Environment=LD_PRELOAD=/usr/local/lib/fusekit-test/libvirtualclock.so
Environment=FUSEUPDATE_DROPPED_SETTLE=0 FUSEUPDATE_DROPPED_RETRY=1
EOF
done

boot "first boot"
expect "first boot: fuseupdate.path" "enabled active" \
  "$(in_box systemctl is-enabled fuseupdate.path) $(show fuseupdate.path ActiveState)"
expect "first boot: fusekit-recover.service enabled" enabled "$(in_box systemctl is-enabled fusekit-recover.service)"
# No update was cut: its conditions kept the boot step from running.
expect "first boot: fusekit-recover.service ran" no "$(show fusekit-recover.service ConditionResult)"

echo "   a dropped file"
drop a
wait_for 60 "the update of a dropped file" update_ended &&
  installed "a dropped file" a
expect "a dropped file: fuseupdate.service" "success 0" \
  "$(show fuseupdate.service Result) $(show fuseupdate.service ExecMainStatus)"

echo "   the packages installed again (an upgrade)"
watching_since=$(show fuseupdate.path ActiveEnterTimestampMonotonic)
in_box sh -c "dpkg -i $kit/debs/*.deb" >"$work/upgrade.log" 2>&1 ||
  { cat "$work/upgrade.log"; fail "dpkg -i of the same packages again"; }
expect "after the upgrade: fuseupdate.path" "enabled active $watching_since" \
  "$(in_box systemctl is-enabled fuseupdate.path) $(show fuseupdate.path ActiveState) $(show fuseupdate.path ActiveEnterTimestampMonotonic)"

# Held from outside the container on the same file: flock is the kernel's, whoever holds it.
echo "   a file dropped while another update holds the lock"
exec {lock}<>"$root/var/fuseupdate.lock"
flock --nonblock "$lock" || fail "the update lock is held already"
drop b
# Six starts at 1 s intervals: systemd's default limit (5 starts in 10 s) would stop the service,
# and the watcher with it, had the service not lifted it.
held_runs() {
  [[ $(in_box journalctl --boot --unit=fuseupdate.service --output=cat --no-pager |
       grep -c 'another update holds the lock') -ge 6 ]]
}
wait_for 30 "six starts of the service with the lock held" held_runs
expect "lock held: fuseupdate.path" "active success" \
  "$(show fuseupdate.path ActiveState) $(show fuseupdate.path Result)"
holds a || fail "lock held: the device was changed"
expect "lock held: status" 02 "$(content /conf/i2c_cpld_update_status)"
cmp -s "$root/var/cpld.jed" "$root$kit/b.jed" || fail "lock held: the dropped file was not left in place"
[[ ! -e "$root/var/cpld.jed.attempts" ]] || fail "lock held: a run was counted"
exec {lock}>&-
wait_for 30 "the update once the lock was released" update_ended &&
  installed "the lock released" b
expect "the lock released: fuseupdate.path" active "$(show fuseupdate.path ActiveState)"

echo "   a power cut in the middle of an update, then a boot"
# The update stops itself (SIGSTOP) at the 100th CF row; the container is then killed whole.
cat >"$root/etc/systemd/system/fuseupdate.service.d/cut.conf" <<EOF
[Service]
Environment=FUSEKIT_SIM_FAULTS=signal=0x70:100:19
EOF
in_box systemctl daemon-reload
drop c
update_stopped() {
  in_box sh -c 'main=$(systemctl show --property=MainPID --value fuseupdate.service)
    for child in $(cat /proc/$main/task/*/children 2>/dev/null); do
      grep -qs "^State:.*stopped" /proc/$child/status && exit 0
    done
    exit 1'
}
wait_for 60 "the update stopped mid-CF" update_stopped || give_up "no update to cut"
power_cut
rm "$root/etc/systemd/system/fuseupdate.service.d/cut.conf"
holds b || holds c && fail "the cut: the device holds a whole image"
expect "the cut: status" 04 "$(content /conf/i2c_cpld_update_status)"
expect "the cut: runs begun" 1 "$(content /var/cpld.jed.attempts)"
[[ "$(content /var/i2c_cpld_update_progress)" =~ ^[1-9][0-9]?$ ]] ||
  fail "the cut: progress \"$(content /var/i2c_cpld_update_progress)\", expected 1 to 99"
[[ -e "$root/var/bp_cpld_upgrade" ]] || fail "the cut: no update marker"
cmp -s "$root/var/cpld.jed" "$root$kit/c.jed" || fail "the cut: the dropped file is not in place"

boot "the boot after the cut"
expect "after the cut: fusekit-recover.service" "yes success 0" \
  "$(show fusekit-recover.service ConditionResult) $(show fusekit-recover.service Result) $(show fusekit-recover.service ExecMainStatus)"
installed "after the cut" c
# The boot step ran first: the watcher found nothing left to start.
expect "after the cut: fuseupdate.service started" 0 "$(show fuseupdate.service InactiveExitTimestampMonotonic)"
expect "after the cut: fuseupdate.path" "enabled active" \
  "$(in_box systemctl is-enabled fuseupdate.path) $(show fuseupdate.path ActiveState)"
power_off

if [[ $failures -ne 0 ]]; then
  journal
  exit 1
fi
echo "   the units under systemd: all checks passed"
