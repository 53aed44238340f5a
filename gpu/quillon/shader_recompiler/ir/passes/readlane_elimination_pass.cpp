// Resolves a lane read with a constant lane to the value a lane write stored into that lane,
// also through phis whose every path ends in such a write.

#include <deque>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Where a chain of lane writes ends for one lane: the value written to that lane, a phi, an
// undefined value, or anything else (immediates included).
struct ChainEnd {
    enum class Kind { Written, Phi, Undef, Other } kind;
    Value value; ///< the written value, the phi or the undefined value
};

/// Follows lane writes back from `value` until the write of `lane` or another producer.
ChainEnd Classify(Value value, u32 lane) {
    // Argument 0 of WriteLane is the vector written to, 1 the value and 2 the lane. Example: for
    // lane 3, WriteLane(WriteLane(v, a, 3), b, 5) steps past the lane-5 write and yields Written
    // a.
    while (!value.IsImmediate() && value.Inst()->GetOpcode() == Opcode::WriteLane) {
        const Inst* const write = value.Inst();
        const Value write_lane = write->Arg(2);
        if (write_lane.IsImmediate() && write_lane.U32() == lane) {
            return {ChainEnd::Kind::Written, write->Arg(1)};
        }
        value = write->Arg(0);
    }
    if (value.IsImmediate()) {
        return {ChainEnd::Kind::Other, value};
    }
    switch (value.Inst()->GetOpcode()) {
    case Opcode::Phi:
        return {ChainEnd::Kind::Phi, value};
    case Opcode::UndefU32:
        return {ChainEnd::Kind::Undef, value};
    default:
        return {ChainEnd::Kind::Other, value};
    }
}

/// Whether every path back through a web of phis ends in a write of `lane` or an undefined
/// value.
bool CheckPhiWeb(const Inst* root, u32 lane) {
    // Breadth-first search over the phis reached through chain ends; seen stops loops, and one
    // Other end rejects the whole web.
    boost::container::small_vector<const Inst*, 16> seen{root};
    std::deque<const Inst*> queue{root};
    while (!queue.empty()) {
        const Inst* const phi = queue.front();
        queue.pop_front();
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            const ChainEnd end = Classify(phi->Arg(i), lane);
            switch (end.kind) {
            case ChainEnd::Kind::Written:
            case ChainEnd::Kind::Undef:
                break;
            case ChainEnd::Kind::Phi:
                if (std::find(seen.begin(), seen.end(), end.value.Inst()) == seen.end()) {
                    seen.push_back(end.value.Inst());
                    queue.push_back(end.value.Inst());
                }
                break;
            case ChainEnd::Kind::Other:
                return false;
            }
        }
    }
    return true;
}

// Rebuilds a phi web as new U32 phis whose operands are the values resolved for the lane. memo
// maps each old phi to its new one and is filled before the operands are resolved, so a loop back
// to a phi that is in progress gets its new phi instead of recursing without end.
class Resolver {
public:
    explicit Resolver(u32 lane_, std::vector<Inst*>& new_phis_)
        : lane{lane_}, new_phis{new_phis_} {}

    Value Resolve(const Value& value) {
        const ChainEnd end = Classify(value, lane);
        if (end.kind != ChainEnd::Kind::Phi) {
            return end.value;
        }
        Inst* const phi = end.value.Inst();
        if (const auto it = memo.find(phi); it != memo.end()) {
            return it->second;
        }
        Block* const block = phi->GetParent();
        Inst* const resolved =
            &*block->PrependNewInst(Block::InstructionList::s_iterator_to(*phi), Opcode::Phi);
        resolved->SetFlags(Type::U32);
        memo.emplace(phi, Value{resolved});
        // The new phis also go to the cleanup list, so that those which collapse to one value are
        // replaced.
        new_phis.push_back(resolved);
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            resolved->AddPhiOperand(phi->PhiBlock(i), Resolve(phi->Arg(i)));
        }
        return Value{resolved};
    }

private:
    u32 lane;
    std::vector<Inst*>& new_phis;
    std::unordered_map<const Inst*, Value> memo;
};

} // namespace

void ReadLaneEliminationPass(Program& program) {
    if (!IR::MayContainAny(program, {Opcode::ReadLane})) {
        return;
    }
    std::vector<Inst*> cleanup;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // Only reads with a constant lane are resolved.
            if (inst.GetOpcode() != Opcode::ReadLane || !inst.Arg(1).IsImmediate()) {
                continue;
            }
            const u32 lane = inst.Arg(1).U32();
            const ChainEnd end = Classify(inst.Arg(0), lane);
            Value result;
            if (end.kind == ChainEnd::Kind::Written) {
                result = end.value;
            } else if (end.kind == ChainEnd::Kind::Phi && CheckPhiWeb(end.value.Inst(), lane)) {
                // A new resolver for each read, because memo holds values for a single lane.
                Resolver resolver{lane, cleanup};
                result = resolver.Resolve(end.value);
            } else {
                continue;
            }
            // Phi users of the read are queued, because after the replacement they may carry only
            // one value.
            for (const Use& use : inst.Uses()) {
                if (use.User()->GetOpcode() == Opcode::Phi) {
                    cleanup.push_back(use.User());
                }
            }
            inst.ReplaceUsesWith(result);
        }
    }
    // Phis that carry one value (apart from themselves) are replaced by it.
    while (!cleanup.empty()) {
        Inst* const phi = cleanup.back();
        cleanup.pop_back();
        if (phi->GetOpcode() != Opcode::Phi) {
            continue;
        }
        const Value self{phi};
        Value same;
        bool trivial = true;
        // Example: phi(x, self, x) leaves same = x and trivial true, while phi(x, y) is not
        // trivial.
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value arg = phi->Arg(i);
            if (arg == self || arg == same) {
                continue;
            }
            if (!same.IsEmpty()) {
                trivial = false;
                break;
            }
            same = arg;
        }
        if (!trivial || same.IsEmpty()) {
            continue; // a phi of only itself is left to dead code elimination
        }
        // Users are queued before ReplaceUsesWith moves them away from this phi.
        for (const Use& use : phi->Uses()) {
            if (use.User() != phi && use.User()->GetOpcode() == Opcode::Phi) {
                cleanup.push_back(use.User());
            }
        }
        phi->ReplaceUsesWith(same);
        phi->GetParent()->Instructions().erase(Block::InstructionList::s_iterator_to(*phi));
    }
}

} // namespace Shader::Optimization
