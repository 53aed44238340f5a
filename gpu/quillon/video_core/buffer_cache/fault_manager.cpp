/*
 * Finds blocks the GPU touched that the buffer cache did not cover, and makes the cache obtain
 * buffers for them. A compute parser reads the device-local fault buffer and writes a count
 * followed by block addresses into one slot of a host-cached download buffer. ProcessFaultBuffer
 * records that parse and defers Complete, which reads the slot once the submission finishes and
 * hands the address ranges to ObtainBuffer. Slots rotate, and a slot's tick is nonzero from
 * recording until Complete. Reusing a slot still in flight first waits for its tick.
 */
#include "video_core/buffer_cache/fault_manager.h"

#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "fault_buffer_parser_comp_spv.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace VideoCore {

std::span<const u32> FaultBufferParserCode() {
    return kFaultBufferParserComp;
}

// The fault buffer holds block_count / 8 bytes, at least 4: 1,048,576 blocks give 131072 bytes.
FaultManager::FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           BufferCache& buffer_cache_, u32 log2_block_size_, u64 block_count_)
    : scheduler{scheduler_}, buffer_cache{buffer_cache_}, block_size{1ull << log2_block_size_},
      log2_block_size{log2_block_size_}, block_count{block_count_}, fault_buffer_size{std::max<u64>(
                                                                        block_count_ >> 3, 4)},
      fault_buffer{instance, 0, fault_buffer_size, MemoryType::DeviceLocal, "Fault Buffer"},
      download_buffer{instance, 0, DownloadSlots * SlotSize, MemoryType::HostCached,
                      "Fault Buffer Download"},
      device{instance.GetDevice()} {
    // Binding 0 is the fault buffer the parser reads and binding 1 is the download slot it writes.
    // Both are pushed per dispatch, so no descriptor pool is needed.
    constexpr std::array types{vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eStorageBuffer};
    set_layout = vk::UniqueDescriptorSetLayout{
        Vulkan::CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute),
        device};

    const vk::ShaderModule module = Vulkan::CompileSPV(FaultBufferParserCode(), device);
    Vulkan::SetObjectName(device, module, "Fault Buffer Parser");

    const vk::DescriptorSetLayout set_layout_handle = *set_layout;
    auto [r2, pl] = device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo{
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout_handle,
    });
    Vulkan::Check(r2);
    pipeline_layout = std::move(pl);

    // Specialization constant 0 is log2_block_size and constant 1 is MaxPageFaults, each a 4-byte
    // value at its own offset.
    const std::array<u32, 2> spec_data{log2_block_size, MaxPageFaults};
    const std::array<vk::SpecializationMapEntry, 2> entries{{
        {.constantID = 0, .offset = 0, .size = 4},
        {.constantID = 1, .offset = 4, .size = 4},
    }};
    const vk::SpecializationInfo specialization{
        .mapEntryCount = static_cast<u32>(entries.size()),
        .pMapEntries = entries.data(),
        .dataSize = sizeof(spec_data),
        .pData = spec_data.data(),
    };
    auto [r3, p] = device.createComputePipelineUnique(
        {}, vk::ComputePipelineCreateInfo{
                .stage =
                    vk::PipelineShaderStageCreateInfo{
                        .stage = vk::ShaderStageFlagBits::eCompute,
                        .module = module,
                        .pName = "main",
                        .pSpecializationInfo = &specialization,
                    },
                .layout = *pipeline_layout,
            });
    // The module is no longer needed once the pipeline exists. It is destroyed before the result
    // check, so a failed creation does not leak it.
    device.destroyShaderModule(module);
    Vulkan::Check(r3);
    pipeline = std::move(p);
    Vulkan::SetObjectName(device, *pipeline, "Fault Buffer Parser Pipeline");
}

FaultManager::~FaultManager() = default;

void FaultManager::ProcessFaultBuffer() {
    const u32 s = current_slot;
    // The wait and PopPendingOperations come before the memset below, so the slot's old list is
    // consumed before the slot is cleared.
    if (const u64 tick = slot_ticks[s].load(std::memory_order_acquire); tick != 0) {
        // The ninth run in flight: the oldest slot's list must be consumed first.
        scheduler.Wait(tick);
        scheduler.PopPendingOperations();
    }
    u8* slot = download_buffer.MappedData() + u64{s} * SlotSize;
    // The slot is zeroed so its count starts at 0, and flushed so the device sees the zeros.
    std::memset(slot, 0, SlotSize);
    download_buffer.Flush(u64{s} * SlotSize, SlotSize);

    // Rendering is ended because a compute dispatch cannot be recorded inside a render pass
    // instance.
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Earlier shader and transfer writes to the fault buffer must be visible to the parser.
    const vk::BufferMemoryBarrier2 before{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
        .buffer = fault_buffer.Handle(),
        .offset = 0,
        .size = VK_WHOLE_SIZE,
    };
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.bufferMemoryBarrierCount = 1, .pBufferMemoryBarriers = &before});
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    const vk::DescriptorBufferInfo input{
        .buffer = fault_buffer.Handle(), .offset = 0, .range = fault_buffer_size};
    const vk::DescriptorBufferInfo output{
        .buffer = download_buffer.Handle(), .offset = u64{s} * SlotSize, .range = SlotSize};
    const std::array<vk::WriteDescriptorSet, 2> writes{{
        {.dstBinding = 0,
         .descriptorCount = 1,
         .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &input},
        {.dstBinding = 1,
         .descriptorCount = 1,
         .descriptorType = vk::DescriptorType::eStorageBuffer,
         .pBufferInfo = &output},
    }};
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    // One workgroup is dispatched per 64 words of the fault buffer, rounded up: 131072 bytes are
    // 32768 words and 512 groups.
    const u64 words = (fault_buffer_size + 3) / 4;
    cmdbuf.dispatch(static_cast<u32>((words + 63) / 64), 1, 1);
    // The parser's writes to the fault buffer are made visible to all later commands.
    const std::array<vk::BufferMemoryBarrier2, 2> after{{
        {.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
         .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
         .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
         .dstAccessMask = vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eShaderRead,
         .buffer = fault_buffer.Handle(),
         .offset = 0,
         .size = VK_WHOLE_SIZE},
        // The list is read by the host once the submission has completed.
        {.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
         .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
         .dstAccessMask = vk::AccessFlagBits2::eHostRead,
         .buffer = download_buffer.Handle(),
         .offset = u64{s} * SlotSize,
         .size = SlotSize},
    }};
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.bufferMemoryBarrierCount = static_cast<u32>(after.size()),
                           .pBufferMemoryBarriers = after.data()});

    // The tick is published before Complete is deferred, so a later reuse of this slot knows what
    // to wait for.
    slot_ticks[s].store(scheduler.CurrentTick(), std::memory_order_release);
    scheduler.DeferOperation([this, s] { Complete(s); });
    current_slot = (s + 1) % DownloadSlots;
}

void FaultManager::Complete(u32 s) {
    // The range set is reused for each completion, so it is emptied first.
    fault_ranges.Clear();
    // Invalidation makes the device's writes visible through the host-cached mapping.
    download_buffer.Invalidate(u64{s} * SlotSize, SlotSize);
    const u8* slot = download_buffer.MappedData() + u64{s} * SlotSize;
    u32 count;
    std::memcpy(&count, slot, sizeof(count));
    // The first u32 is the count. Addresses are u64 values from byte 8 on, one per entry, and at
    // most MaxPageFaults - 1 of them are read whatever the count says.
    const u32 n = std::min<u32>(count, MaxPageFaults - 1);
    for (u32 i = 1; i <= n; ++i) {
        u64 address;
        std::memcpy(&address, slot + 8 * i, sizeof(address));
        // Each address stands for a whole block: [address, address + block_size).
        fault_ranges.Add(address, address + block_size);
        LOG_INFO("Render.Vulkan", "Accessed non-GPU cached memory at {:#x}", address);
    }
    fault_ranges.ForEach([&](u64 lo, u64 hi) {
        // ObtainBuffer takes a u32 size, so each range must fit in 32 bits.
        ASSERT_MSG(hi - lo <= 0xFFFFFFFFull, "Buffer size is too large");
        // A test hook, when set, receives the ranges instead of the buffer cache.
        if (obtain_for_testing) {
            obtain_for_testing(lo, hi - lo);
        } else {
            buffer_cache.ObtainBuffer(lo, static_cast<u32>(hi - lo), false, false, 0, 0);
        }
    });
    // Clearing the tick marks the slot as consumed, so ProcessFaultBuffer reuses it without
    // waiting.
    slot_ticks[s].store(0, std::memory_order_release);
}

} // namespace VideoCore
