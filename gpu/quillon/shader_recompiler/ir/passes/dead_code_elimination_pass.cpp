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
    // An instruction is live in this run when its mark equals `live`; `seen` marks one the
    // sweep has passed and kept without knowing it live. Any other mark is one not yet swept.
    const u32 live = Inst::NewMark();
    const u32 seen = Inst::NewMark();
    // Instructions found live after the sweep passed them, whose arguments are still to mark.
    std::vector<Inst*> queue;
    // Instructions the sweep kept without knowing them live (the only ones that may be dead).
    std::vector<Inst*> unsure;
    const auto mark_args = [&](const Inst& inst) {
        for (size_t i = 0; i < inst.NumArgs(); ++i) {
            const Value arg = inst.Arg(i);
            if (arg.IsImmediate()) {
                continue;
            }
            Inst* const def = arg.Inst();
            const u32 def_mark = def->Mark();
            if (def_mark == live) {
                continue;
            }
            def->SetMark(live);
            if (def_mark == seen) {
                queue.push_back(def);
            }
        }
    };

    // Sweep last to first (blocks too), so a definition mostly comes after its users: an
    // instruction with side effects, or one a live user has marked, is live and marks its
    // arguments; an unused one without side effects goes at once, so chains inside a block,
    // and mostly across blocks, fall in one walk; the rest are kept as `seen`.
    for (auto block_it = blocks.rbegin(); block_it != blocks.rend(); ++block_it) {
        Block* const block = *block_it;
        auto it = block->end();
        while (it != block->begin()) {
            --it;
            if (it->Mark() == live || it->MayHaveSideEffects()) {
                it->SetMark(live);
                mark_args(*it);
            } else if (!it->HasUses()) {
                Remove(*block, it);
            } else {
                it->SetMark(seen);
                unsure.push_back(&*it);
            }
        }
    }
    // Kept instructions found live only later (through phis of loops, mostly) mark theirs.
    while (!queue.empty()) {
        Inst* const inst = queue.back();
        queue.pop_back();
        mark_args(*inst);
    }
    // Remove the rest, cycles of phis included.
    for (Inst* const inst : unsure) {
        if (inst->Mark() != live) {
            Block& block = *inst->GetParent();
            auto it = Block::InstructionList::s_iterator_to(*inst);
            Remove(block, it);
        }
    }
}

} // namespace Shader::Optimization
