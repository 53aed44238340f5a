// Buffer uploads through the staging pool against a plain memcpy into mapped memory, on
// lavapipe: 64 MiB in 64 KiB pieces.
//   BM_MemcpyIntoMapped:      memcpy of each piece straight into a mapped buffer, each round
//                             after a 64 MiB GPU copy (untimed), as the staged rounds follow one.
//   BM_StagedUploadRecorded:  per piece a staging request, the memcpy into it and a recorded
//                             copy into a device-local buffer (the caller's cost; the GPU copy
//                             runs later).
//   BM_StagedUploadComplete:  the same, timed until the GPU has finished the copies.
// The program prints the ratios at the end. Run with VK_ICD_FILENAMES naming lavapipe.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr u64 kTotal = 64ull << 20;
constexpr u64 kPiece = 64ull << 10;

struct Setup {
    Setup()
        : instance{-1, false}, scheduler{instance, true}, runtime{instance, scheduler},
          mapped{instance, 0, kTotal, VideoCore::MemoryType::HostUncached},
          device{instance, 0, kTotal, VideoCore::MemoryType::DeviceLocal}, source(kTotal, 0x3C) {}
    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    VideoCore::Buffer mapped;
    VideoCore::Buffer device;
    std::vector<u8> source;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

/// A 64 MiB copy on the GPU from the mapped buffer into the device-local one, waited for: the
/// staged uploads are each followed by one, so the reference leaves the caches as they do.
void GpuCopyAll(Setup& s) {
    const vk::BufferCopy copy{.srcOffset = 0, .dstOffset = 0, .size = kTotal};
    s.runtime.CopyBuffer(s.mapped, s.device, std::span{&copy, 1});
    s.runtime.FlushBarriers();
    s.scheduler.Finish();
}

void BM_MemcpyIntoMapped(benchmark::State& state) {
    auto& s = Shared();
    for (auto _ : state) {
        state.PauseTiming();
        GpuCopyAll(s);
        state.ResumeTiming();
        for (u64 offset = 0; offset < kTotal; offset += kPiece) {
            std::memcpy(s.mapped.MappedData() + offset, s.source.data() + offset, kPiece);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void StagedUpload(Setup& s) {
    for (u64 offset = 0; offset < kTotal; offset += kPiece) {
        const auto ref =
            s.runtime.GetStaging().Request(kPiece, VideoCore::MemoryType::HostUncached);
        std::memcpy(ref.mapped, s.source.data() + offset, kPiece);
        const vk::BufferCopy copy{.srcOffset = ref.offset, .dstOffset = offset, .size = kPiece};
        s.runtime.CopyBuffer(*ref.buffer, s.device, std::span{&copy, 1});
    }
}

void BM_StagedUploadRecorded(benchmark::State& state) {
    auto& s = Shared();
    for (auto _ : state) {
        StagedUpload(s);
        state.PauseTiming();
        s.runtime.FlushBarriers();
        s.scheduler.Finish();
        s.runtime.TickFrame();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_StagedUploadComplete(benchmark::State& state) {
    auto& s = Shared();
    for (auto _ : state) {
        StagedUpload(s);
        s.runtime.FlushBarriers();
        s.scheduler.Finish();
        s.runtime.TickFrame();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_MemcpyIntoMapped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StagedUploadRecorded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StagedUploadComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Staged upload (recording side) / memcpy into mapped memory: %.2fx\n",
                reporter.Ratio("BM_StagedUploadRecorded", "BM_MemcpyIntoMapped"));
    std::printf("Staged upload (until the GPU copy is done) / memcpy into mapped memory: %.2fx\n",
                reporter.Ratio("BM_StagedUploadComplete", "BM_MemcpyIntoMapped"));
    benchmark::Shutdown();
    return 0;
}
