/*
 * Equality for RuntimeInfo compares the shared register fields first. It then compares only the
 * one member of each union that the logical stage and the hardware stage select, so bytes of
 * inactive members never decide the result. Fragment hardware info has its own operator==, which
 * masks some register bits and ignores unused input slots.
 */
#include "shader_recompiler/runtime_info.h"

#include <algorithm>

namespace Shader {

bool HwFragmentRuntimeInfo::operator==(const HwFragmentRuntimeInfo& other) const {
    for (std::size_t i = 0; i < color_buffers.size(); ++i) {
        // Only the low 18 bits of each colour buffer's format word take part, and all eight
        // entries are compared whatever the number of targets in use.
        if ((color_buffers[i].format & 0x3FFFF) != (other.color_buffers[i].format & 0x3FFFF) ||
            !(color_buffers[i].swizzle == other.color_buffers[i].swizzle)) {
            return false;
        }
    }
    // Only the low 16 bits of the two input registers count here.
    if ((ps_input_ena & 0xFFFF) != (other.ps_input_ena & 0xFFFF) ||
        (ps_input_addr & 0xFFFF) != (other.ps_input_addr & 0xFFFF) ||
        num_inputs != other.num_inputs || z_export_format != other.z_export_format) {
        return false;
    }
    if (num_samples != other.num_samples || export_flags != other.export_flags ||
        front_face_all_bits != other.front_face_all_bits ||
        dual_source_blending != other.dual_source_blending ||
        clip_distance_emulation != other.clip_distance_emulation || variant != other.variant ||
        dof_level != other.dof_level) {
        return false;
    }
    // num_inputs has already been found equal, so both sides compare the same prefix, capped at
    // the 32 slots: num_inputs 5 compares 5 × 4 = 20 bytes. PsInput is four u8 fields, so memcmp
    // sees no padding.
    const std::size_t count = std::min<std::size_t>(num_inputs, ps_inputs.size());
    return std::memcmp(ps_inputs.data(), other.ps_inputs.data(), count * sizeof(PsInput)) == 0;
}

bool RuntimeInfo::HasSameSwInfo(const SwInfo& other) const {
    // The switch is on this object's stage only. operator== checks that the stages are equal first
    // and short-circuits, so both unions hold the same member by the time this runs.
    switch (stage) {
    case SwStage::TessellationControl: {
        const auto& a = sw.hs_info;
        const auto& b = other.hs_info;
        return a.hs_output_cp_stride == b.hs_output_cp_stride &&
               a.input_control_points == b.input_control_points &&
               a.output_control_points == b.output_control_points && a.tess_type == b.tess_type &&
               a.offchip_lds_enabled == b.offchip_lds_enabled && a.ls_stride == b.ls_stride &&
               a.hs_output_base == b.hs_output_base;
    }
    case SwStage::TessellationEval: {
        const auto& a = sw.ds_info;
        const auto& b = other.ds_info;
        return a.hs_output_cp_stride == b.hs_output_cp_stride && a.tess_type == b.tess_type &&
               a.topology == b.topology && a.partitioning == b.partitioning;
    }
    case SwStage::Vertex: {
        const auto& a = sw.vs_info;
        const auto& b = other.vs_info;
        return a.step_rate_0 == b.step_rate_0 && a.step_rate_1 == b.step_rate_1 &&
               a.base_vertex_sh_offset == b.base_vertex_sh_offset &&
               a.base_instance_sh_offset == b.base_instance_sh_offset &&
               a.tess_emulated_primitive == b.tess_emulated_primitive;
    }
    // Fragment, Geometry and Compute carry no logical-stage part, so any two of them compare
    // equal.
    default:
        return true;
    }
}

bool RuntimeInfo::HasSameHwInfo(const HwInfo& other) const {
    switch (hw_stage) {
    case HwStage::Fragment:
        return hw.fs_info == other.fs_info;
    case HwStage::Vertex: {
        const auto& a = hw.vs_info;
        const auto& b = other.vs_info;
        return a.num_outputs == b.num_outputs && a.outputs == b.outputs &&
               a.emulate_depth_negative_one_to_one == b.emulate_depth_negative_one_to_one &&
               a.clip_disable == b.clip_disable && a.clip_plane_mask == b.clip_plane_mask &&
               a.object_motion == b.object_motion;
    }
    case HwStage::Geometry: {
        const auto& a = hw.gs_info;
        const auto& b = other.gs_info;
        // A zero num_invocations on either side makes the comparison false, even against an
        // identical copy. The copy shader is matched by vs_copy_hash alone; vs_copy, vs_copy_size,
        // the two vertex data sizes and mode are not compared.
        return a.num_outputs == b.num_outputs && a.outputs == b.outputs && a.num_invocations != 0 &&
               b.num_invocations != 0 && a.num_invocations == b.num_invocations &&
               a.output_vertices == b.output_vertices &&
               a.gs_input_primitive == b.gs_input_primitive && a.out_primitive == b.out_primitive &&
               a.vs_copy_hash == b.vs_copy_hash;
    }
    case HwStage::Export:
        return hw.es_info.vertex_data_size == other.es_info.vertex_data_size;
    case HwStage::Local:
        return hw.ls_info.ls_stride == other.ls_info.ls_stride;
    case HwStage::Compute: {
        const auto& a = hw.cs_info;
        const auto& b = other.cs_info;
        return a.shared_memory_size == b.shared_memory_size &&
               a.workgroup_size == b.workgroup_size && a.tgid_enable == b.tgid_enable;
    }
    // Hull has no compared part, so it falls through to true.
    default:
        return true;
    }
}

bool RuntimeInfo::operator==(const RuntimeInfo& other) const {
    return stage == other.stage && hw_stage == other.hw_stage &&
           fp_denorm_mode32 == other.fp_denorm_mode32 &&
           fp_denorm_mode16_64 == other.fp_denorm_mode16_64 &&
           fp_round_mode32 == other.fp_round_mode32 &&
           fp_round_mode16_64 == other.fp_round_mode16_64 &&
           user_sgpr_count == other.user_sgpr_count && input_vgpr_count == other.input_vgpr_count &&
           allocated_vgprs == other.allocated_vgprs && HasSameSwInfo(other.sw) &&
           HasSameHwInfo(other.hw);
}

} // namespace Shader
