/*
 * Exercises the tile-mode lookup tables, the tile-split and macro-tile-mode calculation, and how
 * an image descriptor turns its tiling fields and address into a bank swizzle. Descriptor packs a
 * format, tile mode, type, last level and alt flag into raw words, so GetBankSwizzle runs the same
 * decoding path as for any descriptor. Macro casts the computed mode to a number for comparison.
 * Death tests confirm that unknown enum values and bad macro-tile inputs end the process with exit
 * code 23 and a message naming the problem.
 */
#include <gtest/gtest.h>

#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling.h"

using namespace AmdGpu;

namespace {

u32 Macro(TileMode mode, u32 bpp, u32 samples) {
    // Casting lets the expectations compare the computed mode against plain mode numbers.
    return static_cast<u32>(CalculateMacrotileMode(mode, bpp, samples));
}

TEST(Tiling, ModeTables) {
    EXPECT_EQ(GetArrayMode(TileMode::Display2DThin), ArrayMode::Array2DTiledThin1);
    EXPECT_EQ(GetArrayMode(TileMode::Thin3DThinPrt), ArrayMode::Array3DTiledThin1);
    EXPECT_EQ(GetArrayMode(TileMode::DisplayLinearGeneral), ArrayMode::ArrayLinearGeneral);
    EXPECT_EQ(GetMicroTileMode(TileMode::Depth1DThin), MicroTileMode::Depth);
    EXPECT_EQ(GetMicroTileMode(TileMode::Thick3DXThick), MicroTileMode::Thick);
    EXPECT_EQ(GetPipeConfig(TileMode::Thin3DThin), PipeConfig::P8_32x32_8x16);
    EXPECT_EQ(GetPipeConfig(TileMode::DisplayLinearGeneral), PipeConfig::P2);
    EXPECT_EQ(GetAltPipeConfig(TileMode::Thick2DThick), PipeConfig::P16);
    EXPECT_EQ(GetSampleSplit(TileMode::Thin2DThin), 2u);
    EXPECT_EQ(GetTileSplitHw(TileMode::Depth2DThin512), 512u);
    // Thickness counts slices per micro tile: 8 for extra-thick, 4 for thick and 1 for thin.
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::Array3DTiledXThick), 8u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::ArrayPrtTiledThick), 4u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::Array1DTiledThin1), 1u);
    EXPECT_FALSE(IsMacroTiled(ArrayMode::Array1DTiledThick));
    EXPECT_TRUE(IsMacroTiled(ArrayMode::Array2DTiledThin1));
    EXPECT_TRUE(IsPrt(ArrayMode::ArrayPrt3DTiledThick));
    EXPECT_FALSE(IsPrt(ArrayMode::Array3DTiledThick));
    EXPECT_EQ(GetPipeCount(PipeConfig::P2), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_8x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P16), 16u);
    // Macro tile modes are indexed by number here, so the lambda builds them directly from
    // integers.
    const auto m = [](u32 v) { return static_cast<MacroTileMode>(v); };
    EXPECT_EQ(GetBankHeight(m(8)), 8u);
    EXPECT_EQ(GetNumBanks(m(6)), 2u);
    EXPECT_EQ(GetMacrotileAspect(m(0)), 4u);
    EXPECT_EQ(GetBankWidth(m(15)), 1u);
    EXPECT_EQ(GetAltBankHeight(m(2)), 2u);
    EXPECT_EQ(GetAltNumBanks(m(8)), 16u);
    EXPECT_EQ(GetAltMacrotileAspect(m(9)), 2u);
    EXPECT_EQ(NameOf(TileMode::Thick2DXThick), "Thick2DXThick");
    // A tile mode past the table yields an empty name instead of stopping, unlike GetArrayMode on
    // value 27 in the death test.
    EXPECT_EQ(NameOf(static_cast<TileMode>(29)), "");
}

TEST(Tiling, TileSplitAndMacroTileMode) {
    for (u32 bpp : {8u, 32u, 128u}) {
        // A depth mode's split is its hardware value, whatever the element size.
        EXPECT_EQ(CalculateTileSplit(TileMode::Depth2DThin256, ArrayMode::Array2DTiledThin1,
                                     MicroTileMode::Depth, bpp),
                  256u);
    }
    // A thin colour mode's split grows with bits per element: 8 bits give 256 and 128 bits give
    // 1024.
    EXPECT_EQ(CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1,
                                 MicroTileMode::Thin, 8),
              256u);
    EXPECT_EQ(CalculateTileSplit(TileMode::Thin2DThin, ArrayMode::Array2DTiledThin1,
                                 MicroTileMode::Thin, 128),
              1024u);
    // Tile bytes are 64 texels times bytes per texel. 32 bits give 256 bytes and mode 2, and 128
    // bits give 1024 bytes and mode 4. A PRT mode at 32 bits lands on its own mode 10.
    EXPECT_EQ(Macro(TileMode::Display2DThin, 32, 1), 2u);
    EXPECT_EQ(Macro(TileMode::Display2DThin, 128, 1), 4u);
    EXPECT_EQ(Macro(TileMode::DisplayThinPrt, 32, 1), 10u);
    // Depth modes are limited by their hardware split; samples multiply the tile bytes.
    EXPECT_EQ(Macro(TileMode::Depth2DThin64, 32, 1), 0u);
    // Four samples of 32 bits make 1024 tile bytes, within the 1K depth split, so this gives mode
    // 4, the same as a single 128-bit sample.
    EXPECT_EQ(Macro(TileMode::Depth2DThin1K, 32, 4), 4u);
    // ... up to the colour tile split (256 x sample split 2).
    EXPECT_EQ(Macro(TileMode::Display2DThin, 32, 4), 3u);
    // 96 bits: 768 tile bytes give mode 3, as 64 bits do.
    EXPECT_EQ(Macro(TileMode::Display2DThin, 96, 1), 3u);
    // Below 8 bits a tile still counts as 64 bytes.
    EXPECT_EQ(Macro(TileMode::Display2DThin, 4, 1), 0u);
}

Image Descriptor(DataFormat format, TileMode mode, bool alt, u32 address_shifted,
                 ImageType type = ImageType::Color2D, u32 last_level = 0) {
    // The address goes to word 0 unshifted and the format to bit 20 of word 1. The last level,
    // tile mode and type go to bits 16, 20 and 28 of word 3, and the alt flag to bit 24 of word 6.
    u32 w[8]{};
    w[0] = address_shifted;
    w[1] = static_cast<u32>(format) << 20;
    w[3] = (last_level << 16) | (static_cast<u32>(mode) << 20) | (static_cast<u32>(type) << 28);
    w[6] = alt ? (1u << 24) : 0;
    return Image::FromWords(w);
}

TEST(Tiling, BankSwizzle) {
    // Display2DThin at 32 bits is macro mode 2: 8 alternative banks, so address bits 12-14.
    const u32 word0 = 0xABCDE5u; // address 0xABCDE500
    // The swizzle is the address word shifted right by 4 and masked to the bank count minus one:
    // 0xABCDE5 >> 4 is 0xABCDE, and & 7 gives 6.
    EXPECT_EQ(Descriptor(DataFormat::Format8_8_8_8, TileMode::Display2DThin, true, word0)
                  .GetBankSwizzle(),
              (word0 >> 4) & 7);
    // Thick2DXThick at 128 bits: tile bytes 1024, mode 4, 8 banks.
    EXPECT_EQ(Descriptor(DataFormat::Format32_32_32_32, TileMode::Thick2DXThick, true, word0)
                  .GetBankSwizzle(),
              (word0 >> 4) & 7);
    // A PRT mode at 128 bits: mode 12 has 4 alternative banks.
    EXPECT_EQ(Descriptor(DataFormat::Format32_32_32_32, TileMode::DisplayThinPrt, true, word0)
                  .GetBankSwizzle(),
              (word0 >> 4) & 3);
    // BC1 counts 64-bit blocks: Display2DThin at 64 bits is mode 3 (8 banks).
    EXPECT_EQ(
        Descriptor(DataFormat::FormatBc1, TileMode::Display2DThin, true, word0).GetBankSwizzle(),
        (word0 >> 4) & 7);
    // Without the alt tile mode flag the swizzle is zero.
    EXPECT_EQ(Descriptor(DataFormat::Format8_8_8_8, TileMode::Display2DThin, false, word0)
                  .GetBankSwizzle(),
              0u);
    // A 1D mode is not macro tiled, so no bank bits are taken.
    EXPECT_EQ(Descriptor(DataFormat::Format8_8_8_8, TileMode::Display1DThin, true, word0)
                  .GetBankSwizzle(),
              0u);
    // An invalid format also yields a zero swizzle.
    EXPECT_EQ(Descriptor(DataFormat::FormatInvalid, TileMode::Display2DThin, true, word0)
                  .GetBankSwizzle(),
              0u);
    // Multisampled: 4 samples of 32 bits are cut at the 512-byte split (mode 3, 8 banks).
    EXPECT_EQ(Descriptor(DataFormat::Format8_8_8_8, TileMode::Display2DThin, true, word0,
                         ImageType::Color2DMsaa, 2)
                  .GetBankSwizzle(),
              (word0 >> 4) & 7);
}

TEST(TilingDeathTest, Stops) {
    EXPECT_EXIT((void)GetArrayMode(static_cast<TileMode>(27)), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown tile mode = 27");
    EXPECT_EXIT((void)GetNumBanks(static_cast<MacroTileMode>(16)), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown macro tile mode = 16");
    EXPECT_EXIT((void)IsMacroTiled(static_cast<ArrayMode>(16)), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown array mode = 16");
    EXPECT_EXIT((void)GetPipeCount(static_cast<PipeConfig>(3)), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown pipe config = 3");
    // Sample count 3, zero bits per element and a mode that is not macro tiled each stop with an
    // assertion naming the cause, rather than returning a mode.
    EXPECT_EXIT((void)CalculateMacrotileMode(TileMode::Display2DThin, 32, 3),
                ::testing::ExitedWithCode(23), "Assertion Failed!\nInvalid sample count 3");
    EXPECT_EXIT((void)CalculateMacrotileMode(TileMode::Display2DThin, 0, 1),
                ::testing::ExitedWithCode(23), "Assertion Failed!\nInvalid bpp 0");
    EXPECT_EXIT((void)CalculateMacrotileMode(TileMode::Thin1DThin, 32, 1),
                ::testing::ExitedWithCode(23), "Assertion Failed!\nTile mode not macro tiled");
}

} // namespace
