#include "extras/vtport_dds.h"

#include <algorithm>
#include <cstring>

namespace VtOverlay {

namespace {

u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

/// Levels of a full chain for a size: floor(log2(max side)) + 1 (at most 32).
u32 FullChain(u32 width, u32 height) {
    const u32 side = std::max(width, height);
    u32 levels = 1;
    while (levels < 32 && (side >> levels) != 0) {
        ++levels;
    }
    return levels;
}

} // namespace

DdsLayout ParseDds(const u8* data, u64 size, const char* expected_code, u32 block_bytes) {
    DdsLayout layout;
    const bool magic = size >= 4 && std::memcmp(data, "DDS ", 4) == 0;
    u64 data_offset = 0;
    if (magic && size >= 148 && std::memcmp(data + 84, "DX10", 4) == 0) {
        data_offset = 148;
    } else if (magic && size >= 128 && std::memcmp(data + 84, expected_code, 4) == 0) {
        data_offset = 128;
    } else {
        layout.outcome = DdsLayout::Outcome::NotAccepted;
        return layout;
    }
    layout.height = ReadU32(data + 12);
    layout.width = ReadU32(data + 16);
    u32 mips = std::max<u32>(ReadU32(data + 28), 1);
    // A header may claim any count; past the full chain every level would be 1x1 (and a shift
    // by 32 or more is undefined), so the count is capped to the chain.
    mips = std::min(mips, FullChain(layout.width, layout.height));
    u64 offset = data_offset;
    for (u32 i = 0; i < mips && layout.width != 0 && layout.height != 0; ++i) {
        const u64 w = std::max<u64>(1, layout.width >> i);
        const u64 h = std::max<u64>(1, layout.height >> i);
        u64 blocks = 0, bytes = 0;
        if (__builtin_mul_overflow((w + 3) / 4, (h + 3) / 4, &blocks) ||
            __builtin_mul_overflow(blocks, u64{block_bytes}, &bytes)) {
            break;
        }
        if (offset > size || bytes > size - offset) {
            break; // the level would end past the end of the file
        }
        layout.levels.push_back(DdsLevel{.offset = offset,
                                         .size = bytes,
                                         .width = static_cast<u32>(w),
                                         .height = static_cast<u32>(h)});
        offset += bytes;
    }
    layout.outcome = layout.width == 0 || layout.height == 0 || layout.levels.empty()
                         ? DdsLayout::Outcome::Truncated
                         : DdsLayout::Outcome::Ok;
    return layout;
}

} // namespace VtOverlay
