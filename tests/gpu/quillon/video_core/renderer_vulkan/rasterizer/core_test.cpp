// The rasterizer's construction and destruction order, the draw-pipe decision and the routing of
// the entry points while the draw pipe is off.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/compat/compat.h"
#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_record_log.h"

namespace VtStats {
extern std::atomic<u64> draws;
extern std::atomic<u64> dispatches;
} // namespace VtStats

namespace RasterTest {
namespace {

// DrawPipeDecision takes the VT_DRAW_PIPE value, the affinity count and the hardware concurrency,
// in that order of precedence.
TEST(DrawPipeDecision, SwitchThenAffinityThenConcurrency) {
    struct Case {
        const char* env;
        int affinity;
        unsigned concurrency;
        bool expected;
    };
    // Traced: with the value unset or empty, affinity 4 gives false and 8 gives true even at
    // concurrency 2; "0" always gives false and "1" always true; "yes" gives false even at 16.
    const Case cases[] = {
        {nullptr, 4, 16, false},
        {nullptr, 8, 16, true},
        {"", 4, 16, false},
        {"", 8, 2, true},
        {"0", 8, 16, false},
        {"0", 4, 16, false},
        {"1", 4, 2, true},
        {"1", 8, 16, true},
        {"yes", 16, 16, false},
        // The affinity query failed or gave an empty mask: the hardware concurrency decides,
        // 0 counting as 1.
        {nullptr, 0, 8, true},
        {nullptr, 0, 4, false},
        {nullptr, 0, 0, false},
        {nullptr, -1, 12, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::DrawPipeDecision(c.env, c.affinity, c.concurrency), c.expected)
            << "env " << (c.env ? c.env : "(unset)") << ", affinity " << c.affinity
            << ", concurrency " << c.concurrency;
    }
}

// Run by DrawPipeDecision.TasksetLimitsTheProcess in a child process.
TEST(PipeProbe, Report) {
    // A plain test run skips this; RunProbe sets KV8_PIPE_PROBE for the child only.
    if (std::getenv("KV8_PIPE_PROBE") == nullptr) {
        GTEST_SKIP() << "only run as the child of the taskset test";
    }
    const int affinity = compat_process_affinity_count();
    // One PROBE line with the decision as 0 or 1 and the affinity count, which RunProbe picks out
    // of the child's output.
    std::printf("PROBE pipe=%d affinity=%d\n",
                Vulkan::DrawPipeDecision(std::getenv("VT_DRAW_PIPE"), affinity,
                                         std::thread::hardware_concurrency())
                    ? 1
                    : 0,
                affinity);
}

// Reruns this test binary through /proc/<pid>/exe under taskset on the given CPU list, with
// VT_DRAW_PIPE removed from the inherited environment and set again only when draw_pipe is
// non-null. Returns the text after the last "PROBE " prefix, or an empty string when popen fails.
std::string RunProbe(const std::string& cpus, const char* draw_pipe) {
    std::string command = "env -u VT_DRAW_PIPE KV8_PIPE_PROBE=1 ";
    if (draw_pipe != nullptr) {
        command += std::string{"VT_DRAW_PIPE="} + draw_pipe + " ";
    }
    command += "taskset -c " + cpus + " /proc/" + std::to_string(getpid()) +
               "/exe --gtest_filter=PipeProbe.Report 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        // The last PROBE line wins; line + 6 skips the six-character prefix.
        if (std::string_view{line}.starts_with("PROBE ")) {
            out = line + 6;
            // Trailing newlines are stripped so the result compares with the expected strings.
            out.erase(out.find_last_not_of('\n') + 1);
        }
    }
    pclose(pipe);
    return out;
}

// taskset -c 0-3 gives the child an affinity of 4, so with VT_DRAW_PIPE unset or empty the pipe
// stays off; one CPU with "1" still turns it on. The 8-CPU rows run only where the machine has at
// least 8 threads.
TEST(DrawPipeDecision, TasksetLimitsTheProcess) {
    EXPECT_EQ(RunProbe("0-3", nullptr), "pipe=0 affinity=4");
    EXPECT_EQ(RunProbe("0", "1"), "pipe=1 affinity=1");
    EXPECT_EQ(RunProbe("0-3", ""), "pipe=0 affinity=4");
    if (std::thread::hardware_concurrency() >= 8) {
        EXPECT_EQ(RunProbe("0-7", nullptr), "pipe=1 affinity=8");
        EXPECT_EQ(RunProbe("0-7", "0"), "pipe=0 affinity=8");
    }
}

TEST(RasterizerCore, DrawPipeWantedAsksTheAffinityQueryEachTime) {
    int affinity = 4;
    RigOptions options;
    // The lambda reads affinity by reference, so each change below reaches the next DrawPipeWanted
    // call, which shows the query is made every time.
    options.affinity = [&affinity] { return affinity; };
    RasterRig rig{options};
    const char* saved = std::getenv("VT_DRAW_PIPE");
    // Copied into a string, since the setenv calls below may invalidate the pointer getenv
    // returned.
    const std::string saved_value = saved ? saved : "";
    unsetenv("VT_DRAW_PIPE");
    EXPECT_FALSE(rig.Raster().DrawPipeWanted());
    affinity = 8;
    EXPECT_TRUE(rig.Raster().DrawPipeWanted());
    setenv("VT_DRAW_PIPE", "0", 1);
    EXPECT_FALSE(rig.Raster().DrawPipeWanted());
    // An affinity of 2 is overruled by "1"; with the empty value it gives false, as when unset.
    affinity = 2;
    setenv("VT_DRAW_PIPE", "1", 1);
    EXPECT_TRUE(rig.Raster().DrawPipeWanted());
    setenv("VT_DRAW_PIPE", "", 1);
    EXPECT_FALSE(rig.Raster().DrawPipeWanted());
    if (saved != nullptr) {
        setenv("VT_DRAW_PIPE", saved_value.c_str(), 1);
    } else {
        unsetenv("VT_DRAW_PIPE");
    }
}

// The trace callback records every construction and teardown step; "--" is pushed while the rig is
// alive, splitting the two halves.
TEST(RasterizerCore, BuildsAndTearsDownInOrder) {
    std::vector<std::string> steps;
    {
        RigOptions options;
        options.upscaler = true;
        options.camera = true;
        options.trace = [&steps](std::string_view step) { steps.emplace_back(step); };
        RasterRig rig{options};
        // While alive, the rasterizer is the one the command processor hands out and the memory
        // manager's observer; after teardown the observer is null.
        EXPECT_EQ(rig.lp->GetRasterizer(), &rig.Raster());
        EXPECT_EQ(Core::MemoryManager::Instance().Rasterizer(),
                  static_cast<Core::GpuMemoryObserver*>(&rig.Raster()));
        steps.emplace_back("--");
    }
    // Teardown is not the mirror of construction: the bind helper goes first, the temporal
    // upscaler before scene targets and camera motion, and mapped ranges are torn down with no
    // matching construction step.
    const std::vector<std::string> expected{
        "page manager",
        "buffer cache",
        "texture cache",
        "pipeline cache",
        "bind helper",
        "scene targets",
        "camera motion",
        "temporal upscaler",
        "command processor hook",
        "memory hooks",
        "--",
        "~bind helper",
        "~temporal upscaler",
        "~scene targets",
        "~camera motion",
        "~pipeline cache",
        "~mapped ranges",
        "~texture cache",
        "~buffer cache",
        "~page manager",
    };
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(Core::MemoryManager::Instance().Rasterizer(), nullptr);
}

/// A rig with one pipeline (selected by PS address 0x100) drawing into a 64x64 target.
struct RoutingRig {
    // On the GPU thread, one graphics pipeline is registered under PS address 0x100, the PS
    // register points at it, and two 64x64 colour targets, a viewport and scissors are set.
    RoutingRig() {
        Vulkan::GraphicsPipeline* p = nullptr;
        rig.Gpu([&] {
            FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
            g.vs_info.pgm_hash = 0x1111;
            g.fs_info.pgm_hash = 0x2222;
            g.fs_info.mrt_mask = 1;
            g.key = FakePipelines::SimpleKey(0x1111, 0x2222);
            p = rig.pipelines.AddGraphics(g, 0x100);
            rig.Regs()[FakePipelines::PsProgramLo] = 0x100;
            rig.SetColorTarget(0, 0x10000000, 64, 64);
            rig.SetColorTarget(1, 0x10100000, 64, 64);
            rig.SetViewport(0, 0, 0, 64, 64);
            rig.SetScissors(64, 64);
        });
        pipeline = p;
        // Attached only after setup, so its entries start with the tests' own calls.
        rig.Gpu([&] { log.Attach(*rig.scheduler); });
    }
    ~RoutingRig() {
        rig.Gpu([&] { log.Detach(); });
    }
    /// The recorders that recorded commands since the last call, one name per command.
    std::vector<std::string> Log() {
        std::vector<std::string> out;
        // Each entry whose type contains "Rasterizer::<name>(" for one of the four recorders adds
        // that name; the log is then cleared, so each call returns only new commands.
        rig.Gpu([&] {
            for (const auto& entry : log.Entries()) {
                for (const char* name : {"DrawRecord", "DrawIndirectRecord", "DispatchRecord",
                                         "DispatchIndirectRecord"}) {
                    if (entry.type.find(std::string{"Rasterizer::"} + name + "(") !=
                        std::string::npos) {
                        out.emplace_back(name);
                    }
                }
            }
            log.Clear();
        });
        return out;
    }
    // Declared before log, so the rig is destroyed after it.
    RasterRig rig;
    Vulkan::RecordingLog log;
    Vulkan::GraphicsPipeline* pipeline = nullptr;
};

TEST(RasterizerCore, RoutesDrawsDispatchesAndFilteredDraws) {
    RoutingRig r;
    RasterRig& rig = r.rig;
    // With no draw pipe, each command is in the log by the time rig.Gpu returns.
    EXPECT_FALSE(rig.Raster().HasDrawPipe());
    EXPECT_FALSE(rig.Raster().UseDrawPipe());

    const u64 draws_before = VtStats::draws.load();
    rig.Gpu([&] { rig.Raster().Draw(false, 0, nullptr); });
    rig.Gpu([&] { rig.Raster().Draw(true, 7, nullptr); });
    EXPECT_EQ(r.Log(), (std::vector<std::string>{"DrawRecord", "DrawRecord"}));
    EXPECT_EQ(VtStats::draws.load(), draws_before + 2);

    struct Case {
        const char* what;
        u32 mode;
        u32 primitive;
        bool depth_override;
        bool recorded;
    };
    // Traced: modes 2, 3 and 5 and primitive type 0 record nothing; mode 0 records unless the
    // depth override is set, mode 1 records either way, and mode 4 records.
    const Case cases[] = {
        {"normal", 1, 4, false, true},
        {"disabled colour, no override", 0, 4, false, true},
        {"eliminate fast clear", 2, 4, false, false},
        {"resolve", 3, 4, false, false},
        {"fmask decompress", 5, 4, false, false},
        {"primitive none", 1, 0, false, false},
        {"depth override copy", 0, 4, true, false},
        {"override with colour on", 1, 4, true, true},
        {"other modes draw", 4, 4, false, true},
    };
    for (const Case& c : cases) {
        rig.Gpu([&] {
            AmdGpu::Regs& regs = rig.Regs();
            // The mode sits in the field starting at bit 4.
            regs[R::CbColorControl] = (c.mode << 4) | (0xCCu << 16);
            regs[R::VgtPrimitiveType] = c.primitive;
            regs[R::DbRenderOverride] = c.depth_override ? (1u << 27) | (1u << 29) : 0;
            rig.SetDepthTarget(0x20000000, 64, 64);
            // Only in the override rows does the Z write base differ from the read base.
            regs[R::DbZWriteBase] = c.depth_override ? (0x30000000 >> 8) : regs[R::DbZReadBase];
            // FilterDrawPasses is expected to agree with whether the following Draw records a
            // command.
            EXPECT_EQ(rig.Raster().FilterDrawPasses(), c.recorded) << c.what;
            rig.Raster().Draw(false, 0, nullptr);
        });
        EXPECT_EQ(r.Log().size(), c.recorded ? 1u : 0u) << c.what;
    }

    rig.Gpu([&] {
        // A normal mode and primitive type 4 let the indirect draw record; once the PS address
        // moves to 0x999, both later draws are dropped.
        rig.Regs()[R::CbColorControl] = (1u << 4) | (0xCCu << 16);
        rig.Regs()[R::VgtPrimitiveType] = 4;
        rig.Raster().DrawIndirect(true, 0x5000, 0x40, 20, 3, 0x6000, 0, 0);
        rig.Regs()[FakePipelines::PsProgramLo] = 0x999; // no pipeline: dropped
        rig.Raster().Draw(false, 0, nullptr);
        rig.Raster().DrawIndirect(false, 0x5000, 0, 16, 1, 0, 0, 0);
    });
    EXPECT_EQ(r.Log(), (std::vector<std::string>{"DrawIndirectRecord"}));

    const u64 dispatches_before = VtStats::dispatches.load();
    rig.Gpu([&] {
        rig.Raster().DispatchDirect(); // no compute pipeline: counted, dropped
        rig.Raster().DispatchIndirect(0x7000, 0x10, 12);
    });
    // Only the direct dispatch counts; the indirect one neither counts nor records.
    EXPECT_EQ(VtStats::dispatches.load(), dispatches_before + 1);
    EXPECT_TRUE(r.Log().empty());
}

TEST(RasterizerCore, SubmissionEndProcessesDownloadsAndCollects) {
    RasterRig rig;
    // Drops entries from construction, so only the submission end is seen.
    rig.textures->ClearLog();
    rig.Gpu([&] {
        rig.Raster().OnSubmit();
        rig.Raster().Flush();
        rig.Raster().Finish();
    });
    // A submission end is expected to call exactly these two, in this order.
    EXPECT_EQ(rig.textures->Log(),
              (std::vector<std::string>{"ProcessDownloadImages", "RunGarbageCollector"}));
}

TEST(RasterizerCore, ThreadIdentity) {
    RasterRig rig;
    // False on the test thread; inside rig.Gpu both are expected to be true.
    EXPECT_FALSE(rig.Raster().OnStageA());
    EXPECT_FALSE(rig.Raster().IsGpuSideThread());
    bool on_gpu = false;
    bool gpu_side = false;
    rig.Gpu([&] {
        on_gpu = rig.Raster().OnStageA();
        gpu_side = rig.Raster().IsGpuSideThread();
    });
    EXPECT_TRUE(on_gpu);
    EXPECT_TRUE(gpu_side);
    // The command processor thread id is the OS id of the rig's GPU thread.
    EXPECT_EQ(rig.Raster().GetGpuCommandProcessorThreadId(), rig.lp->GpuThreadOsId());
    EXPECT_TRUE(rig.Raster().IsGpuSideThreadId(rig.lp->GpuThreadOsId()));
}

} // namespace
} // namespace RasterTest

namespace RasterTest {
namespace {

TEST(RasterizerCore, LabelsOffRecordNothing) {
    RasterRig rig;
    // With host markers disabled, begin, insert and end all record nothing into the scheduler.
    EXPECT_FALSE(rig.Raster().HostMarkersEnabled());
    Vulkan::RecordingLog log;
    rig.Gpu([&] {
        log.Attach(*rig.scheduler);
        rig.Raster().ScopeMarkerBegin("x", true);
        rig.Raster().ScopedMarkerInsertColor("y", 0xFF00FF00, false);
        rig.Raster().ScopeMarkerEnd(true);
        log.Detach();
    });
    EXPECT_EQ(log.Size(), 0u);
}

} // namespace
} // namespace RasterTest
