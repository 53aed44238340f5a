/*
 * Keeps the frame-buffer record as fixed arrays of atomics, one slot per buffer.
 * RegisterFrameBuffer looks a buffer up by its start and otherwise claims the next slot in turn.
 * PublishPictureSize fills that same slot's picture size, and each visible change bumps generation
 * so readers know to look again.
 */
#include "core/libraries/videodec/vt_movie.h"

#include <chrono>

std::atomic<std::uint64_t> VtMovie::frame_begin[VtMovie::kSlots];
std::atomic<std::uint64_t> VtMovie::frame_end[VtMovie::kSlots];
std::atomic<std::uint32_t> VtMovie::frame_width[VtMovie::kSlots];
std::atomic<std::uint32_t> VtMovie::frame_height[VtMovie::kSlots];
std::atomic<std::uint32_t> VtMovie::frame_slots{0};
std::atomic<std::uint64_t> VtMovie::generation{0};
std::atomic<std::uint64_t> VtMovie::last_decode_ns{0};

// Exact match on the start address; a slot never used holds 0.
int VtMovie::FindSlot(std::uint64_t address) {
    for (int i = 0; i < kSlots; ++i) {
        if (frame_begin[i].load(std::memory_order_acquire) == address) {
            return i;
        }
    }
    return -1;
}

int VtMovie::FindContaining(std::uint64_t address) {
    for (int i = 0; i < kSlots; ++i) {
        const std::uint64_t begin = frame_begin[i].load(std::memory_order_acquire);
        const std::uint64_t end = frame_end[i].load(std::memory_order_acquire);
        // begin must be nonzero so unused slots never match; the end is exclusive.
        if (begin != 0 && address >= begin && address < end) {
            return i;
        }
    }
    return -1;
}

void VtMovie::RegisterFrameBuffer(std::uint64_t address, std::uint64_t size) {
    // Address 0 is ignored, so 0 can keep marking an empty slot.
    if (address == 0) {
        return;
    }
    const int known = FindSlot(address);
    if (known >= 0) {
        if (frame_end[known].load(std::memory_order_relaxed) != address + size) {
            frame_end[known].store(address + size, std::memory_order_release);
            generation.fetch_add(1, std::memory_order_acq_rel);
        }
        return;
    }
    // The counter only grows, so slots are taken in turn and the 33rd new buffer reuses slot 0. A
    // reused slot keeps the old picture size until PublishPictureSize runs.
    const int slot = static_cast<int>(frame_slots.fetch_add(1, std::memory_order_acq_rel) % kSlots);
    frame_end[slot].store(address + size, std::memory_order_release);
    frame_begin[slot].store(address, std::memory_order_release);
    generation.fetch_add(1, std::memory_order_acq_rel);
}

void VtMovie::PublishPictureSize(std::uint64_t address, std::uint32_t width, std::uint32_t height) {
    const int slot = FindSlot(address);
    if (slot < 0) {
        return;
    }
    // generation moves only when the width or the height actually changes.
    const std::uint32_t old_width = frame_width[slot].exchange(width, std::memory_order_acq_rel);
    const std::uint32_t old_height = frame_height[slot].exchange(height, std::memory_order_acq_rel);
    if (old_width != width || old_height != height) {
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

std::uint64_t VtMovie::Now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}
