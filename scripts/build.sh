#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KV8_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KV8_BUILD_DIR:-$root/build}"
# KV8_DEBUG_INFO=lines (set by scripts/test.sh) keeps line tables only.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KV8_BUILD_TYPE:-RelWithDebInfo}" \
    -DKV8_DEBUG_INFO="${KV8_DEBUG_INFO:-full}" "$@"
elif [ -n "${KV8_DEBUG_INFO:-}" ]; then
  cmake "$build" -DKV8_DEBUG_INFO="$KV8_DEBUG_INFO" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"
