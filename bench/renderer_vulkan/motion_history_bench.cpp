// The object motion's per-draw bookkeeping against the same work on tsl::robin_map: a frame of
// 10,000 draws through History::Prepare, the frame change (NextFrame) against clearing the map,
// and the index-range scan of a million 16-bit indices against hashing the bytes alone.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>
#include <xxhash.h>

#include "bench/support/ratio_reporter.h"
#include "video_core/renderer_vulkan/vk_motion_history.h"

namespace {

using namespace Vulkan::Motion;

// kDraws is one frame of draws. kCapacity, 4,194,304 positions, is the per-frame position budget
// given to both histories.
constexpr u32 kDraws = 10000;
constexpr u32 kCapacity = 4194304;

// Every field derives from d = i % 7000, so draws 7000 to 9999 repeat draws 0 to 2999 exactly (i =
// 7005 equals i = 5). That gives 7000 distinct draws, 3000 of them twice, each with 100 to 119
// positions, at most 1,190,000 per frame.
std::vector<Draw> FrameDraws() {
    std::vector<Draw> draws(kDraws);
    for (u32 i = 0; i < kDraws; ++i) {
        const u32 d = i % 7000; // some descriptions occur twice
        Draw& draw = draws[i];
        draw.vs_hash = 0x1000 + d % 300;
        draw.vertex_input_hash = XXH3_64bits(&d, sizeof(d));
        draw.index_address = 0x100000 + u64{d} * 0x400;
        draw.index_hash = d * 0x9E3779B1ull;
        draw.index_count = 300 + d % 50;
        draw.instance_count = 1;
        draw.vertex_count = 100 + d % 20;
    }
    return draws;
}

/// The same matching as History::Prepare over tsl::robin_map (the reference).
class RobinHistory {
public:
    struct KeyHash {
        std::size_t operator()(const History::Key& k) const {
            return History::Hash{}(k);
        }
    };
    using Map = tsl::robin_map<History::Key, u32, KeyHash>;

    History::Result Prepare(const Draw& draw) {
        History::Key key{draw, 0};
        // Counts repeats of an identical draw within the frame: the second copy of d = 5 gets
        // occurrence 1 and so its own key.
        key.occurrence = occurrences[key]++;
        const u64 positions = u64{draw.instance_count} * draw.vertex_count;
        // A draw with no positions still takes an occurrence, but gets no loose count and no base.
        if (positions == 0) {
            return {};
        }
        History::Result r{};
        // The loose key ignores vertex input and occurrence. d is how many draws with this loose
        // key came before this one in the frame.
        History::Key loose = key;
        loose.draw.vertex_input_hash = 0;
        loose.occurrence = 0;
        const u32 d = loose_count[loose]++;
        // An exact key from the previous frame wins. Otherwise only the first draw of a loose key
        // inherits its base, and only when that loose key occurred exactly once last frame;
        // ambiguous matches leave previous_base at 0.
        if (const auto it = prev_base.find(key); it != prev_base.end()) {
            r.previous_base = it->second;
        } else if (d == 0) {
            const auto lb = prev_loose_base.find(loose);
            const auto lc = prev_loose_count.find(loose);
            if (lb != prev_loose_base.end() && lc != prev_loose_count.end() && lc->second == 1) {
                r.previous_base = lb->second;
            }
        }
        // Allocates only while the positions fit in what is left. Otherwise current_base stays 0
        // and nothing is recorded for the next frame.
        if (u64{kCapacity} - used >= positions) {
            // Even frames start at 1 and odd frames at kCapacity + 1, so two consecutive frames
            // never overlap and 0 is never a base. With parity 1 and used 200, the base is
            // 4,194,505.
            r.current_base = used + ((parity & 1) != 0 ? kCapacity + 1 : 1);
            used += static_cast<u32>(positions);
            cur_base.emplace(key, r.current_base);
            if (d == 0) {
                cur_loose_base.emplace(loose, r.current_base);
            }
        }
        r.vertex_count = draw.vertex_count;
        r.instance_count = draw.instance_count;
        return r;
    }

    // The current maps become the previous ones, and the stale previous maps are cleared for
    // reuse. parity flips the base range and the budget restarts.
    void NextFrame() {
        std::swap(prev_base, cur_base);
        cur_base.clear();
        std::swap(prev_loose_base, cur_loose_base);
        cur_loose_base.clear();
        std::swap(prev_loose_count, loose_count);
        loose_count.clear();
        occurrences.clear();
        ++parity;
        used = 0;
    }

    Map prev_base, cur_base, occurrences, prev_loose_base, cur_loose_base, prev_loose_count,
        loose_count;
    u32 used = 0;
    u64 parity = 0;
};

// Each iteration is one frame: NextFrame, then all 10,000 draws. After the first iteration, every
// frame repeats the previous one.
void BM_HistoryPrepare(benchmark::State& state) {
    const std::vector<Draw> draws = FrameDraws();
    History history{kCapacity};
    for (auto _ : state) {
        history.NextFrame();
        for (const Draw& d : draws) {
            benchmark::DoNotOptimize(history.Prepare(d));
        }
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
}
BENCHMARK(BM_HistoryPrepare);

void BM_RobinMapPrepare(benchmark::State& state) {
    const std::vector<Draw> draws = FrameDraws();
    RobinHistory history;
    for (auto _ : state) {
        history.NextFrame();
        for (const Draw& d : draws) {
            benchmark::DoNotOptimize(history.Prepare(d));
        }
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
}
BENCHMARK(BM_RobinMapPrepare);

void BM_HistoryNextFrame(benchmark::State& state) {
    const std::vector<Draw> draws = FrameDraws();
    History history{kCapacity};
    for (const Draw& d : draws) {
        history.Prepare(d);
    }
    for (auto _ : state) {
        history.NextFrame();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HistoryNextFrame);

/// Clearing a map sized for a frame of draws (tsl::robin_map's clear visits every bucket).
void BM_RobinMapClear(benchmark::State& state) {
    const std::vector<Draw> draws = FrameDraws();
    RobinHistory::Map map;
    for (const Draw& d : draws) {
        // Keys use occurrence 0, so repeated draws hit existing keys and the map ends with 7000
        // entries.
        map.emplace(History::Key{d, 0}, 1u);
    }
    // Only the first clear has entries to remove. Later iterations clear an empty map with the
    // same bucket count.
    for (auto _ : state) {
        map.clear();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RobinMapClear);

std::vector<u16> Indices() {
    // 2^20 indices from a fixed-seed linear congruential generator, so every run scans the same
    // data, with values from 0 to 59999.
    std::vector<u16> indices(1u << 20);
    u32 x = 12345;
    for (u16& i : indices) {
        x = x * 1664525u + 1013904223u;
        i = static_cast<u16>((x >> 16) % 60000);
    }
    return indices;
}

void BM_IndexRangeScan(benchmark::State& state) {
    const std::vector<u16> indices = Indices();
    const IndexRangeCache::Key key{0x1000, static_cast<u32>(indices.size()), 2, 0, true};
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(indices.data()),
                                    indices.size() * 2};
    for (auto _ : state) {
        benchmark::DoNotOptimize(IndexRangeCache::Scan(key, bytes));
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_IndexRangeScan);

void BM_Xxh3Bytes(benchmark::State& state) {
    const std::vector<u16> indices = Indices();
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits(indices.data(), indices.size() * 2));
    }
    state.SetBytesProcessed(state.iterations() * indices.size() * 2);
}
BENCHMARK(BM_Xxh3Bytes);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each ratio is the first named benchmark against the second. The clear ratio is taken the
    // other way round, so a larger figure means NextFrame is cheaper.
    std::printf("History::Prepare / the same on tsl::robin_map: %.2fx (aim <= 1.2)\n",
                reporter.Ratio("BM_HistoryPrepare", "BM_RobinMapPrepare"));
    const double clear = reporter.Ratio("BM_RobinMapClear", "BM_HistoryNextFrame");
    std::printf("NextFrame is %.0fx cheaper than tsl::robin_map::clear (aim >= 50)\n", clear);
    std::printf("IndexRange scan / bare XXH3_64bits: %.2fx (aim <= 3)\n",
                reporter.Ratio("BM_IndexRangeScan", "BM_Xxh3Bytes"));
    benchmark::Shutdown();
    return 0;
}
