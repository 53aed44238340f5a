/*
 * Tests the core shader IR: type names and compatibility, the opcode table's numbers, result types
 * and argument types, which opcodes report side effects, Value hashing and equality, and how
 * instruction use lists follow argument changes, replacement and phi growth. It also covers the
 * assertions that guard these rules, and the object pools and bump arena behind blocks and
 * instructions. Blocks come from Shader::Pools, whose inst_pool supplies the instructions a block
 * appends, so each test keeps its Pools alive while it touches the IR. Death tests expect exit
 * code 23 and the message text the IR prints.
 */
#include <algorithm>
#include <bit>
#include <malloc.h>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/value.h"

namespace {

using namespace Shader::IR;

// Exit code the death tests expect from both failed assertions and unreachable code.
constexpr int kStopCode = 23;

// ---- Types ----------------------------------------------------------------------------------

TEST(IrType, NamesAndCompatibility) {
    EXPECT_EQ(NameOf(Type::Void), "Void");
    // Combined type flags print each set flag joined by '|'.
    EXPECT_EQ(NameOf(Type::U32 | Type::F32), "U32|F32");
    EXPECT_EQ(NameOf(Type::Opaque | Type::StringLiteral), "Opaque|StringLiteral");
    EXPECT_EQ(NameOf(Type::F64x4), "F64x4");
    // Opaque is compatible with any type in either argument order, while two distinct concrete
    // types such as U32 and F32 are not.
    EXPECT_TRUE(AreTypesCompatible(Type::Opaque, Type::F64));
    EXPECT_TRUE(AreTypesCompatible(Type::F64, Type::Opaque));
    EXPECT_TRUE(AreTypesCompatible(Type::U32, Type::U32));
    EXPECT_FALSE(AreTypesCompatible(Type::U32, Type::F32));
    EXPECT_EQ(fmt::format("{}", Type::U32x3), "U32x3");
}

TEST(IrType, EnumerationNames) {
    EXPECT_EQ(NameOf(Attribute::RenderTarget7), "RenderTarget7");
    EXPECT_EQ(NameOf(Attribute::Position2), "Position2");
    // Attribute arithmetic from Param0 lands on the matching ParamN name. Gaps in the enumeration,
    // such as 10 and 101, print as reserved instead of failing.
    EXPECT_EQ(NameOf(Attribute::Param0 + 31), "Param31");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    EXPECT_EQ(NameOf(static_cast<Attribute>(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(static_cast<Attribute>(101)), "<reserved attribute 101>");
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    EXPECT_EQ(NameOf(static_cast<Patch>(9)), "Component3");
    EXPECT_STREQ(NameOf(Condition::Execnz), "Execnz");
    EXPECT_EQ(fmt::format("{} {} {}", ScalarReg{5}, VectorReg{255}, VirtualReg(3, Type::U64)),
              "SGPR5 VGPR255 REG3_U64");
}

// ---- Opcode table ---------------------------------------------------------------------------

TEST(IrOpcode, TableNumberingAndArguments) {
    // One expected row per sampled opcode: its enum value, name, result type and argument count.
    struct Row {
        Opcode op;
        u32 number;
        std::string_view name;
        Type result;
        size_t num_args;
    };
    // Pins opcode numbers at the edges of each group. Inserting or removing an opcode shifts every
    // later number and fails these rows.
    const Row rows[] = {
        {Opcode::Phi, 0, "Phi", Type::Opaque, 0},
        {Opcode::DebugPrint, 7, "DebugPrint", Type::Void, 5},
        {Opcode::EmitPrimitive, 14, "EmitPrimitive", Type::Void, 0},
        {Opcode::LoadSharedU16, 15, "LoadSharedU16", Type::U16, 1},
        {Opcode::SharedAtomicCmpSwap64, 44, "SharedAtomicCmpSwap64", Type::U64, 3},
        {Opcode::GetUserData, 45, "GetUserData", Type::U32, 1},
        {Opcode::ReadTcsGenericOuputAttribute, 62, "ReadTcsGenericOuputAttribute", Type::F32, 3},
        {Opcode::SetM0, 75, "SetM0", Type::Void, 1},
        {Opcode::UndefU1, 76, "UndefU1", Type::U1, 0},
        {Opcode::UndefU64, 84, "UndefU64", Type::U64, 0},
        {Opcode::LoadBufferU8, 85, "LoadBufferU8", Type::U8, 2},
        {Opcode::LoadBufferFormatF32, 96, "LoadBufferFormatF32", Type::F32x4, 2},
        {Opcode::StoreBufferU8, 97, "StoreBufferU8", Type::Void, 3},
        {Opcode::BufferAtomicFCmpSwap32, 129, "BufferAtomicFCmpSwap32", Type::F32, 4},
        {Opcode::CompositeConstructU32x2, 130, "CompositeConstructU32x2", Type::U32x2, 2},
        {Opcode::CompositeConstructF32x2x2, 146, "CompositeConstructF32x2x2", Type::F32x4, 2},
        {Opcode::CompositeShuffleF32x4, 155, "CompositeShuffleF32x4", Type::F32x4, 6},
        {Opcode::SelectU1, 156, "SelectU1", Type::U1, 3},
        {Opcode::BitCastU16F16, 160, "BitCastU16F16", Type::U16, 1},
        {Opcode::UnpackSint2_10_10_10, 195, "UnpackSint2_10_10_10", Type::F32x4, 1},
        {Opcode::FPAbs32, 196, "FPAbs32", Type::F32, 1},
        {Opcode::FPCmpClass32, 273, "FPCmpClass32", Type::U1, 2},
        {Opcode::IAdd32, 274, "IAdd32", Type::U32, 2},
        {Opcode::UGreaterThanEqual64, 348, "UGreaterThanEqual64", Type::U1, 2},
        {Opcode::LogicalOr, 349, "LogicalOr", Type::U1, 2},
        {Opcode::ConvertS32F32, 353, "ConvertS32F32", Type::U32, 1},
        {Opcode::ConvertS32S16, 371, "ConvertS32S16", Type::U32, 1},
        {Opcode::ImageHandle, 372, "ImageHandle", Type::Opaque, 2},
        {Opcode::ImageGradient, 382, "ImageGradient", Type::F32x4, 6},
        {Opcode::CubeFaceIndex, 399, "CubeFaceIndex", Type::F32, 1},
        {Opcode::LaneId, 400, "LaneId", Type::U32, 0},
        {Opcode::Memtime, 414, "Memtime", Type::U64, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<u32>(row.op), row.number) << row.name;
        EXPECT_EQ(NameOf(row.op), row.name);
        EXPECT_EQ(TypeOf(row.op), row.result) << row.name;
        EXPECT_EQ(NumArgsOf(row.op), row.num_args) << row.name;
    }
    // Memtime at 414 is the last opcode, so the table holds 415 entries.
    EXPECT_EQ(NumOpcodes, 415u);
    EXPECT_EQ(ArgTypeOf(Opcode::ReadConst, 0), Type::U32x2);
    EXPECT_EQ(ArgTypeOf(Opcode::BitFieldInsert64, 2), Type::U32);
}

// Creates a loose Inst for every opcode and collects those that report MayHaveSideEffects. The
// result must equal the ranges below exactly, so adding an opcode inside or next to a range
// changes this list.
TEST(IrOpcode, SideEffectsAreExactlyTheListedRanges) {
    Shader::Pools pools;
    std::vector<u32> with_effects;
    for (u32 op = 0; op < NumOpcodes; ++op) {
        Inst inst(static_cast<Opcode>(op), 0);
        if (inst.MayHaveSideEffects()) {
            with_effects.push_back(op);
        }
    }
    std::vector<u32> expected;
    // Using the row table: 2-7 ends at DebugPrint, 10-14 ends at EmitPrimitive, 18-44 ends at
    // SharedAtomicCmpSwap64, and 97-129 runs from StoreBufferU8 to BufferAtomicFCmpSwap32.
    for (u32 op = 2; op <= 7; ++op)
        expected.push_back(op);
    for (u32 op = 10; op <= 14; ++op)
        expected.push_back(op);
    for (u32 op = 18; op <= 44; ++op)
        expected.push_back(op);
    expected.push_back(static_cast<u32>(Opcode::SetAttribute));
    expected.push_back(static_cast<u32>(Opcode::SetPatch));
    expected.push_back(static_cast<u32>(Opcode::SetTcsGenericAttribute));
    for (u32 op = 97; op <= 129; ++op)
        expected.push_back(op);
    for (u32 op = 384; op <= 398; ++op)
        expected.push_back(op);
    EXPECT_EQ(with_effects, expected);
}

// ---- Values ---------------------------------------------------------------------------------

TEST(IrValue, HashAndEquality) {
    Shader::Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    const Value inst_value{&*block->AppendNewInst(Opcode::GetScc, {})};

    // An empty Value hashes to the golden-ratio constant alone, and an instruction Value hashes to
    // its pointer.
    EXPECT_EQ(Value{}.Hash(), 0x9E3779B9ull);
    EXPECT_EQ(inst_value.Hash(), reinterpret_cast<u64>(inst_value.Inst()));

    // U32 5: t = 512, h = t ^ ((t << 12) + (t >> 4) + golden); v ^ ((v << 12) + (v >> 4) + h +
    // golden)
    const u64 t = 512, golden = 0x9E3779B9ull;
    const u64 h = t ^ ((t << 12) + (t >> 4) + golden);
    const u64 v = 5;
    EXPECT_EQ(Value{u32{5}}.Hash(), v ^ ((v << 12) + (v >> 4) + h + golden));

    // Float immediates compare by bits: +0.0 and -0.0 differ, and a NaN equals another NaN with
    // the same bit pattern.
    const Value pos_zero{0.0f};
    const Value neg_zero{-0.0f};
    EXPECT_NE(pos_zero, neg_zero);
    EXPECT_NE(pos_zero.Hash(), neg_zero.Hash());
    const Value nan{std::bit_cast<f32>(0x7FC00001u)};
    EXPECT_EQ(nan, Value{std::bit_cast<f32>(0x7FC00001u)});

    // Two identical strings at different addresses compare equal, so string literals compare by
    // content.
    static const char text_a[] = "value %u";
    static const char text_b[] = "value %u";
    EXPECT_NE(static_cast<const void*>(text_a), static_cast<const void*>(text_b));
    EXPECT_EQ(Value{text_a}, Value{text_b});
    EXPECT_NE(Value{text_a}, Value{"other"});

    // Equality includes the type, so U32 1 differs from U64 1.
    EXPECT_NE(Value{u32{1}}, Value{u64{1}});
    EXPECT_NE(inst_value, Value{u32{0}});
    EXPECT_EQ(inst_value, Value{inst_value.Inst()});
    EXPECT_EQ(Value{Attribute::Param3}, Value{Attribute::Param3});
    EXPECT_EQ(Value{true}, Value{true});
    EXPECT_NE(Value{true}, Value{false});
    EXPECT_TRUE(inst_value.Type() == Type::U1);
    EXPECT_TRUE(Value{}.IsEmpty());
}

TEST(IrValue, TypedValueAcceptsUnions) {
    Shader::Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    // U32F32 accepts a U32 immediate or an F32 instruction result and keeps the actual type. A U32
    // converts implicitly into U32U64.
    const U32F32 from_imm{Value{u32{7}}};
    EXPECT_EQ(from_imm.U32(), 7u);
    const F32 f = ir.GetAttribute(Attribute::Param0);
    const U32F32 from_inst{f};
    EXPECT_EQ(from_inst.Type(), Type::F32);
    const U32U64 widened = ir.Imm32(3u); // implicit subset conversion
    EXPECT_EQ(widened.Type(), Type::U32);
}

TEST(IrValueDeathTest, TypedValueRejectsMismatches) {
    // A U32 built from an ImageHandle's Opaque value fails the compatibility check. VirtualReg
    // rejects Opaque. Hashing a VirtualReg value and comparing Patch values are unreachable
    // branches. Condition 8 has no name.
    EXPECT_EXIT(
        {
            Shader::Pools pools;
            Block* block = pools.block_pool.Create(pools.inst_pool);
            IREmitter ir{*block};
            const Value handle = ir.ImageHandle(Value{}, Value{});
            const U32 bad{handle};
            (void)bad;
        },
        testing::ExitedWithCode(kStopCode), "Assertion Failed!\nIncompatible types U32 and Opaque");
    EXPECT_EXIT(VirtualReg(1, Type::Opaque), testing::ExitedWithCode(kStopCode),
                "Assertion Failed!");
    EXPECT_EXIT((void)Value{VirtualReg(1, Type::U32)}.Hash(), testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nInvalid type VirtualReg");
    EXPECT_EXIT((void)(Value{Patch::TessellationLodTop} == Value{Patch::TessellationLodTop}),
                testing::ExitedWithCode(kStopCode), "Unreachable code!\nInvalid type Patch");
    EXPECT_EXIT((void)NameOf(static_cast<Condition>(8)), testing::ExitedWithCode(kStopCode),
                "Unreachable code!");
}

// ---- Instructions and uses ------------------------------------------------------------------

TEST(IrInst, UsesFollowArgumentsAndReplacement) {
    Shader::Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    const U32 a = ir.GetVccLo();
    // IAdd(a, a) records two uses of a, both naming the sum instruction.
    const U32 sum = U32{ir.IAdd(a, a)};
    Inst* const a_inst = a.Inst();
    Inst* const sum_inst = sum.Inst();
    EXPECT_EQ(a_inst->UseCount(), 2u);
    for (const Use& use : a_inst->Uses()) {
        EXPECT_EQ(use.User(), sum_inst);
    }

    // ReplaceUsesWith rewrites both operands of the sum to 9, empties a's use list and turns a
    // into Void.
    a_inst->ReplaceUsesWith(Value{u32{9}});
    EXPECT_EQ(a_inst->UseCount(), 0u);
    EXPECT_EQ(a_inst->GetOpcode(), Opcode::Void);
    EXPECT_EQ(sum_inst->Arg(0), Value{u32{9}});
    EXPECT_EQ(sum_inst->Arg(1), Value{u32{9}});
    EXPECT_TRUE(sum_inst->AreAllArgsImmediates());

    // SetArg swaps uses between instructions.
    const U32 b = ir.GetVccHi();
    // SetArg drops the use held by the old argument and adds one for the new argument, so b goes
    // from 1 use back to 0.
    sum_inst->SetArg(1, b);
    EXPECT_EQ(b.Inst()->UseCount(), 1u);
    sum_inst->SetArg(1, Value{u32{1}});
    EXPECT_EQ(b.Inst()->UseCount(), 0u);

    // Invalidate withdraws the uses of the arguments.
    const U32 c = ir.GetM0();
    const U32 neg = U32{ir.INeg(c)};
    EXPECT_EQ(c.Inst()->UseCount(), 1u);
    // Invalidate withdraws the uses its arguments hold, then turns the instruction into Void with
    // no arguments.
    neg.Inst()->Invalidate();
    EXPECT_EQ(c.Inst()->UseCount(), 0u);
    EXPECT_EQ(neg.Inst()->GetOpcode(), Opcode::Void);
    EXPECT_EQ(neg.Inst()->NumArgs(), 0u);
}

TEST(IrInst, ReplacedUsesKeepTheirOrder) {
    // A use is recorded in front of the used instruction's list; replacing hands the uses over
    // one by one from the front, so they arrive in front of the replacement's own, last first.
    // Passes walk use lists, so the order is part of what they produce.
    Shader::Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    const U32 x = ir.GetVccLo();
    const U32 y = ir.GetVccHi();
    Inst* const first = U32{ir.INeg(x)}.Inst();
    Inst* const second = U32{ir.IAdd(y, x)}.Inst();
    Inst* const own = U32{ir.INeg(y)}.Inst();
    const auto users = [](const Inst* inst) {
        std::vector<std::pair<const Inst*, u32>> result;
        for (const Use& use : inst->Uses()) {
            result.emplace_back(use.User(), use.Operand());
        }
        return result;
    };
    using Uses = std::vector<std::pair<const Inst*, u32>>;
    // x was used by first, then by second, and each new use goes to the front, so second is listed
    // before first.
    EXPECT_EQ(users(x.Inst()), (Uses{{second, 1}, {first, 0}}));
    // Trace: y's list starts as {own,0},{second,0}. Moving {second,1} to the front and then
    // {first,0} to the front gives the order checked below.
    x.Inst()->ReplaceUsesWith(y);
    EXPECT_EQ(users(y.Inst()), (Uses{{first, 0}, {second, 1}, {own, 0}, {second, 0}}));
    EXPECT_EQ(second->Arg(1), Value{y});
    EXPECT_FALSE(x.Inst()->HasUses());
}

TEST(IrInst, PhisAndTypes) {
    Shader::Pools pools;
    Block* pred_a = pools.block_pool.Create(pools.inst_pool);
    Block* pred_b = pools.block_pool.Create(pools.inst_pool);
    Block* join = pools.block_pool.Create(pools.inst_pool);
    const Value x{&*pred_a->AppendNewInst(Opcode::GetVccLo, {})};
    // Built at the end of the join block with the flags value 0x1000, for which the test expects
    // the type F32.
    Inst* const phi = &*join->PrependNewInst(join->end(), Opcode::Phi, {}, 0x1000);
    EXPECT_EQ(phi->Type(), Type::F32);
    phi->AddPhiOperand(pred_a, x);
    phi->AddPhiOperand(pred_b, Value{u32{1}});
    phi->AddPhiOperand(pred_b, x); // a third pair spills out of the inline storage
    EXPECT_EQ(phi->NumArgs(), 3u);
    EXPECT_EQ(phi->PhiBlock(0), pred_a);
    EXPECT_EQ(phi->PhiBlock(2), pred_b);
    EXPECT_EQ(x.Inst()->UseCount(), 2u);
    EXPECT_TRUE(Value{phi}.IsPhi());
    // Swapping a phi operand's value keeps the block paired with that slot.
    phi->SetArg(1, x);
    EXPECT_EQ(x.Inst()->UseCount(), 3u);
    EXPECT_EQ(phi->PhiBlock(1), pred_b);
    phi->ClearArgs();
    EXPECT_EQ(x.Inst()->UseCount(), 0u);
    // ClearArgs has already dropped the uses, so switching to Void leaves no arguments.
    phi->ReplaceOpcode(Opcode::Void);
    EXPECT_EQ(phi->NumArgs(), 0u);

    // Leaving Phi with operands still in place withdraws their uses: no use may point at a
    // pair that no longer exists.
    Inst* const phi2 = &*join->PrependNewInst(join->end(), Opcode::Phi, {}, 0x200);
    phi2->AddPhiOperand(pred_a, x);
    phi2->AddPhiOperand(pred_b, x);
    EXPECT_EQ(x.Inst()->UseCount(), 2u);
    // Leaving Phi with two operands still in place withdraws both of x's uses.
    phi2->ReplaceOpcode(Opcode::GetVccLo);
    EXPECT_EQ(x.Inst()->UseCount(), 0u);
    x.Inst()->ReplaceUsesWith(Value{u32{0}}); // would touch the old phi if a use was left

    const Value vreg{
        &*join->AppendNewInst(Opcode::GetVirtualRegister, {Value{VirtualReg(4, Type::U64)}})};
    EXPECT_EQ(vreg.Type(), Type::U64);

    // Copying re-registers the arguments' uses; the copy starts clean.
    Inst* const add = &*join->AppendNewInst(Opcode::IAdd32, {x, x});
    add->SetDefinition(5);
    add->SetRegTag(RegTag::Scalar(ScalarReg{2}));
    // Copying add registers two more uses of x, so the count goes from 2 to 4. The copy keeps the
    // opcode and the block but not the definition or the register tag.
    Inst* const copy = &*join->PrependNewInst(join->end(), *add);
    EXPECT_EQ(x.Inst()->UseCount(), 4u);
    EXPECT_EQ(copy->Definition(), 0u);
    EXPECT_EQ(copy->GetRegTag(), EMPTY_REG_TAG);
    EXPECT_EQ(copy->GetParent(), join);
    EXPECT_EQ(copy->GetOpcode(), Opcode::IAdd32);
}

TEST(IrInst, EveryUseOfALargePhiNamesItsUserAndOperand) {
    // A phi's slots move as operands are added; every use keeps naming its user and operand,
    // and every operand its predecessor.
    Shader::Pools pools;
    Block* pred = pools.block_pool.Create(pools.inst_pool);
    Block* join = pools.block_pool.Create(pools.inst_pool);
    const Value x{&*pred->AppendNewInst(Opcode::GetVccLo, {})};
    const Value y{&*pred->AppendNewInst(Opcode::GetVccHi, {})};
    Inst* const phi = &*join->PrependNewInst(join->end(), Opcode::Phi, {}, 0x200);
    // Adds nine operands, with x at the even slots 0, 2, 4, 6 and 8. Nine is more than the inline
    // storage holds, so the slots move while they are added.
    for (u32 i = 0; i < 9; ++i) {
        phi->AddPhiOperand(pred, i % 2 == 0 ? x : y);
    }
    std::vector<u32> operands;
    for (const Use& use : x.Inst()->Uses()) {
        EXPECT_EQ(use.User(), phi);
        operands.push_back(use.Operand());
    }
    // Sorted because the use list's order is not what this test checks.
    std::sort(operands.begin(), operands.end());
    EXPECT_EQ(operands, (std::vector<u32>{0, 2, 4, 6, 8}));
    // Replacing goes through each use's operand, in and out of line.
    x.Inst()->ReplaceUsesWith(y);
    // y had 4 uses of its own, and the 5 from x make 9.
    EXPECT_EQ(y.Inst()->UseCount(), 9u);
    for (u32 i = 0; i < 9; ++i) {
        EXPECT_EQ(phi->Arg(i), y);
    }
    for (const Use& use : y.Inst()->Uses()) {
        EXPECT_EQ(phi->Arg(use.Operand()), y);
    }
    for (u32 i = 0; i < 9; ++i) {
        EXPECT_EQ(phi->PhiBlock(i), pred);
    }
}

TEST(IrInst, SlotsGrowWithTheOpcodeInAndOutOfPools) {
    // An opcode that takes more arguments than the old one gets room for them; an instruction
    // made without a pool keeps its slots on the heap and behaves the same.
    Shader::Pools pools;
    Block* block = pools.block_pool.Create(pools.inst_pool);
    const Value x{&*block->AppendNewInst(Opcode::GetVccLo, {})};
    Inst* const pooled = &*block->AppendNewInst(Opcode::BitCastF32U32, {x});
    // Past the slots an instruction has, an argument reads as empty.
    EXPECT_TRUE(x.Inst()->Arg(0).IsEmpty());
    EXPECT_TRUE(pooled->Arg(1).IsEmpty());
    Inst loose(Opcode::BitCastF32U32, 0);
    loose.SetArg(0, x);
    for (Inst* inst : {pooled, &loose}) {
        // SelectU32 takes three arguments. Argument 0 must survive the growth, and new slots start
        // empty.
        inst->ReplaceOpcode(Opcode::SelectU32);
        ASSERT_EQ(inst->NumArgs(), 3u);
        EXPECT_EQ(inst->Arg(0), x);
        EXPECT_TRUE(inst->Arg(1).IsEmpty());
        inst->SetArg(2, x);
    }
    // Each instruction now uses x in slots 0 and 2, which gives 4 uses. Each use must point at the
    // slot that holds x.
    EXPECT_EQ(x.Inst()->UseCount(), 4u);
    for (const Use& use : x.Inst()->Uses()) {
        EXPECT_EQ(use.User()->Arg(use.Operand()), x);
    }
    loose.Invalidate();
    pooled->Invalidate();
    EXPECT_FALSE(x.Inst()->HasUses());

    Inst loose_phi(Opcode::Phi, 0x200);
    for (u32 i = 0; i < 7; ++i) {
        loose_phi.AddPhiOperand(block, x);
    }
    EXPECT_EQ(loose_phi.NumArgs(), 7u);
    EXPECT_EQ(x.Inst()->UseCount(), 7u);
    loose_phi.Invalidate();
    EXPECT_FALSE(x.Inst()->HasUses());
}

TEST(IrInstDeathTest, BrokenInvariantsStop) {
    // Each case builds its own Pools inside the child process, so one failure leaves no state for
    // the next case.
    const auto with_block = [](auto&& body) {
        Shader::Pools pools;
        Block* block = pools.block_pool.Create(pools.inst_pool);
        body(*block);
    };
    EXPECT_EXIT(with_block([](Block& b) { b.AppendNewInst(Opcode::IAdd32, {Value{u32{1}}}); }),
                testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nInvalid number of arguments 1 in IAdd32");
    EXPECT_EXIT(with_block([](Block& b) {
                    Inst* phi = &*b.PrependNewInst(b.end(), Opcode::Phi, {}, 0x200);
                    // Copy-constructing a phi is refused.
                    Inst copy{*phi};
                }),
                testing::ExitedWithCode(kStopCode), "Assertion Failed!\nCopying phi node");
    EXPECT_EXIT(with_block([](Block& b) {
                    Inst* inst = &*b.AppendNewInst(Opcode::GetScc, {});
                    inst->SetArg(0, Value{true});
                }),
                testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nOut of bounds argument index 0 in opcode GetScc");
    EXPECT_EXIT(
        with_block([](Block& b) { (void)b.AppendNewInst(Opcode::GetScc, {})->PhiBlock(0); }),
        testing::ExitedWithCode(kStopCode), "Unreachable code!\nGetScc is not a Phi instruction");
    EXPECT_EXIT(with_block([](Block& b) {
                    (void)b.PrependNewInst(b.end(), Opcode::Phi, {}, 0x200)->PhiBlock(0);
                }),
                testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nOut of bounds argument index 0 in phi instruction");
    EXPECT_EXIT(with_block([](Block& b) {
                    b.AppendNewInst(Opcode::GetScc, {})->ReplaceOpcode(Opcode::Phi);
                }),
                testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nCannot transition into Phi");
    EXPECT_EXIT(with_block([](Block& b) {
                    (void)b.PrependNewInst(b.end(), Opcode::Phi, {}, 0x200)->AreAllArgsImmediates();
                }),
                testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nTesting for all arguments are immediates on phi instruction");
    EXPECT_EXIT(
        {
            Inst loose(Opcode::GetScc, 0);
            (void)loose.GetParent();
        },
        testing::ExitedWithCode(kStopCode), "Assertion Failed!");
    // The successor comes from a second Pools so it can outlive nothing in b's pool. Adding the
    // same branch twice is refused.
    EXPECT_EXIT(with_block([](Block& b) {
                    Shader::Pools other;
                    Block* succ = other.block_pool.Create(other.inst_pool);
                    b.AddBranch(succ);
                    b.AddBranch(succ);
                }),
                testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nSuccessor already inserted");
    EXPECT_EXIT(with_block([](Block& b) {
                    Shader::Pools other;
                    Block* succ = other.block_pool.Create(other.inst_pool);
                    b.AddBranch(succ);
                    // Clearing only b's successor list leaves b in succ's predecessor list, so the
                    // second AddBranch trips the predecessor check.
                    b.ImmSuccessors().clear();
                    b.AddBranch(succ);
                }),
                testing::ExitedWithCode(kStopCode),
                "Unreachable code!\nPredecessor already inserted");
}

// ---- Pools ----------------------------------------------------------------------------------

struct Counted {
    // Counts live objects, so the tests can see whether a pool ran destructors.
    static inline int live = 0;
    Counted() {
        ++live;
    }
    ~Counted() {
        --live;
    }
    u64 payload[4]{};
};

// Three chunks of 8192 are released into one chunk of 24576, their combined capacity. A second
// round of the same size then needs no new chunk.
TEST(ObjectPool, ReleaseMergesChunksIntoOne) {
    Common::ObjectPool<Counted> pool{8192};
    for (int i = 0; i < 8192 * 3; ++i) {
        (void)pool.Create();
    }
    EXPECT_EQ(pool.NumChunks(), 3u);
    EXPECT_EQ(Counted::live, 8192 * 3);
    pool.ReleaseContents();
    EXPECT_EQ(Counted::live, 0);
    ASSERT_EQ(pool.NumChunks(), 1u);
    EXPECT_EQ(pool.ChunkCapacity(0), 24576u);
    EXPECT_EQ(pool.ChunkUsed(0), 0u);
    // The next round of the same size fits the single chunk.
    for (int i = 0; i < 24576; ++i) {
        (void)pool.Create();
    }
    EXPECT_EQ(pool.NumChunks(), 1u);
    pool.ReleaseContents();
}

TEST(ObjectPool, ReleaseOfAHalfUsedChunkKeepsItsSize) {
    // Only 16 of the 32 slots are used, so release keeps one chunk of 32, and the next Create
    // returns the first address again.
    Common::ObjectPool<Counted> pool{32};
    Counted* first = pool.Create();
    for (int i = 0; i < 15; ++i) {
        (void)pool.Create();
    }
    pool.ReleaseContents();
    EXPECT_EQ(Counted::live, 0);
    ASSERT_EQ(pool.NumChunks(), 1u);
    EXPECT_EQ(pool.ChunkCapacity(0), 32u);
    // Storage is reused from the start.
    EXPECT_EQ(static_cast<void*>(pool.Create()), static_cast<void*>(first));
}

struct Tracked {
    static inline int destroyed = 0;
    ~Tracked() {
        ++destroyed;
    }
    u64 payload{};
};

TEST(ObjectPool, ForgetRunsNoDestructorAndReusesTheStorage) {
    // Chunks of 4 and 10 objects give 3 chunks. ForgetContents merges them into one chunk of 12
    // without destructors. Only the single object created afterwards is destroyed on release.
    Common::ObjectPool<Tracked> pool{4};
    Tracked* const first = pool.Create();
    for (int i = 0; i < 9; ++i) {
        (void)pool.Create();
    }
    EXPECT_EQ(pool.NumChunks(), 3u);
    pool.ForgetContents();
    EXPECT_EQ(Tracked::destroyed, 0);
    ASSERT_EQ(pool.NumChunks(), 1u);
    EXPECT_EQ(pool.ChunkCapacity(0), 12u);
    EXPECT_EQ(pool.ChunkUsed(0), 0u);
    (void)pool.Create();
    pool.ReleaseContents();
    EXPECT_EQ(Tracked::destroyed, 1);
    EXPECT_NE(static_cast<void*>(pool.Create()), nullptr);
    (void)first;
}

TEST(BumpArena, AlignedInOrderAndOneChunkAfterRelease) {
    // Worked example: 3 bytes at offset 0 pushes the next 8-aligned piece to offset 8. 40 bytes
    // then ends aligned, so the third piece follows directly at +40.
    Common::BumpArena arena{256};
    std::vector<unsigned char*> pieces;
    for (const std::size_t bytes : {std::size_t{3}, std::size_t{40}, std::size_t{1}}) {
        pieces.push_back(static_cast<unsigned char*>(arena.Allocate(bytes, 8)));
    }
    for (unsigned char* piece : pieces) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(piece) % 8, 0u);
    }
    EXPECT_EQ(pieces[1], pieces[0] + 8);  // 3 bytes, then aligned up
    EXPECT_EQ(pieces[2], pieces[1] + 40); // handed out in order
    // More than a chunk holds gets a chunk of its own size; everything stays writable.
    auto* const big = static_cast<unsigned char*>(arena.Allocate(1000, 64));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 64, 0u);
    std::fill_n(big, 1000, 0xAB);
    EXPECT_EQ(arena.NumChunks(), 2u);
    arena.ReleaseContents();
    EXPECT_EQ(arena.NumChunks(), 1u);
    // The merged chunk takes the same round without growing.
    for (int i = 0; i < 4; ++i) {
        std::fill_n(static_cast<unsigned char*>(arena.Allocate(40, 8)), 40, 0xCD);
    }
    std::fill_n(static_cast<unsigned char*>(arena.Allocate(1000, 64)), 1000, 0xEF);
    EXPECT_EQ(arena.NumChunks(), 1u);
}

TEST(ObjectPool, ObjectsNeverMove) {
    // With chunks of 4, forty objects span ten chunks. Earlier objects keep their addresses and
    // payloads as new chunks are added.
    Common::ObjectPool<Counted> pool{4};
    std::vector<Counted*> objects;
    for (int i = 0; i < 40; ++i) {
        objects.push_back(pool.Create());
        objects.back()->payload[0] = static_cast<u64>(i);
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(objects[i]->payload[0], static_cast<u64>(i));
    }
}

TEST(Pools, ReleaseFreesUseNodesAndPhiStorage) {
    // Each round builds the same program in the same storage; what the instructions
    // allocated themselves (use nodes, phi operands) is given back on release, so the
    // heap in use does not grow from round to round. (The sanitizer builds also check
    // the destruction order.)
    Shader::Pools pools;
    // Rebuilds the same two-block program with a five-operand phi four times. The use nodes and
    // phi operands allocated on the heap must be freed on release, so glibc's in-use heap
    // (uordblks) after round 0 is the baseline for every later round.
    Block* first_block = nullptr;
    std::size_t heap_after_first = 0;
    for (int round = 0; round < 4; ++round) {
        Block* a = pools.block_pool.Create(pools.inst_pool);
        Block* b = pools.block_pool.Create(pools.inst_pool);
        a->AddBranch(b);
        IREmitter ir{*a};
        const U32 x = ir.GetVccLo();
        Inst* phi = &*b->PrependNewInst(b->end(), Opcode::Phi, {}, 0x200);
        for (int i = 0; i < 5; ++i) {
            phi->AddPhiOperand(a, x);
        }
        EXPECT_EQ(x.InstRecursive()->UseCount(), 5u);
        EXPECT_EQ(phi->NumArgs(), 5u);
        if (round == 0) {
            first_block = a;
        } else {
            // ReleaseContents restarts the pools at their first slot, so the first block lands at
            // the same address each round.
            EXPECT_EQ(a, first_block); // storage is reused from the start
        }
        pools.ReleaseContents();
        for (std::size_t used : {pools.block_pool.ChunkUsed(0), pools.inst_pool.ChunkUsed(0)}) {
            EXPECT_EQ(used, 0u);
        }
        EXPECT_EQ(pools.block_pool.NumChunks(), 1u);
        EXPECT_EQ(pools.inst_pool.NumChunks(), 1u);
        const std::size_t heap = mallinfo2().uordblks;
        if (round == 0) {
            heap_after_first = heap;
        } else {
            EXPECT_EQ(heap, heap_after_first) << "round " << round;
        }
    }
}

} // namespace
