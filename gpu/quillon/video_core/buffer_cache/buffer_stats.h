#pragma once

// Counters of guest memory tracking and the buffer cache (read by the frame statistics), the
// ring of readback samples, and the clock of the tracking rules (replaceable in tests).

#include <atomic>
#include <cstddef>

#include "common/types.h"

namespace VtStats {

/// VT_FRAME_STATS begins with '1' (read once): time sums are kept only then.
bool TimingEnabled();

// Frame counters: guest flips (advanced by the video-out driver at every flip; the frame of
// the region manager and the pinned pool) and GPU frames (advanced by the rasterizer).
extern std::atomic<u64> guest_flips;
extern std::atomic<u64> gpu_frames;

// Page manager.
extern std::atomic<u64> gpu_signal_faults;
extern std::atomic<u64> read_faults;
extern std::atomic<u64> read_faults_cmd;
extern std::atomic<u64> t_write_faults;
extern std::atomic<u64> t_read_faults;
extern std::atomic<u64> t_read_faults_cmd;
/// Watch changes and faults refused because they lie at or above 2^40.
extern std::atomic<u64> untracked_high_addresses;

// Memory tracker.
extern std::atomic<u64> cpu_gpu_both_pages;
extern std::atomic<u64> pinned_invalidations;
extern std::atomic<u64> tracker_faults;
extern std::atomic<u64> marks_without_fault;
extern std::atomic<u64> write_window_refaults;
extern std::atomic<u64> hot_pages;
extern std::atomic<u64> pinned_pages;
extern std::atomic<u64> pinned_upload_pages;
extern std::atomic<u64> write_window_opens;
extern std::atomic<u64> write_window_pages;
extern std::atomic<u64> write_window_reprotected;
extern std::atomic<u64> write_window_early;
extern std::atomic<u64> upload_gpu_bytes_skipped;

// Buffer cache.
extern std::atomic<u64> streaming_uploads;
extern std::atomic<u64> streaming_bytes;
extern std::atomic<u64> buffer_upload_bytes;
/// Upload roads taken: items of the small road, tasks of the asynchronous road, and calls of
/// the synchronous road (spread over the copy workers, or serial).
extern std::atomic<u64> upload_small_items;
extern std::atomic<u64> upload_async_tasks;
extern std::atomic<u64> upload_sync_parallel;
extern std::atomic<u64> upload_sync_serial;
extern std::atomic<u64> t_resident;
/// Requests outside the span the arenas cover (or at or above 2^40): answered with no buffer.
extern std::atomic<u64> out_of_span_requests;

// Readbacks.
extern std::atomic<u64> readback_direct;
extern std::atomic<u64> readback_done;
extern std::atomic<u64> readback_running;
extern std::atomic<u64> readback_recording;
extern std::atomic<u64> readback_unknown;
extern std::atomic<u64> readback_fast;
extern std::atomic<u64> download_fast;
extern std::atomic<u64> download_drain;
extern std::atomic<u64> t_fast_wait;

// Pinned vertex pool.
extern std::atomic<u64> pinned_ranges;
extern std::atomic<u64> pinned_mirrors;
extern std::atomic<u64> pinned_copies;
extern std::atomic<u64> pinned_copy_bytes;
extern std::atomic<u64> pinned_private;
extern std::atomic<u64> pinned_full_uploads;

/// Per thread: 1 while the page manager's write-fault path runs on this thread.
extern thread_local u8 in_write_fault;
/// Per thread: what the current write fault touched (bit 0 an image, bit 1 a readback,
/// bit 2 the buffer cache's invalidation).
extern thread_local u8 fault_touch;

/// One readback sample: fault or request address, instruction pointer or size, 8 detail
/// bytes, the kind character and 7 bytes left as they were.
struct ReadbackSample {
    u64 address;
    u64 second;
    u8 detail[8];
    u8 kind;
    u8 unused[7];
};
static_assert(sizeof(ReadbackSample) == 32);
inline constexpr std::size_t kReadbackSamples = 64;
extern ReadbackSample readback_samples[kReadbackSamples];
extern std::atomic<u64> readback_sample_count;
/// The next record of the ring; the caller fills it and then calls CommitReadbackSample.
ReadbackSample& NextReadbackSample();
void CommitReadbackSample();

} // namespace VtStats

namespace VideoCore {

/// The steady clock of the tracking rules (hot pages, write windows, the pinned pool).
namespace TrackClock {
using Source = u64 (*)();
/// Steady-clock nanoseconds, or the test's source when one is set.
u64 NowNs();
/// Steady-clock milliseconds plus one (0 stands for "never").
inline u64 NowMs1() {
    return NowNs() / 1000000 + 1;
}
/// Replaces the clock (null restores the steady clock).
void SetSourceForTesting(Source source);
} // namespace TrackClock

/// The readback mode: VT_READBACKS (default 2), read once, unless a test set its own.
int ReadbacksMode();
/// Overrides the readback mode (-1 restores the switch).
void SetReadbacksModeForTesting(int mode);

} // namespace VideoCore
