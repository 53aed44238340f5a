// The in-game menu's state, set-up, opening and closing, the window thread's events and the
// per-present hub.

#include "extras/vtport_overlay.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <SDL2/SDL.h>
#include <x86intrin.h>

#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/tex_replace.h"

// Services of the runtime and the texture cache, which reach the menu back through the window
// and the presenter: referenced weakly so that the menu's library does not close that cycle.
// The host program links them all; a program without one (a test) sees null.
void* runtime_patch_variable(std::uint64_t offset, std::uint64_t size) __attribute__((weak));
void runtime_pad_press_cancel() __attribute__((weak));
void runtime_restart_for_player() __attribute__((weak));
namespace VideoCore {
// Declared weak like the three above, so SetAnisotropy below can test its address for null before
// calling it.
void SetForcedAnisotropy(s32 level) __attribute__((weak));
}

namespace VtOverlay {

namespace Detail {

// Every function in this file reaches the one shared menu state through here; it is allocated on
// first use.
State& S() {
    // Never destroyed: the window thread may still deliver events while the process ends.
    static State* state = new State;
    return *state;
}

s64 Now() {
    // Reads the clock through the service table, so a test that swaps steady_ns also steers every
    // timestamp taken through Now.
    return GetServices().steady_ns();
}

} // namespace Detail

using namespace Detail;

// ---- Services ----

namespace {

s64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

u64 ReadTsc() {
    return __rdtsc();
}

void SaveSettings() {
    VtSettings::Save();
}

// Returns null when the runtime's service is not linked; NotePresent then tries again on the next
// present, because it retries while its cached pointer is null.
void* PatchVariable(u64 offset, u64 size) {
    return runtime_patch_variable != nullptr ? runtime_patch_variable(offset, size) : nullptr;
}

void PadPressCancel() {
    if (runtime_pad_press_cancel != nullptr) {
        runtime_pad_press_cancel();
    }
}

void SetAnisotropy(s32 level) {
    if (VideoCore::SetForcedAnisotropy != nullptr) {
        VideoCore::SetForcedAnisotropy(level);
    }
}

void Restart() {
    if (runtime_restart_for_player != nullptr) {
        runtime_restart_for_player();
    }
    std::printf("Menu: restart is not available in this program\n");
}

int PadType(s32 id) {
    SDL_GameController* pad = SDL_GameControllerFromInstanceID(id);
    return pad != nullptr ? static_cast<int>(SDL_GameControllerGetType(pad)) : -1;
}

int FirstPadType() {
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) {
        return -1;
    }
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        if (SDL_IsGameController(i)) {
            return static_cast<int>(SDL_GameControllerTypeForIndex(i));
        }
    }
    return -1;
}

// Fills both sizes and the density and returns true only when SDL video is up and the id names a
// live window; density is pixels per window point, for example 2560 / 1280 = 2, and is 0 when the
// point width is not positive.
bool WindowMetrics(u32 id, int& pixel_width, int& pixel_height, float& density) {
    SDL_Window* window = SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetWindowFromID(id) : nullptr;
    if (window == nullptr) {
        return false;
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_GetWindowSizeInPixels(window, &pixel_width, &pixel_height);
    density = w > 0 ? static_cast<float>(pixel_width) / static_cast<float>(w) : 0.0f;
    return true;
}

// Builds the table GetServices starts from and ResetServices restores; each entry points at a real
// clock, SDL or runtime call, and any of them can be replaced, for example by a test.
Services DefaultServices() {
    Services s;
    s.steady_ns = &SteadyNs;
    s.tsc = &ReadTsc;
    s.patch_variable = &PatchVariable;
    s.pad_press_cancel = &PadPressCancel;
    s.save_settings = &SaveSettings;
    s.restart = &Restart;
    s.pad_type = &PadType;
    s.first_pad_type = &FirstPadType;
    s.window_metrics = &WindowMetrics;
    s.set_glyph_set = &VideoCore::TexReplace::SetGlyphSet;
    s.set_hd_textures = &VideoCore::TexReplace::SetHdEnabled;
    s.set_kv3r_textures = &VideoCore::TexReplace::SetKv3rEnabled;
    s.set_anisotropy = &SetAnisotropy;
    return s;
}

/// Input family of an SDL pad type: 1 PlayStation, 2 other, 3 Nintendo.
int DeviceFamily(int type) {
    // PS3, PS4 and PS5 pads give 1 and the four Switch types give 2 less than 3; everything else,
    // Xbox pads included, gives 2. HandleEvent stores the result in last_device, where 0 means
    // keyboard or mouse.
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return 1;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return 3;
    default:
        return 2;
    }
}

/// Glyph family of an SDL pad type: 0 PlayStation 4, 1 Xbox, 2 Nintendo, 3 PlayStation 5.
int GlyphFamily(int type) {
    // Unlike DeviceFamily, this separates the PS5 (3) from the PS3 and PS4 (0). An unknown type,
    // including -1 when no pad is found, falls to the default and gives the Xbox set 1.
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
        return 0;
    case SDL_CONTROLLER_TYPE_PS5:
        return 3;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return 2;
    default:
        return 1;
    }
}

// Returns 0 for any key the menu does not use; HandleEvent skips index 0, so those keys are
// consumed while the menu is open but reach no widget.
int KeyIndex(SDL_Keycode key) {
    switch (key) {
    case SDLK_TAB:
        return VtImGui::KeyTab;
    case SDLK_LEFT:
        return VtImGui::KeyLeft;
    case SDLK_RIGHT:
        return VtImGui::KeyRight;
    case SDLK_UP:
        return VtImGui::KeyUp;
    case SDLK_DOWN:
        return VtImGui::KeyDown;
    case SDLK_PAGEUP:
        return VtImGui::KeyPageUp;
    case SDLK_PAGEDOWN:
        return VtImGui::KeyPageDown;
    case SDLK_HOME:
        return VtImGui::KeyHome;
    case SDLK_END:
        return VtImGui::KeyEnd;
    case SDLK_DELETE:
        return VtImGui::KeyDelete;
    case SDLK_BACKSPACE:
        return VtImGui::KeyBackspace;
    case SDLK_SPACE:
        return VtImGui::KeySpace;
    case SDLK_RETURN:
        return VtImGui::KeyEnter;
    case SDLK_ESCAPE:
        return VtImGui::KeyEscape;
    case SDLK_KP_ENTER:
        return VtImGui::KeyKeypadEnter;
    case SDLK_LCTRL:
        return VtImGui::KeyLeftCtrl;
    case SDLK_RCTRL:
        return VtImGui::KeyRightCtrl;
    case SDLK_LSHIFT:
        return VtImGui::KeyLeftShift;
    case SDLK_RSHIFT:
        return VtImGui::KeyRightShift;
    case SDLK_LALT:
        return VtImGui::KeyLeftAlt;
    case SDLK_RALT:
        return VtImGui::KeyRightAlt;
    case SDLK_e:
        return VtImGui::KeyE;
    case SDLK_p:
        return VtImGui::KeyP;
    case SDLK_q:
        return VtImGui::KeyQ;
    default:
        return 0;
    }
}

// Maps SDL's positional buttons to face positions: A is the bottom face button, B the right, X the
// left and Y the top, whatever the labels on the pad.
int PadIndex(int button) {
    switch (button) {
    case SDL_CONTROLLER_BUTTON_A:
        return VtImGui::PadFaceDown;
    case SDL_CONTROLLER_BUTTON_B:
        return VtImGui::PadFaceRight;
    case SDL_CONTROLLER_BUTTON_X:
        return VtImGui::PadFaceLeft;
    case SDL_CONTROLLER_BUTTON_Y:
        return VtImGui::PadFaceUp;
    case SDL_CONTROLLER_BUTTON_BACK:
        return VtImGui::PadBack;
    case SDL_CONTROLLER_BUTTON_START:
        return VtImGui::PadStart;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
        return VtImGui::PadL1;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
        return VtImGui::PadR1;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
        return VtImGui::PadDpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
        return VtImGui::PadDpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
        return VtImGui::PadDpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
        return VtImGui::PadDpadRight;
    default:
        return 0; // guide, stick buttons and buttons 15 and above
    }
}

// Turns window coordinates into the menu's draw pixels. Example: a window 1280 points wide and
// 2560 pixels wide (density 2) drawn at 1920 maps x = 640 to 1280 pixels, then to 1280 * 1920 /
// 2560 = 960. When the metrics cannot be read the coordinates are left as they were.
void MousePosLocked(u32 window_id, f32& x, f32& y) {
    State& s = S();
    int pw = 0, ph = 0;
    float density = 0.0f;
    const auto metrics = GetServices().window_metrics;
    if (metrics == nullptr || !metrics(window_id, pw, ph, density) || pw <= 0 || ph <= 0) {
        return;
    }
    // A density of 0 or NaN falls back to 1, so the coordinates are never zeroed.
    if (!(density > 0.0f)) {
        density = 1.0f;
    }
    // A draw size of 0, before the first draw has stored one, leaves that axis at window pixels.
    const u32 dw = s.draw_width.load();
    const u32 dh = s.draw_height.load();
    x *= density;
    y *= density;
    x *= dw != 0 ? static_cast<f32>(dw) / static_cast<f32>(pw) : 1.0f;
    y *= dh != 0 ? static_cast<f32>(dh) / static_cast<f32>(ph) : 1.0f;
}

/// Left stick as a d-pad: press beyond 20000, release at 12000 or less.
void StickAxis(int axis, s32 value) {
    // The stick drives the four d-pad keys through held[0..3], in the order left, right, up, down,
    // which kKeys mirrors.
    State& s = S();
    int neg, pos;
    if (axis == SDL_CONTROLLER_AXIS_LEFTX) {
        neg = 0;
        pos = 1;
    } else if (axis == SDL_CONTROLLER_AXIS_LEFTY) {
        neg = 2;
        pos = 3;
    } else {
        return;
    }
    static constexpr int kKeys[4] = {VtImGui::PadDpadLeft, VtImGui::PadDpadRight,
                                     VtImGui::PadDpadUp, VtImGui::PadDpadDown};
    // Hysteresis: a key is pressed only beyond 20000 and is then held until the value falls to
    // 12000 or less. Example: -25000 on X presses left, -15000 keeps it held, and -11000 releases
    // it; the latch hears only the changes.
    auto update = [&](int state, s32 amount) {
        const s32 threshold = s.held[state] ? 12000 : 20000;
        const bool pressed = amount > threshold;
        if (pressed != s.held[state]) {
            s.held[state] = pressed;
            s.latch.Key(kKeys[state], pressed);
        }
    };
    // The negative direction is tested with the value negated, so a single threshold serves both
    // sides of the axis.
    update(neg, -value);
    update(pos, value);
}

} // namespace

Services& GetServices() {
    // Built once on first call; tests can overwrite entries in place and restore them with
    // ResetServices.
    static Services services = DefaultServices();
    return services;
}

void ResetServices() {
    GetServices() = DefaultServices();
}

Hooks& GetHooks() {
    // Every hook starts null, and callers check each one before use.
    static Hooks hooks;
    return hooks;
}

ImFont* FontText() {
    return S().fonts.text;
}
ImFont* FontMedium() {
    return S().fonts.medium;
}
ImFont* FontBold() {
    return S().fonts.bold;
}

f32 Unit(u32 height) {
    // Scale relative to a 1080-line image, never below 0.6: 720 lines gives about 0.667, and 540
    // lines gives 0.5, which is raised to 0.6.
    return std::max(static_cast<f32>(height) / 1080.0f, 0.6f);
}

void MarkDirty() {
    S().dirty = true;
}

// ---- Set-up ----

namespace {

void ApplyStyle() {
    ImGui::StyleColorsLight();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    // Coarser arcs (at most one pixel off the true curve): the menu's many rounded shapes cost
    // a third of the vertices and look the same.
    style.CircleTessellationMaxError = 1.0f;
    style.Colors[ImGuiCol_Text] = ImVec4(0.17f, 0.11f, 0.07f, 1.00f);
    style.Colors[ImGuiCol_WindowBg] = ImVec4(0.94f, 0.90f, 0.81f, 0.92f);
    style.Colors[ImGuiCol_Border] = ImVec4(0.29f, 0.20f, 0.11f, 0.80f);
    style.Colors[ImGuiCol_Separator] = ImVec4(0.60f, 0.41f, 0.17f, 0.60f);
}

/// The ImGui context, IO, style and fonts (the caller holds imgui_mutex).
void CreateContextLocked() {
    State& s = S();
    // The caller must hold imgui_mutex, and the new context becomes ImGui's current one, which
    // every later ImGui::GetIO call in this file relies on.
    IMGUI_CHECKVERSION();
    s.context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With null file names, ImGui neither writes nor reads a layout file or a log.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.BackendPlatformName = "vtport";
    io.BackendRendererName = "vtport_vulkan";
    io.KeyRepeatDelay = 0.275f;
    io.KeyRepeatRate = 0.05f;
    VtImGui::MapKeys(io);
    ApplyStyle();
    s.base_scale = 1.0f;
    // Only the font atlas is built here, with no upload; RebuildFontsLocked creates the texture
    // once a renderer exists, and the headless test set-up never does.
    s.fonts = VtImGui::BuildFonts(*io.Fonts, 1.0f);
    io.FontDefault = s.fonts.text;
}

} // namespace

namespace Detail {
/// Rebuilds the fonts for a scale and uploads the atlas (the caller holds imgui_mutex).
void RebuildFontsLocked(f32 scale) {
    State& s = S();
    ImGuiIO& io = ImGui::GetIO();
    s.fonts = VtImGui::BuildFonts(*io.Fonts, scale);
    io.FontDefault = s.fonts.text;
    // With no renderer (headless) the atlas stays on the CPU. With one, the old texture is removed
    // before the new one is made, so rebuilding at a new scale does not keep both.
    if (s.renderer) {
        if (s.font_texture != nullptr) {
            s.renderer->RemoveTexture(s.font_texture);
        }
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        s.font_texture =
            s.renderer->CreateTextureRgba(pixels, static_cast<u32>(w), static_cast<u32>(h));
        io.Fonts->SetTexID(s.font_texture);
        // After the upload, the CPU copy of the atlas pixels is no longer needed.
        io.Fonts->ClearTexData();
    }
}
} // namespace Detail

void SetGameDirectory(const std::string& folder) {
    std::scoped_lock lock{S().imgui_mutex};
    // Must come before Init, because Init reads game_dir to load the backdrop image only once.
    S().game_dir = folder;
}

void Init(const Vulkan::Instance& instance, vk::Format color_format, u32 image_count,
          Vulkan::Scheduler& present) {
    State& s = S();
    std::scoped_lock lock{s.imgui_mutex};
    // A second Init is ignored; only Shutdown, which clears initialized, allows a later Init to
    // build again.
    if (s.initialized) {
        return;
    }
    static_cast<void>(image_count); // frames in flight are followed on the scheduler's ticks
    CreateContextLocked();
    s.ticks = VtImGui::SchedulerTicks(present);
    s.renderer = std::make_unique<VtImGui::Renderer>(instance, *s.ticks);
    s.color_format = color_format;
    RebuildFontsLocked(1.0f);
    // A null font texture after the rebuild counts as the backend failing. Everything made so far
    // is torn down in reverse order, and initialized stays false, so HandleEvent and Visible treat
    // the menu as absent.
    if (s.font_texture == nullptr) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        s.renderer.reset();
        s.ticks.reset();
        ImGui::DestroyContext(s.context);
        s.context = nullptr;
        return;
    }
    if (!s.game_dir.empty()) {
        // DXT1 blocks are 8 bytes and DXT5 blocks are 16, matching the block size ParseDds uses to
        // walk each level.
        LoadDdsImage(instance, s.game_dir + "/sce_sys/pic0.dds", "DXT1",
                     vk::Format::eBc1RgbUnormBlock, 8, s.backdrop);
    }
    // The font image is loaded only when the user directory variable is set and non-empty and the
    // file opens; otherwise game_font stays empty.
    if (const char* user = std::getenv("VT_GPU_USER_DIR"); user != nullptr && user[0] != '\0') {
        const std::string path =
            std::string{user} + "/textures/hd/66e0518b135d5ea9_2048x256_hd4x.dds";
        if (std::ifstream{path, std::ios::binary}.is_open()) {
            LoadDdsImage(instance, path, "DXT5", vk::Format::eBc3UnormBlock, 16, s.game_font);
        }
    }
    s.initialized = true;
    // The atomic copy of initialized lets OpenNativePage and Visible check it without taking
    // imgui_mutex.
    s.initialized_flag.store(true);
    std::printf("Overlay: menu ready (Insert or L3+R3)\n");
    std::fflush(stdout);
}

void Shutdown() {
    State& s = S();
    std::scoped_lock lock{s.imgui_mutex};
    // A renderer exists only after an Init that succeeded, so Shutdown without one, for example
    // after a headless set-up, changes nothing.
    if (!s.renderer) {
        return;
    }
    s.initialized = false;
    s.initialized_flag.store(false);
    s.menu_open.store(false);
    s.native_page.store(false);
    s.native_closing_until.store(0.0);
    // The images and the font texture handle are dropped before the renderer and the scheduler
    // ticks are reset.
    s.backdrop = Backdrop{};
    s.game_font = Backdrop{};
    s.font_texture = nullptr;
    s.renderer.reset();
    s.ticks.reset();
    if (s.context != nullptr) {
        ImGui::DestroyContext(s.context);
        s.context = nullptr;
    }
    s.fonts = VtImGui::Fonts{};
}

// ---- Opening and closing ----

namespace Detail {

// The caller holds imgui_mutex. Because of the exchange, setting the state it already has does
// nothing, so closing twice does not save twice.
void SetOpenLocked(bool open) {
    State& s = S();
    if (s.menu_open.exchange(open) == open) {
        return;
    }
    if (s.context != nullptr) {
        // ImGui draws its own cursor while the menu is open.
        ImGui::GetIO().MouseDrawCursor = open;
    }
    if (open) {
        // Opening only asks for the mods list to be reloaded; the closing work below is skipped.
        s.mods_reload = true;
        return;
    }
    // If the native page was showing, the pad press is cancelled and native_closing_until is set
    // 0.3 s ahead in ImGui time, which keeps Visible true a little longer after the close.
    if (s.native_page.exchange(false)) {
        if (GetServices().pad_press_cancel != nullptr) {
            GetServices().pad_press_cancel();
        }
        s.native_closing_until.store((s.context != nullptr ? ImGui::GetTime() : 0.0) + 0.3);
    }
    // Settings changed while the menu was open are saved once, at close, and last_save records
    // when.
    if (s.dirty) {
        s.dirty = false;
        s.last_save = Now();
        GetServices().save_settings();
    }
}

} // namespace Detail

void OpenNativePage() {
    State& s = S();
    // Uninitialised, the page would never be drawn nor closed and the game's input would stay
    // captured for the rest of the run.
    if (!s.initialized_flag.load()) {
        return;
    }
    std::scoped_lock lock{s.imgui_mutex};
    // The page's frame count restarts at 0 each time the page is opened.
    s.native_page_frames.store(0);
    s.native_page.store(true);
    // Does the same as SetOpenLocked(true) when the menu was closed. When the menu was already
    // open, only the page flag changes and nothing is reloaded.
    if (!s.menu_open.exchange(true)) {
        ImGui::GetIO().MouseDrawCursor = true;
        s.mods_reload = true;
    }
}

bool CapturesInput() {
    // While either is true, the game's input is held back.
    return S().menu_open.load() || S().text_entry_active.load();
}

void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    State& s = S();
    std::scoped_lock lock{s.imgui_mutex};
    // All three fields are written under the lock, so a draw never sees a new prompt with the old
    // text.
    s.text_entry_active.store(active);
    s.text_entry_prompt = prompt;
    s.text_entry_text = text;
}

bool Visible() {
    const State& s = S();
    if (!s.initialized_flag.load()) {
        return false;
    }
    const auto toast = GetHooks().toast_showing;
    // Any one of these keeps the overlay drawing: the menu, text entry, the FPS display, a pending
    // native close, or a toast.
    return s.menu_open.load() || s.text_entry_active.load() || VtSettings::Get().show_fps.load() ||
           s.native_closing_until.load() > 0.0 || (toast != nullptr && toast());
}

// ---- Events ----

bool HandleEvent(const SDL_Event& event) {
    State& s = S();
    // Returns true when the menu consumes the event. Nothing is consumed before Init or
    // InitHeadless has succeeded.
    std::scoped_lock lock{s.imgui_mutex};
    if (!s.initialized) {
        return false;
    }
    const bool open = s.menu_open.load();
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const SDL_Keycode key = event.key.keysym.sym;
        const bool down = event.type == SDL_KEYDOWN;
        // Insert toggles the menu and Escape only closes it; key repeats are ignored, so holding a
        // key does not make the menu flicker. Either key marks the keyboard as the last device.
        if (down && event.key.repeat == 0 && (key == SDLK_INSERT || (key == SDLK_ESCAPE && open))) {
            s.last_device.store(0);
            SetOpenLocked(key == SDLK_INSERT && !open);
            return true;
        }
        if (!open) {
            return false;
        }
        s.last_device.store(0);
        const u16 mod = event.key.keysym.mod;
        // The modifier state is sent with each key event before the key itself, so shortcuts see
        // the right modifiers.
        s.latch.Modifiers((mod & KMOD_CTRL) != 0, (mod & KMOD_SHIFT) != 0, (mod & KMOD_ALT) != 0);
        if (const int index = KeyIndex(key); index != 0) {
            s.latch.Key(index, down);
        }
        return true;
    }
    case SDL_TEXTINPUT:
        if (!open) {
            return false;
        }
        ImGui::GetIO().AddInputCharactersUTF8(event.text.text);
        return true;
    case SDL_MOUSEMOTION: {
        if (!open) {
            return false;
        }
        f32 x = static_cast<f32>(event.motion.x);
        f32 y = static_cast<f32>(event.motion.y);
        // Converted to draw pixels first, so the latch holds positions in the menu's own
        // coordinates.
        MousePosLocked(event.motion.windowID, x, y);
        s.latch.MousePosition(x, y);
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (!open) {
            return false;
        }
        s.last_device.store(0);
        int button = -1;
        // Becomes ImGui's button numbering (0 left, 1 right, 2 middle); any other mouse button is
        // consumed but does nothing.
        switch (event.button.button) {
        case SDL_BUTTON_LEFT:
            button = 0;
            break;
        case SDL_BUTTON_MIDDLE:
            button = 2;
            break;
        case SDL_BUTTON_RIGHT:
            button = 1;
            break;
        default:
            break;
        }
        if (button >= 0) {
            f32 x = static_cast<f32>(event.button.x);
            f32 y = static_cast<f32>(event.button.y);
            MousePosLocked(event.button.windowID, x, y);
            s.latch.MousePosition(x, y);
            s.latch.MouseButton(button, event.type == SDL_MOUSEBUTTONDOWN);
        }
        return true;
    }
    case SDL_MOUSEWHEEL:
        if (!open) {
            return false;
        }
        s.latch.Wheel(event.wheel.preciseX, event.wheel.preciseY);
        return true;
    case SDL_CONTROLLERAXISMOTION:
        if (!open) {
            return false;
        }
        StickAxis(event.caxis.axis, event.caxis.value);
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
        // Each press, even while the menu is closed, records the pad's family and glyph set. An
        // unknown pad gives device 2 and, through GlyphFamily(-1), glyph set 1.
        if (down) {
            const auto pad_type = GetServices().pad_type;
            const int type = pad_type != nullptr ? pad_type(event.cbutton.which) : -1;
            s.last_device.store(type < 0 ? 2 : DeviceFamily(type));
            s.last_pad.store(GlyphFamily(type));
        }
        if (event.cbutton.button == SDL_CONTROLLER_BUTTON_LEFTSTICK) {
            s.l3_down = down;
        } else if (event.cbutton.button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
            s.r3_down = down;
        }
        // L3 and R3 together toggle the menu, whichever of the two is pressed second, even while
        // the menu is closed. The stick states are tracked before this test so that either order
        // works.
        if (down && s.l3_down && s.r3_down) {
            SetOpenLocked(!open);
            return true;
        }
        if (!open) {
            return false;
        }
        if (const int index = PadIndex(event.cbutton.button); index != 0) {
            s.latch.Key(index, down);
        }
        return true;
    }
    default:
        return false;
    }
}

void UpdateTextInput(SDL_Window* window) {
    State& s = S();
    bool wanted;
    {
        std::scoped_lock lock{s.imgui_mutex};
        // Only the flag is read under the lock. The SDL window calls below run after the lock is
        // released.
        wanted = s.initialized && s.menu_open.load() && ImGui::GetIO().WantTextInput;
    }
    if (window == nullptr) {
        return;
    }
    // Starts or stops SDL text input only when it differs from what ImGui wants, so repeated calls
    // do nothing.
    if (wanted != (SDL_IsTextInputActive() == SDL_TRUE)) {
        if (wanted) {
            SDL_StartTextInput();
        } else {
            SDL_StopTextInput();
        }
    }
    const bool fullscreen = VtSettings::Get().fullscreen.load();
    const bool is_fullscreen = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
    // The fullscreen setting is applied to the window here, using desktop fullscreen (0 returns to
    // windowed), and only when the two differ.
    if (fullscreen != is_fullscreen) {
        SDL_SetWindowFullscreen(window, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    }
}

// ---- Per present ----

namespace {

void UpdateGameGlyphs() {
    const State& s = S();
    const s32 icons = VtSettings::Get().button_icons.load();
    int set;
    // Setting values 1 to 4 force glyph sets 0 to 3. Otherwise the last pad pressed is used;
    // failing that, the first connected pad; and when there is none, set 0.
    if (icons >= 1 && icons <= 4) {
        set = icons - 1;
    } else if (const s32 pad = s.last_pad.load(); pad >= 0) {
        set = pad;
    } else {
        const auto first = GetServices().first_pad_type;
        const int type = first != nullptr ? first() : -1;
        set = type < 0 ? 0 : GlyphFamily(type);
    }
    GetServices().set_glyph_set(set);
}

// Per-present bookkeeping used only by NotePresent: cached environment values, the patched memory
// cells, the TSC calibration start and the FPS log window. Testing::Reset clears it back to
// defaults.
struct PresentState {
    bool toggle_read = false;
    std::string toggle_file;
    s64 next_check = 0;
    bool next_check_set = false;
    bool file_off = false;
    f32* fov_cell = nullptr;
    u8* pacing = nullptr;
    bool tsc_kept = false;
    u64 tsc_start = 0;
    s64 tsc_time = 0;
    int fps_log = -1;
    s64 window_start = 0;
    bool window_started = false;
    u32 frames = 0;
    f32 worst = 0;
};

PresentState& P() {
    static PresentState p;
    return p;
}

} // namespace

f32 Testing::FovScale(u32 fov, s32 output_res) {
    // An out-of-range output setting is clamped to the table's 0..8.
    const s32 index = std::clamp(output_res, 0, 8);
    const f32 aspect = static_cast<f32>(VtSettings::OutputWidths[index]) /
                       static_cast<f32>(VtSettings::OutputHeights[index]);
    f32 value = static_cast<f32>(fov) / 100.0f;
    // The scale is fov / 100, widened for any aspect below the threshold by 2*atan(1.0264004 /
    // aspect) in degrees over 60. Example: fov 100 at aspect 1.6 gives 1.0264004 / 1.6 = 0.6415,
    // atan = 0.570 rad, about 65.3 degrees, so the scale is about 1.09. At the threshold the angle
    // is 60 degrees, so the scale does not jump.
    if (aspect < 1.7776778f) {
        const f64 degrees = 2.0 * std::atan(1.0264004 / aspect) * 180.0 / M_PI;
        value *= static_cast<f32>(degrees / 60.0);
    }
    return value;
}

void NotePresent() {
    State& s = S();
    PresentState& p = P();
    const Services& services = GetServices();
    const Hooks& hooks = GetHooks();
    VtSettings::Values& settings = VtSettings::Get();
    const s64 now = services.steady_ns();

    UpdateGameGlyphs();

    // The environment variables are read once per process; Testing::Reset clears the cache.
    if (!p.toggle_read) {
        p.toggle_read = true;
        const char* file = std::getenv("VT_HD_TOGGLE_FILE");
        p.toggle_file = file != nullptr ? file : "";
    }
    if (!p.next_check_set) {
        p.next_check_set = true;
        p.next_check = now;
    }
    // The toggle file is checked at most every 250 ms. If it exists, of any file type, HD and kv3r
    // textures are forced off until it is removed; an error in the status check leaves them on.
    if (!p.toggle_file.empty() && now >= p.next_check) {
        p.next_check = now + 250'000'000;
        std::error_code ec;
        const auto status = std::filesystem::status(p.toggle_file, ec);
        p.file_off = !ec && status.type() != std::filesystem::file_type::not_found &&
                     status.type() != std::filesystem::file_type::none;
    }
    services.set_hd_textures(settings.hd_textures.load() && !p.file_off);
    services.set_kv3r_textures(settings.kv3r_textures.load() && !p.file_off);

    const s32 aniso = settings.anisotropic_filtering.load();
    // Setting values 1, 2, 3 and 4 or more give 2x, 4x, 8x and 16x anisotropy; a value below 1
    // sends 0.
    services.set_anisotropy(aniso < 1 ? 0 : (1 << std::min(aniso, 4)));

    // The hooks run on every present, in this order, before the runtime cells are written.
    if (hooks.cheats_tick != nullptr) {
        hooks.cheats_tick();
    }
    if (hooks.extras_on_present != nullptr) {
        hooks.extras_on_present();
    }
    if (hooks.native_menu_tick != nullptr) {
        hooks.native_menu_tick();
    }

    // The runtime cell is looked up until it is found, and the pointer is then reused on every
    // present.
    if (p.fov_cell == nullptr) {
        p.fov_cell = static_cast<f32*>(services.patch_variable(0x1124140, 4));
    }
    if (p.fov_cell != nullptr) {
        *p.fov_cell = Testing::FovScale(settings.fov.load(), settings.output_res.load());
    }

    if (p.pacing == nullptr) {
        p.pacing = static_cast<u8*>(services.patch_variable(0x1122010, 48));
    }
    if (p.pacing != nullptr) {
        // The first present with the pacing block starts the TSC calibration by noting the counter
        // and the clock.
        if (!p.tsc_kept) {
            p.tsc_kept = true;
            p.tsc_start = services.tsc();
            p.tsc_time = now;
        } else {
            std::atomic_ref<u64> ticks{*reinterpret_cast<u64*>(p.pacing + 24)};
            // Calibration finishes only while the tick field at offset 24 is still 0 and at least
            // 2 s have passed. Example: at 3 GHz, offset 32 gets 60 / 3e9 = 2e-8 as float bits and
            // offset 24 gets 5e7 ticks per sixtieth of a second, after which this branch no longer
            // runs.
            if (ticks.load() == 0) {
                const f64 elapsed = static_cast<f64>(now - p.tsc_time) / 1e9;
                if (elapsed >= 2.0) {
                    const f64 hz = static_cast<f64>(services.tsc() - p.tsc_start) / elapsed;
                    const f32 per_tick = static_cast<f32>(60.0 / hz);
                    u32 bits;
                    std::memcpy(&bits, &per_tick, sizeof(bits));
                    std::atomic_ref<u32>{*reinterpret_cast<u32*>(p.pacing + 32)}.exchange(bits);
                    ticks.exchange(static_cast<u64>(hz / 60.0));
                    std::printf("Frame pacing: TSC %.0f MHz, variable pacing available\n",
                                hz / 1'000'000.0);
                }
            }
        }
        const u32 pacing = settings.frame_pacing.load();
        // The frame pacing setting is copied into the block's first four bytes on every present,
        // calibrated or not.
        std::memcpy(p.pacing, &pacing, sizeof(pacing));
    }

    VtSettings::SyncAntiAliasing();

    // The time since the last present, in milliseconds. A gap outside 0 to 1000 ms is stored as
    // last_present_ms but left out of the average.
    const f32 dt = static_cast<f32>(static_cast<f64>(now - s.last_present) / 1e6);
    s.last_present = now;
    s.last_present_ms = dt;
    if (dt > 0.0f && dt < 1000.0f) {
        // The first valid frame seeds the average, and later frames move it 5% of the way, so 16
        // ms followed by a 33 ms frame gives 16.85 ms.
        s.frame_ms_avg = s.frame_ms_avg == 0.0f ? dt : 0.95f * s.frame_ms_avg + 0.05f * dt;
    }

    if (p.fps_log < 0) {
        const char* log = std::getenv("VT_FPS_LOG");
        // Logging is on only when VT_FPS_LOG starts with '1'.
        p.fps_log = log != nullptr && log[0] == '1' ? 1 : 0;
    }
    if (p.fps_log == 1) {
        if (!p.window_started) {
            p.window_started = true;
            p.window_start = now;
        }
        ++p.frames;
        // Gaps of a second or more are counted as frames but not as the slowest frame.
        p.worst = std::max(p.worst, dt >= 1000.0f ? 0.0f : dt);
        const f64 elapsed = static_cast<f64>(now - p.window_start) / 1e9;
        // Every 5 s the log prints the average rate and the slowest frame, then starts a new
        // window; for example 300 frames in 5.0 s prints 60.0 FPS.
        if (elapsed >= 5.0) {
            std::printf("Frame rate: %.1f FPS, slowest frame %.1f ms\n", p.frames / elapsed,
                        p.worst);
            p.window_start = now;
            p.frames = 0;
            p.worst = 0;
        }
    }
}

// ---- Tests ----

namespace Testing {

// Creates the context and fonts with no renderer or textures, so that event and state logic can
// run without a GPU.
void InitHeadless() {
    State& s = S();
    std::scoped_lock lock{s.imgui_mutex};
    if (s.initialized) {
        return;
    }
    CreateContextLocked();
    s.initialized = true;
    s.initialized_flag.store(true);
}

void Reset() {
    State& s = S();
    {
        std::scoped_lock lock{s.imgui_mutex};
        // Only a headless context is destroyed here; a context with a renderer must go through
        // Shutdown.
        if (s.context != nullptr && !s.renderer) {
            ImGui::DestroyContext(s.context);
            s.context = nullptr;
            s.initialized = false;
            s.initialized_flag.store(false);
        }
        s.menu_open.store(false);
        s.native_page.store(false);
        s.native_page_frames.store(0);
        s.native_closing_until.store(0.0);
        s.dirty = false;
        s.last_save = 0;
        s.last_device.store(0);
        // -1 means no pad has been seen, which sends UpdateGameGlyphs to the first connected pad.
        s.last_pad.store(-1);
        s.l3_down = s.r3_down = false;
        s.held = {};
        s.text_entry_active.store(false);
        s.draw_width.store(0);
        s.draw_height.store(0);
        s.latch.Clear();
        s.current_tab = 0;
        s.tabs = {};
        s.list_mouse = ImVec2(-FLT_MAX, -FLT_MAX);
        s.last_present = 0;
        s.last_present_ms = 0;
        s.frame_ms_avg = 0;
        if (s.context != nullptr) {
            ImGui::GetIO().MouseDrawCursor = false;
        }
    }
    // Done outside imgui_mutex, as NotePresent also touches P() without taking that lock.
    P() = PresentState{};
}

bool MenuOpen() {
    return S().menu_open.load();
}
bool Dirty() {
    return S().dirty;
}
int LastDevice() {
    return S().last_device.load();
}
int LastPad() {
    return S().last_pad.load();
}
int CurrentTab() {
    return S().current_tab;
}
int Selected(int tab) {
    // No bounds check on tab; the caller must pass an index that exists in tabs.
    return S().tabs[tab].selected;
}
std::string SelectedLabel(int tab) {
    return S().tabs[tab].selected_label;
}
f32 Scroll(int tab) {
    return S().tabs[tab].scroll;
}
f32 BaseScale() {
    return S().base_scale;
}
f32 FrameMsAvg() {
    return S().frame_ms_avg;
}
f64 NativeClosingUntil() {
    return S().native_closing_until.load();
}
void MousePos(u32 window_id, f32& x, f32& y) {
    // Calls the conversion directly, without taking imgui_mutex.
    MousePosLocked(window_id, x, y);
}
Backdrop& BackdropImage() {
    return S().backdrop;
}

} // namespace Testing

} // namespace VtOverlay
