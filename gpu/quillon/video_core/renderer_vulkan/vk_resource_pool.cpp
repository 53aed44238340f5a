/*
 * Hands out command buffers and descriptor sets for reuse once the semaphore shows the GPU has
 * passed the tick they were last claimed with, and supplies the Vulkan host allocation callbacks
 * used by the command pool. ResourcePool keeps one tick per slot and scans from a rotating start
 * for a completed slot, growing by a fixed count when none is found; CommandPool backs each slot
 * with a primary command buffer. CommandHostMemory serves small requests from size-class free
 * lists carved out of malloc'd slabs under a spin lock, and larger or more strictly aligned
 * requests straight from malloc. DescriptorHeap hands out sets from per-layout free lists filled
 * in batches, and retires exhausted pools together with the tick that must complete before they
 * can be reset.
 */
#include "video_core/renderer_vulkan/vk_resource_pool.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <immintrin.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

ResourcePool::ResourcePool(Semaphore* semaphore_, std::size_t growth_)
    : semaphore{semaphore_}, growth{growth_} {}

ResourcePool::~ResourcePool() = default;

// A failed search returns slot_ticks.size() whatever range was scanned, so every caller tests
// against the same value.
std::size_t ResourcePool::FindFree(std::size_t begin, std::size_t end, u64 completed) const {
    for (std::size_t i = begin; i < end; ++i) {
        if (slot_ticks[i] <= completed) {
            return i;
        }
    }
    return slot_ticks.size();
}

// The first scan uses the cached completed tick. Only if it fails is the semaphore refreshed; then
// the slots from search_start onward, and then the slots before it, are scanned, and only after
// that does the pool grow. With no slots yet, every scan fails and the first call grows the pool.
std::size_t ResourcePool::CommitResource() {
    const std::size_t count = slot_ticks.size();
    std::size_t found = FindFree(search_start, count, semaphore->CompletedTick());
    if (found == count) {
        semaphore->Refresh();
        const u64 completed = semaphore->CompletedTick();
        found = FindFree(search_start, count, completed);
        if (found == count) {
            found = FindFree(0, std::min(search_start, count), completed);
        }
        if (found == count) {
            found = ManageOverflow();
        }
    }
    // Stamping the slot with the next tick keeps it busy until the GPU passes that tick.
    slot_ticks[found] = semaphore->NextTick();
    // With 4 slots, claiming slot 3 wraps the next search start back to 0.
    search_start = (found + 1) % slot_ticks.size();
    return found;
}

// New slots start at tick 0, so they count as complete. The subclass's Allocate fills the new
// range, and the first new index is returned for the caller to claim; for example, growing 8 slots
// by 8 adds slots 8 to 15 and returns 8.
std::size_t ResourcePool::ManageOverflow() {
    const std::size_t old_count = slot_ticks.size();
    slot_ticks.resize(old_count + growth, 0);
    Allocate(old_count, old_count + growth);
    return old_count;
}

namespace {

/// Every block is preceded by 16 bytes: its size class, or for a block from malloc the marker and
/// the pointer malloc returned (whose first word holds the block's size).
struct BlockHeader {
    u32 size_class;
    u32 unused;
    void* raw;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr u32 MallocBlock = 0xFFu;
constexpr std::size_t HeaderSize = sizeof(BlockHeader);

BlockHeader* HeaderOf(void* pointer) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(pointer) - HeaderSize);
}

// Class n holds 16 << n bytes: class 0 holds 16 and class 3 holds 128.
std::size_t ClassCapacity(u32 size_class) {
    return std::size_t{16} << size_class;
}

} // namespace

// Each callback recovers this object from pUserData, so the object has to stay at this address for
// as long as the driver uses the callbacks. The allocation scope is ignored.
CommandHostMemory::CommandHostMemory() {
    callbacks.pUserData = this;
    callbacks.pfnAllocation = [](void* user, std::size_t size, std::size_t alignment,
                                 VkSystemAllocationScope) -> void* {
        return static_cast<CommandHostMemory*>(user)->Allocate(size, alignment);
    };
    callbacks.pfnReallocation = [](void* user, void* original, std::size_t size,
                                   std::size_t alignment, VkSystemAllocationScope) -> void* {
        return static_cast<CommandHostMemory*>(user)->Reallocate(original, size, alignment);
    };
    callbacks.pfnFree = [](void* user, void* pointer) {
        static_cast<CommandHostMemory*>(user)->Free(pointer);
    };
}

// Blocks on the free lists live inside slabs, so freeing the slabs releases them all; large blocks
// from malloc are released one by one in Free.
CommandHostMemory::~CommandHostMemory() {
    for (void* slab : slabs) {
        std::free(slab);
    }
}

// The exchange with acquire ordering takes the lock. While the lock is held, waiters only read it
// with relaxed loads, pausing for the first spins and yielding after that.
void CommandHostMemory::Lock() {
    // Held for a few instructions; two threads only meet here when one begins a buffer while
    // another records into the same pool.
    for (u32 spins = 0; locked.exchange(true, std::memory_order_acquire); ++spins) {
        while (locked.load(std::memory_order_relaxed)) {
            if (++spins < 64) {
                _mm_pause();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

// Bump-allocates a header plus the class capacity from the current slab. When the rest of the slab
// is too small, a new slab is started and the leftover of the old one is abandoned. Returns null
// if malloc fails.
void* CommandHostMemory::Carve(std::size_t size_class) {
    const std::size_t block = HeaderSize + ClassCapacity(static_cast<u32>(size_class));
    if (static_cast<std::size_t>(slab_end - slab_next) < block) {
        void* slab = std::malloc(SlabSize);
        if (slab == nullptr) {
            return nullptr;
        }
        slabs.push_back(slab);
        reserved += SlabSize;
        slab_next = static_cast<char*>(slab);
        slab_end = slab_next + SlabSize;
    }
    // The header and every class capacity are multiples of 16, so each block keeps the alignment
    // of the slab's start.
    auto* header = reinterpret_cast<BlockHeader*>(slab_next);
    header->size_class = static_cast<u32>(size_class);
    slab_next += block;
    return reinterpret_cast<char*>(header) + HeaderSize;
}

void* CommandHostMemory::Allocate(std::size_t size, std::size_t alignment) {
    if (size <= SmallLimit && alignment <= HeaderSize) {
        // The class is taken from the bit width of size minus one: size 100 gives bit_width(99) =
        // 7, which is class 3 with 128 bytes; size 17 gives class 1 with 32 bytes; sizes from 0 to
        // 16 give class 0.
        const std::size_t size_class =
            size <= 16 ? 0 : static_cast<std::size_t>(std::bit_width(size - 1) - 4);
        Lock();
        std::vector<void*>& list = free_lists[size_class];
        void* block;
        if (!list.empty()) {
            block = list.back();
            list.pop_back();
        } else {
            block = Carve(size_class);
        }
        Unlock();
        return block;
    }
    // The block is placed at least 32 bytes past raw, so its header never overlaps the size word
    // stored at raw; for example, raw 0x1000 with alignment 64 gives block 0x1040 with its header
    // at 0x1030. The check keeps the total from wrapping around.
    alignment = std::max(alignment, HeaderSize);
    if (size > SIZE_MAX - 2 * HeaderSize - alignment) {
        return nullptr;
    }
    void* raw = std::malloc(size + 2 * HeaderSize + alignment);
    if (raw == nullptr) {
        return nullptr;
    }
    std::memcpy(raw, &size, sizeof(size));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + 2 * HeaderSize;
    void* block = reinterpret_cast<void*>((first + alignment - 1) & ~(alignment - 1));
    BlockHeader* header = HeaderOf(block);
    header->size_class = MallocBlock;
    header->raw = raw;
    return block;
}

// Follows Vulkan's reallocation rules: a null original acts as an allocation and a zero size as a
// free. A small block is returned in place when the new size fits its class and the alignment is
// at most 16. Otherwise min(size, capacity) bytes are copied, where a malloc block's capacity is
// the size stored at raw, and the original is left intact if the new allocation fails.
void* CommandHostMemory::Reallocate(void* pointer, std::size_t size, std::size_t alignment) {
    if (pointer == nullptr) {
        return Allocate(size, alignment);
    }
    if (size == 0) {
        Free(pointer);
        return nullptr;
    }
    const BlockHeader* header = HeaderOf(pointer);
    std::size_t capacity;
    if (header->size_class == MallocBlock) {
        std::memcpy(&capacity, header->raw, sizeof(capacity));
    } else {
        capacity = ClassCapacity(header->size_class);
        if (size <= capacity && alignment <= HeaderSize) {
            return pointer;
        }
    }
    void* moved = Allocate(size, alignment);
    if (moved != nullptr) {
        std::memcpy(moved, pointer, std::min(size, capacity));
        Free(pointer);
    }
    return moved;
}

// Small blocks go back onto their class's free list instead of to malloc, so slab memory is reused
// and only returned in the destructor.
void CommandHostMemory::Free(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    const BlockHeader* header = HeaderOf(pointer);
    const u32 size_class = header->size_class;
    if (size_class == MallocBlock) {
        std::free(header->raw);
        return;
    }
    Lock();
    free_lists[size_class].push_back(pointer);
    Unlock();
}

CommandPool::CommandPool(const Instance& instance, Semaphore* semaphore_)
    : CommandPool(instance.GetDevice(), instance.GetQueueFamilyIndex(), semaphore_) {}

// The driver's host allocations for this pool go through host_memory's callbacks, so host_memory
// must outlive the pool.
CommandPool::CommandPool(vk::Device device_, u32 queue_family_index, Semaphore* semaphore_)
    : ResourcePool{semaphore_, Growth}, device{device_},
      host_memory{std::make_unique<CommandHostMemory>()} {
    const vk::CommandPoolCreateInfo info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = queue_family_index,
    };
    auto [result, new_pool] = device.createCommandPoolUnique(info, host_memory->Callbacks());
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}", result);
    pool = std::move(new_pool);
    SetObjectName(device, *pool, "CommandPool");
}

CommandPool::~CommandPool() {
    // Destroying the pool frees every buffer; the GPU is not waited for.
    pool.reset();
    buffers.clear();
}

// Grows buffers to end and allocates end minus begin buffers into the new tail; existing handles
// keep their places.
void CommandPool::Allocate(std::size_t begin, std::size_t end) {
    buffers.resize(end);
    const vk::CommandBufferAllocateInfo info{
        .commandPool = *pool,
        .level = vk::CommandBufferLevel::ePrimary,
        .commandBufferCount = static_cast<u32>(end - begin),
    };
    const vk::Result result = device.allocateCommandBuffers(&info, buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (std::size_t i = begin; i < end; ++i) {
        SetObjectName(device, buffers[i], "CommandPool: Command Buffer {}", i);
    }
}

vk::CommandBuffer CommandPool::Commit() {
    return buffers[CommitResource()];
}

namespace {
// Vulkan reads one layout per set, so the array is filled with the same layout; count must not
// exceed SetsPerAllocation.
vk::Result DefaultAllocateSets(vk::Device device, vk::DescriptorPool pool,
                               vk::DescriptorSetLayout layout, u32 count, vk::DescriptorSet* out) {
    std::array<vk::DescriptorSetLayout, DescriptorHeap::SetsPerAllocation> layouts;
    layouts.fill(layout);
    const vk::DescriptorSetAllocateInfo info{
        .descriptorPool = pool,
        .descriptorSetCount = count,
        .pSetLayouts = layouts.data(),
    };
    return device.allocateDescriptorSets(&info, out);
}
} // namespace

DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 sets_per_pool_)
    : DescriptorHeap(instance.GetDevice(), semaphore_, pool_sizes_, sets_per_pool_) {}

DescriptorHeap::DescriptorHeap(vk::Device device_, Semaphore* semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 sets_per_pool_)
    : device{device_}, semaphore{semaphore_}, sets_per_pool{sets_per_pool_},
      pool_sizes{pool_sizes_}, allocate_fn{DefaultAllocateSets} {
    CreateDescriptorPool();
}

// The current pool is destroyed at once; each retired pool is destroyed only after waiting for the
// tick it was retired with.
DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(current_pool);
    for (const auto& [pool, tick] : retired_pools) {
        semaphore->Wait(tick);
        device.destroyDescriptorPool(pool);
    }
}

void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo info{
        .flags = vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind,
        .maxSets = sets_per_pool,
        .poolSizeCount = static_cast<u32>(pool_sizes.size()),
        .pPoolSizes = pool_sizes.data(),
    };
    auto [result, pool] = device.createDescriptorPool(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}", result);
    current_pool = pool;
}

std::size_t DescriptorHeap::FreeSetCount(vk::DescriptorSetLayout layout) const {
    const auto it = free_sets.find(static_cast<VkDescriptorSetLayout>(layout));
    return it == free_sets.end() ? 0 : it->second.size();
}

// A layout's free list is drained first. When it is empty, a batch of SetsPerAllocation sets is
// allocated, the last one is returned and the rest are kept for later calls with the same layout.
vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    auto& list = free_sets[static_cast<VkDescriptorSetLayout>(layout)];
    if (!list.empty()) {
        const vk::DescriptorSet set = list.back();
        list.pop_back();
        return set;
    }
    std::array<vk::DescriptorSet, SetsPerAllocation> sets{};
    vk::Result result = allocate_fn(device, current_pool, layout, SetsPerAllocation, sets.data());
    // The exhausted pool is retired with the next tick. If the oldest retired pool's tick has not
    // completed, a new pool is created; otherwise that pool is taken back and reset.
    if (result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool) {
        retired_pools.emplace_back(current_pool, semaphore->NextTick());
        const auto [oldest_pool, oldest_tick] = retired_pools.front();
        if (semaphore->CompletedTick() < oldest_tick) {
            CreateDescriptorPool();
        } else {
            retired_pools.pop_front();
            current_pool = oldest_pool;
            // Resetting returns every set allocated from the pool, which is why the pool's tick
            // must have completed first.
            const auto reset =
                static_cast<vk::Result>(VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(
                    static_cast<VkDevice>(device), static_cast<VkDescriptorPool>(current_pool), 0));
            ASSERT_MSG(reset == vk::Result::eSuccess,
                       "Unexpected error resetting descriptor pool: {}", reset);
        }
        result = allocate_fn(device, current_pool, layout, SetsPerAllocation, sets.data());
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error during descriptor set allocation {}", result);
        // Sets of every layout came from pools that are now retired or reset.
        for (auto& [key, free_list] : free_sets) {
            free_list.clear();
        }
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error during descriptor set allocation: {}", result);
    }
    // Replaces the list with all of the batch except the set being returned; the list is empty on
    // this path.
    auto& fresh = free_sets[static_cast<VkDescriptorSetLayout>(layout)];
    fresh.assign(sets.begin(), sets.end() - 1);
    return sets.back();
}

} // namespace Vulkan
