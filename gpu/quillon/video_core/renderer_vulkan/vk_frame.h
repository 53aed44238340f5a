#pragma once

// One presentable frame of the presenter: the finished picture of a flip (or a blank one), the
// fence of its last present and the tick at which its rendering completes, with room for the
// frames generated between it and the previous one. The presenter owns every handle; the
// video-out driver only carries pointers from preparation to presentation.

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Allocation;

struct Frame {
    /// One destination of a generated frame.
    struct Generated {
        Allocation* allocation = nullptr;
        vk::Image image{};
        vk::ImageView image_view{};
    };

    u32 width = 0;
    u32 height = 0;
    Allocation* allocation = nullptr;
    vk::Image image{};          ///< 2D, R8G8B8A8 UNORM
    vk::ImageView image_view{}; ///< 2D colour view in the same format
    /// 2D colour view in R8G8B8A8 sRGB (the image is created mutable), through which
    /// post-processing lets the store encode gamma 1; null when the frame has none.
    vk::ImageView srgb_view{};
    vk::Fence present_done{}; ///< signalled when the last real present has finished
    vk::Semaphore ready_semaphore{};
    u64 ready_tick = 0;
    bool is_hdr = false;
    u8 id = 0;
    std::array<Generated, 3> generated{};
    u32 generated_count = 0;
};

} // namespace Vulkan
