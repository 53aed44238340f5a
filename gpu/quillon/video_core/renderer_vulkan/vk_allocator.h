#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_sub_allocator.h"

namespace Vulkan {

/// What the memory of a resource is used for; chooses the memory type.
enum class MemoryUsage : u8 {
    DeviceLocal, ///< GPU memory, no host access wanted.
    Upload,      ///< Host-visible, written sequentially by the host; prefers host memory.
    Download,    ///< Host-visible, read back by the host; prefers cached host memory.
    Stream,      ///< Host-visible, written sequentially by the host; prefers device memory.
};

struct AllocationCreateInfo {
    MemoryUsage usage = MemoryUsage::DeviceLocal;
    bool mapped = false;        ///< The allocation reports its persistent host pointer.
    bool dedicated = false;     ///< Own device-memory object instead of a block range.
    bool within_budget = false; ///< Fail instead of growing the heap past its budget.
    vk::MemoryPropertyFlags required{};
    vk::MemoryPropertyFlags preferred{};
};

struct AllocationInfo {
    vk::DeviceMemory memory{};
    u64 offset = 0; ///< Within `memory`.
    u64 size = 0;
    void* mapped_data = nullptr; ///< Set when the allocation was created mapped.
    u32 memory_type = 0;
    vk::MemoryPropertyFlags properties{};
    bool dedicated = false;
};

class Allocation;

/// The device-memory allocator of the GPU side. GPU buffers map their memory kinds onto it as:
///   DeviceLocal  -> {.usage = DeviceLocal, .within_budget = true}
///   HostUncached -> {.usage = Upload, .mapped = true, .within_budget = true,
///                    .preferred = HostCoherent}
///   HostCached   -> {.usage = Download, .mapped = true, .within_budget = true,
///                    .preferred = HostCoherent}
///   Stream       -> {.usage = Stream, .mapped = true, .within_budget = true,
///                    .preferred = HostCoherent}
/// plus .dedicated = true for buffers with device addresses. Buffers and images come with their
/// memory bound (CreateBuffer, CreateImage); AllocationInfo carries the persistent mapping and
/// GetAllocationMemoryProperties tells whether Flush/Invalidate are needed.
/// memory types chosen by usage, sub-allocation of
/// large blocks (best fit), dedicated memory for large or driver-preferred resources, persistent
/// mapping of host-visible memory, flushes and invalidations in non-coherent atoms, and per-heap
/// accounting for the memory budget. All members are thread-safe.
class Allocator {
public:
    struct Config {
        vk::PhysicalDevice physical_device{};
        vk::Device device{};
        vk::PhysicalDeviceMemoryProperties memory_properties{};
        u64 non_coherent_atom_size = 1;
        u64 buffer_image_granularity = 1;
        bool buffer_device_address = false; ///< Allocations may back device-address buffers.
        bool memory_budget_ext = false;     ///< VK_EXT_memory_budget is enabled.
        u64 preferred_block_size = 0;       ///< 0: heap / 8 up to 1 GiB heaps, else 128 MiB.
    };

    struct HeapUsage {
        u64 block_bytes = 0;      ///< Device memory taken from the driver.
        u64 allocation_bytes = 0; ///< Bytes handed out of it.
        u32 block_count = 0;      ///< Device-memory objects (blocks and dedicated allocations).
        u32 allocation_count = 0;
    };

    struct HeapBudget {
        u64 usage = 0;
        u64 budget = 0;
    };

    explicit Allocator(const Config& config);
    ~Allocator();

    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    vk::Result CreateBuffer(const vk::BufferCreateInfo& buffer_info,
                            const AllocationCreateInfo& alloc_info, vk::Buffer& out_buffer,
                            Allocation*& out_allocation, AllocationInfo* out_info = nullptr);
    /// Destroys the buffer and frees its memory; either may be null.
    void DestroyBuffer(vk::Buffer buffer, Allocation* allocation);

    vk::Result CreateImage(const vk::ImageCreateInfo& image_info,
                           const AllocationCreateInfo& alloc_info, vk::Image& out_image,
                           Allocation*& out_allocation, AllocationInfo* out_info = nullptr);
    void DestroyImage(vk::Image image, Allocation* allocation);

    /// Memory for requirements the caller binds itself. `linear` tells buffers and linear images
    /// from optimal images (kept apart by the buffer-image granularity).
    vk::Result AllocateMemory(const vk::MemoryRequirements& requirements,
                              const AllocationCreateInfo& alloc_info, bool linear,
                              Allocation*& out_allocation);
    void FreeMemory(Allocation* allocation);

    AllocationInfo GetAllocationInfo(const Allocation* allocation) const;
    vk::MemoryPropertyFlags GetAllocationMemoryProperties(const Allocation* allocation) const;

    /// Flushes (host writes to device) or invalidates (device writes to host) a range of a mapped
    /// allocation; nothing for coherent memory. The range is widened to whole non-coherent atoms.
    vk::Result Flush(const Allocation* allocation, u64 offset, u64 size) const;
    vk::Result Invalidate(const Allocation* allocation, u64 offset, u64 size) const;

    /// Memory types allowed by `type_bits` that have the required properties, best first.
    std::vector<u32> MemoryTypeCandidates(u32 type_bits, const AllocationCreateInfo& info) const;
    static std::vector<u32> RankMemoryTypes(const vk::PhysicalDeviceMemoryProperties& memory,
                                            u32 type_bits, const AllocationCreateInfo& info);

    HeapUsage GetHeapUsage(u32 heap) const;
    /// Current usage and budget of a heap: the driver's figures with VK_EXT_memory_budget,
    /// otherwise this allocator's own usage and 80% of the heap size.
    HeapBudget GetHeapBudget(u32 heap) const;

    u64 BlockSize(u32 heap) const;

    const vk::PhysicalDeviceMemoryProperties& MemoryProperties() const {
        return config.memory_properties;
    }

private:
    struct Block;
    /// The resource a dedicated allocation is made for (both null for plain memory).
    struct DedicatedTarget {
        vk::Buffer buffer{};
        vk::Image image{};
    };

    vk::Result Allocate(const vk::MemoryRequirements& requirements,
                        const AllocationCreateInfo& info, bool linear, bool prefer_dedicated,
                        DedicatedTarget target, Allocation*& out);
    vk::Result AllocateDedicated(u32 type, u64 size, const AllocationCreateInfo& info,
                                 DedicatedTarget target, Allocation*& out);
    vk::Result AllocateFromBlocks(u32 type, u64 size, u64 alignment,
                                  const AllocationCreateInfo& info, Allocation*& out);
    vk::Result AllocateDeviceMemory(u32 type, u64 size, DedicatedTarget target, bool within_budget,
                                    vk::DeviceMemory& out_memory, void*& out_mapped);
    HeapBudget GetHeapBudgetLocked(u32 heap) const;
    void ReleaseDeviceMemory(u32 type, u64 size, vk::DeviceMemory memory, bool mapped);
    vk::Result FlushOrInvalidate(const Allocation* allocation, u64 offset, u64 size,
                                 bool flush) const;
    u32 HeapOf(u32 type) const {
        return config.memory_properties.memoryTypes[type].heapIndex;
    }

    Config config;
    mutable std::mutex mutex;
    std::array<std::vector<std::unique_ptr<Block>>, VK_MAX_MEMORY_TYPES> blocks;
    std::array<HeapUsage, VK_MAX_MEMORY_HEAPS> heap_usage{};
    std::size_t live_allocations = 0;
};

} // namespace Vulkan
