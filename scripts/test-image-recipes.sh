#!/usr/bin/env bash
# Checks what can be checked of the Yocto recipe and the Buildroot package without running
# either build system: both configure with the options of the project's own cross build (those
# of debian/rules), and a cross build for 32-bit ARM with exactly those options installs exactly
# the files that the recipe's FILES lists and the package's target file lists name, nothing else.
#
#   scripts/test-image-recipes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
recipe=contrib/yocto/recipes-bsp/fusekit/fusekit_1.0.0.bb
package=contrib/buildroot/package/fusekit/fusekit.mk
build=build-recipes
fail() { echo "test-image-recipes: $*" >&2; exit 1; }

# A variable's value with line continuations joined: VAR from a BitBake recipe.
bitbake_value() {
  awk -v name="$1" '
    index($0, name) == 1 && substr($0, length(name) + 1) ~ /^ *=/ { on = 1; sub("^[^=]*= *\"", "") }
    on { line = line " " $0; if ($0 ~ /"[ \t]*$/) { on = 0 } else { sub(/\\$/, "", line) } }
    END { sub(/"[ \t]*$/, "", line); gsub(/\\/, "", line); print line }' "$recipe"
}
# A variable of the Buildroot package, as make sees it with the given settings.
buildroot_value() {  # NAME [SETTING...]
  local name=$1
  shift
  make -s --no-print-directory -f - "$@" <<EOF
define sep


endef
include $package
print: ; @echo \$($name)
EOF
}
# The CMake options of debian/rules' configure step.
debian_options() {
  sed -n '/dh_auto_configure --/,/^$/p' debian/rules | sed 's/.*dh_auto_configure --//; s/\\$//' |
    tr -s ' \t' '\n\n' | grep '^-D'
}
# Options that say where files go differ by distribution, and the simulated device is packaged
# for Debian only; every other option must be the same.
build_options() { tr -s ' \t' '\n\n' | grep '^-D' | grep -vE '^-D(FUSEKIT_SYSTEMD_UNIT_DIR|FUSEKIT_INSTALL_SIM)=' | sort; }

debian=$(debian_options | build_options)
yocto=$(bitbake_value EXTRA_OECMAKE | build_options)
buildroot=$(buildroot_value FUSEKIT_CONF_OPTS | build_options)
[[ -n "$debian" ]] || fail "no options found in debian/rules"
[[ "$yocto" == "$debian" ]] || fail "the recipe's options differ from debian/rules': $(echo $yocto) / $(echo $debian)"
[[ "$buildroot" == "$debian" ]] ||
  fail "the Buildroot package's options differ from debian/rules': $(echo $buildroot) / $(echo $debian)"
echo "   the recipe and the Buildroot package configure with the project's options: $(echo $debian)"

scripts/install-deps.sh
# The cross build, with those options and each build system's own layout.
cross_install() {  # DESTDIR UNIT_DIR
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib $debian \
    -DFUSEKIT_SYSTEMD_UNIT_DIR="$2" >"$build.log" 2>&1 || { cat "$build.log"; fail "configure failed"; }
  cmake --build "$build" >/dev/null
  rm -rf "$1"
  DESTDIR="$1" cmake --install "$build" >/dev/null
}
installed_files() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }

# Yocto: every installed file in exactly one package's FILES, every FILES entry installed.
declare -A yocto_dirs=([bindir]=usr/bin [sbindir]=usr/sbin [libdir]=usr/lib
  [libexecdir]=usr/libexec [includedir]=usr/include [datadir]=usr/share [mandir]=usr/share/man
  [systemd_system_unitdir]=lib/systemd/system)
cross_install "$build/yocto-image" /lib/systemd/system
files=$(installed_files "$build/yocto-image")
entries=()
for variable in $(grep -oE '^FILES:[^ =]+' "$recipe" | sed 's/^FILES://'); do
  for entry in $(bitbake_value "FILES:$variable"); do
    for name in "${!yocto_dirs[@]}"; do entry=${entry//\$\{$name\}/${yocto_dirs[$name]}}; done
    entry=${entry#/}
    [[ "$entry" != *'${'* ]] || fail "the recipe names $entry, which this check cannot expand"
    grep -qE "^${entry//./\\.}(/|$)" <<<"$files" || fail "the recipe's FILES:$variable names $entry, which is not installed"
    entries+=("$entry")
  done
done
while read -r file; do
  owners=0
  for entry in "${entries[@]}"; do
    [[ "$file" == "$entry" || "$file" == "$entry"/* ]] && owners=$((owners + 1))
  done
  [[ $owners -eq 1 ]] || fail "$file is in $owners of the recipe's packages (expected 1)"
done <<<"$files"
echo "   Yocto: the cross build installs $(wc -l <<<"$files") files, each in exactly one package of the recipe"

# Buildroot: with every option selected, the target holds exactly FUSEKIT_TARGET_FILES once the
# standard clean-up of the target has run; unselected options remove only installed files.
cross_install "$build/buildroot-target" /usr/lib/systemd/system
target=$(installed_files "$build/buildroot-target" |
         grep -vE '^usr/include/|^usr/lib/pkgconfig/|^usr/lib/cmake/|^usr/share/man/')
all=(BR2_INIT_SYSTEMD=y BR2_PACKAGE_FUSEKIT_MENDER=y BR2_PACKAGE_FUSEKIT_SWUPDATE=y)
listed=$(buildroot_value FUSEKIT_TARGET_FILES "${all[@]}" | tr ' ' '\n' | grep . | sort)
if [[ "$listed" != "$target" ]]; then
  diff <(echo "$listed") <(echo "$target") | sed 's/^/   /' >&2
  fail "the Buildroot package's FUSEKIT_TARGET_FILES differ from what the cross build installs (< listed, > installed)"
fi
kept=$(buildroot_value FUSEKIT_TARGET_FILES | tr ' ' '\n' | grep . | sort)
removed=$(buildroot_value FUSEKIT_REMOVED_FILES | tr ' ' '\n' | grep . | sort)
[[ "$(sort <<<"$kept"$'\n'"$removed")" == "$target" ]] ||
  fail "with no option selected, kept and removed files do not add up to what is installed"
echo "   Buildroot: the target files listed are exactly those installed ($(wc -l <<<"$target") with every option)"
