#pragma once

// A set of half-open byte ranges of guest memory, joined where they touch. Its nodes come from
// a shared pool.

#include <boost/icl/interval_set.hpp>
#include <boost/pool/pool_alloc.hpp>

#include "common/types.h"

namespace VideoCore {

template <typename T>
using RangeSetAllocator =
    boost::fast_pool_allocator<T, boost::default_user_allocator_new_delete,
                               boost::details::pool::default_mutex, 1024, 2048>;

class RangeSet {
public:
    using Set = boost::icl::interval_set<u64, std::less, boost::icl::right_open_interval<u64>,
                                         RangeSetAllocator>;
    using Interval = Set::interval_type;

    void Add(u64 start, u64 end) {
        if (start < end) {
            set.add(Interval{start, end});
        }
    }
    void Subtract(u64 start, u64 end) {
        if (start < end) {
            set.subtract(Interval{start, end});
        }
    }
    void Clear() {
        set.clear();
    }
    bool Empty() const {
        return set.empty();
    }
    /// Whether any byte of [start, end) is in the set.
    bool Intersects(u64 start, u64 end) const {
        if (start >= end) {
            return false;
        }
        return set.find(Interval{start, end}) != set.end();
    }
    /// Calls f(lo, hi) for each piece of the set inside [start, end), in ascending order.
    template <typename F>
    void ForEachInRange(u64 start, u64 end, F&& f) const {
        if (start >= end) {
            return;
        }
        const Interval window{start, end};
        for (auto it = set.find(window); it != set.end() && it->lower() < end; ++it) {
            const u64 lo = std::max(it->lower(), start);
            const u64 hi = std::min(it->upper(), end);
            if (lo < hi) {
                f(lo, hi);
            }
        }
    }
    /// Calls f(lo, hi) for every range, in ascending order.
    template <typename F>
    void ForEach(F&& f) const {
        for (const auto& interval : set) {
            f(interval.lower(), interval.upper());
        }
    }
    std::size_t IntervalCount() const {
        return boost::icl::interval_count(set);
    }

private:
    Set set;
};

} // namespace VideoCore
