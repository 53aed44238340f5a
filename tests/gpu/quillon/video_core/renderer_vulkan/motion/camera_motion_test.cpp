// Camera discovery from the game's constant data (scene block, this game's combined camera
// matrix, the velocity pass), the upscaler's queries, and the camera motion pass on lavapipe
// against a numpy reference: pure translation, sky pixels moved by rotation only, sizes that are
// not multiples of 8, zero motion, object-motion entries inside and outside the depth threshold,
// a camera that yields no finite motion, and the camera taken from the GPU copy.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/gpu/quillon/video_core/renderer_vulkan/motion/motion_gpu.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_fakes.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_camera_yaw.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace MotionTest;
using Vulkan::CameraMotion;
using Row = CameraMotion::Row;

/// A camera motion object on lavapipe, made with the environment of the moment.
struct CameraRig {
    CameraRig()
        : instance{VkTest::SharedInstance()}, scheduler{instance}, runtime{instance, scheduler},
          textures{instance, runtime}, camera{std::make_unique<CameraMotion>(
                                           instance, scheduler, textures, runtime, nullptr)} {}
    ~CameraRig() {
        camera.reset();
    }

    Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    RasterTest::FakeTextureCache textures;
    std::unique_ptr<CameraMotion> camera;
};

// ---- Scene block ----

std::vector<f32> SceneBlock(f32 f0, f32 f1) {
    std::vector<f32> f(216, 0.0f);
    f[0] = f0;
    f[1] = f1;
    f[4] = 1280;
    f[5] = 720;
    for (u32 i = 0; i < 3; ++i) {
        f[8 + 5 * i] = 1.0f;   // view rows: identity
        f[180 + 5 * i] = 1.0f; // inverse rows: identity
    }
    f[11] = 5.0f;
    f[52] = 1.5f;
    f[57] = 2.5f;
    f[62] = 1.0f;
    f[63] = -0.2f;
    return f;
}

TEST(CameraDiscovery, SceneBlockAcceptance) {
    struct Case {
        const char* what;
        f32 f0, f1;
        bool taken;
    };
    const Case cases[] = {
        {"exact", 3000.0f, 1.0f / 3000.0f, true},
        {"first float 2999.9", 2999.9f, 1.0f / 3000.0f, false},
        {"f[1] off by 0.01", 3000.0f, 1.0f / 3000.0f + 0.01f, false},
    };
    for (const Case& c : cases) {
        CameraRig rig;
        CameraMotion& cam = *rig.camera;
        const std::vector<f32> f = SceneBlock(c.f0, c.f1);
        cam.OnConstants(f.data());
        EXPECT_EQ(cam.found_this_frame, c.taken) << c.what;
        EXPECT_EQ(cam.current.valid, c.taken) << c.what;
        if (c.taken) {
            EXPECT_EQ(cam.scene_size, (std::array<u32, 2>{1280, 720}));
            EXPECT_EQ(cam.current.projection, (Row{1.5f, 2.5f, 1.0f, -0.2f}));
            EXPECT_EQ(cam.current.view[0][3], 5.0f);
            // A second block in the same frame changes nothing.
            std::vector<f32> other = f;
            other[52] = 9.0f;
            cam.OnConstants(other.data());
            EXPECT_EQ(cam.current.projection[0], 1.5f);
            cam.OnDisplayPass(VideoCore::NullImageId);
            EXPECT_FALSE(cam.found_this_frame);
            cam.OnConstants(other.data());
            EXPECT_EQ(cam.current.projection[0], 9.0f);
            EXPECT_TRUE(cam.previous.valid); // shifted
            EXPECT_EQ(cam.previous.projection[0], 1.5f);
        }
    }
}

// ---- This game's combined camera ----

struct Kv8Camera {
    std::array<f32, 3> right{1, 0, 0};
    std::array<f32, 3> up{0, 1, 0};
    std::array<f32, 3> forward{0, 0, 1};
    std::array<f32, 3> position{0, 0, 0};
    f32 sx = 1.0f;
    f32 sy = 1.8f;
    f32 c = 1.0f;
    f32 e = -0.1f;

    /// The 20-float block: the clip matrix at floats 4-19 stored by columns.
    std::vector<f32> Block() const {
        auto dot = [](const std::array<f32, 3>& a, const std::array<f32, 3>& b) {
            return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        };
        const f32 d = -dot(forward, position);
        const std::array<std::array<f32, 4>, 4> rows{{
            {sx * right[0], sx * right[1], sx * right[2], -sx * dot(right, position)},
            {sy * up[0], sy * up[1], sy * up[2], -sy * dot(up, position)},
            {c * forward[0], c * forward[1], c * forward[2], e + c * d},
            {forward[0], forward[1], forward[2], d},
        }};
        std::vector<f32> f(32, 0.0f);
        for (u32 i = 0; i < 4; ++i) {
            for (u32 j = 0; j < 4; ++j) {
                f[4 + 4 * j + i] = rows[i][j];
            }
        }
        return f;
    }
};

constexpr std::array<f32, 4> kViewport{32.0f, -32.0f, 0.5f, 0.5f};

TEST(CameraDiscovery, Kv8ScaleRatio) {
    struct Case {
        f32 sy;
        bool taken;
    };
    for (const Case c : {Case{1.0f, true}, Case{3.6f, true}, Case{3.61f, false}}) {
        CameraRig rig;
        Kv8Camera k;
        k.sy = c.sy;
        const std::vector<f32> f = k.Block();
        rig.camera->OnKv8Constants(f.data(), 20, kViewport.data());
        EXPECT_EQ(rig.camera->current.valid, c.taken) << c.sy;
        if (c.taken) {
            // The first camera starts a new history.
            EXPECT_FALSE(rig.camera->previous.valid);
            EXPECT_EQ(rig.camera->previous.projection, (Row{}));
            EXPECT_EQ(rig.camera->current.projection,
                      (Row{1.0f, c.sy, 1.0f * 0.5f + 0.5f, -0.1f * 0.5f}));
        }
    }
    CameraRig rig;
    const std::vector<f32> f = Kv8Camera{}.Block();
    rig.camera->OnKv8Constants(f.data(), 19, kViewport.data());
    EXPECT_FALSE(rig.camera->current.valid) << "fewer than 20 floats";
}

TEST(CameraDiscovery, Kv8CutTest) {
    struct Case {
        const char* what;
        f32 cos_turn;
        f32 move;
        bool kept;
    };
    const Case cases[] = {
        {"dot 0.95 keeps", 0.95f, 0.0f, true},
        {"dot 0.93 cuts", 0.93f, 0.0f, false},
        {"999 units keep", 1.0f, 999.0f, true},
        {"1001 units cut", 1.0f, 1001.0f, false},
    };
    for (const Case& c : cases) {
        CameraRig rig;
        CameraMotion& cam = *rig.camera;
        Kv8Camera first;
        first.position = {10, 20, 30};
        std::vector<f32> f = first.Block();
        cam.OnKv8Constants(f.data(), 20, kViewport.data());
        cam.OnDisplayPass(VideoCore::NullImageId);
        Kv8Camera second = first;
        const f32 s = std::sqrt(1.0f - c.cos_turn * c.cos_turn);
        second.forward = {s, 0.0f, c.cos_turn};
        second.right = {c.cos_turn, 0.0f, -s};
        second.position = {10 + c.move, 20, 30};
        f = second.Block();
        cam.OnKv8Constants(f.data(), 20, kViewport.data());
        ASSERT_TRUE(cam.current.valid) << c.what;
        EXPECT_EQ(cam.previous.valid, c.kept) << c.what;
        if (c.kept) {
            EXPECT_NEAR(cam.previous.inverse_view[0][3], 10.0f, 1e-3f) << c.what;
        } else {
            EXPECT_EQ(cam.previous.projection, (Row{})) << c.what;
        }
        EXPECT_NEAR(cam.current.inverse_view[0][3], 10.0f + c.move, 1e-2f) << c.what;
    }
}

TEST(CameraDiscovery, Kv8MirroredViewportKeepsThePosition) {
    for (const f32 xs : {32.0f, -32.0f}) {
        CameraRig rig;
        Kv8Camera k;
        k.position = {3, -4, 5};
        const std::vector<f32> f = k.Block();
        const std::array<f32, 4> viewport{xs, -32.0f, 0.5f, 0.5f};
        rig.camera->OnKv8Constants(f.data(), 20, viewport.data());
        const CameraMotion::CameraState& s = rig.camera->current;
        ASSERT_TRUE(s.valid);
        EXPECT_NEAR(s.inverse_view[0][3], 3.0f, 1e-4f) << xs;
        EXPECT_NEAR(s.inverse_view[1][3], -4.0f, 1e-4f) << xs;
        EXPECT_NEAR(s.inverse_view[2][3], 5.0f, 1e-4f) << xs;
        EXPECT_EQ(s.view[0][0], xs < 0 ? -1.0f : 1.0f);
        EXPECT_GT(s.projection[0], 0.0f);
    }
}

// ---- Velocity pass, switches and queries ----

TEST(CameraDiscovery, VelocityShadersMatchTheLow32Bits) {
    setenv("VT_VELOCITY_PS", "0xDEADBEEF,12345678", 1);
    CameraRig rig;
    unsetenv("VT_VELOCITY_PS");
    CameraMotion& cam = *rig.camera;
    ASSERT_EQ(cam.VelocityShaders().size(), 2u);
    EXPECT_TRUE(cam.velocity_mode);
    EXPECT_TRUE(cam.IsVelocityShader(0xABCD0000DEADBEEFull));
    EXPECT_TRUE(cam.IsVelocityShader(0x12345678ull));
    EXPECT_FALSE(cam.IsVelocityShader(0xDEADBEEEull));
}

TEST(CameraDiscovery, DefaultsBeforeAnyCamera) {
    Vulkan::CameraYaw::ResetForTesting();
    setenv("VT_SCENE_RES", "0x720", 1);
    setenv("VT_GAME_RES", "1600x900", 1);
    CameraRig rig;
    unsetenv("VT_SCENE_RES");
    unsetenv("VT_GAME_RES");
    EXPECT_EQ(rig.camera->scene_size, (std::array<u32, 2>{1600, 900}));
    EXPECT_FLOAT_EQ(rig.camera->Near(), 0.1f);
    EXPECT_FLOAT_EQ(rig.camera->VerticalFov(), 1.0f);
    EXPECT_EQ(rig.camera->GpuCameraBits(), 0u);
    float yaw = 1.0f;
    double age = 1.0;
    EXPECT_EQ(vtgpu_camera_yaw(&yaw, &age), 0);

    rig.camera->current.projection = {1.0f, 1.0f, 1.0f, -0.25f};
    EXPECT_FLOAT_EQ(rig.camera->Near(), 0.25f);
    EXPECT_FLOAT_EQ(rig.camera->VerticalFov(), 2.0f * std::atan(1.0f));
}

std::vector<f32> VelocityBlock(f32 yaw_y, f32 yaw_x) {
    std::vector<f32> f(64, 0.0f);
    f[9] = 1.0f;
    for (u32 i = 0; i < 3; ++i) {
        f[12 + 5 * i] = 1.0f; // M: identity rotation
    }
    f[14] = yaw_y;
    f[22] = yaw_x;
    f[40] = 1.0f;
    f[45] = 1.0f;
    f[54] = 1.0f;
    return f;
}

TEST(CameraDiscovery, VelocityConstants) {
    Vulkan::CameraYaw::ResetForTesting();
    CameraRig rig;
    CameraMotion& cam = *rig.camera;
    std::vector<f32> f = VelocityBlock(1.0f, 1.0f);
    cam.OnVelocityConstants(f.data(), 59);
    EXPECT_FALSE(cam.found_this_frame) << "fewer than 60 floats";
    cam.OnVelocityConstants(f.data(), 60);
    EXPECT_TRUE(cam.found_this_frame);
    EXPECT_TRUE(cam.VelocityValid());
    EXPECT_FALSE(cam.current.valid) << "the velocity source leaves the camera alone";
    float yaw = 0.0f;
    double age = -1.0;
    ASSERT_EQ(vtgpu_camera_yaw(&yaw, &age), 1);
    EXPECT_NEAR(yaw, 45.0f, 1e-3f);
    EXPECT_GE(age, 0.0);
    EXPECT_LT(age, 5.0);
    f[9] = 0.0f;
    cam.OnVelocityConstants(f.data(), 60);
    EXPECT_FALSE(cam.VelocityValid());
}

/// The shown yaw is read on another thread while the recording side writes it (ThreadSanitizer
/// checks this program in its run).
TEST(CameraYawThreads, ReadWhileVelocityConstantsArrive) {
    CameraRig rig;
    std::atomic<bool> stop{false};
    std::thread reader{[&] {
        while (!stop.load()) {
            float yaw = 0.0f;
            double age = 0.0;
            if (vtgpu_camera_yaw(&yaw, &age) != 0) {
                EXPECT_TRUE(std::isfinite(yaw));
            }
        }
    }};
    for (u32 i = 0; i < 2000; ++i) {
        const std::vector<f32> f = VelocityBlock(std::sin(i * 0.01f), std::cos(i * 0.01f));
        rig.camera->OnVelocityConstants(f.data(), 60);
    }
    stop = true;
    reader.join();
}

TEST(CameraOverlay, ViewFromTheMask) {
    struct Case {
        u64 mask;
        u32 view;
    };
    const Case cases[] = {{0, 0},
                          {1ull << 20, 1},
                          {1ull << 21, 2},
                          {1ull << 22, 3},
                          {1ull << 23, 4},
                          {(1ull << 20) | (1ull << 22), 1},
                          {(1ull << 21) | (1ull << 23), 2},
                          {1ull << 24, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(CameraMotion::OverlayView(c.mask), c.view) << std::hex << c.mask;
    }
}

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
    Vulkan::Instance& instance = rig.instance;
    const u32 n = c.width * c.height;
    TestImage depth{instance, vk::Format::eR32Sfloat, c.width, c.height,
                    vk::ImageUsageFlagBits::eSampled};
    TestImage object{instance, vk::Format::eR32G32B32A32Sfloat, c.width, c.height,
                     vk::ImageUsageFlagBits::eSampled};
    TestImage motion{instance, vk::Format::eR16G16Sfloat, c.width, c.height,
                     vk::ImageUsageFlagBits::eStorage};
    TestImage hair{instance, vk::Format::eR8Unorm, c.width, c.height,
                   vk::ImageUsageFlagBits::eStorage};
    std::vector<f32> object_texels = c.object.empty() ? std::vector<f32>(4 * n, 0.0f) : c.object;
    VkTest::HostBuffer staging{instance, 20 * u64{n}};
    std::memcpy(staging.Data(), object_texels.data(), 16 * n);
    std::memcpy(staging.Data() + 16 * n, c.depth.data(), 4 * n);
    VkTest::HostBuffer out{instance, 5 * u64{n}};
    VkTest::HostBuffer camera{instance, 256};
    std::vector<f32> camera_words = c.camera.empty() ? std::vector<f32>(64, 0.0f) : c.camera;
    std::memcpy(camera.Data(), camera_words.data(), 256);
    VkTest::RunOnce(instance, [&](vk::CommandBuffer cmd) {
        depth.ToGeneral(cmd);
        object.ToGeneral(cmd);
        cmd.copyBufferToImage(staging.buffer, object.image, vk::ImageLayout::eGeneral,
                              object.Region());
        vk::BufferImageCopy depth_region = depth.Region();
        depth_region.bufferOffset = 16 * u64{n};
        cmd.copyBufferToImage(staging.buffer, depth.image, vk::ImageLayout::eGeneral, depth_region);
        depth.Barrier(cmd, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        object.Barrier(cmd, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        motion.ToGeneral(cmd);
        hair.ToGeneral(cmd);
        if (!c.camera.empty()) {
            // Both slots through the GPU copy: slot 1 first, then slot 0.
            rig.camera->CaptureGpuCamera(cmd, camera.buffer, 0);
            rig.camera->CaptureGpuCamera(cmd, camera.buffer, 128);
        }
        rig.camera->RecordPass(cmd, c.constants, depth.view,
                               c.object.empty() ? depth.view : object.view, motion.view, hair.view,
                               c.width, c.height);
        motion.Download(cmd, out.buffer);
        hair.Barrier(cmd, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        cmd.copyImageToBuffer(
            hair.image, vk::ImageLayout::eGeneral, out.buffer,
            vk::BufferImageCopy{.bufferOffset = 4 * u64{n},
                                .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {c.width, c.height, 1}});
    });
    out.Invalidate();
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
        std::memcpy(h, out.Data() + 4 * i, 4);
        got[2 * i] = HalfToFloat(h[0]);
        got[2 * i + 1] = HalfToFloat(h[1]);
        const f32 hair_value = out.Data()[4 * n + i] / 255.0f;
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

/// Identity rotation at a position (world to view).
CameraMotion::CameraState Translated(f32 x, f32 y, f32 z, f32 yaw = 0.0f) {
    CameraMotion::CameraState s;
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

// ---- The debug overlay ----

VideoCore::ImageInfo OverlayInfo(vk::Format format, u32 width, u32 height, u64 address,
                                 bool depth) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    info.num_bits = 32;
    info.pitch = width;
    info.guest_address = address;
    info.type = AmdGpu::ImageType::Color2D;
    info.properties.depth_format = depth ? 1 : 0;
    info.UpdateSize();
    return info;
}

class CameraOverlayTest : public testing::Test {
protected:
    static CameraRig* MakeRig() {
        setenv("VT_DEBUG_MOTION", "1", 1);
        auto* rig = new CameraRig;
        unsetenv("VT_DEBUG_MOTION");
        return rig;
    }
    CameraOverlayTest() : rig{MakeRig()} {}

    /// Makes a depth image of `depth` and a display image of `color`, runs the display pass
    /// with a camera moved by `move` along x, and returns the display pixels.
    std::vector<u8> Overlay(u32 width, u32 height, f32 depth_value, std::array<f32, 4> color,
                            f32 move) {
        CameraMotion& cam = *rig->camera;
        RasterTest::FakeTextureCache& textures = rig->textures;
        VideoCore::ImageDesc depth_desc{};
        depth_desc.info = OverlayInfo(vk::Format::eD32Sfloat, width, height, 0x100000, true);
        VideoCore::ImageDesc color_desc{};
        color_desc.info = OverlayInfo(vk::Format::eR8G8B8A8Unorm, width, height, 0x8000000, false);
        const VideoCore::ImageId depth_id = textures.Create(depth_desc);
        const VideoCore::ImageId color_id = textures.Create(color_desc);
        VideoCore::Image& depth = textures.GetImage(depth_id);
        VideoCore::Image& display = textures.GetImage(color_id);
        rig->runtime.Transit(depth, vk::ImageLayout::eTransferDstOptimal,
                             vk::PipelineStageFlagBits2::eTransfer,
                             vk::AccessFlagBits2::eTransferWrite);
        rig->runtime.FlushBarriers();
        rig->scheduler.Record(
            [image = depth.backing->image.image, depth_value](vk::CommandBuffer cmd) {
                cmd.clearDepthStencilImage(
                    image, vk::ImageLayout::eTransferDstOptimal,
                    vk::ClearDepthStencilValue{depth_value, 0},
                    vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1});
            });
        vk::ClearValue clear{};
        clear.color.float32 = color;
        rig->runtime.ClearImage(display, VideoCore::SubresourceRange{}, clear);

        cam.previous = Translated(0, 0, 0);
        cam.current = Translated(move, 0, 0);
        cam.found_this_frame = true;
        cam.gbuffer_depth = depth_id;
        cam.OnDisplayPass(color_id);
        EXPECT_FALSE(cam.found_this_frame);

        RasterTest::Readback readback{rig->instance, u64{width} * height * 4};
        rig->runtime.Transit(display, vk::ImageLayout::eTransferSrcOptimal,
                             vk::PipelineStageFlagBits2::eTransfer,
                             vk::AccessFlagBits2::eTransferRead);
        rig->runtime.FlushBarriers();
        rig->scheduler.Record([&display, &readback](vk::CommandBuffer cmd) {
            RasterTest::RecordImageReadback(cmd, display, vk::ImageLayout::eTransferSrcOptimal,
                                            readback);
        });
        rig->scheduler.Finish();
        const u8* data = readback.Data();
        return {data, data + u64{width} * height * 4};
    }

    std::unique_ptr<CameraRig> rig;
};

TEST_F(CameraOverlayTest, DepthBandsAndReprojectedPreviousFrame) {
    {
        // Bits 20 and 22: view 1, the depth bands.
        VkTest::ScopedMask mask{(1ull << 20) | (1ull << 22), 0};
        const std::vector<u8> pixels = Overlay(16, 8, 0.9f, {1, 0, 0, 1}, 0.5f);
        for (u32 i = 0; i < 16 * 8; ++i) {
            ASSERT_NEAR(pixels[4 * i + 0], 0.6f * 255, 1.0f) << i;
            ASSERT_NEAR(pixels[4 * i + 1], 0.9f * 255, 1.0f) << i;
            ASSERT_EQ(pixels[4 * i + 2], 0) << i;
            ASSERT_EQ(pixels[4 * i + 3], 255) << i;
        }
    }
    // View 3: the previous overlay's frame (red) reprojected; a camera move of 0.5 units shifts
    // the picture by 4.8 pixels, so the last five columns come from outside the frame: black.
    VkTest::ScopedMask mask{1ull << 22, 1ull << 20};
    Overlay(16, 8, 0.9f, {1, 0, 0, 1}, 0.5f);
    const std::vector<u8> pixels = Overlay(16, 8, 0.9f, {0, 1, 0, 1}, 0.5f);
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            const u8* p = &pixels[4 * (y * 16 + x)];
            const bool off = x >= 11;
            EXPECT_EQ(p[0], off ? 0 : 255) << x << "," << y;
            EXPECT_EQ(p[1], 0) << x << "," << y;
            EXPECT_EQ(p[3], 255) << x << "," << y;
        }
    }
}

TEST_F(CameraOverlayTest, RefusesFramesAboveTheBuffers) {
    VkTest::ScopedMask mask{1ull << 20, 0};
    const std::vector<u8> pixels = Overlay(3841, 2, 0.9f, {0, 0, 1, 1}, 0.5f);
    for (u32 i = 0; i < 3841 * 2; ++i) {
        ASSERT_EQ(pixels[4 * i + 2], 255) << "the display image stays untouched";
        ASSERT_EQ(pixels[4 * i + 0], 0);
    }
}

} // namespace
