// The FSR 3.1.6 frame-generation context on the backend bridge (see ffx_fg_context.h).

#include "video_core/renderer_vulkan/ffx/ffx_fg_context.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "video_core/renderer_vulkan/ffx/ffx_bridge.h"
#include "video_core/renderer_vulkan/ffx/ffx_frame_interpolation.h"
#include "video_core/renderer_vulkan/ffx/ffx_modules.h"

namespace {

// Test hook holding a create-failure stage; the next create call takes it with exchange(0), so it
// fires once. Stage 1 fails the optical flow, 2 the interpolation, and 3 plus k the k-th entry of
// the shared image table.
std::atomic<int> g_inject_create_failure{0};

// One shared image the context creates and owns, with its device memory, and its import into the
// bridge so effects can address it.
struct OwnedSharedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // Allocation size from the memory requirements, added to the total in the memory usage query.
    uint64_t size = 0;
    // The bridge handle for the image; it is released to the bridge before the image and memory
    // are freed.
    FfxVkFsr3_3_1_5BridgeResource* resource = nullptr;
    // The resolved record handed to effects; a zero record means the import did not resolve.
    FfxVkFsr3_3_1_5Resource record{};
};

// Slots in the context's shared image array. SharedCount sizes that array and the layout barrier
// batch in the first prepare.
enum SharedIndex {
    OfResult = 0,
    OfScd,
    FiPrevDepth,
    FiDilatedDepth,
    FiDilatedVelocity,
    SharedCount
};

// Reduces FFX codes to this API's ints: 0 for success, -1 for bad pointer or argument, -2 for out
// of memory, and -3 for any other code, such as a backend API error.
int MapCode(FfxErrorCode code) {
    if (code == FFX_OK) {
        return 0;
    }
    if (code == FFX_ERROR_INVALID_POINTER || code == FFX_ERROR_INVALID_ARGUMENT) {
        return -1;
    }
    if (code == FFX_ERROR_OUT_OF_MEMORY) {
        return -2;
    }
    return -3;
}

bool Finite(float v) {
    return std::isfinite(v);
}

// Rejects zero, negatives, NaN and infinities; for example 16.6 passes and 0.0 fails.
bool Positive(float v) {
    return std::isfinite(v) && v > 0.0f;
}

// Both bounds finite, low not negative and low not above high; equal bounds such as 0 and 0 pass.
bool LuminanceValid(float lo, float hi) {
    return std::isfinite(lo) && lo >= 0.0f && std::isfinite(hi) && lo <= hi;
}

} // namespace

// Per-context state: the bridge and its callback table, the two effect contexts, the owned shared
// images, what the last prepare recorded, and the frame imports that must outlive the command
// buffers that use them.
struct FfxVkFsr3_3_1_6FrameGenerationContext {
    // Imports of one dispatched frame, held until a retire call with an id at or above frameId.
    struct RetainedFrame {
        uint64_t frameId = 0;
        std::vector<FfxVkFsr3_3_1_5BridgeResource*> imports;
    };

    // Kept for memory-type lookup when allocating the shared images.
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    // Copy of the create parameters; later calls check sizes and formats against it.
    FfxVkFsr3_3_1_6FrameGenerationCreateInfo info{};
    FfxVkFsr3_3_1_5Bridge* bridge = nullptr;
    // Callback table filled by the bridge; it is copied into both effect context descriptions.
    FfxInterface itf{};
    FfxOpticalflowContext opticalFlow{};
    FfxFrameInterpolationContext interpolation{};
    // Creation flags, so teardown destroys only the effect contexts that were created.
    bool opticalFlowCreated = false;
    bool interpolationCreated = false;
    OwnedSharedImage shared[SharedCount]{};
    // False until the first prepare has recorded the barrier that moves the shared images out of
    // UNDEFINED.
    bool layoutsInitialised = false;
    // Set by a successful import in prepare and cleared by a completed dispatch or a retire; while
    // set, another prepare is rejected.
    bool prepared = false;
    uint64_t preparedFrameId = 0;
    uint32_t preparedRenderWidth = 0;
    uint32_t preparedRenderHeight = 0;
    // Images of the pending prepare, used by dispatch to match the color and to reject an output
    // that aliases an input.
    VkImage preparedColor = VK_NULL_HANDLE;
    VkImage preparedDepth = VK_NULL_HANDLE;
    VkImage preparedMotion = VK_NULL_HANDLE;
    // Color record from prepare; dispatch passes it as the current back buffer instead of
    // importing color again.
    FfxVkFsr3_3_1_5Resource preparedColorRecord{};
    // Imports of the frame between prepare and dispatch: three inputs, then the output and an
    // optional distortion field.
    std::vector<FfxVkFsr3_3_1_5BridgeResource*> currentImports;
    // Dispatched frames in the order they were dispatched, each waiting for its retire.
    std::vector<RetainedFrame> retained;
    /// Emptied import lists of retired frames, kept for their capacity.
    std::vector<std::vector<FfxVkFsr3_3_1_5BridgeResource*>> spareImports;
};

namespace {

using Context = FfxVkFsr3_3_1_6FrameGenerationContext;

// Vulkan format for the surface numbers the shared image descriptions may carry; any other number
// yields UNDEFINED, which MakeSharedImage rejects.
VkFormat SharedFormat(uint32_t surface) {
    switch (surface) {
    case 7:
        return VK_FORMAT_R8_UINT;
    case 8:
        return VK_FORMAT_R32_UINT;
    case 10:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case 18:
        return VK_FORMAT_R16G16_SFLOAT;
    case 20:
        return VK_FORMAT_R16G16_SINT;
    case 28:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Creates a device-local 2D image for a shared description, binds memory and imports it into the
// bridge. On any failure it returns false and leaves what it created in out, so DestroyContext
// frees it.
bool MakeSharedImage(Context* c, const FfxCreateResourceDescription& desc, OwnedSharedImage& out) {
    const FfxResourceDescription& d = desc.resourceDescription;
    if (d.type != FFX_RESOURCE_TYPE_TEXTURE2D || d.width == 0 || d.height == 0) {
        std::fprintf(stderr,
                     "FSR3.1.6 shared resource is not a 2D image: type=%u format=%u extent=%ux%u\n",
                     d.type, d.format, d.width, d.height);
        return false;
    }
    const VkFormat format = SharedFormat(d.format);
    if (format == VK_FORMAT_UNDEFINED) {
        std::fprintf(stderr, "FSR3.1.6 shared image unsupported: format=%u extent=%ux%u mip=%u\n",
                     d.format, d.width, d.height, d.mipCount);
        return false;
    }
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(c->device);
    // A mip count of 0 is taken as one level.
    const uint32_t mips = d.mipCount ? d.mipCount : 1;
    // Sampled and storage cover reads and UAV writes by the effects; the transfer bits allow
    // copies.
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                    VK_IMAGE_USAGE_STORAGE_BIT;
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {d.width, d.height, 1};
    ci.mipLevels = mips;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vk.vkCreateImage(c->device, &ci, nullptr, &out.image) != VK_SUCCESS) {
        out.image = VK_NULL_HANDLE;
        std::fprintf(stderr, "FSR3.1.6 shared image vkCreateImage failed: format=%d\n", format);
        return false;
    }
    VkMemoryRequirements req{};
    vk.vkGetImageMemoryRequirements(c->device, out.image, &req);
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(c->physical, &props);
    int type = -1;
    // Picks the first memory type that the image allows and that is device-local; with none, type
    // stays -1 and the allocation is skipped.
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((req.memoryTypeBits & (1u << i)) &&
            (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
            type = static_cast<int>(i);
            break;
        }
    }
    bool ok = type >= 0;
    if (ok) {
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = static_cast<uint32_t>(type);
        ok = vk.vkAllocateMemory(c->device, &ai, nullptr, &out.memory) == VK_SUCCESS;
        if (!ok) {
            out.memory = VK_NULL_HANDLE;
        }
    }
    // Binding runs only after a successful allocation, by short-circuit.
    ok = ok && vk.vkBindImageMemory(c->device, out.image, out.memory, 0) == VK_SUCCESS;
    if (!ok) {
        std::fprintf(stderr, "FSR3.1.6 shared image allocation/bind failed: format=%d bits=%x\n",
                     format, req.memoryTypeBits);
        return false;
    }
    out.size = req.size;
    FfxVkFsr3_3_1_5ImageImport imp{};
    imp.image = out.image;
    imp.format = format;
    imp.width = d.width;
    imp.height = d.height;
    imp.mipCount = mips;
    imp.depth = 1;
    // The image is declared to the bridge as GENERAL in UAV state; the first prepare records the
    // barrier that moves it there from UNDEFINED before any effect work.
    imp.layout = VK_IMAGE_LAYOUT_GENERAL;
    imp.state = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    imp.usage = usage;
    out.resource = ffxVkFsr3_3_1_5BridgeImportImage(c->bridge, &imp);
    if (out.resource) {
        ffxVkFsr3_3_1_5BridgeResolveResource(&out.record, c->bridge, out.resource);
    }
    // The record is checked as well, because resolve may leave it zero.
    if (!out.resource || !out.record.record) {
        std::fprintf(stderr, "FSR3.1.6 shared image bridge import failed: format=%d extent=%ux%u\n",
                     format, d.width, d.height);
        return false;
    }
    return true;
}

// Gives each import back to the bridge; clear keeps the vector's capacity for reuse.
void ReleaseImports(Context* c, std::vector<FfxVkFsr3_3_1_5BridgeResource*>& imports) {
    for (FfxVkFsr3_3_1_5BridgeResource* r : imports) {
        ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c->bridge, r);
    }
    imports.clear();
}

// Resets the pending-prepare state only; currentImports is left to the caller.
void ClearPrepared(Context* c) {
    c->prepared = false;
    c->preparedFrameId = 0;
    c->preparedRenderWidth = c->preparedRenderHeight = 0;
    c->preparedColor = c->preparedDepth = c->preparedMotion = VK_NULL_HANDLE;
    c->preparedColorRecord = {};
}

// Tears down in order: frame imports while the bridge lives, the interpolation then the optical
// flow context, shared image imports, memory and images, and last the bridge. Safe on a partly
// built context, since each step checks its flag or handle.
void DestroyContext(Context* c) {
    if (c->bridge) {
        ReleaseImports(c, c->currentImports);
        for (auto& f : c->retained) {
            ReleaseImports(c, f.imports);
        }
        c->retained.clear();
    }
    if (c->interpolationCreated) {
        ffxVk316FrameInterpolationContextDestroy(&c->interpolation);
        c->interpolationCreated = false;
    }
    if (c->opticalFlowCreated) {
        ffxVk316OpticalflowContextDestroy(&c->opticalFlow);
        c->opticalFlowCreated = false;
    }
    // Device functions are looked up only with a device; without a complete table, memory and
    // images are not freed.
    const Ffx::DeviceFunctions* vk = c->device ? &Ffx::GetDeviceFunctions(c->device) : nullptr;
    for (OwnedSharedImage& s : c->shared) {
        if (s.resource) {
            ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c->bridge, s.resource);
        }
        if (vk && vk->complete) {
            if (s.memory) {
                vk->vkFreeMemory(c->device, s.memory, nullptr);
            }
            if (s.image) {
                vk->vkDestroyImage(c->device, s.image, nullptr);
            }
        }
        // Resets the slot so no stale handle remains.
        s = {};
    }
    if (c->bridge) {
        ffxVkFsr3_3_1_5DestroyBridge(c->bridge);
        c->bridge = nullptr;
    }
}

// Builds an effect resource from a bridge record, with the state given by the caller rather than
// the record's own.
FfxResource AsResource(const FfxVkFsr3_3_1_5Resource& r, FfxResourceStates state) {
    FfxResource out{};
    out.resource = r.record;
    out.description = r.description;
    out.state = state;
    return out;
}

// Shared images are always presented in UAV state, the state they were imported in.
FfxResource Shared(Context* c, SharedIndex i) {
    return AsResource(c->shared[i].record, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
}

// Imports a caller's image as one mip and one slice in the given state and resolves its record. It
// returns the handle even when resolve fails, so callers must check both.
FfxVkFsr3_3_1_5BridgeResource* ImportFrameImage(Context* c,
                                                const FfxVkFsr3_3_1_6FrameGenerationImage& img,
                                                uint32_t state, FfxVkFsr3_3_1_5Resource& record) {
    FfxVkFsr3_3_1_5ImageImport imp{};
    imp.image = img.image;
    imp.format = img.format;
    imp.width = img.width;
    imp.height = img.height;
    imp.mipCount = 1;
    imp.depth = 1;
    imp.layout = img.layout;
    imp.state = state;
    imp.usage = img.usage;
    FfxVkFsr3_3_1_5BridgeResource* r = ffxVkFsr3_3_1_5BridgeImportImage(c->bridge, &imp);
    record = {};
    if (r) {
        ffxVkFsr3_3_1_5BridgeResolveResource(&record, c->bridge, r);
    }
    return r;
}

// Image present, at least min_w by min_h, carrying every requested usage bit, and in one of
// nformats formats. For example a 1280x720 image fails a 1920x1080 minimum.
bool ImageOk(const FfxVkFsr3_3_1_6FrameGenerationImage& img, const VkFormat* formats, int nformats,
             uint32_t min_w, uint32_t min_h, uint32_t usage) {
    if (!img.image || img.width < min_w || img.height < min_h || (img.usage & usage) != usage) {
        return false;
    }
    for (int i = 0; i < nformats; ++i) {
        if (img.format == formats[i]) {
            return true;
        }
    }
    return false;
}

// Both planes positive with near below far, plus a positive scale and field of view; near 0.1 and
// far 1000 pass, near 0 fails.
bool CameraValid(float near_plane, float far_plane, float meters, float fov) {
    return Positive(near_plane) && Positive(far_plane) && near_plane < far_plane &&
           Positive(meters) && Positive(fov);
}

} // namespace

extern "C" {

// Validates info, builds the bridge, creates the optical flow then the frame interpolation
// context, and allocates the five shared images they describe. Any failure unwinds through
// DestroyContext and returns the mapped code.
int ffxVkFsr3_3_1_6FrameGenerationContextCreate(
    const FfxVkFsr3_3_1_6FrameGenerationCreateInfo* info,
    FfxVkFsr3_3_1_6FrameGenerationContext** out) {
    // Only the two back buffer formats accepted here reach the surface number choice below.
    if (!info || !out || !info->physicalDevice || !info->device || info->maxRenderWidth == 0 ||
        info->maxRenderHeight == 0 || info->displayWidth == 0 || info->displayHeight == 0 ||
        (info->backBufferFormat != VK_FORMAT_R8G8B8A8_UNORM &&
         info->backBufferFormat != VK_FORMAT_R16G16B16A16_SFLOAT)) {
        return -1;
    }
    *out = nullptr;
    // Taken before allocation, so a pending test stage is consumed even when the call fails early.
    const int inject = g_inject_create_failure.exchange(0);
    auto* c = new (std::nothrow) Context();
    if (!c) {
        return -2;
    }
    c->physical = info->physicalDevice;
    c->device = info->device;
    c->info = *info;
    c->bridge =
        ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(info->physicalDevice, info->device, nullptr);
    if (!c->bridge) {
        delete c;
        return -2;
    }
    ffxVkFsr3_3_1_5BridgeInitializeBackend(&c->itf, c->bridge);
    // 10 is the surface number SharedFormat maps to R8G8B8A8_UNORM; any other accepted format gets
    // 4.
    const uint32_t surface = info->backBufferFormat == VK_FORMAT_R8G8B8A8_UNORM ? 10u : 4u;
    FfxErrorCode code = FFX_OK;
    const char* stage = nullptr;
    {
        FfxOpticalflowContextDescription od{};
        od.backendInterface = c->itf;
        od.flags = 0;
        od.resolution = {info->displayWidth, info->displayHeight};
        code = inject == 1 ? FFX_ERROR_BACKEND_API_ERROR
                           : ffxVk316OpticalflowContextCreate(&c->opticalFlow, &od);
        // Recorded at once so teardown after a later failure destroys this context.
        c->opticalFlowCreated = code == FFX_OK;
        if (code != FFX_OK) {
            stage = "create the optical flow";
        }
    }
    if (code == FFX_OK) {
        FfxFrameInterpolationContextDescription fd{};
        fd.backendInterface = c->itf;
        fd.flags = 0;
        fd.maxRenderSize = {info->maxRenderWidth, info->maxRenderHeight};
        fd.displaySize = {info->displayWidth, info->displayHeight};
        fd.backBufferFormat = surface;
        fd.previousInterpolationSourceFormat = surface;
        code = inject == 2 ? FFX_ERROR_BACKEND_API_ERROR
                           : ffxVk316FrameInterpolationContextCreate(&c->interpolation, &fd);
        c->interpolationCreated = code == FFX_OK;
        if (code != FFX_OK) {
            stage = "create the frame interpolation";
        }
    }
    if (code != FFX_OK) {
        std::fprintf(stderr, "FSR3.1.6 public FI/OF scheduler context create failed (FFX %u)\n",
                     static_cast<uint32_t>(code));
    }
    if (code == FFX_OK) {
        FfxOpticalflowSharedResourceDescriptions of{};
        FfxFrameInterpolationSharedResourceDescriptions fi{};
        code = ffxVk316OpticalflowGetSharedResourceDescriptions(&c->opticalFlow, &of);
        if (code == FFX_OK) {
            code = ffxVk316FrameInterpolationGetSharedResourceDescriptions(&c->interpolation, &fi);
        }
        if (code != FFX_OK) {
            stage = "describe the shared resources";
        }
        // Pairs each shared description with its slot and failure text; the order here sets which
        // test stage fails which image.
        const struct {
            const FfxCreateResourceDescription* desc;
            SharedIndex index;
            const char* stage;
        } makes[] = {
            {&of.opticalFlowVector, OfResult, "allocate optical flow vectors"},
            {&of.opticalFlowSCD, OfScd, "allocate scene change output"},
            {&fi.reconstructedPrevNearestDepth, FiPrevDepth,
             "allocate reconstructed previous depth"},
            {&fi.dilatedDepth, FiDilatedDepth, "allocate dilated depth"},
            {&fi.dilatedMotionVectors, FiDilatedVelocity, "allocate dilated motion vectors"},
        };
        // Stops at the first failure; any image failure reports out of memory, so the call returns
        // -2.
        for (int i = 0; i < SharedCount && code == FFX_OK; ++i) {
            if (inject == 3 + i || !MakeSharedImage(c, *makes[i].desc, c->shared[makes[i].index])) {
                code = FFX_ERROR_OUT_OF_MEMORY;
                stage = makes[i].stage;
            }
        }
    }
    if (code != FFX_OK) {
        std::fprintf(stderr, "FSR3.1.6 FI/OF public context failed at %s (FFX %u)\n",
                     stage ? stage : "create", static_cast<uint32_t>(code));
        DestroyContext(c);
        delete c;
        return MapCode(code);
    }
    *out = c;
    return 0;
}

// Null is a no-op that returns 0.
int ffxVkFsr3_3_1_6FrameGenerationContextDestroy(FfxVkFsr3_3_1_6FrameGenerationContext* c) {
    if (!c) {
        return 0;
    }
    DestroyContext(c);
    delete c;
    return 0;
}

// Fills out with two values: the bridge's reported total plus the owned shared image sizes, then
// the aliasable amount. Needs both effect contexts and the bridge callback.
int ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(FfxVkFsr3_3_1_6FrameGenerationContext* c,
                                                        uint64_t out[2]) {
    if (!c || !out || !c->opticalFlowCreated || !c->interpolationCreated ||
        !c->itf.fpGetEffectGpuMemoryUsage) {
        return -1;
    }
    FfxEffectMemoryUsage usage{};
    // Asked with effect context id 0; failures come back mapped.
    const FfxErrorCode code = c->itf.fpGetEffectGpuMemoryUsage(&c->itf, 0, &usage);
    if (code != FFX_OK) {
        return MapCode(code);
    }
    uint64_t total = usage.totalUsageInBytes;
    for (const OwnedSharedImage& s : c->shared) {
        total += s.size;
    }
    out[0] = total;
    out[1] = usage.aliasableUsageInBytes;
    return 0;
}

// Validates the frame's inputs, stamps the bridge frame, imports color, depth and motion, then
// records the optical flow dispatch and the interpolation prepare into the caller's command
// buffer. On success the context stays prepared until dispatch or retire.
int ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(
    FfxVkFsr3_3_1_6FrameGenerationContext* c, const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo* i) {
    // A second prepare without a dispatch or retire in between is rejected, as is a render size
    // above the create maximum.
    if (!c || !i || c->prepared || !i->commandBuffer || i->renderWidth == 0 ||
        i->renderHeight == 0 || i->renderWidth > c->info.maxRenderWidth ||
        i->renderHeight > c->info.maxRenderHeight) {
        return -1;
    }
    // The transfer function must be 0, 1 or 2.
    if (!Finite(i->jitterX) || !Finite(i->jitterY) || !Finite(i->motionVectorScaleX) ||
        !Finite(i->motionVectorScaleY) || !Positive(i->frameTimeMs) ||
        !CameraValid(i->cameraNear, i->cameraFar, i->metersPerUnit, i->verticalFov) ||
        !LuminanceValid(i->minLuminance, i->maxLuminance) || i->transferFunction > 2) {
        return -1;
    }
    // All three components of the four camera vectors must be finite.
    for (int k = 0; k < 3; ++k) {
        if (!Finite(i->cameraPosition[k]) || !Finite(i->cameraUp[k]) ||
            !Finite(i->cameraRight[k]) || !Finite(i->cameraForward[k])) {
            return -1;
        }
    }
    const VkFormat color_format = c->info.backBufferFormat;
    const VkFormat depth_format = VK_FORMAT_R32_SFLOAT;
    const VkFormat motion_formats[] = {VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT};
    // Color must be at least the display size; depth and motion need only cover the render size.
    if (!ImageOk(i->color, &color_format, 1, c->info.displayWidth, c->info.displayHeight,
                 VK_IMAGE_USAGE_SAMPLED_BIT) ||
        !ImageOk(i->depth, &depth_format, 1, i->renderWidth, i->renderHeight,
                 VK_IMAGE_USAGE_SAMPLED_BIT) ||
        !ImageOk(i->motionVectors, motion_formats, 2, i->renderWidth, i->renderHeight,
                 VK_IMAGE_USAGE_SAMPLED_BIT)) {
        return -1;
    }
    // Constant buffers and descriptor sets of this frame's work carry its id.
    ffxVkFsr3_3_1_5BridgeBeginFrame(c->bridge, i->frameId);
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(c->device);
    // The shared images start UNDEFINED; one batched barrier moves all five to GENERAL, matching
    // the layout they were imported with.
    if (!c->layoutsInitialised) {
        VkImageMemoryBarrier barriers[SharedCount]{};
        for (int k = 0; k < SharedCount; ++k) {
            VkImageMemoryBarrier& b = barriers[k];
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcAccessMask = 0;
            b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = c->shared[k].image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
        }
        vk.vkCmdPipelineBarrier(i->commandBuffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                                SharedCount, barriers);
        // Bridge jobs for effect context 1 are recorded right after the barrier. On failure
        // layoutsInitialised stays false, so the next prepare records the barrier again.
        const FfxErrorCode code = ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(&c->itf, i->commandBuffer, 1);
        if (code != FFX_OK) {
            return MapCode(code);
        }
        c->layoutsInitialised = true;
    }
    FfxVkFsr3_3_1_5Resource color_rec{}, depth_rec{}, motion_rec{};
    FfxVkFsr3_3_1_5BridgeResource* color =
        ImportFrameImage(c, i->color, FFX_RESOURCE_STATE_COMPUTE_READ, color_rec);
    FfxVkFsr3_3_1_5BridgeResource* depth =
        ImportFrameImage(c, i->depth, FFX_RESOURCE_STATE_COMPUTE_READ, depth_rec);
    FfxVkFsr3_3_1_5BridgeResource* motion =
        ImportFrameImage(c, i->motionVectors, FFX_RESOURCE_STATE_COMPUTE_READ, motion_rec);
    // On a partial import, only the handles obtained are released and nothing is marked prepared.
    if (!color || !depth || !motion || !color_rec.record || !depth_rec.record ||
        !motion_rec.record) {
        for (FfxVkFsr3_3_1_5BridgeResource* r : {color, depth, motion}) {
            if (r) {
                ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c->bridge, r);
            }
        }
        return -2;
    }
    // The dispatch adds the output and perhaps the distortion field.
    c->currentImports.clear();
    // After a dispatch swaps currentImports into a retained frame, its capacity is 0; a spare
    // vector from a retired frame is taken instead of allocating again.
    if (c->currentImports.capacity() == 0 && !c->spareImports.empty()) {
        c->currentImports.swap(c->spareImports.back());
        c->spareImports.pop_back();
    }
    // Room for the three inputs, the output and a distortion field.
    c->currentImports.reserve(5);
    c->currentImports.insert(c->currentImports.end(), {color, depth, motion});
    // Marked before the dispatches, so if either fails the imports stay in currentImports until a
    // retire with this id or later, or destroy.
    c->prepared = true;
    c->preparedFrameId = i->frameId;
    c->preparedRenderWidth = i->renderWidth;
    c->preparedRenderHeight = i->renderHeight;
    c->preparedColor = i->color.image;
    c->preparedDepth = i->depth.image;
    c->preparedMotion = i->motionVectors.image;
    c->preparedColorRecord = color_rec;

    FfxOpticalflowDispatchDescription of{};
    of.commandList = i->commandBuffer;
    of.color = AsResource(color_rec, FFX_RESOURCE_STATE_COMPUTE_READ);
    of.opticalFlowVector = Shared(c, OfResult);
    of.opticalFlowSCD = Shared(c, OfScd);
    // Only exactly 1 requests a reset here; 2, for example, becomes 0.
    of.reset = i->reset == 1 ? 1u : 0u;
    of.backbufferTransferFunction = i->transferFunction;
    of.minMaxLuminance = {i->minLuminance, i->maxLuminance};
    FfxErrorCode code = ffxVk316OpticalflowContextDispatch(&c->opticalFlow, &of);
    if (code != FFX_OK) {
        return MapCode(code);
    }
    FfxFrameInterpolationPrepareDescription fp{};
    fp.flags = 0;
    fp.commandList = i->commandBuffer;
    fp.renderSize = {i->renderWidth, i->renderHeight};
    fp.jitterOffset = {i->jitterX, i->jitterY};
    fp.motionVectorScale = {i->motionVectorScaleX, i->motionVectorScaleY};
    fp.frameTimeDelta = i->frameTimeMs;
    fp.cameraNear = i->cameraNear;
    fp.cameraFar = i->cameraFar;
    fp.viewSpaceToMetersFactor = i->metersPerUnit;
    fp.cameraFovAngleVertical = i->verticalFov;
    fp.depth = AsResource(depth_rec, FFX_RESOURCE_STATE_COMPUTE_READ);
    fp.motionVectors = AsResource(motion_rec, FFX_RESOURCE_STATE_COMPUTE_READ);
    fp.frameID = i->frameId;
    fp.dilatedDepth = Shared(c, FiDilatedDepth);
    fp.dilatedMotionVectors = Shared(c, FiDilatedVelocity);
    fp.reconstructedPrevDepth = Shared(c, FiPrevDepth);
    for (int k = 0; k < 3; ++k) {
        fp.cameraPosition[k] = i->cameraPosition[k];
        fp.cameraUp[k] = i->cameraUp[k];
        fp.cameraRight[k] = i->cameraRight[k];
        fp.cameraForward[k] = i->cameraForward[k];
    }
    code = ffxVk316FrameInterpolationPrepare(&c->interpolation, &fp);
    return MapCode(code);
}

// Records the interpolation dispatch for the prepared frame into a caller-chosen output. On
// success the imports move to a retained frame and the prepared state clears.
int ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(
    FfxVkFsr3_3_1_6FrameGenerationContext* c, const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo* i) {
    // Needs a prepared context with the same frame id and display size equal to the create size.
    if (!c || !i || !i->commandBuffer || !c->prepared || i->frameId != c->preparedFrameId ||
        i->displayWidth != c->info.displayWidth || i->displayHeight != c->info.displayHeight) {
        return -1;
    }
    if (!Positive(i->frameTimeMs) ||
        !CameraValid(i->cameraNear, i->cameraFar, i->metersPerUnit, i->verticalFov) ||
        !LuminanceValid(i->minLuminance, i->maxLuminance) || i->transferFunction > 2) {
        return -1;
    }
    const VkFormat format = c->info.backBufferFormat;
    if (!ImageOk(i->color, &format, 1, i->displayWidth, i->displayHeight,
                 VK_IMAGE_USAGE_SAMPLED_BIT) ||
        !ImageOk(i->output, &format, 1, i->displayWidth, i->displayHeight,
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT)) {
        return -1;
    }
    // The distortion field is optional; when given it must be a non-empty R16G16_SFLOAT sampled
    // image.
    const bool has_distortion = i->distortion.image != VK_NULL_HANDLE;
    if (has_distortion &&
        (i->distortion.format != VK_FORMAT_R16G16_SFLOAT || i->distortion.width == 0 ||
         i->distortion.height == 0 || !(i->distortion.usage & VK_IMAGE_USAGE_SAMPLED_BIT))) {
        return -1;
    }
    // An all-zero rectangle means the whole display.
    const bool whole = i->rectX == 0 && i->rectY == 0 && i->rectWidth == 0 && i->rectHeight == 0;
    // Subtraction keeps the bounds check from overflowing, since rectX is already below
    // displayWidth. With width 1920, rectX 1900 and rectWidth 30, 30 exceeds 20 and is rejected.
    if (!whole && (i->rectWidth == 0 || i->rectHeight == 0 || i->rectX >= i->displayWidth ||
                   i->rectY >= i->displayHeight || i->rectWidth > i->displayWidth - i->rectX ||
                   i->rectHeight > i->displayHeight - i->rectY)) {
        return -1;
    }
    // Color must be the very image passed to prepare.
    if (i->color.image != c->preparedColor) {
        return -1;
    }
    const VkImage out_image = i->output.image;
    // The output must be none of the frame's inputs.
    if (out_image == c->preparedColor || out_image == c->preparedDepth ||
        out_image == c->preparedMotion || (has_distortion && out_image == i->distortion.image)) {
        return -1;
    }
    FfxVkFsr3_3_1_5Resource out_rec{}, dist_rec{};
    FfxVkFsr3_3_1_5BridgeResource* output =
        ImportFrameImage(c, i->output, FFX_RESOURCE_STATE_UNORDERED_ACCESS, out_rec);
    // A failed output import leaves the context prepared and currentImports unchanged.
    if (!output || !out_rec.record) {
        if (output) {
            ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c->bridge, output);
        }
        return -2;
    }
    FfxVkFsr3_3_1_5BridgeResource* distortion = nullptr;
    if (has_distortion) {
        distortion = ImportFrameImage(c, i->distortion, FFX_RESOURCE_STATE_COMPUTE_READ, dist_rec);
        if (!distortion || !dist_rec.record) {
            ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c->bridge, output);
            if (distortion) {
                ffxVkFsr3_3_1_5BridgeReleaseImportedImage(c->bridge, distortion);
            }
            return -2;
        }
    }
    // Added only once both imports succeeded, so every held handle is released by a retire or
    // destroy.
    c->currentImports.push_back(output);
    if (distortion) {
        c->currentImports.push_back(distortion);
    }
    FfxFrameInterpolationDispatchDescription fd{};
    fd.flags = 0;
    fd.commandList = i->commandBuffer;
    fd.displaySize = {i->displayWidth, i->displayHeight};
    fd.renderSize = {c->preparedRenderWidth, c->preparedRenderHeight};
    fd.currentBackBuffer = AsResource(c->preparedColorRecord, FFX_RESOURCE_STATE_COMPUTE_READ);
    fd.output = AsResource(out_rec, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    fd.interpolationRect =
        whole ? FfxRect2D{0, 0, static_cast<int32_t>(i->displayWidth),
                          static_cast<int32_t>(i->displayHeight)}
              : FfxRect2D{static_cast<int32_t>(i->rectX), static_cast<int32_t>(i->rectY),
                          static_cast<int32_t>(i->rectWidth), static_cast<int32_t>(i->rectHeight)};
    fd.opticalFlowVector = Shared(c, OfResult);
    fd.opticalFlowSceneChangeDetection = Shared(c, OfScd);
    // The buffer size is read from the optical flow vector image's description.
    fd.opticalFlowBufferSize = {c->shared[OfResult].record.description.width,
                                c->shared[OfResult].record.description.height};
    // Reciprocal of the display size; for 1920x1080 that is about 0.00052 by 0.00093.
    fd.opticalFlowScale = {1.0f / static_cast<float>(i->displayWidth),
                           1.0f / static_cast<float>(i->displayHeight)};
    fd.opticalFlowBlockSize = 8;
    fd.cameraNear = i->cameraNear;
    fd.cameraFar = i->cameraFar;
    fd.cameraFovAngleVertical = i->verticalFov;
    fd.viewSpaceToMetersFactor = i->metersPerUnit;
    fd.frameTimeDelta = i->frameTimeMs;
    fd.reset = i->reset;
    fd.backBufferTransferFunction = i->transferFunction;
    fd.minMaxLuminance = {i->minLuminance, i->maxLuminance};
    fd.frameID = i->frameId;
    fd.dilatedDepth = Shared(c, FiDilatedDepth);
    fd.dilatedMotionVectors = Shared(c, FiDilatedVelocity);
    fd.reconstructedPrevDepth = Shared(c, FiPrevDepth);
    if (distortion) {
        fd.distortionField = AsResource(dist_rec, FFX_RESOURCE_STATE_COMPUTE_READ);
    }
    const FfxErrorCode code = ffxVk316FrameInterpolationDispatch(&c->interpolation, &fd);
    // On failure the new imports stay in currentImports and the context stays prepared; a retire
    // with this id or later releases them.
    if (code != FFX_OK) {
        return MapCode(code);
    }
    Context::RetainedFrame frame;
    frame.frameId = i->frameId;
    // The swap hands the import list to the retained frame without copying, leaving currentImports
    // empty.
    frame.imports.swap(c->currentImports);
    c->retained.push_back(std::move(frame));
    ClearPrepared(c);
    return 0;
}

// Releases the imports of every frame up to id: a pending prepare whose frame id is at or below
// id, and each retained frame at or below it. Then it tells the bridge to retire the same id.
int ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(FfxVkFsr3_3_1_6FrameGenerationContext* c,
                                                     uint64_t id) {
    if (!c) {
        return -1;
    }
    if (c->prepared && id >= c->preparedFrameId) {
        ReleaseImports(c, c->currentImports);
        ClearPrepared(c);
    }
    // Compacts retained in place, keeping later frames in order; for retained ids 3, 4, 5 and id
    // 4, only frame 5 remains.
    auto keep = c->retained.begin();
    for (auto it = c->retained.begin(); it != c->retained.end(); ++it) {
        if (it->frameId <= id) {
            ReleaseImports(c, it->imports);
            // Emptied vectors with capacity are kept as spares for later prepares.
            if (it->imports.capacity() != 0) {
                c->spareImports.push_back(std::move(it->imports));
            }
        } else {
            if (keep != it) {
                *keep = std::move(*it);
            }
            ++keep;
        }
    }
    c->retained.erase(keep, c->retained.end());
    // Runs after the context's own imports are released, so the bridge sees those releases before
    // it retires the frame.
    ffxVkFsr3_3_1_5BridgeRetireFrame(c->bridge, id);
    return 0;
}

// Held counts imports in currentImports plus all retained frames; retained counts frames. A null
// context gives zeros, and either output may be null.
void ffxVkFsr3_3_1_6FrameGenerationContextGetCounts(FfxVkFsr3_3_1_6FrameGenerationContext* c,
                                                    uint32_t* held, uint32_t* retained) {
    uint32_t h = 0;
    if (c) {
        h = static_cast<uint32_t>(c->currentImports.size());
        for (const auto& f : c->retained) {
            h += static_cast<uint32_t>(f.imports.size());
        }
    }
    if (held) {
        *held = h;
    }
    if (retained) {
        *retained = c ? static_cast<uint32_t>(c->retained.size()) : 0u;
    }
}

// out must point to an FfxVkFsr3_3_1_5BridgeCounts; null context or out does nothing.
void ffxVkFsr3_3_1_6FrameGenerationContextGetBridgeCounts(FfxVkFsr3_3_1_6FrameGenerationContext* c,
                                                          void* out) {
    if (c && out) {
        ffxVkFsr3_3_1_5BridgeGetCounts(c->bridge, static_cast<FfxVkFsr3_3_1_5BridgeCounts*>(out));
    }
}

// Stores a stage for the next create to consume; 0 means no injected failure.
void ffxVkFsr3_3_1_6FrameGenerationInjectCreateFailure(int stage) {
    g_inject_create_failure.store(stage);
}

} // extern "C"
