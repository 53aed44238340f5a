#pragma once

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/types.h"

namespace Vulkan {

/// Hands out aligned ranges of one memory block. Best fit over the free ranges, kept both by
/// offset (for merging neighbours on free) and by size (for the search); every operation is
/// logarithmic in the number of free ranges. Not thread-safe: the owner locks.
class BlockSubAllocator {
public:
    explicit BlockSubAllocator(u64 size);

    /// Offset of a free range of `size` bytes aligned to `alignment` (a power of two; 0 counts as
    /// 1); empty when no free range can hold it or `size` is 0.
    std::optional<u64> Allocate(u64 size, u64 alignment);

    /// Returns the range that Allocate gave at `offset`. False (nothing changes) when no range
    /// starts there: a double or foreign free.
    bool Free(u64 offset);

    /// Size of the allocation at `offset`, 0 when there is none.
    u64 AllocationSize(u64 offset) const;

    u64 Size() const {
        return size;
    }
    u64 UsedBytes() const {
        return used;
    }
    u64 FreeBytes() const {
        return size - used;
    }
    std::size_t AllocationCount() const {
        return allocations.size();
    }
    std::size_t FreeRangeCount() const {
        return free_by_offset.size();
    }
    u64 LargestFreeRange() const;
    bool IsEmpty() const {
        return allocations.empty();
    }

    /// The free ranges as (offset, size), by offset.
    const std::map<u64, u64>& FreeRanges() const {
        return free_by_offset;
    }

private:
    void InsertFree(u64 offset, u64 length);
    void EraseFree(std::map<u64, u64>::iterator it);

    u64 size;
    u64 used = 0;
    std::map<u64, u64> free_by_offset;          ///< offset -> length
    std::set<std::pair<u64, u64>> free_by_size; ///< (length, offset)
    std::unordered_map<u64, u64> allocations;   ///< offset -> length
};

} // namespace Vulkan
