#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

/// Blocks reachable from `entry` in post order (the entry last). Stores each block's position
/// in its post-order index.
[[nodiscard]] BlockList PostOrder(Block* entry);

/// Sets the immediate dominator of every block of `post_order` (the entry dominates itself).
void ComputeDominators(const BlockList& post_order);

} // namespace Shader::IR
