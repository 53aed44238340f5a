#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-asan/, shared with scripts/asan.sh) and runs
# each one for a bounded time (KV8_FUZZ_SECONDS, default 10), KV8_FUZZ_JOBS of them at once
# (default: the number of processors). Each starts from its seeds in tests/data/fuzz/<name without "fuzz_">/.
# KV8_STEP=build only builds the targets, KV8_STEP=run only runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/ccache_env.sh"
build="${KV8_FUZZ_BUILD_DIR:-${KV8_ASAN_BUILD_DIR:-$root/build-asan}}"
seconds="${KV8_FUZZ_SECONDS:-10}"
jobs="${KV8_FUZZ_JOBS:-$(nproc)}"
step="${KV8_STEP:-all}"
# Targets named in KV8_FUZZ_SEEDS_ONLY (space-separated, default none) run over their seeds only
# (every seed once, no new inputs): for a target with an open finding, so CI still checks what it
# covered without stumbling on the known fault at random. A mended finding goes into the target's
# seeds.
seeds_only=" ${KV8_FUZZ_SEEDS_ONLY-} "
# The build is the one the AddressSanitizer run uses (scripts/sanitize_config.sh); the tests'
# folders are configured too (some targets use a test kit); only the fuzz targets are built.
"$root/scripts/sanitize_config.sh" "$build"
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
if [ "$step" != run ]; then
  ninja -C "$build" "${targets[@]}"
fi
[ "$step" = build ] && exit 0

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
# run_one TARGET: fuzzes one target in a fresh corpus; leaves TARGET.ok or TARGET.log behind.
run_one() {
  local t="$1" exe corpus seeds
  exe="$(find "$build" -type f -name "$t" -perm -u+x | head -1)"
  corpus="$(mktemp -d)"
  seeds="$root/tests/data/fuzz/${t#fuzz_}"
  local args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  local mode=(-max_total_time="$seconds")
  if [[ "$seeds_only" == *" $t "* ]]; then
    mode=(-runs=0)
  fi
  if (cd "$corpus" && "$exe" "${mode[@]}" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 "${args[@]}" >"$corpus/log" 2>&1); then
    touch "$results/$t.ok"
  else
    tail -40 "$corpus/log" >"$results/$t.log"
  fi
  rm -rf "$corpus"
}
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at once"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $t"
  run_one "$t" &
  running=$((running + 1))
done
wait || true
passed=0; failed=0
for t in "${targets[@]}"; do
  if [ -f "$results/$t.ok" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz: $t FAILED"
    cat "$results/$t.log" 2>/dev/null || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
