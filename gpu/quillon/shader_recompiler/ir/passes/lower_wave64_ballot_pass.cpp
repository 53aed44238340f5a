// Emulates the console's 64-lane waves in compute shaders on devices whose subgroups are
// narrower (32 on many GPUs, 8 on lavapipe). The emulation does not depend on the device's
// subgroup width: each 64-invocation wave of the workgroup (invocations 64w to 64w + 63 in local
// invocation index order) gets two shared 32-bit words that its invocations OR their ballot bits
// into, and a 64-word slot for lane reads. Only 32-bit shared words are used, so no aliasing of
// widths is needed. Lane ids, wave ids, lower-lane masks and a lane's bit of a mask are computed
// from the invocation index. Exchanges are lowered only in blocks that the whole workgroup
// reaches together (barriers elsewhere would hang). Elsewhere a ballot whose mask is only tested
// at each invocation's own bit becomes that bit; one used across lanes refuses the shader; lane
// reads keep the host's subgroup operations.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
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

/// A console wave spans more than one host subgroup: a compute shader on a device whose
/// subgroups are narrower than 64 lanes, with a workgroup wider than one subgroup.
bool Applies(const Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    return program.info.stage == HwStage::Compute && profile.subgroup_size < 64 &&
           WorkgroupSize(runtime_info) > profile.subgroup_size;
}

bool IsLtMask(const Inst& inst) {
    return inst.GetOpcode() == Opcode::GetAttributeU32 &&
           inst.Arg(0).Attribute() == Attribute::SubgroupLtMask;
}

/// Per-invocation values that name the console wave's lanes: the lane id, the wave id, the
/// lower-lanes mask and a lane's bit of a 64-lane mask. They are computed from the invocation
/// index, with no exchange, wherever they are.
bool IsLaneIdentity(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::LaneId:
    case Opcode::WarpId:
    case Opcode::InverseBallot:
        return true;
    default:
        return IsLtMask(inst);
    }
}

/// Lane masks over the whole wave (ballots and any-lane tests).
bool IsBallotCandidate(const Inst& inst) {
    return inst.GetOpcode() == Opcode::Ballot || inst.GetOpcode() == Opcode::GroupAny;
}

/// Reads of another lane's value: by lane number (which may lie in another host subgroup), by
/// lane pattern, or the first lane's value when the value differs between invocations (a
/// uniform value is the same in every subgroup). Without an analysis every first-lane read
/// counts (the scratch estimate made before structurization).
bool IsReadLaneCandidate(const Inst& inst, const DivergenceAnalysis* divergence) {
    switch (inst.GetOpcode()) {
    case Opcode::ReadLane:
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        return true;
    case Opcode::ReadFirstLane:
        return divergence == nullptr || divergence->IsDivergent(inst.Arg(0));
    default:
        return false;
    }
}

/// Blocks every invocation of the workgroup reaches together (outside Ifs on divergent
/// conditions, outside loops that invocations leave at different times, and not after an
/// invocation may have returned early): the only places where workgroup barriers are allowed.
std::unordered_set<const Block*> FindUniformBlocks(const Program& program,
                                                   const DivergenceAnalysis& divergence) {
    using N = AbstractSyntaxNode::Type;
    std::unordered_set<const Block*> divergent_loops;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        if (node.type == N::Repeat && divergence.IsDivergent(node.data.repeat.cond)) {
            divergent_loops.insert(node.data.repeat.merge);
        } else if (node.type == N::Break && divergence.IsDivergent(node.data.break_node.cond)) {
            divergent_loops.insert(node.data.break_node.merge);
        }
    }
    std::unordered_set<const Block*> uniform;
    std::vector<bool> regions; // per open If or Loop: whether invocations may differ in it
    u32 divergent_depth = 0;
    bool left_early = false;
    const auto open = [&](bool divergent) {
        regions.push_back(divergent);
        divergent_depth += divergent ? 1 : 0;
    };
    const auto close = [&] {
        if (regions.empty()) {
            return false;
        }
        divergent_depth -= regions.back() ? 1 : 0;
        regions.pop_back();
        return true;
    };
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case N::Block:
            if (divergent_depth == 0 && !left_early) {
                uniform.insert(node.data.block);
            }
            break;
        case N::If:
            open(divergence.IsDivergent(node.data.if_node.cond));
            break;
        case N::Loop:
            open(divergent_loops.contains(node.data.loop.merge));
            break;
        case N::EndIf:
        case N::Repeat:
            if (!close()) {
                return {};
            }
            break;
        case N::Return:
        case N::Unreachable:
            left_early = left_early || divergent_depth > 0;
            break;
        default:
            break;
        }
    }
    if (!regions.empty()) {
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

/// Whether a mask is only ever combined bit by bit and tested at the invocation's own bit: then
/// a mask that holds only the invocation's own bit gives every use the same answer as the whole
/// wave's mask.
bool UsedOnlyAtOwnBit(const Inst& ballot,
                      const std::unordered_map<const Inst*, std::vector<const Inst*>>& users) {
    std::vector<const Inst*> work{&ballot};
    std::unordered_set<const Inst*> seen{&ballot};
    while (!work.empty()) {
        const Inst* const value = work.back();
        work.pop_back();
        const auto it = users.find(value);
        if (it == users.end()) {
            continue;
        }
        for (const Inst* const user : it->second) {
            switch (user->GetOpcode()) {
            case Opcode::InverseBallot:
                continue;
            case Opcode::Phi:
            case Opcode::SelectU32:
            case Opcode::SelectU64:
            case Opcode::BitwiseAnd32:
            case Opcode::BitwiseAnd64:
            case Opcode::BitwiseOr32:
            case Opcode::BitwiseOr64:
            case Opcode::BitwiseXor32:
            case Opcode::BitwiseXor64:
            case Opcode::BitwiseNot32:
            case Opcode::BitwiseNot64:
            case Opcode::PackUint2x32:
            case Opcode::UnpackUint2x32:
            case Opcode::CompositeConstructU32x2:
            case Opcode::CompositeExtractU32x2:
                if (seen.insert(user).second) {
                    work.push_back(user);
                }
                continue;
            default:
                return false;
            }
        }
    }
    return true;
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
            lane_reads = lane_reads || IsReadLaneCandidate(inst, nullptr);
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
    const DivergenceAnalysis divergence{program};
    const std::unordered_set<const Block*> uniform = FindUniformBlocks(program, divergence);
    std::unordered_map<const Inst*, std::vector<const Inst*>> users;
    for (const Block* const block : program.blocks) {
        for (const Inst& inst : *block) {
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                const Value arg = inst.Arg(i);
                if (!arg.IsImmediate()) {
                    users[arg.InstRecursive()].push_back(&inst);
                }
            }
        }
    }
    std::vector<Inst*> lower;
    std::vector<Inst*> own_bit;
    bool ballots = false;
    bool lane_reads = false;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            if (IsLaneIdentity(inst)) {
                lower.push_back(&inst);
                continue;
            }
            const bool ballot = IsBallotCandidate(inst);
            const bool lane_read = IsReadLaneCandidate(inst, &divergence);
            if (!ballot && !lane_read) {
                continue;
            }
            if (!uniform.contains(block)) {
                if (inst.GetOpcode() == Opcode::Ballot) {
                    // No exchange may stand here. A mask that is only tested at each
                    // invocation's own bit can hold just that bit; one that is counted,
                    // searched or compared as a whole cannot be formed.
                    if (!UsedOnlyAtOwnBit(inst, users)) {
                        throw ShaderRefused("a lane mask formed in non-uniform control flow is "
                                            "used across the lanes of a console wave, which "
                                            "spans several subgroups on this device");
                    }
                    own_bit.push_back(&inst);
                    continue;
                }
                LOG_WARNING("Render.Recompiler", "{} instruction in non uniform control flow",
                            NameOf(inst.GetOpcode()));
                continue;
            }
            ballots = ballots || ballot;
            lane_reads = lane_reads || lane_read;
            lower.push_back(&inst);
        }
    }
    for (Inst* const inst : own_bit) {
        IREmitter ir{*inst};
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
        const U32 lane{ir.BitwiseAnd(index, ir.Imm32(63u))};
        const U64 bit{ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane)};
        inst->ReplaceUsesWith(ir.Select(U1{inst->Arg(0)}, bit, ir.Imm64(u64{0})));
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
        if (inst->GetOpcode() == Opcode::LaneId) {
            inst->ReplaceUsesWith(lane);
            continue;
        }
        if (inst->GetOpcode() == Opcode::WarpId) {
            inst->ReplaceUsesWith(wave);
            continue;
        }
        if (inst->GetOpcode() == Opcode::InverseBallot) {
            const U64 shifted{ir.ShiftRightLogical(U64{inst->Arg(0)}, lane)};
            const U64 bit{ir.BitwiseAnd(shifted, ir.Imm64(u64{1}))};
            inst->ReplaceUsesWith(ir.INotEqual(bit, ir.Imm64(u64{0})));
            continue;
        }
        if (IsBallotCandidate(*inst)) {
            const U32 words{ir.IAdd(ir.Imm32(scratch.ballot_base),
                                    U32{ir.IMul(wave, ir.Imm32(BallotBytesPerWave))})};
            // Both words of the wave start at zero (every invocation clears both, with atomics
            // so that the clearing does not race), then each sets its bit.
            (void)ir.SharedAtomicAnd(words, ir.Imm32(0u), false);
            (void)ir.SharedAtomicAnd(U32{ir.IAdd(words, ir.Imm32(4u))}, ir.Imm32(0u), false);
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
            if (inst->GetOpcode() == Opcode::GroupAny) {
                inst->ReplaceUsesWith(ir.INotEqual(U32{ir.BitwiseOr(lo, hi)}, ir.Imm32(0u)));
            } else {
                inst->ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
            }
            continue;
        }
        // Lane reads: every invocation publishes its value in its wave's slot, then reads the
        // wanted lane's.
        const U32 slot{ir.IAdd(ir.Imm32(scratch.lane_base),
                               U32{ir.IMul(wave, ir.Imm32(LaneSlotBytesPerWave))})};
        ir.WriteShared(32, inst->Arg(0), U32{ir.IAdd(slot, U32{ir.IMul(lane, ir.Imm32(4u))})},
                       false);
        ir.Barrier();
        U32 source{ir.Imm32(0u)}; // the first lane of a wave in uniform control flow
        switch (inst->GetOpcode()) {
        case Opcode::ReadLane:
        case Opcode::Shuffle:
            source = U32{inst->Arg(1)};
            break;
        case Opcode::ShuffleXor:
            source = U32{ir.BitwiseXor(lane, U32{inst->Arg(1)})};
            break;
        default:
            break;
        }
        const U32 offset{ir.IMul(U32{ir.BitwiseAnd(source, ir.Imm32(63u))}, ir.Imm32(4u))};
        const U32 read{ir.LoadShared(32, false, U32{ir.IAdd(slot, offset)})};
        ir.Barrier();
        inst->ReplaceUsesWith(read);
    }
}

} // namespace Shader::Optimization
