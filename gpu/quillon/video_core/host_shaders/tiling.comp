#version 450
// Moves one element between a surface in the GPU's tiled layout (tiled_data) and the same
// surface with linear rows (linear_data). Built once per element width (BITS: 8, 16, 32, 64, 96,
// 128) and per tiling family (MACRO 0: micro-tiled modes, 1: macro-tiled modes). Each invocation
// handles the element at its global index in the linear order: levels one after another, and
// within a level slices, rows, texels.

#extension GL_EXT_scalar_block_layout : require
#if BITS == 8
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#define ELEM uint8_t
#elif BITS == 16
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#define ELEM uint16_t
#elif BITS == 32
#define ELEM uint
#elif BITS == 64
#define ELEM uvec2
#elif BITS == 96
#define ELEM uvec3
#elif BITS == 128
#define ELEM uvec4
#else
#error "unsupported element width"
#endif

#define ELEM_BYTES (BITS / 8)

// A 96-bit macro-tiled surface is addressed as three 32-bit texels per element, the way the GPU
// lays such surfaces out, so its tiled side is read and written by dwords.
#if MACRO && BITS == 96
#define TILED_WORDS 1
#define TILED_ELEM uint
#else
#define TILED_WORDS 0
#define TILED_ELEM ELEM
#endif

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 0;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 4;
layout(constant_id = 5) const uint PIPE_CONFIG = 12;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 16;
layout(constant_id = 9) const uint NUM_BANK_BITS = 4;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 256;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 2;
// The macro-tile extents the surface was sized with: a level past the first that is smaller
// than one macro tile is laid out micro-tiled.
layout(constant_id = 12) const uint FALLBACK_PITCH = 0;
layout(constant_id = 13) const uint FALLBACK_HEIGHT = 0;
#endif

layout(set = 0, binding = 0, scalar) buffer InputBuf {
    TILED_ELEM tiled_data[];
};

layout(set = 0, binding = 1, scalar) buffer OutputBuf {
    ELEM linear_data[];
};

struct MipInfo {
    uint size;
    uint pitch;
    uint height;
    uint offset;
};

// Tightly packed: `mips` starts at byte 12.
layout(set = 0, binding = 2, scalar) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;
    uint num_mips;
    MipInfo mips[16];
} info;

uint Bit(uint v, uint n) {
    return (v >> n) & 1u;
}

uint PixelIndexWithinMicroTile(uint x, uint y, uint z, uint bits) {
    const uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    // Thin (and depth) order; also used by 96-bit display and thick tiles, which have no order
    // of their own.
    const uint thin = x0 | (y0 << 1) | (x1 << 2) | (y1 << 3) | (x2 << 4) | (y2 << 5);
    if (MICRO_TILE_MODE == 0) {
        switch (bits) {
        case 8:
            return x0 | (x1 << 1) | (x2 << 2) | (y1 << 3) | (y0 << 4) | (y2 << 5);
        case 16:
            return x0 | (x1 << 1) | (x2 << 2) | (y0 << 3) | (y1 << 4) | (y2 << 5);
        case 32:
            return x0 | (x1 << 1) | (y0 << 2) | (x2 << 3) | (y1 << 4) | (y2 << 5);
        case 64:
            return x0 | (y0 << 1) | (x1 << 2) | (x2 << 3) | (y1 << 4) | (y2 << 5);
        case 128:
            return y0 | (x0 << 1) | (x1 << 2) | (x2 << 3) | (y1 << 4) | (y2 << 5);
        default:
            return thin;
        }
    }
    if (MICRO_TILE_MODE == 1 || MICRO_TILE_MODE == 2) {
        return thin;
    }
    uint index;
    switch (bits) {
    case 8:
    case 16:
        index = x0 | (y0 << 1) | (x1 << 2) | (y1 << 3) | (z0 << 4) | (z1 << 5) | (x2 << 6) |
                (y2 << 7);
        break;
    case 32:
        index = x0 | (y0 << 1) | (x1 << 2) | (z0 << 3) | (y1 << 4) | (z1 << 5) | (x2 << 6) |
                (y2 << 7);
        break;
    case 64:
    case 128:
        index = x0 | (y0 << 1) | (z0 << 2) | (x1 << 3) | (y1 << 4) | (z1 << 5) | (x2 << 6) |
                (y2 << 7);
        break;
    default:
        index = thin | (z0 << 6) | (z1 << 7);
        break;
    }
    if (MICRO_TILE_THICKNESS == 8) {
        index |= z2 << 8;
    }
    return index;
}

uint ElementOffset(uint pixel_index, uint bits) {
    const uint sample_index = 0;
    if (MICRO_TILE_MODE == 2) {
        return (pixel_index * bits * NUM_SAMPLES + sample_index * bits) / 8;
    }
    return (pixel_index * bits + sample_index * 64 * MICRO_TILE_THICKNESS * bits) / 8;
}

uint SurfaceAddrMicroTiled(uint x, uint y, uint slice, uint pitch, uint height, uint bits) {
    const uint thickness = MICRO_TILE_THICKNESS;
    const uint micro_tile_bytes = 64 * thickness * bits * NUM_SAMPLES / 8;
    const uint slice_bytes = (pitch * height * thickness * bits * NUM_SAMPLES + 7) / 8;
    const uint element_offset =
        ElementOffset(PixelIndexWithinMicroTile(x, y, slice, bits), bits);
    return (slice / thickness) * slice_bytes + ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes +
           element_offset;
}

#if MACRO
const uint NUM_PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint NUM_PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;

bool Is3DArrayMode() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint PipeFromCoord(uint x, uint y, uint slice) {
    const uint tx = x / 8, ty = y / 8;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint pipe = 0;
    if (PIPE_CONFIG == 0) {
        pipe = x3 ^ y3;
    } else if (PIPE_CONFIG == 10) {
        pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
    } else if (PIPE_CONFIG == 12) {
        pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
    }
    if (Is3DArrayMode()) {
        const uint rotation = max(1u, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
        pipe ^= rotation & (NUM_PIPES - 1);
    }
    return pipe;
}

uint BankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    const uint tx = (x / 8) / (BANK_WIDTH * NUM_PIPES);
    const uint ty = (y / 8) / BANK_HEIGHT;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint bank = 0;
    if (NUM_BANKS == 16) {
        bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
    } else if (NUM_BANKS == 8) {
        bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
    } else if (NUM_BANKS == 4) {
        bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
    } else if (NUM_BANKS == 2) {
        bank = x3 ^ y3;
    }
    uint slice_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8) {
        slice_rotation = (NUM_BANKS / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
    } else if (Is3DArrayMode()) {
        slice_rotation =
            max(1u, NUM_PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS) / NUM_PIPES;
    }
    uint tile_split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 12 || ARRAY_MODE == 6 || ARRAY_MODE == 11) {
        tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    return ((bank ^ (info.bank_swizzle + slice_rotation)) ^ tile_split_rotation) &
           (NUM_BANKS - 1);
}

bool IsPrtArrayMode() {
    return ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 ||
           ARRAY_MODE == 11 || ARRAY_MODE == 15;
}

uint SurfaceAddrMacroTiled(uint x, uint y, uint slice, uint pitch, uint height, uint bits) {
    const uint thickness = MICRO_TILE_THICKNESS;
    uint element_offset = ElementOffset(PixelIndexWithinMicroTile(x, y, slice, bits), bits);
    uint micro_tile_bytes = 64 * thickness * bits * NUM_SAMPLES / 8;
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
    if (micro_tile_bytes > TILE_SPLIT_BYTES && thickness == 1) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }
    const uint macro_tile_pitch = 8 * BANK_WIDTH * NUM_PIPES * MACRO_TILE_ASPECT;
    const uint macro_tile_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    const uint macro_tile_bytes = micro_tile_bytes * (macro_tile_pitch / 8) *
                                  (macro_tile_height / 8) / (NUM_PIPES * NUM_BANKS);
    const uint macro_tiles_per_row = pitch / macro_tile_pitch;
    const uint macro_tile_offset =
        ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes;
    const uint slice_bytes = macro_tiles_per_row * (height / macro_tile_height) * macro_tile_bytes;
    const uint slice_offset =
        slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness));
    const uint tile_index = ((y / 8) % BANK_HEIGHT) * BANK_WIDTH +
                            ((x / 8) / NUM_PIPES) % BANK_WIDTH;
    const uint total =
        slice_offset + macro_tile_offset + element_offset + tile_index * micro_tile_bytes;
    if (IsPrtArrayMode()) {
        x %= macro_tile_pitch;
        y %= macro_tile_height;
    }
    const uint pipe = PipeFromCoord(x, y, slice);
    const uint bank = BankFromCoord(x, y, slice, tile_split_slice);
    return (total & 255u) | (pipe << 8) | (bank << (8 + NUM_PIPE_BITS)) |
           ((total >> 8) << (8 + NUM_PIPE_BITS + NUM_BANK_BITS));
}
#endif

void main() {
    // Large surfaces are dispatched as rows of workgroups (the X count is bounded by the
    // device): the element index runs along X, then down the rows.
    const uint global_index =
        gl_GlobalInvocationID.y * (gl_NumWorkGroups.x * gl_WorkGroupSize.x) +
        gl_GlobalInvocationID.x;
    uint t = global_index;
    uint m = 0;
    uint s = info.mips[0].size / ELEM_BYTES;
    while (t >= s && m < info.num_mips) {
        t -= s;
        m += 1;
        s = m < info.num_mips ? info.mips[m].size / ELEM_BYTES : 0;
    }
    // Past the levels being moved: nothing to do, and no defined address.
    if (m >= info.num_mips) {
        return;
    }
    const uint pitch = info.mips[m].pitch;
    const uint height = info.mips[m].height;
    const uint offset = info.mips[m].offset;
    const uint x = t % pitch;
    const uint y = (t / pitch) % height;
    const uint slice = t / (pitch * height);

#if MACRO
    const bool micro_level = m > 0 && (pitch < FALLBACK_PITCH || height < FALLBACK_HEIGHT);
#else
    const bool micro_level = true;
#endif

#if TILED_WORDS
    uint words[3];
    for (uint c = 0; c < 3; ++c) {
        uint byte_address;
        if (micro_level) {
            byte_address = offset + SurfaceAddrMicroTiled(x, y, slice, pitch, height, 96) + 4 * c;
        } else {
            byte_address =
                offset + SurfaceAddrMacroTiled(3 * x + c, y, slice, 3 * pitch, height, 32);
        }
        words[c] = byte_address / 4;
    }
    if (IS_TILER == 1) {
        const uvec3 value = linear_data[global_index];
        tiled_data[words[0]] = value.x;
        tiled_data[words[1]] = value.y;
        tiled_data[words[2]] = value.z;
    } else {
        linear_data[global_index] =
            uvec3(tiled_data[words[0]], tiled_data[words[1]], tiled_data[words[2]]);
    }
#else
    uint byte_address;
#if MACRO
    if (micro_level) {
        byte_address = offset + SurfaceAddrMicroTiled(x, y, slice, pitch, height, BITS);
    } else {
        byte_address = offset + SurfaceAddrMacroTiled(x, y, slice, pitch, height, BITS);
    }
#else
    byte_address = offset + SurfaceAddrMicroTiled(x, y, slice, pitch, height, BITS);
#endif
    const uint tiled_index = byte_address / ELEM_BYTES;
    if (IS_TILER == 1) {
        tiled_data[tiled_index] = linear_data[global_index];
    } else {
        linear_data[global_index] = tiled_data[tiled_index];
    }
#endif
}
