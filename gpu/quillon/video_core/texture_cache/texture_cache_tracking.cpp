// Guest memory tracking, invalidation, write-back, garbage collection and deletion.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "core/memory/memory.h"
#include "runtime/memory.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_cache_util.h"

namespace VideoCore {

namespace TextureCacheUtil {

// Copies the range through a reusable 64 KiB per-thread buffer and hashes it. Ranges up to one
// chunk use one-shot XXH3; longer ones are streamed chunk by chunk, which gives the same digest as
// hashing all the bytes at once. For example, 150000 bytes are read as pieces of 65536, 65536 and
// 18928.
u64 HashGuestMemory(VAddr address, u64 size) {
    constexpr u64 kChunk = 64 * 1024;
    // On the heap, made on first use: every thread of the process carries the static
    // thread-local block, and threads made with small stacks (SDL's audio thread has 64 KiB)
    // cannot start when it outgrows them.
    thread_local std::unique_ptr<std::array<u8, kChunk>> chunk_storage;
    if (!chunk_storage) {
        chunk_storage = std::make_unique<std::array<u8, kChunk>>();
    }
    std::array<u8, kChunk>& chunk = *chunk_storage;
    if (size <= kChunk) {
        if (runtime_memory_read_backing(address, chunk.data(), size) != 1) {
            // Bytes before the gap were copied; the rest hash as zeros.
            const u64 mapped = runtime_memory_clamp(address, size);
            std::memset(chunk.data() + mapped, 0, size - mapped);
        }
        return XXH3_64bits(chunk.data(), size);
    }
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (u64 offset = 0; offset < size; offset += kChunk) {
        const u64 piece = std::min(kChunk, size - offset);
        // The gap handling is done per piece: a piece that reads short is zero-padded from its
        // mapped length, and later pieces are still read on their own.
        if (runtime_memory_read_backing(address + offset, chunk.data(), piece) != 1) {
            const u64 mapped = runtime_memory_clamp(address + offset, piece);
            std::memset(chunk.data() + mapped, 0, piece - mapped);
        }
        XXH3_64bits_update(&state, chunk.data(), piece);
    }
    return XXH3_64bits_digest(&state);
}

} // namespace TextureCacheUtil

using namespace TextureCacheUtil;

namespace {

// Monotonic nanoseconds used to space the pressure reports; steady_clock does not jump with
// wall-clock changes.
s64 SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// ---- Tracking ----

void TextureCache::MarkMaybeDirty(Image& image) {
    // A hash of zero means none is held. The first marking takes the bytes as they are now, and
    // later markings keep that earlier hash, so a comparison still sees every change made since.
    if (image.hash == 0) {
        image.hash = HashGuestMemory(image.guest_address, image.info.guest_size);
    }
    image.flags |= MaybeCpuDirty;
}

// Brings the watched range [track_addr, track_addr_end) to the image's guest range. It does
// nothing for unregistered images or an exact match, and watches the whole range when nothing is
// watched. Otherwise it re-watches only the head or tail pieces that UntrackImageHead or
// UntrackImageTail dropped, so this image never watches a page twice.
void TextureCache::TrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!(image.flags & Registered)) {
        return;
    }
    const VAddr begin = image.guest_address;
    const VAddr end = image.guest_address_end;
    if (image.track_addr.Load() == begin && image.track_addr_end.Load() == end) {
        return;
    }
    if (!image.IsTracked()) {
        image.track_addr = begin;
        image.track_addr_end = end;
        page_manager.UpdatePageWatchers<true>(begin, end - begin);
        return;
    }
    if (begin < image.track_addr.Load()) {
        TrackImageHead(image_id);
    }
    if (image.track_addr_end.Load() < end) {
        TrackImageTail(image_id);
    }
}

void TextureCache::TrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!(image.flags & Registered)) {
        return;
    }
    const VAddr begin = image.guest_address;
    const VAddr track_begin = image.track_addr.Load();
    if (track_begin == begin) {
        return;
    }
    // Callers reach this with a tracked image whose head was dropped, so the watched start lies
    // above guest_address.
    ASSERT_MSG(begin < track_begin, "Watched range starts below the image");
    page_manager.UpdatePageWatchers<true>(begin, track_begin - begin);
    image.track_addr = begin;
}

void TextureCache::TrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!(image.flags & Registered)) {
        return;
    }
    const VAddr end = image.guest_address_end;
    const VAddr track_end = image.track_addr_end.Load();
    if (track_end == end) {
        return;
    }
    // A zero track_end means the image is untracked; TrackImage handles that case by watching the
    // whole range.
    ASSERT_MSG(track_end != 0 && track_end < end, "Watched range ends past the image");
    page_manager.UpdatePageWatchers<true>(track_end, end - track_end);
    image.track_addr_end = end;
}

void TextureCache::UntrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!image.IsTracked()) {
        return;
    }
    const VAddr begin = image.track_addr.Load();
    const VAddr end = image.track_addr_end.Load();
    image.track_addr = 0;
    image.track_addr_end = 0;
    // A collapsed range, with begin equal to end, has nothing left to unwatch.
    if (begin != end) {
        page_manager.UpdatePageWatchers<false>(begin, end - begin);
    }
}

// Stops watching only the image's first page, from guest_address to the next page boundary. It
// returns early when track_addr has already moved past guest_address.
void TextureCache::UntrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr a = image.guest_address;
    if (!image.IsTracked() || a < image.track_addr.Load()) {
        return;
    }
    // The +1 keeps an aligned start from giving zero. With a page of 0x1000, a = 0x10100 gives d =
    // 0x11000 - 0x10100 = 0xF00, and a = 0x10000 gives a whole page, 0x1000.
    const u64 d = AlignUp(a + 1, TrackPageSize) - a;
    // The unwatched page can change without a fault from now on: the next refresh compares the
    // image's bytes with their hash instead of trusting them.
    MarkMaybeDirty(image);
    image.track_addr = a + d;
    // An image within one page has nothing left to watch, so the range resets to the untracked
    // pair 0, 0.
    if (image.track_addr.Load() >= image.track_addr_end.Load()) {
        image.track_addr = 0;
        image.track_addr_end = 0;
    }
    page_manager.UpdatePageWatchers<false>(a, d);
}

// Mirror of UntrackImageHead for the image's last, partial page. It returns early when that tail
// is already unwatched.
void TextureCache::UntrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr e = image.guest_address_end;
    if (!image.IsTracked() || image.track_addr_end.Load() < e) {
        return;
    }
    const VAddr last_page = AlignDown(e, TrackPageSize);
    // With e on a page boundary, AlignDown gives e itself and the span to drop would be empty.
    if (last_page == e) {
        return;
    }
    MarkMaybeDirty(image);
    image.track_addr_end = last_page;
    if (image.track_addr_end.Load() <= image.track_addr.Load()) {
        image.track_addr = 0;
        image.track_addr_end = 0;
    }
    page_manager.UpdatePageWatchers<false>(last_page, e - last_page);
}

// ---- Invalidation ----

void TextureCache::InvalidateMemory(VAddr address, u64 size) {
    std::scoped_lock lock{mutex};
    // Every image on a touched page is checked, not only those that overlap the written bytes. For
    // example, with 0x1000 pages, a write of 0x20 bytes at 0x10ff0 covers 0x10000 up to 0x12000.
    const VAddr page_begin = AlignDown(address, TrackPageSize);
    const VAddr page_end = AlignUp(address + size, TrackPageSize);
    for (const ImageId id : GatherImages(page_begin, page_end - page_begin)) {
        VtStats::fault_touch |= 1;
        Image& image = slot_images[id];
        // An image overlapping the written bytes is marked CpuDirty and stops watching all of its
        // pages.
        if (image.guest_address < address + size && address < image.guest_address_end) {
            image.flags |= CpuDirty;
            UntrackImage(id);
        } else if (image.guest_address_end > page_end) {
            UntrackImageHead(id);
        } else if (image.guest_address < page_begin) {
            UntrackImageTail(id);
        } else {
            MarkMaybeDirty(image);
            UntrackImage(id);
        }
    }
}

// Only images that start exactly at the address are marked GpuDirty; other images in the range are
// left as they are.
void TextureCache::InvalidateMemoryFromGPU(VAddr address, u64 size) {
    std::scoped_lock lock{mutex};
    for (const ImageId id : GatherImages(address, size)) {
        Image& image = slot_images[id];
        if (image.guest_address == address) {
            image.flags |= GpuDirty;
        }
    }
}

void TextureCache::UnmapMemory(VAddr address, u64 size) {
    std::scoped_lock lock{mutex};
    // Every image gathered in the unmapped range is freed outright.
    for (const ImageId id : GatherImages(address, size)) {
        FreeImage(id);
    }
}

// ---- Write-back ----

void TextureCache::DownloadImageMemory(ImageId image_id) {
    Image& image = slot_images[image_id];
    // Only images the GPU has written and that have a backing are written back.
    if (!(image.flags & GpuModified) || image.backing == nullptr) {
        return;
    }
    const ImageInfo& info = image.info;
    // Bytes of the linear copy. For example, pitch 256, height 256, depth 1 and one layer at 32
    // bits give 256*256*4 = 262144, which must fit in guest_size.
    const u32 n = info.height * info.pitch * info.depth * info.layers * (info.num_bits / 8);
    ASSERT(n <= info.guest_size);
    if (n == 0) {
        return;
    }
    const Vulkan::StagingBufferRef staging =
        runtime.GetStaging().Request(n, MemoryType::HostCached, 16, false);
    const vk::BufferImageCopy copy{
        .bufferOffset = staging.offset,
        .bufferRowLength = info.pitch,
        .bufferImageHeight = info.height,
        .imageSubresource =
            {
                .aspectMask = info.properties.depth_format ? vk::ImageAspectFlagBits::eDepth
                                                           : vk::ImageAspectFlagBits::eColor,
                .mipLevel = 0,
                .baseArrayLayer = 0,
                .layerCount = info.layers,
            },
        .imageOffset = {0, 0, 0},
        .imageExtent = {info.width, info.height, info.depth},
    };
    runtime.DownloadImage(image, *staging.buffer, std::span{&copy, 1});
    // The host reads staging.mapped just below, so the recorded copy is run to completion first.
    // Invalidate then makes the device's writes visible in the host-cached range.
    scheduler.Finish();
    staging.buffer->Invalidate(staging.offset, n);
    (void)Core::MemoryManager::Instance().TryWriteBacking(info.guest_address, staging.mapped, n);
}

void TextureCache::ProcessDownloadImages() {
    // DeleteImage takes the same mutex to drop ids, so no deletion interleaves with this walk.
    std::scoped_lock lock{download_mutex};
    for (const u32 id : pending_downloads) {
        DownloadImageMemory(ImageId{id});
    }
    pending_downloads.clear();
}

// ---- Garbage collection ----

void TextureCache::RunGarbageCollector() {
    // Advances gc_tick in its destructor, so the tick moves by one on every return, after both
    // collections have read it.
    struct TickAdvance {
        std::atomic<u64>& tick;
        ~TickAdvance() {
            tick.fetch_add(1, std::memory_order_relaxed);
        }
    } const advance{gc_tick};

    GarbageCollectImages();
    GarbageCollectSamplers();

    const u32 generation = TexReplace::Generation();
    // When the replacement generation changes, every image that has a replacement key is marked
    // CpuDirty.
    if (generation != replacement_generation) {
        replacement_generation = generation;
        std::scoped_lock lock{mutex};
        for (auto [id, image] : slot_images) {
            if (image->replacement_key != 0) {
                image->flags |= CpuDirty;
            }
        }
    }
}

// The budget counts every visited image, kept or freed. An image only the GPU has modified is kept
// unless it is DisplayLinearAligned and the cache is pressured; in that case it is written back to
// guest memory before it is freed.
void TextureCache::CollectImage(ImageId image_id, s32& budget, bool& pressured, bool& aggressive) {
    if (budget == 0) {
        return;
    }
    --budget;
    Image& image = slot_images[image_id];
    if (image.IsGpuOnlyModified()) {
        if (image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned || !pressured) {
            return;
        }
        DownloadImageMemory(image_id);
        ++written_back_since_report;
    }
    ++evicted_since_report;
    FreeImage(image_id);
    // Once usage drops below critical, the pass slows down. An aggressive pass keeps a quarter of
    // its remaining budget (38 becomes 9); a pressured one below the pressure mark keeps half (18
    // becomes 9). Each flag is cleared, so each cut happens only once.
    if (used_memory < gc_critical) {
        if (aggressive) {
            budget >>= 2;
            aggressive = false;
        } else if (pressured && used_memory < gc_pressure) {
            budget >>= 1;
            pressured = false;
        }
    }
}

void TextureCache::GarbageCollectImages() {
    // The registry's sum changes on unmapping threads too: everything here holds the mutex.
    std::scoped_lock lock{mutex};
    // Images the scheduler has handed to the graveyard are released first, before usage is read.
    ReapDeletedImages();
    if (facts.memory_budget) {
        // Usage comes from the query when one is given; otherwise the running figure stays.
        // Thresholds are replaced only from a forced budget or, on integrated devices, from the
        // queried budget. A budget of zero keeps the old thresholds.
        used_memory = facts.usage_now ? facts.usage_now() : used_memory;
        const u64 forced = ForcedGcBudget();
        if (forced != 0 || facts.integrated) {
            const u64 b = forced != 0 ? forced : (facts.budget_now ? facts.budget_now() : 0);
            if (b != 0) {
                const GcThresholds t = BudgetGcThresholds(b);
                gc_trigger = t.trigger;
                gc_pressure = t.pressure;
                gc_critical = t.critical;
            }
        }
    }
    if (used_memory < gc_trigger) {
        return;
    }
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    // Gives the tick from `age` ticks ago, clamped at 0 so early ticks do not wrap. At tick 1000,
    // a pressured pass uses 920 and a normal one uses 984.
    const auto bound = [tick](u64 age) { return tick >= age ? tick - age : 0; };

    bool pressured = used_memory >= gc_pressure;
    bool aggressive = false;
    // The normal pass visits up to 10 images below tick minus 16; the pressured pass visits up to
    // 20 below tick minus 80.
    s32 budget = pressured ? 20 : 10;
    image_lru.ForEachItemBelow(bound(pressured ? 80 : 16), [&](ImageId id) {
        CollectImage(id, budget, pressured, aggressive);
    });
    // If usage is still at or above critical, a second aggressive pass visits up to 40 images
    // below tick minus 160. Pressured is recomputed first because CollectImage may have cleared
    // it.
    if (used_memory >= gc_critical) {
        pressured = used_memory >= gc_pressure;
        aggressive = true;
        budget = 40;
        image_lru.ForEachItemBelow(
            bound(160), [&](ImageId id) { CollectImage(id, budget, pressured, aggressive); });
    }

    const s64 now = SteadyNowNs();
    // Reports at most once per five seconds, and only when pressured or after write-backs; the
    // counters restart after each report.
    if ((pressured || written_back_since_report != 0) &&
        now - last_pressure_report >= 5'000'000'000ll) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu "
                    "images evicted, %llu written back since the last report\n",
                    static_cast<unsigned long long>(used_memory >> 20),
                    static_cast<unsigned long long>(gc_pressure >> 20),
                    static_cast<unsigned long long>(gc_critical >> 20),
                    static_cast<unsigned long long>(evicted_since_report),
                    static_cast<unsigned long long>(written_back_since_report));
        std::fflush(stdout);
        last_pressure_report = now;
        evicted_since_report = 0;
        written_back_since_report = 0;
    }
}

void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{sampler_mutex};
    // The count is taken once here, so the critical check below uses the count from before any
    // erasure.
    sampler_count = samplers.size();
    if (sampler_count < sampler_gc_trigger) {
        return;
    }
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    const auto bound = [tick](u64 age) { return tick >= age ? tick - age : 0; };
    // Each walk gets its own budget by value. The budget counts visited keys, including keys no
    // longer in the map.
    const auto walk = [&](s32 budget, u64 limit) {
        sampler_lru.ForEachItemBelow(limit, [&](u64 key) {
            if (budget == 0) {
                return;
            }
            --budget;
            const auto it = samplers.find(key);
            if (it == samplers.end()) {
                return;
            }
            // The entry leaves the LRU and the map now. The sampler object moves into the deferred
            // operation and is destroyed when that operation runs.
            sampler_lru.Free(it->second.lru_id);
            // A sampler of a recorded draw stays alive until the GPU has passed it.
            scheduler.DeferOperation(
                [sampler = std::move(it.value())]() mutable { Sampler dead = std::move(sampler); });
            samplers.erase(it);
        });
    };
    const bool pressured = sampler_count >= sampler_gc_pressure;
    walk(pressured ? 20 : 10, bound(pressured ? 80 : 16));
    if (sampler_count >= sampler_gc_critical) {
        walk(40, bound(160));
    }
}

// The order matters: DeleteImage asserts that the image is already untracked and unregistered.
void TextureCache::FreeImage(ImageId image_id) {
    std::scoped_lock lock{mutex};
    UntrackImage(image_id);
    UnregisterImage(image_id);
    DeleteImage(image_id);
}

void TextureCache::DeleteImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ASSERT_MSG(!image.IsTracked(), "Image was not untracked");
    ASSERT_MSG(!(image.flags & Registered), "Image was not unregistered");
    {
        // Metadata surfaces keyed by the image's CMASK, FMASK and HTILE addresses are removed with
        // it; an address of zero has none.
        std::unique_lock lock{meta_mutex};
        for (const u64 address :
             {image.info.cmask_address, image.info.fmask_address, image.info.htile_address}) {
            if (address != 0) {
                meta_surfaces.erase(address);
            }
        }
    }
    {
        std::scoped_lock lock{download_mutex};
        // The id is dropped from the pending downloads so ProcessDownloadImages never reaches a
        // deleted id.
        pending_downloads.erase(image_id.index);
    }
    // The slot is not erased here. The id enters the graveyard only when the scheduler runs this
    // deferred operation, and ReapDeletedImages erases it afterwards.
    scheduler.DeferOperation([graveyard = graveyard, image_id] {
        std::scoped_lock lock{graveyard->mutex};
        graveyard->ids.push_back(image_id);
        graveyard->count.fetch_add(1, std::memory_order_release);
    });
}

void TextureCache::ReapDeletedImages() {
    // The count is read without the lock as a cheap check; its acquire pairs with the release in
    // DeleteImage's deferred push.
    if (graveyard->count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<ImageId> ids;
    {
        std::scoped_lock lock{graveyard->mutex};
        // Swapping takes the whole list under the lock, so the erasure below runs without holding
        // it.
        ids.swap(graveyard->ids);
        graveyard->count.store(0, std::memory_order_relaxed);
    }
    for (const ImageId id : ids) {
        Image& image = slot_images[id];
        // HD backings return their bytes through HdRelease. Every view of each backing is erased
        // before the image slot.
        for (auto& backing : image.backing_images) {
            if (backing.is_hd) {
                TexReplace::HdRelease(backing.hd_bytes);
            }
            for (const u32 view_id : backing.image_view_ids) {
                slot_image_views.erase(ImageViewId{view_id});
            }
        }
        slot_images.erase(id);
    }
}

} // namespace VideoCore
