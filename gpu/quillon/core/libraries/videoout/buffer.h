#pragma once

// The records of the one video-out port: display-buffer attributes and their groups, the slots,
// the label words through which the GPU and the game agree that a buffer is free again, the
// flip, vblank and resolution status records the game reads, the pixel formats, and the port
// with its locks. The guest-visible records are little-endian with exact offsets.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

constexpr s32 kPortHandle = 1;
constexpr u32 kMaxDisplayBuffers = 16;
constexpr u32 kMaxAttributeGroups = 4;
constexpr s32 kMaxPendingFlips = 17;

enum class PixelFormat : u32 {
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

/// The name of a pixel format; any other code stops the process ("Unknown pixel format {}").
std::string_view GetPixelFormatString(PixelFormat format);
/// The name, or empty for a code outside the table (never stops).
std::string_view PixelFormatName(u32 format);

/// The game's display-buffer attributes (40 bytes).
struct BufferAttribute {
    u32 pixelFormat;
    u32 tilingMode; ///< 0 tiled, 1 linear
    u32 aspectRatio;
    u32 width;
    u32 height;
    u32 pitchInPixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);
static_assert(offsetof(BufferAttribute, reserved1) == 32);

/// One of the port's four attribute groups.
struct BufferAttributeGroup {
    bool is_occupied;
    BufferAttribute attribute;
};

struct DisplayBufferSlot {
    s32 group_index = -1; ///< -1: free
    u64 address_left = 0;
    u64 address_right = 0;
};

/// The flip status the game reads (64 bytes).
struct FlipStatus {
    u64 count = 0;
    u64 processTime = 0;
    u64 tsc = 0;
    s64 flipArg = -1;
    u64 submitTsc = 0;
    u64 reserved0 = 0;
    s32 gcQueueNum = 0;
    s32 flipPendingNum = 0;
    s32 currentBuffer = -1;
    u32 reserved1 = 0;
};
static_assert(sizeof(FlipStatus) == 64);
static_assert(offsetof(FlipStatus, gcQueueNum) == 48);
static_assert(offsetof(FlipStatus, currentBuffer) == 56);

struct SceVideoOutVblankStatus {
    u64 count = 0;
    u64 processTime = 0;
    u64 tsc = 0;
    u64 reserved = 0;
    u8 flags = 0;
    u8 pad[7]{};
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);
static_assert(offsetof(SceVideoOutVblankStatus, flags) == 32);

struct SceVideoOutResolutionStatus {
    u32 fullWidth = 1920;
    u32 fullHeight = 1080;
    u32 paneWidth = 1920;
    u32 paneHeight = 1080;
    u64 refreshRate = 3;
    f32 screenSizeInInch = 50.0f;
    u16 flags = 0;
    u16 reserved0 = 0;
    u32 reserved1[3]{};
};
static_assert(offsetof(SceVideoOutResolutionStatus, refreshRate) == 16);
static_assert(offsetof(SceVideoOutResolutionStatus, screenSizeInInch) == 24);
static_assert(offsetof(SceVideoOutResolutionStatus, flags) == 28);
static_assert(offsetof(SceVideoOutResolutionStatus, reserved1) == 32);
static_assert(sizeof(SceVideoOutResolutionStatus) >= 44);

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};

struct SceVideoOutColorSettings {
    f32 gamma;
    u32 reserved[3];
};

/// Output-mode record: only its size and colorimetry are read or written here.
struct Mode {
    u32 size;
    u8 signal_encoding;
    u8 signal_range;
    u8 colorimetry;
    u8 depth;
    u64 refresh_rate;
    u64 resolution;
    u8 reserved[8];
};
static_assert(offsetof(Mode, colorimetry) == 6);

struct VideoOutPort {
    SceVideoOutResolutionStatus resolution{};
    std::array<DisplayBufferSlot, kMaxDisplayBuffers> buffer_slots{};
    alignas(8) std::array<u64, kMaxDisplayBuffers> buffer_labels{};
    std::array<BufferAttributeGroup, kMaxAttributeGroups> groups{};
    FlipStatus flip_status{};
    SceVideoOutVblankStatus vblank_status{};
    std::vector<s64> flip_event_queues;
    std::vector<s64> vblank_event_queues;
    std::mutex signal_mutex;
    std::mutex status_mutex;
    /// Guards the slot and group tables and the two event-queue lists, which the game changes
    /// while the GPU command thread flips and the present thread fires events.
    std::mutex tables_mutex;
    std::condition_variable label_cv;
    std::condition_variable vblank_cv;
    std::atomic<s32> flip_rate{0};
    std::atomic<s32> last_flipped_index{-1};
    std::atomic<bool> is_open{false};
    std::atomic<bool> hdr_output{false};
};

} // namespace Libraries::VideoOut
