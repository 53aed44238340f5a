#!/usr/bin/env python3
"""Game patches: OUT PATCH_FILE [ITEM...].

Writes PATCH_FILE, the "GMPATCH2" file the host applies to the loaded game (unsigned 64-bit
little-endian words: magic, link base, entry count, then the entries). This release knows no
patch for any game executable, so the file it writes holds no entry, and every item asked for
(resolution, frame rate, field of view, cheats, physics, model pool, graphics tab) is named as
left out. Its presence also marks the release folder as the launcher's port folder.
"""
import os
import struct
import sys


def main():
    if len(sys.argv) < 3:
        print("usage: kv8_patches.py OUT PATCH_FILE [ITEM...]")
        return 2
    target = sys.argv[2]
    items = sys.argv[3:]
    folder = os.path.dirname(target)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(target + ".tmp", "wb") as f:
        f.write(b"GMPATCH2" + struct.pack("<QQ", 0, 0))
    os.replace(target + ".tmp", target)
    if items:
        print("kv8_patches: no patch is known for this executable; left out: " + " ".join(items))
    print(f"kv8_patches: {target} written (no entries)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
