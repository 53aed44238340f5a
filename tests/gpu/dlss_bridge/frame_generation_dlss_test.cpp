// DLSS Frame Generation of the frame generator through the real road: the DLSS wrapper, the bridge
// library and the fake NGX, on lavapipe seen as an NVIDIA GPU (test-only vendor stand-in), in a
// folder laid out as the host's. The fake's log shows one evaluation per generated frame with
// indices 1..n, the reset on the first only, and no picture before the UI when it is not kept
// out; the fake blits the real frame into each generated one.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/exit_hooks.h"
#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/image.h"

namespace {

using Vulkan::FrameGenerator;

// Opens the fake NGX library from the executable's directory, looks up an exported symbol and
// casts it to the requested function-pointer type. It returns null when the library cannot be
// opened. The handle is never closed, so the returned pointer stays usable for the rest of the
// process.
template <typename T>
T FakeFn(const char* name) {
    void* lib = dlopen((Vulkan::Dlss::ExecutableDirectory() + "/libnvsdk_ngx.so").c_str(),
                       RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? reinterpret_cast<T>(dlsym(lib, name)) : nullptr;
}

std::vector<std::string> FakeLog() {
    // If either symbol is missing, the loop condition fails at once and the log comes back empty
    // rather than crashing.
    const auto count = FakeFn<std::size_t (*)()>("FakeNgxLogCount");
    const auto line = FakeFn<const char* (*)(std::size_t)>("FakeNgxLogLine");
    std::vector<std::string> out;
    // count() is called again on each pass, so the copy reaches the end of the log as it stands
    // while copying.
    for (std::size_t i = 0; count && line && i < count(); ++i) {
        out.emplace_back(line(i));
    }
    return out;
}

// Counts whole lines that equal the text exactly, not lines that merely contain it.
std::size_t Count(const std::vector<std::string>& log, const std::string& text) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), text));
}

// Owns a 2D color image with one mip level and one layer, plus a view over all of it. The image
// starts in the Undefined layout, so its first use must transition it, as ToGeneral does.
struct Image {
    Image(Vulkan::Instance& instance, vk::Format format, u32 w, u32 h, vk::ImageUsageFlags usage)
        : device{instance.GetDevice()}, image{instance.GetDevice(), instance.GetAllocator()} {
        image.Create(vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                         .format = format,
                                         .extent = {w, h, 1},
                                         .mipLevels = 1,
                                         .arrayLayers = 1,
                                         .samples = vk::SampleCountFlagBits::e1,
                                         .tiling = vk::ImageTiling::eOptimal,
                                         .usage = usage,
                                         .initialLayout = vk::ImageLayout::eUndefined});
        // The call returns a result and a value together; the result is checked before the view is
        // kept.
        auto [r, v] = device.createImageView(vk::ImageViewCreateInfo{
            .image = image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        Vulkan::Check(r);
        view = v;
    }
    // Only the view is destroyed here. The destructor body runs before members are destroyed, so
    // the view goes away before the image it refers to.
    ~Image() {
        device.destroyImageView(view);
    }
    // The device is kept so the destructor can destroy the view without the instance.
    vk::Device device;
    VideoCore::UniqueImage image;
    vk::ImageView view{};
};

// Drops the old contents (old layout Undefined), moves the image to General and clears it to the
// given color. The second barrier keeps the layout and only makes the clear's write visible to any
// later command that reads the image in the same command buffer.
void ToGeneral(vk::CommandBuffer cmd, vk::Image image, const std::array<f32, 4>& clear) {
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                    .srcAccessMask = vk::AccessFlagBits2::eMemoryRead,
                                    .dstStageMask = vk::PipelineStageFlagBits2::eClear,
                                    .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                    .oldLayout = vk::ImageLayout::eUndefined,
                                    .newLayout = vk::ImageLayout::eGeneral,
                                    .image = image,
                                    .subresourceRange = range};
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    cmd.clearColorImage(image, vk::ImageLayout::eGeneral, vk::ClearColorValue{clear}, range);
    const vk::ImageMemoryBarrier2 after{.srcStageMask = vk::PipelineStageFlagBits2::eClear,
                                        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead,
                                        .oldLayout = vk::ImageLayout::eGeneral,
                                        .newLayout = vk::ImageLayout::eGeneral,
                                        .image = image,
                                        .subresourceRange = range};
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &after});
}

// The settings are stored before the instance and the generator are built, because the generator
// reads them when it is constructed. At 4x, each real frame gets 3 generated ones, which matches
// FrameGenMaxCount.
TEST(FrameGenerationDlss, ThreeFramesThroughTheBridgeAndTheFakeNgx) {
    VtSettings::Get().frame_gen.store(2);
    VtSettings::Get().frame_gen_multiplier.store(4);
    Vulkan::Instance instance{-1, true};
    Vulkan::Dlss* dlss = Vulkan::Dlss::Get();
    ASSERT_NE(dlss, nullptr);
    ASSERT_EQ(dlss->FrameGenMaxCount(), 3);
    {
        Vulkan::Scheduler scheduler{instance};
        // Stdout is captured only around construction, so the generator's one announcement line
        // can be compared exactly.
        testing::internal::CaptureStdout();
        auto g = std::make_unique<FrameGenerator>(instance, scheduler);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Frame generation: DLSS, 4x\n");
        EXPECT_EQ(VtSettings::Get().frame_gen_max.load(), 4u);

        // Depth is captured at half the output size on each axis (32x16 against 64x32);
        // BeginCapture gets the smaller size and Generate gets the larger one.
        constexpr u32 kW = 64, kH = 32, kRw = 32, kRh = 16;
        const auto color_usage =
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
            vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;
        Image depth{instance, vk::Format::eR32Sfloat, kRw, kRh,
                    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst};
        Image frame{instance, vk::Format::eR8G8B8A8Unorm, kW, kH, color_usage};
        // One output per generated frame, three in all, matching the count that Generate is
        // expected to return.
        std::array<std::unique_ptr<Image>, 3> outputs;
        std::array<FrameGenerator::Output, 3> targets{};
        for (u32 i = 0; i < 3; ++i) {
            outputs[i] =
                std::make_unique<Image>(instance, vk::Format::eR8G8B8A8Unorm, kW, kH, color_usage);
            targets[i] = {outputs[i]->image.image, outputs[i]->view};
        }
        // The fake's log is shared by the whole process and may already hold lines, so only the
        // lines added after this point are counted.
        const auto log_before = FakeLog().size();
        // Two flips. Each one clears depth and the real frame, captures depth, asks for three
        // generated frames and finishes the scheduler, so both flips' work is done before the log
        // is read.
        for (int f = 0; f < 2; ++f) {
            const vk::CommandBuffer cmd = scheduler.CommandBuffer();
            ToGeneral(cmd, depth.image.image, {0.5f, 0.0f, 0.0f, 0.0f});
            ToGeneral(cmd, frame.image.image, {0.25f, 0.5f, 0.75f, 1.0f});
            ASSERT_TRUE(g->BeginCapture(cmd, depth.view, kRw, kRh));
            g->EndCapture(cmd, {0.0f, 0.0f}, true);
            EXPECT_EQ(g->Generate(cmd, frame.image.image, frame.view, color_usage, {}, {}, kW, kH,
                                  targets),
                      3u);
            scheduler.Finish();
        }
        // Worked counts: 2 calls × 3 generated frames gives 6 evaluations. Each index from 1 to 3
        // appears twice, the count line appears 6 times, and the reset lines add up to 1 + 5 = 6.
        // The HUD-less pointer is null every time because Generate gets empty arguments for it.
        std::vector<std::string> log = FakeLog();
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log_before));
        for (u32 i = 1; i <= 3; ++i) {
            EXPECT_EQ(Count(log, "SetUI DLSSG.MultiFrameIndex=" + std::to_string(i)), 2u) << i;
        }
        EXPECT_EQ(Count(log, "SetUI DLSSG.MultiFrameCount=3"), 6u);
        // The first frame of the first call resets; nothing else does.
        EXPECT_EQ(Count(log, "SetUI DLSSG.Reset=1"), 1u);
        EXPECT_EQ(Count(log, "SetUI DLSSG.Reset=0"), 5u);
        EXPECT_EQ(Count(log, "SetPtr DLSSG.HUDLess=null"), 6u);
        EXPECT_EQ(Count(log, "EvaluateFeature feature=11"), 6u);
        // The fake's blit counter is checked with at least 6, one per generated frame.
        const auto blits = FakeFn<std::uint32_t (*)()>("FakeNgxBlits");
        ASSERT_NE(blits, nullptr);
        EXPECT_GE(blits(), 6u);
        // Destroying the generator must release the feature exactly once. The whole log is read
        // again here, without trimming.
        g.reset();
        EXPECT_EQ(Count(FakeLog(), "ReleaseFeature feature=11"), 1u);
    }
    // After the hooks, the settings are stored back to 0 and 2 so later tests in the same process
    // do not run with frame generation.
    Common::RunHostExitHooks();
    VtSettings::Get().frame_gen.store(0);
    VtSettings::Get().frame_gen_multiplier.store(2);
}

} // namespace
