/*
 * Helpers for choosing a physical device and what to enable on it; they work only on values the
 * caller has already queried. Candidates are ranked, device extensions are picked from listed
 * names and reported features under a cap, and extra names are merged under the same cap. A
 * graphics queue family is chosen, driver versions are turned into text, and usable memory is
 * estimated from heap sizes or budgets.
 */
#include "video_core/renderer_vulkan/vk_device_select.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

namespace Vulkan {

// Returns the largest heap flagged device-local, or 0 when none is. The index is also capped at
// VK_MAX_MEMORY_HEAPS, so a larger count never reads past the array.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        const auto& heap = memory.memoryHeaps[i];
        if (heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max<u64>(largest, heap.size);
        }
    }
    return largest;
}

std::vector<PhysicalDeviceRank> RankPhysicalDevices(std::span<const PhysicalDeviceRank> devices) {
    std::vector<PhysicalDeviceRank> ranked{devices.begin(), devices.end()};
    // Devices are ordered by Vulkan 1.3 or later first, then discrete GPUs, then any non-CPU
    // device, then larger device-local heap. A 1.2 discrete GPU therefore ranks after a 1.3
    // integrated one. stable_sort keeps the input order among full ties.
    std::stable_sort(
        ranked.begin(), ranked.end(), [](const PhysicalDeviceRank& a, const PhysicalDeviceRank& b) {
            const bool a13 = a.api_version >= VK_API_VERSION_1_3;
            const bool b13 = b.api_version >= VK_API_VERSION_1_3;
            if (a13 != b13) {
                return a13;
            }
            const bool a_discrete = a.device_type == vk::PhysicalDeviceType::eDiscreteGpu;
            const bool b_discrete = b.device_type == vk::PhysicalDeviceType::eDiscreteGpu;
            if (a_discrete != b_discrete) {
                return a_discrete;
            }
            const bool a_cpu = a.device_type == vk::PhysicalDeviceType::eCpu;
            const bool b_cpu = b.device_type == vk::PhysicalDeviceType::eCpu;
            if (a_cpu != b_cpu) {
                // Returning b_cpu puts a before b only when b is the CPU device, so CPU devices
                // sink to the end.
                return b_cpu;
            }
            return a.largest_device_local_heap > b.largest_device_local_heap;
        });
    return ranked;
}

namespace {

class Enabler {
public:
    explicit Enabler(const DeviceExtensionInput& input) : input{input} {}

    // Names match by exact string content.
    bool IsListed(const char* name) const {
        return std::any_of(input.available.begin(), input.available.end(),
                           [&](const std::string& s) { return s == name; });
    }

    /// The enabling step. `usable` is false when the extension is listed but lacks the feature it
    /// is wanted for (or these headers cannot describe that feature).
    bool Enable(const char* name, bool usable = true) {
        // Checks run in order: listed, usable, then the cap. Each failure logs and returns false
        // without adding the name.
        if (!IsListed(name)) {
            LOG_WARNING("Render.Vulkan", "Extension {} unavailable.", name);
            return false;
        }
        if (!usable) {
            LOG_WARNING("Render.Vulkan",
                        "Extension {} lacks the features it is used for; not enabled.", name);
            return false;
        }
        // Once the cap is reached every later request is dropped, so extensions asked for earlier
        // win.
        if (selection.enabled.size() >= MaxEnabledDeviceExtensions) {
            LOG_WARNING("Render.Vulkan", "Extension {} dropped: too many extensions.", name);
            return false;
        }
        LOG_INFO("Render.Vulkan", "Enabling extension: {}", name);
        selection.enabled.push_back(name);
        return true;
    }

    const DeviceExtensionInput& input;
    DeviceExtensionSelection selection{};
};

} // namespace

DeviceExtensionSelection SelectDeviceExtensions(const DeviceExtensionInput& input) {
    Enabler e{input};
    auto& f = e.selection.flags;
    const auto& feat = input.features;

    // These four are required and come first. If one fails, missing_required names it and the
    // selection returns with only the ones before it enabled and every flag at its default.
    for (const char* name :
         {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
          VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME}) {
        if (!e.Enable(name)) {
            e.selection.missing_required = name;
            return std::move(e.selection);
        }
    }

    f.has_khr_maintenance5 = e.Enable("VK_KHR_maintenance5", feat.maintenance5);
    f.has_khr_maintenance8 = e.Enable("VK_KHR_maintenance8", feat.maintenance8);
    // The feedback-loop layout extension is kept only with its dynamic-state partner. A failed
    // Enable adds nothing, so pop_back removes exactly the layout extension.
    if (e.Enable("VK_EXT_attachment_feedback_loop_layout", feat.attachment_feedback_loop_layout)) {
        f.has_ext_attachment_feedback_loop =
            e.Enable("VK_EXT_attachment_feedback_loop_dynamic_state",
                     feat.attachment_feedback_loop_dynamic_state);
        if (!f.has_ext_attachment_feedback_loop) {
            e.selection.enabled.pop_back();
        }
    }
    // Extensions enabled without a feature argument are taken whenever they are listed and room
    // remains.
    f.has_ext_depth_range_unrestricted = e.Enable("VK_EXT_depth_range_unrestricted");
    f.has_ext_extended_dynamic_state3 = e.Enable("VK_EXT_extended_dynamic_state3");
    f.has_ext_custom_border_color =
        e.Enable("VK_EXT_custom_border_color", feat.custom_border_colors);
    f.has_ext_depth_clip_control = e.Enable("VK_EXT_depth_clip_control", feat.depth_clip_control);
    f.has_ext_depth_clip_enable = e.Enable("VK_EXT_depth_clip_enable", feat.depth_clip_enable);

    bool want_vertex_input_dynamic;
    // When the variable is set, only a first character of '1' turns the extension on. Without it,
    // the extension is wanted for every vendor ID except 0x8086.
    if (input.vertex_input_dynamic_env != nullptr) {
        want_vertex_input_dynamic = input.vertex_input_dynamic_env[0] == '1';
    } else {
        want_vertex_input_dynamic = input.vendor_id != 0x8086;
    }
    if (want_vertex_input_dynamic) {
        f.has_ext_vertex_input_dynamic_state =
            e.Enable("VK_EXT_vertex_input_dynamic_state", feat.vertex_input_dynamic_state);
    }
    f.has_ext_primitive_topology_list_restart = e.Enable("VK_EXT_primitive_topology_list_restart");
    f.has_amd_shader_explicit_vertex_parameter =
        e.Enable("VK_AMD_shader_explicit_vertex_parameter");
    // The barycentric extension is tried only when the AMD explicit vertex parameter extension was
    // not enabled.
    if (!f.has_amd_shader_explicit_vertex_parameter) {
        f.has_khr_fragment_shader_barycentric =
            e.Enable("VK_KHR_fragment_shader_barycentric", feat.fragment_shader_barycentric);
    }
    f.has_ext_provoking_vertex = e.Enable("VK_EXT_provoking_vertex", feat.provoking_vertex_last);
    f.has_ext_shader_stencil_export = e.Enable("VK_EXT_shader_stencil_export");
    f.has_amd_shader_image_load_store_lod = e.Enable("VK_AMD_shader_image_load_store_lod");
    f.has_amd_gcn_shader = e.Enable("VK_AMD_gcn_shader");
    f.has_amd_shader_trinary_minmax = e.Enable("VK_AMD_shader_trinary_minmax");
    f.has_nv_framebuffer_mixed_samples = e.Enable("VK_NV_framebuffer_mixed_samples");
    f.has_amd_mixed_attachment_samples = e.Enable("VK_AMD_mixed_attachment_samples");
    f.has_ext_shader_atomic_float = e.Enable("VK_EXT_shader_atomic_float");
    f.has_ext_shader_atomic_float2 = e.Enable("VK_EXT_shader_atomic_float2");
    f.has_khr_workgroup_memory_explicit_layout =
        e.Enable("VK_KHR_workgroup_memory_explicit_layout");
    f.has_ext_image_2d_view_of_3d = e.Enable("VK_EXT_image_2d_view_of_3d");
    f.has_ext_image_view_min_lod = e.Enable("VK_EXT_image_view_min_lod", feat.image_view_min_lod);
    f.has_ext_memory_budget = e.Enable("VK_EXT_memory_budget");
    f.has_khr_compute_shader_derivatives =
        e.Enable("VK_KHR_compute_shader_derivatives", feat.compute_shader_derivatives);
    // Requested only when its first feature is reported; otherwise silently left out.
    if (feat.valve_mixed_float_dot_product &&
        e.IsListed("VK_VALVE_shader_mixed_float_dot_product")) {
        // The IsListed check means this Enable never logs the name as unavailable. It can still
        // fail on the cap, and the flag keeps its default when the block is skipped.
        f.has_valve_shader_mixed_float_dot_product =
            e.Enable("VK_VALVE_shader_mixed_float_dot_product");
    }
    f.has_khr_shader_clock = e.Enable("VK_KHR_shader_clock");
    return std::move(e.selection);
}

// Appends each extra name not already present, compared by content rather than pointer. Once the
// cap is reached the loop stops and the remaining extras are dropped without a message.
void MergeExtensionNames(std::vector<const char*>& enabled, std::span<const char* const> extra) {
    for (const char* name : extra) {
        if (enabled.size() >= MaxEnabledDeviceExtensions) {
            return;
        }
        const bool present = std::any_of(enabled.begin(), enabled.end(),
                                         [&](const char* e) { return std::strcmp(e, name) == 0; });
        if (!present) {
            enabled.push_back(name);
        }
    }
}

std::optional<QueueFamilyChoice>
ChooseQueueFamily(std::span<const vk::QueueFamilyProperties> families) {
    std::optional<QueueFamilyChoice> choice;
    // Every family with graphics overwrites the choice, so the last such family wins. The result
    // is empty when no family has graphics.
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            const u32 count = families[i].queueCount;
            // At most two queues are requested: a count of 16 gives 2 with a second queue, and a
            // count of 1 gives 1 without.
            choice = QueueFamilyChoice{
                .family = i,
                .queue_count = std::min<u32>(count, 2),
                .second_queue_available = count >= 2,
            };
        }
    }
    return choice;
}

std::string GetDriverVersionName(u32 driver_id, u32 v) {
    // Driver ID 4 packs 10, 8, 8 and 6 bits and ID 5 packs 18 and 14. Every other ID uses the 10,
    // 10 and 12 bit major.minor.patch layout, so (1 << 22) | (2 << 12) | 3 prints "1.2.3".
    switch (driver_id) {
    case 4: // NVIDIA proprietary
        return fmt::format("{}.{}.{}.{}", v >> 22, (v >> 14) & 0xff, (v >> 6) & 0xff, v & 0x3f);
    case 5: // Intel proprietary (Windows)
        return fmt::format("{}.{}", v >> 14, v & 0x3fff);
    default:
        return fmt::format("{}.{}.{}", v >> 22, (v >> 12) & 0x3ff, v & 0xfff);
    }
}

PhysicalMemoryInfo
ComputePhysicalMemoryInfo(const vk::PhysicalDeviceMemoryProperties& memory, bool integrated,
                          const vk::PhysicalDeviceMemoryBudgetPropertiesEXT* budget) {
    PhysicalMemoryInfo out{};
    u64 device_local_sum = 0;
    u64 usage_sum = 0;
    // Integrated devices count every heap, other devices only device-local heaps. With a budget,
    // each counted heap adds its budget in place of its size and adds its usage, indexed by the
    // same heap number.
    for (u32 i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        const auto& heap = memory.memoryHeaps[i];
        const bool device_local =
            static_cast<bool>(heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal);
        if (!integrated && !device_local) {
            continue;
        }
        out.counted_heaps.push_back(i);
        if (device_local) {
            device_local_sum += heap.size;
        }
        if (budget != nullptr) {
            usage_sum += budget->heapUsage[i];
            out.usable_memory += budget->heapBudget[i];
        } else {
            out.usable_memory += heap.size;
        }
    }
    constexpr u64 GiB = 1ull << 30;
    // Integrated devices subtract usage and 8 GiB in signed arithmetic but never go below the
    // device-local sum. A 32 GiB budget with 4 GiB used and 2 GiB device-local gives 20 GiB; a 10
    // GiB budget gives minus 2, which is raised to 2 GiB. Without a budget the usage is 0.
    if (integrated) {
        const s64 reduced = static_cast<s64>(out.usable_memory) - static_cast<s64>(usage_sum) -
                            static_cast<s64>(8 * GiB);
        out.usable_memory = std::max<s64>(reduced, static_cast<s64>(device_local_sum));
    } else {
        // Other devices give up an eighth, at most 1 GiB: 4 GiB leaves 3.5 GiB and 16 GiB leaves
        // 15 GiB.
        out.usable_memory -= std::min<u64>(out.usable_memory / 8, GiB);
    }
    return out;
}

} // namespace Vulkan
