// The pinned vertex pool: vertex ranges the CPU rewrites every frame leave the fault cycle and
// are copied straight from guest memory into the stream buffer, once per guest frame and only
// as far as the frame's draws need them.

#include <algorithm>
#include <cstdio>

#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"

namespace VideoCore {

namespace {

// Setting optimization bit 31 turns the pool off. The sizes are 2 MiB for a large request, 64 KiB
// of end slack, 8 MiB for the largest pinned range and 4 MiB for the largest private copy.
constexpr unsigned kPoolOffBit = 31;
constexpr u64 kLargeRequest = 0x200000;
constexpr u64 kEndSlack = 0x10000;
constexpr u64 kLargestRange = 0x800000;
constexpr u64 kRecentMs = 100;
constexpr u64 kWindowSpacingMs = 80;
constexpr u32 kWindowsNeeded = 6;
constexpr u64 kLargestPrivate = 0x400000;
constexpr u64 kMirrorAlignment = 64;
// An epoch no frame count matches, so the next covered request builds a new mirror.
constexpr u64 kNoEpoch = ~u64{0};

u64 AbsDiff(u64 a, u64 b) {
    return a > b ? a - b : b - a;
}

} // namespace

bool BufferCache::ServePinned(VAddr address, u32 size, bool has_sync, VAddr sync_address,
                              u64 sync_size, std::pair<const Buffer*, u64>& result) {
    // With the pool off, every pinned range is unpinned and the list, candidates included, is
    // emptied on each call.
    if (runtime_optimization_disabled(kPoolOffBit)) {
        for (const PinnedRange& p : pinned_ranges) {
            if (p.pinned) {
                tracker.UnpinRegion(p.base, p.size);
                VtStats::pinned_ranges.fetch_sub(1, std::memory_order_relaxed);
                std::printf("Pinned vertex pool: %#llx released (toggle)\n",
                            static_cast<unsigned long long>(p.base));
            }
        }
        pinned_ranges.clear();
        return false;
    }
    // s and n are the sync range when one is given, otherwise the draw range itself.
    const VAddr s = has_sync ? sync_address : address;
    const u64 n = has_sync ? sync_size : size;
    const VAddr s_end = s + n;
    const VAddr end = address + size;
    // Only large requests that carry a sync range can create, promote or grow ranges.
    const bool large = has_sync && size >= kLargeRequest;
    const u64 now = TrackClock::NowMs1();

    // Recency: a range faults recently when one of its regions saw a counted write fault
    // within the last 100 ms.
    auto faults_recently = [&](VAddr base, u64 length) {
        const u64 first = base >> MemoryTracker::RegionBits;
        // A zero length is treated as one byte, and region indices past NumRegions or regions
        // without a manager are skipped.
        const u64 last = (base + std::max<u64>(length, 1) - 1) >> MemoryTracker::RegionBits;
        for (u64 index = first; index <= last && index < MemoryTracker::NumRegions; ++index) {
            const RegionManager* region = tracker.GetRegion(index);
            if (region == nullptr) {
                continue;
            }
            const u64 stamp = region->LastFaultTime();
            // A stamp of 0 means the region never saw a counted fault.
            if (stamp != 0 && now - stamp <= kRecentMs) {
                return true;
            }
        }
        return false;
    };

    PinnedRange* pinned = nullptr;
    for (PinnedRange& p : pinned_ranges) {
        // Prefers a pinned range that contains the sync range; failing that, it takes the last one
        // that overlaps it.
        if (!p.pinned || !(p.base < s_end && s < p.base + p.size)) {
            continue;
        }
        if (s >= p.base && s_end <= p.base + p.size) {
            pinned = &p;
            break;
        }
        pinned = &p; // the last overlapping one, unless one contains the range
    }

    if (pinned == nullptr) {
        if (!large) {
            return false;
        }
        PinnedRange* candidate = nullptr;
        for (PinnedRange& p : pinned_ranges) {
            // A candidate is an unpinned range that overlaps the request and ends within 64 KiB of
            // its end. For example, 0x100000 + 0x300000 ends at 0x400000 and matches a request
            // ending at 0x408000.
            if (!p.pinned && AbsDiff(p.base + p.size, end) <= kEndSlack && p.base < end &&
                address < p.base + p.size) {
                candidate = &p;
                break;
            }
        }
        if (candidate == nullptr) {
            if (!faults_recently(address, size)) {
                return false;
            }
            // The list holds at most eight entries. To make room it evicts the unpinned entry with
            // the oldest last_window, and if all eight are pinned it records nothing.
            if (pinned_ranges.size() == 8) {
                auto victim = pinned_ranges.end();
                for (auto it = pinned_ranges.begin(); it != pinned_ranges.end(); ++it) {
                    if (!it->pinned &&
                        (victim == pinned_ranges.end() || it->last_window < victim->last_window)) {
                        victim = it;
                    }
                }
                if (victim == pinned_ranges.end()) {
                    return false;
                }
                pinned_ranges.erase(victim);
            }
            // A new unpinned candidate starts its count here, and this request is not served from
            // the pool.
            pinned_ranges.push_back(PinnedRange{address, size, now, 1, false, kNoEpoch, 0, 0, 0});
            return false;
        }
        PinnedRange& c = *candidate;
        const VAddr lo = std::min(address, c.base);
        const VAddr hi = std::max(end, c.base + c.size);
        // The candidate absorbs the request only while the merged span stays within 8 MiB.
        if (hi - lo <= kLargestRange) {
            c.base = lo;
            c.size = hi - lo;
        }
        if (c.size == 0 || !faults_recently(c.base, c.size)) {
            c.windows = 0;
            return false;
        }
        // Windows count at most once per 80 ms. Since a candidate starts at one, reaching six
        // takes at least 5 × 80 = 400 ms of steady faulting.
        if (now - c.last_window >= kWindowSpacingMs) {
            ++c.windows;
            c.last_window = now;
        }
        if (c.windows < kWindowsNeeded) {
            return false;
        }
        // A range the GPU has modified is not pinned, and its count starts over.
        if (IsRegionGpuModified(c.base, c.size)) {
            c.windows = 0;
            return false;
        }
        tracker.PinRegion(c.base, c.size);
        c.pinned = true;
        VtStats::pinned_ranges.fetch_add(1, std::memory_order_relaxed);
        std::printf(
            "Pinned vertex pool: %#llx + %llu bytes (faulting for %u windows; %llu pages "
            "pinned)\n",
            static_cast<unsigned long long>(c.base), static_cast<unsigned long long>(c.size),
            c.windows,
            static_cast<unsigned long long>(VtStats::pinned_pages.load(std::memory_order_relaxed)));
        pinned = &c;
    }

    PinnedRange& p = *pinned;
    // Covered means the sync range lies inside the pinned range and the draw address is not below
    // its base.
    bool covered = s >= p.base && s_end <= p.base + p.size && address >= p.base;
    if (!covered && large) {
        const VAddr lo = std::min(address, p.base);
        const VAddr hi = std::max(end, p.base + p.size);
        if (AbsDiff(p.base + p.size, end) <= kEndSlack && p.base < end &&
            address < p.base + p.size && hi - lo <= kLargestRange &&
            !IsRegionGpuModified(lo, hi - lo)) {
            tracker.PinRegion(lo, hi - lo);
            p.base = lo;
            p.size = hi - lo;
            // Clearing the epoch makes the grown range get a fresh mirror of its new size.
            p.epoch = kNoEpoch;
            std::printf("Pinned vertex pool: grown to %#llx + %llu bytes (%llu pages pinned)\n",
                        static_cast<unsigned long long>(lo),
                        static_cast<unsigned long long>(hi - lo),
                        static_cast<unsigned long long>(
                            VtStats::pinned_pages.load(std::memory_order_relaxed)));
            covered = s >= lo && s_end <= hi;
        }
    }

    if (covered) {
        const u64 frame = VtStats::guest_flips.load(std::memory_order_relaxed);
        bool mirrored = true;
        // One mirror is built per guest frame (guest_flips). A new frame maps the whole range
        // again and resets the copied window [low, high) to the empty [s, s).
        if (p.epoch != frame) {
            const auto [pointer, offset] = stream_buffer.Map(p.size, kMirrorAlignment, true);
            if (pointer == nullptr) {
                mirrored = false;
            } else {
                stream_buffer.Commit();
                p.epoch = frame;
                p.mirror_offset = offset;
                p.low = p.high = s;
                VtStats::pinned_mirrors.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (mirrored) {
            u8* const mirror = stream_buffer.MappedData() + p.mirror_offset;
            auto copy_in = [&](VAddr from, VAddr to) {
                memory->CopySparseMemory(from, mirror + (from - p.base), to - from);
                stream_buffer.Flush(p.mirror_offset + (from - p.base), to - from);
                ReportUpload(from, to - from);
                VtStats::pinned_copies.fetch_add(1, std::memory_order_relaxed);
                VtStats::pinned_copy_bytes.fetch_add(to - from, std::memory_order_relaxed);
            };
            // The copied window only grows, and only the missing ends are copied. For example,
            // with low = high = 0x1000, a request for 0x800 to 0x1800 copies 0x800–0x1000 and then
            // 0x1000–0x1800.
            if (s < p.low) {
                copy_in(s, p.low);
                p.low = s;
            }
            if (p.high < s_end) {
                copy_in(p.high, s_end);
                p.high = s_end;
            }
            // The buffer offset of the draw address inside the mirror.
            result = {&stream_buffer, p.mirror_offset + (address - p.base)};
            return true;
        }
    }

    // A private copy of the sync range.
    if (n > kLargestPrivate) {
        VtStats::pinned_full_uploads.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // The result offset must equal the sync data's offset minus diff, so the mapping must leave at
    // least diff bytes before it. For example, diff 0x100 with offset 0x40 gives pad 0xC0 and a
    // remap of n + 0xC0; after two failed remaps the request falls back.
    const u64 diff = s - address;
    u64 pad = 0;
    auto mapping = stream_buffer.Map(n, kMirrorAlignment, true);
    for (int again = 0; mapping.first != nullptr && mapping.second + pad < diff; ++again) {
        if (again == 2) {
            mapping = {nullptr, 0};
            break;
        }
        pad = diff - mapping.second;
        mapping = stream_buffer.Map(n + pad, kMirrorAlignment, true);
    }
    if (mapping.first == nullptr) {
        VtStats::pinned_full_uploads.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // The sync range is copied pad bytes into the mapping, and the result points diff bytes
    // earlier, so that the draw address maps onto it.
    memory->CopySparseMemory(s, mapping.first + pad, n);
    stream_buffer.Commit();
    VtStats::pinned_private.fetch_add(1, std::memory_order_relaxed);
    VtStats::pinned_copy_bytes.fetch_add(n, std::memory_order_relaxed);
    result = {&stream_buffer, mapping.second + pad - diff};
    return true;
}

void BufferCache::UnpinMemory(VAddr address, u64 size) {
    const VAddr end = address + size;
    // Every range that overlaps the span is erased, candidates included, but only pinned ones are
    // unpinned in the tracker.
    for (auto it = pinned_ranges.begin(); it != pinned_ranges.end();) {
        if (!(it->base < end && address < it->base + it->size)) {
            ++it;
            continue;
        }
        if (it->pinned) {
            tracker.UnpinRegion(it->base, it->size);
            VtStats::pinned_ranges.fetch_sub(1, std::memory_order_relaxed);
            std::printf("Pinned vertex pool: %#llx released (unmapped)\n",
                        static_cast<unsigned long long>(it->base));
        }
        it = pinned_ranges.erase(it);
    }
}

} // namespace VideoCore
