#pragma once

// What the pad library takes from the host's devices on each read: the gamepads SDL
// knows, the keyboard, the game window's mouse sums and the in-game menu's claim on
// input. The host's own source sits over SDL2's game-controller and keyboard API and
// the game window; tests put a scripted source in its place.

#include <cstdint>

namespace runtime::input {

inline constexpr int kGamepadButtons = 21; // SDL's game-controller buttons, touchpad last
inline constexpr int kGamepadAxes = 6;     // left X, left Y, right X, right Y, L2, R2
inline constexpr int kGamepadTouchpadButton = 20;
inline constexpr int kKeyboardScancodes = 512;

/// One read of an open gamepad.
struct GamepadSample {
    bool buttons[kGamepadButtons] = {};
    std::int16_t axes[kGamepadAxes] = {}; // sticks -32768..32767, triggers 0..32767
    int finger_count = 0;                 // fingers of the first touchpad that are down
    int finger_index[2] = {};             // their indices on the touchpad, in finger order
    float finger_x[2] = {};               // 0..1
    float finger_y[2] = {};
};

class HostDevices {
public:
    virtual ~HostDevices() = default;

    /// Brings up the gamepad subsystem; false when that failed (asked once).
    virtual bool InitGamepads() = 0;
    /// Refreshes device lists and gamepad states when nothing else does (no window).
    virtual void Pump() = 0;
    /// Devices listed now; which of them are gamepads; opening one (null on failure).
    virtual int DeviceCount() = 0;
    virtual bool IsGamepad(int index) = 0;
    virtual void* OpenGamepad(int index) = 0;
    virtual bool GamepadAttached(void* gamepad) = 0;
    virtual void CloseGamepad(void* gamepad) = 0;
    virtual const char* GamepadName(void* gamepad) = 0;
    virtual void ReadGamepad(void* gamepad, GamepadSample* out) = 0;
    virtual void Rumble(void* gamepad, std::uint16_t low, std::uint16_t high,
                        std::uint32_t milliseconds) = 0;
    virtual void SetLed(void* gamepad, std::uint8_t red, std::uint8_t green, std::uint8_t blue) = 0;

    /// The keyboard state (kKeyboardScancodes bytes, non-zero while down), or null when
    /// the video subsystem is not up.
    virtual const std::uint8_t* Keyboard() = 0;

    /// The window's mouse sums since the last sample (see vtgpu_mouse_sample); returns
    /// whether the window holds the mouse captured.
    virtual bool MouseSample(float* dx, float* dy, int* buttons, int* wheel) = 0;
    /// Tells the window whether mouse look wants the mouse captured.
    virtual void MouseConfigure(int on) = 0;
    /// Whether the in-game menu takes keyboard and mouse input.
    virtual bool MenuHoldsInput() = 0;
};

/// The host's devices: SDL2 and the game window.
HostDevices& SdlDevices();

/// The devices the pad library reads (the host's unless a test put its own).
HostDevices& Devices();

/// Test support: reads from the given devices (null: the host's again).
void SetDevicesForTest(HostDevices* devices);

/// The input clock: monotonic microseconds. Tests may replace it (null: the host's).
std::uint64_t NowUs();
void SetClockForTest(std::uint64_t (*now_us)());

} // namespace runtime::input
