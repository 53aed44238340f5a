// Turns register reads and writes into SSA values, with phis where control flow joins.
//
// Blocks are visited in reverse post order; each block's register slots hold the latest write
// seen so far, so a read after a write in the same block gets the written value. A read with no
// write in its block looks backwards: along single predecessors, then, at a join, through a phi.
// A join whose predecessors have all been visited ("sealed") reads them at once and gets a phi
// only when two different values meet or a read comes back to it around a loop, and a phi whose
// operands are all one value is never kept. A join with unvisited predecessors (a loop header) gets
// an empty phi that is completed when its last predecessor has been visited. The walk uses an
// explicit stack (no recursion), so deep graphs cannot exhaust the thread's stack.

#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/ssa_support.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

/// The opcodes that read or write a variable (what ReadTag and WriteTag answer for).
constexpr std::array<bool, NumOpcodes> ACCESSES_VARIABLE = [] {
    std::array<bool, NumOpcodes> table{};
    for (const Opcode op :
         {Opcode::GetScalarRegister, Opcode::GetVectorRegister, Opcode::GetVirtualRegister,
          Opcode::GetGotoVariable, Opcode::GetScc, Opcode::GetExec, Opcode::GetVccLo,
          Opcode::GetVccHi, Opcode::GetM0, Opcode::SetScalarRegister, Opcode::SetVectorRegister,
          Opcode::SetVirtualRegister, Opcode::SetGotoVariable, Opcode::SetScc, Opcode::SetExec,
          Opcode::SetVccLo, Opcode::SetVccHi, Opcode::SetM0}) {
        table[static_cast<size_t>(op)] = true;
    }
    return table;
}();

u64 VirtualKey(const VirtualReg& reg) {
    return u64{reg.index} | (u64{static_cast<u32>(reg.type)} << 32);
}

/// A join whose predecessors are being read; its chain of single-predecessor blocks that
/// led to it is `chains[chain_begin, chain_end)`. Its phi is made only once it is needed:
/// when a predecessor gives a second value, or a read comes back to the join through a
/// loop. Until then the `count` operands read so far are all `same`.
struct Frame {
    Block* join;
    Inst* phi;
    Value same;
    size_t count;
    size_t next_pred;
    size_t chain_begin;
    size_t chain_end;
};

/// The tables of a run, kept by the thread between runs so their storage is not made anew for
/// every program (each run empties them first).
struct Storage {
    std::vector<Value> slots;
    std::vector<Value> forwarded;
    std::vector<u8> filled;
    std::vector<u8> sealed;
    std::vector<Frame> frames;
    std::vector<Block*> chains;
    tsl::robin_map<u32, u32> goto_rows;
    tsl::robin_map<u64, u32> virtual_rows;

    /// Gives back the storage of tables that grew large for one big program.
    void Trim() {
        constexpr size_t MaxKeptSlots = size_t{64} * 1024;
        if (slots.capacity() > MaxKeptSlots) {
            slots = {};
        }
    }
};

class Pass {
public:
    explicit Pass(Storage& storage_)
        : storage{storage_}, goto_rows{std::move(storage_.goto_rows)}, virtual_rows{std::move(
                                                                           storage_.virtual_rows)},
          slots{std::move(storage_.slots)}, forwarded{std::move(storage_.forwarded)},
          filled{std::move(storage_.filled)}, sealed{std::move(storage_.sealed)},
          frames{std::move(storage_.frames)}, chains{std::move(storage_.chains)} {
        slots.clear();
        forwarded.clear();
        frames.clear();
        chains.clear();
        goto_rows.clear();
        virtual_rows.clear();
    }

    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    ~Pass() {
        storage.slots = std::move(slots);
        storage.forwarded = std::move(forwarded);
        storage.filled = std::move(filled);
        storage.sealed = std::move(sealed);
        storage.frames = std::move(frames);
        storage.chains = std::move(chains);
        storage.goto_rows = std::move(goto_rows);
        storage.virtual_rows = std::move(virtual_rows);
    }

    void Run(Program& program) {
        if (program.post_order_blocks.empty()) {
            return;
        }
        entry = program.post_order_blocks.back();
        num_blocks = program.post_order_blocks.size();
        post_order = &program.post_order_blocks;
        filled.assign(num_blocks, 0);
        sealed.assign(num_blocks, 0);
        fixed_rows.fill(NO_ROW);
        // A variable gets its row of definitions (a slot per block of the post order) when it
        // is first written or read.
        slots.reserve(size_t{64} * num_blocks);
        for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
             ++it) {
            Block* const block = *it;
            if (AllPredecessorsFilled(block)) {
                Seal(block);
            }
            for (auto it = block->begin(); it != block->end();) {
                Inst& inst = *it;
                if (!ACCESSES_VARIABLE[static_cast<size_t>(inst.GetOpcode())]) {
                    ++it;
                    continue;
                }
                if (const auto tag = ReadTag(inst)) {
                    inst.ReplaceUsesWith(ReadVariable(*tag, block));
                    // The emptied read leaves its block at once, so the passes up to the next
                    // dead-code removal need not step over it.
                    it = block->Instructions().erase(it);
                    continue;
                }
                if (const auto write = WriteTag(inst)) {
                    WriteVariable(write->tag, block, inst.Arg(write->value_arg));
                }
                ++it;
            }
            SetFlag(filled, filled_other, block);
            for (Block* const succ : block->ImmSuccessors()) {
                if (!HasFlag(sealed, sealed_other, succ) && AllPredecessorsFilled(succ)) {
                    Seal(succ);
                }
            }
        }
        // Blocks with predecessors outside the visited graph (unreachable ones) are sealed last;
        // marking them all first keeps the completion from making further empty phis.
        std::vector<Block*> pending;
        for (const auto& [block, phis] : incomplete) {
            pending.push_back(block);
        }
        all_sealed = true;
        for (Block* const block : pending) {
            Seal(block);
        }
    }

private:
    /// Index of `block` in the post order, or num_blocks for a block outside it.
    size_t Index(const Block* block) const {
        const u32 index = block->PostOrderIndex();
        return index < num_blocks && (*post_order)[index] == block ? index : num_blocks;
    }

    bool HasFlag(const std::vector<u8>& flags, const std::unordered_set<const Block*>& other,
                 const Block* block) const {
        const size_t index = Index(block);
        return index < num_blocks ? flags[index] != 0 : other.contains(block);
    }

    void SetFlag(std::vector<u8>& flags, std::unordered_set<const Block*>& other,
                 const Block* block) {
        const size_t index = Index(block);
        if (index < num_blocks) {
            flags[index] = 1;
        } else {
            other.insert(block);
        }
    }

    void SetBuilding(Inst* phi, bool on) {
        phi->SetMark(on ? building_mark : 0);
    }

    bool IsBuilding(const Inst* phi) const {
        return phi->Mark() == building_mark;
    }

    bool AllPredecessorsFilled(Block* block) const {
        for (Block* const pred : block->ImmPredecessors()) {
            if (!HasFlag(filled, filled_other, pred)) {
                return false;
            }
        }
        // The entry also joins the start of the shader, which is never "visited".
        return block != entry || block->ImmPredecessors().empty() || all_sealed;
    }

    bool IsSealed(Block* block) const {
        return all_sealed || HasFlag(sealed, sealed_other, block);
    }

    void Seal(Block* block) {
        SetFlag(sealed, sealed_other, block);
        if (incomplete.empty()) {
            return;
        }
        const auto it = incomplete.find(block);
        if (it == incomplete.end()) {
            return;
        }
        const std::vector<Inst*> phis = std::move(it->second);
        incomplete.erase(it);
        for (Inst* const phi : phis) {
            Complete(phi);
        }
    }

    void Complete(Inst* phi) {
        const RegTag tag = phi->GetRegTag();
        Block* const block = phi->GetParent();
        for (Block* const pred : block->ImmPredecessors()) {
            phi->AddPhiOperand(pred, ReadVariable(tag, pred));
        }
        SetBuilding(phi, false);
        (void)TryRemoveTrivialPhi(phi);
    }

    void WriteVariable(const RegTag& tag, Block* block, const Value& value) {
        Slot(Row(tag), block) = value;
    }

    /// A recorded definition, following phis that were found trivial after it was recorded.
    Value Resolve(Value value) const {
        // Nothing to follow before the first phi was found trivial.
        if (forwarded.empty()) {
            return value;
        }
        while (!value.IsImmediate()) {
            // A forwarded phi was emptied into Void when it was replaced.
            if (value.Inst()->GetOpcode() != Opcode::Void) {
                break;
            }
            const Inst* const inst = value.Inst();
            if (inst->Mark() != forwarded_mark) {
                break;
            }
            value = forwarded[inst->Definition()];
        }
        return value;
    }

    Inst* NewPhi(const RegTag& tag, Block* block) {
        Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
        phi->SetFlags(TagType(tag));
        phi->SetRegTag(tag);
        return phi;
    }

    /// Walks back from the end of `block` to a definition of `tag` (whose row is `row`). Returns
    /// true with `out` set when the value is known; false after pushing a frame for a sealed join
    /// whose predecessors must be read first.
    bool Descend(const RegTag& tag, u32 row, Block* block, Value& out) {
        const size_t chain_begin = chains.size();
        for (;;) {
            // The block's place in the post order, found once for its slot and its seal.
            const size_t index = Index(block);
            Value& slot = SlotAt(row, index, block);
            if (!slot.IsEmpty()) {
                if (slot.TryInstRecursive() == &pending) [[unlikely]] {
                    // Back at a join whose operands are still being read: it needs its phi.
                    out = Value{MakeFramePhi(tag, row, block)};
                } else {
                    out = Resolve(slot);
                }
                break;
            }
            const auto& preds = block->ImmPredecessors();
            const bool is_entry_join = block == entry && !preds.empty();
            if (preds.empty() || chains.size() - chain_begin > num_blocks) {
                // No predecessor (or a loop of single predecessors outside the visited graph).
                out = MakeUndef(*block, block->begin(), TagType(tag));
                slot = out;
                break;
            }
            if (!all_sealed &&
                !(index < num_blocks ? sealed[index] != 0 : sealed_other.contains(block))) {
                Inst* const phi = NewPhi(tag, block);
                incomplete[block].push_back(phi);
                SetBuilding(phi, true);
                out = Value{phi};
                slot = out;
                break;
            }
            if (preds.size() == 1 && !is_entry_join) {
                chains.push_back(block);
                block = preds.front();
                continue;
            }
            if (is_entry_join) {
                // An entry phi stays even when all its operands agree: made at once.
                Inst* const phi = NewPhi(tag, block);
                slot = Value{phi}; // breaks cycles through this join
                SetBuilding(phi, true);
                frames.push_back(Frame{block, phi, {}, 0, 0, chain_begin, chains.size()});
                return false;
            }
            slot = Value{&pending}; // breaks cycles through this join
            frames.push_back(Frame{block, nullptr, {}, 0, 0, chain_begin, chains.size()});
            return false;
        }
        for (size_t i = chain_begin; i < chains.size(); ++i) {
            Slot(row, chains[i]) = out;
        }
        chains.resize(chain_begin);
        return true;
    }

    Value ReadVariable(const RegTag& tag, Block* block) {
        const size_t base = frames.size();
        const u32 row = Row(tag);
        Value value;
        bool have = Descend(tag, row, block, value);
        for (;;) {
            if (have) {
                if (frames.size() == base) {
                    return value;
                }
                AddOperand(tag, row, frames.back(), value);
                have = false;
            }
            Frame& frame = frames.back();
            const auto& preds = frame.join->ImmPredecessors();
            if (frame.next_pred < preds.size()) {
                have = Descend(tag, row, preds[frame.next_pred], value);
                continue;
            }
            if (frame.phi != nullptr) {
                SetBuilding(frame.phi, false);
                value = TryRemoveTrivialPhi(frame.phi);
            } else {
                // Every predecessor gave one value: the phi would have been trivial.
                value = Resolve(frame.same);
            }
            Slot(row, frame.join) = value;
            for (size_t i = frame.chain_begin; i < frame.chain_end; ++i) {
                Slot(row, chains[i]) = value;
            }
            chains.resize(frame.chain_begin);
            frames.pop_back();
            have = true;
        }
    }

    /// The phi of `frame`, made with the operands read so far; it becomes the join's
    /// definition (of the variable of `row`).
    Inst* MakePhi(const RegTag& tag, u32 row, Frame& frame) {
        Inst* const phi = NewPhi(tag, frame.join);
        SetBuilding(phi, true);
        if (frame.count != 0) {
            const Value same = Resolve(frame.same);
            const auto& preds = frame.join->ImmPredecessors();
            for (size_t i = 0; i < frame.count; ++i) {
                phi->AddPhiOperand(preds[i], same);
            }
        }
        frame.phi = phi;
        Slot(row, frame.join) = Value{phi};
        return phi;
    }

    /// Makes the phi of the pending join `block` (a frame of the read in progress).
    Inst* MakeFramePhi(const RegTag& tag, u32 row, Block* block) {
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (it->join == block && it->phi == nullptr) {
                return MakePhi(tag, row, *it);
            }
        }
        UNREACHABLE_MSG("Pending join without a frame");
    }

    /// Records the value read from the next predecessor of `frame`'s join.
    void AddOperand(const RegTag& tag, u32 row, Frame& frame, const Value& value) {
        Block* const pred = frame.join->ImmPredecessors()[frame.next_pred];
        ++frame.next_pred;
        if (frame.phi == nullptr) {
            if (frame.count == 0) {
                frame.same = value;
                frame.count = 1;
                return;
            }
            // What the earlier operands were may have been replaced since.
            frame.same = Resolve(frame.same);
            if (value == frame.same) {
                ++frame.count;
                return;
            }
            (void)MakePhi(tag, row, frame);
        }
        frame.phi->AddPhiOperand(pred, value);
    }

    /// Replaces a phi whose operands are all one value (or itself) by that value, and then the
    /// phis that used it and became trivial in turn. Returns what the phi stands for now.
    Value TryRemoveTrivialPhi(Inst* first) {
        boost::container::small_vector<Inst*, 8> work{first};
        while (!work.empty()) {
            Inst* const phi = work.back();
            work.pop_back();
            // Phis still receiving operands (or not yet given any) are judged when complete.
            if (phi->GetOpcode() != Opcode::Phi || IsBuilding(phi)) {
                continue;
            }
            const Value self{phi};
            Value same;
            bool trivial = true;
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value op = phi->Arg(i);
                if (op == same || op == self) {
                    continue;
                }
                if (!same.IsEmpty()) {
                    trivial = false;
                    break;
                }
                same = op;
            }
            Block* const block = phi->GetParent();
            // An entry phi also stands for the value the shader starts with.
            if (!trivial || phi->NumArgs() == 0 || (block == entry && !same.IsEmpty())) {
                continue;
            }
            if (same.IsEmpty()) {
                same = MakeUndef(*block, FirstNonPhi(*block), TagType(phi->GetRegTag()));
            }
            for (const Use& use : phi->Uses()) {
                if (use.User() != phi && use.User()->GetOpcode() == Opcode::Phi) {
                    work.push_back(use.User());
                }
            }
            // The removed phi keeps the index of what it stands for.
            phi->SetMark(forwarded_mark);
            phi->SetDefinition(static_cast<u32>(forwarded.size()));
            forwarded.push_back(same);
            phi->ReplaceUsesWith(same);
            block->Instructions().erase(Block::InstructionList::s_iterator_to(*phi));
        }
        return Resolve(Value{first});
    }

    static constexpr u32 NO_ROW = ~u32{0};

    /// The row of definitions of `tag` (made on first use).
    u32 Row(const RegTag& tag) {
        u32* row = nullptr;
        switch (tag.type) {
        case RegType::ScalarReg:
        case RegType::VectorReg:
            row = &fixed_rows[static_cast<u32>(tag.type) + tag.index];
            break;
        case RegType::Scc:
        case RegType::Exec:
        case RegType::VccLo:
        case RegType::VccHi:
        case RegType::M0:
            row = &fixed_rows[static_cast<u32>(tag.type)];
            break;
        case RegType::GotoVariable:
            row = &goto_rows.try_emplace(tag.index, NO_ROW).first.value();
            break;
        case RegType::VirtualReg:
            row = &virtual_rows.try_emplace(VirtualKey(tag.virt_reg), NO_ROW).first.value();
            break;
        default:
            UNREACHABLE();
        }
        if (*row == NO_ROW) {
            *row = num_rows++;
            slots.resize(size_t{num_rows} * num_blocks);
        }
        return *row;
    }

    /// The latest definition of the variable of `row` at the end of `block` (so far).
    Value& Slot(u32 row, const Block* block) {
        return SlotAt(row, Index(block), block);
    }

    /// The same, for a block whose Index() is `index`.
    Value& SlotAt(u32 row, size_t index, const Block* block) {
        if (index < num_blocks) {
            return slots[size_t{row} * num_blocks + index];
        }
        return other_slots[{row, block}];
    }

    /// Where the tables' storage goes back to.
    Storage& storage;
    /// Rows of the registers (by register slot), goto variables and virtual registers.
    std::array<u32, NumRegValueSlots> fixed_rows;
    tsl::robin_map<u32, u32> goto_rows;
    tsl::robin_map<u64, u32> virtual_rows;
    u32 num_rows{};
    /// Definitions: a row per variable, a slot per block of the post order; blocks
    /// outside it (never visited) in the side table, by row and block.
    std::vector<Value> slots;
    std::map<std::pair<u32, const Block*>, Value> other_slots;
    const std::vector<Block*>* post_order{};
    std::unordered_map<Block*, std::vector<Inst*>> incomplete;
    /// What the removed phis stand for (a removed phi carries `forwarded_mark` and its index).
    std::vector<Value> forwarded;
    /// The mark of the phis still receiving operands.
    const u32 building_mark = Inst::NewMark();
    const u32 forwarded_mark = Inst::NewMark();
    /// Per block of the post order; blocks outside it in the side sets.
    std::vector<u8> filled;
    std::vector<u8> sealed;
    std::unordered_set<const Block*> filled_other;
    std::unordered_set<const Block*> sealed_other;
    std::vector<Frame> frames;
    /// Stands in the definition of a join whose phi is not made yet.
    Inst pending{Opcode::Void, 0};
    /// The chains of the frames, and of the read in progress on top.
    std::vector<Block*> chains;
    Block* entry{};
    size_t num_blocks{};
    bool all_sealed{};
};

} // namespace

void SsaRewritePass(Program& program) {
    thread_local Storage storage;
    {
        Pass pass{storage};
        pass.Run(program);
    }
    storage.Trim();
}

} // namespace Shader::Optimization
