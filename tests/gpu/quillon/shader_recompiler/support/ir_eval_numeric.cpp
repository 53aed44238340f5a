// Numeric core of the IR evaluator: every opcode whose result depends only on its arguments.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ir_eval.h"
#include "ir_eval_numeric.h"

namespace Kv8Test {

using Shader::IR::Opcode;
using Shader::IR::Type;

// ---- EvalValue --------------------------------------------------------------------------------

EvalValue EvalValue::U1(bool v) {
    EvalValue r;
    r.type = Type::U1;
    // Stores exactly 0 or 1 in w[0], so AsU1 and operator== always see a single encoding for true.
    r.w[0] = v ? 1 : 0;
    return r;
}
EvalValue EvalValue::U8(u8 v) {
    EvalValue r;
    r.type = Type::U8;
    r.w[0] = v;
    return r;
}
EvalValue EvalValue::U16(u16 v) {
    EvalValue r;
    r.type = Type::U16;
    r.w[0] = v;
    return r;
}
EvalValue EvalValue::U32(u32 v) {
    EvalValue r;
    r.type = Type::U32;
    r.w[0] = v;
    return r;
}
EvalValue EvalValue::U64(u64 v) {
    EvalValue r;
    r.type = Type::U64;
    // The low half goes to w[0] and the high half to w[1], matching AsU64. For example,
    // 0x1'0000'0002 gives w[0] = 2 and w[1] = 1.
    r.w[0] = static_cast<u32>(v);
    r.w[1] = static_cast<u32>(v >> 32);
    return r;
}
EvalValue EvalValue::F16Bits(u16 v) {
    EvalValue r;
    r.type = Type::F16;
    r.w[0] = v;
    return r;
}
EvalValue EvalValue::F32(f32 v) {
    // The value goes through its bit pattern, so NaN payloads and the sign of zero are kept
    // exactly.
    return F32Bits(std::bit_cast<u32>(v));
}
EvalValue EvalValue::F32Bits(u32 v) {
    EvalValue r;
    r.type = Type::F32;
    r.w[0] = v;
    return r;
}
EvalValue EvalValue::F64(f64 v) {
    // Uses the same low/high word split as U64, so AsF64 rebuilds the value from w[0] and w[1].
    const u64 bits = std::bit_cast<u64>(v);
    EvalValue r;
    r.type = Type::F64;
    r.w[0] = static_cast<u32>(bits);
    r.w[1] = static_cast<u32>(bits >> 32);
    return r;
}
EvalValue EvalValue::Vector(Type type, std::span<const u32> words) {
    EvalValue r;
    r.type = type;
    // Copies at most eight words; extra words are ignored and missing components stay 0. The type
    // is taken as given and is not checked against the word count.
    for (size_t i = 0; i < words.size() && i < r.w.size(); ++i) {
        r.w[i] = words[i];
    }
    return r;
}

f32 EvalValue::AsF32() const {
    return std::bit_cast<f32>(w[0]);
}
f64 EvalValue::AsF64() const {
    return std::bit_cast<f64>(AsU64());
}

// Counts components: vectors give 2 to 4 and Opaque gives 8, the image descriptor words. Every
// other type gives 1, including U64 and F64, whose second word operator== handles separately.
u32 NumComponentsOf(Type type) {
    switch (type) {
    case Type::U32x2:
    case Type::F32x2:
    case Type::F16x2:
    case Type::F64x2:
        return 2;
    case Type::U32x3:
    case Type::F32x3:
    case Type::F16x3:
    case Type::F64x3:
        return 3;
    case Type::U32x4:
    case Type::F32x4:
    case Type::F16x4:
    case Type::F64x4:
        return 4;
    case Type::Opaque:
        return 8;
    default:
        return 1;
    }
}

u32 EvalValue::NumComponents() const {
    return NumComponentsOf(type);
}

bool EvalValue::operator==(const EvalValue& other) const {
    if (type != other.type) {
        return false;
    }
    // Equality is bitwise over the words the type uses. So +0.0 and -0.0 differ, and a NaN equals
    // the same NaN pattern. Words beyond the type's width are never compared, so leftover high
    // words do not matter.
    u32 words = NumComponents();
    if (type == Type::U64 || type == Type::F64) {
        words = 2;
    }
    for (u32 i = 0; i < words; ++i) {
        if (w[i] != other.w[i]) {
            return false;
        }
    }
    return true;
}

std::string EvalValue::ToString() const {
    switch (type) {
    case Type::Void:
        return "void";
    case Type::U1:
        return w[0] ? "true" : "false";
    case Type::U64:
        return fmt::format("{:#x}", AsU64());
    case Type::F64:
        return fmt::format("{}({:#x})", AsF64(), AsU64());
    case Type::F32:
        return fmt::format("{}({:#x})", AsF32(), w[0]);
    default:
        break;
    }
    // Scalars not handled above (U8, U16, F16, U32) print as hex of w[0]. Vectors print the type's
    // IR name followed by each word in hex.
    const u32 n = NumComponents();
    if (n == 1) {
        return fmt::format("{:#x}", w[0]);
    }
    std::string text = fmt::format("{}(", Shader::IR::NameOf(type));
    for (u32 i = 0; i < n; ++i) {
        text += fmt::format("{}{:#x}", i ? ", " : "", w[i]);
    }
    return text + ")";
}

// ---- float helpers ----------------------------------------------------------------------------

u16 F32ToF16(f32 value) {
    // Converts by hand with round-to-nearest-even, so the result does not depend on a host half
    // type. The sign moves from bit 31 to bit 15 and the exponent is rebiased from 127 to 15.
    const u32 bits = std::bit_cast<u32>(value);
    const u32 sign = (bits >> 16) & 0x8000u;
    const u32 exp = (bits >> 23) & 0xFF;
    u32 mant = bits & 0x7FFFFF;
    // Infinity keeps its sign. A NaN gets the quiet bit and keeps its top ten mantissa bits, so it
    // can never turn into infinity.
    if (exp == 0xFF) {
        if (mant == 0) {
            return static_cast<u16>(sign | 0x7C00u);
        }
        return static_cast<u16>(sign | 0x7E00u | (mant >> 13));
    }
    // e is the half-precision biased exponent. For 1.0f the exponent field is 127, so e = 15 and
    // the result is 15 << 10 = 0x3C00.
    const s32 e = static_cast<s32>(exp) - 127 + 15;
    if (e >= 31) {
        return static_cast<u16>(sign | 0x7C00u);
    }
    // e <= 0 means the value is below the smallest normal half. Values with e < -10 are less than
    // half of the smallest subnormal (2^-24), so they become signed zero.
    if (e <= 0) {
        if (e < -10) {
            return static_cast<u16>(sign);
        }
        mant |= 0x800000;
        // With the implicit bit restored, the significand is shifted so that one unit is 2^-24.
        // For 2^-15 (e = 0) the shift is 14 and 0x800000 >> 14 = 0x200, the subnormal 0x200 *
        // 2^-24. Dropped bits round to nearest even against half a unit.
        const u32 shift = static_cast<u32>(14 - e);
        u32 half = mant >> shift;
        const u32 rem = mant & ((1u << shift) - 1);
        const u32 halfway = 1u << (shift - 1);
        if (rem > halfway || (rem == halfway && (half & 1))) {
            ++half;
        }
        return static_cast<u16>(sign | half);
    }
    // Normal case: 13 of the 23 mantissa bits are dropped. 0x1000 is exactly half of the dropped
    // unit, so ties go to the even result.
    u32 half = (static_cast<u32>(e) << 10) | (mant >> 13);
    const u32 rem = mant & 0x1FFF;
    if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) {
        ++half; // may carry into the exponent, up to infinity: that is the right rounding
    }
    return static_cast<u16>(sign | half);
}

f32 F16ToF32(u16 value) {
    const u32 sign = (u32{value} & 0x8000u) << 16;
    const u32 exp = (value >> 10) & 0x1F;
    const u32 mant = value & 0x3FF;
    // Zero and subnormals: mant * 2^-24 is exact in f32. The sign is applied afterwards, so 0x8000
    // gives -0.0.
    if (exp == 0) {
        const f32 magnitude = std::ldexp(static_cast<f32>(mant), -24);
        return sign ? -magnitude : magnitude;
    }
    // Infinity and NaN map to the all-ones f32 exponent with the mantissa moved up 13 bits, so NaN
    // payloads survive.
    if (exp == 31) {
        return std::bit_cast<f32>(sign | 0x7F800000u | (mant << 13));
    }
    // Normal halves: the exponent is rebiased from 15 to 127 and the mantissa widened by 13 zero
    // bits. For example, 0x3C00 gives 1.0f.
    return std::bit_cast<f32>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

// Encodes a non-negative float into an unsigned small float with a 5-bit exponent (bias 15) and
// mantissa_bits mantissa bits, rounding with nearbyint in the default nearest-even mode.
u32 F32ToUfloat(f32 value, u32 mantissa_bits) {
    const u32 bits = std::bit_cast<u32>(value);
    // The format has no sign, so zero and anything with the sign bit set, negative NaNs included,
    // encode as 0.
    if (bits == 0 || (bits >> 31) != 0) {
        return 0;
    }
    // The all-ones exponent field: NaN adds mantissa 1, while infinity keeps mantissa 0.
    const u32 exp_inf = 31u << mantissa_bits;
    if (std::isnan(value)) {
        return exp_inf | 1;
    }
    if (std::isinf(value)) {
        return exp_inf;
    }
    const s32 e = static_cast<s32>((bits >> 23) & 0xFF) - 127;
    // Below 2^-14 the result is subnormal. The value is scaled so that one unit is
    // 2^-(mantissa_bits+14); with 6 bits, 2^-15 scales to 32. A value that rounds up to
    // 2^mantissa_bits is returned as the smallest normal: exponent field 1, mantissa 0.
    if (e <= -15) {
        const f32 scaled = std::ldexp(value, static_cast<int>(mantissa_bits) + 14);
        const u32 m = static_cast<u32>(std::nearbyint(scaled));
        return (m >> mantissa_bits) != 0 ? (1u << mantissa_bits) : m;
    }
    // m is the significand with its leading bit at position mantissa_bits, after rounding. For
    // example, 1.0 with 6 bits gives m = 64, exponent field 15 and encoding 0x3C0.
    u32 m =
        static_cast<u32>(std::nearbyint(std::ldexp(value, static_cast<int>(mantissa_bits) - e)));
    s32 exp = e;
    // Rounding can carry up to 2^(mantissa_bits+1), for example 1.999 with 6 bits. Halving m and
    // raising the exponent renormalises it without losing bits, since the dropped bit is zero.
    if (m >= (2u << mantissa_bits)) {
        m >>= 1;
        ++exp;
    }
    // Values too large for the format become infinity (not a wrapped exponent field).
    if (exp + 15 >= 31) {
        return exp_inf;
    }
    return (m & ((1u << mantissa_bits) - 1)) | (static_cast<u32>(exp + 15) << mantissa_bits);
}

f32 UfloatToF32(u32 value, u32 mantissa_bits) {
    // Fields are read back as F32ToUfloat wrote them: the exponent above mantissa_bits and the
    // mantissa below.
    const u32 e = (value >> mantissa_bits) & 0x1F;
    const u32 m = value & ((1u << mantissa_bits) - 1);
    if (e == 0) {
        return m ? std::ldexp(static_cast<f32>(m), -static_cast<int>(mantissa_bits + 14)) : 0.0f;
    }
    // Exponent 31 reuses the f32 infinity pattern with the small mantissa in its low bits, so a
    // nonzero mantissa reads back as NaN.
    if (e == 31) {
        return std::bit_cast<f32>(m | 0x7F800000u);
    }
    const f32 mf = static_cast<f32>(m);
    // Normal values decode as (1 + m / 2^mantissa_bits) * 2^(e - 15). For example, 0x3C0 with 6
    // bits gives 1.0, and exponent 0 above gives m * 2^-(mantissa_bits+14).
    return std::ldexp(1.0f + mf / static_cast<f32>(1u << mantissa_bits), static_cast<int>(e) - 15);
}

namespace {

bool IsDenormal(f32 x) {
    return std::fpclassify(x) == FP_SUBNORMAL;
}

// Holds the numeric state of one EvaluatePure call. flush selects denormal flushing of 32-bit
// floats; undefined records whether any step produced a value the IR leaves undefined. In and Out
// apply the same flush, to operands and to results, keeping the sign: -denormal becomes -0.0.
struct Ctx {
    bool flush;
    bool undefined;
    f32 In(f32 x) const {
        return flush && IsDenormal(x) ? std::copysign(0.0f, x) : x;
    }
    f32 Out(f32 x) const {
        return In(x);
    }
};

// For n of 32 or more the mask is all ones, which avoids shifting by the full width. Mask64 does
// the same at 64.
u32 Mask32(u32 n) {
    return n >= 32 ? ~0u : ((1u << n) - 1);
}
u64 Mask64(u32 n) {
    return n >= 64 ? ~u64{0} : ((u64{1} << n) - 1);
}

// Returns the index of the highest bit that differs from the sign bit, since negatives are
// inverted first. For example, 5 gives 2 and -2 gives 0, while 0 and -1 give -1 (all ones once
// cast to u32).
s32 FindSMsb(u32 value) {
    const u32 v = static_cast<s32>(value) < 0 ? ~value : value;
    return v == 0 ? -1 : 31 - std::countl_zero(v);
}

// Zero has no set bit and gives ~0u. Otherwise the result is the bit index, so 0x10 gives 4.
u32 FindUMsb(u32 value) {
    return value == 0 ? ~0u : static_cast<u32>(31 - std::countl_zero(value));
}

u32 FindILsb(u32 value) {
    return value == 0 ? ~0u : static_cast<u32>(std::countr_zero(value));
}

// std::fmin and std::fmax return the other operand when one is NaN, and NaN only when both are.
f32 FMin(f32 a, f32 b) {
    return std::fmin(a, b);
}
f32 FMax(f32 a, f32 b) {
    return std::fmax(a, b);
}

u32 SaturateF32ToS32(f64 x, bool& undefined) {
    if (std::isnan(x)) {
        undefined = true;
        return 0;
    }
    const f64 t = std::trunc(x);
    if (t >= 2147483648.0) {
        undefined = true;
        return 0x7FFFFFFF;
    }
    if (t < -2147483648.0) {
        undefined = true;
        return 0x80000000u;
    }
    return static_cast<u32>(static_cast<s32>(t));
}

// Values of 2^32 and above give 0xFFFFFFFF; those truncating to -1 or below give 0. Both cases are
// marked undefined. -0.5 truncates to -0.0, which is not below 0.0, so it converts to 0 without
// the mark.
u32 SaturateF32ToU32(f64 x, bool& undefined) {
    if (std::isnan(x)) {
        undefined = true;
        return 0;
    }
    const f64 t = std::trunc(x);
    if (t >= 4294967296.0) {
        undefined = true;
        return 0xFFFFFFFFu;
    }
    if (t < 0.0) {
        if (t <= -1.0) {
            undefined = true;
        }
        return 0;
    }
    return static_cast<u32>(t);
}

f32 RoundEven(f32 x) {
    return std::nearbyint(x);
}

// Clamps to [0, 1], then scales and rounds to even. For example, 0.5 with scale 255 is 127.5,
// giving 128. A NaN input becomes 0 because fmax drops it.
u32 PackUnorm(f32 x, f32 scale) {
    const f32 c = FMin(FMax(x, 0.0f), 1.0f);
    return static_cast<u32>(RoundEven(c * scale));
}
// Clamps to [-1, 1]. Negative results come back in two's complement, so callers must mask the
// field: -1.0 with scale 127 gives 0xFFFFFF81, field 0x81.
u32 PackSnorm(f32 x, f32 scale) {
    const f32 c = FMin(FMax(x, -1.0f), 1.0f);
    return static_cast<u32>(static_cast<s32>(RoundEven(c * scale)));
}
// The most negative code falls below -1 after scaling (0x80 in 8 bits is -128/127), so it is
// clamped to -1.
f32 UnpackSnorm(s32 v, f32 scale) {
    return FMax(static_cast<f32>(v) / scale, -1.0f);
}
// bits must be 1 to 32. The field is moved to the top and shifted back arithmetically, so 0xFFFF
// with 16 bits gives -1, and bits = 32 leaves the value as it is.
s32 SignExtend(u32 v, u32 bits) {
    const u32 shift = 32 - bits;
    return static_cast<s32>(v << shift) >> shift;
}

// Picks the major axis: +x gives 0, -x 1, +y 2, -y 3, +z 4, -z 5. Ties prefer z, then y, so (0.5,
// -0.9, 0.9) gives 4.
f32 CubeFaceIndex(f32 x, f32 y, f32 z) {
    const f32 ax = std::fabs(x);
    const f32 ay = std::fabs(y);
    const f32 az = std::fabs(z);
    if (az >= ax && az >= ay) {
        return z < 0.0f ? 5.0f : 4.0f;
    }
    if (ay >= ax) {
        return y < 0.0f ? 3.0f : 2.0f;
    }
    return x < 0.0f ? 1.0f : 0.0f;
}

// Tests the value's class against a mask with one bit per class. The bits are: 0 signalling NaN, 1
// quiet NaN, 2 negative infinity, 3 negative normal, 4 negative subnormal, 5 negative zero, 6
// positive zero, 7 positive subnormal, 8 positive normal, 9 positive infinity. For example, mask
// 0x3 matches any NaN.
bool CmpClass(f32 value, u32 mask) {
    const u32 bits = std::bit_cast<u32>(value);
    const bool neg = (bits >> 31) != 0;
    u32 cls;
    switch (std::fpclassify(value)) {
    case FP_NAN:
        cls = (bits & 0x400000u) ? 1 : 0; // quiet NaN bit 1, signalling bit 0
        break;
    case FP_INFINITE:
        cls = neg ? 2 : 9;
        break;
    case FP_NORMAL:
        cls = neg ? 3 : 8;
        break;
    case FP_SUBNORMAL:
        cls = neg ? 4 : 7;
        break;
    default:
        // Only zeros are left here, split by the sign bit.
        cls = neg ? 5 : 6;
        break;
    }
    return ((mask >> cls) & 1) != 0;
}

EvalValue Vec(Type type, std::initializer_list<u32> words) {
    return EvalValue::Vector(type, std::span<const u32>(words.begin(), words.size()));
}
// Stores the float bit patterns in order. Callers pass at most four values.
EvalValue VecF(Type type, std::initializer_list<f32> values) {
    EvalValue r;
    r.type = type;
    size_t i = 0;
    for (const f32 v : values) {
        r.w[i++] = std::bit_cast<u32>(v);
    }
    return r;
}

} // namespace

// One switch on the opcode computes the result from the argument words. The accessors below index
// args directly, so args must hold as many values as the opcode takes. undefined_out is written
// only when a result is returned; the nullopt exits leave it untouched.
std::optional<EvalValue> EvaluatePure(Opcode op, u64 flags, std::span<const EvalValue> args,
                                      bool flush_denorms, bool* undefined_out) {
    Ctx c{flush_denorms, false};
    const auto A = [&](size_t i) -> const EvalValue& { return args[i]; };
    const auto u = [&](size_t i) { return args[i].w[0]; };
    const auto s = [&](size_t i) { return static_cast<s32>(args[i].w[0]); };
    const auto u64_ = [&](size_t i) { return args[i].AsU64(); };
    // Reads a 32-bit float operand with flushing applied, so every float op built on f sees
    // flushed inputs.
    const auto f = [&](size_t i) {
        // Operands typed F64 in an F32 opcode (the trinary builders accept both) are narrowed.
        return args[i].type == Type::F64 ? static_cast<f32>(args[i].AsF64())
                                         : c.In(args[i].AsF32());
    };
    const auto d = [&](size_t i) { return args[i].AsF64(); };
    // F flushes a 32-bit result; the other wrappers only tag raw words with their type, so 64-bit
    // floats are never flushed.
    const auto F = [&](f32 v) { return EvalValue::F32(c.Out(v)); };
    const auto D = [](f64 v) { return EvalValue::F64(v); };
    const auto U = [](u32 v) { return EvalValue::U32(v); };
    const auto B = [](bool v) { return EvalValue::U1(v); };
    const auto Q = [](u64 v) { return EvalValue::U64(v); };

    std::optional<EvalValue> r;
    switch (op) {
    // ---- undefined values
    case Opcode::UndefU1:
        // Undefined values are given as zero, so runs are deterministic.
        r = B(false);
        break;
    case Opcode::UndefU8:
        r = EvalValue::U8(0);
        break;
    case Opcode::UndefU16:
        r = EvalValue::U16(0);
        break;
    case Opcode::UndefU32:
        r = U(0);
        break;
    case Opcode::UndefU32x2:
        r = Vec(Type::U32x2, {0, 0});
        break;
    case Opcode::UndefU32x3:
        r = Vec(Type::U32x3, {0, 0, 0});
        break;
    case Opcode::UndefU32x4:
        r = Vec(Type::U32x4, {0, 0, 0, 0});
        break;
    case Opcode::UndefF32:
        r = EvalValue::F32Bits(0);
        break;
    case Opcode::UndefU64:
        r = Q(0);
        break;

    // ---- composites
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x2:
    case Opcode::CompositeConstructF32x3:
    case Opcode::CompositeConstructF32x4: {
        EvalValue v;
        v.type = Shader::IR::TypeOf(op);
        // Each argument contributes its w[0], and the number of arguments decides how many
        // components are filled.
        for (size_t i = 0; i < args.size(); ++i) {
            v.w[i] = u(i);
        }
        r = v;
        break;
    }
    case Opcode::CompositeConstructU32x2x2:
    case Opcode::CompositeConstructF32x2x2:
        // Two 2-component vectors are concatenated into four words, first vector first.
        r = Vec(Shader::IR::TypeOf(op), {A(0).w[0], A(0).w[1], A(1).w[0], A(1).w[1]});
        break;
    case Opcode::CompositeExtractU32x2:
    case Opcode::CompositeExtractU32x3:
    case Opcode::CompositeExtractU32x4:
    case Opcode::CompositeExtractF32x2:
    case Opcode::CompositeExtractF32x3:
    case Opcode::CompositeExtractF32x4: {
        // args are (vector, index). An index past the vector's components returns nullopt instead
        // of reading an unused word. The result takes the opcode's scalar type.
        const u32 index = u(1);
        if (index >= A(0).NumComponents()) {
            return std::nullopt;
        }
        EvalValue v;
        v.type = Shader::IR::TypeOf(op);
        v.w[0] = A(0).w[index];
        r = v;
        break;
    }
    case Opcode::CompositeInsertU32x2:
    case Opcode::CompositeInsertU32x3:
    case Opcode::CompositeInsertU32x4:
    case Opcode::CompositeInsertF32x2:
    case Opcode::CompositeInsertF32x3:
    case Opcode::CompositeInsertF32x4: {
        // args are (vector, value, index). Copying the vector keeps the other components.
        EvalValue v = A(0);
        v.type = Shader::IR::TypeOf(op);
        const u32 index = u(2);
        if (index >= v.NumComponents()) {
            return std::nullopt;
        }
        v.w[index] = u(1);
        r = v;
        break;
    }
    case Opcode::CompositeShuffleU32x2:
    case Opcode::CompositeShuffleU32x3:
    case Opcode::CompositeShuffleU32x4:
    case Opcode::CompositeShuffleF32x2:
    case Opcode::CompositeShuffleF32x3:
    case Opcode::CompositeShuffleF32x4: {
        EvalValue v;
        v.type = Shader::IR::TypeOf(op);
        const u32 n = v.NumComponents();
        for (u32 i = 0; i < n; ++i) {
            // Indices 0..n-1 pick from the first vector and n..2n-1 from the second. For x2,
            // indices (3, 0) give {second.w[1], first.w[0]}. An index of 2n or more returns
            // nullopt.
            const u32 index = u(2 + i);
            if (index >= 2 * n) {
                return std::nullopt;
            }
            v.w[i] = index < n ? A(0).w[index] : A(1).w[index - n];
        }
        r = v;
        break;
    }

    // ---- select and bit casts
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
    case Opcode::SelectU64:
        // The whole chosen value is copied, so a U64 keeps both words. Only the type is reset, to
        // the opcode's result type.
        r = A(0).AsU1() ? A(1) : A(2);
        r->type = Shader::IR::TypeOf(op);
        break;
    case Opcode::BitCastU16F16:
        r = EvalValue::U16(static_cast<u16>(u(0)));
        break;
    case Opcode::BitCastF16U16:
        r = EvalValue::F16Bits(static_cast<u16>(u(0)));
        break;
    case Opcode::BitCastU32F32:
        r = U(u(0));
        break;
    case Opcode::BitCastF32U32:
        r = EvalValue::F32Bits(u(0));
        break;
    case Opcode::PackUint2x32:
        // The first component becomes the low word.
        r = Q(u64{A(0).w[0]} | (u64{A(0).w[1]} << 32));
        break;
    case Opcode::UnpackUint2x32:
    case Opcode::UnpackDouble2x32:
        // The double's two words come out low first, the same split as for U64.
        r = Vec(Type::U32x2, {A(0).w[0], A(0).w[1]});
        break;
    case Opcode::PackDouble2x32:
        r = EvalValue::F64(std::bit_cast<f64>(u64{A(0).w[0]} | (u64{A(0).w[1]} << 32)));
        break;

    // ---- packing
    case Opcode::PackUnorm2x16:
        // Packing reads raw float bits, so denormal flushing does not apply to packing inputs.
        r = U(PackUnorm(std::bit_cast<f32>(A(0).w[0]), 65535.0f) |
              (PackUnorm(std::bit_cast<f32>(A(0).w[1]), 65535.0f) << 16));
        break;
    case Opcode::UnpackUnorm2x16:
        r = VecF(Type::F32x2, {static_cast<f32>(u(0) & 0xFFFF) / 65535.0f,
                               static_cast<f32>(u(0) >> 16) / 65535.0f});
        break;
    case Opcode::PackSnorm2x16:
        // The low field is masked to 16 bits. The high field is shifted so its sign-extension bits
        // fall off the top. For example, -1.0 gives -32767, field 0x8001.
        r = U((PackSnorm(std::bit_cast<f32>(A(0).w[0]), 32767.0f) & 0xFFFF) |
              (PackSnorm(std::bit_cast<f32>(A(0).w[1]), 32767.0f) << 16));
        break;
    case Opcode::UnpackSnorm2x16:
        // Each half is sign-extended before scaling, so 0x8000 (-32768) clamps to -1.
        r = VecF(Type::F32x2, {UnpackSnorm(SignExtend(u(0) & 0xFFFF, 16), 32767.0f),
                               UnpackSnorm(SignExtend(u(0) >> 16, 16), 32767.0f)});
        break;
    case Opcode::PackUint2x16:
    case Opcode::PackSint2x16:
        // Only the low 16 bits of each component are kept; the shift drops the rest of the second
        // one.
        r = U((A(0).w[0] & 0xFFFF) | (A(0).w[1] << 16));
        break;
    case Opcode::UnpackUint2x16:
        r = Vec(Type::F32x2, {u(0) & 0xFFFF, u(0) >> 16});
        break;
    case Opcode::UnpackSint2x16:
        r = Vec(Type::F32x2, {static_cast<u32>(SignExtend(u(0) & 0xFFFF, 16)),
                              static_cast<u32>(SignExtend(u(0) >> 16, 16))});
        break;
    case Opcode::PackHalf2x16:
        // Each component rounds to half with nearest-even, and x lands in the low 16 bits.
        r = U(u32{F32ToF16(std::bit_cast<f32>(A(0).w[0]))} |
              (u32{F32ToF16(std::bit_cast<f32>(A(0).w[1]))} << 16));
        break;
    case Opcode::UnpackHalf2x16:
        r = VecF(Type::F32x2,
                 {F16ToF32(static_cast<u16>(u(0))), F16ToF32(static_cast<u16>(u(0) >> 16))});
        break;
    case Opcode::PackUnorm4x8:
    case Opcode::PackSnorm4x8: {
        u32 packed = 0;
        for (u32 i = 0; i < 4; ++i) {
            const f32 x = std::bit_cast<f32>(A(0).w[i]);
            const u32 byte =
                op == Opcode::PackUnorm4x8 ? PackUnorm(x, 255.0f) : PackSnorm(x, 127.0f);
            // Component i goes into byte i, x lowest. Snorm values are masked to 8 bits after
            // two's-complement packing.
            packed |= (byte & 0xFF) << (8 * i);
        }
        r = U(packed);
        break;
    }
    case Opcode::UnpackUnorm4x8:
    case Opcode::UnpackSnorm4x8:
    case Opcode::UnpackUint4x8:
    case Opcode::UnpackSint4x8: {
        EvalValue v;
        v.type = Type::F32x4;
        for (u32 i = 0; i < 4; ++i) {
            // Byte i becomes component i, lowest byte first. The uint and sint forms return
            // integer words; the others return float bits.
            const u32 byte = (u(0) >> (8 * i)) & 0xFF;
            switch (op) {
            case Opcode::UnpackUnorm4x8:
                v.w[i] = std::bit_cast<u32>(static_cast<f32>(byte) / 255.0f);
                break;
            case Opcode::UnpackSnorm4x8:
                v.w[i] = std::bit_cast<u32>(UnpackSnorm(SignExtend(byte, 8), 127.0f));
                break;
            case Opcode::UnpackUint4x8:
                v.w[i] = byte;
                break;
            default:
                v.w[i] = static_cast<u32>(SignExtend(byte, 8));
                break;
            }
        }
        r = v;
        break;
    }
    case Opcode::PackUint4x8:
    case Opcode::PackSint4x8:
        // The fourth component is not masked, but the shift by 24 keeps only its low byte.
        r = U((A(0).w[0] & 0xFF) | ((A(0).w[1] & 0xFF) << 8) | ((A(0).w[2] & 0xFF) << 16) |
              (A(0).w[3] << 24));
        break;
    case Opcode::PackUfloat10_11_11:
        // x and y use 6 mantissa bits (11-bit fields at bits 0 and 11), and z uses 5 mantissa bits
        // (a 10-bit field from bit 22). For example, 1.0 in x encodes as 0x3C0.
        r = U((F32ToUfloat(std::bit_cast<f32>(A(0).w[0]), 6) & 0x7FF) |
              ((F32ToUfloat(std::bit_cast<f32>(A(0).w[1]), 6) & 0x7FF) << 11) |
              (F32ToUfloat(std::bit_cast<f32>(A(0).w[2]), 5) << 22));
        break;
    case Opcode::UnpackUfloat10_11_11:
        r = VecF(Type::F32x3, {UfloatToF32(u(0) & 0x7FF, 6), UfloatToF32((u(0) >> 11) & 0x7FF, 6),
                               UfloatToF32(u(0) >> 22, 5)});
        break;
    case Opcode::PackUnorm2_10_10_10:
    case Opcode::PackSnorm2_10_10_10: {
        const bool unorm = op == Opcode::PackUnorm2_10_10_10;
        u32 fields[4];
        for (u32 i = 0; i < 4; ++i) {
            const f32 x = std::bit_cast<f32>(A(0).w[i]);
            // Unorm uses scale 1023 for the 10-bit fields and 3 for the 2-bit w; snorm uses 511
            // and 1.
            const f32 scale = unorm ? (i == 3 ? 3.0f : 1023.0f) : (i == 3 ? 1.0f : 511.0f);
            fields[i] = unorm ? PackUnorm(x, scale) : PackSnorm(x, scale);
        }
        r = U((fields[0] & 0x3FF) | ((fields[1] & 0x3FF) << 10) | ((fields[2] & 0x3FF) << 20) |
              (fields[3] << 30));
        break;
    }
    case Opcode::PackUint2_10_10_10:
    case Opcode::PackSint2_10_10_10:
        r = U((A(0).w[0] & 0x3FF) | ((A(0).w[1] & 0x3FF) << 10) | ((A(0).w[2] & 0x3FF) << 20) |
              (A(0).w[3] << 30));
        break;
    case Opcode::UnpackUnorm2_10_10_10:
    case Opcode::UnpackSnorm2_10_10_10:
    case Opcode::UnpackUint2_10_10_10:
    case Opcode::UnpackSint2_10_10_10: {
        EvalValue v;
        v.type = Type::F32x4;
        // x, y and z sit at bits 0, 10 and 20, and a 2-bit w sits at bit 30. Snorm w ranges from
        // -2 to 1 over scale 1, so -2 clamps to -1.
        constexpr u32 offsets[4] = {0, 10, 20, 30};
        constexpr u32 sizes[4] = {10, 10, 10, 2};
        for (u32 i = 0; i < 4; ++i) {
            const u32 field = (u(0) >> offsets[i]) & Mask32(sizes[i]);
            const s32 sfield = SignExtend(field, sizes[i]);
            switch (op) {
            case Opcode::UnpackUnorm2_10_10_10:
                v.w[i] = std::bit_cast<u32>(static_cast<f32>(field) / (i == 3 ? 3.0f : 1023.0f));
                break;
            case Opcode::UnpackSnorm2_10_10_10:
                v.w[i] = std::bit_cast<u32>(UnpackSnorm(sfield, i == 3 ? 1.0f : 511.0f));
                break;
            case Opcode::UnpackUint2_10_10_10:
                v.w[i] = field;
                break;
            default:
                v.w[i] = static_cast<u32>(sfield);
                break;
            }
        }
        r = v;
        break;
    }

    // ---- floating point, 32-bit
    case Opcode::FPAbs32:
        // Abs and Neg change only the sign bit, so NaN payloads pass through and no flushing
        // happens.
        r = EvalValue::F32Bits(u(0) & 0x7FFFFFFFu);
        break;
    case Opcode::FPNeg32:
        r = EvalValue::F32Bits(u(0) ^ 0x80000000u);
        break;
    case Opcode::FPAdd32:
        r = F(f(0) + f(1));
        break;
    case Opcode::FPSub32:
        r = F(f(0) - f(1));
        break;
    case Opcode::FPMul32:
        r = F(f(0) * f(1));
        break;
    case Opcode::FPDiv32:
        r = F(f(0) / f(1));
        break;
    case Opcode::FPFma32:
        // std::fma rounds once, so its result can differ from FPMul32 followed by FPAdd32.
        r = F(std::fma(f(0), f(1), f(2)));
        break;
    case Opcode::FPMax32:
        r = F(FMax(f(0), f(1)));
        break;
    case Opcode::FPMin32:
        r = F(FMin(f(0), f(1)));
        break;
    case Opcode::FPMinTri32:
        r = F(FMin(f(0), FMin(f(1), f(2))));
        break;
    case Opcode::FPMaxTri32:
        r = F(FMax(f(0), FMax(f(1), f(2))));
        break;
    // The median is computed as max(min(a, b), min(max(a, b), c)). For (3, 1, 2): m1 = 3, m2 = 2,
    // m3 = 1, and the result is 2.
    case Opcode::FPMedTri32: {
        const f32 m1 = FMax(f(0), f(1));
        const f32 m2 = FMin(m1, f(2));
        const f32 m3 = FMin(f(0), f(1));
        r = F(FMax(m3, m2));
        break;
    }
    case Opcode::FPRecip32:
        // IEEE division gives +infinity for 1/+0 and -infinity for 1/-0.
        r = F(1.0f / f(0));
        break;
    case Opcode::FPRecipSqrt32:
        // Rounds twice: once in the square root, then again in the division.
        r = F(1.0f / std::sqrt(f(0)));
        break;
    case Opcode::FPSqrt:
        r = F(std::sqrt(f(0)));
        break;
    case Opcode::FPSin:
        // The operand is multiplied by the constant in f32 before std::sin, so the product is
        // rounded first.
        r = F(std::sin(std::bit_cast<f32>(0x40C90FDBu) * f(0)));
        break;
    case Opcode::FPCos:
        r = F(std::cos(std::bit_cast<f32>(0x40C90FDBu) * f(0)));
        break;
    case Opcode::FPExp2:
        r = F(std::exp2(f(0)));
        break;
    case Opcode::FPLog2:
        r = F(std::log2(f(0)));
        break;
    case Opcode::FPPow:
        r = F(std::pow(f(0), f(1)));
        break;
    case Opcode::FPLdexp:
        // The exponent operand is read as signed, so 0xFFFFFFFF halves the value.
        r = F(std::ldexp(f(0), s(1)));
        break;
    case Opcode::FPSaturate32:
        // A NaN input saturates to 0, because fmax returns 0.0.
        r = F(FMin(FMax(f(0), 0.0f), 1.0f));
        break;
    case Opcode::FPClamp32:
        // Applies max, then min, so when lo > hi the result is hi.
        r = F(FMin(FMax(f(0), f(1)), f(2)));
        break;
    case Opcode::FPRoundEven32:
        r = F(RoundEven(f(0)));
        break;
    case Opcode::FPFloor32:
        r = F(std::floor(f(0)));
        break;
    case Opcode::FPCeil32:
        r = F(std::ceil(f(0)));
        break;
    case Opcode::FPTrunc32:
        r = F(std::trunc(f(0)));
        break;
    case Opcode::FPFract32:
        // For example, -0.25 gives 0.75, while infinity gives NaN (infinity minus infinity).
        r = F(f(0) - std::floor(f(0)));
        break;
    case Opcode::FPFrexpSig32: {
        int e = 0;
        // The significand lies in [0.5, 1) and keeps the sign. For example, 8.0 gives 0.5, with
        // exponent 4.
        r = F(std::frexp(f(0), &e));
        break;
    }
    case Opcode::FPFrexpExp32: {
        int e = 0;
        const f32 x = f(0);
        (void)std::frexp(x, &e);
        // Infinity and NaN give 0 because frexp's exponent is unspecified for them. Zero gives 0
        // from frexp itself.
        r = U(std::isfinite(x) ? static_cast<u32>(e) : 0);
        break;
    }
    case Opcode::FPOrdEqual32:
        r = B(f(0) == f(1));
        break;
    case Opcode::FPUnordEqual32:
        // Ordered compares are false on NaN by C++ rules. Unordered ones add the NaN case
        // explicitly or negate the opposite ordered compare. For example, UnordLessThan is !(a >=
        // b), which is true when either operand is NaN.
        r = B(f(0) == f(1) || std::isunordered(f(0), f(1)));
        break;
    case Opcode::FPOrdNotEqual32:
        // != alone is true for NaN, so ordered not-equal must exclude NaN explicitly.
        r = B(!std::isunordered(f(0), f(1)) && f(0) != f(1));
        break;
    case Opcode::FPUnordNotEqual32:
        r = B(f(0) != f(1));
        break;
    case Opcode::FPOrdLessThan32:
        r = B(f(0) < f(1));
        break;
    case Opcode::FPUnordLessThan32:
        r = B(!(f(0) >= f(1)));
        break;
    case Opcode::FPOrdGreaterThan32:
        r = B(f(0) > f(1));
        break;
    case Opcode::FPUnordGreaterThan32:
        r = B(!(f(0) <= f(1)));
        break;
    case Opcode::FPOrdLessThanEqual32:
        r = B(f(0) <= f(1));
        break;
    case Opcode::FPUnordLessThanEqual32:
        r = B(!(f(0) > f(1)));
        break;
    case Opcode::FPOrdGreaterThanEqual32:
        r = B(f(0) >= f(1));
        break;
    case Opcode::FPUnordGreaterThanEqual32:
        r = B(!(f(0) < f(1)));
        break;
    case Opcode::FPIsNan32:
        r = B(std::isnan(A(0).AsF32()));
        break;
    case Opcode::FPIsInf32:
        r = B(std::isinf(A(0).AsF32()));
        break;
    case Opcode::FPCmpClass32:
        // Reads the raw bits rather than f, so a denormal is classed as subnormal even when
        // flush_denorms is set.
        r = B(CmpClass(A(0).AsF32(), u(1)));
        break;

    // ---- floating point, 64-bit
    case Opcode::FPAbs64:
        // 64-bit float ops read and write full words and are never flushed.
        r = D(std::fabs(d(0)));
        break;
    case Opcode::FPNeg64:
        // Flips the sign bit of the pattern and retypes the result from U64 to F64.
        r = Q(u64_(0) ^ (u64{1} << 63));
        r->type = Type::F64;
        break;
    case Opcode::FPAdd64:
        r = D(d(0) + d(1));
        break;
    case Opcode::FPMul64:
        r = D(d(0) * d(1));
        break;
    case Opcode::FPDiv64:
        r = D(d(0) / d(1));
        break;
    case Opcode::FPFma64:
        r = D(std::fma(d(0), d(1), d(2)));
        break;
    case Opcode::FPMax64:
        r = D(std::fmax(d(0), d(1)));
        break;
    case Opcode::FPMin64:
        r = D(std::fmin(d(0), d(1)));
        break;
    case Opcode::FPRecip64:
        r = D(1.0 / d(0));
        break;
    case Opcode::FPRecipSqrt64:
        r = D(1.0 / std::sqrt(d(0)));
        break;
    case Opcode::FPSaturate64:
        r = D(std::fmin(std::fmax(d(0), 0.0), 1.0));
        break;
    case Opcode::FPClamp64:
        r = D(std::fmin(std::fmax(d(0), d(1)), d(2)));
        break;
    case Opcode::FPRoundEven64:
        r = D(std::nearbyint(d(0)));
        break;
    case Opcode::FPFloor64:
        r = D(std::floor(d(0)));
        break;
    case Opcode::FPCeil64:
        r = D(std::ceil(d(0)));
        break;
    case Opcode::FPTrunc64:
        r = D(std::trunc(d(0)));
        break;
    case Opcode::FPFract64:
        r = D(d(0) - std::floor(d(0)));
        break;
    case Opcode::FPFrexpSig64: {
        int e = 0;
        r = D(std::frexp(d(0), &e));
        break;
    }
    case Opcode::FPFrexpExp64: {
        int e = 0;
        (void)std::frexp(d(0), &e);
        // As in the 32-bit case, a non-finite input gives exponent 0.
        r = U(std::isfinite(d(0)) ? static_cast<u32>(e) : 0);
        break;
    }
    case Opcode::FPOrdEqual64:
        r = B(d(0) == d(1));
        break;
    case Opcode::FPUnordEqual64:
        r = B(d(0) == d(1) || std::isunordered(d(0), d(1)));
        break;
    case Opcode::FPOrdNotEqual64:
        r = B(!std::isunordered(d(0), d(1)) && d(0) != d(1));
        break;
    case Opcode::FPUnordNotEqual64:
        r = B(d(0) != d(1));
        break;
    case Opcode::FPOrdLessThan64:
        r = B(d(0) < d(1));
        break;
    case Opcode::FPUnordLessThan64:
        r = B(!(d(0) >= d(1)));
        break;
    case Opcode::FPOrdGreaterThan64:
        r = B(d(0) > d(1));
        break;
    case Opcode::FPUnordGreaterThan64:
        r = B(!(d(0) <= d(1)));
        break;
    case Opcode::FPOrdLessThanEqual64:
        r = B(d(0) <= d(1));
        break;
    case Opcode::FPUnordLessThanEqual64:
        r = B(!(d(0) > d(1)));
        break;
    case Opcode::FPOrdGreaterThanEqual64:
        r = B(d(0) >= d(1));
        break;
    case Opcode::FPUnordGreaterThanEqual64:
        r = B(!(d(0) < d(1)));
        break;
    case Opcode::FPIsNan64:
        r = B(std::isnan(d(0)));
        break;
    case Opcode::FPIsInf64:
        r = B(std::isinf(d(0)));
        break;

    // ---- integers
    case Opcode::IAdd32:
        r = U(u(0) + u(1));
        break;
    case Opcode::IAdd64:
        r = Q(u64_(0) + u64_(1));
        break;
    case Opcode::IAddCarry32: {
        // Returns {sum, carry}. For example, 0xFFFFFFFF + 2 gives {1, 1}.
        const u64 sum = u64{u(0)} + u64{u(1)};
        r = Vec(Type::U32x2, {static_cast<u32>(sum), static_cast<u32>(sum >> 32)});
        break;
    }
    case Opcode::ISub32:
        r = U(u(0) - u(1));
        break;
    case Opcode::ISub64:
        r = Q(u64_(0) - u64_(1));
        break;
    case Opcode::IMul32:
        r = U(u(0) * u(1));
        break;
    case Opcode::IMul64:
        r = Q(u64_(0) * u64_(1));
        break;
    case Opcode::SMulHi:
        // Takes the high word of the full 64-bit signed product. For example, -1 * 1 gives
        // 0xFFFFFFFF.
        r = U(static_cast<u32>((s64{s(0)} * s64{s(1)}) >> 32));
        break;
    case Opcode::UMulHi:
        r = U(static_cast<u32>((u64{u(0)} * u64{u(1)}) >> 32));
        break;
    case Opcode::UDiv32:
        // Division by zero gives all ones and marks the result undefined. UMod, SDiv and SMod do
        // the same.
        if (u(1) == 0) {
            c.undefined = true;
            r = U(~0u);
        } else {
            r = U(u(0) / u(1));
        }
        break;
    case Opcode::UMod32:
        if (u(1) == 0) {
            c.undefined = true;
            r = U(~0u);
        } else {
            r = U(u(0) % u(1));
        }
        break;
    case Opcode::SDiv32:
        if (s(1) == 0) {
            c.undefined = true;
            r = U(~0u);
        } else if (s(1) == -1) {
            // Division by -1 is done as an unsigned negation. This avoids the overflowing INT_MIN
            // / -1 in C++ and gives 0x80000000 for that input.
            r = U(0u - u(0));
        } else {
            r = U(static_cast<u32>(s(0) / s(1)));
        }
        break;
    case Opcode::SMod32:
        if (s(1) == 0) {
            c.undefined = true;
            r = U(~0u);
        } else if (s(1) == -1) {
            // x mod -1 is always 0. Handling it here avoids INT_MIN % -1.
            r = U(0);
        } else {
            // OpSMod: the remainder takes the sign of the divisor.
            s32 rem = s(0) % s(1);
            // C++ % truncates toward zero. When the remainder's sign differs from the divisor's,
            // the divisor is added: -7 mod 3 is -1 + 3 = 2, and 7 mod -3 is 1 - 3 = -2.
            if (rem != 0 && ((rem < 0) != (s(1) < 0))) {
                rem += s(1);
            }
            r = U(static_cast<u32>(rem));
        }
        break;
    case Opcode::INeg32:
        r = U(0u - u(0));
        break;
    case Opcode::INeg64:
        r = Q(u64{0} - u64_(0));
        break;
    case Opcode::IAbs32:
        // INT_MIN has no positive counterpart, so it stays 0x80000000.
        r = U(s(0) < 0 ? 0u - u(0) : u(0));
        break;
    case Opcode::ShiftLeftLogical32:
        // Shift counts are reduced modulo the width, so a count of 33 shifts by 1.
        r = U(u(0) << (u(1) & 31));
        break;
    case Opcode::ShiftLeftLogical64:
        r = Q(u64_(0) << (u(1) & 63));
        break;
    case Opcode::ShiftRightLogical32:
        r = U(u(0) >> (u(1) & 31));
        break;
    case Opcode::ShiftRightLogical64:
        r = Q(u64_(0) >> (u(1) & 63));
        break;
    case Opcode::ShiftRightArithmetic32:
        // Signed right shift is arithmetic in C++20 and copies the sign bit.
        r = U(static_cast<u32>(s(0) >> (u(1) & 31)));
        break;
    case Opcode::ShiftRightArithmetic64:
        r = Q(static_cast<u64>(static_cast<s64>(u64_(0)) >> (u(1) & 63)));
        break;
    case Opcode::BitwiseAnd32:
        r = U(u(0) & u(1));
        break;
    case Opcode::BitwiseAnd64:
        r = Q(u64_(0) & u64_(1));
        break;
    case Opcode::BitwiseOr32:
        r = U(u(0) | u(1));
        break;
    case Opcode::BitwiseOr64:
        r = Q(u64_(0) | u64_(1));
        break;
    case Opcode::BitwiseXor32:
        r = U(u(0) ^ u(1));
        break;
    case Opcode::BitwiseXor64:
        r = Q(u64_(0) ^ u64_(1));
        break;
    case Opcode::BitwiseNot32:
        r = U(~u(0));
        break;
    case Opcode::BitwiseNot64:
        r = Q(~u64_(0));
        break;
    case Opcode::BitFieldInsert32: {
        // args are (base, insert, offset, count). A count of 0 returns base unchanged and is not
        // treated as undefined.
        const u32 offset = u(2);
        const u32 count = u(3);
        if (count == 0) {
            r = U(u(0));
            break;
        }
        // A field reaching past bit 31 is marked undefined but still computed. The offset is taken
        // mod 32 and mask bits above 31 fall off, so offset 30 with count 4 inserts only two bits.
        if (offset >= 32 || count > 32 || offset + count > 32) {
            c.undefined = true;
        }
        const u32 o = offset & 31;
        const u32 mask = Mask32(count) << o;
        // For example, base 0, insert 0xF, offset 4 and count 4 give 0xF0.
        r = U((u(0) & ~mask) | ((u(1) << o) & mask));
        break;
    }
    case Opcode::BitFieldInsert64: {
        const u32 offset = u(2);
        const u32 count = u(3);
        if (count == 0) {
            r = Q(u64_(0));
            break;
        }
        // Same rules as the 32-bit form, with a limit of 64 and the offset taken mod 64.
        if (offset >= 64 || count > 64 || offset + count > 64) {
            c.undefined = true;
        }
        const u32 o = offset & 63;
        const u64 mask = Mask64(count) << o;
        r = Q((u64_(0) & ~mask) | ((u64_(1) << o) & mask));
        break;
    }
    case Opcode::BitFieldUExtract:
    case Opcode::BitFieldSExtract: {
        // args are (value, offset, count). A count of 0 gives 0.
        const u32 offset = u(1);
        const u32 count = u(2);
        if (count == 0) {
            r = U(0);
            break;
        }
        if (offset >= 32 || count > 32 || offset + count > 32) {
            c.undefined = true;
        }
        const u32 o = offset & 31;
        // n is cut so the field never reads past bit 31, and it is at least 1, as SignExtend
        // needs. For example, 0x00000F00 with offset 8 and count 4 gives 0xF unsigned and
        // 0xFFFFFFFF signed.
        const u32 n = std::min(count, 32 - o);
        const u32 field = (u(0) >> o) & Mask32(n);
        r = U(op == Opcode::BitFieldSExtract ? static_cast<u32>(SignExtend(field, n)) : field);
        break;
    }
    case Opcode::BitReverse32:
        // Moves bits out of the bottom of v into the bottom of out while out shifts up, so 1
        // becomes 0x80000000.
        r = U([&] {
            u32 v = u(0);
            u32 out = 0;
            for (u32 i = 0; i < 32; ++i) {
                out = (out << 1) | (v & 1);
                v >>= 1;
            }
            return out;
        }());
        break;
    case Opcode::BitCount32:
        r = U(static_cast<u32>(std::popcount(u(0))));
        break;
    case Opcode::BitCount64:
        r = U(static_cast<u32>(std::popcount(u64_(0))));
        break;
    case Opcode::FindSMsb32:
        r = U(static_cast<u32>(FindSMsb(u(0))));
        break;
    case Opcode::FindUMsb32:
        r = U(FindUMsb(u(0)));
        break;
    case Opcode::FindUMsb64: {
        // Checks the high word first: a set bit there gives its index plus 32. Otherwise the low
        // word decides, and if both are zero the result is ~0u.
        const u32 hi = FindUMsb(A(0).w[1]);
        r = U(hi != ~0u ? hi + 32 : FindUMsb(A(0).w[0]));
        break;
    }
    case Opcode::FindILsb32:
        r = U(FindILsb(u(0)));
        break;
    case Opcode::FindILsb64: {
        // Checks the low word first, mirroring FindUMsb64. For example, lo 0 and hi 1 give 32.
        const u32 lo = FindILsb(A(0).w[0]);
        const u32 hi = FindILsb(A(0).w[1]);
        r = U(lo != ~0u ? lo : (hi != ~0u ? hi + 32 : ~0u));
        break;
    }
    case Opcode::SMin32:
        r = U(static_cast<u32>(std::min(s(0), s(1))));
        break;
    case Opcode::UMin32:
        r = U(std::min(u(0), u(1)));
        break;
    case Opcode::SMax32:
        r = U(static_cast<u32>(std::max(s(0), s(1))));
        break;
    case Opcode::UMax32:
        r = U(std::max(u(0), u(1)));
        break;
    case Opcode::SMinTri32:
        r = U(static_cast<u32>(std::min(s(0), std::min(s(1), s(2)))));
        break;
    case Opcode::UMinTri32:
        r = U(std::min(u(0), std::min(u(1), u(2))));
        break;
    case Opcode::SMaxTri32:
        r = U(static_cast<u32>(std::max(s(0), std::max(s(1), s(2)))));
        break;
    case Opcode::UMaxTri32:
        r = U(std::max(u(0), std::max(u(1), u(2))));
        break;
    case Opcode::SMedTri32:
        // Uses the same median form as FPMedTri32, on signed values.
        r = U(
            static_cast<u32>(std::max(std::min(s(0), s(1)), std::min(std::max(s(0), s(1)), s(2)))));
        break;
    case Opcode::UMedTri32:
        r = U(std::max(std::min(u(0), u(1)), std::min(std::max(u(0), u(1)), u(2))));
        break;
    case Opcode::SClamp32:
        // Applies max, then min, so lo > hi gives hi.
        r = U(static_cast<u32>(std::min(std::max(s(0), s(1)), s(2))));
        break;
    case Opcode::UClamp32:
        r = U(std::min(std::max(u(0), u(1)), u(2)));
        break;
    case Opcode::SLessThan32:
        r = B(s(0) < s(1));
        break;
    case Opcode::SLessThan64:
        r = B(static_cast<s64>(u64_(0)) < static_cast<s64>(u64_(1)));
        break;
    case Opcode::ULessThan32:
        r = B(u(0) < u(1));
        break;
    case Opcode::ULessThan64:
        r = B(u64_(0) < u64_(1));
        break;
    case Opcode::IEqual32:
        r = B(u(0) == u(1));
        break;
    case Opcode::IEqual64:
        r = B(u64_(0) == u64_(1));
        break;
    case Opcode::SLessThanEqual32:
        r = B(s(0) <= s(1));
        break;
    case Opcode::SLessThanEqual64:
        r = B(static_cast<s64>(u64_(0)) <= static_cast<s64>(u64_(1)));
        break;
    case Opcode::ULessThanEqual32:
        r = B(u(0) <= u(1));
        break;
    case Opcode::ULessThanEqual64:
        r = B(u64_(0) <= u64_(1));
        break;
    case Opcode::SGreaterThan32:
        r = B(s(0) > s(1));
        break;
    case Opcode::SGreaterThan64:
        r = B(static_cast<s64>(u64_(0)) > static_cast<s64>(u64_(1)));
        break;
    case Opcode::UGreaterThan32:
        r = B(u(0) > u(1));
        break;
    case Opcode::UGreaterThan64:
        r = B(u64_(0) > u64_(1));
        break;
    case Opcode::INotEqual32:
        r = B(u(0) != u(1));
        break;
    case Opcode::INotEqual64:
        r = B(u64_(0) != u64_(1));
        break;
    case Opcode::SGreaterThanEqual32:
        r = B(s(0) >= s(1));
        break;
    case Opcode::SGreaterThanEqual64:
        r = B(static_cast<s64>(u64_(0)) >= static_cast<s64>(u64_(1)));
        break;
    case Opcode::UGreaterThanEqual32:
        r = B(u(0) >= u(1));
        break;
    case Opcode::UGreaterThanEqual64:
        r = B(u64_(0) >= u64_(1));
        break;

    // ---- logic
    case Opcode::LogicalOr:
        // Logical ops treat any nonzero w[0] as true.
        r = B(A(0).AsU1() || A(1).AsU1());
        break;
    case Opcode::LogicalAnd:
        r = B(A(0).AsU1() && A(1).AsU1());
        break;
    case Opcode::LogicalXor:
        r = B(A(0).AsU1() != A(1).AsU1());
        break;
    case Opcode::LogicalNot:
        r = B(!A(0).AsU1());
        break;

    // ---- conversions
    case Opcode::ConvertS32F32:
        // The operand goes through f, so it is flushed first, then widened to f64 for the shared
        // saturating conversion.
        r = U(SaturateF32ToS32(f(0), c.undefined));
        break;
    case Opcode::ConvertS32F64:
        r = U(SaturateF32ToS32(d(0), c.undefined));
        break;
    case Opcode::ConvertU32F32:
        r = U(SaturateF32ToU32(f(0), c.undefined));
        break;
    case Opcode::ConvertF16F32:
        // The f32 input is flushed before it is rounded to half.
        r = EvalValue::F16Bits(F32ToF16(f(0)));
        break;
    case Opcode::ConvertF32F16:
        // Every half value, including half subnormals, is a normal or zero f32, so the result
        // flush never changes them.
        r = F(F16ToF32(static_cast<u16>(u(0))));
        break;
    case Opcode::ConvertF32F64:
        // Narrowing rounds to nearest, then the result is flushed if it is an f32 denormal.
        r = F(static_cast<f32>(d(0)));
        break;
    case Opcode::ConvertF64F32:
        r = D(static_cast<f64>(f(0)));
        break;
    case Opcode::ConvertF32S32:
        // Integers beyond 2^24 round to the nearest f32. For example, 16777217 gives 16777216.
        r = F(static_cast<f32>(s(0)));
        break;
    case Opcode::ConvertF32U32:
        r = F(static_cast<f32>(u(0)));
        break;
    case Opcode::ConvertF64S32:
        r = D(static_cast<f64>(s(0)));
        break;
    case Opcode::ConvertF64U32:
        r = D(static_cast<f64>(u(0)));
        break;
    case Opcode::ConvertF32U16:
        // Only the low 16 bits are converted.
        r = F(static_cast<f32>(u(0) & 0xFFFF));
        break;
    case Opcode::ConvertU16U32:
        r = EvalValue::U16(static_cast<u16>(u(0)));
        break;
    case Opcode::ConvertU32U16:
        r = U(u(0) & 0xFFFF);
        break;
    case Opcode::ConvertU64U32:
        r = Q(u(0));
        break;
    case Opcode::ConvertU8U32:
        r = EvalValue::U8(static_cast<u8>(u(0)));
        break;
    case Opcode::ConvertU32U8:
        r = U(u(0) & 0xFF);
        break;
    case Opcode::ConvertS32S8:
        // Sign-extends the low byte. For example, 0x80 gives 0xFFFFFF80.
        r = U(static_cast<u32>(SignExtend(u(0) & 0xFF, 8)));
        break;
    case Opcode::ConvertS32S16:
        r = U(static_cast<u32>(SignExtend(u(0) & 0xFFFF, 16)));
        break;

    case Opcode::CubeFaceIndex:
        // Reads the three components as raw f32 bits and returns the face number as a float.
        r = EvalValue::F32(CubeFaceIndex(std::bit_cast<f32>(A(0).w[0]),
                                         std::bit_cast<f32>(A(0).w[1]),
                                         std::bit_cast<f32>(A(0).w[2])));
        break;

    default:
        // Every other opcode returns nullopt without touching undefined_out.
        return std::nullopt;
    }
    (void)flags;
    if (undefined_out != nullptr) {
        *undefined_out = c.undefined;
    }
    // r always holds a value here, because each case above either sets it or returns early.
    return r;
}

} // namespace Kv8Test
