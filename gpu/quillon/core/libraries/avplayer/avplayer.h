#pragma once

// The console's movie player library: the game creates a player, adds one movie file
// as its source, lets the player start, and polls decoded video (NV12) and audio
// (signed 16-bit) frames; it learns about state changes through its event callback.
// These are the guest-visible records, the error codes and the 26 entry points.

#include <cstddef>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::AvPlayer {

// The game's callbacks (its calling convention is the host's on this platform).
using AvPlayerAllocate = void* (*)(void* object, u32 alignment, u32 size);
using AvPlayerDeallocate = void (*)(void* object, void* memory);
using AvPlayerOpenFile = s32 (*)(void* object, const char* path);
using AvPlayerCloseFile = s32 (*)(void* object);
using AvPlayerReadOffsetFile = s32 (*)(void* object, u8* buffer, u64 position, u32 length);
using AvPlayerSizeFile = u64 (*)(void* object);
using AvPlayerEventCallback = void (*)(void* object, s32 event_id, s32 value, void* event_data);

struct AvPlayerMemAllocator {
    void* object;
    AvPlayerAllocate allocate;
    AvPlayerDeallocate deallocate;
    AvPlayerAllocate allocate_texture;
    AvPlayerDeallocate deallocate_texture;
};
static_assert(sizeof(AvPlayerMemAllocator) == 40);

struct AvPlayerFileReplacement {
    void* object;
    AvPlayerOpenFile open;
    AvPlayerCloseFile close;
    AvPlayerReadOffsetFile read_offset;
    AvPlayerSizeFile size;
};
static_assert(sizeof(AvPlayerFileReplacement) == 40);

struct AvPlayerEventReplacement {
    void* object;
    AvPlayerEventCallback event_callback;
};
static_assert(sizeof(AvPlayerEventReplacement) == 16);

struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    u64 unused;
    s32 num_output_video_framebuffers;
    u8 auto_start;
    u8 reserved[3];
    const char* default_language;
};
static_assert(sizeof(AvPlayerInitData) == 120);

// The extended initialisation record is read by offset (its fields overlap oddly).
constexpr std::size_t kInitDataExMemory = 8;
constexpr std::size_t kInitDataExFile = 48;
constexpr std::size_t kInitDataExEvent = 88;
constexpr std::size_t kInitDataExLanguage = 104;
constexpr std::size_t kInitDataExBuffers = 164;
constexpr std::size_t kInitDataExAutoStart = 168;

struct AvPlayerSourceDetails {
    const char* path;
    u32 length;
    u8 reserved[68];
    u32 source_type;
};
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 80);

enum AvPlayerSourceType : u32 {
    Unknown = 0,
    FileMp4 = 1,
    NetworkHls = 8,
};

struct AvPlayerStreamInfo {
    u32 type; // 0 video, 1 audio, 2 timed text, 3 unknown
    u32 reserved;
    u8 details[16];
    u64 duration; // milliseconds
    u64 start_time;
};
static_assert(sizeof(AvPlayerStreamInfo) == 40);

struct AvPlayerFrameInfo {
    u8* data;
    u64 reserved;
    u64 timestamp; // milliseconds
    u8 details[16];
};
static_assert(sizeof(AvPlayerFrameInfo) == 40);

struct AvPlayerFrameInfoEx {
    u8* data;
    u64 reserved;
    u64 timestamp;
    u32 width;
    u32 height;
    float aspect_ratio;
    u32 language_code;
    u32 frame_rate;
    u32 crop_left;
    u32 crop_right;
    u32 crop_top;
    u32 crop_bottom;
    u32 pitch;
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    u8 rest[38];
};
static_assert(sizeof(AvPlayerFrameInfoEx) == 104);
static_assert(offsetof(AvPlayerFrameInfoEx, pitch) == 60);

// Errors and warnings.
constexpr s32 kErrorInvalidParams = static_cast<s32>(0x806A0001u);
constexpr s32 kErrorOperationFailed = static_cast<s32>(0x806A0002u);
constexpr s32 kErrorNotSupported = static_cast<s32>(0x806A0004u);
constexpr u32 kWarningLoopingBack = 0x806A00A1u;

class AvPlayer;

s32 sceAvPlayerAddSource(AvPlayer* handle, const char* filename);
s32 sceAvPlayerAddSourceEx(AvPlayer* handle, u32 uri_type, const AvPlayerSourceDetails* details);
s32 sceAvPlayerChangeStream();
s32 sceAvPlayerClose(AvPlayer* handle);
u64 sceAvPlayerCurrentTime(AvPlayer* handle);
s32 sceAvPlayerDisableStream(AvPlayer* handle, u32 stream_id);
s32 sceAvPlayerEnableStream(AvPlayer* handle, u32 stream_id);
bool sceAvPlayerGetAudioData(AvPlayer* handle, AvPlayerFrameInfo* info);
s32 sceAvPlayerGetStreamInfo(AvPlayer* handle, u32 stream_id, AvPlayerStreamInfo* info);
bool sceAvPlayerGetVideoData(AvPlayer* handle, AvPlayerFrameInfo* info);
bool sceAvPlayerGetVideoDataEx(AvPlayer* handle, AvPlayerFrameInfoEx* info);
AvPlayer* sceAvPlayerInit(const AvPlayerInitData* data);
s32 sceAvPlayerInitEx(const void* data, AvPlayer** handle);
bool sceAvPlayerIsActive(AvPlayer* handle);
s32 sceAvPlayerJumpToTime(AvPlayer* handle, u64 time_ms);
s32 sceAvPlayerPause(AvPlayer* handle);
s32 sceAvPlayerPostInit(AvPlayer* handle, const void* data);
s32 sceAvPlayerResume(AvPlayer* handle);
s32 sceAvPlayerSetAvSyncMode(AvPlayer* handle, u32 mode);
s32 sceAvPlayerSetLogCallback(void* callback, void* user_data);
s32 sceAvPlayerSetLooping(AvPlayer* handle, bool looping);
s32 sceAvPlayerSetTrickSpeed(AvPlayer* handle, s32 speed);
s32 sceAvPlayerStart(AvPlayer* handle);
s32 sceAvPlayerStop(AvPlayer* handle);
s32 sceAvPlayerStreamCount(AvPlayer* handle);
s32 sceAvPlayerVprintf(const char* format, void* arguments);

/// The source type a path names (by its extension).
AvPlayerSourceType GetSourceType(const char* path, std::size_t length);

/// Registers the 26 entry points in the HLE symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AvPlayer
