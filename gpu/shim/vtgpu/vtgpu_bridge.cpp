#include "gpu/shim/vtgpu/vtgpu_bridge.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <SDL2/SDL.h>

#include "common/elf_info.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/loader/symbols_resolver.h"
#include "extras/vtport_overlay.h"
#include "gpu/shim/settings/vt_settings.h"
#include "gpu/shim/vtnet/vtnet.h"
#include "gpu/shim/window/window_thread.h"
#include "runtime/thread/thread.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace {
std::uint32_t g_sdk_version = 0;
/// The one presenter; made by the graphics driver's registration, after the command processor.
std::unique_ptr<Vulkan::Presenter> g_presenter;
} // namespace

void vtgpu_register_kernel() {
    Libraries::Kernel::SetErrnoLocator(runtime_errno);
    Libraries::Kernel::StartKernelService();
    Libraries::Kernel::RegisterEventQueue(&Core::Loader::g_symbols);
    Libraries::AvPlayer::RegisterLib(&Core::Loader::g_symbols);
    Libraries::Videodec2::RegisterLib(&Core::Loader::g_symbols);
    vtnet_register();
}

bool vtgpu_presenter_available() {
    return g_presenter != nullptr;
}

std::uint32_t vtgpu_sdk_version() {
    return g_sdk_version;
}

std::uint32_t VtRoundRefreshHz(float hz) {
    if (!(hz > 0.0f)) {
        return 60;
    }
    const auto rounded = static_cast<std::uint32_t>(std::lround(hz));
    return rounded < 60 ? 60 : rounded;
}

std::uint32_t VtDisplayRefreshHz() {
    static const std::uint32_t hz = [] {
        float rate = 0.0f;
        if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
            SDL_DisplayMode mode{};
            if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0) {
                rate = static_cast<float>(mode.refresh_rate);
            }
        }
        const std::uint32_t result = VtRoundRefreshHz(rate);
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n",
                    rate > 0.0f ? static_cast<unsigned>(std::lround(rate)) : 60u);
        return result;
    }();
    return hz;
}

int vtgpu_init(const VtGpuConfig* config) {
    VtSettings::Hooks hooks{};
    hooks.display_refresh_hz = [] { return static_cast<int>(VtDisplayRefreshHz()); };
    VtSettings::SetHooks(hooks);
    VtSettings::Load();
    g_sdk_version = config->sdk_version;
    Libraries::Kernel::SetCompiledSdkVersion(config->sdk_version);
    if (config->user_folder != nullptr && std::getenv("VT_GPU_USER_DIR") == nullptr) {
        setenv("VT_GPU_USER_DIR", config->user_folder, 1);
    }
    Core::Emulator::FillElfInfo(config->title_id ? config->title_id : "UNKNOWN",
                                config->title ? config->title : "Korvath 8", config->sdk_version,
                                config->attribute);
    VtOverlay::SetGameDirectory(config->game_folder ? config->game_folder : "");
    Frontend::StartWindowThread(config->title, static_cast<int>(config->width),
                                static_cast<int>(config->height));
    // The graphics driver's registration creates the command processor and then the
    // presenter; the video-out library registers next and flips through both.
    Libraries::GnmDriver::RegisterOptions options{};
    options.create_presenter = [](AmdGpu::Liverpool& liverpool) {
        auto presenter = std::make_unique<Vulkan::Presenter>(*Frontend::GetWindow(), &liverpool);
        Libraries::VideoOut::SetPresenter(&presenter->Port());
        g_presenter = std::move(presenter);
    };
    Libraries::GnmDriver::RegisterLib(&Core::Loader::g_symbols, options);
    Libraries::VideoOut::RegisterLib(&Core::Loader::g_symbols, nullptr,
                                     Libraries::GnmDriver::liverpool.get());
    return 0;
}
