#pragma once

// Formats that texture replacement and dumps support, DDS header recognition and the loading of
// one DDS file for one surface.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/types.h"
#include "video_core/texture_cache/tex_replace.h"

namespace VideoCore::TexReplace {

struct Format {
    vk::Format vk_format;
    std::string_view name; ///< Vulkan-Hpp name, used in messages and dump names
    u32 dxgi;
    u32 family;      ///< DXGI number of the linear variant; one family shares one memory layout
    u32 block_bytes; ///< per 4x4 block when compressed, else per texel
    bool compressed;
};

[[nodiscard]] const Format* FormatOf(vk::Format format);
/// The first row with this DXGI number (10 to 99 only).
[[nodiscard]] const Format* FormatOfDxgi(u32 dxgi);
/// RGBA8, BGRA8, BC1, BC2, BC3 and BC7.
[[nodiscard]] bool IsColorFamily(u32 family);
[[nodiscard]] bool IsSrgbFormat(vk::Format format);

struct DdsHeader {
    u32 width;
    u32 height;
    u32 mips;
    u32 dxgi;
    u32 data_offset; ///< first byte of level 0
    const Format* format;
};

/// Recognises a DDS header in the first bytes of a file: magic, header size 124, a DX10 or
/// four-character code (DXT1/3/5, ATI2, BC5U) or a 32-bit RGB layout, and a DXGI number of the
/// format table.
[[nodiscard]] std::optional<DdsHeader> ParseDdsHeader(std::span<const u8> bytes);

/// Bytes of one level of a `width` x `height` image of this format.
[[nodiscard]] u64 LevelBytes(const Format& format, u32 width, u32 height);

/// Loads a DDS file for a surface with format row `surface_format`; none when it cannot be read
/// or does not fit the surface (same size and family, or an integer-scaled HD image of a colour
/// family with enough levels).
[[nodiscard]] std::optional<Replacement>
Load(const std::filesystem::path& path, const ImageInfo& surface, const Format& surface_format);

/// The 148-byte DX10 header of a dump of one `width` x `height` level.
[[nodiscard]] std::array<u8, 148> DumpHeader(const Format& format, u32 width, u32 height);

} // namespace VideoCore::TexReplace
