// The Vulkan helpers of the FidelityFX interface: device handles, the backend interface served
// by the bridge, command lists and resource records of Vulkan images.

#include <cstring>
#include <cwchar>

#include "video_core/renderer_vulkan/ffx/ffx_bridge.h"
#include "video_core/renderer_vulkan/ffx/ffx_min.h"

namespace {

/// What the scratch memory of an interface records.
struct ScratchHeader {
    // Checked by ffxDestroyInterfaceVK before it destroys the bridge, so that a scratch buffer
    // this file never initialised is left alone.
    uint64_t magic;
    // The bridge made by ffxGetInterfaceVK; ffxDestroyInterfaceVK destroys it only when it equals
    // the interface's device field.
    FfxVkFsr3_3_1_5Bridge* bridge;
};
constexpr uint64_t kScratchMagic = 0x4B56384646584231ull; // "1BXFF8VK"

} // namespace

extern "C" {

// Needs 256 bytes per context, so 4 contexts need 1024; a null device or zero contexts gives 0.
size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, size_t maxContexts) {
    if (!physicalDevice || maxContexts == 0) {
        return 0;
    }
    return 256 * maxContexts;
}

FfxDevice ffxGetDeviceVK(VkDeviceContext* deviceContext) {
    return deviceContext;
}

// Checks run in this order: pointers, device, 32-byte alignment, then size. The bridge is created
// only after all checks pass, so an error return leaves nothing to free. The header goes at the
// start of the caller's scratch buffer.
FfxErrorCode ffxGetInterfaceVK(FfxInterface* itf, FfxDevice device, void* scratch,
                               size_t scratchSize, size_t maxContexts) {
    if (!itf || !scratch) {
        return FFX_ERROR_INVALID_POINTER;
    }
    auto* context = static_cast<VkDeviceContext*>(device);
    if (!context || !context->vkDevice) {
        return FFX_ERROR_NULL_DEVICE;
    }
    if (reinterpret_cast<uintptr_t>(scratch) % 32 != 0) {
        return FFX_ERROR_INVALID_ALIGNMENT;
    }
    // The sizeof(ScratchHeader) check guards the header write below, and the second check requires
    // 256 bytes per context.
    if (maxContexts == 0 || scratchSize < sizeof(ScratchHeader) ||
        scratchSize < ffxGetScratchMemorySizeVK(context->vkPhysicalDevice, maxContexts)) {
        return FFX_ERROR_INSUFFICIENT_MEMORY;
    }
    FfxVkFsr3_3_1_5Bridge* bridge = ffxVkFsr3_3_1_5CreateBridgeWithLoader(
        context->vkPhysicalDevice, context->vkDevice, nullptr, context->vkDeviceProcAddr);
    if (!bridge) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    auto* header = static_cast<ScratchHeader*>(scratch);
    header->magic = kScratchMagic;
    header->bridge = bridge;
    itf->scratchBuffer = scratch;
    itf->scratchBufferSize = scratchSize;
    // Runs after the scratch fields are set, so the backend sees the buffer that holds the header.
    ffxVkFsr3_3_1_5BridgeInitializeBackend(itf, bridge);
    return FFX_OK;
}

// The interface is zeroed even when the header is not recognised. Clearing the magic makes a later
// destroy of the same scratch skip the bridge.
void ffxDestroyInterfaceVK(FfxInterface* itf) {
    if (!itf) {
        return;
    }
    auto* header = static_cast<ScratchHeader*>(itf->scratchBuffer);
    if (header && itf->scratchBufferSize >= sizeof(ScratchHeader) &&
        header->magic == kScratchMagic && header->bridge == itf->device) {
        ffxVkFsr3_3_1_5DestroyBridge(header->bridge);
        header->magic = 0;
        header->bridge = nullptr;
    }
    std::memset(itf, 0, sizeof(*itf));
}

FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer) {
    return commandBuffer;
}

// The depth formats map to single-channel surface formats of the same width. The other formats go
// to the bridge's table.
uint32_t ffxGetSurfaceFormatVK(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return FFX_SURFACE_FORMAT_R32_FLOAT;
    case VK_FORMAT_D16_UNORM:
        return FFX_SURFACE_FORMAT_R16_UNORM;
    case VK_FORMAT_R8G8B8A8_SRGB:
        return FFX_SURFACE_FORMAT_R8G8B8A8_SRGB;
    default:
        return ffxVkFsr3_3_1_5VkToSurfaceFormat(format);
    }
}

// A null image or null info gives a zeroed description. The array layer count goes into depth, a
// storage image adds UAV usage and a colour attachment adds render-target usage, and
// additionalUsages is ORed on top.
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image,
                                                        const VkImageCreateInfo* info,
                                                        uint32_t additionalUsages) {
    FfxResourceDescription d{};
    if (!image || !info) {
        return d;
    }
    d.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    d.format = ffxGetSurfaceFormatVK(info->format);
    d.width = info->extent.width;
    d.height = info->extent.height;
    d.depth = info->arrayLayers;
    d.mipCount = info->mipLevels;
    d.flags = FFX_RESOURCE_FLAGS_NONE;
    d.usage = ((info->usage & VK_IMAGE_USAGE_STORAGE_BIT) ? FFX_RESOURCE_USAGE_UAV : 0u) |
              ((info->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) ? FFX_RESOURCE_USAGE_RENDERTARGET
                                                                   : 0u) |
              additionalUsages;
    return d;
}

FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description,
                             const wchar_t* name, FfxResourceStates state) {
    FfxResource r{};
    r.resource = vkResource;
    r.description = description;
    r.state = state;
    r.vkFormat = static_cast<uint32_t>(ffxVkFsr3_3_1_5SurfaceToVkFormat(description.format));
    if (name) {
        // Copies at most 63 wide characters; r was value-initialised, so the elements not copied
        // stay zero.
        std::wcsncpy(r.name, name, 63);
    }
    return r;
}

} // extern "C"
