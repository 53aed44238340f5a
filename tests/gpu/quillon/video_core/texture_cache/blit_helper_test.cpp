// Multisample copies on lavapipe: RGBA8 from 1 to 4 samples and back is bit-exact, and colour
// channels become the depth of each sample of a 4-sample D32 image exactly.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "lavapipe_harness.h"
#include "ms_depth_read_comp.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace {

using LavapipeHarness::MappedBuffer;
using LavapipeHarness::Shared;
using VideoCore::BlitHelper;

// A device-local, optimal-tiled 2D image with one mip level and one layer, starting in the
// undefined layout and destroyed together with its allocation at scope end.
struct TestImage {
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;

    TestImage(u32 width, u32 height, vk::Format format, u32 samples, vk::ImageUsageFlags usage) {
        const vk::Result r = Shared().GetAllocator().CreateImage(
            vk::ImageCreateInfo{
                .imageType = vk::ImageType::e2D,
                .format = format,
                .extent = {width, height, 1},
                .mipLevels = 1,
                .arrayLayers = 1,
                .samples = VideoCore::ToSampleCount(samples),
                .tiling = vk::ImageTiling::eOptimal,
                .usage = usage,
                .initialLayout = vk::ImageLayout::eUndefined,
            },
            Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::DeviceLocal}, image,
            allocation);
        Vulkan::Check(r);
    }
    ~TestImage() {
        Shared().GetAllocator().DestroyImage(image, allocation);
    }
};

// A coarse barrier from all commands to all commands that changes the layout of mip 0, layer 0 of
// the given aspect; every transition in these tests goes through it.
void Transition(vk::CommandBuffer cmd, vk::Image image, vk::ImageAspectFlags aspect,
                vk::ImageLayout from, vk::ImageLayout to) {
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = from,
        .newLayout = to,
        .image = image,
        .subresourceRange = {.aspectMask = aspect, .levelCount = 1, .layerCount = 1},
    };
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

// Copies mip 0, layer 0 of the whole extent to or from offset 0 of a tightly packed buffer, as the
// zero row length and image height leave it.
vk::BufferImageCopy WholeImage(u32 width, u32 height, vk::ImageAspectFlags aspect) {
    return vk::BufferImageCopy{
        .imageSubresource = {.aspectMask = aspect,
                             .mipLevel = 0,
                             .baseArrayLayer = 0,
                             .layerCount = 1},
        .imageExtent = {width, height, 1},
    };
}

constexpr auto kColor = vk::ImageAspectFlagBits::eColor;
constexpr auto kDepth = vk::ImageAspectFlagBits::eDepth;
using L = vk::ImageLayout;

// Uploads an odd-sized 1-sample image, copies it to 4 samples and back to 1 sample, reads it back
// and compares it byte for byte with the upload.
TEST(BlitHelper, OneToFourToOneSamplesIsExact) {
    auto& inst = Shared();
    Vulkan::Scheduler scheduler{inst};
    BlitHelper blit{inst, scheduler};
    constexpr u32 W = 37, H = 21;
    constexpr vk::Format F = vk::Format::eR8G8B8A8Unorm;
    using U = vk::ImageUsageFlagBits;
    TestImage src{W, H, F, 1, U::eSampled | U::eTransferDst};
    TestImage ms4{W, H, F, 4, U::eSampled | U::eColorAttachment};
    TestImage back{W, H, F, 1, U::eColorAttachment | U::eTransferSrc};

    MappedBuffer upload{W * H * 4, vk::BufferUsageFlagBits::eTransferSrc};
    MappedBuffer readback{W * H * 4, vk::BufferUsageFlagBits::eTransferDst};
    for (u32 i = 0; i < W * H * 4; ++i) {
        // A varied byte pattern, so a shifted or swapped texel or channel cannot still match.
        upload.Data()[i] = static_cast<u8>(i * 97 + (i >> 7));
    }
    // Zeroed first, so stale memory cannot happen to match the upload.
    std::memset(readback.Data(), 0, W * H * 4);

    vk::CommandBuffer cmd = scheduler.CommandBuffer();
    Transition(cmd, src.image, kColor, L::eUndefined, L::eTransferDstOptimal);
    cmd.copyBufferToImage(upload.buffer, src.image, L::eTransferDstOptimal,
                          WholeImage(W, H, kColor));
    Transition(cmd, src.image, kColor, L::eTransferDstOptimal, L::eShaderReadOnlyOptimal);
    Transition(cmd, ms4.image, kColor, L::eUndefined, L::eColorAttachmentOptimal);
    // Clearing the dirty bits shows that the copy marks all dynamic state dirty; the copy must
    // also leave no rendering open.
    scheduler.GetDynamicState().dirty = 0;
    blit.CopyBetweenMsImages(W, H, 4, F, false, src.image, ms4.image);
    EXPECT_EQ(scheduler.GetDynamicState().dirty, Vulkan::DynamicState::AllDirty);
    EXPECT_FALSE(scheduler.IsRendering());

    cmd = scheduler.CommandBuffer();
    Transition(cmd, ms4.image, kColor, L::eColorAttachmentOptimal, L::eShaderReadOnlyOptimal);
    Transition(cmd, back.image, kColor, L::eUndefined, L::eColorAttachmentOptimal);
    // The copy back from 4 samples passes true where the copy in passed false; that flag is the
    // source-kind part of the pipeline key noted below.
    blit.CopyBetweenMsImages(W, H, 1, F, true, ms4.image, back.image);
    // A command buffer is fetched anew after each blit call before more commands are recorded.
    cmd = scheduler.CommandBuffer();
    Transition(cmd, back.image, kColor, L::eColorAttachmentOptimal, L::eTransferSrcOptimal);
    cmd.copyImageToBuffer(back.image, L::eTransferSrcOptimal, readback.buffer,
                          WholeImage(W, H, kColor));
    // Finish submits and waits, so the readback buffer is filled before memcmp.
    scheduler.Finish();
    EXPECT_EQ(std::memcmp(readback.Data(), upload.Data(), W * H * 4), 0);

    // One pipeline per (samples, format, source kind); a repeat reuses it.
    EXPECT_EQ(blit.NumMsCopyPipelines(), 2u);
    cmd = scheduler.CommandBuffer();
    Transition(cmd, ms4.image, kColor, L::eShaderReadOnlyOptimal, L::eColorAttachmentOptimal);
    blit.CopyBetweenMsImages(W, H, 4, F, false, src.image, ms4.image);
    scheduler.Finish();
    EXPECT_EQ(blit.NumMsCopyPipelines(), 2u);
    EXPECT_EQ(blit.NumColorToMsDepthPipelines(), 0u);
    // The views of the copies go once the GPU is past them.
    scheduler.PopPendingOperations();
}

/// Reads every sample of a multisampled depth image (in the shader-read-only layout).
std::vector<float> ReadDepthSamples(Vulkan::Scheduler& scheduler, vk::Image image, u32 width,
                                    u32 height, u32 samples) {
    // Builds a one-off compute pipeline with push descriptors: binding 0 is the depth view and
    // binding 1 the output buffer. It runs once and destroys every object it made after Finish.
    const vk::Device device = Shared().GetDevice();
    constexpr std::array types{vk::DescriptorType::eSampledImage,
                               vk::DescriptorType::eStorageBuffer};
    const vk::DescriptorSetLayout set_layout =
        Vulkan::CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute);
    auto [r2, layout] = device.createPipelineLayout(
        vk::PipelineLayoutCreateInfo{.setLayoutCount = 1, .pSetLayouts = &set_layout});
    Vulkan::Check(r2);
    const vk::ShaderModule module = Vulkan::CompileSPV(kMsDepthRead, device);
    auto [r3, pipeline] = device.createComputePipeline(
        {}, vk::ComputePipelineCreateInfo{.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                    .module = module,
                                                    .pName = "main"},
                                          .layout = layout});
    Vulkan::Check(r3);
    auto [r4, view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eD32Sfloat,
        .subresourceRange = {.aspectMask = kDepth, .levelCount = 1, .layerCount = 1}});
    Vulkan::Check(r4);
    const u32 count = width * height * samples;
    MappedBuffer out{count * 4, LavapipeHarness::kStorage};
    // Filled with 0xFF bytes, which read as a NaN float, so any value the shader leaves unwritten
    // fails the comparison instead of passing.
    std::memset(out.Data(), 0xFF, count * 4);

    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const vk::DescriptorImageInfo image_info{.imageView = view,
                                             .imageLayout = L::eShaderReadOnlyOptimal};
    const vk::DescriptorBufferInfo buffer_info{
        .buffer = out.buffer, .offset = 0, .range = VK_WHOLE_SIZE};
    const std::array<vk::WriteDescriptorSet, 2> writes{{
        {.dstBinding = 0,
         .descriptorCount = 1,
         .descriptorType = vk::DescriptorType::eSampledImage,
         .pImageInfo = &image_info},
        {.dstBinding = 1,
         .descriptorCount = 1,
         .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &buffer_info},
    }};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
    // Rounds up, so a partial last group is still dispatched: 19 × 11 gives 3 × 2 groups.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    // Makes the shader writes visible to the host read that follows Finish.
    const vk::MemoryBarrier to_host{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader, vk::PipelineStageFlagBits::eHost,
                        {}, to_host, {}, {});
    scheduler.Finish();
    std::vector<float> values(count);
    std::memcpy(values.data(), out.Data(), count * 4);
    device.destroyImageView(view);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    return values;
}

// Channel c of each texel of a 1-sample RGBA32F image must become sample c of a 4-sample D32
// image; the caller compares value i of the read as texel i / 4, sample i % 4.
TEST(BlitHelper, ColorChannelsBecomeDepthSamples) {
    auto& inst = Shared();
    Vulkan::Scheduler scheduler{inst};
    BlitHelper blit{inst, scheduler};
    constexpr u32 W = 19, H = 11;
    constexpr vk::Format F = vk::Format::eR32G32B32A32Sfloat;
    using U = vk::ImageUsageFlagBits;
    TestImage src{W, H, F, 1, U::eSampled | U::eTransferDst};
    TestImage depth{W, H, vk::Format::eD32Sfloat, 4, U::eSampled | U::eDepthStencilAttachment};

    // Channel c of texel i holds a depth in [0, 1] that a float stores exactly.
    std::vector<float> texels(W * H * 4);
    for (u32 i = 0; i < W * H; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            // The numerator is below 65536, so each value is a multiple of 1/65536 in [0, 1) that
            // a float holds exactly; for i = 1, c = 2 it is 222 / 65536.
            texels[i * 4 + c] = static_cast<float>((i * 4 + c) * 37 % 65536) / 65536.0f;
        }
    }
    MappedBuffer upload{W * H * 16, vk::BufferUsageFlagBits::eTransferSrc};
    std::memcpy(upload.Data(), texels.data(), W * H * 16);

    vk::CommandBuffer cmd = scheduler.CommandBuffer();
    Transition(cmd, src.image, kColor, L::eUndefined, L::eTransferDstOptimal);
    cmd.copyBufferToImage(upload.buffer, src.image, L::eTransferDstOptimal,
                          WholeImage(W, H, kColor));
    Transition(cmd, src.image, kColor, L::eTransferDstOptimal, L::eShaderReadOnlyOptimal);
    Transition(cmd, depth.image, kDepth, L::eUndefined, L::eDepthAttachmentOptimal);
    scheduler.GetDynamicState().dirty = 0;
    // Takes the sample count, then the source colour format and the destination depth format.
    blit.ReinterpretColorAsMsDepth(W, H, 4, F, vk::Format::eD32Sfloat, src.image, depth.image);
    EXPECT_EQ(scheduler.GetDynamicState().dirty, Vulkan::DynamicState::AllDirty);
    cmd = scheduler.CommandBuffer();
    Transition(cmd, depth.image, kDepth, L::eDepthAttachmentOptimal, L::eShaderReadOnlyOptimal);
    scheduler.Finish();

    const std::vector<float> samples = ReadDepthSamples(scheduler, depth.image, W, H, 4);
    for (u32 i = 0; i < W * H * 4; ++i) {
        ASSERT_EQ(samples[i], texels[i]) << "texel " << i / 4 << " sample " << i % 4;
    }
    // The reinterpretation made one pipeline of its own and no multisample copy pipeline.
    EXPECT_EQ(blit.NumColorToMsDepthPipelines(), 1u);
    EXPECT_EQ(blit.NumMsCopyPipelines(), 0u);
    scheduler.PopPendingOperations();
}

TEST(BlitHelperDeathTest, SampleCounts) {
    EXPECT_EQ(VideoCore::ToSampleCount(1), vk::SampleCountFlagBits::e1);
    EXPECT_EQ(VideoCore::ToSampleCount(16), vk::SampleCountFlagBits::e16);
    // 3 is not a valid sample count, so the conversion stops the program with code 23 and names
    // the count.
    EXPECT_EXIT((void)VideoCore::ToSampleCount(3), testing::ExitedWithCode(23),
                "Unreachable code!\nUnknown samples count = 3");
}

} // namespace
