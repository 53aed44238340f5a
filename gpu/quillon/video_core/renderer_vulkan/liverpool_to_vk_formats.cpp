#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"

#include <array>

#include "common/assert.h"

namespace Vulkan::LiverpoolToVK {

namespace {
using F = vk::FormatFeatureFlagBits2;
// A: sampled, storage, vertex buffer, colour target, transfers, storage without format.
constexpr vk::FormatFeatureFlags2 kA = F::eSampledImage | F::eStorageImage | F::eVertexBuffer |
                                       F::eColorAttachment | F::eTransferSrc | F::eTransferDst |
                                       F::eStorageReadWithoutFormat | F::eStorageWriteWithoutFormat;
// B: A without vertex buffer (the 16-bit packed formats).
constexpr vk::FormatFeatureFlags2 kB = F::eSampledImage | F::eStorageImage | F::eColorAttachment |
                                       F::eTransferSrc | F::eTransferDst |
                                       F::eStorageReadWithoutFormat | F::eStorageWriteWithoutFormat;
// C: sRGB colour targets.
constexpr vk::FormatFeatureFlags2 kC =
    F::eSampledImage | F::eColorAttachment | F::eTransferSrc | F::eTransferDst;
// D: sampled and vertex data only.
constexpr vk::FormatFeatureFlags2 kD =
    F::eSampledImage | F::eVertexBuffer | F::eTransferSrc | F::eTransferDst;
// E: sampled only (block-compressed and shared-exponent formats).
constexpr vk::FormatFeatureFlags2 kE = F::eSampledImage | F::eTransferSrc | F::eTransferDst;
// Z: depth targets.
constexpr vk::FormatFeatureFlags2 kZ = F::eDepthStencilAttachment;

constexpr std::array<SurfaceFormatEntry, 80> kSurfaceFormats{{
    {0, 0, vk::Format::eUndefined, kA},              // FormatInvalid Unorm
    {0, 1, vk::Format::eUndefined, kA},              // FormatInvalid Snorm
    {0, 2, vk::Format::eUndefined, kD},              // FormatInvalid Uscaled
    {0, 3, vk::Format::eUndefined, kD},              // FormatInvalid Sscaled
    {0, 4, vk::Format::eUndefined, kA},              // FormatInvalid Uint
    {0, 5, vk::Format::eUndefined, kA},              // FormatInvalid Sint
    {0, 6, vk::Format::eUndefined, kD},              // FormatInvalid SnormNz
    {0, 7, vk::Format::eUndefined, kA},              // FormatInvalid Float
    {0, 9, vk::Format::eUndefined, kC},              // FormatInvalid Srgb
    {0, 10, vk::Format::eUndefined, kE},             // FormatInvalid Ubnorm
    {0, 11, vk::Format::eUndefined, kE},             // FormatInvalid UbnormNz
    {0, 12, vk::Format::eUndefined, kE},             // FormatInvalid Ubint
    {0, 13, vk::Format::eUndefined, kE},             // FormatInvalid Unscaled
    {1, 0, vk::Format::eR8Unorm, kA},                // Format8 Unorm
    {1, 1, vk::Format::eR8Snorm, kA},                // Format8 Snorm
    {1, 4, vk::Format::eR8Uint, kA},                 // Format8 Uint
    {1, 5, vk::Format::eR8Sint, kA},                 // Format8 Sint
    {1, 9, vk::Format::eR8Srgb, kC},                 // Format8 Srgb
    {2, 0, vk::Format::eR16Unorm, kA},               // Format16 Unorm
    {2, 1, vk::Format::eR16Snorm, kA},               // Format16 Snorm
    {2, 4, vk::Format::eR16Uint, kA},                // Format16 Uint
    {2, 5, vk::Format::eR16Sint, kA},                // Format16 Sint
    {2, 7, vk::Format::eR16Sfloat, kA},              // Format16 Float
    {3, 0, vk::Format::eR8G8Unorm, kA},              // Format8_8 Unorm
    {3, 1, vk::Format::eR8G8Snorm, kA},              // Format8_8 Snorm
    {3, 4, vk::Format::eR8G8Uint, kA},               // Format8_8 Uint
    {3, 5, vk::Format::eR8G8Sint, kA},               // Format8_8 Sint
    {3, 9, vk::Format::eR8G8Srgb, kC},               // Format8_8 Srgb
    {4, 4, vk::Format::eR32Uint, kA},                // Format32 Uint
    {4, 5, vk::Format::eR32Sint, kA},                // Format32 Sint
    {4, 7, vk::Format::eR32Sfloat, kA},              // Format32 Float
    {5, 0, vk::Format::eR16G16Unorm, kA},            // Format16_16 Unorm
    {5, 1, vk::Format::eR16G16Snorm, kA},            // Format16_16 Snorm
    {5, 4, vk::Format::eR16G16Uint, kA},             // Format16_16 Uint
    {5, 5, vk::Format::eR16G16Sint, kA},             // Format16_16 Sint
    {5, 7, vk::Format::eR16G16Sfloat, kA},           // Format16_16 Float
    {6, 7, vk::Format::eB10G11R11UfloatPack32, kA},  // Format10_11_11 Float
    {9, 0, vk::Format::eA2B10G10R10UnormPack32, kA}, // Format2_10_10_10 Unorm
    {9, 1, vk::Format::eA2B10G10R10SnormPack32, kA}, // Format2_10_10_10 Snorm
    {9, 4, vk::Format::eA2B10G10R10UintPack32, kA},  // Format2_10_10_10 Uint
    {9, 5, vk::Format::eA2B10G10R10SintPack32, kA},  // Format2_10_10_10 Sint
    {10, 0, vk::Format::eR8G8B8A8Unorm, kA},         // Format8_8_8_8 Unorm
    {10, 1, vk::Format::eR8G8B8A8Snorm, kA},         // Format8_8_8_8 Snorm
    {10, 4, vk::Format::eR8G8B8A8Uint, kA},          // Format8_8_8_8 Uint
    {10, 5, vk::Format::eR8G8B8A8Sint, kA},          // Format8_8_8_8 Sint
    {10, 9, vk::Format::eR8G8B8A8Srgb, kC},          // Format8_8_8_8 Srgb
    {11, 4, vk::Format::eR32G32Uint, kA},            // Format32_32 Uint
    {11, 5, vk::Format::eR32G32Sint, kA},            // Format32_32 Sint
    {11, 7, vk::Format::eR32G32Sfloat, kA},          // Format32_32 Float
    {12, 0, vk::Format::eR16G16B16A16Unorm, kA},     // Format16_16_16_16 Unorm
    {12, 1, vk::Format::eR16G16B16A16Snorm, kA},     // Format16_16_16_16 Snorm
    {12, 4, vk::Format::eR16G16B16A16Uint, kA},      // Format16_16_16_16 Uint
    {12, 5, vk::Format::eR16G16B16A16Sint, kA},      // Format16_16_16_16 Sint
    {12, 6, vk::Format::eR16G16B16A16Snorm, kD},     // Format16_16_16_16 SnormNz
    {12, 7, vk::Format::eR16G16B16A16Sfloat, kA},    // Format16_16_16_16 Float
    {13, 4, vk::Format::eR32G32B32Uint, kD},         // Format32_32_32 Uint
    {13, 5, vk::Format::eR32G32B32Sint, kD},         // Format32_32_32 Sint
    {13, 7, vk::Format::eR32G32B32Sfloat, kD},       // Format32_32_32 Float
    {14, 4, vk::Format::eR32G32B32A32Uint, kA},      // Format32_32_32_32 Uint
    {14, 5, vk::Format::eR32G32B32A32Sint, kA},      // Format32_32_32_32 Sint
    {14, 7, vk::Format::eR32G32B32A32Sfloat, kA},    // Format32_32_32_32 Float
    {16, 0, vk::Format::eR5G6B5UnormPack16, kB},     // Format5_6_5 Unorm
    {17, 0, vk::Format::eA1R5G5B5UnormPack16, kB},   // Format1_5_5_5 Unorm
    {18, 0, vk::Format::eR5G5B5A1UnormPack16, kB},   // Format5_5_5_1 Unorm
    {19, 0, vk::Format::eB4G4R4A4UnormPack16, kB},   // Format4_4_4_4 Unorm
    {34, 7, vk::Format::eE5B9G9R9UfloatPack32, kE},  // Format5_9_9_9 Float
    {35, 0, vk::Format::eBc1RgbaUnormBlock, kE},     // FormatBc1 Unorm
    {35, 9, vk::Format::eBc1RgbaSrgbBlock, kE},      // FormatBc1 Srgb
    {36, 0, vk::Format::eBc2UnormBlock, kE},         // FormatBc2 Unorm
    {36, 9, vk::Format::eBc2SrgbBlock, kE},          // FormatBc2 Srgb
    {37, 0, vk::Format::eBc3UnormBlock, kE},         // FormatBc3 Unorm
    {37, 9, vk::Format::eBc3SrgbBlock, kE},          // FormatBc3 Srgb
    {38, 0, vk::Format::eBc4UnormBlock, kE},         // FormatBc4 Unorm
    {38, 1, vk::Format::eBc4SnormBlock, kE},         // FormatBc4 Snorm
    {39, 0, vk::Format::eBc5UnormBlock, kE},         // FormatBc5 Unorm
    {39, 1, vk::Format::eBc5SnormBlock, kE},         // FormatBc5 Snorm
    {40, 0, vk::Format::eBc6HUfloatBlock, kE},       // FormatBc6 Unorm
    {40, 1, vk::Format::eBc6HSfloatBlock, kE},       // FormatBc6 Snorm
    {41, 0, vk::Format::eBc7UnormBlock, kE},         // FormatBc7 Unorm
    {41, 9, vk::Format::eBc7SrgbBlock, kE},          // FormatBc7 Srgb
}};

constexpr std::array<DepthFormatEntry, 6> kDepthFormats{{
    {0, 0, vk::Format::eUndefined, kZ},
    {0, 1, vk::Format::eD32SfloatS8Uint, kZ},
    {1, 0, vk::Format::eD16Unorm, kZ},
    {1, 1, vk::Format::eD16UnormS8Uint, kZ},
    {3, 0, vk::Format::eD32Sfloat, kZ},
    {3, 1, vk::Format::eD32SfloatS8Uint, kZ},
}};

// [data format][number format] over the full widths of the guest fields; Undefined where the pair
// has no row. Built at compile time, so it is ready before any code runs.
using SurfaceTable = std::array<std::array<vk::Format, 16>, 64>;
constexpr SurfaceTable BuildSurfaceTable() {
    SurfaceTable table{};
    for (auto& row : table) {
        row.fill(vk::Format::eUndefined);
    }
    for (const auto& entry : kSurfaceFormats) {
        table[entry.data_format][entry.number_format] = entry.vk_format;
    }
    return table;
}
constexpr SurfaceTable surface_format_table = BuildSurfaceTable();

} // namespace

std::span<const SurfaceFormatEntry> SurfaceFormats() {
    return kSurfaceFormats;
}

std::span<const DepthFormatEntry> DepthFormats() {
    return kDepthFormats;
}

vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    return surface_format_table[static_cast<u32>(data_format) & 63]
                               [static_cast<u32>(num_format) & 15];
}

vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const vk::Format format = TrySurfaceFormat(data_format, num_format);
    ASSERT_MSG(format != vk::Format::eUndefined || data_format == AmdGpu::DataFormat::FormatInvalid,
               "Unknown data_format={} and num_format={}", static_cast<u32>(data_format),
               static_cast<u32>(num_format));
    return format;
}

vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format,
                       AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    for (const auto& entry : kDepthFormats) {
        if (entry.z_format == static_cast<u32>(z_format) &&
            entry.stencil_format == static_cast<u32>(stencil_format)) {
            return entry.vk_format;
        }
    }
    ASSERT_MSG(false, "Unknown z_format={} and stencil_format={}", static_cast<u32>(z_format),
               static_cast<u32>(stencil_format));
    return vk::Format::eUndefined;
}

} // namespace Vulkan::LiverpoolToVK
