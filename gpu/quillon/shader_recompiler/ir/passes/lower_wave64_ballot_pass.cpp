// Emulates the console's 64-lane waves for ballots, lane reads and the lower-lanes mask in
// compute shaders on devices whose subgroups have another width (32 on many GPUs, 8 on
// lavapipe). The emulation does not depend on the device's subgroup width: each 64-invocation
// wave of the workgroup (invocations 64w to 64w + 63 in local invocation index order) gets two
// shared 32-bit words that its invocations OR their ballot bits into, and a 64-word slot for lane
// reads. Only 32-bit shared words are used, so no aliasing of widths is needed.

#include <deque>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

constexpr u32 BallotBytesPerWave = 8;
constexpr u32 LaneSlotBytesPerWave = 64 * 4;

u32 WorkgroupSize(const RuntimeInfo& runtime_info) {
    const auto& size = runtime_info.hw.cs_info.workgroup_size;
    return size[0] * size[1] * size[2];
}

bool Applies(const Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    return program.info.stage == HwStage::Compute && profile.subgroup_size != 64 &&
           WorkgroupSize(runtime_info) >= 33;
}

bool IsLtMask(const Inst& inst) {
    return inst.GetOpcode() == Opcode::GetAttributeU32 &&
           inst.Arg(0).Attribute() == Attribute::SubgroupLtMask;
}

bool IsBallotCandidate(const Inst& inst) {
    if (inst.GetOpcode() != Opcode::Ballot) {
        return false;
    }
    for (const Use& use : inst.Uses()) {
        if (use.user->GetOpcode() == Opcode::UnpackUint2x32) {
            return true;
        }
    }
    return false;
}

bool IsReadLaneCandidate(const Inst& inst) {
    return inst.GetOpcode() == Opcode::ReadLane && inst.Arg(1).IsImmediate();
}

/// Whether a value depends on the invocation (its lane or its position in the workgroup).
bool IsNonUniform(const Value& value) {
    if (value.IsImmediate()) {
        return false;
    }
    std::unordered_set<const Inst*> visited;
    std::deque<const Inst*> queue{value.Inst()};
    while (!queue.empty()) {
        const Inst* const inst = queue.front();
        queue.pop_front();
        if (!visited.insert(inst).second) {
            continue;
        }
        if (inst->GetOpcode() == Opcode::LaneId ||
            (inst->GetOpcode() == Opcode::GetAttributeU32 &&
             inst->Arg(0).Attribute() == Attribute::LocalInvocationId)) {
            return true;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            if (!inst->Arg(i).IsImmediate()) {
                queue.push_back(inst->Arg(i).Inst());
            }
        }
    }
    return false;
}

/// Blocks every invocation of the workgroup reaches together (outside loops and outside Ifs on
/// per-invocation conditions): the only places where workgroup barriers are allowed.
std::unordered_set<const Block*> FindUniformBlocks(const Program& program) {
    using N = AbstractSyntaxNode::Type;
    std::unordered_set<const Block*> uniform;
    std::vector<std::pair<const Block*, bool>> ifs;
    std::vector<const Block*> loops;
    u32 non_uniform = 0;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case N::Block:
            if (non_uniform == 0 && loops.empty()) {
                uniform.insert(node.data.block);
            }
            break;
        case N::If: {
            const bool flag = IsNonUniform(node.data.if_node.cond);
            ifs.emplace_back(node.data.if_node.merge, flag);
            non_uniform += flag ? 1 : 0;
            break;
        }
        case N::EndIf:
            ASSERT(!ifs.empty() && ifs.back().first == node.data.end_if.merge);
            non_uniform -= ifs.back().second ? 1 : 0;
            ifs.pop_back();
            break;
        case N::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case N::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!ifs.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

struct Scratch {
    u32 ballot_base{};
    u32 lane_base{};
    u32 end{};
};

/// Where the scratch areas go: after the shader's own shared memory (8-byte aligned), or from 0
/// when that memory lives in a storage buffer.
Scratch Layout(const Program& program, const RuntimeInfo& runtime_info, bool ballots,
               bool lane_reads) {
    const u32 waves = (WorkgroupSize(runtime_info) + 63) / 64;
    const u32 own = program.info.shared_memory_in_buffer
                        ? 0
                        : (runtime_info.hw.cs_info.shared_memory_size + 7) & ~7u;
    Scratch scratch;
    scratch.ballot_base = own;
    scratch.lane_base = own + (ballots ? waves * BallotBytesPerWave : 0);
    scratch.end = scratch.lane_base + (lane_reads ? waves * LaneSlotBytesPerWave : 0);
    return scratch;
}

} // namespace

u32 Wave64ScratchBytes(const Program& program, const RuntimeInfo& runtime_info,
                       const Profile& profile) {
    if (!Applies(program, runtime_info, profile)) {
        return 0;
    }
    bool ballots = false;
    bool lane_reads = false;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            ballots = ballots || IsBallotCandidate(inst);
            lane_reads = lane_reads || IsReadLaneCandidate(inst);
        }
    }
    const u32 waves = (WorkgroupSize(runtime_info) + 63) / 64;
    return (ballots ? waves * BallotBytesPerWave : 0) +
           (lane_reads ? waves * LaneSlotBytesPerWave : 0);
}

void LowerWave64BallotPass(Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    if (!Applies(program, runtime_info, profile)) {
        return;
    }
    const std::unordered_set<const Block*> uniform = FindUniformBlocks(program);
    std::vector<Inst*> lower;
    bool ballots = false;
    bool lane_reads = false;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (IsLtMask(inst)) {
                lower.push_back(&inst);
                continue;
            }
            const bool ballot = IsBallotCandidate(inst);
            const bool lane_read = IsReadLaneCandidate(inst);
            if (!ballot && !lane_read) {
                continue;
            }
            if (!uniform.contains(block)) {
                LOG_WARNING("Render.Recompiler", "{} instruction in non uniform control flow",
                            NameOf(inst.GetOpcode()));
                continue;
            }
            ballots = ballots || ballot;
            lane_reads = lane_reads || lane_read;
            lower.push_back(&inst);
        }
    }
    if (lower.empty()) {
        return;
    }
    const Scratch scratch = Layout(program, runtime_info, ballots, lane_reads);
    if (ballots || lane_reads) {
        const u32 own =
            program.info.shared_memory_in_buffer ? 0 : runtime_info.hw.cs_info.shared_memory_size;
        program.info.extra_shared_memory = scratch.end - own;
    }
    for (Inst* const inst : lower) {
        LOG_INFO("Render.Recompiler", "Lowering {} instruction for wave64",
                 NameOf(inst->GetOpcode()));
        IREmitter ir{*inst};
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
        const U32 lane{ir.BitwiseAnd(index, ir.Imm32(63u))};
        const U32 wave{ir.ShiftRightLogical(index, ir.Imm32(6u))};
        if (IsLtMask(*inst)) {
            const U64 bit{ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane)};
            const U64 mask{ir.ISub(bit, ir.Imm64(u64{1}))};
            const u32 component = inst->Arg(1).U32();
            inst->ReplaceUsesWith(ir.CompositeExtract(ir.UnpackUint2x32(mask), component & 1));
            continue;
        }
        if (inst->GetOpcode() == Opcode::Ballot) {
            const U32 words{ir.IAdd(ir.Imm32(scratch.ballot_base),
                                    U32{ir.IMul(wave, ir.Imm32(BallotBytesPerWave))})};
            // Both words of the wave start at zero (every invocation clears one of them, with
            // an atomic so that the clearing does not race), then each sets its bit.
            const U32 half{ir.IMul(U32{ir.BitwiseAnd(lane, ir.Imm32(1u))}, ir.Imm32(4u))};
            (void)ir.SharedAtomicAnd(U32{ir.IAdd(words, half)}, ir.Imm32(0u), false);
            ir.Barrier();
            const U32 bit{
                ir.ShiftLeftLogical(ir.Imm32(1u), U32{ir.BitwiseAnd(lane, ir.Imm32(31u))})};
            const U32 value{ir.Select(U1{inst->Arg(0)}, bit, ir.Imm32(0u))};
            const U32 word{ir.IAdd(
                words, U32{ir.IMul(U32{ir.ShiftRightLogical(lane, ir.Imm32(5u))}, ir.Imm32(4u))})};
            (void)ir.SharedAtomicOr(word, value, false);
            ir.Barrier();
            const U32 lo{ir.LoadShared(32, false, words)};
            const U32 hi{ir.LoadShared(32, false, U32{ir.IAdd(words, ir.Imm32(4u))})};
            ir.Barrier();
            inst->ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
            continue;
        }
        // ReadLane with an immediate lane: every invocation publishes its value in its wave's
        // slot, then reads the wanted lane's.
        const U32 slot{ir.IAdd(ir.Imm32(scratch.lane_base),
                               U32{ir.IMul(wave, ir.Imm32(LaneSlotBytesPerWave))})};
        ir.WriteShared(32, inst->Arg(0), U32{ir.IAdd(slot, U32{ir.IMul(lane, ir.Imm32(4u))})},
                       false);
        ir.Barrier();
        const u32 source_lane = inst->Arg(1).U32() & 63;
        const U32 read{ir.LoadShared(32, false, U32{ir.IAdd(slot, ir.Imm32(source_lane * 4))})};
        ir.Barrier();
        inst->ReplaceUsesWith(read);
    }
}

} // namespace Shader::Optimization
