// The key bindings of input.ini as the launcher reads and writes them: the
// 24 game actions with their keys and pad buttons, the mouse and stick
// options, the names of keys and buttons, and the rule that binds a newly
// captured key.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "launcher/core/text.h"

namespace kv8l {

struct InputAction {
    const char* name;  // used in the file: key.<name>, pad.<name>
    const char* label; // shown by the launcher
    const char* keys;  // default key and second key, "M|Space"
    const char* pad;   // default pad button, or nullptr (not a pad action)
    const char* ps4;   // the console's button label, or nullptr
};

inline constexpr int kActionCount = 24;
inline constexpr int kPadActionCount = 16;
extern const std::array<InputAction, kActionCount> kActions;

struct PadButton {
    const char* name;  // as written in input.ini
    const char* label; // shown by the launcher
};
inline constexpr int kPadButtonCount = 23;
extern const std::array<PadButton, kPadButtonCount> kPadButtons;

// The mouse inputs a binding can name besides keyboard keys.
extern const std::array<const char*, 7> kMouseNames;

inline constexpr const char* kInputIniComment =
    "# Controls (in-game menu: KEYBOARD tab; KV8 launcher: Keyboard / Controllers). "
    "key.<action>=<key>[|<second key>]";

struct InputConfig {
    std::array<std::array<std::string, 2>, kActionCount> keys;
    std::array<std::string, kPadActionCount> padmap;
    bool mouse_look = true;
    bool mouse_invert_y = false;
    bool pad_invert_y = false;
    float mouse_sensitivity = 1.0f;
    // input.ini's time (to the nanosecond) and size when last loaded or written.
    FileStamp loadedStamp;

    // Every field but loadedStamp to the defaults of kActions.
    void Defaults();
    // "a|b" -> a and b (trimmed; only the first bar splits).
    static void Split(const std::string& text, std::string& first, std::string& second);
    // Defaults, then the file's values over them.
    void Load(const fs::path& path);
    // The whole file text.
    std::string Text() const;
    // Writes the whole file (lines of other writers do not survive).
    void Save(const fs::path& path);
    // Loads again when the file's time or size differs from loadedStamp (a
    // rewrite within the same second included).
    void Reload(const fs::path& path);
};

// The open key capture of the Keyboard page.
struct KeyCapture {
    int action = -1; // -1: no capture open
    int slot = 0;    // 0: the key, 1: the second key
};

// Ends the capture and, when one was open and `name` is not empty, binds the
// name to the captured slot: it is taken from every other binding first, gaps
// close up, and an action never keeps only a second key. Saves the file.
void BindCaptured(InputConfig& config, KeyCapture& capture, const std::string& name,
                  const fs::path& path);

// The key name of a keyboard scan code (set 1) with its extended flag; empty
// when the key has no name.
std::string ScanName(unsigned code, bool extended);

} // namespace kv8l
