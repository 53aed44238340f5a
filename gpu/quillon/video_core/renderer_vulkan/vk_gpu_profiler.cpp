/*
 * Measures the GPU time of labelled work with timestamp queries in one pool, split into slots that
 * frames use in turn. WriteTimestamp records a labelled timestamp into the current slot.
 * BeginFrame adds a closing timestamp, moves to the next slot, reads that slot's earlier frame
 * through Collect, resets its queries and lets Print report. Each label's time is the gap to the
 * following timestamp. Flush and Wait on the scheduler make sure results are read only after their
 * submission has finished.
 */
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

#include <algorithm>
#include <cstdlib>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

GpuProfiler* GpuProfiler::instance_ptr = nullptr;

void GpuProfiler::Init(const Instance& instance, Scheduler& scheduler) {
    // Only a value starting with '1' turns profiling on, and a second call keeps the existing
    // profiler.
    const char* value = std::getenv("VT_GPU_PROFILE");
    if (value == nullptr || value[0] != '1' || instance_ptr != nullptr) {
        return;
    }
    // Lives until the process ends.
    instance_ptr = new GpuProfiler(instance, scheduler);
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_)
    : device{instance.GetDevice()}, scheduler{scheduler_}, clock{[] { return Clock::now(); }} {
    last_report = clock();
    auto [result, pool] = device.createQueryPool(vk::QueryPoolCreateInfo{
        .queryType = vk::QueryType::eTimestamp,
        .queryCount = NumSlots * QueriesPerSlot,
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
               "create timestamp query pool", result);
    query_pool = pool;
    // Every query starts out reset; after that, BeginFrame resets only the queries a slot used.
    device.resetQueryPool(query_pool, 0, NumSlots * QueriesPerSlot);
    timestamp_period = static_cast<f64>(instance.GetLimits().timestampPeriod);
    for (auto& list : labels) {
        list.reserve(QueriesPerSlot);
    }
    std::fprintf(output, "GPU profile: on (timestamp period %.2f ns)\n", timestamp_period);
}

GpuProfiler::~GpuProfiler() {
    if (instance_ptr == this) {
        instance_ptr = nullptr;
    }
    // Timestamps may still be recorded or in flight: submit and wait before the pool goes.
    scheduler.Finish();
    device.destroyQueryPool(query_pool);
}

void GpuProfiler::RecordTimestamp(u32 query) {
    scheduler.Record([pool = query_pool, query](vk::CommandBuffer cmdbuf) {
        cmdbuf.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
    });
}

void GpuProfiler::WriteTimestamp(u64 label) {
    if (counts[slot] >= QueriesPerSlot - 1) {
        return; // the last query of a slot is kept for the closing timestamp
    }
    scheduler.EndRendering();
    // Example: slot 2 with 5 queries used gives query 2 * 4096 + 5 = 8197, and the count becomes
    // 6.
    const u32 query = slot * QueriesPerSlot + counts[slot]++;
    labels[slot].push_back(label);
    last_label = label;
    RecordTimestamp(query);
}

void GpuProfiler::BeginFrame() {
    // The slot collected below must have been submitted: waiting on queries that were never
    // submitted would never end. Submitting now (before this frame closes) also keeps the
    // submission's own timestamp in the current frame.
    const u32 next = (slot + 1) % NumSlots;
    if (closed[next] && closing_ticks[next] >= scheduler.CurrentTick()) {
        scheduler.Flush();
    }
    // A slot without timestamps gets no closing one and stays unclosed, so it is never collected.
    // The upper bound holds because WriteTimestamp stops at 4095.
    if (counts[slot] >= 1 && counts[slot] <= QueriesPerSlot - 1) {
        scheduler.EndRendering();
        RecordTimestamp(slot * QueriesPerSlot + counts[slot]++);
        closed[slot] = true;
        closing_ticks[slot] = scheduler.CurrentTick();
    }
    slot = (slot + 1) % NumSlots;
    if (closed[slot]) {
        Collect(slot);
    }
    // Queries above the old count were not written since their last reset, so resetting the used
    // range is enough.
    if (counts[slot] > 0) {
        device.resetQueryPool(query_pool, slot * QueriesPerSlot, counts[slot]);
    }
    counts[slot] = 0;
    labels[slot].clear();
    closed[slot] = false;
    Print();
}

std::optional<std::vector<u64>> GpuProfiler::ReadResults(u32 s, u32 count) {
    if (result_reader) {
        return result_reader(s, count);
    }
    std::vector<u64> values(count);
    const vk::Result result = device.getQueryPoolResults(
        query_pool, s * QueriesPerSlot, count, values.size() * sizeof(u64), values.data(),
        sizeof(u64), vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
    if (result != vk::Result::eSuccess) {
        return std::nullopt;
    }
    return values;
}

void GpuProfiler::Collect(u32 s) {
    // The slot's queries are written by the submission of its closing tick, which BeginFrame
    // made sure was submitted.
    scheduler.Wait(closing_ticks[s]);
    const u32 count = counts[s];
    const auto values = ReadResults(s, count);
    // A failed read drops the slot without counting a frame.
    if (!values || values->size() < count) {
        return;
    }
    // Timestamp i opens label i and timestamp i+1 ends it, so the closing timestamp has no label.
    // With count 3 and labels A and B, A gets v1 - v0 and B gets v2 - v1.
    for (u32 i = 0; i + 1 < count; ++i) {
        const f64 interval = static_cast<f64>((*values)[i + 1] - (*values)[i]);
        Total& total = totals[labels[s][i]];
        // The period is nanoseconds per tick, so 250000 ticks at 4 ns add 1 ms.
        total.ms += timestamp_period * interval / 1'000'000.0;
        total.count += 1;
    }
    ++frames;
}

void GpuProfiler::Print() {
    const auto now = clock();
    // With no collected frame nothing prints, which also keeps the divisions below from dividing
    // by zero.
    if (now - last_report < ReportInterval || frames == 0) {
        return;
    }
    last_report = now;
    std::vector<std::pair<u64, Total>> sorted(totals.begin(), totals.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    f64 sum = 0.0;
    for (const auto& entry : sorted) {
        sum += entry.second.ms;
    }
    const f64 per_frame = static_cast<f64>(frames);
    std::fprintf(output, "GPU profile: %.2f ms/frame over %llu frames, %zu labels\n",
                 sum / per_frame, static_cast<unsigned long long>(frames), sorted.size());
    for (std::size_t i = 0; i < sorted.size() && i < ReportLines; ++i) {
        const auto& [label, total] = sorted[i];
        std::fprintf(output, "  %6.3f ms/frame %5.1f/frame  %s\n", total.ms / per_frame,
                     static_cast<f64>(total.count) / per_frame, names[label].c_str());
    }
    std::fflush(output);
    // Each report covers only the frames since the previous one.
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
