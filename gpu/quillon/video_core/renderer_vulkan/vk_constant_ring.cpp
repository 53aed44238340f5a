/*
 * Hands out ring space by moving a head forward that never wraps, and takes space back through a
 * retire table. Report fills that table on the recording side, one entry per submission boundary;
 * Allocate drains it only when a request would run past free_limit. The table's write_count and
 * read_count are atomics with acquire and release ordering, so filling and draining may happen on
 * different threads.
 */
#include "video_core/renderer_vulkan/vk_constant_ring.h"

#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler{scheduler_}, buffer{instance, 0, Size, VideoCore::MemoryType::Stream,
                                    "vtport constant ring"} {
    // Write and Data copy through this mapped pointer, so an unmapped buffer stops here.
    ASSERT_MSG(buffer.MappedData() != nullptr, "The constant ring is not mapped for host writes");
}

ConstantRing::~ConstantRing() = default;

std::optional<u64> ConstantRing::Allocate(u64 bytes, u64 alignment) {
    // Empty requests and requests larger than the whole ring fail at once.
    if (bytes == 0 || bytes > Size) {
        return std::nullopt;
    }
    // Rounds the head up to the alignment, which must be a power of two: head 100 with alignment
    // 64 gives 128.
    u64 position = (head + alignment - 1) & ~(alignment - 1);
    if (Offset(position) + bytes > Size) {
        // A block that would cross the buffer's end moves to the next 32 MiB boundary, so it
        // starts at offset 0. Offset 0x1FFFF00 with 0x200 bytes moves to offset 0.
        position = (position + Size) & ~(Size - 1);
    }
    const u64 end = position + bytes;
    // end minus Size is where the block reaches one lap back; it may not pass free_limit, the
    // highest head the GPU has finished with.
    if (end > Size && end - Size > free_limit) {
        scheduler.GetMasterSemaphore()->Refresh();
        const u64 gpu_tick = scheduler.GpuTick();
        u64 read = read_count.load(std::memory_order_relaxed);
        const u64 written = write_count.load(std::memory_order_acquire);
        // Entries are taken in order while the GPU tick has reached their tick, each raising
        // free_limit to its head.
        while (read < written && gpu_tick >= retire[read % RetireEntries].tick) {
            free_limit = retire[read % RetireEntries].head;
            ++read;
        }
        read_count.store(read, std::memory_order_release);
        // Still short: nothing is returned and the head stays where it was.
        if (end - Size > free_limit) {
            return std::nullopt;
        }
    }
    head = end;
    return position;
}

void ConstantRing::Write(u64 position, const void* data, u64 bytes) {
    std::memcpy(Data(position), data, bytes);
    buffer.Flush(Offset(position), bytes);
}

u8* ConstantRing::Data(u64 position) const {
    return buffer.MappedData() + Offset(position);
}

void ConstantRing::Report(u64 packet_head) {
    if (packet_head == last_reported_head) {
        return;
    }
    const u64 tick = scheduler.CurrentTick();
    // A new tick means the previous packet ended an earlier submission, so its head is retired
    // with that tick. When 1024 entries are unread that head is not recorded, and a later report
    // retires a later head.
    if (tick != last_reported_tick && last_reported_head != last_retired_head) {
        const u64 written = write_count.load(std::memory_order_relaxed);
        if (written - read_count.load(std::memory_order_acquire) < RetireEntries) {
            retire[written % RetireEntries] = Retire{last_reported_head, last_reported_tick};
            write_count.store(written + 1, std::memory_order_release);
            last_retired_head = last_reported_head;
        }
    }
    last_reported_head = packet_head;
    last_reported_tick = tick;
}

} // namespace Vulkan
