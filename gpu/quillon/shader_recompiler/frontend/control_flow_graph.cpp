/*
 * Builds the control-flow graph of one decoded GCN program for the recompiler. The constructor
 * runs five passes in order over shared state. EmitLabels records each instruction's address in
 * index_to_pc and collects the sorted block-start labels. EmitBlocks cuts the code at those labels
 * into pool-allocated Blocks kept in an intrusive set ordered by start address. LinkBlocks sets
 * their successors and predecessor counts. SplitDivergenceScopes walks each block with ExecState
 * to move runs executed under a narrowed EXEC into blocks of their own behind an Execnz branch,
 * and RemoveUnreachableBlocks drops blocks that nothing reaches.
 */
#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Gcn {

namespace {

// Used only by Dot, to label the taken edge of a conditional block.
std::string_view ConditionName(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return "False";
    case IR::Condition::True:
        return "True";
    case IR::Condition::Scc0:
        return "Scc0";
    case IR::Condition::Scc1:
        return "Scc1";
    case IR::Condition::Vccz:
        return "Vccz";
    case IR::Condition::Vccnz:
        return "Vccnz";
    case IR::Condition::Execz:
        return "Execz";
    case IR::Condition::Execnz:
        return "Execnz";
    }
    SHADER_UNREACHABLE("Unreachable code!");
}

// The six branch opcodes map onto IR::Condition by one fixed subtraction, so both enumerations
// must keep these six in the same order and spacing. A V_CMPX ending a block gives Execnz. Every
// other instruction gives True, which LinkBlocks keeps for fall-throughs and unconditional
// branches.
IR::Condition MakeCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return static_cast<IR::Condition>(static_cast<u32>(inst.opcode) - 140);
    default:
        return IR::Condition::True;
    }
}

// Relies on the eight SAVEEXEC opcodes being contiguous, from AND to XNOR.
bool IsSaveExec(Opcode opcode) {
    return opcode >= Opcode::S_AND_SAVEEXEC_B64 && opcode <= Opcode::S_XNOR_SAVEEXEC_B64;
}

// Counts a write to either half of EXEC, and also the V_CMPX and SAVEEXEC forms, which change EXEC
// without naming it as a destination.
bool WritesExec(const GcnInst& inst) {
    if (inst.IsCmpx() || IsSaveExec(inst.opcode)) {
        return true;
    }
    return std::any_of(inst.dst.begin(), inst.dst.end(), [](const InstOperand& dst) {
        return dst.field == OperandField::ExecLo || dst.field == OperandField::ExecHi;
    });
}

/// What a walk through one block knows about EXEC and the lane masks in SGPR pairs. A mask is a
/// truth table over up to five symbols: symbol 0 is the mask the block was entered with, the
/// others stand for masks the walk cannot see into (compare results, masks from other blocks).
/// That is exact for the AND, OR, XOR and NOT combinations compilers use to open, switch and
/// close masked regions, so a restore after a then-part and an else-part is seen to give the
/// entry mask back.
struct ExecState {
    // Each constant is one symbol's column of a truth table over 32 assignments of five symbols,
    // so bitwise operations on them give the combined mask's table. Example: entry AND compare
    // gives 0xAAAAAAAA & 0xCCCCCCCC = 0x88888888. ORing the saved entry mask back gives 0xAAAAAAAA
    // again.
    static constexpr u32 kEntry = 0xAAAAAAAAu;
    static constexpr u32 kSymbols[] = {0xCCCCCCCCu, 0xF0F0F0F0u, 0xFF00FF00u, 0xFFFF0000u};

    // nullopt means the walk no longer knows what EXEC holds.
    std::optional<u32> exec = kEntry;
    // Keyed by the first register of a 64-bit pair, and holds only known masks.
    boost::container::small_vector<std::pair<u32, u32>, 8> sgprs; ///< (first register, mask)
    // After four symbols Fresh runs out, and every later unknown input makes its result unknown.
    u32 next_symbol = 0;

    /// Whether every lane of the entry mask is still active: the instructions that follow need
    /// no guard.
    [[nodiscard]] bool AtEntry() const {
        // A mask that holds extra lanes beyond the entry mask, such as all ones, also counts as at
        // entry.
        return exec && (kEntry & ~*exec) == 0;
    }

    // Each call uses a new symbol, so two reads of the same unknown register get unrelated
    // symbols.
    std::optional<u32> Fresh() {
        if (next_symbol == std::size(kSymbols)) {
            return std::nullopt;
        }
        return kSymbols[next_symbol++];
    }

    // Matches only a pair that starts at exactly the operand's register.
    [[nodiscard]] std::optional<u32> Known(const InstOperand& operand) const {
        if (operand.field == OperandField::ScalarGPR) {
            for (const auto& [code, mask] : sgprs) {
                if (code == operand.code) {
                    return mask;
                }
            }
        }
        return std::nullopt;
    }

    // A source the walk cannot see into becomes a fresh symbol and is not remembered. EXEC is read
    // only through its low half.
    std::optional<u32> Read(const InstOperand& operand) {
        switch (operand.field) {
        case OperandField::ExecLo:
            return exec;
        case OperandField::ConstZero:
            return 0u;
        case OperandField::SignedConstIntNeg:
            if (operand.code == 193) {
                return ~0u; // -1
            }
            break;
        case OperandField::ScalarGPR:
            if (const std::optional<u32> mask = Known(operand)) {
                return mask;
            }
            break;
        default:
            break;
        }
        return Fresh();
    }

    // Overlap test of two pairs. An entry for s4:s5 is dropped by a write to s3, s4 or s5 (5 >= 3
    // and 4 <= 4), and kept for a write to s6.
    void Forget(const InstOperand& dst) {
        if (dst.field == OperandField::ScalarGPR) {
            // A write that touches either register of a pair ends what is known about it.
            sgprs.erase(std::remove_if(sgprs.begin(), sgprs.end(),
                                       [&](const std::pair<u32, u32>& entry) {
                                           return entry.first + 1 >= dst.code &&
                                                  entry.first <= dst.code + 1;
                                       }),
                        sgprs.end());
        }
    }

    // An EXEC write stores even an unknown mask. A pair write first drops any overlapping entry,
    // then records the new mask only if it is known.
    void Write(const InstOperand& dst, std::optional<u32> mask) {
        if (dst.field == OperandField::ExecLo) {
            exec = mask;
            return;
        }
        Forget(dst);
        if (mask && dst.field == OperandField::ScalarGPR) {
            sgprs.emplace_back(dst.code, *mask);
        }
    }

    /// Advances over one instruction.
    void Step(const GcnInst& inst) {
        // The plain and SAVEEXEC forms of each operation share one formula. Any other opcode
        // yields unknown.
        const auto combine = [](Opcode opcode, u32 a, u32 b) -> std::optional<u32> {
            switch (opcode) {
            case Opcode::S_AND_B64:
            case Opcode::S_AND_SAVEEXEC_B64:
                return a & b;
            case Opcode::S_OR_B64:
            case Opcode::S_OR_SAVEEXEC_B64:
                return a | b;
            case Opcode::S_XOR_B64:
            case Opcode::S_XOR_SAVEEXEC_B64:
                return a ^ b;
            case Opcode::S_ANDN2_B64:
            case Opcode::S_ANDN2_SAVEEXEC_B64:
                return a & ~b;
            case Opcode::S_ORN2_B64:
            case Opcode::S_ORN2_SAVEEXEC_B64:
                return a | ~b;
            case Opcode::S_NAND_B64:
            case Opcode::S_NAND_SAVEEXEC_B64:
                return ~(a & b);
            case Opcode::S_NOR_B64:
            case Opcode::S_NOR_SAVEEXEC_B64:
                return ~(a | b);
            case Opcode::S_XNOR_B64:
            case Opcode::S_XNOR_SAVEEXEC_B64:
                return ~(a ^ b);
            default:
                return std::nullopt;
            }
        };
        // An unknown input makes the result unknown.
        const auto apply = [&](Opcode opcode, std::optional<u32> a,
                               std::optional<u32> b) -> std::optional<u32> {
            if (!a || !b) {
                return std::nullopt;
            }
            return combine(opcode, *a, *b);
        };
        // EXEC is read before either write, so D gets the old mask and the new EXEC is S0 combined
        // with that old mask.
        if (IsSaveExec(inst.opcode)) {
            // D = EXEC, then EXEC = S0 op EXEC.
            const std::optional<u32> old_exec = exec;
            const std::optional<u32> new_exec = apply(inst.opcode, Read(inst.src[0]), old_exec);
            Write(inst.dst[0], old_exec);
            exec = new_exec;
            return;
        }
        // A V_CMPX leaves only the lanes that pass the compare, modelled as ANDing EXEC with a new
        // unknown symbol.
        if (inst.IsCmpx()) {
            exec = apply(Opcode::S_AND_B64, exec, Fresh());
            return;
        }
        const InstOperand& dst = inst.dst[0];
        const bool to_exec = dst.field == OperandField::ExecLo;
        switch (inst.opcode) {
        case Opcode::S_MOV_B64:
            // Without this, restoring from an unknown pair would read as a fresh symbol, and the
            // region after the restore would look narrowed.
            if (to_exec && inst.src[0].field == OperandField::ScalarGPR && !Known(inst.src[0])) {
                // A move into EXEC from a pair saved elsewhere restores a saved mask.
                exec = kEntry;
                return;
            }
            Write(dst, Read(inst.src[0]));
            return;
        case Opcode::S_NOT_B64: {
            const std::optional<u32> value = Read(inst.src[0]);
            Write(dst, value ? std::optional<u32>{~*value} : std::nullopt);
            return;
        }
        case Opcode::S_AND_B64:
        case Opcode::S_OR_B64:
        case Opcode::S_XOR_B64:
        case Opcode::S_ANDN2_B64:
        case Opcode::S_ORN2_B64:
        case Opcode::S_NAND_B64:
        case Opcode::S_NOR_B64:
        case Opcode::S_XNOR_B64:
            Write(dst, apply(inst.opcode, Read(inst.src[0]), Read(inst.src[1])));
            return;
        default:
            break;
        }
        // Any other instruction that writes EXEC leaves it unknown. Every destination pair loses
        // what was known about it.
        if (WritesExec(inst)) {
            exec = std::nullopt;
        }
        for (const InstOperand& operand : inst.dst) {
            Forget(operand);
        }
    }
};

// An instruction where a scope ends. The scope stops just before it.
bool ClosesScope(const GcnInst& inst) {
    return WritesExec(inst) || inst.opcode == Opcode::S_CBRANCH_EXECZ ||
           inst.opcode == Opcode::S_ENDPGM;
}

// These run whatever EXEC holds, so they are trimmed from both ends of a scope and need no guard.
bool IgnoresExecMask(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return true;
    default:
        break;
    }
    return inst.opcode == Opcode::V_READLANE_B32 || inst.opcode == Opcode::V_WRITELANE_B32 ||
           inst.opcode == Opcode::V_READFIRSTLANE_B32;
}

// Aborts the translation and never returns, which lets callers use the resolved value without
// another check.
[[noreturn]] void UnresolvedSetPc(u32 pc, u32 index) {
    SHADER_ASSERT_FAIL("Assertion Failed!\nS_SETPC_B64 without a resolvable offset at PC {:#x} "
                       "(Index {}): Involved instructions not recognized or invalid pattern",
                       pc, index);
}

} // namespace

// Needs S_GETPC_B64 three slots back, the add or subtract two slots back, and the S_SETPC_B64 at
// index, all on the same register pair. The instruction between them is not examined. The bound
// checks also keep index - 3 in range.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 index,
                                      std::span<const u32> index_to_pc) {
    if (index < 3 || index >= inst_list.size() || index >= index_to_pc.size()) {
        return std::nullopt;
    }
    const GcnInst& getpc = inst_list[index - 3];
    const GcnInst& add = inst_list[index - 2];
    const GcnInst& setpc = inst_list[index];
    if (getpc.opcode != Opcode::S_GETPC_B64) {
        return std::nullopt;
    }
    if (add.opcode != Opcode::S_ADD_U32 && add.opcode != Opcode::S_SUB_U32) {
        return std::nullopt;
    }
    if (add.src_count < 2 || add.src[1].field != OperandField::LiteralConst) {
        return std::nullopt;
    }
    if (setpc.opcode != Opcode::S_SETPC_B64) {
        return std::nullopt;
    }
    const u32 reg = getpc.dst[0].code;
    if (add.dst[0].code != reg || setpc.src[0].code != reg) {
        return std::nullopt;
    }
    // Example: S_GETPC_B64 at 0x100 with length 4 gives base 0x104. A literal 0x40 then gives
    // 0x144 for S_ADD_U32 and 0xC4 for S_SUB_U32.
    const u32 base = index_to_pc[index - 3] + getpc.length;
    const s32 offset = add.opcode == Opcode::S_SUB_U32 ? -static_cast<s32>(add.src[1].code)
                                                       : static_cast<s32>(add.src[1].code);
    const u32 target = base + static_cast<u32>(offset);
    LOG_DEBUG("Render.Recompiler", "SetPC target: {} + {} = {}", base, offset, target);
    // The target is rounded down to a multiple of 4.
    return target & ~3u;
}

// The pass order matters. Blocks are cut at labels, linking needs every block to exist, the split
// rewrites links, and removal relies on the predecessor counts left by both. The extra index_to_pc
// slot holds the address just past the last instruction.
CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> inst_list_)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

// index_to_pc ascends, so lower_bound gives the first instruction starting at or after the
// address. The end address gives inst_list.size(), and anything beyond it gives one more than
// that.
u32 CFG::GetIndex(u32 address) const {
    if (address == 0) {
        return 0;
    }
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), address);
    return static_cast<u32>(std::distance(index_to_pc.begin(), it));
}

// A linear duplicate check keeps labels unique before EmitLabels sorts them.
void CFG::AddLabel(u32 address) {
    if (std::find(labels.begin(), labels.end(), address) == labels.end()) {
        labels.push_back(address);
    }
}

// Label 0 always starts the first block. Each unconditional branch, taken conditional branch and
// S_ENDPGM also starts a new block after itself. A conditional branch to its own next instruction
// adds no label.
void CFG::EmitLabels() {
    AddLabel(0);
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        const GcnInst& inst = inst_list[i];
        // This is stored before the branch is resolved, because ResolveSetPcTarget reads the
        // address of the S_GETPC_B64 three slots back.
        index_to_pc[i] = pc;
        const u32 next = pc + inst.length;
        if (inst.IsUnconditionalBranch()) {
            u32 target;
            if (inst.opcode == Opcode::S_SETPC_B64) {
                const auto resolved = ResolveSetPcTarget(inst_list, i, index_to_pc);
                if (!resolved) {
                    UnresolvedSetPc(pc, i);
                }
                target = *resolved;
            } else {
                target = inst.BranchTarget(pc);
            }
            AddLabel(target);
            AddLabel(next);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            if (target != next) {
                AddLabel(target);
                AddLabel(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(next);
        }
        pc = next;
    }
    index_to_pc[inst_list.size()] = pc;
    std::sort(labels.begin(), labels.end());
}

// Each pair of neighbouring labels bounds one block, so the last label, normally the end address,
// starts none. The end kind set here is only a placeholder, and LinkBlocks overwrites it.
void CFG::EmitBlocks() {
    const u32 num_insts = static_cast<u32>(inst_list.size());
    for (std::size_t l = 0; l + 1 < labels.size(); ++l) {
        const u32 start = labels[l];
        const u32 next = labels[l + 1];
        const u32 begin_index = GetIndex(start);
        const u32 end_plus_one = GetIndex(next);
        // Labels past the end of the code, or ranges holding no instruction, make no block; a
        // branch to them fails when the blocks are linked.
        if (end_plus_one == 0 || begin_index >= end_plus_one || end_plus_one > num_insts) {
            continue;
        }
        Block* block = block_pool.Create();
        block->begin = start;
        block->end = next;
        block->begin_index = begin_index;
        block->end_index = end_plus_one - 1;
        block->end_inst = inst_list[block->end_index];
        block->cond = MakeCondition(block->end_inst);
        block->end_class = EndClass::Branch;
        blocks.insert(*block);
    }
}

// Finds a block by start address using a key that holds only begin. A missing block, for example a
// branch into the middle of an instruction, stops translation.
Block* CFG::BlockAt(u32 address) {
    Block key{};
    key.begin = address;
    const auto it = blocks.find(key);
    if (it == blocks.end()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\n");
    }
    return &*it;
}

// Each successor edge adds one to the target's num_predecessors. RemoveUnreachableBlocks later
// reads that count.
void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& last = block.end_inst;
        // A block cut short by a label falls through to the block that starts where it ends.
        if (!last.IsTerminateInstruction()) {
            Block* next = BlockAt(block.end);
            block.branch_true = next;
            block.end_class = EndClass::Branch;
            ++next->num_predecessors;
        } else if (last.IsUnconditionalBranch()) {
            const u32 pc = block.end - last.length;
            u32 target;
            if (last.opcode == Opcode::S_SETPC_B64) {
                const auto resolved = ResolveSetPcTarget(inst_list, block.end_index, index_to_pc);
                if (!resolved) {
                    UnresolvedSetPc(pc, block.end_index);
                }
                target = *resolved;
            } else {
                target = last.BranchTarget(pc);
            }
            Block* target_block = BlockAt(target);
            block.branch_true = target_block;
            block.end_class = EndClass::Branch;
            ++target_block->num_predecessors;
        } else if (last.IsConditionalBranch()) {
            const u32 pc = block.end - last.length;
            const u32 target = last.BranchTarget(pc);
            Block* fallthrough = BlockAt(block.end);
            block.end_class = EndClass::Branch;
            // A conditional branch to its own fall-through makes no difference, so it becomes a
            // single True edge.
            if (target == block.end) {
                block.cond = IR::Condition::True;
                block.branch_true = fallthrough;
                ++fallthrough->num_predecessors;
            } else {
                Block* target_block = BlockAt(target);
                block.branch_true = target_block;
                block.branch_false = fallthrough;
                ++target_block->num_predecessors;
                ++fallthrough->num_predecessors;
            }
        } else if (last.opcode == Opcode::S_ENDPGM) {
            block.end_class = EndClass::Exit;
        } else {
            SHADER_UNREACHABLE("Unreachable code!");
        }
    }
}

// The set is changed while it is walked. Inserting into an intrusive set leaves iterators valid,
// and the new scope and epilogue start after the current block, so both are walked later. A scope
// starts again from the entry state, while an epilogue resumes from the state in carried.
void CFG::SplitDivergenceScopes() {
    // A scope is a run of instructions during which EXEC may hold fewer lanes than when the
    // block was entered. It opens at a write of EXEC that may narrow it and closes at the next
    // write of EXEC (a restore of the saved mask is the join of the region the save opened,
    // with or without a skip branch around it), at S_CBRANCH_EXECZ, at S_ENDPGM and at the end
    // of the block. What the walk knows about EXEC carries over into an epilogue split off the
    // block.
    std::unordered_map<const Block*, ExecState> carried;
    std::vector<ExecState> history; ///< The state before each instruction of the block walked.
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        Block* block = &*it;
        constexpr u32 kNoScope = ~0u;
        u32 scope_start = kNoScope;
        ExecState exec;
        if (const auto found = carried.find(block); found != carried.end()) {
            exec = std::move(found->second);
            carried.erase(found);
        }
        history.clear();
        for (u32 i = block->begin_index; i <= block->end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            // history[k] is the state before instruction begin_index + k. The epilogue's starting
            // state is taken from it.
            history.push_back(exec);
            std::optional<std::pair<u32, u32>> range;
            if (ClosesScope(inst)) {
                if (scope_start != kNoScope) {
                    // When the closing instruction directly follows the one that opened the scope,
                    // nothing lies between them, and the scope is dropped.
                    if (i == scope_start + 1) {
                        scope_start = kNoScope;
                    } else {
                        range = std::make_pair(scope_start + 1, i - 1);
                    }
                }
            } else if (i == block->end_index && scope_start != kNoScope) {
                // A scope still open at the last instruction takes that instruction in, since
                // nothing closes it.
                range = std::make_pair(scope_start + 1, i);
            }
            if (range) {
                scope_start = kNoScope;
                std::optional<u32> first;
                std::optional<u32> last;
                // If every instruction in the range ignores EXEC, no split is made and the walk
                // goes on.
                for (u32 j = range->first; j <= range->second; ++j) {
                    if (!IgnoresExecMask(inst_list[j])) {
                        if (!first) {
                            first = j;
                        }
                        last = j;
                    }
                }
                if (first) {
                    Block* scope = block_pool.Create();
                    scope->begin = index_to_pc[*first];
                    scope->end = index_to_pc[*last];
                    scope->begin_index = *first;
                    scope->end_index = *last;
                    scope->end_inst = inst_list[*last];
                    scope->num_predecessors = 1;
                    scope->end_class = EndClass::Branch;
                    blocks.insert(*scope);
                    // The scope runs to the end of the block, so it jumps to the block's one
                    // successor. The block's false edge skips the scope and reaches the same
                    // successor, which gains one predecessor.
                    if (*last == block->end_index) {
                        if (block->cond != IR::Condition::True || block->branch_true == nullptr) {
                            SHADER_ASSERT_FAIL("Assertion Failed!");
                        }
                        scope->cond = IR::Condition::True;
                        scope->branch_true = block->branch_true;
                        scope->branch_false = nullptr;
                        block->branch_false = block->branch_true;
                        ++block->branch_true->num_predecessors;
                    } else {
                        // The epilogue takes over the block's outgoing edges. Its two predecessors
                        // are the scope and the block's skip edge, so the old successors' counts
                        // stay the same.
                        Block* epilogue = block_pool.Create();
                        epilogue->begin = index_to_pc[*last + 1];
                        epilogue->end = block->end;
                        epilogue->begin_index = *last + 1;
                        epilogue->end_index = block->end_index;
                        epilogue->end_inst = block->end_inst;
                        epilogue->cond = block->cond;
                        epilogue->end_class = block->end_class;
                        epilogue->branch_true = block->branch_true;
                        epilogue->branch_false = block->branch_false;
                        epilogue->num_predecessors = 2;
                        blocks.insert(*epilogue);
                        // The epilogue's walk starts at last + 1 with what was known there.
                        carried.emplace(epilogue, history[*last + 1 - block->begin_index]);
                        scope->cond = IR::Condition::True;
                        scope->branch_true = epilogue;
                        scope->branch_false = nullptr;
                        block->branch_false = epilogue;
                    }
                    // first is past the instruction that opened the scope, so the cut-down block
                    // keeps at least one instruction. It now ends by running the scope when EXEC
                    // is nonzero and skipping it otherwise.
                    block->end = index_to_pc[*first - 1];
                    block->end_index = *first - 1;
                    block->end_inst = inst_list[*first - 1];
                    block->cond = IR::Condition::Execnz;
                    block->end_class = EndClass::Branch;
                    block->branch_true = scope;
                    // The rest of the block now belongs to the scope and the epilogue, which are
                    // walked later.
                    break;
                }
            }
            // The state is advanced after the close check, so one EXEC write can close a scope and
            // open the next one.
            exec.Step(inst);
            if (WritesExec(inst) && !exec.AtEntry()) {
                scope_start = i;
            }
        }
    }
}

// The first block is the program entry at the lowest address, so it is kept even though nothing
// branches to it. Only blocks with a zero count are dropped, and the counts of their successors
// are left as they are.
void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    auto it = std::next(blocks.begin());
    while (it != blocks.end()) {
        if (it->num_predecessors == 0) {
            LOG_WARNING("Render.Recompiler", "Removing unreachable block begin={:#x}", it->begin);
            it = blocks.erase(it);
        } else {
            ++it;
        }
    }
}

// Renders the graph in Graphviz DOT form. Each exit block gets its own Exit node, only the taken
// edge of a conditional block is labelled, and a Start node points at the lowest block.
std::string CFG::Dot() const {
    std::string dot = "digraph shader {\n";
    dot += "\tsubgraph cluster_0 {\n";
    dot += "\t\tnode [style=filled];\n";
    int exit_count = 0;
    for (const Block& block : blocks) {
        const std::string name = fmt::format("Block_{:x}", block.begin);
        dot += fmt::format("\t\t{} [label=\"{:#x}\"];\n", name, block.begin);
        if (block.end_class == EndClass::Branch) {
            if (block.cond != IR::Condition::False && block.branch_true) {
                const std::string target = fmt::format("Block_{:x}", block.branch_true->begin);
                if (block.cond == IR::Condition::True) {
                    dot += fmt::format("\t\t{} -> {};\n", name, target);
                } else {
                    dot += fmt::format("\t\t{} -> {} [label=\"{}\"];\n", name, target,
                                       ConditionName(block.cond));
                }
            }
            if (block.cond != IR::Condition::True && block.branch_false) {
                dot += fmt::format("\t\t{} -> Block_{:x};\n", name, block.branch_false->begin);
            }
        } else {
            dot += fmt::format("\t\tExit{} [label=\"Exit\" shape=square];\n", exit_count);
            dot += fmt::format("\t\t{} -> Exit{};\n", name, exit_count);
            ++exit_count;
        }
    }
    dot += "\t\tlabel = \"main\";\n\t}\n";
    if (!blocks.empty()) {
        dot += fmt::format("\tStart [shape=diamond];\n\tStart -> Block_{:x};\n",
                           blocks.begin()->begin);
    }
    dot += "}\n";
    return dot;
}

} // namespace Shader::Gcn
