#pragma once

// Small sorted lists of disjoint half-open ranges [start, end). Adding a range cuts whatever it
// overlaps out of the entries already there, and neighbours that touch (and, for backed ranges,
// continue the same memory) are merged, so the list always holds the fewest entries.

#include <algorithm>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace VideoCore {

struct Interval {
    u64 start;
    u64 end;
    bool operator==(const Interval&) const = default;
};

/// A range of sparse blocks [start, end) backed by device memory from byte `offset` on.
struct Backing {
    u64 start;
    u64 end;
    VkDeviceMemory memory;
    u64 offset;
    bool operator==(const Backing&) const = default;
};

template <typename T>
class IntervalList {
public:
    /// `unit`: bytes per unit of start and end, the scale between them and Backing offsets
    /// (the buffer cache keeps blocks and byte offsets: unit = the block size).
    explicit IntervalList(u64 unit_ = 1) : unit{unit_} {}

    /// Inserts x (ignored when x.start >= x.end); x wins over what it overlaps.
    void Add(const T& x) {
        if (x.start >= x.end) {
            return;
        }
        auto p = std::partition_point(entries.begin(), entries.end(),
                                      [&](const T& e) { return e.end <= x.start; });
        auto q = std::find_if(p, entries.end(), [&](const T& e) { return e.start > x.end; });
        std::size_t first;
        std::size_t count;
        if (p == q) {
            first = static_cast<std::size_t>(p - entries.begin());
            entries.insert(p, x);
            count = 1;
        } else {
            T replacement[3];
            std::size_t n = 0;
            const T& head = *p;
            const T& tail = *(q - 1);
            if (head.start < x.start) {
                replacement[n] = head;
                replacement[n].end = x.start;
                ++n;
            }
            replacement[n++] = x;
            if (x.end < tail.end) {
                replacement[n] = tail;
                replacement[n].start = x.end;
                if constexpr (HasMemory) {
                    replacement[n].offset = tail.offset + (x.end - tail.start) * unit;
                }
                ++n;
            }
            first = static_cast<std::size_t>(p - entries.begin());
            const std::size_t removed = static_cast<std::size_t>(q - p);
            if (removed >= n) {
                std::copy(replacement, replacement + n, p);
                entries.erase(p + static_cast<std::ptrdiff_t>(n), q);
            } else {
                std::copy(replacement, replacement + removed, p);
                entries.insert(q, replacement + removed, replacement + n);
            }
            count = n;
        }
        MergeAround(first, count);
    }

    const std::vector<T>& Entries() const {
        return entries;
    }
    std::size_t Size() const {
        return entries.size();
    }
    bool Empty() const {
        return entries.empty();
    }
    void Clear() {
        entries.clear();
    }
    /// The first entry whose end lies above `value` (binary search).
    typename std::vector<T>::const_iterator FirstEndingAbove(u64 value) const {
        return std::partition_point(entries.begin(), entries.end(),
                                    [&](const T& e) { return e.end <= value; });
    }

private:
    static constexpr bool HasMemory = requires(T t) {
        t.memory;
    };

    bool Continues(const T& a, const T& b) const {
        if (a.end != b.start) {
            return false;
        }
        if constexpr (HasMemory) {
            return a.memory == b.memory && b.offset == a.offset + (a.end - a.start) * unit;
        }
        return true;
    }

    /// Merges neighbours from the entry before the inserted ones to the entry after them.
    void MergeAround(std::size_t first, std::size_t count) {
        std::size_t i = first > 0 ? first - 1 : 0;
        std::size_t last = std::min(first + count, entries.size() - 1); // entry after the insert
        while (i < last && i + 1 < entries.size()) {
            if (Continues(entries[i], entries[i + 1])) {
                entries[i].end = entries[i + 1].end;
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i + 1));
                --last;
            } else {
                ++i;
            }
        }
    }

    std::vector<T> entries;
    u64 unit;
};

} // namespace VideoCore
