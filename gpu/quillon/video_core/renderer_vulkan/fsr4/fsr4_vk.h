#pragma once

// The FSR 4 Vulkan runtime: a plain-function library that runs the FSR 4 upscaler's compute passes
// on a Vulkan device. Its state lives in one block of caller memory (apart from private copies of
// the shader code and the two weight blobs); it checks every module's descriptor bindings against
// a fixed table, and offers the model driver a table of 21 backend operations (resources,
// constants, clear/copy/compute jobs recorded into a command buffer). No heap allocation happens
// on the per-frame path. Not thread-safe: the caller serialises all calls on one context.

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

typedef int32_t Fsr4ErrorCode;
#define FSR4_OK 0
#define FSR4_ERROR_INVALID_POINTER ((Fsr4ErrorCode)0x80000000u)
#define FSR4_ERROR_INVALID_SIZE ((Fsr4ErrorCode)0x80000002u)
#define FSR4_ERROR_INVALID_ENUM ((Fsr4ErrorCode)0x80000009u)
#define FSR4_ERROR_INVALID_ARGUMENT ((Fsr4ErrorCode)0x8000000Au)
#define FSR4_ERROR_OUT_OF_RANGE ((Fsr4ErrorCode)0x8000000Bu)
#define FSR4_ERROR_BACKEND_API_ERROR ((Fsr4ErrorCode)0x8000000Du)

#define FSR4_SHADER_SLOTS 16
#define FSR4_MAX_RESOURCES 192
#define FSR4_MAX_EXTERNAL_IMAGES 8
#define FSR4_MAX_JOBS 96
#define FSR4_MAX_UPLOADS 32
#define FSR4_FRAME_SLOTS 3
#define FSR4_BINDINGS 44
#define FSR4_CONSTANT_RING_SIZE 0x180000u
#define FSR4_CONSTANT_WINDOW 0x80000u
#define FSR4_CONTEXT_MEMORY_SIZE 3881728u

/// Resource-state bits of a registration record.
#define FSR4_STATE_UNORDERED_ACCESS 2u
#define FSR4_STATE_COMPUTE_READ 4u

typedef struct Fsr4VkContext Fsr4VkContext;
typedef struct Fsr4BackendInterface Fsr4BackendInterface;

typedef struct Fsr4VkShaderCode {
    const uint32_t* code;
    size_t codeSize;        ///< bytes
    const char* entryPoint; ///< null: "main"
} Fsr4VkShaderCode;

typedef struct Fsr4VkBlob {
    const void* data;
    size_t size;
} Fsr4VkBlob;

typedef struct Fsr4VkCreateInfo {
    VkDevice device;
    VkPhysicalDevice physicalDevice;
    const VkAllocationCallbacks* allocator;
    Fsr4VkShaderCode shaders[FSR4_SHADER_SLOTS];
    Fsr4VkBlob initializer;
    Fsr4VkBlob prePassWeights;
    struct {
        void* data;
        size_t size;
    } contextMemory;
} Fsr4VkCreateInfo;

typedef struct Fsr4ExternalImageState {
    uint32_t structSize; ///< 48
    VkImage image;
    VkImageView view;
    VkImageLayout currentLayout;
    VkPipelineStageFlags currentStages;
    VkAccessFlags currentAccess;
    VkImageLayout finalLayout;
    VkPipelineStageFlags finalStages;
    VkAccessFlags finalAccess;
} Fsr4ExternalImageState;

/// Description of an owned resource: type 0 buffer, 1 one-dimensional, 2 two-dimensional texture.
typedef struct Fsr4ResourceDesc {
    uint32_t type;
    uint32_t surfaceFormat;
    uint32_t width;
    uint32_t height;
    const void* initData;
    uint64_t size;
} Fsr4ResourceDesc;

/// The API resource record: a VkBuffer, or an image's VkImageView, with its description.
typedef struct FfxApiResourceDescription {
    uint32_t type;
    uint32_t format;
    uint32_t width; ///< a buffer's byte size
    uint32_t height;
    uint32_t depth;
    uint32_t mipCount;
    uint32_t flags;
    uint32_t usage;
} FfxApiResourceDescription;

typedef struct FfxApiResource {
    void* resource;
    FfxApiResourceDescription description;
    uint32_t state;
} FfxApiResource;

typedef struct Fsr4ConstantAllocation {
    uint64_t offset;
    uint64_t reserved;
    uint32_t size;
} Fsr4ConstantAllocation;

typedef struct Fsr4PipelineState {
    uint64_t pipeline; ///< shader slot + 1; 0 none
    uint32_t writeTextureCount;
    uint32_t readTextureCount;
    uint32_t readBufferCount;
    uint32_t writeBufferCount;
    uint32_t constantBufferCount;
    uint32_t writeBuffer0Slot; ///< 11 when an image pass writes the scratch buffer
} Fsr4PipelineState;

typedef struct Fsr4ComputeJob {
    Fsr4PipelineState state;
    uint32_t dispatch[3];
    int32_t readTextures[21];
    int32_t readBuffers[2];
    int32_t writeTextures[13];
    int32_t writeBuffers[2];
    Fsr4ConstantAllocation constants[3];
} Fsr4ComputeJob;

typedef struct Fsr4ClearJob {
    float color[4];
    uint32_t target;
} Fsr4ClearJob;

typedef struct Fsr4CopyJob {
    uint32_t source;
    uint32_t sourceOffset;
    uint32_t destination;
    uint32_t destinationOffset;
    uint32_t size;
} Fsr4CopyJob;

#define FSR4_JOB_CLEAR 0u
#define FSR4_JOB_COPY 1u
#define FSR4_JOB_COMPUTE 2u

typedef struct Fsr4GpuJob {
    uint32_t jobType;
    union {
        Fsr4ClearJob clear;
        Fsr4CopyJob copy;
        Fsr4ComputeJob compute;
    };
} Fsr4GpuJob;

typedef struct Fsr4GpuMemoryUsage {
    uint64_t total;
    uint64_t aliasable;
} Fsr4GpuMemoryUsage;

typedef struct Fsr4DeviceCaps {
    uint32_t shaderModel;
    uint32_t waveLaneCountMin;
    uint32_t halfFloat;
    uint32_t int8DotProduct;
    uint32_t rest[4];
} Fsr4DeviceCaps;

/// Pass record of cbCreatePipeline: an index word and a wide-character name.
typedef struct Fsr4PassRecord {
    uint32_t passIndex;
    const wchar_t* name;
} Fsr4PassRecord;

/// Optional shape record: words 3 to 7 hold the constant-block, read-texture, write-texture,
/// read-buffer and write-buffer counts.
typedef struct Fsr4PipelineShape {
    uint32_t words[8];
} Fsr4PipelineShape;

typedef uint32_t (*Fsr4GetSdkVersionFn)(Fsr4BackendInterface*);
typedef Fsr4ErrorCode (*Fsr4GetEffectGpuMemUsageFn)(Fsr4BackendInterface*, uint32_t,
                                                    Fsr4GpuMemoryUsage*);
typedef Fsr4ErrorCode (*Fsr4CreateBackendCtxFn)(Fsr4BackendInterface*, uint32_t, const void*,
                                                uint32_t*);
typedef Fsr4ErrorCode (*Fsr4GetDeviceCapsFn)(Fsr4BackendInterface*, Fsr4DeviceCaps*);
typedef Fsr4ErrorCode (*Fsr4DestroyBackendCtxFn)(Fsr4BackendInterface*, uint32_t);
typedef Fsr4ErrorCode (*Fsr4CreateResFn)(Fsr4BackendInterface*, const Fsr4ResourceDesc*, uint32_t,
                                         uint32_t*);
typedef Fsr4ErrorCode (*Fsr4RegisterResFn)(Fsr4BackendInterface*, const FfxApiResource*, uint32_t,
                                           int32_t*);
typedef FfxApiResource (*Fsr4GetResFn)(Fsr4BackendInterface*, uint32_t);
typedef Fsr4ErrorCode (*Fsr4UnregisterResFn)(Fsr4BackendInterface*, VkCommandBuffer, uint32_t);
typedef Fsr4ErrorCode (*Fsr4RegStaticResFn)(Fsr4BackendInterface*, const void*, uint32_t);
typedef FfxApiResourceDescription (*Fsr4GetResDescFn)(Fsr4BackendInterface*, uint32_t);
typedef Fsr4ErrorCode (*Fsr4DestroyResFn)(Fsr4BackendInterface*, uint32_t);
typedef Fsr4ErrorCode (*Fsr4MapResFn)(Fsr4BackendInterface*, uint32_t, void**);
typedef Fsr4ErrorCode (*Fsr4UnmapResFn)(Fsr4BackendInterface*, uint32_t);
typedef Fsr4ErrorCode (*Fsr4StageCbufFn)(Fsr4BackendInterface*, const void*, uint32_t,
                                         Fsr4ConstantAllocation*);
typedef Fsr4ErrorCode (*Fsr4CreatePipelineFn)(Fsr4BackendInterface*, const Fsr4PipelineShape*,
                                              const Fsr4PassRecord*, const void*,
                                              Fsr4PipelineState*);
typedef Fsr4ErrorCode (*Fsr4DestroyPipelineFn)(Fsr4BackendInterface*, Fsr4PipelineState*);
typedef Fsr4ErrorCode (*Fsr4ScheduleJobFn)(Fsr4BackendInterface*, const Fsr4GpuJob*);
typedef Fsr4ErrorCode (*Fsr4ExecuteJobsFn)(Fsr4BackendInterface*, VkCommandBuffer, uint32_t);
typedef Fsr4ErrorCode (*Fsr4SwapChainFn)(Fsr4BackendInterface*, const void*);
typedef Fsr4ErrorCode (*Fsr4RegCbAllocFn)(Fsr4BackendInterface*, const void*);

/// The backend operations in the FidelityFX slot order, then the context memory, its size and
/// the runtime context (24 pointer-sized words).
struct Fsr4BackendInterface {
    Fsr4GetSdkVersionFn cbGetSDKVersion;
    Fsr4GetEffectGpuMemUsageFn cbGetEffectGpuMemUsage;
    Fsr4CreateBackendCtxFn cbCreateBackendCtx;
    Fsr4GetDeviceCapsFn cbGetDeviceCaps;
    Fsr4DestroyBackendCtxFn cbDestroyBackendCtx;
    Fsr4CreateResFn cbCreateRes;
    Fsr4RegisterResFn cbRegisterRes;
    Fsr4GetResFn cbGetRes;
    Fsr4UnregisterResFn cbUnregisterRes;
    Fsr4RegStaticResFn cbRegStaticRes;
    Fsr4GetResDescFn cbGetResDesc;
    Fsr4DestroyResFn cbDestroyRes;
    Fsr4MapResFn cbMapRes;
    Fsr4UnmapResFn cbUnmapRes;
    Fsr4StageCbufFn cbStageCbuf;
    Fsr4CreatePipelineFn cbCreatePipeline;
    Fsr4DestroyPipelineFn cbDestroyPipeline;
    Fsr4ScheduleJobFn cbScheduleJob;
    Fsr4ExecuteJobsFn cbExecuteJobs;
    Fsr4SwapChainFn cbSwapChain;
    Fsr4RegCbAllocFn cbRegCbAlloc;
    void* contextMemory;
    size_t contextMemorySize;
    Fsr4VkContext* context;
};

size_t ffxFsr4VkGetScratchMemorySize(void);
VkResult ffxFsr4VkCreateContext(const Fsr4VkCreateInfo* info, Fsr4BackendInterface* out);
void ffxFsr4VkDestroyContext(Fsr4VkContext* context);
/// The binding check of one module for a slot kind, creating nothing.
VkResult ffxFsr4VkValidateShaderLayout(const Fsr4VkShaderCode* code, uint32_t kind);
VkResult ffxFsr4VkBeginFrame(Fsr4BackendInterface* iface, uint64_t completionValue);
VkResult ffxFsr4VkRetireFrame(Fsr4BackendInterface* iface, uint64_t completedValue);
VkResult ffxFsr4VkSetExternalImageState(Fsr4BackendInterface* iface,
                                        const Fsr4ExternalImageState* state);
VkImage ffxFsr4VkGetImage(Fsr4BackendInterface* iface, uint32_t index);
uint32_t ffxFsr4VkGetWidth(Fsr4BackendInterface* iface, uint32_t index);
uint32_t ffxFsr4VkGetHeight(Fsr4BackendInterface* iface, uint32_t index);
uint32_t ffxFsr4VkNeedsInitialTransition(Fsr4BackendInterface* iface, uint32_t index);
void ffxFsr4VkMarkImageInitialized(Fsr4BackendInterface* iface, uint32_t index);
const void* ffxFsr4VkGetModelInitializer(Fsr4BackendInterface* iface, uint64_t* size);
const void* ffxFsr4VkGetPrePassWeights(Fsr4BackendInterface* iface, uint64_t* size);
/// The descriptor type the binding table expects for (kind, binding); VK_DESCRIPTOR_TYPE_MAX_ENUM
/// when the binding is invalid for the kind.
VkDescriptorType ffxFsr4VkExpectedDescriptorType(uint32_t kind, uint32_t binding);
