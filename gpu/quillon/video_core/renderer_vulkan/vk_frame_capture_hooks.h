#pragma once

// The rasterizer's and the buffer cache's view of the process-wide frame capture.

#include "video_core/renderer_vulkan/vk_rasterizer_services.h"

namespace Vulkan {

/// Forwards every hook to Vulkan::FrameCapture: what the presenter gives the rasterizer it owns.
class FrameCaptureHooks final : public CaptureHooks {
public:
    /// The one instance of the process (the frame capture itself is process-wide).
    static FrameCaptureHooks& Instance();

    u32 State() const override;
    bool DrawRecords() const override;
    bool LightFileOpen() const override;
    void Poll() override;
    bool IsDisplayBuffer(u64 address) const override;
    void Note(std::string_view text) override;
    void BeginPass(const VideoCore::ImageInfo* const* color, u32 count,
                   const VideoCore::ImageInfo* depth) override;
    void Draw(u64 vs_hash, u64 ps_hash, u32 count, u32 instances) override;
    void Dispatch(u64 hash, u32 x, u32 y, u32 z) override;
    void Buffer(u64 hash, u32 slot, u64 address, const void* data, u32 length) override;
    void BufferGuest(u64 hash, u32 slot, u64 address, u64 size) override;
    void Sampled(const VideoCore::ImageInfo& info, bool storage) override;
    void Upload(VAddr address, u64 size) override;
};

} // namespace Vulkan
