// The upscaler's scaled road inside a rasterizer on lavapipe (validation on), with a fixed
// render size of 24x12 and an output size of 48x24 (VT_RENDER_RES, VT_OUTPUT_RES): the UI start
// (a plain stretch, or FSR 3.1), the native UI images and their redirects, the host display
// images shown through DisplayOverride only after a frame whose UI phase ran, the mirror views
// and the UI depth copy, a UI draw through the rasterizer landing at the output size, and the
// display pass reading the UI image through texture binds reused from earlier frames.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_gpu.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_road_rig.h"
#include "video_core/capture/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace {

using RasterTest::RasterRig;
using VideoCore::ImageId;
using Layout = vk::ImageLayout;

constexpr u32 RW = 24; // render size
constexpr u32 RH = 12;
constexpr u32 OW = 48; // output size
constexpr u32 OH = 24;
constexpr u64 DisplayAddress = 0x700000;
constexpr u64 UiTrigger = 0x34e8a281;

struct Scaled {
    RasterRig rig;
    Vulkan::TemporalUpscaler* upscaler = nullptr;
    Vulkan::CameraMotion* camera = nullptr;
    ImageId scene8{};  ///< the game's 8-bit picture at the render size (the UI's target)
    ImageId depth{};   ///< the G-buffer depth
    ImageId display{}; ///< a video-out buffer

    explicit Scaled(u32 upscaler_setting, vk::Format depth_format = vk::Format::eD32Sfloat)
        : rig{UpscalerRoadTest::UpscalerRigOptions()} {
        VtSettings::Reset();
        VtSettings::Get().upscaler.store(upscaler_setting);
        VtSettings::Get().sharpen.store(false);
        VtSettings::Get().jitter.store(false);
        upscaler = dynamic_cast<Vulkan::TemporalUpscaler*>(rig.Raster().GetUpscaler());
        camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
        scene8 = MakeImage(vk::Format::eR8G8B8A8Unorm, 0x100000, RW, RH, false);
        depth = MakeImage(depth_format, 0x200000, RW, RH, true);
        display = MakeImage(vk::Format::eR8G8B8A8Unorm, DisplayAddress, RW, RH, false);
        Vulkan::FrameCapture::AddDisplayBuffer(DisplayAddress);
    }
    ~Scaled() {
        VtSettings::Reset();
    }

    ImageId MakeImage(vk::Format format, u64 address, u32 w, u32 h, bool is_depth) {
        return UpscalerRoadTest::MakeTarget(rig, format, address, w, h, is_depth);
    }

    void Upload(ImageId id, const void* bytes, u64 size, vk::ImageAspectFlags aspect) {
        UpscalerRoadTest::UploadTarget(rig, id, bytes, size, aspect);
    }

    /// A level-0 copy of an image that sits in the General layout.
    std::vector<u8> Read(vk::Image image, u32 w, u32 h, u32 bytes_per_pixel,
                         vk::ImageAspectFlags aspect) {
        return UpscalerRoadTest::ReadGeneral(rig, image, w, h, bytes_per_pixel, aspect);
    }

    static Vulkan::CameraHooks::CameraState StaticCamera() {
        Vulkan::CameraHooks::CameraState s;
        s.view = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        s.inverse_view = s.view;
        s.projection = {1.2f, 2.1f, 1.0f, -0.1f};
        s.valid = true;
        return s;
    }

    void FrameBoundary() {
        rig.Gpu([&] {
            upscaler->OnDisplayPass();
            upscaler->OnFrameStart();
            camera->OnDisplayPass(display);
        });
    }

    /// The scene's hooks: the G-buffer pass, then the 8-bit picture.
    void SceneDraws() {
        rig.Gpu([&] {
            camera->OnGBufferPass(depth);
            camera->scene_size = {RW, RH};
            camera->previous = camera->current.valid ? camera->current : StaticCamera();
            camera->current = StaticCamera();
            upscaler->OnColorTarget(scene8);
        });
    }

    void UiStart(ImageId ui_depth) {
        rig.Gpu([&] { upscaler->OnDraw(UiTrigger, scene8, ui_depth, false); });
        rig.Finish();
    }
};

/// An 8-bit picture whose left half is one colour and right half another.
std::vector<u8> TwoHalves() {
    std::vector<u8> bytes(RW * RH * 4);
    for (u32 y = 0; y < RH; ++y) {
        for (u32 x = 0; x < RW; ++x) {
            u8* p = &bytes[(y * RW + x) * 4];
            const bool left = x < RW / 2;
            p[0] = left ? 200 : 20;
            p[1] = left ? 40 : 180;
            p[2] = 90;
            p[3] = 255;
        }
    }
    return bytes;
}

TEST(UpscalerScaled, UiOnlyStretchesTheFrameAndTheDisplayCopyGoesToAHostImage) {
    Scaled road{0}; // upscaler off: the UI path after a plain stretch
    ASSERT_NE(road.upscaler, nullptr);
    ASSERT_TRUE(road.upscaler->fixed_render_size);
    ASSERT_EQ(road.upscaler->output_width, OW);
    const std::vector<u8> picture = TwoHalves();
    road.Upload(road.scene8, picture.data(), picture.size(), vk::ImageAspectFlagBits::eColor);

    road.FrameBoundary();
    road.SceneDraws();
    road.UiStart(VideoCore::NullImageId);
    ASSERT_TRUE(road.upscaler->ui_active);
    EXPECT_TRUE(road.upscaler->scene_done);
    // Without a depth target the UI depth is D32_SFLOAT_S8_UINT.
    EXPECT_EQ(road.upscaler->ui_depth_format, vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(road.upscaler->ui_width, OW);

    // The UI target's passes go to the UI image at the output size.
    Vulkan::UpscalerHooks::Target target{};
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR8G8B8A8Unorm;
    bool redirected = false;
    road.rig.Gpu([&] { redirected = road.upscaler->RedirectColor(road.scene8, info, target); });
    ASSERT_TRUE(redirected);
    EXPECT_TRUE(target.scene);
    EXPECT_EQ(target.width, OW);
    EXPECT_EQ(target.height, OH);

    // The stretch: the left output half is the left colour, the right half the right one.
    const std::vector<u8> ui =
        road.Read(road.upscaler->UiImage(), OW, OH, 4, vk::ImageAspectFlagBits::eColor);
    for (u32 y = 0; y < OH; ++y) {
        for (u32 x : {0u, 10u, 37u, OW - 1}) {
            const u8* p = &ui[(y * OW + x) * 4];
            EXPECT_EQ(p[0], x < OW / 2 ? 200 : 20) << x << "," << y;
            EXPECT_EQ(p[1], x < OW / 2 ? 40 : 180) << x << "," << y;
        }
    }

    // The display pass: the game's copy into the video-out buffer goes to a host image of the
    // output size, which the presenter shows; its reads of the UI target read the UI image.
    road.FrameBoundary();
    EXPECT_TRUE(road.upscaler->display_redirect);
    road.rig.Gpu([&] { redirected = road.upscaler->RedirectColor(road.display, info, target); });
    ASSERT_TRUE(redirected);
    EXPECT_FALSE(target.scene);
    EXPECT_EQ(target.width, OW);
    vk::ImageView sampled{};
    vk::ImageView sampled_again{};
    vk::ImageView swizzled{};
    Layout layout{};
    VideoCore::ImageViewInfo bgra = info;
    bgra.mapping = vk::ComponentMapping{vk::ComponentSwizzle::eB, vk::ComponentSwizzle::eG,
                                        vk::ComponentSwizzle::eR, vk::ComponentSwizzle::eA};
    road.rig.Gpu([&] {
        road.upscaler->RedirectSampled(road.scene8, info, sampled, layout);
        road.upscaler->RedirectSampled(road.scene8, info, sampled_again, layout);
        road.upscaler->RedirectSampled(road.scene8, bgra, swizzled, layout);
    });
    road.rig.Finish();
    EXPECT_TRUE(sampled);
    EXPECT_EQ(sampled, sampled_again); // the same format and swizzle reuse one view
    EXPECT_NE(sampled, swizzled);
    EXPECT_EQ(layout, Layout::eGeneral);
    Vulkan::TemporalUpscaler::Display shown{};
    ASSERT_TRUE(road.upscaler->DisplayOverride(DisplayAddress, shown));
    EXPECT_EQ(shown.width, OW);
    EXPECT_EQ(shown.height, OH);
    EXPECT_EQ(shown.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_FALSE(road.upscaler->DisplayOverride(DisplayAddress + 0x1000, shown));

    // A frame whose UI phase did not run: the display buffer is the game's own again.
    road.FrameBoundary();
    road.FrameBoundary();
    EXPECT_FALSE(road.upscaler->display_redirect);
    road.rig.Gpu([&] { redirected = road.upscaler->RedirectColor(road.display, info, target); });
    EXPECT_FALSE(redirected);
    EXPECT_FALSE(road.upscaler->DisplayOverride(DisplayAddress, shown));
    road.rig.Finish();
}

TEST(UpscalerScaled, UiDepthIsCopiedOnlyWhenItsFormatBlitsBothWays) {
    for (const bool blit : {true, false}) {
        Scaled road{0, vk::Format::eD32SfloatS8Uint};
        road.upscaler->depth_stencil_blit = blit;
        const bool device_blits = road.upscaler->DepthBlit(vk::Format::eD32SfloatS8Uint);
        std::vector<u8> depth_bytes(RW * RH * 4);
        for (u32 i = 0; i < RW * RH; ++i) {
            const f32 v = 0.25f;
            std::memcpy(&depth_bytes[i * 4], &v, 4);
        }
        road.Upload(road.depth, depth_bytes.data(), depth_bytes.size(),
                    vk::ImageAspectFlagBits::eDepth);
        road.FrameBoundary();
        road.SceneDraws();
        road.UiStart(road.depth);
        ASSERT_TRUE(road.upscaler->ui_active);
        EXPECT_EQ(road.upscaler->ui_depth_format, vk::Format::eD32SfloatS8Uint);
        Vulkan::UpscalerHooks::Target target{};
        bool redirected = false;
        road.rig.Gpu([&] { redirected = road.upscaler->RedirectDepth(road.depth, target); });
        EXPECT_TRUE(redirected);
        EXPECT_TRUE(target.scene);
        const std::vector<u8> got =
            road.Read(road.upscaler->UiDepthImage(), OW, OH, 4, vk::ImageAspectFlagBits::eDepth);
        f32 corner = 0.0f;
        std::memcpy(&corner, got.data(), 4);
        // Cleared to 1.0 unless the blit copied the game's depth.
        EXPECT_EQ(corner, blit && device_blits ? 0.25f : 1.0f) << "blit " << blit;
    }
}

TEST(UpscalerScaled, Fsr3RebuildsTheSceneAtTheOutputSizeBeforeTheUi) {
    Scaled road{1};
    if (!road.upscaler->enabled) {
        GTEST_SKIP() << "no FSR 3.1 on this device";
    }
    const std::vector<u8> picture = TwoHalves();
    road.Upload(road.scene8, picture.data(), picture.size(), vk::ImageAspectFlagBits::eColor);
    const std::vector<f32> depth_values(RW * RH, 0.98f);
    road.Upload(road.depth, depth_values.data(), depth_values.size() * 4,
                vk::ImageAspectFlagBits::eDepth);
    road.FrameBoundary();
    road.SceneDraws();
    road.UiStart(road.depth);
    ASSERT_FALSE(road.upscaler->failed);
    ASSERT_TRUE(road.upscaler->ui_active);
    EXPECT_TRUE(road.upscaler->upscaled_this_frame);
    EXPECT_EQ(road.upscaler->ui_target, road.scene8);
    // The reconstruction keeps the two halves apart at the output size.
    const std::vector<u8> ui =
        road.Read(road.upscaler->UiImage(), OW, OH, 4, vk::ImageAspectFlagBits::eColor);
    const u8* left = &ui[(OH / 2 * OW + 2) * 4];
    const u8* right = &ui[(OH / 2 * OW + OW - 3) * 4];
    EXPECT_NEAR(left[0], 200, 3);
    EXPECT_NEAR(right[0], 20, 3);
    EXPECT_NEAR(right[1], 180, 3);
}

// Sharpness above 1 sharpens FSR 3.1's 8-bit result further with the 8-bit pipeline: the UI
// image equals the reference sharpening of the picture rebuilt at sharpness 1 by the excess.
TEST(UpscalerScaled, Fsr3ExtraSharpensTheEightBitResultAsTheReferenceDoes) {
    // Smooth waves: RCAS leaves hard two-level steps alone, it sharpens slopes.
    std::vector<u8> picture(RW * RH * 4);
    for (u32 y = 0; y < RH; ++y) {
        for (u32 x = 0; x < RW; ++x) {
            u8* p = &picture[(y * RW + x) * 4];
            const f32 fx = static_cast<f32>(x);
            const f32 fy = static_cast<f32>(y);
            p[0] = static_cast<u8>(128 + 90 * std::sin(fx * 0.9f + fy * 0.4f));
            p[1] = static_cast<u8>(128 + 70 * std::cos(fx * 0.5f - fy * 0.8f));
            p[2] = static_cast<u8>(40 + 8 * x);
            p[3] = 255;
        }
    }
    const std::vector<f32> depth_values(RW * RH, 0.98f);
    const auto rebuild = [&](f32 sharpness) {
        Scaled road{1};
        if (!road.upscaler->enabled) {
            return std::vector<u8>{};
        }
        VtSettings::Get().sharpen.store(true);
        VtSettings::Get().sharpness.store(sharpness);
        road.Upload(road.scene8, picture.data(), picture.size(), vk::ImageAspectFlagBits::eColor);
        road.Upload(road.depth, depth_values.data(), depth_values.size() * 4,
                    vk::ImageAspectFlagBits::eDepth);
        road.FrameBoundary();
        road.SceneDraws();
        road.UiStart(road.depth);
        EXPECT_FALSE(road.upscaler->failed);
        EXPECT_TRUE(road.upscaler->upscaled_this_frame);
        return road.Read(road.upscaler->UiImage(), OW, OH, 4, vk::ImageAspectFlagBits::eColor);
    };
    const std::vector<u8> plain = rebuild(1.0f);
    if (plain.empty()) {
        GTEST_SKIP() << "no FSR 3.1 on this device";
    }
    const std::vector<u8> sharper = rebuild(1.6f);
    ASSERT_EQ(sharper.size(), plain.size());
    std::vector<f32> input(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        input[i] = plain[i] / 255.0f;
    }
    UpscalerTest::RefInput in;
    in.Put(OW).Put(OH).Put(0.6f).Floats(input);
    const std::vector<f32> want = UpscalerTest::Reference("sharpen", in, OW * OH * 4);
    u32 off = 0;
    u32 changed = 0;
    for (u32 i = 0; i < OW * OH; ++i) {
        for (u32 c = 0; c < 3; ++c) {
            const f32 got = sharper[i * 4 + c] / 255.0f;
            off += std::abs(got - std::clamp(want[i * 4 + c], 0.0f, 1.0f)) > 1.01f / 255 ? 1 : 0;
            changed += sharper[i * 4 + c] != plain[i * 4 + c] ? 1 : 0;
        }
    }
    EXPECT_EQ(off, 0u);
    EXPECT_GT(changed, 20u) << "sharpness above 1 changed the picture";
}

} // namespace

namespace {

// TAA reads its inputs at output pixels: with a render size below the output size it refuses
// (the FSR 3.1 rule), marks the configuration failed, and the UI path runs after a stretch.
TEST(UpscalerScaled, TaaRefusesAReducedRenderSize) {
    Scaled road{4};
    if (!road.upscaler->enabled) {
        GTEST_SKIP() << "no upscaler on this device";
    }
    const std::vector<f32> depth_values(RW * RH, 0.98f);
    road.Upload(road.depth, depth_values.data(), depth_values.size() * 4,
                vk::ImageAspectFlagBits::eDepth);
    testing::internal::CaptureStdout();
    road.FrameBoundary();
    road.SceneDraws();
    road.UiStart(road.depth);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TAA: remove VT_RENDER_RES to use native-resolution TAA\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(road.upscaler->failed);
    EXPECT_TRUE(road.upscaler->ui_active);
    EXPECT_FALSE(road.upscaler->upscaled_this_frame);
    EXPECT_TRUE(road.upscaler->history_reset);
}

} // namespace

#include "solid_frag_spv.h"
#include "solid_vert_spv.h"

namespace {

// A UI draw through the rasterizer after the UI start: its pass is redirected into the UI image
// at the output size and its viewport scaled with it, so a line half a render pixel high lands
// as exactly one sharp output row (a stretch of the render-size picture would smear it over two).
TEST(UpscalerScaled, UiDrawsLandAtTheOutputSizeOneRowSharp) {
    Scaled road{0};
    constexpr VAddr kUiTarget = 0x10000000;
    Vulkan::GraphicsPipeline* pipeline = nullptr;
    road.rig.Gpu([&] {
        RasterTest::FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
        g.vs_info.pgm_hash = 0xA1;
        g.fs_info.pgm_hash = 0xA2;
        g.fs_info.mrt_mask = 1;
        g.key = RasterTest::FakePipelines::SimpleKey(0xA1, 0xA2);
        pipeline = road.rig.pipelines.AddGraphics(g, 0x100);
        road.rig.Regs()[RasterTest::FakePipelines::PsProgramLo] = 0x100;
        road.rig.Regs()[RasterTest::R::PaSuLineCntl] = 8;
        road.rig.SetColorTarget(0, kUiTarget, RW, RH);
    });
    road.FrameBoundary();
    road.SceneDraws();
    u32 width = 0;
    u32 height = 0;
    road.rig.Gpu([&] {
        Vulkan::Rasterizer& raster = road.rig.Raster();
        road.rig.SetViewport(0, 0.0f, 6.0f, static_cast<f32>(RW), 0.5f);
        road.rig.SetScissors(RW, RH);
        raster.PrepareRenderState(pipeline);
        const ImageId id = raster.ColorSlots()[0].id;
        // The UI start at this draw (as the rasterizer's draw hook calls it).
        road.upscaler->OnDraw(UiTrigger, id, VideoCore::NullImageId, false);
        const Vulkan::RenderState state = raster.BeginRendering(pipeline);
        width = state.width;
        height = state.height;
        raster.UpdateDynamicState(pipeline, false);
        road.rig.runtime->FlushBarriers();
        road.rig.scheduler->BeginRendering(state);
        road.rig.scheduler->Record([handle = pipeline->Handle()](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            cmdbuf.setVertexInputEXT({}, {});
            cmdbuf.draw(3, 1, 0, 0);
        });
        road.rig.scheduler->EndRendering();
        raster.ResetBindings(false);
    });
    road.rig.Finish();
    ASSERT_TRUE(road.upscaler->ui_active);
    EXPECT_EQ(width, OW);
    EXPECT_EQ(height, OH);
    const std::vector<u8> ui =
        road.Read(road.upscaler->UiImage(), OW, OH, 4, vk::ImageAspectFlagBits::eColor);
    for (u32 y = 0; y < OH; ++y) {
        for (u32 x : {0u, 17u, OW - 1}) {
            const u8* p = &ui[(y * OW + x) * 4];
            if (y == 12) {
                EXPECT_EQ(p[0], 51) << x << "," << y;
                EXPECT_EQ(p[1], 102) << x << "," << y;
                EXPECT_EQ(p[2], 153) << x << "," << y;
            } else {
                EXPECT_EQ(p[0] + p[1] + p[2], 0) << x << "," << y;
            }
        }
    }
}

} // namespace

namespace {

// The display pass samples the UI target, which the upscaler replaces by the UI image. The
// rasterizer reuses a stage's whole texture binding from an earlier draw with the same prepared
// descriptors; that reuse never asks the upscaler, so while the replacement is wanted the bind
// must go the full way (else the frame shows the stretched scene without its UI). Where nothing
// is replaced the reuse still works.
TEST(UpscalerScaled, ReusedTextureBindsOfTheDisplayPassStillReadTheUiImage) {
    Scaled road{0};
    constexpr u32 kSelect = 0x180;
    // The 8-bit picture as a texture: 24x12 8_8_8_8 unorm, linear aligned, 2D.
    const u32 words[8] = {0x100000u >> 8,
                          0xAu << 20,
                          (RW - 1) | ((RH - 1) << 14),
                          4u | (5u << 3) | (6u << 6) | (7u << 9) | (8u << 20) | (9u << 28),
                          (RW - 1) << 13,
                          0,
                          0,
                          0};
    AmdGpu::Image sharp{};
    std::memcpy(static_cast<void*>(&sharp), words, sizeof(words));
    const u64 image_hash = 0x5ca1ed;
    Vulkan::GraphicsPipeline* pipeline = nullptr;
    road.rig.Gpu([&] {
        RasterTest::FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
        g.vs_info.pgm_hash = 0xB1;
        g.fs_info.pgm_hash = 0xB2;
        g.fs_info.mrt_mask = 1;
        Shader::ImageResource image{};
        std::memcpy(image.inline_words, words, sizeof(words));
        g.fs_info.AddImage(image);
        g.key = RasterTest::FakePipelines::SimpleKey(0xB1, 0xB2);
        pipeline = road.rig.pipelines.AddGraphics(g, kSelect);
    });
    Vulkan::PreparedDraw prepared{};
    prepared.num_stages = 1;
    prepared.stages[0] =
        Vulkan::PreparedStage{.program = road.rig.pipelines.FragmentProgram(kSelect),
                              .shader_hash = 0xB2,
                              .stage = 0,
                              .base_address = 0,
                              .user_data = nullptr,
                              .num_user_data = 0,
                              .images = &sharp,
                              .image_hashes = &image_hash,
                              .samplers = nullptr,
                              .buffers = nullptr,
                              .num_images = 1,
                              .num_samplers = 0,
                              .num_buffers = 0};
    // The display pass's bind: the sampled view it writes.
    const auto display_pass = [&] {
        vk::ImageView view{};
        road.rig.Gpu([&] {
            Vulkan::Rasterizer& raster = road.rig.Raster();
            raster.SetPreparedForTesting(&prepared);
            EXPECT_TRUE(raster.BindResources(pipeline));
            for (const vk::WriteDescriptorSet& write : raster.Writes()) {
                if (write.descriptorType == vk::DescriptorType::eSampledImage) {
                    view = write.pImageInfo->imageView;
                }
            }
            raster.SetPreparedForTesting(nullptr);
            raster.ResetBindings(false);
        });
        road.rig.Finish();
        return view;
    };
    const auto frame_with_ui = [&] {
        road.FrameBoundary();
        road.SceneDraws();
        road.UiStart(VideoCore::NullImageId);
        ASSERT_TRUE(road.upscaler->ui_active);
        road.FrameBoundary();
        ASSERT_TRUE(road.upscaler->display_redirect);
    };

    frame_with_ui();
    const vk::ImageView first = display_pass();
    ASSERT_TRUE(first);
    EXPECT_TRUE(road.upscaler->RedirectsSampled(road.scene8));
    EXPECT_FALSE(road.upscaler->RedirectsSampled(road.display));

    // The next frame's display pass: the same prepared descriptors, the UI image again.
    frame_with_ui();
    const vk::ImageView second = display_pass();
    EXPECT_EQ(second, first);

    // A frame without a UI phase: the game's own picture, through the reused binding.
    road.FrameBoundary();
    road.FrameBoundary();
    ASSERT_FALSE(road.upscaler->display_redirect);
    EXPECT_FALSE(road.upscaler->RedirectsSampled(road.scene8));
    const u64 hits = road.rig.Raster().TextureSetHits();
    const vk::ImageView own = display_pass();
    EXPECT_TRUE(own);
    EXPECT_NE(own, first);
    EXPECT_EQ(road.rig.Raster().TextureSetHits(), hits + 1);
}

} // namespace
