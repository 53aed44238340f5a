// The barrier tracker against a naive interval model, with its red-black and ordering invariants.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace {

using Vulkan::Access;
using Vulkan::AddressRange;
using Vulkan::BarrierTracker;

// Main buffer address used by every test; CollidingBuffer derives a second buffer from it that
// lands in the same trees.
constexpr u64 B = 0x7f0000001000ull;

/// A buffer other than `buffer` whose ranges share its trees.
u64 CollidingBuffer(u64 buffer) {
    // Tries buffer + 0x40, buffer + 0x80 and so on, and returns the first candidate whose Read
    // tree equals that of buffer. The loop has no other exit, so it returns only once TreeOf gives
    // such a match.
    for (u64 candidate = buffer + 0x40;; candidate += 0x40) {
        if (BarrierTracker::TreeOf(candidate, Access::Read) ==
            BarrierTracker::TreeOf(buffer, Access::Read)) {
            return candidate;
        }
    }
}

/// Every inserted range per (buffer, kind); ranges overlapping each other form one tracked range.
class NaiveModel {
public:
    // Ranges are stored unmerged, in insertion order, under (buffer, kind). Merging happens only
    // in Expected, so Find and Expected stay independent of each other.
    void Insert(const AddressRange& r, Access a) {
        inserted[{r.buffer, Kind(a)}].push_back({r.first, r.last});
    }
    // The inclusive overlap test p.second >= r.first && p.first <= r.last matches the tracker's
    // merged ranges without any merging here. For example, stored [0,9] and query [9,100] overlap
    // because 9 >= 9 and 0 <= 100. Any overlap with a merged range is an overlap with one of its
    // pieces.
    bool Find(const AddressRange& r, Access a) const {
        const auto it = inserted.find({r.buffer, Kind(a)});
        if (it == inserted.end()) {
            return false;
        }
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const auto& p) { return p.second >= r.first && p.first <= r.last; });
    }
    void Clear() {
        inserted.clear();
    }
    /// The ranges the tracker should hold for one tree, in its order.
    std::vector<AddressRange> Expected(u32 tree) const {
        std::vector<AddressRange> out;
        for (const auto& [key, list] : inserted) {
            // Turns the stored kind back into an Access value for TreeOf. Kind 2 is Write and
            // anything else is Read, the inverse of Kind.
            const Access access = key.second == 2 ? Access::Write : Access::Read;
            if (BarrierTracker::TreeOf(key.first, access) != tree) {
                continue;
            }
            // Sorting by (first, last) lets one forward pass merge each run of overlapping pieces.
            auto sorted = list;
            std::sort(sorted.begin(), sorted.end());
            for (const auto& [first, last] : sorted) {
                // Merges only strictly overlapping pieces of the same buffer. Touching [0,9] and
                // [10,19] stay apart because 9 >= 10 fails. [0,9] then [5,14] merges into [0,14],
                // since last = max(9, 14). The buffer check keeps buffers that share a tree, such
                // as B and CollidingBuffer(B), from merging.
                if (!out.empty() && out.back().buffer == key.first && out.back().last >= first) {
                    out.back().last = std::max(out.back().last, last);
                } else {
                    out.push_back({key.first, first, last});
                }
            }
        }
        return out; // map order is (buffer, kind), then first: the tracker's order
    }

private:
    // Write is 2 and every other value is 1. A cast value such as 7 therefore counts as Read, as
    // the tracker is expected to treat it.
    static int Kind(Access a) {
        return a == Access::Write ? 2 : 1;
    }
    // Keyed by (buffer, kind); each list holds raw (first, last) pairs.
    std::map<std::pair<u64, int>, std::vector<std::pair<u64, u64>>> inserted;
};

// The size check comes first, so std::equal never reads past the end of b. Only buffer, first and
// last are compared.
bool SameRanges(const std::vector<AddressRange>& a, const std::vector<AddressRange>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return std::tie(x.buffer, x.first, x.last) == std::tie(y.buffer, y.first, y.last);
           });
}

// Prints only first and last. The buffer is left out, so mismatches between buffers that share a
// tree look alike in failure output.
std::string Describe(const std::vector<AddressRange>& ranges) {
    std::string text;
    for (const auto& r : ranges) {
        text += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + "] ";
    }
    return text;
}

// Full-range and all-zero queries of both kinds must miss. A fresh tracker already reports 65
// records, the base that FullNodeArrayAnswersConservatively adds its limit to.
TEST(BarrierTracker, NewTrackerFindsNothing) {
    BarrierTracker tracker;
    for (Access a : {Access::Read, Access::Write}) {
        EXPECT_FALSE(tracker.FindRange({B, 0, ~0ull}, a));
        EXPECT_FALSE(tracker.FindRange({0, 0, 0}, a));
    }
    EXPECT_EQ(tracker.NodeCount(), 65u);
}

TEST(BarrierTracker, FindMatchesBufferKindAndOverlap) {
    BarrierTracker tracker;
    const u64 C = CollidingBuffer(B);
    tracker.InsertRange({B, 0, 9}, Access::Write);
    EXPECT_TRUE(tracker.FindRange({B, 5, 5}, Access::Write));
    EXPECT_TRUE(tracker.FindRange({B, 9, 100}, Access::Write));
    EXPECT_FALSE(tracker.FindRange({B, 5, 5}, Access::Read));
    EXPECT_FALSE(tracker.FindRange({B, 10, 20}, Access::Write));
    // C shares B's tree, so this checks that FindRange compares the buffer and not just the tree.
    EXPECT_FALSE(tracker.FindRange({C, 0, 9}, Access::Write)) << "same tree, other buffer";
    // Any value other than Write counts as Read.
    tracker.InsertRange({B, 100, 100}, static_cast<Access>(7));
    EXPECT_TRUE(tracker.FindRange({B, 100, 100}, Access::Read));
}

// Each case inserts Read ranges of B into a fresh tracker, then compares the Read tree to the
// result list. In the fifth case, [5,24] overlaps [0,9] and [20,29], giving [0,29] and leaving
// [40,49]. In the last case, [15,55] overlaps all three earlier ranges, giving [10,59].
TEST(BarrierTracker, InsertMergeTable) {
    struct Case {
        std::vector<std::pair<u64, u64>> inserts;
        std::vector<std::pair<u64, u64>> result;
    };
    const Case cases[] = {
        {{{0, 9}, {10, 19}}, {{0, 9}, {10, 19}}}, // touching stays apart
        {{{0, 9}, {5, 14}}, {{0, 14}}},           // grown in place
        {{{10, 19}, {0, 25}}, {{0, 25}}},         // covers it
        {{{0, 9}, {2, 3}}, {{0, 9}}},             // inside: nothing changes
        {{{0, 9}, {20, 29}, {40, 49}, {5, 24}}, {{0, 29}, {40, 49}}},
        {{{0, 9}, {20, 29}, {40, 49}, {0, 49}}, {{0, 49}}},
        {{{50, 59}, {30, 39}, {10, 19}, {15, 55}}, {{10, 59}}},
    };
    for (const Case& c : cases) {
        BarrierTracker tracker;
        for (const auto& [first, last] : c.inserts) {
            tracker.InsertRange({B, first, last}, Access::Read);
        }
        std::vector<AddressRange> want;
        for (const auto& [first, last] : c.result) {
            want.push_back({B, first, last});
        }
        const auto got = tracker.Ranges(BarrierTracker::TreeOf(B, Access::Read));
        EXPECT_TRUE(SameRanges(got, want)) << Describe(got);
        std::string error;
        EXPECT_TRUE(tracker.CheckInvariants(&error)) << error;
    }
    // Apart from the table, queries across range borders check FindRange itself.
    BarrierTracker tracker;
    tracker.InsertRange({B, 0, 9}, Access::Read);
    tracker.InsertRange({B, 10, 19}, Access::Read);
    // [9,10] spans the touching but unmerged [0,9] and [10,19], so it overlaps both.
    EXPECT_TRUE(tracker.FindRange({B, 9, 10}, Access::Read));
    tracker.InsertRange({B, 20, 29}, Access::Read);
    tracker.InsertRange({B, 40, 49}, Access::Read);
    tracker.InsertRange({B, 5, 24}, Access::Read);
    // After [5,24] merges [0,9], [10,19] and [20,29] into [0,29], the gap [30,39] before [40,49]
    // stays uncovered.
    EXPECT_FALSE(tracker.FindRange({B, 30, 39}, Access::Read));
}

TEST(BarrierTracker, ClearForgetsAndReusesRecords) {
    BarrierTracker tracker;
    const u64 C = CollidingBuffer(B);
    // Stride 16 with length 8 keeps all ranges disjoint, so each insert adds a record: up to 1000
    // across the two buffers.
    for (u64 i = 0; i < 500; ++i) {
        tracker.InsertRange({B, i * 16, i * 16 + 7}, Access::Write);
        tracker.InsertRange({C, i * 16, i * 16 + 7}, Access::Read);
    }
    const std::size_t grown = tracker.NodeCount();
    EXPECT_GT(grown, 900u);
    tracker.Clear();
    for (u64 i = 0; i < 500; ++i) {
        EXPECT_FALSE(tracker.FindRange({B, i * 16, i * 16 + 7}, Access::Write));
        EXPECT_FALSE(tracker.FindRange({C, i * 16, i * 16 + 7}, Access::Read));
    }
    // Each round inserts the same counts with kinds swapped. NodeCount must stay at grown, so
    // records freed by Clear are reused rather than appended.
    for (int round = 0; round < 3; ++round) {
        for (u64 i = 0; i < 500; ++i) {
            tracker.InsertRange({C, i * 16, i * 16 + 7}, Access::Write);
            tracker.InsertRange({B, i * 16, i * 16 + 7}, Access::Read);
        }
        EXPECT_EQ(tracker.NodeCount(), grown) << "freed records are reused";
        std::string error;
        EXPECT_TRUE(tracker.CheckInvariants(&error)) << error;
        tracker.Clear();
    }
}

TEST(BarrierTracker, IncreasingInsertsStayBalanced) {
    BarrierTracker tracker;
    const u32 tree = BarrierTracker::TreeOf(B, Access::Write);
    // Ranges 4n..4n+1 leave gaps, so each insert adds a new rightmost record, the worst order for
    // an unbalanced search tree.
    for (u32 n = 1; n <= 20000; ++n) {
        tracker.InsertRange({B, u64{n} * 4, u64{n} * 4 + 1}, Access::Write);
        // Height is checked at every step below 64 and at every thousandth after that, against the
        // red-black bound 2*log2(n+1).
        if (n % 1000 == 0 || n < 64) {
            ASSERT_LE(tracker.Height(tree), 2 * std::log2(n + 1.0)) << n;
        }
    }
    EXPECT_TRUE(tracker.IsBalanced(tree));
    // n starts at 1, so the lowest range begins at 4.
    EXPECT_EQ(tracker.Ranges(tree).front().first, 4u);
    std::string error;
    EXPECT_TRUE(tracker.CheckInvariants(&error)) << error;
}

TEST(BarrierTracker, MergeMarksTreeUnbalancedUntilClear) {
    BarrierTracker tracker;
    const u32 tree = BarrierTracker::TreeOf(B, Access::Read);
    // 64 disjoint ranges i*100..i*100+9.
    for (u64 i = 0; i < 64; ++i) {
        tracker.InsertRange({B, i * 100, i * 100 + 9}, Access::Read);
    }
    ASSERT_TRUE(tracker.IsBalanced(tree));
    // One insert spanning many ranges removes black records while merging.
    tracker.InsertRange({B, 1000, 5000}, Access::Read);
    EXPECT_FALSE(tracker.IsBalanced(tree));
    // Disjoint inserts after the merge must still keep ordering and the other invariants that
    // CheckInvariants verifies.
    for (u64 i = 0; i < 200; ++i) {
        tracker.InsertRange({B, 10000 + i * 7, 10000 + i * 7 + 3}, Access::Read);
    }
    std::string error;
    EXPECT_TRUE(tracker.CheckInvariants(&error)) << error;
    EXPECT_TRUE(tracker.FindRange({B, 3000, 3000}, Access::Read));
    // Clear resets the unbalanced flag: two fresh inserts leave the tree balanced again.
    tracker.Clear();
    tracker.InsertRange({B, 0, 1}, Access::Read);
    tracker.InsertRange({B, 10, 11}, Access::Read);
    EXPECT_TRUE(tracker.IsBalanced(tree));
}

// When no record index is left the tracker answers every question with "pending" until Clear.
TEST(BarrierTracker, FullNodeArrayAnswersConservatively) {
    BarrierTracker tracker;
    // The limit is 8 records above the 65 a fresh tracker reports.
    tracker.SetNodeLimitForTesting(65 + 8);
    for (u64 i = 0; i < 9; ++i) {
        tracker.InsertRange({B, i * 10, i * 10 + 1}, Access::Write);
    }
    EXPECT_FALSE(tracker.Saturated());
    // Nine disjoint inserts still fit; this tenth one saturates the tracker, with NodeCount
    // exactly at the limit.
    tracker.InsertRange({B, 1000, 1001}, Access::Write);
    EXPECT_TRUE(tracker.Saturated());
    EXPECT_EQ(tracker.NodeCount(), 65u + 8u);
    EXPECT_TRUE(tracker.FindRange({B, 1000, 1000}, Access::Write));
    // Neither this buffer nor this kind was ever inserted, yet a saturated tracker reports a hit.
    EXPECT_TRUE(tracker.FindRange({B + 8, 0, 0}, Access::Read));
    tracker.Clear();
    EXPECT_FALSE(tracker.Saturated());
    // After Clear, answers are exact again and inserts work normally.
    EXPECT_FALSE(tracker.FindRange({B, 1000, 1000}, Access::Write));
    tracker.InsertRange({B, 1000, 1001}, Access::Write);
    EXPECT_TRUE(tracker.FindRange({B, 1000, 1000}, Access::Write));
    EXPECT_FALSE(tracker.FindRange({B, 0, 0}, Access::Write));
}

TEST(BarrierTracker, RandomSequencesMatchTheNaiveModel) {
    const u64 C = CollidingBuffer(B);
    // The buffers mix C, which shares B's tree, an offset of B, and a low and a high address.
    const u64 buffers[] = {B, C, B + 0x100, 0x1000, 0xFFFFFFFF00000000ull};
    // The fixed seed makes any failing round and step reproducible.
    std::mt19937_64 rng{12345};
    for (int seed_round = 0; seed_round < 6; ++seed_round) {
        BarrierTracker tracker;
        NaiveModel model;
        // Even rounds use a 512-address span, so ranges overlap densely and merge often; odd
        // rounds spread them over 65536 addresses.
        const u64 span = seed_round % 2 == 0 ? 512 : 1u << 16;
        for (int step = 0; step < 6000; ++step) {
            const u64 buffer = buffers[rng() % std::size(buffers)];
            const Access access = (rng() & 1) ? Access::Write : Access::Read;
            const u64 first = rng() % span;
            // One range in eight is long, up to a quarter of the span; the rest span under 16
            // addresses.
            const u64 length = (rng() % 8 == 0) ? rng() % (span / 4) : rng() % 16;
            const AddressRange range{buffer, first, first + length};
            // About 45% of steps insert, 54% compare FindRange with the model, and 1% clear both.
            const u32 op = static_cast<u32>(rng() % 100);
            if (op < 45) {
                tracker.InsertRange(range, access);
                model.Insert(range, access);
            } else if (op < 99) {
                ASSERT_EQ(tracker.FindRange(range, access), model.Find(range, access))
                    << "round " << seed_round << " step " << step;
            } else {
                tracker.Clear();
                model.Clear();
            }
            // Every 500 steps, invariants are checked and each tree, numbered 1 through NumTrees,
            // is compared in full with the model.
            if (step % 500 == 0) {
                std::string error;
                ASSERT_TRUE(tracker.CheckInvariants(&error)) << error;
                for (u32 tree = 1; tree <= BarrierTracker::NumTrees; ++tree) {
                    const auto got = tracker.Ranges(tree);
                    const auto want = model.Expected(tree);
                    ASSERT_TRUE(SameRanges(got, want))
                        << "tree " << tree << ": " << Describe(got) << " vs " << Describe(want);
                }
            }
        }
    }
}

} // namespace
