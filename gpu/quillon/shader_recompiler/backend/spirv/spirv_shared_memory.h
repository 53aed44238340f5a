#pragma once

// Shared-memory addressing used by the load, store and atomic emitters.

#include "shader_recompiler/backend/spirv/spirv_module.h"

namespace Shader::Backend::SPIRV {

class EmitContext;

/// Pointer to the `width`-bit element holding byte `offset` of shared memory.
[[nodiscard]] Id SharedPointer(EmitContext& ctx, Id offset, u32 width);

/// True when `width`-bit accesses are split into 32-bit words (the widths cannot alias).
[[nodiscard]] bool SharedWidthSplit(EmitContext& ctx, u32 width);

} // namespace Shader::Backend::SPIRV
