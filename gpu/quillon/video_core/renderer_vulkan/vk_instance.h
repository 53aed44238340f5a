#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_device_select.h"
#include "video_core/renderer_vulkan/vk_format_table.h"
#include "video_core/renderer_vulkan/vk_window_info.h"

struct SDL_Window;

namespace Vulkan {

class Allocator;

/// The one object through which the GPU side reaches Vulkan: instance, physical device, logical
/// device with its queues and capability flags, memory allocator and format queries. Built once;
/// afterwards every member is read without locks from any GPU thread.
class Instance {
public:
    /// Full construction for the game window.
    explicit Instance(const Frontend::WindowSDL& window, s32 physical_device_index,
                      bool enable_validation, bool enable_crash_diagnostic);
    /// Full construction for an SDL window created with SDL_WINDOW_VULKAN.
    explicit Instance(SDL_Window* window, s32 physical_device_index, bool enable_validation,
                      bool enable_crash_diagnostic);
    /// Full construction from window information.
    explicit Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                      bool enable_validation, bool enable_crash_diagnostic);
    /// Headless with a device.
    explicit Instance(s32 physical_device_index, bool enable_validation);
    /// Instance only: lists the physical devices; no messenger, device, allocator or formats.
    explicit Instance(bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Instance level.
    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const {
        return physical_devices;
    }
    const vk::PhysicalDeviceProperties& GetProperties() const {
        return properties;
    }
    const vk::PhysicalDeviceLimits& GetLimits() const {
        return properties.limits;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    const std::vector<std::string>& GetAvailableExtensions() const {
        return available_extensions;
    }
    bool HasDebugMessenger() const {
        return static_cast<bool>(debug_callback);
    }

    // Device level.
    vk::Device GetDevice() const {
        return *device;
    }
    u32 GetQueueFamilyIndex() const {
        return queue_family_index;
    }
    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    /// Queue 1 of the family; null when the family has one queue.
    vk::Queue GetSecondQueue() const {
        return second_queue;
    }
    bool IsSecondQueueAvailable() const {
        return second_queue_available;
    }
    u32 GetDriverID() const {
        return driver_id;
    }
    const std::string& GetVendorName() const {
        return vendor_name;
    }
    u32 GetVendorID() const {
        return properties.vendorID;
    }
    bool IsIntegrated() const {
        return properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    }
    /// The extensions the device was created with, in order.
    const std::vector<std::string>& GetEnabledExtensions() const {
        return enabled_extensions;
    }
    /// The capability flags of the optional extensions.
    const DeviceExtensionFlags& GetExtensionFlags() const {
        return flags;
    }

    // Queried features and properties.
    const vk::PhysicalDeviceFeatures& GetCoreFeatures() const {
        return core_features;
    }
    const vk::PhysicalDeviceVulkan11Properties& GetVulkan11Properties() const {
        return vulkan11_properties;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVulkan12Properties() const {
        return vulkan12_properties;
    }
    const vk::PhysicalDeviceVulkan13Properties& GetVulkan13Properties() const {
        return vulkan13_properties;
    }
    const vk::PhysicalDevicePushDescriptorPropertiesKHR& GetPushDescriptorProperties() const {
        return push_descriptor_properties;
    }
    const vk::PhysicalDeviceVulkan12Features& GetVulkan12Features() const {
        return vulkan12_features;
    }
    const vk::PhysicalDeviceVulkan13Features& GetVulkan13Features() const {
        return vulkan13_features;
    }
    const vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT& GetDynamicState3Features() const {
        return dynamic_state3_features;
    }
    const vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT& GetAtomicFloat2Features() const {
        return atomic_float2_features;
    }
    const vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR&
    GetWorkgroupLayoutFeatures() const {
        return workgroup_layout_features;
    }
    const vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT& GetView2DOf3DFeatures() const {
        return view_2d_of_3d_features;
    }
    const vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT&
    GetListRestartFeatures() const {
        return list_restart_features;
    }
    const vk::PhysicalDeviceShaderClockFeaturesKHR& GetShaderClockFeatures() const {
        return shader_clock_features;
    }
    /// Same type value and layout as the KHR structure of newer headers.
    const vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV&
    GetComputeDerivativesFeatures() const {
        return compute_derivatives_features;
    }
    /// The 1.0 features the device was created with.
    const vk::PhysicalDeviceFeatures& GetEnabledCoreFeatures() const {
        return enabled_core_features;
    }

    // Memory.
    Allocator& GetAllocator() const {
        return *allocator;
    }
    const std::vector<u64>& GetCountedHeaps() const {
        return counted_heaps;
    }
    u64 GetUsableMemory() const {
        return usable_memory;
    }
    /// Current usage of the counted heaps, in bytes.
    u64 GetDeviceMemoryUsage() const;
    /// Current budget of the counted heaps, in bytes.
    u64 GetDeviceMemoryBudgetNow() const;

    // Formats.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const {
        return format_table.GetFormatFeatureFlags(format);
    }
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
        return format_table.IsFormatSupported(format, flags);
    }
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
        return format_table.GetSupportedFormat(format, flags);
    }
    bool IsBlockTexelViewSupported() const {
        return block_texel_view_support;
    }
    const FormatTable& GetFormatTable() const {
        return format_table;
    }

    /// The driver version as text, formatted by driver.
    std::string GetDriverVersionName() const;

    /// Keeps the device and instance alive past this object's destruction, for work that cannot
    /// be waited for (a driver compile on a background thread at exit): the destructor then
    /// leaves them to the process exit.
    void PinDevice() const {
        device_pinned.store(true, std::memory_order_release);
    }

private:
    void Construct(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic);
    void EnumeratePhysicalDevices();
    void ChoosePhysicalDevice(s32 physical_device_index);
    void GetSupportedExtensions();
    void CollectFormatProperties();
    bool CreateDevice();
    void CollectDeviceParameters();
    void CreateAllocator();
    void CollectPhysicalMemoryInfo();
    void CollectImageFormatInfo();
    void CollectToolingInfo() const;

    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device{};
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};

    vk::PhysicalDeviceFeatures core_features{};
    vk::PhysicalDeviceFeatures enabled_core_features{};
    vk::PhysicalDeviceVulkan11Properties vulkan11_properties{};
    vk::PhysicalDeviceVulkan12Properties vulkan12_properties{};
    vk::PhysicalDeviceVulkan13Properties vulkan13_properties{};
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_properties{};
    vk::PhysicalDeviceVulkan12Features vulkan12_features{};
    vk::PhysicalDeviceVulkan13Features vulkan13_features{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3_features{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2_features{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout_features{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d_features{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features{};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesNV compute_derivatives_features{};

    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string vendor_name;
    std::unique_ptr<Allocator> allocator;
    vk::Queue present_queue{};
    vk::Queue graphics_queue{};
    vk::Queue second_queue{};
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    std::vector<std::string> enabled_extensions;
    FormatTable format_table;
    u32 queue_family_index = 0;
    bool second_queue_available = false;
    u32 driver_id = 0;
    DeviceExtensionFlags flags{};
    bool block_texel_view_support = false;
    std::vector<u64> counted_heaps;
    u64 usable_memory = 0;
    mutable std::atomic<bool> device_pinned{false};
};

} // namespace Vulkan
