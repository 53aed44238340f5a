#pragma once

// Counters of host images and the texture cache, read by the frame statistics.

#include <atomic>

#include "common/types.h"

namespace VtStats {

/// VT_FRAME_STATS begins with '1' (read once): time sums are kept only then.
bool TextureTimingEnabled();

/// Nanoseconds spent constructing host images.
extern std::atomic<u64> t_image_create;
/// Nanoseconds spent refreshing images from guest memory.
extern std::atomic<u64> t_refresh;
/// Guest bytes of the images refreshed (the whole guest size per refresh that uploads).
extern std::atomic<u64> image_upload_bytes;
/// Images registered with the texture cache.
extern std::atomic<u64> images_registered;
/// Nanoseconds spent taking staging memory from the staging pool.
extern std::atomic<u64> t_staging;

} // namespace VtStats
