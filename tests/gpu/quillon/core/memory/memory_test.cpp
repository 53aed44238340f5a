/*
 * Tests the core memory layer over the runtime's guest reservation. It checks which CPU writes
 * fall on GPU-tracked pages, that sparse copies zero-fill unmapped gaps, that copies racing on
 * several threads each come back whole, the address-space facade's single usable region and
 * protect counters, and the write log kept for backing-store writes. Each memory test reserves the
 * runtime region, maps its own fixed range at a distinct distance from the reservation base under
 * MemoryWriteLock, then calls flush_hooks before the host touches those pages. Tests that install
 * a page table or rasterizer on the shared MemoryManager singleton clear it again at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/memory/memory.h"
#include "core/signals/signals.h"
#include "runtime/fault/write_log.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

namespace {

// The write log is read once, at its first use: these tests run with it on (mode 1), as a
// user does who wants a fault report's write log.
const bool kWriteLogOn = setenv("VT_WRITE_LOG", "1", 1) == 0;

using namespace runtime_memory;

// Does nothing on register, map and unmap, records the address and size of every invalidation and
// accepts it, and reports that the caller is not on a GPU-side thread.
class FakeRasterizer : public Core::GpuMemoryObserver {
public:
    void RegisterMemory(VAddr, u64) override {}
    void MapMemory(VAddr, u64) override {}
    void UnmapMemory(VAddr, u64) override {}
    bool InvalidateMemory(VAddr address, u64 size, int) override {
        invalidated.emplace_back(address, size);
        return true;
    }
    bool IsGpuSideThread() const override {
        return false;
    }
    std::vector<std::pair<VAddr, u64>> invalidated;
};

TEST(MemoryManagerTrackedSpan, CpuWriteRules) {
    auto& mm = Core::MemoryManager::Instance();
    // One byte per 4 KiB page, so these 64 entries cover addresses 0 to 0x40000; a nonzero byte
    // marks that page as tracked.
    std::vector<u8> table(64, 0);
    mm.SetGpuPageTable(nullptr, 0);
    EXPECT_EQ(mm.TrackedSpan(0x1000, 0x2000), (std::pair<VAddr, VAddr>{0, 0})); // no table yet
    mm.SetGpuPageTable(table.data(), table.size());
    // Marks only page 3, the range 0x3000 to 0x4000.
    table[3] = 1;
    struct Case {
        VAddr address;
        u64 length;
        VAddr first, end;
    } cases[] = {
        {0x2000, 0x2000, 0x3000, 0x4000}, // 8 KiB write, only its second page tracked
        {0x2800, 0x800, 0, 0},            // untracked page
        {0x3FFF, 1, 0x3000, 0x4000},      // one byte at the end of the tracked page
        {0x0, 0, 0, 0},                   // nothing written
        {0x10000000000ULL, 16, 0, 0},     // above 1 TiB
        {0xFFFFFFFFF0ULL, 0x100, 0, 0},   // ends above 1 TiB
    };
    // The span is rounded out to whole tracked pages: the 8 KiB write at 0x2000 touches pages 2
    // and 3, and only page 3 comes back. Empty writes, writes at or past 1 TiB and runs that end
    // past it all give {0, 0}.
    for (const auto& c : cases) {
        const auto span = mm.TrackedSpan(c.address, c.length);
        EXPECT_EQ(span.first, c.first) << std::hex << c.address;
        EXPECT_EQ(span.second, c.end) << std::hex << c.address;
    }
    table[5] = 1;
    table[9] = 1;
    // With pages 3, 5 and 9 tracked, a write over the whole table spans from the start of page 3
    // to the end of page 9 (0xA000), untracked pages between included.
    EXPECT_EQ(mm.TrackedSpan(0x0, 0x40000), (std::pair<VAddr, VAddr>{0x3000, 0xA000}));
    // Detached again because table is destroyed at the end of the test while the manager lives on.
    mm.SetGpuPageTable(nullptr, 0);
}

TEST(MemoryManagerCopy, SparseCopyZeroFillsGapsSerialAndParallel) {
    runtime_memory_reserve();
    ASSERT_TRUE(pool());
    const u64 base = kRuntimeReservationBase + 0x200000000ULL;
    // Two mapped pieces with a one-page gap between them.
    for (u64 offset : {u64{0}, u64{0x300000}}) {
        u64 address = base + offset;
        {
            MemoryWriteLock lock;
            // Each piece is 3 MiB less one guest page, so the piece at 0x300000 leaves a one-page
            // hole after the first, and the last page below 0x600000 stays unmapped.
            ASSERT_EQ(place(&address, 0x300000 - kRuntimeGuestPage, 3, kMapFixed, 0, kKindDirect, 0,
                            offset),
                      kOk);
        }
        // Runs after the write lock is released and before the host writes the new pages.
        flush_hooks();
        std::memset(reinterpret_cast<void*>(address), offset ? 0xBB : 0xAA,
                    0x300000 - kRuntimeGuestPage);
    }
    FakeRasterizer rasterizer;
    auto& mm = Core::MemoryManager::Instance();
    for (bool with_rasterizer : {false, true}) {
        if (with_rasterizer) {
            mm.SetRasterizer(&rasterizer);
        }
        for (u64 size : {u64{0x100000}, u64{0x600000}}) {
            // Prefilled with 0x11 so every zero in the result must come from the copy filling an
            // unmapped range.
            std::vector<u8> out(size, 0x11);
            // The source starts 2 MiB into the first piece: 1 MiB stays inside it, while 6 MiB
            // crosses the gap, the second piece and the unmapped range past 0x600000 -
            // kRuntimeGuestPage.
            mm.CopySparseMemory(base + 0x200000, out.data(), size);
            for (u64 i = 0; i < size; ++i) {
                const u64 at = 0x200000 + i;
                u8 want;
                if (at < 0x300000 - kRuntimeGuestPage) {
                    want = 0xAA;
                } else if (at < 0x300000) {
                    want = 0; // the gap
                } else if (at < 0x600000 - kRuntimeGuestPage) {
                    want = 0xBB;
                } else {
                    want = 0; // past the last mapping
                }
                ASSERT_EQ(out[i], want) << "size " << size << " at " << std::hex << at;
            }
        }
    }
    // Detached before rasterizer goes out of scope.
    mm.SetRasterizer(nullptr);
}

TEST(MemoryManagerCopy, ConcurrentLargeCopiesAreEachComplete) {
    runtime_memory_reserve();
    ASSERT_TRUE(pool());
    const u64 base = kRuntimeReservationBase + 0x280000000ULL;
    const u64 size = 0x400000;
    u64 address = base;
    {
        MemoryWriteLock lock;
        ASSERT_EQ(place(&address, size, 3, kMapFixed, 0, kKindDirect, 0, 0x1000000), kOk);
    }
    flush_hooks();
    for (u64 i = 0; i < size; ++i) {
        // Adding the page number to i * 7 makes each page's bytes differ, so a copy that repeats
        // or shifts a page fails the compare.
        reinterpret_cast<u8*>(base)[i] = static_cast<u8>(i * 7 + (i >> 12));
    }
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<u8> out(size);
            for (int round = 0; round < 20; ++round) {
                // Zeroed each round so a result left from the previous round cannot pass.
                std::fill(out.begin(), out.end(), 0);
                Core::MemoryManager::Instance().CopySparseMemory(base, out.data(), size);
                // The source is not written while the threads run, so any mismatch means a copy
                // returned incomplete data while other copies ran.
                if (std::memcmp(out.data(), reinterpret_cast<const void*>(base), size) != 0) {
                    bad.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST(AddressSpaceFacade, UsableRegionAndProtectCounters) {
    const auto regions = Core::AddressSpace::GetUsableRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].first, kRuntimeReservationBase);
    EXPECT_EQ(regions[0].second, kRuntimeReservationEnd);
    // 0xEC00000000 bytes is 944 GiB.
    EXPECT_EQ(kRuntimeReservationEnd - kRuntimeReservationBase, 0xEC00000000ULL);

    runtime_memory_reserve();
    ASSERT_TRUE(pool());
    u64 address = kRuntimeReservationBase + 0x300000000ULL;
    {
        MemoryWriteLock lock;
        ASSERT_EQ(place(&address, 0x10000, 3, kMapFixed, 0, kKindDirect, 0, 0x800000), kOk);
    }
    flush_hooks();
    auto& stats = Core::GetProtectStats();
    const u64 calls = stats.protect_calls, revokes = stats.protect_revoke_calls;
    // Length 0x1001 crosses one page boundary, so the range covers two pages.
    Core::AddressSpace::Protect(address, 0x1001, 1); // read only: a revoke of two pages
    Core::AddressSpace::Protect(address, 0x1001, 3);
    // Both calls count as protect calls, but only the drop to read-only counts as a revoke; the
    // page counter is cumulative over the process, hence EXPECT_GE.
    EXPECT_EQ(stats.protect_calls - calls, 2u);
    EXPECT_EQ(stats.protect_revoke_calls - revokes, 1u);
    EXPECT_GE(stats.protect_revoke_pages.load(), 2u);
}

// GPU-side writes into guest memory (fences, readbacks, texture downloads) go through the
// backing store; each is logged with the source "backing" and shows in a fault report's dump.
TEST(MemoryManagerWriteLog, BackingWritesAreLoggedAndDumped) {
    // Fails if setenv did not succeed before the write log read its mode.
    ASSERT_TRUE(kWriteLogOn);
    ASSERT_EQ(VtWriteLog::Mode(), 1);
    runtime_memory_reserve();
    ASSERT_TRUE(pool());
    u64 address = kRuntimeReservationBase + 0x340000000ULL;
    {
        MemoryWriteLock lock;
        ASSERT_EQ(place(&address, 0x8000, 3, kMapFixed, 0, kKindDirect, 0, 0xC00000), kOk);
    }
    flush_hooks();
    auto& mm = Core::MemoryManager::Instance();
    const u64 before = VtWriteLog::Count();
    // Three 8-byte words, 24 bytes in all; the middle one is the log's kPattern and lands at
    // address + 0x48.
    const u64 words[3] = {0x1122334455667788ULL, VtWriteLog::kPattern, 7};
    ASSERT_TRUE(mm.TryWriteBacking(address + 0x40, words, sizeof(words)));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(address + 0x40), words, sizeof(words)), 0);
    const u32 value = 0x53;
    // The write to an unmapped address returns false but is still logged, so the count rises by
    // two.
    EXPECT_FALSE(
        mm.TryWriteBacking(kRuntimeReservationBase + 0x3F0000000ULL, &value, 4)); // unmapped
    ASSERT_EQ(VtWriteLog::Count(), before + 2);

    VtWriteLog::Entry e{};
    ASSERT_TRUE(VtWriteLog::Get(before, &e));
    EXPECT_EQ(e.address, address + 0x40);
    EXPECT_EQ(e.length, sizeof(words));
    EXPECT_EQ(e.first, words[0]);
    EXPECT_EQ(e.source, VtWriteLog::kBacking);
    // The entry holds the kernel thread id from gettid, not a std::thread id.
    EXPECT_EQ(e.tid, static_cast<u32>(syscall(SYS_gettid)));
    ASSERT_TRUE(VtWriteLog::Get(before + 1, &e));
    EXPECT_EQ(e.address, kRuntimeReservationBase + 0x3F0000000ULL);
    EXPECT_EQ(e.first, 0x53u);

    // The report's dump around a register pointing into the written block.
    ucontext_t uc{};
    // RAX points 8 bytes into the 24-byte block written at address + 0x40, at the word holding
    // kPattern.
    uc.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(address + 0x48);
    Core::SignalContext context{nullptr, &uc};
    // The dump is printed to stderr; the expected lines stop at "tid " because the thread id
    // differs from run to run.
    testing::internal::CaptureStderr();
    vtgpu_dump_guest_writes(&context);
    const std::string dump = testing::internal::GetCapturedStderr();
    char block_line[128];
    std::snprintf(block_line, sizeof(block_line),
                  "Write log: in block backing %#llx +24 first 0x1122334455667788 tid ",
                  static_cast<unsigned long long>(address + 0x40));
    EXPECT_NE(dump.find(block_line), std::string::npos) << dump;
    char pattern_line[128];
    std::snprintf(pattern_line, sizeof(pattern_line),
                  "Write log: pattern backing %#llx +24 first 0x5300000000 tid ",
                  static_cast<unsigned long long>(address + 0x48));
    EXPECT_NE(dump.find(pattern_line), std::string::npos) << dump;
}

} // namespace
