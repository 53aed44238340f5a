// The rasterizer's construction and destruction, thread identity, the draw-pipe decision and the
// draw and dispatch entry points with their routing.

#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stats.h"

#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/libraries/videodec/vt_movie.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/compat/compat.h"
#include "runtime/fault/walker_patch.h"
#include "shader_recompiler/walker_inputs.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/buffer_cache/shader_hle_host.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_draw_profile.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_parts.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace VtStats {
// Relaxed counters that only total events. The draws counter rises once per Draw call, so indirect
// draws are not counted. The dispatches counter rises once per DispatchDirect call, so indirect
// dispatches are not counted.
std::atomic<u64> draws{0};
std::atomic<u64> dispatches{0};
std::atomic<u64> helper_textures{0};
} // namespace VtStats

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

// Thread-local, so a recording thread that points this at its private register copy does not
// change what the GPU command thread reads. Any thread that never sets it falls back to the live
// registers in Regs().
thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

namespace {

/// Bits of the disabled-optimizations mask read here.
constexpr unsigned kPreparedBit = 12;
// Each constant is a bit index given to runtime_optimization_disabled. When that reports the bit
// set, the routing below takes the direct recording path in place of the named pipe, patch or
// posting feature.
constexpr unsigned kWalkerPatchBit = 20;
constexpr unsigned kRingBindingsBit = 36;
constexpr unsigned kDrawPipeBit = 37;
constexpr unsigned kDispatchPostBit = 40;
constexpr unsigned kFilterPostBit = 42;
constexpr unsigned kIndirectPostBit = 46;

// Kernel thread id, so it can be compared directly with the id the command processor reports for
// its own thread in OnStageA and IsGpuSideThreadId.
u32 CurrentThreadOsId() {
    return static_cast<u32>(gettid());
}

} // namespace

// Only the first character of a non-empty setting counts. "1x" turns the pipe on, while "0" or
// "yes" turn it off. With no setting, a known affinity count wins over the hardware count:
// affinity 4 with concurrency 16 gives false. An unknown affinity (0) with concurrency 0 counts as
// 1 processor, which also gives false.
bool DrawPipeDecision(const char* env_value, int affinity_count, unsigned hardware_concurrency) {
    if (env_value != nullptr && env_value[0] != '\0') {
        return env_value[0] == '1';
    }
    if (affinity_count > 0) {
        return affinity_count >= 8;
    }
    const unsigned processors = hardware_concurrency == 0 ? 1 : hardware_concurrency;
    return processors >= 8;
}

// Construction order follows dependencies. The page manager comes before the buffer cache, which
// is handed texture_hooks before any texture cache exists. The texture cache gets both of those.
// The pipeline cache takes the buffer cache's block size.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_, RasterizerOptions options_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      options{std::move(options_)}, memory{Core::MemoryManager::Instance()} {
    // Every routing and thread-identity method dereferences liverpool without a check.
    ASSERT_MSG(liverpool != nullptr, "The rasterizer needs the command processor");
    if (!options.texture_cache) {
        options.texture_cache = &MakeRasterTextureCache;
    }
    if (!options.scene_targets) {
        options.scene_targets = &MakeRasterSceneTargets;
    }

    // An upload hook given by the caller is kept. Only an empty one is pointed at the capture,
    // which may itself be null.
    if (options.buffer_cache.uploads == nullptr) {
        // The frame capture records the guest ranges the buffer cache uploads.
        options.buffer_cache.uploads = options.capture;
    }
    page_manager = std::make_unique<VideoCore::PageManager>(this);
    Trace("page manager");
    buffer_cache = std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime, liverpool,
                                                            texture_hooks, *page_manager,
                                                            options.buffer_cache);
    Trace("buffer cache");
    hle_host = std::make_unique<VideoCore::BufferCacheHleHost>(*buffer_cache, runtime);
    texture_cache = options.texture_cache(instance, scheduler, runtime, liverpool, *buffer_cache,
                                          *page_manager);
    // Unlike the scene-targets factory, the texture-cache factory must not return null, because
    // later steps take *texture_cache.
    ASSERT(texture_cache != nullptr);
    // Until this point the forwarder the buffer cache holds has no target. From here on it
    // forwards to the new texture cache.
    texture_hooks.target = texture_cache.get();
    Trace("texture cache");
    pipeline_cache = std::make_unique<PipelineCache>(instance, scheduler, liverpool,
                                                     buffer_cache->Log2BlockSize());
    Trace("pipeline cache");
    host_markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    guest_markers = EmulatorSettingsImpl::IsVkGuestMarkersEnabled();
    stage_b_regs = std::make_unique<AmdGpu::Regs>();
    writes.reserve(64);
    // desc_cache holds 4096 image-descriptor cache entries. texture_sets holds 32768 zero-filled
    // entries in raw calloc memory: a zero key marks an empty slot, and the header's
    // trivially-copyable static_assert is what this constructor-less allocation relies on. The
    // destructor frees it with std::free.
    desc_cache = std::make_unique<ImageDescEntry[]>(4096);
    texture_sets = static_cast<TextureSet*>(std::calloc(32768, sizeof(TextureSet)));
    ASSERT(desc_cache != nullptr && texture_sets != nullptr);
    bind_helper = std::make_unique<BindHelper>(BindHelperWanted());
    helper_state = std::make_unique<BindHelperState>();
    Trace("bind helper");
    // With draw preparation off, draw_prep stays null, and Draw skips its hit counting.
    if (options.draw_preparation) {
        draw_prep = std::make_unique<DrawPreparation>(*pipeline_cache);
        Trace("draw preparation");
    }
    scene_targets = options.scene_targets(instance, scheduler, runtime, *texture_cache);
    if (scene_targets) {
        Trace("scene targets");
    }
    // Order matters here. The camera receives the object motion made just before it, or null. The
    // upscaler then receives both the camera and the scene targets, and either may be null.
    if (options.object_motion) {
        object_motion = options.object_motion(instance, scheduler);
        Trace("object motion");
    }
    if (options.camera_motion) {
        camera = options.camera_motion(instance, scheduler, *texture_cache, runtime,
                                       object_motion.get());
        Trace("camera motion");
    }
    if (options.upscaler) {
        upscaler = options.upscaler(instance, scheduler, *texture_cache, runtime, camera.get(),
                                    scene_targets.get());
        Trace("temporal upscaler");
    }

    GpuProfiler::Init(instance, scheduler);
    // Evaluated once. The constant ring and the draw pipe exist only when it is true, and the draw
    // pipe's callback is RunDrawPacket with this rasterizer as context.
    pipe_wanted = DrawPipeWanted();
    if (pipe_wanted) {
        constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
        Trace("constant ring");
        draw_pipe = std::make_unique<DrawPipe>(&Rasterizer::RunDrawPacket, this);
        Trace("draw pipe");
    }
    runtime.SetPreAccessHook(&Rasterizer::JoinBindHelper, this);
    // Pending runtime barriers are flushed before the buffer cache adds its arena binds to the
    // submission.
    scheduler.SetSubmitHook([this](SubmitInfo& info) {
        runtime.FlushBarriers();
        buffer_cache->SubmitPendingArenaBinds(info);
    });
    // Direct readback is allowed with no draw pipe, or once the consumer has reached the producer,
    // meaning no posted packet is still waiting to be recorded.
    buffer_cache->SetDirectReadbackPredicate([this] {
        return draw_pipe == nullptr ||
               draw_pipe->ConsumerPosition() == draw_pipe->ProducerPosition();
    });

    // Hooks, last: the command processor and the memory manager call in from their own threads
    // as soon as they are connected, so everything they reach (the draw pipe included) exists.
    if (!EmulatorSettingsImpl::IsNullGPU()) {
        // The GPU command thread reads the connection between packets: set it there.
        liverpool->SendCommand<true>([this] { liverpool->SetRasterizer(this); });
        Trace("command processor hook");
    }
    // The memory manager is connected last, for the same reason as the command processor hook
    // above.
    memory.SetRasterizer(this);
    Trace("memory hooks");
}

// Teardown first disconnects the command processor and memory hooks. It then stops the draw pipe
// before the constant ring and queues it reads, and clears the pre-access and submit hooks before
// the objects they call into. The texture forwarder is cleared before the texture cache goes. The
// page manager is released after both caches that hold references to it.
Rasterizer::~Rasterizer() {
    // No calls in while the owned objects go.
    liverpool->SendCommand<true>([this] {
        // Another rasterizer may have connected since, and that connection is left in place.
        if (liverpool->GetRasterizer() == this) {
            liverpool->SetRasterizer(nullptr);
        }
    });
    if (memory.Rasterizer() == this) {
        memory.SetRasterizer(nullptr);
    }
    if (draw_pipe) {
        draw_pipe.reset();
        Trace("~draw pipe");
    }
    retire_queue.clear();
    if (constant_ring) {
        constant_ring.reset();
        Trace("~constant ring");
    }
    pending_writes.clear();
    runtime.SetPreAccessHook(nullptr, nullptr);
    bind_helper.reset();
    Trace("~bind helper");
    scheduler.SetSubmitHook({});
    buffer_cache->SetDirectReadbackPredicate({});

    upscaler.reset();
    Trace("~temporal upscaler");
    if (object_motion) {
        object_motion.reset();
        Trace("~object motion");
    }
    if (scene_targets) {
        scene_targets.reset();
        Trace("~scene targets");
    }
    camera.reset();
    Trace("~camera motion");
    if (draw_prep) {
        draw_prep.reset();
        Trace("~draw preparation");
    }
    pipeline_cache.reset();
    Trace("~pipeline cache");
    mapped_ranges.clear();
    Trace("~mapped ranges");
    texture_hooks.target = nullptr;
    texture_cache.reset();
    Trace("~texture cache");
    hle_host.reset();
    buffer_cache.reset();
    Trace("~buffer cache");
    page_manager.reset();
    Trace("~page manager");
    std::free(texture_sets);
    conversion_image.Destroy();
}

// ---- Thread identity ----

bool Rasterizer::OnStageA() const {
    // True only on the thread that liverpool reports as its GPU command thread.
    return CurrentThreadOsId() == liverpool->GpuThreadOsId();
}

bool Rasterizer::IsGpuSideThread() const {
    return OnStageA() || OnRecordingThread();
}

bool Rasterizer::IsGpuSideThreadId(u32 id) const {
    // With a draw pipe, the GPU-side id is the pipe's consumer, which is the recording thread.
    // Without one, it is the command processor's thread.
    return draw_pipe ? id == draw_pipe->ConsumerThreadId() : id == liverpool->GpuThreadOsId();
}

u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return liverpool->GpuThreadOsId();
}

bool Rasterizer::UseDrawPipe() const {
    // Host markers force direct recording, so marker scopes and the commands they wrap stay on the
    // same thread.
    return HasDrawPipe() && !host_markers && !runtime_optimization_disabled(kDrawPipeBit);
}

bool Rasterizer::WalkerPatchActive() const {
    // Walker patching needs the draw pipe and ring bindings as well as its own bit, so disabling
    // either of those turns it off.
    return UseDrawPipe() && !runtime_optimization_disabled(kWalkerPatchBit) &&
           !runtime_optimization_disabled(kRingBindingsBit);
}

bool Rasterizer::IsSrtWalkerCode(u64 rip) const {
    // The walker generator's code registry: a read fault there is a walker load, which the page
    // manager emulates from the backing store while the command processor records.
    return Shader::InWalkerCode(reinterpret_cast<const void*>(rip));
}

bool Rasterizer::DrawPipeWanted() const {
    const int affinity =
        options.affinity_count ? options.affinity_count() : compat_process_affinity_count();
    const unsigned concurrency = options.hardware_concurrency ? options.hardware_concurrency()
                                                              : std::thread::hardware_concurrency();
    return DrawPipeDecision(std::getenv("VT_DRAW_PIPE"), affinity, concurrency);
}

const AmdGpu::Regs& Rasterizer::Regs() const {
    return stage_regs != nullptr ? *stage_regs : liverpool->regs;
}

u32 Rasterizer::ColorExtent(u32 i) const {
    // On the recording thread of the draw pipe, extents come from the stage B copies rather than
    // from the command processor's live values.
    return DrawPipe::on_stage_b ? stage_b_cb_extents[i] : liverpool->cb_extents[i];
}

u32 Rasterizer::DepthExtent() const {
    return DrawPipe::on_stage_b ? stage_b_db_extent : liverpool->db_extent;
}

const AmdGpu::ComputeProgram& Rasterizer::ComputeProgram() const {
    return stage_cs != nullptr ? *stage_cs : liverpool->CurrentComputeProgram();
}

u64 Rasterizer::CombinedGeneration() const {
    // A change in either the texture cache's generation or the movie decoder's generation changes
    // the sum.
    return texture_cache->Generation() + VtMovie::generation.load(std::memory_order_relaxed);
}

// ---- Pipeline lookups ----

GraphicsPipeline* Rasterizer::LookupGraphics(const DrawIndirectParams& params,
                                             const PreparedDraw* prepared) {
    // When a pipeline source is supplied, it answers this and both other lookups, and the pipeline
    // cache is not consulted.
    if (options.pipelines != nullptr) {
        return options.pipelines->GetGraphicsPipeline(params, prepared);
    }
    return pipeline_cache->GetGraphicsPipeline(params, prepared);
}

ComputePipeline* Rasterizer::LookupCompute() {
    if (options.pipelines != nullptr) {
        return options.pipelines->GetComputePipeline();
    }
    return pipeline_cache->GetComputePipeline();
}

const PreparedDraw* Rasterizer::LastPrepared() const {
    if (options.pipelines != nullptr) {
        return options.pipelines->LastPreparedDraw();
    }
    return pipeline_cache->LastPreparedDraw();
}

// ---- Routing ----

bool Rasterizer::IsSpecialDraw() const {
    const AmdGpu::Regs& regs = Regs();
    const u32 mode = R::ColorControlMode(regs);
    // ((mode >> 1) & 3) == 1 holds for mode 2 and mode 3 but not for mode 4, which gives 2. Mode 5
    // is caught separately, and so is primitive type 0.
    return ((mode >> 1) & 3) == 1 || mode == 5 || regs[R::VgtPrimitiveType] == 0;
}

bool Rasterizer::NeedsFilter() const {
    // Besides special draws, mode 0 with the depth override also needs the draw filter.
    return IsSpecialDraw() || (R::ColorControlMode(Regs()) == 0 && DepthOverride());
}

// Routing has three outcomes. A draw needing the filter becomes a filter-only packet, or it goes
// direct when that posting is disabled. Any other draw is posted as a full packet while the pipe
// is in use. Everything else drains the pipe, filters and records here.
void Rasterizer::Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) {
    VtStats::draws.fetch_add(1, std::memory_order_relaxed);

    bool posted = false;
    if (UseDrawPipe()) {
        draw_pipe->WakeAhead();
        if (NeedsFilter()) {
            if (!runtime_optimization_disabled(kFilterPostBit)) {
                PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr);
                return;
            }
        } else {
            posted = true;
        }
    }
    if (!posted) {
        // Draining first means packets posted earlier are recorded before this draw, which keeps
        // them in order.
        DrainDrawPipe(260, __LINE__, "Draw");
        if (options.capture != nullptr) {
            options.capture->Poll();
        }
        scheduler.PopPendingOperations();
        // A draw rejected by the filter is dropped before any pipeline lookup.
        if (!FilterDraw()) {
            return;
        }
    }

    // Patch state is reset before the lookup so the lookup sees only this draw's patching mode.
    VtWalkerPatch::Clear();
    VtWalkerPatch::SetPatching(WalkerPatchActive());

    const bool profile = VtDrawProfile::Enabled();
    GraphicsPipeline* pipeline;
    {
        VtDrawProfile::Scope select{VtDrawProfile::side_a, VtDrawProfile::Select, profile};
        pipeline = LookupGraphics(DrawIndirectParams{}, prepared);
    }
    // The prepared draw counts only if the lookup accepted one, so a prepared draw that was turned
    // down is not passed on.
    const PreparedDraw* used = prepared != nullptr ? LastPrepared() : nullptr;
    if (prepared != nullptr && draw_prep) {
        // A hit needs a pipeline, an accepted preparation and a register-hash match. Anything else
        // counts as a miss, including a failed lookup.
        draw_prep->Count(pipeline != nullptr && used != nullptr &&
                         used->Matches(liverpool->reg_hash));
    }
    // A draw whose lookup fails is dropped on both paths, after its preparation has been counted.
    if (pipeline == nullptr) {
        return;
    }
    if (posted) {
        {
            VtDrawProfile::Scope post{VtDrawProfile::side_a, VtDrawProfile::Post, profile};
            PostDraw(pipeline, used, is_indexed, index_offset, nullptr, nullptr);
        }
        VtDrawProfile::Tick();
        return;
    }
    DrawRecord(pipeline, used, is_indexed, index_offset);
}

void Rasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 base_vertex_location,
                              u16 start_instance_location) {
    // Unlike Draw, an indirect draw that needs the filter is never posted as a filter-only packet.
    // It always drains and records directly.
    const bool posted =
        UseDrawPipe() && !NeedsFilter() && !runtime_optimization_disabled(kIndirectPostBit);
    if (posted) {
        draw_pipe->WakeAhead();
    } else {
        DrainDrawPipe(261, __LINE__, "DrawIndirect");
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    GraphicsPipeline* pipeline =
        LookupGraphics(DrawIndirectParams{base_vertex_location, start_instance_location}, nullptr);
    if (pipeline == nullptr) {
        return;
    }
    // The offset is folded in here: arg_address 0x1000 with offset 0x40 gives an argument address
    // of 0x1040.
    const IndirectDraw record{arg_address + offset, count_address, stride, max_count};
    if (posted) {
        PostDraw(pipeline, nullptr, is_indexed, 0, nullptr, &record);
        return;
    }
    DrawIndirectRecord(pipeline, is_indexed, record);
}

void Rasterizer::DispatchDirect() {
    VtStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    // Dispatches need no draw filter, so only the pipe and this bit decide whether they are
    // posted.
    const bool posted = UseDrawPipe() && !runtime_optimization_disabled(kDispatchPostBit);
    if (posted) {
        draw_pipe->WakeAhead();
    } else {
        DrainDrawPipe(261, __LINE__, "DispatchDirect");
    }
    VtWalkerPatch::Clear();
    // Walker patching is always off for compute lookups.
    VtWalkerPatch::SetPatching(false);
    ComputePipeline* pipeline = LookupCompute();
    if (pipeline == nullptr) {
        return;
    }
    const Shader::Info* cs = pipeline->GetStages()[5];
    // A dispatch is recorded directly, even when posting is on, if the shader in stage slot 5 has
    // a hash that IsGuestMemoryShaderHLE accepts. A dispatch without that info is still posted.
    if (posted && (cs == nullptr || !IsGuestMemoryShaderHLE(cs->pgm_hash))) {
        PostDraw(pipeline, nullptr, false, 0, &ComputeProgram(), nullptr);
        return;
    }
    // Needed for the posted-but-HLE case: earlier packets must be recorded before this direct
    // dispatch. On the unposted path the pipe was already drained above.
    DrainDrawPipe(261, __LINE__, "DispatchDirect");
    DispatchRecord(pipeline);
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    // Shares the indirect-posting bit with DrawIndirect. The record has no count address, carries
    // the size in the stride field and has a maximum count of 1.
    if (UseDrawPipe() && !runtime_optimization_disabled(kIndirectPostBit)) {
        draw_pipe->WakeAhead();
        ComputePipeline* pipeline = LookupCompute();
        if (pipeline == nullptr) {
            return;
        }
        const IndirectDraw record{address + offset, 0, size, 1};
        PostDraw(pipeline, nullptr, false, 0, &ComputeProgram(), &record);
        return;
    }
    DrainDrawPipe(261, __LINE__, "DispatchIndirect");
    ComputePipeline* pipeline = LookupCompute();
    if (pipeline == nullptr) {
        return;
    }
    DispatchIndirectRecord(pipeline, address + offset, size);
}

void Rasterizer::Flush() {
    // Posted packets are drained first, so the flushed submission contains all work issued before
    // the flush.
    DrainDrawPipe(261, __LINE__, "Flush");
    SubmitInfo info{};
    scheduler.Flush(info);
}

void Rasterizer::Finish() {
    DrainDrawPipe(261, __LINE__, "Finish");
    scheduler.Finish();
}

void Rasterizer::OnSubmit() {
    DrainDrawPipe(261, __LINE__, "OnSubmit");
    // The flag is cleared before processing, so one request from resource binding leads to one
    // pass over the buffer cache's fault buffer.
    if (dma_pending) {
        dma_pending = false;
        buffer_cache->ProcessFaultBuffer();
    }
    texture_cache->ProcessDownloadImages();
    texture_cache->RunGarbageCollector();
    runtime.TickFrame();
}

DrawPreparation* Rasterizer::GetDrawPreparation() {
    return draw_prep.get();
}

// These three are plain forwards to the scheduler.
void Rasterizer::WaitDeferredSignals() {
    scheduler.WaitDeferredSignals();
}

void Rasterizer::WaitHostCopies() {
    scheduler.WaitHostCopies();
}

void Rasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> fn) {
    scheduler.SignalAfterHostCopies(std::move(fn));
}

} // namespace Vulkan
