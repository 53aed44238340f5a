#pragma once

// The guest-format translation tables: which Vulkan format stands for each guest surface format
// (data format, number format) and depth format (Z format, stencil format), with the format
// features that guest use of the format needs.

#include <span>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/target_regs.h"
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

/// The Vulkan format of a (canonical) data and number format pair; Undefined when it has none.
vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);

/// As TrySurfaceFormat, but a pair without a format stops the process, except that
/// `FormatInvalid` quietly gives Undefined.
vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);

/// The Vulkan format of a depth target's Z and stencil formats; a pair outside the depth rows
/// stops the process.
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format);

/// The depth format with the layout of a colour format that a depth image is read through.
inline vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    default:
        UNREACHABLE_MSG("Unexpected depth format {}", format);
    }
}

} // namespace Vulkan::LiverpoolToVK
