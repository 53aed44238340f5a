// The in-game menu without a GPU: synthetic SDL events through HandleEvent (pad types injected),
// headless ImGui frames for rows, navigation and layout, opening, closing and saving, and the
// per-present hub writing into patch-variable cells reserved by the patch tool.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <sys/mman.h>
#include <unistd.h>

#include "extras/vt_imgui_compat.h"
#include "extras/vtport_overlay.h"
#include "gpu/shim/settings/vt_settings.h"
#include "runtime/loader.h"
#include "runtime/patch/patch.h"

namespace {

using namespace VtOverlay;
namespace T = VtOverlay::Testing;

// ---- Fakes for the menu's services (test set-up only) ----

s64 g_now = 10'000'000'000; // 10 s
u64 g_tsc_hz = 3'000'000'000;
int g_saves = 0;
int g_cancels = 0;
std::map<s32, int> g_pad_types;
int g_first_pad = -1;
bool g_window = false;
int g_window_w = 0, g_window_h = 0;
float g_density = 1.0f;
int g_glyph_set = -1;
bool g_hd = false, g_kv3r = false;
s32 g_aniso = -1;

s64 FakeNow() {
    return g_now;
}
u64 FakeTsc() {
    return static_cast<u64>(static_cast<double>(g_now) * static_cast<double>(g_tsc_hz) / 1e9);
}
void FakeSave() {
    ++g_saves;
}
void FakeCancel() {
    ++g_cancels;
}
void FakeRestart() {}
int FakePadType(s32 id) {
    const auto it = g_pad_types.find(id);
    return it != g_pad_types.end() ? it->second : -1;
}
int FakeFirstPad() {
    return g_first_pad;
}
bool FakeWindow(u32, int& w, int& h, float& density) {
    w = g_window_w;
    h = g_window_h;
    density = g_density;
    return g_window;
}
void FakeGlyphs(int set) {
    g_glyph_set = set;
}
void FakeHd(bool on) {
    g_hd = on;
}
void FakeKv3r(bool on) {
    g_kv3r = on;
}
void FakeAniso(s32 level) {
    g_aniso = level;
}

// ---- A fixture tab ----

std::atomic<bool> g_toggle{false};
std::atomic<s32> g_choice{0};
std::vector<std::string> g_labels;
int g_steps = 0;

Rows FixtureRows() {
    Rows rows;
    for (const std::string& label : g_labels) {
        if (label.starts_with("#")) {
            rows.push_back(MakeHeader(label.substr(1)));
        } else if (label == "Toggle") {
            rows.push_back(Toggle("Toggle", g_toggle, "A toggle."));
        } else if (label == "Choice") {
            rows.push_back(Choice("Choice", {"One", "Two", "Three", "Four"}, g_choice, "Pick."));
        } else {
            rows.push_back(Action(label, "", [] { ++g_steps; }));
        }
    }
    return rows;
}

class Menu : public ::testing::Test {
protected:
    void SetUp() override {
        VtSettings::Reset();
        T::Reset();
        ResetServices();
        Services& s = GetServices();
        s.steady_ns = &FakeNow;
        s.tsc = &FakeTsc;
        s.save_settings = &FakeSave;
        s.pad_press_cancel = &FakeCancel;
        s.restart = &FakeRestart;
        s.pad_type = &FakePadType;
        s.first_pad_type = &FakeFirstPad;
        s.window_metrics = &FakeWindow;
        s.set_glyph_set = &FakeGlyphs;
        s.set_hd_textures = &FakeHd;
        s.set_kv3r_textures = &FakeKv3r;
        s.set_anisotropy = &FakeAniso;
        g_now = 10'000'000'000;
        g_saves = g_cancels = g_steps = 0;
        g_pad_types.clear();
        g_first_pad = -1;
        g_window = false;
        g_toggle = false;
        g_choice = 0;
        g_labels = {"#Picture", "Toggle", "Choice", "Action A", "#More", "Action B"};
        SetTabBuilder(0, &FixtureRows);
        T::InitHeadless();
    }
    void TearDown() override {
        SetTabBuilder(0, nullptr);
        T::Reset();
        ResetServices();
        VtSettings::Reset();
    }

    static bool Key(SDL_Keycode key, bool down = true, int repeat = 0, u16 mod = 0) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.keysym.sym = key;
        e.key.repeat = static_cast<u8>(repeat);
        e.key.keysym.mod = mod;
        return HandleEvent(e);
    }
    static bool Tap(SDL_Keycode key) {
        return Key(key, true) && Key(key, false);
    }
    /// A tap, the frame that sees it and the frame that sees the key up again.
    static void Press(SDL_Keycode key) {
        Tap(key);
        Frame();
        Frame();
    }
    static bool Pad(int button, bool down, s32 which = 7) {
        SDL_Event e{};
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = which;
        e.cbutton.button = static_cast<u8>(button);
        return HandleEvent(e);
    }
    static bool Axis(int axis, s16 value) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.axis = static_cast<u8>(axis);
        e.caxis.value = value;
        return HandleEvent(e);
    }
    static void Frame(u32 w = 1920, u32 h = 1080) {
        Render(vk::CommandBuffer{}, vk::ImageView{}, vk::Extent2D{w, h});
    }
    static bool Down(int key) {
        return ImGui::GetIO().KeysDown[key];
    }
};

// ---- Lifecycle and input ----

TEST_F(Menu, InsertHeldTogglesOnceAndEscapeClosesOnlyAnOpenMenu) {
    EXPECT_FALSE(Key(SDLK_ESCAPE)); // closed: Escape reaches the game
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_TRUE(Key(SDLK_INSERT)); // opens
    EXPECT_TRUE(T::MenuOpen());
    EXPECT_TRUE(CapturesInput());
    EXPECT_TRUE(Key(SDLK_INSERT, true, 1)); // a repeat is consumed while open, changes nothing
    EXPECT_TRUE(T::MenuOpen());
    EXPECT_TRUE(Key(SDLK_INSERT, false));
    EXPECT_TRUE(Key(SDLK_INSERT)); // a new press closes
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_FALSE(Key(SDLK_INSERT, true, 1)); // repeats reach the game while closed
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_TRUE(Key(SDLK_INSERT));
    EXPECT_TRUE(Key(SDLK_ESCAPE)); // open: Escape closes and is consumed
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_FALSE(CapturesInput());
    EXPECT_EQ(g_saves, 0); // nothing changed, nothing written
}

TEST_F(Menu, StickButtonsTogetherToggleAndTheFirstReachesTheGame) {
    EXPECT_FALSE(Pad(SDL_CONTROLLER_BUTTON_LEFTSTICK, true)); // L3 reaches the game
    EXPECT_TRUE(Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true)); // R3 with L3 held opens
    EXPECT_TRUE(T::MenuOpen());
    EXPECT_TRUE(Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false)); // consumed while open
    EXPECT_TRUE(Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true));  // L3 still held: closes
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_FALSE(Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK, false));
    EXPECT_FALSE(Pad(SDL_CONTROLLER_BUTTON_LEFTSTICK, false));
    EXPECT_FALSE(Pad(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true)); // alone: reaches the game
    EXPECT_FALSE(T::MenuOpen());
}

TEST_F(Menu, PadTypesSetTheInputAndGlyphFamilies) {
    struct Case {
        int type;
        int device;
        int pad;
    };
    const Case cases[] = {
        {SDL_CONTROLLER_TYPE_PS3, 1, 0},
        {SDL_CONTROLLER_TYPE_PS4, 1, 0},
        {SDL_CONTROLLER_TYPE_PS5, 1, 3},
        {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, 3, 2},
        {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT, 3, 2},
        {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR, 3, 2},
        {SDL_CONTROLLER_TYPE_XBOXONE, 2, 1},
        {-1, 2, 1}, // no pad object for the id
    };
    for (const Case& c : cases) {
        g_pad_types.clear();
        if (c.type >= 0) {
            g_pad_types[7] = c.type;
        }
        // Closed: the press reaches the game but the families follow it.
        EXPECT_FALSE(Pad(SDL_CONTROLLER_BUTTON_A, true)) << c.type;
        EXPECT_FALSE(Pad(SDL_CONTROLLER_BUTTON_A, false));
        EXPECT_EQ(T::LastDevice(), c.device) << c.type;
        EXPECT_EQ(T::LastPad(), c.pad) << c.type;
        NotePresent();
        EXPECT_EQ(g_glyph_set, c.pad) << c.type;
    }
    // A setting other than "auto" decides the glyph set; a key press makes the device keyboard.
    VtSettings::Get().button_icons = 3; // switch
    NotePresent();
    EXPECT_EQ(g_glyph_set, 2);
    EXPECT_TRUE(Key(SDLK_INSERT));
    EXPECT_EQ(T::LastDevice(), 0);
}

TEST_F(Menu, GlyphSetFollowsTheFirstConnectedPadUntilOneIsPressed) {
    g_first_pad = SDL_CONTROLLER_TYPE_PS5;
    NotePresent();
    EXPECT_EQ(g_glyph_set, 3);
    g_first_pad = -1;
    NotePresent();
    EXPECT_EQ(g_glyph_set, 0);
}

TEST_F(Menu, LeftStickActsAsADpadWithHysteresis) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    struct Step {
        s16 value;
        bool right;
    };
    const Step steps[] = {{15000, false}, {21000, true}, {13000, true}, {12000, false}};
    for (const Step& s : steps) {
        EXPECT_TRUE(Axis(SDL_CONTROLLER_AXIS_LEFTX, s.value));
        Frame();
        EXPECT_EQ(Down(VtImGui::PadDpadRight), s.right) << s.value;
        EXPECT_FALSE(Down(VtImGui::PadDpadLeft));
    }
    EXPECT_TRUE(Axis(SDL_CONTROLLER_AXIS_LEFTY, -21000));
    Frame();
    EXPECT_TRUE(Down(VtImGui::PadDpadUp));
    EXPECT_TRUE(Axis(SDL_CONTROLLER_AXIS_RIGHTX, 30000)); // other axes: consumed, ignored
    // Closed: the stick reaches the game.
    ASSERT_TRUE(Key(SDLK_INSERT));
    EXPECT_FALSE(Axis(SDL_CONTROLLER_AXIS_LEFTX, 30000));
}

TEST_F(Menu, ATapWithinOneFrameStillCounts) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    EXPECT_EQ(T::Selected(0), 1); // the first row is a header: Toggle is selected
    EXPECT_TRUE(Tap(SDLK_DOWN));  // down and up before the next frame
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Choice");
    EXPECT_TRUE(Pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true));
    EXPECT_TRUE(Pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN, false));
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Action A");
    Frame(); // nothing pressed: stays
    EXPECT_EQ(T::SelectedLabel(0), "Action A");
}

TEST_F(Menu, NavigationSkipsHeadersAndStopsAtTheEnds) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    const char* expected_down[] = {"Choice", "Action A", "Action B", "Action B"};
    for (const char* label : expected_down) {
        Press(SDLK_DOWN);
        EXPECT_EQ(T::SelectedLabel(0), label);
    }
    const char* expected_up[] = {"Action A", "Choice", "Toggle", "Toggle"};
    for (const char* label : expected_up) {
        Press(SDLK_UP);
        EXPECT_EQ(T::SelectedLabel(0), label);
    }
}

TEST_F(Menu, SelectionFollowsItsLabelAcrossRebuilds) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    Tap(SDLK_DOWN);
    Tap(SDLK_DOWN); // both taps land in one frame: one step
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Choice");
    g_labels.insert(g_labels.begin() + 1, "New row");
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Choice");
    EXPECT_EQ(T::Selected(0), 3);
    // The label disappears: the index is kept (clamped), moving past a header.
    g_labels = {"#A", "Toggle", "Action X", "#B", "Action Y"};
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Action Y");
    g_labels = {"#A", "Toggle", "Action X"};
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Action X");
}

TEST_F(Menu, KeysChangeTheSelectedRowAndClosingSavesOnce) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    EXPECT_TRUE(Tap(SDLK_RIGHT)); // toggle: right turns it on
    Frame();
    Frame();
    EXPECT_TRUE(g_toggle.load());
    EXPECT_TRUE(T::Dirty());
    Press(SDLK_RIGHT); // already on: no change
    EXPECT_TRUE(g_toggle.load());
    Press(SDLK_LEFT);
    EXPECT_FALSE(g_toggle.load());
    Press(SDLK_DOWN);
    Press(SDLK_RETURN); // choice: activate moves right
    EXPECT_EQ(g_choice.load(), 1);
    Press(SDLK_DOWN);
    Press(SDLK_SPACE); // action
    EXPECT_EQ(g_steps, 1);
    EXPECT_TRUE(Key(SDLK_ESCAPE));
    EXPECT_EQ(g_saves, 1);
    EXPECT_FALSE(T::Dirty());
    EXPECT_TRUE(Key(SDLK_INSERT));
    EXPECT_TRUE(Key(SDLK_ESCAPE));
    EXPECT_EQ(g_saves, 1); // unchanged: nothing written
}

TEST_F(Menu, HeldKeysRepeatAfterTheDelay) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    g_labels = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"};
    Frame();
    EXPECT_TRUE(Key(SDLK_DOWN)); // held from here, frames of 1/60 s
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "A2");
    for (int i = 0; i < 16; ++i) { // 0.267 s: below the 0.275 s delay
        Frame();
    }
    EXPECT_EQ(T::SelectedLabel(0), "A2");
    Frame(); // 0.283 s: the first repeat
    EXPECT_EQ(T::SelectedLabel(0), "A3");
    Frame();
    Frame(); // 0.317 s: not yet 0.05 s later
    EXPECT_EQ(T::SelectedLabel(0), "A3");
    Frame(); // 0.333 s
    EXPECT_EQ(T::SelectedLabel(0), "A4");
    Key(SDLK_DOWN, false);
}

TEST_F(Menu, TheSelectionStaysInsideTheListAreaAndTheWheelMoves) {
    g_labels.clear();
    for (int i = 0; i < 20; ++i) {
        g_labels.push_back("Row " + std::to_string(i));
    }
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    for (int i = 0; i < 15; ++i) {
        Press(SDLK_DOWN);
    }
    EXPECT_EQ(T::SelectedLabel(0), "Row 15");
    // At 1920x1080 the list runs from y 256 to 856 (600 pixels) and rows are 52 high: the
    // 16th row ends at 832, 232 below the area's height.
    EXPECT_FLOAT_EQ(T::Scroll(0), 232.0f);
    for (int i = 0; i < 15; ++i) {
        Press(SDLK_UP);
    }
    EXPECT_FLOAT_EQ(T::Scroll(0), 0.0f);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 1500;
    motion.motion.y = 700; // over the list, on row 8
    EXPECT_TRUE(HandleEvent(motion));
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Row 8"); // the mouse moved over it
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.preciseY = -1.0f;
    EXPECT_TRUE(HandleEvent(wheel));
    Frame();
    EXPECT_EQ(T::SelectedLabel(0), "Row 9");
}

TEST_F(Menu, ClicksActivateRowsAndTabs) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    auto click = [](int x, int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = x;
        e.button.y = y;
        EXPECT_TRUE(HandleEvent(e));
        e.type = SDL_MOUSEBUTTONUP;
        EXPECT_TRUE(HandleEvent(e)); // down and up within one frame
        Frame();
        Frame();
    };
    // At 1920x1080 the list starts at y 256: a 44-pixel header, then 52-pixel rows.
    click(1500, 256 + 44 + 26); // the toggle
    EXPECT_TRUE(g_toggle.load());
    EXPECT_EQ(T::SelectedLabel(0), "Toggle");
    click(1100, 256 + 44 + 52 + 26); // the choice, away from its left arrow: right
    EXPECT_EQ(g_choice.load(), 1);
    EXPECT_EQ(T::SelectedLabel(0), "Choice");
    SDL_Event middle{};
    middle.type = SDL_MOUSEBUTTONDOWN;
    middle.button.button = 4; // other buttons are only consumed
    EXPECT_TRUE(HandleEvent(middle));
}

TEST_F(Menu, AClickFollowedAtOnceByAMoveCountsWhereItHappened) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    auto mouse = [](Uint32 type, int x, int y) {
        SDL_Event e{};
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        if (type == SDL_MOUSEMOTION) {
            e.motion.x = x;
            e.motion.y = y;
        } else {
            e.button.x = x;
            e.button.y = y;
        }
        EXPECT_TRUE(HandleEvent(e));
    };
    const int toggle = 256 + 44 + 26;
    mouse(SDL_MOUSEMOTION, 1500, toggle);
    Frame();
    // Press, release and a move to another row, all before one frame.
    mouse(SDL_MOUSEBUTTONDOWN, 1500, toggle);
    mouse(SDL_MOUSEBUTTONUP, 1500, toggle);
    mouse(SDL_MOUSEMOTION, 1500, 700);
    for (int i = 0; i < 4; ++i) {
        Frame();
    }
    EXPECT_TRUE(g_toggle.load());
    EXPECT_EQ(g_choice.load(), 0);
    // The press in one frame, the release and the move before the next.
    mouse(SDL_MOUSEMOTION, 1500, toggle);
    Frame();
    mouse(SDL_MOUSEBUTTONDOWN, 1500, toggle);
    Frame();
    mouse(SDL_MOUSEBUTTONUP, 1500, toggle);
    mouse(SDL_MOUSEMOTION, 1500, 700);
    for (int i = 0; i < 3; ++i) {
        Frame();
    }
    EXPECT_FALSE(g_toggle.load());
    EXPECT_EQ(g_choice.load(), 0);
}

TEST_F(Menu, TabsWrapAndCircleCloses) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame();
    EXPECT_TRUE(Pad(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true));
    Frame();
    EXPECT_EQ(T::CurrentTab(), 7);
    EXPECT_TRUE(Pad(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false));
    Frame(); // held, no repeat
    EXPECT_EQ(T::CurrentTab(), 7);
    Pad(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    Pad(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
    Frame();
    EXPECT_EQ(T::CurrentTab(), 0);
    Tap(SDLK_TAB);
    Frame();
    EXPECT_EQ(T::CurrentTab(), 1);
    Tap(SDLK_q);
    Frame();
    EXPECT_EQ(T::CurrentTab(), 0);
    Pad(SDL_CONTROLLER_BUTTON_B, true);
    Frame();
    EXPECT_FALSE(T::MenuOpen());
    EXPECT_EQ(g_cancels, 0); // not the native page
    EXPECT_EQ(T::NativeClosingUntil(), 0.0);
}

TEST_F(Menu, MousePositionIsScaledToThePresentedImage) {
    f32 x = 100, y = 50;
    T::MousePos(1, x, y); // no window: unchanged
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    g_window = true;
    g_window_w = 1280;
    g_window_h = 720;
    g_density = 2.0f;
    T::MousePos(1, x, y); // no frame drawn yet: density only
    EXPECT_FLOAT_EQ(x, 200);
    EXPECT_FLOAT_EQ(y, 100);
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame(1920, 1080);
    x = 100, y = 50;
    T::MousePos(1, x, y);
    EXPECT_FLOAT_EQ(x, 300);
    EXPECT_FLOAT_EQ(y, 150);
    g_density = 0.0f; // not positive: 1
    x = 100, y = 50;
    T::MousePos(1, x, y);
    EXPECT_FLOAT_EQ(x, 150);
    EXPECT_FLOAT_EQ(y, 75);
    g_window_w = 0; // no pixel size: unchanged
    x = 100, y = 50;
    T::MousePos(1, x, y);
    EXPECT_EQ(x, 100);
}

TEST_F(Menu, ClosedMenuConsumesNothingButItsOwnKeys) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    EXPECT_FALSE(HandleEvent(e));
    e.type = SDL_TEXTINPUT;
    std::strcpy(e.text.text, "a");
    EXPECT_FALSE(HandleEvent(e));
    e.type = SDL_MOUSEWHEEL;
    EXPECT_FALSE(HandleEvent(e));
    EXPECT_FALSE(Key(SDLK_a));
    ASSERT_TRUE(Key(SDLK_INSERT));
    e.type = SDL_TEXTINPUT;
    EXPECT_TRUE(HandleEvent(e));
    EXPECT_TRUE(Key(SDLK_a)); // not passed on, still consumed
    e.type = SDL_QUIT;
    EXPECT_FALSE(HandleEvent(e));
}

TEST_F(Menu, UninitialisedMenuIsInert) {
    T::Reset(); // no context
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLK_INSERT;
    EXPECT_FALSE(HandleEvent(e));
    EXPECT_FALSE(Visible());
    OpenNativePage(); // would capture the input for good
    EXPECT_FALSE(CapturesInput());
    Frame();
}

TEST_F(Menu, NativePageClosingCancelsAndSavesThenThrottles) {
    OpenNativePage();
    EXPECT_TRUE(CapturesInput());
    Frame();
    MarkDirty();
    EXPECT_TRUE(Key(SDLK_ESCAPE));
    EXPECT_EQ(g_cancels, 1);
    EXPECT_EQ(g_saves, 1); // closing with a change writes at once
    EXPECT_GT(T::NativeClosingUntil(), 0.0);
    EXPECT_TRUE(Visible()); // still drawn while fading
    MarkDirty();            // changed while the page fades
    g_now += 200'000'000;
    Frame();
    EXPECT_EQ(g_saves, 1); // within 0.5 s of the last save
    g_now += 400'000'000;
    Frame();
    EXPECT_EQ(g_saves, 2);
    g_now += 600'000'000;
    Frame();
    EXPECT_EQ(g_saves, 2); // once
}

TEST_F(Menu, ButtonHintsFollowTheSettingAndTheLastDevice) {
    VtSettings::Get().show_fps = true;
    Frame(); // a frame sets up the draw lists' shared data
    VtSettings::Get().show_fps = false;
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    list.PushTextureID(ImGui::GetIO().Fonts->TexID);
    const f32 s = 1.0f, r = 13.0f;
    VtSettings::Values& v = VtSettings::Get();
    v.button_icons = 1; // PlayStation: a circle for the face buttons
    EXPECT_FLOAT_EQ(Glyph(&list, ImVec2(0, 50), s, Button::Change), 2 * r);
    EXPECT_FLOAT_EQ(Glyph(&list, ImVec2(0, 50), s, Button::Close), 2 * r);
    const f32 l1 = Glyph(&list, ImVec2(0, 50), s, Button::PreviousTab);
    v.button_icons = 2; // Xbox: "LB" is wider than "L1"? Both are text plus 16
    const f32 lb = Glyph(&list, ImVec2(0, 50), s, Button::PreviousTab);
    EXPECT_GT(l1, 16.0f);
    EXPECT_GT(lb, 16.0f);
    v.button_icons = 0; // auto: the keyboard after a key press
    const f32 enter = Glyph(&list, ImVec2(0, 50), s, Button::Change);
    const f32 p = Glyph(&list, ImVec2(0, 50), s, Button::Preview);
    EXPECT_GT(enter, 2 * r); // "Enter" is wider than the key cap's minimum
    EXPECT_FLOAT_EQ(p, 2 * r);
    g_pad_types[7] = SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO;
    Pad(SDL_CONTROLLER_BUTTON_A, true);
    Pad(SDL_CONTROLLER_BUTTON_A, false);
    EXPECT_FLOAT_EQ(Glyph(&list, ImVec2(0, 50), s, Button::Change), 2 * r);
    const f32 nintendo_l = Glyph(&list, ImVec2(0, 50), s, Button::PreviousTab);
    EXPECT_LT(nintendo_l, lb); // "L" against "LB"
    EXPECT_GT(list.VtxBuffer.Size, 0);
}

// ---- Rows ----

TEST(MenuRows, ChoiceActivateNextAllowedAndSteppers) {
    std::atomic<s32> value{3};
    Row row = Choice("Size", {"A", "B", "C", "D"}, value, "");
    EXPECT_EQ(row.index, 3);
    Activate(row, +1); // last: right does nothing
    EXPECT_EQ(value.load(), 3);
    Activate(row, 0); // activate wraps to the first allowed
    EXPECT_EQ(value.load(), 0);
    EXPECT_EQ(row.index, 0);
    Activate(row, -1); // first: left does nothing
    EXPECT_EQ(value.load(), 0);
    row.allowed = [](s32 i) { return i != 1; };
    EXPECT_EQ(NextAllowed(row, 0, +1), 2);
    EXPECT_EQ(NextAllowed(row, 2, -1), 0);
    EXPECT_EQ(NextAllowed(row, 3, +1), -1);
    Activate(row, +1); // jumps over the rejected option
    EXPECT_EQ(value.load(), 2);
    row.allowed = [](s32 i) { return i == 2; };
    Activate(row, +1);
    Activate(row, -1);
    EXPECT_EQ(value.load(), 2); // all others rejected: nothing
    row.allowed = [](s32) { return false; };
    Activate(row, 0);
    EXPECT_EQ(value.load(), 2);

    // Mapped values and clamped indices.
    std::atomic<s32> mapped{50};
    Row m = Choice(
        "Map", {"0", "50", "100"}, mapped, "", [](s32 i) { return i * 50; },
        [](s32 v) { return v / 50; });
    EXPECT_EQ(m.index, 1);
    Activate(m, +1);
    EXPECT_EQ(mapped.load(), 100);
    std::atomic<s32> negative{-4};
    EXPECT_EQ(Choice("N", {"a", "b"}, negative, "").index, 0);
    std::atomic<u32> big{9};
    EXPECT_EQ(Choice("B", {"a", "b"}, big, "").index, 1);

    std::vector<s32> steps;
    Row stepper = Stepper("Level", "5", "", [&](s32 d) { steps.push_back(d); });
    for (int i = 0; i < 3; ++i) {
        Row copy = stepper; // rebuilt every frame
        Activate(copy, -1);
        copy = stepper;
        Activate(copy, +1);
        copy = stepper;
        Activate(copy, 0);
    }
    EXPECT_EQ(steps, (std::vector<s32>{-1, 1, 1, -1, 1, 1, -1, 1, 1}));
}

TEST(MenuRows, TogglesActionsAndDisabledRows) {
    std::atomic<bool> flag{false};
    Row t = Toggle("Flag", flag, "");
    Activate(t, -1); // a toggle flips whatever the direction
    EXPECT_TRUE(flag.load());
    Activate(t, 0);
    EXPECT_FALSE(flag.load());
    t.enabled = false;
    Activate(t, 0);
    Activate(t, +1);
    EXPECT_FALSE(flag.load());

    int ran = 0;
    std::vector<s32> stepped;
    Row a = Action("Do", "", [&] { ++ran; });
    Activate(a, -1);
    Activate(a, +1);
    EXPECT_EQ(ran, 0); // left and right do nothing without a step
    Activate(a, 0);
    EXPECT_EQ(ran, 1);
    a.step = [&](s32 d) { stepped.push_back(d); };
    Activate(a, 0);
    Activate(a, -1);
    EXPECT_EQ(stepped, (std::vector<s32>{0, -1}));
    EXPECT_EQ(ran, 1);
    Row h = MakeHeader("Head");
    Activate(h, 0);
}

TEST(MenuRows, RestartRowOnlyWhenNeeded) {
    VtSettings::Reset();
    VtSettings::Values& v = VtSettings::Get();
    // As Load leaves them: the start-up snapshot equals the live values.
    v.startup_object_motion = v.object_motion;
    v.startup_hair_aa = v.hair_aa;
    v.startup_live_resolution = v.live_resolution;
    v.startup_output_res = v.output_res;
    v.startup_hud_layout = v.hud_layout;
    v.startup_frame_rate = v.frame_rate;
    v.startup_vrr = v.vrr;
    v.startup_preset = static_cast<s32>(v.preset.load());
    v.startup_upscaler = static_cast<s32>(v.upscaler.load());
    Rows rows;
    AddRestartRow(rows);
    EXPECT_TRUE(rows.empty());
    VtSettings::Get().hair_aa = !VtSettings::Get().startup_hair_aa;
    AddRestartRow(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Apply and restart the game");
    EXPECT_EQ(rows[0].tag, "RESTART");
    VtSettings::Reset();
}

TEST(MenuTabs, LabelsInOrder) {
    const char* labels[] = {"DISPLAY",  "GAME",     "MODS",   "CHEATS",
                            "AMBITION", "OFFICERS", "HORSES", "ADVANCED"};
    for (int i = 0; i < kTabCount; ++i) {
        EXPECT_STREQ(TabLabel(i), labels[i]);
    }
}

// ---- Layout ----

TEST_F(Menu, LayoutUnitsPanelAndBackdropCrop) {
    ASSERT_TRUE(Key(SDLK_INSERT));
    Frame(1280, 720);
    EXPECT_NEAR(Unit(720), 0.667f, 0.001f);
    EXPECT_NEAR(T::BaseScale(), 0.75f, 1e-6f);
    Frame(640, 360);
    EXPECT_NEAR(Unit(360), 0.6f, 1e-6f);
    EXPECT_NEAR(T::BaseScale(), 0.75f, 1e-6f);
    Frame(3840, 2160);
    EXPECT_NEAR(T::BaseScale(), 2.0f, 1e-6f);

    const T::Layout full = T::PageLayout(1920, 1080, 0, 0);
    EXPECT_FLOAT_EQ(full.x1 - full.x0, 800.0f);
    EXPECT_FLOAT_EQ(full.x0, 1920.0f - 96.0f - 800.0f);
    EXPECT_FLOAT_EQ(full.y0, 64.0f);
    EXPECT_FLOAT_EQ(full.y1, 1080.0f - 64.0f);
    const T::Layout narrow = T::PageLayout(800, 1080, 0, 0); // narrower than the panel
    EXPECT_FLOAT_EQ(narrow.x0, 40.0f);
    EXPECT_FLOAT_EQ(narrow.x1, 760.0f);

    const T::Layout wide = T::PageLayout(2560, 1080, 1920, 1080); // wider: vertical band
    EXPECT_FLOAT_EQ(wide.backdrop_u0, 0.0f);
    EXPECT_FLOAT_EQ(wide.backdrop_u1, 1.0f);
    EXPECT_NEAR(wide.backdrop_v0, 0.125f, 1e-5f);
    EXPECT_NEAR(wide.backdrop_v1, 0.875f, 1e-5f);
    const T::Layout tall = T::PageLayout(1440, 1080, 1920, 1080); // keeps the right-hand part
    EXPECT_NEAR(tall.backdrop_u0, 0.2f, 1e-5f);
    EXPECT_NEAR(tall.backdrop_u1, 0.95f, 1e-5f);
    EXPECT_FLOAT_EQ(tall.backdrop_v0, 0.0f);
}

TEST_F(Menu, LongTabLabelsShrinkTogether) {
    EXPECT_FLOAT_EQ(T::TabShrink({"DISPLAY", "GAME", "MODS"}, 1.0f, 1024, 1824), 1.0f);
    std::vector<std::string> long_labels(8, "AVERYLONGTABLABEL");
    const f32 f = T::TabShrink(long_labels, 1.0f, 1024, 1824);
    EXPECT_GT(f, 0.1f);
    EXPECT_LT(f, 1.0f);
}

// ---- Per present ----

/// A fake game image with the patch tool's writable ranges over the menu's cells.
class PatchedImage {
public:
    static constexpr u64 kSize = 0x1125000;
    PatchedImage() {
        base = static_cast<u8*>(
            mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const std::string path =
            testing::TempDir() + "/kv8_menu_patch_" + std::to_string(getpid()) + ".bin";
        const std::string command = std::string{KV8_PYTHON} + " " + KV8_TEST_DATA_DIR +
                                    "/../../scripts/mkpatch.py --range 0x1124140:4 --range "
                                    "0x1122010:48 " +
                                    path;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        const BootSegment segment{0, kSize, 6};
        runtime_patches_apply(path.c_str(), base, &segment, 1, nullptr, 0);
        runtime_patch_open_writable_ranges(base, static_cast<u64>(getpagesize()));
        std::remove(path.c_str());
    }
    ~PatchedImage() {
        runtime_patch_reset();
        munmap(base, kSize);
    }
    f32 Fov() const {
        f32 v;
        std::memcpy(&v, base + 0x1124140, 4);
        return v;
    }
    template <typename V>
    V Pacing(u64 offset) const {
        V v;
        std::memcpy(&v, base + 0x1122010 + offset, sizeof(V));
        return v;
    }
    u8* base;
};

TEST_F(Menu, NotePresentWritesFieldOfViewAndCalibratesPacingOnce) {
    GetServices().patch_variable = &runtime_patch_variable; // the real cells
    testing::internal::CaptureStdout();
    PatchedImage image;
    VtSettings::Values& v = VtSettings::Get();
    struct Fov {
        s32 output_res;
        f32 expected;
    };
    const Fov fovs[] = {{0, 1.0f}, {7, 1.0892f}, {4, 1.0f}, {-3, 1.0f}, {12, 1.0892f}};
    for (const Fov& f : fovs) {
        v.output_res = f.output_res;
        NotePresent();
        EXPECT_NEAR(image.Fov(), f.expected, 0.0005f) << f.output_res;
    }
    v.fov = 120;
    v.output_res = 0;
    NotePresent();
    EXPECT_NEAR(image.Fov(), 1.2f, 1e-6f);

    // Calibration: nothing during the first 2 s, then once.
    v.frame_pacing = 1;
    T::Reset();
    g_now = 20'000'000'000;
    NotePresent(); // keeps the first reading
    for (const s64 step : {1'000'000'000, 900'000'000}) {
        g_now += step;
        NotePresent();
        EXPECT_EQ(image.Pacing<u64>(24), 0u);
        EXPECT_EQ(image.Pacing<f32>(32), 0.0f);
    }
    EXPECT_EQ(image.Pacing<u32>(0), 1u);
    g_now += 100'000'000; // 2.0 s
    NotePresent();
    EXPECT_EQ(image.Pacing<u64>(24), 50'000'000u);
    EXPECT_NEAR(image.Pacing<f32>(32), 60.0f / 3e9f, 1e-15f);
    g_tsc_hz = 1'000'000'000; // a later rate change is not followed
    g_now += 5'000'000'000;
    NotePresent();
    EXPECT_EQ(image.Pacing<u64>(24), 50'000'000u);
    g_tsc_hz = 3'000'000'000;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Frame pacing: TSC 3000 MHz, variable pacing available"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Frame pacing:"), out.rfind("Frame pacing:"));
}

TEST_F(Menu, NotePresentAnisotropyFrameTimeAndToggleFile) {
    VtSettings::Values& v = VtSettings::Get();
    const std::pair<s32, s32> aniso[] = {{0, 0}, {-1, 0}, {1, 2}, {2, 4}, {3, 8}, {4, 16}};
    for (const auto& [setting, level] : aniso) {
        v.anisotropic_filtering = setting;
        NotePresent();
        EXPECT_EQ(g_aniso, level) << setting;
    }
    // Frame time: a 1200 ms frame leaves the average alone.
    T::Reset();
    NotePresent(); // measured from time 0: dropped
    EXPECT_EQ(T::FrameMsAvg(), 0.0f);
    g_now += 16'000'000;
    NotePresent();
    EXPECT_NEAR(T::FrameMsAvg(), 16.0f, 1e-3f);
    g_now += 20'000'000;
    NotePresent();
    EXPECT_NEAR(T::FrameMsAvg(), 16.2f, 1e-3f);
    g_now += 1'200'000'000;
    NotePresent();
    EXPECT_NEAR(T::FrameMsAvg(), 16.2f, 1e-3f);

    // The toggle file switches the HD sets within 250 ms.
    const std::string file = testing::TempDir() + "/kv8_menu_toggle_" + std::to_string(getpid());
    std::remove(file.c_str());
    setenv("VT_HD_TOGGLE_FILE", file.c_str(), 1);
    T::Reset();
    v.hd_textures = true;
    v.kv3r_textures = true;
    NotePresent();
    EXPECT_TRUE(g_hd);
    EXPECT_TRUE(g_kv3r);
    std::fclose(std::fopen(file.c_str(), "w"));
    g_now += 100'000'000;
    NotePresent();
    EXPECT_TRUE(g_hd); // not looked at again before 250 ms
    g_now += 150'000'000;
    NotePresent();
    EXPECT_FALSE(g_hd);
    EXPECT_FALSE(g_kv3r);
    std::remove(file.c_str());
    g_now += 250'000'000;
    NotePresent();
    EXPECT_TRUE(g_hd);
    unsetenv("VT_HD_TOGGLE_FILE");
    T::Reset();
}

TEST_F(Menu, VisibleFollowsTheFlags) {
    EXPECT_FALSE(Visible());
    VtSettings::Get().show_fps = true;
    EXPECT_TRUE(Visible());
    Frame(); // the FPS counter before any frame time is known
    VtSettings::Get().show_fps = false;
    EXPECT_FALSE(Visible());
    SetTextEntry(true, "Name", "Ab");
    EXPECT_TRUE(Visible());
    EXPECT_TRUE(CapturesInput());
    Frame();
    SetTextEntry(false, "", "");
    EXPECT_FALSE(Visible());
}

} // namespace
