#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# for a bounded time (KV8_FUZZ_SECONDS, default 15).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KV8_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${KV8_FUZZ_SECONDS:-15}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV8_FUZZ=ON -DKV8_TESTS=OFF -DKV8_BENCH=OFF
fi
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
ninja -C "$build" "${targets[@]}"
passed=0; failed=0
for t in "${targets[@]}"; do
  exe="$(find "$build" -type f -name "$t" -perm -u+x | head -1)"
  corpus="$(mktemp -d)"
  seeds="$root/tests/data/fuzz/${t#fuzz_}"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $t for ${seconds}s"
  if (cd "$corpus" && "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" >"$corpus/log" 2>&1); then
    passed=$((passed+1))
  else
    failed=$((failed+1)); tail -40 "$corpus/log"
  fi
  rm -rf "$corpus"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
