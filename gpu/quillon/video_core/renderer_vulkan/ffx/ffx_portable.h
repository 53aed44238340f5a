#pragma once

// The portable FSR 3.1 interface: plain records that carry their own size, explicit validation
// with named issues, a device capability query, and the upscale context. Every function answers
// one of the result codes below.
//
// Image states of FfxVkPortableImage and the Vulkan layout each one means: 0 contents undefined
// (any layout; left in GENERAL), 1 generic read and 2 compute read (SHADER_READ_ONLY_OPTIMAL),
// 3 unordered access (GENERAL), 4 copy source (TRANSFER_SRC_OPTIMAL), 5 copy destination
// (TRANSFER_DST_OPTIMAL), 6 render target (COLOR_ATTACHMENT_OPTIMAL), 7 depth attachment
// (DEPTH_STENCIL_ATTACHMENT_OPTIMAL), 8 present (PRESENT_SRC_KHR). A dispatch returns every
// caller image to the layout of its state.
//
// Jitter: colour pixel p holds the scene at render-pixel position p + 0.5 - jitter. Motion
// vectors point from the current position to the previous one, in render pixels after the
// motion-vector scale.

#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FFX_VK_PORTABLE_OK 0
#define FFX_VK_PORTABLE_ERROR_NULL (-1)
#define FFX_VK_PORTABLE_ERROR_STRUCT_SIZE (-2)
#define FFX_VK_PORTABLE_ERROR_VULKAN (-3)
#define FFX_VK_PORTABLE_ERROR_INVALID (-4)
#define FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY (-5)
#define FFX_VK_PORTABLE_ERROR_UNSUPPORTED (-6)
#define FFX_VK_PORTABLE_ERROR_OTHER (-7)

typedef struct FfxVkPortableDeviceInfo {
    uint32_t structSize; ///< at least 104
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr;
    const VkAllocationCallbacks* allocator;
    VkQueue queue;
    uint32_t queueFamilyIndex;
    uint32_t amdDeviceCoherentMemory;
    uint32_t khrShaderFloat16Int8;
    uint32_t extSubgroupSizeControl;
    uint32_t reserved0; ///< always 0
    uint32_t khrSynchronization2;
    uint32_t amdBufferMarker;
    uint32_t extDebugUtils;
    uint32_t extDescriptorIndexing;
    uint32_t khrAccelerationStructure;
    uint32_t upscaleEnabled; ///< must be 1 for the upscale context
} FfxVkPortableDeviceInfo;

/// Flags: bits 0 to 6 the upscaler's (0 high dynamic range, 1 display-resolution motion
/// vectors, 2 motion-vector jitter cancellation, 3 inverted depth, 4 infinite depth, 5 automatic
/// exposure, 6 dynamic resolution); bit 7 debug checking and messages; 256 or more is invalid.
typedef struct FfxVkPortableUpscaleCreateInfo {
    uint32_t structSize; ///< at least 24
    uint32_t flags;
    uint32_t maxRenderWidth;
    uint32_t maxRenderHeight;
    uint32_t outputWidth;
    uint32_t outputHeight;
} FfxVkPortableUpscaleCreateInfo;

typedef struct FfxVkPortableImage {
    uint32_t structSize; ///< at least 48
    VkImage image;       ///< null: not provided
    VkFormat format;
    uint32_t width;
    uint32_t height;
    uint32_t mipLevels;   ///< non-zero
    uint32_t arrayLayers; ///< 1
    VkImageUsageFlags usage;
    VkImageAspectFlags aspect; ///< 1 colour, 2 depth
    uint32_t state;            ///< 0 to 8, see above
} FfxVkPortableImage;

/// The record of a single-level, single-layer image.
static inline FfxVkPortableImage ffxVkPortableMakeImage(VkImage image, VkFormat format,
                                                        uint32_t width, uint32_t height,
                                                        VkImageUsageFlags usage,
                                                        VkImageAspectFlags aspect, uint32_t state) {
    FfxVkPortableImage r;
    r.structSize = sizeof(FfxVkPortableImage);
    r.image = image;
    r.format = format;
    r.width = width;
    r.height = height;
    r.mipLevels = 1;
    r.arrayLayers = 1;
    r.usage = usage;
    r.aspect = aspect;
    r.state = state;
    return r;
}

typedef struct FfxVkPortableExtent2D {
    uint32_t width;
    uint32_t height;
} FfxVkPortableExtent2D;

typedef struct FfxVkPortableUpscaleDispatchInfo {
    uint32_t structSize; ///< at least 432
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableImage exposure;
    FfxVkPortableImage reactiveMask;
    FfxVkPortableImage transparencyAndCompositionMask;
    FfxVkPortableImage output;
    float jitterOffset[2];
    float motionVectorScale[2];
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableExtent2D outputSize;
    float frameTimeDelta; ///< milliseconds
    float preExposure;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical; ///< radians
    float viewSpaceToMetersFactor;
    float sharpness; ///< 0 to 1
    uint32_t enableSharpening;
    uint32_t reset;
    uint64_t frameIndex; ///< the host's, not read
} FfxVkPortableUpscaleDispatchInfo;

typedef struct FfxVkPortableMemoryUsage {
    uint32_t structSize; ///< at least 24
    uint64_t totalBytes;
    uint64_t aliasableBytes;
} FfxVkPortableMemoryUsage;

typedef struct FfxVkPortableDeviceCapabilities {
    uint32_t structSize; ///< at least 96
    uint32_t apiVersion;
    uint32_t driverVersion;
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subgroupSize;
    uint32_t minSubgroupSize;
    uint32_t maxSubgroupSize;
    uint32_t computeQueue;
    uint32_t waveOperations;
    uint32_t subgroupSizeControl;
    uint32_t computeFullSubgroups;
    uint32_t shaderFloat16;
    uint32_t shaderInt8;
    uint32_t storageBuffer8BitAccess;
    uint32_t uniformAndStorageBuffer8BitAccess;
    uint32_t shaderIntegerDotProduct;
    uint32_t integerDotProduct8BitSignedAccelerated;
    uint32_t timelineSemaphore;
    uint32_t synchronization2;
    uint32_t formatsSupported;
    uint32_t fsr3Supported;
    uint32_t fsr3TimelineSupported;
    uint32_t int8DotSupported;
} FfxVkPortableDeviceCapabilities;

/// Validation issue bits.
#define FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE 1ull
#define FFX_VK_PORTABLE_ISSUE_NULL_HANDLE 2ull
#define FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT 4ull
#define FFX_VK_PORTABLE_ISSUE_RENDER_SIZE 8ull
#define FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE 16ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL 32ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT 64ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE 128ull
#define FFX_VK_PORTABLE_ISSUE_NON_FINITE 256ull
#define FFX_VK_PORTABLE_ISSUE_FRAME_TIME 512ull
#define FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE 1024ull
#define FFX_VK_PORTABLE_ISSUE_SHARPNESS 2048ull
#define FFX_VK_PORTABLE_ISSUE_CAMERA 4096ull
#define FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT 8192ull
#define FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE 16384ull

typedef struct FfxVkPortableUpscaleContext FfxVkPortableUpscaleContext;

int ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                         FfxVkPortableDeviceCapabilities* capabilities);
uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* create);
uint64_t ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* create,
                                                  const FfxVkPortableUpscaleDispatchInfo* dispatch);
const char* ffxVkPortableValidationIssueName(uint64_t issue);

int ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* device,
                                      const FfxVkPortableUpscaleCreateInfo* create,
                                      FfxVkPortableUpscaleContext** out);
int ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                              FfxVkPortableMemoryUsage* usage);
int ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* context,
                                              const FfxVkPortableUpscaleDispatchInfo* dispatch);
int ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context);

/// The per-dispatch objects (constant buffers, descriptor pools, views of the caller's images)
/// live until the GPU has finished the commands recorded with them. The caller names the
/// scheduler tick that the following dispatches are recorded in (non-zero) ...
int ffxVkPortableUpscaleContextBeginFrame(FfxVkPortableUpscaleContext* context, uint64_t tick);
/// ... and, once it knows, the last tick whose commands have completed: the objects of that tick
/// and earlier ones are freed. Objects of dispatches recorded before any BeginFrame are freed
/// with the context.
int ffxVkPortableUpscaleContextRetireFrames(FfxVkPortableUpscaleContext* context,
                                            uint64_t completedTick);

// ---- Frame generation (optical flow and frame interpolation) ----

/// Flags: the bit meanings of the upscale record (0 high dynamic range, 1 display-resolution
/// motion vectors, 2 jitter cancellation, 3 inverted depth, 4 infinite depth, 7 debug checking);
/// bits 5 and 6 are ignored; 256 or more is invalid.
typedef struct FfxVkPortableFrameGenerationCreateInfo {
    uint32_t structSize; ///< at least 32
    uint32_t flags;
    uint32_t maxRenderWidth;
    uint32_t maxRenderHeight;
    uint32_t displayWidth;
    uint32_t displayHeight;
    VkFormat sourceFormat; ///< the frames to interpolate from
    VkFormat outputFormat;
} FfxVkPortableFrameGenerationCreateInfo;

typedef struct FfxVkPortableFrameGenerationPrepareInfo {
    uint32_t structSize; ///< at least 232
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage depth;         ///< render size, sampled
    FfxVkPortableImage motionVectors; ///< render size, sampled
    FfxVkPortableExtent2D renderSize;
    float jitterOffset[2];
    float motionVectorScale[2];
    float frameTimeDelta; ///< milliseconds
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    float minMaxLuminance[2];
    uint32_t backBufferTransferFunction; ///< 0 sRGB, 1 PQ, 2 scRGB
    float cameraPosition[3];
    float cameraUp[3];
    float cameraRight[3];
    float cameraForward[3];
    uint32_t reset;
    uint64_t frameId;
} FfxVkPortableFrameGenerationPrepareInfo;

typedef struct FfxVkPortableFrameGenerationDispatchInfo {
    uint32_t structSize; ///< at least 280
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage presentColor;    ///< the frame with its interface
    FfxVkPortableImage hudlessColor;    ///< the frame without it; optional
    FfxVkPortableImage distortionField; ///< optional, at least the display size
    FfxVkPortableImage output;
    FfxVkPortableExtent2D displaySize;
    int32_t rectLeft;
    int32_t rectTop;
    uint32_t rectWidth;
    uint32_t rectHeight;
    float frameTimeDelta;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    float minMaxLuminance[2];
    uint32_t backBufferTransferFunction;
    uint32_t reset;
    uint64_t frameId; ///< must be the prepared frame's
} FfxVkPortableFrameGenerationDispatchInfo;

typedef struct FfxVkPortableFrameGenerationContext FfxVkPortableFrameGenerationContext;

uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create);
uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare);
uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch);

/// Prepares one frame (optical flow of the interpolation source, the interpolation's own
/// preparation from depth and motion) and then records one interpolated frame per preparation.
int ffxVkPortableFrameGenerationContextCreate(const FfxVkPortableDeviceInfo* device,
                                              const FfxVkPortableFrameGenerationCreateInfo* create,
                                              FfxVkPortableFrameGenerationContext** out);
int ffxVkPortableFrameGenerationContextPrepare(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare,
    const FfxVkPortableImage* interpolationSource);
int ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch);
int ffxVkPortableFrameGenerationContextDestroy(FfxVkPortableFrameGenerationContext* context);
/// As for the upscale context: the tick the following work is recorded in (non-zero), and the
/// last completed tick, whose per-dispatch objects are then freed.
int ffxVkPortableFrameGenerationContextBeginFrame(FfxVkPortableFrameGenerationContext* context,
                                                  uint64_t tick);
int ffxVkPortableFrameGenerationContextRetireFrames(FfxVkPortableFrameGenerationContext* context,
                                                    uint64_t completedTick);

#ifdef __cplusplus
}
#endif
