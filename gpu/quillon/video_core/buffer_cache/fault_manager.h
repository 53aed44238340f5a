#pragma once

// The GPU fault buffer: one bit per sparse block, set by shaders that reach guest memory through
// device addresses and touch a block no GPU buffer backs yet. ProcessFaultBuffer runs a small
// compute pass (the "Fault Buffer Parser") that lists the set bits as block addresses in
// host-visible memory and clears them; once the GPU has finished it, the list is merged into
// ranges and the buffer cache obtains a buffer for each, so that the next use finds the memory
// GPU-cached. Eight download slots let eight parser runs be in flight; a ninth waits for the
// oldest.

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

class FaultManager {
public:
    static constexpr u64 DownloadSlots = 8;
    static constexpr u64 SlotSize = 8192;
    static constexpr u32 MaxPageFaults = 1024;

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache, u32 log2_block_size, u64 block_count);
    ~FaultManager();

    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    /// Records one parser run and defers its completion step (GPU command side).
    void ProcessFaultBuffer();

    const Buffer& GetFaultBuffer() const {
        return fault_buffer;
    }
    u64 BlockSize() const {
        return block_size;
    }
    u64 SlotTick(u32 slot) const {
        return slot_ticks[slot].load(std::memory_order_acquire);
    }
    u32 CurrentSlot() const {
        return current_slot;
    }
    /// Test support: where the merged ranges go instead of BufferCache::ObtainBuffer.
    void SetObtainForTesting(std::function<void(VAddr, u64)> fn) {
        obtain_for_testing = std::move(fn);
    }

private:
    void Complete(u32 slot);

    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;
    RangeSet fault_ranges;
    u64 block_size;
    u32 log2_block_size;
    u64 block_count;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    /// Set by a run, cleared by its completion step (which may run on another thread).
    std::array<std::atomic<u64>, DownloadSlots> slot_ticks{};
    u32 current_slot = 0;
    vk::Device device;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    std::function<void(VAddr, u64)> obtain_for_testing;
};

/// The parser's SPIR-V.
std::span<const u32> FaultBufferParserCode();

} // namespace VideoCore
