/*
 * Test helpers that create 2D images on the shared lavapipe instance, fill them from host memory,
 * read them back and turn the bytes into floats. Each transfer goes through a fresh HostBuffer
 * staging buffer and a RunOnce submission that waits, so Upload and Read return with the GPU work
 * finished. Barrier is the one layout transition used around each copy. TestImage always adds
 * transfer usage, so both copies work whatever usage a test asks for.
 */
#pragma once

// Images, uploads and read-backs for the lavapipe tests of the presentation passes, on one
// shared instance with the validation layer on (a validation error stops the program).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/image.h"

#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"

namespace PassTest {

// Every helper here goes through this one instance, so images, buffers and submissions from
// different tests share its device and allocator.
inline Vulkan::Instance& Shared() {
    return VkTest::SharedInstance();
}

/// A mapped, coherent transfer buffer.
struct HostBuffer : VkTest::HostBuffer {
    explicit HostBuffer(u64 size_) : VkTest::HostBuffer{Shared(), size_} {}
};

/// Records into a fresh command buffer, submits and waits.
inline void RunOnce(const std::function<void(vk::CommandBuffer)>& record) {
    // Blocks until the submission finishes, so anything `record` captures by reference stays valid
    // for the whole recording and execution.
    VkTest::RunOnce(Shared(), record);
}

inline void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from,
                    vk::ImageLayout to,
                    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    // All-commands stages with read and write on both sides make this a full barrier: any earlier
    // access to the image is finished and visible before any later one, whichever pass made it.
    const vk::ImageMemoryBarrier2 b{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eMemoryRead,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryWrite | vk::AccessFlagBits2::eMemoryRead,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, 1},
    };
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
}

/// A 2D image with a view (of `view_format`, the image's own format when undefined).
struct TestImage {
    TestImage(vk::Format format_, u32 width_, u32 height_, vk::ImageUsageFlags usage,
              vk::Format view_format = vk::Format::eUndefined, vk::ImageCreateFlags flags = {})
        : format{format_}, width{width_}, height{height_}, image{Shared().GetDevice(),
                                                                 Shared().GetAllocator()} {
        // Transfer source and destination are always added so that Upload and Read work on images
        // a test created only for sampling or storage.
        image.Create(vk::ImageCreateInfo{
            .flags = flags,
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage =
                usage | vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        // The view always uses the color aspect, one mip and one layer; a view_format other than
        // the image's own must be allowed by the image, which the caller arranges through `flags`.
        auto [r, v] = Shared().GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = view_format == vk::Format::eUndefined ? format : view_format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        Vulkan::Check(r);
        view = v;
    }
    // Only the view is destroyed here; the image is left to the UniqueImage member.
    ~TestImage() {
        Shared().GetDevice().destroyImageView(view);
    }

    /// Copies `bytes` into the image, leaving it in `layout`.
    void Upload(const void* bytes, u64 size, vk::ImageLayout layout) {
        // The copy reads tightly packed rows, so `size` is expected to equal width * height *
        // texel size, for example 13 * 11 * 4 = 572 bytes for an R32 image.
        HostBuffer staging{size};
        std::memcpy(staging.Data(), bytes, size);
        RunOnce([&](vk::CommandBuffer cmd) {
            // Starting from undefined discards the old contents, which does no harm because the
            // copy then overwrites the whole image.
            Barrier(cmd, image.image, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eTransferDstOptimal);
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {width, height, 1}};
            cmd.copyBufferToImage(staging.buffer, image.image, vk::ImageLayout::eTransferDstOptimal,
                                  region);
            // Leaves the image in the caller's layout, so a following pass or Read can name that
            // layout.
            Barrier(cmd, image.image, vk::ImageLayout::eTransferDstOptimal, layout);
        });
    }

    /// Reads the image (in `layout`) back as `texel_bytes`-sized texels.
    std::vector<u8> Read(vk::ImageLayout layout, u32 texel_bytes) {
        // Widening to u64 before multiplying keeps a large width * height * texel_bytes from
        // wrapping in 32 bits.
        HostBuffer staging{u64{width} * height * texel_bytes};
        RunOnce([&](vk::CommandBuffer cmd) {
            // `layout` must be the image's current layout, because the barrier transitions from
            // it.
            Barrier(cmd, image.image, layout, vk::ImageLayout::eTransferSrcOptimal);
            const vk::BufferImageCopy region{
                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .imageExtent = {width, height, 1}};
            cmd.copyImageToBuffer(image.image, vk::ImageLayout::eTransferSrcOptimal, staging.buffer,
                                  region);
            Barrier(cmd, image.image, vk::ImageLayout::eTransferSrcOptimal, layout);
        });
        // RunOnce has already waited, so the host sees the finished copy.
        return std::vector<u8>(staging.Data(), staging.Data() + staging.size);
    }

    vk::Format format;
    u32 width;
    u32 height;
    VideoCore::UniqueImage image;
    vk::ImageView view{};
};

// Reinterprets the bytes as native floats; a trailing remainder of fewer than 4 bytes is dropped.
inline std::vector<float> AsFloats(const std::vector<u8>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

/// IEEE half to float.
inline float HalfToFloat(u16 h) {
    // Moves the half's sign bit to bit 31 of a float.
    const u32 sign = (h & 0x8000u) << 16;
    const u32 exponent = (h >> 10) & 0x1F;
    const u32 mantissa = h & 0x3FF;
    u32 bits;
    if (exponent == 0) {
        // Zero and subnormal halves are worth mantissa * 2^-24, computed in float arithmetic; for
        // example 0x0001 gives about 5.96e-8, and a negative zero comes out as -0.0.
        float v = static_cast<float>(mantissa) / 1024.0f / 16384.0f;
        return sign ? -v : v;
    } else if (exponent == 31) {
        // Infinity and NaN: the all-ones float exponent, with the 10 mantissa bits moved to the
        // top of the float's 23.
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else {
        // Normal numbers: the exponent bias changes from 15 to 127 by adding 112; for example
        // 0x3C00 has exponent 15, becomes 127, and reads as 1.0f.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Converts each 2-byte half in native byte order; an odd last byte is ignored.
inline std::vector<float> HalvesToFloats(const std::vector<u8>& bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        u16 h;
        std::memcpy(&h, bytes.data() + 2 * i, 2);
        out[i] = HalfToFloat(h);
    }
    return out;
}

} // namespace PassTest
