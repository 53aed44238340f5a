#!/usr/bin/env python3
"""First step of the game conversion: GAME --out OUT --main eboot.bin.

Takes the game's main executable and leaves it as OUT/boot.bin. This release runs boot files
("GMPROBE1" to "GMPROBE5", as scripts/mkboot.py in the source tree writes them): such an
executable is taken as it is. A console executable (ELF or signed ELF) is refused: converting
one into a boot file is not part of this release.
"""
import argparse
import os
import sys

BOOT_MAGICS = tuple(b"GMPROBE%d" % n for n in range(1, 6))
CONSOLE_MAGICS = (b"\x7fELF", b"\x4f\x15\x3d\x1d")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("game")
    parser.add_argument("--out", required=True)
    parser.add_argument("--main", default="eboot.bin")
    args = parser.parse_args()

    source = os.path.join(args.game, args.main)
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"prepare: cannot read {source}: {e.strerror}")
        return 1
    if not data.startswith(BOOT_MAGICS):
        if data.startswith(CONSOLE_MAGICS):
            print(f"prepare: {source} is a console executable; this release converts none "
                  "(it runs boot files GMPROBE1 to GMPROBE5)")
        else:
            print(f"prepare: {source} is not a boot file (GMPROBE1 to GMPROBE5)")
        return 1
    os.makedirs(args.out, exist_ok=True)
    target = os.path.join(args.out, "boot.bin")
    with open(target + ".tmp", "wb") as f:
        f.write(data)
    os.replace(target + ".tmp", target)
    print(f"prepare: {args.main} is a boot file ({len(data)} bytes), taken as it is")
    return 0


if __name__ == "__main__":
    sys.exit(main())
