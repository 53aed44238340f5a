/*
 * Holds the replay's state and logic behind Upscaler. Record checks the sizes and picks a variant
 * folder from the tier and model; when the variant or output size changes it rebuilds through
 * Create, which reads and validates all 29 modules and the initializer before making the sampler,
 * pipelines, eight fixed images and five buffers. The first Record after a build also records
 * Upload, which clears the images and scratch and copies the initializer. Each frame then takes
 * ring slot frameCounter % 8, writes its constant blocks there, and for each pass pushes
 * descriptors resolved from reflected binding names, dispatches a size from DispatchOf and records
 * a compute-to-compute barrier. With VT_FSR4_PROFILE set, each slot's timestamps are read back
 * when the slot comes round again, and averages print after each 300 collected frames.
 */
#pragma once

// The replay's state, shared by its source and the recording benchmark (which records the same
// dispatches with prepared descriptors as its reference).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/fsr4/fsr411_replay.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_assets.h"

namespace Fsr411 {

namespace Internal {

// The count is 3 leading passes, 12 numbered passes each with a _post pass, and postpass and rcas:
// 3+24+2.
constexpr uint32_t kPassCount = 29;
// Create requires initializer.bin to be exactly this many bytes. It is copied through the staging
// buffer into the device-local initializer buffer.
constexpr uint32_t kInitializerSize = 131072;
// The constant blocks and query ranges of a frame live in slot frameCounter % 8, so a slot is
// rewritten eight frames later. This is why at most 8 recorded frames may be outstanding.
constexpr uint32_t kSlots = 8;
// Each slot holds one start stamp plus up to 29 per-pass stamps.
constexpr uint32_t kQueriesPerSlot = 30;
// The per-module read limit is 4 MiB (4194304 bytes).
constexpr size_t kModuleLimit = 4u << 20;
// Holds the shift applied to the 8-aligned output size for passN, indexed by N. For example, pass7
// uses level 3, so 1920 becomes 240.
constexpr uint32_t kRunLevel[13] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 1};
// Holds the level for passN_post, indexed by N and passed to PostPassExtent. pass0_post uses index
// 0, which is level 1.
constexpr uint32_t kPostLevel[13] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1};
// Holds the shifts for the 17 tensor-size entries that Create writes. At 1920x1080, entry 0 holds
// 960x540 and entry 1 holds 1920x1080.
constexpr uint32_t kShift[17] = {1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};

// Index 1+2i holds passi and index 2+2i holds passi_post. The array is built once, on first call,
// by a function-local static.
inline const std::array<std::string, kPassCount>& PassNames() {
    static const std::array<std::string, kPassCount> names = [] {
        std::array<std::string, kPassCount> n;
        n[0] = "spd";
        n[1] = "prepass";
        n[2] = "pass0_post";
        for (uint32_t i = 1; i <= 12; ++i) {
            n[1 + 2 * i] = "pass" + std::to_string(i);
            n[2 + 2 * i] = "pass" + std::to_string(i) + "_post";
        }
        n[27] = "postpass";
        n[28] = "rcas";
        return n;
    }();
    return names;
}

// Says where a reflected binding's resource comes from. Unknown makes Record fail for that pass.
enum class Source : uint8_t {
    Unknown,
    Sampler,
    Color,
    Depth,
    Velocity,
    RcasOutput,
    MlsrOutput,
    Image,        ///< a fixed image of the table (index in `image`)
    ExposureRead, ///< image 4 with auto exposure, else image 5
    Scratch,
    Initializer,
    MainConstants,
    SpdConstants,
    RcasConstants,
    TensorSizes,
};

// binding and type come from reflection, and name has any trailing "_1" removed. image is
// meaningful only for Source::Image.
struct Binding {
    uint32_t binding;
    VkDescriptorType type;
    std::string name;
    Source source;
    uint32_t image;
};

// Only an exact whole-name match counts, and image is set only on a match. Image 5 has no name of
// its own; it is reached only through ExposureRead.
inline Source Classify(const std::string& name, uint32_t& image) {
    struct Named {
        const char* name;
        Source source;
        uint32_t image;
    };
    static const Named table[] = {
        {"r_input_color", Source::Color, 0},
        {"r_depth", Source::Depth, 0},
        {"r_velocity", Source::Velocity, 0},
        {"rw_rcas_output", Source::RcasOutput, 0},
        {"rw_mlsr_output_color", Source::MlsrOutput, 0},
        {"r_recurrent_0", Source::Image, 0},
        {"rw_recurrent_0", Source::Image, 0},
        {"r_history_color", Source::Image, 1},
        {"rw_history_color", Source::Image, 1},
        {"r_reprojected_color", Source::Image, 2},
        {"rw_reprojected_color", Source::Image, 2},
        {"r_rcas_input", Source::Image, 3},
        {"rw_auto_exposure_texture", Source::Image, 4},
        {"r_auto_exposure_texture", Source::ExposureRead, 0},
        {"rw_spd_global_atomic", Source::Image, 6},
        {"rw_autoexp_mip_5", Source::Image, 7},
        {"ScratchBuffer", Source::Scratch, 0},
        {"InitializerBuffer", Source::Initializer, 0},
        {"MLSR_Optimized_Constants", Source::MainConstants, 0},
        {"AutoExposureSPDConstants", Source::SpdConstants, 0},
        {"cbRCAS", Source::RcasConstants, 0},
        {"CsTensorSizes", Source::TensorSizes, 0},
    };
    for (const Named& n : table) {
        if (name == n.name) {
            image = n.image;
            return n.source;
        }
    }
    return Source::Unknown;
}

// b must be nonzero. For example, DivUp(1080, 16) is 68.
inline uint32_t DivUp(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

// Only a first character of '1' counts, so "10" is on and "true" is off.
inline bool EnvOn(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == '1';
}

} // namespace Internal

using namespace Internal;

// Only one Create-built set of objects exists at a time, and Record rebuilds it whenever the
// variant or output size changes.
struct Upscaler::Impl {
    // entry and local keep these defaults if the module does not set them. The three handles stay
    // null until BuildPass.
    struct Pass {
        std::string entry = "main";
        uint32_t local[3] = {1, 1, 1};
        std::vector<Binding> bindings;
        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };
    struct Img {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    // mapped is set only for host-visible buffers, which stay mapped for their lifetime.
    struct Buf {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkDeviceSize size = 0;
        void* mapped = nullptr;
    };

    // align is at least 256 and at least the device's uniform offset alignment; ring slots are
    // 4*align apart. A null push makes Create fail. Failing to create the query pool just leaves
    // profiling off.
    Impl(VkPhysicalDevice physical_, VkDevice device_, std::string folder_, bool own_)
        : physical{physical_}, device{device_}, folder{std::move(folder_)}, own{own_} {
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(physical, &props);
        align = std::max<VkDeviceSize>(256, props.limits.minUniformBufferOffsetAlignment);
        timestampPeriod = props.limits.timestampPeriod;
        push = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
            vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
        if (EnvOn("VT_FSR4_PROFILE")) {
            const VkQueryPoolCreateInfo qci{.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
                                            .queryType = VK_QUERY_TYPE_TIMESTAMP,
                                            .queryCount = kSlots * kQueriesPerSlot};
            if (vkCreateQueryPool(device, &qci, nullptr, &queryPool) != VK_SUCCESS) {
                queryPool = VK_NULL_HANDLE;
            }
        }
    }

    // Destroy leaves the query pool alone because it outlives rebuilds; it is freed only here.
    ~Impl() {
        Destroy();
        if (queryPool != VK_NULL_HANDLE) {
            vkDestroyQueryPool(device, queryPool, nullptr);
        }
    }

    std::string Hint() const {
        return std::string{" "} + Fsr4Assets::kMissingHint;
    }

    // Each handle is reset to null after it is freed, so this can run repeatedly and from any
    // half-finished Create. Clearing loaded, uploaded and variant forces the next Record to
    // rebuild and upload again.
    void Destroy() {
        for (Pass& p : passes) {
            if (p.pipeline != VK_NULL_HANDLE) {
                vkDestroyPipeline(device, p.pipeline, nullptr);
            }
            if (p.layout != VK_NULL_HANDLE) {
                vkDestroyPipelineLayout(device, p.layout, nullptr);
            }
            if (p.setLayout != VK_NULL_HANDLE) {
                vkDestroyDescriptorSetLayout(device, p.setLayout, nullptr);
            }
            p = Pass{};
        }
        if (sampler != VK_NULL_HANDLE) {
            vkDestroySampler(device, sampler, nullptr);
            sampler = VK_NULL_HANDLE;
        }
        for (Img& i : images) {
            if (i.view != VK_NULL_HANDLE) {
                vkDestroyImageView(device, i.view, nullptr);
            }
            if (i.image != VK_NULL_HANDLE) {
                vkDestroyImage(device, i.image, nullptr);
            }
            if (i.memory != VK_NULL_HANDLE) {
                vkFreeMemory(device, i.memory, nullptr);
            }
            i = Img{};
        }
        // vkFreeMemory implicitly unmaps host buffers that are still mapped.
        for (Buf* b : {&scratch, &initializer, &staging, &constants, &tensors}) {
            if (b->buffer != VK_NULL_HANDLE) {
                vkDestroyBuffer(device, b->buffer, nullptr);
            }
            if (b->memory != VK_NULL_HANDLE) {
                vkFreeMemory(device, b->memory, nullptr);
            }
            *b = Buf{};
        }
        loaded = false;
        uploaded = false;
        variant.clear();
        description.clear();
    }

    // Returns the lowest type index that is allowed by the bitmask and has all wanted flags; an
    // allowed mask of 0b0110 checks only types 1 and 2. Returns -1 if none fits.
    int FindType(uint32_t allowed, VkMemoryPropertyFlags wanted) const {
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // On failure, error is set and out is left null, so Destroy can skip it.
    bool Allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted,
                  VkDeviceMemory& out) {
        const int type = FindType(req.memoryTypeBits, wanted);
        if (type < 0) {
            error = "no memory type";
            return false;
        }
        const VkMemoryAllocateInfo ai{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                      .allocationSize = req.size,
                                      .memoryTypeIndex = static_cast<uint32_t>(type)};
        if (vkAllocateMemory(device, &ai, nullptr, &out) != VK_SUCCESS) {
            out = VK_NULL_HANDLE;
            error = "out of memory";
            return false;
        }
        return true;
    }

    // Creates a single-mip 2D image usable for transfer, sampling and storage, in the order image,
    // memory, bind, view. Any handle made before a failure stays in img for Destroy to free.
    bool MakeImage(Img& img, VkFormat format, uint32_t w, uint32_t h) {
        const VkImageCreateInfo ci{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                   .imageType = VK_IMAGE_TYPE_2D,
                                   .format = format,
                                   .extent = {w, h, 1},
                                   .mipLevels = 1,
                                   .arrayLayers = 1,
                                   .samples = VK_SAMPLE_COUNT_1_BIT,
                                   .tiling = VK_IMAGE_TILING_OPTIMAL,
                                   .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                            VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                   .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
        if (vkCreateImage(device, &ci, nullptr, &img.image) != VK_SUCCESS) {
            img.image = VK_NULL_HANDLE;
            error = "image creation failed";
            return false;
        }
        VkMemoryRequirements req{};
        vkGetImageMemoryRequirements(device, img.image, &req);
        if (!Allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, img.memory)) {
            return false;
        }
        if (vkBindImageMemory(device, img.image, img.memory, 0) != VK_SUCCESS) {
            error = "out of memory";
            return false;
        }
        const VkImageViewCreateInfo vi{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                       .image = img.image,
                                       .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                       .format = format,
                                       .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        if (vkCreateImageView(device, &vi, nullptr, &img.view) != VK_SUCCESS) {
            img.view = VK_NULL_HANDLE;
            error = "image view creation failed";
            return false;
        }
        return true;
    }

    // The size is recorded before allocation. Host buffers take host-visible coherent memory and
    // are mapped whole; the others take device-local memory.
    bool MakeBuffer(Buf& b, VkDeviceSize size, VkBufferUsageFlags usage, bool host) {
        const VkBufferCreateInfo ci{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, .size = size, .usage = usage};
        if (vkCreateBuffer(device, &ci, nullptr, &b.buffer) != VK_SUCCESS) {
            b.buffer = VK_NULL_HANDLE;
            error = "buffer creation failed";
            return false;
        }
        b.size = size;
        VkMemoryRequirements req{};
        vkGetBufferMemoryRequirements(device, b.buffer, &req);
        const VkMemoryPropertyFlags wanted =
            host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                 : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        if (!Allocate(req, wanted, b.memory)) {
            return false;
        }
        if (vkBindBufferMemory(device, b.buffer, b.memory, 0) != VK_SUCCESS) {
            error = "out of memory";
            return false;
        }
        if (host && vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped) != VK_SUCCESS) {
            b.mapped = nullptr;
            error = "map failed";
            return false;
        }
        return true;
    }

    /// Reads the module's names, entry, local size and bindings.
    bool Reflect(const std::vector<uint32_t>& words, const std::string& path, Pass& pass) {
        // One record per result id: the type facts, the Binding decoration and the OpName string.
        struct Id {
            uint8_t kind = 0; // 1 image, 2 sampler, 3 struct, 4 pointer, 5 variable
            uint32_t dim = 0;
            uint32_t sampled = 0;
            uint32_t storage = 0;
            uint32_t target = 0;
            bool hasBinding = false;
            uint32_t binding = 0;
            std::string name;
        };
        // words[3] is the id bound from the SPIR-V header; ReadPass has already required at least
        // 5 words. The cap keeps the ids vector bounded.
        const uint32_t bound = words[3];
        if (bound == 0 || bound > 0x100000) {
            error = path + ": malformed SPIR-V";
            return false;
        }
        std::vector<Id> ids(bound);
        // Decodes a literal string packed four bytes per word, low byte first. It stops at the
        // first zero byte or at end.
        auto text = [&](size_t at, size_t end) {
            std::string s;
            for (size_t i = at; i < end; ++i) {
                for (int b = 0; b < 4; ++b) {
                    const char c = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
                    if (c == 0) {
                        return s;
                    }
                    s.push_back(c);
                }
            }
            return s;
        };
        // Only the first OpEntryPoint is used.
        uint32_t entry_id = UINT32_MAX;
        // Instructions start after the 5-word header. The low 16 bits are the opcode and the high
        // 16 bits the word count; a zero count or an overrun is malformed.
        for (size_t i = 5; i < words.size();) {
            const uint32_t op = words[i] & 0xFFFF;
            const uint32_t count = words[i] >> 16;
            if (count == 0 || i + count > words.size()) {
                error = path + ": malformed SPIR-V";
                return false;
            }
            const uint32_t* w = &words[i];
            auto ok = [&](uint32_t id) { return id < bound; };
            switch (op) {
            case 5: // OpName
                if (count >= 3 && ok(w[1])) {
                    ids[w[1]].name = text(i + 2, i + count);
                }
                break;
            // The name starts at word 3, after the execution model and the function id.
            case 15: // OpEntryPoint
                if (count >= 4 && entry_id == UINT32_MAX) {
                    entry_id = w[2];
                    pass.entry = text(i + 3, i + count);
                }
                break;
            // Execution mode 17 is LocalSize. Each size is kept at least 1, so DispatchOf's
            // division by local[0] never divides by zero.
            case 16: // OpExecutionMode LocalSize
                if (count >= 6 && w[2] == 17) {
                    pass.local[0] = std::max(w[3], 1u);
                    pass.local[1] = std::max(w[4], 1u);
                    pass.local[2] = std::max(w[5], 1u);
                }
                break;
            // w[3] is Dim, where 5 means Buffer, and w[7] is Sampled, where 2 means storage.
            case 25: // OpTypeImage
                if (count >= 9 && ok(w[1])) {
                    ids[w[1]].kind = 1;
                    ids[w[1]].dim = w[3];
                    ids[w[1]].sampled = w[7];
                }
                break;
            case 26: // OpTypeSampler
                if (count >= 2 && ok(w[1])) {
                    ids[w[1]].kind = 2;
                }
                break;
            case 30: // OpTypeStruct
                if (count >= 2 && ok(w[1])) {
                    ids[w[1]].kind = 3;
                }
                break;
            case 32: // OpTypePointer
                if (count >= 4 && ok(w[1])) {
                    ids[w[1]].kind = 4;
                    ids[w[1]].storage = w[2];
                    ids[w[1]].target = w[3];
                }
                break;
            // The layout is result type in w[1], result id in w[2] and storage class in w[3].
            case 59: // OpVariable
                if (count >= 4 && ok(w[2])) {
                    ids[w[2]].kind = 5;
                    ids[w[2]].target = w[1];
                    ids[w[2]].storage = w[3];
                }
                break;
            case 71: // OpDecorate Binding (DescriptorSet is read but every binding is set 0)
                // Decoration 33 is Binding.
                if (count >= 4 && ok(w[1]) && w[2] == 33) {
                    ids[w[1]].hasBinding = true;
                    ids[w[1]].binding = w[3];
                }
                break;
            default:
                break;
            }
            i += count;
        }
        // Runs after the whole module has been scanned, because names and decorations precede the
        // types they refer to.
        for (uint32_t id = 0; id < bound; ++id) {
            const Id& v = ids[id];
            if (v.kind != 5 || !v.hasBinding) {
                continue;
            }
            VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
            // Storage class 2 (Uniform) becomes a uniform buffer and class 12 (StorageBuffer) a
            // storage buffer. Any other class is resolved through the pointee type.
            if (v.storage == 2) {
                type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            } else if (v.storage == 12) {
                type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            } else if (v.target < bound && ids[v.target].kind == 4 &&
                       ids[v.target].target < bound) {
                const Id& t = ids[ids[v.target].target];
                if (t.kind == 2) {
                    type = VK_DESCRIPTOR_TYPE_SAMPLER;
                } else if (t.kind == 1 && t.dim == 5) {
                    type = t.sampled == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                                          : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
                } else if (t.kind == 1) {
                    type = t.sampled == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                          : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                }
            }
            // Variables of an unresolved type are dropped. At a duplicate binding number the
            // variable with the lowest id wins.
            if (type == VK_DESCRIPTOR_TYPE_MAX_ENUM ||
                std::any_of(pass.bindings.begin(), pass.bindings.end(),
                            [&](const Binding& b) { return b.binding == v.binding; })) {
                continue;
            }
            // Only a "_1" that is the first occurrence and ends the name is stripped. So
            // "r_depth_1" becomes "r_depth", but "a_1b_1" is kept as is.
            std::string name = v.name;
            if (const size_t at = name.find("_1");
                at != std::string::npos && at + 2 == name.size()) {
                name.resize(at);
            }
            uint32_t image = 0;
            // Samplers are classified by type, and everything else by name through Classify.
            const Source source =
                type == VK_DESCRIPTOR_TYPE_SAMPLER ? Source::Sampler : Classify(name, image);
            pass.bindings.push_back({v.binding, type, std::move(name), source, image});
        }
        return true;
    }

    /// Reads, checks and reflects one pass's module; makes no GPU object.
    bool ReadPass(uint32_t index, std::vector<uint32_t>& words) {
        const std::string& name = PassNames()[index];
        const std::string relative = variant + "/" + name + ".spv";
        const std::string path = folder + "/" + relative;
        std::vector<uint8_t> bytes;
        // warned is passed in and copied back, so its state carries over from one read to the
        // next.
        Fsr4Assets::Source source{folder, "fsr4_411", own, warned};
        const Fsr4Assets::Load l = Fsr4Assets::Read(source, relative, kModuleLimit, bytes);
        warned = source.warned;
        // Mismatch gets its own message. Any other non-Ok result, or a size not divisible by 4,
        // reports the file as missing.
        if (l == Fsr4Assets::Load::Mismatch) {
            error = "refused " + path + ": it differs from this build's manifest";
            return false;
        }
        if (l != Fsr4Assets::Load::Ok || bytes.size() % 4 != 0) {
            error = "missing " + path + Hint();
            return false;
        }
        words.resize(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        // 0x07230203 is the SPIR-V magic number.
        if (words.size() < 5 || words[0] != 0x07230203u) {
            error = path + ": not SPIR-V";
            return false;
        }
        std::string message;
        // Validation runs before Reflect, which indexes words[3] and walks the instruction stream.
        if (!Fsr4Assets::ValidateSpirv(words.data(), bytes.size(), &message)) {
            error = "invalid SPIR-V asset " + path + ": " + message;
            return false;
        }
        return Reflect(words, path, passes[index]);
    }

    /// The pass's set layout, pipeline layout and pipeline from its checked module.
    bool BuildPass(uint32_t index, const std::vector<uint32_t>& words) {
        const std::string path = folder + "/" + variant + "/" + PassNames()[index] + ".spv";
        Pass& pass = passes[index];
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        // Each reflected binding gets one layout entry. Sampler bindings point at the shared
        // immutable sampler, so Create must make the sampler before calling BuildPass, and Record
        // never pushes them.
        for (const Binding& b : pass.bindings) {
            bindings.push_back({b.binding, b.type, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                b.type == VK_DESCRIPTOR_TYPE_SAMPLER ? &sampler : nullptr});
        }
        // The push-descriptor flag lets Record write descriptors into the command buffer per
        // dispatch, so no descriptor pools or sets exist.
        const VkDescriptorSetLayoutCreateInfo sci{
            .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
            .flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR,
            .bindingCount = static_cast<uint32_t>(bindings.size()),
            .pBindings = bindings.data()};
        VkShaderModule module = VK_NULL_HANDLE;
        const VkShaderModuleCreateInfo mci{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                           .codeSize = words.size() * 4,
                                           .pCode = words.data()};
        if (vkCreateDescriptorSetLayout(device, &sci, nullptr, &pass.setLayout) != VK_SUCCESS) {
            pass.setLayout = VK_NULL_HANDLE;
            error = path + ": layout or module creation failed";
            return false;
        }
        const VkPipelineLayoutCreateInfo pci{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                             .setLayoutCount = 1,
                                             .pSetLayouts = &pass.setLayout};
        if (vkCreatePipelineLayout(device, &pci, nullptr, &pass.layout) != VK_SUCCESS ||
            vkCreateShaderModule(device, &mci, nullptr, &module) != VK_SUCCESS) {
            error = path + ": layout or module creation failed";
            return false;
        }
        const VkComputePipelineCreateInfo cci{
            .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
            .stage = {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                      .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                      .module = module,
                      .pName = pass.entry.c_str()},
            .layout = pass.layout};
        const VkResult r =
            vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &cci, nullptr, &pass.pipeline);
        // The module is freed right after pipeline creation, whether or not it succeeded, since
        // the pipeline does not need it.
        vkDestroyShaderModule(device, module, nullptr);
        if (r != VK_SUCCESS) {
            pass.pipeline = VK_NULL_HANDLE;
            error =
                path + ": pipeline creation failed (" + std::to_string(static_cast<int>(r)) + ")";
            return false;
        }
        return true;
    }

    // Starts with Destroy, so any failure leaves the Impl unloaded and the next Record tries
    // again.
    bool Create(const std::string& name, uint32_t w, uint32_t h, bool tier2160) {
        Destroy();
        if (push == nullptr) {
            error = "VK_KHR_push_descriptor is required";
            return false;
        }
        // Every module and the initializer are read and checked before any GPU object exists.
        variant = name;
        // Kept until BuildPass, which turns each checked module into a pipeline.
        std::array<std::vector<uint32_t>, kPassCount> modules;
        for (uint32_t i = 0; i < kPassCount; ++i) {
            if (!ReadPass(i, modules[i])) {
                Destroy();
                return false;
            }
        }
        const std::string relative = variant + "/initializer.bin";
        std::vector<uint8_t> init;
        Fsr4Assets::Source source{folder, "fsr4_411", own, warned};
        const Fsr4Assets::Load l = Fsr4Assets::Read(source, relative, kInitializerSize + 1, init);
        warned = source.warned;
        if (l == Fsr4Assets::Load::Mismatch) {
            error =
                "refused " + folder + "/" + relative + ": it differs from this build's manifest";
            Destroy();
            return false;
        }
        if (l != Fsr4Assets::Load::Ok || init.size() != kInitializerSize) {
            error = "missing or wrong " + folder + "/" + relative + Hint();
            Destroy();
            return false;
        }
        // A linear clamp-to-edge sampler; maxLod 1000 leaves the mip range unclamped in practice.
        const VkSamplerCreateInfo sci{.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                                      .magFilter = VK_FILTER_LINEAR,
                                      .minFilter = VK_FILTER_LINEAR,
                                      .mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR,
                                      .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                      .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                      .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                      .maxLod = 1000.0f};
        if (vkCreateSampler(device, &sci, nullptr, &sampler) != VK_SUCCESS) {
            sampler = VK_NULL_HANDLE;
            error = "sampler creation failed";
            return false;
        }
        for (uint32_t i = 0; i < kPassCount; ++i) {
            if (!BuildPass(i, modules[i])) {
                Destroy();
                return false;
            }
        }
        // Index i matches Classify's image numbers: 0 recurrent, 1 history, 2 reprojected, 3 rcas
        // input, 4 exposure written by spd, 5 exposure used without auto exposure, 6 spd atomic
        // counter, 7 mip 5.
        const VkFormat formats[8] = {VK_FORMAT_R8G8B8A8_UNORM,
                                     VK_FORMAT_R16G16B16A16_SFLOAT,
                                     VK_FORMAT_R16G16B16A16_SFLOAT,
                                     VK_FORMAT_R16G16B16A16_SFLOAT,
                                     VK_FORMAT_R32_SFLOAT,
                                     VK_FORMAT_R32_SFLOAT,
                                     VK_FORMAT_R32_UINT,
                                     VK_FORMAT_R32_SFLOAT};
        // The first four images are output-sized, and image 7 is output/16 rounded up, so
        // 1920x1080 gives 120x68.
        const uint32_t sizes[8][2] = {{w, h}, {w, h}, {w, h}, {w, h},
                                      {2, 1}, {2, 1}, {1, 1}, {DivUp(w, 16), DivUp(h, 16)}};
        for (uint32_t i = 0; i < 8; ++i) {
            if (!MakeImage(images[i], formats[i], sizes[i][0], sizes[i][1])) {
                Destroy();
                return false;
            }
        }
        const VkBufferUsageFlags device_use =
            VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // The scratch size depends on the tier. constants is 32*align, which is 8 slots of 4*align
        // each, and tensors is 512 bytes, of which Record binds 272.
        if (!MakeBuffer(scratch, tier2160 ? 83232256u : 20880256u, device_use, false) ||
            !MakeBuffer(initializer, kInitializerSize, device_use, false) ||
            !MakeBuffer(staging, kInitializerSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true) ||
            !MakeBuffer(constants, 32 * align, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true) ||
            !MakeBuffer(tensors, 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true)) {
            Destroy();
            return false;
        }
        // The initializer reaches the device buffer only when Upload's copy executes.
        std::memcpy(staging.mapped, init.data(), kInitializerSize);
        std::memset(tensors.mapped, 0, 512);
        // Rounds up to a multiple of 8, so 1001 becomes 1008 and 1080 stays 1080.
        const uint32_t w8 = (w + 7) & ~7u;
        const uint32_t h8 = (h + 7) & ~7u;
        auto* t = static_cast<uint32_t*>(tensors.mapped);
        // There are 17 entries at a 16-byte stride with only x and y set, 17*16 = 272 bytes in
        // all.
        for (uint32_t k = 0; k < 17; ++k) {
            t[k * 4] = w8 >> kShift[k];
            t[k * 4 + 1] = h8 >> kShift[k];
        }
        width = w;
        height = h;
        // tierWidth is the tier_width argument DispatchOf passes to PostPassExtent.
        tierWidth = tier2160 ? 3840 : 1920;
        loaded = true;
        uploaded = false;
        // Reset so that the first frame after a rebuild sees a previous pre-exposure of 0.
        previousPreExposure = 0.0f;
        description = variant + " output " + std::to_string(w) + "x" + std::to_string(h);
        return true;
    }

    // A global memory barrier with no image layout change; the images stay in GENERAL throughout.
    void Barrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkAccessFlags src_access,
                 VkPipelineStageFlags dst, VkAccessFlags dst_access) {
        const VkMemoryBarrier b{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                .srcAccessMask = src_access,
                                .dstAccessMask = dst_access};
        vkCmdPipelineBarrier(cmd, src, dst, 0, 1, &b, 0, nullptr, 0, nullptr);
    }

    // Moves the eight images from UNDEFINED to GENERAL, discarding their contents, then clears
    // them to zero, except image 5, which gets 1.0 as the exposure read when auto exposure is off.
    // It also zeroes the scratch buffer and copies the initializer, then makes the transfer writes
    // visible to the compute shaders.
    void Upload(VkCommandBuffer cmd) {
        VkImageMemoryBarrier barriers[8];
        for (uint32_t i = 0; i < 8; ++i) {
            barriers[i] = {.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                           .srcAccessMask = 0,
                           .dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                           .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
                           .newLayout = VK_IMAGE_LAYOUT_GENERAL,
                           .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                           .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                           .image = images[i].image,
                           .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
        }
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, nullptr, 0, nullptr, 8, barriers);
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (uint32_t i = 0; i < 8; ++i) {
            VkClearColorValue c{};
            if (i == 5) {
                c.float32[0] = c.float32[1] = c.float32[2] = c.float32[3] = 1.0f;
            }
            vkCmdClearColorImage(cmd, images[i].image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
        }
        vkCmdFillBuffer(cmd, scratch.buffer, 0, VK_WHOLE_SIZE, 0);
        const VkBufferCopy copy{0, 0, kInitializerSize};
        vkCmdCopyBuffer(cmd, staging.buffer, initializer.buffer, 1, &copy);
        Barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        uploaded = true;
    }

    // Runs when slot g comes round again, eight frames after it was recorded. profiled[g] is
    // cleared first, and without a wait flag, results that are not ready are dropped. Stamp i+1
    // minus stamp i is charged to pass profiledPass[g][i]; 1000 ticks at a period of 1.0 ns add
    // 0.001 ms.
    void CollectProfile(uint32_t g) {
        const uint32_t count = profiled[g];
        if (queryPool == VK_NULL_HANDLE || count == 0) {
            return;
        }
        profiled[g] = 0;
        uint64_t stamps[kQueriesPerSlot]{};
        if (vkGetQueryPoolResults(device, queryPool, g * kQueriesPerSlot, count + 1, sizeof(stamps),
                                  stamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            profileMs[profiledPass[g][i]] += static_cast<double>(stamps[i + 1] - stamps[i]) *
                                             static_cast<double>(timestampPeriod) * 1e-6;
        }
        // Prints per-frame averages over 300 collected frames, then resets the sums.
        if (++profileFrames % 300 != 0) {
            return;
        }
        double total = 0;
        for (double v : profileMs) {
            total += v;
        }
        std::printf("FSR 4.1.1 profile: %.3f ms/frame\n", total / 300.0);
        for (uint32_t p = 0; p < kPassCount; ++p) {
            if (profileMs[p] > 0) {
                std::printf("  %6.3f ms/frame  %s\n", profileMs[p] / 300.0, PassNames()[p].c_str());
            }
            profileMs[p] = 0;
        }
        std::fflush(stdout);
    }

    // spd covers the render size in 64-pixel tiles, prepass and rcas the output size in 16-pixel
    // tiles, and postpass the output size in 32-pixel tiles. The other passes parse N after
    // "pass": a run pass dispatches ceil((w8>>l)/64) by h8>>l, so 1920x1080 pass7 gives 4x135. A
    // post pass dispatches (E+lx)/lx groups; with E=3003 and lx=64 that is 47.
    std::array<uint32_t, 2> DispatchOf(uint32_t index, const Frame& f) const {
        const std::string& name = PassNames()[index];
        const uint32_t ow = f.outputSize.width;
        const uint32_t oh = f.outputSize.height;
        if (index == 0) {
            return {DivUp(f.renderSize.width, 64), DivUp(f.renderSize.height, 64)};
        }
        if (index == 1 || index == 28) {
            return {DivUp(ow, 16), DivUp(oh, 16)};
        }
        if (index == 27) {
            return {DivUp(ow, 32), DivUp(oh, 32)};
        }
        const uint32_t w8 = (ow + 7) & ~7u;
        const uint32_t h8 = (oh + 7) & ~7u;
        // The name's text starts at index 4; prepass returned above, so it is never parsed.
        const uint32_t n = static_cast<uint32_t>(std::strtoul(name.c_str() + 4, nullptr, 10));
        const bool post = name.size() > 5 && name.compare(name.size() - 5, 5, "_post") == 0;
        if (!post) {
            const uint32_t l = kRunLevel[std::min(n, 12u)];
            return {DivUp(w8 >> l, 64), h8 >> l};
        }
        const uint32_t l = kPostLevel[std::min(n, 12u)];
        const uint32_t lx = passes[index].local[0];
        return {(PostPassExtent(l, w8, h8, tierWidth) + lx) / lx, 1};
    }

    // The slot base is g*4*align. The main block is 104 bytes (26 words) that mix float and uint
    // fields through one array, and words 14, 15 and 25 stay zero. A pre-exposure of 0 or below
    // becomes 1. For a 1280x720 to 1920x1080 frame, main[2] is 1.5 and main[4] is about 0.667.
    void WriteConstants(uint32_t g, const Frame& f) {
        uint8_t* base = static_cast<uint8_t*>(constants.mapped) + g * 4 * align;
        const float ow = static_cast<float>(f.outputSize.width);
        const float oh = static_cast<float>(f.outputSize.height);
        const float rw = static_cast<float>(f.renderSize.width);
        const float rh = static_cast<float>(f.renderSize.height);
        const float pre = f.preExposure > 0.0f ? f.preExposure : 1.0f;
        float main[26]{};
        uint32_t* u = reinterpret_cast<uint32_t*>(main);
        main[0] = 1.0f / ow;
        main[1] = 1.0f / oh;
        main[2] = ow / rw;
        main[3] = oh / rh;
        main[4] = rw / ow;
        main[5] = rh / oh;
        main[6] = f.jitter[0];
        main[7] = f.jitter[1];
        main[8] = f.motionVectorScale[0] / rw;
        main[9] = f.motionVectorScale[1] / rh;
        main[10] = ow;
        main[11] = oh;
        main[12] = ow;
        main[13] = oh;
        u[16] = f.outputSize.width;
        u[17] = f.outputSize.height;
        u[18] = f.reset ? 1u : 0u;
        u[19] = f.renderSize.width;
        u[20] = f.renderSize.height;
        main[21] = pre;
        main[22] = previousPreExposure;
        u[23] = f.sharpen ? 1u : 0u;
        main[24] = f.sharpness;
        std::memcpy(base, main, 104);
        // mips is floor(log2(larger)) capped at 12; 1280 gives 10.
        const uint32_t larger = std::max(f.renderSize.width, f.renderSize.height);
        uint32_t mips = 0;
        while (mips < 12 && (larger >> (mips + 1)) != 0) {
            ++mips;
        }
        float spd[8]{};
        uint32_t* su = reinterpret_cast<uint32_t*>(spd);
        su[0] = mips;
        // The count of 64x64 tiles, which equals spd's group count: 1280x720 gives 20*12 = 240.
        su[1] = DivUp(f.renderSize.width, 64) * DivUp(f.renderSize.height, 64);
        spd[4] = 1.0f / rw;
        spd[5] = 1.0f / rh;
        spd[6] = pre;
        // spd goes at offset align and rcas at offset 2*align; the slot's fourth align step is
        // unused.
        std::memcpy(base + align, spd, 32);
        // Sharpness 0 gives s=2, 1 gives 0 and 0.5 gives 1, so rcas[0] is 0.25, 1 and 0.5. Values
        // outside [0, 1] are clamped, and the binary16 form is packed into both halves of word 1.
        const float s = f.sharpness < 0.0f   ? 2.0f
                        : f.sharpness > 1.0f ? 0.0f
                                             : 2.0f - 2.0f * f.sharpness;
        float rcas[8]{};
        uint32_t* ru = reinterpret_cast<uint32_t*>(rcas);
        rcas[0] = std::exp2(-s);
        const uint32_t half = HalfOf(rcas[0]);
        ru[1] = half | (half << 16);
        rcas[4] = pre;
        std::memcpy(base + 2 * align, rcas, 32);
        // Saved as main[22] for the next frame.
        previousPreExposure = pre;
    }

    // Sizes must be nonzero, the output must be at least the render size on each axis, and at most
    // 3840x2160. The tier is 2160 when either output dimension exceeds 1920x1080, so 2560x1440
    // uses t2160. A change of variant or output size triggers a full Create.
    bool Record(const Frame& f) {
        error.clear();
        const Size o = f.outputSize;
        const Size r = f.renderSize;
        if (o.width == 0 || o.height == 0 || r.width == 0 || r.height == 0 || o.width < r.width ||
            o.height < r.height || o.width > 3840 || o.height > 2160) {
            char text[96];
            std::snprintf(text, sizeof(text), "unsupported size %ux%u -> %ux%u", r.width, r.height,
                          o.width, o.height);
            error = text;
            return false;
        }
        const bool tier2160 = !(o.width <= 1920 && o.height <= 1080);
        const char* name = tier2160 ? (f.secondModel ? "t2160_m1" : "t2160_m0")
                                    : (f.secondModel ? "t1080_m1" : "t1080_m0");
        if (!loaded || variant != name || width != o.width || height != o.height) {
            if (!Create(name, o.width, o.height, tier2160)) {
                return false;
            }
        }
        const VkCommandBuffer cmd = f.commandBuffer;
        // Upload is recorded into this frame's command buffer ahead of its passes.
        if (!uploaded) {
            Upload(cmd);
        }
        ++frameCounter;
        // The counter is incremented first, so the first frame uses slot 1.
        const uint32_t g = static_cast<uint32_t>(frameCounter % kSlots);
        // Collects before the reset below, which would otherwise discard the slot's previous
        // results.
        CollectProfile(g);
        if (queryPool != VK_NULL_HANDLE) {
            vkCmdResetQueryPool(cmd, queryPool, g * kQueriesPerSlot, kQueriesPerSlot);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queryPool,
                                g * kQueriesPerSlot);
        }
        WriteConstants(g, f);
        const VkDeviceSize slot = g * 4 * align;
        uint32_t stamped = 0;
        for (uint32_t i = 0; i < kPassCount; ++i) {
            // spd runs only with auto exposure, and rcas only with sharpening.
            if ((i == 28 && !f.sharpen) || (i == 0 && !f.autoExposure)) {
                continue;
            }
            const Pass& pass = passes[i];
            VkWriteDescriptorSet writes[32];
            VkDescriptorImageInfo image_infos[32];
            VkDescriptorBufferInfo buffer_infos[32];
            uint32_t n = 0;
            for (const Binding& b : pass.bindings) {
                // Sampler bindings are immutable in the layout and are not pushed. Bindings beyond
                // 32 are dropped.
                if (b.source == Source::Sampler || n >= 32) {
                    continue;
                }
                VkImageView view = VK_NULL_HANDLE;
                VkBuffer buffer = VK_NULL_HANDLE;
                VkDeviceSize offset = 0;
                VkDeviceSize range = VK_WHOLE_SIZE;
                switch (b.source) {
                case Source::Color:
                    view = f.colorView;
                    break;
                case Source::Depth:
                    view = f.depthView;
                    break;
                case Source::Velocity:
                    view = f.velocityView;
                    break;
                case Source::RcasOutput:
                    view = f.outputView;
                    break;
                case Source::MlsrOutput:
                    // When sharpening, the upscaled result goes to image 3 for rcas to read;
                    // otherwise it goes straight to the caller's output.
                    view = f.sharpen ? images[3].view : f.outputView;
                    break;
                case Source::Image:
                    view = images[b.image].view;
                    break;
                case Source::ExposureRead:
                    // Image 4 is written by spd. Image 5 holds the 1.0 that Upload wrote.
                    view = images[f.autoExposure ? 4 : 5].view;
                    break;
                case Source::Scratch:
                    buffer = scratch.buffer;
                    break;
                case Source::Initializer:
                    buffer = initializer.buffer;
                    break;
                case Source::MainConstants:
                    buffer = constants.buffer;
                    offset = slot;
                    range = 104;
                    break;
                case Source::SpdConstants:
                    buffer = constants.buffer;
                    offset = slot + align;
                    range = 32;
                    break;
                case Source::RcasConstants:
                    buffer = constants.buffer;
                    offset = slot + 2 * align;
                    range = 32;
                    break;
                case Source::TensorSizes:
                    buffer = tensors.buffer;
                    range = 272;
                    break;
                // Returning here leaves any commands already recorded for earlier passes in the
                // command buffer.
                default:
                    error = PassNames()[i] + ": unknown resource " + b.name;
                    return false;
                }
                writes[n] = {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                             .dstBinding = b.binding,
                             .descriptorCount = 1,
                             .descriptorType = b.type};
                // A non-null view makes an image descriptor in GENERAL layout; anything else is
                // written as a buffer descriptor.
                if (view != VK_NULL_HANDLE) {
                    image_infos[n] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
                    writes[n].pImageInfo = &image_infos[n];
                } else {
                    buffer_infos[n] = {buffer, offset, range};
                    writes[n].pBufferInfo = &buffer_infos[n];
                }
                ++n;
            }
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
            if (n > 0) {
                push(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.layout, 0, n, writes);
            }
            const auto size = DispatchOf(i, f);
            // Each dimension is kept at least 1.
            vkCmdDispatch(cmd, std::max(size[0], 1u), std::max(size[1], 1u), 1);
            // Query g*30+1+k follows the k-th recorded pass, up to 29 stamps.
            if (queryPool != VK_NULL_HANDLE && stamped + 1 < kQueriesPerSlot) {
                vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, queryPool,
                                    g * kQueriesPerSlot + 1 + stamped);
                profiledPass[g][stamped++] = i;
            }
            // Recorded after each pass, so the next pass sees its writes.
            Barrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
        }
        // Tells CollectProfile how many pass stamps this slot holds.
        profiled[g] = stamped;
        return true;
    }

    VkPhysicalDevice physical;
    VkDevice device;
    std::string folder;
    bool own;
    bool warned = false;
    VkPhysicalDeviceMemoryProperties memory{};
    // Step between the blocks of a slot; a slot spans 4*align bytes.
    VkDeviceSize align = 256;
    float timestampPeriod = 1.0f;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    VkQueryPool queryPool = VK_NULL_HANDLE;
    std::array<Pass, kPassCount> passes;
    std::array<Img, 8> images;
    Buf scratch, initializer, staging, constants, tensors;
    VkSampler sampler = VK_NULL_HANDLE;
    // The folder of the loaded variant; Record compares it to decide whether to rebuild.
    std::string variant;
    std::string description;
    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t tierWidth = 1920;
    // Set only at the end of a successful Create.
    bool loaded = false;
    // Set when Upload is recorded, and cleared by Create and Destroy.
    bool uploaded = false;
    float previousPreExposure = 0.0f;
    // Only ever increases; modulo kSlots it picks the ring slot.
    uint64_t frameCounter = 0;
    uint32_t profiled[kSlots]{};
    // Holds the pass index for each recorded stamp in each slot.
    uint32_t profiledPass[kSlots][kQueriesPerSlot]{};
    // Holds the milliseconds summed per pass since the last printout.
    double profileMs[kPassCount]{};
    uint64_t profileFrames = 0;
};

} // namespace Fsr411
