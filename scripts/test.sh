#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the format check,
# the CTest suite (under a virtual X display), the concurrency tests again under
# ThreadSanitizer, the runtime, class-layer core and launcher tests again under
# AddressSanitizer and UBSan with leak checking, then the fuzz targets for a bounded time.
# Each phase prints its name and wall time when it ends, and a summary closes the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KV8_BUILD_DIR:-$root/build}"
# CI builds carry line tables only (enough for stack traces and sanitizer reports).
export KV8_DEBUG_INFO="${KV8_DEBUG_INFO:-lines}"

phase_log=""
run_start=$(date +%s)
# children_cpu: sets cpu_now to the processor seconds (user and system) of every finished
# child so far (`times` is asked in this shell: a command substitution's subshell would
# report only its own children).
cpu_file="$(mktemp)"
cpu_now=0
# The tests that did not run and why, from every CTest run (scripts/ctest.sh adds them).
skip_file="$(mktemp)"
export KV8_SKIPPED_FILE="$skip_file"
children_cpu() {
  times >"$cpu_file"
  cpu_now=$(sed -n 2p "$cpu_file" |
    awk '{ t = 0; for (i = 1; i <= 2; ++i) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%d", t }')
}
# background_reaped: sets reaped to 1 once the background builds (if any) have ended and this
# shell has collected them.
reaped=0
background_reaped() {
  reaped=0
  if [ -n "${bg_pid:-}" ] && [ -f "$bg_dir/cpu_total" ] && ! kill -0 "$bg_pid" 2>/dev/null; then
    reaped=1
  fi
}
# phase NAME COMMAND...: runs one phase and reports its wall time and the processor time
# its programs took (what the phase would need on one core, near enough: divide by the
# cores of another machine to estimate its wall time there), passed or not.
phase() {
  local name="$1" start status=0 took cpu_start cpu
  shift
  start=$(date +%s)
  background_reaped
  local reaped_before=$reaped
  children_cpu
  cpu_start=$cpu_now
  "$@" || status=$?
  took=$(($(date +%s) - start))
  background_reaped
  children_cpu
  cpu=$((cpu_now - cpu_start))
  # The background builds' processor time is reported on lines of their own: it joins this
  # shell's count when the chain ends, in whichever phase that happens.
  if [ "$reaped_before" -eq 0 ] && [ "$reaped" -eq 1 ]; then
    cpu=$((cpu - $(cat "$bg_dir/cpu_total" 2>/dev/null || echo 0)))
  fi
  local line
  line="$(printf '%-8s %4dm%02ds  cpu %4dm%02ds %s' "$name" $((took / 60)) $((took % 60)) \
    $((cpu / 60)) $((cpu % 60)) "$([ "$status" -eq 0 ] && echo ok || echo "FAILED ($status)")")"
  echo "phase: $line"
  phase_log+="$line"$'\n'
  return "$status"
}
summary() {
  local took=$(($(date +%s) - run_start))
  children_cpu
  printf '\nphases:\n%s%-8s %4dm%02ds  cpu %4dm%02ds\n' "$phase_log" total $((took / 60)) \
    $((took % 60)) $((cpu_now / 60)) $((cpu_now % 60))
  if [ -n "$bg_log" ]; then
    printf 'sanitizer builds (in the background, from the end of the build phase):\n%s' "$bg_log"
  fi
  "$root/scripts/skipped_tests.sh" summary "$skip_file" || true
}

xvfb_pid=""
bg_pid=""
bg_dir=""
bg_log=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$bg_pid" ]; then
    kill -- "-$bg_pid" 2>/dev/null || true
    kill -CONT -- "-$bg_pid" 2>/dev/null || true
  fi
  rm -f "$cpu_file"
  [ -n "$bg_dir" ] && rm -rf "$bg_dir"
  summary
  rm -f "$skip_file"
}
trap cleanup EXIT

phase setup "$root/scripts/setup.sh"
phase build "$root/scripts/build.sh"

# The sanitizer builds run in the background, one after the other, at idle priority: they take
# the processor time the tests leave free while they wait on timers, sockets and the display,
# and yield at once to any test thread that wakes. Each phase below waits for the build it
# needs (its wall time includes that wait); a failed build's log is printed by its phase.
bg_dir="$(mktemp -d)"
background_builds() {
  local name script cpu_start start status
  cpu_file="$bg_dir/cpu"
  for name in tsan asan fuzz; do
    case "$name" in
      tsan) [ "${KV8_SKIP_TSAN:-0}" = 1 ] && continue; script=tsan.sh ;;
      asan) [ "${KV8_SKIP_ASAN:-0}" = 1 ] && continue; script=asan.sh ;;
      fuzz) [ "${KV8_SKIP_FUZZ:-0}" = 1 ] && continue; script=fuzz.sh ;;
    esac
    start=$(date +%s)
    children_cpu
    cpu_start=$cpu_now
    status=0
    KV8_STEP=build KV8_JOBS="$(nproc)" "${idle[@]}" "$root/scripts/$script" >"$bg_dir/$name.log" 2>&1 ||
      status=$?
    children_cpu
    echo "$status $(($(date +%s) - start)) $((cpu_now - cpu_start))" >"$bg_dir/$name.tmp"
    mv "$bg_dir/$name.tmp" "$bg_dir/$name.rc"
  done
  children_cpu
  echo "$cpu_now" >"$bg_dir/cpu_total"
}
idle=(nice -n 19)
if command -v chrt >/dev/null && chrt --idle 0 true 2>/dev/null; then
  idle=(chrt --idle 0 nice -n 19)
fi
# (Its own process group, so that an early exit stops the whole chain.)
set -m
background_builds &
bg_pid=$!
set +m
export KV8_PAUSE_PID="$bg_pid"

# raise_below PID: every thread below PID (not PID itself) runs at normal priority from now on,
# and so do the processes they start. Threads already there are skipped (a read of /proc, no
# command), so that calling it every second costs next to nothing.
raise_below() {
  local child task stat fields
  for child in $(pgrep -P "$1"); do
    for task in /proc/"$child"/task/*; do
      read -r stat 2>/dev/null <"$task/stat" || continue
      # The fields after the command's name: nice is the 17th, the scheduling policy the 39th.
      read -r -a fields <<<"${stat##*) }"
      if [ "${fields[16]:-0}" != 0 ] || [ "${fields[38]:-0}" != 0 ]; then
        chrt --other -p 0 "${task##*/}" >/dev/null 2>&1 || true
        renice -n 0 -p "${task##*/}" >/dev/null 2>&1 || true
      fi
    done
    raise_below "$child"
  done
}
# await_build NAME: waits for the background build NAME; prints its log if it failed. A build
# that a phase waits for is no longer idle work: from the wait's start it runs at normal priority
# (at idle priority it would get no processor at all on a machine busy with other work). The
# builds after it start at idle priority again (the chain's own shell stays there).
await_build() {
  local name="$1" status took cpu
  while [ ! -f "$bg_dir/$name.rc" ]; do
    raise_below "$bg_pid"
    if ! kill -0 "$bg_pid" 2>/dev/null && [ ! -f "$bg_dir/$name.rc" ]; then
      echo "$name build: the background builds stopped"
      return 1
    fi
    sleep 1
  done
  read -r status took cpu <"$bg_dir/$name.rc"
  bg_log+="$(printf '%-8s %4dm%02ds  cpu %4dm%02ds %s' "$name" $((took / 60)) $((took % 60)) \
    $((cpu / 60)) $((cpu % 60)) "$([ "$status" -eq 0 ] && echo ok || echo "FAILED ($status)")")"$'\n'
  if [ "$status" -ne 0 ]; then
    tail -80 "$bg_dir/$name.log"
    return "$status"
  fi
}
sanitizer_phase() {
  local name="$1"
  await_build "$name" && KV8_STEP=run KV8_JOBS="$(nproc)" "$root/scripts/$name.sh"
}


# Every C and C++ file follows .clang-format.
phase format "$root/scripts/check-format.sh"

# Write-fault tracking splits guest mappings finely; give the kernel room for it.
if [ "$(cat /proc/sys/vm/max_map_count 2>/dev/null || echo 0)" -lt 1048576 ]; then
  sysctl -qw vm.max_map_count=1048576 2>/dev/null || true
fi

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

run_ctest() (
  cd "$build" && "$root/scripts/ctest.sh" --output-on-failure --parallel "$(nproc)" --timeout 600 ${KV8_CTEST_ARGS:-}
)
phase ctest run_ctest

if [ "${KV8_SKIP_TSAN:-0}" != "1" ]; then
  phase tsan sanitizer_phase tsan
fi

if [ "${KV8_SKIP_ASAN:-0}" != "1" ]; then
  phase asan sanitizer_phase asan
fi

if [ "${KV8_SKIP_FUZZ:-0}" != "1" ]; then
  phase fuzz sanitizer_phase fuzz
fi
wait "$bg_pid" || true
bg_pid=""
unset KV8_PAUSE_PID
