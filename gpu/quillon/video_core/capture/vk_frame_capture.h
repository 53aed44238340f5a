#pragma once

// A debugging record of one frame of GPU work: its passes, draws, compute runs, bound images and
// buffers and uploads, written as text files; plus an optional per-flip counter log (the light
// log) and the registry of the game's display buffers, which other parts of the host use to
// recognise the pass that renders into a video-out buffer.
//
// Switches: VT_CAPTURE_TRIGGER (a file whose appearance arms a capture), VT_CAPTURE_BURST,
// VT_CAPTURE_MIN_PASSES, VT_CAPTURE_DIR, VT_CAPTURE_DRAWS, VT_CAPTURE_LIGHT, VT_CAPTURE_WATCH.
// Callers test `state` (and `light_file`, `draw_records`) before calling the recording hooks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

namespace Vulkan::FrameCapture {

/// One image as the capture describes it.
struct Target {
    u64 address = 0; ///< 0: no image
    u32 format = 0;  ///< host pixel format (a Vulkan format number)
    u32 width = 0;
    u32 height = 0;
    u64 key = 0; ///< HD-replacement key of a sampled image, 0 when none

    bool operator==(const Target&) const = default;
};

struct ImageUse {
    Target target;
    bool writes = false;

    bool operator==(const ImageUse&) const = default;
};

/// One captured pass (kind 0) or compute run (kind 1).
struct Entry {
    u8 kind = 0;
    std::vector<Target> colours;
    Target depth;
    u32 count = 0;
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<ImageUse> images;
    std::string note;
    std::vector<std::string> lines;
};

/// 0 idle, 1 armed, 2 capturing.
extern std::atomic<u32> state;
extern s32 burst_left;
extern std::atomic<u64> last_presented;
extern std::atomic<u64> flips;
extern std::atomic<bool> draw_records;
extern std::atomic<std::FILE*> light_file;
extern std::array<u64, 4> watch_hashes;
extern std::atomic<u32> light_draws;
extern std::atomic<u32> light_dispatches;
extern std::array<std::atomic<u32>, 4> light_watch;

// Video-out driver.
void OnFlip(u64 presented);
void AddDisplayBuffer(u64 address);
bool IsDisplayBuffer(u64 address);

// Rasterizer, buffer cache.
void BeginPass(const VideoCore::ImageInfo* const* colours, u32 count,
               const VideoCore::ImageInfo* depth);
void Draw(u64 vs, u64 ps, u32 index_count, u32 instance_count);
void Dispatch(u64 cs, u32 x, u32 y, u32 z);
void Sampled(const VideoCore::ImageInfo& info, bool writes);
void Buffer(u64 stage, u32 slot, u64 address, const void* data, u64 size);
void BufferGuest(u64 stage, u32 slot, u64 address, u64 size);
void Upload(u64 address, u64 size);
void Note(std::nullptr_t, const char* text);
void Note(const char* text);
/// The hook point at the start of every draw and dispatch; it does nothing.
void Poll();

/// Writes the capture file (and the draws file) of the current entries.
void Write(u64 presented);
/// One image as text: "-", or "{:#x} {format name} {w}x{h}" with " key {:016x}" when keyed.
std::string Describe(const Target& target);

// Pieces of text (exposed for the tests).
u64 ContentHash(const void* data, u64 size);
std::string BufferRecord(u64 stage, u32 slot, u64 address, const void* data, u64 size);
std::string BufferExcerpt(u64 stage, u32 slot, u64 address, const void* data, u64 size);

namespace Detail {
/// The current entries (recording thread only).
const std::vector<Entry>& Entries();
/// Replaces the guest-memory reader of BufferGuest (1 when every byte was read).
using GuestReader = int (*)(u64 address, void* destination, u64 length);
void SetGuestReader(GuestReader reader);
/// Forgets every capture state, the display buffers and the switches read once, and closes
/// the light log, so that the next call reads the environment again. Tests only.
void ResetForTesting();
} // namespace Detail

} // namespace Vulkan::FrameCapture
