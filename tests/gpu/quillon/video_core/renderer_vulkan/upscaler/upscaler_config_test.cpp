// The upscaler's small rules: sizes, jitter, the preset file, frame times, the TAA mode word,
// interned texts and dump names.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/vk_upscaler_config.h"

namespace {

namespace C = Vulkan::UpscalerConfig;

// Each expected size is twice the rounded half of 1920x1080 over the scale, so it is always even.
// For example, 1920 / 1.7 / 2 = 564.7 gives 565, so the width is 1130. At 5000 both halves round
// to 0, and the result is held at 2x2.
TEST(UpscalerConfig, LiveRenderSizes) {
    struct Case {
        double scale;
        C::Size want;
    };
    const Case cases[] = {
        {1.0, {1920, 1080}}, {1.5, {1280, 720}}, {1.7, {1130, 636}},
        {2.0, {960, 540}},   {3.0, {640, 360}},  {5000.0, {2, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(C::LiveRenderSize({1920, 1080}, c.scale), c.want) << c.scale;
    }
    // Halves go away from zero: 1000 / 1.6 / 2 = 312.5 -> 313.
    EXPECT_EQ(C::LiveRenderSize({1000, 1000}, 1.6).width, 626u);
}

TEST(UpscalerConfig, JitterPeriods) {
    struct Case {
        u32 native, render, phases;
    };
    // The phase count grows as 8 times the square of native over render. 1920 / 1280 = 1.5 gives 8
    // * 2.25 = 18. It is capped at 256, so 1920 / 100 gives 256, not 2949. A zero side, or equal
    // sides, gives 8.
    const Case cases[] = {{1920, 1920, 8},  {1920, 1280, 18}, {1920, 960, 32}, {1920, 640, 72},
                          {1920, 100, 256}, {0, 1280, 8},     {1920, 0, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(C::JitterPhaseCount(c.native, c.render), c.phases) << c.render;
    }
    // Index 1 in base 2 is 0.1 in binary (0.5), and index 2 is 0.01 (0.25).
    EXPECT_FLOAT_EQ(C::Halton(1, 2), 0.5f);
    EXPECT_FLOAT_EQ(C::Halton(2, 2), 0.25f);
    EXPECT_FLOAT_EQ(C::Halton(1, 3), 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(C::Halton(2, 3), 2.0f / 3.0f);
    // Every jitter of a long sequence lies strictly inside (-0.5, 0.5) and the 8 first differ.
    std::set<std::pair<f32, f32>> seen;
    // Index 0 is left out; the loop runs from 1 to 256.
    for (u32 i = 1; i <= 256; ++i) {
        const auto j = C::Jitter(i);
        ASSERT_GT(j[0], -0.5f);
        ASSERT_LT(j[0], 0.5f);
        ASSERT_GT(j[1], -0.5f);
        ASSERT_LT(j[1], 0.5f);
        if (i <= 8) {
            seen.insert({j[0], j[1]});
        }
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(UpscalerConfig, SizesFromTheEnvironment) {
    // Both sides must be nonzero and within the limit. The line with 4294967295 checks that a side
    // at the top of u32 is rejected rather than wrapped.
    EXPECT_EQ(C::ParseSize("2560x1440", 16384), (C::Size{2560, 1440}));
    EXPECT_FALSE(C::ParseSize("2560x0", 16384));
    EXPECT_FALSE(C::ParseSize("0x1440", 16384));
    EXPECT_FALSE(C::ParseSize("2560", 16384));
    EXPECT_FALSE(C::ParseSize("", 16384));
    EXPECT_FALSE(C::ParseSize(nullptr, 16384));
    // Beyond the device's largest image side: no size (never an image creation that fails).
    EXPECT_FALSE(C::ParseSize("20000x1080", 16384));
    EXPECT_FALSE(C::ParseSize("4294967295x1080", 16384));
    // The 0x prefix is optional. Text that is not hex gives 0.
    EXPECT_EQ(C::ParseHex("0x1cab45a130f56891"), 0x1cab45a130f56891ull);
    EXPECT_EQ(C::ParseHex("479d972ec0dcacc6"), 0x479d972ec0dcacc6ull);
    EXPECT_EQ(C::ParseHex("zz"), 0u);
}

TEST(UpscalerConfig, PresetFileValues) {
    // The file holds numbers separated by whitespace. Text that is not a number ends the list, so
    // "x" yields none.
    EXPECT_EQ(C::ParsePresetFile("2").count, 1);
    EXPECT_EQ(C::ParsePresetFile("2").values[0], 2);
    EXPECT_EQ(C::ParsePresetFile("1 3 4 2\n").count, 4);
    EXPECT_EQ(C::ParsePresetFile("").count, 0);
    EXPECT_EQ(C::ParsePresetFile("x").count, 0);
}

TEST(UpscalerConfig, FrameTimes) {
    // Times up to 0 and above 200 fall back to 16.6. Exactly 200 is kept.
    EXPECT_FLOAT_EQ(C::FrameTimeMs(0.0f), 16.6f);
    EXPECT_FLOAT_EQ(C::FrameTimeMs(250.0f), 16.6f);
    EXPECT_FLOAT_EQ(C::FrameTimeMs(-1.0f), 16.6f);
    EXPECT_FLOAT_EQ(C::FrameTimeMs(200.0f), 200.0f);
    EXPECT_FLOAT_EQ(C::FrameTimeMs(8.3f), 8.3f);
}

TEST(UpscalerConfig, TaaModeWord) {
    // The mode sits in the low byte and the variant in the byte above it.
    EXPECT_EQ(C::TaaModeWord(0, 0, false, 0), 0u);
    EXPECT_EQ(C::TaaModeWord(2, 0, false, 0), 2u);
    // "sharp" sets variant bits 5 and 6; VT_TAA_VARIANT 0x60 turns them off again.
    EXPECT_EQ(C::TaaModeWord(0, 0, true, 0), 0x6000u);
    EXPECT_EQ(C::TaaModeWord(0, 0, true, 0x60), 0u);
    // Mask bits 51 to 55 become variant bits 0 to 4.
    EXPECT_EQ(C::TaaModeWord(1, 0x1Full << 51, false, 0), 0x1F01u);
    EXPECT_EQ(C::TaaModeWord(0, 1ull << 50, false, 0), 0u);
    // Only the low 16 bits of variant << 8 take part.
    EXPECT_EQ(C::TaaModeWord(0, 0, false, 0x1FF), 0xFF00u);
}

TEST(UpscalerConfig, DumpNamesAndCounts) {
    // The frame number is padded to three digits, so 12 becomes f012.
    EXPECT_EQ(C::DumpFileName("out/dump", 0, "input", 1280, 720, "rgba"),
              "out/dump/f000_input_1280x720_rgba.raw");
    EXPECT_EQ(C::DumpFileName("d", 12, "depth", 4, 2, "f32"), "d/f012_depth_4x2_f32.raw");
    // With no value the count is 8. Values below 1 and text that is not a number give 1.
    EXPECT_EQ(C::DumpFrameCount(nullptr), 8);
    EXPECT_EQ(C::DumpFrameCount("0"), 1);
    EXPECT_EQ(C::DumpFrameCount("1"), 1);
    EXPECT_EQ(C::DumpFrameCount("5"), 5);
    EXPECT_EQ(C::DumpFrameCount("x"), 1);
}

TEST(UpscalerConfig, MipBias) {
    // The bias works out to log2(render / native): 960 / 1920 gives -1. A render width of 0 gives
    // 0, not minus infinity.
    EXPECT_FLOAT_EQ(C::MipBias(960.0f, 1920.0f), -1.0f);
    EXPECT_FLOAT_EQ(C::MipBias(1920.0f, 1920.0f), 0.0f);
    EXPECT_FLOAT_EQ(C::MipBias(0.0f, 1920.0f), 0.0f);
}

TEST(UpscalerConfig, InternedTextsStayPut) {
    // Equal texts give one pointer. The stored copy does not change when the caller's buffer does.
    const char* a = C::Intern("FSR 4: one");
    std::string changing = "FSR 4: one";
    EXPECT_EQ(C::Intern(changing.c_str()), a);
    changing = "FSR 4: two";
    EXPECT_STREQ(a, "FSR 4: one");
    EXPECT_NE(C::Intern(changing.c_str()), a);
    EXPECT_EQ(C::Intern(nullptr), nullptr);
    // From several threads at once: each text one copy.
    std::vector<std::thread> threads;
    std::vector<const char*> got(8);
    for (int i = 0; i < 8; ++i) {
        // All eight threads may reach their first Intern call at the same moment.
        threads.emplace_back([&got, i] { got[i] = C::Intern("shared text"); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const char* p : got) {
        EXPECT_EQ(p, got[0]);
    }
}

} // namespace
