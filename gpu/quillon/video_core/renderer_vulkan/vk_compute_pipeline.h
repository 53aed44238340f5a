#pragma once

// Compute pipelines: the Vulkan compute pipeline of one guest compute shader permutation.

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"

namespace Vulkan {

/// The permutation hash of the compute program.
using ComputePipelineKey = u64;

class ComputePipeline : public Pipeline {
public:
    /// A compute pipeline's stored form adds nothing.
    struct SerializationSupport {};

    ComputePipeline(const Instance& instance, const PipelineCaps& caps, Scheduler& scheduler,
                    DescriptorHeap& desc_heap, const Shader::Profile& profile,
                    vk::PipelineCache pipeline_cache, ComputePipelineKey key,
                    const Shader::Info& info, vk::ShaderModule module,
                    SerializationSupport& support, bool preloading);
    ~ComputePipeline() override;

    [[nodiscard]] ComputePipelineKey GetKey() const {
        return key;
    }
    /// Points the pipeline at another description of the same shader (the description must
    /// outlive the pipeline).
    void SetInfo(const Shader::Info& info) {
        stages[5] = &info;
    }

private:
    ComputePipelineKey key;
};

} // namespace Vulkan
