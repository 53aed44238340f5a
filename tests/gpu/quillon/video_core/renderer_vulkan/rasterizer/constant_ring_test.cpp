// The constant ring: aligned reservations, the jump to the next lap when a reservation does not
// fit before the end, a full ring while the GPU holds the space, and reuse once the submission
// that read it has finished.

#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace RasterTest {
namespace {

using Vulkan::ConstantRing;

TEST(ConstantRing, ReservesLapsFillsAndReusesAfterTheGpu) {
    Vulkan::Scheduler scheduler{SharedInstance()};
    ConstantRing ring{SharedInstance(), scheduler};

    EXPECT_EQ(ring.Allocate(100, 64), 0u);
    EXPECT_EQ(ring.Allocate(100, 256), 256u);
    EXPECT_EQ(ring.Head(), 356u);
    // Data written at a position reads back through the mapping.
    const u32 value = 0xC0FFEE;
    ring.Write(256, &value, sizeof(value));
    u32 read;
    std::memcpy(&read, ring.Data(256), sizeof(read));
    EXPECT_EQ(read, value);

    // Up to 16 bytes before the end: fits in this lap.
    const u64 big = ConstantRing::Size - 400;
    EXPECT_EQ(ring.Allocate(big, 64), 384u);
    // The first lap's space is still the GPU's: the next lap has none yet.
    ring.Report(ring.Head());
    EXPECT_EQ(ring.Allocate(64, 64), std::nullopt);

    // The submission that read the first lap ends; a packet of the next submission reports.
    scheduler.Flush();
    ring.Report(ring.Head() + 1);
    scheduler.Finish();
    const auto next = ring.Allocate(64, 64);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, ConstantRing::Size); // offset 0 of the second lap
    EXPECT_EQ(ConstantRing::Offset(*next), 0u);
    EXPECT_GE(ring.FreeLimit(), 64u);
}

TEST(ConstantRing, AReservationThatDoesNotFitStartsTheNextLap) {
    Vulkan::Scheduler scheduler{SharedInstance()};
    ConstantRing ring{SharedInstance(), scheduler};
    EXPECT_EQ(ring.Allocate(ConstantRing::Size - 64, 64), 0u);
    // 128 bytes do not fit in the last 64: the ring moves to the next lap, which the GPU holds.
    EXPECT_EQ(ring.Allocate(128, 64), std::nullopt);
    // Exactly the remaining 64 bytes fit.
    EXPECT_EQ(ring.Allocate(64, 64), ConstantRing::Size - 64);
}

} // namespace
} // namespace RasterTest
