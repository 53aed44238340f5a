#pragma once

// FSR 1 style upscaling of a frame's source picture to the frame's size: an edge-adaptive
// upscale (EASU), optionally followed by a contrast-adaptive sharpen (RCAS), both as compute
// dispatches recorded into the caller's command buffer. The work images come in sets used
// round-robin, one per swapchain image, so that a returned view stays valid until its set comes
// round again.

#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
class Allocator;
}

namespace Vulkan::HostPasses {

class FsrPass {
public:
    struct Settings {
        bool enable = false;
        bool use_rcas = true;
        f32 rcas_attenuation = 0.25f; ///< stops: 0 sharpens most, each +1 halves it
        bool sharpen_native = false;  ///< run even when the output is not larger
    };

    /// The 80 bytes of push constants both kernels take.
    struct Constants {
        u32 const0[4];
        u32 const1[4];
        u32 const2[4];
        u32 const3[4];
        u32 sample[4];
    };
    static_assert(sizeof(Constants) == 80);

    struct Img {
        u8 id = 0;
        bool dirty = true;
        VideoCore::UniqueImage intermediary_image;
        vk::ImageView intermediary_image_view{};
        VideoCore::UniqueImage output_image;
        vk::ImageView output_image_view{};
    };

    FsrPass() = default;
    ~FsrPass();
    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    /// Builds the sampler, layouts and both pipelines and `num_images` empty image sets.
    void Create(vk::Device device, Allocator& allocator, u32 num_images);

    /// Records the pass for one frame and returns the view to sample next: the output of the
    /// set used, or `input` itself when the pass is off or not needed.
    vk::ImageView Render(vk::CommandBuffer cmd, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    void ResizeAndInvalidate(u32 width, u32 height);
    void CreateImages(Img& img);

    /// Whether Render records anything for these sizes and settings.
    static bool Runs(vk::Extent2D input_size, vk::Extent2D output_size, const Settings& settings);
    /// The size of the view Render returns for these sizes and settings.
    static vk::Extent2D ResultSize(vk::Extent2D input_size, vk::Extent2D output_size,
                                   const Settings& settings) {
        return Runs(input_size, output_size, settings) ? output_size : input_size;
    }
    /// Workgroups per dimension for an output size (16 x 16 pixels each).
    static vk::Extent2D GroupCount(vk::Extent2D output_size);
    static Constants EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size, bool sample);
    static Constants RcasConstants(f32 attenuation, bool sample);
    /// The IEEE half of a float with its mantissa truncated (the table-driven conversion).
    static u16 HalfTruncated(f32 value);

    // Read by the tests.
    u32 NumImages() const {
        return num_images;
    }
    u32 NextImage() const {
        return next_image;
    }
    vk::Extent2D CurrentSize() const {
        return cur_size;
    }
    const std::vector<Img>& Images() const {
        return images;
    }

private:
    vk::Device device{};
    u32 num_images = 1;
    vk::DescriptorSetLayout descriptor_set_layout{};
    vk::Sampler sampler{};
    vk::PipelineLayout pipeline_layout{};
    vk::Pipeline easu_pipeline{};
    vk::Pipeline rcas_pipeline{};
    vk::Extent2D cur_size{0, 0};
    u32 next_image = 0;
    std::vector<Img> images;
};

} // namespace Vulkan::HostPasses
