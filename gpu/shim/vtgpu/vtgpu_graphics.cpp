// The graphics libraries' registration at start-up: the graphics driver creates the command
// processor and then the presenter, and the video-out library registers next and flips
// through both. Linked into the host program only (see vtgpu_bridge.cpp).

#include <cstdio>
#include <memory>

#include "common/exit_hooks.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/shim/window/window_thread.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace {
/// The one presenter, made after the command processor; it lives until the process ends.
std::unique_ptr<Vulkan::Presenter> g_presenter;
} // namespace

bool vtgpu_register_graphics() {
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
