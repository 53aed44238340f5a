/*
 * Translates GCN fragment-shader interpolation instructions into IR. InterpOperands decodes the
 * attribute and channel from the instruction's control bits, and EmitVectorInterpolation
 * dispatches by opcode. With profile.manual_interpolation set, P1 and P2 build the interpolated
 * value from the three per-vertex attribute values using two FMAs. Otherwise P1 emits nothing, and
 * P2 reads the input directly while recording interpolation and sampling qualifiers derived from
 * the barycentric register it names. P2 and MOV write these qualifiers into info.interp_qualifiers
 * for each attribute, and inputs marked use_default without flat take constants from
 * DefaultValTable.
 */
#include <array>

#include "common/log.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

/// Values of an input that takes a default instead of interpolation, by default kind and channel.
constexpr std::array<std::array<f32, 4>, 4> DefaultValTable = {{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
}};

// Interpolation qualifiers as the fragment inputs record them.
constexpr u8 QualNone = 0;
constexpr u8 QualSmooth = 1;
constexpr u8 QualNoPerspective = 2;
// Recorded whenever the shader reads individual vertex values, either through manual interpolation
// or through barycentric MOV.
constexpr u8 QualPerVertex = 3;
constexpr u8 QualFlat = 4;
constexpr u8 QualCentroid = 5;
constexpr u8 QualSample = 6;

} // namespace

std::optional<Translator::InterpFields> Translator::InterpOperands(const GcnInst& inst) {
    // The attribute is bits 10-15 and the channel bits 8-9. For example, control 0x0D00 gives attr
    // 3 (0x0D00 >> 10) and chan 1 ((0x0D00 >> 8) & 3).
    const u32 attr = static_cast<u32>((inst.control >> 10) & 0x3F);
    const u32 chan = static_cast<u32>((inst.control >> 8) & 0x3);
    // A 6-bit attribute can reach 63. Returning nullopt makes every caller emit nothing for the
    // instruction.
    if (attr >= IR::NumParams) {
        // Only 32 parameters exist: such code cannot be translated.
        info.translation_failed = true;
        LOG_ERROR("Render.Recompiler", "{} reads attribute {} past the last parameter",
                  NameOf(inst.opcode), attr);
        return std::nullopt;
    }
    return InterpFields{attr, chan, IR::Attribute::Param0 + static_cast<int>(attr)};
}

void Translator::EmitVectorInterpolation(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_INTERP_P1_F32:
        return V_INTERP_P1_F32(inst);
    case Opcode::V_INTERP_P2_F32:
        return V_INTERP_P2_F32(inst);
    case Opcode::V_INTERP_MOV_F32:
        return V_INTERP_MOV_F32(inst);
    default:
        LogMissingOpcode(inst);
    }
}

void Translator::V_INTERP_P1_F32(const GcnInst& inst) {
    if (!profile.manual_interpolation) {
        // The host interpolates; V_INTERP_P2_F32 reads the input.
        return;
    }
    const auto fields = InterpOperands(inst);
    if (!fields) {
        return;
    }
    const InterpFields& f = *fields;
    const PsInput& input = runtime_info.hw.fs_info.ps_inputs[f.attr];
    // A defaulted, non-flat input gets its constant in P2, so P1 produces nothing for it.
    if (input.use_default && !input.flat) {
        return;
    }
    const IR::F32 p0 = ir.GetAttribute(f.param, f.chan, 0);
    const IR::F32 p1 = ir.GetAttribute(f.param, f.chan, 1);
    const IR::F32 i = GetSrc<IR::F32>(inst.src[0]);
    // Computes p0 + (p1 - p0) * i, the first partial; P2 then adds (p2 - p0) * j to it. With p0 =
    // 1, p1 = 3, p2 = 5, i = 0.25 and j = 0.5, P1 gives 1.5 and P2 gives 1.5 + 4 * 0.5 = 3.5.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(IR::F32{ir.FPSub(p1, p0)}, i, p0)});
}

void Translator::V_INTERP_P2_F32(const GcnInst& inst) {
    const auto fields = InterpOperands(inst);
    if (!fields) {
        return;
    }
    const InterpFields& f = *fields;
    const PsInput& input = runtime_info.hw.fs_info.ps_inputs[f.attr];
    if (input.use_default && !input.flat) {
        // Masking with 3 keeps the index within the table's four rows. For example, default_value
        // 2 on channel 3 yields 0.0.
        SetDst(inst.dst[0], ir.Imm32(DefaultValTable[input.default_value & 3][f.chan]));
        return;
    }
    if (input.flat) {
        SHADER_ASSERT_FAIL("Assertion Failed!");
    }
    // Held by reference, so the qualifier writes below go straight into info.
    InterpQualifier& qualifier = info.interp_qualifiers[f.attr];
    if (profile.manual_interpolation) {
        const IR::F32 p0 = ir.GetAttribute(f.param, f.chan, 0);
        const IR::F32 p2 = ir.GetAttribute(f.param, f.chan, 2);
        const IR::F32 j = GetSrc<IR::F32>(inst.src[0]);
        // The destination register already holds P1's partial result, so P2 must follow P1 on the
        // same register.
        const IR::F32 acc = GetSrc<IR::F32>(inst.dst[0]);
        SetDst(inst.dst[0], IR::F32{ir.FPFma(IR::F32{ir.FPSub(p2, p0)}, j, acc)});
        qualifier.interpolation = QualPerVertex;
        return;
    }
    const u32 reg = inst.src[0].code;
    // A register outside bary_of_vgpr maps to RenderTarget0, which no case handles, so it reaches
    // the unreachable default.
    const IR::Attribute bary =
        reg < bary_of_vgpr.size() ? bary_of_vgpr[reg] : IR::Attribute::RenderTarget0;
    u8 interpolation = QualNone;
    u8 sampling = QualNone;
    switch (bary) {
    case IR::Attribute::BaryCoordNoPersp:
        interpolation = QualNoPerspective;
        break;
    case IR::Attribute::BaryCoordNoPerspCentroid:
        interpolation = QualNoPerspective;
        sampling = QualCentroid;
        break;
    case IR::Attribute::BaryCoordNoPerspSample:
        interpolation = QualNoPerspective;
        sampling = QualSample;
        break;
    case IR::Attribute::BaryCoordSmooth:
    case IR::Attribute::BaryCoordPullModel:
        interpolation = QualSmooth;
        break;
    case IR::Attribute::BaryCoordSmoothCentroid:
        interpolation = QualSmooth;
        sampling = QualCentroid;
        break;
    case IR::Attribute::BaryCoordSmoothSample:
        interpolation = QualSmooth;
        sampling = QualSample;
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnhandled barycentric attribute {}", bary);
    }
    qualifier.interpolation = interpolation;
    qualifier.sampling = sampling;
    // Reads vertex index 0 and leaves interpolation to the host under the qualifiers recorded
    // above.
    SetDst(inst.dst[0], ir.GetAttribute(f.param, f.chan, 0));
}

void Translator::V_INTERP_MOV_F32(const GcnInst& inst) {
    const auto fields = InterpOperands(inst);
    if (!fields) {
        return;
    }
    const InterpFields& f = *fields;
    const PsInput& input = runtime_info.hw.fs_info.ps_inputs[f.attr];
    const u32 selector = inst.src[0].code;
    // The selector comes from source 0's code and must be 0, 1 or 2.
    if (selector >= 3) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nInvalid V_INTERP_MOV_F32 selector {}", selector);
    }
    const bool barycentrics = HasBarycentrics();
    // Selectors 0 and 1 read vertex differences, so a non-flat input needs barycentrics for them.
    if (selector != 2 && !input.flat && !barycentrics) {
        SHADER_ASSERT_FAIL("Assertion Failed!");
    }
    InterpQualifier& qualifier = info.interp_qualifiers[f.attr];
    if (barycentrics) {
        // P10 reads vertex 1, P20 vertex 2, P0 vertex 0.
        qualifier.interpolation = QualPerVertex;
        // (selector + 1) % 3 maps 0 to vertex 1, 1 to vertex 2 and 2 to vertex 0.
        IR::F32 value = ir.GetAttribute(f.param, f.chan, (selector + 1) % 3);
        // Vertex 0 is subtracted to form P10 or P20, except for P0 and for defaulted flat inputs,
        // which return the raw vertex value.
        if (selector != 2 && !(input.use_default && input.flat)) {
            value = IR::F32{ir.FPSub(value, ir.GetAttribute(f.param, f.chan, 0))};
        }
        SetDst(inst.dst[0], value);
        return;
    }
    // Without barycentrics the input is read as a flat value from vertex index 0.
    qualifier.interpolation = QualFlat;
    SetDst(inst.dst[0], ir.GetAttribute(f.param, f.chan, 0));
}

} // namespace Shader::Gcn
