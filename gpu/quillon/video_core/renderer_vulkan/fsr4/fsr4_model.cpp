/*
 * Drives an FSR 4 model-based upscaler through a table of backend callbacks set globally before
 * any context is made. Creating a context copies that table, opens a backend context and creates
 * and clears ten internal resources. Each dispatch registers the caller's color, depth, motion and
 * output images, stages constant blocks and schedules an exposure job, a pre-pass, twelve model
 * passes, a post-pass and optional sharpening, then executes and unregisters. Only a fully
 * successful dispatch advances the per-frame state: pre-exposure, auto-exposure flag and which
 * recurrent texture is read. Free helpers name asset files, size dispatch grids and scratch
 * buffers, pick presets and convert floats to half precision.
 */
#include "video_core/renderer_vulkan/fsr4/fsr4_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

// Copied into each context by ffxFsr4V07CreateContext, so changing it later does not affect
// contexts already created.
const Fsr4BackendInterface* g_fsr4_backend_interface = nullptr;

namespace {

// Indices of the internal resources in the context's table.
enum Internal : uint32_t {
    kScratch,
    kInitializer,
    kHistory,
    kRecurrentA,
    kRecurrentB,
    kReprojected,
    kSharpenInput,
    kExposure,
    kCounter,
    kLevel5,
    // The enum order is also the order of the descs table in CreateInternalResources; resources[i]
    // holds the backend id for entry i.
    kInternalCount,
};

// Upper bound on upscale size checked by context creation, tier selection, scratch sizing and the
// dispatch schedule.
constexpr uint32_t kMaxWidth = 7680;
constexpr uint32_t kMaxHeight = 4320;

// Indexed by the preset number from ffxFsr4SelectModelPreset (0..5); the names become part of the
// asset file names.
const char* const kPresetNames[6] = {"native",      "quality",   "balanced",
                                     "performance", "ultraperf", "drs"};

// Ceiling division: DivUp(1080, 16) = 68.
uint32_t DivUp(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

// Rounds up to a multiple of 8: 1080 stays 1080, 1081 becomes 1088.
uint32_t RoundUp8(uint32_t v) {
    return (v + 7u) & ~7u;
}

// Walks the singly linked descriptor chain and returns the first header of the type; a null chain
// gives null.
const Fsr4DescHeader* Find(const Fsr4DescHeader* chain, uint64_t type) {
    for (const Fsr4DescHeader* d = chain; d != nullptr; d = d->next) {
        if (d->type == type) {
            return d;
        }
    }
    return nullptr;
}

// Mirrors the base-b digits of n about the point. Trace n = 3, base 2: adds 0.5·1, then 0.25·1,
// giving 0.75. n = 0 gives 0.
float RadicalInverse(uint32_t n, uint32_t base) {
    float result = 0.0f;
    float f = 1.0f / static_cast<float>(base);
    const float step = f;
    while (n > 0) {
        result += f * static_cast<float>(n % base);
        n /= base;
        f *= step;
    }
    return result;
}

// Byte layout of the constant block read by the pre-pass and post-pass; the static_assert pins it
// at 104 bytes, so reordering or adding fields breaks it. The zero fields stay 0 through
// value-initialisation.
struct MainConstants {
    float invUpscale[2];
    float upscaleOverRender[2];
    float renderOverUpscale[2];
    float jitter[2];
    float motionScale[2];
    float maxUpscale[2];
    float maxRender[2];
    float zero0[2];
    uint32_t upscale8[2];
    uint32_t reset;
    uint32_t renderWidth;
    uint32_t renderHeight;
    float preExposure;
    float previousPreExposure;
    uint32_t sharpen;
    float sharpness;
    float zero1;
};
static_assert(sizeof(MainConstants) == 104);

// Constant block for the auto-exposure job, 32 bytes.
struct SpdConstants {
    uint32_t mips;
    uint32_t workGroups;
    uint32_t zero[2];
    float invRender[2];
    float preExposure;
    float zero1;
};
static_assert(sizeof(SpdConstants) == 32);

// Constant block for the sharpening job, 32 bytes.
struct SharpenConstants {
    float factor;
    uint32_t factorHalf;
    uint32_t zero[2];
    float preExposure;
    uint32_t zero1[3];
};
static_assert(sizeof(SharpenConstants) == 32);

// handle selects the pipeline. Every texture and buffer slot starts at -1 and every count at 0, so
// callers set only the slots they bind.
Fsr4GpuJob NewCompute(uint64_t handle, const uint32_t dispatch[3]) {
    Fsr4GpuJob j{};
    j.jobType = FSR4_JOB_COMPUTE;
    j.compute.state.pipeline = handle;
    std::memcpy(j.compute.dispatch, dispatch, sizeof(j.compute.dispatch));
    std::fill(std::begin(j.compute.readTextures), std::end(j.compute.readTextures), -1);
    std::fill(std::begin(j.compute.writeTextures), std::end(j.compute.writeTextures), -1);
    j.compute.readBuffers[0] = j.compute.readBuffers[1] = -1;
    j.compute.writeBuffers[0] = j.compute.writeBuffers[1] = -1;
    return j;
}

// Only the first colour channel gets the value; the others stay 0.
Fsr4GpuJob NewClear(uint32_t target, float value) {
    Fsr4GpuJob j{};
    j.jobType = FSR4_JOB_CLEAR;
    j.clear.target = target;
    j.clear.color[0] = value;
    return j;
}

} // namespace

// Per-effect state. recurrentIndex chooses which of the two recurrent textures a frame reads;
// previousPreExposure and previousAutoExposure carry values from the last successful dispatch into
// the next.
struct Fsr4V07Context {
    Fsr4BackendInterface iface;
    uint32_t effectContextId;
    Fsr4Size maxRenderSize;
    Fsr4Size maxUpscaleSize;
    uint32_t flags;
    uint8_t backendCreated;
    uint32_t resources[kInternalCount];
    uint32_t recurrentIndex;
    float previousPreExposure;
    uint8_t previousAutoExposure;
    uint8_t resourcesReady;
};

namespace {

// The first two entries carry a byte size (the initializer also its data); the rest carry width
// and height. Level5 is the max render size over 16 rounded up: 1920x1080 gives 120x68.
Fsr4ErrorCode CreateInternalResources(Fsr4V07Context* c) {
    Fsr4BackendInterface* b = &c->iface;
    const uint32_t w = c->maxUpscaleSize.width;
    const uint32_t h = c->maxUpscaleSize.height;
    const uint64_t scratch = ffxFsr4GetDot4ScratchSize(w, h);
    uint64_t init_size = 0;
    const void* init = ffxFsr4VkGetModelInitializer(b, &init_size);
    // A zero scratch size means the upscale size is outside the tier range; an initializer over
    // 0xFFFFFFFF bytes is refused.
    if (scratch == 0 || init == nullptr || init_size == 0 || init_size > 0xFFFFFFFFull) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    const Fsr4ResourceDesc descs[kInternalCount] = {
        {0, 0, 0, 0, nullptr, scratch},
        {0, 0, 0, 0, init, init_size},
        {2, 4, w, h, nullptr, 0},
        {2, 10, w, h, nullptr, 0},
        {2, 10, w, h, nullptr, 0},
        {2, 4, w, h, nullptr, 0},
        {2, 4, w, h, nullptr, 0},
        {2, 28, 2, 1, nullptr, 0},
        {2, 8, 1, 1, nullptr, 0},
        {2, 28, DivUp(c->maxRenderSize.width, 16), DivUp(c->maxRenderSize.height, 16), nullptr, 0},
    };
    // On a creation failure earlier resources are left in place; the caller then destroys the
    // backend context.
    for (uint32_t i = 0; i < kInternalCount; ++i) {
        if (const Fsr4ErrorCode e =
                b->cbCreateRes(b, &descs[i], c->effectContextId, &c->resources[i]);
            e != FSR4_OK) {
            return e;
        }
    }
    // Scratch, initializer and Level5 are not cleared. Exposure is cleared to 1.0 so a frame
    // without auto-exposure reads a neutral value.
    for (uint32_t i : {kHistory, kRecurrentA, kRecurrentB, kReprojected, kSharpenInput, kCounter}) {
        const Fsr4GpuJob clear = NewClear(c->resources[i], 0.0f);
        if (const Fsr4ErrorCode e = b->cbScheduleJob(b, &clear); e != FSR4_OK) {
            return e;
        }
    }
    const Fsr4GpuJob one = NewClear(c->resources[kExposure], 1.0f);
    if (const Fsr4ErrorCode e = b->cbScheduleJob(b, &one); e != FSR4_OK) {
        return e;
    }
    // The first dispatch reads RecurrentA and writes RecurrentB. resourcesReady gates Dispatch and
    // GetDebugResource.
    c->recurrentIndex = 0;
    c->previousPreExposure = 1.0f;
    c->previousAutoExposure = 0;
    c->resourcesReady = 1;
    return FSR4_OK;
}

} // namespace

void ffxFsr4V07SetBackendInterface(const Fsr4BackendInterface* iface) {
    g_fsr4_backend_interface = iface;
}

// Requires an FSR4_DESC_CREATE header in the chain. Max render size must be nonzero but has no
// upper bound here; max upscale size is bounded by kMaxWidth and kMaxHeight.
int32_t ffxFsr4V07CreateContext(Fsr4V07Context** out, const Fsr4DescHeader* desc) {
    if (out == nullptr || desc == nullptr) {
        return FSR4_RESULT_BAD_PARAMETER;
    }
    if (g_fsr4_backend_interface == nullptr) {
        return FSR4_RESULT_FAILURE;
    }
    const auto* create =
        reinterpret_cast<const Fsr4UpscaleCreateDesc*>(Find(desc, FSR4_DESC_CREATE));
    if (create == nullptr || create->maxRenderSize.width == 0 ||
        create->maxRenderSize.height == 0 || create->maxUpscaleSize.width == 0 ||
        create->maxUpscaleSize.width > kMaxWidth || create->maxUpscaleSize.height == 0 ||
        create->maxUpscaleSize.height > kMaxHeight) {
        return FSR4_RESULT_BAD_PARAMETER;
    }
    // nothrow new returns null instead of throwing; value-initialisation zeroes every field.
    auto* c = new (std::nothrow) Fsr4V07Context{};
    if (c == nullptr) {
        return FSR4_RESULT_FAILURE;
    }
    c->iface = *g_fsr4_backend_interface;
    c->maxRenderSize = create->maxRenderSize;
    c->maxUpscaleSize = create->maxUpscaleSize;
    c->flags = create->flags;
    c->backendCreated = 1;
    Fsr4BackendInterface* b = &c->iface;
    // A missing creation callback fails the same way as a failed call.
    if (b->cbCreateBackendCtx == nullptr ||
        b->cbCreateBackendCtx(b, 22, nullptr, &c->effectContextId) != FSR4_OK) {
        delete c;
        return FSR4_RESULT_FAILURE;
    }
    if (CreateInternalResources(c) != FSR4_OK) {
        b->cbDestroyBackendCtx(b, c->effectContextId);
        delete c;
        return FSR4_RESULT_FAILURE;
    }
    *out = c;
    return FSR4_RESULT_OK;
}

// Clears the caller's pointer, so a second call with the same handle returns
// FSR4_RESULT_BAD_PARAMETER.
int32_t ffxFsr4V07DestroyContext(Fsr4V07Context** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return FSR4_RESULT_BAD_PARAMETER;
    }
    Fsr4V07Context* c = *handle;
    if (c->backendCreated) {
        c->iface.cbDestroyBackendCtx(&c->iface, c->effectContextId);
    }
    delete c;
    *handle = nullptr;
    return FSR4_RESULT_OK;
}

// An upscale size of 0 in either axis means the maximum. The render size must be nonzero and
// within the maximum, and the schedule is built from the upscale size.
int32_t ffxFsr4V07Dispatch(Fsr4V07Context** handle, const Fsr4DescHeader* desc) {
    if (handle == nullptr || *handle == nullptr || desc == nullptr) {
        return FSR4_RESULT_BAD_PARAMETER;
    }
    Fsr4V07Context* c = *handle;
    if (!c->backendCreated || !c->resourcesReady) {
        return FSR4_RESULT_FAILURE;
    }
    const auto* d =
        reinterpret_cast<const Fsr4UpscaleDispatchDesc*>(Find(desc, FSR4_DESC_DISPATCH));
    if (d == nullptr || d->commandList == VK_NULL_HANDLE) {
        return FSR4_RESULT_BAD_PARAMETER;
    }
    const Fsr4Size up{d->upscaleSize.width != 0 ? d->upscaleSize.width : c->maxUpscaleSize.width,
                      d->upscaleSize.height != 0 ? d->upscaleSize.height
                                                 : c->maxUpscaleSize.height};
    const Fsr4Size rs = d->renderSize;
    Fsr4Dot4Schedule schedule;
    if (rs.width == 0 || rs.height == 0 || rs.width > c->maxRenderSize.width ||
        rs.height > c->maxRenderSize.height || up.width > c->maxUpscaleSize.width ||
        up.height > c->maxUpscaleSize.height ||
        !ffxFsr4BuildDot4Schedule(up.width, up.height, &schedule)) {
        return FSR4_RESULT_BAD_PARAMETER;
    }
    Fsr4BackendInterface* b = &c->iface;
    const VkCommandBuffer cmd = d->commandList;
    const uint32_t id = c->effectContextId;
    // Every failure after registration starts goes through this, so images already registered for
    // this frame are unregistered.
    auto fail = [&] {
        b->cbUnregisterRes(b, cmd, id);
        return FSR4_RESULT_FAILURE;
    };
    // The caller's images.
    int32_t color = -1, depth = -1, motion = -1, output = -1;
    const FfxApiResource* inputs[4] = {&d->color, &d->depth, &d->motionVectors, &d->output};
    int32_t* indices[4] = {&color, &depth, &motion, &output};
    // Registration stops at the first null resource, failed call or negative index.
    for (int i = 0; i < 4; ++i) {
        if (inputs[i]->resource == nullptr ||
            b->cbRegisterRes(b, inputs[i], id, indices[i]) != FSR4_OK || *indices[i] < 0) {
            return fail();
        }
    }
    // Constants.
    const float pre_exposure = d->preExposure > 0.0f ? d->preExposure : 1.0f;
    // Example 1280x720 to 1920x1080: upscaleOverRender is 1.5, renderOverUpscale about 0.667,
    // invUpscale 1/1920. motionScale divides the caller's scale by render size, so a scale of 1280
    // at width 1280 gives 1.0.
    MainConstants m{};
    m.invUpscale[0] = 1.0f / static_cast<float>(up.width);
    m.invUpscale[1] = 1.0f / static_cast<float>(up.height);
    m.upscaleOverRender[0] = static_cast<float>(up.width) / static_cast<float>(rs.width);
    m.upscaleOverRender[1] = static_cast<float>(up.height) / static_cast<float>(rs.height);
    m.renderOverUpscale[0] = static_cast<float>(rs.width) / static_cast<float>(up.width);
    m.renderOverUpscale[1] = static_cast<float>(rs.height) / static_cast<float>(up.height);
    m.jitter[0] = d->jitterOffset[0];
    m.jitter[1] = d->jitterOffset[1];
    m.motionScale[0] = d->motionVectorScale[0] / static_cast<float>(rs.width);
    m.motionScale[1] = d->motionVectorScale[1] / static_cast<float>(rs.height);
    m.maxUpscale[0] = static_cast<float>(c->maxUpscaleSize.width);
    m.maxUpscale[1] = static_cast<float>(c->maxUpscaleSize.height);
    m.maxRender[0] = static_cast<float>(c->maxRenderSize.width);
    m.maxRender[1] = static_cast<float>(c->maxRenderSize.height);
    m.upscale8[0] = RoundUp8(up.width);
    m.upscale8[1] = RoundUp8(up.height);
    // reset is 0 or 1; sharpening is on only when enableSharpening equals exactly 1.
    m.reset = d->reset ? 1u : 0u;
    m.renderWidth = rs.width;
    m.renderHeight = rs.height;
    m.preExposure = pre_exposure;
    m.previousPreExposure = c->previousPreExposure;
    m.sharpen = d->enableSharpening == 1 ? 1u : 0u;
    m.sharpness = d->sharpness;
    // main_block is bound by both the pre-pass and the post-pass; weights_block only by the
    // pre-pass.
    Fsr4ConstantAllocation main_block{}, weights_block{};
    if (b->cbStageCbuf(b, &m, sizeof(m), &main_block) != FSR4_OK) {
        return fail();
    }
    uint64_t weights_size = 0;
    const void* weights = ffxFsr4VkGetPrePassWeights(b, &weights_size);
    // The pre-pass weights must be exactly 1024 bytes.
    if (weights == nullptr || weights_size != 1024 ||
        b->cbStageCbuf(b, weights, 1024, &weights_block) != FSR4_OK) {
        return fail();
    }
    const int32_t exposure = static_cast<int32_t>(c->resources[kExposure]);
    // Exposure.
    if (d->autoExposure == 1) {
        Fsr4SpdSchedule spd;
        if (!ffxFsr4BuildSpdSchedule(rs.width, rs.height, &spd)) {
            return fail();
        }
        const SpdConstants k{
            spd.mipCount,
            spd.workGroups,
            {0, 0},
            {1.0f / static_cast<float>(rs.width), 1.0f / static_cast<float>(rs.height)},
            pre_exposure,
            0.0f};
        // Example 1280x720: 20x12 groups of 64 pixels, 240 work groups, mip count 10 from the
        // larger side.
        const uint32_t size[3] = {spd.x, spd.y, 1};
        Fsr4GpuJob j = NewCompute(16, size);
        j.compute.state.readTextureCount = 1;
        j.compute.state.writeTextureCount = 3;
        j.compute.state.constantBufferCount = 1;
        j.compute.readTextures[0] = color;
        j.compute.writeTextures[0] = static_cast<int32_t>(c->resources[kCounter]);
        j.compute.writeTextures[1] = static_cast<int32_t>(c->resources[kLevel5]);
        j.compute.writeTextures[2] = exposure;
        if (b->cbStageCbuf(b, &k, sizeof(k), &j.compute.constants[0]) != FSR4_OK ||
            b->cbScheduleJob(b, &j) != FSR4_OK) {
            return fail();
        }
    } else if (c->previousAutoExposure == 1) {
        const Fsr4GpuJob reset = NewClear(static_cast<uint32_t>(exposure), 1.0f);
        if (b->cbScheduleJob(b, &reset) != FSR4_OK) {
            return fail();
        }
    }
    // The pre-pass reads current and the post-pass writes next; the two swap only after a
    // successful frame.
    const int32_t current =
        static_cast<int32_t>(c->resources[c->recurrentIndex == 0 ? kRecurrentA : kRecurrentB]);
    const int32_t next =
        static_cast<int32_t>(c->resources[c->recurrentIndex == 0 ? kRecurrentB : kRecurrentA]);
    const int32_t scratch = static_cast<int32_t>(c->resources[kScratch]);
    const bool sharpen = d->enableSharpening == 1;
    // Pre-pass.
    {
        // Pipeline 1 on dispatch[0]. Read slot 5 stays unbound. It writes the reprojected texture
        // and the scratch buffer in slot 11.
        Fsr4GpuJob j = NewCompute(1, schedule.dispatch[0]);
        auto& s = j.compute;
        s.state.readTextureCount = 7;
        s.state.writeTextureCount = 4;
        s.state.writeBufferCount = 1;
        s.state.writeBuffer0Slot = 11;
        s.state.constantBufferCount = 2;
        s.readTextures[0] = static_cast<int32_t>(c->resources[kHistory]);
        s.readTextures[1] = motion;
        s.readTextures[2] = depth;
        s.readTextures[3] = color;
        s.readTextures[4] = current;
        s.readTextures[6] = exposure;
        s.writeTextures[3] = static_cast<int32_t>(c->resources[kReprojected]);
        s.writeBuffers[0] = scratch;
        s.constants[0] = main_block;
        s.constants[1] = weights_block;
        if (b->cbScheduleJob(b, &j) != FSR4_OK) {
            return fail();
        }
    }
    // Pipelines 2 to 13 on dispatch[1..12]. Each reads and writes scratch and reads the
    // initializer, so they must run in this order.
    for (uint32_t n = 1; n <= 12; ++n) {
        Fsr4GpuJob j = NewCompute(n + 1, schedule.dispatch[n]);
        auto& s = j.compute;
        s.state.readBufferCount = 2;
        s.state.writeBufferCount = 2;
        s.readBuffers[0] = scratch;
        s.readBuffers[1] = static_cast<int32_t>(c->resources[kInitializer]);
        s.writeBuffers[0] = scratch;
        s.writeBuffers[1] = scratch;
        if (b->cbScheduleJob(b, &j) != FSR4_OK) {
            return fail();
        }
    }
    {
        // Pipeline 14 on dispatch[13]. It writes History, then either the sharpen input or the
        // output image, and the recurrent texture for the next frame.
        Fsr4GpuJob j = NewCompute(14, schedule.dispatch[13]);
        auto& s = j.compute;
        s.state.readTextureCount = 10;
        s.state.writeTextureCount = 7;
        s.state.writeBufferCount = 1;
        s.state.writeBuffer0Slot = 11;
        s.state.constantBufferCount = 1;
        s.readTextures[3] = color;
        s.readTextures[6] = exposure;
        s.readTextures[9] = static_cast<int32_t>(c->resources[kReprojected]);
        s.writeTextures[1] = static_cast<int32_t>(c->resources[kHistory]);
        s.writeTextures[2] = sharpen ? static_cast<int32_t>(c->resources[kSharpenInput]) : output;
        s.writeTextures[6] = next;
        s.writeBuffers[0] = scratch;
        s.constants[0] = main_block;
        if (b->cbScheduleJob(b, &j) != FSR4_OK) {
            return fail();
        }
    }
    // Pipeline 15 on dispatch[14], from sharpen input to output. Sharpness 0.5 gives factor 0.5,
    // half 0x3800, packed 0x38003800.
    if (sharpen) {
        SharpenConstants k{};
        k.factor = ffxFsr4SharpenFactor(d->sharpness);
        const uint32_t half = ffxFsr4ToHalf(k.factor);
        k.factorHalf = half | (half << 16);
        k.preExposure = pre_exposure;
        Fsr4GpuJob j = NewCompute(15, schedule.dispatch[14]);
        auto& s = j.compute;
        s.state.readTextureCount = 19;
        s.state.writeTextureCount = 12;
        s.state.constantBufferCount = 1;
        s.readTextures[6] = exposure;
        s.readTextures[18] = static_cast<int32_t>(c->resources[kSharpenInput]);
        s.writeTextures[11] = output;
        if (b->cbStageCbuf(b, &k, sizeof(k), &s.constants[0]) != FSR4_OK ||
            b->cbScheduleJob(b, &j) != FSR4_OK) {
            return fail();
        }
    }
    // The scheduled jobs are recorded into the caller's command buffer.
    if (b->cbExecuteJobs(b, cmd, id) != FSR4_OK) {
        return fail();
    }
    // An unregister failure returns failure without advancing the per-frame state.
    if (b->cbUnregisterRes(b, cmd, id) != FSR4_OK) {
        return FSR4_RESULT_FAILURE;
    }
    // Reached only after full success, so a failed frame keeps the same recurrent texture and
    // exposure history.
    c->previousPreExposure = pre_exposure;
    c->previousAutoExposure = d->autoExposure;
    c->recurrentIndex ^= 1u;
    return FSR4_RESULT_OK;
}

// Scans the whole chain, answering every phase-count and jitter query found; a query with null
// outputs is skipped.
int32_t ffxFsr4V07Query(void*, const Fsr4DescHeader* desc) {
    if (desc == nullptr) {
        return FSR4_RESULT_BAD_PARAMETER;
    }
    for (const Fsr4DescHeader* d = desc; d != nullptr; d = d->next) {
        if (d->type == FSR4_DESC_PHASE_COUNT) {
            const auto* q = reinterpret_cast<const Fsr4PhaseCountQuery*>(d);
            if (q->outPhaseCount == nullptr) {
                continue;
            }
            if (q->secondWidth == 0) {
                *q->outPhaseCount = 8;
                continue;
            }
            // Example first 1920, second 1280: r = 1.5, ceil(8 × 2.25) = 18 phases. Results below
            // 2 become 1 and the cap is 256; a zero second width gives 8.
            const float r = static_cast<float>(q->firstWidth) / static_cast<float>(q->secondWidth);
            int32_t n = static_cast<int32_t>(std::ceil(8.0f * r * r));
            if (n < 2) {
                n = 1;
            }
            *q->outPhaseCount = std::min(n, 256);
        } else if (d->type == FSR4_DESC_JITTER_OFFSET) {
            const auto* q = reinterpret_cast<const Fsr4JitterOffsetQuery*>(d);
            if (q->outX == nullptr || q->outY == nullptr) {
                continue;
            }
            // A phase count of 0 has no sequence: treated as no position.
            const int32_t k = q->phaseCount != 0 ? q->index % q->phaseCount : -1;
            if (k < 0) {
                *q->outX = -0.5f;
                *q->outY = -0.5f;
                continue;
            }
            // The sequence starts at n = 1. k = 0 gives (0, -0.1667); k = 2 gives n = 3, so (0.25,
            // 1/9 − 0.5 ≈ -0.389).
            const uint32_t n = static_cast<uint32_t>(k) + 1;
            *q->outX = RadicalInverse(n, 2) - 0.5f;
            *q->outY = RadicalInverse(n, 3) - 0.5f;
        }
    }
    return FSR4_RESULT_OK;
}

// Accepts any configuration and changes nothing.
int32_t ffxFsr4V07Configure(void*, const void*) {
    return FSR4_RESULT_OK;
}

// which 0 selects History and 1 selects Reprojected. It returns 1 only when the backend gives a
// resource with nonzero width and height, else 0.
int32_t ffxFsr4GetDebugResource(Fsr4V07Context** handle, uint32_t which, FfxApiResource* out) {
    if (handle == nullptr || *handle == nullptr || out == nullptr) {
        return 0;
    }
    Fsr4V07Context* c = *handle;
    if (!c->backendCreated || !c->resourcesReady || c->iface.cbGetRes == nullptr ||
        c->iface.cbGetResDesc == nullptr || which > 1) {
        return 0;
    }
    const uint32_t index = c->resources[which == 0 ? kHistory : kReprojected];
    const FfxApiResource r = c->iface.cbGetRes(&c->iface, index);
    const FfxApiResourceDescription d = c->iface.cbGetResDesc(&c->iface, index);
    *out = {};
    out->resource = r.resource;
    out->description = {2, 0, d.width, d.height, 1, 1, 0, 0};
    return out->resource != nullptr && d.width != 0 && d.height != 0 ? 1 : 0;
}

// Both sides must fit the tier: 2560x1440 gives "2160", and 1920x1200 also gives "2160" because
// its height exceeds 1080.
const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height) {
    if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight) {
        return nullptr;
    }
    if (width <= 1920 && height <= 1080) {
        return "1080";
    }
    if (width <= 3840 && height <= 2160) {
        return "2160";
    }
    return "4320";
}

const char* ffxFsr4ModelPresetName(uint32_t index) {
    return index < 6 ? kPresetNames[index] : "unknown";
}

// Fills 18 names: pre, pass1..pass12, post, initializers, pre-weights, rcas and auto-exposure.
// Preset 1 at 1920x1080 gives "fsr4_model_v07_i8_quality_1080_pass3.spv" for entry 3.
bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t width, uint32_t height, Fsr4AssetSet* out) {
    const char* tier = ffxFsr4V07SelectAssetTier(width, height);
    if (out == nullptr || preset >= 6 || tier == nullptr) {
        return false;
    }
    const char* name = ffxFsr4ModelPresetName(preset);
    if (std::strcmp(name, "unknown") == 0) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    out->preset = preset;
    std::snprintf(out->tier, sizeof(out->tier), "%s", tier);
    // A write counts only when snprintf wrote something and did not truncate against that entry's
    // size.
    auto put = [&](int entry, int written) {
        return written > 0 && written < static_cast<int>(sizeof(out->files[entry]));
    };
    // ok short-circuits, so after the first failure later entries stay zeroed from the memset.
    bool ok =
        put(0, std::snprintf(out->files[0], 96, "fsr4_model_v07_i8_%s_%s_pre.spv", name, tier));
    for (uint32_t n = 1; n <= 12; ++n) {
        ok = ok && put(static_cast<int>(n),
                       std::snprintf(out->files[n], 96, "fsr4_model_v07_i8_%s_%s_pass%u.spv", name,
                                     tier, n));
    }
    ok = ok &&
         put(13, std::snprintf(out->files[13], 96, "fsr4_model_v07_i8_%s_%s_post.spv", name, tier));
    ok = ok &&
         put(14, std::snprintf(out->files[14], 96, "fsr4_model_v07_i8_%s_initializers.bin", name));
    ok = ok &&
         put(15, std::snprintf(out->files[15], 96, "fsr4_model_v07_i8_%s_pre_weights.bin", name));
    ok = ok && put(16, std::snprintf(out->files[16], 96, "rcas.spv"));
    ok = ok && put(17, std::snprintf(out->files[17], 96, "spd_auto_exposure.spv"));
    return ok;
}

// Example 1920x1080: entry 0 is 120x68, 1-2 are 15x540, 3-5 are 8x270, 6-8 are 4x135, 9 is 30x17,
// 10-11 are 8x270, 12 is 15x540, 13-14 are 120x68. The 14-bit mask leaves any size up to 7680
// unchanged.
bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, Fsr4Dot4Schedule* out) {
    if (out == nullptr || width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight) {
        return false;
    }
    const uint32_t w8 = RoundUp8(width) & 0x3FFFu;
    const uint32_t h8 = RoundUp8(height) & 0x3FFFu;
    out->width8 = w8;
    out->height8 = h8;
    auto set = [&](int entry, uint32_t x, uint32_t y) {
        out->dispatch[entry][0] = x;
        out->dispatch[entry][1] = y;
        out->dispatch[entry][2] = 1;
    };
    set(0, DivUp(w8, 16), DivUp(h8, 16));
    set(1, DivUp(w8, 128), h8 / 2);
    set(2, DivUp(w8, 128), h8 / 2);
    for (int e = 3; e <= 5; ++e) {
        set(e, DivUp(w8, 256), h8 / 4);
    }
    for (int e = 6; e <= 8; ++e) {
        set(e, DivUp(w8, 512), h8 / 8);
    }
    set(9, DivUp(w8, 64), DivUp(h8, 64));
    set(10, DivUp(w8, 256), h8 / 4);
    set(11, DivUp(w8, 256), h8 / 4);
    set(12, DivUp(w8, 128), h8 / 2);
    set(13, DivUp(w8, 16), DivUp(h8, 16));
    set(14, DivUp(w8, 16), DivUp(h8, 16));
    return true;
}

// One 64x64 tile per group. The mip count is floor(log2) of the larger side, capped at 12: 4000
// gives 11, and 8192 would give 13, capped to 12.
bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, Fsr4SpdSchedule* out) {
    if (out == nullptr || width == 0 || height == 0) {
        return false;
    }
    const uint64_t x = DivUp(width, 64);
    const uint64_t y = DivUp(height, 64);
    if (x * y > 0xFFFFFFFFull) {
        return false;
    }
    const uint32_t larger = std::max(width, height);
    uint32_t mips = 0;
    while (mips < 31 && (larger >> (mips + 1)) != 0) {
        ++mips;
    }
    *out = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), 1, static_cast<uint32_t>(x * y),
            std::min(mips, 12u)};
    return true;
}

// Same tier boundaries as ffxFsr4V07SelectAssetTier. Zero outside the valid range, which
// CreateInternalResources rejects.
uint64_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height) {
    if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight) {
        return 0;
    }
    if (width <= 1920 && height <= 1080) {
        return 20880256ull;
    }
    if (width <= 3840 && height <= 2160) {
        return 83232256ull;
    }
    return 332352256ull;
}

// Ratio output over render width: 1920/1280 = 1.5 gives 1, 3840/1285 ≈ 2.988 gives 3, 3840/1280 =
// 3.0 gives 4. Dynamic resolution always gives 5, and a zero render width gives 0.
uint32_t ffxFsr4SelectModelPreset(uint32_t renderWidth, uint32_t outputWidth,
                                  bool dynamicResolution) {
    if (dynamicResolution) {
        return 5;
    }
    if (renderWidth == 0) {
        return 0;
    }
    const double r = static_cast<double>(outputWidth) / static_cast<double>(renderWidth);
    if (r >= 2.99) {
        return 4;
    }
    if (r >= 1.99) {
        return 3;
    }
    if (r >= 1.69) {
        return 2;
    }
    if (r >= 1.5) {
        return 1;
    }
    return 0;
}

// Sharpness is clamped to [0, 1], giving factors from 0.25 (at 0) through 0.5 (at 0.5) to 1.0 (at
// 1).
float ffxFsr4SharpenFactor(float sharpness) {
    const float s = std::clamp(sharpness, 0.0f, 1.0f);
    return std::exp2(-(2.0f - 2.0f * s));
}

// Bit conversion: 1.0 has exponent 127 − 127 + 15 = 15, giving 0x3C00. Values beyond the half
// range become infinity, values below the normal range become signed zero, and NaN keeps a set
// quiet bit.
uint16_t ffxFsr4ToHalf(float value) {
    uint32_t x;
    std::memcpy(&x, &value, 4);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t abs = x & 0x7FFFFFFFu;
    if (abs >= 0x7F800000u) { // infinity or NaN
        return static_cast<uint16_t>(sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u));
    }
    const int exp = static_cast<int>(abs >> 23) - 127 + 15;
    if (exp >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (exp <= 0) {
        return static_cast<uint16_t>(sign); // below the normal range
    }
    uint32_t mant = abs & 0x7FFFFFu;
    uint32_t h = (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    const uint32_t rest = mant & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) {
        ++h; // round to nearest even (may carry into the exponent, up to infinity)
    }
    return static_cast<uint16_t>(sign | h);
}
