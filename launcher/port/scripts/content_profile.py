#!/usr/bin/env python3
"""Last step of the game conversion: GAME --out OUT --sku full.

Writes OUT/content.bin, the content profile the host hands to the game's application-parameter
queries: "GMCONT01" and five 32-bit little-endian parameters. The full edition answers 1 to
parameter 0 and 0 to the others.
"""
import argparse
import os
import struct
import sys

PROFILES = {"full": (1, 0, 0, 0, 0)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("game")
    parser.add_argument("--out", required=True)
    parser.add_argument("--sku", required=True)
    args = parser.parse_args()

    values = PROFILES.get(args.sku)
    if values is None:
        print(f"content_profile: unknown edition {args.sku!r} (known: {', '.join(PROFILES)})")
        return 1
    os.makedirs(args.out, exist_ok=True)
    target = os.path.join(args.out, "content.bin")
    with open(target + ".tmp", "wb") as f:
        f.write(b"GMCONT01" + struct.pack("<5I", *values))
    os.replace(target + ".tmp", target)
    print(f"content_profile: {target} written (edition {args.sku})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
