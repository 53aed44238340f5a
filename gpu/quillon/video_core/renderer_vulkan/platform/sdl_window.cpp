/*
 * Connects an SDL window to the Vulkan code. QueryWindowSystemInfo reads the native display and
 * window handles through SDL's window-manager info. CreateSurface asks SDL to build a VkSurfaceKHR
 * for an already created instance. Neither throws: the first returns a value-initialized info on
 * failure, and the second returns VK_NULL_HANDLE with a message in the caller's string.
 */
#include "video_core/renderer_vulkan/platform/sdl_window.h"

#include <cstring>

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

namespace Vulkan::Platform {

Frontend::WindowSystemInfo QueryWindowSystemInfo(SDL_Window* window) {
    Frontend::WindowSystemInfo info{};
    if (window == nullptr) {
        return info;
    }
    SDL_SysWMinfo wm{};
    // SDL_GetWindowWMInfo needs the version field filled with the SDL version the caller was
    // compiled against, so this has to run before the query.
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(window, &wm) != SDL_TRUE) {
        return info;
    }
    switch (wm.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
    case SDL_SYSWM_X11:
        info.type = Frontend::WindowSystemType::X11;
        info.display_connection = wm.info.x11.display;
        // An X11 window is an integer id, not a pointer, so it is widened through uintptr_t before
        // it is stored as void*.
        info.render_surface = reinterpret_cast<void*>(static_cast<uintptr_t>(wm.info.x11.window));
        break;
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    case SDL_SYSWM_WAYLAND:
        info.type = Frontend::WindowSystemType::Wayland;
        info.display_connection = wm.info.wl.display;
        info.render_surface = wm.info.wl.surface;
        break;
#endif
#if defined(SDL_VIDEO_DRIVER_WINDOWS)
    case SDL_SYSWM_WINDOWS:
        info.type = Frontend::WindowSystemType::Windows;
        info.render_surface = wm.info.win.window;
        break;
#endif
    // Subsystems that are not compiled in, or not listed here, leave `info` value-initialized.
    default:
        break;
    }
    return info;
}

VkSurfaceKHR CreateSurface(SDL_Window* window, VkInstance instance, std::string& error) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (window == nullptr || instance == VK_NULL_HANDLE) {
        error = "no window";
        return VK_NULL_HANDLE;
    }
    if (SDL_Vulkan_CreateSurface(window, instance, &surface) != SDL_TRUE) {
        error = SDL_GetError();
        return VK_NULL_HANDLE;
    }
    return surface;
}

} // namespace Vulkan::Platform
