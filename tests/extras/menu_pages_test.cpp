// The menu's pages without a GPU: the DISPLAY, GAME, MODS and ADVANCED tabs, the native options
// page and the native game-menu cell, the pass log and the game option overrides.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <sys/mman.h>
#include <unistd.h>

#include "extras/vt_game.h"
#include "extras/vt_imgui_compat.h"
#include "extras/vt_passes.h"
#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_pages.h"
#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"
#include "launcher/core/mods.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/fs/atomic_file.h"
#include "video_core/renderer_vulkan/vk_rasterizer_services.h"

namespace {

using namespace VtOverlay;
namespace T = VtOverlay::Testing;
namespace fs = std::filesystem;

// ---- Fakes for the menu's services (test set-up only) ----

s64 g_now = 10'000'000'000;
// Call counts of the fake save, cancel and restart services; SetUp zeroes them so each test sees
// only its own calls.
int g_saves = 0;
int g_cancels = 0;
int g_restarts = 0;
// Set by FakeSave to whether SDL_QUIT was already queued when saving began, which lets the quit
// tests prove settings are saved before the quit event is posted.
bool g_quit_queued_at_save = false;
void* g_cells = nullptr; // fake patch-variable memory, null: no cells

// Time stands still at g_now until a test advances it, which makes the quit confirmation's
// time-out deterministic.
s64 FakeNow() {
    return g_now;
}
u64 FakeTsc() {
    return 0;
}
void FakeSave() {
    ++g_saves;
    g_quit_queued_at_save = SDL_HasEvent(SDL_QUIT) == SDL_TRUE;
}
void FakeCancel() {
    ++g_cancels;
}
void FakeRestart() {
    ++g_restarts;
}
// Returns the address offset bytes into the fake memory; with g_cells null every lookup gives
// null, and the menu then treats the patch as absent, as the UNAVAILABLE and no-patch tests show.
void* FakePatchVariable(u64 offset, u64) {
    return g_cells != nullptr ? static_cast<u8*>(g_cells) + offset : nullptr;
}
// Services that report no pad and no window and ignore glyph, texture and anisotropy changes, so
// the pages can be built without devices.
int NoPad(s32) {
    return -1;
}
int NoFirstPad() {
    return -1;
}
bool NoWindow(u32, int&, int&, float&) {
    return false;
}
void Ignore(int) {}
void IgnoreBool(bool) {}
void IgnoreLevel(s32) {}

class Pages : public ::testing::Test {
protected:
    // Settings are reset first so the startup copies below start from defaults; menu, native menu,
    // pass and service state are then cleared before the fakes are installed, and InstallPages and
    // InitHeadless run last, over the fake services.
    void SetUp() override {
        VtSettings::Reset();
        // Start as a host that has just started: nothing waits for a restart.
        VtSettings::Values& v = VtSettings::Get();
        // Copies the current hair AA and upscaler values into their startup fields so neither
        // reads as changed since start.
        v.startup_hair_aa = v.hair_aa.load();
        v.startup_upscaler = static_cast<s32>(v.upscaler.load());
        ASSERT_FALSE(RestartNeeded());
        T::Reset();
        T::ResetPages();
        VtNativeMenu::Reset();
        VtPasses::Testing::Reset();
        ResetServices();
        Services& s = GetServices();
        s.steady_ns = &FakeNow;
        s.tsc = &FakeTsc;
        s.save_settings = &FakeSave;
        s.pad_press_cancel = &FakeCancel;
        s.restart = &FakeRestart;
        s.patch_variable = &FakePatchVariable;
        s.pad_type = &NoPad;
        s.first_pad_type = &NoFirstPad;
        s.window_metrics = &NoWindow;
        s.set_glyph_set = &Ignore;
        s.set_hd_textures = &IgnoreBool;
        s.set_kv3r_textures = &IgnoreBool;
        s.set_anisotropy = &IgnoreLevel;
        g_now = 10'000'000'000;
        g_saves = g_cancels = g_restarts = 0;
        g_cells = nullptr;
        InstallPages();
        T::InitHeadless();
        // The SDL event queue lets the quit paths push SDL_QUIT and lets tests look for it; a quit
        // left over from an earlier test is flushed.
        SDL_Init(SDL_INIT_EVENTS);
        SDL_FlushEvent(SDL_QUIT);
    }
    void TearDown() override {
        // Clears every tab builder and the hooks so the next test starts with no leftover pages.
        for (int i = 0; i < kTabCount; ++i) {
            SetTabBuilder(i, nullptr);
        }
        GetHooks() = Hooks{};
        T::Reset();
        T::ResetPages();
        ResetServices();
        VtSettings::Reset();
        SDL_FlushEvent(SDL_QUIT);
    }
    static const Row* Find(const Rows& rows, const std::string& label) {
        for (const Row& row : rows) {
            if (row.label == label) {
                return &row;
            }
        }
        return nullptr;
    }
    /// A copy of a row of a fresh build (a row with an empty kind-less label when absent).
    static Row Pick(const Rows& rows, const std::string& label) {
        const Row* row = Find(rows, label);
        return row != nullptr ? *row : Row{};
    }
    static bool Has(const Rows& rows, const std::string& label) {
        return Find(rows, label) != nullptr;
    }
    // Feeds one synthetic key event to the menu and returns whether the menu consumed it.
    static bool Key(SDL_Keycode key, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.sym = key;
        return HandleEvent(e);
    }
    // A full press and release, then two rendered frames, so the press has taken effect by the
    // time the test checks state.
    static void Press(SDL_Keycode key) {
        Key(key, true);
        Key(key, false);
        Frame();
        Frame();
    }
    static void Frame() {
        // Renders with a null command buffer and image view at a 1920x1080 extent, which the
        // headless set-up lets run without a GPU.
        Render(vk::CommandBuffer{}, vk::ImageView{}, vk::Extent2D{1920, 1080});
    }
    // Vertex count of ImGui's background draw list, used to tell whether the native page drew
    // anything this frame.
    static int BackgroundVertices() {
        return ImGui::GetBackgroundDrawList()->VtxBuffer.Size;
    }
};

// ---- DISPLAY ----

TEST_F(Pages, DepthOfFieldShowsTheNearestStepAndStoresTheStrength) {
    VtSettings::Values& v = VtSettings::Get();
    // Pairs of stored strength and shown option index: 47 rounds to 5, 95 and 100 to 10, 250
    // clamps to 10, and 0 and 4 fall to 0, so the index is the strength in tenths rounded to the
    // nearest step.
    const std::pair<u32, s32> cases[] = {{47, 5}, {100, 10}, {250, 10}, {0, 0}, {4, 0}, {95, 10}};
    for (const auto& [strength, index] : cases) {
        v.dof_strength = strength;
        Rows rows = DisplayTab();
        const Row* row = Find(rows, "Depth of field");
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->index, index) << strength;
    }
    v.dof_strength = 47;
    Rows rows = DisplayTab();
    Row* row = const_cast<Row*>(Find(rows, "Depth of field"));
    testing::internal::CaptureStdout();
    // From 47 the row stands on the shown step 50, so one step right stores 60, not 57.
    Activate(*row, +1); // 50 -> 60
    EXPECT_EQ(v.dof_strength.load(), 60u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Menu: \"Depth of field\" -> 60%\n");
    EXPECT_TRUE(T::Dirty());
    // VtPasses reads the strength as a fraction, 60 as 0.6, and caps it at 1.0 even when 400 is
    // stored.
    EXPECT_FLOAT_EQ(VtPasses::DofStrength(), 0.6f);
    v.dof_strength = 400;
    EXPECT_FLOAT_EQ(VtPasses::DofStrength(), 1.0f);
}

TEST_F(Pages, DisplayTagsAndLocks) {
    VtSettings::Values& v = VtSettings::Get();
    // Cleared so that only the variables this test sets later can change the rows.
    unsetenv("VT_VBLANK_HZ");
    unsetenv("VT_FPS_LIMIT");
    unsetenv("KV8_FRAME_RATE_SETTING");
    // 16:9 output: "16:9" whatever the layout; 21:9 with a changed layout: RESTART.
    v.output_res = 2;
    v.hud_layout = 1;
    EXPECT_EQ(Pick(DisplayTab(), "HUD on wide screens").tag, "16:9");
    v.output_res = 3;
    EXPECT_EQ(Pick(DisplayTab(), "HUD on wide screens").tag, "RESTART");
    // Back at its startup value the layout needs no restart and the tag is empty.
    v.hud_layout = v.startup_hud_layout;
    EXPECT_EQ(Pick(DisplayTab(), "HUD on wide screens").tag, "");
    // Frame pacing without its block; HD textures without a set.
    const Rows rows = DisplayTab();
    EXPECT_EQ(Find(rows, "Frame pacing")->tag, "120 FPS ONLY");
    EXPECT_FALSE(Find(rows, "Frame pacing")->enabled);
    v.hd_textures = true;
    const Row hd = Pick(DisplayTab(), "HD textures");
    EXPECT_EQ(hd.tag, "BUILD IN LAUNCHER");
    EXPECT_FALSE(hd.enabled);
    // The row reads off while hd_textures is stored true, because no texture set has been built.
    EXPECT_FALSE(hd.get());
    // The frame rate set by a launch script.
    setenv("VT_VBLANK_HZ", "120", 1);
    const Row locked = Pick(DisplayTab(), "Frame rate");
    EXPECT_FALSE(locked.enabled);
    ASSERT_EQ(locked.options.size(), 1u);
    EXPECT_EQ(locked.options[0], "Set by the launch script");
    // KV8_FRAME_RATE_SETTING frees the row again, with all six choices, even while VT_VBLANK_HZ is
    // still set.
    setenv("KV8_FRAME_RATE_SETTING", "1", 1);
    const Row free_row = Pick(DisplayTab(), "Frame rate");
    EXPECT_TRUE(free_row.enabled);
    EXPECT_EQ(free_row.options.size(), 6u);
    unsetenv("VT_VBLANK_HZ");
    unsetenv("KV8_FRAME_RATE_SETTING");
    // Frame rate changed and changed back.
    v.frame_rate = 2;
    EXPECT_EQ(Pick(DisplayTab(), "Frame rate").tag, "RESTART");
    v.frame_rate = v.startup_frame_rate;
    EXPECT_EQ(Pick(DisplayTab(), "Frame rate").tag, "");
    // AA dependent rows.
    v.anti_aliasing = 2;
    EXPECT_TRUE(Pick(DisplayTab(), "TAA mode").enabled);
    v.anti_aliasing = 4;
    EXPECT_FALSE(Pick(DisplayTab(), "TAA mode").enabled);
    EXPECT_FALSE(Has(DisplayTab(), "DLSS model")); // no DLSS here
}

TEST_F(Pages, PassResetRowEmptiesTheListAndGoes) {
    // The reset row appears only while the user pass list is non-empty; activating it empties the
    // list, so the next build drops the row.
    EXPECT_FALSE(Has(DisplayTab(), "Turn all post-processing passes back on"));
    VtPasses::SetUserList("0x12ab");
    Rows rows = DisplayTab();
    Row* row = const_cast<Row*>(Find(rows, "Turn all post-processing passes back on"));
    ASSERT_NE(row, nullptr);
    Activate(*row, 0);
    EXPECT_EQ(VtPasses::UserList(), "");
    EXPECT_FALSE(Has(DisplayTab(), "Turn all post-processing passes back on"));
}

// ---- GAME ----

TEST_F(Pages, FieldOfViewSteps) {
    VtSettings::Values& v = VtSettings::Get();
    g_cells = nullptr;
    v.fov = 100;
    // With null cells the patch variable is missing, so the row is disabled and tagged
    // UNAVAILABLE.
    const Row unavailable = Pick(GameTab(), "Field of view");
    EXPECT_EQ(unavailable.tag, "UNAVAILABLE");
    EXPECT_FALSE(unavailable.enabled);
    // A buffer big enough for the offsets the menu reads, so patch-variable lookups succeed.
    std::vector<u8> cells(0x1125000);
    g_cells = cells.data();
    // Values snap to the nearest 5% step within 70..150: 72 shows 70%, 73 shows 75%, 160 clamps to
    // 150%, 60 to 70%, and 100 is marked as the game's value.
    const std::pair<u32, const char*> cases[] = {
        {72, "70%"}, {73, "75%"}, {100, "100% (game)"}, {160, "150%"}, {60, "70%"}};
    for (const auto& [fov, text] : cases) {
        v.fov = fov;
        Rows rows = GameTab();
        const Row* row = Find(rows, "Field of view");
        EXPECT_TRUE(row->enabled);
        EXPECT_EQ(row->options[static_cast<size_t>(row->index)], text) << fov;
    }
    Rows rows = GameTab();
    Activate(*const_cast<Row*>(Find(rows, "Field of view")), -1);
    EXPECT_EQ(v.fov.load(), 60u); // 60 shows 70, the first choice: left changes nothing
    v.fov = 100;
    rows = GameTab();
    // Right from 100 steps by 5, storing 105.
    Activate(*const_cast<Row*>(Find(rows, "Field of view")), +1);
    EXPECT_EQ(v.fov.load(), 105u);
}

TEST_F(Pages, QuitTakesTwoPressesWithinThreeSeconds) {
    // Activates every Action row of a fresh GameTab build, which includes the quit row.
    const auto press = [] {
        Rows rows = GameTab();
        for (Row& row : rows) {
            if (row.kind == Row::Action) {
                Activate(row, 0);
            }
        }
    };
    EXPECT_TRUE(Has(GameTab(), "Quit game"));
    press(); // arms
    ASSERT_TRUE(Has(GameTab(), "Press again to quit"));
    const Row armed = Pick(GameTab(), "Press again to quit");
    EXPECT_EQ(armed.tag, "CONFIRM");
    // 3.1 s after arming the confirmation has lapsed, so the row reverts and the next press only
    // arms again.
    g_now += 3'100'000'000;
    EXPECT_TRUE(Has(GameTab(), "Quit game")); // lapsed by itself
    press();                                  // re-arms only
    EXPECT_EQ(g_saves, 0);
    EXPECT_EQ(SDL_HasEvent(SDL_QUIT), SDL_FALSE);
    // 2.9 s after re-arming is inside the three-second window, so this press quits.
    g_now += 2'900'000'000;
    testing::internal::CaptureStdout();
    press(); // quits
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Menu: quit\n");
    EXPECT_EQ(g_saves, 1);
    // Settings are saved before SDL_QUIT is pushed: FakeSave found no quit event queued.
    EXPECT_FALSE(g_quit_queued_at_save);
    EXPECT_EQ(SDL_HasEvent(SDL_QUIT), SDL_TRUE);
}

TEST_F(Pages, AchievementNoticesRowWaitsForTheExtras) {
    EXPECT_FALSE(Has(GameTab(), "Achievement notices"));
    // Static so the pointer the source returns stays valid; the row appears only once a source is
    // set and shows the atomic's value.
    static std::atomic<bool> toasts{true};
    SetAchievementNoticesSource([] { return &toasts; });
    ASSERT_TRUE(Has(GameTab(), "Achievement notices"));
    EXPECT_TRUE(Pick(GameTab(), "Achievement notices").get());
    // Clears the source so later tests see no row.
    SetAchievementNoticesSource(nullptr);
}

// ---- ADVANCED ----

/// The developer switches write through a toggle file in this program (read once by the runtime,
/// so it is named before any test runs).
const std::string g_toggle_file = [] {
    // The process id keeps concurrent runs from sharing one file.
    const std::string path =
        testing::TempDir() + "/kv8_menu_toggles_" + std::to_string(getpid()) + ".txt";
    setenv("VT_TOGGLE_FILE", path.c_str(), 1);
    return path;
}();

TEST_F(Pages, AdvancedSwitchesWriteTheToggleFileAndTheWatcherTakesIt) {
    // Proves the runtime took its path from VT_TOGGLE_FILE as set by the initializer above.
    ASSERT_STREQ(runtime_toggle_file(), g_toggle_file.c_str());
    Rows rows = AdvancedTab();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Show developer switches...");
    Activate(rows[0], 0);
    rows = AdvancedTab();
    // Expanded: the hide row followed by twelve more rows.
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[0].label, "Hide developer switches");
    Row* draw = const_cast<Row*>(Find(rows, "Draw pipeline"));
    ASSERT_NE(draw, nullptr);
    EXPECT_TRUE(draw->get());
    // Saved so the expected file contents can be computed and the runtime's mask restored at the
    // end.
    const u64 before = runtime_disabled_optimizations.load();
    testing::internal::CaptureStdout();
    Activate(*draw, 0); // off
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Menu: optimization \"Draw pipeline\" -> off\n");
    std::ifstream in{g_toggle_file};
    unsigned long long mask = 0;
    in >> mask;
    // The menu writes the whole mask, with this switch's bit added, as a decimal number the stream
    // reads back, and leaves the settings clean.
    EXPECT_EQ(mask, before | (1ull << 37));
    EXPECT_FALSE(T::Dirty());
    // The row reads on until the runtime has reloaded the file.
    EXPECT_TRUE(Pick(AdvancedTab(), "Draw pipeline").get());
    ASSERT_TRUE(runtime_toggle_watcher_start_from_env());
    // Polls up to 400 times at 10 ms, about four seconds, for the watcher to load the file's mask.
    for (int i = 0; i < 400 && (runtime_disabled_optimizations.load() & (1ull << 37)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the watcher's own period
    }
    runtime_toggle_watcher_stop();
    EXPECT_NE(runtime_disabled_optimizations.load() & (1ull << 37), 0u);
    EXPECT_FALSE(Pick(AdvancedTab(), "Draw pipeline").get());
    // Restores the mask and removes the file so the switch does not stay off for later tests.
    runtime_disabled_optimizations.store(before);
    std::remove(g_toggle_file.c_str());
    // rows still holds the expanded build, whose first row hides the switches again.
    Activate(rows[0], 0);
    EXPECT_EQ(AdvancedTab().size(), 1u);
}

// ---- Native menu cell and page ----

TEST_F(Pages, NativeCellRequestsActOnce) {
    std::vector<u8> cells(0x1125000);
    g_cells = cells.data();
    // The cell the menu uses at this offset of the fake memory: byte 0 carries requests and byte 1
    // receives sound ids.
    u8* cell = cells.data() + 0x1121E00;
    testing::internal::CaptureStdout();
    // A request of 1 opens the menu at the next present, and the cell is cleared to mark it taken.
    cell[0] = 1;
    NotePresent();
    EXPECT_TRUE(T::MenuOpen());
    EXPECT_EQ(cell[0], 0);
    Key(SDLK_ESCAPE, true);
    Key(SDLK_ESCAPE, false);
    EXPECT_FALSE(T::MenuOpen());
    cell[0] = 1; // two requests before one present: the second finds the first taken
    cell[0] = 1;
    NotePresent();
    NotePresent();
    cell[0] = 7; // other values are cleared
    NotePresent();
    EXPECT_EQ(cell[0], 0);
    // Request 2 quits: settings saved once, then SDL_QUIT queued.
    cell[0] = 2;
    NotePresent();
    const std::string out = testing::internal::GetCapturedStdout();
    // The hook message is printed once, at the first present that finds the cell; the two Options
    // lines are the first request and the doubled one, which counts once, and value 7 prints
    // nothing.
    EXPECT_EQ(out, "Native menu: entries hooked (Options > GRAPHICS, main menu > QUIT GAME)\n"
                   "Native menu: Options > Graphics\n"
                   "Native menu: Options > Graphics\n"
                   "Native menu: Quit Game\n");
    EXPECT_EQ(g_saves, 1);
    EXPECT_FALSE(g_quit_queued_at_save);
    EXPECT_EQ(SDL_HasEvent(SDL_QUIT), SDL_TRUE);
    // PlaySound writes its id into byte 1 of the cell.
    VtNativeMenu::PlaySound(2);
    EXPECT_EQ(cell[1], 2);
}

TEST_F(Pages, NativeCellWithoutPatchDoesNothing) {
    testing::internal::CaptureStdout();
    // With null cells neither presents nor sounds act or print anything, not even the hook
    // message.
    NotePresent();
    VtNativeMenu::PlaySound(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(T::MenuOpen());
}

TEST_F(Pages, NativePageDelayWrapLeftOnAndApply) {
    std::vector<u8> cells(0x1125000);
    g_cells = cells.data();
    u8* cell = cells.data() + 0x1121E00;
    OpenNativePage();
    // After opening, the page draws nothing for 15 frames and first draws on the 16th.
    for (int i = 0; i < 15; ++i) {
        Frame();
        EXPECT_EQ(BackgroundVertices(), 0) << i;
    }
    Frame();
    EXPECT_GT(BackgroundVertices(), 0);
    // Up from the first row wraps to Apply; Down wraps back.
    const int rows = static_cast<int>(DisplayTab().size());
    (void)rows;
    EXPECT_EQ(T::NativeSelected(), 0); // "Fullscreen"
    // Up from row 0 wraps to Apply, which lies after more than five rows, and each move writes
    // sound 1 into byte 1.
    Press(SDLK_UP);
    const int apply = T::NativeSelected();
    EXPECT_GT(apply, 5);
    EXPECT_EQ(cell[1], 1);
    Press(SDLK_DOWN);
    EXPECT_EQ(T::NativeSelected(), 0);
    // Left turns "Fullscreen" on; left again changes nothing.
    VtSettings::Values& v = VtSettings::Get();
    v.fullscreen = false;
    cell[1] = 0;
    // Left on a toggle turns it on; a second left on an already-on toggle changes nothing and
    // plays no sound.
    Press(SDLK_LEFT);
    EXPECT_TRUE(v.fullscreen.load());
    EXPECT_EQ(cell[1], 1);
    cell[1] = 0;
    Press(SDLK_LEFT);
    EXPECT_EQ(cell[1], 0);
    // Right turns the toggle off.
    Press(SDLK_RIGHT);
    EXPECT_FALSE(v.fullscreen.load());
    // Restore Defaults then Apply: no restart needed, the page closes with the cancel presses.
    v.anti_aliasing = 2;
    v.dof_strength = 30;
    // Two ups from Apply reach Restore Defaults, which resets anti_aliasing to 0 and the DoF
    // strength to 100 and plays sound 2.
    Press(SDLK_UP);
    Press(SDLK_UP); // Restore Defaults
    Press(SDLK_RETURN);
    EXPECT_EQ(v.anti_aliasing.load(), 0u);
    EXPECT_EQ(v.dof_strength.load(), 100u);
    EXPECT_EQ(cell[1], 2);
    Press(SDLK_DOWN);
    // With no restart pending, Apply saves once, sends one cancel press and closes the menu
    // without restarting.
    Press(SDLK_RETURN);
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_EQ(g_cancels, 1);
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(g_restarts, 0);
    // With a restart needed, Apply saves and restarts.
    v.frame_rate = 3;
    OpenNativePage();
    for (int i = 0; i < 16; ++i) {
        Frame();
    }
    Press(SDLK_RETURN); // selection kept: Apply
    EXPECT_EQ(g_restarts, 1);
    EXPECT_EQ(g_saves, 2);
}

TEST_F(Pages, NativePageClickAreas) {
    OpenNativePage();
    for (int i = 0; i < 16; ++i) {
        Frame();
    }
    // A click is a mouse-down and mouse-up at one point, followed by two frames for the menu to
    // act.
    const auto click = [](int x, int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        HandleEvent(e);
        e.type = SDL_MOUSEBUTTONUP;
        HandleEvent(e);
        Frame();
        Frame();
    };
    // At 1920x1080 design units are pixels: setting row k spans y 213 + 48k to that + 44.
    VtSettings::Values& v = VtSettings::Get();
    v.fullscreen = true;
    click(1000, 235); // right of x 919 on a toggle: Off
    EXPECT_FALSE(v.fullscreen.load());
    click(700, 235); // left: On
    EXPECT_TRUE(v.fullscreen.load());
    click(1000, 213 + 96 + 22); // "HUD on wide screens": the second option's area
    EXPECT_EQ(v.hud_layout.load(), 1);
    click(1400, 213 + 48 + 22); // "Resolution" (9 options): right of the text's middle, +1
    EXPECT_EQ(v.output_res.load(), 1);
    EXPECT_EQ(T::NativeSelected(), 1);
    v.anti_aliasing = 2;
    // Row 12 starts at 213 + 48 * 12 = 789 and is Restore Defaults, which also returns output_res
    // to 0.
    click(300, 789 + 22); // the "Restore Defaults" action
    EXPECT_EQ(v.anti_aliasing.load(), 0u);
    EXPECT_EQ(v.output_res.load(), 0);
    click(800, 789 + 22); // right of the action rows: nothing
    EXPECT_TRUE(T::MenuOpen());
}

TEST_F(Pages, NativePageScrollsPastElevenRows) {
    OpenNativePage();
    for (int i = 0; i < 16; ++i) {
        Frame();
    }
    // Counts the rows the native page lists: every setting except actions, headers and the three
    // named rows.
    int settings = 0;
    for (const Row& row : DisplayTab()) {
        if (row.kind != Row::Action && row.kind != Row::Header &&
            row.label != "KV3 Remastered ground" && row.label != "AA debug view" &&
            row.label != "Show FPS") {
            ++settings;
        }
    }
    // More than 11 settings are needed for the page to scroll.
    ASSERT_GT(settings, 11);
    for (int i = 0; i < 11; ++i) {
        // Eleven downs select row 11; with rows 0..10 on screen the page scrolls by one, making
        // row 1 the first shown.
        Press(SDLK_DOWN);
    }
    EXPECT_EQ(T::NativeSelected(), 11);
    EXPECT_EQ(T::NativeFirstVisible(), 1);
    // Moving up within the shown rows does not scroll the page back.
    Press(SDLK_UP);
    Press(SDLK_UP);
    EXPECT_EQ(T::NativeFirstVisible(), 1); // row 9 still shown
}

// ---- MODS ----

class ModsPages : public Pages {
protected:
    // Each test gets its own user folder, named by process id, with an empty mods folder;
    // VT_GPU_USER_DIR points the menu and launcher code at it.
    void SetUp() override {
        Pages::SetUp();
        dir = fs::path{testing::TempDir()} / ("kv8_mods_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "user" / "mods");
        setenv("VT_GPU_USER_DIR", (dir / "user").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VT_GPU_USER_DIR");
        fs::remove_all(dir);
        Pages::TearDown();
    }
    // Creates a mod folder; with a description it also writes mod.json, so description must
    // already be a JSON value such as a quoted string.
    void Mod(const std::string& name, const std::string& description = "") {
        fs::create_directories(dir / "user" / "mods" / name);
        if (!description.empty()) {
            std::ofstream{dir / "user" / "mods" / name / "mod.json"} << R"({"description": )"
                                                                     << description << "}";
        }
    }
    void List(const std::string& text) {
        // Binary so the list text reaches the file byte for byte.
        std::ofstream{dir / "user" / "mods.json", std::ios::binary} << text;
    }
    std::string ListText() {
        return ReadWholeFile((dir / "user" / "mods.json").string());
    }
    Rows Reload() {
        // ResetMods drops cached mod state so ModsTab rescans the folder and list file.
        ResetMods();
        return ModsTab();
    }
    fs::path dir;
};

TEST_F(ModsPages, MissingFolderAndListFile) {
    fs::remove_all(dir / "user" / "mods");
    Rows rows = Reload();
    ASSERT_EQ(rows.size(), 1u);
    // Without a mods folder a single disabled placeholder row is shown.
    EXPECT_EQ(rows[0].label, "No mods installed");
    EXPECT_EQ(rows[0].tag, "SOON");
    EXPECT_FALSE(rows[0].enabled);
    fs::create_directories(dir / "user" / "mods" / "b");
    fs::create_directories(dir / "user" / "mods" / "a");
    rows = Reload();
    ASSERT_EQ(rows.size(), 3u);
    // Folders named in no list follow the master Use mods row sorted by name, each on by default.
    EXPECT_EQ(rows[0].label, "Use mods");
    EXPECT_EQ(rows[1].label, "a");
    EXPECT_EQ(rows[2].label, "b");
    EXPECT_TRUE(rows[1].get());
}

TEST_F(ModsPages, OrderNewFoldersMasterAndDescriptions) {
    Mod("c");
    Mod("a", R"("Better \"horses\".")");
    Mod("b");
    // order names c, an unknown x and c again: x is dropped, c kept once, and unlisted folders
    // follow by name, a then b; disabled holds b and the name order, which matches no folder.
    List(R"({"enabled":false,"disabled":["b","order"],"order":["c","x","c"]})");
    Rows rows = Reload();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].label, "c");
    EXPECT_EQ(rows[2].label, "a");
    EXPECT_EQ(rows[3].label, "b");
    EXPECT_FALSE(rows[0].get()); // compact "enabled":false reads off
    // With the master off, every mod row is greyed.
    EXPECT_FALSE(rows[1].enabled);
    EXPECT_FALSE(rows[3].get());
    // The description from mod.json is unescaped and followed by the restart notice.
    EXPECT_EQ(rows[2].help, "Better \"horses\". Applied when the game restarts.");
    // The master back on brings every mod's own state back, and the file is written whole.
    testing::internal::CaptureStdout();
    Activate(rows[0], 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Menu: mods changed (applied at the next start)\n");
    EXPECT_TRUE(T::ModsChanged());
    // The file is rewritten whole: every folder in display order, only b disabled, enabled true,
    // with two-space indentation.
    EXPECT_EQ(ListText(), "{\n  \"order\": [\n    \"c\",\n    \"a\",\n    \"b\"\n  ],\n"
                          "  \"disabled\": [\n    \"b\"\n  ],\n  \"enabled\": true\n}\n");
    // All on: an empty disabled list leaves an empty line.
    rows = ModsTab();
    ASSERT_EQ(rows[0].label, "Apply and restart the game"); // the change waits for a restart
    Activate(*const_cast<Row*>(Find(rows, "b")), 0);
    // Turning b back on leaves an empty disabled list, written with a blank line inside the
    // brackets.
    EXPECT_NE(ListText().find("\"disabled\": [\n\n  ]"), std::string::npos) << ListText();
    // Invalid JSON counts as missing.
    List("{\"enabled\": false, \"disabled\": [\"a\"");
    rows = Reload();
    EXPECT_TRUE(Pick(rows, "Use mods").get());
    EXPECT_TRUE(Pick(rows, "a").get());
}

TEST_F(ModsPages, UnwritableListKeepsTheSwitchesAndSaysSo) {
    Mod("a");
    Rows rows = Reload();
    const std::string before = ListText();
    // The rename over the old file fails (an injected fault: test set-up only).
    Kv8Fs::SetWriteFaultHook([](Kv8Fs::WriteStage stage, const std::string&) {
        return stage == Kv8Fs::WriteStage::Rename ? EACCES : 0;
    });
    testing::internal::CaptureStdout();
    // rows[1] is mod a; the failed rename prints an error instead of the change notice.
    Activate(rows[1], 0);
    const std::string out = testing::internal::GetCapturedStdout();
    Kv8Fs::SetWriteFaultHook(nullptr);
    EXPECT_NE(out.find("Menu: cannot write "), std::string::npos) << out;
    EXPECT_EQ(out.find("mods changed"), std::string::npos);
    EXPECT_FALSE(T::ModsChanged());
    EXPECT_FALSE(T::Mods()[0].enabled); // kept in memory
    EXPECT_EQ(ListText(), before);      // the old file untouched
    // No temporary file remains after the failed rename.
    EXPECT_FALSE(fs::exists(dir / "user" / "mods.json.tmp"));
}

TEST_F(ModsPages, NamesRoundTripThroughTheLauncherAndPython) {
    // Names with a quote, a backslash, a tab, UTF-8 text and ones spelled like JSON keys exercise
    // the writer's escaping.
    const std::vector<std::string> names = {"quote\"d",  "back\\slash",
                                            "tab\there", "caf\xc3\xa9 \xe6\x97\xa5",
                                            "order",     "\"enabled\": false"};
    for (const std::string& name : names) {
        Mod(name);
    }
    Rows rows = Reload();
    ASSERT_EQ(rows.size(), names.size() + 1);
    // Switch off the one with a quote and the one named like a key.
    for (Row& row : rows) {
        if (row.label == "quote\"d" || row.label == "order") {
            Activate(row, 0);
        }
    }
    const std::string written = ListText();
    // The launcher core reads the same state.
    kv8l::Paths paths;
    paths.data = dir;
    kv8l::ModLibrary library;
    // ScanMods reads the same mods.json the menu wrote.
    kv8l::ScanMods(library, paths, 0.0);
    EXPECT_TRUE(library.enabled);
    ASSERT_EQ(library.mods.size(), names.size());
    for (const kv8l::ModInfo& mod : library.mods) {
        EXPECT_EQ(mod.enabled, mod.id != "quote\"d" && mod.id != "order") << mod.id;
    }
    // Python's json module reads it, and its own dumps (indented and compact) read back here.
    const fs::path script = dir / "check.py";
    // The script checks the menu's file, then writes it back with the master off and only the
    // tab-named mod disabled, once indented and once compact.
    std::ofstream{script} << "import json, sys\n"
                             "p = sys.argv[1]\n"
                             "d = json.load(open(p, encoding='utf-8'))\n"
                             "assert d['enabled'] is True, d\n"
                             "assert sorted(d['disabled']) == sorted(['quote\"d', 'order']), d\n"
                             "assert len(d['order']) == 6, d\n"
                             "assert 'caf\\u00e9 \\u65e5' in d['order'], d\n"
                             "d['enabled'] = False\n"
                             "d['disabled'] = ['tab\\there']\n"
                             "json.dump(d, open(sys.argv[2], 'w'), indent=2)\n"
                             "json.dump(d, open(sys.argv[3], 'w'), separators=(',', ':'))\n";
    const fs::path indented = dir / "indented.json";
    const fs::path compact = dir / "compact.json";
    const std::string command = std::string{KV8_PYTHON} + " " + script.string() + " " +
                                (dir / "user" / "mods.json").string() + " " + indented.string() +
                                " " + compact.string();
    // A non-zero exit, such as a failed assert in the script, stops the test and shows the written
    // file.
    ASSERT_EQ(std::system(command.c_str()), 0) << written;
    for (const fs::path& file : {indented, compact}) {
        // Each Python form in turn replaces mods.json and is read by the menu: master off and only
        // the tab-named mod off.
        fs::copy_file(file, dir / "user" / "mods.json", fs::copy_options::overwrite_existing);
        rows = Reload();
        EXPECT_FALSE(Pick(rows, "Use mods").get()) << file;
        for (const Row& row : rows) {
            if (row.kind == Row::Toggle && row.label != "Use mods") {
                EXPECT_EQ(row.get(), row.label != "tab\there") << row.label;
            }
        }
    }
}

/// The mods' labels and switches of a build of the tab, in display order.
std::vector<std::pair<std::string, bool>> ModStates(const Rows& rows) {
    std::vector<std::pair<std::string, bool>> out;
    for (const Row& row : rows) {
        if (row.kind == Row::Toggle && row.label != "Use mods") {
            out.emplace_back(row.label, row.get());
        }
    }
    return out;
}

// The launcher's view of the same folder: each mod's id and switch in its order, with no config
// error reported.
std::vector<std::pair<std::string, bool>> LauncherStates(const fs::path& data) {
    kv8l::Paths paths;
    paths.data = data;
    kv8l::ModLibrary library;
    kv8l::ScanMods(library, paths, 0.0);
    EXPECT_EQ(library.config_error, "");
    std::vector<std::pair<std::string, bool>> out;
    for (const kv8l::ModInfo& mod : library.mods) {
        out.emplace_back(mod.id, mod.enabled);
    }
    return out;
}

TEST_F(ModsPages, ANameThatIsNotUtf8KeepsTheLaunchersAndTheMenusChoices) {
    const std::string sjis = "sjis_\x83\x82\x83\x68"; // Shift-JIS, as an archive from Japan gives
    for (const std::string& name : {std::string{"a"}, std::string{"b"}, std::string{"c"}, sjis}) {
        Mod(name);
    }
    // The launcher's Mods page: c moved to the top, a switched off.
    kv8l::Paths paths;
    paths.data = dir;
    kv8l::ModLibrary library;
    kv8l::ScanMods(library, paths, 0.0);
    ASSERT_EQ(library.mods.size(), 4u);
    // Rotates the first three mods so c comes before a and b, then turns a off; SaveModsConfig
    // writes that as the launcher would.
    std::rotate(library.mods.begin(), library.mods.begin() + 2, library.mods.begin() + 3);
    library.mods[1].enabled = false;
    ASSERT_TRUE(kv8l::SaveModsConfig(library, paths));

    // The menu shows the same, and turning b off keeps a off and the order.
    using States = std::vector<std::pair<std::string, bool>>;
    Rows rows = Reload();
    EXPECT_EQ(ModStates(rows), (States{{"c", true}, {"a", false}, {"b", true}, {sjis, true}}));
    Activate(*const_cast<Row*>(Find(rows, "b")), 0);
    EXPECT_EQ(ListText(), "{\n  \"order\": [\n    \"c\",\n    \"a\",\n    \"b\",\n"
                          "    \"sjis_\\udc83\\udc82\\udc83h\"\n  ],\n  \"disabled\": [\n"
                          "    \"a\",\n    \"b\"\n  ],\n  \"enabled\": true\n}\n");
    EXPECT_EQ(LauncherStates(dir), (States{{"c", true}, {"a", false}, {"b", false}, {sjis, true}}));

    // The Shift-JIS mod turned off in the menu is off for the launcher.
    rows = ModsTab();
    Activate(*const_cast<Row*>(Find(rows, sjis)), 0);
    EXPECT_EQ(LauncherStates(dir),
              (States{{"c", true}, {"a", false}, {"b", false}, {sjis, false}}));

    // Python's json module with the file system's surrogateescape names the same folders, and
    // what it writes back (every non-ASCII character escaped) reads the same on both sides.
    const fs::path script = dir / "check.py";
    std::ofstream{script} << "import json, os, sys\n"
                             "p, mods = sys.argv[1], sys.argv[2]\n"
                             "d = json.load(open(p, encoding='utf-8'))\n"
                             "order = [os.fsencode(n) for n in d['order']]\n"
                             "assert order == [b'c', b'a', b'b', b'sjis_\\x83\\x82\\x83h'], order\n"
                             "assert all(os.path.isdir(os.path.join(mods, n)) for n in "
                             "d['order']), d\n"
                             "d['disabled'] = [d['order'][3], 'c']\n"
                             "json.dump(d, open(p, 'w'), indent=2)\n";
    const std::string command = std::string{KV8_PYTHON} + " " + script.string() + " " +
                                (dir / "user" / "mods.json").string() + " " +
                                (dir / "user" / "mods").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << ListText();
    // Python disabled the Shift-JIS mod and c, and both the menu and the launcher now read that.
    const States python{{"c", false}, {"a", true}, {"b", true}, {sjis, false}};
    EXPECT_EQ(ModStates(Reload()), python);
    EXPECT_EQ(LauncherStates(dir), python);
}

TEST_F(ModsPages, EveryListableNameRoundTripsBetweenTheLauncherAndTheMenu) {
    // Invalid and cut UTF-8 sequences, control characters, quotes, backslashes and a name spelled
    // like an escape all have to survive both writers.
    const std::vector<std::string> names = {"sjis_\x83\x82\x83\x68",
                                            "\xff\xfe",
                                            "cut\xe3\x81",
                                            "\xed\xb2\x83",
                                            "q\"b\\",
                                            "tab\there",
                                            "ctl\x01\x08\x7f",
                                            "caf\xc3\xa9",
                                            "\xe6\x97\xa5\x83",
                                            "\\udc83",
                                            "\xc0\xaf",
                                            "plain"};
    for (const std::string& name : names) {
        Mod(name);
    }
    using States = std::vector<std::pair<std::string, bool>>;
    // The launcher writes a reversed order with every other mod off; the menu reads it.
    kv8l::Paths paths;
    paths.data = dir;
    kv8l::ModLibrary library;
    kv8l::ScanMods(library, paths, 0.0);
    ASSERT_EQ(library.mods.size(), names.size());
    std::reverse(library.mods.begin(), library.mods.end());
    // Every other mod of the reversed order, starting with the first, is turned off.
    for (size_t i = 0; i < library.mods.size(); i += 2) {
        library.mods[i].enabled = false;
    }
    ASSERT_TRUE(kv8l::SaveModsConfig(library, paths));
    States expected;
    for (const kv8l::ModInfo& mod : library.mods) {
        expected.emplace_back(mod.id, mod.enabled);
    }
    Rows rows = Reload();
    EXPECT_EQ(ModStates(rows), expected);
    // The menu turns every mod over; the launcher reads that.
    for (Row& row : rows) {
        if (row.kind == Row::Toggle && row.label != "Use mods") {
            Activate(row, 0);
        }
    }
    for (auto& [name, on] : expected) {
        on = !on;
    }
    // (The menu writes a backspace as \b where the launcher writes \u0008.)
    EXPECT_NE(ListText().find("\"ctl\\u0001\\b\x7f\""), std::string::npos) << ListText();
    EXPECT_EQ(LauncherStates(dir), expected);
    EXPECT_EQ(ModStates(Reload()), expected);
}

TEST_F(ModsPages, AListFileTheMenuCannotReadIsLeftAsItIs) {
    Mod("a");
    Mod("b");
    // Each text is one the menu cannot parse: an unclosed object, a top-level array, a bad escape
    // and two malformed numbers.
    for (const std::string broken :
         {"{\"order\": [\"b\", \"a\"], \"disabled\": [\"a\"]", "[\"a\"]", "{\"order\": [\"a\\x\"]}",
          "{\"order\": [\"b\", \"a\"], \"version\": 0x1f}",
          "{\"order\": [\"b\", \"a\"], \"version\": 1.}"}) {
        List(broken);
        testing::internal::CaptureStdout();
        Rows rows = Reload();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Menu: " + (dir / "user" / "mods.json").string() +
                           " cannot be read; it is left as it is and the mods' switches are not "
                           "saved until it is mended or removed\n");
        // The defaults are shown, greyed; no switch replaces the file.
        EXPECT_TRUE(Pick(rows, "a").get());
        EXPECT_FALSE(Pick(rows, "a").enabled);
        EXPECT_FALSE(Pick(rows, "Use mods").enabled);
        testing::internal::CaptureStdout();
        Activate(*const_cast<Row*>(Find(rows, "a")), 0);
        // Setting the master directly writes nothing either.
        Find(rows, "Use mods")->set(false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(ListText(), broken);
        EXPECT_FALSE(T::ModsChanged());
        // Read again while the menu runs: no second warning.
        Detail::S().mods_reload = true;
        testing::internal::CaptureStdout();
        ModsTab();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // Mended, it is read and written again.
    List("{\"disabled\": [\"a\"]}");
    Rows rows = Reload();
    EXPECT_FALSE(Pick(rows, "a").get());
    Activate(*const_cast<Row*>(Find(rows, "b")), 0);
    EXPECT_NE(ListText().find("\"disabled\": [\n    \"a\",\n    \"b\"\n  ]"), std::string::npos)
        << ListText();
}

// ---- Pass log ----

TEST_F(Pages, PassListParsesFourPieces) {
    // The list is split at commas: hex with or without 0x is kept lower-cased with a 0x prefix,
    // while the empty piece and zz are dropped.
    VtPasses::SetUserList("0xF614041E, 12ab,,zz");
    EXPECT_EQ(VtPasses::UserList(), "0xf614041e,0x12ab");
    EXPECT_TRUE(VtPasses::Disabled(0x12ab));
    EXPECT_TRUE(VtPasses::Disabled(VtPasses::kDofPass));
    EXPECT_FALSE(VtPasses::Disabled(0x99));
    VtPasses::SetUserList("");
    EXPECT_FALSE(VtPasses::Disabled(VtPasses::kDofPass));
    VtSettings::Get().no_dof = true;
    EXPECT_TRUE(VtPasses::Disabled(VtPasses::kDofPass));
    VtSettings::Get().no_dof = false;
    // Adding the same hash twice keeps a single entry.
    VtPasses::SetUserDisabled(0x5, true);
    VtPasses::SetUserDisabled(0x5, true);
    EXPECT_EQ(VtPasses::UserList(), "0x5");
    VtPasses::SetUserDisabled(0x5, false);
    EXPECT_FALSE(VtPasses::UserDisabled(0x5));
}

TEST_F(Pages, PassLogCountsCapsAndRollsEveryTwoSeconds) {
    // 300 notes of one pass collapse into one entry with count 300.
    const s64 t0 = 1'000'000'000'000;
    for (int i = 0; i < 300; ++i) {
        VtPasses::NoteAt(t0, 0xabc, 1920, 1080, 97, 2);
    }
    // With 0xabc already held, the table's 128 entries leave room for 127 of these 128 hashes.
    for (u64 h = 1; h <= 128; ++h) {
        VtPasses::NoteAt(t0 + 1'000'000'000, 0x1000 + h, 64, 64, 37, 1); // 127 fit, 1 dropped
    }
    // Nothing is published until a window closes.
    EXPECT_TRUE(VtPasses::LastFrame().empty());
    VtPasses::NoteAt(t0 + 2'000'000'000, 0xdef, 8, 8, 9, 1); // exactly 2 s: same window, full
    VtPasses::NoteAt(t0 + 2'000'000'001, 0x77, 8, 8, 9, 1);  // past 2 s: a new window
    const std::vector<VtPasses::Pass> last = VtPasses::LastFrame();
    // 128 entries: 0xabc first with 300, then 0x1001 to 0x107f, so neither 0x1080 nor 0xdef found
    // room.
    ASSERT_EQ(last.size(), 128u);
    EXPECT_EQ(last[0].hash, 0xabcu);
    EXPECT_EQ(last[0].count, 300u);
    EXPECT_EQ(last[127].hash, 0x1000u + 127);
    testing::internal::CaptureStdout();
    VtPasses::PrintLastFrame();
    const std::string out = testing::internal::GetCapturedStdout();
    // Only the first printed line is checked: hash, size, format name for 97, count, and mrt for
    // two targets.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Pass: 0xabc 1920x1080 RGBA16F x300 mrt\n");
    EXPECT_STREQ(VtPasses::FormatName(43), "RGBA8 sRGB");
    // The rasterizer's view: formats as Vulkan values, the same switches.
    VtPasses::Testing::Reset();
    Vulkan::PassHooks& hooks = VtPasses::Hooks();
    hooks.Note(0x55, 4, 4, vk::Format::eR8Unorm, 1);
    hooks.Note(0x56, 4, 4, vk::Format::eR8Unorm, 1);
    // The hooks stamp notes with the current steady time, so a note 3 s later closes their window.
    const s64 later = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count() +
                      3'000'000'000;
    VtPasses::NoteAt(later, 0x57, 1, 1, 9, 1); // closes the window noted above
    const std::vector<VtPasses::Pass> noted = VtPasses::LastFrame();
    ASSERT_EQ(noted.size(), 2u);
    // The hooks store the Vulkan format's numeric value, 9 for R8Unorm.
    EXPECT_EQ(noted[0].format, 9u);
    VtPasses::SetUserList("0x56");
    EXPECT_FALSE(hooks.Disabled(0x55));
    EXPECT_TRUE(hooks.Disabled(0x56));
    // Format codes without a name print as other.
    EXPECT_STREQ(VtPasses::FormatName(1), "other");
}

// ---- Game option overrides ----

class GameOptions : public ::testing::Test {
protected:
    // Size of the fake game image; every slot offset written below lies inside it.
    static constexpr u64 kImage = 0x94b000;
    void SetUp() override {
        VtSettings::Reset();
        VtGame::Testing::Reset();
        image.assign(kImage, 0);
        // Two anonymous pages stand in for game objects, and is_mapped reports only addresses
        // inside them as mapped.
        objects = static_cast<u8*>(
            mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        g_image = image.data();
        g_objects = objects;
        VtGame::Memory& m = VtGame::GetMemory();
        m.image_base = [] { return g_image; };
        m.image_size = [] { return static_cast<u64>(kImage); };
        // The end test is inclusive, so a range ending exactly at the last page's end counts as
        // mapped.
        m.is_mapped = [](u64 address, u64 length) {
            const auto start = reinterpret_cast<u64>(g_objects);
            return address >= start && address + length <= start + 0x2000;
        };
    }
    void TearDown() override {
        VtGame::Testing::Reset();
        munmap(objects, 0x2000);
        VtSettings::Reset();
    }
    // Writes the object's address as an 8-byte pointer into the image at offset, as a slot holding
    // it would.
    void Slot(u64 offset, const void* object) {
        const auto value = reinterpret_cast<u64>(object);
        std::memcpy(image.data() + offset, &value, 8);
    }
    // Static so the captureless lambdas in SetUp can reach the current buffers.
    static inline u8* g_image = nullptr;
    static inline u8* g_objects = nullptr;
    std::vector<u8> image;
    u8* objects = nullptr;
};

TEST_F(GameOptions, LateSlotForceRestoreSharedObjectAndSwap) {
    VtSettings::Values& v = VtSettings::Get();
    v.game_dof = false;
    v.game_camera_motion_blur = false;
    testing::internal::CaptureStdout();
    VtPasses::EndFrame(); // the recording thread's per-frame call: no objects yet
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    u8* dof = objects;
    u8* blur = objects + 0x1000;
    dof[0x87] = 1;
    blur[0x1b9] = 1;
    blur[0x1ba] = 1;
    Slot(0x94ac10, dof);
    Slot(0x94abd8, blur);
    testing::internal::CaptureStdout();
    // Applied twice but printed once: the first Apply forces the value off and records the game's
    // 1, and the second finds it already forced.
    VtGame::Apply();
    VtGame::Apply();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Game option dof: forced off (game value 1)\n"
              "Game option camera_motion_blur: forced off (game value 1)\n");
    EXPECT_EQ(dof[0x87], 0);
    EXPECT_EQ(blur[0x1b9], 0);
    EXPECT_EQ(blur[0x1ba], 1); // object motion blur is on: left alone
    // The game turns it back on: forced again next frame.
    dof[0x87] = 1;
    // While the setting is off, each Apply forces the value again.
    VtGame::Apply();
    EXPECT_EQ(dof[0x87], 0);
    // A new object while forced: forced too, and the first object's value restored into it.
    u8* dof2 = objects + 0x800;
    // The new object's 5 is not recorded; the value later restored stays the first object's 1.
    dof2[0x87] = 5;
    Slot(0x94ac10, dof2);
    VtGame::Apply();
    EXPECT_EQ(dof2[0x87], 0);
    v.game_dof = true;
    testing::internal::CaptureStdout();
    // With the setting back on, the recorded 1 is restored into the current object once and the
    // forced state ends.
    VtGame::Apply();
    VtGame::Apply();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Game option dof: game value 1 restored\n");
    EXPECT_EQ(dof2[0x87], 1);
    EXPECT_FALSE(VtGame::Testing::Forced(VtGame::Dof));
    EXPECT_TRUE(VtGame::Testing::Forced(VtGame::CameraMotionBlur));
}

TEST_F(GameOptions, UnmappedPointerCountsAsNull) {
    VtSettings::Get().game_dof = false;
    // An address outside both the mapped pages and the image is treated like a null slot: nothing
    // is forced or printed.
    Slot(0x94ac10, reinterpret_cast<void*>(0x7ff000001000ull));
    testing::internal::CaptureStdout();
    VtGame::Apply();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(VtGame::Testing::Forced(VtGame::Dof));
    // An object inside the game image is followed.
    Slot(0x94ac10, image.data() + 0x1000);
    image[0x1000 + 0x87] = 3;
    testing::internal::CaptureStdout();
    VtGame::Apply();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Game option dof: forced off (game value 3)\n");
    EXPECT_EQ(image[0x1000 + 0x87], 0);
}

} // namespace
