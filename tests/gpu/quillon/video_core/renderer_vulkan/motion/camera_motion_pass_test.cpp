// The camera motion pass on lavapipe against a numpy reference: pure translation, sky pixels
// moved by rotation only, sizes that are not multiples of 8, zero motion, object-motion entries
// inside and outside the depth threshold, a camera that yields no finite motion, and the camera
// taken from the GPU copy.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/gpu/quillon/video_core/renderer_vulkan/motion/motion_gpu.h"

namespace {

using namespace MotionTest;
using Vulkan::CameraMotion;

// ---- The motion pass against numpy ----

struct PassCase {
    const char* what;
    u32 width, height;
    CameraMotion::Constants constants;
    std::vector<f32> depth;
    std::vector<f32> object; ///< empty: no object image (the depth is bound again)
    std::vector<f32> camera; ///< the GPU camera buffer (zeros when empty)
};

/// Runs the pass on lavapipe and checks motion and hair against the reference; returns the
/// motion read back.
std::vector<f32> CheckPass(CameraRig& rig, const PassCase& c) {
    using PassTest::TestImage;
    constexpr vk::ImageLayout General = vk::ImageLayout::eGeneral;
    const u32 n = c.width * c.height;
    const std::vector<f32> object_texels =
        c.object.empty() ? std::vector<f32>(4 * n, 0.0f) : c.object;
    TestImage depth{vk::Format::eR32Sfloat, c.width, c.height, vk::ImageUsageFlagBits::eSampled};
    TestImage object{vk::Format::eR32G32B32A32Sfloat, c.width, c.height,
                     vk::ImageUsageFlagBits::eSampled};
    TestImage motion{vk::Format::eR16G16Sfloat, c.width, c.height,
                     vk::ImageUsageFlagBits::eStorage};
    TestImage hair{vk::Format::eR8Unorm, c.width, c.height, vk::ImageUsageFlagBits::eStorage};
    depth.Upload(c.depth.data(), 4 * u64{n}, General);
    object.Upload(object_texels.data(), 16 * u64{n}, General);
    VkTest::HostBuffer camera{rig.instance, 256};
    const std::vector<f32> camera_words = c.camera.empty() ? std::vector<f32>(64, 0.0f) : c.camera;
    std::memcpy(camera.Data(), camera_words.data(), 256);
    VkTest::RunOnce(rig.instance, [&](vk::CommandBuffer cmd) {
        PassTest::Barrier(cmd, motion.image.image, vk::ImageLayout::eUndefined, General);
        PassTest::Barrier(cmd, hair.image.image, vk::ImageLayout::eUndefined, General);
        if (!c.camera.empty()) {
            // Both slots through the GPU copy: slot 1 first, then slot 0.
            rig.camera->CaptureGpuCamera(cmd, camera.buffer, 0);
            rig.camera->CaptureGpuCamera(cmd, camera.buffer, 128);
        }
        rig.camera->RecordPass(cmd, c.constants, depth.view,
                               c.object.empty() ? depth.view : object.view, motion.view, hair.view,
                               c.width, c.height);
    });
    const std::vector<u8> motion_bytes = motion.Read(General, 4);
    const std::vector<u8> hair_bytes = hair.Read(General, 1);
    // The shader sees the slots swapped by the two copies: slot 0 holds bytes 128-255.
    std::vector<f32> reference_camera = camera_words;
    if (!c.camera.empty()) {
        std::copy(camera_words.begin() + 32, camera_words.end(), reference_camera.begin());
        std::copy(camera_words.begin(), camera_words.begin() + 32, reference_camera.begin() + 32);
    }
    const Reference ref =
        RunReference(c.width, c.height, c.constants, c.depth, object_texels, reference_camera);
    std::vector<f32> got(2 * n);
    u32 wrong = 0;
    for (u32 i = 0; i < n; ++i) {
        u16 h[2];
        std::memcpy(h, motion_bytes.data() + 4 * i, 4);
        got[2 * i] = HalfToFloat(h[0]);
        got[2 * i + 1] = HalfToFloat(h[1]);
        const f32 hair_value = hair_bytes[i] / 255.0f;
        const bool ok = Near16(got[2 * i], ref.motion[2 * i]) &&
                        Near16(got[2 * i + 1], ref.motion[2 * i + 1]) &&
                        std::abs(hair_value - ref.hair[i]) <= 1.0f / 255.0f;
        if (!ok && wrong++ < 4) {
            ADD_FAILURE() << c.what << ": pixel " << i % c.width << "," << i / c.width << " got ("
                          << got[2 * i] << ", " << got[2 * i + 1] << ") hair " << hair_value
                          << ", want (" << ref.motion[2 * i] << ", " << ref.motion[2 * i + 1]
                          << ") hair " << ref.hair[i];
        }
    }
    EXPECT_EQ(wrong, 0u) << c.what;
    return got;
}

std::vector<f32> DepthRamp(u32 width, u32 height, bool with_sky) {
    std::vector<f32> d(width * height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            d[y * width + x] =
                with_sky && y < height / 3 ? 1.0f : 0.9f + 0.008f * ((x + 2 * y) % 12);
        }
    }
    return d;
}

TEST(CameraMotionPass, MatchesTheReference) {
    CameraRig rig;
    CameraMotion& cam = *rig.camera;
    std::vector<PassCase> cases;
    {
        cam.previous = Translated(0, 0, 0);
        cam.current = Translated(0.3f, -0.2f, 0.1f);
        cam.jitter = {0.25f, -0.25f};
        cases.push_back({"pure translation, 13x11",
                         13,
                         11,
                         cam.MotionConstants(13, 11, false),
                         DepthRamp(13, 11, false),
                         {},
                         {}});
    }
    {
        cam.previous = Translated(0, 0, 0, 0.0f);
        cam.current = Translated(5.0f, 1.0f, 2.0f, 0.05f);
        cam.jitter = {};
        cases.push_back({"sky moves by rotation only, 16x9",
                         16,
                         9,
                         cam.MotionConstants(16, 9, false),
                         DepthRamp(16, 9, true),
                         {},
                         {}});
    }
    {
        CameraMotion::Constants c = cam.MotionConstants(9, 7, false);
        c.mode = 3;
        cases.push_back({"mode 3", 9, 7, c, DepthRamp(9, 7, true), {}, {}});
    }
    {
        // No camera found yet: zero projections give no finite motion, written as zero.
        cam.previous = {};
        cam.current = {};
        cases.push_back(
            {"no camera", 8, 8, cam.MotionConstants(8, 8, false), DepthRamp(8, 8, true), {}, {}});
    }
    {
        cam.previous = Translated(0, 0, 0);
        cam.current = Translated(0.5f, 0, 0);
        CameraMotion::Constants c = cam.MotionConstants(10, 6, true);
        c.hair_strength = 0.6f;
        const std::vector<f32> depth = DepthRamp(10, 6, false);
        std::vector<f32> object(4 * 60, 0.0f);
        for (u32 i = 0; i < 60; ++i) {
            f32* o = &object[4 * i];
            const f32 threshold = std::max(2e-7f, (c.proj[2] - depth[i]) * 0.01f);
            switch (i % 6) {
            case 0: // an object entry on this surface
                o[0] = 3.0f, o[1] = -2.0f, o[2] = 1.0f, o[3] = depth[i] + 0.5f * threshold;
                break;
            case 1: // an entry of another surface (depth differs by the threshold)
                o[0] = 3.0f, o[1] = -2.0f, o[2] = 1.0f, o[3] = depth[i] + 1.5f * threshold;
                break;
            case 2: // hair on this surface
                o[0] = 7.0f, o[2] = 2.0f, o[3] = depth[i];
                break;
            case 3: // hair behind
                o[2] = 2.0f, o[3] = depth[i] - 2.0f * threshold;
                break;
            case 4: // an entry without history (z 0)
                o[0] = 9.0f, o[3] = depth[i];
                break;
            default: // non-finite object motion
                o[0] = std::numeric_limits<f32>::infinity(), o[2] = 1.0f, o[3] = depth[i];
                break;
            }
        }
        cases.push_back({"objects and hair, mode 1", 10, 6, c, depth, object, {}});
    }
    {
        // The camera from the GPU copies: current in slot 1 after two captures.
        std::vector<f32> words(64, 0.0f);
        auto slot = [&](u32 s, f32 tx, f32 yaw) {
            const CameraMotion::CameraState st = Translated(tx, 0.2f, 0.0f, yaw);
            for (u32 i = 0; i < 3; ++i) {
                std::copy(st.view[i].begin(), st.view[i].end(), words.begin() + 32 * s + 4 * i);
            }
            words[32 * s + 16] = 1.3f;  // vec4 4 x: x scale
            words[32 * s + 21] = 2.2f;  // vec4 5 y: y scale
            words[32 * s + 26] = 1.0f;  // vec4 6 z: depth a
            words[32 * s + 27] = -0.1f; // vec4 6 w: depth b
        };
        slot(0, 0.4f, 0.02f); // bytes 0-127: lands in slot 1 (the current camera)
        slot(1, 0.0f, 0.0f);  // bytes 128-255: lands in slot 0 (the previous camera)
        cam.previous = {};
        cam.current = {};
        CameraMotion::Constants c = cam.MotionConstants(12, 8, false);
        c.gpu_camera = 3;
        cases.push_back({"GPU camera", 12, 8, c, DepthRamp(12, 8, true), {}, words});
    }
    for (const PassCase& c : cases) {
        const std::vector<f32> got = CheckPass(rig, c);
        if (std::string{c.what} == "mode 3" || std::string{c.what} == "no camera") {
            for (const f32 v : got) {
                ASSERT_EQ(v, 0.0f) << c.what;
            }
        }
        if (std::string{c.what}.starts_with("pure translation")) {
            EXPECT_NE(got[0], 0.0f);
        }
    }
}

TEST(CameraMotionPass, SkyIgnoresTranslation) {
    CameraRig rig;
    CameraMotion& cam = *rig.camera;
    cam.previous = Translated(0, 0, 0);
    cam.current = Translated(40.0f, -3.0f, 12.0f);
    const PassCase c{"translation over the sky", 8,  6, cam.MotionConstants(8, 6, false),
                     std::vector<f32>(48, 1.0f), {}, {}};
    for (const f32 v : CheckPass(rig, c)) {
        EXPECT_NEAR(v, 0.0f, 1e-3f);
    }
}

} // namespace
