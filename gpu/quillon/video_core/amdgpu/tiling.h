#pragma once

// Tiling parameters of the console GPU's surfaces: the fixed per-tile-mode and per-macro-tile-mode
// tables and the tile split and macro tile mode derived from them (Sea Islands surface
// addressing).

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

/// Tile-mode index of a surface (the index into the GPU's tile-mode table).
enum class TileMode : u32 {
    Depth2DThin64 = 0,
    Depth2DThin128 = 1,
    Depth2DThin256 = 2,
    Depth2DThin512 = 3,
    Depth2DThin1K = 4,
    Depth1DThin = 5,
    Depth2DThinPrt256 = 6,
    Depth2DThinPrt1K = 7,
    DisplayLinearAligned = 8,
    Display1DThin = 9,
    Display2DThin = 10,
    DisplayThinPrt = 11,
    Display2DThinPrt = 12,
    Thin1DThin = 13,
    Thin2DThin = 14,
    Thin3DThin = 15,
    ThinThinPrt = 16,
    Thin2DThinPrt = 17,
    Thin3DThinPrt = 18,
    Thick1DThick = 19,
    Thick2DThick = 20,
    Thick3DThick = 21,
    ThickThickPrt = 22,
    Thick2DThickPrt = 23,
    Thick3DThickPrt = 24,
    Thick2DXThick = 25,
    Thick3DXThick = 26,
    DisplayLinearGeneral = 31,
};

enum class ArrayMode : u32 {
    ArrayLinearGeneral = 0,
    ArrayLinearAligned = 1,
    Array1DTiledThin1 = 2,
    Array1DTiledThick = 3,
    Array2DTiledThin1 = 4,
    ArrayPrtTiledThin1 = 5,
    ArrayPrt2DTiledThin1 = 6,
    Array2DTiledThick = 7,
    Array2DTiledXThick = 8,
    ArrayPrtTiledThick = 9,
    ArrayPrt2DTiledThick = 10,
    ArrayPrt3DTiledThin1 = 11,
    Array3DTiledThin1 = 12,
    Array3DTiledThick = 13,
    Array3DTiledXThick = 14,
    ArrayPrt3DTiledThick = 15,
};

enum class MicroTileMode : u32 {
    Display = 0,
    Thin = 1,
    Depth = 2,
    Rotated = 3,
    Thick = 4,
};

/// Pipe configurations: 0 (2 pipes), 10 and 12 (8 pipes), 16 (16 pipes, enhanced model).
enum class PipeConfig : u32 {
    P2 = 0,
    P8_32x32_8x16 = 10,
    P8_32x32_16x16 = 12,
    P16 = 16,
};

/// Macro tile modes 0-15; 8-15 are the PRT forms of 0-7.
enum class MacroTileMode : u32 {};

[[nodiscard]] ArrayMode GetArrayMode(TileMode mode);
[[nodiscard]] MicroTileMode GetMicroTileMode(TileMode mode);
[[nodiscard]] PipeConfig GetPipeConfig(TileMode mode);
[[nodiscard]] PipeConfig GetAltPipeConfig(TileMode mode);
[[nodiscard]] u32 GetSampleSplit(TileMode mode);
[[nodiscard]] u32 GetTileSplitHw(TileMode mode);

[[nodiscard]] u32 GetBankWidth(MacroTileMode mode);
[[nodiscard]] u32 GetBankHeight(MacroTileMode mode);
[[nodiscard]] u32 GetNumBanks(MacroTileMode mode);
[[nodiscard]] u32 GetMacrotileAspect(MacroTileMode mode);
[[nodiscard]] u32 GetAltBankHeight(MacroTileMode mode);
[[nodiscard]] u32 GetAltNumBanks(MacroTileMode mode);
[[nodiscard]] u32 GetAltMacrotileAspect(MacroTileMode mode);

[[nodiscard]] bool IsMacroTiled(ArrayMode mode);
[[nodiscard]] bool IsPrt(ArrayMode mode);
[[nodiscard]] u32 GetMicroTileThickness(ArrayMode mode);

[[nodiscard]] u32 GetPipeCount(PipeConfig config);

/// The tile mode's name, or an empty string for a value that is not a tile mode.
[[nodiscard]] std::string_view NameOf(TileMode mode);

/// Tile split in bytes: the hardware split for the depth micro tile mode, else the micro tile's
/// bytes times the sample split, clamped to 256..1024.
[[nodiscard]] u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode,
                                     MicroTileMode micro_tile_mode, u32 bpp);

/// The macro tile mode of a macro-tiled surface with these bits per texel and samples. Below
/// 8 bits per texel a tile still counts as 64 bytes (mode 0).
[[nodiscard]] MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples);

} // namespace AmdGpu
