// The packet builders: draws, dispatches, shader bindings, markers, waits, VGT control and
// default state. Each writes exactly the space the game reserved, padding with NOPs.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gnmdriver_init.h"
#include "core/libraries/gnmdriver/gnmdriver_videoout.h"
#include "core/libraries/kernel/kernel_time.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace Libraries::GnmDriver {
namespace {

constexpr const char* kLog = "Lib.GnmDriver";
constexpr s32 kOk = 0;
constexpr s32 kFail = -1;
// Returned by the embedded-shader setters for an unknown id. It is distinct from kFail, which
// reports a bad buffer or bad arguments.
constexpr s32 kUnknownShader = static_cast<s32>(0x8EEE00FF);

using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

// Queries the kernel on every call. A nonzero result selects the enhanced-console initiators, VGT
// control form and default-state tables.
bool IsNeo() {
    return Kernel::sceKernelIsNeoMode() != 0;
}

/// Draw initiator: the index source, and on the enhanced console bits 29-31 of the flags.
u32 DrawInitiator(u32 source, u32 flags) {
    return source | (IsNeo() ? (flags & 0xE0000000u) : 0);
}

// Bit 0 is always set, and only bits 3 and 4 of flags pass through. For example, flags 0x19 gives
// 0x19 and flags 0x6 gives 0x1.
u32 DispatchInitiator(u32 flags) {
    return 1u | (flags & 0x18u);
}

/// A NOP of `dwords` dwords: its header and a first payload word of 0; the rest untouched.
u32* Pad(u32* p, u32 dwords) {
    // The count field holds dwords - 2, so dwords must be at least 2. Returns the word past the
    // padded region, which lets a caller end a chain of writes with it.
    p[0] = 0xC0001000u | ((dwords - 2) << 16);
    p[1] = 0;
    return p + dwords;
}

// Base offset per shader stage, added to nonzero user-data indices. Only stages 2, 4 and 6 have a
// nonzero base.
constexpr u32 indirect_sgpr_offsets[7] = {0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

u32 UserDataLocation(u32 stage, u32 index) {
    // Index 0 maps to 0, not to the base. For example, stage 2 with index 3 gives 0x4C + 3 = 0x4F,
    // and stage 0 with index 3 gives 3. The stage must be below 7 because it indexes the table.
    return index == 0 ? 0 : indirect_sgpr_offsets[stage] + index;
}

// ---- Register writers ----

u32* Sh(u32* p, u32 offset, std::initializer_list<u32> values) {
    *p++ = PM4Type3Header(PM4ItOpcode::SetShReg, static_cast<u32>(values.size()) + 1);
    *p++ = offset;
    // Each packet takes values.size() + 2 words (header, offset, values). The returned pointer is
    // the next free word, so calls chain within one buffer.
    for (u32 v : values) {
        *p++ = v;
    }
    return p;
}

u32* Ctx(u32* p, u32 offset, std::initializer_list<u32> values) {
    *p++ = PM4Type3Header(PM4ItOpcode::SetContextReg, static_cast<u32>(values.size()) + 1);
    *p++ = offset;
    for (u32 v : values) {
        *p++ = v;
    }
    return p;
}

/// A deferred context-register update: a NOP that carries the registers.
u32* Upd(u32* p, u32 offset, std::initializer_list<u32> values) {
    *p++ = PM4Type3Header(PM4ItOpcode::Nop, static_cast<u32>(values.size()) + 1);
    *p++ = 0xC01E0000u + offset;
    // Takes as many words as Ctx for the same values, so the Set and Update shader forms fill
    // identical space and share the same padding sums.
    for (u32 v : values) {
        *p++ = v;
    }
    return p;
}

using RegWriter = u32* (*)(u32*, u32, std::initializer_list<u32>);

/// Resource-1 word with the modifier merged in.
u32 Merge(u32 rsrc1, u32 modifier, u32 mask) {
    // A zero modifier leaves rsrc1 unchanged. Otherwise the bits of rsrc1 outside mask are
    // replaced by the modifier, which callers have already checked has no bits inside mask. For
    // example, with mask 0xFFFFFC3F, rsrc1 0x2C0 and modifier 0x100, the result is 0x100.
    return modifier == 0 ? rsrc1 : ((rsrc1 & mask) | modifier);
}

// ---- Embedded shaders ----

alignas(256) constexpr u32 kEmbeddedVs0[] = {
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007,
};
alignas(256) constexpr u32 kEmbeddedPs0[] = {
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C,
};
alignas(256) constexpr u32 kEmbeddedPs1[] = {
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F,
    0x07726468, 0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F,
    0x0FE000F2, 0x00000000, 0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002,
    0x00000002, 0x00000000, 0x00000000, 0x00000010, 0x00000003, 0x0000000C,
};
static_assert(std::size(kEmbeddedVs0) == 32 && std::size(kEmbeddedPs0) == 29 &&
              std::size(kEmbeddedPs1) == 27);

struct EmbeddedRecord {
    // Twelve words, the count WritePs reads (r[0] through r[11]). The VS record fills only e[0]
    // through e[6]; the other words stay zero.
    std::array<u32, 12> e{};
};

EmbeddedRecord MakeRecord(const u32* code, std::initializer_list<u32> rest) {
    EmbeddedRecord r;
    // Shifting right by 8 drops the low byte of the address, and the alignas(256) on each embedded
    // array keeps that byte zero. The low 32 bits of the shifted value go to e[0] and the rest to
    // e[1].
    const u64 shifted = reinterpret_cast<u64>(code) >> 8;
    r.e[0] = static_cast<u32>(shifted);
    r.e[1] = static_cast<u32>(shifted >> 32);
    // The remaining words fill the record from e[2] onward; any words left past them stay zero.
    std::copy(rest.begin(), rest.end(), r.e.begin() + 2);
    return r;
}

const EmbeddedRecord& EmbeddedVs0() {
    // Built on the first call as a function-local static, then returned by reference on every
    // later call.
    static const EmbeddedRecord r = MakeRecord(kEmbeddedVs0, {0x000C0000, 4, 0, 4, 0});
    return r;
}
const EmbeddedRecord& EmbeddedPs0() {
    static const EmbeddedRecord r =
        MakeRecord(kEmbeddedPs0, {0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF});
    return r;
}
const EmbeddedRecord& EmbeddedPs1() {
    static const EmbeddedRecord r =
        MakeRecord(kEmbeddedPs1, {0x00002000, 0, 0, 2, 2, 2, 0, 0, 0x10, 0x3});
    return r;
}

// ---- Shader bodies shared by the Set and Update forms ----

void WriteVs(u32* cmdbuf, const u32* r, u32 rsrc1, u32 program_hi, RegWriter ctx) {
    // 4 + 4 + 3 + 3 + 3 = 17 register words plus a 12-word NOP gives 29, the minimum size checked
    // by VsShader and the embedded VS setter. rsrc1 takes the place of r[2], and program_hi is the
    // second word at 0x48.
    u32* p = Sh(cmdbuf, 0x48, {r[0], program_hi});
    p = Sh(p, 0x4A, {rsrc1, r[3]});
    p = ctx(p, 0x207, {r[6]});
    p = ctx(p, 0x1B1, {r[4]});
    p = ctx(p, 0x1C3, {r[5]});
    Pad(p, 12);
}

void WritePs(u32* cmdbuf, const u32* r, RegWriter ctx) {
    // Two two-value SH writes (8 words), two two-value context writes (8) and four single writes
    // (12) make 28 words. With the 12-word NOP the total is 40, which matches the PS size checks.
    u32* p = Sh(cmdbuf, 0x08, {r[0], r[1]});
    p = Sh(p, 0x0A, {r[2], r[3]});
    p = ctx(p, 0x1C4, {r[4], r[5]});
    p = ctx(p, 0x1B3, {r[6], r[7]});
    p = ctx(p, 0x1B6, {r[8]});
    p = ctx(p, 0x1B8, {r[9]});
    p = ctx(p, 0x203, {r[10]});
    p = ctx(p, 0x08F, {r[11]});
    Pad(p, 12);
}

s32 PsShader(u32* cmdbuf, u32 size, const u32* ps_regs, bool update, bool v350) {
    LOG_TRACE(kLog, "called");
    // size is only a lower bound. Every path writes exactly 40 words.
    if (cmdbuf == nullptr || size < 40) {
        return kFail;
    }
    if (ps_regs == nullptr) {
        // The null pixel shader.
        u32* p = Sh(cmdbuf, 0x08, {0, 0});
        p = update ? Upd(p, 0x203, {0}) : Ctx(p, 0x203, {0});
        if (v350) {
            p = Ctx(p, 0x08F, {0xF});
            Pad(p, 30);
        } else {
            Pad(p, 33);
        }
        return kOk;
    }
    // The second register word must be zero. r[1] below is forced to 0, so only ps_regs[0]
    // supplies the program address.
    if (ps_regs[1] != 0) {
        LOG_ERROR(kLog, "Invalid shader address.");
        return kFail;
    }
    const u32 r[12] = {ps_regs[0], 0,          ps_regs[2], ps_regs[3], ps_regs[4],  ps_regs[5],
                       ps_regs[6], ps_regs[7], ps_regs[8], ps_regs[9], ps_regs[10], ps_regs[11]};
    WritePs(cmdbuf, r, update ? Upd : Ctx);
    return kOk;
}

s32 GsShader(u32* cmdbuf, u32 size, const u32* gs_regs, bool update) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 29) {
        return kFail;
    }
    if (gs_regs == nullptr) {
        LOG_ERROR(kLog, "Null pointer passed as argument");
        return kFail;
    }
    if (gs_regs[1] != 0) {
        LOG_ERROR(kLog, "Invalid shader address");
        return kFail;
    }
    const RegWriter ctx = update ? Upd : Ctx;
    // Writes 4 + 4 + 3 + 3 + 3 = 17 words plus a 12-word NOP, 29 in all, matching the size check.
    u32* p = Sh(cmdbuf, 0x88, {gs_regs[0], 0});
    p = Sh(p, 0x8A, {gs_regs[2], gs_regs[3]});
    p = ctx(p, 0x2E5, {gs_regs[4]});
    p = ctx(p, 0x29B, {gs_regs[5]});
    p = ctx(p, 0x2E4, {gs_regs[6]});
    Pad(p, 12);
    return kOk;
}

s32 HsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config, bool update) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 30) {
        return kFail;
    }
    if (hs_regs == nullptr) {
        LOG_ERROR(kLog, "Null pointer passed as argument");
        return kFail;
    }
    if (hs_regs[1] != 0) {
        LOG_ERROR(kLog, "Invalid shader address");
        return kFail;
    }
    const RegWriter ctx = update ? Upd : Ctx;
    // hs_regs[5] and [6] go out as one two-register write, and ls_hs_config comes from the
    // argument. The total is 4 + 4 + 4 + 3 + 3 + 12 = 30 words.
    u32* p = Sh(cmdbuf, 0x108, {hs_regs[0], 0});
    p = Sh(p, 0x10A, {hs_regs[2], hs_regs[3]});
    p = ctx(p, 0x286, {hs_regs[5], hs_regs[6]});
    p = ctx(p, 0x2DB, {hs_regs[4]});
    p = ctx(p, 0x2D6, {ls_hs_config});
    Pad(p, 12);
    return kOk;
}

s32 VsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier, bool update) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 29) {
        return kFail;
    }
    if (vs_regs == nullptr) {
        LOG_ERROR(kLog, "Null pointer passed as argument");
        return kFail;
    }
    // The modifier may set bits only in 0x030003C0, the complement of this mask, which are exactly
    // the bits Merge replaces.
    if ((modifier & 0xFCFFFC3Fu) != 0) {
        LOG_ERROR(kLog, "Invalid modifier mask");
        return kFail;
    }
    if (vs_regs[1] != 0) {
        LOG_ERROR(kLog, "Invalid shader address");
        return kFail;
    }
    // vs_regs is used directly as r. After the check above, the address high word is passed as 0,
    // and vs_regs[0] through [6] are read.
    WriteVs(cmdbuf, vs_regs, Merge(vs_regs[2], modifier, 0xFCFFFC3Fu), 0, update ? Upd : Ctx);
    return kOk;
}

s32 CsShader(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    if (cmdbuf == nullptr || size < 25) {
        return kFail;
    }
    if (cs_regs == nullptr) {
        LOG_ERROR(kLog, "Null pointer in shader registers.");
        return kFail;
    }
    // For compute, the modifier is limited to bits 6 through 9 (0x3C0).
    if ((modifier & 0xFFFFFC3Fu) != 0) {
        LOG_ERROR(kLog, "Invalid modifier mask.");
        return kFail;
    }
    if (cs_regs[1] != 0) {
        LOG_ERROR(kLog, "Invalid shader address.");
        return kFail;
    }
    // Writes 4 + 4 + 5 = 13 register words plus a 12-word NOP, 25 in all.
    u32* p = Sh(cmdbuf, 0x20C, {cs_regs[0], 0});
    p = Sh(p, 0x212, {Merge(cs_regs[2], modifier, 0xFFFFFC3Fu), cs_regs[3]});
    p = Sh(p, 0x207, {cs_regs[4], cs_regs[5], cs_regs[6]});
    Pad(p, 12);
    return kOk;
}

// ---- Markers ----

u32 MarkerPayload(u32 length) {
    // L is the marker length without its terminator. For L = 5: 13/4 = 3, plus 2 * (17/8) = 4, so
    // the payload is 7 and the caller must reserve 9 words.
    return (length + 8) / 4 + 2 * ((length + 12) / 8);
}
u32 ColorMarkerPayload(u32 length) {
    return (length + 12) / 4 + 2 * ((length + 16) / 8);
}

s32 NamedMarker(u32* cmdbuf, u32 size, const char* marker, u32 code) {
    if (cmdbuf == nullptr || marker == nullptr) {
        return kFail;
    }
    const u32 length = static_cast<u32>(std::strlen(marker));
    const u32 payload = MarkerPayload(length);
    // The reservation must match exactly; a larger buffer is rejected just like a smaller one.
    if (size != payload + 2) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::Nop, payload + 1);
    cmdbuf[1] = code;
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    // Copies the terminating zero as well, so the string is terminated inside the packet.
    std::memcpy(bytes + 8, marker, length + 1);
    const u32 end = 4 * payload + 8;
    // Since size equals payload + 2, end equals 4 * size bytes, so the whole reservation is
    // written. For L = 5, bytes 14 through 35 are zeroed.
    std::memset(bytes + 9 + length, 0, end - (9 + length));
    return kOk;
}

// ---- Default state ----

u32 DrawInitDefaultHardwareState(u32* cmdbuf, u32 size, std::span<const u32> table) {
    LOG_TRACE(kLog, "called");
    if (size < 256 || cmdbuf == nullptr) {
        return 0;
    }
    const std::span<const u32> clear = ClearStateSequence();
    std::copy(clear.begin(), clear.end(), cmdbuf);
    // The table's first two words are its own ClearState packet, which the 12-word clear sequence
    // already holds, so they are skipped.
    const u32 n = static_cast<u32>(table.size()) - 2;
    std::copy(table.begin() + 2, table.end(), cmdbuf + 12);
    // For InitSequence (117 words), n = 115 and the NOP fills the last 129 words. A short buffer
    // or null pointer returns 0, not kFail.
    Pad(cmdbuf + 12 + n, 256 - 12 - n);
    return 256;
}

} // namespace

std::span<const u32> EmbeddedShaderCode(bool pixel, u32 id) {
    if (!pixel) {
        // An unknown id in either branch gives an empty span.
        return id == 0 ? std::span<const u32>(kEmbeddedVs0) : std::span<const u32>();
    }
    if (id == 0) {
        return kEmbeddedPs0;
    }
    return id == 1 ? std::span<const u32>(kEmbeddedPs1) : std::span<const u32>();
}

// ---- Draws and dispatches ----

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type) {
    LOG_TRACE(kLog, "called");
    // index_addr must be nonzero and even, and flags may carry only bit 0 and bits 29 through 31.
    if (cmdbuf == nullptr || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & 0x1FFFFFFEu) != 0) {
        return kFail;
    }
    // The draw packet takes 6 words and is followed by a 4-word NOP, filling the required 10.
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::DrawIndex2, 5);
    cmdbuf[1] = index_count;
    cmdbuf[2] = static_cast<u32>(index_addr);
    cmdbuf[3] = static_cast<u32>(index_addr >> 32);
    cmdbuf[4] = index_count;
    cmdbuf[5] = DrawInitiator(0, flags);
    Pad(cmdbuf + 6, 4);
    return kOk;
}

s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 7 || (flags & 0x1FFFFFFEu) != 0) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::DrawIndexAuto, 2);
    cmdbuf[1] = index_count;
    cmdbuf[2] = DrawInitiator(2, flags);
    Pad(cmdbuf + 3, 4);
    return kOk;
}

s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 9) {
        return kFail;
    }
    // Bit 0 of flags is passed to the header builder. Unlike DrawIndex, flags are not
    // range-checked here.
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::DrawIndexOffset2, 4, 0, flags & 1);
    cmdbuf[1] = index_count;
    cmdbuf[2] = index_offset;
    cmdbuf[3] = index_count;
    cmdbuf[4] = DrawInitiator(0, flags);
    Pad(cmdbuf + 5, 4);
    return kOk;
}

namespace {
s32 DrawIndirectCommon(u32* cmdbuf, u32 size, PM4ItOpcode opcode, u32 source, u32 data_offset,
                       u32 stage, u32 vertex_index, u32 instance_index, u32 flags) {
    LOG_TRACE(kLog, "called");
    // The stage bound protects the indirect_sgpr_offsets lookup, and each user-data index must be
    // 0 through 15.
    if (cmdbuf == nullptr || size != 9 || stage >= 7 || vertex_index >= 16 ||
        instance_index >= 16) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(opcode, 4, 0, flags & 1);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = UserDataLocation(stage, vertex_index);
    cmdbuf[3] = UserDataLocation(stage, instance_index);
    cmdbuf[4] = DrawInitiator(source, flags);
    Pad(cmdbuf + 5, 4);
    return kOk;
}

s32 DrawIndirectMultiCommon(u32* cmdbuf, u32 size, bool indexed, u32 data_offset, u32 max_count,
                            u32 stage, u32 vertex_index, u32 instance_index, u32 flags) {
    LOG_TRACE(kLog, "called");
    // The indexed form accepts only stages 2, 4 and 6, which are the stages with a nonzero
    // user-data base.
    const bool stage_ok = indexed ? (stage == 2 || stage == 4 || stage == 6) : stage < 7;
    if (cmdbuf == nullptr || size != 11 || !stage_ok || vertex_index >= 16 ||
        instance_index >= 16) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(indexed ? PM4ItOpcode::DrawIndexIndirectMulti
                                       : PM4ItOpcode::DrawIndirectMulti,
                               6, 0, flags & 1);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = UserDataLocation(stage, vertex_index);
    cmdbuf[3] = UserDataLocation(stage, instance_index);
    cmdbuf[4] = max_count;
    cmdbuf[5] = indexed ? 0x14 : 0x10;
    cmdbuf[6] = DrawInitiator(indexed ? 0 : 2, flags);
    Pad(cmdbuf + 7, 4);
    return kOk;
}
} // namespace

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                       u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectCommon(cmdbuf, size, PM4ItOpcode::DrawIndirect, 2, data_offset, shader_stage,
                              vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectCommon(cmdbuf, size, PM4ItOpcode::DrawIndexIndirect, 0, data_offset,
                              shader_stage, vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count, u32 shader_stage,
                            u32 vertex_sgpr_offset, u32 instance_sgpr_offset, u32 flags) {
    return DrawIndirectMultiCommon(cmdbuf, size, false, data_offset, max_count, shader_stage,
                                   vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                 u32 shader_stage, u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                 u32 flags) {
    return DrawIndirectMultiCommon(cmdbuf, size, true, data_offset, max_count, shader_stage,
                                   vertex_sgpr_offset, instance_sgpr_offset, flags);
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 shader_stage, u32 vertex_sgpr_offset,
                                      u32 instance_sgpr_offset, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 16 || vertex_sgpr_offset >= 16 || instance_sgpr_offset >= 16 ||
        !(shader_stage == 2 || shader_stage == 4 || shader_stage == 6)) {
        return kFail;
    }
    // The packet takes 10 words and is wrapped in two 3-word NOPs: 3 + 10 + 3 = 16, the exact size
    // required.
    Pad(cmdbuf, 3);
    cmdbuf[3] = PM4Type3Header(PM4ItOpcode::DrawIndexIndirectCountMulti, 9, 0, flags & 1);
    cmdbuf[4] = data_offset;
    cmdbuf[5] = UserDataLocation(shader_stage, vertex_sgpr_offset);
    cmdbuf[6] = UserDataLocation(shader_stage, instance_sgpr_offset);
    // The flag word gets 0x40000000 only when a count address is given. With count_addr 0 the two
    // address words are 0 as well.
    cmdbuf[7] = count_addr != 0 ? 0x40000000u : 0;
    cmdbuf[8] = max_count;
    cmdbuf[9] = static_cast<u32>(count_addr);
    cmdbuf[10] = static_cast<u32>(count_addr >> 32);
    cmdbuf[11] = 0x14;
    cmdbuf[12] = DrawInitiator(0, flags);
    Pad(cmdbuf + 13, 3);
    return kOk;
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    LOG_TRACE(kLog, "called");
    // Each thread count must be below 0x80000000.
    if (cmdbuf == nullptr || size != 9 || threads_x >= 0x80000000u || threads_y >= 0x80000000u ||
        threads_z >= 0x80000000u) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::DispatchDirect, 4, 1, flags & 1);
    cmdbuf[1] = threads_x;
    cmdbuf[2] = threads_y;
    cmdbuf[3] = threads_z;
    cmdbuf[4] = DispatchInitiator(flags);
    Pad(cmdbuf + 5, 4);
    return kOk;
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 7) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::DispatchIndirect, 2, 1, flags & 1);
    cmdbuf[1] = data_offset;
    cmdbuf[2] = DispatchInitiator(flags);
    Pad(cmdbuf + 3, 4);
    return kOk;
}

s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 flags) {
    // args must be nonzero and 4-byte aligned. The packet is one word longer than in
    // sceGnmDispatchIndirect because it carries a 64-bit address, which is why the size is 8.
    if (cmdbuf == nullptr || size != 8 || args == 0 || (args & 3) != 0) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::DispatchIndirect, 3, 1, flags & 1);
    cmdbuf[1] = static_cast<u32>(args);
    cmdbuf[2] = static_cast<u32>(args >> 32);
    cmdbuf[3] = DispatchInitiator(flags);
    Pad(cmdbuf + 4, 4);
    return kOk;
}

// ---- Shader register packets ----

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    LOG_TRACE(kLog, "called");
    return CsShader(cmdbuf, size, cs_regs, 0);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    return CsShader(cmdbuf, size, cs_regs, modifier);
}

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    return VsShader(cmdbuf, size, vs_regs, modifier, false);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier) {
    return VsShader(cmdbuf, size, vs_regs, modifier, true);
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier) {
    LOG_TRACE(kLog, "called");
    // The id is checked before the buffer, so an unknown id returns kUnknownShader even when
    // cmdbuf is null.
    if (shader_id != 0) {
        LOG_ERROR(kLog, "Unknown shader id {}", shader_id);
        return kUnknownShader;
    }
    // The reserved space is checked like the other setters do, so nothing is written past it.
    if (cmdbuf == nullptr || size < 29) {
        return kFail;
    }
    const auto& e = EmbeddedVs0().e;
    // WriteVs reads only r[0] through r[6]. The record's e[1] becomes program_hi, so the high
    // address bits are written where the game-supplied path writes 0.
    const u32 r[7] = {e[0], e[1], e[2], e[3], e[4], e[5], e[6]};
    WriteVs(cmdbuf, r, e[2], e[1], Ctx);
    return kOk;
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, false, false);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, false, true);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, true, false);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    return PsShader(cmdbuf, size, ps_regs, true, true);
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 modifier) {
    LOG_TRACE(kLog, "called");
    if (shader_id > 1) {
        LOG_ERROR(kLog, "Unknown shader id {}", shader_id);
        return kUnknownShader;
    }
    if (cmdbuf == nullptr || size < 40) {
        return kFail;
    }
    // The record is passed as is, so r[1] is its high address word rather than the 0 that PsShader
    // forces.
    WritePs(cmdbuf, (shader_id == 0 ? EmbeddedPs0() : EmbeddedPs1()).e.data(), Ctx);
    return kOk;
}

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 20) {
        return kFail;
    }
    if (es_regs == nullptr) {
        LOG_ERROR(kLog, "Null pointer passed as argument");
        return kFail;
    }
    if ((modifier & 0xFCFFFC3Fu) != 0) {
        LOG_ERROR(kLog, "Invalid modifier mask");
        return kFail;
    }
    if (es_regs[1] != 0) {
        LOG_ERROR(kLog, "Invalid shader address");
        return kFail;
    }
    // Writes 8 register words plus a 12-word NOP, 20 in all.
    u32* p = Sh(cmdbuf, 0xC8, {es_regs[0], 0});
    p = Sh(p, 0xCA, {Merge(es_regs[2], modifier, 0xFCFFFC3Fu), es_regs[3]});
    Pad(p, 12);
    return kOk;
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    return GsShader(cmdbuf, size, gs_regs, false);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    return GsShader(cmdbuf, size, gs_regs, true);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    return HsShader(cmdbuf, size, hs_regs, ls_hs_config, false);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    return HsShader(cmdbuf, size, hs_regs, ls_hs_config, true);
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 modifier) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size < 23) {
        return kFail;
    }
    if (ls_regs == nullptr) {
        LOG_ERROR(kLog, "Null pointer passed as argument");
        return kFail;
    }
    if ((modifier & 0xFCFFFC3Fu) != 0) {
        LOG_ERROR(kLog, "Invalid modifier mask");
        return kFail;
    }
    if (ls_regs[1] != 0) {
        LOG_ERROR(kLog, "Invalid shader address");
        return kFail;
    }
    // If the modifier has only bits 6 through 9 (or is zero), bits 24 and 25 of rsrc1 are kept.
    // Otherwise they are cleared and replaced too; for example, modifier 0x01000000 selects
    // 0xFCFFFC3F.
    const u32 mask = (modifier & ~0x3C0u) == 0 ? 0xFFFFFC3Fu : 0xFCFFFC3Fu;
    // Writes 4 + 3 + 4 = 11 register words plus a 12-word NOP, 23 in all.
    u32* p = Sh(cmdbuf, 0x148, {ls_regs[0], 0});
    p = Sh(p, 0x14B, {ls_regs[3]});
    p = Sh(p, 0x14A, {Merge(ls_regs[2], modifier, mask), ls_regs[3]});
    Pad(p, 12);
    return kOk;
}

// ---- Default state ----

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (size < 256 || cmdbuf == nullptr) {
        return 0;
    }
    constexpr u32 kCsSh = 0xC0017602;
    u32* p = cmdbuf;
    auto sh = [&p](u32 offset, u32 value) {
        *p++ = kCsSh;
        *p++ = offset;
        *p++ = value;
    };
    sh(0x216, 0xFFFFFFFF);
    sh(0x217, 0xFFFFFFFF);
    // Non-neo writes three SH packets (9 words) and neo writes five (15). With the 7-word
    // AcquireMem, the final NOP covers 240 or 234 words.
    if (IsNeo()) {
        sh(0x219, 0xFFFFFFFF);
        sh(0x21A, 0xFFFFFFFF);
    }
    sh(0x215, 0x170);
    const u32 acquire[] = {0xC0055800, 0x28000000, 0, 0, 0, 0, 0x0000000A};
    p = std::copy(std::begin(acquire), std::end(acquire), p);
    Pad(p, 256 - static_cast<u32>(p - cmdbuf));
    return 256;
}

u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    return DrawInitDefaultHardwareState(cmdbuf, size, InitSequence());
}

u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    return DrawInitDefaultHardwareState(cmdbuf, size, InitSequence175());
}

u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    // Only the 200 and 350 variants consult the console flag. The base and 175 variants use one
    // table for both.
    return DrawInitDefaultHardwareState(cmdbuf, size,
                                        IsNeo() ? InitSequence200Neo() : InitSequence200());
}

u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    return DrawInitDefaultHardwareState(cmdbuf, size,
                                        IsNeo() ? InitSequence350Neo() : InitSequence350());
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    // The size must be exactly 32, but only 15 or 19 words are copied. The table's trailing NOP
    // header claims the remaining words, and those words are left as they were.
    if (size != 32 || cmdbuf == nullptr) {
        return 0;
    }
    const std::span<const u32> table = IsNeo() ? CtxInitSequenceNeo() : CtxInitSequence();
    std::copy(table.begin(), table.end(), cmdbuf);
    return 32;
}

u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    // Same scheme as the 32-word form: 98 or 102 words are copied, and the table's final NOP
    // header claims the rest of the 256.
    if (size != 256 || cmdbuf == nullptr) {
        return 0;
    }
    const std::span<const u32> table = IsNeo() ? CtxInitSequence400Neo() : CtxInitSequence400();
    std::copy(table.begin(), table.end(), cmdbuf);
    return 256;
}

// ---- Markers, waits and VGT control ----

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(kLog, "called");
    // Push and set markers share one layout and differ only in the code word.
    return NamedMarker(cmdbuf, size, marker, 0x68750001);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(kLog, "called");
    return NamedMarker(cmdbuf, size, marker, 0x68750003);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || marker == nullptr) {
        return kFail;
    }
    const u32 length = static_cast<u32>(std::strlen(marker));
    // For L = 5 the payload is 17/4 = 4 plus 2 * (21/8) = 4, so 8 words, and the reservation must
    // be exactly 10.
    const u32 payload = ColorMarkerPayload(length);
    if (size != payload + 2) {
        return kFail;
    }
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::Nop, payload + 1);
    cmdbuf[1] = 0x6875000E;
    auto* bytes = reinterpret_cast<u8*>(cmdbuf);
    std::memcpy(bytes + 8, marker, length + 1);
    // Bytes L + 9 to L + 16 are left as they were; the colour follows them.
    std::memcpy(bytes + length + 17, &color, sizeof(color));
    const u32 end = 4 * payload + 8;
    // Zeroes from just after the colour to 4 * size bytes. For L = 5 that is bytes 26 through 39.
    std::memset(bytes + length + 21, 0, end - (length + 21));
    return kOk;
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 6) {
        return kFail;
    }
    // Six words: the header, the code word and four zero words.
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::Nop, 5);
    cmdbuf[1] = 0x68750002;
    std::fill_n(cmdbuf + 2, 4, 0u);
    return kOk;
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 4) {
        return kFail;
    }
    // Four words: the header and three zero words, with no code word.
    cmdbuf[0] = PM4Type3Header(PM4ItOpcode::Nop, 3);
    std::fill_n(cmdbuf + 1, 3, 0u);
    return kOk;
}

namespace {
void WriteWaitRegMem(u32* p, u32 function, u64 address_or_reg, u32 ref, u32 mask) {
    // Seven words: the header with six payload words, the function, the 64-bit address split into
    // two words, the reference, the mask and a fixed 10.
    p[0] = PM4Type3Header(PM4ItOpcode::WaitRegMem, 6);
    p[1] = function;
    p[2] = static_cast<u32>(address_or_reg);
    p[3] = static_cast<u32>(address_or_reg >> 32);
    p[4] = ref;
    p[5] = mask;
    p[6] = 10;
}
} // namespace

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    LOG_TRACE(kLog, "called");
    if (size != 7 || cmdbuf == nullptr) {
        return kFail;
    }
    u64 label_addr = 0;
    const s32 result = VideoOut::sceVideoOutGetBufferLabelAddress(vo_handle, &label_addr);
    // Only a return value of 16 is taken as success; any other value logs the error and fails.
    if (result != 16) {
        LOG_ERROR(kLog, "sceVideoOutGetBufferLabelAddress call failed: {:#x}",
                  static_cast<u32>(result));
        return kFail;
    }
    // Buffer labels are 8 bytes apart, and the sum is rounded down to 4 bytes. For example,
    // buf_idx 2 waits on the label address + 16.
    WriteWaitRegMem(cmdbuf, 0x13, (label_addr + buf_idx * 8ull) & ~3ull, 0, 0xFFFFFFFF);
    return kOk;
}

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 cmp_func,
                               u32 ref) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 14) {
        return kFail;
    }
    // Addresses below 0x10000 are treated as register offsets: only the low 16 bits are kept and
    // 0x10 is not added to the function. For example, 0x1234 waits on register 0x1234 with
    // function cmp_func & 7, while 0x10000004 is a memory wait.
    const bool memory = address >= 0x10000;
    // The 7-word wait sits between a 4-word NOP and a 3-word NOP: 4 + 7 + 3 = 14.
    Pad(cmdbuf, 4);
    const u32 low =
        memory ? static_cast<u32>(address & 0xFFFFFFFC) : static_cast<u32>(address & 0xFFFF);
    WriteWaitRegMem(cmdbuf + 4, (cmp_func & 7) | (memory ? 0x10 : 0),
                    (address & 0xFFFFFFFF00000000ull) | low, ref, mask);
    Pad(cmdbuf + 11, 3);
    return kOk;
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 3 || prim_group_sz_minus_one >= 256 ||
        partial_vs_wave_mode > 1 || wd_switch_only_on_eop_mode > 1) {
        return kFail;
    }
    if (IsNeo()) {
        cmdbuf[0] = PM4Type3Header(PM4ItOpcode::SetUconfigReg, 2);
        cmdbuf[1] = 0x40000258;
        // When wd_switch_only_on_eop_mode is 0, partial_vs_wave_mode is dropped. For example,
        // prim_group_sz_minus_one 0x7F gives 0x006D007F, the same value sceGnmResetVgtControl
        // writes.
        cmdbuf[2] = wd_switch_only_on_eop_mode != 0
                        ? (prim_group_sz_minus_one | (partial_vs_wave_mode << 16) | 0x740000)
                        : (prim_group_sz_minus_one | 0x6D0000);
    } else {
        cmdbuf[0] = PM4Type3Header(PM4ItOpcode::SetContextReg, 2);
        cmdbuf[1] = 0x2AA;
        // For example, prim_group_sz_minus_one 0x7F with partial_vs_wave_mode 1 gives 0x1007F.
        cmdbuf[2] = prim_group_sz_minus_one | (partial_vs_wave_mode << 16);
    }
    return kOk;
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    LOG_TRACE(kLog, "called");
    if (cmdbuf == nullptr || size != 3) {
        return kFail;
    }
    if (IsNeo()) {
        cmdbuf[0] = PM4Type3Header(PM4ItOpcode::SetUconfigReg, 2);
        cmdbuf[1] = 0x40000258;
        // These are the same values the init tables set through NeoVgtControl and through
        // Ctx(0x2AA, 0xFF).
        cmdbuf[2] = 0x006D007F;
    } else {
        cmdbuf[0] = PM4Type3Header(PM4ItOpcode::SetContextReg, 2);
        cmdbuf[1] = 0x2AA;
        cmdbuf[2] = 0xFF;
    }
    return kOk;
}

} // namespace Libraries::GnmDriver
