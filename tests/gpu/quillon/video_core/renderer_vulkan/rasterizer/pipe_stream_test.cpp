// The draw pipe moves recording to its own thread without changing what is recorded: one
// scripted sequence of draws, indirect draws, dispatches, in-order callbacks, DMA and register
// changes gives the same command stream, command by command and value by value, with the pipe
// off and on. Handles and addresses of the two rigs' own objects differ; they must correspond
// one to one.

#include <atomic>
#include <cstdlib>
#include <map>

#include "empty_comp_spv.h"
#include "runtime/common/sanitizers.h"
#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_record_log.h"

namespace RasterTest {
namespace {

using Entries = std::vector<Vulkan::RecordingLog::Entry>;

constexpr u32 kPsSelect = 0x100;
constexpr u32 kCsSelect = 0x200;

// The in-order callback records one command carrying its payload, so that the stream shows
// where it ran among the draws.
Vulkan::Scheduler* g_scheduler = nullptr;

void InOrderMark(AmdGpu::RasterizerInterface&, const u8* payload) {
    u32 value;
    std::memcpy(&value, payload, sizeof(value));
    g_scheduler->Record([value](vk::CommandBuffer) { (void)value; });
}

struct ScopedEnv {
    ScopedEnv(const char* name_, const char* value) : name{name_} {
        if (const char* old = std::getenv(name)) {
            saved = old;
        }
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (saved) {
            setenv(name, saved->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    const char* name;
    std::optional<std::string> saved;
};

/// Marks the registers the script changes, as the command processor marks those it writes.
void MarkChanged(RasterRig& rig) {
    rig.lp->reg_dirty.Mark(R::PaClVport0XScale, R::VportStride);
    rig.lp->reg_dirty.Mark(R::VgtNumIndices, 1);
}

Entries RunScript(bool pipe) {
    ScopedEnv env{"VT_DRAW_PIPE", pipe ? "1" : "0"};
    RasterRig rig;
    Vulkan::RecordingLog log;
    EXPECT_EQ(rig.Raster().HasDrawPipe(), pipe);
    EXPECT_EQ(rig.Raster().UseDrawPipe(), pipe);
    g_scheduler = rig.scheduler.get();
    rig.Gpu([&] {
        FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
        g.vs_info.pgm_hash = 0x51;
        g.fs_info.pgm_hash = 0x52;
        g.fs_info.mrt_mask = 1;
        g.key = FakePipelines::SimpleKey(0x51, 0x52);
        rig.pipelines.AddGraphics(g, kPsSelect);
        FakePipelines::Compute c{.cs = k_empty_comp};
        c.info.pgm_hash = 0x53;
        rig.pipelines.AddCompute(c, kCsSelect);
        rig.Regs()[FakePipelines::PsProgramLo] = kPsSelect;
        rig.SetColorTarget(0, 0x10000000, 64, 64);
        rig.SetViewport(0, 0, 0, 64, 64);
        rig.SetScissors(64, 64);
        auto& cs = const_cast<AmdGpu::ComputeProgram&>(rig.lp->CurrentComputeProgram());
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kCsSelect;
        SetWorkgroups(cs, 2);
        log.Attach(*rig.scheduler);
    });

    Vulkan::Rasterizer& raster = rig.Raster();
    for (u32 round = 0; round < 3; ++round) {
        rig.Gpu([&] {
            raster.Draw(false, 0, nullptr);
            // A register change between two posted draws: the second sees its own state.
            rig.SetViewport(0, 8.0f * round, 4, 32, 32);
            rig.Regs()[R::VgtNumIndices] = 3 + 3 * round;
            MarkChanged(rig);
            raster.Draw(false, 0, nullptr);
            const u32 mark = 0xA000 + round;
            raster.RunInOrder(&InOrderMark, &mark, sizeof(mark), 0);
            raster.Draw(true, 7, nullptr);
            raster.DrawIndirect(true, 0x5000, 0x40, 20, 3, 0x6000, 0, 0);
            raster.DispatchDirect();
            raster.DispatchIndirect(0x7000, 0x10, 12);
            // GDS fills and copies run on this thread after the pipe drained.
            raster.FillBuffer(0x40 * round, 16, 0x1234 + round, true);
            raster.CopyBuffer(0x100, 0x40 * round, 16, true, true);
            rig.Regs()[R::VgtNumIndices] = 3;
            rig.SetViewport(0, 0, 0, 64, 64);
            MarkChanged(rig);
        });
    }
    rig.Gpu([&] {
        raster.DrainDrawPipe(0, __LINE__, "test");
        log.Detach();
    });
    g_scheduler = nullptr;
    return log.Entries();
}

/// Whether two differing words may be one value followed by padding: their lowest bytes agree.
/// The rasterizer's own closures keep no padding and are compared without this allowance; those
/// of other parts capture Vulkan structures with padding after their type fields and after
/// trailing flags.
bool MayBePadding(u64 l, u64 r) {
    return static_cast<u8>(l) == static_cast<u8>(r);
}

/// Empty when the two streams are equal up to a one-to-one renaming of the 8-byte words that
/// look like handles or host addresses (at or above 2^32 on both sides) and, in closures of
/// other parts, up to padding (see MayBePadding); otherwise the first difference.
std::string CompareStreams(const Entries& a, const Entries& b) {
    std::map<u64, u64> forward;
    std::map<u64, u64> backward;
    const auto words = [&](const std::vector<std::byte>& x, const std::vector<std::byte>& y,
                           std::size_t command, const char* what, bool strict) -> std::string {
        if (x.size() != y.size()) {
            return fmt::format("command {}: {} sizes {} and {}", command, what, x.size(), y.size());
        }
        for (std::size_t i = 0; i + 8 <= x.size(); i += 8) {
            u64 l, r;
            std::memcpy(&l, x.data() + i, 8);
            std::memcpy(&r, y.data() + i, 8);
            const bool handles = l >= (1ull << 32) && r >= (1ull << 32);
            if (l == r && !handles) {
                continue;
            }
            if (!strict && l != r && MayBePadding(l, r)) {
                continue;
            }
            const auto f = forward.find(l);
            const auto g = backward.find(r);
            if (!handles || (f != forward.end() && f->second != r) ||
                (g != backward.end() && g->second != l)) {
                return fmt::format("command {}: {} word at {} is {:#x} against {:#x}", command,
                                   what, i, l, r);
            }
            forward[l] = r;
            backward[r] = l;
        }
        const std::size_t tail = x.size() / 8 * 8;
        if (std::memcmp(x.data() + tail, y.data() + tail, x.size() - tail) != 0) {
            return fmt::format("command {}: {} tail bytes differ", command, what);
        }
        return {};
    };
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i].type != b[i].type) {
            return fmt::format("command {}: {} against {}", i, a[i].type, b[i].type);
        }
        const bool strict = a[i].type.find("Vulkan::Rasterizer::") != std::string::npos ||
                            a[i].type.find("InOrderMark") != std::string::npos;
        if (auto diff = words(a[i].captures, b[i].captures, i, "captures", strict); !diff.empty()) {
            return diff + " (" + a[i].type + ")";
        }
        if (auto diff = words(a[i].data, b[i].data, i, "record data", true); !diff.empty()) {
            return diff + " (" + a[i].type + ")";
        }
    }
    if (a.size() != b.size()) {
        return fmt::format("{} commands against {}", a.size(), b.size());
    }
    return {};
}

u32 CountOf(const Entries& entries, std::string_view name) {
    u32 n = 0;
    for (const auto& e : entries) {
        n += e.type.find(name) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(DrawPipeStream, PipeOnRecordsWhatPipeOffRecords) {
    const Entries off = RunScript(false);
    const Entries on = RunScript(true);
    // The script recorded every kind of work.
    EXPECT_EQ(CountOf(off, "Rasterizer::DrawRecord("), 9u);
    EXPECT_EQ(CountOf(off, "Rasterizer::DrawIndirectRecord("), 3u);
    EXPECT_EQ(CountOf(off, "Rasterizer::DispatchRecord("), 3u);
    EXPECT_EQ(CountOf(off, "Rasterizer::DispatchIndirectRecord("), 3u);
    EXPECT_EQ(CountOf(off, "InOrderMark"), 3u);
    EXPECT_EQ(CompareStreams(off, on), "");
}

TEST(DrawPipeStream, TheComparisonSeesAChangedValue) {
    Entries a(1);
    a[0].type = "Vulkan::Rasterizer::DrawRecord()::{lambda}";
    a[0].captures.resize(16);
    Entries b = a;
    EXPECT_EQ(CompareStreams(a, b), "");
    b[0].captures[3] = std::byte{1}; // a small value changed: not a handle
    EXPECT_NE(CompareStreams(a, b), "");
    // In another part's closure the same change may be padding; a change of the lowest byte
    // never is.
    a[0].type = b[0].type = "Vulkan::Runtime::FlushBarriers()::{lambda}";
    EXPECT_EQ(CompareStreams(a, b), "");
    b[0].captures[0] = std::byte{1};
    EXPECT_NE(CompareStreams(a, b), "");
    // Two handles swapped between two commands break the one-to-one renaming.
    Entries c(2), d(2);
    for (Entries* e : {&c, &d}) {
        for (auto& entry : *e) {
            entry.type = "Vulkan::Rasterizer::y";
            entry.captures.resize(8);
        }
    }
    const u64 h1 = 0x7F0000001000, h2 = 0x7F0000002000;
    std::memcpy(c[0].captures.data(), &h1, 8);
    std::memcpy(c[1].captures.data(), &h1, 8);
    std::memcpy(d[0].captures.data(), &h2, 8);
    std::memcpy(d[1].captures.data(), &h1, 8);
    EXPECT_NE(CompareStreams(c, d), "");
    std::memcpy(d[1].captures.data(), &h2, 8);
    EXPECT_EQ(CompareStreams(c, d), "");
}

// In-order callbacks: posted behind the queued draws when the pipe runs and none of the mask's
// switches is off; otherwise run at once on the calling thread after the pipe drained.
std::atomic<u32> g_in_order_runs{0};
std::atomic<bool> g_in_order_on_pipe{false};

void InOrderCount(AmdGpu::RasterizerInterface&, const u8* payload) {
    g_in_order_on_pipe = Vulkan::DrawPipe::on_stage_b;
    g_in_order_runs += payload[0];
}

TEST(DrawPipeStream, InOrderCallbacksFollowTheMask) {
    ScopedEnv env{"VT_DRAW_PIPE", "1"};
    RasterRig rig;
    ASSERT_TRUE(rig.Raster().UseDrawPipe());
    constexpr u64 kBit = 1ull << 50; // a switch that is on unless changed
    ASSERT_EQ(runtime_disabled_optimizations.load() & kBit, 0u);
    const u8 one = 1;
    rig.Gpu([&] {
        g_in_order_runs = 0;
        EXPECT_TRUE(rig.Raster().RunInOrder(&InOrderCount, &one, 1, kBit));
        rig.Raster().DrainDrawPipe(0, __LINE__, "test");
        EXPECT_EQ(g_in_order_runs.load(), 1u);
        EXPECT_TRUE(g_in_order_on_pipe.load());
    });
    VkTestMask mask{kBit};
    rig.Gpu([&] {
        EXPECT_FALSE(rig.Raster().RunInOrder(&InOrderCount, &one, 1, kBit));
        EXPECT_EQ(g_in_order_runs.load(), 2u); // ran before returning
        EXPECT_FALSE(g_in_order_on_pipe.load());
        // A mask of other switches still posts.
        EXPECT_TRUE(rig.Raster().RunInOrder(&InOrderCount, &one, 1, kBit << 1));
        rig.Raster().DrainDrawPipe(0, __LINE__, "test");
        EXPECT_EQ(g_in_order_runs.load(), 3u);
    });
}

// Draws through the entry point, recorded on the GPU command thread (pipe off) or on the
// draw-recording thread (pipe on), with the host's texture cache: the target's pixels are those
// of the viewport, bit for bit.
class EntryDraw : public testing::TestWithParam<bool> {};

TEST_P(EntryDraw, PixelsOfADrawThroughTheEntryPoint) {
#if defined(KV8_SANITIZE_THREAD)
    GTEST_SKIP() << "guest memory cannot be reserved beside ThreadSanitizer's shadow";
#endif
    constexpr u32 kSize = 32;
    ScopedEnv env{"VT_DRAW_PIPE", GetParam() ? "1" : "0"};
    RasterRig rig{RigOptions{.host_textures = true}};
    ASSERT_EQ(rig.Raster().UseDrawPipe(), GetParam());
    const VAddr target = MapGuestRange(kSize * kSize * 4);
    Readback readback{rig.instance, kSize * kSize * 4};
    rig.Gpu([&] {
        FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
        g.vs_info.pgm_hash = 0x61;
        g.fs_info.pgm_hash = 0x62;
        g.fs_info.mrt_mask = 1;
        g.key = FakePipelines::SimpleKey(0x61, 0x62);
        rig.pipelines.AddGraphics(g, kPsSelect);
        rig.Regs()[FakePipelines::PsProgramLo] = kPsSelect;
        rig.SetColorTarget(0, target, kSize, kSize);
        rig.SetViewport(0, 4, 8, 16, 12);
        rig.SetScissors(kSize, kSize);
        rig.Raster().Draw(false, 0, nullptr);
        rig.Raster().DrainDrawPipe(0, __LINE__, "test");
        const VideoCore::ImageId id = rig.Raster().ColorSlots()[0].id;
        ASSERT_TRUE(id);
        VideoCore::Image& image = rig.Raster().GetTextureCache().GetImage(id);
        rig.scheduler->EndRendering();
        rig.runtime->FlushBarriers();
        rig.scheduler->Record(
            [&image, &readback, layout = image.backing->state.layout](vk::CommandBuffer cmdbuf) {
                RecordImageReadback(cmdbuf, image, layout, readback);
            });
        rig.scheduler->Finish();
    });
    u32 wrong = 0;
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const bool inside = x >= 4 && x < 20 && y >= 8 && y < 20;
            const u8* p = readback.Data() + (y * kSize + x) * 4;
            // Outside the viewport the target keeps what guest memory held (zeros).
            const std::array<u8, 4> expected =
                inside ? std::array<u8, 4>{51, 102, 153, 255} : std::array<u8, 4>{0, 0, 0, 0};
            if (std::memcmp(p, expected.data(), 4) != 0 && wrong++ < 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << u32{p[0]} << " "
                              << u32{p[1]} << " " << u32{p[2]} << " " << u32{p[3]};
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pipe, EntryDraw, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

} // namespace
} // namespace RasterTest
