// The pass log on the draw path: VtPasses::Disabled with an empty user list against an
// uncontended mutex lock and unlock (aim: at least 5x cheaper), and VtPasses::Note for 200 draws
// over 40 passes against counting them in a tsl::robin_map under the same kind of lock (aim: at
// most 1.5x).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>

#include <tsl/robin_map.h>

#include "bench/support/ratio_reporter.h"
#include "extras/vt_passes.h"

namespace {

constexpr int kDraws = 200;
constexpr int kPasses = 40;

std::uint64_t PassHash(int draw) {
    return 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(draw % kPasses + 1);
}

void BM_DisabledEmptyList(benchmark::State& state) {
    VtPasses::Testing::Reset();
    std::uint64_t hash = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VtPasses::Disabled(hash));
        hash += 2;
    }
}
BENCHMARK(BM_DisabledEmptyList);

void BM_MutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_NoteFrame(benchmark::State& state) {
    VtPasses::Testing::Reset();
    for (auto _ : state) {
        for (int draw = 0; draw < kDraws; ++draw) {
            VtPasses::Note(PassHash(draw), 1920, 1080, 97, 1);
        }
    }
}
BENCHMARK(BM_NoteFrame);

void BM_RobinMapFrame(benchmark::State& state) {
    std::mutex mutex;
    tsl::robin_map<std::uint64_t, std::uint32_t> counts;
    for (auto _ : state) {
        for (int draw = 0; draw < kDraws; ++draw) {
            std::scoped_lock lock{mutex};
            ++counts[PassHash(draw)];
        }
        benchmark::DoNotOptimize(counts.size());
    }
}
BENCHMARK(BM_RobinMapFrame);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Disabled (empty list) / mutex lock+unlock: %.3f (aim <= 0.2)\n",
                reporter.Ratio("BM_DisabledEmptyList", "BM_MutexLockUnlock"));
    std::printf("Note, 200 draws over 40 passes / robin_map count under a lock: %.3f (aim <= "
                "1.5)\n",
                reporter.Ratio("BM_NoteFrame", "BM_RobinMapFrame"));
    return 0;
}
