#!/usr/bin/env bash
# Builds the tests of the runtime layer, of the class layer's common and core parts and of
# the launcher core with AddressSanitizer and UBSan (clang, in the build the fuzz run shares;
# see scripts/sanitize_config.sh), and runs them with leak checking on. (The GPU, shader and
# Vulkan tests are left to the other runs: built with the sanitizers they would take longer
# than the rest of CI together.) The build directory is build-asan, or the one named by
# KV8_ASAN_BUILD_DIR. KV8_STEP=build only builds, KV8_STEP=run only runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/ccache_env.sh"
build="${KV8_ASAN_BUILD_DIR:-$root/build-asan}"
jobs="${KV8_JOBS:-4}"
step="${KV8_STEP:-all}"

# Test folders whose programs run here (every kv8_test they define).
folders=(tests/runtime tests/gpu/quillon/common tests/gpu/quillon/core tests/launcher)

"$root/scripts/sanitize_config.sh" "$build"

if [ "$step" != run ]; then
  # The test programs the configured build defines below those folders, by their output paths
  # (names made in CMake loops included).
  pattern="$(IFS='|'; echo "${folders[*]}")"
  mapfile -t to_build < <(ninja -C "$build" -t targets all |
    sed -n 's/^\([^:]*\): CXX_EXECUTABLE_LINKER.*/\1/p' | grep -E "^($pattern)/")
  cmake --build "$build" --parallel "$jobs" --target "${to_build[@]}"
fi
[ "$step" = build ] && exit 0

# The runtime's own fault handlers serve SIGSEGV, SIGBUS and SIGILL (guarded reads, write
# tracking, fault reports); the sanitizer leaves those signals to them. Any report fails
# the test case that caused it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:allow_user_segv_handler=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
# Every folder below the test folders holds its own tests (the folders are leaves). One CTest
# run takes them all, so the two processors stay busy to the end: a suite file lists each.
suite="$build/asan_suite"
mkdir -p "$suite"
for folder in "${folders[@]}"; do
  if [ -d "$build/$folder" ]; then
    find "$build/$folder" -name CTestTestfile.cmake | sort | while IFS= read -r f; do
      printf 'subdirs("%s")\n' "$(dirname "$f")"
    done
  fi
done >"$suite/CTestTestfile.cmake"
cd "$suite"
"$root/scripts/ctest.sh" --output-on-failure --parallel "$jobs" --timeout 600
