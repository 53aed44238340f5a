// The transfer runtime's image operations: uploads and downloads, image copies, resolves and
// clears, backing images and transfer marks.

#include <algorithm>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/tex_replace.h"

namespace Vulkan {

using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::SubresourceRange;

namespace {

// Minimum size of the staging request for a colour–depth copy through memory; larger images
// request what they need.
constexpr u64 kColorDepthStaging = 0x8000000; // 128 MiB
constexpr u32 kDirty = VideoCore::Dirty;
constexpr u32 kGpuModified = VideoCore::GpuModified;

// Copy regions built here name the depth or colour aspect only; the stencil bit is removed from
// the image's aspect mask.
constexpr vk::ImageAspectFlags WithoutStencil(vk::ImageAspectFlags aspect) {
    return aspect & ~vk::ImageAspectFlagBits::eStencil;
}

// An image without a backing counts as not HD.
bool IsHd(const Image& image) {
    return image.backing != nullptr && image.backing->is_hd;
}

// The first non-HD backing whose sample count equals the image's own count, or null when there is
// none.
Image::BackingImage* NativeBacking(Image& image) {
    for (auto& backing : image.backing_images) {
        if (!backing.is_hd && backing.num_samples == image.info.num_samples) {
            return &backing;
        }
    }
    return nullptr;
}

std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

} // namespace

// The result runs from the region's buffer offset to its last byte: full rows and slices up to the
// final row, plus that row's own blocks. Example: a 4x4-block format of 16 bytes, a 64x64 region,
// one layer and depth 1 give 16 blocks per row and 16 rows. The result is 16 * (15 * 16 + 16) =
// 4096 bytes.
u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format) {
    const u32 block_size = vk::blockSize(format);
    const auto extent = vk::blockExtent(format);
    // Formats with no block extent are treated as one texel per block, so the divisions below
    // cannot divide by zero.
    const u32 bw = std::max<u32>(1, extent[0]);
    const u32 bh = std::max<u32>(1, extent[1]);
    const u32 row_length =
        region.bufferRowLength != 0 ? region.bufferRowLength : region.imageExtent.width;
    const u32 image_height =
        region.bufferImageHeight != 0 ? region.bufferImageHeight : region.imageExtent.height;
    const u32 blocks_per_row = row_length / bw;
    const u32 rows_per_slice = image_height / bh;
    const u32 last_row_blocks = (region.imageExtent.width + bw - 1) / bw;
    const u32 last_slice_rows = (region.imageExtent.height + bh - 1) / bh;
    const u32 slices = region.imageSubresource.layerCount * region.imageExtent.depth;
    // A region with no slices, rows or blocks reads no bytes.
    if (slices == 0 || last_slice_rows == 0 || last_row_blocks == 0) {
        return 0;
    }
    return block_size * ((rows_per_slice * (slices - 1) + last_slice_rows - 1) * blocks_per_row +
                         last_row_blocks);
}

// Example: a 2D source of 6 layers into a 3D destination at depth 4 returns 4 low and 1 high. A 3D
// source to a 2D destination of 6 layers at depth 4 returns 1 low and 4 high.
u64 SanitizeCopyLayers(const ImageInfo& src, const ImageInfo& dst, u32 depth) {
    u32 s = src.layers;
    u32 d = dst.layers;
    const vk::ImageType src_type = VideoCore::ConvertImageType(src.type);
    const vk::ImageType dst_type = VideoCore::ConvertImageType(dst.type);
    const auto pack = [](u64 lo, u64 hi) { return lo | (hi << 32); };
    // A 3D image has a single layer; its slices come through `depth` instead.
    if (src_type == vk::ImageType::e3D && s != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D source layers {} to 1.", s);
        s = 1;
    }
    if (dst_type == vk::ImageType::e3D && d != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D destination layers {} to 1.", d);
        d = 1;
    }
    // Two images of one type copy the smaller of their layer counts on both sides.
    if (src_type == dst_type) {
        if (s != d) {
            LOG_WARNING("Render.Vulkan",
                        "Coercing copy source layers {} and destination layers {} to minimum.", s,
                        d);
            s = d = std::min(s, d);
        }
        return pack(s, d);
    }
    // Each source layer maps to one destination slice, so the source count becomes the depth even
    // if it differed; only a warning records the mismatch.
    if (src_type == vk::ImageType::e2D && dst_type == vk::ImageType::e3D) {
        if (depth != s) {
            LOG_WARNING("Render.Vulkan",
                        "Coercing copy 2D source layers {} to 3D destination depth {}", s, depth);
        }
        return pack(depth, d);
    }
    if (src_type == vk::ImageType::e3D && dst_type == vk::ImageType::e2D) {
        if (depth != d) {
            LOG_WARNING("Render.Vulkan",
                        "Coercing copy 2D destination layers {} to 3D source depth {}", d, depth);
            d = depth;
        }
        return pack(s, d);
    }
    // Other type pairs keep their counts unchanged.
    return pack(s, d);
}

// Access preparation.

bool Runtime::PrepareImage(Image& image, vk::ImageLayout layout, vk::AccessFlags2 access,
                           vk::PipelineStageFlags2 stage, const SubresourceRange* range) {
    // The order is fixed: the hook is joined first, the scene targets then bring the native
    // contents up to date, and only then are the image's barriers appended.
    RunPreAccessHook();
    if (scene_targets != nullptr && scene_access != nullptr) {
        scene_access(scene_targets, image, access);
    }
    // Whether barriers were appended is judged by the growth of the pending list; nothing is
    // flushed here.
    const std::size_t before = pending_image_barriers.size();
    image.GetBarriers(pending_image_barriers, layout, access, stage,
                      range ? std::optional{*range} : std::nullopt);
    return pending_image_barriers.size() > before;
}

bool Runtime::PrepareCopy(Image& src, Image& dst, vk::PipelineStageFlags2 stage) {
    // Both images are prepared into separate variables, because an `a || b` expression would skip
    // the destination when the source already queued barriers.
    const bool src_grew = PrepareImage(src, vk::ImageLayout::eTransferSrcOptimal,
                                       vk::AccessFlagBits2::eTransferRead, stage);
    const bool dst_grew = PrepareImage(dst, vk::ImageLayout::eTransferDstOptimal,
                                       vk::AccessFlagBits2::eTransferWrite, stage);
    return src_grew || dst_grew;
}

// Both overloads only queue barriers; the caller decides when to flush.
bool Runtime::Transit(Image& image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                      vk::AccessFlags2 access) {
    return PrepareImage(image, layout, access, stage);
}

bool Runtime::Transit(Image& image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                      vk::AccessFlags2 access, const SubresourceRange& range) {
    return PrepareImage(image, layout, access, stage, &range);
}

// Uploads and downloads.

void Runtime::UploadImage(Image& image, const VideoCore::Buffer& buffer,
                          std::span<const vk::BufferImageCopy> regions) {
    if (regions.empty()) {
        return; // a copy command needs a region; nothing to upload
    }
    // The upload targets the backing with the image's own sample count, switched to without
    // drawing the previous backing's contents into it.
    SetBackingSamples(image, image.info.num_samples, false);
    scheduler.EndRendering();
    // Scoped: the upload's profile key is stamped now, and the enclosing key is stamped again when
    // the mark goes out of scope, after the copy is recorded.
    TransferMark mark{*this, kImageUploadLabel, image};
    bool flush =
        PrepareImage(image, vk::ImageLayout::eTransferDstOptimal,
                     vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eCopy);
    // The size of a region in the buffer depends on the format of the backing that receives it.
    const vk::Format format = IsHd(image) ? image.backing->hd_format : image.info.pixel_format;
    // The copy reads the buffer, so only a remembered write to a region's bytes forces a flush.
    for (const auto& region : regions) {
        const u32 size = BufferImageCopySize(region, format);
        if (size != 0 &&
            barrier_tracker.FindRange({reinterpret_cast<u64>(&buffer), region.bufferOffset,
                                       region.bufferOffset + size - 1},
                                      Access::Write)) {
            flush = true;
        }
    }
    if (flush) {
        FlushBarriers();
    }
    scheduler.RecordWithData(
        regions, [src = buffer.Handle(), dst = image.backing->image.image](
                     vk::CommandBuffer cmdbuf, const vk::BufferImageCopy* copies, u32 count) {
            cmdbuf.copyBufferToImage(src, dst, vk::ImageLayout::eTransferDstOptimal, count, copies);
        });
    for (const auto& region : regions) {
        AccessBuffer(buffer, region.bufferOffset, BufferImageCopySize(region, format),
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
    }
    // The uploaded contents are now current.
    image.flags &= ~kDirty;
}

void Runtime::DownloadImage(Image& image, const VideoCore::Buffer& buffer,
                            std::span<const vk::BufferImageCopy> regions) {
    // HD backings are not downloaded; an empty region list records nothing.
    if (IsHd(image) || regions.empty()) {
        return;
    }
    // Contents are drawn over from the previous backing, so the download reads what was last
    // rendered.
    SetBackingSamples(image, image.info.num_samples, true);
    scheduler.EndRendering();
    TransferMark mark{*this, kImageDownloadLabel, image};
    bool flush =
        PrepareImage(image, vk::ImageLayout::eTransferSrcOptimal,
                     vk::AccessFlagBits2::eTransferRead, vk::PipelineStageFlagBits2::eCopy);
    const vk::Format format = image.info.pixel_format;
    for (const auto& region : regions) {
        const u32 size = BufferImageCopySize(region, format);
        // The copy writes the buffer, so earlier writes and reads of those bytes both force a
        // flush.
        if (size != 0 && HazardForWrite({reinterpret_cast<u64>(&buffer), region.bufferOffset,
                                         region.bufferOffset + size - 1})) {
            flush = true;
        }
    }
    if (flush) {
        FlushBarriers();
    }
    scheduler.RecordWithData(
        regions, [src = image.backing->image.image, dst = buffer.Handle()](
                     vk::CommandBuffer cmdbuf, const vk::BufferImageCopy* copies, u32 count) {
            cmdbuf.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, dst, count, copies);
        });
    for (const auto& region : regions) {
        AccessBuffer(buffer, region.bufferOffset, BufferImageCopySize(region, format),
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    }
}

// Image-to-image copies.

void Runtime::CopyImage(Image& src, Image& dst) {
    if (IsHd(src) || IsHd(dst)) {
        return;
    }
    // Only the mip levels both images have are copied.
    const u32 levels = std::min(src.info.levels, dst.info.levels);
    if (src.info.pixel_format != dst.info.pixel_format) {
        LOG_DEBUG("Render.Vulkan",
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  FormatName(src.info.pixel_format), FormatName(dst.info.pixel_format));
    }
    const u32 width = src.info.width;
    const u32 height = src.info.height;
    // A 3D destination sets the depth; otherwise the source's depth is used.
    const u32 depth = dst.info.type == AmdGpu::ImageType::Color3D ? dst.info.depth : src.info.depth;
    // The destination is switched without a copy. The source draws its previous contents in, so
    // the copy reads current data.
    SetBackingSamples(dst, dst.info.num_samples, false);
    SetBackingSamples(src, src.info.num_samples, true);

    const vk::ImageType src_type = VideoCore::ConvertImageType(src.info.type);
    const vk::ImageType dst_type = VideoCore::ConvertImageType(dst.info.type);
    const vk::ImageAspectFlags src_aspect = WithoutStencil(src.aspect_mask);
    const vk::ImageAspectFlags dst_aspect = WithoutStencil(dst.aspect_mask);
    boost::container::small_vector<vk::ImageCopy, 16> regions;
    // Example: a 2D source of 6 layers into a 3D destination of depth 4 gives, at mip 0, 4 source
    // layers into 1 destination layer over 4 slices. At mip 1 it gives 2 layers over 2 slices.
    for (u32 mip = 0; mip < levels; ++mip) {
        const u32 mip_depth = std::max(1u, depth >> mip);
        const u64 layers = SanitizeCopyLayers(src.info, dst.info, mip_depth);
        const u32 lo = static_cast<u32>(layers);
        const u32 hi = static_cast<u32>(layers >> 32);
        u32 src_layers, dst_layers, extent_depth;
        if (src_type == vk::ImageType::e3D &&
            (dst_type == vk::ImageType::e3D || dst_type == vk::ImageType::e1D)) {
            src_layers = 1, dst_layers = 1, extent_depth = mip_depth;
        } else if (src_type == vk::ImageType::e2D && dst_type == vk::ImageType::e3D) {
            src_layers = lo, dst_layers = 1, extent_depth = lo;
        } else if (src_type == vk::ImageType::e3D && dst_type == vk::ImageType::e2D) {
            src_layers = 1, dst_layers = hi, extent_depth = hi;
        } else {
            // Images of the same kind copy the smaller layer count, one slice deep.
            src_layers = dst_layers = std::min(lo, hi);
            extent_depth = 1;
        }
        regions.push_back(vk::ImageCopy{
            .srcSubresource = {src_aspect, mip, 0, src_layers},
            .srcOffset = {0, 0, 0},
            .dstSubresource = {dst_aspect, mip, 0, dst_layers},
            .dstOffset = {0, 0, 0},
            .extent = {std::max(1u, width >> mip), std::max(1u, height >> mip), extent_depth},
        });
    }
    scheduler.EndRendering();
    // Barriers are flushed only if either image queued some.
    if (PrepareCopy(src, dst)) {
        FlushBarriers();
    }
    scheduler.RecordWithData(
        std::span<const vk::ImageCopy>{regions.data(), regions.size()},
        [src_image = src.backing->image.image, dst_image = dst.backing->image.image](
            vk::CommandBuffer cmdbuf, const vk::ImageCopy* copies, u32 count) {
            cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                             vk::ImageLayout::eTransferDstOptimal, count, copies);
        });
    dst.flags.Update(kDirty, src.flags & kGpuModified);
}

void Runtime::CopyMip(Image& src, Image& dst, u32 mip, u32 slice) {
    if (IsHd(src) || IsHd(dst)) {
        return;
    }
    // For block-compressed images, width, height and pitch are shifted right by 2 before
    // comparing. Example: a compressed 256-wide destination at mip 2 gives 256 >> 4 = 16, which
    // must equal a plain 16-wide source.
    const u32 src_shift = src.info.properties.block_compressed ? 2 : 0;
    const u32 dst_shift = dst.info.properties.block_compressed ? 2 : 0;
    ASSERT(std::max(1u, dst.info.width >> (mip + dst_shift)) == src.info.width >> src_shift);
    ASSERT(std::max(1u, dst.info.height >> (mip + dst_shift)) == src.info.height >> src_shift);
    ASSERT(std::max(1u, dst.info.mips_layout[mip].pitch >> dst_shift) ==
           src.info.pitch >> src_shift);
    const u64 layers = SanitizeCopyLayers(src.info, dst.info, src.info.depth);
    // Both backings draw in their previous contents, because the copy touches only one level of
    // the destination.
    SetBackingSamples(dst, dst.info.num_samples, true);
    SetBackingSamples(src, src.info.num_samples, true);
    scheduler.EndRendering();
    if (PrepareCopy(src, dst)) {
        FlushBarriers();
    }
    // The whole of source level 0 goes into destination level `mip`, starting at layer `slice`.
    // Both sides use the source's aspect mask.
    const vk::ImageCopy region{
        .srcSubresource = {src.aspect_mask, 0, 0, static_cast<u32>(layers)},
        .srcOffset = {0, 0, 0},
        .dstSubresource = {src.aspect_mask, mip, slice, static_cast<u32>(layers >> 32)},
        .dstOffset = {0, 0, 0},
        .extent = {src.info.width, src.info.height, src.info.depth},
    };
    scheduler.Record([src_image = src.backing->image.image, dst_image = dst.backing->image.image,
                      region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
    dst.flags.Update(kDirty, src.flags & kGpuModified);
}

void Runtime::CopyImageWithBuffer(Image& src, Image& dst, const VideoCore::Buffer& buffer,
                                  u64 offset) {
    if (IsHd(src) || IsHd(dst)) {
        return;
    }
    // Only same-layer-count images with one level are supported.
    ASSERT(src.info.layers == dst.info.layers);
    ASSERT(std::min(src.info.levels, dst.info.levels) == 1);
    SetBackingSamples(dst, dst.info.num_samples, false);
    SetBackingSamples(src, src.info.num_samples, true);
    // Row length and image height of 0 mean tightly packed rows, so both sides interpret the
    // buffer the same way.
    const vk::BufferImageCopy src_region{
        .bufferOffset = offset,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {WithoutStencil(src.aspect_mask), 0, 0, src.info.layers},
        .imageOffset = {0, 0, 0},
        .imageExtent = {src.info.width, src.info.height, src.info.depth},
    };
    // The return trip differs only in aspect; offsets, layers and extent stay the same.
    vk::BufferImageCopy dst_region = src_region;
    dst_region.imageSubresource.aspectMask = WithoutStencil(dst.aspect_mask);
    // Each side's byte count is computed with its own format, and the buffer must hold the larger
    // of the two.
    const u32 size = BufferImageCopySize(src_region, src.info.pixel_format);
    const u32 dst_size = BufferImageCopySize(dst_region, dst.info.pixel_format);
    // The buffer must hold what either side's copy touches.
    ASSERT_MSG(offset + std::max(size, dst_size) <= buffer.SizeBytes(),
               "Copy of {:#x} bytes through a buffer of {:#x} bytes at {:#x}",
               std::max(size, dst_size), buffer.SizeBytes(), offset);
    scheduler.EndRendering();
    bool flush = PrepareCopy(src, dst);
    // Only a remembered write over the source side's bytes forces a flush here.
    if (size != 0 &&
        barrier_tracker.FindRange({reinterpret_cast<u64>(&buffer), offset, offset + size - 1},
                                  Access::Write)) {
        flush = true;
    }
    if (flush) {
        FlushBarriers();
    }
    scheduler.Record([src_image = src.backing->image.image, dst_image = dst.backing->image.image,
                      handle = buffer.Handle(), src_region, dst_region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(src_image, vk::ImageLayout::eTransferSrcOptimal, handle,
                                 src_region);
        // Inside one recorded command, this barrier orders the copy into the buffer before the
        // copy out of it, so the second copy reads the bytes the first one wrote.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{
            .dependencyFlags = vk::DependencyFlagBits::eByRegion,
            .memoryBarrierCount = 1,
            .pMemoryBarriers = &barrier,
        });
        cmdbuf.copyBufferToImage(handle, dst_image, vk::ImageLayout::eTransferDstOptimal,
                                 dst_region);
    });
    dst.flags.Update(kDirty, src.flags & kGpuModified);
}

void Runtime::CopyColorAndDepth(Image& src, Image& dst) {
    const u32 src_samples = src.info.num_samples;
    const u32 dst_samples = dst.info.num_samples;
    const bool src_depth = src.info.properties.depth_format;
    const bool dst_depth = dst.info.properties.depth_format;
    // For single-sampled images, a direct copy is taken when maintenance8 is present, the depth
    // side has no stencil, both sides have the same bit count and the colour side's format is one
    // of the listed formats.
    if (src_samples == 1 && dst_samples == 1) {
        const Image& depth_side = src_depth ? src : dst;
        const Image& color_side = src_depth ? dst : src;
        const vk::Format color = color_side.info.pixel_format;
        const bool direct_formats =
            color == vk::Format::eR16Unorm || color == vk::Format::eR32Uint ||
            color == vk::Format::eR32Sfloat || color == vk::Format::eD16Unorm ||
            color == vk::Format::eD32Sfloat;
        if (instance.GetExtensionFlags().has_khr_maintenance8 &&
            !depth_side.info.properties.has_stencil && src.info.num_bits == dst.info.num_bits &&
            direct_formats) {
            CopyImage(src, dst);
        } else if (src_depth != dst_depth ||
                   (src_depth && src.info.pixel_format != dst.info.pixel_format)) {
            // Depth images of different formats cannot be copied directly either (a depth
            // with and one without stencil): their depth goes through memory as well.
            // The copy through memory needs room for what either side's copy touches.
            const auto whole = [](const Image& image) {
                return vk::BufferImageCopy{
                    .imageSubresource = {WithoutStencil(image.aspect_mask), 0, 0,
                                         image.info.layers},
                    .imageExtent = {image.info.width, image.info.height, image.info.depth},
                };
            };
            // The staging request takes the larger of 128 MiB and this size.
            const u64 needed =
                std::max<u64>(BufferImageCopySize(whole(src), src.info.pixel_format),
                              BufferImageCopySize(whole(src), dst.info.pixel_format));
            const auto ref = staging.Request(std::max(kColorDepthStaging, needed),
                                             VideoCore::MemoryType::DeviceLocal, 0, false);
            CopyImageWithBuffer(src, dst, *ref.buffer, ref.offset);
        } else {
            // Two colour images, or two depth images of one format, copy directly.
            CopyImage(src, dst);
        }
        return;
    }
    // A single-sampled source into a multisampled depth image is drawn by the blit helper. The
    // source is read in the fragment shader and the destination is written as a depth attachment,
    // with barriers flushed first if any were queued.
    if (src_samples == 1 && dst_samples >= 2 && dst_depth) {
        const bool src_grew = PrepareImage(src, vk::ImageLayout::eShaderReadOnlyOptimal,
                                           vk::AccessFlagBits2::eShaderRead,
                                           vk::PipelineStageFlagBits2::eFragmentShader);
        const bool dst_grew = PrepareImage(dst, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                           vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                                           vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                               vk::PipelineStageFlagBits2::eLateFragmentTests);
        if (src_grew || dst_grew) {
            FlushBarriers();
        }
        blit_helper->ReinterpretColorAsMsDepth(dst.info.width, dst.info.height, dst_samples,
                                               src.info.pixel_format, dst.info.pixel_format,
                                               src.backing->image.image, dst.backing->image.image);
        return;
    }
    // All other sample combinations only log and copy nothing.
    LOG_WARNING("Render.Vulkan", "Unimplemented depth overlap copy");
}

void Runtime::CopyDepthStencil(Image& src, Image& dst, const SubresourceRange& range) {
    scheduler.EndRendering();
    if (PrepareCopy(src, dst)) {
        FlushBarriers();
    }
    // Only aspects that both images have are copied, from level 0 over the range's layers, one
    // slice deep at the destination's size.
    const vk::ImageAspectFlags aspect = src.aspect_mask & dst.aspect_mask;
    const vk::ImageCopy region{
        .srcSubresource = {aspect, 0, range.base.layer, range.extent.layers},
        .srcOffset = {0, 0, 0},
        .dstSubresource = {aspect, 0, range.base.layer, range.extent.layers},
        .dstOffset = {0, 0, 0},
        .extent = {dst.info.width, dst.info.height, 1},
    };
    scheduler.Record([src_image = src.backing->image.image, dst_image = dst.backing->image.image,
                      region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
    dst.flags.Update(kDirty, kGpuModified);
}

// Resolves and clears.

void Runtime::ResolveImage(Image& src, Image& dst, const SubresourceRange& src_range,
                           const SubresourceRange& dst_range) {
    // The resolve destination is switched to its single-sampled backing without drawing in old
    // contents.
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    // The Vulkan image decides: a backing that stands for several samples may still have been
    // made with one when the device lacks the count.
    const bool multisampled = src.backing->image.image_ci.samples != vk::SampleCountFlagBits::e1;
    // A multisampled source is prepared for the resolve stage; a single-sampled one is copied in
    // the copy stage instead.
    const vk::PipelineStageFlags2 stage =
        multisampled ? vk::PipelineStageFlagBits2::eResolve : vk::PipelineStageFlagBits2::eCopy;
    if (PrepareCopy(src, dst, stage)) {
        FlushBarriers();
    }
    // Depth 1 is passed, so 3D images count one layer and same-type images copy their smaller
    // layer count.
    const u64 layers = SanitizeCopyLayers(src.info, dst.info, 1);
    const vk::ImageSubresourceLayers src_layers{vk::ImageAspectFlagBits::eColor, 0,
                                                src_range.base.layer, static_cast<u32>(layers)};
    const vk::ImageSubresourceLayers dst_layers{
        vk::ImageAspectFlagBits::eColor, 0, dst_range.base.layer, static_cast<u32>(layers >> 32)};
    // Targets of different sizes resolve the part they share.
    const vk::Extent3D extent{std::min(src.info.width, dst.info.width),
                              std::min(src.info.height, dst.info.height), 1};
    const vk::Image src_image = src.backing->image.image;
    const vk::Image dst_image = dst.backing->image.image;
    if (multisampled) {
        const vk::ImageResolve region{
            .srcSubresource = src_layers, .dstSubresource = dst_layers, .extent = extent};
        scheduler.Record([src_image, dst_image, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.resolveImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                                vk::ImageLayout::eTransferDstOptimal, region);
        });
    } else {
        const vk::ImageCopy region{
            .srcSubresource = src_layers, .dstSubresource = dst_layers, .extent = extent};
        scheduler.Record([src_image, dst_image, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                             vk::ImageLayout::eTransferDstOptimal, region);
        });
    }
    dst.flags.Update(kDirty, kGpuModified);
}

void Runtime::ClearImage(Image& image, const SubresourceRange& range, const vk::ClearValue& value) {
    scheduler.EndRendering();
    if (PrepareImage(image, vk::ImageLayout::eTransferDstOptimal,
                     vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eClear,
                     &range)) {
        FlushBarriers();
    }
    // The clear always targets the colour aspect and uses only the colour part of the clear value.
    const vk::ImageSubresourceRange subresources{
        .aspectMask = vk::ImageAspectFlagBits::eColor,
        .baseMipLevel = range.base.level,
        .levelCount = range.extent.levels,
        .baseArrayLayer = range.base.layer,
        .layerCount = range.extent.layers,
    };
    scheduler.Record([handle = image.backing->image.image, color = value.color,
                      subresources](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearColorImage(handle, vk::ImageLayout::eTransferDstOptimal, color, subresources);
    });
    image.flags.Update(kDirty, kGpuModified);
}

// Backing images.

void Runtime::SetBackingSamples(Image& image, u32 samples, bool copy) {
    // The hook is joined even when nothing changes below.
    RunPreAccessHook();
    // No backing yet, or already at the requested count: nothing to do.
    if (image.backing == nullptr || image.backing->num_samples == samples) {
        return;
    }
    ASSERT_MSG(!image.info.properties.depth_format,
               "Swapping samples is only valid for color images");
    Image::BackingImage* target = nullptr;
    // An existing non-HD backing with the requested count is reused before any new one is made.
    for (auto& backing : image.backing_images) {
        if (!backing.is_hd && backing.num_samples == samples) {
            target = &backing;
            break;
        }
    }
    if (target == nullptr) {
        vk::ImageCreateInfo ci = image.backing->image.image_ci;
        // The Vulkan sample count is derived from the requested count and the supported counts, so
        // it can be lower than `samples`. That is why ResolveImage checks the image's own count.
        ci.samples = LiverpoolToVK::NumSamples(samples, image.supported_samples);
        Image::BackingImage& created = image.backing_images.emplace_back();
        created.num_samples = samples;
        created.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        created.image.Create(ci);
        const auto& info = image.info;
        SetObjectName(instance.GetDevice(), created.image.image,
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", info.width,
                      info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                      FormatName(info.pixel_format), info.guest_address, info.guest_size,
                      info.layers, info.levels, samples);
        target = &created;
    }
    // Without a copy, the backing is switched and the new one keeps whatever state it had.
    if (!copy) {
        image.backing = target;
        return;
    }
    scheduler.EndRendering();
    ASSERT(image.info.levels == 1 && image.info.layers == 1);
    // The old backing is prepared to be read in the fragment shader while image.backing still
    // points to it.
    PrepareImage(image, vk::ImageLayout::eShaderReadOnlyOptimal, vk::AccessFlagBits2::eShaderRead,
                 vk::PipelineStageFlagBits2::eFragmentShader);
    // The target moves from undefined to colour attachment, discarding its old contents before the
    // whole image is drawn over.
    pending_image_barriers.push_back(vk::ImageMemoryBarrier2{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .dstAccessMask =
            vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = target->image.image,
        .subresourceRange = {image.aspect_mask, 0, 1, 0, image.info.layers},
    });
    FlushBarriers();
    Image::BackingImage& old = *image.backing;
    blit_helper->CopyBetweenMsImages(image.info.width, image.info.height, target->num_samples,
                                     image.info.pixel_format, old.num_samples >= 2, old.image.image,
                                     target->image.image);
    // The recorded state matches the layout and access the barrier above gave the target.
    // Per-subresource states are dropped, so this whole-image state applies everywhere.
    target->state = Image::State{
        .pl_stage = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .access_mask =
            vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
        .layout = vk::ImageLayout::eColorAttachmentOptimal,
    };
    target->subresource_states.clear();
    image.backing = target;
}

bool Runtime::SetBackingHd(Image& image, u32 width, u32 height, vk::Format format, u64 bytes,
                           u32 levels) {
    if (image.backing == nullptr) {
        return false;
    }
    // Width 0 returns to the native backing. It succeeds at once if no HD backing is current, and
    // fails when there is no native one.
    if (width == 0) {
        if (!image.backing->is_hd) {
            return true;
        }
        Image::BackingImage* native = NativeBacking(image);
        if (native == nullptr) {
            return false;
        }
        RunPreAccessHook();
        image.backing = native;
        return true;
    }
    if (levels == 0) {
        levels = image.info.levels;
    }
    const auto matches = [&](const Image::BackingImage& backing) {
        return backing.is_hd && backing.hd_width == width && backing.hd_height == height &&
               backing.hd_format == format && backing.hd_mips == levels;
    };
    // The current backing, or an existing one with the same size, format and level count, is used
    // without creating anything.
    if (matches(*image.backing)) {
        return true;
    }
    RunPreAccessHook();
    for (auto& backing : image.backing_images) {
        if (matches(backing)) {
            image.backing = &backing;
            return true;
        }
    }
    Image::BackingImage* native = NativeBacking(image);
    // HD backings are made only for single-sampled images that have a native backing.
    if (native == nullptr || image.info.num_samples != 1) {
        return false;
    }
    // The new image copies the native create info, changing only the 2D extent and the level
    // count.
    vk::ImageCreateInfo ci = native->image.image_ci;
    ci.extent = vk::Extent3D{width, height, 1};
    ci.mipLevels = levels;
    vk::FormatFeatureFlags2 features = image.format_features;
    // A different format creates a mutable-format image that is limited to transfers and sampling,
    // and the recorded features are reduced to match.
    if (format != image.info.pixel_format) {
        ci.format = format;
        ci.flags = vk::ImageCreateFlagBits::eMutableFormat;
        ci.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                   vk::ImageUsageFlagBits::eSampled;
        features = vk::FormatFeatureFlagBits2::eSampledImage |
                   vk::FormatFeatureFlagBits2::eTransferSrc |
                   vk::FormatFeatureFlagBits2::eTransferDst;
    }
    // Creation is refused when the device cannot make this format, usage and flag combination at
    // the requested size and level count.
    const auto [result, properties] =
        instance.GetPhysicalDevice().getImageFormatProperties2(vk::PhysicalDeviceImageFormatInfo2{
            .format = ci.format,
            .type = vk::ImageType::e2D,
            .tiling = ci.tiling,
            .usage = ci.usage,
            .flags = ci.flags,
        });
    if (result != vk::Result::eSuccess) {
        return false;
    }
    const auto& limits = properties.imageFormatProperties;
    if (limits.maxExtent.width < width || limits.maxExtent.height < height ||
        limits.maxMipLevels < levels) {
        return false;
    }
    // The HD budget is reserved only after every device check has passed, so a refused request
    // reserves nothing.
    if (!VideoCore::TexReplace::HdReserve(bytes)) {
        return false;
    }
    Image::BackingImage& created = image.backing_images.emplace_back();
    created.num_samples = 1;
    created.is_hd = true;
    created.hd_format = format;
    created.hd_usage = ci.usage;
    created.hd_format_features = features;
    created.hd_width = width;
    created.hd_height = height;
    created.hd_mips = levels;
    created.hd_bytes = bytes;
    created.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    created.image.Create(ci);
    const auto& info = image.info;
    SetObjectName(instance.GetDevice(), created.image.image,
                  "Image {}x{} {} {:#x}:{:#x} (HD {}x{} {})", info.width, info.height,
                  FormatName(info.pixel_format), info.guest_address, info.guest_size, width, height,
                  FormatName(format));
    image.backing = &created;
    return true;
}

// Transfer marks.

u64 Runtime::TransferMark::Key(const char* label, const Image& image) {
    // Combines the label's address with the image's format, width and height. The same text stored
    // at two addresses yields two keys.
    return ((reinterpret_cast<u64>(label) << 20) | 0x7A5F) ^
           (static_cast<u64>(image.info.pixel_format) << 40) ^
           (static_cast<u64>(image.info.width) << 16) ^ static_cast<u64>(image.info.height);
}

Runtime::TransferMark::TransferMark(Runtime& runtime, const char* label, const Image& image) {
    GpuProfiler* current = GpuProfiler::instance_ptr;
    // Marks are stamped only when a profiler exists and serves this runtime's scheduler. Otherwise
    // profiler stays null and the destructor does nothing.
    if (current == nullptr || &current->GetScheduler() != &runtime.scheduler) {
        return;
    }
    profiler = current;
    // The section that was open before the transfer, to be stamped again when the mark ends.
    resume_key = profiler->LastLabel();
    const u64 key = Key(label, image);
    auto& names = profiler->Names();
    // Each key is named once, on its first transfer.
    if (!names.contains(key)) {
        names.emplace(key, fmt::format("{} {} {}x{}", label, FormatName(image.info.pixel_format),
                                       image.info.width, image.info.height));
    }
    profiler->WriteTimestamp(key);
}

Runtime::TransferMark::~TransferMark() {
    // A key of 0 means there was no enclosing section, so nothing is stamped.
    if (profiler != nullptr && resume_key != 0) {
        profiler->WriteTimestamp(resume_key);
    }
}

} // namespace Vulkan
