/*
 * Runs the game window on its own detached thread. StartWindowThread blocks on window_cv until
 * that thread has built the window and published it in window_ptr under window_mutex. GetWindow
 * hands the window to other threads. The thread polls events until the window closes, then runs
 * the host exit hooks and ends the process. The C entry points forward text entry to the window
 * and report 0 or 2 when no window exists.
 */
#include "gpu/shim/window/window_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/exit_hooks.h"
#include "common/log.h"
#include "extras/vtport_overlay.h"
#include "gpu/shim/window/window.h"

namespace Frontend {
namespace {

std::mutex window_mutex;
std::condition_variable window_cv;
WindowSDL* window_ptr = nullptr;
bool window_ready = false;

void WindowThreadMain(std::string title, int width, int height) {
    pthread_setname_np(pthread_self(), "vt:window");
    // The window is created on this thread, so its SDL calls and event polling all happen on one
    // thread.
    auto* window = new WindowSDL(width, height, title);
    {
        std::lock_guard lock{window_mutex};
        window_ptr = window;
        window_ready = true;
    }
    window_cv.notify_all();
    // Polls every 2 ms while the window stays open.
    while (window->PollEvents()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    LOG_INFO("Frontend", "Window closed by user");
    // The player (or a quit signal, or the menu's quit) ends the host while the game's
    // threads still run.
    Common::RunHostExitHooks(Common::HostEnd::Player);
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit ends the process without running static destructors, while other threads may still be
    // running.
    _exit(0);
}

} // namespace

void StartWindowThread(const char* title, int width, int height) {
    // The title is copied into a std::string, so the caller's pointer need not outlive this call.
    std::thread{WindowThreadMain, std::string(title ? title : "Vextral"), width, height}.detach();
    std::unique_lock lock{window_mutex};
    window_cv.wait(lock, [] { return window_ready; });
}

WindowSDL* GetWindow() {
    std::lock_guard lock{window_mutex};
    return window_ptr;
}

} // namespace Frontend

int vtgpu_text_input_begin(const char* initial_text, const char* title) {
    Frontend::WindowSDL* window = Frontend::GetWindow();
    if (window == nullptr) {
        return 0;
    }
    window->BeginTextInput(initial_text ? initial_text : "", title ? title : "Text");
    return 1;
}

int vtgpu_text_input_poll(char* buffer, std::size_t capacity) {
    Frontend::WindowSDL* window = Frontend::GetWindow();
    if (window == nullptr) {
        return 2;
    }
    std::string text;
    const int state = window->PollTextInput(text);
    if (capacity > 0 && buffer != nullptr) {
        // Truncates to capacity - 1 bytes plus a NUL; for example, text "hello" with capacity 4
        // becomes "hel".
        const std::size_t n = std::min(text.size(), capacity - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return state;
}

int vtgpu_overlay_captures_input() {
    return VtOverlay::CapturesInput() ? 1 : 0;
}
