// The Settings page: the game's own settings (kv8port.ini) in three cards and
// the launcher's launch options (launcher.ini) in a fourth.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <imgui.h>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"
#include "launcher/core/hd.h"

namespace kv8ui {

// Parses the digits at the start of the text and stops at the first other character, so "120"
// gives 120 and "144fps" gives 144. Text with no leading number, or an empty string, gives 0.
int LeadingInt(const std::string& text) {
    return std::atoi(text.c_str());
}

// Reads the width from the start of "WxH" and the height from just after the first 'x'. With no
// 'x' the height is 0 and the row is not offered, so only a valid size whose ratio is not 16:9
// gives true.
bool HudRowAvailable(const std::string& outputRes) {
    const long long w = std::atoll(outputRes.c_str());
    const std::size_t x = outputRes.find('x');
    const long long h = x == std::string::npos ? 0 : std::atoll(outputRes.c_str() + x + 1);
    // Cross-multiplying tests the aspect ratio in whole numbers. 1920x1080 gives 17280 on both
    // sides (16:9, false), while 2560x1080 gives 23040 against 17280 (true).
    return w > 0 && h > 0 && w * 9 != h * 16;
}

// Variable pacing needs a rate above 60. The 60 FPS default gives false, every other rate in the
// frame-rate list (90 and up) gives true, and an unparsed rate of 0 gives false.
bool PacingAvailable(int frameRate) {
    return frameRate >= 61;
}

// Maps a stored percentage onto the 17 slider steps (0 to 16, five percent apart). The value is
// first clamped to 70..150, and subtracting 68 rather than 70 rounds to the nearest step: 72 gives
// step 0 (70%), 73 gives step 1 (75%), 100 gives step 6 and 150 gives step 16.
int FovPosition(int stored) {
    return std::clamp((std::clamp(stored, 70, 150) - 68) / 5, 0, 16);
}

// Inverse of FovPosition on exact steps: step 6 gives 100 and step 16 gives 150. Out-of-range
// steps are clamped first, so the value written back always lies in 70..150.
int FovValue(int position) {
    return 70 + 5 * std::clamp(position, 0, 16);
}

// 100 is marked as the game's own view. The '%' in the result is doubled by AsFormat before the
// slider sees it.
std::string FovText(int value) {
    return value == 100 ? "100% (game)" : std::to_string(value) + "%";
}

// Clamps to 0..100, then truncates to tens on the 0..10 slider scale: 57 gives 5, 100 gives 10,
// and negative values give 0.
int DofPosition(int stored) {
    return std::clamp(stored, 0, 100) / 10;
}

// Anything under 10 (slider position 0) reads as Off. Other values show the truncated tens, so a
// stored 57 is labelled 50%.
std::string DofText(int stored) {
    return stored < 10 ? "Off" : std::to_string(DofPosition(stored) * 10) + "%";
}

namespace {

// ImGui's slider shows its format text; a literal percent sign is doubled.
std::string AsFormat(const std::string& text) {
    std::string out;
    // Each '%' is copied twice, so "100% (game)" becomes "100%% (game)" and the slider prints a
    // single percent sign instead of reading a format specifier.
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// Each Choice pairs the value written to the game ini with the label shown. Values use the "WxH"
// form that HudRowAvailable parses, and "1920x1080" is also the default passed to the resolution
// row.
const std::vector<Choice> kResolutions = {{"1920x1080", "1920 x 1080 (1080p, original)"},
                                          {"2560x1440", "2560 x 1440 (1440p)"},
                                          {"3840x2160", "3840 x 2160 (4K)"},
                                          {"2560x1080", "2560 x 1080 (21:9)"},
                                          {"3440x1440", "3440 x 1440 (21:9)"},
                                          {"5120x2160", "5120 x 2160 (21:9)"},
                                          {"5120x1440", "5120 x 1440 (32:9)"},
                                          {"1920x1200", "1920 x 1200 (16:10)"},
                                          {"2560x1600", "2560 x 1600 (16:10)"}};
// "centred" and "stretched" are the values hud_layout stores; "centred" is the row's default.
const std::vector<Choice> kHud = {{"centred", "Centered (16:9 area)"}, {"stretched", "Stretched"}};
const std::vector<Choice> kFrameRates = {{"60", "60 FPS (original)"}, {"90", "90 FPS"},
                                         {"120", "120 FPS"},          {"144", "144 FPS"},
                                         {"165", "165 FPS"},          {"240", "240 FPS"}};
const std::vector<Choice> kPacing = {{"0", "Locked"}, {"1", "Variable (VRR)"}};
const std::vector<Choice> kDlssModels = {
    {"default", "Default (K)"}, {"j", "J"}, {"k", "K"}, {"l", "L"}, {"m", "M"},
    {"f", "F (lighter)"}};
const std::vector<Choice> kTaaModes = {{"classic", "Classic"}, {"sharp", "Sharp"}};
const std::vector<Choice> kAniso = {
    {"0", "Game"}, {"2", "2x"}, {"4", "4x"}, {"8", "8x"}, {"16", "16x"}};
// The stored value "1" means Skip and is the row's default; "0" builds the shader in the
// background.
const std::vector<Choice> kLargeShaders = {{"1", "Skip"}, {"0", "Build in background"}};
const std::vector<Choice> kSaveBackups = {
    {"0", "Off"}, {"3", "Keep 3"}, {"5", "Keep 5"}, {"10", "Keep 10"}};
// Unlike the game-ini lists, these values go into the launcher's physics120 setting, and "hz" is a
// word rather than a number.
const std::vector<Choice> kPhysics = {
    {"0", "Off"}, {"1", "On (fixed step)"}, {"hz", "On (substeps follow the frame rate)"}};

// Takes the frame rate already parsed by SettingsPage, so the pacing row is offered from the same
// value the page read this frame.
void DisplayCard(int frameRate) {
    // When BeginCard returns false the card draws nothing and EndCard is not called.
    if (!BeginCard("display", "Display"))
        return;
    if (BeginRowTable("display_rows")) {
        ToggleRow("fullscreen", "Fullscreen",
                  "Borderless fullscreen on the display the window is on.", false);
        ChoiceRow("output_res", "Resolution",
                  "The resolution the game renders at, natively (not an upscale): the engine is "
                  "patched at start to this size. Higher looks sharper and costs GPU time. 21:9, "
                  "32:9 and 16:10 sizes widen the 3D view (no stretching) and lay the HUD out as "
                  "chosen below.",
                  kResolutions, "1920x1080", true);
        ChoiceRow(
            "hud_layout", "HUD on wide screens",
            "Only for a 21:9, 32:9 or 16:10 resolution. Centered keeps the HUD, menus, "
            "subtitles and movies at their 16:9 proportions in the middle of the screen (the "
            "3D view fills the width). Stretched spreads the game's 1920x1080 layout over the "
            "whole screen.",
            kHud, "centred", HudRowAvailable(g.gameIni.Get("output_res", "1920x1080")));
        ChoiceRow("frame_rate", "Frame rate",
                  "The game's own frame rate: it runs at exactly this rate with its speed, timers "
                  "and animations scaled to match. Pick your monitor's refresh rate; a rate the PC "
                  "cannot hold slows the game down.",
                  kFrameRates, "60", true);
        ToggleRow("vrr", "G-Sync / VRR",
                  "For G-Sync, FreeSync or other variable refresh: the game runs 3 FPS below the "
                  "frame rate above (117 at 120), so it stays in the variable-refresh range.",
                  false);
        ChoiceRow(
            "frame_pacing", "Frame pacing",
            "Locked: every frame waits for a refresh. Variable: a late frame is shown as soon "
            "as it is ready and the game advances by the real time, for G-Sync / FreeSync "
            "displays. Needs a frame rate above 60.",
            kPacing, "0", PacingAvailable(frameRate));
        ToggleRow("show_fps", "Show FPS", "Frame rate counter in the top-right corner.", false);
        ImGui::EndTable();
    }
    EndCard();
}

// Has two forms. With HD textures installed (g.hd.levels, refreshed by SettingsPage) it is a real
// hd_textures toggle whose help shows the counted file total. Otherwise it is a label and a
// placeholder toggle that points the user to the Game folder page.
void HdRow() {
    if (g.hd.levels != 0) {
        const std::string help =
            "Larger menu, HUD, banner and text textures, built on this PC from your game files (" +
            std::to_string(HdCountRef()) +
            " files in user/textures/hd). Off uses the game's originals and less video memory.";
        ToggleRow("hd_textures", "HD textures", help.c_str(), true);
        return;
    }
    RowLabel("HD textures",
             "Build HD textures in the launcher first: Game folder page, Build HD textures... "
             "(optional; made on this PC from your own game files).",
             false);
    // A fresh local false each frame, so the placeholder cannot stay on and writes nothing to the
    // game ini.
    bool off = false;
    Toggle("##hd_textures", &off, false);
    // AllowWhenDisabled lets the tooltip appear while the item is disabled.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("Build HD textures in the launcher first");
}

void QualityCard() {
    if (!BeginCard("quality", "Image quality"))
        return;
    if (BeginRowTable("quality_rows")) {
        // Built each frame because the DLAA label depends on whether the DLSS files are installed.
        const std::vector<Choice> aa = {
            {"off", "Off"},
            {"fxaa", "FXAA"},
            {"taa", "TAA"},
            {"fsr3", "FSR 3.1 (native)"},
            {"dlaa", g.dlssInstalled ? "DLAA (NVIDIA RTX)" : "DLAA (DLSS files missing: FSR 3.1)"}};
        ChoiceRow(
            "anti_aliasing", "Anti-aliasing",
            "Smooths jagged edges on the 3D scene; the HUD and text stay sharp. FXAA: cheap, "
            "any graphics card, slightly soft. TAA, FSR 3.1 and DLAA (NVIDIA RTX) also smooth "
            "shimmering edges over several frames at native resolution.",
            aa, "off", true);
        // Read after the Anti-aliasing row is drawn. With the key missing the mode is "off", so
        // the DLSS model and TAA mode rows are both passed false.
        const std::string mode = g.gameIni.Get("anti_aliasing", "off");
        ChoiceRow("dlss_model", "DLSS model",
                  "The DLAA network. K (the default) is NVIDIA's transformer model: the sharpest "
                  "and most stable, and the heaviest. F is the older, lighter CNN model. Used with "
                  "DLAA.",
                  kDlssModels, "default", mode == "dlaa");
        ChoiceRow(
            "taa_mode", "TAA mode",
            "Classic: the original TAA resolve. Sharp: each frame's own jittered sample and a "
            "sharper (Catmull-Rom) history: crisper, a little more shimmer. Used with TAA.",
            kTaaModes, "classic", mode == "taa");
        ChoiceRow("anisotropic_filtering", "Anisotropic filtering",
                  "Keeps ground and wall textures sharp into the distance and at shallow angles. "
                  "16x is the PC standard and costs very little on a modern graphics card.",
                  kAniso, "16", true);
        HdRow();
        // The KV3 row appears only when SettingsPage's last scan found files in
        // user/textures/kv3r.
        if (KvrCountRef() > 0)
            ToggleRow(
                "kv3r_textures", "KV3 Remastered ground",
                "Battlefield ground made from your own KORVATH 3: Complete Edition Remastered "
                "install (tools/kv3r_ground.py).",
                false);
        RowLabel("Depth of field",
                 "How much the background (and close objects) blur. 100% is the game's own look; "
                 "Off keeps the whole scene sharp.",
                 true);
        // Depth of field is stored as 0..100 but edited on an 11-step slider in tens. A change
        // writes position * 10, so a stored 57 shows at position 5 and becomes 50 only once the
        // slider moves.
        const int dof = static_cast<int>(g.gameIni.GetInt("dof_strength", 100));
        int position = DofPosition(dof);
        // The label comes from the stored value, not the slider position, so values under 10 read
        // Off.
        const std::string dofFormat = AsFormat(DofText(dof));
        // AlwaysClamp keeps typed input in 0..10, and the value is clamped again before saving.
        // SetGame runs only on a frame where SliderInt reports a change.
        if (ImGui::SliderInt("##dof", &position, 0, 10, dofFormat.c_str(),
                             ImGuiSliderFlags_AlwaysClamp))
            SetGame("dof_strength", std::to_string(std::clamp(position, 0, 10) * 10));
        ChoiceRow(
            "large_shaders", "Large effect shaders",
            "One fire effect (Blazing Phoenix Musou) uses a shader that takes about 3 minutes "
            "or more to compile the first time. Skip (default): that part of the effect is "
            "not drawn. Build in background: compiled while you play, drawn once ready, then "
            "saved (needs a fast CPU; the effect appears part-way through the stage).",
            kLargeShaders, "1", true);
        ImGui::EndTable();
    }
    EndCard();
}

void GameCard() {
    if (!BeginCard("game", "Game"))
        return;
    if (BeginRowTable("game_rows")) {
        RowLabel("Field of view",
                 "How wide the camera sees, in percent of the game's own view. Higher shows more "
                 "around your officer.",
                 true);
        // A missing fov key reads as 100, which is step 6.
        int position = FovPosition(static_cast<int>(g.gameIni.GetInt("fov", 100)));
        // The label shows the step's value, so a hand-edited 73 is labelled 75% while the ini
        // keeps 73 until the slider moves.
        const std::string fovFormat = AsFormat(FovText(FovValue(position)));
        if (ImGui::SliderInt("##fov", &position, 0, 16, fovFormat.c_str(),
                             ImGuiSliderFlags_AlwaysClamp))
            SetGame("fov", std::to_string(FovValue(position)));
        ChoiceRow("button_icons", "Button icons",
                  "Button glyphs in the game's prompts and in its settings menu. Auto follows the "
                  "controller you use.",
                  ButtonIconChoices(), "auto", true);
        ToggleRow("menu_backdrop", "Menu artwork",
                  "Shows the game's artwork behind the in-game settings menu. Off shows the game "
                  "itself.",
                  false);
        ToggleRow("achievement_toasts", "Achievement notices",
                  "A notice with the trophy's picture when you earn one (Achievements page lists "
                  "them).",
                  false);
        ToggleRow("graphics_tab", "Native menu entries",
                  "In the game's menus: GRAPHICS in Options (in place of the PS4's Network) opens "
                  "the port's picture settings, and QUIT GAME on the main menu.",
                  true);
        ToggleRow(
            "discord_presence", "Discord status",
            "Shows in Discord that you play, in battle or in the menus, and as which officer. "
            "Only talks to the Discord app on this PC.",
            false);
        ChoiceRow("save_backups", "Save backups",
                  "At every start the game copies your saves to user/savedata_backups when they "
                  "changed, keeping the newest ones (Saves page).",
                  kSaveBackups, "0", true);
        ImGui::EndTable();
    }
    EndCard();
}

// Shows a label and a toggle bound by reference to one launcher setting. SaveLauncher runs only
// when Toggle reports a change.
void LaunchSwitch(const char* id, const char* label, const char* help, bool& setting) {
    RowLabel(label, help, true);
    if (Toggle(id, &setting, true))
        SaveLauncher();
}

void LaunchCard() {
    if (!BeginCard("launch", "Launch options (this launcher)"))
        return;
    if (BeginRowTable("launch_rows")) {
        LaunchSwitch("##prebuild", "Shader prebuild",
                     "At start, translate the shaders met in play (shaders/recipe.zip) before the "
                     "first battle, so they do not stutter in. Recommended.",
                     g.settings.shader_prebuild);
        LaunchSwitch("##stats", "Frame statistics in run.log",
                     "Frame timing lines in the log, for performance reports.",
                     g.settings.frame_stats);
        RowLabel("Cloth physics at high frame rates (experimental)",
                 "Hair, capes and banners at frame rates above 60 (KV8_PHYSICS120). Off is the "
                 "tested default.",
                 true);
        // Finds physics120 among kPhysics' values, passing 0 (Off) as ChoiceIndex's third
        // argument.
        int index = ChoiceIndex(g.settings.physics120, kPhysics, 0);
        // The combo takes plain labels, rebuilt each frame in kPhysics order so the selected index
        // maps straight back to a value.
        std::vector<std::string> names;
        for (const Choice& c : kPhysics)
            names.emplace_back(c.label);
        if (Combo("##phys", &index, names, true)) {
            g.settings.physics120 = kPhysics[static_cast<std::size_t>(index)].value;
            SaveLauncher();
        }
        LaunchSwitch("##close", "Close the launcher when the game starts", nullptr,
                     g.settings.close_on_play);
        RowLabel("Extra environment variables",
                 "For tests: KEY=VALUE pairs separated by spaces, given to the game and the tools.",
                 true);
        // The text box edits the g.extraEnvEdit buffer. Every edit is copied into extra_env and
        // saved, so each keystroke triggers SaveLauncher.
        if (ImGui::InputText("##extra_env", g.extraEnvEdit, kEditBufferSize)) {
            g.settings.extra_env = g.extraEnvEdit;
            SaveLauncher();
        }
        ImGui::EndTable();
    }
    EndCard();
}

} // namespace

// A function-local static built on the first call; the returned reference stays valid for the rest
// of the program.
const std::vector<Choice>& ButtonIconChoices() {
    static const std::vector<Choice> choices = {{"auto", "Auto"},
                                                {"playstation", "PlayStation 4"},
                                                {"xbox", "Xbox"},
                                                {"switch", "Nintendo Switch"},
                                                {"playstation5", "PlayStation 5"}};
    return choices;
}

// The counts live in a function-local static so they survive between frames; counted holds the
// Now() time of the last scan.
SettingsCounts& SettingsCountsRef() {
    static SettingsCounts counts;
    return counts;
}

int HdCountRef() {
    return SettingsCountsRef().hd;
}

int KvrCountRef() {
    return SettingsCountsRef().kv3r;
}

// Each frame it reloads the game ini and warns if the game is running. It then rescans the texture
// folders when due and draws the four cards in order, parsing the frame rate once for the display
// card.
void SettingsPage() {
    PageTitle("Settings",
              "The game's own settings (kv8port.ini): the same file the in-game menu (Insert) "
              "edits. Changes are saved at once and used at the next start.");
    // Called before any card reads g.gameIni.
    ReloadGameIni(false);
    if (g.gameRunning.load())
        InfoNote("The game is running: these changes apply when it starts next. Its own menu "
                 "(Insert) changes the same settings live and saves over this file when you leave "
                 "it.",
                 colour::kAmber);
    SettingsCounts& counts = SettingsCountsRef();
    const double now = Now();
    // Folder scans are throttled: a rescan happens only when more than 10.0 has passed on Now()
    // since the last one. The same rescan also refreshes g.hd.levels, which HdRow reads.
    if (now - counts.counted > 10.0) {
        counts.counted = now;
        const fs::path textures = g.paths.User() / "textures";
        counts.hd = static_cast<int>(CountFiles(textures / "hd"));
        g.hd.levels = kv8l::HdLevelsInstalled(g.paths);
        counts.kv3r = static_cast<int>(CountFiles(textures / "kv3r"));
    }
    // Parsed with the same "60" default as the frame-rate row. A value with no leading digits
    // gives 0, which PacingAvailable rejects.
    const int frameRate = LeadingInt(g.gameIni.Get("frame_rate", "60"));
    DisplayCard(frameRate);
    QualityCard();
    GameCard();
    LaunchCard();
}

} // namespace kv8ui
