#pragma once

// The FSR 4 front end: the v07 INT8 model (model driver on the FSR 4 Vulkan runtime) and the
// FSR 4.1.1 pass replay behind one call per frame. It loads and checks their assets, builds the
// contexts for the preset and output size, retires frames by scheduler ticks and turns every
// problem into one short text. Called on the rasterizer's recording thread only.

#include <memory>

#include "common/types.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_device_facts.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

/// The FSR 4 facts of the instance's device, as every FSR 4 decision sees them.
Fsr4::DeviceFacts Fsr4Facts(const Instance& instance);

class Fsr4Upscaler {
public:
    struct Image {
        vk::Image image{};
        vk::ImageView view{};
        u32 width = 0;
        u32 height = 0;
    };

    /// Every image is in the General layout and was last read by compute shaders.
    struct Frame {
        vk::CommandBuffer command_buffer{};
        Image color;
        Image depth;
        Image motion; ///< two 16-bit floats per pixel, in render pixels
        Image output; ///< four 16-bit floats
        u32 render_width = 0;
        u32 render_height = 0;
        s32 preset = 0;
        f32 jitter[2]{};
        f32 frame_time = 16.6f;
        f32 camera_near = 0.1f;
        f32 camera_far = 3000.0f;
        f32 fov = 1.0f;
        f32 sharpness = 0.0f;
        bool sharpen = false;
        bool reset = false;
        bool auto_exposure = false;
    };

    Fsr4Upscaler(const Instance& instance, Scheduler& scheduler);
    ~Fsr4Upscaler();
    Fsr4Upscaler(const Fsr4Upscaler&) = delete;
    Fsr4Upscaler& operator=(const Fsr4Upscaler&) = delete;

    /// Records one upscale into the frame's command buffer; false when nothing was recorded.
    bool Record(const Frame& frame);
    /// The last problem text, or null.
    const char* Problem() const;
    /// A problem rules FSR 4 out for the life of this object.
    bool Fatal() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Vulkan
