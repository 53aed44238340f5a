// Inserts workgroup barriers between shared-memory writes and reads of 64-invocation workgroups
// on devices that need them, never inside divergent control flow.

#include <unordered_set>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"
#include "shader_recompiler/ir/passes/ssa_support.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

void BarrierAtMerge(Block* block) {
    IREmitter{*block, FirstNonPhi(*block)}.Barrier();
}

bool IsSharedRead(Opcode op) {
    return op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
           op == Opcode::LoadSharedU64;
}

bool IsSharedWrite(const Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
        op == Opcode::WriteSharedU64) {
        return true;
    }
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64 &&
           (inst.RawFlags() & 1) == 0;
}

void ScanBlock(Block& block) {
    enum class State { None, Read, Written } state = State::None;
    for (auto it = block.begin(); it != block.end(); ++it) {
        if (IsSharedRead(it->GetOpcode())) {
            if (state == State::Written) {
                IREmitter{block, it}.Barrier();
            }
            state = State::Read;
        } else if (IsSharedWrite(*it)) {
            if (state == State::Read) {
                IREmitter{block, it}.Barrier();
            }
            state = State::Written;
        }
    }
    // After the block's last shared access, at its end: a barrier in front of the last
    // instruction would not order that instruction's own access before the next block's.
    if (state != State::None) {
        IREmitter{block, block.end()}.Barrier();
    }
}

} // namespace

void SharedMemoryBarrierPass(Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    const auto& cs = runtime_info.hw.cs_info;
    const u64 invocations = u64{cs.workgroup_size[0]} * cs.workgroup_size[1] * cs.workgroup_size[2];
    if (program.info.stage != HwStage::Compute || cs.shared_memory_size == 0 || invocations != 64 ||
        !profile.needs_lds_barriers) {
        return;
    }
    using N = AbstractSyntaxNode::Type;
    const DivergenceAnalysis divergence{program};
    const auto IsDivergent = [&](const Value& cond) { return divergence.IsDivergent(cond); };
    std::unordered_set<const Block*> divergent_loop_merges;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == N::Repeat && IsDivergent(node.data.repeat.cond)) {
            divergent_loop_merges.insert(node.data.repeat.merge);
        } else if (node.type == N::Break && IsDivergent(node.data.break_node.cond)) {
            divergent_loop_merges.insert(node.data.break_node.merge);
        }
    }
    u32 depth = 0;
    std::unordered_set<const Block*> divergent_if_merges;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case N::If:
            if (IsDivergent(node.data.if_node.cond)) {
                if (depth == 0) {
                    BarrierAtMerge(node.data.if_node.merge);
                }
                divergent_if_merges.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case N::EndIf:
            if (divergent_if_merges.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case N::Loop:
            if (divergent_loop_merges.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case N::Repeat:
            if (divergent_loop_merges.contains(node.data.repeat.merge)) {
                if (depth == 0) {
                    throw ShaderRefused("loop merge without its loop in the syntax list");
                }
                if (depth == 1) {
                    BarrierAtMerge(node.data.repeat.merge);
                    depth = 0;
                } else {
                    --depth;
                }
            }
            break;
        case N::Block:
            if (depth == 0) {
                ScanBlock(*node.data.block);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
