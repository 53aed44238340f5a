/*
 * Holds all runtime state in one fixed-layout struct placed in the caller's memory block, plus the
 * helpers and operations that the resource side and the pipeline and job side both use. Every
 * table is a fixed array paired with a count (resources, externals, jobs, uploads), so the
 * per-frame path fills slots instead of allocating. Ctx recovers this struct from the interface
 * pointer that every backend operation receives. The pipeline and job operations declared at the
 * end have the same signatures as the matching callback types in the interface table.
 */
#pragma once

// The runtime context laid out in the caller's memory, shared by the runtime's resource side and
// its pipeline and job side.

#include "video_core/renderer_vulkan/fsr4/fsr4_vk.h"

namespace Fsr4Vk {

struct ImageState {
    VkImageLayout layout;
    VkPipelineStageFlags stages;
    VkAccessFlags access;
};

// kind picks which fields apply: the buffer fields for 1, the image, view, format and size fields
// for 2, and none when the record is empty.
struct ResourceRecord {
    uint32_t kind; ///< 0 empty, 1 buffer, 2 image
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint64_t bufferSize;
    VkImage image;
    VkImageView view;
    VkFormat format;
    uint32_t width;
    uint32_t height;
    VkDeviceSize allocationSize;
    uint32_t registered;
    uint32_t needsInitialTransition;
    uint32_t callerState;
    ImageState current;
    ImageState final_;
    uint32_t needsComputeTransition;
    uint32_t inComputeState;
};

// One per frame slot; three slots share the constant ring and the descriptor pools, one pool per
// slot.
struct FrameSlot {
    uint64_t completionValue;
    uint32_t constantBytesUsed;
    uint32_t inUse;
};

// One record per shader slot; usedBindings has one entry for each of the FSR4_BINDINGS binding
// numbers.
struct PipelineRecord {
    VkPipeline pipeline;
    VkPipelineLayout pipelineLayout;
    VkDescriptorSetLayout setLayout;
    uint32_t fullLayout;
    uint32_t usedBindings[FSR4_BINDINGS];
};

struct PendingUpload {
    VkBuffer staging;
    VkDeviceMemory memory;
    uint32_t destination;
    uint64_t dataSize;
    VkDeviceSize allocationSize;
    uint32_t recorded;
    uint64_t retireValue;
};

// The context's own copy of a module's code; the entry-point name must fit in 64 chars including
// its terminator.
struct ShaderSlot {
    uint32_t* code;
    size_t size;
    char entry[64];
};

struct ReflectedBinding {
    uint32_t binding;
    VkDescriptorType type;
};

// Output form of ReflectShaderLayout, which fills it only when a pointer is passed.
struct Layout {
    ReflectedBinding bindings[FSR4_BINDINGS];
    uint32_t count;
    uint32_t used[FSR4_BINDINGS];
};

} // namespace Fsr4Vk

struct Fsr4VkContext {
    VkDevice device;
    VkPhysicalDevice physicalDevice;
    const VkAllocationCallbacks* allocator;
    VkPhysicalDeviceMemoryProperties memory;
    VkDescriptorPool pools[FSR4_FRAME_SLOTS];
    VkSampler sampler;
    // The ring's 0x180000 bytes are exactly FSR4_FRAME_SLOTS windows of FSR4_CONSTANT_WINDOW (3 ×
    // 0x80000), one window per frame slot.
    VkBuffer ringBuffer;
    VkDeviceMemory ringMemory;
    uint8_t* ringMapped;
    VkDeviceSize ringAllocation;
    Fsr4Vk::FrameSlot slots[FSR4_FRAME_SLOTS];
    int32_t openSlot;
    Fsr4Vk::ResourceRecord resources[FSR4_MAX_RESOURCES];
    uint32_t resourceCount;
    Fsr4ExternalImageState externals[FSR4_MAX_EXTERNAL_IMAGES];
    uint32_t externalCount;
    Fsr4Vk::PipelineRecord pipelines[FSR4_SHADER_SLOTS];
    Fsr4GpuJob jobs[FSR4_MAX_JOBS];
    uint32_t jobCount;
    Fsr4Vk::PendingUpload uploads[FSR4_MAX_UPLOADS];
    uint32_t uploadCount;
    Fsr4Vk::ShaderSlot shaders[FSR4_SHADER_SLOTS];
    void* initializer;
    uint64_t initializerSize;
    void* prePassWeights;
    uint64_t prePassWeightsSize;
    uint32_t shaderFloat16;
    uint32_t shaderInt8;
    uint32_t shaderIntegerDotProduct;
    uint32_t derivatives;
    // Profiling.
    VkQueryPool queryPool;
    float timestampPeriod;
    // Per frame slot, up to 32 profiled entries; profileMs and profileHits use the same 32-entry
    // range.
    uint32_t profiledCount[FSR4_FRAME_SLOTS];
    uint32_t profiledSlots[FSR4_FRAME_SLOTS][32];
    double profileMs[32];
    uint64_t profileHits[32];
    uint64_t profileFrames;
};

// Fails the build if the context outgrows the 3881728-byte block callers must supply, so raising a
// limit such as FSR4_MAX_JOBS can require raising FSR4_CONTEXT_MEMORY_SIZE.
static_assert(sizeof(Fsr4VkContext) <= FSR4_CONTEXT_MEMORY_SIZE);

namespace Fsr4Vk {

// A null interface yields a null context rather than a dereference, so callers must test the
// result.
inline Fsr4VkContext* Ctx(Fsr4BackendInterface* iface) {
    return iface != nullptr ? iface->context : nullptr;
}

/// The binding check; fills `out` when given.
VkResult ReflectShaderLayout(const uint32_t* code, size_t size, uint32_t kind, Layout* out);
int FindMemoryType(const Fsr4VkContext* c, uint32_t allowed, VkMemoryPropertyFlags wanted);
/// Creates a buffer with memory of the first fitting type (mapped when `mapped` is given).
VkResult MakeBuffer(Fsr4VkContext* c, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags wanted, VkBuffer* buffer, VkDeviceMemory* memory,
                    VkDeviceSize* allocation, void** mapped);
void DestroyResource(Fsr4VkContext* c, ResourceRecord& r);
void DestroyPipelines(Fsr4VkContext* c);
void DestroyUploads(Fsr4VkContext* c);
void ImgBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stages,
                VkPipelineStageFlags dst_stages);

// Operations of the pipeline and job side.
Fsr4ErrorCode CreateBackendCtx(Fsr4BackendInterface*, uint32_t, const void*, uint32_t*);
Fsr4ErrorCode DestroyBackendCtx(Fsr4BackendInterface*, uint32_t);
Fsr4ErrorCode CreatePipeline(Fsr4BackendInterface*, const Fsr4PipelineShape*, const Fsr4PassRecord*,
                             const void*, Fsr4PipelineState*);
Fsr4ErrorCode DestroyPipeline(Fsr4BackendInterface*, Fsr4PipelineState*);
Fsr4ErrorCode ScheduleJob(Fsr4BackendInterface*, const Fsr4GpuJob*);
Fsr4ErrorCode ExecuteJobs(Fsr4BackendInterface*, VkCommandBuffer, uint32_t);

} // namespace Fsr4Vk
