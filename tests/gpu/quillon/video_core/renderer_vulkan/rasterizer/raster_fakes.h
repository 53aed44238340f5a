#pragma once

// Stand-ins for the rasterizer's neighbours, each behind the interface the rasterizer uses
// (vk_rasterizer_services.h). The texture cache and scene targets exist (the rasterizer builds
// them unless a test passes these); the others stand in for parts not built yet:
//   - FakeTextureCache for the texture cache: real host images (the transfer runtime's images)
//     found by guest address, format and size, with views and samplers made on demand and a log
//     of the calls the tests look at;
//   - FakeSceneTargets for the presentation chain's scene targets: answers set by the test;
//   - FakeUpscaler and FakeCamera for the temporal upscaler and the camera motion: state and
//     answers set by the test, calls logged;
//   - FakeCapture and FakePasses for the frame capture and the developer pass log;
//   - FakePipelines for the pipeline cache's lookups: real graphics and compute pipelines built
//     from GLSL modules and hand-filled shader descriptions, chosen by the pixel (or compute)
//     shader address register the test sets.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_services.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace RasterTest {

using VideoCore::ImageId;
using VideoCore::NullImageId;

} // namespace RasterTest

/// Image ids print as their slot number (or "none").
template <>
struct fmt::formatter<Common::SlotId> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(Common::SlotId id, Context& ctx) const {
        if (!id) {
            return fmt::formatter<std::string_view>::format("none", ctx);
        }
        return fmt::format_to(ctx.out(), "{}", id.index);
    }
};

namespace RasterTest {

class FakeTextureCache final : public VideoCore::RasterTextureCache {
public:
    struct Entry {
        std::unique_ptr<VideoCore::Image> image;
        VideoCore::ImageDesc desc;
        bool alive = true;
        bool up_to_date = true;
        ImageId companion = NullImageId;
        std::vector<std::pair<VideoCore::ImageViewInfo, vk::ImageView>> views;
    };

    FakeTextureCache(const Vulkan::Instance& instance, Vulkan::Runtime& runtime);
    ~FakeTextureCache() override;

    // TextureCacheHooks
    u64 Generation() const override {
        return generation;
    }
    std::optional<MetaType> FindMetaData(VAddr address) const override;
    u32 FindImageFromRange(VAddr address, u64 size, bool strict) override;
    void TouchImage(u32 image) override;
    ImageLayout GetImageLayout(u32 image) const override;
    void TileImage(u32, std::span<const vk::BufferImageCopy>, const VideoCore::Buffer&,
                   u64) override {}

    // RasterTextureCache
    VideoCore::Image& GetImage(ImageId id) override;
    bool IsAlive(ImageId id) const override;
    ImageId FindImage(VideoCore::ImageDesc& desc, bool exact) override;
    VideoCore::TargetView FindRenderTarget(ImageId id, const VideoCore::ImageDesc& desc) override;
    VideoCore::TargetView FindDepthTarget(ImageId id, const VideoCore::ImageDesc& desc) override;
    vk::ImageView FindTexture(ImageId id, const VideoCore::ImageDesc& desc,
                              VideoCore::ViewMemo* memo, bool recording_thread) override;
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler, u64 border_color_address,
                           bool depth_compare, f32 lod_bias) override;
    void UpdateImage(ImageId id) override;
    bool IsUpToDate(ImageId id) const override;
    ImageId LiveCompanion(ImageId id) override;
    u64 CurrentTick() const override {
        return tick;
    }
    void InvalidateMemory(VAddr address, u64 size) override;
    void InvalidateMemoryFromGPU(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    void ProcessDownloadImages() override;
    void RunGarbageCollector() override;
    void DumpGuestTexture(ImageId id, u64 key) override;
    std::optional<VideoCore::MetaDataInfo> GetMetaData(VAddr address) const override {
        const auto it = fast_clears.find(address);
        return it != fast_clears.end() ? std::optional{it->second} : std::nullopt;
    }
    bool SetMetaClearMask(VAddr address, u32 clear_mask) override {
        const auto it = fast_clears.find(address);
        if (it == fast_clears.end()) {
            return false;
        }
        it->second.clear_mask = clear_mask;
        return true;
    }

    /// Creates an image for the description (as a lookup would) and returns its id.
    ImageId Create(const VideoCore::ImageDesc& desc);
    /// Drops an image (its id stays dead) and advances the generation.
    void Drop(ImageId id);
    /// A view of the image for `view` (made once per view description).
    vk::ImageView View(ImageId id, const VideoCore::ImageViewInfo& view);

    std::vector<std::string> Log() const;
    void ClearLog();

    const Vulkan::Instance& instance;
    Vulkan::Runtime& runtime;
    // The views the images make (declared first: the images go before it).
    Common::SlotVector<VideoCore::ImageView> slot_image_views;
    std::vector<Entry> images;
    u64 generation = 1;
    u64 tick = 1;
    VideoCore::MetaDataMap fast_clears;
    /// Counts of the lookups the caches of the rasterizer should spare.
    u32 find_image_calls = 0;
    u32 find_texture_calls = 0;
    u32 sampler_calls = 0;
    std::vector<ImageId> touched;
    bool record_touches = false;
    /// Sampler requests: (sharp word 0, bias exempt, bias).
    std::vector<std::tuple<u32, bool, f32>> sampler_requests;
    /// Lookups adjust the view of depth descriptions to this many levels (0: not at all), as a
    /// texture cache may when it finds a larger image.
    u32 depth_view_levels = 0;
    /// Thread of the last UnmapMemory.
    std::thread::id unmap_thread{};

private:
    void Note(std::string text);
    mutable std::mutex log_mutex;
    std::vector<std::string> log;
    std::map<std::tuple<u32, bool, u32>, vk::Sampler> samplers;
};

class FakeSceneTargets final : public Vulkan::RasterSceneTargets {
public:
    bool Reduced() const override {
        return reduced;
    }
    bool EligibleScene(const VideoCore::Image& image) const override;
    bool Eligible(const VideoCore::Image& image) const override;
    vk::Extent2D ProxySize(const VideoCore::Image& image, u32 level) const override;
    ProxyView Attachment(ImageId id, const VideoCore::ImageViewInfo& view) override;
    std::optional<ProxyView> SampleProxy(const VideoCore::Image& image,
                                         const VideoCore::ImageViewInfo& view) override;
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 level_count) const override;
    vk::ImageLayout PrepareSample(const VideoCore::Image& image, u32 level) override;
    bool IsRedirected(ImageId id) const override;
    vk::Extent2D SceneSize() const override {
        return scene;
    }
    vk::Extent2D NativeSceneSize() const override {
        return native;
    }
    u64 ChangeCounter() const override {
        return changes;
    }
    void SetDebug(bool on) override {
        debug = on;
    }
    void SetSize(vk::Extent2D size) override {
        if (size != scene) {
            scene = size;
            ++changes;
        }
    }
    ProxyView Read(ImageId id, const VideoCore::ImageViewInfo&, vk::PipelineStageFlags2,
                   vk::AccessFlags2) override {
        reads.push_back(id);
        return {};
    }

    bool reduced = false;
    /// Guest addresses of images that may get proxies; scene-sized ones.
    std::vector<VAddr> eligible;
    std::vector<VAddr> eligible_scene;
    /// Proxy size by guest address (default: half the image).
    std::map<VAddr, vk::Extent2D> proxy_sizes;
    vk::Extent2D scene{960, 540};
    vk::Extent2D native{1920, 1080};
    u64 changes = 0;
    bool debug = false;
    std::vector<ImageId> attachments;
    std::vector<ImageId> reads;
};

class FakeCamera final : public Vulkan::CameraHooks {
public:
    bool Enabled() const override {
        return enabled;
    }
    bool WantsGpuCamera() const override {
        return wants_gpu_camera;
    }
    void OnGBufferPass(ImageId depth) override {
        gbuffer_passes.push_back(depth);
        gbuffer_depth = depth;
    }
    void OnDisplayPass(ImageId color) override {
        display_passes.push_back(color);
        gbuffer_depth = NullImageId;
    }
    bool IsVelocityShader(u64 hash) const override {
        return hash == velocity_shader;
    }
    void OnVelocityConstants(const f32* data, u32 count) override {
        velocity.assign(data, data + count);
    }
    void OnConstants(const f32* data) override {
        constants.assign(data, data + 216);
    }
    void OnKv8Constants(const f32* data, u32 count, const f32*) override {
        kv8.assign(data, data + count);
    }
    void OnVextralConstants(const f32* data, u32 count, u32, u32) override {
        vextral.assign(data, data + count);
    }
    void CaptureGpuCamera(vk::CommandBuffer, vk::Buffer, u64 offset) override {
        captures.push_back(offset);
    }

    bool enabled = false;
    bool wants_gpu_camera = false;
    u64 velocity_shader = 0;
    std::vector<ImageId> gbuffer_passes;
    std::vector<ImageId> display_passes;
    std::vector<f32> velocity, constants, kv8, vextral;
    std::vector<u64> captures;
};

class FakeUpscaler final : public Vulkan::UpscalerHooks {
public:
    bool RasterScaling() const override {
        return raster_scaling;
    }
    f32 SceneMipBias() const override {
        return mip_bias;
    }
    bool RedirectColor(ImageId id, const VideoCore::ImageViewInfo&, Target& target) override;
    bool RedirectDepth(ImageId id, Target& target) override;
    void RedirectSampled(ImageId, const VideoCore::ImageViewInfo&, vk::ImageView&,
                         vk::ImageLayout&) override {}
    bool RedirectsSampled(ImageId) const override {
        return false;
    }
    void OnDraw(u64 vs_hash, ImageId color, ImageId depth, bool full_screen) override;
    void OnDrawRecorded(u64 ps_hash, ImageId color) override;
    void OnDispatch(u64 hash) override;
    void OnPostTarget(u64 hash, ImageId image) override;
    void OnDisplayPass() override;
    bool OnFrameStart() override;
    void PollPresetFile() override;
    void OnColorTarget(ImageId id) override;
    void OnSceneColor(ImageId id) override;
    void OnBlendedSceneDraw() override;
    void OnSceneComposite() override;

    bool raster_scaling = false;
    f32 mip_bias = 0.0f;
    bool frame_start_answer = true;
    /// Colour (depth) images the upscaler redirects, with their targets.
    std::map<ImageId, Target> color_targets;
    std::map<ImageId, Target> depth_targets;
    std::vector<std::string> calls;
};

class FakeCapture final : public Vulkan::CaptureHooks {
public:
    u32 State() const override {
        return state;
    }
    bool DrawRecords() const override {
        return draw_records;
    }
    bool LightFileOpen() const override {
        return false;
    }
    void Poll() override {
        ++polls;
    }
    bool IsDisplayBuffer(u64 address) const override;
    void Note(std::string_view text) override {
        notes.emplace_back(text);
    }
    void BeginPass(const VideoCore::ImageInfo* const*, u32 count,
                   const VideoCore::ImageInfo*) override {
        passes.push_back(count);
    }
    void Draw(u64, u64, u32 count, u32 instances) override {
        draws.emplace_back(count, instances);
    }
    void Dispatch(u64, u32, u32, u32) override {
        ++dispatches;
    }
    void Buffer(u64, u32, u64, const void*, u32) override {}
    void BufferGuest(u64, u32, u64, u64) override {}
    void Sampled(const VideoCore::ImageInfo&, bool) override {}
    void Upload(VAddr address, u64 size) override {
        uploads.emplace_back(address, size);
    }

    u32 state = 0;
    std::vector<std::pair<VAddr, u64>> uploads;
    bool draw_records = false;
    u32 polls = 0;
    u32 dispatches = 0;
    std::vector<u64> display_buffers;
    std::vector<std::string> notes;
    std::vector<u32> passes;
    std::vector<std::pair<u32, u32>> draws;
};

class FakePasses final : public Vulkan::PassHooks {
public:
    void Note(u64 hash, u32 width, u32 height, vk::Format, u32 targets) override {
        notes.push_back({hash, width, height, targets});
    }
    bool Disabled(u64 hash) const override {
        for (const u64 h : disabled) {
            if (h == hash) {
                return true;
            }
        }
        return false;
    }
    void EndFrame() override {
        ++end_frames;
    }

    struct Noted {
        u64 hash;
        u32 width, height, targets;
    };
    std::vector<Noted> notes;
    std::vector<u64> disabled;
    u32 end_frames = 0;
};

/// Pipelines built from GLSL modules with hand-filled shader descriptions.
class FakePipelines final : public Vulkan::PipelineSource {
public:
    /// Absolute index of SPI_SHADER_PGM_LO_PS and COMPUTE_PGM_LO (in a queue's compute block):
    /// the value selects the pipeline.
    static constexpr u32 PsProgramLo = 0x2C08;

    struct Graphics {
        std::span<const u32> vs;
        std::span<const u32> fs; ///< empty: no fragment stage
        /// Descriptions of the stages (their resources, user-data mask, hash); the user data is
        /// bound to the live registers of the stage.
        Shader::Info vs_info;
        Shader::Info fs_info;
        Vulkan::GraphicsPipelineKey key{};
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        /// The vertex stage captures positions for object motion (as a recompiled stage of a
        /// pipeline with a motion output does).
        bool object_motion = false;
    };
    struct Compute {
        std::span<const u32> cs;
        Shader::Info info;
        u32 workgroup_x = 64;
    };

    explicit FakePipelines(AmdGpu::Liverpool& liverpool) : liverpool{liverpool} {}
    ~FakePipelines() override;

    /// Uses the real cache's descriptor heap, profile and device capabilities.
    void Attach(Vulkan::PipelineCache& cache, const Vulkan::Instance& instance,
                Vulkan::Scheduler& scheduler);

    /// Builds a pipeline chosen while the PS program register holds `select`.
    Vulkan::GraphicsPipeline* AddGraphics(Graphics specialization, u32 select);
    Vulkan::ComputePipeline* AddCompute(Compute specialization, u32 select);

    Vulkan::GraphicsPipeline* GetGraphicsPipeline(const Vulkan::DrawIndirectParams& params,
                                                  const Vulkan::PreparedDraw* prepared) override;
    Vulkan::ComputePipeline* GetComputePipeline() override;
    const Vulkan::PreparedDraw* LastPreparedDraw() const override {
        return nullptr;
    }

    /// The key of a single RGBA8 unorm target with every channel written, triangle list.
    static Vulkan::GraphicsPipelineKey SimpleKey(u64 vs_hash, u64 ps_hash);
    /// The program holding the fragment stage's description of the pipeline chosen by `select`
    /// (a prepared draw's stage refers to it), or null.
    const Vulkan::Program* FragmentProgram(u32 select) const;

    u32 graphics_lookups = 0;
    u32 compute_lookups = 0;

private:
    struct GraphicsEntry {
        std::unique_ptr<Shader::Info> vs_info;
        /// The fragment stage's description lives in a program, as in the pipeline cache.
        std::unique_ptr<Vulkan::Program> fs_program;
        std::unique_ptr<Vulkan::GraphicsPipeline> pipeline;
        std::vector<vk::ShaderModule> modules;
    };
    struct ComputeEntry {
        std::unique_ptr<Shader::Info> info;
        std::unique_ptr<Vulkan::ComputePipeline> pipeline;
        vk::ShaderModule module{};
    };

    AmdGpu::Liverpool& liverpool;
    Vulkan::PipelineCache* cache = nullptr;
    const Vulkan::Instance* instance = nullptr;
    Vulkan::Scheduler* scheduler = nullptr;
    std::map<u32, GraphicsEntry> graphics;
    std::map<u32, ComputeEntry> compute;
};

} // namespace RasterTest
