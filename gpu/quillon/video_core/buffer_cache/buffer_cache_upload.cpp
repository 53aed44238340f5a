// Uploads: keeping the arenas equal to guest memory wherever the GPU reads.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/videodec/vt_movie.h"
#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vt_copy.h"

namespace VideoCore {

namespace {

constexpr unsigned kNoRecordedCopyBit = 4; ///< Set: guest copies are never recorded copies.
constexpr unsigned kSyncUploadBit = 8;     ///< Set: uploads copy on the calling thread.
// When set, SynchronizeMemoryFromImage ignores its remembered misses and searches the texture
// cache on every call.
constexpr unsigned kNoImageMissCacheBit = 10;
// When set, ExtendWriteFault does nothing unless VT_WRITE_WINDOW chose the window, in which case
// only the off file can stop it.
constexpr unsigned kNoFaultWindowBit = 16;
// SmallGuestCopy records a host copy only while both this bit and kNoRecordedCopyBit are clear.
constexpr unsigned kNoHostCopyRecordBit = 19;
// 1 MiB: upload totals below it take the small road, and asynchronous batches are handed over once
// they reach it.
constexpr u64 kAsyncThreshold = 0x100000;
// 2 MiB: the synchronous road spreads copies over the workers only from this total and with at
// least two copies.
constexpr u64 kParallelThreshold = 0x200000;
// 1 MiB: image staging below it is one small copy, and larger staging is cut into asynchronous
// pieces of this size.
constexpr u64 kImagePiece = 0x100000;

// -1 leaves the VT_PAGE_FIX switch in force; 0 forces the fix off and any positive value forces it
// on.
std::atomic<int> g_page_fix_override{-1};

/// VT_PAGE_FIX begins with "1" (read once), unless a test forced it.
bool PageFixEnabled() {
    // The variable is read on the first call only; later changes to the environment are not seen.
    static const bool on = [] {
        const char* v = std::getenv("VT_PAGE_FIX");
        return v != nullptr && v[0] == '1';
    }();
    const int forced = g_page_fix_override.load(std::memory_order_relaxed);
    return forced >= 0 ? forced != 0 : on;
}

/// A copy read through the backing store whatever thread runs it: used while region locks are
/// held, where a direct read of a protected page would fault into code that takes them.
void RunGuestCopyBacking(const VtCopy::Item& item) {
    auto* memory = &Core::MemoryManager::Instance();
    // Guest bytes at item.source are read into the staging pointer, then exactly those bytes are
    // flushed: the flush offset is the destination's distance from the start of the buffer's
    // mapping.
    memory->CopySerial(item.source, item.destination, item.size, true);
    item.buffer->Flush(static_cast<u64>(item.destination - item.buffer->MappedData()), item.size);
}

// One copy of an asynchronous batch: guest address, staging pointer and byte count, taken before
// the copy is rewritten into recorded form.
struct HostCopy {
    VAddr source;
    u8* destination;
    u64 size;
};
using HostCopyBatch = boost::container::small_vector<HostCopy, 8>;

} // namespace

// Any negative value hands control back to VT_PAGE_FIX; the override is read again on every
// PageFixEnabled call.
void SetPageFixForTesting(int enabled) {
    g_page_fix_override.store(enabled, std::memory_order_relaxed);
}

// ---- Collecting upload copies ----

void BufferCache::AppendUpload(void* context, VAddr address, u64 length) {
    // The context is the UploadCollector of SynchronizeMemory. Each appended copy takes the next
    // bytes of the staging area, with srcOffset set to the running total, and keeps the guest
    // address in dstOffset until UploadCopies rewrites it.
    auto& collector = *static_cast<UploadCollector*>(context);
    collector.cache->ReportUpload(address, length);
    auto append = [&](VAddr g, u64 n) {
        collector.copies.push_back(
            vk::BufferCopy{.srcOffset = collector.total, .dstOffset = g, .size = n});
        collector.total += n;
    };
    // Without the page fix the whole range is uploaded, including bytes the GPU wrote.
    if (!PageFixEnabled()) {
        append(address, length);
        return;
    }
    // Bytes the GPU wrote stay as the GPU left them.
    VAddr cursor = address;
    const VAddr end = address + length;
    // Gaps between written ranges are uploaded and the written ranges are skipped. Example:
    // address 0x1000, length 0x3000 and a written range [0x2000, 0x2800) give copies [0x1000,
    // 0x2000) at staging 0 and [0x2800, 0x4000) at staging 0x1000; the total becomes 0x2800 and
    // 0x800 bytes count as skipped.
    collector.cache->written_ranges.ForEachInRange(address, end, [&](u64 lo, u64 hi) {
        if (lo > cursor) {
            append(cursor, lo - cursor);
        }
        VtStats::upload_gpu_bytes_skipped.fetch_add(hi - lo, std::memory_order_relaxed);
        cursor = hi;
    });
    if (cursor < end) {
        append(cursor, end - cursor);
    }
}

// ---- Invalidation and synchronisation ----

void BufferCache::InvalidateMemory(VAddr address, u64 size, bool gpu_thread) {
    // Bit 2 of the per-thread fault mark records that the buffer cache's invalidation ran during
    // this write fault.
    VtStats::fault_touch |= 4;
    if (size == 0) {
        return;
    }
    tracker.ForEachRegion(address, size, false, [&](RegionManager& region, VAddr a, u64 s) {
        region.lock.lock();
        // When readbacks are on and this piece holds GPU-modified bytes, the readback covers the
        // whole requested range, not only this piece, and the piece is not marked CPU-modified
        // here.
        if (ReadbacksMode() != 0 && region.IsGpuModified(a, s)) {
            // GPU-written bytes come home first; the readback marks the range CPU-modified.
            region.lock.unlock();
            VtStats::fault_touch |= 2;
            ReadMemory(address, size, true, gpu_thread);
            return;
        }
        region.ChangeRegionState(RegionManager::Type::CPU, true, a, s);
        region.lock.unlock();
    });
}

// The tracked ranges of [address, address + size) are uploaded into the buffer through one staging
// allocation and one recorded buffer copy; texel reads then try to fill the buffer from an image.
// The result is true only when that image path wrote the buffer.
bool BufferCache::SynchronizeMemory(const Buffer* buffer, VAddr address, u32 size, bool written,
                                    bool texel) {
    UploadCollector collector{this, {}, 0};
    // A zero size collects nothing, so UploadCopies returns null and no copy is recorded.
    if (size > 0) {
        tracker.ForEachUploadRange(address, size, written, &AppendUpload, &collector);
    }
    // With `written` the region locks are held until the range is marked GPU-modified, so no
    // CPU fault falls between the upload and the marking; guest memory is then read through
    // the backing store.
    const Buffer* upload =
        UploadCopies(buffer, std::span{collector.copies.data(), collector.copies.size()},
                     collector.total, written);
    if (size > 0 && written) {
        tracker.FinishWrittenUpload(address, size);
    }
    // UploadCopies has already rewritten the copies to staging offsets and offsets inside the
    // buffer, so they are recorded as they are.
    if (upload != nullptr) {
        runtime.CopyBuffer(*upload, *buffer,
                           std::span{collector.copies.data(), collector.copies.size()});
    }
    // Only read-only texel accesses look for an image behind the range.
    if (texel && !written) {
        return SynchronizeMemoryFromImage(buffer, address, size);
    }
    return false;
}

// On entry each copy holds a staging-relative srcOffset and a guest address in dstOffset. Each
// road reads guest memory into staging from these values, then rewrites the copy for recording.
// The staging buffer is returned, or null when there is nothing to copy.
const Buffer* BufferCache::UploadCopies(const Buffer* buffer, std::span<vk::BufferCopy> copies,
                                        u64 total, bool force_backing) {
    if (copies.empty()) {
        return nullptr;
    }
    VtStats::buffer_upload_bytes.fetch_add(total, std::memory_order_relaxed);
    const Vulkan::StagingBufferRef ref = staging.Request(total, MemoryType::HostUncached, 0, false);
    // Example: with a staging offset of 0x40000 and a buffer at guest 0x10000000, the copy {src
    // 0x1000, dst 0x10002000} becomes {src 0x41000, dst 0x2000}. Every road reads the guest
    // address before this rewrite.
    auto to_recorded = [&](vk::BufferCopy& copy) {
        copy.srcOffset += ref.offset;
        copy.dstOffset -= buffer->CpuAddr();
    };
    if (runtime_optimization_disabled(kSyncUploadBit)) {
        auto copy_one = [&](const vk::BufferCopy& copy) {
            if (force_backing) {
                memory->CopySerial(copy.dstOffset, ref.mapped + copy.srcOffset, copy.size, true);
            } else {
                memory->CopySparseMemory(copy.dstOffset, ref.mapped + copy.srcOffset, copy.size);
            }
        };
        // A 3 MiB total in two copies is spread over the workers; a single 3 MiB copy, or any
        // total under 2 MiB, is copied serially.
        if (total >= kParallelThreshold && copies.size() >= 2) {
            VtStats::upload_sync_parallel.fetch_add(1, std::memory_order_relaxed);
            VtCopy::ParallelFor(copies.size(), [&](u64 i) { copy_one(copies[i]); });
        } else {
            VtStats::upload_sync_serial.fetch_add(1, std::memory_order_relaxed);
            for (const vk::BufferCopy& copy : copies) {
                copy_one(copy);
            }
        }
        for (vk::BufferCopy& copy : copies) {
            to_recorded(copy);
        }
        // One flush covers all staged bytes after the guest copies.
        ref.buffer->Flush(ref.offset, total);
        return ref.buffer;
    }
    // Below 1 MiB each copy becomes its own item. The item is built from the copy's values before
    // they are rewritten, and its copy function flushes just its own bytes.
    if (total < kAsyncThreshold) {
        VtStats::upload_small_items.fetch_add(copies.size(), std::memory_order_relaxed);
        for (vk::BufferCopy& copy : copies) {
            SmallGuestCopy(VtCopy::Item{force_backing ? &RunGuestCopyBacking : &RunGuestCopy, this,
                                        copy.dstOffset, ref.mapped + copy.srcOffset, copy.size,
                                        ref.buffer});
            to_recorded(copy);
        }
        return ref.buffer;
    }
    // Batches of about 1 MiB, each one task for the copy workers.
    auto batch = std::make_shared<HostCopyBatch>();
    u64 batch_bytes = 0;
    // The manager pointer is copied so that the tasks capture it rather than this cache.
    Core::MemoryManager* mm = memory;
    auto hand_over = [&] {
        VtStats::upload_async_tasks.fetch_add(1, std::memory_order_relaxed);
        VtCopy::Async([batch, mm, ref, force_backing] {
            for (const HostCopy& c : *batch) {
                if (force_backing) {
                    mm->CopySerial(c.source, c.destination, c.size, true);
                } else {
                    mm->CopySparseMemory(c.source, c.destination, c.size);
                }
            }
            // Each task flushes the whole staging allocation, not only the bytes of its batch.
            ref.buffer->Flush(ref.offset, ref.size);
        });
    };
    // Example: copies of 0x80000, 0x80000 and 0x40000 bytes give a first task when the running sum
    // reaches 0x100000, and a second task for the remainder after the loop. A single copy is never
    // split across batches.
    for (vk::BufferCopy& copy : copies) {
        batch->push_back(HostCopy{copy.dstOffset, ref.mapped + copy.srcOffset, copy.size});
        to_recorded(copy);
        batch_bytes += copy.size;
        if (batch_bytes >= kAsyncThreshold) {
            hand_over();
            batch = std::make_shared<HostCopyBatch>();
            batch_bytes = 0;
        }
    }
    if (!batch->empty()) {
        hand_over();
    }
    return ref.buffer;
}

void BufferCache::RunGuestCopy(const VtCopy::Item& item) {
    // The owner is the BufferCache that queued the item. After the sparse copy, the flush offset
    // is the destination's distance from the start of the mapping, so only this item's bytes are
    // flushed.
    auto* cache = static_cast<BufferCache*>(item.owner);
    cache->memory->CopySparseMemory(item.source, item.destination, item.size);
    item.buffer->Flush(static_cast<u64>(item.destination - item.buffer->MappedData()), item.size);
}

void BufferCache::SmallGuestCopy(const VtCopy::Item& item) {
    // While the scheduler defers recording and neither bit is set, the copy is recorded as a host
    // copy in the scheduler, with the item captured by value; otherwise it goes to the copy
    // workers' queue.
    if (scheduler.IsRecordingDeferred() && !runtime_optimization_disabled(kNoRecordedCopyBit) &&
        !runtime_optimization_disabled(kNoHostCopyRecordBit)) {
        scheduler.RecordHostCopy([item] { item.copy(item); });
        return;
    }
    VtCopy::QueueCopy(item);
}

void BufferCache::RefreshFromGuest(VAddr address, u64 size, bool force) {
    // Ranges the GPU has not modified are only marked CPU-modified.
    if (!tracker.IsRegionGpuModified(address, size)) {
        tracker.MarkRegionAsCpuModified(address, size);
        return;
    }
    // Without force, GPU-modified bytes are kept and nothing changes.
    if (!force) {
        return;
    }
    tracker.UnmarkRegionAsGpuModified(address, size);
    // Removing the range from written_ranges lets AppendUpload upload these bytes again when the
    // page fix is on.
    written_ranges.Subtract(address, address + size);
    tracker.MarkRegionAsCpuModified(address, size);
}

// ---- Write window ----

WriteWindowChoice ChooseWriteWindow(const char* write_window, const char* fault_window) {
    // A KiB count is rounded up to a power of two of at least 4 and returned in bytes: 100 gives
    // 128 KiB, which is 131072 bytes.
    auto window_for = [](u64 kib) {
        u64 size = 4;
        while (size < kib) {
            size <<= 1;
        }
        return size << 10;
    };
    // VT_WRITE_WINDOW is read as decimal KiB; 0, text that is not a number, or an absent variable
    // falls through to VT_FAULT_WINDOW.
    const u64 v = write_window != nullptr ? std::strtoull(write_window, nullptr, 10) : 0;
    if (write_window != nullptr && v != 0) {
        // A set window is enabled and clamped to 4..4096 KiB: "3" gives 4 KiB, and "5000" gives 4
        // MiB.
        return {window_for(std::clamp<u64>(v, 4, 4096)), true};
    }
    if (fault_window == nullptr) {
        // With neither variable set, the window is 256 KiB and not enabled, so ExtendWriteFault is
        // governed by kNoFaultWindowBit.
        return {256 << 10, false};
    }
    const u64 k = std::strtoull(fault_window, nullptr, 10);
    // VT_FAULT_WINDOW above 1024 gives 1 MiB. Smaller values, including 0, are raised to 4 and
    // rounded up, and a 4 KiB window makes ExtendWriteFault do nothing.
    return {k > 1024 ? (1 << 20) : window_for(std::max<u64>(k, 4)), false};
}

void BufferCache::SetupWriteWindow() {
    const WriteWindowChoice choice =
        ChooseWriteWindow(std::getenv("VT_WRITE_WINDOW"), std::getenv("VT_FAULT_WINDOW"));
    write_window_size = choice.size;
    write_window_enabled = choice.enabled;
    if (!write_window_enabled) {
        return;
    }
    // The off file is set up only for an enabled window; its own variable wins over the user
    // directory.
    if (const char* off = std::getenv("VT_WRITE_WINDOW_OFF_FILE"); off != nullptr && *off) {
        write_window_off_file = off;
    } else if (const char* dir = std::getenv("VT_GPU_USER_DIR"); dir != nullptr && *dir) {
        write_window_off_file = std::string{dir} + "/write_window_off";
    }
    std::printf("Write window: %llu KiB around every guest write fault (VT_WRITE_WINDOW; off "
                "while %s exists)\n",
                static_cast<unsigned long long>(write_window_size >> 10),
                write_window_off_file.empty() ? "(no off file)" : write_window_off_file.c_str());
}

bool BufferCache::WriteWindowOff() {
    if (write_window_off_file.empty()) {
        return false;
    }
    const u64 now = TrackClock::NowMs1();
    u64 last = write_window_last_check.load(std::memory_order_relaxed);
    // The file is checked at most once per 250 ms. Among threads that see the same old time, only
    // the one whose compare-exchange succeeds checks it; the others return the last result. An
    // error from exists counts as absent.
    if (now - last >= 250 &&
        write_window_last_check.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        std::error_code ec;
        write_window_off_present.store(std::filesystem::exists(write_window_off_file, ec),
                                       std::memory_order_relaxed);
    }
    return write_window_off_present.load(std::memory_order_relaxed);
}

void BufferCache::ExtendWriteFault(VAddr fault_address) {
    // Windows of 4 KiB or less add nothing.
    if (write_window_size <= 4096) {
        return;
    }
    if (write_window_enabled) {
        if (WriteWindowOff()) {
            return;
        }
    } else if (runtime_optimization_disabled(kNoFaultWindowBit)) {
        return;
    }
    // The window is aligned down to its own size: with 256 KiB, a fault at 0x7A123 extends
    // [0x40000, 0x80000).
    tracker.ExtendWriteFault(fault_address - (fault_address % write_window_size),
                             write_window_size);
}

// ---- Images behind buffers ----

std::pair<const Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr address, u32 size) {
    // Bytes the GPU modified live in the cache's buffer, so that buffer is returned instead of a
    // staged copy of guest memory. A zero size always takes the staging path.
    if (size > 0 && tracker.IsRegionGpuModified(address, size)) {
        return ObtainBuffer(address, size, false, false, 0, 0);
    }
    // The staging offset is aligned for use as a storage buffer.
    const Vulkan::StagingBufferRef ref =
        staging.Request(size, MemoryType::HostUncached,
                        instance.GetLimits().minStorageBufferOffsetAlignment, false);
    if (runtime_optimization_disabled(kSyncUploadBit)) {
        memory->CopySparseMemory(address, ref.mapped, size);
        ref.buffer->Flush(ref.offset, size);
        return {ref.buffer, ref.offset};
    }
    if (size < kImagePiece) {
        SmallGuestCopy(VtCopy::Item{&RunGuestCopy, this, address, ref.mapped, size, ref.buffer});
        return {ref.buffer, ref.offset};
    }
    // Example: 2.5 MiB gives pieces of 1 MiB, 1 MiB and 0.5 MiB, each an asynchronous task that
    // flushes its own bytes.
    for (u64 offset = 0; offset < size; offset += kImagePiece) {
        const u64 piece = std::min<u64>(kImagePiece, size - offset);
        const VtCopy::Item item{&RunGuestCopy,       this,  address + offset,
                                ref.mapped + offset, piece, ref.buffer};
        VtCopy::Async([item] { item.copy(item); });
    }
    return {ref.buffer, ref.offset};
}

u64 BufferCache::ImageMissStamp() const {
    // A change in either generation changes the stamp, which makes every remembered miss stale.
    return texture_cache.Generation() + VtMovie::generation.load(std::memory_order_relaxed);
}

bool BufferCache::SynchronizeMemoryFromImage(const Buffer* buffer, VAddr address, u32 size) {
    using MetaType = TextureCacheHooks::MetaType;
    if (const auto meta = texture_cache.FindMetaData(address)) {
        // HTile metadata is answered by filling the range with 15 rather than reading an image.
        if (*meta == MetaType::HTile) {
            runtime.FillBuffer(*buffer, address - buffer->CpuAddr(), size, 15);
            return true;
        }
        static constexpr const char* kNames[] = {"CMask", "FMask", "HTile"};
        const u32 type = static_cast<u32>(*meta);
        // Other metadata is only logged; the image search below still runs.
        LOG_WARNING("Render.Vulkan", "Unhandled metadata type {}", type <= 2 ? kNames[type] : "");
    }
    const u64 stamp = ImageMissStamp();
    // There are 256 entries, one miss each, chosen by a hash of address and size. Example: address
    // 0x10000040 with size 0x100 gives 0x400001 ^ 0xB100 = 0x40B101, which is entry 0x01. A
    // colliding miss overwrites the entry.
    ImageMiss& miss = image_miss[((address >> 6) ^ (u64{size} * 0xB1)) & 0xFF];
    if (miss.address == address && miss.size == size && miss.stamp == stamp &&
        !runtime_optimization_disabled(kNoImageMissCacheBit)) {
        return false;
    }
    const u32 image = texture_cache.FindImageFromRange(address, size, true);
    if (image == TextureCacheHooks::NullImage) {
        miss = ImageMiss{address, size, stamp};
        return false;
    }
    runtime.RunPreAccessHook();
    texture_cache.TouchImage(image);
    const TextureCacheHooks::ImageLayout layout = texture_cache.GetImageLayout(image);
    ASSERT_MSG(layout.guest_address == address,
               "Texel buffer aliases image subresources {:x} : {:x}", address,
               layout.guest_address);
    const u64 buffer_offset = address - buffer->CpuAddr();
    boost::container::small_vector<vk::BufferImageCopy, 8> regions;
    // Levels are taken in order until the first one that would run past the end of the buffer;
    // that level and all later ones are left out.
    for (u32 m = 0; m < layout.levels.size(); ++m) {
        const auto& level = layout.levels[m];
        if (level.offset + level.size + buffer_offset > buffer->SizeBytes()) {
            break;
        }
        // Stencil is removed from the aspect. Each extent halves per level and never drops below
        // 1: width 100 is 12 at level 3 and 1 at level 7.
        regions.push_back(vk::BufferImageCopy{
            .bufferOffset = level.offset,
            .bufferRowLength = level.pitch,
            .bufferImageHeight = level.height,
            .imageSubresource =
                vk::ImageSubresourceLayers{
                    .aspectMask = layout.aspect & ~vk::ImageAspectFlagBits::eStencil,
                    .mipLevel = m,
                    .baseArrayLayer = 0,
                    .layerCount = layout.layers,
                },
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(1u, layout.width >> m), std::max(1u, layout.height >> m),
                            std::max(1u, layout.depth >> m)},
        });
    }
    // When not even the first level fits, the buffer is left unchanged and false is returned.
    if (regions.empty()) {
        return false;
    }
    texture_cache.TileImage(image, AsSpan(regions), *buffer, buffer_offset);
    return true;
}

bool BufferCache::SyncImageToBuffer(VAddr address, u32 size) {
    // The image search comes first, so no buffer is obtained when no image lies in the range.
    if (texture_cache.FindImageFromRange(address, size, true) == TextureCacheHooks::NullImage) {
        return false;
    }
    const auto [buffer, offset] = ObtainBuffer(address, size, true, false, 0, 0);
    if (buffer == nullptr) {
        return false;
    }
    return SynchronizeMemoryFromImage(buffer, address, size);
}

void BufferCache::SynchronizeDmaBuffers() {
    // Records are synchronised in pieces that stay inside one arena and below 2 GiB, so a
    // record of 4 GiB or more is neither cut short nor read past its buffer.
    constexpr u64 kMaxPiece = 1ull << 31;
    for (const Backing& record : resident.Entries()) {
        // Records hold block numbers, which are shifted here to guest addresses.
        VAddr at = record.start << log2_block_size;
        const VAddr end = record.end << log2_block_size;
        while (at < end) {
            const u64 index = at >> log2_arena_size;
            const VAddr arena_end = (index + 1) << log2_arena_size;
            // Each piece ends at the record end, the arena end or 2 GiB, whichever comes first, so
            // the u32 cast cannot truncate. Example: with 4 GiB arenas, the record [0xFFFF0000,
            // 0x100010000) becomes two pieces of 0x10000 bytes.
            const u64 piece = std::min({end - at, arena_end - at, kMaxPiece});
            // Pieces with no arena are skipped; the rest are uploaded without write marking or
            // image search.
            if (const Buffer* arena = ArenaAt(index)) {
                SynchronizeMemory(arena, at, static_cast<u32>(piece), false, false);
            }
            at += piece;
        }
    }
}

} // namespace VideoCore
