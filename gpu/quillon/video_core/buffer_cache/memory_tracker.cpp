/*
 * Implements the per-region page state and the sparse region table behind the buffer cache's
 * memory tracking. MemoryTracker keeps a table of 262144 region pointers covering 2^40 bytes,
 * fills it lazily from blocks of 32 RegionManagers, and splits each request into per-region parts
 * with ForEachRegion. Each RegionManager updates its CPU-modified and GPU-modified masks and turns
 * the changes into page-manager watch updates. A written upload is done in two calls:
 * ForEachUploadRange leaves each touched region locked, and FinishWrittenUpload marks those
 * regions GPU-modified and unlocks them.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/page_manager.h"

namespace VideoCore {

namespace {

constexpr unsigned kNoProtectSkipBit =
    2;                                  ///< Set: an upload step with nothing pending still updates.
constexpr unsigned kNoPreCheckBit = 6;  ///< Set: no lock-free pre-check of upload steps.
constexpr unsigned kNoHotPagesBit = 15; ///< Set: the hot-page rule is off.
// 20 s in nanoseconds, measured from hot_since, which is set when the first page of an empty hot
// set becomes hot.
constexpr u64 kHotWindowNs = 20'000'000'000ull;

// -1 means no override; 0 or 1 forces the hot-page rule off or on.
std::atomic<int> g_hot_override{-1};

using Bits = RegionManager::Bits;

} // namespace

bool HotPagesEnabled() {
    // The environment is read only on the first call, so later changes to VT_HOT_PAGES have no
    // effect.
    static const bool from_env = [] {
        const char* v = std::getenv("VT_HOT_PAGES");
        return v != nullptr && v[0] == '1';
    }();
    const int forced = g_hot_override.load(std::memory_order_relaxed);
    // An override of 0 turns the rule off even when VT_HOT_PAGES is 1, and bit 15 turns it off in
    // every case.
    const bool on = forced >= 0 ? forced != 0 : from_env;
    return on && !runtime_optimization_disabled(kNoHotPagesBit);
}

void SetHotPagesForTesting(int enabled) {
    g_hot_override.store(enabled, std::memory_order_relaxed);
}

// RegionManager

void RegionManager::Init(PageManager* page_manager_, VAddr base_) {
    page_manager = page_manager_;
    base = base_;
}

std::pair<u64, u64> RegionManager::PageRange(VAddr address, u64 size) const {
    // A signed offset lets a part start below base. Example: base 0x400000, address 0x3FF000, size
    // 0x2000 gives offset -0x1000, start 0, end (0x1000+0xFFF)>>12 = 1, so the result is pages
    // {0,1}.
    const s64 offset = static_cast<s64>(address - base);
    if (offset >= static_cast<s64>(Size)) {
        return {0, 0};
    }
    const u64 start = static_cast<u64>(std::max<s64>(offset, 0)) >> PageBits;
    const s64 end_offset = offset + static_cast<s64>(size);
    const u64 end = std::min<u64>(
        (static_cast<u64>(std::max<s64>(end_offset, 0)) + PageSize - 1) >> PageBits, NumPages);
    if (end <= start) {
        return {0, 0};
    }
    return {start, end};
}

// Rounds inward, unlike PageRange. Example: offset 0x800, size 0x2000 gives start
// (0x800+0xFFF)>>12 = 1 and end 0x2800>>12 = 2, so only page 1 is counted; a part that covers no
// whole page is empty.
std::pair<u64, u64> RegionManager::WholePageRange(VAddr address, u64 size) const {
    const s64 offset = static_cast<s64>(address - base);
    if (offset > static_cast<s64>(Size - PageSize)) {
        return {0, 0};
    }
    const u64 start = (static_cast<u64>(std::max<s64>(offset, 0)) + PageSize - 1) >> PageBits;
    const s64 end_offset = offset + static_cast<s64>(size);
    const u64 end =
        std::min<u64>(static_cast<u64>(std::max<s64>(end_offset, 0)) >> PageBits, NumPages);
    if (end <= start) {
        return {0, 0};
    }
    return {start, end};
}

void RegionManager::UpdateWriteProtection() {
    // Both differences must be taken before writeable is overwritten, because writeable records
    // which pages still carry a watcher.
    const Bits released = cpu_modified & ~writeable; // newly CPU-modified: watcher goes
    const Bits watched = writeable & ~cpu_modified;  // clean again: watcher comes back
    writeable = cpu_modified;
    if (released.Any()) {
        page_manager->UpdatePageWatchersForRegion<false, false>(base, released);
    }
    if (watched.Any()) {
        page_manager->UpdatePageWatchersForRegion<true, false>(base, watched);
    }
}

void RegionManager::UpdateReadProtection() {
    if (ReadbacksMode() != 2) {
        return;
    }
    // Afterwards readable is the complement of gpu_modified, so watch holds pages that just became
    // GPU-modified and release holds pages that stopped being so.
    const Bits watch = readable & gpu_modified;
    const Bits release = ~readable & ~gpu_modified;
    readable = ~gpu_modified;
    if (release.Any()) {
        page_manager->UpdatePageWatchersForRegion<false, true>(base, release);
    }
    if (watch.Any()) {
        page_manager->UpdatePageWatchersForRegion<true, true>(base, watch);
    }
}

// Called before cpu_modified is set. Pages in the span that are not yet writeable are the clean,
// watched pages that this marking would have faulted.
void RegionManager::CountWriteFaults(u64 start, u64 end) {
    const Bits span = Bits::Span(start, end);
    if (pinned_count != 0) {
        const std::size_t n = (span & writeable & pinned).Count();
        if (n != 0) {
            VtStats::pinned_invalidations.fetch_add(n, std::memory_order_relaxed);
        }
    }
    const Bits faulted = span & ~writeable;
    if (faulted.None()) {
        return;
    }
    const bool hot_rule = HotPagesEnabled();
    faulted.ForEachRange([&](std::size_t a, std::size_t b) {
        for (std::size_t p = a; p < b; ++p) {
            VtStats::tracker_faults.fetch_add(1, std::memory_order_relaxed);
            if (VtStats::in_write_fault == 0) {
                VtStats::marks_without_fault.fetch_add(1, std::memory_order_relaxed);
            }
            // A page that faults again after its window upload reprotected it leaves the
            // reprotected set. It is counted as a refault only when no guest flip has happened
            // since the window opened.
            if (reprotected_count != 0 && reprotected_window.Get(p)) {
                reprotected_window.Clear(p);
                --reprotected_count;
                if (VtStats::guest_flips.load(std::memory_order_relaxed) == window_frame) {
                    VtStats::write_window_refaults.fetch_add(1, std::memory_order_relaxed);
                }
            }
            last_fault_time.store(TrackClock::NowMs1(), std::memory_order_relaxed);
            // Each fault on a page that is not GPU-modified raises its counter up to 2. The third
            // such fault makes the page hot; for example, counters go 0→1, 1→2, and then the page
            // is set hot.
            if (hot_rule && !gpu_modified.Get(p)) {
                if (fault_counters[p] < 2) {
                    ++fault_counters[p];
                } else if (!hot.Get(p)) {
                    if (hot_count == 0) {
                        hot_since = TrackClock::NowNs();
                    }
                    hot.Set(p);
                    ++hot_count;
                    VtStats::hot_pages.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    });
}

void RegionManager::ChangeRegionState(Type type, bool set, VAddr address, u64 size) {
    const auto [s, e] = PageRange(address, size);
    if (s >= e) {
        return;
    }
    const Bits span = Bits::Span(s, e);
    if (type == Type::CPU) {
        if (set) {
            // Faults are counted before SetCpu and UpdateWriteProtection change writeable, because
            // the count reads the old writeable mask.
            CountWriteFaults(s, e);
            SetCpu(cpu_modified | span);
            const std::size_t both = (span & gpu_modified).Count();
            if (both != 0) {
                VtStats::cpu_gpu_both_pages.fetch_add(both, std::memory_order_relaxed);
            }
        } else {
            SetCpu(cpu_modified & ~span);
        }
        UpdateWriteProtection();
    } else {
        if (set) {
            // Each GPU marking raises the sequence that TryUnmarkRegionAsGpuModified compares
            // against.
            ++gpu_write_seq;
            SetGpu(gpu_modified | span);
        } else {
            SetGpu(gpu_modified & ~span);
        }
        UpdateReadProtection();
    }
}

// Runs during an upload step after the span was cleared. While the 20 s window lasts, it marks hot
// pages CPU-modified again so they stay unwatched. After the window, or with the rule off, all hot
// state is reset. Written uploads skip this step.
void RegionManager::KeepHotPagesModified(u64 start, u64 end) {
    if (hot_count == 0 || uploading_for_write != 0) {
        return;
    }
    if (HotPagesEnabled() && TrackClock::NowNs() - hot_since <= kHotWindowNs) {
        SetCpu(cpu_modified | (hot & Bits::Span(start, end) & ~gpu_modified));
        return;
    }
    VtStats::hot_pages.fetch_sub(hot_count, std::memory_order_relaxed);
    fault_counters.fill(0);
    hot.Fill(false);
    hot_count = 0;
}

// Pinned, non-GPU-modified pages in the span stay CPU-modified across upload steps, so they never
// get their write watcher back; written uploads skip this.
void RegionManager::KeepPinnedModified(u64 start, u64 end) {
    if (pinned_count == 0 || uploading_for_write != 0) {
        return;
    }
    const Bits keep = pinned & Bits::Span(start, end) & ~gpu_modified;
    if (keep.None()) {
        return;
    }
    SetCpu(cpu_modified | keep);
    VtStats::pinned_upload_pages.fetch_add(keep.Count(), std::memory_order_relaxed);
}

// Window pages that this step uploaded and reprotected move to reprotected_window. They count as
// early when fewer than 3 NowMs1 ticks have passed since the window opened.
void RegionManager::NoteWindowReprotect(const Bits& uploaded, u64 start, u64 end) {
    const Bits r = window & uploaded & Bits::Span(start, end);
    if (r.None()) {
        return;
    }
    const u32 n = static_cast<u32>(r.Count());
    window &= ~r;
    window_count -= std::min(n, window_count);
    reprotected_window |= r;
    reprotected_count += n;
    VtStats::write_window_reprotected.fetch_add(n, std::memory_order_relaxed);
    if (TrackClock::NowMs1() - window_open_time < 3) {
        VtStats::write_window_early.fetch_add(n, std::memory_order_relaxed);
    }
}

void RegionManager::Pin(VAddr address, u64 size) {
    const auto [s, e] = WholePageRange(address, size);
    if (s >= e) {
        return;
    }
    // Only whole pages that are neither already pinned nor GPU-modified are pinned. They are
    // marked CPU-modified at once, so their watchers are dropped.
    const Bits fresh = Bits::Span(s, e) & ~pinned & ~gpu_modified;
    if (fresh.None()) {
        return;
    }
    const u32 n = static_cast<u32>(fresh.Count());
    pinned |= fresh;
    pinned_count += n;
    VtStats::pinned_pages.fetch_add(n, std::memory_order_relaxed);
    SetCpu(cpu_modified | fresh);
    UpdateWriteProtection();
}

void RegionManager::Unpin(VAddr address, u64 size) {
    // Uses the outward page range, so any page the range touches is unpinned. The page stays
    // CPU-modified until the next upload step clears it and restores its watcher.
    const auto [s, e] = PageRange(address, size);
    if (s >= e) {
        return;
    }
    const Bits gone = pinned & Bits::Span(s, e);
    if (gone.None()) {
        return;
    }
    const u32 n = static_cast<u32>(gone.Count());
    pinned &= ~gone;
    pinned_count -= std::min(n, pinned_count);
    VtStats::pinned_pages.fetch_sub(n, std::memory_order_relaxed);
}

void RegionManager::ExtendWriteFault(VAddr address, u64 size) {
    const auto [s, e] = PageRange(address, size);
    if (s >= e) {
        return;
    }
    // Opens a write window: watched pages that are not GPU-modified become CPU-modified before
    // they fault. A page reopened here leaves reprotected_window, so it is not counted as a
    // refault.
    const Bits pages = Bits::Span(s, e) & ~gpu_modified & ~writeable;
    if (pages.None()) {
        return;
    }
    const u32 n = static_cast<u32>(pages.Count());
    if (reprotected_count != 0) {
        const Bits again = pages & reprotected_window;
        const u32 k = static_cast<u32>(again.Count());
        reprotected_window &= ~again;
        reprotected_count -= std::min(k, reprotected_count);
    }
    window |= pages;
    window_count += n;
    window_open_time = TrackClock::NowMs1();
    window_frame = VtStats::guest_flips.load(std::memory_order_relaxed);
    VtStats::write_window_opens.fetch_add(1, std::memory_order_relaxed);
    VtStats::write_window_pages.fetch_add(n, std::memory_order_relaxed);
    SetCpu(cpu_modified | pages);
    UpdateWriteProtection();
}

bool RegionManager::UploadStep(VAddr address, u64 size, bool is_written, AppendFn append,
                               void* context) {
    const auto [s, e] = PageRange(address, size);
    if (s >= e) {
        return false;
    }
    // A lock-free shortcut for read-only steps. A written step always takes the lock, because its
    // caller must mark the part GPU-modified and then unlock it.
    if (!is_written && !runtime_optimization_disabled(kNoPreCheckBit) &&
        !cpu_modified.AnyInRangeRelaxed(s, e)) {
        return false;
    }
    lock.lock();
    // Makes KeepHotPagesModified and KeepPinnedModified do nothing for this step.
    uploading_for_write = is_written ? 1 : 0;
    const Bits span = Bits::Span(s, e);
    // pending is taken before hot and pinned pages are re-marked. Those pages are still appended,
    // but they stay CPU-modified and are uploaded again on the next step.
    const Bits pending = cpu_modified & span;
    // With bit 2 set, the step runs even when nothing is pending; append then receives no ranges.
    if (pending.Any() || runtime_optimization_disabled(kNoProtectSkipBit)) {
        SetCpu(cpu_modified & ~span);
        if (window_count != 0) {
            NoteWindowReprotect(pending, s, e);
        }
        KeepHotPagesModified(s, e);
        KeepPinnedModified(s, e);
        UpdateWriteProtection();
        pending.ForEachRange([&](std::size_t a, std::size_t b) {
            append(context, base + (a << PageBits), (b - a) << PageBits);
        });
    }
    uploading_for_write = 0;
    // For a written step the lock stays held until FinishWrittenUpload.
    if (!is_written) {
        lock.unlock();
    }
    return true;
}

bool RegionManager::IsCpuModified(VAddr address, u64 size) const {
    const auto [s, e] = PageRange(address, size);
    return s < e && cpu_modified.AnyInRangeRelaxed(s, e);
}

bool RegionManager::IsGpuModified(VAddr address, u64 size) const {
    const auto [s, e] = PageRange(address, size);
    return s < e && gpu_modified.AnyInRangeRelaxed(s, e);
}

// MemoryTracker

MemoryTracker::MemoryTracker(PageManager& page_manager_) : page_manager{page_manager_} {
    // 2^40 >> 22 = 262144 pointers (2 MiB) of anonymous zero-filled memory, so a region that has
    // not been created reads as null.
    void* table = mmap(nullptr, NumRegions * sizeof(RegionManager*), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) {
        throw std::bad_alloc{};
    }
    regions = static_cast<RegionManager**>(table);
}

MemoryTracker::~MemoryTracker() {
    // Page protections are left as they are.
    munmap(regions, NumRegions * sizeof(RegionManager*));
}

RegionManager* MemoryTracker::CreateRegion(u64 index) {
    std::scoped_lock guard{create_mutex};
    // Checked again under the mutex, so when two threads race, only one creates the region.
    if (RegionManager* existing = GetRegion(index)) {
        return existing;
    }
    if (free_list.empty()) {
        auto block = std::make_unique<RegionManager[]>(RegionsPerBlock);
        for (u64 i = 0; i < RegionsPerBlock; ++i) {
            block[i].Init(&page_manager, 0);
        }
        // Blocks are pushed in reverse so free_list.back() hands out block[0] first. The blocks
        // live in storage until the tracker is destroyed, and regions are never given back.
        for (u64 i = RegionsPerBlock; i-- > 0;) {
            free_list.push_back(&block[i]);
        }
        storage.push_back(std::move(block));
    }
    RegionManager* region = free_list.back();
    free_list.pop_back();
    region->Init(&page_manager, index << RegionBits);
    // Pairs with the acquire load in GetRegion, so a reader that sees the pointer also sees the
    // Init above.
    std::atomic_ref<RegionManager*>(regions[index]).store(region, std::memory_order_release);
    return region;
}

void MemoryTracker::MarkRegionAsCpuModified(VAddr address, u64 size) {
    ForEachRegion(address, size, false, [](RegionManager& region, VAddr a, u64 s) {
        std::scoped_lock guard{region.lock};
        region.ChangeRegionState(RegionManager::Type::CPU, true, a, s);
    });
}

void MemoryTracker::UnmarkRegionAsGpuModified(VAddr address, u64 size) {
    ForEachRegion(address, size, false, [](RegionManager& region, VAddr a, u64 s) {
        std::scoped_lock guard{region.lock};
        region.ChangeRegionState(RegionManager::Type::GPU, false, a, s);
    });
}

bool MemoryTracker::TryUnmarkRegionAsGpuModified(VAddr address, u64 size, u64 sequence) {
    bool first = true;
    bool result = false;
    ForEachRegion(address, size, false, [&](RegionManager& region, VAddr a, u64 s) {
        std::scoped_lock guard{region.lock};
        // Succeeds only when the range has exactly one existing region; any further region turns
        // the result false. The unmark is skipped if a GPU marking has raised the sequence since
        // the caller read it.
        if (!first) {
            result = false;
            return;
        }
        first = false;
        if (region.GpuWriteSequence() == sequence) {
            region.ChangeRegionState(RegionManager::Type::GPU, false, a, s);
            result = true;
        }
    });
    return result;
}

u64 MemoryTracker::GpuWriteSeq(VAddr address, u64 size) {
    u64 sum = 0;
    // Sums the sequences of the existing regions; for a range inside one region this equals the
    // value TryUnmarkRegionAsGpuModified compares.
    ForEachRegion(address, size, false, [&](RegionManager& region, VAddr, u64) {
        std::scoped_lock guard{region.lock};
        sum += region.GpuWriteSequence();
    });
    return sum;
}

bool MemoryTracker::IsRegionCpuModified(VAddr address, u64 size) {
    bool result = false;
    // Returning the result stops ForEachRegion at the first region that answers true. A newly
    // created region is all CPU-modified, so it answers true.
    ForEachRegion(address, size, true, [&](RegionManager& region, VAddr a, u64 s) {
        result = region.IsCpuModified(a, s);
        return result;
    });
    return result;
}

bool MemoryTracker::IsRegionGpuModified(VAddr address, u64 size) const {
    bool result = false;
    ForEachRegion(address, size, false, [&](RegionManager& region, VAddr a, u64 s) {
        result = region.IsGpuModified(a, s);
        return result;
    });
    return result;
}

void MemoryTracker::PinRegion(VAddr address, u64 size) {
    ForEachRegion(address, size, true, [](RegionManager& region, VAddr a, u64 s) {
        std::scoped_lock guard{region.lock};
        region.Pin(a, s);
    });
}

void MemoryTracker::UnpinRegion(VAddr address, u64 size) {
    ForEachRegion(address, size, false, [](RegionManager& region, VAddr a, u64 s) {
        std::scoped_lock guard{region.lock};
        region.Unpin(a, s);
    });
}

void MemoryTracker::ExtendWriteFault(VAddr address, u64 size) {
    ForEachRegion(address, size, false, [](RegionManager& region, VAddr a, u64 s) {
        std::scoped_lock guard{region.lock};
        region.ExtendWriteFault(a, s);
    });
}

void MemoryTracker::ForEachUploadRange(VAddr address, u64 size, bool is_written,
                                       RegionManager::AppendFn append, void* context) {
    // Regions are created here, so FinishWrittenUpload, which does not create regions, finds each
    // one the step locked; the return value of UploadStep is not needed.
    ForEachRegion(address, size, true, [&](RegionManager& region, VAddr a, u64 s) {
        region.UploadStep(a, s, is_written, append, context);
    });
}

void MemoryTracker::FinishWrittenUpload(VAddr address, u64 size) {
    ForEachRegion(address, size, false, [](RegionManager& region, VAddr a, u64 s) {
        // The same empty-range test that makes UploadStep return early without locking decides
        // that this region has no lock to release.
        if (region.PageRange(a, s).first >= region.PageRange(a, s).second) {
            return; // the upload step took no lock here
        }
        // Runs under the lock that UploadStep left held, which is why no lock is taken here.
        region.ChangeRegionState(RegionManager::Type::GPU, true, a, s);
        region.lock.unlock();
    });
}

} // namespace VideoCore
