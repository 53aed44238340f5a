// The DLSS bridge library's table and the fixed records that cross between the host and the
// library. Everything is plain data: Vulkan handles as 64-bit values, little-endian records at
// fixed offsets, UTF-16 paths and a log callback.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// One image handed to the bridge (48 bytes). `image` 0 marks an absent optional image.
struct DlssImage {
    std::uint64_t image;
    std::uint64_t view;
    std::uint32_t aspectMask;
    std::uint32_t baseMipLevel;
    std::uint32_t levelCount;
    std::uint32_t baseArrayLayer;
    std::uint32_t layerCount;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
};

/// Creation record of the super-resolution feature (32 bytes).
struct DlssFeatureDesc {
    std::uint32_t renderWidth;
    std::uint32_t renderHeight;
    std::uint32_t outputWidth;
    std::uint32_t outputHeight;
    std::int32_t quality; // 0 DLAA, 1 quality, 2 balanced, 3 performance, 4 ultra performance
    std::uint32_t depthInverted;
    std::uint32_t preset;
    std::uint32_t hdr;
};

/// Evaluation record of the super-resolution feature (264 bytes; `hairMask` from version 3).
struct DlssFrame {
    DlssImage color;
    DlssImage depth;
    DlssImage motionVectors;
    DlssImage output;
    float jitterX;
    float jitterY;
    std::int32_t reset;
    float frameTimeDeltaMs;
    float sharpness;
    std::uint32_t reserved;
    DlssImage hairMask;
};

/// Creation record of the frame-generation feature (20 bytes).
struct DlssFrameGenDesc {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t backbufferFormat;
    std::uint32_t internalWidth;
    std::uint32_t internalHeight;
};

/// Evaluation record of the frame-generation feature (276 bytes of fields, 280 with the
/// 8-byte alignment of its images).
struct DlssFrameGenFrame {
    DlssImage backbuffer;
    DlssImage depth;
    DlssImage motionVectors;
    DlssImage outputInterpolated;
    DlssImage hudless;
    float jitterX;
    float jitterY;
    float cameraNear;
    float cameraFar;
    float cameraFov;
    std::uint32_t depthInverted;
    std::uint32_t reset;
    std::uint32_t multiFrameCount;
    std::uint32_t multiFrameIndex;
};

/// An extension requirement (the layout of VkExtensionProperties, 260 bytes).
struct DlssBridgeExtension {
    char name[256];
    std::uint32_t specVersion;
};

/// The log callback: level 0 information, 1 warning; a NUL-terminated UTF-8 text.
typedef void (*DlssLogFn)(std::int32_t level, const char* text);

typedef std::int32_t (*DlssConfigureFn)(const char16_t* dllFolder, const char16_t* dataFolder,
                                        DlssLogFn log);
typedef std::int32_t (*DlssInstanceExtensionsFn)(std::uint32_t* count,
                                                 const DlssBridgeExtension** list);
typedef std::int32_t (*DlssDeviceExtensionsFn)(std::uint64_t instance, std::uint64_t physicalDevice,
                                               std::uint32_t* count,
                                               const DlssBridgeExtension** list);
typedef std::int32_t (*DlssInitializeFn)(std::uint64_t instance, std::uint64_t physicalDevice,
                                         std::uint64_t device, void* getInstanceProcAddr,
                                         void* getDeviceProcAddr);
typedef std::int32_t (*DlssCreateFeatureFn)(std::uint64_t commandBuffer,
                                            const DlssFeatureDesc* desc);
typedef std::int32_t (*DlssEvaluateFn)(std::uint64_t commandBuffer, const DlssFrame* frame);
typedef void (*DlssReleaseFeatureFn)();
typedef void (*DlssShutdownFn)();
typedef std::int32_t (*DlssFrameGenMaxCountFn)();
typedef std::int32_t (*DlssCreateFrameGenFn)(std::uint64_t commandBuffer,
                                             const DlssFrameGenDesc* desc);
typedef std::int32_t (*DlssEvaluateFrameGenFn)(std::uint64_t commandBuffer,
                                               const DlssFrameGenFrame* frame);
typedef void (*DlssReleaseFrameGenFn)();

/// The exported table. A version below 2 has only slots 1 to 8; below 3 `DlssFrame` ends before
/// its hair mask.
struct DlssBridgeApi {
    std::uint64_t version;
    DlssConfigureFn Configure;                   // 1
    DlssInstanceExtensionsFn InstanceExtensions; // 2
    DlssDeviceExtensionsFn DeviceExtensions;     // 3
    DlssInitializeFn Initialize;                 // 4
    DlssCreateFeatureFn CreateFeature;           // 5
    DlssEvaluateFn Evaluate;                     // 6
    DlssReleaseFeatureFn ReleaseFeature;         // 7
    DlssShutdownFn Shutdown;                     // 8
    DlssFrameGenMaxCountFn FrameGenMaxCount;     // 9
    DlssCreateFrameGenFn CreateFrameGen;         // 10
    DlssEvaluateFrameGenFn EvaluateFrameGen;     // 11
    DlssReleaseFrameGenFn ReleaseFrameGen;       // 12
};

typedef const DlssBridgeApi* (*DlssGetApiFn)();

} // extern "C"

/// The name of the library's only export.
inline constexpr const char* kDlssGetApiName = "VtDlssGetApi";
/// The version this library's table has.
inline constexpr std::uint64_t kDlssBridgeVersion = 3;

static_assert(sizeof(DlssImage) == 48 && alignof(DlssImage) == 8);
static_assert(offsetof(DlssImage, aspectMask) == 16 && offsetof(DlssImage, format) == 36 &&
              offsetof(DlssImage, height) == 44);
static_assert(sizeof(DlssFeatureDesc) == 32 && offsetof(DlssFeatureDesc, quality) == 16 &&
              offsetof(DlssFeatureDesc, preset) == 24 && offsetof(DlssFeatureDesc, hdr) == 28);
static_assert(sizeof(DlssFrame) == 264 && offsetof(DlssFrame, output) == 144 &&
              offsetof(DlssFrame, jitterX) == 192 && offsetof(DlssFrame, reset) == 200 &&
              offsetof(DlssFrame, sharpness) == 208 && offsetof(DlssFrame, hairMask) == 216);
static_assert(sizeof(DlssFrameGenDesc) == 20 && offsetof(DlssFrameGenDesc, internalHeight) == 16);
static_assert(offsetof(DlssFrameGenFrame, hudless) == 192 &&
              offsetof(DlssFrameGenFrame, jitterX) == 240 &&
              offsetof(DlssFrameGenFrame, cameraFov) == 256 &&
              offsetof(DlssFrameGenFrame, multiFrameIndex) == 272 &&
              offsetof(DlssFrameGenFrame, multiFrameIndex) + 4 == 276 &&
              sizeof(DlssFrameGenFrame) == 280);
static_assert(sizeof(DlssBridgeExtension) == 260);
static_assert(sizeof(DlssBridgeApi) == 104 && offsetof(DlssBridgeApi, Configure) == 8 &&
              offsetof(DlssBridgeApi, Shutdown) == 64 &&
              offsetof(DlssBridgeApi, FrameGenMaxCount) == 72 &&
              offsetof(DlssBridgeApi, ReleaseFrameGen) == 96);
