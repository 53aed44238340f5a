/*
 * Implements the Vulkan side of the FSR 4 backend interface: a context placed in caller-provided
 * memory owns the images and buffers it creates, borrows caller images and buffers registered per
 * dispatch, stages constants into a persistently mapped ring split into per-frame windows, and
 * queues staging uploads for buffers created with initial data. ffxFsr4VkCreateContext checks
 * device features and formats, copies and reflects the SPIR-V of each shader slot, then builds the
 * sampler, the ring and one descriptor pool per frame slot before filling the interface's callback
 * table. Each frame sits between ffxFsr4VkBeginFrame, which opens a free slot, and
 * ffxFsr4VkRetireFrame, which recycles slots and frees staging buffers once the caller's
 * completion value reaches them. Caller images must be described through
 * ffxFsr4VkSetExternalImageState before they can be registered, and UnregisterRes returns them to
 * their final states and compacts the resource table.
 */
#include "video_core/renderer_vulkan/fsr4/fsr4_vk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "video_core/renderer_vulkan/fsr4/fsr4_device_facts.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_vk_internal.h"

namespace Fsr4Vk {

namespace {

// The SPIR-V magic number; ReflectShaderLayout rejects any module whose first word differs.
constexpr uint32_t kSpirvMagic = 0x07230203u;
// Sentinel for "no descriptor type"; it is also what ffxFsr4VkExpectedDescriptorType returns for
// bindings a shader kind must not use, so a reflected kInvalid never matches an expected type.
constexpr VkDescriptorType kInvalid = VK_DESCRIPTOR_TYPE_MAX_ENUM;

// Indexed by shader slot, which is also the reflection kind; CollectProfile prints "?" for any
// profiled slot at or past FSR4_SHADER_SLOTS.
const char* const kProfileNames[FSR4_SHADER_SLOTS] = {
    "pre",      "model 1", "model 2", "model 3",          "model 4",  "model 5",
    "model 6",  "model 7", "model 8", "model 9",          "model 10", "model 11",
    "model 12", "post",    "rcas",    "spd auto exposure"};

// Only a value whose first character is '1' turns the switch on; unset, empty or "0" all leave it
// off.
bool EnvOn(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == '1';
}

// Translates the numeric surface format codes used in resource descriptions into Vulkan formats;
// any code not listed yields VK_FORMAT_UNDEFINED, which CreateRes and RegisterRes reject as an
// invalid argument.
VkFormat FormatOf(uint32_t surface) {
    switch (surface) {
    case 3:
        return VK_FORMAT_R32G32B32A32_SFLOAT;
    case 4:
        return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 7:
        return VK_FORMAT_R8_UINT;
    case 8:
        return VK_FORMAT_R32_UINT;
    case 10:
        return VK_FORMAT_R8G8B8A8_UNORM;
    case 16:
        return VK_FORMAT_B10G11R11_UFLOAT_PACK32;
    case 18:
        return VK_FORMAT_R16G16_SFLOAT;
    case 19:
        return VK_FORMAT_R16G16_UINT;
    case 21:
        return VK_FORMAT_R16_SFLOAT;
    case 25:
        return VK_FORMAT_R8_UNORM;
    case 28:
        return VK_FORMAT_R32_SFLOAT;
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

void Free(void* p) {
    std::free(p);
}

// Returns a heap copy the caller owns and must release with Free; nullptr means the allocation
// failed and nothing was copied.
void* Copy(const void* data, size_t size) {
    void* p = std::malloc(size);
    if (p != nullptr) {
        std::memcpy(p, data, size);
    }
    return p;
}

/// Walk state of the reflection, sized by the id bound.
struct IdInfo {
    // Zero after calloc, so ids never defined by a handled instruction read as kind 0 and are
    // ignored by the second pass.
    uint8_t kind;    ///< 0 none, 1 image, 2 sampler, 3 sampled image, 4 array, 5 struct,
                     ///< 6 pointer, 7 variable
    uint8_t sampled; ///< image: Sampled operand
    // Set from the BufferBlock decoration, which marks a Uniform-class block that is really a
    // storage buffer.
    uint8_t bufferBlock;
    // Only variables carrying a Binding decoration are checked and reported; others are skipped.
    uint8_t hasBinding;
    uint32_t target;  ///< pointer/array: element type; variable: pointer type
    uint32_t storage; ///< pointer/variable: storage class
    uint32_t binding;
    uint32_t set;
};

} // namespace

// Two passes: the first walks every instruction and records types, pointers, variables and
// decorations per id; the second checks each bound variable against set 0, uniqueness and the
// descriptor type that kind expects at that binding. With out null the call only validates.
VkResult ReflectShaderLayout(const uint32_t* code, size_t size, uint32_t kind, Layout* out) {
    // The SPIR-V header is five words, so anything shorter, not word-aligned, with a kind outside
    // the sixteen shader slots, or without the magic is rejected before any allocation.
    if (code == nullptr || size % 4 != 0 || size / 4 < 5 || kind > 15 || code[0] != kSpirvMagic) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    const size_t words = size / 4;
    // Word 3 of the header is the id bound; the per-id table is sized by it, so a zero or
    // implausibly large bound is refused rather than allocated.
    const uint32_t bound = code[3];
    if (bound == 0 || bound > 0x100000) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    IdInfo* ids = static_cast<IdInfo*>(std::calloc(bound, sizeof(IdInfo)));
    if (ids == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    VkResult result = VK_SUCCESS;
    for (size_t i = 5; i < words;) {
        const uint32_t op = code[i] & 0xFFFF;
        // Each instruction's first word packs the opcode in the low 16 bits and the total word
        // count in the high 16.
        const uint32_t count = code[i] >> 16;
        // A zero count would never advance i, and an overrunning count would read past the module,
        // so both end the walk as invalid.
        if (count == 0 || i + count > words) {
            result = VK_ERROR_INVALID_SHADER_NV;
            break;
        }
        const uint32_t* w = code + i;
        // Every id used as an index into ids is checked against the bound; out-of-range ids are
        // simply not recorded.
        auto id_ok = [&](uint32_t id) { return id < bound; };
        switch (op) {
        case 25: // OpTypeImage
            if (count >= 9 && id_ok(w[1])) {
                ids[w[1]].kind = 1;
                // The Sampled operand: 1 means used with a sampler, 2 means used as a storage
                // image; the second pass maps these to SAMPLED_IMAGE and STORAGE_IMAGE.
                ids[w[1]].sampled = static_cast<uint8_t>(w[7]);
            }
            break;
        case 26: // OpTypeSampler
            if (count >= 2 && id_ok(w[1])) {
                ids[w[1]].kind = 2;
            }
            break;
        case 27: // OpTypeSampledImage
            if (count >= 3 && id_ok(w[1])) {
                ids[w[1]].kind = 3;
                ids[w[1]].target = w[2];
            }
            break;
        case 28: // OpTypeArray
        case 29: // OpTypeRuntimeArray
            if (count >= 3 && id_ok(w[1])) {
                ids[w[1]].kind = 4;
                ids[w[1]].target = w[2];
            }
            break;
        case 30: // OpTypeStruct
            if (count >= 2 && id_ok(w[1])) {
                ids[w[1]].kind = 5;
            }
            break;
        case 32: // OpTypePointer
            if (count >= 4 && id_ok(w[1])) {
                ids[w[1]].kind = 6;
                ids[w[1]].storage = w[2];
                ids[w[1]].target = w[3];
            }
            break;
        case 59: // OpVariable
            // OpVariable puts the result type in word 1 and the result id in word 2, the reverse
            // of the type instructions above.
            if (count >= 4 && id_ok(w[2])) {
                ids[w[2]].kind = 7;
                ids[w[2]].target = w[1];
                ids[w[2]].storage = w[3];
            }
            break;
        case 71: // OpDecorate
            if (count >= 3 && id_ok(w[1])) {
                if (w[2] == 3) { // BufferBlock
                    ids[w[1]].bufferBlock = 1;
                } else if (w[2] == 33 && count >= 4) { // Binding
                    ids[w[1]].hasBinding = 1;
                    ids[w[1]].binding = w[3];
                } else if (w[2] == 34 && count >= 4) { // DescriptorSet
                    ids[w[1]].set = w[3];
                }
            }
            break;
        default:
            break;
        }
        i += count;
    }
    // Marks bindings already taken so two variables on one binding fail the layout.
    uint32_t seen[FSR4_BINDINGS]{};
    if (out != nullptr) {
        std::memset(out, 0, sizeof(*out));
    }
    for (uint32_t id = 0; result == VK_SUCCESS && id < bound; ++id) {
        const IdInfo& v = ids[id];
        if (v.kind != 7 || !v.hasBinding) {
            continue;
        }
        // Only descriptor set 0 is accepted, and every binding must fit in FSR4_BINDINGS and
        // appear once.
        if (v.set != 0 || v.binding >= FSR4_BINDINGS || seen[v.binding]) {
            result = VK_ERROR_INVALID_SHADER_NV;
            break;
        }
        seen[v.binding] = 1;
        // Through pointers and arrays to the resource type.
        uint32_t t = v.target;
        // Follows pointer and array links to the underlying resource type; the 16-step guard stops
        // a cyclic chain, leaving t at whatever id it reached.
        for (int guard = 0; guard < 16 && t < bound && (ids[t].kind == 6 || ids[t].kind == 4);
             ++guard) {
            t = ids[t].target;
        }
        VkDescriptorType type = kInvalid;
        if (v.storage == 12) { // StorageBuffer
            type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else if (v.storage == 2) { // Uniform
            // A Uniform variable whose block carries BufferBlock is a storage buffer; without it,
            // a uniform buffer. For example a Uniform variable pointing to a struct decorated
            // BufferBlock reflects as STORAGE_BUFFER.
            type = t < bound && ids[t].bufferBlock ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                   : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (v.storage == 0 && t < bound) { // UniformConstant
            if (ids[t].kind == 2) {
                type = VK_DESCRIPTOR_TYPE_SAMPLER;
            } else if (ids[t].kind == 1 && ids[t].sampled == 1) {
                type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            } else if (ids[t].kind == 1 && ids[t].sampled == 2) {
                type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            }
        }
        // The reflected type must both be recognised and equal the type the slot's kind requires
        // at that binding, so a shader cannot change the layout the pipelines are built with.
        if (type == kInvalid || type != ffxFsr4VkExpectedDescriptorType(kind, v.binding)) {
            result = VK_ERROR_INVALID_SHADER_NV;
            break;
        }
        // out->used marks each binding the shader declares, for callers that build descriptor
        // writes from it.
        if (out != nullptr && out->count < FSR4_BINDINGS) {
            out->bindings[out->count++] = {v.binding, type};
            out->used[v.binding] = 1;
        }
    }
    std::free(ids);
    return result;
}

// Returns the first memory type that is both allowed by the requirement bits and has every wanted
// property flag, or -1 when none does.
int FindMemoryType(const Fsr4VkContext* c, uint32_t allowed, VkMemoryPropertyFlags wanted) {
    for (uint32_t i = 0; i < c->memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (c->memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Creates a buffer, allocates and binds memory of a type with the wanted flags, and optionally
// maps it whole. On any failure both handles are destroyed and left null; allocation, when given,
// receives the requirement size once a memory type was found.
VkResult MakeBuffer(Fsr4VkContext* c, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags wanted, VkBuffer* buffer, VkDeviceMemory* memory,
                    VkDeviceSize* allocation, void** mapped) {
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    const VkBufferCreateInfo ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                .size = size,
                                .usage = usage,
                                .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    VkResult r = vkCreateBuffer(c->device, &ci, c->allocator, buffer);
    if (r != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(c->device, *buffer, &req);
    const int type = FindMemoryType(c, req.memoryTypeBits, wanted);
    if (type < 0) {
        r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    } else {
        const VkMemoryAllocateInfo ai{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                      .allocationSize = req.size,
                                      .memoryTypeIndex = static_cast<uint32_t>(type)};
        r = vkAllocateMemory(c->device, &ai, c->allocator, memory);
        if (r == VK_SUCCESS) {
            r = vkBindBufferMemory(c->device, *buffer, *memory, 0);
        }
        if (r == VK_SUCCESS && mapped != nullptr) {
            r = vkMapMemory(c->device, *memory, 0, VK_WHOLE_SIZE, 0, mapped);
        }
        // Reported even if a later step failed, but callers only use it on success.
        if (allocation != nullptr) {
            *allocation = req.size;
        }
    }
    if (r != VK_SUCCESS) {
        vkDestroyBuffer(c->device, *buffer, c->allocator);
        if (*memory != VK_NULL_HANDLE) {
            vkFreeMemory(c->device, *memory, c->allocator);
        }
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
    }
    return r;
}

// Registered records borrow caller handles, so only owned records destroy their view, image,
// buffer and memory; either way the record is zeroed, which also clears its kind.
void DestroyResource(Fsr4VkContext* c, ResourceRecord& r) {
    if (!r.registered) {
        if (r.view != VK_NULL_HANDLE) {
            vkDestroyImageView(c->device, r.view, c->allocator);
        }
        if (r.image != VK_NULL_HANDLE) {
            vkDestroyImage(c->device, r.image, c->allocator);
        }
        if (r.buffer != VK_NULL_HANDLE) {
            vkDestroyBuffer(c->device, r.buffer, c->allocator);
        }
        if (r.memory != VK_NULL_HANDLE) {
            vkFreeMemory(c->device, r.memory, c->allocator);
        }
    }
    std::memset(&r, 0, sizeof(r));
}

// Frees every pending staging buffer whether or not its copy was recorded; used when the whole
// context goes away.
void DestroyUploads(Fsr4VkContext* c) {
    for (uint32_t i = 0; i < c->uploadCount; ++i) {
        vkDestroyBuffer(c->device, c->uploads[i].staging, c->allocator);
        vkFreeMemory(c->device, c->uploads[i].memory, c->allocator);
    }
    c->uploadCount = 0;
}

// A single-mip, single-layer colour image barrier, the same subresource range the created images
// and views use.
void ImgBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                VkAccessFlags src_access, VkAccessFlags dst_access, VkPipelineStageFlags src_stages,
                VkPipelineStageFlags dst_stages) {
    const VkImageMemoryBarrier b{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                 .srcAccessMask = src_access,
                                 .dstAccessMask = dst_access,
                                 .oldLayout = from,
                                 .newLayout = to,
                                 .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                 .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                 .image = image,
                                 .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    vkCmdPipelineBarrier(cmd, src_stages, dst_stages, 0, 0, nullptr, 0, nullptr, 1, &b);
}

namespace {

// ---- Backend operations of the resource side ----

uint32_t GetSdkVersion(Fsr4BackendInterface*) {
    return 0x800000u;
}

// Sums the ring allocation, every owned resource allocation and every pending staging allocation;
// registered resources belong to the caller and are not counted.
Fsr4ErrorCode GetEffectGpuMemUsage(Fsr4BackendInterface* iface, uint32_t, Fsr4GpuMemoryUsage* out) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || out == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    uint64_t total = c->ringAllocation;
    for (uint32_t i = 0; i < c->resourceCount; ++i) {
        if (!c->resources[i].registered) {
            total += c->resources[i].allocationSize;
        }
    }
    for (uint32_t i = 0; i < c->uploadCount; ++i) {
        total += c->uploads[i].allocationSize;
    }
    *out = {total, 0};
    return FSR4_OK;
}

Fsr4ErrorCode GetDeviceCaps(Fsr4BackendInterface* iface, Fsr4DeviceCaps* out) {
    if (out == nullptr) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    const Fsr4VkContext* c = Ctx(iface);
    *out = {};
    out->shaderModel = 100;
    // Half-float support is passed through; int8 dot products need both 8-bit integers and the
    // integer dot product feature.
    out->halfFloat = c->shaderFloat16;
    out->int8DotProduct = c->shaderInt8 && c->shaderIntegerDotProduct;
    return FSR4_OK;
}

// Creates an owned resource and appends it to the table; the returned index is its position there.
// Types 1 and 2 become 2D images (type 1 forced to height 1), type 0 a buffer.
Fsr4ErrorCode CreateRes(Fsr4BackendInterface* iface, const Fsr4ResourceDesc* desc, uint32_t,
                        uint32_t* index) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || desc == nullptr || index == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    if (c->resourceCount >= FSR4_MAX_RESOURCES) {
        return FSR4_ERROR_OUT_OF_RANGE;
    }
    ResourceRecord r{};
    if (desc->type == 1 || desc->type == 2) {
        const VkFormat format = FormatOf(desc->surfaceFormat);
        if (format == VK_FORMAT_UNDEFINED || desc->width == 0 ||
            (desc->type == 2 && desc->height == 0)) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        // One-dimensional descriptions may have height 0; the image is still created with height
        // 1.
        const uint32_t height = std::max(desc->height, 1u);
        const VkImageCreateInfo ci{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                   .imageType = VK_IMAGE_TYPE_2D,
                                   .format = format,
                                   .extent = {desc->width, height, 1},
                                   .mipLevels = 1,
                                   .arrayLayers = 1,
                                   .samples = VK_SAMPLE_COUNT_1_BIT,
                                   .tiling = VK_IMAGE_TILING_OPTIMAL,
                                   .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                            VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                   .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                                   .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
        r.kind = 2;
        r.format = format;
        r.width = desc->width;
        r.height = height;
        // Each step runs only if the previous one succeeded, and DestroyResource below releases
        // whatever part was created.
        bool ok = vkCreateImage(c->device, &ci, c->allocator, &r.image) == VK_SUCCESS;
        if (ok) {
            VkMemoryRequirements req{};
            vkGetImageMemoryRequirements(c->device, r.image, &req);
            const int type =
                FindMemoryType(c, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            const VkMemoryAllocateInfo ai{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                          .allocationSize = req.size,
                                          .memoryTypeIndex = static_cast<uint32_t>(type)};
            ok = type >= 0 &&
                 vkAllocateMemory(c->device, &ai, c->allocator, &r.memory) == VK_SUCCESS;
            ok = ok && vkBindImageMemory(c->device, r.image, r.memory, 0) == VK_SUCCESS;
            r.allocationSize = req.size;
        }
        if (ok) {
            const VkImageViewCreateInfo vi{
                .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                .image = r.image,
                .viewType = VK_IMAGE_VIEW_TYPE_2D,
                .format = format,
                .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
            ok = vkCreateImageView(c->device, &vi, c->allocator, &r.view) == VK_SUCCESS;
        }
        if (!ok) {
            DestroyResource(c, r);
            return FSR4_ERROR_BACKEND_API_ERROR;
        }
        // New images start in UNDEFINED layout; the flag tells the driver side to transition them
        // once, after which ffxFsr4VkMarkImageInitialized clears it.
        r.needsInitialTransition = 1;
    } else if (desc->type == 0) {
        uint64_t size = desc->size;
        if (size == 0) {
            if (desc->initData != nullptr) {
                return FSR4_ERROR_INVALID_SIZE;
            }
            // A buffer with no size gets four bytes per width element, or four bytes when width is
            // also 0; for example width 10 gives a 40-byte buffer. A zero size with initial data
            // is refused, since the data length would be unknown.
            size = desc->width != 0 ? static_cast<uint64_t>(desc->width) * 4 : 4;
        }
        const bool upload = desc->initData != nullptr;
        // Checked before the buffer is made so a full upload queue fails without leaving a created
        // buffer behind.
        if (upload && c->uploadCount >= FSR4_MAX_UPLOADS) {
            return FSR4_ERROR_OUT_OF_RANGE;
        }
        r.kind = 1;
        r.bufferSize = size;
        if (MakeBuffer(c, size,
                       VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                           VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                       VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &r.buffer, &r.memory, &r.allocationSize,
                       nullptr) != VK_SUCCESS) {
            return FSR4_ERROR_BACKEND_API_ERROR;
        }
        if (upload) {
            // The staging copy is host-visible and coherent, so the memcpy needs no flush; the
            // transfer into the device-local buffer is recorded later from this pending entry.
            PendingUpload& u = c->uploads[c->uploadCount];
            u = {};
            void* mapped = nullptr;
            if (MakeBuffer(c, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                           &u.staging, &u.memory, &u.allocationSize, &mapped) != VK_SUCCESS) {
                DestroyResource(c, r);
                return FSR4_ERROR_BACKEND_API_ERROR;
            }
            std::memcpy(mapped, desc->initData, size);
            vkUnmapMemory(c->device, u.memory);
            // The record is stored at resourceCount just below, so this is the index the new
            // buffer will get.
            u.destination = c->resourceCount;
            u.dataSize = size;
            ++c->uploadCount;
        }
    } else {
        return FSR4_ERROR_INVALID_ENUM;
    }
    c->resources[c->resourceCount] = r;
    *index = c->resourceCount++;
    return FSR4_OK;
}

// Adds a borrowed caller resource to the table for one dispatch. A null resource is not an error:
// index becomes -1 so optional inputs can be skipped.
Fsr4ErrorCode RegisterRes(Fsr4BackendInterface* iface, const FfxApiResource* res, uint32_t,
                          int32_t* index) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || index == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    if (res == nullptr || res->resource == nullptr) {
        *index = -1;
        return FSR4_OK;
    }
    if (c->resourceCount >= FSR4_MAX_RESOURCES) {
        return FSR4_ERROR_OUT_OF_RANGE;
    }
    ResourceRecord r{};
    const FfxApiResourceDescription& d = res->description;
    if (d.type == 0) {
        if (d.width == 0) {
            return FSR4_ERROR_INVALID_SIZE;
        }
        r.kind = 1;
        // For buffers the handle is the VkBuffer and the description width is taken as its byte
        // size.
        r.buffer = static_cast<VkBuffer>(res->resource);
        r.bufferSize = d.width;
    } else if (d.type == 1 || d.type == 2) {
        const VkFormat format = FormatOf(d.format);
        if (format == VK_FORMAT_UNDEFINED || d.width == 0 || (d.type == 2 && d.height == 0)) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        // For images the handle is the view; the image itself and its layouts come from the state
        // previously set through ffxFsr4VkSetExternalImageState, and an unknown view is rejected.
        const VkImageView view = static_cast<VkImageView>(res->resource);
        const Fsr4ExternalImageState* state = nullptr;
        for (uint32_t i = 0; i < c->externalCount; ++i) {
            if (c->externals[i].view == view) {
                state = &c->externals[i];
                break;
            }
        }
        if (state == nullptr) {
            return FSR4_ERROR_INVALID_ARGUMENT;
        }
        r.kind = 2;
        r.image = state->image;
        r.view = view;
        r.format = format;
        r.width = d.width;
        r.height = std::max(d.height, 1u);
        r.current = {state->currentLayout, state->currentStages, state->currentAccess};
        r.final_ = {state->finalLayout, state->finalStages, state->finalAccess};
        // The image is still in the caller's current state; the driver side must move it into a
        // compute state before use, and UnregisterRes returns it to the final state.
        r.needsComputeTransition = 1;
    } else {
        return FSR4_ERROR_INVALID_ENUM;
    }
    r.registered = 1;
    r.callerState = res->state;
    c->resources[c->resourceCount] = r;
    *index = static_cast<int32_t>(c->resourceCount++);
    return FSR4_OK;
}

// Builds a description from the record's stored sizes, with buffers reporting their byte size as
// width; an index past the table yields an all-zero resource.
FfxApiResource GetRes(Fsr4BackendInterface* iface, uint32_t index) {
    FfxApiResource out{};
    const Fsr4VkContext* c = Ctx(iface);
    if (index < c->resourceCount) {
        const ResourceRecord& r = c->resources[index];
        if (r.kind == 2) {
            out.resource = reinterpret_cast<void*>(r.view);
            out.description = {2, 0, r.width, r.height, 1, 1, 0, 0};
        } else if (r.kind == 1) {
            out.resource = reinterpret_cast<void*>(r.buffer);
            out.description = {0, 0, static_cast<uint32_t>(r.bufferSize), 1, 1, 1, 0, 0};
        }
        out.state = r.callerState;
    }
    return out;
}

FfxApiResourceDescription GetResDesc(Fsr4BackendInterface* iface, uint32_t index) {
    return GetRes(iface, index).description;
}

// Ends a dispatch: returns registered images to their final states, drops queued jobs that could
// name registered indices, and compacts the table so owned records keep dense indices.
Fsr4ErrorCode UnregisterRes(Fsr4BackendInterface* iface, VkCommandBuffer cmd, uint32_t) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    // The caller's images back to their final states, in one barrier command; where the layout
    // stays, a memory dependency (no aspect needed) does it.
    VkImageMemoryBarrier barriers[FSR4_MAX_RESOURCES];
    uint32_t count = 0;
    VkPipelineStageFlags sources = 0;
    VkPipelineStageFlags destinations = 0;
    VkAccessFlags memory_source = 0;
    VkAccessFlags memory_destination = 0;
    for (uint32_t i = 0; i < c->resourceCount; ++i) {
        ResourceRecord& r = c->resources[i];
        // Only registered images that reached a compute state need a transition back, and with no
        // command buffer nothing can be recorded, so those records keep their current state.
        if (!r.registered || r.kind != 2 || !r.inComputeState || cmd == VK_NULL_HANDLE) {
            continue;
        }
        sources |= r.current.stages;
        destinations |= r.final_.stages;
        // When the layout does not change, the access hand-off goes into one global memory barrier
        // instead of an image barrier.
        if (r.current.layout == r.final_.layout) {
            memory_source |= r.current.access;
            memory_destination |= r.final_.access;
        } else {
            barriers[count++] = {.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                 .srcAccessMask = r.current.access,
                                 .dstAccessMask = r.final_.access,
                                 .oldLayout = r.current.layout,
                                 .newLayout = r.final_.layout,
                                 .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                 .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                 .image = r.image,
                                 .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        }
        r.current = r.final_;
    }
    // All transitions share one vkCmdPipelineBarrier whose stage masks are the union of every
    // image's current and final stages; sources stays 0 when no image needed it, and no command is
    // recorded.
    if (sources != 0) {
        const VkMemoryBarrier memory{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                     .srcAccessMask = memory_source,
                                     .dstAccessMask = memory_destination};
        vkCmdPipelineBarrier(cmd, sources, destinations, 0, 1, &memory, 0, nullptr, count,
                             barriers);
    }
    // Queued work may name registered indices: only clears of owned resources survive.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < c->jobCount; ++i) {
        const Fsr4GpuJob& j = c->jobs[i];
        // Kept jobs are therefore all clears of owned resources, which is what makes the remap of
        // clear.target below valid for every remaining job.
        if (j.jobType == FSR4_JOB_CLEAR && j.clear.target < c->resourceCount &&
            !c->resources[j.clear.target].registered) {
            c->jobs[kept++] = j;
        }
    }
    c->jobCount = kept;
    // Close up the owned records in order; clears follow their target's new index.
    uint32_t remap[FSR4_MAX_RESOURCES];
    uint32_t n = 0;
    // Owned records slide down in their original order; remap[i] gives each old index its new one,
    // and registered indices map to UINT32_MAX. For example with owned, registered, owned at 0, 1,
    // 2 the owned ones end at 0 and 1.
    for (uint32_t i = 0; i < c->resourceCount; ++i) {
        if (c->resources[i].registered) {
            remap[i] = UINT32_MAX;
            continue;
        }
        remap[i] = n;
        if (n != i) {
            c->resources[n] = c->resources[i];
        }
        ++n;
    }
    for (uint32_t i = n; i < c->resourceCount; ++i) {
        std::memset(&c->resources[i], 0, sizeof(ResourceRecord));
    }
    for (uint32_t i = 0; i < c->jobCount; ++i) {
        c->jobs[i].clear.target = remap[c->jobs[i].clear.target];
    }
    for (uint32_t i = 0; i < c->uploadCount; ++i) {
        // Upload destinations are always owned buffers, so any in-range destination has a valid
        // new index.
        if (c->uploads[i].destination < c->resourceCount) {
            c->uploads[i].destination = remap[c->uploads[i].destination];
        }
    }
    c->resourceCount = n;
    return FSR4_OK;
}

Fsr4ErrorCode RegStaticRes(Fsr4BackendInterface* iface, const void*, uint32_t) {
    return Ctx(iface) != nullptr ? FSR4_OK : FSR4_ERROR_INVALID_POINTER;
}

// Releases the record in place and leaves a zeroed entry; the table is not compacted, so other
// indices stay stable.
Fsr4ErrorCode DestroyRes(Fsr4BackendInterface* iface, uint32_t index) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    if (index >= c->resourceCount) {
        return FSR4_ERROR_OUT_OF_RANGE;
    }
    DestroyResource(c, c->resources[index]);
    return FSR4_OK;
}

// Only owned buffers can be mapped; images and borrowed buffers are refused.
Fsr4ErrorCode MapRes(Fsr4BackendInterface* iface, uint32_t index, void** mapped) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || mapped == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    if (index >= c->resourceCount || c->resources[index].kind != 1 ||
        c->resources[index].registered) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    return vkMapMemory(c->device, c->resources[index].memory, 0, VK_WHOLE_SIZE, 0, mapped) ==
                   VK_SUCCESS
               ? FSR4_OK
               : FSR4_ERROR_BACKEND_API_ERROR;
}

Fsr4ErrorCode UnmapRes(Fsr4BackendInterface* iface, uint32_t index) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    if (index >= c->resourceCount || c->resources[index].kind != 1 ||
        c->resources[index].registered) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    vkUnmapMemory(c->device, c->resources[index].memory);
    return FSR4_OK;
}

// Copies constant data into the open frame slot's window of the mapped ring and returns its offset
// from the ring start. Each allocation starts on a 256-byte boundary.
Fsr4ErrorCode StageCbuf(Fsr4BackendInterface* iface, const void* data, uint32_t size,
                        Fsr4ConstantAllocation* out) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || out == nullptr || data == nullptr) {
        return FSR4_ERROR_INVALID_POINTER;
    }
    if (size == 0 || size > FSR4_CONSTANT_WINDOW) {
        return FSR4_ERROR_INVALID_SIZE;
    }
    // Constants can only be staged between ffxFsr4VkBeginFrame and the close of that slot.
    if (c->openSlot < 0) {
        return FSR4_ERROR_INVALID_ARGUMENT;
    }
    FrameSlot& s = c->slots[c->openSlot];
    // Rounds the used byte count up to 256; for example 100 bytes used gives at = 256, and a
    // 64-byte block then leaves 320 used.
    const uint32_t at = (s.constantBytesUsed + 255u) & ~255u;
    if (static_cast<uint64_t>(at) + size > FSR4_CONSTANT_WINDOW) {
        return FSR4_ERROR_OUT_OF_RANGE;
    }
    // Windows sit back to back in the ring, so slot 1 with at = 256 lands at FSR4_CONSTANT_WINDOW
    // + 256.
    const uint64_t offset = static_cast<uint64_t>(c->openSlot) * FSR4_CONSTANT_WINDOW + at;
    std::memcpy(c->ringMapped + offset, data, size);
    s.constantBytesUsed = at + size;
    *out = {offset, 0, size};
    return FSR4_OK;
}

// Shared by the swap-chain and callback-allocator entries, which accept any input and only check
// the context.
Fsr4ErrorCode AcceptNothing(Fsr4BackendInterface* iface, const void*) {
    return Ctx(iface) != nullptr ? FSR4_OK : FSR4_ERROR_INVALID_POINTER;
}

// Publishes the callback table and points it at the context and the caller's memory block;
// ffxFsr4VkCreateContext calls it last, so a failed creation leaves the interface zeroed.
void FillInterface(Fsr4BackendInterface* out, Fsr4VkContext* c, void* memory, size_t size) {
    out->cbGetSDKVersion = GetSdkVersion;
    out->cbGetEffectGpuMemUsage = GetEffectGpuMemUsage;
    out->cbCreateBackendCtx = CreateBackendCtx;
    out->cbGetDeviceCaps = GetDeviceCaps;
    out->cbDestroyBackendCtx = DestroyBackendCtx;
    out->cbCreateRes = CreateRes;
    out->cbRegisterRes = RegisterRes;
    out->cbGetRes = GetRes;
    out->cbUnregisterRes = UnregisterRes;
    out->cbRegStaticRes = RegStaticRes;
    out->cbGetResDesc = GetResDesc;
    out->cbDestroyRes = DestroyRes;
    out->cbMapRes = MapRes;
    out->cbUnmapRes = UnmapRes;
    out->cbStageCbuf = StageCbuf;
    out->cbCreatePipeline = CreatePipeline;
    out->cbDestroyPipeline = DestroyPipeline;
    out->cbScheduleJob = ScheduleJob;
    out->cbExecuteJobs = ExecuteJobs;
    out->cbSwapChain = AcceptNothing;
    out->cbRegCbAlloc = AcceptNothing;
    out->contextMemory = memory;
    out->contextMemorySize = size;
    out->context = c;
}

bool HasExtension(VkPhysicalDevice physical, const char* name) {
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    // One extra entry keeps the allocation non-zero even when the device reports no extensions.
    VkExtensionProperties* list =
        static_cast<VkExtensionProperties*>(std::calloc(count + 1, sizeof(*list)));
    if (list == nullptr) {
        return false;
    }
    bool found = false;
    if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, list) == VK_SUCCESS) {
        for (uint32_t i = 0; i < count && !found; ++i) {
            found = std::strcmp(list[i].extensionName, name) == 0;
        }
    }
    std::free(list);
    return found;
}

// Reads the timestamps of one retired slot and adds per-pass times; every 300 collected frames it
// prints averages and resets the totals. Each slot owns a window of 33 queries, so count passes
// span count + 1 stamps.
void CollectProfile(Fsr4VkContext* c, uint32_t slot) {
    const uint32_t count = c->profiledCount[slot];
    if (c->queryPool == VK_NULL_HANDLE || count == 0) {
        return;
    }
    // Cleared before reading, so a failed query read drops this frame's samples rather than
    // reading them again.
    c->profiledCount[slot] = 0;
    uint64_t stamps[33]{};
    if (vkGetQueryPoolResults(c->device, c->queryPool, slot * 33, count + 1, sizeof(stamps), stamps,
                              sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Stamp i and i + 1 bracket pass i; ticks times the period gives nanoseconds and 1e-6
        // converts to milliseconds, so 2,000,000 ticks at a period of 1.0 is 2 ms.
        const double ms = static_cast<double>(stamps[i + 1] - stamps[i]) *
                          static_cast<double>(c->timestampPeriod) * 1e-6;
        // Masked to 31 so the index stays inside the 32-entry accumulators.
        const uint32_t s = c->profiledSlots[slot][i] & 31u;
        c->profileMs[s] += ms;
        ++c->profileHits[s];
    }
    if (++c->profileFrames % 300 != 0) {
        return;
    }
    double total = 0;
    for (double v : c->profileMs) {
        total += v;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / 300.0, 300ull);
    for (uint32_t s = 0; s < 32; ++s) {
        if (c->profileHits[s] != 0) {
            std::printf("  %6.3f ms/frame  %s\n", c->profileMs[s] / 300.0,
                        s < FSR4_SHADER_SLOTS ? kProfileNames[s] : "?");
        }
        c->profileMs[s] = 0;
        c->profileHits[s] = 0;
    }
    std::fflush(stdout);
}

} // namespace

} // namespace Fsr4Vk

using namespace Fsr4Vk;

// Gives the descriptor type each shader kind must have at a binding. Kinds 1 to 12 use only
// storage buffers at bindings 0 to 3; the other kinds use sampled images at 0 to 20, storage
// images at 21 to 33, uniform buffers at 34 and 43 and the sampler at 35, except binding 32, a
// storage image only for kind 14 and a storage buffer otherwise.
VkDescriptorType ffxFsr4VkExpectedDescriptorType(uint32_t kind, uint32_t binding) {
    if (kind > 15 || binding >= FSR4_BINDINGS) {
        return VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
    if (kind >= 1 && kind <= 12) {
        return binding <= 3 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : VK_DESCRIPTOR_TYPE_MAX_ENUM;
    }
    if (binding <= 20) {
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    if (binding == 32) {
        return kind == 14 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (binding <= 33) {
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    if (binding == 34 || binding == 43) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    if (binding == 35) {
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    return VK_DESCRIPTOR_TYPE_MAX_ENUM;
}

size_t ffxFsr4VkGetScratchMemorySize(void) {
    return FSR4_CONTEXT_MEMORY_SIZE;
}

VkResult ffxFsr4VkValidateShaderLayout(const Fsr4VkShaderCode* code, uint32_t kind) {
    if (code == nullptr) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    return ReflectShaderLayout(code->code, code->codeSize, kind, nullptr);
}

// Releases everything the context owns and zeroes it; the zeroed device handle makes a second
// call, or a call on never-created memory, return at once.
void ffxFsr4VkDestroyContext(Fsr4VkContext* c) {
    if (c == nullptr || c->device == VK_NULL_HANDLE) {
        return;
    }
    // Pipelines go first, before the descriptor pools and resources they may reference.
    DestroyPipelines(c);
    for (uint32_t i = 0; i < c->resourceCount; ++i) {
        DestroyResource(c, c->resources[i]);
    }
    c->resourceCount = 0;
    DestroyUploads(c);
    for (VkDescriptorPool& p : c->pools) {
        if (p != VK_NULL_HANDLE) {
            vkDestroyDescriptorPool(c->device, p, c->allocator);
            p = VK_NULL_HANDLE;
        }
    }
    if (c->ringBuffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(c->device, c->ringBuffer, c->allocator);
    }
    if (c->ringMemory != VK_NULL_HANDLE) {
        vkFreeMemory(c->device, c->ringMemory, c->allocator);
    }
    if (c->sampler != VK_NULL_HANDLE) {
        vkDestroySampler(c->device, c->sampler, c->allocator);
    }
    if (c->queryPool != VK_NULL_HANDLE) {
        vkDestroyQueryPool(c->device, c->queryPool, c->allocator);
    }
    for (ShaderSlot& s : c->shaders) {
        Free(s.code);
    }
    Free(c->initializer);
    Free(c->prePassWeights);
    std::memset(static_cast<void*>(c), 0, sizeof(*c));
}

// Builds the context in place inside the caller's memory block; on any failure the partly built
// context is torn down and out is left zeroed.
VkResult ffxFsr4VkCreateContext(const Fsr4VkCreateInfo* info, Fsr4BackendInterface* out) {
    if (info == nullptr || out == nullptr || info->contextMemory.data == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::memset(out, 0, sizeof(*out));
    if (info->contextMemory.size < FSR4_CONTEXT_MEMORY_SIZE || info->device == VK_NULL_HANDLE ||
        info->physicalDevice == VK_NULL_HANDLE) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::memset(info->contextMemory.data, 0, FSR4_CONTEXT_MEMORY_SIZE);
    // openSlot -1 below means no frame is open; StageCbuf and BeginFrame depend on it.
    Fsr4VkContext* c = new (info->contextMemory.data) Fsr4VkContext{};
    c->device = info->device;
    c->physicalDevice = info->physicalDevice;
    c->allocator = info->allocator;
    c->openSlot = -1;
    // Each early return goes through here so handles created so far are released.
    auto fail = [&](VkResult r) {
        ffxFsr4VkDestroyContext(c);
        std::memset(out, 0, sizeof(*out));
        return r;
    };
    // Device facts.
    Fsr4::DeviceFacts facts{};
    facts.derivativesExtension =
        HasExtension(c->physicalDevice, "VK_KHR_compute_shader_derivatives");
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV};
    VkPhysicalDeviceVulkan12Features f12{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
        .pNext = facts.derivativesExtension ? &derivatives : nullptr};
    VkPhysicalDeviceVulkan13Features f13{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, .pNext = &f12};
    VkPhysicalDeviceFeatures2 f2{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                 .pNext = &f13};
    vkGetPhysicalDeviceFeatures2(c->physicalDevice, &f2);
    facts.shaderFloat16 = f12.shaderFloat16;
    facts.shaderInt8 = f12.shaderInt8;
    facts.shaderIntegerDotProduct = f13.shaderIntegerDotProduct;
    facts.shaderInt16 = f2.features.shaderInt16;
    facts.storageImageExtendedFormats = f2.features.shaderStorageImageExtendedFormats;
    facts.storageImageWriteWithoutFormat = f2.features.shaderStorageImageWriteWithoutFormat;
    facts.derivativeGroupLinear =
        facts.derivativesExtension && derivatives.computeDerivativeGroupLinear;
    // The gathered facts pass through Fsr4::ReviewDeviceFacts, and the required-feature check
    // below uses its result rather than the raw query.
    facts = Fsr4::ReviewDeviceFacts(facts);
    c->shaderFloat16 = facts.shaderFloat16;
    c->shaderInt8 = facts.shaderInt8;
    c->shaderIntegerDotProduct = facts.shaderIntegerDotProduct;
    // Derivatives count only when the extension exists and linear derivative groups are supported.
    c->derivatives = facts.derivativesExtension && facts.derivativeGroupLinear;
    if (!facts.shaderFloat16 || !facts.shaderInt8 || !facts.shaderIntegerDotProduct ||
        !c->derivatives || !facts.shaderInt16 || !facts.storageImageExtendedFormats ||
        !facts.storageImageWriteWithoutFormat) {
        return fail(VK_ERROR_FEATURE_NOT_PRESENT);
    }
    // Each of these formats must allow sampling with linear filtering in optimal tiling, as the
    // created images and the linear sampler need.
    for (VkFormat format :
         {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties p{};
        vkGetPhysicalDeviceFormatProperties(c->physicalDevice, format, &p);
        const VkFormatFeatureFlags need =
            VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
        if ((p.optimalTilingFeatures & need) != need) {
            return fail(VK_ERROR_FORMAT_NOT_SUPPORTED);
        }
    }
    vkGetPhysicalDeviceMemoryProperties(c->physicalDevice, &c->memory);
    for (uint32_t s = 0; s < FSR4_SHADER_SLOTS; ++s) {
        const Fsr4VkShaderCode& sc = info->shaders[s];
        // A slot may be left empty only if its size is also 0; a size without code is an invalid
        // shader.
        if (sc.code == nullptr) {
            if (sc.codeSize != 0) {
                return fail(VK_ERROR_INVALID_SHADER_NV);
            }
            continue;
        }
        if (sc.codeSize == 0 || sc.codeSize % 4 != 0) {
            return fail(VK_ERROR_INVALID_SHADER_NV);
        }
        c->shaders[s].code = static_cast<uint32_t*>(Copy(sc.code, sc.codeSize));
        if (c->shaders[s].code == nullptr) {
            return fail(VK_ERROR_OUT_OF_HOST_MEMORY);
        }
        c->shaders[s].size = sc.codeSize;
        // The entry point defaults to "main"; snprintf truncates a name longer than the fixed
        // buffer.
        std::snprintf(c->shaders[s].entry, sizeof(c->shaders[s].entry), "%s",
                      sc.entryPoint != nullptr ? sc.entryPoint : "main");
        // The slot index is passed as the kind, so each slot is validated against the layout that
        // slot's pipeline uses.
        const VkResult r = ReflectShaderLayout(c->shaders[s].code, sc.codeSize, s, nullptr);
        if (r != VK_SUCCESS) {
            return fail(r);
        }
    }
    const Fsr4VkBlob* blobs[2] = {&info->initializer, &info->prePassWeights};
    void** copies[2] = {&c->initializer, &c->prePassWeights};
    uint64_t* sizes[2] = {&c->initializerSize, &c->prePassWeightsSize};
    for (int i = 0; i < 2; ++i) {
        // Data and size must be given together or both be empty; for example a null pointer with
        // size 16 fails creation.
        if ((blobs[i]->data == nullptr) != (blobs[i]->size == 0)) {
            return fail(VK_ERROR_INITIALIZATION_FAILED);
        }
        if (blobs[i]->data != nullptr) {
            *copies[i] = Copy(blobs[i]->data, blobs[i]->size);
            if (*copies[i] == nullptr) {
                return fail(VK_ERROR_OUT_OF_HOST_MEMORY);
            }
            *sizes[i] = blobs[i]->size;
        }
    }
    const VkSamplerCreateInfo sci{.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                                  .magFilter = VK_FILTER_LINEAR,
                                  .minFilter = VK_FILTER_LINEAR,
                                  .mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR,
                                  .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                  .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                  .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                  .maxLod = 1000.0f};
    if (VkResult r = vkCreateSampler(c->device, &sci, c->allocator, &c->sampler); r != VK_SUCCESS) {
        c->sampler = VK_NULL_HANDLE;
        return fail(r);
    }
    // Profiling is opt-in; if the query pool cannot be made, creation still succeeds and
    // CollectProfile returns early.
    if (EnvOn("VT_FSR4_PROFILE")) {
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(c->physicalDevice, &props);
        c->timestampPeriod = props.limits.timestampPeriod;
        const VkQueryPoolCreateInfo qci{.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
                                        .queryType = VK_QUERY_TYPE_TIMESTAMP,
                                        .queryCount = 99};
        if (vkCreateQueryPool(c->device, &qci, c->allocator, &c->queryPool) != VK_SUCCESS) {
            c->queryPool = VK_NULL_HANDLE;
        }
    }
    void* mapped = nullptr;
    // The ring stays mapped for the context's lifetime; StageCbuf writes into it directly and
    // coherent memory needs no flush.
    if (VkResult r =
            MakeBuffer(c, FSR4_CONSTANT_RING_SIZE,
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       &c->ringBuffer, &c->ringMemory, &c->ringAllocation, &mapped);
        r != VK_SUCCESS) {
        return fail(r);
    }
    c->ringMapped = static_cast<uint8_t*>(mapped);
    const VkDescriptorPoolSize sizes_[5] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                            {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},
                                            {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
                                            {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832}};
    const VkDescriptorPoolCreateInfo pci{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                         .flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT,
                                         .maxSets = 64,
                                         .poolSizeCount = 5,
                                         .pPoolSizes = sizes_};
    // One pool per frame slot, so BeginFrame and RetireFrame can reset a slot's descriptor sets
    // without touching frames still in flight.
    for (VkDescriptorPool& p : c->pools) {
        if (VkResult r = vkCreateDescriptorPool(c->device, &pci, c->allocator, &p);
            r != VK_SUCCESS) {
            p = VK_NULL_HANDLE;
            return fail(r);
        }
    }
    FillInterface(out, c, info->contextMemory.data, info->contextMemory.size);
    return VK_SUCCESS;
}

// Opens the first free frame slot for recording, resets its descriptor pool and records the value
// its work will signal when complete. Only one slot can be open at a time; VK_NOT_READY means
// every slot is still in flight.
VkResult ffxFsr4VkBeginFrame(Fsr4BackendInterface* iface, uint64_t completionValue) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->openSlot >= 0) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (int s = 0; s < FSR4_FRAME_SLOTS; ++s) {
        if (c->slots[s].inUse) {
            continue;
        }
        if (c->pools[s] == VK_NULL_HANDLE ||
            vkResetDescriptorPool(c->device, c->pools[s], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        c->slots[s] = {completionValue, 0, 1};
        c->openSlot = s;
        return VK_SUCCESS;
    }
    return VK_NOT_READY;
}

// Closes the open slot, then frees every slot and recorded upload whose completion value is at
// most completed. Closing fails if completed has not reached the open slot's value.
VkResult ffxFsr4VkRetireFrame(Fsr4BackendInterface* iface, uint64_t completed) {
    Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (c->openSlot >= 0) {
        if (completed < c->slots[c->openSlot].completionValue) {
            return VK_ERROR_VALIDATION_FAILED_EXT;
        }
        c->openSlot = -1;
    }
    VkResult result = VK_SUCCESS;
    for (uint32_t s = 0; s < FSR4_FRAME_SLOTS; ++s) {
        FrameSlot& slot = c->slots[s];
        if (!slot.inUse || completed < slot.completionValue) {
            continue;
        }
        // Timestamps are read before the slot is cleared, since clearing drops its profiled
        // counts.
        CollectProfile(c, s);
        if (vkResetDescriptorPool(c->device, c->pools[s], 0) != VK_SUCCESS) {
            result = VK_ERROR_DEVICE_LOST;
        }
        slot = {};
    }
    for (uint32_t i = 0; i < c->uploadCount;) {
        PendingUpload& u = c->uploads[i];
        // Only uploads whose copy was recorded and whose work has completed are freed. Removal
        // moves the last entry into i without advancing, so the moved entry is checked too, and
        // the queue order changes.
        if (u.recorded && u.retireValue <= completed) {
            vkDestroyBuffer(c->device, u.staging, c->allocator);
            vkFreeMemory(c->device, u.memory, c->allocator);
            u = c->uploads[--c->uploadCount];
            continue;
        }
        ++i;
    }
    return result;
}

// Records where a caller image's view lives and its current and final layouts, stages and access;
// RegisterRes looks the view up here. A known view is overwritten, a new one appended.
VkResult ffxFsr4VkSetExternalImageState(Fsr4BackendInterface* iface,
                                        const Fsr4ExternalImageState* s) {
    Fsr4VkContext* c = Ctx(iface);
    // The size field must match this build's struct, and the final layout must be one an image can
    // be transitioned into.
    if (c == nullptr || s == nullptr || s->structSize != sizeof(Fsr4ExternalImageState) ||
        s->image == VK_NULL_HANDLE || s->view == VK_NULL_HANDLE || s->currentStages == 0 ||
        s->finalStages == 0 || s->finalLayout == VK_IMAGE_LAYOUT_UNDEFINED ||
        s->finalLayout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (uint32_t i = 0; i < c->externalCount; ++i) {
        if (c->externals[i].view == s->view) {
            c->externals[i] = *s;
            return VK_SUCCESS;
        }
    }
    if (c->externalCount >= FSR4_MAX_EXTERNAL_IMAGES) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    c->externals[c->externalCount++] = *s;
    return VK_SUCCESS;
}

namespace {
// Returns the record only for an in-range image; buffers and bad indices give nullptr, so each
// accessor below falls back to a null handle or 0.
const ResourceRecord* ImageRecord(Fsr4BackendInterface* iface, uint32_t index) {
    const Fsr4VkContext* c = Ctx(iface);
    if (c == nullptr || index >= c->resourceCount || c->resources[index].kind != 2) {
        return nullptr;
    }
    return &c->resources[index];
}
} // namespace

VkImage ffxFsr4VkGetImage(Fsr4BackendInterface* iface, uint32_t index) {
    const ResourceRecord* r = ImageRecord(iface, index);
    return r != nullptr ? r->image : VK_NULL_HANDLE;
}

uint32_t ffxFsr4VkGetWidth(Fsr4BackendInterface* iface, uint32_t index) {
    const ResourceRecord* r = ImageRecord(iface, index);
    return r != nullptr ? r->width : 0;
}

uint32_t ffxFsr4VkGetHeight(Fsr4BackendInterface* iface, uint32_t index) {
    const ResourceRecord* r = ImageRecord(iface, index);
    return r != nullptr ? r->height : 0;
}

uint32_t ffxFsr4VkNeedsInitialTransition(Fsr4BackendInterface* iface, uint32_t index) {
    const ResourceRecord* r = ImageRecord(iface, index);
    return r != nullptr ? r->needsInitialTransition : 0;
}

void ffxFsr4VkMarkImageInitialized(Fsr4BackendInterface* iface, uint32_t index) {
    if (ImageRecord(iface, index) != nullptr) {
        // Cleared after the driver side has recorded the first transition, so the image is not
        // transitioned from UNDEFINED again.
        iface->context->resources[index].needsInitialTransition = 0;
    }
}

// Returns the copy made at creation; size is set to 0 when no initializer was given or the
// interface has no context.
const void* ffxFsr4VkGetModelInitializer(Fsr4BackendInterface* iface, uint64_t* size) {
    const Fsr4VkContext* c = Ctx(iface);
    if (size != nullptr) {
        *size = c != nullptr && c->initializer != nullptr ? c->initializerSize : 0;
    }
    return c != nullptr ? c->initializer : nullptr;
}

// Same contract as the initializer getter, for the pre-pass weight blob.
const void* ffxFsr4VkGetPrePassWeights(Fsr4BackendInterface* iface, uint64_t* size) {
    const Fsr4VkContext* c = Ctx(iface);
    if (size != nullptr) {
        *size = c != nullptr && c->prePassWeights != nullptr ? c->prePassWeightsSize : 0;
    }
    return c != nullptr ? c->prePassWeights : nullptr;
}
