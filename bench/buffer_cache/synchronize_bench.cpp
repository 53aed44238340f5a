// Synchronisation of 64 MiB of CPU-written guest memory into an arena (the host side: page
// scan, re-protection and the copies out of guest memory into staging; the GPU copy runs
// afterwards, untimed), against memcpy of the same bytes, on lavapipe with dense arenas.
//   BM_Memcpy64M:             one thread, 64 MiB.
//   BM_ParallelForMemcpy64M:  VtCopy::ParallelFor over 512 KiB chunks (copy workers on).
//   BM_Synchronize64M/sync:   SynchronizeMemory with uploads on the calling thread (mask bit 8
//                             set, the default), spread over the copy workers per copy.
//   BM_Synchronize64M/async:  the same with bit 8 clear (tasks of about 1 MiB on the workers).
// Run under taskset with VT_COPY_THREADS for a core count, e.g.
//   VT_COPY_THREADS=1 taskset -c 0-1 bench_buffer_cache_sync      (2 cores)
//   VT_COPY_THREADS=7 taskset -c 0-7 bench_buffer_cache_sync      (8 cores)
// The program prints the ratios at the end. Run with VK_ICD_FILENAMES naming lavapipe.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/common/optimization_toggles.h"
#include "runtime/fault/fault.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vt_copy.h"

namespace {

constexpr u64 kSize = 64ull << 20;
constexpr u64 kSyncUploadBit = 1ull << 8;
constexpr u64 kCopyWorkersOffBit = 1ull << 17;

struct NoImages final : VideoCore::TextureCacheHooks {
    u64 Generation() const override {
        return 0;
    }
    std::optional<MetaType> FindMetaData(VAddr) const override {
        return std::nullopt;
    }
    u32 FindImageFromRange(VAddr, u64, bool) override {
        return NullImage;
    }
    void TouchImage(u32) override {}
    ImageLayout GetImageLayout(u32) const override {
        return {};
    }
    void TileImage(u32, std::span<const vk::BufferImageCopy>, const VideoCore::Buffer&,
                   u64) override {}
};

struct Shared {
    Shared() {
        using namespace runtime_memory;
        runtime_fault_install();
        runtime_memory_reserve();
        if (!pool()) {
            std::abort();
        }
        u64 at = base;
        {
            MemoryWriteLock lock;
            place(&at, kSize, 3, kMapFixed, 0, kKindDirect, 0, 0);
        }
        flush_hooks();
        for (u64 i = 0; i < kSize; i += 4096) {
            reinterpret_cast<u8*>(base)[i] = static_cast<u8>(i >> 12);
        }
        VideoCore::BufferCacheOptions options;
        options.backend = std::make_shared<VideoCore::DenseArenaBackend>(
            instance, VideoCore::DenseArenaBackend::Config{
                          .log2_arena = 27, .log2_block = 16, .span = 1ull << 37});
        options.stream_buffer_size = 16ull << 20;
        cache = std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime, nullptr,
                                                         images, pm, options);
        arena = cache->ObtainBuffer(base, 0x10000, false, false, 0, 0).first;
        host_destination.resize(kSize);
    }

    const VAddr base = kRuntimeGuestBase + 0x340000000ull; // 128 MiB aligned
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    NoImages images;
    VideoCore::PageManager pm{nullptr};
    std::unique_ptr<VideoCore::BufferCache> cache;
    const VideoCore::Buffer* arena = nullptr;
    std::vector<u8> host_destination;
};

Shared& Get() {
    static Shared shared;
    return shared;
}

void SetMask(u64 set, u64 clear) {
    const u64 mask = runtime_disabled_optimizations.load();
    runtime_disabled_optimizations.store((mask | set) & ~clear);
}

void BM_Memcpy64M(benchmark::State& state) {
    auto& s = Get();
    for (auto _ : state) {
        std::memcpy(s.host_destination.data(), reinterpret_cast<const void*>(s.base), kSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_ParallelForMemcpy64M(benchmark::State& state) {
    auto& s = Get();
    SetMask(0, kCopyWorkersOffBit);
    constexpr u64 kChunk = 512ull << 10;
    for (auto _ : state) {
        VtCopy::ParallelFor(kSize / kChunk, [&](u64 i) {
            std::memcpy(s.host_destination.data() + i * kChunk,
                        reinterpret_cast<const void*>(s.base + i * kChunk), kChunk);
        });
        benchmark::ClobberMemory();
    }
    SetMask(kCopyWorkersOffBit, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Synchronize64M(benchmark::State& state) {
    auto& s = Get();
    const bool sync_road = state.range(0) == 0;
    SetMask(sync_road ? kSyncUploadBit : 0, kCopyWorkersOffBit | (sync_road ? 0 : kSyncUploadBit));
    for (auto _ : state) {
        state.PauseTiming();
        s.cache->GetTracker().MarkRegionAsCpuModified(s.base, kSize);
        state.ResumeTiming();
        s.cache->SynchronizeMemory(s.arena, s.base, static_cast<u32>(kSize), false, false);
        VtCopy::WaitAsync();
        state.PauseTiming();
        s.runtime.FlushBarriers();
        s.scheduler.Finish();
        s.runtime.TickFrame();
        state.ResumeTiming();
    }
    SetMask(kCopyWorkersOffBit | kSyncUploadBit, 0);
    state.SetLabel(sync_road ? "sync" : "async");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Memcpy64M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelForMemcpy64M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Synchronize64M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Copy workers: %u\n", VtCopy::WorkerCount());
    std::printf(
        "SynchronizeMemory 64 MiB (uploads on the caller) / ParallelFor memcpy: %.2fx\n",
        reporter.Ratio("BM_Synchronize64M/0/real_time", "BM_ParallelForMemcpy64M/real_time"));
    std::printf(
        "SynchronizeMemory 64 MiB (tasks on the workers) / ParallelFor memcpy: %.2fx\n",
        reporter.Ratio("BM_Synchronize64M/1/real_time", "BM_ParallelForMemcpy64M/real_time"));
    std::printf("SynchronizeMemory 64 MiB (uploads on the caller) / memcpy: %.2fx\n",
                reporter.Ratio("BM_Synchronize64M/0/real_time", "BM_Memcpy64M/real_time"));
    benchmark::Shutdown();
    return 0;
}
