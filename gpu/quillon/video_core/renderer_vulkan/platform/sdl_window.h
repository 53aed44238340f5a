#pragma once

// The only place where the Vulkan code touches SDL. SDL2 is used on Linux; the functions keep to
// what SDL3 offers as well, so moving to SDL3 changes this adapter only.

#include <string>

#include <vulkan/vulkan_core.h>

#include "video_core/renderer_vulkan/vk_window_info.h"

struct SDL_Window;

namespace Vulkan::Platform {

/// Window information of an SDL window, from SDL's current video driver ("x11", "wayland",
/// "windows"); headless for anything else or a null window.
Frontend::WindowSystemInfo QueryWindowSystemInfo(SDL_Window* window);

/// Creates a presentation surface for the window through SDL (the window must have been created
/// with SDL_WINDOW_VULKAN and the instance with the window system's surface extensions). Returns
/// VK_NULL_HANDLE on failure and puts SDL's message into `error`.
VkSurfaceKHR CreateSurface(SDL_Window* window, VkInstance instance, std::string& error);

} // namespace Vulkan::Platform
