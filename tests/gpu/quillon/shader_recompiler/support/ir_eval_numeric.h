#pragma once

// Number conversions the IR evaluator uses, shared with tests that build reference values.

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Kv8Test {

/// Half float from a float, rounded to nearest even (overflow gives infinity).
[[nodiscard]] u16 F32ToF16(f32 value);
[[nodiscard]] f32 F16ToF32(u16 value);

/// Unsigned small float with a 5-bit exponent and `mantissa_bits` (6 or 5) mantissa bits, as the
/// 10/11-bit packed formats hold it: negative values and -0 give 0, NaN the NaN pattern, values
/// too large infinity; rounding is to nearest even.
[[nodiscard]] u32 F32ToUfloat(f32 value, u32 mantissa_bits);
[[nodiscard]] f32 UfloatToF32(u32 value, u32 mantissa_bits);

/// Components of an IR type (1 for scalars, 8 for Opaque handles).
[[nodiscard]] u32 NumComponentsOf(Shader::IR::Type type);

} // namespace Kv8Test
