/*
 * Serves the upscaler's embedded SPIR-V compute modules by pass index and permutation, reads a
 * module's descriptor bindings and its single compute entry point with a small one-pass SPIR-V
 * walker, and builds Vulkan compute pipelines and descriptor sets from what it reads. Parse fills
 * a table indexed by id, which ReflectSpirv, DescriptorClass and ReflectComputeEntryPoint then
 * query. CreatePipeline runs both reflections before it touches the device, then creates samplers,
 * shader module, set layout, pipeline layout and pipeline in that order. Descriptor-set creation
 * and writing share BuildDescriptorWrites, which matches the caller's entries to the pipeline's
 * bindings by name. Every Vulkan call goes through the per-device function table cached by
 * GetDeviceFunctions.
 */
#include "video_core/renderer_vulkan/ffx/ffx_modules.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/ffx/spirv/fsr3_accumulate.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_accumulate_sharpen.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_autogen_reactive.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_debug_view.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_luma_instability.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_luma_pyramid.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_prepare_inputs.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_prepare_reactivity.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_rcas.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_shading_change.h"
#include "video_core/renderer_vulkan/ffx/spirv/fsr3_shading_change_pyramid.h"

// Declared here so that GetDeviceFunctions can fall back to the linked loader entry point when the
// caller passes no loader of its own.
extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice, const char*);

// Expands to the pointer and its element count for one table entry; it only works on a real array,
// because sizeof on a pointer would give a wrong word count.
#define FFX_MODULE(array) array, static_cast<uint32_t>(sizeof(array) / sizeof(array[0]))

extern "C" {

// The position in this table is the pass index; each name must equal the entry at the same index
// of kModuleNames, because GetEmbeddedModule finds code by comparing those names.
const FfxVkEmbeddedSpirv FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV[FFX_VK_FSR3_3_1_5_MODULE_COUNT] = {
    {"fsr3_3_1_5_prepare_inputs.spv", FFX_MODULE(FSR3_PREPARE_INPUTS)},
    {"fsr3_3_1_5_luma_pyramid.spv", FFX_MODULE(FSR3_LUMA_PYRAMID)},
    {"fsr3_3_1_5_shading_change_pyramid.spv", FFX_MODULE(FSR3_SHADING_CHANGE_PYRAMID)},
    {"fsr3_3_1_5_shading_change.spv", FFX_MODULE(FSR3_SHADING_CHANGE)},
    {"fsr3_3_1_5_prepare_reactivity.spv", FFX_MODULE(FSR3_PREPARE_REACTIVITY)},
    {"fsr3_3_1_5_luma_instability.spv", FFX_MODULE(FSR3_LUMA_INSTABILITY)},
    {"fsr3_3_1_5_accumulate.spv", FFX_MODULE(FSR3_ACCUMULATE)},
    {"fsr3_3_1_5_accumulate_sharpen.spv", FFX_MODULE(FSR3_ACCUMULATE_SHARPEN)},
    {"fsr3_3_1_5_rcas.spv", FFX_MODULE(FSR3_RCAS)},
    {"fsr3_3_1_5_debug_view.spv", FFX_MODULE(FSR3_DEBUG_VIEW)},
    {"fsr3_3_1_5_autogen_reactive.spv", FFX_MODULE(FSR3_AUTOGEN_REACTIVE)},
};

// Same index as the embedded table; ffxVkFsr3_3_1_5PassFromName turns a name back into that index.
const char* const FFX_VK_FSR3_3_1_5_PASS_NAMES[FFX_VK_FSR3_3_1_5_MODULE_COUNT] = {
    "FSR3-PREPARE-INPUTS", "FSR3-LUMA-PYRAMID",       "FSR3-SHADING-CHANGE-PYRAMID",
    "FSR3-SHADING-CHANGE", "FSR3-PREPARE-REACTIVITY", "FSR3-LUMA-INSTABILITY",
    "FSR3-ACCUMULATE",     "FSR3-ACCUM_SHARP",        "FSR3-RCAS",
    "FSR3-DEBUG-VIEW",     "FSR3-GEN_REACTIVE",
};

} // extern "C"

namespace {

// The module-name table, separate from the code table: a name that the code table does not
// carry is "not found".
constexpr const char* kModuleNames[FFX_VK_FSR3_3_1_5_MODULE_COUNT] = {
    "fsr3_3_1_5_prepare_inputs.spv",
    "fsr3_3_1_5_luma_pyramid.spv",
    "fsr3_3_1_5_shading_change_pyramid.spv",
    "fsr3_3_1_5_shading_change.spv",
    "fsr3_3_1_5_prepare_reactivity.spv",
    "fsr3_3_1_5_luma_instability.spv",
    "fsr3_3_1_5_accumulate.spv",
    "fsr3_3_1_5_accumulate_sharpen.spv",
    "fsr3_3_1_5_rcas.spv",
    "fsr3_3_1_5_debug_view.spv",
    "fsr3_3_1_5_autogen_reactive.spv",
};

constexpr uint32_t kSpirvMagic = 0x07230203u;
// Caps the id bound read from the header, so a corrupt header cannot make Parse allocate more than
// this many IdInfo records.
constexpr uint32_t kMaxBound = 1048576u;

enum : uint32_t {
    OpName = 5,
    OpEntryPoint = 15,
    OpTypeImage = 25,
    OpTypeSampler = 26,
    OpTypeSampledImage = 27,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpVariable = 59,
    OpDecorate = 71,
    DecorationBinding = 33,
    DecorationDescriptorSet = 34,
    StorageUniformConstant = 0,
    StorageUniform = 2,
    StorageStorageBuffer = 12,
    ModelGLCompute = 5,
};

// Only the type kinds that DescriptorClass inspects are recorded; every other type id stays None.
enum class TypeKind : uint8_t { None, Image, Sampler, SampledImage, Struct, Pointer };

// One record per SPIR-V id, indexed by the id itself. Parse fills one record from several
// instructions: the name comes from OpName, the binding and set from OpDecorate, and the type and
// storage from OpVariable.
struct IdInfo {
    TypeKind kind = TypeKind::None;
    uint32_t sampled = 0; // images
    uint32_t storage = 0; // pointers and variables
    uint32_t pointee = 0; // pointers
    uint32_t type = 0;    // variables: pointer type
    bool variable = false;
    // The has_ flags tell a decoration with value 0 apart from no decoration at all.
    bool has_binding = false;
    bool has_set = false;
    uint32_t binding = 0;
    uint32_t set = 0;
    // Read by DescriptorClass for its rw_ prefix test and copied into reflected bindings, where
    // descriptor entries are matched against it.
    std::string name;
};

// Reads a literal string of at most `limit` words; false when it runs past them.
bool ReadString(const uint32_t* words, uint32_t count, std::string& out) {
    out.clear();
    // Characters are packed little-endian within each word, and the terminating zero must fall
    // inside the given words. For example, a four-character name takes two words, the second being
    // all zero.
    for (uint32_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
            if (c == 0) {
                return true;
            }
            out.push_back(c);
        }
    }
    // Running out of words before a zero byte makes the instruction malformed.
    return false;
}

// Walks the module once; -4 for any malformed instruction or id.
int Parse(const uint32_t* code, uint32_t words, std::vector<IdInfo>& ids,
          std::vector<std::pair<uint32_t, std::string>>* entries) {
    // A module needs its five header words plus at least one instruction, and word 0 must be the
    // magic number.
    if (words <= 5 || code[0] != kSpirvMagic) {
        return -4;
    }
    // Header word 3 is the id bound: every id in the module is below it, so it sizes the table.
    const uint32_t bound = code[3];
    if (bound == 0 || bound > kMaxBound) {
        return -4;
    }
    try {
        ids.assign(bound, IdInfo{});
    } catch (const std::bad_alloc&) {
        return -5;
    }
    // Id 0 is not a valid id, and any id at or past the bound would index past the table.
    auto id_ok = [bound](uint32_t id) { return id != 0 && id < bound; };
    uint32_t at = 5;
    while (at < words) {
        // Each instruction's first word holds its word count in the high 16 bits and its opcode in
        // the low 16 bits. For example, 0x00040047 gives count 4 and op 71, which is OpDecorate.
        const uint32_t count = code[at] >> 16;
        const uint32_t op = code[at] & 0xFFFF;
        // A zero count would never advance, and a count past the remaining words would read beyond
        // the module; at < words keeps the subtraction from wrapping.
        if (count == 0 || count > words - at) {
            return -4;
        }
        const uint32_t* in = code + at;
        switch (op) {
        case OpName: {
            if (count < 2 || !id_ok(in[1])) {
                return -4;
            }
            std::string name;
            if (!ReadString(in + 2, count - 2, name)) {
                return -4;
            }
            ids[in[1]].name = std::move(name);
            break;
        }
        case OpEntryPoint: {
            // Operands are the execution model, the function id and then the name. Only GLCompute
            // entry points are collected, but every entry point's name is checked.
            if (count < 4 || !id_ok(in[2])) {
                return -4;
            }
            std::string name;
            if (!ReadString(in + 3, count - 3, name)) {
                return -4;
            }
            if (entries && in[1] == ModelGLCompute) {
                entries->emplace_back(in[2], std::move(name));
            }
            break;
        }
        case OpDecorate:
            if (count < 3 || !id_ok(in[1])) {
                return -4;
            }
            // Other decorations are skipped without reading their operands.
            if (in[2] == DecorationBinding || in[2] == DecorationDescriptorSet) {
                if (count < 4) {
                    return -4;
                }
                IdInfo& info = ids[in[1]];
                if (in[2] == DecorationBinding) {
                    info.has_binding = true;
                    info.binding = in[3];
                } else {
                    info.has_set = true;
                    info.set = in[3];
                }
            }
            break;
        case OpTypeImage:
            // The sampled operand sits at word 7; DescriptorClass later reads it, with 1 meaning a
            // sampled image and 2 a storage image.
            if (count < 9 || !id_ok(in[1])) {
                return -4;
            }
            ids[in[1]].kind = TypeKind::Image;
            ids[in[1]].sampled = in[7];
            break;
        case OpTypeSampler:
        case OpTypeSampledImage:
        case OpTypeStruct:
            if (count < 2 || !id_ok(in[1])) {
                return -4;
            }
            ids[in[1]].kind = op == OpTypeSampler        ? TypeKind::Sampler
                              : op == OpTypeSampledImage ? TypeKind::SampledImage
                                                         : TypeKind::Struct;
            break;
        case OpTypePointer:
            if (count < 4 || !id_ok(in[1]) || !id_ok(in[3])) {
                return -4;
            }
            ids[in[1]].kind = TypeKind::Pointer;
            ids[in[1]].storage = in[2];
            ids[in[1]].pointee = in[3];
            break;
        case OpVariable:
            // OpVariable puts the result type before the result id, so the record indexed by in[2]
            // gets pointer type in[1] and storage class in[3].
            if (count < 4 || !id_ok(in[1]) || !id_ok(in[2])) {
                return -4;
            }
            ids[in[2]].variable = true;
            ids[in[2]].type = in[1];
            ids[in[2]].storage = in[3];
            break;
        default:
            break;
        }
        at += count;
    }
    return 0;
}

// The class of one bound variable, or -6 when it is not a kind the bridge binds.
int DescriptorClass(const std::vector<IdInfo>& ids, const IdInfo& var) {
    // var.type and ptr.pointee were both range-checked by Parse, so both lookups stay inside the
    // table.
    const IdInfo& ptr = ids[var.type];
    if (ptr.kind != TypeKind::Pointer) {
        return -6;
    }
    const IdInfo& type = ids[ptr.pointee];
    switch (ptr.storage) {
    case StorageUniformConstant:
        if (type.kind == TypeKind::Sampler) {
            return FFX_VK_BINDING_SAMPLER;
        }
        if (type.kind == TypeKind::Image && type.sampled == 1) {
            return FFX_VK_BINDING_SAMPLED_IMAGE;
        }
        if (type.kind == TypeKind::Image && type.sampled == 2) {
            return FFX_VK_BINDING_STORAGE_IMAGE;
        }
        return -6;
    case StorageUniform:
        return type.kind == TypeKind::Struct ? static_cast<int>(FFX_VK_BINDING_CONSTANT_BUFFER)
                                             : -6;
    case StorageStorageBuffer:
        // Storage buffers carry no read or write marker that is checked here; a variable name
        // starting with rw_ decides between the written and the read class.
        return var.name.rfind("rw_", 0) == 0 ? FFX_VK_BINDING_WRITTEN_BUFFER
                                             : FFX_VK_BINDING_READ_BUFFER;
    default:
        return -6;
    }
}

// Indexed by binding class 0 to 5. Read and written buffers both map to storage buffers.
constexpr VkDescriptorType kDescriptorTypes[6] = {
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,  VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_SAMPLER,        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
};

} // namespace

namespace Ffx {

// Keeps one function table per device in a map whose nodes never move, so returned references and
// the thread-local pointer stay valid while other devices are added.
const DeviceFunctions& GetDeviceFunctions(VkDevice device, PFN_vkGetDeviceProcAddr loader) {
    static std::mutex mutex;
    static std::map<VkDevice, std::pair<PFN_vkGetDeviceProcAddr, DeviceFunctions>> cache;
    // Recording asks for the same device's table for every command: the table this thread found
    // last comes without the lock (tables stay where they are; a reload fills one in place).
    thread_local VkDevice last_device = VK_NULL_HANDLE;
    thread_local const DeviceFunctions* last_table = nullptr;
    // The lock-free path only serves calls without an explicit loader. last_table is set together
    // with last_device, and a null device never matches, so the dereference only happens after a
    // table was cached.
    if (!loader && device && device == last_device && last_table->complete) {
        return *last_table;
    }
    std::scoped_lock lock{mutex};
    auto it = cache.find(device);
    // A cached table is reused only when it is complete and either no loader was given or the same
    // loader was given; a different loader forces a reload.
    if (it != cache.end() && (!loader || loader == it->second.first) &&
        it->second.second.complete) {
        last_device = device;
        last_table = &it->second.second;
        return it->second.second;
    }
    // First use, or another loader for the device: (re)load in place, so that earlier users
    // keep a valid table.
    auto& entry = cache[device];
    entry.first = loader;
    DeviceFunctions& fns = entry.second;
    // Clears the table first, so the table reads as incomplete while it is being reloaded and
    // after any failed load.
    fns = {};
    // A null device is cached as an empty table, so callers see complete == false and return -3.
    if (!device) {
        return fns;
    }
    // An explicit loader wins; otherwise the linked vkGetDeviceProcAddr is used.
    const PFN_vkGetDeviceProcAddr get = loader ? loader : &vkGetDeviceProcAddr;
    bool complete = true;
// Fetches each listed function by its own name; one missing function leaves the whole table marked
// incomplete.
#define FFX_VK_LOAD(name)                                                                          \
    fns.name = reinterpret_cast<PFN_##name>(get(device, #name));                                   \
    complete = complete && fns.name != nullptr;
    FFX_VK_DEVICE_FUNCTIONS(FFX_VK_LOAD)
#undef FFX_VK_LOAD
    fns.complete = complete;
    return fns;
}

} // namespace Ffx

extern "C" {

int ffxVkFsr3_3_1_5PassFromName(const char* name) {
    if (!name) {
        return -1;
    }
    // A plain linear search with exact, case-sensitive matching.
    for (int i = 0; i < FFX_VK_FSR3_3_1_5_MODULE_COUNT; ++i) {
        if (std::strcmp(name, FFX_VK_FSR3_3_1_5_PASS_NAMES[i]) == 0) {
            return i;
        }
    }
    return -1;
}

int ffxVkFsr3_3_1_5GetModule(uint32_t index, uint32_t options, FfxVkFsr3_3_1_5Module* out) {
    if (!out) {
        return -1;
    }
    if (index >= FFX_VK_FSR3_3_1_5_MODULE_COUNT) {
        return -6;
    }
    // Each pass has exactly one accepted permutation. For example, index 7 accepts only 39 and
    // index 0 accepts only 7; any other value returns -6.
    const uint32_t wanted = index == 7 ? 39u : 7u;
    if (options != wanted) {
        return -6;
    }
    *out = {kModuleNames[index], options};
    return 0;
}

int ffxVkFsr3_3_1_5GetEmbeddedModule(uint32_t index, uint32_t options, const uint32_t** code,
                                     uint32_t* words) {
    if (!code || !words) {
        return -1;
    }
    FfxVkFsr3_3_1_5Module module{};
    // Every GetModule failure, the out-of-range index included, is reported as -6.
    if (ffxVkFsr3_3_1_5GetModule(index, options, &module) != 0) {
        return -6;
    }
    // The code is found by module name rather than by index, so a name missing from the embedded
    // table gives -7.
    for (const FfxVkEmbeddedSpirv& entry : FFX_VK_FSR3_3_1_5_EMBEDDED_SPIRV) {
        if (std::strcmp(entry.name, module.name) == 0) {
            *code = entry.code;
            *words = entry.words;
            return 0;
        }
    }
    return -7;
}

int ffxVkFsr3_3_1_5ReflectSpirv(const uint32_t* code, uint32_t words,
                                FfxVkFsr3_3_1_5ReflectedBinding* out, uint32_t* count) {
    if (!code || !count) {
        return -1;
    }
    std::vector<IdInfo> ids;
    // Parse returns -4 or -5, which pass through unchanged.
    if (const int r = Parse(code, words, ids, nullptr); r != 0) {
        return r;
    }
    std::vector<FfxVkFsr3_3_1_5ReflectedBinding> found;
    try {
        // Ids are visited in id order; the results are sorted by binding only when they are copied
        // out.
        for (const IdInfo& var : ids) {
            // Variables without a Binding decoration, such as those in the Input storage class,
            // are not descriptors and are skipped.
            if (!var.variable || !var.has_binding) {
                continue;
            }
            // A set other than 0, or a binding above 1023, is unsupported. A missing set
            // decoration counts as set 0.
            if ((var.has_set && var.set != 0) || var.binding > 1023) {
                return -6;
            }
            const int cls = DescriptorClass(ids, var);
            if (cls < 0) {
                return cls;
            }
            // Two variables on the same binding make the module invalid; the check is quadratic,
            // but the list stays short.
            for (const auto& other : found) {
                if (other.binding == var.binding) {
                    return -4;
                }
            }
            FfxVkFsr3_3_1_5ReflectedBinding b{};
            b.binding = var.binding;
            b.descriptorClass = static_cast<uint32_t>(cls);
            // b is zero-initialised, and copying at most 63 bytes keeps the terminator; longer
            // names are cut to 63 characters.
            std::strncpy(b.name, var.name.c_str(), sizeof(b.name) - 1);
            found.push_back(b);
        }
    } catch (const std::bad_alloc&) {
        return -5;
    }
    const uint32_t n = static_cast<uint32_t>(found.size());
    // The count-only call lets CreatePipeline check the size before it fills a fixed array.
    if (!out) {
        *count = n;
        return 0;
    }
    // When the capacity is too small, the needed count is reported with -4 and nothing is written.
    if (*count < n) {
        *count = n;
        return -4;
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    std::copy(found.begin(), found.end(), out);
    *count = n;
    return 0;
}

int ffxVkFsr3_3_1_5ReflectComputeEntryPoint(const uint32_t* code, uint32_t words, char name[64]) {
    if (!code || !name) {
        return -1;
    }
    std::vector<IdInfo> ids;
    std::vector<std::pair<uint32_t, std::string>> entries;
    if (const int r = Parse(code, words, ids, &entries); r != 0) {
        // Parse can only fail with -4 or -5; out of memory is kept and everything else becomes
        // malformed.
        return r == -5 ? -5 : -4;
    }
    if (entries.empty()) {
        return -4;
    }
    // Only GLCompute entry points are counted: none is malformed, and more than one is unsupported
    // because the pipeline can name only one.
    if (entries.size() > 1) {
        return -6;
    }
    const std::string& entry = entries[0].second;
    if (entry.size() > 63) {
        return -4; // a longer name would be cut and then not match the module's entry point
    }
    // The name has at most 63 characters, so it and its terminator fit the 64-byte buffer.
    std::memcpy(name, entry.c_str(), entry.size() + 1);
    return 0;
}

void ffxVkFsr3_3_1_5DestroyPipeline(FfxVkFsr3_3_1_5BridgePipeline* p) {
    if (!p) {
        return;
    }
    // Handles are only destroyed through a complete table; otherwise the record is just cleared.
    if (p->device) {
        const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(p->device);
        if (vk.complete) {
            if (p->pipeline) {
                vk.vkDestroyPipeline(p->device, p->pipeline, p->allocator);
            }
            if (p->layout) {
                vk.vkDestroyPipelineLayout(p->device, p->layout, p->allocator);
            }
            if (p->setLayout) {
                vk.vkDestroyDescriptorSetLayout(p->device, p->setLayout, p->allocator);
            }
            if (p->module) {
                vk.vkDestroyShaderModule(p->device, p->module, p->allocator);
            }
            for (VkSampler s : p->samplers) {
                if (s) {
                    vk.vkDestroySampler(p->device, s, p->allocator);
                }
            }
        }
    }
    // Zeroing makes a second call harmless, and it lets CreatePipeline call this on a half-built
    // record.
    std::memset(p, 0, sizeof(*p));
}

int ffxVkFsr3_3_1_5CreatePipeline(const FfxVkFsr3_3_1_5PipelineCreateInfo* info,
                                  FfxVkFsr3_3_1_5BridgePipeline* out) {
    if (!info || !out || !info->code) {
        return -1;
    }
    // The caller's record must be at least 40 bytes; a smaller one returns -2 before any field
    // past size is trusted.
    if (info->size < 40) {
        return -2;
    }
    if (!info->device || info->words == 0) {
        return -4;
    }
    // Clearing first keeps every handle, sampler slots included, null, so a failure part-way
    // through destroys only what was actually created.
    std::memset(out, 0, sizeof(*out));
    uint32_t count = 0;
    int r = ffxVkFsr3_3_1_5ReflectSpirv(info->code, info->words, nullptr, &count);
    // Unsupported and out of memory pass through; any other reflection failure is reported as
    // malformed.
    if (r == -6 || r == -5) {
        return r;
    }
    if (r != 0) {
        return -4;
    }
    // The count is checked against the fixed arrays before the second reflection fills them; a
    // module with no bindings is unsupported.
    if (count == 0 || count > FFX_VK_MAX_PIPELINE_BINDINGS) {
        return -6;
    }
    FfxVkFsr3_3_1_5ReflectedBinding bindings[FFX_VK_MAX_PIPELINE_BINDINGS];
    // The same code parsed again gives the same count, and bindings come back sorted by binding
    // number.
    r = ffxVkFsr3_3_1_5ReflectSpirv(info->code, info->words, bindings, &count);
    if (r != 0) {
        return r == -5 ? -5 : -4;
    }
    char entry[64];
    r = ffxVkFsr3_3_1_5ReflectComputeEntryPoint(info->code, info->words, entry);
    if (r != 0) {
        return r == -5 || r == -6 ? r : -4;
    }
    // The device is first touched only here, after all reflection has passed, so a bad module
    // fails without loading the function table.
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(info->device);
    if (!vk.complete) {
        return -3;
    }
    // The device and allocator are stored before anything is created, so DestroyPipeline can
    // release partial work with the same allocator.
    out->device = info->device;
    out->allocator = info->allocator;
    out->bindingCount = count;
    // Index i is shared by bindings, layout_bindings and samplers, which ties each immutable
    // sampler to its binding.
    std::memcpy(out->bindings, bindings, sizeof(bindings[0]) * count);

    VkDescriptorSetLayoutBinding layout_bindings[FFX_VK_MAX_PIPELINE_BINDINGS]{};
    for (uint32_t i = 0; i < count; ++i) {
        const auto& b = bindings[i];
        layout_bindings[i].binding = b.binding;
        layout_bindings[i].descriptorType = kDescriptorTypes[b.descriptorClass];
        layout_bindings[i].descriptorCount = 1;
        layout_bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        if (b.descriptorClass == FFX_VK_BINDING_SAMPLER) {
            // A sampler whose binding name contains Point filters nearest, mipmaps included; every
            // other sampler is linear. All samplers clamp to the edge.
            const VkFilter filter =
                std::strstr(b.name, "Point") ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
            VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
            sci.magFilter = filter;
            sci.minFilter = filter;
            sci.mipmapMode = filter == VK_FILTER_NEAREST ? VK_SAMPLER_MIPMAP_MODE_NEAREST
                                                         : VK_SAMPLER_MIPMAP_MODE_LINEAR;
            sci.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            sci.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            // A maxLod this large keeps the sampler from clamping the mip level.
            sci.maxLod = 1000.0f;
            if (vk.vkCreateSampler(info->device, &sci, info->allocator, &out->samplers[i]) !=
                VK_SUCCESS) {
                ffxVkFsr3_3_1_5DestroyPipeline(out);
                return -3;
            }
            // Samplers are baked into the set layout as immutable, so descriptor writes never
            // supply them. The pointer into out must stay valid until the set layout is created
            // below.
            layout_bindings[i].pImmutableSamplers = &out->samplers[i];
        }
    }
    VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan takes the size in bytes: 1000 words give 4000 bytes. The size_t cast keeps large
    // counts from wrapping in 32 bits.
    smci.codeSize = size_t{info->words} * 4;
    smci.pCode = info->code;
    VkDescriptorSetLayoutCreateInfo dslci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dslci.bindingCount = count;
    dslci.pBindings = layout_bindings;
    // The set layout is only attempted when the shader module was created; the cleanup releases
    // whichever of them exists.
    if (vk.vkCreateShaderModule(info->device, &smci, info->allocator, &out->module) != VK_SUCCESS ||
        vk.vkCreateDescriptorSetLayout(info->device, &dslci, info->allocator, &out->setLayout) !=
            VK_SUCCESS) {
        ffxVkFsr3_3_1_5DestroyPipeline(out);
        return -3;
    }
    VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // The pipeline layout has one set and no push constants.
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &out->setLayout;
    if (vk.vkCreatePipelineLayout(info->device, &plci, info->allocator, &out->layout) !=
        VK_SUCCESS) {
        ffxVkFsr3_3_1_5DestroyPipeline(out);
        return -3;
    }
    VkComputePipelineCreateInfo cpci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpci.stage.module = out->module;
    // entry is a local buffer, so it only has to outlive the pipeline creation call below.
    cpci.stage.pName = entry;
    cpci.layout = out->layout;
    if (vk.vkCreateComputePipelines(info->device, VK_NULL_HANDLE, 1, &cpci, info->allocator,
                                    &out->pipeline) != VK_SUCCESS) {
        // The handle is cleared so the cleanup never destroys a pipeline that failed to be
        // created.
        out->pipeline = VK_NULL_HANDLE;
        ffxVkFsr3_3_1_5DestroyPipeline(out);
        return -3;
    }
    return 0;
}

void ffxVkFsr3_3_1_5DestroyDescriptorSet(FfxVkFsr3_3_1_5DescriptorSet* set) {
    if (!set) {
        return;
    }
    if (set->device && set->pool) {
        const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(set->device);
        if (vk.complete) {
            // Destroying the pool also frees the set allocated from it.
            vk.vkDestroyDescriptorPool(set->device, set->pool, set->allocator);
        }
    }
    std::memset(set, 0, sizeof(*set));
}

namespace {

/// The writes of one descriptor set of `pipeline` from `entries` (matched by binding name) and
/// the descriptor counts per binding class; 0 or a result code. Only the first `count` writes
/// (and the infos they point at) are filled in, each in full.
struct DescriptorWrites {
    // The writes point into images and buffers of this same object, so the object must stay where
    // it is between BuildDescriptorWrites and the update call.
    VkWriteDescriptorSet writes[FFX_VK_MAX_PIPELINE_BINDINGS];
    VkDescriptorImageInfo images[FFX_VK_MAX_PIPELINE_BINDINGS];
    VkDescriptorBufferInfo buffers[FFX_VK_MAX_PIPELINE_BINDINGS];
    // Indexed by binding class. Samplers are counted here for the pool even though they get no
    // write.
    uint32_t type_counts[6]{};
    uint32_t count = 0;
};

int BuildDescriptorWrites(const FfxVkFsr3_3_1_5BridgePipeline* pipeline,
                          const FfxVkFsr3_3_1_5DescriptorEntry* entries, uint32_t count,
                          DescriptorWrites& out) {
    if (!entries || !pipeline) {
        return -1;
    }
    // The pipeline must hold a set layout and reflected bindings within the fixed array size, and
    // there can be no more entries than bindings can consume.
    if (!pipeline->device || !pipeline->setLayout || pipeline->bindingCount == 0 ||
        pipeline->bindingCount > FFX_VK_MAX_PIPELINE_BINDINGS ||
        count > FFX_VK_MAX_PIPELINE_BINDINGS) {
        return -4;
    }
    bool used[FFX_VK_MAX_PIPELINE_BINDINGS]{};
    // Entries usually come in binding order: the search starts after the previous match.
    uint32_t hint = 0;
    for (uint32_t i = 0; i < pipeline->bindingCount; ++i) {
        const auto& b = pipeline->bindings[i];
        // The class indexes kDescriptorTypes and type_counts, so a value past 5 is rejected.
        if (b.descriptorClass > 5) {
            return -6;
        }
        // Immutable samplers need no write and no caller entry.
        if (b.descriptorClass == FFX_VK_BINDING_SAMPLER) {
            ++out.type_counts[FFX_VK_BINDING_SAMPLER];
            continue;
        }
        int match = -1;
        for (uint32_t k = 0; k < count; ++k) {
            // The search wraps around from the hint. With count 3 and hint 2, the order is 2, 0,
            // 1.
            const uint32_t e = (hint + k) % count;
            // The bridge names its entries with the pipeline's own strings.
            if (entries[e].name &&
                (entries[e].name == b.name || std::strcmp(entries[e].name, b.name) == 0)) {
                match = static_cast<int>(e);
                break;
            }
        }
        // Each binding needs its own entry; finding an entry that an earlier binding already
        // consumed is invalid.
        if (match < 0 || used[match]) {
            return -4;
        }
        hint = static_cast<uint32_t>(match) + 1;
        const auto& e = entries[match];
        used[match] = true;
        VkWriteDescriptorSet& w = out.writes[out.count];
        w = VkWriteDescriptorSet{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = b.binding;
        w.descriptorCount = 1;
        w.descriptorType = kDescriptorTypes[b.descriptorClass];
        // Classes 0 and 1 are images; 2, 3 and 5 are buffers.
        if (b.descriptorClass <= FFX_VK_BINDING_STORAGE_IMAGE) {
            if (!e.view || e.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
                return -4;
            }
            // The sampler handle is null because samplers come from the set layout.
            out.images[out.count] = {VK_NULL_HANDLE, e.view, e.layout};
            w.pImageInfo = &out.images[out.count];
        } else {
            // A null buffer or a zero range is rejected here rather than handed to Vulkan.
            if (!e.buffer || e.range == 0) {
                return -4;
            }
            out.buffers[out.count] = {e.buffer, e.offset, e.range};
            w.pBufferInfo = &out.buffers[out.count];
        }
        ++out.type_counts[b.descriptorClass];
        ++out.count;
    }
    // Every entry must be consumed: an unknown or extra name makes the whole call fail with -4.
    for (uint32_t e = 0; e < count; ++e) {
        if (!used[e]) {
            return -4;
        }
    }
    return 0;
}

} // namespace

int ffxVkFsr3_3_1_5WriteDescriptorSet(const FfxVkFsr3_3_1_5BridgePipeline* pipeline,
                                      const FfxVkFsr3_3_1_5DescriptorEntry* entries, uint32_t count,
                                      VkDescriptorSet set) {
    DescriptorWrites w;
    // Entry errors are found before the null-set check and before any device call.
    if (const int rc = BuildDescriptorWrites(pipeline, entries, count, w); rc != 0) {
        return rc;
    }
    if (!set) {
        return -1;
    }
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(pipeline->device);
    if (!vk.complete) {
        return -3;
    }
    // The writes are built without a target set, and each one gets the caller's set here.
    for (uint32_t i = 0; i < w.count; ++i) {
        w.writes[i].dstSet = set;
    }
    vk.vkUpdateDescriptorSets(pipeline->device, w.count, w.writes, 0, nullptr);
    return 0;
}

int ffxVkFsr3_3_1_5CreateDescriptorSet(const FfxVkFsr3_3_1_5BridgePipeline* pipeline,
                                       const FfxVkFsr3_3_1_5DescriptorEntry* entries,
                                       uint32_t count, FfxVkFsr3_3_1_5DescriptorSet* out) {
    if (!out) {
        return -1;
    }
    DescriptorWrites w;
    if (const int rc = BuildDescriptorWrites(pipeline, entries, count, w); rc != 0) {
        return rc;
    }
    const Ffx::DeviceFunctions& vk = Ffx::GetDeviceFunctions(pipeline->device);
    if (!vk.complete) {
        return -3;
    }
    // There are at most 5 pool sizes, because read and written buffers share the storage-buffer
    // type.
    VkDescriptorPoolSize sizes[5]{};
    uint32_t size_count = 0;
    auto add = [&](VkDescriptorType type, uint32_t n) {
        // Types with a count of zero are left out. For example, 2 sampled images, 1 read buffer, 1
        // written buffer and 1 constant buffer give three sizes: sampled 2, storage buffer 2 and
        // uniform 1.
        if (n) {
            sizes[size_count++] = {type, n};
        }
    };
    add(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, w.type_counts[0]);
    add(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, w.type_counts[1]);
    add(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, w.type_counts[2] + w.type_counts[3]);
    add(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, w.type_counts[5]);
    add(VK_DESCRIPTOR_TYPE_SAMPLER, w.type_counts[4]);
    FfxVkFsr3_3_1_5DescriptorSet set{};
    set.device = pipeline->device;
    set.allocator = pipeline->allocator;
    VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Each pool holds exactly one set, sized for that set's layout.
    dpci.maxSets = 1;
    dpci.poolSizeCount = size_count;
    dpci.pPoolSizes = sizes;
    if (vk.vkCreateDescriptorPool(pipeline->device, &dpci, pipeline->allocator, &set.pool) !=
        VK_SUCCESS) {
        // The pool was never created, so there is nothing to release.
        return -3;
    }
    VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dsai.descriptorPool = set.pool;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &pipeline->setLayout;
    if (vk.vkAllocateDescriptorSets(pipeline->device, &dsai, &set.set) != VK_SUCCESS) {
        // Destroying the half-built record releases the pool that was just created.
        ffxVkFsr3_3_1_5DestroyDescriptorSet(&set);
        return -3;
    }
    for (uint32_t i = 0; i < w.count; ++i) {
        w.writes[i].dstSet = set.set;
    }
    vk.vkUpdateDescriptorSets(pipeline->device, w.count, w.writes, 0, nullptr);
    *out = set;
    return 0;
}

} // extern "C"
