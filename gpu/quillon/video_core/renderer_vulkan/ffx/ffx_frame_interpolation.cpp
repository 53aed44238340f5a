// The optical-flow and frame-interpolation effects, driven through a backend interface.
//
// Optical flow, per frame: the luminance of the frame and its pyramid (ping-pong with the
// previous frame's), block matching from the coarsest level down (each level searches around the
// coarser level's vectors, doubled), a median filter per level, and the scene-change test from
// the luminance histograms and the matching residual.
//
// Frame interpolation, per frame: the preparation dilates the game's depth and motion vectors at
// the render size (keeping the previous frame's depth); the dispatch scatters both motion fields
// (game vectors and optical flow) to the midpoint, fills their holes with background vectors,
// tests each candidate against depth for visibility in both frames, interpolates, and inpaints
// what neither frame can give. The interpolation source is kept as the next frame's previous
// frame. Passes that touch the same texels run as one: the dilation keeps the previous depth
// itself (the work of pass 2) and the field fill writes the disocclusion mask (pass 5), so those
// two modules stay in the table without being dispatched here.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "video_core/renderer_vulkan/ffx/ffx_effect_util.h"
#include "video_core/renderer_vulkan/ffx/ffx_frame_interpolation.h"

namespace {

/// The constant buffer every frame-generation pass binds (std140, see fg_common.glsl).
struct Constants {
    // Every dispatch starts from Constants{}, so any field a call does not set reaches the shaders
    // as zero.
    int32_t display_size[2];
    int32_t render_size[2];
    // In the optical-flow stages and the inpainting pyramid, level_size is the extent the pass
    // reads and level_size_out the extent it writes. For example, the first pyramid pass at 1280 x
    // 720 reads 1280 x 720 and writes 640 x 360.
    int32_t level_size[2];
    int32_t level_size_out[2];
    float motion_vector_scale[2];
    float jitter[2];
    // Left, top, width and height of the interpolation rectangle, in display pixels.
    int32_t rect[4];
    float luminance_range[2];
    uint32_t transfer_function;
    // 1 when the dispatch description asks for a reset this frame.
    uint32_t reset;
    uint32_t flags;
    // 1 only when the history the pass would read was written by an earlier successful call.
    uint32_t has_previous;
    uint32_t level;
    // Block-matching search range: 4 at the coarsest optical-flow level, 1 at the finer levels,
    // and 0 for every other pass.
    uint32_t search_radius;
    float camera_near;
    float camera_far;
    float frame_time;
    // Brings the 108 bytes of fields up to 112, a multiple of 16.
    float pad;
};
// 18 array elements plus 10 scalars, all 4 bytes each, give 112. The check makes any added,
// removed or resized field fail to compile instead of shifting the layout the shaders read.
static_assert(sizeof(Constants) == 112);

// These are bits of Constants::flags; each is a distinct power of two, so they combine with |.
constexpr uint32_t kFlagDepthInverted = 1u;
constexpr uint32_t kFlagSceneChangeFromResidual = 2u;
// Set only on the upward inpainting-pyramid passes, on top of whatever depth flag is already set.
constexpr uint32_t kFlagInpaintingFill = 4u;

// A call site pairs a shader binding name with the resource to bind. Schedule maps the pipeline's
// slots onto these pairs by name, so the order of the list does not matter.
struct Binding {
    const wchar_t* name;
    FfxResourceInternal id;
};

// Every backend entry that the effects call without a null test must be present.
// fpDestroyBackendContext is not required, because DestroyAll tests it before calling it.
bool InterfaceComplete(const FfxInterface& itf) {
    return itf.fpCreateBackendContext && itf.fpCreateResource && itf.fpCreatePipeline &&
           itf.fpScheduleGpuJob && itf.fpExecuteGpuJobs && itf.fpRegisterResource &&
           itf.fpUnregisterResources && itf.fpStageConstantBufferData && itf.fpDestroyResource &&
           itf.fpDestroyPipeline;
}

/// Where a pass's bindings were found in the list of its last call. The names of a call site
/// are the same literals every frame, so the same name pointers in the same order give the same
/// positions without comparing the names again.
struct BindingOrder {
    // Binding lists longer than this are still resolved, but never cached, so they are searched
    // again on every call.
    static constexpr uint32_t kMaxNames = 16;
    uint32_t count = 0; ///< 0: nothing cached
    const wchar_t* names[kMaxNames]{};
    // For each SRV slot of the pipeline, this holds the position of its resource in the call's
    // binding list; uav does the same for the UAV slots.
    uint8_t srv[FFX_MAX_JOB_TEXTURES]{};
    uint8_t uav[FFX_MAX_JOB_TEXTURES]{};
};

/// What both effects share: the backend, the effect id, pipelines and owned resources.
struct EffectBase {
    // A copy of the caller's backend interface; every backend call receives &itf.
    FfxInterface itf{};
    // Backend context id filled by fpCreateBackendContext and passed to every resource, pipeline
    // and job call.
    uint32_t effect = 0;
    // Lets DestroyAll tear down the backend context only when its creation succeeded.
    bool backend_created = false;
    std::vector<FfxPipelineState> pipelines;
    // Runs parallel to pipelines. Entry i is set only once pipeline i exists, so after a failed
    // CreatePipelines the later entries stay false and DestroyAll skips them.
    std::vector<bool> pipeline_made;
    // One binding cache per pass, indexed like pipelines.
    std::vector<BindingOrder> orders;
    // Addresses of resource fields inside the derived context itself. DestroyAll destroys these
    // and zeroes their internalIndex. Only successful CreateImage calls add to this list.
    std::vector<FfxResourceInternal*> owned;
    /// The job description that Schedule fills: each job writes its header and the bindings it
    /// uses (the backend reads no further), so the rest is neither cleared nor copied per job.
    FfxGpuJobDescription pass_job{};

    // All three vectors are sized to count before the first pipeline is made, so DestroyAll can
    // walk them after a failure at any index. The first error from blob_of or fpCreatePipeline
    // ends the loop and is returned.
    FfxErrorCode CreatePipelines(uint32_t count, uint32_t options,
                                 FfxErrorCode (*blob_of)(uint32_t, uint32_t, FfxShaderBlob*),
                                 const char* prefix) {
        pipelines.assign(count, FfxPipelineState{});
        pipeline_made.assign(count, false);
        orders.assign(count, BindingOrder{});
        for (uint32_t i = 0; i < count; ++i) {
            FfxShaderBlob blob{};
            FfxErrorCode rc = blob_of(i, options, &blob);
            if (rc != FFX_OK) {
                return rc;
            }
            FfxPipelineDescription pd{};
            pd.name = prefix;
            pd.permutationOptions = options;
            rc = itf.fpCreatePipeline(&itf, &blob, &pd, effect, &pipelines[i]);
            if (rc != FFX_OK) {
                return rc;
            }
            pipeline_made[i] = true;
        }
        return FFX_OK;
    }

    FfxErrorCode CreateImage(const wchar_t* name, uint32_t format, uint32_t w, uint32_t h,
                             FfxResourceInternal& out) {
        // A zero side becomes 1, so a 0 x 5 request makes a 1 x 5 image.
        const FfxCreateResourceDescription d =
            FfxEffect::UavTexture2D(format, std::max(w, 1u), std::max(h, 1u), name);
        const FfxErrorCode rc = itf.fpCreateResource(&itf, &d, effect, &out);
        if (rc == FFX_OK) {
            // An image is recorded only on success, so cleanup never destroys an id the backend
            // did not return.
            owned.push_back(&out);
        }
        return rc;
    }

    void DestroyAll() {
        for (uint32_t i = 0; i < pipelines.size(); ++i) {
            if (pipeline_made[i]) {
                itf.fpDestroyPipeline(&itf, &pipelines[i]);
            }
        }
        pipelines.clear();
        pipeline_made.clear();
        for (FfxResourceInternal* r : owned) {
            // internalIndex 0 marks "no resource" here and in Schedule. Resetting it after
            // destruction makes a second DestroyAll a no-op for resources.
            if (r->internalIndex != 0) {
                itf.fpDestroyResource(&itf, *r, effect);
            }
            r->internalIndex = 0;
        }
        owned.clear();
        // The backend context is destroyed last, after the pipelines and resources made in it.
        if (backend_created && itf.fpDestroyBackendContext) {
            itf.fpDestroyBackendContext(&itf, effect);
        }
        backend_created = false;
    }

    FfxErrorCode Stage(const Constants& k, FfxConstantBuffer& cb) {
        // The backend receives the address of this local copy, never the caller's Constants. The
        // staged buffer comes back in cb for the next Schedule of the pass.
        Constants copy = k;
        return itf.fpStageConstantBufferData(&itf, &copy, sizeof(copy), &cb);
    }

    /// The position of `name` in `bindings`, or -1.
    static int Find(const Binding* bindings, size_t n, const wchar_t* name) {
        // A linear wcscmp scan; when a name appears twice, the first match wins.
        for (size_t i = 0; i < n; ++i) {
            if (std::wcscmp(bindings[i].name, name) == 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    /// Finds the pass's bindings in `bindings` (or takes the positions of the last call with the
    /// same names); false when one is missing.
    bool Order(uint32_t pass, const Binding* bindings, size_t n, BindingOrder*& out) {
        const FfxPipelineState& p = pipelines[pass];
        BindingOrder& o = orders[pass];
        out = &o;
        // A cache hit needs the same count and identical name pointers in the same order. Pointers
        // are compared, not text, so equal names from different literals count as a miss and are
        // simply resolved again.
        if (o.count == n) {
            bool same = true;
            for (size_t i = 0; i < n && same; ++i) {
                same = o.names[i] == bindings[i].name;
            }
            if (same) {
                return true;
            }
        }
        // The cache is cleared before the lookups, so a missing name leaves no stale positions
        // behind for the next call.
        o.count = 0;
        BindingOrder fresh{};
        // Schedule has already checked srvTextureCount and uavTextureCount against
        // FFX_MAX_JOB_TEXTURES, which keeps these writes inside fresh.srv and fresh.uav.
        for (uint32_t i = 0; i < p.srvTextureCount; ++i) {
            const int at = Find(bindings, n, p.srvTextureBindings[i].name);
            if (at < 0) {
                return false;
            }
            fresh.srv[i] = static_cast<uint8_t>(at);
        }
        for (uint32_t i = 0; i < p.uavTextureCount; ++i) {
            const int at = Find(bindings, n, p.uavTextureBindings[i].name);
            if (at < 0) {
                return false;
            }
            fresh.uav[i] = static_cast<uint8_t>(at);
        }
        // The positions are stored even when n exceeds kMaxNames. Only the name cache needs n to
        // fit, and count stays 0 in that case.
        o = fresh;
        if (n <= BindingOrder::kMaxNames) {
            for (size_t i = 0; i < n; ++i) {
                o.names[i] = bindings[i].name;
            }
            o.count = static_cast<uint32_t>(n);
        }
        return true;
    }

    /// Queues a barrier and one compute job of a pass; every binding of the pass is looked up by
    /// name among `bindings`.
    FfxErrorCode Schedule(uint32_t pass, std::initializer_list<Binding> bindings,
                          const FfxConstantBuffer& cb, uint32_t gx, uint32_t gy) {
        // The barrier is queued before the checks below, so it stays queued even when those checks
        // reject the pass.
        const FfxPipelineState& p = pipelines[pass];
        pass_job.jobType = FFX_GPU_JOB_BARRIER;
        pass_job.barrierDescriptor = {1, {}, 0};
        if (const FfxErrorCode rc = itf.fpScheduleGpuJob(&itf, &pass_job); rc != FFX_OK) {
            return rc;
        }
        // Only texture bindings and at most one constant buffer are wired up below. Any pipeline
        // that declares buffers, more texture slots than a job holds, or several constant buffers
        // is rejected.
        if (p.srvTextureCount > FFX_MAX_JOB_TEXTURES || p.uavTextureCount > FFX_MAX_JOB_TEXTURES ||
            p.srvBufferCount != 0 || p.uavBufferCount != 0 || p.constCount > 1) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        pass_job.jobType = FFX_GPU_JOB_COMPUTE;
        FfxComputeJobDescription& cj = pass_job.computeJobDescriptor;
        cj.srvBufferCount = 0;
        cj.uavBufferCount = 0;
        cj.pipeline = const_cast<FfxPipelineState*>(&p);
        // A group count of zero is raised to one group.
        cj.dimensions[0] = std::max(gx, 1u);
        cj.dimensions[1] = std::max(gy, 1u);
        cj.dimensions[2] = 1;
        BindingOrder* order = nullptr;
        // Resolves each pipeline slot to a position in bindings. A slot whose name the call site
        // did not supply fails the pass.
        if (!Order(pass, bindings.begin(), bindings.size(), order)) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
        for (uint32_t i = 0; i < p.srvTextureCount; ++i) {
            cj.srvTextures[i] = {bindings.begin()[order->srv[i]].id, 0};
            // Register returns internalIndex 0 for a null caller resource or after an earlier
            // failure. This check therefore rejects a pass bound to a resource that was never
            // registered.
            if (cj.srvTextures[i].resource.internalIndex == 0) {
                return FFX_ERROR_INVALID_ARGUMENT;
            }
        }
        for (uint32_t i = 0; i < p.uavTextureCount; ++i) {
            cj.uavTextures[i] = {bindings.begin()[order->uav[i]].id, 0};
            if (cj.uavTextures[i].resource.internalIndex == 0) {
                return FFX_ERROR_INVALID_ARGUMENT;
            }
        }
        cj.srvTextureCount = p.srvTextureCount;
        cj.uavTextureCount = p.uavTextureCount;
        cj.cbCount = p.constCount;
        // The staged buffer is attached only when the pipeline declares a constant buffer.
        cj.cbs[0] = p.constCount == 1 ? cb : FfxConstantBuffer{};
        return itf.fpScheduleGpuJob(&itf, &pass_job);
    }

    FfxErrorCode Clear(FfxResourceInternal target, float value) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_CLEAR_FLOAT;
        job.clearJobDescriptor.target = target;
        // Every component of the clear colour gets the same value; the callers here pass 0.
        for (float& v : job.clearJobDescriptor.color) {
            v = value;
        }
        return itf.fpScheduleGpuJob(&itf, &job);
    }

    FfxErrorCode Copy(FfxResourceInternal src, FfxResourceInternal dst) {
        FfxGpuJobDescription job{};
        job.jobType = FFX_GPU_JOB_COPY;
        job.copyJobDescriptor.src = src;
        job.copyJobDescriptor.dst = dst;
        return itf.fpScheduleGpuJob(&itf, &job);
    }

    /// Records what was queued and returns the registered caller resources to their layouts;
    /// the first error wins.
    FfxErrorCode Finish(FfxCommandList list, FfxErrorCode rc) {
        // Both backend calls run even when rc already holds an error, so queued jobs are recorded
        // and registered resources are released on every path. The error returned is rc first,
        // then exec, then unreg.
        const FfxErrorCode exec = itf.fpExecuteGpuJobs(&itf, list, effect);
        const FfxErrorCode unreg = itf.fpUnregisterResources(&itf, list, effect);
        if (rc != FFX_OK) {
            return rc;
        }
        return exec != FFX_OK ? exec : unreg;
    }

    FfxResourceInternal Register(const FfxResource& in, FfxErrorCode& rc) {
        FfxResourceInternal id{};
        // When rc is passed through a run of Register calls, registration stops at the first
        // failure. The remaining resources, and any null resource, get an id with internalIndex 0,
        // which Schedule refuses.
        if (rc == FFX_OK && in.resource) {
            rc = itf.fpRegisterResource(&itf, &in, effect, &id);
        }
        return id;
    }
};

// ---- Optical flow ----

enum OfPass : uint32_t {
    OfPrepareLuma = 0,
    OfLuminancePyramid = 1,
    OfScdHistogram = 2,
    OfScdDivergence = 3,
    OfComputeFlow = 4,
    OfFilterFlow = 5,
    OfScaleFlow = 6,
};

constexpr uint32_t kMaxLevels = 4;

struct OpticalFlow : EffectBase {
    FfxOpticalflowContextDescription desc{};
    // Pyramid depth, from 1 to kMaxLevels, fixed at creation from the display size.
    uint32_t levels = 1;
    // level_size[0] is half the display size and each further level is half the one before.
    // block_grid[l] is that level counted in 8-pixel blocks per side.
    FfxDimensions2D level_size[kMaxLevels]{};
    FfxDimensions2D block_grid[kMaxLevels]{};
    /// The blocks of the result: 8 x 8 display pixels.
    FfxDimensions2D display_grid{};
    // There are two luma pyramids: luma[current] receives this frame, while luma[current ^ 1]
    // still holds the previous frame.
    FfxResourceInternal luma[2][kMaxLevels]{};
    FfxResourceInternal flow[kMaxLevels]{};
    FfxResourceInternal filtered[kMaxLevels]{};
    // prior[l] receives the scaled vectors of level l + 1. No pass writes the coarsest entry, so
    // it keeps its first-dispatch clear.
    FfxResourceInternal prior[kMaxLevels]{};
    FfxResourceInternal histogram{};
    FfxResourceInternal previous_histogram{};
    FfxResourceInternal accumulator{};
    // Flips after each successful dispatch, which swaps the roles of the two luma sets.
    uint32_t current = 0;
    // True after the first successful dispatch. A reset in the dispatch description hides it for
    // that frame only.
    bool has_previous = false;
    // Stays false until a dispatch succeeds; until then every dispatch clears the coarsest prior
    // and previous_histogram.
    bool initialised = false;
};

// Adapts the exported look-up to the blob_of signature that CreatePipelines takes.
FfxErrorCode OfBlob(uint32_t pass, uint32_t options, FfxShaderBlob* out) {
    return ffxVk316OpticalflowGetPermutationBlobByIndex(pass, options, out);
}

FfxDimensions2D BlockGrid(FfxDimensions2D s) {
    // For a 1280 x 720 display this gives a 160 x 90 grid.
    return {FfxEffect::Groups(s.width, 8), FfxEffect::Groups(s.height, 8)};
}

// ---- Frame interpolation ----

enum FiPass : uint32_t {
    FiReconstructAndDilate = 0,
    FiSetup = 1,
    FiReconstructPreviousDepth = 2,
    FiGameVectorField = 3,
    FiFlowVectorField = 4,
    FiDisocclusionMask = 5,
    FiInterpolate = 6,
    FiInpaintingPyramid = 7,
    FiInpainting = 8,
    FiFieldInpainting = 9,
    FiDebugView = 10,
};

constexpr uint32_t kPyramidLevels = 4;

struct FrameInterpolation : EffectBase {
    FfxFrameInterpolationContextDescription desc{};
    // Depth at the maximum render size, written by the dilation pass and read by the field fill.
    // It holds an earlier frame only once has_previous_depth is set.
    FfxResourceInternal previous_depth{};
    // Each motion field is stored as separate X and Y R32_UINT images at FieldSize of the display.
    // Setup writes them during Prepare, and the field passes fill them during Dispatch.
    FfxResourceInternal game_field[2]{};
    FfxResourceInternal flow_field[2]{};
    // Hole-filled vectors written by the field-inpainting pass and read by interpolation or by the
    // debug view.
    FfxResourceInternal game_vectors{};
    FfxResourceInternal flow_vectors{};
    FfxResourceInternal mask{};
    // Holds the last dispatched source frame, at the creation display size and in the format
    // chosen at creation.
    FfxResourceInternal previous_source{};
    // Four levels, each half the one before, starting from the display size. The inpainting passes
    // build it downward from the output and then fill it back upward.
    FfxResourceInternal pyramid[kPyramidLevels]{};
    FfxDimensions2D pyramid_size[kPyramidLevels]{};
    // Set after the first successful Dispatch.
    bool has_previous_source = false;
    // True once two Prepare calls have succeeded, that is, once previous_depth holds an earlier
    // frame's depth.
    bool has_previous_depth = false;
    // True after the first successful Prepare.
    bool prepared_once = false;
    // Render size of the last successful Prepare. Its width stays 0 until then, which makes
    // Dispatch fall back to its own renderSize.
    FfxDimensions2D render_size{};
};

FfxErrorCode FiBlob(uint32_t pass, uint32_t options, FfxShaderBlob* out) {
    return ffxVk316FrameInterpolationGetPermutationBlobByIndex(pass, options, out);
}

/// Cells of the motion fields along a display side (two pixels a cell).
uint32_t FieldSize(uint32_t display) {
    // Rounds up: 1921 pixels give 961 cells, and 1920 give 960.
    return (display + 1) / 2;
}

bool Finite(float v) {
    // Rejects NaN and both infinities.
    return std::isfinite(v);
}

} // namespace

extern "C" {

// ---- Optical flow ----

FfxErrorCode ffxVk316OpticalflowContextCreate(FfxOpticalflowContext* context,
                                              const FfxOpticalflowContextDescription* d) {
    if (!context || !d) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Cleared first, so the caller's context holds null on every failure path.
    context->internal = nullptr;
    if (!InterfaceComplete(d->backendInterface)) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    // A zero-sized display is rejected before anything is allocated.
    if (d->resolution.width == 0 || d->resolution.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    auto* c = new (std::nothrow) OpticalFlow();
    if (!c) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    c->desc = *d;
    c->itf = d->backendInterface;
    FfxErrorCode rc = c->itf.fpCreateBackendContext(&c->itf, &c->effect);
    // Recorded before anything else can fail, so cleanup knows whether to destroy the backend
    // context.
    c->backend_created = rc == FFX_OK;
    if (rc == FFX_OK) {
        rc = c->CreatePipelines(FFX_OPTICALFLOW_PASS_COUNT, FFX_OPTICALFLOW_PERMUTATION_OPTIONS,
                                OfBlob, "OF");
    }
    // The finest level is half the display size; coarser levels while the smaller side stays at
    // 32 pixels or more.
    c->display_grid = BlockGrid(d->resolution);
    FfxDimensions2D s = {FfxEffect::Groups(d->resolution.width, 2),
                         FfxEffect::Groups(d->resolution.height, 2)};
    // For 1280 x 720 the levels are 640 x 360, 320 x 180, 160 x 90 and 80 x 45, where the
    // kMaxLevels cap stops the loop. For 128 x 128 they are 64 x 64 and 32 x 32; there 32 / 2 = 16
    // is below 32, so the loop stops at two levels.
    c->levels = 1;
    c->level_size[0] = s;
    while (c->levels < kMaxLevels && std::min(s.width, s.height) / 2 >= 32) {
        s = {FfxEffect::Groups(s.width, 2), FfxEffect::Groups(s.height, 2)};
        c->level_size[c->levels++] = s;
    }
    static const wchar_t* const kLumaNames[2][kMaxLevels] = {
        {L"OF_Luma0_0", L"OF_Luma0_1", L"OF_Luma0_2", L"OF_Luma0_3"},
        {L"OF_Luma1_0", L"OF_Luma1_1", L"OF_Luma1_2", L"OF_Luma1_3"}};
    // Every level gets two luma images at its level size, plus flow, filtered and prior images at
    // its block grid. The loop stops at the first failed creation.
    for (uint32_t l = 0; l < c->levels && rc == FFX_OK; ++l) {
        c->block_grid[l] = BlockGrid(c->level_size[l]);
        const FfxDimensions2D ls = c->level_size[l];
        const FfxDimensions2D bg = c->block_grid[l];
        for (int k = 0; k < 2 && rc == FFX_OK; ++k) {
            rc = c->CreateImage(kLumaNames[k][l], FFX_SURFACE_FORMAT_R16_FLOAT, ls.width, ls.height,
                                c->luma[k][l]);
        }
        if (rc == FFX_OK) {
            rc = c->CreateImage(L"OF_Flow", FFX_SURFACE_FORMAT_R16G16_SINT, bg.width, bg.height,
                                c->flow[l]);
        }
        if (rc == FFX_OK) {
            rc = c->CreateImage(L"OF_FilteredFlow", FFX_SURFACE_FORMAT_R16G16_SINT, bg.width,
                                bg.height, c->filtered[l]);
        }
        if (rc == FFX_OK) {
            rc = c->CreateImage(L"OF_PriorFlow", FFX_SURFACE_FORMAT_R16G16_SINT, bg.width,
                                bg.height, c->prior[l]);
        }
    }
    if (rc == FFX_OK) {
        // These fixed-size images are shared by all levels: two 64 x 1 histograms and a 4 x 1
        // accumulator.
        rc = c->CreateImage(L"OF_Histogram", FFX_SURFACE_FORMAT_R32_UINT, 64, 1, c->histogram);
    }
    if (rc == FFX_OK) {
        rc = c->CreateImage(L"OF_PreviousHistogram", FFX_SURFACE_FORMAT_R32_UINT, 64, 1,
                            c->previous_histogram);
    }
    if (rc == FFX_OK) {
        rc = c->CreateImage(L"OF_SceneChangeAccumulator", FFX_SURFACE_FORMAT_R32_UINT, 4, 1,
                            c->accumulator);
    }
    // Any failure, including a failed backend context, frees everything made so far; DestroyAll
    // skips whatever was never created.
    if (rc != FFX_OK) {
        c->DestroyAll();
        delete c;
        return rc;
    }
    context->internal = c;
    return FFX_OK;
}

FfxErrorCode
ffxVk316OpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext* context,
                                                 FfxOpticalflowSharedResourceDescriptions* out) {
    if (!context || !context->internal || !out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const auto* c = static_cast<OpticalFlow*>(context->internal);
    // The caller creates these images. The result is sized to the display block grid (160 x 90 for
    // 1280 x 720) and the scene-change output is 3 x 1, matching the targets Dispatch writes.
    out->opticalFlowVector =
        FfxEffect::UavTexture2D(FFX_SURFACE_FORMAT_R16G16_SINT, c->display_grid.width,
                                c->display_grid.height, L"OPTICALFLOW_Result");
    out->opticalFlowSCD =
        FfxEffect::UavTexture2D(FFX_SURFACE_FORMAT_R32_UINT, 3, 1, L"OPTICALFLOW_SCDOutput");
    return FFX_OK;
}

FfxErrorCode ffxVk316OpticalflowContextDispatch(FfxOpticalflowContext* context,
                                                const FfxOpticalflowDispatchDescription* d) {
    if (!context || !context->internal || !d || !d->commandList) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* c = static_cast<OpticalFlow*>(context->internal);
    // All three caller resources are required, even on the first frame.
    if (!d->color.resource || !d->opticalFlowVector.resource || !d->opticalFlowSCD.resource) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    FfxErrorCode rc = FFX_OK;
    // Registered in order. A failure leaves rc set, and the later ids stay at internalIndex 0.
    const FfxResourceInternal color = c->Register(d->color, rc);
    const FfxResourceInternal result = c->Register(d->opticalFlowVector, rc);
    const FfxResourceInternal scd = c->Register(d->opticalFlowSCD, rc);
    // A reset clears has_previous only for this frame's constants; c->has_previous itself is left
    // untouched.
    const bool has_previous = c->has_previous && d->reset == 0;
    const uint32_t cur = c->current;
    // prev is the other luma set, written by the last successful dispatch.
    const uint32_t prev = cur ^ 1u;

    Constants base{};
    base.display_size[0] = static_cast<int32_t>(c->desc.resolution.width);
    base.display_size[1] = static_cast<int32_t>(c->desc.resolution.height);
    // Optical flow has no separate render size, so the display size is used for both.
    base.render_size[0] = base.display_size[0];
    base.render_size[1] = base.display_size[1];
    base.luminance_range[0] = d->minMaxLuminance.x;
    base.luminance_range[1] = d->minMaxLuminance.y;
    // Transfer-function values above 2 fall back to 0.
    base.transfer_function = d->backbufferTransferFunction <= 2 ? d->backbufferTransferFunction : 0;
    base.reset = d->reset ? 1u : 0u;
    base.flags = kFlagSceneChangeFromResidual;
    base.has_previous = has_previous ? 1u : 0u;
    // Each pass gets its own staged buffer, built from base plus its input extent, output extent,
    // level and search radius. A staging failure is kept in rc, and an empty buffer is returned.
    auto stage = [&](FfxDimensions2D in, FfxDimensions2D out, uint32_t level, uint32_t radius) {
        Constants k = base;
        k.level_size[0] = static_cast<int32_t>(in.width);
        k.level_size[1] = static_cast<int32_t>(in.height);
        k.level_size_out[0] = static_cast<int32_t>(out.width);
        k.level_size_out[1] = static_cast<int32_t>(out.height);
        k.level = level;
        k.search_radius = radius;
        FfxConstantBuffer cb{};
        if (rc == FFX_OK) {
            rc = c->Stage(k, cb);
        }
        return cb;
    };
    // Keeps only the first error. Its argument, a Schedule or Clear call, is still evaluated after
    // an error; only the loops also test rc to stop early.
    auto step = [&](FfxErrorCode next) {
        if (rc == FFX_OK) {
            rc = next;
        }
    };
    if (rc == FFX_OK) {
        if (!c->initialised) {
            // No pass writes the coarsest prior, so this single clear keeps the coarsest search
            // seeded with zero vectors on every later frame.
            step(c->Clear(c->prior[c->levels - 1], 0.0f));
            step(c->Clear(c->previous_histogram, 0.0f));
        }
        // These two are cleared on every frame, before the passes that write them.
        step(c->Clear(c->histogram, 0.0f));
        step(c->Clear(c->accumulator, 0.0f));
        const FfxDimensions2D s0 = c->level_size[0];
        // Reads the caller's colour at display size and writes level 0 of the current luma set,
        // dispatched over s0 in groups of 8 per side.
        FfxConstantBuffer cb = stage(c->desc.resolution, s0, 0, 0);
        if (rc == FFX_OK) {
            step(c->Schedule(OfPrepareLuma,
                             {{L"r_input_color", color}, {L"rw_luma", c->luma[cur][0]}}, cb,
                             FfxEffect::Groups(s0.width, 8), FfxEffect::Groups(s0.height, 8)));
        }
        // Each coarser level is built from the finer level of the same frame; with only one level,
        // this loop does not run.
        for (uint32_t l = 1; l < c->levels && rc == FFX_OK; ++l) {
            cb = stage(c->level_size[l - 1], c->level_size[l], l, 0);
            step(c->Schedule(
                OfLuminancePyramid,
                {{L"r_luma_finer", c->luma[cur][l - 1]}, {L"rw_luma_coarser", c->luma[cur][l]}}, cb,
                FfxEffect::Groups(c->level_size[l].width, 8),
                FfxEffect::Groups(c->level_size[l].height, 8)));
        }
        // A signed index is used so the loop can count down to level 0.
        for (int l = static_cast<int>(c->levels) - 1; l >= 0 && rc == FFX_OK; --l) {
            const bool coarsest = l == static_cast<int>(c->levels) - 1;
            const FfxDimensions2D bg = c->block_grid[l];
            // The coarsest level searches widely; below, the doubled vector of the level above
            // is off by at most a pixel.
            cb = stage(c->level_size[l], bg, static_cast<uint32_t>(l), coarsest ? 4u : 1u);
            step(c->Schedule(OfComputeFlow,
                             {{L"r_current_luma", c->luma[cur][l]},
                              {L"r_previous_luma", c->luma[prev][l]},
                              {L"r_prior_flow", c->prior[l]},
                              {L"rw_optical_flow", c->flow[l]},
                              {L"rw_scd_accumulator", c->accumulator}},
                             cb, FfxEffect::Groups(bg.width, 8), FfxEffect::Groups(bg.height, 8)));
            const FfxResourceInternal filtered = c->filtered[l];
            cb = stage(bg, bg, static_cast<uint32_t>(l), 0);
            step(c->Schedule(OfFilterFlow,
                             {{L"r_optical_flow", c->flow[l]}, {L"rw_filtered_flow", filtered}}, cb,
                             FfxEffect::Groups(bg.width, 8), FfxEffect::Groups(bg.height, 8)));
            // Each level's vectors, doubled, are the prior of the next finer level; those of the
            // finest level, doubled, are the result in display pixels.
            const FfxDimensions2D finer = l > 0 ? c->block_grid[l - 1] : c->display_grid;
            // At 1280 x 720, level 0 has an 80 x 45 block grid, and its scaled vectors go to the
            // 160 x 90 display grid in the caller's result image. The level constant is that of
            // the level being written, clamped at 0.
            cb = stage(bg, finer, static_cast<uint32_t>(std::max(l - 1, 0)), 0);
            step(c->Schedule(OfScaleFlow,
                             {{L"r_coarse_flow", filtered},
                              {L"rw_prior_flow", l > 0 ? c->prior[l - 1] : result}},
                             cb, FfxEffect::Groups(finer.width, 8),
                             FfxEffect::Groups(finer.height, 8)));
        }
        // The scene-change histogram is taken from the coarsest luma of the current frame.
        const FfxDimensions2D coarse = c->level_size[c->levels - 1];
        cb = stage(coarse, coarse, c->levels - 1, 0);
        step(c->Schedule(
            OfScdHistogram,
            {{L"r_luma", c->luma[cur][c->levels - 1]}, {L"rw_histogram", c->histogram}}, cb,
            FfxEffect::Groups(coarse.width, 8), FfxEffect::Groups(coarse.height, 8)));
        // A single group reads this frame's histogram and the accumulator, reads and writes
        // previous_histogram, and writes the caller's 3 x 1 output. It reuses the coarsest-level
        // constants staged just above.
        step(c->Schedule(OfScdDivergence,
                         {{L"r_histogram", c->histogram},
                          {L"r_scd_accumulator", c->accumulator},
                          {L"rw_previous_histogram", c->previous_histogram},
                          {L"rw_scd_output", scd}},
                         cb, 1, 1));
    }
    // Runs even after an error, so registered resources are always released.
    rc = c->Finish(d->commandList, rc);
    if (rc != FFX_OK) {
        return rc;
    }
    // State advances only after success. A failed dispatch leaves current unflipped, so the next
    // call writes the same luma set again and still sees the old previous frame.
    c->initialised = true;
    c->has_previous = true;
    c->current ^= 1u;
    return FFX_OK;
}

FfxErrorCode ffxVk316OpticalflowContextDestroy(FfxOpticalflowContext* context) {
    if (!context || !context->internal) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* c = static_cast<OpticalFlow*>(context->internal);
    // DestroyAll runs before delete, and internal is nulled so that a second destroy returns
    // FFX_ERROR_INVALID_POINTER.
    c->DestroyAll();
    delete c;
    context->internal = nullptr;
    return FFX_OK;
}

// ---- Frame interpolation ----

FfxErrorCode
ffxVk316FrameInterpolationContextCreate(FfxFrameInterpolationContext* context,
                                        const FfxFrameInterpolationContextDescription* d) {
    if (!context || !d) {
        return FFX_ERROR_INVALID_POINTER;
    }
    context->internal = nullptr;
    if (!InterfaceComplete(d->backendInterface)) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    if (d->maxRenderSize.width == 0 || d->maxRenderSize.height == 0 || d->displaySize.width == 0 ||
        d->displaySize.height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    // The previous interpolation source is created in this format, so only these two formats can
    // be chosen.
    if (d->previousInterpolationSourceFormat != FFX_SURFACE_FORMAT_R8G8B8A8_UNORM &&
        d->previousInterpolationSourceFormat != FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    auto* c = new (std::nothrow) FrameInterpolation();
    if (!c) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    c->desc = *d;
    c->itf = d->backendInterface;
    FfxErrorCode rc = c->itf.fpCreateBackendContext(&c->itf, &c->effect);
    c->backend_created = rc == FFX_OK;
    if (rc == FFX_OK) {
        rc = c->CreatePipelines(FFX_FRAMEINTERPOLATION_PASS_COUNT,
                                FFX_FRAMEINTERPOLATION_PERMUTATION_OPTIONS, FiBlob, "FI");
    }
    // Render-size images are made at the maximum render size, so any smaller Prepare size fits
    // inside them.
    const uint32_t rw = d->maxRenderSize.width, rh = d->maxRenderSize.height;
    const uint32_t dw = d->displaySize.width, dh = d->displaySize.height;
    auto make = [&](const wchar_t* name, uint32_t format, uint32_t w, uint32_t h,
                    FfxResourceInternal& out) {
        if (rc == FFX_OK) {
            rc = c->CreateImage(name, format, w, h, out);
        }
    };
    make(L"FI_PreviousDepth", FFX_SURFACE_FORMAT_R32_FLOAT, rw, rh, c->previous_depth);
    // The motion fields are kept at half the display size (fg_common.glsl).
    const uint32_t fw = FieldSize(dw), fh = FieldSize(dh);
    // Each field keeps X and Y in two separate 32-bit unsigned images.
    make(L"FI_GameFieldX", FFX_SURFACE_FORMAT_R32_UINT, fw, fh, c->game_field[0]);
    make(L"FI_GameFieldY", FFX_SURFACE_FORMAT_R32_UINT, fw, fh, c->game_field[1]);
    make(L"FI_FlowFieldX", FFX_SURFACE_FORMAT_R32_UINT, fw, fh, c->flow_field[0]);
    make(L"FI_FlowFieldY", FFX_SURFACE_FORMAT_R32_UINT, fw, fh, c->flow_field[1]);
    make(L"FI_GameVectors", FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, fw, fh, c->game_vectors);
    make(L"FI_FlowVectors", FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, fw, fh, c->flow_vectors);
    make(L"FI_DisocclusionMask", FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, fw, fh, c->mask);
    // Made at display size in the caller's format, to receive each dispatch's copied source.
    make(L"FI_PreviousInterpolationSource", d->previousInterpolationSourceFormat, dw, dh,
         c->previous_source);
    // Each level halves the one before, starting from the display size: 1280 x 720 gives 640 x
    // 360, 320 x 180, 160 x 90 and 80 x 45. All four levels share one debug name.
    FfxDimensions2D s{dw, dh};
    for (uint32_t l = 0; l < kPyramidLevels; ++l) {
        s = {FfxEffect::Groups(s.width, 2), FfxEffect::Groups(s.height, 2)};
        c->pyramid_size[l] = s;
        make(L"FI_InpaintingPyramid", FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, s.width, s.height,
             c->pyramid[l]);
    }
    // On any failure, the images, pipelines and backend context made so far are destroyed and the
    // caller's context stays null.
    if (rc != FFX_OK) {
        c->DestroyAll();
        delete c;
        return rc;
    }
    context->internal = c;
    return FFX_OK;
}

FfxErrorCode ffxVk316FrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext* context, FfxFrameInterpolationSharedResourceDescriptions* out) {
    if (!context || !context->internal || !out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const auto* c = static_cast<FrameInterpolation*>(context->internal);
    // Describes the three shared images the caller must create at the maximum render size. Prepare
    // writes them, and Dispatch binds the dilated depth and motion.
    FfxEffect::DescribeSharedDepthAndMotion(*out, c->desc.maxRenderSize,
                                            L"FISHARED_ReconstructedPrevNearestDepth",
                                            L"FISHARED_DilatedDepth", L"FISHARED_DilatedVelocity");
    return FFX_OK;
}

FfxErrorCode ffxVk316FrameInterpolationPrepare(FfxFrameInterpolationContext* context,
                                               const FfxFrameInterpolationPrepareDescription* d) {
    if (!context || !context->internal || !d || !d->commandList) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* c = static_cast<FrameInterpolation*>(context->internal);
    const FfxDimensions2D rs = d->renderSize;
    // renderSize must be nonzero and no larger than the maximum given at creation, because the
    // render-size images were made at that maximum.
    if (rs.width == 0 || rs.height == 0 || rs.width > c->desc.maxRenderSize.width ||
        rs.height > c->desc.maxRenderSize.height) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    if (!d->depth.resource || !d->motionVectors.resource || !d->dilatedDepth.resource ||
        !d->dilatedMotionVectors.resource || !d->reconstructedPrevDepth.resource ||
        !Finite(d->motionVectorScale.x) || !Finite(d->motionVectorScale.y)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    FfxErrorCode rc = FFX_OK;
    const FfxResourceInternal depth = c->Register(d->depth, rc);
    const FfxResourceInternal motion = c->Register(d->motionVectors, rc);
    const FfxResourceInternal dilated_depth = c->Register(d->dilatedDepth, rc);
    const FfxResourceInternal dilated_motion = c->Register(d->dilatedMotionVectors, rc);
    const FfxResourceInternal reconstructed = c->Register(d->reconstructedPrevDepth, rc);
    Constants k{};
    k.display_size[0] = static_cast<int32_t>(c->desc.displaySize.width);
    k.display_size[1] = static_cast<int32_t>(c->desc.displaySize.height);
    k.render_size[0] = static_cast<int32_t>(rs.width);
    k.render_size[1] = static_cast<int32_t>(rs.height);
    k.motion_vector_scale[0] = d->motionVectorScale.x;
    k.motion_vector_scale[1] = d->motionVectorScale.y;
    k.jitter[0] = d->jitterOffset.x;
    k.jitter[1] = d->jitterOffset.y;
    // Only the depth-inverted flag of the context description is passed on to the shaders.
    k.flags =
        (c->desc.flags & FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INVERTED) ? kFlagDepthInverted : 0u;
    // Set to 0 on the first Prepare, when previous_depth has not yet been written.
    k.has_previous = c->prepared_once ? 1u : 0u;
    k.camera_near = d->cameraNear;
    k.camera_far = d->cameraFar;
    k.frame_time = d->frameTimeDelta;
    FfxConstantBuffer cb{};
    if (rc == FFX_OK) {
        rc = c->Stage(k, cb);
    }
    auto step = [&](FfxErrorCode next) {
        if (rc == FFX_OK) {
            rc = next;
        }
    };
    // Render-size passes dispatch in groups of 8 texels per side.
    const uint32_t gx = FfxEffect::Groups(rs.width, 8), gy = FfxEffect::Groups(rs.height, 8);
    if (rc == FFX_OK) {
        // Setup covers both the render-size reconstructed depth and the field images in one
        // dispatch, so its grid is the larger of the two on each side. For example, render 960 x
        // 540 with a 2560 x 1440 display gives max(960, 1280) x max(540, 720) = 1280 x 720.
        const uint32_t sw = std::max(rs.width, FieldSize(c->desc.displaySize.width));
        const uint32_t sh = std::max(rs.height, FieldSize(c->desc.displaySize.height));
        step(c->Schedule(FiSetup,
                         {{L"rw_reconstructed_previous_nearest_depth", reconstructed},
                          {L"rw_game_field_x", c->game_field[0]},
                          {L"rw_game_field_y", c->game_field[1]},
                          {L"rw_flow_field_x", c->flow_field[0]},
                          {L"rw_flow_field_y", c->flow_field[1]}},
                         cb, FfxEffect::Groups(sw, 8), FfxEffect::Groups(sh, 8)));
        // Queued after Setup, which also binds the reconstructed depth for writing; Schedule
        // queues a barrier ahead of this job.
        step(c->Schedule(FiReconstructAndDilate,
                         {{L"r_input_depth", depth},
                          {L"r_input_motion_vectors", motion},
                          {L"rw_dilated_depth", dilated_depth},
                          {L"rw_dilated_motion_vectors", dilated_motion},
                          {L"rw_reconstructed_previous_nearest_depth", reconstructed},
                          {L"rw_previous_depth", c->previous_depth}},
                         cb, gx, gy));
    }
    rc = c->Finish(d->commandList, rc);
    if (rc != FFX_OK) {
        return rc;
    }
    // has_previous_depth becomes true only from the second successful Prepare, once previous_depth
    // holds an earlier frame. All three fields stay unchanged when Prepare fails.
    c->has_previous_depth = c->prepared_once;
    c->prepared_once = true;
    c->render_size = rs;
    return FFX_OK;
}

FfxErrorCode ffxVk316FrameInterpolationDispatch(FfxFrameInterpolationContext* context,
                                                const FfxFrameInterpolationDispatchDescription* d) {
    if (!context || !context->internal || !d || !d->commandList) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* c = static_cast<FrameInterpolation*>(context->internal);
    const FfxDimensions2D ds = d->displaySize;
    // The display size may be smaller on any call, but never larger than the size the images were
    // made for.
    if (ds.width == 0 || ds.height == 0 || ds.width > c->desc.displaySize.width ||
        ds.height > c->desc.displaySize.height) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // The HUD-less back buffer is used when the caller gives one; otherwise the regular back
    // buffer is interpolated and kept.
    const FfxResource& source =
        d->currentBackBuffer_HUDLess.resource ? d->currentBackBuffer_HUDLess : d->currentBackBuffer;
    if (!source.resource || !d->output.resource || !d->opticalFlowVector.resource ||
        !d->opticalFlowSceneChangeDetection.resource || !d->dilatedDepth.resource ||
        !d->dilatedMotionVectors.resource || !d->reconstructedPrevDepth.resource) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    FfxRect2D rect = d->interpolationRect;
    // A rectangle without positive width and height means the whole display: {0, 0, 0, 0} at 1920
    // x 1080 becomes {0, 0, 1920, 1080}.
    if (rect.width <= 0 || rect.height <= 0) {
        rect = {0, 0, static_cast<int32_t>(ds.width), static_cast<int32_t>(ds.height)};
    }
    // The rectangle must lie inside the current display size; for example, left 100 with width
    // 1900 on a display 1920 wide is rejected.
    if (rect.left < 0 || rect.top < 0 || rect.left + rect.width > static_cast<int32_t>(ds.width) ||
        rect.top + rect.height > static_cast<int32_t>(ds.height)) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    FfxErrorCode rc = FFX_OK;
    // As in the optical-flow dispatch, registration stops at the first failure.
    const FfxResourceInternal current = c->Register(source, rc);
    const FfxResourceInternal output = c->Register(d->output, rc);
    const FfxResourceInternal flow = c->Register(d->opticalFlowVector, rc);
    const FfxResourceInternal scd = c->Register(d->opticalFlowSceneChangeDetection, rc);
    const FfxResourceInternal dilated_depth = c->Register(d->dilatedDepth, rc);
    const FfxResourceInternal dilated_motion = c->Register(d->dilatedMotionVectors, rc);
    // Uses the size from the last successful Prepare. Before any Prepare, the dispatch
    // description's renderSize is used instead, and a zero there becomes 1 below.
    const FfxDimensions2D rs = c->render_size.width ? c->render_size : d->renderSize;
    Constants k{};
    k.display_size[0] = static_cast<int32_t>(ds.width);
    k.display_size[1] = static_cast<int32_t>(ds.height);
    k.render_size[0] = static_cast<int32_t>(std::max(rs.width, 1u));
    k.render_size[1] = static_cast<int32_t>(std::max(rs.height, 1u));
    k.rect[0] = rect.left;
    k.rect[1] = rect.top;
    k.rect[2] = rect.width;
    k.rect[3] = rect.height;
    k.luminance_range[0] = d->minMaxLuminance.x;
    k.luminance_range[1] = d->minMaxLuminance.y;
    k.transfer_function = d->backBufferTransferFunction;
    k.reset = d->reset ? 1u : 0u;
    k.flags =
        (c->desc.flags & FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INVERTED) ? kFlagDepthInverted : 0u;
    // The shaders get history only when both a previous source frame and a previous depth exist.
    k.has_previous = (c->has_previous_source && c->has_previous_depth) ? 1u : 0u;
    k.camera_near = d->cameraNear;
    k.camera_far = d->cameraFar;
    k.frame_time = d->frameTimeDelta;
    FfxConstantBuffer cb{};
    if (rc == FFX_OK) {
        rc = c->Stage(k, cb);
    }
    auto step = [&](FfxErrorCode next) {
        if (rc == FFX_OK) {
            rc = next;
        }
    };
    // The field passes run over the half-size motion fields, while the output passes cover only
    // the rectangle.
    const uint32_t gx = FfxEffect::Groups(FieldSize(ds.width), 8);
    const uint32_t gy = FfxEffect::Groups(FieldSize(ds.height), 8);
    const uint32_t rx = FfxEffect::Groups(static_cast<uint32_t>(rect.width), 8);
    const uint32_t ry = FfxEffect::Groups(static_cast<uint32_t>(rect.height), 8);
    if (rc == FFX_OK) {
        // Both field passes read the dilated depth from Prepare; the second takes the caller's
        // optical-flow result in place of the game vectors.
        step(c->Schedule(FiGameVectorField,
                         {{L"r_dilated_depth", dilated_depth},
                          {L"r_dilated_motion_vectors", dilated_motion},
                          {L"rw_game_field_x", c->game_field[0]},
                          {L"rw_game_field_y", c->game_field[1]}},
                         cb, gx, gy));
        step(c->Schedule(FiFlowVectorField,
                         {{L"r_dilated_depth", dilated_depth},
                          {L"r_optical_flow", flow},
                          {L"rw_flow_field_x", c->flow_field[0]},
                          {L"rw_flow_field_y", c->flow_field[1]}},
                         cb, gx, gy));
        // Reads all four field images plus the current and previous depth, and writes both vector
        // images and the mask, so it must come after the two field passes.
        step(c->Schedule(FiFieldInpainting,
                         {{L"r_game_field_x", c->game_field[0]},
                          {L"r_game_field_y", c->game_field[1]},
                          {L"r_flow_field_x", c->flow_field[0]},
                          {L"r_flow_field_y", c->flow_field[1]},
                          {L"rw_game_vectors", c->game_vectors},
                          {L"rw_flow_vectors", c->flow_vectors},
                          {L"r_dilated_depth", dilated_depth},
                          {L"r_previous_depth", c->previous_depth},
                          {L"rw_disocclusion_mask", c->mask}},
                         cb, gx, gy));
        // The debug flag replaces interpolation and inpainting with a single view pass over the
        // rectangle; the source is still copied afterwards.
        if (d->flags & FFX_FRAMEINTERPOLATION_DISPATCH_DRAW_DEBUG_VIEW) {
            step(c->Schedule(FiDebugView,
                             {{L"r_game_vectors", c->game_vectors},
                              {L"r_flow_vectors", c->flow_vectors},
                              {L"r_disocclusion_mask", c->mask},
                              {L"r_scene_change", scd},
                              {L"rw_output", output}},
                             cb, rx, ry));
        } else {
            step(c->Schedule(FiInterpolate,
                             {{L"r_current_interpolation_source", current},
                              {L"r_previous_interpolation_source", c->previous_source},
                              {L"r_game_vectors", c->game_vectors},
                              {L"r_flow_vectors", c->flow_vectors},
                              {L"r_disocclusion_mask", c->mask},
                              {L"r_scene_change", scd},
                              {L"rw_output", output}},
                             cb, rx, ry));
            // The downward chain starts from the interpolated output at display size, and each
            // level reads the level written just before it.
            FfxResourceInternal finer = output;
            FfxDimensions2D finer_size = ds;
            for (uint32_t l = 0; l < kPyramidLevels && rc == FFX_OK; ++l) {
                // Each level gets its own staged buffer, so the shader sees that level's input and
                // output sizes.
                Constants kl = k;
                kl.level_size[0] = static_cast<int32_t>(finer_size.width);
                kl.level_size[1] = static_cast<int32_t>(finer_size.height);
                kl.level_size_out[0] = static_cast<int32_t>(c->pyramid_size[l].width);
                kl.level_size_out[1] = static_cast<int32_t>(c->pyramid_size[l].height);
                FfxConstantBuffer lcb{};
                step(c->Stage(kl, lcb));
                step(c->Schedule(
                    FiInpaintingPyramid,
                    {{L"r_inpainting_finer", finer}, {L"rw_inpainting_coarser", c->pyramid[l]}},
                    lcb, FfxEffect::Groups(c->pyramid_size[l].width, 8),
                    FfxEffect::Groups(c->pyramid_size[l].height, 8)));
                finer = c->pyramid[l];
                finer_size = c->pyramid_size[l];
            }
            // Back up: each level's empty texels take the filled coarser level's colour, so the
            // holes of the frame need one sample of the finest level.
            for (uint32_t l = kPyramidLevels - 1; l-- > 0 && rc == FFX_OK;) {
                // With four levels, l takes the values 2, 1 and 0, and pyramid[l] is filled from
                // pyramid[l + 1]. The coarsest level, pyramid[3], is written only on the way down.
                Constants kl = k;
                // Sizes run the other way from the downward chain: in is pyramid[l + 1] and out is
                // pyramid[l].
                kl.flags |= kFlagInpaintingFill;
                kl.level_size[0] = static_cast<int32_t>(c->pyramid_size[l + 1].width);
                kl.level_size[1] = static_cast<int32_t>(c->pyramid_size[l + 1].height);
                kl.level_size_out[0] = static_cast<int32_t>(c->pyramid_size[l].width);
                kl.level_size_out[1] = static_cast<int32_t>(c->pyramid_size[l].height);
                FfxConstantBuffer lcb{};
                step(c->Stage(kl, lcb));
                step(c->Schedule(FiInpaintingPyramid,
                                 {{L"r_inpainting_finer", c->pyramid[l + 1]},
                                  {L"rw_inpainting_coarser", c->pyramid[l]}},
                                 lcb, FfxEffect::Groups(c->pyramid_size[l].width, 8),
                                 FfxEffect::Groups(c->pyramid_size[l].height, 8)));
            }
            // Writes the output over the rectangle, reading only the finest pyramid level.
            step(c->Schedule(FiInpainting,
                             {{L"r_inpainting_pyramid_1", c->pyramid[0]}, {L"rw_output", output}},
                             cb, rx, ry));
        }
        // This frame is the previous one of the next interpolation.
        step(c->Copy(current, c->previous_source));
    }
    rc = c->Finish(d->commandList, rc);
    if (rc != FFX_OK) {
        return rc;
    }
    // Set only after success, so a failed first dispatch leaves the next one without a previous
    // source.
    c->has_previous_source = true;
    return FFX_OK;
}

FfxErrorCode ffxVk316FrameInterpolationContextDestroy(FfxFrameInterpolationContext* context) {
    if (!context || !context->internal) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* c = static_cast<FrameInterpolation*>(context->internal);
    // DestroyAll runs before delete, and internal is nulled so that a second destroy returns
    // FFX_ERROR_INVALID_POINTER.
    c->DestroyAll();
    delete c;
    context->internal = nullptr;
    return FFX_OK;
}

// ---- The unprefixed names ----

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext* context,
                                         const FfxOpticalflowContextDescription* description) {
    // Each unprefixed entry point passes its arguments unchanged to the matching ffxVk316 function
    // and returns that function's result.
    return ffxVk316OpticalflowContextCreate(context, description);
}
FfxErrorCode
ffxOpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext* context,
                                            FfxOpticalflowSharedResourceDescriptions* out) {
    return ffxVk316OpticalflowGetSharedResourceDescriptions(context, out);
}
FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext* context,
                                           const FfxOpticalflowDispatchDescription* description) {
    return ffxVk316OpticalflowContextDispatch(context, description);
}
FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext* context) {
    return ffxVk316OpticalflowContextDestroy(context);
}
FfxErrorCode
ffxFrameInterpolationContextCreate(FfxFrameInterpolationContext* context,
                                   const FfxFrameInterpolationContextDescription* description) {
    return ffxVk316FrameInterpolationContextCreate(context, description);
}
FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext* context, FfxFrameInterpolationSharedResourceDescriptions* out) {
    return ffxVk316FrameInterpolationGetSharedResourceDescriptions(context, out);
}
FfxErrorCode
ffxFrameInterpolationPrepare(FfxFrameInterpolationContext* context,
                             const FfxFrameInterpolationPrepareDescription* description) {
    return ffxVk316FrameInterpolationPrepare(context, description);
}
FfxErrorCode
ffxFrameInterpolationDispatch(FfxFrameInterpolationContext* context,
                              const FfxFrameInterpolationDispatchDescription* description) {
    return ffxVk316FrameInterpolationDispatch(context, description);
}
FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext* context) {
    return ffxVk316FrameInterpolationContextDestroy(context);
}

} // extern "C"
