/*
 * Walks every block of a program, the listed ones plus any reached only through the post order. It
 * first indexes each instruction's block and position, then checks operands and use records
 * against each other in both directions. Last, as the options ask, it checks SSA dominance over
 * the reachable blocks and block edges against the syntax list. Each check returns a message at
 * the first failure it meets, so later checks can rely on the earlier ones having passed.
 */
#include "ir_verify.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "shader_recompiler/ir/post_order.h"

namespace Kv8Test {

using namespace Shader::IR;

namespace {

// Climbs the immediate-dominator chain from block until it meets dominator; a block dominates
// itself. A null idom, or a block that is its own idom (the root), ends the climb with false.
// Dominators must already be computed.
bool Dominates(const Block* dominator, const Block* block) {
    while (block != dominator) {
        const Block* const idom = block->ImmediateDominator();
        if (idom == nullptr || idom == block) {
            return false;
        }
        block = idom;
    }
    return true;
}

// The address makes two instructions with the same opcode distinguishable in a message.
std::string InstName(const Inst* inst) {
    return fmt::format("{}@{}", NameOf(inst->GetOpcode()), static_cast<const void*>(inst));
}

} // namespace

std::string VerifyProgram(Program& program, const VerifyOptions& options) {
    // Starts from program.blocks and adds any post-order block not listed, so unlisted but
    // reachable blocks are checked too.
    std::vector<Block*> blocks = program.blocks;
    for (Block* const block : program.post_order_blocks) {
        if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) {
            blocks.push_back(block);
        }
    }
    // Maps each instruction to its block and index within it; the SSA check uses the index to
    // order uses within one block.
    std::unordered_map<const Inst*, std::pair<const Block*, size_t>> where;
    for (const Block* block : blocks) {
        size_t position = 0;
        for (const Inst& inst : *block) {
            if (inst.TryParent() != block) {
                return fmt::format("{} has the wrong parent", InstName(&inst));
            }
            where.emplace(&inst, std::make_pair(block, position++));
        }
    }
    for (const Block* block : blocks) {
        bool past_phis = false;
        for (const Inst& inst : *block) {
            const bool is_phi = inst.GetOpcode() == Opcode::Phi;
            // Phis must form the block's leading run: once any other opcode is seen, a later phi
            // fails.
            if (is_phi && past_phis) {
                return fmt::format("{} follows a non-phi", InstName(&inst));
            }
            past_phis = past_phis || !is_phi;
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                const Value arg = inst.Arg(i);
                if (is_phi) {
                    const auto& preds = block->ImmPredecessors();
                    // Each phi operand must name an immediate predecessor of the phi's block,
                    // checked per operand index.
                    if (std::find(preds.begin(), preds.end(), inst.PhiBlock(i)) == preds.end()) {
                        return fmt::format("{} names a block that is not a predecessor",
                                           InstName(&inst));
                    }
                }
                if (arg.IsImmediate()) {
                    continue;
                }
                const Inst* const def = arg.Inst();
                if (!where.contains(def)) {
                    return fmt::format("{} uses {} which is not in the program", InstName(&inst),
                                       InstName(def));
                }
                if (def->GetOpcode() == Opcode::Void) {
                    return fmt::format("{} uses a Void instruction", InstName(&inst));
                }
                // The defining instruction's use list must hold this exact (user, operand index)
                // pair, not merely the user.
                const auto& uses = def->Uses();
                const bool recorded = std::any_of(uses.begin(), uses.end(), [&](const Use& use) {
                    return use.User() == &inst && use.Operand() == i;
                });
                if (!recorded) {
                    return fmt::format("{} argument {} has no use record", InstName(&inst), i);
                }
            }
            // The reverse direction: each use record must point at an operand slot that exists and
            // still holds this instruction.
            for (const Use& use : inst.Uses()) {
                if (!where.contains(use.User())) {
                    return fmt::format("{} has a use by an instruction outside the program",
                                       InstName(&inst));
                }
                if (use.Operand() >= use.User()->NumArgs() ||
                    use.User()->Arg(use.Operand()) != Value{const_cast<Inst*>(&inst)}) {
                    return fmt::format("{} has a stale use record", InstName(&inst));
                }
            }
        }
    }
    // Only reachable blocks are checked, since dominators are computed over the post order alone.
    if (options.ssa && !program.post_order_blocks.empty()) {
        ComputeDominators(program.post_order_blocks);
        const std::unordered_set<const Block*> reachable(program.post_order_blocks.begin(),
                                                         program.post_order_blocks.end());
        for (const Block* block : program.post_order_blocks) {
            for (const Inst& inst : *block) {
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    const Value arg = inst.Arg(i);
                    if (arg.IsImmediate()) {
                        continue;
                    }
                    const auto [def_block, def_pos] = where.at(arg.Inst());
                    if (inst.GetOpcode() == Opcode::Phi) {
                        const Block* const pred = inst.PhiBlock(i);
                        // A phi operand needs only be available at the end of its predecessor, so
                        // the definition must dominate that block. Operands from unreachable
                        // predecessors are skipped.
                        if (reachable.contains(pred) && !Dominates(def_block, pred)) {
                            return fmt::format("{} operand {} is not defined on its edge",
                                               InstName(&inst), i);
                        }
                        continue;
                    }
                    // Within one block the definition must come strictly earlier, by the positions
                    // recorded above.
                    if (def_block == block) {
                        if (def_pos >= where.at(&inst).second) {
                            return fmt::format("{} uses {} before it", InstName(&inst),
                                               InstName(arg.Inst()));
                        }
                    } else if (!Dominates(def_block, block)) {
                        return fmt::format("{} uses {} whose block does not dominate",
                                           InstName(&inst), InstName(arg.Inst()));
                    }
                }
            }
        }
    }
    if (options.edges_match_syntax && !program.syntax_list.empty()) {
        using N = AbstractSyntaxNode;
        const auto& list = program.syntax_list;
        // The expected successors of a Block node come from the node after it. Return or any other
        // type, or no next node, expects none. For example, Repeat expects the loop header and the
        // merge.
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].type != N::Type::Block) {
                continue;
            }
            const Block* const block = list[i].data.block;
            std::set<const Block*> expected;
            if (i + 1 < list.size()) {
                const N& next = list[i + 1];
                switch (next.type) {
                case N::Type::Block:
                    expected = {next.data.block};
                    break;
                case N::Type::If:
                    expected = {next.data.if_node.body, next.data.if_node.merge};
                    break;
                case N::Type::EndIf:
                    expected = {next.data.end_if.merge};
                    break;
                case N::Type::Loop:
                    expected = {next.data.loop.body};
                    break;
                case N::Type::Repeat:
                    expected = {next.data.repeat.loop_header, next.data.repeat.merge};
                    break;
                case N::Type::Break:
                    expected = {next.data.break_node.merge, next.data.break_node.skip};
                    break;
                default:
                    break;
                }
            }
            // Both sides are sets, so edge order and repeated edges do not matter, only which
            // blocks are reached.
            const std::set<const Block*> actual(block->ImmSuccessors().begin(),
                                                block->ImmSuccessors().end());
            if (actual != expected) {
                return fmt::format("block at syntax node {} has {} edges, the list gives {}", i,
                                   actual.size(), expected.size());
            }
        }
    }
    return {};
}

} // namespace Kv8Test
