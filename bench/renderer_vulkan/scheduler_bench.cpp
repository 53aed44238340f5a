// Recording through the scheduler against calling the Vulkan commands directly, on lavapipe.
//   BM_DirectCommands:   4096 vkCmd* calls straight into a command buffer.
//   BM_RecordAndReplay:  the same calls recorded as closures into chunks, replayed by the
//                        recorder thread, timed until the replay is complete (SyncRecording).
//   BM_RecordKickAndReplay: the same with hand-overs offered while recording (as the
//                        rasterizer does), so that the replay overlaps the recording.
//   BM_RecordOnly:       the recording thread's side alone (what the caller pays; the replay
//                        runs on the recorder thread in parallel).
//   BM_ChunkPlaceReplay: one thread placing and replaying closures in a chunk with a no-op
//                        body, against BM_ClosureCall calling the same closures directly.
// The program prints the ratios at the end. Run with VK_ICD_FILENAMES naming lavapipe.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr int kCommands = 4096;

Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}

/// The command every variant records: a cheap state command with a few captured values.
struct SetBias {
    float constant;
    float clamp;
    float slope;
    void operator()(vk::CommandBuffer cmdbuf) const {
        cmdbuf.setDepthBias(constant, clamp, slope);
    }
};

void BM_DirectCommands(benchmark::State& state) {
    Vulkan::Scheduler scheduler{SharedInstance(), false};
    for (auto _ : state) {
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        for (int i = 0; i < kCommands; ++i) {
            SetBias{static_cast<float>(i), 0.0f, 1.0f}(cmdbuf);
        }
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}

void BM_RecordAndReplay(benchmark::State& state) {
    Vulkan::Scheduler scheduler{SharedInstance(), true};
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            scheduler.Record(SetBias{static_cast<float>(i), 0.0f, 1.0f});
        }
        scheduler.SyncRecording();
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}

/// As the rasterizer records: hand-overs offered along the way (every 32 KiB goes), so that the
/// replay overlaps the recording.
void BM_RecordKickAndReplay(benchmark::State& state) {
    Vulkan::Scheduler scheduler{SharedInstance(), true};
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            scheduler.Record(SetBias{static_cast<float>(i), 0.0f, 1.0f});
            if ((i & 63) == 63) {
                scheduler.KickRecording(false);
            }
        }
        scheduler.SyncRecording();
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}

void BM_RecordOnly(benchmark::State& state) {
    Vulkan::Scheduler scheduler{SharedInstance(), true};
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            scheduler.Record(SetBias{static_cast<float>(i), 0.0f, 1.0f});
        }
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}

/// Placing the commands in a chunk and replaying it on the calling thread: the replay cost
/// without the hand-over to another thread.
void BM_PlaceAndReplayHere(benchmark::State& state) {
    Vulkan::Scheduler scheduler{SharedInstance(), false};
    auto chunk = Vulkan::RecordChunk::Create();
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            if (chunk->TryPlace(SetBias{static_cast<float>(i), 0.0f, 1.0f}) == nullptr) {
                chunk->Replay(scheduler.CommandBuffer());
                chunk->TryPlace(SetBias{static_cast<float>(i), 0.0f, 1.0f});
            }
        }
        chunk->Replay(scheduler.CommandBuffer());
        state.PauseTiming();
        scheduler.Finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommands);
}

/// A closure whose body does nothing the optimiser can remove.
struct Touch {
    u64* sink;
    u64 value;
    void operator()(vk::CommandBuffer) const {
        *sink += value;
    }
};

void BM_ClosureCall(benchmark::State& state) {
    u64 sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            Touch touch{&sink, static_cast<u64>(i)};
            benchmark::DoNotOptimize(&touch);
            touch(vk::CommandBuffer{});
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kCommands);
}

void BM_ChunkPlaceReplay(benchmark::State& state) {
    u64 sink = 0;
    auto chunk = Vulkan::RecordChunk::Create();
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            chunk->TryPlace(Touch{&sink, static_cast<u64>(i)});
        }
        chunk->Replay(vk::CommandBuffer{});
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kCommands);
}

BENCHMARK(BM_DirectCommands)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordAndReplay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordKickAndReplay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceAndReplayHere)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClosureCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkPlaceReplay)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Record + replay / direct vkCmd*: %.2fx\n",
                reporter.Ratio("BM_RecordAndReplay", "BM_DirectCommands"));
    std::printf("Record with hand-overs + replay / direct vkCmd*: %.2fx\n",
                reporter.Ratio("BM_RecordKickAndReplay", "BM_DirectCommands"));
    std::printf("Record only (caller's cost) / direct vkCmd*: %.2fx\n",
                reporter.Ratio("BM_RecordOnly", "BM_DirectCommands"));
    std::printf("Chunk place + replay / direct closure call: %.2fx\n",
                reporter.Ratio("BM_ChunkPlaceReplay", "BM_ClosureCall"));
    benchmark::Shutdown();
    return 0;
}
