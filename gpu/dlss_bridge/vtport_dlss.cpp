// The DLSS bridge library: NVIDIA NGX's super-resolution and frame-generation features behind
// one exported table of plain functions. NGX's entry points are loaded at run time from the DLL
// folder given to `Configure` (by absolute path); a missing library or entry point makes the NGX
// call fail like any other NGX failure.
//
// Threads: the table takes no locks; its caller calls it from one thread at a time.

#include <dlfcn.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpu/dlss_bridge/dlss_bridge_abi.h"
#include "gpu/dlss_bridge/dlss_files.h"
#include "gpu/dlss_bridge/ngx_api.h"

namespace {

// The port's NGX project id.
constexpr const char* kProjectId = "5f0c8e2a-6b1d-4c39-9a7e-2d4b8f61c0e3";
// Passed to NGX twice: once in both discovery records and again to Init.
constexpr const char* kEngineVersion = "vtport-windows";
// The size of DlssBridgeExtension::name; CopyExtension keeps at most 255 bytes of it, so every
// copy ends with a NUL.
constexpr std::size_t kNameLimit = 256;

// One null-initialised function pointer per entry of VT_NGX_ENTRY_POINTS. LoadNgx assigns the
// whole set only when every lookup succeeded and Configure resets it to Ngx{}, so the members are
// either all set or all null.
struct Ngx {
#define VT_NGX_MEMBER(type, member, name) type member = nullptr;
    VT_NGX_ENTRY_POINTS(VT_NGX_MEMBER)
#undef VT_NGX_MEMBER
};

// All of the bridge's state lives in the single global below. Its NGX records point into its own
// members (path_list into dll_folder, the discovery records into data_folder and common), so
// Configure rebuilds those pointers whenever it reassigns the strings.
struct State {
    DlssLogFn log = nullptr;
    std::u16string dll_folder;
    std::u16string data_folder;
    // One entry, set by Configure to dll_folder's buffer; common.paths points here.
    const char16_t* path_list[1] = {};
    NgxFeatureCommonInfo common{};
    NgxFeatureDiscoveryInfo discovery_ss{};
    NgxFeatureDiscoveryInfo discovery_fg{};
    // These vectors own the lists whose data pointers are returned to the caller; the next
    // successful call to the same query clears and refills the list, which can move its buffer.
    std::vector<DlssBridgeExtension> instance_extensions;
    std::vector<DlssBridgeExtension> device_extensions;
    // Set once by Configure; the extension queries and Initialize return 0 until it is set.
    bool configured = false;
    // Set by a successful NGX Init and cleared by Shutdown; while it is set, Configure keeps the
    // loaded NGX module and Initialize refuses to run again.
    bool initialised = false;
    // Written by DeviceExtensions and read by Initialize, so frame generation is offered only when
    // the device query ran before Initialize.
    bool frame_gen_device = false;
    // The device passed to Initialize: when it is nonzero CreateFeature uses CreateFeature1, and
    // Shutdown hands it to Shutdown1.
    std::uint64_t device = 0;
    // 0 until Initialize finds frame generation, then between 1 and 3.
    std::int32_t frame_gen_max = 0;
    NgxParameter* capabilities = nullptr;
    // Super resolution.
    NgxParameter* ss_parameters = nullptr;
    NgxHandle* ss_handle = nullptr;
    // Kept on successful creation so Evaluate can send the render size as the subrect dimensions.
    DlssFeatureDesc ss_desc{};
    // Frame generation.
    NgxParameter* fg_parameters = nullptr;
    NgxHandle* fg_handle = nullptr;
    // Kept on successful creation; EvaluateFrameGen takes the camera aspect ratio from its
    // internal size.
    DlssFrameGenDesc fg_desc{};
    // NGX's entry points, once loaded.
    void* ngx_module = nullptr;
    // The path the loaded module came from; Configure compares it with a freshly computed path to
    // decide whether to unload.
    std::string ngx_path;
    Ngx ngx{};
};

// Table slots and helpers all read and write this one instance and take no locks.
State g;

void Log(std::int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 1024-byte buffer, so longer messages are cut off; with no callback configured it
// returns before formatting anything.
void Log(std::int32_t level, const char* format, ...) {
    if (g.log == nullptr) {
        return;
    }
    char text[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g.log(level, text);
}

// Forwards every NGX message as level 0 with an "NGX: " prefix; a null message becomes an empty
// string.
void NgxLog(const char* message, std::int32_t, std::int32_t) {
    Log(0, "NGX: %s", message != nullptr ? message : "");
}

// Returns true for any non-failure code; a failure is logged as a warning with the operation name
// and the code in eight hex digits.
bool CheckNgxResult(const char* operation, NgxResult result) {
    if (!NgxFailed(result)) {
        return true;
    }
    Log(1, "%s failed: 0x%08x", operation, result);
    return false;
}

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf8(const std::u16string& text) {
    // Worked example: the pair 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // written as the four bytes F0 9F 98 80.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The folder this library was loaded from.
std::string OwnFolder() {
    Dl_info info{};
    // dladdr on a function of this library reports the file this library was loaded from; when it
    // fails, or reports no file name, the result is empty.
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    // Example: "/opt/app/libvtport_dlss.so" gives "/opt/app"; a name with no slash, or one whose
    // only slash comes first, gives an empty folder.
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

// The NGX library's absolute path: in the DLL folder, which when it is "." or relative is
// taken relative to this library's folder (never the working directory).
std::string NgxPath() {
    // Converted because dlopen takes a narrow path.
    std::string folder = Utf8(g.dll_folder);
    if (folder.empty() || folder[0] != '/') {
        const std::string own = OwnFolder();
        // With no absolute folder of its own to anchor a relative one, the path stays empty and
        // LoadNgx fails, so nothing is ever looked up relative to the working directory.
        if (own.empty() || own[0] != '/') {
            return {};
        }
        // Example: a DLL folder "bin" with own folder "/opt/app" gives
        // "/opt/app/bin/libnvsdk_ngx.so"; "." or an empty folder gives "/opt/app/libnvsdk_ngx.so".
        folder = folder == "." || folder.empty() ? own : own + "/" + folder;
    }
    return folder + "/" + DlssFiles::kNgx;
}

// Loads NGX's entry points on first use; false when the library or an entry point is missing.
bool LoadNgx() {
    // Only success is cached: after a failure, each later call tries to open the library again.
    if (g.ngx_module != nullptr) {
        return true;
    }
    const std::string path = NgxPath();
    if (path.empty()) {
        return false;
    }
    // RTLD_NOW resolves the library's symbols at open time, so an unresolvable dependency fails
    // here rather than in a later NGX call; RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return false;
    }
    // The lookups fill a local set so that g.ngx is never left half-filled.
    Ngx ngx{};
    bool complete = true;
#define VT_NGX_LOOKUP(type, member, name)                                                          \
    ngx.member = reinterpret_cast<type>(dlsym(module, name));                                      \
    complete = complete && ngx.member != nullptr;
    VT_NGX_ENTRY_POINTS(VT_NGX_LOOKUP)
#undef VT_NGX_LOOKUP
    if (!complete) {
        // On any missing entry point the module is closed and g.ngx keeps all null members, which
        // DestroyParameters and ReleaseHandle test before calling.
        dlclose(module);
        return false;
    }
    g.ngx = ngx;
    g.ngx_module = module;
    g.ngx_path = path;
    return true;
}

// Copies a record whose name may lack its NUL within 256 bytes.
DlssBridgeExtension CopyExtension(const DlssBridgeExtension& in) {
    // Zero-initialised, so the copied name is always NUL-terminated and the unused bytes stay
    // zero.
    DlssBridgeExtension out{};
    const std::size_t n = strnlen(in.name, kNameLimit - 1);
    std::memcpy(out.name, in.name, n);
    out.specVersion = in.specVersion;
    return out;
}

// Adds records by name and keeps the highest specVersion for each name, so duplicates both within
// one call and across the super-resolution and frame-generation lists collapse into one entry. A
// null array is ignored whatever the count says; each lookup scans the whole list.
void MergeExtensions(std::vector<DlssBridgeExtension>& list, const DlssBridgeExtension* records,
                     std::uint32_t count) {
    if (records == nullptr) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const DlssBridgeExtension record = CopyExtension(records[i]);
        bool found = false;
        for (DlssBridgeExtension& entry : list) {
            if (std::strcmp(entry.name, record.name) == 0) {
                if (record.specVersion > entry.specVersion) {
                    entry.specVersion = record.specVersion;
                }
                found = true;
                break;
            }
        }
        if (!found) {
            list.push_back(record);
        }
    }
}

// Converts field by field because the order of image and view differs between the two records;
// read_write becomes 1 or 0.
NgxResourceVk Resource(const DlssImage& image, bool read_write) {
    return NgxResourceVk{image.view,         image.image,         image.aspectMask,
                         image.baseMipLevel, image.levelCount,    image.baseArrayLayer,
                         image.layerCount,   image.format,        image.width,
                         image.height,       read_write ? 1u : 0u};
}

// Takes the pointer by reference and always nulls it, even when the destroy entry point is
// missing, so a second call finds null and does nothing.
void DestroyParameters(NgxParameter*& parameters) {
    if (parameters != nullptr) {
        if (g.ngx.DestroyParameters != nullptr) {
            g.ngx.DestroyParameters(parameters);
        }
        parameters = nullptr;
    }
}

// Same pattern as DestroyParameters: the caller's handle is nulled whether or not the release
// entry point is present.
void ReleaseHandle(NgxHandle*& handle) {
    if (handle != nullptr) {
        if (g.ngx.ReleaseFeature != nullptr) {
            g.ngx.ReleaseFeature(handle);
        }
        handle = nullptr;
    }
}

// ---- Table slots ----

std::int32_t Configure(const char16_t* dll_folder, const char16_t* data_folder, DlssLogFn log) {
    // Can be called more than once; a null folder becomes ".", which NgxPath resolves to this
    // library's own folder.
    g.log = log;
    g.dll_folder = dll_folder != nullptr ? dll_folder : u".";
    g.data_folder = data_folder != nullptr ? data_folder : u".";
    // Taken after the assignment above, because assigning the string can move its buffer.
    g.path_list[0] = g.dll_folder.c_str();
    g.common = NgxFeatureCommonInfo{g.path_list, 1, &NgxLog, 0, 0};
    g.discovery_ss = NgxFeatureDiscoveryInfo{
        kNgxSdkVersion,   kNgxFeatureSuperSampling, kNgxIdentifierProjectId, kProjectId,
        kNgxEngineCustom, kEngineVersion,           g.data_folder.c_str(),   &g.common};
    // The frame-generation record differs from the super-resolution one only in its feature id.
    g.discovery_fg = g.discovery_ss;
    g.discovery_fg.feature = kNgxFeatureFrameGeneration;
    // A new DLL folder takes effect for NGX when NGX is not in use.
    if (g.ngx_module != nullptr && !g.initialised && NgxPath() != g.ngx_path) {
        dlclose(g.ngx_module);
        g.ngx_module = nullptr;
        g.ngx = Ngx{};
    }
    g.configured = true;
    // Configuration cannot fail; errors appear only in later calls.
    return 1;
}

// The super-resolution query must succeed; frame-generation extensions are merged only when their
// own query succeeds, and otherwise left out without a log.
std::int32_t InstanceExtensions(std::uint32_t* count, const DlssBridgeExtension** list) {
    if (!g.configured || count == nullptr || list == nullptr) {
        return 0;
    }
    std::uint32_t n = 0;
    DlssBridgeExtension* records = nullptr;
    // When LoadNgx fails, kNgxUnavailable goes through the same failure logging as a real NGX
    // error.
    const NgxResult r =
        LoadNgx() ? g.ngx.GetInstanceExtensions(&g.discovery_ss, &n, &records) : kNgxUnavailable;
    if (!CheckNgxResult("Instance extension query", r)) {
        return 0;
    }
    // Cleared only after the first query succeeded, so a failed call leaves the previous list and
    // pointer untouched.
    g.instance_extensions.clear();
    MergeExtensions(g.instance_extensions, records, n);
    n = 0;
    records = nullptr;
    // No LoadNgx check is needed here: the call above succeeded, so the entry points are loaded.
    if (!NgxFailed(g.ngx.GetInstanceExtensions(&g.discovery_fg, &n, &records))) {
        MergeExtensions(g.instance_extensions, records, n);
    }
    *count = static_cast<std::uint32_t>(g.instance_extensions.size());
    *list = g.instance_extensions.data();
    return 1;
}

// Runs the requirement query, then the device-extension query, for super resolution and then for
// frame generation, and records in frame_gen_device whether frame generation passed both.
std::int32_t DeviceExtensions(std::uint64_t instance, std::uint64_t physical_device,
                              std::uint32_t* count, const DlssBridgeExtension** list) {
    if (!g.configured || count == nullptr || list == nullptr) {
        return 0;
    }
    NgxFeatureRequirement requirement{};
    NgxResult r =
        LoadNgx() ? g.ngx.GetRequirements(instance, physical_device, &g.discovery_ss, &requirement)
                  : kNgxUnavailable;
    if (!CheckNgxResult("Feature requirement query", r)) {
        return 0;
    }
    // Any nonzero support code fails the whole call, so no device extensions are returned for an
    // unsupported GPU.
    if (requirement.supported != 0) {
        Log(1, "DLSS is not supported on this GPU or driver (code 0x%x)", requirement.supported);
        return 0;
    }
    std::uint32_t n = 0;
    DlssBridgeExtension* records = nullptr;
    r = g.ngx.GetDeviceExtensions(instance, physical_device, &g.discovery_ss, &n, &records);
    if (!CheckNgxResult("Device extension query", r)) {
        return 0;
    }
    g.device_extensions.clear();
    MergeExtensions(g.device_extensions, records, n);

    NgxFeatureRequirement fg_requirement{};
    const NgxResult fr =
        g.ngx.GetRequirements(instance, physical_device, &g.discovery_fg, &fg_requirement);
    std::uint32_t fn = 0;
    DlssBridgeExtension* fg_records = nullptr;
    // Short-circuit order: the frame-generation extension query runs only when its requirement
    // query succeeded and reported support.
    if (NgxFailed(fr) || fg_requirement.supported != 0 ||
        NgxFailed(g.ngx.GetDeviceExtensions(instance, physical_device, &g.discovery_fg, &fn,
                                            &fg_records))) {
        g.frame_gen_device = false;
        Log(0, "Frame Generation is not supported on this GPU or driver (code 0x%x)",
            NgxFailed(fr) ? 0u : fg_requirement.supported);
    } else {
        g.frame_gen_device = true;
        MergeExtensions(g.device_extensions, fg_records, fn);
    }
    *count = static_cast<std::uint32_t>(g.device_extensions.size());
    *list = g.device_extensions.data();
    return 1;
}

// The value starts at 0 and GetI's result is not checked, so the caller sees 0 unless GetI wrote a
// value.
std::int32_t ReadInt(NgxParameter* p, const char* name) {
    std::int32_t value = 0;
    g.ngx.GetI(p, name, &value);
    return value;
}

// Needs Configure first and runs successfully once until Shutdown; DeviceExtensions should run
// before it, or frame generation stays off.
std::int32_t Initialize(std::uint64_t instance, std::uint64_t physical_device, std::uint64_t device,
                        void* get_instance_proc_addr, void* get_device_proc_addr) {
    if (!g.configured || g.initialised) {
        return 0;
    }
    const NgxResult r =
        LoadNgx() ? g.ngx.Init(kProjectId, kNgxEngineCustom, kEngineVersion, g.data_folder.c_str(),
                               instance, physical_device, device, get_instance_proc_addr,
                               get_device_proc_addr, &g.common, kNgxSdkVersion)
                  : kNgxUnavailable;
    if (!CheckNgxResult("NGX initialization", r)) {
        return 0;
    }
    // Set before the capability checks, so when a check below fails NGX stays initialised:
    // Shutdown must run before another Initialize can succeed.
    g.initialised = true;
    g.device = device;
    if (!CheckNgxResult("Capability query", g.ngx.GetCapabilityParameters(&g.capabilities))) {
        // Kept null so that CreateFeature refuses to run.
        g.capabilities = nullptr;
        return 0;
    }
    const std::int32_t available = ReadInt(g.capabilities, "SuperSampling.Available");
    const std::int32_t needs_driver = ReadInt(g.capabilities, "SuperSampling.NeedsUpdatedDriver");
    // The driver check comes first, so an outdated driver is reported even when availability also
    // reads 0.
    if (needs_driver != 0) {
        Log(1, "DLSS needs a newer NVIDIA driver");
        return 0;
    }
    if (available == 0) {
        Log(1, "DLSS Super Resolution is not available on this system");
        return 0;
    }
    const std::int32_t fg_available = ReadInt(g.capabilities, "FrameGeneration.Available");
    const std::int32_t fg_needs_driver =
        ReadInt(g.capabilities, "FrameGeneration.NeedsUpdatedDriver");
    std::uint32_t max_count = 0;
    // Queried in every case, but the value is used only when frame generation is available.
    const NgxResult mr = g.ngx.GetUI(g.capabilities, "DLSSG.MultiFrameCountMax", &max_count);
    if (g.frame_gen_device && fg_available != 0) {
        std::uint32_t n = NgxFailed(mr) ? 1u : max_count;
        // Worked example: a failed query or a reported 0 gives 1, 5 clamps to 3 and 2 stays 2; the
        // log then shows count + 1, for example 3 gives "up to 4x".
        n = n == 0 ? 1u : (n > 3 ? 3u : n);
        g.frame_gen_max = static_cast<std::int32_t>(n);
        Log(0, "Frame Generation available (up to %dx)", g.frame_gen_max + 1);
    } else if (fg_needs_driver != 0) {
        Log(1, "Frame Generation needs a newer NVIDIA driver");
    }
    return 1;
}

// The handle is released before the parameter block it was created with.
void ReleaseFeature() {
    ReleaseHandle(g.ss_handle);
    DestroyParameters(g.ss_parameters);
}

void ReleaseFrameGen() {
    ReleaseHandle(g.fg_handle);
    DestroyParameters(g.fg_parameters);
}

// Tears down in reverse order of setup: features, then the capability block, then NGX itself. The
// library module stays loaded.
void Shutdown() {
    ReleaseFrameGen();
    ReleaseFeature();
    DestroyParameters(g.capabilities);
    if (g.initialised) {
        if (g.ngx.Shutdown1 != nullptr) {
            g.ngx.Shutdown1(g.device);
        }
        g.initialised = false;
        g.device = 0;
    }
}

// Clamps into 0..4 before indexing; worked example: quality 0 gives 5, -1 clamps to 0 and also
// gives 5, and 7 clamps to 4 and gives 3.
std::int32_t NgxQuality(std::int32_t quality) {
    static constexpr std::int32_t kTable[5] = {5, 2, 1, 0, 3};
    return kTable[quality < 0 ? 0 : (quality > 4 ? 4 : quality)];
}

// Any previous feature is released first, so a failed creation leaves no super-resolution feature,
// and Evaluate returns 0 until a creation succeeds.
std::int32_t CreateFeature(std::uint64_t command_buffer, const DlssFeatureDesc* desc) {
    if (!g.initialised || g.capabilities == nullptr || desc == nullptr) {
        return 0;
    }
    ReleaseFeature();
    if (!CheckNgxResult("Parameter allocation", g.ngx.AllocateParameters(&g.ss_parameters))) {
        g.ss_parameters = nullptr;
        return 0;
    }
    NgxParameter* p = g.ss_parameters;
    // The single preset value is written under all six hint names.
    static constexpr const char* kPresetHints[] = {"DLSS.Hint.Render.Preset.DLAA",
                                                   "DLSS.Hint.Render.Preset.Quality",
                                                   "DLSS.Hint.Render.Preset.Balanced",
                                                   "DLSS.Hint.Render.Preset.Performance",
                                                   "DLSS.Hint.Render.Preset.UltraPerformance",
                                                   "DLSS.Hint.Render.Preset.UltraQuality"};
    for (const char* hint : kPresetHints) {
        g.ngx.SetUI(p, hint, desc->preset);
    }
    // The low-resolution motion-vector flag is always set; the depth and HDR bits are added from
    // the description.
    std::int32_t flags = kNgxDlssFlagMvLowRes;
    if (desc->depthInverted != 0) {
        flags |= kNgxDlssFlagDepthInverted;
    }
    if (desc->hdr != 0) {
        flags |= kNgxDlssFlagHdr | kNgxDlssFlagAutoExposure;
    }
    g.ngx.SetUI(p, "CreationNodeMask", 1);
    g.ngx.SetUI(p, "VisibilityNodeMask", 1);
    g.ngx.SetUI(p, "Width", desc->renderWidth);
    g.ngx.SetUI(p, "Height", desc->renderHeight);
    g.ngx.SetUI(p, "OutWidth", desc->outputWidth);
    g.ngx.SetUI(p, "OutHeight", desc->outputHeight);
    g.ngx.SetI(p, "PerfQualityValue", NgxQuality(desc->quality));
    g.ngx.SetI(p, "DLSS.Feature.Create.Flags", flags);
    g.ngx.SetI(p, "DLSS.Enable.Output.Subrects", 0);
    NgxHandle* handle = nullptr;
    // CreateFeature1 is chosen whenever Initialize recorded a nonzero device.
    const NgxResult r =
        g.device != 0
            ? g.ngx.CreateFeature1(g.device, command_buffer, kNgxFeatureSuperSampling, p, &handle)
            : g.ngx.CreateFeature(command_buffer, kNgxFeatureSuperSampling, p, &handle);
    if (!CheckNgxResult("DLSS feature creation", r) || handle == nullptr) {
        g.ss_handle = nullptr;
        return 0;
    }
    g.ss_handle = handle;
    // The description is saved only on success, so ss_desc always matches the live handle.
    g.ss_desc = *desc;
    Log(0, "DLSS %ux%u -> %ux%u, quality %d, preset %u%s", desc->renderWidth, desc->renderHeight,
        desc->outputWidth, desc->outputHeight, desc->quality, desc->preset,
        desc->hdr != 0 ? ", HDR input" : "");
    return 1;
}

// The resource records are locals whose addresses go into the parameter block, so they are valid
// only during this call; every frame rewrites each pointer name before evaluation, so no pointer
// from an earlier frame reaches NGX.
std::int32_t Evaluate(std::uint64_t command_buffer, const DlssFrame* frame) {
    if (g.ss_handle == nullptr || g.ss_parameters == nullptr || frame == nullptr) {
        return 0;
    }
    NgxResourceVk color = Resource(frame->color, false);
    NgxResourceVk depth = Resource(frame->depth, false);
    NgxResourceVk motion = Resource(frame->motionVectors, false);
    NgxResourceVk output = Resource(frame->output, true);
    NgxResourceVk hair = Resource(frame->hairMask, false);
    NgxParameter* p = g.ss_parameters;
    const Ngx& n = g.ngx;
    n.SetVoidPointer(p, "Color", &color);
    n.SetVoidPointer(p, "Output", &output);
    n.SetF(p, "Sharpness", frame->sharpness);
    n.SetVoidPointer(p, "Depth", &depth);
    n.SetVoidPointer(p, "MotionVectors", &motion);
    n.SetF(p, "Jitter.Offset.X", frame->jitterX);
    n.SetF(p, "Jitter.Offset.Y", frame->jitterY);
    // Subrect dimensions come from the creation size, not from the sizes of this frame's images.
    n.SetUI(p, "DLSS.Render.Subrect.Dimensions.Width", g.ss_desc.renderWidth);
    n.SetUI(p, "DLSS.Render.Subrect.Dimensions.Height", g.ss_desc.renderHeight);
    n.SetI(p, "Reset", frame->reset);
    n.SetF(p, "MV.Scale.X", 1.0f);
    n.SetF(p, "MV.Scale.Y", 1.0f);
    n.SetVoidPointer(p, "DLSS.Input.Bias.Current.Color.Mask",
                     frame->hairMask.image != 0 ? &hair : nullptr);
    n.SetF(p, "DLSS.Pre.Exposure", 1.0f);
    n.SetF(p, "DLSS.Exposure.Scale", 1.0f);
    n.SetF(p, "FrameTimeDeltaInMsec", frame->frameTimeDeltaMs);
    n.SetVoidPointer(p, "TransparencyMask", nullptr);
    n.SetVoidPointer(p, "ExposureTexture", nullptr);
    n.SetVoidPointer(p, "GBuffer.Albedo", nullptr);
    n.SetVoidPointer(p, "GBuffer.Normals", nullptr);
    n.SetUI(p, "DLSS.Input.Color.Subrect.Base.X", 0);
    n.SetUI(p, "DLSS.Input.Color.Subrect.Base.Y", 0);
    n.SetUI(p, "DLSS.Output.Subrect.Base.X", 0);
    n.SetUI(p, "DLSS.Output.Subrect.Base.Y", 0);
    return CheckNgxResult("DLSS evaluation",
                          n.EvaluateFeature(command_buffer, g.ss_handle, p, nullptr))
               ? 1
               : 0;
}

// Returns 0 after Shutdown, even though frame_gen_max keeps its last value.
std::int32_t FrameGenMaxCount() {
    return g.initialised ? g.frame_gen_max : 0;
}

// Sizes are checked before the previous feature is released, so a rejected description keeps any
// existing frame-generation feature.
std::int32_t CreateFrameGen(std::uint64_t command_buffer, const DlssFrameGenDesc* desc) {
    if (!g.initialised || g.frame_gen_max <= 0 || desc == nullptr) {
        return 0;
    }
    if (desc->width == 0 || desc->height == 0 || desc->internalWidth == 0 ||
        desc->internalHeight == 0) {
        Log(1, "Frame Generation: invalid size %ux%u (depth and motion %ux%u)", desc->width,
            desc->height, desc->internalWidth, desc->internalHeight);
        return 0;
    }
    ReleaseFrameGen();
    if (!CheckNgxResult("Frame Generation parameter allocation",
                        g.ngx.AllocateParameters(&g.fg_parameters))) {
        g.fg_parameters = nullptr;
        return 0;
    }
    NgxParameter* p = g.fg_parameters;
    g.ngx.SetUI(p, "DLSSG.Width", desc->width);
    g.ngx.SetUI(p, "DLSSG.Height", desc->height);
    g.ngx.SetUI(p, "DLSSG.InternalWidth", desc->internalWidth);
    g.ngx.SetUI(p, "DLSSG.InternalHeight", desc->internalHeight);
    g.ngx.SetUI(p, "DLSSG.DynamicResolution", 0);
    g.ngx.SetUI(p, "CreationNodeMask", 1);
    g.ngx.SetUI(p, "VisibilityNodeMask", 1);
    g.ngx.SetUI(p, "Width", desc->width);
    g.ngx.SetUI(p, "Height", desc->height);
    g.ngx.SetUI(p, "DLSSG.BackbufferFormat", desc->backbufferFormat);
    NgxHandle* handle = nullptr;
    // Always uses CreateFeature, even when a device is known.
    const NgxResult r = g.ngx.CreateFeature(command_buffer, kNgxFeatureFrameGeneration, p, &handle);
    if (!CheckNgxResult("Frame Generation feature creation", r) || handle == nullptr) {
        g.fg_handle = nullptr;
        return 0;
    }
    g.fg_handle = handle;
    g.fg_desc = *desc;
    Log(0, "Frame Generation %ux%u (depth and motion %ux%u)", desc->width, desc->height,
        desc->internalWidth, desc->internalHeight);
    return 1;
}

// Checks the camera first, then builds projection matrices from near, far, field of view and the
// internal aspect ratio and passes them along with the images.
std::int32_t EvaluateFrameGen(std::uint64_t command_buffer, const DlssFrameGenFrame* frame) {
    if (g.fg_handle == nullptr || g.fg_parameters == nullptr || frame == nullptr) {
        return 0;
    }
    const float n = frame->cameraNear;
    const float f = frame->cameraFar;
    const float fov = frame->cameraFov;
    constexpr float kPi = 3.14159265358979323846f;
    // Matrices from these would divide by zero or hold infinities.
    if (!(n > 0.0f) || !(f > n) || !(fov > 0.0f) || !(fov < kPi) || !std::isfinite(f)) {
        Log(1, "Frame Generation: invalid camera (near %g, far %g, field of view %g)",
            static_cast<double>(n), static_cast<double>(f), static_cast<double>(fov));
        return 0;
    }
    NgxResourceVk backbuffer = Resource(frame->backbuffer, false);
    NgxResourceVk depth = Resource(frame->depth, false);
    NgxResourceVk motion = Resource(frame->motionVectors, false);
    NgxResourceVk output = Resource(frame->outputInterpolated, true);
    NgxResourceVk hudless = Resource(frame->hudless, false);
    // The aspect ratio comes from the internal (depth and motion) size, not the output size;
    // CreateFrameGen ensured the height is nonzero.
    const float a =
        static_cast<float>(g.fg_desc.internalWidth) / static_cast<float>(g.fg_desc.internalHeight);
    // Worked example: a field of view of pi/2 gives ys = 1, and a 16:9 internal size then gives xs
    // = 0.5625.
    const float ys = 1.0f / std::tan(fov / 2.0f);
    const float xs = ys / a;
    // Worked example: near 1 and far 101 give f / (f - n) = 1.01 and b = -1.01.
    const float b = -n * f / (f - n);
    float view_to_clip[16] = {xs, 0, 0, 0, 0, ys, 0, 0, 0, 0, f / (f - n), 1, 0, 0, b, 0};
    // The exact inverse of view_to_clip: the lower 2x2 block [[f/(f-n), 1], [b, 0]] inverts to
    // [[0, 1/b], [1, 1/n]], since -(f/(f-n))/b reduces to 1/n.
    float clip_to_view[16] = {1 / xs, 0, 0, 0, 0, 1 / ys, 0, 0, 0, 0, 0, 1 / b, 0, 0, 1, 1 / n};
    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float identity2[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float identity3[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The camera is described as fixed at the origin, looking along +z with +y up and +x right,
    // with no pinhole offset.
    float pinhole[2] = {0, 0};
    float position[3] = {0, 0, 0};
    float up[3] = {0, 1, 0};
    float right[3] = {1, 0, 0};
    float forward[3] = {0, 0, 1};
    NgxParameter* p = g.fg_parameters;
    const Ngx& x = g.ngx;
    x.SetVoidPointer(p, "DLSSG.Backbuffer", &backbuffer);
    x.SetVoidPointer(p, "DLSSG.Depth", &depth);
    x.SetVoidPointer(p, "DLSSG.MVecs", &motion);
    x.SetVoidPointer(p, "DLSSG.HUDLess", frame->hudless.image != 0 ? &hudless : nullptr);
    x.SetVoidPointer(p, "DLSSG.UI", nullptr);
    x.SetVoidPointer(p, "DLSSG.UIAlpha", nullptr);
    x.SetVoidPointer(p, "DLSSG.BidirectionalDistortionField", nullptr);
    x.SetVoidPointer(p, "DLSSG.OutputInterpolated", &output);
    x.SetVoidPointer(p, "DLSSG.OutputReal", nullptr);
    x.SetVoidPointer(p, "DLSSG.OutputDisableInterpolation", nullptr);
    x.SetUI(p, "DLSSG.MultiFrameCount", frame->multiFrameCount);
    x.SetUI(p, "DLSSG.MultiFrameIndex", frame->multiFrameIndex);
    x.SetVoidPointer(p, "DLSSG.CameraViewToClip", view_to_clip);
    x.SetVoidPointer(p, "DLSSG.ClipToCameraView", clip_to_view);
    x.SetVoidPointer(p, "DLSSG.ClipToLensClip", identity);
    x.SetVoidPointer(p, "DLSSG.ClipToPrevClip", identity2);
    x.SetVoidPointer(p, "DLSSG.PrevClipToClip", identity3);
    x.SetF(p, "DLSSG.JitterOffsetX", frame->jitterX);
    x.SetF(p, "DLSSG.JitterOffsetY", frame->jitterY);
    x.SetF(p, "DLSSG.MvecScaleX", 1.0f);
    x.SetF(p, "DLSSG.MvecScaleY", 1.0f);
    x.SetVoidPointer(p, "DLSSG.CameraPinholeOffset", pinhole);
    x.SetVoidPointer(p, "DLSSG.CameraPos", position);
    x.SetVoidPointer(p, "DLSSG.CameraUp", up);
    x.SetVoidPointer(p, "DLSSG.CameraRight", right);
    x.SetVoidPointer(p, "DLSSG.CameraFwd", forward);
    x.SetF(p, "DLSSG.CameraNear", n);
    x.SetF(p, "DLSSG.CameraFar", f);
    x.SetF(p, "DLSSG.CameraFOV", fov);
    x.SetF(p, "DLSSG.CameraAspectRatio", a);
    x.SetUI(p, "DLSSG.ColorBuffersHDR", 0);
    x.SetUI(p, "DLSSG.DepthInverted", frame->depthInverted != 0 ? 1u : 0u);
    x.SetUI(p, "DLSSG.CameraMotionIncluded", 1);
    // The reset passes only with multiFrameIndex 1; for example reset 1 at index 2 sends 0.
    x.SetUI(p, "DLSSG.Reset", frame->reset != 0 && frame->multiFrameIndex == 1 ? 1u : 0u);
    // The largest finite float is given as the value NGX should treat as an invalid motion vector.
    x.SetF(p, "DLSSG.MvecInvalidValue", std::numeric_limits<float>::max());
    x.SetUI(p, "DLSSG.MvecDilated", 0);
    x.SetUI(p, "DLSSG.MenuDetectionEnabled", 0);
    x.SetUI(p, "DLSSG.BackbufferSubrectBaseX", 0);
    x.SetUI(p, "DLSSG.BackbufferSubrectBaseY", 0);
    x.SetUI(p, "DLSSG.BackbufferSubrectWidth", 0);
    x.SetUI(p, "DLSSG.BackbufferSubrectHeight", 0);
    x.SetUI(p, "DLSSG.DepthSubrectBaseX", 0);
    x.SetUI(p, "DLSSG.DepthSubrectBaseY", 0);
    x.SetUI(p, "DLSSG.DepthSubrectWidth", 0);
    x.SetUI(p, "DLSSG.DepthSubrectHeight", 0);
    x.SetUI(p, "DLSSG.MVecsSubrectBaseX", 0);
    x.SetUI(p, "DLSSG.MVecsSubrectBaseY", 0);
    x.SetUI(p, "DLSSG.MVecsSubrectWidth", 0);
    x.SetUI(p, "DLSSG.MVecsSubrectHeight", 0);
    x.SetUI(p, "DLSSG.OutputInterpolatedSubrectBaseX", 0);
    x.SetUI(p, "DLSSG.OutputInterpolatedSubrectBaseY", 0);
    x.SetUI(p, "DLSSG.OutputInterpolatedSubrectWidth", 0);
    x.SetUI(p, "DLSSG.OutputInterpolatedSubrectHeight", 0);
    x.SetUI(p, "DLSSG.BidirectionalDistortionFieldLowPrecision", 0);
    x.SetF(p, "DLSSG.MinRelativeLinearDepthObjectSeparation", 40.0f);
    return CheckNgxResult("Frame Generation evaluation",
                          x.EvaluateFeature(command_buffer, g.fg_handle, p, nullptr))
               ? 1
               : 0;
}

// The initialiser follows DlssBridgeApi's slot order exactly; a slot out of order would bind a
// function to the wrong signature.
const DlssBridgeApi kApi = {
    kDlssBridgeVersion, &Configure,        &InstanceExtensions, &DeviceExtensions,
    &Initialize,        &CreateFeature,    &Evaluate,           &ReleaseFeature,
    &Shutdown,          &FrameGenMaxCount, &CreateFrameGen,     &EvaluateFrameGen,
    &ReleaseFrameGen,
};

} // namespace

// The file's only external symbol, since everything else sits in the anonymous namespace; it
// returns the same static table on every call, and its name must equal kDlssGetApiName.
extern "C" __attribute__((visibility("default"))) const DlssBridgeApi* VtDlssGetApi() {
    return &kApi;
}
