#pragma once

// How the object motion matches a draw with the same draw of the previous frame: open-addressed
// maps that empty in constant time, the keys that describe a draw, the per-frame history of where
// each draw stored its vertex positions, the gate's maps of per-draw constants, and the cache of
// the vertex ranges that index buffers reach. Owned by the object motion and used on the
// recording thread only.

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>
#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/types.h"

namespace Vulkan::Motion {

/// The golden-ratio constant of the key hashes.
inline constexpr u64 GoldenRatio = 0x9e3779b97f4a7c15ull;

/// Combines the fields of a key into a slot hash (the first field seeds it).
class HashCombiner {
public:
    explicit HashCombiner(u64 first) : seed{first + GoldenRatio} {}
    HashCombiner& Add(u64 field) {
        seed ^= field + GoldenRatio + (seed << 6) + (seed >> 2);
        return *this;
    }
    u64 Finish() const {
        const u64 x = seed * GoldenRatio;
        return x ^ (x >> 29);
    }

private:
    u64 seed;
};

/// An open-addressed map with linear probing whose entries live while their stamp equals the
/// map's generation, so that emptying it is one increment.
template <typename K, typename V, typename Hash>
class FlatMap {
public:
    struct Slot {
        K key{};
        V value{};
        u32 stamp = 0;
    };
    struct Inserted {
        V* value;
        bool inserted;
    };

    FlatMap() : slots(64) {}

    V* find(const K& key) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = Hash{}(key)&mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.stamp != generation) {
                return nullptr;
            }
            if (slot.key == key) {
                return &slot.value;
            }
        }
    }
    const V* find(const K& key) const {
        return const_cast<FlatMap*>(this)->find(key);
    }

    /// The entry of the key, created with value 0 when it is new.
    Inserted Insert(const K& key) {
        if (slots.size() < 2 * count + 2) {
            Grow();
        }
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = Hash{}(key)&mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.stamp != generation) {
                slot.key = key;
                slot.value = V{};
                slot.stamp = generation;
                ++count;
                return {&slot.value, true};
            }
            if (slot.key == key) {
                return {&slot.value, false};
            }
        }
    }

    /// Doubles the slots and inserts the live entries again.
    void Grow() {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const u32 live = generation;
        generation = 1;
        count = 0;
        for (const Slot& slot : old) {
            if (slot.stamp == live) {
                *Insert(slot.key).value = slot.value;
            }
        }
    }

    /// Empties the map in constant time (every slot's stamp is reset when the generation wraps).
    void Clear() {
        count = 0;
        if (++generation == 0) {
            for (Slot& slot : slots) {
                slot.stamp = 0;
            }
            generation = 1;
        }
    }

    std::size_t Count() const {
        return count;
    }
    std::size_t SlotCount() const {
        return slots.size();
    }
    u32 Generation() const {
        return generation;
    }
    /// Tests: moves the generation (to reach the wrap quickly).
    void SetGenerationForTesting(u32 value) {
        generation = value;
    }

private:
    std::vector<Slot> slots;
    std::size_t count = 0;
    u32 generation = 1;
};

/// A draw as the rasterizer describes it to the object motion.
struct Draw {
    u64 vs_hash = 0;
    u64 vertex_input_hash = 0; ///< XXH3-64 of the draw's resolved vertex-buffer descriptors
    u64 index_address = 0;     ///< 0 for non-indexed draws
    u64 index_hash = 0;        ///< XXH3-64 of the index bytes; 0 for non-indexed draws
    u32 index_count = 0;
    u32 instance_count = 1;
    u32 first_instance = 0;
    u32 first_vertex = 0;
    u32 vertex_count = 0;
};
static_assert(sizeof(Draw) == 56);

/// Matching draws across frames, and where their positions live in the positions buffer.
class History {
public:
    /// A draw and how many draws with the same description came before it in this frame.
    struct Key {
        Draw draw{};
        u32 occurrence = 0;

        bool operator==(const Key& o) const {
            return draw.vs_hash == o.draw.vs_hash &&
                   draw.vertex_input_hash == o.draw.vertex_input_hash &&
                   draw.index_address == o.draw.index_address &&
                   draw.index_hash == o.draw.index_hash && draw.index_count == o.draw.index_count &&
                   draw.instance_count == o.draw.instance_count &&
                   draw.first_instance == o.draw.first_instance &&
                   draw.first_vertex == o.draw.first_vertex &&
                   draw.vertex_count == o.draw.vertex_count && occurrence == o.occurrence;
        }
    };
    struct Hash {
        u64 operator()(const Key& k) const {
            return HashCombiner{k.draw.vs_hash}
                .Add(k.draw.vertex_input_hash)
                .Add(k.draw.index_address)
                .Add(k.draw.index_hash)
                .Add(k.draw.index_count)
                .Add(k.draw.instance_count)
                .Add(k.draw.first_instance)
                .Add(k.draw.first_vertex)
                .Add(k.draw.vertex_count)
                .Add(k.occurrence)
                .Finish();
        }
    };

    /// A draw's identity for the gate.
    struct GateKey {
        u64 vs_hash = 0;
        u64 vertex_input_hash = 0;
        u64 index_address = 0;
        u32 index_count = 0;
        u32 instance_count = 1;
        u32 first_instance = 0;
        u32 occurrence = 0;

        bool operator==(const GateKey&) const = default;
    };
    static_assert(sizeof(GateKey) == 40);
    struct GateHash {
        u64 operator()(const GateKey& k) const {
            return HashCombiner{k.vs_hash}
                .Add(k.vertex_input_hash)
                .Add(k.index_address)
                .Add(k.index_count)
                .Add(k.instance_count)
                .Add(k.first_instance)
                .Add(k.occurrence)
                .Finish();
        }
    };

    /// What a draw gets: where it stores its positions this frame and where the same draw stored
    /// them last frame (0 = none), and the range of vertices and instances they cover.
    struct Result {
        u32 current_base = 0;
        u32 previous_base = 0;
        u32 vertex_count = 0;
        u32 instance_count = 0;
        u32 first_vertex = 0;
        u32 first_instance = 0;
    };

    struct Counters {
        u64 draws = 0;
        u64 stored = 0;
        u64 with_history = 0;
        u64 unmatched = 0;
        u64 capacity_skips = 0;
        u64 invalid = 0;
        u64 still = 0;
        u64 loose = 0;
    };

    explicit History(u32 capacity_) : capacity{capacity_} {}

    Result Prepare(const Draw& draw) {
        ++counters.draws;
        Key key{draw, 0};
        u32& occurrences = *occurrence_counts.Insert(key).value;
        key.occurrence = occurrences++;

        const u64 positions = u64{draw.instance_count} * draw.vertex_count;
        if (positions == 0 || u64{draw.vertex_count} + draw.first_vertex - 1 > 0x7FFFFFFFull ||
            u64{draw.instance_count} + draw.first_instance >= (1ull << 32)) {
            ++counters.invalid;
            return {};
        }

        Result result{};
        const u32* previous = maps[prev_base].find(key);
        Key loose = key;
        loose.draw.vertex_input_hash = 0;
        loose.occurrence = 0;
        u32& loose_count = *maps[cur_loose_count].Insert(loose).value;
        const u32 d = loose_count++;
        if (previous != nullptr) {
            result.previous_base = *previous;
            ++counters.with_history;
        } else {
            const u32* loose_base = d == 0 ? maps[prev_loose_base].find(loose) : nullptr;
            const u32* loose_seen =
                loose_base != nullptr ? maps[prev_loose_count].find(loose) : nullptr;
            if (loose_seen != nullptr && *loose_seen == 1) {
                result.previous_base = *loose_base;
                ++counters.with_history;
                ++counters.loose;
            } else {
                ++counters.unmatched;
            }
        }

        if (u64{capacity} - used >= positions) {
            result.current_base = used + ((parity & 1) != 0 ? capacity + 1 : 1);
            used += static_cast<u32>(positions);
            auto [base, inserted] = maps[cur_base].Insert(key);
            if (inserted) {
                *base = result.current_base;
            }
            if (d == 0) {
                auto [lbase, linserted] = maps[cur_loose_base].Insert(loose);
                if (linserted) {
                    *lbase = result.current_base;
                }
            }
            ++counters.stored;
        } else {
            ++counters.capacity_skips;
        }
        result.vertex_count = draw.vertex_count;
        result.instance_count = draw.instance_count;
        result.first_vertex = draw.first_vertex;
        result.first_instance = draw.first_instance;
        return result;
    }

    /// The gate: the draw's occurrence among equal gate keys, and whether its constant hash
    /// differs from the one the same draw had last frame. A draw that did not move counts as
    /// still.
    bool Gate(GateKey key, u64 constant_hash) {
        key.occurrence = 0;
        u32& occurrences = *gate_occurrences.Insert(key).value;
        key.occurrence = occurrences++;
        const u64* previous = gate_maps[gate_prev].find(key);
        const bool moved = previous != nullptr && *previous != constant_hash;
        auto [value, inserted] = gate_maps[gate_prev ^ 1].Insert(key);
        if (inserted) {
            *value = constant_hash;
        }
        if (!moved) {
            ++counters.still;
        }
        return moved;
    }

    void NextFrame() {
        std::swap(prev_base, cur_base);
        maps[cur_base].Clear();
        std::swap(prev_loose_base, cur_loose_base);
        maps[cur_loose_base].Clear();
        std::swap(prev_loose_count, cur_loose_count);
        maps[cur_loose_count].Clear();
        occurrence_counts.Clear();
        gate_occurrences.Clear();
        gate_prev ^= 1;
        gate_maps[gate_prev ^ 1].Clear();
        ++parity;
        used = 0;
    }

    Counters counters{};
    u32 capacity;
    u32 used = 0;
    u64 parity = 0;

private:
    using Map = FlatMap<Key, u32, Hash>;
    // A, B (bases), D, E (loose bases), G, F (loose counts): the roles swap each frame.
    Map maps[6];
    u32 prev_base = 0, cur_base = 1;
    u32 prev_loose_base = 2, cur_loose_base = 3;
    u32 prev_loose_count = 4, cur_loose_count = 5;
    Map occurrence_counts; // C
    FlatMap<GateKey, u64, GateHash> gate_maps[2];
    u32 gate_prev = 0;
    FlatMap<GateKey, u32, GateHash> gate_occurrences;
};

/// The vertex ranges that index buffers reach, rescanned at most once every 32 frames.
class IndexRangeCache {
public:
    struct Key {
        u64 address = 0;
        u32 count = 0;
        u32 index_size = 2; ///< 2 or 4
        s32 base_vertex = 0;
        bool restart = false;

        bool operator==(const Key& o) const {
            return address == o.address && count == o.count && index_size == o.index_size &&
                   base_vertex == o.base_vertex && restart == o.restart;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return HashCombiner{k.address}
                .Add(k.count)
                .Add(k.index_size)
                .Add(static_cast<u32>(k.base_vertex))
                .Add(k.restart ? 1 : 0)
                .Finish();
        }
    };
    /// first = base vertex + smallest index, count = largest - smallest + 1; {0, 0} for none.
    struct Result {
        u32 first = 0;
        u32 count = 0;
        bool operator==(const Result&) const = default;
    };
    struct Answer {
        Result result{};
        u64 hash = 0;
    };
    struct Stats {
        u64 reused = 0;
        u64 scanned = 0;
        u64 changed = 0;
    };

    /// The smallest and largest of n 16-bit indices (restart values 0xFFFF left out when
    /// `restart`); smallest > largest when there is none.
    static std::pair<u32, u32> MinMax16(const u8* data, std::size_t n, bool restart) {
        u32 mn = 0xFFFF;
        u32 mx = 0;
        std::size_t i = 0;
#if defined(__SSE2__)
        // Unsigned 16-bit order through the signed SSE2 comparisons (values biased by 0x8000);
        // restart values count as 0 for the largest and 0xFFFF (no effect) for the smallest.
        const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i ones = _mm_set1_epi16(-1);
        const __m128i keep = restart ? ones : _mm_setzero_si128();
        __m128i vmin = _mm_set1_epi16(0x7FFF);
        __m128i vmax = _mm_set1_epi16(static_cast<short>(0x8000));
        for (; i + 8 <= n; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
            const __m128i drop = _mm_and_si128(_mm_cmpeq_epi16(v, ones), keep);
            vmin = _mm_min_epi16(vmin, _mm_xor_si128(v, bias));
            vmax = _mm_max_epi16(vmax, _mm_xor_si128(_mm_andnot_si128(drop, v), bias));
        }
        alignas(16) u16 lows[8];
        alignas(16) u16 highs[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lows), _mm_xor_si128(vmin, bias));
        _mm_store_si128(reinterpret_cast<__m128i*>(highs), _mm_xor_si128(vmax, bias));
        for (u32 k = 0; k < 8; ++k) {
            mn = std::min<u32>(mn, lows[k]);
            mx = std::max<u32>(mx, highs[k]);
        }
#endif
        return MinMaxFrom<u16>(data, i, n, restart, mn, mx);
    }

    /// The same for 32-bit indices (restart value 0xFFFFFFFF).
    static std::pair<u32, u32> MinMax32(const u8* data, std::size_t n, bool restart) {
        return MinMaxFrom<u32>(data, 0, n, restart, 0xFFFFFFFFu, 0);
    }

    /// Folds indices `first` to `n` of type T into the running smallest and largest.
    template <typename T>
    static std::pair<u32, u32> MinMaxFrom(const u8* data, std::size_t first, std::size_t n,
                                          bool restart, u32 mn, u32 mx) {
        constexpr T restart_value = static_cast<T>(~T{0});
        for (std::size_t i = first; i < n; ++i) {
            T v;
            std::memcpy(&v, data + sizeof(T) * i, sizeof(T));
            mn = std::min<u32>(mn, v);
            mx = std::max<u32>(mx, restart && v == restart_value ? 0u : v);
        }
        if (restart ? mn == restart_value : n == 0) {
            return {1, 0};
        }
        return {mn, mx};
    }

    /// The smallest and largest index of `bytes` (restart values left out when on), offset by the
    /// base vertex, and the bytes' hash.
    static Answer Scan(const Key& key, std::span<const u8> bytes) {
        Answer answer{};
        answer.hash = XXH3_64bits(bytes.data(), bytes.size());
        u64 lo = 1;
        u64 hi = 0;
        if (key.index_size == 2) {
            const auto [mn, mx] = MinMax16(bytes.data(), bytes.size() / 2, key.restart);
            lo = mn;
            hi = mx;
        } else {
            const auto [mn, mx] = MinMax32(bytes.data(), bytes.size() / 4, key.restart);
            lo = mn;
            hi = mx;
        }
        if (lo > hi) {
            return answer;
        }
        const s64 first = static_cast<s64>(lo) + key.base_vertex;
        const s64 last = static_cast<s64>(hi) + key.base_vertex;
        if (first < 0 || last > 0x7FFFFFFF) {
            return answer;
        }
        answer.result = {static_cast<u32>(first), static_cast<u32>(hi - lo + 1)};
        return answer;
    }

    /// The cached range of the key at `frame`; `reader` (called only for a scan) yields the index
    /// bytes, empty when they cannot be read.
    template <typename Reader>
    Answer Lookup(const Key& key, u64 frame, Reader&& reader) {
        Entry& entry = entries[key];
        entry.last_use = frame;
        if (entry.valid && frame - entry.scan_frame <= 31) {
            ++stats.reused;
            return {entry.result, entry.hash};
        }
        ++stats.scanned;
        const std::span<const u8> bytes = reader();
        const Answer answer = Scan(key, bytes);
        if (entry.valid && (answer.hash != entry.hash || !(answer.result == entry.result))) {
            ++stats.changed;
        }
        entry.result = answer.result;
        entry.hash = answer.hash;
        entry.scan_frame = frame;
        entry.valid = true;
        return answer;
    }

    /// Removes the entries last used 601 or more frames before `frame`.
    void Prune(u64 frame) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (frame >= it->second.last_use + 601) {
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::size_t Size() const {
        return entries.size();
    }

    Stats stats{};

private:
    struct Entry {
        Result result{};
        u64 hash = 0;
        u64 scan_frame = 0;
        u64 last_use = 0;
        bool valid = false;
    };
    tsl::robin_map<Key, Entry, KeyHash> entries;
};

/// How a vertex-stage constant buffer of `bytes` bytes takes part in the gate.
enum class BufferClass { Ignore, Hash, Stop };

/// The default rule, or the alternative one (`VT_MOTION_RULE` beginning with "g").
inline BufferClass ClassifyBufferKv8(u64 bytes, bool alternative_rule) {
    if (!alternative_rule) {
        if (bytes == 80 || bytes > 16384) {
            return BufferClass::Ignore;
        }
        if (bytes >= 640) {
            return BufferClass::Stop;
        }
        if (bytes < 144) {
            return BufferClass::Ignore;
        }
        return bytes % 48 == 0 || bytes % 48 == 16 ? BufferClass::Hash : BufferClass::Ignore;
    }
    if (bytes == 864 || bytes > 16384) {
        return BufferClass::Ignore;
    }
    if (bytes >= 640) {
        return BufferClass::Stop;
    }
    if (bytes < 96) {
        return BufferClass::Ignore;
    }
    return bytes % 48 == 0 ? BufferClass::Hash : BufferClass::Ignore;
}

} // namespace Vulkan::Motion
