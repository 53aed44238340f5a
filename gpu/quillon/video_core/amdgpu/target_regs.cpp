/*
 * Computes a depth target's bytes per slice from its slice tile max, Z format and sample count.
 */
#include "video_core/amdgpu/target_regs.h"

#include "common/assert.h"

namespace AmdGpu {

u32 DepthBuffer::GetDepthSliceSize() const {
    const ZFormat format = GetZFormat();
    ASSERT(format != ZFormat::Invalid);
    const u32 bytes_per_texel = format == ZFormat::Z32Float ? 4 : 2;
    // Example: slice tile max 15, Z16, 4 samples gives 16 × 64 × 2 × 4 = 8192 bytes.
    return (SliceTileMax() + 1) * 64 * bytes_per_texel * (1u << NumSamplesLog2());
}

} // namespace AmdGpu
