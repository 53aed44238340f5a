#include <algorithm>
#include <atomic>
#include <memory>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

Inst::Inst(IR::Opcode op_, u32 flags_) noexcept : op{op_}, flags{flags_} {
    if (op == Opcode::Phi) {
        std::construct_at(&phi);
    } else {
        std::construct_at(&args);
    }
}

Inst::Inst(const Inst& base) : InstListHook{}, op{base.op}, flags{base.flags} {
    if (base.op == Opcode::Phi) {
        ASSERT_MSG(false, "Copying phi node");
    }
    std::construct_at(&args);
    const size_t num_args{base.NumArgs()};
    for (size_t index = 0; index < num_args; ++index) {
        SetArg(index, base.Arg(index));
    }
}

Inst::~Inst() {
    // Use nodes live in their users; instructions are destroyed together with their pool (other
    // instructions may already be gone), so no list is touched here.
    if (op == Opcode::Phi) {
        std::destroy_at(&phi);
    } else {
        std::destroy_at(&args);
    }
}

u32 Inst::NewMark() noexcept {
    static std::atomic<u32> last{0};
    u32 mark = last.fetch_add(1, std::memory_order_relaxed) + 1;
    while (mark == 0) { // new instructions start at 0
        mark = last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return mark;
}

bool Inst::MayHaveSideEffects() const noexcept {
    const u32 index = static_cast<u32>(op);
    if (index >= static_cast<u32>(Opcode::ConditionRef) &&
        index <= static_cast<u32>(Opcode::DebugPrint)) {
        return true;
    }
    if (index >= static_cast<u32>(Opcode::Barrier) &&
        index <= static_cast<u32>(Opcode::EmitPrimitive)) {
        return true;
    }
    if (index >= static_cast<u32>(Opcode::WriteSharedU16) &&
        index <= static_cast<u32>(Opcode::SharedAtomicCmpSwap64)) {
        return true;
    }
    if (index >= static_cast<u32>(Opcode::StoreBufferU8) &&
        index <= static_cast<u32>(Opcode::BufferAtomicFCmpSwap32)) {
        return true;
    }
    if (index >= static_cast<u32>(Opcode::ImageWrite) &&
        index <= static_cast<u32>(Opcode::ImageAtomicCmpSwap32)) {
        return true;
    }
    switch (op) {
    case Opcode::SetAttribute:
    case Opcode::SetPatch:
    case Opcode::SetTcsGenericAttribute:
        return true;
    default:
        return false;
    }
}

bool Inst::AreAllArgsImmediates() const {
    if (op == Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("Testing for all arguments are immediates on phi instruction");
    }
    const size_t num_args = NumArgs();
    return std::all_of(args.begin(), args.begin() + num_args,
                       [](const Value& value) { return value.IsImmediate(); });
}

IR::Type Inst::Type() const {
    if (op == Opcode::GetVirtualRegister) {
        return args[0].VirtualReg().type;
    }
    if (op == Opcode::Phi) {
        return static_cast<IR::Type>(static_cast<u32>(flags));
    }
    return TypeOf(op);
}

void Inst::SetArg(size_t index, Value value) {
    if (index >= NumArgs()) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds argument index {} in opcode {}", index, op);
    }
    const Value arg = Arg(index);
    if (!arg.IsImmediate()) {
        UndoUse(arg.Inst(), static_cast<u32>(index));
    }
    if (!value.IsImmediate()) {
        Use(value.Inst(), static_cast<u32>(index));
    }
    if (op == Opcode::Phi) {
        phi.args[index].second = value;
    } else {
        args[index] = value;
    }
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
        args[index++] = value;
    }
}

boost::container::small_vector<Value, 6> Inst::Args() const {
    boost::container::small_vector<Value, 6> result;
    const size_t num_args = NumArgs();
    for (size_t i = 0; i < num_args; ++i) {
        result.push_back(Arg(i));
    }
    return result;
}

Block* Inst::PhiBlock(size_t index) const {
    if (op != Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("{} is not a Phi instruction", op);
    }
    if (index >= phi.args.size()) [[unlikely]] {
        UNREACHABLE_MSG("Out of bounds argument index {} in phi instruction", index);
    }
    return phi.args[index].first;
}

void Inst::AddPhiOperand(Block* predecessor, const Value& value) {
    if (!value.IsImmediate()) {
        Use(value.Inst(), static_cast<u32>(phi.args.size()));
    }
    phi.args.emplace_back(predecessor, value);
}

void Inst::ClearArgs() {
    if (op == Opcode::Phi) {
        for (size_t index = 0; index < phi.args.size(); ++index) {
            const Value& value = phi.args[index].second;
            if (!value.IsImmediate()) {
                UndoUse(value.Inst(), static_cast<u32>(index));
            }
        }
        phi.args.clear();
    } else {
        for (size_t index = 0; index < args.size(); ++index) {
            Value& value = args[index];
            if (!value.IsImmediate()) {
                UndoUse(value.Inst(), static_cast<u32>(index));
            }
            value = {};
        }
    }
}

void Inst::ReleasePhiStorage() noexcept {
    std::destroy_at(&phi);
    std::construct_at(&args);
}

void Inst::Invalidate() {
    ClearArgs();
    if (op == Opcode::Phi) {
        ReleasePhiStorage();
    }
    op = Opcode::Void;
}

void Inst::ReplaceUsesWith(Value replacement, bool) {
    while (!uses.empty()) {
        IR::Use& use = uses.front();
        // SetArg withdraws this use from the list.
        use.User()->SetArg(use.Operand(), replacement);
    }
    ClearArgs();
    if (op == Opcode::Phi) {
        ReleasePhiStorage();
    }
    op = Opcode::Void;
}

void Inst::ReplaceOpcode(IR::Opcode opcode) {
    if (opcode == Opcode::Phi) [[unlikely]] {
        UNREACHABLE_MSG("Cannot transition into Phi");
    }
    if (op == Opcode::Phi) {
        // Withdraw the uses of any remaining operands before the pairs go away, so no use node
        // is left pointing at an argument slot that no longer exists.
        ClearArgs();
        ReleasePhiStorage();
    }
    op = opcode;
}

IR::Use& Inst::UseSlot(u32 operand) {
    if (operand < arg_uses.size()) {
        return arg_uses[operand];
    }
    if (!phi.extra_uses) {
        phi.extra_uses = std::make_unique<std::deque<IR::ExtraUse>>();
    }
    const size_t index = operand - arg_uses.size();
    while (phi.extra_uses->size() <= index) {
        IR::ExtraUse& node = phi.extra_uses->emplace_back();
        node.user_word = reinterpret_cast<std::uintptr_t>(this) | 1;
        node.operand = static_cast<u32>(arg_uses.size() + phi.extra_uses->size() - 1);
    }
    return (*phi.extra_uses)[index];
}

void Inst::Use(Inst* used, u32 operand) {
    // The slot's node is filled in when it is linked: instructions that use no other
    // instruction never touch their nodes.
    IR::Use& node = UseSlot(operand);
    if (operand < arg_uses.size()) {
        node.user_word = reinterpret_cast<std::uintptr_t>(this);
    }
    used->uses.push_front(node);
}

void Inst::UndoUse(Inst* used, u32 operand) {
    // A slot holds one value at a time, so its node is the only use {this, operand} and it is
    // linked into `used`'s list.
    used->uses.erase(used->uses.iterator_to(UseSlot(operand)));
}

} // namespace Shader::IR
