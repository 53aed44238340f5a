#pragma once

// Counters of the rasterizer, read by the frame statistics of the video-out library.

#include <array>
#include <atomic>

#include "common/types.h"

namespace VtStats {

/// Draws and dispatches recorded.
extern std::atomic<u64> draws;
extern std::atomic<u64> dispatches;
/// Passes drawn at the reduced size, and draws inside the scene (kept while VT_FRAME_STATS
/// begins with '1').
extern std::atomic<u64> reduced_draws;
extern std::atomic<u64> scene_draws;
/// Vertex ranges narrowed to what the draw reads, and the ones left unknown (no fetch or
/// count, index buffer, index read).
extern std::atomic<u64> vertex_ranges_narrowed;
extern std::array<std::atomic<u64>, 3> vertex_range_unknown;
/// Sources of DMA copies: an image, GPU-written bytes, page-marked only, CPU data; and the
/// copies refused.
extern std::atomic<u64> dma_src_image;
extern std::atomic<u64> dma_src_gpu;
extern std::atomic<u64> dma_src_page_only;
extern std::atomic<u64> dma_src_cpu;
extern std::atomic<u64> dma_refused;
/// Batches of resource-table words patched on the GPU, and tables walked again on the
/// recording thread.
extern std::atomic<u64> patch_batches;
extern std::atomic<u64> rewalked_tables;
/// Textures (image resources of the stages it finished) bound on the bind helper thread.
extern std::atomic<u64> helper_textures;

} // namespace VtStats
