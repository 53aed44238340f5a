/*
 * Upscales each frame with FSR 4 on Vulkan through one of two paths. With the upscaler setting at
 * 3, frames go to the 4.1.1 replay. Otherwise the v07 path loads and validates the shader and
 * weight assets, creates the Vulkan backend and then the provider context, and rebuilds both
 * whenever the preset or output size changes. Each provider frame is kept with the scheduler tick
 * it was recorded at in a 16-entry ring and retired once the master semaphore has passed that
 * tick. Errors go through Fail, which prints each new message once; a fatal error stops the v07
 * path but not the replay path.
 */
#include "video_core/renderer_vulkan/fsr4/vk_fsr4_upscaler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/fsr4/fsr411_replay.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_assets.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_model.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Upper bounds for reading a shader (4 MiB) and a weight blob (1 MiB). The initializer and
// pre-pass weight sizes are exact and are checked after loading.
constexpr size_t kShaderLimit = 4u << 20;
constexpr size_t kBlobLimit = 1u << 20;
constexpr size_t kInitializerSize = 89216;
constexpr size_t kPreWeightsSize = 1024;

bool HasExtension(const Instance& instance, std::string_view name) {
    const auto& list = instance.GetEnabledExtensions();
    return std::find(list.begin(), list.end(), name) != list.end();
}

/// The 16 entry points of the v07 shader slots.
const std::array<std::string, 16>& Entries() {
    // Slots 1 to 12 use numbered entry points, for example slot 5 gives "fsr4_model_v07_i8_pass5";
    // slots 0 and 13 to 15 use "main". The array is built once, so the returned c_str pointers
    // stay valid.
    static const std::array<std::string, 16> entries = [] {
        std::array<std::string, 16> e;
        for (u32 s = 0; s < 16; ++s) {
            e[s] = s >= 1 && s <= 12 ? "fsr4_model_v07_i8_pass" + std::to_string(s) : "main";
        }
        return e;
    }();
    return entries;
}

/// A fixed ring of (frame, tick) pairs: no allocation per frame.
struct InFlight {
    // A provider frame number and the scheduler tick its commands were recorded under.
    struct Entry {
        u64 frame;
        u64 tick;
    };
    std::array<Entry, 16> entries{};
    u32 head = 0;
    u32 count = 0;

    bool Empty() const {
        return count == 0;
    }
    bool Full() const {
        return count == entries.size();
    }
    const Entry& Front() const {
        return entries[head];
    }
    // Writes at the slot after the newest entry; callers check Full or count first, so the oldest
    // entry is not overwritten.
    void Push(u64 frame, u64 tick) {
        entries[(head + count) % entries.size()] = {frame, tick};
        ++count;
    }
    void Pop() {
        head = (head + 1) % entries.size();
        --count;
    }
    void Clear() {
        head = 0;
        count = 0;
    }
};

bool StartsWith(const std::string& s, const char* prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    return s.rfind(prefix, 0) == 0;
}

} // namespace

Fsr4::DeviceFacts Fsr4Facts(const Instance& instance) {
    Fsr4::DeviceFacts f;
    const auto& f12 = instance.GetVulkan12Features();
    const auto& core = instance.GetEnabledCoreFeatures();
    f.shaderFloat16 = f12.shaderFloat16;
    f.shaderInt8 = f12.shaderInt8;
    f.shaderInt16 = core.shaderInt16;
    f.storageImageExtendedFormats = core.shaderStorageImageExtendedFormats;
    f.storageImageWriteWithoutFormat = core.shaderStorageImageWriteWithoutFormat;
    f.shaderIntegerDotProduct = instance.GetVulkan13Features().shaderIntegerDotProduct;
    f.derivativesExtension = HasExtension(instance, "VK_KHR_compute_shader_derivatives");
    // The derivative group feature is read only when the extension is enabled.
    f.derivativeGroupLinear = f.derivativesExtension &&
                              instance.GetComputeDerivativesFeatures().computeDerivativeGroupLinear;
    f.mixedFloatDotExtension = HasExtension(instance, "VK_VALVE_shader_mixed_float_dot_product");
    return Fsr4::ReviewDeviceFacts(f);
}

struct Fsr4Upscaler::Impl {
    Impl(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_}, facts{Fsr4Facts(instance_)} {}

    ~Impl() {
        Destroy(false);
        replay.reset();
    }

    // Prints a message only when it differs from the last one, so a failure that repeats every
    // frame is printed once. fatal stays set once any call sets it.
    void Fail(const std::string& text, bool make_fatal) {
        if (text != problem) {
            std::printf("Upscaler: FSR 4 unavailable: %s\n", text.c_str());
            std::fflush(stdout);
            problem = text;
        }
        fatal = fatal || make_fatal;
    }

    bool Record(const Frame& f) {
        // The replay path is chosen before the fatal check, so a fatal v07 error does not block
        // it.
        if (VtSettings::Get().upscaler.load(std::memory_order_relaxed) == 3) {
            return Record411(f);
        }
        if (fatal) {
            return false;
        }
        if (!Fsr4::Capable(facts)) {
            Fail("the GPU lacks INT8 dot product / compute derivative support", true);
            return false;
        }
        // A preset outside 0 to 4 is clamped to the nearest end, for example 7 gives 4.
        const s32 preset = std::clamp(f.preset, 0, 4);
        if (!driver_created || !backend_created || tier != preset || out_width != f.output.width ||
            out_height != f.output.height) {
            // Destroy runs again after a failed build to drop whatever part of the backend or
            // provider was created.
            Destroy(true);
            if (!CreateBackend(preset, f.output.width, f.output.height)) {
                Destroy(true);
                return false;
            }
        }
        Retire();
        const u64 n = next_frame++;
        VkResult begin;
        // Begin returns VK_NOT_READY while no provider frame is free. Each time, the oldest
        // in-flight tick is waited on and finished frames are retired, until begin succeeds or
        // nothing is left in flight.
        while ((begin = ffxFsr4VkBeginFrame(&iface, n)) == VK_NOT_READY && !in_flight.Empty()) {
            scheduler.Wait(in_flight.Front().tick);
            Retire();
        }
        if (begin != VK_SUCCESS) {
            Fail("no free provider frame (" + std::to_string(static_cast<int>(begin)) + ")", false);
            return false;
        }
        const Image* images[4] = {&f.color, &f.depth, &f.motion, &f.output};
        static const char* const names[4] = {"color", "depth", "motion", "output"};
        for (int i = 0; i < 4; ++i) {
            const bool out = i == 3;
            // All four images are announced in the general layout at the compute stage. Only the
            // output also has write access.
            const Fsr4ExternalImageState s{
                sizeof(Fsr4ExternalImageState),
                static_cast<VkImage>(images[i]->image),
                static_cast<VkImageView>(images[i]->view),
                VK_IMAGE_LAYOUT_GENERAL,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT,
                VK_IMAGE_LAYOUT_GENERAL,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                static_cast<VkAccessFlags>(out ? VK_ACCESS_SHADER_READ_BIT |
                                                     VK_ACCESS_SHADER_WRITE_BIT
                                               : VK_ACCESS_SHADER_READ_BIT)};
            if (const VkResult r = ffxFsr4VkSetExternalImageState(&iface, &s); r != VK_SUCCESS) {
                Fail(std::string{"external image registration failed ("} + names[i] + ", " +
                         std::to_string(static_cast<int>(r)) + ")",
                     false);
                // Frame n has already begun, so it is queued even on failure; that way it is still
                // retired later.
                Queue(n);
                return false;
            }
        }
        Fsr4UpscaleDispatchDesc d{};
        d.header.type = FSR4_DESC_DISPATCH;
        d.commandList = static_cast<VkCommandBuffer>(f.command_buffer);
        auto resource = [](const Image& img, u32 format, u32 state) {
            FfxApiResource r{};
            r.resource = static_cast<void*>(static_cast<VkImageView>(img.view));
            r.description = {2, format, img.width, img.height, 1, 1, 0, 0};
            r.state = state;
            return r;
        };
        d.color = resource(f.color, 4, 4);
        d.depth = resource(f.depth, 28, 4);
        d.motionVectors = resource(f.motion, 18, 4);
        d.output = resource(f.output, 4, 2);
        d.jitterOffset[0] = f.jitter[0];
        d.jitterOffset[1] = f.jitter[1];
        d.motionVectorScale[0] = 1.0f;
        d.motionVectorScale[1] = 1.0f;
        d.renderSize = {f.render_width, f.render_height};
        d.upscaleSize = {f.output.width, f.output.height};
        d.enableSharpening = f.sharpen && f.sharpness > 0.0f ? 1 : 0;
        d.autoExposure = f.auto_exposure ? 1 : 0;
        d.sharpness = f.sharpness;
        d.frameTimeDelta = f.frame_time;
        d.preExposure = 1.0f;
        d.reset = f.reset ? 1 : 0;
        d.cameraNear = f.camera_near;
        d.cameraFar = f.camera_far;
        d.cameraFovAngleVertical = f.fov;
        d.viewSpaceToMetersFactor = 1.0f;
        // Queue runs before the result is checked, for the same reason as above.
        const int32_t r = ffxFsr4V07Dispatch(&driver, &d.header);
        Queue(n);
        if (r != FSR4_RESULT_OK) {
            Fail("dispatch failed (" + std::to_string(r) + ")", false);
            return false;
        }
        // Clearing the problem lets a later, identical failure be printed again.
        problem.clear();
        return true;
    }

    /// Notes frame n as in flight with the current tick (the ring is fixed: when it is full,
    /// the oldest frame is waited for first).
    void Queue(u64 n) {
        if (in_flight.Full()) {
            scheduler.Wait(in_flight.Front().tick);
            Retire();
        }
        // The scheduler's current tick is recorded as the point after which the frame can be
        // retired.
        in_flight.Push(n, scheduler.CurrentTick());
    }

    /// Loads one asset: "opt/" first when allowed (counted), else the plain name.
    bool LoadAsset(Fsr4Assets::Source& source, const char* name, size_t limit, bool opt,
                   std::vector<u8>& out, u32& opt_count) {
        const std::string plain = name;
        if (opt) {
            // An opt copy that differs from the manifest is fatal and does not fall back. A
            // missing opt copy falls back to the plain name.
            const Fsr4Assets::Load l = Fsr4Assets::Read(source, "opt/" + plain, limit, out);
            if (l == Fsr4Assets::Load::Ok) {
                ++opt_count;
                return true;
            }
            if (l == Fsr4Assets::Load::Mismatch) {
                Fail("refused " + source.folder + "/opt/" + plain +
                         ": it differs from this build's manifest",
                     true);
                return false;
            }
        }
        switch (Fsr4Assets::Read(source, plain, limit, out)) {
        case Fsr4Assets::Load::Ok:
            return true;
        case Fsr4Assets::Load::Mismatch:
            Fail("refused " + source.folder + "/" + plain +
                     ": it differs from this build's manifest",
                 true);
            return false;
        case Fsr4Assets::Load::Missing:
            break;
        }
        // Reached only when the plain file is missing.
        Fail("missing " + source.folder + "/" + plain + " " + Fsr4Assets::kMissingHint, true);
        return false;
    }

    bool CreateBackend(s32 preset, u32 width, u32 height) {
        Fsr4AssetSet set{};
        // The asset set lists the files for this preset and size. Indices 0 to 13 are shaders for
        // slots 0 to 13, 14 and 15 are the two blobs, and 16 and 17 are the shaders for slots 14
        // and 15.
        if (!ffxFsr4V07BuildAssetSet(static_cast<u32>(std::min(preset, 4)), width, height, &set)) {
            Fail("output size is not supported by the v07 model", true);
            return false;
        }
        Fsr4Assets::Source source = Fsr4Assets::Resolve("VT_FSR4_DIR", "fsr4_shaders");
        const char* opt_env = std::getenv("VT_FSR4_OPT");
        // Opt assets are used unless VT_FSR4_OPT starts with '0'.
        const bool opt = opt_env == nullptr || opt_env[0] != '0';
        u32 opt_count = 0;
        // Slots 0 to 13, then 14 and 15; then the two blobs.
        static constexpr int kOrder[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17};
        for (int s = 0; s < 16; ++s) {
            if (!LoadAsset(source, set.files[kOrder[s]], kShaderLimit, opt, shaders[s],
                           opt_count)) {
                return false;
            }
        }
        if (!LoadAsset(source, set.files[14], kBlobLimit, opt, initializer, opt_count) ||
            !LoadAsset(source, set.files[15], kBlobLimit, opt, weights, opt_count)) {
            return false;
        }
        if (initializer.size() != kInitializerSize || weights.size() != kPreWeightsSize) {
            Fail("model weights have an unexpected size", true);
            return false;
        }
        if (opt_count > 0) {
            std::printf("Upscaler: FSR 4, %u passes from %s/opt/\n", opt_count,
                        source.folder.c_str());
            std::fflush(stdout);
        }
        Fsr4VkCreateInfo info{};
        info.device = static_cast<VkDevice>(instance.GetDevice());
        info.physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
        for (int s = 0; s < 16; ++s) {
            const std::vector<u8>& code = shaders[s];
            if (code.size() % 4 != 0 || code.empty()) {
                Fail("invalid SPIR-V asset", true);
                return false;
            }
            // Every module is checked before any GPU object exists.
            const auto* words = reinterpret_cast<const uint32_t*>(code.data());
            std::string message;
            if (!Fsr4Assets::ValidateSpirv(words, code.size(), &message)) {
                Fail(std::string{"invalid SPIR-V asset "} + set.files[kOrder[s]] + ": " + message,
                     true);
                return false;
            }
            const Fsr4VkShaderCode sc{words, code.size(), nullptr};
            if (ffxFsr4VkValidateShaderLayout(&sc, static_cast<u32>(s)) != VK_SUCCESS) {
                Fail(std::string{"invalid SPIR-V asset "} + set.files[kOrder[s]] +
                         ": its descriptor bindings do not fit its pass",
                     true);
                return false;
            }
            // The backend gets pointers into the shaders vectors and each entry name; all of them
            // stay members of Impl.
            info.shaders[s] = {words, code.size(), Entries()[s].c_str()};
        }
        info.initializer = {initializer.data(), initializer.size()};
        info.prePassWeights = {weights.data(), weights.size()};
        // The backend's scratch memory comes from the caller, sized as the backend asks.
        memory.resize(ffxFsr4VkGetScratchMemorySize());
        info.contextMemory = {memory.data(), memory.size()};
        if (const VkResult r = ffxFsr4VkCreateContext(&info, &iface); r != VK_SUCCESS) {
            iface = {};
            Fail("Vulkan backend creation failed (" + std::to_string(static_cast<int>(r)) + ")",
                 true);
            return false;
        }
        backend_created = true;
        Fsr4UpscaleCreateDesc create{};
        create.header.type = FSR4_DESC_CREATE;
        create.flags = 33;
        // Sizes are rounded up to a multiple of 8. For example, 1918 x 1080 becomes 1920 x 1080.
        create.maxRenderSize = {(width + 7) & ~7u, (height + 7) & ~7u};
        create.maxUpscaleSize = create.maxRenderSize;
        // The backend interface is installed only for the provider context creation and removed
        // right after it.
        ffxFsr4V07SetBackendInterface(&iface);
        const int32_t r = ffxFsr4V07CreateContext(&driver, &create.header);
        ffxFsr4V07SetBackendInterface(nullptr);
        if (r != FSR4_RESULT_OK) {
            driver = nullptr;
            Fail("provider context creation failed (" + std::to_string(r) + ")", true);
            return false;
        }
        driver_created = true;
        // The preset and size are stored only after both contexts exist, so Record's comparison
        // keeps asking for a rebuild until a build succeeds.
        tier = preset;
        out_width = width;
        out_height = height;
        std::printf("Upscaler: FSR 4 v07 INT8 %s model, %s tier, output %ux%u\n",
                    ffxFsr4ModelPresetName(static_cast<u32>(preset)), set.tier, width, height);
        std::fflush(stdout);
        return true;
    }

    void Retire() {
        Semaphore* semaphore = scheduler.GetMasterSemaphore();
        bool refreshed = false;
        while (!in_flight.Empty()) {
            const InFlight::Entry e = in_flight.Front();
            // The semaphore is refreshed at most once per call. Frames retire strictly oldest
            // first, and the first one still busy stops the loop.
            if (!semaphore->IsFree(e.tick)) {
                if (refreshed) {
                    return;
                }
                semaphore->Refresh();
                refreshed = true;
                if (!semaphore->IsFree(e.tick)) {
                    return;
                }
            }
            ffxFsr4VkRetireFrame(&iface, e.frame);
            in_flight.Pop();
        }
    }

    void Destroy(bool wait_submitted) {
        if (!driver_created && !backend_created) {
            return;
        }
        // Record passes true and waits only for work already submitted; the destructor passes
        // false and uses the scheduler's Finish instead.
        if (wait_submitted) {
            scheduler.WaitSubmitted();
        } else {
            scheduler.Finish();
        }
        if (driver_created) {
            // The provider context is destroyed before the backend it was created on.
            ffxFsr4V07DestroyContext(&driver);
            driver_created = false;
        }
        if (backend_created) {
            ffxFsr4VkDestroyContext(iface.context);
            backend_created = false;
        }
        iface = {};
        // Frames still in the ring are dropped without being retired, and tier -1 forces the next
        // Record to rebuild.
        in_flight.Clear();
        tier = -1;
    }

    bool Record411(const Frame& f) {
        if (!Fsr4::Capable411(facts)) {
            Fail("FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product",
                 true);
            return false;
        }
        // The replay is created on first use and then kept across frames.
        if (!replay) {
            const Fsr4Assets::Source source = Fsr4Assets::Resolve("VT_FSR411_DIR", "fsr4_411");
            replay = std::make_unique<Fsr411::Upscaler>(
                static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
                static_cast<VkDevice>(instance.GetDevice()), source.folder, source.own);
        }
        // A new variant or output size makes the replay destroy its objects: the frames already
        // submitted with them must be done first.
        const u32 variant = (f.output.width <= 1920 && f.output.height <= 1080 ? 0u : 2u) |
                            (f.preset >= 4 ? 1u : 0u);
        // The wait happens only if replay frames are still tracked; clearing the ring afterwards
        // means they are all done.
        if (replay_ticks.count > 0 &&
            (variant != replay_variant || f.output.width != replay_width ||
             f.output.height != replay_height)) {
            scheduler.WaitSubmitted();
            replay_ticks.Clear();
        }
        replay_variant = variant;
        replay_width = f.output.width;
        replay_height = f.output.height;
        // At most 8 replay frames stay in flight; the oldest is waited on before another is
        // recorded.
        while (replay_ticks.count >= 8) {
            scheduler.Wait(replay_ticks.Front().tick);
            replay_ticks.Pop();
        }
        Fsr411::Frame r{};
        r.commandBuffer = static_cast<VkCommandBuffer>(f.command_buffer);
        r.colorImage = static_cast<VkImage>(f.color.image);
        r.colorView = static_cast<VkImageView>(f.color.view);
        r.depthImage = static_cast<VkImage>(f.depth.image);
        r.depthView = static_cast<VkImageView>(f.depth.view);
        r.velocityImage = static_cast<VkImage>(f.motion.image);
        r.velocityView = static_cast<VkImageView>(f.motion.view);
        r.outputImage = static_cast<VkImage>(f.output.image);
        r.outputView = static_cast<VkImageView>(f.output.view);
        r.outputSize = {f.output.width, f.output.height};
        r.renderSize = {f.render_width, f.render_height};
        r.secondModel = f.preset >= 4 ? 1 : 0;
        r.jitter[0] = f.jitter[0];
        r.jitter[1] = f.jitter[1];
        r.motionVectorScale[0] = 1.0f;
        r.motionVectorScale[1] = 1.0f;
        r.preExposure = 1.0f;
        r.sharpness = f.sharpness;
        r.sharpen = f.sharpen && f.sharpness > 0.0f ? 1 : 0;
        r.reset = f.reset ? 1 : 0;
        r.autoExposure = f.auto_exposure ? 1 : 0;
        if (replay->Record(r)) {
            // Only the tick matters for replay frames, so the frame number is 0.
            replay_ticks.Push(0, scheduler.CurrentTick());
            const std::string& d = replay->Describe();
            // The description is printed only when it changes.
            if (d != replay_description) {
                replay_description = d;
                std::printf("Upscaler: FSR 4.1.1 replay, %s\n", d.c_str());
                std::fflush(stdout);
            }
            problem.clear();
            return true;
        }
        const std::string& e = replay->Error();
        // Asset faults (absent, refused by the manifest, invalid modules) rule the replay out.
        Fail("FSR 4.1.1: " + e, StartsWith(e, "missing") || StartsWith(e, "refused") ||
                                    StartsWith(e, "invalid SPIR-V"));
        return false;
    }

    const Instance& instance;
    Scheduler& scheduler;
    const Fsr4::DeviceFacts facts;
    std::vector<u8> memory;
    Fsr4BackendInterface iface{};
    bool backend_created = false;
    Fsr4V07Context* driver = nullptr;
    bool driver_created = false;
    s32 tier = -1;
    u32 out_width = 0;
    u32 out_height = 0;
    std::string problem;
    bool fatal = false;
    u64 next_frame = 1;
    InFlight in_flight;
    std::unique_ptr<Fsr411::Upscaler> replay;
    InFlight replay_ticks;
    u32 replay_variant = 0;
    u32 replay_width = 0;
    u32 replay_height = 0;
    std::string replay_description;
    std::vector<u8> shaders[16];
    std::vector<u8> initializer;
    std::vector<u8> weights;
};

Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler)
    : impl{std::make_unique<Impl>(instance, scheduler)} {}

Fsr4Upscaler::~Fsr4Upscaler() = default;

bool Fsr4Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

// Returns null when there is no problem, not an empty string.
const char* Fsr4Upscaler::Problem() const {
    return impl->problem.empty() ? nullptr : impl->problem.c_str();
}

bool Fsr4Upscaler::Fatal() const {
    return impl->fatal;
}

} // namespace Vulkan
