/*
 * Finds a Vulkan GPU and answers one of two questions about it. Run creates an instance through
 * the function table it is given and picks a device, either by the GM_GPU_ID index or, without
 * one, by the renderer's ranking through Facts and BetterDevice. With --live-resolution,
 * LiveResolutionSuits gives a verdict; otherwise Run checks that a fixed set of formats supports
 * blits both ways with optimal tiling. Every path after the instance is created destroys it before
 * returning.
 */
#include "probe/scaleprobe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video_core/renderer_vulkan/vk_device_select.h"

namespace ScaleProbe {
namespace {

// Vendor ID for which LiveResolutionSuits also requires the fragment shader barycentric extension.
constexpr uint32_t kNvidia = 0x10DE;
// 15 × 512 MiB = 7680 MiB, so a heap of 8192 MiB passes and one of 6144 MiB fails.
constexpr uint64_t kLiveHeapMinimum = 15ull * 512 * 1024 * 1024; // 7.5 GiB

struct BlitFormat {
    const char* label;
    VkFormat format;
};

constexpr BlitFormat kBlitFormats[] = {
    {"RGBA8", VK_FORMAT_R8G8B8A8_UNORM},
    {"RGBA8 sRGB", VK_FORMAT_R8G8B8A8_SRGB},
    {"B10G11R11", VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {"RGBA16F", VK_FORMAT_R16G16B16A16_SFLOAT},
    {"D32S8", VK_FORMAT_D32_SFLOAT_S8_UINT},
};

uint64_t LargestLocalHeap(const VulkanFunctions& vk, VkPhysicalDevice device) {
    VkPhysicalDeviceMemoryProperties memory{};
    vk.getMemoryProperties(device, &memory);
    vk::PhysicalDeviceMemoryProperties same{};
    // The count is clamped so the copy stays within the fixed-size heap arrays; the C struct is
    // copied field by field into the C++ binding's struct that Vulkan::LargestDeviceLocalHeap
    // takes.
    same.memoryHeapCount = std::min<uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < same.memoryHeapCount; ++i) {
        same.memoryHeaps[i].size = memory.memoryHeaps[i].size;
        same.memoryHeaps[i].flags = vk::MemoryHeapFlags(memory.memoryHeaps[i].flags);
    }
    return Vulkan::LargestDeviceLocalHeap(same);
}

bool HasExtension(const VulkanFunctions& vk, VkPhysicalDevice device, const char* name) {
    uint32_t count = 0;
    // Two-call query: the first call gives the count and the second the list; with no extensions
    // the function gives false without a second call.
    if (vk.enumerateDeviceExtensions(device, nullptr, &count, nullptr) != VK_SUCCESS ||
        count == 0) {
        return false;
    }
    std::vector<VkExtensionProperties> list(std::max(count, 1u));
    const VkResult r = vk.enumerateDeviceExtensions(device, nullptr, &count, list.data());
    // VK_INCOMPLETE still gives a usable partial list, and the loop below stays within both count
    // and the vector's size.
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
        return false;
    }
    for (uint32_t i = 0; i < count && i < list.size(); ++i) {
        if (std::strcmp(list[i].extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Extensions are queried only on request, because only the live-resolution verdict uses
// has_barycentric.
DeviceFacts Facts(const VulkanFunctions& vk, VkPhysicalDevice device, bool extensions) {
    VkPhysicalDeviceProperties props{};
    vk.getProperties(device, &props);
    DeviceFacts facts;
    facts.name = props.deviceName;
    facts.api_version = props.apiVersion;
    facts.type = props.deviceType;
    facts.vendor_id = props.vendorID;
    facts.largest_local_heap = LargestLocalHeap(vk, device);
    if (extensions) {
        facts.has_barycentric = HasExtension(vk, device, "VK_KHR_fragment_shader_barycentric");
    }
    return facts;
}

Vulkan::PhysicalDeviceRank Rank(const DeviceFacts& d, uint64_t index) {
    return {.index = index,
            .api_version = d.api_version,
            .device_type = static_cast<vk::PhysicalDeviceType>(d.type),
            .largest_device_local_heap = d.largest_local_heap};
}

} // namespace

bool BetterDevice(const DeviceFacts& candidate, const DeviceFacts& current) {
    // The renderer's own ranking, with the current device first so that ties keep it.
    const Vulkan::PhysicalDeviceRank pair[2] = {Rank(current, 0), Rank(candidate, 1)};
    // The candidate wins only when the ranking puts entry 1 first.
    return Vulkan::RankPhysicalDevices(pair).front().index == 1;
}

int LiveResolutionSuits(const DeviceFacts& device, std::string& line) {
    const bool discrete = device.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const bool vendor_ok = device.vendor_id != kNvidia || device.has_barycentric;
    // All three must hold. For example, a discrete 8 GiB device with vendor 0x10DE but no
    // barycentric extension gives 0.
    const bool suits = device.largest_local_heap >= kLiveHeapMinimum && discrete && vendor_ok;
    char buffer[512];
    // The heap is shown in whole MiB, so 8589934592 bytes print as 8192; a long name is cut to fit
    // the buffer.
    std::snprintf(buffer, sizeof(buffer), "GPU: %s, %s, %llu MiB: live resolution changes %s",
                  device.name.c_str(), discrete ? "discrete" : "integrated or other",
                  static_cast<unsigned long long>(device.largest_local_heap / 1048576ull),
                  suits ? "on" : "off (startup resolution patch)");
    line = buffer;
    return suits ? 1 : 0;
}

// Run takes this table as a parameter, so it can also be called with other functions of the same
// signatures.
VulkanFunctions LoaderFunctions() {
    return {vkCreateInstance,
            vkEnumeratePhysicalDevices,
            vkGetPhysicalDeviceProperties,
            vkGetPhysicalDeviceMemoryProperties,
            vkGetPhysicalDeviceFormatProperties,
            vkEnumerateDeviceExtensionProperties,
            vkDestroyInstance};
}

int Run(int argc, const char* const* argv, const char* gpu_id, const VulkanFunctions& vk,
        std::FILE* out, std::FILE* err) {
    const bool live = argc >= 2 && std::strcmp(argv[1], "--live-resolution") == 0;

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "gmport scene scaling probe";
    app.applicationVersion = 0;
    app.pEngineName = nullptr;
    app.engineVersion = 0;
    app.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    // A failed instance, an empty device list and a failed listing each end with exit code 1 and a
    // message on err.
    if (vk.createInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        std::fprintf(err, "GPU scene scaling: cannot create Vulkan instance\n");
        return 1;
    }
    uint32_t count = 0;
    if (vk.enumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS || count == 0) {
        std::fprintf(err, "GPU scene scaling: no Vulkan device\n");
        vk.destroyInstance(instance, nullptr);
        return 1;
    }
    std::vector<VkPhysicalDevice> devices(count);
    const VkResult listed = vk.enumeratePhysicalDevices(instance, &count, devices.data());
    // VK_INCOMPLETE is accepted; count then holds how many handles were filled in, and the resize
    // below keeps only those.
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) {
        std::fprintf(err, "GPU scene scaling: cannot enumerate Vulkan devices\n");
        vk.destroyInstance(instance, nullptr);
        return 1;
    }
    devices.resize(count);

    size_t chosen = 0;
    // atoll gives 0 for text that is not a number, so "abc" chooses the first device.
    const long long requested = gpu_id ? std::atoll(gpu_id) : -1;
    // Negative values fall through to automatic ranking. "1" selects devices[1], and "5" with two
    // devices ends with code 1.
    if (gpu_id && requested >= 0) {
        // strtoull parses the text again, so trailing non-digits such as "2x" still give index 2.
        const unsigned long long index = std::strtoull(gpu_id, nullptr, 10);
        if (index >= devices.size()) {
            std::fprintf(err, "GPU scene scaling: GM_GPU_ID is outside the device list\n");
            vk.destroyInstance(instance, nullptr);
            return 1;
        }
        chosen = static_cast<size_t>(index);
    } else {
        // Starts from device 0 and replaces the best only when BetterDevice reports a win, so ties
        // keep the earlier device.
        DeviceFacts best = Facts(vk, devices[0], false);
        for (size_t i = 1; i < devices.size(); ++i) {
            DeviceFacts next = Facts(vk, devices[i], false);
            if (BetterDevice(next, best)) {
                best = std::move(next);
                chosen = i;
            }
        }
    }

    if (live) {
        std::string line;
        const int suits = LiveResolutionSuits(Facts(vk, devices[chosen], true), line);
        std::fprintf(err, "%s\n", line.c_str());
        // The verdict goes to out as 1 or 0 and the readable line to err, while the exit code
        // stays 0.
        std::fprintf(out, "%d\n", suits);
        vk.destroyInstance(instance, nullptr);
        return 0;
    }

    VkPhysicalDeviceProperties props{};
    vk.getProperties(devices[chosen], &props);
    bool lacking = false;
    for (const BlitFormat& f : kBlitFormats) {
        VkFormatProperties fp{};
        vk.getFormatProperties(devices[chosen], f.format, &fp);
        // Every listed format needs both the blit-source and the blit-destination bit; one missing
        // bit makes the run return 1.
        const VkFormatFeatureFlags both =
            VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
        if ((fp.optimalTilingFeatures & both) != both) {
            std::fprintf(err, "GPU scene scaling: %s lacks blit support for %s\n", props.deviceName,
                         f.label);
            lacking = true;
        }
    }
    if (!lacking) {
        std::fprintf(err, "GPU scene scaling: %s supports live presets\n", props.deviceName);
    }
    vk.destroyInstance(instance, nullptr);
    return lacking ? 1 : 0;
}

} // namespace ScaleProbe
