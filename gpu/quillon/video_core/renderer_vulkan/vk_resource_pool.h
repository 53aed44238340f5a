#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

/// A ring of slots tagged with the tick of the submission that last used them; a slot is handed
/// out again once the GPU has passed its tick. Not thread-safe: the owner serialises the calls.
class ResourcePool {
public:
    explicit ResourcePool(Semaphore* semaphore, std::size_t growth);
    virtual ~ResourcePool();

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

protected:
    /// A free slot, now tagged with the semaphore's current next tick.
    std::size_t CommitResource();

    /// Grows the ring by `growth` slots and returns the first new index (untagged).
    std::size_t ManageOverflow();

    /// Creates the objects for slots [begin, end).
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

private:
    std::size_t FindFree(std::size_t begin, std::size_t end, u64 completed) const;

protected:
    Semaphore* semaphore;
    std::size_t growth;
    std::size_t search_start = 0;
    std::vector<u64> slot_ticks;
};

/// Host memory of one command pool. A driver allocates a small block for every recorded command
/// through the pool's callbacks and frees the blocks when the buffer is reset or begun again. With
/// the draw pipe the commands are recorded on one thread and the buffer begun again on another, so
/// malloc's per-thread caches never hold what the recording thread asks for; here freed blocks go
/// back to lists by size that serve the next allocation on any thread. Blocks above 2 KiB or with
/// an alignment above 16 bytes come from malloc. Memory stays with the pool until it is destroyed.
class CommandHostMemory {
public:
    CommandHostMemory();
    ~CommandHostMemory();

    CommandHostMemory(const CommandHostMemory&) = delete;
    CommandHostMemory& operator=(const CommandHostMemory&) = delete;

    const vk::AllocationCallbacks& Callbacks() const {
        return callbacks;
    }

    void* Allocate(std::size_t size, std::size_t alignment);
    void* Reallocate(void* pointer, std::size_t size, std::size_t alignment);
    void Free(void* pointer);

    /// Bytes taken from malloc for the size lists (not the larger blocks).
    std::size_t ReservedBytes() const {
        return reserved;
    }

    static constexpr std::size_t SmallLimit = 2048;

private:
    static constexpr std::size_t ClassCount = 8; // 16, 32, ... 2048 bytes
    static constexpr std::size_t SlabSize = 64 * 1024;

    void Lock();
    void Unlock() {
        locked.store(false, std::memory_order_release);
    }
    void* Carve(std::size_t size_class);

    vk::AllocationCallbacks callbacks;
    std::atomic<bool> locked{false};
    /// Freed blocks by size class. Kept apart from the blocks: a free does not write into a block
    /// the recording thread will fill again.
    std::array<std::vector<void*>, ClassCount> free_lists;
    std::vector<void*> slabs;
    char* slab_next = nullptr;
    char* slab_end = nullptr;
    std::size_t reserved = 0;
};

/// Primary command buffers from one pool, recycled by tick.
class CommandPool final : public ResourcePool {
public:
    static constexpr std::size_t Growth = 4;

    explicit CommandPool(const Instance& instance, Semaphore* semaphore);
    /// Over a bare device and queue family.
    explicit CommandPool(vk::Device device, u32 queue_family_index, Semaphore* semaphore);
    ~CommandPool() override;

    /// A command buffer no in-flight submission uses; begin it to reset it.
    vk::CommandBuffer Commit();

    std::size_t SlotCount() const {
        return buffers.size();
    }

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    vk::Device device;
    // Destroyed after the pool, whose own objects live in it.
    std::unique_ptr<CommandHostMemory> host_memory;
    vk::UniqueCommandPool pool;
    std::vector<vk::CommandBuffer> buffers;
};

/// Descriptor pool sizes of the pipelines' descriptor heap.
inline constexpr std::array<vk::DescriptorPoolSize, 5> DescriptorHeapSizes{{
    {vk::DescriptorType::eUniformBuffer, 512},
    {vk::DescriptorType::eStorageBuffer, 8192},
    {vk::DescriptorType::eSampledImage, 8192},
    {vk::DescriptorType::eStorageImage, 1024},
    {vk::DescriptorType::eSampler, 1024},
}};

/// Descriptor sets by layout, allocated 32 at a time; full descriptor pools are retired with the
/// current tick and reset once the GPU has passed it. Not thread-safe.
class DescriptorHeap {
public:
    static constexpr u32 SetsPerAllocation = 32;
    /// Allocates `count` sets of one layout from a pool (replaceable for tests).
    using AllocateFn =
        std::function<vk::Result(vk::Device, vk::DescriptorPool, vk::DescriptorSetLayout, u32 count,
                                 vk::DescriptorSet* out)>;

    explicit DescriptorHeap(const Instance& instance, Semaphore* semaphore,
                            std::span<const vk::DescriptorPoolSize> pool_sizes,
                            u32 sets_per_pool = 1024);
    explicit DescriptorHeap(vk::Device device, Semaphore* semaphore,
                            std::span<const vk::DescriptorPoolSize> pool_sizes,
                            u32 sets_per_pool = 1024);
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    /// A set of the layout that no in-flight submission uses.
    vk::DescriptorSet Commit(vk::DescriptorSetLayout layout);

    void SetAllocateFnForTesting(AllocateFn fn) {
        allocate_fn = std::move(fn);
    }
    vk::DescriptorPool CurrentPool() const {
        return current_pool;
    }
    std::size_t RetiredPoolCount() const {
        return retired_pools.size();
    }
    std::size_t FreeSetCount(vk::DescriptorSetLayout layout) const;

private:
    void CreateDescriptorPool();

    vk::Device device;
    Semaphore* semaphore;
    u32 sets_per_pool;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool current_pool{};
    std::deque<std::pair<vk::DescriptorPool, u64>> retired_pools;
    std::unordered_map<VkDescriptorSetLayout, std::vector<vk::DescriptorSet>> free_sets;
    AllocateFn allocate_fn;
};

} // namespace Vulkan
