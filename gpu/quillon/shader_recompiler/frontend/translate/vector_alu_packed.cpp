/*
 * Translates GCN vector instructions on 16-bit and packed 16-bit data into IR. Each value is
 * computed at 32-bit width. Single-half operations read their operands through GetSrc16, compute
 * on 32-bit IR values and write back through SetDst16. Packed operations read both halves of each
 * source as a (low, high) pair through GetSrcPk, compute each half on its own with the low half
 * emitted first, and hand the pair to SetDstPk. Mixed-precision operations read through GetSrcMix
 * and either write a full F32 or turn the result into half bits inserted into one half of the
 * destination. Conversions go through Pack2x16/Unpack2x16, or through native half types when
 * profile.has_float16 is set.
 */
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

using AmdGpu::NumberFormat;

// ---- 16-bit float operations (computed in 32 bits) ------------------------------------------

void Translator::V_ADD_F16(const GcnInst& inst) {
    // Both operands arrive as F32, so the add is done at 32-bit precision and only SetDst16 brings
    // the result back to the destination half; the other F16 arithmetic below follows the same
    // pattern.
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    SetDst16(inst.dst[0], IR::F32{ir.FPAdd(src0, src1)});
}

void Translator::V_SUB_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    SetDst16(inst.dst[0], IR::F32{ir.FPSub(src0, src1)});
}

void Translator::V_MUL_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    SetDst16(inst.dst[0], IR::F32{ir.FPMul(src0, src1)});
}

void Translator::V_MIN_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    SetDst16(inst.dst[0], IR::F32{ir.FPMin(src0, src1)});
}

void Translator::V_MAX_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    SetDst16(inst.dst[0], IR::F32{ir.FPMax(src0, src1)});
}

void Translator::V_MIN3_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc16<IR::F32>(inst.src[2]);
    // The three-operand forms pass all sources to one IR operation instead of chaining two-operand
    // min/max calls.
    SetDst16(inst.dst[0], ir.FPMinTri(src0, src1, src2));
}

void Translator::V_MAX3_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc16<IR::F32>(inst.src[2]);
    SetDst16(inst.dst[0], ir.FPMaxTri(src0, src1, src2));
}

void Translator::V_MED3_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc16<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc16<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc16<IR::F32>(inst.src[2]);
    SetDst16(inst.dst[0], ir.FPMedTri(src0, src1, src2));
}

// ---- 16-bit shifts: the amount is source 0 masked with 15 -----------------------------------

void Translator::V_LSHLREV_B16(const GcnInst& inst) {
    // Source 0 is the shift amount and source 1 the value. The amount is masked to 4 bits, so an
    // amount of 17 shifts by 1 (17 & 15 = 1), and 16 shifts by 0.
    const IR::U32 amount = GetSrc16<IR::U32, false>(inst.src[0]);
    const IR::U32 value = GetSrc16<IR::U32, false>(inst.src[1]);
    SetDst16<false>(inst.dst[0], IR::U32{ir.ShiftLeftLogical(
                                     value, IR::U32{ir.BitwiseAnd(amount, ir.Imm32(15u))})});
}

void Translator::V_LSHRREV_B16(const GcnInst& inst) {
    const IR::U32 amount = GetSrc16<IR::U32, false>(inst.src[0]);
    const IR::U32 value = GetSrc16<IR::U32, false>(inst.src[1]);
    SetDst16<false>(inst.dst[0], IR::U32{ir.ShiftRightLogical(
                                     value, IR::U32{ir.BitwiseAnd(amount, ir.Imm32(15u))})});
}

void Translator::V_ASHRREV_I16(const GcnInst& inst) {
    // Masking matches the logical shifts; this signed form differs only in the true flag passed to
    // GetSrc16/SetDst16 and in using ShiftRightArithmetic.
    const IR::U32 amount = GetSrc16<IR::U32, true>(inst.src[0]);
    const IR::U32 value = GetSrc16<IR::U32, true>(inst.src[1]);
    SetDst16<true>(inst.dst[0], IR::U32{ir.ShiftRightArithmetic(
                                    value, IR::U32{ir.BitwiseAnd(amount, ir.Imm32(15u))})});
}

// ---- packed operations: each half on its own, low first -------------------------------------

namespace {

// Applies op to the two low halves and then to the two high halves, so IR for the low half is
// always emitted first. Both inputs must be (low, high) pairs, and the result keeps that order.
template <typename Op>
std::pair<IR::U32, IR::U32> PerLane(const std::pair<IR::U32, IR::U32>& a,
                                    const std::pair<IR::U32, IR::U32>& b, Op op) {
    IR::U32 lo = op(a.first, b.first);
    IR::U32 hi = op(a.second, b.second);
    return {lo, hi};
}

} // namespace

// Each half is added as a full 32-bit value. If the halves arrive as 0xFFFF and 1, the sum is
// 0x10000, which is wider than a half, and keeping it to 16 bits is left to SetDstPk.
void Translator::V_PK_ADD_U16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, false>(inst.src[1]);
    SetDstPk<IR::U32, false>(inst.dst[0], PerLane(a, b, [&](const IR::U32& x, const IR::U32& y) {
                                 return IR::U32{ir.IAdd(x, y)};
                             }));
}

void Translator::V_PK_SUB_U16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, false>(inst.src[1]);
    SetDstPk<IR::U32, false>(inst.dst[0], PerLane(a, b, [&](const IR::U32& x, const IR::U32& y) {
                                 return IR::U32{ir.ISub(x, y)};
                             }));
}

// The IR add is the same as in the unsigned form; only the true flag on GetSrcPk/SetDstPk
// distinguishes the signed variant.
void Translator::V_PK_ADD_I16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, true>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, true>(inst.src[1]);
    SetDstPk<IR::U32, true>(inst.dst[0], PerLane(a, b, [&](const IR::U32& x, const IR::U32& y) {
                                return IR::U32{ir.IAdd(x, y)};
                            }));
}

void Translator::V_PK_SUB_I16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, true>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, true>(inst.src[1]);
    SetDstPk<IR::U32, true>(inst.dst[0], PerLane(a, b, [&](const IR::U32& x, const IR::U32& y) {
                                return IR::U32{ir.ISub(x, y)};
                            }));
}

void Translator::V_PK_MUL_LO_U16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, false>(inst.src[1]);
    SetDstPk<IR::U32, false>(inst.dst[0], PerLane(a, b, [&](const IR::U32& x, const IR::U32& y) {
                                 return IR::U32{ir.IMul(x, y)};
                             }));
}

// PerLane takes only two operands, so the three-operand multiply-add builds each half by hand,
// multiplying before adding and doing the low half first.
void Translator::V_PK_MAD_U16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, false>(inst.src[1]);
    const auto c = GetSrcPk<IR::U32, false>(inst.src[2]);
    const IR::U32 lo{ir.IAdd(IR::U32{ir.IMul(a.first, b.first)}, c.first)};
    const IR::U32 hi{ir.IAdd(IR::U32{ir.IMul(a.second, b.second)}, c.second)};
    SetDstPk<IR::U32, false>(inst.dst[0], {lo, hi});
}

// UMax is an unsigned comparison, which matches halves read with the false flag.
void Translator::V_PK_MAX_U16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, false>(inst.src[1]);
    SetDstPk<IR::U32, false>(inst.dst[0], PerLane(a, b, [&](const IR::U32& x, const IR::U32& y) {
                                 return ir.UMax(x, y);
                             }));
}

void Translator::V_PK_MIN_U16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto b = GetSrcPk<IR::U32, false>(inst.src[1]);
    SetDstPk<IR::U32, false>(inst.dst[0], PerLane(a, b, [&](const IR::U32& x, const IR::U32& y) {
                                 return ir.UMin(x, y);
                             }));
}

// The packed shifts take the amount as the half holds it, unmasked.
void Translator::V_PK_LSHLREV_B16(const GcnInst& inst) {
    // PerLane gets the amount pair first, so the lambda's s is the amount and v the value.
    // Swapping the arguments would shift the amount by the value.
    const auto amount = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto value = GetSrcPk<IR::U32, false>(inst.src[1]);
    SetDstPk<IR::U32, false>(inst.dst[0],
                             PerLane(amount, value, [&](const IR::U32& s, const IR::U32& v) {
                                 return IR::U32{ir.ShiftLeftLogical(v, s)};
                             }));
}

void Translator::V_PK_LSHRREV_B16(const GcnInst& inst) {
    const auto amount = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto value = GetSrcPk<IR::U32, false>(inst.src[1]);
    SetDstPk<IR::U32, false>(inst.dst[0],
                             PerLane(amount, value, [&](const IR::U32& s, const IR::U32& v) {
                                 return IR::U32{ir.ShiftRightLogical(v, s)};
                             }));
}

// The float pairs are built inline, low result first, which is the order SetDstPk expects.
void Translator::V_PK_ADD_F16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::F32>(inst.src[0]);
    const auto b = GetSrcPk<IR::F32>(inst.src[1]);
    SetDstPk<IR::F32>(inst.dst[0],
                      {IR::F32{ir.FPAdd(a.first, b.first)}, IR::F32{ir.FPAdd(a.second, b.second)}});
}

void Translator::V_PK_MUL_F16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::F32>(inst.src[0]);
    const auto b = GetSrcPk<IR::F32>(inst.src[1]);
    SetDstPk<IR::F32>(inst.dst[0],
                      {IR::F32{ir.FPMul(a.first, b.first)}, IR::F32{ir.FPMul(a.second, b.second)}});
}

void Translator::V_PK_MIN_F16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::F32>(inst.src[0]);
    const auto b = GetSrcPk<IR::F32>(inst.src[1]);
    SetDstPk<IR::F32>(inst.dst[0],
                      {IR::F32{ir.FPMin(a.first, b.first)}, IR::F32{ir.FPMin(a.second, b.second)}});
}

void Translator::V_PK_MAX_F16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::F32>(inst.src[0]);
    const auto b = GetSrcPk<IR::F32>(inst.src[1]);
    SetDstPk<IR::F32>(inst.dst[0],
                      {IR::F32{ir.FPMax(a.first, b.first)}, IR::F32{ir.FPMax(a.second, b.second)}});
}

// A fused multiply-add per half, unlike the mixed-precision forms below, which round the product
// separately.
void Translator::V_PK_FMA_F16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::F32>(inst.src[0]);
    const auto b = GetSrcPk<IR::F32>(inst.src[1]);
    const auto c = GetSrcPk<IR::F32>(inst.src[2]);
    SetDstPk<IR::F32>(inst.dst[0], {IR::F32{ir.FPFma(a.first, b.first, c.first)},
                                    IR::F32{ir.FPFma(a.second, b.second, c.second)}});
}

// ---- mixed precision: an unfused multiply and an add ----------------------------------------

void Translator::V_MAD_MIX_F32(const GcnInst& inst) {
    // The multiply and the add are two separate IR operations, so the product is rounded before c
    // is added. The full F32 result goes to the destination.
    const IR::F32 src0 = GetSrcMix(inst.src[0]);
    const IR::F32 src1 = GetSrcMix(inst.src[1]);
    const IR::F32 src2 = GetSrcMix(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(IR::F32{ir.FPMul(src0, src1)}, src2)});
}

namespace {

/// A float as the bits of a half float, zero-extended to 32 bits.
IR::U32 HalfBits(IR::IREmitter& ir, const IR::F32& value) {
    // Narrows to F16, reinterprets the bits as U16 and zero-extends them, so bits 16-31 are always
    // zero. For example, 1.0f becomes half bits 0x3C00 and returns 0x00003C00.
    const IR::F16 half{ir.FPConvert(16, value)};
    return IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))};
}

} // namespace

void Translator::V_MAD_MIXLO_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrcMix(inst.src[0]);
    const IR::F32 src1 = GetSrcMix(inst.src[1]);
    const IR::F32 src2 = GetSrcMix(inst.src[2]);
    const IR::U32 half = HalfBits(ir, IR::F32{ir.FPAdd(IR::F32{ir.FPMul(src0, src1)}, src2)});
    // The old destination is read so that the untouched half survives; inserting at offset 0 with
    // width 16 replaces only bits 0-15. For example, old 0xAAAABBBB with half 0x3C00 becomes
    // 0xAAAA3C00.
    const IR::U32 old = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, half, ir.Imm32(0u), ir.Imm32(16u))});
}

void Translator::V_MAD_MIXHI_F16(const GcnInst& inst) {
    const IR::F32 src0 = GetSrcMix(inst.src[0]);
    const IR::F32 src1 = GetSrcMix(inst.src[1]);
    const IR::F32 src2 = GetSrcMix(inst.src[2]);
    const IR::U32 half = HalfBits(ir, IR::F32{ir.FPAdd(IR::F32{ir.FPMul(src0, src1)}, src2)});
    // The same as MIXLO, but at offset 16: old 0xAAAABBBB with half 0x3C00 becomes 0x3C00BBBB.
    const IR::U32 old = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, half, ir.Imm32(16u), ir.Imm32(16u))});
}

// ---- conversions to and from 16-bit floats --------------------------------------------------

void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    // With native halves the conversion is direct. Otherwise src0 is packed beside 0.0 and bits
    // 0-15 are kept, so both paths leave the upper 16 bits zero.
    if (profile.has_float16) {
        SetDst(inst.dst[0], HalfBits(ir, src0));
        return;
    }
    const IR::U32 packed =
        ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(src0, ir.Imm32(0.0f)));
    SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u)));
}

void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    // Only the low 16 bits of the source are used. The native path narrows with UConvert to 16
    // bits; the fallback unpacks both halves and keeps component 0, the low half.
    if (profile.has_float16) {
        const IR::U16 bits{ir.UConvert(16, src0)};
        SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, ir.BitCast<IR::F16>(bits))});
        return;
    }
    SetDst(inst.dst[0], IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, src0), 0)});
}

void Translator::V_CVT_PKRTZ_F16_F32(const GcnInst& inst) {
    // Rounded as the IR's half-float packing rounds.
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // src0 goes into the first component, which the F16 conversion above reads back from bits
    // 0-15, so src0 lands in the low half and src1 in the high half.
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(src0, src1)));
}

void Translator::V_CVT_PKNORM_U16_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // Same layout as the float pack, with the Unorm format deciding how each float becomes 16
    // bits.
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Unorm, ir.CompositeConstruct(src0, src1)));
}

void Translator::V_CVT_PKNORM_I16_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Snorm, ir.CompositeConstruct(src0, src1)));
}

void Translator::V_CVT_PK_U16_U32(const GcnInst& inst) {
    // The integers are bit-cast to F32, not converted, so their bits pass unchanged into the
    // composite given to Pack2x16; the Uint format decides how those bits are packed.
    const IR::F32 src0 = ir.BitCast<IR::F32>(GetSrc(inst.src[0]));
    const IR::F32 src1 = ir.BitCast<IR::F32>(GetSrc(inst.src[1]));
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Uint, ir.CompositeConstruct(src0, src1)));
}

void Translator::V_CVT_PK_I16_I32(const GcnInst& inst) {
    const IR::F32 src0 = ir.BitCast<IR::F32>(GetSrc(inst.src[0]));
    const IR::F32 src1 = ir.BitCast<IR::F32>(GetSrc(inst.src[1]));
    SetDst(inst.dst[0], ir.Pack2x16(NumberFormat::Sint, ir.CompositeConstruct(src0, src1)));
}

} // namespace Shader::Gcn
