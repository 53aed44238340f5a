#pragma once

// The rasterizer: the recording core of the GPU side. The command processor calls its entry points
// for every draw, dispatch, DMA and synchronisation packet on the GPU command thread ("stage A");
// the rasterizer selects the pipeline, finds the render targets, sets up the render pass and the
// dynamic state, binds resources and records the work into the main scheduler. It owns guest
// memory tracking (page manager), the buffer, texture and pipeline caches, draw preparation, the
// scene targets and the motion and upscaler objects, and it is the target of the runtime's
// memory hooks and of the page manager's write and read faults.
//
// Threads. Entry points run on the GPU command thread; memory hooks and faults come from any
// thread. Recording reads the register file through `stage_regs` (the command processor's live
// registers while it is null), so that the same code serves the recording thread of the draw
// pipe, which replays a private copy.

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <boost/icl/interval_set.hpp>

#include "common/shared_first_mutex.h"
#include "common/types.h"
#include "core/memory/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_prep_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_services.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace AmdGpu {
class Liverpool;
}

namespace VideoCore {
class BufferCacheHleHost;
class PageManager;
} // namespace VideoCore

namespace Vulkan {

class BindHelper;
struct BindHelperState;
class ComputePipeline;
class ConstantRing;
class DrawPipe;
class DrawPreparation;
class GraphicsPipeline;
class Instance;
class Pipeline;
class PipelineCache;
class Runtime;

/// Where the rasterizer's pipeline lookups go: the pipeline cache, unless a test hands in its own
/// pipelines.
class PipelineSource {
public:
    virtual ~PipelineSource() = default;
    virtual GraphicsPipeline* GetGraphicsPipeline(const DrawIndirectParams& params,
                                                  const PreparedDraw* prepared) = 0;
    virtual ComputePipeline* GetComputePipeline() = 0;
    /// The prepared draw the last graphics lookup accepted, or null.
    virtual const PreparedDraw* LastPreparedDraw() const = 0;
};

/// Empties the lag histogram of the frame bookkeeping and sends its reports to `output` (standard
/// output when null).
void ResetLagStatsForTesting(std::FILE* output);

/// The draw-pipe decision: VT_DRAW_PIPE when set and not empty ("1" first: on, anything else:
/// off), else at least 8 logical processors allowed by the affinity mask (the hardware
/// concurrency when the mask is unavailable or empty, 0 counting as 1).
bool DrawPipeDecision(const char* env_value, int affinity_count, unsigned hardware_concurrency);

/// What a rasterizer is built from beyond the device objects and the command processor: the
/// neighbours that are made elsewhere (each factory is called at its place in the construction
/// order), optional hooks, and test controls.
struct RasterizerOptions {
    using TextureCacheFactory = std::function<std::unique_ptr<VideoCore::RasterTextureCache>(
        const Instance&, Scheduler&, Runtime&, AmdGpu::Liverpool*, VideoCore::BufferCache&,
        VideoCore::PageManager&)>;
    using SceneTargetsFactory = std::function<std::unique_ptr<RasterSceneTargets>(
        const Instance&, Scheduler&, Runtime&, VideoCore::RasterTextureCache&)>;
    /// The camera motion gets the object motion made before it (null when there is none).
    using CameraFactory = std::function<std::unique_ptr<CameraHooks>(
        const Instance&, Scheduler&, VideoCore::RasterTextureCache&, Runtime&, ObjectMotionHooks*)>;
    using ObjectMotionFactory =
        std::function<std::unique_ptr<ObjectMotionHooks>(const Instance&, Scheduler&)>;
    using UpscalerFactory = std::function<std::unique_ptr<UpscalerHooks>(
        const Instance&, Scheduler&, VideoCore::RasterTextureCache&, Runtime&, CameraHooks*,
        RasterSceneTargets*)>;

    /// The texture cache; the host's own (MakeRasterTextureCache) when empty.
    TextureCacheFactory texture_cache;
    /// The scene targets; the host's own (MakeRasterSceneTargets) when empty. A factory that
    /// returns null leaves them out: no pass is then reduced.
    SceneTargetsFactory scene_targets;
    /// Optional: without an upscaler and camera motion their hooks are skipped.
    ObjectMotionFactory object_motion;
    CameraFactory camera_motion;
    UpscalerFactory upscaler;
    /// Optional hooks owned by the caller.
    CaptureHooks* capture = nullptr;
    PassHooks* passes = nullptr;
    /// Replaces the pipeline cache's lookups (the cache is still built).
    PipelineSource* pipelines = nullptr;
    /// Options of the buffer cache.
    VideoCore::BufferCacheOptions buffer_cache{};
    /// Build draw preparation (its scanner and workers).
    bool draw_preparation = true;
    /// Sees each construction and destruction step by name, in order.
    std::function<void(std::string_view)> trace;
    /// The affinity query (allowed logical processors, 0 when unknown) and the hardware
    /// concurrency of the draw-pipe decision; the process's own when null.
    std::function<int()> affinity_count;
    std::function<unsigned()> hardware_concurrency;
};

class Rasterizer final : public AmdGpu::RasterizerInterface,
                         public VideoCore::RasterizerHooks,
                         public Core::GpuMemoryObserver {
public:
    /// The record handed to indirect recording: argument address (with its offset), count
    /// address (0 for dispatches), stride (draws) or size (dispatches), maximum count (1 for
    /// dispatches).
    struct IndirectDraw {
        u64 argument_address;
        u64 count_address;
        u32 stride;
        u32 max_count;
    };
    static_assert(sizeof(IndirectDraw) == 24);

    /// One buffer range bound by the current draw.
    struct BoundBuffer {
        const VideoCore::Buffer* buffer;
        u64 offset;
        u32 size;
        bool written;
    };

    /// A copy in the constant ring that a buffer resource of a posted draw binds instead of guest
    /// memory (24 bytes): the resource index, the size, the ring position, the guest address
    /// (0 for a flat-table copy).
    struct RingBinding {
        u32 slot;
        u32 size;
        u64 offset;
        u64 guest_address;
    };
    static_assert(sizeof(RingBinding) == 24);
    using RingBindings = boost::container::static_vector<RingBinding, 40>;

    /// A guest range that posted, not yet recorded work will write.
    struct PendingWrite {
        u64 begin;
        u64 end;
        u64 position;
    };

    /// The ring bindings of one stage of the packet being run.
    struct StageRing {
        const Shader::Info* info = nullptr;
        const RingBinding* bindings = nullptr;
        u32 count = 0;
    };

    /// The draw recording's request to resolve vertex and index buffers during binding.
    struct InputRequest {
        const GraphicsPipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool indexed = false;
        bool requested = false;
        bool resolved = false;
    };

    /// The index binding of the current draw.
    struct IndexBinding {
        vk::Buffer buffer{};
        u64 offset = 0;
        vk::IndexType type = vk::IndexType::eUint16;
    };

    /// One entry of the image descriptor cache.
    struct ImageDescEntry {
        AmdGpu::Image sharp{};
        u32 flags = 0;
        bool valid = false;
        VideoCore::ImageDesc desc{};
        VideoCore::ImageId found = VideoCore::NullImageId;
        VideoCore::ImageDesc found_desc{};
        u64 found_generation = ~0ull;
        u64 serial = 0;
        u64 lru = 0;
        VideoCore::ViewMemo memo{};
    };

    /// A texture set: the complete binding of a stage's images, for repeated binds. Plain data:
    /// the table starts zero-filled (key 0 is an empty slot).
    struct TextureSet {
        struct Entry {
            VideoCore::ImageId id;
            u32 proxy;
            VkImageView view;
            const void* backing;
            u32 base_level;
            u32 base_layer;
            u32 levels;
            u32 layers;
        };
        u64 key;
        const Shader::Info* info;
        u64 generation;
        u64 scene_counter;
        u32 count;
        std::array<u64, 16> image_keys;
        std::array<Entry, 16> entries;
    };
    static_assert(std::is_trivially_copyable_v<TextureSet>);

    /// Counts of the bind helper's outcomes.
    struct HelperStats {
        u64 parallel = 0;
        u64 partly = 0;
        u64 serial = 0;
    };

    /// A render target of the current draw: its image and the description it was found with.
    struct TargetSlot {
        VideoCore::ImageId id = VideoCore::NullImageId;
        VideoCore::ImageDesc desc{};
    };

    /// Signature of everything the render-pass setup reads (compared member by member).
    struct BeginSignature {
        std::array<VideoCore::ImageId, 9> ids;
        std::array<VideoCore::ImageViewInfo, 9> views{};
        u32 color_mask = 0;
        u32 num_samples = 0;
        std::array<u8, 8> target_samples{};
        bool object_motion = false;
        bool scene_latch = false;
        bool raster_scaling = false;
        u64 redirect_word = 0;
        u64 generation = 0;
        u32 depth_control = 0;
        bool depth_present = false;
        bool stencil_present = false;

        BeginSignature() {
            ids.fill(VideoCore::NullImageId);
        }
        bool operator==(const BeginSignature& other) const;
    };

    /// A key cache entry of the render-target lookup.
    struct TargetKeyEntry {
        std::array<u8, 256> key{};
        u32 length = 0;
        u64 generation = ~0ull;
        VideoCore::ImageId id = VideoCore::NullImageId;
    };
    struct SharedKeyEntry : TargetKeyEntry {
        VideoCore::ImageDesc desc{};
    };

    /// Counters of the rasterizer's refusals (tests and statistics read them).
    struct Refusals {
        u64 storage_and_target = 0;   ///< a colour target also bound for writing
        u64 depth_view = 0;           ///< a depth view of several levels, or a stale depth image
        u64 bound_list_full = 0;      ///< more than 64 images bound by one draw
        u64 indirect_stride = 0;      ///< an indirect draw with an unusable stride
        u64 list_full = 0;            ///< a full buffer, description, image-info or vertex list
        u64 vertex_range_clamped = 0; ///< a vertex range of 4 GiB or more
    };

    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
               AmdGpu::Liverpool* liverpool, RasterizerOptions options);
    ~Rasterizer() override;

    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    /// The register file recording reads on this thread (the live registers when null), and the
    /// compute program of dispatch recording (the active queue's when null).
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;

    // ---- Thread identity ----

    bool OnStageA() const override;
    bool IsGpuSideThread() const override;
    bool IsGpuSideThreadId(u32 id) const;
    u32 GetGpuCommandProcessorThreadId() const;
    bool UseDrawPipe() const;
    bool WalkerPatchActive() const override;
    bool IsSrtWalkerCode(u64 rip) const override;
    /// The start-up rule of the draw pipe, evaluated again.
    bool DrawPipeWanted() const;

    // ---- Entry points (GPU command thread) ----

    void Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u16 base_vertex_location,
                      u16 start_instance_location) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    void Flush() override;
    void Finish() override;
    void OnSubmit() override;

    // ---- Draw pipe ----

    /// Builds and commits one draw packet (stage A). Without a pipeline it is a filter-only
    /// packet; a compute pipeline makes a dispatch packet; a record makes it indirect.
    void PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                  u32 index_offset, const AmdGpu::ComputeProgram* program,
                  const IndirectDraw* record);
    /// The pipe's callback (stage B).
    static void RunDrawPacket(void* rasterizer, const u8* body, u32 body_size);
    void PrintPipeStats();
    DrawPipe* GetDrawPipe() {
        return draw_pipe.get();
    }
    ConstantRing* GetConstantRing() {
        return constant_ring.get();
    }

    // ---- Constant ring ----

    void CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared,
                             RingBindings& out);
    bool PendingWriteOverlaps(VAddr address, u64 size);
    void ApplyRingPatches(const std::pair<u64, u64>* patches, u32 count);
    void ReplaceFlatSnapshot(u32 stage, const u32* table, u32 bytes);
    const std::vector<PendingWrite>& PendingWrites() const {
        return pending_writes;
    }

    // ---- Draw pipe (the command processor's view) ----

    bool HasDrawPipe() const override;
    u64 DrawPipeWritePosition() const override;
    u64 DrawPipeReadPosition() const override;
    void DrainDrawPipe(u32 reason, u32 site_line, const char* site_name) override;
    void PublishDrawPipe() override;
    bool RunInOrder(InOrderFunc fn, const void* payload, u32 length, u64 mask) override;
    bool OnRecordingThread() const override;
    void NotePendingGpuWrite(VAddr address, u64 size) override;
    void RetireSubmission() override;
    DrawPreparation* GetDrawPreparation() override;
    void WaitDeferredSignals() override;
    void WaitHostCopies() override;
    void SignalAfterHostCopies(Common::UniqueFunction<void> fn) override;

    // ---- Guest memory hooks and DMA ----

    void RegisterMemory(VAddr address, u64 size) override;
    void MapMemory(VAddr address, u64 size) override;
    void UnmapMemory(VAddr address, u64 size) override;
    bool InvalidateMemory(VAddr address, u64 size, int gpu_side) override;
    bool IsMapped(VAddr address, u64 size) override;
    bool OnWriteFault(VAddr address, bool gpu_side) override;
    bool ReadMemory(VAddr address, u64 size, bool gpu_side) override;
    void ProcessDownloadImages() override;
    u32 ReadDataFromGds(u32 gds_offset) override;
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override;

    // ---- Draw filtering and pass control ----

    bool FilterDraw();
    bool FilterDrawPasses() const;
    void EliminateFastClear();
    bool SkipPostPass(const GraphicsPipeline* pipeline);
    void MarkPass(const GraphicsPipeline* pipeline, const RenderState& state);
    void Resolve();
    void DepthStencilCopy(bool is_depth, bool is_stencil);
    /// The depth-stencil override condition of the depth block.
    bool DepthOverride() const;

    // ---- Recording ----

    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                    u32 index_offset);
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed,
                            const IndirectDraw& record);
    void DispatchRecord(const ComputePipeline* pipeline);
    void DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size);

    // ---- Vertex and index buffers ----

    void ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    void EmitVertexBuffers();
    void ResolveIndexBuffer(u32 index_offset);
    void EmitIndexBuffer();
    void BindVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    void BindIndexBuffer(u32 index_offset);
    std::optional<std::pair<u32, u32>> DrawVertexRange(const GraphicsPipeline* pipeline);
    u32 VertexBindingCount() const {
        return vertex_binding_count;
    }
    const IndexBinding& GetIndexBinding() const {
        return index_binding;
    }

    // ---- Compute recognisers and video-output scaling ----

    bool IsComputeImageCopy(const Pipeline* pipeline);
    bool IsComputeMetaClear(const Pipeline* pipeline);
    bool IsComputeImageClear(const Pipeline* pipeline);
    void ScaleVideoOutput(const Shader::Info& info);

    // ---- Object motion ----

    /// The gate and slot of an object-motion draw (writes the push data's motion word).
    void PrepareObjectMotion(const GraphicsPipeline* pipeline, bool is_indexed, u32 vertex_offset,
                             u32 instance_offset);

    // ---- Resource binding ----

    bool BindResources(const Pipeline* pipeline);
    void BindBuffers(const Shader::Info& info, const PreparedStage* prepared,
                     Shader::Backend::Bindings& bindings, Shader::PushData& push, u32& position);
    /// Before a shader writes [address, address + size) through a formatted buffer: when a
    /// GPU-modified image begins there and is larger than the range, its whole guest range is
    /// made GPU-written and given the image's contents, so that the image's refresh after the
    /// write takes its other bytes from there rather than from stale memory.
    void KeepAliasedImage(VAddr address, u32 size);
    void BindTextures(const Shader::Info& info, const PreparedStage* prepared,
                      Shader::Backend::Bindings& bindings, u32& position, bool& barrier,
                      bool on_helper);
    bool BindTexturesFromSet(const Shader::Info& info, const PreparedStage* prepared, u32 position,
                             bool& barrier, TextureSet*& slot);
    void BindSamplers(const Shader::Info& info, const PreparedStage* prepared,
                      Shader::Backend::Bindings& bindings, u32& position);
    ImageDescEntry& CachedImageDescEntry(const AmdGpu::Image& sharp,
                                         const Shader::ImageResource& resource, u64 key);
    /// The resource key of an image resource (its sharp and flags).
    static u64 ImageResourceKey(const AmdGpu::Image& sharp, u32 flags);
    bool HelperEligible(const Pipeline* pipeline) const;
    bool TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* prepared);
    static void RunTextureTask(void* rasterizer);
    static void JoinBindHelper(void* rasterizer);
    static bool BindHelperWanted();
    const Shader::PushData& PushData() const {
        return push_data;
    }
    std::span<const vk::WriteDescriptorSet> Writes() const {
        return {writes.data(), write_count};
    }
    const HelperStats& GetHelperStats() const {
        return helper_stats;
    }
    u64 TextureSetHits() const {
        return texture_set_hits;
    }
    u64 TextureSetMisses() const {
        return texture_set_misses;
    }
    void SetPreparedForTesting(const PreparedDraw* prepared) {
        current_prepared = prepared;
    }
    InputRequest& GetInputRequest() {
        return input_request;
    }

    // ---- Dynamic state ----

    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) const;
    void UpdateViewportScissorState() const;
    void UpdateDepthStencilState() const;
    void UpdatePrimitiveState(bool is_indexed) const;
    void UpdateRasterizationState() const;
    void UpdateColorBlendingState(const GraphicsPipeline* pipeline) const;
    /// The capabilities the commit uses (the device's unless a test forces them).
    DynamicState::Capabilities DynamicCaps() const;
    void SetDynamicCapsForTesting(std::optional<DynamicState::Capabilities> caps) {
        forced_dynamic_caps = caps;
    }

    // ---- Render targets and passes ----

    void PrepareRenderState(const GraphicsPipeline* pipeline);
    RenderState BeginRendering(const GraphicsPipeline* pipeline);
    RenderState BeginRenderingFull(const GraphicsPipeline* pipeline);
    BeginSignature MakeBeginSignature(const GraphicsPipeline* pipeline) const;
    /// The hash that indexes the shared key cache.
    static u32 TargetKeyHashIndex(const u8* key, u32 length);

    // ---- Bookkeeping and labels ----

    void NoteFrameStart();
    void ResetBindings(bool compute);
    const PreparedStage* FindPreparedStage(const Shader::Info& info) const;
    bool HostMarkersEnabled() const override {
        return host_markers;
    }
    bool GuestMarkersEnabled() const {
        return guest_markers;
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsert(std::string_view label, bool from_guest);
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;
    /// Appends an image to the draw's bound-image list; false (and the draw is refused) when the
    /// list is full.
    bool AddBoundImage(VideoCore::ImageId id);

    // ---- State read by tests and neighbours ----

    VideoCore::BufferCache& GetBufferCache() {
        return *buffer_cache;
    }
    VideoCore::RasterTextureCache& GetTextureCache() {
        return *texture_cache;
    }
    VideoCore::PageManager& GetPageManager() {
        return *page_manager;
    }
    PipelineCache& GetPipelineCache() {
        return *pipeline_cache;
    }
    Scheduler& GetScheduler() {
        return scheduler;
    }
    Runtime& GetRuntime() {
        return runtime;
    }
    const Instance& GetInstance() const {
        return instance;
    }
    AmdGpu::Liverpool* GetLiverpool() {
        return liverpool;
    }
    /// The registers recording reads on this thread.
    const AmdGpu::Regs& Regs() const;
    /// The last colour and depth extents for this thread's recording.
    u32 ColorExtent(u32 i) const;
    u32 DepthExtent() const;
    const std::array<TargetSlot, 8>& ColorSlots() const {
        return color_slots;
    }
    const TargetSlot& DepthSlot() const {
        return depth_slot;
    }
    const auto& BoundImages() const {
        return bound_images;
    }
    const auto& BoundBuffers() const {
        return bound_buffers;
    }
    bool BarrierNeeded() const {
        return barrier_needed;
    }
    bool DrawRefused() const {
        return draw_refused;
    }
    std::array<f32, 2> RasterScale() const {
        return raster_scale;
    }
    void SetRasterOffset(f32 x, f32 y) {
        raster_offset = {x, y};
    }
    void SetRasterScaleForTesting(f32 x, f32 y) {
        raster_scale = {x, y};
    }
    bool SceneLatch() const {
        return scene_latch;
    }
    void SetSceneLatch(bool on) {
        scene_latch = on;
    }
    bool FeedbackLoop() const {
        return feedback_loop;
    }
    u64 MemoHits() const {
        return memo_hits;
    }
    u64 MemoMisses() const {
        return memo_misses;
    }
    bool GBufferPass() const {
        return gbuffer_pass;
    }
    bool CameraPass() const {
        return camera_pass;
    }
    bool VextralPass() const {
        return vextral_pass;
    }
    const std::array<f32, 4>& PassViewport() const {
        return pass_viewport;
    }
    const Refusals& GetRefusals() const {
        return refusals;
    }
    u64 RestartIndexWarnings() const {
        return restart_index_warnings;
    }
    /// Messages "Upscaler: pass not redirected" printed so far (at most 8).
    static u32 RedirectWarnings();
    RasterSceneTargets* GetSceneTargets() {
        return scene_targets.get();
    }
    UpscalerHooks* GetUpscaler() {
        return upscaler.get();
    }
    CameraHooks* GetCamera() {
        return camera.get();
    }
    ObjectMotionHooks* GetObjectMotion() {
        return object_motion.get();
    }
    /// The texture cache's generation plus the movie decoder's.
    u64 CombinedGeneration() const;

    /// The viewport jitter of the current draw.
    std::array<f32, 2> ViewportJitter() const {
        return viewport_jitter;
    }
    bool SceneDebugFrame() const {
        return scene_debug_frame;
    }

private:
    using TextureHooksForwarder =
        VideoCore::TextureCacheHooksForwarder<VideoCore::RasterTextureCache>;

    void Trace(std::string_view step) const {
        if (options.trace) {
            options.trace(step);
        }
    }
    /// The special-draw test of the routing: MODE 2, 3 or 5, or primitive type 0.
    bool IsSpecialDraw() const;
    /// Whether a draw with these registers needs the draw filter.
    bool NeedsFilter() const;
    GraphicsPipeline* LookupGraphics(const DrawIndirectParams& params,
                                     const PreparedDraw* prepared);
    ComputePipeline* LookupCompute();
    const PreparedDraw* LastPrepared() const;
    const AmdGpu::ComputeProgram& ComputeProgram() const;

    bool InvalidateMemoryImpl(VAddr address, u64 size, bool gpu_side);
    bool IsMappedLocked(VAddr address, u64 size);

    // Render targets.
    VideoCore::ImageId LookupTarget(u32 slot_index, const u8* key, u32 length,
                                    VideoCore::ImageDesc& desc, bool& from_cache,
                                    const std::function<void(VideoCore::ImageDesc&)>& build);
    void ClassifyPass(const GraphicsPipeline* pipeline);
    void TouchImage(VideoCore::ImageId id);

    // Render passes.
    std::string DescribeImage(VideoCore::ImageId id);
    bool ConsumeFastClear(VAddr key, u32 layer);

    // Draw pipe.
    void RunPacket(const u8* body, u32 body_size);
    void RefreshFlatTables(u32 stages);
    void ApplyTableSwitches(u32 stages);
    void VerifyPacket(const u8* full_copy);
    void TakePatches(const u8* body, std::vector<std::pair<u64, u64>>& out);
    u64 RingAllocate(const void* data, u64 bytes, u64 guest_address);

    // Recording.
    /// Epilogue of the recorders: release bindings, hand the chunk over.
    void Epilogue(bool compute);
    /// The barrier step before a bind-pipeline command.
    void BarrierStep();
    /// The draw offsets (vertex offset, instance offset) of a direct draw.
    std::pair<u32, u32> DrawOffsets(const GraphicsPipeline* pipeline) const;
    void UpscalerDrawHook(const GraphicsPipeline* pipeline);
    bool UpscalingWanted() const;
    /// The camera's G-buffer depth target of this frame (none without camera motion).
    VideoCore::ImageId SceneDepth() const;
    bool IsDisplayTarget() const;
    void DisplayPass();
    /// Without an upscaler: the camera's display pass and the object motion's frame start, at
    /// the first of a run of draws into display buffers (their per-frame state rolls over).
    void MotionFrameBoundary();
    void CaptureNotes(const GraphicsPipeline* pipeline, u32 count, u32 instances);
    void ScalePushData();
    /// The user data of a stage as the current draw sees it.
    std::span<const u32> StageUserData(const Shader::Info& info) const;

    // Binding.
    bool AddBufferInfo(vk::Buffer buffer, u64 offset, u64 range);
    bool AddImageInfo(const vk::DescriptorImageInfo& info);
    const RingBinding* FindRingBinding(const Shader::Info& info, u32 slot, const RingBinding*& end);
    void BindTexturesRange(u32 first_entry);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    AmdGpu::Liverpool* liverpool;
    RasterizerOptions options;

    // Owned objects, in construction order.
    std::unique_ptr<VideoCore::PageManager> page_manager;
    TextureHooksForwarder texture_hooks;
    std::unique_ptr<VideoCore::BufferCache> buffer_cache;
    std::unique_ptr<VideoCore::BufferCacheHleHost> hle_host;
    std::unique_ptr<VideoCore::RasterTextureCache> texture_cache;
    Core::MemoryManager& memory;
    boost::icl::interval_set<u64> mapped_ranges;
    Common::SharedFirstMutex mapped_lock;
    std::unique_ptr<PipelineCache> pipeline_cache;
    bool host_markers = false;
    bool guest_markers = false;
    std::unique_ptr<DrawPreparation> draw_prep;
    std::unique_ptr<RasterSceneTargets> scene_targets;
    std::unique_ptr<ObjectMotionHooks> object_motion;
    std::unique_ptr<CameraHooks> camera;
    std::unique_ptr<UpscalerHooks> upscaler;
    bool pipe_wanted = false;
    std::unique_ptr<BindHelper> bind_helper;
    std::unique_ptr<BindHelperState> helper_state;

    // The draw pipe and its constant ring (stage A writes, stage B reads).
    std::unique_ptr<ConstantRing> constant_ring;
    std::unique_ptr<DrawPipe> draw_pipe;
    std::unique_ptr<AmdGpu::Regs> stage_b_regs;
    bool stage_b_initialised = false;
    std::array<u32, 8> stage_b_cb_extents{};
    u32 stage_b_db_extent = 0;
    std::array<StageRing, 6> stage_rings{};
    u32 stage_count = 0;
    std::array<std::vector<u32>, 6> flat_scratch;
    std::vector<std::pair<u64, u64>> patch_batch;
    struct RetireEntry {
        u64 position;
        std::shared_ptr<DrawPreparation::Submission> submission;
    };
    std::deque<RetireEntry> retire_queue;
    std::vector<PendingWrite> pending_writes;
    u64 pending_min = ~0ull;
    u64 pending_max = 0;
    u64 pending_calls = 0;

    // Fault-buffer processing requested by resource binding.
    bool dma_pending = false;

    // Per-draw recording state.
    InputRequest input_request{};
    /// The draw being recorded is a direct draw (indirect ones are never narrowed).
    bool input_direct = false;
    std::array<f32, 2> viewport_jitter{};
    std::vector<std::pair<VideoCore::ImageId, u64>> pending_dumps;
    bool object_motion_draw = false;
    u64 motion_vertex_hash = 0;

    // Vertex and index buffers.
    boost::container::static_vector<vk::VertexInputAttributeDescription2EXT, 32> vertex_attributes;
    boost::container::static_vector<vk::VertexInputBindingDescription2EXT, 32> vertex_bindings;
    u32 vertex_binding_count = 0;
    std::array<vk::Buffer, 32> vertex_handles{};
    std::array<u64, 32> vertex_offsets{};
    std::array<u64, 32> vertex_sizes{};
    std::array<u64, 32> vertex_strides{};
    IndexBinding index_binding{};

    // Resource binding.
    std::vector<vk::WriteDescriptorSet> writes;
    u32 write_count = 0;
    std::array<vk::DescriptorBufferInfo, 40> buffer_infos{};
    u32 buffer_info_count = 0;
    std::array<vk::DescriptorImageInfo, 128> image_infos{};
    u32 image_info_count = 0;
    Shader::PushData push_data{};
    f32 scene_lod_bias = 0.0f;
    HelperStats helper_stats{};

    // Texture binding.
    struct TextureBinding {
        VideoCore::ImageId id;
        const VideoCore::ImageDesc* desc;
    };
    boost::container::static_vector<VideoCore::ImageDesc, 128> desc_pool;
    boost::container::static_vector<TextureBinding, 64> texture_bindings;
    boost::container::static_vector<ImageDescEntry*, 64> binding_entries;
    boost::container::static_vector<ImageDescEntry, 64> overflow_entries;
    u64 bind_serial = 0;
    u64 lru_counter = 0;
    std::unique_ptr<ImageDescEntry[]> desc_cache;
    TextureSet* texture_sets = nullptr;

    // Video-output scaling.
    VideoCore::UniqueImage conversion_image;
    std::array<u32, 3> conversion_key{};

    // Per-draw binding state.
    boost::container::static_vector<VideoCore::ImageId, 64> bound_images;
    boost::container::static_vector<BoundBuffer, 40> bound_buffers;
    bool barrier_needed = false;
    bool draw_refused = false;
    const PreparedDraw* current_prepared = nullptr;

    // Render targets.
    std::array<TargetSlot, 8> color_slots{};
    TargetSlot depth_slot{};
    std::array<TargetKeyEntry, 9> slot_keys{};
    std::array<SharedKeyEntry, 64> shared_keys{};
    bool gbuffer_pass = false;
    bool camera_pass = false;
    /// The last draw went to a display buffer (for the frame boundary without an upscaler).
    bool motion_on_display = false;
    /// The camera's frame boundary waits for the display draw's own targets (its debug overlay
    /// draws into that draw's colour target, known only once the render state is prepared).
    bool camera_boundary_pending = false;
    bool vextral_pass = false;
    std::array<f32, 4> pass_viewport{1.0f, 1.0f, 1.0f, 0.0f};

    // Render passes.
    bool memo_valid = false;
    BeginSignature memo_signature{};
    RenderState memo_state{};
    std::array<f32, 2> memo_scale{1.0f, 1.0f};
    u64 memo_hits = 0;
    u64 memo_misses = 0;
    bool not_memoizable = false;
    std::array<f32, 2> raster_scale{1.0f, 1.0f};
    std::array<f32, 2> raster_offset{0.0f, 0.0f};
    bool scene_latch = false;
    bool scene_debug_frame = false;
    bool feedback_loop = false;
    u64 texture_set_hits = 0;
    u64 texture_set_misses = 0;
    std::array<u64, 4> texture_set_miss_reasons{};
    u64 scene_proxies_sampled = 0;

    // Dynamic state.
    std::optional<DynamicState::Capabilities> forced_dynamic_caps;
    mutable u64 restart_index_warnings = 0;

    Refusals refusals{};
};

} // namespace Vulkan
