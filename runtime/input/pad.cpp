/*
 * Implements the pad exports over one process-wide PadLibrary guarded by its mutex. scePadInit
 * must come before scePadOpen, which hands out the single handle that every other export checks.
 * Each read (ReadOne) first recompiles the bindings if their generation changed, selects or
 * reopens the gamepad and clears the state to neutral. It then samples mouse and keyboard and
 * feeds key capture. While the menu holds input it returns that neutral state; otherwise it merges
 * gamepad, keys, mouse look, scripted sources and the camera push, then applies the post-menu hold
 * and any pending cancel taps. Vibration, light bar and controller information act on the same
 * selected gamepad.
 */
#include "runtime/input/pad.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/common/resolver_table.h"
#include "runtime/input/bindings.h"
#include "runtime/input/devices.h"
#include "runtime/input/sources.h"

namespace runtime::input {

namespace {

// The only handle scePadOpen returns; every export compares against it together with the opened
// flag.
constexpr std::int32_t kHandle = 1;
// A wheel notch counts as held for 80 ms on the NowUs clock, so a wheel event seen in one read
// stays visible over several reads; each new notch restarts its window.
constexpr std::uint64_t kWheelHoldUs = 80000;

// All library state, a single instance from Lib(); apart from the two atomics, fields are read and
// written under lock.
struct PadLibrary {
    std::mutex lock;
    bool initialized = false;
    bool opened = false;
    void* gamepad = nullptr;
    std::string gamepad_name;
    std::uint32_t connected_count = 0;
    // Makes InitGamepads run at most once until ResetPadForTest; after a failure every later read
    // proceeds without a gamepad.
    int sdl_ready = 0; // 0 not tried, 1 up, -1 failed
    // Count of completed reads, loaded without the lock by runtime_pad_report.
    std::atomic<std::uint64_t> reads{0};
    // NowUs time of the menu's cancel request, 0 when none; written by runtime_pad_press_cancel
    // without taking the lock, hence atomic.
    std::atomic<std::uint64_t> cancel_from_us{0};
    bool hold_after_capture = false;
    // Expiry times of the wheel-up [0] and wheel-down [1] holds.
    std::uint64_t wheel_until_us[2] = {0, 0};
    // Smoothed mouse-look velocity per axis; mouse_last_us is the time of its last update, 0
    // meaning no earlier sample.
    float mouse_vx = 0.0f;
    float mouse_vy = 0.0f;
    std::uint64_t mouse_last_us = 0;
    Bindings bindings;                         // a copy of the live record
    // Compared with BindingsGeneration on every read; any mismatch triggers a fresh copy and
    // CompileBindings.
    std::uint64_t bindings_generation = ~0ull; // of that copy
    // The copy's keyboard and mouse bindings in a form read without branches: per action
    // two scancodes (0 for none: scancode 0 is never down), a mouse-button mask and
    // whether a wheel direction holds it.
    std::uint16_t held_keys[kActionCount][2] = {};
    int held_mouse[kActionCount] = {};
    bool held_wheel_up[kActionCount] = {};
    bool held_wheel_down[kActionCount] = {};
};

// Each action has two binding slots. Out-of-range keys become 0, which the lookup reads as
// released. Mouse values are ORed, so slots holding 1 and 4 give mask 5. A wheel value above 0
// marks up, below 0 marks down, and 0 marks neither.
void CompileBindings(PadLibrary& lib) {
    for (int i = 0; i < kActionCount; ++i) {
        lib.held_mouse[i] = 0;
        lib.held_wheel_up[i] = lib.held_wheel_down[i] = false;
        for (int slot = 0; slot < 2; ++slot) {
            const Binding binding = lib.bindings.keys[i][slot];
            const int value = BindingValue(binding);
            lib.held_keys[i][slot] = 0;
            switch (BindingKind(binding)) {
            case kKey:
                if (value > 0 && value < kKeyboardScancodes) {
                    lib.held_keys[i][slot] = static_cast<std::uint16_t>(value);
                }
                break;
            case kMouseButton:
                lib.held_mouse[i] |= value & 0xFF;
                break;
            case kWheel:
                (value > 0 ? lib.held_wheel_up : lib.held_wheel_down)[i] |= value != 0;
                break;
            default:
                break;
            }
        }
    }
}

// Stands in for the keyboard when Devices().Keyboard() returns null, so the held-key lookups
// always index 512 real bytes.
const std::uint8_t kNoKeys[kKeyboardScancodes] = {};

// Function-local static, built on first use.
PadLibrary& Lib() {
    static PadLibrary lib;
    return lib;
}

// Selects the gamepad (under the library lock).
void* CurrentGamepad(PadLibrary& lib, HostDevices& dev) {
    // The first caller decides the subsystem's status for the rest of the run.
    if (lib.sdl_ready == 0) {
        lib.sdl_ready = dev.InitGamepads() ? 1 : -1;
    }
    if (lib.sdl_ready < 0) {
        return nullptr;
    }
    // Pumping first lets the attach check below see hot-unplugs.
    dev.Pump();
    // A detached gamepad is closed so the search below can pick another.
    if (lib.gamepad != nullptr && !dev.GamepadAttached(lib.gamepad)) {
        dev.CloseGamepad(lib.gamepad);
        lib.gamepad = nullptr;
    }
    if (lib.gamepad == nullptr) {
        const int count = dev.DeviceCount();
        // Only the first device reported as a gamepad is tried; if opening it fails the loop
        // stops, and the next call tries again.
        for (int i = 0; i < count; ++i) {
            if (!dev.IsGamepad(i)) {
                continue;
            }
            lib.gamepad = dev.OpenGamepad(i);
            if (lib.gamepad != nullptr) {
                // Counts every successful open, reconnects included; ClearState and the controller
                // info clamp it into 1..255.
                ++lib.connected_count;
                lib.gamepad_name = dev.GamepadName(lib.gamepad);
                std::printf("Runtime: gamepad connected: %s\n", lib.gamepad_name.c_str());
            }
            break;
        }
    }
    return lib.gamepad;
}

// Keeps the high byte and recentres it: -32768 gives 0, 0 gives 128, 32767 gives 127 + 128 = 255.
std::uint8_t StickFromAxis(std::int16_t axis) {
    return static_cast<std::uint8_t>((axis >> 8) + 128);
}

// Maps 0..1 onto 0..top with rounding: 0.5 with top 1919 gives 959.5 + 0.5, stored as 960. Zero,
// negatives and NaN fail the v > 0 test and give 0; 1 and above give top.
std::uint16_t TouchCoordinate(float v, int top) {
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 1.0f) {
        return static_cast<std::uint16_t>(top);
    }
    return static_cast<std::uint16_t>(v * static_cast<float>(top) + 0.5f);
}

// A touchpad press with no finger position gets one touch at (480, 471), the middle of the left
// half of the 1920 by 943 surface the controller info reports; existing touches are kept.
void AddDefaultTouch(PadState& s) {
    if (s.touch_count == 0) {
        s.touch_count = 1;
        s.touches[0].x = 480;
        s.touches[0].y = 471;
        s.touches[0].id = 0;
    }
}

// Velocities under 0.5 leave the stick centred. Otherwise the deflection grows as (|v| / 240) to
// the power 0.4, capped at full: v = 15 gives about 0.330, so 0.330 * 127.5 + 128 = 170; v = 240
// gives 255 and v = -240 gives 0.
std::uint8_t StickFromLook(float v) {
    const float a = std::fabs(v);
    if (a < 0.5f) {
        return 128;
    }
    float s = std::pow(a / 240.0f, 0.4f);
    if (s > 1.0f) {
        s = 1.0f;
    }
    if (v < 0.0f) {
        s = -s;
    }
    const int axis = static_cast<int>(s * 127.5f + 128.0f);
    return static_cast<std::uint8_t>(axis < 0 ? 0 : (axis > 255 ? 255 : axis));
}

// Besides the centred sticks, the state always reports a connected pad, even with no gamepad, and
// a unit orientation with only its last component set.
void ClearState(PadLibrary& lib, PadState& s, std::uint64_t now) {
    std::memset(&s, 0, sizeof(s));
    s.left_x = s.left_y = s.right_x = s.right_y = 128;
    s.orientation[3] = 1.0f;
    s.connected = 1;
    s.connected_count = static_cast<std::uint8_t>(
        lib.connected_count == 0 ? 1 : (lib.connected_count > 255 ? 255 : lib.connected_count));
    s.timestamp = now;
}

// Gamepad, keyboard and mouse into the state (steps 6 to 12 of a read).
void SampleHost(PadLibrary& lib, HostDevices& dev, const Bindings& b, PadState& s,
                std::uint64_t now, void* gamepad, const std::uint8_t* keyboard, float dx, float dy,
                int mouse_buttons, int wheel, bool captured) {
    // wheel is the signed notch sum since the last sample; its sign picks which hold window is
    // restarted.
    if (wheel > 0) {
        lib.wheel_until_us[0] = now + kWheelHoldUs;
    } else if (wheel < 0) {
        lib.wheel_until_us[1] = now + kWheelHoldUs;
    }
    const bool wheel_up = now < lib.wheel_until_us[0];
    const bool wheel_down = now < lib.wheel_until_us[1];

    if (gamepad != nullptr) {
        GamepadSample g;
        dev.ReadGamepad(gamepad, &g);
        // Each button action's pad binding is either an SDL button index or one of the two trigger
        // pseudo-controls.
        for (int i = 0; i < kButtonActions; ++i) {
            const std::int32_t control = b.pad[i];
            if (control >= 0 && control < kGamepadButtons) {
                if (g.buttons[control]) {
                    s.buttons |= kActions[i].mask;
                }
            } else if (control == kPadLeftTrigger || control == kPadRightTrigger) {
                const int axis = g.axes[control == kPadLeftTrigger ? 4 : 5];
                // Trigger axes run 0..32767, so v spans 0..255 (32767 / 128 = 255); the digital
                // bit needs v of 31, an axis of at least 3968.
                const int v = axis < 128 ? 0 : axis / 128;
                if (v >= 31) {
                    s.buttons |= kActions[i].mask;
                }
                // The analog values keep the largest trigger reading among actions bound to L2 or
                // R2.
                if (i == kL2 && v > s.l2) {
                    s.l2 = static_cast<std::uint8_t>(v);
                }
                if (i == kR2 && v > s.r2) {
                    s.r2 = static_cast<std::uint8_t>(v);
                }
            }
        }
        if (g.buttons[kGamepadTouchpadButton]) {
            s.buttons |= kButtonTouchpad;
        }
        // An L2 or R2 bit set by a plain button, with no analog reading, reports a fully pressed
        // trigger.
        if ((s.buttons & kButtonL2) != 0 && s.l2 == 0) {
            s.l2 = 255;
        }
        if ((s.buttons & kButtonR2) != 0 && s.r2 == 0) {
            s.r2 = 255;
        }
        s.left_x = StickFromAxis(g.axes[0]);
        s.left_y = StickFromAxis(g.axes[1]);
        s.right_x = StickFromAxis(g.axes[2]);
        // The inverted form flips the high byte: -32768 gives 255, 32767 gives 0, and rest gives
        // 127 rather than 128.
        s.right_y = b.pad_invert_y ? static_cast<std::uint8_t>(127 - (g.axes[3] >> 8))
                                   : StickFromAxis(g.axes[3]);
        // At most two fingers are copied, and touch_count ends as the number copied.
        for (int f = 0; f < g.finger_count && f < 2; ++f) {
            s.touches[f].x = TouchCoordinate(g.finger_x[f], 1919);
            s.touches[f].y = TouchCoordinate(g.finger_y[f], 942);
            s.touches[f].id = static_cast<std::uint8_t>(g.finger_index[f]);
            s.touch_count = static_cast<std::uint8_t>(f + 1);
        }
    }

    const std::uint8_t* keys = keyboard != nullptr ? keyboard : kNoKeys;
    bool held[kActionCount];
    for (int i = 0; i < kActionCount; ++i) {
        // An action is held if either bound scancode is down, any bound mouse button is pressed,
        // or a bound wheel direction is still in its hold window.
        held[i] = (keys[lib.held_keys[i][0]] | keys[lib.held_keys[i][1]] |
                   (mouse_buttons & lib.held_mouse[i]) | (wheel_up & lib.held_wheel_up[i]) |
                   (wheel_down & lib.held_wheel_down[i])) != 0;
    }
    for (int i = 0; i < kButtonActions; ++i) {
        if (held[i]) {
            s.buttons |= kActions[i].mask;
        }
    }
    // Keyboard or mouse holds on L2 or R2 force the analog value to full, overriding a partial
    // gamepad reading.
    if ((s.buttons & kButtonL2) != 0) {
        s.l2 = 255;
    }
    if ((s.buttons & kButtonR2) != 0) {
        s.r2 = 255;
    }
    if ((s.buttons & kButtonTouchpad) != 0) {
        AddDefaultTouch(s);
    }

    // Only one of two opposite directions held drives the axis to its end (up or left gives 0);
    // both or neither leave the gamepad's value.
    auto stick_keys = [&](std::uint8_t& axis, int low, int high) {
        if (held[low] != held[high]) {
            axis = held[low] ? 0 : 255;
        }
    };
    stick_keys(s.left_y, kLsUp, kLsDown);
    stick_keys(s.left_x, kLsLeft, kLsRight);
    stick_keys(s.right_y, kRsUp, kRsDown);
    stick_keys(s.right_x, kRsLeft, kRsRight);

    // Camera hooks take the mouse motion while they run.
    const CameraActivity cam = CameraHooks(now);
    const bool l2 = (s.buttons & kButtonL2) != 0;
    if (captured && (cam.follow_active || cam.sticks_active)) {
        CameraAddMotion(dx, dy);
    } else {
        CameraClearMotion();
    }
    // These pick which right-stick axes mouse look may drive: none while stick hooks run; with a
    // direct follow hook and no aim (L2) the hook takes X, and Y too unless it has an arc.
    bool look_x = true;
    bool look_y = true;
    if (cam.sticks_active) {
        look_x = look_y = false;
    } else if (cam.follow_active && !l2 && cam.follow_direct) {
        look_x = false;
        look_y = !cam.follow_has_arc;
    }

    if (captured && b.mouse_look && (look_x || look_y)) {
        // The first sample after a reset has dt 0 and only records the time.
        const double dt =
            lib.mouse_last_us == 0 ? 0.0 : static_cast<double>(now - lib.mouse_last_us) * 1e-6;
        lib.mouse_last_us = now;
        if (dt > 0.0) {
            // dt is capped at 0.1 s, and the velocity eases toward the rate with a 12 ms time
            // constant: a 16 ms read gives a = 1 - e^(-1.333), about 0.736 of the gap closed.
            const float d = static_cast<float>(dt < 0.1 ? dt : 0.1);
            const float a = 1.0f - std::exp(-d / 0.012f);
            const float k = b.mouse_sensitivity * 0.08f;
            const float my = b.mouse_invert_y ? -dy : dy;
            lib.mouse_vx += (dx / d * k - lib.mouse_vx) * a;
            lib.mouse_vy += (my / d * k - lib.mouse_vy) * a;
            // Once motion stops, a velocity below 1 snaps to 0, which hands the stick back to the
            // gamepad.
            if (dx == 0.0f && std::fabs(lib.mouse_vx) < 1.0f) {
                lib.mouse_vx = 0.0f;
            }
            if (my == 0.0f && std::fabs(lib.mouse_vy) < 1.0f) {
                lib.mouse_vy = 0.0f;
            }
        }
        // A key held on one right-stick direction wins over mouse look for that axis.
        if (look_x && held[kRsLeft] == held[kRsRight] && lib.mouse_vx != 0.0f) {
            s.right_x = StickFromLook(lib.mouse_vx);
        }
        if (look_y && held[kRsUp] == held[kRsDown] && lib.mouse_vy != 0.0f) {
            s.right_y = StickFromLook(lib.mouse_vy);
        }
    } else {
        // Leaving mouse look drops the velocity and the time so the next capture starts without a
        // stale dt.
        lib.mouse_vx = lib.mouse_vy = 0.0f;
        lib.mouse_last_us = 0;
    }
}

// Runs under the library lock (from ReadChecked) and fills one state.
void ReadOne(PadLibrary& lib, PadState& s) {
    HostDevices& dev = Devices();
    const std::uint64_t now = NowUs();
    const std::uint64_t generation = BindingsGeneration();
    // The bindings are copied, recompiled and passed to the camera only when their generation
    // changes.
    if (generation != lib.bindings_generation) {
        lib.bindings = CurrentBindings();
        lib.bindings_generation = generation;
        CompileBindings(lib);
        CameraSetMouse(lib.bindings.mouse_sensitivity, lib.bindings.mouse_invert_y != 0);
    }
    const Bindings& b = lib.bindings;

    // Selected before ClearState so the state's connected_count includes an open made during this
    // read.
    void* gamepad = CurrentGamepad(lib, dev);
    ClearState(lib, s, now);
    float dx = 0.0f;
    float dy = 0.0f;
    int mouse_buttons = 0;
    int wheel = 0;
    // The sums cover motion since the previous sample, so taking them even while the menu holds
    // input keeps menu-time motion out of the next game read.
    const bool captured = dev.MouseSample(&dx, &dy, &mouse_buttons, &wheel);
    const std::uint8_t* keyboard = dev.Keyboard();
    // Key capture gets the raw keyboard, buttons and wheel before the menu check, so it works
    // while the menu is open.
    if (keyboard != nullptr && CaptureInProgress()) {
        RunCapture(keyboard, mouse_buttons, wheel);
    }

    const bool menu = dev.MenuHoldsInput();
    // The game gets the neutral state; scripted sources are skipped and the post-menu hold is
    // armed.
    if (menu) {
        lib.hold_after_capture = true;
        lib.reads.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // When the pad file drives the pad alone, host devices are not sampled at all.
    if (!PadScripted()) {
        SampleHost(lib, dev, b, s, now, gamepad, keyboard, dx, dy, mouse_buttons, wheel, captured);
    }

    RunScriptedSources(s, now, keyboard);
    ApplyFollowPush(s, now);

    // After the menu closes, buttons stay zeroed until the first read with all of them released,
    // so a key still down from the menu never reaches the game.
    if (lib.hold_after_capture) {
        if (s.buttons != 0) {
            s.buttons = 0;
        } else {
            lib.hold_after_capture = false;
        }
    }
    // Runs after the hold so the taps survive it: circle is down for 0..60 ms and 120..180 ms
    // after the request and up in between; from 180 ms the request is cleared.
    const std::uint64_t cancel = lib.cancel_from_us.load(std::memory_order_relaxed);
    if (cancel != 0 && now >= cancel) {
        const std::uint64_t since = now - cancel;
        if (since < 60000 || (since >= 120000 && since < 180000)) {
            s.buttons |= kButtonCircle;
        } else if (since >= 180000) {
            lib.cancel_from_us.store(0, std::memory_order_relaxed);
        }
    }
    lib.reads.fetch_add(1, std::memory_order_relaxed);
}

// True only for handle 1 while the pad is open; the lock is released on return.
bool HandleOpen(std::int32_t handle) {
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    return handle == kHandle && lib.opened;
}

// Checks the handle and reads one state, under the library lock.
std::int32_t ReadChecked(std::int32_t handle, PadState* state, bool check_state) {
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (handle != kHandle || !lib.opened) {
        return kPadErrorInvalidHandle;
    }
    if (check_state && state == nullptr) {
        return kPadErrorInvalidArg;
    }
    ReadOne(lib, *state);
    return 0;
}

} // namespace

// Repeated calls succeed and change nothing more.
std::int32_t scePadInit() {
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.initialized = true;
    return 0;
}

std::int32_t scePadOpen(std::int32_t user, std::int32_t type, std::int32_t index,
                        const void* /*parameter*/) {
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (!lib.initialized) {
        return kPadErrorNotInitialized;
    }
    // Only user 1, type 0 or 2 and index 0 are accepted; a second open fails until scePadClose.
    if (user != 1 || (type != 0 && type != 2) || index != 0) {
        return kPadErrorInvalidArg;
    }
    if (lib.opened) {
        return kPadErrorAlreadyOpened;
    }
    lib.opened = true;
    std::printf("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
    return kHandle;
}

std::int32_t scePadClose(std::int32_t handle) {
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (handle != kHandle || !lib.opened) {
        return kPadErrorInvalidHandle;
    }
    // The gamepad itself stays open for a later open.
    lib.opened = false;
    return 0;
}

std::int32_t scePadReadState(std::int32_t handle, PadState* state) {
    return ReadChecked(handle, state, true);
}

// The count is checked against 1..64, but a single state is written to states[0] and the result 1
// is that count.
std::int32_t scePadRead(std::int32_t handle, PadState* states, std::int32_t count) {
    if (!HandleOpen(handle)) {
        return kPadErrorInvalidHandle;
    }
    if (states == nullptr || count < 1 || count > 64) {
        return kPadErrorInvalidArg;
    }
    // ReadChecked checks the handle again under its own lock, since a close can land between the
    // two locks.
    const std::int32_t result = ReadChecked(handle, states, false);
    return result == 0 ? 1 : result;
}

std::int32_t scePadGetControllerInformation(std::int32_t handle, PadControllerInformation* info) {
    if (!HandleOpen(handle)) {
        return kPadErrorInvalidHandle;
    }
    if (info == nullptr) {
        return kPadErrorInvalidArg;
    }
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    // Refreshes the gamepad first so connected_count includes a pad plugged in since the last
    // read.
    CurrentGamepad(lib, Devices());
    std::memset(info, 0, sizeof(*info));
    // The density is set from a fixed bit pattern copied into the float, so the stored value is
    // exact to the bit.
    const std::uint32_t density_bits = 0x423370A4u;
    std::memcpy(&info->touch_pixel_density, &density_bits, sizeof(density_bits));
    // These sizes match the 0..1919 and 0..942 ranges TouchCoordinate produces.
    info->touch_width = 1920;
    info->touch_height = 943;
    info->left_dead_zone = 2;
    info->right_dead_zone = 2;
    info->connection_type = 0;
    info->connected_count = static_cast<std::uint8_t>(
        lib.connected_count == 0 ? 1 : (lib.connected_count > 255 ? 255 : lib.connected_count));
    info->connected = 1;
    return 0;
}

std::int32_t scePadSetVibration(std::int32_t handle, const PadVibration* vibration) {
    if (!HandleOpen(handle)) {
        return kPadErrorInvalidHandle;
    }
    if (vibration == nullptr) {
        return kPadErrorInvalidArg;
    }
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    HostDevices& dev = Devices();
    if (void* gamepad = CurrentGamepad(lib, dev)) {
        // Multiplying by 257 stretches 0..255 onto 0..65535 (255 * 257 = 65535); each call rumbles
        // for 1000 ms, and with no gamepad it still succeeds.
        dev.Rumble(gamepad, static_cast<std::uint16_t>(vibration->large_motor * 257),
                   static_cast<std::uint16_t>(vibration->small_motor * 257), 1000);
    }
    return 0;
}

std::int32_t scePadSetLightBar(std::int32_t handle, const PadColor* color) {
    if (!HandleOpen(handle)) {
        return kPadErrorInvalidHandle;
    }
    if (color == nullptr) {
        return kPadErrorInvalidArg;
    }
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    HostDevices& dev = Devices();
    if (void* gamepad = CurrentGamepad(lib, dev)) {
        dev.SetLed(gamepad, color->red, color->green, color->blue);
    }
    return 0;
}

std::int32_t scePadResetLightBar(std::int32_t handle) {
    if (!HandleOpen(handle)) {
        return kPadErrorInvalidHandle;
    }
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    HostDevices& dev = Devices();
    if (void* gamepad = CurrentGamepad(lib, dev)) {
        // Resets the light to full blue on an open gamepad; success either way.
        dev.SetLed(gamepad, 0, 0, 255);
    }
    return 0;
}

std::int32_t scePadResetOrientation(std::int32_t handle) {
    return HandleOpen(handle) ? 0 : kPadErrorInvalidHandle;
}

// Serves the three motion-sensor exports in kPadExports; the flag is ignored.
std::int32_t scePadSetFlag(std::int32_t handle, std::int32_t /*flag*/) {
    return HandleOpen(handle) ? 0 : kPadErrorInvalidHandle;
}

// Closes through the current Devices(), so it should run before a test swaps devices. The bindings
// copy stays but its generation is reset, forcing a recompile on the next read.
void ResetPadForTest() {
    PadLibrary& lib = Lib();
    std::lock_guard<std::mutex> guard(lib.lock);
    if (lib.gamepad != nullptr) {
        Devices().CloseGamepad(lib.gamepad);
    }
    lib.initialized = false;
    lib.opened = false;
    lib.gamepad = nullptr;
    lib.gamepad_name.clear();
    lib.connected_count = 0;
    lib.sdl_ready = 0;
    lib.reads = 0;
    lib.cancel_from_us = 0;
    lib.hold_after_capture = false;
    lib.wheel_until_us[0] = lib.wheel_until_us[1] = 0;
    lib.mouse_vx = lib.mouse_vy = 0.0f;
    lib.mouse_last_us = 0;
    lib.bindings_generation = ~0ull;
}

namespace {

#define E(name, fn)                                                                                \
    { name, reinterpret_cast<void*>(&fn) }

// The names the resolver can hand out; the three motion-sensor names share scePadSetFlag.
const RuntimeEntry kPadExports[] = {
    E("scePadInit", scePadInit),
    E("scePadOpen", scePadOpen),
    E("scePadClose", scePadClose),
    E("scePadReadState", scePadReadState),
    E("scePadRead", scePadRead),
    E("scePadGetControllerInformation", scePadGetControllerInformation),
    E("scePadSetVibration", scePadSetVibration),
    E("scePadSetLightBar", scePadSetLightBar),
    E("scePadResetLightBar", scePadResetLightBar),
    E("scePadResetOrientation", scePadResetOrientation),
    E("scePadSetAngularVelocityDeadbandState", scePadSetFlag),
    E("scePadSetTiltCorrectionState", scePadSetFlag),
    E("scePadSetMotionSensorState", scePadSetFlag),
};

#undef E

} // namespace

} // namespace runtime::input

// The name goes through runtime_symbol_or_name before the table search; null input gives null.
void* runtime_pad_resolve(const char* canonical_name) {
    if (canonical_name == nullptr) {
        return nullptr;
    }
    return runtime_find_entry(runtime::input::kPadExports, runtime_symbol_or_name(canonical_name));
}

// The name is copied under the lock and printed after releasing it; the read counter is atomic and
// loaded without it.
void runtime_pad_report() {
    runtime::input::PadLibrary& lib = runtime::input::Lib();
    std::string name;
    {
        std::lock_guard<std::mutex> guard(lib.lock);
        name = lib.gamepad != nullptr ? lib.gamepad_name : std::string("none");
    }
    std::printf("Runtime: pad reads=%zu, gamepad=%s\n", static_cast<std::size_t>(lib.reads.load()),
                name.c_str());
}

// The next reads within 180 ms see the two circle taps; another call restarts the sequence.
void runtime_pad_press_cancel() {
    runtime::input::Lib().cancel_from_us.store(runtime::input::NowUs());
}
