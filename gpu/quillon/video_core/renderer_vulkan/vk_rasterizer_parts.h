#pragma once

// The rasterizer's neighbours as the host builds them: the texture cache and the scene targets,
// each behind the interface the rasterizer asks of it.

#include <memory>

#include "video_core/renderer_vulkan/vk_rasterizer_services.h"

namespace AmdGpu {
class Liverpool;
}

namespace VideoCore {
class BufferCache;
class PageManager;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Runtime;
class Scheduler;
class SceneTargets;

/// The texture cache, as the rasterizer's default texture-cache factory builds it.
std::unique_ptr<VideoCore::RasterTextureCache>
MakeRasterTextureCache(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                       AmdGpu::Liverpool* liverpool, VideoCore::BufferCache& buffer_cache,
                       VideoCore::PageManager& page_manager);

/// The scene targets over the rasterizer's texture cache, as the default factory builds them.
std::unique_ptr<RasterSceneTargets> MakeRasterSceneTargets(const Instance& instance,
                                                           Scheduler& scheduler, Runtime& runtime,
                                                           VideoCore::RasterTextureCache& textures);

/// The texture cache behind one made by MakeRasterTextureCache; null for any other.
VideoCore::TextureCache* HostTextureCache(VideoCore::RasterTextureCache& textures);
/// The scene targets behind ones made by MakeRasterSceneTargets; null for any other.
SceneTargets* HostSceneTargets(RasterSceneTargets& targets);

} // namespace Vulkan
