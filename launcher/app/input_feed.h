// The window's input as ImGui sees it, frame by frame. ImGui takes one mouse
// state a frame, so a press or release followed in the same frame by a move
// would reach the widgets where the pointer went, not where the button
// changed. The feed decides event by event what still belongs in the coming
// frame: a button change ends the frame (it is seen where it happened); a
// button change comes only after a frame in which the pointer already stood
// where it happens; a wheel turn keeps the pointer where it turned; a key
// changes at most once a frame. The rest waits for the next frame, in order.
#pragma once

#include <array>
#include <bitset>

#include <SDL.h>

struct ImGuiIO;

namespace kv8ui {

class InputFeed {
public:
    // Whether `event` still belongs in the coming frame. When it does not,
    // it and everything after it wait for the next frame.
    bool Fits(const SDL_Event& event) const;
    // `event` goes into the coming frame (ImGui's back end sees it too).
    void Take(const SDL_Event& event);
    // Ends the coming frame's input here (an event that changed the key
    // capture was taken out before ImGui saw it).
    void Close() {
        closed_ = true;
    }
    // After the back end's new-frame call: the pointer's position and
    // buttons as the frame's events left them; then a new frame begins.
    void Apply(ImGuiIO& io);
    // A new frame begins without drawing (the window is minimised).
    void NextFrame();

    // The frame's state, for tests.
    bool PointerKnown() const {
        return known_;
    }
    float X() const {
        return x_;
    }
    float Y() const {
        return y_;
    }
    bool Down(int button) const {
        return down_[button];
    }

private:
    bool AnyDown() const;

    // What the events told: the pointer's place, whether it is over the
    // window, the buttons and keys held.
    bool known_ = false;
    bool inside_ = false;
    bool crossed_ = false; // the window told when the pointer came or left
    float x_ = 0.0f, y_ = 0.0f;
    std::array<bool, 5> down_{};
    std::bitset<SDL_NUM_SCANCODES> keys_;

    // The coming frame so far.
    bool closed_ = false;
    bool moved_ = false;
    bool wheeled_ = false;
    std::bitset<SDL_NUM_SCANCODES> keysChanged_;
};

// ImGui's index of an SDL mouse button (left 0, right 1, middle 2, X1 3,
// X2 4); -1 for any other.
int MouseIndex(Uint8 button);

} // namespace kv8ui
