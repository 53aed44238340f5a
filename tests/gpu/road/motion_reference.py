#!/usr/bin/env python3
"""Draws the motion guest's scene pass independently (numpy) and compares it with the images the
host's upscaler dumped: the per-object motion ("objects", four 32-bit floats: motion x and y in
pixels, whether the vertex's previous position was found, depth), the scene depth ("depth",
32-bit float) and the motion the upscaler took ("motion", two 16-bit floats: the object motion
folded into the camera's, which does not move here).

The guest (tests/data/motion_guest_src/guest.c) draws three objects, each as two quads side by
side (12 indices over 3 x 2 vertices), through the camera's clip matrix; the third one's matrix
moves it MOVE_X, MOVE_Y pixels per frame. An object gets a draw record only when its constants
changed since the frame before (the gate), and its motion is found from the frame after its
first record on; with the gate off (--all) every object gets records from the history's first
frame, and the static ones then carry the found flag with zero motion.

usage: motion_reference.py DUMP_DIR FIRST_FRAME COUNT [--all]
  DUMP_DIR holds fNNN_objects_640x360_rgba32f.raw, fNNN_depth_640x360_f32.raw and
  fNNN_motion_640x360_rg16f.raw for NNN = 0 .. COUNT-1, dump NNN being guest frame
  FIRST_FRAME + NNN.
Exit status 0 when every dump matches, 1 otherwise (the differences are printed).
"""
import os
import sys

import numpy as np

W, H = 640, 360
# The viewport (scale and offset per axis; depth as is).
XSCALE, XOFFSET, YSCALE, YOFFSET = W / 2, W / 2, -H / 2, H / 2
RECTS = [(0, 0, 640, 360), (440, 200, 560, 300), (40, 40, 120, 100)]
VIEW_DEPTH = [4.0, 2.0, 2.0]
MOVING = 2
MOVE_X, MOVE_Y = 8, 4
NEAR_TERM = -0.5
INDICES = [0, 1, 3, 3, 1, 4, 1, 2, 4, 4, 2, 5]
# The first frame of the motion history (see draw()).
HISTORY_START = 1

# The tightest tolerances the formats and the float arithmetic on the way allow: motion in 32-bit
# floats of device coordinates (about 6e-8 each) times 320 pixels; the same in 16 bits, one step
# (2^-8 at magnitudes 4 to 8: the conversion may truncate); depths and flags exactly.
MOTION_TOLERANCE = 1e-4
HALF_TOLERANCE = 2.0 ** -8 + 1e-4


def f32(x):
    return np.float32(x)


def vertices(o):
    """The object's view-space vertices as the guest computes them (32-bit floats)."""
    x0, y0, x1, y1 = RECTS[o]
    z = f32(VIEW_DEPTH[o])
    out = []
    for v in range(6):
        column = v % 3
        px = x0 + (x1 - x0) * column // 2
        py = y0 if v < 3 else y1
        x = (f32(px) / f32(320.0) - f32(1.0)) * z
        y = (f32(1.0) - f32(py) / f32(180.0)) * z * f32(0.5)
        out.append((x, y, z))
    return np.array(out, dtype=np.float64)


def clip_matrix(o, frame):
    """The object's clip matrix at `frame` (rows), from its constants as the guest writes them."""
    m = np.array([[1, 0, 0, 0], [0, 2, 0, 0], [0, 0, 1, NEAR_TERM], [0, 0, 1, 0]], dtype=np.float64)
    if o == MOVING:
        m[0, 3] = f32(f32(MOVE_X * frame) / f32(160.0))
        m[1, 3] = -f32(f32(MOVE_Y * frame) / f32(90.0))
    return m


def screen(o, frame):
    """Window x, y and device depth of the object's vertices at `frame`."""
    p = vertices(o)
    clip = np.c_[p, np.ones(len(p))] @ clip_matrix(o, frame).T
    ndc = clip[:, :3] / clip[:, 3:4]
    return np.c_[ndc[:, 0] * XSCALE + XOFFSET, ndc[:, 1] * YSCALE + YOFFSET, ndc[:, 2]]


def coverage(a, b, c):
    """The pixels whose centres lie inside triangle abc (either winding), tested over the
    triangle's bounding box."""
    mask = np.zeros((H, W), dtype=bool)
    x0 = max(int(np.floor(min(a[0], b[0], c[0]))), 0)
    x1 = min(int(np.ceil(max(a[0], b[0], c[0]))), W)
    y0 = max(int(np.floor(min(a[1], b[1], c[1]))), 0)
    y1 = min(int(np.ceil(max(a[1], b[1], c[1]))), H)
    if x0 >= x1 or y0 >= y1:
        return mask
    py, px = np.mgrid[y0:y1, x0:x1] + 0.5

    def edge(p, q):
        return (q[0] - p[0]) * (py - p[1]) - (q[1] - p[1]) * (px - p[0])

    e = [edge(a, b), edge(b, c), edge(c, a)]
    mask[y0:y1, x0:x1] = ((e[0] >= 0) & (e[1] >= 0) & (e[2] >= 0)) | (
        (e[0] <= 0) & (e[1] <= 0) & (e[2] <= 0))
    return mask


def draw(frame, all_motion):
    """The scene pass of `frame`: depth and the object-motion attachment (x, y, found, depth)."""
    depth = np.ones((H, W))
    objects = np.zeros((H, W, 4))
    for o in range(len(RECTS)):
        now = screen(o, frame)
        before = screen(o, frame - 1)
        # The upscaler's first frame start (at frame 0's display pass) restarts the motion
        # history, so frame 1 is its first frame. A draw seen for the first time there is gated
        # out; the moving object's gate opens from frame 2, when its constants differ from those
        # of the frame before. A record stores the positions; the record of the next frame finds
        # them.
        first_record = HISTORY_START if all_motion else (
            HISTORY_START + 1 if o == MOVING else None)
        found = first_record is not None and frame >= first_record + 1
        for t in range(0, len(INDICES), 3):
            tri = [INDICES[t + i] for i in range(3)]
            mask = coverage(*(now[i, :2] for i in tri))
            z = now[tri[0], 2]
            if o != 0:
                mask &= z < depth
            depth[mask] = z
            motion = (before[tri[0], :2] - now[tri[0], :2]) if found else (0.0, 0.0)
            objects[mask] = (motion[0], motion[1], 1.0 if found else 0.0, z)
    return depth, objects


def read(path, dtype, shape):
    data = np.fromfile(path, dtype=dtype)
    if data.size != np.prod(shape):
        raise SystemExit(f"{path}: {data.size} values, want {np.prod(shape)}")
    return data.reshape(shape).astype(np.float64)


def report(name, bad, got, want):
    ys, xs = np.nonzero(bad)
    print(f"{name}: {len(ys)} pixels differ")
    for y, x in list(zip(ys, xs))[:6]:
        print(f"  ({x}, {y}): got {got[y, x]}, want {want[y, x]}")


def main():
    if len(sys.argv) not in (4, 5) or (len(sys.argv) == 5 and sys.argv[4] != "--all"):
        raise SystemExit(__doc__)
    directory, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    all_motion = len(sys.argv) == 5
    ok = True
    for n in range(count):
        frame = first + n
        prefix = os.path.join(directory, f"f{n:03d}_")
        depth, objects = draw(frame, all_motion)
        got_depth = read(prefix + f"depth_{W}x{H}_f32.raw", np.float32, (H, W))
        got_objects = read(prefix + f"objects_{W}x{H}_rgba32f.raw", np.float32, (H, W, 4))
        got_motion = read(prefix + f"motion_{W}x{H}_rg16f.raw", np.float16, (H, W, 2))
        want_depth = depth.astype(np.float32).astype(np.float64)
        checks = [
            ("depth", got_depth != want_depth, got_depth, want_depth),
            ("objects motion",
             np.abs(got_objects[..., :2] - objects[..., :2]).max(axis=2) > MOTION_TOLERANCE,
             got_objects[..., :2], objects[..., :2]),
            ("objects found flag", got_objects[..., 2] != objects[..., 2], got_objects[..., 2],
             objects[..., 2]),
            ("objects depth",
             got_objects[..., 3] != objects[..., 3].astype(np.float32).astype(np.float64),
             got_objects[..., 3], objects[..., 3]),
            ("upscaler motion",
             np.abs(got_motion - objects[..., :2]).max(axis=2) > HALF_TOLERANCE, got_motion,
             objects[..., :2]),
        ]
        for name, bad, got, want in checks:
            if bad.any():
                print(f"frame {frame} (dump {n}):", end=" ")
                report(name, bad, got, want)
                ok = False
        moving = objects[..., 2] == 1
        print(f"frame {frame}: {int(moving.sum())} pixels with the found flag, max error "
              f"{np.abs(got_objects[..., :2] - objects[..., :2]).max():.2e} (objects), "
              f"{np.abs(got_motion - objects[..., :2]).max():.2e} (upscaler)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
