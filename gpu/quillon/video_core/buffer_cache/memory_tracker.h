#pragma once

// The buffer cache's state of guest memory in 4 MiB regions of 1024 pages: which pages the CPU
// changed since their last upload (CPU-modified), which the GPU wrote and the CPU has not read
// back (GPU-modified), and the working sets that save write faults (write windows, hot pages,
// pinned pages). Each region turns its state changes into watch changes of the page manager:
//   - a page that is not CPU-modified carries one write watcher of its region;
//   - in precise readback mode (2) a GPU-modified page carries the read watch.
// Each region's spin lock guards its fields and is taken before any page-manager lock.
// Masks that other threads read without the lock (CPU-modified, GPU-modified) are stored with
// relaxed atomic word stores, and the region table is published with release stores.

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bit_array.h"
#include "common/spin_lock.h"
#include "common/types.h"

namespace VideoCore {

class PageManager;

/// Hot pages: VT_HOT_PAGES begins with "1" (read once; tests may force it) and bit 15 of the
/// disabled-optimizations mask is clear.
bool HotPagesEnabled();
/// Forces the switch (-1 restores VT_HOT_PAGES).
void SetHotPagesForTesting(int enabled);

class RegionManager {
public:
    using Bits = Common::BitArray<1024>;
    static constexpr u64 NumPages = 1024;
    static constexpr u32 PageBits = 12;
    static constexpr u64 PageSize = 1ull << PageBits;
    static constexpr u64 Size = NumPages << PageBits;

    enum class Type { CPU, GPU };

    /// Receives each collected upload piece: guest address and length.
    using AppendFn = void (*)(void* context, VAddr address, u64 length);

    RegionManager() = default;
    void Init(PageManager* page_manager_, VAddr base_);

    /// Page range [start, end) of the part of a step inside this region: every page the range
    /// touches. Empty (start == end) when nothing lies inside.
    std::pair<u64, u64> PageRange(VAddr address, u64 size) const;
    /// The whole pages of the range (pinning).
    std::pair<u64, u64> WholePageRange(VAddr address, u64 size) const;

    // ---- Operations that need the lock held ----

    void ChangeRegionState(Type type, bool set, VAddr address, u64 size);
    void Pin(VAddr address, u64 size);
    void Unpin(VAddr address, u64 size);
    void ExtendWriteFault(VAddr address, u64 size);
    /// The upload step: clears the CPU-modified pages of the part, protects them again and
    /// hands each run of them to `append`. Takes the lock itself; with `is_written` it returns
    /// with the lock still held (the caller marks the part GPU-modified, then unlocks).
    /// Returns whether the lock was taken.
    bool UploadStep(VAddr address, u64 size, bool is_written, AppendFn append, void* context);
    /// Calls fn for each run of GPU-modified pages of the part; state unchanged.
    template <typename F>
    void ForEachGpuModifiedRun(VAddr address, u64 size, F&& f) const {
        const auto [s, e] = PageRange(address, size);
        if (s >= e) {
            return;
        }
        (gpu_modified & Bits::Span(s, e)).ForEachRange([&](std::size_t a, std::size_t b) {
            f(base + (a << PageBits), (b - a) << PageBits);
        });
    }

    // ---- Lock-free reads ----

    bool IsCpuModified(VAddr address, u64 size) const;
    bool IsGpuModified(VAddr address, u64 size) const;
    u64 LastFaultTime() const {
        return last_fault_time.load(std::memory_order_relaxed);
    }

    // ---- Reads for checks (lock held, or no concurrent writer) ----

    const Bits& CpuModified() const {
        return cpu_modified;
    }
    const Bits& GpuModified() const {
        return gpu_modified;
    }
    const Bits& Writeable() const {
        return writeable;
    }
    const Bits& Readable() const {
        return readable;
    }
    const Bits& Pinned() const {
        return pinned;
    }
    const Bits& Hot() const {
        return hot;
    }
    const Bits& Window() const {
        return window;
    }
    const Bits& Reprotected() const {
        return reprotected_window;
    }
    u32 PinnedCount() const {
        return pinned_count;
    }
    u32 HotCount() const {
        return hot_count;
    }
    u32 WindowCount() const {
        return window_count;
    }
    u32 ReprotectedCount() const {
        return reprotected_count;
    }
    u64 GpuWriteSequence() const {
        return gpu_write_seq;
    }
    VAddr Base() const {
        return base;
    }

    Common::SpinLock lock;

private:
    void CountWriteFaults(u64 start, u64 end);
    void KeepHotPagesModified(u64 start, u64 end);
    void KeepPinnedModified(u64 start, u64 end);
    void NoteWindowReprotect(const Bits& uploaded, u64 start, u64 end);
    /// Brings the region's write watchers in line with CPU-modified: watchers leave pages that
    /// became CPU-modified and come back to pages that stopped being so (two separate sets).
    void UpdateWriteProtection();
    /// In readback mode 2 the same for the read watches and GPU-modified.
    void UpdateReadProtection();
    void SetCpu(const Bits& value) {
        cpu_modified.StoreRelaxed(value);
    }
    void SetGpu(const Bits& value) {
        gpu_modified.StoreRelaxed(value);
    }

    std::array<u8, NumPages> fault_counters{};
    Bits pinned{};
    u32 pinned_count = 0;
    Bits window{};
    Bits reprotected_window{};
    u32 window_count = 0;
    u32 reprotected_count = 0;
    u64 window_open_time = 0;
    u64 window_frame = 0;
    u8 uploading_for_write = 0;
    std::atomic<u64> last_fault_time{0};
    Bits hot{};
    u32 hot_count = 0;
    u64 hot_since = 0;
    PageManager* page_manager = nullptr;
    VAddr base = 0;
    Bits cpu_modified = Bits::AllOnes();
    Bits gpu_modified{};
    u64 gpu_write_seq = 0;
    Bits writeable = Bits::AllOnes();
    Bits readable = Bits::AllOnes();
};

class MemoryTracker {
public:
    static constexpr u32 RegionBits = 22;
    static constexpr u64 RegionSize = 1ull << RegionBits;
    static constexpr u64 AddressLimit = 1ull << 40;
    static constexpr u64 NumRegions = AddressLimit >> RegionBits;
    static constexpr u64 RegionsPerBlock = 32;

    explicit MemoryTracker(PageManager& page_manager);
    ~MemoryTracker();

    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    void MarkRegionAsCpuModified(VAddr address, u64 size);
    void UnmarkRegionAsGpuModified(VAddr address, u64 size);
    bool TryUnmarkRegionAsGpuModified(VAddr address, u64 size, u64 sequence);
    u64 GpuWriteSeq(VAddr address, u64 size);
    /// Creates missing regions (a new region is all CPU-modified); no lock taken.
    bool IsRegionCpuModified(VAddr address, u64 size);
    /// No region is created and no lock taken; false for size 0.
    bool IsRegionGpuModified(VAddr address, u64 size) const;
    void PinRegion(VAddr address, u64 size);
    void UnpinRegion(VAddr address, u64 size);
    void ExtendWriteFault(VAddr address, u64 size);
    /// Runs the upload step over every region of the range (created when missing). With
    /// `is_written` each region's lock stays held (see RegionManager::UploadStep); the caller
    /// marks the range and releases them with FinishWrittenUpload.
    void ForEachUploadRange(VAddr address, u64 size, bool is_written,
                            RegionManager::AppendFn append, void* context);
    /// Marks the range GPU-modified and releases the locks ForEachUploadRange left held.
    void FinishWrittenUpload(VAddr address, u64 size);
    /// Calls fn(address, length) for each run of GPU-modified pages of existing regions, each
    /// region under its lock; state unchanged.
    template <typename F>
    void ForEachDownloadRange(VAddr address, u64 size, F&& f) {
        ForEachRegion(address, size, false, [&](RegionManager& region, VAddr a, u64 s) {
            std::scoped_lock guard{region.lock};
            region.ForEachGpuModifiedRun(a, s, f);
        });
    }

    /// The region of an index (null while it does not exist); lock-free.
    RegionManager* GetRegion(u64 index) const {
        return std::atomic_ref<RegionManager*>(regions[index]).load(std::memory_order_acquire);
    }
    /// Makes region `index` exist (serialised by a mutex, published with a release store).
    RegionManager* CreateRegion(u64 index);

    /// Calls f(region, part address, part size) for every region that overlaps the range, in
    /// ascending order; missing regions are created when `create`, skipped otherwise. The
    /// range is clipped at 2^40.
    template <typename F>
    void ForEachRegion(VAddr address, u64 size, bool create, F&& f) const {
        if (size == 0 || address >= AddressLimit) {
            return;
        }
        VAddr end = address + size;
        if (end > AddressLimit || end < address) {
            end = AddressLimit;
        }
        for (VAddr at = address; at < end;) {
            const u64 index = at >> RegionBits;
            const VAddr part_end = std::min(end, (index + 1) << RegionBits);
            RegionManager* region = GetRegion(index);
            if (region == nullptr && create) {
                region = const_cast<MemoryTracker*>(this)->CreateRegion(index);
            }
            if (region != nullptr) {
                if constexpr (std::is_same_v<decltype(f(*region, at, part_end - at)), bool>) {
                    if (f(*region, at, part_end - at)) {
                        return;
                    }
                } else {
                    f(*region, at, part_end - at);
                }
            }
            at = part_end;
        }
    }

    PageManager& GetPageManager() const {
        return page_manager;
    }

private:
    PageManager& page_manager;
    std::deque<std::unique_ptr<RegionManager[]>> storage;
    std::vector<RegionManager*> free_list;
    RegionManager** regions = nullptr; // NumRegions entries in zero-filled memory
    std::mutex create_mutex;
};

} // namespace VideoCore
