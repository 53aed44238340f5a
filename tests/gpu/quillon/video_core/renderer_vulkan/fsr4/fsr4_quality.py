"""Frames and scores of the FSR 4 quality test, with numpy.

  fsr4_quality.py make <dir>    writes the render frames (640x360, jittered, a pattern moving by
                                1.5, 0.75 output pixels a frame), their jitters, the cut frame
                                and the native references (1280x720) as float32 RGBA, row by row
  fsr4_quality.py score <dir>   reads out_<name>.f32 (1280x720 RGBA float32) for the upscalers
                                and prints one line: name=PSNR ..., with bilinear from numpy, and
                                for the cut outputs (cut_<name>) their PSNR and the correlation of
                                their error with the old pattern (trace_<name>)
"""
import math
import sys

import numpy as np

RW, RH, OW, OH = 640, 360, 1280, 720
FRAMES = 32
VX, VY = 1.5, 0.75


def halton(i, b):
    f, r = 1.0, 0.0
    while i > 0:
        f /= b
        r += f * (i % b)
        i //= b
    return r


def pattern_a(u, v):
    r = 0.5 + 0.2 * np.sin(2 * np.pi * (u / 9.3 + v / 13.1)) + \
        0.18 * np.sin(2 * np.pi * u / 5.1) * np.cos(2 * np.pi * v / 7.7)
    g = 0.45 + 0.25 * np.sin(2 * np.pi * (u / 6.3 - v / 11.0) + 1.0)
    b = 0.4 + 0.2 * np.cos(2 * np.pi * v / 5.3) * np.sin(2 * np.pi * u / 17.0)
    return r, g, b


def pattern_b(u, v):
    # The picture after the cut: broad diagonal bands in other colours.
    s = 0.5 + 0.4 * np.sin(2 * np.pi * (u + v) / 61.0)
    return 0.9 - 0.5 * s, 0.2 + 0.3 * s, 0.6 + 0.2 * np.cos(2 * np.pi * u / 83.0)


def rgba(channels):
    r, g, b = np.broadcast_arrays(*channels)
    return np.stack([r, g, b, np.ones_like(r)], axis=-1).astype(np.float32)


def jitter(t):
    i = t % 32 + 1
    return halton(i, 2) - 0.5, halton(i, 3) - 0.5


def render(pattern, t, jx, jy):
    i = np.arange(RW)[None, :]
    j = np.arange(RH)[:, None]
    # A render pixel holds the scene at its centre moved by minus the jitter, in output pixels.
    u = (i + 0.5 - jx) * (OW / RW) - VX * t
    v = (j + 0.5 - jy) * (OH / RH) - VY * t
    return rgba(pattern(u, v))


def native(pattern, t):
    x = np.arange(OW)[None, :] + 0.5 - VX * t
    y = np.arange(OH)[:, None] + 0.5 - VY * t
    return rgba(pattern(x, y))


def bilinear(frame):
    # Output pixel centre to render position (the jitter ignored, as a spatial upscaler does).
    x = (np.arange(OW) + 0.5) * RW / OW - 0.5
    y = (np.arange(OH) + 0.5) * RH / OH - 0.5
    x0 = np.clip(np.floor(x).astype(int), 0, RW - 1)
    y0 = np.clip(np.floor(y).astype(int), 0, RH - 1)
    x1 = np.clip(x0 + 1, 0, RW - 1)
    y1 = np.clip(y0 + 1, 0, RH - 1)
    fx = np.clip(x - np.floor(x), 0, 1)[None, :, None]
    fy = np.clip(y - np.floor(y), 0, 1)[:, None, None]
    a = frame[y0][:, x0]
    b = frame[y0][:, x1]
    c = frame[y1][:, x0]
    d = frame[y1][:, x1]
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def psnr(out, ref):
    # RGB, away from a 4-pixel border.
    e = (out[4:-4, 4:-4, :3] - ref[4:-4, 4:-4, :3]) ** 2
    return 10 * math.log10(1.0 / max(float(e.mean()), 1e-12))


def make(d):
    jitters = []
    for t in range(FRAMES):
        jx, jy = jitter(t)
        jitters += [jx, jy]
        render(pattern_a, t, jx, jy).tofile(f"{d}/color_{t}.f32")
    jx, jy = jitter(FRAMES)
    jitters += [jx, jy]
    render(pattern_b, FRAMES, jx, jy).tofile(f"{d}/color_cut.f32")
    np.array(jitters, dtype=np.float32).tofile(f"{d}/jitters.f32")


def load(path, w, h):
    return np.fromfile(path, dtype=np.float32).reshape(h, w, 4)


def score(d):
    ref = native(pattern_a, FRAMES - 1)
    last = load(f"{d}/color_{FRAMES - 1}.f32", RW, RH)
    results = {"bilinear": psnr(bilinear(last), ref)}
    for name in ("v07", "r411", "easu"):
        results[name] = psnr(load(f"{d}/out_{name}.f32", OW, OH), ref)
    ref_b = native(pattern_b, FRAMES)
    old = native(pattern_a, FRAMES)[4:-4, 4:-4, :3].ravel()
    old = old - old.mean()
    for name in ("v07", "r411"):
        out = load(f"{d}/out_{name}_cut.f32", OW, OH)
        results["cut_" + name] = psnr(out, ref_b)
        err = (out - ref_b)[4:-4, 4:-4, :3].ravel()
        err = err - err.mean()
        results["trace_" + name] = abs(float(np.dot(err, old)) /
                                       max(float(np.linalg.norm(err) * np.linalg.norm(old)), 1e-12))
    print(" ".join(f"{k}={v:.4f}" for k, v in results.items()))


if __name__ == "__main__":
    {"make": make, "score": score}[sys.argv[1]](sys.argv[2])
