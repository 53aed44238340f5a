// The object motion's maps and draw history: constant-time emptying with the generation wrap,
// growth at half load, matching by occurrence and by the loose key, the capacity of a frame,
// the gate's still draws, the index-range cache and the buffer classes of the gate.

#include <gtest/gtest.h>

#include <vector>

#include "video_core/renderer_vulkan/vk_motion_history.h"

namespace {

using namespace Vulkan::Motion;

// Hashes a key by passing it through HashCombiner and Finish; the FlatMap tests below take it as
// their hash functor.
struct U64Hash {
    u64 operator()(u64 key) const {
        return HashCombiner{key}.Finish();
    }
};
using Map = FlatMap<u64, u32, U64Hash>;

// Sets index_count and vertex_count both to `vertices` and leaves first_vertex and first_instance
// at zero. Draws built with the same vs hash and the default input 0x11 therefore share every key
// field the history compares.
Draw MakeDraw(u64 vs, u32 vertices, u32 instances = 1, u64 input = 0x11) {
    Draw d{};
    d.vs_hash = vs;
    d.vertex_input_hash = input;
    d.index_count = vertices;
    d.instance_count = instances;
    d.vertex_count = vertices;
    return d;
}

TEST(MotionFlatMap, InsertFindAndClear) {
    Map map;
    // A fresh insert reports inserted and hands back a zeroed value slot.
    auto [value, inserted] = map.Insert(7);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(*value, 0u);
    *value = 42;
    // A second insert of a live key reports not inserted and keeps the value, as the following
    // find shows with 42.
    EXPECT_FALSE(map.Insert(7).inserted);
    ASSERT_NE(map.find(7), nullptr);
    EXPECT_EQ(*map.find(7), 42u);
    EXPECT_EQ(map.find(8), nullptr);
    // Clear empties the map without erasing slots one by one, so a later Insert of the same key
    // must still come back zeroed.
    map.Clear();
    EXPECT_EQ(map.find(7), nullptr);
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(*map.Insert(7).value, 0u);
}

// Keys are distinct multiples of 977. The table stays at 64 slots through 31 and then 32 live
// entries, and only the 33rd insert doubles it to 128.
TEST(MotionFlatMap, ThirtyTwoLiveInSixtyFourSlotsGrowToOneHundredTwentyEight) {
    Map map;
    for (u64 k = 0; k < 31; ++k) {
        *map.Insert(k * 977).value = static_cast<u32>(k);
    }
    EXPECT_EQ(map.SlotCount(), 64u);
    map.Insert(31 * 977);
    EXPECT_EQ(map.Count(), 32u);
    EXPECT_EQ(map.SlotCount(), 64u);
    map.Insert(32 * 977);
    EXPECT_EQ(map.SlotCount(), 128u);
    // Only keys 0 to 30 were given values; 31 and 32 kept the zero of a fresh insert. Every
    // earlier entry must survive the rehash into 128 slots.
    for (u64 k = 0; k < 31; ++k) {
        ASSERT_NE(map.find(k * 977), nullptr);
        EXPECT_EQ(*map.find(k * 977), k);
    }
}

TEST(MotionFlatMap, GenerationWrapClearsEverySlot) {
    Map map;
    // Starts one step before the wrap, so the next Clear rolls the generation past 0xFFFFFFFF.
    map.SetGenerationForTesting(0xFFFFFFFFu);
    *map.Insert(5).value = 9;
    ASSERT_NE(map.find(5), nullptr);
    map.Clear(); // wraps: every stamp reset, generation 1
    EXPECT_EQ(map.Generation(), 1u);
    EXPECT_EQ(map.find(5), nullptr);
    // A slot stamped long ago with generation 1 must not come back to life either.
    Map old;
    *old.Insert(3).value = 1; // stamp 1
    // Key 3 was stamped at the map's starting generation (1, per the comment above). After the
    // wrap the generation is 1 again, so only a reset of every stamp keeps the old slot from
    // matching.
    old.SetGenerationForTesting(0xFFFFFFFFu);
    old.Clear();
    EXPECT_EQ(old.find(3), nullptr);
}

// Bases start at 1 and advance by the draw's positions, 10 here: 1, then 11. Base 0 is left to
// mean no storage, as the skip and invalid cases below show.
TEST(MotionHistory, OccurrencesMatchInOrder) {
    History h{1000};
    const Draw d = MakeDraw(1, 10);
    const auto a0 = h.Prepare(d);
    const auto a1 = h.Prepare(d);
    EXPECT_EQ(a0.current_base, 1u);
    EXPECT_EQ(a1.current_base, 11u);
    EXPECT_EQ(a0.previous_base, 0u);
    h.NextFrame();
    const auto b0 = h.Prepare(d);
    const auto b1 = h.Prepare(d);
    EXPECT_EQ(b0.previous_base, a0.current_base);
    EXPECT_EQ(b1.previous_base, a1.current_base);
    // Odd frames store in the second half.
    EXPECT_EQ(b0.current_base, 1000u + 1u);
    EXPECT_EQ(b1.current_base, 1000u + 11u);
    // The two frame-2 draws found their occurrence from frame 1. The two frame-1 draws had nothing
    // before them.
    EXPECT_EQ(h.counters.with_history, 2u);
    EXPECT_EQ(h.counters.unmatched, 2u);
}

TEST(MotionHistory, LooseMatchOnlyWhenUniqueLastFrame) {
    struct Case {
        const char* what;
        u32 last_frame_copies;
        bool matched;
    };
    const Case cases[] = {{"unique", 1, true}, {"twice", 2, false}};
    // Each case gets a fresh History, so its counters start at zero.
    for (const Case& c : cases) {
        History h{1000};
        std::vector<u32> bases;
        for (u32 i = 0; i < c.last_frame_copies; ++i) {
            bases.push_back(h.Prepare(MakeDraw(1, 10, 1, 0xAA)).current_base);
        }
        h.NextFrame();
        // The vertex input changed: only the loose key can match, and only the first occurrence.
        const auto first = h.Prepare(MakeDraw(1, 10, 1, 0xBB));
        const auto second = h.Prepare(MakeDraw(1, 10, 1, 0xBB));
        // One copy last frame makes the loose key unambiguous, so the first draw takes bases[0].
        // Two copies make it ambiguous, and nothing matches. The second draw never matches,
        // because the single candidate is already used or was never there.
        EXPECT_EQ(first.previous_base, c.matched ? bases[0] : 0u) << c.what;
        EXPECT_EQ(second.previous_base, 0u) << c.what;
        EXPECT_EQ(h.counters.loose, c.matched ? 1u : 0u) << c.what;
    }
}

// Each half holds 10,000 positions. After a 5,001-vertex draw, 4,999 are left, one short of 1,000
// × 5 = 5,000. The draw gets base 0 and a capacity skip, but its counts still come back in the
// result.
TEST(MotionHistory, CapacitySkipWhenOnePositionShort) {
    History h{10000};
    EXPECT_NE(h.Prepare(MakeDraw(1, 5001)).current_base, 0u); // 4,999 left
    const auto r = h.Prepare(MakeDraw(2, 1000, 5));
    EXPECT_EQ(r.current_base, 0u);
    EXPECT_EQ(h.counters.capacity_skips, 1u);
    EXPECT_EQ(r.vertex_count, 1000u);
    EXPECT_EQ(r.instance_count, 5u);
    History fits{10000};
    fits.Prepare(MakeDraw(1, 5000)); // 5,000 left
    // With exactly 5,000 left the same draw fits at base 5001 and fills the half: used reaches
    // 10,000.
    EXPECT_EQ(fits.Prepare(MakeDraw(2, 1000, 5)).current_base, 5001u);
    EXPECT_EQ(fits.used, 10000u);
}

TEST(MotionHistory, InvalidDraws) {
    History h{1000};
    Draw none = MakeDraw(1, 0);
    Draw far = MakeDraw(2, 2);
    // 0x7FFFFFFF + 2 vertices puts the last vertex at 0x80000000.
    far.first_vertex = 0x7FFFFFFF; // last vertex beyond 2^31 - 1
    Draw instances = MakeDraw(3, 2, 2);
    instances.first_instance = 0xFFFFFFFE; // first + count reaches 2^32
    // Zero vertices, a vertex range past 2^31 - 1 and an instance range reaching 2^32 all get no
    // storage and no history. Each is counted once as invalid.
    for (const Draw& d : {none, far, instances}) {
        const auto r = h.Prepare(d);
        EXPECT_EQ(r.current_base, 0u);
        EXPECT_EQ(r.previous_base, 0u);
    }
    EXPECT_EQ(h.counters.invalid, 3u);
}

// Gate answers true only for an occurrence whose hash differs from the same occurrence last frame.
// All three false answers here count as still, including the two with no earlier record.
TEST(MotionHistory, GateCountsOccurrencesAndStillDraws) {
    History h{1000};
    const History::GateKey key{1, 2, 0, 3, 1, 0, 0};
    EXPECT_FALSE(h.Gate(key, 100)); // first seen: no record
    EXPECT_FALSE(h.Gate(key, 200)); // occurrence 1, also new
    h.NextFrame();
    EXPECT_FALSE(h.Gate(key, 100)); // occurrence 0 unchanged
    EXPECT_TRUE(h.Gate(key, 300));  // occurrence 1 moved
    EXPECT_EQ(h.counters.still, 3u);
}

TEST(MotionIndexRange, RestartValuesDoNotWidenTheRange) {
    using Key = IndexRangeCache::Key;
    struct Case {
        const char* what;
        std::vector<u16> indices;
        bool restart;
        s32 base;
        IndexRangeCache::Result expected;
    };
    // Result is {first, count}. When restart is off, 0xFFFF is an ordinary index: 5..0xFFFF gives
    // count 0xFFFF - 5 + 1. The base vertex shifts first: 1 + 100 = 101. A base that makes the
    // first index negative (1 - 5 = -4) yields the empty {0, 0}, as do only restart values.
    const std::vector<Case> cases{
        {"plain", {5, 9, 7}, false, 0, {5, 5}},
        {"restart skipped", {5, 0xFFFF, 9}, true, 0, {5, 5}},
        {"restart counted when off", {5, 0xFFFF}, false, 0, {5, 0xFFFF - 5 + 1}},
        {"only restart values", {0xFFFF, 0xFFFF}, true, 0, {0, 0}},
        {"base vertex", {1, 2}, false, 100, {101, 2}},
        {"negative first", {1, 2}, false, -5, {0, 0}},
    };
    for (const Case& c : cases) {
        IndexRangeCache cache;
        // Key fields as used here: address, index count, bytes per index, base vertex and restart
        // flag.
        const Key key{0x1000, static_cast<u32>(c.indices.size()), 2, c.base, c.restart};
        const auto bytes = std::span<const u8>{reinterpret_cast<const u8*>(c.indices.data()),
                                               c.indices.size() * 2};
        // Frame 0 and a reader that supplies the index bytes on demand. The answer must carry a
        // non-zero hash of what was scanned.
        const auto answer = cache.Lookup(key, 0, [&] { return bytes; });
        EXPECT_EQ(answer.result, c.expected) << c.what;
        EXPECT_NE(answer.hash, 0u) << c.what;
    }
    // 32-bit restart values.
    const std::vector<u32> wide{0xFFFFFFFFu, 3, 4};
    IndexRangeCache cache;
    const auto answer = cache.Lookup(Key{0x2000, 3, 4, 0, true}, 0, [&] {
        return std::span<const u8>{reinterpret_cast<const u8*>(wide.data()), 12};
    });
    EXPECT_EQ(answer.result, (IndexRangeCache::Result{3, 2}));
}

// Lengths cycle through 1..61 over 200 rounds, with and without restart, and Scan must equal the
// straightforward min/max loop.
TEST(MotionIndexRange, WideScanMatchesAPlainLoop) {
    u32 x = 7;
    for (u32 round = 0; round < 200; ++round) {
        const u32 n = 1 + round % 61;
        std::vector<u16> indices(n);
        for (u16& i : indices) {
            // A 32-bit linear congruential step gives repeatable indices. About one in five of
            // them is forced to the restart value.
            x = x * 1664525u + 1013904223u;
            const u32 r = x >> 16;
            i = (r % 5 == 0) ? 0xFFFF : static_cast<u16>(r % 0x10000);
        }
        for (const bool restart : {false, true}) {
            u32 lo = 0xFFFFFFFFu, hi = 0;
            for (const u16 v : indices) {
                if (restart && v == 0xFFFF) {
                    continue;
                }
                lo = std::min<u32>(lo, v);
                hi = std::max<u32>(hi, v);
            }
            const IndexRangeCache::Result want =
                lo > hi ? IndexRangeCache::Result{} : IndexRangeCache::Result{lo, hi - lo + 1};
            const auto answer = IndexRangeCache::Scan(
                IndexRangeCache::Key{0x1000, n, 2, 0, restart},
                std::span<const u8>{reinterpret_cast<const u8*>(indices.data()), 2 * n});
            ASSERT_EQ(answer.result, want) << round << " restart " << restart;
        }
    }
}

// A lookup at frame 31 reuses the frame-0 scan without calling the reader. At frame 32 the entry
// is rescanned.
TEST(MotionIndexRange, RescannedAfterThirtyTwoFramesAndPruned) {
    IndexRangeCache cache;
    std::vector<u16> indices{1, 2, 3};
    u32 reads = 0;
    const auto reader = [&] {
        ++reads;
        return std::span<const u8>{reinterpret_cast<const u8*>(indices.data()), 6};
    };
    const IndexRangeCache::Key key{0x1000, 3, 2, 0, false};
    cache.Lookup(key, 0, reader);
    cache.Lookup(key, 31, reader);
    EXPECT_EQ(reads, 1u);
    // The bytes change in place behind the same span and key, so only a rescan can notice: the
    // range becomes 0..3, {0, 4}, and the change is counted.
    indices[0] = 0;
    const auto changed = cache.Lookup(key, 32, reader);
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(changed.result, (IndexRangeCache::Result{0, 4}));
    EXPECT_EQ(cache.stats.reused, 1u);
    EXPECT_EQ(cache.stats.scanned, 2u);
    EXPECT_EQ(cache.stats.changed, 1u);
    // The entry was last scanned at frame 32. It survives a prune at 632, 600 frames later, and is
    // dropped at 633.
    cache.Prune(32 + 600);
    EXPECT_EQ(cache.Size(), 1u);
    cache.Prune(32 + 601);
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(MotionGateRules, BufferClasses) {
    struct Case {
        u64 bytes;
        BufferClass normal;
        BufferClass alternative;
    };
    // ClassifyBufferKv8 maps a byte size and the alternative flag to Ignore, Hash or Stop. The
    // table pins sizes on both sides of each edge. 2^32 + 144 is ignored although its low 32 bits
    // would hash, so the size is not truncated.
    const Case cases[] = {
        {80, BufferClass::Ignore, BufferClass::Ignore},
        {96, BufferClass::Ignore, BufferClass::Hash},
        {128, BufferClass::Ignore, BufferClass::Ignore},
        {144, BufferClass::Hash, BufferClass::Hash},
        {160, BufferClass::Hash, BufferClass::Ignore},
        {176, BufferClass::Ignore, BufferClass::Ignore},
        {608, BufferClass::Ignore, BufferClass::Ignore},
        {624, BufferClass::Hash, BufferClass::Hash},
        {640, BufferClass::Stop, BufferClass::Stop},
        {864, BufferClass::Stop, BufferClass::Ignore},
        {1024, BufferClass::Stop, BufferClass::Stop},
        {16384, BufferClass::Stop, BufferClass::Stop},
        {16400, BufferClass::Ignore, BufferClass::Ignore},
        {(u64{1} << 32) + 144, BufferClass::Ignore, BufferClass::Ignore},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyBufferKv8(c.bytes, false), c.normal) << c.bytes;
        EXPECT_EQ(ClassifyBufferKv8(c.bytes, true), c.alternative) << c.bytes;
    }
}

} // namespace
