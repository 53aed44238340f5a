/*
 * Emits IR that converts float values between what the host reads from or writes to a resource and
 * what the shader expects, for each number conversion. The read and write functions come in pairs,
 * and most write cases invert the matching read case. The Vec4 forms extract four components, run
 * the scalar conversion on each and rebuild the vector. Nothing is evaluated here: every step only
 * emits instructions through the given emitter.
 */
#include "shader_recompiler/ir/reinterpret.h"

#include "common/assert.h"

namespace Shader::IR {

// Uses the standard sRGB decode: x above 0.04045 gives ((x + 0.055) / 1.055)^2.4, and anything
// else gives x / 12.92. Both branches are emitted and Select picks one, so x = 0.5 yields about
// 0.214.
F32 ApplyGammaToLinear(IREmitter& ir, const F32& x) {
    const F32 curve = ir.FPPow(
        F32{ir.FPMul(F32{ir.FPAdd(x, ir.Imm32(0.055f))}, ir.Imm32(0.94786733f))}, ir.Imm32(2.4f));
    const F32 linear{ir.FPMul(x, ir.Imm32(0.07739938f))};
    return F32{ir.Select(ir.FPGreaterThan(x, ir.Imm32(0.04045f)), curve, linear)};
}

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                              AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    switch (conversion) {
    case NumberConversion::None:
        return value;
    // The host read the word as a float, so BitCast recovers its bits, which are then converted as
    // an unsigned integer: bits 0x00000003 become 3.0.
    case NumberConversion::UintToFloat:
        return F32{ir.ConvertUToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::SintToFloat:
        return F32{ir.ConvertSToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::UnormToBiased:
        // Maps [0, 1] onto [-1, 1]: 0 gives -1, 0.5 gives 0 and 1 gives 1.
        return F32{ir.FPSub(F32{ir.FPMul(value, ir.Imm32(2.0f))}, ir.Imm32(1.0f))};
    case NumberConversion::Snorm8NoZero:
    case NumberConversion::Snorm16NoZero: {
        const U32 as_int = ir.BitCast<U32>(value);
        // The integer n becomes (2n + 1) / scale, so no code maps to exactly zero. For 8 bits, 0
        // gives 1/255, -1 gives -1/255, 127 gives 1.0 and -128 gives -1.0.
        const U32 odd{ir.IAdd(U32{ir.IMul(as_int, ir.Imm32(2u))}, ir.Imm32(1u))};
        const f32 scale = conversion == NumberConversion::Snorm8NoZero ? 255.0f : 65535.0f;
        return F32{ir.FPDiv(F32{ir.ConvertSToF(32, 32, odd)}, ir.Imm32(scale))};
    }
    case NumberConversion::Unorm32FromUint:
        return F32{
            ir.FPDiv(F32{ir.ConvertUToF(32, 32, ir.BitCast<U32>(value))}, ir.Imm32(4294967296.0f))};
    case NumberConversion::SrgbToLinear:
        return ApplyGammaToLinear(ir, value);
    }
    // Reached only for a conversion value with no case above.
    UNREACHABLE();
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    AmdGpu::NumberConversion conversion) {
    // Returning early emits no extract or construct instructions at all.
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    // The components are converted in x, y, z, w order, so their instructions are emitted in that
    // order.
    const F32 x = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 0)}, conversion);
    const F32 y = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 1)}, conversion);
    const F32 z = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 2)}, conversion);
    const F32 w = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(value, 3)}, conversion);
    return ir.CompositeConstruct(x, y, z, w);
}

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion) {
    using AmdGpu::NumberConversion;
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToFloat:
        // Truncates the float to an unsigned integer and returns its bits typed as a float,
        // undoing the UintToFloat read.
        return ir.BitCast<F32>(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::SintToFloat:
        return ir.BitCast<F32>(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::UnormToBiased:
        // Inverts the read: -1 gives 0, 0 gives 0.5 and 1 gives 1.
        return F32{ir.FPDiv(F32{ir.FPAdd(value, ir.Imm32(1.0f))}, ir.Imm32(2.0f))};
    case NumberConversion::Snorm8NoZero:
    case NumberConversion::Snorm16NoZero: {
        const f32 scale = conversion == NumberConversion::Snorm8NoZero ? 255.0f : 65535.0f;
        // Clamping to [-1, 1] and then taking (v * scale - 1) / 2 inverts (2n + 1) / scale. For 8
        // bits, 1.0 gives 127, -1.0 gives -128 and 1/255 gives 0.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPSub(F32{ir.FPMul(clamped, ir.Imm32(scale))}, ir.Imm32(1.0f))};
        const F32 half{ir.FPDiv(scaled, ir.Imm32(2.0f))};
        return ir.BitCast<F32>(U32{ir.ConvertFToS(32, half)});
    }
    case NumberConversion::Unorm32FromUint: {
        // 1.0 scales to 2^32, one past the largest word: it stores all ones.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        // Below 1.0 the truncated product is stored, so 0.5 stores 2147483648.
        const U32 converted{ir.ConvertFToU(32, F32{ir.FPMul(clamped, ir.Imm32(4294967296.0f))})};
        const U32 bits{ir.Select(ir.FPGreaterThanEqual(clamped, ir.Imm32(1.0f)),
                                 ir.Imm32(0xFFFFFFFFu), converted)};
        return ir.BitCast<F32>(bits);
    }
    default:
        // SrgbToLinear has no write case and lands here, as does any unlisted value.
        UNREACHABLE();
    }
}

Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                     AmdGpu::NumberConversion conversion) {
    if (conversion == AmdGpu::NumberConversion::None) {
        return value;
    }
    const F32 x = ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, 0)}, conversion);
    const F32 y = ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, 1)}, conversion);
    const F32 z = ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, 2)}, conversion);
    const F32 w = ApplyWriteNumberConversion(ir, F32{ir.CompositeExtract(value, 3)}, conversion);
    return ir.CompositeConstruct(x, y, z, w);
}

} // namespace Shader::IR
