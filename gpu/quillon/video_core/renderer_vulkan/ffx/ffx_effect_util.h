#pragma once

// Small pieces the effects on the bridge share: dispatch group counts and the descriptions of the
// UAV textures an effect creates or hands to its partner effect.

#include <stdint.h>

#include "video_core/renderer_vulkan/ffx/ffx_min.h"

namespace FfxEffect {

/// Groups of `size` threads that cover `n`.
inline uint32_t Groups(uint32_t n, uint32_t size) {
    return (n + size - 1) / size;
}

/// A 2D texture of one mip in the default heap, used as a UAV, starting in that state and not
/// initialised.
inline FfxCreateResourceDescription UavTexture2D(uint32_t format, uint32_t width, uint32_t height,
                                                 const wchar_t* name) {
    FfxCreateResourceDescription d{};
    d.heapType = FFX_HEAP_TYPE_DEFAULT;
    d.resourceDescription = {
        FFX_RESOURCE_TYPE_TEXTURE2D, format, width, height, 1, 1, FFX_RESOURCE_FLAGS_NONE,
        FFX_RESOURCE_USAGE_UAV};
    d.initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    d.name = name;
    d.initDataType = FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED;
    return d;
}

/// The depth and motion resources the upscaler and frame interpolation share, at the largest
/// render size: the reconstructed previous nearest depth (R32 uint), the dilated depth (R32
/// float) and the dilated motion vectors (R16G16 float), named with the effect's prefix.
template <typename SharedDescriptions>
void DescribeSharedDepthAndMotion(SharedDescriptions& out, FfxDimensions2D max_render_size,
                                  const wchar_t* previous_depth_name,
                                  const wchar_t* dilated_depth_name,
                                  const wchar_t* dilated_motion_name) {
    const uint32_t w = max_render_size.width;
    const uint32_t h = max_render_size.height;
    out.reconstructedPrevNearestDepth =
        UavTexture2D(FFX_SURFACE_FORMAT_R32_UINT, w, h, previous_depth_name);
    out.dilatedDepth = UavTexture2D(FFX_SURFACE_FORMAT_R32_FLOAT, w, h, dilated_depth_name);
    out.dilatedMotionVectors =
        UavTexture2D(FFX_SURFACE_FORMAT_R16G16_FLOAT, w, h, dilated_motion_name);
}

} // namespace FfxEffect
