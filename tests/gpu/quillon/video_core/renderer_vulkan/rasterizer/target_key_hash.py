#!/usr/bin/env python3
"""Independent model of the render-target key hash: reads one key a line (hexadecimal bytes)
and prints the shared-cache index of each (0 to 63)."""
import struct
import sys

BASIS = 0xCBF29CE484222325
PRIME = 0x100000001B3
MASK = (1 << 64) - 1


def index(key: bytes) -> int:
    padded = key + bytes((-len(key)) % 8)
    words = struct.unpack("<%dQ" % (len(padded) // 8), padded)
    h = ((words[0] ^ BASIS) * PRIME) & MASK
    for w in words[1:]:
        h = (((h >> 29) ^ w ^ h) * PRIME) & MASK
    return ((h >> 29) ^ h) & 63


for line in sys.stdin:
    line = line.strip()
    if line:
        print(index(bytes.fromhex(line)))
