/*
 * Keeps the player's control bindings. Each action has two keyboard or mouse bindings, the leading
 * button actions also have one gamepad control, and there are mouse-look settings. The live record
 * is loaded on first use under g_lock: it starts from the defaults in kActions, then applies the
 * text file named by VT_INPUT_CONFIG. Every change bumps a generation counter that readers can
 * poll, and every save writes the file back through FormatBindingsText. Key capture is started by
 * runtime_input_capture and finished by RunCapture, which must be called repeatedly with the
 * current keyboard and mouse state.
 */
#include "runtime/input/bindings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <SDL2/SDL.h>

#include "runtime/fs/atomic_file.h"
#include "runtime/input/devices.h"

namespace runtime::input {

// Each row holds the action name used in the file's key. and pad. lines, a pad button mask, the
// default keys as "first|second", and the default gamepad control name read by
// ParseGamepadControl. Only the first kButtonActions rows get a pad line.
const Action kActions[kActionCount] = {
    {"cross", 0x4000, "M|Space", "a"},
    {"circle", 0x2000, "L|Mouse Middle", "b"},
    {"square", 0x8000, "J|Mouse Left", "x"},
    {"triangle", 0x1000, "I|Mouse Right", "y"},
    {"l1", 0x400, "Left Shift", "leftshoulder"},
    {"r1", 0x800, "O", "rightshoulder"},
    {"l2", 0x100, "/", "lefttrigger"},
    {"r2", 0x200, ".", "righttrigger"},
    {"l3", 0x2, "Left Ctrl", "leftstick"},
    {"r3", 0x4, "R", "rightstick"},
    {"options", 0x8, ",|Escape", "start"},
    {"touchpad", 0x100000, "F1", "back"},
    {"up", 0x10, "2|Up", "dpup"},
    {"down", 0x40, "Down", "dpdown"},
    {"left", 0x80, "1|Left", "dpleft"},
    {"right", 0x20, "3|Right", "dpright"},
    {"ls_up", 0, "W", "none"},
    {"ls_down", 0, "S", "none"},
    {"ls_left", 0, "A", "none"},
    {"ls_right", 0, "D", "none"},
    {"rs_up", 0, "T", "none"},
    {"rs_down", 0, "G", "none"},
    {"rs_left", 0, "F", "none"},
    {"rs_right", 0, "H", "none"},
};

namespace {

struct MouseName {
    const char* name;
    Binding binding;
};

// Mouse buttons are single bits matching the mask RunCapture receives, and the wheel uses +1 and
// -1, so captured bindings compare equal to parsed ones.
const MouseName kMouseNames[] = {
    {"Mouse Left", MakeBinding(kMouseButton, 1)},   {"Mouse Right", MakeBinding(kMouseButton, 2)},
    {"Mouse Middle", MakeBinding(kMouseButton, 4)}, {"Mouse 4", MakeBinding(kMouseButton, 8)},
    {"Mouse 5", MakeBinding(kMouseButton, 16)},     {"Wheel Up", MakeBinding(kWheel, 1)},
    {"Wheel Down", MakeBinding(kWheel, -1)},
};

// ASCII case-insensitive compare. Each char goes through unsigned char because std::tolower is
// undefined for negative values other than EOF.
bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) {
            return false;
        }
    }
    return true;
}

// limit lets pad. lines search only the button actions, while key. lines search all of them.
int ActionByName(std::string_view name, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (name == kActions[i].name) {
            return i;
        }
    }
    return -1;
}

// ---- the live record ----

std::mutex g_lock; // the record, the load flag and the capture
// The live record; it is only read or changed with g_lock held and after LoadLocked has run.
Bindings g_input;
// Set before the file is read, so a later LoadLocked never applies the file again; only
// ResetBindingsForTest clears it.
bool g_loaded = false;
// Bumped on every load, save and reset, so a caller holding a copy can tell when it has gone
// stale.
std::atomic<std::uint64_t> g_generation{0};
// Always written together with g_capture_action, so CaptureInProgress can check it without taking
// g_lock.
std::atomic<int> g_capturing{-1}; // g_capture_action, readable without the lock

void Changed() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}
// The action being captured, or -1. g_capture_slot selects which of its two bindings receives the
// capture.
int g_capture_action = -1;
int g_capture_slot = 0;
// False until RunCapture has taken the snapshot below of the keys and mouse buttons already held
// when capture began.
bool g_capture_armed = false;
std::uint8_t g_capture_keys[kKeyboardScancodes] = {};
int g_capture_buttons = 0;

// An unset variable gives an empty path, which turns off both reading and writing the file.
std::string ConfigPath() {
    const char* path = std::getenv("VT_INPUT_CONFIG");
    return path != nullptr ? std::string(path) : std::string();
}

// The generation bumps even when there is no file to write. A failed atomic write leaves the
// earlier file in place while the in-memory record keeps the change.
void SaveLocked(const Bindings& bindings) {
    Changed();
    const std::string path = ConfigPath();
    if (path.empty()) {
        return;
    }
    const std::string text = FormatBindingsText(bindings);
    if (Kv8Fs::WriteFileAtomic(path, text.data(), text.size()) != 0) {
        std::printf("Runtime: controls file %s could not be written; kept the old one\n",
                    path.c_str());
    }
}

// Must be called with g_lock held. File values override the defaults line by line, so any setting
// missing from the file keeps its default.
void LoadLocked() {
    if (g_loaded) {
        return;
    }
    g_loaded = true;
    g_input = DefaultBindings();
    const std::string path = ConfigPath();
    if (!path.empty()) {
        std::string text;
        if (Kv8Fs::ReadFileWhole(path, text) == 0) {
            ApplyBindingsText(text, g_input, path.c_str());
            std::printf("Runtime: controls from %s (mouse look %s, sensitivity %.2f)\n",
                        path.c_str(), g_input.mouse_look ? "on" : "off",
                        static_cast<double>(g_input.mouse_sensitivity));
        }
        // Replaces a zero or negative sensitivity from the file; ParseFloat already rejects NaN.
        if (!(g_input.mouse_sensitivity > 0.0f)) {
            g_input.mouse_sensitivity = 1.0f;
        }
    }
    Changed();
    // Runs with g_lock still held, after the generation bump.
    Devices().MouseConfigure(g_input.mouse_look);
}

} // namespace

constexpr const char* kNonUsBackslash = "NonUSBackslash";

// Returns 0 for any text that names nothing. Mouse and wheel names are tried first,
// case-insensitively, so "mouse left" binds the left button and never reaches SDL.
Binding ParseBind(std::string_view name) {
    for (const MouseName& m : kMouseNames) {
        if (SameNoCase(name, m.name)) {
            return m.binding;
        }
    }
    if (name.empty() || name.size() > 127) {
        return 0;
    }
    // The launcher's key capture names the key between the left Shift and Z
    // of ISO keyboards "NonUSBackslash"; SDL 2 has no name for it.
    if (SameNoCase(name, kNonUsBackslash)) {
        return MakeBinding(kKey, SDL_SCANCODE_NONUSBACKSLASH);
    }
    // SDL needs a NUL-terminated string, which a string_view need not be.
    const std::string copy(name);
    const SDL_Scancode code = SDL_GetScancodeFromName(copy.c_str());
    if (code == SDL_SCANCODE_UNKNOWN) {
        return 0;
    }
    return MakeBinding(kKey, static_cast<int>(code));
}

// The inverse of ParseBind. An unset or unknown binding gives an empty name, which the file stores
// as an empty slot.
std::string BindName(Binding binding) {
    const int value = BindingValue(binding);
    switch (BindingKind(binding)) {
    case kKey: {
        // Scancode 0 means unknown, and values at or past SDL_NUM_SCANCODES lie outside SDL's
        // scancode range.
        if (value <= 0 || value >= SDL_NUM_SCANCODES) {
            return {};
        }
        const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(value));
        if ((name == nullptr || name[0] == '\0') && value == SDL_SCANCODE_NONUSBACKSLASH) {
            return kNonUsBackslash;
        }
        return name != nullptr ? std::string(name) : std::string();
    }
    case kMouseButton:
        for (const MouseName& m : kMouseNames) {
            if (m.binding == binding) {
                return m.name;
            }
        }
        return {};
    case kWheel:
        return value > 0 ? "Wheel Up" : (value < 0 ? "Wheel Down" : "");
    default:
        return {};
    }
}

// Both slots are cleared first, so the text replaces the whole pair. "M|Space" sets M and Space,
// "Space" leaves slot 1 empty, "|Space" leaves slot 0 empty, and an unknown name leaves 0 in its
// slot. Out-of-range actions are ignored.
void SetKeys(Bindings& bindings, int action, std::string_view text) {
    if (action < 0 || action >= kActionCount) {
        return;
    }
    if (text.size() > 127) {
        text = text.substr(0, 127);
    }
    bindings.keys[action][0] = 0;
    bindings.keys[action][1] = 0;
    const std::size_t bar = text.find('|');
    const std::string_view first = text.substr(0, bar);
    const std::string_view second =
        bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
    if (!first.empty()) {
        bindings.keys[action][0] = ParseBind(first);
    }
    if (!second.empty()) {
        bindings.keys[action][1] = ParseBind(second);
    }
}

// Triggers are matched by name before SDL is asked, because SDL treats them as axes and its button
// lookup would return invalid for them. Empty, overlong and unknown names give kPadNone.
std::int32_t ParseGamepadControl(std::string_view name) {
    if (name == "lefttrigger") {
        return kPadLeftTrigger;
    }
    if (name == "righttrigger") {
        return kPadRightTrigger;
    }
    if (name.empty() || name.size() > 63) {
        return kPadNone;
    }
    const std::string copy(name);
    const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(copy.c_str());
    return b == SDL_CONTROLLER_BUTTON_INVALID ? kPadNone : static_cast<std::int32_t>(b);
}

// Any control without a name gives "none", which ParseGamepadControl reads back as kPadNone.
const char* GamepadControlName(std::int32_t control) {
    if (control == kPadRightTrigger) {
        return "righttrigger";
    }
    if (control == kPadLeftTrigger) {
        return "lefttrigger";
    }
    if (control < 0 || control >= SDL_CONTROLLER_BUTTON_MAX) {
        return "none";
    }
    const char* name =
        SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(control));
    return name != nullptr && name[0] != '\0' ? name : "none";
}

// Every key slot comes from the default text in kActions, and only the first kButtonActions pad
// slots are set here.
Bindings DefaultBindings() {
    Bindings b;
    for (int i = 0; i < kActionCount; ++i) {
        SetKeys(b, i, kActions[i].default_keys);
    }
    for (int i = 0; i < kButtonActions; ++i) {
        b.pad[i] = ParseGamepadControl(kActions[i].default_pad);
    }
    b.mouse_look = 1;
    b.mouse_invert_y = 0;
    b.pad_invert_y = 0;
    b.mouse_sensitivity = 1.0f;
    return b;
}

namespace {

// Quotes at most 80 characters of the offending line.
void Complain(const char* source, int line, const char* what, std::string_view text) {
    std::printf("Runtime: controls file %s, line %d: %s (\"%.*s\"); kept the default\n", source,
                line, what, static_cast<int>(std::min<std::size_t>(text.size(), 80)), text.data());
}

// A whole decimal integer (optional sign); false for anything else.
bool ParseInt(std::string_view text, long* out) {
    // strtol skips leading whitespace, so " 1" passes. Any trailing character fails, so "1x" is
    // rejected, because end must reach the terminator.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    const long v = std::strtol(copy.c_str(), &end, 10);
    if (end == copy.c_str() || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool ParseFloat(std::string_view text, float* out) {
    if (text.empty() || text.size() > 32) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    const float v = std::strtof(copy.c_str(), &end);
    // v == v is false only for NaN, and the ±1e6 bound also rejects infinities.
    if (end == copy.c_str() || *end != '\0' || !(v == v) || v > 1e6f || v < -1e6f) {
        return false;
    }
    *out = v;
    return true;
}

// Whether every name of a "<key>[|<second key>]" text binds something.
bool KeysTextValid(std::string_view text) {
    const std::size_t bar = text.find('|');
    const std::string_view first = text.substr(0, bar);
    const std::string_view second =
        bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
    // An empty half counts as valid, since it just leaves that slot unbound.
    return (first.empty() || ParseBind(first) != 0) && (second.empty() || ParseBind(second) != 0);
}

} // namespace

// Returns the number of lines it rejected; a rejected line leaves its field as it was. Keys with
// none of the known names or prefixes are ignored without complaint. Example: "mouse_look=2"
// stores 1, while "mouse_look=on" counts one bad line.
int ApplyBindingsText(std::string_view text, Bindings& bindings, const char* source) {
    int bad = 0;
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // number counts every line, blank and comment lines included, so the messages match the
        // file's own line numbers.
        ++number;
        // The line can no longer hold a newline here, so this trims from the first carriage
        // return, which drops Windows line ends.
        const std::size_t cr = line.find_first_of("\r\n");
        if (cr != std::string_view::npos) {
            line = line.substr(0, cr);
        }
        if (line.size() > 255) {
            Complain(source, number, "line too long", line);
            ++bad;
            continue;
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            Complain(source, number, "no '=' in the line", line);
            ++bad;
            continue;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        long n = 0;
        if (key == "mouse_look" || key == "mouse_invert_y" || key == "pad_invert_y") {
            if (!ParseInt(value, &n)) {
                Complain(source, number, "not a number", line);
                ++bad;
                continue;
            }
            int& field = key == "mouse_look"       ? bindings.mouse_look
                         : key == "mouse_invert_y" ? bindings.mouse_invert_y
                                                   : bindings.pad_invert_y;
            field = n != 0 ? 1 : 0;
        } else if (key == "mouse_sensitivity") {
            float f = 0.0f;
            if (!ParseFloat(value, &f)) {
                Complain(source, number, "not a number", line);
                ++bad;
                continue;
            }
            bindings.mouse_sensitivity = f;
        } else if (key.substr(0, 4) == "key.") {
            const int action = ActionByName(key.substr(4), kActionCount);
            if (action < 0) {
                continue; // another program's action: not ours to judge
            }
            // Truncated to 127 characters like SetKeys, so the check judges exactly the names that
            // will be parsed.
            if (!KeysTextValid(value.substr(0, 127))) {
                Complain(source, number, "unknown key name", line);
                ++bad;
                continue;
            }
            SetKeys(bindings, action, value);
        } else if (key.substr(0, 4) == "pad.") {
            const int action = ActionByName(key.substr(4), kButtonActions);
            if (action < 0) {
                continue;
            }
            const std::int32_t control = ParseGamepadControl(value);
            // An unknown control is still stored as kPadNone, so that pad line unbinds the action
            // instead of keeping its previous control.
            if (control == kPadNone && value != "none") {
                Complain(source, number, "unknown gamepad control", line);
                ++bad;
            }
            bindings.pad[action] = control;
        }
    }
    return bad;
}

// Writes every action and setting in the form ApplyBindingsText reads. An empty first slot with a
// bound second slot gives "key.x=|B", which reads back the same. Sensitivity is written to two
// decimals, so 1.234 comes back as 1.23.
std::string FormatBindingsText(const Bindings& bindings) {
    std::string out =
        "# Controls (in-game menu: KEYBOARD tab). key.<action>=<key>[|<second key>]\n";
    for (int i = 0; i < kActionCount; ++i) {
        const std::string first = BindName(bindings.keys[i][0]);
        const std::string second = BindName(bindings.keys[i][1]);
        out += "key.";
        out += kActions[i].name;
        out += '=';
        out += first;
        if (!second.empty()) {
            out += '|';
            out += second;
        }
        out += '\n';
    }
    for (int i = 0; i < kButtonActions; ++i) {
        out += "pad.";
        out += kActions[i].name;
        out += '=';
        out += GamepadControlName(bindings.pad[i]);
        out += '\n';
    }
    char tail[160];
    std::snprintf(tail, sizeof(tail),
                  "mouse_look=%d\nmouse_sensitivity=%.2f\nmouse_invert_y=%d\npad_invert_y=%d\n",
                  bindings.mouse_look, static_cast<double>(bindings.mouse_sensitivity),
                  bindings.mouse_invert_y, bindings.pad_invert_y);
    out += tail;
    return out;
}

void EnsureBindingsLoaded() {
    std::lock_guard<std::mutex> guard(g_lock);
    LoadLocked();
}

// Returns a copy, which callers may read without the lock but which misses later changes;
// BindingsGeneration tells when to fetch again.
Bindings CurrentBindings() {
    std::lock_guard<std::mutex> guard(g_lock);
    LoadLocked();
    return g_input;
}

void SaveBindings() {
    std::lock_guard<std::mutex> guard(g_lock);
    LoadLocked();
    SaveLocked(g_input);
}

std::uint64_t BindingsGeneration() {
    return g_generation.load(std::memory_order_acquire);
}

bool CaptureInProgress() {
    return g_capturing.load(std::memory_order_acquire) >= 0;
}

// Nothing happens unless a capture is active and keyboard is non-null. The first call after arming
// only snapshots the held keys and buttons and returns, so the key that opened the capture is not
// taken as the new binding. Later calls take, in order, the lowest newly pressed scancode, then
// the lowest new mouse button bit, then the wheel direction.
void RunCapture(const std::uint8_t* keyboard, int mouse_buttons, int wheel) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_capture_action < 0 || keyboard == nullptr) {
        return;
    }
    LoadLocked();
    if (!g_capture_armed) {
        std::memcpy(g_capture_keys, keyboard, kKeyboardScancodes);
        g_capture_buttons = mouse_buttons;
        g_capture_armed = true;
        return;
    }
    Binding found = 0;
    for (int code = 1; code < kKeyboardScancodes; ++code) {
        if (keyboard[code] == 0) {
            // Clearing the snapshot entry lets a key held at arming be captured once it is
            // released and pressed again.
            g_capture_keys[code] = 0; // released since the snapshot: forget it
            continue;
        }
        // Keys held since the snapshot are skipped, and Insert is never bound. Because this test
        // comes before the Escape test, an Escape still held from arming does not cancel the
        // capture.
        if (g_capture_keys[code] != 0 || code == SDL_SCANCODE_INSERT) {
            continue;
        }
        if (code == SDL_SCANCODE_ESCAPE) {
            g_capturing = g_capture_action = -1;
            return;
        }
        found = MakeBinding(kKey, code);
        break;
    }
    if (found == 0) {
        // fresh holds buttons that are down now but were not in the snapshot. Released buttons
        // leave the snapshot, so pressing them again counts.
        const int fresh = mouse_buttons & ~g_capture_buttons;
        g_capture_buttons &= mouse_buttons;
        for (int bit : {1, 2, 4, 8, 16}) {
            if ((fresh & bit) != 0) {
                found = MakeBinding(kMouseButton, bit);
                break;
            }
        }
    }
    if (found == 0 && wheel != 0) {
        found = MakeBinding(kWheel, wheel > 0 ? 1 : -1);
    }
    if (found == 0) {
        return;
    }
    // A binding belongs to at most one slot: the captured input is first removed from every
    // action, including this action's other slot.
    for (auto& pair : g_input.keys) {
        for (Binding& b : pair) {
            if (b == found) {
                b = 0;
            }
        }
    }
    Binding* slot = g_input.keys[g_capture_action];
    // Capturing into slot 1 while slot 0 is empty fills slot 0 instead, so capture never leaves a
    // pair with only its second slot set.
    if (g_capture_slot == 1 && slot[0] == 0) {
        slot[0] = found;
        slot[1] = 0;
    } else {
        slot[g_capture_slot] = found;
    }
    // A successful capture ends capture mode, and the save bumps the generation and rewrites the
    // file.
    g_capturing = g_capture_action = -1;
    SaveLocked(g_input);
}

void ResetBindingsForTest() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_loaded = false;
    g_input = Bindings{};
    Changed();
    g_capturing = g_capture_action = -1;
    g_capture_slot = 0;
    g_capture_armed = false;
}

} // namespace runtime::input

using namespace runtime::input;

int runtime_input_count() {
    return kActionCount;
}

const char* runtime_input_name(int action) {
    return action >= 0 && action < kActionCount ? kActions[action].name : "";
}

// buffer is always terminated when size is positive. An invalid action or slot leaves it empty,
// and long names are cut to size - 1 characters.
void runtime_input_describe(int action, int slot, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return;
    }
    buffer[0] = '\0';
    if (action < 0 || action >= kActionCount || slot < 0 || slot > 1) {
        return;
    }
    const std::string name = BindName(CurrentBindings().keys[action][slot]);
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", name.c_str());
}

// Any slot other than 1 means slot 0. An out-of-range action sets -1, which cancels a capture in
// progress. Arming is cleared so the next RunCapture takes a fresh snapshot. Returns the action
// now being captured, or -1.
int runtime_input_capture(int action, int slot) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_capture_armed = false;
    g_capture_slot = slot == 1 ? 1 : 0;
    g_capturing = g_capture_action = action >= 0 && action < kActionCount ? action : -1;
    return g_capture_action;
}

int runtime_input_capturing() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_capture_action;
}

// Clearing slot 0 moves slot 1 into it, so the remaining binding stays first. Returns 1 for an
// invalid action and 0 otherwise.
int runtime_input_clear(int action, int slot) {
    if (action < 0 || action >= kActionCount) {
        return 1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    LoadLocked();
    Binding* pair = g_input.keys[action];
    if (slot == 1) {
        pair[1] = 0;
    } else {
        pair[0] = pair[1];
        pair[1] = 0;
    }
    SaveLocked(g_input);
    return 0;
}

// Restores only the default keys and mouse settings; pad bindings and pad_invert_y keep their
// values. The mouse device is reconfigured after g_lock is released.
void runtime_input_reset() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        LoadLocked();
        const Bindings defaults = DefaultBindings();
        std::memcpy(g_input.keys, defaults.keys, sizeof(defaults.keys));
        g_input.mouse_look = 1;
        g_input.mouse_invert_y = 0;
        g_input.mouse_sensitivity = 1.0f;
        SaveLocked(g_input);
    }
    Devices().MouseConfigure(1);
}

void runtime_input_get_mouse(int* look, float* sensitivity, int* invert_y) {
    const Bindings b = CurrentBindings();
    if (look != nullptr) {
        *look = b.mouse_look;
    }
    if (sensitivity != nullptr) {
        *sensitivity = b.mouse_sensitivity;
    }
    if (invert_y != nullptr) {
        *invert_y = b.mouse_invert_y;
    }
}

void runtime_input_set_mouse(int look, float sensitivity, int invert_y) {
    int applied = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        LoadLocked();
        g_input.mouse_look = look != 0 ? 1 : 0;
        g_input.mouse_invert_y = invert_y != 0 ? 1 : 0;
        // Sensitivity is clamped to 0.1..5: 7 becomes 5 and 0.05 becomes 0.1. NaN fails the >=
        // test, so it also becomes 0.1.
        float s = sensitivity;
        if (!(s >= 0.1f)) {
            s = 0.1f;
        }
        if (s > 5.0f) {
            s = 5.0f;
        }
        g_input.mouse_sensitivity = s;
        SaveLocked(g_input);
        // Copied under the lock so the device is configured, after the lock is released, with the
        // value just stored.
        applied = g_input.mouse_look;
    }
    Devices().MouseConfigure(applied);
}
