/*
 * A device-memory suballocator. Allocate ranks the memory types that the requirements allow, then
 * tries each in order. A resource either gets its own device-memory object (dedicated) or a range
 * carved from a per-type list of large blocks, each tracked by a BlockSubAllocator. CreateBuffer
 * and CreateImage create the object, query its requirements, allocate, bind, and undo both on any
 * failure. Callers hold heap-allocated Allocation handles until FreeMemory returns the range or
 * releases the dedicated memory. Every state change and usage query holds `mutex`, and heap_usage
 * counts both device-memory objects (block_*) and handed-out allocations (allocation_*).
 */
#include "video_core/renderer_vulkan/vk_allocator.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/log.h"

namespace Vulkan {

namespace {
// Uses division, so the alignment need not be a power of two but must be nonzero. For example,
// AlignUp(100, 64) = 128.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}
// Rounds down to a multiple of the alignment. For example, AlignDown(100, 64) = 64.
constexpr u64 AlignDown(u64 value, u64 alignment) {
    return value / alignment * alignment;
}
// Only these two results let Allocate go on to the next memory type; any other error ends the
// search.
bool IsOutOfMemory(vk::Result r) {
    return r == vk::Result::eErrorOutOfDeviceMemory || r == vk::Result::eErrorOutOfHostMemory;
}
} // namespace

// One device-memory object of a single memory type. When it is host-visible it stays mapped for
// its whole life, and `ranges` hands out offsets inside it.
struct Allocator::Block {
    vk::DeviceMemory memory{};
    u64 size = 0;
    void* mapped = nullptr;
    BlockSubAllocator ranges;

    Block(vk::DeviceMemory memory_, u64 size_, void* mapped_)
        : memory{memory_}, size{size_}, mapped{mapped_}, ranges{size_} {}
};

// The handle returned to callers. For a block allocation, `memory` and `memory_size` are copies of
// the block's values.
class Allocation {
public:
    Allocator* owner = nullptr;
    void* block = nullptr; ///< Allocator::Block, null for dedicated memory.
    vk::DeviceMemory memory{};
    u64 memory_size = 0; ///< Size of the whole device-memory object.
    u64 offset = 0;
    u64 size = 0;
    u8* mapped_base = nullptr; ///< Host address of `offset`, when host-visible.
    u32 memory_type = 0;
    // Set from the create info's `mapped` flag. mapped_base can be set for any host-visible
    // memory, but GetAllocationInfo exposes it only when this flag is set.
    bool report_mapped = false;
};

// Atom size and granularity are used as divisors in AlignUp and AlignDown and as alignments, so a
// zero from the caller becomes 1.
Allocator::Allocator(const Config& config_) : config{config_} {
    if (config.non_coherent_atom_size == 0) {
        config.non_coherent_atom_size = 1;
    }
    if (config.buffer_image_granularity == 0) {
        config.buffer_image_granularity = 1;
    }
}

// Only memory held in `blocks` is released here. Dedicated allocations that are still alive are
// counted in the log message but are not in any block list.
Allocator::~Allocator() {
    std::scoped_lock lock{mutex};
    if (live_allocations != 0) {
        LOG_ERROR("Render.Vulkan", "{} memory allocations are still alive at allocator destruction",
                  live_allocations);
    }
    for (u32 type = 0; type < blocks.size(); ++type) {
        for (auto& block : blocks[type]) {
            if (block->mapped) {
                config.device.unmapMemory(block->memory);
            }
            config.device.freeMemory(block->memory);
        }
        blocks[type].clear();
    }
}

// Without a preferred size, a heap of up to 1 GiB gets an eighth of its size, and a larger heap
// gets 128 MiB. The result is rounded up to the atom size and raised to at least 1 MiB. For
// example, a 512 MiB heap gives 64 MiB, and a 4 MiB heap gives 512 KiB, raised to 1 MiB.
u64 Allocator::BlockSize(u32 heap) const {
    if (config.preferred_block_size != 0) {
        return config.preferred_block_size;
    }
    const u64 heap_size = config.memory_properties.memoryHeaps[heap].size;
    constexpr u64 MiB = 1ull << 20;
    const u64 size = heap_size <= (1ull << 30) ? heap_size / 8 : 128 * MiB;
    return std::max<u64>(AlignUp(size, config.non_coherent_atom_size), MiB);
}

// Usage is folded into required, preferred and not-preferred flags. A type's cost is the number of
// preferred bits it lacks plus the number of not-preferred bits it has. For DeviceLocal without
// mapping, a DeviceLocal type costs 0, DeviceLocal|HostVisible costs 1, and HostVisible alone
// costs 2.
std::vector<u32> Allocator::RankMemoryTypes(const vk::PhysicalDeviceMemoryProperties& memory,
                                            u32 type_bits, const AllocationCreateInfo& info) {
    using P = vk::MemoryPropertyFlagBits;
    vk::MemoryPropertyFlags required = info.required;
    vk::MemoryPropertyFlags preferred = info.preferred;
    vk::MemoryPropertyFlags not_preferred{};
    switch (info.usage) {
    case MemoryUsage::DeviceLocal:
        preferred |= P::eDeviceLocal;
        // A mapped device-local request makes host visibility mandatory instead of merely
        // unwanted.
        if (info.mapped) {
            required |= P::eHostVisible;
        } else {
            not_preferred |= P::eHostVisible;
        }
        break;
    case MemoryUsage::Upload:
        required |= P::eHostVisible;
        not_preferred |= P::eDeviceLocal | P::eHostCached;
        break;
    case MemoryUsage::Download:
        required |= P::eHostVisible;
        preferred |= P::eHostCached;
        not_preferred |= P::eDeviceLocal;
        break;
    case MemoryUsage::Stream:
        required |= P::eHostVisible;
        preferred |= P::eDeviceLocal;
        not_preferred |= P::eHostCached;
        break;
    }
    // Memory that ordinary resources must not land in unless asked for.
    const vk::MemoryPropertyFlags avoided =
        (P::eProtected | P::eDeviceCoherentAMD | P::eDeviceUncachedAMD) & ~required;

    struct Candidate {
        u32 type;
        int cost;
    };
    std::vector<Candidate> candidates;
    // The bound on VK_MAX_MEMORY_TYPES keeps the shift below 32 bits.
    for (u32 i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        if ((type_bits & (1u << i)) == 0) {
            continue;
        }
        const vk::MemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        // A type is dropped when it lacks a required flag or carries an avoided flag that the
        // caller did not require.
        if ((flags & required) != required || (flags & avoided)) {
            continue;
        }
        const int cost = std::popcount(static_cast<u32>(preferred & ~flags)) +
                         std::popcount(static_cast<u32>(flags & not_preferred));
        candidates.push_back({i, cost});
    }
    // A stable sort keeps the driver's index order among types of equal cost.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    std::vector<u32> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) {
        out.push_back(c.type);
    }
    return out;
}

std::vector<u32> Allocator::MemoryTypeCandidates(u32 type_bits,
                                                 const AllocationCreateInfo& info) const {
    return RankMemoryTypes(config.memory_properties, type_bits, info);
}

// Returns a copy taken under the lock.
Allocator::HeapUsage Allocator::GetHeapUsage(u32 heap) const {
    std::scoped_lock lock{mutex};
    return heap_usage[heap];
}

Allocator::HeapBudget Allocator::GetHeapBudget(u32 heap) const {
    std::scoped_lock lock{mutex};
    return GetHeapBudgetLocked(heap);
}

// The caller must hold `mutex`, because this reads heap_usage. A driver budget of zero, or no
// budget extension, falls back to this allocator's own block bytes against 80% of the heap. For
// example, a 1000 MiB heap gets an 800 MiB budget.
Allocator::HeapBudget Allocator::GetHeapBudgetLocked(u32 heap) const {
    HeapBudget out{};
    if (config.memory_budget_ext && config.physical_device) {
        const auto chain = config.physical_device.getMemoryProperties2<
            vk::PhysicalDeviceMemoryProperties2, vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        // The driver's figure may not yet include memory this allocator just took.
        out.usage = std::max<u64>(budget.heapUsage[heap], heap_usage[heap].block_bytes);
        out.budget = budget.heapBudget[heap];
        if (out.budget != 0) {
            return out;
        }
    }
    out.usage = heap_usage[heap].block_bytes;
    out.budget = config.memory_properties.memoryHeaps[heap].size / 10 * 8;
    return out;
}

// The caller holds `mutex`. An over-budget request fails with out-of-device-memory, which makes
// Allocate move on to the next type. Usage counters change only on full success.
vk::Result Allocator::AllocateDeviceMemory(u32 type, u64 size, DedicatedTarget target,
                                           bool within_budget, vk::DeviceMemory& out_memory,
                                           void*& out_mapped) {
    const u32 heap = HeapOf(type);
    if (within_budget) {
        const HeapBudget budget = GetHeapBudgetLocked(heap);
        if (budget.usage + size > budget.budget) {
            return vk::Result::eErrorOutOfDeviceMemory;
        }
    }
    vk::MemoryDedicatedAllocateInfo dedicated{
        .image = target.image,
        .buffer = target.buffer,
    };
    vk::MemoryAllocateFlagsInfo flags{
        .flags = vk::MemoryAllocateFlagBits::eDeviceAddress,
    };
    const void* next = nullptr;
    if (target.buffer || target.image) {
        next = &dedicated;
    }
    // The chain is built from the tail forward: flags info (if device addresses are enabled), then
    // dedicated info (if a target is set), then the end of the chain.
    if (config.buffer_device_address) {
        flags.pNext = const_cast<void*>(next);
        next = &flags;
    }
    const vk::MemoryAllocateInfo alloc_info{
        .pNext = next,
        .allocationSize = size,
        .memoryTypeIndex = type,
    };
    auto [result, memory] = config.device.allocateMemory(alloc_info);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    out_mapped = nullptr;
    const auto props = config.memory_properties.memoryTypes[type].propertyFlags;
    // Host-visible memory is mapped whole, once. If mapping fails, the memory is freed so nothing
    // leaks and no usage is counted.
    if (props & vk::MemoryPropertyFlagBits::eHostVisible) {
        auto [map_result, pointer] = config.device.mapMemory(memory, 0, VK_WHOLE_SIZE);
        if (map_result != vk::Result::eSuccess) {
            config.device.freeMemory(memory);
            return map_result;
        }
        out_mapped = pointer;
    }
    out_memory = memory;
    heap_usage[heap].block_bytes += size;
    heap_usage[heap].block_count += 1;
    return vk::Result::eSuccess;
}

// `size` must equal the size passed to AllocateDeviceMemory, or block_bytes drifts.
void Allocator::ReleaseDeviceMemory(u32 type, u64 size, vk::DeviceMemory memory, bool mapped) {
    if (mapped) {
        config.device.unmapMemory(memory);
    }
    config.device.freeMemory(memory);
    const u32 heap = HeapOf(type);
    heap_usage[heap].block_bytes -= size;
    heap_usage[heap].block_count -= 1;
}

// The whole memory object is the allocation, at offset 0. A null `block` is what marks it as
// dedicated for FreeMemory and GetAllocationInfo.
vk::Result Allocator::AllocateDedicated(u32 type, u64 size, const AllocationCreateInfo& info,
                                        DedicatedTarget target, Allocation*& out) {
    vk::DeviceMemory memory{};
    void* mapped = nullptr;
    const vk::Result result =
        AllocateDeviceMemory(type, size, target, info.within_budget, memory, mapped);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    auto* allocation = new Allocation{};
    allocation->owner = this;
    allocation->memory = memory;
    allocation->memory_size = size;
    allocation->offset = 0;
    allocation->size = size;
    allocation->mapped_base = static_cast<u8*>(mapped);
    allocation->memory_type = type;
    allocation->report_mapped = info.mapped;
    out = allocation;
    return vk::Result::eSuccess;
}

// First fit over this type's blocks, in creation order. When no block has room, a new one of at
// least BlockSize, or of the aligned request if larger, is appended and used.
vk::Result Allocator::AllocateFromBlocks(u32 type, u64 size, u64 alignment,
                                         const AllocationCreateInfo& info, Allocation*& out) {
    Block* chosen = nullptr;
    std::optional<u64> offset;
    for (auto& block : blocks[type]) {
        offset = block->ranges.Allocate(size, alignment);
        if (offset) {
            chosen = block.get();
            break;
        }
    }
    if (!chosen) {
        const u64 block_size = std::max(BlockSize(HeapOf(type)), AlignUp(size, alignment));
        vk::DeviceMemory memory{};
        void* mapped = nullptr;
        const vk::Result result =
            AllocateDeviceMemory(type, block_size, {}, info.within_budget, memory, mapped);
        if (result != vk::Result::eSuccess) {
            return result;
        }
        blocks[type].push_back(std::make_unique<Block>(memory, block_size, mapped));
        chosen = blocks[type].back().get();
        offset = chosen->ranges.Allocate(size, alignment);
        // A fresh block is at least the aligned request size, so its first range is expected to
        // fit.
        ASSERT(offset.has_value());
    }
    auto* allocation = new Allocation{};
    allocation->owner = this;
    allocation->block = chosen;
    allocation->memory = chosen->memory;
    allocation->memory_size = chosen->size;
    allocation->offset = *offset;
    allocation->size = size;
    // Points into the block's single mapping, at this range's offset.
    allocation->mapped_base = chosen->mapped ? static_cast<u8*>(chosen->mapped) + *offset : nullptr;
    allocation->memory_type = type;
    allocation->report_mapped = info.mapped;
    out = allocation;
    return vk::Result::eSuccess;
}

// Fails with initialization-failed for a zero size and feature-not-present when no memory type
// qualifies. The ranking reads only config, so it runs before the lock is taken.
vk::Result Allocator::Allocate(const vk::MemoryRequirements& requirements,
                               const AllocationCreateInfo& info, bool linear, bool prefer_dedicated,
                               DedicatedTarget target, Allocation*& out) {
    out = nullptr;
    if (requirements.size == 0) {
        return vk::Result::eErrorInitializationFailed;
    }
    const std::vector<u32> types = MemoryTypeCandidates(requirements.memoryTypeBits, info);
    if (types.empty()) {
        return vk::Result::eErrorFeatureNotPresent;
    }
    // Optimal images and linear resources never share a granularity page.
    static_cast<void>(linear);
    // Every block range is aligned to at least the buffer-image granularity. For example, a
    // 256-byte requirement with a 1024-byte granularity gives 1024.
    const u64 alignment =
        std::max<u64>({requirements.alignment, config.buffer_image_granularity, 1});

    std::scoped_lock lock{mutex};
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    for (const u32 type : types) {
        // The dedicated choice is made per type. A request over half that heap's block size gets
        // its own memory; with 64 MiB blocks, a 40 MiB request is dedicated.
        const bool dedicated =
            info.dedicated || prefer_dedicated || requirements.size > BlockSize(HeapOf(type)) / 2;
        result = dedicated ? AllocateDedicated(type, requirements.size, info, target, out)
                           : AllocateFromBlocks(type, requirements.size, alignment, info, out);
        if (result == vk::Result::eSuccess) {
            const u32 heap = HeapOf(type);
            heap_usage[heap].allocation_bytes += out->size;
            heap_usage[heap].allocation_count += 1;
            ++live_allocations;
            return result;
        }
        // If every type runs out of memory, the last out-of-memory result is returned.
        if (!IsOutOfMemory(result)) {
            return result;
        }
    }
    return result;
}

// Has no dedicated target and no driver preference, so only the create info or the size rule can
// make it dedicated.
vk::Result Allocator::AllocateMemory(const vk::MemoryRequirements& requirements,
                                     const AllocationCreateInfo& alloc_info, bool linear,
                                     Allocation*& out_allocation) {
    return Allocate(requirements, alloc_info, linear, false, {}, out_allocation);
}

// A null allocation is a no-op. The owner check runs before the lock is taken.
void Allocator::FreeMemory(Allocation* allocation) {
    if (allocation == nullptr) {
        return;
    }
    ASSERT_MSG(allocation->owner == this, "Memory allocation freed through a foreign allocator");
    std::scoped_lock lock{mutex};
    const u32 type = allocation->memory_type;
    const u32 heap = HeapOf(type);
    heap_usage[heap].allocation_bytes -= allocation->size;
    heap_usage[heap].allocation_count -= 1;
    --live_allocations;
    if (allocation->block == nullptr) {
        // For dedicated memory, mapped_base is non-null exactly when AllocateDeviceMemory mapped
        // it.
        ReleaseDeviceMemory(type, allocation->memory_size, allocation->memory,
                            allocation->mapped_base != nullptr);
    } else {
        auto* block = static_cast<Block*>(allocation->block);
        // Free reports false when no live range starts at this offset.
        const bool freed = block->ranges.Free(allocation->offset);
        ASSERT_MSG(freed, "Memory range at {:#x} freed twice", allocation->offset);
        // Keep one empty block per memory type for the next allocation; release the others.
        auto& list = blocks[type];
        if (block->ranges.IsEmpty() && list.size() > 1) {
            const auto it = std::find_if(list.begin(), list.end(),
                                         [&](const auto& b) { return b.get() == block; });
            ReleaseDeviceMemory(type, block->size, block->memory, block->mapped != nullptr);
            list.erase(it);
        }
    }
    delete allocation;
}

// Outputs are cleared first, so a caller sees null handles on any failure. Buffers are always
// passed as linear.
vk::Result Allocator::CreateBuffer(const vk::BufferCreateInfo& buffer_info,
                                   const AllocationCreateInfo& alloc_info, vk::Buffer& out_buffer,
                                   Allocation*& out_allocation, AllocationInfo* out_info) {
    out_buffer = vk::Buffer{};
    out_allocation = nullptr;
    auto [result, buffer] = config.device.createBuffer(buffer_info);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    const auto reqs =
        config.device
            .getBufferMemoryRequirements2<vk::MemoryRequirements2, vk::MemoryDedicatedRequirements>(
                vk::BufferMemoryRequirementsInfo2{.buffer = buffer});
    const auto& dedicated = reqs.get<vk::MemoryDedicatedRequirements>();
    // A driver that prefers or requires dedicated memory gets an allocation tied to this buffer.
    const bool prefer_dedicated =
        dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
    Allocation* allocation = nullptr;
    result = Allocate(reqs.get<vk::MemoryRequirements2>().memoryRequirements, alloc_info, true,
                      prefer_dedicated, DedicatedTarget{.buffer = buffer}, allocation);
    if (result == vk::Result::eSuccess) {
        result = config.device.bindBufferMemory(buffer, allocation->memory, allocation->offset);
    }
    // Reached after a failed Allocate, when `allocation` is null and FreeMemory does nothing, or
    // after a failed bind, when the memory is returned before the buffer is destroyed.
    if (result != vk::Result::eSuccess) {
        FreeMemory(allocation);
        config.device.destroyBuffer(buffer);
        return result;
    }
    out_buffer = buffer;
    out_allocation = allocation;
    if (out_info) {
        *out_info = GetAllocationInfo(allocation);
    }
    return vk::Result::eSuccess;
}

// The buffer is destroyed before its memory is released; a null handle is skipped.
void Allocator::DestroyBuffer(vk::Buffer buffer, Allocation* allocation) {
    if (buffer) {
        config.device.destroyBuffer(buffer);
    }
    FreeMemory(allocation);
}

// Same flow as CreateBuffer, but linearity comes from the image's tiling.
vk::Result Allocator::CreateImage(const vk::ImageCreateInfo& image_info,
                                  const AllocationCreateInfo& alloc_info, vk::Image& out_image,
                                  Allocation*& out_allocation, AllocationInfo* out_info) {
    out_image = vk::Image{};
    out_allocation = nullptr;
    auto [result, image] = config.device.createImage(image_info);
    if (result != vk::Result::eSuccess) {
        return result;
    }
    const auto reqs =
        config.device
            .getImageMemoryRequirements2<vk::MemoryRequirements2, vk::MemoryDedicatedRequirements>(
                vk::ImageMemoryRequirementsInfo2{.image = image});
    const auto& dedicated = reqs.get<vk::MemoryDedicatedRequirements>();
    const bool prefer_dedicated =
        dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
    Allocation* allocation = nullptr;
    result = Allocate(reqs.get<vk::MemoryRequirements2>().memoryRequirements, alloc_info,
                      image_info.tiling == vk::ImageTiling::eLinear, prefer_dedicated,
                      DedicatedTarget{.image = image}, allocation);
    if (result == vk::Result::eSuccess) {
        result = config.device.bindImageMemory(image, allocation->memory, allocation->offset);
    }
    if (result != vk::Result::eSuccess) {
        FreeMemory(allocation);
        config.device.destroyImage(image);
        return result;
    }
    out_image = image;
    out_allocation = allocation;
    if (out_info) {
        *out_info = GetAllocationInfo(allocation);
    }
    return vk::Result::eSuccess;
}

// The image is destroyed before its memory is released; a null handle is skipped.
void Allocator::DestroyImage(vk::Image image, Allocation* allocation) {
    if (image) {
        config.device.destroyImage(image);
    }
    FreeMemory(allocation);
}

// A null allocation yields a value-initialized info. Properties are looked up from the memory type
// each call.
AllocationInfo Allocator::GetAllocationInfo(const Allocation* allocation) const {
    if (allocation == nullptr) {
        return {};
    }
    return AllocationInfo{
        .memory = allocation->memory,
        .offset = allocation->offset,
        .size = allocation->size,
        .mapped_data = allocation->report_mapped ? allocation->mapped_base : nullptr,
        .memory_type = allocation->memory_type,
        .properties = config.memory_properties.memoryTypes[allocation->memory_type].propertyFlags,
        .dedicated = allocation->block == nullptr,
    };
}

// A null allocation reports no property flags.
vk::MemoryPropertyFlags
Allocator::GetAllocationMemoryProperties(const Allocation* allocation) const {
    return allocation ? config.memory_properties.memoryTypes[allocation->memory_type].propertyFlags
                      : vk::MemoryPropertyFlags{};
}

// Does nothing for a null allocation, an empty size, an offset past the end, or memory that is not
// host-visible or is coherent. The allocation-relative range is clamped to the allocation, moved
// into memory offsets and widened to whole atoms. For example, with atom 64, allocation offset
// 1000, offset 10 and size 20, the range starts at 960 and ends at 1088, a size of 128.
vk::Result Allocator::FlushOrInvalidate(const Allocation* allocation, u64 offset, u64 size,
                                        bool flush) const {
    if (allocation == nullptr || size == 0 || offset >= allocation->size) {
        return vk::Result::eSuccess;
    }
    const auto props = GetAllocationMemoryProperties(allocation);
    if (!(props & vk::MemoryPropertyFlagBits::eHostVisible) ||
        (props & vk::MemoryPropertyFlagBits::eHostCoherent)) {
        return vk::Result::eSuccess;
    }
    const u64 atom = config.non_coherent_atom_size;
    const u64 end_in_allocation = size == VK_WHOLE_SIZE || size > allocation->size - offset
                                      ? allocation->size
                                      : offset + size;
    const u64 begin = AlignDown(allocation->offset + offset, atom);
    const u64 end = AlignUp(allocation->offset + end_in_allocation, atom);
    // A widened end that reaches the end of the memory becomes VK_WHOLE_SIZE, because an explicit
    // size there need not be a multiple of the atom.
    const vk::MappedMemoryRange range{
        .memory = allocation->memory,
        .offset = begin,
        .size = end >= allocation->memory_size ? VK_WHOLE_SIZE : end - begin,
    };
    return flush ? config.device.flushMappedMemoryRanges(range)
                 : config.device.invalidateMappedMemoryRanges(range);
}

// Makes host writes in the range visible to the device.
vk::Result Allocator::Flush(const Allocation* allocation, u64 offset, u64 size) const {
    return FlushOrInvalidate(allocation, offset, size, true);
}

// Makes device writes in the range visible to the host.
vk::Result Allocator::Invalidate(const Allocation* allocation, u64 offset, u64 size) const {
    return FlushOrInvalidate(allocation, offset, size, false);
}

} // namespace Vulkan
