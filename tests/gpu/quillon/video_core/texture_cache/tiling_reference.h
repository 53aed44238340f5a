#pragma once

// A CPU model of the GPU's tiled surface layouts, written apart from the tiling shaders: it lists,
// for every element of a surface in linear order (levels, slices, rows, texels), where its bytes
// lie in the tiled surface. Tests compare the shaders against it.

#include <vector>

#include "common/types.h"
#include "video_core/texture_cache/image_info.h"

namespace TilingReference {

struct Layout {
    u32 chunk_bytes = 0;     ///< bytes of one chunk; an element is one or more chunks
    u32 chunks_per_elem = 1; ///< 3 for 96-bit macro-tiled surfaces (three dwords), else 1
    std::vector<u64> chunks; ///< tiled byte address of each chunk, elements in linear order
};

/// The tiled addresses of the first `num_mips` levels of a tiled surface.
Layout TiledLayout(const VideoCore::ImageInfo& info, u32 num_mips);

/// Detiles on the CPU: the linear bytes of the levels the layout covers.
std::vector<u8> Detile(const Layout& layout, const std::vector<u8>& tiled);

} // namespace TilingReference
