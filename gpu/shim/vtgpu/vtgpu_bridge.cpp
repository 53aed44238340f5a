/*
 * Starts the class layer on the host's behalf. vtgpu_set_sdk_version and vtgpu_register_kernel put
 * the kernel-side libraries into the HLE symbol table. vtgpu_init then does the rest in a fixed
 * order: it wires the settings hooks and loads the settings, re-lays the user paths, fills the
 * game information, connects the overlay and extras callbacks and starts the window thread. Last,
 * it registers the graphics libraries when that object is linked. Two file-level values carry
 * results out to the getters.
 */
#include "gpu/shim/vtgpu/vtgpu_bridge.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <SDL2/SDL.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/loader/symbols_resolver.h"
#include "extras/vt_cheats.h"
#include "extras/vt_extras.h"
#include "extras/vt_passes.h"
#include "extras/vt_toasts.h"
#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_pages.h"
#include "gpu/shim/settings/vt_settings.h"
#include "gpu/shim/vtnet/vtnet.h"
#include "gpu/shim/window/window_thread.h"
#include "runtime/thread/thread.h"
#include "runtime/trophy/achievements.h"

// The graphics libraries' registration lives in its own object (vtgpu_graphics), linked into
// the host program only: programs that link the class layer for other reasons (tests, benches)
// do not take the presenter along, and there the weak reference stays null.
__attribute__((weak)) bool vtgpu_register_graphics();

namespace {
// Stays 0 until vtgpu_set_sdk_version runs; vtgpu_sdk_version returns it unchanged.
std::uint32_t g_sdk_version = 0;
// Stays false when the graphics object is not linked or its registration made no presenter.
bool g_presenter_ready = false;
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
    return g_presenter_ready;
}

void vtgpu_set_sdk_version(std::uint32_t sdk_version) {
    g_sdk_version = sdk_version;
    Libraries::Kernel::SetCompiledSdkVersion(sdk_version);
}

std::uint32_t vtgpu_sdk_version() {
    return g_sdk_version;
}

std::uint32_t VtRoundRefreshHz(float hz) {
    // Written as a negated comparison so that NaN, zero and negative rates all fall back to 60.
    if (!(hz > 0.0f)) {
        return 60;
    }
    // Examples: 59.94 rounds to 60, 143.9 to 144, and 50 rounds to 50 but is raised to 60.
    const auto rounded = static_cast<std::uint32_t>(std::lround(hz));
    return rounded < 60 ? 60 : rounded;
}

std::uint32_t VtDisplayRefreshHz() {
    // A function-local static, so the display is queried only on the first call. If SDL video is
    // not yet initialised at that point, 60 is kept for the whole process.
    static const std::uint32_t hz = [] {
        float rate = 0.0f;
        if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
            SDL_DisplayMode mode{};
            if (SDL_GetCurrentDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0) {
                rate = static_cast<float>(mode.refresh_rate);
            }
        }
        const std::uint32_t result = VtRoundRefreshHz(rate);
        // The message shows the rounded reported rate before the 60 floor, so a 50 Hz display
        // prints 50 while 60 is returned.
        std::printf("GPU: vblank follows the display refresh rate, %u Hz\n",
                    rate > 0.0f ? static_cast<unsigned>(std::lround(rate)) : 60u);
        return result;
    }();
    return hz;
}

int vtgpu_init(const VtGpuConfig* config) {
    // The hooks must be in place before Load, because Load hands the pass-list and extras keys to
    // them.
    VtSettings::Hooks hooks{};
    hooks.display_refresh_hz = [] { return static_cast<int>(VtDisplayRefreshHz()); };
    hooks.set_pass_list = &VtPasses::SetUserList;
    hooks.pass_list = &VtPasses::UserList;
    hooks.print_last_frame_passes = &VtPasses::PrintLastFrame;
    hooks.extras_set = &VtExtras::SetSetting;
    hooks.extras_save = &VtExtras::SaveSettings;
    VtSettings::SetHooks(hooks);
    VtSettings::Load();
    vtgpu_set_sdk_version(config->sdk_version);
    // An existing VT_GPU_USER_DIR takes precedence: the folder from config is used only when that
    // variable is unset.
    if (config->user_folder != nullptr && std::getenv("VT_GPU_USER_DIR") == nullptr) {
        setenv("VT_GPU_USER_DIR", config->user_folder, 1);
        // The user paths were laid out before main, from the environment the process started
        // with: lay them out again in the user folder (pipeline cache, captures, dumps).
        Common::FS::InitUserPaths(config->user_folder);
    }
    // Null title fields fall back to the same defaults documented on VtGpuConfig.
    Core::Emulator::FillElfInfo(config->title_id ? config->title_id : "UNKNOWN",
                                config->title ? config->title : "Korvath 8", config->sdk_version,
                                config->attribute);
    VtOverlay::InstallPages();
    VtOverlay::GetHooks().cheats_tick = &VtCheats::Tick;
    VtOverlay::GetHooks().extras_on_present = &VtExtras::OnPresent;
    // The officer name is filled only during battle and only for an index inside
    // 0..OfficerCount()-1; otherwise the status keeps its default fields.
    VtExtras::SetStatusSource([] {
        VtExtras::PlayerStatus status;
        status.in_battle = VtCheats::InBattle();
        if (status.in_battle) {
            const std::int32_t officer = VtCheats::LastPlayedOfficer();
            if (officer >= 0 && officer < VtCheats::OfficerCount()) {
                status.officer = VtCheats::OfficerName(officer);
            }
        }
        return status;
    });
    VtOverlay::GetHooks().toast_showing = &VtExtras::ToastVisible;
    VtOverlay::GetHooks().draw_toasts = &VtExtras::DrawToasts;
    runtime_achievements_set_notice(&vtgpu_achievement_notice);
    VtOverlay::SetAchievementNoticesSource([] { return &VtExtras::Get().achievement_toasts; });
    VtOverlay::SetGameDirectory(config->game_folder ? config->game_folder : "");
    Frontend::StartWindowThread(config->title, static_cast<int>(config->width),
                                static_cast<int>(config->height));
    // The graphics driver's registration creates the command processor and then the
    // presenter; the video-out library registers next.
    if (vtgpu_register_graphics != nullptr) {
        g_presenter_ready = vtgpu_register_graphics();
    }
    // Always 0; failures end the process inside the callees instead of returning.
    return 0;
}
