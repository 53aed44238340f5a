// The FSR 3.1 upscaler effect: a temporal upscaler driven entirely through a backend interface.
// Each dispatch prepares the inputs (dilated depth and motion, luminance, the reconstructed
// previous depth), measures exposure, shading change, reactivity and luminance instability at
// the render size, then accumulates the jittered samples into an output-size history along the
// motion and writes the output, optionally through RCAS sharpening.
//
// Conventions: colour pixel p of the render image holds the scene at render-pixel position
// p + 0.5 - jitter; motion vectors point from the current position to the previous one, in
// render pixels (output pixels with display-resolution motion) after the motion-vector scale.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>

#include "video_core/renderer_vulkan/ffx/ffx_effect_util.h"
#include "video_core/renderer_vulkan/ffx/ffx_min.h"

namespace {

// Pass indices are also the permutation-blob indices passed to fpGetPermutationBlobByIndex and the
// indices into kPassNames and the per-pass arrays of Internal. This is not the dispatch order:
// ShadingChange (3) is scheduled before ShadingChangePyramid (2).
enum Pass : uint32_t {
    PrepareInputs = 0,
    LumaPyramid = 1,
    ShadingChangePyramid = 2,
    ShadingChange = 3,
    PrepareReactivity = 4,
    LumaInstability = 5,
    Accumulate = 6,
    AccumulateSharpen = 7,
    Rcas = 8,
    PassCount = 9,
};

// Indexed by Pass; each name becomes FfxPipelineDescription::name when that pass's pipeline is
// created.
constexpr const char* kPassNames[PassCount] = {
    "FSR3-PREPARE-INPUTS", "FSR3-LUMA-PYRAMID",       "FSR3-SHADING-CHANGE-PYRAMID",
    "FSR3-SHADING-CHANGE", "FSR3-PREPARE-REACTIVITY", "FSR3-LUMA-INSTABILITY",
    "FSR3-ACCUMULATE",     "FSR3-ACCUM_SHARP",        "FSR3-RCAS",
};

/// The constant buffer every pass binds (std140, see fsr3_common.glsl).
struct Constants {
    // The field order and sizes are the buffer layout: 16 words of two-component vectors, 8
    // floats, 6 uints and 2 padding words make 32 words.
    int32_t render_size[2];
    int32_t upscale_size[2];
    int32_t max_render_size[2];
    int32_t previous_render_size[2];
    float jitter[2];
    float previous_jitter[2];
    float motion_vector_scale[2];
    float downscale_factor[2];
    float camera_near;
    float camera_far;
    float tan_half_fov;
    float view_space_to_meters;
    float pre_exposure;
    float previous_pre_exposure;
    float frame_time;
    float sharpness;
    // Holds only the low seven bits of the context flags (masked with 0x7F at dispatch).
    uint32_t flags;
    // 1 on the first dispatch after creation and whenever the caller asks for a reset; the
    // previous-frame values below then repeat the current frame's values.
    uint32_t reset;
    uint32_t frame_index;
    // 2 when auto exposure is enabled, else 1 when the caller passed an exposure image, else 0
    // (the bound exposure image is then the unit-exposure fallback).
    uint32_t exposure_source;
    uint32_t has_reactive;
    uint32_t has_transparency;
    uint32_t pad[2];
};
// Keeps the struct at 128 bytes; staging uses sizeof(Constants), so any change to the fields must
// keep this size or change the shader side to match.
static_assert(sizeof(Constants) == 128);

/// What a pass binding names: one of the dispatch's or the effect's resources.
enum class Slot : uint8_t {
    // Never a valid binding: MapSlots fails creation for it and Resolve gives index 0 for it.
    Unknown,
    Color,
    Depth,
    Motion,
    Exposure,
    Reactive,
    Transparency,
    DilatedDepth,
    DilatedMotion,
    PreviousDepth,
    CurrentLuma,
    PreviousLuma,
    AutoExposure,
    ShadingChange,
    ShadingChangeHalf,
    Reactivity,
    Instability,
    PreviousInstability,
    PreviousHistory,
    CurrentHistory,
    Output,
};

// Owned through FfxFsr3UpscalerContext::internal from a successful create until destroy.
struct Internal {
    // A copy of the caller's description, so the backend interface used by every later call lives
    // here.
    FfxFsr3UpscalerContextDescription desc{};
    // Effect id from fpCreateBackendContext, passed with every resource, pipeline and job call.
    uint32_t effect = 0;
    // Lets DestroyAll tear down the backend context only when creation reached it.
    bool backend_created = false;
    // Array of PassCount states, allocated before the backend context.
    FfxPipelineState* pipelines = nullptr; // PassCount states
    // True only for pipelines fpCreatePipeline made, so DestroyAll never destroys an unbuilt
    // state.
    bool pipeline_made[PassCount]{};
    // Filled by MapSlots at creation and read by Schedule on every dispatch; a binding count never
    // exceeds FFX_MAX_JOB_TEXTURES because MapSlots rejects larger ones.
    Slot srv_slots[PassCount][FFX_MAX_JOB_TEXTURES]{};
    Slot uav_slots[PassCount][FFX_MAX_JOB_TEXTURES]{};
    // Ping-pong pair: history[current] is written this frame, history[current ^ 1] holds the
    // previous frame's result.
    FfxResourceInternal history[2]{};
    FfxResourceInternal luma[2]{};
    FfxResourceInternal instability[2]{};
    FfxResourceInternal shading_change{};
    FfxResourceInternal shading_change_half{};
    FfxResourceInternal reactivity{};
    FfxResourceInternal auto_exposure{};
    // Cleared to 1 on every dispatch and bound when the caller gives no exposure image.
    FfxResourceInternal unit_exposure{};
    // Cleared to 0 on every dispatch and bound for a missing reactive or transparency mask.
    FfxResourceInternal zero{};
    // Flips between 0 and 1 only after a dispatch succeeds.
    uint32_t current = 0; // index of the images written this frame
    // Sent as frame_index and incremented after each successful dispatch.
    uint32_t frame = 0;
    // False until the first successful dispatch, which therefore always runs as a reset.
    bool has_history = false;
    FfxFloatCoords2D previous_jitter{};
    float previous_pre_exposure = 1.0f;
    FfxDimensions2D previous_render{};
};

// Returns the interface stored inside desc; every backend call passes this same object as its own
// first argument.
FfxInterface& Itf(Internal* c) {
    return c->desc.backendInterface;
}

// Messages reach the callback only when debug checking was enabled and a callback was given.
void Message(Internal* c, uint32_t type, const wchar_t* text) {
    if ((c->desc.flags & FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING) && c->desc.fpMessage) {
        c->desc.fpMessage(type, text);
    }
}

// A zero width or height becomes 1 so every image can be created.
FfxErrorCode CreateImage(Internal* c, const wchar_t* name, uint32_t format, uint32_t w, uint32_t h,
                         FfxResourceInternal& out) {
    const FfxCreateResourceDescription d =
        FfxEffect::UavTexture2D(format, std::max(w, 1u), std::max(h, 1u), name);
    return Itf(c).fpCreateResource(&Itf(c), &d, c->effect, &out);
}

// Works on a partly built context: only pipelines marked made, resources with a nonzero index and
// a created backend context are destroyed. Indices and the flag are reset, so a second call
// destroys nothing again.
void DestroyAll(Internal* c) {
    FfxInterface& itf = Itf(c);
    if (c->pipelines) {
        for (uint32_t i = 0; i < PassCount; ++i) {
            if (c->pipeline_made[i] && itf.fpDestroyPipeline) {
                itf.fpDestroyPipeline(&itf, &c->pipelines[i]);
            }
        }
        delete[] c->pipelines;
        c->pipelines = nullptr;
    }
    FfxResourceInternal* all[] = {&c->history[0],     &c->history[1],          &c->luma[0],
                                  &c->luma[1],        &c->instability[0],      &c->instability[1],
                                  &c->shading_change, &c->shading_change_half, &c->reactivity,
                                  &c->auto_exposure,  &c->unit_exposure,       &c->zero};
    for (FfxResourceInternal* r : all) {
        // Index 0 means no resource throughout this file: the fallbacks, Resolve and Schedule all
        // rely on it.
        if (r->internalIndex != 0 && itf.fpDestroyResource) {
            itf.fpDestroyResource(&itf, *r, c->effect);
        }
        r->internalIndex = 0;
    }
    if (c->backend_created && itf.fpDestroyBackendContext) {
        itf.fpDestroyBackendContext(&itf, c->effect);
    }
    c->backend_created = false;
}

// This dispatch's registered ids of the caller's images, or the effect's fallback images for the
// optional ones.
struct DispatchResources {
    FfxResourceInternal color, depth, motion, exposure, reactive, transparency, dilated_depth,
        dilated_motion, previous_depth, output;
};

struct SlotName {
    const wchar_t* name;
    Slot slot;
};

// Read (r_) and write (rw_) names of one resource map to the same slot, since one pass writes what
// a later pass reads. r_rcas_input is the history image written this frame, which RCAS reads after
// AccumulateSharpen.
constexpr SlotName kSlotNames[] = {
    {L"r_input_color_jittered", Slot::Color},
    {L"r_input_depth", Slot::Depth},
    {L"r_input_motion_vectors", Slot::Motion},
    {L"r_input_exposure", Slot::Exposure},
    {L"r_reactive_mask", Slot::Reactive},
    {L"r_transparency_and_composition_mask", Slot::Transparency},
    {L"r_dilated_depth", Slot::DilatedDepth},
    {L"rw_dilated_depth", Slot::DilatedDepth},
    {L"r_dilated_motion_vectors", Slot::DilatedMotion},
    {L"rw_dilated_motion_vectors", Slot::DilatedMotion},
    {L"r_reconstructed_previous_nearest_depth", Slot::PreviousDepth},
    {L"rw_reconstructed_previous_nearest_depth", Slot::PreviousDepth},
    {L"r_current_luma", Slot::CurrentLuma},
    {L"rw_current_luma", Slot::CurrentLuma},
    {L"r_previous_luma", Slot::PreviousLuma},
    {L"r_auto_exposure", Slot::AutoExposure},
    {L"rw_auto_exposure", Slot::AutoExposure},
    {L"r_shading_change", Slot::ShadingChange},
    {L"rw_shading_change", Slot::ShadingChange},
    {L"r_shading_change_half", Slot::ShadingChangeHalf},
    {L"rw_shading_change_half", Slot::ShadingChangeHalf},
    {L"r_reactivity", Slot::Reactivity},
    {L"rw_reactivity", Slot::Reactivity},
    {L"r_luma_instability", Slot::Instability},
    {L"rw_luma_instability", Slot::Instability},
    {L"r_previous_luma_instability", Slot::PreviousInstability},
    {L"r_history", Slot::PreviousHistory},
    {L"rw_history", Slot::CurrentHistory},
    {L"r_rcas_input", Slot::CurrentHistory},
    {L"rw_upscaled_output", Slot::Output},
};

// Linear scan with wcscmp; the first matching name wins and an unlisted name gives Unknown. Only
// called at creation.
Slot SlotOf(const wchar_t* name) {
    for (const SlotName& s : kSlotNames) {
        if (std::wcscmp(s.name, name) == 0) {
            return s.slot;
        }
    }
    return Slot::Unknown;
}

// Current and previous images are chosen by c->current. Example: with current 0, CurrentLuma is
// luma[0] and PreviousLuma luma[1]; after a successful dispatch current is 1, so the luma[0] just
// written becomes the previous one.
FfxResourceInternal Resolve(Internal* c, const DispatchResources& r, Slot slot) {
    const uint32_t cur = c->current;
    const uint32_t prev = cur ^ 1u;
    switch (slot) {
    case Slot::Color:
        return r.color;
    case Slot::Depth:
        return r.depth;
    case Slot::Motion:
        return r.motion;
    case Slot::Exposure:
        return r.exposure;
    case Slot::Reactive:
        return r.reactive;
    case Slot::Transparency:
        return r.transparency;
    case Slot::DilatedDepth:
        return r.dilated_depth;
    case Slot::DilatedMotion:
        return r.dilated_motion;
    case Slot::PreviousDepth:
        return r.previous_depth;
    case Slot::CurrentLuma:
        return c->luma[cur];
    case Slot::PreviousLuma:
        return c->luma[prev];
    case Slot::AutoExposure:
        return c->auto_exposure;
    case Slot::ShadingChange:
        return c->shading_change;
    case Slot::ShadingChangeHalf:
        return c->shading_change_half;
    case Slot::Reactivity:
        return c->reactivity;
    case Slot::Instability:
        return c->instability[cur];
    case Slot::PreviousInstability:
        return c->instability[prev];
    case Slot::PreviousHistory:
        return c->history[prev];
    case Slot::CurrentHistory:
        return c->history[cur];
    case Slot::Output:
        return r.output;
    case Slot::Unknown:
        break;
    }
    // Index 0, which Schedule rejects with FFX_ERROR_INVALID_ARGUMENT.
    return {0};
}

// Names each binding of a pass's pipeline once, at creation; false for a name no resource has.
bool MapSlots(Internal* c, uint32_t pass) {
    // Rejects pipelines with more textures than the slot arrays hold, or with any buffer binding,
    // since Schedule binds textures only.
    const FfxPipelineState& p = c->pipelines[pass];
    if (p.srvTextureCount > FFX_MAX_JOB_TEXTURES || p.uavTextureCount > FFX_MAX_JOB_TEXTURES ||
        p.srvBufferCount != 0 || p.uavBufferCount != 0) {
        return false;
    }
    for (uint32_t i = 0; i < p.srvTextureCount; ++i) {
        c->srv_slots[pass][i] = SlotOf(p.srvTextureBindings[i].name);
        if (c->srv_slots[pass][i] == Slot::Unknown) {
            return false;
        }
    }
    for (uint32_t i = 0; i < p.uavTextureCount; ++i) {
        c->uav_slots[pass][i] = SlotOf(p.uavTextureBindings[i].name);
        if (c->uav_slots[pass][i] == Slot::Unknown) {
            return false;
        }
    }
    return true;
}

// Queues a barrier job and then the pass's compute job, binding each texture through the slots
// mapped at creation and the one staged constant buffer.
FfxErrorCode Schedule(Internal* c, const DispatchResources& r, Pass pass,
                      const FfxConstantBuffer& cb, uint32_t gx, uint32_t gy) {
    FfxInterface& itf = Itf(c);
    const FfxPipelineState& p = c->pipelines[pass];
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_BARRIER;
    job.barrierDescriptor.barrierType = 1;
    if (const FfxErrorCode rc = itf.fpScheduleGpuJob(&itf, &job); rc != FFX_OK) {
        return rc;
    }
    job = {};
    job.jobType = FFX_GPU_JOB_COMPUTE;
    FfxComputeJobDescription& cj = job.computeJobDescriptor;
    cj.pipeline = const_cast<FfxPipelineState*>(&p);
    // Zero group counts become 1.
    cj.dimensions[0] = std::max(gx, 1u);
    cj.dimensions[1] = std::max(gy, 1u);
    cj.dimensions[2] = 1;
    for (uint32_t i = 0; i < p.srvTextureCount; ++i) {
        cj.srvTextures[i] = {Resolve(c, r, c->srv_slots[pass][i]), 0};
        // A zero index means a slot resolved to no resource; the barrier job is already queued and
        // stays in the queue.
        if (cj.srvTextures[i].resource.internalIndex == 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    for (uint32_t i = 0; i < p.uavTextureCount; ++i) {
        cj.uavTextures[i] = {Resolve(c, r, c->uav_slots[pass][i]), 0};
        if (cj.uavTextures[i].resource.internalIndex == 0) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    cj.srvTextureCount = p.srvTextureCount;
    cj.uavTextureCount = p.uavTextureCount;
    cj.cbCount = p.constCount;
    // Every constant-buffer binding of the pass gets the same staged buffer.
    for (uint32_t i = 0; i < p.constCount; ++i) {
        cj.cbs[i] = cb;
    }
    return itf.fpScheduleGpuJob(&itf, &job);
}

// All four channels of the clear colour get the same value.
FfxErrorCode ScheduleClear(Internal* c, FfxResourceInternal target, float value) {
    FfxGpuJobDescription job{};
    job.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
    job.clearJobDescriptor.target = target;
    for (float& v : job.clearJobDescriptor.color) {
        v = value;
    }
    return Itf(c).fpScheduleGpuJob(&Itf(c), &job);
}

} // namespace

extern "C" {

// Every function checked here is called unconditionally later; fpGetPermutationBlobByIndex,
// fpDestroyBackendContext and fpGetEffectGpuMemoryUsage are optional and tested where used.
FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* d) {
    if (!context || !d) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Cleared first so the handle is null after any failed create.
    context->internal = nullptr;
    const FfxInterface& itf = d->backendInterface;
    if (!itf.fpCreateBackendContext || !itf.fpCreateResource || !itf.fpCreatePipeline ||
        !itf.fpScheduleGpuJob || !itf.fpExecuteGpuJobs || !itf.fpRegisterResource ||
        !itf.fpUnregisterResources || !itf.fpStageConstantBufferData || !itf.fpDestroyResource ||
        !itf.fpDestroyPipeline) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    if (d->maxRenderSize.width == 0 || d->maxRenderSize.height == 0 ||
        d->maxUpscaleSize.width == 0 || d->maxUpscaleSize.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    auto* c = new (std::nothrow) Internal();
    if (!c) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    // The description is copied whole, including the backend interface and the message callback.
    c->desc = *d;
    c->pipelines = new (std::nothrow) FfxPipelineState[PassCount]{};
    if (!c->pipelines) {
        delete c;
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    FfxInterface& bi = Itf(c);
    FfxErrorCode rc = bi.fpCreateBackendContext(&bi, &c->effect);
    if (rc != FFX_OK) {
        DestroyAll(c);
        delete c;
        return rc;
    }
    c->backend_created = true;
    // Stops at the first failure; pipeline_made records exactly which states need destroying.
    for (uint32_t i = 0; i < PassCount && rc == FFX_OK; ++i) {
        FfxPipelineDescription pd{};
        pd.contextFlags = d->flags;
        pd.name = kPassNames[i];
        // AccumulateSharpen asks for the other passes' options plus bit 5 (39 = 7 | 32).
        pd.permutationOptions = i == AccumulateSharpen ? 39u : 7u;
        FfxShaderBlob blob{};
        const FfxShaderBlob* blob_ptr = nullptr;
        // When the interface has no blob lookup or the lookup fails, a null blob is passed and
        // fpCreatePipeline decides.
        if (bi.fpGetPermutationBlobByIndex &&
            bi.fpGetPermutationBlobByIndex(i, pd.permutationOptions, &blob) == FFX_OK) {
            blob_ptr = &blob;
        }
        rc = bi.fpCreatePipeline(&bi, blob_ptr, &pd, c->effect, &c->pipelines[i]);
        c->pipeline_made[i] = rc == FFX_OK;
        // A pipeline with a binding name missing from kSlotNames fails creation here, not at
        // dispatch.
        if (rc == FFX_OK && !MapSlots(c, i)) {
            rc = FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    const uint32_t rw = d->maxRenderSize.width;
    const uint32_t rh = d->maxRenderSize.height;
    const uint32_t ow = d->maxUpscaleSize.width;
    const uint32_t oh = d->maxUpscaleSize.height;
    // History is at the maximum upscale size, the rest at the maximum render size; the half image
    // rounds up, e.g. rw 1279 gives (1279 + 1) / 2 = 640.
    struct Make {
        const wchar_t* name;
        uint32_t format;
        uint32_t w, h;
        FfxResourceInternal* out;
    } makes[] = {
        {L"FSR3UPSCALER_History1", FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, ow, oh, &c->history[0]},
        {L"FSR3UPSCALER_History2", FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, ow, oh, &c->history[1]},
        {L"FSR3UPSCALER_Luma1", FFX_SURFACE_FORMAT_R16_FLOAT, rw, rh, &c->luma[0]},
        {L"FSR3UPSCALER_Luma2", FFX_SURFACE_FORMAT_R16_FLOAT, rw, rh, &c->luma[1]},
        {L"FSR3UPSCALER_LumaInstability1", FFX_SURFACE_FORMAT_R16_FLOAT, rw, rh,
         &c->instability[0]},
        {L"FSR3UPSCALER_LumaInstability2", FFX_SURFACE_FORMAT_R16_FLOAT, rw, rh,
         &c->instability[1]},
        {L"FSR3UPSCALER_ShadingChange", FFX_SURFACE_FORMAT_R16_FLOAT, rw, rh, &c->shading_change},
        {L"FSR3UPSCALER_ShadingChangeHalf", FFX_SURFACE_FORMAT_R16_FLOAT, (rw + 1) / 2,
         (rh + 1) / 2, &c->shading_change_half},
        {L"FSR3UPSCALER_Reactivity", FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, rw, rh, &c->reactivity},
        {L"FSR3UPSCALER_AutoExposure", FFX_SURFACE_FORMAT_R32_FLOAT, 1, 1, &c->auto_exposure},
        {L"FSR3UPSCALER_UnitExposure", FFX_SURFACE_FORMAT_R32_FLOAT, 1, 1, &c->unit_exposure},
        {L"FSR3UPSCALER_Zero", FFX_SURFACE_FORMAT_R16_FLOAT, 1, 1, &c->zero},
    };
    // Skipped entirely when a pipeline already failed.
    for (const Make& m : makes) {
        if (rc != FFX_OK) {
            break;
        }
        rc = CreateImage(c, m.name, m.format, m.w, m.h, *m.out);
    }
    // Any failure undoes everything made so far and leaves context->internal null.
    if (rc != FFX_OK) {
        Message(c, FFX_MESSAGE_TYPE_ERROR,
                L"the upscaler could not create its pipelines or images");
        DestroyAll(c);
        delete c;
        return rc;
    }
    context->internal = c;
    return FFX_OK;
}

// Describes, at the maximum render size, the three images the caller must create and pass to each
// dispatch as dilatedDepth, dilatedMotionVectors and reconstructedPrevNearestDepth.
FfxErrorCode
ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext* context,
                                             FfxFsr3UpscalerSharedResourceDescriptions* out) {
    if (!context || !context->internal || !out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const Internal* c = static_cast<Internal*>(context->internal);
    FfxEffect::DescribeSharedDepthAndMotion(
        *out, c->desc.maxRenderSize, L"FSR3UPSCALER_ReconstructedPrevNearestDepth",
        L"FSR3UPSCALER_DilatedDepth", L"FSR3UPSCALER_DilatedVelocity");
    return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* d) {
    if (!context || !context->internal || !d) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Internal* c = static_cast<Internal*>(context->internal);
    // The command list is needed by the execute and unregister calls.
    if (!d->commandList) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxDimensions2D rs = d->renderSize;
    const FfxDimensions2D os = d->upscaleSize;
    // Sizes must be nonzero and within the maximum sizes the images were created for.
    if (rs.width == 0 || rs.height == 0 || os.width == 0 || os.height == 0 ||
        rs.width > c->desc.maxRenderSize.width || rs.height > c->desc.maxRenderSize.height ||
        os.width > c->desc.maxUpscaleSize.width || os.height > c->desc.maxUpscaleSize.height) {
        Message(c, FFX_MESSAGE_TYPE_ERROR, L"render or upscale size outside the context's sizes");
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // Exposure, reactive and transparency images are optional; every other input and output is
    // required.
    if (!d->color.resource || !d->depth.resource || !d->motionVectors.resource ||
        !d->output.resource || !d->dilatedDepth.resource || !d->dilatedMotionVectors.resource ||
        !d->reconstructedPrevNearestDepth.resource) {
        Message(c, FFX_MESSAGE_TYPE_ERROR, L"a required resource is missing");
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // The negated comparison also rejects NaN, which fails every comparison.
    if (!(d->preExposure > 0.0f) || !std::isfinite(d->preExposure)) {
        Message(c, FFX_MESSAGE_TYPE_ERROR, L"pre-exposure must be a positive number");
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Only a warning: the value still goes into tan_half_fov.
    if (!std::isfinite(d->cameraFovAngleVertical) || d->cameraFovAngleVertical <= 0.0f) {
        Message(c, FFX_MESSAGE_TYPE_WARNING, L"vertical field of view is not usable");
    }
    FfxInterface& itf = Itf(c);
    DispatchResources r{};
    FfxErrorCode rc = FFX_OK;
    // A missing image yields the fallback; after a failed registration, later calls skip
    // registering and return index 0.
    auto reg = [&](const FfxResource& in, FfxResourceInternal fallback) {
        if (!in.resource) {
            return fallback;
        }
        FfxResourceInternal id{};
        if (rc == FFX_OK) {
            rc = itf.fpRegisterResource(&itf, &in, c->effect, &id);
        }
        return id;
    };
    r.color = reg(d->color, {});
    r.depth = reg(d->depth, {});
    r.motion = reg(d->motionVectors, {});
    r.exposure = reg(d->exposure, c->unit_exposure);
    r.reactive = reg(d->reactive, c->zero);
    r.transparency = reg(d->transparencyAndComposition, c->zero);
    r.dilated_depth = reg(d->dilatedDepth, {});
    r.dilated_motion = reg(d->dilatedMotionVectors, {});
    r.previous_depth = reg(d->reconstructedPrevNearestDepth, {});
    r.output = reg(d->output, {});
    const bool auto_exposure = (c->desc.flags & FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE) != 0;
    // The first dispatch after creation always resets.
    const bool reset = d->reset != 0 || !c->has_history;

    Constants k{};
    k.render_size[0] = static_cast<int32_t>(rs.width);
    k.render_size[1] = static_cast<int32_t>(rs.height);
    k.upscale_size[0] = static_cast<int32_t>(os.width);
    k.upscale_size[1] = static_cast<int32_t>(os.height);
    k.max_render_size[0] = static_cast<int32_t>(c->desc.maxRenderSize.width);
    k.max_render_size[1] = static_cast<int32_t>(c->desc.maxRenderSize.height);
    // On reset the previous render size, jitter and pre-exposure repeat the current ones, so no
    // stale values reach the shaders.
    const FfxDimensions2D prev_rs = reset ? rs : c->previous_render;
    k.previous_render_size[0] = static_cast<int32_t>(prev_rs.width);
    k.previous_render_size[1] = static_cast<int32_t>(prev_rs.height);
    k.jitter[0] = d->jitterOffset.x;
    k.jitter[1] = d->jitterOffset.y;
    k.previous_jitter[0] = reset ? d->jitterOffset.x : c->previous_jitter.x;
    k.previous_jitter[1] = reset ? d->jitterOffset.y : c->previous_jitter.y;
    k.motion_vector_scale[0] = d->motionVectorScale.x;
    k.motion_vector_scale[1] = d->motionVectorScale.y;
    // Render size over output size, e.g. 1280 / 1920 = 0.667.
    k.downscale_factor[0] = static_cast<float>(rs.width) / static_cast<float>(os.width);
    k.downscale_factor[1] = static_cast<float>(rs.height) / static_cast<float>(os.height);
    k.camera_near = d->cameraNear;
    k.camera_far = d->cameraFar;
    // E.g. a 1.0472 radian (60 degree) field of view gives tan(0.5236) = 0.577.
    k.tan_half_fov = std::tan(0.5f * d->cameraFovAngleVertical);
    // Zero, negative or NaN factors become 1.
    k.view_space_to_meters = d->viewSpaceToMetersFactor > 0.0f ? d->viewSpaceToMetersFactor : 1.0f;
    k.pre_exposure = d->preExposure;
    k.previous_pre_exposure = reset ? d->preExposure : c->previous_pre_exposure;
    k.frame_time = d->frameTimeDelta;
    // Sharpness outside 0 to 1 is clamped.
    k.sharpness = std::clamp(d->sharpness, 0.0f, 1.0f);
    k.flags = c->desc.flags & 0x7Fu;
    k.reset = reset ? 1u : 0u;
    k.frame_index = c->frame;
    k.exposure_source = auto_exposure ? 2u : d->exposure.resource ? 1u : 0u;
    k.has_reactive = d->reactive.resource ? 1u : 0u;
    k.has_transparency = d->transparencyAndComposition.resource ? 1u : 0u;
    FfxConstantBuffer cb{};
    if (rc == FFX_OK) {
        // One constant buffer is staged per dispatch and shared by all passes.
        rc = itf.fpStageConstantBufferData(&itf, &k, sizeof(k), &cb);
    }

    // Render-size passes use 8-pixel groups over the render size; accumulation and RCAS use the
    // output size.
    const uint32_t gx = FfxEffect::Groups(rs.width, 8), gy = FfxEffect::Groups(rs.height, 8);
    const uint32_t ox = FfxEffect::Groups(os.width, 8), oy = FfxEffect::Groups(os.height, 8);
    const bool sharpen = d->enableSharpening != 0;
    // Keeps only the first error; the argument is evaluated before the call, so jobs after a
    // failure are still queued.
    auto step = [&](FfxErrorCode next) {
        if (rc == FFX_OK) {
            rc = next;
        }
    };
    if (rc == FFX_OK) {
        // The reconstructed previous depth is cleared before PrepareInputs writes it this frame.
        step(ScheduleClear(c, r.previous_depth, 0.0f));
        step(ScheduleClear(c, c->unit_exposure, 1.0f));
        step(ScheduleClear(c, c->zero, 0.0f));
        // On reset, the previous-frame images are cleared.
        if (reset) {
            // Previous luminance and instability of the old scene must not leak into this one.
            step(ScheduleClear(c, c->luma[c->current ^ 1u], 0.0f));
            step(ScheduleClear(c, c->instability[c->current ^ 1u], 0.0f));
            step(ScheduleClear(c, c->history[c->current ^ 1u], 0.0f));
        }
        // PrepareInputs runs first because the later passes read its dilated depth, dilated motion
        // and luminance.
        step(Schedule(c, r, PrepareInputs, cb, gx, gy));
        // The one-group luminance pyramid runs only when auto exposure is enabled.
        if (auto_exposure) {
            step(Schedule(c, r, LumaPyramid, cb, 1, 1));
        }
        step(Schedule(c, r, ShadingChange, cb, gx, gy));
        // The half-size pass covers ceil(width / 2) by ceil(height / 2) pixels.
        step(Schedule(c, r, ShadingChangePyramid, cb, FfxEffect::Groups((rs.width + 1) / 2, 8),
                      FfxEffect::Groups((rs.height + 1) / 2, 8)));
        step(Schedule(c, r, PrepareReactivity, cb, gx, gy));
        step(Schedule(c, r, LumaInstability, cb, gx, gy));
        // With sharpening, accumulation uses the sharpening permutation and RCAS then writes the
        // output; otherwise accumulation alone runs.
        step(Schedule(c, r, sharpen ? AccumulateSharpen : Accumulate, cb, ox, oy));
        if (sharpen) {
            step(Schedule(c, r, Rcas, cb, ox, oy));
        }
    }
    // Record what was queued (nothing is left behind on failure), then return every registered
    // caller image to its own layout.
    const FfxErrorCode exec = itf.fpExecuteGpuJobs(&itf, d->commandList, c->effect);
    // Execution and unregistering always run; the first error among scheduling, execution and
    // unregistering is returned.
    if (rc == FFX_OK) {
        rc = exec;
    }
    const FfxErrorCode unreg = itf.fpUnregisterResources(&itf, d->commandList, c->effect);
    if (rc == FFX_OK) {
        rc = unreg;
    }
    // After a failure no frame state changes, so the next dispatch reads the same previous images.
    if (rc != FFX_OK) {
        Message(c, FFX_MESSAGE_TYPE_ERROR, L"the dispatch could not be recorded");
        return rc;
    }
    // Saved for the next dispatch's previous-frame constants.
    c->previous_jitter = d->jitterOffset;
    c->previous_pre_exposure = d->preExposure;
    c->previous_render = rs;
    c->has_history = true;
    // Flipping makes this frame's luma, instability and history the previous ones for the next
    // dispatch.
    c->current ^= 1u;
    ++c->frame;
    return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context,
                                                     FfxEffectMemoryUsage* usage) {
    if (!context || !context->internal || !usage) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Internal* c = static_cast<Internal*>(context->internal);
    // Memory usage is available only if the backend supplies the optional query.
    if (!Itf(c).fpGetEffectGpuMemoryUsage) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    return Itf(c).fpGetEffectGpuMemoryUsage(&Itf(c), c->effect, usage);
}

// Destroys everything the context made and nulls the handle; a second call returns
// FFX_ERROR_INVALID_POINTER.
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context) {
    if (!context || !context->internal) {
        return FFX_ERROR_INVALID_POINTER;
    }
    Internal* c = static_cast<Internal*>(context->internal);
    DestroyAll(c);
    delete c;
    context->internal = nullptr;
    return FFX_OK;
}

} // extern "C"
