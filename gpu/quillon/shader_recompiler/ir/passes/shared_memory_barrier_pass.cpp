// Inserts workgroup barriers between shared-memory writes and reads of workgroups that are one
// console wave (whose lanes move together and need no barrier) but several host subgroups, never
// inside divergent control flow.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

/// The address with additions of zero taken off.
Value BaseAddress(Value address) {
    while (!address.IsImmediate() && address.Inst()->GetOpcode() == Opcode::IAdd32 &&
           address.Inst()->Arg(1).IsImmediate() && address.Inst()->Arg(1).U32() == 0) {
        address = address.Inst()->Arg(0);
    }
    return address;
}

/// Divergent control flow, where no barrier may stand: a read of shared memory after a write
/// may only see what the same invocation stored (a read at an address it wrote). A read at
/// another address may want another lane's store, which a console wave has made but another
/// host subgroup may not have yet.
void CheckDivergentBlock(const Block& block, std::vector<Value>& written) {
    for (const Inst& inst : block) {
        if (IsSharedWrite(inst)) {
            written.push_back(BaseAddress(inst.Arg(0)));
        } else if (IsSharedRead(inst.GetOpcode()) && !written.empty() &&
                   std::find(written.begin(), written.end(), BaseAddress(inst.Arg(0))) ==
                       written.end()) {
            throw ShaderRefused("shared memory written and then read at another address in "
                                "divergent control flow, where this device's subgroups would "
                                "need a barrier that cannot stand there");
        }
    }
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
    // One console wave that the device runs as several subgroups (or a device that asks for the
    // barriers).
    const bool spans_subgroups =
        profile.subgroup_size != 0 && invocations <= 64 && invocations > profile.subgroup_size;
    const bool asked = invocations == 64 && profile.needs_lds_barriers;
    if (program.info.stage != HwStage::Compute || cs.shared_memory_size == 0 ||
        !(spans_subgroups || asked)) {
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
    // Loops (by merge block) whose bodies read and write shared memory.
    std::unordered_set<const Block*> reading_loops;
    std::unordered_set<const Block*> writing_loops;
    std::unordered_map<const Block*, Block*> continue_blocks;
    {
        std::vector<const Block*> open_loops;
        for (const AbstractSyntaxNode& node : program.syntax_list) {
            if (node.type == N::Loop) {
                open_loops.push_back(node.data.loop.merge);
                continue_blocks[node.data.loop.merge] = node.data.loop.continue_block;
            } else if (node.type == N::Repeat && !open_loops.empty()) {
                open_loops.pop_back();
            } else if (node.type == N::Block) {
                for (const Inst& inst : *node.data.block) {
                    const bool read = IsSharedRead(inst.GetOpcode());
                    const bool write = IsSharedWrite(inst);
                    for (const Block* const merge : open_loops) {
                        if (read) {
                            reading_loops.insert(merge);
                        }
                        if (write) {
                            writing_loops.insert(merge);
                        }
                    }
                }
            }
        }
    }
    u32 depth = 0;
    std::unordered_set<const Block*> divergent_if_merges;
    std::vector<Value> region_writes; ///< Shared-memory write addresses of the divergent region.
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case N::If:
            if (IsDivergent(node.data.if_node.cond)) {
                if (depth == 0) {
                    BarrierAtMerge(node.data.if_node.merge);
                    region_writes.clear();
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
        case N::Loop: {
            const Block* const merge = node.data.loop.merge;
            const bool divergent = divergent_loop_merges.contains(merge);
            // The lanes of one console wave go round together and see each other's stores of
            // the last iteration; in a divergent loop (or any loop in divergent control flow)
            // they go round apart, and no barrier may stand in the loop to hold them together.
            if ((divergent || depth > 0) && reading_loops.contains(merge) &&
                writing_loops.contains(merge)) {
                throw ShaderRefused("shared memory written and read in a divergent loop, "
                                    "whose iterations a console wave runs in step but this "
                                    "device's subgroups do not");
            }
            if (divergent) {
                if (depth == 0) {
                    region_writes.clear();
                }
                ++depth;
            }
            break;
        }
        case N::Repeat: {
            const Block* const merge = node.data.repeat.merge;
            if (divergent_loop_merges.contains(merge)) {
                if (depth == 0) {
                    throw ShaderRefused("loop merge without its loop in the syntax list");
                }
                if (depth == 1) {
                    BarrierAtMerge(node.data.repeat.merge);
                    depth = 0;
                } else {
                    --depth;
                }
            } else if (depth == 0 &&
                       (reading_loops.contains(merge) || writing_loops.contains(merge))) {
                // A uniform loop: what one iteration stores, the next may read. The continue
                // block is the end of the body that every invocation reaches together.
                if (Block* const continue_block = continue_blocks[merge]) {
                    BarrierAtMerge(continue_block);
                }
            }
            break;
        }
        case N::Block:
            if (depth == 0) {
                ScanBlock(*node.data.block);
            } else {
                CheckDivergentBlock(*node.data.block, region_writes);
            }
            break;
        default:
            break;
        }
    }
}

} // namespace Shader::Optimization
