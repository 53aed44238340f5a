// Switches the rasterizer reads once per process, set for this program: VT_NULL_GPU (built but
// never called by the command processor), VT_VK_MARKERS (debug labels), VT_BUFFER_STATS (the lag
// histogram) and VT_GPU_PROFILE (pass names and timestamps). One rasterizer serves the program:
// the GPU profiler lives until the process ends with the first scheduler.

#include <cstdio>

#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

namespace RasterTest {
namespace {

// One captured debug label: kind is 'b' for begin, 'e' for end and 'i' for insert.
struct Label {
    std::string name;
    std::array<f32, 4> color;
    char kind;
};
// A function-local static, so the non-capturing dispatcher callbacks below can reach it.
std::vector<Label>& Labels() {
    static std::vector<Label> labels;
    return labels;
}

// Swaps the three debug-label entry points of the default dispatcher for recorders while it lives,
// and puts back the saved dispatcher when it is destroyed.
struct LabelSpy {
    LabelSpy() : saved{VULKAN_HPP_DEFAULT_DISPATCHER} {
        Labels().clear();
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The lambdas capture nothing, so they convert to the plain function pointers the
        // dispatcher stores.
        d.vkCmdBeginDebugUtilsLabelEXT = [](VkCommandBuffer, const VkDebugUtilsLabelEXT* l) {
            Labels().push_back(
                {l->pLabelName, {l->color[0], l->color[1], l->color[2], l->color[3]}, 'b'});
        };
        d.vkCmdEndDebugUtilsLabelEXT = [](VkCommandBuffer) { Labels().push_back({"", {}, 'e'}); };
        d.vkCmdInsertDebugUtilsLabelEXT = [](VkCommandBuffer, const VkDebugUtilsLabelEXT* l) {
            Labels().push_back(
                {l->pLabelName, {l->color[0], l->color[1], l->color[2], l->color[3]}, 'i'});
        };
    }
    ~LabelSpy() {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
    }
    vk::DispatchLoaderDynamic saved;
};

// One rig and one pipeline serve every test in the suite, so a test that changes registers must
// restore them.
class SwitchesTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        rig = new RasterRig{};
        // The pipeline is registered under 0x100, and the same value goes into PsProgramLo so that
        // draws pick this pipeline.
        rig->Gpu([] {
            FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
            g.vs_info.pgm_hash = 0x51;
            g.fs_info.pgm_hash = 0x52;
            g.fs_info.mrt_mask = 1;
            g.key = FakePipelines::SimpleKey(0x51, 0x52);
            pipeline = rig->pipelines.AddGraphics(g, 0x100);
            rig->Regs()[FakePipelines::PsProgramLo] = 0x100;
            rig->SetColorTarget(0, 0x10000000, 64, 64);
            rig->SetViewport(0, 0, 0, 64, 64);
        });
    }
    // Finish first so no work is still in flight when the profiler and then the rig are destroyed.
    static void TearDownTestSuite() {
        rig->Finish();
        // The profiler would outlive the device (it lives until the process ends).
        delete Vulkan::GpuProfiler::instance_ptr;
        Vulkan::GpuProfiler::instance_ptr = nullptr;
        delete rig;
        rig = nullptr;
    }
    static inline RasterRig* rig = nullptr;
    static inline Vulkan::GraphicsPipeline* pipeline = nullptr;
};

// The command processor gets no rasterizer, yet the memory manager still observes guest memory
// through this one.
TEST_F(SwitchesTest, NullGpuLeavesTheCommandProcessorWithoutRasterizer) {
    EXPECT_EQ(rig->lp->GetRasterizer(), nullptr);
    EXPECT_EQ(Core::MemoryManager::Instance().Rasterizer(),
              static_cast<Core::GpuMemoryObserver*>(&rig->Raster()));
}

// Five labels are expected: one begin, three inserts and one end.
TEST_F(SwitchesTest, LabelsWithTheirColours) {
    ASSERT_TRUE(rig->Raster().HostMarkersEnabled());
    ASSERT_TRUE(rig->Raster().GuestMarkersEnabled());
    // Host labels keep the draws on the recording thread of stage A.
    EXPECT_FALSE(rig->Raster().UseDrawPipe());
    rig->Gpu([&] {
        LabelSpy spy;
        rig->Raster().ScopeMarkerBegin("outer", true);
        rig->Raster().ScopedMarkerInsertColor("green", 0xFF00FF00, true);
        rig->Raster().ScopedMarkerInsertColor("mixed", 0x80FF4000, false);
        rig->Raster().ScopedMarkerInsert("plain", false);
        rig->Raster().ScopeMarkerEnd(true);
        ASSERT_EQ(Labels().size(), 5u);
        EXPECT_EQ(Labels()[0].name, "outer");
        EXPECT_EQ(Labels()[0].kind, 'b');
        EXPECT_EQ(Labels()[1].name, "green");
        // The packed colour is read as ARGB bytes: 0xFF00FF00 gives alpha 1, red 0, green 1, blue
        // 0, and 0x80FF4000 gives red 1, green 64/255, blue 0, alpha 128/255.
        EXPECT_EQ(Labels()[1].color, (std::array<f32, 4>{0.0f, 1.0f, 0.0f, 1.0f}));
        EXPECT_FLOAT_EQ(Labels()[2].color[0], 1.0f);
        EXPECT_FLOAT_EQ(Labels()[2].color[1], 64.0f / 255.0f);
        EXPECT_FLOAT_EQ(Labels()[2].color[2], 0.0f);
        EXPECT_FLOAT_EQ(Labels()[2].color[3], 128.0f / 255.0f);
        EXPECT_EQ(Labels()[3].color, (std::array<f32, 4>{}));
        EXPECT_EQ(Labels()[4].kind, 'e');
    });
}

// Colour mode 3 together with a second target makes the draw record a resolve label that names
// both target addresses.
TEST_F(SwitchesTest, ResolveAndFastClearLabelsNameTheirSurfaces) {
    rig->Gpu([&] {
        AmdGpu::Regs& r = rig->Regs();
        rig->SetColorTarget(1, 0x10100000, 64, 64);
        r[R::CbColor0Base + R::CbColorView] = 0x40; // linear general: low byte in the address
        r[R::CbColorControl] = (3u << 4) | (0xCCu << 16);
        LabelSpy spy;
        rig->Raster().Draw(false, 0, nullptr);
        ASSERT_EQ(Labels().size(), 2u);
        EXPECT_EQ(Labels()[0].name, "Resolve:MRT0=0x10000040:MRT1=0x10100000");
        // Puts back the shared rig's registers for the tests that follow.
        r[R::CbColor0Base + R::CbColorView] = 0;
        r[R::CbColorControl] = (1u << 4) | (0xCCu << 16);
    });
}

// Each frame start adds one count to the bucket of frames that are not yet finished.
TEST_F(SwitchesTest, LagIsZeroWhileTheGpuKeepsUp) {
    // Without the profiler, whose frames submit work of their own.
    Vulkan::GpuProfiler* const profiler = Vulkan::GpuProfiler::instance_ptr;
    Vulkan::GpuProfiler::instance_ptr = nullptr;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    rig->Gpu([&] {
        Vulkan::ResetLagStatsForTesting(out);
        VtStats::gpu_frames = 0;
        // A Finish after every frame start leaves nothing pending, so all 600 frames land in
        // bucket 0.
        for (u32 i = 0; i < 600; ++i) {
            rig->Raster().NoteFrameStart();
            rig->scheduler->Finish();
        }
    });
    std::rewind(out);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
    EXPECT_STREQ(line, "GPU lag at frame start (frames not finished: count): 0:600\n");
    std::fclose(out);
    // Frames the GPU never got show as growing lag.
    out = std::tmpfile();
    rig->Gpu([&] {
        Vulkan::ResetLagStatsForTesting(out);
        VtStats::gpu_frames = 0;
        // With no Finish, frame i sees i frames pending, and the bucket tops out at 15: frames 0
        // to 14 get one count each, and the other 600 - 15 = 585 go to bucket 15.
        for (u32 i = 0; i < 600; ++i) {
            rig->Raster().NoteFrameStart();
        }
        rig->scheduler->Finish();
        Vulkan::ResetLagStatsForTesting(nullptr);
    });
    std::rewind(out);
    ASSERT_NE(std::fgets(line, sizeof(line), out), nullptr);
    EXPECT_STREQ(line, "GPU lag at frame start (frames not finished: count): 0:1 1:1 2:1 3:1 "
                       "4:1 5:1 6:1 7:1 8:1 9:1 10:1 11:1 12:1 13:1 14:1 15:585\n");
    std::fclose(out);
    // Puts back the profiler that was removed at the start so later tests still have it.
    Vulkan::GpuProfiler::instance_ptr = profiler;
}

// MarkPass is called twice for one render pass but must add only one timestamp and one name.
TEST_F(SwitchesTest, PassNamesAndOneTimestampPerPass) {
    Vulkan::GpuProfiler* profiler = Vulkan::GpuProfiler::instance_ptr;
    ASSERT_NE(profiler, nullptr);
    rig->Gpu([&] {
        profiler->Names().clear();
        const u32 slot = profiler->CurrentSlot();
        const u32 before = profiler->SlotCount(slot);
        rig->Raster().PrepareRenderState(pipeline);
        const Vulkan::RenderState state = rig->Raster().BeginRendering(pipeline);
        rig->Raster().MarkPass(pipeline, state);
        rig->runtime->FlushBarriers();
        rig->scheduler->BeginRendering(state);
        rig->Raster().MarkPass(pipeline, state);
        rig->scheduler->EndRendering();
        rig->Raster().ResetBindings(false);
        EXPECT_EQ(profiler->SlotCount(slot) - before, 1u);
        ASSERT_EQ(profiler->Names().size(), 1u);
        EXPECT_EQ(profiler->Names().begin()->second,
                  "pass 64x64 [R8G8B8A8Unorm ] depth - vs 0000000000000051 ps 0000000000000052");
        rig->scheduler->Finish();
    });
}

} // namespace
} // namespace RasterTest
