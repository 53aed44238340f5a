#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KV8_BUILD_DIR).
# scripts/run.sh and scripts/test.sh both build through here with one configuration, so the
# second of them finds everything built. The build keeps line tables only (KV8_DEBUG_INFO=lines,
# enough for stack traces and sanitizer reports); KV8_DEBUG_INFO=full gives full debug
# information and reconfigures an existing build folder when its setting differs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/ccache_env.sh"
build="${KV8_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KV8_BUILD_TYPE:-RelWithDebInfo}" \
    -DKV8_DEBUG_INFO="${KV8_DEBUG_INFO:-lines}" "$@"
elif [ -n "${KV8_DEBUG_INFO:-}" ] &&
  ! grep -qx "KV8_DEBUG_INFO:STRING=$KV8_DEBUG_INFO" "$build/CMakeCache.txt"; then
  cmake "$build" -DKV8_DEBUG_INFO="$KV8_DEBUG_INFO" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"
