#!/usr/bin/env python3
"""Expected words of the graphics driver's packet builders.

Writes a JSON list of cases: the export, its arguments, the size argument, the length of the
sentinel-filled buffer it writes into, the expected result, the expected buffer (None where the
sentinel must survive; "code_lo"/"code_hi" for the embedded shader's address shifted right by 8)
and the number of dwords its packets cover.
"""
import json
import sys

M32 = 0xFFFFFFFF


def hdr(opcode, count, shader=0, pred=0):
    return 0xC0000000 | ((count & 0x3FFF) << 16) | (opcode << 8) | (shader << 1) | pred


NOP, DISPATCH_DIRECT, DISPATCH_INDIRECT = 0x10, 0x15, 0x16
DRAW_INDIRECT, DRAW_INDEX_INDIRECT, DRAW_INDEX2 = 0x24, 0x25, 0x27
DRAW_INDIRECT_MULTI, DRAW_INDEX_AUTO, DRAW_INDEX_OFFSET2 = 0x2C, 0x2D, 0x35
DRAW_INDEX_INDIRECT_MULTI, WAIT_REG_MEM, COUNT_MULTI = 0x38, 0x3C, 0x9D
SET_CTX, SET_SH, SET_UCONFIG = 0x69, 0x76, 0x79


class Buf:
    """A buffer of `n` dwords in which unwritten dwords stay None."""

    def __init__(self, n):
        self.w = [None] * n
        self.pos = 0

    def put(self, *words):
        for x in words:
            self.w[self.pos] = x if isinstance(x, str) else x & M32
            self.pos += 1

    def skip(self, n):
        self.pos += n

    def pad(self, k):
        # NOP over k dwords: header and one zero, the rest untouched.
        self.put(hdr(NOP, k - 2), 0)
        self.skip(k - 2)

    def sh(self, off, *vals):
        self.put(hdr(SET_SH, len(vals)), off, *vals)

    def ctx(self, off, *vals):
        self.put(hdr(SET_CTX, len(vals)), off, *vals)

    def upd(self, off, *vals):
        self.put(hdr(NOP, len(vals)), 0xC01E0000 + off, *vals)


cases = []


def case(name, export, args, size, buffer, result, words=None, covered=0):
    cases.append({"name": name, "export": export, "args": args, "size": size, "buffer": buffer,
                  "result": result & M32 if result is not None else None,
                  "words": words if words is not None else [None] * buffer,
                  "covered": covered})


def fail(name, export, args, size, buffer=None):
    buffer = size if buffer is None else buffer
    case(name, export, args, size, buffer, -1)


# ---- Draws and dispatches ----

SGPR = [0, 0, 0x4C, 0, 0xCC, 0, 0x14C]


def loc(stage, idx):
    return 0 if idx == 0 else SGPR[stage] + idx


def draw_index(n, addr, flags):
    b = Buf(10)
    b.put(hdr(DRAW_INDEX2, 4), n, addr, addr >> 32, n, 0)
    b.pad(4)
    return b.w


case("DrawIndex", "sceGnmDrawIndex", [36, 0x1000, 1, 0], 10, 10, 0,
     draw_index(36, 0x1000, 1), 10)
case("DrawIndex high address, neo bits ignored", "sceGnmDrawIndex",
     [3, 0x123456780, 0x20000000, 0], 10, 10, 0, draw_index(3, 0x123456780, 0), 10)
fail("DrawIndex odd address", "sceGnmDrawIndex", [36, 0x1001, 0, 0], 10)
fail("DrawIndex zero address", "sceGnmDrawIndex", [36, 0, 0, 0], 10)
fail("DrawIndex flags 2", "sceGnmDrawIndex", [36, 0x1000, 2, 0], 10)
fail("DrawIndex size 11", "sceGnmDrawIndex", [36, 0x1000, 0, 0], 11)
fail("DrawIndex null", "sceGnmDrawIndex", [36, 0x1000, 0, 0], 10, 0)


def draw_auto(n):
    b = Buf(7)
    b.put(hdr(DRAW_INDEX_AUTO, 1), n, 2)
    b.pad(4)
    return b.w


case("DrawIndexAuto", "sceGnmDrawIndexAuto", [3, 0], 7, 7, 0, draw_auto(3), 7)
case("DrawIndexAuto predicate not copied", "sceGnmDrawIndexAuto", [9, 1], 7, 7, 0, draw_auto(9),
     7)
fail("DrawIndexAuto size 8", "sceGnmDrawIndexAuto", [3, 0], 8)
fail("DrawIndexAuto size 6", "sceGnmDrawIndexAuto", [3, 0], 6, 7)
fail("DrawIndexAuto flags 4", "sceGnmDrawIndexAuto", [3, 4], 7)


def draw_offset(off, n, flags):
    b = Buf(9)
    b.put(hdr(DRAW_INDEX_OFFSET2, 3, 0, flags & 1), n, off, n, 0)
    b.pad(4)
    return b.w


case("DrawIndexOffset", "sceGnmDrawIndexOffset", [100, 36, 0], 9, 9, 0,
     draw_offset(100, 36, 0), 9)
case("DrawIndexOffset predicate", "sceGnmDrawIndexOffset", [7, 8, 0xFFFFFFFF], 9, 9, 0,
     draw_offset(7, 8, 1), 9)
fail("DrawIndexOffset size 10", "sceGnmDrawIndexOffset", [1, 2, 0], 10)


def draw_indirect(opcode, initiator, data, stage, v, i, flags):
    b = Buf(9)
    b.put(hdr(opcode, 3, 0, flags & 1), data, loc(stage, v), loc(stage, i), initiator)
    b.pad(4)
    return b.w


for name, opcode, init in (("DrawIndirect", DRAW_INDIRECT, 2),
                           ("DrawIndexIndirect", DRAW_INDEX_INDIRECT, 0)):
    exp = "sceGnm" + name
    case(name + " stage 2", exp, [0x40, 2, 4, 5, 0], 9, 9, 0,
         draw_indirect(opcode, init, 0x40, 2, 4, 5, 0), 9)
    case(name + " vertex index 0", exp, [0, 4, 0, 15, 1], 9, 9, 0,
         draw_indirect(opcode, init, 0, 4, 0, 15, 1), 9)
    case(name + " stage 0", exp, [8, 0, 4, 0, 0], 9, 9, 0,
         draw_indirect(opcode, init, 8, 0, 4, 0, 0), 9)
    case(name + " stage 6", exp, [8, 6, 1, 2, 0], 9, 9, 0,
         draw_indirect(opcode, init, 8, 6, 1, 2, 0), 9)
    fail(name + " stage 7", exp, [0, 7, 0, 0, 0], 9)
    fail(name + " vertex index 16", exp, [0, 2, 16, 0, 0], 9)
    fail(name + " instance index 16", exp, [0, 2, 0, 16, 0], 9)
    fail(name + " size 8", exp, [0, 2, 0, 0, 0], 8, 9)


def draw_multi(indexed, data, count, stage, v, i, flags):
    b = Buf(11)
    b.put(hdr(DRAW_INDEX_INDIRECT_MULTI if indexed else DRAW_INDIRECT_MULTI, 5, 0, flags & 1),
          data, loc(stage, v), loc(stage, i), count, 0x14 if indexed else 0x10,
          0 if indexed else 2)
    b.pad(4)
    return b.w


case("DrawIndirectMulti stage 0", "sceGnmDrawIndirectMulti", [0x20, 5, 0, 3, 0, 0], 11, 11, 0,
     draw_multi(False, 0x20, 5, 0, 3, 0, 0), 11)
case("DrawIndirectMulti stage 3", "sceGnmDrawIndirectMulti", [0x20, 5, 3, 3, 1, 1], 11, 11, 0,
     draw_multi(False, 0x20, 5, 3, 3, 1, 1), 11)
case("DrawIndexIndirectMulti stage 4", "sceGnmDrawIndexIndirectMulti", [0x30, 7, 4, 2, 3, 0],
     11, 11, 0, draw_multi(True, 0x30, 7, 4, 2, 3, 0), 11)
fail("DrawIndexIndirectMulti stage 0", "sceGnmDrawIndexIndirectMulti", [0, 1, 0, 0, 0, 0], 11)
fail("DrawIndexIndirectMulti stage 3", "sceGnmDrawIndexIndirectMulti", [0, 1, 3, 0, 0, 0], 11)
fail("DrawIndirectMulti index 16", "sceGnmDrawIndirectMulti", [0, 1, 2, 16, 0, 0], 11)
fail("DrawIndirectMulti size 12", "sceGnmDrawIndirectMulti", [0, 1, 2, 0, 0, 0], 12)


def count_multi(data, count, addr, stage, v, i, flags):
    b = Buf(16)
    b.pad(3)
    b.put(hdr(COUNT_MULTI, 8, 0, flags & 1), data, loc(stage, v), loc(stage, i),
          0x40000000 if addr else 0, count, addr, addr >> 32, 0x14, 0)
    b.pad(3)
    return b.w


case("DrawIndexIndirectCountMulti", "sceGnmDrawIndexIndirectCountMulti",
     [0x10, 64, 0x200001000, 2, 1, 2, 1], 16, 16, 0,
     count_multi(0x10, 64, 0x200001000, 2, 1, 2, 1), 16)
case("DrawIndexIndirectCountMulti no count address", "sceGnmDrawIndexIndirectCountMulti",
     [0x10, 64, 0, 6, 0, 0, 0], 16, 16, 0, count_multi(0x10, 64, 0, 6, 0, 0, 0), 16)
fail("DrawIndexIndirectCountMulti stage 3", "sceGnmDrawIndexIndirectCountMulti",
     [0, 1, 0, 3, 0, 0, 0], 16)
fail("DrawIndexIndirectCountMulti size 15", "sceGnmDrawIndexIndirectCountMulti",
     [0, 1, 0, 2, 0, 0, 0], 15, 16)


def dispatch_direct(x, y, z, flags):
    b = Buf(9)
    b.put(hdr(DISPATCH_DIRECT, 3, 1, flags & 1), x, y, z, 1 | (flags & 0x18))
    b.pad(4)
    return b.w


case("DispatchDirect", "sceGnmDispatchDirect", [4, 5, 6, 0], 9, 9, 0,
     dispatch_direct(4, 5, 6, 0), 9)
case("DispatchDirect flags 0x1F", "sceGnmDispatchDirect", [1, 1, 1, 0x1F], 9, 9, 0,
     dispatch_direct(1, 1, 1, 0x1F), 9)
fail("DispatchDirect x 0x80000000", "sceGnmDispatchDirect", [0x80000000, 1, 1, 0], 9)
fail("DispatchDirect z 0x80000000", "sceGnmDispatchDirect", [1, 1, 0x80000000, 0], 9)


def dispatch_indirect(off, flags):
    b = Buf(7)
    b.put(hdr(DISPATCH_INDIRECT, 1, 1, flags & 1), off, 1 | (flags & 0x18))
    b.pad(4)
    return b.w


case("DispatchIndirect", "sceGnmDispatchIndirect", [0x24, 9], 7, 7, 0,
     dispatch_indirect(0x24, 9), 7)
fail("DispatchIndirect size 6", "sceGnmDispatchIndirect", [0, 0], 6, 7)


def dispatch_mec(addr, flags):
    b = Buf(8)
    b.put(hdr(DISPATCH_INDIRECT, 2, 1, flags & 1), addr, addr >> 32, 1 | (flags & 0x18))
    b.pad(4)
    return b.w


case("DispatchIndirectOnMec", "sceGnmDispatchIndirectOnMec", [0x100001000, 0x11], 8, 8, 0,
     dispatch_mec(0x100001000, 0x11), 8)
fail("DispatchIndirectOnMec unaligned", "sceGnmDispatchIndirectOnMec", [0x1002, 0], 8)
fail("DispatchIndirectOnMec zero", "sceGnmDispatchIndirectOnMec", [0, 0], 8)

# ---- Shader register packets ----

CS = [0x12345, 0, 0x00AC0043, 0x98, 64, 2, 1]
VS = [0x2000, 0, 0x03C0FFFF, 0x14, 0x6, 0x4, 0x3F]
PS = [0x3000, 0, 0x0F, 0x10, 0x0, 0x4, 0x2, 0x2, 0x1, 0x2, 0x10, 0xF]
ES = [0x4000, 0, 0x0300FFFF, 0x7]
GS = [0x5000, 0, 0x11, 0x22, 0x33, 0x44, 0x55]
HS = [0x6000, 0, 0x66, 0x77, 0x88, 0x99, 0xAA]
LS = [0x7000, 0, 0x0300FFFF, 0xBB]


def merge(r2, m, mask):
    return r2 if m == 0 else ((r2 & mask) | m)


def cs(r, m, size):
    b = Buf(size)
    b.sh(0x20C, r[0], 0)
    b.sh(0x212, merge(r[2], m, 0xFFFFFC3F), r[3])
    b.sh(0x207, r[4], r[5], r[6])
    b.pad(12)
    return b.w


case("SetCsShader", "sceGnmSetCsShader", [CS], 25, 25, 0, cs(CS, 0, 25), 25)
case("SetCsShaderWithModifier 0x3C0", "sceGnmSetCsShaderWithModifier", [CS, 0x3C0], 26, 26, 0,
     cs(CS, 0x3C0, 26), 25)
fail("SetCsShaderWithModifier 0x01000000", "sceGnmSetCsShaderWithModifier",
     [CS, 0x01000000], 25)
fail("SetCsShader size 24", "sceGnmSetCsShader", [CS], 24)
fail("SetCsShader null record", "sceGnmSetCsShader", [None], 25)
fail("SetCsShader high address", "sceGnmSetCsShader", [[1, 1, 0, 0, 0, 0, 0]], 25)


def vs(r, m, update, size):
    b = Buf(size)
    b.sh(0x48, r[0], 0)
    b.sh(0x4A, merge(r[2], m, 0xFCFFFC3F), r[3])
    f = b.upd if update else b.ctx
    f(0x207, r[6])
    f(0x1B1, r[4])
    f(0x1C3, r[5])
    b.pad(12)
    return b.w


case("SetVsShader", "sceGnmSetVsShader", [VS, 0], 29, 29, 0, vs(VS, 0, False, 29), 29)
case("SetVsShader modifier 0x01000040", "sceGnmSetVsShader", [VS, 0x01000040], 29, 29, 0,
     vs(VS, 0x01000040, False, 29), 29)
case("UpdateVsShader", "sceGnmUpdateVsShader", [VS, 0x40], 30, 30, 0, vs(VS, 0x40, True, 30), 29)
fail("SetVsShader modifier 0x04000000", "sceGnmSetVsShader", [VS, 0x04000000], 29)
fail("SetVsShader size 28", "sceGnmSetVsShader", [VS, 0], 28)
fail("SetVsShader null", "sceGnmSetVsShader", [None, 0], 29)
fail("SetVsShader high address", "sceGnmSetVsShader", [[1, 2, 0, 0, 0, 0, 0], 0], 29)


def ps(r, update, size):
    b = Buf(size)
    b.sh(0x08, r[0], 0)
    b.sh(0x0A, r[2], r[3])
    f = b.upd if update else b.ctx
    f(0x1C4, r[4], r[5])
    f(0x1B3, r[6], r[7])
    f(0x1B6, r[8])
    f(0x1B8, r[9])
    f(0x203, r[10])
    f(0x08F, r[11])
    b.pad(12)
    return b.w


def ps_null(update, v350, size):
    b = Buf(size)
    b.sh(0x08, 0, 0)
    (b.upd if update else b.ctx)(0x203, 0)
    if v350:
        b.ctx(0x08F, 0xF)
        b.pad(30)
    else:
        b.pad(33)
    return b.w


for exp, update, v350 in (("sceGnmSetPsShader", False, False),
                          ("sceGnmSetPsShader350", False, True),
                          ("sceGnmUpdatePsShader", True, False),
                          ("sceGnmUpdatePsShader350", True, True)):
    case(exp[6:], exp, [PS], 40, 40, 0, ps(PS, update, 40), 40)
    case(exp[6:] + " null record", exp, [None], 40, 40, 0, ps_null(update, v350, 40), 40)
    fail(exp[6:] + " size 39", exp, [PS], 39)
    fail(exp[6:] + " high address", exp, [[1, 1] + [0] * 10], 40)

EMB_VS = ["code_lo", "code_hi", 0x000C0000, 4, 0, 4, 0]
EMB_PS = [
    ["code_lo", "code_hi", 0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF],
    ["code_lo", "code_hi", 0x00002000, 0, 0, 2, 2, 2, 0, 0, 0x10, 0x3],
]


def emb_vs(size):
    b = Buf(size)
    e = EMB_VS
    b.sh(0x48, e[0], e[1])
    b.sh(0x4A, e[2], e[3])
    b.ctx(0x207, e[6])
    b.ctx(0x1B1, e[4])
    b.ctx(0x1C3, e[5])
    b.pad(12)
    return b.w


def emb_ps(i, size):
    b = Buf(size)
    e = EMB_PS[i]
    b.sh(0x08, e[0], e[1])
    b.sh(0x0A, e[2], e[3])
    b.ctx(0x1C4, e[4], e[5])
    b.ctx(0x1B3, e[6], e[7])
    b.ctx(0x1B6, e[8])
    b.ctx(0x1B8, e[9])
    b.ctx(0x203, e[10])
    b.ctx(0x08F, e[11])
    b.pad(12)
    return b.w


case("SetEmbeddedVsShader", "sceGnmSetEmbeddedVsShader", [0, 0], 29, 29, 0, emb_vs(29), 29)
case("SetEmbeddedVsShader id 1", "sceGnmSetEmbeddedVsShader", [1, 0], 29, 29, 0x8EEE00FF)
fail("SetEmbeddedVsShader size 28", "sceGnmSetEmbeddedVsShader", [0, 0], 28)
case("SetEmbeddedPsShader 0", "sceGnmSetEmbeddedPsShader", [0, 0], 40, 40, 0, emb_ps(0, 40), 40)
case("SetEmbeddedPsShader 1", "sceGnmSetEmbeddedPsShader", [1, 0], 40, 40, 0, emb_ps(1, 40), 40)
case("SetEmbeddedPsShader id 2", "sceGnmSetEmbeddedPsShader", [2, 0], 40, 40, 0x8EEE00FF)
fail("SetEmbeddedPsShader null", "sceGnmSetEmbeddedPsShader", [0, 0], 40, 0)


def es(r, m):
    b = Buf(20)
    b.sh(0xC8, r[0], 0)
    b.sh(0xCA, merge(r[2], m, 0xFCFFFC3F), r[3])
    b.pad(12)
    return b.w


case("SetEsShader", "sceGnmSetEsShader", [ES, 0x01000000], 20, 20, 0, es(ES, 0x01000000), 20)
fail("SetEsShader modifier 0x800", "sceGnmSetEsShader", [ES, 0x800], 20)
fail("SetEsShader null", "sceGnmSetEsShader", [None, 0], 20)


def gs(r, update):
    b = Buf(29)
    b.sh(0x88, r[0], 0)
    b.sh(0x8A, r[2], r[3])
    f = b.upd if update else b.ctx
    f(0x2E5, r[4])
    f(0x29B, r[5])
    f(0x2E4, r[6])
    b.pad(12)
    return b.w


case("SetGsShader", "sceGnmSetGsShader", [GS], 29, 29, 0, gs(GS, False), 29)
case("UpdateGsShader", "sceGnmUpdateGsShader", [GS], 29, 29, 0, gs(GS, True), 29)
fail("SetGsShader high address", "sceGnmSetGsShader", [[1, 1, 0, 0, 0, 0, 0]], 29)


def hs(r, cfg, update, size):
    b = Buf(size)
    b.sh(0x108, r[0], 0)
    b.sh(0x10A, r[2], r[3])
    f = b.upd if update else b.ctx
    f(0x286, r[5], r[6])
    f(0x2DB, r[4])
    f(0x2D6, cfg)
    b.pad(12)
    return b.w


case("SetHsShader", "sceGnmSetHsShader", [HS, 0x1234], 30, 30, 0, hs(HS, 0x1234, False, 30), 30)
case("UpdateHsShader", "sceGnmUpdateHsShader", [HS, 0x55], 30, 30, 0, hs(HS, 0x55, True, 30), 30)
fail("UpdateHsShader size 29", "sceGnmUpdateHsShader", [HS, 0], 29)


def ls(r, m):
    mask = 0xFFFFFC3F if (m & ~0x3C0) == 0 else 0xFCFFFC3F
    b = Buf(23)
    b.sh(0x148, r[0], 0)
    b.sh(0x14B, r[3])
    b.sh(0x14A, merge(r[2], m, mask), r[3])
    b.pad(12)
    return b.w


case("SetLsShader modifier 0x40", "sceGnmSetLsShader", [LS, 0x40], 23, 23, 0, ls(LS, 0x40), 23)
case("SetLsShader modifier 0x01000040", "sceGnmSetLsShader", [LS, 0x01000040], 23, 23, 0,
     ls(LS, 0x01000040), 23)
fail("SetLsShader size 22", "sceGnmSetLsShader", [LS, 0], 22)

# ---- Default state ----


def sh1(off, v, compute=False):
    return [hdr(SET_SH, 1, 1 if compute else 0), off, v]


def ctx1(off, v):
    return [hdr(SET_CTX, 1), off, v]


def ucfg(off, v):
    return [hdr(SET_UCONFIG, 1), off, v]


ONE = 0x3F800000
INIT = [0xC0001200, 0]
INIT += sh1(0x216, M32) + sh1(0x217, M32) + sh1(0x215, 0)
CTX_HEAD = []
for off, v in ((0x2F9, 0x2D), (0x282, 8), (0x280, 0x00080008), (0x281, 0xFFFF0000),
               (0x204, 0), (0x206, 0x43F), (0x083, 0xFFFF), (0x317, 0x10), (0x2FA, ONE),
               (0x2FC, ONE), (0x2FB, ONE), (0x2FD, ONE), (0x202, 0x00CC0010),
               (0x30E, M32), (0x30F, M32)):
    CTX_HEAD += ctx1(off, v)
INIT += CTX_HEAD + [0xC0002F00, 1]
SH_LIMITS = [(0x007, 0x1FF), (0x046, 0x1FF), (0x087, 0x1FF), (0x0C7, 0x1FF), (0x107, 0),
             (0x147, 0x1FF)]
for off, v in SH_LIMITS:
    INIT += sh1(off, v)
CTX_TAIL = [(0x1B1, 2), (0x101, 0), (0x100, M32), (0x103, 0), (0x284, 0), (0x290, 0),
            (0x2AE, 0), (0x292, 0), (0x293, 0x06000000), (0x2F8, 0), (0x2DE, 0x1E9)]
for off, v in CTX_TAIL:
    INIT += ctx1(off, v)
BLOCK_295 = [0xC0036900, 0x295, 0x100, 0x100, 4]
INIT += BLOCK_295 + ucfg(0x200, 0xE0000000)
assert len(INIT) == 117
# Dword positions the description gives.
assert INIT[56] == 0xC0002F00 and INIT[109] == 0xC0036900 and INIT[114] == 0xC0017900


def replace_ctx(table, off, v):
    t = list(table)
    for i in range(len(t) - 2):
        if t[i] == hdr(SET_CTX, 1) and t[i + 1] == off:
            t[i + 2] = v
            return t
    raise KeyError(off)


def insert_after_packet(table, header, off, words):
    t = list(table)
    for i in range(len(t) - 1):
        if t[i] == header and t[i + 1] == off:
            n = (header >> 16 & 0x3FFF) + 2
            return t[:i + n] + words + t[i + n:]
    raise KeyError(off)


INIT175 = replace_ctx(INIT, 0x293, 0x06020000)
INIT200 = list(INIT175)
for off, v in ((0x007, 0x001701FF), (0x046, 0x001701FD), (0x087, 0x001701FF),
               (0x0C7, 0x001701FD), (0x107, 0x17), (0x147, 0x001701FD)):
    i = next(i for i in range(len(INIT200)) if INIT200[i] == hdr(SET_SH, 1) and INIT200[i + 1] == off)
    INIT200[i + 2] = v
INIT200 = insert_after_packet(INIT200, hdr(SET_SH, 1), 0x147, sh1(0x047, 0x1C))
INIT350 = insert_after_packet(INIT200, hdr(SET_CTX, 1), 0x2AE, ctx1(0x102, 0)) + ctx1(0x2AA, 0xFF)
NEO_BIN = [0xC0026900, 0x0EB, 0xFF00FF00, 0x0000FF00]
NEO_VGT = ucfg(0x40000258, 0x006D007F)


def neo(table):
    t = insert_after_packet(table, hdr(SET_SH, 1), 0x217, sh1(0x219, M32) + sh1(0x21A, M32))
    return insert_after_packet(t, hdr(SET_CTX, 1), 0x2DE, NEO_BIN)


INIT200NEO = neo(INIT200) + NEO_VGT
INIT350NEO = neo(INIT350[:-3]) + NEO_VGT
assert [len(t) for t in (INIT, INIT175, INIT200, INIT350, INIT200NEO, INIT350NEO)] == \
    [117, 117, 120, 126, 133, 136]

CLEAR_STATE = [0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0,
               0xC0055800, 0x2EC47FC0, 0xFFFFFFFF, 0, 0, 0, 0x0000000A]


def hw_state(table, size):
    b = Buf(size)
    b.put(*CLEAR_STATE)
    b.put(*table[2:])
    n = len(table) - 2
    b.put(0xC0001000 | ((242 - n) << 16), 0)
    return b.w


for exp, table, nop_at, nop in (("sceGnmDrawInitDefaultHardwareState", INIT, 127, 0xC07F1000),
                                ("sceGnmDrawInitDefaultHardwareState175", INIT175, 127, 0xC07F1000),
                                ("sceGnmDrawInitDefaultHardwareState200", INIT200, 130, 0xC07C1000),
                                ("sceGnmDrawInitDefaultHardwareState350", INIT350, 136, 0xC0761000)):
    w = hw_state(table, 300)
    assert w[nop_at] == nop
    case(exp[6:] + " size 300", exp, [], 300, 300, 256, w, 256)
    fail(exp[6:] + " size 255", exp, [], 255)
    cases[-1]["result"] = 0

w = Buf(256)
w.put(*sh1(0x216, M32, True), *sh1(0x217, M32, True), *sh1(0x215, 0x170, True))
w.put(0xC0055800, 0x28000000, 0, 0, 0, 0, 0x0000000A)
w.put(0xC0EE1000, 0)
case("DispatchInitDefaultHardwareState", "sceGnmDispatchInitDefaultHardwareState", [], 256, 256,
     256, w.w, 256)
case("DispatchInitDefaultHardwareState size 200", "sceGnmDispatchInitDefaultHardwareState", [],
     200, 200, 0)

CTX_INIT = [0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0, 0xC0002F00, 1] + \
    ctx1(0x102, 0) + ctx1(0x202, 0x00CC0010) + [0xC0111000, 0]
assert len(CTX_INIT) == 15
b = Buf(32)
b.put(*CTX_INIT)
case("DrawInitToDefaultContextState", "sceGnmDrawInitToDefaultContextState", [], 32, 32, 32,
     b.w, 32)
case("DrawInitToDefaultContextState size 33", "sceGnmDrawInitToDefaultContextState", [], 33, 33,
     0)
CTX400 = [0xC0012800, 0x80000000, 0x80000000, 0xC0001200, 0] + CTX_HEAD + [0xC0002F00, 1]
for off, v in CTX_TAIL[:7] + [(0x102, 0)] + CTX_TAIL[7:]:
    CTX400 += ctx1(off, 0x06020000 if off == 0x293 else v)
CTX400 += BLOCK_295 + ctx1(0x2AA, 0xFF) + [0xC09E1000, 0]
assert len(CTX400) == 98
b = Buf(256)
b.put(*CTX400)
case("DrawInitToDefaultContextState400", "sceGnmDrawInitToDefaultContextState400", [], 256, 256,
     256, b.w, 256)
case("DrawInitToDefaultContextState400 size 512", "sceGnmDrawInitToDefaultContextState400", [],
     512, 512, 0)

# ---- Markers, waits, VGT ----


def p_plain(n):
    return (n + 8) // 4 + 2 * ((n + 12) // 8)


def p_color(n):
    return (n + 12) // 4 + 2 * ((n + 16) // 8)


def to_words(byte_list, n):
    """Little-endian dwords from a list of byte values or None (untouched)."""
    out = []
    for i in range(n):
        bs = byte_list[4 * i:4 * i + 4]
        if all(x is None for x in bs):
            out.append(None)
        else:
            assert all(x is not None for x in bs), "partly written dword"
            out.append(bs[0] | bs[1] << 8 | bs[2] << 16 | bs[3] << 24)
    return out


def marker(name, code):
    p = p_plain(len(name))
    n = p + 2
    by = [None] * (4 * n)
    for i, x in enumerate(hdr(NOP, p).to_bytes(4, "little") + code.to_bytes(4, "little")):
        by[i] = x
    data = name.encode() + b"\0"
    for i in range(8, 4 * n):
        by[i] = data[i - 8] if i - 8 < len(data) else 0
    return to_words(by, n)


for name in ("", "abc", "abcd", "seven77", "eightchr", "fifteen-charact", "sixteen-characte",
             "thirty-one-characters-long-abcd"):
    p = p_plain(len(name))
    case("PushMarker L=%d" % len(name), "sceGnmInsertPushMarker", [name], p + 2, p + 2, 0,
         marker(name, 0x68750001), p + 2)
    case("SetMarker L=%d" % len(name), "sceGnmInsertSetMarker", [name], p + 2, p + 2, 0,
         marker(name, 0x68750003), p + 2)
    fail("PushMarker L=%d size+1" % len(name), "sceGnmInsertPushMarker", [name], p + 3)
assert [p_plain(n) + 2 for n in (0, 3, 4, 7, 8, 15, 16, 31)] == [6, 6, 9, 9, 10, 13, 14, 21]
assert [p_color(n) + 2 for n in (0, 3, 4, 7, 8, 15, 16, 31)] == [9, 9, 10, 10, 13, 14, 17, 22]
fail("PushMarker null name", "sceGnmInsertPushMarker", [None], 6)


def color_marker(name, color):
    L = len(name)
    p = p_color(L)
    n = p + 2
    by = [None] * (4 * n)
    for i, x in enumerate(hdr(NOP, p).to_bytes(4, "little") + (0x6875000E).to_bytes(4, "little")):
        by[i] = x
    for i, x in enumerate(name.encode() + b"\0"):
        by[8 + i] = x
    # Bytes L + 9 to L + 16 stay as they were; unaligned bytes would mix with the sentinel, so
    # the untouched gap is checked separately by the test.
    for i, x in enumerate(color.to_bytes(4, "little")):
        by[L + 17 + i] = x
    for i in range(L + 21, 4 * n):
        by[i] = 0
    return by, n


for name in ("", "abc", "abcd", "seven77", "eightchr", "fifteen-charact", "sixteen-characte",
             "thirty-one-characters-long-abcd"):
    by, n = color_marker(name, 0x11223344)
    cases.append({"name": "PushColorMarker L=%d" % len(name), "export": "sceGnmInsertPushColorMarker",
                  "args": [name, 0x11223344], "size": n, "buffer": n, "result": 0,
                  "bytes": by, "covered": n})
fail("PushColorMarker size-1", "sceGnmInsertPushColorMarker", ["seven77", 1], 9)

b = Buf(6)
b.put(0xC0041000, 0x68750002, 0, 0, 0, 0)
case("PopMarker", "sceGnmInsertPopMarker", [], 6, 6, 0, b.w, 6)
fail("PopMarker size 5", "sceGnmInsertPopMarker", [], 5)
b = Buf(4)
b.put(0xC0021000, 0, 0, 0)
case("DingDongMarker", "sceGnmInsertDingDongMarker", [], 4, 4, 0, b.w, 4)
fail("DingDongMarker size 5", "sceGnmInsertDingDongMarker", [], 5)


def wait_on_address(addr, mask, func, ref):
    b = Buf(14)
    b.pad(4)
    mem = addr >= 0x10000
    b.put(hdr(WAIT_REG_MEM, 5), (func & 7) | (0x10 if mem else 0),
          (addr & 0xFFFFFFFC) if mem else (addr & 0xFFFF), addr >> 32, ref, mask, 10)
    b.pad(3)
    return b.w


case("ComputeWaitOnAddress register", "sceGnmComputeWaitOnAddress", [0x1234, 0xFF, 3, 7], 14, 14,
     0, wait_on_address(0x1234, 0xFF, 3, 7), 14)
case("ComputeWaitOnAddress memory", "sceGnmComputeWaitOnAddress", [0x200001003, M32, 0xC, 1], 14,
     14, 0, wait_on_address(0x200001003, M32, 0xC, 1), 14)
fail("ComputeWaitOnAddress size 13", "sceGnmComputeWaitOnAddress", [0x1234, 0, 0, 0], 13)

b = Buf(3)
b.put(0xC0016900, 0x2AA, 0x1007F)
case("SetVgtControl", "sceGnmSetVgtControl", [0x7F, 1, 1], 3, 3, 0, b.w, 3)
fail("SetVgtControl group 256", "sceGnmSetVgtControl", [256, 0, 0], 3)
fail("SetVgtControl mode 2", "sceGnmSetVgtControl", [1, 2, 0], 3)
fail("SetVgtControl switch 2", "sceGnmSetVgtControl", [1, 0, 2], 3)
b = Buf(3)
b.put(0xC0016900, 0x2AA, 0xFF)
case("ResetVgtControl", "sceGnmResetVgtControl", [], 3, 3, 0, b.w, 3)
fail("ResetVgtControl size 4", "sceGnmResetVgtControl", [], 4)

out = {
    "cases": cases,
    "tables": {"InitSequence": INIT, "InitSequence175": INIT175, "InitSequence200": INIT200,
               "InitSequence350": INIT350, "InitSequence200Neo": INIT200NEO,
               "InitSequence350Neo": INIT350NEO, "CtxInitSequence": CTX_INIT,
               "CtxInitSequence400": CTX400},
    "embedded": {
        "vs0": [0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1,
                0x4A0000C1, 0x7E020B01, 0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF,
                0x03020001, 0xF800020F, 0x03030303, 0xBF810000, 0x5362724F, 0x07726468,
                0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
                0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004,
                0x00000000, 0x00000007],
        "ps0": [0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F,
                0x00000000, 0xBF810000, 0x5362724F, 0x07726468, 0x00002043, 0x00000000,
                0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F, 0x0FE000F0, 0x00000000,
                0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
                0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C],
        "ps1": [0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000,
                0x5362724F, 0x07726468, 0x00001841, 0x04080002, 0x98B9CB94, 0x00000000,
                0x6F130734, 0x0000000F, 0x0FE000F2, 0x00000000, 0x00002000, 0x00000000,
                0x00000000, 0x00000002, 0x00000002, 0x00000002, 0x00000000, 0x00000000,
                0x00000010, 0x00000003, 0x0000000C],
    },
}
json.dump(out, open(sys.argv[1], "w") if len(sys.argv) > 1 else sys.stdout)
