/*
 * Keeps the last yaw passed to Show and the steady-clock time it was stored, and gives both to C
 * callers through vtgpu_camera_yaw, which reports nothing while the stored time is 0.
 */
#include "video_core/renderer_vulkan/vk_camera_yaw.h"

#include <chrono>

namespace Vulkan::CameraYaw {

std::atomic<float> shown_camera_yaw{0.0f};
std::atomic<double> shown_camera_time{0.0};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Show(float yaw_degrees) {
    shown_camera_yaw.store(yaw_degrees, std::memory_order_relaxed);
    shown_camera_time.store(Now(), std::memory_order_relaxed);
}

void ResetForTesting() {
    shown_camera_time.store(0.0, std::memory_order_relaxed);
    shown_camera_yaw.store(0.0f, std::memory_order_relaxed);
}

} // namespace Vulkan::CameraYaw

extern "C" int vtgpu_camera_yaw(float* yaw_degrees, double* age_seconds) {
    using namespace Vulkan::CameraYaw;
    const double time = shown_camera_time.load(std::memory_order_relaxed);
    // A time of 0 means no yaw is held; after ResetForTesting the function returns 0 again until
    // the next Show.
    if (time == 0.0) {
        return 0;
    }
    if (yaw_degrees != nullptr) {
        *yaw_degrees = shown_camera_yaw.load(std::memory_order_relaxed);
    }
    if (age_seconds != nullptr) {
        *age_seconds = Now() - time;
    }
    return 1;
}
