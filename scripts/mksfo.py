#!/usr/bin/env python3
"""Writes a minimal param.sfo. Arguments: OUTPUT KEY=VALUE... ; a value of the form
int:N is stored as a 32-bit integer (format 0x0404), everything else as UTF-8 text."""
import struct
import sys


def build(entries):
    entries = sorted(entries.items())
    keys = b""
    data = b""
    index = b""
    for key, value in entries:
        if isinstance(value, int):
            raw, fmt, maxlen = struct.pack("<I", value), 0x0404, 4
        else:
            raw = value.encode() + b"\0"
            fmt, maxlen = 0x0204, (len(raw) + 3) // 4 * 4
        index += struct.pack("<HHIII", len(keys), fmt, len(raw), maxlen, len(data))
        keys += key.encode() + b"\0"
        data += raw.ljust(maxlen, b"\0")
    keys = keys.ljust((len(keys) + 3) // 4 * 4, b"\0")
    key_table = 20 + len(index)
    data_table = key_table + len(keys)
    return b"\0PSF" + struct.pack("<IIII", 0x0101, key_table, data_table, len(entries)) + index + keys + data


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: mksfo.py OUTPUT KEY=VALUE...")
    entries = {}
    for item in sys.argv[2:]:
        key, value = item.split("=", 1)
        entries[key] = int(value[4:], 0) if value.startswith("int:") else value
    with open(sys.argv[1], "wb") as f:
        f.write(build(entries))


if __name__ == "__main__":
    main()
