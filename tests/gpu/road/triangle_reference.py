#!/usr/bin/env python3
"""Checks the frames the host dumped while running the drawing guest.

The guest's frames are rasterised here independently from the guest's own numbers (repeated
from tests/data/draw_guest_src/guest.c): a clear colour that changes per frame, and a triangle
with red, green and blue corners that moves MOVE pixels right per frame. Coverage follows the
rasteriser's rules: vertices snapped to 1/256 pixel, pixel centres sampled, pixels on an edge
belong to the triangle when the edge is a top or a left edge. Colours are interpolated
linearly (w is 1) and stored as 8-bit unorm.

Every dumped "output" (and "display") frame must match its reference: each pixel within +-1 per
channel, and every pixel outside the triangle exactly the clear colour.

usage: triangle_reference.py DUMP_DIR FRAMES [--write-png DIR]
"""
import glob
import os
import sys

import numpy as np

WIDTH, HEIGHT = 1920, 1080
MOVE = np.float32(80.0)
TRIANGLE = [(400.0625, 200.3125), (1300.5625, 420.8125), (700.1875, 900.4375)]
COLOURS = np.array([[1, 0, 0, 1], [0, 1, 0, 1], [0, 0, 1, 1]], dtype=np.float64)
SUBPIXEL = 256


def clear_colour(frame):
    return np.array([20 + 30 * frame, 200 - 20 * frame, 60 + 25 * frame, 255], dtype=np.int32)


def screen_vertices(frame):
    """The vertices as the guest computes them (float32 NDC) and the viewport maps them back,
    snapped to the sub-pixel grid."""
    f32 = np.float32
    half_w, half_h = f32(WIDTH / 2), f32(HEIGHT / 2)
    out = []
    for x, y in TRIANGLE:
        sx = f32(x) + MOVE * f32(frame)
        ndc_x = (sx - half_w) / half_w
        ndc_y = (half_h - f32(y)) / half_h
        px = ndc_x * half_w + half_w
        py = ndc_y * -half_h + half_h
        out.append((int(round(float(px) * SUBPIXEL)), int(round(float(py) * SUBPIXEL))))
    return out


def reference(frame):
    v = screen_vertices(frame)
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH]
    px = xs.astype(np.int64) * SUBPIXEL + SUBPIXEL // 2
    py = ys.astype(np.int64) * SUBPIXEL + SUBPIXEL // 2
    # Counter-clockwise in screen space (y down) after ordering.
    area = (v[1][0] - v[0][0]) * (v[2][1] - v[0][1]) - (v[1][1] - v[0][1]) * (v[2][0] - v[0][0])
    if area < 0:
        v = [v[0], v[2], v[1]]
        colours = COLOURS[[0, 2, 1]]
        area = -area
    else:
        colours = COLOURS
    edges = []
    inside = np.ones((HEIGHT, WIDTH), dtype=bool)
    for i in range(3):
        a, b = v[i], v[(i + 1) % 3]
        dx, dy = b[0] - a[0], b[1] - a[1]
        e = dx * (py - a[1]) - dy * (px - a[0])
        # With y down and positive area, a top edge runs right (dy == 0, dx > 0) and a left edge
        # runs up (dy < 0).
        top_left = (dy == 0 and dx > 0) or dy < 0
        inside &= (e > 0) | ((e == 0) & top_left)
        edges.append(e)
    # The weight of vertex i is the edge opposite to it.
    w0 = edges[1].astype(np.float64) / area
    w1 = edges[2].astype(np.float64) / area
    w2 = edges[0].astype(np.float64) / area
    colour = (w0[..., None] * colours[0] + w1[..., None] * colours[1] +
              w2[..., None] * colours[2])
    tri = np.clip(np.floor(colour * 255.0 + 0.5), 0, 255).astype(np.int32)
    image = np.empty((HEIGHT, WIDTH, 4), dtype=np.int32)
    image[:] = clear_colour(frame)
    image[inside] = tri[inside]
    return image, inside


def load(path):
    data = np.fromfile(path, dtype=np.uint8)
    if data.size != WIDTH * HEIGHT * 4:
        raise SystemExit(f"{path}: {data.size} bytes, expected a {WIDTH}x{HEIGHT} RGBA frame")
    return data.reshape(HEIGHT, WIDTH, 4).astype(np.int32)


def compare(path, frame):
    got = load(path)
    want, inside = reference(frame)
    problems = []
    diff = np.abs(got - want).max(axis=2)
    bad = diff > 1
    if bad.any():
        y, x = np.argwhere(bad)[0]
        problems.append(f"{int(bad.sum())} pixels differ by more than 1 (first at {x},{y}: "
                        f"got {got[y, x].tolist()}, want {want[y, x].tolist()})")
    outside = ~inside & (got != clear_colour(frame)).any(axis=2)
    if outside.any():
        y, x = np.argwhere(outside)[0]
        problems.append(f"{int(outside.sum())} pixels outside the triangle are not the clear "
                        f"colour (first at {x},{y}: got {got[y, x].tolist()})")
    if int(inside.sum()) == 0:
        problems.append("the reference triangle covers no pixel")
    return problems


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    directory, frames = args[0], int(args[1])
    failures = 0
    for tag in ("display", "output"):
        for frame in range(frames):
            matches = glob.glob(os.path.join(directory, f"{tag}_{frame:03d}_*.raw"))
            if len(matches) != 1:
                print(f"{tag} frame {frame}: {len(matches)} dump files")
                failures += 1
                continue
            problems = compare(matches[0], frame)
            for p in problems:
                print(f"{os.path.basename(matches[0])}: {p}")
            failures += bool(problems)
    print(f"{failures} frames failed" if failures else f"all {2 * frames} frames match")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
