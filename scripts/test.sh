#!/usr/bin/env bash
# Installs what is missing, builds fusekit and runs the whole test suite: as built for release
# with gcc, built with clang under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded
# fuzzing run of the fuse file reader and the update program's checks, and an ARM cross build
# whose tests run under qemu.
# Prints each stage's wall time, every test that failed or was skipped (with the reason it gave),
# and one summary line across all builds. Fails on any failure, and on a stage that skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
reports=$(mktemp -d)
units_root="" units_root_job="" fuzz_job=""
cleanup() {
  if [[ -n "$fuzz_job" ]]; then
    pkill -P "$fuzz_job" 2>/dev/null || true
    kill "$fuzz_job" 2>/dev/null || true
  fi
  if [[ -n "$units_root_job" ]]; then
    kill "$units_root_job" 2>/dev/null || true
    wait "$units_root_job" 2>/dev/null || true
  fi
  # Never a folder with something still mounted under it.
  if [[ -n "$units_root" ]] && ! findmnt -rn -o TARGET | grep -qF "$units_root"; then
    rm -rf "$units_root"
  fi
  rm -rf "$reports"
}
trap cleanup EXIT
started=$SECONDS
stage_times=()
failed_stages=()
skipped_stages=()

# stage NAME COMMAND...: runs the command, timing it; a failure is remembered, not fatal, so that
# the summary still shows every stage.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  local seconds=$((SECONDS - start))
  stage_times+=("$(printf '%-44s %3d:%02d' "$name" $((seconds / 60)) $((seconds % 60)))")
  if [[ $status -eq 77 ]]; then
    # A stage skips only when a tool it needs is missing: that fails the test command too.
    skipped_stages+=("$name")
    echo "   $name skipped"
  elif [[ $status -ne 0 ]]; then
    failed_stages+=("$name")
    echo "   $name failed (exit status $status)"
  fi
  return 0
}

# ctest_run NAME BUILD_DIR [ENV...]: runs a build's tests and keeps its JUnit report.
ctest_run() {
  local name=$1 dir=$2 status=0
  shift 2
  env "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    --output-junit "$reports/$name.xml" >"$reports/$name.log" 2>&1 || status=$?
  # CTest's own summary; on a failure, the end of its log, where the failing tests' output is.
  grep -E '^[0-9]+% tests passed' "$reports/$name.log" || true
  if [[ $status -ne 0 ]]; then
    # Each failed test's line and the output CTest printed after it.
    awk '/\*\*\*(Failed|Exception|Timeout)|\*\*\*Not Run/ { show = 1; print; next }
         /^ *Start +[0-9]+:|^ *[0-9]+\/[0-9]+ Test +#[0-9]+:|^[0-9]+% tests passed/ { show = 0 }
         show' "$reports/$name.log" | head -n 400 | sed 's/^/   | /'
  fi
  return "$status"
}

configure_and_build() {  # DIR CMAKE_ARGS...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  cmake --build "$dir" -j "$jobs" >/dev/null  # the exit status, now that the log is out
}

stage "install missing Debian packages" scripts/install-deps.sh
# The kernel stage's guest kernels are fetched and unpacked while the builds run: network and
# disk, not the compilers' CPU. The kernel stage waits for them (and fetches them itself when
# this failed).
scripts/install-deps.sh --guest-kernels build/guest-kernels >"$reports/guest-kernels.log" 2>&1 &
guest_kernels_fetch=$!

# The units are booted in a minimal Debian root (see below); mmdebstrap makes it while the builds
# run, since it waits mostly on the network and the disk, and yields the processors to them.
if [[ $(id -u) -eq 0 ]] && command -v mmdebstrap >/dev/null; then
  units_root=$(mktemp -d /tmp/fusekit-units-root.XXXXXX)
  nice -n 10 scripts/test-systemd-units.sh --make-root "$units_root" >"$reports/units-root.log" 2>&1 &
  units_root_job=$!
fi

stage "native build (RelWithDebInfo)" configure_and_build build \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUSEKIT_WERROR=ON
stage "native tests" ctest_run native build

# The second compiler and the sanitizers in one build: clang with ASan and UBSan.
stage "clang build with ASan + UBSan" scripts/test-clang.sh --build-only
stage "clang tests under ASan + UBSan" ctest_run clang build-clang \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

stage "ARM cross build (arm-linux-gnueabihf)" scripts/test-armhf.sh --build-only
stage "ARM tests under qemu" ctest_run armhf build-armhf

# Every build replays the fuzzer's seeds as tests; here new inputs are sought for a short while
# (FUZZ_SECONDS=600 scripts/fuzz.sh for a long run). The fuzzer is built and run beside the
# stages below, which leave a processor free much of the time (the x86-64 guest ends well before
# the ARM one; lintian, dpkg and the container's boots wait more than they compute); its own
# stage, after them, shows its output.
env FUZZ_SECONDS="${FUZZ_SECONDS:-20}" scripts/fuzz.sh >"$reports/fuzz.log" 2>&1 &
fuzz_job=$!

# The unchanged programs (native and ARM builds) under Debian's x86-64 and 32-bit ARM kernels,
# through i2c-dev and a USB-to-I2C adapter whose slave is the simulated device.
kernels() {
  wait "$guest_kernels_fetch" || sed 's/^/   fetching the guest kernels: /' "$reports/guest-kernels.log"
  scripts/test-kernel.sh
}
stage "kernels: x86-64 and ARM guests, i2c-dev" kernels

# Packages and image recipes: Debian packages built natively and cross for armhf, checked and
# used in a scratch root (root only: dpkg and mounts); the Yocto recipe's and the Buildroot
# package's options and file lists against a cross build.
packages() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "   skipped: building and installing the packages needs root"
    return 0
  fi
  scripts/test-packages.sh --virtual-clock build/tests/libvirtualclock.so --debs "$reports/debs"
}
stage "Debian packages (native and armhf)" packages
# The native packages installed into that root, their units enabled, and the root booted with
# systemd as PID 1 of a container: a dropped file, an upgrade, a held lock, a power cut and the
# next boot.
systemd_units() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "   skipped: booting the packaged units needs root"
    return 0
  fi
  if [[ -n "$units_root_job" ]]; then
    local start=$SECONDS status=0
    wait "$units_root_job" || status=$?
    units_root_job=""
    if [[ $status -ne 0 ]]; then
      tail -n 20 "$reports/units-root.log" | sed 's/^/   | /'
      [[ $status -eq 77 ]] || echo "   making the root failed"
      return "$status"
    fi
    echo "   the root was ready $((SECONDS - start)) s after this stage began"
  fi
  scripts/test-systemd-units.sh ${units_root:+--root "$units_root"} --debs "$reports/debs" \
    --virtual-clock build/tests/libvirtualclock.so
}
stage "packaged units booted under systemd" systemd_units
stage "Yocto recipe and Buildroot package" scripts/test-image-recipes.sh
fuzz_result() {
  local status=0
  wait "$fuzz_job" || status=$?
  fuzz_job=""
  cat "$reports/fuzz.log"
  return "$status"
}
stage "fuzzing (run beside the four stages above)" fuzz_result

echo "== summary"
printf '   %s\n' "${stage_times[@]}"
# expected_skip BUILD TEST: whether tests/expected-skips.txt lets that test skip in that build.
expected_skip() {
  local build=$1 test=$2 listed_build pattern _
  while read -r listed_build pattern _; do
    [[ -z "$listed_build" || "$listed_build" == \#* ]] && continue
    # shellcheck disable=SC2053  # the listed name is a pattern
    [[ "$listed_build" == "$build" && "$test" == $pattern ]] && return 0
  done <tests/expected-skips.txt
  return 1
}

passed=0 failed=0 skipped=0 unexpected_skips=0
for report in "$reports"/*.xml; do
  [[ -e "$report" ]] || continue
  build=$(basename "$report" .xml)
  while read -r line; do
    if [[ "$line" == counts\ * ]]; then
      read -r _ p f s <<<"$line"
      passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    elif [[ "$line" =~ ^skipped\ \(([^\)]*)\)\ ([^:]*): ]] &&
         ! expected_skip "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"; then
      echo "  $line"
      echo "    UNEXPECTED SKIP: not in tests/expected-skips.txt for this build"
      unexpected_skips=$((unexpected_skips + 1))
    else
      echo "  $line"
    fi
  done < <(awk -v build="$build" -f scripts/ctest-summary.awk "$report")
done
total=$((SECONDS - started))
for name in "${failed_stages[@]+"${failed_stages[@]}"}"; do echo "   stage failed: $name"; done
for name in "${skipped_stages[@]+"${skipped_stages[@]}"}"; do echo "   stage skipped: $name"; done
[[ $unexpected_skips -eq 0 ]] || echo "   $unexpected_skips unexpected skips: the test command fails"
echo "$passed passed, $failed failed, $skipped skipped in $(ls "$reports"/*.xml 2>/dev/null | wc -l) builds; $((total / 60)) min $((total % 60)) s"
[[ ${#failed_stages[@]} -eq 0 && ${#skipped_stages[@]} -eq 0 && $failed -eq 0 &&
   $unexpected_skips -eq 0 ]]
