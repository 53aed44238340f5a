#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

void PipelineCache::PrebuildFromRecipe() {}

} // namespace Vulkan
