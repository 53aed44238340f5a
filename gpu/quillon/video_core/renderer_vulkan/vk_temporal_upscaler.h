#pragma once

// The temporal upscaler: watches what the rasterizer records to find the game's HDR scene colour
// and the compute dispatch that follows it (the scene point), and there replaces the scene colour
// by its anti-aliased reconstruction (TAA at the native size, or FSR 3.1), with the camera motion
// vectors, a reactive mask from the transparent draws and an optional sharpen step; it also runs
// FXAA on the game's 8-bit picture on request. It owns the per-frame choice of upscaler, output
// and render size, the live presets and the sub-pixel jitter the rasterizer applies to the scene
// draws.
//
// Threads: every hook, the frame start and the queries run on the rasterizer's recording side,
// one call at a time, recording into the scheduler's current command buffer. The settings are
// read and written through their atomic fields (the in-game menu uses them on the presentation
// thread); texts published to the settings are interned copies that are never rewritten.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"
#include "video_core/renderer_vulkan/fsr4/vk_fsr4_upscaler.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_rasterizer_services.h"
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

class CameraMotion;
class FrameGenerator;
class Instance;
class Runtime;
class Scheduler;

class TemporalUpscaler final : public UpscalerHooks {
public:
    /// One image of a dump: in the General layout when the dump is recorded.
    struct DumpImage {
        vk::Image image{};
        u32 width = 0;
        u32 height = 0;
        u32 bytes_per_pixel = 0;
        const char* name = "";
        const char* format = "";
        vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    };

    /// A view of an image of the scaled road in one format and swizzle.
    struct MirrorView {
        vk::Format format{};
        vk::ComponentMapping mapping{};
        vk::ImageView view{};
    };
    /// The host image that stands in for one video-out display buffer.
    struct DisplayImage {
        VideoCore::UniqueImage image;
        std::vector<MirrorView> mirrors;
        vk::Format format{};
        u32 width = 0;
        u32 height = 0;
        /// The image was the target of this frame's display draws.
        bool written = false;
    };
    /// What the presenter shows in place of a display buffer.
    struct Display {
        vk::Image image{};
        vk::Format format{};
        u32 width = 0;
        u32 height = 0;
    };

    /// The scene point's built-in draw hash (a full-screen post-processing draw).
    static constexpr u64 PostSceneHash = 0x3371ae8d;
    /// The FXAA draw's built-in pixel-shader hash.
    static constexpr u64 FxaaHash = 0x479d972ec0dcacc6;

    TemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                     VideoCore::RasterTextureCache& texture_cache, Runtime& runtime,
                     CameraMotion& camera, RasterSceneTargets* scene_targets);
    ~TemporalUpscaler() override;

    TemporalUpscaler(const TemporalUpscaler&) = delete;
    TemporalUpscaler& operator=(const TemporalUpscaler&) = delete;

    // Hooks of the rasterizer.
    bool RasterScaling() const override;
    f32 SceneMipBias() const override;
    bool RedirectColor(VideoCore::ImageId id, const VideoCore::ImageViewInfo& view,
                       Target& target) override;
    bool RedirectDepth(VideoCore::ImageId id, Target& target) override;
    void RedirectSampled(VideoCore::ImageId id, const VideoCore::ImageViewInfo& view,
                         vk::ImageView& image_view, vk::ImageLayout& layout) override;
    bool RedirectsSampled(VideoCore::ImageId id) const override;
    void OnDraw(u64 vs_hash, VideoCore::ImageId color, VideoCore::ImageId depth,
                bool full_screen) override;
    void OnDrawRecorded(u64 ps_hash, VideoCore::ImageId color) override;
    void OnDispatch(u64 hash) override;
    void OnPostTarget(u64 hash, VideoCore::ImageId image) override;
    void OnDisplayPass() override;
    bool OnFrameStart() override;
    void PollPresetFile() override;
    void OnColorTarget(VideoCore::ImageId id) override;
    void OnSceneColor(VideoCore::ImageId id) override;
    void OnBlendedSceneDraw() override;
    void OnSceneComposite() override;

    // Queries.
    bool Active() const;
    bool UseFsr4() const;
    bool UseDlss() const;
    bool ReactiveOn() const;
    bool HairMaskActive() const;
    bool ReducedScene(const VideoCore::Image& image) const;
    bool Scaled() const;
    /// A draw of this vertex-shader hash into this target may start the UI (size window of the
    /// render size, 8-bit colour, not a display buffer; the caller checks the last).
    bool UiStartCandidate(u64 vs_hash, const VideoCore::Image& target, bool full_screen) const;
    /// The scene size rule of the reduced passes.
    std::array<u32, 2> SceneSize(u32 width, u32 height) const;
    /// A cached 2D view of level 0, layer 0 (six entries, least recently used replaced).
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format,
                             vk::ImageAspectFlags aspect);

    // The scene run and its parts.
    /// Records the frame-generation inputs (depth copy and motion vectors) at the scene point.
    void CaptureFrameGen();
    void Run();
    bool EnsureResources(u32 render_w, u32 render_h, u32 output_w, u32 output_h, bool hdr);
    /// The upscale's hair mask at w x h (the render size).
    void EnsureHairImage(u32 w, u32 h);
    /// The host motion vectors and hair mask at w x h from the G-buffer depth, readable by all
    /// later commands once recorded.
    void RecordHostMotion(vk::CommandBuffer cmd, vk::ImageView depth_view, u32 w, u32 h);
    void RecordTaa(vk::CommandBuffer cmd, vk::ImageView color, vk::ImageView depth);
    void ExtraSharpen(vk::CommandBuffer cmd, vk::Image image, bool ldr, u32 width, u32 height);
    bool RecordReactive(vk::ImageView scene);
    void RunFxaa(VideoCore::ImageId slot);

    // The scaled road (fixed render size): the scene rebuilt at the output size when the UI
    // starts, the UI drawn at the output size, the game's display copy into host images.
    void RunScaled();
    void RunUiOnly(VideoCore::ImageId colour, VideoCore::ImageId depth);
    void EnsureUiResources(u32 width, u32 height, vk::Format colour, vk::Format depth);
    void PrepareUiDepth(VideoCore::ImageId depth);
    /// The host image shown for the display buffer at `address` (the presenter's frame
    /// preparation at a flip, in order with the rasterizer's recording into the same
    /// scheduler); false when the game's own buffer is to be shown.
    bool DisplayOverride(u64 address, Display& display);
    /// Present dumps (VT_PRESENT_DUMP_TRIGGER, VT_PRESENT_DUMP_COUNT): the shown host image of
    /// this and the next frames, counted for the life of the process. Under the display lock.
    void PresentDump(const Display& display);
    // Display mode: the tonemapped frame rebuilt at the display size.
    void RunDisplay();
    void EnsureDisplayImage(u32 width, u32 height);
    /// The device's blit support of a depth format, both ways.
    bool DepthBlit(vk::Format format) const;
    /// The UI image and the UI depth image (tests read them back).
    vk::Image UiImage() const {
        return ui_image.image;
    }
    vk::Image UiDepthImage() const {
        return ui_depth_image.image;
    }
    /// Display mode's reconstruction (tests read it back).
    vk::Image DisplayModeImage() const {
        return display_image.image;
    }
    /// The upscale's output at the output size (tests read it back).
    vk::Image OutputImage() const {
        return output_image.image.image;
    }
    /// The reactive mask and its size (tests read it back).
    vk::Image ReactiveImage() const {
        return reactive_image.image.image;
    }

    // Dumps (VT_DUMP_TRIGGER): the index of the frame to dump now, or -1; and the recording of
    // the copies with their file writes once the GPU is done.
    static int DumpFrame();
    static void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd,
                           int frame, const std::vector<DumpImage>& images);

    /// The dumps of one upscale run: the game's colour (`input`), the motion, the output, the
    /// depth, TAA's history under diagnostics, and the object motion when it was drawn at the
    /// render size this frame. Every image is in the General layout.
    void DumpRun(vk::CommandBuffer cmd, int frame, const DumpImage& input,
                 const VideoCore::Image& depth, u32 rw, u32 rh, u32 ow, u32 oh, bool taa);

    /// Publishes a problem text to the settings (null clears it) as an interned copy that is
    /// never rewritten, so that the menu may read it on another thread at any time.
    void PublishProblem(const char* text);

    /// The device can run FSR 4 (seven features and one extension, absent on lavapipe).
    bool Fsr4Capable() const {
        return fsr4_capable;
    }

    // State of the Part's tables (read by the rasterizer and tests).
    bool failed = false;
    u64 upscale_before_cs = 0x1cab45a130f56891ull;
    u64 hudless_ps = 0;
    u64 ui_trigger_vs = 0x34e8a281ull;
    u32 output_width = 1920;
    u32 output_height = 1080;
    u32 render_width = 1920;
    u32 render_height = 1080;
    bool fixed_render_size = false;
    bool display_mode = false;
    bool depth_stencil_blit = false;
    s32 last_preset = -1;
    s32 last_upscaler = -1;
    s32 last_output_index = -1;
    bool last_active = false;
    bool last_jitter = false;
    bool upscaled_this_frame = false;
    bool history_reset = true;
    u32 jitter_index = 0;
    u32 preset_polls = 0;
    bool fsr4_failed = false;
    bool dlss_failed = false;
    /// The DLSS model in use when DLSS failed (-1: none); another model lets DLSS retry.
    s32 dlss_failed_model = -1;
    /// The DLSS wrapper (null when DLSS is not installed or is switched off).
    Dlss* dlss = nullptr;
    // The scaled road's state.
    bool ui_active = false;
    VideoCore::ImageId ui_target = VideoCore::NullImageId;
    VideoCore::ImageId ui_depth_source = VideoCore::NullImageId;
    bool display_redirect = false;
    bool ui_target_sampled = false;
    u32 ui_width = 0;
    u32 ui_height = 0;
    vk::Format ui_format{};
    vk::Format ui_depth_format{};
    // Display mode's state.
    bool display_pass_done = false;
    bool display_ready = false;
    u32 display_width = 0;
    u32 display_height = 0;
    u64 frame_index = 0;
    VideoCore::ImageId ui_scene_target = VideoCore::NullImageId;
    VideoCore::ImageId post_target = VideoCore::NullImageId;
    /// How often the shared resources were built (each build waits for the GPU first).
    u32 resource_builds = 0;
    /// How often a hair mask image was made (the upscale's or the frame-generation capture's).
    u32 hair_image_builds = 0;
    bool opaque_copied = false;
    bool opaque_recorded = false;
    bool reactive_recorded = false;
    /// The last problem text published to the settings (interned).
    const char* published_problem = nullptr;
    /// The presenter's frame generator (not owned; null until the presenter sets it).
    FrameGenerator* frame_generator = nullptr;
    /// The frame-generation inputs were captured this frame (cleared at every frame start).
    bool frame_gen_captured = false;

private:
    struct OwnedImage {
        VideoCore::UniqueImage image;
        vk::ImageView view{};
        u32 width = 0;
        u32 height = 0;
    };
    struct ResourcesKey {
        u32 render_w = 0, render_h = 0, output_w = 0, output_h = 0;
        bool hdr = false, external = false, taa = false;
        bool operator==(const ResourcesKey&) const = default;
    };
    struct ViewEntry {
        vk::Image image{};
        u64 uid = 0;
        vk::Format format{};
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 stamp = 0;
    };

    /// The part of the scene colour the reactive mask works on: reduced (its proxy) or not, and
    /// its size.
    struct Region {
        bool reduced = false;
        u32 width = 0;
        u32 height = 0;
    };
    Region SceneRegion(const VideoCore::Image& scene) const;
    void MakeImage(OwnedImage& out, vk::Format format, u32 w, u32 h, vk::ImageUsageFlags usage);
    /// Leaves the image and its view to the scheduler, which destroys them once the GPU has
    /// run every command recorded so far; `image` is left empty.
    void RetireImage(OwnedImage& image);
    /// Makes a hair mask image of w x h unless it has that size; a replaced one is retired.
    void EnsureMaskImage(OwnedImage& image, u32 w, u32 h);
    void DestroyImage(OwnedImage& image);
    void DestroyResources();
    bool CameraReady() const;
    void Touch(VideoCore::ImageId id);
    /// The render preset's live size of the native scene.
    std::array<u32, 2> LiveSize(int preset, bool active) const;
    /// An FSR 3.1 dispatch of this frame with everything but the colour, depth and output
    /// images: motion at the render size, the reactive mask where `reactive`, jitter, camera,
    /// sharpening, history reset; takes the next frame index.
    FfxVkPortableUpscaleDispatchInfo Fsr3Dispatch(vk::CommandBuffer cmd, u32 rw, u32 rh, u32 w,
                                                  u32 h, f32 frame_time, bool reactive);
    /// An input of the scene run: the image itself or its reduced proxy, in the General layout.
    struct SceneInput {
        vk::Image image{};
        vk::ImageView view{};
        vk::Format format{};
        vk::ImageUsageFlags usage{};
    };
    bool RecordFsr3(vk::CommandBuffer cmd, const SceneInput& color, const SceneInput& depth, u32 rw,
                    u32 rh, u32 w, u32 h, f32 frame_time, bool reactive_valid);
    bool RecordFsr4(vk::CommandBuffer cmd, const Fsr4Upscaler::Image& color,
                    const Fsr4Upscaler::Image& depth, u32 rw, u32 rh, u32 w, u32 h, f32 frame_time);
    bool RecordDlss(vk::CommandBuffer cmd, const Dlss::Resource& colour,
                    const Dlss::Resource& depth, u32 render_w, u32 render_h, u32 output_w,
                    u32 output_h, f32 frame_time_ms, bool hdr);
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& list, vk::Format format,
                         vk::ComponentMapping mapping);
    void DestroyMirrors(std::vector<MirrorView>& list);
    /// Destroys the display images replaced earlier once no frame uses them any more.
    void RetireDisplayImages();
    bool EnsureFxaa(u32 width, u32 height);
    void PrintIssues(const char* what, u64 bits) const;

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::RasterTextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera;
    RasterSceneTargets* scene_targets;
    bool fsr4_capable = false;
    bool fsr3_capable = false;
    bool dlss_present = false;

    UpscalerPasses passes;
    /// The FSR 4 front end; replaced whenever the upscaler setting changes.
    std::unique_ptr<Fsr4Upscaler> fsr4;
    FfxVkPortableUpscaleContext* fsr3_context = nullptr;
    bool resources_valid = false;
    ResourcesKey resources_key{};
    std::chrono::steady_clock::time_point last_run_time{};
    OwnedImage motion_image;
    OwnedImage output_image;
    OwnedImage opaque_image;
    OwnedImage reactive_image;
    std::array<OwnedImage, 2> history_images;
    u32 history_index = 0;
    OwnedImage hair_image;
    /// The hair mask the frame-generation capture's motion pass writes, at the G-buffer size
    /// (nothing reads it). It is not `hair_image`, which the upscale needs at the render size: one
    /// image for both would be remade twice a frame whenever the scene is reduced.
    OwnedImage frame_gen_hair;
    OwnedImage sharpen_copy;
    /// The 8-bit view of the UI image that the extra sharpening writes (made on first use,
    /// dropped with the image).
    vk::ImageView ldr_view{};
    OwnedImage fxaa_source;
    std::array<ViewEntry, 6> view_cache{};
    u64 view_stamp = 0;
    // The scaled road's images.
    VideoCore::UniqueImage ui_image;
    VideoCore::UniqueImage ui_depth_image;
    vk::ImageView ui_depth_view{};
    std::vector<MirrorView> ui_mirrors;
    /// Host images of the display buffers by guest address; guarded by `display_lock`, as is
    /// `retired_displays` (replaced images and the tick after which no frame uses them; 0 until
    /// the presenter has recorded its frames of the old image).
    std::mutex display_lock;
    std::unordered_map<u64, DisplayImage> display_images;
    std::vector<std::pair<u64, DisplayImage>> retired_displays;
    // Display mode's image.
    VideoCore::UniqueImage display_image;
    std::vector<MirrorView> display_mirrors;
};

/// The rasterizer's upscaler factory: a temporal upscaler over the rasterizer's camera motion
/// (none without one).
std::unique_ptr<UpscalerHooks> MakeTemporalUpscaler(const Instance& instance, Scheduler& scheduler,
                                                    VideoCore::RasterTextureCache& texture_cache,
                                                    Runtime& runtime, CameraHooks* camera,
                                                    RasterSceneTargets* scene_targets);

} // namespace Vulkan
