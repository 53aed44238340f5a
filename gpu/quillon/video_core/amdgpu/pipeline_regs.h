#pragma once

// Absolute indices, in the register file, of the registers that pipeline selection reads, and
// accessors of the few whose fields need more than a shift and a mask.

#include <array>
#include <cstddef>

#include "common/assert.h"
#include "common/types.h"

namespace AmdGpu {

namespace Reg {

// Depth target.
constexpr u32 DbRenderOverride = 0xA003;
constexpr u32 DbZInfo = 0xA010;
constexpr u32 DbStencilInfo = 0xA011;
constexpr u32 DbZReadBase = 0xA012;
constexpr u32 DbStencilReadBase = 0xA013;
// Colour targets: register n of a target is at CbColor0Base + 15 * index + n.
constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 CbShaderMask = 0xA08F;
constexpr u32 CbColor0Base = 0xA318;
constexpr u32 CbColorStride = 15;
constexpr u32 CbColorInfoOffset = 4;
constexpr u32 CbColorAttribOffset = 5;
constexpr u32 CbBlend0Control = 0xA1E0;
constexpr u32 CbColorControl = 0xA202;
// Pixel shader inputs and exports.
constexpr u32 SpiPsInputCntl0 = 0xA191;
constexpr u32 SpiPsInputEna = 0xA1B3;
constexpr u32 SpiPsInputAddr = 0xA1B4;
constexpr u32 SpiPsInControl = 0xA1B6;
constexpr u32 SpiBarycCntl = 0xA1B8;
constexpr u32 SpiShaderZFormat = 0xA1C4;
constexpr u32 SpiShaderColFormat = 0xA1C5;
constexpr u32 DbShaderControl = 0xA203;
// Primitive assembly and clipping.
constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 PaClVsOutCntl = 0xA207;
constexpr u32 PaScAaConfig = 0xA2F8;
// Vertex grouper and tessellator.
constexpr u32 VgtGsMode = 0xA290;
constexpr u32 VgtGsOutPrimType = 0xA29B;
constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
constexpr u32 VgtInstanceStepRate1 = 0xA2A9;
constexpr u32 VgtEsgsRingItemsize = 0xA2AB;
constexpr u32 VgtGsMaxVertOut = 0xA2CE;
constexpr u32 VgtShaderStagesEn = 0xA2D5;
constexpr u32 VgtLsHsConfig = 0xA2D6;
constexpr u32 VgtGsVertItemsize = 0xA2D7;
constexpr u32 VgtTfParam = 0xA2DB;
constexpr u32 VgtGsInstanceCnt = 0xA2E4;
constexpr u32 VgtStrmoutConfig = 0xA2E5;
constexpr u32 VgtPrimitiveType = 0xC242;

/// SPI_SHADER_PGM_LO of hardware stages 0 (pixel) to 5 (local); PGM_HI, RSRC1 and RSRC2 follow
/// it and the 16 user-data registers start 4 registers after it.
constexpr u32 ShaderPgmLo(u32 hw_stage) {
    return 0x2C08 + 0x40 * hw_stage;
}
constexpr u32 PgmHiOffset = 1;
constexpr u32 PgmRsrc1Offset = 2;
constexpr u32 PgmRsrc2Offset = 3;
constexpr u32 UserDataOffset = 4;

// Compute registers, as indices into a queue's compute register block.
constexpr u32 ComputeNumThreadX = 0x7;
constexpr u32 ComputePgmLo = 0xC;
constexpr u32 ComputePgmRsrc1 = 0x12;
constexpr u32 ComputePgmRsrc2 = 0x13;
constexpr u32 ComputeUserData0 = 0x40;

/// The groups of 32 registers the graphics lookup reads, as runs of whole groups: the graphics
/// stages' program registers and user data, the context registers up to 0xA400 and the group
/// of VGT_PRIMITIVE_TYPE. Every register above lies in one of them (checked below).
struct GroupRun {
    u32 first_group;
    u32 num_groups;
};
inline constexpr std::array<GroupRun, 3> LookupGroupRuns{{
    {0x2C00 / 32, (0x2D80 - 0x2C00) / 32},
    {0xA000 / 32, (0xA400 - 0xA000) / 32},
    {VgtPrimitiveType / 32, 1},
}};
inline constexpr u32 NumLookupGroups = 12 + 32 + 1;

/// Whether register `reg` lies in a group the graphics lookup reads.
constexpr bool InLookupGroups(u32 reg) {
    for (const GroupRun& run : LookupGroupRuns) {
        if (reg / 32 >= run.first_group && reg / 32 < run.first_group + run.num_groups) {
            return true;
        }
    }
    return false;
}

/// Registers in those groups that the draw packets write on every draw and the lookup never
/// reads (index base, draw initiator, index buffer size and type, index and instance counts).
inline constexpr std::array<u32, 7> DrawPacketRegs{0xA1F9, 0xA1FA, 0xA1FC, 0xA29E,
                                                   0xA29F, 0xC24C, 0xC24D};

/// The bits, in group `group`, of the registers the lookup ignores.
constexpr u32 LookupIgnoredBits(u32 group) {
    u32 bits = 0;
    for (const u32 reg : DrawPacketRegs) {
        if (reg / 32 == group) {
            bits |= 1u << (reg % 32);
        }
    }
    return bits;
}

namespace Detail {
template <std::size_t N>
constexpr bool AllInLookupGroups(const u32 (&regs)[N]) {
    for (const u32 reg : regs) {
        if (!InLookupGroups(reg)) {
            return false;
        }
        for (const u32 ignored : DrawPacketRegs) {
            if (reg == ignored) {
                return false;
            }
        }
    }
    return true;
}
constexpr u32 CountLookupGroups() {
    u32 n = 0;
    for (const GroupRun& run : LookupGroupRuns) {
        n += run.num_groups;
    }
    return n;
}
} // namespace Detail

static_assert(Detail::CountLookupGroups() == NumLookupGroups);
/// The registers (first and last of each block) that the lookup reads.
inline constexpr u32 LookupReadRegs[] = {DbRenderOverride,
                                         DbZInfo,
                                         DbStencilInfo,
                                         DbZReadBase,
                                         DbStencilReadBase,
                                         CbTargetMask,
                                         CbShaderMask,
                                         CbColor0Base,
                                         CbColor0Base + CbColorStride * 8 - 1,
                                         CbBlend0Control,
                                         CbBlend0Control + 7,
                                         CbColorControl,
                                         SpiPsInputCntl0,
                                         SpiPsInputCntl0 + 31,
                                         SpiPsInputEna,
                                         SpiPsInputAddr,
                                         SpiPsInControl,
                                         SpiBarycCntl,
                                         SpiShaderZFormat,
                                         SpiShaderColFormat,
                                         DbShaderControl,
                                         PaClClipCntl,
                                         PaSuScModeCntl,
                                         PaClVsOutCntl,
                                         PaScAaConfig,
                                         VgtGsMode,
                                         VgtGsOutPrimType,
                                         VgtInstanceStepRate0,
                                         VgtInstanceStepRate1,
                                         VgtEsgsRingItemsize,
                                         VgtGsMaxVertOut,
                                         VgtShaderStagesEn,
                                         VgtLsHsConfig,
                                         VgtGsVertItemsize,
                                         VgtTfParam,
                                         VgtGsInstanceCnt,
                                         VgtStrmoutConfig,
                                         VgtPrimitiveType,
                                         ShaderPgmLo(0),
                                         ShaderPgmLo(5) + UserDataOffset + 15};
static_assert(Detail::AllInLookupGroups(LookupReadRegs));

} // namespace Reg

/// VGT_SHADER_STAGES_EN.
struct ShaderStageEnable {
    u32 raw;

    /// Pixel and vertex stages are always on; geometry needs bit 5, export bits 3-4, hull bit 2
    /// and local bits 0-1.
    [[nodiscard]] bool IsStageEnabled(u32 hw_stage) const {
        switch (hw_stage) {
        case 0:
        case 1:
            return true;
        case 2:
            return (raw >> 5) & 1;
        case 3:
            return ((raw >> 3) & 3) != 0;
        case 4:
            return (raw >> 2) & 1;
        case 5:
            return (raw & 3) != 0;
        default:
            UNREACHABLE();
        }
    }
};

/// VGT_GS_OUT_PRIM_TYPE.
struct GsOutPrimitiveType {
    u32 raw;

    /// The output primitive of a stream: one type for all streams unless bit 27 is set.
    [[nodiscard]] u32 GetPrimitiveType(u32 stream) const {
        if (stream > 3) {
            UNREACHABLE();
        }
        if (((raw >> 27) & 1) == 0) {
            return raw & 0x3F;
        }
        return (raw >> (6 * stream)) & 0x3F;
    }
};

} // namespace AmdGpu
