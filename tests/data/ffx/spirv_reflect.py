#!/usr/bin/env python3
"""Prints the set-0 bindings of a SPIR-V module as spirv-cross --reflect sees them, one per
line: `binding class name` (class: 0 sampled image, 1 storage image, 2 read buffer, 3 written
buffer, 4 sampler, 5 constant buffer; name `-` when the reflection has none), then `entry name`."""
import json
import subprocess
import sys

out = subprocess.run(["spirv-cross", sys.argv[1], "--reflect"], check=True,
                     capture_output=True, text=True).stdout
data = json.loads(out)
rows = []
for kind, cls in (("separate_images", 0), ("images", 1), ("separate_samplers", 4),
                  ("ubos", 5), ("ssbos", None)):
    for r in data.get(kind, []):
        if r.get("set", 0) != 0:
            continue
        c = cls
        if c is None:
            c = 3 if not r.get("readonly", False) else 2
        # Buffer blocks are reported by their type name; only images and samplers by variable.
        name = r["name"] if c in (0, 1, 4) else "-"
        rows.append((r["binding"], c, name))
for binding, c, name in sorted(rows):
    print(binding, c, name)
for e in data.get("entryPoints", []):
    print("entry", e["name"], e["mode"])
