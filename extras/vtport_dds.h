#pragma once

// The level table of a BC-compressed DDS file as the menu reads it (no Vulkan, no files).

#include <vector>

#include "common/types.h"

namespace VtOverlay {

/// Where the levels of a DDS file lie, as LoadDdsImage reads it.
struct DdsLevel {
    u64 offset = 0; ///< from the file's start
    u64 size = 0;
    u32 width = 0;
    u32 height = 0;
};
struct DdsLayout {
    enum class Outcome { Ok, NotAccepted, Truncated };
    Outcome outcome = Outcome::NotAccepted;
    u32 width = 0;
    u32 height = 0;
    std::vector<DdsLevel> levels;
};
/// Reads the header and level table of a DDS file in memory ("DXT1"/"DXT5" expected code, or a
/// DX10 header); never reads past `size`.
DdsLayout ParseDds(const u8* data, u64 size, const char* expected_code, u32 block_bytes);

} // namespace VtOverlay
