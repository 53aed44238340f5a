#pragma once

// The surface description that texture replacement's tests and fuzz target load DDS files for.

#include <vector>

#include "video_core/texture_cache/image_info.h"

namespace Kv8Test {

/// A 2D surface of the given size, format and levels whose first mip is `data` (64 bytes at
/// address 0 without it).
inline VideoCore::ImageInfo ReplaceSurface(u32 width, u32 height, vk::Format format, u32 levels = 1,
                                           const std::vector<u8>* data = nullptr) {
    VideoCore::ImageInfo info{};
    info.type = AmdGpu::ImageType::Color2D;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.pixel_format = format;
    info.levels = levels;
    const u32 size = data ? static_cast<u32>(data->size()) : 64;
    info.mips_layout[0] = VideoCore::MipInfo{size, width, height, 0};
    info.guest_size = size;
    info.guest_address = data ? reinterpret_cast<u64>(data->data()) : 0;
    return info;
}

} // namespace Kv8Test
