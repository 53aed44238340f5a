#pragma once

// Between the walker's code generator and its code registry.

#include <cstddef>

#include "common/types.h"
#include "shader_recompiler/walker_inputs.h"

namespace Shader::SrtDetail {

/// Assembles the walker of `inputs` into `buffer` as if it were placed at an address that is
/// `phase` modulo 8; returns its size, 0 when the inputs are refused or do not fit.
size_t Assemble(const WalkerInputs& inputs, u8* buffer, size_t capacity, u64 phase);

} // namespace Shader::SrtDetail
