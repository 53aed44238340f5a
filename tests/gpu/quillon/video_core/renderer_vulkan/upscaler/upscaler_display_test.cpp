// Display mode on lavapipe (validation on) with DLSS through the real wrapper and bridge over the
// fake NGX, whose evaluation is a scaled blit: the program runs from a folder that holds the
// bridge, the fake and a stand-in runtime file, and is built with the test-only NVIDIA vendor
// stand-in. VT_DISPLAY_UPSCALE=48x24: the 24x12 tonemapped frame is rebuilt at 48x24 at the frame
// boundary, and the game's later reads of it sample the reconstruction.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_road_rig.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace {

using RasterTest::RasterRig;
using VideoCore::ImageId;
using Layout = vk::ImageLayout;

constexpr u32 RW = 24;
constexpr u32 RH = 12;
constexpr u32 OW = 48;
constexpr u32 OH = 24;

ImageId MakeImage(RasterRig& rig, vk::Format format, u64 address, bool is_depth) {
    return UpscalerRoadTest::MakeTarget(rig, format, address, RW, RH, is_depth);
}

void Upload(RasterRig& rig, ImageId id, const void* bytes, u64 size, vk::ImageAspectFlags aspect) {
    UpscalerRoadTest::UploadTarget(rig, id, bytes, size, aspect);
}

Vulkan::CameraHooks::CameraState StaticCamera() {
    Vulkan::CameraHooks::CameraState s;
    s.view = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    s.inverse_view = s.view;
    s.projection = {1.2f, 2.1f, 1.0f, -0.1f};
    s.valid = true;
    return s;
}

TEST(UpscalerDisplay, DlssRebuildsTheTonemappedFrameThroughTheFake) {
    VtSettings::Reset();
    VtSettings::Get().upscaler.store(5);
    VtSettings::Get().sharpen.store(false);
    VtSettings::Get().jitter.store(false);
    testing::internal::CaptureStdout();
    RasterRig rig{UpscalerRoadTest::UpscalerRigOptions()};
    auto* upscaler = dynamic_cast<Vulkan::TemporalUpscaler*>(rig.Raster().GetUpscaler());
    auto* camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
    ASSERT_NE(upscaler, nullptr);
    ASSERT_TRUE(upscaler->display_mode);
    ASSERT_NE(Vulkan::Dlss::Get(), nullptr);
    ASSERT_TRUE(Vulkan::Dlss::Get()->Available());
    VtSettings::Get().upscaler.store(5); // the settings fall back without DLSS support
    ASSERT_TRUE(upscaler->UseDlss());

    const ImageId tonemapped = MakeImage(rig, vk::Format::eR8G8B8A8Unorm, 0x100000, false);
    const ImageId depth = MakeImage(rig, vk::Format::eD32Sfloat, 0x200000, true);
    std::vector<u8> picture(RW * RH * 4);
    for (u32 i = 0; i < RW * RH; ++i) {
        const bool left = (i % RW) < RW / 2;
        picture[i * 4 + 0] = left ? 250 : 10;
        picture[i * 4 + 1] = 60;
        picture[i * 4 + 2] = left ? 0 : 200;
        picture[i * 4 + 3] = 255;
    }
    Upload(rig, tonemapped, picture.data(), picture.size(), vk::ImageAspectFlagBits::eColor);
    const std::vector<f32> depth_values(RW * RH, 0.98f);
    Upload(rig, depth, depth_values.data(), depth_values.size() * 4,
           vk::ImageAspectFlagBits::eDepth);

    auto boundary = [&] {
        rig.Gpu([&] {
            upscaler->OnDisplayPass();
            camera->OnDisplayPass(VideoCore::NullImageId);
            upscaler->OnFrameStart();
        });
    };
    auto scene = [&] {
        rig.Gpu([&] {
            camera->OnGBufferPass(depth);
            camera->previous = StaticCamera();
            camera->current = StaticCamera();
            upscaler->OnPostTarget(Vulkan::TemporalUpscaler::PostSceneHash, tonemapped);
        });
    };
    boundary();
    scene();
    EXPECT_FALSE(upscaler->display_ready);
    boundary();
    rig.Finish();
    ASSERT_TRUE(upscaler->display_ready);
    // The frame start after the reconstruction keeps the history.
    EXPECT_FALSE(upscaler->history_reset);
    EXPECT_EQ(upscaler->render_width, RW);

    // Later reads of the tonemapped frame sample the reconstruction.
    vk::ImageView view{};
    Layout layout{};
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR8G8B8A8Unorm;
    rig.Gpu([&] { upscaler->RedirectSampled(tonemapped, info, view, layout); });
    EXPECT_TRUE(view);
    EXPECT_EQ(layout, Layout::eGeneral);

    RasterTest::Readback readback{rig.instance, u64{OW} * OH * 4};
    rig.Gpu([&] {
        UpscalerRoadTest::RecordGeneralReadback(rig.scheduler->CommandBuffer(),
                                                upscaler->DisplayModeImage(), OW, OH,
                                                vk::ImageAspectFlagBits::eColor, readback.buffer);
    });
    rig.Finish();
    const u8* left = readback.Data() + (OH / 2 * OW + 1) * 4;
    const u8* right = readback.Data() + (OH / 2 * OW + OW - 2) * 4;
    EXPECT_NEAR(left[0], 250, 2);
    EXPECT_NEAR(left[2], 0, 2);
    EXPECT_NEAR(right[0], 10, 2);
    EXPECT_NEAR(right[2], 200, 2);

    // A second post-processing draw in the frame: reads go back to the game's image.
    rig.Gpu([&] {
        upscaler->OnPostTarget(Vulkan::TemporalUpscaler::PostSceneHash, tonemapped);
        vk::ImageView other{};
        upscaler->RedirectSampled(tonemapped, info, other, layout);
        EXPECT_FALSE(other);
    });
    rig.Finish();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DLSS: ready\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DLSS: DLSS 24x12 -> 48x24, quality 3, preset "), std::string::npos) << out;
    auto blits = reinterpret_cast<u32 (*)()>(
        dlsym(dlopen((Vulkan::Dlss::ExecutableDirectory() + "/libnvsdk_ngx.so").c_str(),
                     RTLD_NOW | RTLD_NOLOAD),
              "FakeNgxBlits"));
    ASSERT_NE(blits, nullptr);
    EXPECT_EQ(blits(), 1u);
    VtSettings::Reset();
}

} // namespace
