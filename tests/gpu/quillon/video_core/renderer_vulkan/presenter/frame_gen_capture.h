#pragma once

// What the upscaler does for frame generation at the scene point, for presenter tests that have
// no rasterizer: a flat depth copied by the frame generator and the end of its capture, recorded
// into the presenter's drawing scheduler.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "gpu/shim/settings/vt_settings.h"
#include "gpu/shim/window/window.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/presenter/display_buffer.h"

#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace PresenterTest {

using namespace Vulkan;

/// The depth image and the capture.
struct FrameGenCapture {
    explicit FrameGenCapture(Presenter& p) : presenter{p} {
        Instance& instance = presenter.GetInstance();
        Check(instance.GetAllocator().CreateImage(
            vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                .format = vk::Format::eR32Sfloat,
                                .extent = {kDepthW, kDepthH, 1},
                                .mipLevels = 1,
                                .arrayLayers = 1,
                                .samples = vk::SampleCountFlagBits::e1,
                                .tiling = vk::ImageTiling::eOptimal,
                                .usage = vk::ImageUsageFlagBits::eSampled |
                                         vk::ImageUsageFlagBits::eTransferDst,
                                .initialLayout = vk::ImageLayout::eUndefined},
            AllocationCreateInfo{}, image, allocation));
        auto [r, v] = instance.GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = image,
            .viewType = vk::ImageViewType::e2D,
            .format = vk::Format::eR32Sfloat,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        Check(r);
        view = v;
    }
    ~FrameGenCapture() {
        presenter.GetDrawScheduler().Finish();
        presenter.GetInstance().GetDevice().destroyImageView(view);
        presenter.GetInstance().GetAllocator().DestroyImage(image, allocation);
    }
    void Record() {
        Scheduler& scheduler = presenter.GetDrawScheduler();
        scheduler.EndRendering();
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        const vk::ImageMemoryBarrier2 to_clear{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eShaderRead,
            .dstStageMask = vk::PipelineStageFlagBits2::eClear,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eGeneral,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_clear});
        cmd.clearColorImage(image, vk::ImageLayout::eGeneral,
                            vk::ClearColorValue{std::array{0.5f, 0.0f, 0.0f, 0.0f}},
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        const vk::ImageMemoryBarrier2 to_read{
            .srcStageMask = vk::PipelineStageFlagBits2::eClear,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
            .oldLayout = vk::ImageLayout::eGeneral,
            .newLayout = vk::ImageLayout::eGeneral,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_read});
        FrameGenerator* g = presenter.GetFrameGenerator();
        if (g->BeginCapture(cmd, view, kDepthW, kDepthH)) {
            g->EndCapture(cmd, {0.0f, 0.0f}, true);
        }
    }

    static constexpr u32 kDepthW = 320, kDepthH = 180;
    Presenter& presenter;
    vk::Image image{};
    Allocation* allocation = nullptr;
    vk::ImageView view{};
};

/// How long the calling thread has waited for a processor so far (its run-queue delay in the
/// kernel's scheduler statistics), in milliseconds; 0 where the kernel keeps no such count.
inline f64 ThreadRunQueueWaitMs() {
    std::ifstream in{"/proc/thread-self/schedstat"};
    u64 running_ns = 0;
    u64 waiting_ns = 0;
    if (!(in >> running_ns >> waiting_ns)) {
        return 0.0;
    }
    return static_cast<f64>(waiting_ns) / 1e6;
}

/// Flips of a 640x360 display buffer with frame generation `mode` on: every flip yields
/// `expected` generated frames, shown first at interval * j / (n + 1) after the frame's arrival
/// and the real frame at interval * n / (n + 1) (within 2 ms, plus the time the machine's load
/// kept the presenting thread from a processor during that flip); one flip dumps them. Flips
/// about 90 ms apart (those under 100 ms count) raise the smoothed interval well above lavapipe's
/// cost of one present, so that the spacing itself is measured.
inline void CheckFrameGenerationFlips(u32 mode, u32 multiplier, u32 expected) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("kv8_fg_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path trigger = dir / "dump";
    ::setenv("VT_FRAME_DUMP_TRIGGER", trigger.c_str(), 1);
    ::setenv("VT_DUMP_DIR", dir.c_str(), 1);
    VtSettings::Get().frame_gen.store(mode);
    VtSettings::Get().frame_gen_multiplier.store(multiplier);
    {
        Frontend::WindowSDL window{640, 360, "frame generation test"};
        auto presenter = std::make_unique<Presenter>(window, nullptr);
        ASSERT_NE(presenter->GetFrameGenerator(), nullptr);
        auto capture = std::make_unique<FrameGenCapture>(*presenter);
        constexpr u32 kW = 640, kH = 360;
        std::vector<u8> pixels(kW * kH * 4, 128);
        Libraries::VideoOut::BufferAttributeGroup group = LinearSrgbGroup(kW, kH);
        const u64 address = reinterpret_cast<u64>(pixels.data());
        presenter->RegisterVideoOutSurface(group, address);

        // Without a capture nothing is generated.
        Frame* first = presenter->PrepareFrame(group, address);
        presenter->GetDrawScheduler().Finish();
        EXPECT_EQ(first->generated_count, 0u);
        presenter->Present(first, false, false);
        EXPECT_EQ(presenter->PresentOffsets().size(), 1u);

        auto last = std::chrono::steady_clock::now();
        constexpr int kFlips = 24;
        constexpr int kChecked = 8;
        std::vector<int> on_time(expected + 1, 0);
        for (int i = 0; i < kFlips; ++i) {
            if (i == kFlips - 2) {
                std::ofstream{trigger} << "";
            }
            capture->Record();
            Frame* frame = presenter->PrepareFrame(group, address);
            ASSERT_EQ(frame->generated_count, expected);
            // The pacing, not lavapipe's rendering time, is measured.
            presenter->GetDrawScheduler().Finish();
            std::this_thread::sleep_until(last + std::chrono::milliseconds{90});
            last = std::chrono::steady_clock::now();
            const f64 run_queue_before = ThreadRunQueueWaitMs();
            presenter->Present(frame, false, true);
            // The time the machine's load kept the presenting thread (this one) from running
            // while it paced the images, which no pacing can make up for.
            const f64 held_back_ms = ThreadRunQueueWaitMs() - run_queue_before;
            const auto offsets = presenter->PresentOffsets();
            ASSERT_EQ(offsets.size(), expected + 1);
            if (i < kFlips - kChecked) {
                continue;
            }
            // Each image goes to the swapchain at its time, or at once when lavapipe was still
            // presenting the one before at that time; never early. On a loaded machine it may be
            // late by as much as the thread was held back; most (not all) checked flips must be
            // on time even so.
            const f64 interval_ms = presenter->FlipIntervalMs();
            for (u32 j = 0; j <= expected; ++j) {
                const f64 target = interval_ms * j / (expected + 1);
                const f64 previous_end = j == 0 ? 0.0 : static_cast<f64>(offsets[j - 1].end) / 1e6;
                const f64 start = static_cast<f64>(offsets[j].start) / 1e6;
                EXPECT_GE(start, target - 0.1) << "image " << j << " of " << expected + 1;
                if (start <= std::max(target, previous_end) + 2.0 + held_back_ms) {
                    ++on_time[j];
                }
            }
        }
        for (u32 j = 0; j <= expected; ++j) {
            EXPECT_GE(on_time[j], kChecked * 3 / 4) << "image " << j << " of " << expected + 1;
        }
        presenter->GetDrawScheduler().Finish();
        const std::string size = "_000_" + std::to_string(presenter->FrameWidth()) + "x" +
                                 std::to_string(presenter->FrameHeight()) + ".raw";
        const fs::path last_generated = dir / ("generated" + std::to_string(expected - 1) + size);
        for (int i = 0; i < 500 && !fs::exists(last_generated); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        for (u32 j = 0; j < 3; ++j) {
            EXPECT_EQ(fs::exists(dir / ("generated" + std::to_string(j) + size)), j < expected)
                << j;
        }
        capture.reset();
        presenter.reset();
    }
    VtSettings::Get().frame_gen.store(0);
    VtSettings::Get().frame_gen_multiplier.store(2);
    ::unsetenv("VT_FRAME_DUMP_TRIGGER");
    fs::remove_all(dir);
}

} // namespace PresenterTest
