#pragma once

#include "common/types.h"

// Conversions of the console GPU's small packed number formats to 32-bit
// floats. Each function takes one channel's raw bits, already extracted (and
// for the signed forms already sign-extended by the caller).
namespace NumberUtils {

/// Unsigned 11-bit float: exponent bits 6..10 (bias 15), mantissa bits 0..5.
f32 Uf11ToF32(u16 value);
/// Unsigned 10-bit float: exponent bits 5..9 (bias 15), mantissa bits 0..4.
f32 Uf10ToF32(u16 value);
/// IEEE 754 half precision, exact (subnormals, infinities and NaNs included).
f32 Uf16ToF32(u16 value);

// Normalised integers: value times the float nearest 1/(2^n - 1) (unsigned)
// or 1/(2^(n-1) - 1) (signed), computed in single precision, no clamping.
f32 U2ToUnorm(u8 value);
f32 S2ToSnorm(s8 value);
f32 U4ToUnorm(u8 value);
f32 S4ToSnorm(s8 value);
f32 U5ToUnorm(u8 value);
f32 S5ToSnorm(s8 value);
f32 U6ToUnorm(u8 value);
f32 S6ToSnorm(s8 value);
f32 U8ToUnorm(u8 value);
f32 S8ToSnorm(s8 value);
f32 U10ToUnorm(u16 value);
f32 S10ToSnorm(s16 value);
f32 U16ToUnorm(u16 value);
f32 S16ToSnorm(s16 value);

} // namespace NumberUtils
