/*
 * Turns raw SDL events into the outcome of the Keyboard page's key capture and applies it.
 * CaptureRule decides from the event alone plus the Cancel rectangle. It maps keys through
 * kScanTable to set-1 codes that kv8l::ScanName names, and mouse buttons and wheel turns to fixed
 * names. CaptureEvent reads the open capture from g.captureAction, g.captureSlot and
 * g.captureCancel, acts on the outcome, and tells the window loop whether ImGui may still see the
 * event.
 */
#include "launcher/app/capture.h"

#include <iterator>

#include "launcher/app/ui_state.h"

namespace kv8ui {

namespace {

// One table row; code and extended together identify a key, since extended keys reuse codes of
// others (Keypad Enter shares 28 with Return).
struct ScanEntry {
    SDL_Scancode sdl;
    unsigned short code;
    bool extended;
};

// The keys of a PC keyboard by their set-1 scan codes.
constexpr ScanEntry kScanTable[] = {
    {SDL_SCANCODE_ESCAPE, 1, false},
    {SDL_SCANCODE_1, 2, false},
    {SDL_SCANCODE_2, 3, false},
    {SDL_SCANCODE_3, 4, false},
    {SDL_SCANCODE_4, 5, false},
    {SDL_SCANCODE_5, 6, false},
    {SDL_SCANCODE_6, 7, false},
    {SDL_SCANCODE_7, 8, false},
    {SDL_SCANCODE_8, 9, false},
    {SDL_SCANCODE_9, 10, false},
    {SDL_SCANCODE_0, 11, false},
    {SDL_SCANCODE_MINUS, 12, false},
    {SDL_SCANCODE_EQUALS, 13, false},
    {SDL_SCANCODE_BACKSPACE, 14, false},
    {SDL_SCANCODE_TAB, 15, false},
    {SDL_SCANCODE_Q, 16, false},
    {SDL_SCANCODE_W, 17, false},
    {SDL_SCANCODE_E, 18, false},
    {SDL_SCANCODE_R, 19, false},
    {SDL_SCANCODE_T, 20, false},
    {SDL_SCANCODE_Y, 21, false},
    {SDL_SCANCODE_U, 22, false},
    {SDL_SCANCODE_I, 23, false},
    {SDL_SCANCODE_O, 24, false},
    {SDL_SCANCODE_P, 25, false},
    {SDL_SCANCODE_LEFTBRACKET, 26, false},
    {SDL_SCANCODE_RIGHTBRACKET, 27, false},
    {SDL_SCANCODE_RETURN, 28, false},
    {SDL_SCANCODE_LCTRL, 29, false},
    {SDL_SCANCODE_A, 30, false},
    {SDL_SCANCODE_S, 31, false},
    {SDL_SCANCODE_D, 32, false},
    {SDL_SCANCODE_F, 33, false},
    {SDL_SCANCODE_G, 34, false},
    {SDL_SCANCODE_H, 35, false},
    {SDL_SCANCODE_J, 36, false},
    {SDL_SCANCODE_K, 37, false},
    {SDL_SCANCODE_L, 38, false},
    {SDL_SCANCODE_SEMICOLON, 39, false},
    {SDL_SCANCODE_APOSTROPHE, 40, false},
    {SDL_SCANCODE_GRAVE, 41, false},
    {SDL_SCANCODE_LSHIFT, 42, false},
    {SDL_SCANCODE_BACKSLASH, 43, false},
    {SDL_SCANCODE_Z, 44, false},
    {SDL_SCANCODE_X, 45, false},
    {SDL_SCANCODE_C, 46, false},
    {SDL_SCANCODE_V, 47, false},
    {SDL_SCANCODE_B, 48, false},
    {SDL_SCANCODE_N, 49, false},
    {SDL_SCANCODE_M, 50, false},
    {SDL_SCANCODE_COMMA, 51, false},
    {SDL_SCANCODE_PERIOD, 52, false},
    {SDL_SCANCODE_SLASH, 53, false},
    {SDL_SCANCODE_RSHIFT, 54, false},
    {SDL_SCANCODE_KP_MULTIPLY, 55, false},
    {SDL_SCANCODE_LALT, 56, false},
    {SDL_SCANCODE_SPACE, 57, false},
    {SDL_SCANCODE_CAPSLOCK, 58, false},
    {SDL_SCANCODE_F1, 59, false},
    {SDL_SCANCODE_F2, 60, false},
    {SDL_SCANCODE_F3, 61, false},
    {SDL_SCANCODE_F4, 62, false},
    {SDL_SCANCODE_F5, 63, false},
    {SDL_SCANCODE_F6, 64, false},
    {SDL_SCANCODE_F7, 65, false},
    {SDL_SCANCODE_F8, 66, false},
    {SDL_SCANCODE_F9, 67, false},
    {SDL_SCANCODE_F10, 68, false},
    {SDL_SCANCODE_NUMLOCKCLEAR, 69, false},
    {SDL_SCANCODE_SCROLLLOCK, 70, false},
    {SDL_SCANCODE_KP_7, 71, false},
    {SDL_SCANCODE_KP_8, 72, false},
    {SDL_SCANCODE_KP_9, 73, false},
    {SDL_SCANCODE_KP_MINUS, 74, false},
    {SDL_SCANCODE_KP_4, 75, false},
    {SDL_SCANCODE_KP_5, 76, false},
    {SDL_SCANCODE_KP_6, 77, false},
    {SDL_SCANCODE_KP_PLUS, 78, false},
    {SDL_SCANCODE_KP_1, 79, false},
    {SDL_SCANCODE_KP_2, 80, false},
    {SDL_SCANCODE_KP_3, 81, false},
    {SDL_SCANCODE_KP_0, 82, false},
    {SDL_SCANCODE_KP_PERIOD, 83, false},
    {SDL_SCANCODE_NONUSBACKSLASH, 86, false},
    {SDL_SCANCODE_F11, 87, false},
    {SDL_SCANCODE_F12, 88, false},
    {SDL_SCANCODE_F13, 100, false},
    {SDL_SCANCODE_F14, 101, false},
    {SDL_SCANCODE_F15, 102, false},
    {SDL_SCANCODE_F16, 103, false},
    {SDL_SCANCODE_F17, 104, false},
    {SDL_SCANCODE_F18, 105, false},
    {SDL_SCANCODE_F19, 106, false},
    {SDL_SCANCODE_F20, 107, false},
    {SDL_SCANCODE_F21, 108, false},
    {SDL_SCANCODE_F22, 109, false},
    {SDL_SCANCODE_F23, 110, false},
    {SDL_SCANCODE_KP_ENTER, 28, true},
    {SDL_SCANCODE_RCTRL, 29, true},
    {SDL_SCANCODE_KP_DIVIDE, 53, true},
    {SDL_SCANCODE_PRINTSCREEN, 55, true},
    {SDL_SCANCODE_RALT, 56, true},
    {SDL_SCANCODE_HOME, 71, true},
    {SDL_SCANCODE_UP, 72, true},
    {SDL_SCANCODE_PAGEUP, 73, true},
    {SDL_SCANCODE_LEFT, 75, true},
    {SDL_SCANCODE_RIGHT, 77, true},
    {SDL_SCANCODE_END, 79, true},
    {SDL_SCANCODE_DOWN, 80, true},
    {SDL_SCANCODE_PAGEDOWN, 81, true},
    {SDL_SCANCODE_INSERT, 82, true},
    {SDL_SCANCODE_DELETE, 83, true},
    {SDL_SCANCODE_LGUI, 91, true},
    {SDL_SCANCODE_RGUI, 92, true},
    {SDL_SCANCODE_APPLICATION, 93, true},
};

// Builds a Bind outcome with a fixed name for the mouse and wheel cases.
CaptureOutcome Bind(const char* name) {
    return {CaptureOutcome::Bind, name};
}

} // namespace

// Linear search in which the first matching row wins. A scancode without a row, such as F24, gives
// false and leaves code and extended untouched.
bool Set1Code(SDL_Scancode scancode, unsigned& code, bool& extended) {
    for (const ScanEntry& e : kScanTable) {
        if (e.sdl == scancode) {
            code = e.code;
            extended = e.extended;
            return true;
        }
    }
    return false;
}

CaptureOutcome CaptureRule(const SDL_Event& event, const float cancel[4]) {
    switch (event.type) {
    case SDL_KEYDOWN: {
        // Auto-repeat presses are swallowed, so holding a key binds it once and the repeats reach
        // neither the binding nor ImGui.
        if (event.key.repeat != 0)
            return {CaptureOutcome::Swallow, {}};
        unsigned code = 0;
        bool extended = false;
        // Keys missing from the table are swallowed: they neither bind nor reach ImGui.
        if (!Set1Code(event.key.keysym.scancode, code, extended))
            return {CaptureOutcome::Swallow, {}};
        // Code 1 without the extended flag is Escape in the table; it ends the capture instead of
        // binding.
        if (code == 1 && !extended)
            return {CaptureOutcome::Cancel, {}};
        const std::string name = kv8l::ScanName(code, extended);
        // Keys ScanName gives no name for, and Insert, are swallowed and never bound.
        if (name.empty() || name == "Insert")
            return {CaptureOutcome::Swallow, {}};
        return {CaptureOutcome::Bind, name};
    }
    // Releases and text events are swallowed, so a key pressed during the capture produces no
    // typing in ImGui's widgets.
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
        return {CaptureOutcome::Swallow, {}};
    case SDL_MOUSEBUTTONDOWN:
        switch (event.button.button) {
        case SDL_BUTTON_LEFT: {
            const float x = static_cast<float>(event.button.x);
            const float y = static_cast<float>(event.button.y);
            // Inside the Cancel rectangle, edges included, the click passes to ImGui so the Cancel
            // button works; a left click anywhere else is bound.
            if (x >= cancel[0] && x <= cancel[2] && y >= cancel[1] && y <= cancel[3])
                return {CaptureOutcome::Pass, {}};
            return Bind("Mouse Left");
        }
        case SDL_BUTTON_RIGHT:
            return Bind("Mouse Right");
        case SDL_BUTTON_MIDDLE:
            return Bind("Mouse Middle");
        case SDL_BUTTON_X1:
            return Bind("Mouse 4");
        // Any other button, X2 included, binds as Mouse 5.
        default:
            return Bind("Mouse 5");
        }
    case SDL_MOUSEWHEEL: {
        // A flipped wheel reports its turn negated; the binding follows the
        // physical direction.
        const int y =
            event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
        if (y == 0)
            return {CaptureOutcome::Pass, {}}; // a sideways turn only
        // Any positive turn binds Wheel Up and any negative one Wheel Down, whatever its size; a
        // flipped report of y = 2 becomes -2 and binds Wheel Down.
        return Bind(y >= 1 ? "Wheel Up" : "Wheel Down");
    }
    // Mouse motion and every other event pass to ImGui untouched.
    default:
        return {CaptureOutcome::Pass, {}};
    }
}

// The window loop calls this while g.captureAction >= 0; true means the event is consumed.
bool CaptureEvent(const SDL_Event& event) {
    const CaptureOutcome outcome = CaptureRule(event, g.captureCancel);
    switch (outcome.kind) {
    case CaptureOutcome::Pass:
        return false;
    case CaptureOutcome::Swallow:
        return true;
    case CaptureOutcome::Cancel:
        // -1 closes the capture, and the window loop checks this before handing over the next
        // event.
        g.captureAction = -1;
        return true;
    case CaptureOutcome::Bind: {
        // capture carries the action and slot being bound. Whatever action BindCaptured leaves in
        // it becomes g.captureAction, so that call settles whether a capture stays open.
        kv8l::KeyCapture capture{g.captureAction, g.captureSlot};
        // In screenshot mode nothing is bound or saved; the capture just ends.
        if (g.screenshotMode) {
            g.captureAction = -1;
            return true;
        }
        kv8l::BindCaptured(g_input, capture, outcome.name, g.paths.InputIni());
        g.captureAction = capture.action;
        return true;
    }
    }
    // Reached only with a kind outside the enum; the event is then kept from ImGui.
    return true;
}

} // namespace kv8ui
