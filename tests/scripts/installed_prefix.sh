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
