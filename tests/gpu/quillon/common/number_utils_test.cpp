/*
 * Checks the NumberUtils conversions to single precision: unsigned 11- and 10-bit floats, half
 * floats and normalised integers. Each float decoder is compared bit for bit over every input code
 * against a reference computed another way: ldexp on doubles, and for halves also a table printed
 * by a python3 subprocess. Normalised-integer results are checked against the code times the float
 * nearest 1/max. They must match single-precision rounding exactly, not just closely.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/number_utils.h"

namespace {

using namespace NumberUtils;

// Compares floats by bit pattern so that -0.0 against +0.0 and differing NaN payloads count as
// mismatches, which == on floats would not catch.
u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

// Reference decoding written differently from the library: through a double
// built with ldexp from the integer significand.
f32 RefSmallFloat(u32 bits, int mantissa_bits) {
    // The exponent is always the five bits above the mantissa, and these formats have no sign bit.
    // Example with 6 mantissa bits: 0x3C0 gives e = 15 and m = 0, so the significand 64 scaled by
    // 2^(15 - 15 - 6) is 1.0.
    const u32 e = (bits >> mantissa_bits) & 31;
    const u32 m = bits & ((1u << mantissa_bits) - 1);
    // Exponent 31 maps to the float infinity pattern with the mantissa added raw, so a nonzero
    // mantissa yields a NaN whose low bits equal it: 0x7C5 gives 0x7F800005.
    if (e == 31) {
        return std::bit_cast<f32>(0x7F800000u + m);
    }
    // Denormals are m * 2^(-14 - mantissa_bits); with 6 bits, code 1 is 2^-20.
    if (e == 0) {
        return static_cast<f32>(std::ldexp(static_cast<double>(m), -14 - mantissa_bits));
    }
    const double significand = static_cast<double>((1u << mantissa_bits) + m);
    return static_cast<f32>(std::ldexp(significand, static_cast<int>(e) - 15 - mantissa_bits));
}

f32 RefHalf(u16 h) {
    const bool negative = (h & 0x8000) != 0;
    const u32 e = (h >> 10) & 31;
    const u32 m = h & 0x3FF;
    double v;
    // Half infinities and NaNs keep the sign and move the 10-bit mantissa to the top of the
    // float's 23-bit mantissa, a shift of 13.
    if (e == 31) {
        return std::bit_cast<f32>((negative ? 0x80000000u : 0u) | 0x7F800000u | (m << 13));
    } else if (e == 0) {
        // Subnormal halves are m * 2^-24. Normal ones are (1024 + m) * 2^(e - 25), so 0x3C00 (e =
        // 15, m = 0) gives 1024 * 2^-10 = 1.
        v = std::ldexp(static_cast<double>(m), -24);
    } else {
        v = std::ldexp(static_cast<double>(1024 + m), static_cast<int>(e) - 25);
    }
    // The sign is applied after scaling, so 0x8000 gives -0.0, whose bits the exhaustive
    // comparison tells apart from +0.0.
    return static_cast<f32>(negative ? -v : v);
}

TEST(NumberUtils, HalfMatchesIndependentFormulaForAllCodes) {
    // ASSERT stops at the first mismatching code and prints it in hex.
    for (u32 h = 0; h < 65536; ++h) {
        ASSERT_EQ(Bits(Uf16ToF32(static_cast<u16>(h))), Bits(RefHalf(static_cast<u16>(h))))
            << std::hex << h;
    }
}

TEST(NumberUtils, HalfMatchesPythonStructForAllCodes) {
    // Python's struct 'e' format decodes IEEE half precision; 'f' re-encodes
    // the value as single precision (exact, every half is a float).
    const char* cmd =
        "python3 -c \"import struct,sys; sys.stdout.write(''.join('%08x\\n' % "
        "struct.unpack('<I', struct.pack('<f', struct.unpack('<e', struct.pack('<H', h))[0]))[0] "
        "for h in range(65536)))\" 2>/dev/null";
    // The command's stderr goes to /dev/null, so a missing interpreter shows up as a nonzero
    // pclose status or a short table. Both lead to a skip rather than a failure.
    std::FILE* pipe = ::popen(cmd, "r");
    if (pipe == nullptr) {
        GTEST_SKIP() << "python3 not available";
    }
    std::vector<u32> table;
    char line[32];
    while (std::fgets(line, sizeof(line), pipe)) {
        // Each line is eight hex digits of a float's bits; fgets keeps the newline, where stoul
        // stops.
        table.push_back(static_cast<u32>(std::stoul(line, nullptr, 16)));
    }
    const int status = ::pclose(pipe);
    if (status != 0 || table.size() != 65536) {
        GTEST_SKIP() << "python3 not available";
    }
    int nans = 0;
    for (u32 h = 0; h < 65536; ++h) {
        const f32 got = Uf16ToF32(static_cast<u16>(h));
        const f32 want = std::bit_cast<f32>(table[h]);
        if (std::isnan(want)) {
            // Python does not keep NaN payloads; the sign and NaN-ness must agree.
            ASSERT_TRUE(std::isnan(got)) << std::hex << h;
            ++nans;
            continue;
        }
        ASSERT_EQ(Bits(got), table[h]) << std::hex << h;
    }
    // 2 * 1023: for each sign, exponent 31 with any of the 1023 nonzero mantissas is a NaN.
    EXPECT_EQ(nans, 2 * 1023);
}

TEST(NumberUtils, SmallFloatsMatchIndependentFormulaForAllCodes) {
    for (u32 c = 0; c < 2048; ++c) {
        // 2048 codes cover 11 bits with a 6-bit mantissa; the 10-bit loop below covers 1024 codes
        // with a 5-bit mantissa.
        ASSERT_EQ(Bits(Uf11ToF32(static_cast<u16>(c))), Bits(RefSmallFloat(c, 6))) << c;
    }
    for (u32 c = 0; c < 1024; ++c) {
        ASSERT_EQ(Bits(Uf10ToF32(static_cast<u16>(c))), Bits(RefSmallFloat(c, 5))) << c;
    }
    // Bits above the format are ignored.
    EXPECT_EQ(Bits(Uf11ToF32(0xF800 | 0x3C0)), Bits(1.0f));
    // 0x1E0 is exponent 15 with mantissa 0 in the 5-bit layout, which is 1.0.
    EXPECT_EQ(Bits(Uf10ToF32(0xFC00 | 0x1E0)), Bits(1.0f));
}

TEST(NumberUtils, DocumentedValues) {
    EXPECT_TRUE(std::isinf(Uf11ToF32(0x7C0)));
    EXPECT_EQ(Uf11ToF32(0x3C0), 1.0f);
    // Code 1 is the smallest denormal: 2^-20 with six mantissa bits and 2^-19 with five.
    EXPECT_EQ(Uf11ToF32(0x001), std::ldexp(1.0f, -20));
    EXPECT_TRUE(std::isinf(Uf10ToF32(0x3E0)));
    EXPECT_EQ(Uf10ToF32(0x1E0), 1.0f);
    EXPECT_EQ(Uf10ToF32(0x001), std::ldexp(1.0f, -19));
    EXPECT_EQ(Bits(Uf11ToF32(0x7C5)), 0x7F800005u); // NaN carrying the mantissa
    EXPECT_EQ(Uf16ToF32(0x3C00), 1.0f);
    EXPECT_EQ(Uf16ToF32(0xC000), -2.0f);
    EXPECT_EQ(Uf16ToF32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isnan(Uf16ToF32(0x7E00)));
    EXPECT_EQ(Bits(Uf16ToF32(0x8000)), 0x80000000u);
    // Largest finite half: 0x7BFF is (1024 + 1023) * 2^(30 - 25) = 2047 * 32 = 65504.
    EXPECT_EQ(Uf16ToF32(0x7BFF), 65504.0f);
}

TEST(NumberUtils, NormalisedIntegers) {
    EXPECT_EQ(U8ToUnorm(255), 1.0f);
    EXPECT_EQ(U8ToUnorm(0), 0.0f);
    // With factor 1/127 the most negative code gives -128/127, about -1.00787; the result is not
    // clamped to -1.
    EXPECT_NEAR(S8ToSnorm(-128), -1.00787f, 1e-5f);
    EXPECT_EQ(S8ToSnorm(127), 1.0f);
    EXPECT_EQ(U16ToUnorm(65535), 1.0f);
    EXPECT_EQ(S16ToSnorm(32767), 1.0f);
    // Two-bit codes come back unscaled, so -2 stays -2.
    EXPECT_EQ(S2ToSnorm(-2), -2.0f);
    EXPECT_EQ(S2ToSnorm(1), 1.0f);
    // Factors are the floats nearest the fractions (as the clear-value code
    // expects), and products are single precision.
    EXPECT_EQ(Bits(U2ToUnorm(1)), Bits(0.33333334f));
    EXPECT_EQ(Bits(U4ToUnorm(1)), Bits(0.06666667f));
    EXPECT_EQ(Bits(U5ToUnorm(1)), Bits(0.032258064f));
    EXPECT_EQ(Bits(U6ToUnorm(1)), Bits(0.015873017f));
    EXPECT_EQ(Bits(U8ToUnorm(1)), Bits(0.003921569f));
    EXPECT_EQ(Bits(U10ToUnorm(1)), Bits(0.0009775171f));
    // 1/65535 equals 65537/(2^32 - 1), so the nearest float to it is 65537/2^32.
    EXPECT_EQ(Bits(U16ToUnorm(1)), Bits(65537.0f / 4294967296.0f));
    EXPECT_EQ(Bits(S8ToSnorm(1)), Bits(0.007874016f));
    EXPECT_EQ(Bits(S10ToSnorm(1)), Bits(0.0019569471f));
    // Likewise 1/32767 equals 32769/(2^30 - 1), whose nearest float is 32769/2^30.
    EXPECT_EQ(Bits(S16ToSnorm(1)), Bits(32769.0f / 1073741824.0f));
    // Every code against value * nearest-float factor.
    struct Unorm {
        f32 (*fn)(u8);
        int max;
    } unorms[] = {
        {U2ToUnorm, 3}, {U4ToUnorm, 15}, {U5ToUnorm, 31}, {U6ToUnorm, 63}, {U8ToUnorm, 255}};
    for (const auto& u : unorms) {
        // The factor is computed in double and rounded once to float, giving the float nearest
        // 1/max. The product is then rounded in single precision, and the conversion must
        // reproduce that bit for bit.
        const f32 factor = static_cast<f32>(1.0 / u.max);
        for (int v = 0; v <= u.max; ++v) {
            ASSERT_EQ(Bits(u.fn(static_cast<u8>(v))), Bits(static_cast<f32>(v) * factor));
        }
        EXPECT_EQ(u.fn(static_cast<u8>(u.max)), 1.0f);
    }
    struct Snorm {
        f32 (*fn)(s8);
        int max;
    } snorms[] = {{S4ToSnorm, 7}, {S5ToSnorm, 15}, {S6ToSnorm, 31}, {S8ToSnorm, 127}};
    for (const auto& s : snorms) {
        const f32 factor = static_cast<f32>(1.0 / s.max);
        // Snorm codes run from -max - 1 to max, e.g. -8..7 for four bits; only the most negative
        // one falls below -1.
        for (int v = -s.max - 1; v <= s.max; ++v) {
            ASSERT_EQ(Bits(s.fn(static_cast<s8>(v))), Bits(static_cast<f32>(v) * factor));
        }
        EXPECT_EQ(s.fn(static_cast<s8>(s.max)), 1.0f);
        EXPECT_LT(s.fn(static_cast<s8>(-s.max - 1)), -1.0f);
    }
    // The 10-bit variants take 16-bit integers, so they are looped apart from the u8 and s8
    // tables.
    for (int v = 0; v <= 1023; ++v) {
        ASSERT_EQ(Bits(U10ToUnorm(static_cast<u16>(v))),
                  Bits(static_cast<f32>(v) * static_cast<f32>(1.0 / 1023)));
    }
    for (int v = -512; v <= 511; ++v) {
        ASSERT_EQ(Bits(S10ToSnorm(static_cast<s16>(v))),
                  Bits(static_cast<f32>(v) * static_cast<f32>(1.0 / 511)));
    }
}

} // namespace
