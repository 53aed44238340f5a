// Floating-point arithmetic and comparisons. Additions, subtractions, multiplications, divisions
// and fused multiply-adds carry NoContraction, so the driver never fuses operations that come
// from separate guest instructions.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

namespace {
// Emits SPIR-V for the IR's floating-point instructions, mostly as single core opcodes or
// GLSL.std.450 extended instructions with a 32- or 64-bit result type. Operations that a driver
// could fuse pass their new result through Decorate, which marks it NoContraction and returns it
// unchanged. The 64-bit float type and the 64-bit frexp result struct are declared lazily through
// F64 and Frexp64Struct and cached on the emit context. The 32-bit types and ctx.frexp_result_f32
// are used as already present. Three-operand min, max and median use the trinary min-max extension
// when the profile reports it, and otherwise nest two-operand GLSL min and max.
Id Decorate(EmitContext& ctx, IR::Inst*, Id op) {
    ctx.Decorate(op, spv::Decoration::NoContraction);
    return op;
}

// Shares ctx.F64[1] with the conversion emitters, so whichever runs first declares the 64-bit
// float type and the others reuse it.
Id F64(EmitContext& ctx) {
    if (!ctx.F64[1]) {
        ctx.F64[1] = ctx.Name(ctx.TypeFloat(64), "f64_id");
    }
    return ctx.F64[1];
}

// Pairs a 64-bit significand with a 32-bit signed exponent, the member layout FrexpStruct returns.
// The struct is built once, on the first 64-bit frexp.
Id Frexp64Struct(EmitContext& ctx) {
    if (!ctx.frexp_result_f64) {
        ctx.frexp_result_f64 = ctx.Name(ctx.TypeStruct(F64(ctx), ctx.S32[1]), "frexp_result_f64");
    }
    return ctx.frexp_result_f64;
}
} // namespace

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450FAbs, value);
}
Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450FAbs, value);
}
Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F32[1], a, b));
}
Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(F64(ctx), a, b));
}
Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFSub(ctx.F32[1], a, b));
}
Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.GLSL(ctx.F32[1], GLSLstd450Fma, a, b, c));
}
Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.GLSL(F64(ctx), GLSLstd450Fma, a, b, c));
}
Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450FMax, a, b);
}
Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(F64(ctx), GLSLstd450FMax, a, b);
}
Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450FMin, a, b);
}
Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.GLSL(F64(ctx), GLSLstd450FMin, a, b);
}

Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.has_trinary_minmax) {
        // The extension takes all three operands in one instruction, and the number selects the
        // operation within that instruction set.
        return ctx.TrinaryMinMax(ctx.F32[1], 1u /*FMin3AMD*/, a, b, c);
    }
    // The fallback is min(a, min(b, c)), so (3, 1, 2) gives min(3, 1) = 1.
    return ctx.GLSL(ctx.F32[1], GLSLstd450FMin, a, ctx.GLSL(ctx.F32[1], GLSLstd450FMin, b, c));
}
Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.has_trinary_minmax) {
        return ctx.TrinaryMinMax(ctx.F32[1], 4u /*FMax3AMD*/, a, b, c);
    }
    return ctx.GLSL(ctx.F32[1], GLSLstd450FMax, a, ctx.GLSL(ctx.F32[1], GLSLstd450FMax, b, c));
}
Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.has_trinary_minmax) {
        return ctx.TrinaryMinMax(ctx.F32[1], 7u /*FMid3AMD*/, a, b, c);
    }
    // The median is computed as max(min(a, b), min(max(a, b), c)). For (5, 1, 3): max(a, b) = 5,
    // min(5, 3) = 3, min(a, b) = 1, and max(1, 3) = 3.
    const Id mmx = ctx.GLSL(ctx.F32[1], GLSLstd450FMax, a, b);
    const Id mmn = ctx.GLSL(ctx.F32[1], GLSLstd450FMin, mmx, c);
    const Id mn = ctx.GLSL(ctx.F32[1], GLSLstd450FMin, a, b);
    return ctx.GLSL(ctx.F32[1], GLSLstd450FMax, mn, mmn);
}

Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F32[1], a, b));
}
Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(F64(ctx), a, b));
}
Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F32[1], a, b));
}
Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(F64(ctx), a, b));
}
Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}
Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(F64(ctx), value);
}
// The operand is multiplied by ctx.pi_x2 before the GLSL sine, so the IR value is measured in
// units of that constant rather than passed straight through. Cos below is scaled the same way.
Id EmitFPSin(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Sin, ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}
Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Cos, ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}
Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Exp2, value);
}
Id EmitFPPow(EmitContext& ctx, Id x, Id y) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Pow, x, y);
}
Id EmitFPLdexp(EmitContext& ctx, Id value, Id exp) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Ldexp, value, exp);
}
Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Log2, value);
}
// The reciprocal is a plain 1 / x division and, unlike EmitFPDiv32, is not decorated
// NoContraction.
Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(1.0f), value);
}
Id EmitFPRecip64(EmitContext& ctx, Id value) {
    // The 1.0 constant is built in the lazily declared double type, so it matches the operand's
    // width.
    return ctx.OpFDiv(F64(ctx), ctx.Constant(F64(ctx), 1.0), value);
}
Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450InverseSqrt, value);
}
Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450InverseSqrt, value);
}
Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Sqrt, value);
}
// Saturation clamps to [0, 1], so 1.5 gives 1 and -0.25 gives 0.
Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450FClamp, value, ctx.ConstF32(0.0f), ctx.ConstF32(1.0f));
}
Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450FClamp, value, ctx.Constant(F64(ctx), 0.0),
                    ctx.Constant(F64(ctx), 1.0));
}
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450FClamp, value, min_value, max_value);
}
Id EmitFPClamp64(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.GLSL(F64(ctx), GLSLstd450FClamp, value, min_value, max_value);
}
Id EmitFPRoundEven32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450RoundEven, value);
}
Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450RoundEven, value);
}
Id EmitFPFloor32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Floor, value);
}
Id EmitFPFloor64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450Floor, value);
}
Id EmitFPCeil32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Ceil, value);
}
Id EmitFPCeil64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450Ceil, value);
}
Id EmitFPTrunc32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Trunc, value);
}
Id EmitFPTrunc64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450Trunc, value);
}
Id EmitFPFract32(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[1], GLSLstd450Fract, value);
}
Id EmitFPFract64(EmitContext& ctx, Id value) {
    return ctx.GLSL(F64(ctx), GLSLstd450Fract, value);
}
// FrexpStruct splits the value into a significand with magnitude in [0.5, 1) and a power-of-two
// exponent, so 8.0 gives 0.5 and 4. Member 0 is the significand.
Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.GLSL(ctx.frexp_result_f32, GLSLstd450FrexpStruct, value);
    return ctx.OpCompositeExtract(ctx.F32[1], frexp, 0u);
}
Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.GLSL(Frexp64Struct(ctx), GLSLstd450FrexpStruct, value);
    return ctx.OpCompositeExtract(F64(ctx), frexp, 0u);
}
// Member 1 is the signed exponent. It is bitcast to the unsigned integer type without changing its
// bits, so an exponent of -1 comes back as 0xFFFFFFFF.
Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.GLSL(ctx.frexp_result_f32, GLSLstd450FrexpStruct, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1u));
}
// The 64-bit form still returns a 32-bit exponent, because the struct's exponent member is S32 for
// both widths.
Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.GLSL(Frexp64Struct(ctx), GLSLstd450FrexpStruct, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1u));
}

// Each use defines the 32- and 64-bit emitters for one comparison, with identical bodies. SPIR-V
// float comparisons take their width from the operands and yield a scalar bool either way.
#define FP_COMPARE(name, op)                                                                       \
    Id EmitFP##name##32(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }                                                                                              \
    Id EmitFP##name##64(EmitContext & ctx, Id a, Id b) {                                           \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }
// Ordered comparisons are false when either operand is NaN, and unordered ones are true in that
// case. So UnordLessThan(NaN, 1) is true while OrdLessThan(NaN, 1) is false.
FP_COMPARE(OrdEqual, OpFOrdEqual)
FP_COMPARE(UnordEqual, OpFUnordEqual)
FP_COMPARE(OrdNotEqual, OpFOrdNotEqual)
FP_COMPARE(UnordNotEqual, OpFUnordNotEqual)
FP_COMPARE(OrdLessThan, OpFOrdLessThan)
FP_COMPARE(UnordLessThan, OpFUnordLessThan)
FP_COMPARE(OrdGreaterThan, OpFOrdGreaterThan)
FP_COMPARE(UnordGreaterThan, OpFUnordGreaterThan)
FP_COMPARE(OrdLessThanEqual, OpFOrdLessThanEqual)
FP_COMPARE(UnordLessThanEqual, OpFUnordLessThanEqual)
FP_COMPARE(OrdGreaterThanEqual, OpFOrdGreaterThanEqual)
FP_COMPARE(UnordGreaterThanEqual, OpFUnordGreaterThanEqual)
#undef FP_COMPARE

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}
Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}
Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}
Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

// Nothing is emitted for FPCmpClass32, and reaching it is a fatal error, so the instruction must
// be gone from the IR before this backend runs.
void EmitFPCmpClass32(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nFPCmpClass32 reached the backend");
}

} // namespace Shader::Backend::SPIRV
