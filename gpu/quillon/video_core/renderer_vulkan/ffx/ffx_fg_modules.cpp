// The frame-generation module table and the permutation look-ups of its two effects.

#include "video_core/renderer_vulkan/ffx/ffx_frame_interpolation.h"
#include "video_core/renderer_vulkan/ffx/ffx_modules.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_debug_view.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_disocclusion_mask.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_field_inpainting.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_game_motion_vector_field.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_inpainting.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_inpainting_pyramid.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_interpolate.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_optical_flow_vector_field.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_reconstruct_and_dilate.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_reconstruct_previous_depth.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_fi_setup.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_of_compute_flow.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_of_filter_flow.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_of_luminance_pyramid.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_of_prepare_luma.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_of_scale_flow.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_of_scd_divergence.h"
#include "video_core/renderer_vulkan/ffx/spirv/fg_of_scd_histogram.h"

// Embeds the SPIR-V word arrays of the frame-generation compute shaders in one table and hands
// them out one pass at a time. The FG_MODULE entries list the frame-interpolation passes first, in
// the order of their pass indices, and then the optical-flow passes. Each effect's look-up
// therefore only checks its pass index and options and adds an offset. Blob turns a table entry
// into the byte pointer, byte size and entry point that pipeline creation takes. The two Wave64
// queries each read one bit of the options.
#define FG_MODULE(name, words)                                                                     \
    { name, words, static_cast<uint32_t>(sizeof(words) / sizeof(words[0])) }

extern "C" {

// Each entry's third field is sizeof(words) / sizeof(words[0]), the element count, which holds
// only while the included names are arrays and not pointers. An entry's position is the look-up
// key: frame-interpolation pass p sits at index p and optical-flow pass p at
// FFX_FRAMEINTERPOLATION_PASS_COUNT + p. Reordering the entries changes which shader each pass
// gets.
const FfxVkEmbeddedSpirv
    FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[FFX_VK_FSR3_3_1_6_FRAMEGEN_MODULE_COUNT] = {
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_reconstruct_and_dilate.spv",
                  FG_FI_RECONSTRUCT_AND_DILATE),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_setup.spv", FG_FI_SETUP),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_reconstruct_previous_depth.spv",
                  FG_FI_RECONSTRUCT_PREVIOUS_DEPTH),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_game_motion_vector_field.spv",
                  FG_FI_GAME_MOTION_VECTOR_FIELD),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_optical_flow_vector_field.spv",
                  FG_FI_OPTICAL_FLOW_VECTOR_FIELD),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_disocclusion_mask.spv",
                  FG_FI_DISOCCLUSION_MASK),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation.spv", FG_FI_INTERPOLATE),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_compute_inpainting_pyramid.spv",
                  FG_FI_INPAINTING_PYRAMID),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_inpainting.spv", FG_FI_INPAINTING),
        FG_MODULE(
            "fsr3_3_1_6_fi_ffx_frameinterpolation_compute_game_vector_field_inpainting_pyramid.spv",
            FG_FI_FIELD_INPAINTING),
        FG_MODULE("fsr3_3_1_6_fi_ffx_frameinterpolation_debug_view.spv", FG_FI_DEBUG_VIEW),
        FG_MODULE("fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv", FG_OF_PREPARE_LUMA),
        FG_MODULE("fsr3_3_1_6_of_ffx_opticalflow_compute_luminance_pyramid.spv",
                  FG_OF_LUMINANCE_PYRAMID),
        FG_MODULE("fsr3_3_1_6_of_ffx_opticalflow_generate_scd_histogram.spv", FG_OF_SCD_HISTOGRAM),
        FG_MODULE("fsr3_3_1_6_of_ffx_opticalflow_compute_scd_divergence.spv", FG_OF_SCD_DIVERGENCE),
        FG_MODULE("fsr3_3_1_6_of_ffx_opticalflow_compute_optical_flow_advanced_pass_v5.spv",
                  FG_OF_COMPUTE_FLOW),
        FG_MODULE("fsr3_3_1_6_of_ffx_opticalflow_filter_optical_flow_pass_v5.spv",
                  FG_OF_FILTER_FLOW),
        FG_MODULE("fsr3_3_1_6_of_ffx_opticalflow_scale_optical_flow_advanced_pass_v5.spv",
                  FG_OF_SCALE_FLOW),
};

namespace {
// Blob does not check the range itself; both callers bound the index first. The output blob is
// value-reset, so any field not set below is zero.
FfxErrorCode Blob(uint32_t index, FfxShaderBlob* out) {
    const FfxVkEmbeddedSpirv& m = FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[index];
    *out = FfxShaderBlob{};
    out->data = reinterpret_cast<const uint8_t*>(m.code);
    // m.words counts 32-bit words, so an array of 1000 words gives a size of 4000 bytes.
    out->size = m.words * 4u;
    // Every module is loaded with this same entry point name.
    out->entryPoint = "CS";
    return FFX_OK;
}
} // namespace

FfxErrorCode ffxVk316FrameInterpolationGetPermutationBlobByIndex(uint32_t pass, uint32_t options,
                                                                 FfxShaderBlob* out) {
    if (!out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Only the single permutation FFX_FRAMEINTERPOLATION_PERMUTATION_OPTIONS is embedded. Any
    // other options value, even one that differs in a single bit, is rejected rather than mapped
    // to a near match.
    if (pass >= FFX_FRAMEINTERPOLATION_PASS_COUNT ||
        options != FFX_FRAMEINTERPOLATION_PERMUTATION_OPTIONS) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    return Blob(pass, out);
}

FfxErrorCode ffxVk316OpticalflowGetPermutationBlobByIndex(uint32_t pass, uint32_t options,
                                                          FfxShaderBlob* out) {
    if (!out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (pass >= FFX_OPTICALFLOW_PASS_COUNT || options != FFX_OPTICALFLOW_PERMUTATION_OPTIONS) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // The optical-flow modules follow the frame-interpolation ones in the table, so optical-flow
    // pass 0 (prepare luma) is table entry FFX_FRAMEINTERPOLATION_PASS_COUNT.
    return Blob(FFX_FRAMEINTERPOLATION_PASS_COUNT + pass, out);
}

FfxErrorCode ffxVk316FrameInterpolationIsWave64(uint32_t options, bool* out) {
    // Reports bit 3 (value 8) of options. A null out is accepted, and the call still returns
    // FFX_OK.
    if (out) {
        *out = (options & 8u) != 0;
    }
    return FFX_OK;
}

FfxErrorCode ffxVk316OpticalflowIsWave64(uint32_t options, bool* out) {
    // Works like the frame-interpolation query above, but reads bit 0 (value 1) of the
    // optical-flow options.
    if (out) {
        *out = (options & 1u) != 0;
    }
    return FFX_OK;
}

} // extern "C"
