/*
 * Computes on the CPU, for each element of a tiled surface in linear order, the tiled byte
 * addresses its bytes occupy, and detiles by copying bytes along that list. TiledLayout loads the
 * surface's tile mode, array mode, sample count and (for macro-tiled modes) pipe and bank
 * parameters into a Params. It then walks each level's elements as (x, y, slice), sending each one
 * to MicroTiledAddress or MacroTiledAddress. Both paths place a texel inside its micro tile
 * through MicroIndex, which assembles the index from coordinate bits in an order chosen by micro
 * mode and width. The macro path also cuts tiles by tile_split and splices pipe and bank numbers
 * from Pipe and Bank into the address. Detile needs only the resulting Layout.
 */
#include "tiling_reference.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "video_core/amdgpu/tiling.h"
#include "video_core/texture_cache/tile.h"

namespace TilingReference {

namespace {

using namespace AmdGpu;

// A bit of a coordinate: which coordinate (x, y or z) and which bit of it.
struct CoordBit {
    char coord;
    u32 bit;
};

// Reads bit b.bit of the chosen coordinate; any coord other than 'x' or 'y' reads z.
u64 Pick(CoordBit b, u64 x, u64 y, u64 z) {
    const u64 v = b.coord == 'x' ? x : (b.coord == 'y' ? y : z);
    return (v >> b.bit) & 1;
}

// Builds a number whose bit i is the coordinate bit listed i-th.
u64 Gather(std::initializer_list<CoordBit> order, u64 x, u64 y, u64 z) {
    // Example: order {X0, Y0, X1} with x = 3 and y = 0 takes bits 1, 0, 1 into positions 0, 1, 2,
    // giving 0b101 = 5.
    u64 out = 0;
    u32 i = 0;
    for (const CoordBit& b : order) {
        out |= Pick(b, x, y, z) << i++;
    }
    return out;
}

// Bits go no higher than 2 because a micro tile is 8 texels wide and 8 tall; Z2 is read only for
// thickness 8.
constexpr CoordBit X0{'x', 0}, X1{'x', 1}, X2{'x', 2};
constexpr CoordBit Y0{'y', 0}, Y1{'y', 1}, Y2{'y', 2};
constexpr CoordBit Z0{'z', 0}, Z1{'z', 1}, Z2{'z', 2};

// Position of a texel inside its 8x8(xN) micro tile.
u64 MicroIndex(MicroTileMode mode, u32 bits, u32 thickness, u64 x, u64 y, u64 z) {
    // The thin order interleaves x and y bits into a 6-bit index over 64 texels; x = 1, y = 1 sets
    // bits 0 and 1, giving 3.
    const auto thin = [&] { return Gather({X0, Y0, X1, Y1, X2, Y2}, x, y, z); };
    if (mode == MicroTileMode::Display) {
        if (bits == 8)
            return Gather({X0, X1, X2, Y1, Y0, Y2}, x, y, z);
        if (bits == 16)
            return Gather({X0, X1, X2, Y0, Y1, Y2}, x, y, z);
        if (bits == 32)
            return Gather({X0, X1, Y0, X2, Y1, Y2}, x, y, z);
        if (bits == 64)
            return Gather({X0, Y0, X1, X2, Y1, Y2}, x, y, z);
        if (bits == 128)
            return Gather({Y0, X0, X1, X2, Y1, Y2}, x, y, z);
        return thin(); // 96 bits: no display order of its own
    }
    if (mode == MicroTileMode::Thin || mode == MicroTileMode::Depth) {
        return thin();
    }
    // Any micro mode other than Display, Thin or Depth takes the thick orders below, which use two
    // z bits, so the index spans 8 bits.
    u64 index;
    if (bits == 8 || bits == 16) {
        index = Gather({X0, Y0, X1, Y1, Z0, Z1, X2, Y2}, x, y, z);
    } else if (bits == 32) {
        index = Gather({X0, Y0, X1, Z0, Y1, Z1, X2, Y2}, x, y, z);
    } else if (bits == 64 || bits == 128) {
        index = Gather({X0, Y0, Z0, X1, Y1, Z1, X2, Y2}, x, y, z);
    } else {
        index = Gather({X0, Y0, X1, Y1, X2, Y2, Z0, Z1}, x, y, z); // 96 bits: thin, then z
    }
    // At thickness 8, z bit 2 becomes index bit 8.
    if (thickness == 8) {
        index |= Pick(Z2, x, y, z) << 8;
    }
    return index;
}

struct Params {
    TileMode tile_mode;
    ArrayMode array_mode;
    MicroTileMode micro;
    u32 thickness;
    u32 samples;
    // Macro-tiled only.
    u32 pipes = 0;
    u32 pipe_bits = 0;
    PipeConfig pipe_config{};
    u32 bank_width = 0, bank_height = 0, banks = 0, bank_bits = 0, aspect = 0;
    u32 tile_split = 0;
    u32 bank_swizzle = 0;
};

u64 MicroTiledAddress(const Params& p, u32 bits, u64 x, u64 y, u64 slice, u64 pitch, u64 height) {
    // One micro tile holds 64 texels per layer; a thin, 32-bit, single-sample tile is 64 * 1 * 32
    // * 1 / 8 = 256 bytes.
    const u64 tile_bytes = 64ull * p.thickness * bits * p.samples / 8;
    // One slice span covers `thickness` array slices and is rounded up to whole bytes, so the
    // return value divides slice by thickness to pick the span.
    const u64 slice_bytes = (pitch * height * p.thickness * bits * p.samples + 7) / 8;
    const u64 in_tile = MicroIndex(p.micro, bits, p.thickness, x, y, slice) * bits / 8;
    // Micro tiles are laid out row by row, pitch / 8 per row; a texel's tile is (x / 8, y / 8).
    const u64 tiles_per_row = pitch / 8;
    return (slice / p.thickness) * slice_bytes + (y / 8 * tiles_per_row + x / 8) * tile_bytes +
           in_tile;
}

bool Is3D(ArrayMode m) {
    return m == ArrayMode::Array3DTiledThin1 || m == ArrayMode::Array3DTiledThick ||
           m == ArrayMode::Array3DTiledXThick;
}

u64 Pipe(const Params& p, u64 x, u64 y, u64 slice) {
    // Bits 3-5 of x and y select the pipe.
    const u64 tx = x >> 3, ty = y >> 3;
    const auto xb = [&](u32 n) { return (tx >> (n - 3)) & 1; };
    const auto yb = [&](u32 n) { return (ty >> (n - 3)) & 1; };
    u64 pipe = 0;
    switch (p.pipe_config) {
    case PipeConfig::P2:
        pipe = xb(3) ^ yb(3);
        break;
    case PipeConfig::P8_32x32_8x16:
        pipe = (xb(4) ^ yb(3) ^ xb(5)) | ((xb(3) ^ yb(4)) << 1) | ((xb(5) ^ yb(5)) << 2);
        break;
    case PipeConfig::P8_32x32_16x16:
        pipe = (xb(3) ^ yb(3) ^ xb(4)) | ((xb(4) ^ yb(4)) << 1) | ((xb(5) ^ yb(5)) << 2);
        break;
    default:
        break;
    }
    if (Is3D(p.array_mode)) {
        // In 3D modes each depth step rotates the pipe. With 8 pipes the step is 3, so depth steps
        // 1, 2 and 3 XOR in 3, 6 and 9 & 7 = 1.
        const u64 step = std::max<u64>(1, p.pipes / 2 - 1);
        pipe ^= (step * (slice / p.thickness)) & (p.pipes - 1);
    }
    return pipe;
}

u64 Bank(const Params& p, u64 x, u64 y, u64 slice, u64 split_slice) {
    // Bank bits come from groups of bank_width * pipes micro tiles across and bank_height micro
    // tiles down, not from single micro tiles.
    const u64 tx = (x >> 3) / (p.bank_width * p.pipes);
    const u64 ty = (y >> 3) / p.bank_height;
    const auto xb = [&](u32 n) { return (tx >> (n - 3)) & 1; };
    const auto yb = [&](u32 n) { return (ty >> (n - 3)) & 1; };
    u64 bank = 0;
    switch (p.banks) {
    case 16:
        bank = (xb(3) ^ yb(6)) | ((xb(4) ^ yb(5) ^ yb(6)) << 1) | ((xb(5) ^ yb(4)) << 2) |
               ((xb(6) ^ yb(3)) << 3);
        break;
    case 8:
        bank = (xb(3) ^ yb(5)) | ((xb(4) ^ yb(4) ^ yb(5)) << 1) | ((xb(5) ^ yb(3)) << 2);
        break;
    case 4:
        bank = (xb(3) ^ yb(4)) | ((xb(4) ^ yb(3)) << 1);
        break;
    case 2:
        bank = xb(3) ^ yb(3);
        break;
    }
    const u64 depth_step = slice / p.thickness;
    u64 rotation = 0;
    switch (p.array_mode) {
    case ArrayMode::Array2DTiledThin1:
    case ArrayMode::Array2DTiledThick:
    case ArrayMode::Array2DTiledXThick:
        // 2D modes rotate by banks / 2 - 1 per depth step; with 16 banks, depth step 2 adds 7 * 2
        // = 14.
        rotation = (p.banks / 2 - 1) * depth_step;
        break;
    case ArrayMode::Array3DTiledThin1:
    case ArrayMode::Array3DTiledThick:
    case ArrayMode::Array3DTiledXThick:
        rotation = std::max<u64>(1, p.pipes / 2 - 1) * depth_step / p.pipes;
        break;
    default:
        break;
    }
    u64 split_rotation = 0;
    switch (p.array_mode) {
    case ArrayMode::Array2DTiledThin1:
    case ArrayMode::Array3DTiledThin1:
    case ArrayMode::ArrayPrt2DTiledThin1:
    case ArrayMode::ArrayPrt3DTiledThin1:
        // Thin modes rotate each split piece of a tile as well; with 16 banks, piece 1 XORs in 9.
        split_rotation = (p.banks / 2 + 1) * split_slice;
        break;
    default:
        break;
    }
    // Swizzle and rotation are added before the XOR, and the mask keeps the result below the bank
    // count, so the sum wraps instead of overflowing into other bits.
    return ((bank ^ (p.bank_swizzle + rotation)) ^ split_rotation) & (p.banks - 1);
}

u64 MacroTiledAddress(const Params& p, u32 bits, u64 x, u64 y, u64 slice, u64 pitch, u64 height) {
    u64 tile_bytes = 64ull * p.thickness * bits * p.samples / 8;
    u64 in_tile = MicroIndex(p.micro, bits, p.thickness, x, y, slice) * bits / 8;
    u64 tile_slices = 1;
    u64 split_slice = 0;
    // Only thin tiles split. A 128-bit thin tile of 1024 bytes with a 512-byte split becomes 2
    // pieces, and a texel at in_tile 600 lands in piece 1 at offset 88.
    if (p.thickness == 1 && tile_bytes > p.tile_split) {
        tile_slices = tile_bytes / p.tile_split;
        split_slice = in_tile / p.tile_split;
        in_tile %= p.tile_split;
        tile_bytes = p.tile_split;
    }
    // Macro tile size in texels: bank width 1, 8 pipes and aspect 2 give 128 wide; bank height 1,
    // 16 banks and aspect 2 give 64 tall.
    const u64 macro_w = 8ull * p.bank_width * p.pipes * p.aspect;
    const u64 macro_h = 8ull * p.bank_height * p.banks / p.aspect;
    // Micro tiles of one macro tile that land in one (pipe, bank) pair.
    const u64 macro_bytes = tile_bytes * p.bank_width * p.bank_height;
    const u64 macros_per_row = pitch / macro_w;
    const u64 macro_index = (y / macro_h) * macros_per_row + x / macro_w;
    const u64 bytes_per_slice = macros_per_row * (height / macro_h) * macro_bytes;
    // The split pieces of one depth step occupy consecutive slice spans, piece 0 first.
    const u64 slice_base = bytes_per_slice * (split_slice + tile_slices * (slice / p.thickness));
    // The micro tile's place among the bank_width x bank_height tiles that share one pipe and
    // bank; x is divided by pipes because neighbouring micro tiles in x go to different pipes.
    const u64 tile_in_bank =
        ((y >> 3) % p.bank_height) * p.bank_width + ((x >> 3) / p.pipes) % p.bank_width;
    const u64 linear = slice_base + macro_index * macro_bytes + tile_in_bank * tile_bytes + in_tile;
    u64 px = x, py = y;
    // PRT modes draw pipe and bank from the position inside a macro tile only.
    if (IsPrt(p.array_mode)) {
        px %= macro_w;
        py %= macro_h;
    }
    const u64 pipe = Pipe(p, px, py, slice);
    const u64 bank = Bank(p, px, py, slice, split_slice);
    // Byte 0-255 of a pipe/bank interleave, then pipe, then bank, then the rest.
    return (linear & 0xFF) | (pipe << 8) | (bank << (8 + p.pipe_bits)) |
           ((linear >> 8) << (8 + p.pipe_bits + p.bank_bits));
}

} // namespace

Layout TiledLayout(const VideoCore::ImageInfo& info, u32 num_mips) {
    // Linear surfaces have no tiled addresses to model, so they raise invalid_argument.
    if (!info.properties.tiled) {
        throw std::invalid_argument("linear surface");
    }
    const u32 bits = info.num_bits;
    const bool macro = IsMacroTiled(info.array_mode);
    // A 96-bit macro-tiled element is addressed as three 32-bit words rather than as one 12-byte
    // texel.
    const bool words = macro && bits == 96;
    Params p{};
    p.tile_mode = info.tile_mode;
    p.array_mode = info.array_mode;
    p.micro = GetMicroTileMode(info.tile_mode);
    p.thickness = GetMicroTileThickness(info.array_mode);
    p.samples = info.num_samples;
    u32 fallback_w = 0, fallback_h = 0;
    if (macro) {
        // 96-bit surfaces: 32-bit words in the macro tiles of the 64-bit sizing.
        const u32 addr_bits = words ? 32 : bits;
        const MacroTileMode m =
            CalculateMacrotileMode(info.tile_mode, words ? 64 : bits, info.num_samples);
        p.pipe_config = GetPipeConfig(info.tile_mode);
        p.pipes = p.pipe_config == PipeConfig::P2 ? 2 : 8;
        p.pipe_bits = std::countr_zero(p.pipes);
        p.bank_width = GetBankWidth(m);
        p.bank_height = GetBankHeight(m);
        p.banks = GetNumBanks(m);
        p.bank_bits = std::countr_zero(p.banks);
        p.aspect = GetMacrotileAspect(m);
        p.tile_split = CalculateTileSplit(info.tile_mode, info.array_mode, p.micro, addr_bits);
        p.bank_swizzle = info.bank_swizzle;
        // Any level after the first that is smaller than these extents in either dimension is
        // addressed as micro-tiled; see micro_level.
        std::tie(fallback_w, fallback_h) =
            VideoCore::GetMacroTileExtents(info.tile_mode, bits, info.num_samples, info.alt_tile);
    }

    Layout out;
    out.chunk_bytes = words ? 4 : bits / 8;
    out.chunks_per_elem = words ? 3 : 1;
    const u32 elem_bytes = bits / 8;
    for (u32 level = 0; level < num_mips; ++level) {
        const VideoCore::MipInfo& mip = info.mips_layout[level];
        u64 pitch = mip.pitch, height = mip.height;
        if (info.properties.block_compressed) {
            // Block-compressed levels are counted in 4x4 blocks, rounded up, with a minimum of 1;
            // a pitch of 75 gives 19.
            pitch = std::max<u64>((pitch + 3) / 4, 1);
            height = std::max<u64>((height + 3) / 4, 1);
        }
        // mip.size covers all slices, so the element index runs through rows and then slices.
        const u64 elements = mip.size / elem_bytes;
        // Level 0 of a macro-tiled surface always takes the macro path, whatever its size.
        const bool micro_level =
            !macro || (level > 0 && (pitch < fallback_w || height < fallback_h));
        for (u64 i = 0; i < elements; ++i) {
            const u64 x = i % pitch;
            const u64 y = (i / pitch) % height;
            const u64 slice = i / (pitch * height);
            if (micro_level) {
                const u64 base =
                    mip.offset + MicroTiledAddress(p, bits, x, y, slice, pitch, height);
                // On a micro-tiled level a 96-bit element stays contiguous, as three dwords at
                // consecutive addresses.
                for (u32 c = 0; c < out.chunks_per_elem; ++c) {
                    out.chunks.push_back(base + u64(c) * out.chunk_bytes);
                }
            } else if (words) {
                // Each dword is addressed as a 32-bit texel at column 3x + c of a row three times
                // as wide.
                for (u32 c = 0; c < 3; ++c) {
                    out.chunks.push_back(mip.offset + MacroTiledAddress(p, 32, 3 * x + c, y, slice,
                                                                        3 * pitch, height));
                }
            } else {
                out.chunks.push_back(mip.offset +
                                     MacroTiledAddress(p, bits, x, y, slice, pitch, height));
            }
        }
    }
    return out;
}

std::vector<u8> Detile(const Layout& layout, const std::vector<u8>& tiled) {
    // Chunk i is written at i * chunk_bytes, so the output follows the linear element order of the
    // layout.
    std::vector<u8> linear(layout.chunks.size() * layout.chunk_bytes);
    for (size_t i = 0; i < layout.chunks.size(); ++i) {
        const u64 a = layout.chunks[i];
        // Any chunk reaching past the end of the tiled buffer raises out_of_range instead of
        // reading beyond it.
        if (a + layout.chunk_bytes > tiled.size()) {
            throw std::out_of_range("tiled address past the surface");
        }
        std::copy_n(tiled.begin() + a, layout.chunk_bytes, linear.begin() + i * layout.chunk_bytes);
    }
    return linear;
}

} // namespace TilingReference
