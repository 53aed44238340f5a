/*
 * Checks what the constant propagation pass folds, simplifies and leaves alone in one-block
 * programs. Fold builds a block through a caller's lambda and exports the result as a float
 * attribute so it stays in use. It then runs the pass, checks SSA form, and peels the export's
 * bitcast and a U1's select back off to return the value the pass left behind. Table tests compare
 * that value with immediates. Other tests record instructions through FoldWith, whose Folds live
 * until program exit so the pointers stay valid, and inspect their operands after the pass.
 */
#include <bit>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "ir_verify.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"

namespace {

using namespace Shader::IR;
using Shader::Optimization::ConstantPropagationPass;

/// One block; `build` emits the instructions and returns the value under test, which is then
/// exported so that it stays in use. After the pass the export's operand is the folded value.
struct Fold {
    // Pools own the block and its instructions, so every Inst* taken from a Fold is valid only
    // while the Fold lives. info is declared before program because program is built from it and
    // members are initialised in declaration order.
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Block* block;
    // Set by Run to the SetAttribute that exports the result; its operand 1 is where the folded
    // value ends up.
    Inst* exported{};

    // Allocates a fresh block, makes it the program's only block, runs the pass, and returns the
    // exported operand translated back to the type build produced. For a U64 only the low word is
    // exported, so the result is that word, not the 64-bit value.
    Value Run(const std::function<Value(IREmitter&)>& build) {
        block = pools.block_pool.Create(pools.inst_pool);
        program.blocks = {block};
        program.post_order_blocks = {block};
        IREmitter ir{*block};
        const Value value = build(ir);
        const Type type = value.Type();
        // A U1 keeps its type through a select (the select is not folded when its condition is
        // an instruction).
        Value exported_value = value;
        // SetAttribute takes an F32, so a U1 is first widened to 1 or 0 and a U64 is cut to its
        // low word; every non-F32 value then goes through a bitcast.
        if (type == Type::U1) {
            exported_value = ir.Select(U1{value}, ir.Imm32(1u), ir.Imm32(0u));
        } else if (type == Type::U64) {
            exported_value = ir.CompositeExtract(ir.UnpackUint2x32(U64{value}), 0);
        }
        if (type == Type::F32) {
            ir.SetAttribute(Attribute::Param0, F32{exported_value}, 0);
        } else {
            ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{exported_value}), 0);
        }
        // The store was the last instruction emitted, so back() is that store.
        exported = &block->back();
        ConstantPropagationPass(program.post_order_blocks);
        EXPECT_EQ(Kv8Test::VerifyProgram(program, {.ssa = true, .edges_match_syntax = false}), "");
        Value bits = exported->Arg(1);
        // If the pass kept the export's bitcast, look through it to the integer operand.
        if (type != Type::F32 && !bits.IsImmediate() &&
            bits.Inst()->GetOpcode() == Opcode::BitCastF32U32) {
            bits = bits.Inst()->Arg(0);
        }
        // Example: a U1 true becomes Select(true, 1, 0), which folds to 1, and the bitcast folds
        // to a float whose bits are 1, so raw is 1 and the result is Value{true}.
        if (bits.IsImmediate() && bits.Kind() == Type::F32 && type != Type::F32) {
            // The export's cast (and the select of a U1) folded too.
            const u32 raw = std::bit_cast<u32>(bits.F32());
            bits = type == Type::U1 ? Value{raw != 0} : Value{raw};
        }
        // When the select survived, its condition operand is the U1 the pass produced, such as the
        // unchanged front-face read in the logic tests.
        if (type == Type::U1 && !bits.IsImmediate() &&
            bits.Inst()->GetOpcode() == Opcode::SelectU32) {
            return bits.Inst()->Arg(0);
        }
        return bits;
    }
};

// Shorthand for a U32 immediate, used for expected values.
Value Imm(u32 v) {
    return Value{v};
}

// Every operand is an immediate, so each row must fold to a single immediate equal to expected.
TEST(ConstantPropagation, AllImmediateFolds) {
    struct Row {
        const char* name;
        std::function<Value(IREmitter&)> build;
        Value expected;
    };
    // Worked rows: 33 mod 32 is 1, and 1 shifted left by 1 is 2. ConvertUToF of 0xFFFFFFFF expects
    // 4294967296 because the nearest float to 4294967295 is 2^32.
    const std::vector<Row> rows = {
        {"shl by 33 uses 33 mod 32",
         [](IREmitter& ir) { return ir.ShiftLeftLogical(ir.Imm32(1u), ir.Imm32(33u)); }, Imm(2)},
        {"sar of the sign bit",
         [](IREmitter& ir) {
             // Shifting 0x80000000 arithmetically by 31 copies the sign bit into every position,
             // which gives all ones.
             return ir.ShiftRightArithmetic(ir.Imm32(0x80000000u), ir.Imm32(31u));
         },
         Imm(0xFFFFFFFFu)},
        {"fneg of +0", [](IREmitter& ir) { return ir.FPNeg(ir.Imm32(0.0f)); },
         Value{std::bit_cast<f32>(0x80000000u)}},
        {"u32 max to float",
         [](IREmitter& ir) { return ir.ConvertUToF(32, 32, ir.Imm32(0xFFFFFFFFu)); },
         Value{4294967296.0f}},
        {"popcount of all 64 bits", [](IREmitter& ir) { return ir.BitCount(ir.Imm64(~u64{0})); },
         Imm(64)},
        {"bit reverse of 1", [](IREmitter& ir) { return ir.BitReverse(ir.Imm32(1u)); },
         Imm(0x80000000u)},
        {"ubfe of the whole word",
         [](IREmitter& ir) {
             // Offset 0 with count 32 extracts the whole word, so the input comes back unchanged.
             // In the next row, an unsigned extract with count 0 gives 0.
             return ir.BitFieldExtract(ir.Imm32(0x12345678u), ir.Imm32(0u), ir.Imm32(32u));
         },
         Imm(0x12345678u)},
        {"ubfe of nothing",
         [](IREmitter& ir) {
             return ir.BitFieldExtract(ir.Imm32(0x12345678u), ir.Imm32(4u), ir.Imm32(0u));
         },
         Imm(0)},
        {"sbfe sign extends",
         [](IREmitter& ir) {
             // Bits 4 to 7 of 0xF0 are 1111. The field's top bit is set, so a signed extract fills
             // the upper bits and yields all ones.
             return ir.BitFieldExtract(ir.Imm32(0xF0u), ir.Imm32(4u), ir.Imm32(4u), true);
         },
         Imm(0xFFFFFFFFu)},
        {"bfi uses the low count bits",
         [](IREmitter& ir) {
             // Only the low 4 bits of 0xFF, which are 0xF, are inserted at bit 8, giving 0xF00.
             // The next row inserts zero there into all ones, giving 0xFFFFF0FF.
             return ir.BitFieldInsert(ir.Imm32(0u), ir.Imm32(0xFFu), ir.Imm32(8u), ir.Imm32(4u));
         },
         Imm(0xF00u)},
        {"bfi clears the field",
         [](IREmitter& ir) {
             return ir.BitFieldInsert(ir.Imm32(~0u), ir.Imm32(0u), ir.Imm32(8u), ir.Imm32(4u));
         },
         Imm(0xFFFFF0FFu)},
        {"signed compare",
         [](IREmitter& ir) { return ir.ILessThan(ir.Imm32(~0u), ir.Imm32(0u), true); },
         Value{true}},
        {"unsigned compare",
         [](IREmitter& ir) { return ir.ILessThan(ir.Imm32(~0u), ir.Imm32(0u), false); },
         Value{false}},
        {"umod", [](IREmitter& ir) { return ir.IMod(ir.Imm32(17u), ir.Imm32(5u), false); }, Imm(2)},
    };
    // A new Fold per row keeps each row's block, pools and program separate.
    for (const Row& row : rows) {
        Fold f;
        EXPECT_EQ(f.Run(row.build), row.expected) << row.name;
    }
}

// Each case must leave an instruction: a zero divisor (for divide and for mod), an extract of bits
// 30 to 33 that runs past bit 31, and a signed extract of zero bits. It also covers an insert at
// offset 32 and a 64-bit insert of 64 bits at offset 1 that runs past bit 63. By contrast, the
// unsigned zero-count extract in the table above does fold to 0.
TEST(ConstantPropagation, DivisionByZeroAndBadBitFieldsStayForRunTime) {
    const std::function<Value(IREmitter&)> cases[] = {
        [](IREmitter& ir) { return ir.IDiv(ir.Imm32(7u), ir.Imm32(0u), false); },
        [](IREmitter& ir) { return ir.IMod(ir.Imm32(7u), ir.Imm32(0u), false); },
        [](IREmitter& ir) { return ir.BitFieldExtract(ir.Imm32(7u), ir.Imm32(30u), ir.Imm32(4u)); },
        [](IREmitter& ir) {
            return ir.BitFieldExtract(ir.Imm32(7u), ir.Imm32(3u), ir.Imm32(0u), true);
        },
        [](IREmitter& ir) {
            return ir.BitFieldInsert(ir.Imm32(7u), ir.Imm32(1u), ir.Imm32(32u), ir.Imm32(1u));
        },
        [](IREmitter& ir) {
            return ir.BitFieldInsert(ir.Imm64(u64{7}), ir.Imm64(u64{1}), ir.Imm32(1u),
                                     ir.Imm32(64u));
        },
    };
    for (const auto& build : cases) {
        Fold f;
        const Value result = f.Run(build);
        // Reported, not folded and not a stop: the instruction remains.
        ASSERT_FALSE(result.IsImmediate());
    }
}

/// Runs `build` through a fresh Fold and returns (result, the instruction `build` recorded).
/// The Fold stays alive for the whole test program, so the instructions can be inspected.
std::pair<Value, Inst*> FoldWith(const std::function<Value(IREmitter&, Inst*&)>& build) {
    // A deque's emplace_back never relocates existing elements, so earlier Folds and the
    // instructions in their pools stay at the same addresses. The static keeps them until program
    // exit.
    static std::deque<Fold> folds;
    Fold& f = folds.emplace_back();
    Inst* recorded = nullptr;
    // build records an instruction through the reference to recorded, which is returned beside the
    // result.
    const Value result = f.Run([&](IREmitter& ir) { return build(ir, recorded); });
    return {result, recorded};
}

// Each block checks one rewrite: a left immediate moves right, adding 0 disappears, chained
// immediates combine, a wrapping sum cancels, multiplying by 0 becomes 0, and a left multiplier
// moves right.
TEST(ConstantPropagation, AdditionAndMultiplicationReassociate) {
    {
        const auto [result, add] = FoldWith([](IREmitter& ir, Inst*& rec) {
            const Value r = ir.IAdd(ir.Imm32(3u), ir.GetUserData(ScalarReg{0}));
            rec = r.Inst();
            return r;
        });
        EXPECT_EQ(result, Value{add});
        EXPECT_EQ(add->Arg(1), Imm(3)); // the immediate moves right
        EXPECT_EQ(add->Arg(0).Inst()->GetOpcode(), Opcode::GetUserData);
    }
    {
        const auto [result, x] = FoldWith([](IREmitter& ir, Inst*& rec) {
            const U32 v = ir.GetUserData(ScalarReg{0});
            rec = v.Inst();
            return ir.IAdd(ir.Imm32(0u), v);
        });
        EXPECT_EQ(result, Value{x});
    }
    {
        Inst* inner = nullptr;
        const auto [result, outer] = FoldWith([&](IREmitter& ir, Inst*& rec) {
            const U32 x = ir.GetUserData(ScalarReg{0});
            const U32 a{ir.IAdd(x, ir.Imm32(3u))};
            inner = a.Inst();
            const Value b = ir.IAdd(a, ir.Imm32(5u));
            rec = b.Inst();
            // Because a is also exported, the outer add is rewritten to x + 8 instead of dropping
            // the inner add, which stays an IAdd32 on x.
            ir.SetAttribute(Attribute::Param1, ir.BitCast<F32, U32>(a), 0); // keeps a alive
            return b;
        });
        EXPECT_EQ(outer->Arg(1), Imm(8));
        EXPECT_EQ(outer->Arg(0), inner->Arg(0));
        EXPECT_EQ(inner->GetOpcode(), Opcode::IAdd32);
    }
    {
        const auto [result, x] = FoldWith([](IREmitter& ir, Inst*& rec) {
            const U32 v = ir.GetUserData(ScalarReg{0});
            rec = v.Inst();
            // 0xFFFFFFFD + 3 wraps to 0 in 32 bits, so the two adds collapse to x itself.
            return ir.IAdd(U32{ir.IAdd(v, ir.Imm32(0xFFFFFFFDu))}, ir.Imm32(3u));
        });
        EXPECT_EQ(result, Value{x});
    }
    {
        const auto [result, unused] = FoldWith([](IREmitter& ir, Inst*&) {
            return ir.IMul(ir.GetUserData(ScalarReg{0}), ir.Imm32(0u));
        });
        EXPECT_EQ(result, Imm(0));
    }
    {
        const auto [result, mul] = FoldWith([](IREmitter& ir, Inst*& rec) {
            const Value r = ir.IMul(ir.Imm32(2u), ir.GetUserData(ScalarReg{0}));
            rec = r.Inst();
            return r;
        });
        EXPECT_EQ(mul->GetOpcode(), Opcode::IMul32);
        EXPECT_EQ(mul->Arg(1), Imm(2));
    }
}

TEST(ConstantPropagation, LogicSelectsAndInversePairs) {
    // A front-face read is a U1 the pass cannot know, so only identities can remove the operations
    // around it.
    const auto cond = [](IREmitter& ir, Inst*& rec) {
        const U1 value = ir.GetAttributeU1(Attribute::IsFrontFace);
        rec = value.Inst();
        return value;
    };
    {
        const auto [r, c] = FoldWith([&](IREmitter& ir, Inst*& rec) {
            // And with false is false whatever cond is. The following blocks check or with false,
            // double not, a select of true and false, and a select on a constant condition, each
            // of which reduces to one operand.
            return ir.LogicalAnd(cond(ir, rec), ir.Imm1(false));
        });
        EXPECT_EQ(r, Value{false});
    }
    {
        const auto [r, c] = FoldWith(
            [&](IREmitter& ir, Inst*& rec) { return ir.LogicalOr(ir.Imm1(false), cond(ir, rec)); });
        EXPECT_EQ(r, Value{c});
    }
    {
        const auto [r, c] = FoldWith(
            [&](IREmitter& ir, Inst*& rec) { return ir.LogicalNot(ir.LogicalNot(cond(ir, rec))); });
        EXPECT_EQ(r, Value{c});
    }
    {
        const auto [r, c] = FoldWith([&](IREmitter& ir, Inst*& rec) {
            return ir.Select(cond(ir, rec), ir.Imm1(true), ir.Imm1(false));
        });
        EXPECT_EQ(r, Value{c});
    }
    {
        const auto [r, x] = FoldWith([](IREmitter& ir, Inst*& rec) {
            const U32 v = ir.GetUserData(ScalarReg{1});
            rec = v.Inst();
            return ir.Select(ir.Imm1(true), v, ir.Imm32(9u));
        });
        EXPECT_EQ(r, Value{x});
    }
    {
        // InverseBallot(Ballot(c)) reduces to c. An all-ones mask gives true, while a mask with
        // only bit 0 set depends on the lane and stays an instruction.
        const auto [r, c] = FoldWith(
            [&](IREmitter& ir, Inst*& rec) { return ir.InverseBallot(ir.Ballot(cond(ir, rec))); });
        EXPECT_EQ(r, Value{c});
    }
    {
        const auto [r, unused] =
            FoldWith([](IREmitter& ir, Inst*&) { return ir.InverseBallot(ir.Imm64(~u64{0})); });
        EXPECT_EQ(r, Value{true});
    }
    {
        const auto [r, unused] =
            FoldWith([](IREmitter& ir, Inst*&) { return ir.InverseBallot(ir.Imm64(u64{1})); });
        EXPECT_FALSE(r.IsImmediate());
    }
}

TEST(ConstantPropagation, CompositesAndUnpacking) {
    // Builds a four-word vector of user data, replaces element 2 with e, and extracts index. The
    // pass must see through the insert and the construct, giving b for index 1 and e for index 2.
    const auto chain = [](IREmitter& ir, Inst*& b, Inst*& e, size_t index) {
        const U32 a = ir.GetUserData(ScalarReg{0});
        const U32 bv = ir.GetUserData(ScalarReg{1});
        const U32 ev = ir.GetUserData(ScalarReg{4});
        b = bv.Inst();
        e = ev.Inst();
        const Value v = ir.CompositeConstruct(a, bv, ir.GetUserData(ScalarReg{2}),
                                              ir.GetUserData(ScalarReg{3}));
        return ir.CompositeExtract(ir.CompositeInsert(v, ev, 2), index);
    };
    {
        Inst* e = nullptr;
        const auto [r, b] =
            FoldWith([&](IREmitter& ir, Inst*& rec) { return chain(ir, rec, e, 1); });
        EXPECT_EQ(r, Value{b});
    }
    {
        Inst* b = nullptr;
        const auto [r, e] =
            FoldWith([&](IREmitter& ir, Inst*& rec) { return chain(ir, b, rec, 2); });
        EXPECT_EQ(r, Value{e});
    }

    // A construct of the in-order extracts of one vector is that vector; other orders stay.
    {
        // Built by hand because both stores must be inspected, and Fold exports only a single
        // value.
        Shader::Pools pools;
        Shader::Info info;
        Program program{info};
        Block* block = pools.block_pool.Create(pools.inst_pool);
        program.post_order_blocks = {block};
        IREmitter ir{*block};
        const Value handle = ir.Imm32(0u);
        const Value v = ir.LoadBufferU32(3, handle, ir.Imm32(0u), {});
        const Value in_order = ir.CompositeConstruct(
            ir.CompositeExtract(v, 0), ir.CompositeExtract(v, 1), ir.CompositeExtract(v, 2));
        const Value swapped = ir.CompositeConstruct(
            ir.CompositeExtract(v, 1), ir.CompositeExtract(v, 0), ir.CompositeExtract(v, 2));
        ir.StoreBufferU32(3, handle, ir.Imm32(4u), in_order, {});
        ir.StoreBufferU32(3, handle, ir.Imm32(8u), swapped, {});
        // The in-order store is second from the end, just before the swapped store.
        Inst& store_in_order = *std::prev(block->end(), 2);
        Inst& store_swapped = block->back();
        ConstantPropagationPass(program.post_order_blocks);
        EXPECT_EQ(store_in_order.Arg(2), v);
        EXPECT_EQ(store_swapped.Arg(2), swapped);
    }

    {
        const auto [r, unused] = FoldWith([](IREmitter& ir, Inst*&) {
            // The low word of the immediate is 1 and the high word is 2, so element 1 is 2.
            return ir.CompositeExtract(ir.UnpackUint2x32(ir.Imm64(u64{0x0000000200000001})), 1);
        });
        EXPECT_EQ(r, Imm(2)); // the new construct is folded by the extract after it
    }
    {
        const auto [r, word] = FoldWith([](IREmitter& ir, Inst*& rec) {
            const U32 w = ir.GetUserData(ScalarReg{0});
            rec = w.Inst();
            // A round trip through an F32 bitcast cancels back to the original word.
            return ir.BitCast<U32, F32>(ir.BitCast<F32, U32>(w));
        });
        EXPECT_EQ(r, Value{word});
    }
}

// A discard with a true condition stays. One with a false condition is turned into a Void
// instruction in place, so the block still holds two instructions.
TEST(ConstantPropagation, ConditionalDiscard) {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Block* block = pools.block_pool.Create(pools.inst_pool);
    program.post_order_blocks = {block};
    IREmitter ir{*block};
    ir.Discard(ir.Imm1(true));
    ir.Discard(ir.Imm1(false));
    ConstantPropagationPass(program.post_order_blocks);
    auto it = block->begin();
    EXPECT_EQ(it->GetOpcode(), Opcode::Discard);
    EXPECT_EQ((++it)->GetOpcode(), Opcode::Void);
}

} // namespace
