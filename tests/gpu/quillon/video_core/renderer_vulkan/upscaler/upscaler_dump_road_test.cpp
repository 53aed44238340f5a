// Upscaler dumps where the scaled road makes them, inside a rasterizer on lavapipe (validation
// on), with a fixed render size equal to the output size (48x24, so that TAA runs there): the
// frame dump of a TAA run at the UI start (the game's picture, motion, output, depth and the
// object motion drawn this frame) and the present dumps of the host display image, each read
// back from its file. VT_DUMP_TRIGGER, VT_DUMP_FRAMES=1, VT_PRESENT_DUMP_TRIGGER,
// VT_PRESENT_DUMP_COUNT=2 and VT_DUMP_DIR come from the test's environment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_files.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_road_rig.h"
#include "video_core/capture/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace {

namespace fs = std::filesystem;
using UpscalerTest::WaitForFile;
using Layout = vk::ImageLayout;
using VideoCore::ImageId;

constexpr u32 W = 48;
constexpr u32 H = 24;
constexpr u64 DisplayAddress = 0x700000;
constexpr u64 UiTrigger = 0x34e8a281;

std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream f{path, std::ios::binary};
    return std::vector<u8>{std::istreambuf_iterator<char>{f}, {}};
}

TEST(UpscalerDumpRoad, TaaAtTheUiStartAndThePresentedHostImage) {
    const char* dir = std::getenv("VT_DUMP_DIR");
    const char* trigger = std::getenv("VT_DUMP_TRIGGER");
    const char* present_trigger = std::getenv("VT_PRESENT_DUMP_TRIGGER");
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(trigger, nullptr);
    ASSERT_NE(present_trigger, nullptr);
    fs::remove_all(dir);
    std::remove(trigger);
    std::remove(present_trigger);

    VtSettings::Reset();
    auto& settings = VtSettings::Get();
    settings.upscaler.store(4); // TAA
    settings.sharpen.store(false);
    settings.jitter.store(false);
    settings.object_motion.store(true);
    RasterTest::RasterRig rig{UpscalerRoadTest::UpscalerRigOptions()};
    auto* upscaler = dynamic_cast<Vulkan::TemporalUpscaler*>(rig.Raster().GetUpscaler());
    auto* camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
    Vulkan::ObjectMotionHooks* objects = rig.Raster().GetObjectMotion();
    ASSERT_NE(upscaler, nullptr);
    if (!upscaler->enabled) {
        GTEST_SKIP() << "no upscaler on this device";
    }
    ASSERT_TRUE(upscaler->fixed_render_size);
    const ImageId scene8 =
        UpscalerRoadTest::MakeTarget(rig, vk::Format::eR8G8B8A8Unorm, 0x100000, W, H, false);
    const ImageId depth =
        UpscalerRoadTest::MakeTarget(rig, vk::Format::eD32Sfloat, 0x200000, W, H, true);
    const ImageId display =
        UpscalerRoadTest::MakeTarget(rig, vk::Format::eR8G8B8A8Unorm, DisplayAddress, W, H, false);
    Vulkan::FrameCapture::AddDisplayBuffer(DisplayAddress);

    std::vector<u8> picture(W * H * 4);
    for (u32 i = 0; i < W * H; ++i) {
        picture[i * 4 + 0] = static_cast<u8>(i * 3);
        picture[i * 4 + 1] = static_cast<u8>(i / W * 9);
        picture[i * 4 + 2] = static_cast<u8>(200 - i % W);
        picture[i * 4 + 3] = 255;
    }
    std::vector<f32> depth_values(W * H);
    for (u32 i = 0; i < W * H; ++i) {
        depth_values[i] = 0.9f + static_cast<f32>(i % 7) * 0.01f;
    }
    UpscalerRoadTest::UploadTarget(rig, scene8, picture.data(), picture.size(),
                                   vk::ImageAspectFlagBits::eColor);
    UpscalerRoadTest::UploadTarget(rig, depth, depth_values.data(), depth_values.size() * 4,
                                   vk::ImageAspectFlagBits::eDepth);

    // The frame dump starts at the 30th poll after the trigger file appeared: 29 polls now, the
    // run's own is the 30th.
    for (int i = 0; i < 29; ++i) {
        ASSERT_EQ(Vulkan::TemporalUpscaler::DumpFrame(), -1);
    }
    std::ofstream{trigger} << "dump";

    // A frame: the camera, the object draws' motion attachment at the render size, the 8-bit
    // picture, and the UI start.
    rig.Gpu([&] {
        upscaler->OnDisplayPass();
        upscaler->OnFrameStart();
        camera->OnDisplayPass(display);
        objects->OnFrameStart();
        camera->OnGBufferPass(depth);
        camera->previous = UpscalerRoadTest::Road::StaticCamera();
        camera->current = UpscalerRoadTest::Road::StaticCamera();
        Vulkan::RenderState state{};
        objects->Attach(state, W, H);
        upscaler->OnColorTarget(scene8);
        upscaler->OnDraw(UiTrigger, scene8, depth, false);
    });
    rig.Finish();
    ASSERT_TRUE(upscaler->ui_active);
    ASSERT_TRUE(upscaler->upscaled_this_frame);
    EXPECT_FALSE(fs::exists(trigger));

    const fs::path d{dir};
    const fs::path input = d / "f000_input_48x24_rgba.raw";
    const fs::path depth_file = d / "f000_depth_48x24_f32.raw";
    const fs::path output = d / "f000_output_48x24_rgba16f.raw";
    ASSERT_TRUE(WaitForFile(input, W * H * 4));
    ASSERT_TRUE(WaitForFile(d / "f000_motion_48x24_rg16f.raw", W * H * 4));
    ASSERT_TRUE(WaitForFile(output, W * H * 8));
    ASSERT_TRUE(WaitForFile(depth_file, W * H * 4));
    ASSERT_TRUE(WaitForFile(d / "f000_objects_48x24_rgba32f.raw", W * H * 16));
    EXPECT_EQ(ReadFile(input), picture);
    std::vector<u8> depth_bytes(W * H * 4);
    std::memcpy(depth_bytes.data(), depth_values.data(), depth_bytes.size());
    EXPECT_EQ(ReadFile(depth_file), depth_bytes);
    // A reset without jitter: TAA's output is the picture itself.
    const std::vector<f32> out = PassTest::HalvesToFloats(ReadFile(output));
    ASSERT_EQ(out.size(), W * H * 4u);
    u32 off = 0;
    for (u32 i = 0; i < W * H; ++i) {
        for (u32 c = 0; c < 3; ++c) {
            off += std::abs(out[i * 4 + c] - picture[i * 4 + c] / 255.0f) > 2e-3f ? 1 : 0;
        }
    }
    EXPECT_EQ(off, 0u);
    // VT_DUMP_FRAMES=1: no second frame.
    EXPECT_EQ(Vulkan::TemporalUpscaler::DumpFrame(), -1);

    // The display pass: the game's copy goes to the host image (cleared here to a known colour),
    // which the presenter shows; a present dump of two frames.
    rig.Gpu([&] {
        upscaler->OnDisplayPass();
        upscaler->OnFrameStart();
    });
    ASSERT_TRUE(upscaler->display_redirect);
    Vulkan::UpscalerHooks::Target target{};
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR8G8B8A8Unorm;
    rig.Gpu([&] {
        ASSERT_TRUE(upscaler->RedirectColor(display, info, target));
        const vk::RenderingAttachmentInfo attachment{
            .imageView = target.view,
            .imageLayout = Layout::eGeneral,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{vk::ClearColorValue{
                std::array<f32, 4>{10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f}}}};
        const vk::CommandBuffer cmd = rig.scheduler->CommandBuffer();
        cmd.beginRendering(vk::RenderingInfo{.renderArea = {{0, 0}, {target.width, target.height}},
                                             .layerCount = 1,
                                             .colorAttachmentCount = 1,
                                             .pColorAttachments = &attachment});
        cmd.endRendering();
    });
    rig.Finish();
    std::ofstream{present_trigger} << "dump";
    Vulkan::TemporalUpscaler::Display shown{};
    for (int flip = 0; flip < 3; ++flip) {
        bool ok = false;
        rig.Gpu([&] { ok = upscaler->DisplayOverride(DisplayAddress, shown); });
        rig.Finish();
        ASSERT_TRUE(ok);
    }
    EXPECT_FALSE(fs::exists(present_trigger));
    std::vector<u8> cleared(W * H * 4);
    for (u32 i = 0; i < W * H; ++i) {
        cleared[i * 4 + 0] = 10;
        cleared[i * 4 + 1] = 20;
        cleared[i * 4 + 2] = 30;
        cleared[i * 4 + 3] = 40;
    }
    for (const char* name : {"f000_present_48x24_rgba.raw", "f001_present_48x24_rgba.raw"}) {
        ASSERT_TRUE(WaitForFile(d / name, W * H * 4)) << name;
        EXPECT_EQ(ReadFile(d / name), cleared) << name;
    }
    // VT_PRESENT_DUMP_COUNT=2: the third flip dumped nothing.
    rig.Finish();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(d / "f002_present_48x24_rgba.raw"));
    VtSettings::Reset();
}

} // namespace
