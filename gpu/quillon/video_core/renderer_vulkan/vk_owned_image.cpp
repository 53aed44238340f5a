/*
 * Implements the owning image holder. Create allocates a device-local image through the allocator
 * and keeps its create info, Destroy and the destructor release the image and its memory together,
 * and a move transfers ownership by emptying the source.
 */
#include "video_core/renderer_vulkan/vk_owned_image.h"

#include <utility>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

OwnedImage::OwnedImage(vk::Device device_, Allocator& allocator_)
    : device{device_}, allocator{&allocator_} {}

OwnedImage::~OwnedImage() {
    Destroy();
}

// The source is left with no image and no allocation, so its destructor releases nothing.
OwnedImage::OwnedImage(OwnedImage&& other) noexcept
    : device{other.device}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)},
      image{std::exchange(other.image, vk::Image{})}, image_ci{other.image_ci} {}

OwnedImage& OwnedImage::operator=(OwnedImage&& other) noexcept {
    if (this != &other) {
        // The image held before is released first; a self-move is skipped so that the held image
        // is not destroyed.
        Destroy();
        device = other.device;
        allocator = other.allocator;
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, vk::Image{});
        image_ci = other.image_ci;
    }
    return *this;
}

void OwnedImage::Create(const vk::ImageCreateInfo& ci) {
    ASSERT_MSG(!image, "The image holder already holds an image");
    image_ci = ci;
    // The stored copy drops its pNext chain, which points into memory the caller owns.
    image_ci.pNext = nullptr;
    const vk::Result result = allocator->CreateImage(
        ci, AllocationCreateInfo{.usage = MemoryUsage::DeviceLocal}, image, allocation);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating image with error {}",
               ResultName(result));
}

void OwnedImage::Destroy() {
    // An empty holder never touches the allocator, so a default-constructed holder without an
    // allocator can be destroyed.
    if (image || allocation) {
        allocator->DestroyImage(image, allocation);
        image = vk::Image{};
        allocation = nullptr;
    }
}

} // namespace Vulkan
