// Compute recognisers (guest dispatches that only copy or clear image memory, or clear a
// metadata surface, carried out as image operations) and the stretch of the video-output
// conversion shader's frame.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "core/libraries/videodec/vt_movie.h"
#include "runtime/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan {

namespace {

// Recognises compute dispatches shaped like a plain image copy, an image clear or a metadata
// clear, and carries each out through the texture cache and runtime instead. Each recogniser
// returns false at the first mismatch and true only once it has done the work. They check the
// pipeline's stage info at index 5, the compute program's thread and group counts, and buffer
// sharps, which the helpers here reduce to a 40-bit base and a byte size. ScaleVideoOutput, active
// only when VT_GAME_RES is set, stretches the movie frame's region of the conversion shader's
// output over the whole image through a cached intermediate image.
u64 SharpBase(const AmdGpu::Buffer& sharp) {
    return sharp.base_address & ((1ull << 40) - 1);
}

// A zero stride counts as 1, so a sharp with stride 0 and 1024 records spans 1024 bytes rather
// than none.
u64 SharpSize(const AmdGpu::Buffer& sharp) {
    return std::max<u64>(sharp.stride, 1) * u64{sharp.num_records};
}

// Only these three 32-bit sRGB formats get the encoding adjustment in IsComputeImageClear; other
// sRGB formats pass their clear value through unchanged.
bool IsSrgb32(vk::Format format) {
    return format == vk::Format::eR8G8B8A8Srgb || format == vk::Format::eB8G8R8A8Srgb ||
           format == vk::Format::eA8B8G8R8SrgbPack32;
}

/// The linear value that an sRGB image encodes back to `encoded`.
float SrgbToLinear(float encoded) {
    // Worked number: an encoded 0.5 takes the power branch, ((0.5 + 0.055) / 1.055)^2.4 ≈ 0.214,
    // and sRGB encoding 0.214 gives back 0.5.
    return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

bool GameResolution() {
    // The environment is read once on first call and cached for the life of the process, so
    // setting the variable later has no effect.
    static const bool set = std::getenv("VT_GAME_RES") != nullptr;
    return set;
}

} // namespace

bool Rasterizer::IsComputeImageCopy(const Pipeline* pipeline) {
    if (pipeline == nullptr || !pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = *pipeline->GetStages()[5];
    const AmdGpu::ComputeProgram& cs = ComputeProgram();
    // The shape accepted is exactly two formatted buffers, one read and one written, with no
    // images and 64 threads in the low 16 bits of the X thread count.
    if ((cs.NumThreadX() & 0xFFFF) != 64 || info.buffers.size() != 2 || !info.images.empty() ||
        !info.buffers[0].is_formatted || !info.buffers[1].is_formatted ||
        info.buffers[0].is_written == info.buffers[1].is_written) {
        return false;
    }
    const AmdGpu::Buffer a = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer b = info.buffers[1].GetSharp(info);
    const u64 size = SharpSize(a);
    // Each group covers 256 bytes, so a 1 MiB copy (1048576 bytes) is accepted only with a DimX of
    // 4096.
    if (size != SharpSize(b) || size / 256 != cs.DimX()) {
        return false;
    }
    const VideoCore::ImageId image_a{texture_cache->FindImageFromRange(SharpBase(a), size, true)};
    const VideoCore::ImageId image_b{texture_cache->FindImageFromRange(SharpBase(b), size, false)};
    if (image_a == VideoCore::NullImageId || image_b == VideoCore::NullImageId) {
        return false;
    }
    TouchImage(image_a);
    TouchImage(image_b);
    VideoCore::Image& ia = texture_cache->GetImage(image_a);
    VideoCore::Image& ib = texture_cache->GetImage(image_b);
    // Both images must have the same size, pitch and bits per element, and must span exactly the
    // copied range, so the copy maps whole images onto each other.
    if (ia.info.guest_size != ib.info.guest_size || ia.info.pitch != ib.info.pitch ||
        ia.info.num_bits != ib.info.num_bits || ia.info.guest_size != size) {
        return false;
    }
    const bool a_written = info.buffers[0].is_written;
    // The buffer the shader writes is the destination and the other is the source, whichever of
    // the two indices it sits at.
    runtime.CopyColorAndDepth(a_written ? ib : ia, a_written ? ia : ib);
    return true;
}

bool Rasterizer::IsComputeMetaClear(const Pipeline* pipeline) {
    if (pipeline == nullptr || !pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = *pipeline->GetStages()[5];
    // A dispatch that reads any guest buffer carrying metadata depends on existing metadata
    // contents, so it is not treated as a plain clear.
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type == Shader::BufferType::Guest && !buffer.is_written &&
            texture_cache->GetMetaData(SharpBase(buffer.GetSharp(info))).has_value()) {
            return false;
        }
    }
    if (info.has_bitwise_xor) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (buffer.buffer_type != Shader::BufferType::Guest || !buffer.is_written) {
            continue;
        }
        // Only the first written guest buffer whose base the texture cache accepts as metadata
        // gets the all-ones clear mask; any later written buffers are not visited.
        if (texture_cache->SetMetaClearMask(SharpBase(buffer.GetSharp(info)), ~0u)) {
            LOG_TRACE("Render.Vulkan", "Metadata update skipped");
            return true;
        }
    }
    return false;
}

bool Rasterizer::IsComputeImageClear(const Pipeline* pipeline) {
    if (pipeline == nullptr || !pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = *pipeline->GetStages()[5];
    const AmdGpu::ComputeProgram& cs = ComputeProgram();
    // Buffer 0 must be an unformatted, read-only source of the clear value, and buffer 1 a
    // formatted, written destination.
    if ((cs.NumThreadX() & 0xFFFF) != 64 || info.buffers.size() != 2 || !info.images.empty() ||
        info.buffers[0].is_formatted || info.buffers[0].is_written ||
        !info.buffers[1].is_formatted || !info.buffers[1].is_written) {
        return false;
    }
    const AmdGpu::Buffer a = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer b = info.buffers[1].GetSharp(info);
    u32 format = b.data_format;
    // The data format is remapped before its bit size is looked up, so sizes are computed on the
    // remapped format.
    format = format == 7 ? 6 : format == 8 ? 9 : format;
    const u32 bits = AmdGpu::NumBitsPerBlock(static_cast<AmdGpu::DataFormat>(format));
    // The source must hold exactly 16 bytes, the size of vk::ClearValue read below. Worked number:
    // with 32 bits per element and DimX 512, the destination must be 4 × 512 × 128 = 262144 bytes.
    if (SharpSize(a) != 16 || SharpSize(b) != u64{bits / 8} * cs.DimX() * 128) {
        return false;
    }
    const VideoCore::ImageId id{
        texture_cache->FindImageFromRange(SharpBase(b), SharpSize(b), false)};
    if (id == VideoCore::NullImageId) {
        return false;
    }
    TouchImage(id);
    VideoCore::Image& image = texture_cache->GetImage(id);
    // Depth-stencil images are refused because the value is applied as a colour clear.
    if (image.info.guest_size != SharpSize(b) || image.info.num_bits != bits ||
        image.info.IsDepthStencil()) {
        return false;
    }
    // The clear value lives in guest memory: read it without faulting, or leave the dispatch.
    vk::ClearValue value{};
    // A zero return means the bytes could not be read, and the dispatch is left to run as is.
    if (runtime_memory_read_backing(SharpBase(a), &value, sizeof(value)) == 0) {
        return false;
    }
    // The guest's shader stores the value's bytes as unorm whatever the image's view of them;
    // a clear of an sRGB image would encode the value first, so it gets the value whose
    // encoding gives those bytes.
    if (IsSrgb32(image.info.pixel_format)) {
        for (u32 c = 0; c < 3; ++c) {
            // Only red, green and blue are converted; alpha in sRGB formats is stored linearly, so
            // it keeps its raw value.
            value.color.float32[c] = SrgbToLinear(value.color.float32[c]);
        }
    }
    // The clear spans every mip level and array layer of the image, not only the range the
    // dispatch wrote.
    runtime.ClearImage(image,
                       VideoCore::SubresourceRange{
                           .base = {0, 0}, .extent = {image.info.levels, image.info.layers}},
                       value);
    return true;
}

void Rasterizer::ScaleVideoOutput(const Shader::Info& info) {
    if (!GameResolution()) {
        return;
    }
    u32 w = 0;
    u32 h = 0;
    // The first slot with both a nonzero width and a nonzero height supplies the frame size; later
    // slots are ignored.
    for (int i = 0; i < VtMovie::kSlots; ++i) {
        const u32 fw = VtMovie::frame_width[i].load(std::memory_order_relaxed);
        const u32 fh = VtMovie::frame_height[i].load(std::memory_order_relaxed);
        if (fw != 0 && fh != 0) {
            w = fw;
            h = fh;
            break;
        }
    }
    if (w == 0) {
        return;
    }
    const Shader::ImageResource* output = nullptr;
    for (const Shader::ImageResource& image : info.images) {
        if (image.is_written) {
            output = &image;
            break;
        }
    }
    if (output == nullptr) {
        return;
    }
    // The sharp's base address is in 256-byte units, so shifting left by 8 gives the byte address
    // looked up in the cache.
    const u64 address = u64{output->GetSharp(info).base_address} << 8;
    const VideoCore::ImageId id{texture_cache->FindImageFromRange(address, 4, false)};
    if (id == VideoCore::NullImageId) {
        return;
    }
    TouchImage(id);
    VideoCore::Image& image = texture_cache->GetImage(id);
    // The stretch happens only when the output is strictly larger than the frame in both
    // dimensions; equal or smaller outputs are left alone.
    if (image.info.width <= w || image.info.height <= h) {
        return;
    }
    const vk::Format format = image.backing->image.image_ci.format;
    const std::array<u32, 3> key{w, h, static_cast<u32>(format)};
    // The intermediate image is rebuilt only when the frame size or format changes. Waiting for
    // submitted work first keeps the old image from being destroyed while queued commands may
    // still use it.
    if (key != conversion_key || !conversion_image.image) {
        scheduler.WaitSubmitted();
        conversion_image.Destroy();
        conversion_image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        conversion_image.Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {w, h, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
        });
        conversion_key = key;
        std::printf("Video: conversion output %ux%u stretched from the %ux%u frame\n",
                    image.info.width, image.info.height, w, h);
    }
    // Transfer commands cannot be recorded inside rendering, so any open rendering is ended before
    // the copy and blit.
    scheduler.EndRendering();
    // Handles and sizes are captured by value so the recorded commands do not depend on the
    // texture-cache entry staying in place.
    scheduler.Record([conversion = conversion_image.image, guest = image.backing->image.image, w, h,
                      width = image.info.width,
                      height = image.info.height](vk::CommandBuffer cmdbuf) {
        const auto memory = [&](vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src,
                                vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst) {
            return vk::MemoryBarrier2{.srcStageMask = src_stage,
                                      .srcAccessMask = src,
                                      .dstStageMask = dst_stage,
                                      .dstAccessMask = dst};
        };
        const vk::MemoryBarrier2 first =
            memory(vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                   vk::PipelineStageFlagBits2::eAllTransfer,
                   vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite);
        // The intermediate moves from an undefined layout, discarding its contents. This is
        // harmless because the copy then overwrites all w×h of it.
        const vk::ImageMemoryBarrier2 to_general{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eGeneral,
            .image = conversion,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1,
                                                   .pMemoryBarriers = &first,
                                                   .imageMemoryBarrierCount = 1,
                                                   .pImageMemoryBarriers = &to_general});
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        // The frame's top-left w×h region of the output is copied out first because the blit then
        // writes back over that same image.
        cmdbuf.copyImage(
            guest, vk::ImageLayout::eGeneral, conversion, vk::ImageLayout::eGeneral,
            vk::ImageCopy{.srcSubresource = layers, .dstSubresource = layers, .extent = {w, h, 1}});
        const vk::MemoryBarrier2 between =
            memory(vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
                   vk::PipelineStageFlagBits2::eAllTransfer,
                   vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite);
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &between});
        // Worked number: a 1280×720 frame in a 1920×1080 output is blitted from (0,0)-(1280,720)
        // to (0,0)-(1920,1080), a linear 1.5× stretch in each axis.
        const vk::ImageBlit blit{
            .srcSubresource = layers,
            .srcOffsets = std::array{vk::Offset3D{0, 0, 0},
                                     vk::Offset3D{static_cast<s32>(w), static_cast<s32>(h), 1}},
            .dstSubresource = layers,
            .dstOffsets =
                std::array{vk::Offset3D{0, 0, 0},
                           vk::Offset3D{static_cast<s32>(width), static_cast<s32>(height), 1}},
        };
        cmdbuf.blitImage(conversion, vk::ImageLayout::eGeneral, guest, vk::ImageLayout::eGeneral,
                         blit, vk::Filter::eLinear);
        // This makes the blit's writes visible to any later command that reads or writes the
        // output image.
        const vk::MemoryBarrier2 last =
            memory(vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite,
                   vk::PipelineStageFlagBits2::eAllCommands,
                   vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &last});
    });
}

} // namespace Vulkan
