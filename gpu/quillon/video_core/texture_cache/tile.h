#pragma once

// Macro-tile extents and the guest size of one macro-tiled mip level.

#include <utility>

#include "common/types.h"
#include "video_core/amdgpu/tiling.h"

namespace VideoCore {

/// Width and height in texels of one macro tile of a tile mode (0-26) at 8 to 128 bits per
/// texel (96 reads the 64-bit entry) and 1 to 8 samples; 0 x 0 for a mode that is not macro
/// tiled. `alt` selects the enhanced model's parameters.
[[nodiscard]] std::pair<u32, u32> GetMacroTileExtents(AmdGpu::TileMode tile_mode, u32 bpp,
                                                      u32 num_samples, bool alt);

struct MacroTiledLevel {
    u32 pitch;  ///< aligned pitch in texels (or blocks)
    u32 height; ///< aligned height
    u32 size;   ///< bytes of one slice of the level
};

/// Aligned pitch, height and slice bytes of one level of a macro-tiled surface. A level past the
/// first that is smaller than one macro tile is laid out micro-tiled.
[[nodiscard]] MacroTiledLevel ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp,
                                                  u32 num_samples, AmdGpu::TileMode tile_mode,
                                                  u32 mip_level, bool alt);

/// Pitch, height and slice bytes of a micro-tiled level: pitch and height rounded up to 8, the
/// pitch grown by 8 until the slice bytes times the thickness are a multiple of 256.
[[nodiscard]] MacroTiledLevel ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp,
                                                  u32 num_samples);

} // namespace VideoCore
