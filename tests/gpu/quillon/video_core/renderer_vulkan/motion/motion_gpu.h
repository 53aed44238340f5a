#pragma once

// Helpers of the motion tests on lavapipe: a camera motion object with its neighbours, cameras,
// and the numpy reference of the camera motion pass.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_fakes.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace MotionTest {

using PassTest::HalfToFloat;

/// The numpy reference's motion (2 per pixel) and hair (1 per pixel) for the inputs.
struct Reference {
    std::vector<f32> motion;
    std::vector<f32> hair;
};

inline Reference RunReference(u32 width, u32 height, const Vulkan::CameraMotion::Constants& c,
                              const std::vector<f32>& depth, const std::vector<f32>& object,
                              const std::vector<f32>& camera) {
    const std::string dir = ::testing::TempDir();
    // One pair of files per process: the cases of a program may run side by side.
    const std::string in = fmt::format("{}/motion_in_{}.bin", dir, getpid());
    const std::string out = fmt::format("{}/motion_out_{}.bin", dir, getpid());
    {
        std::ofstream f{in, std::ios::binary};
        f.write(reinterpret_cast<const char*>(&width), 4);
        f.write(reinterpret_cast<const char*>(&height), 4);
        f.write(reinterpret_cast<const char*>(&c), sizeof(c));
        f.write(reinterpret_cast<const char*>(depth.data()), depth.size() * 4);
        f.write(reinterpret_cast<const char*>(object.data()), object.size() * 4);
        f.write(reinterpret_cast<const char*>(camera.data()), camera.size() * 4);
    }
    const std::string command =
        fmt::format("{} {}/motion_reference.py {} {}", KV8_PYTHON, KV8_MOTION_TEST_DIR, in, out);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Reference r;
    r.motion.resize(u64{width} * height * 2);
    r.hair.resize(u64{width} * height);
    std::ifstream f{out, std::ios::binary};
    f.read(reinterpret_cast<char*>(r.motion.data()), r.motion.size() * 4);
    f.read(reinterpret_cast<char*>(r.hair.data()), r.hair.size() * 4);
    EXPECT_TRUE(f.good());
    std::remove(in.c_str());
    std::remove(out.c_str());
    return r;
}

/// |got - want| within what a 16-bit float keeps.
inline bool Near16(f32 got, f32 want) {
    return std::abs(got - want) <= 0.01f + 2e-3f * std::abs(want);
}

/// A camera motion object on lavapipe, made with the environment of the moment.
struct CameraRig {
    CameraRig()
        : instance{VkTest::SharedInstance()}, scheduler{instance}, runtime{instance, scheduler},
          textures{instance, runtime}, camera{std::make_unique<Vulkan::CameraMotion>(
                                           instance, scheduler, textures, runtime, nullptr)} {}
    ~CameraRig() {
        camera.reset();
    }

    Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    RasterTest::FakeTextureCache textures;
    std::unique_ptr<Vulkan::CameraMotion> camera;
};

/// A camera at a position, turned by `yaw` radians about the vertical axis (world to view).
inline Vulkan::CameraMotion::CameraState Translated(f32 x, f32 y, f32 z, f32 yaw = 0.0f) {
    Vulkan::CameraMotion::CameraState s;
    const f32 c = std::cos(yaw);
    const f32 sn = std::sin(yaw);
    const std::array<std::array<f32, 3>, 3> rot{{{c, 0, -sn}, {0, 1, 0}, {sn, 0, c}}};
    const std::array<f32, 3> p{x, y, z};
    for (u32 i = 0; i < 3; ++i) {
        const f32 t = -(rot[i][0] * p[0] + rot[i][1] * p[1] + rot[i][2] * p[2]);
        s.view[i] = {rot[i][0], rot[i][1], rot[i][2], t};
        s.inverse_view[i] = {rot[0][i], rot[1][i], rot[2][i], p[i]};
    }
    s.projection = {1.2f, 2.1f, 1.0f, -0.1f};
    s.valid = true;
    return s;
}

} // namespace MotionTest
