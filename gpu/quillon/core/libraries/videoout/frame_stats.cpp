/*
 * Measures presentation from the flip thread. Each Step notes the time since the previous flip and
 * takes a Values snapshot of counters from the renderer, the page-protection, copy and walker
 * statistics, and VtStats. A flip longer than 40 ms prints a stall breakdown as differences
 * against the previous step's snapshot in at_flip. Every five seconds Report prints per-second
 * rates against the snapshot in at_report, plus pacing over the window's intervals. Some counters
 * are taken (read and set to 0) rather than diffed, so each covers exactly one report window.
 * SetRendererCounters is meant to run before the first Step, because every snapshot reads through
 * the pointers it copies.
 */
#include "core/libraries/videoout/frame_stats.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/emulator_settings.h"
#include "core/memory/copy_stats.h"
#include "core/memory/memory.h"
#include "runtime/fault/walker_patch.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/gpu_stats.h"
#include "video_core/buffer_cache/buffer_stats.h"

namespace Libraries::VideoOut {

namespace {

// The renderer's counter pointers, copied whole by SetRendererCounters; until then every pointer
// is null and reads as 0.
RendererCounters g_renderer{};

template <typename T>
u64 Load(const std::atomic<T>* counter) {
    // A null counter reads as 0. Relaxed loads give no order between counters, so a snapshot may
    // mix values read at slightly different moments.
    return counter != nullptr ? static_cast<u64>(counter->load(std::memory_order_relaxed)) : 0;
}

template <typename T>
u64 Take(std::atomic<T>* counter) {
    // Reads and resets in one atomic step, so increments that land during a report are not lost;
    // they start the next window. A null counter yields 0 and resets nothing.
    return counter != nullptr ? static_cast<u64>(counter->exchange(0, std::memory_order_relaxed))
                              : 0;
}

// The overload for counters reached by reference rather than through a pointer, so there is no
// null case.
u64 Load(const std::atomic<u64>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// Nanoseconds to milliseconds: 2,500,000 ns gives 2.5.
double Ms(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

// Fills one snapshot by reading every counter once without resetting any, so it can run at each
// flip; Stall and Report turn two snapshots into differences. Renderer counters go through
// g_renderer's pointers, which may be null.
FrameStats::Values ReadValues() {
    namespace S = VtStats;
    const RendererCounters& r = g_renderer;
    const Core::ProtectStats& protect = Core::GetProtectStats();
    const Core::CopyStats& copy = Core::GetCopyStats();
    const Shader::WalkerStats& walker = Shader::GetWalkerStats();
    FrameStats::Values v{};
    v.read_faults = Load(S::read_faults);
    v.read_faults_cmd = Load(S::read_faults_cmd);
    v.t_read_faults = Load(S::t_read_faults);
    v.t_read_faults_cmd = Load(S::t_read_faults_cmd);
    v.t_write_faults = Load(S::t_write_faults);
    v.images_registered = Load(r.images_registered);
    v.image_upload_bytes = Load(r.image_upload_bytes);
    v.buffer_upload_bytes = Load(S::buffer_upload_bytes);
    v.draws = Load(r.draws);
    v.dispatches = Load(r.dispatches);
    v.submissions = Load(S::submissions);
    v.gpu_user_us = Load(S::gpu_user_us);
    v.gpu_sys_us = Load(S::gpu_sys_us);
    v.gpu_invol_switches = Load(S::gpu_invol_switches);
    v.gpu_vol_switches = Load(S::gpu_vol_switches);
    v.gpu_minor_faults = Load(S::gpu_minor_faults);
    v.gpu_signal_faults = Load(S::gpu_signal_faults);
    v.t_resident = Load(S::t_resident);
    v.t_protect = Load(protect.t_protect_ns);
    v.t_image_create = Load(r.t_image_create);
    v.t_refresh = Load(r.t_refresh);
    v.t_staging = Load(r.t_staging);
    v.t_host_wait = Load(r.t_host_wait);
    v.protect_calls = Load(protect.protect_calls);
    v.protect_pages = Load(protect.protect_pages);
    v.protect_revoke_calls = Load(protect.protect_revoke_calls);
    v.protect_revoke_pages = Load(protect.protect_revoke_pages);
    v.copy_bytes = Load(copy.copy_bytes);
    v.t_copy = Load(copy.t_copy_ns);
    v.t_copy_cpu = Load(copy.t_copy_cpu_ns);
    v.copy_sys_us = Load(copy.copy_sys_us);
    v.copy_minflt = Load(copy.copy_minflt);
    v.readback_done = Load(S::readback_done);
    v.readback_fast = Load(S::readback_fast);
    v.readback_running = Load(S::readback_running);
    v.readback_recording = Load(S::readback_recording);
    v.readback_unknown = Load(S::readback_unknown);
    v.download_fast = Load(S::download_fast);
    v.download_drain = Load(S::download_drain);
    v.readback_direct = Load(S::readback_direct);
    v.t_fast_wait = Load(S::t_fast_wait);
    v.cpu_gpu_both_pages = Load(S::cpu_gpu_both_pages);
    v.upload_gpu_bytes_skipped = Load(S::upload_gpu_bytes_skipped);
    v.submit_lag_ns = Load(S::submit_lag_ns);
    v.submit_lag_count = Load(S::submit_lag_count);
    v.early_tables = Load(r.early_tables);
    v.dma_src_cpu = Load(r.dma_src_cpu);
    v.dma_src_gpu = Load(r.dma_src_gpu);
    v.dma_src_page_only = Load(r.dma_src_page_only);
    v.dma_src_image = Load(r.dma_src_image);
    v.rewalked_tables = Load(r.rewalked_tables);
    v.walker_gpu_sharp_words = Load(walker.gpu_sharp_words);
    v.walker_gpu_data_words = Load(walker.gpu_data_words);
    v.walker_dma_words = Load(S::walker_dma_words);
    v.walker_patches = Load(S::walker_patches);
    v.patch_batches = Load(r.patch_batches);
    v.vertex_ranges_narrowed = Load(r.vertex_ranges_narrowed);
    // The three causes of an unknown vertex range stay in separate slots and are summed only in
    // the report.
    for (int i = 0; i < 3; ++i) {
        v.vertex_range_unknown[i] = Load(r.vertex_range_unknown[i]);
    }
    v.streaming_uploads = Load(S::streaming_uploads);
    v.streaming_bytes = Load(S::streaming_bytes);
    v.marks_without_fault = Load(S::marks_without_fault);
    v.write_window_opens = Load(S::write_window_opens);
    v.write_window_pages = Load(S::write_window_pages);
    v.write_window_reprotected = Load(S::write_window_reprotected);
    v.write_window_early = Load(S::write_window_early);
    v.write_window_refaults = Load(S::write_window_refaults);
    v.pinned_copies = Load(S::pinned_copies);
    v.pinned_copy_bytes = Load(S::pinned_copy_bytes);
    v.pinned_mirrors = Load(S::pinned_mirrors);
    v.pinned_private = Load(S::pinned_private);
    v.pinned_full_uploads = Load(S::pinned_full_uploads);
    v.pinned_upload_pages = Load(S::pinned_upload_pages);
    v.pinned_invalidations = Load(S::pinned_invalidations);
    return v;
}

/// The GPU command thread's CPU time in ns; false when its clock is not known.
bool ReadGpuClock(s64& ns) {
    // -1 marks that the GPU command thread's clock id is not known yet.
    const s64 id = VtStats::gpu_thread_clock.load(std::memory_order_relaxed);
    if (id == -1) {
        return false;
    }
    timespec t{};
    // On failure ns is left untouched; Step starts it at 0.
    if (clock_gettime(static_cast<clockid_t>(id), &t) != 0) {
        return false;
    }
    // Seconds and nanoseconds folded into one count: 2 s and 500 ns give 2,000,000,500.
    ns = static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    return true;
}

} // namespace

void SetRendererCounters(const RendererCounters& counters) {
    // A plain copy of the pointers with no lock; Step reads g_renderer on the flip thread, so this
    // is meant to finish before the first flip.
    g_renderer = counters;
}

bool FrameStatsOn() {
    // A function-local static, so the setting is read on the first call only and every later call
    // returns that answer.
    static const bool on = EmulatorSettingsImpl::Flag("VT_FRAME_STATS", false);
    return on;
}

void FrameStats::Step(s64 now_ns, u32 vblank_hz, std::FILE* out) {
    // On the first step both baselines and the last flip time are the current moment, so the first
    // interval is 0 ms and no counter reports history from before the statistics started.
    if (!started) {
        started = true;
        window_start = now_ns;
        last = now_ns;
        at_flip = at_report = ReadValues();
    }
    // 1. The interval since the previous flip.
    const double interval_ms = static_cast<double>(now_ns - last) / 1e6;
    // worst_ms and intervals hold the current report window only; both are reset after Report.
    worst_ms = std::max(worst_ms, interval_ms);
    intervals.push_back(interval_ms);
    last = now_ns;

    // 2. A long flip is explained from what happened since the previous one.
    const Values now = ReadValues();
    // cpu_ns stays 0 when the clock cannot be read, and that 0 is stored as the next baseline
    // together with gpu_clock_read false.
    s64 cpu_ns = 0;
    const bool clock_now = ReadGpuClock(cpu_ns);
    // A stall is reported only when the previous step also read the clock, which rules out the
    // very first step. If only this read failed, the GPU time shows as 0. Example: a 55 ms
    // interval with the clock at 1,000,000,000 ns last time and 1,030,000,000 ns now prints 30.0
    // ms on CPU.
    if (interval_ms > 40.0 && gpu_clock_read) {
        const double gpu_ms = clock_now ? static_cast<double>(cpu_ns - gpu_cpu_ns) / 1e6 : 0.0;
        // Stall must run before at_flip is replaced, because it diffs now against at_flip.
        Stall(interval_ms, gpu_ms, now, out);
    }
    // Recomputed with the same test so that a stall without a report still gets its flush below.
    const bool stalled = interval_ms > 40.0 && gpu_clock_read;
    at_flip = now;
    gpu_clock_read = clock_now;
    gpu_cpu_ns = cpu_ns;
    // frames counts this step before the report test, so a report always covers at least one
    // frame.
    ++frames;

    // 3. The window report.
    if (static_cast<double>(now_ns - window_start) / 1e9 >= 5.0) {
        Report(now_ns, vblank_hz, now, out);
        at_report = now;
        intervals.clear();
        window_start = now_ns;
        frames = 0;
        worst_ms = 0.0;
        // Output is flushed at each report and after each stall, not after every step.
        std::fflush(out);
    } else if (stalled) {
        std::fflush(out);
    }
}

// Prints the breakdown of one long flip. Every figure is the difference between now and at_flip,
// the previous step's snapshot, so it covers exactly the stalled interval; ns are shown as ms
// through Ms, us as ms through /1e3 and bytes as MB through /1e6.
void FrameStats::Stall(double interval_ms, double gpu_ms, const Values& v, std::FILE* out) {
    const Values& p = at_flip;
    using ull = unsigned long long;
    // This fault-handler line is written before the Stall: line.
    std::fprintf(out, "       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n",
                 static_cast<ull>(v.read_faults - p.read_faults),
                 Ms(v.t_read_faults - p.t_read_faults), Ms(v.t_write_faults - p.t_write_faults));
    std::fprintf(out,
                 "Stall: %.1f ms frame; GPU thread on CPU %.1f ms; %llu images registered, %.1f MB "
                 "image uploads, %.1f MB buffer uploads\n",
                 interval_ms, gpu_ms, static_cast<ull>(v.images_registered - p.images_registered),
                 static_cast<double>(v.image_upload_bytes - p.image_upload_bytes) / 1e6,
                 static_cast<double>(v.buffer_upload_bytes - p.buffer_upload_bytes) / 1e6);
    std::fprintf(out,
                 "       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f ms, "
                 "kernel %.1f ms, %llu preempted, %llu waits\n",
                 static_cast<ull>(v.draws - p.draws), static_cast<ull>(v.dispatches - p.dispatches),
                 static_cast<ull>(v.submissions - p.submissions),
                 static_cast<double>(v.gpu_user_us - p.gpu_user_us) / 1e3,
                 static_cast<double>(v.gpu_sys_us - p.gpu_sys_us) / 1e3,
                 static_cast<ull>(v.gpu_invol_switches - p.gpu_invol_switches),
                 static_cast<ull>(v.gpu_vol_switches - p.gpu_vol_switches));
    std::fprintf(out,
                 "       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh "
                 "%.1f, staging %.1f, waiting for host copies %.1f\n",
                 Ms(v.t_resident - p.t_resident), Ms(v.t_protect - p.t_protect),
                 Ms(v.t_image_create - p.t_image_create), Ms(v.t_refresh - p.t_refresh),
                 Ms(v.t_staging - p.t_staging), Ms(v.t_host_wait - p.t_host_wait));
    std::fprintf(out,
                 "       GPU thread page faults %llu (process %llu), protection faults %llu; "
                 "protect calls %llu (%llu pages), of which write-revoking %llu (%llu pages)\n",
                 static_cast<ull>(v.gpu_minor_faults - p.gpu_minor_faults), 0ull,
                 static_cast<ull>(v.gpu_signal_faults - p.gpu_signal_faults),
                 static_cast<ull>(v.protect_calls - p.protect_calls),
                 static_cast<ull>(v.protect_pages - p.protect_pages),
                 static_cast<ull>(v.protect_revoke_calls - p.protect_revoke_calls),
                 static_cast<ull>(v.protect_revoke_pages - p.protect_revoke_pages));
    // Printed only when copy time advanced, which also keeps the rate's divisor above 0. Bytes per
    // ns equal GB/s: 50,000,000 bytes in 10,000,000 ns prints 5.00.
    if (v.t_copy > p.t_copy) {
        const u64 bytes = v.copy_bytes - p.copy_bytes;
        const u64 t_copy = v.t_copy - p.t_copy;
        std::fprintf(out,
                     "       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel %.1f "
                     "ms, %llu page faults in large copies) (%.2f GB/s per thread)\n",
                     static_cast<double>(bytes) / 1e6, Ms(t_copy), Ms(v.t_copy_cpu - p.t_copy_cpu),
                     static_cast<double>(v.copy_sys_us - p.copy_sys_us) / 1e3,
                     static_cast<ull>(v.copy_minflt - p.copy_minflt),
                     static_cast<double>(bytes) / static_cast<double>(t_copy));
    }
}

// Prints the window report against at_report; ws is at least five seconds when called from Step.
// rate gives a per-second figure (1,500 over 5.0 s is 300/s), ms_per_s turns ns into ms per second
// (250,000,000 ns over 5 s is 50 ms/s) and percent gives a share of the window (1,000,000,000 ns
// over 5 s is 20%).
void FrameStats::Report(s64 now_ns, u32 vblank_hz, const Values& v, std::FILE* out) {
    using ull = unsigned long long;
    const Values& p = at_report;
    const RendererCounters& r = g_renderer;
    const double ws = static_cast<double>(now_ns - window_start) / 1e9;
    const auto rate = [ws](u64 now, u64 before) { return static_cast<double>(now - before) / ws; };
    const auto ms_per_s = [ws](u64 now, u64 before) {
        return static_cast<double>(now - before) / 1e6 / ws;
    };
    const auto percent = [ws](u64 ns) { return static_cast<double>(ns) / (ws * 1e7); };

    std::fprintf(out,
                 "Read faults (readbacks): %.0f/s; command thread %.0f/s, %.0f ms/s; others "
                 "%.0f ms/s\n",
                 rate(v.read_faults, p.read_faults), rate(v.read_faults_cmd, p.read_faults_cmd),
                 ms_per_s(v.t_read_faults_cmd, p.t_read_faults_cmd),
                 ms_per_s(v.t_read_faults, p.t_read_faults));

    // Samples live in a ring of kReadbackSamples slots and sample_count counts every sample ever
    // written, so slot n % kReadbackSamples holds sample n until it is overwritten.
    const u64 sample_count = VtStats::readback_sample_count.load(std::memory_order_relaxed);
    u64 first = samples_printed;
    // The first test keeps the subtraction from wrapping below 0. When more samples arrived than
    // the ring holds, printing skips to the oldest still present: with count 40, 10 printed and a
    // ring of 16, it starts at 24.
    if (sample_count > VtStats::kReadbackSamples &&
        first < sample_count - VtStats::kReadbackSamples) {
        first = sample_count - VtStats::kReadbackSamples;
    }
    for (u64 n = first; n < sample_count; ++n) {
        const VtStats::ReadbackSample& s = VtStats::readback_samples[n % VtStats::kReadbackSamples];
        std::fprintf(out,
                     "Readback sample: %c %#llx rip %#llx code %02x %02x %02x %02x %02x %02x %02x "
                     "%02x\n",
                     static_cast<char>(s.kind), static_cast<ull>(s.address),
                     static_cast<ull>(s.second), s.detail[0], s.detail[1], s.detail[2], s.detail[3],
                     s.detail[4], s.detail[5], s.detail[6], s.detail[7]);
    }
    // max keeps the printed mark from moving backwards.
    samples_printed = std::max(samples_printed, sample_count);

    std::fprintf(out,
                 "Readbacks by last GPU write: offloaded done %.0f/s (fast %.0f/s), running "
                 "%.0f/s, recording %.0f/s, unknown %.0f/s; GPU thread downloads fast %.0f/s, "
                 "draining %.0f/s\n",
                 rate(v.readback_done, p.readback_done), rate(v.readback_fast, p.readback_fast),
                 rate(v.readback_running, p.readback_running),
                 rate(v.readback_recording, p.readback_recording),
                 rate(v.readback_unknown, p.readback_unknown),
                 rate(v.download_fast, p.download_fast), rate(v.download_drain, p.download_drain));
    std::fprintf(out,
                 "Page tracking: CPU-marked pages also GPU-marked %.0f/s; GPU bytes kept out of "
                 "uploads %.0f/s\n",
                 rate(v.cpu_gpu_both_pages, p.cpu_gpu_both_pages),
                 rate(v.upload_gpu_bytes_skipped, p.upload_gpu_bytes_skipped));

    const u64 lag_count = v.submit_lag_count - p.submit_lag_count;
    // Average lag in ms over this window's submissions: 30,000,000 ns over 20 submissions gives
    // 1.50. With no submissions it is 0 rather than a division by 0.
    const double lag_avg =
        lag_count != 0 ? static_cast<double>(v.submit_lag_ns - p.submit_lag_ns) / lag_count / 1e6
                       : 0.0;
    // The maximum is reset at each report, so it covers this window only.
    const u64 lag_max = VtStats::submit_lag_max_ns.exchange(0, std::memory_order_relaxed);
    std::fprintf(out,
                 "Submission lag (submit -> GPU command thread): avg %.2f ms, max %.2f ms over "
                 "%llu submissions; early tables adopted %.0f/s\n",
                 lag_avg, Ms(lag_max), static_cast<ull>(lag_count),
                 rate(v.early_tables, p.early_tables));
    std::fprintf(out,
                 "DmaData sources: cpu %.0f/s, gpu bytes %.0f/s, page-marked only %.0f/s, image "
                 "%.0f/s\n",
                 rate(v.dma_src_cpu, p.dma_src_cpu), rate(v.dma_src_gpu, p.dma_src_gpu),
                 rate(v.dma_src_page_only, p.dma_src_page_only),
                 rate(v.dma_src_image, p.dma_src_image));
    std::fprintf(out, "Readback queue copies: %.0f ms/s waiting; direct guest readbacks %.0f/s\n",
                 ms_per_s(v.t_fast_wait, p.t_fast_wait),
                 rate(v.readback_direct, p.readback_direct));
    // This line and the walker and patch lines below appear only in windows where their counters
    // moved.
    if (v.rewalked_tables > p.rewalked_tables) {
        std::fprintf(out, "Resource tables refreshed on the recording thread: %.0f/s\n",
                     rate(v.rewalked_tables, p.rewalked_tables));
    }
    if (v.walker_gpu_sharp_words != p.walker_gpu_sharp_words ||
        v.walker_gpu_data_words != p.walker_gpu_data_words) {
        std::fprintf(out,
                     "Walker GPU-written words: descriptors %.0f/s, data %.0f/s (read by the "
                     "shader on the GPU: %.0f/s)\n",
                     rate(v.walker_gpu_sharp_words, p.walker_gpu_sharp_words),
                     rate(v.walker_gpu_data_words, p.walker_gpu_data_words),
                     rate(v.walker_dma_words, p.walker_dma_words));
    }
    if (v.walker_patches != p.walker_patches) {
        std::fprintf(
            out, "Table words patched on the GPU (no readback): %.0f/s in %.0f batches/s\n",
            rate(v.walker_patches, p.walker_patches), rate(v.patch_batches, p.patch_batches));
    }

    // Counters taken (read and set to 0) at every report.
    const u64 compiles = Take(r.compiles);
    // Taken counters are not part of Values: reading resets them, so each value already covers one
    // window and needs no baseline.
    const u64 compile_ns = Take(r.compile_ns);
    const u64 direct_recordings = Take(r.direct_recordings);
    const u64 tracker_faults = VtStats::tracker_faults.exchange(0, std::memory_order_relaxed);
    const u64 gpu_idle_ns = VtStats::gpu_idle_ns.exchange(0, std::memory_order_relaxed);
    const u64 sync_recording_ns = Take(r.sync_recording_ns);
    const u64 host_copies_wait_ns = Take(r.host_copies_wait_ns);
    const u64 copy_threads_wait_ns = Take(r.copy_threads_wait_ns);
    const u64 tick_wait_ns = Take(r.tick_wait_ns);
    u64 host_copy_waits = 0, reduced_draws = 0, scene_draws = 0;
    // Per-frame counters are taken only when a per-frame figure can be formed; otherwise they keep
    // counting into the next report.
    if (frames != 0) {
        host_copy_waits = Take(r.host_copy_waits);
        reduced_draws = Take(r.reduced_draws);
        scene_draws = Take(r.scene_draws);
    }
    const u64 draws = v.draws - p.draws;
    // With 300 frames, 45,000 draws give 150 draws per frame; no frames gives 0 instead of a
    // division by 0.
    const double per_frame = frames != 0 ? 1.0 / frames : 0.0;
    // CPU time of the GPU thread, user plus kernel in us, per draw: 300,000 us over 60,000 draws
    // gives 5.00.
    const double us_per_draw =
        draws != 0
            ? static_cast<double>((v.gpu_user_us + v.gpu_sys_us) - (p.gpu_user_us + p.gpu_sys_us)) /
                  static_cast<double>(draws)
            : 0.0;
    // FPS is frames over window seconds, 300 over 5.0 giving 60. Hot pages are the counter's
    // current value, not a difference.
    std::fprintf(
        out,
        "Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline compiles, "
        "%.1f ms; %llu recorder syncs; %.0f write faults/s (%.0f ms/s in handlers), %lld hot "
        "pages; GPU thread %.2f us/draw, %.0f draws/frame, idle %.1f%%; blocked: recorder "
        "%.1f%%, host copies %.1f%% (%.0f/frame), copy threads %.1f%%, GPU ticks %.1f%%; "
        "reduced-size draws %.0f/frame of %.0f in the scene\n",
        frames / ws, worst_ms, vblank_hz, static_cast<u32>(compiles), Ms(compile_ns),
        static_cast<ull>(direct_recordings), static_cast<double>(tracker_faults) / ws,
        ms_per_s(v.t_write_faults, p.t_write_faults),
        static_cast<long long>(VtStats::hot_pages.load(std::memory_order_relaxed)), us_per_draw,
        static_cast<double>(draws) * per_frame, percent(gpu_idle_ns), percent(sync_recording_ns),
        percent(host_copies_wait_ns), static_cast<double>(host_copy_waits) * per_frame,
        percent(copy_threads_wait_ns), percent(tick_wait_ns),
        static_cast<double>(reduced_draws) * per_frame,
        static_cast<double>(scene_draws) * per_frame);

    // The three causes summed into the single unknown figure.
    u64 unknown = 0;
    for (int i = 0; i < 3; ++i) {
        unknown += v.vertex_range_unknown[i] - p.vertex_range_unknown[i];
    }
    std::fprintf(out,
                 "Vertex ranges: narrowed %.0f/s, unknown %.0f/s (no fetch/count %.0f, index "
                 "buffer %.0f, index read %.0f), streamed %.0f/s %.1f MB/s\n",
                 rate(v.vertex_ranges_narrowed, p.vertex_ranges_narrowed),
                 static_cast<double>(unknown) / ws,
                 rate(v.vertex_range_unknown[0], p.vertex_range_unknown[0]),
                 rate(v.vertex_range_unknown[1], p.vertex_range_unknown[1]),
                 rate(v.vertex_range_unknown[2], p.vertex_range_unknown[2]),
                 rate(v.streaming_uploads, p.streaming_uploads),
                 rate(v.streaming_bytes, p.streaming_bytes) / 1e6);
    if (v.marks_without_fault > p.marks_without_fault) {
        std::fprintf(out,
                     "Write marks without a fault: %.0f pages/s (included in the write faults "
                     "above)\n",
                     rate(v.marks_without_fault, p.marks_without_fault));
    }
    // The per-open average divides by this window's opens, which the test keeps above 0.
    if (v.write_window_opens > p.write_window_opens) {
        std::fprintf(
            out,
            "Write window: %.0f opens/s, %.0f pages ahead/s (%.1f per open); window pages "
            "re-protected by uploads %.0f/s (%.0f/s early), re-faults %.0f/s; buffer uploads "
            "%.1f MB/s\n",
            rate(v.write_window_opens, p.write_window_opens),
            rate(v.write_window_pages, p.write_window_pages),
            static_cast<double>(v.write_window_pages - p.write_window_pages) /
                static_cast<double>(v.write_window_opens - p.write_window_opens),
            rate(v.write_window_reprotected, p.write_window_reprotected),
            rate(v.write_window_early, p.write_window_early),
            rate(v.write_window_refaults, p.write_window_refaults),
            rate(v.buffer_upload_bytes, p.buffer_upload_bytes) / 1e6);
    }
    const u64 pinned_pages = VtStats::pinned_pages.load(std::memory_order_relaxed);
    // Shown when the pool holds pages now or has ever made a copy; pinned_copies here is the
    // running total, not this window's difference.
    if (pinned_pages != 0 || v.pinned_copies != 0) {
        std::fprintf(out,
                     "Pinned pool: %llu ranges, %llu pages; mirror copies %.0f/s %.1f MB/s (%.0f "
                     "mirrors/s, %.0f private copies/s); tracked uploads %.0f/s of %.0f pages/s; "
                     "pages marked again %.0f/s\n",
                     static_cast<ull>(VtStats::pinned_ranges.load(std::memory_order_relaxed)),
                     static_cast<ull>(pinned_pages), rate(v.pinned_copies, p.pinned_copies),
                     rate(v.pinned_copy_bytes, p.pinned_copy_bytes) / 1e6,
                     rate(v.pinned_mirrors, p.pinned_mirrors),
                     rate(v.pinned_private, p.pinned_private),
                     rate(v.pinned_full_uploads, p.pinned_full_uploads),
                     rate(v.pinned_upload_pages, p.pinned_upload_pages),
                     rate(v.pinned_invalidations, p.pinned_invalidations));
    }
    // Pacing needs at least three intervals. The median is sorted[n / 2], the upper middle value
    // when n is even.
    if (intervals.size() >= 3) {
        std::vector<double> sorted = intervals;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        const double median = sorted[n / 2];
        double sum = 0.0, squares = 0.0;
        for (const double x : sorted) {
            sum += x;
            squares += x * x;
        }
        const double mean = sum / static_cast<double>(n);
        // Variance as the mean of squares minus the squared mean; rounding can push that slightly
        // below 0, which the clamp turns into 0 before the square root.
        const double stddev =
            std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean));
        // Index n * 99 / 100, capped at the last entry: 300 intervals use index 297, three use
        // index 2.
        const double p99 = sorted[std::min(n * 99 / 100, n - 1)];
        u32 over = 0;
        for (const double x : sorted) {
            // A frame counts as over when longer than 1.5 times the median: with a median of 16.7
            // ms the limit is 25.05 ms.
            over += x > 1.5 * median ? 1 : 0;
        }
        std::fprintf(out,
                     "Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over "
                     "1.5x median\n",
                     median, stddev, p99, over);
    }
}

} // namespace Libraries::VideoOut
