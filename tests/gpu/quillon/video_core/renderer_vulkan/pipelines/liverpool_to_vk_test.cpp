// The register-to-Vulkan tables and the clear colours of colour targets.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace {

using namespace Vulkan::LiverpoolToVK;

// The death tests below expect the process to stop with exit code 23 and print this text;
// EXPECT_EXIT treats it as a regular expression matched against stderr, so one string serves every
// mapper that asserts.
constexpr auto kStop = "STOP: GPU library assertion failed";

// Guest stencil codes 0 to 15 form the table: 2, 3 and 4 all become replace, and 10 to 15 fall
// back to keep, so only a code of 16 or more reaches the assertion.
TEST(LiverpoolToVk, StencilOps) {
    const vk::StencilOp expected[16]{
        vk::StencilOp::eKeep,
        vk::StencilOp::eZero,
        vk::StencilOp::eReplace,
        vk::StencilOp::eReplace,
        vk::StencilOp::eReplace,
        vk::StencilOp::eIncrementAndClamp,
        vk::StencilOp::eDecrementAndClamp,
        vk::StencilOp::eInvert,
        vk::StencilOp::eIncrementAndWrap,
        vk::StencilOp::eDecrementAndWrap,
        vk::StencilOp::eKeep,
        vk::StencilOp::eKeep,
        vk::StencilOp::eKeep,
        vk::StencilOp::eKeep,
        vk::StencilOp::eKeep,
        vk::StencilOp::eKeep,
    };
    for (u32 i = 0; i < 16; ++i) {
        // Streaming the index names the failing guest code in the failure message.
        EXPECT_EQ(StencilOp(i), expected[i]) << i;
    }
    EXPECT_EXIT(StencilOp(16), testing::ExitedWithCode(23), kStop);
}

TEST(LiverpoolToVk, CompareOpsPassThrough) {
    // Codes 0 to 7 come back with the same numeric value, so both mappers follow Vulkan's compare
    // order as it stands; 8 is the first code past that range.
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<u32>(CompareOp(i)), i);
        EXPECT_EQ(static_cast<u32>(DepthCompare(i)), i);
    }
    EXPECT_EXIT(CompareOp(8), testing::ExitedWithCode(23), kStop);
}

TEST(LiverpoolToVk, PrimitiveTypes) {
    // One row per guest primitive code: the expected vk::PrimitiveTopology as an int (3 is a
    // triangle list, 10 a patch list) and whether the code counts as culled. A -1 marks a call
    // that would stop the process, so that check is skipped for the row.
    struct Row {
        u32 guest;
        int topology; // -1: unreachable
        int culled;   // -1: unreachable
    };
    // Codes 9, 17 (rectangle list) and 19 (quad list) all map to patch list 10; codes 0 to 3, 10,
    // 11, 17 and 18 report not culled, and every other reachable code reports culled.
    const Row rows[]{
        {0, -1, 0},  {1, 0, 0},   {2, 1, 0},    {3, 2, 0},    {4, 3, 1},    {5, 5, 1},
        {6, 4, 1},   {7, -1, -1}, {8, -1, -1},  {9, 10, 1},   {10, 6, 0},   {11, 7, 0},
        {12, 8, 1},  {13, 9, 1},  {14, -1, -1}, {15, -1, -1}, {16, -1, -1}, {17, 10, 0},
        {18, -1, 0}, {19, 10, 1}, {20, 4, 1},   {21, 5, 1},   {22, -1, -1},
    };
    for (const Row& row : rows) {
        if (row.topology >= 0) {
            EXPECT_EQ(static_cast<int>(PrimitiveType(row.guest)), row.topology) << row.guest;
        }
        if (row.culled >= 0) {
            EXPECT_EQ(IsPrimitiveCulled(row.guest), row.culled == 1) << row.guest;
        }
    }
    // 18 has no topology even though IsPrimitiveCulled(18) answers false above, and 0 stops
    // through a different message that names the code.
    EXPECT_EXIT(PrimitiveType(18), testing::ExitedWithCode(23), kStop);
    EXPECT_EXIT(PrimitiveType(0), testing::ExitedWithCode(23), "Unimplemented primitive type: 0");
    // 7 stops in the cull query as well, unlike 0 and 18.
    EXPECT_EXIT(IsPrimitiveCulled(7), testing::ExitedWithCode(23), kStop);
}

TEST(LiverpoolToVk, RasterEnumerations) {
    // One valid code per mapper, then the first code past each range, which must stop: polygon
    // modes end at 2, cull modes at 3 and front faces at 1.
    EXPECT_EQ(PolygonMode(0), vk::PolygonMode::ePoint);
    EXPECT_EQ(PolygonMode(1), vk::PolygonMode::eLine);
    EXPECT_EQ(PolygonMode(2), vk::PolygonMode::eFill);
    EXPECT_EQ(CullMode(3), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(FrontFace(1), vk::FrontFace::eClockwise);
    EXPECT_EXIT(PolygonMode(3), testing::ExitedWithCode(23), kStop);
    EXPECT_EXIT(CullMode(4), testing::ExitedWithCode(23), kStop);
    EXPECT_EXIT(FrontFace(2), testing::ExitedWithCode(23), kStop);
}

TEST(LiverpoolToVk, BlendFactorsAndOps) {
    // Indexed by guest factor code; each value is the expected vk::BlendFactor as an int, so guest
    // 4 gives 6 (source alpha) and guest 8 gives 4 (destination colour). The -1 entries mark codes
    // 11 and 12, which have no factor.
    const int factors[21]{0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 14, -1, -1, 10, 11, 15, 16, 17, 18, 12, 13};
    for (u32 i = 0; i < 21; ++i) {
        if (factors[i] >= 0) {
            EXPECT_EQ(static_cast<int>(BlendFactor(i)), factors[i]) << i;
        }
        // The dual-source query is asked for every code, 11 and 12 included, and must hold exactly
        // for 15 to 18, the codes mapped to Vulkan's second-source factors 15 to 18.
        EXPECT_EQ(IsDualSourceBlendFactor(i), i >= 15 && i <= 18) << i;
    }
    EXPECT_EXIT(BlendFactor(11), testing::ExitedWithCode(23), "Unknown blend factor: 11");
    EXPECT_EXIT(BlendFactor(21), testing::ExitedWithCode(23), "Unknown blend factor: 21");
    // Guest ops run add, subtract, min, max, reverse subtract, which is not Vulkan's order, so
    // this table checks a real remapping rather than a cast.
    const vk::BlendOp ops[5]{vk::BlendOp::eAdd, vk::BlendOp::eSubtract, vk::BlendOp::eMin,
                             vk::BlendOp::eMax, vk::BlendOp::eReverseSubtract};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(BlendOp(i), ops[i]);
    }
    EXPECT_EXIT(BlendOp(5), testing::ExitedWithCode(23), "Unknown blend op: 5");
}

TEST(LiverpoolToVk, LogicOps) {
    // Only the listed codes map; 0x5A and 0x66 both give xor, and a neighbour such as 0x5B stops
    // with its decimal value 91 in the message.
    const std::pair<u32, vk::LogicOp> rows[]{
        {0x00, vk::LogicOp::eClear},       {0x11, vk::LogicOp::eNor},
        {0x22, vk::LogicOp::eAndInverted}, {0x33, vk::LogicOp::eCopyInverted},
        {0x44, vk::LogicOp::eAndReverse},  {0x55, vk::LogicOp::eInvert},
        {0x5A, vk::LogicOp::eXor},         {0x66, vk::LogicOp::eXor},
        {0x77, vk::LogicOp::eNand},        {0x88, vk::LogicOp::eAnd},
        {0x99, vk::LogicOp::eEquivalent},  {0xAA, vk::LogicOp::eNoOp},
        {0xBB, vk::LogicOp::eOrInverted},  {0xCC, vk::LogicOp::eCopy},
        {0xDD, vk::LogicOp::eOrReverse},   {0xEE, vk::LogicOp::eOr},
        {0xFF, vk::LogicOp::eSet},
    };
    // Counting the visited rows makes the test fail if the table loses an entry.
    u32 mapped = 0;
    for (const auto& [code, op] : rows) {
        EXPECT_EQ(LogicOp(code), op) << code;
        ++mapped;
    }
    EXPECT_EQ(mapped, 17u);
    EXPECT_EXIT(LogicOp(0x5B), testing::ExitedWithCode(23), "Unknown logic op 91");
}

TEST(LiverpoolToVk, SamplerEnumerations) {
    // Indexed by guest clamp code: 5 and 7 repeat mirror-clamp-to-edge and 6 repeats
    // clamp-to-border, so 8 is the first code that stops.
    const vk::SamplerAddressMode clamp[8]{
        vk::SamplerAddressMode::eRepeat,        vk::SamplerAddressMode::eMirroredRepeat,
        vk::SamplerAddressMode::eClampToEdge,   vk::SamplerAddressMode::eMirrorClampToEdge,
        vk::SamplerAddressMode::eClampToBorder, vk::SamplerAddressMode::eMirrorClampToEdge,
        vk::SamplerAddressMode::eClampToBorder, vk::SamplerAddressMode::eMirrorClampToEdge,
    };
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(ClampMode(i), clamp[i]) << i;
    }
    EXPECT_EXIT(ClampMode(8), testing::ExitedWithCode(23), kStop);
    EXPECT_EQ(Filter(2), vk::Filter::eNearest);
    EXPECT_EQ(Filter(3), vk::Filter::eLinear);
    EXPECT_EQ(FilterMode(2), vk::SamplerReductionMode::eMax);
    EXPECT_EQ(MipFilter(1), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(MipFilter(2), vk::SamplerMipmapMode::eLinear);
    EXPECT_EQ(BorderColor(3), vk::BorderColor::eFloatCustomEXT);
    EXPECT_EQ(ComponentSwizzle(0xFF04), vk::ComponentSwizzle::eR);
    EXPECT_EXIT(ComponentSwizzle(2), testing::ExitedWithCode(23), kStop);
    const AmdGpu::CompMapping bgra{AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Green,
                                   AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::One};
    // Each Vulkan component takes the guest selector in the same position: red takes Blue, so r is
    // eB, and the constant One comes through as eOne.
    const vk::ComponentMapping mapping = ComponentMapping(bgra);
    EXPECT_EQ(mapping.r, vk::ComponentSwizzle::eB);
    EXPECT_EQ(mapping.b, vk::ComponentSwizzle::eR);
    EXPECT_EQ(mapping.a, vk::ComponentSwizzle::eOne);
}

TEST(LiverpoolToVk, NumSamples) {
    using S = vk::SampleCountFlagBits;
    // With 1, 2 and 4 supported, a request for 8 falls to 4, the largest supported count not above
    // it; an empty mask still yields 1, a non-power-of-two such as 3 stops, and RawNumSamples
    // ignores support, accepting 16 but stopping on 32 and 0.
    const vk::SampleCountFlags s124 = S::e1 | S::e2 | S::e4;
    EXPECT_EQ(NumSamples(8, s124), S::e4);
    EXPECT_EQ(NumSamples(8, S::e1), S::e1);
    EXPECT_EQ(NumSamples(2, {}), S::e1);
    EXPECT_EQ(NumSamples(1, {}), S::e1);
    EXPECT_EQ(NumSamples(16, S::e1 | S::e4), S::e4);
    EXPECT_EQ(NumSamples(4, S::e1 | S::e4), S::e4);
    EXPECT_EQ(RawNumSamples(16), S::e16);
    EXPECT_EXIT(NumSamples(3, s124), testing::ExitedWithCode(23), kStop);
    EXPECT_EXIT(RawNumSamples(32), testing::ExitedWithCode(23), kStop);
    EXPECT_EXIT(RawNumSamples(0), testing::ExitedWithCode(23), kStop);
}

// ---- Clear colours -----------------------------------------------------------------------------

AmdGpu::ColorBuffer Target(u32 data_format, u32 number_type, u32 w0, u32 w1 = 0, u32 swap = 0) {
    AmdGpu::ColorBuffer cb{};
    // Data format goes from bit 2, number type from bit 8 and component swap from bit 11;
    // Target(10, 0, w) gives info 40, the 8_8_8_8 unorm target of the first case below.
    cb.info = (data_format << 2) | (number_type << 8) | (swap << 11);
    cb.clear_word0 = w0;
    cb.clear_word1 = w1;
    return cb;
}

// vk::ClearColorValue is a union of float, int and uint arrays; copying the float storage as raw
// words compares integer and float clears bit for bit, including patterns that are not ordinary
// floats.
std::array<u32, 4> Bits(const vk::ClearColorValue& value) {
    std::array<u32, 4> bits;
    std::memcpy(bits.data(), value.float32.data(), sizeof(bits));
    return bits;
}

// Expected values are kept as bit patterns so float and integer components share one array.
u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}

/// The components as the target's own mapping selects them (constant selectors give 0.0 or 1.0).
std::array<u32, 4> Swizzled(const AmdGpu::ColorBuffer& cb, std::array<u32, 4> components) {
    // The expected words are read as floats, each output component picks one through the target's
    // own CompMapping, and the result goes back to bits; cases can thus list components in format
    // order whatever swap the target implies.
    std::array<f32, 4> values;
    std::memcpy(values.data(), components.data(), sizeof(values));
    const AmdGpu::CompMapping m = cb.Swizzle();
    const AmdGpu::CompSwizzle selectors[4]{m.r, m.g, m.b, m.a};
    std::array<u32, 4> out;
    for (u32 i = 0; i < 4; ++i) {
        out[i] = F(AmdGpu::CompMapping::ApplySingle(values, selectors[i]));
    }
    return out;
}

TEST(ClearColor, FloatBitsByFormat) {
    // The components before the target's mapping selects them.
    struct Case {
        const char* name;
        AmdGpu::ColorBuffer cb;
        std::array<u32, 4> bits;
    };
    // The unorm expectations use the same single-precision reciprocal, e.g. 0x80 gives 128 *
    // 0.003921569f, so the bits must match exactly rather than within a tolerance.
    const Case cases[]{
        // 8_8_8_8 unorm: 0x80 * 0.003921569 in single precision; alpha 0xFF -> 1.0.
        {"rgba8 unorm",
         Target(10, 0, 0xFF000080),
         {F(128 * 0.003921569f), 0, 0, F(255 * 0.003921569f)}},
        // Format16 Uint: all 32 bits of word 0 and an integer one in alpha.
        {"r16 uint", Target(2, 4, 0xABCD1234), {0xABCD1234, 0, 0, 1}},
        // 32_32_32_32 float: word 0 three times, word 1 in alpha.
        {"rgba32 float", Target(14, 7, F(1.0f), F(0.5f)), {F(1.0f), F(1.0f), F(1.0f), F(0.5f)}},
        // 1_5_5_5: the top bit of word 0 gives alpha.
        {"1555 alpha set", Target(17, 0, 0x8000), {0, 0, 0, F(1.0f)}},
        {"1555 alpha clear",
         Target(17, 0, 0x7FFF),
         {F(31 * 0.032258064f), F(31 * 0.032258064f), F(31 * 0.032258064f), 0}},
        // 16_16 float halves.
        {"rg16 float", Target(5, 7, 0xC0003C00), {F(1.0f), F(-2.0f), 0, F(1.0f)}},
        // 10_11_11 float: 1.0 in each field (exponent 15).
        {"r11g11b10",
         Target(6, 7, (15u << 6) | ((15u << 6) << 11) | ((15u << 5) << 22)),
         {F(1.0f), F(1.0f), F(1.0f), F(1.0f)}},
        // 2_10_10_10 uint: raw fields.
        {"rgb10a2 uint", Target(9, 4, 0xC0300401), {1, 1, 3, 3}},
        // 5_6_5: the high field through the 8-bit argument of the conversion.
        {"565", Target(16, 0, 0xF800), {0, 0, F(31 * 0.032258064f), F(1.0f)}},
        // 4_4_4_4.
        {"4444", Target(19, 0, 0xF00F), {F(15 * 0.06666667f), 0, 0, F(15 * 0.06666667f)}},
    };
    for (const Case& c : cases) {
        // Both sides go through the same mapping, so a mismatch points at the conversion of the
        // clear words.
        EXPECT_EQ(Bits(ColorBufferClearValue(c.cb)), Swizzled(c.cb, c.bits)) << c.name;
    }
}

TEST(ClearColor, SwizzleSelectsBits) {
    // 8_8_8_8 with component swap 1 (alternate order): the mapping reorders the clear values.
    const AmdGpu::ColorBuffer cb = Target(10, 4, 0x04030201, 0, 1);
    // Number type 4 keeps each byte of 0x04030201 as raw integer bits, so the components are the
    // words 1, 2, 3 and 4, held as bit-cast floats before the mapping permutes them.
    const AmdGpu::CompMapping m = cb.Swizzle();
    const std::array<f32, 4> c{std::bit_cast<f32>(1u), std::bit_cast<f32>(2u),
                               std::bit_cast<f32>(3u), std::bit_cast<f32>(4u)};
    const AmdGpu::CompSwizzle selectors[4]{m.r, m.g, m.b, m.a};
    std::array<u32, 4> expected;
    for (u32 i = 0; i < 4; ++i) {
        expected[i] = std::bit_cast<u32>(AmdGpu::CompMapping::ApplySingle(c, selectors[i]));
    }
    EXPECT_EQ(Bits(ColorBufferClearValue(cb)), expected);
}

TEST(ClearColor, UnsupportedPairsKeepTheStartValues) {
    // Format16 Uscaled: an unsupported number type; nothing but the default alpha.
    const AmdGpu::ColorBuffer uscaled = Target(2, 2, 0xFFFFFFFF);
    // Word 0 is ignored: the result is the start value (0, 0, 0, 1.0f), still passed through the
    // target's mapping, so the all-ones clear words leave no trace.
    EXPECT_EQ(Bits(ColorBufferClearValue(uscaled)), Swizzled(uscaled, {0, 0, 0, F(1.0f)}));
    // 32_32_32 has no clear conversion.
    const AmdGpu::ColorBuffer rgb32 = Target(13, 7, 0xFFFFFFFF);
    EXPECT_EQ(Bits(ColorBufferClearValue(rgb32)), Swizzled(rgb32, {0, 0, 0, F(1.0f)}));
}

} // namespace
