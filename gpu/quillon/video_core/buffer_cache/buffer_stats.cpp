/*
 * Defines the counters and readback ring declared in buffer_stats.h. It also defines two switches
 * that tests can override: the tracking clock, which falls back to the steady clock, and the
 * readback mode, which falls back to the emulator settings. Each counter starts at zero.
 */
#include "video_core/buffer_cache/buffer_stats.h"

#include <chrono>
#include <cstdlib>

#include "common/emulator_settings.h"

namespace VtStats {

bool TimingEnabled() {
    // The variable is read on the first call only; later changes to the environment are not seen.
    static const bool enabled = [] {
        const char* v = std::getenv("VT_FRAME_STATS");
        return v != nullptr && v[0] == '1';
    }();
    return enabled;
}

std::atomic<u64> guest_flips{0};
std::atomic<u64> gpu_frames{0};

std::atomic<u64> gpu_signal_faults{0};
std::atomic<u64> read_faults{0};
std::atomic<u64> read_faults_cmd{0};
std::atomic<u64> t_write_faults{0};
std::atomic<u64> t_read_faults{0};
std::atomic<u64> t_read_faults_cmd{0};
std::atomic<u64> untracked_high_addresses{0};

std::atomic<u64> cpu_gpu_both_pages{0};
std::atomic<u64> pinned_invalidations{0};
std::atomic<u64> tracker_faults{0};
std::atomic<u64> marks_without_fault{0};
std::atomic<u64> write_window_refaults{0};
std::atomic<u64> hot_pages{0};
std::atomic<u64> pinned_pages{0};
std::atomic<u64> pinned_upload_pages{0};
std::atomic<u64> write_window_opens{0};
std::atomic<u64> write_window_pages{0};
std::atomic<u64> write_window_reprotected{0};
std::atomic<u64> write_window_early{0};
std::atomic<u64> upload_gpu_bytes_skipped{0};

std::atomic<u64> streaming_uploads{0};
std::atomic<u64> streaming_bytes{0};
std::atomic<u64> buffer_upload_bytes{0};
std::atomic<u64> upload_small_items{0};
std::atomic<u64> upload_async_tasks{0};
std::atomic<u64> upload_sync_parallel{0};
std::atomic<u64> upload_sync_serial{0};
std::atomic<u64> t_resident{0};
std::atomic<u64> out_of_span_requests{0};

std::atomic<u64> readback_direct{0};
std::atomic<u64> readback_done{0};
std::atomic<u64> readback_running{0};
std::atomic<u64> readback_recording{0};
std::atomic<u64> readback_unknown{0};
std::atomic<u64> readback_fast{0};
std::atomic<u64> download_fast{0};
std::atomic<u64> download_drain{0};
std::atomic<u64> t_fast_wait{0};

std::atomic<u64> pinned_ranges{0};
std::atomic<u64> pinned_mirrors{0};
std::atomic<u64> pinned_copies{0};
std::atomic<u64> pinned_copy_bytes{0};
std::atomic<u64> pinned_private{0};
std::atomic<u64> pinned_full_uploads{0};

// These marks are thread-local, so a fault on one thread never sees another thread's marks.
thread_local u8 in_write_fault = 0;
thread_local u8 fault_touch = 0;

ReadbackSample readback_samples[kReadbackSamples];
std::atomic<u64> readback_sample_count{0};

ReadbackSample& NextReadbackSample() {
    // The record index is the count modulo 64, so a count of 130 gives record 2. Until
    // CommitReadbackSample runs, every call returns the same record.
    return readback_samples[readback_sample_count.load(std::memory_order_relaxed) %
                            kReadbackSamples];
}

void CommitReadbackSample() {
    // A plain store: concurrent samples may overwrite each other.
    readback_sample_count.store(readback_sample_count.load(std::memory_order_relaxed) + 1,
                                std::memory_order_relaxed);
}

} // namespace VtStats

namespace VideoCore {

namespace TrackClock {
namespace {
// Null selects the steady clock.
std::atomic<Source> g_source{nullptr};
}

u64 NowNs() {
    if (Source source = g_source.load(std::memory_order_relaxed)) [[unlikely]] {
        return source();
    }
    // The steady clock's epoch is unspecified, so only differences between readings mean anything.
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

void SetSourceForTesting(Source source) {
    g_source.store(source, std::memory_order_relaxed);
}
} // namespace TrackClock

namespace {
std::atomic<int> g_mode_override{-1};
}

int ReadbacksMode() {
    const int forced = g_mode_override.load(std::memory_order_relaxed);
    // A value of 0 or more set by a test wins over the settings; a negative value hands control
    // back to them.
    if (forced >= 0) [[unlikely]] {
        return forced;
    }
    return EmulatorSettingsImpl::GetReadbacksMode();
}

void SetReadbacksModeForTesting(int mode) {
    g_mode_override.store(mode, std::memory_order_relaxed);
}

} // namespace VideoCore
