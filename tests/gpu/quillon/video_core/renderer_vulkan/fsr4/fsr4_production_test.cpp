// The product's FSR 4 road on lavapipe, whose device lacks compute derivatives: the capability
// check says no, the runtime refuses to start, and the front end reports its fatal texts (the
// upscaler then falls back to FSR 3.1).

#include <gtest/gtest.h>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_test_rig.h"
#include "video_core/renderer_vulkan/fsr4/vk_fsr4_upscaler.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace Fsr4Test;
using Vulkan::Fsr4Upscaler;

// Lavapipe has INT8 and integer dot products but no derivative extension, so both capability
// checks fail. The runtime then reports VK_ERROR_FEATURE_NOT_PRESENT and leaves its context and
// job callback null.
TEST(Fsr4Production, LavapipeIsNotCapable) {
    const Fsr4::DeviceFacts facts = Vulkan::Fsr4Facts(Instance());
    EXPECT_TRUE(facts.shaderInt8);
    EXPECT_TRUE(facts.shaderIntegerDotProduct);
    EXPECT_FALSE(facts.derivativesExtension);
    EXPECT_FALSE(Fsr4::Capable(facts));
    EXPECT_FALSE(Fsr4::Capable411(facts));
    const V07Assets assets;
    Runtime runtime{&assets};
    EXPECT_EQ(runtime.result, VK_ERROR_FEATURE_NOT_PRESENT);
    EXPECT_EQ(runtime.iface.context, nullptr);
    EXPECT_EQ(runtime.iface.cbExecuteJobs, nullptr);
}

TEST(Fsr4Production, FrontEndReportsTheFatalTexts) {
    Vulkan::Scheduler scheduler{Instance()};
    Image color{vk::Format::eR16G16B16A16Sfloat, 8, 8, 8};
    Image output{vk::Format::eR16G16B16A16Sfloat, 16, 16, 8};
    Fsr4Upscaler::Frame f;
    f.command_buffer = scheduler.CommandBuffer();
    // One 8x8 image serves as colour, depth and motion alike; only the refusal is under test.
    f.color = f.depth = f.motion = {color.image, color.view, 8, 8};
    f.output = {output.image, output.view, 16, 16};
    f.render_width = f.render_height = 8;
    // The upscaler setting is global; it is reset to 1 at the end so later tests do not inherit 2
    // or 3.
    VtSettings::Get().upscaler.store(2);
    // Capture starts before construction, so any text printed by the constructor is counted too.
    testing::internal::CaptureStdout();
    Fsr4Upscaler up{Instance(), scheduler};
    EXPECT_FALSE(up.Record(f));
    // Recording again on the same upscaler fails again without printing a second time.
    EXPECT_FALSE(up.Record(f));
    EXPECT_TRUE(up.Fatal());
    EXPECT_STREQ(up.Problem(), "the GPU lacks INT8 dot product / compute derivative support");
    VtSettings::Get().upscaler.store(3);
    // With setting 3 the upscaler fails with the 4.1.1 text instead.
    Fsr4Upscaler replay{Instance(), scheduler};
    EXPECT_FALSE(replay.Record(f));
    EXPECT_TRUE(replay.Fatal());
    EXPECT_STREQ(replay.Problem(),
                 "FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Upscaler: FSR 4 unavailable: the GPU lacks INT8 dot product / compute "
                       "derivative support\n"),
              std::string::npos);
    // With the text known to be present, an equal first and last match means it appears exactly
    // once.
    EXPECT_EQ(out.find("derivative support\n"), out.rfind("derivative support\n")); // once
    VtSettings::Get().upscaler.store(1);
}

} // namespace
