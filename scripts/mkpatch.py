#!/usr/bin/env python3
"""Writes a "GMPATCH2" patch file for the host's --patches option.

Layout (unsigned 64-bit little-endian words): magic, link base, entry count, then per
entry {offset, length, bytes}. An offset with bit 63 set is a writable range and has
no bytes; otherwise the entry is a byte patch of 1 to 4096 bytes.

Entries are written in the order given:
  --write OFFSET:HEX        byte patch (hex bytes, e.g. b82a000000c3)
  --pointer OFFSET:VALUE    byte patch of one 8-byte pointer at link-time address VALUE
  --range OFFSET:LENGTH     writable range
  --raw OFFSET:LENGTH[:HEX] entry written as given (offset and length words unchecked)

Options for making malformed files in tests: --magic, --count (entry count word),
--trailing HEX (bytes after the last entry), --truncate N (cut the file to N bytes).
Numbers may be decimal or 0x-prefixed hex.
"""

import argparse
import struct
import sys

WRITABLE = 1 << 63


def number(text):
    return int(text, 0)


def split(text, parts, name):
    fields = text.split(":")
    if len(fields) not in parts:
        raise argparse.ArgumentTypeError(f"bad {name} entry: {text}")
    return fields


class Entry(argparse.Action):
    def __call__(self, parser, namespace, value, option_string=None):
        entries = getattr(namespace, "entries", None) or []
        kind = option_string.lstrip("-")
        try:
            if kind == "write":
                offset, data = split(value, (2,), kind)
                entries.append((number(offset), None, bytes.fromhex(data)))
            elif kind == "pointer":
                offset, pointer = split(value, (2,), kind)
                entries.append((number(offset), None, struct.pack("<Q", number(pointer))))
            elif kind == "range":
                offset, length = split(value, (2,), kind)
                entries.append((number(offset) | WRITABLE, number(length), b""))
            else:
                fields = split(value, (2, 3), kind)
                data = bytes.fromhex(fields[2]) if len(fields) == 3 else b""
                entries.append((number(fields[0]), number(fields[1]), data))
        except ValueError as error:
            parser.error(f"--{kind} {value}: {error}")
        namespace.entries = entries


def build(link_base, entries, magic=b"GMPATCH2", count=None, trailing=b"", truncate=None):
    """Returns the bytes of a patch file. entries: (offset word, length word or None, bytes)."""
    out = bytearray(magic)
    out += struct.pack("<QQ", link_base, len(entries) if count is None else count)
    for offset, length, data in entries:
        out += struct.pack("<QQ", offset, len(data) if length is None else length)
        out += data
    out += trailing
    if truncate is not None:
        del out[truncate:]
    return bytes(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("--link-base", type=number, default=0)
    for kind in ("write", "pointer", "range", "raw"):
        parser.add_argument(f"--{kind}", action=Entry, dest="entries", default=[])
    parser.add_argument("--magic", default="GMPATCH2")
    parser.add_argument("--count", type=number)
    parser.add_argument("--trailing", default="")
    parser.add_argument("--truncate", type=number)
    args = parser.parse_args(argv)
    data = build(args.link_base, args.entries, args.magic.encode("latin-1"), args.count,
                 bytes.fromhex(args.trailing), args.truncate)
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
