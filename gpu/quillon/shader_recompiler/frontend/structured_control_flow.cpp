// Structurizer: every edge of the control-flow graph becomes a conditional goto in a statement
// tree; each goto is moved outward, inward or lifted until it can be replaced by an If, a Loop
// or a Break; a last walk turns the tree into the syntax list and the IR block edges.

#include "shader_recompiler/frontend/structured_control_flow.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/object_pool.h"

namespace Shader::Gcn {

namespace {

enum class StatementType : u32 {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Unreachable = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    SetVariable = 12,
    Variable = 13,
};

bool HasChildren(StatementType type) {
    return type == StatementType::If || type == StatementType::Loop ||
           type == StatementType::Function;
}

/// Statements that add syntax nodes of their own (a pending block must be emitted first).
bool AddsNodes(StatementType type) {
    // Label, Goto and SetVariable add no nodes, so the searches for the next Code can pass over
    // them.
    return HasChildren(type) || type == StatementType::Break || type == StatementType::Return ||
           type == StatementType::Unreachable;
}

struct Statement;
using ListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<ListHook>,
                                    boost::intrusive::constant_time_size<false>>;
using Node = Tree::iterator;

// One node of the tree, made in the object pool and linked into its parent's children through the
// intrusive hook, so splicing between lists relinks it without copying or freeing it. Splicing
// leaves `up` as it was, so code that moves statements must reset it, as MakeWithChildren does.
struct Statement : ListHook {
    explicit Statement(StatementType type_, Statement* up_) : up{up_}, type{type_} {}

    // First payload, by kind.
    Gcn::Block* code{}; // Code
    // The Label statement this goto jumps to; its id also names the goto variable.
    Statement* label{}; // Goto
    Tree children;      // If, Loop, Function
    // An IR boolean: a constant, or the branch condition taken from a block.
    IR::U1 guest_cond;  // Identity
    Statement* op{};    // Not, SetVariable, first operand of Or
    // Second payload, by kind.
    Statement* cond{}; // Goto, If, Loop, Break
    Statement* op_b{}; // second operand of Or
    // Label ids run from 0 in structuring order; SetVariable and Variable reuse the label's id, so
    // each label has one goto variable.
    u32 id{};          // Label, SetVariable, Variable

    // Parent statement, null only for the root. Expression nodes point at the root although they
    // are not in its list.
    Statement* up;
    StatementType type;
};

// Counts parents up to the root: 0 for the root, 1 for its direct children.
size_t Level(const Statement* stmt) {
    size_t level = 0;
    while (stmt->up != nullptr) {
        stmt = stmt->up;
        ++level;
    }
    return level;
}

// True when the shallower statement shares a list with the deeper one or with one of its
// ancestors. Example: a goto at level 3 in an If inside a Loop, and a label at level 1; the goto's
// side is walked up twice to the Loop, whose parent is the label's parent, so the result is true.
bool IsDirectlyRelated(const Statement* goto_stmt, const Statement* label) {
    size_t goto_level = Level(goto_stmt);
    size_t label_level = Level(label);
    const Statement* min_stmt = goto_stmt;
    const Statement* max_stmt = label;
    // Swap so that max_stmt is the deeper statement and label_level its depth.
    if (label_level < goto_level) {
        std::swap(goto_level, label_level);
        std::swap(min_stmt, max_stmt);
    }
    while (label_level > goto_level) {
        --label_level;
        max_stmt = max_stmt->up;
    }
    return min_stmt->up == max_stmt->up;
}

/// The ancestor of `nephew` whose parent is `uncle`'s parent.
Node SiblingFromNephew(Statement* uncle, Statement* nephew) {
    // Only uncle's parent matters; the walk asserts if nephew is not below that parent.
    Statement* const parent = uncle->up;
    Statement* it = nephew;
    while (it->up != parent) {
        it = it->up;
        ASSERT(it != nullptr);
    }
    return Tree::s_iterator_to(*it);
}

/// True when `b` comes after `a` in their common children list.
bool IsAfter(Node a, Node b, Node end) {
    // Linear scan of the list starting after a; false when b is a itself or lies before it.
    for (Node it = std::next(a); it != end; ++it) {
        if (it == b) {
            return true;
        }
    }
    return false;
}

/// The graph's successors of a block, as the goto statements will name them.
boost::container::small_vector<Gcn::Block*, 2> Successors(const Gcn::Block& block) {
    boost::container::small_vector<Gcn::Block*, 2> successors;
    // Exit blocks have no successors, whatever their branch fields hold.
    if (block.end_class == EndClass::Exit) {
        return successors;
    }
    // A False block never takes branch_true and a True block never takes branch_false; equal
    // targets are listed once, and null targets are dropped.
    if (block.cond != IR::Condition::False && block.branch_true != nullptr) {
        successors.push_back(block.branch_true);
    }
    if (block.cond != IR::Condition::True && block.branch_false != nullptr &&
        block.branch_false != block.branch_true) {
        successors.push_back(block.branch_false);
    }
    return successors;
}

/// The successors or predecessors of each block, by index (mostly two at most, kept inline).
using AdjacencyLists = std::vector<boost::container::small_vector<u32, 2>>;

/// Depth-first search from block 0 over the successor lists, in their order: calls
/// `back_edge(node, successor)` for every edge to a block on the search's stack and returns the
/// blocks in post-order; `seen` (when given) marks the blocks reached.
template <typename BackEdge>
std::vector<u32> DepthFirst(const AdjacencyLists& successors, BackEdge&& back_edge,
                            std::vector<bool>* seen = nullptr) {
    // kOnStack marks blocks whose search is still open; an edge to one of them closes a cycle.
    enum : u8 { kNew, kOnStack, kDone };
    std::vector<u8> state(successors.size(), kNew);
    std::vector<u32> post_order;
    post_order.reserve(successors.size());
    // Each entry holds a block and the index of its next successor to try. The search always
    // starts at block 0, so callers need at least one block.
    std::vector<std::pair<u32, u32>> stack{{0, 0}};
    state[0] = kOnStack;
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        // One successor is tried per step, which keeps the search iterative; a block is popped and
        // added to post_order only once all its successors have been tried.
        if (next < successors[node].size()) {
            const u32 succ = successors[node][next++];
            // Edges to finished blocks are ignored, and they are not reported as back edges.
            if (state[succ] == kOnStack) {
                back_edge(node, succ);
            } else if (state[succ] == kNew) {
                state[succ] = kOnStack;
                stack.emplace_back(succ, 0);
            }
        } else {
            state[node] = kDone;
            post_order.push_back(node);
            stack.pop_back();
        }
    }
    // Blocks still kNew were never reached from block 0.
    if (seen != nullptr) {
        for (size_t i = 0; i < state.size(); ++i) {
            (*seen)[i] = state[i] != kNew;
        }
    }
    return post_order;
}

/// The blocks in the order the statement tree lays them out: a reverse post-order from the
/// first block in which every loop's blocks come before the blocks its exits lead to. Then
/// only loop back edges point backwards, and a skip branch to a latch that the compiler placed
/// in front of its loop's header stays a forward branch: the latch (and a barrier in it) stays
/// in the loop's uniform control flow instead of becoming an inner loop that lanes run through
/// on their own. Graphs already in that order keep their address order.
std::vector<Gcn::Block*> StructuringOrder(CFG& cfg) {
    std::vector<Gcn::Block*> blocks;
    blocks.reserve(cfg.blocks.size());
    tsl::robin_map<const Gcn::Block*, u32> index;
    index.reserve(cfg.blocks.size());
    // index is each block's position in cfg.blocks, the address order used to break ties below.
    for (Gcn::Block& block : cfg.blocks) {
        index.emplace(&block, static_cast<u32>(blocks.size()));
        blocks.push_back(&block);
    }
    const u32 count = static_cast<u32>(blocks.size());
    AdjacencyLists successors(count);
    AdjacencyLists predecessors(count);
    for (u32 i = 0; i < count; ++i) {
        for (Gcn::Block* const target : Successors(*blocks[i])) {
            const auto it = index.find(target);
            // Targets outside cfg.blocks get no edge.
            if (it != index.end()) {
                successors[i].push_back(it->second);
                predecessors[it->second].push_back(i);
            }
        }
    }
    // DepthFirst starts at index 0, so an empty graph must return here.
    if (count == 0) {
        return blocks;
    }
    // Back edges: edges to a block on the depth-first search's stack.
    std::vector<std::pair<u32, u32>> back_edges;
    (void)DepthFirst(successors, [&](u32 node, u32 succ) { back_edges.emplace_back(node, succ); });
    // Natural loops, one per header: the header and every block that reaches a back edge's
    // source without passing the header. Each block belongs to its smallest loop.
    std::unordered_map<u32, std::vector<bool>> loops;
    // Back edges that share a header add to one body. The reverse search from the source stops at
    // the header because the header is marked before it begins. Example: edges 1→2, 2→3 and back
    // edge 3→1 mark 1, then 3, then 2 (the predecessor of 3); 1 is already marked.
    for (const auto& [source, header] : back_edges) {
        std::vector<bool>& body = loops.try_emplace(header, count, false).first->second;
        body[header] = true;
        std::vector<u32> work;
        // A self-loop, whose source is its header, needs no search.
        if (!body[source]) {
            body[source] = true;
            work.push_back(source);
        }
        while (!work.empty()) {
            const u32 node = work.back();
            work.pop_back();
            for (const u32 pred : predecessors[node]) {
                if (!body[pred]) {
                    body[pred] = true;
                    work.push_back(pred);
                }
            }
        }
    }
    std::vector<const std::vector<bool>*> innermost(count, nullptr);
    // ~0u means no loop yet, so any loop is smaller. On equal sizes, the loop met first in the
    // map's iteration keeps the block.
    std::vector<u32> innermost_size(count, ~0u);
    for (const auto& [header, body] : loops) {
        const u32 size = static_cast<u32>(std::count(body.begin(), body.end(), true));
        for (u32 i = 0; i < count; ++i) {
            if (body[i] && size < innermost_size[i]) {
                innermost[i] = &body;
                innermost_size[i] = size;
            }
        }
    }
    // Depth-first search that enters a block's exits from its loop first (so they finish
    // first and come last), each group from the highest address down.
    for (u32 i = 0; i < count; ++i) {
        auto& succ = successors[i];
        const std::vector<bool>* const loop = innermost[i];
        // Sorted only after back edges were found, so that search used the original successor
        // order. For a block in no loop, every successor counts as outside, so only the descending
        // order applies.
        std::sort(succ.begin(), succ.end(), [&](u32 a, u32 b) {
            const bool a_inside = loop != nullptr && (*loop)[a];
            const bool b_inside = loop != nullptr && (*loop)[b];
            if (a_inside != b_inside) {
                // A successor outside the block's innermost loop (an exit) sorts before any
                // successor inside it.
                return !a_inside;
            }
            // Example: block 0 with successors 1 and 2 and no loop is sorted to [2, 1]; the search
            // finishes 2, then 1, then 0, and the reversed post-order is 0, 1, 2.
            return a > b;
        });
    }
    std::vector<bool> seen(count, false);
    const std::vector<u32> post_order = DepthFirst(
        successors, [](u32, u32) {}, &seen);
    std::vector<Gcn::Block*> order;
    order.reserve(count);
    // Block 0 is finished last, so it comes first.
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
        order.push_back(blocks[*it]);
    }
    // Blocks the first block does not reach keep their address order at the end.
    for (u32 i = 0; i < count; ++i) {
        if (!seen[i]) {
            order.push_back(blocks[i]);
        }
    }
    return order;
}

// Builds the statement tree from the graph and removes every goto, leaving Code, Label,
// SetVariable, If, Loop, Break and Return in the lists. The tree points into the pool, which must
// outlive it.
class GotoPass {
public:
    GotoPass(CFG& cfg, Common::ObjectPool<Statement>& pool_) : pool{pool_} {
        root = pool.Create(StatementType::Function, nullptr);
        // One shared constant false, used to reset every goto variable.
        false_stmt = pool.Create(StatementType::Identity, root);
        false_stmt->guest_cond = IR::U1{IR::Value{false}};
        BuildTree(cfg);
        // Gotos are removed last-created first. The gotos that the moves create are resolved
        // inside RemoveGoto and never added to `gotos`.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& RootStatement() {
        return *root;
    }

private:
    Statement* Identity(bool value, Statement* up) {
        Statement* const stmt = pool.Create(StatementType::Identity, up);
        stmt->guest_cond = IR::U1{IR::Value{value}};
        return stmt;
    }
    Statement* Identity(const IR::U1& value, Statement* up) {
        Statement* const stmt = pool.Create(StatementType::Identity, up);
        stmt->guest_cond = value;
        return stmt;
    }
    Statement* MakeGoto(Statement* label, Statement* cond, Statement* up) {
        Statement* const stmt = pool.Create(StatementType::Goto, up);
        stmt->label = label;
        stmt->cond = cond;
        return stmt;
    }
    Statement* MakeSetVariable(u32 id, Statement* op, Statement* up) {
        Statement* const stmt = pool.Create(StatementType::SetVariable, up);
        stmt->id = id;
        stmt->op = op;
        return stmt;
    }
    // Expression nodes get the root as parent but are never linked into a list; they are reached
    // only through cond, op and op_b.
    Statement* MakeVariable(u32 id) {
        Statement* const stmt = pool.Create(StatementType::Variable, root);
        stmt->id = id;
        return stmt;
    }
    Statement* MakeNot(Statement* op) {
        Statement* const stmt = pool.Create(StatementType::Not, root);
        stmt->op = op;
        return stmt;
    }
    Statement* MakeOr(Statement* a, Statement* b) {
        Statement* const stmt = pool.Create(StatementType::Or, root);
        stmt->op = a;
        stmt->op_b = b;
        return stmt;
    }
    // Takes over an already spliced list and points each child's up at the new statement, since
    // splicing left it unchanged.
    Statement* MakeWithChildren(StatementType type, Statement* cond, Tree&& children,
                                Statement* up) {
        Statement* const stmt = pool.Create(type, up);
        stmt->cond = cond;
        stmt->children = std::move(children);
        for (Statement& child : stmt->children) {
            child.up = stmt;
        }
        return stmt;
    }

    void BuildTree(CFG& cfg) {
        tsl::robin_map<const Gcn::Block*, Statement*> labels;
        labels.reserve(cfg.blocks.size());
        u32 label_id = 0;
        const std::vector<Gcn::Block*> order = StructuringOrder(cfg);
        for (Gcn::Block* const block_ptr : order) {
            Gcn::Block& block = *block_ptr;
            // All labels are made first so that gotos to later blocks can find their label.
            Statement* const label = pool.Create(StatementType::Label, root);
            label->id = label_id++;
            root->children.push_back(*label);
            labels.emplace(&block, label);
        }
        for (Gcn::Block* const block_ptr : order) {
            Gcn::Block& block = *block_ptr;
            Statement* const label = labels.at(&block);
            const u32 id = label->id;
            // ip is the next block's label, or the end of the list, so each insert before it
            // appends to this block's segment: Label, SetVariable, Code, then Return or gotos.
            const Node ip = std::next(Tree::s_iterator_to(*label));
            Tree& children = root->children;
            // push_front places one reset per label at the top of the function, ahead of label 0.
            // The second reset, right after the label, clears the variable each time control
            // passes the label.
            children.push_front(*MakeSetVariable(id, false_stmt, root));
            children.insert(ip, *MakeSetVariable(id, false_stmt, root));
            Statement* const code = pool.Create(StatementType::Code, root);
            code->code = &block;
            children.insert(ip, *code);

            // An exit block ends its segment with Return and gets no gotos.
            if (block.end_class == EndClass::Exit) {
                children.insert(ip, *pool.Create(StatementType::Return, root));
                continue;
            }
            Statement* const always = Identity(true, root);
            const auto add_goto = [&](Statement* cond, const Gcn::Block* target) {
                ASSERT(target != nullptr);
                Statement* const goto_stmt = MakeGoto(labels.at(target), cond, root);
                children.insert(ip, *goto_stmt);
                gotos.push_back(goto_stmt);
            };
            // False and True blocks get one unconditional goto. Otherwise the goto to branch_true
            // is guarded by the branch condition, and an unconditional goto to branch_false
            // follows it, so that one runs only when the first is not taken.
            switch (block.cond) {
            case IR::Condition::False:
                add_goto(always, block.branch_false);
                break;
            case IR::Condition::True:
                add_goto(always, block.branch_true);
                break;
            default: {
                IR::Block* const ir_block = block.ir_block;
                ASSERT(ir_block != nullptr && !ir_block->Cond().IsEmpty());
                IR::Inst* const cond_ref = ir_block->Cond().Inst();
                // The condition is read from the block's Cond instruction, which is then
                // invalidated; the branch is rebuilt from the tree.
                const IR::U1 cond{cond_ref->Arg(0)};
                cond_ref->Invalidate();
                add_goto(Identity(cond, root), block.branch_true);
                add_goto(always, block.branch_false);
                break;
            }
            }
        }
    }

    void RemoveGoto(Statement* goto_stmt) {
        Statement* const label = goto_stmt->label;
        // Outward moves stop once one statement shares a list with an ancestor of the other. A
        // goto in the root's list always meets this, so MoveOutward is never asked to leave the
        // root.
        if (goto_stmt->up != label->up && !IsDirectlyRelated(goto_stmt, label)) {
            do {
                goto_stmt = MoveOutward(goto_stmt);
            } while (!IsDirectlyRelated(goto_stmt, label));
        }
        size_t goto_level = Level(goto_stmt);
        const size_t label_level = Level(label);
        // A goto still deeper than its label is below the label's list; moving out by the
        // difference puts it in that list.
        if (goto_level > label_level) {
            while (goto_level > label_level) {
                goto_stmt = MoveOutward(goto_stmt);
                --goto_level;
            }
        } else {
            // sibling is the label itself, or the label's ancestor in the goto's list.
            const Node sibling = SiblingFromNephew(goto_stmt, label);
            const Node goto_node = Tree::s_iterator_to(*goto_stmt);
            // When that sibling is not after the goto, Lift wraps sibling through goto in a Loop
            // and puts the new goto at the Loop's front, ahead of the sibling. Goto and label both
            // go one level down, so the stored levels still give the right number of inward moves.
            if (!IsAfter(goto_node, sibling, goto_stmt->up->children.end())) {
                goto_stmt = Lift(goto_stmt);
            }
            // Each inward move enters the sibling that holds the label, one level per step.
            while (goto_level < label_level) {
                goto_stmt = MoveInward(goto_stmt);
                ++goto_level;
            }
        }
        ASSERT(goto_stmt->up == label->up);
        Tree& tree = goto_stmt->up->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        const Node label_node = Tree::s_iterator_to(*label);
        // A goto right before its label does nothing and is dropped, e.g. a block's unconditional
        // goto to the block laid out next.
        if (std::next(goto_node) == label_node) {
            tree.erase(goto_node);
        } else if (IsAfter(goto_node, label_node, tree.end())) {
            // Forward: skip the statements in between unless the condition holds.
            Tree body;
            // Example: goto L; A; B; L becomes If(!cond){A; B}; L.
            body.splice(body.end(), tree, std::next(goto_node), label_node);
            Statement* const cond = MakeNot(goto_stmt->cond);
            Statement* const if_stmt =
                MakeWithChildren(StatementType::If, cond, std::move(body), goto_stmt->up);
            tree.insert(goto_node, *if_stmt);
            tree.erase(goto_node);
        } else {
            // Backward: repeat from the label while the condition holds.
            Tree body;
            // Example: L; A; goto L becomes Loop(cond){L; A}; the body runs once and repeats while
            // cond holds, as the goto would.
            body.splice(body.end(), tree, label_node, goto_node);
            Statement* const loop = MakeWithChildren(StatementType::Loop, goto_stmt->cond,
                                                     std::move(body), goto_stmt->up);
            tree.insert(goto_node, *loop);
            tree.erase(goto_node);
        }
    }

    // Only If and Loop parents are handled; RemoveGoto never moves a goto out of the root's list.
    Statement* MoveOutward(Statement* goto_stmt) {
        switch (goto_stmt->up->type) {
        case StatementType::If:
            return MoveOutwardIf(goto_stmt);
        case StatementType::Loop:
            return MoveOutwardLoop(goto_stmt);
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
    }

    // Stores the goto's condition in the label's variable, guards the rest of the If body with
    // !variable, and raises the goto to just after the If, conditioned on the variable. Example:
    // If(c){A; goto L if g; B} becomes If(c){A; var=g; If(!var){B}}; goto L if var.
    Statement* MoveOutwardIf(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        const u32 label_id = goto_stmt->label->id;
        Statement* const set_var = MakeSetVariable(label_id, goto_stmt->cond, parent);
        body.insert(goto_node, *set_var);

        Tree rest;
        rest.splice(rest.end(), body, std::next(goto_node), body.end());
        Statement* const variable = MakeVariable(label_id);
        Statement* const if_stmt =
            MakeWithChildren(StatementType::If, MakeNot(variable), std::move(rest), parent);
        body.insert(goto_node, *if_stmt);
        body.erase(goto_node);

        Statement* const new_goto = MakeGoto(goto_stmt->label, variable, parent->up);
        Tree& outer = parent->up->children;
        outer.insert(std::next(Tree::s_iterator_to(*parent)), *new_goto);
        return new_goto;
    }

    // Inside a Loop the rest of the body needs no guard: the goto becomes var=g followed by
    // Break(var), which leaves the loop at once, and the new goto after the loop fires on the same
    // variable.
    Statement* MoveOutwardLoop(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        const u32 label_id = goto_stmt->label->id;
        body.insert(goto_node, *MakeSetVariable(label_id, goto_stmt->cond, parent));
        Statement* const variable = MakeVariable(label_id);
        Statement* const break_stmt = pool.Create(StatementType::Break, parent);
        break_stmt->cond = variable;
        body.insert(goto_node, *break_stmt);
        body.erase(goto_node);

        Statement* const new_goto = MakeGoto(goto_stmt->label, variable, parent->up);
        Tree& outer = parent->up->children;
        outer.insert(std::next(Tree::s_iterator_to(*parent)), *new_goto);
        return new_goto;
    }

    // Moves the goto into the sibling that holds its label. Statements in between are skipped
    // under If(!var). A sibling If's condition is widened to var or its own, so its body is
    // entered for the jump, and the new goto leads the sibling's children. A Loop needs no change,
    // since its body runs once before its condition.
    Statement* MoveInward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        const Node sibling = SiblingFromNephew(goto_stmt, goto_stmt->label);
        const u32 label_id = goto_stmt->label->id;
        Statement* const variable = MakeVariable(label_id);

        body.insert(goto_node, *MakeSetVariable(label_id, goto_stmt->cond, parent));
        // Nothing needs guarding when the sibling directly follows the goto.
        if (std::next(goto_node) != sibling) {
            Tree between;
            between.splice(between.end(), body, std::next(goto_node), sibling);
            Statement* const if_stmt =
                MakeWithChildren(StatementType::If, MakeNot(variable), std::move(between), parent);
            body.insert(goto_node, *if_stmt);
        }
        body.erase(goto_node);

        Statement* const target = &*sibling;
        switch (target->type) {
        case StatementType::If:
            // The Or is evaluated in the If's parent, after var was set, before the body is
            // entered.
            target->cond = MakeOr(variable, target->cond);
            break;
        case StatementType::Loop:
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Statement* const new_goto = MakeGoto(goto_stmt->label, variable, target);
        target->children.push_front(*new_goto);
        return new_goto;
    }

    // Turns a jump back to an earlier sibling into a forward one. Sibling through the statement
    // before the goto become the body of Loop(var), with goto L if var at its front and var=g at
    // its end. When g holds, the loop runs again and its front goto jumps forward to the label.
    Statement* Lift(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        const Node sibling = SiblingFromNephew(goto_stmt, goto_stmt->label);
        // A Break directly among the captured statements would bind to the new Loop, so that case
        // stops here.
        for (Node it = sibling; it != goto_node; ++it) {
            if (it->type == StatementType::Break) {
                UNREACHABLE_MSG("Capturing statement with break nodes");
            }
        }
        const u32 label_id = goto_stmt->label->id;
        Statement* const variable = MakeVariable(label_id);
        Tree loop_body;
        loop_body.splice(loop_body.end(), body, sibling, goto_node);
        Statement* const loop =
            MakeWithChildren(StatementType::Loop, variable, std::move(loop_body), parent);
        body.insert(goto_node, *loop);

        Statement* const new_goto = MakeGoto(goto_stmt->label, variable, loop);
        loop->children.push_front(*new_goto);
        loop->children.push_back(*MakeSetVariable(label_id, goto_stmt->cond, loop));
        body.erase(goto_node);
        return new_goto;
    }

    // Owns every statement; the tree and the expressions point into it.
    Common::ObjectPool<Statement>& pool;
    Statement* root;
    Statement* false_stmt;
    // The gotos made by BuildTree, one per kept graph edge.
    std::vector<Statement*> gotos;
};

// Walks the goto-free tree once, appending syntax nodes in order and adding the IR block edges. As
// it goes, it may add Code statements and new blocks for merge points.
class TranslatePass {
public:
    TranslatePass(Pools& pools_, CFG& cfg_, Common::ObjectPool<Statement>& stmt_pool_,
                  Statement& root, IR::AbstractSyntaxList& syntax_list_)
        : pools{pools_}, cfg{cfg_}, stmt_pool{stmt_pool_}, syntax_list{syntax_list_} {
        // emitted records each IR block put into the list, so a block reached twice trips the
        // assert.
        emitted.reserve(cfg.blocks.size() * 2);
        Visit(root, nullptr, nullptr);
    }

private:
    IR::Block* NewBlock() {
        return pools.block_pool.Create(pools.inst_pool);
    }

    // Returns an index rather than a reference; callers read nodes back by index after later
    // appends.
    size_t EmitNode(IR::AbstractSyntaxNode::Type type) {
        IR::AbstractSyntaxNode& node = syntax_list.emplace_back();
        node.type = type;
        return syntax_list.size() - 1;
    }

    void EmitBlockNode(IR::Block* block) {
        const size_t index = EmitNode(IR::AbstractSyntaxNode::Type::Block);
        syntax_list[index].data.block = block;
    }

    // Emits the expression's IR at the emitter's position; an Or emits its first operand before
    // its second.
    IR::U1 VisitExpr(IR::IREmitter& ir, const Statement& stmt) {
        switch (stmt.type) {
        case StatementType::Identity:
            return stmt.guest_cond;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(ir, *stmt.op));
        case StatementType::Or: {
            const IR::U1 a = VisitExpr(ir, *stmt.op);
            const IR::U1 b = VisitExpr(ir, *stmt.op_b);
            return ir.LogicalOr(a, b);
        }
        case StatementType::Variable:
            return ir.GetGotoVariable(stmt.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
        }
    }

    /// The block control reaches after `stmt`: the next Code among its following siblings. The
    /// walk stops at every statement that adds syntax nodes of its own (If, Loop, Break, Return,
    /// Unreachable), so that the block found is always the next one in the list; when it stops
    /// a new empty block is placed right after `stmt`.
    IR::Block* MergeBlock(Statement& parent, Statement& stmt) {
        Tree& tree = parent.children;
        for (Node it = std::next(Tree::s_iterator_to(stmt)); it != tree.end(); ++it) {
            const StatementType type = it->type;
            if (type == StatementType::Code) {
                return it->code->ir_block;
            }
            if (AddsNodes(type)) {
                break;
            }
        }
        // The new block is paired both ways with a fresh Gcn::Block record. Its Code statement
        // goes right after `stmt`, so Visit reaches and emits it next.
        Gcn::Block* const record = cfg.block_pool.Create();
        IR::Block* const block = NewBlock();
        record->ir_block = block;
        block->SetGcnBlock(record);
        Statement* const code = stmt_pool.Create(StatementType::Code, &parent);
        code->code = record;
        tree.insert(std::next(Tree::s_iterator_to(stmt)), *code);
        return block;
    }

    // Emits one list of children. break_block is the target of a Break in this list (the enclosing
    // loop's merge), and fallthrough_block is where control goes after the last statement; both
    // are null at the root. `current` is the block receiving instructions at `ip`, and is null
    // after Return or Unreachable.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        IR::Block* current = nullptr;
        IR::Block::iterator ip;
        // Opens a fresh block only when none is active, e.g. for a SetVariable right after a
        // Return.
        const auto ensure_block = [&] {
            if (current == nullptr) {
                current = NewBlock();
                EmitBlockNode(current);
                ip = current->end();
            }
        };

        // A leading Code block takes the statements before it, unless something that adds
        // syntax nodes comes first (then the region starts with a new block).
        Tree& tree = parent.children;
        for (Statement& child : tree) {
            const StatementType type = child.type;
            if (type == StatementType::Code) {
                current = child.code->ir_block;
                // ip starts at the block's beginning, so SetVariables before it, such as the
                // resets at the top of the function, go ahead of its own instructions. Its node is
                // emitted when the loop reaches its Code.
                ip = current->begin();
                break;
            }
            if (AddsNodes(type)) {
                break;
            }
        }
        // Either way the region's first node is a block; If and Loop read their body from the node
        // after their own.
        if (current == nullptr) {
            ensure_block();
        }

        for (auto it = tree.begin(); it != tree.end(); ++it) {
            Statement& stmt = *it;
            switch (stmt.type) {
            case StatementType::Code: {
                IR::Block* const block = stmt.code->ir_block;
                ASSERT(emitted.insert(block).second);
                // Control falls through from the block before (the front end's edge was
                // cleared with all others).
                if (current != nullptr && current != block) {
                    current->AddBranch(block);
                }
                EmitBlockNode(block);
                current = block;
                ip = block->end();
                break;
            }
            // Labels and gotos emit nothing; no Goto is left after GotoPass.
            case StatementType::Label:
            case StatementType::Goto:
                break;
            case StatementType::SetVariable: {
                ensure_block();
                IR::IREmitter ir{*current, ip};
                ir.SetGotoVariable(stmt.id, VisitExpr(ir, *stmt.op));
                break;
            }
            case StatementType::If: {
                ensure_block();
                // The merge is found before the body is visited, so the body can fall through to
                // it. The condition is emitted in the block before the If node.
                IR::Block* const merge = MergeBlock(parent, stmt);
                IR::IREmitter ir{*current, ip};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                const size_t if_index = EmitNode(IR::AbstractSyntaxNode::Type::If);
                Visit(stmt, break_block, merge);
                // The body's first node is always a block, since Visit opens every region with
                // one.
                IR::Block* const body = syntax_list.at(if_index + 1).data.block;
                current->AddBranch(body);
                current->AddBranch(merge);
                auto& if_node = syntax_list[if_index];
                if_node.data.if_node.cond = cond;
                if_node.data.if_node.body = body;
                if_node.data.if_node.merge = merge;
                const size_t end_index = EmitNode(IR::AbstractSyntaxNode::Type::EndIf);
                syntax_list[end_index].data.end_if.merge = merge;
                // The merge's Code statement comes next. current is already that block, so no edge
                // is added for it, and statements in between land at its start.
                current = merge;
                ip = merge->begin();
                break;
            }
            case StatementType::Loop: {
                // A loop always gets its own header block, even right after a Return, when there
                // is no block to branch from.
                IR::Block* const header = NewBlock();
                if (current != nullptr) {
                    current->AddBranch(header);
                }
                EmitBlockNode(header);
                IR::Block* const continue_block = NewBlock();
                IR::Block* const merge = MergeBlock(parent, stmt);
                const size_t loop_index = EmitNode(IR::AbstractSyntaxNode::Type::Loop);
                // Breaks in the body go to the merge; the body's end falls into the continue
                // block.
                Visit(stmt, merge, continue_block);
                // The repeat condition is emitted in the continue block, which branches back to
                // the header or out to the merge.
                IR::IREmitter ir{*continue_block};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                IR::Block* const body = syntax_list.at(loop_index + 1).data.block;
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                auto& loop_node = syntax_list[loop_index];
                loop_node.data.loop.body = body;
                loop_node.data.loop.continue_block = continue_block;
                loop_node.data.loop.merge = merge;
                EmitBlockNode(continue_block);
                const size_t repeat_index = EmitNode(IR::AbstractSyntaxNode::Type::Repeat);
                auto& repeat = syntax_list[repeat_index];
                repeat.data.repeat.cond = cond;
                repeat.data.repeat.loop_header = header;
                repeat.data.repeat.merge = merge;
                current = merge;
                ip = merge->begin();
                break;
            }
            case StatementType::Break: {
                ensure_block();
                ASSERT(break_block != nullptr);
                // skip is where control goes when the break is not taken; the condition is
                // evaluated in the current block, which branches both ways.
                IR::Block* const skip = MergeBlock(parent, stmt);
                IR::IREmitter ir{*current, ip};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                current->AddBranch(break_block);
                current->AddBranch(skip);
                const size_t index = EmitNode(IR::AbstractSyntaxNode::Type::Break);
                auto& node = syntax_list[index];
                node.data.break_node.cond = cond;
                node.data.break_node.merge = break_block;
                node.data.break_node.skip = skip;
                current = skip;
                ip = skip->end();
                break;
            }
            case StatementType::Return: {
                ensure_block();
                // Each Return gets its own exit block holding the epilogue.
                IR::Block* const exit = NewBlock();
                IR::IREmitter{*exit}.Epilogue();
                current->AddBranch(exit);
                EmitBlockNode(exit);
                EmitNode(IR::AbstractSyntaxNode::Type::Return);
                // No block is active now; a following Code starts its block without an edge from
                // here.
                current = nullptr;
                break;
            }
            case StatementType::Unreachable:
                EmitNode(IR::AbstractSyntaxNode::Type::Unreachable);
                current = nullptr;
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
            }
        }
        // A region whose last block is still open falls through. At the root there is no
        // fallthrough, and an Unreachable node ends the list.
        if (current != nullptr) {
            if (fallthrough_block != nullptr) {
                current->AddBranch(fallthrough_block);
            } else {
                EmitNode(IR::AbstractSyntaxNode::Type::Unreachable);
            }
        }
    }

    Pools& pools;
    CFG& cfg;
    Common::ObjectPool<Statement>& stmt_pool;
    IR::AbstractSyntaxList& syntax_list;
    tsl::robin_set<const IR::Block*> emitted;
};

} // namespace

// info is unused. The statement pool outlives both passes, since TranslatePass walks the tree
// GotoPass built and adds to it.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info& info) {
    (void)info;
    Common::ObjectPool<Statement> stmt_pool{64};
    GotoPass goto_pass{cfg, stmt_pool};
    IR::AbstractSyntaxList syntax_list;
    // The temporary does all its work in its constructor.
    TranslatePass{pools, cfg, stmt_pool, goto_pass.RootStatement(), syntax_list};
    return syntax_list;
}

} // namespace Shader::Gcn
