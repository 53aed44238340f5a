/*
 * Tests for the shader translator. Each case builds a fresh TranslatedShader and either drives its
 * translator directly through the operand helpers (GetSrc*, SetDst*) or translates assembled GCN
 * code. It then runs the resulting IR with EvalInputs and compares the registers in the
 * EvalResult. The cases cover 32-bit, 64-bit, 16-bit, packed and mixed operand reads and writes,
 * bounded register arithmetic, block conditions and the program counter, and the stage prologues
 * that fill registers before the first instruction. They also cover scratch VGPR allocation and
 * register indices past the file. Fatal paths are checked with death tests on their messages, and
 * recoverable ones through the translation_failed flag and captured stderr.
 */
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fake_guest_memory.h"
#include "translate_rig.h"

using namespace Kv8Test;
using Shader::HwStage;
using Shader::SwStage;
using Shader::Gcn::InstOperand;
using Shader::Gcn::OperandField;
using Shader::IR::Attribute;
namespace IR = Shader::IR;

namespace {

// Sets only the field and the encoded code. Every other member (abs, neg, op_sel, clamp,
// multiplier...) keeps the value a default-constructed InstOperand has, so cases set just the
// modifiers they test.
InstOperand Operand(OperandField field, u32 code = 0) {
    InstOperand op;
    op.field = field;
    op.code = code;
    return op;
}
// For register fields the code is the register index, so Vgpr(7) reads or writes v7.
InstOperand Vgpr(u32 code) {
    return Operand(OperandField::VectorGPR, code);
}
InstOperand Sgpr(u32 code) {
    return Operand(OperandField::ScalarGPR, code);
}

// Results come back as raw 32-bit register words, so expected doubles are compared as bit
// patterns; DoubleBits(1.0) is what a 64-bit float literal of 0x3FF00000 must produce.
u64 DoubleBits(f64 value) {
    return std::bit_cast<u64>(value);
}

// ---- operand reads and writes -------------------------------------------------------------

struct OperandCase {
    // Shown by SCOPED_TRACE, so a failure names the case.
    const char* name;
    InstOperand op;
    // Raw bits expected in v0, whether the operand was read as U32 or F32.
    u32 expected;
};

// Inputs every operand case runs with.
EvalInputs OperandInputs() {
    // Every register gets a distinct repeating pattern, so reading the wrong register or the wrong
    // half of a pair shows up as a wrong value. lane_id 35 with exec true puts the lane's EXEC bit
    // at bit 35 of the 64-bit mask, which is bit 3 of the high word.
    EvalInputs in;
    in.sgpr[5] = 0x11111111;
    in.sgpr[6] = 0x22222222;
    in.vgpr[7] = 0x33333333;
    in.vgpr[8] = 0x44444444;
    in.vcc_lo = 0x55555555;
    in.vcc_hi = 0x66666666;
    in.m0 = 0x77777777;
    in.scc = true;
    in.exec = true;
    in.lane_id = 35;
    return in;
}

// Each case reads its operand through GetSrc and stores the value in v0, so the evaluated v0 is
// exactly what the read produced.
TEST(TranslatorOperands, Reads32) {
    // Takes the operand by value, so the case table's base operands are not changed by adding
    // modifiers.
    auto with = [](InstOperand op, bool abs, bool neg) {
        op.abs = abs;
        op.neg = neg;
        return op;
    };
    // Inline integer codes map linearly: 129 reads 1 and 192 reads 64, while 193 reads -1 and 200
    // reads -8 in two's complement. The modifiers work on bits, not on integer values. For |-8|,
    // 0xFFFFFFF8 loses bit 31 and gives 0x7FFFFFF8, and the negation then sets bit 31 again,
    // giving 0xFFFFFFF8. Negating scc (1) likewise only flips bit 31: 0x80000001.
    const std::vector<OperandCase> u32_cases = {
        {"zero", Operand(OperandField::ConstZero, 128), 0},
        {"1", Operand(OperandField::SignedConstIntPos, 129), 1},
        {"64", Operand(OperandField::SignedConstIntPos, 192), 64},
        {"-1", Operand(OperandField::SignedConstIntNeg, 193), 0xFFFFFFFF},
        {"-8", Operand(OperandField::SignedConstIntNeg, 200), 0xFFFFFFF8},
        {"-16", Operand(OperandField::SignedConstIntNeg, 208), 0xFFFFFFF0},
        // The absolute-value mask applies before the sign flip.
        {"|-8|", with(Operand(OperandField::SignedConstIntNeg, 200), true, false), 0x7FFFFFF8},
        {"-|-8|", with(Operand(OperandField::SignedConstIntNeg, 200), true, true), 0xFFFFFFF8},
        {"0.5", Operand(OperandField::ConstFloatPos_0_5, 240), 0x3F000000},
        {"-0.5", Operand(OperandField::ConstFloatNeg_0_5, 241), 0xBF000000},
        {"1.0", Operand(OperandField::ConstFloatPos_1_0, 242), 0x3F800000},
        {"-1.0", Operand(OperandField::ConstFloatNeg_1_0, 243), 0xBF800000},
        {"2.0", Operand(OperandField::ConstFloatPos_2_0, 244), 0x40000000},
        {"-2.0", Operand(OperandField::ConstFloatNeg_2_0, 245), 0xC0000000},
        {"4.0", Operand(OperandField::ConstFloatPos_4_0, 246), 0x40800000},
        {"-4.0", Operand(OperandField::ConstFloatNeg_4_0, 247), 0xC0800000},
        {"1/(2pi)", Operand(OperandField::ConstFloatInv2Pi, 248), 0x3E22F983},
        {"literal", Operand(OperandField::LiteralConst, 0xCAFEF00D), 0xCAFEF00D},
        {"s5", Sgpr(5), 0x11111111},
        {"v7", Vgpr(7), 0x33333333},
        {"vcc_lo", Operand(OperandField::VccLo, 106), 0x55555555},
        {"vcc_hi", Operand(OperandField::VccHi, 107), 0x66666666},
        {"m0", Operand(OperandField::M0, 124), 0x77777777},
        // Lane 35 active: bit 3 of EXEC's high word.
        {"exec_lo", Operand(OperandField::ExecLo, 126), 0},
        {"exec_hi", Operand(OperandField::ExecHi, 127), 8},
        {"scc", Operand(OperandField::Scc, 253), 1},
        {"-scc", with(Operand(OperandField::Scc, 253), false, true), 0x80000001},
    };
    // A new shader per case keeps one case's emitted IR out of the next case's run.
    for (const OperandCase& c : u32_cases) {
        SCOPED_TRACE(c.name);
        TranslatedShader shader;
        // The translator is driven without decoding any instruction; SetDst and GetSrc emit IR
        // straight into the shader's program.
        auto& t = shader.Direct();
        t.SetDst(Vgpr(0), t.GetSrc<IR::U32>(c.op));
        // Run evaluates the emitted IR. A result that is not Ok carries its error text, which the
        // assertion prints.
        const EvalResult r = shader.Run(OperandInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[0], c.expected);
    }
    // Float reads apply abs and neg as float sign operations. |-2.0| gives 2.0, negating that
    // gives -2.0, and a negated literal holding 3.5 gives -3.5. Register reads pass their bits
    // through unchanged.
    const std::vector<OperandCase> f32_cases = {
        // Integer constants read as floats keep their bit patterns.
        {"int 2", Operand(OperandField::SignedConstIntPos, 130), 2},
        {"int -1", Operand(OperandField::SignedConstIntNeg, 193), 0xFFFFFFFF},
        {"1/(2pi)", Operand(OperandField::ConstFloatInv2Pi, 248), Bits(0.15915494f)},
        {"|-2.0|", with(Operand(OperandField::ConstFloatNeg_2_0, 245), true, false), Bits(2.0f)},
        {"-|-2.0|", with(Operand(OperandField::ConstFloatNeg_2_0, 245), true, true), Bits(-2.0f)},
        {"-literal", with(Operand(OperandField::LiteralConst, Bits(3.5f)), false, true),
         Bits(-3.5f)},
        {"v7", Vgpr(7), 0x33333333},
        {"m0", Operand(OperandField::M0, 124), 0x77777777},
    };
    for (const OperandCase& c : f32_cases) {
        SCOPED_TRACE(c.name);
        TranslatedShader shader;
        auto& t = shader.Direct();
        t.SetDst(Vgpr(0), t.GetSrc<IR::F32>(c.op));
        const EvalResult r = shader.Run(OperandInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[0], c.expected);
    }
}

// Reads a 64-bit operand as U64 or F64 and writes it to the pair v0:v1, low word first.
TEST(TranslatorOperands, Reads64) {
    struct Case {
        const char* name;
        InstOperand op;
        bool as_float;
        u64 expected;
    };
    auto with = [](InstOperand op, bool abs, bool neg) {
        op.abs = abs;
        op.neg = neg;
        return op;
    };
    // Register pairs take the named register as the low word: s[5:6] is 0x22222222_11111111.
    // Negative inline integers sign-extend, so -3 gives ~2 = 0xFFFFFFFFFFFFFFFD, and float
    // constants give double patterns even when read as U64. On 64-bit integers, abs clears bit 63
    // and neg flips it. Thus |s[5:6]| is unchanged, since its bit 63 is already 0, and -v[7:8]
    // turns the high word 0x44444444 into 0xC4444444.
    const std::vector<Case> cases = {
        {"s[5:6]", Sgpr(5), false, 0x2222222211111111ull},
        {"v[7:8]", Vgpr(7), true, 0x4444444433333333ull},
        {"vcc", Operand(OperandField::VccLo, 106), false, 0x6666666655555555ull},
        {"exec", Operand(OperandField::ExecLo, 126), false, 1ull << 35},
        {"zero", Operand(OperandField::ConstZero, 128), true, 0},
        {"17", Operand(OperandField::SignedConstIntPos, 145), false, 17},
        // Integer constants keep their patterns as doubles too.
        {"17 as f64", Operand(OperandField::SignedConstIntPos, 145), true, 17},
        {"-3", Operand(OperandField::SignedConstIntNeg, 195), false, ~u64{2}},
        {"-3 as f64", Operand(OperandField::SignedConstIntNeg, 195), true, ~u64{2}},
        {"-4.0", Operand(OperandField::ConstFloatNeg_4_0, 247), true, DoubleBits(-4.0)},
        {"0.5 as u64", Operand(OperandField::ConstFloatPos_0_5, 240), false, DoubleBits(0.5)},
        // A 64-bit float takes the literal as its high word; an integer zero-extends it.
        {"literal f64", Operand(OperandField::LiteralConst, 0x3FF00000), true, DoubleBits(1.0)},
        {"literal u64", Operand(OperandField::LiteralConst, 0x3FF00000), false, 0x3FF00000},
        {"literal u64 high bit", Operand(OperandField::LiteralConst, 0x80000000), false,
         0x80000000},
        {"|s[5:6]| u64", with(Sgpr(5), true, false), false, 0x2222222211111111ull},
        {"-v[7:8] u64", with(Vgpr(7), false, true), false, 0xC444444433333333ull},
        {"-|-1| u64", with(Operand(OperandField::SignedConstIntNeg, 193), true, true), false,
         ~u64{0}},
        {"|-1| u64", with(Operand(OperandField::SignedConstIntNeg, 193), true, false), false,
         0x7FFFFFFFFFFFFFFFull},
        {"-2.0 f64", with(Operand(OperandField::ConstFloatPos_2_0, 244), false, true), true,
         DoubleBits(-2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TranslatedShader shader;
        auto& t = shader.Direct();
        if (c.as_float) {
            t.SetDst64(Vgpr(0), t.GetSrc64<IR::F64>(c.op));
        } else {
            t.SetDst64(Vgpr(0), t.GetSrc64<IR::U64>(c.op));
        }
        const EvalResult r = shader.Run(OperandInputs());
        ASSERT_TRUE(r.Ok()) << r.error;
        // SetDst64 on Vgpr(0) fills v0 and v1, so the expected value is checked word by word.
        EXPECT_EQ(r.vgpr[0], static_cast<u32>(c.expected));
        EXPECT_EQ(r.vgpr[1], static_cast<u32>(c.expected >> 32));
    }
}

// Covers 16-bit half reads, packed two-lane reads and mixed-precision reads. All of them draw on
// v3, v4 and v5 set up below.
TEST(TranslatorOperands, HalvesAndPairs) {
    EvalInputs in = OperandInputs();
    in.vgpr[3] = 0x80011234; // low 0x1234, high 0x8001
    in.vgpr[4] = 0x3C004000; // low half 2.0, high half 1.0
    in.vgpr[5] = 0xFFFE0003;
    // GetSrc16 picks the half named by op_sel. The bool template argument chooses sign or zero
    // extension into U32, and the F32 form converts the half-precision value to single precision;
    // for example, low half 0x4000 of v4 becomes Bits(2.0f).
    const auto run16 = [&](InstOperand op, bool is_signed, bool as_float) {
        TranslatedShader shader;
        auto& t = shader.Direct();
        if (as_float) {
            t.SetDst(Vgpr(0), t.GetSrc16<IR::F32>(op));
        } else if (is_signed) {
            t.SetDst(Vgpr(0), t.GetSrc16<IR::U32, true>(op));
        } else {
            t.SetDst(Vgpr(0), t.GetSrc16<IR::U32, false>(op));
        }
        const EvalResult r = shader.Run(in);
        EXPECT_TRUE(r.Ok()) << r.error;
        return r.vgpr[0];
    };
    InstOperand hi = Vgpr(3);
    hi.op_sel = true;
    // High half 0x8001 zero-extends to 0x00008001 and sign-extends to 0xFFFF8001; the low half
    // 0x1234 is positive, so sign extension leaves it as is.
    EXPECT_EQ(run16(hi, false, false), 0x8001u);
    EXPECT_EQ(run16(hi, true, false), 0xFFFF8001u);
    EXPECT_EQ(run16(Vgpr(3), true, false), 0x1234u);
    InstOperand fhi = Vgpr(4);
    fhi.op_sel = true;
    EXPECT_EQ(run16(Vgpr(4), false, true), Bits(2.0f));
    EXPECT_EQ(run16(fhi, false, true), Bits(1.0f));
    // Constants are never narrowed to 16 bits.
    EXPECT_EQ(run16(Operand(OperandField::ConstFloatPos_1_0, 242), false, true), Bits(1.0f));
    // Read as a 16-bit integer, the 1.0 constant still yields its full 32-bit float pattern
    // 0x3F800000.
    EXPECT_EQ(run16(Operand(OperandField::ConstFloatPos_1_0, 242), false, false), 0x3F800000u);

    // GetSrcPk returns the low lane first and the high lane second, each widened to 32 bits by the
    // signedness argument.
    const auto run_pk = [&](InstOperand op, bool is_signed) {
        TranslatedShader shader;
        auto& t = shader.Direct();
        std::pair<IR::U32, IR::U32> lanes =
            is_signed ? t.GetSrcPk<IR::U32, true>(op) : t.GetSrcPk<IR::U32, false>(op);
        t.SetDst(Vgpr(0), lanes.first);
        t.SetDst(Vgpr(1), lanes.second);
        const EvalResult r = shader.Run(in);
        EXPECT_TRUE(r.Ok()) << r.error;
        return std::pair{r.vgpr[0], r.vgpr[1]};
    };
    // An inline constant fills only the low lane here: the high lane reads 0 although op_sel_hi is
    // set.
    InstOperand one = Operand(OperandField::SignedConstIntPos, 129);
    one.op_sel_hi = true;
    EXPECT_EQ(run_pk(one, false), (std::pair<u32, u32>{1, 0}));
    // op_sel set takes the high half 0xFFFE for the low lane, and op_sel_hi clear takes the low
    // half 3 for the high lane, so the lanes come out swapped.
    InstOperand swapped = Vgpr(5);
    swapped.op_sel = true;
    swapped.op_sel_hi = false;
    EXPECT_EQ(run_pk(swapped, false), (std::pair<u32, u32>{0xFFFE, 3}));
    // With the usual selection, lane 0 is 3 and lane 1 is 0xFFFE, which sign-extends to 0xFFFFFFFE
    // (-2). neg negates lane 0 and neg_hi negates lane 1, so the lanes become -3 (0xFFFFFFFD) and
    // 2.
    InstOperand normal = Vgpr(5);
    normal.op_sel_hi = true;
    EXPECT_EQ(run_pk(normal, true), (std::pair<u32, u32>{3, 0xFFFFFFFE}));
    normal.neg = true;
    normal.neg_hi = true;
    EXPECT_EQ(run_pk(normal, true), (std::pair<u32, u32>{0xFFFFFFFD, 2}));

    // Mixed precision: a register half when op_sel_hi is set, else the 32-bit float; neg_hi is
    // the absolute value.
    const auto run_mix = [&](InstOperand op) {
        TranslatedShader shader;
        auto& t = shader.Direct();
        t.SetDst(Vgpr(0), t.GetSrcMix(op));
        const EvalResult r = shader.Run(in);
        EXPECT_TRUE(r.Ok()) << r.error;
        return r.vgpr[0];
    };
    // op_sel_hi makes this a half read and op_sel selects the high half of v4, 0x3C00, so the
    // value is 1.0; neg then turns it into -1.0.
    InstOperand mix = Vgpr(4);
    mix.op_sel_hi = true;
    mix.op_sel = true;
    EXPECT_EQ(run_mix(mix), Bits(1.0f));
    mix.neg = true;
    EXPECT_EQ(run_mix(mix), Bits(-1.0f));
    // A literal is taken as the whole 32-bit float -6.0, and neg_hi takes its absolute value,
    // giving 6.0.
    InstOperand whole = Operand(OperandField::LiteralConst, Bits(-6.0f));
    whole.op_sel_hi = true; // constants ignore it
    whole.neg_hi = true;
    EXPECT_EQ(run_mix(whole), Bits(6.0f));
}

// Destination modifiers on 32-bit, 16-bit, 64-bit and packed writes. Each block reads back
// registers in the evaluated result.
TEST(TranslatorOperands, Writes) {
    // F32 results get the multiplier, then the clamp; U32 results get neither.
    {
        // Traced: 3.0 times 0.5 is 1.5, which the clamp lowers to 1.0 in v0. Without the clamp, v1
        // keeps 1.5. v2 holds an integer 3, which neither the multiplier 4 nor the clamp changes.
        TranslatedShader shader;
        auto& t = shader.Direct();
        InstOperand dst = Vgpr(0);
        dst.multiplier = 0.5f;
        dst.clamp = true;
        t.SetDst(dst, t.ir.Imm32(3.0f));
        InstOperand dst2 = Vgpr(1);
        dst2.multiplier = 0.5f;
        t.SetDst(dst2, t.ir.Imm32(3.0f));
        InstOperand dst3 = Vgpr(2);
        dst3.multiplier = 4.0f;
        dst3.clamp = true;
        t.SetDst(dst3, t.ir.Imm32(3u));
        const EvalResult r = shader.Run();
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[0], Bits(1.0f));
        EXPECT_EQ(r.vgpr[1], Bits(1.5f));
        EXPECT_EQ(r.vgpr[2], 3u);
    }
    // 16-bit writes keep the other half.
    {
        // Each SetDst16 replaces only the selected half of a register that was preset to a marker.
        TranslatedShader shader;
        auto& t = shader.Direct();
        InstOperand hi = Vgpr(0);
        hi.op_sel = true;
        hi.clamp = true;
        // 0x12345 does not fit in 16 unsigned bits, so the clamp saturates it to 0xFFFF, which
        // lands in the high half of 0xAAAABBBB.
        t.SetDst16<false>(hi, t.ir.Imm32(0x12345u));
        InstOperand lo = Vgpr(1);
        // A float value is stored as half precision: 1.0 becomes 0x3C00 in the low half.
        t.SetDst16<false>(lo, t.ir.Imm32(1.0f));
        InstOperand signed_hi = Vgpr(2);
        signed_hi.op_sel = true;
        signed_hi.clamp = true;
        t.SetDst16<true>(signed_hi, t.ir.Imm32(0xFFFF0000u)); // -65536 clamps to -32768
        EvalInputs in;
        in.vgpr[0] = 0xAAAABBBB;
        in.vgpr[1] = 0xAAAABBBB;
        in.vgpr[2] = 0x0000CCCC;
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[0], 0xFFFFBBBBu);
        EXPECT_EQ(r.vgpr[1], 0xAAAA3C00u);
        EXPECT_EQ(r.vgpr[2], 0x8000CCCCu);
    }
    // 64-bit writes: register pairs, VCC, and EXEC from the lane mask.
    {
        TranslatedShader shader;
        auto& t = shader.Direct();
        // The low word goes to the named register and the high word to the next one: s10 gets
        // 0x89ABCDEF and s11 gets 0x01234567. VCC splits the same way into vcc_lo and vcc_hi.
        t.SetDst64(Sgpr(10), t.ir.Imm64(u64{0x0123456789ABCDEF}));
        t.SetDst64(Operand(OperandField::VccLo, 106), t.ir.Imm64(u64{0xFEDCBA9876543210}));
        // A 64-bit EXEC write sets the lane's exec from bit lane_id of the mask. Bit 9 with
        // lane_id 9 turns exec on, although the input had it off.
        t.SetDst64(Operand(OperandField::ExecLo, 126), t.ir.Imm64(u64{1} << 9));
        InstOperand doubled = Vgpr(4);
        // The multiplier also scales 64-bit float results: 1.5 times 2.0 stores 3.0 across v4:v5.
        doubled.multiplier = 2.0f;
        t.SetDst64(doubled, t.ir.Imm64(1.5));
        EvalInputs in;
        in.lane_id = 9;
        in.exec = false;
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.sgpr[10], 0x89ABCDEFu);
        EXPECT_EQ(r.sgpr[11], 0x01234567u);
        EXPECT_EQ(r.vcc_lo, 0x76543210u);
        EXPECT_EQ(r.vcc_hi, 0xFEDCBA98u);
        EXPECT_TRUE(r.exec);
        EXPECT_EQ(u64{r.vgpr[4]} | (u64{r.vgpr[5]} << 32), DoubleBits(3.0));
    }
    // Packed writes.
    {
        TranslatedShader shader;
        auto& t = shader.Direct();
        // Packed lanes are cut to 16 bits each, with the high lane in the upper half. Unclamped,
        // 0x15678 keeps 0x5678, giving 0x56781234. With the clamp it saturates to 0xFFFF, giving
        // 0xFFFF1234. Packed floats become halves: 1.0 is 0x3C00 and -2.0 is 0xC000.
        t.SetDstPk<IR::U32, false>(Vgpr(0), {t.ir.Imm32(0x1234u), t.ir.Imm32(0x15678u)});
        InstOperand clamped = Vgpr(1);
        clamped.clamp = true;
        t.SetDstPk<IR::U32, false>(clamped, {t.ir.Imm32(0x1234u), t.ir.Imm32(0x15678u)});
        t.SetDstPk<IR::F32, false>(Vgpr(2), {t.ir.Imm32(1.0f), t.ir.Imm32(-2.0f)});
        const EvalResult r = shader.Run();
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[0], 0x56781234u);
        EXPECT_EQ(r.vgpr[1], 0xFFFF1234u);
        EXPECT_EQ(r.vgpr[2], 0xC0003C00u);
    }
}

// Each field's code is set to its own enum value only so the operand is well formed; the test
// checks the stderr message and the value written.
TEST(TranslatorOperands, SubDwordAndDppHalvesReadZero) {
    // 16-bit reads of operands the translation does not handle report them and read 0.
    for (const auto field : {OperandField::Sdwa, OperandField::Dpp}) {
        TranslatedShader shader;
        auto& t = shader.Direct();
        // gtest's stderr capture must start before the read, because the message is printed while
        // the IR is emitted, not when it runs.
        testing::internal::CaptureStderr();
        t.SetDst(Vgpr(0), t.GetSrc16<IR::U32>(Operand(field, static_cast<u32>(field))));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(field == OperandField::Sdwa ? "unhandled SDWA" : "unhandled DPP"),
                  std::string::npos)
            << log;
        EvalInputs in;
        in.vgpr[0] = 0xFFFFFFFF;
        // v0 starts as all ones, so reading 0 proves the write happened with a zero value.
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vgpr[0], 0u);
    }
    // Only the 16-bit path logs and goes on; a 32-bit read of a DPP operand stops the process with
    // the same text.
    EXPECT_DEATH(
        {
            TranslatedShader shader;
            auto& t = shader.Direct();
            (void)t.GetSrc<IR::U32>(Operand(OperandField::Dpp, 250));
        },
        "unhandled DPP");
}

// Operands that have no meaning for the requested width or direction abort translation; each death
// test matches the fatal message.
TEST(TranslatorOperandsDeathTest, ImpossibleOperandsStop) {
    // A 32-bit write to EXEC's low word is fatal, although a 64-bit write to the same field works
    // (see the Writes test).
    EXPECT_DEATH(
        {
            TranslatedShader shader;
            auto& t = shader.Direct();
            t.SetDst(Operand(OperandField::ExecLo, 126), t.ir.Imm32(1u));
        },
        "Unknown field 126");
    // The 1/(2pi) constant has no 64-bit form here, and LdsDirect is not readable as a plain
    // source.
    EXPECT_DEATH(
        {
            TranslatedShader shader;
            auto& t = shader.Direct();
            (void)t.GetSrc64<IR::U64>(Operand(OperandField::ConstFloatInv2Pi, 248));
        },
        "Unexpected operand: 248");
    EXPECT_DEATH(
        {
            TranslatedShader shader;
            auto& t = shader.Direct();
            (void)t.GetSrc<IR::U32>(Operand(OperandField::LdsDirect, 254));
        },
        "Unexpected operand: 254");
}

// The bounds the checks prove: Param0 plus 31 is the last parameter attribute, scalar register 103
// and vector register 255 are the last reachable by addition, and going below 0 is an underflow.
// Each overflow aborts with a register-arithmetic message instead of wrapping.
TEST(TranslatorRegisters, ArithmeticIsBounded) {
    EXPECT_EQ(IR::Attribute::Param0 + 31, IR::Attribute::Param31);
    EXPECT_EQ(static_cast<u32>(static_cast<IR::ScalarReg>(100) + 3), 103u);
    EXPECT_EQ(static_cast<u32>(static_cast<IR::VectorReg>(250) + 5), 255u);
    EXPECT_DEATH((void)(IR::Attribute::Param0 + 32), "Overflow on register arithmetic");
    EXPECT_DEATH((void)(static_cast<IR::ScalarReg>(100) + 4), "Overflow on register arithmetic");
    EXPECT_DEATH((void)(static_cast<IR::VectorReg>(1) + (-2)), "Underflow on register arithmetic");
}

// ---- blocks -------------------------------------------------------------------------------

TEST(TranslatorBlocks, ConditionsAndTheProgramCounter) {
    REQUIRE_LLVM_MC();
    // A conditional branch over one 4-byte instruction: the block's condition decides which
    // successor runs.
    const auto code = AssembleProgram(R"(
        s_cmp_eq_u32 s0, s1
        s_cbranch_scc0 1
        s_mov_b32 s2, 1
        s_mov_b32 s3, 2
    )");
    // The whole program is translated once and then run twice with different inputs, so both paths
    // of the one branch get checked.
    TranslatedShader shader;
    shader.Translate(code);
    // With s0 equal to s1, scc is 1 and the branch falls through, so s2 gets 1. With s1 = 5, the
    // branch skips the 4-byte s_mov to s2, which stays 0, while s3 is set on both paths.
    EvalInputs in;
    in.sgpr[0] = 4;
    in.sgpr[1] = 4;
    EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.sgpr[2], 1u);
    EXPECT_EQ(r.sgpr[3], 2u);
    in.sgpr[1] = 5;
    r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.sgpr[2], 0u);
    EXPECT_EQ(r.sgpr[3], 2u);

    // A block without instructions keeps its condition untouched.
    TranslatedShader empty;
    auto& t = empty.Direct();
    // An empty instruction span leaves the block with no instructions, and the Scc1 condition
    // passed in is not applied to it.
    t.Translate(empty.program->blocks.front(), 0, IR::Condition::Scc1, {});
    EXPECT_TRUE(empty.program->blocks.front()->Cond().IsEmpty());
    EXPECT_TRUE(empty.program->blocks.front()->empty());

    // S_GETPC_B64 sees the offset of the next instruction: a block at byte 16 with a 4-byte
    // S_GETPC_B64 first gives 20, and the high word is 0.
    const auto getpc = Assemble("s_getpc_b64 s[4:5]");
    ASSERT_TRUE(getpc.has_value());
    // Decodes one instruction from the assembled words, so the block can be translated at a chosen
    // byte offset instead of as part of a program.
    Shader::Gcn::GcnDecodeContext decoder;
    Shader::Gcn::GcnCodeSlice slice{*getpc};
    const Shader::Gcn::GcnInst inst = decoder.decodeInstruction(slice);
    TranslatedShader pc;
    auto& tp = pc.Direct();
    tp.Translate(pc.program->blocks.front(), 16, IR::Condition::True, {&inst, 1});
    EvalInputs pc_in;
    // s5 starts nonzero, so a 0 result shows the high word was written, not left alone.
    pc_in.sgpr[5] = 0xFFFF;
    r = pc.Run(pc_in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.sgpr[4], 20u);
    EXPECT_EQ(r.sgpr[5], 0u);
}

// ---- prologue -----------------------------------------------------------------------------

struct PrologueRun {
    // The evaluation result, plus whether translation flagged the shader as failed.
    EvalResult result;
    bool failed;
};

// The setup callback sets the runtime and profile fields before Translate, since the prologue is
// emitted during translation. The inputs are taken by value, so one EvalInputs can serve several
// calls unchanged. Since the program is a lone kEndPgm, any register that differs from its marker,
// and EXEC turning on, comes from what translation emits before that instruction.
PrologueRun RunPrologue(SwStage sw, HwStage hw, const std::function<void(TranslatedShader&)>& setup,
                        EvalInputs in = {}) {
    TranslatedShader shader{sw, hw};
    setup(shader);
    // Registers the prologue leaves alone keep a marker.
    in.vgpr.fill(0xDEADDEAD);
    in.sgpr.fill(0xDEADDEAD);
    in.exec = false;
    const std::vector<u32> code = {kEndPgm};
    shader.Translate(code, true);
    return {shader.Run(in), shader.info.translation_failed};
}

// Attribute inputs are keyed by attribute, component and vertex, and hold raw bits.
void SetAttr(EvalInputs& in, Attribute attr, u32 comp, u32 bits, u32 vertex = 0) {
    in.attributes[{attr, comp, vertex}] = bits;
}

// With user_sgpr_count 3, only the first three user data words reach s0 to s2. The fourth word
// (10) is not copied, so s3 keeps its marker, and EXEC is turned on.
TEST(Prologue, UserDataAndExec) {
    EvalInputs in;
    in.user_data = {7, 8, 9, 10};
    const auto run = RunPrologue(
        SwStage::Compute, HwStage::Compute, [](auto& s) { s.runtime.user_sgpr_count = 3; }, in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_TRUE(run.result.exec);
    EXPECT_EQ(run.result.sgpr[0], 7u);
    EXPECT_EQ(run.result.sgpr[1], 8u);
    EXPECT_EQ(run.result.sgpr[2], 9u);
    EXPECT_EQ(run.result.sgpr[3], 0xDEADDEADu);
}

TEST(Prologue, FragmentInputLayout) {
    EvalInputs in;
    SetAttr(in, Attribute::BaryCoordSmooth, 0, Bits(0.25f));
    SetAttr(in, Attribute::BaryCoordSmooth, 1, Bits(0.5f));
    SetAttr(in, Attribute::FragCoord, 0, Bits(10.0f));
    SetAttr(in, Attribute::FragCoord, 1, Bits(20.0f));
    SetAttr(in, Attribute::FragCoord, 3, Bits(4.0f));
    SetAttr(in, Attribute::IsFrontFace, 0, 1);
    SetAttr(in, Attribute::PackedAncillary, 0, 0xABC);
    SetAttr(in, Attribute::SampleMask, 0, 0xFF);
    // addr gives each input bit its register slot, while ena decides whether that slot gets the
    // real value or 0. regs lists the VGPR values to check.
    struct Case {
        const char* name;
        u32 addr;
        u32 ena;
        bool barycentrics;
        std::vector<std::pair<u32, u32>> regs; // register, value
    };
    // Traced from the cases: in 0x302, bit 1 is the barycentric pair in v0 and v1, and bits 8 and
    // 9 are the x and y coordinates in v2 and v3. Clearing bit 9 in ena zeroes v3 but keeps its
    // slot. In 0x182, bit 7 takes v2, which is left alone, pushing x to v3. w reciprocal gives
    // 1/4.0 = 0.25. With ena 0, all three slots of 0x7000 are written with 0.
    const std::vector<Case> cases = {
        {"0x302 with barycentrics",
         0x302,
         0x302,
         true,
         {{0, Bits(0.25f)}, {1, Bits(0.5f)}, {2, Bits(10.0f)}, {3, Bits(20.0f)}}},
        // A coordinate whose enable bit is clear reads 0.0 but keeps its register.
        {"0x302, y disabled",
         0x302,
         0x102,
         true,
         {{0, Bits(0.25f)}, {2, Bits(10.0f)}, {3, Bits(0.0f)}}},
        // Without barycentrics their registers are not written, yet still reserved.
        {"0x302 without barycentrics",
         0x302,
         0x302,
         false,
         {{0, 0xDEADDEAD}, {1, 0xDEADDEAD}, {2, Bits(10.0f)}, {3, Bits(20.0f)}}},
        // Bit 7 shifts every later input by one register.
        {"bit 7",
         0x182,
         0x182,
         true,
         {{1, Bits(0.5f)}, {2, 0xDEADDEAD}, {3, Bits(10.0f)}, {4, 0xDEADDEAD}}},
        {"w reciprocal", 0x800, 0x800, true, {{0, Bits(0.25f)}}},
        {"front face as 1", 0x1000, 0x1000, true, {{0, 1}}},
        {"ancillary", 0x2000, 0x2000, true, {{0, 0xABC}}},
        {"disabled inputs", 0x7000, 0x0000, true, {{0, 0}, {1, 0}, {2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = RunPrologue(
            SwStage::Fragment, HwStage::Fragment,
            [&](TranslatedShader& s) {
                s.runtime.hw.fs_info.ps_input_addr = c.addr;
                s.runtime.hw.fs_info.ps_input_ena = c.ena;
                // front_face_all_bits 1 makes the front face read as the integer 1 instead of a
                // float.
                s.runtime.hw.fs_info.front_face_all_bits = 1;
                s.profile.has_fragment_barycentric = c.barycentrics;
            },
            in);
        ASSERT_TRUE(run.result.Ok()) << run.result.error;
        for (const auto& [reg, value] : c.regs) {
            EXPECT_EQ(run.result.vgpr[reg], value) << "v" << reg;
        }
    }
}

// Input bits 12 and 14 place the front face in v0 and the coverage in v1. all_bits 0 gives a float
// face of 1.0 or -1.0, and 1 gives an integer 1 or 0. Coverage keeps only the low num_samples bits
// of the 0x1234FFFF sample mask: 4 samples give 0xF and 16 give 0xFFFF. 0 samples read as a mask
// of 1, and a helper invocation reads 0.
TEST(Prologue, FragmentFrontFaceAndCoverage) {
    struct Case {
        const char* name;
        u8 all_bits;
        u8 samples;
        bool front;
        bool helper;
        u32 face;
        u32 coverage;
    };
    const std::vector<Case> cases = {
        {"float front, 4 samples", 0, 4, true, false, Bits(1.0f), 0xF},
        {"float back, helper", 0, 4, false, true, Bits(-1.0f), 0},
        {"int back, 0 samples", 1, 0, false, false, 0, 1},
        {"1 sample, helper", 1, 1, true, true, 1, 0},
        {"16 samples", 1, 16, true, false, 1, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EvalInputs in;
        SetAttr(in, Attribute::IsFrontFace, 0, c.front ? 1 : 0);
        SetAttr(in, Attribute::IsHelperInvocation, 0, c.helper ? 1 : 0);
        SetAttr(in, Attribute::SampleMask, 0, 0x1234FFFF);
        const auto run = RunPrologue(
            SwStage::Fragment, HwStage::Fragment,
            [&](TranslatedShader& s) {
                s.runtime.hw.fs_info.ps_input_addr = 0x5000; // front face, coverage
                s.runtime.hw.fs_info.ps_input_ena = 0x5000;
                s.runtime.hw.fs_info.front_face_all_bits = c.all_bits;
                s.runtime.hw.fs_info.num_samples = c.samples;
            },
            in);
        ASSERT_TRUE(run.result.Ok()) << run.result.error;
        EXPECT_EQ(run.result.vgpr[0], c.face);
        EXPECT_EQ(run.result.vgpr[1], c.coverage);
    }
}

TEST(Prologue, VertexStages) {
    // The vertex index goes in v0 and the instance index in v3. v1 and v2 hold the instance index
    // divided by step rates 0 and 1: 37 / 4 = 9, and a rate of 0 gives 0.
    EvalInputs in;
    SetAttr(in, Attribute::VertexId, 0, 100);
    SetAttr(in, Attribute::InstanceId, 0, 37);
    SetAttr(in, Attribute::BaseVertex, 0, 30);
    SetAttr(in, Attribute::BaseInstance, 0, 7);
    // Step rates divide the instance index; a rate of 0 gives 0.
    auto run = RunPrologue(
        SwStage::Vertex, HwStage::Vertex,
        [](TranslatedShader& s) {
            s.runtime.input_vgpr_count = 3;
            s.runtime.sw.vs_info.step_rate_0 = 4;
            s.runtime.sw.vs_info.step_rate_1 = 0;
        },
        in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_EQ(run.result.vgpr[0], 100u);
    EXPECT_EQ(run.result.vgpr[1], 9u);
    EXPECT_EQ(run.result.vgpr[2], 0u);
    EXPECT_EQ(run.result.vgpr[3], 37u);

    // The local stage writes 0 into register 1 and leaves register 2 alone.
    run = RunPrologue(
        SwStage::Vertex, HwStage::Local,
        [](TranslatedShader& s) {
            s.runtime.input_vgpr_count = 3;
            s.runtime.sw.vs_info.step_rate_0 = 4;
        },
        in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_EQ(run.result.vgpr[1], 0u);
    EXPECT_EQ(run.result.vgpr[2], 0xDEADDEADu);
    EXPECT_EQ(run.result.vgpr[3], 37u);

    // An indirect draw's base vertex at shader register 76 + 12 lands in user register 12 and
    // is taken off the vertex index; the base instance likewise.
    run = RunPrologue(
        SwStage::Vertex, HwStage::Vertex,
        [](TranslatedShader& s) {
            s.runtime.input_vgpr_count = 3;
            s.runtime.sw.vs_info.base_vertex_sh_offset = 76 + 12;
            s.runtime.sw.vs_info.base_instance_sh_offset = 76 + 13;
        },
        in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_EQ(run.result.sgpr[12], 30u);
    EXPECT_EQ(run.result.sgpr[13], 7u);
    EXPECT_EQ(run.result.vgpr[0], 70u);
    EXPECT_EQ(run.result.vgpr[3], 30u);

    // Fewer input registers: fewer writes.
    run = RunPrologue(
        SwStage::Vertex, HwStage::Vertex,
        [](TranslatedShader& s) { s.runtime.input_vgpr_count = 1; }, in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_EQ(run.result.vgpr[1], 0u);
    EXPECT_EQ(run.result.vgpr[2], 0xDEADDEADu);
    EXPECT_EQ(run.result.vgpr[3], 0xDEADDEADu);
}

// Each hardware stage has its own shader register base: 76 for vertex, 204 for export and 332 for
// local. The user register is the offset minus that base, and 0 means no register (0xFF). Offsets
// from base plus 16 upward, or below the base, abort translation.
TEST(Prologue, IndirectSgprOffsets) {
    using Shader::Gcn::UdRegFromShOffset;
    EXPECT_EQ(UdRegFromShOffset(0, HwStage::Vertex), 0xFF);
    EXPECT_EQ(UdRegFromShOffset(76 + 12, HwStage::Vertex), 12);
    EXPECT_EQ(UdRegFromShOffset(204 + 15, HwStage::Export), 15);
    EXPECT_EQ(UdRegFromShOffset(332, HwStage::Local), 0);
    EXPECT_DEATH((void)UdRegFromShOffset(76 + 16, HwStage::Vertex),
                 "Out of bounds indirect SGPR copy");
    EXPECT_DEATH((void)UdRegFromShOffset(75, HwStage::Vertex), "Out of bounds indirect SGPR copy");
}

TEST(Prologue, OtherStages) {
    EvalInputs in;
    for (u32 i = 0; i < 3; ++i) {
        SetAttr(in, Attribute::LocalInvocationId, i, 10 + i);
        SetAttr(in, Attribute::WorkgroupId, i, 20 + i);
    }
    SetAttr(in, Attribute::PrimitiveId, 0, 55);
    SetAttr(in, Attribute::PackedHullInvocationInfo, 0, 66);
    SetAttr(in, Attribute::OffChipLdsBase, 0, 77);
    SetAttr(in, Attribute::TessFactorsBufferBase, 0, 88);
    SetAttr(in, Attribute::TessellationEvaluationPointU, 0, Bits(0.25f));
    SetAttr(in, Attribute::TessellationEvaluationPointV, 0, Bits(0.75f));

    // Compute: local ids in registers 0 to 2, the enabled workgroup ids after the user data.
    auto run = RunPrologue(
        SwStage::Compute, HwStage::Compute,
        [](TranslatedShader& s) {
            s.runtime.user_sgpr_count = 4;
            s.runtime.hw.cs_info.tgid_enable = {0, 1, 1};
        },
        in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_EQ(run.result.vgpr[0], 10u);
    EXPECT_EQ(run.result.vgpr[2], 12u);
    EXPECT_EQ(run.result.sgpr[4], 21u);
    EXPECT_EQ(run.result.sgpr[5], 22u);
    EXPECT_EQ(run.result.sgpr[6], 0xDEADDEADu);

    // Hull: the off-chip base only when enabled.
    run = RunPrologue(
        SwStage::TessellationControl, HwStage::Hull,
        [](TranslatedShader& s) { s.runtime.user_sgpr_count = 8; }, in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_EQ(run.result.vgpr[0], 55u);
    EXPECT_EQ(run.result.vgpr[1], 66u);
    EXPECT_EQ(run.result.sgpr[8], 88u);
    run = RunPrologue(
        SwStage::TessellationControl, HwStage::Hull,
        [](TranslatedShader& s) {
            s.runtime.user_sgpr_count = 8;
            s.runtime.sw.hs_info.offchip_lds_enabled = 1;
        },
        in);
    EXPECT_EQ(run.result.sgpr[8], 77u);
    EXPECT_EQ(run.result.sgpr[9], 88u);

    // Domain.
    run = RunPrologue(
        SwStage::TessellationEval, HwStage::Vertex, [](TranslatedShader&) {}, in);
    ASSERT_TRUE(run.result.Ok()) << run.result.error;
    EXPECT_EQ(run.result.vgpr[0], Bits(0.25f));
    EXPECT_EQ(run.result.vgpr[1], Bits(0.75f));
    EXPECT_EQ(run.result.vgpr[2], 0u);
    EXPECT_EQ(run.result.vgpr[3], 55u);

    // Geometry: vertex offsets by input primitive.
    struct Case {
        u32 primitive;
        std::vector<std::pair<u32, u32>> regs;
    };
    const std::vector<Case> geometry = {
        {1, {{0, 0}, {1, 0xDEADDEAD}, {2, 55}, {3, 0xDEADDEAD}}},
        {2, {{0, 0}, {1, 1}, {2, 55}, {3, 0xDEADDEAD}}},
        {4, {{0, 0}, {1, 1}, {2, 55}, {3, 2}, {4, 0xDEADDEAD}}},
        {10, {{1, 1}, {3, 2}, {4, 3}, {5, 0xDEADDEAD}}},
        {13, {{0, 0}, {1, 1}, {2, 55}, {3, 2}, {4, 3}, {5, 4}, {6, 5}}},
    };
    for (const Case& c : geometry) {
        SCOPED_TRACE(c.primitive);
        run = RunPrologue(
            SwStage::Geometry, HwStage::Geometry,
            [&](TranslatedShader& s) { s.runtime.hw.gs_info.gs_input_primitive = c.primitive; },
            in);
        ASSERT_TRUE(run.result.Ok()) << run.result.error;
        for (const auto& [reg, value] : c.regs) {
            EXPECT_EQ(run.result.vgpr[reg], value) << "v" << reg;
        }
    }
}

TEST(Prologue, ScratchRegisters) {
    TranslatedShader shader;
    // With 250 VGPRs allocated, scratch registers start at v250, and the file ends at v255 (see
    // ArithmeticIsBounded).
    shader.runtime.allocated_vgprs = 250;
    auto& t = shader.Direct();
    const IR::VectorReg first = t.GetScratchVgpr(0x100);
    EXPECT_EQ(static_cast<u32>(first), 250u);
    // Asking again with the same key returns the same register instead of allocating a new one.
    EXPECT_EQ(t.GetScratchVgpr(0x100), first);
    // Keys 1 to 5 take v251 to v255, so key 0x100 and these five use up all six free registers.
    for (u32 key = 1; key <= 5; ++key) {
        EXPECT_EQ(static_cast<u32>(t.GetScratchVgpr(key)), 250u + key);
    }
    EXPECT_FALSE(shader.info.translation_failed);
    // The seventh distinct key finds no register left: the shader fails, the host goes on.
    (void)t.GetScratchVgpr(6);
    EXPECT_TRUE(shader.info.translation_failed);
}

} // namespace

namespace {

// Each case assembles a valid instruction and then overwrites one bit field in one of its 32-bit
// words with a register index too high for the range it covers.
TEST(TranslatorRegisters, IndicesPastTheRegisterFileFailTheShader) {
    REQUIRE_LLVM_MC();
    // llvm-mc refuses register ranges past the file, so valid encodings are patched: each
    // reads or writes registers past v255 or s103. The shader is refused and the host goes on.
    struct Case {
        const char* code;
        u32 word;
        u32 shift;
        u32 bits;
        u32 value;
    };
    const std::vector<Case> cases = {
        {"buffer_load_dwordx4 v[4:7], v0, s[8:11], 0 idxen", 1, 8, 8, 254},         // VDATA
        {"ds_read2_b64 v[4:7], v0 offset1:1", 1, 24, 8, 254},                       // VDST
        {"v_mad_u64_u32 v[4:5], s[4:5], v0, v1, v[4:5]", 0, 0, 8, 255},             // VDST
        {"image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf", 1, 16, 5, 25}, // T#
        {"image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf", 1, 21, 5, 26}, // S#
        {"image_sample v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf", 1, 8, 8, 253}, // VDATA
        {"s_load_dwordx8 s[8:15], s[2:3], 0x0", 0, 15, 7, 100},                     // SDST
        {"v_cvt_f64_i32 v[4:5], v0", 0, 17, 8, 255},                                // VDST pair
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const auto words = Kv8Test::Assemble(c.code);
        ASSERT_TRUE(words.has_value());
        std::vector<u32> code = *words;
        // Builds the field mask from its width and position: 8 bits at shift 8 give 0x0000FF00.
        // Storing 254 there makes a four-register VDATA span v254 to v257, which passes v255.
        const u32 mask = ((1u << c.bits) - 1) << c.shift;
        code[c.word] = (code[c.word] & ~mask) | (c.value << c.shift);
        // kEndPgm ends the program after the patched instruction.
        code.push_back(kEndPgm);
        TranslatedShader shader;
        testing::internal::CaptureStderr();
        shader.Translate(code);
        const std::string log = testing::internal::GetCapturedStderr();
        // Translation does not abort here: the shader is marked failed and the message goes to
        // stderr, which the capture collects.
        EXPECT_TRUE(shader.info.translation_failed);
        EXPECT_NE(log.find("past the register file"), std::string::npos) << log;
    }
}

} // namespace
