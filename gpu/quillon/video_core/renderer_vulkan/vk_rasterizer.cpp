// The rasterizer's construction and destruction, thread identity, the draw-pipe decision and the
// draw and dispatch entry points with their routing.

#include "video_core/renderer_vulkan/vk_rasterizer.h"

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
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_draw_profile.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VtStats {
std::atomic<u64> draws{0};
std::atomic<u64> dispatches{0};
} // namespace VtStats

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;

namespace {

/// Bits of the disabled-optimizations mask read here.
constexpr unsigned kPreparedBit = 12;
constexpr unsigned kWalkerPatchBit = 20;
constexpr unsigned kRingBindingsBit = 36;
constexpr unsigned kDrawPipeBit = 37;

u32 CurrentThreadOsId() {
    return static_cast<u32>(gettid());
}

} // namespace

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

Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_, RasterizerOptions options_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      options{std::move(options_)}, memory{Core::MemoryManager::Instance()} {
    ASSERT_MSG(liverpool != nullptr, "The rasterizer needs the command processor");
    ASSERT_MSG(static_cast<bool>(options.texture_cache), "The rasterizer needs a texture cache");

    page_manager = std::make_unique<VideoCore::PageManager>(this);
    Trace("page manager");
    buffer_cache = std::make_unique<VideoCore::BufferCache>(
        instance, scheduler, runtime, liverpool, texture_hooks, *page_manager,
        options.buffer_cache);
    Trace("buffer cache");
    texture_cache = options.texture_cache(instance, scheduler, runtime, liverpool, *buffer_cache,
                                          *page_manager);
    ASSERT(texture_cache != nullptr);
    texture_hooks.target = texture_cache.get();
    Trace("texture cache");
    pipeline_cache = std::make_unique<PipelineCache>(instance, scheduler, liverpool,
                                                     buffer_cache->Log2BlockSize());
    Trace("pipeline cache");
    host_markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    guest_markers = EmulatorSettingsImpl::IsVkGuestMarkersEnabled();
    if (options.draw_preparation) {
        draw_prep = std::make_unique<DrawPreparation>(*pipeline_cache);
        Trace("draw preparation");
    }
    if (options.scene_targets) {
        scene_targets = options.scene_targets(instance, scheduler, runtime, *texture_cache);
        Trace("scene targets");
    }
    if (options.camera_motion) {
        camera = options.camera_motion(instance, scheduler, *texture_cache, runtime);
        Trace("camera motion");
    }
    if (options.upscaler) {
        upscaler = options.upscaler(instance, scheduler, *texture_cache, runtime, camera.get(),
                                    scene_targets.get());
        Trace("temporal upscaler");
    }

    // Hooks.
    if (!EmulatorSettingsImpl::IsNullGPU()) {
        liverpool->SetRasterizer(this);
        Trace("command processor hook");
    }
    memory.SetRasterizer(this);
    Trace("memory hooks");
    GpuProfiler::Init(instance, scheduler);
    pipe_wanted = DrawPipeWanted();
    if (pipe_wanted) {
        LOG_INFO("Render.Vulkan", "The draw pipe is wanted; drawing is recorded on this thread");
    }
    scheduler.SetSubmitHook([this](SubmitInfo& info) {
        runtime.FlushBarriers();
        buffer_cache->SubmitPendingArenaBinds(info);
    });
    buffer_cache->SetDirectReadbackPredicate([] { return true; });
}

Rasterizer::~Rasterizer() {
    // No calls in while the owned objects go.
    if (liverpool->GetRasterizer() == this) {
        liverpool->SetRasterizer(nullptr);
    }
    if (memory.Rasterizer() == this) {
        memory.SetRasterizer(nullptr);
    }
    scheduler.SetSubmitHook({});
    buffer_cache->SetDirectReadbackPredicate({});

    upscaler.reset();
    Trace("~temporal upscaler");
    scene_targets.reset();
    Trace("~scene targets");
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
    buffer_cache.reset();
    Trace("~buffer cache");
    page_manager.reset();
    Trace("~page manager");
}

// ---- Thread identity ----

bool Rasterizer::OnStageA() const {
    return CurrentThreadOsId() == liverpool->GpuThreadOsId();
}

bool Rasterizer::IsGpuSideThread() const {
    return OnStageA() || OnRecordingThread();
}

bool Rasterizer::IsGpuSideThreadId(u32 id) const {
    return id == liverpool->GpuThreadOsId();
}

u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return liverpool->GpuThreadOsId();
}

bool Rasterizer::UseDrawPipe() const {
    return HasDrawPipe() && !host_markers && !runtime_optimization_disabled(kDrawPipeBit);
}

bool Rasterizer::WalkerPatchActive() const {
    return UseDrawPipe() && !runtime_optimization_disabled(kWalkerPatchBit) &&
           !runtime_optimization_disabled(kRingBindingsBit);
}

bool Rasterizer::IsSrtWalkerCode(u64) const {
    // Generated walker code is not told apart yet: faulting walker loads are not emulated.
    return false;
}

bool Rasterizer::DrawPipeWanted() const {
    const int affinity =
        options.affinity_count ? options.affinity_count() : compat_process_affinity_count();
    const unsigned concurrency = options.hardware_concurrency
                                     ? options.hardware_concurrency()
                                     : std::thread::hardware_concurrency();
    return DrawPipeDecision(std::getenv("VT_DRAW_PIPE"), affinity, concurrency);
}

const AmdGpu::Regs& Rasterizer::Regs() const {
    return stage_regs != nullptr ? *stage_regs : liverpool->regs;
}

u32 Rasterizer::ColorExtent(u32 i) const {
    return liverpool->cb_extents[i];
}

u32 Rasterizer::DepthExtent() const {
    return liverpool->db_extent;
}

const AmdGpu::ComputeProgram& Rasterizer::ComputeProgram() const {
    return stage_cs != nullptr ? *stage_cs : liverpool->CurrentComputeProgram();
}

u64 Rasterizer::CombinedGeneration() const {
    return texture_cache->Generation() + VtMovie::generation.load(std::memory_order_relaxed);
}

// ---- Pipeline lookups ----

GraphicsPipeline* Rasterizer::LookupGraphics(const DrawIndirectParams& params,
                                             const PreparedDraw* prepared) {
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
    return ((mode >> 1) & 3) == 1 || mode == 5 || regs[R::VgtPrimitiveType] == 0;
}

bool Rasterizer::NeedsFilter() const {
    return IsSpecialDraw() || (R::ColorControlMode(Regs()) == 0 && DepthOverride());
}

void Rasterizer::Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) {
    VtStats::draws.fetch_add(1, std::memory_order_relaxed);

    DrainDrawPipe(260, __LINE__, "Draw");
    if (options.capture != nullptr) {
        options.capture->Poll();
    }
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }

    VtWalkerPatch::Clear();
    VtWalkerPatch::SetPatching(WalkerPatchActive());

    GraphicsPipeline* pipeline;
    {
        VtDrawProfile::Scope select{VtDrawProfile::side_a, VtDrawProfile::Select,
                                    VtDrawProfile::Enabled()};
        pipeline = LookupGraphics(DrawIndirectParams{}, prepared);
    }
    const PreparedDraw* used = prepared != nullptr ? LastPrepared() : nullptr;
    if (prepared != nullptr && draw_prep) {
        draw_prep->Count(pipeline != nullptr && used != nullptr &&
                         used->Matches(liverpool->reg_hash));
    }
    if (pipeline == nullptr) {
        return;
    }
    DrawRecord(pipeline, used, is_indexed, index_offset);
}

void Rasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 base_vertex_location,
                              u16 start_instance_location) {
    DrainDrawPipe(261, __LINE__, "DrawIndirect");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    GraphicsPipeline* pipeline = LookupGraphics(
        DrawIndirectParams{base_vertex_location, start_instance_location}, nullptr);
    if (pipeline == nullptr) {
        return;
    }
    const IndirectDraw record{arg_address + offset, count_address, stride, max_count};
    DrawIndirectRecord(pipeline, is_indexed, record);
}

void Rasterizer::DispatchDirect() {
    VtStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    DrainDrawPipe(261, __LINE__, "DispatchDirect");
    VtWalkerPatch::Clear();
    VtWalkerPatch::SetPatching(false);
    ComputePipeline* pipeline = LookupCompute();
    if (pipeline == nullptr) {
        return;
    }
    DispatchRecord(pipeline);
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    DrainDrawPipe(261, __LINE__, "DispatchIndirect");
    ComputePipeline* pipeline = LookupCompute();
    if (pipeline == nullptr) {
        return;
    }
    DispatchIndirectRecord(pipeline, address + offset, size);
}

void Rasterizer::Flush() {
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
    if (dma_pending) {
        dma_pending = false;
        buffer_cache->ProcessFaultBuffer();
    }
    texture_cache->ProcessDownloadImages();
    texture_cache->RunGarbageCollector();
    runtime.TickFrame();
}

// ---- The draw pipe as the command processor sees it ----

bool Rasterizer::HasDrawPipe() const {
    return false;
}

u64 Rasterizer::DrawPipeWritePosition() const {
    return 0;
}

u64 Rasterizer::DrawPipeReadPosition() const {
    return 0;
}

void Rasterizer::DrainDrawPipe(u32, u32, const char*) {}

bool Rasterizer::RunInOrder(InOrderFunc fn, const void* payload, u32, u64) {
    DrainDrawPipe(261, __LINE__, "RunInOrder");
    fn(*this, static_cast<const u8*>(payload));
    return false;
}

bool Rasterizer::OnRecordingThread() const {
    return false;
}

void Rasterizer::NotePendingGpuWrite(VAddr, u64) {}

void Rasterizer::RetireSubmission() {}

DrawPreparation* Rasterizer::GetDrawPreparation() {
    return draw_prep.get();
}

void Rasterizer::WaitDeferredSignals() {
    scheduler.WaitDeferredSignals();
}

void Rasterizer::WaitHostCopies() {
    scheduler.WaitHostCopies();
}

void Rasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> fn) {
    scheduler.SignalAfterHostCopies(std::move(fn));
}

// ---- Recorders (drawing is recorded by the recorders of the recording part) ----

void Rasterizer::DrawRecord(const GraphicsPipeline*, const PreparedDraw*, bool is_indexed,
                            u32 index_offset) {
    recorder_log.push_back(fmt::format("DrawRecord {} {}", is_indexed ? 1 : 0, index_offset));
}

void Rasterizer::DrawIndirectRecord(const GraphicsPipeline*, bool is_indexed,
                                    const IndirectDraw& record) {
    recorder_log.push_back(fmt::format("DrawIndirectRecord {} {:#x} {:#x} {} {}",
                                       is_indexed ? 1 : 0, record.argument_address,
                                       record.count_address, record.stride, record.max_count));
}

void Rasterizer::DispatchRecord(const ComputePipeline*) {
    const auto& cs = ComputeProgram();
    recorder_log.push_back(
        fmt::format("DispatchRecord {} {} {}", cs.DimX(), cs.DimY(), cs.DimZ()));
}

void Rasterizer::DispatchIndirectRecord(const ComputePipeline*, u64 address, u32 size) {
    recorder_log.push_back(fmt::format("DispatchIndirectRecord {:#x} {}", address, size));
}

} // namespace Vulkan
