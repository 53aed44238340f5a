#pragma once

#include "common/types.h"

namespace AmdGpu {
// Declared here so the IR can name it; the full enumeration lives with the GPU resource types.
enum class NumberFormat : u32;
} // namespace AmdGpu

namespace Shader::IR {

/// Description of one buffer access, carried in the flags word of buffer instructions.
union BufferInstInfo {
    u32 raw{};
    struct {
        u32 idx_en : 1;
        u32 off_en : 1;
        u32 imm_offset : 12;
        u32 slc : 1;
        u32 glc : 1;
        u32 formatted : 1;
        u32 data_format : 4;
        u32 number_format : 3;
        u32 : 8;
    };

    constexpr BufferInstInfo() = default;
    constexpr explicit BufferInstInfo(u32 raw_) : raw{raw_} {}
};
static_assert(sizeof(BufferInstInfo) == 4);

/// Description of one image instruction, carried in the flags word of image instructions.
union TextureInstInfo {
    u32 raw{};
    struct {
        u32 depth_compare : 1;
        u32 bias_operand : 1;
        u32 clamp_operand : 1;
        u32 level_zero : 1;
        u32 lod_operand : 1;
        u32 offset_operand : 1;
        u32 gather_channel : 2;
        u32 gradient_operands : 1;
        u32 arrayed : 1;
        u32 unnormalized : 1;
        u32 gather : 1;
        u32 wide_descriptor : 1;
        u32 : 3;
        u32 source_pc : 16;
    };

    constexpr TextureInstInfo() = default;
    constexpr explicit TextureInstInfo(u32 raw_) : raw{raw_} {}
};
static_assert(sizeof(TextureInstInfo) == 4);

} // namespace Shader::IR
