#!/usr/bin/env python3
"""Reads the frame capture the drawing guest's run wrote and checks it against what the guest
draws: every frame is one pass into one of its two 1920x1080 display buffers (taken in turn),
with two auto-indexed draws of three vertices (the full-screen clear and the triangle) through
one vertex and one pixel shader, and no depth target.

Usage: capture_reader.py CAPTURE_DIR MIN_PASSES FRAMES
Exit status 0 when the capture holds, else 1 with the reasons on standard output."""

import glob
import os
import re
import sys

PASS = re.compile(r"^#(\d+) PASS draws (\d+) \(indices (\d+)\), vs/ps((?: [0-9a-f]{16})*)$")
COMPUTE = re.compile(r"^#(\d+) COMPUTE dispatches (\d+), cs((?: [0-9a-f]{16})*)$")
IMAGE = re.compile(r"^(0x[0-9a-f]+) (\S+) (\d+)x(\d+)(?: key [0-9a-f]{16})?$")
DRAW = re.compile(r"^p(\d+) d(\d+) ([0-9a-f]{8,}) ([0-9a-f]{8,}) i(\d+)(.*)$")
LIGHT = re.compile(r"^(\d+) (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)$")


def read_capture(path):
    """The capture file as (presented address, entries); each entry a dict."""
    with open(path) as f:
        lines = f.read().split("\n")
    head = re.match(r"^presented buffer (0x[0-9a-f]+|0)$", lines[0])
    if head is None:
        raise ValueError(f"bad first line {lines[0]!r}")
    presented = int(head.group(1), 16)
    entries = []
    for line in lines[1:]:
        if line == "":
            continue
        m = PASS.match(line)
        if m:
            entries.append({"kind": "pass", "index": int(m.group(1)), "count": int(m.group(2)),
                            "indices": int(m.group(3)), "shaders": m.group(4).split(),
                            "colours": [], "depth": None, "images": [], "other": []})
            continue
        m = COMPUTE.match(line)
        if m:
            entries.append({"kind": "compute", "index": int(m.group(1)),
                            "count": int(m.group(2)), "shaders": m.group(3).split(),
                            "colours": [], "depth": None, "images": [], "other": []})
            continue
        if not entries:
            raise ValueError(f"text before the first entry: {line!r}")
        e = entries[-1]
        m = re.match(r"^  color(\d+) (.*)$", line)
        if m:
            if int(m.group(1)) != len(e["colours"]):
                raise ValueError(f"colour targets out of order: {line!r}")
            e["colours"].append(m.group(2))
        elif line.startswith("  depth  "):
            e["depth"] = line[len("  depth  "):]
        elif line.startswith("  samples ") or line.startswith("  writes  "):
            e["images"].append(line.strip())
        else:
            e["other"].append(line)  # notes and buffer excerpts
    return presented, entries


def main():
    folder, min_passes, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    errors = []
    captures = sorted(p for p in glob.glob(os.path.join(folder, "frame_*_*.txt"))
                      if not p.endswith("_draws.txt"))
    if len(captures) != 1:
        print(f"expected one capture file in {folder}, found {captures}")
        return 1
    presented, entries = read_capture(captures[0])

    for i, e in enumerate(entries):
        if e["index"] != i:
            errors.append(f"entry {i} is numbered {e['index']}")
    passes = [e for e in entries if e["kind"] == "pass"]
    if len(entries) != len(passes):
        errors.append("the guest dispatches nothing, yet the capture has compute entries")
    # A capture ends at a display pass once more than min_passes entries exist; that pass is
    # still recorded.
    if len(passes) != min_passes + 2:
        errors.append(f"{len(passes)} passes, expected {min_passes + 2}")
    addresses = []
    for e in passes:
        name = f"pass #{e['index']}"
        if e["count"] != 2 or e["indices"] != 6:
            errors.append(f"{name}: {e['count']} draws, {e['indices']} indices; expected 2, 6")
        if len(e["shaders"]) != 2 or len(set(e["shaders"])) != 2:
            errors.append(f"{name}: shaders {e['shaders']}, expected a vertex and a pixel shader")
        if e["shaders"] != passes[0]["shaders"]:
            errors.append(f"{name}: other shaders than the first pass")
        if e["depth"] != "-":
            errors.append(f"{name}: depth {e['depth']!r}, expected none")
        if len(e["colours"]) != 1:
            errors.append(f"{name}: {len(e['colours'])} colour targets, expected 1")
            continue
        m = IMAGE.match(e["colours"][0])
        if m is None or (m.group(3), m.group(4)) != ("1920", "1080"):
            errors.append(f"{name}: colour target {e['colours'][0]!r}, expected 1920x1080")
            continue
        addresses.append(int(m.group(1), 16))
    if len(set(addresses)) != 2:
        errors.append(f"the passes draw into {len(set(addresses))} buffers, expected the two")
    for a, b in zip(addresses, addresses[1:]):
        if a == b:
            errors.append("two passes in a row draw into the same display buffer")
    if addresses and presented not in addresses:
        errors.append(f"presented buffer {presented:#x} is not one the passes drew into")

    # The draws file: one line per recorded draw, naming its pass, its place and its shaders.
    draws_path = captures[0][:-4] + "_draws.txt"
    with open(draws_path) as f:
        draws = [line for line in f.read().split("\n") if line]
    if len(draws) != 2 * len(passes):
        errors.append(f"{len(draws)} draw lines, expected {2 * len(passes)}")
    for n, line in enumerate(draws):
        m = DRAW.match(line)
        if m is None:
            errors.append(f"draw line {n} unreadable: {line!r}")
            continue
        p, d, vs, ps, count, record = m.groups()
        if (int(p), int(d)) != (n // 2, n % 2) or int(count) != 3:
            errors.append(f"draw line {n}: {line!r}")
        # A draw line names the shaders by the low 32 bits of their hashes.
        if passes and [vs, ps] != [h[-8:] for h in passes[0]["shaders"]]:
            errors.append(f"draw line {n}: shaders {vs} {ps} differ from the pass's")

    # The light log: one line per flip, numbered from 0, counting the draws since the last.
    light_path = os.path.join(folder, "light.txt")
    with open(light_path) as f:
        light = [line for line in f.read().split("\n") if line]
    total_draws = 0
    for n, line in enumerate(light):
        m = LIGHT.match(line)
        if m is None or int(m.group(1)) != n:
            errors.append(f"light-log line {n} unreadable: {line!r}")
            continue
        total_draws += int(m.group(2))
    # The log opens at the first flip, so the first line counts nothing; every frame draws
    # twice, and draws recorded after the last flip are not counted.
    if len(light) != frames:
        errors.append(f"{len(light)} light-log lines, expected one per flip ({frames})")
    if total_draws < 2 * (frames - 2):
        errors.append(f"the light log counts {total_draws} draws over {len(light)} flips")

    for e in errors:
        print(e)
    print(f"{captures[0]}: {len(passes)} passes, {len(draws)} draws, "
          f"{len(light)} light-log lines with {total_draws} draws")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
