// The window's input split into frames: a whole burst of events as one wait
// of the loop hands them over, then the frames ImGui sees, each with the
// pointer's place and the left button.
#include <gtest/gtest.h>

#include <cfloat>
#include <deque>
#include <string>
#include <vector>

#include <imgui.h>

#include "launcher/app/input_feed.h"

namespace {

using kv8ui::InputFeed;

SDL_Event Motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}
// The button defaults to the left one.
SDL_Event Button(bool down, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    return e;
}
SDL_Event Wheel(int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y;
    return e;
}
SDL_Event Key(bool down, SDL_Scancode code) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.scancode = code;
    return e;
}
SDL_Event Crossing(bool enter) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = enter ? SDL_WINDOWEVENT_ENTER : SDL_WINDOWEVENT_LEAVE;
    return e;
}

// Runs the events through the feed as the loop does and describes each frame
// as "x,y" ("out" off the window, "none" when the feed knows no place), "D"
// and "R" while the left and right buttons are held, and "#" the number of
// events it took.
std::vector<std::string> Frames(InputFeed& feed, std::deque<SDL_Event> events) {
    std::vector<std::string> out;
    // The guard caps a run at 100 frames, so a feed whose Fits keeps refusing the front event
    // fails the comparison instead of looping forever.
    for (int guard = 0; !events.empty() && guard < 100; ++guard) {
        int taken = 0;
        while (!events.empty() && feed.Fits(events.front())) {
            feed.Take(events.front());
            events.pop_front();
            ++taken;
        }
        // MousePos starts at -1,-1, so a frame where Apply sets no place shows as "none". ImGui's
        // -FLT_MAX for an unknown mouse position shows as "out". No NextFrame is called, so Apply
        // itself must open the next frame.
        ImGuiIO io;
        io.MousePos = ImVec2(-1, -1);
        feed.Apply(io);
        std::string f = io.MousePos.x == -FLT_MAX ? "out"
                        : io.MousePos.x == -1
                            ? "none"
                            : std::to_string(static_cast<int>(io.MousePos.x)) + "," +
                                  std::to_string(static_cast<int>(io.MousePos.y));
        if (io.MouseDown[0])
            f += " D";
        if (io.MouseDown[1])
            f += " R";
        f += " #" + std::to_string(taken);
        out.push_back(f);
    }
    return out;
}

// The expected frames give the rules. A left or right button change starts a new frame and closes
// it, so ImGui sees the press at the place it happened. Moves gather together and keep the last
// place. Wheel steps join the moves before them, but a later move starts a new frame. Events that
// change no button state join freely.
TEST(UiInputFeed, ButtonChangesAreSeenWhereTheyHappened) {
    struct Case {
        const char* name;
        std::deque<SDL_Event> events;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"a click, then a move at once",
         {Motion(10, 10), Button(true, 10, 10), Button(false, 10, 10), Motion(300, 40)},
         {"10,10 #1", "10,10 D #1", "10,10 #1", "300,40 #1"}},
        {"a press and a release, then moves",
         {Button(true, 5, 6), Motion(7, 8), Button(false, 7, 8), Motion(9, 9), Motion(50, 60)},
         {"5,6 D #1", "7,8 D #1", "7,8 #1", "50,60 #2"}},
        {"a pointer that comes and presses at once",
         {Crossing(true), Motion(1, 1), Motion(20, 30), Button(true, 20, 30)},
         {"20,30 #3", "20,30 D #1"}},
        {"a release, then the pointer leaves",
         {Motion(4, 4), Button(true, 4, 4), Button(false, 4, 4), Crossing(false)},
         {"4,4 #1", "4,4 D #1", "4,4 #1", "out #1"}},
        {"the wheel keeps its place",
         {Motion(3, 3), Wheel(1), Wheel(1), Motion(90, 90), Wheel(-1)},
         {"3,3 #3", "90,90 #2"}},
        {"two buttons, one change a frame",
         {Motion(2, 2), Button(true, 2, 2, SDL_BUTTON_RIGHT), Button(true, 2, 2),
          Button(false, 2, 2, SDL_BUTTON_RIGHT), Button(false, 2, 2)},
         {"2,2 #1", "2,2 R #1", "2,2 D R #1", "2,2 D #1", "2,2 #1"}},
        {"other buttons and a release without a press change nothing",
         {Motion(2, 2), Button(true, 2, 2, 9), Button(false, 2, 2), Motion(6, 6)},
         {"6,6 #4"}},
    };
    // Each case gets a fresh feed, so no held button carries over between cases.
    for (const Case& c : cases) {
        InputFeed feed;
        EXPECT_EQ(Frames(feed, c.events), c.frames) << c.name;
    }
}

// The same feed serves both calls, so the left button is still held when the second call begins.
// Leaving keeps the place while the button is held, then the release frame and later moves show
// "out".
TEST(UiInputFeed, ThePointerLeavesOnlyAfterTheRelease) {
    InputFeed feed;
    EXPECT_EQ(Frames(feed, {Crossing(true), Motion(8, 9), Button(true, 8, 9)}),
              (std::vector<std::string>{"8,9 #2", "8,9 D #1"}));
    // Dragged out: the place stays known while the button is held.
    EXPECT_EQ(Frames(feed, {Crossing(false), Motion(-5, 9), Button(false, -5, 9), Motion(-6, 9)}),
              (std::vector<std::string>{"-5,9 D #2", "out #1", "out #1"}));
}

// A, B and a repeated A down fit one frame, since the repeat changes nothing. A's release would
// change A twice in that frame, so it opens a second frame together with B's release, and the next
// press of A opens a third.
TEST(UiInputFeed, AKeyChangesOnceAFrame) {
    InputFeed feed;
    std::deque<SDL_Event> events = {Key(true, SDL_SCANCODE_A),  Key(true, SDL_SCANCODE_B),
                                    Key(true, SDL_SCANCODE_A), // a repeat
                                    Key(false, SDL_SCANCODE_A), Key(false, SDL_SCANCODE_B),
                                    Key(true, SDL_SCANCODE_A)};
    std::vector<int> taken;
    while (!events.empty()) {
        int n = 0;
        while (!events.empty() && feed.Fits(events.front())) {
            feed.Take(events.front());
            events.pop_front();
            ++n;
        }
        ImGuiIO io;
        feed.Apply(io);
        taken.push_back(n);
    }
    EXPECT_EQ(taken, (std::vector<int>{3, 2, 1}));
}

// After Close, Fits refuses every event until NextFrame opens a new frame.
TEST(UiInputFeed, AClosedFrameTakesNothingMore) {
    InputFeed feed;
    EXPECT_TRUE(feed.Fits(Key(true, SDL_SCANCODE_K)));
    feed.Close();
    EXPECT_FALSE(feed.Fits(Key(true, SDL_SCANCODE_K)));
    EXPECT_FALSE(feed.Fits(Motion(1, 1)));
    feed.NextFrame();
    EXPECT_TRUE(feed.Fits(Motion(1, 1)));
    // Without any pointer event the back end's place stands.
    ImGuiIO io;
    // With no pointer events taken, Apply leaves the place the back end already put in MousePos.
    io.MousePos = ImVec2(7, 7);
    feed.Apply(io);
    EXPECT_EQ(io.MousePos.x, 7.0f);
}

} // namespace
