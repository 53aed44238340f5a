#pragma once

// Where the game's movie frame buffers are and how large their pictures are. The
// video decoder registers every frame buffer it writes a picture into (32 slots, the
// oldest taken over) and publishes the picture's size; the graphics side (texture
// cache, rasterizer, presenter) reads the record without a lock and notices changes
// through the generation counter. Writers store a slot's end before its beginning.

#include <atomic>
#include <cstdint>

class VtMovie {
public:
    static constexpr int kSlots = 32;

    static std::atomic<std::uint64_t> frame_begin[kSlots];
    static std::atomic<std::uint64_t> frame_end[kSlots];
    static std::atomic<std::uint32_t> frame_width[kSlots];
    static std::atomic<std::uint32_t> frame_height[kSlots];
    static std::atomic<std::uint32_t> frame_slots;
    static std::atomic<std::uint64_t> generation;
    static std::atomic<std::uint64_t> last_decode_ns;

    /// Gives the buffer [address, address + size) a slot unless it has one (a known
    /// buffer whose size changed gets the new end).
    static void RegisterFrameBuffer(std::uint64_t address, std::uint64_t size);
    /// Stores the unrounded picture size for the buffer's slot (nothing without one).
    static void PublishPictureSize(std::uint64_t address, std::uint32_t width,
                                   std::uint32_t height);
    /// The slot whose buffer begins at address, or -1.
    static int FindSlot(std::uint64_t address);
    /// The slot whose buffer contains address, or -1.
    static int FindContaining(std::uint64_t address);
    /// Steady-clock nanoseconds.
    static std::uint64_t Now();
};
