#pragma once

// The smallest walker there is, for checks that need walker code of their own: the host's
// start-up check that the rasterizer's fault path knows generated walker code, and tests.

#include "common/types.h"
#include "shader_recompiler/walker_inputs.h"

namespace Shader {

/// The walker's inputs: flat-buffer dword 16 is dword 0 of the table that user-data words
/// `user_data` and `user_data + 1` point to.
[[nodiscard]] WalkerInputs TableWordWalkerInputs(u32 user_data);

} // namespace Shader
