# Sourced by the tests that drive an installed fusekit: a scratch folder removed at exit, a
# failure counter, and the build installed into $prefix as an integrator would install it.
#   require_tools TOOL...   skips the test (exit 77) when a tool is not installed
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "skipped: $tool is not installed (scripts/install-deps.sh)"; exit 77; }
  done
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
install_build() {  # BUILD_DIR: installs it into $prefix
  prefix=$scratch/prefix
  cmake --install "$1" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; echo "FAILED: cmake --install"; exit 1; }
}
make_fuse_files() {  # MAKE_JED: old.jed and new.jed (images old.raw, new.raw) and damaged.jed,
  # new.jed damaged in transit: one fuse of a row flipped, so its C field no longer matches.
  "$1" --seed 7 --feabits 0 --image "$scratch/old.raw" "$scratch/old.jed" >/dev/null &&
    "$1" --seed 8 --feabits 0 --image "$scratch/new.raw" "$scratch/new.jed" >/dev/null ||
    { echo "FAILED: fusekit-make-jed"; exit 1; }
  local row
  row=$(($(grep -n '^L000000' "$scratch/new.jed" | cut -d: -f1) + 1))
  awk -v row="$row" 'NR == row { $0 = (substr($0, 1, 1) == "0" ? "1" : "0") substr($0, 2) } 1' \
    "$scratch/new.jed" >"$scratch/damaged.jed"
  cmp -s "$scratch/new.jed" "$scratch/damaged.jed" && { echo "FAILED: no damage made"; exit 1; }
  return 0
}
