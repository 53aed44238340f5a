#pragma once

// The frame statistics of the present side (VT_FRAME_STATS): at every flip the time since the
// previous flip is noted, a flip that took more than 40 ms is explained from the counters of
// the GPU side, and every five seconds a report of rates, pacing and waits is printed.

#include <atomic>
#include <cstdio>
#include <vector>

#include "common/types.h"

namespace Libraries::VideoOut {

/// Counters kept by the renderer, which sits above this library: the graphics registration
/// points the statistics at them. A counter left null reads as 0.
struct RendererCounters {
    // Texture cache and staging.
    std::atomic<u64>* images_registered = nullptr;
    std::atomic<u64>* image_upload_bytes = nullptr;
    std::atomic<u64>* t_image_create = nullptr;
    std::atomic<u64>* t_refresh = nullptr;
    std::atomic<u64>* t_staging = nullptr;
    // Scheduler.
    std::atomic<u64>* direct_recordings = nullptr;
    std::atomic<u64>* sync_recording_ns = nullptr;
    std::atomic<u64>* tick_wait_ns = nullptr;
    std::atomic<u64>* host_copy_waits = nullptr;
    std::atomic<u64>* host_copies_wait_ns = nullptr;
    std::atomic<u64>* copy_threads_wait_ns = nullptr;
    std::atomic<u64>* t_host_wait = nullptr;
    // Pipeline cache.
    std::atomic<u32>* compiles = nullptr;
    std::atomic<u64>* compile_ns = nullptr;
    std::atomic<u64>* early_tables = nullptr;
    // Rasterizer.
    std::atomic<u64>* draws = nullptr;
    std::atomic<u64>* dispatches = nullptr;
    std::atomic<u64>* reduced_draws = nullptr;
    std::atomic<u64>* scene_draws = nullptr;
    std::atomic<u64>* vertex_ranges_narrowed = nullptr;
    std::atomic<u64>* vertex_range_unknown[3] = {};
    std::atomic<u64>* dma_src_cpu = nullptr;
    std::atomic<u64>* dma_src_gpu = nullptr;
    std::atomic<u64>* dma_src_page_only = nullptr;
    std::atomic<u64>* dma_src_image = nullptr;
    std::atomic<u64>* rewalked_tables = nullptr;
    std::atomic<u64>* patch_batches = nullptr;
};

/// Points the statistics at the renderer's counters (before the first flip).
void SetRendererCounters(const RendererCounters& counters);

/// The report's own switch: VT_FRAME_STATS beginning with 1, t or y (read once).
bool FrameStatsOn();

/// The statistics state of the flips (used by the thread that runs Flip only).
class FrameStats {
public:
    /// One statistics step at steady-clock time `now_ns`; the lines go to `out`.
    void Step(s64 now_ns, u32 vblank_hz, std::FILE* out);

    /// The counters the report compares between steps, as read at one step.
    struct Values {
        u64 read_faults, read_faults_cmd, t_read_faults, t_read_faults_cmd, t_write_faults;
        u64 images_registered, image_upload_bytes, buffer_upload_bytes;
        u64 draws, dispatches, submissions;
        u64 gpu_user_us, gpu_sys_us, gpu_invol_switches, gpu_vol_switches, gpu_minor_faults;
        u64 gpu_signal_faults;
        u64 t_resident, t_protect, t_image_create, t_refresh, t_staging, t_host_wait;
        u64 protect_calls, protect_pages, protect_revoke_calls, protect_revoke_pages;
        u64 copy_bytes, t_copy, t_copy_cpu, copy_sys_us, copy_minflt;
        u64 readback_done, readback_fast, readback_running, readback_recording, readback_unknown;
        u64 download_fast, download_drain, readback_direct, t_fast_wait;
        u64 cpu_gpu_both_pages, upload_gpu_bytes_skipped;
        u64 submit_lag_ns, submit_lag_count, early_tables;
        u64 dma_src_cpu, dma_src_gpu, dma_src_page_only, dma_src_image;
        u64 rewalked_tables, walker_gpu_sharp_words, walker_gpu_data_words, walker_dma_words;
        u64 walker_patches, patch_batches;
        u64 vertex_ranges_narrowed, vertex_range_unknown[3], streaming_uploads, streaming_bytes;
        u64 marks_without_fault;
        u64 write_window_opens, write_window_pages, write_window_reprotected;
        u64 write_window_early, write_window_refaults;
        u64 pinned_copies, pinned_copy_bytes, pinned_mirrors, pinned_private;
        u64 pinned_full_uploads, pinned_upload_pages, pinned_invalidations;
    };

private:
    void Stall(double interval_ms, double gpu_ms, const Values& now, std::FILE* out);
    void Report(s64 now_ns, u32 vblank_hz, const Values& now, std::FILE* out);

    bool started = false;
    s64 window_start = 0;
    s64 last = 0;
    double worst_ms = 0.0;
    std::vector<double> intervals;
    u32 frames = 0;
    Values at_flip{};   ///< at the previous step
    Values at_report{}; ///< at the previous report (or the first step)
    bool gpu_clock_read = false;
    s64 gpu_cpu_ns = 0;
    u64 samples_printed = 0;
};

} // namespace Libraries::VideoOut
