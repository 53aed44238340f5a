/*
 * Builds the Vulkan compute pipeline for one guest compute shader. The shader's resource bindings
 * become a descriptor set layout, which is joined with a compute push-constant range into a
 * pipeline layout. The pipeline is then created from the given module through the pipeline cache.
 * A failed layout always asserts; a failed pipeline asserts too, except while preloading, when it
 * only logs and leaves the handle null.
 */
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_layout_util.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

ComputePipeline::ComputePipeline(const Instance& instance_, const PipelineCaps& caps_,
                                 Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                                 const Shader::Profile& profile_, vk::PipelineCache pipeline_cache,
                                 ComputePipelineKey key_, const Shader::Info& info,
                                 vk::ShaderModule module, SerializationSupport&, bool preloading)
    : Pipeline{instance_, caps_, scheduler_, desc_heap_, profile_, pipeline_cache, true},
      key{key_} {
    const vk::Device device = instance.GetDevice();
    // Slot 5 holds the compute stage's description; SetInfo replaces the same slot.
    stages[5] = &info;
    const std::string debug = GetDebugString();

    // Chained into the stage only when caps.subgroup_size_64 is set, so the shader then runs with
    // 64-wide subgroups.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{
        .requiredSubgroupSize = 64,
    };

    LayoutBindings bindings;
    // AppendStageBindings advances this counter past each binding it assigns, so afterwards it
    // holds the binding count.
    u32 binding = 0;
    AppendStageBindings(info, vk::ShaderStageFlagBits::eCompute, binding, bindings);
    // Push descriptors are used only when the count is strictly below the device limit: 20
    // bindings with a limit of 32 use them, 32 with 32 do not.
    uses_push_descriptors = binding < caps.max_push_descriptors;
    desc_layout = CreateDescriptorSetLayout(device, bindings, uses_push_descriptors,
                                            "Failed to create compute descriptor set layout: {}");

    // One range from offset 0 covers PushConstantSize bytes, visible to the compute stage only.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
        .offset = 0,
        .size = PushConstantSize,
    };
    auto [layout_result, layout] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
        .setLayoutCount = 1,
        .pSetLayouts = &desc_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create compute pipeline layout: {}", ResultName(layout_result));
    pipeline_layout = layout;
    SetObjectName(device, pipeline_layout, "Compute PipelineLayout {}", debug);

    const vk::ComputePipelineCreateInfo pipeline_info{
        .stage =
            vk::PipelineShaderStageCreateInfo{
                .pNext = caps.subgroup_size_64 ? &subgroup_size : nullptr,
                .stage = vk::ShaderStageFlagBits::eCompute,
                .module = module,
                .pName = "main",
            },
        .layout = pipeline_layout,
    };
    auto [result, created] = device.createComputePipeline(pipeline_cache, pipeline_info);
    // Outside preloading the same failure reaches the assertion below instead of this early
    // return.
    if (preloading && result != vk::Result::eSuccess) {
        // A stored pipeline the driver refuses is stale; the handle stays null.
        LOG_WARNING("Render.Vulkan", "Cached compute pipeline {} refused: {}", debug,
                    ResultName(result));
        return;
    }
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compute pipeline: {}",
               ResultName(result));
    pipeline = created;
    SetObjectName(device, pipeline, "Compute Pipeline {}", debug);
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
