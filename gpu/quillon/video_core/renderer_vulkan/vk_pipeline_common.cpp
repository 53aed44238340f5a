/*
 * Takes the device facts the pipelines read, masks some of them off, and binds a pipeline's
 * per-draw or per-dispatch resources through the scheduler. FromInstance reads extension flags,
 * enabled core features and limits once, and Without returns a copy with the flags named by Hide
 * bits cleared. BindResources records the push constants first. It then either pushes descriptors,
 * at once or from copies placed in the record chunk when recording is deferred, or commits a heap
 * set, updates it and binds it. The destructor destroys whichever of the three handles were
 * created.
 */
#include "video_core/renderer_vulkan/vk_pipeline_common.h"

#include <cstring>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

// Two facts are combined: colour-write-mask dynamic state needs both the extended-dynamic-state-3
// extension and its feature bit, and subgroup_size_64 needs subgroup size control and a largest
// subgroup size of at least 64, so a device whose largest size is 32 gets false.
PipelineCaps PipelineCaps::FromInstance(const Instance& instance) {
    const DeviceExtensionFlags& flags = instance.GetExtensionFlags();
    const vk::PhysicalDeviceFeatures& features = instance.GetEnabledCoreFeatures();
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    PipelineCaps caps;
    caps.vertex_input_dynamic = flags.has_ext_vertex_input_dynamic_state;
    caps.extended_dynamic_state3 = flags.has_ext_extended_dynamic_state3;
    caps.color_write_mask_dynamic =
        flags.has_ext_extended_dynamic_state3 &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    caps.depth_clip_control = flags.has_ext_depth_clip_control;
    caps.depth_clip_enable = flags.has_ext_depth_clip_enable;
    caps.provoking_vertex = flags.has_ext_provoking_vertex;
    caps.nv_mixed_samples = flags.has_nv_framebuffer_mixed_samples;
    caps.amd_mixed_samples = flags.has_amd_mixed_attachment_samples;
    caps.tessellation = features.tessellationShader;
    caps.geometry = features.geometryShader;
    caps.logic_op = features.logicOp;
    caps.depth_bounds = features.depthBounds;
    caps.subgroup_size_64 = instance.GetVulkan13Features().subgroupSizeControl &&
                            instance.GetVulkan13Properties().maxSubgroupSize >= 64;
    caps.max_push_descriptors = instance.GetPushDescriptorProperties().maxPushDescriptors;
    caps.color_sample_counts = limits.framebufferColorSampleCounts;
    caps.depth_sample_counts = limits.framebufferDepthSampleCounts;
    caps.stencil_sample_counts = limits.framebufferStencilSampleCounts;
    return caps;
}

// Hiding extended dynamic state 3 also clears color_write_mask_dynamic, which depends on it.
// Hiding mixed samples clears both the NV and AMD flags. Bits outside the Hide values are ignored,
// and depth bounds, push-descriptor counts and sample counts are never hidden.
PipelineCaps PipelineCaps::Without(u32 hide) const {
    PipelineCaps caps = *this;
    if (hide & HideVertexInputDynamic) {
        caps.vertex_input_dynamic = false;
    }
    if (hide & HideExtendedDynamicState3) {
        caps.extended_dynamic_state3 = false;
        caps.color_write_mask_dynamic = false;
    }
    if (hide & HideDepthClipControl) {
        caps.depth_clip_control = false;
    }
    if (hide & HideDepthClipEnable) {
        caps.depth_clip_enable = false;
    }
    if (hide & HideSubgroupSizeControl) {
        caps.subgroup_size_64 = false;
    }
    if (hide & HideProvokingVertex) {
        caps.provoking_vertex = false;
    }
    if (hide & HideMixedSamples) {
        caps.nv_mixed_samples = false;
        caps.amd_mixed_samples = false;
    }
    if (hide & HideLogicOp) {
        caps.logic_op = false;
    }
    if (hide & HideTessellation) {
        caps.tessellation = false;
    }
    if (hide & HideGeometry) {
        caps.geometry = false;
    }
    return caps;
}

Pipeline::Pipeline(const Instance& instance_, const PipelineCaps& caps_, Scheduler& scheduler_,
                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_, vk::PipelineCache,
                   bool is_compute_)
    : instance{instance_}, caps{caps_}, scheduler{scheduler_}, desc_heap{desc_heap_},
      profile{profile_}, is_compute{is_compute_} {}

// Each handle is destroyed only when non-null, so a pipeline whose handles were not all created
// can still be destroyed.
Pipeline::~Pipeline() {
    const vk::Device device = instance.GetDevice();
    if (desc_layout) {
        device.destroyDescriptorSetLayout(desc_layout);
    }
    if (pipeline_layout) {
        device.destroyPipelineLayout(pipeline_layout);
    }
    if (pipeline) {
        device.destroyPipeline(pipeline);
    }
}

namespace {

/// The push-constant command: the 128 bytes travel inside the command.
struct PushConstantsCommand {
    vk::PipelineLayout layout;
    u32 stage_mask;
    std::array<u8, Pipeline::PushConstantSize> data;

    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.pushConstants(layout, static_cast<vk::ShaderStageFlags>(stage_mask), 0,
                             static_cast<u32>(data.size()), data.data());
    }
};

// Holds only a pointer to the writes, so they must outlive the command; BindResources either runs
// it at once or points it at copies in the record chunk.
struct PushDescriptorCommand {
    u32 bind_point;
    vk::PipelineLayout layout;
    const vk::WriteDescriptorSet* writes;
    u32 count;

    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.pushDescriptorSetKHR(static_cast<vk::PipelineBindPoint>(bind_point), layout, 0,
                                    count, writes);
    }
};

// Binds the single set at set 0 with no dynamic offsets.
struct BindDescriptorSetCommand {
    u32 bind_point;
    vk::PipelineLayout layout;
    vk::DescriptorSet set;

    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.bindDescriptorSets(static_cast<vk::PipelineBindPoint>(bind_point), layout, 0, 1,
                                  &set, 0, nullptr);
    }
};

} // namespace

// Covers the copied write array plus 64 bytes, and per write 56 bytes per descriptor (room for a
// buffer info, an image info and a texel view) plus 32 for the per-copy slack. For example, two
// writes of three descriptors each, with 64-byte writes, need 128 + 64 + 2 × (168 + 32) = 592
// bytes.
u64 PushDescriptorRecordBytes(std::span<const vk::WriteDescriptorSet> writes) {
    u64 bytes = writes.size_bytes() + 64;
    for (const vk::WriteDescriptorSet& write : writes) {
        bytes += u64{write.descriptorCount} * 56 + 32;
    }
    return bytes;
}

void Pipeline::BindResources(std::span<vk::WriteDescriptorSet> writes,
                             const Shader::PushData& push_data) const {
    static_assert(sizeof(Shader::PushData) == PushConstantSize);
    // The values match Vulkan: bind point 0 is graphics and 1 is compute; stage mask 31 covers the
    // five graphics stage bits and 32 is the compute stage bit.
    const u32 bind_point = is_compute ? 1 : 0;
    const u32 stage_mask = 31 + (is_compute ? 1 : 0);

    // Push constants are recorded on every call, even with no writes, and always before the
    // descriptors.
    PushConstantsCommand push{.layout = pipeline_layout, .stage_mask = stage_mask, .data = {}};
    std::memcpy(push.data.data(), &push_data, sizeof(push_data));
    scheduler.Record(push);

    // With no writes no descriptor set is pushed or bound.
    if (writes.empty()) {
        return;
    }
    const u32 count = static_cast<u32>(writes.size());
    if (uses_push_descriptors) {
        if (!scheduler.IsRecordingDeferred()) {
            // Runs now (after a sync when direct recording is forced), while the caller's list
            // is still valid.
            scheduler.Record(
                PushDescriptorCommand{bind_point, pipeline_layout, writes.data(), count});
            return;
        }
        // The command runs later: copy the writes and everything they point at into the chunk.
        // The first reservation covers every copy, so all of them land in one chunk.
        scheduler.ReserveRecordData(PushDescriptorRecordBytes(writes));
        scheduler.ReserveRecordData(writes.size_bytes() + 8);
        auto* copies = static_cast<vk::WriteDescriptorSet*>(
            const_cast<void*>(scheduler.PlaceRecordData(writes.data(), writes.size_bytes())));
        // Each copy is patched in place so that its info pointers refer into the chunk. Writes
        // with a zero count keep their original pointers, since nothing is read through them.
        for (vk::WriteDescriptorSet& write : std::span{copies, writes.size()}) {
            if (write.descriptorCount == 0) {
                continue;
            }
            const u64 n = write.descriptorCount;
            if (write.pBufferInfo != nullptr) {
                const u64 bytes = n * sizeof(vk::DescriptorBufferInfo);
                scheduler.ReserveRecordData(bytes + 8);
                write.pBufferInfo = static_cast<const vk::DescriptorBufferInfo*>(
                    scheduler.PlaceRecordData(write.pBufferInfo, bytes));
            }
            if (write.pImageInfo != nullptr) {
                const u64 bytes = n * sizeof(vk::DescriptorImageInfo);
                scheduler.ReserveRecordData(bytes + 8);
                write.pImageInfo = static_cast<const vk::DescriptorImageInfo*>(
                    scheduler.PlaceRecordData(write.pImageInfo, bytes));
            }
            if (write.pTexelBufferView != nullptr) {
                const u64 bytes = n * sizeof(vk::BufferView);
                scheduler.ReserveRecordData(bytes + 8);
                write.pTexelBufferView = static_cast<const vk::BufferView*>(
                    scheduler.PlaceRecordData(write.pTexelBufferView, bytes));
            }
        }
        scheduler.Record(PushDescriptorCommand{bind_point, pipeline_layout, copies, count});
        return;
    }

    // A set is committed from the heap for this layout, and every write in the caller's list is
    // pointed at it. The set is then updated on the device immediately, before the bind is
    // recorded.
    const vk::DescriptorSet set = desc_heap.Commit(desc_layout);
    for (vk::WriteDescriptorSet& write : writes) {
        write.dstSet = set;
    }
    instance.GetDevice().updateDescriptorSets(count, writes.data(), 0, nullptr);
    scheduler.Record(BindDescriptorSetCommand{bind_point, pipeline_layout, set});
}

// Stages are visited in array order and null ones are skipped. Names are joined with commas, so a
// fragment and a vertex stage give "fragname,vertname", and a pipeline with no stages gives an
// empty string.
std::string Pipeline::GetDebugString() const {
    std::string text;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        const std::string name = ShaderName(static_cast<u32>(info->stage), info->pgm_hash);
        text = text.empty() ? name : fmt::format("{},{}", text, name);
    }
    return text;
}

} // namespace Vulkan
