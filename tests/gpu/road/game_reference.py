#!/usr/bin/env python3
"""Checks the frames the host dumped while running the game-shaped guest.

The guest's frames are drawn here independently from the guest's own numbers (repeated from
tests/data/game_guest_src/guest.c). Every quad has whole-pixel edges, so a pixel belongs to a
quad exactly when its centre lies inside; every quad but the textured one has one colour. The depth
test and the blend follow the guest's draw order (see reference()). The
textured quad (128x128 pixels, drawn last where nothing else is) shows the guest's 64x64 texture sampled at the nearest texel,
each texel two pixels wide and high. From ALT_FRAME on, the fetch shader takes the colours
from the second colour buffer, which holds the complementary colours (255 - r, g, b); from
RG_FRAME on it reads them as two components (8_8), so blue is 0 and alpha 255. In COPY_FRAME a
compute copy fills the display buffer with the frame before after the draws. In CLEAR_FRAME a
compute clear covers the display buffer after the draws: that frame is the clear colour only.

Every dumped "display" frame (as the game drew it) and "output" frame (as presented, opaque)
must match its reference: each pixel within +-1 per channel, as colours pass through 32-bit
floats and the blend rounds.

usage: game_reference.py DUMP_DIR FRAMES [--first N] [--write-png DIR]
"""
import glob
import os
import sys

import numpy as np

WIDTH, HEIGHT = 1920, 1080
MOVE = 40
ALT_FRAME = 2
RG_FRAME = 4
COPY_FRAME = 3
CLEAR_FRAME = 5
CLEAR = (51, 102, 204, 255)
TEX = 64
INSTANCES = 3
INSTANCE_STEP = 240  # a quarter of the half width, in pixels


def texture():
    y, x = np.mgrid[0:TEX, 0:TEX]
    t = np.zeros((TEX, TEX, 4), dtype=np.int32)
    t[..., 0] = x * 4
    t[..., 1] = y * 4
    t[..., 2] = np.where(((x >> 3) ^ (y >> 3)) & 1, 255, 0)
    t[..., 3] = 255
    return t


# (rectangle, colour, depth) of each quad in draw order; the textured quad comes last.
def quads(phase):
    m = MOVE * phase
    return [
        ((0, 0, 1920, 1080), (30 + 10 * phase, 40, 70, 255), 0.9),
        ((100 + m, 100, 400 + m, 300), (220, 40, 40, 255), 0.5),
        ((100 + m, 400, 300 + m, 600), (40, 200, 60, 255), 0.5),
        ((350 + m, 400, 550 + m, 600), (230, 210, 50, 255), 0.5),
        ((100 + m, 700, 300 + m, 850), (50, 90, 230, 255), 0.5),
        ((300 + m, 200, 500 + m, 350), (240, 240, 240, 255), 0.3),
        ((50 + m, 250, 200 + m, 380), (120, 60, 160, 255), 0.7),
        ((350 + m, 250, 650 + m, 450), (20, 220, 220, 128), 0.2),
    ]


INSTANCED = 4
BLENDED = 7


def textured_rect(phase):
    return (1300, 100 + 20 * phase, 1428, 228 + 20 * phase)


def reference(frame):
    """The frame: the background writes its depth (compare always), every later quad is
    depth-tested (less) and writes its depth; the blended quad mixes source alpha and one minus
    source alpha in floating point, rounded to 8 bits."""
    if frame == COPY_FRAME:
        return reference(frame - 1)
    if frame == CLEAR_FRAME:
        image = np.zeros((HEIGHT, WIDTH, 4), dtype=np.int32)
        image[:] = CLEAR
        return image
    phase = frame % 8
    alt = frame >= ALT_FRAME
    rg = frame >= RG_FRAME
    image = np.zeros((HEIGHT, WIDTH, 4), dtype=np.int32)
    depth = np.ones((HEIGHT, WIDTH), dtype=np.float64)
    for index, (rect, colour, z) in enumerate(quads(phase)):
        colour = np.array(colour, dtype=np.int32)
        if alt:
            colour[:3] = 255 - colour[:3]
        if rg:
            colour[2:] = (0, 255)
        x0, y0, x1, y1 = rect
        copies = INSTANCES if index == INSTANCED else 1
        for i in range(copies):
            dx = INSTANCE_STEP * i
            area = (slice(max(y0, 0), min(y1, HEIGHT)), slice(max(x0 + dx, 0), min(x1 + dx, WIDTH)))
            passed = np.ones(depth[area].shape, dtype=bool) if index == 0 else depth[area] > z
            if index == BLENDED:
                a = colour[3] / 255.0
                dst = image[area] / 255.0
                mixed = colour / 255.0 * a + dst * (1.0 - a)
                value = np.floor(mixed * 255.0 + 0.5).astype(np.int32)
            else:
                value = np.broadcast_to(colour, image[area].shape)
            image[area] = np.where(passed[..., None], value, image[area])
            depth[area] = np.where(passed, z, depth[area])
    x0, y0, x1, y1 = textured_rect(phase)
    # Each pixel centre maps to the texel under it: (x + 0.5) / 128 * 64.
    scaled = np.repeat(np.repeat(texture(), 2, axis=0), 2, axis=1)
    image[y0:y1, x0:x1] = scaled
    return image


def load(path):
    data = np.fromfile(path, dtype=np.uint8)
    if data.size != WIDTH * HEIGHT * 4:
        raise SystemExit(f"{path}: {data.size} bytes, expected a {WIDTH}x{HEIGHT} RGBA frame")
    return data.reshape(HEIGHT, WIDTH, 4).astype(np.int32)


def compare(path, frame, presented):
    got = load(path)
    want = reference(frame)
    if presented:
        want[..., 3] = 255  # the presented image is opaque
    diff = np.abs(got - want).max(axis=2)
    bad = diff > 1
    if bad.any():
        y, x = np.argwhere(bad)[0]
        return [f"{int(bad.sum())} pixels differ by more than 1 (first at {x},{y}: "
                f"got {got[y, x].tolist()}, want {want[y, x].tolist()})"]
    return []


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    directory, frames = args[0], int(args[1])
    first = 0
    png = None
    rest = args[2:]
    while rest:
        if rest[0] == "--first" and len(rest) > 1:
            first = int(rest[1])
        elif rest[0] == "--write-png" and len(rest) > 1:
            png = rest[1]
        else:
            raise SystemExit(__doc__)
        rest = rest[2:]
    failures = 0
    checked = 0
    for tag in ("display", "output"):
        for n in range(frames):
            frame = first + n
            matches = glob.glob(os.path.join(directory, f"{tag}_{n:03d}_*.raw"))
            if len(matches) != 1:
                print(f"{tag} frame {n}: {len(matches)} dump files")
                failures += 1
                continue
            problems = compare(matches[0], frame, tag == "output")
            checked += 1
            for p in problems:
                print(f"{os.path.basename(matches[0])} (guest frame {frame}): {p}")
            failures += bool(problems)
            if png:
                import subprocess
                os.makedirs(png, exist_ok=True)
                want = reference(frame).astype(np.uint8)
                raw = os.path.join(png, f"want_{n:03d}.raw")
                want.tofile(raw)
                subprocess.run(["convert", "-size", f"{WIDTH}x{HEIGHT}", "-depth", "8",
                                f"rgba:{raw}", raw[:-4] + ".png"], check=False)
    print(f"{failures} frames failed" if failures else f"all {checked} frames match")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
