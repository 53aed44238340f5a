#!/usr/bin/env python3
"""Reference for the audio output ports' mixing: volume per source channel and the
channel order of the 8-channel formats, in single precision as the console does.

usage: audio_mix_reference.py <format> <input.raw> <output.raw> <volume0> ... <volume7>
The input is the buffers the game gave, back to back; the output is what the device
must receive.
"""
import sys

import numpy as np

CHANNELS = [1, 2, 8, 1, 2, 8, 8, 8]
REMAP = [0, 1, 2, 3, 6, 7, 4, 5]


def main():
    fmt = int(sys.argv[1])
    volumes = [int(v) for v in sys.argv[4:12]]
    channels = CHANNELS[fmt]
    is_float = fmt in (3, 4, 5, 7)
    remap = channels == 8 and fmt not in (6, 7)
    dtype = np.dtype("<f4") if is_float else np.dtype("<i2")
    samples = np.fromfile(sys.argv[2], dtype=dtype).reshape(-1, channels)
    gains = np.array([np.float32(v) / np.float32(32768.0) for v in volumes[:channels]],
                     dtype=np.float32)
    mixed = samples.astype(np.float32) * gains
    if not is_float:
        mixed = np.trunc(mixed).astype(np.int16)
    else:
        mixed = mixed.astype(np.float32)
    out = np.empty_like(mixed)
    for j in range(channels):
        out[:, REMAP[j] if remap else j] = mixed[:, j]
    out.astype(dtype).tofile(sys.argv[3])


if __name__ == "__main__":
    main()
