/*
 * Describes, for each shader stage, the facts read from GPU registers as one fixed 280-byte,
 * trivially copyable record. RuntimeInfo holds the common mode fields and register counts, then a
 * 28-byte union for the logical stage at offset 36 and a 216-byte union for the hardware stage at
 * offset 64. Which member of each union is live follows stage and hw_stage. The offset comments
 * give positions within RuntimeInfo, and the static_asserts at the end pin them by subtracting
 * each union's base.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader {

/// Logical (software) stage of a shader.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};

/// Hardware stage a shader runs as.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};

/// Codes of the vertex export slots.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    // The eight cull distances use codes 7 to 14 and the eight clip distances use 15 to 22. The
    // unnamed codes in between are CullDist0 or ClipDist0 plus the distance index, so cull
    // distance 3 is 7 + 3 = 10.
    CullDist0 = 7,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist7 = 22,
};
using OutputMap = std::array<Output, 4>;

// ---- logical-stage parts (offset 36) ----------------------------------------------------------

// The first word of the two tessellation parts and the last two of the control part are not
// register values: the stage specialization fills them from the tessellation constant buffer.
struct TessControlRuntimeInfo {
    u32 hs_output_cp_stride;   // 36: constant word 1
    u32 input_control_points;  // 40
    u32 output_control_points; // 44
    u32 tess_type;             // 48
    u8 offchip_lds_enabled;    // 52
    // Bytes 53 to 55 are alignment padding before this u32.
    u32 ls_stride;             // 56: constant word 0
    u32 hs_output_base;        // 60: constant word 3
};

struct TessEvalRuntimeInfo {
    u32 hs_output_cp_stride; // 36: constant word 1
    u32 tess_type;           // 40
    u32 topology;            // 44
    u32 partitioning;        // 48
};

struct VertexRuntimeInfo {
    u32 step_rate_0;             // 36
    u32 step_rate_1;             // 40
    u16 base_vertex_sh_offset;   // 44
    u16 base_instance_sh_offset; // 46
    u8 tess_emulated_primitive;  // 48
};

union SwInfo {
    TessControlRuntimeInfo hs_info;
    TessEvalRuntimeInfo ds_info;
    VertexRuntimeInfo vs_info;
    // raw fixes the union at 28 bytes, which is the distance from offset 36 to the hardware part
    // at 64.
    u8 raw[28];
};
static_assert(sizeof(SwInfo) == 28);

// ---- hardware-stage parts (offset 64) ----------------------------------------------------------

struct PsInput {
    u8 param_index;
    u8 use_default;
    u8 flat;
    u8 default_value;
};

struct ColorBufferInfo {
    u32 format;
    AmdGpu::CompMapping swizzle;
};

struct HwFragmentRuntimeInfo {
    u32 ps_input_ena;                             // 64
    u32 ps_input_addr;                            // 68
    u32 num_inputs;                               // 72
    // The 32 four-byte entries run from 76 to 203. color_buffers then fits 8 entries into the 64
    // bytes up to 268, so each ColorBufferInfo is 8 bytes.
    std::array<PsInput, 32> ps_inputs;            // 76
    std::array<ColorBufferInfo, 8> color_buffers; // 204
    u32 z_export_format;                          // 268
    u8 num_samples;                               // 272
    u8 export_flags;                              // 273
    u8 front_face_all_bits;                       // 274
    u8 dual_source_blending;                      // 275
    u8 clip_distance_emulation;                   // 276
    u8 variant;                                   // 277
    // Ending at byte 278 makes this the largest hardware part: 215 bytes, rounded up to 4-byte
    // alignment, gives 216, the size of HwInfo.
    u8 dof_level;                                 // 278

    bool operator==(const HwFragmentRuntimeInfo& other) const;
};

struct HwVertexRuntimeInfo {
    u32 num_outputs;                      // 64
    std::array<OutputMap, 3> outputs;     // 68
    u8 emulate_depth_negative_one_to_one; // 80
    u8 clip_disable;                      // 81
    // Bytes 82 and 83 are padding before this u32.
    u32 clip_plane_mask;                  // 84
    u8 object_motion;                     // 88
};

struct HwGeometryRuntimeInfo {
    u32 num_outputs;                  // 64
    std::array<OutputMap, 3> outputs; // 68
    u32 num_invocations;              // 80
    u32 output_vertices;              // 84
    u32 in_vertex_data_size;          // 88
    u32 out_vertex_data_size;         // 92
    u32 gs_input_primitive;           // 96
    std::array<u32, 4> out_primitive; // 100
    u32 mode;                         // 116
    u64 vs_copy;                      // 120
    u64 vs_copy_size;                 // 128
    u64 vs_copy_hash;                 // 136
};

struct HwExportRuntimeInfo {
    u32 vertex_data_size; // 64
};

struct HwLocalRuntimeInfo {
    u32 ls_stride; // 64
};

struct HwComputeRuntimeInfo {
    u32 shared_memory_size;            // 64
    std::array<u32, 3> workgroup_size; // 68
    std::array<u8, 3> tgid_enable;     // 80
};

union HwInfo {
    HwFragmentRuntimeInfo fs_info;
    HwVertexRuntimeInfo vs_info;
    HwGeometryRuntimeInfo gs_info;
    HwExportRuntimeInfo es_info;
    HwLocalRuntimeInfo ls_info;
    HwComputeRuntimeInfo cs_info;
    // raw fixes the union at 216 bytes, so 64 + 216 gives the full 280.
    u8 raw[216];
};
static_assert(sizeof(HwInfo) == 216);

/// Per-stage facts from the GPU registers (280 bytes; bytes not set are zero).
struct RuntimeInfo {
    SwStage stage;
    HwStage hw_stage;
    u32 fp_denorm_mode32;
    u32 fp_denorm_mode16_64;
    u32 fp_round_mode32;
    u32 fp_round_mode16_64;
    u32 user_sgpr_count;
    u32 input_vgpr_count;
    u32 allocated_vgprs;
    // sw starts at 36, straight after the nine u32 fields above (9 × 4 = 36).
    SwInfo sw;
    HwInfo hw;

    RuntimeInfo() {
        // Zeroing the whole object, padding included, leaves the union bytes outside whichever
        // member gets filled at zero. The trivially-copyable assert below keeps this memset
        // well-defined.
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }
    // This delegates to the zeroing constructor first, so every field except the two stages starts
    // at zero.
    RuntimeInfo(SwStage sw_stage, HwStage hw_stage_) : RuntimeInfo() {
        stage = sw_stage;
        hw_stage = hw_stage_;
    }

    bool HasSameSwInfo(const SwInfo& other) const;
    bool HasSameHwInfo(const HwInfo& other) const;
    bool operator==(const RuntimeInfo& other) const;
};
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);
static_assert(sizeof(RuntimeInfo) == 280);
static_assert(offsetof(RuntimeInfo, sw) == 36);
static_assert(offsetof(RuntimeInfo, hw) == 64);

} // namespace Shader

namespace Shader {
// These layout checks subtract the union base (64 or 36) from the position within RuntimeInfo, so
// a field that moves fails to compile here.
static_assert(offsetof(HwFragmentRuntimeInfo, ps_inputs) == 76 - 64);
static_assert(offsetof(HwFragmentRuntimeInfo, color_buffers) == 204 - 64);
static_assert(offsetof(HwFragmentRuntimeInfo, z_export_format) == 268 - 64);
static_assert(offsetof(HwFragmentRuntimeInfo, dof_level) == 278 - 64);
static_assert(offsetof(HwVertexRuntimeInfo, clip_plane_mask) == 84 - 64);
static_assert(offsetof(HwVertexRuntimeInfo, object_motion) == 88 - 64);
static_assert(offsetof(HwGeometryRuntimeInfo, num_invocations) == 80 - 64);
static_assert(offsetof(HwGeometryRuntimeInfo, mode) == 116 - 64);
static_assert(offsetof(HwGeometryRuntimeInfo, vs_copy_hash) == 136 - 64);
static_assert(offsetof(HwComputeRuntimeInfo, tgid_enable) == 80 - 64);
static_assert(offsetof(TessControlRuntimeInfo, offchip_lds_enabled) == 52 - 36);
static_assert(offsetof(TessControlRuntimeInfo, hs_output_base) == 60 - 36);
static_assert(offsetof(VertexRuntimeInfo, tess_emulated_primitive) == 48 - 36);
} // namespace Shader
