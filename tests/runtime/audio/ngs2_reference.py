#!/usr/bin/env python3
"""Reference for NGS2 sampler voices: PCM decoding, the linear-interpolating
resampler with pitch, the stop fade of 480 samples, and routing through a port
(matrix levels, mono-to-stereo or channel by channel) into a mastering voice,
rendered grain by grain into a float buffer. Single precision where the mixer
computes in single precision.

usage: ngs2_reference.py <scenario.json> <pcm.raw> <output.raw>

scenario: type, channels, source_rate, system_rate, grain, grains, pitch, skip,
repeat, levels (list or null), volume, master_channels, stop_grain (or -1)
"""
import json
import sys

import numpy as np

F32 = np.float32


def decode(raw, kind, channels):
    if kind == 0x12:
        v = np.frombuffer(raw, dtype="<i2").astype(np.float32) / F32(32768.0)
    elif kind == 0x13:
        v = np.frombuffer(raw, dtype=">i2").astype(np.float32) / F32(32768.0)
    elif kind in (0x14, 0x15):
        b = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        if kind == 0x14:
            x = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        else:
            x = b[:, 2] | (b[:, 1] << 8) | (b[:, 0] << 16)
        x = (x ^ 0x800000) - 0x800000
        v = x.astype(np.float32) / F32(8388608.0)
    elif kind == 0x18:
        v = np.frombuffer(raw, dtype="<f4").astype(np.float32)
    else:
        v = np.frombuffer(raw, dtype=">f4").astype(np.float32)
    return v.reshape(-1, channels)


def main():
    s = json.load(open(sys.argv[1]))
    frames = decode(open(sys.argv[2], "rb").read(), s["type"], s["channels"])
    frames = frames[s["skip"]:]
    source = [frames[i] for i in range(len(frames))] * (s["repeat"] + 1)
    queue = iter(source)
    channels = s["channels"]

    def fetch():
        f = next(queue, None)
        return None if f is None else np.array(f, dtype=np.float32)

    zero = np.zeros(channels, dtype=np.float32)
    cur = fetch()
    ended = cur is None
    nxt = None if ended else fetch()
    if cur is None:
        cur = zero
    if nxt is None:
        ended = True
        nxt = zero
    pos = 0.0
    step = float(s["source_rate"]) * float(F32(s["pitch"])) / float(s["system_rate"])
    grain = s["grain"]
    master = s["master_channels"]
    levels = s["levels"]
    volume = F32(s["volume"])
    fade = 0
    stopping = False
    out = np.zeros((s["grains"] * grain, master), dtype=np.float32)
    for g in range(s["grains"]):
        if g == s["stop_grain"]:
            stopping = True
            fade = 480
        voice = np.zeros((grain, channels), dtype=np.float32)
        for i in range(grain):
            factor = F32(1.0)
            if fade > 0:
                factor = F32(fade) / F32(480.0)
                fade -= 1
            elif stopping:
                factor = F32(0.0)
            p = F32(pos)
            voice[i] = (cur + (nxt - cur) * p) * factor
            pos += step
            while pos >= 1.0:
                pos -= 1.0
                cur = nxt
                if not ended:
                    f = fetch()
                    if f is None:
                        ended = True
                        nxt = zero
                    else:
                        nxt = f
        mixed = np.zeros((grain, master), dtype=np.float32)
        if levels is not None and len(levels) >= channels:
            columns = min(master, len(levels) // channels)
            for src in range(channels):
                for dst in range(columns):
                    gain = F32(levels[src + dst * channels]) * volume
                    if gain != 0:
                        mixed[:, dst] += voice[:, src] * gain
        elif channels == 1 and master >= 2:
            x = voice[:, 0] * volume
            mixed[:, 0] += x
            mixed[:, 1] += x
        else:
            for c in range(min(channels, master)):
                mixed[:, c] += voice[:, c] * volume
        out[g * grain:(g + 1) * grain] = mixed
        if stopping and fade == 0:
            # The voice ended: the rest is silence.
            cur = nxt = zero
            ended = True
            queue = iter([])
    np.clip(out, -1.0, 1.0).astype("<f4").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
