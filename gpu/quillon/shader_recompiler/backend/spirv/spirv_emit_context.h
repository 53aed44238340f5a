#pragma once

// The SPIR-V module of one shader program under construction: types, constants, interface
// variables, the push-constant block, shared memory, buffers, images, samplers and the helper
// functions the instruction emitters call. The constructor declares everything; the emitters
// then fill the entry function.

#include <array>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "shader_recompiler/backend/spirv/spirv_module.h"
#include "shader_recompiler/bindings.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

/// Specialization constant ids of the two device addresses a motion-capturing vertex stage
/// reads (64-bit, default 0 = capture off). The pipeline supplies the current values when it is
/// created, so no address is part of the module words.
inline constexpr u32 MotionParamsAddressSpecId = MotionVectors::ParamsAddressSpecId;
inline constexpr u32 MotionPositionsAddressSpecId = MotionVectors::PositionsAddressSpecId;

/// Members of the push-constant block as the shaders see them (`Shader::PushData`).
enum class PushMember : u32 {
    XOffset = 0,
    YOffset = 1,
    XScale = 2,
    YScale = 3,
    UdRegs0 = 4,
    BufOffsets0 = 8,
    MotionParam = 11,
    SceneSize = 12,
};

/// True for a vertex stage that captures positions for object motion vectors (the motion
/// outputs exist only while the motion component has published its buffers).
[[nodiscard]] bool MotionCaptureEnabled(const RuntimeInfo& runtime_info);

/// The storage format of an image descriptor used atomically; stops on formats without one.
[[nodiscard]] spv::ImageFormat GetFormat(const AmdGpu::Image& image);

/// True for a hull stage whose output control points are its input control points (the
/// tessellation constants' output base is 0 and both control-point strides are equal).
[[nodiscard]] bool IsPassthroughHull(const RuntimeInfo& runtime_info);

class EmitContext final : public Module {
public:
    explicit EmitContext(const Profile& profile, const RuntimeInfo& runtime_info, Info& info,
                         Bindings& bindings);
    ~EmitContext();

    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    /// The id of an IR value: an instruction's recorded result, or a constant for an immediate.
    [[nodiscard]] Id Def(const IR::Value& value);

    /// A module-scope variable of `type` in `storage`, optionally a built-in, added to the
    /// entry point's interface list.
    Id DefineVariable(Id type, std::optional<spv::BuiltIn> builtin, spv::StorageClass storage,
                      std::optional<Id> initializer = std::nullopt);
    /// A 32-bit input or output variable decorated with a location.
    Id DefineInput(Id type, std::optional<u32> location = std::nullopt);
    Id DefineOutput(Id type, std::optional<u32> location = std::nullopt);

    Id ConstU32(u32 value) {
        return Constant(U32[1], value);
    }
    Id ConstS32(s32 value) {
        return Constant(S32[1], value);
    }
    Id ConstF32(f32 value) {
        return Constant(F32[1], value);
    }
    Id ConstU64(u64 value) {
        return Constant(U64, value);
    }
    /// A vector constant of two to four components.
    template <typename... Args>
    requires(sizeof...(Args) >= 2 && sizeof...(Args) <= 4) Id ConstU32x(Args... values) {
        return ConstantComposite(U32[sizeof...(Args)], ConstU32(static_cast<u32>(values))...);
    }
    template <typename... Args>
    requires(sizeof...(Args) >= 2 && sizeof...(Args) <= 4) Id ConstF32x(Args... values) {
        return ConstantComposite(F32[sizeof...(Args)], ConstF32(static_cast<f32>(values))...);
    }
    Id ConstS32x(std::span<const s32> values);

    /// Loads member `member` (component `component` of a vector member) of the push block.
    Id PushMemberU32(PushMember member, u32 component);
    Id PushMemberF32(PushMember member);

    /// The subgroup invocation id input, declared on first use when the info did not ask for it.
    Id SubgroupLocalInvocationId();

    /// Loads dword `index` of the flat buffer.
    Id EmitFlatbufferLoad(Id index);

    /// One declared storage buffer (one per buffer of the Info, in Info order).
    struct BufferSpv {
        Id id;
        Id pointer_type;
    };
    struct BufferDefinition {
        u32 binding{};
        BufferType buffer_type{};
        Id offset;
        Id offset_dwords;
        Id offset_words;
        Id offset_qwords;
        BufferSpv u8_view;
        BufferSpv u16_view;
        BufferSpv u32_view;
        BufferSpv f32_view;
        BufferSpv u64_view;
    };

    struct TextureDefinition {
        const std::array<Id, 5>* data_types{};
        Id id;
        Id sampled_type;
        Id pointer_type;
        Id image_type;
        AmdGpu::ImageType view_type{};
        bool is_integer{};
        bool is_storage{};
        bool is_mip_storage{};
    };

    /// One location-numbered input or output variable.
    struct SpirvAttribute {
        std::array<Id, 3> id{};
        Id pointer_type;
        Id component_type;
        u32 num_components{};
        bool is_integer{};
        bool is_loaded{};
        bool is_array{};
    };

    [[nodiscard]] SpirvAttribute GetAttributeInfo(AmdGpu::NumberFormat format, Id id,
                                                  u32 num_components, bool output,
                                                  bool loaded = false, bool array = false);

    /// Computes the per-vertex values of AMD explicit fragment inputs (inside main).
    void DefineAmdPerVertexAttribs();
    /// Computes the flat workgroup index (inside main).
    void DefineWorkgroupIndex();
    /// Loads the buffers' sub-alignment offsets from the push block (inside main).
    void DefineBufferProperties();

    const Profile& profile;
    const RuntimeInfo& runtime_info;
    Info& info;
    Bindings& bindings;
    HwStage stage;
    SwStage l_stage;

    /// Label of the SPIR-V block being filled.
    Id current_label;
    /// For each IR block's label: the label of the SPIR-V block that ends it.
    tsl::robin_map<u32, u32> block_exit_labels;
    boost::container::small_vector<Id, 16> interfaces;
    /// Set by emitters whose instructions need a capability the info does not record.
    bool uses_group_vote{};
    /// The IR phis in the order their SPIR-V phis were created (for the operand patching).
    std::vector<IR::Inst*> phis;

    // ---- Types -------------------------------------------------------------------------------
    Id void_id;
    Id U8;
    Id S8;
    Id U16;
    Id S16;
    Id U64;
    std::array<Id, 5> F16{};
    std::array<Id, 5> F32{};
    std::array<Id, 5> F64{};
    std::array<Id, 5> S32{};
    std::array<Id, 5> U32{};
    std::array<Id, 5> U1{};

    Id full_result_i32x2;
    Id full_result_u32x2;
    Id frexp_result_f32;
    Id frexp_result_f64;

    Id input_f32;
    Id input_u32;
    Id input_s32;
    Id output_f32;
    Id output_u32;
    Id output_s32;
    Id physical_pointer_type_u32;

    // ---- Constants ---------------------------------------------------------------------------
    Id true_value;
    Id false_value;
    Id u8_one_value;
    Id u8_zero_value;
    Id u16_zero_value;
    Id u32_one_value;
    Id u32_zero_value;
    Id f32_zero_value;
    Id u64_one_value;
    Id u64_zero_value;
    Id pi_x2;

    // ---- Built-ins and interface variables --------------------------------------------------
    Id workgroup_id;
    Id num_workgroups_id;
    Id workgroup_index_id;
    Id local_invocation_id;
    Id local_invocation_index;
    Id invocation_id;
    Id patch_vertices;
    Id vertex_index;
    Id instance_id;
    Id base_vertex;
    Id base_instance;
    Id push_data_block;
    Id primitive_id;
    Id tess_coord;
    Id clip_distances;
    Id cull_distances;
    Id point_size;
    Id layer;
    Id viewport_index;
    Id frag_coord;
    Id front_facing;
    Id sample_id;
    Id sample_mask_in;
    Id sample_mask_out;
    Id helper_invocation;
    Id frag_depth;
    Id frag_stencil_ref;
    Id subgroup_local_invocation_id;
    Id subgroup_lt_mask;
    Id output_position;
    Id bary_coord_smooth;
    Id bary_coord_smooth_centroid;
    Id bary_coord_smooth_sample;
    Id bary_coord_nopersp;
    Id bary_coord_nopersp_sample;
    Id bary_coord_pull_model;
    Id gl_in;
    Id input_attr_array;
    Id output_attr_array;
    Id tess_level_outer;
    Id tess_level_inner;
    /// Patch variables of the tessellation stages (by generic patch index).
    std::array<Id, 30> patches{};

    // Motion vectors.
    Id motion_cur_output;
    Id motion_prev_output;
    Id motion_cur_input;
    Id motion_prev_input;
    Id motion_vector_output;
    Id motion_params_address;
    Id motion_positions_address;

    std::array<SpirvAttribute, 32> input_params{};
    std::array<SpirvAttribute, 32> output_params{};
    std::array<SpirvAttribute, IR::NumRenderTargets> frag_outputs{};

    // ---- Resources ---------------------------------------------------------------------------
    Id shared_memory_u16;
    Id shared_memory_u32;
    Id shared_memory_u64;
    Id shared_u16;
    Id shared_u32;
    Id shared_u64;
    /// The shared-memory widths alias (more than one width is used).
    bool shared_memory_aliased{};

    boost::container::small_vector<BufferDefinition, 16> buffers;
    boost::container::small_vector<TextureDefinition, 8> images;
    boost::container::small_vector<Id, 4> samplers;
    Id sampler_type;
    Id sampler_pointer_type;
    Id image_u32;
    Id image_f32;
    u32 flatbuf_index{~0u};
    u32 bda_pagetable_index{~0u};
    u32 fault_buffer_index{~0u};

    // ---- Helper functions --------------------------------------------------------------------
    Id uf11_to_f32;
    Id f32_to_uf11;
    Id uf10_to_f32;
    Id f32_to_uf10;
    Id get_bda_pointer;
    Id read_const;
    Id read_const_dynamic;
    Id read_const_masked;

private:
    void DefineArithmeticTypes();
    void DefineInterfaces();
    void DefinePushDataBlock();
    void DefineInputs();
    void DefineOutputs();
    void DefineVertexBlock();
    void DefineSharedMemory();
    void DefineBuffers();
    void DefineImagesAndSamplers();
    void DefineFunctions();
    void DefineMotionInterfaces();

    std::pair<Id, Id> DefineBuffer(bool is_written, bool is_coherent, u32 elem_shift,
                                   BufferType buffer_type, Id data_type);
    Id DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name);
    Id DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name);
    Id DefineGetBdaPointer();
    Id DefineReadConst(bool dynamic);
    Id DefineReadConstMasked();
    /// The guest address of dword `offset` of the table at `base` (low word first), as u64.
    Id ConstAddress(Id base, Id offset);

    boost::container::small_vector<Id, 16> decorated_arrays;
};

} // namespace Shader::Backend::SPIRV
