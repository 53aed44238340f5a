// Draw-preparation threads selecting pipelines while the GPU command thread compiles new
// permutations and replaces shader modules (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"

namespace {

using namespace PipelineTest;
namespace Reg = AmdGpu::Reg;

constexpr u64 kVs = 0xD0D0000000000001ull;
constexpr u64 kPs = 0xE0E0000000000002ull;

TEST(PipelineThreads, PreparationAgainstCompilationAndReplacement) {
    CacheRig rig;
    StubShader ps;
    ps.mrt_mask = 1;
    ps.num_buffers = 1;
    SetStubShader(kPs, ps);
    SetStubShader(kVs, StubShader{});
    rig.gpu.BasicDraw(rig.guest.PlaceShader(0x0000, kVs), rig.guest.PlaceShader(0x1000, kPs));
    const u32 rsrc1 = Reg::ShaderPgmLo(1) + Reg::PgmRsrc1Offset;
    ASSERT_NE(rig.cache->GetGraphicsPipeline({}, nullptr), nullptr);
    // The pixel shader's module words (emitted first), used as its replacement.
    const std::vector<u32> ps_words = TakeEmittedModules().front();

    std::atomic<bool> stop{false};
    std::atomic<u32> prepared{0};
    std::vector<std::thread> workers;
    for (u32 t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            // Each worker has its own register file: rounding modes the GPU thread visits.
            auto regs = std::make_unique<AmdGpu::Regs>(*rig.gpu.regs);
            Vulkan::PrepWorker worker;
            Vulkan::PipelineSelection sel;
            sel.regs = regs.get();
            sel.worker = &worker;
            u32 round = t;
            while (!stop.load(std::memory_order_relaxed)) {
                (*regs)[rsrc1] = ((round++ % 4) << 12);
                sel.ResetDraw();
                worker.num_stages = 0;
                worker.failed = false;
                if (rig.cache->PrepareGraphicsPipeline(sel)) {
                    prepared.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (u32 i = 0; i < 200; ++i) {
        rig.gpu[rsrc1] = (i % 4) << 12;
        ASSERT_NE(rig.cache->GetGraphicsPipeline({}, nullptr), nullptr);
        if (i % 50 == 49) {
            // Replace the pixel shader's module: its pipelines go, the next draw rebuilds.
            const vk::ShaderModule module = rig.cache->FindProgram(kPs)->modules[0].module;
            ASSERT_TRUE(rig.cache->ReplaceShader(module, ps_words).has_value());
        }
        std::this_thread::yield();
    }
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_GT(prepared.load(), 0u);
    EXPECT_EQ(rig.cache->FindProgram(kVs)->modules.size(), 4u);
    ClearStubShaders();
}

} // namespace
