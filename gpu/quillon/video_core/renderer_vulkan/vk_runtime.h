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
class BlitHelper;
struct Image;
struct ImageInfo;
struct SubresourceRange;
} // namespace VideoCore

namespace AmdGpu {
enum class ImageType : u64;
}

namespace Vulkan {

class GpuProfiler;
class Instance;
class Scheduler;
class SceneTargets;

/// Bytes of buffer memory that a buffer-image copy region spans for the format (0 for a format
/// without a known texel block).
u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format);

/// The layer counts to copy between two images: the source count in the low 32 bits, the
/// destination count in the high 32 bits; 3D images count one layer of `depth` slices.
u64 SanitizeCopyLayers(const VideoCore::ImageInfo& src, const VideoCore::ImageInfo& dst, u32 depth);

/// Access bits that write (shader, colour and depth-stencil attachment, transfer, memory and
/// transform-feedback writes) and that read (index, vertex attribute, uniform, shader, colour
/// and depth-stencil attachment, transfer and memory reads).
inline constexpr u64 kWriteAccessMask = 0x2011540;
inline constexpr u64 kReadAccessMask = 0x8AAE;

/// Labels of the transfer marks of image uploads and downloads (one address each: the address
/// is part of the profile key).
inline constexpr char kImageUploadLabel[] = "image upload";
inline constexpr char kImageDownloadLabel[] = "image download";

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

    /// Queues the barriers that prepare the image (or the range) for an access; true when at
    /// least one was queued. Does not flush.
    bool Transit(VideoCore::Image& image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access);
    bool Transit(VideoCore::Image& image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access, const VideoCore::SubresourceRange& range);
    bool Transit(VideoCore::Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access) {
        return Transit(*image, layout, stage, access);
    }
    bool Transit(VideoCore::Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access, const VideoCore::SubresourceRange& range) {
        return Transit(*image, layout, stage, access, range);
    }

    // Image transfers. Each takes the source first and the destination second and acts on the
    // images' current backings.

    /// Copies the regions from the buffer into the image; the image's contents are then
    /// current (its dirty flags clear).
    void UploadImage(VideoCore::Image& image, const VideoCore::Buffer& buffer,
                     std::span<const vk::BufferImageCopy> regions);
    /// Copies the regions (absolute buffer offsets) from the image into the buffer; nothing for
    /// an image whose current backing is an HD replacement.
    void DownloadImage(VideoCore::Image& image, const VideoCore::Buffer& buffer,
                       std::span<const vk::BufferImageCopy> regions);
    /// Copies all common mip levels.
    void CopyImage(VideoCore::Image& src, VideoCore::Image& dst);
    /// Copies the whole one-level source into level `mip` of the destination from layer `slice`.
    void CopyMip(VideoCore::Image& src, VideoCore::Image& dst, u32 mip, u32 slice);
    /// Copies mip 0 of all layers through the buffer at the offset.
    void CopyImageWithBuffer(VideoCore::Image& src, VideoCore::Image& dst,
                             const VideoCore::Buffer& buffer, u64 offset);
    /// Copies between images of which one or both hold depth.
    void CopyColorAndDepth(VideoCore::Image& src, VideoCore::Image& dst);
    /// Copies the depth and stencil aspects of the range's layers, mip 0.
    void CopyDepthStencil(VideoCore::Image& src, VideoCore::Image& dst,
                          const VideoCore::SubresourceRange& range);
    /// Resolves (or copies, for a single-sampled source) mip 0 of the ranges' layers.
    void ResolveImage(VideoCore::Image& src, VideoCore::Image& dst,
                      const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);
    /// Fills the range with the colour part of the value.
    void ClearImage(VideoCore::Image& image, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& value);
    void ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& value) {
        ClearImage(*image, range, value);
    }

    // Backing images.

    /// Makes a non-HD backing with `samples` current (creating it on first use); with `copy`
    /// the previous backing's contents are drawn into it.
    void SetBackingSamples(VideoCore::Image& image, u32 samples, bool copy);
    void SetBackingSamples(VideoCore::Image* image, u32 samples, bool copy) {
        SetBackingSamples(*image, samples, copy);
    }
    /// With `width` != 0 makes an HD backing of that size, format and mip count (0: the image's
    /// own count) current, reserving `bytes` of the HD budget when it has to create one; with
    /// `width` 0 makes the native backing current. Whether the requested backing is current.
    bool SetBackingHd(VideoCore::Image& image, u32 width, u32 height, vk::Format format, u64 bytes,
                      u32 levels);
    bool SetBackingHd(VideoCore::Image* image, u32 width, u32 height, vk::Format format, u64 bytes,
                      u32 levels) {
        return SetBackingHd(*image, width, height, format, bytes, levels);
    }

    /// Gives one image transfer its own section in the GPU profile: stamps the transfer's key
    /// when it opens and the enclosing section's key again when it closes.
    class TransferMark {
    public:
        TransferMark(Runtime& runtime, const char* label, const VideoCore::Image& image);
        ~TransferMark();

        TransferMark(const TransferMark&) = delete;
        TransferMark& operator=(const TransferMark&) = delete;

        /// The profile key of a label (the identity of its constant text) and an image.
        static u64 Key(const char* label, const VideoCore::Image& image);

    private:
        GpuProfiler* profiler = nullptr;
        u64 resume_key = 0;
    };

    /// The scene-target service attaches itself; `native_access` brings an image's native
    /// contents up to date before an access.
    using SceneAccessFn = void (*)(SceneTargets* targets, VideoCore::Image& image,
                                   vk::AccessFlags2 access);
    void SetSceneTargets(SceneTargets* targets, SceneAccessFn native_access) {
        scene_targets = targets;
        scene_access = native_access;
    }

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
    /// Steps 1 to 3 of an image access: the pre-access hook, the scene targets and the image's
    /// barriers; true when barriers were appended.
    bool PrepareImage(VideoCore::Image& image, vk::ImageLayout layout, vk::AccessFlags2 access,
                      vk::PipelineStageFlags2 stage,
                      const VideoCore::SubresourceRange* range = nullptr);
    /// Prepares the source for a transfer read and the destination for a transfer write.
    bool PrepareCopy(VideoCore::Image& src, VideoCore::Image& dst,
                     vk::PipelineStageFlags2 stage = vk::PipelineStageFlagBits2::eCopy);

    SceneTargets* scene_targets = nullptr;
    SceneAccessFn scene_access = nullptr;
    PreAccessHook pre_access_hook = nullptr;
    void* pre_access_context = nullptr;
    const Instance& instance;
    Scheduler& scheduler;
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
    StagingBufferPool staging;
    BarrierTracker barrier_tracker;
    boost::container::small_vector<vk::ImageMemoryBarrier2, 32> pending_image_barriers;
    vk::MemoryBarrier2 pending_memory_barrier{};
    std::array<RecentRange, 512> recent_ranges{};
    u32 barrier_epoch = 1;
    u64 barriers_recorded = 0;
};

} // namespace Vulkan
