#pragma once

// The shader side of the FidelityFX backend bridge: the SPIR-V modules carried in the program,
// their look-up by pass and permutation, the reflection that reads a module's bindings and entry
// point, and the Vulkan pipelines and per-dispatch descriptor sets made from that reflection.
//
// The frame-generation passes (frame interpolation and optical flow) come as blobs through the
// backend interface's permutation look-up, which the bridge takes as they are; their table joins
// the upscaler's here in the same form.
//
// Results of the plain functions: 0 success, -1 missing pointer, -2 record too small, -3 Vulkan
// failure, -4 malformed or invalid input, -5 out of memory, -6 unsupported, -7 not found.

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "video_core/renderer_vulkan/ffx/ffx_min.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FfxVkEmbeddedSpirv {
    const char* name;
    const uint32_t* code;
    uint32_t words;
} FfxVkEmbeddedSpirv;

#define FFX_VK_FSR3_3_1_5_MODULE_COUNT 11
/// The upscaler's passes, by index: prepare inputs, luma pyramid, shading-change pyramid, shading
/// change, prepare reactivity, luma instability, accumulate, accumulate with sharpening, RCAS,
/// debug view, reactive-mask generation.
extern const FfxVkEmbeddedSpirv FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV[FFX_VK_FSR3_3_1_5_MODULE_COUNT];
/// Pass names, by the same index ("FSR3-PREPARE-INPUTS", ...).
extern const char* const FFX_VK_FSR3_3_1_5_PASS_NAMES[FFX_VK_FSR3_3_1_5_MODULE_COUNT];

/// The index of an upscaler pass name, -1 when unknown.
int ffxVkFsr3_3_1_5PassFromName(const char* name);

typedef struct FfxVkFsr3_3_1_5Module {
    const char* name;
    uint32_t options;
} FfxVkFsr3_3_1_5Module;

/// The module name of a pass index and its one permutation (options 7; 39 for the sharpening
/// accumulate).
int ffxVkFsr3_3_1_5GetModule(uint32_t index, uint32_t options, FfxVkFsr3_3_1_5Module* out);
int ffxVkFsr3_3_1_5GetEmbeddedModule(uint32_t index, uint32_t options, const uint32_t** code,
                                     uint32_t* words);

/// Binding classes.
#define FFX_VK_BINDING_SAMPLED_IMAGE 0u
#define FFX_VK_BINDING_STORAGE_IMAGE 1u
#define FFX_VK_BINDING_READ_BUFFER 2u
#define FFX_VK_BINDING_WRITTEN_BUFFER 3u
#define FFX_VK_BINDING_SAMPLER 4u
#define FFX_VK_BINDING_CONSTANT_BUFFER 5u

typedef struct FfxVkFsr3_3_1_5ReflectedBinding {
    uint32_t binding;
    uint32_t descriptorClass;
    char name[64];
} FfxVkFsr3_3_1_5ReflectedBinding;

/// Reads the bindings of descriptor set 0. Without `out`, `count` receives the number found;
/// with it, `count` holds its capacity on entry and the number written on return (sorted by
/// binding number).
int ffxVkFsr3_3_1_5ReflectSpirv(const uint32_t* code, uint32_t words,
                                FfxVkFsr3_3_1_5ReflectedBinding* out, uint32_t* count);
/// The name of the module's one GLCompute entry point (at most 63 characters).
int ffxVkFsr3_3_1_5ReflectComputeEntryPoint(const uint32_t* code, uint32_t words, char name[64]);

typedef struct FfxVkFsr3_3_1_5PipelineCreateInfo {
    uint32_t size; ///< at least 40
    VkDevice device;
    const VkAllocationCallbacks* allocator;
    const uint32_t* code;
    uint32_t words;
} FfxVkFsr3_3_1_5PipelineCreateInfo;

#define FFX_VK_MAX_PIPELINE_BINDINGS 32

typedef struct FfxVkFsr3_3_1_5BridgePipeline {
    VkDevice device;
    const VkAllocationCallbacks* allocator;
    VkShaderModule module;
    VkDescriptorSetLayout setLayout;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    uint32_t bindingCount;
    FfxVkFsr3_3_1_5ReflectedBinding bindings[FFX_VK_MAX_PIPELINE_BINDINGS];
    VkSampler samplers[FFX_VK_MAX_PIPELINE_BINDINGS];
} FfxVkFsr3_3_1_5BridgePipeline;

int ffxVkFsr3_3_1_5CreatePipeline(const FfxVkFsr3_3_1_5PipelineCreateInfo* info,
                                  FfxVkFsr3_3_1_5BridgePipeline* out);
void ffxVkFsr3_3_1_5DestroyPipeline(FfxVkFsr3_3_1_5BridgePipeline* pipeline);

typedef struct FfxVkFsr3_3_1_5DescriptorEntry {
    const char* name;
    VkImageView view;
    VkImageLayout layout;
    VkBuffer buffer;
    VkDeviceSize offset;
    VkDeviceSize range;
} FfxVkFsr3_3_1_5DescriptorEntry;

typedef struct FfxVkFsr3_3_1_5DescriptorSet {
    VkDevice device;
    const VkAllocationCallbacks* allocator;
    VkDescriptorPool pool;
    VkDescriptorSet set;
    uint64_t frame;
} FfxVkFsr3_3_1_5DescriptorSet;

int ffxVkFsr3_3_1_5CreateDescriptorSet(const FfxVkFsr3_3_1_5BridgePipeline* pipeline,
                                       const FfxVkFsr3_3_1_5DescriptorEntry* entries,
                                       uint32_t count, FfxVkFsr3_3_1_5DescriptorSet* out);
void ffxVkFsr3_3_1_5DestroyDescriptorSet(FfxVkFsr3_3_1_5DescriptorSet* set);
/// Writes the entries into a set of the pipeline's layout that the caller allocated.
int ffxVkFsr3_3_1_5WriteDescriptorSet(const FfxVkFsr3_3_1_5BridgePipeline* pipeline,
                                      const FfxVkFsr3_3_1_5DescriptorEntry* entries, uint32_t count,
                                      VkDescriptorSet set);

/// Bridge callbacks of the backend interface.
FfxErrorCode ffxVkFsr3_3_1_5BridgeCreatePipeline(FfxInterface* backendInterface,
                                                 const FfxShaderBlob* blob,
                                                 const FfxPipelineDescription* description,
                                                 uint32_t effectContextId,
                                                 FfxPipelineState* outPipeline);
FfxErrorCode ffxVkFsr3_3_1_5BridgeDestroyPipeline(FfxInterface* backendInterface,
                                                  FfxPipelineState* pipeline);

#ifdef __cplusplus
}

#include <mutex>

namespace Ffx {

/// The device-level Vulkan functions the bridge and the modules call.
struct DeviceFunctions {
#define FFX_VK_DEVICE_FUNCTIONS(X)                                                                 \
    X(vkCreateShaderModule)                                                                        \
    X(vkDestroyShaderModule)                                                                       \
    X(vkCreateDescriptorSetLayout)                                                                 \
    X(vkDestroyDescriptorSetLayout)                                                                \
    X(vkCreatePipelineLayout)                                                                      \
    X(vkDestroyPipelineLayout)                                                                     \
    X(vkCreateComputePipelines)                                                                    \
    X(vkDestroyPipeline)                                                                           \
    X(vkCreateSampler)                                                                             \
    X(vkDestroySampler)                                                                            \
    X(vkCreateDescriptorPool)                                                                      \
    X(vkDestroyDescriptorPool)                                                                     \
    X(vkAllocateDescriptorSets)                                                                    \
    X(vkResetDescriptorPool)                                                                       \
    X(vkUpdateDescriptorSets)                                                                      \
    X(vkCreateImage)                                                                               \
    X(vkDestroyImage)                                                                              \
    X(vkCreateImageView)                                                                           \
    X(vkDestroyImageView)                                                                          \
    X(vkCreateBuffer)                                                                              \
    X(vkDestroyBuffer)                                                                             \
    X(vkGetImageMemoryRequirements)                                                                \
    X(vkGetBufferMemoryRequirements)                                                               \
    X(vkAllocateMemory)                                                                            \
    X(vkFreeMemory)                                                                                \
    X(vkBindImageMemory)                                                                           \
    X(vkBindBufferMemory)                                                                          \
    X(vkMapMemory)                                                                                 \
    X(vkUnmapMemory)                                                                               \
    X(vkFlushMappedMemoryRanges)                                                                   \
    X(vkCmdPipelineBarrier)                                                                        \
    X(vkCmdBindPipeline)                                                                           \
    X(vkCmdBindDescriptorSets)                                                                     \
    X(vkCmdDispatch)                                                                               \
    X(vkCmdClearColorImage)                                                                        \
    X(vkCmdCopyBufferToImage)                                                                      \
    X(vkCmdCopyImage)
#define FFX_VK_DECLARE(name) PFN_##name name = nullptr;
    FFX_VK_DEVICE_FUNCTIONS(FFX_VK_DECLARE)
#undef FFX_VK_DECLARE
    bool complete = false;
};

/// The functions of a device, loaded once per device through `loader` (or the system loader when
/// `loader` is null and the device was not seen before). Never null; check `complete`.
const DeviceFunctions& GetDeviceFunctions(VkDevice device,
                                          PFN_vkGetDeviceProcAddr loader = nullptr);

} // namespace Ffx
#endif
