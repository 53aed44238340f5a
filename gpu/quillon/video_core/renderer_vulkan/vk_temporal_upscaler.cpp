/*
 * Adds temporal anti-aliasing and upscaling to the renderer by hooking the frame's draws,
 * dispatches and frame start, and running FSR 3.1, FSR 4, DLSS or an in-house TAA on the HDR scene
 * colour. OnFrameStart reads live settings, resizes the scene targets, advances the jitter and
 * clears per-frame flags; the hooks then record the opaque copy and reactive mask,
 * frame-generation motion, FXAA and finally the upscale. Run makes sure the size-keyed resources
 * exist, records camera motion, dispatches the chosen upscaler into output_image and merges the
 * result back into the scene colour. A failed upscaler sets flags that skip later frames or switch
 * the setting to FSR 3.1, and history_reset forces each upscaler to drop its history after any
 * change or gap.
 */
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/dlss_bridge/dlss_files.h"
#include "gpu/shim/settings/vt_settings.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/capture/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_upscaler_config.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

namespace Config = UpscalerConfig;
using VideoCore::ImageId;
using VideoCore::NullImageId;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// The reason names this platform's files (the bridge and the NGX library it loads).
const std::string kDlssMissing =
    std::string(DlssFiles::kBridge) + " and " + DlssFiles::kRuntime + " are not installed";
// Render-scale factors indexed by the render preset, which LiveSize clamps to 0..4; preset 3
// divides the native size by 2.0.
constexpr double kPresetScales[5] = {1.0, 1.5, 1.7, 2.0, 3.0};

// Bits set here turn off individual steps; the load is relaxed, so a change takes effect on some
// later call rather than at a fixed point.
u64 DisabledMask() {
    return runtime_disabled_optimizations.load(std::memory_order_relaxed);
}

// Tests one bit of the disabled mask; MaskBit(24) is true when (mask >> 24) & 1 is 1.
bool MaskBit(u32 bit) {
    return ((DisabledMask() >> bit) & 1) != 0;
}

// Records one synchronization2 image barrier that moves the image between layouts and orders the
// given stages and accesses.
void ImageBarrier(vk::CommandBuffer cmd, vk::Image image, Layout from, Layout to,
                  vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                  vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    RecordImageBarrier(
        cmd, MakeImageBarrier(image, from, to, src_stage, src_access, dst_stage, dst_access));
}

// A global memory barrier with no layout change, used where only write visibility matters.
void MemoryBarrier(vk::CommandBuffer cmd, vk::PipelineStageFlags2 src_stage,
                   vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                   vk::AccessFlags2 dst_access) {
    const vk::MemoryBarrier2 b{.srcStageMask = src_stage,
                               .srcAccessMask = src_access,
                               .dstStageMask = dst_stage,
                               .dstAccessMask = dst_access};
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &b});
}

// Reads the process environment; a null result means the variable is unset.
const char* Env(const char* name) {
    return std::getenv(name);
}

// Counts an empty value as unset, so VT_RENDER_RES= behaves as if absent.
bool EnvSet(const char* name) {
    const char* v = Env(name);
    return v != nullptr && v[0] != '\0';
}

// The live upscaler choice: 0 is off, 1 FSR 3.1 (the fallback value), 2 FSR 4, 3 FSR 4.1.1, 4 TAA
// and 5 DLSS, judging by how the callers test it.
s32 UpscalerSetting() {
    return static_cast<s32>(VtSettings::Get().upscaler.load(std::memory_order_relaxed));
}

// The format is ignored: every view made with this covers the depth aspect only, even for a
// depth-stencil format.
vk::ImageAspectFlags DepthAspect(vk::Format) {
    return vk::ImageAspectFlagBits::eDepth;
}

} // namespace

// Probes device support, publishes what the settings menu may offer, then reads the VT_*
// environment variables once; only the values read here stay fixed for the process.
TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::RasterTextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_, RasterSceneTargets* scene_targets_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_}, runtime{runtime_},
      camera{camera_}, scene_targets{scene_targets_}, passes{instance_.GetDevice()} {
    auto& settings = VtSettings::Get();
    // Support: FSR 4 needs seven device facts; FSR 4.1.1 one extension more.
    const auto& core = instance.GetEnabledCoreFeatures();
    // The facts are collected once; FSR 4.1.1 support is derived from the same facts and handed to
    // the settings rather than kept here.
    const Fsr4::DeviceFacts facts = Fsr4Facts(instance);
    fsr4_capable = Fsr4::Capable(facts);
    VtSettings::ConfigureUpscalerSupport(fsr4_capable, Fsr4::Capable411(facts));
    // The FSR 4 object is made even when unsupported; OnFrameStart replaces it whenever the
    // upscaler setting changes.
    fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);
    // DLSS: the wrapper exists when its libraries are installed; its problem text says why it
    // is unavailable.
    dlss = Dlss::Get();
    dlss_present = dlss != nullptr;
    // When the wrapper exists its own problem text is published; otherwise the fixed
    // missing-library text is. Interning keeps the string alive for the settings to hold a pointer
    // to.
    if (dlss != nullptr) {
        VtSettings::ConfigureDlssSupport(dlss->Available(),
                                         Config::Intern(dlss->Problem().c_str()));
    } else {
        VtSettings::ConfigureDlssSupport(false, Config::Intern(kDlssMissing.c_str()));
    }

    // Only the exact value "none" disables everything; an unset or any other value leaves the
    // upscaler enabled.
    const char* choice = Env("VT_UPSCALER");
    enabled = choice == nullptr || std::strcmp(choice, "none") != 0;
    if (const char* v = Env("VT_UPSCALE_BEFORE_CS")) {
        upscale_before_cs = Config::ParseHex(v);
    }
    // Only the low 32 bits are kept, because OnDrawRecorded compares this against the low 32 bits
    // of a pixel shader hash.
    if (const char* v = Env("VT_HUDLESS_PS")) {
        hudless_ps = Config::ParseHex(v) & 0xFFFFFFFFull;
    }
    if (const char* v = Env("VT_UI_TRIGGER_VS")) {
        ui_trigger_vs = Config::ParseHex(v);
    }
    // Sizes beyond what the device can make an image of are no sizes.
    const u32 limit = instance.GetLimits().maxImageDimension2D;
    // ParseSize receives the device's image dimension limit, so an oversized request gives no size
    // and the defaults remain.
    if (const auto size = Config::ParseSize(Env("VT_OUTPUT_RES"), limit)) {
        output_width = size->width;
        output_height = size->height;
    }
    // Parsed after VT_OUTPUT_RES, so when both are set the display size wins.
    if (const auto size = Config::ParseSize(Env("VT_DISPLAY_UPSCALE"), limit)) {
        display_mode = true;
        output_width = size->width;
        output_height = size->height;
        std::printf("Upscaler: display mode, the tonemapped frame is reconstructed at %ux%u\n",
                    output_width, output_height);
    }
    // Set from the variable's presence, not from a successful parse: a malformed VT_RENDER_RES
    // still switches to the fixed-size path with the default render size.
    fixed_render_size = EnvSet("VT_RENDER_RES");
    if (const auto size = Config::ParseSize(Env("VT_RENDER_RES"), limit)) {
        render_width = size->width;
        render_height = size->height;
    }
    const vk::FormatProperties ds =
        instance.GetPhysicalDevice().getFormatProperties(vk::Format::eD32SfloatS8Uint);
    // True only if D32_SFLOAT_S8_UINT with optimal tiling can be both a blit source and a blit
    // destination.
    depth_stencil_blit = (ds.optimalTilingFeatures & vk::FormatFeatureFlagBits::eBlitSrc) &&
                         (ds.optimalTilingFeatures & vk::FormatFeatureFlagBits::eBlitDst);
    fsr3_capable = static_cast<bool>(core.shaderStorageImageWriteWithoutFormat);
    // Without format-less storage writes the whole upscaler is switched off, which also disables
    // TAA and DLSS because Active requires enabled.
    if (enabled) {
        if (fsr3_capable) {
            std::printf("Upscaler: FSR 3.1 available (%s) on scene color before compute shader "
                        "%016llx\n",
                        settings.upscaler.load() != 0 ? "on" : "off",
                        static_cast<unsigned long long>(upscale_before_cs));
        } else {
            std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
            enabled = false;
        }
    }
    std::fflush(stdout);
}

// The GPU must be idle before the FSR 3 context and the images are destroyed, since recorded work
// may still reference them; Finish is called before each group of destroys.
TemporalUpscaler::~TemporalUpscaler() {
    if (fsr3_context != nullptr) {
        scheduler.Finish();
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    const vk::Device device = instance.GetDevice();
    // Views left in the cache are destroyed directly; a null view slot is accepted by
    // destroyImageView.
    for (ViewEntry& e : view_cache) {
        device.destroyImageView(e.view);
    }
    scheduler.Finish();
    DestroyMirrors(ui_mirrors);
    DestroyMirrors(display_mirrors);
    device.destroyImageView(ui_depth_view);
    for (auto& [address, entry] : display_images) {
        DestroyMirrors(entry.mirrors);
    }
    for (auto& [tick, entry] : retired_displays) {
        DestroyMirrors(entry.mirrors);
    }
    if (dlss != nullptr) {
        dlss->ReleaseFeature();
    }
    DestroyImage(fxaa_source);
    device.destroyImageView(ldr_view);
    DestroyImage(sharpen_copy);
    DestroyImage(hair_image);
    DestroyImage(frame_gen_hair);
    DestroyResources();
}

// Any previous image in out is destroyed immediately, so callers either wait for the GPU first or
// retire the old image before calling. The view always covers colour, mip 0 and layer 0.
void TemporalUpscaler::MakeImage(OwnedImage& out, vk::Format format, u32 w, u32 h,
                                 vk::ImageUsageFlags usage) {
    DestroyImage(out);
    out.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    out.image.Create(vk::ImageCreateInfo{
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {w, h, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = Layout::eUndefined,
    });
    auto [r, view] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = out.image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    // Check handles a failed view creation; the view is stored only after it.
    Check(r);
    out.view = view;
    out.width = w;
    out.height = h;
}

// Used when the image may still be read by commands not yet finished: destruction is handed to the
// scheduler's deferred operations. Zeroing width and height makes the next size comparison fail,
// so the caller always rebuilds.
void TemporalUpscaler::RetireImage(OwnedImage& image) {
    // An empty handle means nothing was ever made, so no deferred work is queued.
    if (image.image.image) {
        scheduler.DeferOperation([device = instance.GetDevice(), view = image.view,
                                  old = std::move(image.image)]() mutable {
            device.destroyImageView(view);
            old.Destroy();
        });
    }
    image.view = vk::ImageView{};
    image.width = 0;
    image.height = 0;
}

// Immediate destruction, safe only when the GPU no longer uses the image; a null view is a valid
// argument to destroyImageView.
void TemporalUpscaler::DestroyImage(OwnedImage& image) {
    instance.GetDevice().destroyImageView(image.view);
    image.view = vk::ImageView{};
    image.image.Destroy();
    image.width = 0;
    image.height = 0;
}

// Frees the size-keyed set that EnsureResources builds; the mask, FXAA and sharpen images are
// freed separately by the destructor.
void TemporalUpscaler::DestroyResources() {
    for (OwnedImage& h : history_images) {
        DestroyImage(h);
    }
    DestroyImage(reactive_image);
    DestroyImage(opaque_image);
    DestroyImage(output_image);
    DestroyImage(motion_image);
}

// Marks the image as used this frame in the texture cache, by its index.
void TemporalUpscaler::Touch(ImageId id) {
    texture_cache.TouchImage(id.index);
}

// Motion can only be produced with a G-buffer depth and valid camera data: per-pixel velocity in
// velocity mode, otherwise both the current and previous camera states.
bool TemporalUpscaler::CameraReady() const {
    if (camera.gbuffer_depth == NullImageId) {
        return false;
    }
    if (camera.velocity_mode) {
        return camera.VelocityValid();
    }
    return camera.current.valid && camera.previous.valid;
}

// ---- Queries ----

bool TemporalUpscaler::Active() const {
    // True only with a setting of 1 to 5, the upscaler enabled and not failed, and bit 24 of the
    // disabled mask clear.
    const s32 u = UpscalerSetting();
    return enabled && !failed && u >= 1 && u <= 5 && !MaskBit(24);
}

// Setting 2 needs FSR 4 support, setting 3 needs the 4.1.1 flag as well; a fatal FSR 4 failure
// blocks both until OnFrameStart clears fsr4_failed.
bool TemporalUpscaler::UseFsr4() const {
    const s32 u = UpscalerSetting();
    // FSR 4.1.1 needs the mixed-float dot product as well; without the FSR 4 runtime in this
    // build neither variant is capable, and the settings fall back to FSR 3.1.
    return ((u == 2 && fsr4_capable) ||
            (u == 3 && fsr4_capable && VtSettings::Get().fsr411_supported.load())) &&
           !fsr4_failed;
}

// DLSS needs the wrapper, its own availability, the setting 5 and the published availability flag.
bool TemporalUpscaler::UseDlss() const {
    if (!dlss_present || dlss == nullptr || !dlss->Available() || UpscalerSetting() != 5 ||
        !VtSettings::Get().dlss_available.load(std::memory_order_relaxed)) {
        return false;
    }
    const s32 model = static_cast<s32>(VtSettings::Get().dlss_model.load());
    // After a DLSS failure the same model is not retried, but choosing another model lets DLSS run
    // again.
    return !dlss_failed || model != dlss_failed_model;
}

// The reactive mask is only fed to FSR 3.1: it is off for FSR 4, DLSS and TAA, with the reactive
// setting off, or with mask bit 27 set.
bool TemporalUpscaler::ReactiveOn() const {
    return VtSettings::Get().reactive.load(std::memory_order_relaxed) && !MaskBit(27) &&
           !UseFsr4() && !UseDlss() && UpscalerSetting() != 4;
}

// The hair mask counts only once its image exists, which happens on the first motion recording.
bool TemporalUpscaler::HairMaskActive() const {
    return VtSettings::Get().hair_aa.load(std::memory_order_relaxed) && camera.HairMaskEnabled() &&
           hair_image.view;
}

// True while the reduced scene targets are in use and the scene part of the frame has not ended.
bool TemporalUpscaler::RasterScaling() const {
    return !fixed_render_size && scene_targets != nullptr && scene_targets->Reduced() &&
           !scene_done;
}

// Whether this image has a reduced proxy in the scene targets; always false with a fixed render
// size.
bool TemporalUpscaler::ReducedScene(const VideoCore::Image& image) const {
    return !fixed_render_size && scene_targets != nullptr && scene_targets->Reduced() &&
           scene_targets->EligibleScene(image);
}

// The fixed-size path without display mode, where the scene renders at VT_RENDER_RES and output is
// upscaled to the output size.
bool TemporalUpscaler::Scaled() const {
    return fixed_render_size && !display_mode;
}

// No bias without an active upscaler or for TAA, which works at output resolution. The comparison
// width is the output width with a fixed or display size, otherwise the native scene width, with
// 1920 when there are no scene targets.
f32 TemporalUpscaler::SceneMipBias() const {
    if (!Active() || UpscalerSetting() == 4) {
        return 0.0f;
    }
    const f32 r = static_cast<f32>(VtSettings::Get().render_width.load());
    u32 n = output_width;
    if (!display_mode && !fixed_render_size) {
        n = scene_targets != nullptr ? scene_targets->NativeSceneSize().width : 1920;
    }
    return Config::MipBias(r, static_cast<f32>(n));
}

// With a fixed render size the camera's scene size is preferred, falling back to the render size
// when either side is zero, and then clamped to the given size; for example 1600x900 against a
// 1280x720 image gives 1280x720.
std::array<u32, 2> TemporalUpscaler::SceneSize(u32 width, u32 height) const {
    if (!fixed_render_size) {
        return {render_width, render_height};
    }
    u32 w = camera.scene_size[0];
    u32 h = camera.scene_size[1];
    if (w == 0 || h == 0) {
        w = render_width;
        h = render_height;
    }
    return {std::min(w, width), std::min(h, height)};
}

// A small least-recently-used cache of views on texture-cache images. A hit needs the same handle,
// uid, format and aspect, so a reused handle with a new uid misses.
vk::ImageView TemporalUpscaler::CachedView(const VideoCore::Image& image, vk::Format format,
                                           vk::ImageAspectFlags aspect) {
    const vk::Image handle = image.backing->image.image;
    for (ViewEntry& e : view_cache) {
        if (e.view && e.image == handle && e.uid == image.uid && e.format == format &&
            e.aspect == aspect) {
            e.stamp = ++view_stamp;
            return e.view;
        }
    }
    // The victim is the entry with the lowest stamp, which is an empty slot or the one used
    // longest ago; the cache is assumed to have at least one entry.
    ViewEntry* victim = &view_cache[0];
    for (ViewEntry& e : view_cache) {
        if (e.stamp < victim->stamp) {
            victim = &e;
        }
    }
    // The evicted view may be used by commands already recorded, so its destruction is deferred.
    if (victim->view) {
        scheduler.DeferOperation([device = instance.GetDevice(), view = victim->view] {
            device.destroyImageView(view);
        });
    }
    auto [r, view] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = handle,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    });
    Check(r);
    *victim = ViewEntry{handle, image.uid, format, aspect, view, ++view_stamp};
    return view;
}

// ---- Frame start ----

std::array<u32, 2> TemporalUpscaler::LiveSize(int preset, bool active) const {
    // Read once per process: live preset scaling only happens when VT_LIVE_PRESETS starts with
    // '1'.
    static const bool live_presets = [] {
        const char* v = Env("VT_LIVE_PRESETS");
        return v != nullptr && v[0] == '1';
    }();
    // Out-of-range presets are clamped, and an inactive upscaler or unset VT_LIVE_PRESETS renders
    // at scale 1.0.
    const int index = std::clamp(preset, 0, 4);
    const double scale = active && live_presets ? kPresetScales[index] : 1.0;
    // Without scene targets the native size is taken as 1920x1080.
    const vk::Extent2D native =
        scene_targets != nullptr ? scene_targets->NativeSceneSize() : vk::Extent2D{1920, 1080};
    const Config::Size size = Config::LiveRenderSize({native.width, native.height}, scale);
    return {size.width, size.height};
}

// Called once per frame before any hook; returns true when the configuration changed so that
// history was reset. The order matters: the file poll can change settings read below, and the
// last_* values are stored only after every comparison.
bool TemporalUpscaler::OnFrameStart() {
    auto& settings = VtSettings::Get();
    PollPresetFile();
    frame_started = true;
    frame_gen_captured = false;
    const s32 upscaler = UpscalerSetting();
    const s32 preset = VtSettings::RenderPreset();
    // A preset change or turning the upscaler off gives a failed configuration another chance.
    if (preset != last_preset || upscaler == 0) {
        failed = false;
    }
    // The same test as Active, computed from this frame's snapshot of the setting.
    const bool active = enabled && !failed && upscaler >= 1 && upscaler <= 5 && !MaskBit(24);
    const bool jitter_active = active && settings.jitter.load() && !MaskBit(25);
    const s32 output_index = settings.output_res.load();
    bool changed = false;
    // A live output resolution only applies when neither VT_RENDER_RES nor display mode fixed the
    // sizes; the index is clamped to the tables' 0..8 range.
    if (!fixed_render_size && !display_mode && output_index != last_output_index) {
        const s32 i = std::clamp<s32>(output_index, 0, 8);
        output_width = static_cast<u32>(VtSettings::OutputWidths[i]);
        output_height = static_cast<u32>(VtSettings::OutputHeights[i]);
        std::printf("Output resolution: %ux%u (live)\n", output_width, output_height);
        std::fflush(stdout);
        failed = false;
        fsr4_failed = false;
        changed = true;
    } else {
        changed = preset != last_preset || active != last_active || jitter_active != last_jitter ||
                  upscaler != last_upscaler;
    }
    // The FSR 4 object is replaced on each upscaler change; Finish waits for the GPU first, except
    // on the first frame where last_upscaler is still -1.
    if (upscaler != last_upscaler) {
        if (last_upscaler != -1) {
            scheduler.Finish();
        }
        fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);
        // Selecting an FSR 4 variant clears the published problem; RecordFsr4 publishes a fresh
        // one.
        if (upscaler == 2 || upscaler == 3) {
            PublishProblem(nullptr);
        }
        fsr4_failed = false;
    }
    if (scene_targets != nullptr) {
        // Display mode renders the scene at native size; the live path asks for the preset size
        // and then reads back the size the targets actually hold, which becomes the render size.
        if (display_mode) {
            const vk::Extent2D native = scene_targets->NativeSceneSize();
            scene_targets->SetSize(native);
        } else if (!fixed_render_size) {
            const auto live = LiveSize(preset, active);
            scene_targets->SetSize(vk::Extent2D{live[0], live[1]});
            const vk::Extent2D held = scene_targets->SceneSize();
            render_width = held.width;
            render_height = held.height;
        }
    }
    settings.render_width.store(static_cast<s32>(render_width));
    settings.render_height.store(static_cast<s32>(render_height));
    // A changed configuration also restarts the jitter sequence; a frame that was not upscaled
    // also resets history, because the stored history is then from an older frame.
    if (changed) {
        history_reset = true;
        jitter_index = 0;
    } else if (!upscaled_this_frame) {
        history_reset = true;
    }
    last_preset = preset;
    last_output_index = output_index;
    last_upscaler = upscaler;
    last_active = active;
    last_jitter = jitter_active;
    upscaled_this_frame = false;
    scene_done = false;
    scene_color = NullImageId;
    ui_scene_target = NullImageId;
    // The UI phase of the frame that ends here decides where its display copy goes.
    display_redirect = ui_active;
    ui_active = false;
    ui_target_sampled = false;
    opaque_copied = false;
    opaque_recorded = false;
    reactive_recorded = false;
    // The jitter index cycles 1..n: with n = 8 it goes 1, 2, ..., 8 and then 8 % 8 + 1 = 1 again.
    // The phase count compares the output or native width with the render width.
    if (!jitter_active) {
        jitter = {0.0f, 0.0f};
    } else {
        u32 n;
        if (display_mode || fixed_render_size) {
            n = Config::JitterPhaseCount(output_width, render_width);
        } else {
            const u32 native =
                scene_targets != nullptr ? scene_targets->NativeSceneSize().width : 1920;
            n = Config::JitterPhaseCount(native, render_width);
        }
        jitter_index = (jitter_index % n) + 1;
        jitter = Config::Jitter(jitter_index);
    }
    return changed;
}

// Polls the file named by VT_PRESET_FILE (read once) on every 64th frame. The file holds up to
// four numbers: preset 0..4, output resolution 0..8, upscaler 0..5 and, only when exactly four are
// given, a DLSS model 0..5; out-of-range values are ignored one by one.
void TemporalUpscaler::PollPresetFile() {
    static const char* path = Env("VT_PRESET_FILE");
    if (path == nullptr) {
        return;
    }
    ++preset_polls;
    if (preset_polls % 64 != 0) {
        return;
    }
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return;
    }
    // At most 127 bytes are read; the buffer starts zeroed and only n bytes are parsed.
    char text[128] = {};
    const std::size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    const Config::PresetFile file = Config::ParsePresetFile(std::string_view{text, n});
    auto& settings = VtSettings::Get();
    const auto& v = file.values;
    if (file.count == 4 && v[3] >= 0 && v[3] <= 5) {
        settings.dlss_model.store(static_cast<u32>(v[3]));
    }
    if (file.count >= 1 && v[0] >= 0 && v[0] <= 4) {
        settings.preset.store(static_cast<u32>(v[0]));
    }
    if (file.count >= 2 && v[1] >= 0 && v[1] <= 8) {
        settings.output_res.store(v[1]);
    }
    if (file.count >= 3 && v[2] >= 0 && v[2] <= 5) {
        settings.upscaler.store(static_cast<u32>(v[2]));
    }
}

// Null clears the message. Otherwise the text is interned and published only when it differs from
// the last one, so a repeated problem does not intern again every frame.
void TemporalUpscaler::PublishProblem(const char* text) {
    auto& message = VtSettings::Get().upscaler_message;
    if (text == nullptr) {
        published_problem = nullptr;
        message.store(nullptr);
        return;
    }
    if (published_problem != nullptr && std::strcmp(published_problem, text) == 0) {
        return;
    }
    published_problem = Config::Intern(text);
    message.store(published_problem);
}

// ---- Hooks ----

void TemporalUpscaler::OnSceneColor(ImageId id) {
    scene_color = id;
}

// Remembers an 8-bit RGBA target with the G-buffer depth's size as the scene's picture for the UI;
// it is ignored during the UI phase or without a live G-buffer depth.
void TemporalUpscaler::OnColorTarget(ImageId id) {
    if (ui_active || camera.gbuffer_depth == NullImageId ||
        !texture_cache.IsAlive(camera.gbuffer_depth)) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(id);
    const VideoCore::Image& depth = texture_cache.GetImage(camera.gbuffer_depth);
    // A display buffer is never the scene's 8-bit picture (the display draw of a frame comes
    // before the camera's frame boundary).
    if (image.info.pixel_format == vk::Format::eR8G8B8A8Unorm &&
        !FrameCapture::IsDisplayBuffer(image.info.guest_address) &&
        image.info.width == depth.info.width && image.info.height == depth.info.height) {
        ui_scene_target = id;
    }
}

// A draw may start the UI when its vertex shader matches VT_UI_TRIGGER_VS or a built-in hash, or
// it is full screen, and its target is 8-bit RGBA, not a video-out image, and at least the render
// size but less than 8 pixels larger. With a 1280x720 render, 1287x727 passes and 1288 does not.
bool TemporalUpscaler::UiStartCandidate(u64 vs_hash, const VideoCore::Image& target,
                                        bool full_screen) const {
    static constexpr u64 kBuiltIn[] = {0x09957251, 0x24042a9b, 0x34e8a281, 0x81d336ce, 0xa400228b};
    const bool candidate =
        vs_hash == ui_trigger_vs || full_screen ||
        std::find(std::begin(kBuiltIn), std::end(kBuiltIn), vs_hash) != std::end(kBuiltIn);
    const vk::Format f = target.info.pixel_format;
    const u32 w = target.info.width;
    const u32 h = target.info.height;
    return candidate && (f == vk::Format::eR8G8B8A8Srgb || f == vk::Format::eR8G8B8A8Unorm) &&
           w >= render_width && w < render_width + 8 && h >= render_height &&
           h < render_height + 8 && (target.usage & VideoCore::Image::UsageVideoOut) == 0;
}

// Watches draws for the end of the scene part of the frame and for the start of the UI.
void TemporalUpscaler::OnDraw(u64 vs_hash, ImageId color, ImageId depth, bool full_screen) {
    // Natively rendered scenes: the UI trigger ends the scene part of the frame.
    if (!fixed_render_size || display_mode) {
        if (vs_hash == ui_trigger_vs) {
            scene_done = true;
        }
        return;
    }
    if (color == NullImageId) {
        return;
    }
    // During the UI phase the only thing tracked is a change of depth target on the UI target,
    // which rebuilds the UI resources with that depth's format and prepares the UI depth.
    if (ui_active) {
        // The UI target drawn with another depth target: the native UI depth follows it.
        if (color == ui_target && depth != NullImageId && depth != ui_depth_source) {
            EnsureUiResources(ui_width, ui_height, ui_format,
                              texture_cache.GetImage(depth).info.pixel_format);
            PrepareUiDepth(depth);
            ui_depth_source = depth;
        }
        return;
    }
    const VideoCore::Image& target = texture_cache.GetImage(color);
    if (!UiStartCandidate(vs_hash, target, full_screen) ||
        FrameCapture::IsDisplayBuffer(target.info.guest_address)) {
        return;
    }
    // The scaled run happens only on the remembered scene target; when it leaves the UI phase
    // active the draw is done, otherwise the UI-only path runs.
    if (Active() && CameraReady() && !failed && color == ui_scene_target) {
        RunScaled();
        if (ui_active) {
            return;
        }
    }
    RunUiOnly(color, depth);
}

// Runs after a draw is recorded: FXAA for its pixel shader, and the hudless capture for frame
// generation.
void TemporalUpscaler::OnDrawRecorded(u64 ps_hash, ImageId color) {
    if (color == NullImageId) {
        return;
    }
    // The FXAA shader hash comes from VT_FXAA_PS once per process, defaulting to FxaaHash.
    static const u64 fxaa_ps = [] {
        const char* v = Env("VT_FXAA_PS");
        return v != nullptr && v[0] != '\0' ? Config::ParseHex(v) : FxaaHash;
    }();
    if (VtSettings::Get().anti_aliasing.load(std::memory_order_relaxed) == 1 &&
        ps_hash == fxaa_ps) {
        RunFxaa(color);
    }
    // Only the low 32 bits of the shader hash are compared. Rendering is ended first because the
    // layout transition and capture copy are recorded outside the render pass.
    if (hudless_ps != 0 && hudless_ps == (ps_hash & 0xFFFFFFFFull) && frame_generator &&
        frame_generator->Wanted()) {
        // The draw's target now holds the picture before the UI.
        VideoCore::Image& image = texture_cache.GetImage(color);
        scheduler.EndRendering();
        runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        frame_generator->CaptureHudless(scheduler.CommandBuffer(), image.backing->image.image,
                                        image.info.pixel_format, image.info.width,
                                        image.info.height);
    }
}

// In display mode the post-scene target is remembered and the display pass for it is armed again.
void TemporalUpscaler::OnPostTarget(u64 hash, ImageId image) {
    if (hash == PostSceneHash && display_mode) {
        post_target = image;
        display_pass_done = false;
        display_ready = false;
    }
}

// Runs at most once per post target; in display mode only DLSS reconstructs the frame, and any
// other case resets history.
void TemporalUpscaler::OnDisplayPass() {
    if (!display_mode || display_pass_done || post_target == NullImageId) {
        return;
    }
    display_pass_done = true;
    if (Active() && CameraReady() && UseDlss()) {
        RunDisplay();
        return;
    }
    history_reset = true;
}

// Only the configured dispatch hash or the post-scene hash triggers the scene run, and only once
// per frame, since scene_done is set before the run.
void TemporalUpscaler::OnDispatch(u64 hash) {
    if (hash != upscale_before_cs && hash != PostSceneHash) {
        return;
    }
    if (scene_done || (fixed_render_size && !display_mode)) {
        return;
    }
    // Frame-generation motion is captured even when the upscaler has failed or is inactive, once
    // per frame.
    if (frame_generator && frame_generator->Wanted() && !frame_gen_captured) {
        frame_gen_captured = true;
        CaptureFrameGen();
    }
    scene_done = true;
    if (failed || display_mode) {
        return;
    }
    // A missing or dead scene colour skips this frame and makes the next upscale start without
    // history.
    if (scene_color == NullImageId || !texture_cache.IsAlive(scene_color)) {
        history_reset = true;
        return;
    }
    if (CameraReady() && Active()) {
        Run();
    } else {
        history_reset = true;
    }
}

// ---- The scene run ----

void TemporalUpscaler::CaptureFrameGen() {
    if (camera.gbuffer_depth == NullImageId || !texture_cache.IsAlive(camera.gbuffer_depth)) {
        return;
    }
    VideoCore::Image& depth = texture_cache.GetImage(camera.gbuffer_depth);
    Touch(camera.gbuffer_depth);
    const vk::ImageView depth_view =
        CachedView(depth, depth.info.pixel_format, DepthAspect(depth.info.pixel_format));
    scheduler.EndRendering();
    runtime.Transit(depth, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
    runtime.FlushBarriers();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    const u32 w = depth.info.width;
    const u32 h = depth.info.height;
    const vk::ImageView motion = frame_generator->BeginCapture(cmd, depth_view, w, h);
    if (!motion) {
        return;
    }
    // The frame generator has its own hair mask image, rebuilt when the depth size changes.
    EnsureMaskImage(frame_gen_hair, w, h);
    ImageBarrier(cmd, frame_gen_hair.image.image, Layout::eUndefined, Layout::eGeneral,
                 Stage::eAllCommands, {}, Stage::eComputeShader, AccessBit::eShaderWrite);
    camera.RecordMotion(cmd, depth_view, motion, frame_gen_hair.view, w, h);
    // Zero jitter is reported whenever the upscaler is inactive.
    const std::array<f32, 2> j = Active() ? jitter : std::array<f32, 2>{0.0f, 0.0f};
    frame_generator->EndCapture(cmd, j, CameraReady());
}

// Prints the name of each set validation bit, from bit 0 to bit 63.
void TemporalUpscaler::PrintIssues(const char* what, u64 bits) const {
    std::printf("Upscaler: %s invalid:", what);
    for (u32 i = 0; i < 64; ++i) {
        if ((bits >> i) & 1) {
            std::printf(" %s", ffxVkPortableValidationIssueName(1ull << i));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Makes sure the render- and output-sized images and the FSR 3 context match the request. Returns
// false when the configuration cannot work, and the caller then marks the upscaler failed.
bool TemporalUpscaler::EnsureResources(u32 rw, u32 rh, u32 ow, u32 oh, bool hdr) {
    const s32 upscaler = UpscalerSetting();
    const bool external = UseFsr4() || UseDlss();
    const bool taa = upscaler == 4;
    // TAA works at output pixels, so any render size different from the output fails; the message
    // is printed once per process.
    if (taa && (rw != ow || rh != oh)) {
        // TAA reads its inputs at output pixels; the configuration stays failed until it changes,
        // and the reason is given once.
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) {
            std::printf("TAA: remove VT_RENDER_RES to use native-resolution TAA\n");
            std::fflush(stdout);
        }
        return false;
    }
    // Equal keys with valid resources mean nothing to rebuild; a change in any of the seven fields
    // rebuilds everything.
    const ResourcesKey key{rw, rh, ow, oh, hdr, external, taa};
    if (resources_valid && key == resources_key) {
        return true;
    }
    // The old images are destroyed at once below, so the GPU must be idle first.
    scheduler.Finish();
    ++resource_builds;
    resources_valid = false;
    if (fsr3_context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    resources_key = key;
    // The hdr flag selects the create flags word; the sizes go render first, then output.
    const FfxVkPortableUpscaleCreateInfo create{
        sizeof(FfxVkPortableUpscaleCreateInfo), hdr ? 0x21u : 0u, rw, rh, ow, oh};
    // Only FSR 3.1 needs a context; TAA and the external upscalers skip validation and creation.
    if (!taa && !external) {
        if (const u64 issues = ffxVkPortableValidateUpscaleCreateInfo(&create); issues != 0) {
            PrintIssues("create info", issues);
            return false;
        }
        FfxVkPortableDeviceInfo device{};
        device.structSize = sizeof(device);
        device.instance = static_cast<VkInstance>(instance.GetInstance());
        device.physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
        device.device = static_cast<VkDevice>(instance.GetDevice());
        device.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        device.queue = static_cast<VkQueue>(instance.GetGraphicsQueue());
        device.queueFamilyIndex = instance.GetQueueFamilyIndex();
        device.khrShaderFloat16Int8 = instance.GetVulkan12Features().shaderFloat16 ? 1 : 0;
        device.extSubgroupSizeControl = instance.GetVulkan13Features().subgroupSizeControl ? 1 : 0;
        device.khrSynchronization2 = 1;
        device.upscaleEnabled = 1;
        // On failure the context stays null and no images are made, so the key is set but
        // resources_valid stays false and the next call tries again.
        if (ffxVkPortableUpscaleContextCreate(&device, &create, &fsr3_context) != 0) {
            std::printf("Upscaler: FSR 3 context creation failed\n");
            std::fflush(stdout);
            fsr3_context = nullptr;
            return false;
        }
    }
    using U = vk::ImageUsageFlagBits;
    // Transfer source besides on the motion and the mask: frame dumps and tests read them back.
    MakeImage(motion_image, vk::Format::eR16G16Sfloat, rw, rh,
              U::eTransferSrc | U::eSampled | U::eStorage);
    // Transfer destination besides: an external upscaler may write it by copies.
    MakeImage(output_image, vk::Format::eR16G16B16A16Sfloat, ow, oh,
              U::eTransferSrc | U::eTransferDst | U::eSampled | U::eStorage);
    MakeImage(opaque_image, vk::Format::eR16G16B16A16Sfloat, rw, rh,
              U::eTransferSrc | U::eTransferDst | U::eStorage);
    MakeImage(reactive_image, vk::Format::eR8Unorm, rw, rh,
              U::eTransferSrc | U::eSampled | U::eStorage);
    // The two history images exist only for TAA; for the other upscalers they are left destroyed.
    for (OwnedImage& h : history_images) {
        DestroyImage(h);
        if (taa) {
            MakeImage(h, vk::Format::eR32G32B32A32Sfloat, ow, oh,
                      U::eTransferSrc | U::eSampled | U::eStorage);
        }
    }
    history_index = 0;
    passes.CreatePipelines();
    // The opaque copy and a mask recorded into the old images are gone with them.
    opaque_recorded = false;
    reactive_recorded = false;
    // New images hold no history, so the first run with them resets it.
    history_reset = true;
    resources_valid = true;
    const char* what = hdr ? "HDR scene color" : "tonemapped frame";
    if (taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", rw, rh, ow, oh, what);
    } else if (external) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", rw, rh, ow, oh);
    } else {
        // Only the FSR 3.1 path has a context whose memory use can be reported.
        FfxVkPortableMemoryUsage usage{sizeof(FfxVkPortableMemoryUsage), 0, 0};
        ffxVkPortableUpscaleContextGetMemoryUsage(fsr3_context, &usage);
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", rw, rh, ow, oh, what,
                    static_cast<double>(usage.totalBytes) / 1000000.0);
    }
    std::fflush(stdout);
    return true;
}

void TemporalUpscaler::EnsureHairImage(u32 w, u32 h) {
    EnsureMaskImage(hair_image, w, h);
}

// Rebuilds the R8 mask only when missing or resized, counting each rebuild.
void TemporalUpscaler::EnsureMaskImage(OwnedImage& image, u32 w, u32 h) {
    if (image.view && image.width == w && image.height == h) {
        return;
    }
    // Commands recorded since the last submission may still use the old image.
    RetireImage(image);
    MakeImage(image, vk::Format::eR8Unorm, w, h,
              vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage);
    ++hair_image_builds;
}

// Records camera motion into motion_image and the hair mask at the render size. Both start from
// Undefined because the pass writes them fully; the closing barriers make the writes visible to
// any later stage.
void TemporalUpscaler::RecordHostMotion(vk::CommandBuffer cmd, vk::ImageView depth_view, u32 w,
                                        u32 h) {
    ImageBarrier(cmd, motion_image.image.image, Layout::eUndefined, Layout::eGeneral,
                 Stage::eAllCommands, {}, Stage::eComputeShader, AccessBit::eShaderWrite);
    EnsureHairImage(w, h);
    ImageBarrier(cmd, hair_image.image.image, Layout::eUndefined, Layout::eGeneral,
                 Stage::eAllCommands, {}, Stage::eComputeShader, AccessBit::eShaderWrite);
    camera.RecordMotion(cmd, depth_view, motion_image.view, hair_image.view, w, h);
    for (const vk::Image image : {motion_image.image.image, hair_image.image.image}) {
        ImageBarrier(cmd, image, Layout::eGeneral, Layout::eGeneral, Stage::eComputeShader,
                     AccessBit::eShaderWrite, Stage::eAllCommands, AccessBit::eShaderRead);
    }
}

// The scene run: checks the inputs, sizes the resources, records motion and the reactive mask,
// dispatches one upscaler into output_image, sharpens and merges the result back into the scene
// colour.
void TemporalUpscaler::Run() {
    auto& settings = VtSettings::Get();
    const s32 upscaler = UpscalerSetting();
    // When a profiler exists a timestamp is written under a fixed key, and the key's name is
    // registered on first use.
    if (GpuProfiler* profiler = GpuProfiler::instance_ptr) {
        const u64 key = upscaler == 4 ? 0x7aa0ull : 0xf5a0ull;
        auto& names = profiler->Names();
        if (!names.contains(key)) {
            names.emplace(key, upscaler == 4 ? "upscaler Run (TAA)" : "upscaler Run (FSR)");
        }
        profiler->WriteTimestamp(key);
    }
    VideoCore::Image& color = texture_cache.GetImage(scene_color);
    // The G-buffer depth can die between the hook and this call; history is then reset.
    if (!texture_cache.IsAlive(camera.gbuffer_depth)) {
        history_reset = true;
        return;
    }
    VideoCore::Image& depth = texture_cache.GetImage(camera.gbuffer_depth);
    Touch(scene_color);
    Touch(camera.gbuffer_depth);
    const u32 W = color.info.width;
    const u32 H = color.info.height;
    const bool storage =
        static_cast<bool>(color.backing->image.image_ci.usage & vk::ImageUsageFlagBits::eStorage);
    // The scene colour must be RGBA16F, the same size as the depth and allow storage writes, since
    // the merge writes it. Otherwise the run is skipped silently after one report, without marking
    // the upscaler failed.
    if (color.info.pixel_format != vk::Format::eR16G16B16A16Sfloat || W != depth.info.width ||
        H != depth.info.height || !storage) {
        static bool reported = false;
        if (!reported) {
            reported = true;
            std::printf("Upscaler: scene colour not usable (%s %ux%u, storage %d; depth %ux%u)\n",
                        vk::to_string(color.info.pixel_format).c_str(), W, H, storage ? 1 : 0,
                        depth.info.width, depth.info.height);
            std::fflush(stdout);
        }
        return;
    }
    static bool announced = false;
    if (!announced) {
        announced = true;
        std::printf("Upscaler: anti-aliasing the %ux%u HDR scene (%s)\n", W, H,
                    VtSettings::UpscalerName(upscaler));
        std::fflush(stdout);
    }
    // The reduced scene: its proxies, rasterised at the scene targets' size, are the inputs and
    // the upscale goes from that size to the scene colour's own.
    const bool reduced = ReducedScene(color) && scene_targets->EligibleScene(depth);
    // Without a reduced scene the upscale is 1:1 at the scene colour's size, acting as
    // anti-aliasing only.
    u32 rw = W;
    u32 rh = H;
    if (reduced) {
        const vk::Extent2D size = scene_targets->SceneSize();
        rw = size.width;
        rh = size.height;
    }
    // The scene run always passes HDR input.
    if (!EnsureResources(rw, rh, W, H, true)) {
        failed = true;
        return;
    }
    // The full scene colour, which the merge writes.
    const vk::ImageView scene_view =
        CachedView(color, vk::Format::eR16G16B16A16Sfloat, vk::ImageAspectFlagBits::eColor);
    scheduler.EndRendering();
    SceneInput in_color{color.backing->image.image, scene_view, vk::Format::eR16G16B16A16Sfloat,
                        color.backing->image.image_ci.usage};
    SceneInput in_depth{depth.backing->image.image,
                        {},
                        depth.info.pixel_format,
                        depth.backing->image.image_ci.usage};
    // With a reduced scene the proxies' images and views replace the inputs, read for compute
    // shaders.
    if (reduced) {
        // A proxy is made from its image's create info: the same usage.
        VideoCore::ImageViewInfo color_info{};
        color_info.format = vk::Format::eR16G16B16A16Sfloat;
        const auto c = scene_targets->Read(scene_color, color_info, Stage::eComputeShader,
                                           AccessBit::eShaderRead);
        VideoCore::ImageViewInfo depth_info{};
        depth_info.format = depth.info.pixel_format;
        const auto d = scene_targets->Read(camera.gbuffer_depth, depth_info, Stage::eComputeShader,
                                           AccessBit::eShaderRead);
        in_color.image = c.image;
        in_color.view = c.view;
        in_depth.image = d.image;
        in_depth.view = d.view;
    } else {
        // Otherwise the originals are moved to General for compute reads, and the barriers are
        // flushed before recording on the command buffer.
        in_depth.view =
            CachedView(depth, depth.info.pixel_format, DepthAspect(depth.info.pixel_format));
        runtime.Transit(depth, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
        runtime.Transit(color, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
        runtime.FlushBarriers();
    }
    const vk::ImageView color_view = in_color.view;
    const vk::ImageView depth_view = in_depth.view;
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    // Starting from Undefined discards the old output; each upscaler writes the whole output
    // image.
    ImageBarrier(cmd, output_image.image.image, Layout::eUndefined, Layout::eGeneral,
                 Stage::eAllCommands, {}, Stage::eAllCommands,
                 AccessBit::eShaderRead | AccessBit::eShaderWrite);
    RecordHostMotion(cmd, depth_view, rw, rh);
    // A mask recorded at the scene composite is reused; otherwise one is attempted now, which
    // needs the opaque copy from this frame.
    const bool reactive_valid = reactive_recorded || RecordReactive(color_view);
    const auto now = std::chrono::steady_clock::now();
    // Elapsed time since the previous run, passed through FrameTimeMs before use.
    const f32 elapsed = std::chrono::duration<f32, std::milli>(now - last_run_time).count();
    last_run_time = now;
    const f32 frame_time = Config::FrameTimeMs(elapsed);
    bool taa = false;
    if (upscaler == 4) {
        RecordTaa(cmd, color_view, depth_view);
        taa = true;
    } else if (UseFsr4()) {
        // A failed external upscaler returns without clearing history_reset or marking the frame
        // upscaled, so OnFrameStart resets history for the next frame.
        if (!RecordFsr4(cmd, {in_color.image, color_view, rw, rh},
                        {in_depth.image, depth_view, rw, rh}, rw, rh, W, H, frame_time)) {
            return;
        }
    } else if (UseDlss()) {
        if (!RecordDlss(cmd,
                        {in_color.image, color_view, VK_FORMAT_R16G16B16A16_SFLOAT,
                         VK_IMAGE_ASPECT_COLOR_BIT, rw, rh},
                        {in_depth.image, depth_view, static_cast<VkFormat>(in_depth.format),
                         VK_IMAGE_ASPECT_DEPTH_BIT, rw, rh},
                        rw, rh, W, H, frame_time, true)) {
            return;
        }
    } else if (!RecordFsr3(cmd, in_color, in_depth, rw, rh, W, H, frame_time, reactive_valid)) {
        return;
    }
    // Only a successful dispatch clears the reset request and marks the frame upscaled.
    history_reset = false;
    upscaled_this_frame = true;
    // TAA has its own sharpen step inside RecordTaa, so the extra sharpen is only for the other
    // upscalers.
    if (!taa) {
        ExtraSharpen(cmd, output_image.image.image, false, W, H);
    }
    ImageBarrier(cmd, output_image.image.image, Layout::eGeneral, Layout::eGeneral,
                 Stage::eAllCommands, AccessBit::eShaderRead | AccessBit::eShaderWrite,
                 Stage::eComputeShader, AccessBit::eShaderRead);
    runtime.Transit(color, Layout::eGeneral, Stage::eComputeShader,
                    AccessBit::eShaderRead | AccessBit::eShaderWrite);
    runtime.FlushBarriers();
    const vk::CommandBuffer merge_cmd = scheduler.CommandBuffer();
    const s32 debug_view = settings.debug_view.load();
    u32 mode = 0;
    // Merge mode 1 shows the reactive mask and needs it valid (debug view 1 or mask bit 28); modes
    // 2 and 3 follow debug views 2 and 3; 0 is the plain merge.
    if (reactive_valid && (debug_view == 1 || MaskBit(28))) {
        mode = 1;
    } else if (debug_view == 2) {
        mode = 2;
    } else if (debug_view == 3) {
        mode = 3;
    }
    // Per-object motion is used when the camera provides a view, otherwise the camera motion image
    // is passed in its place.
    const vk::ImageView objects = camera.ObjectMotionView();
    if (!reactive_valid) {
        // The merge reads the mask only in mode 1; its image still needs a defined layout.
        ImageBarrier(merge_cmd, reactive_image.image.image, Layout::eUndefined, Layout::eGeneral,
                     Stage::eAllCommands, {}, Stage::eComputeShader, AccessBit::eShaderRead);
    }
    passes.RecordMerge(merge_cmd, output_image.view, scene_view, reactive_image.view,
                       motion_image.view, objects ? objects : motion_image.view, hair_image.view,
                       mode, W, H);
    // TAA runs can be dumped; a negative frame number means no dump this time.
    if (taa) {
        // Frame dumps of the TAA run (inputs and output, and TAA's history under diagnostics).
        const int frame = DumpFrame();
        if (frame >= 0) {
            MemoryBarrier(merge_cmd, Stage::eComputeShader, AccessBit::eShaderWrite,
                          Stage::eAllCommands, AccessBit::eMemoryRead);
            DumpRun(merge_cmd, frame, {color.backing->image.image, W, H, 8, "input", "rgba16f"},
                    depth, rw, rh, W, H, true);
        }
    }
}

// Fills the parts of the FSR 3.1 dispatch shared by its callers. Unset images keep only their
// structSize, so the reactive and transparency masks count as absent unless filled. Each call
// advances frame_index.
FfxVkPortableUpscaleDispatchInfo TemporalUpscaler::Fsr3Dispatch(vk::CommandBuffer cmd, u32 rw,
                                                                u32 rh, u32 w, u32 h,
                                                                f32 frame_time, bool reactive) {
    auto& settings = VtSettings::Get();
    using U = vk::ImageUsageFlagBits;
    FfxVkPortableUpscaleDispatchInfo d{};
    d.structSize = sizeof(d);
    d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
    d.motionVectors = ffxVkPortableMakeImage(
        motion_image.image.image, VK_FORMAT_R16G16_SFLOAT, rw, rh,
        static_cast<VkImageUsageFlags>(U::eSampled | U::eStorage), VK_IMAGE_ASPECT_COLOR_BIT, 3);
    d.exposure.structSize = sizeof(FfxVkPortableImage);
    d.reactiveMask.structSize = sizeof(FfxVkPortableImage);
    d.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
    if (reactive) {
        d.reactiveMask =
            ffxVkPortableMakeImage(reactive_image.image.image, VK_FORMAT_R8_UNORM, rw, rh,
                                   static_cast<VkImageUsageFlags>(U::eSampled | U::eStorage),
                                   VK_IMAGE_ASPECT_COLOR_BIT, 3);
    }
    // Bit 26 of the disabled mask flips the jitter sign.
    const f32 s = MaskBit(26) ? -1.0f : 1.0f;
    d.jitterOffset[0] = jitter[0] * s;
    d.jitterOffset[1] = jitter[1] * s;
    d.motionVectorScale[0] = 1.0f;
    d.motionVectorScale[1] = 1.0f;
    d.renderSize = {rw, rh};
    d.outputSize = {w, h};
    d.frameTimeDelta = frame_time;
    d.preExposure = 1.0f;
    d.cameraNear = camera.Near();
    // The far plane depends on whether the camera runs in velocity mode.
    d.cameraFar = camera.velocity_mode ? 10000.0f : 3000.0f;
    d.cameraFovAngleVertical = camera.VerticalFov();
    d.viewSpaceToMetersFactor = 1.0f;
    // Sharpness is capped at 1 here; ExtraSharpen applies the part above 1.
    d.sharpness = std::min(1.0f, settings.sharpness.load());
    d.enableSharpening = settings.sharpen.load() ? 1 : 0;
    d.reset = history_reset ? 1 : 0;
    d.frameIndex = frame_index++;
    return d;
}

// Records one FSR 3.1 dispatch; every image is described in state 3, the General layout.
bool TemporalUpscaler::RecordFsr3(vk::CommandBuffer cmd, const SceneInput& color,
                                  const SceneInput& depth, u32 rw, u32 rh, u32 w, u32 h,
                                  f32 frame_time, bool reactive_valid) {
    using U = vk::ImageUsageFlagBits;
    // The inputs are in the General layout: state 3 (unordered access) says so.
    FfxVkPortableUpscaleDispatchInfo d =
        Fsr3Dispatch(cmd, rw, rh, w, h, frame_time, reactive_valid);
    d.color = ffxVkPortableMakeImage(color.image, static_cast<VkFormat>(color.format), rw, rh,
                                     static_cast<VkImageUsageFlags>(color.usage),
                                     VK_IMAGE_ASPECT_COLOR_BIT, 3);
    d.depth = ffxVkPortableMakeImage(depth.image, static_cast<VkFormat>(depth.format), rw, rh,
                                     static_cast<VkImageUsageFlags>(depth.usage),
                                     VK_IMAGE_ASPECT_DEPTH_BIT, 3);
    // The hair mask is given as the transparency and composition mask only when it is active.
    if (HairMaskActive()) {
        d.transparencyAndCompositionMask =
            ffxVkPortableMakeImage(hair_image.image.image, VK_FORMAT_R8_UNORM, rw, rh,
                                   static_cast<VkImageUsageFlags>(U::eSampled | U::eStorage),
                                   VK_IMAGE_ASPECT_COLOR_BIT, 3);
    }
    d.output = ffxVkPortableMakeImage(
        output_image.image.image, VK_FORMAT_R16G16B16A16_SFLOAT, w, h,
        static_cast<VkImageUsageFlags>(U::eTransferSrc | U::eSampled | U::eStorage),
        VK_IMAGE_ASPECT_COLOR_BIT, 3);
    const FfxVkPortableUpscaleCreateInfo create{
        sizeof(FfxVkPortableUpscaleCreateInfo), 0x21u, rw, rh, w, h};
    // A dispatch that fails validation marks the upscaler failed; the issue list is printed once
    // per process.
    if (const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &d); issues != 0) {
        static bool reported = false;
        if (!reported) {
            reported = true;
            PrintIssues("dispatch", issues);
        }
        failed = true;
        return false;
    }
    // Per-dispatch objects live until their tick completes.
    ffxVkPortableUpscaleContextRetireFrames(fsr3_context, scheduler.GpuTick());
    ffxVkPortableUpscaleContextBeginFrame(fsr3_context, scheduler.CurrentTick());
    if (ffxVkPortableUpscaleContextRecordDispatch(fsr3_context, &d) != 0) {
        std::printf("Upscaler: FSR 3 dispatch failed\n");
        std::fflush(stdout);
        failed = true;
        return false;
    }
    return true;
}

// Fills an FSR 4 frame and records it. A fatal failure stores setting 1 so the next frames use FSR
// 3.1; a non-fatal failure only skips this frame.
bool TemporalUpscaler::RecordFsr4(vk::CommandBuffer cmd, const Fsr4Upscaler::Image& color,
                                  const Fsr4Upscaler::Image& depth, u32 rw, u32 rh, u32 w, u32 h,
                                  f32 frame_time) {
    auto& settings = VtSettings::Get();
    Fsr4Upscaler::Frame f;
    f.command_buffer = cmd;
    f.color = color;
    f.depth = depth;
    f.motion = {motion_image.image.image, motion_image.view, rw, rh};
    f.output = {output_image.image.image, output_image.view, w, h};
    f.render_width = rw;
    f.render_height = rh;
    // last_preset holds the preset OnFrameStart read this frame.
    f.preset = last_preset;
    // The sign is -1 when exactly one of the invert setting and mask bit 26 is set: invert on with
    // the bit clear gives -1, both on give +1.
    const f32 s = settings.fsr4_invert_jitter.load() != MaskBit(26) ? -1.0f : 1.0f;
    f.jitter[0] = jitter[0] * s;
    f.jitter[1] = jitter[1] * s;
    f.frame_time = frame_time;
    f.camera_near = camera.Near();
    f.camera_far = 3000.0f;
    f.fov = camera.VerticalFov();
    f.sharpness = std::min(1.0f, settings.sharpness.load());
    f.sharpen = settings.sharpen.load();
    f.reset = history_reset;
    f.auto_exposure = settings.fsr4_auto_exposure.load();
    const bool ok = fsr4->Record(f);
    // The problem text is published after every record, cleared when FSR 4 reports none;
    // PublishProblem drops repeats.
    PublishProblem(fsr4->Problem());
    if (!ok && fsr4->Fatal()) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        std::fflush(stdout);
        settings.upscaler.store(1);
        fsr4_failed = true;
        history_reset = true;
    }
    return ok;
}

// Records DLSS, creating the feature when the sizes, quality, HDR or model differ from the one
// held. Every failure path, including a missing wrapper, switches the setting to FSR 3.1 and
// remembers the model that failed.
bool TemporalUpscaler::RecordDlss(vk::CommandBuffer cmd, const Dlss::Resource& colour,
                                  const Dlss::Resource& depth, u32 rw, u32 rh, u32 w, u32 h,
                                  f32 frame_time, bool hdr) {
    auto& settings = VtSettings::Get();
    // The model index is clamped to 0..5 before indexing DlssModels; choosing a model other than
    // the failed one clears the failure.
    const s32 model = std::clamp<s32>(static_cast<s32>(settings.dlss_model.load()), 0, 5);
    if (dlss_failed && model != dlss_failed_model) {
        dlss_failed = false;
    }
    if (dlss != nullptr) {
        const Dlss::FeatureDesc desc{
            rw,
            rh,
            w,
            h,
            Dlss::QualityForScale(static_cast<f32>(w) / static_cast<f32>(rw)),
            hdr,
            static_cast<u32>(VtSettings::DlssModels[static_cast<std::size_t>(model)])};
        bool ok = true;
        // Submitted work may still use the old feature, so the code waits for it before releasing;
        // a new feature has no history.
        if (!dlss->HasFeature(desc)) {
            scheduler.WaitSubmitted();
            dlss->ReleaseFeature();
            ok = dlss->CreateFeature(static_cast<VkCommandBuffer>(cmd), desc);
            history_reset = true;
        }
        if (ok) {
            const f32 s = MaskBit(26) ? -1.0f : 1.0f;
            Dlss::Frame frame{};
            frame.color = colour;
            frame.depth = depth;
            frame.motion = {motion_image.image.image,
                            motion_image.view,
                            VK_FORMAT_R16G16_SFLOAT,
                            VK_IMAGE_ASPECT_COLOR_BIT,
                            rw,
                            rh};
            frame.output = {output_image.image.image,
                            output_image.view,
                            VK_FORMAT_R16G16B16A16_SFLOAT,
                            VK_IMAGE_ASPECT_COLOR_BIT,
                            w,
                            h};
            frame.jitter_x = jitter[0] * s;
            frame.jitter_y = jitter[1] * s;
            frame.reset = history_reset;
            frame.frame_time_ms = frame_time;
            // Sharpness is 0 when sharpening is off, otherwise capped at 1.
            frame.sharpness =
                settings.sharpen.load() ? std::min(1.0f, settings.sharpness.load()) : 0.0f;
            // The same conditions as HairMaskActive decide whether a hair mask is passed.
            if (settings.hair_aa.load(std::memory_order_relaxed) && camera.HairMaskEnabled() &&
                hair_image.view) {
                frame.hair_mask = {hair_image.image.image,
                                   hair_image.view,
                                   VK_FORMAT_R8_UNORM,
                                   VK_IMAGE_ASPECT_COLOR_BIT,
                                   rw,
                                   rh};
            }
            if (dlss->Evaluate(static_cast<VkCommandBuffer>(cmd), frame)) {
                return true;
            }
        }
    }
    std::printf("Upscaler: DLSS failed; falling back to FSR 3.1\n");
    std::fflush(stdout);
    settings.upscaler.store(1);
    dlss_failed = true;
    dlss_failed_model = model;
    history_reset = true;
    return false;
}

// ---- TAA and sharpening ----

void TemporalUpscaler::RecordTaa(vk::CommandBuffer cmd, vk::ImageView color, vk::ImageView depth) {
    auto& settings = VtSettings::Get();
    MemoryBarrier(cmd, Stage::eAllCommands,
                  AccessBit::eShaderStorageWrite | AccessBit::eMemoryWrite, Stage::eComputeShader,
                  AccessBit::eShaderSampledRead | AccessBit::eShaderStorageWrite);
    // On a reset the histories move from Undefined, discarding their contents.
    for (OwnedImage& h : history_images) {
        ImageBarrier(
            cmd, h.image.image, history_reset ? Layout::eUndefined : Layout::eGeneral,
            Layout::eGeneral, Stage::eAllCommands,
            AccessBit::eShaderStorageWrite | AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
            Stage::eComputeShader, AccessBit::eShaderSampledRead | AccessBit::eShaderStorageWrite);
    }
    // The diagnostic image (the opaque copy) is written only with diagnostics on.
    ImageBarrier(cmd, opaque_image.image.image, Layout::eUndefined, Layout::eGeneral,
                 Stage::eAllCommands, {}, Stage::eComputeShader, AccessBit::eShaderStorageWrite);
    u32 diagnostic = 0;
    // Read on every call: any set value gives a diagnostic level clamped to 1..3, so a non-numeric
    // value becomes 1.
    if (const char* v = Env("VT_TAA_DIAGNOSTICS")) {
        diagnostic = static_cast<u32>(std::clamp(std::atoi(v), 1, 3));
    }
    // Read once per process; strtoul with base 0 accepts decimal, hex and octal.
    static const u32 variant = [] {
        const char* v = Env("VT_TAA_VARIANT");
        return v != nullptr && v[0] != '\0' ? static_cast<u32>(std::strtoul(v, nullptr, 0)) : 0u;
    }();
    UpscalerPasses::TaaParams params;
    params.jitter = jitter;
    params.reset_history = history_reset ? 1 : 0;
    // The mode word combines the diagnostic level, the disabled mask, whether taa_mode is 1 and
    // the variant.
    params.pad =
        Config::TaaModeWord(diagnostic, DisabledMask(), settings.taa_mode.load() == 1, variant);
    const CameraMotion::DepthParameters depth_params = camera.TaaDepthParameters();
    params.proj = depth_params.projection;
    params.prev_proj = depth_params.previous_projection;
    params.previous_z = depth_params.reproject_z;
    static std::atomic<u32> diagnostic_lines{0};
    // At most 16 diagnostic lines are printed.
    if (diagnostic != 0 && diagnostic_lines.load() < 16) {
        diagnostic_lines.store(diagnostic_lines.load() + 1);
        std::printf("TAA diagnostic: reset=%u jitter=%.6f,%.6f mode=%u\n", params.reset_history,
                    static_cast<double>(jitter[0]), static_cast<double>(jitter[1]), params.pad);
        std::fflush(stdout);
    }
    const u32 w = resources_key.output_w;
    const u32 h = resources_key.output_h;
    passes.RecordTaa(cmd,
                     {color, depth, motion_image.view, history_images[1 - history_index].view,
                      output_image.view, history_images[history_index].view, opaque_image.view,
                      hair_image.view},
                     params, w, h);
    // The sharpen pass reads the history just written and writes the output; it is skipped under
    // diagnostics and at zero strength, which is clamped to 0..2.
    const f32 strength = std::clamp(settings.sharpness.load(), 0.0f, 2.0f);
    if (settings.sharpen.load() && strength > 0.0f && diagnostic == 0) {
        MemoryBarrier(cmd, Stage::eComputeShader, AccessBit::eShaderStorageWrite,
                      Stage::eComputeShader,
                      AccessBit::eShaderStorageRead | AccessBit::eShaderStorageWrite);
        passes.RecordSharpen(cmd, false, history_images[history_index].view, output_image.view,
                             strength, w, h);
    }
    history_index = 1 - history_index;
}

// Sharpens an image a second time by the part of sharpness above 1: 1.5 gives 0.5, while 1.0 or
// less and any negative value do nothing. The image is copied and the pass reads the copy while
// writing the image.
void TemporalUpscaler::ExtraSharpen(vk::CommandBuffer cmd, vk::Image image, bool ldr, u32 w,
                                    u32 h) {
    auto& settings = VtSettings::Get();
    const f32 sharpness = settings.sharpness.load();
    const f32 extra = sharpness < 0.0f ? -1.0f : std::min(sharpness, 2.0f) - 1.0f;
    if (!settings.sharpen.load() || extra <= 0.0f) {
        return;
    }
    using U = vk::ImageUsageFlagBits;
    // The float copy is rebuilt whenever the size differs, retired since recorded commands may
    // still read it.
    if (sharpen_copy.width != w || sharpen_copy.height != h) {
        // Commands recorded since the last submission may still read the old copy.
        RetireImage(sharpen_copy);
        MakeImage(sharpen_copy, vk::Format::eR32G32B32A32Sfloat, w, h,
                  U::eTransferDst | U::eStorage);
    }
    // An 8-bit image (the UI image of the scaled road, made in the game's R8G8B8A8_UNORM format)
    // is written through its own 8-bit view.
    vk::ImageView target = output_image.view;
    // The 8-bit view is made on the first LDR call with a storage usage restriction and reused on
    // later calls.
    if (ldr) {
        if (!ldr_view) {
            const vk::ImageViewUsageCreateInfo usage{.usage = U::eStorage};
            auto [r, view] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
                .pNext = &usage,
                .image = image,
                .viewType = vk::ImageViewType::e2D,
                .format = vk::Format::eR8G8B8A8Unorm,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            });
            Check(r);
            ldr_view = view;
        }
        target = ldr_view;
    }
    // The image must be in General on entry; it is read by the blit, then written by the sharpen
    // pass.
    ImageBarrier(cmd, image, Layout::eGeneral, Layout::eGeneral, Stage::eAllCommands,
                 AccessBit::eMemoryRead | AccessBit::eMemoryWrite, Stage::eBlit,
                 AccessBit::eTransferRead);
    ImageBarrier(cmd, sharpen_copy.image.image, Layout::eUndefined, Layout::eGeneral,
                 Stage::eAllCommands, AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                 Stage::eBlit, AccessBit::eTransferWrite);
    const vk::Offset3D corner{static_cast<s32>(w), static_cast<s32>(h), 1};
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    // Formats of different sizes cannot be copied; a blit converts to 32-bit floats.
    const vk::ImageBlit region{
        .srcSubresource = layers,
        .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, corner},
        .dstSubresource = layers,
        .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, corner},
    };
    cmd.blitImage(image, Layout::eGeneral, sharpen_copy.image.image, Layout::eGeneral, region,
                  vk::Filter::eNearest);
    ImageBarrier(cmd, sharpen_copy.image.image, Layout::eGeneral, Layout::eGeneral, Stage::eBlit,
                 AccessBit::eTransferWrite, Stage::eComputeShader, AccessBit::eShaderStorageRead);
    ImageBarrier(cmd, image, Layout::eGeneral, Layout::eGeneral, Stage::eBlit,
                 AccessBit::eTransferRead, Stage::eComputeShader, AccessBit::eShaderStorageWrite);
    passes.RecordSharpen(cmd, ldr, sharpen_copy.view, target, extra, w, h);
    // Makes the sharpened image visible to any later stage.
    ImageBarrier(cmd, image, Layout::eGeneral, Layout::eGeneral, Stage::eComputeShader,
                 AccessBit::eShaderStorageWrite, Stage::eAllCommands,
                 AccessBit::eMemoryRead | AccessBit::eMemoryWrite);
}

// ---- Reactive mask ----

TemporalUpscaler::Region TemporalUpscaler::SceneRegion(const VideoCore::Image& s) const {
    Region r{ReducedScene(s), s.info.width, s.info.height};
    if (r.reduced) {
        const vk::Extent2D size = scene_targets->SceneSize();
        r.width = size.width;
        r.height = size.height;
    } else if (Scaled()) {
        const auto size = SceneSize(r.width, r.height);
        r.width = size[0];
        r.height = size[1];
    }
    return r;
}

// Before the first blended draw of the scene, copies the opaque scene into opaque_image for the
// reactive mask. This happens at most once per frame and only when the reactive mask is wanted.
void TemporalUpscaler::OnBlendedSceneDraw() {
    if (opaque_copied || scene_color == NullImageId) {
        return;
    }
    if (!Active() || !ReactiveOn()) {
        return;
    }
    opaque_copied = true;
    VideoCore::Image& s = texture_cache.GetImage(scene_color);
    const auto [reduced, rw, rh] = SceneRegion(s);
    // The copy needs an RGBA16F scene that can be a transfer source; otherwise the mask is never
    // recorded this frame.
    if (s.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(s.backing->image.image_ci.usage & vk::ImageUsageFlagBits::eTransferSrc)) {
        return;
    }
    const u32 ow = Scaled() ? output_width : s.info.width;
    const u32 oh = Scaled() ? output_height : s.info.height;
    // The resources are made here if this is the first hook of the frame to need them; only the
    // native path passes HDR input.
    if (!EnsureResources(rw, rh, ow, oh, !Scaled())) {
        failed = true;
        return;
    }
    scheduler.EndRendering();
    vk::Image source{};
    Layout layout = Layout::eGeneral;
    if (reduced) {
        VideoCore::ImageViewInfo info{};
        info.format = s.info.pixel_format;
        const auto proxy =
            scene_targets->Read(scene_color, info, Stage::eCopy, AccessBit::eTransferRead);
        source = proxy.image;
        layout = proxy.layout;
    } else {
        runtime.Transit(s, Layout::eTransferSrcOptimal, Stage::eCopy, AccessBit::eTransferRead);
        runtime.FlushBarriers();
        source = s.backing->image.image;
        layout = Layout::eTransferSrcOptimal;
    }
    // A proxy read with no image leaves opaque_recorded false.
    if (!source) {
        return;
    }
    // The copy is recorded through the scheduler with captured handles, so the lambda does not
    // depend on this object's later state.
    scheduler.Record([source, layout, opaque = opaque_image.image.image, rw = rw,
                      rh = rh](vk::CommandBuffer cmd) {
        ImageBarrier(cmd, opaque, Layout::eUndefined, Layout::eGeneral, Stage::eComputeShader, {},
                     Stage::eCopy, AccessBit::eTransferWrite);
        const vk::ImageCopy region{.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .extent = {rw, rh, 1}};
        cmd.copyImage(source, layout, opaque, Layout::eGeneral, region);
        ImageBarrier(cmd, opaque, Layout::eGeneral, Layout::eGeneral, Stage::eCopy,
                     AccessBit::eTransferWrite, Stage::eComputeShader, AccessBit::eShaderRead);
    });
    opaque_recorded = true;
}

// At the scene composite, records the reactive mask from the opaque copy and the composited scene,
// once per frame. The scene region must match the render size the resources were built for.
void TemporalUpscaler::OnSceneComposite() {
    if (!opaque_recorded || reactive_recorded || failed || !ReactiveOn() ||
        scene_color == NullImageId) {
        return;
    }
    VideoCore::Image& s = texture_cache.GetImage(scene_color);
    const auto [reduced, rw, rh] = SceneRegion(s);
    if (rw != resources_key.render_w || rh != resources_key.render_h ||
        !(s.backing->image.image_ci.usage & vk::ImageUsageFlagBits::eStorage)) {
        return;
    }
    scheduler.EndRendering();
    if (reduced) {
        VideoCore::ImageViewInfo info{};
        info.format = s.info.pixel_format;
        const auto proxy =
            scene_targets->Read(scene_color, info, Stage::eComputeShader, AccessBit::eShaderRead);
        reactive_recorded = RecordReactive(proxy.view);
        return;
    }
    // A temporary view on the scene colour is made for the pass and destroyed by a deferred
    // operation once the recorded work has run.
    auto [r, view] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = s.backing->image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR16G16B16A16Sfloat,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    Check(r);
    runtime.Transit(s, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderRead);
    runtime.FlushBarriers();
    reactive_recorded = RecordReactive(view);
    scheduler.DeferOperation(
        [device = instance.GetDevice(), view = view] { device.destroyImageView(view); });
}

// Returns true when the mask pass was recorded, which makes the mask valid for this frame's
// dispatch; it needs the opaque copy and the reactive mask enabled.
bool TemporalUpscaler::RecordReactive(vk::ImageView scene) {
    if (!opaque_recorded || !ReactiveOn()) {
        return false;
    }
    auto& settings = VtSettings::Get();
    const u32 w = resources_key.render_w;
    const u32 h = resources_key.render_h;
    const UpscalerPasses::ReactiveParams params{settings.reactive_scale.load(),
                                                settings.reactive_max.load(),
                                                settings.reactive_threshold.load()};
    // The recorded lambda captures this to reach the passes, and copies the image handles and
    // parameters at this point.
    scheduler.Record([this, scene, w, h, params, reactive = reactive_image.image.image,
                      opaque = opaque_image.view,
                      reactive_view = reactive_image.view](vk::CommandBuffer cmd) {
        ImageBarrier(cmd, reactive, Layout::eUndefined, Layout::eGeneral, Stage::eAllCommands, {},
                     Stage::eComputeShader, AccessBit::eShaderWrite);
        passes.RecordReactive(cmd, opaque, scene, reactive_view, params, w, h);
        ImageBarrier(cmd, reactive, Layout::eGeneral, Layout::eGeneral, Stage::eComputeShader,
                     AccessBit::eShaderWrite, Stage::eAllCommands, AccessBit::eShaderRead);
    });
    return true;
}

// ---- FXAA ----

bool TemporalUpscaler::EnsureFxaa(u32 w, u32 h) {
    if (passes.CreateFxaa()) {
        std::printf("Anti-aliasing: FXAA 3.11 ready\n");
        std::fflush(stdout);
    }
    if (fxaa_source.view && fxaa_source.width == w && fxaa_source.height == h) {
        return true;
    }
    // Commands recorded since the last submission may still use the old image.
    RetireImage(fxaa_source);
    MakeImage(fxaa_source, vk::Format::eR8G8B8A8Unorm, w, h,
              vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled);
    return true;
}

// Applies FXAA to an 8-bit display buffer in place: the buffer is copied into fxaa_source, which
// the pass samples, and the result is written back through a storage view.
void TemporalUpscaler::RunFxaa(ImageId slot) {
    VideoCore::Image& t = texture_cache.GetImage(slot);
    const u32 w = t.info.width;
    const u32 h = t.info.height;
    const vk::Format f = t.info.pixel_format;
    // Only 8-bit RGBA buffers larger than 15 pixels on each side with storage usage qualify.
    if ((f != vk::Format::eR8G8B8A8Srgb && f != vk::Format::eR8G8B8A8Unorm) || w <= 15 || h <= 15 ||
        !(t.backing->image.image_ci.usage & vk::ImageUsageFlagBits::eStorage) ||
        !EnsureFxaa(w, h)) {
        return;
    }
    scheduler.EndRendering();
    runtime.Transit(t, Layout::eTransferSrcOptimal, Stage::eCopy, AccessBit::eTransferRead);
    runtime.FlushBarriers();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    ImageBarrier(cmd, fxaa_source.image.image, Layout::eUndefined, Layout::eTransferDstOptimal,
                 Stage::eAllCommands, AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
                 Stage::eCopy, AccessBit::eTransferWrite);
    const vk::ImageCopy region{.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                               .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                               .extent = {w, h, 1}};
    cmd.copyImage(t.backing->image.image, Layout::eTransferSrcOptimal, fxaa_source.image.image,
                  Layout::eTransferDstOptimal, region);
    ImageBarrier(cmd, fxaa_source.image.image, Layout::eTransferDstOptimal,
                 Layout::eShaderReadOnlyOptimal, Stage::eCopy, AccessBit::eTransferWrite,
                 Stage::eComputeShader, AccessBit::eShaderSampledRead);
    runtime.Transit(t, Layout::eGeneral, Stage::eComputeShader, AccessBit::eShaderStorageWrite);
    runtime.FlushBarriers();
    // The storage view is UNORM even for an sRGB buffer, so the pass writes the stored bytes.
    const vk::ImageView storage =
        CachedView(t, vk::Format::eR8G8B8A8Unorm, vk::ImageAspectFlagBits::eColor);
    // Fixed parameters, made once.
    static const UpscalerPasses::FxaaParams params{0.75f, 0.125f, 0.0312f};
    passes.RecordFxaa(scheduler.CommandBuffer(), fxaa_source.view, storage, params, w, h);
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::printf("Anti-aliasing: FXAA on the %ux%u %s display buffer, before the HUD\n", w, h,
                    f == vk::Format::eR8G8B8A8Srgb ? "R8G8B8A8Srgb" : "R8G8B8A8Unorm");
        std::fflush(stdout);
    }
}

// Returns null unless the camera hooks are a CameraMotion, since the upscaler needs its motion and
// depth data.
std::unique_ptr<UpscalerHooks> MakeTemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                                                    VideoCore::RasterTextureCache& texture_cache,
                                                    Runtime& runtime, CameraHooks* camera,
                                                    RasterSceneTargets* scene_targets) {
    auto* motion = dynamic_cast<CameraMotion*>(camera);
    if (motion == nullptr) {
        return nullptr;
    }
    return std::make_unique<TemporalUpscaler>(instance, scheduler, texture_cache, runtime, *motion,
                                              scene_targets);
}

} // namespace Vulkan
