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
#include "video_core/renderer_vulkan/ffx/ffx_frame_interpolation.h"
#include "video_core/renderer_vulkan/ffx/ffx_min.h"
#include "video_core/renderer_vulkan/ffx/ffx_modules.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable_internal.h"

// These sizes pin the layout of the public records shared with callers, so a field added, removed
// or resized in a header fails the build here instead of shifting what the caller passes in.
static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);
static_assert(sizeof(FfxVkPortableImage) == 48);
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);
static_assert(sizeof(FfxVkPortableDeviceCapabilities) == 96);

namespace {

// One image this file creates and owns. It keeps the effect's creation description, so the image
// can be described to the effect again on every dispatch, and a wide-character debug name of at
// most 63 characters plus a terminator.
struct OwnedImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    FfxCreateResourceDescription description{};
    wchar_t name[64]{};
};

} // namespace

// The create function fills this and hands it out as an opaque handle. Every entry point except
// destroy checks it with Valid and then takes the mutex before touching the effect or the bridge.
struct FfxVkPortableUpscaleContext {
    // Set to kContextTag on creation and zeroed on destroy, so Valid rejects a pointer to a
    // context that was never made or was already destroyed.
    uint64_t tag = 0;
    FfxVkPortableDeviceInfo device{};
    FfxVkPortableUpscaleCreateInfo create{};
    void* scratch = nullptr; // unaligned allocation
    // Holds the size the backend asked for. The allocation itself is 31 bytes larger so that an
    // address aligned to 32 bytes can be cut from it.
    size_t scratch_size = 0;
    FfxFsr3UpscalerContext sdk{};
    // Becomes true only after the effect has been created. Memory usage and dispatch refuse to run
    // without it, and destroy calls the effect's destroy only when it is set.
    bool created = false;
    OwnedImage dilated_depth;
    OwnedImage dilated_motion;
    OwnedImage previous_depth;
    // Stays false until the first dispatch succeeds. Until then the three owned images are
    // described with the undefined flag, matching the undefined initial layout they were created
    // with.
    bool dispatched = false;
    std::mutex mutex;
    // The device record the SDK device handle points at, and the backend interface.
    VkDeviceContext device_context{};
    // Its device pointer is the backend's device object, which BridgeOf reads as the bridge for
    // frame counting.
    FfxInterface backend{};
};

namespace {

using Context = FfxVkPortableUpscaleContext;

// Folds effect error codes into the portable codes. Pointer and device errors become NULL, size,
// enum, argument and range errors become INVALID, and both memory errors become OUT_OF_MEMORY. Any
// other code, including incomplete-interface, becomes OTHER.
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

// Only VK_SUCCESS is checked by callers before this runs. Out-of-memory and unsupported-feature or
// unsupported-format results get their own codes, and every other failure becomes the generic
// VULKAN code.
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
    // The backend interface's own creation function, which the tracked wrapper forwards to.
    FfxCreateBackendContextFunc saved = nullptr;
    bool created = false;
};
// Per thread, so two threads creating contexts at once each see only their own record. It is set
// just before an effect create call and reset to null right after.
thread_local Tracking* g_tracking = nullptr;

// Put into the description in place of the backend's own creation function, so the effect's create
// reaches the real function through here. With no record set, as when it is called outside a
// create, it fails with an incomplete-interface error.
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

// Tolerates null handles and can be called again on an image already released, which lets failure
// paths release all images without tracking which were made. If the device function table is
// incomplete, the handles are only cleared.
void DestroyOwnedImage(const FfxVkPortableDeviceInfo& dev, OwnedImage& img) {
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(dev.device);
    if (vk.complete) {
        if (img.image) {
            vk.vkDestroyImage(dev.device, img.image, dev.allocator);
        }
        if (img.memory) {
            vk.vkFreeMemory(dev.device, img.memory, dev.allocator);
        }
    }
    img.image = VK_NULL_HANDLE;
    img.memory = VK_NULL_HANDLE;
}

// Supports only the four formats the shared effect images use. Any other description fails as
// UNSUPPORTED before anything is created. On any later failure the image and memory are released,
// so img is left with null handles.
int CreateOwnedImage(const FfxVkPortableDeviceInfo& dev, const FfxCreateResourceDescription& desc,
                     const wchar_t* name, OwnedImage& img) {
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
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(dev.device);
    if (!vk.complete) {
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
    const FfxResourceDescription& d = desc.resourceDescription;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {d.width, d.height, 1};
    // A zero mip count or zero depth in the description becomes one level or one layer, since
    // Vulkan rejects zero for either.
    info.mipLevels = d.mipCount ? d.mipCount : 1;
    info.arrayLayers = d.depth ? d.depth : 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer-destination, sampled and storage usage are always requested, and colour-attachment
    // usage is added only for descriptions flagged as render targets.
    info.usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    if (d.usage & FFX_RESOURCE_USAGE_RENDERTARGET) {
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vk.vkCreateImage(dev.device, &info, dev.allocator, &img.image);
    if (r != VK_SUCCESS) {
        img.image = VK_NULL_HANDLE;
        return FromVkResult(r);
    }
    VkMemoryRequirements req{};
    vk.vkGetImageMemoryRequirements(dev.device, img.image, &req);
    VkPhysicalDeviceMemoryProperties mem{};
    FfxPortable::Functions().getMemoryProperties(dev.physicalDevice, &mem);
    int chosen = -1;
    int first_allowed = -1;
    // Picks among the memory types the image allows. Device-coherent AMD types are skipped unless
    // the device record enables that memory. The first device-local type wins, and otherwise the
    // first allowed type is used. For example, with allowed bits 0b0110, type 1 host-visible and
    // type 2 device-local, type 2 is chosen. If type 2 were not device-local, type 1 would be
    // used.
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
        if (!(req.memoryTypeBits & (1u << i))) {
            continue;
        }
        const VkMemoryPropertyFlags flags = mem.memoryTypes[i].propertyFlags;
        if ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) &&
            dev.amdDeviceCoherentMemory != 1) {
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
    // Every allowed type was filtered out or none was allowed, so there is no memory to bind.
    if (chosen < 0) {
        DestroyOwnedImage(dev, img);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(chosen);
    r = vk.vkAllocateMemory(dev.device, &mai, dev.allocator, &img.memory);
    if (r == VK_SUCCESS) {
        r = vk.vkBindImageMemory(dev.device, img.image, img.memory, 0);
    } else {
        img.memory = VK_NULL_HANDLE;
    }
    if (r != VK_SUCCESS) {
        DestroyOwnedImage(dev, img);
        return FromVkResult(r);
    }
    img.format = format;
    img.description = desc;
    // At most 63 characters are copied. The last element stays zero from the field's initialiser,
    // so a longer name is cut short but still terminated.
    std::wcsncpy(img.name, name, 63);
    return FFX_VK_PORTABLE_OK;
}

// Maps a portable state index from 1 to 8 onto an effect state. Index 0 is handled apart as
// undefined, so the COMMON entry at index 0 is never read.
constexpr uint32_t kStates[9] = {
    FFX_RESOURCE_STATE_COMMON,        FFX_RESOURCE_STATE_GENERIC_READ,
    FFX_RESOURCE_STATE_COMPUTE_READ,  FFX_RESOURCE_STATE_UNORDERED_ACCESS,
    FFX_RESOURCE_STATE_COPY_SRC,      FFX_RESOURCE_STATE_COPY_DEST,
    FFX_RESOURCE_STATE_RENDER_TARGET, FFX_RESOURCE_STATE_DEPTH_ATTACHMENT,
    FFX_RESOURCE_STATE_PRESENT,
};

// Describes a caller image to the effect from the portable record's fields alone. A null handle
// yields an empty resource, which lets optional inputs such as the exposure or reactive mask be
// left out. State 0 adds the undefined flag and keeps COMMON. States 1 to 8 map through kStates,
// for example 3 to unordered access, and 9 or higher falls back to COMMON.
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
    // The Vulkan format and aspect are written straight onto the resource from the record, after
    // the description is built.
    r.vkFormat = static_cast<uint32_t>(img.format);
    r.vkAspect = img.aspect;
    return r;
}

// Always presents an owned image in the unordered-access state with the colour aspect. The
// undefined argument replaces the description's flags entirely rather than adding to them.
FfxResource OwnedResource(const OwnedImage& img, bool undefined) {
    FfxResourceDescription desc = img.description.resourceDescription;
    desc.flags = undefined ? FFX_RESOURCE_FLAGS_UNDEFINED : 0u;
    FfxResource r =
        ffxGetResourceVK(img.image, desc, img.name, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    r.vkFormat = static_cast<uint32_t>(img.format);
    r.vkAspect = VK_IMAGE_ASPECT_COLOR_BIT;
    return r;
}

// Frees only the scratch memory and the object itself. Callers must destroy the effect, the owned
// images and the backend interface before calling this.
void FreeContext(Context* c) {
    std::free(c->scratch);
    c->scratch = nullptr;
    c->tag = 0;
    delete c;
}

bool Valid(const Context* c) {
    return c && c->tag == FfxPortable::kContextTag;
}

// Only meaningful after the backend interface was obtained during create, which every context that
// passes Valid has done.
FfxVkFsr3_3_1_5Bridge* BridgeOf(Context* c) {
    return static_cast<FfxVkFsr3_3_1_5Bridge*>(c->backend.device);
}

} // namespace

namespace FfxPortable {

// Writes an effect message as UTF-8 (the text arrives as wide characters).
void Message(uint32_t type, const wchar_t* text) {
    // Characters are encoded one by one into UTF-8 and written to stderr as a single line. For
    // example, U+00E9 becomes 0xC3 0xA9. Values at or above 0x110000 are dropped without output.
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

// Returns false without touching out when the context fails Valid or out is null.
bool GetBridgeCounts(FfxVkPortableUpscaleContext* c, FfxVkFsr3_3_1_5BridgeCounts* out) {
    if (!Valid(c) || !out) {
        return false;
    }
    std::scoped_lock lock{c->mutex};
    ffxVkFsr3_3_1_5BridgeGetCounts(BridgeOf(c), out);
    return true;
}

// Reports whether the next upscale dispatch will still describe the owned images as undefined,
// which stays true until one dispatch has succeeded.
bool NextDispatchMarksUndefined(FfxVkPortableUpscaleContext* c) {
    if (!Valid(c)) {
        return false;
    }
    std::scoped_lock lock{c->mutex};
    return !c->dispatched;
}

/// The checks every context creation makes first: the out pointer given (and cleared), the
/// device and create records given and of a known size, the device's handles set.
template <typename CreateInfo, typename Context>
int CheckCreateArguments(const FfxVkPortableDeviceInfo* device, const CreateInfo* create,
                         Context** out) {
    if (!out) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    *out = nullptr;
    if (!device || !create) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    // A record smaller than the size this build expects is rejected. A larger one is accepted, and
    // only its known prefix is read.
    if (device->structSize < sizeof(FfxVkPortableDeviceInfo) ||
        create->structSize < sizeof(CreateInfo)) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    if (!device->physicalDevice || !device->device || !device->getDeviceProcAddr) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    return FFX_VK_PORTABLE_OK;
}

} // namespace FfxPortable

extern "C" {

int ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* device,
                                      const FfxVkPortableUpscaleCreateInfo* create,
                                      FfxVkPortableUpscaleContext** out) {
    if (const int rc = FfxPortable::CheckCreateArguments(device, create, out);
        rc != FFX_VK_PORTABLE_OK) {
        return rc;
    }
    // Flags at 256 or above are rejected because only bits 0 to 7 have a meaning below: bits 0 to
    // 6 pass straight through and bit 7 turns on debug checking.
    if (ffxVkPortableValidateUpscaleCreateInfo(create) != 0 || create->flags >= 256) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    if (const int rc = ffxVkPortableQueryDeviceCapabilities(device->physicalDevice, &caps);
        rc != 0) {
        return rc;
    }
    // Both checks are required: the device must report FSR3 support and the caller must have
    // turned upscaling on with exactly the value 1.
    if (!caps.fsr3Supported || device->upscaleEnabled != 1) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    Context* c = new (std::nothrow) Context();
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->tag = FfxPortable::kContextTag;
    // Both records are copied, so the caller's records need not outlive this call. Dispatch
    // validation later reads the stored create record.
    c->device = *device;
    c->create = *create;

    // The device functions come through the caller's loader.
    if (!Ffx::GetDeviceFunctions(device->device, device->getDeviceProcAddr).complete) {
        FreeContext(c);
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
    const size_t scratch_size = ffxGetScratchMemorySizeVK(device->physicalDevice, 1);
    // A zero size is treated as an allocation failure, so scratch is never null past this point.
    c->scratch = scratch_size ? std::calloc(1, scratch_size + 31) : nullptr;
    if (!c->scratch) {
        FreeContext(c);
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->scratch_size = scratch_size;
    // Rounds the allocation up to a multiple of 32. For example, an address of 0x1008 becomes
    // (0x1008 + 31) & ~31 = 0x1020. The skip is at most 31 bytes, so scratch_size bytes still fit
    // inside the padded block.
    void* aligned =
        reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(c->scratch) + 31) & ~uintptr_t{31});

    c->device_context.vkDevice = device->device;
    c->device_context.vkPhysicalDevice = device->physicalDevice;
    c->device_context.vkDeviceProcAddr = device->getDeviceProcAddr;
    // Device feature switches are copied in this fixed order into the backend's device record
    // before the interface is made from it.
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
    // Bits 0 to 6 become effect flags unchanged, and bit 7 becomes the debug-checking flag. For
    // example, 0x83 gives 0x03 plus debug checking. The same bit routes effect messages to
    // Message.
    desc.flags = (create->flags & 0x7Fu) |
                 ((create->flags & 0x80u) ? FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING : 0u);
    desc.maxRenderSize = {create->maxRenderWidth, create->maxRenderHeight};
    desc.maxUpscaleSize = {create->outputWidth, create->outputHeight};
    desc.backendInterface = c->backend;
    desc.backendInterface.fpCreateBackendContext = TrackedCreateBackendContext;
    desc.fpMessage = (create->flags & 0x80u) ? FfxPortable::Message : nullptr;
    // The tracking record lives on this stack frame, so the thread-local pointer must be reset
    // before the frame ends. The reset comes immediately after the create call, whatever its
    // result.
    Tracking tracking{c->backend.fpCreateBackendContext, false};
    g_tracking = &tracking;
    rc = ffxFsr3UpscalerContextCreate(&c->sdk, &desc);
    g_tracking = nullptr;
    if (rc != FFX_OK) {
        // The effect is destroyed only if its backend context was actually made and its internal
        // state exists. Otherwise only the interface and the context are released.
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
    // Each image is attempted only while every earlier step succeeded. The first failure code is
    // kept, and the later images remain with null handles.
    if (result == 0) {
        result = CreateOwnedImage(c->device, shared.dilatedDepth, L"portable FSR3 dilated depth",
                                  c->dilated_depth);
    }
    if (result == 0) {
        result = CreateOwnedImage(c->device, shared.dilatedMotionVectors,
                                  L"portable FSR3 dilated motion vectors", c->dilated_motion);
    }
    if (result == 0) {
        result = CreateOwnedImage(c->device, shared.reconstructedPrevNearestDepth,
                                  L"portable FSR3 reconstructed previous depth", c->previous_depth);
    }
    // All three images are released whether or not they were made, since DestroyOwnedImage ignores
    // null handles. The effect is destroyed before the interface it was created on.
    if (result != 0) {
        ffxFsr3UpscalerContextDestroy(&c->sdk);
        DestroyOwnedImage(c->device, c->dilated_depth);
        DestroyOwnedImage(c->device, c->dilated_motion);
        DestroyOwnedImage(c->device, c->previous_depth);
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
    // The null and size checks come first so they report their own codes. A stale or half-made
    // context reports INVALID.
    if (!Valid(c) || !c->created) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    FfxEffectMemoryUsage sdk{};
    const FfxErrorCode rc = ffxFsr3UpscalerContextGetGpuMemoryUsage(&c->sdk, &sdk);
    // Both totals are copied from the zero-initialised effect record whatever the call returned,
    // and the effect's code is returned converted.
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
    // The dispatch record is validated against the stored create record before the lock is taken,
    // so a bad record never reaches the effect.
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
    // Read under the lock, so two threads dispatching at once cannot both mark the images
    // undefined or both skip the mark.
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
    // Nonzero values for booleans such as sharpening and reset are folded to 1 for the effect.
    sdk.reset = d->reset ? 1u : 0u;
    sdk.cameraNear = d->cameraNear;
    sdk.cameraFar = d->cameraFar;
    sdk.cameraFovAngleVertical = d->cameraFovAngleVertical;
    sdk.viewSpaceToMetersFactor = d->viewSpaceToMetersFactor;
    const FfxErrorCode rc = ffxFsr3UpscalerContextDispatch(&c->sdk, &sdk);
    // Only a successful dispatch clears the undefined marking. After a failed first dispatch, the
    // next one still marks the images undefined.
    if (rc == FFX_OK) {
        c->dispatched = true;
    }
    return FromFfxResult(rc);
}

// Null is accepted as a no-op, while a pointer that fails Valid is rejected. The effect is
// destroyed before the images and the interface it was created on.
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
        // The tag is zeroed first under the lock, so any entry point that checks Valid afterwards
        // rejects the context.
        c->tag = 0;
        if (c->created) {
            rc = ffxFsr3UpscalerContextDestroy(&c->sdk);
        }
        DestroyOwnedImage(c->device, c->dilated_depth);
        DestroyOwnedImage(c->device, c->dilated_motion);
        DestroyOwnedImage(c->device, c->previous_depth);
        ffxDestroyInterfaceVK(&c->backend);
    }
    // This runs after the lock scope closes, because the mutex is a member of the object being
    // freed.
    FreeContext(c);
    return FromFfxResult(rc);
}

int ffxVkPortableUpscaleContextBeginFrame(FfxVkPortableUpscaleContext* c, uint64_t tick) {
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    // A tick of zero is rejected here and is never forwarded to the bridge.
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
    // Unlike BeginFrame, any completed tick value, including zero, is passed on to the bridge.
    ffxVkFsr3_3_1_5BridgeRetireFrame(BridgeOf(c), completedTick);
    return FFX_VK_PORTABLE_OK;
}

} // extern "C"

// ---- The portable frame-generation context ----

static_assert(sizeof(FfxVkPortableFrameGenerationCreateInfo) == 32);
// These sizes pin the frame-generation records' layout the same way as the upscale records above.
static_assert(sizeof(FfxVkPortableFrameGenerationPrepareInfo) == 232);
static_assert(sizeof(FfxVkPortableFrameGenerationDispatchInfo) == 280);

namespace {

/// Scratch memory and the backend interface of one effect.
struct BackendState {
    // This block is 31 bytes larger than scratch_size and is aligned to 32 bytes before being
    // handed to the backend.
    void* scratch = nullptr; // unaligned allocation
    size_t scratch_size = 0;
    FfxInterface backend{};
    VkDeviceContext device_context{};
};

// The tag ValidFg compares against. It is set on creation and zeroed on destroy.
constexpr uint64_t kFrameGenerationTag = 0x4653523346474354ull;

} // namespace

// Holds two effects, optical flow and frame interpolation, each on its own backend and scratch.
// Five owned images are shared between the effects. Calls must follow the order prepare, then one
// dispatch for that frame id, then the next prepare. The flags and the saved prepare fields below
// enforce that order.
struct FfxVkPortableFrameGenerationContext {
    uint64_t tag = 0;
    FfxVkPortableDeviceInfo device{};
    FfxVkPortableFrameGenerationCreateInfo create{};
    BackendState optical_flow_state;
    BackendState interpolation_state;
    FfxOpticalflowContext optical_flow{};
    FfxFrameInterpolationContext interpolation{};
    bool optical_flow_created = false;
    bool interpolation_created = false;
    // Stays false until the first prepare succeeds. Until then, prepare describes all five owned
    // images as undefined.
    bool prepared_once = false;
    bool prepared = false;
    // Set by a successful dispatch and cleared by the next successful prepare, which allows only
    // one interpolation dispatch per prepared frame.
    bool dispatched_since_prepare = false;
    // The frame id, render size, source image and reset value below come from the last successful
    // prepare. Dispatch checks the frame id and source image against them, uses the saved render
    // size, and ORs the saved reset with its own.
    uint64_t frame_id = 0;
    FfxVkPortableExtent2D render_size{};
    VkImage source = VK_NULL_HANDLE;
    uint32_t reset = 0;
    OwnedImage flow_vector;
    OwnedImage flow_scene_change;
    OwnedImage dilated_depth;
    OwnedImage dilated_motion;
    OwnedImage previous_depth;
    std::mutex mutex;
};

namespace {

using FgContext = FfxVkPortableFrameGenerationContext;

bool ValidFg(const FgContext* c) {
    return c && c->tag == kFrameGenerationTag;
}

// Same scratch scheme as the upscale context: the size plus 31 bytes are allocated and the start
// is aligned to 32. Unlike the upscale path, no extension switches are set in the device record.
// On failure the state is reset to empty, so a later DestroyBackendState only frees a null
// pointer.
int CreateBackendState(const FfxVkPortableDeviceInfo& device, BackendState& state) {
    const size_t size = ffxGetScratchMemorySizeVK(device.physicalDevice, 1);
    state.scratch = size ? std::calloc(1, size + 31) : nullptr;
    if (!state.scratch) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    state.scratch_size = size;
    void* aligned =
        reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(state.scratch) + 31) & ~uintptr_t{31});
    state.device_context.vkDevice = device.device;
    state.device_context.vkPhysicalDevice = device.physicalDevice;
    state.device_context.vkDeviceProcAddr = device.getDeviceProcAddr;
    const FfxErrorCode rc =
        ffxGetInterfaceVK(&state.backend, ffxGetDeviceVK(&state.device_context), aligned, size, 1);
    if (rc != FFX_OK) {
        std::free(state.scratch);
        state = BackendState{};
        return FromFfxResult(rc);
    }
    return FFX_VK_PORTABLE_OK;
}

void DestroyBackendState(BackendState& state) {
    // The interface is destroyed only if it was obtained, which its non-null device pointer shows.
    // That lets this run on a state whose creation failed or never started.
    if (state.backend.device) {
        ffxDestroyInterfaceVK(&state.backend);
    }
    std::free(state.scratch);
    state = BackendState{};
}

/// Releases the effects, the owned images and both backends (the caller holds the lock).
FfxErrorCode DestroyFrameGenerationResources(FgContext* c) {
    // Returns the first failure. If the interpolation destroy fails and the optical-flow destroy
    // succeeds, the interpolation code is returned. Interpolation is torn down first, and each
    // effect's flag is cleared so a second call does nothing for it.
    FfxErrorCode first = FFX_OK;
    if (c->interpolation_created) {
        first = ffxFrameInterpolationContextDestroy(&c->interpolation);
        c->interpolation_created = false;
    }
    if (c->optical_flow_created) {
        const FfxErrorCode rc = ffxOpticalflowContextDestroy(&c->optical_flow);
        first = first != FFX_OK ? first : rc;
        c->optical_flow_created = false;
    }
    for (OwnedImage* img : {&c->flow_vector, &c->flow_scene_change, &c->dilated_depth,
                            &c->dilated_motion, &c->previous_depth}) {
        DestroyOwnedImage(c->device, *img);
    }
    DestroyBackendState(c->optical_flow_state);
    DestroyBackendState(c->interpolation_state);
    return first;
}

/// Portable flag bits 0, 1, 2 become the effect's 3, 4, 5; bits 3 and 4 become 0 and 1; bit 7
/// stays.
uint32_t InterpolationFlags(uint32_t flags) {
    // Bits 5 and 6 are dropped. For example, 0x19, which has bits 0, 3 and 4 set, becomes (1 << 3)
    // | 3 = 0x0B.
    return ((flags & 7u) << 3) | ((flags >> 3) & 3u) | (flags & 0x80u);
}

/// An interpolation source: the record's size, an image, the source format, at least the display
/// size, levels, one layer, transfer-source and sampled usage.
bool SourceOk(const FgContext* c, const FfxVkPortableImage* s) {
    const VkImageUsageFlags need = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    return s && s->structSize >= sizeof(FfxVkPortableImage) && s->image &&
           s->format == c->create.sourceFormat && s->width >= c->create.displayWidth &&
           s->height >= c->create.displayHeight && s->mipLevels != 0 && s->arrayLayers == 1 &&
           (s->usage & need) == need;
}

// A dispatch output must match the create record's output format, cover the display size, have at
// least one level and exactly one layer, and allow both sampled and storage use.
bool OutputOk(const FgContext* c, const FfxVkPortableImage& o) {
    const VkImageUsageFlags need = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    return o.structSize >= sizeof(FfxVkPortableImage) && o.image &&
           o.format == c->create.outputFormat && o.width >= c->create.displayWidth &&
           o.height >= c->create.displayHeight && o.mipLevels != 0 && o.arrayLayers == 1 &&
           (o.usage & need) == need;
}

} // namespace

extern "C" {

int ffxVkPortableFrameGenerationContextCreate(const FfxVkPortableDeviceInfo* device,
                                              const FfxVkPortableFrameGenerationCreateInfo* create,
                                              FfxVkPortableFrameGenerationContext** out) {
    if (const int rc = FfxPortable::CheckCreateArguments(device, create, out);
        rc != FFX_VK_PORTABLE_OK) {
        return rc;
    }
    // The format checks make sure both Vulkan formats map to an effect surface format, so the
    // later conversions for the interpolation description cannot produce zero.
    if (ffxVkPortableValidateFrameGenerationCreateInfo(create) != 0 || create->flags >= 256 ||
        ffxGetSurfaceFormatVK(create->sourceFormat) == 0 ||
        ffxGetSurfaceFormatVK(create->outputFormat) == 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    FfxVkPortableDeviceCapabilities caps{};
    caps.structSize = sizeof(caps);
    if (const int rc = ffxVkPortableQueryDeviceCapabilities(device->physicalDevice, &caps);
        rc != 0) {
        return rc;
    }
    // Unlike upscale creation, there is no check of the device record's upscale switch here.
    if (!caps.fsr3Supported) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    auto* c = new (std::nothrow) FgContext();
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->tag = kFrameGenerationTag;
    c->device = *device;
    c->create = *create;
    // Each step runs only while every earlier step succeeded, and the first failure code is kept.
    // All cleanup happens once at the end through DestroyFrameGenerationResources.
    int result = Ffx::GetDeviceFunctions(device->device, device->getDeviceProcAddr).complete
                     ? FFX_VK_PORTABLE_OK
                     : FFX_VK_PORTABLE_ERROR_VULKAN;
    if (result == 0) {
        result = CreateBackendState(*device, c->optical_flow_state);
    }
    if (result == 0) {
        result = CreateBackendState(*device, c->interpolation_state);
    }
    // Each effect is created through the tracked backend creation: on failure it is destroyed
    // only when its backend context was made.
    if (result == 0) {
        FfxOpticalflowContextDescription od{};
        // The backend is copied into the description with its creation function swapped for the
        // tracked one. The saved original goes in the tracking record.
        od.backendInterface = c->optical_flow_state.backend;
        od.backendInterface.fpCreateBackendContext = TrackedCreateBackendContext;
        od.flags = 0;
        od.resolution = {create->displayWidth, create->displayHeight};
        Tracking tracking{c->optical_flow_state.backend.fpCreateBackendContext, false};
        g_tracking = &tracking;
        const FfxErrorCode rc = ffxOpticalflowContextCreate(&c->optical_flow, &od);
        g_tracking = nullptr;
        if (rc == FFX_OK) {
            c->optical_flow_created = true;
        } else {
            if (tracking.created && c->optical_flow.internal) {
                ffxOpticalflowContextDestroy(&c->optical_flow);
            }
            result = FromFfxResult(rc);
        }
    }
    if (result == 0) {
        FfxFrameInterpolationContextDescription fd{};
        fd.backendInterface = c->interpolation_state.backend;
        fd.backendInterface.fpCreateBackendContext = TrackedCreateBackendContext;
        fd.flags = InterpolationFlags(create->flags);
        fd.maxRenderSize = {create->maxRenderWidth, create->maxRenderHeight};
        fd.displaySize = {create->displayWidth, create->displayHeight};
        fd.backBufferFormat = ffxGetSurfaceFormatVK(create->outputFormat);
        fd.previousInterpolationSourceFormat = ffxGetSurfaceFormatVK(create->sourceFormat);
        Tracking tracking{c->interpolation_state.backend.fpCreateBackendContext, false};
        g_tracking = &tracking;
        const FfxErrorCode rc = ffxFrameInterpolationContextCreate(&c->interpolation, &fd);
        g_tracking = nullptr;
        if (rc == FFX_OK) {
            c->interpolation_created = true;
        } else {
            if (tracking.created && c->interpolation.internal) {
                ffxFrameInterpolationContextDestroy(&c->interpolation);
            }
            result = FromFfxResult(rc);
        }
    }
    if (result == 0) {
        FfxOpticalflowSharedResourceDescriptions of{};
        FfxFrameInterpolationSharedResourceDescriptions fi{};
        // If either shared-description query fails, the loop below creates no images. The table
        // still points into zeroed descriptions, but none of them is read.
        result = FromFfxResult(ffxOpticalflowGetSharedResourceDescriptions(&c->optical_flow, &of));
        if (result == 0) {
            result = FromFfxResult(
                ffxFrameInterpolationGetSharedResourceDescriptions(&c->interpolation, &fi));
        }
        const struct {
            const FfxCreateResourceDescription* desc;
            const wchar_t* name;
            OwnedImage* image;
        } makes[] = {
            {&of.opticalFlowVector, L"portable FSR3 optical-flow vector", &c->flow_vector},
            {&of.opticalFlowSCD, L"portable FSR3 optical-flow scene change", &c->flow_scene_change},
            {&fi.dilatedDepth, L"portable FSR3 FI dilated depth", &c->dilated_depth},
            {&fi.dilatedMotionVectors, L"portable FSR3 FI dilated motion vectors",
             &c->dilated_motion},
            {&fi.reconstructedPrevNearestDepth, L"portable FSR3 FI reconstructed previous depth",
             &c->previous_depth},
        };
        for (const auto& m : makes) {
            if (result == 0) {
                result = CreateOwnedImage(c->device, *m.desc, m.name, *m.image);
            }
        }
    }
    // Releases whatever was made, in any combination, since every release step checks its own flag
    // or handle. The object is then deleted directly, with no lock because no other thread has the
    // pointer yet.
    if (result != 0) {
        DestroyFrameGenerationResources(c);
        c->tag = 0;
        delete c;
        return result;
    }
    *out = c;
    return FFX_VK_PORTABLE_OK;
}

int ffxVkPortableFrameGenerationContextPrepare(FfxVkPortableFrameGenerationContext* c,
                                               const FfxVkPortableFrameGenerationPrepareInfo* p,
                                               const FfxVkPortableImage* s) {
    if (!c || !p || !s) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    // Everything is checked before the lock is taken, including that the source image matches the
    // create record's source format and covers the display size.
    if (!ValidFg(c) || !c->optical_flow_created || !c->interpolation_created ||
        ffxVkPortableValidateFrameGenerationPrepareInfo(&c->create, p) != 0 || !SourceOk(c, s)) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    // Both the optical-flow images and the interpolation images use the prepared_once flag, so all
    // five are marked undefined only on the first prepare.
    const bool undefined = !c->prepared_once;
    FfxOpticalflowDispatchDescription od{};
    od.commandList = ffxGetCommandListVK(p->commandBuffer);
    od.color = ExternalResource(*s, L"portable FSR3 FI interpolation source");
    od.opticalFlowVector = OwnedResource(c->flow_vector, undefined);
    od.opticalFlowSCD = OwnedResource(c->flow_scene_change, undefined);
    od.reset = p->reset ? 1u : 0u;
    // Only transfer function values 1 and 2 pass through. Any other value, for example 5, is sent
    // to optical flow as 0. The dispatch step, by contrast, passes its own value unchecked.
    od.backbufferTransferFunction =
        p->backBufferTransferFunction == 1 || p->backBufferTransferFunction == 2
            ? p->backBufferTransferFunction
            : 0u;
    od.minMaxLuminance = {p->minMaxLuminance[0], p->minMaxLuminance[1]};
    FfxErrorCode rc = ffxOpticalflowContextDispatch(&c->optical_flow, &od);
    // If optical flow fails, interpolation prepare is not recorded and none of the saved state
    // changes. A dispatch for this frame id is then refused unless an earlier prepare used the
    // same id.
    if (rc != FFX_OK) {
        return FromFfxResult(rc);
    }
    FfxFrameInterpolationPrepareDescription fp{};
    fp.commandList = ffxGetCommandListVK(p->commandBuffer);
    fp.renderSize = {p->renderSize.width, p->renderSize.height};
    fp.jitterOffset = {p->jitterOffset[0], p->jitterOffset[1]};
    fp.motionVectorScale = {p->motionVectorScale[0], p->motionVectorScale[1]};
    fp.frameTimeDelta = p->frameTimeDelta;
    fp.cameraNear = p->cameraNear;
    fp.cameraFar = p->cameraFar;
    fp.viewSpaceToMetersFactor = p->viewSpaceToMetersFactor;
    fp.cameraFovAngleVertical = p->cameraFovAngleVertical;
    fp.depth = ExternalResource(p->depth, L"portable FSR3 FI depth");
    fp.motionVectors = ExternalResource(p->motionVectors, L"portable FSR3 FI motion vectors");
    fp.frameID = p->frameId;
    fp.dilatedDepth = OwnedResource(c->dilated_depth, undefined);
    fp.dilatedMotionVectors = OwnedResource(c->dilated_motion, undefined);
    fp.reconstructedPrevDepth = OwnedResource(c->previous_depth, undefined);
    for (int i = 0; i < 3; ++i) {
        fp.cameraPosition[i] = p->cameraPosition[i];
        fp.cameraUp[i] = p->cameraUp[i];
        fp.cameraRight[i] = p->cameraRight[i];
        fp.cameraForward[i] = p->cameraForward[i];
    }
    rc = ffxFrameInterpolationPrepare(&c->interpolation, &fp);
    // The saved fields are updated only on success, so a failed prepare leaves the previous
    // frame's state in place.
    if (rc == FFX_OK) {
        c->prepared_once = true;
        c->prepared = true;
        c->dispatched_since_prepare = false;
        c->frame_id = p->frameId;
        c->render_size = p->renderSize;
        c->source = s->image;
        c->reset = p->reset;
    }
    return FromFfxResult(rc);
}

int ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* c, const FfxVkPortableFrameGenerationDispatchInfo* d) {
    if (!c || !d) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (!ValidFg(c) || !c->interpolation_created ||
        ffxVkPortableValidateFrameGenerationDispatchInfo(&c->create, d) != 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    // Refused unless a prepare succeeded, no dispatch has followed it yet, and the frame id
    // matches that prepare's id. For example, prepare 7, then dispatch 7, then a second dispatch
    // of 7 is rejected until the next prepare.
    if (!c->prepared || c->dispatched_since_prepare || d->frameId != c->frame_id) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    // The HUD-less image counts as given only if its record has a full size and a non-null handle.
    // It then becomes the source that must be the same image that prepare analysed, and otherwise
    // the present colour must be.
    const bool hudless = d->hudlessColor.structSize >= sizeof(FfxVkPortableImage) &&
                         d->hudlessColor.image != VK_NULL_HANDLE;
    const FfxVkPortableImage& source = hudless ? d->hudlessColor : d->presentColor;
    // The present colour is always checked as a source as well, so when a HUD-less image is used,
    // both images must meet the source rules.
    if (!SourceOk(c, &source) || source.image != c->source || !SourceOk(c, &d->presentColor) ||
        !OutputOk(c, d->output)) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    FfxFrameInterpolationDispatchDescription fd{};
    fd.commandList = ffxGetCommandListVK(d->commandBuffer);
    fd.displaySize = {d->displaySize.width, d->displaySize.height};
    fd.renderSize = {c->render_size.width, c->render_size.height};
    fd.currentBackBuffer = ExternalResource(d->presentColor, L"portable FSR3 FI present color");
    fd.currentBackBuffer_HUDLess =
        hudless ? ExternalResource(d->hudlessColor, L"portable FSR3 FI HUDless color")
                : FfxResource{};
    fd.output = ExternalResource(d->output, L"portable FSR3 FI output");
    // The rectangle's width and height are unsigned in the record and are cast to the effect's
    // signed fields.
    fd.interpolationRect = {d->rectLeft, d->rectTop, static_cast<int32_t>(d->rectWidth),
                            static_cast<int32_t>(d->rectHeight)};
    // The owned images are never marked undefined here, because a successful prepare for this
    // frame must already have passed them to both effects.
    fd.opticalFlowVector = OwnedResource(c->flow_vector, false);
    fd.opticalFlowSceneChangeDetection = OwnedResource(c->flow_scene_change, false);
    fd.opticalFlowBufferSize = {c->flow_vector.description.resourceDescription.width,
                                c->flow_vector.description.resourceDescription.height};
    // The flow scale is the reciprocal of the display size. For example, a width of 1920 gives
    // about 0.00052 per pixel.
    fd.opticalFlowScale = {1.0f / static_cast<float>(d->displaySize.width),
                           1.0f / static_cast<float>(d->displaySize.height)};
    fd.opticalFlowBlockSize = 8;
    fd.cameraNear = d->cameraNear;
    fd.cameraFar = d->cameraFar;
    fd.cameraFovAngleVertical = d->cameraFovAngleVertical;
    fd.viewSpaceToMetersFactor = d->viewSpaceToMetersFactor;
    fd.frameTimeDelta = d->frameTimeDelta;
    // A reset requested by either the prepare or this dispatch resets the interpolation.
    fd.reset = (d->reset || c->reset) ? 1u : 0u;
    fd.backBufferTransferFunction = d->backBufferTransferFunction;
    fd.minMaxLuminance = {d->minMaxLuminance[0], d->minMaxLuminance[1]};
    fd.frameID = d->frameId;
    fd.dilatedDepth = OwnedResource(c->dilated_depth, false);
    fd.dilatedMotionVectors = OwnedResource(c->dilated_motion, false);
    fd.reconstructedPrevDepth = OwnedResource(c->previous_depth, false);
    // The distortion field is optional and follows the same given-or-empty rule as the HUD-less
    // image.
    fd.distortionField =
        (d->distortionField.structSize >= sizeof(FfxVkPortableImage) && d->distortionField.image)
            ? ExternalResource(d->distortionField, L"portable FSR3 FI distortion field")
            : FfxResource{};
    const FfxErrorCode rc = ffxFrameInterpolationDispatch(&c->interpolation, &fd);
    if (rc == FFX_OK) {
        c->dispatched_since_prepare = true;
    }
    return FromFfxResult(rc);
}

int ffxVkPortableFrameGenerationContextDestroy(FfxVkPortableFrameGenerationContext* c) {
    if (!c) {
        return FFX_VK_PORTABLE_OK;
    }
    if (!ValidFg(c)) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    FfxErrorCode rc = FFX_OK;
    {
        std::scoped_lock lock{c->mutex};
        // Zeroed first under the lock so concurrent callers fail ValidFg. The object is deleted
        // after the lock scope ends, because the mutex is a member of it.
        c->tag = 0;
        rc = DestroyFrameGenerationResources(c);
    }
    delete c;
    return FromFfxResult(rc);
}

int ffxVkPortableFrameGenerationContextBeginFrame(FfxVkPortableFrameGenerationContext* c,
                                                  uint64_t tick) {
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (!ValidFg(c) || tick == 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    // Both effects have their own bridge, so the frame tick is forwarded to each, optical flow
    // first.
    for (BackendState* s : {&c->optical_flow_state, &c->interpolation_state}) {
        ffxVkFsr3_3_1_5BridgeBeginFrame(static_cast<FfxVkFsr3_3_1_5Bridge*>(s->backend.device),
                                        tick);
    }
    return FFX_VK_PORTABLE_OK;
}

int ffxVkPortableFrameGenerationContextRetireFrames(FfxVkPortableFrameGenerationContext* c,
                                                    uint64_t completedTick) {
    if (!c) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    if (!ValidFg(c)) {
        return FFX_VK_PORTABLE_ERROR_INVALID;
    }
    std::scoped_lock lock{c->mutex};
    // Retires the completed tick on both bridges. A completed tick of zero is forwarded here,
    // unlike BeginFrame, which rejects a tick of zero.
    for (BackendState* s : {&c->optical_flow_state, &c->interpolation_state}) {
        ffxVkFsr3_3_1_5BridgeRetireFrame(static_cast<FfxVkFsr3_3_1_5Bridge*>(s->backend.device),
                                         completedTick);
    }
    return FFX_VK_PORTABLE_OK;
}

} // extern "C"
