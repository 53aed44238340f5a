/*
 * Turns a guest address range into a range of a GPU buffer and keeps that buffer's backing and
 * contents up to date. ObtainBuffer serves small read-only requests from the stream buffer. Other
 * requests are clamped to two arenas and their arena is found, created or merged through GetArena.
 * EnsureResident then backs the range's blocks and writes their device addresses into the page
 * table buffer, and the guest bytes are synchronised. Sparse binds from EnsureResident and
 * GetArena collect in pending_binds until SubmitPendingArenaBinds hands them to the backend ahead
 * of a queue submission, which then waits on sparse_semaphore. Environment switches read once at
 * startup turn on statistics, readback sampling, fast and direct readbacks and the pinned pool.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

#include <sys/mman.h>

#include "common/assert.h"
#include "common/log.h"
#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/renderer_vulkan/vt_copy.h"

namespace VideoCore {

namespace {

constexpr unsigned kNoStreamReserveBit = 14; ///< Set: small requests map and copy at once.
// Toggle bit that, when runtime_optimization_disabled reports it set, turns off the hot re-upload
// path in ObtainBuffer.
constexpr unsigned kNoHotReuploadBit = 22;
// In the hot re-upload path, the sync range must be at most this size (1 MiB) and the whole
// request at least this size.
constexpr u64 kHotReuploadLimit = 0x100000;
// A region counts as recently faulted when its last fault stamp is at most this many milliseconds
// older than TrackClock::NowMs1.
constexpr u64 kRecentFaultMs = 100;

// True only when the variable is set and its first character is c, so "10" also counts as '1'.
bool FirstIs(const char* name, char c) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == c;
}

/// VT_BUFFER_STATS: per 256 MiB (1 MiB inside the hot window) counts of requests, printed
/// every few seconds.
struct BufferStats {
    // Totals for one key within the current print window; MaybePrint clears them after each print.
    struct Entry {
        u64 stream_copies = 0;
        u64 stream_bytes = 0;
        u64 arena_bindings = 0;
        u64 bound_bytes = 0;
        u64 uploaded_bytes = 0;
    };
    // Ordered by key, so regions print in address order. Coarse keys come before fine ones because
    // fine keys carry bit 40.
    std::map<u64, Entry> entries;
    u64 calls = 0;
    u64 window_start_ns = 0;
    // Reuse-distance buckets: distances 1 to 4 go to indices 0 to 3, 5 to 8 to index 4, 9 to 16 to
    // index 5, and anything larger to index 6.
    std::array<u64, 7> histogram{};
    // 64 KiB page index (address >> 16) mapped to the GPU frame counter of that page's last
    // request.
    std::unordered_map<u64, u64> last_seen;

    // Requests whose address >> 28 equals this value are counted per 1 MiB instead of per 256 MiB.
    static constexpr u64 HotKey = 0x104;

    // Fine keys set bit 40, so they never collide with a coarse index. Example: 0x1042345678 >> 28
    // is 0x104, so the key is (1 << 40) | 0x10423.
    static u64 Key(VAddr address) {
        if ((address >> 28) == HotKey) {
            return (1ull << 40) | (address >> 20);
        }
        return address >> 28;
    }

    // Only requests in the hot region are measured. A page's first sighting and repeats within the
    // same frame are not counted. Example: a page last seen at frame 10 and requested again at
    // frame 13 has d = 3 and lands in bucket 2.
    void NoteHot(VAddr address, u64 size) {
        if ((address >> 28) != HotKey) {
            return;
        }
        const u64 frame = VtStats::gpu_frames.load(std::memory_order_relaxed);
        const u64 first = address >> 16;
        // max(size, 1) makes a zero-size request still touch its first page.
        const u64 last = (address + std::max<u64>(size, 1) - 1) >> 16;
        for (u64 page = first; page <= last; ++page) {
            auto [it, inserted] = last_seen.try_emplace(page, frame);
            if (inserted || it->second == frame) {
                continue;
            }
            const u64 d = frame - it->second;
            const std::size_t bucket = d <= 4 ? d - 1 : d <= 8 ? 4 : d <= 16 ? 5 : 6;
            ++histogram[bucket];
            it->second = frame;
        }
    }

    // Prints only when the call count is a multiple of 4096 and at least 5 s have passed since the
    // window started. Rates are divided by the real elapsed seconds, and the counts are then
    // reset.
    void MaybePrint() {
        const u64 now = TrackClock::NowNs();
        if (window_start_ns == 0) {
            window_start_ns = now;
        }
        if (++calls % 4096 != 0 || now - window_start_ns < 5'000'000'000ull) {
            return;
        }
        const double seconds = static_cast<double>(now - window_start_ns) / 1e9;
        std::printf("Buffer stats (%.1f s, per second): region, stream copies/bytes, arena "
                    "bindings, re-uploaded bytes\n",
                    seconds);
        std::printf("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu "
                    "%llu %llu %llu %llu\n",
                    static_cast<unsigned long long>(histogram[0]),
                    static_cast<unsigned long long>(histogram[1]),
                    static_cast<unsigned long long>(histogram[2]),
                    static_cast<unsigned long long>(histogram[3]),
                    static_cast<unsigned long long>(histogram[4]),
                    static_cast<unsigned long long>(histogram[5]),
                    static_cast<unsigned long long>(histogram[6]));
        histogram.fill(0);
        for (const auto& [key, e] : entries) {
            const bool fine = (key >> 40) != 0;
            // Coarse regions always print. Fine ones print only if stream plus uploaded bytes
            // reached 1 MB per second.
            if (fine && static_cast<double>(e.stream_bytes + e.uploaded_bytes) < 1e6 * seconds) {
                continue;
            }
            // Recovers the region's base address: strip bit 40 and shift back by 20 for fine keys,
            // or shift by 28 for coarse ones.
            const u64 shown = fine ? (key & ((1ull << 40) - 1)) << 20 : key << 28;
            std::printf("  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, %8.2f MB "
                        "uploads\n",
                        static_cast<unsigned long long>(shown),
                        static_cast<double>(e.stream_copies) / seconds,
                        static_cast<double>(e.stream_bytes) / 1e6 / seconds,
                        static_cast<double>(e.arena_bindings) / seconds,
                        static_cast<double>(e.bound_bytes) / 1e6 / seconds,
                        static_cast<double>(e.uploaded_bytes) / 1e6 / seconds);
        }
        entries.clear();
        window_start_ns = now;
    }
};

// The environment is read once, on first use, and cached in the function-local static.
bool BufferStatsEnabled() {
    static const bool enabled = FirstIs("VT_BUFFER_STATS", '1');
    return enabled;
}

BufferStats& Stats() {
    static BufferStats stats;
    return stats;
}

// Sampling is on only when VT_READBACK_LOG starts with '2'.
bool ReadbackSampling() {
    static const bool on = FirstIs("VT_READBACK_LOG", '2');
    return on;
}

// Every out-of-span request is counted, but only the first 16 are logged.
void WarnOutOfSpan(VAddr address, u64 size) {
    if (VtStats::out_of_span_requests.fetch_add(1, std::memory_order_relaxed) < 16) {
        LOG_WARNING("Render.Vulkan",
                    "Buffer request {:#x} + {:#x} lies outside the mirrored guest span; skipped",
                    address, size);
    }
}

} // namespace

// The order matters here. The backend's geometry must be read before arena_count, total_blocks and
// block_size exist, and the arena table, fault manager and page table are all sized from them. For
// example, a span of 2^40 with 2^32 arenas and 64 KiB blocks gives 256 arenas and 2^24 blocks,
// which is a 128 MiB page table.
BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCacheHooks& texture_cache_, PageManager& page_manager,
                         const BufferCacheOptions& options)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, staging{runtime_.GetStaging()},
      liverpool{liverpool_}, memory{&Core::MemoryManager::Instance()},
      texture_cache{texture_cache_}, tracker{page_manager},
      stream_buffer{instance_, scheduler_, MemoryType::Stream, options.stream_buffer_size},
      gds_buffer{instance_, 0, GdsBufferSize, MemoryType::Stream, "GDS Buffer"},
      sparse_semaphore{instance_}, resident{1} {
    for (ImageMiss& entry : image_miss) {
        entry = ImageMiss{0, 0, ~u64{0}};
    }
    // 2^21 eight-byte ticks in anonymous memory: zero-filled, and with MAP_NORESERVE no space is
    // reserved up front. Failure throws std::bad_alloc.
    void* ticks = mmap(nullptr, WindowTicks * sizeof(u64), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (ticks == MAP_FAILED) {
        throw std::bad_alloc{};
    }
    window_ticks = static_cast<u64*>(ticks);
    // Starting at 1 makes the first bind value 1, leaving 0 for the filler wait in
    // SubmitPendingArenaBinds.
    sparse_counter.store(1, std::memory_order_relaxed);

    fast_readback = FirstIs("VT_FAST_READBACK", '1');
    direct_readback = FirstIs("VT_DIRECT_READBACK", '1');
    pinned_pool = FirstIs("VT_PINNED_POOL", '1');
    if (pinned_pool) {
        std::printf("Pinned vertex pool: enabled (VT_PINNED_POOL=1; toggle bit 31 = off)\n");
    }
    SetupWriteWindow();
    SetupReadbacks();

    // Without a dedicated second queue, and when the options ask for it, readbacks use the
    // graphics queue; second_is_main records that choice.
    second_queue = instance.GetSecondQueue();
    if (!second_queue && options.second_queue_is_main) {
        second_queue = instance.GetGraphicsQueue();
        second_is_main = true;
    }

    backend = options.backend ? options.backend : MakeDefaultArenaBackend(instance);
    upload_hooks = options.uploads;
    geometry = backend->Geometry();
    log2_arena_size = geometry.log2_arena;
    arena_size = 1ull << log2_arena_size;
    arena_count = geometry.span >> log2_arena_size;
    log2_block_size = geometry.log2_block;
    block_size = 1ull << log2_block_size;
    blocks_per_arena = arena_size / block_size;
    log2_blocks_per_arena = log2_arena_size - log2_block_size;
    total_blocks = blocks_per_arena * arena_count;
    sparse_memory_type = geometry.memory_type;
    // Rebuilt with the real block size; the list built in the initializer list had no geometry
    // yet.
    resident = IntervalList<Backing>{block_size};
    // One atomic pointer per arena slot, value-initialised to null until GetArena fills it.
    arena_table = std::make_unique<std::atomic<const Buffer*>[]>(arena_count);

    fault_manager =
        std::make_unique<FaultManager>(instance, scheduler, *this, log2_block_size, total_blocks);
    // One 8-byte device address per block, indexed by guest address >> log2_block_size.
    page_table_buffer = std::make_unique<Buffer>(instance, 0, total_blocks * 8,
                                                 MemoryType::DeviceLocal, "BDA Page Table Buffer");
    runtime.FillBuffer(*page_table_buffer, 0, total_blocks * 8, 0);
    // Device memory starts with whatever it held: stale bits would turn into buffers for
    // random guest ranges at the first parser run.
    const Buffer& faults = fault_manager->GetFaultBuffer();
    runtime.FillBuffer(faults, 0, faults.SizeBytes(), 0);
}

// Teardown order: ranges and pending binds that point at arenas go first, then the arenas, then
// the block memory under them. Readback slots are destroyed last.
BufferCache::~BufferCache() {
    const vk::Device device = instance.GetDevice();
    pinned_ranges.clear();
    pending_binds.clear();
    // Block memory outlives every arena bound to it: the arenas go first.
    arena_buffers.clear();
    for (const vk::DeviceMemory memory : block_memories) {
        backend->FreeBlocks(memory);
    }
    {
        // Taken so that no direct readback is using a slot or the pool while they are destroyed.
        std::scoped_lock guard{second_queue_mutex};
        for (DirectSlot& slot : direct_slots) {
            if (slot.fence) {
                device.destroyFence(slot.fence);
            }
            slot.staging.reset();
        }
        direct_pool.reset();
    }
    for (FastReadbackSlot& slot : fast_slots) {
        if (slot.fence) {
            device.destroyFence(slot.fence);
        }
    }
    fast_pool.reset();
    munmap(window_ticks, WindowTicks * sizeof(u64));
}

// Offloading is possible only in mode 2 and is on unless VT_READBACK_OFFLOAD starts with '0'. In
// every other mode it is off.
void BufferCache::SetupReadbacks() {
    const int mode = ReadbacksMode();
    if (mode == 2) {
        readback_offload = !FirstIs("VT_READBACK_OFFLOAD", '0');
        std::printf("Readbacks: precise, %s\n",
                    readback_offload ? "offloaded" : "on the GPU thread");
    } else {
        readback_offload = false;
    }
}

// Returns null for an index past the table or a slot not yet filled. The acquire load pairs with
// GetArena's release stores, so a returned Buffer is seen fully built.
const Buffer* BufferCache::ArenaAt(u64 index) const {
    return index < arena_count ? arena_table[index].load(std::memory_order_acquire) : nullptr;
}

// Windows are 2^19 bytes and there are 2^21 slots, so the modulo gives every window below 2^40 its
// own slot. A window never written reads 0.
u64 BufferCache::WindowWriteTick(VAddr address) const {
    return std::atomic_ref<u64>(window_ticks[(address >> ReadbackWindowBits) % WindowTicks])
        .load(std::memory_order_relaxed);
}

// Every window the range touches gets the scheduler's current tick. Example: address 0x7FFF0 with
// size 0x20 ends at 0x8000F, so windows 0 and 1 are stamped.
void BufferCache::StampWrittenWindows(VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    const u64 tick = scheduler.CurrentTick();
    const u64 first = address >> ReadbackWindowBits;
    const u64 last = (address + size - 1) >> ReadbackWindowBits;
    for (u64 w = first; w <= last; ++w) {
        std::atomic_ref<u64>(window_ticks[w % WindowTicks]).store(tick, std::memory_order_relaxed);
    }
}

// A zero-size range is never reported without asking the tracker.
bool BufferCache::IsRegionGpuModified(VAddr address, u64 size) const {
    return size != 0 && tracker.IsRegionGpuModified(address, size);
}

bool BufferCache::IsRegionCpuModified(VAddr address, u64 size) {
    return tracker.IsRegionCpuModified(address, size);
}

// The range is the half-open interval [address, address + size).
bool BufferCache::IsGpuWritten(VAddr address, u64 size) const {
    return written_ranges.Intersects(address, address + size);
}

void BufferCache::ProcessFaultBuffer() {
    fault_manager->ProcessFaultBuffer();
}

// Without a command processor the command runs at once on the calling thread. Otherwise wait
// selects the SendCommand form that blocks until the command has run.
void BufferCache::Post(Common::UniqueFunction<void> command, bool wait) {
    if (liverpool == nullptr) {
        command();
        return;
    }
    if (wait) {
        liverpool->SendCommand<true>(std::move(command));
    } else {
        liverpool->SendCommand<false>(std::move(command));
    }
}

// Checks each tracker region the range covers, up to NumRegions. Regions that do not exist are
// skipped, and a stamp of 0 counts as never faulted.
bool BufferCache::RecentlyFaulted(VAddr address, u64 size) const {
    const u64 now = TrackClock::NowMs1();
    const u64 first = address >> MemoryTracker::RegionBits;
    const u64 last = (address + std::max<u64>(size, 1) - 1) >> MemoryTracker::RegionBits;
    for (u64 index = first; index <= last && index < MemoryTracker::NumRegions; ++index) {
        const RegionManager* region = tracker.GetRegion(index);
        if (region == nullptr) {
            continue;
        }
        const u64 stamp = region->LastFaultTime();
        if (stamp != 0 && now - stamp <= kRecentFaultMs) {
            return true;
        }
    }
    return false;
}

// Order of steps: statistics and sampling, span check, stream path, clamp, arena lookup,
// residency, then the pinned pool, and finally one of three synchronisations (hot re-upload, the
// sync range only, or the whole range).
std::pair<const Buffer*, u64> BufferCache::ObtainBuffer(VAddr address, u32 size, bool written,
                                                        bool texel, VAddr sync_address,
                                                        u64 sync_size) {
    const bool stats = BufferStatsEnabled();
    // Snapshot of the global upload counter, so that the bytes uploaded during this call can be
    // credited to its region at the end.
    const u64 uploaded_before =
        stats ? VtStats::buffer_upload_bytes.load(std::memory_order_relaxed) : 0;
    if (stats) {
        Stats().MaybePrint();
        Stats().NoteHot(address, size);
    }
    if (ReadbackSampling()) {
        NoteSample(address, size, written, texel, sync_size);
    }
    // The second test catches ranges that start inside the limit but cross it. Since address is
    // below 2^40 and size is 32-bit, the sum cannot overflow.
    if (address >= AddressLimit || address + size > AddressLimit) {
        WarnOutOfSpan(address, size);
        return {nullptr, 0};
    }

    // Small read-only requests come from the stream buffer.
    if (size <= SmallRequestLimit && !written &&
        !(size > 0 && tracker.IsRegionGpuModified(address, size))) {
        // Offsets are aligned so that the result can also be bound as a uniform buffer.
        const u64 alignment = instance.GetLimits().minUniformBufferOffsetAlignment;
        u8* const mapped = stream_buffer.MappedData();
        // With the toggle bit clear, space is reserved and the copy is handed to SmallGuestCopy
        // instead of being done here. If no space can be reserved, the mapping path below is
        // tried.
        if (mapped != nullptr && !runtime_optimization_disabled(kNoStreamReserveBit)) {
            if (const auto offset = stream_buffer.Reserve(size, alignment, true)) {
                SmallGuestCopy(VtCopy::Item{&RunGuestCopy, this, address, mapped + *offset, size,
                                            &stream_buffer});
                if (stats) {
                    auto& e = Stats().entries[BufferStats::Key(address)];
                    ++e.stream_copies;
                    e.stream_bytes += size;
                }
                return {&stream_buffer, *offset};
            }
        }
        // Copies the guest bytes right away and commits. If mapping gives no pointer, the request
        // falls through to the arena path.
        const auto [pointer, offset] = stream_buffer.Map(size, alignment, true);
        if (pointer != nullptr) {
            memory->CopySparseMemory(address, pointer, size);
            stream_buffer.Commit();
            if (stats) {
                auto& e = Stats().entries[BufferStats::Key(address)];
                ++e.stream_copies;
                e.stream_bytes += size;
            }
            return {&stream_buffer, offset};
        }
    }

    // Clamped before the block range is computed, so last block and arena lookup see at most two
    // arenas.
    size = ClampToArenas(address, size);
    // A written request of size 0 names no byte: its last block is its first.
    const u64 first = address >> log2_block_size;
    // Example with 64 KiB blocks: address 0x10000 and size 0x10000 give first = 1 and last =
    // 0x1FFFF >> 16 = 1.
    const u64 last = (size == 0 ? address : address + size - 1) >> log2_block_size;
    if (last >= total_blocks) {
        WarnOutOfSpan(address, size);
        return {nullptr, 0};
    }
    const Buffer* arena = GetArena(first, last);
    if (arena == nullptr) {
        WarnOutOfSpan(address, size);
        return {nullptr, 0};
    }
    EnsureResident(arena, first, last);

    // The sync range is honoured only for reads that lie wholly inside the request. Otherwise the
    // whole request is synchronised.
    const bool has_sync = sync_size != 0 && !written && sync_address >= address &&
                          sync_address + sync_size <= address + u64{size};
    // ServePinned fills result and returns true only when it takes the request; otherwise the
    // arena path continues.
    if (!texel && !written && pinned_pool) {
        std::pair<const Buffer*, u64> result{nullptr, 0};
        if (ServePinned(address, size, has_sync, sync_address, sync_size, result)) {
            return result;
        }
    }

    // All of these must hold: the sync range is at most 1 MiB, the request at least 1 MiB, the
    // request is not texel, the toggle bit is clear, a covered region faulted within 100 ms, and
    // the sync range holds no GPU-modified bytes.
    if (has_sync && sync_size <= kHotReuploadLimit && size >= kHotReuploadLimit && !texel &&
        !runtime_optimization_disabled(kNoHotReuploadBit) && RecentlyFaulted(address, size) &&
        !tracker.IsRegionGpuModified(sync_address, sync_size)) {
        // Memory the CPU rewrites right now: upload the part the GPU reads, whatever the pages
        // say, and leave their state alone.
        vk::BufferCopy copy{.srcOffset = 0, .dstOffset = sync_address, .size = sync_size};
        ReportUpload(sync_address, sync_size);
        // A null staging buffer means there was nothing to copy, and then no copy is recorded.
        if (const Buffer* upload = UploadCopies(arena, std::span{&copy, 1}, sync_size)) {
            runtime.CopyBuffer(*upload, *arena, std::span{&copy, 1});
        }
        VtStats::streaming_uploads.fetch_add(1, std::memory_order_relaxed);
        VtStats::streaming_bytes.fetch_add(sync_size, std::memory_order_relaxed);
    } else if (has_sync) {
        SynchronizeMemory(arena, sync_address, static_cast<u32>(sync_size), written, texel);
    } else {
        SynchronizeMemory(arena, address, size, written, texel);
    }

    // Written ranges and window ticks are recorded after synchronisation. Later readbacks and
    // IsGpuWritten rely on them.
    if (written) {
        written_ranges.Add(address, address + size);
        StampWrittenWindows(address, size);
    }
    if (stats) {
        auto& e = Stats().entries[BufferStats::Key(address)];
        ++e.arena_bindings;
        e.bound_bytes += size;
        e.uploaded_bytes +=
            VtStats::buffer_upload_bytes.load(std::memory_order_relaxed) - uploaded_before;
    }
    // An arena mirrors guest memory at a fixed offset, so the buffer offset is simply the distance
    // from the arena's guest base.
    return {arena, address - arena->CpuAddr()};
}

// Takes one of every 500 written requests and one of every 100 reads of at least 0x80000 bytes,
// beginning with the first of each; all other requests are ignored.
void BufferCache::NoteSample(VAddr address, u32 size, bool written, bool texel, u64 sync_size) {
    static u64 large_reads = 0;
    static u64 written_requests = 0;
    bool take = false;
    if (written) {
        take = written_requests++ % 500 == 0;
    } else if (size >= 0x80000) {
        take = large_reads++ % 100 == 0;
    }
    if (!take) {
        return;
    }
    auto& s = VtStats::NextReadbackSample();
    s.address = address;
    s.second = size;
    s.detail[0] = texel ? 1 : 0;
    // The sync size is capped at the u32 maximum and stored unaligned in detail bytes 1 to 4.
    // Written requests store 0.
    const u32 clamped = written ? 0 : static_cast<u32>(std::min<u64>(sync_size, 0xFFFFFFFFull));
    std::memcpy(&s.detail[1], &clamped, 4);
    s.detail[5] = s.detail[6] = s.detail[7] = 0;
    s.kind = written ? 'w' : 'v';
    VtStats::CommitReadbackSample();
}

// window_end is the end of the arena that follows the address's own. Example with 16 MiB arenas:
// address 0x1F00000 lies in arena 1, so window_end is 0x3000000, and a size of 0x2000000 is cut to
// 0x1100000.
u32 BufferCache::ClampToArenas(VAddr address, u32 size) {
    const u64 window_end = ((address >> log2_arena_size) + 2) << log2_arena_size;
    if (address + u64{size} <= window_end) {
        return size;
    }
    const u32 clamped = static_cast<u32>(window_end - address);
    // exchange makes only the first clamped request log a warning.
    if (!arena_clamp_warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan",
                    "Buffer request {:#x} + {:#x} spans more than two buffer arenas of {} MiB: "
                    "clamped to {:#x} bytes",
                    address, size, arena_size >> 20, clamped);
    }
    return clamped;
}

// a and b are arena slot indices. If both slots hold the same buffer, it is returned. If both are
// empty, one arena is created covering slots a..b. If they differ, a merged buffer is built from
// A's base (or slot a's base), sized as both together, and every slot of A and B is pointed at it.
const Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 a = first_block >> log2_blocks_per_arena;
    const u64 b = last_block >> log2_blocks_per_arena;
    if (b >= arena_count || a > b) {
        return nullptr;
    }
    // Holds because ClampToArenas never lets a request reach past the next arena.
    ASSERT_MSG(b - a <= 1, "Buffer request cannot span more than two VA arena pages");
    const Buffer* A = arena_table[a].load(std::memory_order_acquire);
    const Buffer* B = arena_table[b].load(std::memory_order_acquire);
    if (A == B) {
        if (A != nullptr) {
            return A;
        }
        // The deque owns every arena ever created, replaced ones included, until destruction.
        arena_buffers.push_back(
            backend->CreateArena(a << log2_arena_size, (b - a + 1) * arena_size));
        const Buffer* created = arena_buffers.back().get();
        arena_table[a].store(created, std::memory_order_release);
        arena_table[b].store(created, std::memory_order_release);
        return created;
    }
    LOG_WARNING("Render", "Migrating arena");
    const VAddr guest = A != nullptr ? A->CpuAddr() : a << log2_arena_size;
    const u64 a_size = A != nullptr ? A->SizeBytes() : arena_size;
    const u64 b_size = B != nullptr ? B->SizeBytes() : arena_size;
    arena_buffers.push_back(backend->CreateArena(guest, a_size + b_size));
    const Buffer* merged = arena_buffers.back().get();

    if (backend->IsSparse()) {
        auto entry = std::find_if(pending_binds.begin(), pending_binds.end(),
                                  [&](const ArenaBinds& e) { return e.arena == merged; });
        if (entry == pending_binds.end()) {
            pending_binds.push_back(ArenaBinds{merged, {}});
            entry = pending_binds.end() - 1;
        }
        // The merged buffer's block range is [g, h).
        const u64 g = guest >> log2_block_size;
        const u64 h = (guest + a_size + b_size) >> log2_block_size;
        // Each resident interval overlapping [g, h) is clipped and rebound at the merged offset,
        // keeping the same memory. Its memory offset moves by (lo - start) blocks, so a clipped
        // interval maps the same bytes as before.
        for (auto it = resident.FirstEndingAbove(g);
             it != resident.Entries().end() && it->start < h; ++it) {
            const u64 lo = std::max(it->start, g);
            const u64 hi = std::min(it->end, h);
            entry->binds.push_back(vk::SparseMemoryBind{
                .resourceOffset = (lo - g) * block_size,
                .size = (hi - lo) * block_size,
                .memory = it->memory,
                .memoryOffset = it->offset + (lo - it->start) * block_size,
            });
        }
    } else {
        MigrateDense(merged, A, B);
    }

    // a_size / arena_size is how many slots A covered, starting at the merged buffer's first slot.
    for (u64 i = 0; i < a_size / arena_size; ++i) {
        arena_table[(guest >> log2_arena_size) + i].store(merged, std::memory_order_release);
    }
    // B's slots start at b, which follows A's last slot.
    for (u64 i = 0; i < b_size / arena_size; ++i) {
        arena_table[b + i].store(merged, std::memory_order_release);
    }
    return merged;
}

void BufferCache::MigrateDense(const Buffer* merged, const Buffer* a, const Buffer* b) {
    // Dense arenas have memory of their own: the merged buffer gets a copy of what the old ones
    // hold in resident blocks, and the page table is pointed at it. The old buffers stay alive
    // for work already recorded against them.
    boost::container::small_vector<vk::BufferCopy, 8> copies;
    for (const Buffer* old : {a, b}) {
        if (old == nullptr) {
            continue;
        }
        copies.clear();
        const u64 g = old->CpuAddr() >> log2_block_size;
        const u64 h = (old->CpuAddr() + old->SizeBytes()) >> log2_block_size;
        for (auto it = resident.FirstEndingAbove(g);
             it != resident.Entries().end() && it->start < h; ++it) {
            const u64 lo = std::max(it->start, g);
            const u64 hi = std::min(it->end, h);
            // Source and destination offsets point to the same guest address, each measured from
            // its own buffer's base.
            copies.push_back(vk::BufferCopy{
                .srcOffset = (lo << log2_block_size) - old->CpuAddr(),
                .dstOffset = (lo << log2_block_size) - merged->CpuAddr(),
                .size = (hi - lo) * block_size,
            });
        }
        if (!copies.empty()) {
            runtime.CopyBuffer(*old, *merged, AsSpan(copies));
        }
    }
    // After the copies, each resident interval inside the merged buffer gets page table entries
    // pointing into the merged buffer.
    const u64 g = merged->CpuAddr() >> log2_block_size;
    const u64 h = (merged->CpuAddr() + merged->SizeBytes()) >> log2_block_size;
    for (auto it = resident.FirstEndingAbove(g); it != resident.Entries().end() && it->start < h;
         ++it) {
        WritePageTable(merged, std::max(it->start, g), std::min(it->end, h));
    }
}

// Writes page table entries for blocks [first, end). Each entry is the device address of the
// block's start inside the arena. Example with 64 KiB blocks: an arena at guest 0x100000000 with
// device address D gets D + 0x10000 for block 0x10001.
void BufferCache::WritePageTable(const Buffer* arena, u64 first, u64 end) {
    const u64 n = end - first;
    const Vulkan::StagingBufferRef ref = staging.Request(n * 8, MemoryType::HostUncached, 0, false);
    const u64 base = arena->BufferDeviceAddress() + (first << log2_block_size) - arena->CpuAddr();
    for (u64 k = 0; k < n; ++k) {
        const u64 entry = base + k * block_size;
        std::memcpy(ref.mapped + k * 8, &entry, 8);
    }
    ref.buffer->Flush(ref.offset, n * 8);
    const vk::BufferCopy copy{.srcOffset = ref.offset, .dstOffset = first * 8, .size = n * 8};
    runtime.CopyBuffer(*ref.buffer, *page_table_buffer, std::span{&copy, 1});
}

// Finds the gaps between resident intervals, measured in blocks. Example: with [3, 5) resident and
// a request for blocks 2..6, the gaps are [2, 3) and [5, 7), so n = 3.
void BufferCache::EnsureResident(const Buffer* arena, u64 first, u64 last) {
    boost::container::small_vector<std::pair<u64, u64>, 4> gaps;
    u64 cursor = first;
    u64 n = 0;
    for (auto it = resident.FirstEndingAbove(first);
         it != resident.Entries().end() && it->start <= last; ++it) {
        if (it->start > cursor) {
            gaps.emplace_back(cursor, it->start);
            n += it->start - cursor;
        }
        // max keeps the cursor from moving backwards if an interval ends before the current
        // cursor.
        cursor = std::max(cursor, it->end);
    }
    if (cursor <= last) {
        gaps.emplace_back(cursor, last + 1);
        n += last + 1 - cursor;
    }
    if (n == 0) {
        return;
    }
    // On a sparse backend, one allocation covers all n gap blocks, and m walks through it gap by
    // gap.
    const bool sparse = backend->IsSparse();
    vk::DeviceMemory blocks{};
    if (sparse) {
        const u64 start = VtStats::TimingEnabled() ? TrackClock::NowNs() : 0;
        blocks = backend->AllocateBlocks(n * block_size, sparse_memory_type);
        block_memories.push_back(blocks);
        if (VtStats::TimingEnabled()) {
            VtStats::t_resident.fetch_add(TrackClock::NowNs() - start, std::memory_order_relaxed);
        }
    }
    // One staging area holds the page table entries of every gap; staged is the byte position of
    // each gap in it.
    const Vulkan::StagingBufferRef ref = staging.Request(n * 8, MemoryType::HostUncached, 0, false);
    ArenaBinds* binds = nullptr;
    if (sparse) {
        auto entry = std::find_if(pending_binds.begin(), pending_binds.end(),
                                  [&](const ArenaBinds& e) { return e.arena == arena; });
        if (entry == pending_binds.end()) {
            pending_binds.push_back(ArenaBinds{arena, {}});
            entry = pending_binds.end() - 1;
        }
        binds = &*entry;
    }
    boost::container::small_vector<vk::BufferCopy, 4> copies;
    u64 m = 0;
    u64 staged = 0;
    for (const auto& [o, t] : gaps) {
        const u64 resource_offset = (o << log2_block_size) - arena->CpuAddr();
        // Dense blocks are named by their arena byte offset so that neighbours merge.
        resident.Add(Backing{o, t, static_cast<VkDeviceMemory>(blocks),
                             sparse ? m : (o << log2_block_size)});
        LOG_INFO("Render", "Making range start={}, end={} resident", o, t);
        if (binds != nullptr) {
            binds->binds.push_back(vk::SparseMemoryBind{
                .resourceOffset = resource_offset,
                .size = (t - o) * block_size,
                .memory = blocks,
                .memoryOffset = m,
            });
        }
        // The page table entries are the same as WritePageTable would write for this gap.
        const u64 base = arena->BufferDeviceAddress() + resource_offset;
        for (u64 k = 0; k < t - o; ++k) {
            const u64 entry = base + k * block_size;
            std::memcpy(ref.mapped + staged + k * 8, &entry, 8);
        }
        copies.push_back(vk::BufferCopy{
            .srcOffset = ref.offset + staged, .dstOffset = o * 8, .size = (t - o) * 8});
        staged += (t - o) * 8;
        m += (t - o) * block_size;
    }
    // One flush and one copy call upload the entries for all gaps.
    ref.buffer->Flush(ref.offset, n * 8);
    runtime.CopyBuffer(*ref.buffer, *page_table_buffer, AsSpan(copies));
}

// pBinds points into the vectors in pending_binds, so they must stay unchanged until BindSparse
// returns. They are cleared only after it succeeds.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_binds.empty()) {
        return;
    }
    boost::container::small_vector<vk::SparseBufferMemoryBindInfo, 8> records;
    for (const ArenaBinds& entry : pending_binds) {
        records.push_back(vk::SparseBufferMemoryBindInfo{
            .buffer = entry.arena->Handle(),
            .bindCount = static_cast<u32>(entry.binds.size()),
            .pBinds = entry.binds.data(),
        });
    }
    // fetch_add returns the value before the increment, so each call uses a fresh value and the
    // counter holds the next one.
    const u64 value = sparse_counter.fetch_add(1, std::memory_order_acq_rel);
    if (info.num_wait_semas == 1) {
        // Wait slot 1 only holds back colour output: fill it with a wait that is already
        // satisfied, so that the binds' wait lands in a slot that holds back every command.
        info.AddWait(sparse_semaphore.Handle(), 0);
    }
    // The submission waits for the value the binds were given, so no command runs before its
    // memory is bound.
    info.AddWait(sparse_semaphore.Handle(), value);
    const vk::Result result =
        backend->BindSparse(AsSpan(records), sparse_semaphore.Handle(), value);
    ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");
    // Blocks recorded as resident that never got their memory would read as garbage: a refused
    // bind is as fatal as a lost device.
    ASSERT_MSG(result == vk::Result::eSuccess, "Sparse binding failed: vk::Result={}",
               Vulkan::ResultName(result));
    pending_binds.clear();
}

} // namespace VideoCore
