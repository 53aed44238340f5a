#pragma once

// An owning holder of one Vulkan image and its memory, with the interface of the texture
// cache's image holder (empty until Create; Create keeps the create information; Destroy and
// the destructor release both). The presentation passes and the scene targets use it until the
// texture cache's holder lands, which replaces it.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Allocator;
class Allocation;

class OwnedImage {
public:
    OwnedImage() = default;
    OwnedImage(vk::Device device, Allocator& allocator);
    ~OwnedImage();

    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
    OwnedImage(OwnedImage&& other) noexcept;
    OwnedImage& operator=(OwnedImage&& other) noexcept;

    /// Creates the image with its memory (device local). An image already held, or a failed
    /// allocation ("Failed allocating image with error {}"), stops the process.
    void Create(const vk::ImageCreateInfo& ci);
    void Destroy();

    operator vk::Image() const {
        return image;
    }
    explicit operator bool() const {
        return static_cast<bool>(image);
    }

    vk::Device device{};
    Allocator* allocator = nullptr;
    Allocation* allocation = nullptr;
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
};

} // namespace Vulkan
