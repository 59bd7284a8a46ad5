#!/usr/bin/env bash
# The isolation script that every end-to-end run goes through: it refuses what would reach the
# host's files, and the namespace it makes shows no device beyond the harmless ones.
#
#   isolated_run_test.sh ISOLATED_RUN
# Exits 77 (skipped) where no private mount namespace can be made.
set -uo pipefail
isolated_run=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

expect() {  # description expected_status expected_stderr_part command...
  local description=$1 expected=$2 message=$3 status=0
  shift 3
  "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
  if [[ $status -eq 77 ]]; then
    echo "skipped: no private mount namespace here"
    exit 77
  fi
  if [[ $status -ne $expected ]] || { [[ -n "$message" ]] && ! grep -qF -- "$message" "$scratch/err"; }; then
    echo "FAILED: $description: exit $status (expected $expected)"
    sed 's/^/  | /' "$scratch/err"
    failures=$((failures + 1))
  fi
}

mkdir -p "$scratch/links"
ln -s /var "$scratch/links/var"
mkdir -p "$scratch/conf-link"
ln -s /conf "$scratch/conf-link/conf" 2>/dev/null || true

expect "/ as the scratch folder" 2 "may not be /" "$isolated_run" / true
expect "a scratch folder whose var is the host's" 2 "is the host's /var" \
  "$isolated_run" "$scratch/links" true
if [[ -e /conf ]]; then
  expect "a scratch folder whose conf is the host's" 2 "is the host's /conf" \
    "$isolated_run" "$scratch/conf-link" true
fi
expect "--inside in the caller's namespace" 2 "only in the private mount namespace" \
  "$isolated_run" --inside "$(readlink /proc/self/ns/mnt)" private "$scratch/run" "$PWD" true
expect "--inside without the caller's namespace" 2 "only in the private mount namespace" \
  "$isolated_run" --inside "" private "$scratch/run" "$PWD" true
expect "a good run" 0 "" "$isolated_run" "$scratch/run" /bin/true

# The private /dev: exactly the harmless entries; the host's with --host-dev.
"$isolated_run" "$scratch/run" /bin/ls -A /dev >"$scratch/dev" 2>"$scratch/err"
expected="fd full null ptmx pts random shm stderr stdin stdout tty urandom zero"
if [[ "$(sort "$scratch/dev" | paste -sd ' ')" != "$expected" ]]; then
  echo "FAILED: the private /dev holds: $(paste -sd ' ' "$scratch/dev") (expected $expected)"
  failures=$((failures + 1))
fi
"$isolated_run" --host-dev "$scratch/run" /bin/ls -A /dev >"$scratch/dev" 2>"$scratch/err"
if ! diff -q <(sort "$scratch/dev") <(ls -A /dev | sort) >/dev/null; then
  echo "FAILED: --host-dev does not show the host's /dev"
  failures=$((failures + 1))
fi
# Writes to /var and /conf land in the scratch folder.
"$isolated_run" "$scratch/run" /bin/sh -c 'echo 04 > /conf/status; touch /var/marker'
if [[ "$(cat "$scratch/run/conf/status" 2>/dev/null)" != 04 || ! -e "$scratch/run/var/marker" ]]; then
  echo "FAILED: /var and /conf are not the scratch folders"
  failures=$((failures + 1))
fi

[[ $failures -eq 0 ]] && echo "all isolation checks passed"
exit $((failures > 0))
