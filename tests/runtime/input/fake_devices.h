/*
 * Implements HostDevices from public fields that a test sets before each read, and records every
 * rumble, light and mouse-configure call for later checks. Each read returns a field as set,
 * except MouseSample: it hands out the pending motion and wheel, then zeroes them, so a movement
 * is seen by one read only. FakeNow lets tests step time by adding to g_fake_now_us.
 */
#pragma once

// A scripted stand-in for the host's devices: one gamepad that can be plugged and
// unplugged, a keyboard array, mouse sums and the menu's input claim, plus a settable
// clock. The pad library reads it through SetDevicesForTest.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/input/devices.h"

namespace kv8test {

// Inline, so every test file that includes this header shares one clock value.
inline std::uint64_t g_fake_now_us = 1000000;
inline std::uint64_t FakeNow() {
    return g_fake_now_us;
}

class FakeDevices final : public runtime::input::HostDevices {
public:
    bool init_ok = true;
    bool plugged = false;
    int opens = 0;
    runtime::input::GamepadSample pad;
    std::uint8_t keys[runtime::input::kKeyboardScancodes] = {};
    bool keyboard_up = true;
    float dx = 0.0f, dy = 0.0f;
    int buttons = 0;
    int wheel = 0;
    bool captured = false;
    bool menu = false;
    std::vector<int> mouse_configured;
    struct Rumble {
        std::uint16_t low, high;
        std::uint32_t ms;
    };
    std::vector<Rumble> rumbles;
    std::vector<std::uint32_t> leds;

    bool InitGamepads() override {
        return init_ok;
    }
    void Pump() override {}
    // Reports two devices when plugged, but only index 1 is a gamepad, so opening code must look
    // past index 0.
    int DeviceCount() override {
        return plugged ? 2 : 0;
    }
    bool IsGamepad(int index) override {
        return index == 1;
    } // a plain joystick first
    void* OpenGamepad(int index) override {
        if (!plugged || index != 1) {
            return nullptr;
        }
        // Counts opens so tests can check the gamepad is not reopened on each read; the fake
        // itself serves as the handle.
        ++opens;
        return this;
    }
    bool GamepadAttached(void*) override {
        return plugged;
    }
    void CloseGamepad(void*) override {}
    const char* GamepadName(void*) override {
        return "Fake Pad";
    }
    void ReadGamepad(void*, runtime::input::GamepadSample* out) override {
        *out = pad;
    }
    void Rumble(void*, std::uint16_t low, std::uint16_t high, std::uint32_t ms) override {
        rumbles.push_back({low, high, ms});
    }
    void SetLed(void*, std::uint8_t r, std::uint8_t g, std::uint8_t b) override {
        leds.push_back(static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
                       b);
    }
    const std::uint8_t* Keyboard() override {
        // Null when keyboard_up is false, standing for a keyboard that cannot be read.
        return keyboard_up ? keys : nullptr;
    }
    bool MouseSample(float* out_dx, float* out_dy, int* out_buttons, int* out_wheel) override {
        *out_dx = dx;
        *out_dy = dy;
        *out_buttons = buttons;
        *out_wheel = wheel;
        dx = dy = 0.0f;
        wheel = 0;
        // The result reports capture only; the motion is consumed either way.
        return captured;
    }
    void MouseConfigure(int on) override {
        mouse_configured.push_back(on);
    }
    bool MenuHoldsInput() override {
        return menu;
    }
};

} // namespace kv8test
