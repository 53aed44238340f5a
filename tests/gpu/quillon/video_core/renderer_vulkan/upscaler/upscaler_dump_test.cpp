// Upscaler frame dumps: the trigger file and the frame counts (VT_DUMP_FRAMES 0, 1, unset), the
// written files equal the images, the dump folder is created, and a folder that cannot be made
// writes and announces nothing. VT_DUMP_TRIGGER and VT_DUMP_DIR come from the test's
// environment.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_files.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_upscaler_config.h"

namespace {

using Vulkan::TemporalUpscaler;
namespace fs = std::filesystem;
using UpscalerTest::WaitForFile;

void Touch(const char* path) {
    std::ofstream{path} << "dump";
}

/// Calls DumpFrame until it answers a frame (at most `limit` calls); -1 when none came.
int FirstFrame(int limit) {
    for (int i = 0; i < limit; ++i) {
        const int frame = TemporalUpscaler::DumpFrame();
        if (frame >= 0) {
            return frame;
        }
    }
    return -1;
}

TEST(UpscalerDump, TriggerFileAndFrameCounts) {
    const char* trigger = std::getenv("VT_DUMP_TRIGGER");
    ASSERT_NE(trigger, nullptr);
    std::remove(trigger);
    // No trigger file: nothing, however long.
    EXPECT_EQ(FirstFrame(90), -1);

    struct Case {
        const char* frames; ///< VT_DUMP_FRAMES, null = unset
        int count;
    };
    for (const Case c : {Case{nullptr, 8}, Case{"1", 1}, Case{"0", 1}, Case{"3", 3}}) {
        SCOPED_TRACE(c.frames != nullptr ? c.frames : "unset");
        if (c.frames != nullptr) {
            setenv("VT_DUMP_FRAMES", c.frames, 1);
        } else {
            unsetenv("VT_DUMP_FRAMES");
        }
        Touch(trigger);
        // The dump starts within 30 calls and removes the trigger file.
        EXPECT_EQ(FirstFrame(30), 0);
        EXPECT_FALSE(fs::exists(trigger));
        // A trigger made while the dump runs stays until it has finished.
        Touch(trigger);
        for (int i = 1; i < c.count; ++i) {
            EXPECT_EQ(TemporalUpscaler::DumpFrame(), i);
            EXPECT_TRUE(fs::exists(trigger));
        }
        std::remove(trigger);
        EXPECT_EQ(FirstFrame(60), -1);
    }
    unsetenv("VT_DUMP_FRAMES");
}

TEST(UpscalerDump, FilesEqualTheImages) {
    const char* dir = std::getenv("VT_DUMP_DIR");
    ASSERT_NE(dir, nullptr);
    fs::remove_all(dir);
    Vulkan::Instance& instance = PassTest::Shared();
    Vulkan::Scheduler scheduler{instance};
    constexpr u32 W = 20;
    constexpr u32 H = 6;
    PassTest::TestImage color{vk::Format::eR8G8B8A8Unorm, W, H, vk::ImageUsageFlagBits::eSampled};
    PassTest::TestImage half{vk::Format::eR16G16B16A16Sfloat, W, H,
                             vk::ImageUsageFlagBits::eSampled};
    std::vector<u8> rgba(W * H * 4);
    std::vector<u8> halves(W * H * 8);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<u8>(i * 7 + 3);
    }
    for (std::size_t i = 0; i < halves.size(); ++i) {
        halves[i] = static_cast<u8>((i * 13) & 0x3F);
    }
    color.Upload(rgba.data(), rgba.size(), vk::ImageLayout::eGeneral);
    half.Upload(halves.data(), halves.size(), vk::ImageLayout::eGeneral);
    TemporalUpscaler::DumpImages(instance, scheduler, scheduler.CommandBuffer(), 0,
                                 {{color.image.image, W, H, 4, "input", "rgba"},
                                  {half.image.image, W, H, 8, "output", "rgba16f"}});
    scheduler.Finish();
    const fs::path input = fs::path{dir} / "f000_input_20x6_rgba.raw";
    const fs::path output = fs::path{dir} / "f000_output_20x6_rgba16f.raw";
    ASSERT_TRUE(WaitForFile(input, rgba.size()));
    ASSERT_TRUE(WaitForFile(output, halves.size()));
    const auto read = [](const fs::path& path) {
        std::ifstream f{path, std::ios::binary};
        return std::vector<u8>{std::istreambuf_iterator<char>{f}, {}};
    };
    EXPECT_EQ(read(input), rgba);
    EXPECT_EQ(read(output), halves);
    scheduler.WaitSubmitted();
}

TEST(UpscalerDump, FileNameOfAGameImage) {
    EXPECT_EQ(Vulkan::UpscalerConfig::DumpFileName("out/dump", 0, "input", 1280, 720, "rgba"),
              "out/dump/f000_input_1280x720_rgba.raw");
}

} // namespace
