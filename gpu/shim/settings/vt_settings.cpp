/*
 * Keeps the process's runtime settings in one static Values record and moves them to and from a
 * key=value text file. Load resets the effect switches, then reads the file named by VT_CONFIG or
 * the default name, then applies environment overrides. It then derives the upscaler from the
 * anti-aliasing choice and takes the startup snapshot that ResolutionNeedsRestart and RenderPreset
 * compare against. Serialize renders every setting and Save replaces the file through a temporary
 * one, recording its modification time. PollFixes rereads the file at most once a second after its
 * time changes, but only the game_ switches, no_dof and disabled_passes. The pass list and the
 * extras go to hooks given to SetHooks when those are set; otherwise they are kept in State under
 * its mutex.
 */
#include "gpu/shim/settings/vt_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/emulator_settings.h"
#include "gpu/dlss_bridge/dlss_files.h"

namespace VtSettings {

// The index of each row is the index into `effects` and `startup_effects`. The file stores each
// switch under its key as 0 or 1, and Serialize writes the rows in this order.
const std::array<EffectRow, kEffectCount> Effects = {{
    {"effect_chromatic_aberration", true},
    {"effect_dof", true},
    {"effect_motion_blur", true},
    {"effect_ssao", true},
    {"effect_game_aa", true},
    {"effect_dynamic_shadows", true},
    {"effect_ssr", false},
    {"skip_intro", false},
    {"debug_camera", false},
    {"debug_menu", false},
    {"cheat_no_death", false},
    {"cheat_stealth", false},
    {"cheat_silent", false},
    {"cheat_rally_no_decay", false},
    {"cheat_enemy_control", false},
    {"tweak_no_rally", false},
    {"tweak_camera_distance", false},
    {"tweak_no_camera_rotation", false},
    {"tweak_easy_run", false},
    {"tweak_ragdoll", false},
}};
// OutputWidths and OutputHeights are read in pairs by `output_res` index. The file form is
// "WIDTHxHEIGHT", so index 1 is "2560x1440".
const std::array<int, 9> OutputWidths = {1920, 2560, 3840, 2560, 3440, 5120, 5120, 1920, 2560};
const std::array<int, 9> OutputHeights = {1080, 1440, 2160, 1080, 1440, 2160, 1440, 1200, 1600};
// `frame_rate` holds an index here, while the file holds the rate itself: "144" is read as 3.
const std::array<int, 6> FrameRates = {60, 90, 120, 144, 165, 240};
// `dlss_model` holds an index into these names; DlssModels holds the number at the same index.
const std::array<const char*, 6> DlssModelNames = {"default", "j", "k", "l", "m", "f"};
const std::array<int, 6> DlssModels = {0, 10, 11, 12, 13, 6};
const std::array<const char*, 2> HudLayoutNames = {"centred", "stretched"};
// `upscaler` indexes these names. SyncAntiAliasing chooses 0, 1, 4 or 5, and
// ConfigureUpscalerSupport demotes 2 and 3 to 1.
const std::array<const char*, 6> UpscalerNames = {"off", "fsr3", "fsr4", "fsr411", "taa", "dlss"};
const std::array<const char*, 3> FrameGenNames = {"off", "fsr3", "dlss"};
// Same order as the anti-aliasing codes ApplySetting produces, 0 to 4.
const std::array<const char*, 5> AntiAliasingNames = {"off", "fxaa", "taa", "fsr3", "dlaa"};
const std::array<const char*, 5> ButtonIconNames = {"auto", "playstation", "xbox", "switch",
                                                    "playstation5"};
// PresetNames and PresetScales are parallel; `preset` is clamped to 0-4 wherever it is read from
// text.
const std::array<const char*, 5> PresetNames = {"Native AA", "Quality", "Balanced", "Performance",
                                                "Ultra Performance"};
const std::array<float, 5> PresetScales = {1.0f, 1.5f, 1.7f, 2.0f, 3.0f};

// Seeds the atomic effect switches from the table's defaults.
Values::Values() {
    for (std::size_t i = 0; i < kEffectCount; ++i) {
        effects[i].store(Effects[i].default_value);
    }
}

namespace {

// Written as the first line of every saved file; SplitLine skips it on reading because it starts
// with '#'.
constexpr const char* kHeader = "# vtport settings (in-game menu: Insert / L3+R3)";
constexpr const char* kDefaultFile = "vtport.ini";
// Load and ApplyText cut input into pieces of at most 255 characters, so a longer line is parsed
// as several lines. PollFixes reads with 1024-byte pieces.
constexpr std::size_t kLoadLineBytes = 256;
constexpr std::size_t kPollLineBytes = 1024;

// Keys handed to the extras (save backups, chat presence, toasts).
constexpr const char* kExtrasKeys[] = {"save_backups", "discord_presence", "discord_app_id",
                                       "achievement_toasts"};

// The built-in pass list and extras are used only when no hook replaces them.
struct State {
    std::mutex mutex; // guards the stand-in pass list and extras, the path and the reasons
    Hooks hooks;
    std::string path;
    bool path_set = false;
    std::string pass_list;                     // stand-in for the pass log's user list
    std::map<std::string, std::string> extras; // stand-in for the extras' own settings
    std::list<std::string> dlss_reasons;       // kept for the process lifetime
    // A value of -1 means no time is known yet; the next successful PollFixes check only records
    // the file's time.
    std::atomic<s64> seen{-1};                 // modification time as last read or written
    // `next` is the earliest time PollFixes checks again, and `next_set` is false until the first
    // call sets it.
    bool next_set = false;
    std::chrono::steady_clock::time_point next{};
};

State& S() {
    // The object is never deleted, so it stays valid even for code that runs during static
    // destruction.
    static State* state = new State; // lives for the process
    return *state;
}

// Function-local static, built on first use; every accessor here reads and writes this one record.
Values& Record() {
    static Values values;
    return values;
}

// Integers: leading blanks and a sign, digits up to the first other
// character (no digits give 0); saturated to the int range.
int ParseInt(std::string_view text) {
    // Worked cases: "  -12abc" gives -12, "abc" gives 0, and "99999999999" saturates to INT_MAX.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap is INT_MAX+1 rather than INT_MAX so that "-2147483648" negates to exactly
        // INT_MIN. It also keeps `value` from overflowing on long digit runs.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Floats as the C library reads them; no number gives 0, NaN gives 0.
float ParseFloat(std::string_view text) {
    // Copied so that strtof gets a NUL-terminated string; a string_view need not end in one.
    const std::string copy{text};
    const float value = std::strtof(copy.c_str(), nullptr);
    // Infinity passes through here; ClampFloat then pins it to its upper bound.
    return std::isnan(value) ? 0.0f : value;
}

float ClampFloat(std::string_view text, float lo, float hi) {
    return std::clamp(ParseFloat(text), lo, hi);
}

// Goes through ParseInt, so "2" is true while "abc" and "0x1" (parsed as 0) are false.
bool NonZero(std::string_view text) {
    return ParseInt(text) != 0;
}

// Match is exact and case-sensitive. -1 makes the callers leave the setting as it was.
template <std::size_t N>
int FindName(const std::array<const char*, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// When a hook is set, the text goes only to the hook, and `pass_list` in State is left untouched.
void SetPassList(std::string_view text) {
    State& s = S();
    if (s.hooks.set_pass_list) {
        s.hooks.set_pass_list(text);
        return;
    }
    std::lock_guard lock{s.mutex};
    s.pass_list.assign(text);
}

std::string PassList() {
    State& s = S();
    if (s.hooks.pass_list) {
        return s.hooks.pass_list();
    }
    std::lock_guard lock{s.mutex};
    return s.pass_list;
}

// Without a hook, only the four kExtrasKeys are accepted. Any other key returns false, so
// ApplySetting goes on to try the effect switches.
bool ExtrasSet(std::string_view key, std::string_view value) {
    State& s = S();
    if (s.hooks.extras_set) {
        return s.hooks.extras_set(key, value);
    }
    for (const char* k : kExtrasKeys) {
        if (key == k) {
            std::lock_guard lock{s.mutex};
            s.extras[std::string(key)] = std::string(value);
            return true;
        }
    }
    return false;
}

// Appends only the keys that were set, in kExtrasKeys order, in the same key=value form the loader
// reads.
void ExtrasSave(std::string& out) {
    State& s = S();
    if (s.hooks.extras_save) {
        s.hooks.extras_save(out);
        return;
    }
    std::lock_guard lock{s.mutex};
    for (const char* k : kExtrasKeys) {
        if (auto it = s.extras.find(k); it != s.extras.end()) {
            out += it->first + "=" + it->second + "\n";
        }
    }
}

// Only trailing blanks and line ends are stripped, so " fov=90" keeps its leading space in the key
// and matches no setting.
std::string_view CleanLine(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

// Splits a cleaned line; false for lines that are skipped.
bool SplitLine(std::string_view line, std::string_view& key, std::string_view& value) {
    // Only a '#' in the first column marks a comment. Blanks around '=' are kept, so "fov = 90"
    // yields the key "fov ", which matches nothing.
    if (line.empty() || line.front() == '#') {
        return false;
    }
    // Splits at the first '=', so a value may itself contain '='.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
    return true;
}

// Reads a stream as fgets into a buffer of the given size does, handing each
// piece to the callback.
template <typename Fn>
void ForEachPiece(std::FILE* file, std::size_t buffer_bytes, Fn&& fn) {
    // fgets stops after a newline or at size-1 characters. strlen cuts a piece at any NUL embedded
    // in the input.
    std::string buffer(buffer_bytes, '\0');
    while (std::fgets(buffer.data(), static_cast<int>(buffer_bytes), file) != nullptr) {
        fn(std::string_view(buffer.data(), std::strlen(buffer.data())));
    }
}

// Returns the time in nanoseconds, or -1 when stat fails; callers only test it for equality with
// an earlier value.
s64 ModificationTime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    // st_mtim of 5 s and 7 ns gives 5000000007.
    return static_cast<s64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool EnvSetNonEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

void AppendLine(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

// Output longer than 63 characters is cut by snprintf; the "%.2f" values written here are clamped,
// so they stay short.
std::string Format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

std::string Int(long long v) {
    return std::to_string(v);
}

} // namespace

// Each hook that is set replaces the built-in behaviour of its function from the next call on.
void SetHooks(const Hooks& hooks) {
    S().hooks = hooks;
}

Values& Get() {
    return Record();
}

// The path is resolved only once until `path_set` is cleared by Load or Reset. A VT_CONFIG that is
// unset or empty selects the default file name.
const std::string& FilePath() {
    State& s = S();
    std::lock_guard lock{s.mutex};
    if (!s.path_set) {
        const char* env = std::getenv("VT_CONFIG");
        s.path = (env != nullptr && *env != '\0') ? env : kDefaultFile;
        s.path_set = true;
    }
    return s.path;
}

// Returns true for a recognised key and false for unknown keys and unhandled game_ keys. Numbers
// are clamped into range, while an unmatched name or table value leaves the setting unchanged.
bool ApplySetting(std::string_view key, std::string_view value) {
    Values& v = Record();
    const auto is = [&](const char* k) { return key == k; };

    // Accepted but ignored: Load derives the upscaler from anti_aliasing and always starts frame
    // generation at 0, although Serialize writes both keys.
    if (is("upscaler") || is("frame_gen")) {
        return true; // never taken from the file: see Load
    }
    if (is("preset")) {
        v.preset = static_cast<u32>(std::clamp(ParseInt(value), 0, 4));
    } else if (is("sharpen")) {
        v.sharpen = NonZero(value);
    } else if (is("sharpness")) {
        v.sharpness = ClampFloat(value, 0.0f, 2.0f);
    } else if (is("jitter")) {
        v.jitter = NonZero(value);
    } else if (is("reactive")) {
        v.reactive = NonZero(value);
    } else if (is("object_motion")) {
        v.object_motion = NonZero(value);
    } else if (is("reactive_scale")) {
        v.reactive_scale = ClampFloat(value, 0.0f, 16.0f);
    } else if (is("reactive_threshold")) {
        v.reactive_threshold = ClampFloat(value, 0.0f, 1.0f);
    } else if (is("reactive_max")) {
        v.reactive_max = ClampFloat(value, 0.0f, 1.0f);
    } else if (is("debug_view")) {
        v.debug_view = std::clamp(ParseInt(value), 0, 3);
    } else if (is("show_fps")) {
        v.show_fps = NonZero(value);
    } else if (is("fsr4_auto_exposure")) {
        v.fsr4_auto_exposure = NonZero(value);
    } else if (is("fsr4_invert_jitter")) {
        v.fsr4_invert_jitter = NonZero(value);
    } else if (is("dlss_model")) {
        if (const int i = FindName(DlssModelNames, value); i >= 0) {
            v.dlss_model = static_cast<u32>(i);
        }
    } else if (is("frame_gen_multiplier")) {
        // Out-of-range input is clamped to 2-4: "9" becomes 4 and "0" becomes 2.
        v.frame_gen_multiplier = static_cast<u32>(std::clamp(ParseInt(value), 2, 4));
    } else if (is("dof_strength")) {
        v.dof_strength = static_cast<u32>(std::clamp(ParseInt(value), 0, 100));
    } else if (is("anisotropic_filtering")) {
        const int n = ParseInt(value);
        // Turns a sample count into a level: 16 or more gives 4, 8-15 gives 3, 4-7 gives 2, 2-3
        // gives 1 and less gives 0. Serialize writes 1<<level back, so "12" is saved as 8.
        v.anisotropic_filtering = n > 15 ? 4 : n > 7 ? 3 : n > 3 ? 2 : n > 1 ? 1 : 0;
    } else if (is("fov")) {
        v.fov = static_cast<u32>(std::clamp(ParseInt(value), 70, 150));
    } else if (is("anti_aliasing")) {
        // Any unknown text, including "0" and "", selects code 0; "1" is accepted as a synonym for
        // code 1.
        u32 aa = 0;
        if (value == "fxaa" || value == "1") {
            aa = 1;
        } else if (value == "taa") {
            aa = 2;
        } else if (value == "fsr3") {
            aa = 3;
        } else if (value == "dlaa") {
            aa = 4;
        }
        v.anti_aliasing = aa;
    } else if (is("taa_mode")) {
        v.taa_mode = (value == "sharp" || value == "1") ? 1 : 0;
    } else if (is("hair_aa")) {
        v.hair_aa = NonZero(value);
    } else if (is("hair_aa_strength")) {
        v.hair_aa_strength = ClampFloat(value, 0.0f, 1.0f);
    } else if (is("large_shaders")) {
        // Any value of 1 or more stores 1, and everything else stores 0, so "-3" is off.
        v.large_shaders = ParseInt(value) >= 1 ? 1u : 0u;
    } else if (is("frame_pacing")) {
        v.frame_pacing = ParseInt(value) >= 1 ? 1u : 0u;
    } else if (is("hd_textures")) {
        v.hd_textures = NonZero(value);
    } else if (is("kv3r_textures")) {
        v.kv3r_textures = NonZero(value);
    } else if (is("vrr")) {
        v.vrr = NonZero(value);
    } else if (is("model_lod")) {
        v.model_lod = std::clamp(ParseInt(value), -2, 2);
    } else if (is("output_res")) {
        // Needs the exact string, so "3840x2160" gives index 2. The first matching row wins, and
        // no match keeps the old index.
        for (std::size_t i = 0; i < OutputWidths.size(); ++i) {
            if (value == Int(OutputWidths[i]) + "x" + Int(OutputHeights[i])) {
                v.output_res = static_cast<s32>(i);
                break;
            }
        }
    } else if (is("hud_layout")) {
        if (const int i = FindName(HudLayoutNames, value); i >= 0) {
            v.hud_layout = i;
        }
    } else if (is("live_resolution")) {
        // "auto" gives -1 and any number of 1 or more gives 1; everything else gives 0.
        v.live_resolution = value == "auto" ? -1 : (ParseInt(value) >= 1 ? 1 : 0);
    } else if (is("frame_rate")) {
        // Only the listed rates match, so "100" keeps the old index.
        for (std::size_t i = 0; i < FrameRates.size(); ++i) {
            if (value == Int(FrameRates[i])) {
                v.frame_rate = static_cast<s32>(i);
                break;
            }
        }
    } else if (is("fullscreen")) {
        v.fullscreen = NonZero(value);
    } else if (is("menu_backdrop")) {
        v.menu_backdrop = NonZero(value);
    } else if (is("graphics_tab")) {
        v.graphics_tab = NonZero(value);
    } else if (is("button_icons")) {
        if (const int i = FindName(ButtonIconNames, value); i >= 0) {
            v.button_icons = i;
        }
    } else if (is("no_dof")) {
        v.no_dof = NonZero(value);
    } else if (is("disabled_passes")) {
        SetPassList(value);
    } else if (is("game_dof")) {
        v.game_dof = NonZero(value);
    } else if (is("game_camera_motion_blur")) {
        v.game_camera_motion_blur = NonZero(value);
    } else if (is("game_object_motion_blur")) {
        v.game_object_motion_blur = NonZero(value);
    } else if (key.starts_with("game_")) {
        return false; // other game options are ignored
    } else if (ExtrasSet(key, value)) {
        return true;
    } else {
        for (std::size_t i = 0; i < kEffectCount; ++i) {
            if (key == Effects[i].key) {
                v.effects[i] = NonZero(value);
                return true;
            }
        }
        return false;
    }
    return true;
}

// A piece without '=', a blank piece or a comment is skipped; ApplySetting's result is not used.
void ApplyLine(std::string_view line) {
    std::string_view key, value;
    if (SplitLine(CleanLine(line), key, value)) {
        ApplySetting(key, value);
    }
}

// Cuts in-memory text the way Load cuts a file, so the same content parses the same way from both
// sources.
void ApplyText(std::string_view text) {
    // Pieces as fgets into a 256-byte buffer gives them: up to a newline
    // (included) or 255 characters.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        // A 600-character line with no newline gives pieces of 255, 255 and 90 characters.
        while (end < text.size() && end - at < kLoadLineBytes - 1) {
            if (text[end++] == '\n') {
                break;
            }
        }
        // A NUL inside a piece ends it there, as for the C string fgets leaves.
        std::string_view piece = text.substr(at, end - at);
        // When no NUL is present, find returns npos and min keeps the whole piece.
        piece = piece.substr(0, std::min(piece.size(), piece.find('\0')));
        ApplyLine(piece);
        at = end;
    }
}

// Only the effect switches are reset here, so any other key missing from the file keeps its
// current value. Order matters: the startup snapshot is taken after the file, the environment and
// the anti-aliasing sync have all been applied.
void Load() {
    Values& v = Record();
    // 1. The effect switches start at their defaults.
    for (std::size_t i = 0; i < kEffectCount; ++i) {
        v.effects[i] = Effects[i].default_value;
    }
    {
        State& s = S();
        std::lock_guard lock{s.mutex};
        // Clearing the flag makes FilePath read VT_CONFIG again on every Load.
        s.path_set = false;
    }
    const std::string path = FilePath();
    // 2. The file, when there is one.
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        ForEachPiece(file, kLoadLineBytes, [](std::string_view piece) { ApplyLine(piece); });
        std::fclose(file);
        std::printf("Settings: %s\n", path.c_str());
        std::fflush(stdout);
    }
    // 3. Environment overrides, applied also when empty.
    static constexpr std::pair<const char*, const char*> kOverrides[] = {
        {"VT_FSR_SHARPNESS", "sharpness"},
        {"VT_JITTER", "jitter"},
        {"VT_REACTIVE", "reactive"},
        {"VT_REACTIVE_SCALE", "reactive_scale"},
        {"VT_REACTIVE_THRESHOLD", "reactive_threshold"},
        {"VT_REACTIVE_MAX", "reactive_max"},
        {"VT_UPSCALE_PRESET", "preset"},
        {"VT_OBJECT_MOTION", "object_motion"},
        {"VT_NO_DOF", "no_dof"},
        {"VT_DISABLED_PASSES", "disabled_passes"},
        {"VT_AA", "anti_aliasing"},
        {"VT_TAA_MODE", "taa_mode"},
        {"VT_HAIR_AA", "hair_aa"},
        {"VT_HAIR_AA_STRENGTH", "hair_aa_strength"},
        {"VT_FRAME_GEN_MULTIPLIER", "frame_gen_multiplier"},
    };
    // A variable that is set but empty is still applied. For example, VT_AA="" selects
    // anti-aliasing code 0 and VT_JITTER="" turns jitter off.
    for (const auto& [env, key] : kOverrides) {
        if (const char* value = std::getenv(env)) {
            ApplySetting(key, value);
        }
    }
    // 4.-6. Snapshot of the preset; upscaler from the anti-aliasing choice;
    // frame generation off in every run.
    v.startup_preset = static_cast<s32>(v.preset.load());
    v.upscaler = 0;
    v.frame_gen = 0;
    SyncAntiAliasing();
    // 7. The rest of the snapshot.
    v.startup_upscaler = static_cast<s32>(v.upscaler.load());
    v.startup_object_motion = v.object_motion;
    v.startup_hair_aa = v.hair_aa;
    for (std::size_t i = 0; i < kEffectCount; ++i) {
        v.startup_effects[i] = v.effects[i];
    }
    v.startup_model_lod = v.model_lod;
    v.startup_output_res = v.output_res;
    v.startup_hud_layout = v.hud_layout;
    v.startup_live_resolution = v.live_resolution;
    v.startup_frame_rate = v.frame_rate;
    v.startup_vrr = v.vrr;
    // 8. Full screen from the environment.
    if (const char* fs = std::getenv("VT_FULLSCREEN"); fs != nullptr && *fs != '\0') {
        // Only a leading '1' turns full screen on, so "yes" turns it off. An unset or empty
        // variable keeps the loaded value.
        v.fullscreen = fs[0] == '1';
    }
}

// Every line uses the key=value form ApplySetting reads back. Indices are clamped so that each
// table lookup stays in range.
std::string Serialize() {
    const Values& v = Record();
    std::string out;
    out += kHeader;
    out += '\n';
    AppendLine(out, "upscaler", UpscalerName(static_cast<int>(v.upscaler.load())));
    AppendLine(out, "preset", Int(v.preset));
    AppendLine(out, "sharpen", Int(v.sharpen));
    AppendLine(out, "sharpness", Format("%.2f", v.sharpness));
    AppendLine(out, "jitter", Int(v.jitter));
    AppendLine(out, "reactive", Int(v.reactive));
    AppendLine(out, "object_motion", Int(v.object_motion));
    AppendLine(out, "reactive_scale", Format("%.2f", v.reactive_scale));
    AppendLine(out, "reactive_threshold", Format("%.2f", v.reactive_threshold));
    AppendLine(out, "reactive_max", Format("%.2f", v.reactive_max));
    AppendLine(out, "debug_view", Int(v.debug_view));
    AppendLine(out, "show_fps", Int(v.show_fps));
    AppendLine(out, "fsr4_auto_exposure", Int(v.fsr4_auto_exposure));
    AppendLine(out, "fsr4_invert_jitter", Int(v.fsr4_invert_jitter));
    // An index past the table prints the last name.
    AppendLine(out, "dlss_model", DlssModelNames[std::min<u32>(v.dlss_model, 5)]);
    AppendLine(out, "frame_gen", FrameGenName(static_cast<int>(v.frame_gen.load())));
    AppendLine(out, "frame_gen_multiplier", Int(v.frame_gen_multiplier));
    AppendLine(out, "dof_strength", Int(v.dof_strength));
    const s32 level = v.anisotropic_filtering;
    // Level to sample count: level 3 gives 8, and a level of 0 or below gives 0. The shift is
    // capped at 30 so the result stays within long long.
    AppendLine(out, "anisotropic_filtering", Int(level <= 0 ? 0 : 1ll << std::min(level, 30)));
    AppendLine(out, "fov", Int(v.fov));
    const u32 aa = v.anti_aliasing;
    // Codes above 4 are written as "off".
    AppendLine(out, "anti_aliasing", aa > 4 ? "off" : AntiAliasingNames[aa]);
    AppendLine(out, "taa_mode", v.taa_mode == 1 ? "sharp" : "classic");
    AppendLine(out, "hair_aa", Int(v.hair_aa));
    AppendLine(out, "hair_aa_strength", Format("%.2f", v.hair_aa_strength));
    AppendLine(out, "large_shaders", Int(v.large_shaders));
    AppendLine(out, "frame_pacing", Int(v.frame_pacing));
    AppendLine(out, "hd_textures", Int(v.hd_textures));
    AppendLine(out, "kv3r_textures", Int(v.kv3r_textures));
    AppendLine(out, "vrr", Int(v.vrr));
    for (std::size_t i = 0; i < kEffectCount; ++i) {
        AppendLine(out, Effects[i].key, Int(v.effects[i]));
    }
    AppendLine(out, "model_lod", Int(v.model_lod));
    // Out-of-range `output_res`, `frame_rate` and `button_icons` indices are clamped to the table
    // ends, so the file always holds a valid entry.
    const std::size_t row = static_cast<std::size_t>(std::clamp<s32>(v.output_res, 0, 8));
    AppendLine(out, "output_res", Int(OutputWidths[row]) + "x" + Int(OutputHeights[row]));
    AppendLine(out, "hud_layout", v.hud_layout > 0 ? "stretched" : "centred");
    const s32 live = v.live_resolution;
    AppendLine(out, "live_resolution", live < 0 ? "auto" : (live > 0 ? "1" : "0"));
    AppendLine(out, "frame_rate",
               Int(FrameRates[static_cast<std::size_t>(std::clamp<s32>(v.frame_rate, 0, 5))]));
    AppendLine(out, "fullscreen", Int(v.fullscreen));
    AppendLine(out, "button_icons",
               ButtonIconNames[static_cast<std::size_t>(std::clamp<s32>(v.button_icons, 0, 4))]);
    AppendLine(out, "menu_backdrop", Int(v.menu_backdrop));
    AppendLine(out, "graphics_tab", Int(v.graphics_tab));
    AppendLine(out, "no_dof", Int(v.no_dof));
    AppendLine(out, "disabled_passes", PassList());
    AppendLine(out, "game_dof", Int(v.game_dof));
    AppendLine(out, "game_camera_motion_blur", Int(v.game_camera_motion_blur));
    AppendLine(out, "game_object_motion_blur", Int(v.game_object_motion_blur));
    ExtrasSave(out);
    return out;
}

void Save() {
    const std::string path = FilePath();
    const std::string tmp = path + ".tmp";
    const std::string text = Serialize();
    // Write a complete new file beside the old one, then replace it in one
    // step: a failure at any point leaves the old file as it was.
    bool ok = false;
    // O_TRUNC discards any temporary file left over from an earlier failed save.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::size_t done = 0;
        ok = true;
        while (done < text.size()) {
            // Loops because write may store fewer bytes than asked. EINTR retries, and any other
            // error abandons the save.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before rename makes the new name point at it.
        ok = ok && ::fsync(fd) == 0;
        // close runs even after an earlier failure, because it is evaluated first in the &&.
        ok = (::close(fd) == 0) && ok;
        // rename replaces the existing file in one step; on failure the temporary file is removed
        // and the old file stays as it was.
        ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) {
            ::unlink(tmp.c_str());
        }
    }
    if (!ok) {
        std::printf("Settings: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    // Recording the time of our own write keeps PollFixes from treating it as an outside change.
    S().seen = ModificationTime(path);
}

void PollFixes() {
    PollFixes(std::chrono::steady_clock::now());
}

// The first call sets `next` to `now`, so the first check happens at once.
void PollFixes(std::chrono::steady_clock::time_point now) {
    State& s = S();
    if (!s.next_set) {
        s.next = now;
        s.next_set = true;
    }
    if (now < s.next) {
        return;
    }
    // Limits checks to one per second, whatever the rate of calls.
    s.next = now + std::chrono::seconds(1);
    const std::string path = FilePath();
    const s64 mtime = ModificationTime(path);
    if (mtime < 0) {
        return;
    }
    const s64 seen = s.seen.load();
    // The first successful stat, or an unchanged time, only records the time and does not reread
    // the file.
    if (seen < 0 || seen == mtime) {
        s.seen = mtime;
        return;
    }
    s.seen = mtime;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    Values& v = Record();
    // The game_ switches default to on before the reread, so a key deleted from the file turns
    // back on. no_dof and the pass list are cleared below when they are absent.
    v.game_dof = true;
    v.game_camera_motion_blur = true;
    v.game_object_motion_blur = true;
    bool saw_no_dof = false;
    bool saw_passes = false;
    // Only these keys are taken live; edits to other keys wait for the next Load.
    ForEachPiece(file, kPollLineBytes, [&](std::string_view piece) {
        std::string_view key, value;
        if (!SplitLine(CleanLine(piece), key, value)) {
            return;
        }
        if (key.starts_with("game_")) {
            ApplySetting(key, value);
        } else if (key == "no_dof") {
            ApplySetting(key, value);
            saw_no_dof = true;
        } else if (key == "disabled_passes") {
            ApplySetting(key, value);
            saw_passes = true;
        }
    });
    std::fclose(file);
    if (!saw_no_dof) {
        v.no_dof = false;
    }
    if (!saw_passes) {
        SetPassList("");
    }
    std::printf("Settings: %s changed: no_dof=%d disabled_passes=%s\n", path.c_str(),
                v.no_dof ? 1 : 0, PassList().c_str());
    // The hook is optional and is called only after the new values have been printed.
    if (s.hooks.print_last_frame_passes) {
        s.hooks.print_last_frame_passes();
    }
    std::fflush(stdout);
}

// Out-of-range indices are clamped to the table ends: 9 gives the last name and -1 the first. The
// same holds for the three functions below.
const char* UpscalerName(int index) {
    return UpscalerNames[static_cast<std::size_t>(std::clamp(index, 0, 5))];
}

const char* FrameGenName(int index) {
    return FrameGenNames[static_cast<std::size_t>(std::clamp(index, 0, 2))];
}

const char* PresetName(int index) {
    return PresetNames[static_cast<std::size_t>(std::clamp(index, 0, 4))];
}

float PresetScale(int index) {
    return PresetScales[static_cast<std::size_t>(std::clamp(index, 0, 4))];
}

// Anti-aliasing code 2 selects upscaler 4, code 3 selects 1 and code 4 selects 5, each forcing
// preset 0. Any other code turns the upscaler off and keeps the preset.
void SyncAntiAliasing() {
    Values& v = Record();
    switch (v.anti_aliasing.load()) {
    case 2:
        v.upscaler = 4;
        v.preset = 0;
        break;
    case 3:
        v.upscaler = 1;
        v.preset = 0;
        break;
    case 4:
        v.upscaler = 5;
        v.preset = 0;
        break;
    default:
        v.upscaler = 0;
        break;
    }
}

// Unset or empty gives 60 and a positive number gives itself. Zero, a negative or a non-number
// gives 480: "abc" parses to 0, so it gives 480.
int StartupVblankHz() {
    const char* env = std::getenv("VT_VBLANK_HZ");
    if (env == nullptr || *env == '\0') {
        return 60;
    }
    const int hz = ParseInt(env);
    return hz > 0 ? hz : 480;
}

// VT_FPS_LIMIT wins when set, with negatives taken as 0. Otherwise a VT_VBLANK_HZ of 0 or below,
// the case StartupVblankHz turns into 480, is limited to the display rate from the hook, or 60
// without one, clamped to 0-120. Every other case returns 0.
unsigned LiveFrameLimit() {
    if (const char* limit = std::getenv("VT_FPS_LIMIT"); limit != nullptr && *limit != '\0') {
        return static_cast<unsigned>(std::max(ParseInt(limit), 0));
    }
    if (const char* vblank = std::getenv("VT_VBLANK_HZ");
        vblank != nullptr && *vblank != '\0' && ParseInt(vblank) <= 0) {
        const Hooks& hooks = S().hooks;
        const int rate = hooks.display_refresh_hz ? hooks.display_refresh_hz() : 60;
        return static_cast<unsigned>(std::clamp(rate, 0, 120));
    }
    return 0;
}

// Upscaler 3 needs both flags and upscaler 2 needs only the first; an unsupported choice is
// demoted to 1 and a message is stored.
void ConfigureUpscalerSupport(bool fsr4, bool fsr411) {
    Values& v = Record();
    v.fsr4_supported = fsr4;
    v.fsr411_supported = fsr4 && fsr411;
    const u32 upscaler = v.upscaler;
    if ((upscaler == 2 && !fsr4) || (upscaler == 3 && !(fsr4 && fsr411))) {
        v.upscaler_message = "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the "
                    "first frame\n",
                    UpscalerName(static_cast<int>(upscaler)));
        std::fflush(stdout);
        v.upscaler = 1;
    }
}

// Reason strings are appended to a std::list and never removed, not even by Reset. List nodes do
// not move, so the pointer stored in `dlss_reason` stays valid for the whole process.
void ConfigureDlssSupport(bool available, const char* reason) {
    Values& v = Record();
    State& s = S();
    const char* kept;
    {
        std::lock_guard lock{s.mutex};
        s.dlss_reasons.emplace_back(reason != nullptr ? reason : "");
        kept = s.dlss_reasons.back().c_str();
    }
    v.dlss_available = available;
    if (available) {
        v.dlss_reason = nullptr;
        return;
    }
    // An empty reason is stored as nullptr.
    v.dlss_reason = *kept != '\0' ? kept : nullptr;
    // The fallback to upscaler 1 happens only when upscaler 5 is the current choice.
    if (v.upscaler == 5) {
        if (*kept != '\0') {
            std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n", kept);
        } else {
            std::printf("Upscaler: DLSS unavailable (%s or %s missing); falling back to FSR 3.1\n",
                        DlssFiles::kBridge, DlssFiles::kRuntime);
        }
        std::fflush(stdout);
        v.upscaler = 1;
    }
}

// A session counts as fixed when VT_RENDER_RES is set and non-empty.
bool FixedRenderSession() {
    return EnvSetNonEmpty("VT_RENDER_RES");
}

// A fixed session keeps the preset snapshotted at load. Otherwise upscaler 4 always renders with
// preset 0, and any other upscaler uses the live preset.
int RenderPreset() {
    const Values& v = Record();
    if (FixedRenderSession()) {
        return v.startup_preset;
    }
    if (v.upscaler == 4) {
        return 0;
    }
    return static_cast<int>(v.preset.load());
}

// A restart is needed on any change to output size, HUD layout, frame rate or variable refresh.
// Moving onto or off upscaler 5, or changing the preset under it, also needs one. In a fixed
// session, so does any preset change or any move onto or off upscalers 0 and 4.
bool ResolutionNeedsRestart() {
    const Values& v = Record();
    const s32 upscaler = static_cast<s32>(v.upscaler.load());
    const s32 preset = static_cast<s32>(v.preset.load());
    if (v.output_res != v.startup_output_res || v.hud_layout != v.startup_hud_layout ||
        v.frame_rate != v.startup_frame_rate || v.vrr != v.startup_vrr) {
        return true;
    }
    if ((upscaler == 5) != (v.startup_upscaler == 5)) {
        return true;
    }
    if (upscaler == 5 && preset != v.startup_preset) {
        return true;
    }
    if (FixedRenderSession()) {
        return preset != v.startup_preset || (upscaler == 0) != (v.startup_upscaler == 0) ||
               (upscaler == 4) != (v.startup_upscaler == 4);
    }
    return false;
}

// Restores the built-in defaults and clears State, so the next FilePath rereads VT_CONFIG and the
// next poll only records the file time. Hooks and the kept reason strings are left in place.
void Reset() {
    Values& v = Record();
    v.upscaler = 1;
    v.preset = 0;
    v.sharpen = true;
    v.sharpness = 0.3f;
    v.dof_strength = 100;
    v.anisotropic_filtering = 4;
    v.fov = 100;
    v.large_shaders = 1;
    v.anti_aliasing = 0;
    v.taa_mode = 0;
    v.hair_aa = true;
    v.hair_aa_strength = 0.75f;
    v.frame_pacing = 0;
    v.kv3r_textures = false;
    v.hd_textures = true;
    v.jitter = true;
    v.reactive = false;
    v.object_motion = false;
    v.reactive_scale = 1.0f;
    v.reactive_threshold = 0.2f;
    v.reactive_max = 0.9f;
    v.debug_view = 0;
    v.show_fps = false;
    v.vrr = false;
    v.no_dof = false;
    v.game_dof = true;
    v.game_camera_motion_blur = true;
    v.game_object_motion_blur = true;
    v.fsr4_auto_exposure = true;
    v.fsr4_invert_jitter = false;
    v.render_width = 1920;
    v.render_height = 1080;
    for (std::size_t i = 0; i < kEffectCount; ++i) {
        v.effects[i] = Effects[i].default_value;
    }
    v.model_lod = 0;
    v.output_res = 0;
    v.hud_layout = 0;
    v.live_resolution = 0;
    v.frame_rate = 0;
    v.fullscreen = false;
    v.button_icons = 0;
    v.menu_backdrop = false;
    v.graphics_tab = true;
    v.dlss_model = 0;
    v.frame_gen = 0;
    v.frame_gen_multiplier = 2;
    v.frame_gen_max = 1;
    v.frame_gen_message = nullptr;
    v.upscaler_message = nullptr;
    v.fsr4_supported = false;
    v.fsr411_supported = false;
    v.dlss_available = false;
    v.dlss_reason = nullptr;
    v.startup_preset = 0;
    v.startup_upscaler = 0;
    v.startup_object_motion = false;
    v.startup_hair_aa = false;
    v.startup_effects = {};
    v.startup_model_lod = v.startup_output_res = v.startup_hud_layout = 0;
    v.startup_live_resolution = v.startup_frame_rate = 0;
    v.startup_vrr = false;
    State& s = S();
    std::lock_guard lock{s.mutex};
    s.pass_list.clear();
    s.extras.clear();
    s.path_set = false;
    s.seen = -1;
    s.next_set = false;
}

} // namespace VtSettings

// Computed once on the first call; later changes to VT_VBLANK_HZ are not seen.
s32 EmulatorSettingsImpl::GetVblankFrequency() {
    static const s32 hz = VtSettings::StartupVblankHz();
    return hz;
}
