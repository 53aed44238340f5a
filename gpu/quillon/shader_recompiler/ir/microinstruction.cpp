#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

Inst::Inst(IR::Opcode op_, u32 flags_, Common::BumpArena* slot_arena) noexcept
    : op{op_}, slot_word{slot_arena != nullptr ? SlotWordPooled : 0}, flags{flags_} {
    if (op == Opcode::Phi) {
        return; // room for operands is made as they are added
    }
    const u32 count = static_cast<u32>(NumArgsOf(op));
    if (count != 0) {
        SetSlots(NewSlots(count, false, slot_arena), count, slot_arena);
    }
}

Inst::Inst(IR::Opcode op_, u32 flags_, Common::BumpArena* slot_arena,
           std::initializer_list<Value> values)
    : op{op_}, flags{flags_} {
    if (op == Opcode::Phi || values.size() != NumArgsOf(op)) [[unlikely]] {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", values.size(), op);
    }
    const u32 count = static_cast<u32>(values.size());
    slot_word = (count << SlotWordCountShift) |
                (slot_arena != nullptr ? SlotWordPooled : (count != 0 ? SlotWordOnHeap : 0));
    if (count == 0) {
        return;
    }
    // Each slot is written once, with its value (no use to withdraw in a new instruction).
    slots = static_cast<ArgSlot*>(SlotMemory(count, false, slot_arena));
    u32 index = 0;
    for (const Value& value : values) {
        std::construct_at(slots + index, value);
        if (!value.IsImmediate()) {
            Use(value.Inst(), index);
        }
        ++index;
    }
}

Inst::Inst(const Inst& base, Common::BumpArena* slot_arena)
    : InstListHook{}, op{base.op}, slot_word{slot_arena != nullptr ? SlotWordPooled : 0},
      flags{base.flags} {
    if (base.op == Opcode::Phi) {
        ASSERT_MSG(false, "Copying phi node");
    }
    const u32 count = static_cast<u32>(base.NumArgs());
    if (count != 0) {
        SetSlots(NewSlots(count, false, slot_arena), count, slot_arena);
    }
    for (size_t index = 0; index < count; ++index) {
        SetArg(index, base.Arg(index));
    }
}

Inst::~Inst() {
    // Use nodes live in their users' slots; instructions are destroyed together with their pool
    // (other instructions may already be gone), so no list is touched here.
    FreeHeapSlots();
}

void* Inst::SlotMemory(u32 count, bool with_blocks, Common::BumpArena* arena) {
    const size_t bytes = count * sizeof(ArgSlot) + (with_blocks ? count * sizeof(Block*) : 0);
    return arena != nullptr ? arena->Allocate(bytes, alignof(ArgSlot))
                            : ::operator new (bytes, std::align_val_t{alignof(ArgSlot)});
}

ArgSlot* Inst::NewSlots(u32 count, bool with_blocks, Common::BumpArena* arena) {
    ArgSlot* const storage = static_cast<ArgSlot*>(SlotMemory(count, with_blocks, arena));
    for (u32 index = 0; index < count; ++index) {
        std::construct_at(storage + index);
    }
    return storage;
}

void Inst::FreeHeapSlots() noexcept {
    if ((slot_word & SlotWordOnHeap) != 0 && slots != nullptr) {
        std::destroy_n(slots, SlotCount());
        ::operator delete (slots, std::align_val_t{alignof(ArgSlot)});
    }
    slots = nullptr;
    slot_word &= SlotWordPooled;
}

void Inst::GrowSlots(u32 count) {
    const bool is_phi = op == Opcode::Phi;
    // An instruction of a pool takes its slots from the pool too (so the pool may drop its
    // instructions without destroying them); its block leads to the pool.
    if (Pooled() && parent == nullptr) [[unlikely]] {
        UNREACHABLE_MSG("Pool instruction {} outside a block", op);
    }
    Common::BumpArena* const arena = Pooled() ? &parent->InstPool().SlotArena() : nullptr;
    ArgSlot* const fresh = NewSlots(count, is_phi, arena);
    const u32 old_count = SlotCount();
    for (u32 index = 0; index < old_count; ++index) {
        ArgSlot& old_slot = slots[index];
        ArgSlot& new_slot = fresh[index];
        new_slot.value = old_slot.value;
        if (!old_slot.value.IsImmediate()) {
            // Take the old node's place in the used instruction's list.
            UseList& list = old_slot.value.Inst()->uses;
            new_slot.user = this;
            list.insert(list.iterator_to(old_slot), new_slot);
            list.erase(list.iterator_to(old_slot));
        }
    }
    if (is_phi && old_count != 0) {
        Block** const old_blocks = PhiBlocks();
        Block** const new_blocks = reinterpret_cast<Block**>(fresh + count);
        std::copy_n(old_blocks, num_phi_args, new_blocks);
    }
    FreeHeapSlots();
    SetSlots(fresh, count, arena);
}

u32 Inst::NewMark() noexcept {
    static std::atomic<u32> last{0};
    u32 mark = last.fetch_add(1, std::memory_order_relaxed) + 1;
    while (mark == 0) { // new instructions start at 0
        mark = last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return mark;
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const size_t num_args = NumArgs();
    for (size_t index = 0; index < num_args; ++index) {
        if (!slots[index].value.IsImmediate()) {
            return false;
        }
    }
    return true;
}

void Inst::SetArg(size_t index, Value value) {
    if (index >= NumArgs()) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    ArgSlot& slot = slots[index];
    if (!slot.value.IsImmediate()) {
        UndoUse(slot.value.Inst(), static_cast<u32>(index));
    }
    if (!value.IsImmediate()) {
        Use(value.Inst(), static_cast<u32>(index));
    }
    slot.value = value;
}

void Inst::InitArgs(std::initializer_list<Value> values) {
    if (op == Opcode::Phi || values.size() != NumArgsOf(op)) [[unlikely]] {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", values.size(), op);
    }
    // The slots hold nothing yet: no use to withdraw, and nothing to read back.
    u32 index = 0;
    for (const Value& value : values) {
        if (!value.IsImmediate()) {
            Use(value.Inst(), index);
        }
        slots[index++].value = value;
    }
}

boost::container::small_vector<Value, 6> Inst::Args() const {
    boost::container::small_vector<Value, 6> result;
    const size_t num_args = NumArgs();
    for (size_t i = 0; i < num_args; ++i) {
        result.push_back(slots[i].value);
    }
    return result;
}

Block* Inst::PhiBlock(size_t index) const {
    if (op != Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= num_phi_args) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return PhiBlocks()[index];
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    if (num_phi_args == SlotCount()) {
        GrowSlots(std::max<u32>(4, SlotCount() * 2));
    }
    const u32 index = num_phi_args++;
    if (!value.IsImmediate()) {
        Use(value.Inst(), index);
    }
    slots[index].value = value;
    PhiBlocks()[index] = predecessor;
}

void Inst::ClearArgs() {
    const u32 count = op == Opcode::Phi ? num_phi_args : SlotCount();
    for (u32 index = 0; index < count; ++index) {
        Value& value = slots[index].value;
        if (!value.IsImmediate()) {
            UndoUse(value.Inst(), index);
        }
        value = {};
    }
    num_phi_args = 0;
}

void Inst::Invalidate() {
    ClearArgs();
    op = Opcode::Void;
}

void Inst::ReplaceUsesWith(Value replacement, bool) {
    if (!uses.empty()) {
        // Every use now holds the replacement. Its use nodes end up as a SetArg per use (first
        // use first) would leave them: in front of the replacement's own uses, last first.
        for (IR::Use& use : uses) {
            Inst* const user = use.User();
            const u32 operand = use.Operand();
            if (operand >= user->NumArgs()) [[unlikely]] {
                UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", operand, user->op);
            }
            user->slots[operand].value = replacement;
        }
        if (replacement.IsImmediate()) {
            uses.clear();
        } else {
            UseList& target = replacement.Inst()->uses;
            uses.reverse();
            target.splice(target.begin(), uses);
        }
    }
    ClearArgs();
    op = Opcode::Void;
}

void Inst::ReplaceOpcode(IR::Opcode opcode) {
    if (opcode == Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        // Withdraw the uses of any remaining operands before the slots become plain arguments,
        // so no use node is left pointing at an operand that no longer exists.
        ClearArgs();
    }
    op = opcode;
    if (Pooled() && parent != nullptr) {
        parent->InstPool().NoteOpcode(opcode);
    }
    const u32 count = static_cast<u32>(NumArgsOf(opcode));
    if (count > SlotCount()) {
        GrowSlots(count);
    }
}

void Inst::Use(Inst* used, u32 operand) {
    // The slot's node is filled in when it is linked: instructions that use no other
    // instruction never touch their nodes.
    IR::Use& node = slots[operand];
    node.user = this;
    used->uses.push_front(node);
}

void Inst::UndoUse(Inst* used, u32 operand) {
    // A slot holds one value at a time, so its node is the only use {this, operand} and it is
    // linked into `used`'s list.
    used->uses.erase(used->uses.iterator_to(slots[operand]));
}

} // namespace Shader::IR
