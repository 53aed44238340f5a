// A buffer descriptor larger than two buffer arenas (the rig's dense arenas are 16 MiB, as the
// host's are 256 MiB on a device without sparse binding): the dispatch binds the part that one
// arena buffer mirrors, says so once, and runs; the process goes on.

#include <string>

#include <fmt/format.h>

#include "store_comp_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

namespace RasterTest {
namespace {

constexpr u64 kArena = 16ull << 20;
constexpr u32 kCsSelect = 0x300;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(RasterizerLargeBuffer, ADescriptorOverThreeArenasIsClampedOnceAndTheDispatchRuns) {
    RasterRig rig;
    Vulkan::Rasterizer& raster = rig.Raster();
    // 64 MiB of guest memory (all mapped, so only the arenas cut the request); the descriptor
    // starts 64 bytes before the end of the first arena and spans 40 MiB: four arenas.
    const VAddr guest = MapGuestRange(4 * kArena);
    const VAddr base = guest + kArena - 64;
    constexpr u32 kStride = 4;
    constexpr u32 kRecords = (40u << 20) / kStride;
    rig.Gpu([&] {
        FakePipelines::Compute c{.cs = k_store_comp};
        c.info.pgm_hash = 0x7A;
        c.info.AddBuffer(UserDataBuffer(0, true));
        c.info.ud_mask = 0xF;
        rig.pipelines.AddCompute(c, kCsSelect);
        auto& cs = const_cast<AmdGpu::ComputeProgram&>(rig.lp->CurrentComputeProgram());
        cs.regs[AmdGpu::Reg::ComputePgmLo] = kCsSelect;
        SetWorkgroups(cs, 1);
        SetUserDataDescriptor(cs, base, kStride, kRecords, 0);
    });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        rig.Gpu([&] { raster.DispatchDirect(); });
    }
    rig.Finish();
    const std::string log = testing::internal::GetCapturedStderr();
    // Cut at the end of the arena after the descriptor's first: 64 bytes plus one arena.
    EXPECT_EQ(Count(log, "spans more than two buffer arenas"), 1u) << log;
    EXPECT_NE(log.find(fmt::format("Buffer request {:#x} + {:#x} spans more than two buffer "
                                   "arenas of 16 MiB: clamped to {:#x} bytes",
                                   base, u64{kRecords} * kStride, kArena + 64)),
              std::string::npos)
        << log;
    // The dispatch was bound and recorded: its buffer is written GPU memory now.
    EXPECT_TRUE(raster.GetBufferCache().IsGpuWritten(base, 4));
    EXPECT_FALSE(raster.GetBufferCache().IsGpuWritten(base + kArena + 64, 4));
}

} // namespace
} // namespace RasterTest
