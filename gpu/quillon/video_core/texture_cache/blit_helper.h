#pragma once

// Image copies between sample counts, and colour into multisampled depth, done with a draw.

#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

/// The Vulkan flag of a sample count of 1, 2, 4, 8 or 16; any other count stops.
[[nodiscard]] vk::SampleCountFlagBits ToSampleCount(u32 num_samples);

class BlitHelper {
public:
    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    /// Writes channel s of each texel of the single-sampled colour `source` as the depth of sample
    /// s of `dest` (`num_samples` samples). The source must be in the shader-read-only layout and
    /// the destination in the depth-attachment layout; level 0, layer 0 only.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                   vk::Format src_pixel_format, vk::Format dst_pixel_format,
                                   vk::Image source, vk::Image dest);

    /// Redraws `source` (multisampled when `src_msaa`) into `dest` of `num_samples` samples and the
    /// same format: sample by sample from a multisampled source, else every sample gets the texel.
    /// The source must be in the shader-read-only layout and the destination in the
    /// colour-attachment layout; level 0, layer 0 only.
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format pixel_format,
                             bool src_msaa, vk::Image source, vk::Image dest);

    [[nodiscard]] size_t NumColorToMsDepthPipelines() const {
        return color_to_ms_depth_pipelines.size();
    }
    [[nodiscard]] size_t NumMsCopyPipelines() const {
        return ms_copy_pipelines.size();
    }

    struct MsPipelineKey {
        u32 num_samples;
        vk::Format attachment_format;
        bool src_msaa;
        bool operator==(const MsPipelineKey&) const = default;
    };

private:
    vk::Pipeline CreateColorToMSDepthPipeline(const MsPipelineKey& key);
    vk::Pipeline CreateMsCopyPipeline(const MsPipelineKey& key);
    vk::Pipeline CreatePipeline(const MsPipelineKey& key, bool to_depth);
    void Draw(u32 width, u32 height, vk::ImageView source_view, vk::Pipeline pipeline);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::DescriptorSetLayout single_texture_descriptor_set_layout{};
    vk::PipelineLayout single_texture_pl_layout{};
    vk::ShaderModule fs_tri_vertex{};
    vk::ShaderModule color_to_ms_depth_frag{};
    vk::ShaderModule src_msaa_copy_frag{};
    vk::ShaderModule src_non_msaa_copy_frag{};
    std::vector<std::pair<MsPipelineKey, vk::Pipeline>> color_to_ms_depth_pipelines;
    std::vector<std::pair<MsPipelineKey, vk::Pipeline>> ms_copy_pipelines;
};

} // namespace VideoCore
