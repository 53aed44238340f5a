#pragma once

// What the compute tiler hands its shaders: the per-surface uniform block, the specialisation
// constants of a pipeline and the SPIR-V module for an element width.

#include <array>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

/// The tiling shaders' uniform block, tightly packed (268 bytes).
struct TilingInfo {
    u32 bank_swizzle;
    u32 num_slices;               ///< depth of a volume, else layers
    u32 num_mips;                 ///< levels moved
    std::array<MipInfo, 16> mips; ///< block counts for block-compressed surfaces
};
static_assert(sizeof(TilingInfo) == 268);

/// The uniform block for the first `num_mips` levels of a surface; later entries stay zero.
[[nodiscard]] TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips);

/// Specialisation constants of a tiling pipeline: ids 0-3 for every module, 4-11 (the macro
/// tiling parameters) and 12-13 (the macro-tile extents the surface was sized with, below which
/// a later level is micro-tiled) for the macro-tiled modules.
struct TilingSpecialization {
    std::array<u32, 14> values{};
    u32 count = 0;
};

[[nodiscard]] TilingSpecialization MakeTilingSpecialization(const ImageInfo& info, bool is_tiler);

/// The SPIR-V words of the tiling module for an element width of 8, 16, 32, 64, 96 or 128 bits;
/// any other width stops ("Unsupported tiling pixel width {}").
[[nodiscard]] std::span<const u32> TilingModule(u32 num_bits, bool macro_tiled);

/// "{tile mode name}_{num_bits} tiler|detiler".
[[nodiscard]] std::string TilingPipelineName(const ImageInfo& info, bool is_tiler);

/// Bytes of one element of a surface as the tiling shaders move it.
[[nodiscard]] constexpr u32 TilingElementBytes(const ImageInfo& info) {
    return info.num_bits / 8;
}

} // namespace VideoCore
