/*
 * Wraps one SDL window for the host. The window's event thread turns SDL events into summed mouse
 * motion, held buttons and wheel steps, which are shared under mouse_mutex and drained by
 * vtgpu_mouse_sample. Relative mouse capture is decided again on each PollEvents. Text entry is a
 * handshake: BeginTextInput only sets a pending flag under text_mutex, the next PollEvents starts
 * SDL text input, ProcessEvent edits the text until it is accepted or cancelled, and PollTextInput
 * reads the text and the result.
 */
#include "gpu/shim/window/window.h"

#include <cstdio>
#include <cstdlib>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "common/assert.h"
#include "common/log.h"
#include "extras/vtport_overlay.h"
#include "gpu/shim/window/window_settings.h"

namespace {

// mouse_look is what the input layer asked for, mouse_captured is whether relative mode is
// actually on, and focus_lost is set by window focus events; UpdateCapture combines them.
std::atomic<bool> mouse_look{false};
std::atomic<bool> mouse_captured{false};
std::atomic<bool> focus_lost{false};
// Guards mouse_dx, mouse_dy, mouse_buttons and mouse_wheel, which ProcessEvent writes and
// vtgpu_mouse_sample reads and resets.
std::mutex mouse_mutex;
float mouse_dx = 0.0f;
float mouse_dy = 0.0f;
std::uint32_t mouse_buttons = 0;
int mouse_wheel = 0;

} // namespace

void vtgpu_mouse_configure(int on) {
    mouse_look.store(on != 0);
}

// Motion and wheel are sums since the previous sample, so they are zeroed after copying. Buttons
// are held state, so they stay set.
bool vtgpu_mouse_sample(float* dx, float* dy, int* buttons, int* wheel) {
    std::lock_guard lock{mouse_mutex};
    *dx = mouse_dx;
    *dy = mouse_dy;
    *buttons = static_cast<int>(mouse_buttons);
    *wheel = mouse_wheel;
    mouse_dx = 0.0f;
    mouse_dy = 0.0f;
    mouse_wheel = 0;
    return mouse_captured.load();
}

namespace Frontend {

// The window is shrunk only when the display bounds are known, all sizes are positive, and the
// desired size is over 95% of the usable width or 90% of the usable height. For example, 1920x1080
// on 1920x1040 usable: 1080 > 936, so w = 1920*884/1080 = 1571 (below the 1728 cap) and h =
// 1080*1571/1920 = 883, giving {1571, 883, maximised}.
WindowPlacement ComputeWindowPlacement(int desired_w, int desired_h, bool bounds_known, int uw,
                                       int uh) {
    if (bounds_known && uw > 0 && uh > 0 && desired_w > 0 && desired_h > 0 &&
        (desired_w > uw * 95 / 100 || desired_h > uh * 90 / 100)) {
        int w = desired_w * (uh * 85 / 100) / desired_h;
        if (w > uw * 9 / 10) {
            w = uw * 9 / 10;
        }
        const int h = desired_h * w / desired_w;
        return {w, h, true};
    }
    return {desired_w, desired_h, false};
}

bool ParseWindowSizeOverride(const char* text, int& w, int& h) {
    if (text == nullptr) {
        return false;
    }
    int a = 0;
    int b = 0;
    // Accepts text such as "1280x720". Zero or negative numbers, or text missing the second
    // number, are rejected and leave w and h untouched.
    if (std::sscanf(text, "%dx%d", &a, &b) != 2 || a <= 0 || b <= 0) {
        return false;
    }
    w = a;
    h = b;
    return true;
}

// Pops bytes until it removes one that is not a 10xxxxxx continuation byte. For "é" (C3 A9) it
// pops A9, continues, then pops C3 and stops. Empty text stays empty.
void RemoveLastUtf8Character(std::string& text) {
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((c & 0xC0) != 0x80) {
            break;
        }
    }
}

std::string TextEntryTitle(const std::string& title, const std::string& prompt,
                           const std::string& text) {
    return title + " \xE2\x80\x94 " + prompt + ": " + text + "_  (Enter = OK, Esc = cancel)";
}

std::uint32_t MouseButtonBit(int sdl_button) {
    if (sdl_button < 1 || sdl_button > 5) {
        return 0;
    }
    // SDL numbers its buttons left 1, middle 2, right 3, so middle maps to 4 and right to 2,
    // matching the bit layout declared in the header.
    static constexpr std::uint32_t kBits[] = {1, 4, 2, 8, 16}; // left, middle, right, X1, X2
    return kBits[sdl_button - 1];
}

int WheelSteps(float amount, bool flipped) {
    const float v = flipped ? -amount : amount;
    // Only the sign counts, so each event gives at most one step: 0.3 gives 1, -2.0 gives -1, and
    // 0 gives 0.
    return v > 0.0f ? 1 : (v < 0.0f ? -1 : 0);
}

WindowSDL::WindowSDL(int initial_width, int initial_height, const std::string& window_title)
    : title{window_title} {
    width.store(initial_width);
    height.store(initial_height);
    // A display server that is busy accepting other clients can refuse a connection for a
    // moment ("x11 not available"); a few more tries tell that from a missing display.
    constexpr int kInitTries = 5;
    for (int attempt = 1; SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0; ++attempt) {
        if (attempt == kInitTries) {
            UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
        }
        LOG_WARNING("Frontend", "SDL video not ready ({}); trying again", SDL_GetError());
        SDL_Delay(200);
    }
    // Works out the placement before the window exists: the settings size, shrunk to fit the
    // display, or replaced by VT_WINDOW_SIZE.
    const WindowSettings settings = ReadWindowSettings();
    SDL_Rect bounds{};
    const bool bounds_known = SDL_GetDisplayUsableBounds(0, &bounds) == 0;
    WindowPlacement placement = ComputeWindowPlacement(
        settings.output_width, settings.output_height, bounds_known, bounds.w, bounds.h);
    int ow = 0;
    int oh = 0;
    // An override such as VT_WINDOW_SIZE=1280x720 wins over the settings and is never maximised.
    if (ParseWindowSizeOverride(std::getenv("VT_WINDOW_SIZE"), ow, oh)) {
        placement = {ow, oh, false};
    }
    width.store(placement.width);
    height.store(placement.height);

    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (placement.maximised) {
        flags |= SDL_WINDOW_MAXIMIZED;
    }
    if (settings.fullscreen) {
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              placement.width, placement.height, flags);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());

    const char* driver = SDL_GetCurrentVideoDriver();
    const std::string driver_name = driver ? driver : "(none)";
    SDL_SysWMinfo wm;
    // SDL_GetWindowWMInfo requires the version field to be filled in before the call.
    SDL_VERSION(&wm.version);
    const bool have_wm = SDL_GetWindowWMInfo(window, &wm) == SDL_TRUE;
    if (driver_name == "x11" && have_wm && wm.subsystem == SDL_SYSWM_X11) {
        window_info.type = WindowSystemType::X11;
        window_info.display_connection = wm.info.x11.display;
        // An X11 window is an integer id; it is carried in the void* surface field.
        window_info.render_surface =
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(wm.info.x11.window));
    } else if (driver_name == "wayland" && have_wm && wm.subsystem == SDL_SYSWM_WAYLAND) {
        window_info.type = WindowSystemType::Wayland;
        window_info.display_connection = wm.info.wl.display;
        window_info.render_surface = wm.info.wl.surface;
    } else if (driver_name == "windows") {
        // On Windows the display and surface fields stay null.
        window_info.type = WindowSystemType::Windows;
    } else {
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver_name);
    }
    // Replaces the placement size with the drawable size in pixels, which can differ from the
    // placement with SDL_WINDOW_ALLOW_HIGHDPI.
    UpdateSizeFromWindow();
    LOG_INFO("Frontend", "Window {}x{} on {}", width.load(), height.load(), driver_name);
}

WindowSDL::~WindowSDL() {
    if (window) {
        SDL_DestroyWindow(window);
    }
}

void WindowSDL::UpdateSizeFromWindow() {
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window, &w, &h);
    width.store(w);
    height.store(h);
}

// text_active is copied under text_mutex and the lock is released before mouse_mutex is taken, so
// the two locks are never held together here.
void WindowSDL::UpdateCapture() {
    bool active;
    {
        std::lock_guard lock{text_mutex};
        active = text_active;
    }
    bool wanted = mouse_look.load() && !focus_lost.load() && !active && !VtOverlay::CapturesInput();
    if (wanted) {
        const Uint8* keys = SDL_GetKeyboardState(nullptr);
        // Holding Left Alt releases the mouse for as long as it is held.
        if (keys != nullptr && keys[SDL_SCANCODE_LALT]) {
            wanted = false;
        }
    }
    // Relative mode changes only when the wanted state differs. Motion and buttons are cleared so
    // input gathered under the old mode is not reported under the new one.
    if (wanted != mouse_captured.load()) {
        SDL_SetRelativeMouseMode(wanted ? SDL_TRUE : SDL_FALSE);
        mouse_captured.store(wanted);
        std::lock_guard lock{mouse_mutex};
        mouse_dx = 0.0f;
        mouse_dy = 0.0f;
        mouse_buttons = 0;
    }
}

// The caller must hold text_mutex, because this reads text_active, prompt and text.
void WindowSDL::RefreshTitleLocked() {
    if (text_active) {
        SDL_SetWindowTitle(window, TextEntryTitle(title, prompt, text).c_str());
    } else {
        SDL_SetWindowTitle(window, title.c_str());
    }
    VtOverlay::SetTextEntry(text_active, prompt, text);
}

bool WindowSDL::PollEvents() {
    UpdateCapture();
    bool active;
    {
        std::lock_guard lock{text_mutex};
        // SDL text input is started here, on the thread that polls events, rather than in
        // BeginTextInput.
        if (text_start_pending) {
            text_start_pending = false;
            text_active = true;
            SDL_StartTextInput();
            RefreshTitleLocked();
        }
        active = text_active;
    }
    // The overlay manages SDL text input only while no text entry is active.
    if (!active) {
        VtOverlay::UpdateTextInput(window);
    }
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        ProcessEvent(event);
    }
    return is_open.load();
}

void WindowSDL::ProcessEvent(const SDL_Event& event) {
    {
        std::lock_guard lock{text_mutex};
        // While an entry is active, text, key-down and controller-button events are consumed, even
        // keys that do nothing. Other event types fall through to the overlay and the normal
        // handling below.
        if (text_active) {
            bool handled = true;
            // Result 1 means accepted and 2 means cancelled; the text stays available to
            // PollTextInput.
            auto finish = [&](int result) {
                text_result = result;
                text_active = false;
                SDL_StopTextInput();
            };
            switch (event.type) {
            case SDL_TEXTINPUT:
                text += event.text.text;
                break;
            case SDL_KEYDOWN:
                switch (event.key.keysym.sym) {
                case SDLK_BACKSPACE:
                    RemoveLastUtf8Character(text);
                    break;
                case SDLK_RETURN:
                case SDLK_KP_ENTER:
                    finish(1);
                    break;
                case SDLK_ESCAPE:
                    finish(2);
                    break;
                default:
                    break;
                }
                break;
            case SDL_CONTROLLERBUTTONDOWN:
                if (event.cbutton.button == SDL_CONTROLLER_BUTTON_A) {
                    finish(1);
                } else if (event.cbutton.button == SDL_CONTROLLER_BUTTON_B) {
                    finish(2);
                }
                break;
            default:
                handled = false;
                break;
            }
            if (handled) {
                RefreshTitleLocked();
                return;
            }
        }
    }
    if (VtOverlay::HandleEvent(event)) {
        return;
    }
    switch (event.type) {
    case SDL_QUIT:
        is_open.store(false);
        break;
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            is_open.store(false);
            break;
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            UpdateSizeFromWindow();
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            focus_lost.store(false);
            break;
        // Buttons are cleared so a release that happens outside the window cannot leave a button
        // stuck down.
        case SDL_WINDOWEVENT_FOCUS_LOST: {
            focus_lost.store(true);
            std::lock_guard lock{mouse_mutex};
            mouse_buttons = 0;
            break;
        }
        default:
            break;
        }
        break;
    case SDL_MOUSEMOTION:
        // Motion is summed only while captured, so free cursor movement never turns into look
        // input.
        if (mouse_captured.load()) {
            std::lock_guard lock{mouse_mutex};
            mouse_dx += static_cast<float>(event.motion.xrel);
            mouse_dy += static_cast<float>(event.motion.yrel);
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const std::uint32_t bit = MouseButtonBit(event.button.button);
        if (bit != 0) {
            std::lock_guard lock{mouse_mutex};
            // A press while the overlay owns input clears the bit instead of setting it, so the
            // game never sees the click.
            if (event.type == SDL_MOUSEBUTTONDOWN && !VtOverlay::CapturesInput()) {
                mouse_buttons |= bit;
            } else {
                mouse_buttons &= ~bit;
            }
        }
        break;
    }
    case SDL_MOUSEWHEEL: {
        const float amount =
            event.wheel.preciseY != 0.0f ? event.wheel.preciseY : static_cast<float>(event.wheel.y);
        const int steps = WheelSteps(amount, event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED);
        std::lock_guard lock{mouse_mutex};
        mouse_wheel += steps;
        break;
    }
    default:
        break;
    }
}

// Clears any earlier result to 0, meaning editing; the entry becomes active on the next
// PollEvents.
void WindowSDL::BeginTextInput(const std::string& initial, const std::string& entry_prompt) {
    std::lock_guard lock{text_mutex};
    text = initial;
    prompt = entry_prompt;
    text_result = 0;
    text_start_pending = true;
}

// Returns 0 while editing, then 1 or 2, and that result stays until the next BeginTextInput.
int WindowSDL::PollTextInput(std::string& out) {
    std::lock_guard lock{text_mutex};
    out = text;
    return text_result;
}

} // namespace Frontend
