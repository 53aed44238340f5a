// Draw-preparation threads selecting pipelines while the GPU command thread compiles new
// permutations and replaces shader modules, and the background build of an oversized compute
// shader with its hand-over to the GPU command thread (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/path_util.h"
#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/vk_big_shader.h"

#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "tests/support/wait.h"

namespace {

using namespace PipelineTest;
using Vulkan::PermutationHash;
namespace Reg = AmdGpu::Reg;

constexpr u64 kVs = 0xD0D0000000000001ull;
constexpr u64 kPs = 0xE0E0000000000002ull;

constexpr u64 kCs = 0xF0F0000000000003ull;

using TestSupport::Gate;

template <typename Pred>
bool WaitFor(Pred pred) {
    return TestSupport::WaitUntil(pred, std::chrono::seconds{20});
}

void WriteSkipFile(const std::string& text) {
    std::ofstream{Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "shader_skip.txt"}
        << text;
    Vulkan::ResetOversizedListForTesting();
}

/// A compute shader with one storage buffer, dispatched on lavapipe.
struct ComputeRig : CacheRig {
    explicit ComputeRig(const StubShader& shader = OneBuffer()) {
        SetStubShader(kCs, shader);
        gpu.SetCompute(guest.PlaceShader(0x8000, kCs), 64, 1, 1);
    }
    ~ComputeRig() {
        ExpectEmittedModulesValid();
        ClearStubShaders();
    }
    static StubShader OneBuffer() {
        StubShader cs;
        cs.num_buffers = 1;
        return cs;
    }
    void Dispatch(Vulkan::ComputePipeline* pipeline, HostBuffer& buffer, u32 groups,
                  u32 first_user_word) {
        const vk::DescriptorBufferInfo info{buffer.buffer, 0, buffer.size};
        std::array<vk::WriteDescriptorSet, 1> writes{vk::WriteDescriptorSet{
            .dstBinding = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &info,
        }};
        Shader::PushData push{};
        push.ud_regs[0] = first_user_word;
        pipeline->BindResources(writes, push);
        scheduler->Record([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->Handle());
            cmd.dispatch(groups, 1, 1);
        });
        scheduler->Finish();
    }
};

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
        // Each worker has its own register file: rounding modes the GPU thread visits.
        auto copy = std::make_unique<AmdGpu::Regs>(*rig.gpu.regs);
        workers.emplace_back([&, t, regs = std::move(copy)] {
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
    // On a busy machine the workers may not have run yet: give them time to prepare one.
    for (int i = 0; i < 1000 && prepared.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_GT(prepared.load(), 0u);
    EXPECT_EQ(rig.cache->FindProgram(kVs)->modules.size(), 4u);
    ClearStubShaders();
}

TEST(OversizedShaders, BackgroundBuildHandsOverTheFlatBuffer) {
    WriteSkipFile(fmt::format("{:016x}\n", kCs));
    VtSettings::Get().large_shaders = 0;
    Gate gate;
    StubShader cs = ComputeRig::OneBuffer();
    cs.on_translate = [&gate] { gate.Wait(); };
    {
        ComputeRig rig{cs};
        const u64 perm = PermutationHash(kCs, 0);
        testing::internal::CaptureStdout();
        // The placeholder is compiled at once; the build waits in the translation.
        EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);
        EXPECT_TRUE(rig.cache->HasBigJob(perm));
        EXPECT_EQ(rig.cache->BigJobState(perm), 0u);
        EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);
        gate.Open();
        const bool waiting = WaitFor([&] { return rig.cache->BigJobState(perm) == 1u; });
        // The GPU thread refreshes the job's user data and lets it go on.
        rig.gpu.compute.regs[Reg::ComputeUserData0] = 0x77;
        EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);
        const bool finished = WaitFor([&] { return rig.cache->BigJobState(perm) == 2u; });
        Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(finished);
        ASSERT_NE(pipeline, nullptr) << out;
        EXPECT_NE(out.find("translating and compiling in the background"), std::string::npos);
        EXPECT_NE(out.find("Shader 0xf0f0000000000003: ready (translated in"), std::string::npos);
        EXPECT_FALSE(rig.cache->HasBigJob(perm));
        EXPECT_FALSE(rig.cache->IsPending(rig.cache->FindProgram(kCs)->modules[0].module));
        EXPECT_EQ(rig.cache->FindProgram(kCs)->info.flat_buf[0], 0x77u);
        // The installed pipeline is the real shader.
        HostBuffer buffer{64 * 4};
        rig.Dispatch(pipeline, buffer, 1, 5);
        EXPECT_EQ(buffer.Words()[63], 5u + 63u);
        EXPECT_EQ(rig.cache->GetComputePipeline(), pipeline);
        // The driver's pipeline cache data was kept for the next start.
        const auto vkpc = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
                          fmt::format("big_{:016x}.vkpc", perm);
        EXPECT_TRUE(std::filesystem::exists(vkpc));
    }
    VtSettings::Get().large_shaders = 1;
    WriteSkipFile("");
}

TEST(OversizedShaders, ShutdownWakesAWaitingBuild) {
    WriteSkipFile(fmt::format("{:016x}\n", kCs));
    VtSettings::Get().large_shaders = 0;
    Gate gate;
    StubShader cs = ComputeRig::OneBuffer();
    cs.on_translate = [&gate] { gate.Wait(); };
    {
        ComputeRig rig{cs};
        testing::internal::CaptureStdout();
        EXPECT_EQ(rig.cache->GetComputePipeline(), nullptr);
        gate.Open();
        const bool waiting =
            WaitFor([&] { return rig.cache->BigJobState(PermutationHash(kCs, 0)) == 1u; });
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(waiting) << "state "
                             << rig.cache->BigJobState(PermutationHash(kCs, 0)).value_or(99);
    } // the cache joins the job's thread here
    VtSettings::Get().large_shaders = 1;
    WriteSkipFile("");
}

} // namespace
