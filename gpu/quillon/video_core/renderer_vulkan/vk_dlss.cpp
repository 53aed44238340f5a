/*
 * Loads a separate DLSS bridge library from the executable's folder and forwards upscaling and
 * frame-generation work to its function table, with every bridge call and all state held in Impl
 * under one mutex. Get builds the single object, and the constructor loads the library, checks its
 * ABI version and configures it. After that, the steps run in order: AppendInstanceExtensions
 * before the instance is created, AppendDeviceExtensions once a physical device is chosen, and
 * Initialize after the device exists. CreateFeature/Evaluate and CreateFrameGen/EvaluateFrameGen
 * then run per frame, and Shutdown runs at host exit. Any failed step goes through Fail, and every
 * later step returns early once usable is false.
 */
#include "video_core/renderer_vulkan/vk_dlss.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "common/exit_hooks.h"
#include "gpu/dlss_bridge/dlss_bridge_abi.h"
#include "gpu/dlss_bridge/dlss_files.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

namespace {

// Reason used when the bridge cannot be loaded, lacks its entry point, or reports an ABI version
// outside 1 to 3.
constexpr const char* kBadBridge = "vtport_dlss.dll is missing or from another version";

// Flushes after every write so the line shows at once even when stdout is a pipe or file.
void Print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// While set, the bridge's lines on this thread are kept here instead of printed.
thread_local std::vector<std::string>* held_lines = nullptr;

// The callback handed to the bridge's Configure. A nonzero level adds "warning: ", and a null text
// prints as empty. Text longer than the 1100-byte buffer allows is cut by snprintf, and the
// newline is lost with it.
void BridgeLog(s32 level, const char* text) {
    char line[1100];
    std::snprintf(line, sizeof(line), "DLSS: %s%s\n", level != 0 ? "warning: " : "",
                  text != nullptr ? text : "");
    if (held_lines != nullptr) {
        held_lines->emplace_back(line);
        return;
    }
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Decodes UTF-8 by its lead byte and emits UTF-16, so the bridge gets UTF-16 paths. Continuation
// bytes are not checked. A stray or truncated lead byte becomes U+FFFD and only one byte is
// skipped. Example: C3 A9 gives (0x03<<6)|0x29 = 0xE9. U+1F600 becomes 0xF600 after the
// subtraction, which gives the pair D83D DE00.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        u32 c = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b >> 5) == 6 && i + 1 < text.size()) {
            c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            n = 2;
        } else if ((b >> 4) == 14 && i + 2 < text.size()) {
            c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            n = 3;
        } else if ((b >> 3) == 30 && i + 3 < text.size()) {
            c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            n = 4;
        }
        // Code points above the BMP are split into a high surrogate (top 10 bits) and a low
        // surrogate (bottom 10 bits).
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += n;
    }
    return out;
}

// stat follows symlinks, so a link to a regular file counts, while a directory with the same name
// does not.
bool RegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A null image yields an all-zero record, which marks the slot as empty for the bridge. Otherwise
// the handles are passed as 64-bit integers, and the four constant fields are the same for every
// image.
DlssImage Image(const Dlss::Resource& r) {
    if (r.image == VK_NULL_HANDLE) {
        return DlssImage{};
    }
    return DlssImage{reinterpret_cast<u64>(r.image),
                     reinterpret_cast<u64>(r.view),
                     r.aspect,
                     0,
                     1,
                     0,
                     1,
                     static_cast<u32>(r.format),
                     r.width,
                     r.height};
}

} // namespace

struct Dlss::Impl {
    mutable std::mutex lock; // every bridge call and the state below
    void* module = nullptr;
    const DlssBridgeApi* api = nullptr;
    u32 version = 0;
    std::vector<std::string> instance_extensions;
    std::vector<std::string> device_extensions;
    FeatureDesc feature{};
    bool feature_live = false;
    FrameGenDesc frame_gen{};
    bool frame_gen_live = false;
    // Stays 0 unless Initialize succeeded with an ABI of 2 or more, and a negative count from the
    // bridge is clamped to 0.
    s32 frame_gen_max = 0;
    // Last failure reason, returned by Problem.
    std::string problem;
    // Starts true and is cleared only by a failure. It gates every setup step, while ready is set
    // only after the bridge's Initialize succeeds.
    bool usable = true;
    bool instance_ok = false;
    bool device_ok = false;
    bool initialised = false;
    bool ready = false;
    // Makes the old-ABI hair-mask message print at most once.
    bool hair_warned = false;
    // The instance query failed before any GPU could be seen: DLSS is over, but the reason is
    // printed once the chosen GPU is known (on another vendor's GPU NGX is simply not there).
    bool instance_failure_pending = false;
    std::vector<std::string> instance_failure_lines;

    // Prints on every call. It does not clear feature_live or frame_gen_live; the per-frame calls
    // rely on ready or on Shutdown for that.
    void Fail(const char* text) {
        problem = text;
        usable = false;
        ready = false;
        std::printf("DLSS: unavailable (%.*s)\n", static_cast<int>(problem.size()),
                    problem.c_str());
        std::fflush(stdout);
    }

    /// Prints the reason of a failed instance query: "not an NVIDIA GPU" on another vendor's
    /// GPU, else the bridge's own lines and the query's failure.
    void SettleInstanceFailure(bool nvidia) {
        if (!instance_failure_pending) {
            return;
        }
        // Cleared first so that later calls from Initialize or Shutdown do nothing.
        instance_failure_pending = false;
        // The bridge's held lines only matter on an NVIDIA GPU; for other vendors they are dropped
        // unseen.
        if (nvidia) {
            for (const std::string& line : instance_failure_lines) {
                std::fputs(line.c_str(), stdout);
            }
        }
        instance_failure_lines.clear();
        Fail(nvidia ? "instance extension query failed" : "not an NVIDIA GPU");
    }

    /// Keeps the required names that `offered` has at the required version or later.
    bool Collect(const DlssBridgeExtension* required, u32 count,
                 const std::vector<VkExtensionProperties>& offered,
                 std::vector<std::string>& kept) {
        // Emptied up front and again on failure, so a failed check never leaves a partial list.
        kept.clear();
        for (u32 i = 0; i < count; ++i) {
            // strnlen caps each name at 255 bytes, so a name array without a terminator is not
            // read past that point.
            const std::string name(required[i].name, strnlen(required[i].name, 255));
            bool found = false;
            for (const VkExtensionProperties& p : offered) {
                // The name must match and the offered version must be at least the required one.
                // For example, required 2 with offered 3 is kept, while offered 1 counts as
                // missing.
                if (name == std::string(p.extensionName, strnlen(p.extensionName, 255)) &&
                    p.specVersion >= required[i].specVersion) {
                    found = true;
                    break;
                }
            }
            // The first missing name ends the check and is the only one printed.
            if (!found) {
                std::printf("DLSS: missing Vulkan extension %s\n", name.c_str());
                std::fflush(stdout);
                kept.clear();
                return false;
            }
            kept.push_back(name);
        }
        return true;
    }
};

namespace {

// Skips names already in the list by string comparison. The pushed pointers point into Impl's own
// strings, so they stay valid only while instance_extensions or device_extensions is left
// unchanged.
void AppendNames(const std::vector<std::string>& kept, std::vector<const char*>& names) {
    for (const std::string& name : kept) {
        bool present = false;
        for (const char* n : names) {
            if (name == n) {
                present = true;
                break;
            }
        }
        if (!present) {
            names.push_back(name.c_str());
        }
    }
}

// The exit hook reaches the object through this pointer; Get sets it once.
Dlss* g_dlss = nullptr;

} // namespace

// readlink neither terminates the string nor reports truncation. A result that fills the buffer
// may be cut short, so the buffer doubles and the call retries (256, then 512, and so on). The
// result is the folder without a trailing slash, or empty on failure.
std::string Dlss::ExecutableDirectory() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            return {};
        }
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

// The static local is built once, and C++ makes that thread-safe. It stays null for the whole
// process when VT_DLSS starts with '0', when the folder is unknown, or when the bridge or runtime
// file is not a regular file there.
Dlss* Dlss::Get() {
    static Dlss* const instance = []() -> Dlss* {
        const char* env = std::getenv("VT_DLSS");
        if (env != nullptr && env[0] == '0') {
            return nullptr;
        }
        const std::string folder = ExecutableDirectory();
        if (folder.empty() || !RegularFile(folder + "/" + DlssFiles::kBridge) ||
            !RegularFile(folder + "/" + DlssFiles::kRuntime)) {
            return nullptr;
        }
        g_dlss = new Dlss(folder);
        Common::AtHostExit([] { g_dlss->Shutdown(); });
        return g_dlss;
    }();
    return instance;
}

s32 Dlss::QualityForScale(f32 scale) {
    if (scale >= 2.9f) {
        return 4;
    }
    if (scale >= 1.95f) {
        return 3;
    }
    if (scale >= 1.65f) {
        return 2;
    }
    if (scale > 1.01f) {
        return 1;
    }
    return 0;
}

Dlss::Dlss(const std::string& folder) : impl{std::make_unique<Impl>()} {
    Impl& s = *impl;
    // Only by absolute path: never a search of the library path or the working directory.
    const std::string path = folder + "/" + DlssFiles::kBridge;
    // Loads only by an absolute path; an empty or relative path leaves module null, which ends in
    // kBadBridge.
    if (!path.empty() && path[0] == '/') {
        s.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    DlssGetApiFn get = nullptr;
    if (s.module != nullptr) {
        get = reinterpret_cast<DlssGetApiFn>(dlsym(s.module, kDlssGetApiName));
    }
    s.api = get != nullptr ? get() : nullptr;
    // Only the low 32 bits of the reported version are compared.
    const u32 version = s.api != nullptr ? static_cast<u32>(s.api->version & 0xFFFFFFFFu) : 0;
    if (s.api == nullptr || version < 1 || version > 3) {
        s.api = nullptr;
        s.Fail(kBadBridge);
        return;
    }
    s.version = version;
    std::string data;
    // Data goes under VT_GPU_USER_DIR when it is set and non-empty, otherwise under the
    // executable's folder, in both cases into a "/dlss" subfolder. The error_code overload keeps a
    // failed create_directories from throwing.
    const char* user = std::getenv("VT_GPU_USER_DIR");
    data = (user != nullptr && user[0] != '\0' ? std::string(user) : folder) + "/dlss";
    std::error_code ec;
    std::filesystem::create_directories(data, ec);
    const std::u16string dll_folder = Utf16(folder);
    const std::u16string data_folder = Utf16(data);
    // Configure is called under the lock like every other bridge call; a 0 result means failure.
    std::lock_guard guard{s.lock};
    if (s.api->Configure(dll_folder.c_str(), data_folder.c_str(), &BridgeLog) == 0) {
        s.Fail("bridge configuration failed");
    }
}

Dlss::~Dlss() {
    Shutdown();
}

void Dlss::AppendInstanceExtensions(std::vector<const char*>& names) {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    if (!s.usable) {
        return;
    }
    u32 count = 0;
    const DlssBridgeExtension* list = nullptr;
    std::vector<std::string> lines;
    // The thread_local points at a local vector only for the duration of the call, so the bridge's
    // lines are held until the outcome is known, and the pointer is reset right after.
    held_lines = &lines;
    const s32 answered = s.api->InstanceExtensions(&count, &list);
    held_lines = nullptr;
    // On failure the reason is not printed yet. It stays pending until AppendDeviceExtensions,
    // Initialize or Shutdown settles it.
    if (answered == 0) {
        // No GPU is known yet: which reason is true is decided by the device's vendor.
        s.problem = "instance extension query failed";
        s.usable = false;
        s.ready = false;
        s.instance_failure_pending = true;
        s.instance_failure_lines = std::move(lines);
        return;
    }
    for (const std::string& line : lines) {
        std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
    // The standard two-call enumeration, repeated while the driver answers VK_INCOMPLETE because
    // the count changed between the calls. r starts as VK_INCOMPLETE so the loop runs at least
    // once.
    auto enumerate = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceExtensionProperties;
    std::vector<VkExtensionProperties> offered;
    VkResult r = VK_INCOMPLETE;
    while (enumerate != nullptr && r == VK_INCOMPLETE) {
        u32 n = 0;
        r = enumerate(nullptr, &n, nullptr);
        if (r != VK_SUCCESS) {
            break;
        }
        offered.resize(n);
        r = enumerate(nullptr, &n, offered.data());
        // Shrinks the list to the count the second call actually wrote.
        offered.resize(n);
    }
    if (enumerate == nullptr || r != VK_SUCCESS ||
        !s.Collect(list, count, offered, s.instance_extensions)) {
        s.Fail("required Vulkan instance extensions are missing");
        return;
    }
    AppendNames(s.instance_extensions, names);
    s.instance_ok = true;
}

void Dlss::AppendDeviceExtensions(VkInstance instance, VkPhysicalDevice physical_device,
                                  std::vector<const char*>& names) {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    // A pending instance failure is settled here by the chosen GPU's vendor, and nothing more
    // happens for this device.
    if (s.instance_failure_pending) {
        VkPhysicalDeviceProperties properties{};
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties(physical_device, &properties);
        s.SettleInstanceFailure(DlssSeenVendor(properties.vendorID) == NvidiaVendor);
        return;
    }
    if (!s.usable || !s.instance_ok) {
        return;
    }
    VkPhysicalDeviceProperties properties{};
    VULKAN_HPP_DEFAULT_DISPATCHER.vkGetPhysicalDeviceProperties(physical_device, &properties);
    if (DlssSeenVendor(properties.vendorID) != NvidiaVendor) {
        s.Fail("not an NVIDIA GPU");
        return;
    }
    u32 count = 0;
    const DlssBridgeExtension* list = nullptr;
    // The bridge returns 0 when it rejects this GPU or driver.
    if (s.api->DeviceExtensions(reinterpret_cast<u64>(instance),
                                reinterpret_cast<u64>(physical_device), &count, &list) == 0) {
        s.Fail("this GPU or driver does not support DLSS (GeForce RTX needed)");
        return;
    }
    auto enumerate = VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateDeviceExtensionProperties;
    std::vector<VkExtensionProperties> offered;
    VkResult r = VK_INCOMPLETE;
    // Same enumeration as for the instance, but enumerate is not checked for null here.
    while (r == VK_INCOMPLETE) {
        u32 n = 0;
        r = enumerate(physical_device, nullptr, &n, nullptr);
        if (r != VK_SUCCESS) {
            break;
        }
        offered.resize(n);
        r = enumerate(physical_device, nullptr, &n, offered.data());
        offered.resize(n);
    }
    if (r != VK_SUCCESS || !s.Collect(list, count, offered, s.device_extensions)) {
        s.Fail("required Vulkan device extensions are missing");
        return;
    }
    AppendNames(s.device_extensions, names);
    s.device_ok = true;
}

void Dlss::Initialize(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device) {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    // Without a device-extension step no vendor was seen: the query's own failure is the reason.
    s.SettleInstanceFailure(true);
    if (!s.usable || !s.device_ok || s.initialised) {
        return;
    }
    // Set before the bridge call, so a failed Initialize is never retried. Shutdown still calls
    // the bridge's Shutdown afterwards, because initialised stays true.
    s.initialised = true;
    auto* gipa = reinterpret_cast<void*>(VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr);
    auto* gdpa = reinterpret_cast<void*>(VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr);
    if (s.api->Initialize(reinterpret_cast<u64>(instance), reinterpret_cast<u64>(physical_device),
                          reinterpret_cast<u64>(device), gipa, gdpa) == 0) {
        s.Fail("NVIDIA NGX initialization failed (update the GPU driver)");
        return;
    }
    s.ready = true;
    Print("DLSS: ready\n");
    // An ABI 1 bridge has no frame generation, so frame_gen_max stays 0 and CreateFrameGen always
    // refuses.
    if (s.version < 2) {
        Print("DLSS: vtport_dlss.dll predates Frame Generation (rebuild it with "
              "packaging/windows/build_dlss.sh)\n");
        s.frame_gen_max = 0;
    } else {
        s.frame_gen_max = std::max(0, s.api->FrameGenMaxCount());
    }
}

bool Dlss::Available() const {
    std::lock_guard guard{impl->lock};
    return impl->ready;
}

std::string Dlss::Problem() const {
    std::lock_guard guard{impl->lock};
    return impl->problem;
}

// Reads without the lock; api and version are written only in the constructor.
u32 Dlss::Abi() const {
    return impl->api != nullptr ? impl->version : 0;
}

s32 Dlss::FrameGenMaxCount() const {
    std::lock_guard guard{impl->lock};
    return impl->ready ? impl->frame_gen_max : 0;
}

bool Dlss::HasFeature(const FeatureDesc& desc) const {
    std::lock_guard guard{impl->lock};
    return impl->feature_live && impl->feature == desc;
}

// feature_live is cleared before the attempt, so a failed create leaves no feature in use.
// HasFeature compares the stored description to decide whether a new create is needed.
bool Dlss::CreateFeature(VkCommandBuffer cmd, const FeatureDesc& d) {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    if (!s.ready) {
        return false;
    }
    s.feature_live = false;
    const DlssFeatureDesc record{d.render_width,  d.render_height, d.output_width,
                                 d.output_height, d.quality,       0,
                                 d.preset,        d.hdr ? 1u : 0u};
    if (s.api->CreateFeature(reinterpret_cast<u64>(cmd), &record) == 0) {
        return false;
    }
    s.feature = d;
    s.feature_live = true;
    return true;
}

bool Dlss::Evaluate(VkCommandBuffer cmd, const Frame& f) {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    if (!s.ready || !s.feature_live) {
        return false;
    }
    DlssFrame record{};
    record.color = Image(f.color);
    record.depth = Image(f.depth);
    record.motionVectors = Image(f.motion);
    record.output = Image(f.output);
    record.jitterX = f.jitter_x;
    record.jitterY = f.jitter_y;
    record.reset = f.reset ? 1 : 0;
    record.frameTimeDeltaMs = f.frame_time_ms;
    record.sharpness = f.sharpness;
    // A hair mask is passed only to ABI 3 bridges. For older ones the zeroed field stays empty and
    // one message is printed.
    if (f.hair_mask.image != VK_NULL_HANDLE) {
        if (s.version >= 3) {
            record.hairMask = Image(f.hair_mask);
        } else if (!s.hair_warned) {
            s.hair_warned = true;
            std::printf("DLSS: vtport_dlss.dll is ABI %u; the hair mask needs ABI 3 (rebuild with "
                        "packaging/windows/build_dlss.sh)\n",
                        s.version);
            std::fflush(stdout);
        }
    }
    return s.api->Evaluate(reinterpret_cast<u64>(cmd), &record) != 0;
}

// Calls the bridge whenever its table was loaded, even after a failure or before Initialize.
void Dlss::ReleaseFeature() {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    s.feature_live = false;
    if (s.api != nullptr) {
        s.api->ReleaseFeature();
    }
}

bool Dlss::HasFrameGen(const FrameGenDesc& desc) const {
    std::lock_guard guard{impl->lock};
    return impl->frame_gen_live && impl->frame_gen == desc;
}

bool Dlss::CreateFrameGen(VkCommandBuffer cmd, const FrameGenDesc& d) {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    // Requires a bridge that reported at least one generated frame.
    if (!s.ready || s.frame_gen_max <= 0) {
        return false;
    }
    s.frame_gen_live = false;
    const DlssFrameGenDesc record{d.width, d.height, static_cast<u32>(d.backbuffer_format),
                                  d.internal_width, d.internal_height};
    if (s.api->CreateFrameGen(reinterpret_cast<u64>(cmd), &record) == 0) {
        return false;
    }
    s.frame_gen = d;
    s.frame_gen_live = true;
    return true;
}

// Checks only frame_gen_live, which CreateFrameGen sets only while ready and Shutdown clears.
bool Dlss::EvaluateFrameGen(VkCommandBuffer cmd, const FrameGenFrame& f) {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    if (!s.frame_gen_live) {
        return false;
    }
    DlssFrameGenFrame record{};
    record.backbuffer = Image(f.backbuffer);
    record.depth = Image(f.depth);
    record.motionVectors = Image(f.motion);
    record.outputInterpolated = Image(f.output);
    record.hudless = Image(f.hudless);
    record.jitterX = f.jitter_x;
    record.jitterY = f.jitter_y;
    record.cameraNear = f.near_plane;
    record.cameraFar = f.far_plane;
    record.cameraFov = f.fov;
    record.depthInverted = f.depth_inverted ? 1 : 0;
    record.reset = f.reset ? 1 : 0;
    record.multiFrameCount = f.count;
    record.multiFrameIndex = f.index;
    return s.api->EvaluateFrameGen(reinterpret_cast<u64>(cmd), &record) != 0;
}

void Dlss::ReleaseFrameGen() {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    s.frame_gen_live = false;
    // A version-1 table ends after slot 8.
    if (s.api != nullptr && s.version >= 2) {
        s.api->ReleaseFrameGen();
    }
}

// Runs from both the exit hook and the destructor. After the first call initialised is false, so
// the bridge's Shutdown is not called again. A still-pending instance failure is printed with the
// bridge's lines.
void Dlss::Shutdown() {
    Impl& s = *impl;
    std::lock_guard guard{s.lock};
    s.SettleInstanceFailure(true);
    s.ready = false;
    s.feature_live = false;
    s.frame_gen_live = false;
    if (s.initialised && s.api != nullptr) {
        s.api->Shutdown();
        s.initialised = false;
    }
}

} // namespace Vulkan
