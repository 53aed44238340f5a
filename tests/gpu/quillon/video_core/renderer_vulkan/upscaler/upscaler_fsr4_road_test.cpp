// FSR 4 inside the temporal upscaler, in a rasterizer on lavapipe (validation on), with the
// build's assets. Built twice: with the test device facts (KV8_FSR4_TEST_DEVICE_FACTS) both FSR 4
// paths replace the scene colour at the scene point with its alpha kept; without them (the
// product's road on lavapipe) the choice falls back to FSR 3.1 before the first frame, and a
// front end reached anyway reports its fatal text and switches the setting to FSR 3.1.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_object_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace {

using RasterTest::RasterRig;
using RasterTest::RigOptions;
using VideoCore::ImageId;

constexpr u32 W = 48;
constexpr u32 H = 24;

u16 ToHalf(f32 v) {
    u32 bits;
    std::memcpy(&bits, &v, 4);
    const u32 sign = (bits >> 16) & 0x8000;
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xFF) - 127 + 15;
    if (exponent <= 0) {
        return static_cast<u16>(sign);
    }
    u32 half = sign | (static_cast<u32>(exponent) << 10) | ((bits >> 13) & 0x3FF);
    if ((bits & 0x1000) != 0) {
        ++half;
    }
    return static_cast<u16>(half);
}

/// A rasterizer with the host's motion and upscaler, one scene colour, depth and display buffer.
struct Road {
    static RigOptions Options() {
        RigOptions o;
        o.motion = true;
        o.scene_targets = true;
        o.upscaler_factory = &Vulkan::MakeTemporalUpscaler;
        return o;
    }

    Road() : rig{Options()} {
        upscaler = dynamic_cast<Vulkan::TemporalUpscaler*>(rig.Raster().GetUpscaler());
        camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
        objects = rig.Raster().GetObjectMotion();
        color = MakeImage(vk::Format::eR16G16B16A16Sfloat, 0x100000, false);
        depth = MakeImage(vk::Format::eD32Sfloat, 0x200000, true);
        display = MakeImage(vk::Format::eR8G8B8A8Unorm, 0x300000, false);
        scene.resize(W * H * 4);
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                f32* p = &scene[(y * W + x) * 4];
                p[0] = ((x + y) % 2) * 2.0f;
                p[1] = static_cast<f32>(x % 5) * 0.25f;
                p[2] = static_cast<f32>(y % 3) * 0.5f;
                p[3] = static_cast<f32>((x * 3 + y) % 16) / 16.0f;
            }
        }
    }

    ImageId MakeImage(vk::Format format, u64 address, bool is_depth) {
        VideoCore::ImageDesc desc{};
        desc.info.pixel_format = format;
        desc.info.width = W;
        desc.info.height = H;
        desc.info.guest_address = address;
        desc.info.num_bits = is_depth ? 32 : format == vk::Format::eR8G8B8A8Unorm ? 32 : 64;
        desc.info.properties.depth_format = is_depth;
        desc.kind =
            is_depth ? VideoCore::ImageDesc::DepthTarget : VideoCore::ImageDesc::ColorTarget;
        return rig.textures->Create(desc);
    }

    void Upload(ImageId id, const void* bytes, u64 size, vk::ImageAspectFlags aspect) {
        VkTest::HostBuffer staging{rig.instance, size};
        std::memcpy(staging.Data(), bytes, size);
        rig.Gpu([&] {
            VideoCore::Image& image = rig.textures->GetImage(id);
            rig.runtime->Transit(image, vk::ImageLayout::eTransferDstOptimal,
                                 vk::PipelineStageFlagBits2::eCopy,
                                 vk::AccessFlagBits2::eTransferWrite);
            rig.runtime->FlushBarriers();
            const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                             .imageExtent = {W, H, 1}};
            rig.scheduler->CommandBuffer().copyBufferToImage(
                staging.buffer, image.backing->image.image, vk::ImageLayout::eTransferDstOptimal,
                region);
        });
        rig.Finish();
    }

    std::vector<f32> ReadScene() {
        VideoCore::Image& image = rig.textures->GetImage(color);
        RasterTest::Readback readback{rig.instance, u64{W} * H * 8};
        rig.Gpu([&] {
            rig.runtime->Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                                 vk::PipelineStageFlagBits2::eCopy,
                                 vk::AccessFlagBits2::eTransferRead);
            rig.runtime->FlushBarriers();
            RasterTest::RecordImageReadback(rig.scheduler->CommandBuffer(), image,
                                            vk::ImageLayout::eTransferSrcOptimal, readback);
        });
        rig.Finish();
        std::vector<u8> bytes(readback.Data(), readback.Data() + readback.size);
        return PassTest::HalvesToFloats(bytes);
    }

    static Vulkan::CameraHooks::CameraState StaticCamera() {
        Vulkan::CameraHooks::CameraState s;
        s.view = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        s.inverse_view = s.view;
        s.projection = {1.2f, 2.1f, 1.0f, -0.1f};
        s.valid = true;
        return s;
    }

    /// One frame in the rasterizer's hook order, ending at the scene point.
    void Frame() {
        rig.Gpu([&] {
            upscaler->OnDisplayPass();
            camera->OnDisplayPass(display);
            if (upscaler->OnFrameStart()) {
                objects->NextHistoryFrame();
                objects->NextHistoryFrame();
                camera->current.valid = false;
                camera->previous.valid = false;
            }
            camera->previous_jitter = camera->jitter;
            camera->jitter = upscaler->jitter;
            objects->OnFrameStart();
        });
        std::vector<u16> halves(scene.size());
        for (std::size_t i = 0; i < scene.size(); ++i) {
            halves[i] = ToHalf(scene[i]);
        }
        Upload(color, halves.data(), halves.size() * 2, vk::ImageAspectFlagBits::eColor);
        rig.Gpu([&] {
            camera->OnGBufferPass(depth);
            camera->previous = camera->current.valid ? camera->current : StaticCamera();
            camera->current = StaticCamera();
            upscaler->OnColorTarget(color);
            upscaler->OnSceneColor(color);
            upscaler->OnBlendedSceneDraw();
            upscaler->OnSceneComposite();
        });
        rig.Gpu([&] { upscaler->OnDispatch(upscaler->upscale_before_cs); });
        rig.Finish();
    }

    void FlatDepth() {
        const std::vector<f32> values(W * H, 0.98f);
        Upload(depth, values.data(), values.size() * 4, vk::ImageAspectFlagBits::eDepth);
    }

    RasterRig rig;
    Vulkan::TemporalUpscaler* upscaler = nullptr;
    Vulkan::CameraMotion* camera = nullptr;
    Vulkan::ObjectMotionHooks* objects = nullptr;
    ImageId color{};
    ImageId depth{};
    ImageId display{};
    std::vector<f32> scene;
};

/// Settings of a test: an upscaler choice, no sharpening; put back afterwards.
struct SettingsScope {
    explicit SettingsScope(u32 upscaler) {
        VtSettings::Reset();
        VtSettings::Get().upscaler.store(upscaler);
        VtSettings::Get().sharpen.store(false);
    }
    ~SettingsScope() {
        VtSettings::Reset();
    }
};

#ifdef KV8_FSR4_TEST_DEVICE_FACTS

class UpscalerFsr4Road : public testing::TestWithParam<u32> {};

TEST_P(UpscalerFsr4Road, ReplacesTheSceneColourWithItsAlphaKept) {
    SettingsScope settings{GetParam()};
    Road road;
    ASSERT_TRUE(road.upscaler->UseFsr4());
    road.FlatDepth();
    for (int frame = 0; frame < 3; ++frame) {
        road.Frame();
        ASSERT_FALSE(road.upscaler->fsr4_failed) << frame;
        ASSERT_TRUE(road.upscaler->upscaled_this_frame) << frame;
    }
    EXPECT_EQ(VtSettings::Get().upscaler.load(), GetParam());
    EXPECT_EQ(VtSettings::Get().upscaler_message.load(), nullptr);
    const std::vector<f32> got = road.ReadScene();
    bool changed = false;
    for (u32 i = 0; i < W * H * 4; ++i) {
        if (i % 4 == 3) {
            ASSERT_EQ(got[i], road.scene[i]);
        } else {
            ASSERT_TRUE(std::isfinite(got[i]));
            changed |= got[i] != road.scene[i];
        }
    }
    EXPECT_TRUE(changed);
}

INSTANTIATE_TEST_SUITE_P(V07AndReplay, UpscalerFsr4Road, testing::Values(2u, 3u));

#else

TEST(UpscalerFsr4Fallback, LavapipeRunsFsr3InsteadWithTheTexts) {
    SettingsScope settings{2};
    testing::internal::CaptureStdout();
    Road road;
    // The support check switched the choice before the first frame.
    EXPECT_EQ(VtSettings::Get().upscaler.load(), 1u);
    EXPECT_FALSE(road.upscaler->UseFsr4());
    road.FlatDepth();
    road.Frame();
    EXPECT_TRUE(road.upscaler->upscaled_this_frame);
    // Chosen again later, FSR 4 is still not used on this device: FSR 3.1 runs.
    VtSettings::Get().upscaler.store(2);
    road.Frame();
    EXPECT_FALSE(road.upscaler->UseFsr4());
    EXPECT_TRUE(road.upscaler->upscaled_this_frame);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Upscaler: fsr4 unsupported on this GPU; falling back to FSR 3.1 before "
                       "the first frame"),
              std::string::npos)
        << out;
}

#endif

} // namespace
