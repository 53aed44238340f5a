#!/usr/bin/env python3
"""Makes movie.h264, the game-shaped guest's movie picture: one 64x32 H.264 picture whose luma is
a ramp with a checkerboard of 16x8 blocks on it, 16 + x + 2y, plus 80 in every other block, and
whose chroma is 128, coded losslessly (x264 at qp 0), so a decoder gives exactly those bytes
back. The file is committed; this script only documents how it
was made (run it with ffmpeg built with libx264).

usage: mkmovie.py OUT.h264
"""
import os
import subprocess
import sys
import tempfile

WIDTH, HEIGHT = 64, 32


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    luma = bytes(16 + x + 2 * y + 80 * ((x // 16 + y // 8) % 2) for y in range(HEIGHT)
                 for x in range(WIDTH))
    chroma = bytes([128]) * (WIDTH // 2 * HEIGHT // 2)
    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "picture.yuv")
        with open(raw, "wb") as f:
            f.write(luma + chroma + chroma)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", "-s", f"{WIDTH}x{HEIGHT}", "-i", raw, "-c:v",
                        "libx264", "-qp", "0", "-preset", "veryslow", "-x264-params",
                        "bframes=0:keyint=1", "-bsf:v", "filter_units=remove_types=6",
                        sys.argv[1]], check=True)


if __name__ == "__main__":
    main()
