// The runtime's pipelines (one per shader slot) and its job queue with the recording of the jobs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/fsr4/fsr4_vk_internal.h"

namespace Fsr4Vk {

namespace {

// Builds one compute pipeline per loaded shader slot from the slot's reflected descriptor
// bindings, checks and queues the jobs handed in through the backend interface, and records them
// into a caller's command buffer. CreateBackendCtx must run first so that the pipeline records
// exist. CreatePipeline maps a pass name to a slot and returns the handle slot + 1, which
// ScheduleJob and RecordJob turn back into the slot. ExecuteJobs needs an open frame slot: it
// records pending uploads, the image transitions and a timestamp, then every queued job in order,
// taking descriptor sets from that slot's pool and 33 queries per slot from the query pool. When
// VT_FSR4_STATS starts with '1' (read once per process), each pipeline build prints the driver's
// statistics.
bool StatsOn() {
    static const bool on = [] {
        const char* v = std::getenv("VT_FSR4_STATS");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

// A record counts as built only when all three handles exist; CreatePipeline, ScheduleJob and
// RecordJob all refuse a slot that is not built.
bool Built(const PipelineRecord& p) {
    return p.pipeline != VK_NULL_HANDLE && p.pipelineLayout != VK_NULL_HANDLE &&
           p.setLayout != VK_NULL_HANDLE;
}

// Destroys whichever handles exist, so a half-built record is handled too. Zeroing the record also
// clears usedBindings and fullLayout and makes Built false, so destroying it again does nothing.
void DestroyRecord(Fsr4VkContext* c, PipelineRecord& p) {
    if (p.pipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(c->device, p.pipeline, c->allocator);
    }
    if (p.pipelineLayout != VK_NULL_HANDLE) {
        vkDestroyPipelineLayout(c->device, p.pipelineLayout, c->allocator);
    }
    if (p.setLayout != VK_NULL_HANDLE) {
        vkDestroyDescriptorSetLayout(c->device, p.setLayout, c->allocator);
    }
    std::memset(&p, 0, sizeof(p));
}

// The entry point is looked up at run time; when the driver does not expose it, nothing is
// printed.
void PrintPipelineStats(Fsr4VkContext* c, uint32_t slot, VkPipeline pipeline) {
    const auto get = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        vkGetDeviceProcAddr(c->device, "vkGetPipelineExecutableStatisticsKHR"));
    if (get == nullptr) {
        return;
    }
    const VkPipelineExecutableInfoKHR info{.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR,
                                           .pipeline = pipeline,
                                           .executableIndex = 0};
    // At most 32 statistics are read. VK_INCOMPLETE means there were more, and count then holds
    // the number actually written, so the loop below stays inside the array.
    VkPipelineExecutableStatisticKHR stats[32];
    uint32_t count = 32;
    for (auto& s : stats) {
        s = {.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR};
    }
    const VkResult r = get(c->device, &info, &count, stats);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        return;
    }
    std::printf("FSR 4 pass %u:", slot);
    for (uint32_t i = 0; i < count; ++i) {
        // Only boolean and 64-bit unsigned statistics are printed; other formats are skipped.
        if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::printf(" %s=%u", stats[i].name, stats[i].value.b32);
        } else if (stats[i].format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::printf(" %s=%llu", stats[i].name,
                        static_cast<unsigned long long>(stats[i].value.u64));
        }
    }
    std::printf("\n");
}

// Steps are reflect, set layout, pipeline layout, module, pipeline. On failure the handles created
// so far stay in the record, and CreateBackendCtx then destroys every record.
VkResult BuildRecord(Fsr4VkContext* c, uint32_t slot) {
    const ShaderSlot& s = c->shaders[slot];
    PipelineRecord& p = c->pipelines[slot];
    // SPIR-V is a stream of 32-bit words, so the byte size must be a non-zero multiple of 4.
    if (s.size < 4 || s.size % 4 != 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    Layout layout;
    VkResult r = ReflectShaderLayout(s.code, s.size, slot, &layout);
    if (r != VK_SUCCESS) {
        return r;
    }
    if (layout.count == 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    // Bindings are put in ascending binding order before the set layout is made from them.
    std::sort(
        layout.bindings, layout.bindings + layout.count,
        [](const ReflectedBinding& a, const ReflectedBinding& b) { return a.binding < b.binding; });
    VkDescriptorSetLayoutBinding bindings[FSR4_BINDINGS];
    for (uint32_t i = 0; i < layout.count; ++i) {
        // Binding 35 gets the context's sampler as an immutable sampler. WriteFullDs therefore
        // never writes it, and its completeness check skips it.
        bindings[i] = {.binding = layout.bindings[i].binding,
                       .descriptorType = layout.bindings[i].type,
                       .descriptorCount = 1,
                       .stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
                       .pImmutableSamplers =
                           layout.bindings[i].binding == 35 ? &c->sampler : nullptr};
    }
    const VkDescriptorSetLayoutCreateInfo sci{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .bindingCount = layout.count,
        .pBindings = bindings};
    // The handle is reset on failure so that DestroyRecord does not pass a stale value to Vulkan.
    if ((r = vkCreateDescriptorSetLayout(c->device, &sci, c->allocator, &p.setLayout)) !=
        VK_SUCCESS) {
        p.setLayout = VK_NULL_HANDLE;
        return r;
    }
    const VkPipelineLayoutCreateInfo pci{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                         .setLayoutCount = 1,
                                         .pSetLayouts = &p.setLayout};
    if ((r = vkCreatePipelineLayout(c->device, &pci, c->allocator, &p.pipelineLayout)) !=
        VK_SUCCESS) {
        p.pipelineLayout = VK_NULL_HANDLE;
        return r;
    }
    const VkShaderModuleCreateInfo mci{
        .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, .codeSize = s.size, .pCode = s.code};
    VkShaderModule module = VK_NULL_HANDLE;
    if ((r = vkCreateShaderModule(c->device, &mci, c->allocator, &module)) != VK_SUCCESS) {
        return r;
    }
    const bool stats = StatsOn();
    const VkComputePipelineCreateInfo cci{
        .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        .flags = stats ? static_cast<VkPipelineCreateFlags>(
                             VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR)
                       : 0u,
        .stage = {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                  .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                  .module = module,
                  .pName = s.entry},
        .layout = p.pipelineLayout};
    r = vkCreateComputePipelines(c->device, VK_NULL_HANDLE, 1, &cci, c->allocator, &p.pipeline);
    // The module is only needed while the pipeline is created, so it is destroyed here whether
    // creation succeeded or not.
    vkDestroyShaderModule(c->device, module, c->allocator);
    if (r != VK_SUCCESS) {
        p.pipeline = VK_NULL_HANDLE;
        return r;
    }
    if (stats) {
        PrintPipelineStats(c, slot, p.pipeline);
    }
    // usedBindings and fullLayout are set only once the pipeline exists; the descriptor writers
    // use them to skip bindings the shader never reads.
    std::memcpy(p.usedBindings, layout.used, sizeof(p.usedBindings));
    // Slot 0 and slots 13 and up use the full layout of textures, scratch buffer and constants
    // (WriteFullDs). Slots 1 to 12 use the four storage-buffer model layout (WriteModelDs).
    p.fullLayout = (slot == 0 || slot >= 13) ? 1u : 0u;
    return VK_SUCCESS;
}

// Kind 1 marks a buffer resource; a negative or out-of-range index yields false.
bool IsBuffer(const Fsr4VkContext* c, int32_t index) {
    return index >= 0 && static_cast<uint32_t>(index) < c->resourceCount &&
           c->resources[index].kind == 1;
}

// Collects descriptor writes for one set. Each write points into images or buffers at the same
// index, so the pointers stay valid until vkUpdateDescriptorSets. written marks the bindings
// covered, for the completeness check. Callers must keep count and every binding below
// FSR4_BINDINGS.
struct Writes {
    VkWriteDescriptorSet w[FSR4_BINDINGS];
    VkDescriptorImageInfo images[FSR4_BINDINGS];
    VkDescriptorBufferInfo buffers[FSR4_BINDINGS];
    uint32_t count = 0;
    uint32_t written[FSR4_BINDINGS]{};

    // No sampler is written, because the only sampler is immutable; images are always described in
    // the general layout.
    void Image(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkImageView view) {
        images[count] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
        w[count] = {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                    .dstSet = set,
                    .dstBinding = binding,
                    .descriptorCount = 1,
                    .descriptorType = type,
                    .pImageInfo = &images[count]};
        written[binding] = 1;
        ++count;
    }
    void Buffer(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                VkDeviceSize offset, VkDeviceSize range) {
        buffers[count] = {buffer, offset, range};
        w[count] = {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                    .dstSet = set,
                    .dstBinding = binding,
                    .descriptorCount = 1,
                    .descriptorType = type,
                    .pBufferInfo = &buffers[count]};
        written[binding] = 1;
        ++count;
    }
};

// Binding map: read texture j goes to binding j (0 to 20), write texture j to binding 21 + j (21
// to 33), the scratch buffer to 32, constant blocks 0 and 1 to bindings 43 and 34, and the sampler
// sits at 35.
Fsr4ErrorCode WriteFullDs(Fsr4VkContext* c, uint32_t slot, const PipelineRecord& p,
                          const Fsr4ComputeJob& job, VkDescriptorSet set) {
    const Fsr4PipelineState& st = job.state;
    // These limits keep every binding inside the map. For example, 21 read textures reach binding
    // 20, and 13 write textures reach 21 + 12 = 33. Read buffers have no binding here, so any read
    // buffer is refused.
    if (st.readTextureCount > 21 || st.writeTextureCount > 13 || st.readBufferCount != 0 ||
        st.writeBufferCount > 1 || st.constantBufferCount > 2 || set == VK_NULL_HANDLE) {
        return FSR4_ERROR_OUT_OF_RANGE;
    }
    Writes w;
    // Accepts only an image record with a view. An owned image always passes; a registered image
    // also needs the given state bit in its caller state.
    auto image_ok = [&](int32_t index, uint32_t bit) {
        if (index < 0 || static_cast<uint32_t>(index) >= c->resourceCount) {
            return false;
        }
        const ResourceRecord& r = c->resources[index];
        return r.kind == 2 && r.view != VK_NULL_HANDLE && (!r.registered || (r.callerState & bit));
    };
    for (uint32_t j = 0; j < st.readTextureCount; ++j) {
        const int32_t index = job.readTextures[j];
        // A negative index or a binding the shader does not use is skipped here. A used binding
        // left empty is caught by the check after the loops.
        if (index < 0 || !p.usedBindings[j]) {
            continue;
        }
        if (!image_ok(index, FSR4_STATE_COMPUTE_READ)) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        w.Image(set, j, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, c->resources[index].view);
    }
    for (uint32_t j = 0; j < st.writeTextureCount; ++j) {
        const int32_t index = job.writeTextures[j];
        const uint32_t binding = 21 + j;
        // Binding 32 holds the scratch buffer except in the sharpen pass.
        if (index < 0 || !p.usedBindings[binding] || (binding == 32 && slot != 14)) {
            continue;
        }
        if (!image_ok(index, FSR4_STATE_UNORDERED_ACCESS)) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        w.Image(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, c->resources[index].view);
    }
    if (st.writeBufferCount == 1) {
        const int32_t index = job.writeBuffers[0];
        // Only a single write buffer bound at the caller's slot 11 is accepted as the scratch
        // buffer.
        if (!IsBuffer(c, index) || st.writeBuffer0Slot != 11) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        if (p.usedBindings[32]) {
            w.Buffer(set, 32, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, c->resources[index].buffer, 0,
                     VK_WHOLE_SIZE);
        }
    }
    const uint32_t block_bindings[2] = {43, 34};
    for (uint32_t b = 0; b < st.constantBufferCount; ++b) {
        const Fsr4ConstantAllocation& a = job.constants[b];
        if (!p.usedBindings[block_bindings[b]]) {
            continue;
        }
        // The block must be non-empty and lie inside the constant ring; for example, offset 256
        // with size 64 needs a ring of at least 320 bytes.
        if (a.offset > FSR4_CONSTANT_RING_SIZE || a.size == 0 ||
            a.offset + a.size > FSR4_CONSTANT_RING_SIZE) {
            return FSR4_ERROR_INVALID_SIZE;
        }
        w.Buffer(set, block_bindings[b], VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, c->ringBuffer, a.offset,
                 a.size);
    }
    // Every binding the shader uses must now be written, except the immutable sampler at 35;
    // otherwise the dispatch would run with an unwritten descriptor.
    for (uint32_t b = 0; b < FSR4_BINDINGS; ++b) {
        if (b != 35 && p.usedBindings[b] && !w.written[b]) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
    }
    if (w.count == 0) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    vkUpdateDescriptorSets(c->device, w.count, w.w, 0, nullptr);
    return FSR4_OK;
}

// Model passes take exactly two read buffers and two write buffers, bound in order to bindings 0
// to 3 as whole storage buffers. Bindings the shader does not use are skipped without checking
// their source.
Fsr4ErrorCode WriteModelDs(Fsr4VkContext* c, const PipelineRecord& p, const Fsr4ComputeJob& job,
                           VkDescriptorSet set) {
    if (job.state.readBufferCount != 2 || job.state.writeBufferCount != 2) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    const int32_t sources[4] = {job.readBuffers[0], job.readBuffers[1], job.writeBuffers[0],
                                job.writeBuffers[1]};
    Writes w;
    for (uint32_t b = 0; b < 4; ++b) {
        if (!p.usedBindings[b]) {
            continue;
        }
        if (!IsBuffer(c, sources[b])) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        w.Buffer(set, b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, c->resources[sources[b]].buffer, 0,
                 VK_WHOLE_SIZE);
    }
    if (w.count == 0) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    vkUpdateDescriptorSets(c->device, w.count, w.w, 0, nullptr);
    return FSR4_OK;
}

/// A colour image barrier to the general layout for compute-shader reads and writes.
VkImageMemoryBarrier ImageBarrierOf(VkImage image, VkImageLayout from, VkAccessFlags access) {
    // The barrier covers only mip 0 and layer 0 of the colour aspect.
    return {.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
            .srcAccessMask = access,
            .dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
            .oldLayout = from,
            .newLayout = VK_IMAGE_LAYOUT_GENERAL,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
}

// Recorded after every dispatch, so each job sees the shader writes of the job before it, both for
// reading and for writing.
void ComputeBarrier(VkCommandBuffer cmd) {
    const VkMemoryBarrier b{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                            .srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT,
                            .dstAccessMask =
                                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
}

Fsr4ErrorCode RecordJob(Fsr4VkContext* c, VkCommandBuffer cmd, const Fsr4GpuJob& job,
                        uint32_t slot_index) {
    switch (job.jobType) {
    case FSR4_JOB_COMPUTE: {
        const uint64_t handle = job.compute.state.pipeline;
        // Handle 0 means no pipeline, so valid handles run from 1 to FSR4_SHADER_SLOTS.
        if (handle < 1 || handle > FSR4_SHADER_SLOTS) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        const uint32_t slot = static_cast<uint32_t>(handle - 1);
        const PipelineRecord& p = c->pipelines[slot];
        if (!Built(p)) {
            return FSR4_ERROR_BACKEND_API_ERROR;
        }
        const VkDescriptorSetAllocateInfo ai{.sType =
                                                 VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                             .descriptorPool = c->pools[slot_index],
                                             .descriptorSetCount = 1,
                                             .pSetLayouts = &p.setLayout};
        VkDescriptorSet set = VK_NULL_HANDLE;
        // Each compute job takes a fresh set from the open frame slot's pool; nothing here frees
        // it.
        if (vkAllocateDescriptorSets(c->device, &ai, &set) != VK_SUCCESS) {
            return FSR4_ERROR_BACKEND_API_ERROR;
        }
        const Fsr4ErrorCode e = p.fullLayout ? WriteFullDs(c, slot, p, job.compute, set)
                                             : WriteModelDs(c, p, job.compute, set);
        if (e != FSR4_OK) {
            return e;
        }
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipelineLayout, 0, 1, &set,
                                0, nullptr);
        vkCmdDispatch(cmd, job.compute.dispatch[0], job.compute.dispatch[1],
                      job.compute.dispatch[2]);
        // Up to 32 jobs per frame slot get a timestamp after their dispatch, at query slot_index *
        // 33 + 1 + n, just after the frame's first timestamp. For example, frame slot 2 and its
        // third job (n = 2) use query 66 + 1 + 2 = 69. profiledSlots notes which pipeline slot
        // each timestamp follows.
        uint32_t& n = c->profiledCount[slot_index];
        if (c->queryPool != VK_NULL_HANDLE && n < 32) {
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, c->queryPool,
                                slot_index * 33 + 1 + n);
            c->profiledSlots[slot_index][n++] = slot;
        }
        ComputeBarrier(cmd);
        return FSR4_OK;
    }
    case FSR4_JOB_COPY: {
        const Fsr4CopyJob& j = job.copy;
        // Only the buffer kind is checked here; offsets and size were checked when the job was
        // scheduled.
        if (!IsBuffer(c, static_cast<int32_t>(j.source)) ||
            !IsBuffer(c, static_cast<int32_t>(j.destination))) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        const VkBufferCopy region{j.sourceOffset, j.destinationOffset, j.size};
        vkCmdCopyBuffer(cmd, c->resources[j.source].buffer, c->resources[j.destination].buffer, 1,
                        &region);
        return FSR4_OK;
    }
    case FSR4_JOB_CLEAR: {
        if (job.clear.target >= c->resourceCount) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        const ResourceRecord& r = c->resources[job.clear.target];
        // A buffer is filled with zero over its whole size; the clear colour is not used for
        // buffers.
        if (r.kind == 1 && r.buffer != VK_NULL_HANDLE) {
            vkCmdFillBuffer(cmd, r.buffer, 0, VK_WHOLE_SIZE, 0);
            return FSR4_OK;
        }
        if (r.kind != 2 || r.image == VK_NULL_HANDLE) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        // The image is expected in the general layout. It moves to transfer-destination for the
        // clear and back to general, with compute work ordered on both sides.
        ImgBarrier(cmd, r.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkClearColorValue color{};
        // All four float components are copied, so the colour is always read as floats.
        std::memcpy(color.float32, job.clear.color, sizeof(color.float32));
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
        ImgBarrier(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                   VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        return FSR4_OK;
    }
    default:
        return FSR4_ERROR_INVALID_ENUM;
    }
}

} // namespace

// Runs over every record, built or not, since DestroyRecord skips missing handles.
void DestroyPipelines(Fsr4VkContext* c) {
    for (PipelineRecord& p : c->pipelines) {
        DestroyRecord(c, p);
    }
}

// Only effect 22 is accepted. Slots 0 to 13 must have code; later slots are built only if present.
// If any build fails, every record is destroyed, including the ones already built. The context id
// is always 0.
Fsr4ErrorCode CreateBackendCtx(Fsr4BackendInterface* iface, uint32_t effect, const void*,
                               uint32_t* id) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || effect != 22 || id == nullptr) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    for (uint32_t s = 0; s < 14; ++s) {
        if (c->shaders[s].code == nullptr) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
    }
    for (uint32_t s = 0; s < FSR4_SHADER_SLOTS; ++s) {
        if (c->shaders[s].code == nullptr) {
            continue;
        }
        if (BuildRecord(c, s) != VK_SUCCESS) {
            DestroyPipelines(c);
            c->jobCount = 0;
            return FSR4_ERROR_BACKEND_API_ERROR;
        }
    }
    *id = 0;
    c->jobCount = 0;
    return FSR4_OK;
}

// Waits for the device to go idle before destroying anything. If the wait fails, only the job
// queue is emptied and nothing is destroyed.
Fsr4ErrorCode DestroyBackendCtx(Fsr4BackendInterface* iface, uint32_t) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    if (vkDeviceWaitIdle(c->device) != VK_SUCCESS) {
        c->jobCount = 0;
        return FSR4_ERROR_BACKEND_API_ERROR;
    }
    DestroyPipelines(c);
    for (uint32_t i = 0; i < c->resourceCount; ++i) {
        DestroyResource(c, c->resources[i]);
    }
    c->resourceCount = 0;
    DestroyUploads(c);
    c->jobCount = 0;
    Fsr4ErrorCode result = FSR4_OK;
    // Pools are reset, not destroyed. A failed reset is remembered in the result, but the
    // remaining pools are still reset.
    for (VkDescriptorPool p : c->pools) {
        if (p != VK_NULL_HANDLE && vkResetDescriptorPool(c->device, p, 0) != VK_SUCCESS) {
            result = FSR4_ERROR_BACKEND_API_ERROR;
        }
    }
    for (FrameSlot& s : c->slots) {
        s = {};
    }
    // With no open slot, ExecuteJobs refuses to record until a frame is opened again.
    c->openSlot = -1;
    return result;
}

Fsr4ErrorCode CreatePipeline(Fsr4BackendInterface* iface, const Fsr4PipelineShape* shape,
                             const Fsr4PassRecord* pass, const void*, Fsr4PipelineState* out) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || pass == nullptr || out == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    // The slot by name: PRE, POST, RCAS, SPD, or the number the name ends in.
    char name[128]{};
    uint32_t len = 0;
    if (pass->name != nullptr) {
        for (; len + 1 < sizeof(name) && pass->name[len] != 0; ++len) {
            const wchar_t ch = pass->name[len];
            name[len] = ch < 128 ? static_cast<char>(ch) : '?';
        }
    }
    uint32_t slot;
    // The keywords are tested in this order, so a name containing both PRE and POST maps to slot
    // 0.
    if (std::strstr(name, "PRE") != nullptr) {
        slot = 0;
    } else if (std::strstr(name, "POST") != nullptr) {
        slot = 13;
    } else if (std::strstr(name, "RCAS") != nullptr) {
        slot = 14;
    } else if (std::strstr(name, "SPD") != nullptr) {
        slot = 15;
    } else if (len > 0 && name[len - 1] >= '0' && name[len - 1] <= '9') {
        uint32_t start = len;
        while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') {
            --start;
        }
        slot = static_cast<uint32_t>(std::min(std::strtoul(name + start, nullptr, 10), 1000ul));
    } else {
        slot = pass->passIndex;
    }
    if (slot > 15) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    if (c->shaders[slot].code == nullptr || !Built(c->pipelines[slot])) {
        return FSR4_ERROR_BACKEND_API_ERROR;
    }
    *out = {};
    // The handle is the slot plus one, so a zeroed state never names slot 0.
    out->pipeline = slot + 1;
    if (shape != nullptr) {
        // Words 3 to 7 of the shape give the resource counts that WriteFullDs later checks.
        out->constantBufferCount = shape->words[3];
        out->readTextureCount = shape->words[4];
        out->writeTextureCount = shape->words[5];
        out->readBufferCount = shape->words[6];
        out->writeBufferCount = shape->words[7];
    } else {
        // Without a shape, the counts match what WriteModelDs demands: two read and two write
        // buffers.
        out->readBufferCount = 2;
        out->writeBufferCount = 2;
    }
    return FSR4_OK;
}

// Only the handle is cleared; the pipeline objects live until DestroyPipelines.
Fsr4ErrorCode DestroyPipeline(Fsr4BackendInterface* iface, Fsr4PipelineState* state) {
    if (Ctx(iface) == nullptr || state == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    state->pipeline = 0;
    return FSR4_OK;
}

Fsr4ErrorCode ScheduleJob(Fsr4BackendInterface* iface, const Fsr4GpuJob* job) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || job == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    switch (job->jobType) {
    case FSR4_JOB_COMPUTE: {
        const Fsr4ComputeJob& j = job->compute;
        const uint64_t h = j.state.pipeline;
        // The pipeline must be built and every dispatch dimension must be non-zero; the same
        // checks are partly repeated when the job is recorded.
        if (h < 1 || h > FSR4_SHADER_SLOTS || c->shaders[h - 1].code == nullptr ||
            !Built(c->pipelines[h - 1]) || j.dispatch[0] == 0 || j.dispatch[1] == 0 ||
            j.dispatch[2] == 0) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FSR4_JOB_COPY: {
        const Fsr4CopyJob& j = job->copy;
        // Both ends must be buffers and the range must fit each buffer. The offsets are widened to
        // 64 bits before adding. For example, with a 256-byte buffer, offset 200 and size 64 give
        // 264, which is refused.
        if (j.source >= c->resourceCount || j.destination >= c->resourceCount ||
            c->resources[j.source].kind != 1 || c->resources[j.destination].kind != 1 ||
            j.size == 0 ||
            static_cast<uint64_t>(j.sourceOffset) + j.size > c->resources[j.source].bufferSize ||
            static_cast<uint64_t>(j.destinationOffset) + j.size >
                c->resources[j.destination].bufferSize) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        break;
    }
    case FSR4_JOB_CLEAR:
        // Kind 0 marks an empty resource record, which cannot be cleared.
        if (job->clear.target >= c->resourceCount || c->resources[job->clear.target].kind == 0) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        break;
    default:
        return FSR4_ERROR_INVALID_ENUM;
    }
    // When the queue is full the job is refused and the queue stays as it is.
    if (c->jobCount >= FSR4_MAX_JOBS) {
        return FSR4_ERROR_OUT_OF_RANGE;
    }
    // The job is copied by value, so the caller's structure may change after this returns.
    c->jobs[c->jobCount++] = *job;
    return FSR4_OK;
}

Fsr4ErrorCode ExecuteJobs(Fsr4BackendInterface* iface, VkCommandBuffer cmd, uint32_t) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    // Every failure after the context check empties the queue, so its jobs are dropped and not
    // recorded later.
    if (cmd == VK_NULL_HANDLE) {
        c->jobCount = 0;
        return FSR4_ERROR_INVALID_POINTER;
    }
    Fsr4ErrorCode result = FSR4_OK;
    const int32_t open = c->openSlot;
    if (open < 0) {
        c->jobCount = 0;
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    const uint32_t slot_index = static_cast<uint32_t>(open);
    // 1. Pending uploads.
    bool uploaded = false;
    // Each upload is recorded once, from offset 0 of its staging buffer, and tagged with the open
    // frame slot's completionValue. The first bad destination stops the uploads and every later
    // step.
    for (uint32_t i = 0; i < c->uploadCount && result == FSR4_OK; ++i) {
        PendingUpload& u = c->uploads[i];
        if (u.recorded) {
            continue;
        }
        if (!IsBuffer(c, static_cast<int32_t>(u.destination))) {
            result = FSR4_ERROR_INVALID_ARGUMENT;
            break;
        }
        const VkBufferCopy region{0, 0, u.dataSize};
        vkCmdCopyBuffer(cmd, u.staging, c->resources[u.destination].buffer, 1, &region);
        u.recorded = 1;
        u.retireValue = c->slots[slot_index].completionValue;
        uploaded = true;
    }
    if (result == FSR4_OK && uploaded) {
        // A single barrier after all the copies makes the transfer writes visible to compute
        // reads.
        const VkMemoryBarrier b{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                .dstAccessMask = VK_ACCESS_SHADER_READ_BIT};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &b, 0, nullptr, 0,
                             nullptr);
    }
    if (result == FSR4_OK) {
        // 2, 3. Owned images' first transition; registered images to the general layout; all
        // in one barrier command (its source stages the union of the images'). A registered
        // image already in the general layout needs only a memory dependency, which carries no
        // aspect (the front end announces a depth image with a colour format).
        VkImageMemoryBarrier barriers[FSR4_MAX_RESOURCES];
        uint32_t count = 0;
        VkPipelineStageFlags sources = 0;
        VkAccessFlags memory_access = 0;
        for (uint32_t i = 0; i < c->resourceCount; ++i) {
            ResourceRecord& r = c->resources[i];
            if (r.kind != 2) {
                continue;
            }
            // An owned image makes its first transition from the undefined layout, with no source
            // access, so earlier contents are discarded.
            if (!r.registered && r.needsInitialTransition) {
                barriers[count++] = ImageBarrierOf(r.image, VK_IMAGE_LAYOUT_UNDEFINED, 0);
                sources |= VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
                r.needsInitialTransition = 0;
            } else if (r.registered && r.needsComputeTransition) {
                // A registered image coming from the undefined layout has no prior writes to wait
                // for, so it uses top-of-pipe and no source access.
                const bool undefined = r.current.layout == VK_IMAGE_LAYOUT_UNDEFINED;
                if (r.current.layout == VK_IMAGE_LAYOUT_GENERAL) {
                    memory_access |= r.current.access;
                } else {
                    barriers[count++] = ImageBarrierOf(r.image, r.current.layout,
                                                       undefined ? 0u : r.current.access);
                }
                sources |=
                    undefined ? static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT)
                              : r.current.stages;
                // The tracked state now records the general layout with compute read and write
                // access, so later frames start from there.
                r.current = {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
                r.needsComputeTransition = 0;
                r.inComputeState = 1;
            }
        }
        // When no image needed anything, no barrier is recorded. Otherwise one command carries
        // both the memory barrier and every image barrier.
        if (sources != 0) {
            const VkMemoryBarrier memory{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                         .srcAccessMask = memory_access,
                                         .dstAccessMask = VK_ACCESS_SHADER_READ_BIT |
                                                          VK_ACCESS_SHADER_WRITE_BIT};
            vkCmdPipelineBarrier(cmd, sources, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &memory,
                                 0, nullptr, count, barriers);
        }
        // 4. The frame's first timestamp.
        if (c->queryPool != VK_NULL_HANDLE) {
            // The slot's 33 queries are the frame's first timestamp plus up to 32 per-job
            // timestamps. They are reset before each reuse, and the per-job count restarts at 0.
            vkCmdResetQueryPool(cmd, c->queryPool, slot_index * 33, 33);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, c->queryPool,
                                slot_index * 33);
            c->profiledCount[slot_index] = 0;
        }
        // 5. The jobs in order.
        for (uint32_t i = 0; i < c->jobCount; ++i) {
            // Jobs are recorded in the order they were scheduled. The first failure stops the
            // loop; commands already recorded stay in the command buffer.
            result = RecordJob(c, cmd, c->jobs[i], slot_index);
            if (result != FSR4_OK) {
                break;
            }
        }
    }
    // Whatever the result, the queue is emptied and the frame slot closed, so the next frame must
    // open a slot again.
    c->jobCount = 0;
    c->openSlot = -1;
    return result;
}

} // namespace Fsr4Vk
