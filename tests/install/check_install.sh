#!/usr/bin/env bash
# Installs BUILD_DIR into a scratch prefix and builds a consumer program against it twice, through
# pkg-config and through CMake's find_package, then runs both, and the installed programs, with a
# clean environment: no LD_LIBRARY_PATH, so each must find its libraries from the prefix itself.
#
#   check_install.sh BUILD_DIR SOURCE_DIR ISOLATED_RUN
set -euo pipefail
build=$1
source_dir=$2
isolated_run=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/usr"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libfusekit.so.1' | head -n 1)")
for file in "$libdir/libfusekit.so.1" "$libdir/libfusekit.so" "$libdir/libboardi2c.so.1" \
            "$libdir/libboardutil.so.1" "$prefix/include/fusekit/fusekit.h" \
            "$prefix/include/fusekit/result_code.h" "$prefix/sbin/fuseupdate" \
            "$prefix/share/man/man8/fuseupdate.8" "$prefix/sbin/fusekit" \
            "$prefix/share/man/man8/fusekit.8" "$prefix/bin/fusekit-check-jed" \
            "$prefix/share/man/man1/fusekit-check-jed.1" "$libdir/pkgconfig/fusekit.pc" \
            "$libdir/cmake/fusekit/fusekitConfig.cmake"; do
  [[ -e "$file" ]] || { echo "not installed: ${file#$prefix/}" >&2; exit 1; }
done
# No internal header is installed.
if [[ -n "$(find "$prefix/include" -name '*_internal.h')" ]]; then
  echo "internal headers installed" >&2
  exit 1
fi

clean=(env -i PATH=/usr/bin:/bin)

# pkg-config: the consumer's own rpath finds libfusekit in the prefix, and libfusekit's finds
# its I2C library beside it.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -Wall -Werror -o "$scratch/consumer-pc" "$source_dir/consumer/consumer.c" \
  $(pkg-config --cflags --libs fusekit) -Wl,-rpath,"$libdir"
"${clean[@]}" "$scratch/consumer-pc"

# find_package: CMake gives the consumer the rpath of the imported library. Ninja, which the
# project installs, builds it: a fresh machine need not have make.
cmake -S "$source_dir/consumer" -B "$scratch/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >/dev/null
cmake --build "$scratch/consumer-build" >/dev/null
"${clean[@]}" "$scratch/consumer-build/consumer"

# The installed programs run from the prefix as they are. fuseupdate and fusekit, with the
# i2c-dev library, run only in the private namespace that every run of them gets, where /var,
# /conf and /dev are not the machine's: should their argument handling ever regress, they find no
# bus to update.
"${clean[@]}" "$prefix/bin/fusekit-check-jed" --help >/dev/null
status=0
"$isolated_run" "$scratch/isolated" "${clean[@]}" "$prefix/sbin/fuseupdate" --version || status=$?
if ((status == 77)); then
  echo "installed fuseupdate not run: no private mount namespace here" >&2
  exit 77
fi
((status == 0)) || { echo "installed fuseupdate --version exited $status" >&2; exit 1; }
status=0
"$isolated_run" "$scratch/isolated" "${clean[@]}" "$prefix/sbin/fusekit" --version || status=$?
((status == 0)) || { echo "installed fusekit --version exited $status" >&2; exit 1; }
echo "installed programs run"
