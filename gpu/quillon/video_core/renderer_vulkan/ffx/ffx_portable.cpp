// The portable FSR 3.1 upscale context: validates the caller's records, owns the scratch memory,
// the upscaler effect on the backend bridge and the three images the effect shares with its
// host, and records one upscale per dispatch into the caller's command buffer.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>

#include "video_core/renderer_vulkan/ffx/ffx_bridge.h"
#include "video_core/renderer_vulkan/ffx/ffx_min.h"
#include "video_core/renderer_vulkan/ffx/ffx_modules.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable_internal.h"

static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);
static_assert(sizeof(FfxVkPortableImage) == 48);
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);
static_assert(sizeof(FfxVkPortableDeviceCapabilities) == 96);

namespace {

struct OwnedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    FfxCreateResourceDescription description{};
    wchar_t name[64]{};
};

} // namespace

struct FfxVkPortableUpscaleContext {
    uint64_t tag = 0;
    FfxVkPortableDeviceInfo device{};
    FfxVkPortableUpscaleCreateInfo create{};
    void* scratch = nullptr; // unaligned allocation
    size_t scratch_size = 0;
    FfxFsr3UpscalerContext sdk{};
    bool created = false;
    OwnedImage dilated_depth;
    OwnedImage dilated_motion;
    OwnedImage previous_depth;
    bool dispatched = false;
    std::mutex mutex;
    // The device record the SDK device handle points at, and the backend interface.
    VkDeviceContext device_context{};
    FfxInterface backend{};
};

namespace {

using Context = FfxVkPortableUpscaleContext;

int FromFfxResult(FfxErrorCode rc) {
    switch (rc) {
    case FFX_OK:
        return FFX_VK_PORTABLE_OK;
    case FFX_ERROR_INVALID_POINTER:
    case FFX_ERROR_NULL_DEVICE:
        return FFX_VK_PORTABLE_ERROR_NULL;
    case FFX_ERROR_INVALID_SIZE:
    case FFX_ERROR_INVALID_ENUM:
    case FFX_ERROR_INVALID_ARGUMENT:
    case FFX_ERROR_OUT_OF_RANGE:
        return FFX_VK_PORTABLE_ERROR_INVALID;
    case FFX_ERROR_OUT_OF_MEMORY:
    case FFX_ERROR_INSUFFICIENT_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_VK_PORTABLE_ERROR_OTHER;
    }
}

int FromVkResult(VkResult r) {
    switch (r) {
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    case VK_ERROR_FEATURE_NOT_PRESENT:
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    default:
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
}

// Tracks, for the duration of one effect creation on this thread, whether the backend context
// was created (then the effect must be destroyed on failure).
struct Tracking {
    FfxCreateBackendContextFunc saved = nullptr;
    bool created = false;
};
thread_local Tracking* g_tracking = nullptr;

FfxErrorCode TrackedCreateBackendContext(FfxInterface* itf, uint32_t* id) {
    Tracking* t = g_tracking;
    if (!t || !t->saved) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    const FfxErrorCode rc = t->saved(itf, id);
    if (rc == FFX_OK) {
        t->created = true;
    }
    return rc;
}

void DestroyOwnedImage(const Context& c, OwnedImage& img) {
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(c.device.device);
    if (vk.complete) {
        if (img.image) {
            vk.vkDestroyImage(c.device.device, img.image, c.device.allocator);
        }
        if (img.memory) {
            vk.vkFreeMemory(c.device.device, img.memory, c.device.allocator);
        }
    }
    img.image = VK_NULL_HANDLE;
    img.memory = VK_NULL_HANDLE;
}

int CreateOwnedImage(Context& c, const FfxCreateResourceDescription& desc, const wchar_t* name,
                     OwnedImage& img) {
    VkFormat format = VK_FORMAT_UNDEFINED;
    switch (desc.resourceDescription.format) {
    case FFX_SURFACE_FORMAT_R32_UINT:
        format = VK_FORMAT_R32_UINT;
        break;
    case FFX_SURFACE_FORMAT_R16G16_FLOAT:
        format = VK_FORMAT_R16G16_SFLOAT;
        break;
    case FFX_SURFACE_FORMAT_R16G16_SINT:
        format = VK_FORMAT_R16G16_SINT;
        break;
    case FFX_SURFACE_FORMAT_R32_FLOAT:
        format = VK_FORMAT_R32_SFLOAT;
        break;
    default:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(c.device.device);
    if (!vk.complete) {
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
    const FfxResourceDescription& d = desc.resourceDescription;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {d.width, d.height, 1};
    info.mipLevels = d.mipCount ? d.mipCount : 1;
    info.arrayLayers = d.depth ? d.depth : 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (d.usage & FFX_RESOURCE_USAGE_RENDERTARGET) {
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vk.vkCreateImage(c.device.device, &info, c.device.allocator, &img.image);
    if (r != VK_SUCCESS) {
        img.image = VK_NULL_HANDLE;
        return FromVkResult(r);
    }
    VkMemoryRequirements req{};
    vk.vkGetImageMemoryRequirements(c.device.device, img.image, &req);
    VkPhysicalDeviceMemoryProperties mem{};
    FfxPortable::Functions().getMemoryProperties(c.device.physicalDevice, &mem);
    int chosen = -1;
    int first_allowed = -1;
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
        if (!(req.memoryTypeBits & (1u << i))) {
            continue;
        }
        const VkMemoryPropertyFlags flags = mem.memoryTypes[i].propertyFlags;
        if ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) &&
            c.device.amdDeviceCoherentMemory != 1) {
            continue;
        }
        if (first_allowed < 0) {
            first_allowed = static_cast<int>(i);
        }
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            chosen = static_cast<int>(i);
            break;
        }
    }
    if (chosen < 0) {
        chosen = first_allowed;
    }
    if (chosen < 0) {
        DestroyOwnedImage(c, img);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(chosen);
    r = vk.vkAllocateMemory(c.device.device, &mai, c.device.allocator, &img.memory);
    if (r == VK_SUCCESS) {
        r = vk.vkBindImageMemory(c.device.device, img.image, img.memory, 0);
    } else {
        img.memory = VK_NULL_HANDLE;
    }
    if (r != VK_SUCCESS) {
        DestroyOwnedImage(c, img);
        return FromVkResult(r);
    }
    img.format = format;
    img.description = desc;
    std::wcsncpy(img.name, name, 63);
    return FFX_VK_PORTABLE_OK;
}

constexpr uint32_t kStates[9] = {
    FFX_RESOURCE_STATE_COMMON,        FFX_RESOURCE_STATE_GENERIC_READ,
    FFX_RESOURCE_STATE_COMPUTE_READ,  FFX_RESOURCE_STATE_UNORDERED_ACCESS,
    FFX_RESOURCE_STATE_COPY_SRC,      FFX_RESOURCE_STATE_COPY_DEST,
    FFX_RESOURCE_STATE_RENDER_TARGET, FFX_RESOURCE_STATE_DEPTH_ATTACHMENT,
    FFX_RESOURCE_STATE_PRESENT,
};

FfxResource ExternalResource(const FfxVkPortableImage& img, const wchar_t* name) {
    if (!img.image) {
        return FfxResource{}; // the null resource
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = img.format;
    info.extent = {img.width, img.height, 1};
    info.mipLevels = img.mipLevels;
    info.arrayLayers = img.arrayLayers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = img.usage;
    FfxResourceDescription desc = ffxGetImageResourceDescriptionVK(img.image, &info, 0);
    uint32_t state = FFX_RESOURCE_STATE_COMMON;
    if (img.state == 0) {
        desc.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    } else if (img.state < 9) {
        state = kStates[img.state];
    }
    FfxResource r = ffxGetResourceVK(img.image, desc, name, state);
    r.vkFormat = static_cast<uint32_t>(img.format);
    r.vkAspect = img.aspect;
    return r;
}

FfxResource OwnedResource(const OwnedImage& img, bool undefined) {
    FfxResourceDescription desc = img.description.resourceDescription;
    desc.flags = undefined ? FFX_RESOURCE_FLAGS_UNDEFINED : 0u;
    FfxResource r =
        ffxGetResourceVK(img.image, desc, img.name, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    r.vkFormat = static_cast<uint32_t>(img.format);
    r.vkAspect = VK_IMAGE_ASPECT_COLOR_BIT;
    return r;
}

void FreeContext(Context* c) {
    std::free(c->scratch);
    c->scratch = nullptr;
    c->tag = 0;
    delete c;
}

bool Valid(const Context* c) {
    return c && c->tag == FfxPortable::kContextTag;
}

FfxVkFsr3_3_1_5Bridge* BridgeOf(Context* c) {
    return static_cast<FfxVkFsr3_3_1_5Bridge*>(c->backend.device);
}

} // namespace

namespace FfxPortable {

// Writes an effect message as UTF-8 (the text arrives as wide characters).
void Message(uint32_t type, const wchar_t* text) {
    std::string out =
        type == FFX_MESSAGE_TYPE_WARNING ? "portable FSR3 warning: " : "portable FSR3 error: ";
    if (!text) {
        text = L"(no message)";
    }
    for (; *text; ++text) {
        const uint32_t c = static_cast<uint32_t>(*text);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
}

bool GetBridgeCounts(FfxVkPortableUpscaleContext* c, FfxVkFsr3_3_1_5BridgeCounts* out) {
    if (!Valid(c) || !out) {
        return false;
    }
    std::scoped_lock lock{c->mutex};
    ffxVkFsr3_3_1_5BridgeGetCounts(BridgeOf(c), out);
    return true;
}

bool NextDispatchMarksUndefined(FfxVkPortableUpscaleContext* c) {
    if (!Valid(c)) {
        return false;
    }
    std::scoped_lock lock{c->mutex};
    return !c->dispatched;
}

} // namespace FfxPortable

extern "C" {

int ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* device,
                                      const FfxVkPortableUpscaleCreateInfo* create,
                                      FfxVkPortableUpscaleContext** out) {
    if (!out) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    *out = nullptr;
    if (!device || !create) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (device->structSize < sizeof(FfxVkPortableDeviceInfo) ||
        create->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (!device->physicalDevice || !device->device || !device->getDeviceProcAddr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (ffxVkPortableValidateUpscaleCreateInfo(create) != 0 || create->flags >= 256) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    if (const int rc = ffxVkPortableQueryDeviceCapabilities(device->physicalDevice, &caps);
        rc != 0) {
        return rc;
    }
    if (!caps.fsr3Supported || device->upscaleEnabled != 1) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    Context* c = new (std::nothrow) Context();
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->tag = FfxPortable::kContextTag;
    c->device = *device;
    c->create = *create;

    // The device functions come through the caller's loader.
    if (!Ffx::GetDeviceFunctions(device->device, device->getDeviceProcAddr).complete) {
        FreeContext(c);
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
    const size_t scratch_size = ffxGetScratchMemorySizeVK(device->physicalDevice, 1);
    c->scratch = scratch_size ? std::calloc(1, scratch_size + 31) : nullptr;
    if (!c->scratch) {
        FreeContext(c);
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->scratch_size = scratch_size;
    void* aligned =
        reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(c->scratch) + 31) & ~uintptr_t{31});

    c->device_context.vkDevice = device->device;
    c->device_context.vkPhysicalDevice = device->physicalDevice;
    c->device_context.vkDeviceProcAddr = device->getDeviceProcAddr;
    const uint32_t switches[9] = {device->amdDeviceCoherentMemory, device->khrShaderFloat16Int8,
                                  device->extSubgroupSizeControl,  device->reserved0,
                                  device->khrSynchronization2,     device->amdBufferMarker,
                                  device->extDebugUtils,           device->extDescriptorIndexing,
                                  device->khrAccelerationStructure};
    std::memcpy(c->device_context.extensionSwitches, switches, sizeof(switches));
    const FfxDevice sdk_device = ffxGetDeviceVK(&c->device_context);
    FfxErrorCode rc = ffxGetInterfaceVK(&c->backend, sdk_device, aligned, scratch_size, 1);
    if (rc != FFX_OK) {
        FreeContext(c);
        return FromFfxResult(rc);
    }

    FfxFsr3UpscalerContextDescription desc{};
    desc.flags = (create->flags & 0x7Fu) |
                 ((create->flags & 0x80u) ? FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING : 0u);
    desc.maxRenderSize = {create->maxRenderWidth, create->maxRenderHeight};
    desc.maxUpscaleSize = {create->outputWidth, create->outputHeight};
    desc.backendInterface = c->backend;
    desc.backendInterface.fpCreateBackendContext = TrackedCreateBackendContext;
    desc.fpMessage = (create->flags & 0x80u) ? FfxPortable::Message : nullptr;
    Tracking tracking{c->backend.fpCreateBackendContext, false};
    g_tracking = &tracking;
    rc = ffxFsr3UpscalerContextCreate(&c->sdk, &desc);
    g_tracking = nullptr;
    if (rc != FFX_OK) {
        if (tracking.created && c->sdk.internal) {
            ffxFsr3UpscalerContextDestroy(&c->sdk);
        }
        ffxDestroyInterfaceVK(&c->backend);
        FreeContext(c);
        return FromFfxResult(rc);
    }
    c->created = true;

    FfxFsr3UpscalerSharedResourceDescriptions shared{};
    int result = FromFfxResult(ffxFsr3UpscalerGetSharedResourceDescriptions(&c->sdk, &shared));
    if (result == 0) {
        result = CreateOwnedImage(*c, shared.dilatedDepth, L"portable FSR3 dilated depth",
                                  c->dilated_depth);
    }
    if (result == 0) {
        result = CreateOwnedImage(*c, shared.dilatedMotionVectors,
                                  L"portable FSR3 dilated motion vectors", c->dilated_motion);
    }
    if (result == 0) {
        result = CreateOwnedImage(*c, shared.reconstructedPrevNearestDepth,
                                  L"portable FSR3 reconstructed previous depth", c->previous_depth);
    }
    if (result != 0) {
        ffxFsr3UpscalerContextDestroy(&c->sdk);
        DestroyOwnedImage(*c, c->dilated_depth);
        DestroyOwnedImage(*c, c->dilated_motion);
        DestroyOwnedImage(*c, c->previous_depth);
        ffxDestroyInterfaceVK(&c->backend);
        FreeContext(c);
        return result;
    }
    *out = c;
    return FFX_VK_PORTABLE_OK;
}

int ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* c,
                                              FfxVkPortableMemoryUsage* usage) {
    if (!c || !usage) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (usage->structSize < sizeof(FfxVkPortableMemoryUsage)) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (!Valid(c) || !c->created) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    FfxEffectMemoryUsage sdk{};
    const FfxErrorCode rc = ffxFsr3UpscalerContextGetGpuMemoryUsage(&c->sdk, &sdk);
    usage->totalBytes = sdk.totalUsageInBytes;
    usage->aliasableBytes = sdk.aliasableUsageInBytes;
    return FromFfxResult(rc);
}

int ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* c,
                                              const FfxVkPortableUpscaleDispatchInfo* d) {
    if (!c || !d) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (d->structSize < sizeof(FfxVkPortableUpscaleDispatchInfo)) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (!Valid(c) || !c->created || ffxVkPortableValidateUpscaleDispatchInfo(&c->create, d) != 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    FfxFsr3UpscalerDispatchDescription sdk{};
    sdk.commandList = ffxGetCommandListVK(d->commandBuffer);
    sdk.color = ExternalResource(d->color, L"portable FSR3 color");
    sdk.depth = ExternalResource(d->depth, L"portable FSR3 depth");
    sdk.motionVectors = ExternalResource(d->motionVectors, L"portable FSR3 motion vectors");
    sdk.exposure = ExternalResource(d->exposure, L"portable FSR3 exposure");
    sdk.reactive = ExternalResource(d->reactiveMask, L"portable FSR3 reactive mask");
    sdk.transparencyAndComposition = ExternalResource(
        d->transparencyAndCompositionMask, L"portable FSR3 transparency and composition mask");
    sdk.output = ExternalResource(d->output, L"portable FSR3 output");
    const bool undefined = !c->dispatched;
    sdk.dilatedDepth = OwnedResource(c->dilated_depth, undefined);
    sdk.dilatedMotionVectors = OwnedResource(c->dilated_motion, undefined);
    sdk.reconstructedPrevNearestDepth = OwnedResource(c->previous_depth, undefined);
    sdk.jitterOffset = {d->jitterOffset[0], d->jitterOffset[1]};
    sdk.motionVectorScale = {d->motionVectorScale[0], d->motionVectorScale[1]};
    sdk.renderSize = {d->renderSize.width, d->renderSize.height};
    sdk.upscaleSize = {d->outputSize.width, d->outputSize.height};
    sdk.enableSharpening = d->enableSharpening ? 1u : 0u;
    sdk.sharpness = d->sharpness;
    sdk.frameTimeDelta = d->frameTimeDelta;
    sdk.preExposure = d->preExposure;
    sdk.reset = d->reset ? 1u : 0u;
    sdk.cameraNear = d->cameraNear;
    sdk.cameraFar = d->cameraFar;
    sdk.cameraFovAngleVertical = d->cameraFovAngleVertical;
    sdk.viewSpaceToMetersFactor = d->viewSpaceToMetersFactor;
    const FfxErrorCode rc = ffxFsr3UpscalerContextDispatch(&c->sdk, &sdk);
    if (rc == FFX_OK) {
        c->dispatched = true;
    }
    return FromFfxResult(rc);
}

int ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* c) {
    if (!c) {
        return FFX_VK_PORTABLE_OK;
    }
    if (!Valid(c)) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    FfxErrorCode rc = FFX_OK;
    {
        std::scoped_lock lock{c->mutex};
        c->tag = 0;
        if (c->created) {
            rc = ffxFsr3UpscalerContextDestroy(&c->sdk);
        }
        DestroyOwnedImage(*c, c->dilated_depth);
        DestroyOwnedImage(*c, c->dilated_motion);
        DestroyOwnedImage(*c, c->previous_depth);
        ffxDestroyInterfaceVK(&c->backend);
    }
    FreeContext(c);
    return FromFfxResult(rc);
}

int ffxVkPortableUpscaleContextBeginFrame(FfxVkPortableUpscaleContext* c, uint64_t tick) {
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (!Valid(c) || tick == 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    ffxVkFsr3_3_1_5BridgeBeginFrame(BridgeOf(c), tick);
    return FFX_VK_PORTABLE_OK;
}

int ffxVkPortableUpscaleContextRetireFrames(FfxVkPortableUpscaleContext* c,
                                            uint64_t completedTick) {
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (!Valid(c)) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    ffxVkFsr3_3_1_5BridgeRetireFrame(BridgeOf(c), completedTick);
    return FFX_VK_PORTABLE_OK;
}

} // extern "C"
