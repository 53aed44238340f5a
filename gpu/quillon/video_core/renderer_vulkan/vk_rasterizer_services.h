#pragma once

// What the rasterizer asks of its neighbours that are built elsewhere: the texture cache, the
// scene targets, the temporal upscaler with the camera and object motion, the frame capture and
// the developer pass log. Each is an interface here; the rasterizer holds one implementation of
// each (or none, for the optional ones: no upscaler, no capture, no pass log), and the real
// parts implement these interfaces as they land.

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_motion_history.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
struct RenderState;
}

namespace VideoCore {

/// The id that names no image.
inline constexpr ImageId NullImageId{};

/// The image bits the rasterizer reads and sets, by their use here.
inline constexpr u8 BindingBound = Image::BindingBound;
inline constexpr u8 BindingRenderTarget = Image::BindingTarget;
inline constexpr u8 BindingRebind = Image::BindingNeedsRebind;
inline constexpr u8 BindingWritten = Image::BindingWritten;
inline constexpr u8 TargetColor = Image::UsageRenderTarget;
inline constexpr u8 TargetDepth = Image::UsageDepthTarget;
inline constexpr u8 SampledRead = Image::UsageTexture;
inline constexpr u8 SampledStorage = Image::UsageStorage;

/// The description a lookup starts from: the surface, the view and what it is looked up for.
struct ImageDesc {
    enum Kind : u32 {
        Texture = 0,
        ColorTarget = 2,
        DepthTarget = 3,
    };
    ImageInfo info;
    ImageViewInfo view;
    u32 kind = Texture;
    /// A storage image (textures only).
    u32 written = 0;
};

/// One entry of the texture cache's map of pending fast clears.
struct MetaDataInfo {
    enum Kind : u32 {
        CMask = 0,
        FMask = 1,
        HTile = 2,
    };
    u32 kind = CMask;
    /// One bit per array layer (modulo 32) with a pending fast clear.
    u32 clear_mask = 0;
};
using MetaDataMap = std::unordered_map<VAddr, MetaDataInfo>;

/// A colour or depth target view.
struct TargetView {
    vk::ImageView handle{};
    u32 base_level = 0;
    u32 base_layer = 0;
    u32 level_count = 1;
    u32 layer_count = 1;
};

/// What a caller keeps between texture lookups of the same description, so that a repeated
/// lookup skips the view search. Opaque to the caller; reset means empty.
struct ViewMemo {
    std::array<u64, 4> words{};
    void Reset() {
        words = {};
    }
};

/// The subresource range of a view description.
inline SubresourceRange ViewRange(const ImageViewInfo& view) {
    return view.range;
}

/// View descriptions of a colour target, of the depth target (DB_DEPTH_VIEW and DB_DEPTH_CONTROL
/// give its layers and its write flag) and of an image a shader reads or writes.
ImageViewInfo ColorTargetViewInfo(const AmdGpu::ColorBuffer& buffer);
ImageViewInfo DepthTargetViewInfo(const AmdGpu::DepthBuffer& buffer, u32 depth_view,
                                  u32 depth_control);
ImageViewInfo TextureViewInfo(const AmdGpu::Image& image, bool is_array, bool is_written);

/// What the rasterizer asks of the texture cache, beyond what the buffer cache asks of it.
/// Called from the thread that records GPU work (and, for the lookups a bind helper may make,
/// from that helper while the recording thread waits for it).
class RasterTextureCache : public TextureCacheHooks {
public:
    ~RasterTextureCache() override = default;

    /// The image of a live slot.
    virtual Image& GetImage(ImageId id) = 0;
    /// Whether the slot holds an image (ids kept from earlier draws may be dead).
    virtual bool IsAlive(ImageId id) const = 0;
    /// Finds or creates the image of a description (which it may adjust); with `exact` an
    /// existing image matches only with exactly the same format. May advance the generation.
    virtual ImageId FindImage(ImageDesc& desc, bool exact) = 0;
    /// The colour-target view of the image for the description's view; marks it a colour target
    /// and registers its CMASK and FMASK surfaces in the map of pending fast clears.
    virtual TargetView FindRenderTarget(ImageId id, const ImageDesc& desc) = 0;
    /// The depth-target view; marks it a depth target.
    virtual TargetView FindDepthTarget(ImageId id, const ImageDesc& desc) = 0;
    /// The sampled or storage view for the description (using and updating the memo when one is
    /// given). `recording_thread` is false on the bind helper.
    virtual vk::ImageView FindTexture(ImageId id, const ImageDesc& desc, ViewMemo* memo,
                                      bool recording_thread) = 0;
    /// A cached host sampler.
    virtual vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, u64 border_color_address,
                                   bool depth_compare, f32 lod_bias) = 0;
    /// Brings the image up to date with guest memory.
    virtual void UpdateImage(ImageId id) = 0;
    virtual bool IsUpToDate(ImageId id) const = 0;
    /// The companion image a depth image keeps for stencil reads, when it is alive and belongs to
    /// it (a dead link is dropped); NullImageId otherwise.
    virtual ImageId LiveCompanion(ImageId id) = 0;
    /// The tick that stamps an image's last use.
    virtual u64 CurrentTick() const = 0;

    // Guest ranges.
    virtual void InvalidateMemory(VAddr address, u64 size) = 0;
    virtual void InvalidateMemoryFromGPU(VAddr address, u64 size) = 0;
    virtual void UnmapMemory(VAddr address, u64 size) = 0;
    virtual void ProcessDownloadImages() = 0;
    virtual void RunGarbageCollector() = 0;
    virtual void DumpGuestTexture(ImageId id, u64 key) = 0;

    /// The pending fast clears of the CMASK, FMASK and HTILE surfaces, by guest address: the
    /// record of a surface, and a change of its clear mask (false when it has no record).
    virtual std::optional<MetaDataInfo> GetMetaData(VAddr address) const = 0;
    virtual bool SetMetaClearMask(VAddr address, u32 clear_mask) = 0;
};

} // namespace VideoCore

namespace Vulkan {

/// The reduced-resolution scene targets.
class RasterSceneTargets {
public:
    struct ProxyView {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout{};
    };

    virtual ~RasterSceneTargets() = default;

    /// The scene renders below its native size.
    virtual bool Reduced() const = 0;
    /// The image is a scene-sized render target for the reduced raster resolution.
    virtual bool EligibleScene(const VideoCore::Image& image) const = 0;
    /// The image may get a reduced-resolution proxy.
    virtual bool Eligible(const VideoCore::Image& image) const = 0;
    virtual vk::Extent2D ProxySize(const VideoCore::Image& image, u32 level) const = 0;
    /// The proxy's attachment view, brought to an attachment layout.
    virtual ProxyView Attachment(VideoCore::ImageId id, const VideoCore::ImageViewInfo& view) = 0;
    /// The proxy to sample instead of the image, when one exists.
    virtual std::optional<ProxyView> SampleProxy(const VideoCore::Image& image,
                                                 const VideoCore::ImageViewInfo& view) = 0;
    virtual bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const = 0;
    virtual vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level) = 0;
    /// Whether the image has a redirected counterpart.
    virtual bool IsRedirected(VideoCore::ImageId id) const = 0;
    /// The current scene size and the native one.
    virtual vk::Extent2D SceneSize() const = 0;
    virtual vk::Extent2D NativeSceneSize() const = 0;
    /// Changes whenever the proxies change size.
    virtual u64 ChangeCounter() const = 0;
    virtual void SetDebug(bool on) = 0;
    /// Sets the reduced raster scene size (no effect when unchanged).
    virtual void SetSize(vk::Extent2D size) = 0;
    /// Makes the reduced counterpart of a scene image readable for the stage and access (General
    /// layout) and returns it.
    virtual ProxyView Read(VideoCore::ImageId id, const VideoCore::ImageViewInfo& view,
                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) = 0;
};

/// The temporal upscaler's state and hooks.
class UpscalerHooks {
public:
    /// A redirected attachment.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout{};
        u32 width = 0;
        u32 height = 0;
        bool scene = false; ///< the upscaler's scene target (else its display target)
    };
    virtual ~UpscalerHooks() = default;

    /// The scene hooks and upscaling are on at all (VT_UPSCALER is not "none" and the device can
    /// run the upscaler); the rasterizer calls the scene hooks only while it is set.
    bool enabled = false;
    /// A frame start happened at least once.
    bool frame_started = false;
    /// The scene point of this frame was reached: the rest of the frame is UI and
    /// post-processing (no jitter, and the next display draw starts a frame).
    bool scene_done = false;
    /// Sub-pixel offset of this frame's scene draws, in render pixels.
    std::array<f32, 2> jitter{};
    /// This frame's HDR scene colour.
    VideoCore::ImageId scene_color = VideoCore::NullImageId;

    virtual bool RasterScaling() const = 0;
    virtual f32 SceneMipBias() const = 0;
    virtual bool RedirectColor(VideoCore::ImageId id, const VideoCore::ImageViewInfo& view,
                               Target& target) = 0;
    virtual bool RedirectDepth(VideoCore::ImageId id, Target& target) = 0;
    virtual void RedirectSampled(VideoCore::ImageId id, const VideoCore::ImageViewInfo& view,
                                 vk::ImageView& image_view, vk::ImageLayout& layout) = 0;
    /// RedirectSampled would replace this image's view now: a bind reused from an earlier draw,
    /// which never asked, must not be used for it.
    virtual bool RedirectsSampled(VideoCore::ImageId id) const = 0;
    virtual void OnDraw(u64 vs_hash, VideoCore::ImageId color, VideoCore::ImageId depth,
                        bool full_screen) = 0;
    virtual void OnDrawRecorded(u64 ps_hash, VideoCore::ImageId color) = 0;
    virtual void OnDispatch(u64 hash) = 0;
    virtual void OnPostTarget(u64 hash, VideoCore::ImageId image) = 0;
    virtual void OnDisplayPass() = 0;
    virtual bool OnFrameStart() = 0;
    virtual void PollPresetFile() = 0;
    virtual void OnColorTarget(VideoCore::ImageId id) = 0;
    virtual void OnSceneColor(VideoCore::ImageId id) = 0;
    virtual void OnBlendedSceneDraw() = 0;
    virtual void OnSceneComposite() = 0;
};

/// The camera motion: its state that the rasterizer reads and moves, and its hooks.
class CameraHooks {
public:
    /// One camera: world-to-view rows (right, up, forward, each with its translation last),
    /// view-to-world rows (the camera position in the last column) and the projection (x scale,
    /// y scale, depth terms a and b: device depth a + b / z for view depth z).
    struct CameraState {
        std::array<std::array<f32, 4>, 3> view{};
        std::array<std::array<f32, 4>, 3> inverse_view{};
        std::array<f32, 4> projection{};
        bool valid = false;
    };

    virtual ~CameraHooks() = default;

    CameraState current;
    CameraState previous;
    /// A camera was taken since the last display pass.
    bool found_this_frame = false;
    /// This frame's and the previous frame's jitter in pixels (the rasterizer moves them at
    /// each frame start).
    std::array<f32, 2> jitter{};
    std::array<f32, 2> previous_jitter{};
    /// The scene's render size.
    std::array<u32, 2> scene_size{1920, 1080};
    /// Depth target of this frame's G-buffer pass.
    VideoCore::ImageId gbuffer_depth = VideoCore::NullImageId;
    /// The camera comes from the game's velocity pass.
    bool velocity_mode = false;

    virtual bool Enabled() const = 0;
    virtual bool WantsGpuCamera() const = 0;
    virtual void OnGBufferPass(VideoCore::ImageId depth) = 0;
    virtual void OnDisplayPass(VideoCore::ImageId color) = 0;
    virtual bool IsVelocityShader(u64 hash) const = 0;
    virtual void OnVelocityConstants(const f32* data, u32 count) = 0;
    virtual void OnConstants(const f32* data) = 0;
    virtual void OnKv8Constants(const f32* data, u32 count, const f32* viewport) = 0;
    virtual void OnVextralConstants(const f32* data, u32 count, u32 width, u32 height) = 0;
    virtual void CaptureGpuCamera(vk::CommandBuffer cmdbuf, vk::Buffer buffer, u64 offset) = 0;
};

/// The object motion: per-object motion vectors of the draws it gives a record.
class ObjectMotionHooks {
public:
    /// Yields the index bytes of a range lookup (empty when they cannot be read).
    using IndexReader = std::span<const u8> (*)(void* context,
                                                const Motion::IndexRangeCache::Key& key);

    virtual ~ObjectMotionHooks() = default;

    virtual void OnFrameStart() = 0;
    /// Advances the draw history by one frame.
    virtual void NextHistoryFrame() = 0;
    /// The gate of a draw: true when its constants moved since the previous frame.
    virtual bool Gate(const Motion::History::GateKey& key, u64 constant_hash) = 0;
    /// The cached vertex range and index hash of an indexed draw.
    virtual Motion::IndexRangeCache::Answer FindIndexRange(const Motion::IndexRangeCache::Key& key,
                                                           IndexReader reader, void* context) = 0;
    /// The draw's record index (0 for none).
    virtual u32 PrepareDraw(const Motion::Draw& draw) = 0;
    /// Adds the motion attachment to a render state.
    virtual void Attach(RenderState& state, u32 width, u32 height) = 0;
};

/// The frame capture (a debugging aid that records passes and draws to files). It also sees the
/// buffer cache's uploads (UploadHooks).
class CaptureHooks : public VideoCore::UploadHooks {
public:
    /// Non-zero while a capture is armed or records.
    u32 State() const override = 0;
    virtual bool DrawRecords() const = 0;
    virtual bool LightFileOpen() const = 0;
    virtual void Poll() = 0;
    virtual bool IsDisplayBuffer(u64 address) const = 0;
    virtual void Note(std::string_view text) = 0;
    virtual void BeginPass(const VideoCore::ImageInfo* const* color, u32 count,
                           const VideoCore::ImageInfo* depth) = 0;
    virtual void Draw(u64 vs_hash, u64 ps_hash, u32 count, u32 instances) = 0;
    virtual void Dispatch(u64 hash, u32 x, u32 y, u32 z) = 0;
    virtual void Buffer(u64 hash, u32 slot, u64 address, const void* data, u32 length) = 0;
    virtual void BufferGuest(u64 hash, u32 slot, u64 address, u64 size) = 0;
    virtual void Sampled(const VideoCore::ImageInfo& info, bool storage) = 0;
};

/// The developer pass log and its switches.
class PassHooks {
public:
    virtual ~PassHooks() = default;
    virtual void Note(u64 hash, u32 width, u32 height, vk::Format format, u32 targets) = 0;
    virtual bool Disabled(u64 hash) const = 0;
    /// Called once per run of draws into a display buffer.
    virtual void EndFrame() = 0;
};

} // namespace Vulkan
