/*
 * Checks the GPU format tables, the rules that fold a data and number format into a canonical
 * pair, and the decoding of colour-target, depth, extent, buffer, image and sampler fields from
 * raw words. Helper lambdas pack a format, selectors or flags into the bit positions the decoders
 * read. Each decoded result is then compared with a literal expectation. Death tests confirm that
 * out-of-table values end the process with exit code 23 and the unreachable-code or assertion
 * message.
 */
#include <gtest/gtest.h>

#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/target_regs.h"

using namespace AmdGpu;

namespace {

TEST(PixelFormat, FormatTables) {
    EXPECT_EQ(NumBitsPerBlock(DataFormat::FormatBc1), 64u);
    EXPECT_EQ(NumBitsPerElement(DataFormat::FormatBc1), 4u);
    EXPECT_EQ(NumBitsPerBlock(DataFormat::FormatBc7), 128u);
    EXPECT_EQ(NumBitsPerElement(DataFormat::FormatBc7), 8u);
    EXPECT_EQ(NumComponents(DataFormat::Format10_11_11), 3u);
    // Value 15 lies outside the table: it reports zero components here, yet NameOf on it stops in
    // the death test below. Value 23 reports an all-ones block size.
    EXPECT_EQ(NumComponents(static_cast<DataFormat>(15)), 0u);
    EXPECT_EQ(NumBitsPerBlock(static_cast<DataFormat>(23)), 0xFFFFFFFFu);
    EXPECT_EQ(NameOf(DataFormat::Format32_32_32_32), "Format32_32_32_32");
    EXPECT_EQ(NameOf(NumberFormat::Srgb), "Srgb");
    // The fmt formatter prints the same names that NameOf returns.
    EXPECT_EQ(fmt::format("{} {}", DataFormat::Format8, NumberFormat::Unorm), "Format8 Unorm");
}

TEST(PixelFormat, CanonicalFormats) {
    // Reversed-order layouts map to the counterpart with the component order flipped, while a
    // format with no counterpart maps to itself.
    EXPECT_EQ(CanonicalDataFormat(DataFormat::Format11_11_10), DataFormat::Format10_11_11);
    EXPECT_EQ(CanonicalDataFormat(DataFormat::Format10_10_10_2), DataFormat::Format2_10_10_10);
    EXPECT_EQ(CanonicalDataFormat(DataFormat::Format5_5_5_1), DataFormat::Format1_5_5_5);
    EXPECT_EQ(CanonicalDataFormat(DataFormat::Format8), DataFormat::Format8);
    const struct {
        NumberFormat num;
        DataFormat data;
        NumberFormat expected;
    } cases[] = {
        {NumberFormat::Unorm, DataFormat::Format32_32, NumberFormat::Uint},
        {NumberFormat::Unorm, DataFormat::Format8_8, NumberFormat::Unorm},
        {NumberFormat::Srgb, DataFormat::FormatBc5, NumberFormat::Unorm},
        {NumberFormat::Srgb, DataFormat::FormatBc7, NumberFormat::Srgb},
        {NumberFormat::Uscaled, DataFormat::Format16, NumberFormat::Uint},
        {NumberFormat::Sscaled, DataFormat::Format16, NumberFormat::Sint},
        {NumberFormat::SnormNz, DataFormat::Format16, NumberFormat::Sint},
        {NumberFormat::Float, DataFormat::Format8, NumberFormat::Uint},
        {NumberFormat::Float, DataFormat::Format32, NumberFormat::Float},
        {NumberFormat::Ubnorm, DataFormat::Format8, NumberFormat::Unorm},
    };
    // The table shows Unorm on 32-bit components becoming Uint, Srgb kept for BC7 but dropped to
    // Unorm for BC5, and the scaled and SnormNz forms becoming plain integers. Float survives on
    // Format32 but not on Format8.
    for (const auto& c : cases) {
        EXPECT_EQ(CanonicalNumberFormat(c.num, c.data), c.expected)
            << NameOf(c.num) << " " << NameOf(c.data);
    }
}

TEST(PixelFormat, NumberConversions) {
    // Srgb on BC6 asks for an sRGB-to-linear conversion, while on BC7, where the canonical format
    // stays Srgb, no conversion is returned.
    EXPECT_EQ(MapNumberConversion(NumberFormat::Srgb, DataFormat::FormatBc6),
              NumberConversion::SrgbToLinear);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Srgb, DataFormat::FormatBc7),
              NumberConversion::None);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Uscaled, DataFormat::Format8),
              NumberConversion::UintToFloat);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Sscaled, DataFormat::Format8),
              NumberConversion::SintToFloat);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Ubnorm, DataFormat::Format8),
              NumberConversion::UnormToBiased);
    // SnormNz picks its conversion by component width, 8 or 16 bits; a 32-bit format has none and
    // stops in the death test.
    EXPECT_EQ(MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format8_8_8_8),
              NumberConversion::Snorm8NoZero);
    EXPECT_EQ(MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format16_16),
              NumberConversion::Snorm16NoZero);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Unorm, DataFormat::Format32_32_32),
              NumberConversion::Unorm32FromUint);
    EXPECT_EQ(MapNumberConversion(NumberFormat::Unorm, DataFormat::Format16),
              NumberConversion::None);
}

TEST(PixelFormat, DstSelect) {
    // Selector codes 4 to 7 pick red, green, blue and alpha at three bits per component, so kRgba
    // is the identity order.
    constexpr u32 kRgba = 4 | (5 << 3) | (6 << 6) | (7 << 9);
    // The helper puts the data format at bit 20 of word 1 and the four selectors in the low bits
    // of word 3, with the type field at bit 28. DstSelect therefore sees only these fields.
    const auto image_with = [](DataFormat format, u32 sel) {
        u32 words[8]{};
        words[1] = static_cast<u32>(format) << 20;
        words[3] = sel | (9u << 28);
        return Image::FromWords(words);
    };
    // Format8 with (R, 0, 0, A) reads A as R.
    const u32 r00a = 4 | (0 << 3) | (0 << 6) | (7 << 9);
    EXPECT_EQ(
        image_with(DataFormat::Format8, r00a).DstSelect(),
        (CompMapping{CompSwizzle::Red, CompSwizzle::Zero, CompSwizzle::Zero, CompSwizzle::Red}));
    // The same identity selectors come back reordered by the format's channel layout: 4_4_4_4
    // rotates them, 10_10_10_2 reverses them, 5_6_5 swaps red and blue, and 8_8_8_8 keeps them.
    EXPECT_EQ(
        image_with(DataFormat::Format4_4_4_4, kRgba).DstSelect(),
        (CompMapping{CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha, CompSwizzle::Red}));
    EXPECT_EQ(
        image_with(DataFormat::Format10_10_10_2, kRgba).DstSelect(),
        (CompMapping{CompSwizzle::Alpha, CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red}));
    EXPECT_EQ(
        image_with(DataFormat::Format5_6_5, kRgba).DstSelect(),
        (CompMapping{CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red, CompSwizzle::Alpha}));
    EXPECT_EQ(
        image_with(DataFormat::Format8_8_8_8, kRgba).DstSelect(),
        (CompMapping{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha}));
    // ApplySingle returns the input element the selector names, so Blue reads the third value.
    EXPECT_EQ(CompMapping::ApplySingle({1.f, 2.f, 3.f, 4.f}, CompSwizzle::Blue), 3.f);
    EXPECT_EQ(CompMapping::ApplySingle({1.f, 2.f, 3.f, 4.f}, CompSwizzle::One), 1.f);
}

// The colour-target mapping: the standard rows by swap and component count, then the channel
// order of the raw format.
TEST(PixelFormat, ColorTargetSwizzle) {
    constexpr auto Z = CompSwizzle::Zero;
    constexpr auto R = CompSwizzle::Red;
    constexpr auto G = CompSwizzle::Green;
    constexpr auto B = CompSwizzle::Blue;
    constexpr auto A = CompSwizzle::Alpha;
    // The helper packs the format at bit 2, the number type at bit 8 and the swap at bit 11 of the
    // info word.
    const auto target = [](DataFormat format, u32 swap, u32 number_type = 0) {
        ColorBuffer cb{};
        cb.info = (static_cast<u32>(format) << 2) | (number_type << 8) | (swap << 11);
        return cb;
    };
    // Swap 1 on a four-component format gives the BGRA row; on 5_6_5 the missing fourth channel
    // reads zero.
    EXPECT_EQ(target(DataFormat::Format8_8_8_8, 1).Swizzle(), (CompMapping{B, G, R, A}));
    EXPECT_EQ(target(DataFormat::Format5_6_5, 0).Swizzle(), (CompMapping{B, G, R, Z}));
    const struct {
        DataFormat format;
        u32 swap;
        CompMapping expected;
    } cases[] = {
        // One component: the Alpha selector of swap 3 reads red (single-channel rule).
        {DataFormat::Format8, 0, {R, Z, Z, Z}},
        {DataFormat::Format16, 1, {G, Z, Z, Z}},
        {DataFormat::Format32, 2, {B, Z, Z, Z}},
        {DataFormat::Format32, 3, {R, Z, Z, Z}},
        {DataFormat::Format8_8, 0, {R, G, Z, Z}},
        {DataFormat::Format16_16, 1, {R, A, Z, Z}},
        {DataFormat::Format32_32, 2, {G, R, Z, Z}},
        {DataFormat::Format8_8, 3, {A, R, Z, Z}},
        {DataFormat::Format10_11_11, 0, {R, G, B, Z}},
        {DataFormat::Format10_11_11, 1, {R, G, A, Z}},
        {DataFormat::Format10_11_11, 2, {B, G, R, Z}},
        {DataFormat::Format10_11_11, 3, {A, G, R, Z}},
        {DataFormat::Format11_11_10, 0, {B, G, R, Z}},
        {DataFormat::Format8_8_8_8, 0, {R, G, B, A}},
        {DataFormat::Format8_8_8_8, 2, {A, B, G, R}},
        {DataFormat::Format8_8_8_8, 3, {A, R, G, B}},
        {DataFormat::Format10_10_10_2, 0, {A, B, G, R}},
        {DataFormat::Format4_4_4_4, 0, {G, B, A, R}},
        {DataFormat::Format1_5_5_5, 1, {R, G, B, A}},
        {DataFormat::FormatInvalid, 0, {Z, Z, Z, Z}},
    };
    // Each row picks a standard mapping by swap and component count, then reorders it by the raw
    // format's channel order. So 11_11_10 at swap 0 gives the first three selectors of 10_11_11
    // reversed.
    for (const auto& c : cases) {
        EXPECT_EQ(target(c.format, c.swap).Swizzle(), c.expected)
            << static_cast<u32>(c.format) << " swap " << c.swap;
    }
    // Number type 6 is sRGB; then the canonical rule applies.
    EXPECT_EQ(target(DataFormat::Format8_8_8_8, 0, 6).GetNumberFmt(), NumberFormat::Srgb);
    // Type 7 on an 8-bit format and type 0 on a 32-bit format both come out as Uint once the
    // canonical rule is applied.
    EXPECT_EQ(target(DataFormat::Format8, 0, 7).GetNumberFmt(), NumberFormat::Uint);
    EXPECT_EQ(target(DataFormat::Format32, 0, 0).GetNumberFmt(), NumberFormat::Uint);
    EXPECT_EQ(target(DataFormat::Format16, 0, 2).GetNumberFmt(), NumberFormat::Uint);
}

TEST(TargetRegs, Fields) {
    ColorBuffer cb{};
    cb.base = 0x12345;
    // Bit 11 lies above the 11-bit pitch field and bit 22 above the 22-bit slice field, so the
    // accessors must mask them off.
    cb.pitch = 0x7FF | (1u << 11);
    cb.slice = 0x3FFFFF | (1u << 22);
    cb.view = 5 | (9u << 13);
    // Four single-bit flags are set, and each of the four flag accessors below must find its bit
    // set.
    cb.info = (1u << 7) | (1u << 13) | (1u << 14) | (1u << 31);
    cb.attrib = 14 | (2u << 15);
    cb.cmask_base = 2;
    cb.fmask_base = 3;
    // Base addresses are stored shifted right by 8: 0x12345 reads back as 0x1234500, and the cmask
    // and fmask bases 2 and 3 read back as 0x200 and 0x300.
    EXPECT_EQ(cb.Address(), 0x1234500ull);
    EXPECT_EQ(cb.PitchTileMax(), 0x7FFu);
    EXPECT_EQ(cb.SliceTileMax(), 0x3FFFFFu);
    EXPECT_EQ(cb.SliceStart(), 5u);
    EXPECT_EQ(cb.SliceMax(), 9u);
    EXPECT_TRUE(cb.IsLinearGeneral());
    EXPECT_TRUE(cb.FastClear());
    EXPECT_TRUE(cb.Compression());
    EXPECT_TRUE(cb.AltTileMode());
    EXPECT_EQ(cb.TileModeIndex(), 14u);
    EXPECT_EQ(cb.NumFragmentsLog2(), 2u);
    EXPECT_EQ(cb.CmaskAddress(), 0x200u);
    EXPECT_EQ(cb.FmaskAddress(), 0x300u);

    DepthBuffer db{};
    // z_info holds the Z format below bit 2, the sample count log2 at bit 2, the tile mode index
    // at bit 20 and the tile-surface flag at bit 29.
    db.z_info = 3 | (2u << 2) | (5u << 20) | (1u << 29);
    db.stencil_info = 1;
    db.depth_size = 239 | (134u << 11);
    // depth_slice stores the tile count minus one, so 1919 means 1920 tiles.
    db.depth_slice = 1919;
    EXPECT_EQ(db.GetZFormat(), DepthBuffer::ZFormat::Z32Float);
    EXPECT_EQ(db.NumSamplesLog2(), 2u);
    EXPECT_EQ(db.TileModeIndex(), 5u);
    EXPECT_TRUE(db.TileSurfaceEnable());
    EXPECT_EQ(db.GetStencilFormat(), DepthBuffer::StencilFormat::Stencil8);
    EXPECT_EQ(db.PitchTileMax(), 239u);
    EXPECT_EQ(db.HeightTileMax(), 134u);
    // 1920 tiles of 64 texels, 4 bytes, 4 samples.
    EXPECT_EQ(db.GetDepthSliceSize(), 1920u * 64 * 4 * 4);
    // Setting z_info to 1 or 2 also clears the sample field to one sample, and both formats count
    // 2 bytes per texel, so the slice drops to 1920 x 64 x 2.
    db.z_info = 1;
    EXPECT_EQ(db.GetDepthSliceSize(), 1920u * 64 * 2);
    db.z_info = 2;
    EXPECT_EQ(db.GetDepthSliceSize(), 1920u * 64 * 2);

    // Width sits in the low 16 bits and height in the high 16; an all-zero extent reports invalid.
    const CbDbExtent extent{1280 | (720u << 16)};
    EXPECT_TRUE(extent.Valid());
    EXPECT_EQ(extent.Width(), 1280u);
    EXPECT_EQ(extent.Height(), 720u);
    EXPECT_FALSE(CbDbExtent{0}.Valid());
}

TEST(Resource, DescriptorFields) {
    // Buffer: base 0x1234_5678_9ABC, stride 48, swizzled, 100 records, Format32_32 float.
    const Buffer b =
        Buffer::FromWords(0x56789ABC, 0x1234 | (48u << 16) | (1u << 31), 100,
                          4 | (5 << 3) | (7u << 12) | (11u << 15) | (2u << 19) | (3u << 21));
    // Word 1's low 16 bits extend the 32-bit base in word 0, the stride sits at bit 16 and the
    // swizzle flag at bit 31. Word 3 carries the selectors, with the number format at bit 12, data
    // format at bit 15, element size at bit 19 and index stride at bit 21.
    EXPECT_EQ(b.base_address, 0x123456789ABCull);
    EXPECT_EQ(b.stride, 48u);
    EXPECT_EQ(b.swizzle_enable, 1u);
    EXPECT_EQ(b.num_records, 100u);
    EXPECT_EQ(b.GetNumberFmt(), NumberFormat::Float);
    EXPECT_EQ(b.GetDataFmt(), DataFormat::Format32_32);
    EXPECT_EQ(b.element_size, 2u);
    EXPECT_EQ(b.index_stride, 3u);
    EXPECT_EQ(b.type, 0u);

    u32 w[8] = {0xDEADBEEF,
                0x3F | (0x123u << 8) | (10u << 20) | (9u << 26),
                1919 | (1079u << 14),
                0xFAC | (2u << 12) | (5u << 16) | (13u << 28),
                5 | (2047u << 13),
                3 | (7u << 13),
                1u << 24,
                0};
    // Word 1's low six bits extend the base, min_lod starts at bit 8, the data format at 20 and
    // the number format at 26. Word 2 holds the width and, from bit 14, the height. Word 3 holds
    // the base and last level at bits 12 and 16 and the type at bit 28. Words 4 and 5 hold the
    // depth, pitch and array range, and bit 24 of word 6 is the alt tile mode.
    const Image img = Image::FromWords(w);
    EXPECT_EQ(img.base_address, 0x3FDEADBEEFull);
    EXPECT_EQ(img.min_lod, 0x123u);
    EXPECT_EQ(img.GetDataFmt(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(img.GetRawNumberFmt(), NumberFormat::Srgb);
    EXPECT_EQ(img.width, 1919u);
    EXPECT_EQ(img.height, 1079u);
    EXPECT_EQ(img.base_level, 2u);
    EXPECT_EQ(img.last_level, 5u);
    EXPECT_EQ(img.GetType(), ImageType::Color2DArray);
    EXPECT_EQ(img.depth, 5u);
    EXPECT_EQ(img.pitch, 2047u);
    EXPECT_EQ(img.base_array, 3u);
    EXPECT_EQ(img.last_array, 7u);
    EXPECT_EQ(img.alt_tile_mode, 1u);
    // Word returns the raw descriptor word as it was given.
    EXPECT_EQ(img.Word(3), w[3]);

    const Sampler s =
        Sampler::FromWords(1 | (2 << 3) | (3 << 6) | (4u << 9) | (1u << 15) | (1u << 20), 0, 0, 0);
    EXPECT_EQ(s.clamp_x, 1u);
    EXPECT_EQ(s.clamp_z, 3u);
    // Clamp fields are three bits each from bit 0, and anisotropy code 4 at bit 9 reads as 16;
    // code 5 stops in the death test.
    EXPECT_EQ(s.MaxAniso(), 16.0f);
    EXPECT_EQ(s.force_unnormalized, 1u);
    EXPECT_EQ(s.force_degamma, 1u);
}

TEST(PixelFormatDeathTest, Stops) {
    // Every stop ends the process with exit code 23, and the message begins with the
    // unreachable-code or assertion text; MapNumberConversion also adds the data format value.
    EXPECT_EXIT((void)NameOf(static_cast<DataFormat>(15)), ::testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT((void)NumComponents(static_cast<DataFormat>(42)), ::testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT((void)MapNumberConversion(NumberFormat::SnormNz, DataFormat::Format32),
                ::testing::ExitedWithCode(23), "Unreachable code!\ndata_fmt = 4");
    EXPECT_EXIT((void)CompMapping::ApplySingle({}, static_cast<CompSwizzle>(2)),
                ::testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT((void)Sampler::FromWords(5u << 9, 0, 0, 0).MaxAniso(),
                ::testing::ExitedWithCode(23), "Unreachable code!");
    // A zeroed depth buffer has Z format 0, which GetDepthSliceSize rejects with an assertion
    // instead of returning a size.
    EXPECT_EXIT((void)DepthBuffer{}.GetDepthSliceSize(), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

} // namespace
