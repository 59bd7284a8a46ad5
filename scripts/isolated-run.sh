#!/usr/bin/env bash
# Runs a command in a private mount namespace where /var and /conf are the scratch folders
# SCRATCH/var and SCRATCH/conf, and /dev holds only what a program needs that touches no hardware
# (null, zero, full, random, urandom, tty, shm, pts and the fd links): the update program's fixed
# paths never reach the machine's own files, and an I2C library loaded in there finds no bus
# (on a board, /dev/i2c-5 at 0x40 is the CPLD). The rest of the file system is the machine's
# own. Works as root (unshare -m) or, where user namespaces are allowed, as another user
# (unshare -rm).
#
#   isolated-run.sh [--host-dev] SCRATCH COMMAND [ARG...]
#
#   --host-dev   give the namespace the host's whole /dev, I2C buses included; only for a run
#                that is meant to reach real hardware
#
# Refuses, with exit status 2, a scratch folder that is / or whose var or conf is the host's /var
# or /conf. Exits 77 when no private mount namespace can be made here. The internal --inside
# mode refuses to run outside the private namespace that the outer call made.
set -euo pipefail

refuse() {
  echo "isolated-run: $*" >&2
  exit 2
}

if [[ "${1:-}" != "--inside" ]]; then
  dev_mode=private
  if [[ "${1:-}" == "--host-dev" ]]; then
    dev_mode=host
    shift
  fi
  [[ $# -ge 2 ]] || refuse "usage: isolated-run.sh [--host-dev] SCRATCH COMMAND [ARG...]"
  scratch=$(realpath -m "$1")
  shift
  [[ "$scratch" != / ]] || refuse "the scratch folder may not be /"
  # The same folder under another name (a link, a bind mount) is found by its device and inode.
  for name in var conf; do
    if [[ -e "$scratch/$name" && -e "/$name" &&
          "$(stat -L -c %d:%i "$scratch/$name")" == "$(stat -L -c %d:%i "/$name")" ]]; then
      refuse "$scratch/$name is the host's /$name; choose a scratch folder of its own"
    fi
  done
  mkdir -p "$scratch/var" "$scratch/conf"
  if [[ $(id -u) -eq 0 ]]; then flags=(-m); else flags=(-r -m); fi
  if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "isolated-run: cannot make a private mount namespace here (unshare ${flags[*]} refused)" >&2
    exit 77
  fi
  outer_namespace=$(readlink /proc/self/ns/mnt)
  exec unshare "${flags[@]}" --propagation private "$0" --inside "$outer_namespace" "$dev_mode" \
    "$scratch" "$PWD" "$@"
fi

outer_namespace=$2
dev_mode=$3
scratch=$4
workdir=$5
shift 5

# Everything below mounts: only in a namespace of its own, never in the caller's or the host's.
own_namespace=$(readlink /proc/self/ns/mnt)
host_namespace=$(readlink /proc/1/ns/mnt 2>/dev/null || true)
if [[ "$outer_namespace" != mnt:* || "$own_namespace" == "$outer_namespace" ||
      "$own_namespace" == "$host_namespace" ]]; then
  refuse "--inside runs only in the private mount namespace that isolated-run.sh makes"
fi

# The mounts are made from tables, one mount(8) call for each, rather than one call per mount: a
# run is then a few processes, not some seventy, and the tests start hundreds of runs.
table=""
# add_mount SOURCE TARGET TYPE OPTIONS: a line of the table (blanks and backslashes escaped).
add_mount() {
  local line="" field
  for field in "$1" "$2"; do
    field=${field//\\/\\134}
    field=${field// /\\040}
    line+="${field//$'\t'/\\011} "
  done
  table+="$line$3 $4 0 0"$'\n'
}
root="$scratch/.root"
mkdir -p "$root"
add_mount fusekit-root "$root" tmpfs mode=0755
links=()
for entry in /*; do
  name=${entry#/}
  case "$name" in
    var | conf | tmp | proc | sys | dev) continue ;;
  esac
  if [[ -L "$entry" ]]; then
    links+=("$entry")
  elif [[ -d "$entry" ]]; then
    add_mount "$entry" "$root/$name" none rbind,X-mount.mkdir
  fi
done
add_mount "$scratch/var" "$root/var" none bind,X-mount.mkdir
add_mount "$scratch/conf" "$root/conf" none bind,X-mount.mkdir
add_mount /tmp "$root/tmp" none bind,X-mount.mkdir
for name in proc sys; do add_mount "/$name" "$root/$name" none rbind,X-mount.mkdir; done
nodes=()
if [[ "$dev_mode" == host ]]; then
  add_mount /dev "$root/dev" none rbind,X-mount.mkdir
else
  add_mount fusekit-dev "$root/dev" tmpfs mode=0755,nosuid,X-mount.mkdir
  for folder in shm pts; do
    [[ -d "/dev/$folder" ]] && add_mount "/dev/$folder" "$root/dev/$folder" none rbind,X-mount.mkdir
  done
  for node in null zero full random urandom tty; do
    [[ -e "/dev/$node" ]] && nodes+=("$node")
  done
fi
# mount(8) reads a table from a regular file only; this one is the run's own.
mounts=$scratch/.root.mounts.$$
printf '%s' "$table" >"$mounts"
mount --all --fstab "$mounts"
# The top-level links (/bin and the like on a merged /usr) copied as links.
[[ ${#links[@]} -eq 0 ]] || cp -P "${links[@]}" "$root/"
if [[ "$dev_mode" != host ]]; then
  # Device nodes are files: bound onto empty files made once the private /dev exists.
  table=""
  for node in "${nodes[@]}"; do
    : >"$root/dev/$node"
    add_mount "/dev/$node" "$root/dev/$node" none bind
  done
  if [[ -n "$table" ]]; then
    printf '%s' "$table" >"$mounts"
    mount --all --fstab "$mounts"
  fi
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
fi
rm -f "$mounts"

exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' isolated-run "$workdir" "$@"
