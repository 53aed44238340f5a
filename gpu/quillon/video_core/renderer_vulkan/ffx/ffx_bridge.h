#pragma once

// The FidelityFX backend on plain Vulkan: the callback table an effect drives (resources,
// constant buffers, pipelines, GPU jobs) over a slot table of resources with 1-based ids. The
// bridge tracks each image's layout and resource state and records its own barriers. Images it
// does not own are imported for a frame; constant buffers, descriptor sets and the views of
// per-dispatch imports are stamped with the current frame token and freed when their frame is
// retired (once the GPU finished the work recorded with them) or with the bridge. Retired
// descriptor sets stay allocated in their pool and are written again by a later frame.

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/ffx/ffx_min.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FfxVkFsr3_3_1_5Bridge FfxVkFsr3_3_1_5Bridge;
typedef struct FfxVkFsr3_3_1_5BridgeResource FfxVkFsr3_3_1_5BridgeResource;

/// What an effect receives for a bridge resource; all zero means none.
typedef struct FfxVkFsr3_3_1_5Resource {
    FfxVkFsr3_3_1_5BridgeResource* record;
    FfxResourceDescription description;
    uint32_t state;
} FfxVkFsr3_3_1_5Resource;

typedef struct FfxVkFsr3_3_1_5ImageImport {
    VkImage image;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    uint32_t mipCount;
    uint32_t depth;
    VkImageLayout layout;
    uint32_t state;
    uint32_t usage; ///< VkImageUsageFlags
} FfxVkFsr3_3_1_5ImageImport;

FfxVkFsr3_3_1_5Bridge*
ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice(VkPhysicalDevice physicalDevice, VkDevice device,
                                              const VkAllocationCallbacks* allocator);
FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridge(VkDevice device,
                                                   const VkAllocationCallbacks* allocator);
/// As ffxVkFsr3_3_1_5CreateBridgeWithPhysicalDevice, with the device's own function loader.
FfxVkFsr3_3_1_5Bridge* ffxVkFsr3_3_1_5CreateBridgeWithLoader(VkPhysicalDevice physicalDevice,
                                                             VkDevice device,
                                                             const VkAllocationCallbacks* allocator,
                                                             PFN_vkGetDeviceProcAddr loader);
void ffxVkFsr3_3_1_5DestroyBridge(FfxVkFsr3_3_1_5Bridge* bridge);

/// Fills the backend interface with the bridge's callbacks (the interface's device is the
/// bridge); the entries the bridge does not serve stay empty.
void ffxVkFsr3_3_1_5BridgeInitializeBackend(FfxInterface* backendInterface,
                                            FfxVkFsr3_3_1_5Bridge* bridge);

FfxVkFsr3_3_1_5BridgeResource*
ffxVkFsr3_3_1_5BridgeImportImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                 const FfxVkFsr3_3_1_5ImageImport* description);
void ffxVkFsr3_3_1_5BridgeReleaseImportedImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                               FfxVkFsr3_3_1_5BridgeResource* resource);
void ffxVkFsr3_3_1_5BridgeResolveResource(FfxVkFsr3_3_1_5Resource* out,
                                          FfxVkFsr3_3_1_5Bridge* bridge,
                                          FfxVkFsr3_3_1_5BridgeResource* resource);
VkImage ffxVkFsr3_3_1_5BridgeGetNativeImage(FfxVkFsr3_3_1_5Bridge* bridge,
                                            FfxVkFsr3_3_1_5BridgeResource* resource);
/// The current layout of a resource (UNDEFINED for an unknown one).
VkImageLayout ffxVkFsr3_3_1_5BridgeGetLayout(FfxVkFsr3_3_1_5Bridge* bridge,
                                             FfxVkFsr3_3_1_5BridgeResource* resource);
void ffxVkFsr3_3_1_5BridgeBeginFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t token);
void ffxVkFsr3_3_1_5BridgeRetireFrame(FfxVkFsr3_3_1_5Bridge* bridge, uint64_t token);

/// Objects the bridge holds for frames (constant buffers, descriptor sets, per-dispatch views)
/// and resources in its table; for tests and memory checks.
typedef struct FfxVkFsr3_3_1_5BridgeCounts {
    uint32_t resources;
    uint32_t constantBuffers;
    uint32_t descriptorSets;
    uint32_t retiredViews;
    uint64_t dispatches;
} FfxVkFsr3_3_1_5BridgeCounts;
void ffxVkFsr3_3_1_5BridgeGetCounts(FfxVkFsr3_3_1_5Bridge* bridge,
                                    FfxVkFsr3_3_1_5BridgeCounts* out);

FfxErrorCode GetResourceSizeFromDescription(VkDevice device,
                                            const FfxCreateResourceDescription* description,
                                            uint64_t* outSize, uint32_t* outSecond);

// Backend callbacks.
uint32_t ffxVkFsr3_3_1_5BridgeGetSDKVersion(FfxInterface* backendInterface);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetEffectGpuMemoryUsage(FfxInterface* backendInterface,
                                                          uint32_t effectContextId,
                                                          FfxEffectMemoryUsage* outUsage);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateBackendContext(FfxInterface* backendInterface,
                                                       uint32_t* effectContextId);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyBackendContext(FfxInterface* backendInterface,
                                                        uint32_t effectContextId);
FfxErrorCode ffxVkFsr3_3_1_5BridgeGetDeviceCapabilities(FfxInterface* backendInterface,
                                                        FfxDeviceCapabilities* outCapabilities);
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreateResource(FfxInterface* backendInterface,
                                                 const FfxCreateResourceDescription* description,
                                                 uint32_t effectContextId,
                                                 FfxResourceInternal* outResource);
FfxErrorCode ffxVkFsr3_3_1_5BridgeRegisterResource(FfxInterface* backendInterface,
                                                   const FfxResource* inResource,
                                                   uint32_t effectContextId,
                                                   FfxResourceInternal* outResource);
FfxResource ffxVkFsr3_3_1_5BridgeGetResource(FfxInterface* backendInterface,
                                             FfxResourceInternal resource);
FfxErrorCode ffxVkFsr3_3_1_5BridgeUnregisterResources(FfxInterface* backendInterface,
                                                      FfxCommandList commandList,
                                                      uint32_t effectContextId);
FfxResourceDescription ffxVkFsr3_3_1_5BridgeGetResourceDescription(FfxInterface* backendInterface,
                                                                   FfxResourceInternal resource);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyResource(FfxInterface* backendInterface,
                                                  FfxResourceInternal resource,
                                                  uint32_t effectContextId);
FfxErrorCode ffxVkFsr3_3_1_5BridgeStageConstantBufferData(FfxInterface* backendInterface,
                                                          void* data, uint32_t size,
                                                          FfxConstantBuffer* constantBuffer);
FfxErrorCode ffxVkFsr3_3_1_5BridgeScheduleGpuJob(FfxInterface* backendInterface,
                                                 const FfxGpuJobDescription* job);
FfxErrorCode ffxVkFsr3_3_1_5BridgeExecuteGpuJobs(FfxInterface* backendInterface,
                                                 FfxCommandList commandList,
                                                 uint32_t effectContextId);

// Utility entry points of the effects.
FfxErrorCode ffxVk315SafeReleasePipeline(FfxInterface* backendInterface, FfxPipelineState* pipeline,
                                         uint32_t effectContextId);
FfxErrorCode ffxVk315SafeReleaseResource(FfxInterface* backendInterface,
                                         FfxResourceInternal resource, uint32_t effectContextId);
FfxErrorCode ffxVk315SafeReleaseCopyResource(FfxInterface* backendInterface,
                                             FfxResourceInternal resource,
                                             uint32_t effectContextId);

/// Vulkan format of a surface number (VK_FORMAT_UNDEFINED when unsupported), and the surface
/// number of a Vulkan format that can be imported (0 when it cannot).
VkFormat ffxVkFsr3_3_1_5SurfaceToVkFormat(uint32_t surfaceFormat);
uint32_t ffxVkFsr3_3_1_5VkToSurfaceFormat(VkFormat format);

#ifdef __cplusplus
}
#endif
