#pragma once

// The console's second-generation video decoder library: the game creates a decoder,
// feeds it H.264 or HEVC access units one by one and receives each decoded picture as
// NV12 in a frame buffer of its own, followed by a picture-information record.
// Decoding is FFmpeg's; every frame buffer written is published in VtMovie.

#include <cstddef>
#include <cstdint>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Videodec2 {

struct OrbisVideodec2ComputeMemoryInfo {
    u64 thisSize;
    u64 cpuGpuMemorySize;
    u64 cpuGpuMemory;
};
static_assert(sizeof(OrbisVideodec2ComputeMemoryInfo) == 24);

struct OrbisVideodec2ComputeConfigInfo {
    u64 thisSize;
    u16 computePipeId;
    u16 computeQueueId;
    u8 checkMemoryType;
    u8 reserved0;
    u16 reserved1;
};
static_assert(sizeof(OrbisVideodec2ComputeConfigInfo) == 16);

struct OrbisVideodec2DecoderConfigInfo {
    u64 thisSize;
    u32 resourceType;
    u32 codecType; // 1 H.264, anything else HEVC
    u32 profile;
    u32 maxLevel; // 150 or more: a 3840 x 2160 default picture, else 1920 x 1080
    s32 maxFrameWidth;
    s32 maxFrameHeight;
    u8 rest[40];
};
static_assert(sizeof(OrbisVideodec2DecoderConfigInfo) == 72);

struct OrbisVideodec2DecoderMemoryInfo {
    u64 thisSize;
    u64 cpuMemorySize;
    u64 cpuMemory;
    u64 gpuMemorySize;
    u64 gpuMemory;
    u64 cpuGpuMemorySize;
    u64 cpuGpuMemory;
    u64 maxFrameBufferSize;
    u32 frameBufferAlignment;
    u32 reserved0;
};
static_assert(sizeof(OrbisVideodec2DecoderMemoryInfo) == 72);

struct OrbisVideodec2InputData {
    u64 thisSize;
    u64 auPointer;
    u64 auSize;
    u64 ptsData;
    u64 dtsData;
    u64 attachedData;
};
static_assert(sizeof(OrbisVideodec2InputData) == 48);

struct OrbisVideodec2FrameBuffer {
    u64 thisSize;
    u64 frameBuffer;
    u64 frameBufferSize;
    u8 isAccepted;
    u8 reserved[7];
};
static_assert(sizeof(OrbisVideodec2FrameBuffer) == 32);

struct OrbisVideodec2OutputInfo {
    u64 thisSize; // 48 or 56
    u8 isValid;
    u8 isErrorFrame;
    u8 pictureCount;
    u8 reserved0;
    u32 codecType;
    u32 frameWidth;
    u32 framePitch;
    u32 frameHeight;
    u32 reserved1;
    u64 frameBuffer;
    u64 frameBufferSize;
    u32 frameFormat; // the 56-byte form only
    u32 framePitchInBytes;
};
static_assert(sizeof(OrbisVideodec2OutputInfo) == 56);

/// Bytes of the picture-information record after H.264 and after HEVC pictures.
constexpr u32 kAvcPictureInfoSize = 120;
constexpr u32 kHevcPictureInfoSize = 184;

s32 sceVideodec2QueryComputeMemoryInfo(OrbisVideodec2ComputeMemoryInfo* info);
s32 sceVideodec2AllocateComputeQueue(const OrbisVideodec2ComputeConfigInfo* config,
                                     const OrbisVideodec2ComputeMemoryInfo* memory, void** queue);
s32 sceVideodec2ReleaseComputeQueue(void* queue);
s32 sceVideodec2QueryDecoderMemoryInfo(const OrbisVideodec2DecoderConfigInfo* config,
                                       OrbisVideodec2DecoderMemoryInfo* memory);
s32 sceVideodec2CreateDecoder(const OrbisVideodec2DecoderConfigInfo* config,
                              const OrbisVideodec2DecoderMemoryInfo* memory, void** decoder);
s32 sceVideodec2DeleteDecoder(void* decoder);
s32 sceVideodec2Decode(void* decoder, const OrbisVideodec2InputData* input,
                       OrbisVideodec2FrameBuffer* frame_buffer, OrbisVideodec2OutputInfo* output);
s32 sceVideodec2Flush(void* decoder, OrbisVideodec2FrameBuffer* frame_buffer,
                      OrbisVideodec2OutputInfo* output);
s32 sceVideodec2Reset(void* decoder);
s32 sceVideodec2GetPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info,
                               void* second);
s32 sceVideodec2GetAvcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info);
s32 sceVideodec2GetHevcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info);

/// Registers the twelve entry points in the HLE symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Videodec2
