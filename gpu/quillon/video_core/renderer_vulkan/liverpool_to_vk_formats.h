#pragma once

// The guest-format translation tables: which Vulkan format stands for each guest surface format
// (data format, number format) and depth format (Z format, stencil format), with the format
// features that guest use of the format needs.

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

struct SurfaceFormatEntry {
    u32 data_format;   ///< AmdGpu::DataFormat
    u32 number_format; ///< AmdGpu::NumberFormat
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

struct DepthFormatEntry {
    u32 z_format;       ///< AmdGpu::DepthBuffer::ZFormat
    u32 stencil_format; ///< AmdGpu::DepthBuffer::StencilFormat
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

/// The 80 surface rows, in table order.
std::span<const SurfaceFormatEntry> SurfaceFormats();

/// The 6 depth rows, in table order.
std::span<const DepthFormatEntry> DepthFormats();

} // namespace Vulkan::LiverpoolToVK
