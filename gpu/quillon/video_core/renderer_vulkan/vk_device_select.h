#pragma once

// The decisions of device choice and device creation, as plain functions over what the driver
// reports, so that they can be checked without a driver.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// One physical device as the automatic choice sees it.
struct PhysicalDeviceRank {
    u64 index = 0;
    u32 api_version = 0;
    vk::PhysicalDeviceType device_type = vk::PhysicalDeviceType::eOther;
    u64 largest_device_local_heap = 0;
};

/// Largest heap with the device-local flag (heaps are not summed); 0 when none.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory);

/// Orders devices: Vulkan 1.3 first, then discrete GPUs, then anything but CPU devices, then the
/// larger largest device-local heap; ties keep enumeration order. Returns the ranked records.
std::vector<PhysicalDeviceRank> RankPhysicalDevices(std::span<const PhysicalDeviceRank> devices);

/// The capability flags, one per optional device extension; true when it was enabled.
struct DeviceExtensionFlags {
    bool has_khr_maintenance5 = false;
    bool has_khr_maintenance8 = false;
    bool has_ext_attachment_feedback_loop = false;
    bool has_ext_depth_range_unrestricted = false;
    bool has_ext_extended_dynamic_state3 = false;
    bool has_ext_custom_border_color = false;
    bool has_ext_depth_clip_control = false;
    bool has_ext_depth_clip_enable = false;
    bool has_ext_vertex_input_dynamic_state = false;
    bool has_ext_primitive_topology_list_restart = false;
    bool has_amd_shader_explicit_vertex_parameter = false;
    bool has_khr_fragment_shader_barycentric = false;
    bool has_ext_provoking_vertex = false;
    bool has_ext_shader_stencil_export = false;
    bool has_amd_shader_image_load_store_lod = false;
    bool has_amd_gcn_shader = false;
    bool has_amd_shader_trinary_minmax = false;
    bool has_nv_framebuffer_mixed_samples = false;
    bool has_amd_mixed_attachment_samples = false;
    bool has_ext_shader_atomic_float = false;
    bool has_ext_shader_atomic_float2 = false;
    bool has_khr_workgroup_memory_explicit_layout = false;
    bool has_ext_image_2d_view_of_3d = false;
    bool has_ext_image_view_min_lod = false;
    bool has_ext_memory_budget = false;
    bool has_khr_compute_shader_derivatives = false;
    bool has_valve_shader_mixed_float_dot_product = false;
    bool has_khr_shader_clock = false;

    bool operator==(const DeviceExtensionFlags&) const = default;
};

/// For the extensions that are only worth enabling with a feature the host turns on: whether the
/// driver reports that feature (false as well when these headers cannot describe the extension's
/// feature structure, or when the extension is not listed).
struct ExtensionFeatureSupport {
    bool maintenance5 = false;                           // maintenance5
    bool maintenance8 = false;                           // maintenance8
    bool attachment_feedback_loop_layout = false;        // attachmentFeedbackLoopLayout
    bool attachment_feedback_loop_dynamic_state = false; // attachmentFeedbackLoopDynamicState
    bool custom_border_colors = false;                   // customBorderColors
    bool depth_clip_control = false;                     // depthClipControl
    bool depth_clip_enable = false;                      // depthClipEnable
    bool vertex_input_dynamic_state = false;             // vertexInputDynamicState
    bool fragment_shader_barycentric = false;            // fragmentShaderBarycentric
    bool provoking_vertex_last = false;                  // provokingVertexLast
    bool image_view_min_lod = false;                     // minLod
    bool compute_shader_derivatives = false;             // structure known to these headers
    bool valve_mixed_float_dot_product = false;          // first member of the VALVE structure
};

struct DeviceExtensionInput {
    std::span<const std::string> available; ///< The device's extensions, in driver order.
    u32 vendor_id = 0;
    const char* vertex_input_dynamic_env = nullptr; ///< VT_VERTEX_INPUT_DYNAMIC, null when unset.
    ExtensionFeatureSupport features{};
};

struct DeviceExtensionSelection {
    std::vector<const char*> enabled; ///< Names to enable, in the order they were added.
    DeviceExtensionFlags flags{};
    const char* missing_required = nullptr; ///< First required extension that is missing.
};

constexpr std::size_t MaxEnabledDeviceExtensions = 64;

/// Chooses the device extensions: the four required ones, then the optional ones in their fixed
/// order, logging each decision on "Render.Vulkan".
DeviceExtensionSelection SelectDeviceExtensions(const DeviceExtensionInput& input);

/// Appends names that are not in the list yet, while it holds fewer than
/// MaxEnabledDeviceExtensions names.
void MergeExtensionNames(std::vector<const char*>& enabled, std::span<const char* const> extra);

struct QueueFamilyChoice {
    u32 family = 0;
    u32 queue_count = 0; ///< Queues to create: min(family's count, 2).
    bool second_queue_available = false;
};

/// The last family with the graphics bit; empty when there is none.
std::optional<QueueFamilyChoice>
ChooseQueueFamily(std::span<const vk::QueueFamilyProperties> families);

/// The driver version as text, formatted the way the driver numbers its versions.
std::string GetDriverVersionName(u32 driver_id, u32 driver_version);

/// The figures of usable device memory.
struct PhysicalMemoryInfo {
    std::vector<u64> counted_heaps;
    u64 usable_memory = 0;
};

/// Chooses the heaps that count as the GPU's memory and the usable-memory figure. `budget` is
/// given only when the memory-budget extension is enabled.
PhysicalMemoryInfo
ComputePhysicalMemoryInfo(const vk::PhysicalDeviceMemoryProperties& memory, bool integrated,
                          const vk::PhysicalDeviceMemoryBudgetPropertiesEXT* budget);

} // namespace Vulkan
