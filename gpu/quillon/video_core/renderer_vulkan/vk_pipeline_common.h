#pragma once

// The common base of graphics and compute pipelines: the pipeline, its layout and its one
// descriptor-set layout, the stages' shader descriptions, and the binding of a draw's or
// dispatch's resources through the scheduler.
//
// Binding contract shared with the SPIR-V backend and the rasterizer: one descriptor set, set 0,
// numbered from 0 without gaps over the stages in logical order (fragment, tessellation control,
// tessellation evaluation, vertex, geometry; compute alone) and within a stage over its buffers,
// images (one binding per mip level in mip fallback mode 1) and samplers; one push-constant range
// of 128 bytes at offset 0 holding Shader::PushData.

#include <array>
#include <span>
#include <string>

#include "common/types.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Info;
struct PushData;
} // namespace Shader

namespace Vulkan {

class DescriptorHeap;
class Instance;
class Scheduler;

/// What the pipelines read of the device, taken once from the instance. A copy can hide
/// extensions and features the device has, so that one device runs the paths of devices
/// without them (a hidden extension is simply not used).
struct PipelineCaps {
    enum Hide : u32 {
        HideVertexInputDynamic = 1u << 0,
        HideExtendedDynamicState3 = 1u << 1,
        HideDepthClipControl = 1u << 2,
        HideDepthClipEnable = 1u << 3,
        HideSubgroupSizeControl = 1u << 4,
        HideProvokingVertex = 1u << 5,
        HideMixedSamples = 1u << 6,
        HideLogicOp = 1u << 7,
        HideTessellation = 1u << 8,
        HideGeometry = 1u << 9,
    };

    bool vertex_input_dynamic = false;     ///< dynamic vertex input is used
    bool extended_dynamic_state3 = false;  ///< VK_EXT_extended_dynamic_state3 enabled
    bool color_write_mask_dynamic = false; ///< ... with its colour-write-mask feature
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool provoking_vertex = false;
    bool nv_mixed_samples = false;
    bool amd_mixed_samples = false;
    bool tessellation = false;
    bool geometry = false;
    bool logic_op = false;
    bool depth_bounds = false;
    bool subgroup_size_64 = false; ///< subgroup size control with a largest size of at least 64
    u32 max_push_descriptors = 0;
    vk::SampleCountFlags color_sample_counts{};
    vk::SampleCountFlags depth_sample_counts{};
    vk::SampleCountFlags stencil_sample_counts{};

    static PipelineCaps FromInstance(const Instance& instance);
    /// This device with the extensions and features named by `hide` (Hide bits) left unused.
    [[nodiscard]] PipelineCaps Without(u32 hide) const;
};

class Pipeline {
public:
    /// Logical stages: fragment, tessellation control, tessellation evaluation, vertex,
    /// geometry, compute.
    static constexpr std::size_t MaxStages = 6;
    static constexpr u32 PushConstantSize = 128;

    Pipeline(const Instance& instance, const PipelineCaps& caps, Scheduler& scheduler,
             DescriptorHeap& desc_heap, const Shader::Profile& profile,
             vk::PipelineCache pipeline_cache, bool is_compute);
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    /// Records the push constants and then the descriptor writes of one draw or dispatch. On the
    /// push-descriptor path with deferred recording the writes and their infos are copied into
    /// the record chunk, so the caller may reuse its list at once; on the heap path every write's
    /// destination set is overwritten with a fresh set, updated at once.
    void BindResources(std::span<vk::WriteDescriptorSet> writes,
                       const Shader::PushData& push_data) const;

    /// The names of the pipeline's shaders, fragment first, separated by commas.
    [[nodiscard]] std::string GetDebugString() const;

    [[nodiscard]] vk::Pipeline Handle() const {
        return pipeline;
    }
    [[nodiscard]] vk::PipelineLayout GetLayout() const {
        return pipeline_layout;
    }
    [[nodiscard]] vk::DescriptorSetLayout GetDescriptorSetLayout() const {
        return desc_layout;
    }
    [[nodiscard]] const std::array<const Shader::Info*, MaxStages>& GetStages() const {
        return stages;
    }
    [[nodiscard]] bool UsesPushDescriptors() const {
        return uses_push_descriptors;
    }
    [[nodiscard]] bool IsCompute() const {
        return is_compute;
    }

protected:
    const Instance& instance;
    /// Copies: a pipeline built on a background thread may outlive what it was built from.
    PipelineCaps caps;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    Shader::Profile profile;
    vk::Pipeline pipeline{};
    vk::PipelineLayout pipeline_layout{};
    vk::DescriptorSetLayout desc_layout{};
    std::array<const Shader::Info*, MaxStages> stages{};
    bool uses_push_descriptors = false;
    bool is_compute = false;
};

/// Bytes a deferred push-descriptor bind reserves in the record chunk for these writes.
[[nodiscard]] u64 PushDescriptorRecordBytes(std::span<const vk::WriteDescriptorSet> writes);

} // namespace Vulkan
