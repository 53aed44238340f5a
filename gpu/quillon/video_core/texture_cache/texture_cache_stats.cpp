/*
 * Holds the texture cache's counters as process-wide atomics that any thread can add to. The
 * timing switch is computed by the first caller through a function-local static and then kept.
 */
#include "video_core/texture_cache/texture_cache_stats.h"

#include <cstdlib>

namespace VtStats {

bool TextureTimingEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VT_FRAME_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

std::atomic<u64> t_image_create{0};
std::atomic<u64> t_refresh{0};
std::atomic<u64> image_upload_bytes{0};
std::atomic<u64> images_registered{0};
std::atomic<u64> t_staging{0};

} // namespace VtStats
