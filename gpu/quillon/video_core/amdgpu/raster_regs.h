#pragma once

// Absolute indices, in the register file, of the registers the rasterizer reads when it records a
// draw: targets, viewports and scissors, depth and stencil, primitive assembly, blending and the
// index registers.

#include <bit>
#include <cstring>

#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/target_regs.h"

namespace AmdGpu::RasterRegs {

// Depth block.
constexpr u32 DbRenderControl = 0xA000;
constexpr u32 DbDepthView = 0xA002;
constexpr u32 DbRenderOverride = 0xA003;
constexpr u32 DbHtileDataBase = 0xA005;
constexpr u32 DbDepthBoundsMin = 0xA008;
constexpr u32 DbDepthBoundsMax = 0xA009;
constexpr u32 DbStencilClear = 0xA00A;
constexpr u32 DbDepthClear = 0xA00B;
constexpr u32 DbZInfo = 0xA010; ///< the depth buffer's eight registers start here
constexpr u32 DbStencilInfo = 0xA011;
constexpr u32 DbZReadBase = 0xA012;
constexpr u32 DbStencilReadBase = 0xA013;
constexpr u32 DbZWriteBase = 0xA014;
constexpr u32 DbStencilWriteBase = 0xA015;
constexpr u32 DbStencilControl = 0xA10B;
constexpr u32 DbStencilRefMask = 0xA10C;
constexpr u32 DbStencilRefMaskBf = 0xA10D;
constexpr u32 DbDepthControl = 0xA200;

// Scissors and viewports.
constexpr u32 PaScScreenScissorTl = 0xA00C;
constexpr u32 PaScScreenScissorBr = 0xA00D;
constexpr u32 PaScWindowOffset = 0xA080;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScWindowScissorBr = 0xA082;
constexpr u32 PaScGenericScissorTl = 0xA090;
constexpr u32 PaScGenericScissorBr = 0xA091;
constexpr u32 PaScVportScissor0Tl = 0xA094; ///< viewport j: + 2 j (TL), + 2 j + 1 (BR)
constexpr u32 PaClVport0XScale = 0xA10F;    ///< viewport j: + 6 j, then XOFFSET, YSCALE, ...
constexpr u32 VportStride = 6;
constexpr u32 VportXScale = 0;
constexpr u32 VportXOffset = 1;
constexpr u32 VportYScale = 2;
constexpr u32 VportYOffset = 3;
constexpr u32 VportZScale = 4;
constexpr u32 VportZOffset = 5;
constexpr u32 PaClUcp0X = 0xA16F; ///< 24 registers: six planes of X, Y, Z, W
constexpr u32 PaClClipCntl = 0xA204;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 PaClVteCntl = 0xA206;
constexpr u32 PaSuLineCntl = 0xA282;
constexpr u32 PaScModeCntl0 = 0xA292;
constexpr u32 PaSuPolyOffsetClamp = 0xA2DF;
constexpr u32 PaSuPolyOffsetFrontScale = 0xA2E0;
constexpr u32 PaSuPolyOffsetFrontOffset = 0xA2E1;
constexpr u32 PaSuPolyOffsetBackScale = 0xA2E2;
constexpr u32 PaSuPolyOffsetBackOffset = 0xA2E3;

// Colour block.
constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 CbBlendRed = 0xA105; ///< then GREEN, BLUE, ALPHA
constexpr u32 CbBlend0Control = 0xA1E0;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 CbColor0Base = 0xA318; ///< colour buffer i: + 15 i
constexpr u32 CbColorStride = 15;
constexpr u32 CbColorView = 3;
constexpr u32 CbColorInfo = 4;
constexpr u32 CbColorCmask = 7;

// Vertex grouper.
constexpr u32 VgtIndxOffset = 0xA102;
constexpr u32 VgtMultiPrimIbResetIndx = 0xA103;
constexpr u32 VgtDmaBaseHi = Regs::IndexBaseHi;
constexpr u32 VgtDmaBase = Regs::IndexBaseLo;
constexpr u32 VgtDmaIndexType = Regs::IndexType;
constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
constexpr u32 VgtInstanceStepRate0 = Regs::InstanceStepRate0;
constexpr u32 VgtInstanceStepRate1 = Regs::InstanceStepRate1;
constexpr u32 VgtPrimitiveType = 0xC242;
constexpr u32 VgtNumIndices = Regs::NumIndices;
constexpr u32 VgtNumInstances = Regs::NumInstances;

// Texture addressing.
constexpr u32 TaBcBaseAddr = 0xA020;
constexpr u32 TaBcBaseAddrHi = 0xA021;

/// A register read as a float.
inline f32 F32(const Regs& regs, u32 index) {
    return std::bit_cast<f32>(regs[index]);
}

/// Colour buffer i's fifteen registers.
inline ColorBuffer ColorBufferAt(const Regs& regs, u32 i) {
    ColorBuffer buffer;
    std::memcpy(&buffer, &regs.reg_array[CbColor0Base + CbColorStride * i], sizeof(buffer));
    return buffer;
}

/// The depth buffer's eight registers.
inline DepthBuffer DepthBufferOf(const Regs& regs) {
    DepthBuffer buffer;
    std::memcpy(&buffer, &regs.reg_array[DbZInfo], sizeof(buffer));
    return buffer;
}

/// CB_COLOR_CONTROL.MODE.
inline u32 ColorControlMode(const Regs& regs) {
    return (regs[CbColorControl] >> 4) & 7;
}

/// The guest address of colour buffer i as the label and display tests name it: the base, OR-ed
/// with the low byte of its view register when the buffer is linear general.
inline u64 ColorBufferAddress(const Regs& regs, u32 i) {
    const u32 base = CbColor0Base + CbColorStride * i;
    u64 address = u64{regs[base]} << 8;
    if ((regs[base + CbColorInfo] >> 7) & 1) {
        address |= regs[base + CbColorView] & 0xFF;
    }
    return address;
}

} // namespace AmdGpu::RasterRegs
