#!/usr/bin/env bash
# Runs the host on the bundled drawing guest with its window (about ten seconds of a moving
# triangle), and dumps its first frames. KV8_DRAW_GUEST names another bundled drawing guest
# (its folder under <build>/tests/data, e.g. game_guest) and KV8_DRAW_GUEST_NAME what to call it.
# Without an X display the window goes to a private virtual display (Xvfb) and Vulkan runs on
# lavapipe. The frames are dumped as raw RGBA files (and PNGs when ImageMagick is there).
#   scripts/run_draw_guest.sh [dump directory]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KV8_BUILD_DIR:-$root/build}"
host="$build/runtime/Korvath8"
guest="$build/tests/data/${KV8_DRAW_GUEST:-draw_guest}"
name="${KV8_DRAW_GUEST_NAME:-the drawing guest}"
if [ ! -f "$guest/variants/window.bin" ]; then
  echo "run: $name is not built ($guest/variants/window.bin)"
  exit 1
fi
dumps="${1:-$(mktemp -d /tmp/kv8_frames_XXXXXX)}"
mkdir -p "$dumps"
frames=6
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 130 199); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 2560x1440x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$n"
      break
    fi
    xvfb_pid=""
  done
  if [ -z "${DISPLAY:-}" ]; then
    echo "run: no X display and no virtual display could be started"
    exit 1
  fi
  export VK_ICD_FILENAMES="${VK_ICD_FILENAMES:-/usr/share/vulkan/icd.d/lvp_icd.x86_64.json}"
  echo "run: no display; using the virtual display $DISPLAY with lavapipe"
fi
user="$(mktemp -d)"
touch "$dumps/trigger"
echo "run: $name (user folder $user)"
set +e
SDL_VIDEODRIVER=x11 VT_FRAME_DUMP_TRIGGER="$dumps/trigger" VT_FRAME_DUMP_BURST="$frames" \
  VT_DUMP_DIR="$dumps" "$host" "$guest/variants/window.bin" --app0 "$guest/app0" --user "$user"
rc=$?
set -e
if [ "$rc" -ne 42 ]; then
  echo "run: $name failed with exit code $rc"
  exit "$rc"
fi
if command -v convert >/dev/null; then
  for f in "$dumps"/*.raw; do
    size="$(basename "$f" .raw)"
    size="${size##*_}"
    convert -size "$size" -depth 8 "rgba:$f" "${f%.raw}.png" 2>/dev/null || true
  done
fi
echo "run: $name finished; all its checks held (exit code 42)"
echo "run: its first $frames frames were dumped to $dumps (display_* as the game drew them,"
echo "run: output_* as presented; raw RGBA, and PNG when ImageMagick is installed)"
