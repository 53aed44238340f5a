/*
 * Fills a copy of the rasterizer options with two factories: one builds the object-motion tracker,
 * and the other builds the camera motion and hands it that tracker, so the object motion has to be
 * created first.
 */
#include "video_core/renderer_vulkan/vk_motion_factories.h"

#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"

namespace Vulkan {

RasterizerOptions WithMotion(RasterizerOptions options) {
    options.object_motion = [](const Instance& instance, Scheduler& scheduler) {
        return std::unique_ptr<ObjectMotionHooks>{
            std::make_unique<ObjectMotion>(instance, scheduler)};
    };
    options.camera_motion = [](const Instance& instance, Scheduler& scheduler,
                               VideoCore::RasterTextureCache& texture_cache, Runtime& runtime,
                               ObjectMotionHooks* object_motion) {
        // The dynamic_cast gives null when the hooks passed in are null or are not an
        // ObjectMotion.
        return std::unique_ptr<CameraHooks>{
            std::make_unique<CameraMotion>(instance, scheduler, texture_cache, runtime,
                                           dynamic_cast<ObjectMotion*>(object_motion))};
    };
    return options;
}

} // namespace Vulkan
