#pragma once

#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Block;
class Inst;

/// Stops on a value read as a kind it does not hold (out of line, so the checks stay small
/// enough to inline everywhere).
[[gnu::cold, gnu::noinline]] void StopOnValueKind(IR::Type kind, IR::Type wanted);
/// Stops on a value that holds no instruction read as one.
[[gnu::cold, gnu::noinline]] void StopOnNonInstruction();
/// Stops on a value of a type its typed holder does not accept.
[[gnu::cold, gnu::noinline]] void StopOnIncompatibleTypes(IR::Type accepted, IR::Type type);

/// An operand: empty, the result of an instruction, a register, an enumeration or an immediate.
class Value {
public:
    Value() noexcept : type{Type::Void}, raw{0} {}
    explicit Value(IR::Inst* value) noexcept : type{Type::Opaque}, raw{0} {
        inst = value;
    }
    explicit Value(IR::ScalarReg reg) noexcept : type{Type::ScalarReg}, raw{0} {
        sreg = reg;
    }
    explicit Value(IR::VectorReg reg) noexcept : type{Type::VectorReg}, raw{0} {
        vreg = reg;
    }
    explicit Value(IR::VirtualReg reg) noexcept : type{Type::VirtualReg}, raw{0} {
        virt_reg = reg;
    }
    explicit Value(IR::Attribute value) noexcept : type{Type::Attribute}, raw{0} {
        attribute = value;
    }
    explicit Value(IR::Patch value) noexcept : type{Type::Patch}, raw{0} {
        patch = value;
    }
    explicit Value(bool value) noexcept : type{Type::U1}, raw{0} {
        imm_u1 = value;
    }
    explicit Value(u8 value) noexcept : type{Type::U8}, raw{0} {
        imm_u8 = value;
    }
    explicit Value(u16 value) noexcept : type{Type::U16}, raw{0} {
        imm_u16 = value;
    }
    explicit Value(u32 value) noexcept : type{Type::U32}, raw{0} {
        imm_u32 = value;
    }
    explicit Value(f32 value) noexcept : type{Type::F32}, raw{0} {
        imm_f32 = value;
    }
    explicit Value(u64 value) noexcept : type{Type::U64}, raw{0} {
        imm_u64 = value;
    }
    explicit Value(f64 value) noexcept : type{Type::F64}, raw{0} {
        imm_f64 = value;
    }
    /// A string literal; the text must outlive every use of the value.
    explicit Value(const char* value) noexcept : type{Type::StringLiteral}, raw{0} {
        string_literal = value;
    }

    /// A half-float immediate from its 16 bits.
    [[nodiscard]] static Value F16Bits(u16 bits) noexcept {
        Value value;
        value.type = Type::F16;
        value.imm_u16 = bits;
        return value;
    }

    [[nodiscard]] bool IsIdentity() const noexcept {
        return false;
    }
    [[nodiscard]] bool IsPhi() const noexcept;
    [[nodiscard]] bool IsEmpty() const noexcept {
        return type == Type::Void;
    }
    [[nodiscard]] bool IsImmediate() const noexcept {
        return type != Type::Opaque;
    }
    /// The type of the value: the kind of an immediate, the result type of an instruction.
    [[nodiscard]] IR::Type Type() const noexcept;
    /// The stored kind (Opaque for instruction values).
    [[nodiscard]] IR::Type Kind() const noexcept {
        return type;
    }

    [[nodiscard]] IR::Inst* Inst() const {
        if (type != Type::Opaque) [[unlikely]] {
            StopOnNonInstruction();
        }
        return inst;
    }
    [[nodiscard]] IR::Inst* InstRecursive() const {
        return Inst();
    }
    /// The instruction, or null for an immediate.
    [[nodiscard]] IR::Inst* TryInstRecursive() const noexcept {
        return type == Type::Opaque ? inst : nullptr;
    }
    [[nodiscard]] IR::Value Resolve() const noexcept {
        return *this;
    }

    [[nodiscard]] IR::ScalarReg ScalarReg() const {
        Expect(Type::ScalarReg);
        return sreg;
    }
    [[nodiscard]] IR::VectorReg VectorReg() const {
        Expect(Type::VectorReg);
        return vreg;
    }
    [[nodiscard]] IR::VirtualReg VirtualReg() const {
        Expect(Type::VirtualReg);
        return virt_reg;
    }
    [[nodiscard]] IR::Attribute Attribute() const {
        Expect(Type::Attribute);
        return attribute;
    }
    [[nodiscard]] IR::Patch Patch() const {
        Expect(Type::Patch);
        return patch;
    }
    [[nodiscard]] bool U1() const {
        Expect(Type::U1);
        return imm_u1;
    }
    [[nodiscard]] u8 U8() const {
        Expect(Type::U8);
        return imm_u8;
    }
    [[nodiscard]] u16 U16() const {
        Expect(Type::U16);
        return imm_u16;
    }
    [[nodiscard]] u16 F16Bits() const {
        Expect(Type::F16);
        return imm_u16;
    }
    [[nodiscard]] u32 U32() const {
        Expect(Type::U32);
        return imm_u32;
    }
    [[nodiscard]] f32 F32() const {
        Expect(Type::F32);
        return imm_f32;
    }
    [[nodiscard]] u64 U64() const {
        Expect(Type::U64);
        return imm_u64;
    }
    [[nodiscard]] f64 F64() const {
        Expect(Type::F64);
        return imm_f64;
    }
    [[nodiscard]] const char* StringLiteral() const {
        Expect(Type::StringLiteral);
        return string_literal;
    }
    /// The low 32 bits of any immediate payload (0 for Void).
    [[nodiscard]] u32 RawU32() const noexcept {
        return static_cast<u32>(raw);
    }

    /// 64-bit hash used by value numbering.
    [[nodiscard]] u64 Hash() const;

    /// Inline for instructions (what the passes compare most); immediates out of line.
    [[nodiscard]] bool operator==(const Value& other) const {
        if (type != other.type) {
            return false;
        }
        if (type == Type::Opaque) {
            return inst == other.inst;
        }
        return SameImmediate(other);
    }
    [[nodiscard]] bool operator!=(const Value& other) const {
        return !operator==(other);
    }

private:
    /// operator== for two values of one kind other than Opaque.
    [[nodiscard]] bool SameImmediate(const Value& other) const;

    void Expect(IR::Type kind) const {
        if (type != kind) [[unlikely]] {
            StopOnValueKind(type, kind);
        }
    }

    IR::Type type;
    union {
        IR::Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg virt_reg;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        f32 imm_f32;
        u64 imm_u64;
        f64 imm_f64;
        const char* string_literal;
        u64 raw;
    };
};
static_assert(sizeof(Value) <= 16);
static_assert(std::is_trivially_copyable_v<Value>);

/// A value whose type was checked against `type_` (a single type or a union of types).
template <IR::Type type_>
class TypedValue : public Value {
public:
    TypedValue() = default;

    template <IR::Type other_type>
    requires((other_type & type_) == other_type) TypedValue(const TypedValue<other_type>& value)
        : Value(value) {}

    explicit TypedValue(const Value& value) : Value(value) {
        if ((value.Type() & type_) == IR::Type::Void) [[unlikely]] {
            StopOnIncompatibleTypes(type_, value.Type());
        }
    }

    explicit TypedValue(IR::Inst* inst_) : TypedValue(Value(inst_)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;
using UAny = U8U16U32U64;

/// One use of an instruction's result: the user and, by its place among the user's argument
/// slots, the argument index. The node is part of the user's argument slot and is linked into
/// the used instruction's list while the slot holds that instruction, so recording and
/// withdrawing a use allocate nothing and take constant time.
struct Use
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
    /// Left unset: filled in when the node is linked.
    Use() noexcept {}

    [[nodiscard]] IR::Inst* User() const noexcept {
        return user;
    }
    [[nodiscard]] u32 Operand() const noexcept;

private:
    friend class Inst;

    IR::Inst* user;
};

/// One argument of an instruction: its value and the node of the use it records.
struct ArgSlot : Use {
    ArgSlot() noexcept = default;
    explicit ArgSlot(const Value& value_) noexcept : value{value_} {}

    Value value;
};

using UseList = boost::intrusive::list<Use, boost::intrusive::constant_time_size<false>>;

using InstListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

namespace Detail {

constexpr bool OpcodeHasSideEffects(Opcode op) {
    const u32 index = static_cast<u32>(op);
    const auto in = [index](Opcode first, Opcode last) {
        return index >= static_cast<u32>(first) && index <= static_cast<u32>(last);
    };
    return in(Opcode::ConditionRef, Opcode::DebugPrint) ||
           in(Opcode::Barrier, Opcode::EmitPrimitive) ||
           in(Opcode::WriteSharedU16, Opcode::SharedAtomicCmpSwap64) ||
           in(Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
           in(Opcode::ImageWrite, Opcode::ImageAtomicCmpSwap32) || op == Opcode::SetAttribute ||
           op == Opcode::SetPatch || op == Opcode::SetTcsGenericAttribute;
}

/// Whether each opcode has side effects (read by every dead-code walk, so kept inline).
inline constexpr std::array<bool, NumOpcodes> SIDE_EFFECTS = [] {
    std::array<bool, NumOpcodes> table{};
    for (size_t index = 0; index < NumOpcodes; ++index) {
        table[index] = OpcodeHasSideEffects(static_cast<Opcode>(index));
    }
    return table;
}();

} // namespace Detail

/// One IR instruction. The argument slots live outside it, as many as the opcode takes (a phi:
/// room for its operands, grown as they are added), in the slot storage of the instruction pool,
/// or on the heap for an instruction made without a pool.
class Inst : public InstListHook {
public:
    explicit Inst(IR::Opcode op_, u32 flags_, Common::BumpArena* slot_arena = nullptr) noexcept;
    /// An instruction (not a phi) with its arguments, as many as the opcode takes.
    explicit Inst(IR::Opcode op_, u32 flags_, Common::BumpArena* slot_arena,
                  std::initializer_list<Value> values);
    explicit Inst(const Inst& base, Common::BumpArena* slot_arena = nullptr);
    ~Inst();

    Inst& operator=(const Inst&) = delete;
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    [[nodiscard]] bool HasUses() const noexcept {
        return !uses.empty();
    }
    /// The number of uses (counts the list).
    [[nodiscard]] size_t UseCount() const noexcept {
        return uses.size();
    }
    [[nodiscard]] const UseList& Uses() const noexcept {
        return uses;
    }

    /// True for the opcodes that must never be removed even when unused.
    [[nodiscard]] bool MayHaveSideEffects() const noexcept;

    [[nodiscard]] bool AreAllArgsImmediates() const;

    [[nodiscard]] IR::Opcode GetOpcode() const noexcept {
        return op;
    }

    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] size_t NumArgs() const {
        return op == IR::Opcode::Phi ? num_phi_args : NumArgsOf(op);
    }

    /// Argument `index`; empty past the slots the instruction has.
    [[nodiscard]] IR::Value Arg(size_t index) const noexcept {
        return index < SlotCount() ? slots[index].value : Value{};
    }

    void SetArg(size_t index, Value value);
    /// Sets the arguments of a new instruction whose slots were never set (not for phis).
    void InitArgs(std::initializer_list<Value> values);

    /// All arguments (of a phi: the values).
    [[nodiscard]] boost::container::small_vector<Value, 6> Args() const;

    void Invalidate();
    void ClearArgs();

    void ReplaceUsesWith(Value replacement, bool preserve = false);
    void ReplaceUsesWithAndRemove(Value replacement) {
        ReplaceUsesWith(replacement, false);
    }

    void ReplaceOpcode(IR::Opcode opcode);

    [[nodiscard]] IR::Block* PhiBlock(size_t index) const;
    void AddPhiOperand(IR::Block* predecessor, const Value& value);

    /// Records that this instruction uses `used` at argument `operand`.
    void Use(IR::Inst* used, u32 operand);
    /// Removes every use {this, operand} from `used`.
    void UndoUse(IR::Inst* used, u32 operand);

    template <typename FlagsType>
    requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
        [[nodiscard]] FlagsType Flags() const noexcept {
        FlagsType ret;
        std::memcpy(reinterpret_cast<char*>(&ret), &flags, sizeof(ret));
        return ret;
    }

    template <typename FlagsType>
    requires(sizeof(FlagsType) <= sizeof(u64) &&
             std::is_trivially_copyable_v<FlagsType>) void SetFlags(FlagsType value) noexcept {
        std::memcpy(&flags, &value, sizeof(value));
    }

    [[nodiscard]] u64 RawFlags() const noexcept {
        return flags;
    }
    void SetRawFlags(u64 value) noexcept {
        flags = value;
    }

    void SetParent(IR::Block* block) noexcept {
        parent = block;
    }
    [[nodiscard]] IR::Block* GetParent() const {
        ASSERT(parent != nullptr);
        return parent;
    }
    [[nodiscard]] IR::Block* TryParent() const noexcept {
        return parent;
    }

    [[nodiscard]] const RegTag& GetRegTag() const noexcept {
        return reg_tag;
    }
    void SetRegTag(const RegTag& tag) noexcept {
        reg_tag = tag;
    }

    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 def) noexcept {
        definition = def;
    }

    /// A mark value that no earlier call returned (never 0), for a pass to tell its own marks
    /// from those left by others.
    [[nodiscard]] static u32 NewMark() noexcept;

    /// Scratch mark of the pass running over the program (e.g. liveness); 0 when new.
    [[nodiscard]] u32 Mark() const noexcept {
        return mark;
    }
    void SetMark(u32 value) noexcept {
        mark = value;
    }

    [[nodiscard]] u32 Scc() const noexcept {
        return scc;
    }
    void SetScc(u32 value) noexcept {
        scc = value;
    }

private:
    friend struct IR::Use;

    /// Storage for `count` slots (all empty), for a phi followed by its predecessor blocks.
    [[nodiscard]] ArgSlot* NewSlots(u32 count, bool with_blocks, Common::BumpArena* arena);
    /// The same storage, its slots not yet constructed.
    [[nodiscard]] static void* SlotMemory(u32 count, bool with_blocks, Common::BumpArena* arena);
    /// Moves the slots to storage for `count` slots, relinking the uses they record.
    void GrowSlots(u32 count);
    void FreeHeapSlots() noexcept;

    static constexpr u32 SlotWordPooled = 1;
    static constexpr u32 SlotWordOnHeap = 2;
    static constexpr u32 SlotWordCountShift = 2;

    [[nodiscard]] u32 SlotCount() const noexcept {
        return slot_word >> SlotWordCountShift;
    }
    [[nodiscard]] bool Pooled() const noexcept {
        return (slot_word & SlotWordPooled) != 0;
    }
    /// Takes `storage` of `count` slots from `arena` (null: the heap).
    void SetSlots(ArgSlot* storage, u32 count, const Common::BumpArena* arena) noexcept {
        slots = storage;
        slot_word = (count << SlotWordCountShift) | (arena == nullptr ? SlotWordOnHeap : 0) |
                    (slot_word & SlotWordPooled);
    }
    [[nodiscard]] IR::Block** PhiBlocks() const noexcept {
        return reinterpret_cast<IR::Block**>(slots + SlotCount());
    }

    // The list links, the opcode and the slot pointer come first: what most walks read.
    IR::Opcode op{};
    /// The operands of a phi (its slots hold room for more).
    u32 num_phi_args{};
    ArgSlot* slots{};
    /// The number of slots, above two bits: whether this instruction was made by a pool (its
    /// slot storage then always comes from the pool, never from the heap), and whether the
    /// slots are on the heap (freed with the instruction). Written as one word.
    u32 slot_word{};
    u32 mark{};
    u64 flags{};
    IR::Block* parent{};
    UseList uses;
    u32 scc{};
    u32 definition{};
    RegTag reg_tag{};
};
static_assert(sizeof(Inst) <= 96);

inline bool Inst::MayHaveSideEffects() const noexcept {
    return Detail::SIDE_EFFECTS[static_cast<size_t>(op)];
}

inline IR::Type Inst::Type() const {
    if (op == Opcode::GetVirtualRegister) {
        return slots[0].value.VirtualReg().type;
    }
    if (op == Opcode::Phi) {
        return static_cast<IR::Type>(static_cast<u32>(flags));
    }
    return TypeOf(op);
}

inline IR::Type Value::Type() const noexcept {
    if (type == Type::Opaque) {
        return inst->Type();
    }
    return type;
}

inline u32 Use::Operand() const noexcept {
    return static_cast<u32>(static_cast<const ArgSlot*>(this) - User()->slots);
}

/// The instructions of one translation and the storage of their argument slots. Everything
/// stays until ReleaseContents().
class InstPool : public Common::ObjectPool<Inst> {
public:
    explicit InstPool(size_t chunk_size = 8192) : Common::ObjectPool<Inst>{chunk_size} {}

    [[nodiscard]] Common::BumpArena& SlotArena() noexcept {
        return slot_arena;
    }

    /// Records that an instruction here has (or had) opcode `op`.
    void NoteOpcode(Opcode op) noexcept {
        opcodes_made.set(static_cast<size_t>(op));
    }
    /// False when no instruction made here since the last release ever had opcode `op`.
    [[nodiscard]] bool MayHave(Opcode op) const noexcept {
        return opcodes_made.test(static_cast<size_t>(op));
    }

    /// Drops every instruction and slot. Instructions of a pool own nothing outside it, so
    /// they are not destroyed one by one (that would touch each of them once more).
    void ReleaseContents() {
        Common::ObjectPool<Inst>::ForgetContents();
        slot_arena.ReleaseContents();
        opcodes_made.reset();
    }

private:
    Common::BumpArena slot_arena;
    std::bitset<NumOpcodes> opcodes_made;
};

} // namespace Shader::IR
