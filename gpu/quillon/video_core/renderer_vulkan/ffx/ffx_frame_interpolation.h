#pragma once

// The FidelityFX frame-generation effects this program serves: optical flow (block motion
// between consecutive frames over a luminance pyramid, with a scene-change test) and frame
// interpolation (the frame halfway between two frames, warped along the game's motion vectors or
// the optical flow, with disocclusion by depth). Both run entirely through a backend interface
// (ffx_min.h), normally the backend bridge (ffx_bridge.h). Each entry point exists twice, with
// the ffxVk316 prefix and without; both names are one implementation.
//
// Pass tables (pass index -> module): frame interpolation 0 reconstruct and dilate, 1 setup,
// 2 reconstruct previous depth, 3 game motion-vector field, 4 optical-flow vector field,
// 5 disocclusion mask, 6 interpolation, 7 inpainting pyramid, 8 inpainting, 9 vector-field
// inpainting, 10 debug view; optical flow 0 prepare luminance, 1 luminance pyramid,
// 2 scene-change histogram, 3 scene-change divergence, 4 block matching, 5 flow filter,
// 6 flow scale.

#include <stdbool.h>

#include "video_core/renderer_vulkan/ffx/ffx_min.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FfxRect2D {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
} FfxRect2D;

// ---- Optical flow ----

#define FFX_OPTICALFLOW_PASS_COUNT 7
/// The one permutation of the optical-flow passes; bit 0 would ask for 64-wide waves.
#define FFX_OPTICALFLOW_PERMUTATION_OPTIONS 0u

typedef struct FfxOpticalflowContextDescription {
    FfxInterface backendInterface;
    uint32_t flags;
    FfxDimensions2D resolution; ///< size of the frames (display size)
} FfxOpticalflowContextDescription;

typedef struct FfxOpticalflowContext {
    void* internal;
} FfxOpticalflowContext;

/// Resources the host creates and passes to every dispatch: the block vectors (one R16G16 sint
/// texel per 8 x 8 block, whole display pixels from a current pixel to its previous position)
/// and the scene-change output (R32 uint, 3 x 1: texel 0 is 1 after a cut).
typedef struct FfxOpticalflowSharedResourceDescriptions {
    FfxCreateResourceDescription opticalFlowVector;
    FfxCreateResourceDescription opticalFlowSCD;
} FfxOpticalflowSharedResourceDescriptions;

typedef struct FfxOpticalflowDispatchDescription {
    FfxCommandList commandList;
    FfxResource color;
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSCD;
    uint32_t reset;
    uint32_t backbufferTransferFunction; ///< 0 sRGB, 1 PQ, 2 scRGB
    FfxFloatCoords2D minMaxLuminance;
} FfxOpticalflowDispatchDescription;

FfxErrorCode ffxVk316OpticalflowContextCreate(FfxOpticalflowContext* context,
                                              const FfxOpticalflowContextDescription* description);
FfxErrorCode
ffxVk316OpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext* context,
                                                 FfxOpticalflowSharedResourceDescriptions* out);
FfxErrorCode
ffxVk316OpticalflowContextDispatch(FfxOpticalflowContext* context,
                                   const FfxOpticalflowDispatchDescription* description);
FfxErrorCode ffxVk316OpticalflowContextDestroy(FfxOpticalflowContext* context);
FfxErrorCode ffxVk316OpticalflowGetPermutationBlobByIndex(uint32_t pass, uint32_t options,
                                                          FfxShaderBlob* outBlob);
FfxErrorCode ffxVk316OpticalflowIsWave64(uint32_t options, bool* outWave64);

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext* context,
                                         const FfxOpticalflowContextDescription* description);
FfxErrorCode
ffxOpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext* context,
                                            FfxOpticalflowSharedResourceDescriptions* out);
FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext* context,
                                           const FfxOpticalflowDispatchDescription* description);
FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext* context);

// ---- Frame interpolation ----

#define FFX_FRAMEINTERPOLATION_PASS_COUNT 11
/// The one permutation of the frame-interpolation passes; bit 3 would ask for 64-wide waves.
#define FFX_FRAMEINTERPOLATION_PERMUTATION_OPTIONS 1u

/// Context flags.
#define FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INVERTED (1u << 0)
#define FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INFINITE (1u << 1)
#define FFX_FRAMEINTERPOLATION_ENABLE_HDR_COLOR_INPUT (1u << 3)
#define FFX_FRAMEINTERPOLATION_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS (1u << 4)
#define FFX_FRAMEINTERPOLATION_ENABLE_JITTER_MOTION_VECTORS (1u << 5)
#define FFX_FRAMEINTERPOLATION_ENABLE_DEBUG_CHECKING (1u << 7)
/// Dispatch flags.
#define FFX_FRAMEINTERPOLATION_DISPATCH_DRAW_DEBUG_VIEW (1u << 0)

typedef struct FfxFrameInterpolationContextDescription {
    FfxInterface backendInterface;
    uint32_t flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D displaySize;
    uint32_t backBufferFormat;                  ///< surface format of the output
    uint32_t previousInterpolationSourceFormat; ///< surface format of the frames
} FfxFrameInterpolationContextDescription;

typedef struct FfxFrameInterpolationContext {
    void* internal;
} FfxFrameInterpolationContext;

/// Resources at the maximum render size that the host creates and passes to every preparation
/// and dispatch.
typedef struct FfxFrameInterpolationSharedResourceDescriptions {
    FfxCreateResourceDescription reconstructedPrevNearestDepth; ///< R32 uint
    FfxCreateResourceDescription dilatedDepth;                  ///< R32 float
    FfxCreateResourceDescription dilatedMotionVectors;          ///< R16G16 float
} FfxFrameInterpolationSharedResourceDescriptions;

typedef struct FfxFrameInterpolationPrepareDescription {
    uint32_t flags;
    FfxCommandList commandList;
    FfxDimensions2D renderSize;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    float frameTimeDelta;
    float cameraNear;
    float cameraFar;
    float viewSpaceToMetersFactor;
    float cameraFovAngleVertical;
    FfxResource depth;
    FfxResource motionVectors;
    uint64_t frameID;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevDepth;
    float cameraPosition[3];
    float cameraUp[3];
    float cameraRight[3];
    float cameraForward[3];
} FfxFrameInterpolationPrepareDescription;

typedef struct FfxFrameInterpolationDispatchDescription {
    uint32_t flags;
    FfxCommandList commandList;
    FfxDimensions2D displaySize;
    FfxDimensions2D renderSize;
    FfxResource currentBackBuffer;
    FfxResource currentBackBuffer_HUDLess;
    FfxResource output;
    FfxRect2D interpolationRect;
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSceneChangeDetection;
    FfxDimensions2D opticalFlowBufferSize;
    FfxFloatCoords2D opticalFlowScale;
    int32_t opticalFlowBlockSize;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    float frameTimeDelta;
    uint32_t reset;
    uint32_t backBufferTransferFunction;
    FfxFloatCoords2D minMaxLuminance;
    uint64_t frameID;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevDepth;
    FfxResource distortionField;
} FfxFrameInterpolationDispatchDescription;

FfxErrorCode
ffxVk316FrameInterpolationContextCreate(FfxFrameInterpolationContext* context,
                                        const FfxFrameInterpolationContextDescription* description);
FfxErrorCode ffxVk316FrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext* context, FfxFrameInterpolationSharedResourceDescriptions* out);
FfxErrorCode
ffxVk316FrameInterpolationPrepare(FfxFrameInterpolationContext* context,
                                  const FfxFrameInterpolationPrepareDescription* description);
FfxErrorCode
ffxVk316FrameInterpolationDispatch(FfxFrameInterpolationContext* context,
                                   const FfxFrameInterpolationDispatchDescription* description);
FfxErrorCode ffxVk316FrameInterpolationContextDestroy(FfxFrameInterpolationContext* context);
FfxErrorCode ffxVk316FrameInterpolationGetPermutationBlobByIndex(uint32_t pass, uint32_t options,
                                                                 FfxShaderBlob* outBlob);
FfxErrorCode ffxVk316FrameInterpolationIsWave64(uint32_t options, bool* outWave64);

FfxErrorCode
ffxFrameInterpolationContextCreate(FfxFrameInterpolationContext* context,
                                   const FfxFrameInterpolationContextDescription* description);
FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext* context, FfxFrameInterpolationSharedResourceDescriptions* out);
FfxErrorCode
ffxFrameInterpolationPrepare(FfxFrameInterpolationContext* context,
                             const FfxFrameInterpolationPrepareDescription* description);
FfxErrorCode
ffxFrameInterpolationDispatch(FfxFrameInterpolationContext* context,
                              const FfxFrameInterpolationDispatchDescription* description);
FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext* context);

/// The frame-generation module table: frame-interpolation passes 0 to 10, then optical-flow
/// passes 0 to 6.
typedef struct FfxVkEmbeddedSpirv FfxVkEmbeddedSpirv;
#define FFX_VK_FSR3_3_1_6_FRAMEGEN_MODULE_COUNT 18
extern const FfxVkEmbeddedSpirv
    FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[FFX_VK_FSR3_3_1_6_FRAMEGEN_MODULE_COUNT];

#ifdef __cplusplus
}
#endif
