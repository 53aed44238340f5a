#pragma once

// A counter of the scheduler read by the frame statistics of the video-out library (the
// scheduler's other counters are declared with it).

#include <atomic>

#include "common/types.h"

namespace VtStats {
/// Nanoseconds in Scheduler::WaitHostCopies (kept while VT_FRAME_STATS begins with '1'; never
/// reset).
extern std::atomic<u64> t_host_wait;
} // namespace VtStats
