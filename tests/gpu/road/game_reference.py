#!/usr/bin/env python3
"""Checks the frames the host dumped while running the game-shaped guest.

The guest's frames are drawn here independently from the guest's own numbers (repeated from
tests/data/game_guest_src/guest.c). Every quad has whole-pixel edges, so a pixel belongs to a
quad exactly when its centre lies inside; every quad but the textured one has one colour. The depth
test and the blend follow the guest's draw order (see reference()). The
textured quad (128x128 pixels, drawn last where nothing else is) shows the guest's 64x64 texture sampled at the nearest texel,
each texel two pixels wide and high. From ALT_FRAME on, the fetch shader takes the colours
from the second colour buffer, which holds the complementary colours (255 - r, g, b); from
RG_FRAME on it reads them as two components (8_8), so blue is 0 and alpha 255.

The compute dispatches show in the frames whether the host recognised them: the guest's copy and
clear shaders write complements, not what a copy or clear writes. In COPY_FRAME the copy-shaped
dispatch must become an image copy: the frame is the frame before as it was. In CLEAR_FRAME the
clear-shaped dispatch over the display buffer must become an image clear (the clear colour
everywhere), the one over the depth target must run as written (the depth becomes 1 - the clear
value's first component everywhere), and the witness quad drawn after them is depth-tested
against that depth; then the copy-shaped dispatch from the texture into the display buffer's
first pixels must run as written (the images differ in size): the complement of the texture's
texels in memory order. In META_FRAME the target gets a CMASK surface after the frame's draws: the
first pass over it clears it to FAST_CLEAR (its quad is then drawn), the skipped metadata shader
makes the next pass clear again (so the first pass's quad is gone), and the two metadata shaders
that run leave the passes after them uncleared: the frame is FAST_CLEAR with the last three quads.

Every dumped "display" frame (as the game drew it) and "output" frame (as presented, opaque)
must match its reference: each pixel within +-1 per channel, as colours pass through 32-bit
floats and the blend rounds.

With --movie the frames are those of the movie variant on a host that scales the video output:
the conversion shader writes the movie picture's luma (MOVIE_WIDTH x MOVIE_HEIGHT, the pattern
of tests/data/game_guest_src/mkmovie.py) as grey into the display buffer's top-left corner, and
the host stretches that corner over the whole buffer with a linear filter. The reference is that
stretch computed here (the blit's rule: the source position of a destination pixel centre is
(x + 0.5) * w / W, filtered between the two nearest texel centres, clamped at the edges). The
display buffers are sRGB (the guest registers them so), so the filter works on linear light:
bytes are decoded before and encoded after. The device's filter arithmetic may differ a little,
so each pixel may be within +-MOVIE_TOLERANCE. Without the stretch the frame would show the
picture at its own size in the corner; a nearest filter would differ by up to 53 at the
checkerboard's edges, a filter on the encoded bytes by up to 14.

With --movie-corner the frames are those of the movie variant on a host that does not scale the
video output: the guest's own frames with the picture's grey at its own size in the top-left
corner.

usage: game_reference.py DUMP_DIR FRAMES [--first N] [--movie | --movie-corner] [--write-png DIR]
"""
import functools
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
META_FRAME = 1
FAST_CLEAR = (90, 30, 140, 255)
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


# The quads drawn after the compute dispatches: the witness of CLEAR_FRAME, then the quads of the
# four passes of META_FRAME (the first is cleared away by the second pass's load).
def late_quads(phase):
    m = MOVE * phase
    return {
        "clear_witness": ((250 + m, 150, 700 + m, 500), (200, 120, 30, 255), 0.5),
        "meta": [
            ((1500, 100, 1800, 400), (250, 130, 0, 255), 0.1),
            ((100 + m, 100, 500 + m, 400), (0, 160, 90, 255), 0.1),
            ((600 + m, 300, 900 + m, 700), (160, 0, 200, 255), 0.1),
            ((1000, 700, 1400, 1000), (255, 255, 0, 255), 0.1),
        ],
    }


INSTANCED = 4
BLENDED = 7
# What the clear-shaped shader writes into the depth target: 1 - the clear value's first
# component, in 32-bit floats.
SHADER_DEPTH = float(np.float32(1.0) - np.float32(CLEAR[0] / 255.0))


def textured_rect(phase):
    return (1300, 100 + 20 * phase, 1428, 228 + 20 * phase)


def vertex_colour(colour, frame):
    """A quad's colour as the fetch shader of `frame` reads it."""
    colour = np.array(colour, dtype=np.int32)
    if frame >= ALT_FRAME:
        colour[:3] = 255 - colour[:3]
    if frame >= RG_FRAME:
        colour[2:] = (0, 255)
    return colour


def draw(image, depth, rect, colour, z, dx=0, test=True, blend=False):
    """One quad: depth-tested (less) unless `test` is off, writing its depth; blended with
    source alpha and one minus source alpha in floating point, rounded to 8 bits."""
    x0, y0, x1, y1 = rect
    area = (slice(max(y0, 0), min(y1, HEIGHT)), slice(max(x0 + dx, 0), min(x1 + dx, WIDTH)))
    passed = depth[area] > z if test else np.ones(depth[area].shape, dtype=bool)
    if blend:
        a = colour[3] / 255.0
        dst = image[area] / 255.0
        mixed = colour / 255.0 * a + dst * (1.0 - a)
        value = np.floor(mixed * 255.0 + 0.5).astype(np.int32)
    else:
        value = np.broadcast_to(colour, image[area].shape)
    image[area] = np.where(passed[..., None], value, image[area])
    depth[area] = np.where(passed, z, depth[area])


def draws(frame):
    """The frame's draws before any compute dispatch: the background writes its depth (compare
    always), every later quad is depth-tested (less) and writes its depth."""
    phase = frame % 8
    image = np.zeros((HEIGHT, WIDTH, 4), dtype=np.int32)
    depth = np.ones((HEIGHT, WIDTH), dtype=np.float64)
    for index, (rect, colour, z) in enumerate(quads(phase)):
        colour = vertex_colour(colour, frame)
        copies = INSTANCES if index == INSTANCED else 1
        for i in range(copies):
            draw(image, depth, rect, colour, z, dx=INSTANCE_STEP * i, test=index != 0,
                 blend=index == BLENDED)
    x0, y0, x1, y1 = textured_rect(phase)
    # Each pixel centre maps to the texel under it: (x + 0.5) / 128 * 64.
    scaled = np.repeat(np.repeat(texture(), 2, axis=0), 2, axis=1)
    image[y0:y1, x0:x1] = scaled
    return image, depth


@functools.lru_cache(maxsize=None)
def reference(frame):
    """The frame as the guest's draws and compute dispatches leave it (shared: not to be
    changed by the caller)."""
    if frame == COPY_FRAME:
        return reference(frame - 1)
    image, depth = draws(frame)
    late = late_quads(frame % 8)
    if frame == CLEAR_FRAME:
        image[:] = CLEAR
        depth[:] = SHADER_DEPTH
        rect, colour, z = late["clear_witness"]
        draw(image, depth, rect, vertex_colour(colour, frame), z)
        # The copy-shaped shader that runs: the texture's complement over the first TEX * TEX
        # pixels in memory order (alpha kept).
        flat = image.reshape(-1, 4)
        copied = texture().reshape(-1, 4).copy()
        copied[:, :3] = 255 - copied[:, :3]
        flat[:TEX * TEX] = copied
    if frame == META_FRAME:
        for index, (rect, colour, z) in enumerate(late["meta"]):
            if index <= 1:  # the first pass and the one after the skipped shader clear on load
                image[:] = FAST_CLEAR
            draw(image, depth, rect, vertex_colour(colour, frame), z)
    return image


MOVIE_WIDTH, MOVIE_HEIGHT = 64, 32
MOVIE_TOLERANCE = 2


def movie_luma():
    y, x = np.mgrid[0:MOVIE_HEIGHT, 0:MOVIE_WIDTH]
    return 16 + x + 2 * y + 80 * ((x // 16 + y // 8) % 2)


def linear_positions(src, dst):
    """For each destination pixel: the two source texels and the second one's weight."""
    u = (np.arange(dst) + 0.5) * src / dst - 0.5
    base = np.floor(u)
    weight = u - base
    i0 = np.clip(base.astype(np.int64), 0, src - 1)
    i1 = np.clip(base.astype(np.int64) + 1, 0, src - 1)
    return i0, i1, weight


def srgb_decode(byte):
    c = byte / 255.0
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def srgb_encode(light):
    c = np.where(light <= 0.0031308, light * 12.92, 1.055 * light ** (1 / 2.4) - 0.055)
    return c * 255.0


def movie_corner_reference(frame):
    """The guest's frame with the movie picture's luma as grey in the top-left corner."""
    image = reference(frame).copy()
    image[:MOVIE_HEIGHT, :MOVIE_WIDTH, :3] = movie_luma()[..., None]
    image[:MOVIE_HEIGHT, :MOVIE_WIDTH, 3] = 255
    return image


@functools.lru_cache(maxsize=None)
def movie_reference():
    """The movie picture's luma as grey, stretched linearly (in linear light) over the whole
    display buffer (shared: not to be changed by the caller)."""
    luma = srgb_decode(movie_luma().astype(np.float64))
    x0, x1, wx = linear_positions(MOVIE_WIDTH, WIDTH)
    y0, y1, wy = linear_positions(MOVIE_HEIGHT, HEIGHT)
    rows = luma[:, x0] * (1.0 - wx) + luma[:, x1] * wx
    grey = rows[y0, :] * (1.0 - wy)[:, None] + rows[y1, :] * wy[:, None]
    image = np.empty((HEIGHT, WIDTH, 4), dtype=np.int32)
    image[..., :3] = np.floor(srgb_encode(grey) + 0.5).astype(np.int32)[..., None]
    image[..., 3] = 255
    return image


def load(path):
    data = np.fromfile(path, dtype=np.uint8)
    if data.size != WIDTH * HEIGHT * 4:
        raise SystemExit(f"{path}: {data.size} bytes, expected a {WIDTH}x{HEIGHT} RGBA frame")
    return data.reshape(HEIGHT, WIDTH, 4).astype(np.int32)


def compare(path, want, presented, tolerance):
    got = load(path)
    want = want.copy()
    if presented:
        want[..., 3] = 255  # the presented image is opaque
    diff = np.abs(got - want).max(axis=2)
    bad = diff > tolerance
    if bad.any():
        y, x = np.argwhere(bad)[0]
        return [f"{int(bad.sum())} pixels differ by more than {tolerance} (first at {x},{y}: "
                f"got {got[y, x].tolist()}, want {want[y, x].tolist()})"]
    return []


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    directory, frames = args[0], int(args[1])
    first = 0
    png = None
    movie = None
    rest = args[2:]
    while rest:
        if rest[0] in ("--movie", "--movie-corner"):
            movie = rest[0]
            rest = rest[1:]
            continue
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
            if movie == "--movie":
                want, tolerance = movie_reference(), MOVIE_TOLERANCE
            elif movie == "--movie-corner":
                want, tolerance = movie_corner_reference(frame), 1
            else:
                want, tolerance = reference(frame), 1
            problems = compare(matches[0], want, tag == "output", tolerance)
            checked += 1
            for p in problems:
                print(f"{os.path.basename(matches[0])} (guest frame {frame}): {p}")
            failures += bool(problems)
            if png:
                import subprocess
                os.makedirs(png, exist_ok=True)
                want = want.astype(np.uint8)
                raw = os.path.join(png, f"want_{n:03d}.raw")
                want.tofile(raw)
                subprocess.run(["convert", "-size", f"{WIDTH}x{HEIGHT}", "-depth", "8",
                                f"rgba:{raw}", raw[:-4] + ".png"], check=False)
    print(f"{failures} frames failed" if failures else f"all {checked} frames match")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
