// Surface descriptions: sizes and mip layouts from every source, the macro-tile extents, the
// level and slice relations and the format compatibility classes.

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/libraries/videoout/buffer.h"
#include "shader_recompiler/resource.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tile.h"

namespace {

using namespace VideoCore;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using vk::Format;

// Shorthand for the descriptor fields these tests vary. The defaults describe a 256 x 256
// single-level 8_8_8_8 Unorm image in Display2DThin, and each test resets with `d = {}` before
// changing only what it checks.
struct Desc {
    DataFormat format = DataFormat::Format8_8_8_8;
    NumberFormat number = NumberFormat::Unorm;
    TileMode mode = TileMode::Display2DThin;
    ImageType type = ImageType::Color2D;
    // depth_field holds the depth or layer count minus one, so 3 gives a depth of 4. A pitch of 0
    // means the width is used as the pitch when the words are built.
    u32 width = 256, height = 256, depth_field = 0, pitch = 0;
    u32 last_level = 0;
    bool pow2 = false;
    // The address must be a multiple of 256, since only address >> 8 is written into the words;
    // any lower bits would be lost.
    u64 address = 0x10000000;
};

// Packs a Desc into the eight descriptor words and decodes them with Image::FromWords, so every
// test goes through the same parser as real descriptors.
AmdGpu::Image MakeImage(const Desc& d) {
    u32 w[8]{};
    // With the default address, 0x10000000 >> 8 is 0x100000. The low 32 bits go to word 0, and any
    // higher bits share word 1 with the data format (from bit 20) and the number format (from bit
    // 26).
    const u64 shifted = d.address >> 8;
    w[0] = static_cast<u32>(shifted);
    w[1] = static_cast<u32>(shifted >> 32) | (static_cast<u32>(d.format) << 20) |
           (static_cast<u32>(d.number) << 26);
    // Sizes are stored minus one, so 256 becomes 255, with the height field starting at bit 14; a
    // width or height of 0 would wrap.
    w[2] = (d.width - 1) | ((d.height - 1) << 14);
    // Besides fixed values in the four three-bit fields from bit 0, this word carries last_level
    // at bit 16, the tile mode at bit 20, the pow2 flag at bit 25 and the image type at bit 28.
    w[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (d.last_level << 16) |
           (static_cast<u32>(d.mode) << 20) | (u32(d.pow2) << 25) |
           (static_cast<u32>(d.type) << 28);
    // The pitch is stored minus one from bit 13, like the sizes, next to the depth field in the
    // low bits.
    w[4] = d.depth_field | (((d.pitch ? d.pitch : d.width) - 1) << 13);
    return AmdGpu::Image::FromWords(w);
}

// Builds the description from a Desc. is_depth is the only shader-use flag set, so all other
// resource flags stay off.
ImageInfo FromDesc(const Desc& d, bool is_depth = false) {
    Shader::ImageResource res{};
    res.is_depth = is_depth;
    return ImageInfo{MakeImage(d), res};
}

// Walks the levels in order, checking that each is non-empty and starts where the previous one
// ended, so the sizes sum to guest_size. For example, sizes 4096, 1024 and 256 need offsets 0,
// 4096 and 5120 and a guest_size of 5376. Entries past the last level, up to 16, must stay
// default-constructed.
void ExpectContiguous(const ImageInfo& info) {
    u32 offset = 0;
    for (u32 m = 0; m < info.levels; ++m) {
        EXPECT_EQ(info.mips_layout[m].offset, offset) << "level " << m;
        EXPECT_GT(info.mips_layout[m].size, 0u) << "level " << m;
        offset += info.mips_layout[m].size;
    }
    EXPECT_EQ(offset, info.guest_size);
    for (u32 m = info.levels; m < 16; ++m) {
        EXPECT_EQ(info.mips_layout[m], MipInfo{}) << "level " << m;
    }
}

TEST(MacroTileExtents, TellingEntriesOfTheRule) {
    // Gives the macro tile as (width, height) for 8, 16, 32, 64 and 128 bits per element with one
    // sample. In the Display2DThin rows, every entry of the alt table is at least as large as the
    // plain one.
    const auto row = [](TileMode mode, bool alt) {
        std::vector<std::pair<u32, u32>> out;
        for (u32 bpp : {8u, 16u, 32u, 64u, 128u}) {
            out.push_back(GetMacroTileExtents(mode, bpp, 1, alt));
        }
        return out;
    };
    using V = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(row(TileMode::Display2DThin, false),
              (V{{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}));
    EXPECT_EQ(row(TileMode::Thick2DThick, false),
              (V{{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}));
    EXPECT_EQ(row(TileMode::Thin3DThinPrt, false),
              (V{{256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64}}));
    EXPECT_EQ(row(TileMode::Display2DThin, true),
              (V{{256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}}));
    // Modes that are not macro tiled have no macro tile.
    for (TileMode mode : {TileMode::DisplayLinearAligned, TileMode::Thin1DThin,
                          TileMode::Thick1DThick, TileMode::Depth1DThin}) {
        EXPECT_EQ(GetMacroTileExtents(mode, 32, 1, false), (std::pair<u32, u32>{0, 0}));
    }
    // 96 bits reads the 64-bit entry.
    EXPECT_EQ(GetMacroTileExtents(TileMode::Display2DThin, 96, 1, false),
              GetMacroTileExtents(TileMode::Display2DThin, 64, 1, false));
    // Every macro-tiled entry is a whole number of 8x8 micro tiles.
    for (u32 s : {1u, 2u, 4u, 8u}) {
        // Covers modes 0 to 26. The non-macro modes return {0, 0}, which also passes the
        // multiple-of-8 check.
        for (u32 mode = 0; mode < 27; ++mode) {
            for (u32 bpp : {8u, 16u, 32u, 64u, 128u}) {
                for (bool alt : {false, true}) {
                    const auto [w, h] =
                        GetMacroTileExtents(static_cast<TileMode>(mode), bpp, s, alt);
                    EXPECT_EQ(w % 8, 0u);
                    EXPECT_EQ(h % 8, 0u);
                }
            }
        }
    }
}

TEST(MacroTileExtents, LevelSizes) {
    // 100 x 50 at 32 bits is padded to the 128 x 64 macro tile from the table above: 128 * 64 * 4
    // = 32768 bytes.
    const auto level0 = ImageSizeMacroTiled(100, 50, 1, 32, 1, TileMode::Display2DThin, 0, false);
    EXPECT_EQ(level0.pitch, 128u);
    EXPECT_EQ(level0.height, 64u);
    EXPECT_EQ(level0.size, 32768u);
    // Level 0 is never micro-tiled, however small.
    const auto tiny = ImageSizeMacroTiled(4, 4, 1, 32, 1, TileMode::Display2DThin, 0, false);
    EXPECT_EQ(tiny.pitch, 128u);
    EXPECT_EQ(tiny.height, 64u);
    // At level 3 a 128 x 128 level still fills macro tiles: 128 * 128 * 4 = 65536 bytes.
    const auto level3 = ImageSizeMacroTiled(128, 128, 1, 32, 1, TileMode::Display2DThin, 3, false);
    EXPECT_EQ(level3.pitch, 128u);
    EXPECT_EQ(level3.height, 128u);
    EXPECT_EQ(level3.size, 65536u);
    // At level 4 a 64-wide level is not padded up to the 128-wide tile. It keeps pitch 64 and
    // takes 64 * 64 * 4 = 16384 bytes.
    const auto level4 = ImageSizeMacroTiled(64, 64, 1, 32, 1, TileMode::Display2DThin, 4, false);
    EXPECT_EQ(level4.pitch, 64u);
    EXPECT_EQ(level4.size, 16384u);
    // The same through a description of a 1024 x 1024 chain.
    Desc d;
    d.width = d.height = 1024;
    d.last_level = 10;
    // 1024 halved three times is 128 and four times is 64, so levels 3 and 4 of this chain must
    // match the direct calls above.
    const ImageInfo chain = FromDesc(d);
    EXPECT_EQ(chain.mips_layout[3].size, 65536u);
    EXPECT_EQ(chain.mips_layout[4].pitch, 64u);
    EXPECT_EQ(chain.mips_layout[4].size, 16384u);
    ExpectContiguous(chain);
    // Micro-tiled: 8-bit 8x8 is 64 bytes, grown to a 256-byte multiple by the pitch.
    const auto micro = ImageSizeMicroTiled(8, 8, 1, 8, 1);
    EXPECT_EQ(micro.pitch, 32u);
    EXPECT_EQ(micro.height, 8u);
    EXPECT_EQ(micro.size, 256u);
    // Thick micro tiles count four slices.
    EXPECT_EQ(ImageSizeMicroTiled(8, 8, 4, 8, 1).pitch, 8u);
}

TEST(ImageInfo, DisplayBuffers) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    // The pixel format values are given as raw words and checked only through the Vulkan format
    // each one produces.
    group.attribute.pixelFormat = 0x80000000u;
    group.attribute.tilingMode = 1;
    group.attribute.width = 1920;
    group.attribute.height = 1080;
    // A linear buffer keeps its width as the pitch and needs 1920 * 1080 * 4 bytes, with no row
    // padding.
    const ImageInfo linear{group, 0x20000000};
    EXPECT_FALSE(linear.properties.tiled);
    EXPECT_EQ(linear.pixel_format, Format::eR8G8B8A8Srgb);
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearAligned);
    EXPECT_EQ(linear.pitch, 1920u);
    EXPECT_EQ(linear.levels, 1u);
    EXPECT_EQ(linear.guest_size, 1920u * 1080 * 4);
    EXPECT_EQ(linear.guest_address, 0x20000000u);

    group.attribute.tilingMode = 0;
    group.attribute.pixelFormat = 0x88060000u;
    const ImageInfo tiled{group, 0x20000000};
    EXPECT_TRUE(tiled.properties.tiled);
    EXPECT_EQ(tiled.pixel_format, Format::eA2B10G10R10UnormPack32);
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_EQ(tiled.array_mode, AmdGpu::ArrayMode::Array2DTiledThin1);
    EXPECT_EQ(tiled.pitch, 1920u);
    // In the tiled layout, 1080 rows round up to 1088, which is seventeen 64-row macro tiles of a
    // 32-bit surface; 1920 is already fifteen 128-wide tiles.
    EXPECT_EQ(tiled.mips_layout[0].height, 1088u);
    EXPECT_EQ(tiled.guest_size, 1920u * 1088 * 4);

    group.attribute.width = 1000;
    // A width of 1000 is not a multiple of 128, so the pitch rounds up to 8 * 128 = 1024.
    EXPECT_EQ((ImageInfo{group, 0}.pitch), 1024u);
}

TEST(ImageInfo, DescriptorShapes) {
    Desc d;
    d.type = ImageType::Color3D;
    d.depth_field = 3;
    d.mode = TileMode::Thick2DThick;
    // A volume: depth_field 3 gives a depth of 4 and a single layer.
    ImageInfo vol = FromDesc(d);
    EXPECT_EQ(vol.depth, 4u);
    EXPECT_EQ(vol.layers, 1u);
    EXPECT_TRUE(vol.properties.volume);
    EXPECT_EQ(vol.type, ImageType::Color3D);

    d = {};
    d.type = ImageType::Cube;
    // A cube is reported as a 2D image of six layers.
    ImageInfo cube = FromDesc(d);
    EXPECT_EQ(cube.layers, 6u);
    EXPECT_EQ(cube.type, ImageType::Color2D);
    EXPECT_FALSE(cube.properties.volume);

    d = {};
    d.type = ImageType::Color2DArray;
    d.depth_field = 4;
    d.pow2 = true;
    // depth_field 4 means five layers. With pow2 set, the count rounds up to the next power of
    // two, 8.
    EXPECT_EQ(FromDesc(d).layers, 8u);
    d.pow2 = false;
    EXPECT_EQ(FromDesc(d).layers, 5u);

    d = {};
    d.type = ImageType::Color2DMsaa;
    d.last_level = 2;
    // For a multisampled type, last_level is read as the log2 of the sample count, so 2 gives 4
    // samples, and the image has one level.
    ImageInfo msaa = FromDesc(d);
    EXPECT_EQ(msaa.num_samples, 4u);
    EXPECT_EQ(msaa.levels, 1u);

    d = {};
    d.type = ImageType::Color1DArray;
    d.height = 1;
    d.last_level = 3;
    // The 1D array becomes a 1D type, and last_level 3 gives four levels.
    ImageInfo arr1d = FromDesc(d);
    EXPECT_EQ(arr1d.type, ImageType::Color1D);
    EXPECT_EQ(arr1d.levels, 4u);
    EXPECT_EQ(arr1d.num_samples, 1u);

    d = {};
    d.format = DataFormat::Format32;
    d.number = NumberFormat::Float;
    // A 32-bit float surface read as depth maps to D32Sfloat.
    ImageInfo depth = FromDesc(d, true);
    EXPECT_EQ(depth.pixel_format, Format::eD32Sfloat);
    EXPECT_TRUE(depth.properties.depth_format);

    d = {};
    d.format = DataFormat::Format5_5_5_1;
    d.mode = TileMode::DisplayLinearAligned;
    ImageInfo mirrored = FromDesc(d);
    // The 5_5_5_1 data format maps to the A1R5G5B5 host format at 16 bits per element. In this
    // linear mode the address is kept as given and the bank swizzle is 0.
    EXPECT_EQ(mirrored.pixel_format, Format::eA1R5G5B5UnormPack16);
    EXPECT_FALSE(mirrored.properties.tiled);
    EXPECT_EQ(mirrored.num_bits, 16u);
    EXPECT_EQ(mirrored.guest_address, 0x10000000u);
    EXPECT_EQ(mirrored.bank_swizzle, 0u);
    EXPECT_FALSE(mirrored.alt_tile);
}

TEST(ImageInfo, BlockCompressedLayouts) {
    // Micro-tiled BC1: per-level pitch and height in texels, never below 32.
    Desc d;
    d.format = DataFormat::FormatBc1;
    d.mode = TileMode::Thin1DThin;
    d.last_level = 8;
    // BC1 at 256 x 256 is 64 x 64 blocks of 8 bytes, which is 32768 bytes at level 0.
    ImageInfo bc1 = FromDesc(d);
    EXPECT_TRUE(bc1.properties.block_compressed);
    EXPECT_EQ(bc1.num_bits, 64u);
    EXPECT_EQ(bc1.pixel_format, Format::eBc1RgbaUnormBlock);
    EXPECT_EQ(bc1.mips_layout[0].pitch, 256u);
    EXPECT_EQ(bc1.mips_layout[0].height, 256u);
    EXPECT_EQ(bc1.mips_layout[0].size, 64u * 64 * 8);
    EXPECT_EQ(bc1.mips_layout[3].pitch, 32u);
    EXPECT_EQ(bc1.mips_layout[3].height, 32u);
    // From level 3, where the chain reaches 32 texels, every smaller level is held at 32 x 32
    // texels.
    for (u32 m = 3; m < 9; ++m) {
        EXPECT_EQ(bc1.mips_layout[m].pitch, 32u) << m;
        EXPECT_EQ(bc1.mips_layout[m].height, 32u) << m;
        // 8x8 blocks of 8 bytes: 512 bytes.
        EXPECT_EQ(bc1.mips_layout[m].size, 512u) << m;
    }
    ExpectContiguous(bc1);

    // Macro-tiled BC3 is sized in 4x4 blocks of 128 bits: 128x128 blocks with a 64x64 macro tile.
    d = {};
    d.format = DataFormat::FormatBc3;
    d.mode = TileMode::Thin2DThin;
    d.width = d.height = 512;
    d.last_level = 9;
    // BC3 at 512 x 512 is 128 x 128 blocks of 16 bytes, 262144 bytes in all, on macro tiles of 64
    // x 64 blocks.
    ImageInfo bc3 = FromDesc(d);
    EXPECT_EQ(GetMacroTileExtents(TileMode::Thin2DThin, 128, 1, false),
              (std::pair<u32, u32>{64, 64}));
    EXPECT_EQ(bc3.mips_layout[0].pitch, 512u);
    EXPECT_EQ(bc3.mips_layout[0].height, 512u);
    EXPECT_EQ(bc3.mips_layout[0].size, 128u * 128 * 16);
    // Level 1 (64x64 blocks) still fills a macro tile; level 2 (32x32) is micro-tiled.
    EXPECT_EQ(bc3.mips_layout[1].size, 64u * 64 * 16);
    // Level 2 is 128 texels wide, which is 32 blocks, giving one micro-tiled level of 32 * 32 * 16
    // = 16384 bytes.
    EXPECT_EQ(bc3.mips_layout[2].pitch, 128u);
    EXPECT_EQ(bc3.mips_layout[2].size, 32u * 32 * 16);
    ExpectContiguous(bc3);
}

// Offsets are contiguous and add up to the guest size for every tile mode, format width,
// level count and layer count.
TEST(ImageInfo, LayoutsAreContiguous) {
    // 27 tile modes times 8 formats, 2 level counts and 2 layer counts make 864 descriptions.
    const DataFormat formats[] = {DataFormat::Format8,        DataFormat::Format16,
                                  DataFormat::Format8_8_8_8,  DataFormat::Format32_32,
                                  DataFormat::Format32_32_32, DataFormat::Format32_32_32_32,
                                  DataFormat::FormatBc1,      DataFormat::FormatBc7};
    for (u32 mode = 0; mode < 27; ++mode) {
        for (DataFormat format : formats) {
            for (u32 levels : {1u, 5u}) {
                for (u32 layers : {1u, 3u}) {
                    Desc d;
                    d.format = format;
                    // Format32_32_32 takes Float, and the 32_32 and 32_32_32_32 formats are
                    // switched to Float just below; all others stay Unorm.
                    d.number = format == DataFormat::Format32_32_32 ? NumberFormat::Float
                                                                    : NumberFormat::Unorm;
                    if (format == DataFormat::Format32 || format == DataFormat::Format32_32 ||
                        format == DataFormat::Format32_32_32_32) {
                        d.number = NumberFormat::Float;
                    }
                    d.mode = static_cast<TileMode>(mode);
                    d.type = layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
                    d.depth_field = layers - 1;
                    d.width = 200;
                    d.height = 120;
                    d.last_level = levels - 1;
                    SCOPED_TRACE(testing::Message()
                                 << "mode " << mode << " format " << static_cast<u32>(format)
                                 << " levels " << levels << " layers " << layers);
                    const ImageInfo info = FromDesc(d);
                    EXPECT_EQ(info.layers, layers);
                    ExpectContiguous(info);
                    for (u32 m = 0; m < levels; ++m) {
                        const MipInfo& mip = info.mips_layout[m];
                        // A level's size must be a whole number of layers, so every layer of a
                        // level has the same size.
                        EXPECT_EQ(mip.size % layers, 0u);
                        // Padding may grow a level but never shrink it. For example, level 4 must
                        // be at least 200 >> 4 = 12 wide and 120 >> 4 = 7 high.
                        EXPECT_GE(mip.pitch, std::max(200u >> m, 1u));
                        EXPECT_GE(mip.height, std::max(120u >> m, 1u));
                    }
                }
            }
        }
    }
}

TEST(ImageInfo, LinearLayouts) {
    // 8-bit linear: pitch alignment 64 texels, slice alignment 256.
    Desc d;
    d.format = DataFormat::Format8;
    d.mode = TileMode::DisplayLinearAligned;
    d.width = 100;
    d.height = 3;
    // A width of 100 rounds up to 128 texels, but 128 * 3 = 384 is not a multiple of 256. The
    // pitch therefore grows to 256, and the surface takes 768 bytes.
    ImageInfo r8 = FromDesc(d);
    // 128 x 3 = 384 is no multiple of 256; 256 x 3 is.
    EXPECT_EQ(r8.mips_layout[0].pitch, 256u);
    EXPECT_EQ(r8.guest_size, 256u * 3);
    // A pitch larger than the width lays the rows out by the pitch.
    d = {};
    d.mode = TileMode::DisplayLinearAligned;
    d.width = 64;
    d.pitch = 100;
    // A 32-bit pitch of 100 rounds up to 112 texels, or 448 bytes per row. That is a multiple of
    // 64 bytes, as the 64-texel step of the 8-bit case is.
    EXPECT_EQ(FromDesc(d).mips_layout[0].pitch, 112u);
    // Linear general has no alignment.
    d = {};
    d.mode = TileMode::DisplayLinearGeneral;
    d.width = 100;
    d.height = 3;
    ImageInfo general = FromDesc(d);
    EXPECT_FALSE(general.properties.tiled);
    EXPECT_EQ(general.mips_layout[0].pitch, 100u);
    // General linear rows take exactly 100 * 4 bytes, with no rounding.
    EXPECT_EQ(general.guest_size, 100u * 3 * 4);
}

TEST(ImageInfo, ColorTargets) {
    AmdGpu::ColorBuffer cb{};
    cb.base = 0x123456;
    // These registers count in tiles. A pitch of 239 means 240 * 8 = 1920 texels, and a slice of
    // 32639 means 32640 * 64 = 2088960 texels, which is 1920 * 1088.
    cb.pitch = 1920 / 8 - 1;
    cb.slice = 1920 * 1088 / 64 - 1;
    cb.info = (10u << 2) | (6u << 8) | (1u << 11) | (1u << 13) | (1u << 31);
    cb.attrib = static_cast<u32>(TileMode::Display2DThin);
    cb.cmask_base = 0x777;
    cb.fmask_base = 0x888;
    // The extent hint packs the width in its low 16 bits and the height in the high ones. Here it
    // gives 1920 x 1080, while the size is still padded to 1088 rows.
    const ImageInfo tiled{cb, AmdGpu::CbDbExtent{1920 | (1080u << 16)}};
    EXPECT_TRUE(tiled.properties.tiled);
    EXPECT_EQ(tiled.pixel_format, Format::eR8G8B8A8Srgb);
    EXPECT_EQ(tiled.width, 1920u);
    EXPECT_EQ(tiled.height, 1080u);
    EXPECT_EQ(tiled.pitch, 1920u);
    EXPECT_EQ(tiled.layers, 1u);
    EXPECT_EQ(tiled.num_bits, 32u);
    // The base registers hold the address >> 8, so 0x123456 becomes 0x12345600 and the cmask base
    // 0x777 becomes 0x77700. With these info bits only the cmask is taken, and the fmask address
    // stays 0.
    EXPECT_EQ(tiled.guest_address, 0x12345600u);
    EXPECT_EQ(tiled.cmask_address, 0x77700u);
    EXPECT_EQ(tiled.fmask_address, 0u);
    EXPECT_EQ(tiled.guest_size, 1920u * 1088 * 4);
    EXPECT_EQ(tiled.mips_layout[0], (MipInfo{1920u * 1088 * 4, 1920, 1088, 0}));
    EXPECT_FALSE(tiled.alt_tile); // the console model is the base one
    // Without a hint the size comes from the tile counts.
    const ImageInfo unhinted{cb, AmdGpu::CbDbExtent{0}};
    EXPECT_EQ(unhinted.width, 1920u);
    EXPECT_EQ(unhinted.height, 1088u);
    // A hint without a width still gives a defined height.
    const ImageInfo odd_hint{cb, AmdGpu::CbDbExtent{720u << 16}};
    EXPECT_EQ(odd_hint.mips_layout[0].height, 1920u * 1088);

    // Linear general: the low address byte comes from the view register; 4 samples, 2 layers.
    cb.info = (10u << 2) | (1u << 7) | (1u << 14);
    cb.view = 0xAB | (1u << 13);
    cb.attrib = 2u << 15;
    // The hint gives 100 x 10, and the view register's 0xAB fills the low byte of the address.
    const ImageInfo linear{cb, AmdGpu::CbDbExtent{100 | (10u << 16)}};
    EXPECT_FALSE(linear.properties.tiled);
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearGeneral);
    EXPECT_EQ(linear.guest_address, 0x123456ABu);
    EXPECT_EQ(linear.num_samples, 4u);
    EXPECT_EQ(linear.layers, 2u);
    // With these bits the fmask base is taken and the cmask address is 0. The size counts 2
    // layers, 10 rows, 4 samples and the 1920-texel pitch at 4 bytes, which is 614400 bytes.
    EXPECT_EQ(linear.fmask_address, 0x88800u);
    EXPECT_EQ(linear.cmask_address, 0u);
    // Rows are laid out by the pitch register (1920 texels), not by the hint.
    EXPECT_EQ(linear.guest_size, 2u * 10 * 4 * 1920 * 4);
    EXPECT_EQ(linear.mips_layout[0].pitch, 1920u);

    // An invalid format has no bits; its layout is empty rather than a division by zero.
    cb.info = 1u << 7;
    // A format field of 0 gives an undefined pixel format, 0 bits and a guest_size of 0.
    const ImageInfo invalid{cb, AmdGpu::CbDbExtent{64 | (64u << 16)}};
    EXPECT_EQ(invalid.pixel_format, Format::eUndefined);
    EXPECT_EQ(invalid.guest_size, 0u);
}

TEST(ImageInfo, DepthBuffers) {
    AmdGpu::DepthBuffer db{};
    db.z_info = 3 | (2u << 20) | (1u << 29);
    db.stencil_info = 1;
    db.z_read_base = 0x1000;
    db.z_write_base = 0x2000;
    db.stencil_read_base = 0x3000;
    db.stencil_write_base = 0x4000;
    // Depth size packs tile counts minus one: 239 gives 1920 texels wide, and 135 at bit 11 gives
    // 1088 rows.
    db.depth_size = (1920 / 8 - 1) | ((1088 / 8 - 1) << 11);
    db.depth_slice = 1920 * 1088 / 64 - 1;
    // A write takes the write bases, each shifted left by 8 (0x2000 becomes 0x200000 and 0x4000
    // becomes 0x400000), and keeps the given htile address. The layer count comes from the second
    // argument.
    const ImageInfo write{db, 2, 0xABC00, AmdGpu::CbDbExtent{0}, true};
    EXPECT_EQ(write.pixel_format, Format::eD32SfloatS8Uint);
    EXPECT_TRUE(write.properties.tiled);
    EXPECT_TRUE(write.properties.depth_format);
    EXPECT_TRUE(write.properties.has_stencil);
    EXPECT_EQ(write.tile_mode, TileMode::Depth2DThin256);
    EXPECT_EQ(write.num_bits, 32u);
    EXPECT_EQ(write.width, 1920u);
    EXPECT_EQ(write.height, 1088u);
    EXPECT_EQ(write.layers, 2u);
    EXPECT_EQ(write.guest_address, 0x200000u);
    EXPECT_EQ(write.stencil_address, 0x400000u);
    // Stencil takes one byte per texel, 1920 * 1088, while the depth size counts both layers at 4
    // bytes each.
    EXPECT_EQ(write.stencil_size, 1920u * 1088);
    EXPECT_EQ(write.htile_address, 0xABC00u);
    EXPECT_EQ(write.guest_size, 1920u * 1088 * 4 * 2);
    EXPECT_EQ(write.mips_layout[0], (MipInfo{1920u * 1088 * 4 * 2, 1920, 1088, 0}));

    db.z_info = 1;
    // With false, the read bases are used and the htile address comes out 0. The hint sets the
    // width and height to 1280 x 720, but the size still follows the 1920 x 1088 registers at 2
    // bytes.
    const ImageInfo read{db, 1, 0xABC00, AmdGpu::CbDbExtent{1280 | (720u << 16)}, false};
    EXPECT_EQ(read.pixel_format, Format::eD16UnormS8Uint);
    EXPECT_EQ(read.num_bits, 16u);
    EXPECT_EQ(read.width, 1280u);
    EXPECT_EQ(read.height, 720u);
    EXPECT_EQ(read.guest_address, 0x100000u);
    EXPECT_EQ(read.stencil_address, 0x300000u);
    EXPECT_EQ(read.htile_address, 0u);
    EXPECT_EQ(read.guest_size, 1920u * 1088 * 2);
}

TEST(ImageInfo, MipAndSliceRelations) {
    Desc chain;
    chain.mode = TileMode::DisplayLinearAligned;
    chain.last_level = 8;
    // A linear 256 x 256 chain of nine levels, in which level 2 is 64 x 64.
    const ImageInfo big = FromDesc(chain);
    ExpectContiguous(big);

    Desc level2;
    level2.mode = TileMode::DisplayLinearAligned;
    level2.width = level2.height = 64;
    level2.address = big.guest_address + big.mips_layout[2].offset;
    // A one-level 64 x 64 description at level 2's address is found as level 2.
    EXPECT_EQ(FromDesc(level2).MipOf(big), 2);
    level2.pitch = 128;
    // The same address with a pitch of 128 has a different row layout, so it is not a level.
    EXPECT_EQ(FromDesc(level2).MipOf(big), -1);
    // A two-level description is never a level of another.
    level2.pitch = 0;
    level2.last_level = 1;
    EXPECT_EQ(FromDesc(level2).MipOf(big), -1);
    // Another format class.
    level2.last_level = 0;
    level2.format = DataFormat::Format16_16_16_16;
    level2.number = NumberFormat::Float;
    // 16_16_16_16 Float is in a different format class from 8_8_8_8 Unorm, so the match fails even
    // at the right address and size.
    EXPECT_EQ(FromDesc(level2).MipOf(big), -1);

    // Slices of a 4-layer array at level 0.
    Desc array;
    array.mode = TileMode::DisplayLinearAligned;
    array.type = ImageType::Color2DArray;
    array.depth_field = 3;
    array.width = array.height = 64;
    const ImageInfo layered = FromDesc(array);
    Desc one = array;
    one.depth_field = 0;
    // Linear level 0 of a 4-layer array holds the layers back to back, so a quarter of its size is
    // one slice.
    const u32 slice_bytes = layered.mips_layout[0].size / 4;
    one.address = layered.guest_address + 2 * slice_bytes;
    EXPECT_EQ(FromDesc(one).SliceOf(layered, 0), 2);
    // An address 256 bytes past a slice start matches no slice.
    one.address += 256;
    EXPECT_EQ(FromDesc(one).SliceOf(layered, 0), -1);
    one.address = layered.guest_address;
    // At the base address but with half the width, the shape differs, so the result is again -1.
    one.width = 32;
    EXPECT_EQ(FromDesc(one).SliceOf(layered, 0), -1);
}

TEST(FormatCompatibility, ClassesAndDirection) {
    // Depth and colour formats of the same size are not compatible in either direction.
    EXPECT_FALSE(IsVulkanFormatCompatible(Format::eD32Sfloat, Format::eR32Sfloat));
    EXPECT_FALSE(IsVulkanFormatCompatible(Format::eR32Sfloat, Format::eD32Sfloat));
    // Compatibility is directional: BC1 may be viewed as R32G32Uint, but not the reverse.
    EXPECT_TRUE(IsVulkanFormatCompatible(Format::eBc1RgbUnormBlock, Format::eR32G32Uint));
    EXPECT_FALSE(IsVulkanFormatCompatible(Format::eR32G32Uint, Format::eBc1RgbUnormBlock));
    EXPECT_TRUE(IsVulkanFormatCompatible(Format::eR8G8B8A8Unorm, Format::eR32Uint));
    EXPECT_TRUE(IsVulkanFormatCompatible(Format::eD32Sfloat, Format::eD32Sfloat));
    // Each class is one bit in a mask. These pairs pin chosen formats to their masks, with
    // Undefined having none.
    const std::pair<Format, u32> telling[] = {
        {Format::eR8G8B8A8Unorm, 0x20},
        {Format::eE5B9G9R9UfloatPack32, 0x20},
        {Format::eR10X6G10X6Unorm2Pack16, 0x20},
        {Format::eR4G4UnormPack8, 0x100},
        {Format::eR64G64Sfloat, 0x1},
        {Format::eBc1RgbUnormBlock, 0x480},
        {Format::eBc1RgbaSrgbBlock, 0x880},
        {Format::eBc2UnormBlock, 0x1001},
        {Format::eBc4SnormBlock, 0x4080},
        {Format::eBc7SrgbBlock, 0x20001},
        {Format::eX8D24UnormPack32, 0x100000},
        {Format::eS8Uint, 0x1000000},
        {Format::eUndefined, 0},
        {Format::eA4B4G4R4UnormPack16, 0x2},
        {Format::eB8G8R8Srgb, 0x8},
        {Format::eR16G16B16Sfloat, 0x40},
        {Format::eR64G64B64Uint, 0x4},
        {Format::eR64G64B64A64Sfloat, 0x10},
        {Format::eR32G32B32Sfloat, 0x200},
        {Format::eD24UnormS8Uint, 0x200000},
    };
    for (const auto& [format, classes] : telling) {
        EXPECT_EQ(FormatCompatibilityClass(format), classes) << vk::to_string(format);
    }
    // Every format from Undefined through BC7 has exactly one uncompressed or depth class,
    // plus a BC class for the block formats.
    for (u32 f = 1; f <= 146; ++f) {
        // Formats 131 to 146, the block formats here, must carry two bits, and every other format
        // from 1 upward exactly one.
        const u32 classes = FormatCompatibilityClass(static_cast<Format>(f));
        const bool bc = f >= 131;
        EXPECT_EQ(std::popcount(classes), bc ? 2 : 1) << f;
    }
    // A format outside this range is not classified and throws std::out_of_range.
    EXPECT_THROW((void)FormatCompatibilityClass(Format::eG8B8G8R8422Unorm), std::out_of_range);
}

// Each case stops the process with exit code 23 and a message. The three cases are an unknown
// display pixel format, printed in decimal; a depth buffer with stencil but a z_info of 0; and a
// colour format read as depth.
TEST(ImageInfoDeathTest, Stops) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.attribute.pixelFormat = 0xC1060000u;
    group.attribute.width = group.attribute.height = 8;
    EXPECT_EXIT((ImageInfo{group, 0}), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown format=3238395904");
    AmdGpu::DepthBuffer db{};
    db.stencil_info = 1;
    EXPECT_EXIT((ImageInfo{db, 1, 0, AmdGpu::CbDbExtent{0}, false}), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
    Desc d;
    d.format = DataFormat::Format8_8_8_8;
    EXPECT_EXIT((void)FromDesc(d, true), ::testing::ExitedWithCode(23),
                "Unexpected depth format R8G8B8A8Unorm");
}

} // namespace
