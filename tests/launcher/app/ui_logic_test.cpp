// The launcher interface's logic without a window: the command line, the hit
// test, the banner crop, the Play page's badges, rows and run.log tail, the
// log store, the state load and the shared operations with their throttles,
// the HD texts and removal, and the folder picker through a fake zenity.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/app/app.h"
#include "launcher/app/pages.h"
#include "launcher/app/ui_frame.h"
#include "launcher/app/ui_look.h"
#include "launcher/app/ui_state.h"
#include "tests/launcher/app/ui_state_fixture.h"
#include "tests/launcher/test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;
using kv8ui::g;

using UiState = kv8test::UiFolders;

// Each case gives the argument vector, program name first, and every Options member expected from
// it; the loop below compares all seven members and labels a failure with the joined arguments.
TEST(UiArgs, Modes) {
    using M = kv8ui::Options::Mode;
    // One row of the table: the arguments and the Options values they must produce.
    struct Case {
        std::vector<std::string> args;
        M mode;
        std::string folder;
        int width, height;
        float scale;
        bool restarted, dryRun;
    };
    // The rows pin down these rules. A bare --screenshot or an unknown flag leaves Normal mode at
    // 1280x860 and scale 1. --screenshot takes the next argument as its folder even when it starts
    // with dashes, and then outranks --play. --size counts only after --screenshot: "800" sets the
    // width alone, "abc", "0x-5" or a missing value keep 1280x860, and it does not swallow a
    // following --scale. --scale 0 or "abc" falls back to 1.0.
    const Case cases[] = {
        {{"L"}, M::Normal, "", 1280, 860, 1.0f, false, false},
        {{"L", "--whatever", "x"}, M::Normal, "", 1280, 860, 1.0f, false, false},
        {{"L", "--screenshot"}, M::Normal, "", 1280, 860, 1.0f, false, false},
        {{"L", "--play", "--screenshot"}, M::Play, "", 1280, 860, 1.0f, false, false},
        {{"L", "--screenshot", "out", "--play"},
         M::Screenshot,
         "out",
         1280,
         860,
         1.0f,
         false,
         false},
        {{"L", "--restarted", "--play", "--dry-run"}, M::Play, "", 1280, 860, 1.0f, true, true},
        {{"L", "--screenshot", "d", "--size", "1600x900", "--scale", "1.25"},
         M::Screenshot,
         "d",
         1600,
         900,
         1.25f,
         false,
         false},
        {{"L", "--screenshot", "d", "--size", "800"},
         M::Screenshot,
         "d",
         800,
         860,
         1.0f,
         false,
         false},
        {{"L", "--screenshot", "d", "--size", "abc"},
         M::Screenshot,
         "d",
         1280,
         860,
         1.0f,
         false,
         false},
        {{"L", "--screenshot", "d", "--size"}, M::Screenshot, "d", 1280, 860, 1.0f, false, false},
        {{"L", "--size", "800x600", "--screenshot", "d"},
         M::Screenshot,
         "d",
         1280,
         860,
         1.0f,
         false,
         false},
        {{"L", "--screenshot", "d", "--size", "--scale", "2"},
         M::Screenshot,
         "d",
         1280,
         860,
         2.0f,
         false,
         false},
        {{"L", "--screenshot", "d", "--scale", "0"},
         M::Screenshot,
         "d",
         1280,
         860,
         1.0f,
         false,
         false},
        {{"L", "--screenshot", "d", "--scale", "abc"},
         M::Screenshot,
         "d",
         1280,
         860,
         1.0f,
         false,
         false},
        {{"L", "--screenshot", "d", "--size", "0x-5"},
         M::Screenshot,
         "d",
         1280,
         860,
         1.0f,
         false,
         false},
        {{"L", "--screenshot", "--screenshot", "e"},
         M::Screenshot,
         "--screenshot",
         1280,
         860,
         1.0f,
         false,
         false},
    };
    // For the --size 800 row, the width becomes 800 and the height keeps its 860 default.
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        const kv8ui::Options o = kv8ui::ParseArgs(c.args);
        EXPECT_EQ(o.mode, c.mode) << line;
        EXPECT_EQ(o.folder, c.folder) << line;
        EXPECT_EQ(o.width, c.width) << line;
        EXPECT_EQ(o.height, c.height) << line;
        EXPECT_FLOAT_EQ(o.scale, c.scale) << line;
        EXPECT_EQ(o.restarted, c.restarted) << line;
        EXPECT_EQ(o.dryRun, c.dryRun) << line;
    }
}

// Checks the file name of each page's screenshot, the clamp of a page number and the DPI scale.
TEST(UiArgs, ShotNamesAndPageTable) {
    const char* names[] = {"launcher_1_play.png",     "launcher_2_folder.png",
                           "launcher_3_settings.png", "launcher_4_controllers.png",
                           "launcher_5_keyboard.png", "launcher_6_mods.png",
                           "launcher_7_saves.png",    "launcher_8_achievements.png"};
    // The names follow the page order and are numbered from 1, so page i gets the number i+1.
    for (int i = 0; i < kv8ui::kPageCount; ++i)
        EXPECT_EQ(kv8ui::ShotName(i), names[i]);
    EXPECT_EQ(kv8ui::PageShown(0), 0);
    EXPECT_EQ(kv8ui::PageShown(6), 6);
    EXPECT_EQ(kv8ui::PageShown(7), 7);
    // A page above the range, or a negative one, maps to 7, the last page; in-range pages pass
    // unchanged.
    EXPECT_EQ(kv8ui::PageShown(9), 7);
    EXPECT_EQ(kv8ui::PageShown(-1), 7);
    // The scale is dpi/96, so 144 gives 1.5, and a DPI of 0 falls back to 1.0.
    EXPECT_FLOAT_EQ(kv8ui::ScaleForDpi(96), 1.0f);
    EXPECT_FLOAT_EQ(kv8ui::ScaleForDpi(144), 1.5f);
    EXPECT_FLOAT_EQ(kv8ui::ScaleForDpi(0), 1.0f);
}

// HitTest works on a 1280x860 window. At scale 1 the resize band is 6 pixels: x 0-5 is Left, 1274
// is Right and 1273 is Client. Corners need both bands, so (5,5) is TopLeft but (6,6) is Caption.
// At scale 2 the band doubles, so x 10 is Left and 12 is Client.
TEST(UiFrame, HitTest) {
    using H = kv8ui::Hit;
    // The caption area: the cases show (1141,37) inside it, while x 1142 and y 38 fall outside, so
    // the far edges are excluded.
    const kv8ui::IntRect drag{0, 0, 1142, 38};
    struct Case {
        int x, y;
        float scale;
        bool maximised, capturing;
        H hit;
    };
    // When maximised there are no resize edges, so (0,0) is Caption. While capturing, a point in
    // the caption gives Client.
    const Case cases[] = {
        {0, 0, 1, false, false, H::TopLeft},      {5, 5, 1, false, false, H::TopLeft},
        {6, 6, 1, false, false, H::Caption},      {1279, 0, 1, false, false, H::TopRight},
        {0, 859, 1, false, false, H::BottomLeft}, {1279, 859, 1, false, false, H::BottomRight},
        {0, 400, 1, false, false, H::Left},       {1274, 400, 1, false, false, H::Right},
        {1273, 400, 1, false, false, H::Client},  {600, 2, 1, false, false, H::Top},
        {600, 854, 1, false, false, H::Bottom},   {600, 853, 1, false, false, H::Client},
        {600, 20, 1, false, false, H::Caption},   {600, 20, 1, false, true, H::Client},
        {1200, 20, 1, false, false, H::Client},   {1141, 37, 1, false, false, H::Caption},
        {1142, 20, 1, false, false, H::Client},   {600, 38, 1, false, false, H::Client},
        {0, 0, 1, true, false, H::Caption},       {0, 400, 1, true, false, H::Client},
        {10, 400, 2, false, false, H::Left},      {12, 400, 2, false, false, H::Client},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv8ui::HitTest(c.x, c.y, 1280, 860, c.scale, c.maximised, c.capturing, drag),
                  c.hit)
            << c.x << "," << c.y << " scale " << c.scale;
    }
}

// BannerCrop takes the picture's size, then the banner's, and returns texture coordinates for the
// part to show.
TEST(UiFrame, BannerCrop) {
    // A wider picture is cut equally left and right.
    kv8ui::Crop c = kv8ui::BannerCrop(1920, 100, 1000, 100);
    // The picture's ratio is 19.2 against the banner's 10, so 10/19.2 ≈ 0.521 of the width is
    // shown: u0 ≈ 0.240 and u1 ≈ 0.760.
    EXPECT_NEAR(c.u0, (1 - 10.0 / 19.2) / 2, 1e-6);
    EXPECT_NEAR(c.u1, 1 - (1 - 10.0 / 19.2) / 2, 1e-6);
    EXPECT_FLOAT_EQ(c.v0, 0);
    EXPECT_FLOAT_EQ(c.v1, 1);
    // Exactly the banner's ratio: the vertical branch with the whole picture.
    c = kv8ui::BannerCrop(2000, 300, 1000, 150);
    EXPECT_FLOAT_EQ(c.u0, 0);
    EXPECT_FLOAT_EQ(c.u1, 1);
    EXPECT_FLOAT_EQ(c.v0, 0);
    EXPECT_FLOAT_EQ(c.v1, 1);
    // A taller picture: a slice of height p/a from 0.3 of the cut-off part.
    c = kv8ui::BannerCrop(1920, 1080, 1280, 150);
    const double p = 1920.0 / 1080, a = 1280.0 / 150;
    EXPECT_NEAR(c.v0, (1 - p / a) * 0.3, 1e-6);
    EXPECT_NEAR(c.v1 - c.v0, p / a, 1e-6);
}

// Builds a ModInfo with only the enabled flag and the model pool set; every other field keeps its
// default.
kv8l::ModInfo Mod(bool on, const std::string& pool) {
    kv8l::ModInfo m;
    m.enabled = on;
    m.model_pool = pool;
    return m;
}

// PlayBadges returns six badges in a fixed order: resolution, frame rate, AA, AF, FOV and mods.
TEST(UiPlay, Badges) {
    struct Case {
        std::string ini;
        std::vector<std::string> texts;
    };
    // An empty ini gives the defaults. With vrr=1 the badge shows a VRR cap 3 below the rate (144
    // gives 141, 120 gives 117). "120abc" is read as 120. AF 0 reads "Game AF". fsr3 and dlaa get
    // display names, while smaa is shown as written.
    const Case cases[] = {
        {"", {"1920x1080", "60 FPS", "No AA", "16x AF", "FOV 100%", "No mods"}},
        {"frame_rate=144\nvrr=1\nanti_aliasing=smaa\nanisotropic_filtering=0\nfov=90\n"
         "output_res=2560x1080\n",
         {"2560x1080", "144 FPS (VRR 141)", "smaa", "Game AF", "FOV 90%", "No mods"}},
        {"frame_rate=144\nvrr=0\nanti_aliasing=fsr3\nanisotropic_filtering=8\n",
         {"1920x1080", "144 FPS", "FSR 3.1", "8x AF", "FOV 100%", "No mods"}},
        {"frame_rate=120abc\nvrr=1\nanti_aliasing=dlaa\n",
         {"1920x1080", "120 FPS (VRR 117)", "DLAA", "16x AF", "FOV 100%", "No mods"}},
    };
    kv8l::ModLibrary none;
    for (const Case& c : cases) {
        kv8l::IniFile ini;
        ini.Parse(c.ini);
        const auto badges = kv8ui::PlayBadges(ini, none);
        ASSERT_EQ(badges.size(), c.texts.size());
        for (std::size_t i = 0; i < badges.size(); ++i)
            EXPECT_EQ(badges[i].text, c.texts[i]) << c.ini;
        // With no mods the sixth badge is muted.
        EXPECT_EQ(badges[5].rgb, kv8ui::colour::kMuted);
    }
    // Only enabled mods count: three mods with one switched off give "2 mods" in green, and a
    // single mod gives the singular form.
    kv8l::ModLibrary lib;
    lib.mods = {Mod(true, ""), Mod(false, ""), Mod(true, "")};
    kv8l::IniFile ini;
    auto badges = kv8ui::PlayBadges(ini, lib);
    EXPECT_EQ(badges[5].text, "2 mods");
    EXPECT_EQ(badges[5].rgb, kv8ui::colour::kGreen);
    lib.mods = {Mod(true, "")};
    EXPECT_EQ(kv8ui::PlayBadges(ini, lib)[5].text, "1 mod");
    // A switched-off library reads "No mods" however many mods are enabled.
    lib.enabled = false;
    lib.mods = {Mod(true, ""), Mod(true, ""), Mod(true, "")};
    EXPECT_EQ(kv8ui::PlayBadges(ini, lib)[5].text, "No mods");
}

// ModsRowDetail checks the library switch first, then the count of enabled mods, then whether any
// model pool was given.
TEST(UiPlay, ModsRow) {
    kv8l::ModLibrary lib;
    lib.enabled = false;
    lib.mods = {Mod(true, "0x70000"), Mod(true, ""), Mod(true, "")};
    EXPECT_EQ(kv8ui::ModsRowDetail(lib), "switched off");
    lib.enabled = true;
    lib.mods = {Mod(false, "0x70000")};
    EXPECT_EQ(kv8ui::ModsRowDetail(lib), "none enabled");
    // The row shows the merged pool, as the Mods page does.
    lib.mods = {Mod(true, "0x70000"), Mod(true, "")};
    EXPECT_EQ(kv8ui::ModsRowDetail(lib), "2 enabled, model pool 0x70000");
    lib.mods = {Mod(true, "0x70000"), Mod(true, "0x50000,0x30000")};
    // Merging "0x70000" with "0x50000,0x30000" gives "0x70000,0x30000" here.
    EXPECT_EQ(kv8ui::ModsRowDetail(lib), "2 enabled, model pool 0x70000,0x30000");
    lib.mods = {Mod(true, "")};
    EXPECT_EQ(kv8ui::ModsRowDetail(lib), "1 enabled");
}

// ReadRunLogTail fills the vector with the last lines of the game's log and returns false when the
// file cannot be read.
TEST(UiPlay, RunLogTail) {
    TempDir dir;
    std::vector<std::string> lines = {"kept"};
    // A missing file leaves the vector as it was.
    EXPECT_FALSE(kv8ui::ReadRunLogTail(dir / "missing", lines));
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});

    // 100 KB of numbered lines ending in CR LF: the first line shown is whole.
    std::string text;
    int n = 0;
    // About 100 KiB of lines near 30 bytes each: many more lines fit in the tail window than are
    // returned, so the result is capped at 300 lines, the newest ones.
    while (text.size() < 100 * 1024)
        text += "line " + std::to_string(n++) + " of the game's log\r\n";
    WriteFile(dir / "run.log", text);
    ASSERT_TRUE(kv8ui::ReadRunLogTail(dir / "run.log", lines));
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_EQ(lines.back(), "line " + std::to_string(n - 1) + " of the game's log");
    EXPECT_EQ(lines.front(), "line " + std::to_string(n - 300) + " of the game's log");
    // The CR of each CR LF ending is removed.
    for (const std::string& l : lines)
        EXPECT_EQ(l.find('\r'), std::string::npos);

    // Exactly 48 KiB: nothing is dropped; empty lines stay; one CR per line.
    std::string small = "first\r\r\n\nlast";
    small += std::string(kv8ui::kRunLogTailBytes - small.size(), 'x');
    WriteFile(dir / "small.log", small);
    ASSERT_TRUE(kv8ui::ReadRunLogTail(dir / "small.log", lines));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "first\r");
    EXPECT_EQ(lines[1], "");
    // One byte more: the partial first line goes.
    WriteFile(dir / "small.log", "a" + small);
    ASSERT_TRUE(kv8ui::ReadRunLogTail(dir / "small.log", lines));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
}

// GameEndLine takes the game's output and its exit code. A capitalised "Runtime: restarting" line
// with exit 0 gives the restart text. Otherwise the exit code is reported.
TEST(UiPlay, GameEndLine) {
    EXPECT_EQ(kv8ui::GameEndLine("x\nRuntime: restarting through run.py\n", 0),
              "The game restarted itself (Apply and restart): it runs on without the launcher.");
    EXPECT_EQ(kv8ui::GameEndLine("", 3), "Game closed (exit 3).");
    // The lowercase text with exit 137 is not taken as a restart.
    EXPECT_EQ(kv8ui::GameEndLine("runtime: restarting", 137), "Game closed (exit 137).");
}

// AddLog keeps a bounded list: the 601st line pushes out the first.
TEST(UiLog, KeepsTheLast600Lines) {
    {
        // g is process-wide, so lines from earlier tests are cleared under its lock before
        // counting.
        std::lock_guard lock(g.logLock);
        g.log.clear();
    }
    for (int i = 1; i <= 601; ++i)
        kv8ui::AddLog("line " + std::to_string(i));
    const std::vector<std::string> lines = kv8ui::LogLines();
    ASSERT_EQ(lines.size(), 600u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 601");
    // A log entry is stored unchanged: it is not split at the newline and its trailing space is
    // kept.
    kv8ui::AddLog("two\nlines ");
    EXPECT_EQ(kv8ui::LogLines().back(), "two\nlines ") << "stored unchanged";
}

// LoadState reads launcher.ini and kv8port.ini from the data folder.
TEST_F(UiState, LoadStateClampsThePageAndFillsTheBuffers) {
    WriteFile(Data("launcher.ini"), "page=9\nextra_env=A=1 B=2\n");
    WriteFile(Data("kv8port.ini"), "fov=90\n");
    kv8ui::LoadState();
    // The page is clamped to 0-7: 9 gives 7 and −3 gives 0. extra_env is copied into its edit
    // buffer.
    EXPECT_EQ(g.page, 7);
    EXPECT_STREQ(g.extraEnvEdit, "A=1 B=2");
    EXPECT_EQ(g.gameIni.Get("fov", ""), "90");
    WriteFile(Data("launcher.ini"), "page=-3\n");
    kv8ui::LoadState();
    EXPECT_EQ(g.page, 0);
}

// SetGame updates the in-memory game ini and writes kv8port.ini only when a value changes.
// Comments and key order are kept, and new keys are appended.
TEST_F(UiState, SetGameWritesOnlyChanges) {
    WriteFile(Data("kv8port.ini"), "# mine\nfov=90\nother=1\n");
    kv8ui::LoadState();
    // The same value writes nothing.
    struct stat before {};
    ASSERT_EQ(::stat(Data("kv8port.ini").c_str(), &before), 0);
    kv8ui::SetGame("fov", "90");
    EXPECT_EQ(ReadFile(Data("kv8port.ini")), "# mine\nfov=90\nother=1\n");
    // An absent key with an empty value is written.
    kv8ui::SetGame("vrr", "");
    EXPECT_EQ(ReadFile(Data("kv8port.ini")), "# mine\nfov=90\nother=1\nvrr=\n");
    kv8ui::SetGame("fov", "75");
    EXPECT_EQ(ReadFile(Data("kv8port.ini")), "# mine\nfov=75\nother=1\nvrr=\n");
    // In screenshot mode only the copy changes.
    g.screenshotMode = true;
    kv8ui::SetGame("fov", "60");
    EXPECT_EQ(g.gameIni.Get("fov", ""), "60");
    EXPECT_EQ(ReadFile(Data("kv8port.ini")), "# mine\nfov=75\nother=1\nvrr=\n");
}

// The host (or the in-game menu) rewrites kv8port.ini within the same second
// as the launcher's own write: the next SetGame reads it again and does not
// write the stale value of another key back.
TEST_F(UiState, SetGameSeesAnOutsideWriteInTheSameSecond) {
    WriteFile(Data("kv8port.ini"), "fov=90\nsave_backups=0\n");
    kv8ui::LoadState();
    // This write puts the header line in front of the keys.
    kv8ui::SetGame("save_backups", "5");
    struct stat st {};
    ASSERT_EQ(::stat(Data("kv8port.ini").c_str(), &st), 0);
    const std::string header = "# kv8port settings (in-game menu: Insert)\n";
    ASSERT_EQ(ReadFile(Data("kv8port.ini")), header + "fov=90\nsave_backups=5\n");
    // Same length, same whole second, other content.
    WriteFile(Data("kv8port.ini"), header + "fov=70\nsave_backups=5\n");
    // times[0] is the access time and times[1] the modification time. The modification time keeps
    // its whole second and moves by one nanosecond, wrapping to 0 at the top of the second, so the
    // outside write shows up only to a check finer than whole seconds.
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, Data("kv8port.ini").c_str(), times, 0), 0);
    // The expected file keeps the outside fov=70, so SetGame read the file again before adding
    // frame_rate.
    kv8ui::SetGame("frame_rate", "120");
    EXPECT_EQ(ReadFile(Data("kv8port.ini")), header + "fov=70\nsave_backups=5\nframe_rate=120\n");
}

// SaveLauncher writes launcher.ini with its header line first and the current page, except in
// screenshot mode.
TEST_F(UiState, SaveLauncherStoresThePageButNotInScreenshotMode) {
    kv8ui::LoadState();
    g.page = 1;
    kv8ui::SaveLauncher();
    const std::string text = ReadFile(Data("launcher.ini"));
    // rfind at position 0 checks that the text starts with the header.
    EXPECT_EQ(text.rfind("# KV8 launcher settings (the game's own are in kv8port.ini)\n", 0), 0u);
    EXPECT_NE(text.find("\npage=1\n"), std::string::npos);
    fs::remove(Data("launcher.ini"));
    g.screenshotMode = true;
    kv8ui::SaveLauncher();
    EXPECT_FALSE(fs::exists(Data("launcher.ini")));
}

// RefreshChecks uses the fixture's clock. An unforced call runs only 5 or more seconds after the
// last run, and checksTime records the time of that run.
TEST_F(UiState, RefreshChecksThrottle) {
    kv8ui::LoadState();
    // The fixture starts checksTime at −100, so the first call runs at 1000. No game folder exists
    // yet.
    kv8ui::RefreshChecks(false);
    EXPECT_DOUBLE_EQ(g.checksTime.load(), 1000.0);
    EXPECT_TRUE(g.checkedGameDir.empty());
    // A game folder appears; within 5 seconds an unforced call does nothing.
    const fs::path game = dir_ / "KVXX00001";
    WriteFile(game / "eboot.bin", "ELF");
    now_ = 1004.9;
    kv8ui::RefreshChecks(false);
    EXPECT_DOUBLE_EQ(g.checksTime.load(), 1000.0);
    EXPECT_TRUE(g.checkedGameDir.empty());
    // Exactly 5.0 seconds later counts as due.
    now_ = 1005.0;
    kv8ui::RefreshChecks(false);
    EXPECT_DOUBLE_EQ(g.checksTime.load(), 1005.0);
    EXPECT_EQ(g.checkedGameDir, game) << "the default game folder beside the data folder";
    now_ = 1006.0;
    // A forced call runs even 1 second after the last one.
    kv8ui::RefreshChecks(true);
    EXPECT_DOUBLE_EQ(g.checksTime.load(), 1006.0);
    // The workers' signal to check again at once.
    g.checksTime = -100.0;
    now_ = 1006.5;
    kv8ui::RefreshChecks(false);
    EXPECT_DOUBLE_EQ(g.checksTime.load(), 1006.5);
}

// RefreshChecks sets flags from files beside the host and in the data folder.
TEST_F(UiState, RefreshChecksFindsThePortsFiles) {
    kv8ui::LoadState();
    const fs::path folder = g.paths.host.parent_path();
    kv8ui::RefreshChecks(true);
    EXPECT_FALSE(g.converted);
    EXPECT_FALSE(g.bridgePresent);
    WriteFile(Data("out/boot-linked.bin"), "x");
    WriteFile(Data("out/content.bin"), "x");
    WriteFile(folder / kv8l::kDlssBridge, "x");
    // NVIDIA's Windows runtime file does nothing for the bridge here: only the NGX library it
    // loads makes DLSS installed, as for the host.
    WriteFile(folder / "nvngx_dlss.dll", "x");
    kv8ui::RefreshChecks(true);
    EXPECT_TRUE(g.bridgePresent);
    EXPECT_FALSE(g.dlssInstalled);
    WriteFile(folder / kv8l::kDlssRuntime, "x");
    WriteFile(Data("user/textures/hd/kv8-hd-set.txt"), "");
    kv8ui::RefreshChecks(true);
    EXPECT_TRUE(g.converted);
    EXPECT_TRUE(g.bridgePresent);
    EXPECT_TRUE(g.dlssInstalled);
    // No SDL library beside the host or in the port's lib folder, but the loader finds it: the
    // Play page shows no warning.
    EXPECT_TRUE(g.dllDir.empty());
    EXPECT_TRUE(g.librariesFound);
    EXPECT_FALSE(g.frameGenFile);
}

// HdLevelsText takes three bit flags and counts the set bits as built levels: 5 (binary 101) gives
// 2 of 3, 2 gives 1 of 3, and 7 is complete.
TEST(UiFolder, HdTexts) {
    EXPECT_EQ(kv8ui::HdLevelsText(0),
              "not built (optional): made on this PC from your own game files");
    EXPECT_EQ(kv8ui::HdLevelsText(7), "built on this PC (menus and HUD, banners, text)");
    EXPECT_EQ(kv8ui::HdLevelsText(5), "partly built (2 of 3 levels, usable): Build makes the rest");
    EXPECT_EQ(kv8ui::HdLevelsText(2), "partly built (1 of 3 levels, usable): Build makes the rest");
    // The ETA rounds to whole minutes with halves up and a floor of one: 89 s gives a minute, 90 s
    // gives 2 and 150 s gives 3. From 3600 s it switches to hours, so 7500 s is 2 h 5 min.
    const std::pair<int, const char*> etas[] = {
        {0, "about a minute"},     {89, "about a minute"},    {90, "about 2 minutes"},
        {149, "about 2 minutes"},  {150, "about 3 minutes"},  {3599, "about 60 minutes"},
        {3600, "about 1 h 0 min"}, {7500, "about 2 h 5 min"},
    };
    for (const auto& [eta, text] : etas)
        EXPECT_EQ(kv8ui::HdEtaText(eta), text) << eta;
    // The percentage truncates, so 999 of 1000 gives 99. A total of 0 gives 0 for (0,0) but 500
    // for (5,0).
    EXPECT_EQ(kv8ui::DlssPercent(0, 0), 0);
    EXPECT_EQ(kv8ui::DlssPercent(5, 0), 500);
    EXPECT_EQ(kv8ui::DlssPercent(999, 1000), 99);
    EXPECT_EQ(kv8ui::DlssPercent(1000, 1000), 100);
}

// RemoveHdFiles deletes lowercase .dds files, .part files and kv8-hd-set.txt at the top level
// only, and returns how many it removed. Upper-case .DDS files, a folder named folder.dds and
// files in subfolders stay.
TEST(UiFolder, HdRemovalKeepsOtherFilesAndFolders) {
    TempDir dir;
    for (const char* name : {"a.dds", "b.part", "kv8-hd-set.txt", "c.png", "D.DDS", "sub/e.dds"})
        WriteFile(dir / name, "x");
    fs::create_directories(dir / "folder.dds");
    EXPECT_EQ(kv8ui::RemoveHdFiles(dir.path()), 3);
    for (const char* name : {"c.png", "D.DDS", "sub/e.dds", "folder.dds"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    for (const char* name : {"a.dds", "b.part", "kv8-hd-set.txt"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    // A missing folder removes nothing and returns 0.
    EXPECT_EQ(kv8ui::RemoveHdFiles(dir / "missing"), 0);
    // WriteCancelFile writes the single word "cancel".
    kv8ui::WriteCancelFile(dir / "x.cancel");
    EXPECT_EQ(ReadFile(dir / "x.cancel"), "cancel");
}

// ChoiceIndex matches keys exactly and case-sensitively, returning the given fallback otherwise.
// PictureFits rejects a size over kMaxPictureBytes, a width of 8193 and a width of 0. CountFiles
// counts files in every subfolder (5 here, not the folders a and a/b) and gives 0 for a missing
// path.
TEST(UiLook, ChoiceIndexAndPictureLimits) {
    const std::vector<kv8ui::Choice> choices = {{"off", "Off"}, {"taa", "TAA"}, {"dlaa", "DLAA"}};
    EXPECT_EQ(kv8ui::ChoiceIndex("taa", choices, -1), 1);
    EXPECT_EQ(kv8ui::ChoiceIndex("TAA", choices, -1), -1);
    EXPECT_EQ(kv8ui::ChoiceIndex("smaa", choices, 0), 0);
    EXPECT_TRUE(kv8ui::PictureFits(1000, 1920, 1080));
    EXPECT_FALSE(kv8ui::PictureFits(kv8ui::kMaxPictureBytes + 1, 10, 10));
    EXPECT_FALSE(kv8ui::PictureFits(1000, 8193, 10));
    EXPECT_FALSE(kv8ui::PictureFits(1000, 0, 10));
    TempDir dir;
    for (int i = 0; i < 5; ++i)
        WriteFile(dir / ("a/b/f" + std::to_string(i)), "x");
    EXPECT_EQ(kv8ui::CountFiles(dir.path()), 5u);
    EXPECT_EQ(kv8ui::CountFiles(dir / "missing"), 0u);
}

// A fake zenity on PATH: it logs its arguments and answers with a path, or
// ends with 1 (cancelled).
class UiPicker : public testing::Test {
protected:
    // The script writes each argument on its own line to FAKE_ZENITY_LOG and exits 1 when
    // FAKE_ZENITY_ANSWER is empty. Otherwise it prints the answer. Putting its folder first on
    // PATH makes it the zenity that is found.
    void SetUp() override {
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        WriteFile(dir_ / "bin/zenity",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_ZENITY_LOG\"\n"
                  "[ -n \"$FAKE_ZENITY_ANSWER\" ] || exit 1\n"
                  "printf '%s\\n' \"$FAKE_ZENITY_ANSWER\"\n");
        kv8test::MakeExecutable(dir_ / "bin/zenity");
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
        ::setenv("FAKE_ZENITY_LOG", (dir_ / "argv.txt").c_str(), 1);
    }
    // Any picker a test left open is closed before the environment variables are restored.
    void TearDown() override {
        kv8ui::ClosePicker();
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("FAKE_ZENITY_LOG");
        ::unsetenv("FAKE_ZENITY_ANSWER");
    }
    // Polls as the frames do until the picker has closed.
    bool Answer(const std::string& key, std::string& out) {
        // Up to 500 polls 10 ms apart, about 5 seconds.
        for (int i = 0; i < 500; ++i) {
            if (kv8ui::PickerAnswer(key, out))
                return true;
            // Once the picker has closed, one last ask catches an answer that arrived between the
            // two calls. A cancelled picker gives false.
            if (!kv8ui::PickerOpen())
                return kv8ui::PickerAnswer(key, out);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    TempDir dir_;
    // PATH as found at SetUp, or empty when it was unset, restored in TearDown.
    std::string oldPath_;
};

TEST_F(UiPicker, FolderAnswerArrivesOnALaterFrame) {
    ::setenv("FAKE_ZENITY_ANSWER", "/some/game folder", 1);
    kv8ui::OpenPicker("gamedir", "Choose the game folder (KVXX00001, with eboot.bin)",
                      kv8ui::PickKind::Folder);
    std::string out = "unchanged";
    // Answers are keyed: asking with another key gets nothing.
    EXPECT_FALSE(kv8ui::PickerAnswer("other", out));
    ASSERT_TRUE(Answer("gamedir", out));
    EXPECT_EQ(out, "/some/game folder");
    // The logged arguments show the order: --file-selection, the title as --title=..., then
    // --directory for a folder.
    EXPECT_EQ(ReadFile(dir_ / "argv.txt"),
              "--file-selection\n--title=Choose the game folder (KVXX00001, with eboot.bin)\n"
              "--directory\n");
    EXPECT_FALSE(kv8ui::PickerAnswer("gamedir", out)) << "an answer is given once";
}

TEST_F(UiPicker, ZipFilterAndCancel) {
    kv8ui::OpenPicker("zip", "Choose a mod (.zip)", kv8ui::PickKind::ZipFile);
    std::string out = "unchanged";
    // No answer is set, so the script exits 1 and the picker counts as cancelled.
    EXPECT_FALSE(Answer("zip", out));
    EXPECT_EQ(out, "unchanged") << "a cancelled picker changes nothing";
    EXPECT_EQ(ReadFile(dir_ / "argv.txt"),
              "--file-selection\n--title=Choose a mod (.zip)\n--file-filter=Mod archive (*.zip) | "
              "*.zip\n");
    // A title with shell characters stays one argument.
    ::setenv("FAKE_ZENITY_ANSWER", "/x", 1);
    kv8ui::OpenPicker("q", "a \"$(touch pwned)\" `b`", kv8ui::PickKind::Folder);
    ASSERT_TRUE(Answer("q", out));
    EXPECT_EQ(ReadFile(dir_ / "argv.txt"),
              "--file-selection\n--title=a \"$(touch pwned)\" `b`\n--directory\n");
    // The title reached the script as one unchanged argument, and no file named in its command
    // substitution was created in the working folder.
    EXPECT_FALSE(fs::exists("pwned"));
}

// Without zenity the picker is the built-in browser, drawn by the frame.
TEST(UiPickerBuiltIn, OpensTheBrowserWithoutZenity) {
    // PATH is pointed at a folder that does not exist, so no zenity is found, and the original is
    // restored at the end.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    // A headless ImGui context lets the browser draw whole frames without a window.
    kv8ui::CreateHeadlessContext(1280, 860);
    kv8ui::OpenPicker("k", "Choose the game folder", kv8ui::PickKind::Folder);
    EXPECT_TRUE(kv8ui::PickerOpen());
    // Full frames run so that DrawFolderBrowser creates its window, which the context then holds
    // under the name Choose##picker.
    for (int frame = 0; frame < 3; ++frame) {
        ImGui::NewFrame();
        ImGui::Begin("page");
        kv8ui::DrawFolderBrowser();
        ImGui::End();
        ImGui::Render();
    }
    EXPECT_NE(ImGui::FindWindowByName("Choose##picker"), nullptr);
    std::string out = "unchanged";
    // The browser gives no answer until a folder is chosen, so out is untouched.
    EXPECT_FALSE(kv8ui::PickerAnswer("k", out));
    EXPECT_EQ(out, "unchanged");
    // ClosePicker ends the browser without an answer.
    kv8ui::ClosePicker();
    EXPECT_FALSE(kv8ui::PickerOpen());
    ImGui::DestroyContext();
    ::setenv("PATH", oldPath.c_str(), 1);
}

} // namespace
