// The tile manager on lavapipe, through the scheduler and the transfer runtime: detiled surfaces
// match the CPU model bit for bit, with and without the recorder thread; linear surfaces pass
// through; pipelines are shared by key.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lavapipe_harness.h"
#include "tiling_cases.h"
#include "tiling_reference.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

using namespace VideoCore;
using AmdGpu::DataFormat;
using LavapipeHarness::Shared;

/// Scheduler, runtime, stream buffer and tile manager, as the texture cache holds them.
struct Rig {
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    StreamBuffer stream;
    TileManager tiles;
    Common::SlotVector<VideoCore::ImageView> views;

    // Members are built in declaration order, so the scheduler exists before the runtime, stream
    // buffer and tile manager that take it, and `tiles` comes last because it takes the runtime
    // and stream. `record_thread` only reaches the scheduler and picks between recording directly
    // and through its recorder thread.
    explicit Rig(bool record_thread)
        : scheduler{Shared(), record_thread}, runtime{Shared(), scheduler},
          stream{Shared(), scheduler, MemoryType::Stream, 1u << 20}, tiles{Shared(), scheduler,
                                                                           runtime, stream} {}
    // The body runs before any member is destroyed, so Finish waits for submitted work while the
    // buffers, pipelines and scheduler it uses still exist; members are then torn down in reverse,
    // tile manager first and scheduler last.
    ~Rig() {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }
};

// Builds a pattern of 32-bit words where word k is k times 2654435761 modulo 2^32, stored lowest
// byte first. For i = 4..7, k = 1 gives bytes B1 79 37 9E. Word 0 is all zero, and nearby words
// differ, so an element written to the wrong place shows up as a byte mismatch.
std::vector<u8> Pattern(u32 size) {
    std::vector<u8> bytes(size);
    for (u32 i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>((i / 4) * 2654435761u >> (8 * (i % 4)));
    }
    return bytes;
}

/// Detiles through the tile manager and reads the linear bytes back.
std::vector<u8> Detile(Rig& rig, const ImageInfo& info, const std::vector<u8>& tiled,
                       u64 in_offset = 256) {
    // The tiled bytes sit `in_offset` bytes into the buffer, so the detile path has to honour a
    // nonzero source offset; callers pass `tiled` of exactly `guest_size` bytes.
    Buffer input{Shared(), 0, in_offset + info.guest_size, MemoryType::HostUncached};
    std::memcpy(input.MappedData() + in_offset, tiled.data(), tiled.size());
    // The host-uncached upload is flushed whole before the GPU reads it.
    input.Flush(0, input.SizeBytes());
    Buffer readback{Shared(), 0, info.guest_size, MemoryType::HostCached};

    // For a tiled surface the result is a separate linear buffer and an offset into it, not the
    // input, which the next check asserts.
    const auto [linear, offset] = rig.tiles.DetileImage(input, in_offset, info);
    EXPECT_NE(linear, &input);
    const vk::BufferCopy copy{.srcOffset = offset, .dstOffset = 0, .size = info.guest_size};
    rig.runtime.CopyBuffer(*linear, readback, std::span{&copy, 1});
    // Makes the transfer write available to host reads; without it, reading the mapped readback
    // after Finish could see stale data.
    rig.scheduler.Record([handle = readback.Handle()](vk::CommandBuffer cmd) {
        const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                                         .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                         .dstAccessMask = vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    rig.scheduler.Finish();
    // Invalidates the host-cached mapping after the wait so the CPU reads what the copy wrote.
    readback.Invalidate(0, info.guest_size);
    return {readback.MappedData(), readback.MappedData() + info.guest_size};
}

// The bool parameter is the scheduler's recorder-thread switch, so every case runs both directly
// and threaded.
class TileManagerDetile : public testing::TestWithParam<bool> {};

TEST_P(TileManagerDetile, MatchesTheCpuModel) {
    Rig rig{GetParam()};
    const struct {
        u32 mode;
        DataFormat format;
        u32 width, height, levels, layers;
    } cases[] = {
        {13, DataFormat::Format32, 72, 40, 3, 1},      // Thin1DThin
        {10, DataFormat::Format32, 200, 120, 5, 1},    // Display2DThin
        {10, DataFormat::Format32, 64, 48, 1, 1},      // same key as above
        {20, DataFormat::Format32_32, 64, 64, 2, 2},   // Thick2DThick
        {14, DataFormat::FormatBc3, 256, 128, 4, 1},   // Thin2DThin, blocks
        {2, DataFormat::Format32_32_32, 48, 40, 2, 1}, // Depth2DThin256, 96 bits
        {26, DataFormat::Format16, 40, 40, 1, 1},      // Thick3DXThick
    };
    for (const auto& c : cases) {
        const ImageInfo info =
            TilingCases::Describe(c.mode, c.format, c.width, c.height, c.levels, c.layers);
        const std::vector<u8> tiled = Pattern(info.guest_size);
        // The CPU model detiles every level of the same bytes, giving the exact linear image the
        // GPU path must match.
        const auto expected =
            TilingReference::Detile(TilingReference::TiledLayout(info, info.levels), tiled);
        EXPECT_EQ(Detile(rig, info, tiled), expected)
            << AmdGpu::NameOf(info.tile_mode) << " " << info.num_bits;
    }
    // Seven cases but six pipelines: the third shares its key with the second, since only size and
    // level count differ, and size is not part of the key.
    EXPECT_EQ(rig.tiles.NumPipelines(), 6u);
}

// Names the two instances after the recording mode so a failure shows which scheduler path broke.
INSTANTIATE_TEST_SUITE_P(Recording, TileManagerDetile, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "RecorderThread" : "Direct";
                         });

TEST(TileManager, LinearSurfacesPassThrough) {
    Rig rig{false};
    const ImageInfo info = TilingCases::Describe(8, DataFormat::Format32, 64, 64, 1, 1);
    // Mode 8 has to describe an untiled surface, or the pass-through checks below would be
    // meaningless.
    ASSERT_FALSE(info.properties.tiled);
    Buffer input{Shared(), 0, info.guest_size + 512, MemoryType::HostUncached};
    // Linear input comes back as the same buffer and the caller's offset 512, with no pipeline
    // built.
    const auto [buffer, offset] = rig.tiles.DetileImage(input, 512, info);
    EXPECT_EQ(buffer, &input);
    EXPECT_EQ(offset, 512u);
    EXPECT_EQ(rig.tiles.NumPipelines(), 0u);
}

// Pipelines are keyed by tile mode, format and direction, not by size or levels: `a` and `b` share
// one detile pipeline, tiling adds a second and a 16-bit format a third.
TEST(TileManager, OnePipelinePerKeyAndDirection) {
    Rig rig{false};
    const ImageInfo a = TilingCases::Describe(14, DataFormat::Format32, 64, 64, 1, 1);
    const ImageInfo b = TilingCases::Describe(14, DataFormat::Format32, 1920, 1088, 3, 1);
    const vk::Pipeline detile = rig.tiles.GetTilingPipeline(a, false);
    EXPECT_EQ(rig.tiles.GetTilingPipeline(b, false), detile);
    const vk::Pipeline tile = rig.tiles.GetTilingPipeline(a, true);
    EXPECT_NE(tile, detile);
    EXPECT_EQ(rig.tiles.NumPipelines(), 2u);
    const ImageInfo c = TilingCases::Describe(14, DataFormat::Format16, 64, 64, 1, 1);
    EXPECT_NE(rig.tiles.GetTilingPipeline(c, false), detile);
    EXPECT_EQ(rig.tiles.NumPipelines(), 3u);
}

/// The copies of levels 0 to n-1 of a surface's linear layout.
std::vector<vk::BufferImageCopy> LevelCopies(const ImageInfo& info, u32 levels) {
    // One copy per level, taking offset, row length and image height from the linear mip layout.
    // Extents halve per level and clamp at 1, so a 72-wide level 2 is 18 and a 1-wide level 3
    // stays 1. Only layer 0 is covered.
    std::vector<vk::BufferImageCopy> copies;
    for (u32 m = 0; m < levels; ++m) {
        copies.push_back(vk::BufferImageCopy{
            .bufferOffset = info.mips_layout[m].offset,
            .bufferRowLength = info.mips_layout[m].pitch,
            .bufferImageHeight = info.mips_layout[m].height,
            .imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                 .mipLevel = m,
                                 .baseArrayLayer = 0,
                                 .layerCount = 1},
            .imageExtent = {std::max(info.width >> m, 1u), std::max(info.height >> m, 1u), 1},
        });
    }
    return copies;
}

// Gap kept on each side of the tiled output so writes outside the surface land in sentinel bytes.
constexpr u64 kGuard = 256;
constexpr u8 kSentinel = 0xEE;

/// Uploads `linear` into a host image of the surface, tiles `levels` levels of it back into a
/// guest buffer (at offset kGuard, sentinel bytes around) and returns that buffer's bytes.
std::vector<u8> TileBack(Rig& rig, const ImageInfo& info, const std::vector<u8>& linear,
                         u32 levels) {
    Image image{Shared(), rig.runtime, rig.views, info};
    Buffer upload{Shared(), 0, info.guest_size, MemoryType::HostUncached};
    std::memcpy(upload.MappedData(), linear.data(), linear.size());
    upload.Flush(0, info.guest_size);
    // The image always receives every level, whatever `levels` is, so TileImage reads real data
    // and the test checks only which levels are written back.
    const auto all = LevelCopies(info, info.levels);
    rig.runtime.UploadImage(image, upload, all);

    const u64 out_size = kGuard + info.guest_size + kGuard;
    Buffer out{Shared(), 0, out_size, MemoryType::HostCached};
    // Sentinels are written and flushed before tiling, so any byte the GPU does not touch reads
    // back as 0xEE.
    std::memset(out.MappedData(), kSentinel, out_size);
    out.Flush(0, out_size);
    auto copies = LevelCopies(info, levels);
    rig.tiles.TileImage(image, copies, out, kGuard);
    // The source stage is all commands, since the tiling write may come from compute as well as
    // transfer.
    rig.scheduler.Record([](vk::CommandBuffer cmd) {
        const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                         .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                         .dstAccessMask = vk::AccessFlagBits2::eHostRead};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
    rig.scheduler.Finish();
    out.Invalidate(0, out_size);
    return {out.MappedData(), out.MappedData() + out_size};
}

/// The tiled bytes of `linear` by the CPU model, for the first `levels` levels.
std::vector<u8> CpuTile(const ImageInfo& info, const std::vector<u8>& linear, u32 levels) {
    // The layout lists the guest offset of each element chunk for the first `levels` levels;
    // linear bytes are taken in order, chunk i from i * chunk_bytes. Guest bytes outside those
    // chunks stay at the sentinel.
    const auto layout = TilingReference::TiledLayout(info, levels);
    std::vector<u8> tiled(info.guest_size, kSentinel);
    for (size_t i = 0; i < layout.chunks.size(); ++i) {
        std::memcpy(tiled.data() + layout.chunks[i], linear.data() + i * layout.chunk_bytes,
                    layout.chunk_bytes);
    }
    return tiled;
}

TEST(TileManager, TileImageWritesOnlyTheCopiedLevels) {
    Rig rig{true};
    // 256 x 128 at 32 bits in Display2DThin: every level is whole macro or micro tiles, so the
    // linear layout has no padding the image would not hold.
    const ImageInfo info = TilingCases::Describe(10, DataFormat::Format32, 256, 128, 3, 1);
    // With a 256-wide base, level 2 is 64 wide, and the pitch equals that width, so no padding is
    // added.
    ASSERT_EQ(info.mips_layout[2].pitch, 64u);
    const std::vector<u8> linear = Pattern(info.guest_size);
    // The same rig is reused from 3 levels down to 1 so each pass starts from fresh sentinels and
    // must stop at its last copied level.
    for (u32 levels : {3u, 2u, 1u}) {
        const std::vector<u8> out = TileBack(rig, info, linear, levels);
        const std::vector<u8> expected = CpuTile(info, linear, levels);
        // End of the last copied level in guest layout; for `levels` = 1 it is the end of level 0,
        // so bytes of levels 1 and 2 must stay sentinel.
        const u64 end = info.mips_layout[levels - 1].offset + info.mips_layout[levels - 1].size;
        for (u64 i = 0; i < out.size(); ++i) {
            const bool inside = i >= kGuard && i < kGuard + end;
            const u8 want = inside ? expected[i - kGuard] : kSentinel;
            ASSERT_EQ(out[i], want) << levels << " levels, byte " << i;
        }
    }
    // Three tiling calls of one mode and format in one direction share a single pipeline.
    EXPECT_EQ(rig.tiles.NumPipelines(), 1u);
}

TEST(TileManager, TileImageOfLinearAndMultisampledImages) {
    Rig rig{false};
    const ImageInfo linear_info = TilingCases::Describe(8, DataFormat::Format32, 64, 32, 1, 1);
    const std::vector<u8> linear = Pattern(linear_info.guest_size);
    const std::vector<u8> out = TileBack(rig, linear_info, linear, 1);
    // A linear surface tiles back unchanged, and the guard bytes on both sides stay untouched.
    EXPECT_TRUE(std::equal(linear.begin(), linear.end(), out.begin() + kGuard));
    EXPECT_EQ(out[kGuard - 1], kSentinel);
    EXPECT_EQ(out[kGuard + linear_info.guest_size], kSentinel);

    // A tiled 4-sample image is declined: the guest bytes stay as they are.
    u32 w[8]{};
    w[1] = (4u << 20) | (7u << 26);
    w[2] = 63 | (31u << 14);
    w[3] = (2u << 16) | (14u << 20) | (14u << 28); // 4 samples, Thin2DThin, Color2DMsaa
    w[4] = 63u << 13;
    // The descriptor is built from raw words with an empty resource binding; the next check
    // confirms it decodes to 4 samples.
    const ImageInfo msaa{AmdGpu::Image::FromWords(w), Shader::ImageResource{}};
    ASSERT_EQ(msaa.num_samples, 4u);
    Image image{Shared(), rig.runtime, rig.views, msaa};
    Buffer guest{Shared(), 0, msaa.guest_size, MemoryType::HostCached};
    std::memset(guest.MappedData(), kSentinel, msaa.guest_size);
    auto copies = LevelCopies(msaa, 1);
    // Stderr is captured only around TileImage, so the log check sees what that call printed.
    testing::internal::CaptureStderr();
    rig.tiles.TileImage(image, copies, guest, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    rig.scheduler.Finish();
    EXPECT_NE(log.find("multisampled surfaces are not tiled"), std::string::npos) << log;
    guest.Invalidate(0, msaa.guest_size);
    // The guest buffer still holds only sentinels and no pipeline was made, so the request was
    // dropped before any dispatch.
    EXPECT_TRUE(std::all_of(guest.MappedData(), guest.MappedData() + msaa.guest_size,
                            [](u8 b) { return b == kSentinel; }));
    EXPECT_EQ(rig.tiles.NumPipelines(), 0u);
}

TEST(TileManager, DispatchGridStaysWithinTheDeviceLimits) {
    vk::PhysicalDeviceLimits limits{};
    limits.maxComputeWorkGroupCount[0] = 65535;
    limits.maxComputeWorkGroupCount[1] = 65535;
    // 349526 is the 22369621 elements of a 13-level 4096-square chain, 64 per group, rounded up.
    const struct {
        u32 groups, width, height;
    } cases[] = {
        {0, 0, 1},         {1, 1, 1},          {65535, 65535, 1},
        {65536, 65535, 2}, {349526, 65535, 6}, // 4096 x 4096 x 4 bytes with its levels
    };
    for (const auto& c : cases) {
        // Width is capped at the X limit and height is groups over width rounded up, so 65536
        // groups give 65535 x 2 and 349526 give 65535 x 6. Zero groups give 0 x 1.
        const vk::Extent2D grid = SplitTilingGroups(c.groups, limits);
        EXPECT_EQ(grid.width, c.width) << c.groups;
        EXPECT_EQ(grid.height, c.height) << c.groups;
        // Whatever the split, the grid has to cover every group.
        EXPECT_GE(u64(grid.width) * grid.height, c.groups);
    }
    limits.maxComputeWorkGroupCount[0] = 1000;
    // With a 1000 limit, 129600 groups need 130 rows, since 129.6 rounds up.
    const vk::Extent2D small = SplitTilingGroups(129600, limits);
    EXPECT_EQ(small.width, 1000u);
    EXPECT_EQ(small.height, 130u);
}

// More workgroups than one dimension of the device allows (lavapipe: 65535): a 4096 x 4096
// RGBA8 texture with every level and a 3840 x 2160 target detile and tile back bit for bit.
// Validation is on, so a dispatch over the limits stops the program.
TEST(TileManager, SurfacesPastTheWorkgroupLimitRoundTrip) {
    Rig rig{true};
    const ImageInfo texture =
        TilingCases::Describe(14, DataFormat::Format8_8_8_8, 4096, 4096, 13, 1);
    const ImageInfo target = TilingCases::Describe(10, DataFormat::Format8_8_8_8, 3840, 2160, 1, 1);
    // The limit is read from the device, not assumed, so the size check below holds there.
    const u32 max_x = Shared().GetLimits().maxComputeWorkGroupCount[0];
    for (const ImageInfo& info : {texture, target}) {
        // Elements over 64 per group must exceed the X limit, so these surfaces force a
        // two-dimensional dispatch.
        ASSERT_GT(info.guest_size / 4 / 64, max_x) << info.width;
        const std::vector<u8> tiled = Pattern(info.guest_size);
        const auto layout = TilingReference::TiledLayout(info, info.levels);
        const std::vector<u8> linear = Detile(rig, info, tiled);
        ASSERT_TRUE(linear == TilingReference::Detile(layout, tiled)) << info.width;

        const std::vector<u8> out = TileBack(rig, info, linear, info.levels);
        // Every element of the layout lands where it came from.
        for (const u64 chunk : layout.chunks) {
            ASSERT_EQ(
                std::memcmp(out.data() + kGuard + chunk, tiled.data() + chunk, layout.chunk_bytes),
                0)
                << info.width << " chunk at " << chunk;
        }
        // The guard bytes show the split dispatch wrote nothing outside the surface.
        EXPECT_EQ(out[kGuard - 1], kSentinel);
        EXPECT_EQ(out[kGuard + info.guest_size], kSentinel);
    }
}

} // namespace
