#pragma once

// The graphics pipeline key: the register state that shapes a graphics pipeline's fixed state,
// condensed into 352 bytes. Kept free of Vulkan headers for draw preparation.

#include <array>
#include <cstddef>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Vulkan {

/// The register state of a graphics pipeline. Every byte that no field sets is zero: the key is
/// hashed and compared as 352 raw bytes and stored bytewise on disk.
struct GraphicsPipelineKey {
    /// Permutation hash of each logical stage's program, 0 for an absent stage.
    std::array<u64, 6> stage_hashes;
    /// Vulkan format of each vertex attribute (only without dynamic vertex input).
    std::array<u32, 32> vertex_formats;
    u32 patch_control_points;
    u32 num_color_attachments;
    /// Format word and component mapping of each colour buffer.
    std::array<Shader::ColorBufferInfo, 8> color_buffers;
    std::array<u32, 8> blend_controls;
    /// Vulkan colour-component mask of each attachment.
    std::array<u32, 8> write_masks;
    u32 cb_shader_mask;
    u32 logic_op;
    u8 num_samples;
    u8 depth_samples;
    std::array<u8, 8> color_samples;
    std::array<u8, 2> reserved0;
    u32 mrt_mask;
    u32 motion_variant;
    /// Bits 0-1 depth format, bit 2 stencil present, bit 3 depth clamp enable.
    u32 depth_state;
    /// Bits 0-4 primitive type, 5-6 polygon mode, 7 clip space, 8 provoking vertex last, 9 depth
    /// clip enable.
    u32 raster_state;
    u32 reserved1;

    // Fields of the colour buffer format word.
    static constexpr u32 MinMaxEmulationBit = 1u << 17;
    static u32 DataFormat(u32 word) {
        return word & 0x3F;
    }
    static u32 NumberFormat(u32 word) {
        return (word >> 6) & 0xF;
    }

    u32 PrimitiveType() const {
        return raster_state & 0x1F;
    }
    u32 PolygonMode() const {
        return (raster_state >> 5) & 3;
    }
    bool ClipSpace() const {
        return (raster_state >> 7) & 1;
    }
    bool ProvokingVertexLast() const {
        return (raster_state >> 8) & 1;
    }
    bool DepthClipEnable() const {
        return (raster_state >> 9) & 1;
    }
    u32 DepthFormat() const {
        return depth_state & 3;
    }
    bool StencilPresent() const {
        return (depth_state >> 2) & 1;
    }
    bool DepthClampEnable() const {
        return (depth_state >> 3) & 1;
    }
};
static_assert(sizeof(GraphicsPipelineKey) == 352);
static_assert(std::is_trivially_copyable_v<GraphicsPipelineKey>);
static_assert(offsetof(GraphicsPipelineKey, vertex_formats) == 48);
static_assert(offsetof(GraphicsPipelineKey, patch_control_points) == 176);
static_assert(offsetof(GraphicsPipelineKey, color_buffers) == 184);
static_assert(offsetof(GraphicsPipelineKey, blend_controls) == 248);
static_assert(offsetof(GraphicsPipelineKey, write_masks) == 280);
static_assert(offsetof(GraphicsPipelineKey, cb_shader_mask) == 312);
static_assert(offsetof(GraphicsPipelineKey, num_samples) == 320);
static_assert(offsetof(GraphicsPipelineKey, color_samples) == 322);
static_assert(offsetof(GraphicsPipelineKey, mrt_mask) == 332);
static_assert(offsetof(GraphicsPipelineKey, depth_state) == 340);
static_assert(offsetof(GraphicsPipelineKey, raster_state) == 344);

} // namespace Vulkan
