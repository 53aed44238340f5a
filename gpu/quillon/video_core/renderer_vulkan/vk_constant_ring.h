#pragma once

// The constant ring: 32 MiB of host-visible memory into which the GPU command thread copies small
// read-only buffers and flat resource tables of posted draws, so that the draw-recording thread
// binds the data the draw had when it was issued. Positions are byte counters that never wrap;
// the buffer offset is the position modulo 32 MiB. Ring space is reused once the GPU has passed
// the submission that read it: the recording thread reports the ring head of each packet it ran,
// and at submission boundaries the last reported head enters the retire table with its tick.

#include <array>
#include <atomic>
#include <optional>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

class Instance;
class Scheduler;

class alignas(64) ConstantRing {
public:
    static constexpr u64 Size = 0x2000000;
    static constexpr u32 RetireEntries = 1024;

    ConstantRing(const Instance& instance, Scheduler& scheduler);
    ~ConstantRing();

    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    /// Reserves `bytes` at a multiple of `alignment` (stage A); the ring position, or nothing when
    /// the GPU still holds the space.
    std::optional<u64> Allocate(u64 bytes, u64 alignment);
    /// Copies into the ring at a position and flushes the range.
    void Write(u64 position, const void* data, u64 bytes);
    /// The host pointer of a position.
    u8* Data(u64 position) const;
    static u64 Offset(u64 position) {
        return position & (Size - 1);
    }
    u64 Head() const {
        return head;
    }
    u64 FreeLimit() const {
        return free_limit;
    }
    const VideoCore::Buffer& GetBuffer() const {
        return buffer;
    }
    /// Stage B, after each draw packet: the ring head the packet's snapshots reached.
    void Report(u64 packet_head);

private:
    struct Retire {
        u64 head;
        u64 tick;
    };

    Scheduler& scheduler;
    VideoCore::Buffer buffer;
    u64 head = 0;
    u64 free_limit = 0;
    u64 last_reported_head = 0;
    u64 last_reported_tick = 0;
    u64 last_retired_head = 0;
    std::array<Retire, RetireEntries> retire{};
    alignas(64) std::atomic<u64> write_count{0};
    alignas(64) std::atomic<u64> read_count{0};
};

} // namespace Vulkan
