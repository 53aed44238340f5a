#pragma once

// The records the object motion keeps for the rasterizer's per-draw gate: which draws occurred
// in this frame and the previous one with which constants, and a cache of the vertex ranges that
// index buffers reach. The object motion owns them and rolls them over at frame start; the
// rasterizer inserts and reads while it records draws (one thread at a time).

#include <cstring>
#include <unordered_map>

#include <xxhash.h>

#include "common/types.h"

namespace Vulkan {
struct RenderState;
}

namespace Vulkan::Motion {

/// A draw's identity for the gate (40 bytes, compared and hashed as bytes).
struct GateKey {
    u64 vs_hash = 0;
    u64 vertex_input_hash = 0;
    u64 index_address = 0;
    u32 index_count = 0;
    u32 instance_count = 0;
    u32 instance_offset = 0;
    u32 occurrence = 0;

    bool operator==(const GateKey& other) const {
        return std::memcmp(this, &other, sizeof(GateKey)) == 0;
    }
};
static_assert(sizeof(GateKey) == 40);

struct GateKeyHash {
    std::size_t operator()(const GateKey& key) const {
        return static_cast<std::size_t>(XXH3_64bits(&key, sizeof(key)));
    }
};

template <typename V>
class FlatMap {
public:
    /// Inserts the value when the key is new; returns the entry and whether it was inserted.
    std::pair<V&, bool> Insert(const GateKey& key, const V& value) {
        auto [it, inserted] = map.try_emplace(key, value);
        return {it->second, inserted};
    }
    const V* find(const GateKey& key) const {
        const auto it = map.find(key);
        return it == map.end() ? nullptr : &it->second;
    }
    void clear() {
        map.clear();
    }
    std::size_t size() const {
        return map.size();
    }

private:
    std::unordered_map<GateKey, V, GateKeyHash> map;
};

/// The index-range cache.
struct IndexRangeKey {
    u64 index_address = 0;
    u32 index_count = 0;
    u32 index_size = 0;
    u32 vertex_offset = 0;
    u32 restart = 0;

    bool operator==(const IndexRangeKey&) const = default;
};
static_assert(sizeof(IndexRangeKey) == 24);

struct IndexRangeResult {
    u32 first_vertex = 0;
    u32 vertex_count = 0;
    u64 index_hash = 0;
    bool operator==(const IndexRangeResult&) const = default;
};

class IndexRangeCache {
public:
    /// Entries are recomputed when older than this many frames.
    static constexpr u64 MaxAge = 31;

    /// The range and hash for the key: from the cache while its entry is current, otherwise from
    /// `scan` (a callable returning an IndexRangeResult).
    template <typename Scan>
    IndexRangeResult Get(const IndexRangeKey& key, Scan&& scan) {
        Entry& entry = entries[key];
        entry.last_use = frame;
        if (entry.valid && frame - entry.computed <= MaxAge) {
            ++hits;
            return entry.result;
        }
        ++recomputes;
        const IndexRangeResult result = scan();
        if (entry.valid && !(result == entry.result)) {
            ++changes;
        }
        entry.result = result;
        entry.computed = frame;
        entry.valid = true;
        return result;
    }

    u64 frame = 0;
    u64 hits = 0;
    u64 recomputes = 0;
    u64 changes = 0;

private:
    struct KeyHash {
        std::size_t operator()(const IndexRangeKey& key) const {
            return static_cast<std::size_t>(XXH3_64bits(&key, sizeof(key)));
        }
    };
    struct Entry {
        IndexRangeResult result{};
        u64 computed = 0;
        u64 last_use = 0;
        bool valid = false;
    };
    std::unordered_map<IndexRangeKey, Entry, KeyHash> entries;
};

/// What PrepareDraw receives.
struct Draw {
    u64 vs_hash = 0;
    u64 vertex_input_hash = 0;
    u64 index_address = 0;
    u64 index_hash = 0;
    u32 index_count = 0;
    u32 instance_count = 0;
    u32 instance_offset = 0;
    u32 first_vertex = 0;
    u32 vertex_count = 0;
};

/// The gate's records, owned by the object motion.
struct GateState {
    FlatMap<u32> occurrences;
    FlatMap<u64> previous;
    FlatMap<u64> current;
    u64 gated = 0;
    IndexRangeCache index_ranges;

    /// Rolls the records over to a new frame.
    void NextFrame() {
        previous = std::move(current);
        current.clear();
        occurrences.clear();
        ++index_ranges.frame;
    }
};

/// How a vertex-stage constant buffer takes part in the gate.
enum class BufferClass { Ignore, Hash, Large };

/// The classification of a buffer of `bytes` bytes (16 x records); `rule_g` is the alternative
/// rule (VT_MOTION_RULE beginning with "g").
inline BufferClass ClassifyBuffer(u32 bytes, bool rule_g) {
    if (!rule_g) {
        if (bytes == 80 || bytes > 16384) {
            return BufferClass::Ignore;
        }
        if (bytes > 639) {
            return BufferClass::Large;
        }
        if (bytes < 144) {
            return BufferClass::Ignore;
        }
        return (bytes / 16) % 3 != 2 ? BufferClass::Hash : BufferClass::Ignore;
    }
    if (bytes == 864 || bytes > 16384) {
        return BufferClass::Ignore;
    }
    if (bytes > 639) {
        return BufferClass::Large;
    }
    if (bytes < 96) {
        return BufferClass::Ignore;
    }
    return bytes % 48 == 0 ? BufferClass::Hash : BufferClass::Ignore;
}

} // namespace Vulkan::Motion
