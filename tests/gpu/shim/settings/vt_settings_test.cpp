/*
 * Tests the settings module through its text parser, file load and save, environment overrides,
 * timed polling and derived values. The fixture unsets every name in kEnvNames, points VT_CONFIG
 * at kv8port.ini inside a fresh temporary folder, clears the hooks and resets the shared record,
 * so each test starts from defaults. Tests then drive ApplyText, ApplyLine, Load, Save and
 * PollFixes and read the record back through Get(). Captured stdout checks the one-line messages
 * the module prints, and pinned modification times make the polls deterministic.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/emulator_settings.h"
#include "gpu/shim/settings/vt_settings.h"

namespace fs = std::filesystem;

namespace {

// The environment variables the tests may set. SetUp and TearDown unset all of them, so a value
// left by the shell or by one test cannot leak into another. A variable set in a test but missing
// from this list would survive into later tests.
const char* const kEnvNames[] = {
    "VT_CONFIG",           "VT_FSR_SHARPNESS",
    "VT_JITTER",           "VT_REACTIVE",
    "VT_REACTIVE_SCALE",   "VT_REACTIVE_THRESHOLD",
    "VT_REACTIVE_MAX",     "VT_UPSCALE_PRESET",
    "VT_OBJECT_MOTION",    "VT_NO_DOF",
    "VT_DISABLED_PASSES",  "VT_AA",
    "VT_TAA_MODE",         "VT_HAIR_AA",
    "VT_HAIR_AA_STRENGTH", "VT_FRAME_GEN_MULTIPLIER",
    "VT_FULLSCREEN",       "VT_RENDER_RES",
    "VT_VBLANK_HZ",        "VT_FPS_LIMIT",
};

// Reads the whole file as raw bytes. If the file cannot be opened, nothing is copied and an empty
// string comes back.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own configuration folder and a reset settings record, and removes the folder
// again afterwards.
class Settings : public testing::Test {
protected:
    // The variables are unset before VT_CONFIG is set, so the configuration path is the only
    // variable in effect when a test begins.
    void SetUp() override {
        for (const char* name : kEnvNames) {
            ::unsetenv(name);
        }
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must live in a writable
        // string rather than a literal.
        std::string templ = (fs::temp_directory_path() / "kv8-settings-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        // The file is not created here. Tests that need it call WriteFile, and the others see a
        // missing file.
        file_ = dir_ / "kv8port.ini";
        ::setenv("VT_CONFIG", file_.c_str(), 1);
        // Clearing the hooks stops a previous test's callbacks from answering in this one. Reset
        // then returns the shared record to its defaults before any Load.
        VtSettings::SetHooks({});
        VtSettings::Reset();
    }
    // Write permission is restored first because FailedSaveKeepsTheOldFile leaves the folder
    // read-only, and remove_all could not delete its entries otherwise.
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        fs::remove_all(dir_);
        for (const char* name : kEnvNames) {
            ::unsetenv(name);
        }
    }
    // Truncates the file and writes in binary mode, so line endings such as \r reach the parser
    // exactly as given.
    void WriteFile(const std::string& text) {
        std::ofstream(file_, std::ios::binary) << text;
    }
    // Sets the file's modification time to a given second, so that the poll's
    // comparison does not depend on the file system's clock granularity.
    void SetMtime(long seconds) {
        // Access time and modification time are both set to the same whole second, with zero
        // nanoseconds.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // Flags 0 follow symlinks. Because ASSERT sits in a void helper, a failure returns only
        // from this helper, not from the test.
        ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    }
    // Runs Load with stdout captured and returns what it printed. It must not be nested inside
    // another CaptureStdout.
    std::string LoadCapture() {
        testing::internal::CaptureStdout();
        VtSettings::Load();
        return testing::internal::GetCapturedStdout();
    }
    // The temporary folder, removed with all its contents in TearDown.
    fs::path dir_;
    // The path the module reads through VT_CONFIG.
    fs::path file_;
};

// With no file and no variables, Load prints nothing and the record holds its defaults.
TEST_F(Settings, NoFileNoVariablesGivesDefaultsSilently) {
    EXPECT_EQ(LoadCapture(), "");
    const auto& v = VtSettings::Get();
    EXPECT_EQ(v.upscaler, 0u);
    EXPECT_EQ(v.frame_gen, 0u);
    for (std::size_t i = 0; i < VtSettings::kEffectCount; ++i) {
        // The expected default of each effect is i < 6: the first six effects are on and the rest
        // off. The effect's key is printed on failure to name the one that differs.
        EXPECT_EQ(v.effects[i].load(), i < 6) << VtSettings::Effects[i].key;
    }
    EXPECT_EQ(v.preset, 0u);
    EXPECT_FLOAT_EQ(v.sharpness, 0.3f);
    EXPECT_EQ(v.fov, 100u);
    EXPECT_EQ(v.anisotropic_filtering, 4);
    EXPECT_TRUE(v.hd_textures);
    // FilePath reports the VT_CONFIG value even though no file exists there.
    EXPECT_EQ(VtSettings::FilePath(), file_.string());
}

// An unset VT_CONFIG and an empty VT_CONFIG both fall back to vtport.ini, a relative name.
TEST_F(Settings, DefaultFileNameWithoutVariable) {
    ::unsetenv("VT_CONFIG");
    VtSettings::Load();
    EXPECT_EQ(VtSettings::FilePath(), "vtport.ini");
    ::setenv("VT_CONFIG", "", 1);
    VtSettings::Load();
    EXPECT_EQ(VtSettings::FilePath(), "vtport.ini");
}

// Each case is one input to ApplyText paired with the field value it should leave behind.
TEST_F(Settings, KeyTable) {
    struct Case {
        const char* line;
        // Runs only after its line is applied, so it sees the state that line left.
        std::function<bool()> check;
    };
    // The reference stays valid across Reset, so each lambda reads the current value rather than a
    // copy.
    auto& v = VtSettings::Get();
    // Numbers outside their range are clamped (fov=10 gives 70, fov=1000 gives 150, a twenty-digit
    // fov gives 150). NaN gives 0. A word or number the key does not accept leaves the earlier
    // value, as the second output_res and dlss_model lines show. anisotropic_filtering maps sample
    // counts 1, 4, 8 and 16 to indices 0, 2, 3 and 4. Comments, lines without "=" and keys with a
    // space before "=" are ignored.
    const Case cases[] = {
        {"fov=10", [&] { return v.fov == 70u; }},
        {"fov=1000", [&] { return v.fov == 150u; }},
        {"frame_gen_multiplier=9", [&] { return v.frame_gen_multiplier == 4u; }},
        {"model_lod=-7", [&] { return v.model_lod == -2; }},
        {"sharpness=-1", [&] { return v.sharpness == 0.0f; }},
        {"sharpness=1.25", [&] { return v.sharpness == 1.25f; }},
        {"sharpness=nan", [&] { return v.sharpness == 0.0f; }},
        {"reactive_scale=99", [&] { return v.reactive_scale == 16.0f; }},
        {"anisotropic_filtering=8", [&] { return v.anisotropic_filtering == 3; }},
        {"anisotropic_filtering=1", [&] { return v.anisotropic_filtering == 0; }},
        {"anisotropic_filtering=16", [&] { return v.anisotropic_filtering == 4; }},
        {"anisotropic_filtering=4", [&] { return v.anisotropic_filtering == 2; }},
        {"output_res=2560x1080", [&] { return v.output_res == 3; }},
        {"output_res=2560x1080\noutput_res=2560X1440", [&] { return v.output_res == 3; }},
        {"frame_rate=61", [&] { return v.frame_rate == 0; }},
        {"frame_rate=144", [&] { return v.frame_rate == 3; }},
        {"hud_layout=stretched", [&] { return v.hud_layout == 1; }},
        {"hud_layout=stretched\nhud_layout=wide", [&] { return v.hud_layout == 1; }},
        {"live_resolution=auto", [&] { return v.live_resolution == -1; }},
        {"live_resolution=5", [&] { return v.live_resolution == 1; }},
        {"live_resolution=no", [&] { return v.live_resolution == 0; }},
        {"anti_aliasing=1", [&] { return v.anti_aliasing == 1u; }},
        {"anti_aliasing=dlaa", [&] { return v.anti_aliasing == 4u; }},
        {"anti_aliasing=TAA", [&] { return v.anti_aliasing == 0u; }},
        {"taa_mode=sharp", [&] { return v.taa_mode == 1; }},
        {"taa_mode=2", [&] { return v.taa_mode == 0; }},
        {"dlss_model=k", [&] { return v.dlss_model == 2u; }},
        {"dlss_model=k\ndlss_model=z", [&] { return v.dlss_model == 2u; }},
        {"button_icons=switch", [&] { return v.button_icons == 3; }},
        {"large_shaders=5", [&] { return v.large_shaders == 1u; }},
        {"large_shaders=-5", [&] { return v.large_shaders == 0u; }},
        {"hd_textures=true", [&] { return !v.hd_textures; }}, // words read as 0
        {"hd_textures= 2", [&] { return v.hd_textures.load(); }},
        {"vrr=1   \t\r\n", [&] { return v.vrr.load(); }},
        {"cheat_stealth=1", [&] { return v.effects[11].load(); }},
        {"game_dof=0", [&] { return !v.game_dof; }},
        {"game_dof=0\ngame_other=1", [&] { return !v.game_dof; }},
        {"upscaler=dlss", [&] { return v.upscaler == 1u; }}, // not taken from the file
        {"Fov=120", [&] { return v.fov == 100u; }},          // keys are case-sensitive
        {"fov =120", [&] { return v.fov == 100u; }},         // no trimming around "="
        {"fov= 120", [&] { return v.fov == 120u; }},         // leading blanks in numbers
        {"fov=99999999999999999999", [&] { return v.fov == 150u; }},
        {"# fov=120", [&] { return v.fov == 100u; }},
        {"fov120", [&] { return v.fov == 100u; }},
    };
    // Reset before each case keeps one line's effect from carrying into the next. The failing line
    // is streamed into the message.
    for (const auto& c : cases) {
        VtSettings::Reset();
        VtSettings::ApplyText(c.line);
        EXPECT_TRUE(c.check()) << c.line;
    }
}

// Choosing TAA sets upscaler 4 and forces the running preset to 0, while startup_preset and
// startup_upscaler keep the file's choice. The file's upscaler=dlss has no effect.
TEST_F(Settings, TaaChoiceDerivesUpscalerAndNativePreset) {
    WriteFile("anti_aliasing=taa\npreset=3\nupscaler=dlss\n");
    // An existing file is announced once with its full path.
    EXPECT_EQ(LoadCapture(), "Settings: " + file_.string() + "\n");
    const auto& v = VtSettings::Get();
    EXPECT_EQ(v.upscaler, 4u);
    EXPECT_EQ(v.preset, 0u);
    EXPECT_EQ(v.startup_preset, 3);
    EXPECT_EQ(v.startup_upscaler, 4);
    EXPECT_EQ(VtSettings::RenderPreset(), 0);
    ::setenv("VT_RENDER_RES", "1280x720", 1);
    // RenderPreset follows the running preset until VT_RENDER_RES is set. The value 1280x720 then
    // yields preset 3, even though the running preset stays 0.
    EXPECT_EQ(VtSettings::RenderPreset(), 3);
}

// upscaler and frame_gen are not taken from the file: both stay at 0 after Load.
TEST_F(Settings, UpscalerFromFileIsIgnored) {
    WriteFile("upscaler=dlss\nframe_gen=dlss\n");
    VtSettings::Load();
    EXPECT_EQ(VtSettings::Get().upscaler, 0u);
    EXPECT_EQ(VtSettings::Get().frame_gen, 0u);
}

// Variables are applied after the file. VT_FSR_SHARPNESS replaces 1.5 with 0.5. An empty VT_NO_DOF
// clears the file's no_dof=1. VT_AA=fsr3 overrides fxaa, giving anti-aliasing 3 with upscaler 1.
// The out-of-range VT_UPSCALE_PRESET=9 ends up as startup_preset 4.
TEST_F(Settings, EnvironmentOverridesFollowTheFile) {
    WriteFile("fov=90\nsharpness=1.5\nno_dof=1\nanti_aliasing=fxaa\nfullscreen=1\n");
    ::setenv("VT_FSR_SHARPNESS", "0.5", 1);
    ::setenv("VT_NO_DOF", "", 1); // set but empty: reads as 0
    ::setenv("VT_AA", "fsr3", 1);
    ::setenv("VT_UPSCALE_PRESET", "9", 1);
    ::setenv("VT_DISABLED_PASSES", "0xabc", 1);
    ::setenv("VT_FULLSCREEN", "0", 1);
    VtSettings::Load();
    const auto& v = VtSettings::Get();
    EXPECT_EQ(v.fov, 90u);
    EXPECT_FLOAT_EQ(v.sharpness, 0.5f);
    EXPECT_FALSE(v.no_dof);
    EXPECT_EQ(v.anti_aliasing, 3u);
    EXPECT_EQ(v.upscaler, 1u);
    EXPECT_EQ(v.startup_preset, 4); // taken before the anti-aliasing forces 0
    EXPECT_EQ(v.preset, 0u);
    EXPECT_FALSE(v.fullscreen);
    // The VT_DISABLED_PASSES text reaches the serialized output unchanged.
    EXPECT_NE(VtSettings::Serialize().find("\ndisabled_passes=0xabc\n"), std::string::npos);

    // An empty VT_FULLSCREEN leaves the file's value.
    ::setenv("VT_FULLSCREEN", "", 1);
    VtSettings::Load();
    EXPECT_TRUE(v.fullscreen);
    ::setenv("VT_FULLSCREEN", "1yes", 1);
    // Cleared by hand, so the next Load must itself set fullscreen from "1yes", which is read by
    // its leading digit.
    VtSettings::Get().fullscreen = false;
    VtSettings::Load();
    EXPECT_TRUE(v.fullscreen);
}

// Sets fields directly, saves, and compares the whole file. Indices are written as words: upscaler
// 4 as taa, dlss_model 5 as f, output_res 3 as 2560x1080, live_resolution -1 as auto, frame_rate 3
// as 144, button_icons 4 as playstation5. sharpness is rounded to two places (1.234 becomes 1.23),
// and anisotropic index 3 is written as 8.
TEST_F(Settings, SaveWritesTheExactFormAndRoundTrips) {
    auto& v = VtSettings::Get();
    v.preset = 2;
    v.sharpness = 1.234f;
    v.anisotropic_filtering = 3;
    v.anti_aliasing = 2;
    v.taa_mode = 1;
    v.output_res = 3;
    v.hud_layout = 1;
    v.live_resolution = -1;
    v.frame_rate = 3;
    v.button_icons = 4;
    v.dlss_model = 5;
    v.effects[10] = true;
    v.upscaler = 4;
    // These three keys go through ApplyLine and come back verbatim in the saved text, the last two
    // after the built-in keys.
    VtSettings::ApplyLine("disabled_passes=0x1,0x2");
    VtSettings::ApplyLine("save_backups=1");
    VtSettings::ApplyLine("discord_app_id=1234");
    VtSettings::Save();
    const std::string text = Slurp(file_);
    const std::string expected_head =
        "# vtport settings (in-game menu: Insert / L3+R3)\n"
        "upscaler=taa\npreset=2\nsharpen=1\nsharpness=1.23\njitter=1\nreactive=0\n"
        "object_motion=0\nreactive_scale=1.00\nreactive_threshold=0.20\nreactive_max=0.90\n"
        "debug_view=0\nshow_fps=0\nfsr4_auto_exposure=1\nfsr4_invert_jitter=0\n"
        "dlss_model=f\nframe_gen=off\nframe_gen_multiplier=2\ndof_strength=100\n"
        "anisotropic_filtering=8\nfov=100\nanti_aliasing=taa\ntaa_mode=sharp\nhair_aa=1\n"
        "hair_aa_strength=0.75\nlarge_shaders=1\nframe_pacing=0\nhd_textures=1\n"
        "kv3r_textures=0\nvrr=0\n"
        "effect_chromatic_aberration=1\neffect_dof=1\neffect_motion_blur=1\neffect_ssao=1\n"
        "effect_game_aa=1\neffect_dynamic_shadows=1\neffect_ssr=0\nskip_intro=0\n"
        "debug_camera=0\ndebug_menu=0\ncheat_no_death=1\ncheat_stealth=0\ncheat_silent=0\n"
        "cheat_rally_no_decay=0\ncheat_enemy_control=0\ntweak_no_rally=0\n"
        "tweak_camera_distance=0\ntweak_no_camera_rotation=0\ntweak_easy_run=0\n"
        "tweak_ragdoll=0\n"
        "model_lod=0\noutput_res=2560x1080\nhud_layout=stretched\nlive_resolution=auto\n"
        "frame_rate=144\nfullscreen=0\nbutton_icons=playstation5\nmenu_backdrop=0\n"
        "graphics_tab=1\nno_dof=0\ndisabled_passes=0x1,0x2\ngame_dof=1\n"
        "game_camera_motion_blur=1\ngame_object_motion_blur=1\n"
        "save_backups=1\ndiscord_app_id=1234\n";
    EXPECT_EQ(text, expected_head);
    // No .tmp file remains beside the target after a successful save.
    EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));

    // Reading the saved file gives the same record back.
    const std::string saved = VtSettings::Serialize();
    VtSettings::Reset();
    // Reset followed by Load reads the saved file back from disk.
    VtSettings::Load();
    // TAA runs at native resolution: the preset read is kept only in the
    // snapshot.
    EXPECT_EQ(v.upscaler, 4u);
    EXPECT_EQ(v.preset, 0u);
    EXPECT_EQ(v.startup_preset, 2);
    // The preset is restored by hand because Load kept the file's value only in startup_preset.
    // With it restored, the reloaded record serializes byte for byte as before.
    v.preset = 2;
    EXPECT_EQ(VtSettings::Serialize(), saved);
}

// anisotropic_filtering=1 is stored as index 0 and written back as 0. Out-of-range indices are
// written as a fallback: anti_aliasing 9 as off, hud_layout -3 as centred, live_resolution 7 as 1.
TEST_F(Settings, AnisotropicAndAntiAliasingWriteForms) {
    auto& v = VtSettings::Get();
    VtSettings::ApplyLine("anisotropic_filtering=1");
    EXPECT_NE(VtSettings::Serialize().find("\nanisotropic_filtering=0\n"), std::string::npos);
    v.anti_aliasing = 9;
    v.hud_layout = -3;
    v.live_resolution = 7;
    EXPECT_NE(VtSettings::Serialize().find("\nanti_aliasing=off\n"), std::string::npos);
    EXPECT_NE(VtSettings::Serialize().find("\nhud_layout=centred\n"), std::string::npos);
    EXPECT_NE(VtSettings::Serialize().find("\nlive_resolution=1\n"), std::string::npos);
}

// The save must fail and leave the old content in place. The folder is made read-only, and since
// root can write there anyway, a folder named like the temporary file blocks the write instead.
TEST_F(Settings, FailedSaveKeepsTheOldFile) {
    if (::geteuid() == 0) {
        // Root ignores folder permissions: make the temporary name unusable
        // instead (a folder stands where the file would be written).
        fs::create_directories(file_.string() + ".tmp/blocker");
    }
    WriteFile("fov=120\n");
    VtSettings::Load();
    ::chmod(dir_.c_str(), 0555);
    VtSettings::Get().fov = 75;
    testing::internal::CaptureStdout();
    // The failure is reported on stdout with the target path.
    VtSettings::Save();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: cannot write " + file_.string() + "\n");
    ::chmod(dir_.c_str(), 0755);
    // Permissions are restored before reading, so Slurp can open the file. It still holds the text
    // written before the failed save.
    EXPECT_EQ(Slurp(file_), "fov=120\n");
}

// A changed file is reread only once a full second of the passed clock has gone by since the
// previous poll. Only live keys are applied, and the printed line lists no_dof and disabled_passes
// but not the game_ keys.
TEST_F(Settings, PollFixesAppliesLiveKeysOnly) {
    using namespace std::chrono;
    const auto t0 = steady_clock::now();
    WriteFile("fov=90\nno_dof=0\ngame_dof=1\n");
    SetMtime(1000);
    // Load runs after SetMtime, so the time the module sees for this version of the file is 1000.
    VtSettings::Load();
    auto& v = VtSettings::Get();

    testing::internal::CaptureStdout();
    VtSettings::PollFixes(t0); // the first poll only records the time
    WriteFile("fov=120\nno_dof=1\ndisabled_passes=0xdead\ngame_dof=0\ngame_other=0\n");
    SetMtime(2000);
    VtSettings::PollFixes(t0 + milliseconds(500)); // within the second: nothing
    EXPECT_FALSE(v.no_dof);
    // A full second after the first poll, the new modification time is noticed and the live keys
    // are applied.
    VtSettings::PollFixes(t0 + milliseconds(1000));
    EXPECT_TRUE(v.no_dof);
    EXPECT_FALSE(v.game_dof);
    // game_other is not a known key, so camera motion blur stays on while game_dof=0 switches
    // depth of field off.
    EXPECT_TRUE(v.game_camera_motion_blur);
    EXPECT_EQ(v.fov, 90u); // not a live key
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: " + file_.string() + " changed: no_dof=1 disabled_passes=0xdead\n");

    // Removing the lines switches the options back.
    WriteFile("fov=120\n");
    SetMtime(3000);
    testing::internal::CaptureStdout();
    // With the lines gone, no_dof returns to 0 and disabled_passes to empty. Live keys missing
    // from the file take their defaults instead of keeping the values last read.
    VtSettings::PollFixes(t0 + milliseconds(2000));
    EXPECT_FALSE(v.no_dof);
    EXPECT_TRUE(v.game_dof);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Settings: " + file_.string() + " changed: no_dof=0 disabled_passes=\n");

    // The host's own save is not reported as a change.
    testing::internal::CaptureStdout();
    // The module's own Save changes the modification time, yet neither of the later polls prints a
    // change.
    VtSettings::Save();
    VtSettings::PollFixes(t0 + milliseconds(3000));
    VtSettings::PollFixes(t0 + milliseconds(4000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A missing file is tried again a second later, quietly.
    fs::remove(file_);
    testing::internal::CaptureStdout();
    // The file was just removed, and this poll prints nothing.
    VtSettings::PollFixes(t0 + milliseconds(5000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Hooks take over parts of the handling. set_pass_list receives disabled_passes, pass_list
// supplies what is serialized for it, extras_set claims extra_key, extras_save appends after the
// last built-in key, and print_last_frame_passes is expected to run once when a poll applies a
// change.
TEST_F(Settings, PollFixesUsesHooks) {
    // Static so the lambdas can reach them without captures.
    static std::string passes;
    static int printed = 0;
    VtSettings::Hooks hooks;
    hooks.set_pass_list = [](std::string_view t) { passes = std::string(t); };
    hooks.pass_list = [] { return "hooked:" + passes; };
    hooks.print_last_frame_passes = [] { ++printed; };
    hooks.extras_set = [](std::string_view k, std::string_view) { return k == "extra_key"; };
    hooks.extras_save = [](std::string& out) { out += "extra_key=7\n"; };
    VtSettings::SetHooks(hooks);
    WriteFile("disabled_passes=0x1\nextra_key=3\neffect_ssr=1\n");
    VtSettings::Load();
    EXPECT_EQ(passes, "0x1");
    // effect_ssr=1 from the file sets effects[6].
    EXPECT_TRUE(VtSettings::Get().effects[6]);
    const std::string text = VtSettings::Serialize();
    EXPECT_NE(text.find("\ndisabled_passes=hooked:0x1\n"), std::string::npos);
    // The extra_key=3 from the file is not written back by the module. Only the line from
    // extras_save follows the last built-in key.
    EXPECT_TRUE(text.ends_with("game_object_motion_blur=1\nextra_key=7\n"));
    SetMtime(100);
    const auto t0 = std::chrono::steady_clock::now();
    VtSettings::PollFixes(t0);
    WriteFile("no_dof=1\n");
    SetMtime(200);
    testing::internal::CaptureStdout();
    VtSettings::PollFixes(t0 + std::chrono::seconds(1));
    // Captured only to keep the change line out of the test log.
    testing::internal::GetCapturedStdout();
    // The rewritten file has no disabled_passes line, so the hook receives an empty list. The same
    // poll calls print_last_frame_passes once.
    EXPECT_EQ(passes, "");
    EXPECT_EQ(printed, 1);
    VtSettings::SetHooks({});
}

TEST_F(Settings, LongLinesArriveInPieces) {
    // 300 characters of key: the first 255 are one piece, the rest another.
    std::string text = std::string(255, 'k') + "fov=120\n";
    // The 255 k characters make up one piece and are dropped as an unknown key. The remaining
    // "fov=120" then parses as a line of its own. The file path through Load behaves the same way.
    VtSettings::ApplyText(text);
    EXPECT_EQ(VtSettings::Get().fov, 120u);
    WriteFile(std::string(255, 'k') + "fov=130\n");
    VtSettings::Load();
    EXPECT_EQ(VtSettings::Get().fov, 130u);
}

TEST_F(Settings, DerivedValues) {
    auto& v = VtSettings::Get();
    // StartupVblankHz is 60 without VT_VBLANK_HZ. It uses a positive numeric value such as 144,
    // and gives 480 for 0 or for text that is not a number.
    EXPECT_EQ(VtSettings::StartupVblankHz(), 60);
    ::setenv("VT_VBLANK_HZ", "144", 1);
    EXPECT_EQ(VtSettings::StartupVblankHz(), 144);
    ::setenv("VT_VBLANK_HZ", "0", 1);
    EXPECT_EQ(VtSettings::StartupVblankHz(), 480);
    ::setenv("VT_VBLANK_HZ", "fast", 1);
    EXPECT_EQ(VtSettings::StartupVblankHz(), 480);

    ::unsetenv("VT_VBLANK_HZ");
    // LiveFrameLimit is 0 with no VT_FPS_LIMIT and for a negative one, and otherwise returns the
    // number given.
    EXPECT_EQ(VtSettings::LiveFrameLimit(), 0u);
    ::setenv("VT_FPS_LIMIT", "-5", 1);
    EXPECT_EQ(VtSettings::LiveFrameLimit(), 0u);
    ::setenv("VT_FPS_LIMIT", "90", 1);
    EXPECT_EQ(VtSettings::LiveFrameLimit(), 90u);
    ::unsetenv("VT_FPS_LIMIT");
    ::setenv("VT_VBLANK_HZ", "0", 1);
    VtSettings::Hooks hooks;
    hooks.display_refresh_hz = [] { return 165; };
    VtSettings::SetHooks(hooks);
    // With VT_VBLANK_HZ=0 and a display_refresh_hz hook reporting 165, the limit becomes 120.
    EXPECT_EQ(VtSettings::LiveFrameLimit(), 120u);
    VtSettings::SetHooks({});

    // Out-of-range ids fall back to fixed answers: upscaler 9 names dlss, frame generation -1
    // names off, and preset 7 scales by 3.0.
    EXPECT_STREQ(VtSettings::UpscalerName(9), "dlss");
    EXPECT_STREQ(VtSettings::FrameGenName(-1), "off");
    EXPECT_STREQ(VtSettings::PresetName(3), "Performance");
    EXPECT_FLOAT_EQ(VtSettings::PresetScale(7), 3.0f);

    v.anti_aliasing = 4;
    v.preset = 2;
    VtSettings::SyncAntiAliasing();
    // anti_aliasing 4 selects upscaler 5 and forces preset 0. anti_aliasing 1 selects upscaler 0
    // and keeps preset 2.
    EXPECT_EQ(v.upscaler, 5u);
    EXPECT_EQ(v.preset, 0u);
    v.anti_aliasing = 1;
    v.preset = 2;
    VtSettings::SyncAntiAliasing();
    EXPECT_EQ(v.upscaler, 0u);
    EXPECT_EQ(v.preset, 2u);
}

TEST_F(Settings, SupportFallbacks) {
    auto& v = VtSettings::Get();
    v.upscaler = 3;
    testing::internal::CaptureStdout();
    // With FSR 4 supported but fsr411 not, upscaler 3 falls back to 1. Both support flags are
    // recorded, a message is printed, and upscaler_message is set for display.
    VtSettings::ConfigureUpscalerSupport(true, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the "
              "first frame\n");
    EXPECT_EQ(v.upscaler, 1u);
    EXPECT_TRUE(v.fsr4_supported);
    EXPECT_FALSE(v.fsr411_supported);
    EXPECT_STREQ(v.upscaler_message.load(),
                 "GPU does not support the selected FSR 4 shaders; using FSR 3.1");

    v.upscaler = 5;
    testing::internal::CaptureStdout();
    // With DLSS unavailable, upscaler 5 falls back to 1. A null reason leaves dlss_reason null.
    VtSettings::ConfigureDlssSupport(false, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Upscaler: DLSS unavailable (libvtport_dlss.so or libnvsdk_ngx.so missing); falling "
              "back to FSR 3.1\n");
    EXPECT_EQ(v.upscaler, 1u);
    EXPECT_EQ(v.dlss_reason.load(), nullptr);
    std::string reason = "driver too old";
    VtSettings::ConfigureDlssSupport(false, reason.c_str());
    reason = "changed";
    EXPECT_STREQ(v.dlss_reason.load(), "driver too old"); // its own copy
    VtSettings::ConfigureDlssSupport(true, "ignored");
    // Once DLSS is available, the stored reason is cleared and the text passed in is not kept.
    EXPECT_EQ(v.dlss_reason.load(), nullptr);
    EXPECT_TRUE(v.dlss_available);
}

// A restart is reported when VT_RENDER_RES is set, when upscaler 5 is chosen, or when frame_rate
// is 2. It is not reported for a changed preset alone, nor for upscaler 4 without VT_RENDER_RES.
TEST_F(Settings, ResolutionNeedsRestart) {
    auto& v = VtSettings::Get();
    WriteFile("preset=2\n");
    VtSettings::Load();
    EXPECT_FALSE(VtSettings::ResolutionNeedsRestart());
    v.preset = 1;
    EXPECT_FALSE(VtSettings::ResolutionNeedsRestart());
    ::setenv("VT_RENDER_RES", "1", 1);
    EXPECT_TRUE(VtSettings::ResolutionNeedsRestart());
    ::unsetenv("VT_RENDER_RES");
    v.preset = 2;
    v.upscaler = 5;
    EXPECT_TRUE(VtSettings::ResolutionNeedsRestart());
    v.upscaler = 0;
    v.frame_rate = 2;
    EXPECT_TRUE(VtSettings::ResolutionNeedsRestart());
    v.frame_rate = 0;
    v.upscaler = 4;
    EXPECT_FALSE(VtSettings::ResolutionNeedsRestart());
    ::setenv("VT_RENDER_RES", "1", 1);
    EXPECT_TRUE(VtSettings::ResolutionNeedsRestart());
}

TEST_F(Settings, VblankFrequencyAccessor) {
    // With VT_VBLANK_HZ unset by SetUp, the emulator-side accessor returns 60.
    EXPECT_EQ(EmulatorSettingsImpl::GetVblankFrequency(), 60);
}

// is_always_lock_free is a compile-time constant of each std::atomic type, so these checks hold
// for the field types themselves, whatever values the record holds.
TEST_F(Settings, FieldsAreLockFreeAtomics) {
    const auto& v = VtSettings::Get();
    EXPECT_TRUE(v.upscaler.is_always_lock_free);
    EXPECT_TRUE(v.sharpness.is_always_lock_free);
    EXPECT_TRUE(v.dlss_reason.is_always_lock_free);
    EXPECT_TRUE(v.effects[0].is_always_lock_free);
}

} // namespace
