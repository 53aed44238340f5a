/*
 * Answers tiling queries from two constant tables. One table has a row per tile mode: array mode,
 * micro-tile mode, pipe configurations, sample split and hardware tile split. The other has a row
 * per macro-tile mode: bank height, bank count and aspect, each with an alternative value. Each
 * getter looks up its row through an InfoOf overload, which stops the process on an index it
 * cannot place. CalculateMacrotileMode combines a tile-mode row with bpp and sample count to
 * choose the macro-tile row that the bank getters then read.
 */
#include "video_core/amdgpu/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {

namespace {

// Only for depth micro-tiling is `tile_split_hw` the tile split. Other modes instead multiply the
// micro-tile size by `sample_split`, and `alt_pipe_config` serves the alternative tiling.
struct TileModeInfo {
    std::string_view name;
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    PipeConfig pipe_config;
    PipeConfig alt_pipe_config;
    u32 sample_split;
    u32 tile_split_hw;
};

using AM = ArrayMode;
using MT = MicroTileMode;
constexpr PipeConfig P2 = PipeConfig::P2;
constexpr PipeConfig P8a = PipeConfig::P8_32x32_8x16;
constexpr PipeConfig P8b = PipeConfig::P8_32x32_16x16;
constexpr PipeConfig P16 = PipeConfig::P16;

// Indexed by tile mode 0-26; mode 31 is kept apart.
constexpr std::array<TileModeInfo, 27> kTileModes{{
    {"Depth2DThin64", AM::Array2DTiledThin1, MT::Depth, P8b, P16, 1, 64},
    {"Depth2DThin128", AM::Array2DTiledThin1, MT::Depth, P8b, P16, 1, 128},
    {"Depth2DThin256", AM::Array2DTiledThin1, MT::Depth, P8b, P16, 1, 256},
    {"Depth2DThin512", AM::Array2DTiledThin1, MT::Depth, P8b, P16, 1, 512},
    {"Depth2DThin1K", AM::Array2DTiledThin1, MT::Depth, P8b, P16, 1, 1024},
    {"Depth1DThin", AM::Array1DTiledThin1, MT::Depth, P8b, P16, 1, 64},
    {"Depth2DThinPrt256", AM::ArrayPrt2DTiledThin1, MT::Depth, P8b, P16, 1, 256},
    {"Depth2DThinPrt1K", AM::ArrayPrt2DTiledThin1, MT::Depth, P8b, P16, 1, 1024},
    {"DisplayLinearAligned", AM::ArrayLinearAligned, MT::Display, P8b, P16, 1, 64},
    {"Display1DThin", AM::Array1DTiledThin1, MT::Display, P8b, P16, 1, 64},
    {"Display2DThin", AM::Array2DTiledThin1, MT::Display, P8b, P16, 2, 64},
    {"DisplayThinPrt", AM::ArrayPrtTiledThin1, MT::Display, P8a, P16, 2, 64},
    {"Display2DThinPrt", AM::ArrayPrt2DTiledThin1, MT::Display, P8b, P16, 2, 64},
    {"Thin1DThin", AM::Array1DTiledThin1, MT::Thin, P8b, P16, 1, 64},
    {"Thin2DThin", AM::Array2DTiledThin1, MT::Thin, P8b, P16, 2, 64},
    {"Thin3DThin", AM::Array3DTiledThin1, MT::Thin, P8a, P16, 2, 64},
    {"ThinThinPrt", AM::ArrayPrtTiledThin1, MT::Thin, P8a, P16, 2, 64},
    {"Thin2DThinPrt", AM::ArrayPrt2DTiledThin1, MT::Thin, P8b, P16, 2, 64},
    {"Thin3DThinPrt", AM::Array3DTiledThin1, MT::Thin, P8b, P16, 2, 64},
    {"Thick1DThick", AM::Array1DTiledThick, MT::Thick, P8b, P16, 1, 64},
    {"Thick2DThick", AM::Array2DTiledThick, MT::Thick, P8b, P16, 1, 64},
    {"Thick3DThick", AM::Array3DTiledThick, MT::Thick, P8a, P16, 1, 64},
    {"ThickThickPrt", AM::ArrayPrtTiledThick, MT::Thick, P8a, P16, 1, 64},
    {"Thick2DThickPrt", AM::ArrayPrt2DTiledThick, MT::Thick, P8b, P16, 1, 64},
    {"Thick3DThickPrt", AM::ArrayPrt3DTiledThick, MT::Thick, P8a, P16, 1, 64},
    {"Thick2DXThick", AM::Array2DTiledXThick, MT::Thick, P8b, P16, 1, 64},
    {"Thick3DXThick", AM::Array3DTiledXThick, MT::Thick, P8a, P16, 1, 64},
}};

// Mode 31 lies outside the 27-row table, so every lookup tests it separately after the index range
// check.
constexpr TileModeInfo kLinearGeneral{
    "DisplayLinearGeneral", AM::ArrayLinearGeneral, MT::Display, P2, P2, 1, 64};

// Indices 27 to 30 and any above 31 stop the process here, whereas NameOf returns an empty view
// for them.
const TileModeInfo& InfoOf(TileMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index < kTileModes.size()) {
        return kTileModes[index];
    }
    if (mode == TileMode::DisplayLinearGeneral) {
        return kLinearGeneral;
    }
    UNREACHABLE_MSG("Unknown tile mode = {}", index);
}

// The plain fields serve the standard tiling and the alt_ fields the alternative one. Rows 8 to 15
// are chosen for array modes that IsPrt accepts, and rows 0 to 7 for the rest.
struct MacroTileInfo {
    u32 bank_height;
    u32 num_banks;
    u32 aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_aspect;
};

constexpr std::array<MacroTileInfo, 16> kMacroTileModes{{
    {4, 16, 4, 4, 8, 2},
    {2, 16, 2, 4, 8, 2},
    {1, 16, 2, 2, 8, 1},
    {1, 16, 2, 2, 8, 1},
    {1, 8, 1, 1, 8, 1},
    {1, 4, 1, 1, 8, 1},
    {1, 2, 1, 1, 4, 1},
    {1, 2, 1, 1, 2, 1},
    {8, 16, 4, 4, 16, 2},
    {4, 16, 4, 4, 8, 2},
    {2, 16, 2, 2, 8, 1},
    {1, 16, 2, 1, 8, 1},
    {1, 8, 1, 1, 4, 1},
    {1, 4, 1, 1, 4, 1},
    {1, 2, 1, 1, 2, 1},
    {1, 2, 1, 1, 2, 1},
}};

const MacroTileInfo& InfoOf(MacroTileMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index >= kMacroTileModes.size()) {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", index);
    }
    return kMacroTileModes[index];
}

// Only checks range: values above 15 stop the process, and any value from 0 to 15 is returned as
// its index.
u32 CheckedArrayMode(ArrayMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index > 15) {
        UNREACHABLE_MSG("Unknown array mode = {}", index);
    }
    return index;
}

} // namespace

ArrayMode GetArrayMode(TileMode mode) {
    return InfoOf(mode).array_mode;
}

MicroTileMode GetMicroTileMode(TileMode mode) {
    return InfoOf(mode).micro_tile_mode;
}

PipeConfig GetPipeConfig(TileMode mode) {
    return InfoOf(mode).pipe_config;
}

PipeConfig GetAltPipeConfig(TileMode mode) {
    return InfoOf(mode).alt_pipe_config;
}

u32 GetSampleSplit(TileMode mode) {
    return InfoOf(mode).sample_split;
}

u32 GetTileSplitHw(TileMode mode) {
    return InfoOf(mode).tile_split_hw;
}

// Every macro-tile mode has bank width 1. The lookup is kept only so an unknown mode still stops
// the process.
u32 GetBankWidth(MacroTileMode mode) {
    (void)InfoOf(mode);
    return 1;
}

u32 GetBankHeight(MacroTileMode mode) {
    return InfoOf(mode).bank_height;
}

u32 GetNumBanks(MacroTileMode mode) {
    return InfoOf(mode).num_banks;
}

u32 GetMacrotileAspect(MacroTileMode mode) {
    return InfoOf(mode).aspect;
}

u32 GetAltBankHeight(MacroTileMode mode) {
    return InfoOf(mode).alt_bank_height;
}

u32 GetAltNumBanks(MacroTileMode mode) {
    return InfoOf(mode).alt_num_banks;
}

u32 GetAltMacrotileAspect(MacroTileMode mode) {
    return InfoOf(mode).alt_aspect;
}

// Compares enum values, so every array mode numbered at or above Array2DTiledThin1 counts as macro
// tiled. Changing the enum order changes this answer.
bool IsMacroTiled(ArrayMode mode) {
    return CheckedArrayMode(mode) >= static_cast<u32>(ArrayMode::Array2DTiledThin1);
}

bool IsPrt(ArrayMode mode) {
    switch (static_cast<ArrayMode>(CheckedArrayMode(mode))) {
    case ArrayMode::ArrayPrtTiledThin1:
    case ArrayMode::ArrayPrt2DTiledThin1:
    case ArrayMode::ArrayPrtTiledThick:
    case ArrayMode::ArrayPrt2DTiledThick:
    case ArrayMode::ArrayPrt3DTiledThin1:
    case ArrayMode::ArrayPrt3DTiledThick:
        return true;
    default:
        return false;
    }
}

// Thick modes stack 4 slices per micro tile and extra-thick modes 8. Every other valid mode,
// linear ones included, counts as 1.
u32 GetMicroTileThickness(ArrayMode mode) {
    switch (static_cast<ArrayMode>(CheckedArrayMode(mode))) {
    case ArrayMode::Array1DTiledThick:
    case ArrayMode::Array2DTiledThick:
    case ArrayMode::ArrayPrtTiledThick:
    case ArrayMode::ArrayPrt2DTiledThick:
    case ArrayMode::Array3DTiledThick:
    case ArrayMode::ArrayPrt3DTiledThick:
        return 4;
    case ArrayMode::Array2DTiledXThick:
    case ArrayMode::Array3DTiledXThick:
        return 8;
    default:
        return 1;
    }
}

u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16:
        return 16;
    }
    UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<u32>(config));
}

// Unknown modes give an empty view here instead of stopping the process, so this is usable in log
// messages.
std::string_view NameOf(TileMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index < kTileModes.size()) {
        return kTileModes[index].name;
    }
    return mode == TileMode::DisplayLinearGeneral ? kLinearGeneral.name : std::string_view{};
}

// A micro tile is 64 texels. At bpp 32, thickness 1, that is 64 × 32 / 8 = 256 bytes. Thin2DThin's
// sample split of 2 makes 512, which is inside the 256 to 1024 clamp. Depth micro-tiling ignores
// this result and returns the row's hardware split, such as 1024 for Depth2DThin1K.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp) {
    const u32 micro_tile_bytes = 64 * bpp * GetMicroTileThickness(array_mode) / 8;
    const u32 color_split = std::clamp(micro_tile_bytes * GetSampleSplit(tile_mode), 256u, 1024u);
    return micro_tile_mode == MicroTileMode::Depth ? GetTileSplitHw(tile_mode) : color_split;
}

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    // Sample counts must be 1, 2, 4, 8 or 16, as the `tile_bytes` product below assumes.
    ASSERT_MSG(std::has_single_bit(num_samples) && num_samples <= 16, "Invalid sample count {}",
               num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");
    const u32 thickness = GetMicroTileThickness(array_mode);
    // The bytes of one tile for all samples are capped by the tile split. Thin2DThin at bpp 32
    // with 4 samples gives 256 × 4 = 1024, capped by its split to 512.
    const u32 tile_bytes =
        std::min(64 * bpp * thickness / 8 * num_samples,
                 CalculateTileSplit(tile_mode, array_mode, GetMicroTileMode(tile_mode), bpp));
    // This takes log2 of the tile size in 64-byte units: 512 / 64 = 8 gives mode 3. The max with 1
    // keeps tiles under 64 bytes at mode 0; for example bpp 1, thin and single-sample gives 8
    // bytes.
    const u32 mode = std::bit_width(std::max(tile_bytes / 64, 1u)) - 1;
    // Tile bytes never exceed 1024, since both the colour clamp and the largest hardware split
    // stop there. The mode is therefore at most 4, and adding 8 for PRT array modes keeps the
    // index inside the 16 rows.
    return static_cast<MacroTileMode>(mode + (IsPrt(array_mode) ? 8 : 0));
}

} // namespace AmdGpu
