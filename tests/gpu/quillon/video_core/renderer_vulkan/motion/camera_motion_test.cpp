// Camera discovery from the game's constant data (scene block, this game's combined camera
// matrix, the velocity pass), the upscaler's queries, the shown yaw read on another thread, and
// the debug overlay's views on lavapipe.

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

// ---- Scene block ----

std::vector<f32> SceneBlock(f32 f0, f32 f1) {
    // 216 floats, zero except the fields set below; f0 and f1 are the values the acceptance test
    // varies.
    std::vector<f32> f(216, 0.0f);
    f[0] = f0;
    f[1] = f1;
    // These two become scene_size, which the test checks as 1280x720.
    f[4] = 1280;
    f[5] = 720;
    // Ones at offsets 8, 13, 18 and 180, 185, 190 make the first three rows of each 4-wide matrix
    // an identity.
    for (u32 i = 0; i < 3; ++i) {
        f[8 + 5 * i] = 1.0f;   // view rows: identity
        f[180 + 5 * i] = 1.0f; // inverse rows: identity
    }
    // Offset 11 is row 0, column 3 of the view rows and is read back as current.view[0][3].
    f[11] = 5.0f;
    // These four fill current.projection in this order, giving {1.5, 2.5, 1.0, -0.2}.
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
    // Only the exact pair is taken: 0.1 off in the first float, or 0.01 off in the second, rejects
    // the block.
    const Case cases[] = {
        {"exact", 3000.0f, 1.0f / 3000.0f, true},
        {"first float 2999.9", 2999.9f, 1.0f / 3000.0f, false},
        {"f[1] off by 0.01", 3000.0f, 1.0f / 3000.0f + 0.01f, false},
    };
    for (const Case& c : cases) {
        CameraRig rig;
        CameraMotion& cam = *rig.camera;
        const std::vector<f32> f = SceneBlock(c.f0, c.f1);
        // A rejected block leaves both found_this_frame and current.valid false.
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
            // found_this_frame is still set, so this block is ignored.
            cam.OnConstants(other.data());
            EXPECT_EQ(cam.current.projection[0], 1.5f);
            // Ending the frame clears found_this_frame, so the next block is taken and the old
            // current becomes previous.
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
    // Camera basis, position and projection terms; the defaults give an axis-aligned camera at the
    // origin.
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
        // d is minus forward·position; for example position (10, 20, 30) with forward (0, 0, 1)
        // gives d = -30.
        const f32 d = -dot(forward, position);
        // Rows 0-2 are the basis rows scaled by sx, sy and c, with row 2 also adding e; row 3 is
        // the unscaled forward row.
        const std::array<std::array<f32, 4>, 4> rows{{
            {sx * right[0], sx * right[1], sx * right[2], -sx * dot(right, position)},
            {sy * up[0], sy * up[1], sy * up[2], -sy * dot(up, position)},
            {c * forward[0], c * forward[1], c * forward[2], e + c * d},
            {forward[0], forward[1], forward[2], d},
        }};
        // 32 floats are allocated, but the tests pass a count of 20; floats 0-3 stay zero.
        std::vector<f32> f(32, 0.0f);
        for (u32 i = 0; i < 4; ++i) {
            for (u32 j = 0; j < 4; ++j) {
                // Column order: element (i, j) goes to 4 + 4j + i, so row 0 lands at floats 4, 8,
                // 12 and 16.
                f[4 + 4 * j + i] = rows[i][j];
            }
        }
        return f;
    }
};

// The viewport passed to the Kv8 calls; the mirrored test flips the sign of the first entry.
constexpr std::array<f32, 4> kViewport{32.0f, -32.0f, 0.5f, 0.5f};

TEST(CameraDiscovery, Kv8ScaleRatio) {
    struct Case {
        f32 sy;
        bool taken;
    };
    // With sx at 1, a y scale of 3.6 is accepted and 3.61 is not.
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
            // Previous stays zeroed rather than receiving a copy of the new camera.
            EXPECT_EQ(rig.camera->previous.projection, (Row{}));
            // The depth terms go through the viewport's 0.5 scale and 0.5 offset: c = 1 gives 1 *
            // 0.5 + 0.5 = 1.0, and e = -0.1 gives -0.05.
            EXPECT_EQ(rig.camera->current.projection,
                      (Row{1.0f, c.sy, 1.0f * 0.5f + 0.5f, -0.1f * 0.5f}));
        }
    }
    CameraRig rig;
    const std::vector<f32> f = Kv8Camera{}.Block();
    // A block of 19 floats is refused, whatever its contents.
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
        // The first camera, then a frame end, so that the second call shifts it into previous.
        cam.OnKv8Constants(f.data(), 20, kViewport.data());
        cam.OnDisplayPass(VideoCore::NullImageId);
        Kv8Camera second = first;
        // Turns the basis about y so that the old and new forward vectors have a dot product of
        // cos_turn; for example 0.95 gives a sine of about 0.312.
        const f32 s = std::sqrt(1.0f - c.cos_turn * c.cos_turn);
        second.forward = {s, 0.0f, c.cos_turn};
        second.right = {c.cos_turn, 0.0f, -s};
        // Moves only along x, so the position change equals `move`.
        second.position = {10 + c.move, 20, 30};
        f = second.Block();
        cam.OnKv8Constants(f.data(), 20, kViewport.data());
        ASSERT_TRUE(cam.current.valid) << c.what;
        // A turn with a forward dot of 0.93, or a jump of 1001 units, drops the history; 0.95 and
        // 999 keep it.
        EXPECT_EQ(cam.previous.valid, c.kept) << c.what;
        if (c.kept) {
            // inverse_view[0][3] is the camera's x position, recovered from the clip matrix.
            EXPECT_NEAR(cam.previous.inverse_view[0][3], 10.0f, 1e-3f) << c.what;
        } else {
            EXPECT_EQ(cam.previous.projection, (Row{})) << c.what;
        }
        // The wider tolerance allows for float error at positions near 1000.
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
        // The mirror shows up only as a flipped first view row; the recovered position and the
        // positive x projection scale stay the same.
        EXPECT_EQ(s.view[0][0], xs < 0 ? -1.0f : 1.0f);
        EXPECT_GT(s.projection[0], 0.0f);
    }
}

// ---- Velocity pass, switches and queries ----

TEST(CameraDiscovery, VelocityShadersMatchTheLow32Bits) {
    // The variable is read while the rig is built, so it is set just before construction and
    // cleared right after.
    setenv("VT_VELOCITY_PS", "0xDEADBEEF,12345678", 1);
    CameraRig rig;
    unsetenv("VT_VELOCITY_PS");
    CameraMotion& cam = *rig.camera;
    ASSERT_EQ(cam.VelocityShaders().size(), 2u);
    EXPECT_TRUE(cam.velocity_mode);
    // Only the low 32 bits are compared, so the high word 0xABCD0000 is ignored.
    EXPECT_TRUE(cam.IsVelocityShader(0xABCD0000DEADBEEFull));
    // The second list entry has no 0x prefix but still matches as hex.
    EXPECT_TRUE(cam.IsVelocityShader(0x12345678ull));
    // Differs in the lowest bit, so it does not match.
    EXPECT_FALSE(cam.IsVelocityShader(0xDEADBEEEull));
}

TEST(CameraDiscovery, DefaultsBeforeAnyCamera) {
    // The yaw state is process-wide, so it is reset to keep an earlier test's yaw from being
    // reported.
    Vulkan::CameraYaw::ResetForTesting();
    // The scene value has a zero width; scene_size still comes out as the game resolution below.
    setenv("VT_SCENE_RES", "0x720", 1);
    setenv("VT_GAME_RES", "1600x900", 1);
    CameraRig rig;
    unsetenv("VT_SCENE_RES");
    unsetenv("VT_GAME_RES");
    EXPECT_EQ(rig.camera->scene_size, (std::array<u32, 2>{1600, 900}));
    // With no discovered camera these fall back to a near plane of 0.1 and a vertical field of
    // view of 1.0.
    EXPECT_FLOAT_EQ(rig.camera->Near(), 0.1f);
    EXPECT_FLOAT_EQ(rig.camera->VerticalFov(), 1.0f);
    EXPECT_EQ(rig.camera->GpuCameraBits(), 0u);
    float yaw = 1.0f;
    double age = 1.0;
    // 0 means no yaw has been published yet.
    EXPECT_EQ(vtgpu_camera_yaw(&yaw, &age), 0);

    // Unit x and y scales with a depth term of -0.25 give a near plane of 0.25 and a field of view
    // of 2 * atan(1), which is 90 degrees.
    rig.camera->current.projection = {1.0f, 1.0f, 1.0f, -0.25f};
    EXPECT_FLOAT_EQ(rig.camera->Near(), 0.25f);
    EXPECT_FLOAT_EQ(rig.camera->VerticalFov(), 2.0f * std::atan(1.0f));
}

// 64 floats; only the entries set here are nonzero.
std::vector<f32> VelocityBlock(f32 yaw_y, f32 yaw_x) {
    std::vector<f32> f(64, 0.0f);
    // f[9] gates validity: the test later zeroes it, and VelocityValid then turns false.
    f[9] = 1.0f;
    for (u32 i = 0; i < 3; ++i) {
        f[12 + 5 * i] = 1.0f; // M: identity rotation
    }
    // Written after the identity loop: f[14] and f[22] (the latter overwriting the third diagonal
    // 1) carry the yaw components.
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
    // Blocks shorter than 60 floats are refused.
    cam.OnVelocityConstants(f.data(), 59);
    EXPECT_FALSE(cam.found_this_frame) << "fewer than 60 floats";
    cam.OnVelocityConstants(f.data(), 60);
    EXPECT_TRUE(cam.found_this_frame);
    EXPECT_TRUE(cam.VelocityValid());
    EXPECT_FALSE(cam.current.valid) << "the velocity source leaves the camera alone";
    float yaw = 0.0f;
    double age = -1.0;
    ASSERT_EQ(vtgpu_camera_yaw(&yaw, &age), 1);
    // Equal yaw components of 1 and 1 give 45 degrees.
    EXPECT_NEAR(yaw, 45.0f, 1e-3f);
    EXPECT_GE(age, 0.0);
    // The yaw was just written, so its age must be non-negative and below 5.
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
    // Polls the yaw query while the main thread feeds velocity blocks; any yaw it does receive
    // must be finite.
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
        // The sine and cosine of a slowly growing angle change the yaw components on each of the
        // 2000 writes.
        const std::vector<f32> f = VelocityBlock(std::sin(i * 0.01f), std::cos(i * 0.01f));
        rig.camera->OnVelocityConstants(f.data(), 60);
    }
    // Stops the reader loop before join, so the join can return.
    stop = true;
    reader.join();
}

TEST(CameraOverlay, ViewFromTheMask) {
    struct Case {
        u64 mask;
        u32 view;
    };
    // Bits 20-23 select views 1-4; when several are set the lowest wins, and bits outside that
    // range give 0.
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

// ---- The debug overlay ----

VideoCore::ImageInfo OverlayInfo(vk::Format format, u32 width, u32 height, u64 address,
                                 bool depth) {
    // Tightly packed: pitch equals width, and UpdateSize derives the byte size from the width, the
    // height and the 32-bit texel.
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
        // The debug switch is read while the rig is built, so it is set only around construction.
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
        // The depth image must be in transfer-destination layout before the clear; FlushBarriers
        // records that transition ahead of the clear.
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

        // Previous at the origin and current moved by `move` along x give the reprojection its
        // shift.
        cam.previous = Translated(0, 0, 0);
        cam.current = Translated(move, 0, 0);
        // found_this_frame and gbuffer_depth make OnDisplayPass treat this as a frame with a
        // camera and a depth image; the pass clears the flag again, as the next check confirms.
        cam.found_this_frame = true;
        cam.gbuffer_depth = depth_id;
        cam.OnDisplayPass(color_id);
        EXPECT_FALSE(cam.found_this_frame);

        // 4 bytes per pixel, matching the RGBA8 display image.
        RasterTest::Readback readback{rig->instance, u64{width} * height * 4};
        rig->runtime.Transit(display, vk::ImageLayout::eTransferSrcOptimal,
                             vk::PipelineStageFlagBits2::eTransfer,
                             vk::AccessFlagBits2::eTransferRead);
        rig->runtime.FlushBarriers();
        rig->scheduler.Record([&display, &readback](vk::CommandBuffer cmd) {
            RasterTest::RecordImageReadback(cmd, display, vk::ImageLayout::eTransferSrcOptimal,
                                            readback);
        });
        // Waits for all recorded work, so the read-back data is complete.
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
        // A uniform depth of 0.9 turns every pixel into the same band color, about (153, 230, 0,
        // 255), in place of the red clear.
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
    // This first call draws red into the stored frame; the second call, cleared to green, shows
    // that stored red reprojected.
    Overlay(16, 8, 0.9f, {1, 0, 0, 1}, 0.5f);
    const std::vector<u8> pixels = Overlay(16, 8, 0.9f, {0, 1, 0, 1}, 0.5f);
    for (u32 y = 0; y < 8; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            const u8* p = &pixels[4 * (y * 16 + x)];
            // Columns 11-15 are the five that fall outside the previous frame.
            const bool off = x >= 11;
            EXPECT_EQ(p[0], off ? 0 : 255) << x << "," << y;
            EXPECT_EQ(p[1], 0) << x << "," << y;
            EXPECT_EQ(p[3], 255) << x << "," << y;
        }
    }
}

TEST_F(CameraOverlayTest, RefusesFramesAboveTheBuffers) {
    VkTest::ScopedMask mask{1ull << 20, 0};
    // 3841 columns is wider than the overlay accepts, so the blue clear must survive unchanged.
    const std::vector<u8> pixels = Overlay(3841, 2, 0.9f, {0, 0, 1, 1}, 0.5f);
    for (u32 i = 0; i < 3841 * 2; ++i) {
        ASSERT_EQ(pixels[4 * i + 2], 255) << "the display image stays untouched";
        ASSERT_EQ(pixels[4 * i + 0], 0);
    }
}

} // namespace
