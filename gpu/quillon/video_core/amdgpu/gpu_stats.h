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

} // namespace VtStats
