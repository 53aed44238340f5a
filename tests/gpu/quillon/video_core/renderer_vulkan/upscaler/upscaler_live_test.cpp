// The upscaler on the live-preset road inside a rasterizer on lavapipe (validation on), with the
// host's scene targets over a native scene of 64x32 (VT_SCENE_RES, VT_LIVE_PRESETS): at a preset
// above 0 the scene is rasterised into the reduced proxies, and FSR 3.1 rebuilds it at the native
// size from them; its resources are made once for the size pair and its history accumulates
// over a moving, jittered scene. The reactive mask from a blended draw against the numpy
// reference (reduced and native) and its hand-over to the upscale, FXAA reached by a draw
// through the rasterizer, the images of FXAA and of the extra sharpening replaced within one
// submission, and the hair masks of frame generation and of the reduced upscale.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_gpu.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_road_rig.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace {

using Layout = vk::ImageLayout;
using UpscalerRoadTest::SettingsScope;
using UpscalerRoadTest::ToHalf;
using VideoCore::ImageId;

constexpr u32 W = 64; // the native scene (VT_SCENE_RES)
constexpr u32 H = 32;

/// Native pixels the scene moves left by each frame (from the camera's motion below).
constexpr f32 kShift = 0.75f;
/// The camera's step along x per frame: with depth 0.98 (view depth 5) and an x scale of 1.2, a
/// step s moves the picture by s * 1.2 / 5 / 2 of its width.
constexpr f32 kStep = kShift / (0.12f * static_cast<f32>(W));

std::vector<u16> Halves(const std::vector<f32>& rgba) {
    std::vector<u16> out(rgba.size());
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        out[i] = ToHalf(rgba[i]);
    }
    return out;
}

/// Records a copy of a staging buffer into a whole colour image of w x h, which is in layout
/// `before` and is left in `after` for any later use.
void RecordCopyInto(vk::CommandBuffer cmd, vk::Buffer staging, vk::Image image, u32 w, u32 h,
                    Layout before, Layout after) {
    const auto barrier = [&](Layout from, Layout to, vk::PipelineStageFlags2 src,
                             vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst,
                             vk::AccessFlags2 dst_access) {
        const vk::ImageMemoryBarrier2 b{
            .srcStageMask = src,
            .srcAccessMask = src_access,
            .dstStageMask = dst,
            .dstAccessMask = dst_access,
            .oldLayout = from,
            .newLayout = to,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    };
    barrier(before, Layout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eCopy,
            vk::AccessFlagBits2::eTransferWrite);
    cmd.copyBufferToImage(
        staging, image, Layout::eTransferDstOptimal,
        vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                            .imageExtent = {w, h, 1}});
    barrier(Layout::eTransferDstOptimal, after, vk::PipelineStageFlagBits2::eCopy,
            vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
}

/// A rasterizer with the host's motion, scene targets and upscaler; one scene colour, its
/// G-buffer depth and a display buffer, all of the native size.
struct Live {
    RasterTest::RasterRig rig;
    Vulkan::TemporalUpscaler* upscaler = nullptr;
    Vulkan::CameraMotion* camera = nullptr;
    Vulkan::ObjectMotionHooks* objects = nullptr;
    Vulkan::RasterSceneTargets* scene = nullptr;
    ImageId color{};
    ImageId depth{};
    ImageId display{};
    u32 frame = 0;

    static RasterTest::RigOptions Options() {
        RasterTest::RigOptions o = UpscalerRoadTest::UpscalerRigOptions();
        o.host_scene_targets = true;
        return o;
    }

    Live() : rig{Options()} {
        upscaler = dynamic_cast<Vulkan::TemporalUpscaler*>(rig.Raster().GetUpscaler());
        camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
        objects = rig.Raster().GetObjectMotion();
        scene = rig.Raster().GetSceneTargets();
        color = UpscalerRoadTest::MakeTarget(rig, vk::Format::eR16G16B16A16Sfloat, 0x100000, W, H,
                                             false);
        depth = UpscalerRoadTest::MakeTarget(rig, vk::Format::eD32Sfloat, 0x200000, W, H, true);
        display =
            UpscalerRoadTest::MakeTarget(rig, vk::Format::eR8G8B8A8Unorm, 0x300000, W, H, false);
        const std::vector<f32> flat(W * H, 0.98f);
        Upload(depth, flat.data(), flat.size() * 4, vk::ImageAspectFlagBits::eDepth);
    }

    /// Uploads into the native image through the runtime (a write: its proxies are dropped).
    void Upload(ImageId id, const void* bytes, u64 size, vk::ImageAspectFlags aspect) {
        UpscalerRoadTest::UploadTarget(rig, id, bytes, size, aspect);
    }

    bool Reduced() {
        return scene->Reduced();
    }

    /// A draw of the scene colour (w x h rgba): into its proxy while the scene is reduced, as
    /// the rasterizer renders it, else into the image itself.
    void Draw(const std::vector<f32>& rgba) {
        if (!Reduced()) {
            const std::vector<u16> halves = Halves(rgba);
            Upload(color, halves.data(), halves.size() * 2, vk::ImageAspectFlagBits::eColor);
            return;
        }
        const vk::Extent2D size = scene->SceneSize();
        const std::vector<u16> halves = Halves(rgba);
        ASSERT_EQ(halves.size(), size.width * size.height * 4u);
        VkTest::HostBuffer staging{rig.instance, halves.size() * 2};
        std::memcpy(staging.Data(), halves.data(), halves.size() * 2);
        rig.Gpu([&] {
            VideoCore::ImageViewInfo info{};
            info.format = vk::Format::eR16G16B16A16Sfloat;
            const auto proxy = scene->Attachment(color, info);
            ASSERT_EQ(proxy.layout, Layout::eColorAttachmentOptimal);
            rig.scheduler->EndRendering();
            RecordCopyInto(rig.scheduler->CommandBuffer(), staging.buffer, proxy.image, size.width,
                           size.height, Layout::eColorAttachmentOptimal,
                           Layout::eColorAttachmentOptimal);
        });
        rig.Finish();
    }

    /// The camera of frame n: static projection, moving along x by kStep a frame.
    static Vulkan::CameraHooks::CameraState Camera(u32 n) {
        Vulkan::CameraHooks::CameraState s;
        const f32 t = -static_cast<f32>(n) * kStep;
        s.view = {{{1, 0, 0, t}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        s.inverse_view = {{{1, 0, 0, -t}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        s.projection = {1.2f, 2.1f, 1.0f, -0.1f};
        s.valid = true;
        return s;
    }

    /// The frame boundary in the rasterizer's order; true where the upscaler saw a change.
    bool FrameBoundary() {
        return UpscalerRoadTest::FrameBoundary(rig, upscaler, camera, objects, display);
    }

    /// The G-buffer pass (the camera of this frame) and the scene colour's first draw.
    void SceneStart(const std::vector<f32>& opaque) {
        rig.Gpu([&] {
            camera->OnGBufferPass(depth);
            camera->previous = frame == 0 ? Camera(0) : Camera(frame - 1);
            camera->current = Camera(frame);
            upscaler->OnColorTarget(color);
            upscaler->OnSceneColor(color);
        });
        Draw(opaque);
    }

    /// A blended draw over the scene colour (the opaque scene is copied first), then the
    /// composite that records the mask.
    void Blended(const std::vector<f32>& after) {
        rig.Gpu([&] { upscaler->OnBlendedSceneDraw(); });
        Draw(after);
        rig.Gpu([&] { upscaler->OnSceneComposite(); });
        rig.Finish();
    }

    void ScenePoint() {
        rig.Gpu([&] { upscaler->OnDispatch(upscaler->upscale_before_cs); });
        rig.Finish();
        ++frame;
    }

    /// The native scene colour (rgba floats).
    std::vector<f32> ReadScene() {
        VideoCore::Image& image = rig.textures->GetImage(color);
        RasterTest::Readback readback{rig.instance, u64{W} * H * 8};
        rig.Gpu([&] {
            rig.runtime->Transit(image, Layout::eTransferSrcOptimal,
                                 vk::PipelineStageFlagBits2::eCopy,
                                 vk::AccessFlagBits2::eTransferRead);
            rig.runtime->FlushBarriers();
            RasterTest::RecordImageReadback(rig.scheduler->CommandBuffer(), image,
                                            Layout::eTransferSrcOptimal, readback);
        });
        rig.Finish();
        std::vector<u8> bytes(readback.Data(), readback.Data() + readback.size);
        return PassTest::HalvesToFloats(bytes);
    }

    /// An image in the General layout, read back (w x h texels of `bytes` each).
    std::vector<u8> ReadGeneral(vk::Image image, u32 w, u32 h, u32 bytes) {
        return UpscalerRoadTest::ReadGeneral(rig, image, w, h, bytes,
                                             vk::ImageAspectFlagBits::eColor);
    }
};

/// The scene at a continuous native position: slanted stripes about 4.4 pixels apart and rings,
/// in [0.05, 1].
f32 Pattern(f32 x, f32 y, u32 c) {
    const f32 stripe = 0.55f + 0.45f * std::sin((x * 0.93f + y * 0.37f) * 1.45f);
    const f32 dx = x - 40.0f;
    const f32 dy = y - 16.0f;
    const f32 ring = 0.5f + 0.45f * std::cos(std::sqrt(dx * dx + dy * dy) * 1.3f);
    return c == 0 ? stripe : c == 1 ? ring : 0.5f * (stripe + ring);
}

/// Frame n of the moving scene rendered at w x h: pixel p holds the scene at p + 0.5 - jitter
/// (in render pixels) of the picture moved left by n * kShift native pixels; alpha 1.
std::vector<f32> Render(u32 n, u32 w, u32 h, std::array<f32, 2> jitter) {
    std::vector<f32> out(w * h * 4);
    const f32 sx = static_cast<f32>(W) / static_cast<f32>(w);
    const f32 sy = static_cast<f32>(H) / static_cast<f32>(h);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const f32 px = (static_cast<f32>(x) + 0.5f - jitter[0]) * sx + kShift * n;
            const f32 py = (static_cast<f32>(y) + 0.5f - jitter[1]) * sy;
            for (u32 c = 0; c < 3; ++c) {
                out[(y * w + x) * 4 + c] = Pattern(px, py, c);
            }
            out[(y * w + x) * 4 + 3] = 1.0f;
        }
    }
    return out;
}

/// PSNR of the rgb channels inside a border of `margin` pixels (edges see off-screen history).
f64 Psnr(const std::vector<f32>& got, const std::vector<f32>& want, u32 margin) {
    f64 sum = 0.0;
    u32 n = 0;
    for (u32 y = margin; y < H - margin; ++y) {
        for (u32 x = margin; x < W - margin; ++x) {
            for (u32 c = 0; c < 3; ++c) {
                const f64 d = static_cast<f64>(got[(y * W + x) * 4 + c]) -
                              static_cast<f64>(want[(y * W + x) * 4 + c]);
                sum += d * d;
                ++n;
            }
        }
    }
    return 10.0 * std::log10(1.0 / std::max(sum / n, 1e-12));
}

TEST(UpscalerLive, Fsr3RebuildsTheReducedSceneFromItsProxiesWithResourcesMadeOnce) {
    SettingsScope settings_scope{1};
    auto& settings = VtSettings::Get();
    settings.preset.store(3); // scale 2: 32x16 of 64x32
    settings.reactive.store(true);
    Live live;
    ASSERT_NE(live.upscaler, nullptr);
    if (!live.upscaler->enabled) {
        GTEST_SKIP() << "no FSR 3.1 on this device";
    }
    testing::internal::CaptureStdout();
    constexpr u32 kFrames = 32;
    u32 rw = 0;
    u32 rh = 0;
    for (u32 n = 0; n < kFrames; ++n) {
        live.FrameBoundary();
        ASSERT_TRUE(live.Reduced()) << n;
        rw = live.scene->SceneSize().width;
        rh = live.scene->SceneSize().height;
        ASSERT_EQ(rw, 32u);
        ASSERT_EQ(rh, 16u);
        if (n > 0) {
            // The last frame was upscaled and nothing changed: the history is kept.
            ASSERT_FALSE(live.upscaler->history_reset) << n;
        }
        const std::vector<f32> picture = Render(n, rw, rh, live.upscaler->jitter);
        live.SceneStart(picture);
        // A blended draw that changes nothing: the mask is recorded (all zero) every frame.
        live.Blended(picture);
        ASSERT_TRUE(live.upscaler->reactive_recorded) << n;
        live.ScenePoint();
        ASSERT_FALSE(live.upscaler->failed) << n;
        ASSERT_TRUE(live.upscaler->upscaled_this_frame) << n;
        ASSERT_FALSE(live.upscaler->history_reset) << n;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // One build for the size pair: one GPU wait, one FSR 3.1 context, the phase count of a
    // scale of 2.
    EXPECT_EQ(live.upscaler->resource_builds, 1u);
    std::size_t contexts = 0;
    for (std::size_t at = out.find("Upscaler: FSR 3 context"); at != std::string::npos;
         at = out.find("Upscaler: FSR 3 context", at + 1)) {
        ++contexts;
    }
    EXPECT_EQ(contexts, 1u) << out;
    EXPECT_NE(out.find("Upscaler: FSR 3 context 32x16 -> 64x32 (HDR scene color)"),
              std::string::npos)
        << out;
    EXPECT_EQ(live.upscaler->frame_index, kFrames);
    EXPECT_EQ(VtSettings::Get().render_width.load(), 32);

    const std::vector<f32> got = live.ReadScene();
    const u32 last = kFrames - 1;
    const std::vector<f32> native = Render(last, W, H, {0.0f, 0.0f});
    const std::vector<f32> stretch =
        UpscalerRoadTest::Stretch(Render(last, rw, rh, {0.0f, 0.0f}), rw, rh, W, H);
    for (u32 i = 3; i < W * H * 4; i += 4) {
        ASSERT_EQ(got[i], 1.0f) << "alpha of pixel " << i / 4;
    }
    const f64 fsr = Psnr(got, native, 2);
    const f64 bilinear = Psnr(stretch, native, 2);
    std::printf("PSNR against the native render: FSR 3.1 from the reduced scene %.2f dB, bilinear "
                "stretch %.2f dB\n",
                fsr, bilinear);
    EXPECT_GT(fsr, bilinear + 3.0);
}

/// The reactive mask of a frame: an opaque scene, a blended draw that changes some pixels, the
/// mask against the numpy reference, and the upscale run seeing it (the merge's mask view).
void CheckReactive(u32 preset) {
    SCOPED_TRACE(preset);
    SettingsScope settings_scope{1};
    auto& settings = VtSettings::Get();
    settings.preset.store(preset);
    settings.reactive.store(true);
    settings.reactive_scale.store(2.0f);
    settings.reactive_max.store(0.9f);
    settings.reactive_threshold.store(0.13f);
    settings.debug_view.store(1);
    Live live;
    if (!live.upscaler->enabled) {
        GTEST_SKIP() << "no FSR 3.1 on this device";
    }
    live.FrameBoundary();
    ASSERT_EQ(live.Reduced(), preset != 0);
    const u32 rw = live.scene->SceneSize().width;
    const u32 rh = live.scene->SceneSize().height;
    // Values a half keeps exactly (multiples of 1/64 below 4), so that the reference sees the
    // same inputs.
    std::vector<f32> opaque(rw * rh * 4);
    std::vector<f32> after(rw * rh * 4);
    for (u32 i = 0; i < rw * rh; ++i) {
        const u32 x = i % rw;
        const u32 y = i / rw;
        for (u32 c = 0; c < 3; ++c) {
            opaque[i * 4 + c] = static_cast<f32>((x * 7 + y * 3 + c * 5) % 40) / 16.0f;
        }
        opaque[i * 4 + 3] = 1.0f;
        std::copy_n(&opaque[i * 4], 4, &after[i * 4]);
        // A blended band and a few pixels: brightened, from black, negative, slightly changed.
        if (x >= rw / 4 && x < rw / 2) {
            after[i * 4 + 0] += 1.0f;
        }
        if (y == 2) {
            for (u32 c = 0; c < 3; ++c) {
                opaque[i * 4 + c] = 0.0f;
            }
            after[i * 4 + 1] = 0.5f;
        }
        if (y == 3) {
            after[i * 4 + 2] = -1.0f;
        }
        if (y == 4) {
            after[i * 4 + 1] += 0.0625f;
        }
    }
    live.SceneStart(opaque);
    live.Blended(after);
    ASSERT_TRUE(live.upscaler->opaque_recorded);
    ASSERT_TRUE(live.upscaler->reactive_recorded);
    live.ScenePoint();
    ASSERT_TRUE(live.upscaler->upscaled_this_frame);
    EXPECT_EQ(live.upscaler->resource_builds, 1u);

    UpscalerTest::RefInput in;
    in.Put(rw).Put(rh).Put(2.0f).Put(0.9f).Put(0.13f).Floats(opaque).Floats(after);
    const std::vector<f32> want = UpscalerTest::Reference("reactive", in, rw * rh);
    const std::vector<u8> mask = live.ReadGeneral(live.upscaler->ReactiveImage(), rw, rh, 1);
    std::vector<f32> got(mask.size());
    for (std::size_t i = 0; i < mask.size(); ++i) {
        got[i] = mask[i] / 255.0f;
    }
    EXPECT_EQ(UpscalerTest::CountOff(got, want, 0.6f / 255, 0, "reactive", 1), 0u);
    EXPECT_NEAR(got[2 * rw + 1], 0.9f, 0.6f / 255); // black to green: scale 2 capped at 0.9
    EXPECT_GT(std::count_if(want.begin(), want.end(), [](f32 v) { return v == 0.0f; }), 0);

    // The run took the mask as valid: the merge's mask view paints masked pixels red.
    const std::vector<f32> shown = live.ReadScene();
    u32 red = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const f32 m = got[(y * rh / H) * rw + x * rw / W];
            const f32* p = &shown[(y * W + x) * 4];
            if (m > 0.85f) {
                EXPECT_GT(p[0], 3.0f) << x << "," << y;
                ++red;
            }
        }
    }
    EXPECT_GT(red, 0u);
}

// Frame generation beside the upscale of a reduced scene: at every scene point the capture's
// motion pass writes a hair mask at the G-buffer size and the upscale's at the render size,
// into one command buffer. Each keeps an image of its own, made once: none is replaced (and
// destroyed) under commands that still use it, which the validation layer would stop the
// program for.
TEST(UpscalerLive, FrameGenerationAndTheReducedUpscaleEachKeepTheirHairMask) {
    SettingsScope settings_scope{1};
    auto& settings = VtSettings::Get();
    settings.preset.store(3); // scale 2: 32x16 of 64x32
    settings.frame_gen.store(1);
    Live live;
    if (!live.upscaler->enabled) {
        GTEST_SKIP() << "no FSR 3.1 on this device";
    }
    Vulkan::FrameGenerator generator{live.rig.instance, *live.rig.scheduler, nullptr};
    live.upscaler->frame_generator = &generator;
    for (u32 n = 0; n < 4; ++n) {
        live.FrameBoundary();
        ASSERT_TRUE(live.Reduced()) << n;
        const vk::Extent2D size = live.scene->SceneSize();
        live.SceneStart(Render(n, size.width, size.height, live.upscaler->jitter));
        live.ScenePoint();
        ASSERT_TRUE(live.upscaler->frame_gen_captured) << n;
        ASSERT_TRUE(live.upscaler->upscaled_this_frame) << n;
    }
    EXPECT_EQ(live.upscaler->hair_image_builds, 2u);
    live.upscaler->frame_generator = nullptr;
}

TEST(UpscalerLive, ReactiveMaskOfTheReducedSceneMatchesTheReferenceAndReachesTheUpscale) {
    CheckReactive(3);
}

TEST(UpscalerLive, ReactiveMaskOfTheNativeSceneMatchesTheReferenceAndReachesTheUpscale) {
    CheckReactive(0);
}

} // namespace

#include "solid_frag_spv.h"
#include "solid_vert_spv.h"

namespace {

/// A colour target of the texture cache, read back whole (rgba8).
std::vector<u8> ReadTarget(Live& live, ImageId id) {
    VideoCore::Image& image = live.rig.textures->GetImage(id);
    RasterTest::Readback readback{live.rig.instance, u64{image.info.width} * image.info.height * 4};
    live.rig.Gpu([&] {
        live.rig.scheduler->EndRendering();
        live.rig.runtime->Transit(image, Layout::eTransferSrcOptimal,
                                  vk::PipelineStageFlagBits2::eCopy,
                                  vk::AccessFlagBits2::eTransferRead);
        live.rig.runtime->FlushBarriers();
        RasterTest::RecordImageReadback(live.rig.scheduler->CommandBuffer(), image,
                                        Layout::eTransferSrcOptimal, readback);
    });
    live.rig.Finish();
    return std::vector<u8>(readback.Data(), readback.Data() + readback.size);
}

std::vector<f32> Unorm(const std::vector<u8>& bytes) {
    std::vector<f32> out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[i] = bytes[i] / 255.0f;
    }
    return out;
}

/// Checks an 8-bit w x h picture smoothed by FXAA against the numpy FXAA of the picture before:
/// at most 1 % of the pixels off by more than 3.5/255, alpha untouched, the edges changed.
void ExpectFxaaOf(const std::vector<u8>& before, const std::vector<u8>& smoothed, u32 w, u32 h) {
    const Vulkan::UpscalerPasses::FxaaParams params{0.75f, 0.125f, 0.0312f};
    UpscalerTest::RefInput in;
    in.Put(w).Put(h).Put(params).Floats(Unorm(before));
    const std::vector<f32> want = UpscalerTest::Reference("fxaa", in, w * h * 4);
    u32 changed = 0;
    u32 far = 0;
    for (u32 i = 0; i < w * h; ++i) {
        f32 diff = 0.0f;
        for (u32 c = 0; c < 3; ++c) {
            const f32 got = smoothed[i * 4 + c] / 255.0f;
            diff = std::max(diff, std::abs(got - want[i * 4 + c]));
            changed += smoothed[i * 4 + c] != before[i * 4 + c] ? 1 : 0;
        }
        far += diff > 3.5f / 255 ? 1 : 0;
        ASSERT_EQ(smoothed[i * 4 + 3], before[i * 4 + 3]) << "alpha of pixel " << i;
    }
    EXPECT_LE(far, w * h / 100) << "pixels off the reference";
    EXPECT_GT(changed, 20u) << "the edges were smoothed";
}

// FXAA through the rasterizer: a draw whose pixel shader has the FXAA hash, with FXAA chosen,
// smooths its target in place after the draw, as the numpy FXAA of the picture drawn says.
TEST(UpscalerLive, FxaaRunsAfterTheRasterizersDrawOfItsShader) {
    SettingsScope settings_scope{1};
    constexpr u32 TW = 40;
    constexpr u32 TH = 24;
    constexpr VAddr kTarget = 0x20000000;
    std::vector<u8> picture(TW * TH * 4);
    for (u32 y = 0; y < TH; ++y) {
        for (u32 x = 0; x < TW; ++x) {
            u8* p = &picture[(y * TW + x) * 4];
            const bool bright = static_cast<f32>(x) > 0.6f * static_cast<f32>(y) + 12.0f;
            p[0] = bright ? 230 : 20;
            p[1] = bright ? 200 : 40;
            p[2] = static_cast<u8>(bright ? 60 : 110);
            p[3] = static_cast<u8>((x * 5 + y) & 0xFF);
        }
    }
    const auto draw = [&](u32 anti_aliasing) {
        VtSettings::Get().anti_aliasing.store(anti_aliasing);
        Live live;
        const ImageId target = UpscalerRoadTest::MakeTarget(live.rig, vk::Format::eR8G8B8A8Unorm,
                                                            kTarget, TW, TH, false);
        live.Upload(target, picture.data(), picture.size(), vk::ImageAspectFlagBits::eColor);
        live.rig.Gpu([&] {
            RasterTest::FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
            g.vs_info.pgm_hash = 0xF1;
            g.fs_info.pgm_hash = Vulkan::TemporalUpscaler::FxaaHash;
            g.fs_info.mrt_mask = 1;
            g.key = RasterTest::FakePipelines::SimpleKey(0xF1, 0xF2);
            live.rig.pipelines.AddGraphics(g, 0x100);
            live.rig.Regs()[RasterTest::FakePipelines::PsProgramLo] = 0x100;
            live.rig.SetColorTarget(0, kTarget, TW, TH);
            // A small square of the solid colour over the picture.
            live.rig.SetViewport(0, 4.0f, 14.0f, 6.0f, 6.0f);
            live.rig.SetScissors(TW, TH);
            live.rig.Raster().Draw(false, 0, nullptr);
            EXPECT_EQ(live.rig.Raster().ColorSlots()[0].id, target);
            live.rig.Raster().ResetBindings(false);
        });
        live.rig.Finish();
        return ReadTarget(live, target);
    };
    testing::internal::CaptureStdout();
    const std::vector<u8> drawn = draw(0);
    const std::vector<u8> smoothed = draw(1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Anti-aliasing: FXAA on the 40x24 R8G8B8A8Unorm display buffer, before the "
                       "HUD\n"),
              std::string::npos)
        << out;
    // The draw itself landed: the square's colour.
    const u8* square = &drawn[(16 * TW + 6) * 4];
    ASSERT_EQ(square[0], 51);
    ASSERT_EQ(square[1], 102);

    ExpectFxaaOf(drawn, smoothed, TW, TH);
}

/// An 8-bit picture of w x h: a slanted edge (`slope`) with smooth waves on it, alpha varying.
std::vector<u8> EdgePicture(u32 w, u32 h, f32 slope) {
    std::vector<u8> picture(w * h * 4);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            u8* p = &picture[(y * w + x) * 4];
            const f32 fx = static_cast<f32>(x);
            const f32 fy = static_cast<f32>(y);
            const bool bright = fx > slope * fy + 0.3f * static_cast<f32>(w);
            p[0] = static_cast<u8>((bright ? 150 : 60) + 50 * std::sin(fx * 0.9f + fy * 0.4f));
            p[1] = static_cast<u8>((bright ? 170 : 50) + 40 * std::cos(fx * 0.5f - fy * 0.8f));
            p[2] = static_cast<u8>(bright ? 60 : 110);
            p[3] = static_cast<u8>((x * 5 + y) & 0xFF);
        }
    }
    return picture;
}

/// Two runs of a pass within one submission on pictures of different sizes, so that the second
/// replaces the pass's image: FXAA on two 8-bit targets, or the extra sharpening of an 8-bit
/// target and then of the upscale's output (its float copy of the picture is remade).
struct Resize {
    const char* name;
    bool sharpen;
    std::array<std::array<u32, 2>, 2> sizes;
};

constexpr std::array kResizes{
    Resize{"fxaa", false, {{{40, 24}, {32, 20}}}},
    Resize{"sharpen", true, {{{48, 24}, {32, 16}}}},
};

/// Counts the rgb values of an 8-bit picture off the reference by more than `tolerance`.
u32 CountOffRgb(const std::vector<u8>& got, const std::vector<f32>& want, f32 tolerance) {
    u32 off = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i % 4 != 3 && std::abs(got[i] / 255.0f - std::clamp(want[i], 0.0f, 1.0f)) > tolerance) {
            ++off;
        }
    }
    return off;
}

// The second pass replaces the image that the first one's commands, recorded into the same
// command buffer and not yet submitted, still use: the old image stays until the GPU has run
// them (the validation layer stops the program on a command buffer that names a destroyed
// image), and every target ends as the reference of its pass says.
TEST(UpscalerLive, ImagesReplacedWithinOneSubmissionOutliveTheirCommands) {
    for (const Resize& c : kResizes) {
        SCOPED_TRACE(c.name);
        // TAA where sharpening: its resources are light and bring the sharpen pipelines.
        SettingsScope settings_scope{c.sharpen ? 4u : 1u};
        auto& settings = VtSettings::Get();
        settings.sharpen.store(c.sharpen);
        settings.sharpness.store(1.6f); // an extra sharpening of 0.6
        Live live;
        std::vector<ImageId> targets;
        std::vector<std::vector<u8>> pictures;
        for (u32 i = 0; i < (c.sharpen ? 1u : 2u); ++i) {
            const auto [w, h] = c.sizes[i];
            targets.push_back(UpscalerRoadTest::MakeTarget(
                live.rig, vk::Format::eR8G8B8A8Unorm, 0x20000000 + i * 0x1000000, w, h, false));
            pictures.push_back(EdgePicture(w, h, 0.6f + 0.3f * static_cast<f32>(i)));
            live.Upload(targets[i], pictures[i].data(), pictures[i].size(),
                        vk::ImageAspectFlagBits::eColor);
        }
        // The sharpening's second image: the upscale's output, holding a float picture.
        const auto [ow, oh] = c.sizes[1];
        std::vector<f32> output_picture;
        if (c.sharpen) {
            live.rig.Gpu(
                [&] { ASSERT_TRUE(live.upscaler->EnsureResources(ow, oh, ow, oh, false)); });
            live.rig.Finish();
            std::vector<u16> halves(ow * oh * 4);
            for (u32 i = 0; i < ow * oh * 4; ++i) {
                const f32 x = static_cast<f32>(i / 4 % ow);
                const f32 y = static_cast<f32>(i / 4 / ow);
                halves[i] =
                    ToHalf(i % 4 == 3 ? 1.0f : 0.9f + 0.8f * std::sin(x * 0.7f + y * 1.1f + i % 4));
            }
            std::vector<u8> bytes(halves.size() * 2);
            std::memcpy(bytes.data(), halves.data(), bytes.size());
            output_picture = PassTest::HalvesToFloats(bytes);
            VkTest::HostBuffer staging{live.rig.instance, bytes.size()};
            std::memcpy(staging.Data(), bytes.data(), bytes.size());
            live.rig.Gpu([&] {
                live.rig.scheduler->EndRendering();
                RecordCopyInto(live.rig.scheduler->CommandBuffer(), staging.buffer,
                               live.upscaler->OutputImage(), ow, oh, Layout::eUndefined,
                               Layout::eGeneral);
            });
            live.rig.Finish();
        }

        const u64 tick = live.rig.scheduler->CurrentTick();
        live.rig.Gpu([&] {
            if (!c.sharpen) {
                live.upscaler->RunFxaa(targets[0]);
                live.upscaler->RunFxaa(targets[1]);
                return;
            }
            VideoCore::Image& image = live.rig.textures->GetImage(targets[0]);
            live.rig.scheduler->EndRendering();
            live.rig.runtime->Transit(image, Layout::eGeneral,
                                      vk::PipelineStageFlagBits2::eComputeShader,
                                      vk::AccessFlagBits2::eShaderStorageWrite);
            live.rig.runtime->FlushBarriers();
            const vk::CommandBuffer cmd = live.rig.scheduler->CommandBuffer();
            live.upscaler->ExtraSharpen(cmd, image.backing->image.image, true, c.sizes[0][0],
                                        c.sizes[0][1]);
            live.upscaler->ExtraSharpen(cmd, live.upscaler->OutputImage(), false, ow, oh);
        });
        ASSERT_EQ(live.rig.scheduler->CurrentTick(), tick) << "one submission";
        live.rig.Finish();

        if (!c.sharpen) {
            for (u32 i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                ExpectFxaaOf(pictures[i], ReadTarget(live, targets[i]), c.sizes[i][0],
                             c.sizes[i][1]);
            }
            continue;
        }
        const auto [w, h] = c.sizes[0];
        UpscalerTest::RefInput in8;
        in8.Put(w).Put(h).Put(0.6f).Floats(Unorm(pictures[0]));
        const std::vector<u8> got8 = ReadTarget(live, targets[0]);
        EXPECT_EQ(
            CountOffRgb(got8, UpscalerTest::Reference("sharpen", in8, w * h * 4), 1.01f / 255), 0u);
        EXPECT_NE(got8, pictures[0]) << "the 8-bit picture was sharpened";
        UpscalerTest::RefInput in16;
        in16.Put(ow).Put(oh).Put(0.6f).Floats(output_picture);
        const std::vector<f32> got16 = PassTest::HalvesToFloats(UpscalerRoadTest::ReadGeneral(
            live.rig, live.upscaler->OutputImage(), ow, oh, 8, vk::ImageAspectFlagBits::eColor));
        EXPECT_EQ(UpscalerTest::CountOff(got16,
                                         UpscalerTest::Reference("sharpen", in16, ow * oh * 4),
                                         2e-3f, 2e-3f, "output", 4),
                  0u);
        EXPECT_NE(got16, output_picture) << "the output was sharpened";
    }
}
} // namespace
