# Sourced by the tests that drive an installed fusekit: a scratch folder removed at exit, a
# failure counter, and the build installed into $prefix as an integrator would install it.
#   require_tools TOOL...   skips the test (exit 77) when a tool is not installed
#   run_on_board, holds     a command against the simulated device, and what the device holds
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
# run_on_board [NAME=VALUE...] -- COMMAND...: COMMAND in a private mount namespace whose /var and
# /conf are those of $run, against the simulated device in $run/device.state (the drop-in I2C
# library of $sim_dropin, the virtual clock $virtual_clock), with the settings given; its output
# in $scratch/out, its exit status in $status. Where no namespace can be made the test skips.
run_on_board() {
  local settings=()
  while [[ "$1" != -- ]]; do settings+=("$1"); shift; done
  shift
  status=0
  rm -f "$run/report"
  "$isolated_run" "$run" /usr/bin/env LD_LIBRARY_PATH="$sim_dropin" LD_PRELOAD="$virtual_clock" \
    ASAN_OPTIONS=verify_asan_link_order=0 FUSEKIT_SIM_STATE="$run/device.state" \
    FUSEKIT_SIM_REPORT="$run/report" "${settings[@]}" "$@" >"$scratch/out" 2>&1 || status=$?
  if [[ $status -eq 77 ]]; then
    echo "skipped: no private mount namespace here"
    exit 77
  fi
}
holds() { "$sim_cli" compare "$run/device.state" "$1" >/dev/null 2>&1; }
