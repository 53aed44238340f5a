// The guest address space: placements, protections and unmapping checked against
// the host's real page protections, the shared backing store, queries and hooks.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/common/optimization_toggles.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

namespace {

using namespace runtime_memory;
using u64 = std::uint64_t;

// Fixed placement refuses an address 0x1000 past a page start, so a guest page is larger than 4
// KiB.
constexpr u64 kPage = kRuntimeGuestPage;

// The protection letters ("rw-s") of the host mapping holding address, or "" when none.
std::string HostProtection(u64 address) {
    // Each maps line begins with "lo-hi perms" in hex; the first range with lo <= address < hi
    // gives the answer.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        std::size_t dash = range.find('-');
        u64 lo = std::stoull(range.substr(0, dash), nullptr, 16);
        u64 hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= lo && address < hi) {
            return perms;
        }
    }
    return "";
}

// Each test works in its own 256 MiB window of the reservation.
u64 Window(int n) {
    // The windows sit 4 GiB above the reservation base at 256 MiB steps, so tests using different
    // n never touch each other's mappings.
    return kRuntimeReservationBase + 0x100000000ULL + static_cast<u64>(n) * 0x10000000ULL;
}

// The write lock covers only the change; hooks queued under it are delivered by flush_hooks after
// the lock is released, which is the point where they can be delivered.
int32_t Place(u64* address, u64 length, uint32_t protection, uint32_t flags, uint32_t kind,
              u64 offset) {
    int32_t result;
    {
        MemoryWriteLock lock;
        result = place(address, length, protection, flags, 0, kind, 0, offset);
    }
    flush_hooks();
    return result;
}

int32_t PlaceAt(u64 address, u64 length, uint32_t protection, uint32_t kind, u64 offset) {
    // The address is taken by value, so the one a fixed placement reports back is dropped.
    return Place(&address, length, protection, kMapFixed, kind, offset);
}

int32_t Protect(u64 address, u64 length, uint32_t protection) {
    int32_t result;
    {
        MemoryWriteLock lock;
        result = protect_locked(address, length, protection, -1);
    }
    flush_hooks();
    return result;
}

int32_t Unmap(u64 address, u64 length) {
    int32_t result;
    {
        MemoryWriteLock lock;
        result = unmap_locked(address, length);
    }
    flush_hooks();
    return result;
}

class AddressSpace : public ::testing::Test {
protected:
    // The reservation is made once for the whole suite, and the test checks that the pool exists
    // before any test places memory.
    static void SetUpTestSuite() {
        runtime_memory_reserve();
        ASSERT_TRUE(pool());
    }
};

TEST_F(AddressSpace, ReservationIsInaccessibleAndReservingTwiceIsHarmless) {
    // A second reserve must leave the reservation as it was: private pages with no access up to
    // the exclusive end, and nothing mapped at the end itself.
    runtime_memory_reserve();
    EXPECT_EQ(HostProtection(kRuntimeReservationBase + 0x7000000000ULL), "---p");
    EXPECT_EQ(HostProtection(kRuntimeReservationEnd - 1), "---p");
    EXPECT_EQ(HostProtection(kRuntimeReservationEnd), "");
}

struct ProtectionCase {
    uint32_t guest;
    const char* host;
};

TEST_F(AddressSpace, PlacementGivesTheHostProtectionOfTheGuestProtection) {
    // Write implies read and execute implies read on the host, so 0x02 gives rw-s; every placement
    // is a shared mapping of the backing store, hence the trailing s.
    const ProtectionCase cases[] = {
        {0x00, "---s"}, {0x01, "r--s"}, {0x02, "rw-s"}, {0x03, "rw-s"}, {0x05, "r-xs"},
        {0x07, "rwxs"}, {0x10, "r--s"}, {0x20, "rw-s"}, {0x33, "rw-s"}, {0x04, "r-xs"},
    };
    u64 at = Window(0);
    for (const ProtectionCase& c : cases) {
        SCOPED_TRACE(c.guest);
        ASSERT_EQ(PlaceAt(at, kPage, c.guest, kKindDirect, 0), kOk);
        // Execute alone reads as r-x on x86 hosts without protection keys; accept --x too.
        std::string got = HostProtection(at);
        if (c.guest == 0x04 && got == "--xs") {
            got = "r-xs";
        }
        EXPECT_EQ(got, c.host);
        at += kPage;
    }
    // Unmapping returns the range to the reservation's inaccessible private pages.
    ASSERT_EQ(Unmap(Window(0), at - Window(0)), kOk);
    EXPECT_EQ(HostProtection(Window(0)), "---p");
}

TEST_F(AddressSpace, FirstFitSkipsMappingsAndReservedRanges) {
    // Hint inside a window: the first free fit at or above it.
    u64 w = Window(1);
    // Layout: two direct pages at w, a free page at w + 2 pages, a reserved page at w + 3 pages,
    // and free space from w + 4 pages.
    ASSERT_EQ(PlaceAt(w, 2 * kPage, 0x03, kKindDirect, 0), kOk);
    ASSERT_EQ(PlaceAt(w + 3 * kPage, kPage, 0, kKindReserved, 0), kOk);
    u64 a = w;
    ASSERT_EQ(Place(&a, kPage, 0x03, 0, kKindDirect, 0), kOk);
    EXPECT_EQ(a, w + 2 * kPage); // the one-page gap
    u64 b = w;
    // Two pages do not fit in the one-page gap, because the reserved page blocks it, so first fit
    // moves to w + 4 pages.
    ASSERT_EQ(Place(&b, 2 * kPage, 0x03, 0, kKindDirect, 0), kOk);
    EXPECT_EQ(b, w + 4 * kPage); // reserved ranges count as occupied
    // A hint of 0 starts at the bottom of the reservation.
    u64 c = 0;
    ASSERT_EQ(Place(&c, kPage, 0x01, 0, kKindDirect, 0), kOk);
    EXPECT_GE(c, kRuntimeReservationBase);
    EXPECT_EQ(Unmap(c, kPage), kOk);
    // One unmap over 8 pages takes the direct and reserved entries and skips the gaps.
    EXPECT_EQ(Unmap(w, 8 * kPage), kOk);
    EXPECT_FALSE(runtime_memory_is_mapped(w, kPage));
}

TEST_F(AddressSpace, FixedPlacementRules) {
    u64 w = Window(2);
    u64 zero = 0;
    // Fixed placement at address 0, or at an address not aligned to kPage, returns kEInval.
    EXPECT_EQ(Place(&zero, kPage, 3, kMapFixed, kKindDirect, 0), kEInval);
    u64 odd = w + 0x1000;
    EXPECT_EQ(Place(&odd, kPage, 3, kMapFixed, kKindDirect, 0), kEInval);
    ASSERT_EQ(PlaceAt(w, kPage, 3, kKindDirect, 0), kOk);
    u64 again = w;
    // Do-not-overwrite over a real mapping fails with kENoMem.
    EXPECT_EQ(Place(&again, kPage, 3, kMapFixed | kMapNoOverwrite, kKindDirect, kPage), kENoMem);
    // Over a merely reserved range, do-not-overwrite places.
    ASSERT_EQ(PlaceAt(w + kPage, kPage, 0, kKindReserved, 0), kOk);
    u64 over = w + kPage;
    EXPECT_EQ(Place(&over, kPage, 1, kMapFixed | kMapNoOverwrite, kKindDirect, kPage), kOk);
    // Without do-not-overwrite a fixed placement replaces what was there.
    EXPECT_EQ(PlaceAt(w, 2 * kPage, 1, kKindDirect, 2 * kPage), kOk);
    auto vmas = snapshot();
    int inside = 0;
    for (const Vma& v : vmas) {
        if (v.start >= w && v.end <= w + 2 * kPage) {
            ++inside;
            EXPECT_EQ(v.offset, 2 * kPage);
        }
    }
    EXPECT_EQ(inside, 1);
    EXPECT_EQ(Unmap(w, 2 * kPage), kOk);
}

TEST_F(AddressSpace, TwoViewsOfTheBackingStoreAlias) {
    u64 w = Window(3);
    const u64 offset = 7 * kPage;
    // Both views use the same backing offset, so a write through the writable view is seen through
    // the read-only view and in the backing store, and the other way round.
    ASSERT_EQ(PlaceAt(w, kPage, 0x03, kKindDirect, offset), kOk);
    ASSERT_EQ(PlaceAt(w + 4 * kPage, kPage, 0x01, kKindDirect, offset), kOk);
    std::memcpy(reinterpret_cast<void*>(w + 16), "alias", 6);
    EXPECT_EQ(std::memcmp(backing_base() + offset + 16, "alias", 6), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(w + 4 * kPage + 16), "alias", 6), 0);
    std::memcpy(backing_base() + offset + 100, "back", 5);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(w + 100), "back", 5), 0);
    // One unmap covers both views and the gap between them.
    EXPECT_EQ(Unmap(w, 5 * kPage), kOk);
}

TEST_F(AddressSpace, ProtectChangesRealProtectionAndRejectsGaps) {
    u64 w = Window(4);
    ASSERT_EQ(PlaceAt(w, 3 * kPage, 0x03, kKindDirect, 0), kOk);
    // Protecting the middle page splits the mapping into three entries, and the host protection
    // follows each one.
    EXPECT_EQ(Protect(w + kPage, kPage, 0x01), kOk);
    EXPECT_EQ(HostProtection(w), "rw-s");
    EXPECT_EQ(HostProtection(w + kPage), "r--s");
    EXPECT_EQ(HostProtection(w + 2 * kPage), "rw-s");
    EXPECT_EQ(snapshot().size() >= 3, true);
    EXPECT_EQ(Protect(w, kPage, 0x40), kEInval);              // unknown bit
    // A range running into a gap is refused as a whole, and no part of it is changed.
    EXPECT_EQ(Protect(w + 2 * kPage, 2 * kPage, 1), kEInval); // runs into a gap
    EXPECT_EQ(HostProtection(w + 2 * kPage), "rw-s");         // unchanged after the refusal
    // An unaligned range is widened to whole pages.
    EXPECT_EQ(Protect(w + 100, 10, 0x00), kOk);
    EXPECT_EQ(HostProtection(w), "---s");
    EXPECT_EQ(Unmap(w, 3 * kPage), kOk);
}

TEST_F(AddressSpace, UnmappingTheMiddleOfAFlexibleMappingKeepsBothEnds) {
    u64 w = Window(5);
    // Flexible placements here use a backing offset past pool_size_bytes(); the flexible_bytes
    // counter grows by each flexible placement's length.
    const u64 offset = pool_size_bytes() + 16 * kPage;
    u64 before = counters().flexible_bytes.load();
    ASSERT_EQ(PlaceAt(w, 3 * kPage, 0x03, kKindFlexible, offset), kOk);
    EXPECT_EQ(counters().flexible_bytes.load(), before + 3 * kPage);
    ASSERT_EQ(Protect(w + 2 * kPage, kPage, 0x01), kOk);
    for (int i = 0; i < 3; ++i) {
        // The third page is read-only, so it is written with length 0 here and filled through the
        // backing store just below.
        std::memset(reinterpret_cast<void*>(w + i * kPage), 'a' + i, i == 2 ? 0 : kPage);
    }
    std::memset(backing_base() + offset + 2 * kPage, 'c', kPage);
    // Unmapping the middle page leaves two entries; the upper one keeps its backing offset of
    // offset + 2 pages and its read-only protection.
    ASSERT_EQ(Unmap(w + kPage, kPage), kOk);
    auto vmas = snapshot();
    std::vector<Vma> mine;
    for (const Vma& v : vmas) {
        if (v.start >= w && v.end <= w + 3 * kPage) {
            mine.push_back(v);
        }
    }
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].start, w);
    EXPECT_EQ(mine[0].end, w + kPage);
    EXPECT_EQ(mine[1].start, w + 2 * kPage);
    EXPECT_EQ(mine[1].offset, offset + 2 * kPage);
    EXPECT_EQ(mine[1].protection, 0x01u);
    EXPECT_EQ(*reinterpret_cast<char*>(w), 'a');
    EXPECT_EQ(*reinterpret_cast<char*>(w + 2 * kPage), 'c');
    EXPECT_EQ(HostProtection(w + kPage), "---p");
    EXPECT_EQ(HostProtection(w + 2 * kPage), "r--s");
    // The given-back pages read as zero in the backing store.
    EXPECT_EQ(backing_base()[offset + kPage], 0);
    EXPECT_EQ(counters().flexible_bytes.load(), before + 2 * kPage);
    EXPECT_EQ(Unmap(w, 3 * kPage), kOk);
    EXPECT_EQ(counters().flexible_bytes.load(), before);
}

TEST_F(AddressSpace, UnmapArguments) {
    // An unaligned address or a zero length returns kEInval; unmapping a range with nothing mapped
    // returns kOk.
    EXPECT_EQ(Unmap(Window(6) + 0x1000, kPage), kEInval);
    EXPECT_EQ(Unmap(Window(6), 0), kEInval);
    EXPECT_EQ(Unmap(Window(6), kPage), kOk); // nothing mapped: not an error
}

TEST_F(AddressSpace, BackingCopiesQueriesAndClamp) {
    u64 w = Window(7);
    // Layout: no-access at w (backing 20 pages), read-only at w + 1 page (40), a gap, read-write
    // at w + 3 pages (60), a gap, and reserved at w + 5 pages.
    ASSERT_EQ(PlaceAt(w, kPage, 0x00, kKindDirect, 20 * kPage), kOk); // no access
    ASSERT_EQ(PlaceAt(w + kPage, kPage, 0x01, kKindDirect, 40 * kPage), kOk);
    ASSERT_EQ(PlaceAt(w + 3 * kPage, kPage, 0x03, kKindDirect, 60 * kPage), kOk);
    ASSERT_EQ(PlaceAt(w + 5 * kPage, kPage, 0, kKindReserved, 0), kOk);

    std::vector<char> in(2 * kPage, 'x');
    in[kPage - 1] = 'y';
    in[kPage] = 'z';
    // Writes and reads cross the two touching entries, whatever their protection.
    EXPECT_EQ(runtime_memory_write_backing(w, in.data(), in.size()), 1);
    EXPECT_EQ(backing_base()[20 * kPage + kPage - 1], 'y');
    EXPECT_EQ(backing_base()[40 * kPage], 'z');
    std::vector<char> out(2 * kPage, 0);
    EXPECT_EQ(runtime_memory_read_backing(w, out.data(), out.size()), 1);
    EXPECT_EQ(out, in);
    // A gap stops the copy (bytes before it stay copied).
    std::vector<char> partial(3 * kPage, 0);
    // Reading 3 pages from w + 1 page hits the gap after one page: it returns 0 but keeps the page
    // already copied.
    EXPECT_EQ(runtime_memory_read_backing(w + kPage, partial.data(), partial.size()), 0);
    EXPECT_EQ(partial[0], 'z');
    EXPECT_EQ(runtime_memory_read_backing(w + 5 * kPage, partial.data(), 8), 0); // reserved

    // Clamp returns how much of the length stays inside touching mapped entries: from w + 100 they
    // end at w + 2 pages, giving 2 * kPage - 100, while a gap or reserved start gives 0.
    EXPECT_EQ(runtime_memory_clamp(w + 100, 10 * kPage), 2 * kPage - 100);
    EXPECT_EQ(runtime_memory_clamp(w + 100, 50), 50u);
    EXPECT_EQ(runtime_memory_clamp(w + 2 * kPage, kPage), 0u);
    EXPECT_EQ(runtime_memory_clamp(w + 5 * kPage, kPage), 0u);
    EXPECT_EQ(runtime_memory_is_mapped(w, 2 * kPage), 1);
    EXPECT_EQ(runtime_memory_is_mapped(w, 2 * kPage + 1), 0);
    // A zero-length range counts as mapped even inside a gap, while one byte past the two mapped
    // pages does not.
    EXPECT_EQ(runtime_memory_is_mapped(w + 2 * kPage, 0), 1);
    EXPECT_EQ(runtime_memory_is_mapped(w + 5 * kPage, 1), 0);

    u64 s = 0, e = 0;
    int mapped = -1;
    ASSERT_EQ(runtime_memory_region(w + kPage + 5, &s, &e, &mapped), 1);
    EXPECT_EQ(std::make_tuple(s, e, mapped), std::make_tuple(w + kPage, w + 2 * kPage, 1));
    // For a gap the region reports the gap's own bounds with mapped 0; a reserved entry reports
    // its bounds with mapped 0 too.
    ASSERT_EQ(runtime_memory_region(w + 2 * kPage + 5, &s, &e, &mapped), 1);
    EXPECT_EQ(std::make_tuple(s, e, mapped), std::make_tuple(w + 2 * kPage, w + 3 * kPage, 0));
    ASSERT_EQ(runtime_memory_region(w + 5 * kPage, &s, &e, &mapped), 1);
    EXPECT_EQ(std::make_tuple(s, e, mapped), std::make_tuple(w + 5 * kPage, w + 6 * kPage, 0));
    EXPECT_EQ(runtime_memory_region(kRuntimeReservationEnd - 1, &s, &e, &mapped), 0);

    // A cached answer never outlives the mapping it describes.
    char byte;
    EXPECT_EQ(runtime_memory_read_backing(w + 3 * kPage, &byte, 1), 1);
    EXPECT_EQ(runtime_memory_clamp(w + 3 * kPage, 1), 1u);
    ASSERT_EQ(Unmap(w + 3 * kPage, kPage), kOk);
    // After the unmap, reads and clamps that succeeded just before now fail.
    EXPECT_EQ(runtime_memory_read_backing(w + 3 * kPage, &byte, 1), 0);
    EXPECT_EQ(runtime_memory_clamp(w + 3 * kPage, 1), 0u);
    EXPECT_EQ(Unmap(w, 6 * kPage), kOk);
}

// Memory the host placed for the guest outside the mapping table is the guest's as a whole
// range only: a range that runs past a block's end, into memory of nobody's, is not.
TEST_F(AddressSpace, GuestBlocksHoldOnlyRangesInsideThem) {
    std::vector<char> host(3 * kPage);
    const u64 block = reinterpret_cast<u64>(host.data());
    // Only the first two of the vector's three pages are registered; a range must lie wholly
    // inside them to count.
    runtime_memory_add_guest_block(block, 2 * kPage);
    const struct {
        u64 at, length;
        int guest;
    } cases[] = {
        {block, 2 * kPage, 1},          {block + 2 * kPage - 8, 8, 1},
        {block + 2 * kPage - 8, 16, 0},                     // across the block's end
        {block + 2 * kPage, 8, 0},      {block - 8, 16, 0}, // across its start
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_memory_is_guest(c.at, c.length), c.guest)
            << "block+" << static_cast<long long>(c.at - block) << ", " << c.length << " bytes";
    }
    runtime_memory_remove_guest_block(block);
    // After removal the block no longer counts.
    EXPECT_EQ(runtime_memory_is_guest(block, 8), 0);
}

TEST_F(AddressSpace, QueriesAnswerTheSameWithoutTheRegionCache) {
    u64 w = Window(8);
    ASSERT_EQ(PlaceAt(w, 2 * kPage, 0x03, kKindDirect, 0), kOk);
    u64 old = runtime_disabled_optimizations.load();
    for (int pass = 0; pass < 2; ++pass) {
        // Bit 0 of runtime_disabled_optimizations turns the region cache off; pass 0 clears it and
        // pass 1 sets it, and the old value is restored afterwards.
        runtime_disabled_optimizations.store(pass == 0 ? (old & ~1ULL) : (old | 1ULL));
        char buffer[16];
        EXPECT_EQ(runtime_memory_read_backing(w + 8, buffer, sizeof(buffer)), 1);
        EXPECT_EQ(runtime_memory_clamp(w, 3 * kPage), 2 * kPage);
        EXPECT_EQ(runtime_memory_is_mapped(w, 2 * kPage), 1);
        ASSERT_EQ(Unmap(w + kPage, kPage), kOk);
        EXPECT_EQ(runtime_memory_clamp(w, 3 * kPage), kPage);
        EXPECT_EQ(runtime_memory_is_mapped(w, 2 * kPage), 0);
        // Putting the second page back makes the next pass start from the same two-page mapping.
        ASSERT_EQ(PlaceAt(w + kPage, kPage, 0x03, kKindDirect, kPage), kOk);
    }
    runtime_disabled_optimizations.store(old);
    EXPECT_EQ(Unmap(w, 2 * kPage), kOk);
}

TEST_F(AddressSpace, GpuProtectNarrowsAndRestores) {
    u64 w = Window(9);
    ASSERT_EQ(PlaceAt(w, 2 * kPage, 0x33, kKindDirect, 0), kOk);
    // The flags (1, 0) give read-only, (0, 0) no access and (1, 1) read-write; the changes work at
    // 4 KiB steps inside a guest page.
    runtime_memory_gpu_protect(w, kPage, 1, 0);
    EXPECT_EQ(HostProtection(w), "r--s");
    EXPECT_EQ(HostProtection(w + kPage), "rw-s");
    runtime_memory_gpu_protect(w + 0x1000, 0x1000, 0, 0); // 4 KiB granularity
    EXPECT_EQ(HostProtection(w + 0x1000), "---s");
    EXPECT_EQ(HostProtection(w), "r--s");
    runtime_memory_gpu_protect(w, 2 * kPage, 1, 1);
    EXPECT_EQ(HostProtection(w + 0x1000), "rw-s");
    // Never wider than the guest asked for.
    ASSERT_EQ(Protect(w, kPage, 0x01), kOk);
    // With the guest protection read-only, restoring read-write still leaves r--s.
    runtime_memory_gpu_protect(w, kPage, 1, 1);
    EXPECT_EQ(HostProtection(w), "r--s");
    EXPECT_EQ(Unmap(w, 2 * kPage), kOk);
}

TEST_F(AddressSpace, ConcurrentReadersNeverSeeStaleMappings) {
    u64 w = Window(12);
    const u64 offset = 90 * kPage;
    // The backing page is filled first, so any read that succeeds must see only 0x6B bytes.
    std::memset(backing_base() + offset, 0x6B, kPage);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // Readers count a wrong byte, or a region marked mapped that does not contain w, while the
        // main thread places and unmaps the page 300 times.
        readers.emplace_back([&] {
            char buffer[64];
            while (!stop.load()) {
                std::memset(buffer, 0, sizeof(buffer));
                if (runtime_memory_read_backing(w + 128, buffer, sizeof(buffer))) {
                    for (char c : buffer) {
                        wrong += c != 0x6B;
                    }
                }
                u64 s, e;
                int mapped;
                if (runtime_memory_region(w, &s, &e, &mapped) && mapped) {
                    wrong += !(s <= w && w < e);
                }
                runtime_memory_clamp(w, kPage);
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(PlaceAt(w, kPage, 0x03, kKindDirect, offset), kOk);
        ASSERT_EQ(Unmap(w, kPage), kOk);
    }
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

struct Event {
    char kind;
    u64 start;
    u64 length;
    // The defaulted equality lets a whole event list be compared with one EXPECT_EQ.
    bool operator==(const Event&) const = default;
};
std::vector<Event> g_events;
void OnMap(u64 s, u64 l) {
    g_events.push_back({'m', s, l});
}
void OnUnmap(u64 s, u64 l) {
    g_events.push_back({'u', s, l});
}
void OnInvalidate(u64 s, u64 l) {
    g_events.push_back({'i', s, l});
}
// A hook that changes the tables itself: hooks run outside the lock.
void OnMapReentrant(u64 s, u64 l) {
    g_events.push_back({'m', s, l});
    u64 probe = 0;
    runtime_memory_clamp(s, 1);
    (void)probe;
}

TEST_F(AddressSpace, HooksRunInOrderOutsideTheLock) {
    u64 w = Window(10);
    ASSERT_EQ(PlaceAt(w, kPage, 0x03, kKindDirect, 0), kOk);
    ASSERT_EQ(PlaceAt(w + 2 * kPage, kPage, 0, kKindReserved, 0), kOk);
    g_events.clear();
    // Registering the hooks reports the existing mappings as map events, leaving out reserved
    // ranges; mappings from other tests may show up too, hence the loop.
    runtime_memory_set_gpu_hooks(OnMapReentrant, OnUnmap, OnInvalidate);
    // Registration reports every existing mapping that is not merely reserved.
    bool saw_existing = false;
    for (const Event& e : g_events) {
        EXPECT_EQ(e.kind, 'm');
        EXPECT_NE(e.start, w + 2 * kPage);
        saw_existing = saw_existing || (e.start == w && e.length == kPage);
    }
    EXPECT_TRUE(saw_existing);

    g_events.clear();
    {
        // The nested lock and the flush inside the outer lock deliver nothing; the queued events
        // arrive only at the flush after the outer lock ends.
        MemoryWriteLock lock; // a batch: several changes under one lock
        u64 a = w + kPage;
        ASSERT_EQ(place(&a, kPage, 0x03, kMapFixed, 0, kKindDirect, 0, kPage), kOk);
        ASSERT_EQ(protect_locked(w, 2 * kPage, 0x01, -1), kOk);
        {
            MemoryWriteLock nested;
            ASSERT_EQ(unmap_locked(w, kPage), kOk);
        }
        flush_hooks(); // still inside the outer lock: delivers nothing yet
        EXPECT_TRUE(g_events.empty());
    }
    flush_hooks();
    // Events come in the order the changes were made: map of the new page, invalidate for the
    // protect, then unmap.
    const std::vector<Event> expected = {
        {'m', w + kPage, kPage}, {'i', w, 2 * kPage}, {'u', w, kPage}};
    EXPECT_EQ(g_events, expected);
    runtime_memory_set_gpu_hooks(nullptr, nullptr, nullptr);
    EXPECT_EQ(Unmap(w, 3 * kPage), kOk);
}

TEST_F(AddressSpace, HookQueueOverflowStops) {
    // 8193 placements under one lock, with hooks set and never flushed, overflow the hook queue
    // and end the child with status 21.
    EXPECT_EXIT(
        {
            runtime_memory_set_gpu_hooks(OnMap, OnUnmap, OnInvalidate);
            MemoryWriteLock lock;
            u64 w = Window(11);
            for (int i = 0; i < 8193; ++i) {
                u64 a = w + (i % 2) * kPage;
                place(&a, kPage, 0x03, kMapFixed, 0, kKindDirect, 0, 0);
            }
        },
        ::testing::ExitedWithCode(21), "STOP: GPU hook queue overflow");
}

TEST_F(AddressSpace, OutsideTheReservationStops) {
    // A placement starting at the reservation end stops the process rather than returning an
    // error.
    EXPECT_EXIT(
        {
            u64 a = kRuntimeReservationEnd;
            MemoryWriteLock lock;
            place(&a, kPage, 3, kMapFixed, 0, kKindDirect, 0, 0);
        },
        ::testing::ExitedWithCode(21), "STOP: guest range outside the reservation");
}

TEST_F(AddressSpace, LowMapsStepBelowTheReservation) {
    // The second argument 3 gives rw-p and 1 gives r--p; both maps land at or above 0x400000 and
    // below the reservation base.
    void* a = runtime_low_map(100, 3);
    void* b = runtime_low_map(kPage + 1, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    u64 ua = reinterpret_cast<u64>(a);
    u64 ub = reinterpret_cast<u64>(b);
    EXPECT_GE(ua, 0x400000u);
    // The 100-byte map takes a whole page, and the next map lies at least 0x10000 further on.
    EXPECT_GE(ub, ua + kPage + 0x10000);
    EXPECT_LT(ub, kRuntimeReservationBase);
    EXPECT_EQ(HostProtection(ua), "rw-p");
    EXPECT_EQ(HostProtection(ub), "r--p");
    // A request as large as the reservation base finds no room and returns null.
    EXPECT_EQ(runtime_low_map(kRuntimeReservationBase, 3), nullptr); // no room that large
}

TEST_F(AddressSpace, ReportPrintsTheCounters) {
    ::testing::internal::CaptureStdout();
    runtime_memory_report();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: direct memory allocations="), std::string::npos);
    // The budget is printed as this exact number of bytes.
    EXPECT_NE(out.find(", budget=5301600256\n"), std::string::npos);
    EXPECT_NE(out.find("Runtime: flexible maps="), std::string::npos);
}

} // namespace

TEST(PoolSize, EnvironmentRange) {
    // Values are MiB, shifted by 20 into bytes: unset, empty, non-numeric or out-of-range text
    // gives 5056; only 5056 to 16384 is accepted.
    const std::pair<const char*, u64> cases[] = {
        {nullptr, 5056}, {"", 5056},       {"5055", 5056},  {"5056", 5056},
        {"8192", 8192},  {"16384", 16384}, {"16385", 5056}, {"abc", 5056},
    };
    for (const auto& [text, mib] : cases) {
        SCOPED_TRACE(text ? text : "(unset)");
        EXPECT_EQ(pool_size_for(text), mib << 20);
    }
}
