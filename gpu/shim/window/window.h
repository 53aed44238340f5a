#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

union SDL_Event;
struct SDL_Window;

namespace Frontend {

enum class WindowSystemType : std::uint8_t {
    Headless = 0,
    Windows = 1,
    X11 = 2,
    Wayland = 3,
};

struct WindowSystemInfo {
    void* display_connection = nullptr;
    void* render_surface = nullptr;
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

struct WindowPlacement {
    int width;
    int height;
    bool maximised;
};

/// Chooses the window's size for a desired W x H on a display whose usable
/// bounds are uw x uh (bounds_known false when they could not be read).
WindowPlacement ComputeWindowPlacement(int desired_w, int desired_h, bool bounds_known, int uw,
                                       int uh);

/// Reads a "%dx%d" size override; true only when both numbers are above 0.
bool ParseWindowSizeOverride(const char* text, int& w, int& h);

/// Removes the last UTF-8 character (back to the last byte that is not a continuation byte).
void RemoveLastUtf8Character(std::string& text);

/// The title shown while a text entry is active.
std::string TextEntryTitle(const std::string& title, const std::string& prompt,
                           const std::string& text);

/// Mouse button bit of an SDL button number (left 1, right 2, middle 4, X1 8, X2 16); 0 beyond.
std::uint32_t MouseButtonBit(int sdl_button);

/// Wheel steps of one wheel event: the sign of its vertical amount, negated when flipped.
int WheelSteps(float amount, bool flipped);

/// The host's one game window.
class WindowSDL {
public:
    WindowSDL(int width, int height, const std::string& title);
    ~WindowSDL();

    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    /// Handles all pending events and returns whether the window is still open.
    bool PollEvents();

    /// Handles one event (PollEvents calls it for each pending event).
    void ProcessEvent(const SDL_Event& event);

    void BeginTextInput(const std::string& text, const std::string& prompt);
    int PollTextInput(std::string& text);

    int GetWidth() const {
        return width.load();
    }
    int GetHeight() const {
        return height.load();
    }
    bool IsOpen() const {
        return is_open.load();
    }
    const WindowSystemInfo& GetWindowInfo() const {
        return window_info;
    }
    SDL_Window* GetSDLWindow() const {
        return window;
    }

private:
    void UpdateCapture();
    void UpdateSizeFromWindow();
    void RefreshTitleLocked();

    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<bool> is_open{true};

    std::mutex text_mutex;
    bool text_start_pending = false;
    bool text_active = false;
    int text_result = 0;
    std::string text;
    std::string prompt;
    std::string title;

    SDL_Window* window = nullptr;
    WindowSystemInfo window_info{};
};

} // namespace Frontend

/// Whether the input layer wants mouse look.
void vtgpu_mouse_configure(int on);

/// Copies out the summed mouse motion, buttons and wheel; resets motion and wheel.
/// Returns whether the mouse is captured.
bool vtgpu_mouse_sample(float* dx, float* dy, int* buttons, int* wheel);
