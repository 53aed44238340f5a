#!/usr/bin/env bash
# Runs the host on the bundled game-shaped drawing guest with its window (about three seconds:
# a fetch shader, two vertex buffers, index buffers, a resource table, depth and blending,
# compute copies and clears, a fast clear), and dumps its first frames, as
# scripts/run_draw_guest.sh does for the triangle.
#   scripts/run_game_guest.sh [dump directory]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KV8_DRAW_GUEST=game_guest KV8_DRAW_GUEST_NAME="the game-shaped guest" \
  exec "$root/scripts/run_draw_guest.sh" "$@"
