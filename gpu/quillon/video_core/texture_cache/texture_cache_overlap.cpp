// Overlap resolution: what a lookup does with a cached image whose guest bytes overlap the
// requested surface without matching it.

#include <algorithm>
#include <tuple>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Levels are compared first and layers only break a tie, so an image of 1 level and 6 layers
// counts as having fewer resources than one of 2 levels and 1 layer.
bool LessResources(const ImageInfo& a, const ImageInfo& b) {
    return std::tie(a.levels, a.layers) < std::tie(b.levels, b.layers);
}

/// Pitch and height in elements (blocks for a block-compressed surface).
std::pair<u32, u32> ElementGrid(const ImageInfo& info) {
    // Block-compressed surfaces are measured in 4x4 blocks. For example, pitch 256 and height 128
    // become {64, 32}, so they compare equal to an uncompressed surface of pitch 64 and height 32.
    const u32 div = info.properties.block_compressed ? 4 : 1;
    return {info.pitch / div, info.height / div};
}

} // namespace

bool TextureCache::SafeToDelete(const Image& image) const {
    // The age is counted in scheduler ticks since the GPU last used the image. With the current
    // tick at 100, an image last used at 67 has age 33 and may be deleted; one last used at 68 may
    // not.
    return scheduler.CurrentTick() - image.last_gpu_tick >= SafeToDeleteAge;
}

void TextureCache::FreeIfSafe(ImageId image_id) {
    // An image used too recently is left cached and registered. The caller then goes on with
    // whatever result it returns.
    if (SafeToDelete(slot_images[image_id])) {
        FreeImage(image_id);
    }
}

TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& requested,
                                                         BindingType binding,
                                                         ImageId cache_image_id,
                                                         ImageId merged_image_id) {
    // This is a copy, so it stays readable after the freeing, creating and copying calls below
    // change `slot_images`.
    const ImageInfo old = slot_images[cache_image_id].info;

    // A. Same guest address.
    if (old.guest_address == requested.guest_address) {
        // Both images must have the same element grid and the same bits per texel across all
        // samples. For example, 4 samples of 32 bits (128) matches 1 sample of 128 bits.
        const bool same_grid =
            ElementGrid(old) == ElementGrid(requested) &&
            old.num_samples * old.num_bits == requested.num_samples * requested.num_bits;
        if (!same_grid) {
            // With a different layout the old contents are of no use. The merged image (possibly
            // null) is returned in place of the cached one.
            FreeIfSafe(cache_image_id);
            return {merged_image_id};
        }
        // A null id means neither surface has a depth format, so the colour rules below decide.
        if (const ImageId depth = ResolveDepthOverlap(requested, binding, cache_image_id)) {
            return {depth};
        }
        const bool volume =
            old.type == AmdGpu::ImageType::Color3D || requested.type == AmdGpu::ImageType::Color3D;
        // A compressed view over an uncompressed image, or a 3D surface of unchanged guest size,
        // gets a new image of the requested shape filled from the old one.
        if ((requested.properties.block_compressed && !old.properties.block_compressed) ||
            (requested.guest_size == old.guest_size && volume)) {
            return {ExpandImage(requested, cache_image_id)};
        }
        // Two single-level, single-layer surfaces that match in every dimension, pitch and tile
        // mode, and differ only in the pow2 flag.
        const bool pow2_twin = old.properties.pow2 != requested.properties.pow2 &&
                               old.tile_mode == requested.tile_mode &&
                               old.width == requested.width && old.height == requested.height &&
                               old.depth == requested.depth && old.pitch == requested.pitch &&
                               old.levels == 1 && old.layers == 1 && requested.levels == 1 &&
                               requested.layers == 1;
        if (requested.guest_size <= old.guest_size || old.pixel_format != requested.pixel_format ||
            pow2_twin) {
            // A merged image from an earlier overlap takes precedence over the cached one. Either
            // is returned only when its format can be viewed as the requested one; otherwise an
            // empty result with level and layer -1 is returned.
            const ImageId candidate = merged_image_id ? merged_image_id : cache_image_id;
            if (IsVulkanFormatCompatible(slot_images[candidate].info.pixel_format,
                                         requested.pixel_format)) {
                return {candidate};
            }
            return {};
        }
        // The request has more levels, or as many levels and more layers, so the cached image is
        // grown to it.
        if (old.type == requested.type && LessResources(old, requested)) {
            return {ExpandImage(requested, cache_image_id)};
        }
        // With an equal tile mode, none of the rules above applied. Execution stops after the
        // diagnostic report.
        if (old.tile_mode == requested.tile_mode) {
            ReportUnresolvableOverlap(old, requested, binding, cache_image_id, merged_image_id);
            UNREACHABLE_MSG("Encountered unresolvable image overlap with equal memory address.");
        }
        FreeIfSafe(cache_image_id);
        return {merged_image_id};
    }

    // B. The cached image starts after the request: it may be a subresource of it.
    if (old.guest_address > requested.guest_address) {
        // The level and slice at which `MipOf` and `SliceOf` place the request relative to the
        // cached image. A negative value means it does not fit, and the cached image is left
        // alone.
        const s32 mip = old.MipOf(requested);
        const s32 slice = mip >= 0 ? old.SliceOf(requested, mip) : -1;
        if (mip < 0 || slice < 0) {
            return {merged_image_id};
        }
        Image& cached = slot_images[cache_image_id];
        // A cached image bound as a target is not copied. It is flagged for rebinding and dropped,
        // and the merged image takes over its target binding and is touched so that collection
        // keeps it.
        if (cached.binding & Image::BindingTarget) {
            cached.binding |= Image::BindingNeedsRebind;
            if (merged_image_id) {
                Image& merged = slot_images[merged_image_id];
                TouchImageLocked(merged);
                merged.binding |= Image::BindingTarget;
            }
            FreeImage(cache_image_id);
            return {merged_image_id};
        }
        // Without a merged image there is nothing to copy into, so the cached image survives.
        if (merged_image_id) {
            runtime.CopyMip(cached, slot_images[merged_image_id], static_cast<u32>(mip),
                            static_cast<u32>(slice));
            FreeImage(cache_image_id);
        }
        return {merged_image_id};
    }

    // C. The cached image starts before the request: the request may be a subresource of it.
    const s32 mip = requested.MipOf(old);
    const s32 slice = mip >= 0 ? requested.SliceOf(old, mip) : -1;
    // The request fits inside the cached image. The caller gets the cached image with this level
    // and layer as the view's base.
    if (mip >= 0 && slice >= 0) {
        return {cache_image_id, mip, slice};
    }
    // A cached image that starts earlier but does not contain the request is freed once old
    // enough, and the lookup gets no image.
    FreeIfSafe(cache_image_id);
    return {};
}

ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& requested, BindingType binding,
                                          ImageId cache_image_id) {
    const ImageInfo old = slot_images[cache_image_id].info;
    const bool req_depth = requested.properties.depth_format;
    const bool old_depth = old.properties.depth_format;
    // Neither surface is depth, so ResolveOverlap's colour rules apply.
    if (!req_depth && !old_depth) {
        return {};
    }
    const bool fewer = LessResources(old, requested);
    bool keep = false;
    switch (binding) {
    case BindingType::Texture:
        if (req_depth) {
            keep = old_depth && !fewer;
        } else {
            // A colour texture read of a depth image keeps the image only for these single-channel
            // or depth formats.
            switch (requested.pixel_format) {
            case vk::Format::eR8Unorm:
            case vk::Format::eR8Uint:
            case vk::Format::eR16Unorm:
            case vk::Format::eR32Uint:
            case vk::Format::eR32Sfloat:
            case vk::Format::eD16Unorm:
            case vk::Format::eD32Sfloat:
            case vk::Format::eS8Uint:
                keep = !fewer;
                break;
            default:
                keep = false;
                break;
            }
        }
        break;
    case BindingType::Storage:
        // A storage binding never reuses a depth image.
        keep = !old_depth && !fewer;
        break;
    case BindingType::RenderTarget:
        ASSERT_MSG(!req_depth, "Render target lookup of a depth surface over a cached image");
        keep = false;
        break;
    case BindingType::DepthTarget:
        // A depth target reuses the image only if it has the same stencil presence and bit depth
        // and at least as many resources.
        keep = old_depth && !fewer &&
               old.properties.has_stencil == requested.properties.has_stencil &&
               old.num_bits == requested.num_bits;
        break;
    default:
        // VideoOut lookups keep any image that has at least as many resources.
        keep = !fewer;
        break;
    }
    if (keep) {
        return cache_image_id;
    }

    ImageInfo info = requested;
    // The replacement never has fewer resources than the old image. For example, a request of 1
    // level over an old image of 3 levels, 1 layer becomes 3 levels and 1 layer, and UpdateSize
    // recomputes the guest size to match.
    if (LessResources(requested, old)) {
        info.levels = old.levels;
        info.layers = old.layers;
    }
    info.UpdateSize();
    const ImageId new_image_id = CreateImage(info);
    // References are taken only after CreateImage, which adds a slot to `slot_images`.
    Image& new_image = slot_images[new_image_id];
    Image& cached = slot_images[cache_image_id];
    new_image.usage = cached.usage;
    // The new image's contents come from the copy below, not from a refresh. Its HTILE clear mask
    // is reset for the same reason.
    new_image.flags &= ~static_cast<u32>(Dirty);
    new_image.info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(cached, new_image);
    // The old image is freed at once, without the age check FreeIfSafe applies.
    FreeImage(cache_image_id);
    return new_image_id;
}

ImageId TextureCache::ExpandImage(const ImageInfo& info, ImageId image_id) {
    const ImageId new_image_id = CreateImage(info);
    // The new image is first filled from guest memory. The copy then overwrites the part the old
    // image covered with the old image's contents.
    RefreshImage(slot_images[new_image_id]);
    Image& src = slot_images[image_id];
    Image& dst = slot_images[new_image_id];
    runtime.CopyImage(src, dst);
    // Anything bound to the old image must be rebound to the new one.
    if (src.binding & (Image::BindingBound | Image::BindingTarget)) {
        src.binding |= Image::BindingNeedsRebind;
    }
    FreeImage(image_id);
    // This reference is taken again after FreeImage. If the registered image's tracked range is
    // not its whole guest range, the full range is tracked.
    const Image& created = slot_images[new_image_id];
    if ((created.flags & Registered) &&
        (created.track_addr.Load() != created.guest_address ||
         created.track_addr_end.Load() != created.guest_address_end)) {
        TrackImage(new_image_id);
    }
    return new_image_id;
}

void TextureCache::ReportUnresolvableOverlap(const ImageInfo& old, const ImageInfo& requested,
                                             BindingType binding, ImageId cache_image_id,
                                             ImageId merged_image_id) {
    const Image& cached = slot_images[cache_image_id];
    const u64 tick = scheduler.CurrentTick();
    const bool safe = SafeToDelete(cached);
    // This is the raw texel size. For example, 1920 x 1080 x 1 x 32 bits / 8 gives 8,294,400
    // bytes. The ratios and percentages below are compared against this value.
    const double expected = static_cast<double>(requested.width) * requested.height *
                            requested.depth * requested.num_bits / 8.0;
    const u64 expected_bytes = static_cast<u64>(expected);
    const double old_size = static_cast<double>(old.guest_size);
    const double new_size = static_cast<double>(requested.guest_size);
    // The ratio and percentage arguments fall back to 0 when their divisor is 0. The "Old
    // resources <= new" field is printed as "the request does not have fewer resources", the level
    // counts only.
    LOG_ERROR(
        "Render.Vulkan",
        "Unresolvable image overlap with equal memory address:\n=== OLD IMAGE (cached) ===\n  "
        "Address:        {:#x}\n  Size:           {:#x} bytes\n  Format:         {}\n  Type:    "
        "       {}\n  Width:          {}\n  Height:         {}\n  Depth:          {}\n  Pitch:   "
        "       {}\n  Mip levels:     {}\n  Array layers:   {}\n  Samples:        {}\n  Tile mode: "
        "     {:#x}\n  Block size:     {} bits\n  Is block-comp:  {}\n  Guest size:     {:#x}\n "
        " Last accessed:  tick {}\n  Safe to delete: {}\n  isPow2:         {}\n  Alt tile:       "
        "{}\n\n=== NEW IMAGE (requested) ===\n  Address:        {:#x}\n  Size:           {:#x} "
        "bytes\n  Format:         {}\n  Type:           {}\n  Width:          {}\n  Height:       "
        "  {}\n  Depth:          {}\n  Pitch:          {}\n  Mip levels:     {}\n  Array layers:  "
        " {}\n  Samples:        {}\n  Tile mode:      {:#x}\n  Block size:     {} bits\n  Is "
        "block-comp:  {}\n  Guest size:     {:#x}\n  isPow2:         {}\n  Alt tile:       "
        "{}\n\n=== COMPARISON ===\n  Same format:           {}\n  Same type:             {}\n  "
        "Same tile mode:        {}\n  Same block size:       {}\n  Same BlockDim:         {}\n  "
        "Same pitch:            {}\n  Same pow2:             {}\n  Same alt tile:         {}\n  "
        "Old resources <= new:  {} (old: {}, new: {})\n  Old size <= new size:  {}\n  Expected "
        "size (calc):  {} bytes\n  Size ratio (new/expected): {:.2f}x\n  Size ratio (new/old):  "
        "{:.2f}x\n  Old vs expected diff:  {} bytes ({:+.2f}%)\n  New vs expected diff:  {} bytes "
        "({:+.2f}%)\n  Merged image ID:       {}\n  Binding type:          {}\n  Current tick:    "
        "      {}\n  Age (ticks since last access): {}",
        old.guest_address, old.guest_size, vk::to_string(old.pixel_format),
        static_cast<u64>(old.type), old.width, old.height, old.depth, old.pitch, old.levels,
        old.layers, old.num_samples, static_cast<u32>(old.tile_mode), old.num_bits,
        u32{old.properties.block_compressed}, old.guest_size, cached.last_gpu_tick, safe,
        old.properties.pow2 != 0, old.alt_tile, requested.guest_address, requested.guest_size,
        vk::to_string(requested.pixel_format), static_cast<u64>(requested.type), requested.width,
        requested.height, requested.depth, requested.pitch, requested.levels, requested.layers,
        requested.num_samples, static_cast<u32>(requested.tile_mode), requested.num_bits,
        u32{requested.properties.block_compressed}, requested.guest_size,
        requested.properties.pow2 != 0, requested.alt_tile,
        old.pixel_format == requested.pixel_format, old.type == requested.type,
        old.tile_mode == requested.tile_mode, old.num_bits == requested.num_bits,
        ElementGrid(old) == ElementGrid(requested), old.pitch == requested.pitch,
        old.properties.pow2 == requested.properties.pow2, old.alt_tile == requested.alt_tile,
        !LessResources(requested, old), old.levels, requested.levels,
        old.guest_size <= requested.guest_size, expected_bytes,
        expected != 0 ? new_size / expected : 0.0, old_size != 0 ? new_size / old_size : 0.0,
        static_cast<s64>(old.guest_size) - static_cast<s64>(expected_bytes),
        expected != 0 ? (old_size / expected - 1.0) * 100.0 : 0.0,
        static_cast<s64>(requested.guest_size) - static_cast<s64>(expected_bytes),
        expected != 0 ? (new_size / expected - 1.0) * 100.0 : 0.0, merged_image_id.index,
        static_cast<u32>(binding), tick, tick - cached.last_gpu_tick);
}

} // namespace VideoCore
