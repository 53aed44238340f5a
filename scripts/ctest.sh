#!/usr/bin/env bash
# Runs CTest in the current folder with the given arguments, the timing tests (label "serial")
# last: scripts/test.sh builds the sanitizer trees in the background while tests run, and names
# that build's process group in KV8_PAUSE_PGID; it is paused while the timing tests run.
set -uo pipefail
status=0
ctest "$@" -LE serial || status=$?
if ctest -N "$@" -L serial | grep -q '^Total Tests: [1-9]'; then
  pgid="${KV8_PAUSE_PGID:-}"
  if [ -n "$pgid" ]; then
    trap 'kill -CONT -- "-$pgid" 2>/dev/null || true' EXIT
    kill -STOP -- "-$pgid" 2>/dev/null || true
  fi
  ctest "$@" -L serial || status=$?
  if [ -n "$pgid" ]; then
    kill -CONT -- "-$pgid" 2>/dev/null || true
  fi
fi
exit "$status"
