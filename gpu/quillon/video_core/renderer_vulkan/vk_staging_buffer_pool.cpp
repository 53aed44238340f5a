/*
 * Implements the staging pool. Non-deferred requests of up to one block come from a
 * per-memory-type ring of stream buffers; all other requests come from a per-type list of
 * dedicated buffers that are reused by size. Request, FreeDeferred and TickFrame take the same
 * mutex. Every block or dedicated buffer records the frame it was last used in. TickFrame advances
 * the frame counter and frees memory idle for IdleFrames, but only once the GPU has passed its
 * last tick. That check goes through the scheduler's master semaphore.
 */
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache_stats.h"

namespace Vulkan {

using VideoCore::MemoryType;

namespace {

u64 KeepBlocks() {
    const char* value = std::getenv("VT_STAGING_KEEP_MB");
    if (value == nullptr) {
        return StagingBufferPool::DefaultKeepBlocks;
    }
    const u64 mib = std::strtoull(value, nullptr, 10);
    // Converts MiB to 16 MiB blocks, rounding down. "100" keeps 6 blocks, "8" keeps none, and text
    // that is no number parses as 0 and keeps none.
    return mib / (StagingBufferPool::BlockSize >> 20);
}

} // namespace

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, keep{KeepBlocks()} {
    // Only the HostUncached ring is prefilled, with 8 blocks that are zeroed when mapped. The
    // other two rings start empty and grow on their first request.
    Ring& uploads = rings[Index(MemoryType::HostUncached)];
    for (u64 i = 0; i < InitialUploadBlocks; ++i) {
        Block block{NewBlock(MemoryType::HostUncached), 0};
        if (u8* data = block.stream->MappedData()) {
            std::memset(data, 0, BlockSize);
        }
        uploads.blocks.push_back(std::move(block));
    }
}

StagingBufferPool::~StagingBufferPool() {
    for (auto& list : large_buffers) {
        list.clear();
    }
    for (auto& ring : rings) {
        ring.blocks.clear();
    }
}

// This order must match the slots of rings and large_buffers. Any other memory type stops the
// process.
std::size_t StagingBufferPool::Index(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return 0;
    case MemoryType::HostUncached:
        return 1;
    case MemoryType::HostCached:
        return 2;
    default:
        UNREACHABLE_MSG("Staging memory of type {} requested", VideoCore::BufferTypeName(type));
    }
}

std::unique_ptr<VideoCore::StreamBuffer> StagingBufferPool::NewBlock(MemoryType type) const {
    return std::make_unique<VideoCore::StreamBuffer>(instance, scheduler, type, BlockSize);
}

u64 StagingBufferPool::RoundedLargeSize(u64 size) {
    // The granule is a quarter of the largest power of two not above the size, but at least 64
    // KiB. For 20 MiB: bit_floor gives 16 MiB, so the granule is 4 MiB and the result stays 20
    // MiB; 21 MiB rounds to 24 MiB. For 100 KiB: 64/4 = 16 KiB is raised to 64 KiB, giving 128
    // KiB. Size 0 yields 64 KiB.
    const u64 granule = size == 0 ? MinGranule : std::max(MinGranule, std::bit_floor(size) / 4);
    const u64 rounded = (size + granule - 1) / granule * granule;
    return std::max(rounded, granule);
}

bool StagingBufferPool::TickDone(u64 tick) const {
    Semaphore& semaphore = *scheduler.GetMasterSemaphore();
    // The cached semaphore value is tried first; the semaphore is refreshed only when the tick
    // still looks unfinished.
    if (semaphore.IsFree(tick)) {
        return true;
    }
    semaphore.Refresh();
    return semaphore.IsFree(tick);
}

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment,
                                            bool deferred) {
    // The time taken here counts toward the frame statistics while they are on.
    struct Timed {
        ~Timed() {
            if (on) {
                VtStats::t_staging.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count(),
                                             std::memory_order_relaxed);
            }
        }
        bool on = VtStats::TextureTimingEnabled();
        std::chrono::steady_clock::time_point start =
            on ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    } timed;
    std::scoped_lock lock{mutex};
    // A request of exactly BlockSize still uses the ring. Deferred requests always get a dedicated
    // buffer so FreeDeferred can find them by buffer.
    if (size <= BlockSize && !deferred) {
        return RequestFromRing(rings[Index(type)], size, alignment, type);
    }
    return RequestLarge(size, type, deferred);
}

StagingBufferRef StagingBufferPool::RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                                    MemoryType type) {
    std::optional<u64> offset;
    const std::size_t count = ring.blocks.size();
    // The search starts at the block that served the last request and wraps around, trying each
    // block once.
    for (std::size_t i = 0; i < count && !offset; ++i) {
        const std::size_t index = (ring.cursor + i) % count;
        offset = ring.blocks[index].stream->Reserve(size, alignment, false);
        if (offset) {
            ring.cursor = index;
        }
    }
    if (!offset) {
        // The new block is stamped with the current frame, so trimming leaves it alone for
        // IdleFrames. The request is at most BlockSize, which is why the assertion expects an
        // empty block to take it.
        ring.blocks.push_back(Block{NewBlock(type), frame});
        ring.cursor = ring.blocks.size() - 1;
        offset = ring.blocks.back().stream->Reserve(size, alignment, false);
        ASSERT_MSG(offset.has_value(), "A new staging block refused {:#x} bytes", size);
    }
    Block& block = ring.blocks[ring.cursor];
    // Stamping on every use keeps a busy block from being trimmed.
    block.last_frame = frame;
    VideoCore::StreamBuffer* stream = block.stream.get();
    return StagingBufferRef{
        .buffer = stream,
        .offset = *offset,
        .size = size,
        .mapped = stream->MappedData() ? stream->MappedData() + *offset : nullptr,
        .type = type,
    };
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, MemoryType type, bool deferred) {
    auto& list = large_buffers[Index(type)];
    const u64 rounded = RoundedLargeSize(size);
    // A reusable buffer must hold the request but be no larger than max(rounded, size × 1.25); the
    // smallest such buffer wins. For 20 MiB the limit is 25 MiB, so a 24 MiB buffer qualifies and
    // a 32 MiB one does not. Held buffers are skipped, and so are buffers whose last tick the GPU
    // has not finished.
    const u64 upper = std::max(rounded, size + size / 4);
    LargeBuffer* best = nullptr;
    for (LargeBuffer& entry : list) {
        const u64 have = entry.buffer->SizeBytes();
        if (have < size || entry.held || have > upper || !TickDone(entry.tick)) {
            continue;
        }
        if (best == nullptr || have < best->buffer->SizeBytes()) {
            best = &entry;
        }
    }
    if (best == nullptr) {
        list.push_back(LargeBuffer{std::make_unique<VideoCore::Buffer>(
                                       instance, 0, rounded, type, "StagingBufferPool:Dedicated"),
                                   0, frame, false});
        best = &list.back();
    }
    // The current tick keeps this buffer from being reused until the GPU completes it. held keeps
    // a deferred buffer out of reuse and trimming until FreeDeferred.
    best->tick = scheduler.CurrentTick();
    best->frame = frame;
    best->held = deferred;
    VideoCore::Buffer* buffer = best->buffer.get();
    return StagingBufferRef{
        .buffer = buffer,
        .offset = 0,
        .size = size,
        .mapped = buffer->MappedData(),
        .type = type,
    };
}

void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    std::scoped_lock lock{mutex};
    auto& list = large_buffers[Index(ref.type)];
    const auto it = std::find_if(list.begin(), list.end(), [&](const LargeBuffer& entry) {
        return entry.buffer.get() == ref.buffer;
    });
    // The buffer is looked up by pointer in the list for ref.type. A ring reference, or a second
    // free of the same buffer, stops the process.
    ASSERT_MSG(it != list.end() && it->held, "FreeDeferred on an allocation that is not held");
    it->held = false;
    // Restamping makes the buffer reusable only after the GPU passes this tick, and restarts its
    // idle count.
    it->tick = scheduler.CurrentTick();
    it->frame = frame;
}

void StagingBufferPool::TickFrame() {
    std::scoped_lock lock{mutex};
    ++frame;
    for (Ring& ring : rings) {
        TrimRing(ring);
    }
    for (auto& list : large_buffers) {
        TrimLarge(list);
    }
}

void StagingBufferPool::TrimRing(Ring& ring) {
    // Iterating backwards lets an erase leave the indices still to visit unchanged. Erasing stops
    // once the ring is down to keep blocks. When the erased block sits before the cursor, the
    // cursor moves down with its block; when the cursor's own block is erased, the cursor restarts
    // at 0.
    for (std::size_t i = ring.blocks.size(); i-- > 0;) {
        const Block& block = ring.blocks[i];
        // frame only grows and blocks are stamped with it, so the unsigned difference cannot wrap.
        if (ring.blocks.size() <= keep || frame - block.last_frame < IdleFrames ||
            !TickDone(block.stream->LastTick())) {
            continue;
        }
        ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < ring.cursor) {
            --ring.cursor;
        } else if (i == ring.cursor) {
            ring.cursor = 0;
        }
    }
    // Also covers a ring emptied entirely when keep is 0.
    if (ring.cursor >= ring.blocks.size()) {
        ring.cursor = 0;
    }
}

void StagingBufferPool::TrimLarge(std::vector<LargeBuffer>& list) {
    std::erase_if(list, [&](const LargeBuffer& entry) {
        // Dedicated buffers have no keep floor. Any buffer that is not held, has been idle
        // IdleFrames, and whose tick is done is freed.
        return !entry.held && frame - entry.frame >= IdleFrames && TickDone(entry.tick);
    });
}

std::size_t StagingBufferPool::RingBlocks(MemoryType type) const {
    std::scoped_lock lock{mutex};
    return rings[Index(type)].blocks.size();
}

std::size_t StagingBufferPool::LargeBuffers(MemoryType type) const {
    std::scoped_lock lock{mutex};
    return large_buffers[Index(type)].size();
}

u64 StagingBufferPool::Frame() const {
    std::scoped_lock lock{mutex};
    return frame;
}

} // namespace Vulkan
