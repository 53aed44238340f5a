"""An independent reader of the pipeline cache's records, with Python's struct module and the
xxhash module: prints one line per field so that the C++ test can compare them with what it
wrote. Usage: parse_records.py meta|key <file>"""
import struct
import sys

import xxhash


def unseal(data):
    payload, checksum = data[:-8], struct.unpack("<Q", data[-8:])[0]
    assert xxhash.xxh3_64_intdigest(payload) == checksum, "checksum"
    return payload


class Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        assert self.pos + n <= len(self.data), "short record"
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def lst(self, size):
        count = self.u("Q")
        return [self.take(size) for _ in range(count)]


def meta(c):
    print("meta_version", c.u("I") & 0xFFFF)
    print("spv_version", c.u("I") & 0xFFFF)
    print("perm_hash", hex(c.u("Q")))
    print("perm_index", c.u("Q"))
    print("bindings", *struct.unpack("<3I", c.take(12)))
    runtime = c.take(280)
    print("runtime_stage", *struct.unpack_from("<2I", runtime, 0))
    length = c.u("Q")
    print("bits", c.take(length).decode().lstrip("0") or "0")
    marker = c.u("Q")
    print("fetch_marker", marker)
    if marker:
        print("fetch_code_bytes", c.u("I"))
        print("fetch_regs", c.u("b"), c.u("b"))
        print("fetch_attributes", len(c.lst(9)))
    for name, size in (("vs_attribs", 12), ("buffers", 12), ("images", 32), ("fmasks", 8),
                       ("samplers", 1)):
        print(name, len(c.lst(size)))
    info = c.take(6368)
    print("info_counts", *(struct.unpack_from("<Q", info, off)[0]
                           for off in (1600, 5704, 6288, 6312)))
    print("info_hash", hex(struct.unpack_from("<Q", info, 6336)[0]))
    print("info_stages", *struct.unpack_from("<2I", info, 6352))
    flat = [struct.unpack("<I", w)[0] for w in c.lst(4)]
    print("flat_buf", len(flat), *flat[:4])
    srt = c.take(24)
    print("srt", *struct.unpack("<QQII", srt))
    walker = c.u("Q")
    print("walker_bytes", walker)
    c.take(walker)
    print("replay_tag", hex(c.u("I")))
    count = c.u("I")
    print("replay_count", count)
    for _ in range(count):
        base, offset = struct.unpack("<2I", c.take(8))
        print("replay", base, offset, c.take(16).hex())


def key(c):
    print("key_version", c.u("I") & 0xFFFF)
    kind = c.u("I")
    print("kind", kind)
    if kind == 1:
        print("compute_key", hex(c.u("Q")))
        return
    k = c.take(352)
    print("stage_hashes", *(hex(h) for h in struct.unpack_from("<6Q", k, 0)))
    print("raster_state", struct.unpack_from("<I", k, 344)[0])
    for name, size in (("attributes", 16), ("bindings", 12), ("divisors", 8)):
        c.take(32 * size)
        print(name, c.u("Q"))
    ms = c.take(48)
    print("multisample", *struct.unpack_from("<I", ms, 0), struct.unpack_from("<I", ms, 20)[0])
    print("aux_tcs", len(c.lst(4)))
    print("aux_tes", len(c.lst(4)))
    print("discard", c.u("B"))
    print("discard_words", len(c.lst(4)))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        c = Cursor(unseal(f.read()))
    (meta if kind == "meta" else key)(c)
    print("rest", len(c.data) - c.pos)


main()
