/*
 * Counts the processors this process may run on, preferring the affinity mask, because hardware
 * concurrency can include processors the mask excludes.
 */
#include "video_core/renderer_vulkan/vt_threads.h"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace VtThreads {

u32 Available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<u32>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace VtThreads
