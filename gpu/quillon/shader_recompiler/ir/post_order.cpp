/*
 * Computes a post order of the blocks reachable from an entry, then the immediate dominator of
 * each block from that order. PostOrder stores each block's position as its post-order index.
 * ComputeDominators compares those indices and treats the last block as the entry, so it must run
 * on the list PostOrder returned. A fresh mark per walk tells visited blocks apart, so marks need
 * no clearing between walks.
 */
#include "shader_recompiler/ir/post_order.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

namespace Shader::IR {

BlockList PostOrder(Block* entry) {
    boost::container::small_vector<Block*, 16> block_stack;
    // A block is visited when it carries this walk's mark.
    const u32 visited = Inst::NewMark();
    BlockList post_order_blocks;

    entry->SetMark(visited);
    block_stack.push_back(entry);

    // Iterative depth-first walk. A popped block that still has an unvisited successor is pushed
    // back beneath that successor. A block gets its index only once all its successors are
    // visited, so it is numbered after every block it reaches.
    while (!block_stack.empty()) {
        Block* const block = block_stack.back();
        block_stack.pop_back();
        Block* next = nullptr;
        for (Block* const successor : block->ImmSuccessors()) {
            if (successor->Mark() != visited) {
                next = successor;
                break;
            }
        }
        if (next != nullptr) {
            next->SetMark(visited);
            block_stack.push_back(block);
            block_stack.push_back(next);
            continue;
        }
        block->SetPostOrderIndex(static_cast<u32>(post_order_blocks.size()));
        post_order_blocks.push_back(block);
    }
    return post_order_blocks;
}

void ComputeDominators(const BlockList& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    entry->SetImmediateDominator(entry);
    if (post_order.size() == 1) {
        return;
    }

    // Climbs two dominator chains until they meet. The finger with the smaller post-order index is
    // the deeper one and moves up. For example, indices 1 and 3 with idom(1)=2 and idom(2)=3 meet
    // at 3.
    const auto intersect = [](Block* finger1, Block* finger2) {
        while (finger1 != finger2) {
            while (finger1->PostOrderIndex() < finger2->PostOrderIndex()) {
                finger1 = finger1->ImmediateDominator();
            }
            while (finger2->PostOrderIndex() < finger1->PostOrderIndex()) {
                finger2 = finger2->ImmediateDominator();
            }
        }
        return finger1;
    };

    bool changed = true;
    while (changed) {
        changed = false;
        // Skips the entry, which is last, and visits the other blocks in reverse post order.
        // Predecessors outside loops are thus settled before their successors, and passes repeat
        // until nothing changes.
        for (auto it = post_order.rbegin() + 1; it != post_order.rend(); ++it) {
            Block* const block = *it;
            Block* new_idom = nullptr;
            for (Block* const pred : block->ImmPredecessors()) {
                // Predecessors with no dominator set yet are left out of the intersection.
                if (pred->ImmediateDominator() == nullptr) {
                    continue;
                }
                new_idom = new_idom == nullptr ? pred : intersect(new_idom, pred);
            }
            if (new_idom != nullptr && new_idom != block->ImmediateDominator()) {
                block->SetImmediateDominator(new_idom);
                changed = true;
            }
        }
    }
}

} // namespace Shader::IR
