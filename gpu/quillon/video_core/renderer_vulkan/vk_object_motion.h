#pragma once

// Per-object motion vectors. The vertex shaders of drawn objects store every vertex's clip-space
// position of this frame in a GPU buffer and read the position the same vertex had in the
// previous frame; their fragment shaders write the difference into an extra colour attachment
// (the motion attachment, colour attachment 7), which the camera-motion pass folds into the
// motion vectors of the upscalers. This object decides which draws take part, where their
// positions live, writes the per-draw records the shaders read, and owns the attachment.
//
// Threads: everything runs on the rasterizer's recording side, one call at a time.

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_motion_history.h"
#include "video_core/renderer_vulkan/vk_rasterizer_services.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class Allocation;
class Instance;
class Scheduler;

class ObjectMotion final : public ObjectMotionHooks {
public:
    /// Positions per frame (per half of the positions buffer).
    static constexpr u32 Capacity = 4194304;
    /// Draw records per bank; four banks.
    static constexpr u32 RecordsPerBank = 8192;
    static constexpr u32 Banks = 4;
    static constexpr u64 RecordBytes = 32;
    static constexpr u64 ParamsBytes = RecordBytes + Banks * RecordsPerBank * RecordBytes;
    static constexpr u64 PositionsBytes = 16 + 2ull * Capacity * 16;

    /// One draw record as the vertex shaders read it.
    struct Record {
        u32 current_base;
        u32 previous_base;
        u32 vertex_count;
        u32 flags; ///< bit 0: current base valid; bit 1: previous base valid
        u32 first_vertex;
        u32 first_instance;
        u32 instance_count;
        u32 zero;
    };
    static_assert(sizeof(Record) == RecordBytes);

    ObjectMotion(const Instance& instance, Scheduler& scheduler);
    ~ObjectMotion() override;

    ObjectMotion(const ObjectMotion&) = delete;
    ObjectMotion& operator=(const ObjectMotion&) = delete;

    void OnFrameStart() override;
    void NextHistoryFrame() override {
        history.NextFrame();
    }
    bool Gate(const Motion::History::GateKey& key, u64 constant_hash) override {
        return history.Gate(key, constant_hash);
    }
    Motion::IndexRangeCache::Answer FindIndexRange(const Motion::IndexRangeCache::Key& key,
                                                   IndexReader reader, void* context) override {
        return IndexRange(key, [&] { return reader(context, key); });
    }
    u32 PrepareDraw(const Motion::Draw& draw) override;
    void Attach(RenderState& state, u32 width, u32 height) override;

    /// Makes the attachment readable by compute shaders; `valid` tells whether it holds this
    /// frame's motion at the given size.
    vk::ImageView PrepareRead(vk::CommandBuffer cmd, u32 width, u32 height, bool& valid);

    /// The cached vertex range of an indexed draw; `reader` yields the index bytes.
    template <typename Reader>
    Motion::IndexRangeCache::Answer IndexRange(const Motion::IndexRangeCache::Key& key,
                                               Reader&& reader) {
        return index_ranges.Lookup(key, frame_count, reader);
    }

    bool Enabled() const {
        return enabled;
    }
    bool HairMask() const {
        return hair_mask;
    }
    /// The attachment's view and size (null before the first attach or read).
    vk::ImageView AttachmentView() const {
        return attachment_view;
    }
    vk::Image AttachmentImage() const {
        return motion_attachment.image;
    }
    std::array<u32, 2> AttachmentSize() const {
        return {attachment_width, attachment_height};
    }
    bool AttachedThisFrame() const {
        return attached_this_frame;
    }
    const Motion::History& GetHistory() const {
        return history;
    }
    Motion::History& GetHistory() {
        return history;
    }
    const Motion::IndexRangeCache& IndexRanges() const {
        return index_ranges;
    }
    /// The record at an index (tests and diagnostics).
    Record ReadRecord(u32 index) const;
    u64 FrameCount() const {
        return frame_count;
    }

private:
    void EnsureImage(u32 width, u32 height);

    const Instance& instance;
    Scheduler& scheduler;
    bool enabled = false;
    bool hair_mask = false;
    Motion::History history{Capacity};
    Motion::IndexRangeCache index_ranges;
    std::array<u64, Banks> bank_ticks{};
    vk::Buffer params_buffer{};
    Allocation* params_allocation = nullptr;
    u8* draw_records = nullptr;
    vk::Buffer positions_buffer{};
    Allocation* positions_allocation = nullptr;
    u64 frame_count = 0;
    u32 draws_this_frame = 0;
    VideoCore::UniqueImage motion_attachment;
    vk::ImageView attachment_view{};
    u32 attachment_width = 0;
    u32 attachment_height = 0;
    bool attached_this_frame = false;
    vk::ImageLayout attachment_layout = vk::ImageLayout::eUndefined;
};

} // namespace Vulkan
