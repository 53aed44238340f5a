/*
 * Checks the translation of scalar ALU instructions against tables of single-instruction cases.
 * RunTable assembles every case's line in one batch and translates each encoding into its own
 * shader. It seeds the listed scalar registers, SCC, lane id and EXEC, runs the evaluator, and
 * compares the listed registers, SCC and, when given, EXEC. Comments in the tables mark where the
 * translation departs on purpose from the ISA. Two tests outside the tables cover an over-wide bit
 * field and the logging of unknown opcodes.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_rig.h"

using namespace Kv8Test;

namespace {

// A scalar register number with a 32-bit value, used both to seed inputs and to state expected
// results.
struct Reg {
    u32 index;
    u32 value;
};

// One scalar instruction: the scalar registers, SCC, EXEC and the lane before it, and what
// must hold after it.
struct Case {
    std::string code;
    std::vector<Reg> in;
    // SCC before the instruction. SCC after it is always compared with scc_out.
    bool scc_in;
    std::vector<Reg> out;
    bool scc_out;
    // The lane this run stands for; it decides which bit of a 64-bit lane mask is this
    // invocation's.
    u32 lane = 0;
    bool exec_in = true;
    // EXEC is only checked when this holds a value.
    std::optional<bool> exec_out{};
};

void RunTable(const std::vector<Case>& cases) {
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        lines.push_back(c.code);
    }
    // The size check makes sure each case has its own encoding before they are paired by index.
    const auto rows = AssembleRows(lines);
    ASSERT_EQ(rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        TranslatedShader shader;
        shader.Translate(rows[i]);
        // An ASSERT here returns from RunTable, so a failing case stops the rest of its table.
        ASSERT_FALSE(shader.info.translation_failed);
        EvalInputs in;
        for (const Reg& r : c.in) {
            in.sgpr[r.index] = r.value;
        }
        in.scc = c.scc_in;
        in.lane_id = c.lane;
        in.exec = c.exec_in;
        const EvalResult result = shader.Run(in);
        ASSERT_TRUE(result.Ok()) << result.error;
        // Registers not listed in out are not checked.
        for (const Reg& r : c.out) {
            EXPECT_EQ(result.sgpr[r.index], r.value) << "s" << r.index;
        }
        EXPECT_EQ(result.scc, c.scc_out) << "SCC";
        if (c.exec_out) {
            EXPECT_EQ(result.exec, *c.exec_out) << "EXEC";
        }
    }
}

// SCC is the carry or borrow for the _u32 forms and signed overflow for _i32: 0x7FFFFFFF + 1
// overflows, -1 + 1 does not. s_addc adds SCC as a third operand, so 0xFFFFFFFF + 0 + 1 gives 0
// with carry. s_subb subtracts it, so 0 - 0 - 1 borrows. s_mul_i32 keeps SCC, and s_absdiff sets
// it on a non-zero result, as in |-2 - 3| = 5.
TEST(ScalarAlu, AddSubtractCarryAndBorrow) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"s_add_u32 s2, s0, s1", {{0, 0xFFFFFFFF}, {1, 1}}, false, {{2, 0}}, true},
        {"s_add_u32 s2, s0, s1", {{0, 1}, {1, 2}}, true, {{2, 3}}, false},
        {"s_sub_u32 s2, s0, s1", {{0, 0}, {1, 1}}, false, {{2, 0xFFFFFFFF}}, true},
        {"s_sub_u32 s2, s0, s1", {{0, 5}, {1, 5}}, true, {{2, 0}}, false},
        {"s_add_i32 s2, s0, s1", {{0, 0x7FFFFFFF}, {1, 1}}, false, {{2, 0x80000000}}, true},
        {"s_add_i32 s2, s0, s1", {{0, 0xFFFFFFFF}, {1, 1}}, true, {{2, 0}}, false},
        {"s_sub_i32 s2, s0, s1", {{0, 0x80000000}, {1, 1}}, false, {{2, 0x7FFFFFFF}}, true},
        {"s_sub_i32 s2, s0, s1", {{0, 5}, {1, 7}}, true, {{2, 0xFFFFFFFE}}, false},
        // The carry of the first addition counts.
        {"s_addc_u32 s2, s0, s1",
         {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}},
         true,
         {{2, 0xFFFFFFFF}},
         true},
        {"s_addc_u32 s2, s0, s1", {{0, 0xFFFFFFFF}, {1, 0}}, true, {{2, 0}}, true},
        {"s_addc_u32 s2, s0, s1", {{0, 1}, {1, 2}}, true, {{2, 4}}, false},
        {"s_subb_u32 s2, s0, s1", {{0, 0}, {1, 0}}, true, {{2, 0xFFFFFFFF}}, true},
        {"s_subb_u32 s2, s0, s1", {{0, 5}, {1, 3}}, true, {{2, 1}}, false},
        {"s_subb_u32 s2, s0, s1", {{0, 3}, {1, 5}}, false, {{2, 0xFFFFFFFE}}, true},
        {"s_mul_i32 s2, s0, s1", {{0, 0xFFFFFFFD}, {1, 5}}, true, {{2, 0xFFFFFFF1}}, true},
        {"s_mul_i32 s2, s0, s1", {{0, 0x10000}, {1, 0x10000}}, false, {{2, 0}}, false},
        {"s_absdiff_i32 s2, s0, s1", {{0, 3}, {1, 10}}, false, {{2, 7}}, true},
        {"s_absdiff_i32 s2, s0, s1", {{0, 0xFFFFFFFE}, {1, 3}}, false, {{2, 5}}, true},
        {"s_absdiff_i32 s2, s0, s1", {{0, 9}, {1, 9}}, true, {{2, 0}}, false},
    });
}

// min_u32(9, 3) gives 3, which differs from source 0, so SCC clears. min_i32 reads 0xFFFFFFFF as
// -1 and picks it, so SCC sets; max_u32 picks the same word as the larger value.
TEST(ScalarAlu, MinimumAndMaximum) {
    REQUIRE_LLVM_MC();
    RunTable({
        // Deliberately unlike the ISA (which sets SCC when source 0 is strictly chosen): SCC
        // compares the result with source 0, so equal operands set it.
        {"s_min_u32 s2, s0, s1", {{0, 7}, {1, 7}}, false, {{2, 7}}, true},
        {"s_max_i32 s2, s0, s1", {{0, 7}, {1, 7}}, false, {{2, 7}}, true},
        {"s_min_u32 s2, s0, s1", {{0, 9}, {1, 3}}, true, {{2, 3}}, false},
        {"s_min_u32 s2, s0, s1", {{0, 0xFFFFFFFF}, {1, 1}}, true, {{2, 1}}, false},
        {"s_min_i32 s2, s0, s1", {{0, 0xFFFFFFFF}, {1, 1}}, false, {{2, 0xFFFFFFFF}}, true},
        {"s_max_i32 s2, s0, s1", {{0, 0xFFFFFFFB}, {1, 2}}, true, {{2, 2}}, false},
        {"s_max_u32 s2, s0, s1", {{0, 0xFFFFFFFB}, {1, 2}}, false, {{2, 0xFFFFFFFB}}, true},
    });
}

TEST(ScalarAlu, Logic32) {
    REQUIRE_LLVM_MC();
    // SCC is set when the result is non-zero. For example, s_nand_b32 of all ones gives 0 and
    // clears it.
    RunTable({
        {"s_and_b32 s2, s0, s1", {{0, 0xF0}, {1, 0x3C}}, false, {{2, 0x30}}, true},
        {"s_and_b32 s2, s0, s1", {{0, 0xF0}, {1, 0x0F}}, true, {{2, 0}}, false},
        {"s_andn2_b32 s2, s0, s1", {{0, 0xF0}, {1, 0x30}}, false, {{2, 0xC0}}, true},
        {"s_nand_b32 s2, s0, s1", {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}, true, {{2, 0}}, false},
        {"s_nand_b32 s2, s0, s1", {{0, 0xF}, {1, 0x3}}, false, {{2, 0xFFFFFFFC}}, true},
        {"s_or_b32 s2, s0, s1", {{0, 0x10}, {1, 0x01}}, false, {{2, 0x11}}, true},
        {"s_xor_b32 s2, s0, s1", {{0, 0x55}, {1, 0x55}}, true, {{2, 0}}, false},
        {"s_not_b32 s2, s0", {{0, 0xFFFFFFFF}}, true, {{2, 0}}, false},
        {"s_not_b32 s2, s0", {{0, 0x0000FFFF}}, false, {{2, 0xFFFF0000}}, true},
    });
}

// The sixth field picks the lane whose bit decides SCC. s_andn2_b64 leaves 0xE0 in the high word,
// and its bit 5 is lane 37's, so SCC sets. s_xor_b64 gives 2, set at lane 1, while s_xnor_b64
// gives its complement, clear there. s_not_b64 of 0x7FFFFFFF_FFFFFFFF leaves only bit 63, so lane
// 63 sees 1 and lane 62 sees 0.
TEST(ScalarAlu, Logic64SetsSccFromThisLanesBit) {
    REQUIRE_LLVM_MC();
    // On purpose SCC is this invocation's bit of the 64-bit result (the lane masks travel as
    // per-lane values), not the ISA's test of the whole result against zero.
    RunTable({
        {"s_and_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 1}, {1, 0}, {2, 3}, {3, 0}},
         false,
         {{4, 1}, {5, 0}},
         true},
        // Non-zero only in another lane: SCC is 0 in this one.
        {"s_and_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 1}, {1, 0}, {2, 3}, {3, 0}},
         true,
         {{4, 1}, {5, 0}},
         false,
         1},
        {"s_andn2_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 0xF}, {1, 0xF0}, {2, 1}, {3, 0x10}},
         false,
         {{4, 0xE}, {5, 0xE0}},
         true,
         37},
        {"s_nand_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 1}, {1, 0}, {2, 1}, {3, 0}},
         true,
         {{4, 0xFFFFFFFE}, {5, 0xFFFFFFFF}},
         false},
        {"s_or_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 0}, {1, 0x80000000}, {2, 4}, {3, 0}},
         false,
         {{4, 4}, {5, 0x80000000}},
         true,
         63},
        {"s_orn2_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 0}, {1, 0}, {2, 0xFFFFFFFE}, {3, 0xFFFFFFFF}},
         false,
         {{4, 1}, {5, 0}},
         true},
        {"s_nor_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
         false,
         {{4, 0xFFFFFFFF}, {5, 0xFFFFFFFF}},
         true,
         40},
        {"s_xor_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 3}, {1, 1}, {2, 1}, {3, 1}},
         false,
         {{4, 2}, {5, 0}},
         true,
         1},
        {"s_xnor_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 3}, {1, 1}, {2, 1}, {3, 1}},
         true,
         {{4, 0xFFFFFFFD}, {5, 0xFFFFFFFF}},
         false,
         1},
        {"s_not_b64 s[4:5], s[0:1]",
         {{0, 0xFFFFFFFF}, {1, 0x7FFFFFFF}},
         false,
         {{4, 0}, {5, 0x80000000}},
         true,
         63},
        {"s_not_b64 s[4:5], s[0:1]",
         {{0, 0xFFFFFFFF}, {1, 0x7FFFFFFF}},
         true,
         {{4, 0}, {5, 0x80000000}},
         false,
         62},
    });
}

// The 32-bit shifts set SCC on a non-zero result. Amounts wrap: lshr by 32 leaves 0x80000000 as it
// was, and ashr_i64 by 94 shifts by 30, moving bit 62 to bit 32. In the lane-5 case, bit 5 of the
// result is clear yet SCC is set.
TEST(ScalarAlu, Shifts) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"s_lshl_b32 s2, s0, s1", {{0, 5}, {1, 0}}, false, {{2, 5}}, true},
        {"s_lshl_b32 s2, s0, s1", {{0, 1}, {1, 31}}, false, {{2, 0x80000000}}, true},
        // The amount is taken modulo 32: 32 shifts by 0, 33 by 1.
        {"s_lshl_b32 s2, s0, s1", {{0, 1}, {1, 32}}, false, {{2, 1}}, true},
        {"s_lshl_b32 s2, s0, s1", {{0, 1}, {1, 33}}, false, {{2, 2}}, true},
        {"s_lshl_b32 s2, s0, s1", {{0, 0x80000000}, {1, 1}}, true, {{2, 0}}, false},
        {"s_lshr_b32 s2, s0, s1", {{0, 0x80000000}, {1, 31}}, false, {{2, 1}}, true},
        {"s_lshr_b32 s2, s0, s1", {{0, 0x80000000}, {1, 32}}, false, {{2, 0x80000000}}, true},
        {"s_ashr_i32 s2, s0, s1", {{0, 0x80000000}, {1, 31}}, false, {{2, 0xFFFFFFFF}}, true},
        {"s_ashr_i32 s2, s0, s1", {{0, 0x40000000}, {1, 30}}, false, {{2, 1}}, true},
        {"s_ashr_i32 s2, s0, s1", {{0, 1}, {1, 33}}, true, {{2, 0}}, false},
        // The 64-bit shifts set SCC from a real test of the result against zero.
        {"s_lshl_b64 s[4:5], s[0:1], s2",
         {{0, 1}, {1, 0}, {2, 32}},
         false,
         {{4, 0}, {5, 1}},
         true,
         5},
        {"s_lshl_b64 s[4:5], s[0:1], s2",
         {{0, 1}, {1, 0}, {2, 63}},
         false,
         {{4, 0}, {5, 0x80000000}},
         true},
        {"s_lshl_b64 s[4:5], s[0:1], s2", {{0, 1}, {1, 0}, {2, 64}}, false, {{4, 1}, {5, 0}}, true},
        {"s_lshl_b64 s[4:5], s[0:1], s2", {{0, 0}, {1, 1}, {2, 32}}, true, {{4, 0}, {5, 0}}, false},
        {"s_ashr_i64 s[4:5], s[0:1], s2",
         {{0, 0}, {1, 0x80000000}, {2, 63}},
         false,
         {{4, 0xFFFFFFFF}, {5, 0xFFFFFFFF}},
         true},
        {"s_ashr_i64 s[4:5], s[0:1], s2",
         {{0, 0}, {1, 0x40000000}, {2, 94}},
         false,
         {{4, 0}, {5, 1}},
         true},
    });
}

// s_bfm builds ((1 << width) - 1) << offset from sources 0 and 1, each modulo 32, so (4, 8) gives
// 0xF00 and (33, 32) gives 1; it keeps SCC. s_bfe at offset 4, width 8 turns 0x12345678 into 0x67,
// and the signed form extends bit 7 of 0xF8. The bitset forms take the bit number modulo 32 or 64:
// 35 clears bit 3, 70 sets bit 6, and 40 sets bit 8 of the high word. SCC is kept.
TEST(ScalarAlu, BitFields) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"s_bfm_b32 s2, s0, s1", {{0, 4}, {1, 8}}, true, {{2, 0xF00}}, true},
        {"s_bfm_b32 s2, s0, s1", {{0, 0}, {1, 5}}, false, {{2, 0}}, false},
        {"s_bfm_b32 s2, s0, s1", {{0, 31}, {1, 1}}, false, {{2, 0xFFFFFFFE}}, false},
        {"s_bfm_b32 s2, s0, s1", {{0, 33}, {1, 32}}, false, {{2, 1}}, false},
        // Offset in bits 0-4, width in bits 16-22 of source 1.
        {"s_bfe_u32 s2, s0, s1", {{0, 0x12345678}, {1, 0x00080004}}, false, {{2, 0x67}}, true},
        {"s_bfe_i32 s2, s0, s1",
         {{0, 0x00000F80}, {1, 0x00080004}},
         false,
         {{2, 0xFFFFFFF8}},
         true},
        {"s_bfe_u32 s2, s0, s1", {{0, 0x00000F80}, {1, 0x00080004}}, false, {{2, 0xF8}}, true},
        // Width 0 extracts nothing; an offset past 31 is taken modulo 32.
        {"s_bfe_u32 s2, s0, s1", {{0, 0xFFFFFFFF}, {1, 0x00000004}}, true, {{2, 0}}, false},
        {"s_bfe_u32 s2, s0, s1", {{0, 0x12345678}, {1, 0x00080024}}, false, {{2, 0x67}}, true},
        {"s_bfe_u32 s2, s0, s1",
         {{0, 0x12345678}, {1, 0x00200000}},
         false,
         {{2, 0x12345678}},
         true},
        {"s_bitset0_b32 s2, s0", {{0, 35}, {2, 0xFFFFFFFF}}, true, {{2, 0xFFFFFFF7}}, true},
        {"s_bitset1_b32 s2, s0", {{0, 31}, {2, 0}}, false, {{2, 0x80000000}}, false},
        {"s_bitset1_b64 s[2:3], s0", {{0, 70}, {2, 0}, {3, 0}}, false, {{2, 0x40}, {3, 0}}, false},
        {"s_bitset1_b64 s[2:3], s0", {{0, 40}, {2, 0}, {3, 0}}, false, {{2, 0}, {3, 0x100}}, false},
        {"s_bitset0_b64 s[2:3], s0",
         {{0, 63}, {2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}},
         true,
         {{2, 0xFFFFFFFF}, {3, 0x7FFFFFFF}},
         true},
        {"s_brev_b32 s2, s0", {{0, 1}}, false, {{2, 0x80000000}}, false},
        {"s_bcnt1_i32_b32 s2, s0", {{0, 0xF0F0}}, false, {{2, 8}}, true},
        {"s_bcnt1_i32_b32 s2, s0", {{0, 0}}, true, {{2, 0}}, false},
        {"s_bcnt1_i32_b64 s2, s[0:1]", {{0, 0xFFFFFFFF}, {1, 1}}, false, {{2, 33}}, true},
    });
}

TEST(ScalarAlu, BitFieldPastBit31IsLeftToTheIr) {
    REQUIRE_LLVM_MC();
    // Offset 24 and width 16 reach past bit 31. The width goes to the IR unclamped, where such a
    // field is undefined (the evaluator counts it and gives the bits that exist).
    TranslatedShader shader;
    // Source 1 = 0x00100018 gives offset 24 and width 16. 0xAB345678 >> 24 is 0xAB, and only those
    // eight bits exist.
    shader.Translate(AssembleProgram("s_bfe_u32 s2, s0, s1"));
    EvalInputs in;
    in.sgpr[0] = 0xAB345678;
    in.sgpr[1] = 0x00100018;
    const EvalResult r = shader.Run(in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.undefined_ops, 1u);
    EXPECT_EQ(r.sgpr[2], 0xABu);
}

// s_ff1 counts from bit 0 and s_flbit from the top bit. Both give -1 for a zero input and keep
// SCC. For 64 bits, ff1 of high word 0x10 is 32 + 4 = 36, and flbit of 1 in the low word is 63.
TEST(ScalarAlu, FindFirstAndLastBit) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"s_ff1_i32_b32 s2, s0", {{0, 0x80}}, false, {{2, 7}}, false},
        {"s_ff1_i32_b32 s2, s0", {{0, 0}}, false, {{2, 0xFFFFFFFF}}, false},
        {"s_ff1_i32_b32 s2, s0", {{0, 0xFFFFFFFF}}, true, {{2, 0}}, true},
        {"s_ff1_i32_b64 s2, s[0:1]", {{0, 0}, {1, 0x10}}, false, {{2, 36}}, false},
        {"s_ff1_i32_b64 s2, s[0:1]", {{0, 0}, {1, 0}}, false, {{2, 0xFFFFFFFF}}, false},
        {"s_ff1_i32_b64 s2, s[0:1]", {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}, false, {{2, 0}}, false},
        {"s_flbit_i32_b32 s2, s0", {{0, 0}}, false, {{2, 0xFFFFFFFF}}, false},
        {"s_flbit_i32_b32 s2, s0", {{0, 1}}, false, {{2, 31}}, false},
        {"s_flbit_i32_b32 s2, s0", {{0, 0xFFFFFFFF}}, false, {{2, 0}}, false},
        {"s_flbit_i32_b64 s2, s[0:1]", {{0, 1}, {1, 0}}, false, {{2, 63}}, false},
        {"s_flbit_i32_b64 s2, s[0:1]", {{0, 0}, {1, 1}}, false, {{2, 31}}, false},
        {"s_flbit_i32_b64 s2, s[0:1]", {{0, 0}, {1, 0}}, true, {{2, 0xFFFFFFFF}}, true},
        {"s_flbit_i32_b64 s2, s[0:1]", {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}, false, {{2, 0}}, false},
    });
}

// A 32-bit literal in s_mov_b64 is zero-extended (0x80000000 leaves the high word 0), while the
// inline -1 is sign-extended to all ones. s_cselect takes source 0 when SCC is set. None of these
// change SCC.
TEST(ScalarAlu, MovesAndSelects) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"s_mov_b32 s2, s0", {{0, 0xDEADBEEF}}, true, {{2, 0xDEADBEEF}}, true},
        {"s_mov_b32 s2, -16", {}, false, {{2, 0xFFFFFFF0}}, false},
        {"s_mov_b32 s2, 0x12345678", {}, false, {{2, 0x12345678}}, false},
        {"s_mov_b64 s[2:3], s[0:1]", {{0, 1}, {1, 2}}, false, {{2, 1}, {3, 2}}, false},
        {"s_mov_b64 s[2:3], -1", {}, false, {{2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}}, false},
        {"s_mov_b64 s[2:3], 0x80000000", {}, false, {{2, 0x80000000}, {3, 0}}, false},
        {"s_cselect_b32 s2, s0, s1", {{0, 10}, {1, 20}}, true, {{2, 10}}, true},
        {"s_cselect_b32 s2, s0, s1", {{0, 10}, {1, 20}}, false, {{2, 20}}, false},
        {"s_cselect_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}},
         true,
         {{4, 1}, {5, 2}},
         true},
        {"s_cselect_b64 s[4:5], s[0:1], s[2:3]",
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}},
         false,
         {{4, 3}, {5, 4}},
         false},
        // S_WQM_B64 leaves its destination as it was.
        {"s_wqm_b64 s[2:3], s[0:1]",
         {{0, 1}, {1, 1}, {2, 7}, {3, 9}},
         false,
         {{2, 7}, {3, 9}},
         false},
    });
}

// After a saveexec, the destination holds the old EXEC as a lane mask, EXEC becomes this lane's
// bit of the new mask, and SCC follows the new EXEC. In 'off', lane 0 reads bit 0 of 2, which is
// clear, so EXEC and SCC drop. With EXEC already off, the and form stores 0. s_orn2_saveexec
// computes source | ~EXEC: it turns an inactive lane on and, with a zero source, active lane 5
// off.
TEST(ScalarAlu, SaveExec) {
    REQUIRE_LLVM_MC();
    // Bits are lane masks: lane 0 is bit 0 of the low register.
    Case keep{"s_and_saveexec_b64 s[2:3], s[0:1]", {{0, 1}, {1, 0}}, false, {{2, 1}, {3, 0}}, true};
    keep.exec_out = true;
    Case off{"s_and_saveexec_b64 s[2:3], s[0:1]", {{0, 2}, {1, 0}}, true, {{2, 1}, {3, 0}}, false};
    off.exec_out = false;
    // The source is read before the old mask is written over it.
    Case same{"s_and_saveexec_b64 s[0:1], s[0:1]",
              {{0, 0xFFFFFFFF}, {1, 0}},
              false,
              {{0, 1 << 3}, {1, 0}},
              true,
              3};
    same.exec_out = true;
    Case inactive{
        "s_and_saveexec_b64 s[2:3], s[0:1]", {{0, 1}, {1, 0}}, true, {{2, 0}, {3, 0}}, false};
    inactive.exec_in = false;
    inactive.exec_out = false;
    Case orn2_on{
        "s_orn2_saveexec_b64 s[2:3], s[0:1]", {{0, 0}, {1, 0}}, false, {{2, 0}, {3, 0}}, true};
    orn2_on.exec_in = false;
    orn2_on.exec_out = true;
    Case orn2_off{"s_orn2_saveexec_b64 s[2:3], s[0:1]",
                  {{0, 0}, {1, 0}},
                  true,
                  {{2, 1u << 5}, {3, 0}},
                  false,
                  5};
    orn2_off.exec_out = false;
    RunTable({keep, off, same, inactive, orn2_on, orn2_off});
}

// s_movk sign-extends its 16-bit immediate, so 0xfffc is -4, and s_cmovk writes only when SCC is
// set. s_cmpk_gt_i32 with 0xffff compares against -1. s_addk sets SCC on signed overflow and adds
// 0xffff as -1. s_mulk multiplies 21 by -2 to get -42 = 0xFFFFFFD6 and keeps SCC.
TEST(ScalarAlu, ImmediateForms) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"s_movk_i32 s2, 0xfffc", {}, false, {{2, 0xFFFFFFFC}}, false},
        {"s_movk_i32 s2, 0x7fff", {}, true, {{2, 0x7FFF}}, true},
        {"s_cmovk_i32 s2, 5", {{2, 9}}, true, {{2, 5}}, true},
        {"s_cmovk_i32 s2, 5", {{2, 9}}, false, {{2, 9}}, false},
        {"s_cmpk_eq_i32 s2, 0x8000", {{2, 0xFFFF8000}}, false, {}, true},
        {"s_cmpk_lg_i32 s2, 0x8000", {{2, 0xFFFF8000}}, true, {}, false},
        {"s_cmpk_gt_i32 s2, 0xffff", {{2, 0}}, false, {}, true},
        {"s_cmpk_ge_i32 s2, 3", {{2, 3}}, false, {}, true},
        {"s_cmpk_lt_i32 s2, 3", {{2, 0xFFFFFFFF}}, false, {}, true},
        {"s_cmpk_le_i32 s2, 3", {{2, 4}}, true, {}, false},
        // On purpose the unsigned comparisons also sign-extend the immediate (the ISA
        // zero-extends it): 0x8000 is compared as 0xFFFF8000, 0xFFFF as 0xFFFFFFFF.
        {"s_cmpk_gt_u32 s2, 0x8000", {{2, 0x9000}}, true, {}, false},
        {"s_cmpk_gt_u32 s2, 0x8000", {{2, 0xFFFF8001}}, false, {}, true},
        {"s_cmpk_lt_u32 s2, 0xffff", {{2, 0x10000}}, false, {}, true},
        {"s_cmpk_eq_u32 s2, 0xffff", {{2, 0xFFFF}}, true, {}, false},
        {"s_cmpk_lg_u32 s2, 1", {{2, 1}}, true, {}, false},
        {"s_cmpk_ge_u32 s2, 1", {{2, 0xFFFFFFFF}}, false, {}, true},
        {"s_cmpk_le_u32 s2, 0xffff", {{2, 0xFFFFFFFF}}, false, {}, true},
        {"s_addk_i32 s2, 1", {{2, 0x7FFFFFFF}}, false, {{2, 0x80000000}}, true},
        {"s_addk_i32 s2, 0xffff", {{2, 5}}, true, {{2, 4}}, false},
        {"s_mulk_i32 s2, 0xfffe", {{2, 21}}, true, {{2, 0xFFFFFFD6}}, true},
    });
}

// s_bitcmp takes the bit number modulo 32 for a 32-bit source, so 40 tests bit 8 like 8 does. The
// signed and unsigned compares differ only in reading 0xFFFFFFFF: as signed it is -1, below 0, and
// as unsigned it is the largest value.
TEST(ScalarAlu, Compares) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"s_cmp_eq_u32 s0, s1", {{0, 4}, {1, 4}}, false, {}, true},
        {"s_cmp_lg_i32 s0, s1", {{0, 4}, {1, 4}}, true, {}, false},
        {"s_cmp_lt_i32 s0, s1", {{0, 0xFFFFFFFF}, {1, 0}}, false, {}, true},
        {"s_cmp_lt_u32 s0, s1", {{0, 0xFFFFFFFF}, {1, 0}}, true, {}, false},
        {"s_cmp_gt_i32 s0, s1", {{0, 0}, {1, 0xFFFFFFFF}}, false, {}, true},
        {"s_cmp_gt_u32 s0, s1", {{0, 0}, {1, 0xFFFFFFFF}}, true, {}, false},
        {"s_cmp_ge_u32 s0, s1", {{0, 7}, {1, 7}}, false, {}, true},
        {"s_cmp_le_i32 s0, s1", {{0, 8}, {1, 7}}, true, {}, false},
        {"s_cmp_eq_i32 s0, -1", {{0, 0xFFFFFFFF}}, false, {}, true},
        {"s_bitcmp1_b32 s0, s1", {{0, 0x100}, {1, 8}}, false, {}, true},
        {"s_bitcmp1_b32 s0, s1", {{0, 0x100}, {1, 40}}, false, {}, true},
        {"s_bitcmp0_b32 s0, s1", {{0, 0x100}, {1, 8}}, true, {}, false},
        // Bit 40 of the 64-bit source is bit 8 of its high register; 64 is taken as 0.
        {"s_bitcmp1_b64 s[0:1], s2", {{0, 0}, {1, 0x100}, {2, 40}}, false, {}, true},
        {"s_bitcmp1_b64 s[0:1], s2", {{0, 0}, {1, 0x100}, {2, 64}}, true, {}, false},
        {"s_bitcmp0_b64 s[0:1], s2", {{0, 0}, {1, 0x100}, {2, 64}}, false, {}, true},
    });
}

TEST(ScalarAlu, UnhandledOpcodesFailTheShaderOnce) {
    REQUIRE_LLVM_MC();
    // S_QUADMASK_B64 appears twice but must be logged once. The 32-bit orn2 and the andn2 saveexec
    // fail even though the 64-bit orn2 and orn2 saveexec forms pass in the tables above.
    const auto code = AssembleProgram(R"(
        s_quadmask_b64 s[2:3], s[0:1]
        s_orn2_b32 s2, s0, s1
        s_quadmask_b64 s[4:5], s[0:1]
        s_andn2_saveexec_b64 s[2:3], s[0:1]
        s_add_u32 s6, s0, s1
    )");
    TranslatedShader shader;
    testing::internal::CaptureStderr();
    shader.Translate(code);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shader.info.translation_failed);
    // Each unknown opcode is reported once, with its name, number and category.
    EXPECT_NE(log.find("Unknown opcode S_QUADMASK_B64 (112, category = ScalarALU)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("S_QUADMASK_B64"), log.rfind("S_QUADMASK_B64")) << log;
    EXPECT_NE(log.find("S_ORN2_B32 (22"), std::string::npos) << log;
    EXPECT_NE(log.find("S_ANDN2_SAVEEXEC_B64 (106"), std::string::npos) << log;
    // The instructions around them are still translated.
    EvalInputs in;
    // The trailing s_add_u32 still has to compute 2 + 3 into s6, so translation continues past the
    // unknown opcodes even though the shader is marked failed.
    in.sgpr[0] = 2;
    in.sgpr[1] = 3;
    const EvalResult result = shader.Run(in);
    ASSERT_TRUE(result.Ok()) << result.error;
    EXPECT_EQ(result.sgpr[6], 5u);
}

} // namespace
