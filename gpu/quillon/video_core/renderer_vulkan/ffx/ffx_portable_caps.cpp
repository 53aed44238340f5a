// The portable interface's context-free services: the device capability query and the
// validation of the caller's records.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video_core/renderer_vulkan/ffx/ffx_portable.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable_internal.h"

namespace FfxPortable {
namespace {

// Table of the Vulkan loader's physical-device entry points that the capability query uses by
// default. Each query call reaches Vulkan through Functions(), so a test can swap in its own table
// without a real device.
const InstanceFunctions kLoader{
    &vkGetPhysicalDeviceProperties,       &vkGetPhysicalDeviceQueueFamilyProperties,
    &vkGetPhysicalDeviceFormatProperties, &vkGetPhysicalDeviceProperties2,
    &vkGetPhysicalDeviceFeatures2,        &vkGetPhysicalDeviceMemoryProperties,
};
// The table that Functions() hands out. It starts at the loader table and changes only through
// SetFunctionsForTesting.
const InstanceFunctions* g_functions = &kLoader;

} // namespace

const InstanceFunctions& Functions() {
    return *g_functions;
}

// Passing null restores the loader table, so a test can undo its replacement with
// SetFunctionsForTesting(nullptr).
void SetFunctionsForTesting(const InstanceFunctions* functions) {
    g_functions = functions ? functions : &kLoader;
}

} // namespace FfxPortable

namespace {

// Single-letter aliases of the format feature bits, used only to keep the kRequiredFormats rows
// short.
constexpr uint32_t S = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
constexpr uint32_t T = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
constexpr uint32_t A = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
constexpr uint32_t C = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr uint32_t R = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
constexpr uint32_t W = VK_FORMAT_FEATURE_TRANSFER_DST_BIT;

struct RequiredFormat {
    VkFormat format;
    uint32_t features;
};

// Every format here must offer all of its listed features under optimal tiling. A single miss
// clears formatsSupported, and that in turn clears fsr3Supported.
constexpr RequiredFormat kRequiredFormats[] = {
    {VK_FORMAT_R8_UNORM, S | T | C | R | W},
    {VK_FORMAT_R8G8_UNORM, S | T | R | W},
    {VK_FORMAT_R8G8B8A8_UNORM, S | T | R | W},
    {VK_FORMAT_R16_SNORM, S | W},
    {VK_FORMAT_R16_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R16G16_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R16G16B16A16_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R16G16_SINT, S | T | R | W},
    {VK_FORMAT_R32_SFLOAT, S | T | C | R | W},
    {VK_FORMAT_R32G32_SFLOAT, S | W},
    {VK_FORMAT_R32G32B32A32_SFLOAT, S | T | R | W},
    {VK_FORMAT_R32_UINT, S | T | A | R | W},
};

bool Finite(float v) {
    return std::isfinite(v);
}

// Checks one image of a dispatch record.
uint64_t CheckImage(const FfxVkPortableImage& img, uint32_t w, uint32_t h, uint32_t usage,
                    bool optional, bool any_size) {
    // A record too short to hold every field is reported only as STRUCT_SIZE. None of its other
    // fields are read, because they may lie past the caller's data.
    if (img.structSize < sizeof(FfxVkPortableImage)) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // An absent optional image (null handle) is not an issue. The same null handle in a required
    // image is reported as NULL_HANDLE below.
    if (optional && !img.image) {
        return 0;
    }
    uint64_t issues = 0;
    if (img.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT;
    }
    if (!img.image) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    // A zero width or height is always too small, even with any_size. Otherwise each axis must
    // reach the given minimum. Example: render size 1280x720 and a colour image of 1280x719 gives
    // RESOURCE_TOO_SMALL.
    if (img.width == 0 || img.height == 0 || (!any_size && (img.width < w || img.height < h))) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL;
    }
    // States run 0 to 8, so 9 and above are invalid. The usage test passes if the image has any
    // one bit of `usage`; CheckImageAll adds the stricter all-bits rule.
    if (img.mipLevels == 0 || img.arrayLayers != 1 || img.aspect == 0 || img.state >= 9 ||
        !(img.usage & usage)) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
    }
    return issues;
}

} // namespace

extern "C" {

// Fills the caller's record from the device's properties, queue families, format support and, on
// Vulkan 1.2 or later, extended properties and features. It then derives the combined support
// flags from these.
int ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physical,
                                         FfxVkPortableDeviceCapabilities* caps) {
    if (!physical || !caps) {
        return FFX_VK_PORTABLE_ERROR_NULL;
    }
    // The size check comes before any write, so a short record is left untouched.
    if (caps->structSize < sizeof(FfxVkPortableDeviceCapabilities)) {
        return FFX_VK_PORTABLE_ERROR_STRUCT_SIZE;
    }
    const FfxPortable::InstanceFunctions& vk = FfxPortable::Functions();
    VkPhysicalDeviceProperties props{};
    vk.getProperties(physical, &props);
    // Every field is cleared first, so anything not reached on an early return reads as 0.
    // structSize is then overwritten with this build's record size, even if the caller passed a
    // larger one.
    std::memset(caps, 0, sizeof(*caps));
    caps->structSize = sizeof(FfxVkPortableDeviceCapabilities);
    caps->apiVersion = props.apiVersion;
    caps->driverVersion = props.driverVersion;
    caps->vendorId = props.vendorID;
    caps->deviceId = props.deviceID;

    // Standard two-call enumeration: first the count, then the array. computeQueue becomes 1 if
    // any family has at least one queue with the compute bit.
    uint32_t family_count = 0;
    vk.getQueueFamilyProperties(physical, &family_count, nullptr);
    if (family_count) {
        auto* families = static_cast<VkQueueFamilyProperties*>(
            std::calloc(family_count, sizeof(VkQueueFamilyProperties)));
        // If the allocation fails, computeQueue stays 0 and the query still returns OK, which
        // leaves every FSR support flag at 0.
        if (families) {
            vk.getQueueFamilyProperties(physical, &family_count, families);
            for (uint32_t i = 0; i < family_count; ++i) {
                if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
                    caps->computeQueue = 1;
                }
            }
            std::free(families);
        }
    }

    caps->formatsSupported = 1;
    for (const RequiredFormat& f : kRequiredFormats) {
        VkFormatProperties fp{};
        vk.getFormatProperties(physical, f.format, &fp);
        if ((fp.optimalTilingFeatures & f.features) != f.features) {
            caps->formatsSupported = 0;
            break;
        }
    }

    const uint32_t major = VK_API_VERSION_MAJOR(props.apiVersion);
    const uint32_t minor = VK_API_VERSION_MINOR(props.apiVersion);
    // Below Vulkan 1.2 the chained queries are skipped. Only the basic properties, computeQueue
    // and formatsSupported are reported, and the subgroup, feature and support flags stay 0.
    // Example: version 1.1 gives major 1, minor 1, so the function returns here.
    if (major == 0 || (major == 1 && minor < 2)) {
        return FFX_VK_PORTABLE_OK;
    }

    // Properties chain: props2 points to the integer dot product properties, which point to the
    // subgroup size control properties, which point to the subgroup properties. One getProperties2
    // call fills all of them.
    VkPhysicalDeviceSubgroupProperties subgroup{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    VkPhysicalDeviceSubgroupSizeControlProperties size_control{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES};
    size_control.pNext = &subgroup;
    VkPhysicalDeviceShaderIntegerDotProductProperties dot{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES};
    dot.pNext = &size_control;
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props2.pNext = &dot;
    vk.getProperties2(physical, &props2);

    // Features chain: features points to the subgroup size control features, then to the dot
    // product features, then to synchronization2, then to the Vulkan 1.2 features. One
    // getFeatures2 call fills them all.
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceSynchronization2Features sync2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
    sync2.pNext = &v12;
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot_features{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES};
    dot_features.pNext = &sync2;
    VkPhysicalDeviceSubgroupSizeControlFeatures size_features{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES};
    size_features.pNext = &dot_features;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &size_features;
    vk.getFeatures2(physical, &features);

    caps->subgroupSize = subgroup.subgroupSize;
    caps->minSubgroupSize = size_control.minSubgroupSize;
    caps->maxSubgroupSize = size_control.maxSubgroupSize;
    // Wave operations need every bit of the 0x9F subgroup operation mask and support in the
    // compute stage.
    caps->waveOperations = (subgroup.supportedOperations & 0x9Fu) == 0x9Fu &&
                           (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT);
    caps->subgroupSizeControl = size_features.subgroupSizeControl;
    caps->computeFullSubgroups = size_features.computeFullSubgroups;
    caps->shaderFloat16 = v12.shaderFloat16;
    caps->shaderInt8 = v12.shaderInt8;
    caps->storageBuffer8BitAccess = v12.storageBuffer8BitAccess;
    caps->uniformAndStorageBuffer8BitAccess = v12.uniformAndStorageBuffer8BitAccess;
    caps->shaderIntegerDotProduct = dot_features.shaderIntegerDotProduct;
    caps->integerDotProduct8BitSignedAccelerated = dot.integerDotProduct8BitSignedAccelerated;
    caps->timelineSemaphore = v12.timelineSemaphore;
    caps->synchronization2 = sync2.synchronization2;
    // Without a compute queue the three support flags stay 0, whatever the features say.
    // fsr3TimelineSupported adds timeline semaphores on top of fsr3Supported.
    if (caps->computeQueue) {
        caps->fsr3Supported = caps->waveOperations && caps->formatsSupported &&
                              features.features.shaderStorageImageWriteWithoutFormat;
        caps->fsr3TimelineSupported = caps->fsr3Supported && caps->timelineSemaphore;
        caps->int8DotSupported =
            caps->waveOperations && caps->integerDotProduct8BitSignedAccelerated &&
            caps->shaderIntegerDotProduct && caps->uniformAndStorageBuffer8BitAccess &&
            caps->storageBuffer8BitAccess && caps->shaderInt8;
    }
    return FFX_VK_PORTABLE_OK;
}

// A null or short record is reported only as STRUCT_SIZE, and no other field is read.
uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* c) {
    if (!c || c->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    uint64_t issues = 0;
    if (c->maxRenderWidth == 0 || c->maxRenderHeight == 0 || c->outputWidth == 0 ||
        c->outputHeight == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // Output must be at least the maximum render size on each axis. Example: maximum render
    // 1920x1080 with output 1280x720 gives OUTPUT_SIZE.
    if (c->outputWidth < c->maxRenderWidth || c->outputHeight < c->maxRenderHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    return issues;
}

// Starts from the create record's issues, so a single result covers both records.
uint64_t ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* c,
                                                  const FfxVkPortableUpscaleDispatchInfo* d) {
    uint64_t issues = ffxVkPortableValidateUpscaleCreateInfo(c);
    // Without a full dispatch record nothing else can be checked, so the result is the create
    // issues plus STRUCT_SIZE.
    if (!d || d->structSize < sizeof(FfxVkPortableUpscaleDispatchInfo)) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // The create record's own STRUCT_SIZE issue is already in `issues`. Returning here avoids
    // reading limits from a record that is null or short.
    if (!c || c->structSize < sizeof(FfxVkPortableUpscaleCreateInfo)) {
        return issues;
    }
    if (!d->commandBuffer) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    const uint32_t rw = d->renderSize.width, rh = d->renderSize.height;
    const uint32_t ow = d->outputSize.width, oh = d->outputSize.height;
    if (rw == 0 || rh == 0 || ow == 0 || oh == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // Per-frame sizes are checked against the create record's limits. Example: maxRenderWidth 1920
    // with renderSize.width 2560 gives RENDER_SIZE.
    if (rw > c->maxRenderWidth || rh > c->maxRenderHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
    }
    if (ow > c->outputWidth || oh > c->outputHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    const uint32_t sampled = VK_IMAGE_USAGE_SAMPLED_BIT;
    issues |= CheckImage(d->color, rw, rh, sampled, false, false);
    issues |= CheckImage(d->depth, rw, rh, sampled, false, false);
    issues |= CheckImage(d->motionVectors, rw, rh, sampled, false, false);
    // Exposure is optional and may be any size of at least 1x1. Reactive and transparency masks
    // are optional but must cover the render size when given.
    issues |= CheckImage(d->exposure, 1, 1, sampled, true, true);
    issues |= CheckImage(d->reactiveMask, rw, rh, sampled, true, false);
    issues |= CheckImage(d->transparencyAndCompositionMask, rw, rh, sampled, true, false);
    // The output needs storage usage; every input needs only sampled usage.
    issues |= CheckImage(d->output, ow, oh, VK_IMAGE_USAGE_STORAGE_BIT, false, false);
    // A NaN fails none of the range tests below, because every comparison with NaN is false. It is
    // caught only by this loop as NON_FINITE.
    const float values[] = {d->jitterOffset[0],
                            d->jitterOffset[1],
                            d->motionVectorScale[0],
                            d->motionVectorScale[1],
                            d->frameTimeDelta,
                            d->preExposure,
                            d->sharpness,
                            d->cameraNear,
                            d->cameraFar,
                            d->cameraFovAngleVertical,
                            d->viewSpaceToMetersFactor};
    for (float v : values) {
        if (!Finite(v)) {
            issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
        }
    }
    if (d->frameTimeDelta <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    if (d->preExposure <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE;
    }
    if (d->sharpness < 0.0f || d->sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_SHARPNESS;
    }
    // Bit 4 of the create flags is infinite depth. With it set, the far plane need not lie beyond
    // the near plane.
    const bool infinite = (c->flags & (1u << 4)) != 0;
    // The vertical field of view must lie strictly between 0 and pi radians. near < far is written
    // negated so that a NaN far plane also fails. Example: near 0.1 and far 0.1 without bit 4
    // gives CAMERA; with flags 16 it passes.
    if (d->viewSpaceToMetersFactor <= 0.0f || d->cameraFovAngleVertical >= 3.1415927f ||
        d->cameraFovAngleVertical <= 0.0f || d->cameraNear <= 0.0f ||
        (!(d->cameraNear < d->cameraFar) && !infinite)) {
        issues |= FFX_VK_PORTABLE_ISSUE_CAMERA;
    }
    return issues;
}

uint64_t
ffxVkPortableValidateFrameGenerationCreateInfo(const FfxVkPortableFrameGenerationCreateInfo* c) {
    if (!c || c->structSize < sizeof(FfxVkPortableFrameGenerationCreateInfo)) {
        return FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    uint64_t issues = 0;
    if (c->maxRenderWidth == 0 || c->maxRenderHeight == 0 || c->displayWidth == 0 ||
        c->displayHeight == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    // The display must be at least the maximum render size on each axis, as for the upscale
    // output.
    if (c->displayWidth < c->maxRenderWidth || c->displayHeight < c->maxRenderHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    // Both the source and output formats are required here; neither may be VK_FORMAT_UNDEFINED.
    if (c->sourceFormat == VK_FORMAT_UNDEFINED || c->outputFormat == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT;
    }
    return issues;
}

namespace {

// Camera checks shared by the frame-generation records (as for the upscale dispatch).
uint64_t CameraIssues(uint32_t flags, float near_plane, float far_plane, float fov, float meters) {
    // The same rules as the upscale camera check, taking the flags from the frame-generation
    // create record.
    const bool infinite = (flags & (1u << 4)) != 0;
    if (meters <= 0.0f || fov >= 3.1415927f || fov <= 0.0f || near_plane <= 0.0f ||
        (!(near_plane < far_plane) && !infinite)) {
        return FFX_VK_PORTABLE_ISSUE_CAMERA;
    }
    return 0;
}

// An image that must carry every bit of `usage`.
uint64_t CheckImageAll(const FfxVkPortableImage& img, uint32_t w, uint32_t h, uint32_t usage,
                       bool optional) {
    // CheckImage accepts an image that has any one of the bits in `usage`. This adds the rule that
    // all bits are required.
    uint64_t issues = CheckImage(img, w, h, usage, optional, false);
    // The extra test applies only to a full record with a handle. A short record has already been
    // reported, and an absent optional image stays free of issues. Example: required
    // TRANSFER_SRC|SAMPLED but only SAMPLED present gives RESOURCE_USAGE.
    if (img.structSize >= sizeof(FfxVkPortableImage) && img.image && (img.usage & usage) != usage) {
        issues |= FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
    }
    return issues;
}

} // namespace

uint64_t
ffxVkPortableValidateFrameGenerationPrepareInfo(const FfxVkPortableFrameGenerationCreateInfo* c,
                                                const FfxVkPortableFrameGenerationPrepareInfo* p) {
    uint64_t issues = ffxVkPortableValidateFrameGenerationCreateInfo(c);
    if (!p || p->structSize < sizeof(FfxVkPortableFrameGenerationPrepareInfo)) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    // The create record's STRUCT_SIZE is already in `issues`. Returning here stops the render
    // limits from being read from an invalid record.
    if (!c || c->structSize < sizeof(FfxVkPortableFrameGenerationCreateInfo)) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    if (!p->commandBuffer) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    const uint32_t rw = p->renderSize.width, rh = p->renderSize.height;
    if (rw == 0 || rh == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    if (rw > c->maxRenderWidth || rh > c->maxRenderHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
    }
    issues |= CheckImage(p->depth, rw, rh, VK_IMAGE_USAGE_SAMPLED_BIT, false, false);
    issues |= CheckImage(p->motionVectors, rw, rh, VK_IMAGE_USAGE_SAMPLED_BIT, false, false);
    // The twelve camera vector components are appended below, three at a time per vector, so each
    // one also goes through the finiteness loop.
    std::vector<float> values = {p->jitterOffset[0],
                                 p->jitterOffset[1],
                                 p->motionVectorScale[0],
                                 p->motionVectorScale[1],
                                 p->frameTimeDelta,
                                 p->minMaxLuminance[0],
                                 p->minMaxLuminance[1],
                                 p->cameraNear,
                                 p->cameraFar,
                                 p->cameraFovAngleVertical,
                                 p->viewSpaceToMetersFactor};
    for (int i = 0; i < 3; ++i) {
        values.insert(values.end(), {p->cameraPosition[i], p->cameraUp[i], p->cameraRight[i],
                                     p->cameraForward[i]});
    }
    for (float v : values) {
        if (!Finite(v)) {
            issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
        }
    }
    if (p->frameTimeDelta <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    // Luminance needs a non-negative minimum strictly below the maximum, and a transfer function
    // of 0, 1 or 2. Any of these failures is reported under the single LUMINANCE_RANGE bit.
    if (p->minMaxLuminance[0] < 0.0f || !(p->minMaxLuminance[0] < p->minMaxLuminance[1]) ||
        p->backBufferTransferFunction > 2) {
        issues |= FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE;
    }
    issues |= CameraIssues(c->flags, p->cameraNear, p->cameraFar, p->cameraFovAngleVertical,
                           p->viewSpaceToMetersFactor);
    return issues;
}

uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* c,
    const FfxVkPortableFrameGenerationDispatchInfo* d) {
    uint64_t issues = ffxVkPortableValidateFrameGenerationCreateInfo(c);
    if (!d || d->structSize < sizeof(FfxVkPortableFrameGenerationDispatchInfo)) {
        return issues | FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
    }
    if (!c || c->structSize < sizeof(FfxVkPortableFrameGenerationCreateInfo)) {
        return issues;
    }
    if (!d->commandBuffer) {
        issues |= FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
    }
    // Display size comes from the dispatch record and is bounded by the create record's display
    // size. Image sizes and the rectangle are measured against it.
    const uint32_t dw = d->displaySize.width, dh = d->displaySize.height;
    if (dw == 0 || dh == 0) {
        issues |= FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
    }
    if (dw > c->displayWidth || dh > c->displayHeight) {
        issues |= FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
    }
    // When a full hudless record with a handle is given, it is the image validated as the source.
    // Otherwise presentColor is validated. Only one of the two is checked.
    const bool hudless = d->hudlessColor.structSize >= sizeof(FfxVkPortableImage) &&
                         d->hudlessColor.image != VK_NULL_HANDLE;
    const FfxVkPortableImage& source = hudless ? d->hudlessColor : d->presentColor;
    // The source must carry both transfer-source and sampled usage; the output must carry both
    // sampled and storage usage.
    issues |= CheckImageAll(source, dw, dh,
                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, false);
    issues |= CheckImageAll(d->output, dw, dh,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, false);
    issues |= CheckImageAll(d->distortionField, dw, dh, VK_IMAGE_USAGE_SAMPLED_BIT, true);
    // The sums are widened to 64 bits, so a large left or width cannot wrap around and pass.
    // Example: with dw 1920, left 100 and width 1820 end at 1920 and pass, while width 1821 fails.
    if (d->rectLeft < 0 || d->rectTop < 0 || d->rectWidth == 0 || d->rectHeight == 0 ||
        static_cast<uint64_t>(d->rectLeft) + d->rectWidth > dw ||
        static_cast<uint64_t>(d->rectTop) + d->rectHeight > dh) {
        issues |= FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT;
    }
    const float values[] = {d->frameTimeDelta,
                            d->cameraNear,
                            d->cameraFar,
                            d->cameraFovAngleVertical,
                            d->viewSpaceToMetersFactor,
                            d->minMaxLuminance[0],
                            d->minMaxLuminance[1]};
    for (float v : values) {
        if (!Finite(v)) {
            issues |= FFX_VK_PORTABLE_ISSUE_NON_FINITE;
        }
    }
    if (d->frameTimeDelta <= 0.0f) {
        issues |= FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
    }
    // Same luminance and transfer-function rule as the prepare record; `>= 3` and `> 2` accept the
    // same values.
    if (d->minMaxLuminance[0] < 0.0f || !(d->minMaxLuminance[0] < d->minMaxLuminance[1]) ||
        d->backBufferTransferFunction >= 3) {
        issues |= FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE;
    }
    issues |= CameraIssues(c->flags, d->cameraNear, d->cameraFar, d->cameraFovAngleVertical,
                           d->viewSpaceToMetersFactor);
    return issues;
}

// Names only a single issue bit, or 0. A mask with several bits set gets "unknown", so a caller
// tests each bit on its own. The strings are literals and are never freed.
const char* ffxVkPortableValidationIssueName(uint64_t issue) {
    switch (issue) {
    case 0:
        return "none";
    case FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE:
        return "struct size";
    case FFX_VK_PORTABLE_ISSUE_NULL_HANDLE:
        return "null handle";
    case FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT:
        return "zero extent";
    case FFX_VK_PORTABLE_ISSUE_RENDER_SIZE:
        return "render size exceeds maximum";
    case FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE:
        return "output size exceeds maximum";
    case FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL:
        return "resource too small";
    case FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT:
        return "resource format undefined";
    case FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE:
        return "resource usage";
    case FFX_VK_PORTABLE_ISSUE_NON_FINITE:
        return "non-finite value";
    case FFX_VK_PORTABLE_ISSUE_FRAME_TIME:
        return "frame time";
    case FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE:
        return "pre-exposure";
    case FFX_VK_PORTABLE_ISSUE_SHARPNESS:
        return "sharpness";
    case FFX_VK_PORTABLE_ISSUE_CAMERA:
        return "camera";
    case FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT:
        return "interpolation rectangle";
    case FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE:
        return "luminance range";
    default:
        return "unknown";
    }
}

} // extern "C"
