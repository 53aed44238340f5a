#pragma once

// The host's camera and object motion as the rasterizer's factories: object motion first, then
// the camera motion with the object-motion tracker.

#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

/// The options with the object-motion and camera-motion factories set.
RasterizerOptions WithMotion(RasterizerOptions options);

} // namespace Vulkan
