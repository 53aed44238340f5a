/*
 * Exercises the kernel memory layer end to end: direct-memory allocation inside one pool, mapping
 * the same offset more than once, release, the flexible budget, reservations and protection
 * queries, batch mapping, GPU hook ordering and name resolution. The fixture reserves the pool
 * once per suite, and that pool persists across tests, so each test unmaps and releases what it
 * takes. The helpers allocate and map_direct wrap the two most common calls, record a failed
 * expectation and still return a value (-1 or null). The one death test fills the allocation slot
 * table in a child process, so exhausting it leaves the other tests' pool untouched.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/kmemory.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

using namespace runtime::kmem;

// Stand-in for the loader's import-name lookup: a few rows of the table.
const char* runtime_symbol(const char* name) {
    // The Resolver test expects exactly these three test names to resolve, so the lookup table
    // must list them.
    static const std::map<std::string, const char*> rows = {
        {"test-batch", "sceKernelBatchMap"},
        {"test-munmap", "munmap"},
        {"test-query", "sceKernelVirtualQuery"},
    };
    std::string nid(name);
    // Drops everything from the first '#', so "test-munmap#I#J" is looked up as "test-munmap"; a
    // name with no '#' gets npos back from find and is kept whole.
    nid = nid.substr(0, nid.find('#'));
    const auto it = rows.find(nid);
    // An unlisted name such as "unknown" yields nullptr.
    return it == rows.end() ? nullptr : it->second;
}

namespace {

// Result codes exactly as the kernel layer returns them, compared as s32.
constexpr s32 kOk = 0;
constexpr s32 kEINVAL = static_cast<s32>(0x80020016);
constexpr s32 kENOMEM = static_cast<s32>(0x8002000C);
constexpr s32 kEAGAIN = static_cast<s32>(0x80020023);
constexpr s32 kEACCES = static_cast<s32>(0x8002000D);
// 16 KiB; the tables below treat it as the smallest legal length and alignment, refusing 0x1000
// and 0x2000.
constexpr u64 kPage = 0x4000;
constexpr s32 kRW = 0x33; // CPU and GPU read/write

class KernelMemory : public testing::Test {
protected:
    // Runs once before the suite's first test; without a reserved pool, direct_size and every
    // direct call would have nothing to work on.
    static void SetUpTestSuite() {
        runtime_memory_reserve();
    }
};

// Searches the whole pool [0, direct_size()) with a default type of 3; off stays -1 unless the
// call writes it.
s64 allocate(u64 length, u64 alignment = 0, s32 type = 3) {
    s64 off = -1;
    EXPECT_EQ(direct_allocate(0, static_cast<s64>(direct_size()), length, alignment, type, &off),
              kOk);
    return off;
}

// Passes a null address so the layer picks where the view goes; the returned address is null if
// the call fails without writing it.
void* map_direct(s64 off, u64 length, s32 prot = kRW) {
    void* addr = nullptr;
    EXPECT_EQ(direct_map(&addr, length, prot, 0, off, 0), kOk);
    return addr;
}

// Each row pairs one bad argument with the code it must produce: kEINVAL for malformed input,
// kEAGAIN when the arguments are valid but no space fits.
TEST_F(KernelMemory, AllocateArgumentTable) {
    s64 off = 0;
    const s64 size = static_cast<s64>(direct_size());
    struct {
        s64 start, end;
        u64 length, alignment;
        s32 type;
        s64* out;
        s32 expect;
    } rows[] = {
        {0, size, kPage, 0x2000, 0, &off, kEINVAL},     // alignment below a page
        {0, size, kPage, 0x6000, 0, &off, kEINVAL},     // not a power of two
        {0, size, kPage, 1ull << 40, 0, &off, kEINVAL}, // above the pool
        {0, size, 0, 0, 0, &off, kEINVAL},
        {0, size, 0x1000, 0, 0, &off, kEINVAL},
        {-1, size, kPage, 0, 0, &off, kEINVAL},
        {0, -1, kPage, 0, 0, &off, kEINVAL},
        {0, size, kPage, 0, 0, nullptr, kEINVAL},
        {0, size, kPage, 0, 11, &off, kEINVAL},
        {0, size, kPage, 0, -1, &off, kEINVAL},
        {kPage, kPage, kPage, 0, 0, &off, kEAGAIN}, // empty search range
        {0, kPage, 2 * kPage, 0, 0, &off, kEAGAIN}, // does not fit
        {size, size + 4 * static_cast<s64>(kPage), kPage, 0, 0, &off,
         kEAGAIN}, // end clipped to the pool
    };
    // The streamed values identify the failing row, since the table itself carries no labels.
    for (auto& r : rows) {
        EXPECT_EQ(direct_allocate(r.start, r.end, r.length, r.alignment, r.type, r.out), r.expect)
            << r.start << " " << r.length << " " << r.alignment << " " << r.type;
    }
}

// Searching from 0x4000 with 0x8000 alignment makes the first legal candidate 0x8000, so the
// result must be at or above it and a multiple of 0x8000.
TEST_F(KernelMemory, AllocationHonoursAlignmentAndSearchStart) {
    s64 off = -1;
    ASSERT_EQ(direct_allocate(0x4000, static_cast<s64>(direct_size()), kPage, 0x8000, 5, &off),
              kOk);
    EXPECT_EQ(off % 0x8000, 0);
    EXPECT_GE(off, 0x8000);
    s32 type = -1;
    s64 start = -1, end = -1;
    // direct_memory_type reports the type and the [start, end) range of the allocation that holds
    // the offset.
    ASSERT_EQ(direct_memory_type(off, &type, &start, &end), kOk);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(start, off);
    EXPECT_EQ(end, off + static_cast<s64>(kPage));
    // An offset 4 GiB past the allocation lies in no allocation and gets kEACCES; null
    // out-pointers are accepted.
    EXPECT_EQ(direct_memory_type(off + static_cast<s64>(kPage) + 0x100000000ll, nullptr, nullptr,
                                 nullptr),
              kEACCES);
    // A second allocation never overlaps the first.
    s64 next = -1;
    // The search begins at the first allocation's own offset, so a correct allocator has to skip
    // past it.
    ASSERT_EQ(direct_allocate(off, static_cast<s64>(direct_size()), kPage, 0, 0, &next), kOk);
    EXPECT_GE(next, off + static_cast<s64>(kPage));
    EXPECT_EQ(direct_release(off, kPage), kOk);
    EXPECT_EQ(direct_release(next, kPage), kOk);
}

// Two views of one offset get different addresses but the same bytes, and unmapping one leaves the
// other readable.
TEST_F(KernelMemory, DirectMemoryMappedTwiceSharesBytes) {
    const s64 off = allocate(2 * kPage);
    auto* a = static_cast<u8*>(map_direct(off, 2 * kPage));
    auto* b = static_cast<u8*>(map_direct(off, 2 * kPage));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    // Seven bytes, so the terminator is copied too and the STREQ on the other view finds a
    // complete string.
    std::memcpy(a + kPage + 5, "shared", 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + kPage + 5), "shared");
    b[0] = 0x5A;
    EXPECT_EQ(a[0], 0x5A);
    EXPECT_EQ(direct_unmap(a, 2 * kPage), kOk);
    EXPECT_EQ(b[kPage + 5], 's'); // the other mapping stays
    EXPECT_EQ(direct_unmap(b, 2 * kPage), kOk);
    EXPECT_EQ(direct_release(off, 2 * kPage), kOk);
}

// Each call breaks one rule: a null out-pointer, a negative offset, an offset off the page grid, a
// length below a page, a zero length, an unknown protection bit, a disallowed last argument, and a
// length past the allocation.
TEST_F(KernelMemory, MapArgumentTable) {
    const s64 off = allocate(2 * kPage);
    void* addr = nullptr;
    EXPECT_EQ(direct_map(nullptr, kPage, kRW, 0, off, 0), kEINVAL);
    EXPECT_EQ(direct_map(&addr, kPage, kRW, 0, -kPage, 0), kEINVAL);
    EXPECT_EQ(direct_map(&addr, kPage, kRW, 0, off + 0x1000, 0), kEINVAL);
    EXPECT_EQ(direct_map(&addr, 0x1000, kRW, 0, off, 0), kEINVAL);
    EXPECT_EQ(direct_map(&addr, 0, kRW, 0, off, 0), kEINVAL);
    EXPECT_EQ(direct_map(&addr, kPage, 0x40, 0, off, 0), kEINVAL);
    EXPECT_EQ(direct_map(&addr, kPage, kRW, 0, off, 0x3000), kEINVAL);
    EXPECT_EQ(direct_map(&addr, 3 * kPage, kRW, 0, off, 0), kEINVAL); // beyond the allocation
    // No refused call may write the out-pointer.
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(direct_release(off, 2 * kPage), kOk);
    // Once released, the offset is no longer mappable.
    EXPECT_EQ(direct_map(&addr, kPage, kRW, 0, off, 0), kEINVAL); // released
}

// Release unmaps every view of the memory and the next owner of the offset reads zeros, not the
// 0xCD left behind.
TEST_F(KernelMemory, ReleaseUnmapsAndZeroes) {
    const s64 off = allocate(kPage);
    auto* a = static_cast<u8*>(map_direct(off, kPage));
    std::memset(a, 0xCD, kPage);
    ASSERT_EQ(direct_release(off, kPage), kOk);
    VirtualQueryInfo info{};
    // Passes if the query fails, or the range found does not cover a, or flag bit 2 is clear; any
    // of these shows a is no longer a live mapping.
    EXPECT_NE(virtual_query(a, 0, &info, sizeof(info)) == kOk &&
                  info.start <= reinterpret_cast<u64>(a) && (info.flags & 2),
              true)
        << "the mapping of released memory is gone";
    s64 again = -1;
    // A search range of exactly one page at off can only return off, so the same memory is handed
    // out again.
    ASSERT_EQ(direct_allocate(off, off + static_cast<s64>(kPage), kPage, 0, 0, &again), kOk);
    ASSERT_EQ(again, off);
    auto* b = static_cast<u8*>(map_direct(again, kPage));
    EXPECT_TRUE(std::all_of(b, b + kPage, [](u8 v) { return v == 0; }));
    EXPECT_EQ(direct_unmap(b, kPage), kOk);
    EXPECT_EQ(direct_release(again, kPage), kOk);
    EXPECT_EQ(direct_release(off, kPage), kEINVAL); // no longer allocated
    // A zero-length release succeeds even where nothing is allocated.
    EXPECT_EQ(direct_release(off, 0), kOk);
    // An offset off the page grid is refused before any lookup.
    EXPECT_EQ(direct_release(off + 1, kPage), kEINVAL);
}

// A release whose view cannot be unmapped (the mapping table cannot grow to cut it) frees
// nothing: the allocation stays, the view keeps its bytes, and the host says why.
TEST_F(KernelMemory, ReleaseThatCannotUnmapFreesNothing) {
    // Type 4 is distinctive so the later type query proves the record survived unchanged.
    const s64 off = allocate(2 * kPage, 0, 4);
    auto* a = static_cast<u8*>(map_direct(off, 2 * kPage));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0xCD, 2 * kPage);
    // Snapshot of live bytes; an unchanged count after the failed release shows nothing was freed.
    const u64 live = runtime_memory::counters().live_bytes.load();
    // Arms split failures for the release below; they are disarmed before any ASSERT that could
    // return early and leave them armed for later tests.
    runtime_memory::fail_splits_for_tests(1);
    testing::internal::CaptureStdout();
    // Releasing only the upper page of a two-page view needs the view cut in two, which is the
    // split that was made to fail.
    const s32 r = direct_release(off + static_cast<s64>(kPage), kPage); // cuts the view in two
    const std::string out = testing::internal::GetCapturedStdout();
    runtime_memory::fail_splits_for_tests(0);
    ASSERT_EQ(r, kENOMEM);
    EXPECT_NE(out.find("not released: its view at"), std::string::npos) << out;
    EXPECT_EQ(runtime_memory::counters().live_bytes.load(), live);
    s32 type = -1;
    s64 start = 0, end = 0;
    ASSERT_EQ(direct_memory_type(off + static_cast<s64>(kPage), &type, &start, &end), kOk);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(start, off);
    EXPECT_EQ(end, off + 2 * static_cast<s64>(kPage));
    VirtualQueryInfo info{};
    // A query inside the upper page still reports one range covering both pages, so the view was
    // not cut.
    ASSERT_EQ(virtual_query(a + kPage, 0, &info, sizeof(info)), kOk);
    EXPECT_EQ(info.start, reinterpret_cast<u64>(a));
    EXPECT_EQ(info.end, reinterpret_cast<u64>(a) + 2 * kPage);
    EXPECT_TRUE(std::all_of(a, a + 2 * kPage, [](u8 v) { return v == 0xCD; }));
    // Once the table can grow again the same release goes through.
    EXPECT_EQ(direct_release(off + static_cast<s64>(kPage), kPage), kOk);
    // With the upper page released, its offset belongs to no allocation.
    EXPECT_EQ(direct_memory_type(off + static_cast<s64>(kPage), &type, &start, &end), kEACCES);
    EXPECT_EQ(a[kPage - 1], 0xCD); // the lower page is still mapped
    // The lower view is unmapped before its page is released, leaving nothing behind.
    EXPECT_EQ(direct_unmap(a, kPage), kOk);
    EXPECT_EQ(direct_release(off, kPage), kOk);
}

// Releasing the middle page turns one record into two, so the slot count grows by one.
TEST_F(KernelMemory, ReleaseMiddleKeepsBothEnds) {
    const s64 off = allocate(3 * kPage, 0, 7);
    const std::size_t before = direct_slots_in_use();
    ASSERT_EQ(direct_release(off + static_cast<s64>(kPage), kPage), kOk);
    EXPECT_EQ(direct_slots_in_use(), before + 1);
    s32 type = -1;
    s64 start = 0, end = 0;
    ASSERT_EQ(direct_memory_type(off, &type, &start, &end), kOk);
    EXPECT_EQ(end, off + static_cast<s64>(kPage));
    ASSERT_EQ(direct_memory_type(off + 2 * static_cast<s64>(kPage), &type, &start, &end), kOk);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(start, off + 2 * static_cast<s64>(kPage));
    EXPECT_EQ(direct_memory_type(off + static_cast<s64>(kPage), &type, &start, &end), kEACCES);
    // A release spanning the freed middle page is refused because the range is not wholly
    // allocated.
    EXPECT_EQ(direct_release(off, 3 * kPage), kEINVAL); // the middle is gone
    EXPECT_EQ(direct_release(off, kPage), kOk);
    EXPECT_EQ(direct_release(off + 2 * static_cast<s64>(kPage), kPage), kOk);
}

// Runs inside the death-test child and reports through its bool result, because a failed EXPECT
// there would not reach the parent.
bool release_split_with_full_table() {
    // The threadsafe style re-runs the binary for just this test, so the fixture's suite setup
    // never runs and the child reserves its own pool.
    runtime_memory_reserve();
    s64 big = -1;
    s64 off = -1;
    // The search end of 4 GiB is clipped to the pool, as the last row of the argument table shows.
    bool ok = direct_allocate(0, 1ll << 32, 3 * kPage, 0, 2, &big) == kOk;
    std::vector<s64> small;
    // Each search starts just past the previous allocation, keeping the fill fast.
    s64 next = big + 3 * static_cast<s64>(kPage);
    // Takes one-page allocations until every slot is in use.
    while (ok && direct_slots_in_use() < kDirectSlots) {
        ok = direct_allocate(next, 1ll << 32, kPage, 0, 0, &off) == kOk;
        small.push_back(off);
        next = off + static_cast<s64>(kPage);
    }
    // With the table full even a fitting allocation is refused with kEAGAIN.
    ok = ok && direct_allocate(0, 1ll << 32, kPage, 0, 0, &off) == kEAGAIN;
    const s64 page = static_cast<s64>(kPage);
    const s64 middle = big + page;
    // Cutting the middle out of the three-page block needs a new slot, so it must fail with
    // kENOMEM and leave the block whole.
    ok = ok && direct_release(middle, kPage) == kENOMEM;
    s64 s = 0;
    s64 e = 0;
    // The block still spans all three pages, so the upper remainder was not dropped.
    ok =
        ok && direct_memory_type(middle, nullptr, &s, &e) == kOk && s == big && e == big + 3 * page;
    // Freeing one slot lets the split happen, keeping both ends.
    ok = ok && direct_release(small.back(), kPage) == kOk;
    ok = ok && direct_release(middle, kPage) == kOk;
    s32 type = -1;
    // After the split the upper page keeps type 2 and starts where the middle ended.
    ok = ok && direct_memory_type(big + 2 * page, &type, &s, &e) == kOk && type == 2 &&
         s == big + 2 * page;
    // The lower remainder now ends where the middle began.
    ok = ok && direct_memory_type(big, &type, &s, &e) == kOk && e == middle;
    return ok;
}

// With every slot in use, a release that would cut an allocation in two is
// refused and changes nothing; the upper remainder is never lost.
TEST(KernelMemoryDeath, ReleaseSplitWithFullTable) {
    // The threadsafe style runs the child as a fresh process, not as a fork of a process that may
    // already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit ends the child without running destructors or atexit handlers, so the exit code
    // carries only the helper's result; the empty pattern makes no demand on stderr.
    EXPECT_EXIT(std::_Exit(release_split_with_full_table() ? 0 : 1), testing::ExitedWithCode(0),
                "");
}

// The flexible budget is shared by all flexible mappings: one mapping of the whole budget leaves
// no room for even one more page.
TEST_F(KernelMemory, FlexibleBudget) {
    void* a = nullptr;
    EXPECT_EQ(map_flexible(&a, 0, kRW, 0), kEINVAL);
    EXPECT_EQ(map_flexible(&a, 0x1000, kRW, 0), kEINVAL);
    EXPECT_EQ(map_flexible(&a, kPage, 0x80, 0), kEINVAL);
    EXPECT_EQ(map_flexible(nullptr, kPage, kRW, 0), kEINVAL);
    ASSERT_EQ(map_flexible(&a, kFlexibleBudget, kRW, 0), kOk);
    void* b = nullptr;
    EXPECT_EQ(map_flexible(&b, kPage, kRW, 0), kENOMEM);
    // Writing the last byte shows the entire budget was really mapped.
    static_cast<u8*>(a)[kFlexibleBudget - 1] = 9;
    EXPECT_EQ(release_flexible(a, kFlexibleBudget), kOk);
    ASSERT_EQ(map_flexible(&b, kPage, kRW, 0), kOk);
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(b, 0, &info, sizeof(info)), kOk);
    EXPECT_EQ(info.flags, 0x11u);
    EXPECT_STREQ(info.name, "flexible");
    // The byte at the top was written as 9 before release; reading 0 here shows recycled pages are
    // cleared.
    EXPECT_EQ(static_cast<u8*>(b)[0], 0); // pages come back zeroed
    EXPECT_EQ(release_flexible(b, kPage), kOk);
}

TEST_F(KernelMemory, QueriesAndProtection) {
    void* r = nullptr;
    // Eight pages reserved with no flags, at an address the layer chooses.
    ASSERT_EQ(reserve_range(&r, 8 * kPage, 0, 0), kOk);
    const u64 base = reinterpret_cast<u64>(r);
    // Reserving over an existing range with the fixed flag is refused.
    void* again = r;
    EXPECT_EQ(reserve_range(&again, kPage, 0x10, 0), kENOMEM);
    // A zero length is refused even before the fixed-address overlap check matters.
    EXPECT_EQ(reserve_range(&again, 0, 0, 0), kEINVAL);
    // Two flexible mappings side by side inside the reservation.
    void* a = reinterpret_cast<void*>(base + 2 * kPage);
    void* b = reinterpret_cast<void*>(base + 3 * kPage);
    // Both mappings land at the exact addresses asked for inside the reservation.
    ASSERT_EQ(map_flexible(&a, kPage, 0x3, 0x10), kOk);
    ASSERT_EQ(map_flexible(&b, kPage, 0x3, 0x10), kOk);
    void* start = nullptr;
    void* end = nullptr;
    u32 prot = 0;
    // Adjacent mappings with equal protection are reported as one range, from a to the end of b.
    ASSERT_EQ(query_protection(b, &start, &end, &prot), kOk);
    EXPECT_EQ(start, a);
    EXPECT_EQ(reinterpret_cast<u64>(end), base + 4 * kPage);
    EXPECT_EQ(prot, 0x3u);
    // Reserved but unmapped space has no protection to report.
    EXPECT_EQ(query_protection(r, &start, &end, &prot), kEACCES); // reserved
    // Changing b alone makes the protections differ, so a's range now ends where b begins.
    ASSERT_EQ(kernel_mprotect(b, kPage, 0x1), kOk);
    ASSERT_EQ(query_protection(a, &start, &end, &prot), kOk);
    EXPECT_EQ(reinterpret_cast<u64>(end), base + 3 * kPage);
    EXPECT_EQ(kernel_mprotect(b, kPage, 0x100), kEINVAL);

    VirtualQueryInfo info{};
    // A buffer size of 71 bytes is refused, as is a null buffer on the next line.
    EXPECT_EQ(virtual_query(a, 0, &info, 71), kEINVAL);
    EXPECT_EQ(virtual_query(a, 0, nullptr, sizeof(info)), kEINVAL);
    ASSERT_EQ(virtual_query(r, 0, &info, sizeof(info)), kOk);
    EXPECT_STREQ(info.name, "reserved");
    EXPECT_EQ(info.flags, 0u);
    // Find-next from an unmapped address below a mapping.
    ASSERT_EQ(release_flexible(r, 8 * kPage), kOk);
    void* c = reinterpret_cast<void*>(base + 5 * kPage);
    ASSERT_EQ(map_flexible(&c, kPage, 0x3, 0x10), kOk);
    EXPECT_EQ(virtual_query(r, 0, &info, sizeof(info)), kEACCES);
    // With flag 0 an unmapped address fails; with 1 the query moves on to the next mapping above,
    // here the page at base + 5 pages.
    ASSERT_EQ(virtual_query(r, 1, &info, sizeof(info)), kOk);
    EXPECT_EQ(info.start, base + 5 * kPage);
    EXPECT_EQ(release_flexible(c, kPage), kOk);
}

// The last field of each entry selects the operation; the third entry's value is not one of them.
TEST_F(KernelMemory, BatchStopsAtFirstFailure) {
    const s64 off = allocate(2 * kPage);
    void* r = nullptr;
    ASSERT_EQ(reserve_range(&r, 4 * kPage, 0, 0), kOk);
    const u64 base = reinterpret_cast<u64>(r);
    BatchMapEntry entries[4] = {};
    entries[0] = {base, static_cast<u64>(off), kPage, 0x3, 0, 0, 0}; // map direct
    entries[1] = {base + kPage, 0, kPage, 0x3, 0, 0, 3};             // map flexible
    entries[2] = {base + 2 * kPage, 0, kPage, 0x3, 0, 0, 9};         // bad operation
    entries[3] = {base + 3 * kPage, static_cast<u64>(off) + kPage, kPage, 0x3, 0, 0, 0};
    s32 done = -1;
    EXPECT_EQ(batch_map(entries, 4, &done), kEINVAL);
    // done counts the entries completed before the failing one.
    EXPECT_EQ(done, 2);
    VirtualQueryInfo info{};
    ASSERT_EQ(virtual_query(reinterpret_cast<void*>(base), 0, &info, sizeof(info)), kOk);
    EXPECT_STREQ(info.name, "direct");
    EXPECT_EQ(info.offset, static_cast<u64>(off));
    ASSERT_EQ(virtual_query(reinterpret_cast<void*>(base + kPage), 0, &info, sizeof(info)), kOk);
    EXPECT_STREQ(info.name, "flexible");
    ASSERT_EQ(virtual_query(reinterpret_cast<void*>(base + 3 * kPage), 0, &info, sizeof(info)),
              kOk);
    // The fourth entry lay past the failure, so its page is still plain reservation.
    EXPECT_STREQ(info.name, "reserved"); // the fourth never ran
    // Protect-and-type, unmap.
    BatchMapEntry more[2] = {};
    more[0] = {base, 0, kPage, 0x1, 6, 0, 4};
    more[1] = {base + kPage, 0, kPage, 0, 0, 0, 1};
    // Both entries run, changing the first page's protection and type and unmapping the flexible
    // page.
    ASSERT_EQ(batch_map2(more, 2, &done, 0), kOk);
    EXPECT_EQ(done, 2);
    ASSERT_EQ(virtual_query(reinterpret_cast<void*>(base), 0, &info, sizeof(info)), kOk);
    EXPECT_EQ(info.protection, 0x1);
    EXPECT_EQ(info.memory_type, 6);
    // A null entry array and a negative count are refused.
    EXPECT_EQ(batch_map2(nullptr, 1, &done, 0), kEINVAL);
    EXPECT_EQ(batch_map2(more, -1, &done, 0), kEINVAL);
    // One unmap over the whole reservation clears the direct page and the leftover reserved pages
    // together.
    EXPECT_EQ(direct_unmap(r, 4 * kPage), kOk);
    EXPECT_EQ(direct_release(off, 2 * kPage), kOk);
}

// The unmap hook is queued with the mapping change and delivered after it, in
// the order of the changes.
std::vector<std::pair<char, u64>> g_events;
// One value per unmap hook call: whether the range was still mapped when the hook ran.
std::vector<int> g_still_mapped;

// Records only the start; the test compares addresses in order, not lengths.
void on_map(u64 start, u64) {
    g_events.emplace_back('m', start);
}
void on_unmap(u64 start, u64 length) {
    g_still_mapped.push_back(runtime_memory_is_mapped(start, length));
    g_events.emplace_back('u', start);
}
void on_invalidate(u64, u64) {}

// Each round maps two pages of one allocation, removes the lower page with direct_unmap and the
// upper with release_flexible, giving the events m, u, u.
TEST_F(KernelMemory, UnmapHookFollowsTheChange) {
    const s64 off = allocate(2 * kPage);
    // Hooks go in after allocate, so only the events of the loop are recorded.
    runtime_memory_set_gpu_hooks(&on_map, &on_unmap, &on_invalidate);
    g_events.clear();
    g_still_mapped.clear();
    std::vector<std::pair<char, u64>> expected;
    for (int k = 0; k < 4; ++k) {
        void* a = nullptr;
        ASSERT_EQ(direct_map(&a, 2 * kPage, kRW, 0, off, 0), kOk);
        expected.emplace_back('m', reinterpret_cast<u64>(a));
        ASSERT_EQ(direct_unmap(a, kPage), kOk);
        expected.emplace_back('u', reinterpret_cast<u64>(a));
        void* b = static_cast<u8*>(a) + kPage;
        ASSERT_EQ(release_flexible(b, kPage), kOk);
        expected.emplace_back('u', reinterpret_cast<u64>(b));
    }
    // Removed before checking, so a failure here cannot leave hooks pointing at this test's
    // globals.
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    EXPECT_EQ(g_events, expected);
    // Eight entries, two unmaps in each of four rounds, all reporting that the pages were already
    // gone.
    EXPECT_EQ(g_still_mapped, std::vector<int>(8, 0)); // told after the pages went
    EXPECT_EQ(direct_release(off, 2 * kPage), kOk);
}

TEST_F(KernelMemory, Resolver) {
    EXPECT_EQ(runtime_memory_resolve("pO96TwzOm5E#p#J"), reinterpret_cast<void*>(&direct_size));
    EXPECT_EQ(runtime_memory_resolve("rTXw65xmLIA#p#J"), reinterpret_cast<void*>(&direct_allocate));
    EXPECT_EQ(runtime_memory_resolve("L-Q3LEjIbgA#p#J"), reinterpret_cast<void*>(&direct_map));
    EXPECT_EQ(runtime_memory_resolve("MBuItvba6z8#p#J"), reinterpret_cast<void*>(&direct_release));
    EXPECT_EQ(runtime_memory_resolve("cQke9UuBQOk#p#J"), reinterpret_cast<void*>(&direct_unmap));
    // The test-prefixed names are resolved through runtime_symbol's rows above.
    EXPECT_EQ(runtime_memory_resolve("test-batch#p#J"), reinterpret_cast<void*>(&batch_map));
    // The different suffix is dropped by runtime_symbol, so "#I#J" still finds its row.
    EXPECT_EQ(runtime_memory_resolve("test-munmap#I#J"), reinterpret_cast<void*>(&direct_unmap));
    EXPECT_EQ(runtime_memory_resolve("test-query#p#J"), reinterpret_cast<void*>(&virtual_query));
    EXPECT_EQ(runtime_memory_resolve("unknown#p#J"), nullptr);
    // Naming a null address with zero length succeeds.
    EXPECT_EQ(set_virtual_range_name(nullptr, 0, "x"), kOk);
}

} // namespace
