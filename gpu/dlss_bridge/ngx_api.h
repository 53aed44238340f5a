// The NGX entry points the DLSS bridge uses, as this project declares them. The bridge loads
// them at run time (by absolute path, from its DLL folder); nothing of NGX is linked. Handles and
// pointers of Vulkan pass as 64-bit values, resources as `NgxResourceVk` records through the
// parameter block's pointer setter.
#pragma once

#include <cstdint>

#include "gpu/dlss_bridge/dlss_bridge_abi.h"

extern "C" {

// A 32-bit status word whose success or failure is told apart only by its top twelve bits, through
// NgxFailed below.
typedef std::uint32_t NgxResult;

/// A failure has 0xBAD in its top twelve bits.
inline constexpr NgxResult kNgxFailMask = 0xFFF00000u;
// The masked result is compared with this value; kNgxFail has the same value, so any code whose
// top twelve bits match counts as a failure whatever its low twenty bits hold.
inline constexpr NgxResult kNgxFailBits = 0xBAD00000u;
// Only one success code is named, but NgxFailed treats every value without the failure bits as
// success, 0 included.
inline constexpr NgxResult kNgxSuccess = 0x1u;
inline constexpr NgxResult kNgxFail = 0xBAD00000u;
/// The bridge's own result when the NGX library or one of its entry points is missing.
inline constexpr NgxResult kNgxUnavailable = 0xBAD00010u;

// Worked example: kNgxUnavailable 0xBAD00010 masked with 0xFFF00000 gives 0xBAD00000, so it fails;
// 0x1 masks to 0, so it succeeds.
inline constexpr bool NgxFailed(NgxResult r) {
    return (r & kNgxFailMask) == kNgxFailBits;
}

// The feature ids pick the feature that a discovery record, a feature creation or a requirement
// query refers to; the bridge builds one discovery record per feature.
inline constexpr std::int32_t kNgxFeatureSuperSampling = 1;
inline constexpr std::int32_t kNgxFeatureFrameGeneration = 11;
// Written into both discovery records and passed to Init together with the engine type and
// project-id identifier below.
inline constexpr std::int32_t kNgxSdkVersion = 0x15;
inline constexpr std::int32_t kNgxEngineCustom = 0;
inline constexpr std::int32_t kNgxIdentifierProjectId = 1;

/// DLSS creation-flag bits.
inline constexpr std::int32_t kNgxDlssFlagHdr = 1 << 0;
// The bridge ORs these bits into one creation-flags value: it always sets the low-resolution
// motion-vector bit and adds the others from the feature description.
inline constexpr std::int32_t kNgxDlssFlagMvLowRes = 1 << 1;
inline constexpr std::int32_t kNgxDlssFlagDepthInverted = 1 << 3;
inline constexpr std::int32_t kNgxDlssFlagAutoExposure = 1 << 6;

// Both types stay opaque: the bridge only stores their pointers and hands them back to NGX calls,
// so it never needs their layout.
struct NgxParameter; // opaque block of named values
struct NgxHandle;    // opaque feature

// The bridge's own callback ignores the level and source arguments and logs every message as
// information.
typedef void (*NgxLogCallback)(const char* message, std::int32_t level, std::int32_t source);

/// Common feature information: where NGX finds the feature libraries, and its logging.
struct NgxFeatureCommonInfo {
    // An array of pathCount UTF-16 strings; the bridge points it at a one-entry array in its
    // global state, filled from the configured DLL folder.
    const char16_t* const* paths;
    std::uint32_t pathCount;
    NgxLogCallback logCallback;
    std::int32_t minimumLoggingLevel;
    std::int32_t disableOtherLoggingSinks;
};

/// Feature discovery record.
struct NgxFeatureDiscoveryInfo {
    std::int32_t sdkVersion;
    std::int32_t feature;
    std::int32_t identifierType;
    // Raw pointers into strings the caller keeps; the bridge fills them from constants and from
    // strings held in its global state, so they stay valid between calls.
    const char* projectId;
    std::int32_t engineType;
    const char* engineVersion;
    const char16_t* applicationDataPath;
    const NgxFeatureCommonInfo* commonInfo;
};

/// Requirement record (264 bytes, zeroed before the query): support result first, 0 = supported.
struct NgxFeatureRequirement {
    // 0 means supported; the bridge logs any nonzero value as a code and then treats the feature
    // as unavailable.
    std::uint32_t supported;
    std::uint32_t minHwArchitecture;
    // 4 + 4 + 256 bytes give the 264 that the static_assert below checks.
    char minOsVersion[256];
};
static_assert(sizeof(NgxFeatureRequirement) == 264);

/// An image-view resource.
struct NgxResourceVk {
    // View comes before image here, the opposite of DlssImage, so records have to be converted
    // field by field and cannot be reinterpreted.
    std::uint64_t view;
    std::uint64_t image;
    std::uint32_t aspectMask;
    std::uint32_t baseMipLevel;
    std::uint32_t levelCount;
    std::uint32_t baseArrayLayer;
    std::uint32_t layerCount;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    // The bridge sets 1 only on the output images it passes and 0 on every input.
    std::uint32_t readWrite;
};

// Count and list are outputs; the bridge copies the records into its own vectors straight away and
// does not free the returned array.
typedef NgxResult (*PFN_NgxGetFeatureInstanceExtensionRequirements)(
    const NgxFeatureDiscoveryInfo* info, std::uint32_t* count, DlssBridgeExtension** list);
typedef NgxResult (*PFN_NgxGetFeatureRequirements)(std::uint64_t instance,
                                                   std::uint64_t physicalDevice,
                                                   const NgxFeatureDiscoveryInfo* info,
                                                   NgxFeatureRequirement* out);
typedef NgxResult (*PFN_NgxGetFeatureDeviceExtensionRequirements)(
    std::uint64_t instance, std::uint64_t physicalDevice, const NgxFeatureDiscoveryInfo* info,
    std::uint32_t* count, DlssBridgeExtension** list);
typedef NgxResult (*PFN_NgxInitWithProjectId)(const char* projectId, std::int32_t engineType,
                                              const char* engineVersion, const char16_t* dataPath,
                                              std::uint64_t instance, std::uint64_t physicalDevice,
                                              std::uint64_t device, void* getInstanceProcAddr,
                                              void* getDeviceProcAddr,
                                              const NgxFeatureCommonInfo* info,
                                              std::int32_t sdkVersion);
// Called with the device that was passed to Init.
typedef NgxResult (*PFN_NgxShutdown1)(std::uint64_t device);
// The returned block is kept for the bridge's lifetime and freed with DestroyParameters at
// shutdown, like the blocks from AllocateParameters.
typedef NgxResult (*PFN_NgxGetCapabilityParameters)(NgxParameter** out);
typedef NgxResult (*PFN_NgxAllocateParameters)(NgxParameter** out);
typedef NgxResult (*PFN_NgxDestroyParameters)(NgxParameter* parameters);
// CreateFeature1 also takes the device; the bridge uses it for super resolution when it knows a
// nonzero device, and uses CreateFeature for frame generation in every case.
typedef NgxResult (*PFN_NgxCreateFeature)(std::uint64_t commandBuffer, std::int32_t feature,
                                          NgxParameter* parameters, NgxHandle** out);
typedef NgxResult (*PFN_NgxCreateFeature1)(std::uint64_t device, std::uint64_t commandBuffer,
                                           std::int32_t feature, NgxParameter* parameters,
                                           NgxHandle** out);
// The bridge passes a null progress argument.
typedef NgxResult (*PFN_NgxEvaluateFeature)(std::uint64_t commandBuffer, const NgxHandle* handle,
                                            const NgxParameter* parameters, void* progress);
typedef NgxResult (*PFN_NgxReleaseFeature)(NgxHandle* handle);
// The setters return nothing, so the bridge cannot see a failed set.
typedef void (*PFN_NgxParameterSetUI)(NgxParameter* p, const char* name, std::uint32_t value);
typedef void (*PFN_NgxParameterSetI)(NgxParameter* p, const char* name, std::int32_t value);
typedef void (*PFN_NgxParameterSetF)(NgxParameter* p, const char* name, float value);
typedef void (*PFN_NgxParameterSetVoidPointer)(NgxParameter* p, const char* name, void* value);
// Unlike the setters these return a result; the bridge reads capability values through them.
typedef NgxResult (*PFN_NgxParameterGetI)(NgxParameter* p, const char* name, std::int32_t* value);
typedef NgxResult (*PFN_NgxParameterGetUI)(NgxParameter* p, const char* name, std::uint32_t* value);

} // extern "C"

/// The exported names of the entry points above, in declaration order.
#define VT_NGX_ENTRY_POINTS(X)                                                                     \
    X(PFN_NgxGetFeatureInstanceExtensionRequirements, GetInstanceExtensions,                       \
      "NVSDK_NGX_VULKAN_GetFeatureInstanceExtensionRequirements")                                  \
    X(PFN_NgxGetFeatureRequirements, GetRequirements, "NVSDK_NGX_VULKAN_GetFeatureRequirements")   \
    X(PFN_NgxGetFeatureDeviceExtensionRequirements, GetDeviceExtensions,                           \
      "NVSDK_NGX_VULKAN_GetFeatureDeviceExtensionRequirements")                                    \
    X(PFN_NgxInitWithProjectId, Init, "NVSDK_NGX_VULKAN_Init_with_ProjectID")                      \
    X(PFN_NgxShutdown1, Shutdown1, "NVSDK_NGX_VULKAN_Shutdown1")                                   \
    X(PFN_NgxGetCapabilityParameters, GetCapabilityParameters,                                     \
      "NVSDK_NGX_VULKAN_GetCapabilityParameters")                                                  \
    X(PFN_NgxAllocateParameters, AllocateParameters, "NVSDK_NGX_VULKAN_AllocateParameters")        \
    X(PFN_NgxDestroyParameters, DestroyParameters, "NVSDK_NGX_VULKAN_DestroyParameters")           \
    X(PFN_NgxCreateFeature, CreateFeature, "NVSDK_NGX_VULKAN_CreateFeature")                       \
    X(PFN_NgxCreateFeature1, CreateFeature1, "NVSDK_NGX_VULKAN_CreateFeature1")                    \
    X(PFN_NgxEvaluateFeature, EvaluateFeature, "NVSDK_NGX_VULKAN_EvaluateFeature")                 \
    X(PFN_NgxReleaseFeature, ReleaseFeature, "NVSDK_NGX_VULKAN_ReleaseFeature")                    \
    X(PFN_NgxParameterSetUI, SetUI, "NVSDK_NGX_Parameter_SetUI")                                   \
    X(PFN_NgxParameterSetI, SetI, "NVSDK_NGX_Parameter_SetI")                                      \
    X(PFN_NgxParameterSetF, SetF, "NVSDK_NGX_Parameter_SetF")                                      \
    X(PFN_NgxParameterSetVoidPointer, SetVoidPointer, "NVSDK_NGX_Parameter_SetVoidPointer")        \
    X(PFN_NgxParameterGetI, GetI, "NVSDK_NGX_Parameter_GetI")                                      \
    X(PFN_NgxParameterGetUI, GetUI, "NVSDK_NGX_Parameter_GetUI")
