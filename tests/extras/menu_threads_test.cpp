// The menu between its two threads: the window thread feeding events, text entries and asking
// whether the menu takes the input, while the presenter thread notes presents, asks whether to
// draw and builds headless frames (run under ThreadSanitizer by scripts/tsan.sh).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <SDL2/SDL.h>

#include "extras/vtport_overlay.h"
#include "gpu/shim/settings/vt_settings.h"

namespace {

using namespace VtOverlay;

// Fakes for the menu's services (test set-up only).
std::atomic<s64> g_now{10'000'000'000};
// Each call moves the shared clock on by 1 ms and returns the new time; fetch_add returns the old
// value, so the first call gives 10,001,000,000. The clock is atomic because both threads may ask
// for the time.
s64 FakeNow() {
    return g_now.fetch_add(1'000'000) + 1'000'000;
}
// The save count is atomic because the menu may save from either thread.
std::atomic<int> g_saves{0};
void FakeSave() {
    ++g_saves;
}
void Nothing() {}
// Every pad index reports a PS4 controller, and NoFirstPad reports -1.
int NoPad(s32) {
    return SDL_CONTROLLER_TYPE_PS4;
}
int NoFirstPad() {
    return -1;
}
void GlyphSet(int) {}
void Textures(bool) {}
void Aniso(s32) {}
void* NoCell(u64, u64) {
    return nullptr;
}

std::atomic<bool> g_toggle{false};
// Two rows are built fresh on each call of the tab builder: a toggle over the atomic g_toggle and
// an action that does nothing.
Rows ThreadRows() {
    Rows rows;
    rows.push_back(Toggle("Toggle", g_toggle, "help"));
    rows.push_back(Action("Act", "", [] {}));
    return rows;
}

TEST(MenuThreads, WindowAndPresenterThreadsShareTheMenu) {
    // Settings and menu state are reset, then every service and tab 0's builder are set before
    // InitHeadless, so the headless menu starts with the fakes in place.
    VtSettings::Reset();
    Testing::Reset();
    Services& s = GetServices();
    s.steady_ns = &FakeNow;
    s.save_settings = &FakeSave;
    s.pad_press_cancel = &Nothing;
    s.pad_type = &NoPad;
    s.first_pad_type = &NoFirstPad;
    s.set_glyph_set = &GlyphSet;
    s.set_hd_textures = &Textures;
    s.set_kv3r_textures = &Textures;
    s.set_anisotropy = &Aniso;
    s.patch_variable = &NoCell;
    SetTabBuilder(0, &ThreadRows);
    Testing::InitHeadless();

    std::atomic<bool> stop{false};
    // The presenter loop notes a present on every pass and renders only while the menu is visible.
    // On every 50th pass it opens the native page, so page changes race with the window thread's
    // input.
    std::thread presenter{[&] {
        int frames = 0;
        while (!stop.load()) {
            NotePresent();
            if (Visible()) {
                Render(vk::CommandBuffer{}, vk::ImageView{}, vk::Extent2D{1280, 720});
            }
            if (++frames % 50 == 0) {
                OpenNativePage();
            }
        }
    }};
    // The key helper fills only the type and keysym of an otherwise zeroed event and returns
    // HandleEvent's answer.
    auto key = [](SDL_Keycode k, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.sym = k;
        return HandleEvent(e);
    };
    // Each of the 400 rounds presses and releases Insert and Right, presses and releases D-pad
    // down, and moves the mouse to (i, i).
    for (int i = 0; i < 400; ++i) {
        key(SDLK_INSERT, true);
        key(SDLK_INSERT, false);
        key(SDLK_RIGHT, true);
        key(SDLK_RIGHT, false);
        SDL_Event pad{};
        pad.type = SDL_CONTROLLERBUTTONDOWN;
        pad.cbutton.button = SDL_CONTROLLER_BUTTON_DPAD_DOWN;
        HandleEvent(pad);
        pad.type = SDL_CONTROLLERBUTTONUP;
        HandleEvent(pad);
        SDL_Event motion{};
        motion.type = SDL_MOUSEMOTION;
        motion.motion.x = i;
        motion.motion.y = i;
        HandleEvent(motion);
        // A text entry is open on every 7th round (0, 7, 14, …) and closed on the others.
        SetTextEntry(i % 7 == 0, "Prompt", std::to_string(i));
        UpdateTextInput(nullptr);
        // The answer is thrown away; the call is only there so its reads race with the presenter.
        static_cast<void>(CapturesInput());
        // show_fps is written on every third round while the presenter may be reading settings as
        // it draws.
        VtSettings::Get().show_fps = (i % 3) == 0;
        if (i % 10 == 0) {
            // Every 10th round yields, to give the presenter more chances to run between events.
            std::this_thread::yield();
        }
    }
    // The presenter is stopped and joined before the tab builder and services are cleared, so it
    // never uses state that is being torn down.
    stop.store(true);
    presenter.join();
    SetTabBuilder(0, nullptr);
    Testing::Reset();
    ResetServices();
    VtSettings::Reset();
}

} // namespace
