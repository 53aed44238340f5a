#!/usr/bin/env bash
# Builds the kernel synchronisation, thread, copy-pool and scheduler tests with ThreadSanitizer
# and runs every test labelled "tsan". The build directory is /work/main/build-tsan, or the
# one named by KV8_TSAN_BUILD_DIR.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KV8_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${KV8_JOBS:-4}"

# Test programs whose cases carry the "tsan" label.
targets=(
  test_kernel_sema
  test_kernel_eventflag
  test_kernel_mutex
  test_kernel_rwlock
  test_kernel_equeue
  runtime_thread_test
  runtime_ult_test
  test_vt_copy
  test_vk_scheduler
  test_gnm_submit
  test_runtime_thread_counter
)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV8_TSAN=ON -DKV8_BENCH=OFF >/dev/null

# Only build the targets that exist in this tree.
available="$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\):.*/\1/p')"
to_build=()
for t in "${targets[@]}"; do
  if grep -qx "$t" <<<"$available"; then
    to_build+=("$t")
  fi
done
cmake --build "$build" --parallel "$jobs" --target "${to_build[@]}"

# halt_on_error makes any report fail the test case that caused it.
# Races inside the Vulkan validation layer and lavapipe (not built by us) are suppressed.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp}"
cd "$build"
ctest -L tsan --output-on-failure --parallel "$jobs" --timeout 600
