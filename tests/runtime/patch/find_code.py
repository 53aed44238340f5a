#!/usr/bin/env python3
"""Prints the image offset (hex) of the first occurrence of a byte string inside a
function of a guest shared object linked at address 0.

usage: find_code.py GUEST_SO SYMBOL HEX_BYTES
"""
import struct
import sys


def main(path, symbol, pattern):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x36)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    value = size = None
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 24):
            name, info, other, shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", data, off)
            end = data.index(b"\0", strtab[4] + name)
            if data[strtab[4] + name:end].decode() == symbol:
                value, size = st_value, st_size
    if value is None:
        raise SystemExit(f"{symbol} not found")
    for i in range(phnum):
        p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz = struct.unpack_from(
            "<IIQQQQ", data, phoff + i * phentsize)
        if p_type == 1 and p_vaddr <= value < p_vaddr + p_filesz:
            start = p_offset + value - p_vaddr
            at = data.find(bytes.fromhex(pattern), start, start + size)
            if at < 0:
                raise SystemExit("pattern not found")
            print(hex(at - p_offset + p_vaddr))
            return
    raise SystemExit("symbol outside the loaded segments")


if __name__ == "__main__":
    main(*sys.argv[1:])
