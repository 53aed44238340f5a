#include "video_core/renderer_vulkan/vk_resource_pool.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

ResourcePool::ResourcePool(Semaphore* semaphore_, std::size_t growth_)
    : semaphore{semaphore_}, growth{growth_} {}

ResourcePool::~ResourcePool() = default;

std::size_t ResourcePool::FindFree(std::size_t begin, std::size_t end, u64 completed) const {
    for (std::size_t i = begin; i < end; ++i) {
        if (slot_ticks[i] <= completed) {
            return i;
        }
    }
    return slot_ticks.size();
}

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
    slot_ticks[found] = semaphore->NextTick();
    search_start = (found + 1) % slot_ticks.size();
    return found;
}

std::size_t ResourcePool::ManageOverflow() {
    const std::size_t old_count = slot_ticks.size();
    slot_ticks.resize(old_count + growth, 0);
    Allocate(old_count, old_count + growth);
    return old_count;
}

CommandPool::CommandPool(const Instance& instance, Semaphore* semaphore_)
    : CommandPool(instance.GetDevice(), instance.GetQueueFamilyIndex(), semaphore_) {}

CommandPool::CommandPool(vk::Device device_, u32 queue_family_index, Semaphore* semaphore_)
    : ResourcePool{semaphore_, Growth}, device{device_} {
    const vk::CommandPoolCreateInfo info{
        .flags = vk::CommandPoolCreateFlagBits::eTransient |
                 vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        .queueFamilyIndex = queue_family_index,
    };
    auto [result, new_pool] = device.createCommandPoolUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}", result);
    pool = std::move(new_pool);
    SetObjectName(device, *pool, "CommandPool");
}

CommandPool::~CommandPool() {
    // Destroying the pool frees every buffer; the GPU is not waited for.
    pool.reset();
    buffers.clear();
}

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

vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout layout) {
    auto& list = free_sets[static_cast<VkDescriptorSetLayout>(layout)];
    if (!list.empty()) {
        const vk::DescriptorSet set = list.back();
        list.pop_back();
        return set;
    }
    std::array<vk::DescriptorSet, SetsPerAllocation> sets{};
    vk::Result result = allocate_fn(device, current_pool, layout, SetsPerAllocation, sets.data());
    if (result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool) {
        retired_pools.emplace_back(current_pool, semaphore->NextTick());
        const auto [oldest_pool, oldest_tick] = retired_pools.front();
        if (semaphore->CompletedTick() < oldest_tick) {
            CreateDescriptorPool();
        } else {
            retired_pools.pop_front();
            current_pool = oldest_pool;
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
    auto& fresh = free_sets[static_cast<VkDescriptorSetLayout>(layout)];
    fresh.assign(sets.begin(), sets.end() - 1);
    return sets.back();
}

} // namespace Vulkan
