// Integer arithmetic, bit manipulation and comparisons. Integer results are typed unsigned
// whatever the operation's signedness.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpIAdd(ctx.U32[1], a, b);
}
Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}
// OpIAddCarry returns a struct of the 32-bit sum and the carry-out, typed full_result_u32x2. For
// example, 0xFFFFFFFF + 1 gives sum 0 and carry 1.
Id EmitIAddCarry32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAddCarry(ctx.full_result_u32x2, a, b);
}
Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}
Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}
Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}
Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}
Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    // The operands are bitcast to signed to match the signed members of full_result_i32x2. The
    // bits are unchanged.
    const Id signed_a = ctx.OpBitcast(ctx.S32[1], a);
    const Id signed_b = ctx.OpBitcast(ctx.S32[1], b);
    const Id product = ctx.OpSMulExtended(ctx.full_result_i32x2, signed_a, signed_b);
    // Member 1 is the high 32 bits of the 64-bit product. -2 * 3 = -6 gives 0xFFFFFFFF, and
    // 0x10000 * 0x10000 gives 1.
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], product, 1u));
}
Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    const Id product = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    // This is the unsigned high word, so 0xFFFFFFFF * 2 gives 1.
    return ctx.OpCompositeExtract(ctx.U32[1], product, 1u);
}
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.U32[1], a, b);
}
Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    // The remainder takes the divisor's sign. Formed from OpSRem, which drivers agree on (some
    // compute OpSMod as a remainder with the dividend's sign).
    const Id rem = ctx.OpSRem(ctx.U32[1], a, b);
    // rem and b have different signs exactly when their XOR has the sign bit set, which the signed
    // compare with zero tests.
    const Id signs_differ =
        ctx.OpSLessThan(ctx.U1[1], ctx.OpBitwiseXor(ctx.U32[1], rem, b), ctx.u32_zero_value);
    // A zero remainder is never adjusted, whatever the signs.
    const Id adjust = ctx.OpLogicalAnd(
        ctx.U1[1], ctx.OpINotEqual(ctx.U1[1], rem, ctx.u32_zero_value), signs_differ);
    // Adding b moves the remainder to the divisor's sign. For a = -7, b = 3, OpSRem gives -1, the
    // signs differ, and -1 + 3 = 2. For a = 7, b = -3, it gives 1 + -3 = -2.
    return ctx.OpSelect(ctx.U32[1], adjust, ctx.OpIAdd(ctx.U32[1], rem, b), rem);
}
Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}
Id EmitINeg32(EmitContext& ctx, Id value) {
    // Two's-complement negation wraps, so 0x80000000 negates to itself.
    return ctx.OpSNegate(ctx.U32[1], value);
}
Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}
Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450SAbs, value);
}
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U32[1], base, shift);
}
Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U64, base, shift);
}
Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], base, shift);
}
Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U64, base, shift);
}
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    // The arithmetic shift copies the sign bit even though the result type is unsigned, so
    // 0x80000000 >> 4 gives 0xF8000000.
    return ctx.OpShiftRightArithmetic(ctx.U32[1], base, shift);
}
Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U64, base, shift);
}
Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U32[1], a, b);
}
Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U64, a, b);
}
Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U32[1], a, b);
}
Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U64, a, b);
}
Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U32[1], a, b);
}
Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U64, a, b);
}
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    // Vulkan takes bit-field instructions on 32-bit values only: a 64-bit insert is done with
    // masks. A count of 64 or more selects the whole word (the shift alone would be undefined).
    const Id one = ctx.ConstU64(1);
    // This builds a mask of count low ones. For count = 8 it gives (1 << 8) - 1 = 0xFF.
    const Id low_ones = ctx.OpISub(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, one, count), one);
    const Id whole = ctx.OpUGreaterThanEqual(ctx.U1[1], count, ctx.ConstU32(64u));
    const Id field = ctx.OpSelect(ctx.U64, whole, ctx.ConstU64(~u64{0}), low_ones);
    // Shifting the field by offset places the window, so count 8 with offset 4 gives the mask
    // 0xFF0.
    const Id mask = ctx.OpShiftLeftLogical(ctx.U64, field, offset);
    // Bits outside the mask keep their base value. The inserted value is shifted into place and
    // cut to the mask, so with mask 0xFF0 only its low 8 bits land, in bits 4 to 11.
    const Id kept = ctx.OpBitwiseAnd(ctx.U64, base, ctx.OpNot(ctx.U64, mask));
    const Id placed =
        ctx.OpBitwiseAnd(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, insert, offset), mask);
    return ctx.OpBitwiseOr(ctx.U64, kept, placed);
}
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    // Takes count bits starting at offset and sign-extends from the top extracted bit. Base 0xF0,
    // offset 4, count 4 gives 0xFFFFFFFF.
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    // Zero-fills instead, so the same inputs give 0xF.
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}
Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}
Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}
Id EmitBitCount64(EmitContext& ctx, Id value) {
    // The bitcast to uvec2 splits the value into its low word (component 0) and high word
    // (component 1). The 64-bit count is the sum of the two 32-bit counts.
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id lo = ctx.OpCompositeExtract(ctx.U32[1], halves, 0u);
    const Id hi = ctx.OpCompositeExtract(ctx.U32[1], halves, 1u);
    return ctx.OpIAdd(ctx.U32[1], ctx.OpBitCount(ctx.U32[1], lo), ctx.OpBitCount(ctx.U32[1], hi));
}
Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}
Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U64, value);
}
void EmitMaskedBitCount32(EmitContext&, Id, Id, bool) {
    SHADER_UNREACHABLE("Unreachable code!\nMaskedBitCount32 reached the backend");
}
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450FindSMsb, value);
}
Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450FindUMsb, value);
}
Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id hi = ctx.OpCompositeExtract(ctx.U32[1], halves, 1u);
    const Id lo = ctx.OpCompositeExtract(ctx.U32[1], halves, 0u);
    // FindUMsb of a zero word returns -1, which is 0xFFFFFFFF as an unsigned value.
    const Id msb_hi = ctx.GLSL(ctx.U32[1], GLSLstd450FindUMsb, hi);
    const Id msb_lo = ctx.GLSL(ctx.U32[1], GLSLstd450FindUMsb, lo);
    const Id has_hi = ctx.OpINotEqual(ctx.U1[1], msb_hi, ctx.ConstU32(0xFFFFFFFFu));
    // A set bit in the high word wins and is offset by 32. Otherwise the low word's answer stands,
    // which is 0xFFFFFFFF when the whole value is zero. 0x1_0000_0000 gives 32, and 8 gives 3.
    return ctx.OpSelect(ctx.U32[1], has_hi, ctx.OpIAdd(ctx.U32[1], msb_hi, ctx.ConstU32(32u)),
                        msb_lo);
}
Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450FindILsb, value);
}
Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], value);
    const Id lo = ctx.OpCompositeExtract(ctx.U32[1], halves, 0u);
    const Id hi = ctx.OpCompositeExtract(ctx.U32[1], halves, 1u);
    const Id lsb_lo = ctx.GLSL(ctx.U32[1], GLSLstd450FindILsb, lo);
    const Id lsb_hi = ctx.GLSL(ctx.U32[1], GLSLstd450FindILsb, hi);
    const Id none = ctx.ConstU32(0xFFFFFFFFu);
    const Id has_lo = ctx.OpINotEqual(ctx.U1[1], lsb_lo, none);
    const Id has_hi = ctx.OpINotEqual(ctx.U1[1], lsb_hi, none);
    // A hit in the low word always wins because it is the lower bit. Otherwise the result is the
    // high word's index plus 32, or 0xFFFFFFFF when both words are zero. For 0x1_0000_0000, lo
    // gives -1 and hi gives 0, so the result is 32.
    const Id from_hi =
        ctx.OpSelect(ctx.U32[1], has_hi, ctx.OpIAdd(ctx.U32[1], lsb_hi, ctx.ConstU32(32u)), none);
    return ctx.OpSelect(ctx.U32[1], has_lo, lsb_lo, from_hi);
}
Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450SMin, a, b);
}
Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450UMin, a, b);
}
Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450SMax, a, b);
}
Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450UMax, a, b);
}

namespace {
// Serves min and max alike. amd selects the extension operation, and op gives the two-operand GLSL
// fallback, applied as op(a, op(b, c)).
Id MinTri(EmitContext& ctx, u32 amd, GLSLstd450 op, Id a, Id b, Id c) {
    if (ctx.profile.has_trinary_minmax) {
        return ctx.TrinaryMinMax(ctx.U32[1], amd, a, b, c);
    }
    return ctx.GLSL(ctx.U32[1], op, a, ctx.GLSL(ctx.U32[1], op, b, c));
}
// The fallback median is max(min(a, b), min(max(a, b), c)). With signed ops and (-1, 4, 2): max =
// 4, min(4, 2) = 2, min(-1, 4) = -1, so the result is 2. Unsigned ops read -1 as 0xFFFFFFFF and
// give 4.
Id MedTri(EmitContext& ctx, u32 amd, GLSLstd450 min_op, GLSLstd450 max_op, Id a, Id b, Id c) {
    if (ctx.profile.has_trinary_minmax) {
        return ctx.TrinaryMinMax(ctx.U32[1], amd, a, b, c);
    }
    const Id mmx = ctx.GLSL(ctx.U32[1], max_op, a, b);
    const Id mmn = ctx.GLSL(ctx.U32[1], min_op, mmx, c);
    const Id mn = ctx.GLSL(ctx.U32[1], min_op, a, b);
    return ctx.GLSL(ctx.U32[1], max_op, mn, mmn);
}
} // namespace

Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MinTri(ctx, 3u /*SMin3AMD*/, GLSLstd450SMin, a, b, c);
}
Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MinTri(ctx, 2u /*UMin3AMD*/, GLSLstd450UMin, a, b, c);
}
// Max variants reuse MinTri, whose body depends only on the operation it is given.
Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MinTri(ctx, 6u /*SMax3AMD*/, GLSLstd450SMax, a, b, c);
}
Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MinTri(ctx, 5u /*UMax3AMD*/, GLSLstd450UMax, a, b, c);
}
Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MedTri(ctx, 9u /*SMid3AMD*/, GLSLstd450SMin, GLSLstd450SMax, a, b, c);
}
Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return MedTri(ctx, 8u /*UMid3AMD*/, GLSLstd450UMin, GLSLstd450UMax, a, b, c);
}
Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    // SClamp and UClamp read value, min and max with their own signedness, so the two give
    // different results when any operand has its top bit set.
    return ctx.GLSL(ctx.U32[1], GLSLstd450SClamp, value, min, max);
}
Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450UClamp, value, min, max);
}

// Each use defines the 32- and 64-bit emitters with identical bodies. Integer comparisons take
// width from the operands and signedness from the opcode, and yield a scalar bool.
#define INT_COMPARE(name, op)                                                                      \
    Id Emit##name##32(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }                                                                                              \
    Id Emit##name##64(EmitContext & ctx, Id a, Id b) {                                             \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }
INT_COMPARE(SLessThan, OpSLessThan)
INT_COMPARE(ULessThan, OpULessThan)
INT_COMPARE(IEqual, OpIEqual)
INT_COMPARE(SLessThanEqual, OpSLessThanEqual)
INT_COMPARE(ULessThanEqual, OpULessThanEqual)
INT_COMPARE(SGreaterThan, OpSGreaterThan)
INT_COMPARE(UGreaterThan, OpUGreaterThan)
INT_COMPARE(INotEqual, OpINotEqual)
INT_COMPARE(SGreaterThanEqual, OpSGreaterThanEqual)
INT_COMPARE(UGreaterThanEqual, OpUGreaterThanEqual)
#undef INT_COMPARE

} // namespace Shader::Backend::SPIRV
