#include "video_core/renderer_vulkan/vk_common.h"

// Storage of Vulkan-Hpp's process-wide default dispatcher.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE
