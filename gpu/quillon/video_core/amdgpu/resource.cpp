#include "video_core/amdgpu/resource.h"

#include "common/assert.h"
#include "common/log.h"

namespace AmdGpu {

f32 Sampler::MaxAniso() const {
    switch (max_aniso_ratio) {
    case 0:
        return 1.0f;
    case 1:
        return 2.0f;
    case 2:
        return 4.0f;
    case 3:
        return 8.0f;
    case 4:
        return 16.0f;
    default:
        VT_LOG("Debug", ::spdlog::level::Critical, "Unreachable code!");
        unreachable_impl();
    }
}

} // namespace AmdGpu
