#pragma once

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/pools.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

/// Turns the control-flow graph of a translated shader into a structured syntax list by goto
/// elimination, and rebuilds the IR block edges to match it. The graph's blocks must have their
/// IR blocks (with the branch condition of conditional blocks); their edges must be cleared.
/// New blocks (headers, continue, merge and epilogue blocks) come from `pools`.
[[nodiscard]] IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info& info);

} // namespace Shader::Gcn
