#!/usr/bin/env bash
# Runs CTest in the current folder with the given arguments, the timing tests (label "serial")
# last: scripts/test.sh builds the sanitizer trees in the background while tests run and names
# that build's first process in KV8_PAUSE_PID; it and every process below it are stopped while
# the timing tests run.
set -uo pipefail

# signal_tree SIGNAL PID: sends SIGNAL to PID and everything below it, parents first (a stopped
# parent starts nothing new; the build tool puts each command in a group of its own).
signal_tree() {
  local child
  kill "-$1" "$2" 2>/dev/null || return 0
  for child in $(pgrep -P "$2"); do
    signal_tree "$1" "$child"
  done
}

# Tests that did not run and why (scripts/skipped_tests.sh), listed at the end and added to
# the file KV8_SKIPPED_FILE names (scripts/test.sh's summary) when it is set.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The run's name in the list: the build folder below the repository (build-asan/asan_suite).
run_name="${PWD#"$(dirname "$here")"/}"
[ "$run_name" = "$PWD" ] && run_name="$(basename "$PWD")"
skips="$(mktemp)"
console="$(mktemp)"
trap 'rm -f "$skips" "$console"' EXIT
run_ctest() {
  local s=0
  ctest "$@" | tee "$console" || s=$?
  "$here/skipped_tests.sh" collect "$run_name" "$console" \
    Testing/Temporary/LastTest.log >>"$skips" || true
  return "$s"
}

status=0
run_ctest "$@" -LE serial || status=$?
if ctest -N "$@" -L serial | grep -q '^Total Tests: [1-9]'; then
  pid="${KV8_PAUSE_PID:-}"
  if [ -n "$pid" ]; then
    trap 'signal_tree CONT "$pid"; rm -f "$skips" "$console"' EXIT
    signal_tree STOP "$pid"
  fi
  run_ctest "$@" -L serial || status=$?
  if [ -n "$pid" ]; then
    signal_tree CONT "$pid"
  fi
fi
echo
"$here/skipped_tests.sh" summary "$skips" || true
if [ -n "${KV8_SKIPPED_FILE:-}" ]; then
  cat "$skips" >>"$KV8_SKIPPED_FILE"
fi
exit "$status"
