/*
 * Builds, from the shared test instance, the device record the portable upscale interface takes,
 * and wraps a device image together with a host buffer of width × height × texel bytes. Tests fill
 * that buffer, record Upload before a dispatch and Download after it, and then read the buffer
 * back. TestImage keeps its own layout field. Each Barrier takes the old layout from that field
 * and writes the new one back, so transitions must be recorded in the order they will execute.
 * Absent and BaseDispatch build dispatch records; callers then add a command buffer and images to
 * them.
 */
#pragma once

// Shared pieces of the upscaler tests on lavapipe: device records for the portable interface,
// images with host upload and read-back, and portable image records.

#include <cstring>
#include <memory>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"

namespace FfxTest {

inline Vulkan::Instance& Instance() {
    return VkTest::SharedInstance();
}

// Copies the handles from the shared instance and takes vkGetDeviceProcAddr from the default
// dispatcher. The four feature fields are set to 1 without querying the device.
inline FfxVkPortableDeviceInfo DeviceInfo() {
    Vulkan::Instance& instance = Instance();
    FfxVkPortableDeviceInfo info{};
    info.structSize = sizeof(info);
    info.instance = static_cast<VkInstance>(instance.GetInstance());
    info.physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    info.device = static_cast<VkDevice>(instance.GetDevice());
    info.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    info.queue = static_cast<VkQueue>(instance.GetGraphicsQueue());
    info.queueFamilyIndex = instance.GetQueueFamilyIndex();
    info.khrShaderFloat16Int8 = 1;
    info.extSubgroupSizeControl = 1;
    info.khrSynchronization2 = 1;
    info.upscaleEnabled = 1;
    return info;
}

/// A device image with a host buffer for uploads and read-backs; `layout` is its layout as
/// far as the test's own commands are concerned.
struct TestImage {
    // The host buffer size is taken in u64, so for example 1920 × 1080 × 16 gives 33,177,600
    // bytes. Transfer source and destination usage are always added to the caller's usage, so that
    // Upload and Download can copy into and out of the image.
    TestImage(vk::Format format_, u32 width_, u32 height_, vk::ImageUsageFlags usage_,
              vk::ImageAspectFlags aspect_, u32 texel_bytes)
        : format{format_}, width{width_}, height{height_}, usage{usage_}, aspect{aspect_},
          host{Instance(), u64{width_} * height_ * texel_bytes} {
        const vk::Result r = Instance().GetAllocator().CreateImage(
            vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                .format = format,
                                .extent = {width, height, 1},
                                .mipLevels = 1,
                                .arrayLayers = 1,
                                .samples = vk::SampleCountFlagBits::e1,
                                .tiling = vk::ImageTiling::eOptimal,
                                .usage = usage | vk::ImageUsageFlagBits::eTransferDst |
                                         vk::ImageUsageFlagBits::eTransferSrc,
                                .initialLayout = vk::ImageLayout::eUndefined},
            Vulkan::AllocationCreateInfo{}, image, allocation);
        // host, image and allocation are initialised in declaration order before this body runs,
        // so the host buffer already exists when CreateImage writes image and allocation.
        Vulkan::Check(r);
    }
    ~TestImage() {
        Instance().GetAllocator().DestroyImage(image, allocation);
    }
    // A copy would give two objects the same image and allocation, and both destructors would free
    // them.
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    void Barrier(vk::CommandBuffer cmd, vk::ImageLayout to, vk::PipelineStageFlags2 dst_stage,
                 vk::AccessFlags2 dst_access) {
        // The source scope is all commands with all memory reads and writes, which covers whatever
        // earlier work touched the image. oldLayout comes from the layout field, so on first use
        // it is eUndefined and the earlier contents may be discarded.
        const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite |
                                                         vk::AccessFlagBits2::eMemoryRead,
                                        .dstStageMask = dst_stage,
                                        .dstAccessMask = dst_access,
                                        .oldLayout = layout,
                                        .newLayout = to,
                                        .image = image,
                                        .subresourceRange = {aspect, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
        // The field changes when the barrier is recorded, not when it executes, so it only matches
        // the image once this command buffer has run.
        layout = to;
    }

    /// Copies the host buffer into the image and leaves it in `to` for compute reads.
    void Upload(vk::CommandBuffer cmd,
                vk::ImageLayout to = vk::ImageLayout::eShaderReadOnlyOptimal) {
        Barrier(cmd, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite);
        // Zero row length and image height mean the host buffer is tightly packed at width ×
        // height texels, covering mip 0 and layer 0 only.
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = {width, height, 1}};
        cmd.copyBufferToImage(host.buffer, image, vk::ImageLayout::eTransferDstOptimal, region);
        // The destination access includes shader writes, so after the upload the image can also be
        // used as a storage image.
        Barrier(cmd, to, vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    }

    /// Copies the image into the host buffer and returns it to `back`.
    void Download(vk::CommandBuffer cmd, vk::ImageLayout back) {
        Barrier(cmd, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = {width, height, 1}};
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, host.buffer, region);
        // Returns the image to the caller's layout with compute read and write access, ready for
        // the next frame's use.
        Barrier(cmd, back, vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    }

    // The usage reported includes the transfer bits the constructor added, so the record matches
    // the usage the image was created with. state is passed through unchanged.
    FfxVkPortableImage Record(u32 state) const {
        const vk::ImageUsageFlags all =
            usage | vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc;
        return ffxVkPortableMakeImage(static_cast<VkImage>(image), static_cast<VkFormat>(format),
                                      width, height, static_cast<VkImageUsageFlags>(all),
                                      static_cast<VkImageAspectFlags>(aspect), state);
    }

    vk::Format format;
    u32 width;
    u32 height;
    vk::ImageUsageFlags usage;
    vk::ImageAspectFlags aspect;
    VkTest::HostBuffer host;
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;
    // Starts as eUndefined to match initialLayout. Callers compare against eUndefined to spot the
    // first use of an output image.
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
};

/// An empty record (only its size set): an absent optional image.
inline FfxVkPortableImage Absent() {
    // Every other field stays zero, including the image handle.
    FfxVkPortableImage r{};
    r.structSize = sizeof(r);
    return r;
}

/// A dispatch record with valid camera and timing values.
inline FfxVkPortableUpscaleDispatchInfo BaseDispatch(u32 rw, u32 rh, u32 ow, u32 oh) {
    // Command buffer, color, depth, motion vectors and output stay zero for the caller to fill.
    // The context test expects a record left this way to be refused.
    FfxVkPortableUpscaleDispatchInfo d{};
    d.structSize = sizeof(d);
    d.exposure = Absent();
    d.reactiveMask = Absent();
    d.transparencyAndCompositionMask = Absent();
    d.motionVectorScale[0] = 1.0f;
    d.motionVectorScale[1] = 1.0f;
    d.renderSize = {rw, rh};
    d.outputSize = {ow, oh};
    d.frameTimeDelta = 16.6f;
    d.preExposure = 1.0f;
    d.cameraNear = 0.1f;
    d.cameraFar = 1000.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    d.sharpness = 0.0f;
    return d;
}

} // namespace FfxTest
