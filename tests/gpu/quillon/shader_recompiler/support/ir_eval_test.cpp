/*
 * Tests the IR evaluator in two ways: a table of single opcodes run through EvaluatePure, checking
 * both the result words and the flag it raises for undefined results, and small programs built
 * with IREmitter and run through Evaluate. Each program test allocates blocks through TestProgram,
 * wires the branches, and calls Finish last so the post order sees every edge. Inputs go in
 * through EvalInputs (user data, registers, guest memory regions, slot buffers). Results are read
 * back from EvalResult's status, outputs, registers, memory, counters and block trace.
 */
#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_eval_numeric.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader::IR;
using Kv8Test::EvalInputs;
using Kv8Test::EvalResult;
using Kv8Test::Evaluate;
using Kv8Test::EvaluatePure;
using Kv8Test::EvalValue;

// Gives a float's raw bit pattern, so float components can sit in the word lists that V takes.
u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

// Builds a vector value of the given type from raw words, one per component, e.g. V(Type::F32x2,
// {Bits(1.0f), 0}).
EvalValue V(Type type, std::initializer_list<u32> words) {
    return EvalValue::Vector(type, std::span<const u32>(words.begin(), words.size()));
}

// ---- numeric table ------------------------------------------------------------------------

TEST(IrEvalNumeric, OpcodeTable) {
    // One opcode case: the arguments, the exact words expected back, and whether the evaluator
    // must flag the result as undefined.
    struct Row {
        Opcode op;
        std::vector<EvalValue> args;
        EvalValue expected;
        bool undefined;
    };
    // Short aliases for the scalar factories keep each table row on one or two lines.
    const auto U = EvalValue::U32;
    const auto F = EvalValue::F32;
    const auto Q = EvalValue::U64;
    const auto B = EvalValue::U1;
    // Worked rows: SMod32(-7, 3) truncates the quotient to -2, leaving remainder -1, which moves
    // to the divisor's sign as 2. ShiftLeftLogical32 by 33 gives 2, so only the shift count modulo
    // 32 is used. BitFieldUExtract from bit 28 for 8 bits runs past bit 31, returns 1 and is
    // flagged undefined. PackSnorm2_10_10_10 turns -1.0 into -511, stored as 10-bit 513.
    // CompositeShuffle indices 0-7 pick from both inputs joined end to end, so 5 picks 21.
    const std::vector<Row> rows = {
        {Opcode::FindUMsb64, {Q(0)}, U(~0u), false},
        {Opcode::FindUMsb64, {Q(u64{1} << 32)}, U(32), false},
        {Opcode::FindUMsb64, {Q(u64{1} << 63)}, U(63), false},
        {Opcode::FindILsb64, {Q((u64{1} << 32) + 1)}, U(0), false},
        {Opcode::FindILsb64, {Q(u64{1} << 32)}, U(32), false},
        {Opcode::FindSMsb32, {U(0xFFFFFFFFu)}, U(~0u), false},
        {Opcode::FindSMsb32, {U(0xFFFF0000u)}, U(15), false},
        // The remainder takes the divisor's sign; the quotient rounds towards zero.
        {Opcode::SMod32, {U(static_cast<u32>(-7)), U(3)}, U(2), false},
        {Opcode::SMod32, {U(7), U(static_cast<u32>(-3))}, U(static_cast<u32>(-2)), false},
        {Opcode::SDiv32, {U(static_cast<u32>(-7)), U(2)}, U(static_cast<u32>(-3)), false},
        {Opcode::SDiv32, {U(0x80000000u), U(~0u)}, U(0x80000000u), false},
        {Opcode::UDiv32, {U(5), U(0)}, U(~0u), true},
        {Opcode::UMod32, {U(5), U(0)}, U(~0u), true},
        {Opcode::ShiftLeftLogical32, {U(1), U(33)}, U(2), false},
        {Opcode::ShiftRightArithmetic32, {U(0x80000000u), U(31)}, U(~0u), false},
        {Opcode::ShiftRightLogical64, {Q(u64{1} << 63), U(63)}, Q(1), false},
        {Opcode::BitFieldSExtract, {U(0xF0), U(4), U(4)}, U(~0u), false},
        {Opcode::BitFieldUExtract, {U(0x12345678), U(0), U(32)}, U(0x12345678), false},
        {Opcode::BitFieldUExtract, {U(0x12345678), U(4), U(0)}, U(0), false},
        {Opcode::BitFieldUExtract, {U(0x12345678), U(28), U(8)}, U(1), true},
        {Opcode::BitFieldInsert32, {U(0), U(0xFF), U(8), U(4)}, U(0xF00), false},
        {Opcode::BitFieldInsert32, {U(~0u), U(0), U(8), U(4)}, U(0xFFFFF0FF), false},
        {Opcode::BitReverse32, {U(1)}, U(0x80000000u), false},
        {Opcode::BitCount64, {Q(~u64{0})}, U(64), false},
        {Opcode::IAddCarry32, {U(0xFFFFFFFFu), U(2)}, V(Type::U32x2, {1, 1}), false},
        {Opcode::SMulHi, {U(static_cast<u32>(-2)), U(3)}, U(~0u), false},
        {Opcode::UMulHi, {U(0x80000000u), U(4)}, U(2), false},
        {Opcode::SMedTri32, {U(static_cast<u32>(-5)), U(7), U(2)}, U(2), false},
        {Opcode::FPNeg32, {F(0.0f)}, EvalValue::F32Bits(0x80000000u), false},
        {Opcode::ConvertF32U32, {U(0xFFFFFFFFu)}, F(4294967296.0f), false},
        {Opcode::ConvertS32F32, {F(3.0e9f)}, U(0x7FFFFFFF), true},
        {Opcode::ConvertS32F32, {F(-2.5f)}, U(static_cast<u32>(-2)), false},
        {Opcode::ConvertU32F32, {F(-0.5f)}, U(0), false},
        {Opcode::FPMin32, {EvalValue::F32Bits(0x7FC00000u), F(1.0f)}, F(1.0f), false},
        {Opcode::FPMedTri32, {F(3.0f), F(1.0f), F(2.0f)}, F(2.0f), false},
        {Opcode::FPFract32, {F(-0.25f)}, F(0.75f), false},
        {Opcode::FPSaturate32, {F(1.5f)}, F(1.0f), false},
        {Opcode::FPUnordLessThan32, {EvalValue::F32Bits(0x7FC00000u), F(1.0f)}, B(true), false},
        {Opcode::FPOrdLessThan32, {EvalValue::F32Bits(0x7FC00000u), F(1.0f)}, B(false), false},
        {Opcode::FPCmpClass32, {F(-0.0f), U(1u << 5)}, B(true), false},
        {Opcode::FPCmpClass32, {F(1.0f), U(1u << 5)}, B(false), false},
        {Opcode::FPFrexpExp32, {F(8.0f)}, U(4), false},
        {Opcode::FPLdexp, {F(1.0f), U(static_cast<u32>(-2))}, F(0.25f), false},
        {Opcode::PackHalf2x16, {V(Type::F32x2, {Bits(1.0f), Bits(-2.0f)})}, U(0xC0003C00u), false},
        {Opcode::UnpackHalf2x16, {U(0x7C00)}, V(Type::F32x2, {0x7F800000u, 0}), false},
        {Opcode::PackUnorm2_10_10_10,
         {V(Type::F32x4, {Bits(1.0f), Bits(0.5f), Bits(0.0f), Bits(1.0f)})},
         U(1023u | (512u << 10) | (3u << 30)),
         false},
        {Opcode::PackSnorm2_10_10_10,
         {V(Type::F32x4, {Bits(-1.0f), Bits(1.0f), Bits(0.0f), Bits(-1.0f)})},
         U(513u | (511u << 10) | (3u << 30)),
         false},
        // The hardware clamps -512/511 to -1.
        {Opcode::UnpackSnorm2_10_10_10,
         {U(0x200u | (0x2u << 30))},
         V(Type::F32x4, {Bits(-1.0f), 0, 0, Bits(-1.0f)}),
         false},
        {Opcode::UnpackSint4x8,
         {U(1u | (127u << 8) | (255u << 16) | (128u << 24))},
         V(Type::F32x4, {1, 127, ~0u, static_cast<u32>(-128)}),
         false},
        {Opcode::PackUint2x16, {V(Type::F32x2, {0x12345678u, 0xABCDu})}, U(0xABCD5678u), false},
        {Opcode::PackUnorm4x8,
         {V(Type::F32x4, {Bits(1.0f), Bits(0.5f), Bits(-1.0f), Bits(2.0f)})},
         U(0xFF0080FFu),
         false},
        // Unsigned small floats: 1.0, overflow to infinity, NaN, negative to zero.
        {Opcode::PackUfloat10_11_11,
         {V(Type::F32x3, {Bits(1.0f), Bits(70000.0f), Bits(-3.0f)})},
         U(0x3C0u | (0x7C0u << 11)),
         false},
        {Opcode::PackUfloat10_11_11,
         {V(Type::F32x3, {Bits(1048576.0f), 0x7FC00000u, Bits(0.5f)})},
         U(0x7C0u | (0x7C1u << 11) | (0x1C0u << 22)),
         false},
        {Opcode::UnpackUfloat10_11_11,
         {U(0x3C0u | (0x7C0u << 11) | (0x1C0u << 22))},
         V(Type::F32x3, {Bits(1.0f), 0x7F800000u, Bits(0.5f)}),
         false},
        {Opcode::CompositeShuffleU32x4,
         {V(Type::U32x4, {10, 11, 12, 13}), V(Type::U32x4, {20, 21, 22, 23}), U(0), U(5), U(2),
          U(7)},
         V(Type::U32x4, {10, 21, 12, 23}),
         false},
        {Opcode::CompositeConstructU32x2x2,
         {V(Type::U32x2, {1, 2}), V(Type::U32x2, {3, 4})},
         V(Type::U32x4, {1, 2, 3, 4}),
         false},
        {Opcode::UnpackUint2x32, {Q(0x0000000200000001ull)}, V(Type::U32x2, {1, 2}), false},
        {Opcode::CubeFaceIndex,
         {V(Type::F32x3, {Bits(0.1f), Bits(-0.9f), Bits(0.5f)})},
         F(3.0f),
         false},
    };
    // Each row runs on its own. The fourth argument is false so that denormals are kept, and the
    // out-parameter collects the undefined flag for comparison.
    for (const Row& row : rows) {
        bool undefined = false;
        const auto got = EvaluatePure(row.op, 0, row.args, false, &undefined);
        // A missing value means the opcode is not handled; stop here, because the checks below
        // would dereference it.
        ASSERT_TRUE(got.has_value()) << NameOf(row.op);
        EXPECT_EQ(*got, row.expected)
            << NameOf(row.op) << ": " << got->ToString() << " against " << row.expected.ToString();
        EXPECT_EQ(undefined, row.undefined) << NameOf(row.op);
    }
}

// FPSin measures its argument in turns: 0.25 of a turn is a quarter circle, giving 1.0.
TEST(IrEvalNumeric, SinTakesTurnsAndDenormalsFlushOnRequest) {
    const auto sin = EvaluatePure(Opcode::FPSin, 0, std::vector{EvalValue::F32(0.25f)});
    EXPECT_NEAR(sin->AsF32(), 1.0f, 1e-6f);
    // The smallest denormals (bit pattern 7) plus zero stay 7 unless the last argument asks for
    // flushing, which gives +0.
    const EvalValue denormal = EvalValue::F32Bits(0x00000007u);
    const std::vector args{denormal, EvalValue::F32(0.0f)};
    EXPECT_EQ(EvaluatePure(Opcode::FPAdd32, 0, args, false)->w[0], 7u);
    EXPECT_EQ(EvaluatePure(Opcode::FPAdd32, 0, args, true)->w[0], 0u);
}

// Half floats: 65520 lies halfway between the largest finite half (65504) and 65536, and rounds to
// even, which is infinity. 2^-24 is the smallest half denormal, 0x0001, while 2^-26 is a quarter
// of it and rounds to zero. For the 11-bit form, 65024 = (1 + 63/64) * 2^15, and its smallest
// denormal is 2^-14 * 2^-6 = 2^-20.
TEST(IrEvalNumeric, HalfAndSmallFloatConversions) {
    EXPECT_EQ(Kv8Test::F32ToF16(65520.0f), 0x7C00); // rounds up to infinity
    EXPECT_EQ(Kv8Test::F32ToF16(std::ldexp(1.0f, -24)), 0x0001);
    EXPECT_EQ(Kv8Test::F32ToF16(std::ldexp(1.0f, -26)), 0x0000);
    EXPECT_EQ(Kv8Test::F16ToF32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(Kv8Test::F32ToUfloat(65024.0f, 6), 0x7BFu); // largest finite uf11
    EXPECT_EQ(Kv8Test::F32ToUfloat(std::ldexp(1.0f, -20), 6), 0x001u);
    EXPECT_EQ(Kv8Test::UfloatToF32(0x001u, 6), std::ldexp(1.0f, -20));
}

// ---- programs -------------------------------------------------------------------------------

struct TestProgram {
    // Pools come first so they outlive the blocks and instructions allocated from them.
    Shader::Pools pools;
    Shader::Info info;
    // Program keeps a reference to info, so info must be declared above it and therefore built
    // first.
    Program program{info};

    // Blocks join program.blocks in creation order, so the first block created is the entry Finish
    // starts from.
    Block* NewBlock() {
        Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    // Must run after every AddBranch, since the post order only reaches blocks through edges that
    // already exist.
    void Finish() {
        program.post_order_blocks = PostOrder(program.blocks.front());
    }
};

// x from user data 0: with 4, x < 10 takes B and the phi gives 4 + 1 = 5; with 40, C gives 40 * 2
// = 80. The trace records which blocks ran.
TEST(IrEval, GraphFollowsConditionsAndPhis) {
    // A: c = x < 10; B (true): y = x + 1; C (false): y = x * 2; D: phi, export.
    TestProgram t;
    Block* a = t.NewBlock();
    Block* b = t.NewBlock();
    Block* c = t.NewBlock();
    Block* d = t.NewBlock();
    IREmitter ir{*a};
    const U32 x = ir.GetUserData(ScalarReg{0});
    a->SetCond(ir.ConditionRef(ir.ILessThan(x, ir.Imm32(10u), false)));
    ir = IREmitter{*b};
    const U32 yb = U32{ir.IAdd(x, ir.Imm32(1u))};
    ir = IREmitter{*c};
    const U32 yc = U32{ir.IMul(x, ir.Imm32(2u))};
    a->AddBranch(b);
    a->AddBranch(c);
    b->AddBranch(d);
    c->AddBranch(d);
    ir = IREmitter{*d};
    // Phi is placed at the block's end. The flags set its result type, and each operand is tied to
    // the predecessor it comes from.
    Inst* phi = &*d->PrependNewInst(d->end(), Opcode::Phi);
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(b, yb);
    phi->AddPhiOperand(c, yc);
    // The attribute takes a float, so the integer is bit-cast; the output is compared as the raw
    // word 5, not as 5.0.
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{Value{phi}}), 1);
    t.Finish();

    EvalInputs in;
    in.user_data = {4};
    EvalResult r = Evaluate(t.program, in);
    ASSERT_EQ(r.status, EvalResult::Status::Finished) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 5u);
    EXPECT_EQ(r.trace, (std::vector<const Block*>{a, b, d}));
    in.user_data = {40};
    r = Evaluate(t.program, in);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 80u);
    EXPECT_EQ(r.trace, (std::vector<const Block*>{a, c, d}));
}

// v0 starts at 0 in entry. The body adds 1, and the continue block repeats while v0 < user data 1.
// With a limit of 5, v0 steps 1..5 and the loop stops when 5 < 5 fails.
TEST(IrEval, StructuredListLoopsUntilTheRepeatConditionFails) {
    // Header H, Loop(body B, continue C, merge M), B, C: i = i + 1, Repeat(i < n, H, M), M.
    TestProgram t;
    Block* entry = t.NewBlock();
    Block* header = t.NewBlock();
    Block* body = t.NewBlock();
    Block* cont = t.NewBlock();
    Block* merge = t.NewBlock();
    Block* exit = t.NewBlock();
    IREmitter ir{*entry};
    ir.SetVectorReg(VectorReg{0}, ir.Imm32(0u));
    ir = IREmitter{*body};
    const U32 i = ir.GetVectorReg(VectorReg{0});
    ir.SetVectorReg(VectorReg{0}, U32{ir.IAdd(i, ir.Imm32(1u))});
    ir = IREmitter{*cont};
    const U1 again = ir.ConditionRef(
        ir.ILessThan(ir.GetVectorReg(VectorReg{0}), ir.GetUserData(ScalarReg{1}), false));
    ir = IREmitter{*merge};
    ir.SetAttribute(Attribute::Param2, ir.BitCast<F32, U32>(ir.GetVectorReg(VectorReg{0})), 0);
    ir = IREmitter{*exit};
    ir.Epilogue();
    entry->AddBranch(header);
    header->AddBranch(body);
    body->AddBranch(cont);
    cont->AddBranch(header);
    cont->AddBranch(merge);
    merge->AddBranch(exit);
    using N = AbstractSyntaxNode;
    auto block_node = [](Block* block) {
        N n;
        n.type = N::Type::Block;
        n.data.block = block;
        return n;
    };
    N loop;
    loop.type = N::Type::Loop;
    loop.data.loop = {body, cont, merge};
    N repeat;
    repeat.type = N::Type::Repeat;
    repeat.data.repeat = {again, header, merge};
    N ret;
    ret.type = N::Type::Return;
    t.program.syntax_list = {block_node(entry), block_node(header), loop,
                             block_node(body),  block_node(cont),   repeat,
                             block_node(merge), block_node(exit),   ret};
    t.Finish();

    EvalInputs in;
    in.user_data = {0, 5};
    EvalResult r = Evaluate(t.program, in);
    ASSERT_EQ(r.status, EvalResult::Status::Finished) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param2, 0, 0}), 5u);
    EXPECT_EQ(r.vgpr[0], 5u);
    // A body runs at least once.
    in.user_data = {0, 0};
    r = Evaluate(t.program, in);
    EXPECT_EQ(r.outputs.at({Attribute::Param2, 0, 0}), 1u);

    // A loop that never ends stops at the step limit.
    in.user_data = {0, 0xFFFFFFFFu};
    in.step_limit = 5000;
    r = Evaluate(t.program, in);
    EXPECT_EQ(r.status, EvalResult::Status::StepLimit);
}

// Index 2 (user data 4) times stride 8 plus imm_offset 4 reads byte 20, which holds 0x2A. The
// store to index 3 at offset 0 writes 0x2A + 100 at byte 24.
TEST(IrEval, BufferAccessThroughDescriptorsAndSlots) {
    // The descriptor sits in user data 0-3: base 0x10000, stride 8, 4 records.
    TestProgram t;
    Block* a = t.NewBlock();
    IREmitter ir{*a};
    const Value desc =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg{0}), ir.GetUserData(ScalarReg{1}),
                              ir.GetUserData(ScalarReg{2}), ir.GetUserData(ScalarReg{3}));
    BufferInstInfo info;
    info.idx_en = 1;
    info.imm_offset = 4;
    const Value addr =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg{4}), ir.Imm32(0u), ir.Imm32(0u));
    const Value loaded = ir.LoadBufferU32(1, desc, addr, info);
    BufferInstInfo store_info;
    store_info.idx_en = 1;
    const Value addr2 = ir.CompositeConstruct(ir.Imm32(3u), ir.Imm32(0u), ir.Imm32(0u));
    ir.StoreBufferU32(1, desc, addr2, U32{ir.IAdd(U32{loaded}, ir.Imm32(100u))}, store_info);
    // Out of range (index 4 of 4 records) reads 0.
    const Value addr3 = ir.CompositeConstruct(ir.Imm32(4u), ir.Imm32(0u), ir.Imm32(0u));
    ir.SetAttribute(Attribute::Param0,
                    ir.BitCast<F32, U32>(U32{ir.LoadBufferU32(1, desc, addr3, store_info)}), 0);
    // A constant read through a pointer in user data 5-6.
    const Value ptr =
        ir.CompositeConstruct(ir.GetUserData(ScalarReg{5}), ir.GetUserData(ScalarReg{6}));
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(ir.ReadConst(ptr, ir.Imm32(1u))), 1);
    t.Finish();

    EvalInputs in;
    // The stride goes in bits 16 and up of descriptor word 1, and word 2 holds the record count,
    // 4.
    const u32 w1 = 8u << 16; // stride 8, base high bits 0
    in.user_data = {0x10000, w1, 4, 0, 2, 0x20000, 0};
    Kv8Test::GuestRegion region{0x10000, std::vector<u8>(32)};
    region.bytes[2 * 8 + 4] = 0x2A;
    // ReadConst index 1 skips the first dword and reads bytes 4-7 little-endian, giving
    // 0x12345678.
    Kv8Test::GuestRegion table{0x20000, {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}};
    in.memory = {region, table};
    const EvalResult r = Evaluate(t.program, in);
    ASSERT_EQ(r.status, EvalResult::Status::Finished) << r.error;
    EXPECT_EQ(r.memory[0].bytes[3 * 8], 0x2A + 100);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 0u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 0x12345678u);
    // Exactly one access, the index-4 load, went out of range.
    EXPECT_EQ(r.out_of_range, 1u);

    // The same store after patching: the handle is slot 0, the address in dwords.
    TestProgram p;
    Block* pb = p.NewBlock();
    ir = IREmitter{*pb};
    // Slot 0 resolves through info.buffers[0], the guest descriptor pushed below, so dword 2 lands
    // at byte 8 of the guest region.
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(2u), ir.Imm32(7u), {});
    // Handle 1 goes to slot_buffers[1]; index 3 lands at bytes 6 and 7, stored low byte first as
    // EF then BE.
    ir.StoreBufferU16(ir.Imm32(1u), ir.Imm32(3u), ir.Imm16(0xBEEF), {});
    p.Finish();
    Shader::BufferResource guest{};
    guest.inline_words[0] = 0x10000;
    guest.inline_words[1] = w1;
    guest.inline_words[2] = 4;
    ASSERT_TRUE(p.info.buffers.try_push_back(guest));
    EvalInputs pin;
    pin.memory = {region};
    pin.slot_buffers[1] = std::vector<u8>(8);
    const EvalResult pr = Evaluate(p.program, pin);
    ASSERT_EQ(pr.status, EvalResult::Status::Finished) << pr.error;
    EXPECT_EQ(pr.memory[0].bytes[8], 7);
    EXPECT_EQ(pr.slot_buffers.at(1)[6], 0xEF);
    EXPECT_EQ(pr.slot_buffers.at(1)[7], 0xBE);
}

TEST(IrEval, SharedMemoryRegistersAndDiscard) {
    TestProgram t;
    Block* a = t.NewBlock();
    IREmitter ir{*a};
    // 64-bit accesses index 8-byte elements: address 12 is element 1.
    ir.WriteShared(64, ir.Imm64(u64{0x1122334455667788}), ir.Imm32(12u));
    const Value lo = ir.LoadShared(32, false, ir.Imm32(8u));
    // The atomic returns the old word (0x55667788) and leaves 0x55667789, so lds[8] becomes 0x89
    // and sgpr 3 becomes twice the old word.
    const U32 old = U32{ir.SharedAtomicIAdd(ir.Imm32(8u), ir.Imm32(1u), false)};
    ir.SetScalarReg(ScalarReg{3}, U32{ir.IAdd(U32{lo}, old)});
    ir.SetVectorReg(VectorReg{1}, U32{ir.IAdd(ir.GetVectorReg(VectorReg{1}), ir.Imm32(1u))});
    // Discard only fires when sgpr 7 is 1. The second run below sets it, and its empty outputs
    // show the later attribute write is dropped.
    ir.Discard(ir.IEqual(ir.GetScalarReg(ScalarReg{7}), ir.Imm32(1u)));
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 0);
    t.Finish();

    EvalInputs in;
    in.vgpr[1] = 41;
    EvalResult r = Evaluate(t.program, in);
    ASSERT_EQ(r.status, EvalResult::Status::Finished) << r.error;
    EXPECT_EQ(r.sgpr[3], 2u * 0x55667788u);
    EXPECT_EQ(r.vgpr[1], 42u);
    EXPECT_EQ(r.lds[8], 0x89);
    EXPECT_EQ(r.outputs.size(), 1u);
    in.sgpr[7] = 1;
    r = Evaluate(t.program, in);
    EXPECT_EQ(r.status, EvalResult::Status::Discarded);
    EXPECT_TRUE(r.outputs.empty());
}

// With no hook the image read ends the run with an Error whose text names the opcode; a hook that
// returns a value lets the same program finish.
TEST(IrEval, ReportsWhatItCannotRun) {
    TestProgram t;
    Block* a = t.NewBlock();
    IREmitter ir{*a};
    const Value handle = ir.ImageHandle(
        ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), {});
    (void)ir.ImageRead(handle, ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u)), ir.Imm32(0u),
                       ir.Imm32(0u), {});
    t.Finish();
    EvalResult r = Evaluate(t.program, {});
    EXPECT_EQ(r.status, EvalResult::Status::Error);
    EXPECT_NE(r.error.find("ImageRead"), std::string::npos);

    Kv8Test::EvalHooks hooks;
    hooks.image = [](const Inst&, std::span<const EvalValue>) -> std::optional<EvalValue> {
        return V(Type::F32x4, {1, 2, 3, 4});
    };
    r = Evaluate(t.program, {}, hooks);
    EXPECT_EQ(r.status, EvalResult::Status::Finished) << r.error;
}

} // namespace
