"""Reference of the temporal upscaler's passes for the lavapipe tests, pixel by pixel in double
precision from the passes' descriptions.

  upscaler_reference.py <pass> <input> <output>

Every input starts with u32 width, u32 height and the pass's parameters; images follow as
float32 arrays, row by row. The output is float32 arrays.
  taa:      params jitter(2f) reset(u) pad(u) proj(4f) prev_proj(4f) previous_z(4f);
            colour rgba, depth r, motion rg, history rgba, hair r
            -> result rgba, next history rgba, diagnostic rgba
  sharpen:  params strength(f); resolved rgba -> result rgba
  reactive: params scale max threshold (3f); opaque rgba, scene rgba -> reactive r
  fxaa:     params subpix edge_thr edge_thr_min (3f); source rgba (0..1) -> result rgba
  merge:    params mode(u) reactive w h, motion w h, objects w h, hair w h (u each);
            upscaled rgba, scene rgba, reactive r, motion rg, objects rgba, hair r -> scene rgba
"""
import math
import struct
import sys

import numpy as np


def read(f, fmt):
    size = struct.calcsize(fmt)
    return struct.unpack('<' + fmt, f.read(size))


def image(f, w, h, c):
    return np.frombuffer(f.read(w * h * c * 4), dtype=np.float32).reshape(h, w, c).astype(
        np.float64)


def finite(c):
    return all(math.isfinite(x) for x in c)


def clean(c):
    return np.array(c) if finite(c) else np.zeros(3)


def luma709(c):
    return float(np.dot(c, (0.2126, 0.7152, 0.0722)))


def tonemap(c):
    c = np.maximum(c, 0.0)
    return c / (1.0 + luma709(c))


def untonemap(c):
    return c / max(1.0 - luma709(c), 0.0001)


def to_ycocg(c):
    return np.array([np.dot(c, (0.25, 0.5, 0.25)), np.dot(c, (0.5, 0, -0.5)),
                     np.dot(c, (-0.25, 0.5, -0.25))])


def from_ycocg(c):
    return np.array([c[0] + c[1] - c[2], c[0] + c[2], c[0] - c[1] - c[2]])


def taa(f, out):
    w, h = read(f, 'II')
    jx, jy, reset, pad = read(f, 'ffII')
    proj = read(f, '4f')
    prev_proj = read(f, '4f')
    previous_z = read(f, '4f')
    color = image(f, w, h, 4)
    depth_img = image(f, w, h, 1)
    motion_img = image(f, w, h, 2)
    history = image(f, w, h, 4)
    hair_img = image(f, w, h, 1)
    diag = pad & 0xFF
    variant = pad >> 8
    sharp = variant & 32
    jitter = np.array([jx, jy])

    def cl(x, y):
        return min(max(x, 0), w - 1), min(max(y, 0), h - 1)

    def col(x, y):
        x, y = cl(x, y)
        return clean(color[y, x, :3])

    def dep(x, y):
        x, y = cl(x, y)
        return depth_img[y, x, 0]

    def hist(x, y):
        x, y = cl(x, y)
        return history[y, x]

    def fetch_linear(pos):
        bx, by = math.floor(pos[0]), math.floor(pos[1])
        fx, fy = pos[0] - bx, pos[1] - by
        a = col(bx, by) * (1 - fx) + col(bx + 1, by) * fx
        b = col(bx, by + 1) * (1 - fx) + col(bx + 1, by + 1) * fx
        return a * (1 - fy) + b * fy

    def slope(depth, sx, sy, ax, ay):
        left = depth - dep(sx - ax, sy - ay)
        right = dep(sx + ax, sy + ay) - depth
        s = left if abs(left) < abs(right) else right
        return s if abs(s) <= max(2e-7, abs(proj[2] - depth) * 0.1) else 0.0

    def expected(depth, cur):
        if depth >= 1.0:
            return 1.0
        u = (cur[0] + 0.5 - jx) / w
        v = (cur[1] + 0.5 - jy) / h
        nx, ny = 2 * u - 1, 1 - 2 * v
        z = proj[3] / min(depth - proj[2], -0.0)
        pz = np.dot(previous_z, (nx * z / proj[0], ny * z / proj[1], z, 1.0))
        if pz <= 0:
            return -1.0
        return prev_proj[2] + prev_proj[3] / pz

    def clip_box(hv, lo, hi):
        m = (hi + lo) / 2
        e = np.maximum((hi - lo) / 2, 1e-5)
        o = hv - m
        largest = np.max(np.abs(o / e))
        return m + o / largest if largest > 1 else hv

    result_img = np.zeros((h, w, 4))
    next_img = np.zeros((h, w, 4))
    diag_img = np.zeros((h, w, 4))
    for py in range(h):
        for px in range(w):
            cur = np.array([px, py]) + jitter
            if sharp:
                cs = (px, py)
            else:
                cs = cl(math.floor(cur[0] + 0.5), math.floor(cur[1] + 0.5))
            rgb_lo = np.full(3, 1e30)
            rgb_hi = np.full(3, -1e30)
            lo = np.full(3, 1e30)
            hi = np.full(3, -1e30)
            m1 = np.zeros(3)
            m2 = np.zeros(3)
            filt = np.zeros(3)
            fw = 0.0
            for y in (-1, 0, 1):
                for x in (-1, 0, 1):
                    q = (cs[0] + x, cs[1] + y)
                    c = col(*q)
                    rgb_lo = np.minimum(rgb_lo, c)
                    rgb_hi = np.maximum(rgb_hi, c)
                    d = np.array(q) - cur
                    wt = math.exp(-2.29 * float(np.dot(d, d)))
                    t = tonemap(c)
                    filt += t * wt
                    fw += wt
                    s = to_ycocg(t)
                    m1 += s
                    m2 += s * s
                    lo = np.minimum(lo, s)
                    hi = np.maximum(hi, s)
            if variant & 8:
                current = untonemap(filt / fw)
            elif sharp:
                current = clean(color[py, px, :3])
            else:
                current = fetch_linear(cur)
            rgb_lo = np.minimum(rgb_lo, current)
            rgb_hi = np.maximum(rgb_hi, current)
            cs_y = to_ycocg(tonemap(current))
            lo = np.minimum(lo, cs_y)
            hi = np.maximum(hi, cs_y)
            depth = dep(*cs)
            source = cs
            for y in (-1, 0, 1):
                for x in (-1, 0, 1):
                    d = dep(cs[0] + x, cs[1] + y)
                    if d < depth:
                        depth = d
                        source = cl(cs[0] + x, cs[1] + y)
            if depth < 1.0:
                sl = np.array([slope(depth, source[0], source[1], 1, 0),
                               slope(depth, source[0], source[1], 0, 1)])
                depth = min(max(depth + float(np.dot(cur - np.array(source), sl)), 0.0),
                            0.9999999)
            result = current
            hw = 0.0
            clipped = current
            direct = current
            disp = 0.0
            if reset == 0:
                motion = motion_img[source[1], source[0]]
                prev = np.array([px, py]) + motion
                if diag:
                    direct = history[py, px, :3]
                    disp = float(np.linalg.norm(prev - np.array([px, py])))
                if finite(motion) and 0 <= prev[0] <= w - 1 and 0 <= prev[1] <= h - 1:
                    ed = expected(depth, cur)
                    fl = np.floor(motion)
                    base = (px + int(fl[0]), py + int(fl[1]))
                    frac = motion - fl
                    thr = max(2e-7, abs(prev_proj[2] - ed) * 0.02)
                    hrgb = np.zeros(3)
                    cov = 0.0
                    mlen = float(np.linalg.norm(motion))
                    for y in (0, 1):
                        for x in (0, 1):
                            wt = (1 - frac[0] if x == 0 else frac[0]) * \
                                (1 - frac[1] if y == 0 else frac[1])
                            tap = hist(base[0] + x, base[1] + y)
                            if depth >= 1.0:
                                same = tap[3] >= 1.0
                            else:
                                same = tap[3] < 1.0 and abs(tap[3] - ed) <= thr
                            if not same and not (variant & 16) and mlen < 1.0 and \
                                    tap[3] < ed and ed < 1.0:
                                same = True
                            if same and finite(tap[:3]):
                                hrgb = hrgb + tap[:3] * wt
                                cov += wt
                    if (variant & 64) and cov > 0.999:
                        def weights(t):
                            return (t * (-0.5 + t * (1 - 0.5 * t)), 1 + t * t * (-2.5 + 1.5 * t),
                                    t * (0.5 + t * (2 - 1.5 * t)), t * t * (-0.5 + 0.5 * t))
                        wx = weights(frac[0])
                        wy = weights(frac[1])
                        total = np.zeros(3)
                        wsum = 0.0
                        bad = False
                        for y in range(-1, 3):
                            for x in range(-1, 3):
                                if x in (-1, 2) and y in (-1, 2):
                                    continue
                                tap = hist(base[0] + x, base[1] + y)[:3]
                                bad = bad or not finite(tap)
                                wt = wx[x + 1] * wy[y + 1]
                                total = total + tap * wt
                                wsum += wt
                        if not bad and wsum > 0.0001:
                            hrgb = total / wsum * cov
                    if ed >= 0 and cov > 0.01:
                        sample = hrgb / cov
                        moving = min(max(mlen / 8, 0.0), 1.0)
                        if variant & 2:
                            blo, bhi = lo, hi
                            if variant & 4:
                                mean = m1 / 9
                                sigma = np.sqrt(np.maximum(m2 / 9 - mean * mean, 0))
                                gamma = 1.25 + (0.9 - 1.25) * moving
                                blo = np.maximum(lo, mean - gamma * sigma)
                                bhi = np.minimum(hi, mean + gamma * sigma)
                            clipped = untonemap(from_ycocg(clip_box(to_ycocg(tonemap(sample)),
                                                                    blo, bhi)))
                        else:
                            clipped = np.minimum(np.maximum(sample, rgb_lo), rgb_hi)
                        hair = 0.0
                        for y in (-1, 0, 1):
                            for x in (-1, 0, 1):
                                hx, hy = cl(px + x, py + y)
                                hair = max(hair, hair_img[hy, hx, 0])
                        wgt = (0.98 + (0.85 - 0.98) * moving) * cov * (1 - hair)
                        if variant & 1:
                            result = untonemap(tonemap(current) * (1 - wgt) +
                                               tonemap(clipped) * wgt)
                        else:
                            result = current * (1 - wgt) + clipped * wgt
                        hw = wgt
            shown = current if diag == 2 else clipped if diag == 3 else result
            result_img[py, px] = [*shown, hw if diag else 1.0]
            next_img[py, px] = [*result, depth]
            if diag:
                diag_img[py, px] = [*(direct if diag == 2 else clipped),
                                    disp if diag == 2 else hw]
    for a in (result_img, next_img, diag_img):
        out.write(a.astype(np.float32).tobytes())


def rcas(e, n, wv, r, s, sharpness, denoise):
    mn = np.minimum(np.minimum(np.minimum(n, wv), np.minimum(r, s)), e)
    mx = np.maximum(np.maximum(np.maximum(n, wv), np.maximum(r, s)), e)
    down = mn / np.maximum(4 * mx, 1e-6)
    up = (1 - mx) / np.minimum(4 * mn - 4, -1e-6)
    lobe3 = np.maximum(-down, up)
    lobe = max(-(0.25 - 1 / 16), min(float(np.max(lobe3)), 0.0)) * sharpness
    if denoise:
        def ll(c):
            return c[2] * 0.5 + (c[0] * 0.5 + c[1])
        lum = [ll(c) for c in (n, wv, r, s)]
        le = ll(e)
        rng = max(max(lum), le) - min(min(lum), le)
        noise = abs(0.25 * sum(lum) - le) / max(rng, 1e-6)
        noise = min(max(noise, 0.0), 1.0)
        lobe *= 1 - 0.5 * noise
    res = (lobe * (n + wv + r + s) + e) / (4 * lobe + 1)
    return np.minimum(np.maximum(res, mn), mx)


def sharpen(f, out):
    w, h = read(f, 'II')
    (strength,) = read(f, 'f')
    src = image(f, w, h, 4)
    res = np.zeros((h, w, 4))

    def load(x, y):
        x = min(max(x, 0), w - 1)
        y = min(max(y, 0), h - 1)
        return np.maximum(src[y, x, :3], 0)

    amount = min(max(strength, 0.0), 2.0)
    for py in range(h):
        for px in range(w):
            c = load(px, py)
            res[py, px, 3] = 1.0
            if amount == 0:
                res[py, px, :3] = c
                continue
            n, wv, r, s = load(px, py - 1), load(px - 1, py), load(px + 1, py), load(px, py + 1)
            peak = np.maximum(np.maximum(np.maximum(n, wv), np.maximum(r, s)), c)
            low = np.minimum(np.minimum(np.minimum(n, wv), np.minimum(r, s)), c)
            scale = max(1.0, float(np.max(peak)))
            if np.all(peak - low <= 1e-6 * scale):
                res[py, px, :3] = c
                continue
            sharp = 2.0 ** (-2 * (1 - min(amount, 1.0)))
            k = 1 / scale
            sh = rcas(c * k, n * k, wv * k, r * k, s * k, sharp, True)
            res[py, px, :3] = np.minimum(np.maximum(c + (sh * scale - c) * amount, 0), scale)
    out.write(res.astype(np.float32).tobytes())


def reactive(f, out):
    w, h = read(f, 'II')
    scale, mx, thr = read(f, 'fff')
    opaque = image(f, w, h, 4)
    scene = image(f, w, h, 4)
    before = np.maximum(opaque[:, :, :3], 0)
    after = np.maximum(scene[:, :, :3], 0)
    diff = np.abs(after - before).max(axis=2)
    peak = np.maximum(after.max(axis=2), before.max(axis=2))
    value = diff / np.maximum(peak, 0.001) * scale
    res = np.where(value < thr, 0.0, np.minimum(value, mx))
    out.write(res.astype(np.float32).tobytes())


def fxaa(f, out):
    w, h = read(f, 'II')
    subpix, edge_thr, edge_thr_min = read(f, 'fff')
    src = image(f, w, h, 4)

    def texel(x, y):
        return src[min(max(y, 0), h - 1), min(max(x, 0), w - 1)]

    def luma(c):
        return float(np.dot(c[:3], (0.299, 0.587, 0.114)))

    def sample(u, v):
        x = u * w - 0.5
        y = v * h - 0.5
        bx, by = math.floor(x), math.floor(y)
        fx, fy = x - bx, y - by
        a = texel(bx, by) * (1 - fx) + texel(bx + 1, by) * fx
        b = texel(bx, by + 1) * (1 - fx) + texel(bx + 1, by + 1) * fx
        return a * (1 - fy) + b * fy

    steps = [1, 1, 1, 1, 1, 1.5, 2, 2, 2, 2, 4, 8]
    res = np.zeros((h, w, 4))
    for py in range(h):
        for px in range(w):
            rx, ry = 1 / w, 1 / h
            pos = [(px + 0.5) * rx, (py + 0.5) * ry]
            centre = texel(px, py)
            lm = luma(centre)
            ln, ls = luma(texel(px, py - 1)), luma(texel(px, py + 1))
            lw, le = luma(texel(px - 1, py)), luma(texel(px + 1, py))
            rmax = max(ln, ls, lw, le, lm)
            rmin = min(ln, ls, lw, le, lm)
            rng = rmax - rmin
            if rng < max(edge_thr_min, rmax * edge_thr):
                res[py, px] = centre
                continue
            lnw, lne = luma(texel(px - 1, py - 1)), luma(texel(px + 1, py - 1))
            lsw, lse = luma(texel(px - 1, py + 1)), luma(texel(px + 1, py + 1))
            eh = abs(lnw - 2 * lw + lsw) + 2 * abs(ln - 2 * lm + ls) + abs(lne - 2 * le + lse)
            ev = abs(lnw - 2 * ln + lne) + 2 * abs(lw - 2 * lm + le) + abs(lsw - 2 * ls + lse)
            horz = eh >= ev
            lowpass = (2 * (ln + ls + lw + le) + (lnw + lne + lsw + lse)) / 12
            sc = min(max(abs(lowpass - lm) / rng, 0.0), 1.0)
            sf = (-2 * sc + 3) * sc * sc
            sh = sf * sf * subpix
            if not horz:
                ln, ls = lw, le
            sign = ry if horz else rx
            gn, gs = ln - lm, ls - lm
            pair_n = abs(gn) >= abs(gs)
            grad = max(abs(gn), abs(gs))
            if pair_n:
                sign = -sign
            lpair = (ln if pair_n else ls) + lm
            pb = list(pos)
            off = (rx, 0.0) if horz else (0.0, ry)
            if horz:
                pb[1] += sign * 0.5
            else:
                pb[0] += sign * 0.5
            gscaled = grad * 0.25
            below = lm - lpair * 0.5 < 0
            pn = [pb[0] - off[0] * steps[0], pb[1] - off[1] * steps[0]]
            pp = [pb[0] + off[0] * steps[0], pb[1] + off[1] * steps[0]]
            en = luma(sample(*pn)) - lpair * 0.5
            ep = luma(sample(*pp)) - lpair * 0.5
            dn = abs(en) >= gscaled
            dp = abs(ep) >= gscaled
            for i in range(1, len(steps)):
                if dn and dp:
                    break
                if not dn:
                    pn = [pn[0] - off[0] * steps[i], pn[1] - off[1] * steps[i]]
                    en = luma(sample(*pn)) - lpair * 0.5
                    dn = abs(en) >= gscaled
                if not dp:
                    pp = [pp[0] + off[0] * steps[i], pp[1] + off[1] * steps[i]]
                    ep = luma(sample(*pp)) - lpair * 0.5
                    dp = abs(ep) >= gscaled
            dstn = pos[0] - pn[0] if horz else pos[1] - pn[1]
            dstp = pp[0] - pos[0] if horz else pp[1] - pos[1]
            dirn = dstn < dstp
            dist = min(dstn, dstp)
            good = ((en < 0) != below) if dirn else ((ep < 0) != below)
            poff = 0.5 - dist / (dstn + dstp) if good else 0.0
            fo = max(poff, sh)
            if horz:
                pos[1] += fo * sign
            else:
                pos[0] += fo * sign
            c = sample(*pos)
            res[py, px] = [c[0], c[1], c[2], centre[3]]
    out.write(res.astype(np.float32).tobytes())


def merge(f, out):
    w, h = read(f, 'II')
    mode, rw, rh, mw, mh, ow, oh, hw, hh = read(f, '9I')
    up = image(f, w, h, 4)
    scene = image(f, w, h, 4)
    react = image(f, rw, rh, 1)
    motion = image(f, mw, mh, 2)
    objects = image(f, ow, oh, 4)
    hair = image(f, hw, hh, 1)
    res = np.zeros((h, w, 4))
    for py in range(h):
        for px in range(w):
            c = up[py, px, :3]
            if mode == 1:
                m = react[min(py * rh // h, rh - 1), min(px * rw // w, rw - 1), 0]
                c = c * 0.25 * (1 - m) + np.array([4.0, 0, 0]) * m
            elif mode == 2:
                qy, qx = min(py * mh // h, mh - 1), min(px * mw // w, mw - 1)
                mv = motion[qy, qx]
                obj = (ow, oh) == (mw, mh) and objects[qy, qx, 2] > 0.99
                lum = float(np.dot(np.minimum(c, 1), (0.3, 0.6, 0.1)))
                c = lum * 0.3 + np.array([min(abs(mv[0]) / 8, 1), min(abs(mv[1]) / 8, 1),
                                          0.6 if obj else 0.0])
            elif mode == 3:
                m = hair[min(py * hh // h, hh - 1), min(px * hw // w, hw - 1), 0]
                c = c * 0.25 * (1 - m) + np.array([0, 4.0, 0]) * m
            res[py, px] = [*c, scene[py, px, 3]]
    out.write(res.astype(np.float32).tobytes())


def main():
    name, src, dst = sys.argv[1:4]
    with open(src, 'rb') as f, open(dst, 'wb') as out:
        {'taa': taa, 'sharpen': sharpen, 'reactive': reactive, 'fxaa': fxaa,
         'merge': merge}[name](f, out)


if __name__ == '__main__':
    main()
