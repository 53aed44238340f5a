#pragma once

// Counters of the command processor, read by the frame statistics.

#include <atomic>

#include "common/types.h"

namespace VtStats {

/// VT_FRAME_STATS begins with '1' (read once).
bool Enabled();

/// Time the GPU command thread waited for work.
extern std::atomic<u64> gpu_idle_ns;
/// Lag from a graphics submission to the start of its interpretation.
extern std::atomic<u64> submit_lag_ns;
extern std::atomic<u64> submit_lag_count;
extern std::atomic<u64> submit_lag_max_ns;
/// Finished graphics submissions (counted while Enabled()).
extern std::atomic<u64> submissions;

/// The GPU command thread's CPU-time clock (a clockid_t; -1 until the thread has started
/// while Enabled()).
extern std::atomic<s64> gpu_thread_clock;
/// The GPU command thread's own usage, as of its last batch of work (kept while Enabled()):
/// user and kernel time in microseconds, involuntary and voluntary context switches, and
/// minor page faults.
extern std::atomic<u64> gpu_user_us;
extern std::atomic<u64> gpu_sys_us;
extern std::atomic<u64> gpu_invol_switches;
extern std::atomic<u64> gpu_vol_switches;
extern std::atomic<u64> gpu_minor_faults;

} // namespace VtStats
