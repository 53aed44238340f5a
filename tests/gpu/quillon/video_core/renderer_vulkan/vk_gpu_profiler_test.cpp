// The GPU profiler: creation by switch, per-label maths with injected results and clock, report
// lines, and a real run on lavapipe.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "vk_test_common.h"

namespace {

using namespace std::chrono_literals;
using VkTest::SharedInstance;
using Vulkan::GpuProfiler;
using Vulkan::Scheduler;

/// Reads what the profiler printed into a temporary file.
class Output {
public:
    Output() : file{std::tmpfile()} {}
    ~Output() {
        std::fclose(file);
    }
    std::vector<std::string> Lines() {
        std::fflush(file);
        std::rewind(file);
        std::vector<std::string> lines;
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), file)) {
            lines.emplace_back(buffer);
        }
        std::rewind(file);
        return lines;
    }
    std::FILE* file;
};

/// A profiler with injected time, results and output; the frames' timestamps are still recorded
/// into the scheduler.
struct Harness {
    Harness() : scheduler{SharedInstance(), true}, profiler{SharedInstance(), scheduler} {
        profiler.SetOutputForTesting(output.file);
        profiler.SetTimestampPeriodForTesting(1.0);
        profiler.SetClockForTesting([this] { return now; });
        profiler.SetResultReaderForTesting([this](u32 slot, u32 count) {
            read_slots.push_back(slot);
            std::vector<u64> values = results;
            values.resize(count);
            return std::optional{values};
        });
    }
    /// Runs BeginFrame until the frame written now is collected (four frame starts).
    void CollectCurrentFrame() {
        for (int i = 0; i < 4; ++i) {
            profiler.BeginFrame();
        }
    }
    Scheduler scheduler;
    GpuProfiler profiler;
    Output output;
    GpuProfiler::Clock::time_point now{};
    std::vector<u64> results;
    std::vector<u32> read_slots;
};

TEST(GpuProfiler, CreatedOnlyWhenSwitchedOn) {
    struct Case {
        const char* value;
        bool created;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"yes", false},
                          Case{"1", true}, Case{"10", true}}) {
        if (c.value) {
            setenv("VT_GPU_PROFILE", c.value, 1);
        } else {
            unsetenv("VT_GPU_PROFILE");
        }
        Scheduler scheduler{SharedInstance()};
        GpuProfiler::Init(SharedInstance(), scheduler);
        EXPECT_EQ(GpuProfiler::instance_ptr != nullptr, c.created) << (c.value ? c.value : "unset");
        if (GpuProfiler::instance_ptr) {
            // A second Init keeps the first profiler.
            GpuProfiler* first = GpuProfiler::instance_ptr;
            GpuProfiler::Init(SharedInstance(), scheduler);
            EXPECT_EQ(GpuProfiler::instance_ptr, first);
            delete GpuProfiler::instance_ptr;
            EXPECT_EQ(GpuProfiler::instance_ptr, nullptr);
        }
    }
    unsetenv("VT_GPU_PROFILE");
}

// A, B, A in one frame: A gets two intervals, B one; the last interval ends at the closing
// timestamp; the report gives A 2.0 intervals per frame.
TEST(GpuProfiler, LabelsGetTheTimeToTheNextTimestamp) {
    Harness h;
    h.profiler.Names()[0xA] = "pass A";
    h.profiler.Names()[0xB] = "pass B";
    h.profiler.WriteTimestamp(0xA);
    h.profiler.WriteTimestamp(0xB);
    h.profiler.WriteTimestamp(0xA);
    EXPECT_EQ(h.profiler.LastLabel(), 0xAu);
    h.results = {0, 1'000'000, 3'000'000, 7'000'000}; // closing timestamp last
    h.CollectCurrentFrame();
    ASSERT_EQ(h.read_slots, (std::vector<u32>{0}));
    EXPECT_EQ(h.profiler.Frames(), 1u);
    const auto& totals = h.profiler.Totals();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_DOUBLE_EQ(totals.at(0xA).ms, 1.0 + 4.0);
    EXPECT_EQ(totals.at(0xA).count, 2u);
    EXPECT_DOUBLE_EQ(totals.at(0xB).ms, 2.0);
    EXPECT_EQ(totals.at(0xB).count, 1u);

    h.now += 5s;
    h.profiler.Print();
    const auto lines = h.output.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GPU profile: 7.00 ms/frame over 1 frames, 2 labels\n");
    EXPECT_EQ(lines[1], "   5.000 ms/frame   2.0/frame  pass A\n");
    EXPECT_EQ(lines[2], "   2.000 ms/frame   1.0/frame  pass B\n");
    EXPECT_EQ(h.profiler.Frames(), 0u) << "a report starts new totals";
    EXPECT_TRUE(h.profiler.Totals().empty());
    h.scheduler.Finish();
}

TEST(GpuProfiler, EmptyFramesAndReportTiming) {
    Harness h;
    // Frames without timestamps are not closed, not collected, not counted.
    for (int i = 0; i < 8; ++i) {
        h.profiler.BeginFrame();
    }
    EXPECT_TRUE(h.read_slots.empty());
    EXPECT_EQ(h.profiler.Frames(), 0u);
    // Forty labels, each written once per frame: the report lists 30 but counts and sums 40.
    h.results.clear();
    for (u64 i = 0; i <= 40; ++i) {
        h.results.push_back(i * i * 1000);
    }
    for (u64 label = 1; label <= 40; ++label) {
        h.profiler.WriteTimestamp(label);
    }
    h.CollectCurrentFrame();
    EXPECT_EQ(h.profiler.Frames(), 1u);
    h.now += 4s;
    h.profiler.Print();
    EXPECT_TRUE(h.output.Lines().empty()) << "less than 5 seconds: nothing printed";
    h.now += 1s;
    h.profiler.Print();
    const auto lines = h.output.Lines();
    ASSERT_EQ(lines.size(), 1u + 30u);
    // Sum of all forty intervals: 40^2 * 1000 ns = 1.6 ms.
    EXPECT_EQ(lines[0], "GPU profile: 1.60 ms/frame over 1 frames, 40 labels\n");
    // The most expensive label (the last, 79 us) comes first; the one without a name prints
    // an empty name.
    EXPECT_EQ(lines[1], "   0.079 ms/frame   1.0/frame  \n");
    h.scheduler.Finish();
}

TEST(GpuProfiler, SlotLimitAndFailedReads) {
    Harness h;
    for (u32 i = 0; i < GpuProfiler::QueriesPerSlot + 10; ++i) {
        h.profiler.WriteTimestamp(1);
    }
    EXPECT_EQ(h.profiler.SlotCount(0), GpuProfiler::QueriesPerSlot - 1);
    h.profiler.SetResultReaderForTesting([](u32, u32) { return std::nullopt; });
    h.CollectCurrentFrame();
    EXPECT_EQ(h.profiler.Frames(), 0u) << "a failed read counts nothing";
    EXPECT_TRUE(h.profiler.Totals().empty());
    h.scheduler.Finish();
}

// Real timestamps on lavapipe, frames started without any submission of their own: collecting a
// frame first submits its work instead of waiting for queries that were never submitted.
TEST(GpuProfiler, RealRunWithoutSubmissions) {
    VkTest::Watchdog watchdog{60s};
    Scheduler scheduler{SharedInstance(), true};
    GpuProfiler profiler{SharedInstance(), scheduler};
    Output output;
    profiler.SetOutputForTesting(output.file);
    VkTest::HostBuffer buffer{SharedInstance(), 1 << 20};
    for (int frame = 0; frame < 12; ++frame) {
        profiler.WriteTimestamp(0x1234);
        scheduler.Record([b = buffer.buffer](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            };
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
            cmdbuf.fillBuffer(b, 0, VK_WHOLE_SIZE, 0x01010101);
        });
        profiler.WriteTimestamp(0x5678);
        profiler.BeginFrame();
    }
    EXPECT_GE(profiler.Frames(), 8u);
    EXPECT_EQ(profiler.Totals().at(0x1234).count, profiler.Frames());
    EXPECT_GE(profiler.Totals().at(0x1234).ms, 0.0);
    scheduler.Finish();
}

// The scheduler stamps each submission of the profiled scheduler with the idle label.
TEST(GpuProfiler, SubmissionsAreLabelled) {
    Scheduler scheduler{SharedInstance(), true};
    GpuProfiler::instance_ptr = new GpuProfiler(SharedInstance(), scheduler);
    GpuProfiler& profiler = *GpuProfiler::instance_ptr;
    profiler.SetOutputForTesting(stderr);
    scheduler.Flush();
    EXPECT_EQ(profiler.LastLabel(), 0x5B317u);
    EXPECT_EQ(profiler.Names().at(0x5B317), "(between submissions: GPU idle)");
    EXPECT_EQ(profiler.SlotCount(profiler.CurrentSlot()), 1u);
    Scheduler other{SharedInstance()};
    other.Flush();
    EXPECT_EQ(profiler.SlotCount(profiler.CurrentSlot()), 1u) << "another scheduler's submission";
    delete GpuProfiler::instance_ptr;
    scheduler.Finish();
}

} // namespace
