// Guest memory hooks and DMA on a memfd guest with real faults: the mapped-range set, write
// faults and reads, unmaps from game threads, and the roads of memory fills and copies.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/fault/fault.h"
#include "runtime/memory.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_record_log.h"

namespace VtStats {
extern std::atomic<u64> dma_refused;
}

namespace RasterTest {
namespace {

u32 GuestWord(VAddr address) {
    u32 value = 0;
    EXPECT_EQ(runtime_memory_read_backing(address, &value, 4), 1);
    return value;
}

/// Reads a guest word on a new guest thread, which faults when the page is watched.
u32 ReadOnGuestThread(VAddr address) {
    u32 value = 0;
    std::thread reader{[&] {
        runtime_fault_thread_init();
        value = *reinterpret_cast<volatile u32*>(address);
    }};
    reader.join();
    return value;
}

bool HasEntry(const std::vector<std::string>& log, const std::string& text) {
    return std::find(log.begin(), log.end(), text) != log.end();
}

TEST(RasterizerMemory, MappedSetEdges) {
    RasterRig rig;
    Vulkan::Rasterizer& r = rig.Raster();
    // The runtime's map hook registers guest mappings made after the rasterizer exists.
    const VAddr g = MapGuestRange(0x20000);
    EXPECT_TRUE(r.IsMapped(g, 0x20000));
    EXPECT_FALSE(r.IsMapped(g, 0));
    EXPECT_FALSE(r.IsMapped(g, 0x20001));
    EXPECT_FALSE(r.IsMapped(g - 1, 2));
    EXPECT_FALSE(r.IsMapped(~0ull - 3, 8)); // wraps around

    // Two adjacent mappings made separately contain a range that spans both.
    const VAddr h = 0x3000000000ull;
    r.MapMemory(h, 0x10000);
    r.MapMemory(h + 0x10000, 0x10000);
    EXPECT_TRUE(r.IsMapped(h + 0xFF00, 0x200));
    EXPECT_TRUE(r.IsMapped(h, 0x20000));
    r.UnmapMemory(h + 0x8000, 0x1000);
    EXPECT_FALSE(r.IsMapped(h, 0x20000));
    EXPECT_TRUE(r.IsMapped(h, 0x8000));
    EXPECT_TRUE(r.IsMapped(h + 0x9000, 0x17000));
    EXPECT_FALSE(r.IsMapped(h + 0x8FFC, 8));
}

TEST(RasterizerMemory, FaultsAndInvalidationsOnlyForMappedMemory) {
    RasterRig rig;
    Vulkan::Rasterizer& r = rig.Raster();
    const VAddr g = MapGuestRange(0x10000);
    const VAddr end = g + 0x10000;
    rig.textures->ClearLog();
    // The write-fault test covers 8 bytes: the last 4 bytes of a mapping are not "mapped".
    EXPECT_FALSE(r.OnWriteFault(end - 4, false));
    EXPECT_TRUE(r.OnWriteFault(end - 8, false));
    EXPECT_FALSE(r.ReadMemory(end, 4, false));
    EXPECT_TRUE(r.InvalidateMemory(g + 0x100, 0x40, 0));
    EXPECT_FALSE(r.InvalidateMemory(end - 0x20, 0x40, 0));
    const auto log = rig.textures->Log();
    EXPECT_EQ(log,
              (std::vector<std::string>{fmt::format("InvalidateMemory {:#x} 0x8", end - 8),
                                        fmt::format("InvalidateMemory {:#x} 0x40", g + 0x100)}));
}

TEST(RasterizerMemory, GameThreadUnmapReturnsAfterTheGpuThreadRanIt) {
    RasterRig rig;
    Vulkan::Rasterizer& r = rig.Raster();
    const VAddr g = MapGuestRange(0x10000);
    std::thread::id gpu_thread;
    rig.Gpu([&] { gpu_thread = std::this_thread::get_id(); });

    std::atomic<bool> release{false};
    rig.lp->SendCommand<false>([&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<bool> returned{false};
    std::thread game{[&] {
        r.UnmapMemory(g, 0x1000);
        returned = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    EXPECT_FALSE(HasEntry(rig.textures->Log(), fmt::format("UnmapMemory {:#x} 0x1000", g)));
    EXPECT_TRUE(r.IsMapped(g, 0x1000));
    release = true;
    game.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(HasEntry(rig.textures->Log(), fmt::format("UnmapMemory {:#x} 0x1000", g)));
    EXPECT_EQ(rig.textures->unmap_thread, gpu_thread);
    EXPECT_FALSE(r.IsMapped(g, 0x1000));
    EXPECT_TRUE(r.IsMapped(g + 0x1000, 0x1000));
}

TEST(RasterizerMemory, FillAndCopyRoads) {
    RasterRig rig;
    Vulkan::Rasterizer& r = rig.Raster();
    const VAddr g = MapGuestRange(0x100000);
    Vulkan::RecordingLog log;

    // CPU fill: guest memory that the GPU has not written is filled on the CPU, nothing recorded.
    rig.Gpu([&] {
        log.Attach(*rig.scheduler);
        r.FillBuffer(g, 256, 0xDEADBEEF, false);
        log.Detach();
    });
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_EQ(GuestWord(g), 0xDEADBEEF);
    EXPECT_EQ(GuestWord(g + 252), 0xDEADBEEF);
    EXPECT_EQ(GuestWord(g + 256), 0u);

    // A fill over a registered CMASK surface re-arms its pending fast clear on every slice.
    rig.Gpu([&] {
        rig.textures->fast_clears[g + 0x5000] = {VideoCore::MetaDataInfo::CMask, 0};
        r.FillBuffer(g + 0x5000, 64, 0, false);
    });
    EXPECT_EQ(rig.textures->fast_clears[g + 0x5000].clear_mask, ~0u);

    // GPU fill: memory the GPU wrote is filled on the GPU; the CPU sees it through a readback.
    rig.Gpu([&] {
        rig.Raster().GetBufferCache().ObtainBuffer(g + 0x10000, 0x100, true, false, 0, 0);
        ASSERT_TRUE(rig.Raster().GetBufferCache().IsRegionGpuModified(g + 0x10000, 0x100));
        log.Clear();
        log.Attach(*rig.scheduler);
        r.FillBuffer(g + 0x10000, 0x100, 0x11223344, false);
        log.Detach();
        rig.scheduler->Finish();
    });
    EXPECT_GT(log.Size(), 0u);
    EXPECT_EQ(GuestWord(g + 0x10000), 0u); // not written by the CPU
    EXPECT_EQ(ReadOnGuestThread(g + 0x10000), 0x11223344u);
    EXPECT_EQ(ReadOnGuestThread(g + 0x100FC), 0x11223344u);

    // The global data share: a fill, a read, and a copy into CPU memory, which takes the GPU
    // road and reaches the CPU through a readback.
    u32 gds_word = 0;
    rig.Gpu([&] {
        r.FillBuffer(0x100, 16, 0xCAFE0001, true);
        rig.scheduler->Finish();
        gds_word = r.ReadDataFromGds(0x104);
        r.CopyBuffer(g + 0x20000, 0x100, 16, false, true);
        rig.scheduler->Finish();
    });
    EXPECT_EQ(gds_word, 0xCAFE0001u);
    EXPECT_EQ(ReadOnGuestThread(g + 0x2000C), 0xCAFE0001u);

    // CPU copy between guest ranges nobody else holds.
    const u32 words[4] = {1, 2, 3, 4};
    ASSERT_EQ(runtime_memory_write_backing(g + 0x30000, words, sizeof(words)), 1);
    rig.Gpu([&] {
        log.Clear();
        log.Attach(*rig.scheduler);
        r.CopyBuffer(g + 0x30100, g + 0x30000, 16, false, false);
        log.Detach();
    });
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_EQ(GuestWord(g + 0x3010C), 4u);
}

TEST(RasterizerMemory, DmaOutsideMappedMemoryIsRefused) {
    RasterRig rig;
    Vulkan::Rasterizer& r = rig.Raster();
    const u64 before = VtStats::dma_refused.load();
    rig.Gpu([&] {
        // Command-buffer values naming memory nobody mapped, or past the global data share.
        r.FillBuffer(0x7F00000000ull, 64, 1, false);
        r.CopyBuffer(0x7F00000000ull, 0x7F00001000ull, 64, false, false);
        r.FillBuffer(0xFFF0, 64, 1, true);
        r.CopyBuffer(0xFFF8, 0x7F00000000ull, 16, true, false);
    });
    EXPECT_EQ(VtStats::dma_refused.load(), before + 4);
}

TEST(RasterizerMemoryDeathTest, MisalignedFillStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RasterRig rig;
            rig.Raster().FillBuffer(0x1000002, 8, 0, false);
        },
        testing::ExitedWithCode(23), "FillBuffer address and size must be a multiple of 4 bytes");
}

} // namespace
} // namespace RasterTest
