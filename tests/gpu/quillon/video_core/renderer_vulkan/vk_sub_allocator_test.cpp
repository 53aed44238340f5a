/*
 * Tests for BlockSubAllocator, which hands out offsets inside a block of fixed size, frees them by
 * offset and keeps the free space as a list of (offset, length) ranges. The cases cover several
 * behaviours: placement from offset 0 upward, merging of neighbouring free ranges, refused frees,
 * edge-sized requests, alignment padding left free, best-fit choice, and a randomised run checked
 * against a per-byte ownership map.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "video_core/renderer_vulkan/vk_sub_allocator.h"

namespace {

using Vulkan::BlockSubAllocator;

// Copies the free list into a vector so the whole list can be compared at once. The expected
// vectors are in ascending offset order.
std::vector<std::pair<u64, u64>> Ranges(const BlockSubAllocator& a) {
    return {a.FreeRanges().begin(), a.FreeRanges().end()};
}

TEST(SubAllocator, AllocatesFreesAndMergesNeighbours) {
    BlockSubAllocator a{1024};
    const auto x = a.Allocate(100, 1);
    const auto y = a.Allocate(200, 1);
    const auto z = a.Allocate(300, 1);
    ASSERT_TRUE(x && y && z);
    EXPECT_EQ(*x, 0u);
    EXPECT_EQ(*y, 100u);
    EXPECT_EQ(*z, 300u);
    EXPECT_EQ(a.UsedBytes(), 600u);
    // 100 + 200 + 300 bytes sit back to back from 0, so the tail is 1024 - 600 = 424 bytes at
    // offset 600.
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<u64, u64>>{{600, 424}}));

    // Free the middle: a hole; then the left: merges with the hole; then the right: one range.
    EXPECT_TRUE(a.Free(*y));
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<u64, u64>>{{100, 200}, {600, 424}}));
    EXPECT_TRUE(a.Free(*x));
    // Freeing [0,100) touches the hole [100,300), so the two become one range {0,300} rather than
    // staying split.
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<u64, u64>>{{0, 300}, {600, 424}}));
    EXPECT_TRUE(a.Free(*z));
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<u64, u64>>{{0, 1024}}));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.UsedBytes(), 0u);
}

TEST(SubAllocator, DoubleAndForeignFreesAreRefused) {
    BlockSubAllocator a{256};
    const auto x = a.Allocate(64, 1);
    ASSERT_TRUE(x);
    // An offset inside an allocation that is not its start is refused; only the exact returned
    // offset frees it.
    EXPECT_FALSE(a.Free(*x + 1));
    EXPECT_TRUE(a.Free(*x));
    // A second free of the same offset is refused and leaves the free list unchanged.
    EXPECT_FALSE(a.Free(*x));
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<u64, u64>>{{0, 256}}));
}

TEST(SubAllocator, EdgeRequests) {
    BlockSubAllocator a{256};
    EXPECT_FALSE(a.Allocate(0, 1));
    EXPECT_FALSE(a.Allocate(257, 1));
    // A size near the u64 maximum with a large alignment must fail rather than yield an offset.
    EXPECT_FALSE(a.Allocate(~u64{0}, 1 << 20));
    // An alignment of 0 is accepted here, and the full 256 bytes consume the only free range.
    const auto whole = a.Allocate(256, 0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, 0u);
    EXPECT_EQ(a.FreeRangeCount(), 0u);
    EXPECT_FALSE(a.Allocate(1, 1));
    BlockSubAllocator empty{0};
    EXPECT_FALSE(empty.Allocate(1, 1));
}

TEST(SubAllocator, AlignmentLeavesPaddingFree) {
    struct Case {
        u64 first;
        u64 size;
        u64 alignment;
        u64 expected_offset;
    } cases[] = {
        {1, 16, 256, 256}, {100, 8, 64, 128}, {64, 64, 64, 64}, {3, 1, 1, 3}, {0, 512, 512, 0},
    };
    // Each case first fills `first` bytes at 0, then asks for an aligned block. For example, with
    // first=100 and alignment 64, offset 100 rounds up to 128, leaving [100,128) as padding.
    for (const auto& c : cases) {
        BlockSubAllocator a{4096};
        if (c.first) {
            ASSERT_TRUE(a.Allocate(c.first, 1));
        }
        const auto off = a.Allocate(c.size, c.alignment);
        ASSERT_TRUE(off);
        EXPECT_EQ(*off, c.expected_offset) << c.first << " " << c.size << " " << c.alignment;
        EXPECT_EQ(*off % c.alignment, 0u);
        // The padding went back to the free list and is usable.
        if (c.expected_offset > c.first) {
            // The padding is exactly expected_offset - first bytes at offset `first`, so it must
            // be allocatable there.
            const auto pad = a.Allocate(c.expected_offset - c.first, 1);
            ASSERT_TRUE(pad);
            EXPECT_EQ(*pad, c.first);
        }
    }
}

TEST(SubAllocator, BestFitPrefersTheTightestHole) {
    BlockSubAllocator a{1000};
    // Layout: [0,100) hole of 100, [100,110) used, [110,140) hole of 30, [140,150) used, rest.
    const auto h1 = a.Allocate(100, 1);
    const auto u1 = a.Allocate(10, 1);
    const auto h2 = a.Allocate(30, 1);
    const auto u2 = a.Allocate(10, 1);
    ASSERT_TRUE(h1 && u1 && h2 && u2);
    a.Free(*h1);
    a.Free(*h2);
    // 25 bytes fit both the 100-byte hole at 0 and the 30-byte hole at 110. The tighter one is
    // chosen, leaving the 100-byte hole intact beside the 850-byte tail.
    const auto fit = a.Allocate(25, 1);
    ASSERT_TRUE(fit);
    EXPECT_EQ(*fit, 110u);
    EXPECT_EQ(a.LargestFreeRange(), 850u);
}

TEST(SubAllocator, AlignedRequestFallsBackToALargerRange) {
    BlockSubAllocator a{4096};
    // A 64-byte hole at offset 8 cannot hold 64 bytes aligned to 64; a later range can.
    ASSERT_TRUE(a.Allocate(8, 1));
    const auto hole = a.Allocate(64, 1);
    ASSERT_TRUE(a.Allocate(8, 1));
    a.Free(*hole);
    // In the hole [8,72), the first 64-aligned offset is 64, leaving only 8 bytes. The next
    // candidate range starts at 8 + 64 + 8 = 80.
    const auto off = a.Allocate(64, 64);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off % 64, 0u);
    EXPECT_GE(*off, 80u);
}

TEST(SubAllocator, FragmentationTable) {
    // Allocate 16 slots of 64 bytes, free every other one: 8 holes of 64, none mergeable.
    BlockSubAllocator a{1024};
    std::vector<u64> offs;
    for (int i = 0; i < 16; ++i) {
        // 16 × 64 = 1024 fills the block exactly, so every Allocate is expected to succeed.
        offs.push_back(*a.Allocate(64, 64));
    }
    for (int i = 0; i < 16; i += 2) {
        a.Free(offs[i]);
    }
    EXPECT_EQ(a.FreeBytes(), 512u);
    EXPECT_EQ(a.FreeRangeCount(), 8u);
    EXPECT_EQ(a.LargestFreeRange(), 64u);
    // 512 bytes are free, but no single range exceeds 64.
    EXPECT_FALSE(a.Allocate(128, 1)); // Enough bytes, no range.
    // Freeing one neighbour joins three ranges into one.
    a.Free(offs[1]);
    EXPECT_EQ(a.FreeRangeCount(), 7u);
    EXPECT_EQ(a.LargestFreeRange(), 192u);
    EXPECT_EQ(*a.Allocate(128, 1), 0u);
}

// Randomised comparison against a byte map: no overlap, alignment held, every free range is
// exactly the complement of the allocations, and adjacent free ranges never stay split.
TEST(SubAllocator, RandomisedAgainstByteModel) {
    constexpr u64 kSize = 1 << 14;
    // A fixed seed makes any failure reproducible.
    std::mt19937_64 rng{12345};
    BlockSubAllocator a{kSize};
    std::vector<u8> owner(kSize, 0);
    std::map<u64, u64> live;
    for (int step = 0; step < 20000; ++step) {
        // About two thirds of the steps allocate, and freeing is only attempted when something is
        // live.
        if (live.empty() || rng() % 3 != 0) {
            const u64 size = 1 + rng() % 700;
            // The alignment is a power of two from 1 to 256.
            const u64 alignment = u64{1} << (rng() % 9);
            const auto off = a.Allocate(size, alignment);
            if (!off) {
                continue;
            }
            ASSERT_EQ(*off % alignment, 0u);
            ASSERT_LE(*off + size, kSize);
            for (u64 i = *off; i < *off + size; ++i) {
                ASSERT_EQ(owner[i], 0) << "overlap at " << i;
                owner[i] = 1;
            }
            live.emplace(*off, size);
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            ASSERT_TRUE(a.Free(it->first));
            std::fill(owner.begin() + it->first, owner.begin() + it->first + it->second, 0);
            live.erase(it);
        }
        if (step % 500 == 0) {
            u64 expected_free = 0;
            for (const u8 o : owner) {
                expected_free += o == 0;
            }
            ASSERT_EQ(a.FreeBytes(), expected_free);
            u64 prev_end = ~u64{0};
            for (const auto& [off, len] : a.FreeRanges()) {
                // A range starting where the previous one ended means two adjacent free ranges
                // were left unmerged. This check relies on FreeRanges iterating in ascending
                // offset order.
                ASSERT_NE(off, prev_end) << "unmerged neighbours";
                for (u64 i = off; i < off + len; ++i) {
                    ASSERT_EQ(owner[i], 0);
                }
                prev_end = off + len;
            }
        }
    }
    // Once every live allocation is freed, the free list must be back to one range covering the
    // whole block.
    for (const auto& [off, len] : live) {
        ASSERT_TRUE(a.Free(off));
    }
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<u64, u64>>{{0, kSize}}));
}

} // namespace
