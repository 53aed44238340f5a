// The pinned vertex pool with a test clock: a range that keeps faulting in six windows is
// pinned and served from per-frame mirrors in the stream buffer.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cache_fixture.h"
#include "video_core/buffer_cache/buffer_stats.h"

namespace {

using namespace CacheTest;
using TrackTest::FakeClock;
using TrackTest::ScopedMask;

constexpr u64 kTwoMiB = 2ull << 20;

struct PoolFixture {
    PoolFixture() {
        setenv("VT_PINNED_POOL", "1", 1);
        testing::internal::CaptureStdout();
        c = std::make_unique<Cache>();
        enabled_line = testing::internal::GetCapturedStdout();
        unsetenv("VT_PINNED_POOL");
        base = NewGuestRange(4ull << 20);
        FillGuest(base, 4ull << 20, 21);
        c->cache->ObtainBuffer(base, kTwoMiB, false, false, 0, 0); // uploaded and watched
    }
    /// A CPU write that faults (the page was protected by the last synchronisation).
    void Fault() {
        c->cache->GetTracker().MarkRegionAsCpuModified(base + 0x10000, 16);
    }
    std::pair<const Buffer*, u64> Request(VAddr sync, u64 sync_size, u64 size = kTwoMiB) {
        return c->cache->ObtainBuffer(base, static_cast<u32>(size), false, false, sync, sync_size);
    }
    /// Pins [base, base + 2 MiB) through six faulting windows 80 ms apart.
    std::pair<const Buffer*, u64> PinByFaulting() {
        std::pair<const Buffer*, u64> result{};
        for (int window = 0; window < 6; ++window) {
            Fault();
            result = Request(base + 0x10000, 0x10000);
            clock.AdvanceMs(80);
        }
        return result;
    }

    FakeClock clock;
    std::unique_ptr<Cache> c;
    std::string enabled_line;
    VAddr base = 0;
};

TEST(PinnedPool, SixWindowsPinAndFramesGetMirrors) {
    PoolFixture f;
    EXPECT_NE(
        f.enabled_line.find("Pinned vertex pool: enabled (VT_PINNED_POOL=1; toggle bit 31 = off)"),
        std::string::npos);
    const Buffer* stream = &f.c->cache->GetStreamBuffer();
    const u64 copied = VtStats::pinned_copy_bytes.load();
    const u64 mirrors = VtStats::pinned_mirrors.load();
    testing::internal::CaptureStdout();
    const auto [buffer, offset] = f.PinByFaulting();
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_NE(line.find("faulting for 6 windows; 512 pages pinned)"), std::string::npos) << line;
    ASSERT_EQ(buffer, stream);
    EXPECT_EQ(VtStats::pinned_copy_bytes.load() - copied, 0x10000u);
    EXPECT_EQ(VtStats::pinned_mirrors.load() - mirrors, 1u);
    EXPECT_EQ(f.c->Download(*stream, offset + 0x10000, 0x10000),
              GuestBytes(f.base + 0x10000, 0x10000));
    // Pinned pages stay writable: no fault.
    const u32 faults = f.c->hooks.write_faults.load();
    *reinterpret_cast<volatile u32*>(f.base + 0x40000) = 5;
    EXPECT_EQ(f.c->hooks.write_faults.load(), faults);

    // Same frame: only the part below the mirrored bytes is copied.
    const auto [same, same_offset] = f.Request(f.base + 0x8000, 0x10000);
    EXPECT_EQ(same_offset, offset);
    EXPECT_EQ(VtStats::pinned_copy_bytes.load() - copied, 0x18000u);
    // Next frame: a new mirror.
    VtStats::guest_flips.fetch_add(1);
    f.Request(f.base + 0x40000, 0x100);
    EXPECT_EQ(VtStats::pinned_mirrors.load() - mirrors, 2u);

    // A request that overlaps the pinned range without being covered gets a private copy.
    const u64 privates = VtStats::pinned_private.load();
    const auto [priv, priv_offset] =
        f.c->cache->ObtainBuffer(f.base + kTwoMiB - 0x1000, 0x20000, false, false, 0, 0);
    EXPECT_EQ(priv, stream);
    EXPECT_EQ(VtStats::pinned_private.load() - privates, 1u);
    EXPECT_EQ(f.c->Download(*stream, priv_offset, 0x20000),
              GuestBytes(f.base + kTwoMiB - 0x1000, 0x20000));

    // Bit 31 releases everything at the next request, which takes the normal road.
    ScopedMask off{1ull << 31, 0};
    testing::internal::CaptureStdout();
    const auto [normal, normal_offset] = f.Request(f.base + 0x10000, 0x10000);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("released (toggle)"), std::string::npos);
    EXPECT_NE(normal, stream);
    EXPECT_TRUE(f.c->cache->PinnedRanges().empty());
}

TEST(PinnedPool, UnmappingAPageReleasesTheRange) {
    PoolFixture f;
    f.PinByFaulting();
    ASSERT_EQ(f.c->cache->PinnedRanges().size(), 1u);
    const u64 pages = VtStats::pinned_pages.load();
    testing::internal::CaptureStdout();
    f.c->cache->UnpinMemory(f.base + 0x3000, 0x1000);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("released (unmapped)"),
              std::string::npos);
    EXPECT_TRUE(f.c->cache->PinnedRanges().empty());
    EXPECT_EQ(pages - VtStats::pinned_pages.load(), 512u);
}

TEST(PinnedPool, QuietMemoryIsNeverPinned) {
    PoolFixture f;
    f.clock.AdvanceMs(1000);
    for (int window = 0; window < 8; ++window) {
        f.Request(f.base + 0x10000, 0x10000); // no fault within 100 ms
        f.clock.AdvanceMs(80);
    }
    EXPECT_TRUE(f.c->cache->PinnedRanges().empty());
    // Small requests never start a candidate either.
    f.Fault();
    f.Request(f.base + 0x10000, 0x100, kTwoMiB / 2);
    EXPECT_TRUE(f.c->cache->PinnedRanges().empty());
}

} // namespace
