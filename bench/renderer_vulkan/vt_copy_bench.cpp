// The copy worker pool on 64 MiB against a single-thread memcpy of the same bytes:
//   BM_Memcpy:            one memcpy.
//   BM_ParallelFor:       ParallelFor over 512 KiB chunks (the guest memory manager's split).
//   BM_QueuedItems4KiB:   16384 copies of 4 KiB queued as items (batched per 512 KiB), then
//                         WaitAsync.
// The pool gets one worker per processor unless VT_COPY_THREADS says otherwise; mask bit 17 is
// cleared so that the pool is used. The program prints the ratios at the end.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/optimization_toggles.h"
#include "video_core/renderer_vulkan/vt_copy.h"
#include "video_core/renderer_vulkan/vt_threads.h"

namespace {

constexpr u64 kSize = 64ull << 20;
constexpr u64 kChunk = 512ull << 10;
constexpr u64 kItem = 4096;

struct Buffers {
    Buffers() : source(kSize, 0x5A), target(kSize, 0) {}
    std::vector<u8> source;
    std::vector<u8> target;
};

Buffers& Shared() {
    static Buffers buffers;
    return buffers;
}

void BM_Memcpy(benchmark::State& state) {
    auto& b = Shared();
    for (auto _ : state) {
        std::memcpy(b.target.data(), b.source.data(), kSize);
        benchmark::DoNotOptimize(b.target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_ParallelFor(benchmark::State& state) {
    auto& b = Shared();
    for (auto _ : state) {
        VtCopy::ParallelFor(kSize / kChunk, [&](u64 c) {
            std::memcpy(b.target.data() + c * kChunk, b.source.data() + c * kChunk, kChunk);
        });
        benchmark::DoNotOptimize(b.target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void CopyItem(const VtCopy::Item& item) {
    std::memcpy(item.destination, reinterpret_cast<const void*>(item.source), item.size);
}

void BM_QueuedItems4KiB(benchmark::State& state) {
    auto& b = Shared();
    for (auto _ : state) {
        for (u64 offset = 0; offset < kSize; offset += kItem) {
            VtCopy::QueueCopy(VtCopy::Item{&CopyItem, nullptr,
                                           reinterpret_cast<u64>(b.source.data() + offset),
                                           b.target.data() + offset, kItem, nullptr});
        }
        VtCopy::FlushBatch();
        VtCopy::WaitAsync();
        benchmark::DoNotOptimize(b.target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelFor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueuedItems4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("VT_COPY_THREADS") == nullptr) {
        const std::string all = std::to_string(VtThreads::Available());
        setenv("VT_COPY_THREADS", all.c_str(), 1);
    }
    runtime_disabled_optimizations.fetch_and(~(1ull << 17));
    std::printf("Copy workers: %u (plus the calling thread)\n", VtCopy::WorkerCount());
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("ParallelFor speed-up over one-thread memcpy: %.2fx\n",
                reporter.Ratio("BM_Memcpy", "BM_ParallelFor"));
    std::printf("Queued 4 KiB items speed-up over one-thread memcpy: %.2fx\n",
                reporter.Ratio("BM_Memcpy", "BM_QueuedItems4KiB"));
    benchmark::Shutdown();
    return 0;
}
