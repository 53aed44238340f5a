#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

/// GPU time per label of the host's own work. Writers record a timestamp with a 64-bit label
/// where a piece of work begins; a label's time runs to the next timestamp of the same frame.
/// Frames rotate through 4 slots of 4096 queries and are read back 3 frames later; every
/// 5 seconds "GPU profile:" lines report the average milliseconds per frame of the 30 most
/// expensive labels. Exists only when VT_GPU_PROFILE begins with "1"; not thread-safe (its
/// writers take turns at recording into the main scheduler).
class GpuProfiler {
public:
    static constexpr u32 NumSlots = 4;
    static constexpr u32 QueriesPerSlot = 4096;
    static constexpr std::size_t ReportLines = 30;
    static constexpr std::chrono::nanoseconds ReportInterval = std::chrono::seconds{5};

    struct Total {
        f64 ms = 0.0;
        u64 count = 0;
    };
    using Clock = std::chrono::steady_clock;

    /// Creates the profiler when VT_GPU_PROFILE begins with "1" and none exists.
    static void Init(const Instance& instance, Scheduler& scheduler);
    /// The one profiler, null while profiling is off.
    static GpuProfiler* instance_ptr;

    GpuProfiler(const Instance& instance, Scheduler& scheduler);
    ~GpuProfiler();

    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    /// Records a timestamp for the label in the current frame (dropped past 4095 in a frame).
    void WriteTimestamp(u64 label);
    /// Closes the current frame, moves to the next slot, collects and resets it, and prints a
    /// report when one is due.
    void BeginFrame();
    /// Reads a closed slot's timestamps and adds them to the totals.
    void Collect(u32 slot);
    /// Prints and clears the totals, at most once every 5 seconds.
    void Print();

    Scheduler& GetScheduler() const {
        return scheduler;
    }
    u64 LastLabel() const {
        return last_label;
    }
    /// Display names of the labels, filled by the writers.
    std::unordered_map<u64, std::string>& Names() {
        return names;
    }
    const std::unordered_map<u64, Total>& Totals() const {
        return totals;
    }
    u64 Frames() const {
        return frames;
    }
    u32 CurrentSlot() const {
        return slot;
    }
    u32 SlotCount(u32 s) const {
        return counts[s];
    }

    // Test support.
    /// Replaces the clock; the last report is taken as now.
    void SetClockForTesting(std::function<Clock::time_point()> fn) {
        clock = std::move(fn);
        last_report = clock();
    }
    /// Replaces the read of query results (slot, count) -> values, or nothing on failure.
    void SetResultReaderForTesting(
        std::function<std::optional<std::vector<u64>>(u32 slot, u32 count)> fn) {
        result_reader = std::move(fn);
    }
    void SetOutputForTesting(std::FILE* file) {
        output = file;
    }
    void SetTimestampPeriodForTesting(f64 period) {
        timestamp_period = period;
    }

private:
    void RecordTimestamp(u32 query);
    std::optional<std::vector<u64>> ReadResults(u32 slot, u32 count);

    vk::Device device;
    Scheduler& scheduler;
    vk::QueryPool query_pool{};
    f64 timestamp_period = 1.0;
    u32 slot = 0;
    std::array<std::vector<u64>, NumSlots> labels;
    std::array<u32, NumSlots> counts{};
    std::array<bool, NumSlots> closed{};
    /// The tick of the submission that carries each slot's closing timestamp.
    std::array<u64, NumSlots> closing_ticks{};
    std::unordered_map<u64, std::string> names;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    u64 last_label = 0;
    Clock::time_point last_report;
    std::function<Clock::time_point()> clock;
    std::function<std::optional<std::vector<u64>>(u32, u32)> result_reader;
    std::FILE* output = stdout;
};

} // namespace Vulkan
