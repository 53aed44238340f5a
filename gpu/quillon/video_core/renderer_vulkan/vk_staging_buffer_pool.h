#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

/// Memory handed out by the staging pool; valid for the commands recorded before the next
/// submission (or, for a deferred request, until FreeDeferred).
struct StagingBufferRef {
    VideoCore::Buffer* buffer = nullptr;
    u64 offset = 0;
    u64 size = 0;
    u8* mapped = nullptr; ///< Host address of the first byte; null for device-local memory.
    VideoCore::MemoryType type = VideoCore::MemoryType::HostUncached;
};

/// Temporary GPU memory for transfers: requests of up to 16 MiB come from rings of 16 MiB stream
/// buffers (one ring per memory type: DeviceLocal, HostUncached, HostCached); larger requests and
/// deferred ones get dedicated buffers, which stay in the pool for later requests of a similar
/// size. Memory idle for 3000 frames is given back, down to VT_STAGING_KEEP_MB of ring blocks.
/// All operations take one lock: FreeDeferred arrives from deferred operations on other threads.
class StagingBufferPool {
public:
    static constexpr u64 BlockSize = 16ull << 20;
    static constexpr u64 InitialUploadBlocks = 8;
    static constexpr u64 DefaultKeepBlocks = 32;
    static constexpr u64 IdleFrames = 3000;
    static constexpr u64 MinGranule = 64ull << 10;

    StagingBufferPool(const Instance& instance, Scheduler& scheduler);
    ~StagingBufferPool();

    StagingBufferPool(const StagingBufferPool&) = delete;
    StagingBufferPool& operator=(const StagingBufferPool&) = delete;

    /// Memory of at least `size` bytes; `alignment` 0 means none. A deferred request keeps its
    /// dedicated buffer until FreeDeferred. Never fails and never waits for the GPU.
    StagingBufferRef Request(u64 size, VideoCore::MemoryType type, u64 alignment = 0,
                             bool deferred = false);
    /// Releases the dedicated buffer a deferred request holds; anything else stops the process.
    void FreeDeferred(const StagingBufferRef& ref);
    /// Advances the frame counter and gives back memory idle for 3000 frames.
    void TickFrame();
    void PublishStats() const {}

    /// The dedicated-buffer size for a request: rounded to a quarter of its power of two, at
    /// least 64 KiB.
    static u64 RoundedLargeSize(u64 size);

    // Inspection.
    std::size_t RingBlocks(VideoCore::MemoryType type) const;
    std::size_t LargeBuffers(VideoCore::MemoryType type) const;
    u64 Keep() const {
        return keep;
    }
    u64 Frame() const;

private:
    struct Block {
        std::unique_ptr<VideoCore::StreamBuffer> stream;
        u64 last_frame = 0;
    };
    struct Ring {
        std::vector<Block> blocks;
        std::size_t cursor = 0;
    };
    struct LargeBuffer {
        std::unique_ptr<VideoCore::Buffer> buffer;
        u64 tick = 0;
        u64 frame = 0;
        bool held = false;
    };

    static std::size_t Index(VideoCore::MemoryType type);
    StagingBufferRef RequestFromRing(Ring& ring, u64 size, u64 alignment,
                                     VideoCore::MemoryType type);
    StagingBufferRef RequestLarge(u64 size, VideoCore::MemoryType type, bool deferred);
    void TrimRing(Ring& ring);
    void TrimLarge(std::vector<LargeBuffer>& list);
    /// Whether the GPU has completed the tick, reading the semaphore once when needed.
    bool TickDone(u64 tick) const;
    std::unique_ptr<VideoCore::StreamBuffer> NewBlock(VideoCore::MemoryType type) const;

    const Instance& instance;
    Scheduler& scheduler;
    std::array<Ring, 3> rings;
    u64 keep;
    std::array<std::vector<LargeBuffer>, 3> large_buffers;
    u64 frame = 0;
    mutable std::mutex mutex;
};

} // namespace Vulkan
