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
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_road_rig.h"

namespace {

using UpscalerRoadTest::H;
using UpscalerRoadTest::Road;
using UpscalerRoadTest::SettingsScope;
using UpscalerRoadTest::W;

#ifdef KV8_FSR4_TEST_DEVICE_FACTS

class UpscalerFsr4Road : public testing::TestWithParam<u32> {};

TEST_P(UpscalerFsr4Road, ReplacesTheSceneColourWithItsAlphaKept) {
    SettingsScope settings{GetParam()};
    Road road;
    ASSERT_TRUE(road.upscaler->UseFsr4());
    road.UploadFlatDepth();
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
    road.UploadFlatDepth();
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
