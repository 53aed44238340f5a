// The v07 model driver: its helpers' tables, and upscales on lavapipe through the runtime with
// the build's assets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_driver_rig.h"

namespace {

using namespace Fsr4Test;

// Loaded once as a function-local static and shared by every test here; tests that need different
// assets make a copy instead of editing this one.
const V07Assets& Assets() {
    static const V07Assets assets;
    return assets;
}

// Each expected row is a pass index followed by its three group counts. For example, 120 and 68
// are 1920/16 and 1080/16 rounded up.
TEST(Fsr4Model, Dot4Schedule) {
    Fsr4Dot4Schedule s{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &s));
    EXPECT_EQ(s.width8, 1920u);
    EXPECT_EQ(s.height8, 1080u);
    const uint32_t expected[][4] = {{0, 120, 68, 1}, {1, 15, 540, 1}, {3, 8, 270, 1},
                                    {6, 4, 135, 1},  {9, 30, 17, 1},  {13, 120, 68, 1}};
    for (const auto& e : expected) {
        EXPECT_EQ(s.dispatch[e[0]][0], e[1]) << e[0];
        EXPECT_EQ(s.dispatch[e[0]][1], e[2]) << e[0];
        EXPECT_EQ(s.dispatch[e[0]][2], e[3]) << e[0];
    }
    // 7680x4320 is the largest size accepted; one more pixel in either direction, or a zero width,
    // is refused.
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(7681, 1, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(1, 4321, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(0, 1, &s));
    EXPECT_TRUE(ffxFsr4BuildDot4Schedule(7680, 4320, &s));
    // Sizes are rounded up to multiples of 8: 1281x721 becomes 1288x728.
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1281, 721, &s));
    EXPECT_EQ(s.width8, 1288u);
    EXPECT_EQ(s.height8, 728u);
}

TEST(Fsr4Model, SpdScheduleScratchAndTiers) {
    Fsr4SpdSchedule s{};
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(1920, 1080, &s));
    // 30x17 are 1920/64 and 1080/64 rounded up, and the 510 work groups are their product.
    EXPECT_EQ(s.x, 30u);
    EXPECT_EQ(s.y, 17u);
    EXPECT_EQ(s.z, 1u);
    EXPECT_EQ(s.workGroups, 510u);
    EXPECT_EQ(s.mipCount, 10u);
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(1, 1, &s));
    EXPECT_EQ(s.mipCount, 0u);
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(8192, 8192, &s));
    EXPECT_EQ(s.mipCount, 12u);
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 5, &s));
    // A single extra column past 1920 gives a much larger scratch size, and a width over 7680
    // gives 0 instead of a size.
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 1080), 20880256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1921, 1080), 83232256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(3841, 100), 332352256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(7681, 100), 0u);
    // The tier is the smallest of 1080, 2160 and 4320 that covers both dimensions; a zero
    // dimension gives null.
    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(1920, 1080), "1080");
    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(1920, 1081), "2160");
    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(3841, 2160), "4320");
    EXPECT_EQ(ffxFsr4V07SelectAssetTier(0, 2160), nullptr);
}

TEST(Fsr4Model, PresetsAndAssetSets) {
    // The second argument over the first gives the ratio in each trailing comment, and the preset
    // rises through bands of that ratio. The true flag selects 5 whatever the ratio.
    EXPECT_EQ(ffxFsr4SelectModelPreset(1280, 1920, false), 1u); // 1.5
    EXPECT_EQ(ffxFsr4SelectModelPreset(1000, 1490, false), 0u); // 1.49
    EXPECT_EQ(ffxFsr4SelectModelPreset(1000, 2990, false), 4u); // 2.99
    EXPECT_EQ(ffxFsr4SelectModelPreset(1000, 1990, false), 3u);
    EXPECT_EQ(ffxFsr4SelectModelPreset(1000, 1690, false), 2u);
    EXPECT_EQ(ffxFsr4SelectModelPreset(0, 1920, false), 0u);
    EXPECT_EQ(ffxFsr4SelectModelPreset(1280, 1920, true), 5u);
    EXPECT_STREQ(ffxFsr4ModelPresetName(4), "ultraperf");
    EXPECT_STREQ(ffxFsr4ModelPresetName(6), "unknown");
    Fsr4AssetSet set{};
    // For the 1080 tier, slot 0 is the pre pass and slot 12 the last numbered pass. Slot 13 is the
    // post pass, 14 and 15 are the weight files, and 16 and 17 are the sharpening and exposure
    // shaders.
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(5, 1920, 1080, &set));
    EXPECT_STREQ(set.tier, "1080");
    EXPECT_STREQ(set.files[0], "fsr4_model_v07_i8_drs_1080_pre.spv");
    EXPECT_STREQ(set.files[12], "fsr4_model_v07_i8_drs_1080_pass12.spv");
    EXPECT_STREQ(set.files[13], "fsr4_model_v07_i8_drs_1080_post.spv");
    EXPECT_STREQ(set.files[14], "fsr4_model_v07_i8_drs_initializers.bin");
    EXPECT_STREQ(set.files[15], "fsr4_model_v07_i8_drs_pre_weights.bin");
    EXPECT_STREQ(set.files[16], "rcas.spv");
    EXPECT_STREQ(set.files[17], "spd_auto_exposure.spv");
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(1, 7681, 1080, &set));
}

// The expected values fit Halton point index+1, base 2 for x and base 3 for y, minus 0.5. Index 0
// gives 1/2-1/2 = 0 and 1/3-1/2 = -1/6, and index -1 gives point 0, so -0.5 for both.
TEST(Fsr4Model, JitterQueries) {
    float x = 1.0f, y = 1.0f;
    Fsr4JitterOffsetQuery q{{FSR4_DESC_JITTER_OFFSET, nullptr}, 0, 8, &x, &y};
    // Queries need no context, so null is passed.
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_NEAR(y, -1.0f / 6.0f, 1e-6);
    q.index = -1;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_FLOAT_EQ(x, -0.5f);
    EXPECT_FLOAT_EQ(y, -0.5f);
    q.index = 9; // 9 mod 8 = 1: the third Halton point
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_FLOAT_EQ(x, -0.25f);
    EXPECT_NEAR(y, 2.0f / 3.0f - 0.5f, 1e-6);
    int32_t count = 0;
    Fsr4PhaseCountQuery p{{FSR4_DESC_PHASE_COUNT, nullptr}, 1920, 1280, &count};
    struct Case {
        uint32_t first, second;
        int32_t expected;
    };
    // The cases fit 8 times the squared width ratio, clamped to 1..256, with 8 when the second
    // width is 0. For example, 1920/1280 gives 8*1.5*1.5 = 18, and 6/1 gives 288, clamped to 256.
    for (const Case& c : {Case{1920, 1280, 18}, Case{1920, 0, 8}, Case{3, 10, 1}, Case{6, 1, 256},
                          Case{1920, 1920, 8}}) {
        p.firstWidth = c.first;
        p.secondWidth = c.second;
        EXPECT_EQ(ffxFsr4V07Query(nullptr, &p.header), 0);
        EXPECT_EQ(count, c.expected) << c.first << "/" << c.second;
    }
    // Chained: both answered, other records ignored.
    Fsr4DescHeader other{0x777, nullptr};
    // The chain runs jitter query, then phase query, then an unknown record. The phase query still
    // holds the last loop case, 1920/1920, so count becomes 8.
    p.header.next = &other;
    q.header.next = &p.header;
    q.index = 1;
    count = 0;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_EQ(count, 8);
    EXPECT_FLOAT_EQ(x, -0.25f);
    // A null header is refused with 6.
    EXPECT_EQ(ffxFsr4V07Query(nullptr, nullptr), 6);
}

TEST(Fsr4Model, SharpenFactorAndHalf) {
    // Zero and negative sharpness both give the floor of 0.25.
    EXPECT_FLOAT_EQ(ffxFsr4SharpenFactor(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(ffxFsr4SharpenFactor(0.0f), 0.25f);
    EXPECT_FLOAT_EQ(ffxFsr4SharpenFactor(-3.0f), 0.25f);
    EXPECT_FLOAT_EQ(ffxFsr4SharpenFactor(0.5f), 0.5f);
    EXPECT_EQ(ffxFsr4ToHalf(1.0f), 0x3C00u);
    EXPECT_EQ(ffxFsr4ToHalf(0.25f), 0x3400u);
    EXPECT_EQ(ffxFsr4ToHalf(-2.0f), 0xC000u);
    // 1e6 overflows to infinity and 1e-9 flushes to zero.
    EXPECT_EQ(ffxFsr4ToHalf(1.0e6f), 0x7C00u);
    EXPECT_EQ(ffxFsr4ToHalf(1.0e-9f), 0x0000u);
    // 1+1/2048 lies halfway between 1 and the next half above it, so the tie goes to the even
    // mantissa, 0x3C00. 1+3/2048 lies halfway between mantissas 1 and 2 and goes to 2.
    EXPECT_EQ(ffxFsr4ToHalf(1.0f + 1.0f / 2048.0f), 0x3C00u); // tie to even
    EXPECT_EQ(ffxFsr4ToHalf(1.0f + 3.0f / 2048.0f), 0x3C02u);
}

// Return codes seen here: 1 when the interface or internal resources are missing, 6 for bad
// parameters, 0 on success.
TEST(Fsr4Model, CreationRules) {
    Runtime runtime{&Assets()};
    ASSERT_EQ(runtime.result, VK_SUCCESS);
    Fsr4UpscaleCreateDesc create{};
    create.header.type = FSR4_DESC_CREATE;
    create.maxRenderSize = {64, 64};
    create.maxUpscaleSize = {64, 64};
    Fsr4V07Context* ctx = nullptr;
    // Cleared explicitly because the interface is global state and may still be set from
    // elsewhere.
    ffxFsr4V07SetBackendInterface(nullptr);
    EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &create.header), 1); // no interface set
    ffxFsr4V07SetBackendInterface(&runtime.iface);
    EXPECT_EQ(ffxFsr4V07CreateContext(nullptr, &create.header), 6);
    Fsr4DescHeader other{0x10001, nullptr};
    // A chain holding no create record is refused.
    EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &other), 6);
    create.maxUpscaleSize = {7681, 64};
    EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &create.header), 6);
    create.maxUpscaleSize = {64, 64};
    create.maxRenderSize = {0, 64};
    EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &create.header), 6);
    create.maxRenderSize = {64, 64};
    // Found further down the chain.
    other.next = &create.header;
    ASSERT_EQ(ffxFsr4V07CreateContext(&ctx, &other), 0);
    // The interface is needed only while creating; the debug query and destroy below run without
    // it.
    ffxFsr4V07SetBackendInterface(nullptr);
    FfxApiResource debug{};
    // Debug resource 0 answers 1 and reports the 64-wide limit; resource 2 answers 0.
    EXPECT_EQ(ffxFsr4GetDebugResource(&ctx, 0, &debug), 1);
    EXPECT_EQ(debug.description.width, 64u);
    EXPECT_EQ(ffxFsr4GetDebugResource(&ctx, 2, &debug), 0);
    // Destroy nulls the caller's pointer, so a second destroy sees null and returns 6.
    EXPECT_EQ(ffxFsr4V07DestroyContext(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ffxFsr4V07DestroyContext(&ctx), 6);
    // A runtime without an initializer cannot hold the internal resources.
    V07Assets no_init = Assets();
    no_init.initializer.clear();
    Runtime bare{&no_init};
    ASSERT_EQ(bare.result, VK_SUCCESS);
    ffxFsr4V07SetBackendInterface(&bare.iface);
    EXPECT_EQ(ffxFsr4V07CreateContext(&ctx, &create.header), 1);
    ffxFsr4V07SetBackendInterface(nullptr);
}

TEST(Fsr4Model, UpscalesAndRefusesOversizedFrames) {
    Driver drv{Assets(), 16, 16, 32, 32};
    // 0 is success for creation as for dispatch.
    ASSERT_EQ(drv.created, 0);
    // A flat colour upscales to itself; with sharpening and auto exposure too.
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            drv.SetColor(x, y, 0.25f, 0.5f, 0.75f);
        }
    }
    drv.SetMotion(0.0f, 0.0f);
    // The first frame resets, so there is no earlier history to blend.
    ASSERT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.reset = 1; }), 0);
    for (u32 y = 0; y < 32; y += 7) {
        for (u32 x = 0; x < 32; x += 5) {
            const auto c = drv.Out(x, y);
            EXPECT_NEAR(c[0], 0.25f, 0.01f) << x << "," << y;
            EXPECT_NEAR(c[1], 0.5f, 0.01f);
            EXPECT_NEAR(c[2], 0.75f, 0.01f);
        }
    }
    ASSERT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) {
        d.enableSharpening = 1;
        d.sharpness = 0.8f;
        d.autoExposure = 1;
    }),
              0);
    EXPECT_NEAR(drv.Out(9, 9)[1], 0.5f, 0.02f);
    // The default edit leaves autoExposure at 0.
    ASSERT_EQ(drv.Frame(), 0); // auto exposure off again: the exposure goes back to 1
    EXPECT_NEAR(drv.Out(3, 20)[2], 0.75f, 0.02f);
    // Parameter faults: nothing registered, nothing recorded.
    EXPECT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.renderSize = {33, 16}; }), 6);
    EXPECT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.renderSize = {0, 16}; }), 6);
    EXPECT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.commandList = VK_NULL_HANDLE; }), 6);
    EXPECT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.header.type = 0x10000; }), 6);
    // A missing image fails the frame after unregistering what was registered.
    EXPECT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.depth.resource = nullptr; }), 1);
    ASSERT_EQ(drv.Frame(), 0);
}

/// The exposure texture's first texel (internal resource 7, general layout after a frame).
float Exposure(Driver& drv) {
    const VkImage image = ffxFsr4VkGetImage(&drv.runtime.iface, 7);
    EXPECT_NE(image, VK_NULL_HANDLE);
    VkTest::HostBuffer host{Instance(), 8};
    VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {2, 1, 1}};
        cmd.copyImageToBuffer(vk::Image{image}, vk::ImageLayout::eGeneral, host.buffer, region);
    });
    float v;
    std::memcpy(&v, host.Data(), 4);
    return v;
}

TEST(Fsr4Model, AutoExposureAndItsReset) {
    Driver drv{Assets(), 16, 16, 32, 32};
    ASSERT_EQ(drv.created, 0);
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            drv.SetColor(x, y, 0.05f, 0.05f, 0.05f);
        }
    }
    drv.SetMotion(0.0f, 0.0f);
    ASSERT_EQ(drv.Frame(), 0);
    EXPECT_FLOAT_EQ(Exposure(drv), 1.0f); // cleared at creation
    ASSERT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.autoExposure = 1; }), 0);
    // 0.18 over the mean luminance 0.05.
    EXPECT_NEAR(Exposure(drv), 3.6f, 0.05f);
    // The output does not depend on the exposure.
    EXPECT_NEAR(drv.Out(10, 10)[0], 0.05f, 0.002f);
    // A frame without auto exposure sets the value back to 1, and a further frame keeps it there.
    ASSERT_EQ(drv.Frame(), 0); // off again: back to 1
    EXPECT_FLOAT_EQ(Exposure(drv), 1.0f);
    ASSERT_EQ(drv.Frame(), 0);
    EXPECT_FLOAT_EQ(Exposure(drv), 1.0f);
}

TEST(Fsr4Model, EdgeMovesWithTheMotionAndResetForgetsIt) {
    // A vertical edge: left half dark, right half bright.
    Driver drv{Assets(), 16, 16, 32, 32};
    ASSERT_EQ(drv.created, 0);
    // Pixels left of the edge column are 0 and the rest are 1; an edge of 0 paints everything
    // bright.
    auto paint = [&](u32 edge) {
        for (u32 y = 0; y < 16; ++y) {
            for (u32 x = 0; x < 16; ++x) {
                const float v = x < edge ? 0.0f : 1.0f;
                drv.SetColor(x, y, v, v, v);
            }
        }
    };
    paint(8);
    drv.SetMotion(0.0f, 0.0f);
    for (int i = 0; i < 4; ++i) {
        // Only the first of the four frames resets, so the later ones accumulate history.
        ASSERT_EQ(drv.Frame([&](Fsr4UpscaleDispatchDesc& d) { d.reset = i == 0; }), 0);
    }
    // At 2x, output column 8 maps to render column 4, on the dark side, and column 24 maps to
    // column 12, on the bright side.
    EXPECT_LT(drv.Out(8, 16)[0], 0.05f);
    EXPECT_GT(drv.Out(24, 16)[0], 0.95f);
    // A cut to an all-bright picture: after a reset no trace of the edge is left.
    paint(0);
    ASSERT_EQ(drv.Frame([](Fsr4UpscaleDispatchDesc& d) { d.reset = 1; }), 0);
    // Every column of row 16 must be bright, including those where the edge was.
    for (u32 x = 0; x < 32; ++x) {
        EXPECT_GT(drv.Out(x, 16)[0], 0.99f) << x;
    }
}

} // namespace
