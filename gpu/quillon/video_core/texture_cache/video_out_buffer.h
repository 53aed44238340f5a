#pragma once

// Stand-in for the video-out library's display-buffer records until that library exists: the
// two records as the video-out port keeps them, of which the surface description reads only
// the attribute's pixel format, tiling mode, width and height. The video-out library's own
// definition replaces this header.

#include "common/types.h"

namespace Libraries::VideoOut {

/// The game's display-buffer attributes (40 bytes).
struct BufferAttribute {
    u32 pixelFormat;
    u32 tilingMode; ///< 0 tiled, 1 linear
    u32 aspectRatio;
    u32 width;
    u32 height;
    u32 pitchInPixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);

/// One of the port's four attribute groups.
struct BufferAttributeGroup {
    bool is_occupied;
    BufferAttribute attribute;
};

} // namespace Libraries::VideoOut
