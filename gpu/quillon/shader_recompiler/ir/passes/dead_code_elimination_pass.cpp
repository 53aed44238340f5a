// Removes every instruction whose result cannot reach an instruction with side effects,
// including groups of phis that only use each other.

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
    const u32 listed = Inst::NewMark();
    for (Block* const block : program.blocks) {
        block->SetMark(listed);
    }
    for (Block* const block : program.post_order_blocks) {
        if (block->Mark() != listed) {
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

    // Sweep: unused instructions without side effects go at once, last to first (blocks too),
    // so chains inside a block, and mostly across blocks, fall in one walk. Kept instructions
    // get `seen`, so the marking below can count those among them it reaches.
    const u32 seen = Inst::NewMark();
    size_t kept = 0;
    for (auto block_it = blocks.rbegin(); block_it != blocks.rend(); ++block_it) {
        Block* const block = *block_it;
        auto it = block->end();
        while (it != block->begin()) {
            --it;
            if (it->MayHaveSideEffects()) {
                set_live(&*it);
                queue.push_back(&*it);
                ++kept;
            } else if (!it->HasUses()) {
                Remove(*block, it);
            } else {
                it->SetMark(seen);
                ++kept;
            }
        }
    }
    // Mark everything the side effects reach.
    size_t live_kept = queue.size();
    while (!queue.empty()) {
        Inst* const inst = queue.back();
        queue.pop_back();
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const Value arg = inst->Arg(i);
            if (arg.IsImmediate()) {
                continue;
            }
            const bool was_kept = arg.Inst()->Mark() == seen;
            if (set_live(arg.Inst())) {
                queue.push_back(arg.Inst());
                live_kept += was_kept ? 1 : 0;
            }
        }
    }
    // Remove the rest, cycles of phis included; when every kept instruction was reached there
    // is nothing left.
    if (live_kept == kept) {
        return;
    }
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
