#!/usr/bin/env bash
# Sets up the machine, builds, and runs the host.
#   scripts/run.sh                      runs the host on the bundled sample guest, then on the
#                                       drawing guest with its window (scripts/run_draw_guest.sh),
#                                       then on the game-shaped guest (scripts/run_game_guest.sh)
#   scripts/run.sh <host arguments...>  runs the host with the given arguments
# It lays out the release folder (build/release, or $KV8_RELEASE_DIR) and ends by naming it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build="${KV8_BUILD_DIR:-$root/build}"
release="${KV8_RELEASE_DIR:-$build/release}"
cmake --install "$build" --prefix "$release" >/dev/null
release_note() {
  echo "run: the release folder is $release (it can be copied anywhere); start the launcher with"
  echo "run:   \"$release/KV8Launcher\""
  echo "run: and choose the game folder (KVXX00001) on its Game folder page"
}
host="$build/runtime/Korvath8"
if [ $# -gt 0 ]; then
  release_note
  exec "$host" "$@"
fi
sample="$build/tests/data/sample_guest"
if [ -f "$sample/boot.bin" ]; then
  user="$(mktemp -d)"
  echo "run: the sample guest (user folder $user)"
  set +e
  "$host" "$sample/boot.bin" --cpu-only --content-profile "$sample/content.bin" \
       --app0 "$sample/app0" --user "$user"
  rc=$?
  set -e
  # The sample guest checks its own results and exits with 42 when all of them held.
  if [ "$rc" -ne 42 ]; then
    echo "run: the sample guest failed with exit code $rc"
    exit "$rc"
  fi
  echo "run: the sample guest finished; all its checks held (exit code 42)"
  echo "run: its saves, files and achievements.json are in $user"
  set +e
  "$root/scripts/run_draw_guest.sh"
  rc=$?
  if [ "$rc" -eq 0 ]; then
    "$root/scripts/run_game_guest.sh"
    rc=$?
  fi
  set -e
  release_note
  exit "$rc"
fi
release_note
exec "$host"
