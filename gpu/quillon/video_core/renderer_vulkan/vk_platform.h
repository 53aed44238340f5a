#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/renderer_vulkan/vk_window_info.h"

struct SDL_Window;

namespace Vulkan {

constexpr u32 TargetVulkanApiVersion = VK_API_VERSION_1_3;

/// Creates the Vulkan instance: loads the loader library on first use, fills the dispatcher's
/// global and instance entries, chooses layers and extensions. Failures stop the process.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic);

/// The instance extensions to enable, from the driver's list.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils);

/// The instance layers to enable, from the driver's list.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);

/// The choice behind GetInstanceExtensions, over an enumeration result: candidates in order
/// (window-system surface extensions, "VK_KHR_surface" (also headless: the device's swapchain
/// extension depends on it), "VK_EXT_swapchain_colorspace" when HDR is allowed,
/// "VK_EXT_debug_utils"), each kept only when available.
std::vector<const char*>
SelectInstanceExtensions(Frontend::WindowSystemType window_type, bool enable_debug_utils,
                         bool hdr_allowed, vk::Result enumerate_result,
                         std::span<const vk::ExtensionProperties> available);

/// The choice behind GetInstanceLayers, over an enumeration result.
std::vector<const char*> SelectInstanceLayers(bool enable_validation, bool enable_crash_diagnostic,
                                              vk::Result enumerate_result,
                                              std::span<const vk::LayerProperties> available);

/// Creates the debug messenger that turns validation messages into log lines. Empty when the
/// instance lacks "VK_EXT_debug_utils".
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

/// Log level of a debug message severity: verbose and info give Debug, warning Info, error Error,
/// anything else (no bit or several) Info.
Common::Log::Level DebugMessageLevel(VkDebugUtilsMessageSeverityFlagBitsEXT severity);

/// The known, harmless depth read-only layout mismatch that must not stop the process.
bool IsKnownDepthLayoutMismatch(std::string_view message);

/// Whether a message ends the process (exit code 24).
bool IsStoppingDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                            VkDebugUtilsMessageTypeFlagsEXT type, std::string_view message,
                            bool stop_on_error);

/// VT_VK_STOP_ON_ERROR: unset gives on, a value beginning with "0" off, anything else on.
bool ParseStopOnError(const char* value);

/// Creates the presentation surface of an SDL game window. Stops the process when the window
/// system has no surface or the surface cannot be made. The caller owns the surface.
vk::SurfaceKHR CreateSurface(vk::Instance instance, SDL_Window* window);

/// The same for the game window.
inline vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& window) {
    return CreateSurface(instance, window.GetSDLWindow());
}

} // namespace Vulkan
