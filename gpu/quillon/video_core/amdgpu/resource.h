#pragma once

#include <cstring>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"

namespace AmdGpu {

enum class ImageType : u64 {
    Invalid = 0,
    Color1D = 8,
    Color2D = 9,
    Color3D = 10,
    Cube = 11,
    Color1DArray = 12,
    Color2DArray = 13,
    Color2DMsaa = 14,
    Color2DMsaaArray = 15,
};

/// Buffer descriptor (V#), four dwords.
struct Buffer {
    u64 base_address : 48;
    u64 stride : 14;
    u64 cache_swizzle : 1;
    u64 swizzle_enable : 1;
    u32 num_records;
    u32 dst_sel_x : 3;
    u32 dst_sel_y : 3;
    u32 dst_sel_z : 3;
    u32 dst_sel_w : 3;
    u32 num_format : 3;
    u32 data_format : 4;
    u32 element_size : 2;
    u32 index_stride : 2;
    u32 add_tid_enable : 1;
    u32 atc : 1;
    u32 hash_enable : 1;
    u32 heap : 1;
    u32 mtype : 3;
    u32 type : 2;

    /// The null buffer: first eight bytes 1, last eight bytes 0.
    static Buffer Null() {
        return FromWords(1, 0, 0, 0);
    }
    static Buffer FromWords(u32 w0, u32 w1, u32 w2, u32 w3) {
        const u32 words[4] = {w0, w1, w2, w3};
        Buffer buffer;
        std::memcpy(&buffer, words, sizeof(buffer));
        return buffer;
    }
    [[nodiscard]] u32 Word(u32 i) const {
        u32 words[4];
        std::memcpy(words, this, sizeof(words));
        return words[i];
    }

    [[nodiscard]] DataFormat GetDataFmt() const {
        return static_cast<DataFormat>(data_format);
    }
    [[nodiscard]] NumberFormat GetNumberFmt() const {
        return static_cast<NumberFormat>(num_format);
    }
    /// Component mapping of the four selectors, adjusted for the data format.
    [[nodiscard]] CompMapping DstSelect() const {
        return RemapSwizzle(GetDataFmt(), {static_cast<CompSwizzle>(dst_sel_x),
                                           static_cast<CompSwizzle>(dst_sel_y),
                                           static_cast<CompSwizzle>(dst_sel_z),
                                           static_cast<CompSwizzle>(dst_sel_w)});
    }
    bool operator==(const Buffer& other) const {
        return std::memcmp(this, &other, sizeof(Buffer)) == 0;
    }
};
static_assert(sizeof(Buffer) == 16);

/// Image descriptor (T#), eight dwords.
struct Image {
    // dwords 0-1
    u64 base_address : 38;
    u64 mtype_l2 : 2;
    u64 min_lod : 12;
    u64 data_format : 6;
    u64 num_format : 4;
    u64 mtype : 2;
    // dwords 2-3
    u64 width : 14;
    u64 height : 14;
    u64 perf_mod : 3;
    u64 interlaced : 1;
    u64 dst_sel_x : 3;
    u64 dst_sel_y : 3;
    u64 dst_sel_z : 3;
    u64 dst_sel_w : 3;
    u64 base_level : 4;
    u64 last_level : 4;
    u64 tiling_index : 5;
    u64 pow2pad : 1;
    u64 mtype2 : 1;
    u64 atc : 1;
    u64 type : 4;
    // dwords 4-5
    u64 depth : 13;
    u64 pitch : 14;
    u64 reserved4 : 5;
    u64 base_array : 13;
    u64 last_array : 13;
    u64 reserved5 : 6;
    // dwords 6-7
    u64 reserved6 : 24;
    u64 alt_tile_mode : 1;
    u64 reserved7 : 39;

    static Image FromWords(const u32 (&words)[8]) {
        Image image;
        std::memcpy(&image, words, sizeof(image));
        return image;
    }
    [[nodiscard]] u32 Word(u32 i) const {
        u32 words[8];
        std::memcpy(words, this, sizeof(words));
        return words[i];
    }
    /// The null image: 2D, 8_8_8_8 unorm, identity swizzle.
    static Image Null() {
        return FromWords({0, 0x00A00000u, 0, 0x90D00FACu, 0, 0, 0, 0});
    }
    /// The null depth image: as the null image with a 32-bit float format.
    static Image NullDepth() {
        return FromWords({0, 0x1C400000u, 0, 0x90D00FACu, 0, 0, 0, 0});
    }

    [[nodiscard]] DataFormat GetDataFmt() const {
        return static_cast<DataFormat>(data_format);
    }
    [[nodiscard]] NumberFormat GetRawNumberFmt() const {
        return static_cast<NumberFormat>(num_format);
    }
    /// The canonical number format of the descriptor's formats.
    [[nodiscard]] NumberFormat GetNumberFmt() const {
        return CanonicalNumberFormat(GetRawNumberFmt(), GetDataFmt());
    }
    [[nodiscard]] ImageType GetType() const {
        return static_cast<ImageType>(type);
    }
    [[nodiscard]] CompMapping DstSelect() const {
        return RemapSwizzle(GetDataFmt(), {static_cast<CompSwizzle>(dst_sel_x),
                                           static_cast<CompSwizzle>(dst_sel_y),
                                           static_cast<CompSwizzle>(dst_sel_z),
                                           static_cast<CompSwizzle>(dst_sel_w)});
    }
    /// True for the two multisample types, whose `last_level` is log2 of the sample count.
    [[nodiscard]] bool IsMsaa() const {
        return GetType() == ImageType::Color2DMsaa || GetType() == ImageType::Color2DMsaaArray;
    }
    /// Bank swizzle of a macro-tiled surface with the enhanced model's alternative tiling:
    /// address bits 12 and up, masked by the alternative bank count; 0 otherwise. The 4-bit
    /// block-compressed formats (BC1, BC4) count their 64-bit blocks, as their surfaces are
    /// addressed.
    [[nodiscard]] u32 GetBankSwizzle() const;
    bool operator==(const Image& other) const {
        return std::memcmp(this, &other, sizeof(Image)) == 0;
    }
};
static_assert(sizeof(Image) == 32);

/// Sampler descriptor (S#), four dwords.
struct Sampler {
    // dword 0
    u32 clamp_x : 3;
    u32 clamp_y : 3;
    u32 clamp_z : 3;
    u32 max_aniso_ratio : 3;
    u32 depth_compare_func : 3;
    u32 force_unnormalized : 1;
    u32 aniso_threshold : 3;
    u32 mc_coord_trunc : 1;
    u32 force_degamma : 1;
    u32 aniso_bias : 6;
    u32 trunc_coord : 1;
    u32 disable_cube_wrap : 1;
    u32 filter_mode : 2;
    u32 reserved0 : 1;
    // dword 1
    u32 min_lod : 12;
    u32 max_lod : 12;
    u32 perf_mip : 4;
    u32 perf_z : 4;
    // dword 2
    u32 lod_bias : 14;
    u32 lod_bias_sec : 6;
    u32 xy_mag_filter : 2;
    u32 xy_min_filter : 2;
    u32 z_filter : 2;
    u32 mip_filter : 2;
    u32 reserved2 : 4;
    // dword 3
    u32 border_color_ptr : 12;
    u32 reserved3 : 18;
    u32 border_color_type : 2;

    static Sampler FromWords(u32 w0, u32 w1, u32 w2, u32 w3) {
        const u32 words[4] = {w0, w1, w2, w3};
        Sampler sampler;
        std::memcpy(&sampler, words, sizeof(sampler));
        return sampler;
    }
    [[nodiscard]] u32 Word(u32 i) const {
        u32 words[4];
        std::memcpy(words, this, sizeof(words));
        return words[i];
    }
    /// 1, 2, 4, 8 or 16 for ratios 0 to 4.
    [[nodiscard]] f32 MaxAniso() const;

    bool operator==(const Sampler& other) const {
        return std::memcmp(this, &other, sizeof(Sampler)) == 0;
    }
};
static_assert(sizeof(Sampler) == 16);

} // namespace AmdGpu
