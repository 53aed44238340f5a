// Real faults on a memfd guest: watched pages are protected on the guest view, a guest write or
// read faults into the host's handler, the page manager routes it to the rasterizer's hooks, the
// hooks drop the watch, and the access is retried. /proc/self/maps must agree with the watches.
// Runs with VT_READBACK_LOG=2, so fault samples are taken.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/mman.h>

#include "core/memory/memory.h"
#include "guest_memory.h"
#include "runtime/fault/fault.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "tests/gpu/quillon/video_core/buffer_cache/cpu_side_hooks.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"

namespace {

using namespace runtime_memory;
using VideoCore::PageManager;
using Bits = PageManager::RegionBits;
using TrackTest::MapGuest;
using TrackTest::MapsPermissions;

constexpr u64 kPage = 4096;

/// Hooks that own every fault and drop the watch that caused it, as the caches would.
struct DroppingHooks final : TestSupport::CpuSideHooks {
    bool OnWriteFault(VAddr address, bool) override {
        writes.fetch_add(1);
        last.store(address);
        if (!owned) {
            return false;
        }
        pm->UpdatePageWatchers<false>(address & ~(kPage - 1), kPage);
        return true;
    }
    bool ReadMemory(VAddr address, u64, bool) override {
        reads.fetch_add(1);
        last.store(address);
        const VAddr base = address & ~((4ull << 20) - 1);
        Bits bit;
        bit.Set((address - base) / kPage);
        pm->UpdatePageWatchersForRegion<false, true>(base, bit);
        return true;
    }
    PageManager* pm = nullptr;
    bool owned = true;
    std::atomic<u32> writes{0};
    std::atomic<u32> reads{0};
    std::atomic<VAddr> last{0};
};

struct Fixture {
    explicit Fixture(VAddr offset) : base{kRuntimeGuestBase + offset} {
        MapGuest(base, 8ull << 20, offset & 0x3FFFFFFF);
        hooks.pm = &pm;
    }
    VAddr base;
    DroppingHooks hooks;
    PageManager pm{&hooks};
};

TEST(FaultRoundTrip, GuestWriteToAWatchedPage) {
    Fixture f{0x300000000};
    auto* word = reinterpret_cast<volatile u32*>(f.base + 3 * kPage + 16);
    *word = 1;
    f.pm.UpdatePageWatchers<true>(f.base + 3 * kPage, kPage);
    EXPECT_EQ(MapsPermissions(f.base + 3 * kPage), "r--");
    EXPECT_EQ(MapsPermissions(f.base + 2 * kPage), "rw-");
    *word = 2; // faults, the watch goes, the write is retried
    EXPECT_EQ(*word, 2u);
    EXPECT_EQ(f.hooks.writes.load(), 1u);
    EXPECT_EQ(f.hooks.last.load(), f.base + 3 * kPage + 16);
    EXPECT_EQ(MapsPermissions(f.base + 3 * kPage), "rw-");
    EXPECT_EQ(f.pm.PageState(f.base + 3 * kPage), 0);
    // The first write fault of the process was sampled as a guest thread's.
    const auto& sample = VtStats::readback_samples[0];
    EXPECT_EQ(sample.kind, 'g');
    EXPECT_EQ(sample.address, f.base + 3 * kPage + 16);
    EXPECT_EQ(sample.detail[5], 1); // one watcher before
    EXPECT_EQ(sample.detail[6], 0); // none after
}

TEST(FaultRoundTrip, ReadWatchFaultsReadsFromAnotherThread) {
    Fixture f{0x300800000};
    auto* word = reinterpret_cast<volatile u32*>(f.base + 5 * kPage);
    *word = 0xC0FFEE;
    Bits bit;
    bit.Set(5);
    f.pm.UpdatePageWatchers<true>(f.base + 5 * kPage, kPage);
    f.pm.UpdatePageWatchersForRegion<true, true>(f.base, bit);
    EXPECT_EQ(MapsPermissions(f.base + 5 * kPage), "---");
    u32 seen = 0;
    std::thread reader{[&] {
        runtime_fault_thread_init();
        seen = *word;
    }};
    reader.join();
    EXPECT_EQ(seen, 0xC0FFEEu);
    EXPECT_EQ(f.hooks.reads.load(), 1u);
    EXPECT_EQ(MapsPermissions(f.base + 5 * kPage), "r--"); // the write watcher stays
    *word = 7;
    EXPECT_EQ(f.hooks.writes.load(), 1u);
    EXPECT_EQ(MapsPermissions(f.base + 5 * kPage), "rw-");
}

TEST(FaultRoundTrip, ProtectionSkipsUnmappedHoles) {
    // Two mappings with a 64 KiB hole; one protection over the whole span.
    const VAddr base = kRuntimeGuestBase + 0x301000000;
    MapGuest(base, 0x100000, 0x3000000);
    MapGuest(base + 0x110000, 0x100000, 0x3200000);
    Core::AddressSpace::Protect(base, 0x210000, 1);
    EXPECT_EQ(MapsPermissions(base), "r--");
    EXPECT_EQ(MapsPermissions(base + 0x110000), "r--");
    EXPECT_EQ(MapsPermissions(base + 0x100000), "---"); // still the reservation
    Core::AddressSpace::Protect(base, 0x210000, 3);
    EXPECT_EQ(MapsPermissions(base + 0x1FF000), "rw-");
}

void WriteWithoutOwner() {
    Fixture f{0x302000000};
    f.hooks.owned = false;
    f.pm.UpdatePageWatchers<true>(f.base, kPage);
    *reinterpret_cast<volatile u32*>(f.base) = 1;
}

void FaultOnSmallSignalStack() {
    Fixture f{0x302800000};
    f.pm.UpdatePageWatchers<true>(f.base, kPage);
    std::thread t{[&] {
        static char small[16 * 1024];
        stack_t stack{};
        stack.ss_sp = small;
        stack.ss_size = sizeof(small);
        sigaltstack(&stack, nullptr);
        *reinterpret_cast<volatile u32*>(f.base) = 1;
    }};
    t.join();
}

TEST(FaultRoundTripDeathTest, UnclaimedFaultIsFatalAndSmallStacksStopLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rasterizer does not own it: the next handler finds nothing, the fault is fatal.
    EXPECT_EXIT(WriteWithoutOwner(), testing::ExitedWithCode(3), "Fault: write access");
    // A thread whose signal stack cannot hold a blocking fault path.
    EXPECT_EXIT(FaultOnSmallSignalStack(), testing::ExitedWithCode(3), "below 64 KiB");
}

TEST(FaultRoundTrip, ThreadsGetSignalStacksOfAtLeast64KiB) {
    std::thread t{[] {
        runtime_fault_thread_init();
        stack_t stack{};
        ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
        EXPECT_GE(stack.ss_size, 64u * 1024);
    }};
    t.join();
}

} // namespace
