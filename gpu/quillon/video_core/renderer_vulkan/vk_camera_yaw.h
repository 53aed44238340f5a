#pragma once

// The camera heading last shown by the game's velocity pass, written by the camera motion on the
// GPU recording side and read by the mouse camera-follow code on the input thread. Both values
// are relaxed atomics: the reader only prints them.

#include <atomic>

namespace Vulkan::CameraYaw {

/// Degrees.
extern std::atomic<float> shown_camera_yaw;
/// Seconds on the steady clock when the yaw was taken; 0 = never.
extern std::atomic<double> shown_camera_time;

/// Seconds on the steady clock.
double Now();
/// Stores a yaw taken now.
void Show(float yaw_degrees);
/// Forgets the shown yaw (tests).
void ResetForTesting();

} // namespace Vulkan::CameraYaw

extern "C" {
/// 0 while no yaw was shown; otherwise stores the yaw in degrees and its age in seconds and
/// returns 1.
int vtgpu_camera_yaw(float* yaw_degrees, double* age_seconds);
}
