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

root="$scratch/.root"
mkdir -p "$root"
mount -t tmpfs -o mode=0755 fusekit-root "$root"
for entry in /*; do
  name=${entry#/}
  case "$name" in
    var | conf | tmp | proc | sys | dev) continue ;;
  esac
  if [[ -L "$entry" ]]; then
    ln -s "$(readlink "$entry")" "$root/$name"
  elif [[ -d "$entry" ]]; then
    mkdir "$root/$name"
    mount --rbind "$entry" "$root/$name"
  fi
done
for name in var conf tmp proc sys dev; do mkdir -p "$root/$name"; done
mount --bind "$scratch/var" "$root/var"
mount --bind "$scratch/conf" "$root/conf"
mount --bind /tmp "$root/tmp"
for name in proc sys; do mount --rbind "/$name" "$root/$name"; done

if [[ "$dev_mode" == host ]]; then
  mount --rbind /dev "$root/dev"
else
  mount -t tmpfs -o mode=0755,nosuid fusekit-dev "$root/dev"
  for node in null zero full random urandom tty; do
    [[ -e "/dev/$node" ]] || continue
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  for folder in shm pts; do
    [[ -d "/dev/$folder" ]] || continue
    mkdir "$root/dev/$folder"
    mount --rbind "/dev/$folder" "$root/dev/$folder"
  done
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
fi

exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' isolated-run "$workdir" "$@"
