/*
 * Creates the window's swapchain, recreates it on demand, and hands out its images for acquire and
 * present. The constructor picks the surface format and present mode once. Create, which Recreate
 * and SetHDR also reach, destroys the previous swapchain after a device wait and re-reads the
 * surface capabilities. It then builds the swapchain, one view per image, and one acquire and one
 * present semaphore per image. AcquireNextImage and Present both set needs_recreation on
 * suboptimal or out-of-date results, and return false until Create clears it. frame_index picks
 * the acquire semaphore and advances on each Present; image_index picks the image and its present
 * semaphore.
 */
#include "video_core/renderer_vulkan/vk_swapchain.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

SurfaceFormatChoice ChooseSurfaceFormat(std::span<const vk::SurfaceFormatKHR> formats,
                                        bool hdr_allowed) {
    SurfaceFormatChoice choice{};
    choice.supports_hdr =
        hdr_allowed && std::any_of(formats.begin(), formats.end(), [](const auto& f) {
            return f.format == SURFACE_FORMAT_HDR.format &&
                   f.colorSpace == SURFACE_FORMAT_HDR.colorSpace;
        });
    // A list whose first entry has an undefined format is treated as allowing any format, so RGBA8
    // with sRGB nonlinear colour space is used.
    if (!formats.empty() && formats[0].format == vk::Format::eUndefined) {
        choice.format = {vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
        choice.found = true;
        return choice;
    }
    // The first BGRA8 or RGBA8 UNORM entry in the surface's order wins, whatever its colour space.
    // When there is none, found stays false.
    for (const vk::SurfaceFormatKHR& f : formats) {
        if (f.format == vk::Format::eB8G8R8A8Unorm || f.format == vk::Format::eR8G8B8A8Unorm) {
            choice.format = f;
            choice.found = true;
            return choice;
        }
    }
    return choice;
}

vk::PresentModeKHR ChoosePresentMode(bool query_ok, std::span<const vk::PresentModeKHR> supported,
                                     const char* requested) {
    if (!query_ok) {
        LOG_ERROR("Render", "Failed to query available present modes, falling back to Fifo as "
                            "guaranteed supported option.");
        return vk::PresentModeKHR::eFifo;
    }
    // An unset variable means Immediate and unknown text means Mailbox. Any choice the surface
    // lacks then falls back to Fifo. For example, "Mailbox" on a surface listing only Fifo and
    // Immediate ends as Fifo, with a warning.
    const std::string value = requested != nullptr ? requested : "Immediate";
    vk::PresentModeKHR mode;
    if (value == "Fifo") {
        mode = vk::PresentModeKHR::eFifo;
    } else if (value == "Mailbox") {
        mode = vk::PresentModeKHR::eMailbox;
    } else if (value == "Immediate") {
        mode = vk::PresentModeKHR::eImmediate;
    } else {
        LOG_ERROR("Render.Vulkan", "Unknown present mode {}, defaulting to Mailbox.", value);
        mode = vk::PresentModeKHR::eMailbox;
    }
    if (std::find(supported.begin(), supported.end(), mode) == supported.end()) {
        LOG_WARNING("Render", "Requested present mode {} is not supported, falling back to {}.",
                    vk::to_string(mode), vk::to_string(vk::PresentModeKHR::eFifo));
        mode = vk::PresentModeKHR::eFifo;
    }
    return mode;
}

vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height) {
    // A current extent of the u32 maximum means the swapchain sets the size. The window size is
    // then clamped to the surface limits, so a width of 5000 with a maximum of 4096 becomes 4096.
    if (caps.currentExtent.width != std::numeric_limits<u32>::max()) {
        return caps.currentExtent;
    }
    return {std::max(std::min(width, caps.maxImageExtent.width), caps.minImageExtent.width),
            std::max(std::min(height, caps.maxImageExtent.height), caps.minImageExtent.height)};
}

u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps) {
    // Asks for one image above the minimum. A maximum of 0 means no limit; otherwise the count is
    // capped, so a minimum of 2 with a maximum of 2 gives 2.
    u32 count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && caps.maxImageCount < count) {
        count = caps.maxImageCount;
    }
    return count;
}

Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_)
    : instance{instance_}, window{window_} {
    // Format and present mode are chosen once per surface, before Create uses them.
    surface = CreateSurface(instance.GetInstance(), window);
    FindPresentFormat();
    FindPresentMode();
    Create(static_cast<u32>(window.GetWidth()), static_cast<u32>(window.GetHeight()));
}

Swapchain::~Swapchain() {
    Destroy();
    // The swapchain is destroyed before the surface it was created on.
    instance.GetInstance().destroySurfaceKHR(surface);
}

void Swapchain::FindPresentFormat() {
    auto [result, formats] = instance.GetPhysicalDevice().getSurfaceFormatsKHR(surface);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               ResultName(result));
    const auto choice = ChooseSurfaceFormat(formats, EmulatorSettingsImpl::IsHdrAllowed());
    supports_hdr = choice.supports_hdr;
    if (!choice.found) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = choice.format;
}

void Swapchain::FindPresentMode() {
    auto [result, modes] = instance.GetPhysicalDevice().getSurfacePresentModesKHR(surface);
    // VT_PRESENT_MODE is read only here, at construction.
    present_mode =
        ChoosePresentMode(result == vk::Result::eSuccess, modes, std::getenv("VT_PRESENT_MODE"));
}

void Swapchain::SetSurfaceProperties() {
    auto [result, caps] = instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(surface);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface capabilities: {}",
               ResultName(result));
    extent = ChooseExtent(caps, width, height);
    image_count = ChooseImageCount(caps);
    // The identity transform is used when supported, otherwise the surface's current one.
    // Likewise, opaque alpha is used when supported, otherwise inherit.
    transform = (caps.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
                    ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                    : caps.currentTransform;
    composite_alpha = (caps.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
                          ? vk::CompositeAlphaFlagBitsKHR::eOpaque
                          : vk::CompositeAlphaFlagBitsKHR::eInherit;
}

void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    needs_recreation = false;
    Destroy();
    SetSurfaceProperties();
    // hdr_enabled selects the fixed HDR format in place of the format chosen at construction.
    const vk::SurfaceFormatKHR format = hdr_enabled ? SURFACE_FORMAT_HDR : surface_format;
    const u32 family = instance.GetQueueFamilyIndex();
    // image_count is only the requested minimum; SetupImages later replaces it with the number of
    // images actually returned.
    auto [result, handle] = instance.GetDevice().createSwapchainKHR(vk::SwapchainCreateInfoKHR{
        .surface = surface,
        .minImageCount = image_count,
        .imageFormat = format.format,
        .imageColorSpace = format.colorSpace,
        .imageExtent = extent,
        .imageArrayLayers = 1,
        .imageUsage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eColorAttachment,
        .imageSharingMode = vk::SharingMode::eExclusive,
        .queueFamilyIndexCount = 1,
        .pQueueFamilyIndices = &family,
        .preTransform = transform,
        .compositeAlpha = composite_alpha,
        .presentMode = present_mode,
        .clipped = VK_TRUE,
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain: {}",
               ResultName(result));
    swapchain = handle;
    SetupImages();
    RefreshSemaphores();
    // A swapchain with fewer images than before brings the acquire slot back into range.
    if (frame_index >= image_count) {
        frame_index = 0;
    }
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG("Render.Vulkan", "Recreate the swapchain: width={} height={} HDR={}", width_, height_,
              hdr_enabled);
    Create(width_, height_);
}

void Swapchain::SetHDR(bool on) {
    if (hdr_enabled == on) {
        return;
    }
    // The device must be idle before rebuilding. A failed wait is only logged, and recreation
    // still goes ahead.
    if (const vk::Result result = instance.GetDevice().waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("ImGui", "Failed to wait for Vulkan device idle on mode change: {}",
                    ResultName(result));
    }
    hdr_enabled = on;
    Recreate(width, height);
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    auto [result, list] = device.getSwapchainImagesKHR(swapchain);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               ResultName(result));
    images = std::move(list);
    // The real image count sizes the views and semaphores, and is the modulus frame_index wraps by
    // in Present.
    image_count = static_cast<u32>(images.size());
    image_views.resize(image_count);
    // The view format follows hdr_enabled: A2B10G10R10 for HDR, otherwise the chosen surface
    // format.
    const vk::Format format =
        hdr_enabled ? vk::Format::eA2B10G10R10UnormPack32 : surface_format.format;
    for (u32 i = 0; i < image_count; ++i) {
        // Create has just called Destroy, which clears the list, so every slot here starts as a
        // null handle.
        if (image_views[i]) {
            device.destroyImageView(image_views[i]);
        }
        auto [view_result, view] = device.createImageView(vk::ImageViewCreateInfo{
            .image = images[i],
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   ResultName(view_result));
        image_views[i] = view;
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, image_views[i], "Swapchain ImageView {}", i);
    }
}

void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    for (auto& semaphore : image_acquired) {
        auto [result, s] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image acquired semaphore: {}",
                   ResultName(result));
        semaphore = s;
    }
    for (auto& semaphore : present_ready) {
        auto [result, s] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   ResultName(result));
        semaphore = s;
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    // Waiting first keeps GPU work from still using the views and semaphores destroyed below; a
    // failed wait is only logged.
    if (const vk::Result result = device.waitIdle(); result != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for device to become idle: {}",
                    ResultName(result));
    }
    for (vk::ImageView view : image_views) {
        device.destroyImageView(view);
    }
    image_views.clear();
    // The handle is reset, so a later Destroy, such as the one in the destructor, skips the
    // swapchain.
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = vk::SwapchainKHR{};
    }
    for (vk::Semaphore s : image_acquired) {
        device.destroySemaphore(s);
    }
    for (vk::Semaphore s : present_ready) {
        device.destroySemaphore(s);
    }
    image_acquired.clear();
    present_ready.clear();
}

bool Swapchain::AcquireNextImage() {
    const auto [result, index] = instance.GetDevice().acquireNextImageKHR(
        swapchain, std::numeric_limits<u64>::max(), image_acquired[frame_index], vk::Fence{});
    // On any other result image_index keeps its previous value.
    if (result == vk::Result::eSuccess || result == vk::Result::eSuboptimalKHR) {
        image_index = index;
    }
    switch (result) {
    case vk::Result::eSuccess:
        // A successful acquire still returns false while a recreation is pending, for example one
        // flagged by Present.
        return !needs_recreation;
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    // An unknown error also leads to recreation rather than stopping the process.
    case vk::Result::eErrorUnknown:
        needs_recreation = true;
        return false;
    default:
        LOG_CRITICAL("Render.Vulkan", "Swapchain acquire returned unknown result {}",
                     ResultName(result));
        UNREACHABLE();
    }
}

bool Swapchain::Present() {
    const vk::PresentInfoKHR info{
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &present_ready[image_index],
        .swapchainCount = 1,
        .pSwapchains = &swapchain,
        .pImageIndices = &image_index,
    };
    const vk::Result result = instance.GetPresentQueue().presentKHR(info);
    switch (result) {
    case vk::Result::eSuccess:
        break;
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
        needs_recreation = true;
        break;
    default:
        ASSERT_MSG(false, "Swapchain presentation failed: {}", ResultName(result));
    }
    // frame_index advances after every present call that returns, including out-of-date ones. With
    // 3 images it cycles 0, 1, 2, 0.
    frame_index = (frame_index + 1) % image_count;
    return !needs_recreation;
}

} // namespace Vulkan
