#pragma once

// Counters of the large guest copies spread over the copy workers, kept while the frame
// statistics are on (VT_FRAME_STATS beginning with '1') and read by them.

#include <atomic>

#include "common/types.h"

namespace Core {

/// Bytes, the copying threads' wall time and CPU time summed over the chunks (ns), and their
/// kernel time (us) and page faults.
struct CopyStats {
    std::atomic<u64> copy_bytes{0};
    std::atomic<u64> t_copy_ns{0};
    std::atomic<u64> t_copy_cpu_ns{0};
    std::atomic<u64> copy_sys_us{0};
    std::atomic<u64> copy_minflt{0};
};
CopyStats& GetCopyStats();

} // namespace Core
