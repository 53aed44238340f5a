#pragma once

// The FSR 3.1.6 frame-generation context: optical flow and frame interpolation behind six plain
// functions. One frame is a preparation (optical flow of the frame and the interpolation's own
// preparation from depth and motion) and a dispatch (the interpolated frame into an output),
// recorded into the same command buffer. Every caller image is imported into the context's
// backend bridge for exactly one frame and released when the caller retires that frame id, after
// the GPU finished it.
//
// Results: 0 success, -1 invalid argument or state, -2 out of memory or an image that failed to
// import, -3 any other failure. A context is used by one thread at a time.

#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FfxVkFsr3_3_1_6FrameGenerationContext FfxVkFsr3_3_1_6FrameGenerationContext;

/// A caller's image; a null image means the image is not given.
typedef struct FfxVkFsr3_3_1_6FrameGenerationImage {
    VkImage image;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    VkImageLayout layout; ///< the layout the image is in and stays in
    uint32_t usage;       ///< VkImageUsageFlags it was created with
} FfxVkFsr3_3_1_6FrameGenerationImage;

typedef struct FfxVkFsr3_3_1_6FrameGenerationCreateInfo {
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    uint32_t maxRenderWidth;
    uint32_t maxRenderHeight;
    uint32_t displayWidth;
    uint32_t displayHeight;
    VkFormat backBufferFormat; ///< R8G8B8A8 unorm or R16G16B16A16 float
} FfxVkFsr3_3_1_6FrameGenerationCreateInfo;

typedef struct FfxVkFsr3_3_1_6FrameGenerationPrepareInfo {
    VkCommandBuffer commandBuffer;
    FfxVkFsr3_3_1_6FrameGenerationImage color;
    FfxVkFsr3_3_1_6FrameGenerationImage depth;
    FfxVkFsr3_3_1_6FrameGenerationImage motionVectors;
    uint32_t renderWidth;
    uint32_t renderHeight;
    float jitterX;
    float jitterY;
    float motionVectorScaleX;
    float motionVectorScaleY;
    float frameTimeMs;
    float minLuminance;
    float maxLuminance;
    uint32_t transferFunction; ///< 0 sRGB, 1 PQ, 2 scRGB
    float cameraNear;
    float cameraFar;
    float metersPerUnit;
    float verticalFov;
    float cameraPosition[3];
    float cameraUp[3];
    float cameraRight[3];
    float cameraForward[3];
    uint64_t frameId;
    uint32_t reset;
} FfxVkFsr3_3_1_6FrameGenerationPrepareInfo;

typedef struct FfxVkFsr3_3_1_6FrameGenerationDispatchInfo {
    VkCommandBuffer commandBuffer;
    FfxVkFsr3_3_1_6FrameGenerationImage color;
    FfxVkFsr3_3_1_6FrameGenerationImage output;
    FfxVkFsr3_3_1_6FrameGenerationImage distortion;
    uint32_t displayWidth;
    uint32_t displayHeight;
    uint32_t rectX;
    uint32_t rectY;
    uint32_t rectWidth;
    uint32_t rectHeight;
    float frameTimeMs;
    float cameraNear;
    float cameraFar;
    float metersPerUnit;
    float verticalFov;
    float minLuminance;
    float maxLuminance;
    uint32_t transferFunction;
    uint64_t frameId;
    uint32_t reset;
} FfxVkFsr3_3_1_6FrameGenerationDispatchInfo;

int ffxVkFsr3_3_1_6FrameGenerationContextCreate(
    const FfxVkFsr3_3_1_6FrameGenerationCreateInfo* info,
    FfxVkFsr3_3_1_6FrameGenerationContext** outContext);
int ffxVkFsr3_3_1_6FrameGenerationContextDestroy(FfxVkFsr3_3_1_6FrameGenerationContext* context);
/// out[0] total bytes, out[1] aliasable bytes.
int ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, uint64_t out[2]);
int ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(
    FfxVkFsr3_3_1_6FrameGenerationContext* context,
    const FfxVkFsr3_3_1_6FrameGenerationPrepareInfo* info);
int ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(
    FfxVkFsr3_3_1_6FrameGenerationContext* context,
    const FfxVkFsr3_3_1_6FrameGenerationDispatchInfo* info);
int ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(FfxVkFsr3_3_1_6FrameGenerationContext* context,
                                                     uint64_t frameId);

/// For tests: caller imports held (current frame and retained frames) and retained frames.
void ffxVkFsr3_3_1_6FrameGenerationContextGetCounts(FfxVkFsr3_3_1_6FrameGenerationContext* context,
                                                    uint32_t* heldImports,
                                                    uint32_t* retainedFrames);
/// For tests: the objects its backend bridge holds (resources, constant buffers, descriptor sets,
/// views waiting for retirement); `out` points at an FfxVkFsr3_3_1_5BridgeCounts.
void ffxVkFsr3_3_1_6FrameGenerationContextGetBridgeCounts(
    FfxVkFsr3_3_1_6FrameGenerationContext* context, void* out);
/// For tests: forces the next create to fail at the given stage (0 none; 1 optical flow,
/// 2 interpolation, 3..7 the five shared images in creation order).
void ffxVkFsr3_3_1_6FrameGenerationInjectCreateFailure(int stage);

#ifdef __cplusplus
}
#endif
