// The graphics libraries' registration at start-up: the graphics driver creates the command
// processor and then the presenter, and the video-out library registers next and flips
// through both. Linked into the host program only (see vtgpu_bridge.cpp).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/exit_hooks.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/shim/window/window_thread.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/fault/walker_patch.h"
#include "runtime/memory.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/table_word_walker.h"
#include "shader_recompiler/walker_inputs.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stats.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_stats.h"
#include "video_core/texture_cache/texture_cache_stats.h"

namespace {
/// The one presenter, made after the command processor; it lives until the process ends.
std::unique_ptr<Vulkan::Presenter> g_presenter;

/// The renderer's counters, for the flips' statistics.
Libraries::VideoOut::RendererCounters RendererCounters() {
    Libraries::VideoOut::RendererCounters c{};
    c.images_registered = &VtStats::images_registered;
    c.image_upload_bytes = &VtStats::image_upload_bytes;
    c.t_image_create = &VtStats::t_image_create;
    c.t_refresh = &VtStats::t_refresh;
    c.t_staging = &VtStats::t_staging;
    c.direct_recordings = &Vulkan::Scheduler::direct_recordings;
    c.sync_recording_ns = &VtStats::sync_recording_ns;
    c.tick_wait_ns = &VtStats::tick_wait_ns;
    c.host_copy_waits = &VtStats::host_copy_waits;
    c.host_copies_wait_ns = &VtStats::host_copies_wait_ns;
    c.copy_threads_wait_ns = &VtStats::copy_threads_wait_ns;
    c.t_host_wait = &VtStats::t_host_wait;
    c.compiles = &Vulkan::g_gm_compiles;
    c.compile_ns = &Vulkan::g_gm_compile_ns;
    c.early_tables = &VtStats::early_tables;
    c.draws = &VtStats::draws;
    c.dispatches = &VtStats::dispatches;
    c.reduced_draws = &VtStats::reduced_draws;
    c.scene_draws = &VtStats::scene_draws;
    c.vertex_ranges_narrowed = &VtStats::vertex_ranges_narrowed;
    for (int i = 0; i < 3; ++i) {
        c.vertex_range_unknown[i] = &VtStats::vertex_range_unknown[i];
    }
    c.dma_src_cpu = &VtStats::dma_src_cpu;
    c.dma_src_gpu = &VtStats::dma_src_gpu;
    c.dma_src_page_only = &VtStats::dma_src_page_only;
    c.dma_src_image = &VtStats::dma_src_image;
    c.rewalked_tables = &VtStats::rewalked_tables;
    c.patch_batches = &VtStats::patch_batches;
    return c;
}

bool ReadGuest(VAddr address, void* dst, std::size_t size) {
    return runtime_memory_read_backing(address, dst, size) != 0;
}

/// The walker's touched words as the shader records take them; the runtime's list is emptied
/// as it is handed over.
std::vector<Shader::WalkerTouch>* WalkerTouched() {
    thread_local std::vector<Shader::WalkerTouch> list;
    list.clear();
    for (const VtWalkerPatch::Touch& touch : VtWalkerPatch::Touched()) {
        list.push_back(
            {reinterpret_cast<const u32*>(touch.destination_base), u64{touch.destination_offset}});
    }
    VtWalkerPatch::ClearTouched();
    return &list;
}

u64 DisabledOptimizations() {
    return runtime_disabled_optimizations.load(std::memory_order_relaxed);
}

/// What the shader front end reads of the runtime: guest memory from the backing store, the
/// walker's registration with the fault-time load emulation and the mask of disabled
/// optimizations.
void InstallShaderHooks() {
    Shader::SetGuestMemoryReader(&ReadGuest);
    Shader::WalkerHooks hooks;
    hooks.set_dma_walk = &VtWalkerPatch::SetDmaWalk;
    hooks.touched = &WalkerTouched;
    Shader::SetWalkerHooks(hooks);
    Shader::Gcn::SetOptimizationMaskReader(&DisabledOptimizations);
}

// ---- The start-up check (VT_GPU_HOOK_CHECK=1): each hook answered through the product's path.

/// The first 16 bytes of the first mapped guest region, read through the shader records and
/// straight from the backing store.
bool GuestReaderAnswers() {
    u64 address = 0;
    for (int step = 0; step < 64; ++step) {
        u64 start = 0, end = 0;
        int mapped = 0;
        if (runtime_memory_region(address, &start, &end, &mapped) == 0) {
            return false;
        }
        if (mapped != 0 && end - start >= 16) {
            u8 through_shader[16], direct[16];
            return Shader::ReadGuestMemory(start, through_shader, sizeof(through_shader)) &&
                   runtime_memory_read_backing(start, direct, sizeof(direct)) != 0 &&
                   std::memcmp(through_shader, direct, sizeof(direct)) == 0;
        }
        if (end <= address) {
            return false;
        }
        address = end;
    }
    return false;
}

/// A walker that takes flat-buffer word 17 through the runtime's slow load: below the DMA mask
/// and naming no descriptor, it is marked in the mask instead of read.
void ProbeWalker(const u32*, u32* flat_buf) {
    VtWalkerPatch::SlowLoad(0, reinterpret_cast<u64>(flat_buf), 17 * 4);
}

bool WalkerHooksAnswer() {
    VtWalkerPatch::ClearTouched();
    std::vector<u32> user_data(Shader::NumUserDataRegs, 0);
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, 0, user_data, 0};
    info.srt_info.walker = &ProbeWalker;
    info.srt_info.flat_buf_size = 19;
    info.srt_info.dma_start = 18;
    info.RefreshFlatBuf();
    return info.flat_buf.size() == 19 && info.flat_buf[18] == (1u << 17) &&
           info.gpu_written_words == std::vector<u32>{17} && VtWalkerPatch::Touched().empty();
}

bool MaskReaderAnswers() {
    const std::optional<u64> mask = Shader::Gcn::ReadOptimizationMask();
    return mask.has_value() && *mask == DisabledOptimizations();
}

/// A walker placed by the generator is walker code to the rasterizer's fault path; host code is
/// not.
bool WalkerCodeKnown() {
    auto* const hooks = dynamic_cast<VideoCore::RasterizerHooks*>(
        Libraries::GnmDriver::liverpool ? Libraries::GnmDriver::liverpool->GetRasterizer()
                                        : nullptr);
    if (hooks == nullptr) {
        return false;
    }
    Shader::PersistentSrtInfo srt{};
    if (!Shader::RegenerateWalker(Shader::TableWordWalkerInputs(0), srt) || srt.walker == nullptr) {
        return false;
    }
    return hooks->IsSrtWalkerCode(reinterpret_cast<u64>(srt.walker)) &&
           !hooks->IsSrtWalkerCode(reinterpret_cast<u64>(&ProbeWalker));
}

void ReportHooks() {
    const auto state = [](bool ok) { return ok ? "ok" : "missing"; };
    std::printf("GPU: start-up hooks: guest memory reader %s, walker hooks %s, optimization mask "
                "%s, walker code %s\n",
                state(GuestReaderAnswers()), state(WalkerHooksAnswer()), state(MaskReaderAnswers()),
                state(WalkerCodeKnown()));
    std::fflush(stdout);
}

} // namespace

bool vtgpu_register_graphics() {
    InstallShaderHooks();
    Libraries::VideoOut::SetRendererCounters(RendererCounters());
    Libraries::GnmDriver::RegisterOptions options{};
    options.create_presenter = [](AmdGpu::Liverpool& liverpool) {
        auto presenter = std::make_unique<Vulkan::Presenter>(*Frontend::GetWindow(), &liverpool);
        Libraries::VideoOut::SetPresenter(&presenter->Port());
        g_presenter = std::move(presenter);
    };
    Libraries::GnmDriver::RegisterLib(&Core::Loader::g_symbols, options);
    // How many guest shaders this run had to compile (none when the pipeline cache had them).
    Common::AtHostExit(
        [] { std::printf("GPU: shader compiles %u\n", Vulkan::g_shader_compiles_total.load()); });
    // How many textures the bind helper bound, when it runs.
    if (Vulkan::Rasterizer::BindHelperWanted()) {
        Common::AtHostExit([] {
            std::printf("GPU: textures bound on the bind helper %llu\n",
                        static_cast<unsigned long long>(VtStats::helper_textures.load()));
        });
    }
    // The hooks checked when the guest ends, with its memory still mapped.
    if (const char* check = std::getenv("VT_GPU_HOOK_CHECK"); check != nullptr && check[0] == '1') {
        Common::AtHostExit(&ReportHooks);
    }
    Libraries::VideoOut::RegisterLib(&Core::Loader::g_symbols, nullptr,
                                     Libraries::GnmDriver::liverpool.get());
    return g_presenter != nullptr;
}
