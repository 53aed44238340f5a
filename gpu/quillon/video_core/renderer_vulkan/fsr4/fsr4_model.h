#pragma once

// The FSR 4 model driver: one v07 upscale per frame (pre-pass, twelve model passes, post-pass,
// optional sharpen and auto exposure) described to the Vulkan runtime as resources, constants and
// compute jobs through its backend interface; and the asset, schedule and preset helpers.
// Records are chained by a 64-bit type tag and a next pointer. Results: 0 success, 1 failure,
// 6 bad parameter.

#include <stddef.h>
#include <stdint.h>

#include "video_core/renderer_vulkan/fsr4/fsr4_vk.h"

#define FSR4_RESULT_OK 0
#define FSR4_RESULT_FAILURE 1
#define FSR4_RESULT_BAD_PARAMETER 6

#define FSR4_DESC_CREATE 0x10000ull
#define FSR4_DESC_DISPATCH 0x10001ull
#define FSR4_DESC_PHASE_COUNT 0x10004ull
#define FSR4_DESC_JITTER_OFFSET 0x10005ull

typedef struct Fsr4V07Context Fsr4V07Context;

typedef struct Fsr4DescHeader {
    uint64_t type;
    const struct Fsr4DescHeader* next;
} Fsr4DescHeader;

typedef struct Fsr4Size {
    uint32_t width;
    uint32_t height;
} Fsr4Size;

typedef struct Fsr4UpscaleCreateDesc {
    Fsr4DescHeader header;
    uint32_t flags;
    Fsr4Size maxRenderSize;
    Fsr4Size maxUpscaleSize;
} Fsr4UpscaleCreateDesc;

typedef struct Fsr4UpscaleDispatchDesc {
    Fsr4DescHeader header;
    VkCommandBuffer commandList;
    FfxApiResource color;
    FfxApiResource depth;
    FfxApiResource motionVectors;
    FfxApiResource exposure;
    FfxApiResource reactive;
    FfxApiResource transparencyAndComposition;
    FfxApiResource output;
    float jitterOffset[2];
    float motionVectorScale[2];
    Fsr4Size renderSize;
    Fsr4Size upscaleSize;
    uint8_t enableSharpening;
    uint8_t autoExposure;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    uint8_t reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
} Fsr4UpscaleDispatchDesc;

typedef struct Fsr4PhaseCountQuery {
    Fsr4DescHeader header;
    uint32_t firstWidth;
    uint32_t secondWidth;
    int32_t* outPhaseCount;
} Fsr4PhaseCountQuery;

typedef struct Fsr4JitterOffsetQuery {
    Fsr4DescHeader header;
    int32_t index;
    int32_t phaseCount;
    float* outX;
    float* outY;
} Fsr4JitterOffsetQuery;

typedef struct Fsr4Dot4Schedule {
    uint32_t width8;
    uint32_t height8;
    uint32_t dispatch[15][3];
} Fsr4Dot4Schedule;

typedef struct Fsr4SpdSchedule {
    uint32_t x;
    uint32_t y;
    uint32_t z;
    uint32_t workGroups;
    uint32_t mipCount;
} Fsr4SpdSchedule;

typedef struct Fsr4AssetSet {
    uint32_t preset;
    char tier[5];
    char files[18][96];
} Fsr4AssetSet;

/// The process-wide interface the next context creation copies (set and cleared around it).
extern const Fsr4BackendInterface* g_fsr4_backend_interface;

void ffxFsr4V07SetBackendInterface(const Fsr4BackendInterface* iface);
int32_t ffxFsr4V07CreateContext(Fsr4V07Context** out, const Fsr4DescHeader* desc);
int32_t ffxFsr4V07DestroyContext(Fsr4V07Context** handle);
int32_t ffxFsr4V07Dispatch(Fsr4V07Context** handle, const Fsr4DescHeader* desc);
int32_t ffxFsr4V07Query(void* ignored, const Fsr4DescHeader* desc);
int32_t ffxFsr4V07Configure(void* ignored, const void* desc);
int32_t ffxFsr4GetDebugResource(Fsr4V07Context** handle, uint32_t which, FfxApiResource* out);

const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height);
bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t width, uint32_t height, Fsr4AssetSet* out);
bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, Fsr4Dot4Schedule* out);
bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, Fsr4SpdSchedule* out);
uint64_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height);
uint32_t ffxFsr4SelectModelPreset(uint32_t renderWidth, uint32_t outputWidth,
                                  bool dynamicResolution);
const char* ffxFsr4ModelPresetName(uint32_t index);

/// The sharpen constant's factor 2^-(2 - 2s) with s clamped to [0, 1], and its binary16 form.
float ffxFsr4SharpenFactor(float sharpness);
uint16_t ffxFsr4ToHalf(float value);
