"""Reference of the camera motion pass, computed with numpy in single precision.

Usage: motion_reference.py INPUT OUTPUT

INPUT: u32 width, u32 height, the 116-byte push constants, width*height f32 depths,
width*height*4 f32 object-motion texels, 64 f32 of the GPU camera buffer.
OUTPUT: width*height*2 f32 motion vectors, then width*height f32 hair values.
"""
import struct
import sys

import numpy as np

f32 = np.float32


def non_finite(v):
    return ~np.isfinite(v)


def main():
    data = open(sys.argv[1], 'rb').read()
    w, h = struct.unpack_from('<II', data, 0)
    c = np.frombuffer(data, dtype='<f4', count=29, offset=8)
    mode, gpu_camera = struct.unpack_from('<II', data, 8 + 104)
    hair_strength = c[28]
    off = 8 + 116
    depth = np.frombuffer(data, dtype='<f4', count=w * h, offset=off).reshape(h, w)
    off += 4 * w * h
    obj = np.frombuffer(data, dtype='<f4', count=w * h * 4, offset=off).reshape(h, w, 4)
    off += 16 * w * h
    cam = np.frombuffer(data, dtype='<f4', count=64, offset=off).reshape(16, 4)

    rep = c[0:12].reshape(3, 4).copy()
    P = c[12:16].copy()
    PP = c[16:20].copy()
    size = c[20:22]
    jitter = c[22:24]
    proj, prev_proj, reproject = c[12:16], c[16:20], c[0:12].reshape(3, 4)
    if gpu_camera & 1:
        ci = 8 if gpu_camera & 2 else 0
        pi = 8 - ci
        t = np.array([cam[ci][3], cam[ci + 1][3], cam[ci + 2][3]], dtype=f32)
        for i in range(3):
            row = np.array([np.dot(cam[pi + i][:3], cam[ci + j][:3]) for j in range(3)], dtype=f32)
            rep[i] = np.append(row, f32(cam[pi + i][3] - np.dot(row, t)))
        P = np.array([cam[ci + 4][0], cam[ci + 5][1], cam[ci + 6][2], cam[ci + 6][3]], dtype=f32)
        PP = np.array([cam[pi + 4][0], cam[pi + 5][1], cam[pi + 6][2], cam[pi + 6][3]], dtype=f32)

    with np.errstate(all='ignore'):
        ys, xs = np.mgrid[0:h, 0:w].astype(f32)
        uv_x = (xs + f32(0.5)) / size[0]
        uv_y = (ys + f32(0.5)) / size[1]
        su_x = uv_x - jitter[0] / size[0]
        su_y = uv_y - jitter[1] / size[1]
        ndc_x = f32(2) * su_x - f32(1)
        ndc_y = f32(1) - f32(2) * su_y
        sky = depth >= f32(1)
        denom = np.minimum(depth - P[2], f32(-1e-8))
        z = np.where(sky, f32(1), P[3] / denom).astype(f32)
        view = [ndc_x * z / P[0], ndc_y * z / P[1], z, np.where(sky, f32(0), f32(1))]
        pv = [rep[i][0] * view[0] + rep[i][1] * view[1] + rep[i][2] * view[2] + rep[i][3] * view[3]
              for i in range(3)]
        zz = np.maximum(pv[2], f32(1e-4))
        pn_x = pv[0] * PP[0] / zz
        pn_y = pv[1] * PP[1] / zz
        pu_x = f32(0.5) * pn_x + f32(0.5)
        pu_y = f32(0.5) - f32(0.5) * pn_y
        mx = (pu_x - su_x) * size[0]
        my = (pu_y - su_y) * size[1]
        hair = np.zeros((h, w), dtype=f32)
        if mode <= 1:
            bad = non_finite(mx) | non_finite(my)
            mx = np.where(bad, f32(0), mx)
            my = np.where(bad, f32(0), my)
        if mode == 2:
            view_z = prev_proj[1] / (depth - prev_proj[0])
            vp = [view_z * (proj[0] * uv_x + proj[2]), view_z * (proj[1] * uv_y + proj[3]), view_z]
            clip = [reproject[i][0] * vp[0] + reproject[i][1] * vp[1] + reproject[i][2] * vp[2]
                    + reproject[i][3] for i in range(3)]
            px = f32(0.5) * clip[0] / clip[2] + f32(0.5)
            py = f32(0.5) - f32(0.5) * clip[1] / clip[2]
            mx = (px - uv_x) * size[0]
            my = (py - uv_y) * size[1]
            bad = non_finite(mx) | non_finite(my)
            mx = np.where(bad, f32(0), mx)
            my = np.where(bad, f32(0), my)
        elif mode == 3:
            mx = np.zeros_like(mx)
            my = np.zeros_like(my)
        elif mode == 1:
            threshold = np.maximum(f32(2e-7), (P[2] - depth) * f32(0.01))
            same = np.abs(obj[:, :, 3] - depth) < threshold
            is_hair = obj[:, :, 2] > f32(1.5)
            hair = np.where(is_hair & same, hair_strength, f32(0)).astype(f32)
            take = (~is_hair) & (obj[:, :, 2] > f32(0.99)) & same & np.isfinite(obj[:, :, 0]) \
                & np.isfinite(obj[:, :, 1])
            mx = np.where(take, obj[:, :, 0], mx)
            my = np.where(take, obj[:, :, 1], my)
    out = np.stack([mx, my], axis=-1).astype('<f4').tobytes() + hair.astype('<f4').tobytes()
    open(sys.argv[2], 'wb').write(out)


if __name__ == '__main__':
    main()
