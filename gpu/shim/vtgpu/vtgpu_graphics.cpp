// The graphics libraries' registration at start-up: the graphics driver creates the command
// processor and then the presenter, and the video-out library registers next and flips
// through both. Linked into the host program only (see vtgpu_bridge.cpp).

#include <cstdio>
#include <memory>

#include "common/exit_hooks.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/shim/window/window_thread.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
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
} // namespace

bool vtgpu_register_graphics() {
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
    Libraries::VideoOut::RegisterLib(&Core::Loader::g_symbols, nullptr,
                                     Libraries::GnmDriver::liverpool.get());
    return g_presenter != nullptr;
}
