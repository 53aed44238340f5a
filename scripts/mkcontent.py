#!/usr/bin/env python3
"""Writes a content profile: "GMCONT01" and five 32-bit application parameters (28 bytes)."""
import struct
import sys


def main():
    if len(sys.argv) != 7:
        sys.exit("usage: mkcontent.py OUTPUT P0 P1 P2 P3 P4")
    values = [int(v, 0) for v in sys.argv[2:]]
    with open(sys.argv[1], "wb") as f:
        f.write(b"GMCONT01" + struct.pack("<5I", *values))


if __name__ == "__main__":
    main()
