// The frame generator on lavapipe (validation layer on): frame counts of DLSS (through a scripted
// DLSS stand-in) and FSR 3.1, the fallbacks and their messages, reset handling, the picture
// before the UI and the UI compose rule, and settings flipped on another thread while frames are
// generated.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/ffx/ffx_test_rig.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using FfxTest::TestImage;
using Vulkan::FrameGenDlss;
using Vulkan::FrameGenerator;

// Depth and motion are half the frame size in each direction, as in the logged "64x48 (depth and
// motion 32x24)".
constexpr u32 kW = 64, kH = 48;   // frame
constexpr u32 kRw = 32, kRh = 24; // depth and motion

/// A DLSS Frame Generation stand-in that records what it is asked.
struct FakeDlss final : FrameGenDlss {
    bool Available() const override {
        return available;
    }
    s32 FrameGenMaxCount() const override {
        return max_count.load();
    }
    // The feature counts as present only after a successful create with an equal Desc, so a
    // changed size or format looks missing.
    bool HasFrameGen(const Desc& d) const override {
        return created && d == desc;
    }
    bool CreateFrameGen(VkCommandBuffer, const Desc& d) override {
        ++creates;
        // A failed create leaves created false, so HasFrameGen keeps answering false.
        created = create_ok;
        desc = d;
        return create_ok;
    }
    bool EvaluateFrameGen(VkCommandBuffer, const Frame& frame) override {
        frames.push_back(frame);
        return evaluate_ok;
    }
    void ReleaseFrameGen() override {
        created = false;
        ++releases;
    }

    bool available = true;
    std::atomic<s32> max_count{3};
    bool created = false;
    bool create_ok = true;
    bool evaluate_ok = true;
    Desc desc{};
    int creates = 0;
    int releases = 0;
    std::vector<Frame> frames;
};

vk::ImageView MakeView(const TestImage& image) {
    // One-mip, one-layer 2D color view in the image's own format; the result code goes to
    // Vulkan::Check.
    auto [r, view] = FfxTest::Instance().GetDevice().createImageView(vk::ImageViewCreateInfo{
        .image = image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = image.format,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    Vulkan::Check(r);
    return view;
}

constexpr vk::ImageUsageFlags kFrameUsage =
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;

struct ViewedImage : TestImage {
    // The TestImage base is built before view, so MakeView(*this) sees a created image; the
    // destructor body removes the view before the base is torn down.
    ViewedImage(vk::Format format, u32 w, u32 h, vk::ImageUsageFlags usage, u32 texel)
        : TestImage{format, w, h, usage, vk::ImageAspectFlagBits::eColor, texel}, view{MakeView(
                                                                                      *this)} {}
    ~ViewedImage() {
        FfxTest::Instance().GetDevice().destroyImageView(view);
    }
    vk::ImageView view;
};

/// Settings for one test, restored afterwards.
struct ScopedSettings {
    // Writes mode, multiplier and a null message into the process-wide VtSettings. The destructor
    // writes fixed values (mode 0, multiplier 2, null message), not the values found at
    // construction.
    ScopedSettings(u32 mode, u32 multiplier) {
        auto& s = VtSettings::Get();
        s.frame_gen.store(mode);
        s.frame_gen_multiplier.store(multiplier);
        s.frame_gen_message.store(nullptr);
    }
    ~ScopedSettings() {
        auto& s = VtSettings::Get();
        s.frame_gen.store(0);
        s.frame_gen_multiplier.store(2);
        s.frame_gen_message.store(nullptr);
    }
};

struct Rig {
    // Depth is R32Sfloat at 32x24. The frame, the picture before the UI and the three outputs are
    // RGBA8 at 64x48 with sampled and storage usage.
    Rig()
        : depth{vk::Format::eR32Sfloat, kRw, kRh, vk::ImageUsageFlagBits::eSampled, 4},
          frame{vk::Format::eR8G8B8A8Unorm, kW, kH, kFrameUsage, 4}, hudless{
                                                                         vk::Format::eR8G8B8A8Unorm,
                                                                         kW, kH, kFrameUsage, 4} {
        for (auto& o : outputs) {
            o = std::make_unique<ViewedImage>(vk::Format::eR8G8B8A8Unorm, kW, kH, kFrameUsage, 4);
        }
        // Depth 0.5, frame and picture before the UI: what the caller filled in.
        auto* d = reinterpret_cast<float*>(depth.host.Data());
        // kRw * kRh floats, one per 4-byte texel, filled before the upload copies them to the GPU.
        std::fill(d, d + kRw * kRh, 0.5f);
        Run([&](vk::CommandBuffer cmd) {
            depth.Upload(cmd, vk::ImageLayout::eGeneral);
            frame.Upload(cmd, vk::ImageLayout::eGeneral);
            hudless.Upload(cmd, vk::ImageLayout::eGeneral);
        });
    }

    void Run(const std::function<void(vk::CommandBuffer)>& record) {
        // Records into the scheduler's command buffer and then calls Finish, so every step of a
        // test goes through its own Finish.
        record(scheduler.CommandBuffer());
        scheduler.Finish();
    }

    /// The upscaler's part: depth copy, (no) motion pass, end of capture.
    void Capture(FrameGenerator& g, bool camera_valid = true) {
        Run([&](vk::CommandBuffer cmd) {
            // A null motion view means no capture this frame, so EndCapture is skipped. The jitter
            // (0.25, -0.25) shows up in each Frame's jitter_x, and camera_valid false asks for a
            // reset.
            const vk::ImageView motion = g.BeginCapture(cmd, depth.view, kRw, kRh);
            if (motion) {
                g.EndCapture(cmd, {0.25f, -0.25f}, camera_valid);
            }
        });
    }

    std::array<FrameGenerator::Output, 3> Outputs(u32 n = 3) const {
        std::array<FrameGenerator::Output, 3> o{};
        // Only the first n slots are filled; the rest keep null handles.
        for (u32 i = 0; i < n; ++i) {
            o[i] = {outputs[i]->image, outputs[i]->view};
        }
        return o;
    }

    u32 Generate(FrameGenerator& g, bool kept_out = false, u32 outputs_given = 3) {
        u32 n = 0;
        const auto o = Outputs(outputs_given);
        Run([&](vk::CommandBuffer cmd) {
            // kept_out decides whether the picture before the UI or null handles are passed. The
            // span covers only outputs_given entries, so 0 passes no outputs at all.
            n = g.Generate(cmd, frame.image, frame.view,
                           kFrameUsage | vk::ImageUsageFlagBits::eTransferSrc |
                               vk::ImageUsageFlagBits::eTransferDst,
                           kept_out ? hudless.image : vk::Image{},
                           kept_out ? hudless.view : vk::ImageView{}, kW, kH,
                           std::span{o.data(), outputs_given});
        });
        return n;
    }

    // Declared first, so it exists before the constructor body calls Run.
    Vulkan::Scheduler scheduler{FfxTest::Instance()};
    ViewedImage depth;
    ViewedImage frame;
    ViewedImage hudless;
    std::array<std::unique_ptr<ViewedImage>, 3> outputs;
};

TEST(FrameGenerator, DlssCountsFollowMaximumMultiplierAndOutputs) {
    const struct {
        s32 max;
        u32 multiplier;
        u32 outputs;
        u32 expected;
    } cases[] = {{3, 4, 3, 3}, {3, 2, 3, 1}, {1, 4, 3, 1}, {3, 4, 2, 2}};
    for (const auto& c : cases) {
        ScopedSettings settings{2, c.multiplier};
        FakeDlss dlss;
        dlss.max_count = c.max;
        Rig rig;
        FrameGenerator g{FfxTest::Instance(), rig.scheduler, &dlss};
        // The generator publishes the reported maximum plus one, e.g. 4 for a maximum of 3.
        EXPECT_EQ(VtSettings::Get().frame_gen_max.load(), static_cast<u32>(c.max + 1));
        rig.Capture(g);
        EXPECT_EQ(rig.Generate(g, false, c.outputs), c.expected)
            << c.max << " " << c.multiplier << " " << c.outputs;
        ASSERT_EQ(dlss.frames.size(), c.expected);
        for (u32 i = 0; i < c.expected; ++i) {
            // Frames are numbered from 1 and each carries the total count; frame i writes output
            // i.
            EXPECT_EQ(dlss.frames[i].index, i + 1);
            EXPECT_EQ(dlss.frames[i].count, c.expected);
            EXPECT_EQ(dlss.frames[i].output.image, static_cast<VkImage>(rig.outputs[i]->image));
            // Not kept out: the hudless record is all zero.
            EXPECT_EQ(dlss.frames[i].hudless.image, VK_NULL_HANDLE);
            EXPECT_EQ(dlss.frames[i].hudless.width, 0u);
            EXPECT_EQ(dlss.frames[i].depth.width, kRw);
            EXPECT_EQ(dlss.frames[i].depth.format, VK_FORMAT_R32_SFLOAT);
            EXPECT_EQ(dlss.frames[i].motion.format, VK_FORMAT_R16G16_SFLOAT);
            EXPECT_FLOAT_EQ(dlss.frames[i].jitter_x, 0.25f);
            EXPECT_TRUE(dlss.frames[i].reset);
        }
        EXPECT_EQ(dlss.desc, (FrameGenDlss::Desc{kW, kH, VK_FORMAT_R8G8B8A8_UNORM, kRw, kRh}));
        // The next frame keeps the feature and no longer resets.
        dlss.frames.clear();
        rig.Capture(g);
        EXPECT_EQ(rig.Generate(g, true, c.outputs), c.expected);
        ASSERT_FALSE(dlss.frames.empty());
        // Still one create, because the unchanged Desc satisfies HasFrameGen.
        EXPECT_EQ(dlss.creates, 1);
        // The hudless frame started coming: reset once, and it goes to DLSS.
        EXPECT_TRUE(dlss.frames[0].reset);
        EXPECT_EQ(dlss.frames[0].hudless.image, static_cast<VkImage>(rig.hudless.image));
        dlss.frames.clear();
        rig.Capture(g);
        rig.Generate(g, true, c.outputs);
        ASSERT_FALSE(dlss.frames.empty());
        // A third frame with the same inputs no longer resets.
        EXPECT_FALSE(dlss.frames[0].reset);
    }
}

TEST(FrameGenerator, DlssFailuresFallBackToFsr) {
    ScopedSettings settings{2, 4};
    FakeDlss dlss;
    dlss.evaluate_ok = false;
    Rig rig;
    FrameGenerator g{FfxTest::Instance(), rig.scheduler, &dlss};
    rig.Capture(g);
    testing::internal::CaptureStdout();
    // A failed evaluation yields no frames, switches the mode setting to 1, stores the reason and
    // leaves a reset pending.
    EXPECT_EQ(rig.Generate(g), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("Frame generation: DLSS Frame Generation evaluation failed; using FSR 3.1\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(VtSettings::Get().frame_gen.load(), 1u);
    EXPECT_STREQ(VtSettings::Get().frame_gen_message.load(),
                 "DLSS Frame Generation evaluation failed");
    EXPECT_TRUE(g.ResetPending());
}

TEST(FrameGenerator, DlssWantedWithoutDlssFallsBackOnceToFsr) {
    const struct {
        bool wrapper;
        bool available;
        const char* reason;
    } cases[] = {
        {false, false, "libvtport_dlss.so and libnvsdk_ngx.so are not installed"},
        {true, true, "GeForce RTX 40 or newer, nvngx_dlssg.dll and a current driver are needed"},
        {true, false, "DLSS is unavailable on this system"},
    };
    for (const auto& c : cases) {
        ScopedSettings settings{2, 4};
        FakeDlss dlss;
        dlss.max_count = 0;
        dlss.available = c.available;
        Rig rig;
        testing::internal::CaptureStdout();
        // Construction alone decides the fallback and prints both lines.
        FrameGenerator g{FfxTest::Instance(), rig.scheduler, c.wrapper ? &dlss : nullptr};
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string("Frame generation: DLSS Frame Generation unavailable (") +
                           c.reason + "); using FSR 3.1\nFrame generation: FSR 3.1, 2x\n");
        EXPECT_EQ(VtSettings::Get().frame_gen.load(), 1u);
        EXPECT_EQ(VtSettings::Get().frame_gen_max.load(), 1u);
        EXPECT_STREQ(VtSettings::Get().frame_gen_message.load(),
                     "DLSS Frame Generation needs a GeForce RTX 40 or newer");
    }
}

TEST(FrameGenerator, FsrMakesOneFrameWhateverTheMultiplier) {
    // Mode 1 with multiplier 4 still gives one frame, and the startup line reads 2x.
    ScopedSettings settings{1, 4};
    FakeDlss dlss;
    Rig rig;
    testing::internal::CaptureStdout();
    FrameGenerator g{FfxTest::Instance(), rig.scheduler, &dlss};
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Frame generation: FSR 3.1, 2x\n");
    // No capture this frame: nothing, and the reset stays for the next generated frame.
    EXPECT_EQ(rig.Generate(g), 0u);
    EXPECT_TRUE(g.ResetPending());
    rig.Capture(g);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rig.Generate(g), 1u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Frame generation: FSR 3.1 64x48 (depth and motion 32x24), "),
              std::string::npos)
        << out;
    EXPECT_TRUE(g.HasFsrContext());
    EXPECT_FALSE(g.ResetPending());
    EXPECT_TRUE(dlss.frames.empty());
    // A camera cut passes reset; the frames of finished ticks are retired without waiting.
    rig.Capture(g, false);
    EXPECT_TRUE(g.ResetPending());
    EXPECT_EQ(rig.Generate(g), 1u);
    EXPECT_LE(g.PendingFrames(), 2u);
    // Zero size or no outputs skip the frame.
    rig.Capture(g);
    // Without outputs nothing is generated, and a reset is pending again for the next frame.
    EXPECT_EQ(rig.Generate(g, false, 0), 0u);
    EXPECT_TRUE(g.ResetPending());
}

TEST(FrameGenerator, FrameTimeOutsideTheRangeIs16_6) {
    // The argument is divided by 1,000,000, so 8'000'000 gives 8.0. Zero, negative values and
    // 200'000'000 or more give 16.6.
    EXPECT_FLOAT_EQ(FrameGenerator::FrameTimeMs(0), 16.6f);
    EXPECT_FLOAT_EQ(FrameGenerator::FrameTimeMs(250'000'000), 16.6f);
    EXPECT_FLOAT_EQ(FrameGenerator::FrameTimeMs(200'000'000), 16.6f);
    EXPECT_FLOAT_EQ(FrameGenerator::FrameTimeMs(-5), 16.6f);
    EXPECT_FLOAT_EQ(FrameGenerator::FrameTimeMs(8'000'000), 8.0f);
}

TEST(FrameGenerator, HudlessCaptureViewsAndModeMessages) {
    ScopedSettings settings{1, 2};
    Rig rig;
    FrameGenerator g{FfxTest::Instance(), rig.scheduler, nullptr};
    ViewedImage target{vk::Format::eR8G8B8A8Unorm, kW, kH, kFrameUsage, 4};
    auto* t = target.host.Data();
    std::fill(t, t + kW * kH * 4, u8{40});
    vk::Extent2D extent{};
    // Before the depth capture nothing is copied.
    rig.Run([&](vk::CommandBuffer cmd) {
        target.Upload(cmd, vk::ImageLayout::eTransferSrcOptimal);
        // Called before BeginCapture, so nothing is copied and Hudless still returns a null view.
        g.CaptureHudless(cmd, target.image, vk::Format::eR8G8B8A8Unorm, kW, kH);
    });
    EXPECT_FALSE(g.Hudless(vk::Format::eR8G8B8A8Unorm, extent));
    rig.Capture(g);
    testing::internal::CaptureStdout();
    rig.Run([&](vk::CommandBuffer cmd) {
        // Two captures in one frame log one line.
        g.CaptureHudless(cmd, target.image, vk::Format::eR8G8B8A8Unorm, kW, kH);
        g.CaptureHudless(cmd, target.image, vk::Format::eR8G8B8A8Unorm, kW, kH);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Frame generation: the picture before the UI, 64x48 R8G8B8A8Unorm\n");
    // Hudless also reports the captured size through extent.
    const vk::ImageView unorm = g.Hudless(vk::Format::eR8G8B8A8Unorm, extent);
    EXPECT_TRUE(unorm);
    EXPECT_EQ(extent, (vk::Extent2D{kW, kH}));
    EXPECT_EQ(g.Hudless(vk::Format::eR8G8B8A8Unorm, extent), unorm);
    // The same format gives back the same view; another format gets its own view over the same
    // image, hence two views.
    const vk::ImageView srgb = g.Hudless(vk::Format::eR8G8B8A8Srgb, extent);
    EXPECT_TRUE(srgb);
    EXPECT_NE(srgb, unorm);
    EXPECT_EQ(g.HudlessViews(), 2u);
    // Hudless frames start coming: one line, reset once; then stop: one line.
    testing::internal::CaptureStdout();
    EXPECT_EQ(rig.Generate(g, true), 1u);
    rig.Capture(g);
    EXPECT_FALSE(g.ResetPending());
    EXPECT_EQ(rig.Generate(g, true), 1u);
    rig.Capture(g);
    EXPECT_EQ(rig.Generate(g, false), 1u);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string kept = "Frame generation: UI kept out of the generated frames\n";
    const std::string without = "Frame generation: frames without a picture before the UI\n";
    ASSERT_NE(out.find(kept), std::string::npos) << out;
    // Each message appears exactly once, and the "without" line comes after the "kept" line.
    EXPECT_EQ(out.find(kept, out.find(kept) + 1), std::string::npos) << out;
    EXPECT_GT(out.find(without), out.find(kept)) << out;
    EXPECT_EQ(out.find(without, out.find(without) + 1), std::string::npos) << out;
    // Generate ended the frame: no picture before the UI until the next captures.
    EXPECT_FALSE(g.Hudless(vk::Format::eR8G8B8A8Unorm, extent));
    // Another size replaces the image and drops the views.
    ViewedImage small{vk::Format::eR8G8B8A8Unorm, kW / 2, kH / 2, kFrameUsage, 4};
    rig.Capture(g);
    rig.Run([&](vk::CommandBuffer cmd) {
        small.Upload(cmd, vk::ImageLayout::eTransferSrcOptimal);
        g.CaptureHudless(cmd, small.image, vk::Format::eR8G8B8A8Unorm, kW / 2, kH / 2);
    });
    // The views are dropped as soon as the new size is captured, before Hudless is asked again.
    EXPECT_EQ(g.HudlessViews(), 0u);
    EXPECT_TRUE(g.Hudless(vk::Format::eR8G8B8A8Unorm, extent));
    EXPECT_EQ(extent, (vk::Extent2D{kW / 2, kH / 2}));
}

TEST(FrameGenerator, UiComposePastesOnlyRealDifferences) {
    ScopedSettings settings{1, 2};
    Rig rig;
    // Picture before the UI: grey 100. Real frame: the same, except one pixel one step brighter
    // in every channel (not UI) and one pixel two steps brighter in green only (UI).
    u8* hud = rig.hudless.host.Data();
    u8* real = rig.frame.host.Data();
    // Both images start as opaque grey 100 everywhere.
    for (u32 i = 0; i < kW * kH; ++i) {
        for (int c = 0; c < 3; ++c) {
            hud[i * 4 + c] = real[i * 4 + c] = 100;
        }
        hud[i * 4 + 3] = real[i * 4 + 3] = 255;
    }
    // Pixels (10,10) and (30,20) in 64-wide rows are 650 and 1310; each pixel is 4 bytes.
    const u32 one = 10 * kW + 10, two = 20 * kW + 30;
    real[one * 4 + 0] = real[one * 4 + 1] = real[one * 4 + 2] = 101;
    real[two * 4 + 1] = 102;
    rig.Run([&](vk::CommandBuffer cmd) {
        rig.frame.Upload(cmd, vk::ImageLayout::eGeneral);
        rig.hudless.Upload(cmd, vk::ImageLayout::eGeneral);
    });
    FrameGenerator g{FfxTest::Instance(), rig.scheduler, nullptr};
    rig.Capture(g);
    ASSERT_EQ(rig.Generate(g, true), 1u);
    rig.Run([&](vk::CommandBuffer cmd) {
        // The output's tracked layout is set to eGeneral before Download reads from it.
        rig.outputs[0]->layout = vk::ImageLayout::eGeneral;
        rig.outputs[0]->Download(cmd, vk::ImageLayout::eGeneral);
    });
    const u8* out = rig.outputs[0]->host.Data();
    // The first generation (reset) shows the newest picture before the UI.
    EXPECT_EQ(out[(5 * kW + 5) * 4 + 1], 100);
    EXPECT_EQ(out[one * 4 + 0], 100) << "one step in every channel is not UI";
    EXPECT_EQ(out[one * 4 + 1], 100);
    EXPECT_EQ(out[two * 4 + 1], 102) << "two steps in one channel is UI";
    EXPECT_EQ(out[two * 4 + 0], 100);
}

TEST(FrameGenerator, SettingsFlippedOnAnotherThreadWhileGenerating) {
    ScopedSettings settings{2, 4};
    FakeDlss dlss;
    Rig rig;
    FrameGenerator g{FfxTest::Instance(), rig.scheduler, &dlss};
    std::atomic<bool> stop{false};
    // Cycles the multiplier through 2 to 4 and the maximum through 1 to 3 while frames are
    // generated. Under mode 2 the smallest of maximum, multiplier less one, and 3 outputs stays
    // between 1 and 3; after frame 20, mode 1 gives 1.
    std::thread menu{[&] {
        u32 i = 0;
        while (!stop.load()) {
            VtSettings::Get().frame_gen_multiplier.store(2 + (i % 3));
            dlss.max_count.store(1 + static_cast<s32>(i % 3));
            ++i;
            std::this_thread::yield();
        }
    }};
    // Stdout is captured only to keep the log out of the test output, and is discarded at the end.
    testing::internal::CaptureStdout();
    for (int frame = 0; frame < 40; ++frame) {
        if (frame == 20) {
            VtSettings::Get().frame_gen.store(1);
        }
        rig.Capture(g);
        const u32 n = rig.Generate(g);
        EXPECT_LE(n, 3u);
        EXPECT_GE(n, 1u);
    }
    stop = true;
    menu.join();
    testing::internal::GetCapturedStdout();
}

} // namespace
