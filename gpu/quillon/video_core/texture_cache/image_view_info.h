#pragma once

// The description of one view of a host image, as the scene targets and the presenter ask for
// views. Until the texture cache's views land this header holds the description alone; the
// texture cache's own view header takes it over.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

struct ImageViewInfo {
    vk::ImageViewType type = vk::ImageViewType::e2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 level_count = 1;
    u32 layer_count = 1;
    vk::ComponentMapping mapping{};
    /// For depth views: depth writes are enabled.
    bool is_storage = false;

    bool operator==(const ImageViewInfo&) const = default;
};

} // namespace VideoCore
