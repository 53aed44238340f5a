#pragma once

// What the motion-vector producers publish for shader selection and emission, and how the
// pipelines hand the addresses to the shaders.

#include <atomic>

#include "common/types.h"

namespace Shader::MotionVectors {

/// Device address of the object motion's draw records; written (release) before
/// `positions_address`, 0 while object motion is off.
inline std::atomic<u64> params_address{0};
/// Device address of the object-motion position buffer; non-zero while object motion vectors
/// are produced.
inline std::atomic<u64> positions_address{0};
/// True while the hair mask is produced.
inline std::atomic<bool> mask_enabled{false};

/// Specialization constant ids of the two addresses in a motion-capturing vertex stage (64-bit,
/// default 0 = capture off). The pipeline supplies the current values when it is created, so no
/// address is part of the module words or of any stored key.
inline constexpr u32 ParamsAddressSpecId = 0;
inline constexpr u32 PositionsAddressSpecId = 1;

} // namespace Shader::MotionVectors
