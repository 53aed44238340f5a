// The transfer runtime's image operations on lavapipe, with synchronization validation: uploads,
// downloads, copies, resolves, clears and backing images read back bit-exact.
//
// The host images here are the transfer runtime's stand-in for the texture cache's host image
// (video_core/texture_cache/image.h); the texture cache's own Image replaces it.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <vulkan/vulkan_format_traits.hpp>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_record_log.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "vk_test_common.h"

namespace {

using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;
using VideoCore::SubresourceRange;
using VkTest::SharedInstance;
using Vulkan::Runtime;
using Vulkan::Scheduler;

ImageInfo MakeInfo(vk::Format format, u32 width, u32 height, u32 levels = 1, u32 layers = 1,
                   u32 samples = 1, AmdGpu::ImageType type = AmdGpu::ImageType::Color2D,
                   u32 depth = 1) {
    ImageInfo info{};
    info.pixel_format = format;
    info.type = type;
    info.width = width;
    info.height = height;
    info.depth = depth;
    info.levels = levels;
    info.layers = layers;
    info.num_samples = samples;
    // Bits per texel or per block come from the Vulkan block size: 4 bytes for R8G8B8A8 gives 32,
    // and BC1's 8-byte 4x4 block gives 64.
    info.num_bits = vk::blockSize(format) * 8;
    // The row pitch equals the width, so a mip-0 row has no padding. Each mip's pitch is set
    // separately below.
    info.pitch = width;
    info.properties.volume = type == AmdGpu::ImageType::Color3D;
    // Only these three formats are flagged as depth, and only the packed D32/S8 one as having
    // stencil. Any other depth format passed here is described as colour.
    info.properties.depth_format = format == vk::Format::eD32Sfloat ||
                                   format == vk::Format::eD16Unorm ||
                                   format == vk::Format::eD32SfloatS8Uint;
    info.properties.has_stencil = format == vk::Format::eD32SfloatS8Uint;
    // A format counts as block-compressed when its block is wider than one texel, such as BC1 with
    // its 4x4 blocks.
    info.properties.block_compressed = vk::blockExtent(format)[0] > 1;
    // Each level halves the width and height and clamps at one. For example, width 8 with three
    // levels gives pitches 8, 4 and 2, and width 2 gives 2, 1 and 1.
    for (u32 mip = 0; mip < levels; ++mip) {
        info.mips_layout[mip].pitch = std::max(1u, width >> mip);
        info.mips_layout[mip].height = std::max(1u, height >> mip);
    }
    info.guest_address = 0x100000;
    // The guest size is always width times height times four, whatever the format, level count or
    // layer count.
    info.guest_size = width * height * 4;
    return info;
}

// Leaves bufferRowLength and bufferImageHeight at zero, which Vulkan reads as rows and slices
// packed tightly to imageExtent. The five leading arguments are the offset, mip, base layer, layer
// count and the 2D extent.
vk::BufferImageCopy Region(u64 offset, u32 mip, u32 layer, u32 layers, u32 width, u32 height,
                           vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor,
                           u32 depth = 1) {
    return vk::BufferImageCopy{
        .bufferOffset = offset,
        .imageSubresource = {aspect, mip, layer, layers},
        .imageExtent = {width, height, depth},
    };
}

// Members are built in declaration order, so the scheduler exists before the runtime that takes it
// by reference and is destroyed after it. Images from MakeImage hold the runtime and views. The
// tests declare them after the fixture, so they are destroyed first.
struct Fixture {
    Fixture() : scheduler{SharedInstance(), true}, runtime{SharedInstance(), scheduler} {}

    // Every image made through this fixture shares this one view table.
    Common::SlotVector<VideoCore::ImageView> views;
    std::unique_ptr<Image> MakeImage(const ImageInfo& info) {
        return std::make_unique<Image>(SharedInstance(), runtime, views, info);
    }
    std::unique_ptr<Buffer> MakeBuffer(u64 size, MemoryType type = MemoryType::HostUncached) {
        return std::make_unique<Buffer>(SharedInstance(), 0, size, type);
    }
    /// A buffer filled with a byte pattern that depends on the seed.
    std::unique_ptr<Buffer> Pattern(u64 size, u32 seed) {
        auto buffer = MakeBuffer(size);
        for (u64 i = 0; i < size; ++i) {
            // Byte i is (i*131 + seed*17 + (i>>8)) mod 256. With seed 1, byte 0 is 17 and byte 256
            // is 18. Since 131*256 is a multiple of 256, the i>>8 term stops the bytes from
            // repeating every 256.
            buffer->MappedData()[i] = static_cast<u8>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
        }
        return buffer;
    }
    /// Reads the regions of the image back into a new host buffer (one region per call).
    std::vector<u8> Read(Image& image, vk::BufferImageCopy region, u64 bytes) {
        auto buffer = MakeBuffer(bytes, MemoryType::HostCached);
        // The caller's offset is dropped so the download lands at the start of this buffer. The
        // buffer must be large enough for the whole region.
        region.bufferOffset = 0;
        runtime.DownloadImage(image, *buffer, std::span{&region, 1});
        // Finish must complete before the mapped bytes are copied out, or the vector could hold
        // data the GPU has not written yet.
        Finish();
        return std::vector<u8>(buffer->MappedData(), buffer->MappedData() + bytes);
    }
    void Finish() {
        // Pending runtime barriers are flushed first, so they come before the host barrier
        // recorded below in the command stream.
        runtime.FlushBarriers();
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            // All earlier memory writes are made visible to host reads. This lets the mapped
            // download buffers be read directly once the scheduler has finished.
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        scheduler.Finish();
    }

    Scheduler scheduler;
    Runtime runtime;
};

// The expected value is where the last texel ends, not a padded total. Four 4x4 RGBA8 texels take
// 64 bytes, and three layers take 192. For the row length 8, image height 6 case with two R8
// layers, layer 0 takes 48 bytes, then three full rows take 24 and the last row takes 4. The
// packed depth-stencil rows give 5, 4 and 3 bytes per texel over four texels. An undefined format
// or a zero layer count gives zero.
TEST(ImageCopyMaths, BufferImageCopySize) {
    struct Case {
        vk::BufferImageCopy region;
        vk::Format format;
        u32 size;
    };
    const Case cases[] = {
        // A 4x4 block of 8 bytes, extent 10x10: 8 * ((0 + 3 - 1) * 2 + 3) = 56.
        {Region(0, 0, 0, 1, 10, 10), vk::Format::eBc1RgbaUnormBlock, 56},
        {Region(0, 0, 0, 1, 4, 4), vk::Format::eR8G8B8A8Unorm, 64},
        {Region(0, 0, 0, 3, 4, 4), vk::Format::eR8G8B8A8Unorm, 192},
        {Region(0, 0, 0, 1, 4, 4, vk::ImageAspectFlagBits::eColor, 2), vk::Format::eR16Unorm, 64},
        {vk::BufferImageCopy{.bufferRowLength = 8,
                             .bufferImageHeight = 6,
                             .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 2},
                             .imageExtent = {4, 4, 1}},
         vk::Format::eR8Unorm, 8 * 6 + 8 * 3 + 4},
        {Region(0, 0, 0, 1, 2, 2), vk::Format::eD32SfloatS8Uint, 20},
        {Region(0, 0, 0, 1, 2, 2), vk::Format::eD24UnormS8Uint, 16},
        {Region(0, 0, 0, 1, 2, 2), vk::Format::eD16UnormS8Uint, 12},
        {Region(0, 0, 0, 1, 2, 2), vk::Format::eUndefined, 0},
        {Region(0, 0, 0, 0, 2, 2), vk::Format::eR8Unorm, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::BufferImageCopySize(c.region, c.format), c.size)
            << vk::to_string(c.format);
    }
}

// The result packs two counts: the low 32 bits are checked against lo and the high 32 bits against
// hi. The 2D-into-3D row with depth 4 expects 4 and 1, matching the mip-0 source and destination
// layer counts that CopyImageFrom2DLayersInto3D finds in the recorded copy.
TEST(ImageCopyMaths, SanitizeCopyLayers) {
    using AmdGpu::ImageType;
    struct Case {
        ImageType src_type;
        u32 src_layers;
        ImageType dst_type;
        u32 dst_layers;
        u32 depth;
        u32 lo;
        u32 hi;
    };
    const Case cases[] = {
        {ImageType::Color2D, 4, ImageType::Color2D, 6, 1, 4, 4},
        {ImageType::Color2D, 6, ImageType::Color3D, 1, 4, 4, 1},
        {ImageType::Color3D, 3, ImageType::Color3D, 1, 8, 1, 1},
        {ImageType::Color3D, 1, ImageType::Color2D, 2, 5, 1, 5},
        {ImageType::Color1D, 3, ImageType::Color2D, 5, 1, 3, 5},
        {ImageType::Color2D, 2, ImageType::Color2D, 2, 1, 2, 2},
    };
    for (const Case& c : cases) {
        // Both infos keep MakeInfo's default depth of 1. Each case's depth reaches
        // SanitizeCopyLayers only through its third argument.
        auto src = MakeInfo(vk::Format::eR8Unorm, 4, 4, 1, c.src_layers, 1, c.src_type);
        auto dst = MakeInfo(vk::Format::eR8Unorm, 4, 4, 1, c.dst_layers, 1, c.dst_type);
        const u64 packed = Vulkan::SanitizeCopyLayers(src, dst, c.depth);
        EXPECT_EQ(static_cast<u32>(packed), c.lo);
        EXPECT_EQ(static_cast<u32>(packed >> 32), c.hi);
    }
}

// Upload every mip and layer, read each back: bit-exact; an upload clears the dirty flags and a
// download leaves them alone.
TEST(RuntimeImages, UploadDownloadRoundTrip) {
    Fixture f;
    // The image is 16x8 RGBA8 with three levels and two layers. At a tight packing it needs 1024,
    // 256 and 64 bytes per level, 1344 in all, well inside the 64 KiB pattern.
    auto image = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 8, 3, 2));
    // A newly made image starts with every Dirty bit set.
    EXPECT_EQ(image->flags & VideoCore::Dirty, VideoCore::Dirty);
    auto source = f.Pattern(64 * 1024, 1);
    std::vector<vk::BufferImageCopy> regions;
    u64 offset = 0;
    for (u32 mip = 0; mip < 3; ++mip) {
        const u32 w = 16 >> mip, h = 8 >> mip;
        regions.push_back(Region(offset, mip, 0, 2, w, h));
        // Levels are packed back to back: mip 0 at 0, mip 1 at 1024 and mip 2 at 1280, with both
        // layers of a level next to each other.
        offset += w * h * 4 * 2;
    }
    f.runtime.UploadImage(*image, *source, regions);
    EXPECT_EQ(image->flags & VideoCore::Dirty, 0u);
    // CpuDirty is set by hand so the check after the downloads can show that reading left it in
    // place.
    image->flags |= VideoCore::CpuDirty;
    for (u32 mip = 0; mip < 3; ++mip) {
        const u32 w = 16 >> mip, h = 8 >> mip;
        const auto data = f.Read(*image, Region(0, mip, 0, 2, w, h), w * h * 4 * 2);
        // Read always writes at offset 0, so each level is compared with the source at that
        // level's own upload offset.
        ASSERT_EQ(
            std::memcmp(data.data(), source->MappedData() + regions[mip].bufferOffset, data.size()),
            0)
            << "mip " << mip;
    }
    EXPECT_EQ(image->flags & VideoCore::CpuDirty, VideoCore::CpuDirty);
    // An empty region list records nothing.
    f.runtime.UploadImage(*image, *source, {});
    f.Finish();
}

TEST(RuntimeImages, CopyImageBetweenLayerCountsAndFormats) {
    Fixture f;
    auto src = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 3, 4));
    // The destination is larger in every dimension and uses a different format of the same texel
    // size. The copy therefore has to clamp counts and may not convert formats.
    auto dst = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Uint, 16, 16, 5, 6));
    auto source = f.Pattern(8 * 8 * 4 * 4, 2);
    const auto region = Region(0, 0, 0, 4, 8, 8);
    // Only mip 0 is uploaded. The other source levels are copied without defined contents, and
    // only mip 0 is checked.
    f.runtime.UploadImage(*src, *source, std::span{&region, 1});
    src->flags |= VideoCore::GpuModified;
    Vulkan::RecordingLog log;
    // Commands recorded between Attach and Detach are captured. The copy is then found as the
    // entry whose payload holds exactly three vk::ImageCopy structures.
    log.Attach(f.scheduler);
    f.runtime.CopyImage(*src, *dst);
    log.Detach();
    // Three levels (the smaller count), four layers each (the smaller count).
    const auto entries = log.Entries();
    const auto copy = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
        return e.data.size() == 3 * sizeof(vk::ImageCopy);
    });
    ASSERT_NE(copy, entries.end());
    std::vector<vk::ImageCopy> recorded(3);
    std::memcpy(recorded.data(), copy->data.data(), copy->data.size());
    for (u32 mip = 0; mip < 3; ++mip) {
        EXPECT_EQ(recorded[mip].srcSubresource.layerCount, 4u);
        EXPECT_EQ(recorded[mip].dstSubresource.mipLevel, mip);
        // Extents follow the source levels (8, 4, 2), not the 16-wide destination.
        EXPECT_EQ(recorded[mip].extent.width, std::max(1u, 8u >> mip));
        EXPECT_EQ(recorded[mip].extent.depth, 1u);
    }
    EXPECT_EQ(dst->flags & VideoCore::Dirty, 0u);
    EXPECT_TRUE(dst->flags & VideoCore::GpuModified);
    // Only the 8x8 corner of the destination's first four layers holds copied data, so only that
    // part is read back.
    const auto data = f.Read(*dst, Region(0, 0, 0, 4, 8, 8), 8 * 8 * 4 * 4);
    EXPECT_EQ(std::memcmp(data.data(), source->MappedData(), data.size()), 0);
}

TEST(RuntimeImages, CopyImageFrom2DLayersInto3D) {
    Fixture f;
    auto src = f.MakeImage(MakeInfo(vk::Format::eR8Unorm, 8, 8, 3, 6));
    auto dst =
        f.MakeImage(MakeInfo(vk::Format::eR8Unorm, 8, 8, 3, 1, 1, AmdGpu::ImageType::Color3D, 4));
    Vulkan::RecordingLog log;
    log.Attach(f.scheduler);
    f.runtime.CopyImage(*src, *dst);
    log.Detach();
    const auto entries = log.Entries();
    const auto copy = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
        return e.data.size() == 3 * sizeof(vk::ImageCopy);
    });
    ASSERT_NE(copy, entries.end());
    std::vector<vk::ImageCopy> regions(3);
    std::memcpy(regions.data(), copy->data.data(), copy->data.size());
    // For each level: source layer count, destination layer count and copy depth. The destination
    // depth halves with each mip (4, 2, 1), and the number of source layers copied follows that
    // depth even though the source has six.
    const u32 want[3][3] = {{4, 1, 4}, {2, 1, 2}, {1, 1, 1}};
    for (u32 mip = 0; mip < 3; ++mip) {
        EXPECT_EQ(regions[mip].srcSubresource.layerCount, want[mip][0]) << mip;
        EXPECT_EQ(regions[mip].dstSubresource.layerCount, want[mip][1]) << mip;
        EXPECT_EQ(regions[mip].extent.depth, want[mip][2]) << mip;
    }
    f.Finish();
}

TEST(RuntimeImages, CopyMipIntoLevelAndSlice) {
    Fixture f;
    auto src = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    auto dst = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 2, 3));
    auto source = f.Pattern(8 * 8 * 4, 3);
    const auto region = Region(0, 0, 0, 1, 8, 8);
    f.runtime.UploadImage(*src, *source, std::span{&region, 1});
    // Copies the source's only level into destination level 1 and layer 2. At level 1 the 16x16
    // destination is 8x8, the same size as the source.
    f.runtime.CopyMip(*src, *dst, 1, 2);
    const auto data = f.Read(*dst, Region(0, 1, 2, 1, 8, 8), 8 * 8 * 4);
    EXPECT_EQ(std::memcmp(data.data(), source->MappedData(), data.size()), 0);
}

// Depth and colour of equal bits: without maintenance8 the copy goes through memory.
TEST(RuntimeImages, CopyColorAndDepthThroughMemory) {
    Fixture f;
    // This assertion fails if the device exposes maintenance8, because the test only covers the
    // path through memory.
    ASSERT_FALSE(SharedInstance().GetExtensionFlags().has_khr_maintenance8);
    auto color = f.MakeImage(MakeInfo(vk::Format::eR32Sfloat, 8, 8));
    auto depth = f.MakeImage(MakeInfo(vk::Format::eD32Sfloat, 8, 8));
    auto values = f.MakeBuffer(8 * 8 * 4);
    for (u32 i = 0; i < 64; ++i) {
        // The values i/64 are exact in float and lie in [0, 1), so they stay valid D32 depth
        // values. This lets the round trip be compared bit for bit.
        const float v = static_cast<float>(i) / 64.0f;
        std::memcpy(values->MappedData() + i * 4, &v, 4);
    }
    const auto region = Region(0, 0, 0, 1, 8, 8);
    f.runtime.UploadImage(*color, *values, std::span{&region, 1});
    f.runtime.CopyColorAndDepth(*color, *depth);
    const auto data =
        f.Read(*depth, Region(0, 0, 0, 1, 8, 8, vk::ImageAspectFlagBits::eDepth), 8 * 8 * 4);
    EXPECT_EQ(std::memcmp(data.data(), values->MappedData(), data.size()), 0);
    // And back.
    auto other = f.MakeImage(MakeInfo(vk::Format::eR32Sfloat, 8, 8));
    f.runtime.CopyColorAndDepth(*depth, *other);
    const auto back = f.Read(*other, region, 8 * 8 * 4);
    EXPECT_EQ(std::memcmp(back.data(), values->MappedData(), back.size()), 0);
    // A multisampled source only warns.
    auto ms = f.MakeImage(MakeInfo(vk::Format::eR32Sfloat, 8, 8, 1, 1, 4));
    // Flags are cleared first, so a non-zero value after the call would show that the multisampled
    // copy touched the target.
    other->flags = 0;
    f.runtime.CopyColorAndDepth(*ms, *other);
    EXPECT_EQ(other->flags, 0u);
    f.Finish();
}

TEST(RuntimeImages, CopyDepthStencilLayers) {
    Fixture f;
    auto src = f.MakeImage(MakeInfo(vk::Format::eD32Sfloat, 4, 4, 1, 6));
    auto dst = f.MakeImage(MakeInfo(vk::Format::eD32Sfloat, 4, 4, 1, 6));
    auto values = f.Pattern(4 * 4 * 4 * 6, 4);
    // The loop writes all 96 floats (384 bytes, the buffer's whole size), so none of the pattern
    // bytes remain. Values are kept in [0, 1) for the depth format.
    for (u32 i = 0; i < 16 * 6; ++i) {
        const float v = static_cast<float>(i % 97) / 97.0f; // valid depth values
        std::memcpy(values->MappedData() + i * 4, &v, 4);
    }
    const auto all = Region(0, 0, 0, 6, 4, 4, vk::ImageAspectFlagBits::eDepth);
    f.runtime.UploadImage(*src, *values, std::span{&all, 1});
    auto zeros = f.MakeBuffer(4 * 4 * 4 * 6);
    std::memset(zeros->MappedData(), 0, zeros->SizeBytes());
    f.runtime.UploadImage(*dst, *zeros, std::span{&all, 1});
    // As these tests read it, the range is {base mip, base layer} then {level count, layer count}.
    // Here that means level 0 and layers 2 through 4.
    f.runtime.CopyDepthStencil(*src, *dst, SubresourceRange{{0, 2}, {1, 3}});
    // After the upload cleared Dirty, the copy leaves exactly GpuModified on the destination.
    EXPECT_EQ(dst->flags, static_cast<u32>(VideoCore::GpuModified));
    const auto data = f.Read(*dst, all, zeros->SizeBytes());
    for (u32 layer = 0; layer < 6; ++layer) {
        const bool copied = layer >= 2 && layer <= 4;
        // Each 4x4 D32 layer is 64 bytes. Copied layers must match the source at the same offset,
        // and the rest must still be zero.
        const u8* want = copied ? values->MappedData() + layer * 64 : zeros->MappedData();
        EXPECT_EQ(std::memcmp(data.data() + layer * 64, want, 64), 0) << layer;
    }
}

TEST(RuntimeImages, ClearOnlyTheRange) {
    Fixture f;
    auto image = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Uint, 8, 8, 3, 4));
    auto zeros = f.MakeBuffer(64 * 1024);
    std::memset(zeros->MappedData(), 0, zeros->SizeBytes());
    std::vector<vk::BufferImageCopy> regions;
    for (u32 mip = 0; mip < 3; ++mip) {
        // Every region reads from offset 0 of the zero buffer. All levels get zeros, and no
        // offsets need to be tracked.
        regions.push_back(Region(0, mip, 0, 4, 8 >> mip, 8 >> mip));
    }
    f.runtime.UploadImage(*image, *zeros, regions);
    // The state is recorded after the upload, so untouched subresources can be checked against it
    // after the clear.
    const auto before = image->backing->state;
    f.runtime.ClearImage(
        *image, SubresourceRange{{2, 1}, {1, 3}},
        vk::ClearValue{.color = {.uint32 = std::array<u32, 4>{0x11, 0x22, 0x33, 0x44}}});
    // There is one state per level and layer (3 x 4 = 12), indexed as mip * 4 + layer.
    ASSERT_EQ(image->backing->subresource_states.size(), 12u);
    for (u32 mip = 0; mip < 3; ++mip) {
        for (u32 layer = 0; layer < 4; ++layer) {
            const auto& state = image->backing->subresource_states[mip * 4 + layer];
            // The range {{2,1},{1,3}} selects level 2, layers 1 through 3. Only those subresources
            // should move to the transfer-destination layout.
            const bool cleared = mip == 2 && layer >= 1;
            EXPECT_EQ(state.layout, cleared ? vk::ImageLayout::eTransferDstOptimal : before.layout);
        }
    }
    EXPECT_TRUE(image->flags & VideoCore::GpuModified);
    const auto data = f.Read(*image, Region(0, 2, 0, 4, 2, 2), 2 * 2 * 4 * 4);
    for (u32 layer = 0; layer < 4; ++layer) {
        for (u32 texel = 0; texel < 4; ++texel) {
            const u8* t = data.data() + layer * 16 + texel * 4;
            // Each layer of the 2x2 level is 16 bytes. Layer 0 stays zero, and layers 1 to 3 hold
            // the four clear components, which fit in 8 bits each.
            const u8 want[4] = {layer ? u8{0x11} : u8{0}, layer ? u8{0x22} : u8{0},
                                layer ? u8{0x33} : u8{0}, layer ? u8{0x44} : u8{0}};
            EXPECT_EQ(std::memcmp(t, want, 4), 0) << layer << " " << texel;
        }
    }
    const auto untouched = f.Read(*image, Region(0, 1, 0, 4, 4, 4), 4 * 4 * 4 * 4);
    // Level 1 lies outside the range, so every byte read from it must still be zero.
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](u8 b) { return b == 0; }));
}

TEST(RuntimeImages, ResolveAndSingleSampledCopy) {
    Fixture f;
    const vk::ClearValue red{.color = {.float32 = std::array{1.0f, 0.0f, 0.0f, 1.0f}}};
    // A single-sampled source is copied.
    auto src = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 1));
    auto dst = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 2));
    f.runtime.ClearImage(*src, SubresourceRange{{0, 0}, {1, 1}}, red);
    // The source has one sample, so the test expects a plain copy into destination layer 1.
    f.runtime.ResolveImage(*src, *dst, SubresourceRange{{0, 0}, {1, 1}},
                           SubresourceRange{{0, 1}, {1, 1}});
    EXPECT_EQ(dst->flags, static_cast<u32>(VideoCore::GpuModified));
    const auto copied = f.Read(*dst, Region(0, 0, 1, 1, 4, 4), 64);
    // A float clear of 1.0 stored as UNORM8 is 255, checked in the red byte (0) and the alpha byte
    // (3).
    EXPECT_EQ(copied[0], 255);
    EXPECT_EQ(copied[3], 255);
    // A four-sample source is resolved.
    auto ms = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 1, 4));
    ASSERT_EQ(ms->backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    f.runtime.ClearImage(*ms, SubresourceRange{{0, 0}, {1, 1}}, red);
    auto target = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4, 1, 1, 4));
    f.runtime.ResolveImage(*ms, *target, SubresourceRange{}, SubresourceRange{});
    // The four-sample target receives the resolve through a second, single-sampled backing. Its
    // backing count goes from one to two.
    EXPECT_EQ(target->backing->num_samples, 1u) << "resolves into a single-sampled backing";
    EXPECT_EQ(target->backing_images.size(), 2u);
    f.Finish();
    const auto resolved_ok = target->backing->image.image_ci.samples == vk::SampleCountFlagBits::e1;
    EXPECT_TRUE(resolved_ok);
}

// Switching sample counts with copy draws the contents over; switching back reuses the first
// backing; a count the format lacks is made with the largest supported one.
TEST(RuntimeImages, BackingSampleSwitches) {
    Fixture f;
    auto image = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    auto source = f.Pattern(8 * 8 * 4, 5);
    const auto region = Region(0, 0, 0, 1, 8, 8);
    f.runtime.UploadImage(*image, *source, std::span{&region, 1});
    Image::BackingImage* native = image->backing;
    // Asking for the current sample count creates no backing.
    f.runtime.SetBackingSamples(*image, 1, true);
    EXPECT_EQ(image->backing_images.size(), 1u) << "same count: nothing happens";
    f.runtime.SetBackingSamples(*image, 4, true);
    ASSERT_EQ(image->backing_images.size(), 2u);
    Image::BackingImage* four = image->backing;
    EXPECT_EQ(four->num_samples, 4u);
    // The new four-sample backing is left in the colour-attachment layout, which the test expects
    // after the contents are drawn across.
    EXPECT_EQ(four->state.layout, vk::ImageLayout::eColorAttachmentOptimal);
    // Resolve the four-sample contents into another image: the pattern came across.
    auto check = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8));
    f.runtime.ResolveImage(*image, *check, SubresourceRange{}, SubresourceRange{});
    const auto drawn = f.Read(*check, region, 8 * 8 * 4);
    // A bit-exact match after the resolve requires every sample of each texel to hold that texel's
    // original value.
    EXPECT_EQ(std::memcmp(drawn.data(), source->MappedData(), drawn.size()), 0);
    f.runtime.SetBackingSamples(*image, 1, true);
    // Returning to one sample reuses the original backing, and returning to four reuses the
    // four-sample one. The count stays at two because backings are cached, not rebuilt.
    EXPECT_EQ(image->backing, native);
    f.runtime.SetBackingSamples(*image, 4, false);
    EXPECT_EQ(image->backing, four);
    EXPECT_EQ(image->backing_images.size(), 2u);
    // Eight samples where the format stops at four: a four-sample image standing for eight.
    if (!(image->supported_samples & vk::SampleCountFlagBits::e8)) {
        f.runtime.SetBackingSamples(*image, 8, false);
        EXPECT_EQ(image->backing->num_samples, 8u);
        EXPECT_NE(image->backing->image.image_ci.samples, vk::SampleCountFlagBits::e8);
        Image::BackingImage* eight = image->backing;
        f.runtime.SetBackingSamples(*image, 1, false);
        f.runtime.SetBackingSamples(*image, 8, false);
        EXPECT_EQ(image->backing, eight);
    }
    // The download of a multisampled working backing reads the guest-sample copy.
    f.runtime.SetBackingSamples(*image, 4, false);
    const auto read = f.Read(*image, region, 8 * 8 * 4);
    // After downloading while a four-sample backing was current, the image is expected to be back
    // on its native backing, and its data still matches the upload.
    EXPECT_EQ(image->backing, native);
    EXPECT_EQ(std::memcmp(read.data(), source->MappedData(), read.size()), 0);
}

// Runs in the death-test child with its own instance, scheduler and runtime, so nothing shared by
// the other tests is touched. Reaching _Exit(0) means SetBackingSamples returned, which fails the
// expected exit code.
void SwapDepthSamples() {
    Vulkan::Instance instance{-1, true};
    Scheduler scheduler{instance};
    Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    Image depth{instance, runtime, views, MakeInfo(vk::Format::eD32Sfloat, 4, 4)};
    runtime.SetBackingSamples(depth, 4, false);
    std::_Exit(0);
}

TEST(RuntimeImagesDeathTest, DepthImagesKeepTheirSampleCount) {
    // The threadsafe style re-runs the test binary for the child instead of forking the current
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SwapDepthSamples(), testing::ExitedWithCode(23),
                "Swapping samples is only valid for color images");
}

TEST(RuntimeImages, HdBackings) {
    Fixture f;
    auto image = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1));
    int hook_calls = 0;
    // The hook receives the context pointer and counts its calls in the local hook_calls.
    f.runtime.SetPreAccessHook([](void* count) { ++*static_cast<int*>(count); }, &hook_calls);
    EXPECT_TRUE(f.runtime.SetBackingHd(*image, 0, 0, vk::Format::eUndefined, 0, 0))
        << "native already";
    // 32x32 in BC1 is 8x8 blocks of 8 bytes each, which is the 512 bytes passed here.
    ASSERT_TRUE(f.runtime.SetBackingHd(*image, 32, 32, vk::Format::eBc1RgbaUnormBlock, 512, 0));
    Image::BackingImage* hd = image->backing;
    EXPECT_TRUE(hd->is_hd);
    EXPECT_EQ(hd->image.image_ci.format, vk::Format::eBc1RgbaUnormBlock);
    EXPECT_EQ(hd->image.image_ci.flags, vk::ImageCreateFlagBits::eMutableFormat);
    EXPECT_EQ(hd->image.image_ci.usage, vk::ImageUsageFlagBits::eTransferSrc |
                                            vk::ImageUsageFlagBits::eTransferDst |
                                            vk::ImageUsageFlagBits::eSampled);
    const int calls = hook_calls;
    // Asking again for the HD backing that is already current returns true without calling the
    // hook.
    EXPECT_TRUE(f.runtime.SetBackingHd(*image, 32, 32, vk::Format::eBc1RgbaUnormBlock, 512, 1));
    EXPECT_EQ(hook_calls, calls) << "the current HD backing: no hook";

    // Uploads into the HD backing size their regions with the HD format.
    auto blocks = f.Pattern(512, 6);
    const auto region = Region(0, 0, 0, 1, 32, 32);
    f.runtime.UploadImage(*image, *blocks, std::span{&region, 1});
    // The upload read bytes 0 through 511 and not byte 512. The 32x32 region was therefore sized
    // as BC1 (512 bytes), not as the image's RGBA8 format, which would need 4096 bytes.
    EXPECT_TRUE(f.runtime.IsBufferAccessed(*blocks, 511, 1, true));
    EXPECT_FALSE(f.runtime.IsBufferAccessed(*blocks, 512, 1, true));
    // Downloads from it do nothing.
    auto out = f.MakeBuffer(64, MemoryType::HostCached);
    // The output is pre-filled with 0xEE, and the checks below expect no buffer access and no new
    // barriers from this download.
    std::memset(out->MappedData(), 0xEE, 64);
    const auto read_region = Region(0, 0, 0, 1, 4, 4);
    const u64 before = f.runtime.BarriersRecorded();
    f.runtime.DownloadImage(*image, *out, std::span{&read_region, 1});
    EXPECT_FALSE(f.runtime.IsBufferAccessed(*out, 0, 64, true));
    EXPECT_EQ(f.runtime.BarriersRecorded(), before);

    // Back to native, then to the same HD backing again; a second size makes a second one.
    EXPECT_TRUE(f.runtime.SetBackingHd(*image, 0, 0, vk::Format::eUndefined, 0, 0));
    EXPECT_FALSE(image->backing->is_hd);
    EXPECT_TRUE(f.runtime.SetBackingHd(*image, 32, 32, vk::Format::eBc1RgbaUnormBlock, 512, 1));
    EXPECT_EQ(image->backing, hd);
    // A 16x16 RGBA8 HD backing of 1024 bytes (16*16*4) differs in size from the first one, so a
    // third backing is made.
    EXPECT_TRUE(f.runtime.SetBackingHd(*image, 16, 16, vk::Format::eR8G8B8A8Unorm, 1024, 0));
    EXPECT_EQ(image->backing_images.size(), 3u);
    EXPECT_EQ(image->backing->image.image_ci.usage, image->usage_flags) << "same format";

    // More than one guest sample, or a size the device cannot make: false, nothing changes.
    auto ms = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 4));
    EXPECT_FALSE(f.runtime.SetBackingHd(*ms, 32, 32, vk::Format::eR8G8B8A8Unorm, 64, 1));
    // A width of 1 << 20 is used as a size the device cannot create. Neither refused call adds a
    // backing.
    EXPECT_FALSE(f.runtime.SetBackingHd(*image, 1u << 20, 4, vk::Format::eR8G8B8A8Unorm, 64, 1));
    EXPECT_EQ(image->backing_images.size(), 3u);
    // The hook holds a pointer to the local counter, so it is removed before the counter goes out
    // of scope.
    f.runtime.SetPreAccessHook(nullptr, nullptr);
    f.Finish();
}

void CopyThroughSmallBuffer() {
    Vulkan::Instance instance{-1, true};
    Scheduler scheduler{instance};
    Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    Image color{instance, runtime, views, MakeInfo(vk::Format::eR32Sfloat, 64, 64)};
    Image depth{instance, runtime, views, MakeInfo(vk::Format::eD32Sfloat, 64, 64)};
    // A 64x64 R32 image needs 0x4000 bytes (16384). This buffer is 4 bytes short at 0x3ffc, which
    // matches the expected message.
    Buffer small{instance, 0, 64 * 64 * 4 - 4, MemoryType::DeviceLocal};
    runtime.CopyImageWithBuffer(color, depth, small, 0);
    std::_Exit(0);
}

// A copy through a buffer that cannot hold the image stops instead of overrunning it.
TEST(RuntimeImagesDeathTest, CopyThroughTooSmallABufferStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CopyThroughSmallBuffer(), testing::ExitedWithCode(23),
                "Copy of 0x4000 bytes through a buffer of 0x3ffc bytes");
}

void HdBudgetChild() {
    // The variable is set inside the death-test child, so the parent process and later tests never
    // see it.
    setenv("VT_HD_BUDGET_MB", "1", 1);
    Vulkan::Instance instance{-1, true};
    Scheduler scheduler{instance};
    Runtime runtime{instance, scheduler};
    Common::SlotVector<VideoCore::ImageView> views;
    Image image{instance, runtime, views, MakeInfo(vk::Format::eR8G8B8A8Unorm, 8, 8)};
    const bool first =
        runtime.SetBackingHd(image, 256, 256, vk::Format::eR8G8B8A8Unorm, 768 * 1024, 1);
    const bool refused =
        !runtime.SetBackingHd(image, 512, 256, vk::Format::eR8G8B8A8Unorm, 512 * 1024, 1);
    // The refusal must leave the 256-wide HD backing in place, with the native and HD backings as
    // the only two.
    const bool unchanged = image.backing->hd_width == 256 && image.backing_images.size() == 2;
    // The child reports its three results through the exit code, which the parent expects to be
    // zero.
    std::_Exit(first && refused && unchanged ? 0 : 1);
}

TEST(RuntimeImagesDeathTest, HdBudgetRefusesAndKeepsTheBacking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(HdBudgetChild(), testing::ExitedWithCode(0), "");
}

// Transfer marks stamp the profile only for the profiled scheduler; equal formats and sizes
// share one label, uploads and downloads have their own.
TEST(RuntimeImages, TransferMarks) {
    Fixture f;
    auto a = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
    auto b = f.MakeImage(MakeInfo(vk::Format::eR8G8B8A8Unorm, 4, 4));
    auto data = f.Pattern(64, 7);
    auto out = f.MakeBuffer(64, MemoryType::HostCached);
    const auto region = Region(0, 0, 0, 1, 4, 4);
    // No profiler: nothing happens.
    f.runtime.UploadImage(*a, *data, std::span{&region, 1});

    Scheduler other{SharedInstance(), true};
    // This profiler is tied to a different scheduler, so the runtime's uploads on the fixture's
    // scheduler must add no names to it.
    Vulkan::GpuProfiler::instance_ptr = new Vulkan::GpuProfiler(SharedInstance(), other);
    Vulkan::GpuProfiler& foreign = *Vulkan::GpuProfiler::instance_ptr;
    f.runtime.UploadImage(*a, *data, std::span{&region, 1});
    EXPECT_TRUE(foreign.Names().empty()) << "bound to another scheduler";
    delete Vulkan::GpuProfiler::instance_ptr;

    Vulkan::GpuProfiler::instance_ptr = new Vulkan::GpuProfiler(SharedInstance(), f.scheduler);
    Vulkan::GpuProfiler& profiler = *Vulkan::GpuProfiler::instance_ptr;
    f.runtime.UploadImage(*a, *data, std::span{&region, 1});
    // This is the first stamp for this profiler, so no earlier section exists to close and the
    // slot holds one timestamp.
    EXPECT_EQ(profiler.SlotCount(profiler.CurrentSlot()), 1u)
        << "no earlier timestamp: no closing stamp";
    f.runtime.UploadImage(*b, *data, std::span{&region, 1});
    // Image b has the same format and size as a, so its upload reuses the label of a's upload.
    EXPECT_EQ(profiler.Names().size(), 1u);
    const u64 upload_key = Runtime::TransferMark::Key(Vulkan::kImageUploadLabel, *a);
    EXPECT_EQ(profiler.Names().at(upload_key), "image upload R8G8B8A8Unorm 4x4");
    // An enclosing section is opened by hand. After the download adds its own label, three names
    // exist, and the last label goes back to 0x99.
    profiler.Names()[0x99] = "outer";
    profiler.WriteTimestamp(0x99);
    f.runtime.DownloadImage(*a, *out, std::span{&region, 1});
    EXPECT_EQ(profiler.Names().size(), 3u);
    EXPECT_EQ(profiler.LastLabel(), 0x99u) << "the enclosing section resumes";
    delete Vulkan::GpuProfiler::instance_ptr;
    // The profiler is deleted before both schedulers are finished.
    f.Finish();
    other.Finish();
}

} // namespace
