// Removes every instruction whose result cannot reach an instruction with side effects,
// including groups of phis that only use each other.

#include <algorithm>
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

void Remove(Block& block, Block::iterator& it) {
    it->Invalidate();
    it = block.Instructions().erase(it);
}

/// Every block of the program: the block list, and the post order in case it names a block the
/// list does not.
std::vector<Block*> AllBlocks(const Program& program) {
    std::vector<Block*> blocks = program.blocks;
    std::vector<Block*> listed = program.blocks;
    std::sort(listed.begin(), listed.end());
    for (Block* const block : program.post_order_blocks) {
        if (!std::binary_search(listed.begin(), listed.end(), block)) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

} // namespace

void DeadCodeEliminationPass(Program& program) {
    const std::vector<Block*> blocks = AllBlocks(program);
    // An instruction is live in this run when its mark equals this one.
    const u32 mark = Inst::NewMark();
    const auto set_live = [mark](Inst* inst) {
        if (inst->Mark() == mark) {
            return false;
        }
        inst->SetMark(mark);
        return true;
    };
    std::vector<Inst*> queue;

    // Sweep: unused instructions without side effects go at once, last to first, so chains
    // inside a block fall in one walk.
    for (Block* const block : blocks) {
        auto it = block->end();
        while (it != block->begin()) {
            --it;
            if (it->MayHaveSideEffects()) {
                set_live(&*it);
                queue.push_back(&*it);
            } else if (!it->HasUses()) {
                Remove(*block, it);
            }
        }
    }
    // Mark everything the side effects reach.
    while (!queue.empty()) {
        Inst* const inst = queue.back();
        queue.pop_back();
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const Value arg = inst->Arg(i);
            if (arg.IsImmediate()) {
                continue;
            }
            if (set_live(arg.Inst())) {
                queue.push_back(arg.Inst());
            }
        }
    }
    // Remove the rest, cycles of phis included.
    for (Block* const block : blocks) {
        for (auto it = block->begin(); it != block->end();) {
            if (it->Mark() == mark) {
                ++it;
            } else {
                Remove(*block, it);
            }
        }
    }
}

} // namespace Shader::Optimization
