/*
 * Translates export instructions into IR attribute writes. EmitExport decodes the control word and
 * rejects targets the hardware stage lacks by marking the translation failed. It applies the
 * valid-mask discard for fragments, then sends colour targets to ExportRenderTarget, target 8 to
 * ExportDepth, and the rest to positions or parameters. The render-target path reads the colour
 * buffer format from runtime info to choose components and unpack compressed halves. It then
 * reduces contrast, swizzles, converts and optionally biases each value before writing. The depth
 * path maps its four components to depth, stencil reference, sample mask and a null output.
 */
#include <array>
#include <bit>
#include <optional>

#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

namespace {

// Fields of the export control word: en is the 4-bit component enable mask, target the 6-bit
// export target, compr marks two 16-bit halves per register, and vm requests the valid-mask kill.
struct ExportControl {
    u32 en;
    u32 target;
    bool compr;
    bool vm;
};

// The enable mask is in bits 0-3, the target in bits 4-9, compr in bit 10 and vm in bit 12.
ExportControl ReadControl(const GcnInst& inst) {
    return {static_cast<u32>(inst.control & 0xF), static_cast<u32>((inst.control >> 4) & 0x3F),
            ((inst.control >> 10) & 1) != 0, ((inst.control >> 12) & 1) != 0};
}

/// Whether the hardware stage has the export target: a pixel shader exports its render targets,
/// depth and the null target; a vertex shader its positions and parameters. No other stage
/// exports (they hand their results on through memory), and targets 10, 11 and 16 to 31 are
/// reserved.
bool StageExports(HwStage stage, u32 target) {
    if (target <= 9) {
        return stage == HwStage::Fragment;
    }
    if ((target >= 12 && target <= 15) || target >= 32) {
        return stage == HwStage::Vertex;
    }
    return false;
}

} // namespace

/// Number format of the 16-bit halves of a compressed export.
AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat format) {
    // Only these five 16-bit formats can be unpacked into halves; any other format reaching here
    // is unreachable.
    switch (static_cast<u32>(format)) {
    case 4: // FP16_ABGR
        return AmdGpu::NumberFormat::Float;
    case 5: // UNORM16_ABGR
        return AmdGpu::NumberFormat::Unorm;
    case 6: // SNORM16_ABGR
        return AmdGpu::NumberFormat::Snorm;
    case 7: // UINT16_ABGR
        return AmdGpu::NumberFormat::Uint;
    case 8: // SINT16_ABGR
        return AmdGpu::NumberFormat::Sint;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnimplemented compressed export format {}",
                           static_cast<u32>(format));
    }
}

/// The components an uncompressed export writes for an export format.
u8 MaskFromExportFormat(u8 mask, AmdGpu::ShaderExportFormat format) {
    // Bit i of the result enables component i. 32_AR keeps components 0 and 3 (mask 0x9), so an
    // enable mask of 0xF becomes 0x9.
    switch (static_cast<u32>(format)) {
    case 1: // 32_R
        return mask & 0x1;
    case 2: // 32_GR
        return mask & 0x3;
    case 3: // 32_AR
        return mask & 0x9;
    case 9: // 32_ABGR
        return mask;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnimplemented uncompressed export format {}",
                           static_cast<u32>(format));
    }
}

void Translator::EmitExport(const GcnInst& inst) {
    const ExportControl control = ReadControl(inst);
    if (!StageExports(info.stage, control.target)) {
        // The shader would write an output its stage does not have: it cannot be translated.
        info.translation_failed = true;
        LOG_ERROR("Render.Recompiler",
                  "Export to target {} in a {} shader, which has no such output", control.target,
                  IR::HwStageName(static_cast<u32>(info.stage)));
        return;
    }
    if (info.stage == HwStage::Fragment && control.vm) {
        // Lanes outside the valid mask are killed.
        ir.Discard(ir.LogicalNot(ir.GetExec()));
    }
    // Targets 0-7 are colour and 8 is depth; target 9 falls through to the attribute loop below
    // like a parameter.
    if (control.target <= 7) {
        return ExportRenderTarget(inst);
    }
    if (control.target == 8) {
        return ExportDepth(inst);
    }
    if (control.compr) {
        SHADER_ASSERT_FAIL(
            "Assertion Failed!\nCompressed exports only supported for render targets");
    }
    // True only for a software vertex stage whose runtime info names a nonzero emulated primitive;
    // it is passed to ExportPosition for each position component.
    const bool emulation =
        info.l_stage == SwStage::Vertex && runtime_info.sw.vs_info.tess_emulated_primitive != 0;
    const auto attribute = static_cast<IR::Attribute>(control.target);
    // Each enabled component reads source register i and is written either through ExportPosition
    // for targets 12-15 or as the attribute numbered like the target.
    for (u32 i = 0; i < 4; ++i) {
        if ((control.en & (1u << i)) == 0) {
            continue;
        }
        const IR::F32 value = ir.GetVectorReg<IR::F32>(Vgpr(inst.src[i].code));
        if (control.target >= 12 && control.target <= 15) {
            IR::ExportPosition(ir, runtime_info.hw.vs_info, emulation, attribute, i, value);
        } else {
            ir.SetAttribute(attribute, value, i);
        }
    }
}

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const ExportControl control = ReadControl(inst);
    const u32 mrt = control.target;
    // The target is recorded in mrt_mask even when the format check below then writes nothing.
    info.mrt_mask |= static_cast<u8>(1u << mrt);
    const auto& fs = runtime_info.hw.fs_info;
    // With dual-source blending the second colour goes to target 0's format.
    const ColorBufferInfo& color =
        (mrt == 1 && fs.dual_source_blending != 0) ? fs.color_buffers[0] : fs.color_buffers[mrt];
    // The colour format packs the data format in bits 0-5, the number format in bits 6-9, the
    // conversion in bits 10-12 and the export format in bits 13-16.
    const u32 data_format = color.format & 0x3F;
    const u32 number_format = (color.format >> 6) & 0xF;
    const auto conversion = static_cast<AmdGpu::NumberConversion>((color.format >> 10) & 0x7);
    const auto export_format = static_cast<AmdGpu::ShaderExportFormat>((color.format >> 13) & 0xF);
    // Export format 0 or an empty enable mask produces no write.
    if (static_cast<u32>(export_format) == 0 || control.en == 0) {
        return;
    }
    std::array<std::optional<IR::F32>, 4> components{};
    if (control.compr) {
        const AmdGpu::NumberFormat half_format = NumberFormatCompressed(export_format);
        // Register 0 carries components 0 and 1 and register 1 carries components 2 and 3; a pair
        // is read only when its even enable bit is set.
        for (u32 pair = 0; pair < 2; ++pair) {
            if ((control.en & (1u << (2 * pair))) == 0) {
                continue;
            }
            const IR::U32 packed = ir.GetVectorReg(Vgpr(inst.src[pair].code));
            const IR::Value halves = ir.Unpack2x16(half_format, packed);
            components[2 * pair] = IR::F32{ir.CompositeExtract(halves, 0)};
            components[2 * pair + 1] = IR::F32{ir.CompositeExtract(halves, 1)};
        }
    } else {
        const u8 mask = MaskFromExportFormat(static_cast<u8>(control.en), export_format);
        for (u32 i = 0; i < 4; ++i) {
            if ((mask & (1u << i)) != 0) {
                components[i] = ir.GetVectorReg<IR::F32>(Vgpr(inst.src[i].code));
            }
        }
    }
    // The bias applies only when the profile enables it and both the number format and the data
    // format are in the listed sets.
    const bool bias = profile.export_unorm_bias &&
                      (number_format == 0 || number_format == 1 || number_format == 9) &&
                      (data_format == 1 || data_format == 3 || data_format == 10);
    const u32 contrast = fs.dof_level;
    if (contrast != 0) {
        // Contrast reduced by c tenths: v becomes e v + (1 - e) / 2 with e = 1 - c / 10.
        const f32 e = 1.0f - static_cast<f32>(contrast) / 10.0f;
        // Example: dof_level 2 gives e = 0.8 and f = 0.1, so 1.0 becomes 0.9 and 0.0 becomes 0.1.
        const f32 f = (1.0f - e) * 0.5f;
        for (auto& component : components) {
            if (component) {
                component = IR::F32{ir.FPFma(*component, ir.Imm32(e), ir.Imm32(f))};
            }
        }
    }
    const std::array<u8, 4> selectors = {
        static_cast<u8>(color.swizzle.r), static_cast<u8>(color.swizzle.g),
        static_cast<u8>(color.swizzle.b), static_cast<u8>(color.swizzle.a)};
    for (u32 i = 0; i < 4; ++i) {
        // Selectors of 4 and above name a source component (4 is component 0); lower values keep
        // output i mapped to component i. If the chosen source component is absent, output i is
        // left unwritten.
        const u32 source = selectors[i] >= 4 ? selectors[i] - 4u : i;
        if (!components[source]) {
            continue;
        }
        IR::F32 value = IR::ApplyWriteNumberConversion(ir, *components[source], conversion);
        if (bias) {
            // The bias subtracts a fixed constant after the number conversion.
            value = IR::F32{ir.FPSub(value, ir.Imm32(std::bit_cast<f32>(0x37039605u)))};
        }
        ir.SetAttribute(static_cast<IR::Attribute>(mrt), value, i);
    }
}

void Translator::ExportDepth(const GcnInst& inst) {
    const ExportControl control = ReadControl(inst);
    // With no enabled components nothing is written.
    if (control.en == 0) {
        return;
    }
    const auto& fs = runtime_info.hw.fs_info;
    const auto export_format = static_cast<AmdGpu::ShaderExportFormat>(fs.z_export_format);
    // Depth, stencil, sample mask and the fourth component, in that order.
    std::array<std::optional<IR::F32>, 4> values{};
    if (control.compr) {
        const AmdGpu::NumberFormat half_format = NumberFormatCompressed(export_format);
        // Register 0 holds depth and stencil as two halves; register 1 supplies the sample mask
        // from its low half, and its high half is unused.
        if ((control.en & 0x1) != 0) {
            const IR::Value halves =
                ir.Unpack2x16(half_format, ir.GetVectorReg(Vgpr(inst.src[0].code)));
            values[0] = IR::F32{ir.CompositeExtract(halves, 0)};
            values[1] = IR::F32{ir.CompositeExtract(halves, 1)};
        }
        if ((control.en & 0x4) != 0) {
            const IR::Value halves =
                ir.Unpack2x16(half_format, ir.GetVectorReg(Vgpr(inst.src[1].code)));
            values[2] = IR::F32{ir.CompositeExtract(halves, 0)};
        }
    } else {
        // The enable mask is also limited by export_flags before the format trims it.
        const u8 mask =
            MaskFromExportFormat(static_cast<u8>(control.en & fs.export_flags), export_format);
        for (u32 i = 0; i < 4; ++i) {
            if ((mask & (1u << i)) != 0) {
                values[i] = ir.GetVectorReg<IR::F32>(Vgpr(inst.src[i].code));
            }
        }
    }
    static constexpr std::array<IR::Attribute, 4> kTargets = {
        IR::Attribute::Depth, IR::Attribute::StencilRef, IR::Attribute::SampleMask,
        IR::Attribute::Null};
    // Each present value is written as component 0 of its own attribute.
    for (u32 i = 0; i < 4; ++i) {
        if (values[i]) {
            ir.SetAttribute(kTargets[i], *values[i], 0);
        }
    }
}

} // namespace Shader::Gcn
