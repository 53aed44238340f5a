/*
 * Holds the key, pad and mouse bindings that input.ini carries, with a default for every action.
 * Load starts from Defaults and overrides only the keys present in the file. Text writes every
 * action back in table order, and Save and Reload use a file stamp so that a file changed
 * elsewhere is read again. BindCaptured gives a captured key name to one slot of one action, takes
 * that name off every other slot first, and saves at once. ScanName turns a key code into the name
 * used in those bindings.
 */
#include "launcher/core/input_config.h"

#include "launcher/core/ini.h"

namespace kv8l {

// The position of an action in this table is its index into keys and padmap. A default key entry
// holds one or two names separated by '|'. The stick rows have no pad button or pad label.
const std::array<InputAction, kActionCount> kActions = {{
    {"cross", "Jump", "M|Space", "a", "Cross"},
    {"circle", "Tessar attack", "L|Mouse Middle", "b", "Circle"},
    {"square", "Normal attack", "J|Mouse Left", "x", "Square"},
    {"triangle", "Strong attack", "I|Mouse Right", "y", "Triangle"},
    {"l1", "Guard / strafe", "Left Shift", "leftshoulder", "L1"},
    {"r1", "Switch weapon", "O", "rightshoulder", "R1"},
    {"l2", "Call horse", "/", "lefttrigger", "L2"},
    {"r2", "Toggle map", ".", "righttrigger", "R2"},
    {"l3", "L3", "Left Ctrl", "leftstick", "L3"},
    {"r3", "Rage", "R", "rightstick", "R3"},
    {"options", "Pause", ",|Escape", "start", "Options"},
    {"touchpad", "Info screen", "F1", "back", "Touch pad"},
    {"up", "Bodyguard 2 (d-pad up)", "2|Up", "dpup", "D-pad up"},
    {"down", "D-pad down", "Down", "dpdown", "D-pad down"},
    {"left", "Bodyguard 1 (d-pad left)", "1|Left", "dpleft", "D-pad left"},
    {"right", "Bodyguard 3 (d-pad right)", "3|Right", "dpright", "D-pad right"},
    {"ls_up", "Move forward", "W", nullptr, nullptr},
    {"ls_down", "Move back", "S", nullptr, nullptr},
    {"ls_left", "Move left", "A", nullptr, nullptr},
    {"ls_right", "Move right", "D", nullptr, nullptr},
    {"rs_up", "Camera up", "T", nullptr, nullptr},
    {"rs_down", "Camera down", "G", nullptr, nullptr},
    {"rs_left", "Camera left", "F", nullptr, nullptr},
    {"rs_right", "Camera right", "H", nullptr, nullptr},
}};

// These names are the values written to the pad.* lines; "none" leaves an action without a pad
// button.
const std::array<PadButton, kPadButtonCount> kPadButtons = {{
    {"a", "A / Cross (bottom)"},
    {"b", "B / Circle (right)"},
    {"x", "X / Square (left)"},
    {"y", "Y / Triangle (top)"},
    {"leftshoulder", "LB / L1"},
    {"rightshoulder", "RB / R1"},
    {"lefttrigger", "LT / L2"},
    {"righttrigger", "RT / R2"},
    {"leftstick", "Left stick press (L3)"},
    {"rightstick", "Right stick press (R3)"},
    {"back", "View / Share / Touch pad"},
    {"start", "Menu / Options"},
    {"dpup", "D-pad up"},
    {"dpdown", "D-pad down"},
    {"dpleft", "D-pad left"},
    {"dpright", "D-pad right"},
    {"touchpad", "Touch pad click"},
    {"misc1", "Share / Capture"},
    {"paddle1", "Paddle 1"},
    {"paddle2", "Paddle 2"},
    {"paddle3", "Paddle 3"},
    {"paddle4", "Paddle 4"},
    {"none", "Not mapped"},
}};

// Names that mouse buttons and the wheel take as key names, as in circle's default "L|Mouse
// Middle".
const std::array<const char*, 7> kMouseNames = {
    "Mouse Left", "Mouse Right", "Mouse Middle", "Mouse 4", "Mouse 5", "Wheel Up", "Wheel Down"};

void InputConfig::Split(const std::string& text, std::string& first, std::string& second) {
    // Only the first '|' splits, so "A|B|C" gives "A" and "B|C". Both halves are trimmed.
    const std::size_t bar = text.find('|');
    if (bar == std::string::npos) {
        first = Trim(text);
        second.clear();
        return;
    }
    first = Trim(text.substr(0, bar));
    second = Trim(text.substr(bar + 1));
}

void InputConfig::Defaults() {
    for (int i = 0; i < kActionCount; ++i) {
        // Each action has two key slots; a default with a single name leaves the second slot
        // empty.
        Split(kActions[i].keys, keys[i][0], keys[i][1]);
    }
    for (int i = 0; i < kPadActionCount; ++i) {
        padmap[i] = kActions[i].pad;
    }
    mouse_look = true;
    mouse_invert_y = false;
    pad_invert_y = false;
    mouse_sensitivity = 1.0f;
}

void InputConfig::Load(const fs::path& path) {
    Defaults();
    // The stamp is taken even when the file cannot be read, and Reload compares against it.
    loadedStamp = FileStampOf(path);
    IniFile file;
    // An unreadable file leaves all defaults in place.
    if (!file.Load(path)) {
        return;
    }
    for (int i = 0; i < kActionCount; ++i) {
        const auto it = file.values.find(std::string("key.") + kActions[i].name);
        if (it != file.values.end()) {
            Split(it->second, keys[i][0], keys[i][1]);
        }
    }
    for (int i = 0; i < kPadActionCount; ++i) {
        const auto it = file.values.find(std::string("pad.") + kActions[i].name);
        if (it != file.values.end()) {
            // Pad names are lowercased on load, while key names are kept as written.
            padmap[i] = Lower(it->second);
        }
    }
    mouse_look = file.GetInt("mouse_look", 1) != 0;
    mouse_invert_y = file.GetInt("mouse_invert_y", 0) != 0;
    pad_invert_y = file.GetInt("pad_invert_y", 0) != 0;
    const std::string sensitivity = file.Get("mouse_sensitivity", "1.0");
    char* end = nullptr;
    double value = CStrtod(sensitivity.c_str(), &end);
    // The value must parse, be greater than zero and fit in a float. NaN fails !(value > 0.0).
    // Anything else, such as "0", "-2" or "abc", gives 1.0.
    if (end == sensitivity.c_str() || !(value > 0.0) || value > 3.4e38) {
        value = 1.0;
    }
    mouse_sensitivity = static_cast<float>(value);
}

// Writes every action even when unchanged. Sensitivity is rounded to two decimals, so 1.234 is
// written as 1.23.
std::string InputConfig::Text() const {
    std::string out = kInputIniComment;
    out += '\n';
    for (int i = 0; i < kActionCount; ++i) {
        out += std::string("key.") + kActions[i].name + "=" + keys[i][0];
        if (!keys[i][1].empty()) {
            out += "|" + keys[i][1];
        }
        out += '\n';
    }
    for (int i = 0; i < kPadActionCount; ++i) {
        out += std::string("pad.") + kActions[i].name + "=" + padmap[i] + "\n";
    }
    out += CFormat("mouse_look=%d\nmouse_sensitivity=%.2f\nmouse_invert_y=%d\npad_invert_y=%d\n",
                   mouse_look ? 1 : 0, static_cast<double>(mouse_sensitivity),
                   mouse_invert_y ? 1 : 0, pad_invert_y ? 1 : 0);
    return out;
}

void InputConfig::Save(const fs::path& path) {
    WriteFileAtomic(path, Text());
    // Refreshing the stamp after the write keeps Reload from reading back the launcher's own save.
    loadedStamp = FileStampOf(path);
}

void InputConfig::Reload(const fs::path& path) {
    // Reloads only when the file's stamp differs from the one recorded by the last Load or Save.
    if (!(FileStampOf(path) == loadedStamp)) {
        Load(path);
    }
}

void BindCaptured(InputConfig& config, KeyCapture& capture, const std::string& name,
                  const fs::path& path) {
    const int action = capture.action;
    // The capture ends whether or not a binding is made; an out-of-range action or an empty name
    // binds nothing.
    capture.action = -1;
    if (action < 0 || action >= kActionCount || name.empty()) {
        return;
    }
    const std::string wanted = Lower(name);
    // A name may be bound only once. Every slot holding it, compared case-insensitively, is
    // cleared, including this action's own.
    for (auto& pair : config.keys) {
        for (std::string& key : pair) {
            if (Lower(key) == wanted) {
                key.clear();
            }
        }
    }
    // A lone second slot then moves into the first, so the first slot is filled whenever either
    // slot is.
    for (auto& pair : config.keys) {
        if (pair[0].empty() && !pair[1].empty()) {
            pair[0] = std::move(pair[1]);
            pair[1].clear();
        }
    }
    auto& pair = config.keys[action];
    // Any slot value other than 1 means the first slot. Example: binding X to slot 1 of an action
    // whose first slot was just cleared puts X in the first slot instead.
    const int slot = capture.slot == 1 ? 1 : 0;
    pair[slot] = name;
    if (slot == 1 && pair[0].empty()) {
        pair[0] = name;
        pair[1].clear();
    }
    // Saving at once also refreshes the stamp, so the next Reload keeps this binding.
    config.Save(path);
}

std::string ScanName(unsigned code, bool extended) {
    // Extended codes have their own names, and an unlisted extended code gives an empty name.
    if (extended) {
        switch (code) {
        case 28:
            return "Keypad Enter";
        case 29:
            return "Right Ctrl";
        case 53:
            return "Keypad /";
        case 55:
            return "PrintScreen";
        case 56:
            return "Right Alt";
        case 71:
            return "Home";
        case 72:
            return "Up";
        case 73:
            return "PageUp";
        case 75:
            return "Left";
        case 77:
            return "Right";
        case 79:
            return "End";
        case 80:
            return "Down";
        case 81:
            return "PageDown";
        case 82:
            return "Insert";
        case 83:
            return "Delete";
        case 91:
            return "Left GUI";
        case 92:
            return "Right GUI";
        case 93:
            return "Application";
        default:
            return {};
        }
    }
    static const char* const kBase[89] = {nullptr,       "Escape",     "1",
                                          "2",           "3",          "4",
                                          "5",           "6",          "7",
                                          "8",           "9",          "0",
                                          "-",           "=",          "Backspace",
                                          "Tab",         "Q",          "W",
                                          "E",           "R",          "T",
                                          "Y",           "U",          "I",
                                          "O",           "P",          "[",
                                          "]",           "Return",     "Left Ctrl",
                                          "A",           "S",          "D",
                                          "F",           "G",          "H",
                                          "J",           "K",          "L",
                                          ";",           "'",          "`",
                                          "Left Shift",  "\\",         "Z",
                                          "X",           "C",          "V",
                                          "B",           "N",          "M",
                                          ",",           ".",          "/",
                                          "Right Shift", "Keypad *",   "Left Alt",
                                          "Space",       "CapsLock",   "F1",
                                          "F2",          "F3",         "F4",
                                          "F5",          "F6",         "F7",
                                          "F8",          "F9",         "F10",
                                          "Numlock",     "ScrollLock", "Keypad 7",
                                          "Keypad 8",    "Keypad 9",   "Keypad -",
                                          "Keypad 4",    "Keypad 5",   "Keypad 6",
                                          "Keypad +",    "Keypad 1",   "Keypad 2",
                                          "Keypad 3",    "Keypad 0",   "Keypad .",
                                          nullptr,       nullptr,      "NonUSBackslash",
                                          "F11",         "F12"};
    // Codes below 89 index the table, where a null entry gives an empty name. Codes 100 to 110
    // give F13 to F23 as code minus 87, so 100 gives "F13". Any other code gives an empty name.
    if (code < 89) {
        return kBase[code] ? kBase[code] : std::string();
    }
    if (code >= 100 && code <= 110) {
        return "F" + std::to_string(code - 87);
    }
    return {};
}

} // namespace kv8l
