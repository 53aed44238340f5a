// The pad library over SDL2's real game-controller path: a virtual controller attached
// through SDL_JoystickAttachVirtual stands in for a plugged gamepad. With an X display
// (the suite runs under Xvfb) the video subsystem is up too, so the keyboard is read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <SDL2/SDL.h>

#include "runtime/input/pad.h"

namespace {

using namespace runtime::input;

// A controller axis value for the virtual joystick's triggers (SDL maps the joystick's
// full range onto 0..32767).
Sint16 TriggerAxis(int controller_value) {
    return static_cast<Sint16>(controller_value * 2 - 32768);
}

class SdlPad : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        if (std::getenv("DISPLAY") != nullptr) {
            video_ = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        }
        ResetPadForTest();
        testing::internal::CaptureStdout();
        scePadInit();
        ASSERT_EQ(scePadOpen(1, 0, 0, nullptr), 1);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        ResetPadForTest();
        Detach();
        if (video_) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }
    void Attach() {
        index_ = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
        ASSERT_GE(index_, 0) << SDL_GetError();
        joystick_ = SDL_JoystickOpen(index_);
        ASSERT_NE(joystick_, nullptr) << SDL_GetError();
        // Neutral triggers.
        SDL_JoystickSetVirtualAxis(joystick_, 4, TriggerAxis(0));
        SDL_JoystickSetVirtualAxis(joystick_, 5, TriggerAxis(0));
    }
    void Detach() {
        if (joystick_ != nullptr) {
            const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
            SDL_JoystickClose(joystick_);
            joystick_ = nullptr;
            for (int i = 0; i < SDL_NumJoysticks(); ++i) {
                if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                    SDL_JoystickDetachVirtual(i);
                }
            }
        }
    }
    PadState Read() {
        PadState s{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(scePadReadState(1, &s), 0);
        last_out_ = testing::internal::GetCapturedStdout();
        return s;
    }
    bool video_ = false;
    int index_ = -1;
    SDL_Joystick* joystick_ = nullptr;
    std::string last_out_;
};

TEST_F(SdlPad, VirtualControllerDrivesThePadState) {
    PadState s = Read();
    EXPECT_EQ(s.buttons, 0u);
    EXPECT_EQ(s.connected_count, 1);

    Attach();
    SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_DPAD_UP, 1);
    SDL_JoystickSetVirtualAxis(joystick_, 0, -32768);
    SDL_JoystickSetVirtualAxis(joystick_, 1, 32767);
    SDL_JoystickSetVirtualAxis(joystick_, 2, 512);
    SDL_JoystickSetVirtualAxis(joystick_, 4, TriggerAxis(3000));
    SDL_JoystickSetVirtualAxis(joystick_, 5, TriggerAxis(8000));
    s = Read();
    const std::string connected = last_out_;
    // SDL hands a freshly opened virtual joystick's trigger values over one update late:
    // the game reads every frame, so take the next frame.
    s = Read();
    EXPECT_NE(connected.find("Runtime: gamepad connected: Virtual Controller\n"), std::string::npos)
        << connected;
    EXPECT_EQ(s.buttons, 0x4000u | 0x10u | kButtonR2);
    EXPECT_EQ(s.left_x, 0);
    EXPECT_EQ(s.left_y, 255);
    EXPECT_EQ(s.right_x, 130);
    EXPECT_EQ(s.right_y, 128);
    EXPECT_EQ(s.l2, 23);
    EXPECT_EQ(s.r2, 255);
    EXPECT_EQ(s.connected_count, 1);

    // Rumble and light bar reach SDL (a virtual controller accepts or ignores them).
    const PadVibration v{10, 20};
    EXPECT_EQ(scePadSetVibration(1, &v), 0);
    EXPECT_EQ(scePadResetLightBar(1), 0);

    SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_A, 0);
    EXPECT_EQ(Read().buttons & 0x4000u, 0u);

    // Unplugged: the pad reads neutral; plugged again: a second connection is counted.
    Detach();
    s = Read();
    EXPECT_EQ(s.buttons, 0u);
    EXPECT_EQ(s.left_x, 128);
    Attach();
    s = Read();
    EXPECT_EQ(s.connected_count, 2);
    testing::internal::CaptureStdout();
    runtime_pad_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: pad reads=6, gamepad=Virtual Controller\n");
}

} // namespace
