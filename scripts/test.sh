#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the format check,
# the CTest suite (under a virtual X display), the concurrency tests again under
# ThreadSanitizer, the runtime, class-layer core and launcher tests again under
# AddressSanitizer and UBSan with leak checking, then the fuzz targets for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build="${KV8_BUILD_DIR:-$root/build}"

# Every C and C++ file follows .clang-format.
"$root/scripts/check-format.sh"

# Write-fault tracking splits guest mappings finely; give the kernel room for it.
if [ "$(cat /proc/sys/vm/max_map_count 2>/dev/null || echo 0)" -lt 1048576 ]; then
  sysctl -qw vm.max_map_count=1048576 2>/dev/null || true
fi

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      sleep 0.5
      break
    fi
  done
fi
export VK_ICD_FILENAMES="${VK_ICD_FILENAMES:-/usr/share/vulkan/icd.d/lvp_icd.x86_64.json}"

(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 ${KV8_CTEST_ARGS:-})

if [ "${KV8_SKIP_TSAN:-0}" != "1" ]; then
  KV8_JOBS="$(nproc)" "$root/scripts/tsan.sh"
fi

if [ "${KV8_SKIP_ASAN:-0}" != "1" ]; then
  KV8_JOBS="$(nproc)" "$root/scripts/asan.sh"
fi

if [ "${KV8_SKIP_FUZZ:-0}" != "1" ]; then
  "$root/scripts/fuzz.sh"
fi
