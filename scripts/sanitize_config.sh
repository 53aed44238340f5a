#!/usr/bin/env bash
# Configures the build that the AddressSanitizer run (scripts/asan.sh) and the fuzz run
# (scripts/fuzz.sh) share: clang, AddressSanitizer and UBSan, libFuzzer's coverage hooks, -O1
# and line tables only. Clang compiles instrumented code about twice as fast as GCC, and the
# libraries both runs link are compiled once. Usage: sanitize_config.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DKV8_DEBUG_INFO=lines -DKV8_FUZZ=ON -DKV8_TESTS=ON -DKV8_BENCH=OFF >/dev/null
fi
