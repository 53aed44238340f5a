// Simplifies groups of phis that feed each other (strongly connected components of the phi
// graph): a unary operation that every outside input of a group goes through is moved behind the
// group, and groups that compute the same thing in the same blocks are merged.

#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/ssa_support.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// Index value of a Tarjan node that has no discovery index yet; the constructor starts a new
// search from each listed phi that still has it.
constexpr u32 Unvisited = ~0u;

// The operation shared by every outside input of a phi group: its opcode (Void while none has been
// found) and, for component extracts, the constant component index, which must match as well.
struct CommonOp {
    Opcode opcode{Opcode::Void};
    u32 index{};
};

// Extracts from 2, 3 or 4 word vectors take two arguments, so CanMoveBehindPhi and HasCommonOp
// handle them apart from the one-argument case.
bool IsExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

/// Whether an operation may move from the predecessors to the join: one argument that is a
/// plain value, and a result that depends on nothing else. Memory reads (a store may come
/// between), operations on the active lanes (the join has other lanes active) and instructions
/// with side effects stay where they are.
bool CanMoveBehindPhi(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (IsExtract(op)) {
        return true; // the component index is the second argument, matched separately
    }
    // InverseBallot is refused here by name, together with every op that has more than one
    // argument or may have side effects.
    if (op == Opcode::InverseBallot || NumArgsOf(op) != 1 || inst.MayHaveSideEffects()) {
        return false;
    }
    switch (op) {
    case Opcode::LoadSharedU16:
    case Opcode::LoadSharedU32:
    case Opcode::LoadSharedU64:
    case Opcode::ReadFirstLane:
    case Opcode::GroupAny:
        return false;
    default:
        break;
    }
    // Type values are combined as bit flags, so the op passes when the type of its first argument
    // shares a bit with any listed scalar or vector type.
    const u32 arg_type = static_cast<u32>(ArgTypeOf(op, 0));
    const u32 value_types = static_cast<u32>(Type::U1) | static_cast<u32>(Type::U8) |
                            static_cast<u32>(Type::U16) | static_cast<u32>(Type::U32) |
                            static_cast<u32>(Type::U64) | static_cast<u32>(Type::F16) |
                            static_cast<u32>(Type::F32) | static_cast<u32>(Type::F64) |
                            static_cast<u32>(Type::U32x2) | static_cast<u32>(Type::U32x3) |
                            static_cast<u32>(Type::U32x4) | static_cast<u32>(Type::F32x2) |
                            static_cast<u32>(Type::F32x3) | static_cast<u32>(Type::F32x4);
    return (arg_type & value_types) != 0;
}

// Folds v into h with shifts and a fixed constant; the result depends on the order in which values
// are combined.
u64 Combine(u64 h, u64 v) {
    return h ^ ((h << 12) + (h >> 4) + 0x9E3779B9ull + v);
}

// One strongly connected group of phis. Each `self` argument below is this group's index in the
// finder's list, which every member also stores through SetScc. in_work_list keeps the group from
// being queued twice, and removed marks a group that was merged into another.
struct PhiScc {
    bool in_work_list{};
    bool removed{};
    u64 hash{};
    boost::container::small_vector<Inst*, 4> phis;

    // The opcode and stored-index checks reject most instructions cheaply; the linear search then
    // confirms that the phi really is in this group's list.
    bool Contains(const Inst* inst, u32 self) const {
        return inst->GetOpcode() == Opcode::Phi && inst->Scc() == self &&
               std::find(phis.begin(), phis.end(), inst) != phis.end();
    }

    // Scans every argument of every member. An immediate or a phi outside the group ends the scan
    // with false, and phis of the group are skipped. The first other producer fixes op, and each
    // later one must have the same opcode and, for extracts, the same immediate index. Example: A
    // = phi(BitCastU32F32 x, B) and B = phi(BitCastU32F32 y, A) give op BitCastU32F32 and true.
    bool HasCommonOp(CommonOp& op, u32 self) const {
        // Reset, so that a repeat call after a fold starts again from Void.
        op = {};
        for (Inst* const phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                if (arg.IsImmediate()) {
                    return false;
                }
                Inst* const inst = arg.Inst();
                if (inst->GetOpcode() == Opcode::Phi) {
                    if (!Contains(inst, self)) {
                        return false;
                    }
                    continue;
                }
                if (op.opcode == Opcode::Void) {
                    if (!CanMoveBehindPhi(*inst)) {
                        return false;
                    }
                    op.opcode = inst->GetOpcode();
                    if (IsExtract(op.opcode)) {
                        if (!inst->Arg(1).IsImmediate()) {
                            return false;
                        }
                        op.index = inst->Arg(1).U32();
                    }
                    continue;
                }
                if (inst->GetOpcode() != op.opcode) {
                    return false;
                }
                if (IsExtract(op.opcode) &&
                    (!inst->Arg(1).IsImmediate() || inst->Arg(1).U32() != op.index)) {
                    return false;
                }
            }
        }
        // A group without outside inputs (only phis of itself) has nothing to move.
        return op.opcode != Opcode::Void;
    }

    // Phis of other groups that use a member. The caller collects them before folding, so that
    // their groups can be queued again afterwards; a phi may appear more than once.
    boost::container::small_vector<Inst*, 4> SccUses(u32 self) const {
        boost::container::small_vector<Inst*, 4> result;
        for (Inst* const phi : phis) {
            for (const Use& use : phi->Uses()) {
                if (use.User()->GetOpcode() == Opcode::Phi && use.User()->Scc() != self) {
                    result.push_back(use.User());
                }
            }
        }
        return result;
    }

    // Replaces each outside input by the operand of its op, retypes the phi to the op's argument
    // type and clears its register tag. It then rebuilds the op once behind the block's phis and
    // points each use from outside the group at it. In the example, A becomes phi(x, B), and a new
    // BitCastU32F32 of A after the phis feeds A's former users.
    void FoldCommonOp(const CommonOp& op, u32 self) {
        for (Inst* const phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                if (!arg.IsImmediate() && arg.Inst()->GetOpcode() != Opcode::Phi) {
                    phi->SetArg(i, arg.Inst()->Arg(0));
                }
            }
            // The phi now carries the op's argument type rather than its result type.
            phi->SetFlags(ArgTypeOf(op.opcode, 0));
            phi->SetRegTag(EMPTY_REG_TAG);

            struct Site {
                Inst* user;
                u32 operand;
            };
            // The outside uses are copied first, because SetArg below changes the phi's use list
            // while it would still be walked.
            boost::container::small_vector<Site, 8> outside;
            for (const Use& use : phi->Uses()) {
                if (!Contains(use.User(), self)) {
                    outside.push_back({use.User(), use.Operand()});
                }
            }
            // The moved op is created only when there is an outside use, and at most once per phi;
            // a phi used only inside its group gets none.
            Inst* moved = nullptr;
            for (const Site& site : outside) {
                if (moved == nullptr) {
                    Block* const block = phi->GetParent();
                    // Inserted after the phis, so that phis stay at the front of the block, which
                    // the phi scans in this pass rely on when they stop at the first non-phi.
                    const auto position = FirstNonPhi(*block);
                    if (IsExtract(op.opcode)) {
                        moved = &*block->PrependNewInst(position, op.opcode,
                                                        {Value{phi}, Value{op.index}});
                    } else {
                        moved = &*block->PrependNewInst(position, op.opcode, {Value{phi}});
                    }
                }
                site.user->SetArg(site.operand, Value{moved});
            }
        }
    }

    // Hashes the group's shape: the member count, each member's block, and for each argument
    // whether it is an immediate (with its value hash) or a phi of this group (with its position).
    // An outside instruction adds only "not internal", so groups that differ only there collide,
    // and IsSameAs decides.
    void ComputeStructureHash(u32 self) {
        u64 h = phis.size() + 0x9E3779B9ull;
        for (Inst* const phi : phis) {
            h = Combine(h, reinterpret_cast<u64>(phi->GetParent()));
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                h = Combine(h, arg.IsImmediate() ? 1 : 0);
                if (arg.IsImmediate()) {
                    h = Combine(h, arg.Hash());
                    continue;
                }
                const bool internal = Contains(arg.Inst(), self);
                h = Combine(h, internal ? 1 : 0);
                if (internal) {
                    h = Combine(h, Position(arg.Inst()));
                }
            }
        }
        hash = h;
    }

    // Index of phi in the list, or phis.size() when it is absent; the callers pass only members.
    u64 Position(const Inst* phi) const {
        return static_cast<u64>(std::find(phis.begin(), phis.end(), phi) - phis.begin());
    }

    // Exact test behind an equal hash. Members are compared pairwise in list order: they must sit
    // in the same blocks and agree argument by argument, with equal immediates, the very same
    // outside instruction, or phis of their own groups at the same position. Two equal groups
    // whose members were listed in other orders do not match.
    bool IsSameAs(const PhiScc& other, u32 self, u32 other_index) const {
        if (phis.size() != other.phis.size()) {
            return false;
        }
        for (size_t k = 0; k < phis.size(); ++k) {
            const Inst* const p = phis[k];
            const Inst* const q = other.phis[k];
            if (p->GetParent() != q->GetParent() || p->NumArgs() != q->NumArgs()) {
                return false;
            }
            for (size_t a = 0; a < p->NumArgs(); ++a) {
                const Value pa = p->Arg(a);
                const Value qa = q->Arg(a);
                if (pa.IsImmediate() != qa.IsImmediate()) {
                    return false;
                }
                if (pa.IsImmediate()) {
                    if (pa.Kind() != qa.Kind() || pa.Hash() != qa.Hash()) {
                        return false;
                    }
                    continue;
                }
                const Inst* const ai = pa.Inst();
                const Inst* const bi = qa.Inst();
                if (ai->GetOpcode() != bi->GetOpcode()) {
                    return false;
                }
                if (ai->GetOpcode() != Opcode::Phi) {
                    if (ai != bi) {
                        return false;
                    }
                    continue;
                }
                // Phis with different flags (their types) never match, even at equal positions.
                if (ai->RawFlags() != bi->RawFlags()) {
                    return false;
                }
                const bool a_in = Contains(ai, self);
                const bool b_in = other.Contains(bi, other_index);
                if (a_in && b_in) {
                    if (Position(ai) != other.Position(bi)) {
                        return false;
                    }
                } else if (ai != bi || a_in || b_in) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Iterative Tarjan search over the edges from a phi to its phi arguments. frames replaces
// recursion, scc_stack holds visited phis not yet placed in a group, and a group is emitted when
// its root's lowlink equals its index. A group is emitted only after every group reachable through
// its arguments.
class PhiSccFinder {
public:
    explicit PhiSccFinder(std::span<Inst*> phis) {
        nodes.reserve(phis.size());
        for (Inst* const phi : phis) {
            if (Node(phi).index == Unvisited) {
                StrongConnect(phi);
            }
        }
        // The search is done, so each member now stores its group index, which Contains, SccUses
        // and the work lists read.
        for (u32 i = 0; i < components.size(); ++i) {
            for (Inst* const phi : components[i].phis) {
                phi->SetScc(i);
            }
        }
    }

    std::vector<PhiScc> components;

private:
    struct NodeInfo {
        u32 index{Unvisited};
        u32 lowlink{};
        bool on_stack{};
    };
    struct Frame {
        Inst* phi;
        u64 next_arg;
    };

    /// The node of `phi`, made on first use: a phi with this finder's mark has its node at the
    /// index its definition word holds.
    NodeInfo& Node(Inst* phi) {
        // The mark shows whether this finder has already given the phi a node; if so, its
        // definition word holds that node's index.
        if (phi->Mark() != node_mark) {
            phi->SetMark(node_mark);
            phi->SetDefinition(static_cast<u32>(nodes.size()));
            nodes.emplace_back();
        }
        return nodes[phi->Definition()];
    }

    // Gives the phi the next discovery index, as both index and lowlink, pushes it on the group
    // stack, and adds a frame that scans its arguments from 0.
    void Visit(Inst* phi) {
        NodeInfo& info = Node(phi);
        info.index = next_index;
        info.lowlink = next_index;
        ++next_index;
        info.on_stack = true;
        scc_stack.push_back(phi);
        frames.push_back({phi, 0});
    }

    void StrongConnect(Inst* root) {
        Visit(root);
        while (!frames.empty()) {
            // `frame` is not used after Visit pushes a new frame, because the inner loop breaks at
            // once; the push may move the frames.
            Frame& frame = frames.back();
            Inst* const n = frame.phi;
            bool descended = false;
            // Resumes where this phi's scan stopped before it descended. next_arg is advanced
            // before descending, so the child's argument is not scanned again.
            while (frame.next_arg < n->NumArgs()) {
                const Value arg = n->Arg(frame.next_arg);
                ++frame.next_arg;
                if (arg.IsImmediate() || arg.Inst()->GetOpcode() != Opcode::Phi) {
                    continue;
                }
                Inst* const w = arg.Inst();
                NodeInfo& w_info = Node(w);
                if (w_info.index == Unvisited) {
                    Visit(w);
                    descended = true;
                    break;
                }
                // A phi still on the stack lowers n's lowlink to its index. A visited phi off the
                // stack belongs to a finished group and is ignored.
                if (w_info.on_stack) {
                    NodeInfo& n_info = Node(n);
                    n_info.lowlink = std::min(n_info.lowlink, w_info.index);
                }
            }
            if (descended) {
                continue;
            }
            NodeInfo& n_info = Node(n);
            // n is the root of a group: the stack is popped down to and including n.
            if (n_info.lowlink == n_info.index) {
                PhiScc& scc = components.emplace_back();
                for (;;) {
                    Inst* const member = scc_stack.back();
                    scc_stack.pop_back();
                    Node(member).on_stack = false;
                    scc.phis.push_back(member);
                    if (member == n) {
                        break;
                    }
                }
            }
            // The child's lowlink is passed to its parent, as the recursive form does after the
            // call returns.
            const u32 lowlink = n_info.lowlink;
            frames.pop_back();
            if (!frames.empty()) {
                NodeInfo& parent = Node(frames.back().phi);
                parent.lowlink = std::min(parent.lowlink, lowlink);
            }
        }
    }

    std::vector<NodeInfo> nodes;
    // A new mark for each finder, so that marks and definition words left by other users are not
    // taken as nodes of this search.
    const u32 node_mark = Inst::NewMark();
    boost::container::small_vector<Inst*, 4> scc_stack;
    boost::container::small_vector<Frame, 8> frames;
    u32 next_index{};
};

/// After a merge two equal conversions or ballots of one value may sit in one block: the later
/// ones take the first one's place.
void CleanBlock(Block& block) {
    // Walks the non-phi instructions in order and keeps the first instance of each listed kind for
    // each distinct argument list; the uses of each later equal one move to that first one. The
    // replaced instructions stay in the block without uses.
    boost::container::small_vector<Inst*, 16> seen;
    for (auto it = FirstNonPhi(block); it != block.end(); ++it) {
        Inst& inst = *it;
        switch (inst.GetOpcode()) {
        case Opcode::BitCastU32F32:
        case Opcode::BitCastF32U32:
        case Opcode::UnpackUint2x32:
        case Opcode::Ballot:
            break;
        default:
            continue;
        }
        Inst* match = nullptr;
        for (Inst* const earlier : seen) {
            if (earlier->GetOpcode() != inst.GetOpcode()) {
                continue;
            }
            bool equal = true;
            // Equal opcodes give equal argument counts, so indexing earlier with inst's count
            // stays in range.
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                if (earlier->Arg(i) != inst.Arg(i)) {
                    equal = false;
                    break;
                }
            }
            if (equal) {
                match = earlier;
                break;
            }
        }
        if (match != nullptr) {
            inst.ReplaceUsesWith(Value{match});
        } else {
            seen.push_back(&inst);
        }
    }
}

// Indices of the groups that share one structure hash; in_work_list keeps the bucket in the work
// list at most once.
struct SccGroup {
    boost::container::small_vector<u32, 4> members;
    bool in_work_list{};
};

// Merges equal groups. Buckets with two or more members are compared pairwise, and a later group c
// that equals b is folded into it: each use of c's phis from outside c is pointed at b's phi at
// the same position, and c is marked removed. Rewriting a phi of another group changes that
// group's inputs, so its bucket is queued again, still keyed by the hash computed at the start.
void DeduplicateSccs(std::vector<PhiScc>& components) {
    std::unordered_map<u64, SccGroup> groups;
    groups.max_load_factor(1.0f);
    for (u32 i = 0; i < components.size(); ++i) {
        components[i].ComputeStructureHash(i);
        groups[components[i].hash].members.push_back(i);
    }
    std::vector<u64> work;
    for (auto& [hash, group] : groups) {
        if (group.members.size() >= 2) {
            group.in_work_list = true;
            work.push_back(hash);
        }
    }
    while (!work.empty()) {
        const u64 hash = work.back();
        work.pop_back();
        SccGroup& group = groups[hash];
        group.in_work_list = false;
        for (size_t i = 0; i < group.members.size(); ++i) {
            const u32 b_index = group.members[i];
            PhiScc& b = components[b_index];
            if (b.removed) {
                continue;
            }
            for (size_t j = i + 1; j < group.members.size(); ++j) {
                const u32 c_index = group.members[j];
                PhiScc& c = components[c_index];
                if (c.removed || !b.IsSameAs(c, b_index, c_index)) {
                    continue;
                }
                for (size_t k = 0; k < c.phis.size(); ++k) {
                    Inst* const x = c.phis[k];
                    Inst* const y = b.phis[k];
                    struct Site {
                        Inst* user;
                        u32 operand;
                    };
                    boost::container::small_vector<Site, 8> uses;
                    for (const Use& use : x->Uses()) {
                        uses.push_back({use.User(), use.Operand()});
                    }
                    for (const Site& site : uses) {
                        Inst* const user = site.user;
                        // Instructions already turned into Void are skipped.
                        if (user->GetOpcode() == Opcode::Void) {
                            continue;
                        }
                        if (user->GetOpcode() == Opcode::Phi) {
                            if (c.Contains(user, c_index)) {
                                // A user phi in another group now reads y; that group may have
                                // become equal to a bucket sibling.
                                continue; // the removed group keeps its own edges
                            }
                            user->SetArg(site.operand, Value{y});
                            // Only a user with a valid group index can have its bucket queued
                            // again.
                            if (user->Scc() < components.size()) {
                                SccGroup& other = groups[components[user->Scc()].hash];
                                if (!other.in_work_list && other.members.size() >= 2) {
                                    other.in_work_list = true;
                                    work.push_back(components[user->Scc()].hash);
                                }
                            }
                            continue;
                        }
                        user->SetArg(site.operand, Value{y});
                        // A non-phi user now reads y, so equal conversions in its block may now
                        // exist; for example two BitCastU32F32 of y are merged into one.
                        CleanBlock(*user->GetParent());
                    }
                }
                // c is only marked; its phis stay in place and keep their edges inside c.
                c.removed = true;
            }
        }
    }
}

} // namespace

// Collects the leading phis of each block, stopping at the first non-phi, and finds their groups.
// It then folds common ops out of each group until none is left, queuing again the groups that
// read a folded group, and finally merges duplicate groups.
void PhiSimplificationPass(Program& program) {
    std::vector<Inst*> phis;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            phis.push_back(&inst);
        }
    }
    if (phis.empty()) {
        return;
    }
    PhiSccFinder finder{phis};
    std::vector<PhiScc>& components = finder.components;

    std::vector<u32> work;
    for (u32 i = 0; i < components.size(); ++i) {
        work.push_back(i);
        components[i].in_work_list = true;
    }
    while (!work.empty()) {
        const u32 index = work.back();
        work.pop_back();
        PhiScc& scc = components[index];
        scc.in_work_list = false;
        CommonOp op;
        if (!scc.HasCommonOp(op, index)) {
            continue;
        }
        const auto uses = scc.SccUses(index);
        // Folding repeats because the new inputs may again share an op. For example, BitCastU32F32
        // of BitCastF32U32 inputs first moves the outer op, then the inner one.
        do {
            scc.FoldCommonOp(op, index);
        } while (scc.HasCommonOp(op, index));
        // These phis now read the moved op instead of the member, which may give their group a
        // common op of its own.
        for (Inst* const user : uses) {
            const u32 other = user->Scc();
            if (other < components.size() && !components[other].in_work_list) {
                components[other].in_work_list = true;
                work.push_back(other);
            }
        }
    }
    DeduplicateSccs(components);
}

} // namespace Shader::Optimization
