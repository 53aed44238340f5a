"""Reference values for the presentation-pass tests, computed in IEEE single precision.

  pp:   reads lines "gamma hdr srgb_input x" and prints the encoded value of x.
  fsr:  reads lines "in_w in_h out_w out_h attenuation" and prints the 20 EASU words and
        the 20 RCAS words of the push constants in hexadecimal.
"""
import struct
import sys

import numpy as np

f32 = np.float32


def bits(v):
    return struct.unpack('<I', struct.pack('<f', float(v)))[0]


def decode(x):
    if x < f32(0.04045):
        return f32(x / f32(12.92))
    return f32(np.power(f32(max(f32(x + f32(0.055)), f32(0)) / f32(1.055)), f32(2.4)))


def encode(x, gamma):
    if x < f32(0.0031308):
        return f32(x * f32(12.92) / gamma)
    return f32(f32(1.055) * np.power(x, f32(f32(1) / f32(f32(3.4) - gamma))) - f32(0.055))


def half_truncated(value):
    b = bits(value)
    sign = (b >> 16) & 0x8000
    exponent = (b >> 23) & 0xFF
    mantissa = b & 0x7FFFFF
    e = exponent - 127 + 15
    if exponent == 0xFF or e >= 31:
        return sign | 0x7C00
    if e <= 0:
        return sign | (((mantissa | 0x800000) >> (14 - e)) if e >= -10 else 0)
    return sign | (e << 10) | (mantissa >> 13)


def pp(line):
    gamma, hdr, srgb, x = line.split()
    gamma, x = f32(float(gamma)), f32(float(x))
    if int(hdr):
        return repr(float(x))
    if int(srgb):
        x = decode(x)
    return repr(float(encode(x, gamma)))


def fsr(line):
    iw, ih, ow, oh, att = line.split()
    iw, ih, ow, oh = f32(int(iw)), f32(int(ih)), f32(int(ow)), f32(int(oh))
    one = f32(1)
    easu = [iw * (one / ow), ih * (one / oh), iw * f32(0.5) * (one / ow) - f32(0.5),
            ih * f32(0.5) * (one / oh) - f32(0.5),
            one / iw, one / ih, one / iw, -one / ih,
            -one / iw, f32(2) / ih, one / iw, f32(2) / ih,
            f32(0), f32(4) / ih, f32(0), f32(0)]
    words = [bits(v) for v in easu] + [0, 0, 0, 0]
    sharp = f32(2.0 ** -float(att))
    h = half_truncated(sharp)
    words += [bits(sharp), h | (h << 16)] + [0] * 18
    return ' '.join('%08x' % w for w in words)


def main():
    mode = sys.argv[1]
    for line in sys.stdin:
        if line.strip():
            print(pp(line) if mode == 'pp' else fsr(line))


if __name__ == '__main__':
    main()
