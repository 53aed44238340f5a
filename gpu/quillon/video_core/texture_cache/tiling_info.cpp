/*
 * Builds what the tiling compute pipelines take from a surface: the uniform block of per-level
 * layouts, the specialisation constants, the SPIR-V module and a pipeline name. The module is
 * chosen by element width and by whether the array mode is macro-tiled. The specialisation then
 * carries 4 values for a micro-tiled surface and 14 for a macro-tiled one, with `count` telling
 * how many are live. A pipeline takes its module and constants from the same ImageInfo. The
 * uniform block is filled per surface and level count.
 */
#include "video_core/texture_cache/tiling_info.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/host_shaders/tiling_macro_128_comp.h"
#include "video_core/host_shaders/tiling_macro_16_comp.h"
#include "video_core/host_shaders/tiling_macro_32_comp.h"
#include "video_core/host_shaders/tiling_macro_64_comp.h"
#include "video_core/host_shaders/tiling_macro_8_comp.h"
#include "video_core/host_shaders/tiling_macro_96_comp.h"
#include "video_core/host_shaders/tiling_micro_128_comp.h"
#include "video_core/host_shaders/tiling_micro_16_comp.h"
#include "video_core/host_shaders/tiling_micro_32_comp.h"
#include "video_core/host_shaders/tiling_micro_64_comp.h"
#include "video_core/host_shaders/tiling_micro_8_comp.h"
#include "video_core/host_shaders/tiling_micro_96_comp.h"
#include "video_core/texture_cache/tile.h"

namespace VideoCore {

TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips) {
    TilingInfo out{};
    out.bank_swizzle = info.bank_swizzle;
    out.num_slices = info.properties.volume ? info.depth : info.layers;
    // Caps the level count at the 16 entries of `mips`: a request for 20 levels gives 16, and
    // entries past `num_mips` stay zero from `out{}`.
    out.num_mips = std::min<u32>(num_mips, static_cast<u32>(out.mips.size()));
    for (u32 m = 0; m < out.num_mips; ++m) {
        out.mips[m] = info.mips_layout[m];
        if (info.properties.block_compressed) {
            // For block-compressed formats the sizes become 4x4 block counts, rounded up and never
            // below one: pitch 10 gives (10+3)/4 = 3, and pitch 0 gives 0, raised to 1.
            out.mips[m].pitch = std::max((out.mips[m].pitch + 3) / 4, 1u);
            out.mips[m].height = std::max((out.mips[m].height + 3) / 4, 1u);
        }
    }
    return out;
}

TilingSpecialization MakeTilingSpecialization(const ImageInfo& info, bool is_tiler) {
    using namespace AmdGpu;
    TilingSpecialization specialization{};
    const MicroTileMode micro = GetMicroTileMode(info.tile_mode);
    // Ids 0-3 are filled for every surface, micro- or macro-tiled.
    specialization.values[0] = info.num_samples;
    specialization.values[1] = static_cast<u32>(micro);
    specialization.values[2] = GetMicroTileThickness(info.array_mode);
    specialization.values[3] = is_tiler ? 1 : 0;
    specialization.count = 4;
    // A micro-tiled array mode stops at count 4, so ids 4-13 stay zero and are not passed.
    if (!IsMacroTiled(info.array_mode)) {
        return specialization;
    }
    // A 96-bit surface is addressed as three 32-bit texels per element, with the macro tiles of
    // the 64-bit entry it is sized by.
    const u32 address_bits = info.num_bits == 96 ? 32 : info.num_bits;
    const u32 macro_bits = info.num_bits == 96 ? 64 : info.num_bits;
    const MacroTileMode macro =
        CalculateMacrotileMode(info.tile_mode, macro_bits, info.num_samples);
    // The bank count feeds id 8 as it is and id 9 as its count of trailing zero bits: 8 banks give
    // 3.
    const u32 banks = GetNumBanks(macro);
    specialization.values[4] = static_cast<u32>(info.array_mode);
    specialization.values[5] = static_cast<u32>(GetPipeConfig(info.tile_mode));
    specialization.values[6] = GetBankWidth(macro);
    specialization.values[7] = GetBankHeight(macro);
    specialization.values[8] = banks;
    specialization.values[9] = static_cast<u32>(std::countr_zero(banks));
    // The tile split uses `address_bits`, so a 96-bit surface is split as 32-bit, while the macro
    // mode above was looked up as 64-bit.
    specialization.values[10] =
        CalculateTileSplit(info.tile_mode, info.array_mode, micro, address_bits);
    specialization.values[11] = GetMacrotileAspect(macro);
    // The extents take the surface's own `num_bits` and `alt_tile`, not the 96-bit substitutions
    // used above.
    const auto [pitch, height] =
        GetMacroTileExtents(info.tile_mode, info.num_bits, info.num_samples, info.alt_tile);
    specialization.values[12] = pitch;
    specialization.values[13] = height;
    specialization.count = 14;
    return specialization;
}

// Each supported width has a macro-tiled and a micro-tiled module. Any width outside 8, 16, 32,
// 64, 96 and 128 reaches UNREACHABLE_MSG.
std::span<const u32> TilingModule(u32 num_bits, bool macro_tiled) {
    switch (num_bits) {
    case 8:
        return macro_tiled ? std::span<const u32>{TILING_MACRO_8_COMP}
                           : std::span<const u32>{TILING_MICRO_8_COMP};
    case 16:
        return macro_tiled ? std::span<const u32>{TILING_MACRO_16_COMP}
                           : std::span<const u32>{TILING_MICRO_16_COMP};
    case 32:
        return macro_tiled ? std::span<const u32>{TILING_MACRO_32_COMP}
                           : std::span<const u32>{TILING_MICRO_32_COMP};
    case 64:
        return macro_tiled ? std::span<const u32>{TILING_MACRO_64_COMP}
                           : std::span<const u32>{TILING_MICRO_64_COMP};
    case 96:
        return macro_tiled ? std::span<const u32>{TILING_MACRO_96_COMP}
                           : std::span<const u32>{TILING_MICRO_96_COMP};
    case 128:
        return macro_tiled ? std::span<const u32>{TILING_MACRO_128_COMP}
                           : std::span<const u32>{TILING_MICRO_128_COMP};
    default:
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", num_bits);
    }
}

// A 32-bit surface being detiled gives "<mode name>_32 detiler".
std::string TilingPipelineName(const ImageInfo& info, bool is_tiler) {
    return fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode), info.num_bits,
                       is_tiler ? "tiler" : "detiler");
}

} // namespace VideoCore
