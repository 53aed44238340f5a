// The DISPLAY, GAME and ADVANCED tabs of the menu, and the installation of every page into the
// menu's tab table and hooks.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL2/SDL.h>

#include "extras/vt_passes.h"
#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_pages.h"
#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"
#include "runtime/common/optimization_toggles.h"
#include "video_core/texture_cache/tex_replace.h"

namespace VtOverlay {

using namespace Detail;

namespace {

// Treats an empty value the same as an unset variable, so a variable set to an empty string counts
// as not set.
bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

/// Index of the depth-of-field choice for a strength (0 "Off" .. 10 "100%").
std::atomic<s32> dof_step{0};
/// Index of the field-of-view choice.
std::atomic<s32> fov_step{0};
/// Time of the first press of "Quit game".
s64 quit_armed = 0;
/// The ADVANCED tab lists its switches.
bool advanced_shown = false;

// The help text is split so that kVrrMargin can be placed between the two parts; DisplayTab joins
// them into one string.
const char* const kVrrHelpHead = "For G-Sync, FreeSync or other variable refresh: the game runs ";
const char* const kVrrHelpTail =
    " FPS below the frame rate above (117 at 120), so it stays in the variable-refresh range. No "
    "external FPS cap is needed. Applied after a restart.";
// With a margin of 3, a 120 FPS setting runs the game at 117, as the help text says.
constexpr int kVrrMargin = 3;

/// A choice that shows a step index and stores another scale's value: the setter exchanges the
/// value, marks the settings changed and says so.
Row StepChoice(const std::string& label, std::vector<std::string> texts, std::atomic<s32>& step,
               const std::string& help, std::atomic<u32>& target, u32 (*value_of)(s32)) {
    // Choice gets its own copy of the option texts, and the lambda below takes the original by
    // move. That way both the row and the setter can name the chosen option.
    Row row = Choice(label, texts, step, help);
    // The lambda holds target by reference, so target must outlive the row. In this file the
    // targets are fields of the values returned by VtSettings::Get().
    row.on_change = [label, texts = std::move(texts), &target, value_of](s32 i) {
        // The shown index is turned into the stored value by value_of. For example, depth-of-field
        // step 3 stores strength 30, and field-of-view step 6 stores 100.
        target.exchange(value_of(i));
        MarkDirty();
        // The index is used on texts directly, so it must lie within 0 to texts.size() - 1.
        std::printf("Menu: \"%s\" -> %s\n", label.c_str(), texts[static_cast<size_t>(i)].c_str());
    };
    return row;
}

// Adds the depth-of-field, large-shader and optional pass-reset rows to the end of the list it is
// given.
void EffectsRows(Rows& rows) {
    VtSettings::Values& v = VtSettings::Get();
    // Depth of field: shown through the step, stored as the strength.
    {
        // The step is worked out again from the stored strength each time the rows are built. A
        // strength of 45 therefore shows as step 5 ("50%"), although the setter itself only stores
        // multiples of ten.
        dof_step.store(DofStep(static_cast<s64>(v.dof_strength.load())));
        // Eleven texts: "Off" at index 0, then "10%" to "100%" at indexes 1 to 10, which matches
        // the 0 to 10 range DofStep returns.
        std::vector<std::string> texts{"Off"};
        for (int i = 1; i <= 10; ++i) {
            texts.push_back(std::to_string(10 * i) + "%");
        }
        rows.push_back(StepChoice("Depth of field", std::move(texts), dof_step,
                                  "How much the background (and close objects) blur. 100% is the "
                                  "game's own look; Off keeps the whole scene sharp. Applied live.",
                                  v.dof_strength, [](s32 i) { return static_cast<u32>(10 * i); }));
    }
    rows.push_back(Choice(
        "Large effect shaders", {"Build in background", "Skip"}, v.large_shaders,
        "One fire attack's effect shader takes about 3 minutes or more to compile the first time. "
        "Skip (the default): that part of the effect is never drawn or compiled. Build in "
        "background: it is compiled while you play and drawn once ready (then saved). Applied "
        "live; building starts at the next start."));
    // The reset action is offered only while the user's disabled-pass list is not empty. Its
    // action clears the list to "" and marks the settings changed.
    if (!VtPasses::UserList().empty()) {
        rows.push_back(Action("Turn all post-processing passes back on",
                              "Some passes were switched off earlier (disabled_passes in the "
                              "settings file).",
                              [] {
                                  VtPasses::SetUserList("");
                                  MarkDirty();
                              }));
    }
}

// Adds the anti-aliasing choice and the rows that depend on it, using the mode stored when the
// rows are built.
void AntiAliasingRows(Rows& rows) {
    VtSettings::Values& v = VtSettings::Get();
    // Read once per build, so both the fifth option's label and whether the DLSS model row appears
    // follow availability at that moment.
    const bool dlss = v.dlss_available.load();
    rows.push_back(Choice(
        "Anti-aliasing",
        {"Off", "FXAA", "TAA", "FSR 3.1 (native)", dlss ? "DLAA" : "DLAA (FSR 3.1 here)"},
        v.anti_aliasing,
        "Smooths jagged edges on the 3D scene; the HUD and text stay sharp. FXAA: a cheap filter "
        "for any graphics card, slightly soft. TAA, FSR 3.1 and DLAA (NVIDIA RTX) also smooth "
        "shimmering edges and fine detail over several frames at native resolution; fast-moving "
        "characters can ghost slightly. Applied live."));
    // In the option list above, index 2 is TAA and index 4 is DLAA. The rows below are greyed out
    // unless their own mode is the one stored.
    const u32 aa = v.anti_aliasing.load();
    if (dlss) {
        Row row =
            Choice("DLSS model", {"Default (K)", "J", "K", "L", "M", "F (lighter)"}, v.dlss_model,
                   "The DLAA network. K (the default) is NVIDIA's transformer model: the "
                   "sharpest and most stable, and the heaviest. F is the older, lighter CNN "
                   "model. Applied live. Only with Anti-aliasing = DLAA.");
        // Shown but disabled under any other anti-aliasing mode, so the stored model is kept while
        // it is not in use.
        row.enabled = aa == 4;
        rows.push_back(std::move(row));
    }
    Row taa = Choice("TAA mode", {"Classic", "Sharp"}, v.taa_mode,
                     "Only with Anti-aliasing = TAA. Classic resamples the current frame and the "
                     "history bilinearly (soft). Sharp keeps each frame's own samples and reads "
                     "the history with a Catmull-Rom filter: a crisper picture, same stability. "
                     "Applied live.");
    taa.enabled = aa == 2;
    rows.push_back(std::move(taa));
    rows.push_back(Choice(
        "AA debug view", {"Off", "Reactive mask", "Motion vectors", "Hair mask"}, v.debug_view,
        "Test view for TAA / FSR / DLAA: Motion vectors shows the motion per pixel (red/green = "
        "how far it moved; blue = the model's own motion, not only the camera's); Hair mask shows "
        "the strand hair mask in green (Hair anti-ghosting). Leave Off for play."));
}

} // namespace

// Rounds a strength to the nearest tenth. For example, 45 / 10 = 4.5 rounds half away from zero to
// 5; 200 gives 20, which is clamped to 10; negative values clamp to 0.
s32 DofStep(s64 strength) {
    return static_cast<s32>(
        std::clamp<long>(std::lround(static_cast<double>(strength) / 10.0), 0, 10));
}

// Reverses the field-of-view setter 70 + 5 * i. For example, 100 gives (100 - 68) / 5 = 6, which
// is "100% (game)", and 150 or more gives 16. Values from 64 to 72 give 0 because integer division
// rounds toward zero, and anything below 64 returns 0 directly.
s32 FovStep(s64 fov) {
    if (fov < 64) {
        return 0;
    }
    return static_cast<s32>(std::min<s64>((fov - 68) / 5, 16));
}

// Builds the DISPLAY rows from the current settings. Several rows compare stored values with their
// startup copies to decide whether a RESTART tag is shown.
Rows DisplayTab() {
    VtSettings::Values& v = VtSettings::Get();
    Rows rows;
    AddRestartRow(rows);
    rows.push_back(Toggle("Fullscreen", v.fullscreen,
                          "Borderless fullscreen on the display the window is on."));
    {
        Row row = Choice(
            "Resolution",
            {"1920x1080 (1080p, original)", "2560x1440 (1440p)", "3840x2160 (4K)",
             "2560x1080 (21:9)", "3440x1440 (21:9)", "5120x2160 (21:9)", "5120x1440 (32:9)",
             "1920x1200 (16:10)", "2560x1600 (16:10)"},
            v.output_res,
            "The resolution the game renders at, natively (not an upscale): the engine is patched "
            "at start to this size. Higher looks sharper and costs GPU time. 21:9, 32:9 and 16:10 "
            "sizes widen the 3D view (no stretching) and lay the HUD out as chosen below; on a "
            "16:9 screen they show letterboxed (a test). Applied after a restart.");
        if (VtSettings::ResolutionNeedsRestart()) {
            row.tag = "RESTART";
        }
        rows.push_back(std::move(row));
    }
    {
        Row row = Choice(
            "HUD on wide screens", {"Centered (16:9 area)", "Stretched"}, v.hud_layout,
            "Only for a 21:9, 32:9 or 16:10 resolution. Centered keeps the HUD, menus, subtitles "
            "and movies at their 16:9 proportions in the middle of the screen (bars beside menus "
            "and movies; the 3D view fills the width). Stretched spreads the game's 1920x1080 "
            "layout over the whole screen. Applied after a restart.");
        // Clamped to the nine entries of the option list, so a stored value out of range cannot
        // index past OutputWidths or OutputHeights.
        const auto res = static_cast<size_t>(std::clamp(v.output_res.load(), 0, 8));
        const s64 w = VtSettings::OutputWidths[res];
        const s64 h = VtSettings::OutputHeights[res];
        // Tests the aspect ratio by cross-multiplying. 1920x1080 gives 17280 on both sides and is
        // tagged 16:9; 2560x1080 gives 23040 against 17280 and goes on to the restart check.
        if (w * 9 == h * 16) {
            row.tag = "16:9";
        } else if (v.hud_layout.load() != v.startup_hud_layout) {
            row.tag = "RESTART";
        }
        rows.push_back(std::move(row));
    }
    {
        std::vector<std::string> rates{"60 FPS (original)"};
        // Starts at 1 because index 0 already has its own "(original)" label.
        for (size_t i = 1; i < VtSettings::FrameRates.size(); ++i) {
            rates.push_back(std::to_string(VtSettings::FrameRates[i]) + " FPS");
        }
        // Either launch variable locks the row, unless KV8_FRAME_RATE_SETTING is also set, in
        // which case the menu setting stays active.
        const bool locked =
            (EnvSet("VT_VBLANK_HZ") || EnvSet("VT_FPS_LIMIT")) && !EnvSet("KV8_FRAME_RATE_SETTING");
        Row row = Choice(
            "Frame rate", rates, v.frame_rate,
            "The game's own frame rate: it runs at exactly this rate with its speed, timers and "
            "animations scaled to match. Pick your monitor's refresh rate; a rate the PC cannot "
            "hold slows the game down. Applied after a restart.");
        if (locked) {
            row.enabled = false;
            // The options are replaced by one entry and the index is pinned to 0, so the locked
            // row shows where the rate comes from instead of the stored choice.
            row.options = {"Set by the launch script"};
            row.index = 0;
            row.help = "VT_VBLANK_HZ / VT_FPS_LIMIT (UNCAPPED=1, FPS_LIMIT in run_vx1.sh) set the "
                       "frame rate for this session. Launch without them to use this setting.";
        }
        if (v.frame_rate.load() != v.startup_frame_rate) {
            row.tag = "RESTART";
        }
        rows.push_back(std::move(row));
    }
    {
        Row row =
            Toggle("G-Sync / VRR", v.vrr, kVrrHelpHead + std::to_string(kVrrMargin) + kVrrHelpTail);
        if (v.vrr.load() != v.startup_vrr) {
            row.tag = "RESTART";
        }
        rows.push_back(std::move(row));
    }
    {
        Row row = Choice(
            "Frame pacing", {"Locked", "Variable (VRR)"}, v.frame_pacing,
            "Locked: every frame waits for a refresh, so a frame that misses one waits for the "
            "next (a 10 ms frame runs at 58 FPS). Variable: a late frame is shown as soon as it "
            "is ready and the game advances by the real time, for G-Sync / FreeSync displays "
            "(tears on fixed-refresh ones). Frames that make the refresh are unchanged. Applied "
            "live.");
        // When the services return null for this address and size, the row is disabled and tagged
        // "120 FPS ONLY".
        if (GetServices().patch_variable(0x1122010, 48) == nullptr) {
            row.enabled = false;
            row.tag = "120 FPS ONLY";
        }
        rows.push_back(std::move(row));
    }
    rows.push_back(Choice("Anisotropic filtering", {"Game", "2x", "4x", "8x", "16x"},
                          v.anisotropic_filtering,
                          "Keeps ground and wall textures sharp into the distance and at shallow "
                          "angles. Game uses the original setting; 16x is the PC standard and "
                          "costs very little on a modern graphics card. Applied live."));
    {
        const bool has_hd = VideoCore::TexReplace::HasHd();
        Row row = Toggle("HD textures", v.hd_textures,
                         "Larger menu, HUD, banner and text textures, made on this PC from your "
                         "game files by the launcher's Build HD textures. Off uses the game's "
                         "originals and less video memory. Applied live.");
        if (!has_hd) {
            row.help = "Build HD textures in the launcher first (Game folder page, Build HD "
                       "textures): they are made on this PC from your own game files. Until then "
                       "the game uses its original textures.";
            row.enabled = false;
            row.tag = "BUILD IN LAUNCHER";
            // Forcing get to false makes the disabled toggle read Off, whatever hd_textures holds.
            row.get = [] { return false; };
        }
        rows.push_back(std::move(row));
    }
    if (VideoCore::TexReplace::HasKv3r()) {
        rows.push_back(Toggle("KV3 Remastered ground", v.kv3r_textures,
                              "The battlefield ground (dirt, gravel, grass) is made from your own "
                              "install of the remastered earlier title, as photo-scanned ground in "
                              "this game's colours. Applied live."));
    }
    rows.push_back(Toggle("Show FPS", v.show_fps, "Frame rate counter in the top-right corner."));
    // The effects rows and then the anti-aliasing rows come last, in that order.
    EffectsRows(rows);
    AntiAliasingRows(rows);
    return rows;
}

// Builds the GAME rows; the field-of-view step and the quit label are worked out again on every
// call.
Rows GameTab() {
    VtSettings::Values& v = VtSettings::Get();
    Rows rows;
    {
        // The step is recalculated from the stored field of view on each build, as the
        // depth-of-field step is.
        fov_step.exchange(FovStep(static_cast<s64>(v.fov.load())));
        std::vector<std::string> texts;
        // Seventeen texts, from 70% to 150% in steps of 5, matching FovStep's 0 to 16 range; index
        // 6 is 100%.
        for (int i = 0; i <= 16; ++i) {
            const int percent = 70 + 5 * i;
            texts.push_back(percent == 100 ? "100% (game)" : std::to_string(percent) + "%");
        }
        Row row = StepChoice("Field of view", std::move(texts), fov_step,
                             "How wide the camera sees, in percent of the game's own view. Higher "
                             "shows more around your officer. Applied live.",
                             v.fov, [](s32 i) { return static_cast<u32>(70 + 5 * i); });
        // When the services return null for this address and size, the row is disabled and tagged
        // UNAVAILABLE.
        if (GetServices().patch_variable(0x1124140, 4) == nullptr) {
            row.enabled = false;
            row.tag = "UNAVAILABLE";
        }
        rows.push_back(std::move(row));
    }
    rows.push_back(Choice("Button icons",
                          {"Auto", "PlayStation 4", "Xbox", "Nintendo Switch", "PlayStation 5"},
                          v.button_icons,
                          "Button glyphs in the game's prompts and in this menu. Auto follows the "
                          "controller you use (this menu shows keyboard keys when you use the "
                          "keyboard)."));
    rows.push_back(Toggle("Menu artwork", v.menu_backdrop,
                          "Shows the game's artwork behind this menu. Off shows the game itself, "
                          "so changes can be seen while the menu is open."));
    // The row is added only when a notices source is installed and it returns a non-null setting.
    if (std::atomic<bool>* toasts = AchievementNoticesSetting(); toasts != nullptr) {
        rows.push_back(Toggle("Achievement notices", *toasts,
                              "A notice in the top-right corner when the game unlocks one of its "
                              "trophies. They are recorded either way (user/achievements.json)."));
    }
    {
        // Now counts in nanoseconds, so the row stays armed for 3 s after a first press. The label
        // and the CONFIRM tag come from this check when the rows are built.
        const bool armed = Now() - quit_armed < 3'000'000'000;
        Row row = Action(armed ? "Press again to quit" : "Quit game",
                         "Saves the settings and closes the game (progress since the last "
                         "checkpoint is lost, as on the console).",
                         [] {
                             // A first press, or a press after the 3 s window, only records the
                             // time and returns. A second press within the window prints, flushes
                             // stdout, saves the settings and queues the quit.
                             const s64 now = Now();
                             if (now - quit_armed >= 3'000'000'000) {
                                 quit_armed = now;
                                 return;
                             }
                             std::printf("Menu: quit\n");
                             std::fflush(stdout);
                             GetServices().save_settings();
                             PushQuit();
                         });
        if (armed) {
            row.tag = "CONFIRM";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// Pairs one bit of the disabled-optimizations mask with the label of its row.
struct Switch {
    u64 bit;
    const char* name;
};
constexpr std::array<Switch, 12> kSwitches{{
    {1ull << 4, "Threaded Vulkan recording"},
    {1ull << 37, "Draw pipeline"},
    {1ull << 13, "Draw preparation"},
    {1ull << 12, "Prepared resources"},
    {1ull << 35, "Early draw inputs"},
    {1ull << 36, "Constant ring"},
    {1ull << 32, "Record prefetch"},
    {1ull << 44, "Render state memo"},
    {1ull << 45, "Texture set memo"},
    {1ull << 0, "Region cache"},
    {1ull << 2, "Page tracking early exit"},
    {1ull << 56, "Pipelined async compute"},
}};

} // namespace

// Always shows the show/hide action; the switch rows follow only while advanced_shown is true.
Rows AdvancedTab() {
    Rows rows;
    rows.push_back(Action(advanced_shown ? "Hide developer switches" : "Show developer switches...",
                          "Renderer optimization and investigation switches, applied live and "
                          "not saved. The defaults are the tested settings.",
                          [] { advanced_shown = !advanced_shown; }));
    if (!advanced_shown) {
        return rows;
    }
    // The mask is read once here, and each row's get and set use this copy rather than loading it
    // again.
    const u64 mask = runtime_disabled_optimizations.load();
    for (const Switch& sw : kSwitches) {
        Row row;
        row.kind = Row::Toggle;
        row.label = sw.name;
        row.help = "Renderer optimization or investigation switch, applied live. The defaults "
                   "are the fixed settings.";
        // A set bit means the optimization is disabled, so the toggle reads on when its bit is
        // clear.
        row.get = [mask, bit = sw.bit] { return (mask & bit) == 0; };
        row.set = [mask, sw](bool on) {
            // Turning a switch on clears its bit in the copied mask, and turning it off sets the
            // bit. For example, with bit 4 set, switching "Threaded Vulkan recording" on passes
            // the mask with bit 4 cleared to runtime_toggle_store.
            const u64 next = on ? mask & ~sw.bit : mask | sw.bit;
            runtime_toggle_store(next);
            std::printf("Menu: optimization \"%s\" -> %s\n", sw.name, on ? "on" : "off");
        };
        rows.push_back(std::move(row));
    }
    return rows;
}

// Queues an SDL_QUIT event rather than ending the process here, leaving shutdown to the code that
// reads SDL events.
void PushQuit() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

namespace {
// Stays null until SetAchievementNoticesSource installs a function.
std::atomic<bool>* (*g_notices)() = nullptr;
} // namespace

void SetAchievementNoticesSource(std::atomic<bool>* (*source)()) {
    g_notices = source;
}

// Calls the source on every use, so the result is whatever it returns at that moment. Without a
// source this returns null, and GameTab then leaves out the notices row.
std::atomic<bool>* AchievementNoticesSetting() {
    return g_notices != nullptr ? g_notices() : nullptr;
}

// Registers the builders at tab slots 0, 1, 2 and 7, and points the native-menu hooks at
// VtNativeMenu::Tick and NativePage.
void InstallPages() {
    SetTabBuilder(0, &DisplayTab);
    SetTabBuilder(1, &GameTab);
    SetTabBuilder(2, &ModsTab);
    SetTabBuilder(7, &AdvancedTab);
    Hooks& hooks = GetHooks();
    hooks.native_menu_tick = &VtNativeMenu::Tick;
    hooks.native_page = &NativePage;
}

// Returns every file-level static here to its starting value, then resets the mods and native-page
// state, so a test starts as a fresh process would.
void Testing::ResetPages() {
    dof_step.store(0);
    fov_step.store(0);
    quit_armed = 0;
    advanced_shown = false;
    ResetMods();
    ResetNativePage();
}

} // namespace VtOverlay
