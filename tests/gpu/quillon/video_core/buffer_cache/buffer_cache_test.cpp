// The buffer cache on lavapipe: arena geometry, lookup paths, residency and binds (through a
// fake sparse device), the page table, uploads and their roads, write windows and images
// behind texel buffers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cache_fixture.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/vt_copy.h"

namespace {

using namespace CacheTest;
using TrackTest::ScopedMask;
using VideoCore::BufferCache;

// Tests the buffer cache end to end on the lavapipe device: arena size and sparse block choice,
// how ObtainBuffer picks the stream buffer, one arena or a merged pair, sparse residency with its
// binds and page table, the upload roads, write windows, and texel requests answered from images.
// Each test builds its own Cache fixture over fresh guest ranges from NewGuestRange and checks
// results through VtStats counters, downloads compared with GuestBytes, tracker state and mapping
// permissions. Counters are global, so each check takes a reading before the action and compares
// the difference. Guest ranges are mostly one arena of 16 MiB, split into sparse blocks of 64 KiB.
constexpr u64 kArena = 16ull << 20;
// Sparse block and page-table granule in these tests: the page-table entry for guest address A
// sits at index A / kBlock, and residency grows in whole blocks.
constexpr u64 kBlock = 64ull << 10;

// ---- Geometry ----

TEST(ArenaGeometry, ArenaSizeFollowsTheDriverLimit) {
    // The cases pin 2^32 for limits of 8 GiB and 16 GiB, 2^31 at exactly 4 GiB, and 2^30 both one
    // byte short of 4 GiB and at 1 GiB.
    EXPECT_EQ(VideoCore::ChooseLog2ArenaSize(8ull << 30), 32u);
    EXPECT_EQ(VideoCore::ChooseLog2ArenaSize(16ull << 30), 32u);
    EXPECT_EQ(VideoCore::ChooseLog2ArenaSize(4ull << 30), 31u);
    EXPECT_EQ(VideoCore::ChooseLog2ArenaSize(0xFFFFFFFFull), 30u);
    EXPECT_EQ(VideoCore::ChooseLog2ArenaSize(1ull << 30), 30u);
}

TEST(ArenaGeometry, SparseBlockSizes) {
    // A 4 KiB device granule is raised to 16 KiB, while 16 KiB and 64 KiB are kept as they are.
    EXPECT_EQ(VideoCore::SparseBlockSize(4096), 16384u);
    EXPECT_EQ(VideoCore::SparseBlockSize(65536), 65536u);
    EXPECT_EQ(VideoCore::SparseBlockSize(16384), 16384u);
}

TEST(ArenaGeometryDeathTest, BlockSizeThatIsNoPowerOfTwoStops) {
    // The threadsafe style re-runs the test binary for the child instead of forking the current
    // process, which matters once Vulkan threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 24576 is 3 * 8192, so the check stops the process with exit code 23 and this message on
    // stderr.
    EXPECT_EXIT(VideoCore::SparseBlockSize(24576), testing::ExitedWithCode(23),
                "Sparse block size 24576 is not a power of 2");
}

TEST(ArenaGeometry, MemoryTypeChoice) {
    vk::PhysicalDeviceMemoryProperties props{};
    props.memoryTypeCount = 3;
    props.memoryTypes[0].propertyFlags = vk::MemoryPropertyFlagBits::eHostVisible;
    props.memoryTypes[1].propertyFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
    props.memoryTypes[2].propertyFlags =
        vk::MemoryPropertyFlagBits::eDeviceLocal | vk::MemoryPropertyFlagBits::eHostVisible;
    const auto local = vk::MemoryPropertyFlagBits::eDeviceLocal;
    // With all three types allowed, index 1 wins over index 2, so the first acceptable type in
    // index order is returned.
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b111), 1u);
    // Mask 0b101 leaves out type 1, so the next device-local type, 2, is chosen.
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b101), 2u);
    // Only type 0 is allowed and it is host-visible but not device-local, so no type matches.
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b001), std::nullopt);
    // Bit 3 would name a fourth type, but memoryTypeCount is 3, so it is never looked at.
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b1000), std::nullopt); // past the count
}

// ---- Lookup ----

TEST(BufferCache, PathTable) {
    // Reads of at most 16 KiB go through the stream buffer, while larger reads and any written
    // request get the arena that mirrors them.
    Cache c;
    const VAddr base = NewGuestRange(8ull << 20);
    FillGuest(base, 8ull << 20, 1);
    // Taken once so that each result can be matched against the stream buffer by identity.
    const Buffer* stream = &c.cache->GetStreamBuffer();
    struct Case {
        u64 offset;
        u32 size;
        bool written;
        bool stream;
    } cases[] = {
        {0x10000, 16384, false, true},
        {0x20000, 16385, false, false},
        {0x30000, 16, true, false},
        {0x40000, 0, false, true},
    };
    // Cases sit 64 KiB apart, so none of them shares a page with another.
    for (const Case& k : cases) {
        const auto [buffer, offset] =
            c.cache->ObtainBuffer(base + k.offset, k.size, k.written, false, 0, 0);
        ASSERT_NE(buffer, nullptr);
        // The hex offset names the failing case in the message.
        EXPECT_EQ(buffer == stream, k.stream) << std::hex << k.offset;
        if (!k.stream) {
            // Arena offsets are guest address minus the arena's CpuAddr, so one bound buffer
            // covers the whole 16 MiB.
            EXPECT_EQ(offset, base + k.offset - buffer->CpuAddr());
            EXPECT_EQ(buffer->SizeBytes(), kArena);
        }
    }
    // A small read over one GPU-modified page goes to the arena.
    const auto [gpu, offset] = c.cache->ObtainBuffer(base + 0x30000 - 8, 64, false, false, 0, 0);
    // The read starts 8 bytes before the written page and spans 64 bytes, small enough for the
    // stream, yet it must see the GPU's data in the arena.
    EXPECT_NE(gpu, stream);
    // A size-0 read copies nothing.
    const u64 uploaded = VtStats::buffer_upload_bytes.load();
    c.cache->ObtainBuffer(base + 0x50000, 0, false, false, 0, 0);
    EXPECT_EQ(VtStats::buffer_upload_bytes.load(), uploaded);
    // Stream bytes are the guest's.
    const auto [small, small_offset] = c.cache->ObtainBuffer(base + 0x123, 300, false, false, 0, 0);
    ASSERT_EQ(small, stream);
    EXPECT_EQ(c.Download(*small, small_offset, 300), GuestBytes(base + 0x123, 300));
}

// Addresses from 2^37 on lie outside the dense span the page table indexes, so the cache returns a
// null buffer and counts the request.
TEST(BufferCache, RequestsOutsideTheSpanAreRefusedAndCounted) {
    Cache c;
    const u64 before = VtStats::out_of_span_requests.load();
    // The dense span ends at 2^37; 2^40 and above is never indexed.
    EXPECT_EQ(c.cache->ObtainBuffer(1ull << 37, 0x20000, false, false, 0, 0).first, nullptr);
    EXPECT_EQ(c.cache->ObtainBuffer(1ull << 40, 0x20000, true, false, 0, 0).first, nullptr);
    // Four bytes below the top of u64, a 64-byte request wraps past zero and is refused too,
    // making three refusals.
    EXPECT_EQ(c.cache->ObtainBuffer(~u64{0} - 4, 64, true, false, 0, 0).first, nullptr);
    EXPECT_EQ(VtStats::out_of_span_requests.load() - before, 3u);
}

// A written request of zero bytes still resolves to the arena starting at base with offset 0, but
// it marks no page GPU-modified.
TEST(BufferCache, WrittenSizeZeroAtAnArenaStartStaysInItsArena) {
    Cache c;
    const VAddr base = NewGuestRange(kArena);
    const auto [buffer, offset] = c.cache->ObtainBuffer(base, 0, true, false, 0, 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->CpuAddr(), base);
    EXPECT_EQ(offset, 0u);
    EXPECT_FALSE(c.cache->IsRegionGpuModified(base, 4096));
}

// The first request ends 0x20000 below the arena end and stays in one arena. The second crosses
// the boundary, so the arena is migrated into a buffer of two arenas, and later requests into
// either half return that same buffer.
TEST(BufferCache, MigratingArenaOnceKeepsTheData) {
    Cache c;
    const VAddr base = NewGuestRange(2 * kArena);
    FillGuest(base, 2 * kArena, 2);
    const auto [first, off1] =
        c.cache->ObtainBuffer(base + kArena - 0x40000, 0x20000, false, false, 0, 0);
    ASSERT_EQ(first->SizeBytes(), kArena);
    // Stderr is captured so the migration message can be counted across all three calls.
    testing::internal::CaptureStderr();
    const auto [merged, off2] =
        c.cache->ObtainBuffer(base + kArena - 0x10000, 0x20000, false, false, 0, 0);
    const auto [again_a, off3] = c.cache->ObtainBuffer(base + 0x1000, 0x20000, false, false, 0, 0);
    const auto [again_b, off4] =
        c.cache->ObtainBuffer(base + kArena + 0x1000, 0x20000, false, false, 0, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(merged->SizeBytes(), 2 * kArena);
    EXPECT_EQ(merged->CpuAddr(), base);
    EXPECT_EQ(again_a, merged);
    EXPECT_EQ(again_b, merged);
    std::size_t count = 0;
    for (std::size_t at = log.find("Migrating arena"); at != std::string::npos;
         at = log.find("Migrating arena", at + 1)) {
        ++count;
    }
    // Only the first crossing migrates, because both later requests are already served by the
    // merged buffer.
    EXPECT_EQ(count, 1u) << log;
    // What the first arena held was copied into the merged one.
    EXPECT_EQ(c.Download(*merged, kArena - 0x40000, 0x20000),
              GuestBytes(base + kArena - 0x40000, 0x20000));
    EXPECT_EQ(c.Download(*merged, kArena - 0x10000, 0x20000),
              GuestBytes(base + kArena - 0x10000, 0x20000));
}

// A request over three arenas never stops the process: it is cut at the end of the arena after
// its first (what one merged buffer mirrors), with one warning however often it comes.
TEST(BufferCache, ARequestOverThreeArenasIsClampedToTwoWithOneWarning) {
    // Worked numbers: the request starts 16 bytes before the end of arena 0 and has kArena + 32
    // bytes, so it would end 16 bytes into arena 2.
    Cache c;
    const VAddr base = NewGuestRange(3 * kArena);
    FillGuest(base, 3 * kArena, 3);
    const VAddr address = base + kArena - 16;
    const u32 size = static_cast<u32>(kArena + 32);
    testing::internal::CaptureStderr();
    // Clamping keeps the bytes up to the end of arena 1: (base + 2 * kArena) - (base + kArena -
    // 16) = kArena + 16.
    EXPECT_EQ(c.cache->ClampToArenas(address, size), kArena + 16);
    // A size that already ends on that boundary comes back unchanged.
    EXPECT_EQ(c.cache->ClampToArenas(address, static_cast<u32>(kArena + 16)), kArena + 16);
    const auto [buffer, offset] = c.cache->ObtainBuffer(address, size, false, false, 0, 0);
    // The second identical request must neither warn again nor build another buffer.
    const auto [again, again_offset] = c.cache->ObtainBuffer(address, size, false, false, 0, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(again, buffer);
    EXPECT_EQ(buffer->CpuAddr(), base);
    EXPECT_EQ(buffer->SizeBytes(), 2 * kArena);
    // The offset is kArena - 16 because the merged buffer starts at base.
    EXPECT_EQ(offset, kArena - 16);
    std::size_t warnings = 0;
    for (std::size_t at = log.find("spans more than two buffer arenas"); at != std::string::npos;
         at = log.find("spans more than two buffer arenas", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
    // Both ends of the part kept hold the guest's bytes.
    EXPECT_EQ(c.Download(*buffer, offset, 256), GuestBytes(address, 256));
    EXPECT_EQ(c.Download(*buffer, 2 * kArena - 256, 256), GuestBytes(base + 2 * kArena - 256, 256));
}

// ---- Residency, binds, page table ----

TEST(BufferCache, SparseResidencyBindsAndSemaphoreValues) {
    // The fake backend records every memory allocation, bind record and semaphore submission, so
    // residency can be traced block by block.
    auto sparse = std::make_shared<FakeSparseBackend>(VkTest::SharedInstance());
    Cache c{{.backend = sparse}};
    const VAddr base = NewGuestRange(2 * kArena);
    // Blocks 2..3 of the first arena.
    c.cache->ObtainBuffer(base + 2 * kBlock + 100, static_cast<u32>(kBlock), false, false, 0, 0);
    ASSERT_EQ(sparse->allocations, (std::vector<u64>{2 * kBlock}));
    ASSERT_EQ(c.cache->PendingBinds().size(), 1u);
    const auto& binds = c.cache->PendingBinds()[0].binds;
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].resourceOffset, 2 * kBlock);
    EXPECT_EQ(binds[0].size, 2 * kBlock);
    // Resident again: nothing new. Covering both sides: one allocation, two gaps.
    c.cache->ObtainBuffer(base + 2 * kBlock, static_cast<u32>(2 * kBlock), false, false, 0, 0);
    EXPECT_EQ(sparse->allocations.size(), 1u);
    // Blocks 1 to 4: only block 1 and block 4 are missing, so one two-block allocation feeds two
    // binds, and the pending record now holds three.
    c.cache->ObtainBuffer(base + kBlock, static_cast<u32>(4 * kBlock), false, false, 0, 0);
    EXPECT_EQ(sparse->allocations, (std::vector<u64>{2 * kBlock, 2 * kBlock}));
    EXPECT_EQ(c.cache->PendingBinds()[0].binds.size(), 3u);
    // Three entries for four resident blocks, one per bind range rather than one per block.
    EXPECT_EQ(c.cache->ResidentBlocks().Size(), 3u);

    // submit_waits collects the semaphore value each scheduler submission waits on, with 0 meaning
    // no wait.
    c.submit_waits.clear();
    // Flushing sends the pending binds as one sparse submission that signals value 1, and the
    // graphics submit then waits on 1, so no command reads memory before it is bound.
    c.scheduler.Flush();
    ASSERT_EQ(sparse->submissions.size(), 1u);
    EXPECT_EQ(sparse->submissions[0].value, 1u);
    EXPECT_EQ(sparse->submissions[0].records[0].binds.size(), 3u);
    EXPECT_EQ(c.submit_waits, (std::vector<u32>{1}));
    EXPECT_TRUE(c.cache->PendingBinds().empty());
    c.scheduler.Flush(); // nothing pending: no wait, no bind
    EXPECT_EQ(sparse->submissions.size(), 1u);
    EXPECT_EQ(c.submit_waits, (std::vector<u32>{1, 0}));
    // A merge re-binds the resident memory of the merged span.
    c.cache->ObtainBuffer(base + kArena - kBlock, static_cast<u32>(2 * kBlock), false, false, 0, 0);
    // Finish submits the re-binds as the second submission, signalling value 2.
    c.scheduler.Finish();
    ASSERT_EQ(sparse->submissions.size(), 2u);
    EXPECT_EQ(sparse->submissions[1].value, 2u);
    const auto& merged = sparse->submissions[1].records;
    ASSERT_EQ(merged.size(), 1u);
    // The three old ranges (merged into blocks 1..4 of memory 1 and 2) and the new gap.
    u64 bound = 0;
    for (const auto& b : merged[0].binds) {
        bound += b.size;
    }
    // The merged span re-binds the four resident blocks (1 to 4) and binds the two new ones around
    // the boundary: 4 + 2 blocks.
    EXPECT_EQ(bound, 4 * kBlock + 2 * kBlock);
}

// Runs in the death-test child: the fake backend fails every bind, and the flush that submits the
// first bind is expected to stop the process.
void RefusedBind() {
    auto sparse = std::make_shared<FakeSparseBackend>(VkTest::SharedInstance());
    sparse->result = vk::Result::eErrorOutOfDeviceMemory;
    Cache c{{.backend = sparse}};
    const VAddr base = NewGuestRange(kArena);
    c.cache->ObtainBuffer(base, static_cast<u32>(kBlock), false, false, 0, 0);
    c.scheduler.Flush();
}

TEST(BufferCacheDeathTest, ARefusedSparseBindStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RefusedBind(), testing::ExitedWithCode(23),
                "Sparse binding failed: vk::Result=ErrorOutOfDeviceMemory");
}

// Each page-table entry is one u64 device address per 64 KiB block, and non-resident blocks stay
// 0.
TEST(BufferCache, PageTableHoldsDeviceAddressesOfResidentBlocks) {
    Cache c;
    const VAddr base = NewGuestRange(kArena);
    // Bytes 3*kBlock+10 up to 5*kBlock+10 make blocks 3, 4 and 5 resident.
    const auto [arena, offset] = c.cache->ObtainBuffer(
        base + 3 * kBlock + 10, static_cast<u32>(2 * kBlock), false, false, 0, 0);
    const u64 first = base / kBlock + 3;
    // Reads eight entries starting two before the first resident block, so entries 2 to 4 are the
    // resident ones and 0, 1 and 5 must be empty.
    const auto bytes = c.Download(c.cache->GetPageTableBuffer(), (first - 2) * 8, 8 * 8);
    std::vector<u64> entries(8);
    std::memcpy(entries.data(), bytes.data(), bytes.size());
    const u64 bda = arena->BufferDeviceAddress();
    EXPECT_EQ(entries[0], 0u);
    EXPECT_EQ(entries[1], 0u);
    // The entry is the arena's buffer device address plus the block's offset in the arena, which
    // equals its offset from base here.
    EXPECT_EQ(entries[2], bda + 3 * kBlock);
    EXPECT_EQ(entries[3], bda + 4 * kBlock);
    EXPECT_EQ(entries[4], bda + 5 * kBlock);
    EXPECT_EQ(entries[5], 0u);
    // 2^37 / 64 KiB = 2^21 blocks, so the table takes 16 MiB at 8 bytes each.
    EXPECT_EQ(c.cache->TotalBlocks(), (1ull << 37) / kBlock);
    EXPECT_EQ(c.cache->GetPageTableBuffer().SizeBytes(), c.cache->TotalBlocks() * 8);
}

// ---- Uploads ----

TEST(BufferCache, ArenaEqualsGuestMemoryAfterFaultsAndSynchronisation) {
    ScopedMask fault_window{0, 1ull << 16}; // the 256 KiB fault window on
    Cache c;
    const VAddr base = NewGuestRange(4ull << 20);
    FillGuest(base, 4ull << 20, 3);
    // Reading the arena mirror syncs it and leaves the guest pages write-protected, as the r--
    // mapping shows.
    EXPECT_EQ(c.ArenaBytes(base, 4ull << 20), GuestBytes(base, 4ull << 20));
    EXPECT_EQ(TrackTest::MapsPermissions(base + 0x5000), "r--");
    // Guest writes fault (the rasterizer's path invalidates), then a synchronisation uploads
    // exactly the written pages.
    const u32 faults = c.hooks.write_faults.load();
    // The volatile store makes sure each write really reaches memory and so raises the fault.
    for (u64 page : {5ull, 6ull, 300ull}) {
        *reinterpret_cast<volatile u32*>(base + page * 4096 + 12) = 0xDEAD0000u + page;
    }
    // With 64 pages per 256 KiB window, pages 5 and 6 share window 0 while page 300 lies in window
    // 4.
    EXPECT_EQ(c.hooks.write_faults.load() - faults, 2u); // page 6 lay in page 5's window
    const u64 uploaded = VtStats::buffer_upload_bytes.load();
    EXPECT_EQ(c.ArenaBytes(base, 4ull << 20), GuestBytes(base, 4ull << 20));
    const u64 window = c.cache->WriteWindowSize();
    // Each fault marks its whole write window CPU-modified, so the sync uploads two windows, not
    // three pages.
    EXPECT_EQ(VtStats::buffer_upload_bytes.load() - uploaded, 2 * window);
    // After the upload the pages are protected again, so the next guest write faults once more.
    EXPECT_EQ(TrackTest::MapsPermissions(base + 0x5000), "r--");
}

TEST(BufferCache, UploadRoads) {
    Cache c;
    const VAddr base = NewGuestRange(8ull << 20);
    FillGuest(base, 8ull << 20, 4);
    // Written, so the 128 KiB request is served by an arena rather than the stream buffer.
    const auto [arena, unused] = c.cache->ObtainBuffer(base, 0x20000, true, false, 0, 0);
    // Builds copies packed back to back in staging, while their guest destinations are spaced
    // 0x3000 apart. UploadCopies turns each dstOffset from a guest address into an arena offset
    // and returns the staging buffer.
    auto run = [&](std::vector<u64> sizes) {
        std::vector<vk::BufferCopy> copies;
        u64 total = 0;
        VAddr at = base;
        for (u64 size : sizes) {
            copies.push_back({.srcOffset = total, .dstOffset = at, .size = size});
            total += size;
            at += size + 0x3000;
        }
        const auto collected = copies;
        const Buffer* staging = c.cache->UploadCopies(arena, copies, total);
        VtCopy::WaitAsync();
        // Every copy landed in staging, and now reads from staging into the arena.
        for (std::size_t i = 0; i < copies.size(); ++i) {
            EXPECT_EQ(copies[i].dstOffset, collected[i].dstOffset - arena->CpuAddr());
            EXPECT_EQ(std::memcmp(staging->MappedData() + copies[i].srcOffset,
                                  GuestBytes(collected[i].dstOffset, copies[i].size).data(),
                                  copies[i].size),
                      0);
        }
    };
    {
        // The two ScopedMask blocks select different upload roads, told apart by which VtStats
        // counters move.
        ScopedMask mask{0, 1ull << 8};
        const u64 items = VtStats::upload_small_items.load();
        const u64 tasks = VtStats::upload_async_tasks.load();
        // One byte short of 1 MiB is handled as one small item.
        run({0xFFFFF});
        EXPECT_EQ(VtStats::upload_small_items.load() - items, 1u);
        // At 1 MiB the copy becomes one asynchronous task.
        run({0x100000});
        EXPECT_EQ(VtStats::upload_async_tasks.load() - tasks, 1u);
        // The 1300 KiB batch of three copies is expected to add two tasks, giving three since the
        // block began.
        run({600 << 10, 600 << 10, 100 << 10});
        EXPECT_EQ(VtStats::upload_async_tasks.load() - tasks, 3u); // two more tasks
    }
    {
        ScopedMask mask{1ull << 8, 0};
        const u64 serial = VtStats::upload_sync_serial.load();
        const u64 parallel = VtStats::upload_sync_parallel.load();
        // A single 4 MiB copy takes the serial road, while two 1 MiB copies take the parallel one.
        run({4ull << 20});
        run({1ull << 20, 1ull << 20});
        EXPECT_EQ(VtStats::upload_sync_serial.load() - serial, 1u);
        EXPECT_EQ(VtStats::upload_sync_parallel.load() - parallel, 1u);
    }
    // With nothing to copy there is no staging buffer.
    EXPECT_EQ(c.cache->UploadCopies(arena, {}, 0), nullptr);
}

TEST(BufferCache, WrittenSynchronisationLeavesEveryPageGpuModified) {
    Cache c;
    const VAddr base = NewGuestRange(kArena);
    // The request covers 0x1800 up to 0x82800, which is pages 1 to 0x82, the last one partially.
    c.cache->ObtainBuffer(base + 0x1800, 0x81000, true, false, 0, 0);
    // Regions are 4 MiB, so base >> 22 selects the region holding the request.
    const auto* region = c.cache->GetTracker().GetRegion(base >> 22);
    for (u64 page = 1; page <= 0x82; ++page) {
        EXPECT_TRUE(region->GpuModified().Get(page)) << page;
        EXPECT_FALSE(region->CpuModified().Get(page)) << page;
    }
    EXPECT_FALSE(region->GpuModified().Get(0x83));
    // GPU-modified pages lose all access, so any CPU touch faults and can trigger a readback.
    EXPECT_EQ(TrackTest::MapsPermissions(base + 0x2000), "---");
    // Every 512 KiB window the request touched carries the tick, the last partial one too.
    const u64 tick = c.scheduler.CurrentTick();
    // Windows are 512 KiB: the request reaches into the window at 0x80000, so both windows carry
    // the current tick and the one at 0x100000 keeps 0.
    EXPECT_EQ(c.cache->WindowWriteTick(base), tick);
    EXPECT_EQ(c.cache->WindowWriteTick(base + 0x80000), tick);
    EXPECT_EQ(c.cache->WindowWriteTick(base + 0x100000), 0u);
    EXPECT_TRUE(c.cache->IsGpuWritten(base + 0x81000, 0x800));
    // 0x82800 is the request's end: page 0x82 is GPU-modified and its window is ticked, yet this
    // range reads as not written, so IsGpuWritten follows written bytes more finely than pages or
    // windows.
    EXPECT_FALSE(c.cache->IsGpuWritten(base + 0x82800, 0x100));
}

TEST(BufferCache, RefreshFromGuestRespectsGpuDataUnlessForced) {
    Cache c;
    const VAddr base = NewGuestRange(kArena);
    c.cache->ObtainBuffer(base, 0x2000, true, false, 0, 0);
    // Without force the refresh keeps GPU-written pages as they are. Forced, it drops the GPU
    // marks and leaves the range CPU-modified for the next upload.
    c.cache->RefreshFromGuest(base, 0x2000, false);
    EXPECT_TRUE(c.cache->IsRegionGpuModified(base, 0x2000));
    EXPECT_TRUE(c.cache->IsGpuWritten(base, 0x2000));
    c.cache->RefreshFromGuest(base, 0x2000, true);
    EXPECT_FALSE(c.cache->IsRegionGpuModified(base, 0x2000));
    EXPECT_FALSE(c.cache->IsGpuWritten(base, 0x2000));
    EXPECT_TRUE(c.cache->IsRegionCpuModified(base, 0x2000));
}

TEST(BufferCache, InvalidationOfSizeZeroAndWithoutReadbacks) {
    // readbacks_mode 0 runs the cache without readbacks.
    Cache c{{.readbacks_mode = 0}};
    const VAddr base = NewGuestRange(kArena);
    // fault_touch is a global, reset so the value after one call can be checked exactly.
    VtStats::fault_touch = 0;
    // A zero-size invalidation is expected to leave exactly 4 in fault_touch.
    c.cache->InvalidateMemory(base, 0, false);
    EXPECT_EQ(VtStats::fault_touch, 4);
    c.cache->ObtainBuffer(base, 0x2000, true, false, 0, 0);
    c.cache->InvalidateMemory(base, 0x2000, false);
    // No readback in mode 0: the pages are CPU-modified at once, the GPU data lost to the CPU.
    EXPECT_TRUE(c.cache->IsRegionCpuModified(base, 0x2000));
    EXPECT_EQ(VtStats::fault_touch & 2, 0);
}

TEST(BufferCache, DmaSynchronisationUploadsEveryResidentRange) {
    Cache c;
    const VAddr base = NewGuestRange(2 * kArena);
    FillGuest(base, 2 * kArena, 5);
    // One range in each of the two arenas, both made resident before the guest bytes change.
    c.cache->ObtainBuffer(base + 0x100000, 0x40000, false, false, 0, 0);
    const auto [arena, offset] =
        c.cache->ObtainBuffer(base + kArena + 0x200000, 0x40000, false, false, 0, 0);
    FillGuest(base + 0x100000, 0x40000, 6);
    FillGuest(base + kArena + 0x200000, 0x40000, 7);
    // The tracker is told directly that both ranges changed, as a DMA write would leave them.
    c.cache->GetTracker().MarkRegionAsCpuModified(base + 0x100000, 0x40000);
    c.cache->GetTracker().MarkRegionAsCpuModified(base + kArena + 0x200000, 0x40000);
    // One call uploads every CPU-modified resident range, in both arenas, and clears their marks.
    c.cache->SynchronizeDmaBuffers();
    EXPECT_FALSE(c.cache->IsRegionCpuModified(base + 0x100000, 0x40000));
    EXPECT_FALSE(c.cache->IsRegionCpuModified(base + kArena + 0x200000, 0x40000));
    EXPECT_EQ(c.Download(*arena, offset, 0x40000), GuestBytes(base + kArena + 0x200000, 0x40000));
}

TEST(BufferCache, PageFixUploadsOnlyBytesTheGpuDidNotWrite) {
    Cache c;
    // Turns the page fix on for this test, and the last line sets it back with -1.
    VideoCore::SetPageFixForTesting(1);
    const VAddr base = NewGuestRange(kArena);
    FillGuest(base, 0x4000, 9);
    const auto [arena, offset] = c.cache->ObtainBuffer(base + 0x1100, 0x100, true, false, 0, 0);
    // The GPU writes 0x77 bytes into the arena over 0x1100 up to 0x1200.
    c.runtime.FillBuffer(*arena, offset, 0x100, 0x77777777);
    // The page is CPU-modified and GPU-modified at once (a marking without readback).
    c.cache->GetTracker().MarkRegionAsCpuModified(base + 0x1000, 0x1000);
    const u64 uploaded = VtStats::buffer_upload_bytes.load();
    const u64 skipped = VtStats::upload_gpu_bytes_skipped.load();
    // The page fix uploads the 0xF00 bytes of page 0x1000 the GPU did not write and skips the
    // 0x100 it did, so GPU data outlives a mark made without readback.
    c.cache->SynchronizeMemory(arena, base + 0x1000, 0x1000, false, false);
    EXPECT_EQ(VtStats::buffer_upload_bytes.load() - uploaded, 0xF00u);
    EXPECT_EQ(VtStats::upload_gpu_bytes_skipped.load() - skipped, 0x100u);
    // Downloads 0x1000 up to 0x1300: guest bytes, then the 0x77 fill, then guest bytes again.
    const auto bytes = c.Download(*arena, offset - 0x100, 0x300);
    const auto guest = GuestBytes(base + 0x1000, 0x300);
    EXPECT_EQ(std::memcmp(bytes.data(), guest.data(), 0x100), 0);
    EXPECT_EQ(bytes[0x100], 0x77);
    EXPECT_EQ(bytes[0x1FF], 0x77);
    EXPECT_EQ(std::memcmp(bytes.data() + 0x200, guest.data() + 0x200, 0x100), 0);
    VideoCore::SetPageFixForTesting(-1);
}

TEST(BufferCache, HotReuploadRefreshesTheSyncRangeOfRecentlyFaultingMemory) {
    Cache c;
    // The ScopedMask bit enables the hot re-upload road.
    ScopedMask mask{0, 1ull << 22};
    const VAddr base = NewGuestRange(4ull << 20);
    FillGuest(base, 2ull << 20, 10);
    c.cache->ObtainBuffer(base, 2ull << 20, false, false, 0, 0);
    c.cache->GetTracker().MarkRegionAsCpuModified(base + 0x5000, 4); // a fault just now
    FillGuest(base + 0x10000, 0x10000, 12); // written behind the tracker's back
    const u64 streaming = VtStats::streaming_uploads.load();
    // The last two arguments name the sync range. Because memory in the request faulted recently,
    // that range is copied from the guest as one streaming upload, even though the tracker does
    // not see it as changed.
    const auto [arena, offset] =
        c.cache->ObtainBuffer(base, 2ull << 20, false, false, base + 0x10000, 0x10000);
    EXPECT_EQ(VtStats::streaming_uploads.load() - streaming, 1u);
    EXPECT_EQ(c.Download(*arena, offset + 0x10000, 0x10000), GuestBytes(base + 0x10000, 0x10000));
    // The re-upload refreshes only the sync range and leaves the page at 0x5000 CPU-modified for
    // an ordinary sync.
    EXPECT_TRUE(c.cache->IsRegionCpuModified(base + 0x5000, 4)); // page state untouched
}

/// Records the uploads it is told of while `state` is not 0 (the frame capture's part).
struct RecordedUploads final : VideoCore::UploadHooks {
    // The cache asks for the state first and reports uploads only while it is non-zero.
    u32 State() const override {
        return state;
    }
    void Upload(VAddr address, u64 size) override {
        ranges.emplace_back(address, size);
    }
    u32 state = 0;
    std::vector<std::pair<VAddr, u64>> ranges;
};

TEST(BufferCache, UploadsAreReportedWhileTheHooksAreActive) {
    RecordedUploads uploads;
    // The cache holds a pointer to uploads, so the hooks object must outlive c, as it does by
    // being declared first.
    Cache c{CacheSetup{.uploads = &uploads}};
    ScopedMask mask{0, 1ull << 22};
    const VAddr base = NewGuestRange(4ull << 20);
    FillGuest(base, 2ull << 20, 10);
    c.cache->ObtainBuffer(base, 2ull << 20, false, false, 0, 0);
    // The first mirror upload happens while the state is 0.
    EXPECT_TRUE(uploads.ranges.empty()) << "idle hooks hear nothing";

    uploads.state = 2;
    // Runs of pages the CPU wrote are uploaded, and reported, one range per run.
    c.cache->GetTracker().MarkRegionAsCpuModified(base + 0x3000, 0x2000);
    c.cache->GetTracker().MarkRegionAsCpuModified(base + 0x9000, 0x10);
    c.cache->ObtainBuffer(base, 0x20000, false, false, 0, 0);
    using Range = std::pair<VAddr, u64>;
    // The 16-byte mark grows to its whole page, so the second range is reported as 0x1000 bytes,
    // and separate runs stay separate ranges.
    EXPECT_EQ(uploads.ranges,
              (std::vector<Range>{{base + 0x3000, 0x2000}, {base + 0x9000, 0x1000}}));

    // The hot re-upload of a sync range reports that range.
    c.cache->GetTracker().MarkRegionAsCpuModified(base + 0x5000, 4); // a fault just now
    uploads.ranges.clear();
    c.cache->ObtainBuffer(base, 2ull << 20, false, false, base + 0x10000, 0x10000);
    EXPECT_EQ(uploads.ranges, (std::vector<Range>{{base + 0x10000, 0x10000}}));
}

TEST(BufferCache, DefaultBackendOnLavapipeIsDenseOverTheWholeSpace) {
    // The default backend on lavapipe gives a dense span of 2^40 with 256 MiB arenas and a page
    // table sized for the whole span.
    Cache c{{.backend = VideoCore::MakeDefaultArenaBackend(VkTest::SharedInstance())}};
    EXPECT_EQ(c.cache->Geometry().span, 1ull << 40);
    EXPECT_EQ(c.cache->ArenaSize(), 256ull << 20);
    EXPECT_EQ(c.cache->GetPageTableBuffer().SizeBytes(), (1ull << 40) / c.cache->BlockSize() * 8);
    const VAddr base = NewGuestRange(1ull << 20);
    FillGuest(base, 1ull << 20, 13);
    EXPECT_EQ(c.ArenaBytes(base, 1ull << 20), GuestBytes(base, 1ull << 20));
}

// ---- Write window ----

TEST(WriteWindow, SizeTable) {
    // Cases run from the write window setting to the fault window setting to a default.
    struct Case {
        const char* write_window;
        const char* fault_window;
        u64 size;
        bool enabled;
    } cases[] = {
        {"1", nullptr, 4096, true},        {"100", nullptr, 128 << 10, true},
        {"5000", nullptr, 4 << 20, true},  {nullptr, nullptr, 256 << 10, false},
        {"0", nullptr, 256 << 10, false},  {"x", "8", 8 << 10, false},
        {nullptr, "0", 4096, false},       {nullptr, "5", 8 << 10, false},
        {nullptr, "1024", 1 << 20, false}, {nullptr, "1025", 1 << 20, false},
    };
    for (const Case& k : cases) {
        const auto choice = VideoCore::ChooseWriteWindow(k.write_window, k.fault_window);
        EXPECT_EQ(choice.size, k.size) << (k.write_window ? k.write_window : "-") << " "
                                       << (k.fault_window ? k.fault_window : "-");
        EXPECT_EQ(choice.enabled, k.enabled);
    }
}

TEST(WriteWindow, OffFileStopsExtensionsWithQuarterSecondChecks) {
    // The fake clock lets the test step over the 250 ms the off-file answer is kept.
    TrackTest::FakeClock clock;
    const std::string off = ::testing::TempDir() + "/write_window_off_test";
    std::ofstream{off} << "off";
    // Both variables are read when the cache is built, so they are set just before the fixture and
    // cleared right after.
    setenv("VT_WRITE_WINDOW", "64", 1);
    setenv("VT_WRITE_WINDOW_OFF_FILE", off.c_str(), 1);
    Cache c;
    unsetenv("VT_WRITE_WINDOW");
    unsetenv("VT_WRITE_WINDOW_OFF_FILE");
    EXPECT_TRUE(c.cache->WriteWindowEnabled());
    EXPECT_EQ(c.cache->WriteWindowSize(), 64u << 10);
    const VAddr base = NewGuestRange(kArena);
    c.cache->ObtainBuffer(base, 0x100000, false, false, 0, 0);
    const u64 opens = VtStats::write_window_opens.load();
    // While the off file exists, write faults open no window.
    c.cache->ExtendWriteFault(base + 0x4000);
    EXPECT_EQ(VtStats::write_window_opens.load(), opens);
    std::filesystem::remove(off);
    clock.AdvanceMs(100); // the answer is kept for 250 ms
    // Only 100 ms have passed, so the kept answer still says off, even though the file is gone.
    c.cache->ExtendWriteFault(base + 0x4000);
    EXPECT_EQ(VtStats::write_window_opens.load(), opens);
    clock.AdvanceMs(200);
    // At 300 ms the file is checked again, and the window opens.
    c.cache->ExtendWriteFault(base + 0x4000);
    EXPECT_EQ(VtStats::write_window_opens.load(), opens + 1);
    // The 64 KiB window starts at the aligned base and covers pages up to 0xFFFF, so 0x10000 stays
    // clean.
    EXPECT_TRUE(c.cache->IsRegionCpuModified(base + 0xF000, 16));
    EXPECT_FALSE(c.cache->IsRegionCpuModified(base + 0x10000, 16));
}

// ---- Images behind texel buffers ----

TEST(BufferCache, TexelRequestsMeetImagesMetadataAndTheMissCache) {
    Cache c;
    const VAddr base = NewGuestRange(kArena);
    // HTile metadata: filled with 15.
    c.textures.meta[base + 0x10000] = VideoCore::TextureCacheHooks::MetaType::HTile;
    // The fifth argument marks a texel request. HTile metadata reads as u32 values of 15, so byte
    // 0 of every word is 15 and the rest are 0 on this little-endian layout.
    const auto [arena, offset] = c.cache->ObtainBuffer(base + 0x10000, 0x8000, false, true, 0, 0);
    const auto bytes = c.Download(*arena, offset, 0x8000);
    std::vector<u8> fifteen(0x8000);
    for (std::size_t i = 0; i < fifteen.size(); i += 4) {
        fifteen[i] = 15;
    }
    EXPECT_EQ(bytes, fifteen);
    // No image: the miss is remembered until the generation changes.
    c.textures.lookups = 0;
    c.cache->ObtainBuffer(base + 0x40000, 0x8000, false, true, 0, 0);
    c.cache->ObtainBuffer(base + 0x40000, 0x8000, false, true, 0, 0);
    // The second request hits the remembered miss and does no lookup, and bumping the generation
    // makes the cache ask again.
    EXPECT_EQ(c.textures.lookups, 1u);
    ++c.textures.generation;
    c.cache->ObtainBuffer(base + 0x40000, 0x8000, false, true, 0, 0);
    EXPECT_EQ(c.textures.lookups, 2u);
    // An image at the address: its levels are tiled into the buffer.
    FakeTextureCache::Image image;
    image.layout.guest_address = base + 0x80000;
    image.layout.width = 64;
    image.layout.height = 32;
    // A depth-stencil image of three levels, each given as offset, size, width and height.
    image.layout.aspect = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    image.levels = {{0, 0x2000, 64, 32}, {0x2000, 0x800, 32, 16}, {0x2800, 0x200, 16, 8}};
    c.textures.images.push_back(image);
    c.cache->ObtainBuffer(base + 0x80000, 0x5000, false, true, 0, 0);
    ASSERT_EQ(c.textures.tiled.size(), 1u);
    const auto& tiled = c.textures.tiled[0];
    // The 0x5000 request covers exactly the three levels, 0x2000 + 0x800 + 0x200 bytes plus their
    // offsets, so each becomes one copy region.
    ASSERT_EQ(tiled.regions.size(), 3u); // all levels fit the arena
    EXPECT_EQ(tiled.regions[1].bufferOffset, 0x2000u);
    EXPECT_EQ(tiled.regions[1].imageExtent.width, 32u);
    // The stencil bit is dropped, and the copy region names depth alone.
    EXPECT_EQ(tiled.regions[1].imageSubresource.aspectMask, vk::ImageAspectFlagBits::eDepth);
    EXPECT_EQ(tiled.offset, base + 0x80000 - tiled.buffer->CpuAddr());
    // The image that was tiled is reported as touched.
    EXPECT_EQ(c.textures.touched, (std::vector<u32>{0}));
}

TEST(BufferCache, ImageStagingComesFromTheArenaOnlyForGpuData) {
    Cache c;
    const VAddr base = NewGuestRange(kArena);
    FillGuest(base, 0x20000, 8);
    // With no GPU data in the range, image staging comes from a host-mapped buffer filled with
    // guest bytes, not from the device-local arena.
    const auto [staged, staged_offset] = c.cache->ObtainBufferForImage(base, 0x10000);
    EXPECT_EQ(staged->SizeBytes() >= 0x10000, true);
    EXPECT_NE(staged->Type(), MemoryType::DeviceLocal);
    VtCopy::WaitAsync();
    EXPECT_EQ(std::memcmp(staged->MappedData() + staged_offset, GuestBytes(base, 0x10000).data(),
                          0x10000),
              0);
    c.cache->ObtainBuffer(base + 0x18000, 0x100, true, false, 0, 0);
    // The GPU write at 0x18000 lies inside the image range, so the arena itself serves as the
    // source, at its arena-relative offset.
    const auto [arena, offset] = c.cache->ObtainBufferForImage(base + 0x10000, 0x10000);
    EXPECT_EQ(arena->SizeBytes(), kArena);
    EXPECT_EQ(offset, base + 0x10000 - arena->CpuAddr());
}

} // namespace
