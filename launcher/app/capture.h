// The Keyboard page's key capture as the window sees it: while a capture is
// open, keyboard and mouse events are looked at before ImGui gets them.
#pragma once

#include <string>

#include <SDL.h>

namespace kv8ui {

// A keyboard scan code (set 1) and its extended flag for an SDL scancode;
// false for keys that have none.
bool Set1Code(SDL_Scancode scancode, unsigned& code, bool& extended);

// What the capture does with one event: let it through to ImGui, swallow it,
// end the capture (Escape) or bind a name (then swallowed).
struct CaptureOutcome {
    enum Kind { Pass, Swallow, Cancel, Bind };
    Kind kind = Pass;
    std::string name;
};
// `cancel` is the Cancel button's rectangle (left, top, right, bottom) in
// window coordinates; a left click inside it (edges included) goes to ImGui.
CaptureOutcome CaptureRule(const SDL_Event& event, const float cancel[4]);

// Applies the rule to the open capture: binds and saves input.ini, or ends
// the capture. True when the event must not reach ImGui.
bool CaptureEvent(const SDL_Event& event);

} // namespace kv8ui
