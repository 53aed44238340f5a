#pragma once

// Key bindings: the 24 actions of the console pad (16 buttons and the four directions of
// each analog stick), up to two keyboard or mouse bindings per action, one gamepad control
// per button action, and the mouse-look settings. They live between runs in the bindings
// file named by VT_INPUT_CONFIG ("input.ini"), which the launcher's key-binding page
// writes too, and are edited in the game by the in-game menu through the runtime_input_
// functions below.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtime::input {

inline constexpr int kActionCount = 24;
inline constexpr int kButtonActions = 16; // the first 16 actions are pad buttons

enum ActionIndex : int {
    kCross = 0,
    kCircle,
    kSquare,
    kTriangle,
    kL1,
    kR1,
    kL2,
    kR2,
    kL3,
    kR3,
    kOptions,
    kTouchpad,
    kUp,
    kDown,
    kLeft,
    kRight,
    kLsUp,
    kLsDown,
    kLsLeft,
    kLsRight,
    kRsUp,
    kRsDown,
    kRsLeft,
    kRsRight,
};

struct Action {
    const char* name;
    std::uint32_t mask;       // the console's button bit (0 for stick directions)
    const char* default_keys; // "<key>[|<second key>]"
    const char* default_pad;  // gamepad control name
};

/// The action table, in action order.
extern const Action kActions[kActionCount];

// Gamepad controls of the button actions: an SDL game-controller button number, or one
// of these.
inline constexpr std::int32_t kPadNone = -1;
inline constexpr std::int32_t kPadLeftTrigger = -2;
inline constexpr std::int32_t kPadRightTrigger = -3;

// A binding is 32 bits: the kind in the low byte, a zero byte, the value (signed 16-bit)
// in the high half.
using Binding = std::uint32_t;
enum BindKind : std::uint8_t { kUnbound = 0, kKey = 1, kMouseButton = 2, kWheel = 3 };

constexpr Binding MakeBinding(BindKind kind, int value) {
    return static_cast<Binding>(kind) |
           (static_cast<Binding>(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)))
            << 16);
}
constexpr int BindingKind(Binding b) {
    return static_cast<int>(b & 0xFF);
}
constexpr int BindingValue(Binding b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b >> 16));
}

/// The binding record.
struct Bindings {
    Binding keys[kActionCount][2] = {}; // primary, secondary
    std::int32_t pad[kButtonActions] = {};
    int mouse_look = 1;
    int mouse_invert_y = 0;
    int pad_invert_y = 0;
    float mouse_sensitivity = 1.0f;
};

/// The binding a name stands for: the seven mouse names first (any case), else a key by
/// its SDL scancode name; 0 (unbound) when nothing matches.
Binding ParseBind(std::string_view name);
/// The name of a binding ("" when unbound or nameless).
std::string BindName(Binding binding);
/// Replaces both bindings of an action from "<key>[|<second key>]" (127 characters used).
void SetKeys(Bindings& bindings, int action, std::string_view text);
/// The gamepad control a name stands for: "lefttrigger", "righttrigger", else an SDL
/// game-controller button name; kPadNone when none.
std::int32_t ParseGamepadControl(std::string_view name);
/// The name written for a gamepad control ("none" for none).
const char* GamepadControlName(std::int32_t control);

/// The bindings every run starts from.
Bindings DefaultBindings();

/// Applies the lines of a bindings file to the record. Lines it cannot use are reported on
/// standard output ("Runtime: controls file <source>, line <n>: ...") and leave what they
/// would have set as it was. Returns the number of such lines.
int ApplyBindingsText(std::string_view text, Bindings& bindings, const char* source);
/// The text of the bindings file for the record.
std::string FormatBindingsText(const Bindings& bindings);

// ---- the live record ----

/// Loads the bindings once per process (defaults, then the file named by VT_INPUT_CONFIG)
/// and applies mouse capture. Every user of the record calls it first.
void EnsureBindingsLoaded();
/// A copy of the live record.
Bindings CurrentBindings();
/// Writes the bindings file (when VT_INPUT_CONFIG names one) through a ".tmp" file and a
/// rename; a failure leaves the old file as it was.
void SaveBindings();

/// Whether a binding is held now. keyboard may be null (no keys are held).
inline bool BindingHeld(Binding binding, const std::uint8_t* keyboard, int mouse_buttons,
                        bool wheel_up, bool wheel_down) {
    const int value = BindingValue(binding);
    switch (BindingKind(binding)) {
    case kKey:
        return keyboard != nullptr && value > 0 && value < 512 && keyboard[value] != 0;
    case kMouseButton:
        return (mouse_buttons & value) != 0;
    case kWheel:
        return value > 0 ? wheel_up : wheel_down;
    default:
        return false;
    }
}

/// Counts changes of the live record (loading, the menu, capture): a reader that keeps a
/// copy refreshes it when the count moved.
std::uint64_t BindingsGeneration();

/// Binding capture for the menu, run by each pad read while a capture is in progress and
/// the keyboard is readable.
bool CaptureInProgress();
void RunCapture(const std::uint8_t* keyboard, int mouse_buttons, int wheel);

/// Test support: forgets the live record, the capture and the cached file name.
void ResetBindingsForTest();

} // namespace runtime::input

// The in-game menu's interface to the bindings (action indices 0..23, slot 0 primary and
// 1 secondary).
int runtime_input_count();
const char* runtime_input_name(int action);
void runtime_input_describe(int action, int slot, char* buffer, int size);
int runtime_input_capture(int action, int slot);
int runtime_input_capturing();
int runtime_input_clear(int action, int slot);
void runtime_input_reset();
void runtime_input_get_mouse(int* look, float* sensitivity, int* invert_y);
void runtime_input_set_mouse(int look, float sensitivity, int invert_y);
