// The tiling shaders' inputs (uniform block, specialisation constants, modules) and the CPU model
// of the tiled layouts: every element of every swept surface has its own place inside the guest
// size, and together they cover it.

#include <gtest/gtest.h>

#include <cstddef>
#include <unordered_set>

#include "tiling_cases.h"
#include "tiling_reference.h"
#include "video_core/texture_cache/tiling_info.h"

namespace {

using namespace VideoCore;
using AmdGpu::TileMode;

// These pin the byte offsets the shaders read from the uniform block; reordering or repacking the
// fields fails at compile time.
TEST(TilingInfo, UniformBlockLayout) {
    static_assert(offsetof(TilingInfo, bank_swizzle) == 0);
    static_assert(offsetof(TilingInfo, num_slices) == 4);
    static_assert(offsetof(TilingInfo, num_mips) == 8);
    static_assert(offsetof(TilingInfo, mips) == 12);

    const ImageInfo info = TilingCases::Describe(14, AmdGpu::DataFormat::FormatBc3, 256, 128, 9, 1);
    // Requesting 2 levels of a 9-level surface fills two mip entries from the surface's own layout
    // and leaves the rest zeroed, as the mips[2] check expects.
    const TilingInfo two = MakeTilingInfo(info, 2);
    EXPECT_EQ(two.num_mips, 2u);
    EXPECT_EQ(two.num_slices, 1u);
    // Block counts for block-compressed surfaces.
    EXPECT_EQ(two.mips[0].pitch, info.mips_layout[0].pitch / 4);
    EXPECT_EQ(two.mips[0].height, info.mips_layout[0].height / 4);
    EXPECT_EQ(two.mips[1].size, info.mips_layout[1].size);
    EXPECT_EQ(two.mips[1].offset, info.mips_layout[1].offset);
    EXPECT_EQ(two.mips[2], MipInfo{});
    // A request for 99 levels is expected to give 16, a cap that does not depend on the surface's
    // 9 levels.
    EXPECT_EQ(MakeTilingInfo(info, 99).num_mips, 16u);

    const ImageInfo array = TilingCases::Describe(14, AmdGpu::DataFormat::Format32, 64, 64, 1, 5);
    // num_slices follows the layer count, here 5.
    EXPECT_EQ(MakeTilingInfo(array, 1).num_slices, 5u);
}

TEST(TilingInfo, Specialization) {
    // Display2DThin, 32 bits: macro mode 2 (bank height 1, 16 banks, aspect 2), 512-byte split.
    const ImageInfo info = TilingCases::Describe(10, AmdGpu::DataFormat::Format32, 64, 64, 1, 1);
    const TilingSpecialization detile = MakeTilingSpecialization(info, false);
    ASSERT_EQ(detile.count, 14u);
    const std::array<u32, 14> expected{1, 0, 1, 0, 4, 12, 1, 1, 16, 4, 512, 2, 128, 64};
    EXPECT_EQ(detile.values, expected);
    EXPECT_EQ(MakeTilingSpecialization(info, true).values[3], 1u);

    // Thick1DThick is micro-tiled: four constants, thickness 4, thick micro tiles.
    const ImageInfo thick = TilingCases::Describe(19, AmdGpu::DataFormat::Format8, 64, 64, 1, 1);
    // The micro-tiled mode yields only 4 constants, compared with 14 for the macro-tiled mode.
    const TilingSpecialization micro = MakeTilingSpecialization(thick, false);
    EXPECT_EQ(micro.count, 4u);
    EXPECT_EQ(micro.values[1], 4u);
    EXPECT_EQ(micro.values[2], 4u);

    // 96-bit surfaces take the parameters of their 32-bit words.
    const ImageInfo wide =
        TilingCases::Describe(10, AmdGpu::DataFormat::Format32_32_32, 64, 64, 1, 1);
    // The tile split stays 512, as for 32-bit texels, while value 12 follows the 64-bit sizing.
    const TilingSpecialization w = MakeTilingSpecialization(wide, false);
    EXPECT_EQ(w.values[10], 512u);
    EXPECT_EQ(w.values[12], 128u); // extents of the surface's own sizing (64-bit entry)

    EXPECT_EQ(TilingPipelineName(info, false), "Display2DThin_32 detiler");
    EXPECT_EQ(TilingPipelineName(thick, true), "Thick1DThick_8 tiler");
    EXPECT_FALSE(TilingModule(8, false).empty());
    // Different data pointers show that the tiler and detiler for one width are separate modules.
    EXPECT_NE(TilingModule(96, true).data(), TilingModule(96, false).data());
    EXPECT_EQ(TilingModule(32, true)[0], 0x07230203u); // SPIR-V magic
}

TEST(TilingInfoDeathTest, UnsupportedWidth) {
    // EXPECT_EXIT runs the call in a child process; width 24 must end it with code 23 and this
    // exact message.
    EXPECT_EXIT((void)TilingModule(24, false), ::testing::ExitedWithCode(23),
                "Unreachable code!\nUnsupported tiling pixel width 24");
}

// Chunk count times chunk size equals guest_size, every chunk is aligned, in bounds and distinct.
// Together these make the chunks tile the guest bytes exactly, with no gaps or overlaps.
void ExpectBijection(const VideoCore::ImageInfo& info, const std::string& name) {
    const TilingReference::Layout layout = TilingReference::TiledLayout(info, info.levels);
    ASSERT_EQ(u64(layout.chunks.size()) * layout.chunk_bytes, info.guest_size) << name;
    std::unordered_set<u64> seen;
    seen.reserve(layout.chunks.size());
    for (u64 a : layout.chunks) {
        // Alignment to the chunk size combined with distinct addresses rules out chunks that
        // partly overlap.
        ASSERT_EQ(a % layout.chunk_bytes, 0u) << name << " address " << a;
        ASSERT_LE(a + layout.chunk_bytes, info.guest_size) << name << " address " << a;
        ASSERT_TRUE(seen.insert(a).second) << name << " address " << a << " twice";
    }
}

TEST(TilingLayout, EveryElementHasItsOwnPlace) {
    for (const auto& c : TilingCases::AllCases()) {
        ExpectBijection(c.info, c.Name());
    }
}

TEST(TilingLayout, BlockCompressedAndSwizzledSurfaces) {
    for (u32 mode : {10u, 13u, 14u, 15u, 20u}) {
        for (auto format : {AmdGpu::DataFormat::FormatBc1, AmdGpu::DataFormat::FormatBc3}) {
            const ImageInfo info = TilingCases::Describe(mode, format, 300, 200, 5, 1);
            ExpectBijection(info, std::string(AmdGpu::NameOf(static_cast<TileMode>(mode))) + " bc" +
                                      std::to_string(static_cast<u32>(format)));
        }
    }
    // The same 3-level, 2-slice surface is reused, and only bank_swizzle changes, through each
    // value from 0 to 15.
    ImageInfo swizzled = TilingCases::Describe(14, AmdGpu::DataFormat::Format32, 256, 256, 3, 2);
    for (u32 swizzle = 0; swizzle < 16; ++swizzle) {
        swizzled.bank_swizzle = static_cast<u8>(swizzle);
        ExpectBijection(swizzled, "swizzle " + std::to_string(swizzle));
    }
}

} // namespace
