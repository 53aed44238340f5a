#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {
class Buffer;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;

/// Access bits that write (shader, colour and depth-stencil attachment, transfer, memory and
/// transform-feedback writes) and that read (index, vertex attribute, uniform, shader, colour
/// and depth-stencil attachment, transfer and memory reads).
inline constexpr u64 kWriteAccessMask = 0x2011540;
inline constexpr u64 kReadAccessMask = 0x8AAE;

/// Bits of the disabled-optimizations mask read by the runtime.
inline constexpr unsigned kTrackerEveryAccessBit = 9; ///< Set: no table of recent ranges.
inline constexpr unsigned kExactReadRangesBit = 11;   ///< Set: reads are not widened to pages.

/// The transfer and barrier service of the main scheduler. It remembers, per buffer, the byte
/// ranges read and written since the last barrier; an operation that would touch a range in
/// conflict with a remembered access (write after write, write after read, read after write)
/// first records one global memory barrier with every queued image barrier, and the remembered
/// ranges are forgotten. Accesses that do not conflict record no barrier. Used from the main
/// scheduler's recording thread only.
class Runtime {
public:
    using PreAccessHook = void (*)(void* context);

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// The per-frame tick (once per main-scheduler submission).
    void TickFrame();

    /// Records copies between buffers; callers pass at least one copy.
    void CopyBuffer(const VideoCore::Buffer& src, const VideoCore::Buffer& dst,
                    std::span<const vk::BufferCopy> copies);
    void FillBuffer(const VideoCore::Buffer& buffer, u64 offset, u64 size, u32 value);
    /// Writes one 32-bit word through the command stream.
    void InlineData(const VideoCore::Buffer& buffer, u64 offset, u32 value);

    /// Remembers an access recorded by someone else, for later barriers.
    void AccessBuffer(const VideoCore::Buffer& buffer, u64 offset, u64 size,
                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    /// Whether a remembered write (or, with `include_reads`, a remembered read) overlaps the
    /// range.
    bool IsBufferAccessed(const VideoCore::Buffer& buffer, u64 offset, u64 size,
                          bool include_reads) const;

    /// Records the pending barriers, if any.
    void FlushBarriers();
    /// Records a full memory barrier with any pending image barriers.
    void FullBarrier();

    void SetPreAccessHook(PreAccessHook hook, void* context) {
        pre_access_hook = hook;
        pre_access_context = context;
    }
    /// Calls the installed pre-access hook (the rasterizer's bind-helper join), if any.
    void RunPreAccessHook() const {
        if (pre_access_hook != nullptr) {
            pre_access_hook(pre_access_context);
        }
    }

    StagingBufferPool& GetStaging() {
        return staging;
    }
    BarrierTracker& GetBarrierTracker() {
        return barrier_tracker;
    }
    Scheduler& GetScheduler() const {
        return scheduler;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    /// Image barriers queued for the next flush.
    std::size_t PendingImageBarriers() const {
        return pending_image_barriers.size();
    }
    const vk::MemoryBarrier2& PendingMemoryBarrier() const {
        return pending_memory_barrier;
    }
    u32 BarrierEpoch() const {
        return barrier_epoch;
    }
    /// How many barrier commands were recorded (a statistic; tests read it).
    u64 BarriersRecorded() const {
        return barriers_recorded;
    }

private:
    struct RecentRange {
        u64 buffer;
        u64 first;
        u64 last;
        u32 epoch;
        u32 kind;
    };

    void Remember(const AddressRange& range, Access kind);
    bool HazardForWrite(const AddressRange& range) const;
    bool HazardForRead(const AddressRange& range) const;

    PreAccessHook pre_access_hook = nullptr;
    void* pre_access_context = nullptr;
    const Instance& instance;
    Scheduler& scheduler;
    StagingBufferPool staging;
    BarrierTracker barrier_tracker;
    boost::container::small_vector<vk::ImageMemoryBarrier2, 32> pending_image_barriers;
    vk::MemoryBarrier2 pending_memory_barrier{};
    std::array<RecentRange, 512> recent_ranges{};
    u32 barrier_epoch = 1;
    u64 barriers_recorded = 0;
};

} // namespace Vulkan
