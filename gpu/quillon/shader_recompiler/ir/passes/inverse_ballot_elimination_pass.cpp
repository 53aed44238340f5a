// Turns InverseBallot of lane masks back into per-lane booleans.

#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/ssa_support.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Compares arguments pairwise up to a's count; the caller checks the opcode first, so both
// instructions have the same number of arguments.
bool SameArgs(const Inst& a, const Inst& b) {
    for (size_t i = 0; i < a.NumArgs(); ++i) {
        if (a.Arg(i) != b.Arg(i)) {
            return false;
        }
    }
    return true;
}

// Within one block, a later BitCast, UnpackUint2x32 or Ballot whose opcode and arguments equal an
// earlier one's has its uses redirected to the earlier instruction, and the duplicate stays in
// place. The search over seen is linear, so n candidates cost up to n squared comparisons. For
// example two Ballots of the same condition become one mask, so their InverseBallot users share
// one producer.
void LocalValueNumbering(Block& block) {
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
            if (earlier->GetOpcode() == inst.GetOpcode() && SameArgs(*earlier, inst)) {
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

// Returns the extract opcode of the same width for a U32 construct, and Void for any other opcode,
// which Simplify reads as not a construct.
Opcode ExtractFor(Opcode construct) {
    switch (construct) {
    case Opcode::CompositeConstructU32x2:
        return Opcode::CompositeExtractU32x2;
    case Opcode::CompositeConstructU32x3:
        return Opcode::CompositeExtractU32x3;
    case Opcode::CompositeConstructU32x4:
        return Opcode::CompositeExtractU32x4;
    default:
        return Opcode::Void;
    }
}

// Collapses a construct whose element k is an extract of index k from one common source back to
// that source, e.g. ConstructU32x2(Extract(v,0), Extract(v,1)) becomes v. An immediate element, a
// non-constant or mismatched index, or a second source stops the rewrite. Since the extract opcode
// must match the construct's width, the source has as many elements as the construct.
void Simplify(Inst& inst) {
    const Opcode extract = ExtractFor(inst.GetOpcode());
    if (extract != Opcode::Void) {
        Value source;
        for (size_t k = 0; k < inst.NumArgs(); ++k) {
            const Value arg = inst.Arg(k);
            if (arg.IsImmediate() || arg.Inst()->GetOpcode() != extract) {
                return;
            }
            const Value index = arg.Inst()->Arg(1);
            if (!index.IsImmediate() || index.U32() != k) {
                return;
            }
            if (k == 0) {
                source = arg.Inst()->Arg(0);
            } else if (arg.Inst()->Arg(0) != source) {
                return;
            }
        }
        inst.ReplaceUsesWith(source);
        return;
    }
    // PackUint2x32 of UnpackUint2x32(x) is x itself, so its users take x directly.
    if (inst.GetOpcode() == Opcode::PackUint2x32) {
        const Value arg = inst.Arg(0);
        if (!arg.IsImmediate() && arg.Inst()->GetOpcode() == Opcode::UnpackUint2x32) {
            inst.ReplaceUsesWith(arg.Inst()->Arg(0));
        }
    }
}

} // namespace

void InverseBallotEliminationPass(Program& program) {
    // Every change below starts from one of these opcodes: the value numbering from the first
    // four, the rest from the others. A walk whose opcodes the program never had is left out.
    const bool number = IR::MayContainAny(program, {Opcode::BitCastU32F32, Opcode::BitCastF32U32,
                                                    Opcode::UnpackUint2x32, Opcode::Ballot});
    const bool simplify = IR::MayContainAny(
        program, {Opcode::CompositeConstructU32x2, Opcode::CompositeConstructU32x3,
                  Opcode::CompositeConstructU32x4, Opcode::PackUint2x32, Opcode::InverseBallot});
    if (!number && !simplify) {
        return;
    }
    // Each InverseBallot is queued after its block has been numbered and simplified, so the
    // worklist starts from the reduced masks.
    std::vector<Inst*> work;
    for (Block* const block : program.blocks) {
        if (number) {
            LocalValueNumbering(*block);
        }
        if (!simplify) {
            continue;
        }
        for (Inst& inst : *block) {
            Simplify(inst);
            if (inst.GetOpcode() == Opcode::InverseBallot) {
                work.push_back(&inst);
            }
        }
    }
    std::unordered_map<const Inst*, Value> converted;
    while (!work.empty()) {
        Inst* const inverse = work.back();
        work.pop_back();
        if (inverse->GetOpcode() != Opcode::InverseBallot) {
            continue;
        }
        const Value mask = inverse->Arg(0);
        // A constant mask converts only when it is all ones (true in every lane) or zero (false in
        // every lane); any other constant differs per lane and is left as it is.
        if (mask.IsImmediate()) {
            if (mask.U64() == ~u64{0}) {
                inverse->ReplaceUsesWith(Value{true});
            } else if (mask.U64() == 0) {
                inverse->ReplaceUsesWith(Value{false});
            }
            continue;
        }
        Inst* const producer = mask.Inst();
        const Opcode op = producer->GetOpcode();
        // The inverse of a ballot is the ballot's own per-lane condition.
        if (op == Opcode::Ballot) {
            inverse->ReplaceUsesWith(producer->Arg(0));
            continue;
        }
        // An undefined mask becomes an undefined boolean, inserted just before the UndefU64.
        if (op == Opcode::UndefU64) {
            Block* const block = producer->GetParent();
            const auto position = Block::InstructionList::s_iterator_to(*producer);
            inverse->ReplaceUsesWith(Value{&*block->PrependNewInst(position, Opcode::UndefU1)});
            continue;
        }
        // Only bitwise operations, selects and phis of masks distribute over lanes; any other
        // producer keeps its InverseBallot.
        if (op != Opcode::SelectU64 && op != Opcode::BitwiseAnd64 && op != Opcode::BitwiseOr64 &&
            op != Opcode::BitwiseXor64 && op != Opcode::BitwiseNot64 && op != Opcode::Phi) {
            continue;
        }
        // converted holds one boolean per mask producer, so every InverseBallot of the same
        // producer shares one rewrite. The entry is stored before the queued operands are popped,
        // so a loop phi that leads back to itself finds its own entry and the walk ends.
        auto it = converted.find(producer);
        if (it == converted.end()) {
            // Emits a new InverseBallot of an operand and queues it, so the conversion continues
            // down the operand tree one level per worklist step.
            const auto inverse_of = [&](IREmitter& ir, const Value& value) {
                const U1 result = ir.InverseBallot(U64{value});
                work.push_back(result.Inst());
                return result;
            };
            Value value;
            if (op == Opcode::Phi) {
                Block* const block = producer->GetParent();
                // The new U1 phi sits beside the old one, and each operand is the inverse ballot
                // of the matching incoming mask, emitted through an emitter on that predecessor.
                Inst* const phi = &*block->PrependNewInst(
                    Block::InstructionList::s_iterator_to(*producer), Opcode::Phi);
                phi->SetFlags(Type::U1);
                for (size_t i = 0; i < producer->NumArgs(); ++i) {
                    Block* const pred = producer->PhiBlock(i);
                    IREmitter ir{*pred};
                    phi->AddPhiOperand(pred, inverse_of(ir, producer->Arg(i)));
                }
                value = Value{phi};
            } else {
                IREmitter ir{*producer};
                switch (op) {
                case Opcode::SelectU64:
                    // Select keeps its U1 condition; only the two masks turn into booleans.
                    value = ir.Select(U1{producer->Arg(0)}, inverse_of(ir, producer->Arg(1)),
                                      inverse_of(ir, producer->Arg(2)));
                    break;
                case Opcode::BitwiseNot64:
                    value = ir.LogicalNot(inverse_of(ir, producer->Arg(0)));
                    break;
                case Opcode::BitwiseAnd64:
                    value = ir.LogicalAnd(inverse_of(ir, producer->Arg(0)),
                                          inverse_of(ir, producer->Arg(1)));
                    break;
                case Opcode::BitwiseOr64:
                    value = ir.LogicalOr(inverse_of(ir, producer->Arg(0)),
                                         inverse_of(ir, producer->Arg(1)));
                    break;
                // The filter above leaves BitwiseXor64 as the only opcode that reaches here.
                default:
                    value = ir.LogicalXor(inverse_of(ir, producer->Arg(0)),
                                          inverse_of(ir, producer->Arg(1)));
                    break;
                }
            }
            it = converted.emplace(producer, value).first;
        }
        // All InverseBallot users of this producer, the current one included, take the converted
        // value at once.
        std::vector<Inst*> users;
        for (const Use& use : producer->Uses()) {
            if (use.User()->GetOpcode() == Opcode::InverseBallot) {
                users.push_back(use.User());
            }
        }
        for (Inst* const user : users) {
            user->ReplaceUsesWith(it->second);
        }
    }
}

} // namespace Shader::Optimization
