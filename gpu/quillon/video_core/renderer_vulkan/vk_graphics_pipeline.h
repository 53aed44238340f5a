#pragma once

// Graphics pipelines: one Vulkan pipeline per graphics key (the register state that shapes fixed
// pipeline state, condensed into 352 bytes) and the modules of its stages. Everything the console
// changes per draw is dynamic state. Rectangle and quad lists get generated tessellation stages,
// and a draw whose clip distances the fragment stage must honour without a fragment program gets
// a generated discard stage.

#include <array>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

class GraphicsPipeline : public Pipeline {
public:
    static constexpr u32 MaxVertexAttributes = 32;
    static constexpr u32 MaxColorAttachments = 8;

    template <typename T>
    using AttributeList = boost::container::static_vector<T, MaxVertexAttributes>;

    /// What a fresh build computes from live guest state and a rebuild from the disk cache takes
    /// back: the vertex input, the multisample state and the generated stages' SPIR-V.
    struct SerializationSupport {
        AttributeList<vk::VertexInputAttributeDescription> vertex_attributes;
        AttributeList<vk::VertexInputBindingDescription> vertex_bindings;
        AttributeList<vk::VertexInputBindingDivisorDescriptionEXT> vertex_divisors;
        vk::PipelineMultisampleStateCreateInfo multisample_state{};
        std::vector<u32> aux_tcs_spirv;
        std::vector<u32> aux_tes_spirv;
        std::vector<u32> discard_fs_spirv;
    };

    GraphicsPipeline(const Instance& instance, const PipelineCaps& caps, Scheduler& scheduler,
                     DescriptorHeap& desc_heap, const Shader::Profile& profile,
                     const GraphicsPipelineKey& key, vk::PipelineCache pipeline_cache,
                     std::span<const Shader::Info* const, MaxStages> infos,
                     std::span<const Shader::RuntimeInfo, MaxStages> runtime_infos,
                     std::optional<Shader::Gcn::FetchShaderData> fetch_shader,
                     std::span<const vk::ShaderModule, MaxStages> modules,
                     SerializationSupport& support, bool preloading);
    ~GraphicsPipeline() override;

    [[nodiscard]] const GraphicsPipelineKey& GetKey() const {
        return key;
    }
    [[nodiscard]] const std::optional<Shader::Gcn::FetchShaderData>& GetFetchShader() const {
        return fetch_shader;
    }

    /// Appends the vertex input of the current draw: one binding per attribute, numbered by its
    /// semantic, with its format, stride and input rate. `Attribute` and `Binding` are the core
    /// descriptions or those of dynamic vertex input.
    template <typename Attribute, typename Binding>
    void GetVertexInputs(AttributeList<Attribute>& attributes, AttributeList<Binding>& bindings,
                         AttributeList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         AttributeList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                         u32 step_rate_1) const;

    /// The blend state of attachment `i` of a key (MIN and MAX rewrites, the scaled min/max
    /// emulation and the alpha-less target fix-up applied).
    static vk::PipelineColorBlendAttachmentState
    BlendAttachmentState(const GraphicsPipelineKey& key, u32 i, bool dynamic_write_mask);

private:
    void BuildDescSetLayout(bool preloading);

    GraphicsPipelineKey key;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
};

} // namespace Vulkan
