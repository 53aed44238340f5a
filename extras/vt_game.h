#pragma once

// Game option overrides: the game keeps its depth-of-field and motion-blur switches in memory;
// while the matching host setting is off the switch is forced to 0 every frame, and the game's
// own value is given back when the setting is turned on again.

#include <cstdint>

namespace VtGame {

enum Option : int { Dof = 0, CameraMotionBlur = 1, ObjectMotionBlur = 2 };
inline constexpr int kOptionCount = 3;

struct OptionInfo {
    const char* key;
    const char* label;
    const char* help;
};
/// One row per option: settings key (after "game_"), label and help.
const OptionInfo& Options(int option);

/// Once per frame on the recording thread, after the settings poll.
void Apply();

/// Where the overrides read the game's memory. The defaults are the runtime's image base and
/// its map of guest memory; tests put in their own.
struct Memory {
    std::uint8_t* (*image_base)() = nullptr;
    std::uint64_t (*image_size)() = nullptr;
    bool (*is_mapped)(std::uint64_t address, std::uint64_t length) = nullptr;
};
Memory& GetMemory();

namespace Testing {
/// Forgets every takeover and puts the real memory accessors back.
void Reset();
bool Forced(int option);
int Saved(int option);
} // namespace Testing

} // namespace VtGame
