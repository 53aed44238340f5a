#pragma once

// What the pad read consults after sampling the host: the scripted sources (recording,
// pad file, memory pokes, replay) and the mouse-camera hooks' shared state. Internal to
// the input library and its tests.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/input/pad.h"

namespace runtime::input {

// ---- scripted sources ----

/// Whether a pad file scripts the pad (VT_PAD_FILE set and VT_PAD_HOST not "1"): the
/// host devices are then not read.
bool PadScripted();

/// Runs recording, pad file, pokes, injected camera motion, replay and the injected state,
/// in that order, on a state the host has sampled. keyboard may be null.
void RunScriptedSources(PadState& state, std::uint64_t now_us, const std::uint8_t* keyboard);

/// One range of the game's image that pokes may touch (image offsets).
struct PokeRange {
    std::uint64_t offset;
    std::uint64_t size;
    bool writable;
};

/// Tells the poke reader where the game's image is and which ranges of it are mapped
/// (readable, for dumps) and writable (for stores). Called at start-up.
void SetPokeImage(std::uint8_t* base, const PokeRange* ranges, std::size_t count);

/// Applies the text of a poke file (exposed for tests and the fuzz target).
void ApplyPokeText(const std::string& text);
/// Applies the text of a pad file to the injected state (exposed for tests and the fuzz
/// target); returns whether it asked for a replay.
bool ApplyPadFileText(const std::string& text);
/// Reads replay samples from a recording's text; returns the count kept.
std::size_t LoadReplayText(const std::string& text);

/// Test support: forgets every scripted source's state and cached environment.
void ResetScriptForTest();

// ---- mouse camera ----

struct CameraActivity {
    bool follow_active = false; // a follow-camera hook ran within the last 100 ms
    bool sticks_active = false; // the joypad hook ran within the last 100 ms
    bool follow_direct = true;
    bool follow_has_arc = false;
};

CameraActivity CameraHooks(std::uint64_t now_us);
/// Adds mouse motion to all four camera accumulators (or clears them).
void CameraAddMotion(float dx, float dy);
void CameraClearMotion();
/// Adds injected motion to the accumulators (pad file "mx=" and "my=").
void CameraInject(float dx, float dy);
void CameraSetAimHeld(bool held);
/// The follow push: steers right stick X while the follow camera turns in direct mode.
void ApplyFollowPush(PadState& state, std::uint64_t now_us);

/// Test support: forgets the camera state.
void ResetCameraForTest();

// The stick curves of the joypad hook (odd functions).
float AimStick(float v);
float FollowStick(float v);

// Mouse settings the camera hooks read; kept in step with the key bindings by the pad read.
void CameraSetMouse(float sensitivity, bool invert_y);

} // namespace runtime::input
