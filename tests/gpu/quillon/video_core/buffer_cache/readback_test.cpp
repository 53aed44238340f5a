// Readbacks on lavapipe with the real command processor and real faults: a GPU fill reaches guest
// memory when the CPU reads it (precise mode) or overwrites it (mode 1), from guest threads
// (offloaded, fast or direct) and from the GPU command thread.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cache_fixture.h"
#include "video_core/buffer_cache/buffer_stats.h"

namespace {

using namespace CacheTest;
using VideoCore::BufferCache;

// Readback window size from the cache; the edge test builds a range that straddles it, and the
// single-thread tests pass it to ask whether anything in the whole window is still pending.
constexpr u64 kWindow = BufferCache::READBACK_WINDOW_SIZE;
constexpr u32 kFill = 0xABCD1234;

// Reads through the fixture's GuestBytes copy rather than dereferencing the address, so the memcpy
// also keeps unaligned and aliasing reads well defined.
u32 Word(VAddr address) {
    u32 v;
    std::memcpy(&v, GuestBytes(address, 4).data(), 4);
    return v;
}

/// Reads a guest word on a new guest thread (which faults on a watched page).
u32 ReadOnGuestThread(VAddr address) {
    // The value is captured by reference; join() completes before the return, so the thread's
    // write is visible here.
    u32 value = 0;
    std::thread reader{[&] {
        runtime_fault_thread_init();
        value = *reinterpret_cast<volatile u32*>(address);
    }};
    reader.join();
    return value;
}

// Sums all four readback state counters, so any readback counts whatever state it reached. The
// counters are process-wide atomics, which is why the tests compare before/after deltas instead of
// absolute values.
u64 RecordedReadbacks() {
    return VtStats::readback_done.load() + VtStats::readback_running.load() +
           VtStats::readback_recording.load() + VtStats::readback_unknown.load();
}

TEST(Readback, ModeLine) {
    testing::internal::CaptureStdout();
    { Cache c; }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Readbacks: precise, offloaded\n"),
              std::string::npos);
    // Set before the cache is built and cleared right after, so later tests construct with the
    // offloaded default.
    setenv("VT_READBACK_OFFLOAD", "0", 1);
    testing::internal::CaptureStdout();
    { Cache c; }
    unsetenv("VT_READBACK_OFFLOAD");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Readbacks: precise, on the GPU thread"),
              std::string::npos);
    testing::internal::CaptureStdout();
    { Cache c{{.readbacks_mode = 1}}; }
    // Mode 1 is expected to print no readback mode line at all.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Readbacks:"), std::string::npos);
}

TEST(Readback, ReadFaultOnAGuestThreadIsOffloaded) {
    Cache c{{.with_liverpool = true}};
    // A 4 MiB range filled with pattern 11 supplies known bytes around the 64 KiB GPU fill, so any
    // over-wide copy back would be caught.
    const VAddr base = NewGuestRange(4ull << 20);
    FillGuest(base, 4ull << 20, 11);
    const auto before = GuestBytes(base, 4ull << 20);
    c.GpuFill(base + 0x10000, 0x10000, kFill);
    // "---" means the filled pages are read-watched, so the guest read below must fault.
    EXPECT_EQ(TrackTest::MapsPermissions(base + 0x10000), "---");
    const u64 recorded = RecordedReadbacks();
    EXPECT_EQ(ReadOnGuestThread(base + 0x10028), kFill);
    EXPECT_EQ(c.hooks.read_faults.load(), 1u);
    EXPECT_EQ(RecordedReadbacks() - recorded, 1u);
    // The written bytes came back; the rest of the window kept the guest's bytes.
    const auto after = GuestBytes(base, 4ull << 20);
    // The fill covers offsets 0x10000 up to 0x20000 (0x10000 plus 0x10000); only those words may
    // change, every other word must match the snapshot.
    for (u64 i = 0; i < after.size(); i += 4) {
        u32 got;
        std::memcpy(&got, &after[i], 4);
        if (i >= 0x10000 && i < 0x20000) {
            ASSERT_EQ(got, kFill) << std::hex << i;
        } else {
            ASSERT_EQ(std::memcmp(&after[i], &before[i], 4), 0) << std::hex << i;
        }
    }
    EXPECT_FALSE(c.cache->IsRegionGpuModified(base, 4ull << 20));
    // After the readback the read watch is dropped but the pages stay write-protected ("r--").
    EXPECT_EQ(TrackTest::MapsPermissions(base + 0x10000), "r--");
}

TEST(Readback, ReadFaultOnTheGpuThreadDownloadsDirectly) {
    Cache c{{.with_liverpool = true}};
    const VAddr base = NewGuestRange(1ull << 20);
    c.GpuFill(base + 0x3000, 0x1000, kFill);
    const u64 drains = VtStats::download_drain.load();
    u32 value = 0;
    c.Gpu([&] { value = *reinterpret_cast<volatile u32*>(base + 0x3010); });
    EXPECT_EQ(value, kFill);
    // A fault on the GPU command thread is expected to download once directly, counted by
    // download_drain instead of as an offloaded readback.
    EXPECT_EQ(VtStats::download_drain.load() - drains, 1u);
    EXPECT_FALSE(c.cache->IsRegionGpuModified(base + 0x3000, 0x1000));
}

TEST(Readback, WriteFaultReadsBackFirstInModeOne) {
    Cache c{{.with_liverpool = true, .readbacks_mode = 1}};
    const VAddr base = NewGuestRange(1ull << 20);
    c.GpuFill(base + 0x8000, 0x2000, kFill);
    // 0x8100 and 0x9100 lie in the two different pages of the 0x2000 fill; one is written from a
    // guest thread, the other from the GPU thread.
    EXPECT_EQ(TrackTest::MapsPermissions(base + 0x8000), "r--"); // no read watch in mode 1
    std::thread writer{[&] {
        runtime_fault_thread_init();
        *reinterpret_cast<volatile u32*>(base + 0x8100) = 7;
    }};
    writer.join();
    c.Gpu([&] { *reinterpret_cast<volatile u32*>(base + 0x9100) = 9; });
    EXPECT_EQ(Word(base + 0x8100), 7u);
    EXPECT_EQ(Word(base + 0x9100), 9u);
    // Neighbouring words such as 0x8104 and 0x9FFC, the last word before 0xA000, still hold the
    // fill, so each write fault read back the GPU data before the CPU write landed.
    EXPECT_EQ(Word(base + 0x8104), kFill);
    EXPECT_EQ(Word(base + 0x9FFC), kFill);
    EXPECT_FALSE(c.cache->IsRegionGpuModified(base + 0x8000, 0x2000));
    EXPECT_TRUE(c.cache->IsRegionCpuModified(base + 0x8000, 0x2000));
}

TEST(Readback, CollectDownloadsPacksPiecesAt64ByteSteps) {
    Cache c{{.with_liverpool = true}};
    const VAddr base = NewGuestRange(1ull << 20);
    c.Gpu([&] {
        c.cache->ObtainBuffer(base + 0x1000, 0x10, true, false, 0, 0);
        const auto [arena, offset] = c.cache->ObtainBuffer(base + 0x1100, 0x100, true, false, 0, 0);
        BufferCache::DownloadCopies copies;
        // The 0x10-byte piece goes at destination 0 and the next starts at 64, the next 64-byte
        // step, so the expected total is 64 + 0x100 = 0x140 bytes.
        EXPECT_EQ(c.cache->CollectDownloads(arena, base, kWindow, copies), 64u + 0x100u);
        ASSERT_EQ(copies.size(), 2u);
        // Source offsets are relative to the arena's CPU address, not the window base.
        EXPECT_EQ(copies[0].srcOffset, base + 0x1000 - arena->CpuAddr());
        EXPECT_EQ(copies[0].dstOffset, 0u);
        EXPECT_EQ(copies[0].size, 0x10u);
        EXPECT_EQ(copies[1].srcOffset, base + 0x1100 - arena->CpuAddr());
        EXPECT_EQ(copies[1].dstOffset, 64u);
        EXPECT_EQ(copies[1].size, 0x100u);
        // Collecting is expected to clear the GPU-written marks on the range it took.
        EXPECT_FALSE(c.cache->IsGpuWritten(base + 0x1000, 0x1000));
    });
}

TEST(Readback, TwoThreadsOnOneWindowCopyOnce) {
    Cache c{{.with_liverpool = true}};
    const VAddr base = NewGuestRange(1ull << 20);
    c.GpuFill(base, 0x4000, kFill);
    BufferCache::Readback first;
    first.window = base;
    c.Gpu([&] { c.cache->RecordReadback(first); });
    ASSERT_FALSE(first.copies.empty());
    EXPECT_TRUE(c.cache->IsReadbackPending(base + 0x100, 8));
    const u64 recorded = RecordedReadbacks();
    bool done = false;
    std::thread second{[&] { done = c.cache->OffloadReadback(base + 0x100, 8, false); }};
    // The pause lets the second thread see the window already in flight before the first readback
    // finishes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // it finds the window in flight
    // The GPU must reach the recorded tick before FinishReadback can copy the downloaded bytes to
    // guest memory.
    c.scheduler.GetMasterSemaphore()->Wait(first.tick);
    c.cache->FinishReadback(first);
    second.join();
    EXPECT_TRUE(done);
    // The second thread returned true without recording a readback of its own; it waited on the
    // first one.
    EXPECT_EQ(RecordedReadbacks(), recorded); // no second copy
    EXPECT_EQ(Word(base + 0x100), kFill);
    EXPECT_FALSE(c.cache->IsReadbackPending(base, kWindow));
}

TEST(Readback, GpuRewriteDuringAReadbackKeepsThePagesMarked) {
    Cache c{{.with_liverpool = true}};
    const VAddr base = NewGuestRange(1ull << 20);
    c.GpuFill(base, 0x2000, kFill);
    BufferCache::Readback first;
    first.window = base;
    c.Gpu([&] { c.cache->RecordReadback(first); });
    // The rewrite lands after the readback was recorded, so its copy holds the older fill.
    c.GpuFill(base, 0x2000, 0x55555555); // the GPU writes the window again
    c.scheduler.GetMasterSemaphore()->Wait(first.tick);
    c.cache->FinishReadback(first);
    // Finishing the older readback must not clear the GPU-modified marks the rewrite set.
    EXPECT_TRUE(c.cache->IsRegionGpuModified(base, 0x2000));
    // The next readback collects the bytes again and brings the newer data.
    std::thread reader{[&] { EXPECT_TRUE(c.cache->OffloadReadback(base, 8, false)); }};
    reader.join();
    EXPECT_EQ(Word(base + 0x1000), 0x55555555u);
    EXPECT_FALSE(c.cache->IsRegionGpuModified(base, 0x2000));
}

TEST(Readback, RangesAcrossAWindowEdgeAreNotOffloaded) {
    Cache c{{.with_liverpool = true}};
    const VAddr base = NewGuestRange(1ull << 20);
    // 0x10 bytes before the window end plus 0x20 bytes reaches 0x10 past it, so the range spans
    // two windows and is refused.
    EXPECT_FALSE(c.cache->OffloadReadback(base + kWindow - 0x10, 0x20, false));
}

TEST(Readback, FastReadbackOnTheMainQueueWhenThereIsNoSecond) {
    Cache c{{.with_liverpool = true, .second_queue_is_main = true}};
    ASSERT_TRUE(c.cache->HasSecondQueue());
    c.cache->SetFastReadbackForTesting(true);
    const VAddr base = NewGuestRange(1ull << 20);
    c.GpuFill(base + 0x20000, 0x1000, kFill);
    // Finish on the GPU thread completes the fill, which the fast path expects.
    c.Gpu([&] { c.scheduler.Finish(); }); // the window's writes are complete
    const u64 fast = VtStats::readback_fast.load();
    EXPECT_EQ(ReadOnGuestThread(base + 0x20040), kFill);
    EXPECT_EQ(VtStats::readback_fast.load() - fast, 1u);
    // A GPU-thread download takes the fast path too.
    c.GpuFill(base + 0x30000, 0x1000, kFill + 1);
    c.Gpu([&] { c.scheduler.Finish(); });
    const u64 downloads = VtStats::download_fast.load();
    u32 value = 0;
    c.Gpu([&] { value = *reinterpret_cast<volatile u32*>(base + 0x30000); });
    EXPECT_EQ(value, kFill + 1);
    EXPECT_EQ(VtStats::download_fast.load() - downloads, 1u);
}

TEST(Readback, DirectReadbackNeedsNoCommandThread) {
    Cache c{{.with_liverpool = true, .second_queue_is_main = true}};
    c.cache->SetDirectReadbackForTesting(true);
    c.cache->SetDirectReadbackPredicate([] { return true; });
    const VAddr base = NewGuestRange(1ull << 20);
    c.GpuFill(base + 0x40000, 0x1000, kFill);
    c.Gpu([&] { c.scheduler.Finish(); });
    const u64 direct = VtStats::readback_direct.load();
    const u64 recorded = RecordedReadbacks();
    EXPECT_EQ(ReadOnGuestThread(base + 0x40020), kFill);
    EXPECT_EQ(VtStats::readback_direct.load() - direct, 1u);
    // The direct path counts no recorded readback, so it runs without the command thread.
    EXPECT_EQ(RecordedReadbacks(), recorded);
    // Before the GPU has finished the window's writes, the direct path stands back.
    c.GpuFill(base + 0x50000, 0x1000, kFill);
    c.cache->SetDirectReadbackPredicate([] { return false; }); // a draw pipe with packets
    EXPECT_EQ(ReadOnGuestThread(base + 0x50000), kFill);
    EXPECT_EQ(VtStats::readback_direct.load() - direct, 1u);
}

TEST(Readback, InvalidatingALargeRangeReadsBackArenaByArena) {
    Cache c{{.with_liverpool = true}};
    // Three 16 MiB spans; the fills sit in the second and third, so the invalidation has to cover
    // more than one arena.
    constexpr u64 kArena = 16ull << 20;
    const VAddr base = NewGuestRange(3 * kArena);
    c.GpuFill(base + kArena + 0x1000, 0x1000, kFill);
    c.GpuFill(base + 2 * kArena + 0x1000, 0x1000, kFill);
    // As an unmap does: the whole range on the GPU command thread.
    c.Gpu([&] { c.cache->InvalidateMemory(base, 3 * kArena, true); });
    EXPECT_EQ(Word(base + kArena + 0x1000), kFill);
    // 0x1FFC is the last word of the 0x1000-byte fill that starts at offset 0x1000.
    EXPECT_EQ(Word(base + 2 * kArena + 0x1FFC), kFill);
    EXPECT_FALSE(c.cache->IsRegionGpuModified(base, 3 * kArena));
    // After invalidation the read-back pages count as CPU-modified.
    EXPECT_TRUE(c.cache->IsRegionCpuModified(base + 2 * kArena, 0x1000));
}

} // namespace
