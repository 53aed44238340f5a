// Lowers console intrinsics the host has no instruction for: the masked bit count of lane masks,
// bit fields of the packed ancillary input, float class tests and lane writes.

#include <unordered_set>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

bool IsAncillaryRead(const Value& value) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == Opcode::GetAttributeU32 &&
           value.Inst()->Arg(0).Attribute() == Attribute::PackedAncillary;
}

/// Bits 8-11 of the ancillary input are the sample index, bits 16-26 the render-target index.
void LowerAncillaryExtract(Inst& inst) {
    const Value offset_value = inst.Arg(1);
    const Value count_value = inst.Arg(2);
    if (!offset_value.IsImmediate() || !count_value.IsImmediate()) {
        return;
    }
    const u32 offset = offset_value.U32();
    const u32 count = count_value.U32();
    Attribute source;
    u32 base;
    u32 width;
    if (offset >= 8 && offset + count <= 12) {
        source = Attribute::SampleIndex;
        base = 8;
        width = 4;
    } else if (offset >= 16 && offset + count <= 27) {
        source = Attribute::RenderTargetIndex;
        base = 16;
        width = 11;
    } else {
        return;
    }
    IREmitter ir{inst};
    const U32 value = ir.GetAttributeU32(source, 0);
    if (offset == base && count == width) {
        inst.ReplaceUsesWith(value);
    } else {
        inst.ReplaceUsesWith(ir.BitFieldExtract(value, ir.Imm32(offset - base), ir.Imm32(count)));
    }
}

/// The ancillary word rebuilt from its fields, for uses that are not field extracts.
U32 PackedAncillary(IREmitter& ir) {
    const U32 sample{ir.BitwiseAnd(ir.GetAttributeU32(Attribute::SampleIndex, 0), ir.Imm32(0xFu))};
    const U32 layer{
        ir.BitwiseAnd(ir.GetAttributeU32(Attribute::RenderTargetIndex, 0), ir.Imm32(0x7FFu))};
    return U32{ir.BitwiseOr(U32{ir.ShiftLeftLogical(sample, ir.Imm32(8u))},
                            U32{ir.ShiftLeftLogical(layer, ir.Imm32(16u))})};
}

/// The float class test for any class mask: OR of the selected classes (bit 0 signalling NaN,
/// 1 quiet NaN, 2 negative infinity, 3 negative normal, 4 negative denormal, 5 negative zero,
/// 6 positive zero, 7 positive denormal, 8 positive normal, 9 positive infinity).
U1 ClassTest(IREmitter& ir, const F32& value, const Value& mask) {
    const U32 bits = ir.BitCast<U32, F32>(value);
    const U1 negative = ir.INotEqual(U32{ir.ShiftRightLogical(bits, ir.Imm32(31u))}, ir.Imm32(0u));
    const U32 exponent = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U32 mantissa{ir.BitwiseAnd(bits, ir.Imm32(0x7FFFFFu))};
    const U1 exp_max = ir.IEqual(exponent, ir.Imm32(0xFFu));
    const U1 exp_zero = ir.IEqual(exponent, ir.Imm32(0u));
    const U1 mant_zero = ir.IEqual(mantissa, ir.Imm32(0u));
    const U1 quiet = ir.INotEqual(U32{ir.BitwiseAnd(bits, ir.Imm32(0x400000u))}, ir.Imm32(0u));
    const U1 nan = ir.LogicalAnd(exp_max, ir.LogicalNot(mant_zero));
    const U1 inf = ir.LogicalAnd(exp_max, mant_zero);
    const U1 zero = ir.LogicalAnd(exp_zero, mant_zero);
    const U1 denormal = ir.LogicalAnd(exp_zero, ir.LogicalNot(mant_zero));
    const U1 normal = ir.LogicalNot(ir.LogicalOr(exp_max, exp_zero));
    const U1 positive = ir.LogicalNot(negative);
    const U1 classes[10] = {
        ir.LogicalAnd(nan, ir.LogicalNot(quiet)),
        ir.LogicalAnd(nan, quiet),
        ir.LogicalAnd(inf, negative),
        ir.LogicalAnd(normal, negative),
        ir.LogicalAnd(denormal, negative),
        ir.LogicalAnd(zero, negative),
        ir.LogicalAnd(zero, positive),
        ir.LogicalAnd(denormal, positive),
        ir.LogicalAnd(normal, positive),
        ir.LogicalAnd(inf, positive),
    };
    U1 result = ir.Imm1(false);
    for (u32 k = 0; k < 10; ++k) {
        if (mask.IsImmediate()) {
            if ((mask.U32() >> k) & 1) {
                result = ir.LogicalOr(result, classes[k]);
            }
            continue;
        }
        const U1 selected = ir.INotEqual(
            U32{ir.BitwiseAnd(U32{ir.ShiftRightLogical(U32{mask}, ir.Imm32(k))}, ir.Imm32(1u))},
            ir.Imm32(0u));
        result = ir.LogicalOr(result, ir.LogicalAnd(selected, classes[k]));
    }
    return result;
}

void LowerClassTest(Inst& inst) {
    IREmitter ir{inst};
    const F32 value{inst.Arg(0)};
    const Value mask = inst.Arg(1);
    if (mask.IsImmediate()) {
        // Masks of exactly one class group have a direct test; others OR their classes.
        const u32 m = mask.U32() & 0x3FFu;
        if (m == 0x3u) {
            inst.ReplaceUsesWith(ir.FPIsNan(value));
            return;
        }
        if (m == 0x204u) {
            inst.ReplaceUsesWith(ir.FPIsInf(value));
            return;
        }
        if (m == 0x1F8u) {
            inst.ReplaceUsesWith(ir.LogicalNot(ir.LogicalOr(ir.FPIsNan(value), ir.FPIsInf(value))));
            return;
        }
    }
    inst.ReplaceUsesWith(ClassTest(ir, value, mask));
}

} // namespace

void LowerHardwareIntrinsics(Program& program) {
    if (!IR::MayContainAny(program, {Opcode::MaskedBitCount32, Opcode::BitFieldUExtract,
                                     Opcode::FPCmpClass32, Opcode::WriteLane})) {
        return;
    }
    const bool compute = program.info.stage == HwStage::Compute;
    std::unordered_set<Inst*> ancillary_reads;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::MaskedBitCount32: {
                IREmitter ir{inst};
                const bool high = inst.Arg(2).IsImmediate() && inst.Arg(2).U1();
                const U32 lt_mask = ir.GetAttributeU32(Attribute::SubgroupLtMask, high ? 1 : 0);
                const U32 count = ir.BitCount(U32{ir.BitwiseAnd(U32{inst.Arg(0)}, lt_mask)});
                inst.ReplaceUsesWith(ir.IAdd(count, U32{inst.Arg(1)}));
                break;
            }
            case Opcode::BitFieldUExtract:
                if (IsAncillaryRead(inst.Arg(0))) {
                    ancillary_reads.insert(inst.Arg(0).Inst());
                    LowerAncillaryExtract(inst);
                }
                break;
            case Opcode::FPCmpClass32:
                LowerClassTest(inst);
                break;
            case Opcode::WriteLane: {
                // The written value lands in one lane; every other lane keeps its old value.
                IREmitter ir{inst};
                const U32 lane =
                    compute
                        ? U32{ir.BitwiseAnd(ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0),
                                            ir.Imm32(63u))}
                        : ir.LaneId();
                const U32 target{ir.BitwiseAnd(U32{inst.Arg(2)}, ir.Imm32(63u))};
                inst.ReplaceUsesWith(ir.Select(ir.IEqual(lane, target), inst.Arg(1), inst.Arg(0)));
                break;
            }
            default:
                break;
            }
        }
    }
    // Uses of an ancillary read other than the lowered extracts see the word rebuilt from its
    // fields (each extract above already reads its field directly).
    for (Inst* const read : ancillary_reads) {
        if (read->HasUses()) {
            IREmitter ir{*read};
            read->ReplaceUsesWith(PackedAncillary(ir));
        }
    }
}

} // namespace Shader::Optimization
