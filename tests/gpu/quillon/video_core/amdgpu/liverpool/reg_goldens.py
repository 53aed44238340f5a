#!/usr/bin/env python3
"""Register-file effects of PM4 packets: for each case, the packets, and after applying them
to a register file at its defaults (hash 0, nothing dirty) the registers that differ from the
defaults, the dirty 32-register groups, the reset flag and the running hash."""
import json
import sys

M32, M64 = 0xFFFFFFFF, (1 << 64) - 1
NUM_REGS = 0xD000


def defaults():
    r = [0] * NUM_REGS
    arr = [0x00000000, 0x80000000, 0x40004000, 0xDEADBEEF]
    arr += [0x00000000, 0x40004000] * 4
    arr += [0xAA99AAAA, 0x00000000, 0xDEADBEEF, 0xDEADBEEF]
    arr += [0x80000000, 0x40004000, 0x00000000, 0x00000000]
    arr += [0x80000000, 0x40004000] * 16
    arr += [0x00000000, 0x3F800000] * 16
    arr += [0x2A00161A]
    assert len(arr) == 85
    r[0xA080:0xA080 + 85] = arr
    for reg, v in ((0xA00D, 0x40004000), (0xA1B6, 2), (0xA204, 0x00090000), (0xA205, 4),
                   (0xA295, 0x100), (0xA296, 0x80), (0xA297, 2), (0xA2AA, 0x1000),
                   (0xA2F7, 0x1000), (0xA2F9, 5), (0xA2FA, 0x3F800000), (0xA2FB, 0x3F800000),
                   (0xA2FC, 0x3F800000), (0xA2FD, 0x3F800000), (0xA316, 0xE), (0xA317, 0x10)):
        r[reg] = v
    return r


def fold(h, words):
    for w in words:
        h = ((h ^ w) * 0x9E3779B97F4A7C15) & M64
        h ^= h >> 29
    return h


def header(op, count):
    return 0xC0000000 | ((count & 0x3FFF) << 16) | (op << 8)


class State:
    def __init__(self):
        self.regs = defaults()
        self.hash = 0
        self.dirty = set()
        self.cleared = False

    def mark(self, first, n):
        if n <= 0 or first >= NUM_REGS:
            return
        last = min(first + n, NUM_REGS) - 1
        for g in range(first // 32, last // 32 + 1):
            self.dirty.add(g)

    def set(self, reg, v):
        self.regs[reg] = v & M32
        self.mark(reg, 1)

    def apply(self, packet):
        h = packet[0]
        payload = ((h >> 16) + 1) & 0x3FFF
        op = (h >> 8) & 0xFF
        words = packet[:1 + payload]
        assert len(words) == 1 + payload
        if op == 0x12:
            self.regs = defaults()
            self.dirty = set()
            self.cleared = True
        elif op == 0x13 and payload >= 1:
            self.set(0xC24C, packet[1])
        elif op == 0x2F and payload >= 1:
            self.set(0xC24D, packet[1])
        elif op == 0x2A and payload >= 1:
            self.set(0xA29F, packet[1])
        elif op == 0x26 and payload >= 2:
            self.set(0xA1FA, packet[1])
            self.set(0xA1F9, (self.regs[0xA1F9] & ~0xFF) | (packet[2] & 0xFF))
        elif op == 0x27 and payload >= 5:
            self.set(0xA29E, packet[1])
            self.set(0xA1FA, packet[2])
            self.set(0xA1F9, (self.regs[0xA1F9] & ~0xFF) | (packet[3] & 0xFF))
            self.set(0xC24C, packet[4])
            self.set(0xA1FC, packet[5])
        elif op == 0x2D and payload >= 2:
            self.set(0xC24C, packet[1])
            self.set(0xA1FC, packet[2])
        elif op == 0x35 and payload >= 4:
            self.set(0xA29E, packet[1])
            self.set(0xC24C, packet[3])
            self.set(0xA1FC, packet[4])
        elif op == 0x46:
            if payload < 1 or (packet[1] & 0x3F) != 31:
                return
            self.set(0xC03F, self.regs[0xC03F] | 1)
        elif op in (0x68, 0x69, 0x76, 0x79):
            if payload >= 2:
                off = packet[1] & 0xFFFF
                n = payload - 1
                if not (op == 0x76 and 0x200 <= off <= 0x250):
                    base = {0x68: 0x2000, 0x69: 0xA000, 0x76: 0x2C00, 0x79: 0xC000}[op]
                    first = base + off
                    written = max(0, min(n, NUM_REGS - first))
                    for i in range(written):
                        self.regs[first + i] = packet[2 + i]
                    self.mark(first, written)
        elif op in (0x13, 0x2F, 0x2A, 0x26, 0x27, 0x2D, 0x35):
            pass  # short packets change nothing but still count
        else:
            return
        self.hash = fold(self.hash, words)


cases = []


def case(name, packets):
    s = State()
    for p in packets:
        s.apply(p)
    base = defaults()
    diff = [[i, v] for i, v in enumerate(s.regs) if v != base[i]]
    cases.append({"name": name, "packets": packets, "changed": diff,
                  "dirty": sorted(s.dirty), "cleared": s.cleared, "hash": s.hash})


case("count 0x3FFF writes nothing", [[header(0x69, 0x3FFF)]])
case("SetShReg in the compute range", [[header(0x76, 2), 0x210, 7, 8]])
case("SetShReg at 0x250", [[header(0x76, 1), 0x250, 7]])
case("SetShReg at 0x251", [[header(0x76, 1), 0x251, 7]])
case("SetShReg user data", [[header(0x76, 3), 0x4C, 1, 2, 3]])
case("SetContextReg at 0x1FF0 with 40 values", [[header(0x69, 40), 0x1FF0] + list(range(40))])
case("SetUconfigReg running past the file", [[header(0x79, 32), 0xFF0] + [0x1000 + i for i in range(32)]])
case("SetUconfigReg with the top bits of the offset word", [[header(0x79, 1), 0x40000258, 0x6D007F]])
case("SetConfigReg", [[header(0x68, 2), 0x100, 5, 6]])
case("ClearState after writes", [[header(0x69, 1), 0x100, 9], [header(0x12, 0), 0]])
case("writes after ClearState", [[header(0x12, 0), 0], [header(0x69, 1), 0x1B1, 2]])
case("EventWrite other than 31", [[header(0x46, 0), 0x16]])
case("EventWrite 31", [[header(0x46, 0), 31]])
case("IndexBase keeps the high byte's other bits",
     [[header(0x69, 1), 0x1F9, 0xAB00], [header(0x26, 1), 0x1234, 0xFFFFFF56]])
case("draw packets", [[header(0x27, 4), 96, 0x2000, 0x7, 36, 0],
                      [header(0x2D, 1), 3, 2],
                      [header(0x35, 3), 50, 4, 44, 0],
                      [header(0x13, 0), 77], [header(0x2F, 0), 4], [header(0x2A, 0), 1]])
case("Nop and other opcodes leave the hash", [[header(0x10, 1), 0, 0], [header(0x58, 5), 0, 0, 0, 0, 0, 0]])
case("SetShReg with no values", [[header(0x76, 0), 0x4C]])

json.dump(cases, open(sys.argv[1], "w") if len(sys.argv) > 1 else sys.stdout)
