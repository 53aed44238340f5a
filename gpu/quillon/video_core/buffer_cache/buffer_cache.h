#pragma once

// The buffer cache: the GPU's view of guest memory.
//
// The whole 40-bit guest space is mirrored in a few large buffers, the arenas: every guest
// address has one fixed offset in one arena, so any guest range is a buffer range without
// copying buffers around. Arena memory is bound (sparse) or allocated (dense) the first time a
// range is requested, and a page table of device addresses (one entry per block) lets shaders
// reach guest memory. Before the GPU uses a range, pages the CPU wrote since their last upload
// are copied in (SynchronizeMemory); ranges the GPU writes are remembered, so that their bytes
// are read back into guest memory when the game reads (precise mode) or overwrites them.
// Small read-only requests come from a stream buffer, and a pool of pinned copies serves vertex
// data the CPU rewrites every frame.
//
// Threads. The operations that change arenas, residency, pending binds, written ranges, window
// ticks and the pinned pool run on the thread that records GPU work (the GPU command thread, or
// the draw-recording thread while the command thread waits for it). Invalidations, write
// windows and readbacks also come from any guest thread that faults: such a thread records
// nothing itself; it posts the recording to the GPU command thread (AmdGpu::Liverpool::
// SendCommand, waiting form) and then waits for the GPU and writes guest memory itself. A thread
// posts only while it holds no spin lock (page manager, regions), no region lock and not the
// readback mutex, and GPU-side threads (the command thread and the recording thread) never post:
// they do the work directly. Fault threads have an alternate signal stack of 64 KiB or more
// (runtime_fault_thread_init); the page manager stops the process rather than block on a
// smaller one.
//
// Lock order (outermost first): the texture cache's mutex, a region's spin lock, the page
// manager's spin locks; the readback mutex and the second-queue mutex are never held while
// taking a region lock, and nothing is posted or waited for under them.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/buffer_cache/arena_backend.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/interval_list.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace AmdGpu {
class Liverpool;
}
namespace Core {
class MemoryManager;
}
namespace Vulkan {
class Instance;
class Scheduler;
class Runtime;
struct SubmitInfo;
} // namespace Vulkan
namespace VtCopy {
struct Item;
}

namespace VideoCore {

class FaultManager;
class PageManager;
class TextureCacheHooks;

/// How a buffer cache is built beyond what the rasterizer passes.
struct BufferCacheOptions {
    /// Null: sparse arenas when the device supports them, dense ones otherwise.
    std::shared_ptr<ArenaBackend> backend;
    /// Without a second queue in the graphics family, fast and direct readbacks go to the main
    /// (graphics) queue instead of being off.
    bool second_queue_is_main = false;
    u64 stream_buffer_size = 0x8000000;
    /// Told of guest ranges copied into GPU buffers (the frame capture); optional.
    UploadHooks* uploads = nullptr;
};

/// The window a guest write fault opens: VT_WRITE_WINDOW (enabled) or VT_FAULT_WINDOW.
struct WriteWindowChoice {
    u64 size;
    bool enabled;
};
WriteWindowChoice ChooseWriteWindow(const char* write_window, const char* fault_window);

/// Forces VT_PAGE_FIX (uploads skip bytes the GPU wrote) on or off; -1 restores the switch.
void SetPageFixForTesting(int enabled);

/// A contiguous container as a span.
template <typename C>
auto AsSpan(C& c) {
    return std::span{c.data(), c.size()};
}

class BufferCache {
public:
    static constexpr u64 READBACK_WINDOW_SIZE = 0x80000;
    static constexpr u32 ReadbackWindowBits = 19;
    static constexpr u64 WindowTicks = 1ull << 21;
    static constexpr u64 StreamBufferSize = 0x8000000;
    static constexpr u64 GdsBufferSize = 0x10000;
    static constexpr u64 SmallRequestLimit = 16384;
    static constexpr u64 AddressLimit = 1ull << 40;

    using BufferCopies = boost::container::small_vector<vk::BufferCopy, 4>;
    using DownloadCopies = boost::container::small_vector<vk::BufferCopy, 1>;

    /// Sparse binds collected for one arena buffer since the last submission.
    struct ArenaBinds {
        const Buffer* arena;
        boost::container::small_vector<vk::SparseMemoryBind, 32> binds;
    };

    /// One offloaded readback of one window (lives on the requesting thread's stack).
    struct Readback {
        VAddr window = 0;
        DownloadCopies copies;
        Vulkan::StagingBufferRef staging{};
        VAddr arena_base = 0;
        u64 write_sequence = 0;
        u64 tick = 0;
        bool conflict = false;
        s32 fast_slot = -1;
    };

    /// Busy from RecordFastReadback until its waiter has consumed the data (fast_busy).
    struct FastReadbackSlot {
        vk::CommandBuffer cmdbuf{};
        vk::Fence fence{};
    };

    struct DirectSlot {
        vk::CommandBuffer cmdbuf{};
        vk::Fence fence{};
        std::unique_ptr<Buffer> staging;
    };

    struct PinnedRange {
        VAddr base;
        u64 size;
        u64 last_window;
        u32 windows;
        bool pinned;
        u64 epoch;
        u64 mirror_offset;
        VAddr low;
        VAddr high;
    };

    using Options = BufferCacheOptions;

    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCacheHooks& texture_cache, PageManager& page_manager,
                const BufferCacheOptions& options = BufferCacheOptions{});
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // ---- Buffers, arenas and lookup ----

    /// Makes [address, address + size) usable by the GPU: the buffer and the offset of the
    /// address in it. A null buffer means the range lies outside the covered span (or at or
    /// above 2^40); the caller skips its work (the request is counted and warned about).
    std::pair<const Buffer*, u64> ObtainBuffer(VAddr address, u32 size, bool written, bool texel,
                                               VAddr sync_address, u64 sync_size);
    /// The part of [address, address + size) that one buffer can mirror: a request reaches at
    /// most to the end of the arena after the address's own (more than two arenas of a device
    /// without sparse binding are never merged into one buffer). A request cut here is warned
    /// about once. `ObtainBuffer` cuts its request so; callers that bind a range cut it first.
    u32 ClampToArenas(VAddr address, u32 size);
    /// The arena that mirrors both blocks (created or merged on demand); null outside the span.
    const Buffer* GetArena(u64 first_block, u64 last_block);
    /// Binds device memory to (sparse) or records as used (dense) every block of the range.
    void EnsureResident(const Buffer* arena, u64 first_block, u64 last_block);
    /// Submits the collected sparse binds ahead of a queue submission (the scheduler's
    /// pre-submit hook). A refused bind stops the process.
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info);
    bool IsRegionGpuModified(VAddr address, u64 size) const;
    bool IsRegionCpuModified(VAddr address, u64 size);
    /// Whether some byte of the range was obtained for writing and not yet read back.
    bool IsGpuWritten(VAddr address, u64 size) const;
    void ProcessFaultBuffer();

    // ---- Uploads and synchronisation ----

    void InvalidateMemory(VAddr address, u64 size, bool gpu_thread);
    bool SynchronizeMemory(const Buffer* buffer, VAddr address, u32 size, bool written, bool texel);
    /// Copies guest memory into staging for the collected copies (converted in place to
    /// staging-to-buffer copies); the staging buffer, null when there are none.
    const Buffer* UploadCopies(const Buffer* buffer, std::span<vk::BufferCopy> copies, u64 total,
                               bool force_backing = false);
    static void RunGuestCopy(const VtCopy::Item& item);
    void SmallGuestCopy(const VtCopy::Item& item);
    void RefreshFromGuest(VAddr address, u64 size, bool force);
    void ExtendWriteFault(VAddr fault_address);
    bool WriteWindowOff();
    std::pair<const Buffer*, u64> ObtainBufferForImage(VAddr address, u32 size);
    bool SynchronizeMemoryFromImage(const Buffer* buffer, VAddr address, u32 size);
    bool SyncImageToBuffer(VAddr address, u32 size);
    void SynchronizeDmaBuffers();

    // ---- Readbacks ----

    void ReadMemory(VAddr address, u64 size, bool invalidate, bool gpu_thread);
    bool OffloadReadback(VAddr address, u64 size, bool invalidate);
    bool TryDirectReadback(VAddr window);
    void RecordReadback(Readback& readback);
    s32 RecordFastReadback(Readback& readback, const Buffer* arena, u64 tick);
    void FinishReadback(const Readback& readback);
    void DownloadMemory(const Buffer* arena, VAddr address, u64 size);
    u64 CollectDownloads(const Buffer* arena, VAddr address, u64 size, DownloadCopies& copies);
    void MergeReadbackReturns();
    bool IsReadbackPending(VAddr address, u64 size) const;

    // ---- Pinned vertex pool ----

    bool ServePinned(VAddr address, u32 size, bool has_sync, VAddr sync_address, u64 sync_size,
                     std::pair<const Buffer*, u64>& result);
    void UnpinMemory(VAddr address, u64 size);

    // ---- What the rasterizer reaches directly ----

    StreamBuffer& GetStreamBuffer() {
        return stream_buffer;
    }
    const Buffer& GetGdsBuffer() const {
        return gds_buffer;
    }
    const Buffer& GetPageTableBuffer() const {
        return *page_table_buffer;
    }
    FaultManager& GetFaultManager() {
        return *fault_manager;
    }
    MemoryTracker& GetTracker() {
        return tracker;
    }
    /// Installed by the rasterizer: true while its draw pipe holds no queued packets.
    void SetDirectReadbackPredicate(std::function<bool()> predicate) {
        direct_predicate = std::move(predicate);
    }
    const Vulkan::Semaphore& GetSparseSemaphore() const {
        return sparse_semaphore;
    }
    u64 LastSparseValue() const {
        return sparse_counter.load(std::memory_order_relaxed);
    }

    // ---- Inspection (tests, statistics) ----

    const ArenaGeometry& Geometry() const {
        return geometry;
    }
    u64 BlockSize() const {
        return block_size;
    }
    u32 Log2BlockSize() const {
        return log2_block_size;
    }
    u64 ArenaSize() const {
        return arena_size;
    }
    u64 ArenaCount() const {
        return arena_count;
    }
    u64 TotalBlocks() const {
        return total_blocks;
    }
    const Buffer* ArenaAt(u64 index) const;
    std::size_t ArenaBufferCount() const {
        return arena_buffers.size();
    }
    const IntervalList<Backing>& ResidentBlocks() const {
        return resident;
    }
    const std::vector<ArenaBinds>& PendingBinds() const {
        return pending_binds;
    }
    u64 WindowWriteTick(VAddr address) const;
    const RangeSet& WrittenRanges() const {
        return written_ranges;
    }
    std::span<const PinnedRange> PinnedRanges() const {
        return {pinned_ranges.data(), pinned_ranges.size()};
    }
    /// Reports a guest range copied into a GPU buffer while the upload hooks are active.
    void ReportUpload(VAddr address, u64 size) {
        if (upload_hooks != nullptr && upload_hooks->State() != 0) {
            upload_hooks->Upload(address, size);
        }
    }

    bool PinnedPoolEnabled() const {
        return pinned_pool;
    }
    u64 WriteWindowSize() const {
        return write_window_size;
    }
    bool WriteWindowEnabled() const {
        return write_window_enabled;
    }
    bool ReadbackOffload() const {
        return readback_offload;
    }
    bool HasSecondQueue() const {
        return static_cast<bool>(second_queue);
    }
    void SetFastReadbackForTesting(bool on) {
        fast_readback = on;
    }
    void SetDirectReadbackForTesting(bool on) {
        direct_readback = on;
    }
    void SetReadbackOffloadForTesting(bool on) {
        readback_offload = on;
    }
    /// Runs a host command on the GPU command thread (at once without a command processor).
    void Post(Common::UniqueFunction<void> command, bool wait);

private:
    struct ImageMiss {
        VAddr address;
        u32 size;
        u64 stamp;
    };
    struct UploadCollector {
        BufferCache* cache;
        BufferCopies copies;
        u64 total = 0;
    };

    static void AppendUpload(void* context, VAddr address, u64 length);
    void SetupWriteWindow();
    void SetupReadbacks();
    void StampWrittenWindows(VAddr address, u64 size);
    bool RecentlyFaulted(VAddr address, u64 size) const;
    void MigrateDense(const Buffer* merged, const Buffer* a, const Buffer* b);
    void WritePageTable(const Buffer* arena, u64 first_block, u64 last_block_exclusive);
    u64 ImageMissStamp() const;
    void SubmitOnSecondQueue(const vk::SubmitInfo2& submit, vk::Fence fence, bool* ok);
    void EnsureFastPool();
    void EnsureDirectPool();
    void ReadbackWait(VAddr window);
    void NoteStats(VAddr address, u64 size, bool stream, u64 uploaded_before);
    void NoteSample(VAddr address, u32 size, bool written, bool texel, u64 sync_size);
    void RecordHostReadBarrier();

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    std::array<ImageMiss, 256> image_miss{};
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging;
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    TextureCacheHooks& texture_cache;
    MemoryTracker tracker;
    StreamBuffer stream_buffer;
    Buffer gds_buffer;

    // Fast readbacks.
    vk::UniqueCommandPool fast_pool;
    std::array<FastReadbackSlot, 8> fast_slots{};
    std::array<std::atomic<bool>, 8> fast_busy{};
    bool fast_readback = false;

    // Write window.
    u64 write_window_size = 0;
    bool write_window_enabled = false;
    std::string write_window_off_file;
    std::atomic<u64> write_window_last_check{0};
    std::atomic<bool> write_window_off_present{false};

    // Direct readbacks and the second queue.
    vk::Queue second_queue{};
    UploadHooks* upload_hooks = nullptr;
    bool second_is_main = false;
    std::mutex second_queue_mutex;
    vk::UniqueCommandPool direct_pool;
    std::array<DirectSlot, 8> direct_slots{};
    std::array<std::atomic<u8>, 8> direct_busy{};
    bool direct_readback = false;
    std::function<bool()> direct_predicate;

    RangeSet written_ranges;
    u64* window_ticks = nullptr; ///< WindowTicks entries in zero-filled memory.
    bool readback_offload = false;
    mutable std::mutex readback_mutex;
    std::condition_variable readback_cv;
    std::vector<VAddr> inflight_windows;
    std::vector<std::pair<VAddr, u64>> readback_returns;

    // Arenas.
    std::shared_ptr<ArenaBackend> backend;
    ArenaGeometry geometry;
    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> page_table_buffer;
    std::unique_ptr<std::atomic<const Buffer*>[]> arena_table;
    /// A request was cut to two arenas (warned once).
    std::atomic<bool> arena_clamp_warned{false};
    u32 log2_arena_size = 32;
    u64 arena_size = 1ull << 32;
    u64 arena_count = 256;
    std::deque<std::unique_ptr<Buffer>> arena_buffers;
    std::vector<vk::DeviceMemory> block_memories;
    std::vector<ArenaBinds> pending_binds;
    Vulkan::Semaphore sparse_semaphore;
    std::atomic<u64> sparse_counter{0};
    IntervalList<Backing> resident;
    boost::container::small_vector<PinnedRange, 8> pinned_ranges;
    bool pinned_pool = false;
    u32 sparse_memory_type = 0;
    u64 block_size = 0;
    u32 log2_block_size = 0;
    u64 blocks_per_arena = 0;
    u32 log2_blocks_per_arena = 0;
    u64 total_blocks = 0;
};

} // namespace VideoCore
