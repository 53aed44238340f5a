#!/usr/bin/env python3
"""Turns a guest shared object (ELF64, x86-64) into a boot file ("GMPROBE1" to "GMPROBE5").

The guest is linked with its loadable segments at offset 0 of a flat image. Every
PT_LOAD segment becomes a boot-file segment (flags: bit 0 execute, bit 1 write,
bit 2 read, as in ELF). Relocations:
  R_X86_64_RELATIVE               -> kind 0 (image offset)
  GLOB_DAT / JUMP_SLOT / 64 to an undefined symbol
                                  -> kind 1 (function) or 2 (data) import, by the manifest
  GLOB_DAT / 64 to a defined symbol -> kind 0
The manifest (--imports) has one import a line: "<C symbol> <import name> func|data";
the import table is the manifest in its order.
"""
import argparse
import struct
import sys

PT_LOAD = 1
SHT_SYMTAB = 2
SHT_RELA = 4
SHT_DYNSYM = 11
R_X86_64_64 = 1
R_X86_64_GLOB_DAT = 6
R_X86_64_JUMP_SLOT = 7
R_X86_64_RELATIVE = 8
IMAGE_ALIGN = 0x4000


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise SystemExit("mkboot: not a little-endian ELF64 file")
        self.data = data
        (self.entry, self.phoff, self.shoff) = struct.unpack_from("<QQQ", data, 24)
        (self.phentsize, self.phnum, self.shentsize, self.shnum,
         self.shstrndx) = struct.unpack_from("<HHHHH", data, 54)
        self.sections = []
        for i in range(self.shnum):
            off = self.shoff + i * self.shentsize
            (name, stype, flags, addr, offset, size, link, info, align,
             entsize) = struct.unpack_from("<IIQQQQIIQQ", data, off)
            self.sections.append(dict(name=name, type=stype, addr=addr, offset=offset,
                                      size=size, link=link, entsize=entsize))
        shstr = self.sections[self.shstrndx]
        for s in self.sections:
            s["name"] = self.cstr(shstr["offset"] + s["name"])
        self.segments = []
        for i in range(self.phnum):
            off = self.phoff + i * self.phentsize
            (ptype, flags, offset, vaddr, paddr, filesz, memsz,
             align) = struct.unpack_from("<IIQQQQQQ", data, off)
            if ptype == PT_LOAD:
                self.segments.append(dict(flags=flags, offset=offset, vaddr=vaddr,
                                          filesz=filesz, memsz=memsz))

    def cstr(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def symbols(self, stype):
        out = []
        for s in self.sections:
            if s["type"] != stype:
                continue
            strtab = self.sections[s["link"]]
            for i in range(s["size"] // 24):
                name, info, other, shndx, value, size = struct.unpack_from(
                    "<IBBHQQ", self.data, s["offset"] + 24 * i)
                out.append(dict(name=self.cstr(strtab["offset"] + name), shndx=shndx,
                                value=value, size=size))
        return out

    def symbol(self, name):
        for table in (SHT_SYMTAB, SHT_DYNSYM):
            for s in self.symbols(table):
                if s["name"] == name and s["shndx"] != 0:
                    return s
        raise SystemExit(f"mkboot: symbol {name} not found")


def parse_manifest(path):
    imports = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("//"):
                continue
            cname, name, kind = line.split()
            if kind not in ("func", "data") or len(name.encode()) > 127:
                raise SystemExit(f"mkboot: bad manifest line '{line}'")
            imports.append((cname, name, 1 if kind == "func" else 2))
    return imports


def value_of(elf, text):
    """A number, or a symbol name, or symbol+number."""
    if "+" in text:
        base, add = text.split("+", 1)
        return value_of(elf, base) + int(add, 0)
    try:
        return int(text, 0)
    except ValueError:
        return elf.symbol(text)["value"]


def build(args):
    elf = Elf(open(args.elf, "rb").read())
    imports = parse_manifest(args.imports) if args.imports else []
    index_of = {cname: (i, kind) for i, (cname, _, kind) in enumerate(imports)}

    end = max(s["vaddr"] + s["memsz"] for s in elf.segments)
    image_size = (end + IMAGE_ALIGN - 1) // IMAGE_ALIGN * IMAGE_ALIGN
    image = bytearray(image_size)
    segments = []
    for s in elf.segments:
        image[s["vaddr"]:s["vaddr"] + s["filesz"]] = elf.data[s["offset"]:s["offset"] + s["filesz"]]
        segments.append((s["vaddr"], s["memsz"], s["flags"] & 7))

    dynsyms = elf.symbols(SHT_DYNSYM)
    relocations = []
    for sec in elf.sections:
        if sec["type"] != SHT_RELA:
            continue
        for i in range(sec["size"] // 24):
            offset, info, addend = struct.unpack_from("<QQq", elf.data, sec["offset"] + 24 * i)
            rtype, sym = info & 0xFFFFFFFF, info >> 32
            if rtype == R_X86_64_RELATIVE:
                relocations.append((offset, 0, addend, 0))
            elif rtype in (R_X86_64_GLOB_DAT, R_X86_64_JUMP_SLOT, R_X86_64_64):
                s = dynsyms[sym]
                if s["shndx"] != 0:
                    relocations.append((offset, 0, s["value"] + addend, 0))
                    continue
                if s["name"] not in index_of:
                    raise SystemExit(f"mkboot: {s['name']} is not in the import manifest")
                index, kind = index_of[s["name"]]
                if kind == 1 and addend != 0:
                    raise SystemExit(f"mkboot: function import {s['name']} with an addend")
                relocations.append((offset, kind, index, addend))
            else:
                raise SystemExit(f"mkboot: unsupported relocation type {rtype}")

    for item in args.set or []:
        name, value = item.split("=", 1)
        s = elf.symbol(name)
        size = s["size"] if s["size"] in (1, 2, 4, 8) else 8
        image[s["value"]:s["value"] + size] = (int(value, 0) & ((1 << (8 * size)) - 1)).to_bytes(size, "little")

    modules = []
    for text in args.module or []:
        parts = [value_of(elf, p) for p in text.split(",")]
        base, end_, init = parts[:3]
        tls = parts[3:7] if len(parts) >= 7 else [0, 0, 0, 0]
        modules.append([base, end_ - base, init, tls[0], tls[1], tls[2], tls[3]])
    names = [n for _, n, _ in imports]
    bindings = []
    for text in args.bind or []:
        name, target = text.split("=", 1)
        sym, kind = target.split(":")
        bindings.append((names.index(name), value_of(elf, sym), 1 if kind == "func" else 2))
    procparam = value_of(elf, args.procparam) if args.procparam else 0
    main_tls = [value_of(elf, p) for p in args.main_tls.split(",")] if args.main_tls else [0, 0, 0, 0]
    entry = value_of(elf, args.entry) if args.entry else elf.entry

    v = args.version
    out = bytearray(b"GMPROBE" + str(v).encode())
    words = lambda *ws: b"".join(struct.pack("<Q", w & 0xFFFFFFFFFFFFFFFF) for w in ws)
    out += words(image_size, entry, len(segments), len(relocations), len(imports))
    if v >= 2:
        out += words(args.caps)
    if v in (3, 4):
        m = modules[0] if modules else [0, 0, 0, 0, 0, 0, 2]
        out += words(*m[:6], len(bindings), procparam)
        if v == 4:
            out += words(*main_tls)
    elif v == 5:
        out += words(procparam, *main_tls, len(modules))
        for m in modules:
            out += words(*m)
        out += words(len(bindings))
    if v >= 3:
        for b in bindings:
            out += words(*b)
    for s in segments:
        out += words(*s)
    for n in names:
        out += n.encode().ljust(128, b"\0")
    for r in relocations:
        out += words(*r)
    out += image
    with open(args.output, "wb") as f:
        f.write(out)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("elf")
    p.add_argument("output")
    p.add_argument("--imports", help="import manifest")
    p.add_argument("--version", type=int, default=2, choices=range(1, 6))
    p.add_argument("--caps", type=int, default=1)
    p.add_argument("--entry", help="entry symbol (default: the ELF entry)")
    p.add_argument("--procparam", help="symbol of the process parameters")
    p.add_argument("--main-tls", help="image,init size,total size,alignment")
    p.add_argument("--module", action="append",
                   help="start,end,initialiser[,tls image,tls total,tls init,tls id] (symbols or numbers)")
    p.add_argument("--bind", action="append", help="IMPORT_NAME=symbol:func|data (a native binding)")
    p.add_argument("--set", action="append", help="symbol=value: store a value in the image")
    build(p.parse_args())


if __name__ == "__main__":
    main()
