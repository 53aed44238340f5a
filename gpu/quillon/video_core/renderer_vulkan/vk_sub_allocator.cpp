/*
 * A best-fit allocator over the offsets of one block. Free ranges are indexed both by offset and
 * by (length, offset); InsertFree and EraseFree keep the two indexes in step. Allocate cuts the
 * aligned allocation out of a chosen free range and puts back up to two leftover pieces, one
 * before and one after. Free merges the returned range with free neighbours it touches, so
 * adjacent free ranges do not stay split.
 */
#include "video_core/renderer_vulkan/vk_sub_allocator.h"

namespace Vulkan {

namespace {
constexpr u64 AlignUp(u64 value, u64 alignment) {
    // Needs a power-of-two alignment; AlignUp(5, 4) is 8.
    return (value + alignment - 1) & ~(alignment - 1);
}
} // namespace

BlockSubAllocator::BlockSubAllocator(u64 size_) : size{size_} {
    if (size > 0) {
        InsertFree(0, size);
    }
}

void BlockSubAllocator::InsertFree(u64 offset, u64 length) {
    free_by_offset.emplace(offset, length);
    free_by_size.emplace(length, offset);
}

void BlockSubAllocator::EraseFree(std::map<u64, u64>::iterator it) {
    free_by_size.erase({it->second, it->first});
    free_by_offset.erase(it);
}

std::optional<u64> BlockSubAllocator::Allocate(u64 length, u64 alignment) {
    // Comparing with the free byte total rejects requests that could never fit. A request that
    // passes can still fail when the free space is fragmented.
    if (length == 0 || length > size - used) {
        return std::nullopt;
    }
    if (alignment == 0) {
        alignment = 1;
    }
    // Ranges at least length + alignment - 1 long fit whatever their offset; shorter ones that
    // still hold `length` fit only when their offset happens to be aligned well enough. Look at
    // the tight ones first (best fit), then take the smallest range that surely fits.
    const u64 sure_fit = length + alignment - 1 < length ? ~u64{0} : length + alignment - 1;
    auto it = free_by_size.lower_bound({length, 0});
    std::optional<std::pair<u64, u64>> chosen;
    for (; it != free_by_size.end() && it->first < sure_fit; ++it) {
        const u64 aligned = AlignUp(it->second, alignment);
        // The alignment padding plus the length must fit in the range. A range at offset 4 with
        // length 104, at alignment 16, aligns to 16. That needs 12 + 100 = 112 bytes, more than
        // 104, so the range is passed over.
        if (aligned - it->second + length <= it->first) {
            chosen = *it;
            break;
        }
    }
    if (!chosen) {
        it = free_by_size.lower_bound({sure_fit, 0});
        if (it == free_by_size.end()) {
            return std::nullopt;
        }
        chosen = *it;
    }
    const auto [range_length, range_offset] = *chosen;
    const u64 aligned = AlignUp(range_offset, alignment);
    // The chosen range leaves both indexes before its leftover pieces are inserted back.
    EraseFree(free_by_offset.find(range_offset));
    if (aligned > range_offset) {
        InsertFree(range_offset, aligned - range_offset);
    }
    const u64 end = aligned + length;
    const u64 range_end = range_offset + range_length;
    if (range_end > end) {
        InsertFree(end, range_end - end);
    }
    allocations.emplace(aligned, length);
    used += length;
    return aligned;
}

bool BlockSubAllocator::Free(u64 offset) {
    const auto alloc = allocations.find(offset);
    if (alloc == allocations.end()) {
        return false;
    }
    u64 begin = offset;
    u64 end = offset + alloc->second;
    used -= alloc->second;
    allocations.erase(alloc);

    // The previous range is merged only when it ends exactly at begin, and the next range only
    // when it starts exactly at end.
    auto next = free_by_offset.lower_bound(begin);
    if (next != free_by_offset.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == begin) {
            begin = prev->first;
            EraseFree(prev);
        }
    }
    next = free_by_offset.lower_bound(end);
    if (next != free_by_offset.end() && next->first == end) {
        end += next->second;
        EraseFree(next);
    }
    InsertFree(begin, end - begin);
    return true;
}

u64 BlockSubAllocator::AllocationSize(u64 offset) const {
    const auto it = allocations.find(offset);
    return it == allocations.end() ? 0 : it->second;
}

u64 BlockSubAllocator::LargestFreeRange() const {
    // The size-ordered set keeps the longest range last.
    return free_by_size.empty() ? 0 : free_by_size.rbegin()->first;
}

} // namespace Vulkan
