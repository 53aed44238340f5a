/*
 * Builds tables of macro tile width and height, once per process, for each sample count, tile mode
 * and bit depth, in both the normal and the alternate model, and sizes mip levels from them.
 * GetMacroTileExtents looks up the tables built by BuildExtents. ImageSizeMacroTiled aligns a
 * level to those extents and falls back to ImageSizeMicroTiled for small later levels.
 */
#include "video_core/texture_cache/tile.h"

#include <array>
#include <bit>

#include "common/assert.h"

namespace VideoCore {

namespace {

using AmdGpu::TileMode;

// [log2 samples][tile mode][log2 bpp - 3]
using ExtentTable = std::array<std::array<std::array<std::pair<u32, u32>, 5>, 27>, 4>;

// Modes that are not macro tiled keep the zero-initialised 0 x 0 entry. Index b stands for 8 << b
// bits: 8, 16, 32, 64 and 128.
ExtentTable BuildExtents(bool alt) {
    ExtentTable table{};
    for (u32 s = 0; s < 4; ++s) {
        for (u32 mode = 0; mode < 27; ++mode) {
            const auto tile_mode = static_cast<TileMode>(mode);
            if (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile_mode))) {
                continue;
            }
            for (u32 b = 0; b < 5; ++b) {
                auto macro = AmdGpu::CalculateMacrotileMode(tile_mode, 8u << b, 1u << s);
                if (tile_mode == TileMode::Thin3DThinPrt) {
                    // Laid out with the PRT parameters although its array mode is not PRT.
                    macro = static_cast<AmdGpu::MacroTileMode>(static_cast<u32>(macro) + 8);
                }
                const auto pipe_config =
                    alt ? AmdGpu::GetAltPipeConfig(tile_mode) : AmdGpu::GetPipeConfig(tile_mode);
                const u32 pipes = AmdGpu::GetPipeCount(pipe_config);
                const u32 bank_width = AmdGpu::GetBankWidth(macro);
                const u32 bank_height =
                    alt ? AmdGpu::GetAltBankHeight(macro) : AmdGpu::GetBankHeight(macro);
                const u32 banks = alt ? AmdGpu::GetAltNumBanks(macro) : AmdGpu::GetNumBanks(macro);
                const u32 aspect =
                    alt ? AmdGpu::GetAltMacrotileAspect(macro) : AmdGpu::GetMacrotileAspect(macro);
                // Width and height scale with the aspect in opposite ways. For example, bank width
                // 1, 8 pipes and aspect 2 give 8*1*8*2 = 128, while bank height 4 and 16 banks
                // give 8*4*16/2 = 256.
                table[s][mode][b] = {8 * bank_width * pipes * aspect,
                                     8 * bank_height * banks / aspect};
            }
        }
    }
    return table;
}

} // namespace

std::pair<u32, u32> GetMacroTileExtents(TileMode tile_mode, u32 bpp, u32 num_samples, bool alt) {
    // Built on the first call; a local static is initialised once even with concurrent callers.
    static const ExtentTable macro_tile_extents = BuildExtents(false);
    static const ExtentTable macro_tile_extents_alt = BuildExtents(true);
    ASSERT(num_samples < 9);
    const u32 mode = static_cast<u32>(tile_mode);
    // The index comes from the highest set bit: 32 bits give index 5, which is entry 2, and 96
    // bits give index 6, the 64-bit entry.
    const u32 bpp_index = static_cast<u32>(std::bit_width(bpp)) - 1;
    ASSERT_MSG(mode < 27 && bpp_index >= 3 && bpp_index <= 7,
               "No macro tile for tile mode {} at {} bits", mode, bpp);
    // Sample counts 1, 2, 4 and 8 map to rows 0 to 3. Zero is treated as 1, and other counts round
    // down, so 6 uses the 4-sample row.
    const u32 samples_index = static_cast<u32>(std::bit_width(std::max(num_samples, 1u))) - 1;
    const auto& table = alt ? macro_tile_extents_alt : macro_tile_extents;
    return table[samples_index][mode][bpp_index - 3];
}

MacroTiledLevel ImageSizeMicroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp,
                                    u32 num_samples) {
    // For example, pitch 100, height 50, 8 bits, one sample and thickness 1 give 104 x 56 = 5824
    // bytes, which is not a multiple of 256. The pitch then grows to 128, giving 7168 = 28 * 256.
    u32 p = (pitch + 7) & ~7u;
    const u32 h = (height + 7) & ~7u;
    u32 bytes = p * h * bpp * num_samples / 8;
    while ((bytes * thickness) % 256 != 0) {
        p += 8;
        bytes = p * h * bpp * num_samples / 8;
    }
    return {p, h, bytes};
}

MacroTiledLevel ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp, u32 num_samples,
                                    TileMode tile_mode, u32 mip_level, bool alt) {
    const auto [pw, ph] = GetMacroTileExtents(tile_mode, bpp, num_samples, alt);
    ASSERT(pw != 0 && ph != 0);
    // The first level is always aligned to whole macro tiles.
    if (mip_level > 0 && (pitch < pw || height < ph)) {
        return ImageSizeMicroTiled(pitch, height, thickness, bpp, num_samples);
    }
    const u32 aligned_pitch = (pitch + pw - 1) / pw * pw;
    const u32 aligned_height = (height + ph - 1) / ph * ph;
    // Bits are rounded up to whole bytes. For example, with extents 128 x 64, pitch 300 and height
    // 100 align to 384 x 128, which at 32 bits is 196608 bytes.
    const u32 bytes = (bpp * num_samples * aligned_pitch * aligned_height + 7) / 8;
    return {aligned_pitch, aligned_height, bytes};
}

} // namespace VideoCore
