// Divergence of values in structured programs, for the passes that place workgroup barriers.

#include "shader_recompiler/ir/passes/divergence.h"

#include <vector>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Divergence starts at these instructions; every other result is divergent only through its
// arguments or by being a phi at a join.
bool IsSource(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::LaneId:
    case Opcode::WarpId:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        return true;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU32: {
        const Attribute attribute = inst.Arg(0).Attribute();
        return attribute == Attribute::LocalInvocationId ||
               attribute == Attribute::LocalInvocationIndex ||
               attribute == Attribute::GlobalInvocationId || attribute == Attribute::SubgroupLtMask;
    }
    default:
        // Every opcode whose name contains "Atomic" counts, so atomics need not be listed one by
        // one.
        return NameOf(op).find("Atomic") != std::string_view::npos;
    }
}

} // namespace

DivergenceAnalysis::DivergenceAnalysis(const Program& program) {
    using N = AbstractSyntaxNode::Type;
    std::unordered_set<const Block*> joins;
    const auto is_divergent = [&](const Value& value) {
        return !value.IsImmediate() && divergent.contains(value.Inst());
    };
    // Rounds repeat until one adds neither an instruction nor a join; both sets only grow and are
    // bounded, so this ends.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                if (divergent.contains(&inst)) {
                    continue;
                }
                // A phi at a join is divergent even with uniform arguments, since invocations may
                // reach it from different predecessors.
                bool found =
                    IsSource(inst) || (inst.GetOpcode() == Opcode::Phi && joins.contains(block));
                for (size_t i = 0; !found && i < inst.NumArgs(); ++i) {
                    found = is_divergent(inst.Arg(i));
                }
                if (found) {
                    divergent.insert(&inst);
                    changed = true;
                }
            }
        }
        // Joins of control flow that depends on divergent conditions.
        std::vector<const Block*> loop_headers;
        for (const AbstractSyntaxNode& node : program.syntax_list) {
            const Block* join = nullptr;
            const Block* header = nullptr;
            switch (node.type) {
            case N::Loop:
                // Headers are kept on a stack because loops nest; a Break uses the innermost one
                // and its Repeat pops it.
                loop_headers.push_back(node.data.loop.body);
                break;
            case N::Repeat:
                if (!loop_headers.empty()) {
                    loop_headers.pop_back();
                }
                if (is_divergent(node.data.repeat.cond)) {
                    join = node.data.repeat.merge;
                    header = node.data.repeat.loop_header;
                }
                break;
            case N::If:
                if (is_divergent(node.data.if_node.cond)) {
                    join = node.data.if_node.merge;
                }
                break;
            case N::Break:
                if (is_divergent(node.data.break_node.cond)) {
                    join = node.data.break_node.merge;
                    // A divergent break lets invocations leave at different iterations, so the
                    // header's phis diverge too, besides the merge.
                    header = loop_headers.empty() ? nullptr : loop_headers.back();
                }
                break;
            default:
                break;
            }
            // Null entries are skipped, and only a newly added join triggers another round.
            for (const Block* block : {join, header}) {
                if (block != nullptr && joins.insert(block).second) {
                    changed = true;
                }
            }
        }
    }
}

bool DivergenceAnalysis::IsDivergent(const Value& value) const {
    // Immediates are never divergent.
    return !value.IsImmediate() && divergent.contains(value.Inst());
}

} // namespace Shader::Optimization
