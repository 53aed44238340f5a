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

status=0
ctest "$@" -LE serial || status=$?
if ctest -N "$@" -L serial | grep -q '^Total Tests: [1-9]'; then
  pid="${KV8_PAUSE_PID:-}"
  if [ -n "$pid" ]; then
    trap 'signal_tree CONT "$pid"' EXIT
    signal_tree STOP "$pid"
  fi
  ctest "$@" -L serial || status=$?
  if [ -n "$pid" ]; then
    signal_tree CONT "$pid"
  fi
fi
exit "$status"
