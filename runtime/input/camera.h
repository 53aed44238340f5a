#pragma once

// The mouse camera's host functions and the guest-code hook table that diverts some
// titles' camera code to them. The rows belong to other titles: in an image where a
// row's expected bytes are not found, nothing of it is installed.

#include <cstddef>
#include <cstdint>

#include "runtime/patch/patch.h"

namespace runtime::input {

/// Turns the game's camera object from the mouse: forward vector at forward_offset
/// (x, y, z floats), pitch value at pitch_offset, pitch scale as the title needs.
void FollowCamera(std::uint8_t* camera, std::size_t forward_offset, std::size_t pitch_offset,
                  float pitch_scale);

// The hook functions (called through the hook thunks).
void __attribute__((ms_abi)) vx1_follow_camera(std::uint64_t rdi, std::uint64_t rsi,
                                               std::uint64_t image_base, std::uint64_t r14);
void __attribute__((ms_abi)) vx2_follow_camera(std::uint64_t rdi, std::uint64_t rsi,
                                               std::uint64_t image_base, std::uint64_t r14);
void __attribute__((ms_abi)) vx3_follow_camera(std::uint64_t rdi, std::uint64_t rsi,
                                               std::uint64_t image_base, std::uint64_t r14);
void __attribute__((ms_abi))
vx1_pad_update(std::uint64_t rdi, std::uint64_t rsi, std::uint64_t image_base, std::uint64_t r14);
void __attribute__((ms_abi)) vx1_joypad_sticks(std::uint64_t rdi, std::uint64_t rsi,
                                               std::uint64_t image_base, std::uint64_t r14);

/// What tests look at of the camera state.
struct CameraSnapshot {
    std::uint64_t camera_hook_us = 0;
    std::uint64_t sticks_hook_us = 0;
    bool follow_direct = true;
    float follow_target = 0.0f;
    float follow_push = 0.0f;
    std::uint64_t joypad_state = 0;
    float dx0 = 0.0f;
    float dx1 = 0.0f;
};
CameraSnapshot CameraStateForTest();

} // namespace runtime::input

/// The guest-code hook table (six rows); count receives its length.
const GuestHook* runtime_guest_callbacks(std::size_t* count);
