/*
 * Provides the SDL implementation of HostDevices and the runtime's microsecond clock, both of
 * which tests can replace. Devices() returns the object set by SetDevicesForTest when there is
 * one, and otherwise the SDL singleton. NowUs calls whatever function SetClockForTest last stored,
 * which is a monotonic host clock by default. Gamepads are passed around as opaque void* handles
 * that hold SDL_GameController pointers. Mouse sampling, mouse capture and the menu's hold on
 * input are forwarded to the window shim's vtgpu_ functions.
 */
#include "runtime/input/devices.h"

#include <atomic>
#include <ctime>

#include <SDL2/SDL.h>

#include "gpu/shim/window/window.h"
#include "gpu/shim/window/window_thread.h"

namespace runtime::input {

namespace {

SDL_GameController* AsController(void* gamepad) {
    return static_cast<SDL_GameController*>(gamepad);
}

class SdlHostDevices final : public HostDevices {
public:
    bool InitGamepads() override {
        // SDL returns 0 on success.
        return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    }

    // Without this call, gamepad state would go stale in a run that has no window.
    void Pump() override {
        // The window thread pumps SDL's events while a window exists; without one (a run
        // without graphics) the gamepad states would never change, so update them here.
        // Nobody reads the event queue then, so the device events are dropped.
        if (Frontend::GetWindow() == nullptr) {
            SDL_GameControllerUpdate();
            SDL_FlushEvents(SDL_JOYAXISMOTION, SDL_CONTROLLERSENSORUPDATE);
        }
    }

    int DeviceCount() override {
        return SDL_NumJoysticks();
    }
    bool IsGamepad(int index) override {
        return SDL_IsGameController(index) == SDL_TRUE;
    }
    void* OpenGamepad(int index) override {
        return SDL_GameControllerOpen(index);
    }

    bool GamepadAttached(void* gamepad) override {
        return SDL_GameControllerGetAttached(AsController(gamepad)) == SDL_TRUE;
    }

    void CloseGamepad(void* gamepad) override {
        SDL_GameControllerClose(AsController(gamepad));
    }

    const char* GamepadName(void* gamepad) override {
        const char* name = SDL_GameControllerName(AsController(gamepad));
        return name != nullptr ? name : "gamepad";
    }

    // Buttons and axes are read by index as SDL enum values, so the sample follows SDL's order.
    // Only the first touchpad and at most two pressed fingers are reported, each with its SDL
    // finger index.
    void ReadGamepad(void* gamepad, GamepadSample* out) override {
        SDL_GameController* gc = AsController(gamepad);
        for (int b = 0; b < kGamepadButtons; ++b) {
            out->buttons[b] =
                SDL_GameControllerGetButton(gc, static_cast<SDL_GameControllerButton>(b)) != 0;
        }
        for (int a = 0; a < kGamepadAxes; ++a) {
            out->axes[a] = SDL_GameControllerGetAxis(gc, static_cast<SDL_GameControllerAxis>(a));
        }
        out->finger_count = 0;
        if (SDL_GameControllerGetNumTouchpads(gc) > 0) {
            const int fingers = SDL_GameControllerGetNumTouchpadFingers(gc, 0);
            for (int f = 0; f < fingers && out->finger_count < 2; ++f) {
                Uint8 down = 0;
                float x = 0.0f;
                float y = 0.0f;
                float pressure = 0.0f;
                if (SDL_GameControllerGetTouchpadFinger(gc, 0, f, &down, &x, &y, &pressure) == 0 &&
                    down != 0) {
                    out->finger_index[out->finger_count] = f;
                    out->finger_x[out->finger_count] = x;
                    out->finger_y[out->finger_count] = y;
                    ++out->finger_count;
                }
            }
        }
    }

    void Rumble(void* gamepad, std::uint16_t low, std::uint16_t high,
                std::uint32_t milliseconds) override {
        SDL_GameControllerRumble(AsController(gamepad), low, high, milliseconds);
    }

    void SetLed(void* gamepad, std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
        SDL_GameControllerSetLED(AsController(gamepad), red, green, blue);
    }

    // Null unless SDL video is initialised and the array has at least kKeyboardScancodes entries,
    // so callers can index up to that count.
    const std::uint8_t* Keyboard() override {
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
            return nullptr;
        }
        int count = 0;
        const Uint8* keys = SDL_GetKeyboardState(&count);
        return count >= kKeyboardScancodes ? keys : nullptr;
    }

    bool MouseSample(float* dx, float* dy, int* buttons, int* wheel) override {
        return vtgpu_mouse_sample(dx, dy, buttons, wheel);
    }

    void MouseConfigure(int on) override {
        vtgpu_mouse_configure(on);
    }

    bool MenuHoldsInput() override {
        return vtgpu_overlay_captures_input() != 0;
    }
};

// When set, Devices() returns this object instead of the SDL one. The caller keeps ownership and
// the object must outlive its use.
std::atomic<HostDevices*> g_test_devices{nullptr};

// CLOCK_MONOTONIC, so timestamps do not jump when the wall clock changes.
std::uint64_t HostNowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000ull;
}

// An atomic function pointer, so a test can swap the clock while other threads call NowUs.
std::atomic<std::uint64_t (*)()> g_clock{&HostNowUs};

} // namespace

HostDevices& SdlDevices() {
    static SdlHostDevices devices;
    return devices;
}

HostDevices& Devices() {
    HostDevices* test = g_test_devices.load(std::memory_order_acquire);
    return test != nullptr ? *test : SdlDevices();
}

void SetDevicesForTest(HostDevices* devices) {
    g_test_devices.store(devices, std::memory_order_release);
}

std::uint64_t NowUs() {
    return g_clock.load(std::memory_order_relaxed)();
}

void SetClockForTest(std::uint64_t (*now_us)()) {
    // A null argument restores the host clock.
    g_clock.store(now_us != nullptr ? now_us : &HostNowUs);
}

} // namespace runtime::input
