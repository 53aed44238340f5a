#pragma once

// The game window's presentation surface and its swapchain: the format and present mode are
// chosen once; the swapchain, its views and two binary semaphores per image are rebuilt when
// the window size changes, when acquire or present report it stale, or when HDR is switched.

#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

/// HDR10 output: A2B10G10R10 UNORM in the ST.2084 colour space.
inline constexpr vk::SurfaceFormatKHR SURFACE_FORMAT_HDR{
    .format = vk::Format::eA2B10G10R10UnormPack32,
    .colorSpace = vk::ColorSpaceKHR::eHdr10St2084EXT};

struct SurfaceFormatChoice {
    vk::SurfaceFormatKHR format{};
    bool supports_hdr = false;
    bool found = false;
};

/// The SDR format (UNORM only: the driver's first B8G8R8A8 or R8G8B8A8 entry, or R8G8B8A8 with
/// sRGB non-linear when the first entry is undefined) and whether HDR10 output is offered and
/// allowed.
SurfaceFormatChoice ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats,
                                        bool hdr_allowed);
/// The present mode for VT_PRESENT_MODE's value (null: unset), falling back to FIFO; logs as
/// the swapchain does.
vk::PresentModeKHR ChoosePresentMode(bool query_ok, std::span<const vk::PresentModeKHR> supported,
                                     const char* requested);
/// The extent for an asked-for size.
vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height);
/// Minimum + 1, capped by a non-zero maximum.
u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps);

class Swapchain {
public:
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window);
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(u32 width, u32 height);
    void Recreate(u32 width, u32 height);
    void SetHDR(bool on);
    bool AcquireNextImage();
    bool Present();

    vk::Image GetImage() const {
        return images[image_index];
    }
    vk::ImageView GetImageView() const {
        return image_views[image_index];
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    u32 GetImageCount() const {
        return image_count;
    }
    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return image_acquired[frame_index];
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return present_ready[image_index];
    }
    bool GetHDR() const {
        return hdr_enabled;
    }
    bool HasHDR() const {
        return supports_hdr;
    }
    /// The HDR state that frames are made for, without remaking the swapchain: tests on a
    /// surface without HDR10 output. Put it back before the swapchain is remade.
    void SetHDRStateForTesting(bool on) {
        hdr_enabled = on;
    }
    u32 GetWidth() const {
        return width;
    }
    u32 GetHeight() const {
        return height;
    }
    vk::PresentModeKHR GetPresentMode() const {
        return present_mode;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    void SetSurfaceProperties();
    void SetupImages();
    void RefreshSemaphores();
    void Destroy();

    const Instance& instance;
    const Frontend::WindowSDL& window;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode{};
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform{};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{};
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool hdr_enabled = false;
    bool supports_hdr = false;
};

} // namespace Vulkan
