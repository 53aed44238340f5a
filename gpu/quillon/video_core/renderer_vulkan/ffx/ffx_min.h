#pragma once

// The FidelityFX interface this program serves and calls: the backend callback table that an
// effect drives, the resource, pipeline and GPU job records that cross it, and the FSR 3.1
// upscaler effect with its Vulkan helpers. Only what the host uses is declared; the upscaler and
// the Vulkan helpers are implemented by this program (ffx_fsr3_upscaler.cpp, ffx_vk.cpp) on top
// of the backend bridge (ffx_bridge.h).

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t FfxErrorCode;

#define FFX_OK 0
#define FFX_ERROR_INVALID_POINTER ((FfxErrorCode)0x80000000u)
#define FFX_ERROR_INVALID_ALIGNMENT ((FfxErrorCode)0x80000001u)
#define FFX_ERROR_INVALID_SIZE ((FfxErrorCode)0x80000002u)
#define FFX_ERROR_OUT_OF_MEMORY ((FfxErrorCode)0x80000007u)
#define FFX_ERROR_INCOMPLETE_INTERFACE ((FfxErrorCode)0x80000008u)
#define FFX_ERROR_INVALID_ENUM ((FfxErrorCode)0x80000009u)
#define FFX_ERROR_INVALID_ARGUMENT ((FfxErrorCode)0x8000000Au)
#define FFX_ERROR_OUT_OF_RANGE ((FfxErrorCode)0x8000000Bu)
#define FFX_ERROR_NULL_DEVICE ((FfxErrorCode)0x8000000Cu)
#define FFX_ERROR_BACKEND_API_ERROR ((FfxErrorCode)0x8000000Du)
#define FFX_ERROR_INSUFFICIENT_MEMORY ((FfxErrorCode)0x8000000Eu)

/// Resource states (bit flags).
typedef uint32_t FfxResourceStates;
#define FFX_RESOURCE_STATE_COMMON 1u
#define FFX_RESOURCE_STATE_UNORDERED_ACCESS 2u
#define FFX_RESOURCE_STATE_COMPUTE_READ 4u
#define FFX_RESOURCE_STATE_COPY_SRC 16u
#define FFX_RESOURCE_STATE_COPY_DEST 32u
#define FFX_RESOURCE_STATE_GENERIC_READ 20u
#define FFX_RESOURCE_STATE_PRESENT 128u
#define FFX_RESOURCE_STATE_RENDER_TARGET 256u
#define FFX_RESOURCE_STATE_DEPTH_ATTACHMENT 512u

/// Resource description flags.
#define FFX_RESOURCE_FLAGS_NONE 0u
#define FFX_RESOURCE_FLAGS_ALIASABLE 1u
#define FFX_RESOURCE_FLAGS_UNDEFINED 2u

/// Resource types.
#define FFX_RESOURCE_TYPE_BUFFER 0u
#define FFX_RESOURCE_TYPE_TEXTURE2D 2u

/// Resource usage bits.
#define FFX_RESOURCE_USAGE_READ_ONLY 0u
#define FFX_RESOURCE_USAGE_UAV 2u
#define FFX_RESOURCE_USAGE_RENDERTARGET 1u

/// Heap kinds of a created resource.
#define FFX_HEAP_TYPE_DEFAULT 0u
#define FFX_HEAP_TYPE_UPLOAD 1u
#define FFX_HEAP_TYPE_READBACK 2u

/// Initial data kinds.
#define FFX_RESOURCE_INIT_DATA_TYPE_INVALID 0u
#define FFX_RESOURCE_INIT_DATA_TYPE_UNINITIALIZED 1u
#define FFX_RESOURCE_INIT_DATA_TYPE_BUFFER 2u
#define FFX_RESOURCE_INIT_DATA_TYPE_VALUE 3u

/// Surface formats (the numbers that cross the interface).
#define FFX_SURFACE_FORMAT_UNKNOWN 0u
#define FFX_SURFACE_FORMAT_R32G32B32A32_TYPELESS 1u
#define FFX_SURFACE_FORMAT_R32G32B32A32_UINT 2u
#define FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT 3u
#define FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT 4u
#define FFX_SURFACE_FORMAT_R32G32_FLOAT 6u
#define FFX_SURFACE_FORMAT_R8_UINT 7u
#define FFX_SURFACE_FORMAT_R32_UINT 8u
#define FFX_SURFACE_FORMAT_R8G8B8A8_TYPELESS 9u
#define FFX_SURFACE_FORMAT_R8G8B8A8_UNORM 10u
#define FFX_SURFACE_FORMAT_R8G8B8A8_SRGB 12u
#define FFX_SURFACE_FORMAT_R16G16_FLOAT 18u
#define FFX_SURFACE_FORMAT_R16G16_UINT 19u
#define FFX_SURFACE_FORMAT_R16G16_SINT 20u
#define FFX_SURFACE_FORMAT_R16_FLOAT 21u
#define FFX_SURFACE_FORMAT_R16_UINT 22u
#define FFX_SURFACE_FORMAT_R16_UNORM 23u
#define FFX_SURFACE_FORMAT_R16_SNORM 24u
#define FFX_SURFACE_FORMAT_R8_UNORM 25u
#define FFX_SURFACE_FORMAT_R8G8_UNORM 26u
#define FFX_SURFACE_FORMAT_R8G8_UINT 27u
#define FFX_SURFACE_FORMAT_R32_FLOAT 28u
#define FFX_SURFACE_FORMAT_R32G32_UINT 38u
#define FFX_SURFACE_FORMAT_R8_SNORM 39u

typedef struct FfxDimensions2D {
    uint32_t width;
    uint32_t height;
} FfxDimensions2D;

typedef struct FfxFloatCoords2D {
    float x;
    float y;
} FfxFloatCoords2D;

/// Eight words: type, format, width (or byte size), height (or stride), depth (array layers),
/// mip count, flags, usage.
typedef struct FfxResourceDescription {
    uint32_t type;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t mipCount;
    uint32_t flags;
    uint32_t usage;
} FfxResourceDescription;

/// A resource handed to an effect. `resource` is a native handle (VkImage) or a backend record;
/// `vkFormat` and `vkAspect` carry the native format and aspect of a Vulkan image (0 when not
/// known), so that depth images and formats without a surface number can still be viewed.
typedef struct FfxResource {
    void* resource;
    FfxResourceDescription description;
    FfxResourceStates state;
    uint32_t vkFormat;
    uint32_t vkAspect;
    wchar_t name[64];
} FfxResource;

/// A backend resource id (1-based; 0 means none).
typedef struct FfxResourceInternal {
    int32_t internalIndex;
} FfxResourceInternal;

typedef void* FfxDevice;
typedef void* FfxCommandList;

typedef struct FfxCreateResourceDescription {
    uint32_t heapType;
    FfxResourceDescription resourceDescription;
    FfxResourceStates initialState;
    const wchar_t* name;
    uint32_t id;
    uint32_t initDataType;
    size_t initDataSize;
    const void* initData;
    uint8_t initValue;
} FfxCreateResourceDescription;

/// A constant buffer staged by the backend: its size in 32-bit entries and the backend's record.
typedef struct FfxConstantBuffer {
    uint32_t num32BitEntries;
    void* data;
} FfxConstantBuffer;

typedef struct FfxResourceBinding {
    uint32_t slotIndex;
    uint32_t resourceIdentifier;
    uint32_t bindCount;
    wchar_t name[64];
} FfxResourceBinding;

#define FFX_MAX_PIPELINE_TEXTURES 64
#define FFX_MAX_PIPELINE_BUFFERS 64
#define FFX_MAX_PIPELINE_CONSTANTS 3

typedef struct FfxPipelineState {
    void* pipeline;
    uint32_t srvTextureCount;
    uint32_t uavTextureCount;
    uint32_t srvBufferCount;
    uint32_t uavBufferCount;
    uint32_t constCount;
    FfxResourceBinding srvTextureBindings[FFX_MAX_PIPELINE_TEXTURES];
    FfxResourceBinding uavTextureBindings[FFX_MAX_PIPELINE_TEXTURES];
    FfxResourceBinding srvBufferBindings[FFX_MAX_PIPELINE_BUFFERS];
    FfxResourceBinding uavBufferBindings[FFX_MAX_PIPELINE_BUFFERS];
    FfxResourceBinding constantBufferBindings[FFX_MAX_PIPELINE_CONSTANTS];
    wchar_t name[64];
} FfxPipelineState;

/// A shader blob: SPIR-V code and its size in bytes, entry point "CS".
typedef struct FfxShaderBlob {
    const uint8_t* data;
    uint32_t size;
    const char* entryPoint;
    uint32_t reserved[4];
} FfxShaderBlob;

/// What an effect asks of a pipeline: the pass name selects the module when no blob is given.
typedef struct FfxPipelineDescription {
    uint32_t contextFlags;
    const char* name;
    uint32_t permutationOptions;
} FfxPipelineDescription;

/// GPU jobs.
#define FFX_GPU_JOB_CLEAR_FLOAT 0u
#define FFX_GPU_JOB_COPY 1u
#define FFX_GPU_JOB_COMPUTE 2u
#define FFX_GPU_JOB_BARRIER 3u
#define FFX_GPU_JOB_DISCARD 4u

#define FFX_MAX_JOB_TEXTURES 32
#define FFX_MAX_JOB_BUFFERS 16

typedef struct FfxClearFloatJobDescription {
    float color[4];
    FfxResourceInternal target;
} FfxClearFloatJobDescription;

typedef struct FfxCopyJobDescription {
    FfxResourceInternal src;
    uint32_t srcOffset;
    uint32_t size;
    FfxResourceInternal dst;
    uint32_t dstOffset;
} FfxCopyJobDescription;

typedef struct FfxTextureBinding {
    FfxResourceInternal resource;
    uint32_t mip;
} FfxTextureBinding;

typedef struct FfxBufferBinding {
    FfxResourceInternal resource;
    uint32_t offset;
    uint32_t size;
} FfxBufferBinding;

typedef struct FfxComputeJobDescription {
    FfxPipelineState* pipeline;
    uint32_t dimensions[3];
    uint32_t srvTextureCount;
    uint32_t uavTextureCount;
    uint32_t srvBufferCount;
    uint32_t uavBufferCount;
    uint32_t cbCount;
    FfxTextureBinding srvTextures[FFX_MAX_JOB_TEXTURES];
    FfxTextureBinding uavTextures[FFX_MAX_JOB_TEXTURES];
    FfxBufferBinding srvBuffers[FFX_MAX_JOB_BUFFERS];
    FfxBufferBinding uavBuffers[FFX_MAX_JOB_BUFFERS];
    FfxConstantBuffer cbs[FFX_MAX_PIPELINE_CONSTANTS];
} FfxComputeJobDescription;

/// barrierType 0: state transition of `resource` to `newState`; non-zero: unordered-access
/// barrier over everything.
typedef struct FfxBarrierJobDescription {
    uint32_t barrierType;
    FfxResourceInternal resource;
    FfxResourceStates newState;
} FfxBarrierJobDescription;

typedef struct FfxGpuJobDescription {
    uint32_t jobType;
    union {
        FfxClearFloatJobDescription clearJobDescriptor;
        FfxCopyJobDescription copyJobDescriptor;
        FfxComputeJobDescription computeJobDescriptor;
        FfxBarrierJobDescription barrierDescriptor;
    };
} FfxGpuJobDescription;

typedef struct FfxEffectMemoryUsage {
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
} FfxEffectMemoryUsage;

typedef struct FfxDeviceCapabilities {
    uint32_t maximumSupportedShaderModel;
    uint32_t waveLaneCountMin;
    uint32_t waveLaneCountMax;
    uint32_t fp16Supported;
    uint32_t raytracingSupported;
} FfxDeviceCapabilities;

typedef struct FfxInterface FfxInterface;

typedef uint32_t (*FfxGetSDKVersionFunc)(FfxInterface* backendInterface);
typedef FfxErrorCode (*FfxGetEffectGpuMemoryUsageFunc)(FfxInterface* backendInterface,
                                                       uint32_t effectContextId,
                                                       FfxEffectMemoryUsage* outUsage);
typedef FfxErrorCode (*FfxCreateBackendContextFunc)(FfxInterface* backendInterface,
                                                    uint32_t* effectContextId);
typedef FfxErrorCode (*FfxGetDeviceCapabilitiesFunc)(FfxInterface* backendInterface,
                                                     FfxDeviceCapabilities* outCapabilities);
typedef FfxErrorCode (*FfxDestroyBackendContextFunc)(FfxInterface* backendInterface,
                                                     uint32_t effectContextId);
typedef FfxErrorCode (*FfxCreateResourceFunc)(FfxInterface* backendInterface,
                                              const FfxCreateResourceDescription* description,
                                              uint32_t effectContextId,
                                              FfxResourceInternal* outResource);
typedef FfxErrorCode (*FfxRegisterResourceFunc)(FfxInterface* backendInterface,
                                                const FfxResource* inResource,
                                                uint32_t effectContextId,
                                                FfxResourceInternal* outResource);
typedef FfxResource (*FfxGetResourceFunc)(FfxInterface* backendInterface,
                                          FfxResourceInternal resource);
typedef FfxErrorCode (*FfxUnregisterResourcesFunc)(FfxInterface* backendInterface,
                                                   FfxCommandList commandList,
                                                   uint32_t effectContextId);
typedef FfxResourceDescription (*FfxGetResourceDescriptionFunc)(FfxInterface* backendInterface,
                                                                FfxResourceInternal resource);
typedef FfxErrorCode (*FfxDestroyResourceFunc)(FfxInterface* backendInterface,
                                               FfxResourceInternal resource,
                                               uint32_t effectContextId);
typedef FfxErrorCode (*FfxStageConstantBufferDataFunc)(FfxInterface* backendInterface, void* data,
                                                       uint32_t size,
                                                       FfxConstantBuffer* constantBuffer);
typedef FfxErrorCode (*FfxCreatePipelineFunc)(FfxInterface* backendInterface,
                                              const FfxShaderBlob* blob,
                                              const FfxPipelineDescription* description,
                                              uint32_t effectContextId,
                                              FfxPipelineState* outPipeline);
typedef FfxErrorCode (*FfxDestroyPipelineFunc)(FfxInterface* backendInterface,
                                               FfxPipelineState* pipeline);
typedef FfxErrorCode (*FfxScheduleGpuJobFunc)(FfxInterface* backendInterface,
                                              const FfxGpuJobDescription* job);
typedef FfxErrorCode (*FfxExecuteGpuJobsFunc)(FfxInterface* backendInterface,
                                              FfxCommandList commandList, uint32_t effectContextId);
/// Where an effect looks up a shader blob for a pass and permutation; empty for the upscaler,
/// whose pipelines come from the bridge's module table by pass name.
typedef FfxErrorCode (*FfxGetPermutationBlobByIndexFunc)(uint32_t pass, uint32_t options,
                                                         FfxShaderBlob* outBlob);

struct FfxInterface {
    FfxGetSDKVersionFunc fpGetSDKVersion;
    FfxGetEffectGpuMemoryUsageFunc fpGetEffectGpuMemoryUsage;
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxGetDeviceCapabilitiesFunc fpGetDeviceCapabilities;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    FfxCreateResourceFunc fpCreateResource;
    FfxRegisterResourceFunc fpRegisterResource;
    FfxGetResourceFunc fpGetResource;
    FfxUnregisterResourcesFunc fpUnregisterResources;
    FfxGetResourceDescriptionFunc fpGetResourceDescription;
    FfxDestroyResourceFunc fpDestroyResource;
    void* fpRegisterStaticResource; // unused
    void* fpMapResource;            // unused
    void* fpUnmapResource;          // unused
    FfxStageConstantBufferDataFunc fpStageConstantBufferData;
    FfxCreatePipelineFunc fpCreatePipeline;
    FfxDestroyPipelineFunc fpDestroyPipeline;
    FfxScheduleGpuJobFunc fpScheduleGpuJob;
    FfxExecuteGpuJobsFunc fpExecuteGpuJobs;
    void* fpBreadcrumbs;        // unused
    void* fpSwapChainConfigure; // unused
    FfxGetPermutationBlobByIndexFunc fpGetPermutationBlobByIndex;
    FfxDevice device;
    void* scratchBuffer;
    size_t scratchBufferSize;
};

/// Message kinds of an effect's message callback.
#define FFX_MESSAGE_TYPE_ERROR 0u
#define FFX_MESSAGE_TYPE_WARNING 1u
typedef void (*FfxMessageCallback)(uint32_t type, const wchar_t* message);

// ---- Vulkan helpers ----

/// What `ffxGetDeviceVK` wraps.
typedef struct VkDeviceContext {
    VkDevice vkDevice;
    VkPhysicalDevice vkPhysicalDevice;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr;
    uint32_t extensionSwitches[9];
} VkDeviceContext;

size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, size_t maxContexts);
FfxDevice ffxGetDeviceVK(VkDeviceContext* deviceContext);
/// Fills the interface with the backend bridge, which it creates for the device; the scratch
/// memory (32-byte aligned, at least ffxGetScratchMemorySizeVK bytes) records it.
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backendInterface, FfxDevice device,
                               void* scratchBuffer, size_t scratchBufferSize, size_t maxContexts);
/// Releases what ffxGetInterfaceVK made (the bridge and everything it still holds) and clears
/// the interface. The GPU must have finished the work recorded through it.
void ffxDestroyInterfaceVK(FfxInterface* backendInterface);
FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer);
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image,
                                                        const VkImageCreateInfo* createInfo,
                                                        uint32_t additionalUsages);
FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description,
                             const wchar_t* name, FfxResourceStates state);
/// The surface number of a Vulkan format, 0 when it has none.
uint32_t ffxGetSurfaceFormatVK(VkFormat format);

// ---- FSR 3.1 upscaler ----

#define FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE (1u << 0)
#define FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS (1u << 1)
#define FFX_FSR3UPSCALER_ENABLE_MOTION_VECTORS_JITTER_CANCELLATION (1u << 2)
#define FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED (1u << 3)
#define FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE (1u << 4)
#define FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE (1u << 5)
#define FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION (1u << 6)
#define FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING (1u << 8)

typedef struct FfxFsr3UpscalerContextDescription {
    uint32_t flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D maxUpscaleSize;
    FfxInterface backendInterface;
    FfxMessageCallback fpMessage;
} FfxFsr3UpscalerContextDescription;

/// Opaque effect context; the effect keeps its state on the heap.
typedef struct FfxFsr3UpscalerContext {
    void* internal;
} FfxFsr3UpscalerContext;

/// The resources that the host creates and keeps for the effect.
typedef struct FfxFsr3UpscalerSharedResourceDescriptions {
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
} FfxFsr3UpscalerSharedResourceDescriptions;

typedef struct FfxFsr3UpscalerDispatchDescription {
    FfxCommandList commandList;
    FfxResource color;
    FfxResource depth;
    FfxResource motionVectors;
    FfxResource exposure;
    FfxResource reactive;
    FfxResource transparencyAndComposition;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevNearestDepth;
    FfxResource output;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    FfxDimensions2D renderSize;
    FfxDimensions2D upscaleSize;
    uint32_t enableSharpening;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    uint32_t reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    uint32_t flags;
} FfxFsr3UpscalerDispatchDescription;

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description);
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(
    FfxFsr3UpscalerContext* context, FfxFsr3UpscalerSharedResourceDescriptions* descriptions);
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* description);
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context,
                                                     FfxEffectMemoryUsage* usage);
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context);

#ifdef __cplusplus
}
#endif
