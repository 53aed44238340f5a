/*
 * Tests the SDL window frontend in two layers. The first layer covers the pure helpers: sizing a
 * window against the usable display area, parsing a size override, UTF-8 backspace, the text-entry
 * title, mouse button bits and wheel steps. The second layer opens a real WindowSDL on an X
 * display and feeds it hand-built SDL events through ProcessEvent. A text entry is opened with
 * BeginTextInput, started by PollEvents, edited by events and read back with PollTextInput. Mouse
 * state gathered from events is read and drained with vtgpu_mouse_sample. The vtgpu_* bridge is
 * tested both with no window and with the window thread running in a child process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <SDL2/SDL.h>

#include "gpu/shim/window/window.h"

namespace {

using Frontend::ComputeWindowPlacement;

// maximised is true exactly in the rows where the window had to shrink. In the first row 85% of
// 1040 is 884, and keeping the 16:9 aspect brings the window to 1571x883. In the ultra-wide row
// 90% of 1920 is 1728, and 1728*1440/5120 = 486.
TEST(WindowPlacement, SizingTable) {
    struct Case {
        int W, H;
        bool known;
        int uw, uh;
        int w, h;
        bool maximised;
    } cases[] = {
        // Too tall for a 1920x1040 work area: shrink to 85% of its height, keep the aspect.
        {1920, 1080, true, 1920, 1040, 1571, 883, true},
        // Fits comfortably.
        {1920, 1080, true, 3840, 2160, 1920, 1080, false},
        // Bounds unknown or empty: the desired size as it is.
        {2560, 1440, false, 0, 0, 2560, 1440, false},
        {2560, 1440, true, 0, 1040, 2560, 1440, false},
        // Ultra-wide on a narrow display: the width limit of 90% of the usable width applies.
        {5120, 1440, true, 1920, 1040, 1728, 486, true},
        // Exactly at the limits (95% of width, 90% of height) still fits.
        {1824, 936, true, 1920, 1040, 1824, 936, false},
    };
    for (const auto& c : cases) {
        const auto p = ComputeWindowPlacement(c.W, c.H, c.known, c.uw, c.uh);
        EXPECT_EQ(p.width, c.w) << c.W << "x" << c.H << " on " << c.uw << "x" << c.uh;
        EXPECT_EQ(p.height, c.h) << c.W << "x" << c.H << " on " << c.uw << "x" << c.uh;
        EXPECT_EQ(p.maximised, c.maximised) << c.W << "x" << c.H;
    }
}

// Only two positive integers joined by x are accepted. Every rejected text, including a null
// pointer, must leave w and h at the 0 they were set to.
TEST(WindowPlacement, SizeOverride) {
    struct Case {
        const char* text;
        bool ok;
        int w, h;
    } cases[] = {
        {"1280x720", true, 1280, 720}, {"1280x0", false, 0, 0}, {"0x720", false, 0, 0},
        {"1280", false, 0, 0},         {"abc", false, 0, 0},    {nullptr, false, 0, 0},
        {"-5x10", false, 0, 0},
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        EXPECT_EQ(Frontend::ParseWindowSizeOverride(c.text, w, h), c.ok)
            << (c.text ? c.text : "null");
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

// Each call removes one whole character: both bytes of the e-acute at once, then x and the
// four-byte emoji in two calls. An empty string stays empty.
TEST(WindowText, BackspaceRemovesWholeUtf8Characters) {
    std::string s = "a\xC3\xA9"; // a, e-acute (two bytes)
    Frontend::RemoveLastUtf8Character(s);
    EXPECT_EQ(s, "a");
    s = "\xF0\x9F\x98\x80x"; // emoji (four bytes), x
    Frontend::RemoveLastUtf8Character(s);
    Frontend::RemoveLastUtf8Character(s);
    EXPECT_EQ(s, "");
    Frontend::RemoveLastUtf8Character(s); // empty stays empty
    EXPECT_EQ(s, "");
}

// The title joins the window name, a separator, the prompt, the text so far with an underscore as
// cursor, and the key hint.
TEST(WindowText, EntryTitle) {
    EXPECT_EQ(Frontend::TextEntryTitle("Korvath 8", "Name", "Ab"),
              "Korvath 8 \xE2\x80\x94 Name: Ab_  (Enter = OK, Esc = cancel)");
}

// The five SDL buttons map to bits 1, 2, 4, 8 and 16, and any other button maps to 0. WheelSteps
// keeps only the sign of the delta, so 2.5 and -0.1 each give one step, and a flipped wheel
// reverses that step.
TEST(WindowMouse, ButtonBitsAndWheel) {
    EXPECT_EQ(Frontend::MouseButtonBit(SDL_BUTTON_LEFT), 1u);
    EXPECT_EQ(Frontend::MouseButtonBit(SDL_BUTTON_RIGHT), 2u);
    EXPECT_EQ(Frontend::MouseButtonBit(SDL_BUTTON_MIDDLE), 4u);
    EXPECT_EQ(Frontend::MouseButtonBit(SDL_BUTTON_X1), 8u);
    EXPECT_EQ(Frontend::MouseButtonBit(SDL_BUTTON_X2), 16u);
    EXPECT_EQ(Frontend::MouseButtonBit(6), 0u);
    EXPECT_EQ(Frontend::WheelSteps(2.5f, false), 1);
    EXPECT_EQ(Frontend::WheelSteps(2.5f, true), -1);
    EXPECT_EQ(Frontend::WheelSteps(-0.1f, false), -1);
    EXPECT_EQ(Frontend::WheelSteps(0.0f, true), 0);
}

// The tests below open a real window; they need an X display (the test script starts Xvfb).
class WindowOnDisplay : public testing::Test {
protected:
    // VT_WINDOW_SIZE is set before the window is built, so the 1920x1080 request becomes 640x360,
    // as the first fixture test checks.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display";
        }
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("VT_WINDOW_SIZE", "640x360", 1);
        window = std::make_unique<Frontend::WindowSDL>(1920, 1080, "Korvath 8");
    }
    // SDL_Quit runs after the window is destroyed so that no SDL state carries into the next test.
    void TearDown() override {
        window.reset();
        SDL_Quit();
    }
    static SDL_Event Key(SDL_Keycode sym) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        return e;
    }
    static SDL_Event Text(const char* utf8) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        // The copy stops one byte short of the field, and the event was zeroed first, so the text
        // is always terminated.
        std::strncpy(e.text.text, utf8, sizeof(e.text.text) - 1);
        return e;
    }
    std::unique_ptr<Frontend::WindowSDL> window;
};

TEST_F(WindowOnDisplay, CreatedWithOverrideSizeAndX11Handles) {
    EXPECT_EQ(window->GetWidth(), 640);
    EXPECT_EQ(window->GetHeight(), 360);
    EXPECT_EQ(window->GetWindowInfo().type, Frontend::WindowSystemType::X11);
    EXPECT_NE(window->GetWindowInfo().display_connection, nullptr);
    EXPECT_NE(window->GetWindowInfo().render_surface, nullptr);
    EXPECT_TRUE(window->PollEvents());
}

TEST_F(WindowOnDisplay, TextEntryAcceptAndCancel) {
    std::string out;
    // PollTextInput returns 0 while the entry is open, 1 after Return and 2 after Escape, and it
    // writes the current text into out.
    window->BeginTextInput("ab", "Name");
    EXPECT_EQ(window->PollTextInput(out), 0);
    window->PollEvents(); // starts the entry
    window->ProcessEvent(Text("\xC3\xA9"));
    // Backspace removes both bytes of the e-acute at once, so the starting "ab" plus "c" gives
    // "abc".
    window->ProcessEvent(Key(SDLK_BACKSPACE));
    window->ProcessEvent(Text("c"));
    EXPECT_EQ(window->PollTextInput(out), 0);
    EXPECT_EQ(out, "abc");
    window->ProcessEvent(Key(SDLK_RETURN));
    EXPECT_EQ(window->PollTextInput(out), 1);
    EXPECT_EQ(out, "abc");

    window->BeginTextInput("", "Name");
    window->PollEvents();
    window->ProcessEvent(Text("xy"));
    window->ProcessEvent(Key(SDLK_ESCAPE));
    // Cancelling still hands back the text typed so far.
    EXPECT_EQ(window->PollTextInput(out), 2);
    EXPECT_EQ(out, "xy");
    // After the entry ended, keys no longer edit the text.
    window->ProcessEvent(Text("z"));
    window->PollTextInput(out);
    EXPECT_EQ(out, "xy");
}

TEST_F(WindowOnDisplay, GamepadButtonsEndTheEntry) {
    std::string out;
    window->BeginTextInput("q", "P");
    window->PollEvents();
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.button = SDL_CONTROLLER_BUTTON_B;
    // Controller button B ends the entry the way Escape does, with result 2.
    window->ProcessEvent(e);
    EXPECT_EQ(window->PollTextInput(out), 2);
}

TEST_F(WindowOnDisplay, MouseSumsButtonsWheelAndClose) {
    float dx, dy;
    int buttons, wheel;
    // This first sample drains any mouse state left by earlier events.
    vtgpu_mouse_sample(&dx, &dy, &buttons, &wheel); // drain

    SDL_Event down{};
    down.type = SDL_MOUSEBUTTONDOWN;
    down.button.button = SDL_BUTTON_RIGHT;
    window->ProcessEvent(down);
    SDL_Event wheel_event{};
    wheel_event.type = SDL_MOUSEWHEEL;
    wheel_event.wheel.y = 3;
    wheel_event.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    window->ProcessEvent(wheel_event);
    // Each wheel event counts as one step whatever its size, and the flipped direction makes each
    // step -1, hence the -2.
    window->ProcessEvent(wheel_event);
    // Motion counts only while captured; mouse look is off here.
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.xrel = 5;
    window->ProcessEvent(motion);

    EXPECT_FALSE(vtgpu_mouse_sample(&dx, &dy, &buttons, &wheel));
    EXPECT_EQ(buttons, 2);
    EXPECT_EQ(wheel, -2);
    EXPECT_EQ(dx, 0.0f);
    // Wheel resets after a sample, buttons stay.
    vtgpu_mouse_sample(&dx, &dy, &buttons, &wheel);
    EXPECT_EQ(wheel, 0);
    EXPECT_EQ(buttons, 2);

    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    // Losing focus releases every held button.
    window->ProcessEvent(focus);
    vtgpu_mouse_sample(&dx, &dy, &buttons, &wheel);
    EXPECT_EQ(buttons, 0);

    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    window->ProcessEvent(close);
    EXPECT_FALSE(window->IsOpen());
}

} // namespace

#include "gpu/shim/window/window_thread.h"

namespace {

// With no window, begin returns 0, and poll returns 2 without writing the buffer.
TEST(WindowBridge, TextInputWithoutAWindow) {
    // No window thread was started in this process.
    if (Frontend::GetWindow() != nullptr) {
        GTEST_SKIP();
    }
    char buffer[8] = "zz";
    EXPECT_EQ(vtgpu_text_input_begin("a", "b"), 0);
    EXPECT_EQ(vtgpu_text_input_poll(buffer, sizeof(buffer)), 2);
    EXPECT_STREQ(buffer, "zz");
}

// The window thread runs in a child because closing the window ends the whole process. Begin with
// a null starting text must return 1, and a poll into a three-byte buffer must return 0, meaning
// the entry is still open. Exit codes 5 and 6 mark which step failed, and 7 means the quit event
// did not end the process within ten seconds.
TEST(WindowBridgeDeathTest, WindowThreadServesTextInputAndClosingEndsTheProcessWith0) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    EXPECT_EXIT(
        {
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("VT_WINDOW_SIZE", "320x200", 1);
            setenv("VT_GPU_LOG", "info", 1);
            Frontend::StartWindowThread("Korvath 8", 1920, 1080);
            if (vtgpu_text_input_begin(nullptr, "Name") != 1) {
                std::_Exit(5);
            }
            char small[3];
            if (vtgpu_text_input_poll(small, sizeof(small)) != 0) {
                std::_Exit(6);
            }
            // Ask the window to close, as the window manager would.
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(7);
        },
        testing::ExitedWithCode(0), "Window closed by user");
}

} // namespace
