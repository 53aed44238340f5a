// A fake NGX library for tests: the entry points the DLSS bridge loads, with scripted results
// and capabilities, a log of every call and parameter, and an evaluation that is a scaled blit
// of the colour input (super resolution) or the backbuffer (frame generation) into the output.
// The blit runs when NGX was initialised with a real device and the evaluation gets a command
// buffer; the images are expected in the General layout, as the host leaves them.
//
// Control functions (`FakeNgx*`) are exported beside the entry points; tests reach them with
// dlsym on the same library the bridge loaded. Not thread-safe on purpose: its callers must
// serialise, and ThreadSanitizer reports it when they do not.

#include <vulkan/vulkan_core.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/dlss_bridge/ngx_api.h"

// Gives extern "C" linkage and default visibility, so the entry points and the `FakeNgx*` control
// functions keep unmangled names that the bridge and the tests can find with dlsym, even when the
// library hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Fixed-capacity block of named values searched by a linear strcmp; it is the fake's form of the
// parameter object that the bridge allocates, fills with Set* calls and passes to CreateFeature
// and EvaluateFeature.
struct NgxParameter {
    struct Entry {
        char name[64];
        char type; // 'u', 'i', 'f', 'p'
        std::uint32_t u;
        std::int32_t i;
        float f;
        void* p;
    };
    // Only the first `count` entries are in use; each one is zeroed when Find creates it.
    Entry entries[128];
    int count = 0;

    // Returns the entry whose name matches exactly; otherwise, if `create` is set and fewer than
    // 128 entries exist, appends a zeroed one. It returns nullptr when the block is full or
    // `create` is false, and the setters then drop the value but still log the call.
    Entry* Find(const char* name, bool create) {
        for (int k = 0; k < count; ++k) {
            if (std::strcmp(entries[k].name, name) == 0) {
                return &entries[k];
            }
        }
        if (!create || count == 128) {
            return nullptr;
        }
        Entry& e = entries[count++];
        std::memset(&e, 0, sizeof(e));
        // Names of 64 characters or more are truncated to 63, so two long names sharing that
        // prefix end up in the same entry.
        std::snprintf(e.name, sizeof(e.name), "%s", name);
        return &e;
    }
};

// `id` comes from `next_handle`, which FakeNgxReset never rewinds, so ids stay unique for the
// whole process.
struct NgxHandle {
    std::int32_t feature;
    int id;
};

namespace {

// Capability values that GetI and GetUI report for names a test has not overridden; SetDefaults
// restores them on each FakeNgxReset.
std::map<std::string, std::int32_t> Defaults() {
    return {{"SuperSampling.Available", 1},
            {"SuperSampling.NeedsUpdatedDriver", 0},
            {"FrameGeneration.Available", 1},
            {"FrameGeneration.NeedsUpdatedDriver", 0},
            {"DLSSG.MultiFrameCountMax", 3}};
}

// All state of the fake, shared by the entry points (which record into it) and the control
// functions (which script it and read it back).
struct Fake {
    bool logging = true;
    std::vector<std::string> log;
    // The transparent `std::less<>` lets Scripted look up a string_view without building a
    // std::string; keys are plain ops such as "Init" or "<op>.<feature>".
    std::map<std::string, NgxResult, std::less<>> scripts;
    std::map<std::string, std::int32_t> caps = Defaults();
    // Result that GetI and GetUI return for a capability name, kept apart from the value so a test
    // can script a failure.
    std::map<std::string, NgxResult> cap_results;
    // Keyed "<what>.<feature>"; Extensions hands out this vector's data, so the list it returns
    // stays valid only until that key is set again or reset.
    std::map<std::string, std::vector<DlssBridgeExtension>> extensions;
    // Read with operator[], so a feature that was never set reports 0 and gains an entry.
    std::map<int, std::uint32_t> requirement;
    // The last 16 floats seen for each matrix name during a frame-generation evaluation.
    std::map<std::string, std::vector<float>> matrices;
    // The single block that GetCapabilityParameters returns; DestroyParameters neither deletes it
    // nor counts it.
    NgxParameter capability_block;
    int next_handle = 1;
    // Live handles and blocks count creations minus releases; FakeNgxLive reports them, and
    // FakeNgxReset leaves them alone so leaks across tests still show.
    int live_handles = 0;
    int live_blocks = 0;
    // Filled by a successful Init that has a device; Shutdown clears `blit`, which turns
    // ScaledBlit off until the next Init.
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkCmdBlitImage blit = nullptr;
    PFN_vkCmdPipelineBarrier barrier = nullptr;
    // Counts blits recorded into command buffers, not blits the GPU ran.
    std::uint32_t blits = 0;
};

// The object is allocated once and never destroyed, so calls made while other statics are torn
// down still reach valid state.
Fake& F() {
    static Fake* fake = new Fake;
    return *fake;
}

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into 512 bytes, cutting longer lines short; while logging is off, nothing is formatted
// or stored.
void Note(const char* format, ...) {
    if (!F().logging) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    F().log.emplace_back(text);
}

// Any op without a script succeeds; the empty check skips the lookup in the common unscripted
// case.
NgxResult Scripted(std::string_view op) {
    if (F().scripts.empty()) {
        return kNgxSuccess;
    }
    const auto it = F().scripts.find(op);
    return it == F().scripts.end() ? kNgxSuccess : it->second;
}

// "<op>.<feature>" without the heap.
NgxResult Scripted(const char* op, std::int32_t feature) {
    // For example ("EvaluateFeature", 1) forms "EvaluateFeature.1" on the stack, the same key
    // FakeNgxScript would store.
    char key[96];
    const int n = std::snprintf(key, sizeof(key), "%s.%d", op, feature);
    return Scripted(std::string_view{key, static_cast<std::size_t>(n)});
}

std::string Utf8(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return out;
}

void SetDefaults() {
    F().caps = Defaults();
}

// Names whose pointer value is an array of 16 floats rather than an image; EvaluateFeature copies
// these arrays and SetVoidPointer logs them as "values".
bool IsMatrix(const char* name) {
    static constexpr const char* kNames[] = {"DLSSG.CameraViewToClip", "DLSSG.ClipToCameraView",
                                             "DLSSG.ClipToLensClip", "DLSSG.ClipToPrevClip",
                                             "DLSSG.PrevClipToClip"};
    for (const char* n : kNames) {
        if (std::strcmp(n, name) == 0) {
            return true;
        }
    }
    return false;
}

// Records a barrier, a linear-filtered blit of mip 0, layer 0 of `src` stretched over all of
// `dst`, and a second barrier. It records nothing without a command buffer, a loaded blit, or both
// images.
void ScaledBlit(VkCommandBuffer cmd, const NgxResourceVk* src, const NgxResourceVk* dst) {
    Fake& f = F();
    if (cmd == VK_NULL_HANDLE || f.blit == nullptr || src == nullptr || dst == nullptr ||
        src->image == 0 || dst->image == 0) {
        return;
    }
    // Makes earlier writes from any stage visible to the transfer that reads `src` and writes
    // `dst`.
    const VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                 VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                                 VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT};
    f.barrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
              &before, 0, nullptr, 0, nullptr);
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The zero-initialised offsets[0] make the region cover each whole image, so a 960x540 colour
    // input blitted to a 1920x1080 output is stretched 2x on each axis.
    region.srcOffsets[1] = {static_cast<std::int32_t>(src->width),
                            static_cast<std::int32_t>(src->height), 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstOffsets[1] = {static_cast<std::int32_t>(dst->width),
                            static_cast<std::int32_t>(dst->height), 1};
    // Both images are named in the General layout, and no transition is recorded, because the host
    // leaves them that way.
    f.blit(cmd, reinterpret_cast<VkImage>(src->image), VK_IMAGE_LAYOUT_GENERAL,
           reinterpret_cast<VkImage>(dst->image), VK_IMAGE_LAYOUT_GENERAL, 1, &region,
           VK_FILTER_LINEAR);
    // Makes the blit's writes visible to whatever the command buffer records next, whichever stage
    // it runs in.
    const VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr,
                                VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    f.barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &after,
              0, nullptr, 0, nullptr);
    ++f.blits;
}

// Serves both extension entry points: the key "<what>.<feature>" selects the configured list and
// the scripted result. The log line reads commonInfo and its first path, so both must be readable.
NgxResult Extensions(const char* what, const NgxFeatureDiscoveryInfo* info, std::uint32_t* count,
                     DlssBridgeExtension** list) {
    const std::string key = std::string(what) + "." + std::to_string(info->feature);
    Note("%s feature=%d sdk=0x%x id=%s engine=%d version=%s data=%s paths=%u:%s", what,
         info->feature, info->sdkVersion, info->projectId, info->engineType, info->engineVersion,
         Utf8(info->applicationDataPath).c_str(), info->commonInfo->pathCount,
         Utf8(info->commonInfo->paths[0]).c_str());
    // operator[] creates an empty list for a key that was never configured, which reports count 0
    // and a null list.
    std::vector<DlssBridgeExtension>& records = F().extensions[key];
    *count = static_cast<std::uint32_t>(records.size());
    *list = records.empty() ? nullptr : records.data();
    return Scripted(key);
}

} // namespace

// ---- Entry points ----

FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_GetFeatureInstanceExtensionRequirements(
    const NgxFeatureDiscoveryInfo* info, std::uint32_t* count, DlssBridgeExtension** list) {
    return Extensions("InstanceExtensions", info, count, list);
}

// `supported` comes from FakeNgxSetRequirement and is 0 otherwise; the status is scripted under
// "Requirements.<feature>".
FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_GetFeatureRequirements(std::uint64_t, std::uint64_t,
                                                              const NgxFeatureDiscoveryInfo* info,
                                                              NgxFeatureRequirement* out) {
    Note("Requirements feature=%d", info->feature);
    out->supported = F().requirement[info->feature];
    return Scripted("Requirements." + std::to_string(info->feature));
}

FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_GetFeatureDeviceExtensionRequirements(
    std::uint64_t, std::uint64_t, const NgxFeatureDiscoveryInfo* info, std::uint32_t* count,
    DlssBridgeExtension** list) {
    return Extensions("DeviceExtensions", info, count, list);
}

// Logs the arguments and returns the "Init" script. On success with a device and a proc-address
// function, it loads the two Vulkan commands that evaluations need in order to blit.
FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_Init_with_ProjectID(
    const char* project, std::int32_t engine, const char* version, const char16_t* data,
    std::uint64_t, std::uint64_t, std::uint64_t device, void*, void* get_device_proc_addr,
    const NgxFeatureCommonInfo* info, std::int32_t sdk) {
    Note("Init id=%s engine=%d version=%s data=%s paths=%u:%s sdk=0x%x minlog=%d", project, engine,
         version, Utf8(data).c_str(), info->pathCount, Utf8(info->paths[0]).c_str(), sdk,
         info->minimumLoggingLevel);
    const NgxResult r = Scripted("Init");
    // Without a device, `blit` keeps its previous value (null at start and after Shutdown), so
    // evaluations record no commands.
    if (!NgxFailed(r) && device != 0 && get_device_proc_addr != nullptr) {
        auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(get_device_proc_addr);
        Fake& f = F();
        f.device = reinterpret_cast<VkDevice>(device);
        f.blit = reinterpret_cast<PFN_vkCmdBlitImage>(gdpa(f.device, "vkCmdBlitImage"));
        f.barrier =
            reinterpret_cast<PFN_vkCmdPipelineBarrier>(gdpa(f.device, "vkCmdPipelineBarrier"));
    }
    // The callback runs even when Init is scripted to fail, so a test can check that the bridge's
    // log route is wired up.
    if (info->logCallback != nullptr) {
        info->logCallback("initialised", 1, 0);
    }
    return r;
}

// Clears `blit` and `device` so later evaluations record nothing until the next Init; `barrier` is
// left set, but ScaledBlit checks only `blit`.
FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_Shutdown1(std::uint64_t) {
    Note("Shutdown");
    F().blit = nullptr;
    F().device = VK_NULL_HANDLE;
    return Scripted("Shutdown");
}

// Always hands out the same shared block; only the returned status is scripted.
FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_GetCapabilityParameters(NgxParameter** out) {
    Note("GetCapabilityParameters");
    *out = &F().capability_block;
    return Scripted("GetCapabilityParameters");
}

// A scripted failure returns a null block; otherwise a new block is created and counted in
// `live_blocks` until DestroyParameters.
FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_AllocateParameters(NgxParameter** out) {
    const NgxResult r = Scripted("AllocateParameters");
    Note("AllocateParameters");
    if (NgxFailed(r)) {
        *out = nullptr;
        return r;
    }
    *out = new NgxParameter;
    ++F().live_blocks;
    return r;
}

FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_DestroyParameters(NgxParameter* p) {
    Note("DestroyParameters");
    // The capability block belongs to the fake, so destroying it is a no-op for memory and counts.
    if (p != &F().capability_block) {
        delete p;
        --F().live_blocks;
    }
    return kNgxSuccess;
}

FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_CreateFeature(std::uint64_t, std::int32_t feature,
                                                     NgxParameter*, NgxHandle** out) {
    Note("CreateFeature feature=%d", feature);
    // Both creation entry points use the same "CreateFeature.<feature>" script, so one script
    // fails either call.
    const NgxResult r = Scripted("CreateFeature." + std::to_string(feature));
    *out = NgxFailed(r) ? nullptr : new NgxHandle{feature, F().next_handle++};
    // The bool adds 1 only when a handle was created.
    F().live_handles += *out != nullptr;
    return r;
}

FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_CreateFeature1(std::uint64_t device, std::uint64_t,
                                                      std::int32_t feature, NgxParameter*,
                                                      NgxHandle** out) {
    Note("CreateFeature1 device=%s feature=%d", device != 0 ? "set" : "null", feature);
    const NgxResult r = Scripted("CreateFeature." + std::to_string(feature));
    *out = NgxFailed(r) ? nullptr : new NgxHandle{feature, F().next_handle++};
    F().live_handles += *out != nullptr;
    return r;
}

// Finds the input and output images by parameter name; a name that is missing or set to null gives
// no blit. Frame generation captures the camera matrices and blits the backbuffer into the
// interpolated output, and any other feature blits Color into Output. The status is scripted under
// "EvaluateFeature.<feature>".
FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_EvaluateFeature(std::uint64_t command_buffer,
                                                       const NgxHandle* handle,
                                                       const NgxParameter* parameters, void*) {
    Note("EvaluateFeature feature=%d", handle->feature);
    // The cast only lets the non-const Find run; the block is only read.
    auto* p = const_cast<NgxParameter*>(parameters);
    const auto cmd = reinterpret_cast<VkCommandBuffer>(command_buffer);
    auto resource = [p](const char* name) -> const NgxResourceVk* {
        const NgxParameter::Entry* e = p->Find(name, false);
        return e != nullptr ? static_cast<const NgxResourceVk*>(e->p) : nullptr;
    };
    if (handle->feature == kNgxFeatureFrameGeneration) {
        for (int k = 0; k < p->count; ++k) {
            const NgxParameter::Entry& e = p->entries[k];
            // Only matrices set to a non-null pointer are captured, each one replacing the copy
            // from the previous frame.
            if (IsMatrix(e.name) && e.p != nullptr) {
                const float* m = static_cast<const float*>(e.p);
                F().matrices[e.name].assign(m, m + 16);
            }
        }
        ScaledBlit(cmd, resource("DLSSG.Backbuffer"), resource("DLSSG.OutputInterpolated"));
    } else {
        ScaledBlit(cmd, resource("Color"), resource("Output"));
    }
    return Scripted("EvaluateFeature", handle->feature);
}

FAKE_EXPORT NgxResult NVSDK_NGX_VULKAN_ReleaseFeature(NgxHandle* handle) {
    // The count drops even for a null handle, which is logged as feature -1.
    Note("ReleaseFeature feature=%d", handle != nullptr ? handle->feature : -1);
    --F().live_handles;
    delete handle;
    return kNgxSuccess;
}

// Each setter stores the value if the block has room, sets the type tag, and logs the call whether
// or not the value was stored.
FAKE_EXPORT void NVSDK_NGX_Parameter_SetUI(NgxParameter* p, const char* name, std::uint32_t v) {
    if (NgxParameter::Entry* e = p->Find(name, true)) {
        e->type = 'u';
        e->u = v;
    }
    Note("SetUI %s=%u", name, v);
}

FAKE_EXPORT void NVSDK_NGX_Parameter_SetI(NgxParameter* p, const char* name, std::int32_t v) {
    if (NgxParameter::Entry* e = p->Find(name, true)) {
        e->type = 'i';
        e->i = v;
    }
    Note("SetI %s=%d", name, v);
}

FAKE_EXPORT void NVSDK_NGX_Parameter_SetF(NgxParameter* p, const char* name, float v) {
    if (NgxParameter::Entry* e = p->Find(name, true)) {
        e->type = 'f';
        e->f = v;
    }
    Note("SetF %s=%g", name, static_cast<double>(v));
}

FAKE_EXPORT void NVSDK_NGX_Parameter_SetVoidPointer(NgxParameter* p, const char* name, void* v) {
    if (NgxParameter::Entry* e = p->Find(name, true)) {
        e->type = 'p';
        e->p = v;
    }
    // When logging is off, this returns before the pointer is read as an image.
    if (!F().logging) {
        return;
    }
    if (v == nullptr) {
        Note("SetPtr %s=null", name);
    } else if (IsMatrix(name) || std::strncmp(name, "DLSSG.Camera", 12) == 0) {
        Note("SetPtr %s=values", name);
    } else {
        const auto* r = static_cast<const NgxResourceVk*>(v);
        Note("SetPtr %s=image %" PRIu64 " view %" PRIu64 " format %u %ux%u rw %u", name, r->image,
             r->view, r->format, r->width, r->height, r->readWrite);
    }
}

// Ignores the block. A known name writes its value; an unknown name leaves `*v` untouched. The
// scripted result is returned even after the value has been written.
FAKE_EXPORT NgxResult NVSDK_NGX_Parameter_GetI(NgxParameter*, const char* name, std::int32_t* v) {
    Note("GetI %s", name);
    const auto it = F().caps.find(name);
    if (it != F().caps.end()) {
        *v = it->second;
    }
    const auto r = F().cap_results.find(name);
    return r != F().cap_results.end() ? r->second : kNgxSuccess;
}

// Unlike GetI, a scripted failure returns before `*v` is written; on success the value is cast, so
// a stored -1 reads as 4294967295.
FAKE_EXPORT NgxResult NVSDK_NGX_Parameter_GetUI(NgxParameter*, const char* name, std::uint32_t* v) {
    Note("GetUI %s", name);
    const auto r = F().cap_results.find(name);
    if (r != F().cap_results.end() && NgxFailed(r->second)) {
        return r->second;
    }
    const auto it = F().caps.find(name);
    if (it != F().caps.end()) {
        *v = static_cast<std::uint32_t>(it->second);
    }
    return kNgxSuccess;
}

// ---- Control ----

FAKE_EXPORT void FakeNgxReset() {
    // Clears what tests script and read back, but not handle and block counts, `next_handle`, or
    // the loaded device functions.
    Fake& f = F();
    f.log.clear();
    f.scripts.clear();
    f.cap_results.clear();
    f.extensions.clear();
    f.requirement.clear();
    f.matrices.clear();
    f.logging = true;
    f.blits = 0;
    SetDefaults();
}

FAKE_EXPORT void FakeNgxScript(const char* op, std::uint32_t result) {
    // `op` must match exactly, for example "Init" or "CreateFeature.1".
    F().scripts[op] = result;
}

FAKE_EXPORT void FakeNgxSetCapability(const char* name, std::int32_t value, std::uint32_t result) {
    // The value and its result are set together; both GetI and GetUI read them.
    F().caps[name] = value;
    F().cap_results[name] = result;
}

FAKE_EXPORT void FakeNgxSetRequirement(std::int32_t feature, std::uint32_t supported) {
    F().requirement[feature] = supported;
}

// `names`: "name:version,name:version"; `what` "InstanceExtensions" or "DeviceExtensions".
FAKE_EXPORT void FakeNgxSetExtensions(const char* what, std::int32_t feature, const char* names) {
    // For example "VK_KHR_a:2,VK_KHR_b:1" gives two records with spec versions 2 and 1; an empty
    // string leaves the list empty, and a trailing comma adds nothing.
    std::vector<DlssBridgeExtension>& list =
        F().extensions[std::string(what) + "." + std::to_string(feature)];
    list.clear();
    std::string text = names;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        const std::size_t colon = item.find(':');
        DlssBridgeExtension e{};
        // Names longer than the record's field are truncated to fit, keeping a terminator.
        std::snprintf(e.name, sizeof(e.name), "%s", item.substr(0, colon).c_str());
        e.specVersion = static_cast<std::uint32_t>(std::stoul(item.substr(colon + 1)));
        list.push_back(e);
        // Skips the comma; after the last item this passes the end, which stops the loop.
        start = end + 1;
    }
}

// Fills every byte of the first record's name (no NUL within 256 bytes).
FAKE_EXPORT void FakeNgxUnterminatedExtension(const char* what, std::int32_t feature) {
    std::vector<DlssBridgeExtension>& list =
        F().extensions[std::string(what) + "." + std::to_string(feature)];
    DlssBridgeExtension e{};
    std::memset(e.name, 'X', sizeof(e.name));
    e.specVersion = 1;
    // Replaces any configured list with this single record.
    list.assign(1, e);
}

FAKE_EXPORT void FakeNgxSetLogging(int on) {
    F().logging = on != 0;
}

FAKE_EXPORT std::size_t FakeNgxLogCount() {
    return F().log.size();
}

FAKE_EXPORT const char* FakeNgxLogLine(std::size_t i) {
    // An index out of range returns "", not null.
    return i < F().log.size() ? F().log[i].c_str() : "";
}

// `out` must hold 16 floats; this returns 0 if the matrix was not captured since the last reset.
FAKE_EXPORT int FakeNgxMatrix(const char* name, float* out) {
    const auto it = F().matrices.find(name);
    if (it == F().matrices.end()) {
        return 0;
    }
    std::memcpy(out, it->second.data(), 16 * sizeof(float));
    return 1;
}

FAKE_EXPORT std::uint32_t FakeNgxBlits() {
    return F().blits;
}

FAKE_EXPORT int FakeNgxLive() {
    // Encodes both counts in one number: 2 live handles and 3 live blocks give 2003, readable as
    // long as blocks stay below 1000.
    return F().live_handles * 1000 + F().live_blocks;
}

// The evaluation of the last live feature straight, as an application linking NGX would call it:
// the parameters a super-resolution evaluation writes, then the evaluation (the benchmark's
// reference).
FAKE_EXPORT NgxResult FakeNgxDirectEvaluate(std::uint64_t cmd, NgxHandle* handle, NgxParameter* p,
                                            const NgxResourceVk* images) {
    // `images` holds colour, depth, motion vectors and output in that order; the pointers stored
    // in `p` point at this local copy, so they are valid only until this function returns.
    NgxResourceVk r[4] = {images[0], images[1], images[2], images[3]};
    NVSDK_NGX_Parameter_SetVoidPointer(p, "Color", &r[0]);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "Output", &r[3]);
    NVSDK_NGX_Parameter_SetF(p, "Sharpness", 0.0f);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "Depth", &r[1]);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "MotionVectors", &r[2]);
    NVSDK_NGX_Parameter_SetF(p, "Jitter.Offset.X", 0.25f);
    NVSDK_NGX_Parameter_SetF(p, "Jitter.Offset.Y", -0.25f);
    NVSDK_NGX_Parameter_SetUI(p, "DLSS.Render.Subrect.Dimensions.Width", r[0].width);
    NVSDK_NGX_Parameter_SetUI(p, "DLSS.Render.Subrect.Dimensions.Height", r[0].height);
    NVSDK_NGX_Parameter_SetI(p, "Reset", 0);
    NVSDK_NGX_Parameter_SetF(p, "MV.Scale.X", 1.0f);
    NVSDK_NGX_Parameter_SetF(p, "MV.Scale.Y", 1.0f);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "DLSS.Input.Bias.Current.Color.Mask", nullptr);
    NVSDK_NGX_Parameter_SetF(p, "DLSS.Pre.Exposure", 1.0f);
    NVSDK_NGX_Parameter_SetF(p, "DLSS.Exposure.Scale", 1.0f);
    NVSDK_NGX_Parameter_SetF(p, "FrameTimeDeltaInMsec", 16.6f);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "TransparencyMask", nullptr);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "ExposureTexture", nullptr);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "GBuffer.Albedo", nullptr);
    NVSDK_NGX_Parameter_SetVoidPointer(p, "GBuffer.Normals", nullptr);
    NVSDK_NGX_Parameter_SetUI(p, "DLSS.Input.Color.Subrect.Base.X", 0);
    NVSDK_NGX_Parameter_SetUI(p, "DLSS.Input.Color.Subrect.Base.Y", 0);
    NVSDK_NGX_Parameter_SetUI(p, "DLSS.Output.Subrect.Base.X", 0);
    NVSDK_NGX_Parameter_SetUI(p, "DLSS.Output.Subrect.Base.Y", 0);
    // Goes through the same entry point, so the blit, the log and the script all apply just as
    // they do for the bridge.
    return NVSDK_NGX_VULKAN_EvaluateFeature(cmd, handle, p, nullptr);
}
