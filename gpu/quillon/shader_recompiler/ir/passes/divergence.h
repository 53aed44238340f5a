#pragma once

#include <unordered_set>

#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

/// Which values of a structured program may differ between the invocations of a workgroup.
/// Sources: lane and wave ids, invocation ids and indices, lane masks and the results of
/// atomics; everything computed from them; and the phis of blocks where control flow that
/// depends on them joins (the merge of an If, the header and the merge of a loop that
/// invocations may leave or repeat at different times). Values of everything else (user data,
/// workgroup ids, loads at uniform addresses) are taken to be the same in every invocation.
class DivergenceAnalysis {
public:
    explicit DivergenceAnalysis(const IR::Program& program);

    [[nodiscard]] bool IsDivergent(const IR::Value& value) const;

private:
    std::unordered_set<const IR::Inst*> divergent;
};

} // namespace Shader::Optimization
