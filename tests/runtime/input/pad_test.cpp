/*
 * Drives the scePad exports against FakeDevices and the fake clock. The Pad fixture clears both
 * config variables, resets bindings, pad, script and camera state, and then opens user 1 as handle
 * 1, so each test starts from an open pad with default bindings. Stdout is captured from SetUp to
 * TearDown. A test that checks printed text first drains that capture and starts its own. Bindings
 * files are loaded by pointing VT_INPUT_CONFIG at a temporary file, since loading happens on the
 * next read after a reset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <SDL2/SDL.h>
#include <unistd.h>

#include "runtime/input/bindings.h"
#include "runtime/input/pad.h"
#include "runtime/input/sources.h"
#include "tests/runtime/input/fake_devices.h"

namespace {

using namespace runtime::input;
using kv8test::g_fake_now_us;

class Pad : public testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("VT_INPUT_CONFIG");
        ::unsetenv("VT_PAD_FILE");
        SetDevicesForTest(&dev);
        SetClockForTest(&kv8test::FakeNow);
        g_fake_now_us = 1000000;
        ResetBindingsForTest();
        ResetPadForTest();
        ResetScriptForTest();
        ResetCameraForTest();
        testing::internal::CaptureStdout();
        ASSERT_EQ(scePadInit(), 0);
        ASSERT_EQ(scePadOpen(1, 0, 0, nullptr), 1);
    }
    void TearDown() override {
        testing::internal::GetCapturedStdout();
        ResetPadForTest();
        SetDevicesForTest(nullptr);
        SetClockForTest(nullptr);
    }
    // Filling with 0xEE makes any field the export leaves unwritten show up as a wrong value, not
    // as a zero left by the caller.
    PadState Read() {
        PadState s;
        std::memset(&s, 0xEE, sizeof(s));
        EXPECT_EQ(scePadReadState(1, &s), 0);
        return s;
    }
    kv8test::FakeDevices dev;
};

// Null guest pointers: each export that takes a record answers with the invalid-argument
// code and writes nothing.
TEST_F(Pad, NullRecordsAreInvalidArguments) {
    // Every call runs as the array is built; the loop only compares the stored results.
    const struct {
        const char* name;
        std::int32_t result;
    } cases[] = {
        {"scePadReadState", scePadReadState(1, nullptr)},
        {"scePadRead", scePadRead(1, nullptr, 1)},
        {"scePadGetControllerInformation", scePadGetControllerInformation(1, nullptr)},
        {"scePadSetVibration", scePadSetVibration(1, nullptr)},
        {"scePadSetLightBar", scePadSetLightBar(1, nullptr)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, kPadErrorInvalidArg) << c.name;
    }
}

// scePadRead accepts 1 to 64 records and returns how many it filled: 1 here, though 3 fit. Opening
// user 2, type 1, or type 2 with a nonzero index is invalid; type 2 with index 0 opens.
TEST_F(Pad, ExportErrors) {
    EXPECT_EQ(scePadOpen(1, 0, 0, nullptr), kPadErrorAlreadyOpened);
    PadState s{};
    EXPECT_EQ(scePadReadState(2, &s), kPadErrorInvalidHandle);
    EXPECT_EQ(scePadReadState(1, nullptr), kPadErrorInvalidArg);
    PadState many[3];
    EXPECT_EQ(scePadRead(1, many, 0), kPadErrorInvalidArg);
    EXPECT_EQ(scePadRead(1, many, 65), kPadErrorInvalidArg);
    EXPECT_EQ(scePadRead(1, nullptr, 1), kPadErrorInvalidArg);
    EXPECT_EQ(scePadRead(1, many, 3), 1);
    EXPECT_EQ(many[0].connected, 1);
    EXPECT_EQ(scePadSetFlag(1, 1), 0);
    EXPECT_EQ(scePadResetOrientation(0), kPadErrorInvalidHandle);
    EXPECT_EQ(scePadSetVibration(1, nullptr), kPadErrorInvalidArg);
    EXPECT_EQ(scePadSetLightBar(1, nullptr), kPadErrorInvalidArg);
    PadVibration v{2, 1};
    EXPECT_EQ(scePadSetVibration(1, &v), 0); // no gamepad: nothing happens, still 0
    EXPECT_TRUE(dev.rumbles.empty());
    EXPECT_EQ(scePadClose(1), 0);
    EXPECT_EQ(scePadClose(1), kPadErrorInvalidHandle);
    EXPECT_EQ(scePadReadState(1, &s), kPadErrorInvalidHandle);
    EXPECT_EQ(scePadOpen(2, 0, 0, nullptr), kPadErrorInvalidArg);
    EXPECT_EQ(scePadOpen(1, 1, 0, nullptr), kPadErrorInvalidArg);
    EXPECT_EQ(scePadOpen(1, 2, 1, nullptr), kPadErrorInvalidArg);
    EXPECT_EQ(scePadOpen(1, 2, 0, nullptr), 1);
    // After the reset, open fails until scePadInit runs again.
    ResetPadForTest();
    EXPECT_EQ(scePadOpen(1, 0, 0, nullptr), kPadErrorNotInitialized);
}

// With nothing plugged the read is still connected, count 1, sticks at 128 and w = 1. The touch
// density is compared as raw bits so the float is checked exactly.
TEST_F(Pad, NeutralStateAndControllerInformation) {
    const PadState s = Read();
    EXPECT_EQ(s.buttons, 0u);
    EXPECT_EQ(s.left_x, 128);
    EXPECT_EQ(s.right_y, 128);
    EXPECT_EQ(s.orientation[3], 1.0f);
    EXPECT_EQ(s.connected, 1);
    EXPECT_EQ(s.connected_count, 1);
    EXPECT_EQ(s.timestamp, g_fake_now_us);
    EXPECT_EQ(s.touch_count, 0);
    EXPECT_EQ(s.reserved3[0], 0); // unlisted bytes are cleared
    PadControllerInformation info;
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(scePadGetControllerInformation(1, &info), 0);
    std::uint32_t density = 0;
    std::memcpy(&density, &info.touch_pixel_density, 4);
    EXPECT_EQ(density, 0x423370A4u);
    EXPECT_EQ(info.touch_width, 1920);
    EXPECT_EQ(info.touch_height, 943);
    EXPECT_EQ(info.left_dead_zone, 2);
    EXPECT_EQ(info.right_dead_zone, 2);
    EXPECT_EQ(info.connected, 1);
    EXPECT_EQ(info.connected_count, 1);
    EXPECT_EQ(info.reserved[14], 0);
}

TEST_F(Pad, GamepadButtonsSticksTriggersTouch) {
    dev.plugged = true;
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_A] = true;
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_DPAD_LEFT] = true;
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_TOUCHPAD] = true;
    dev.pad.axes[0] = -32768;
    dev.pad.axes[1] = 32767;
    dev.pad.axes[2] = 0;
    dev.pad.axes[3] = 256;
    // 3000 gives l2 = 23 with no L2 bit, while 8000 gives both r2 = 255 and the R2 bit. Right Y
    // 256 gives 128 + (256 >> 8) = 129.
    dev.pad.axes[4] = 3000; // below the bit threshold
    dev.pad.axes[5] = 8000;
    // Touch coordinates are clamped: x 1.2 gives 1919 and y -0.2 gives 0, matching the 1920 by 943
    // pad. The finger index is kept as the touch id.
    dev.pad.finger_count = 2;
    dev.pad.finger_index[0] = 0;
    dev.pad.finger_x[0] = 0.5f;
    dev.pad.finger_y[0] = -0.2f;
    dev.pad.finger_index[1] = 3;
    dev.pad.finger_x[1] = 1.2f;
    dev.pad.finger_y[1] = 1.0f;
    PadState s = Read();
    EXPECT_EQ(s.buttons, 0x4000u | 0x80u | kButtonTouchpad | kButtonR2);
    EXPECT_EQ(s.left_x, 0);
    EXPECT_EQ(s.left_y, 255);
    EXPECT_EQ(s.right_x, 128);
    EXPECT_EQ(s.right_y, 129);
    EXPECT_EQ(s.l2, 23);
    EXPECT_EQ(s.r2, 255);
    ASSERT_EQ(s.touch_count, 2);
    EXPECT_EQ(s.touches[0].x, 960); // 0.5 * 1919 + 0.5
    EXPECT_EQ(s.touches[0].y, 0);
    EXPECT_EQ(s.touches[1].x, 1919);
    EXPECT_EQ(s.touches[1].y, 942);
    EXPECT_EQ(s.touches[1].id, 3);
    EXPECT_EQ(dev.opens, 1);

    // Invert Y on the right stick, from the bindings file.
    char path[] = "/tmp/kv8_invertXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "pad_invert_y=1\n", 15), 15);
    ::close(fd);
    ::setenv("VT_INPUT_CONFIG", path, 1);
    ResetBindingsForTest();
    EXPECT_EQ(Read().right_y, 126); // 127 - (256 >> 8)
    ::unsetenv("VT_INPUT_CONFIG");
    ::unlink(path);

    // Unplugging drops the gamepad; plugging again counts a second connection.
    dev.plugged = false;
    s = Read();
    EXPECT_EQ(s.buttons, 0u);
    dev.plugged = true;
    s = Read();
    EXPECT_EQ(s.connected_count, 2);
    // Motor levels scale by 257 (2 → 514, 255 → 65535). The light-bar reset sends 0, 0, 255.
    const PadVibration v{2, 255};
    EXPECT_EQ(scePadSetVibration(1, &v), 0);
    ASSERT_EQ(dev.rumbles.size(), 1u);
    EXPECT_EQ(dev.rumbles[0].low, 514);
    EXPECT_EQ(dev.rumbles[0].high, 65535);
    EXPECT_EQ(dev.rumbles[0].ms, 1000u);
    const PadColor c{1, 2, 3};
    EXPECT_EQ(scePadSetLightBar(1, &c), 0);
    EXPECT_EQ(scePadResetLightBar(1), 0);
    ASSERT_EQ(dev.leds.size(), 2u);
    EXPECT_EQ(dev.leds[0], 0x010203u);
    EXPECT_EQ(dev.leds[1], 0x0000FFu);
}

// A stick key overrides the gamepad (D gives 255 against a stick held fully left), but opposite
// keys held together cancel and the gamepad value shows. The left mouse button maps to square, bit
// 0x8000.
TEST_F(Pad, KeysMouseAndWheel) {
    dev.plugged = true;
    dev.pad.axes[0] = -32768;         // left stick fully left
    dev.keys[SDL_SCANCODE_D] = 1;     // ls_right
    dev.keys[SDL_SCANCODE_SLASH] = 1; // l2
    dev.buttons = 1;                  // left mouse: square
    PadState s = Read();
    EXPECT_EQ(s.left_x, 255);
    EXPECT_EQ(s.buttons, kButtonL2 | 0x8000u);
    EXPECT_EQ(s.l2, 255);
    dev.keys[SDL_SCANCODE_A] = 1; // both held: the gamepad's value stays
    s = Read();
    EXPECT_EQ(s.left_x, 0);
    // Keys are not read without the video subsystem.
    dev.keyboard_up = false;
    s = Read();
    EXPECT_EQ(s.buttons & kButtonL2, 0u);
    dev.keyboard_up = true;
    std::memset(dev.keys, 0, sizeof(dev.keys));
    dev.buttons = 0;

    // A wheel step holds a "Wheel Up" binding for 80 ms.
    Bindings b = DefaultBindings();
    (void)b;
    ResetBindingsForTest();
    char path[] = "/tmp/kv8_wheelXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "key.cross=Wheel Up\n";
    ASSERT_EQ(::write(fd, text, sizeof(text) - 1), static_cast<long>(sizeof(text) - 1));
    ::close(fd);
    ::setenv("VT_INPUT_CONFIG", path, 1);
    // Wheel steps count even though the mouse is not captured. The step is consumed by the first
    // read; later presses come from the 80 ms hold, still held at 79 ms and gone at 81 ms.
    dev.wheel = 1;
    EXPECT_EQ(Read().buttons & 0x4000u, 0x4000u);
    g_fake_now_us += 79000;
    EXPECT_EQ(Read().buttons & 0x4000u, 0x4000u);
    g_fake_now_us += 2000;
    EXPECT_EQ(Read().buttons & 0x4000u, 0u);
    ::unsetenv("VT_INPUT_CONFIG");
    ::unlink(path);
}

// The first read only sets the time base. Forty quiet reads of 16 ms each (640 ms) bring right_x
// back to exactly 128.
TEST_F(Pad, MouseLookDecaysToCentre) {
    dev.captured = true;
    Read(); // first read records the time
    g_fake_now_us += 16000;
    dev.dx = 40.0f;
    PadState s = Read();
    EXPECT_GT(s.right_x, 128);
    const int first = s.right_x;
    g_fake_now_us += 16000;
    dev.dx = -40.0f;
    s = Read();
    EXPECT_LT(s.right_x, first);
    int last = 0;
    for (int i = 0; i < 40; ++i) {
        g_fake_now_us += 16000;
        last = Read().right_x;
    }
    EXPECT_EQ(last, 128);
    // Not captured: no mouse look at all.
    dev.captured = false;
    g_fake_now_us += 16000;
    dev.dx = 500.0f;
    EXPECT_EQ(Read().right_x, 128);
}

// While the menu holds input the read is neutral. A button still held when the menu lets go stays
// hidden until it is released and pressed again.
TEST_F(Pad, MenuHoldAndCancelPulses) {
    dev.plugged = true;
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_A] = true;
    dev.menu = true;
    PadState s = Read();
    EXPECT_EQ(s.buttons, 0u);
    EXPECT_EQ(s.left_x, 128);
    dev.menu = false;
    EXPECT_EQ(Read().buttons, 0u); // still held since the menu: not seen
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_A] = false;
    EXPECT_EQ(Read().buttons, 0u);
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_A] = true;
    EXPECT_EQ(Read().buttons, 0x4000u);
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_A] = false;

    const std::uint64_t start = g_fake_now_us;
    runtime_pad_press_cancel();
    struct Step {
        std::uint64_t ms;
        bool circle;
    };
    // The cancel press gives circle twice: on at 30 ms and 150 ms, off at 90 ms and from 200 ms.
    for (const Step& step :
         {Step{30, true}, Step{90, false}, Step{150, true}, Step{200, false}, Step{300, false}}) {
        g_fake_now_us = start + step.ms * 1000;
        EXPECT_EQ((Read().buttons & kButtonCircle) != 0, step.circle) << step.ms;
    }
}

TEST_F(Pad, ReportAndResolve) {
    dev.plugged = true;
    Read();
    Read();
    // SetUp's capture is drained so only the report line is compared. reads=2 counts the two Read
    // calls.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    runtime_pad_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: pad reads=2, gamepad=Fake Pad\n");
    // The new capture gives TearDown's GetCapturedStdout one to end. scePadSetMotionSensorState
    // resolves to scePadSetFlag's address.
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_pad_resolve("scePadReadState"), reinterpret_cast<void*>(&scePadReadState));
    EXPECT_EQ(runtime_pad_resolve("scePadSetMotionSensorState"),
              reinterpret_cast<void*>(&scePadSetFlag));
    EXPECT_EQ(runtime_pad_resolve("scePadNothing"), nullptr);
}

} // namespace
