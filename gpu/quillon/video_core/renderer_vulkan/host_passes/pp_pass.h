#pragma once

// The last pass of a frame: one full-screen triangle into the frame image that samples the
// picture of the earlier steps and encodes it for display with the game's gamma (or passes it
// through unchanged for HDR output). Each combination of settings has its own pipeline, so the
// shader does only the work its frame needs.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
struct Frame;
}

namespace Vulkan::HostPasses {

class PostProcessingPass {
public:
    struct Settings {
        f32 gamma = 1.0f;   ///< 1.0 gives the standard sRGB encoding
        u32 hdr = 0;        ///< non-zero: output the sampled colour unchanged
        u32 srgb_input = 0; ///< non-zero: decode the sampled sRGB colour first
    };

    /// The range the encoding accepts; a gamma outside it (or NaN) would divide by zero or
    /// turn the exponent negative. NaN gives 1.
    static constexpr f32 MinGamma = 0.1f;
    static constexpr f32 MaxGamma = 2.0f;
    static f32 ClampGamma(f32 gamma);

    PostProcessingPass() = default;
    ~PostProcessingPass();
    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    /// Builds the pipelines for colour attachments of `format`, and for an 8-bit UNORM format
    /// also the one that writes linear colour to its sRGB twin.
    void Create(vk::Device device, vk::Format format);

    /// The sRGB format of the same layout as an 8-bit UNORM format; eUndefined for others.
    static vk::Format SrgbTwin(vk::Format format);

    /// Records the pass into the frame's image. The standard encoding (gamma 1, not HDR) of a
    /// frame with an sRGB view is done by that view's store; with gamma 1 an sRGB input's
    /// decoding and the encoding cancel, and its colour is written as sampled. The frame's
    /// image must be in COLOR_ATTACHMENT_OPTIMAL, the input's image (of `input_size`) in
    /// SHADER_READ_ONLY_OPTIMAL, and no rendering open; afterwards the frame's image is in
    /// GENERAL. The input is stretched over the frame with bilinear filtering; an input of the
    /// frame's size is read texel for texel.
    void Render(vk::CommandBuffer cmd, vk::ImageView input, vk::Extent2D input_size,
                const Frame& frame, Settings settings);

private:
    vk::Device device{};
    vk::Pipeline copy_pipeline{};          ///< the sampled colour as it is
    vk::Pipeline srgb_copy_pipeline{};     ///< the same into the sRGB twin format (or null)
    vk::Pipeline encode_pipeline{};        ///< encoded with the game's gamma
    vk::Pipeline decode_encode_pipeline{}; ///< an sRGB input decoded first
    vk::PipelineLayout pipeline_layout{};
    vk::DescriptorSetLayout descriptor_set_layout{};
    vk::Sampler linear_sampler{};
    vk::Sampler nearest_sampler{};
};

} // namespace Vulkan::HostPasses
