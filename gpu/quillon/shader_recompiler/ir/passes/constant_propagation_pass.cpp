// Folds instructions with known arguments and removes instruction pairs that undo each other.
// One walk in reverse post order, no work list; folded instructions stay as Void for dead code
// elimination.

#include <bit>
#include <optional>

#include "common/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

// ---- reading immediates -----------------------------------------------------------------------

template <typename T>
T Arg(const Value& value) {
    // Reads an immediate as T; the signed types reinterpret the unsigned bits, so a U32 of
    // 0xFFFFFFFF reads as s32 -1.
    if constexpr (std::is_same_v<T, bool>) {
        return value.U1();
    } else if constexpr (std::is_same_v<T, u32>) {
        return value.U32();
    } else if constexpr (std::is_same_v<T, s32>) {
        return static_cast<s32>(value.U32());
    } else if constexpr (std::is_same_v<T, f32>) {
        return value.F32();
    } else if constexpr (std::is_same_v<T, u64>) {
        return value.U64();
    } else if constexpr (std::is_same_v<T, s64>) {
        return static_cast<s64>(value.U64());
    }
}

u32 Mask32(u32 count) {
    // Sets the low `count` bits, e.g. 5 gives 0x1F; 32 or more gives all ones, because shifting 1u
    // by 32 would be undefined in C++.
    return count >= 32 ? ~0u : ((1u << count) - 1);
}
u64 Mask64(u32 count) {
    return count >= 64 ? ~u64{0} : ((u64{1} << count) - 1);
}

bool IsImmediate(const Value& value) {
    return value.IsImmediate();
}

// ---- rules ------------------------------------------------------------------------------------

template <typename Func>
bool FoldWhenAllImmediates(Inst& inst, Func&& func) {
    // Rules here read their arguments as immediates without checking, so any instruction argument
    // stops the fold.
    if (!inst.AreAllArgsImmediates()) {
        return false;
    }
    const std::optional<Value> result = func(inst);
    // A nullopt means the rule declined, e.g. on division by zero; the instruction keeps its uses
    // and false is returned.
    if (!result) {
        return false;
    }
    inst.ReplaceUsesWith(*result);
    return true;
}

// Folds a commutative operation whose operands are T: two immediates become one; otherwise the
// immediate moves to the right, and a same-opcode inner instruction with an immediate on its right
// is merged into it.
template <typename T, typename Func>
bool FoldCommutative(Inst& inst, Func&& func) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    const bool is_lhs_imm = IsImmediate(lhs);
    const bool is_rhs_imm = IsImmediate(rhs);
    // Returning false tells the caller the instruction is already replaced by a constant, so it
    // skips its identity checks.
    if (is_lhs_imm && is_rhs_imm) {
        inst.ReplaceUsesWith(Value{func(Arg<T>(lhs), Arg<T>(rhs))});
        return false;
    }
    if (is_lhs_imm && !is_rhs_imm) {
        Inst* const rhs_inst = rhs.Inst();
        // Reassociates, e.g. IAdd32(3, IAdd32(x, 4)) becomes IAdd32(x, 7); the inner instruction
        // is only looked at through its right argument, so it must already carry its immediate
        // there.
        if (rhs_inst->GetOpcode() == inst.GetOpcode() && IsImmediate(rhs_inst->Arg(1))) {
            const Value inner = rhs_inst->Arg(0);
            const Value combined{func(Arg<T>(lhs), Arg<T>(rhs_inst->Arg(1)))};
            inst.SetArg(0, inner);
            inst.SetArg(1, combined);
        } else {
            // Keep the immediate on the right.
            inst.SetArg(0, rhs);
            // With the immediate always at argument 1, the callers and the inner-instruction
            // checks only need to look at one side.
            inst.SetArg(1, lhs);
        }
    }
    if (!is_lhs_imm && is_rhs_imm) {
        Inst* const lhs_inst = lhs.Inst();
        // The mirrored case: IAdd32(IAdd32(x, 4), 3) becomes IAdd32(x, 7); the inner instruction
        // stays for any other users it has.
        if (lhs_inst->GetOpcode() == inst.GetOpcode() && IsImmediate(lhs_inst->Arg(1))) {
            const Value inner = lhs_inst->Arg(0);
            const Value combined{func(Arg<T>(rhs), Arg<T>(lhs_inst->Arg(1)))};
            inst.SetArg(0, inner);
            inst.SetArg(1, combined);
        }
    }
    // True means the instruction still exists, with its immediate (if any) as argument 1.
    return true;
}

template <typename T>
void FoldAdd(Block& block, Inst& inst) {
    (void)block;
    if (!FoldCommutative<T>(inst, [](T a, T b) { return static_cast<T>(a + b); })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    // x + 0 becomes x; because FoldCommutative has already moved the immediate right, 0 + x is
    // caught too.
    if (rhs.IsImmediate() && Arg<T>(rhs) == 0) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

template <typename T>
void FoldMul(Block& block, Inst& inst) {
    (void)block;
    if (!FoldCommutative<T>(inst, [](T a, T b) { return static_cast<T>(a * b); })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate()) {
        // x * 1 becomes x and x * 0 becomes a typed zero, whatever x is.
        if (Arg<T>(rhs) == 1) {
            inst.ReplaceUsesWith(inst.Arg(0));
        } else if (Arg<T>(rhs) == 0) {
            inst.ReplaceUsesWith(Value{T{0}});
        }
    }
}

void FoldLogicalAnd(Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a && b; })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate()) {
        // x && true is x; x && false is false regardless of x.
        if (rhs.U1()) {
            inst.ReplaceUsesWith(inst.Arg(0));
        } else {
            inst.ReplaceUsesWith(Value{false});
        }
    }
}

void FoldLogicalOr(Inst& inst) {
    if (!FoldCommutative<bool>(inst, [](bool a, bool b) { return a || b; })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (rhs.IsImmediate()) {
        // x || true is true regardless of x; x || false is x.
        if (rhs.U1()) {
            inst.ReplaceUsesWith(Value{true});
        } else {
            inst.ReplaceUsesWith(inst.Arg(0));
        }
    }
}

void FoldLogicalNot(Inst& inst) {
    const U1 value{inst.Arg(0)};
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
        return;
    }
    Inst* const arg = value.Inst();
    // Double negation: LogicalNot(LogicalNot(y)) is y.
    if (arg->GetOpcode() == Opcode::LogicalNot) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (cond.IsImmediate()) {
        // A constant condition picks one operand outright; the other is then unused.
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    if (inst.GetOpcode() == Opcode::SelectU1) {
        const Value t = inst.Arg(1);
        const Value f = inst.Arg(2);
        // SelectU1(c, true, false) is c itself; other constant pairs are left as they are.
        if (t.IsImmediate() && f.IsImmediate() && t.U1() && !f.U1()) {
            inst.ReplaceUsesWith(cond);
        }
    }
}

template <Opcode reverse, typename Dest, typename Source>
void FoldBitCast(Inst& inst) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // A constant is reinterpreted bit for bit, e.g. f32 1.0 becomes u32 0x3F800000.
        inst.ReplaceUsesWith(Value{std::bit_cast<Dest>(Arg<Source>(value))});
        return;
    }
    Inst* const arg = value.Inst();
    // A cast of the opposite cast gives back the original value.
    if (arg->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

void FoldInverseFunc(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    // Constants are not evaluated here; only a pair of inverse operations is cancelled.
    if (value.IsImmediate()) {
        return;
    }
    Inst* const arg = value.Inst();
    if (arg->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

// Only cancels a round trip through the opposite conversion; a constant argument is not converted.
void FoldConvert(Inst& inst, Opcode inverse) {
    FoldInverseFunc(inst, inverse);
}

void FoldUnpack32x2(Block& block, Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // The 64-bit constant is taken as raw bits whether it is an F64 or a U64.
        const u64 bits = value.Kind() == Type::F64 ? std::bit_cast<u64>(value.F64()) : value.U64();
        IREmitter ir{block, Block::InstructionList::s_iterator_to(inst)};
        const Value lo = ir.Imm32(static_cast<u32>(bits));
        // E.g. bits 0x0000000100000002 give lo 2 and hi 1.
        const Value hi = ir.Imm32(static_cast<u32>(bits >> 32));
        // The new CompositeConstruct is emitted at the instruction's position in `block`, which is
        // why this rule needs the block.
        inst.ReplaceUsesWith(ir.CompositeConstruct(lo, hi));
        return;
    }
    Inst* const arg = value.Inst();
    if (arg->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

std::optional<Value> FoldCompositeExtractImpl(Value value, Opcode insert, Opcode construct,
                                              u32 index) {
    // Walks back through a chain of inserts until it reaches the component being extracted, a
    // construct, or something it cannot see through.
    for (;;) {
        if (value.IsImmediate()) {
            return std::nullopt;
        }
        Inst* const inst = value.Inst();
        if (inst->GetOpcode() == construct) {
            return inst->Arg(index);
        }
        if (inst->GetOpcode() != insert) {
            return std::nullopt;
        }
        // An insert is read as (composite, value, index); an index that is not constant could hit
        // any component, so the walk stops.
        const Value insert_index = inst->Arg(2);
        if (!insert_index.IsImmediate()) {
            return std::nullopt;
        }
        if (insert_index.U32() == index) {
            return inst->Arg(1);
        }
        // An insert at another index leaves this component unchanged, so the search continues in
        // the composite it inserted into. E.g. extracting 2 from insert(construct(a, b, c), d, 1)
        // gives c.
        value = inst->Arg(0);
    }
}

void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value value = inst.Arg(0);
    const Value index = inst.Arg(1);
    // Without a constant index no component can be chosen.
    if (value.IsImmediate() || !index.IsImmediate()) {
        return;
    }
    if (const auto result = FoldCompositeExtractImpl(value, insert, construct, index.U32())) {
        inst.ReplaceUsesWith(*result);
    }
}

void FoldCompositeConstruct(Inst& inst, Opcode extract) {
    Value source;
    // Each argument must extract component i of one common source, with a constant index.
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        const Value arg = inst.Arg(i);
        if (arg.IsImmediate()) {
            return;
        }
        Inst* const arg_inst = arg.Inst();
        if (arg_inst->GetOpcode() != extract) {
            return;
        }
        const Value index = arg_inst->Arg(1);
        if (!index.IsImmediate() || index.U32() != i) {
            return;
        }
        // The first argument fixes the source that every later one must match.
        if (i == 0) {
            source = arg_inst->Arg(0);
        } else if (arg_inst->Arg(0) != source) {
            return;
        }
    }
    // construct(extract(v, 0), extract(v, 1), ...) rebuilds v unchanged, so v replaces it.
    inst.ReplaceUsesWith(source);
}

void FoldInverseBallot(Inst& inst) {
    const Value value = inst.Arg(0);
    if (value.IsImmediate()) {
        // A ballot mask with every bit set is true for every lane and an empty one false; any
        // other mask differs by lane and is kept.
        if (value.U64() == ~u64{0}) {
            inst.ReplaceUsesWith(Value{true});
        } else if (value.U64() == 0) {
            inst.ReplaceUsesWith(Value{false});
        }
        return;
    }
    Inst* const arg = value.Inst();
    // InverseBallot(Ballot(x)) gives each lane its own x back.
    if (arg->GetOpcode() == Opcode::Ballot) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

void FoldDiscardCond(Inst& inst) {
    const U1 cond{inst.Arg(0)};
    if (!cond.IsImmediate()) {
        return;
    }
    // A true condition becomes a plain Discard with its argument cleared; a false one can never
    // discard, so the instruction is invalidated.
    if (cond.U1()) {
        inst.SetArg(0, Value{});
        inst.ReplaceOpcode(Opcode::Discard);
    } else {
        inst.Invalidate();
    }
}

/// A fold whose result the IR leaves undefined is reported and not made; the instruction keeps
/// computing at run time what the device gives.
std::nullopt_t NotFolded(const Inst& inst, std::string_view why) {
    // Returns nullopt so a rule can decline and log with one return statement.
    LOG_WARNING("Render.Recompiler", "Not folding {}: {}", NameOf(inst.GetOpcode()), why);
    return std::nullopt;
}

template <typename T, typename Func>
auto Fold2(Func&& func) {
    // Reads arguments 0 and 1 as T and wraps the result; for comparisons the result is a bool, so
    // the Value is a U1.
    return [func](Inst& inst) -> std::optional<Value> {
        return Value{func(Arg<T>(inst.Arg(0)), Arg<T>(inst.Arg(1)))};
    };
}

void FoldAllImmediates(Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ISub32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a - b; }));
        return;
    case Opcode::UDiv32:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            const u32 b = i.Arg(1).U32();
            // Division by zero has no defined result to fold, so the instruction is left for the
            // device.
            if (b == 0) {
                return NotFolded(i, "division by zero");
            }
            return Value{i.Arg(0).U32() / b};
        });
        return;
    case Opcode::UMod32:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            const u32 b = i.Arg(1).U32();
            if (b == 0) {
                return NotFolded(i, "modulo by zero");
            }
            return Value{i.Arg(0).U32() % b};
        });
        return;
    case Opcode::ShiftLeftLogical32:
        // The shift count is taken modulo 32, e.g. a shift by 33 shifts by 1; this also keeps the
        // C++ shift in range.
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a << (b % 32); }));
        return;
    case Opcode::ShiftRightLogical32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a >> (b % 32); }));
        return;
    case Opcode::ShiftRightArithmetic32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) {
                                  // Converting to s32 first makes the shift fill with the sign
                                  // bit, e.g. 0x80000000 shifted by 4 gives 0xF8000000.
                                  return static_cast<u32>(static_cast<s32>(a) >> (b % 32));
                              }));
        return;
    case Opcode::UMin32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return std::min(a, b); }));
        return;
    case Opcode::UMax32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return std::max(a, b); }));
        return;
    case Opcode::FPNeg32:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            // Only the sign bit flips, so 0.0 gives -0.0 and a NaN keeps its payload.
            return Value{std::bit_cast<f32>(std::bit_cast<u32>(i.Arg(0).F32()) ^ 0x80000000u)};
        });
        return;
    case Opcode::ConvertF32U32:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            // The conversion rounds to the nearest f32, e.g. 16777217 becomes 16777216.
            return Value{static_cast<f32>(i.Arg(0).U32())};
        });
        return;
    case Opcode::SLessThan32:
        // Signed forms read the same bits as s32: 0xFFFFFFFF < 0 is true here but false in
        // ULessThan32.
        FoldWhenAllImmediates(inst, Fold2<s32>([](s32 a, s32 b) { return a < b; }));
        return;
    case Opcode::SLessThan64:
        FoldWhenAllImmediates(inst, Fold2<s64>([](s64 a, s64 b) { return a < b; }));
        return;
    case Opcode::ULessThan32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a < b; }));
        return;
    case Opcode::ULessThan64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a < b; }));
        return;
    case Opcode::SLessThanEqual32:
        FoldWhenAllImmediates(inst, Fold2<s32>([](s32 a, s32 b) { return a <= b; }));
        return;
    case Opcode::SLessThanEqual64:
        FoldWhenAllImmediates(inst, Fold2<s64>([](s64 a, s64 b) { return a <= b; }));
        return;
    case Opcode::ULessThanEqual32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a <= b; }));
        return;
    case Opcode::ULessThanEqual64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a <= b; }));
        return;
    case Opcode::SGreaterThan32:
        FoldWhenAllImmediates(inst, Fold2<s32>([](s32 a, s32 b) { return a > b; }));
        return;
    case Opcode::SGreaterThan64:
        FoldWhenAllImmediates(inst, Fold2<s64>([](s64 a, s64 b) { return a > b; }));
        return;
    case Opcode::UGreaterThan32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a > b; }));
        return;
    case Opcode::UGreaterThan64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a > b; }));
        return;
    case Opcode::SGreaterThanEqual32:
        FoldWhenAllImmediates(inst, Fold2<s32>([](s32 a, s32 b) { return a >= b; }));
        return;
    case Opcode::SGreaterThanEqual64:
        FoldWhenAllImmediates(inst, Fold2<s64>([](s64 a, s64 b) { return a >= b; }));
        return;
    case Opcode::UGreaterThanEqual32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a >= b; }));
        return;
    case Opcode::UGreaterThanEqual64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a >= b; }));
        return;
    case Opcode::IEqual32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a == b; }));
        return;
    case Opcode::IEqual64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a == b; }));
        return;
    case Opcode::INotEqual32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a != b; }));
        return;
    case Opcode::INotEqual64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a != b; }));
        return;
    case Opcode::BitwiseAnd32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a & b; }));
        return;
    case Opcode::BitwiseOr32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a | b; }));
        return;
    case Opcode::BitwiseXor32:
        FoldWhenAllImmediates(inst, Fold2<u32>([](u32 a, u32 b) { return a ^ b; }));
        return;
    case Opcode::BitwiseAnd64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a & b; }));
        return;
    case Opcode::BitwiseOr64:
        FoldWhenAllImmediates(inst, Fold2<u64>([](u64 a, u64 b) { return a | b; }));
        return;
    case Opcode::BitwiseNot32:
        FoldWhenAllImmediates(
            inst, [](Inst& i) -> std::optional<Value> { return Value{~i.Arg(0).U32()}; });
        return;
    case Opcode::BitReverse32:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            u32 v = i.Arg(0).U32();
            u32 out = 0;
            // Moves bits of v out from the low end into out from the high end over 32 steps, e.g.
            // 1 becomes 0x80000000.
            for (int bit = 0; bit < 32; ++bit) {
                out = (out << 1) | (v & 1);
                v >>= 1;
            }
            return Value{out};
        });
        return;
    case Opcode::BitCount32:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            return Value{static_cast<u32>(std::popcount(i.Arg(0).U32()))};
        });
        return;
    case Opcode::BitCount64:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            // The population count of a 64-bit value is at most 64, so it fits the u32 result.
            return Value{static_cast<u32>(std::popcount(i.Arg(0).U64()))};
        });
        return;
    case Opcode::BitFieldUExtract:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            const u32 base = i.Arg(0).U32();
            const u32 offset = i.Arg(1).U32();
            const u32 count = i.Arg(2).U32();
            // The sum is taken in 64 bits so that, e.g., offset 0xFFFFFFF0 plus count 0x20 cannot
            // wrap and pass the check.
            if (u64{offset} + count > 32) {
                return NotFolded(i, "bit field beyond 32 bits");
            }
            // After the check, offset 32 is only possible with count 0, and the result is 0
            // without shifting by 32. E.g. base 0xABCD, offset 4, count 8 gives 0xBC.
            return Value{offset == 32 ? 0u : (base >> offset) & Mask32(count)};
        });
        return;
    case Opcode::BitFieldSExtract:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            const u32 base = i.Arg(0).U32();
            const u32 offset = i.Arg(1).U32();
            const u32 count = i.Arg(2).U32();
            // A zero count is not folded, since right would be 32 and the shift out of range.
            if (count == 0 || u64{offset} + count > 32) {
                return NotFolded(i, "empty bit field or bit field beyond 32 bits");
            }
            // The left shift puts the top bit of the field at bit 31, and the arithmetic right
            // shift copies it down. E.g. base 0xF0, offset 4, count 4: left 24, right 28, result
            // 0xFFFFFFFF.
            const u32 left = 32 - offset - count;
            const u32 right = 32 - count;
            return Value{static_cast<u32>(static_cast<s32>(base << left) >> right)};
        });
        return;
    case Opcode::BitFieldInsert32:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            const u32 base = i.Arg(0).U32();
            const u32 insert = i.Arg(1).U32();
            const u32 offset = i.Arg(2).U32();
            const u32 count = i.Arg(3).U32();
            // Both values must be below 32; bits of the field that pass bit 31 after shifting by
            // offset are dropped.
            if (offset >= 32 || count >= 32) {
                return NotFolded(i, "bit field offset or count of 32 or more");
            }
            // E.g. base 0, insert 0xF, offset 8, count 4: mask 0xF00 and result 0xF00.
            const u32 mask = Mask32(count) << offset;
            return Value{(base & ~mask) | ((insert & Mask32(count)) << offset)};
        });
        return;
    case Opcode::BitFieldInsert64:
        FoldWhenAllImmediates(inst, [](Inst& i) -> std::optional<Value> {
            const u64 base = i.Arg(0).U64();
            const u64 insert = i.Arg(1).U64();
            // The offset and count are 32-bit arguments even in the 64-bit form.
            const u32 offset = i.Arg(2).U32();
            const u32 count = i.Arg(3).U32();
            if (offset >= 64 || count >= 64) {
                return NotFolded(i, "bit field offset or count of 64 or more");
            }
            const u64 mask = Mask64(count) << offset;
            return Value{(base & ~mask) | ((insert & Mask64(count)) << offset)};
        });
        return;
    default:
        return;
    }
}

// Maps each pack opcode to its unpack and each unpack to its pack, so one rule cancels round trips
// in both directions.
Opcode PackPartner(Opcode op) {
    switch (op) {
#define PAIR(a, b)                                                                                 \
    case Opcode::a:                                                                                \
        return Opcode::b;                                                                          \
    case Opcode::b:                                                                                \
        return Opcode::a;
        PAIR(PackUnorm2x16, UnpackUnorm2x16)
        PAIR(PackSnorm2x16, UnpackSnorm2x16)
        PAIR(PackUint2x16, UnpackUint2x16)
        PAIR(PackSint2x16, UnpackSint2x16)
        PAIR(PackHalf2x16, UnpackHalf2x16)
        PAIR(PackUnorm4x8, UnpackUnorm4x8)
        PAIR(PackSnorm4x8, UnpackSnorm4x8)
        PAIR(PackUint4x8, UnpackUint4x8)
        PAIR(PackSint4x8, UnpackSint4x8)
        PAIR(PackUfloat10_11_11, UnpackUfloat10_11_11)
        PAIR(PackUnorm2_10_10_10, UnpackUnorm2_10_10_10)
        PAIR(PackSnorm2_10_10_10, UnpackSnorm2_10_10_10)
        PAIR(PackUint2_10_10_10, UnpackUint2_10_10_10)
        PAIR(PackSint2_10_10_10, UnpackSint2_10_10_10)
#undef PAIR
    default:
        // Void marks an opcode without a partner.
        return Opcode::Void;
    }
}

} // namespace

void ConstantPropagation(Block& block, Inst& inst) {
    // Opcodes with their own rule return here, so FoldAllImmediates never sees them.
    switch (inst.GetOpcode()) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast<Opcode::BitCastF32U32, u32, f32>(inst);
    case Opcode::BitCastF32U32:
        return FoldBitCast<Opcode::BitCastU32F32, f32, u32>(inst);
    case Opcode::PackUint2x32:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x32);
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackUint2x32);
    case Opcode::PackDouble2x32:
        return FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackDouble2x32);
    case Opcode::ConvertF16F32:
        return FoldConvert(inst, Opcode::ConvertF32F16);
    case Opcode::ConvertF32F16:
        return FoldConvert(inst, Opcode::ConvertF16F32);
    case Opcode::IAdd32:
        return FoldAdd<u32>(block, inst);
    case Opcode::IMul32:
        return FoldMul<u32>(block, inst);
    case Opcode::LogicalAnd:
        return FoldLogicalAnd(inst);
    case Opcode::LogicalOr:
        return FoldLogicalOr(inst);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    default:
        break;
    }
    // Pack and unpack round trips are cancelled; their constants are not evaluated.
    if (const Opcode partner = PackPartner(inst.GetOpcode()); partner != Opcode::Void) {
        return FoldInverseFunc(inst, partner);
    }
    // Every remaining opcode is tried against the constant-only rules; the ones it does not list
    // are left unchanged.
    FoldAllImmediates(inst);
}

void ConstantPropagationPass(BlockList& blocks) {
    // Blocks are taken from the end of the list, and within a block instructions go forward, so a
    // definition earlier in the same block is folded before its users.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        Block& block = **it;
        for (auto inst_it = block.begin(); inst_it != block.end();) {
            Inst& inst = *inst_it;
            // Each instruction is visited once; a rewrite that would only be possible after a
            // later fold is not retried.
            ConstantPropagation(block, inst);
            ++inst_it;
        }
    }
}

} // namespace Shader::Optimization
