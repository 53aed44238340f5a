#include "launcher/app/input_feed.h"

#include <cfloat>

#include <imgui.h>

namespace kv8ui {

int MouseIndex(Uint8 button) {
    switch (button) {
    case SDL_BUTTON_LEFT:
        return 0;
    case SDL_BUTTON_RIGHT:
        return 1;
    case SDL_BUTTON_MIDDLE:
        return 2;
    case SDL_BUTTON_X1:
        return 3;
    case SDL_BUTTON_X2:
        return 4;
    default:
        return -1;
    }
}

bool InputFeed::AnyDown() const {
    for (bool d : down_) {
        if (d)
            return true;
    }
    return false;
}

bool InputFeed::Fits(const SDL_Event& event) const {
    if (closed_)
        return false;
    switch (event.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const int b = MouseIndex(event.button.button);
        if (b < 0 || down_[b] == (event.type == SDL_MOUSEBUTTONDOWN))
            return !wheeled_; // no change: only the place counts
        // The widgets find the one under the pointer from the frame before:
        // after a move the button waits a frame, as a hand would.
        return !moved_;
    }
    case SDL_MOUSEMOTION:
        return !wheeled_;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_ENTER ||
            event.window.event == SDL_WINDOWEVENT_LEAVE)
            return !wheeled_;
        return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const int s = event.key.keysym.scancode;
        if (s < 0 || s >= SDL_NUM_SCANCODES)
            return true;
        return keys_[s] == (event.type == SDL_KEYDOWN) || !keysChanged_[s];
    }
    default:
        return true;
    }
}

void InputFeed::Take(const SDL_Event& event) {
    const auto place = [&](int x, int y) {
        const float fx = static_cast<float>(x);
        const float fy = static_cast<float>(y);
        if (!known_ || fx != x_ || fy != y_)
            moved_ = true;
        known_ = true;
        x_ = fx;
        y_ = fy;
    };
    switch (event.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        const bool down = event.type == SDL_MOUSEBUTTONDOWN;
        const int b = MouseIndex(event.button.button);
        if (b >= 0 && down_[b] != down) {
            // Seen where it happened: nothing after it goes into this frame.
            // A first press comes only over the window.
            if (down && !AnyDown())
                inside_ = true;
            known_ = true;
            x_ = static_cast<float>(event.button.x);
            y_ = static_cast<float>(event.button.y);
            down_[b] = down;
            closed_ = true;
        } else {
            place(event.button.x, event.button.y);
        }
        break;
    }
    case SDL_MOUSEMOTION:
        place(event.motion.x, event.motion.y);
        // Until the window tells when the pointer comes and leaves, motion
        // without a button held means the pointer is over it.
        if (!crossed_ && !AnyDown())
            inside_ = true;
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_ENTER ||
            event.window.event == SDL_WINDOWEVENT_LEAVE) {
            inside_ = event.window.event == SDL_WINDOWEVENT_ENTER;
            crossed_ = true;
            moved_ = true;
        }
        break;
    case SDL_MOUSEWHEEL:
        wheeled_ = true;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const int s = event.key.keysym.scancode;
        const bool down = event.type == SDL_KEYDOWN;
        if (s >= 0 && s < SDL_NUM_SCANCODES && keys_[s] != down) {
            keys_[s] = down;
            keysChanged_[s] = true;
        }
        break;
    }
    default:
        break;
    }
}

void InputFeed::Apply(ImGuiIO& io) {
    if (known_) {
        io.MousePos = inside_ || AnyDown() ? ImVec2(x_, y_) : ImVec2(-FLT_MAX, -FLT_MAX);
    }
    for (std::size_t b = 0; b < down_.size(); ++b)
        io.MouseDown[b] = down_[b];
    NextFrame();
}

void InputFeed::NextFrame() {
    closed_ = false;
    moved_ = false;
    wheeled_ = false;
    keysChanged_.reset();
}

} // namespace kv8ui
