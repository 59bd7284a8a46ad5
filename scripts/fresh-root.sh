#!/usr/bin/env bash
# Proves that the README's two commands work on a fresh machine: makes a minimal Debian 12 root
# with mmdebstrap (the minbase variant plus git), clones this repository's committed HEAD into it,
# and runs `scripts/demo.sh` and then `scripts/test.sh` there as root, in a private mount
# namespace. Nothing installed on this machine can hide a missing install step: the root starts
# with Debian's essential packages, apt and git only, and the project's own scripts must install
# the rest.
#
#   scripts/fresh-root.sh [--keep] [--demo-only]
#
#   --keep        keep the root folder afterwards and print its path
#   --demo-only   run the demo only (a quick check of the demo's install step)
#
# The root is a folder under ${TMPDIR:-/tmp}. In the namespace it is bound onto itself, so that it
# is a mount point as / is on a real machine, and gets its own /proc, the machine's /sys, a tmpfs
# /tmp and a /dev with only null, zero, full, random, urandom, tty, pts and shm: nothing of the
# machine's /var, /conf or I2C buses is reachable from inside. FUSEKIT_DEBIAN_MIRROR chooses the
# Debian mirror (default http://deb.debian.org/debian).
#
# Prints the demo's and the tests' wall times (first runs, their installs included). Exits with
# the test command's status, or the demo's when the demo failed and the tests passed (a demo that
# fails on a fresh machine makes the README wrong, so it fails the check too). Needs root.
set -euo pipefail

if [[ "${1:-}" == --inside ]]; then
  # In the private mount namespace: give the root its mounts and run the two commands there.
  root=$2
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  mount -t tmpfs -o mode=1777,nosuid,nodev fresh-tmp "$root/tmp"
  mount -t tmpfs -o mode=0755,nosuid fresh-dev "$root/dev"
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev fresh-shm "$root/dev/shm"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  # Only what a root login on a fresh machine has in its environment, and CI's own flag.
  exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${CI:+CI="$CI"} \
    /bin/bash -c "$3"
fi

keep=0
demo_only=0
for argument in "$@"; do
  case "$argument" in
    --keep) keep=1 ;;
    --demo-only) demo_only=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-root: unknown argument $argument (see --help)" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "fresh-root: run as root: it makes a Debian root and mounts in a private namespace" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
source=$PWD

if ! command -v mmdebstrap >/dev/null; then
  echo "== installing mmdebstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/fusekit-fresh-root.XXXXXX")
cleanup() {
  if [[ $keep -eq 1 ]]; then
    echo "root kept: $root"
  elif findmnt -rn -o TARGET | grep -qF "$root"; then
    echo "fresh-root: something is still mounted under $root; not removing it" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT

mirror=${FUSEKIT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${mirror%/debian}/debian-security
echo "== making a minimal Debian 12 root (minbase and git) in $root"
start=$SECONDS
if ! mmdebstrap --quiet --variant=minbase --include=git bookworm "$root" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb $security bookworm-security main" >"$root.log" 2>&1; then
  cat "$root.log" >&2
  rm -f "$root.log"
  echo "fresh-root: mmdebstrap failed" >&2
  exit 1
fi
rm -f "$root.log"
echo "   $((SECONDS - start)) s"

echo "== cloning $(git -C "$source" rev-parse --short HEAD) into /root/fusekit"
git clone --quiet --no-hardlinks "$source" "$root/root/fusekit"

# Each command's wall time, printed at the end. A command's failure is kept, not fatal.
inner='
cd /root/fusekit
timed() {  # NAME: runs scripts/NAME, its output also kept in /root/NAME.log
  local start=$SECONDS status
  scripts/$1 2>&1 | tee "/root/$1.log"
  status=${PIPESTATUS[0]}
  echo "$((SECONDS - start)) $status" >"/root/$1.time"
}
timed demo.sh
'
[[ $demo_only -eq 1 ]] || inner+='timed test.sh
'
echo "== running the README's commands as root in the fresh root"
unshare -m --propagation private "$0" --inside "$root" "$inner" || true

read_time() {  # command: its seconds and exit status, or "- 1" when it did not finish
  cat "$root/root/$1.time" 2>/dev/null || echo "- 1"
}
read -r demo_seconds demo_status < <(read_time demo.sh)
echo "== fresh root: scripts/demo.sh $demo_seconds s (exit status $demo_status)"
test_status=0
if [[ $demo_only -eq 0 ]]; then
  read -r test_seconds test_status < <(read_time test.sh)
  echo "== fresh root: scripts/test.sh $test_seconds s (exit status $test_status)"
  # The test command's closing line again, last, for whoever reads only the end.
  summary=$(grep -hE '^[0-9]+ passed, [0-9]+ failed' "$root/root/test.sh.log" 2>/dev/null || true)
  [[ -n "$summary" ]] && echo "$summary"
fi
[[ $test_status -ne 0 ]] && exit "$test_status"
exit "$demo_status"
