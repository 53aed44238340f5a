#pragma once

// What the motion-vector producers publish for shader selection and emission.

#include <atomic>

#include "common/types.h"

namespace Shader::MotionVectors {

/// Device address of the object-motion position buffer; non-zero while object motion vectors
/// are produced.
inline std::atomic<u64> positions_address{0};
/// True while the hair mask is produced.
inline std::atomic<bool> mask_enabled{false};

} // namespace Shader::MotionVectors
