#pragma once

// The surfaces the tiling tests sweep: every tile mode, element width, level count and layer
// count, built from image descriptors.

#include <string>
#include <vector>

#include "shader_recompiler/resource.h"
#include "video_core/texture_cache/image_info.h"

namespace TilingCases {

struct Case {
    u32 tile_mode;
    u32 bits;
    u32 levels;
    u32 layers;
    VideoCore::ImageInfo info;

    std::string Name() const {
        return std::string(AmdGpu::NameOf(static_cast<AmdGpu::TileMode>(tile_mode))) + "_" +
               std::to_string(bits) + "bpp_" + std::to_string(levels) + "mips_" +
               std::to_string(layers) + "slices";
    }
};

inline AmdGpu::DataFormat FormatOfBits(u32 bits) {
    switch (bits) {
    case 8:
        return AmdGpu::DataFormat::Format8;
    case 16:
        return AmdGpu::DataFormat::Format16;
    case 32:
        return AmdGpu::DataFormat::Format32;
    case 64:
        return AmdGpu::DataFormat::Format32_32;
    case 96:
        return AmdGpu::DataFormat::Format32_32_32;
    default:
        return AmdGpu::DataFormat::Format32_32_32_32;
    }
}

/// A descriptor of a width x height surface with the given shape, address 0x100000.
inline VideoCore::ImageInfo Describe(u32 tile_mode, AmdGpu::DataFormat format, u32 width,
                                     u32 height, u32 levels, u32 layers) {
    u32 w[8]{};
    w[0] = 0x1000;
    const bool is_8 = format == AmdGpu::DataFormat::Format8 ||
                      format == AmdGpu::DataFormat::Format16 ||
                      format == AmdGpu::DataFormat::Format8_8_8_8;
    const u32 number = AmdGpu::IsBlockCompressed(format) || is_8 ? 0u : 7u; // Unorm or Float
    w[1] = (static_cast<u32>(format) << 20) | (number << 26);
    w[2] = (width - 1) | ((height - 1) << 14);
    const u32 type = layers > 1 ? 13u : 9u; // Color2DArray or Color2D
    w[3] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | ((levels - 1) << 16) | (tile_mode << 20) |
           (type << 28);
    w[4] = (layers - 1) | ((width - 1) << 13);
    Shader::ImageResource res{};
    return VideoCore::ImageInfo{AmdGpu::Image::FromWords(w), res};
}

/// Tile modes 0-26 except the linear one, element widths 8 to 128, 1 or 3 levels, 1 or 2 slices,
/// on a 72 x 40 surface (so later levels are smaller than a macro tile).
inline std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (u32 mode = 0; mode < 27; ++mode) {
        if (mode == 8) {
            continue;
        }
        for (u32 bits : {8u, 16u, 32u, 64u, 96u, 128u}) {
            for (u32 levels : {1u, 3u}) {
                for (u32 layers : {1u, 2u}) {
                    cases.push_back(
                        Case{mode, bits, levels, layers,
                             Describe(mode, FormatOfBits(bits), 72, 40, levels, layers)});
                }
            }
        }
    }
    return cases;
}

} // namespace TilingCases
