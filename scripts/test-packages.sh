#!/usr/bin/env bash
# Builds fusekit's Debian packages natively and cross for armhf, checks what they hold, what they
# depend on and what lintian says of them, then installs the native packages into a scratch root
# and uses them there: fusekit-check-jed on a sample fuse file, a consumer program built against
# libfusekit-dev with pkg-config and with find_package, and a full update of the simulated device
# by the packaged fuseupdate and fusekit.
#
#   scripts/test-packages.sh [--keep] [--virtual-clock LIBRARY] [--debs DIR]
#
#   --keep                   keep the work folder and print its path
#   --debs DIR               copy the native packages into DIR once they are built (for the next
#                            stage, scripts/test-systemd-units.sh)
#   --virtual-clock LIBRARY  preload this library into the update so that its waits take no real
#                            time (scripts/test.sh passes the native build's libvirtualclock.so)
#
# The scratch root is an overlay of / with a tmpfs on top, in a private mount namespace, with its
# own /proc, /tmp and a /dev without I2C buses: installing there changes nothing of this machine.
# Needs root (dpkg, mounts). Fails on the first check that fails, saying which.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

if [[ "${1:-}" == --inside ]]; then
  # In the private namespace: make the scratch root, install the packages, use them.
  work=$2 arch=$3 triplet=$4 clock=$5
  root="$work/root"
  mkdir -p "$work/layer" "$root"
  mount -t tmpfs -o mode=0755 fusekit-packages "$work/layer"
  mkdir "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root"
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=1777 scratch-tmp "$root/tmp"
  mount -t tmpfs -o mode=0755 scratch-dev "$root/dev"
  for node in null zero full random urandom; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  ln -s /proc/self/fd "$root/dev/fd"
  mkdir -p "$root/tmp/debs" "$root/tmp/consumer" "$root/conf"
  cp "$work"/out/*_"$arch".deb "$root/tmp/debs/"
  if compgen -G "$work/out/*_all.deb" >/dev/null; then cp "$work"/out/*_all.deb "$root/tmp/debs/"; fi
  cp tests/install/consumer/* "$root/tmp/consumer/"
  [[ -n "$clock" ]] && cp "$clock" "$root/tmp/libvirtualclock.so"
  in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

  echo "   installing the $arch packages in the scratch root"
  in_root sh -c 'dpkg -i /tmp/debs/*.deb' >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; echo "dpkg -i failed"; exit 1; }
  # Installing enables and starts nothing: no unit is linked in, no update ran.
  if [[ -n "$(find "$root/etc/systemd" -name 'fuseupdate*' 2>/dev/null)" ]]; then
    echo "installing the packages enabled a unit: $(find "$root/etc/systemd" -name 'fuseupdate*')"
    exit 1
  fi
  for file in /var/bp_cpld_upgrade /conf/i2c_cpld_update_status /var/i2c_cpld_update_progress; do
    [[ ! -e "$root$file" ]] || { echo "installing the packages wrote $file"; exit 1; }
  done

  echo "   fusekit-check-jed on a sample written by the packaged fusekit-make-jed"
  in_root fusekit-make-jed --seed 19 --feabits 0 --usercode 0x20261213 --image /tmp/image.bin /tmp/sample.jed
  in_root fusekit-check-jed /tmp/sample.jed >"$work/check.log"
  grep -q 'USERCODE' "$work/check.log" || { cat "$work/check.log"; echo "check-jed said nothing"; exit 1; }
  in_root man -w fuseupdate fusekit-check-jed fusekit-sim >/dev/null 2>&1 ||
    [[ -e "$root/usr/share/man/man8/fuseupdate.8.gz" ]] || { echo "man pages missing"; exit 1; }

  echo "   a consumer built against libfusekit-dev: pkg-config, then find_package"
  in_root sh -c 'cc -Wall -Werror -o /tmp/consumer-pc /tmp/consumer/consumer.c \
    $(pkg-config --cflags --libs fusekit) && /tmp/consumer-pc' >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; echo "the pkg-config consumer failed"; exit 1; }
  in_root sh -c 'cmake -S /tmp/consumer -B /tmp/consumer-build -G Ninja &&
    cmake --build /tmp/consumer-build && /tmp/consumer-build/consumer' >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; echo "the find_package consumer failed"; exit 1; }

  echo "   a full update of the simulated device by the packaged fuseupdate"
  cp "$root/tmp/sample.jed" "$root/var/cpld.jed"
  sim=(LD_LIBRARY_PATH="/usr/lib/$triplet/fusekit-sim" FUSEKIT_SIM_STATE=/tmp/device.state)
  [[ -n "$clock" ]] && sim+=(LD_PRELOAD=/tmp/libvirtualclock.so)
  status=0
  in_root "${sim[@]}" fuseupdate >"$work/update.log" 2>&1 || status=$?
  if [[ $status -ne 0 || "$(cat "$root/conf/i2c_cpld_update_status")" != 02 ]]; then
    cat "$work/update.log"
    echo "the packaged fuseupdate failed (exit status $status)"
    exit 1
  fi
  in_root fusekit-sim compare /tmp/device.state /tmp/image.bin >/dev/null ||
    { echo "after the update the simulated device does not hold the image"; exit 1; }
  if [[ -x "$root/usr/sbin/fusekit" ]]; then
    in_root "${sim[@]}" fusekit verify /tmp/sample.jed >"$work/verify.log" 2>&1 ||
      { cat "$work/verify.log"; echo "the packaged fusekit does not verify the update"; exit 1; }
  fi
  echo "   the packaged programs work in the scratch root"
  exit 0
fi

keep=0
clock=""
debs=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --keep) keep=1; shift ;;
    --virtual-clock) clock=$(realpath "$2"); shift 2 ;;
    --debs) debs=$2; shift 2 ;;
    *) echo "test-packages: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "test-packages: run as root (dpkg, mounts)" >&2; exit 2; }
scripts/install-deps.sh

arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d /tmp/fusekit-packages.XXXXXX)
cleanup() { [[ $keep -eq 1 ]] && echo "work folder kept: $work" || rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "test-packages: $*" >&2; exit 1; }

# The tree as it stands (tracked and new files, no build folders), so that what is tested is
# what is packaged.
mkdir -p "$work/src/fusekit" "$work/out"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src/fusekit"

build() {  # ARCH: builds the binary packages for ARCH into $work/out
  local host=$1 flags=(-us -uc -b)
  [[ "$host" != "$arch" ]] && flags+=(-a "$host")
  if ! (cd "$work/src/fusekit" && DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$(nproc)" \
        dpkg-buildpackage "${flags[@]}") >"$work/build-$host.log" 2>&1; then
    tail -n 40 "$work/build-$host.log" >&2
    fail "dpkg-buildpackage for $host failed"
  fi
  mv "$work/src/"*.deb "$work/src/"*.changes "$work/src/"*.buildinfo "$work/out/"
}
echo "   building the $arch packages"
build "$arch"
if [[ -n "$debs" ]]; then
  mkdir -p "$debs"
  cp "$work/out/"*_"$arch".deb "$debs/"
fi
echo "   building the armhf packages (cross)"
build armhf

# What each package holds: exactly the files that tests/packages/contents.txt lists for it.
check_contents() {  # ARCH TRIPLET
  local host=$1 host_triplet=$2 deb package expected actual
  for deb in "$work/out/"*_"$host".deb "$work/out/"*_all.deb; do
    [[ -e "$deb" ]] || continue
    package=$(dpkg-deb -f "$deb" Package)
    expected=$(awk -v p="$package" '$1 == p { print $2 }' tests/packages/contents.txt |
               sed "s|{triplet}|$host_triplet|" | sort)
    actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' |
             grep -v '^usr/share/doc/' | sort)
    [[ -n "$expected" ]] || fail "$package ($host) is not in tests/packages/contents.txt"
    if [[ "$expected" != "$actual" ]]; then
      diff <(echo "$expected") <(echo "$actual") | sed 's/^/   /' >&2
      fail "$package ($host) holds other files than tests/packages/contents.txt lists (< listed, > packaged)"
    fi
  done
}
check_contents "$arch" "$triplet"
check_contents armhf arm-linux-gnueabihf
echo "   both architectures' packages hold exactly the listed files"

# Dependencies: no C++ runtime for the libraries and the programs that go on a board; the
# libraries are multiarch; installing never enables or starts a unit.
for host in "$arch" armhf; do
  for package in libfusekit1 libboardi2c1 libboardutil1 fusekit; do
    deb=$(ls "$work/out/${package}_"*"_$host.deb")
    depends=$(dpkg-deb -f "$deb" Depends)
    if [[ "$depends" =~ libstdc\+\+|libgcc-s ]]; then
      fail "$package ($host) depends on the C++ runtime: $depends"
    fi
    if [[ "$package" == lib* && "$(dpkg-deb -f "$deb" Multi-Arch)" != same ]]; then
      fail "$package ($host) is not Multi-Arch: same"
    fi
  done
  depends=$(dpkg-deb -f "$(ls "$work/out/libfusekit1_"*"_$host.deb")" Depends)
  [[ "$depends" == *libboardi2c1* ]] || fail "libfusekit1 ($host) does not depend on libboardi2c1"
  mkdir -p "$work/control-$host"
  dpkg-deb -e "$(ls "$work/out/fusekit_"*"_$host.deb")" "$work/control-$host"
  # deb-systemd-invoke starts units; the scratch root below shows that none is enabled.
  if grep -qsE 'deb-systemd-invoke|systemctl +(start|restart)' "$work/control-$host/postinst"; then
    fail "installing fusekit ($host) would start a unit"
  fi
  # An upgrade must not stop an enabled fuseupdate.path: nothing would start it again.
  # (prerm may stop it on removal only: its stop must sit under a '"$1" = remove' test.)
  if grep -qsE 'deb-systemd-invoke +stop|systemctl +stop' "$work/control-$host/preinst" ||
     grep -sE -B1 'deb-systemd-invoke +stop|systemctl +stop' "$work/control-$host/prerm" |
       grep -vqE 'deb-systemd-invoke|systemctl|"\$1" = "?remove"?|^--$'; then
    fail "upgrading fusekit ($host) would stop the watcher fuseupdate.path"
  fi
done
# The image generator signs with openssl and packs with cpio: the package says so.
recommends=$(dpkg-deb -f "$(ls "$work/out/fusekit-swupdate_"*"_all.deb")" Recommends)
for tool in openssl cpio; do
  [[ ",$recommends," == *[\ ,]"$tool"[\ ,]* ]] ||
    fail "fusekit-swupdate does not declare $tool, which fusekit-cpld-swu-gen runs: $recommends"
done
echo "   no C++ runtime in the board packages' dependencies; nothing enabled or started on install"

# lintian: no error, and no warning but those listed (with their reasons) in
# tests/packages/lintian-kept.txt.
kept=$( (grep -vE '^(#|$)' tests/packages/lintian-kept.txt || true) | awk '{ print $1 }' | paste -sd, -)
if ! lintian --fail-on error,warning ${kept:+--suppress-tags "$kept"} \
    "$work/out/"*.changes >"$work/lintian.log" 2>&1; then
  grep -E '^[EW]:' "$work/lintian.log" | sed 's/^/   /' >&2
  fail "lintian reports errors or warnings"
fi
echo "   lintian: no error, no warning beyond tests/packages/lintian-kept.txt"

unshare -m --propagation private "$0" --inside "$work" "$arch" "$triplet" "$clock"
