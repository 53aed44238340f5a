// Carries console doubles as floats on devices without 64-bit floats: every 64-bit float
// operation becomes its 32-bit counterpart, and packing doubles to and from two words becomes bit
// manipulation.

#include <bit>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Maps each listed 64-bit float opcode to its 32-bit form by pasting the suffix, e.g. FPAdd64 to
// FPAdd32, plus three integer conversions; Void means the opcode is not narrowed.
Opcode Narrowed(Opcode op) {
    switch (op) {
#define NARROW(name)                                                                               \
    case Opcode::name##64:                                                                         \
        return Opcode::name##32;
        NARROW(FPAbs)
        NARROW(FPAdd)
        NARROW(FPFma)
        NARROW(FPMax)
        NARROW(FPMin)
        NARROW(FPMul)
        NARROW(FPDiv)
        NARROW(FPNeg)
        NARROW(FPRecip)
        NARROW(FPRecipSqrt)
        NARROW(FPSaturate)
        NARROW(FPClamp)
        NARROW(FPRoundEven)
        NARROW(FPFloor)
        NARROW(FPCeil)
        NARROW(FPTrunc)
        NARROW(FPFract)
        NARROW(FPFrexpSig)
        NARROW(FPFrexpExp)
        NARROW(FPOrdEqual)
        NARROW(FPUnordEqual)
        NARROW(FPOrdNotEqual)
        NARROW(FPUnordNotEqual)
        NARROW(FPOrdLessThan)
        NARROW(FPUnordLessThan)
        NARROW(FPOrdGreaterThan)
        NARROW(FPUnordGreaterThan)
        NARROW(FPOrdLessThanEqual)
        NARROW(FPUnordLessThanEqual)
        NARROW(FPOrdGreaterThanEqual)
        NARROW(FPUnordGreaterThanEqual)
        NARROW(FPIsNan)
        NARROW(FPIsInf)
#undef NARROW
    case Opcode::ConvertS32F64:
        return Opcode::ConvertS32F32;
    case Opcode::ConvertF64S32:
        return Opcode::ConvertF32S32;
    case Opcode::ConvertF64U32:
        return Opcode::ConvertF32U32;
    default:
        return Opcode::Void;
    }
}

/// The float whose bits are the double in the two words (low word first): sign, exponent
/// rebiased, top 23 mantissa bits. Exponents beyond the float range give infinity, below it a
/// signed zero, and a NaN stays a NaN even when its top mantissa bits are clear.
Value PackedF64ToF32(IREmitter& ir, const Value& words) {
    // Double layout: sign in bit 31 of the high word, 11 exponent bits from bit 20, 20 mantissa
    // bits below, and 32 more mantissa bits in the low word. The float keeps the top 23 mantissa
    // bits, the high word's 20 and the low word's top 3; the rest are dropped, so the result is
    // truncated, not rounded.
    const U32 lo{ir.CompositeExtract(words, 0)};
    const U32 hi{ir.CompositeExtract(words, 1)};
    const U32 sign = ir.BitFieldExtract(hi, ir.Imm32(31u), ir.Imm32(1u));
    const U32 exp = ir.BitFieldExtract(hi, ir.Imm32(20u), ir.Imm32(11u));
    const U32 mant_hi = ir.BitFieldExtract(hi, ir.Imm32(0u), ir.Imm32(20u));
    const U32 mant = U32{ir.BitwiseOr(U32{ir.ShiftLeftLogical(mant_hi, ir.Imm32(3u))},
                                      ir.BitFieldExtract(lo, ir.Imm32(29u), ir.Imm32(3u)))};
    // 896 is the difference of the exponent biases, 1023 minus 127; e.g. the double exponent 1023
    // of 1.0 becomes 127.
    const U32 rebiased = U32{ir.ISub(exp, ir.Imm32(896u))};
    const U1 special = ir.IEqual(exp, ir.Imm32(2047u));
    // Compared as signed so that exponents up to 896, whose difference wraps below zero, count as
    // too small; such values, float denormals included, become a signed zero.
    const U1 too_small = ir.ILessThanEqual(rebiased, ir.Imm32(0u), true);
    const U1 too_big = ir.IGreaterThanEqual(rebiased, ir.Imm32(255u), true);
    const U1 any_mant = ir.INotEqual(U32{ir.BitwiseOr(mant_hi, lo)}, ir.Imm32(0u));
    // A NaN whose top 23 mantissa bits are all clear would otherwise come out as infinity, so it
    // gets a nonzero mantissa instead.
    const U32 nan_mant = U32{ir.Select(ir.IEqual(mant, ir.Imm32(0u)), ir.Imm32(0x400000u), mant)};
    const U32 finite_exp =
        U32{ir.Select(too_small, ir.Imm32(0u), ir.Select(too_big, ir.Imm32(255u), rebiased))};
    const U32 out_exp = U32{ir.Select(special, ir.Imm32(255u), finite_exp)};
    const U32 finite_mant = U32{ir.Select(ir.LogicalOr(too_small, too_big), ir.Imm32(0u), mant)};
    const U32 out_mant =
        U32{ir.Select(special, ir.Select(any_mant, nan_mant, ir.Imm32(0u)), finite_mant)};
    const U32 bits =
        U32{ir.BitwiseOr(U32{ir.BitwiseOr(U32{ir.ShiftLeftLogical(sign, ir.Imm32(31u))},
                                          U32{ir.ShiftLeftLogical(out_exp, ir.Imm32(23u))})},
                         out_mant)};
    return ir.BitCast<F32, U32>(bits);
}

} // namespace

// Inverse layout: float exponent 0 stays 0, 255 becomes 2047, any other gains 896; the 23 fraction
// bits split into the high word's 20 mantissa bits and the top 3 bits of the low word. Example:
// 1.0f, exponent 127, gives a high word of 0x3FF00000 and a low word of 0. PackedF64ToF32 of the
// result gives back the same float for normal values.
Value F32ToPackedF64(IREmitter& ir, const Value& value) {
    const U32 bits = ir.BitCast<U32, F32>(F32{value});
    const U32 sign = ir.BitFieldExtract(bits, ir.Imm32(31u), ir.Imm32(1u));
    const U32 exp = ir.BitFieldExtract(bits, ir.Imm32(23u), ir.Imm32(8u));
    const U32 frac = ir.BitFieldExtract(bits, ir.Imm32(0u), ir.Imm32(23u));
    const U32 rebiased =
        U32{ir.Select(ir.IEqual(exp, ir.Imm32(0u)), ir.Imm32(0u), ir.IAdd(exp, ir.Imm32(896u)))};
    const U32 out_exp = U32{ir.Select(ir.IEqual(exp, ir.Imm32(255u)), ir.Imm32(2047u), rebiased)};
    const U32 hi =
        U32{ir.BitwiseOr(U32{ir.BitwiseOr(U32{ir.ShiftLeftLogical(sign, ir.Imm32(31u))},
                                          U32{ir.ShiftLeftLogical(out_exp, ir.Imm32(20u))})},
                         ir.BitFieldExtract(frac, ir.Imm32(3u), ir.Imm32(20u)))};
    const U32 lo = U32{
        ir.ShiftLeftLogical(ir.BitFieldExtract(frac, ir.Imm32(0u), ir.Imm32(3u)), ir.Imm32(29u))};
    return ir.CompositeConstruct(lo, hi);
}

void LowerFp64ToFp32(Program& program) {
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (const Opcode narrowed = Narrowed(op); narrowed != Opcode::Void) {
                // The instruction keeps its arguments and users; only the opcode changes, since
                // F64 values are carried as floats.
                inst.ReplaceOpcode(narrowed);
                // Double immediates become the nearest float.
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    const Value arg = inst.Arg(i);
                    if (arg.IsImmediate() && arg.Kind() == Type::F64) {
                        inst.SetArg(i, Value{static_cast<f32>(arg.F64())});
                    }
                }
                continue;
            }
            switch (op) {
            // With both types carried as floats, these conversions are identities and their users
            // take the operand directly.
            case Opcode::ConvertF32F64:
            case Opcode::ConvertF64F32: {
                Value arg = inst.Arg(0);
                if (arg.IsImmediate() && arg.Kind() == Type::F64) {
                    arg = Value{static_cast<f32>(arg.F64())};
                }
                inst.ReplaceUsesWith(arg);
                break;
            }
            // Two words forming a double become a float through the bit layout of PackedF64ToF32.
            case Opcode::PackDouble2x32: {
                IREmitter ir{inst};
                inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)));
                break;
            }
            // A float is split into the two words of its double layout; an F64 immediate is
            // narrowed first so the bit extraction sees a float.
            case Opcode::UnpackDouble2x32: {
                IREmitter ir{inst};
                Value arg = inst.Arg(0);
                if (arg.IsImmediate() && arg.Kind() == Type::F64) {
                    arg = Value{static_cast<f32>(arg.F64())};
                }
                inst.ReplaceUsesWith(F32ToPackedF64(ir, arg));
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
