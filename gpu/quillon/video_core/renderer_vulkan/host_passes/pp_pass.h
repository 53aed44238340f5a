#pragma once

// The last pass of a frame: one full-screen triangle into the frame image that samples the
// picture of the earlier steps and encodes it for display with the game's gamma (or passes it
// through unchanged for HDR output).

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    /// The fragment shader's push constants (12 bytes).
    struct Settings {
        f32 gamma = 1.0f;   ///< 1.0 gives the standard sRGB encoding
        u32 hdr = 0;        ///< non-zero: output the sampled colour unchanged
        u32 srgb_input = 0; ///< non-zero: decode the sampled sRGB colour first
    };
    static_assert(sizeof(Settings) == 12);

    /// The range the encoding accepts; a gamma outside it (or NaN) would divide by zero or
    /// turn the exponent negative. NaN gives 1.
    static constexpr f32 MinGamma = 0.1f;
    static constexpr f32 MaxGamma = 2.0f;
    static f32 ClampGamma(f32 gamma);

    PostProcessingPass() = default;
    ~PostProcessingPass();
    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    /// Builds the pipeline for colour attachments of `format`, and for an 8-bit UNORM format
    /// also the one that writes linear colour to its sRGB twin.
    void Create(vk::Device device, vk::Format format);

    /// The sRGB format of the same layout as an 8-bit UNORM format; eUndefined for others.
    static vk::Format SrgbTwin(vk::Format format);

    /// Records the pass into the frame's image. The standard encoding (gamma 1, not HDR) of a
    /// frame with an sRGB view is done by that view's store. The frame's image must be in
    /// COLOR_ATTACHMENT_OPTIMAL, the input's image in SHADER_READ_ONLY_OPTIMAL, and no rendering
    /// open; afterwards the frame's image is in GENERAL. The input is stretched over the frame.
    void Render(vk::CommandBuffer cmd, vk::ImageView input, const Frame& frame, Settings settings);

private:
    vk::Device device{};
    vk::Pipeline pipeline{};
    vk::Pipeline srgb_pipeline{}; ///< linear output into the sRGB twin format (or null)
    vk::PipelineLayout pipeline_layout{};
    vk::DescriptorSetLayout descriptor_set_layout{};
    vk::Sampler sampler{};
};

} // namespace Vulkan::HostPasses
