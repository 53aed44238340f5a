#pragma once

// The GPU scaling probe: whether the machine's GPU can change the scene's render size live (blit
// support of five formats) and, with --live-resolution, whether live resolution changes should
// be on. Vulkan is used for queries only, through a table of loader functions so that tests can
// script the devices.

#include <cstdint>
#include <cstdio>
#include <string>

#include <vulkan/vulkan.h>

namespace ScaleProbe {

/// What the decisions need to know about one physical device.
struct DeviceFacts {
    std::string name;
    uint32_t api_version = 0;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    uint32_t vendor_id = 0;
    uint64_t largest_local_heap = 0;
    bool has_barycentric = false; ///< lists VK_KHR_fragment_shader_barycentric
};

/// True when `candidate` is to replace `current` (API 1.3 first, then discrete, then not a CPU,
/// then a strictly larger device-local heap; ties keep the current one).
bool BetterDevice(const DeviceFacts& candidate, const DeviceFacts& current);

/// 1 when live resolution changes suit the device; `line` receives the standard-error line
/// (without its line feed).
int LiveResolutionSuits(const DeviceFacts& device, std::string& line);

/// The Vulkan functions the probe calls.
struct VulkanFunctions {
    PFN_vkCreateInstance createInstance;
    PFN_vkEnumeratePhysicalDevices enumeratePhysicalDevices;
    PFN_vkGetPhysicalDeviceProperties getProperties;
    PFN_vkGetPhysicalDeviceMemoryProperties getMemoryProperties;
    PFN_vkGetPhysicalDeviceFormatProperties getFormatProperties;
    PFN_vkEnumerateDeviceExtensionProperties enumerateDeviceExtensions;
    PFN_vkDestroyInstance destroyInstance;
};

/// The system loader's functions.
VulkanFunctions LoaderFunctions();

/// The whole program: arguments, the GM_GPU_ID value (null when unset), output streams; returns
/// the exit code.
int Run(int argc, const char* const* argv, const char* gpu_id, const VulkanFunctions& vk,
        std::FILE* out, std::FILE* err);

} // namespace ScaleProbe
