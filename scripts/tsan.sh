#!/usr/bin/env bash
# Builds the test programs labelled "tsan" (concurrency tests) with ThreadSanitizer
# and runs every test labelled "tsan". The build directory is
# build-tsan, or the one named by KV8_TSAN_BUILD_DIR. KV8_STEP=build only builds, KV8_STEP=run
# only runs (scripts/test.sh builds while other phases run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/ccache_env.sh"
build="${KV8_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${KV8_JOBS:-4}"
step="${KV8_STEP:-all}"

if [ "$step" != run ]; then
  # Clang (it compiles instrumented code about a quarter faster than GCC) and line tables only:
  # the reports still name file and line.
  if [ ! -f "$build/build.ninja" ]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKV8_DEBUG_INFO=lines -DKV8_TSAN=ON -DKV8_BENCH=OFF >/dev/null
  fi

  # The configure step lists the test programs whose cases carry the "tsan" label.
  mapfile -t to_build < "$build/tsan_targets.txt"
  cmake --build "$build" --parallel "$jobs" --target "${to_build[@]}"
fi
[ "$step" = build ] && exit 0

# halt_on_error makes any report fail the test case that caused it.
# Races inside the Vulkan validation layer and lavapipe (not built by us) are suppressed.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp}"
cd "$build"
"$root/scripts/ctest.sh" -L tsan --output-on-failure --parallel "$jobs" --timeout 600
