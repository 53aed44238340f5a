#pragma once

// The host's process-wide settings record, filled from the settings file
// (VT_CONFIG, else "vtport.ini") and the environment, written back by the
// in-game menu, and watched for the keys that take effect while the game runs.

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "common/types.h"

namespace VtSettings {

inline constexpr std::size_t kEffectCount = 20;

struct EffectRow {
    const char* key;
    bool default_value;
};

/// The effect, cheat and tweak switches, in order.
extern const std::array<EffectRow, kEffectCount> Effects;
extern const std::array<int, 9> OutputWidths;
extern const std::array<int, 9> OutputHeights;
extern const std::array<int, 6> FrameRates;
extern const std::array<const char*, 6> DlssModelNames;
/// NVIDIA NGX render-preset number of each DlssModelNames row.
extern const std::array<int, 6> DlssModels;
extern const std::array<const char*, 2> HudLayoutNames;
extern const std::array<const char*, 6> UpscalerNames;
extern const std::array<const char*, 3> FrameGenNames;
extern const std::array<const char*, 5> AntiAliasingNames;
extern const std::array<const char*, 5> ButtonIconNames;
extern const std::array<const char*, 5> PresetNames;
extern const std::array<float, 5> PresetScales;

/// The record. Every field of the live part is atomic and may be read and
/// written on any thread without a lock; the start-up snapshot at the end is
/// written only by Load.
struct Values {
    Values();

    std::atomic<u32> upscaler{1}; // 0 off, 1 fsr3, 2 fsr4, 3 fsr411, 4 taa, 5 dlss
    std::atomic<u32> preset{0};   // 0..4
    std::atomic<bool> sharpen{true};
    std::atomic<f32> sharpness{0.3f};
    std::atomic<u32> dof_strength{100};
    std::atomic<s32> anisotropic_filtering{4}; // level 0..4 (2^level times)
    std::atomic<u32> fov{100};
    std::atomic<u32> large_shaders{1};
    std::atomic<u32> anti_aliasing{0}; // 0 off, 1 fxaa, 2 taa, 3 fsr3, 4 dlaa
    std::atomic<s32> taa_mode{0};      // 0 classic, 1 sharp
    std::atomic<bool> hair_aa{true};
    std::atomic<f32> hair_aa_strength{0.75f};
    std::atomic<u32> frame_pacing{0};
    std::atomic<bool> kv3r_textures{false};
    std::atomic<bool> hd_textures{true};
    std::atomic<bool> jitter{true};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{false};
    std::atomic<f32> reactive_scale{1.0f};
    std::atomic<f32> reactive_threshold{0.2f};
    std::atomic<f32> reactive_max{0.9f};
    std::atomic<s32> debug_view{0};
    std::atomic<bool> show_fps{false};
    std::atomic<bool> vrr{false};
    std::atomic<bool> no_dof{false};
    std::atomic<bool> game_dof{true};
    std::atomic<bool> game_camera_motion_blur{true};
    std::atomic<bool> game_object_motion_blur{true};
    std::atomic<bool> fsr4_auto_exposure{true};
    std::atomic<bool> fsr4_invert_jitter{false};
    std::atomic<s32> render_width{1920};
    std::atomic<s32> render_height{1080};
    std::array<std::atomic<bool>, kEffectCount> effects;
    std::atomic<s32> model_lod{0};       // -2..2
    std::atomic<s32> output_res{0};      // row of OutputWidths/OutputHeights
    std::atomic<s32> hud_layout{0};      // 0 centred, 1 stretched
    std::atomic<s32> live_resolution{0}; // -1 auto, 0 off, 1 on
    std::atomic<s32> frame_rate{0};      // row of FrameRates
    std::atomic<bool> fullscreen{false};
    std::atomic<s32> button_icons{0};
    std::atomic<bool> menu_backdrop{false};
    std::atomic<bool> graphics_tab{true};
    std::atomic<u32> dlss_model{0};
    std::atomic<u32> frame_gen{0}; // 0 off, 1 fsr3, 2 dlss
    std::atomic<u32> frame_gen_multiplier{2};
    std::atomic<u32> frame_gen_max{1};
    std::atomic<const char*> frame_gen_message{nullptr}; // static strings only
    std::atomic<const char*> upscaler_message{nullptr};  // static strings only
    std::atomic<bool> fsr4_supported{false};
    std::atomic<bool> fsr411_supported{false};
    std::atomic<bool> dlss_available{false};
    std::atomic<const char*> dlss_reason{nullptr};

    // Start-up snapshot, taken by Load.
    s32 startup_preset = 0;
    s32 startup_upscaler = 0;
    bool startup_object_motion = false;
    bool startup_hair_aa = false;
    std::array<bool, kEffectCount> startup_effects{};
    s32 startup_model_lod = 0;
    s32 startup_output_res = 0;
    s32 startup_hud_layout = 0;
    s32 startup_live_resolution = 0;
    s32 startup_frame_rate = 0;
    bool startup_vrr = false;
};

/// Services of other parts of the host that the settings hand keys to. Set
/// once at start-up, before Load (the host's vtgpu_init sets them all; the
/// extras' keys go to VtExtras::SetSetting and VtExtras::SaveSettings). Unset
/// entries, in this library's own tests only, use stand-ins (the pass list is
/// kept as text, the extras' keys "save_backups", "discord_presence",
/// "discord_app_id" and "achievement_toasts" are kept and written back as they
/// were read, the display rate is 60).
struct Hooks {
    void (*set_pass_list)(std::string_view text) = nullptr; // VtPasses::SetUserList
    std::string (*pass_list)() = nullptr;                   // VtPasses::UserList
    void (*print_last_frame_passes)() = nullptr;            // the "Pass: ..." lines
    bool (*extras_set)(std::string_view key, std::string_view value) = nullptr;
    void (*extras_save)(std::string& out) = nullptr; // appends "key=value\n" lines
    int (*display_refresh_hz)() = nullptr;           // VtDisplayRefreshHz
};
void SetHooks(const Hooks& hooks);

Values& Get();

/// Fills the record from the file and the environment. Called once at start.
void Load();
/// Rewrites the file whole from the record, through "<file>.tmp" and a
/// rename, so that a failed write never loses the old file.
void Save();
/// The live re-read of the keys that take effect while the game runs; called
/// once per rendered frame, does work at most once a second.
void PollFixes();
/// The same with the current steady-clock time given (tests).
void PollFixes(std::chrono::steady_clock::time_point now);

const char* UpscalerName(int index);
const char* FrameGenName(int index);
const char* PresetName(int index);
float PresetScale(int index);

void SyncAntiAliasing();
int StartupVblankHz();
unsigned LiveFrameLimit();
void ConfigureUpscalerSupport(bool fsr4, bool fsr411);
void ConfigureDlssSupport(bool available, const char* reason);
bool FixedRenderSession();
int RenderPreset();
bool ResolutionNeedsRestart();

/// The settings file's path: VT_CONFIG when set and not empty, else
/// "vtport.ini". Taken by Load (and on first use otherwise).
const std::string& FilePath();

/// Applies one key and value as a line of the file would. False when no
/// row takes the key (it is then ignored).
bool ApplySetting(std::string_view key, std::string_view value);
/// Cleans one raw line (trailing blanks and line ends) and applies it.
void ApplyLine(std::string_view line);
/// Applies every line of a text as Load reads the file (lines longer than
/// 255 characters arrive in pieces).
void ApplyText(std::string_view text);
/// The text Save writes.
std::string Serialize();
/// Puts every field back to its initial value and forgets the modification
/// time and the kept pass list and extras (tests).
void Reset();

} // namespace VtSettings
