#pragma once

#include <string>

#include "shader_recompiler/ir/program.h"

namespace Kv8Test {

struct VerifyOptions {
    /// Every use is dominated by its definition (phis: at the end of the operand's block).
    bool ssa{true};
    /// The IR edges of each block equal the successors the syntax list gives it.
    bool edges_match_syntax{true};
};

/// Checks the invariants the passes must keep: every operand is a live instruction of the
/// program, use lists match the operands both ways, phis lead their blocks and name
/// predecessors, and (as asked) SSA dominance and agreement of edges with the syntax list.
/// Returns an empty string when all hold, else the first problem. Recomputes dominators.
[[nodiscard]] std::string VerifyProgram(Shader::IR::Program& program,
                                        const VerifyOptions& options = {});

} // namespace Kv8Test
