#include "common/number_utils.h"

#include <bit>

namespace NumberUtils {

namespace {

// Converts an unsigned small float with a 5-bit exponent (bias 15) and a
// mantissa of the given width into the bits of a 32-bit float.
template <int MantissaBits>
f32 SmallFloatToF32(u32 bits) {
    constexpr u32 mantissa_mask = (1u << MantissaBits) - 1;
    const u32 exponent = (bits >> MantissaBits) & 0x1F;
    const u32 mantissa = bits & mantissa_mask;
    if (exponent == 31) {
        return std::bit_cast<f32>(0x7F800000u + mantissa);
    }
    if (exponent != 0) {
        // Normal: rebias 15 -> 127 and widen the mantissa to 23 bits.
        return std::bit_cast<f32>(((exponent + 112u) << 23) | (mantissa << (23 - MantissaBits)));
    }
    // Subnormal (or zero): m * 2^(-14 - k), exact in single precision.
    constexpr f32 scale = 1.0f / static_cast<f32>(1u << (14 + MantissaBits));
    return static_cast<f32>(mantissa) * scale;
}

} // namespace

f32 Uf11ToF32(u16 value) {
    return SmallFloatToF32<6>(value & 0x7FFu);
}

f32 Uf10ToF32(u16 value) {
    return SmallFloatToF32<5>(value & 0x3FFu);
}

f32 Uf16ToF32(u16 value) {
    const u32 sign = static_cast<u32>(value & 0x8000u) << 16;
    const u32 exponent = (value >> 10) & 0x1F;
    u32 mantissa = value & 0x3FFu;
    if (exponent == 31) {
        // Infinity, or a NaN keeping its payload (quiet bit included).
        return std::bit_cast<f32>(sign | 0x7F800000u | (mantissa << 13));
    }
    if (exponent != 0) {
        return std::bit_cast<f32>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
    }
    if (mantissa == 0) {
        return std::bit_cast<f32>(sign);
    }
    // Subnormal half: normalise it; every half subnormal is a normal float.
    u32 e = 113; // 127 - 14
    while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --e;
    }
    mantissa &= 0x3FFu;
    return std::bit_cast<f32>(sign | (e << 23) | (mantissa << 13));
}

f32 U2ToUnorm(u8 value) {
    return static_cast<f32>(value) * (1.0f / 3.0f);
}
f32 S2ToSnorm(s8 value) {
    return static_cast<f32>(value) * 1.0f;
}
f32 U4ToUnorm(u8 value) {
    return static_cast<f32>(value) * (1.0f / 15.0f);
}
f32 S4ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 7.0f);
}
f32 U5ToUnorm(u8 value) {
    return static_cast<f32>(value) * (1.0f / 31.0f);
}
f32 S5ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 15.0f);
}
f32 U6ToUnorm(u8 value) {
    return static_cast<f32>(value) * (1.0f / 63.0f);
}
f32 S6ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 31.0f);
}
f32 U8ToUnorm(u8 value) {
    return static_cast<f32>(value) * (1.0f / 255.0f);
}
f32 S8ToSnorm(s8 value) {
    return static_cast<f32>(value) * (1.0f / 127.0f);
}
f32 U10ToUnorm(u16 value) {
    return static_cast<f32>(value) * (1.0f / 1023.0f);
}
f32 S10ToSnorm(s16 value) {
    return static_cast<f32>(value) * (1.0f / 511.0f);
}
f32 U16ToUnorm(u16 value) {
    return static_cast<f32>(value) * (1.0f / 65535.0f);
}
f32 S16ToSnorm(s16 value) {
    return static_cast<f32>(value) * (1.0f / 32767.0f);
}

} // namespace NumberUtils
