#pragma once

// Pieces of the portable interface that its tests reach: the physical-device functions the
// capability query and the owned images call (a test can script them), the context's tag and
// the bridge counts of a context.

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/ffx/ffx_bridge.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"

namespace FfxPortable {

struct InstanceFunctions {
    PFN_vkGetPhysicalDeviceProperties getProperties;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties getQueueFamilyProperties;
    PFN_vkGetPhysicalDeviceFormatProperties getFormatProperties;
    PFN_vkGetPhysicalDeviceProperties2 getProperties2;
    PFN_vkGetPhysicalDeviceFeatures2 getFeatures2;
    PFN_vkGetPhysicalDeviceMemoryProperties getMemoryProperties;
};

/// The functions in use: the system loader's unless a test replaced them.
const InstanceFunctions& Functions();
/// Replaces the functions (null restores the loader's). Tests only.
void SetFunctionsForTesting(const InstanceFunctions* functions);

constexpr uint64_t kContextTag = 0x46535233564B4354ull;

/// The effect's message callback: "portable FSR3 warning: " or "portable FSR3 error: " and the
/// text (or "(no message)") on standard error, as UTF-8.
void Message(uint32_t type, const wchar_t* text);

/// The bridge counts of a context (false for a null or invalid context).
bool GetBridgeCounts(FfxVkPortableUpscaleContext* context, FfxVkFsr3_3_1_5BridgeCounts* out);
/// Whether the next dispatch will mark the owned images as undefined.
bool NextDispatchMarksUndefined(FfxVkPortableUpscaleContext* context);

} // namespace FfxPortable
