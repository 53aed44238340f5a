/*
 * Implements the rasterizer's capture hooks by passing every call straight to the process-wide
 * FrameCapture functions and atomics. This class keeps no state of its own, so whatever calls it
 * makes all act on the same shared capture.
 */
#include "video_core/renderer_vulkan/vk_frame_capture_hooks.h"

#include <string>

#include "video_core/capture/vk_frame_capture.h"

namespace Vulkan {

namespace FC = FrameCapture;

FrameCaptureHooks& FrameCaptureHooks::Instance() {
    // This function-local static is built on the first call and is then shared by every caller for
    // the rest of the process.
    static FrameCaptureHooks hooks;
    return hooks;
}

u32 FrameCaptureHooks::State() const {
    // Relaxed loads give a current value of the flag but no ordering against other capture data.
    return FC::state.load(std::memory_order_relaxed);
}

bool FrameCaptureHooks::DrawRecords() const {
    return FC::draw_records.load(std::memory_order_relaxed);
}

bool FrameCaptureHooks::LightFileOpen() const {
    // Only checks whether a file pointer is set; the file itself is not used here.
    return FC::light_file.load(std::memory_order_relaxed) != nullptr;
}

void FrameCaptureHooks::Poll() {
    FC::Poll();
}

bool FrameCaptureHooks::IsDisplayBuffer(u64 address) const {
    return FC::IsDisplayBuffer(address);
}

void FrameCaptureHooks::Note(std::string_view text) {
    // Copies into a std::string because a string_view need not end in a null, while the capture
    // side takes a C string.
    FC::Note(std::string(text).c_str());
}

void FrameCaptureHooks::BeginPass(const VideoCore::ImageInfo* const* color, u32 count,
                                  const VideoCore::ImageInfo* depth) {
    FC::BeginPass(color, count, depth);
}

void FrameCaptureHooks::Draw(u64 vs_hash, u64 ps_hash, u32 count, u32 instances) {
    FC::Draw(vs_hash, ps_hash, count, instances);
}

void FrameCaptureHooks::Dispatch(u64 hash, u32 x, u32 y, u32 z) {
    FC::Dispatch(hash, x, y, z);
}

void FrameCaptureHooks::Buffer(u64 hash, u32 slot, u64 address, const void* data, u32 length) {
    FC::Buffer(hash, slot, address, data, length);
}

void FrameCaptureHooks::BufferGuest(u64 hash, u32 slot, u64 address, u64 size) {
    FC::BufferGuest(hash, slot, address, size);
}

void FrameCaptureHooks::Sampled(const VideoCore::ImageInfo& info, bool storage) {
    FC::Sampled(info, storage);
}

void FrameCaptureHooks::Upload(VAddr address, u64 size) {
    FC::Upload(address, size);
}

} // namespace Vulkan
