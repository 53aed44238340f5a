/*
 * Maps pixel-format codes to their names. One form returns empty for unknown codes; the strict
 * form stops the process instead.
 */
#include "core/libraries/videoout/buffer.h"

#include "common/assert.h"

namespace Libraries::VideoOut {

// Any code outside the six enumerators falls through to the empty view.
std::string_view PixelFormatName(u32 format) {
    switch (static_cast<PixelFormat>(format)) {
    case PixelFormat::A8R8G8B8Srgb:
        return "A8R8G8B8Srgb";
    case PixelFormat::A8B8G8R8Srgb:
        return "A8B8G8R8Srgb";
    case PixelFormat::A2R10G10B10Srgb:
        return "A2R10G10B10Srgb";
    case PixelFormat::A2R10G10B10:
        return "A2R10G10B10";
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return "A2R10G10B10Bt2020Pq";
    case PixelFormat::A16R16G16B16Float:
        return "A16R16G16B16Float";
    }
    return {};
}

std::string_view GetPixelFormatString(PixelFormat format) {
    const std::string_view name = PixelFormatName(static_cast<u32>(format));
    if (name.empty()) {
        UNREACHABLE_MSG("Unknown pixel format {}", static_cast<u32>(format));
    }
    return name;
}

} // namespace Libraries::VideoOut
