// Hot paths of the rasterizer's per-draw state:
//   BM_DynamicStateUnchanged: UpdateDynamicState with registers that did not change (derive,
//                             compare, record nothing);
//   BM_DynamicStateAll:       the same with every group dirty: derive and record all commands
//                             (reference: what a draw costs without the comparison);
//   BM_RenderStateMemoHit:    BeginRendering answered by the memo;
//   BM_RenderStateFull:       BeginRenderingFull for the same draw (reference);
//   BM_TargetKeyHit:          PrepareRenderState of two targets found in the key caches;
//   BM_TargetFindImage:       the same with the caches off, every target through FindImage of the
//                             fake texture cache (reference);
//   BM_FrameOfDrawsPipeOn:    1,000 draws through the entry point with the draw pipe on;
//   BM_FrameOfDrawsPipeOff:   the same recorded on the GPU command thread (reference).
// The program prints the ratios at the end; the frame of draws twice: the GPU command thread's
// time (the headline) and the time until every draw is recorded (counter recorded_ms). It sets
// VK_ICD_FILENAMES to lavapipe unless set.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

namespace {

using namespace RasterTest;

/// A rig drawing with two 8_8_8_8 targets, plus its pipeline.
/// Without the validation layer: the paths measured here call the driver.
Vulkan::Instance& BenchInstance() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}

RigOptions Options() {
    RigOptions options;
    options.instance = &BenchInstance();
    return options;
}

struct BenchRig {
    BenchRig() {
        rig.Gpu([&] {
            FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
            g.fs_info.mrt_mask = 1;
            g.key = FakePipelines::SimpleKey(1, 2);
            g.key.mrt_mask = 3;
            g.key.num_color_attachments = 2;
            g.key.color_buffers[1] = g.key.color_buffers[0];
            g.key.write_masks[1] = 0xF;
            g.key.color_samples[1] = 1;
            pipeline = rig.pipelines.AddGraphics(g, 0x100);
            rig.SetColorTarget(0, 0x10000000, 256, 256);
            rig.SetColorTarget(1, 0x10100000, 256, 256);
            rig.SetViewport(0, 0, 0, 256, 256);
            rig.SetScissors(256, 256);
            rig.Regs()[R::PaSuLineCntl] = 8;
        });
    }
    RasterRig rig{Options()};
    Vulkan::GraphicsPipeline* pipeline = nullptr;
};

/// 1,000 draws of one frame through the entry point (each with a changed viewport register, as
/// a game's draws change some state). The time is the GPU command thread's until the last draw
/// is handed on (with the draw pipe on, recording runs on its own thread); the counter
/// recorded_ms runs until every draw is recorded. The GPU's work is finished outside the timing.
void DrawFrame(benchmark::State& state, bool pipe) {
    setenv("VT_DRAW_PIPE", pipe ? "1" : "0", 1);
    BenchRig b;
    setenv("VT_DRAW_PIPE", "0", 1);
    if (b.rig.Raster().UseDrawPipe() != pipe) {
        state.SkipWithError("the draw pipe is not as asked");
        return;
    }
    b.rig.Gpu([&] { b.rig.Regs()[FakePipelines::PsProgramLo] = 0x100; });
    double total = 0;
    for (auto _ : state) {
        double posted = 0;
        double drained = 0;
        b.rig.Gpu([&] {
            const auto start = std::chrono::steady_clock::now();
            for (u32 i = 0; i < 1000; ++i) {
                b.rig.SetViewport(0, static_cast<f32>(i % 16), 0, 128, 128);
                b.rig.lp->reg_dirty.Mark(R::PaClVport0XScale, R::VportStride);
                b.rig.Raster().Draw(false, 0, nullptr);
            }
            const auto mid = std::chrono::steady_clock::now();
            b.rig.Raster().DrainDrawPipe(0, __LINE__, "bench");
            const auto end = std::chrono::steady_clock::now();
            posted = std::chrono::duration<double>(mid - start).count();
            drained = std::chrono::duration<double>(end - start).count();
        });
        // The GPU command thread's time: what the pipe takes off the command processor.
        state.SetIterationTime(posted);
        total += drained;
        b.rig.Gpu([&] { b.rig.scheduler->Finish(); });
    }
    // Until every draw is recorded, in milliseconds per frame.
    state.counters["recorded_ms"] = 1000.0 * total / static_cast<double>(state.iterations());
}

void BM_FrameOfDrawsPipeOn(benchmark::State& state) {
    DrawFrame(state, true);
}

void BM_FrameOfDrawsPipeOff(benchmark::State& state) {
    DrawFrame(state, false);
}

void BM_DynamicStateUnchanged(benchmark::State& state) {
    BenchRig b;
    b.rig.Raster().UpdateDynamicState(b.pipeline, false);
    for (auto _ : state) {
        b.rig.Raster().UpdateDynamicState(b.pipeline, false);
    }
}

void BM_DynamicStateAll(benchmark::State& state) {
    BenchRig b;
    u64 n = 0;
    for (auto _ : state) {
        b.rig.scheduler->GetDynamicState().MarkAllDirty();
        b.rig.Raster().UpdateDynamicState(b.pipeline, false);
        if (++n % 4096 == 0) {
            state.PauseTiming();
            b.rig.scheduler->Finish();
            state.ResumeTiming();
        }
    }
    b.rig.scheduler->Finish();
}

void BM_RenderStateMemoHit(benchmark::State& state) {
    BenchRig b;
    Vulkan::Rasterizer& r = b.rig.Raster();
    r.PrepareRenderState(b.pipeline);
    const Vulkan::RenderState first = r.BeginRendering(b.pipeline);
    b.rig.runtime->FlushBarriers();
    b.rig.scheduler->BeginRendering(first);
    r.BeginRendering(b.pipeline); // remembered now
    b.rig.scheduler->BeginRendering(r.BeginRendering(b.pipeline));
    const u64 hits = r.MemoHits();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.BeginRendering(b.pipeline));
    }
    if (r.MemoHits() - hits != static_cast<u64>(state.iterations())) {
        state.SkipWithError("the memo missed");
    }
    b.rig.scheduler->EndRendering();
    r.ResetBindings(false);
    b.rig.scheduler->Finish();
}

void BM_RenderStateFull(benchmark::State& state) {
    BenchRig b;
    Vulkan::Rasterizer& r = b.rig.Raster();
    r.PrepareRenderState(b.pipeline);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.BeginRenderingFull(b.pipeline));
    }
    r.ResetBindings(false);
    b.rig.scheduler->Finish();
}

void BM_TargetKeyHit(benchmark::State& state) {
    BenchRig b;
    Vulkan::Rasterizer& r = b.rig.Raster();
    // The lookups that create the images are not remembered; the next ones are.
    for (u32 i = 0; i < 2; ++i) {
        r.PrepareRenderState(b.pipeline);
        r.ResetBindings(false);
    }
    const u32 before = b.rig.textures->find_image_calls;
    for (auto _ : state) {
        r.PrepareRenderState(b.pipeline);
        r.ResetBindings(false);
    }
    if (b.rig.textures->find_image_calls != before) {
        state.SkipWithError("a target missed the caches");
    }
}

void BM_TargetFindImage(benchmark::State& state) {
    BenchRig b;
    Vulkan::Rasterizer& r = b.rig.Raster();
    VkTestMask caches_off{1ull << 10};
    r.PrepareRenderState(b.pipeline);
    r.ResetBindings(false);
    for (auto _ : state) {
        r.PrepareRenderState(b.pipeline);
        r.ResetBindings(false);
    }
}

BENCHMARK(BM_DynamicStateUnchanged)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DynamicStateAll)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RenderStateMemoHit)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RenderStateFull)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TargetKeyHit)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TargetFindImage)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FrameOfDrawsPipeOn)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FrameOfDrawsPipeOff)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    setenv("VT_PIPELINE_CACHE", "0", 0);
    setenv("VT_DRAW_PIPE", "0", 0);
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Dynamic state, unchanged registers / all groups recorded: %.3fx\n",
                reporter.Ratio("BM_DynamicStateUnchanged", "BM_DynamicStateAll"));
    std::printf("Render state memo hit / full build: %.3fx\n",
                reporter.Ratio("BM_RenderStateMemoHit", "BM_RenderStateFull"));
    std::printf("Render-target key hit / FindImage on the fake: %.3fx\n",
                reporter.Ratio("BM_TargetKeyHit", "BM_TargetFindImage"));
    std::printf("1,000 draws, draw pipe on / off (GPU command thread's time): %.3fx\n",
                reporter.Ratio("BM_FrameOfDrawsPipeOn", "BM_FrameOfDrawsPipeOff"));
    std::printf(
        "1,000 draws, draw pipe on / off (until every draw is recorded): %.3fx\n",
        reporter.CounterRatio("BM_FrameOfDrawsPipeOn", "BM_FrameOfDrawsPipeOff", "recorded_ms"));
    benchmark::Shutdown();
    return 0;
}
