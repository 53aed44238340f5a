#!/usr/bin/env python3
"""DDS fixtures for the texture replacement tests.

Usage: dds_fixtures.py OUT_DIR

Writes hand-packed DDS files (every header form the loader knows and several it must refuse)
and, when ImageMagick's `convert` is present, files written by ImageMagick's own DDS coder.
"""

import os
import struct
import subprocess
import sys

DDSD_MIPMAPCOUNT = 0x20000


def header(width, height, *, mips=None, fourcc=None, rgb_bits=None, red_mask=0,
           dxgi=None, mip_flag=True):
    flags = 0x1007
    if mips is not None and mip_flag:
        flags |= DDSD_MIPMAPCOUNT
    pf_flags = 0
    code = b"\0\0\0\0"
    bits = 0
    masks = (0, 0, 0, 0)
    if dxgi is not None:
        pf_flags = 0x4
        code = b"DX10"
    elif fourcc is not None:
        pf_flags = 0x4
        code = fourcc
    elif rgb_bits is not None:
        pf_flags = 0x40 | (0x1 if rgb_bits == 32 else 0)
        bits = rgb_bits
        other = 0x00FF0000 if red_mask == 0xFF else 0xFF
        masks = (red_mask, 0xFF00, other, 0xFF000000 if rgb_bits == 32 else 0)
    out = b"DDS " + struct.pack("<7I", 124, flags, height, width, 0, 0, mips or 0)
    out += b"\0" * 44
    out += struct.pack("<2I", 32, pf_flags) + code + struct.pack("<5I", bits, *masks)
    out += struct.pack("<5I", 0x1000, 0, 0, 0, 0)
    assert len(out) == 128
    if dxgi is not None:
        out += struct.pack("<5I", dxgi, 3, 0, 1, 0)
    return out


def level_bytes(width, height, block_bytes, compressed):
    if compressed:
        return max((width + 3) // 4, 1) * max((height + 3) // 4, 1) * block_bytes
    return width * height * block_bytes


def chain(width, height, levels, block_bytes, compressed, seed=1):
    data = bytearray()
    for j in range(levels):
        n = level_bytes(max(width >> j, 1), max(height >> j, 1), block_bytes, compressed)
        period = bytes(((i * 7 + j * 13 + seed) & 0xFF) for i in range(256))
        data += (period * (n // 256 + 1))[:n]
    return bytes(data)


def write(out_dir, name, data):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # Accepted header forms.
    write(out, "dxt1.dds", header(16, 8, mips=3, fourcc=b"DXT1") + chain(16, 8, 3, 8, True))
    write(out, "dxt3.dds", header(16, 8, mips=1, fourcc=b"DXT3") + chain(16, 8, 1, 16, True))
    write(out, "dxt5.dds", header(16, 8, fourcc=b"DXT5") + chain(16, 8, 1, 16, True))
    write(out, "ati2.dds", header(8, 8, fourcc=b"ATI2") + chain(8, 8, 1, 16, True))
    write(out, "bc5u.dds", header(8, 8, fourcc=b"BC5U") + chain(8, 8, 1, 16, True))
    write(out, "bc7_dx10.dds", header(32, 16, mips=2, dxgi=98) + chain(32, 16, 2, 16, True))
    write(out, "bc4_dx10.dds", header(8, 8, dxgi=80) + chain(8, 8, 1, 8, True))
    write(out, "rgba_red_ff.dds",
          header(4, 4, rgb_bits=32, red_mask=0xFF) + chain(4, 4, 1, 4, False))
    write(out, "bgra.dds", header(4, 4, rgb_bits=32, red_mask=0xFF0000) + chain(4, 4, 1, 4, False))
    # Refused forms.
    write(out, "rgb24.dds", header(4, 4, rgb_bits=24, red_mask=0xFF0000) + bytes(48))
    for code in (b"DXT2", b"DXT4", b"ATI1", b"BC4U"):
        write(out, code.decode().lower() + ".dds", header(8, 8, fourcc=code) + bytes(64))
    write(out, "dxgi95.dds", header(8, 8, dxgi=95) + bytes(64))
    write(out, "short_dx10.dds", header(8, 8, dxgi=98)[:140])
    write(out, "bad_size.dds", b"DDS " + struct.pack("<I", 100) + header(4, 4, fourcc=b"DXT1")[8:])
    write(out, "bad_magic.dds", b"XDS " + header(4, 4, fourcc=b"DXT1")[4:] + bytes(8))
    write(out, "tiny.dds", b"DDS " + bytes(20))
    write(out, "empty.dds", b"")
    # Mip counts: no flag, flag with count 0.
    write(out, "rgba16_noflag.dds",
          header(16, 16, mips=5, rgb_bits=32, red_mask=0xFF, mip_flag=False)
          + chain(16, 16, 1, 4, False))
    write(out, "rgba16_zero.dds", header(16, 16, mips=0, rgb_bits=32, red_mask=0xFF)
          + chain(16, 16, 1, 4, False))
    # Loader cases of a 1024x512 BC1 surface with 10 levels.
    write(out, "hd_bc7_4096.dds", header(4096, 2048, mips=13, dxgi=98)
          + chain(4096, 2048, 13, 16, True))
    write(out, "hd_bc7_16384.dds", header(16384, 8192, mips=1, dxgi=98))
    write(out, "same_dxt5_1024.dds", header(1024, 512, mips=1, fourcc=b"DXT5")
          + chain(1024, 512, 1, 16, True))
    write(out, "same_dxt1_1024.dds", header(1024, 512, mips=1, fourcc=b"DXT1")
          + chain(1024, 512, 1, 8, True))
    full = chain(1024, 512, 10, 8, True)
    three = level_bytes(1024, 512, 8, True) + level_bytes(512, 256, 8, True) \
        + level_bytes(256, 128, 8, True)
    write(out, "same_dxt1_cut.dds", header(1024, 512, mips=10, fourcc=b"DXT1") + full[:three + 100])
    hd_full = chain(2048, 1024, 10, 8, True)
    write(out, "hd_dxt1_cut.dds", header(2048, 1024, mips=10, fourcc=b"DXT1") + hd_full[:-16])
    write(out, "hd_dxt1_2048.dds", header(2048, 1024, mips=11, fourcc=b"DXT1")
          + chain(2048, 1024, 11, 8, True))
    write(out, "hd_off_by_two.dds", header(2050, 1024, mips=10, fourcc=b"DXT1") + bytes(16))
    write(out, "hd_few_mips.dds", header(2048, 1024, mips=4, fourcc=b"DXT1")
          + chain(2048, 1024, 4, 8, True))
    # ImageMagick's own coder.
    try:
        im = os.path.join(out, "im")
        os.makedirs(im, exist_ok=True)
        base = ["convert", "-size", "16x8", "gradient:red-blue"]
        subprocess.run(base + ["-define", "dds:compression=dxt1", "-define", "dds:mipmaps=3",
                               os.path.join(im, "dxt1.dds")], check=True)
        subprocess.run(base + ["-alpha", "set", "-define", "dds:compression=dxt5",
                               os.path.join(im, "dxt5.dds")], check=True)
        subprocess.run(base + ["-alpha", "set", "-define", "dds:compression=none",
                               os.path.join(im, "bgra.dds")], check=True)
        subprocess.run(base + ["-alpha", "off", "-define", "dds:compression=none",
                               os.path.join(im, "rgb24.dds")], check=True)
    except (OSError, subprocess.CalledProcessError):
        pass


if __name__ == "__main__":
    main()
