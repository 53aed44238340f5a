// Sub-allocation of a device-memory block: the allocator's best-fit search over size-ordered
// free ranges against a naive first-fit walk of an offset-ordered free list. Both replay the
// same fragmenting trace (a few thousand live allocations of mixed sizes, random frees).
// The program prints the ratio of the two times at the end.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "video_core/renderer_vulkan/vk_sub_allocator.h"

namespace {

constexpr u64 kBlockSize = 256ull << 20;

/// First fit over a free list kept in offset order; merges neighbours on free.
class NaiveFirstFit {
public:
    explicit NaiveFirstFit(u64 size) {
        free_ranges.push_back({0, size});
    }

    std::optional<u64> Allocate(u64 size, u64 alignment) {
        for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
            const u64 aligned = (it->offset + alignment - 1) & ~(alignment - 1);
            if (aligned + size > it->offset + it->length) {
                continue;
            }
            const Range range = *it;
            it = free_ranges.erase(it);
            if (aligned + size < range.offset + range.length) {
                it = free_ranges.insert(
                    it, {aligned + size, range.offset + range.length - aligned - size});
            }
            if (aligned > range.offset) {
                free_ranges.insert(it, {range.offset, aligned - range.offset});
            }
            allocations.emplace(aligned, size);
            return aligned;
        }
        return std::nullopt;
    }

    bool Free(u64 offset) {
        const auto a = allocations.find(offset);
        if (a == allocations.end()) {
            return false;
        }
        Range freed{offset, a->second};
        allocations.erase(a);
        auto it = free_ranges.begin();
        while (it != free_ranges.end() && it->offset < offset) {
            ++it;
        }
        if (it != free_ranges.begin()) {
            auto prev = std::prev(it);
            if (prev->offset + prev->length == freed.offset) {
                freed.offset = prev->offset;
                freed.length += prev->length;
                free_ranges.erase(prev);
            }
        }
        if (it != free_ranges.end() && freed.offset + freed.length == it->offset) {
            freed.length += it->length;
            it = free_ranges.erase(it);
        }
        free_ranges.insert(it, freed);
        return true;
    }

private:
    struct Range {
        u64 offset;
        u64 length;
    };
    std::list<Range> free_ranges;
    std::unordered_map<u64, u64> allocations;
};

struct Op {
    bool allocate;
    u64 size;      ///< For allocations.
    u64 alignment; ///< For allocations.
    u32 victim;    ///< For frees: index into the live list (modulo its size).
};

/// A trace that builds up about 4000 live allocations and then churns.
const std::vector<Op>& Trace() {
    static const std::vector<Op> trace = [] {
        std::mt19937_64 rng{42};
        std::vector<Op> ops;
        u64 live = 0;
        for (int i = 0; i < 60000; ++i) {
            const bool allocate = live < 4000 ? rng() % 4 != 0 : rng() % 2 == 0;
            if (allocate || live == 0) {
                const u64 size = 256ull << (rng() % 9); // 256 B to 64 KiB
                ops.push_back({true, size + rng() % 256, 256, 0});
                ++live;
            } else {
                ops.push_back({false, 0, 0, static_cast<u32>(rng())});
                --live;
            }
        }
        return ops;
    }();
    return trace;
}

template <typename Allocator>
void Replay(benchmark::State& state) {
    const auto& trace = Trace();
    for (auto _ : state) {
        Allocator allocator{kBlockSize};
        std::vector<u64> live;
        live.reserve(8192);
        for (const Op& op : trace) {
            if (op.allocate) {
                const auto off = allocator.Allocate(op.size, op.alignment);
                if (off) {
                    live.push_back(*off);
                }
            } else if (!live.empty()) {
                const std::size_t i = op.victim % live.size();
                allocator.Free(live[i]);
                live[i] = live.back();
                live.pop_back();
            }
        }
        benchmark::DoNotOptimize(live.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trace.size()));
}

void BM_BlockSubAllocator(benchmark::State& state) {
    Replay<Vulkan::BlockSubAllocator>(state);
}
void BM_NaiveFirstFit(benchmark::State& state) {
    Replay<NaiveFirstFit>(state);
}
BENCHMARK(BM_BlockSubAllocator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveFirstFit)->Unit(benchmark::kMillisecond);

/// Console output plus the times needed for the ratio.
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.times.find("BM_BlockSubAllocator");
    const auto naive = reporter.times.find("BM_NaiveFirstFit");
    if (ours != reporter.times.end() && naive != reporter.times.end() && ours->second > 0) {
        std::printf("Sub-allocator speed-up over naive first fit: %.2fx\n",
                    naive->second / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
