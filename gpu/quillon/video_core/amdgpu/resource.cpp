/*
 * Implements two descriptor helpers that need tables from other files. The sampler's anisotropy
 * factor maps the ratio field to a power of two. The image's bank swizzle takes the descriptor's
 * format, tile mode and sample count, picks a macro-tile mode through the tiling tables, and masks
 * address bits with that mode's alternative bank count.
 */
#include "video_core/amdgpu/resource.h"

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {

f32 Sampler::MaxAniso() const {
    // The ratio is a 3-bit field, so values 5 to 7 reach the default branch, which logs and stops
    // the process.
    switch (max_aniso_ratio) {
    case 0:
        return 1.0f;
    case 1:
        return 2.0f;
    case 2:
        return 4.0f;
    case 3:
        return 8.0f;
    case 4:
        return 16.0f;
    default:
        VT_LOG("Debug", ::spdlog::level::Critical, "Unreachable code!");
        unreachable_impl();
    }
}

u32 Image::GetBankSwizzle() const {
    const DataFormat format = CanonicalDataFormat(GetDataFmt());
    if (format == DataFormat::FormatInvalid || !alt_tile_mode) {
        return 0;
    }
    const auto tile_mode = static_cast<TileMode>(tiling_index);
    if (!IsMacroTiled(GetArrayMode(tile_mode))) {
        return 0;
    }
    // For multisample images `last_level` holds log2 of the sample count, so 2 gives 4 samples.
    // Values above 4 give more than 16 samples, which CalculateMacrotileMode's assertion rejects.
    const u32 samples = IsMsaa() ? (1u << last_level) : 1u;
    u32 bpp = NumBitsPerElement(format);
    if (format == DataFormat::FormatBc1 || format == DataFormat::FormatBc4) {
        bpp = NumBitsPerBlock(format);
    }
    const MacroTileMode macro_mode = CalculateMacrotileMode(tile_mode, bpp, samples);
    // Word(0) begins with the base address, and `>> 4` drops its low 4 bits. The alternative bank
    // counts in the table are powers of two, so `- 1` is a mask: 0x1230 >> 4 is 0x123, and with 8
    // banks `& 7` gives 3.
    return (Word(0) >> 4) & (GetAltNumBanks(macro_mode) - 1);
}

} // namespace AmdGpu
