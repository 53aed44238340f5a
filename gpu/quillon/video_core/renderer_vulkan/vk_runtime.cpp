/*
 * Tracks the byte ranges of buffers that were read and written since the last recorded barrier,
 * and records buffer copies, fills and inline writes through the scheduler. Each operation builds
 * its ranges with MakeRange and asks the barrier tracker whether they conflict with remembered
 * accesses. When they do, it flushes the pending barriers first; it then records its command and
 * only afterwards remembers its own accesses through AccessBuffer. FlushBarriers turns the
 * accumulated source stages and write bits, plus any queued image barriers, into one
 * pipelineBarrier2 command. It then forgets every remembered range and advances the epoch that
 * invalidates the table of recent ranges.
 */
#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>
#include <limits>

#include "runtime/common/optimization_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"

namespace Vulkan {

namespace {

// Read-only ranges are widened outward to multiples of this many bytes, so nearby reads tend to
// produce identical ranges that the recent-range table can recognise.
constexpr u64 kPage = 4096;
// XORed into RecentIndex's input for writes (and kReadTag for reads), so a write and a read of the
// same range feed different values into the hash.
constexpr u64 kWriteTag = 0x4000000000000000ull;
constexpr u64 kReadTag = 0x2000000000000000ull;
/// Fills and inline updates are clear commands; some validation layers file them under copies.
/// The transfer stages cover both.
constexpr vk::PipelineStageFlags2 kFillStages = vk::PipelineStageFlagBits2::eAllTransfer;
/// Copies with this many regions are tracked by two bounding ranges.
constexpr std::size_t kBoundingCopies = 5;

// Buffers are told apart by the address of the Buffer object, so every range is tied to that
// object rather than to its Vulkan handle.
u64 Key(const VideoCore::Buffer& buffer) {
    return reinterpret_cast<u64>(&buffer);
}

/// The inclusive range of `size` bytes at `offset`; empty for no bytes. VK_WHOLE_SIZE runs to
/// the end of the buffer.
std::optional<AddressRange> MakeRange(const VideoCore::Buffer& buffer, u64 offset, u64 size) {
    // Example: for a 1000-byte buffer, offset 200 with VK_WHOLE_SIZE becomes size 800 and last
    // byte 999, while offset 1000 or more gives no range.
    if (size == VK_WHOLE_SIZE) {
        if (offset >= buffer.SizeBytes()) {
            return std::nullopt;
        }
        size = buffer.SizeBytes() - offset;
    }
    if (size == 0) {
        return std::nullopt;
    }
    // When offset + size - 1 would pass the largest u64, the last byte is clamped to that value,
    // so first never exceeds last.
    const u64 last = size - 1 > std::numeric_limits<u64>::max() - offset
                         ? std::numeric_limits<u64>::max()
                         : offset + size - 1;
    return AddressRange{Key(buffer), offset, last};
}

// Mixes buffer, bounds and kind into 64 bits and keeps the low 9 bits, giving a slot from 0 to 511
// in recent_ranges; distinct ranges may land on the same slot, and then the newer one replaces the
// older.
u32 RecentIndex(const AddressRange& range, Access kind) {
    const u64 tag = kind == Access::Write ? kWriteTag : kReadTag;
    u64 x = range.buffer ^ (range.last << 13) ^ tag ^ (range.first * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xFF51AFD7ED558CCDull;
    return static_cast<u32>((x ^ (x >> 29)) & 511);
}

} // namespace

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_},
      blit_helper{std::make_unique<VideoCore::BlitHelper>(instance_, scheduler_)}, staging{
                                                                                       instance_,
                                                                                       scheduler_} {
    // Only the source half of this barrier is accumulated by AccessBuffer and reset by
    // FlushBarriers. The destination half stays at all commands with memory reads and writes, so
    // each flushed barrier orders the remembered accesses before every later command.
    pending_memory_barrier = vk::MemoryBarrier2{
        .srcStageMask = {},
        .srcAccessMask = {},
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
    };
}

Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging.TickFrame();
}

// With this bit set, every access goes straight into the tracker, with no deduplication.
void Runtime::Remember(const AddressRange& range, Access kind) {
    if (runtime_optimization_disabled(kTrackerEveryAccessBit)) {
        barrier_tracker.InsertRange(range, kind);
        return;
    }
    const u32 kind_value = static_cast<u32>(kind);
    RecentRange& entry = recent_ranges[RecentIndex(range, kind)];
    // A slot counts as a hit only if it was written in the current epoch with the same buffer,
    // bounds and kind. Slots start at epoch 0 and barrier_epoch starts at 1, so an untouched slot
    // never matches.
    if (entry.epoch == barrier_epoch && entry.buffer == range.buffer &&
        entry.first == range.first && entry.last == range.last && entry.kind == kind_value) {
        return;
    }
    // On a miss the range is inserted and the slot takes it over, overwriting whatever range
    // shared the index.
    barrier_tracker.InsertRange(range, kind);
    entry = RecentRange{range.buffer, range.first, range.last, barrier_epoch, kind_value};
}

void Runtime::AccessBuffer(const VideoCore::Buffer& buffer, u64 offset, u64 size,
                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    // The access bits are split into their write part and read part, so a single access that both
    // reads and writes is remembered once per kind.
    const u64 bits = static_cast<u64>(access);
    const u64 writes = bits & kWriteAccessMask;
    const u64 reads = bits & kReadAccessMask;
    if (auto range = MakeRange(buffer, offset, size)) {
        if (writes != 0) {
            Remember(*range, Access::Write);
        }
        // Only pure reads are widened, since an access with any write keeps its exact range for
        // both kinds. Example: offset 5000, size 100 gives bytes 5000..5099, which widen to
        // 4096..8191.
        if (writes == 0 && !runtime_optimization_disabled(kExactReadRangesBit)) {
            range->first &= ~(kPage - 1);
            range->last |= kPage - 1;
        }
        if (reads != 0) {
            Remember(*range, Access::Read);
        }
    }
    // The stage is added even when the range is empty. Only write bits enter the source access
    // mask.
    pending_memory_barrier.srcStageMask |= stage;
    pending_memory_barrier.srcAccessMask |= vk::AccessFlags2{writes};
}

// A write conflicts with both earlier writes and earlier reads.
bool Runtime::HazardForWrite(const AddressRange& range) const {
    return barrier_tracker.FindRange(range, Access::Write) ||
           barrier_tracker.FindRange(range, Access::Read);
}

// A read conflicts only with an earlier write.
bool Runtime::HazardForRead(const AddressRange& range) const {
    return barrier_tracker.FindRange(range, Access::Write);
}

// An empty range is never accessed. A remembered write answers at once; reads are searched only
// when asked for and no write was found.
bool Runtime::IsBufferAccessed(const VideoCore::Buffer& buffer, u64 offset, u64 size,
                               bool include_reads) const {
    const auto range = MakeRange(buffer, offset, size);
    if (!range) {
        return false;
    }
    const bool written = barrier_tracker.FindRange(*range, Access::Write);
    if (!include_reads || written) {
        return written;
    }
    return barrier_tracker.FindRange(*range, Access::Read);
}

void Runtime::CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                         std::span<const vk::BufferCopy> copies) {
    if (copies.empty()) {
        return;
    }
    // Copy commands have to be recorded outside a render pass instance.
    scheduler.EndRendering();

    // Bounding ranges for many copies, one range per copy otherwise.
    boost::container::small_vector<std::pair<AddressRange, AddressRange>, 4> ranges;
    const auto add = [&](u64 src_offset, u64 dst_offset, u64 size) {
        const auto s = MakeRange(src, src_offset, size);
        const auto d = MakeRange(dst, dst_offset, size);
        if (s && d) {
            ranges.emplace_back(*s, *d);
        }
    };
    // Example with five or more copies: srcOffset 0 size 16 and srcOffset 4096 size 16 give one
    // source range of 0..4111, covering the gap between them.
    if (copies.size() < kBoundingCopies) {
        for (const auto& copy : copies) {
            add(copy.srcOffset, copy.dstOffset, copy.size);
        }
    } else {
        u64 src_lo = ~0ull, src_hi = 0, dst_lo = ~0ull, dst_hi = 0;
        for (const auto& copy : copies) {
            src_lo = std::min(src_lo, copy.srcOffset);
            src_hi = std::max(src_hi, copy.srcOffset + copy.size);
            dst_lo = std::min(dst_lo, copy.dstOffset);
            dst_hi = std::max(dst_hi, copy.dstOffset + copy.size);
        }
        const auto s = MakeRange(src, src_lo, src_hi - src_lo);
        const auto d = MakeRange(dst, dst_lo, dst_hi - dst_lo);
        if (s && d) {
            ranges.emplace_back(*s, *d);
        }
    }
    // Hazards are checked before the copy is recorded, so a flushed barrier lands ahead of it.
    // Sources are checked as reads and destinations as writes.
    const bool hazard = std::any_of(ranges.begin(), ranges.end(), [&](const auto& pair) {
        return HazardForRead(pair.first) || HazardForWrite(pair.second);
    });
    if (hazard) {
        FlushBarriers();
    }
    scheduler.RecordWithData(
        copies, [src = src.Handle(), dst = dst.Handle()](vk::CommandBuffer cmdbuf,
                                                         const vk::BufferCopy* regions, u32 count) {
            cmdbuf.copyBuffer(src, dst, count, regions);
        });
    // The copy's own accesses are remembered only after the check, so they cannot trigger a
    // barrier against themselves.
    for (const auto& [s, d] : ranges) {
        AccessBuffer(src, s.first, s.last - s.first + 1, vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, d.first, d.last - d.first + 1, vk::PipelineStageFlagBits2::eCopy,
                     vk::AccessFlagBits2::eTransferWrite);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer& buffer, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    // An empty range skips both the hazard check and the tracking, but the fill is still recorded.
    const auto range = MakeRange(buffer, offset, size);
    if (range && HazardForWrite(*range)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer.Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, offset, size, value);
    });
    if (range) {
        // The length is taken from the resolved range, so VK_WHOLE_SIZE is tracked as the bytes it
        // actually reaches.
        AccessBuffer(buffer, offset, range->last - range->first + 1, kFillStages,
                     vk::AccessFlagBits2::eTransferWrite);
    }
}

void Runtime::InlineData(const VideoCore::Buffer& buffer, u64 offset, u32 value) {
    scheduler.EndRendering();
    // A four-byte range at the offset: the write is tracked against any overlapping remembered
    // access.
    const auto range = MakeRange(buffer, offset, sizeof(u32));
    if (range && HazardForWrite(*range)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer.Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.updateBuffer(handle, offset, sizeof(value), &value);
    });
    AccessBuffer(buffer, offset, sizeof(u32), kFillStages, vk::AccessFlagBits2::eTransferWrite);
}

void Runtime::FlushBarriers() {
    // The hook runs even when nothing is pending, so callers can rely on FlushBarriers to join it.
    RunPreAccessHook();
    if (!pending_memory_barrier.srcStageMask && pending_image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    // The barrier is captured by value, because the pending fields are reset right after
    // recording.
    const vk::MemoryBarrier2 memory = pending_memory_barrier;
    const bool with_memory = static_cast<bool>(memory.srcStageMask);
    scheduler.RecordWithData(
        std::span<const vk::ImageMemoryBarrier2>{pending_image_barriers.data(),
                                                 pending_image_barriers.size()},
        [memory, with_memory](vk::CommandBuffer cmdbuf, const vk::ImageMemoryBarrier2* images,
                              u32 count) {
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{
                .memoryBarrierCount = with_memory ? 1u : 0u,
                .pMemoryBarriers = with_memory ? &memory : nullptr,
                .imageMemoryBarrierCount = count,
                .pImageMemoryBarriers = count != 0 ? images : nullptr,
            });
        });
    // Clearing the tracker and bumping the epoch together invalidate every remembered range and
    // every recent-range slot, so accesses after the barrier start from nothing.
    ++barriers_recorded;
    pending_image_barriers.clear();
    pending_memory_barrier.srcStageMask = {};
    pending_memory_barrier.srcAccessMask = {};
    barrier_tracker.Clear();
    ++barrier_epoch;
}

void Runtime::FullBarrier() {
    // Replaces whatever was accumulated with a barrier from all commands and memory writes, then
    // records it with any queued image barriers.
    pending_memory_barrier = vk::MemoryBarrier2{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
    };
    FlushBarriers();
}

} // namespace Vulkan
