// Concurrency of the range locks and the region tracker, on 8 threads, without real faults (the
// protection function records): built with ThreadSanitizer by scripts/tsan.sh.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "common/spin_lock.h"
#include "tracking_common.h"
#include "video_core/buffer_cache/memory_tracker.h"

namespace {

constexpr int kThreads = 8;

// Random overlapping ranges of the 48 spin locks are taken from 8 threads; a lost update under
// overlapping guards would make the counter total fall short of the expected sum.
TEST(LockRange, EightThreadsOverlappingRanges) {
    constexpr std::size_t kLocks = 48;
    std::vector<Common::SpinLock> locks(kLocks);
    std::vector<u64> counters(kLocks, 0); // plain: only touched under their lock
    std::atomic<u64> expected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread makes every run take the same ranges.
            std::mt19937 rng{static_cast<u32>(t * 7919)};
            u64 mine = 0;
            for (int i = 0; i < 4000; ++i) {
                std::size_t a = rng() % kLocks;
                // Every eighth iteration may span up to all 48 locks, others at most 6; b is then
                // clamped, so a = 45 with an offset of 5 gives b = 48, not 51.
                std::size_t b = a + 1 + rng() % (i % 8 == 0 ? kLocks : 6);
                b = std::min(b, kLocks);
                Common::RangeLockGuard guard{locks.data(), a, b};
                for (std::size_t k = a; k < b; ++k) {
                    ++counters[k];
                }
                mine += b - a;
            }
            expected.fetch_add(mine);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    u64 total = 0;
    for (u64 c : counters) {
        total += c;
    }
    EXPECT_EQ(total, expected.load());
    // Every guard must have released all its locks on scope exit.
    for (const auto& lock : locks) {
        EXPECT_FALSE(lock.IsLocked());
    }
}

TEST(LockRange, TryLockRangeReleasesOnFailure) {
    std::vector<Common::SpinLock> locks(8);
    locks[5].lock();
    // With lock 5 held, the call returns 5, the index it failed on, and releases the 2..4 it had
    // taken, as the loop below checks.
    EXPECT_EQ(Common::TryLockRange(locks.data(), 2, 8), 5u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(locks[i].IsLocked(), i == 5) << i;
    }
    locks[5].unlock();
    // On success it returns the end index and leaves 2..7 held, so they must be unlocked
    // explicitly.
    EXPECT_EQ(Common::TryLockRange(locks.data(), 2, 8), 8u);
    Common::UnlockRange(locks.data(), 2, 8);
}

TEST(TrackerStress, EightThreadsKeepTheInvariants) {
    VideoCore::SetReadbacksModeForTesting(2);
    TrackTest::ScopedMask mask{0, 1ull << 6}; // the lock-free pre-check on
    TrackTest::ProtectRecorder rec;
    VideoCore::PageManager pm{nullptr, &TrackTest::ProtectRecorder::Record, &rec};
    VideoCore::MemoryTracker tracker{pm};
    constexpr VAddr kBase = 0x200000000ull;
    // 12 MiB, which is three 4 MiB regions; ranges of up to 300 pages starting at random
    // page-aligned addresses can cross region edges.
    constexpr u64 kSpan = 3ull << 22;
    std::atomic<bool> stop{false};
    std::atomic<u64> reads{0};
    std::thread reader{[&] {
        // Lock-free readers, as draws and fault paths use them.
        std::mt19937_64 rng{99};
        while (!stop.load()) {
            const VAddr at = kBase + rng() % kSpan;
            reads += tracker.IsRegionGpuModified(at, 0x3000) ? 1 : 0;
            reads += tracker.IsRegionCpuModified(at, 0x3000) ? 1 : 0;
        }
    }};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng{static_cast<u64>(t) + 1};
            for (int i = 0; i < 1500; ++i) {
                const VAddr at = kBase + (rng() % kSpan & ~u64{0xFFF});
                const u64 size = 0x1000 * (1 + rng() % 300);
                switch (rng() % 6) {
                case 0:
                    tracker.MarkRegionAsCpuModified(at, size);
                    break;
                case 1:
                case 2: {
                    const bool written = rng() % 3 == 0;
                    tracker.ForEachUploadRange(
                        at, size, written, [](void*, VAddr, u64) {}, nullptr);
                    if (written) {
                        tracker.FinishWrittenUpload(at, size);
                    }
                    break;
                }
                case 3:
                    tracker.UnmarkRegionAsGpuModified(at, size);
                    break;
                case 4:
                    tracker.ExtendWriteFault(at, size);
                    break;
                case 5:
                    (void)tracker.GpuWriteSeq(at, size);
                    break;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Stop is set only after all writers join, so the lock-free reader runs across every write.
    stop = true;
    reader.join();
    for (u64 index = kBase >> 22; index < (kBase + kSpan) >> 22; ++index) {
        const VideoCore::RegionManager* region = tracker.GetRegion(index);
        ASSERT_NE(region, nullptr);
        EXPECT_FALSE(region->lock.IsLocked());
        // Invariants after the run: a page is writeable exactly when CPU-modified and readable
        // exactly when not GPU-modified.
        EXPECT_EQ(region->Writeable(), region->CpuModified());
        EXPECT_EQ(region->Readable(), ~region->GpuModified());
        for (u64 i = 0; i < 1024; ++i) {
            const VAddr page = region->Base() + i * 4096;
            // Expected page state: bit 0 set when not CPU-modified, 0x80 set when GPU-modified; a
            // CPU-modified page the GPU has not written is 0.
            const u8 want =
                (region->CpuModified().Get(i) ? 0 : 1) | (region->GpuModified().Get(i) ? 0x80 : 0);
            ASSERT_EQ(pm.PageState(page), want) << std::hex << page;
        }
    }
    // -1 restores the default readbacks mode for later tests.
    VideoCore::SetReadbacksModeForTesting(-1);
}

} // namespace
