/*
 * Checks that vector ALU instructions are translated into IR with the right results, by assembling
 * each case, translating it, running it in the rig's evaluator and comparing registers. A Case row
 * holds assembly text or hand-built words, the input registers and the registers expected after
 * the run. RunTable assembles all text rows in one batch, then builds a fresh one-instruction
 * shader per row. An optional setup callback runs before translation, so profile flags set there
 * change what the translator emits. The later tests feed decoded or patched instructions straight
 * to the translator, and check that listed opcodes fail translation without emitting IR.
 */
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "translate_rig.h"

using namespace Kv8Test;
namespace IR = Shader::IR;

namespace {

// Edge inputs shared by the float tables; comparisons are on raw bits, so the NaN pattern produced
// here is what an expected NaN must match.
constexpr f32 kNan = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// Registers in Regs are plain u32 values, so floats go in and come out as their bit patterns
// through the rig's Bits.
u32 F(f32 value) {
    return Bits(value);
}
// Low word of a double's bits; the tables put it in the lower-numbered register of a pair, e.g.
// Lo(1.5) is 0 because 1.5 is 0x3FF8000000000000.
u32 Lo(f64 value) {
    return static_cast<u32>(std::bit_cast<u64>(value));
}
// High word of a double's bits, e.g. Hi(1.5) is 0x3FF80000; it goes in the higher-numbered
// register of the pair.
u32 Hi(f64 value) {
    return static_cast<u32>(std::bit_cast<u64>(value) >> 32);
}

// Register state for one side of a case, with v and s as (index, value) pairs. As inputs, unset
// optionals become 0 for the VCC halves and M0 and true for EXEC. As outputs, unset optionals and
// unlisted registers go unchecked.
struct Regs {
    std::vector<std::pair<u32, u32>> v;
    std::vector<std::pair<u32, u32>> s;
    // A lane mask: the running lane reads and writes its own bit, lanes 0 to 31 here and lanes 32
    // to 63 in vcc_hi.
    std::optional<u32> vcc_lo{};
    // Lane 40, for example, uses bit 8, so a true compare there expects 1u << 8.
    std::optional<u32> vcc_hi{};
    std::optional<u32> m0{};
    // A bool rather than a mask, because EvalInputs takes EXEC as one flag for the lane being run.
    std::optional<bool> exec{};
};

// One vector instruction with its inputs and what must hold after it. `code` is assembly, or
// empty when `words` holds a hand-made encoding (opcodes llvm-mc cannot encode for the console).
struct Case {
    std::string code;
    Regs in;
    Regs out;
    // The lane id the evaluator runs as; it picks the bit of VCC or of an SGPR pair that is read
    // and written. Aggregate order matters: rows list code, in, out, lane, words.
    u32 lane = 0;
    // Read only when code is empty; RunTable appends kEndPgm itself, so this holds just the
    // instruction words.
    std::vector<u32> words{};
};

using Prepare = std::function<void(TranslatedShader&, EvalInputs&)>;

// Runs every case as its own one-instruction shader. mcpu picks the llvm-mc target for the text
// rows, and setup, if given, changes the shader or inputs before Translate.
void RunTable(const std::vector<Case>& cases, const std::string& mcpu = "bonaire",
              const Prepare& setup = {}) {
    // Text rows are collected first so that AssembleRows runs once for the whole table.
    std::vector<std::string> lines;
    for (const Case& c : cases) {
        if (!c.code.empty()) {
            lines.push_back(c.code);
        }
    }
    std::vector<std::vector<u32>> assembled;
    if (!lines.empty()) {
        assembled = AssembleRows(lines, mcpu);
        // One encoding per line is required, because the running index below pairs encodings with
        // text rows in order. The ASSERT returns from RunTable, so no row runs if assembly came
        // back short.
        ASSERT_EQ(assembled.size(), lines.size());
    }
    // Advances only on text rows, so hand-encoded rows placed between them take no assembled
    // encoding.
    std::size_t next = 0;
    for (const Case& c : cases) {
        std::vector<u32> code;
        if (c.code.empty()) {
            code = c.words;
            // Hand encodings carry only the instruction words, so the end-of-program word is
            // appended here.
            code.push_back(kEndPgm);
        } else {
            code = assembled[next++];
            // Rows assembled for gfx900 have their first word passed through ToConsoleVop3p before
            // translation; any later words are left as assembled.
            if (mcpu == "gfx900") {
                code[0] = ToConsoleVop3p(code[0]);
            }
        }
        // Failures are labelled with the assembly text, or with the first hand-encoded word in hex
        // when a row has no text.
        SCOPED_TRACE(c.code.empty() ? fmt::format("{:#010x}", c.words[0]) : c.code);
        TranslatedShader shader;
        // Set before setup runs, so a setup callback can lower it, as the relative-addressing test
        // does with 8.
        shader.runtime.allocated_vgprs = 64;
        EvalInputs in;
        in.lane_id = c.lane;
        // Runs before Translate so that profile flags set here affect the IR; input fields it sets
        // that the row also sets are overwritten below.
        if (setup) {
            setup(shader, in);
        }
        shader.Translate(code);
        // A failed translation stops the whole table, since ASSERT returns from RunTable.
        ASSERT_FALSE(shader.info.translation_failed);
        for (const auto& [reg, value] : c.in.v) {
            in.vgpr[reg] = value;
        }
        for (const auto& [reg, value] : c.in.s) {
            in.sgpr[reg] = value;
        }
        // The defaults mean most rows name neither VCC nor M0 and run with their lane active.
        in.vcc_lo = c.in.vcc_lo.value_or(0);
        in.vcc_hi = c.in.vcc_hi.value_or(0);
        in.m0 = c.in.m0.value_or(0);
        in.exec = c.in.exec.value_or(true);
        const EvalResult r = shader.Run(in);
        // r.error carries the evaluator's message when the run does not complete.
        ASSERT_TRUE(r.Ok()) << r.error;
        // Only the listed registers are compared; others may hold anything after the run.
        for (const auto& [reg, value] : c.out.v) {
            EXPECT_EQ(r.vgpr[reg], value) << "v" << reg;
        }
        for (const auto& [reg, value] : c.out.s) {
            EXPECT_EQ(r.sgpr[reg], value) << "s" << reg;
        }
        // VCC halves and EXEC are checked only when the row names them, so a row can check vcc_lo
        // alone.
        if (c.out.vcc_lo) {
            EXPECT_EQ(r.vcc_lo, *c.out.vcc_lo) << "vcc_lo";
        }
        if (c.out.vcc_hi) {
            EXPECT_EQ(r.vcc_hi, *c.out.vcc_hi) << "vcc_hi";
        }
        if (c.out.exec) {
            EXPECT_EQ(r.exec, *c.out.exec) << "exec";
        }
    }
}

// Hand-made encodings. VOP2: opcode, destination, VGPR source 1, 9-bit source 0.
std::vector<u32> Vop2(u32 op, u32 vdst, u32 src0, u32 vsrc1) {
    // Bit 31 stays clear. For example Vop2(50, 2, V(0), 1) packs 50 << 25, 2 << 17, 1 << 9 and
    // 256, giving 0x64040300.
    return {(op << 25) | (vdst << 17) | (vsrc1 << 9) | src0};
}
// VOP3 with a 10-bit opcode (bits 17-25 and bit 16), sources as 9-bit codes (VGPR n = 256 + n).
std::vector<u32> Vop3(u32 op, u32 vdst, u32 src0, u32 src1, u32 src2 = 0, u32 op_sel = 0,
                      u32 abs = 0, u32 neg = 0, bool clamp = false) {
    // Word 0 is 0xD0000000 plus the low nine opcode bits at 17, the tenth bit at 16, op_sel at 12,
    // clamp at 11, abs at 8 and vdst in the low byte. For example op 838 (0x346) puts 0x146 at
    // bits 17 to 25 and 1 at bit 16.
    const u32 w0 = 0xD0000000u | ((op & 0x1FF) << 17) | ((op >> 9) << 16) | (op_sel << 12) |
                   (clamp ? 1u << 11 : 0u) | (abs << 8) | vdst;
    // Sources sit 9 bits apart, and neg is a per-source mask from bit 29; op_sel, abs and neg are
    // also per-operand masks in word 0.
    const u32 w1 = src0 | (src1 << 9) | (src2 << 18) | (neg << 29);
    return {w0, w1};
}
// The 9-bit operand code of VGPR n, e.g. V(2) is 258.
constexpr u32 V(u32 n) {
    return 256 + n;
}

// Rows check the result and the carry or borrow bit of the running lane. 0xFFFFFFFF + 1 wraps to 0
// with vcc_lo 1. An input VCC of 0xFF with no carry comes back as 0, so the whole mask is replaced
// rather than ORed. In the e64 row at lane 3 the carry lands in s4 as bit 3 (8) while VCC keeps
// 0xAAAA. In the subrev row at lane 32, 3 - 5 borrows into bit 0 of vcc_hi.
TEST(VectorAlu, CarriesAndBorrows) {
    REQUIRE_LLVM_MC();
    RunTable({
        {"v_add_i32 v2, vcc, v0, v1", {{{0, 0xFFFFFFFF}, {1, 1}}}, {{{2, 0}}, {}, 1, 0}},
        {"v_add_i32 v2, vcc, v0, v1", {{{0, 2}, {1, 3}}, {}, 0xFF}, {{{2, 5}}, {}, 0, 0}},
        // A second operand of 0 never carries, whatever the first (the low half of a 64-bit
        // address plus 0 must leave the high half alone).
        {"v_add_i32 v2, vcc, v0, v1",
         {{{0, 0xFFFFFFFF}, {1, 0}}, {}, 0xFF},
         {{{2, 0xFFFFFFFF}}, {}, 0, 0}},
        // The VOP3 form writes its carry mask to the scalar destination and leaves VCC alone.
        {"v_add_i32_e64 v2, s[4:5], v0, v1",
         {{{0, 0xFFFFFFFF}, {1, 1}}, {}, 0xAAAA},
         {{{2, 0}}, {{4, 8}, {5, 0}}, 0xAAAA},
         3},
        {"v_sub_i32 v2, vcc, v0, v1", {{{0, 1}, {1, 2}}}, {{{2, 0xFFFFFFFF}}, {}, 1}},
        {"v_subrev_i32 v2, vcc, v0, v1", {{{0, 3}, {1, 5}}}, {{{2, 2}}, {}, 0}},
        {"v_subrev_i32 v2, vcc, v0, v1", {{{0, 5}, {1, 3}}}, {{{2, 0xFFFFFFFE}}, {}, 0, 1}, 32},
        {"v_addc_u32 v2, vcc, v0, v1, vcc", {{{0, 0xFFFFFFFF}, {1, 0}}, {}, 1}, {{{2, 0}}, {}, 1}},
        {"v_addc_u32 v2, vcc, v0, v1, vcc",
         {{{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}, {}, 1},
         {{{2, 0xFFFFFFFF}}, {}, 1}},
        {"v_addc_u32_e64 v2, s[6:7], v0, v1, s[4:5]",
         {{{0, 1}, {1, 2}}, {{4, 1}}},
         {{{2, 4}}, {{6, 0}, {7, 0}}}},
        {"v_subb_u32 v2, vcc, v0, v1, vcc", {{{0, 5}, {1, 5}}, {}, 1}, {{{2, 0xFFFFFFFF}}, {}, 1}},
        {"v_subb_u32 v2, vcc, v0, v1, vcc", {{{0, 5}, {1, 3}}, {}, 0}, {{{2, 2}}, {}, 0}},
        {"v_subbrev_u32 v2, vcc, v0, v1, vcc", {{{0, 3}, {1, 5}}, {}, 1}, {{{2, 1}}, {}, 0}},
        {"v_subbrev_u32 v2, vcc, v0, v1, vcc",
         {{{0, 5}, {1, 5}}, {}, 1},
         {{{2, 0xFFFFFFFF}}, {}, 1}},
    });
}

// Row one: 0xFFFFFFFF squared is 0xFFFFFFFE00000001, and adding 0x200000000 gives 2^64 + 1, so
// v[2:3] is 1 with a carry in vcc_lo while s4 and s5 keep their values. Row two: 0x10000 squared
// is 2^32, plus 5 gives 0x100000005 with no carry, so the input VCC of 0xFF is cleared.
TEST(VectorAlu, MadU64U32CarryGoesToVcc) {
    REQUIRE_LLVM_MC();
    // On purpose the carry always lands in VCC, whatever scalar destination is named (the ISA
    // writes it to s[4:5] here).
    RunTable({
        {"v_mad_u64_u32 v[2:3], s[4:5], v0, v1, v[4:5]",
         {{{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}, {4, 0}, {5, 2}}, {{4, 0x1234}, {5, 0x5678}}},
         {{{2, 1}, {3, 0}}, {{4, 0x1234}, {5, 0x5678}}, 1, 0}},
        {"v_mad_u64_u32 v[2:3], s[4:5], v0, v1, v[4:5]",
         {{{0, 0x10000}, {1, 0x10000}, {4, 5}, {5, 0}}, {}, 0xFF},
         {{{2, 5}, {3, 1}}, {}, 0, 0}},
    });
}

// Results compare as raw bits, so the sign of zero counts: v_mul_legacy_f32 of -0.0 and 3.0 must
// give bits 0. Other traces: mul:2 doubles 1 + 2 to 6, -1 + |-0.25| is negative so clamp lifts it
// to 0, ldexp gives 1.5 * 2^3 = 12, and the f64 FMA gives 1.5 * 2 + 0.25 = 3.25.
TEST(VectorAlu, FloatArithmetic) {
    REQUIRE_LLVM_MC();
    // a * a is exactly 1 + 2^-11 + 2^-24. Rounded to float, the 2^-24 is a tie that goes to the
    // even 1 + 2^-11, so the unfused forms leave 2^-11 after adding -1, or 3 + 2^-11 after adding
    // 2.0. The fused form keeps the 2^-24.
    const u32 a = F(1.0f + 0x1p-12f);
    // 1 / 0.0 is infinite, so the legacy reciprocal gives 0.0, and -0.0 keeps its sign. The plain
    // reciprocal of -0.0 gives -infinity. With v_min_legacy_f32, a NaN in source 1 is returned as
    // NaN.
    RunTable({
        // A zero factor gives +0.0 whatever the other factor is.
        {"v_mul_legacy_f32 v2, v0, v1", {{{0, F(0.0f)}, {1, F(kInf)}}}, {{{2, 0}}}},
        {"v_mul_legacy_f32 v2, v0, v1", {{{0, F(-0.0f)}, {1, F(3.0f)}}}, {{{2, 0}}}},
        {"v_mul_legacy_f32 v2, v0, v1", {{{0, F(kNan)}, {1, F(0.0f)}}}, {{{2, 0}}}},
        {"v_mul_legacy_f32 v2, v0, v1", {{{0, F(2.0f)}, {1, F(3.0f)}}}, {{{2, F(6.0f)}}}},
        // The MAD forms multiply and add separately; the FMA forms fuse.
        {"v_mad_f32 v3, v0, v1, v2", {{{0, a}, {1, a}, {2, F(-1.0f)}}}, {{{3, F(0x1p-11f)}}}},
        {"v_fma_f32 v3, v0, v1, v2",
         {{{0, a}, {1, a}, {2, F(-1.0f)}}},
         {{{3, F(0x1p-11f + 0x1p-24f)}}}},
        {"v_mac_f32 v2, v0, v1", {{{0, F(2.0f)}, {1, F(3.0f)}, {2, F(1.0f)}}}, {{{2, F(7.0f)}}}},
        {"v_madmk_f32 v2, v0, 0x40000000, v1", {{{0, F(3.0f)}, {1, F(1.0f)}}}, {{{2, F(7.0f)}}}},
        {"v_madak_f32 v2, v0, v1, 0x40000000", {{{0, a}, {1, a}}}, {{{2, F(3.0f + 0x1p-11f)}}}},
        {"v_ldexp_f32 v2, v0, v1", {{{0, F(1.5f)}, {1, 3}}}, {{{2, F(12.0f)}}}},
        // The legacy minimum and maximum give source 1 when either source is NaN.
        {"v_min_legacy_f32 v2, v0, v1", {{{0, F(kNan)}, {1, F(2.0f)}}}, {{{2, F(2.0f)}}}},
        {"v_min_legacy_f32 v2, v0, v1", {{{0, F(1.0f)}, {1, F(kNan)}}}, {{{2, F(kNan)}}}},
        {"v_max_legacy_f32 v2, v0, v1", {{{0, F(kNan)}, {1, F(-2.0f)}}}, {{{2, F(-2.0f)}}}},
        {"v_min_f32 v2, v0, v1", {{{0, F(kNan)}, {1, F(2.0f)}}}, {{{2, F(2.0f)}}}},
        {"v_max_f32 v2, v0, v1", {{{0, F(-1.0f)}, {1, F(kNan)}}}, {{{2, F(-1.0f)}}}},
        {"v_med3_f32 v3, v0, v1, v2",
         {{{0, F(5.0f)}, {1, F(-1.0f)}, {2, F(2.0f)}}},
         {{{3, F(2.0f)}}}},
        // An infinite reciprocal becomes a zero of the same sign.
        {"v_rcp_legacy_f32 v2, v0", {{{0, F(0.0f)}}}, {{{2, F(0.0f)}}}},
        {"v_rcp_legacy_f32 v2, v0", {{{0, F(-0.0f)}}}, {{{2, F(-0.0f)}}}},
        {"v_rcp_legacy_f32 v2, v0", {{{0, F(2.0f)}}}, {{{2, F(0.5f)}}}},
        {"v_rcp_f32 v2, v0", {{{0, F(-0.0f)}}}, {{{2, F(-kInf)}}}},
        {"v_add_f32_e64 v2, v0, v1 mul:2", {{{0, F(1.0f)}, {1, F(2.0f)}}}, {{{2, F(6.0f)}}}},
        {"v_add_f32_e64 v2, -v0, |v1| clamp", {{{0, F(1.0f)}, {1, F(-0.25f)}}}, {{{2, F(0.0f)}}}},
        {"v_subrev_f32 v2, v0, v1", {{{0, F(1.0f)}, {1, F(4.0f)}}}, {{{2, F(3.0f)}}}},
        {"v_fma_f64 v[4:5], v[0:1], v[2:3], v[4:5]",
         {{{0, Lo(1.5)}, {1, Hi(1.5)}, {2, Lo(2.0)}, {3, Hi(2.0)}, {4, Lo(0.25)}, {5, Hi(0.25)}}},
         {{{4, Lo(3.25)}, {5, Hi(3.25)}}}},
        {"v_rcp_f64 v[2:3], v[0:1]",
         {{{0, Lo(4.0)}, {1, Hi(4.0)}}},
         {{{2, Lo(0.25)}, {3, Hi(0.25)}}}},
        {"v_max_f64 v[4:5], v[0:1], v[2:3]",
         {{{0, Lo(-1.0)}, {1, Hi(-1.0)}, {2, Lo(2.0)}, {3, Hi(2.0)}}},
         {{{4, Lo(2.0)}, {5, Hi(2.0)}}}},
    });
}

// v_cvt_off_f32_i4 reads the low four bits as signed and divides by 16: 9 is 1001, that is -7,
// giving -0.4375, while 0x17 has low nibble 7, giving 0.4375.
TEST(VectorAlu, ConversionsAndRounding) {
    REQUIRE_LLVM_MC();
    // Traces for the packing rows: 300 clamps to 0xFF at byte 2; 6 & 3 is 2, so the NaN writes 0
    // there; 2.5 rounds to even 2 at byte 0; -7 clamps to 0 at byte 3. v_cvt_rpi adds 0.5 and
    // floors (2.5 to 3, -2.5 to -2), v_cvt_flr takes -2.5 to -3, 10 is 0.625 * 2^4, and the
    // fraction of -1.25 is 0.75.
    RunTable({
        {"v_cvt_off_f32_i4 v2, 9", {}, {{{2, F(-0.4375f)}}}},
        {"v_cvt_off_f32_i4 v2, 0x17", {}, {{{2, F(0.4375f)}}}},
        // The byte lands at byte (s1 & 3) of s2; rounded to nearest even, clamped, NaN is 0.
        {"v_cvt_pk_u8_f32 v3, v0, v1, v2",
         {{{0, F(300.0f)}, {1, 2}, {2, 0x11223344}}},
         {{{3, 0x11FF3344}}}},
        {"v_cvt_pk_u8_f32 v3, v0, v1, v2",
         {{{0, F(kNan)}, {1, 6}, {2, 0x11223344}}},
         {{{3, 0x11003344}}}},
        {"v_cvt_pk_u8_f32 v3, v0, v1, v2",
         {{{0, F(2.5f)}, {1, 0}, {2, 0x11223344}}},
         {{{3, 0x11223302}}}},
        {"v_cvt_pk_u8_f32 v3, v0, v1, v2",
         {{{0, F(-7.0f)}, {1, 3}, {2, 0x11223344}}},
         {{{3, 0x00223344}}}},
        {"v_cvt_rpi_i32_f32 v2, v0", {{{0, F(2.5f)}}}, {{{2, 3}}}},
        {"v_cvt_rpi_i32_f32 v2, v0", {{{0, F(-2.5f)}}}, {{{2, 0xFFFFFFFE}}}},
        {"v_cvt_flr_i32_f32 v2, v0", {{{0, F(-2.5f)}}}, {{{2, 0xFFFFFFFD}}}},
        {"v_cvt_f32_ubyte2 v2, v0", {{{0, 0x00AB0000}}}, {{{2, F(171.0f)}}}},
        {"v_cvt_f32_i32 v2, v0", {{{0, 0xFFFFFFFD}}}, {{{2, F(-3.0f)}}}},
        {"v_cvt_f32_u32 v2, v0", {{{0, 0xFFFFFFFD}}}, {{{2, F(4294967293.0f)}}}},
        {"v_cvt_u32_f32 v2, v0", {{{0, F(7.9f)}}}, {{{2, 7}}}},
        {"v_cvt_f64_i32 v[2:3], v0", {{{0, 0xFFFFFFFD}}}, {{{2, Lo(-3.0)}, {3, Hi(-3.0)}}}},
        {"v_cvt_f32_f64 v2, v[0:1]", {{{0, Lo(0.5)}, {1, Hi(0.5)}}}, {{{2, F(0.5f)}}}},
        {"v_cvt_i32_f64 v2, v[0:1]", {{{0, Lo(-2.75)}, {1, Hi(-2.75)}}}, {{{2, 0xFFFFFFFE}}}},
        {"v_frexp_exp_i32_f64 v2, v[0:1]", {{{0, Lo(10.0)}, {1, Hi(10.0)}}}, {{{2, 4}}}},
        {"v_frexp_mant_f32 v2, v0", {{{0, F(10.0f)}}}, {{{2, F(0.625f)}}}},
        {"v_fract_f32 v2, v0", {{{0, F(-1.25f)}}}, {{{2, F(0.75f)}}}},
        {"v_rndne_f32 v2, v0", {{{0, F(2.5f)}}}, {{{2, F(2.0f)}}}},
    });
}

// Register amounts are taken modulo 32. Alignbit with 40 acts like 8, and 0xAB12345678 >> 8 keeps
// 0xAB123456. Alignbyte 5 uses one byte. v_bfe_u32 at offset 36 (4) with width 8 gives 0xEE from
// 0xDEADBEEF. v_bfm_b32 with 4 and 8 gives ((1 << 4) - 1) << 8 = 0xF00, and 36 and 40 give the
// same.
TEST(VectorAlu, IntegersAndBits) {
    REQUIRE_LLVM_MC();
    // More traces: bfi computes (v0 & v1) | (~v0 & v2), that is 0x12005600 | 0x00CD0001. ffbh_i32
    // counts to the first bit unlike the sign, so 0xC0000000 gives 2. mad_i32_i24 reads 0x00FFFFFF
    // as -1, so -3 + 10 = 7. A 64-bit shift by 64 leaves the value as it was. 33 in lshrrev shifts
    // by 1.
    RunTable({
        // ALIGNBIT shifts source 0 left by one and then by 31 - n, so n = 0 gives source 1.
        {"v_alignbit_b32 v3, v0, v1, v2",
         {{{0, 0xAB}, {1, 0x12345678}, {2, 0}}},
         {{{3, 0x12345678}}}},
        {"v_alignbit_b32 v3, v0, v1, v2",
         {{{0, 0xAB}, {1, 0x12345678}, {2, 8}}},
         {{{3, 0xAB123456}}}},
        {"v_alignbit_b32 v3, v0, v1, v2",
         {{{0, 0xAB}, {1, 0x12345678}, {2, 40}}},
         {{{3, 0xAB123456}}}},
        {"v_alignbyte_b32 v3, v0, v1, v2",
         {{{0, 0xAB}, {1, 0x12345678}, {2, 5}}},
         {{{3, 0xAB123456}}}},
        {"v_alignbyte_b32 v3, v0, v1, v2",
         {{{0, 0xCDAB}, {1, 0x12345678}, {2, 2}}},
         {{{3, 0xCDAB1234}}}},
        // Immediate offsets and counts are used as they are: a count of 32 extracts everything.
        // The ISA would take it modulo 32 and extract nothing.
        {"v_bfe_u32 v3, v0, 0, 32", {{{0, 0xDEADBEEF}}}, {{{3, 0xDEADBEEF}}}},
        // Register offsets and counts are taken modulo 32.
        {"v_bfe_u32 v3, v0, v1, v2", {{{0, 0xDEADBEEF}, {1, 0}, {2, 32}}}, {{{3, 0}}}},
        {"v_bfe_u32 v3, v0, v1, v2", {{{0, 0xDEADBEEF}, {1, 36}, {2, 8}}}, {{{3, 0xEE}}}},
        {"v_bfe_i32 v3, v0, 4, 8", {{{0, 0xF80}}}, {{{3, 0xFFFFFFF8}}}},
        {"v_bfi_b32 v3, v0, v1, v2",
         {{{0, 0xFF00FF00}, {1, 0x12345678}, {2, 0xABCDEF01}}},
         {{{3, 0x12CD5601}}}},
        {"v_bfm_b32 v3, v0, v1", {{{0, 4}, {1, 8}}}, {{{3, 0xF00}}}},
        {"v_bfm_b32 v3, v0, v1", {{{0, 36}, {1, 40}}}, {{{3, 0xF00}}}},
        {"v_sad_u32 v3, v0, v1, v2", {{{0, 3}, {1, 10}, {2, 5}}}, {{{3, 12}}}},
        {"v_sad_u32 v3, v0, v1, v2", {{{0, 10}, {1, 3}, {2, 5}}}, {{{3, 12}}}},
        {"v_sad_u32 v3, 0, v1, v2", {{{1, 10}, {2, 5}}}, {{{3, 15}}}},
        {"v_ffbh_u32 v2, v0", {{{0, 0}}}, {{{2, 0xFFFFFFFF}}}},
        {"v_ffbh_u32 v2, v0", {{{0, 1}}}, {{{2, 31}}}},
        {"v_ffbh_i32 v2, v0", {{{0, 0}}}, {{{2, 0xFFFFFFFF}}}},
        {"v_ffbh_i32 v2, v0", {{{0, 0xFFFFFFFF}}}, {{{2, 0xFFFFFFFF}}}},
        {"v_ffbh_i32 v2, v0", {{{0, 0x40000000}}}, {{{2, 1}}}},
        {"v_ffbh_i32 v2, v0", {{{0, 0xC0000000}}}, {{{2, 2}}}},
        {"v_ffbl_b32 v2, v0", {{{0, 0}}}, {{{2, 0xFFFFFFFF}}}},
        {"v_ffbl_b32 v2, v0", {{{0, 0x80}}}, {{{2, 7}}}},
        {"v_bfrev_b32 v2, v0", {{{0, 1}}}, {{{2, 0x80000000}}}},
        {"v_lshl_b64 v[2:3], v[0:1], v4", {{{0, 1}, {1, 0}, {4, 40}}}, {{{2, 0}, {3, 0x100}}}},
        {"v_lshl_b64 v[2:3], v[0:1], v4", {{{0, 1}, {1, 0}, {4, 64}}}, {{{2, 1}, {3, 0}}}},
        {"v_ashr_i64 v[2:3], v[0:1], v4",
         {{{0, 0}, {1, 0x80000000}, {4, 63}}},
         {{{2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}}}},
        {"v_lshrrev_b32 v2, v0, v1", {{{0, 33}, {1, 0x80}}}, {{{2, 0x40}}}},
        {"v_ashr_i32 v2, v0, v1", {{{0, 0x80000000}, {1, 31}}}, {{{2, 0xFFFFFFFF}}}},
        {"v_med3_i32 v3, v0, v1, v2", {{{0, 0xFFFFFFFB}, {1, 10}, {2, 3}}}, {{{3, 3}}}},
        {"v_max3_u32 v3, v0, v1, v2", {{{0, 0xFFFFFFFB}, {1, 10}, {2, 3}}}, {{{3, 0xFFFFFFFB}}}},
        {"v_min_i32 v2, v0, v1", {{{0, 0xFFFFFFFB}, {1, 10}}}, {{{2, 0xFFFFFFFB}}}},
        {"v_min_u32 v2, v0, v1", {{{0, 0xFFFFFFFB}, {1, 10}}}, {{{2, 10}}}},
        {"v_mul_hi_i32 v2, v0, v1", {{{0, 0xFFFFFFFE}, {1, 3}}}, {{{2, 0xFFFFFFFF}}}},
        {"v_mul_hi_u32 v2, v0, v1", {{{0, 0xFFFFFFFF}, {1, 2}}}, {{{2, 1}}}},
        {"v_mul_lo_i32 v2, v0, v1", {{{0, 0xFFFFFFFE}, {1, 3}}}, {{{2, 0xFFFFFFFA}}}},
        {"v_mad_i32_i24 v3, v0, v1, v2", {{{0, 0x00FFFFFF}, {1, 3}, {2, 10}}}, {{{3, 7}}}},
        {"v_mul_u32_u24 v2, v0, v1", {{{0, 0x01000002}, {1, 3}}}, {{{2, 6}}}},
        {"v_bcnt_u32_b32 v2, v0, v1", {{{0, 0xF0F0}, {1, 2}}}, {{{2, 10}}}},
        {"v_not_b32 v2, v0", {{{0, 0x0000FFFF}}}, {{{2, 0xFFFF0000}}}},
        {"v_xor_b32 v2, v0, v1", {{{0, 0xFF}, {1, 0x0F}}}, {{{2, 0xF0}}}},
    });
}

// Every row is hand-encoded, so llvm-mc is not required. Each row passes its opcode number to Vop3
// with v0 to v2 as sources and v3 as the destination.
TEST(VectorAlu, AddedThreeOperandOpcodes) {
    // Console additions in the VOP3 space, hand-encoded.
    RunTable({
        {"", {{{0, 3}, {1, 4}, {2, 100}}}, {{{3, 148}}}, 0, Vop3(838, 3, V(0), V(1), V(2))},
        {"", {{{0, 3}, {1, 4}, {2, 33}}}, {{{3, 14}}}, 0, Vop3(839, 3, V(0), V(1), V(2))},
        {"", {{{0, 1}, {1, 36}, {2, 5}}}, {{{3, 0x15}}}, 0, Vop3(879, 3, V(0), V(1), V(2))},
        {"", {{{0, 0xF0}, {1, 0x3C}, {2, 1}}}, {{{3, 0x31}}}, 0, Vop3(881, 3, V(0), V(1), V(2))},
        {"", {{{0, 1}, {1, 2}, {2, 4}}}, {{{3, 7}}}, 0, Vop3(882, 3, V(0), V(1), V(2))},
        {"", {{{0, 0xFFFFFFFF}, {1, 2}, {2, 3}}}, {{{3, 4}}}, 0, Vop3(877, 3, V(0), V(1), V(2))},
    });
}

// At lane 40 a true compare sets bit 8 of vcc_hi. v_cmp_f_u32 clears an all-ones VCC. -1 < 0 holds
// as i32 but not as u32, and the 64-bit equality fails when only the high words differ. Class mask
// 3 is true for the quiet NaN used here and false for 1.0. With a register mask of 0x4 the test is
// true for -infinity and false for +infinity.
TEST(VectorAlu, Compares) {
    REQUIRE_LLVM_MC();
    // v0 is NaN and v1 is 1.0, so any ordered comparison of the pair is false and the unordered
    // one is true.
    Regs nan_one{{{0, F(kNan)}, {1, F(1.0f)}}};
    RunTable({
        {"v_cmp_lt_f32 vcc, v0, v1", {{{0, F(1.0f)}, {1, F(2.0f)}}}, {{}, {}, 1, 0}},
        {"v_cmp_lt_f32 vcc, v0, v1", {{{0, F(1.0f)}, {1, F(2.0f)}}}, {{}, {}, 0, 1u << 8}, 40},
        // On purpose the negated forms are the ordered comparisons of their partners: with a
        // NaN operand they are false (the ISA makes them true).
        {"v_cmp_neq_f32 vcc, v0, v1", nan_one, {{}, {}, 0, 0}},
        {"v_cmp_nge_f32_e64 s[4:5], v0, v1", nan_one, {{}, {{4, 0}, {5, 0}}}},
        {"v_cmp_nlt_f32 vcc, v0, v1", nan_one, {{}, {}, 0}},
        {"v_cmp_neq_f32 vcc, v0, v1", {{{0, F(1.0f)}, {1, F(2.0f)}}}, {{}, {}, 1}},
        {"v_cmp_u_f32 vcc, v0, v1", nan_one, {{}, {}, 1}},
        {"v_cmp_u_f32 vcc, v0, v1", {{{0, F(1.0f)}, {1, F(2.0f)}}}, {{}, {}, 0}},
        {"v_cmp_f_u32 vcc, v0, v1", {{{0, 1}, {1, 1}}, {}, 0xFFFFFFFF, 0xFFFFFFFF}, {{}, {}, 0, 0}},
        {"v_cmp_lt_i32 vcc, v0, v1", {{{0, 0xFFFFFFFF}, {1, 0}}}, {{}, {}, 1}},
        {"v_cmp_lt_u32 vcc, v0, v1", {{{0, 0xFFFFFFFF}, {1, 0}}}, {{}, {}, 0}},
        {"v_cmp_lt_i64 vcc, v[0:1], v[2:3]",
         {{{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}, {2, 0}, {3, 0}}},
         {{}, {}, 1}},
        {"v_cmp_lt_u64 vcc, v[0:1], v[2:3]",
         {{{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}, {2, 0}, {3, 0}}},
         {{}, {}, 0}},
        {"v_cmp_eq_u64 vcc, v[0:1], v[2:3]", {{{0, 5}, {1, 1}, {2, 5}, {3, 2}}}, {{}, {}, 0}},
        {"v_cmp_gt_f64 vcc, v[0:1], v[2:3]",
         {{{0, Lo(2.0)}, {1, Hi(2.0)}, {2, Lo(1.5)}, {3, Hi(1.5)}}},
         {{}, {}, 1}},
        {"v_cmp_class_f32 vcc, v0, 3", {{{0, F(kNan)}}}, {{}, {}, 1}},
        {"v_cmp_class_f32 vcc, v0, 3", {{{0, F(1.0f)}}}, {{}, {}, 0}},
        // The negative-classes mask is also true for +0.0.
        {"v_cmp_class_f32_e64 vcc, v0, 0x3c", {{{0, F(-5.0f)}}}, {{}, {}, 1}},
        {"v_cmp_class_f32_e64 vcc, v0, 0x3c", {{{0, F(0.0f)}}}, {{}, {}, 1}},
        {"v_cmp_class_f32_e64 vcc, v0, 0x3c", {{{0, F(1.0f)}}}, {{}, {}, 0}},
        // Bits beside a matching group are ignored: 7 tests for NaN only (not -infinity).
        {"v_cmp_class_f32_e64 vcc, v0, 7", {{{0, F(-kInf)}}}, {{}, {}, 0}},
        {"v_cmp_class_f32_e64 vcc, v0, 7", {{{0, F(kNan)}}}, {{}, {}, 1}},
        {"v_cmp_class_f32 vcc, v0, v1", {{{0, F(-kInf)}, {1, 0x4}}}, {{}, {}, 1}},
        {"v_cmp_class_f32 vcc, v0, v1", {{{0, F(kInf)}, {1, 0x4}}}, {{}, {}, 0}},
    });
}

// The compare result goes to the lane's VCC bit and also becomes EXEC. At lane 34, TRU sets bit 2
// of vcc_hi (4). With EXEC false the input vcc_lo of 7 comes back as 0. A false gt_u32 (1 > 2)
// clears both VCC and EXEC.
TEST(VectorAlu, CompareExec) {
    REQUIRE_LLVM_MC();
    RunTable({
        // TRU leaves EXEC as it was and writes the EXEC mask.
        {"v_cmpx_tru_f32 vcc, v0, v1", {{}, {}, 0, 0, {}, true}, {{}, {}, 0, 4, {}, true}, 34},
        {"v_cmpx_tru_f32 vcc, v0, v1", {{}, {}, 7, 0, {}, false}, {{}, {}, 0, 0, {}, false}},
        {"v_cmpx_gt_u32 vcc, v0, v1",
         {{{0, 1}, {1, 2}}, {}, 1, 0, {}, true},
         {{}, {}, 0, 0, {}, false}},
        {"v_cmpx_gt_u32 vcc, v0, v1",
         {{{0, 3}, {1, 2}}, {}, 0, 0, {}, true},
         {{}, {}, 1, 0, {}, true}},
        {"v_cmpx_eq_u64 vcc, v[0:1], v[2:3]",
         {{{0, 1}, {1, 2}, {2, 1}, {3, 2}}, {}, 0, 0, {}, true},
         {{}, {}, 1, 0, {}, true}},
    });
}

TEST(VectorAlu, ClassMaskLiteralAndUnsupportedMasks) {
    REQUIRE_LLVM_MC();
    // The infinity mask 0x204 only reaches the translator as a literal; the decoded instruction
    // is patched to carry one.
    const auto words = Assemble("v_cmp_class_f32_e64 vcc, v0, 3");
    ASSERT_TRUE(words.has_value());
    Shader::Gcn::GcnDecodeContext decoder;
    Shader::Gcn::GcnCodeSlice slice{*words};
    // Decoding by hand gives a GcnInst whose fields can be edited before translation.
    Shader::Gcn::GcnInst inst = decoder.decodeInstruction(slice);
    // Turns the second source into a literal carrying 0x204, which the loop expects to be true for
    // +infinity and -infinity and false for 5.0 and NaN.
    inst.src[1].field = Shader::Gcn::OperandField::LiteralConst;
    inst.src[1].code = 0x204;
    for (const auto& [input, expected] :
         std::vector<std::pair<f32, u32>>{{kInf, 1}, {-kInf, 1}, {5.0f, 0}, {kNan, 0}}) {
        TranslatedShader shader;
        // The translator is driven with the edited, already-decoded instruction instead of with
        // raw words.
        auto& t = shader.Direct();
        t.TranslateInstruction(inst);
        EvalInputs in;
        in.vgpr[0] = F(input);
        const EvalResult r = shader.Run(in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.vcc_lo, expected) << input;
    }
    // An inline mask of 64 (0x40) is an unsupported mask, so translating it must end the process
    // with the quoted message.
    const auto other = Assemble("v_cmp_class_f32_e64 vcc, v0, 64");
    ASSERT_TRUE(other.has_value());
    // Keeps both VOP3 words and appends the program end.
    const std::vector<u32> code = {(*other)[0], (*other)[1], kEndPgm};
    // EXPECT_DEATH runs the block in a child process, so the abort ends only that child.
    EXPECT_DEATH(
        {
            TranslatedShader shader;
            shader.Translate(code);
        },
        "Unsupported float class mask: 0x40");
}

// Face ids trace as follows: (-2, 1, 1) is x-major negative, giving 1; (0.5, -3, 1) is y negative,
// giving 3; in (1, -1, 0.5) y beats x on a tie, giving 3; (0, 0, -1) gives 5. cubema is twice the
// major coordinate, so 2 gives 4 and -3 gives -6.
TEST(VectorAlu, CubeMaps) {
    REQUIRE_LLVM_MC();
    // The three coordinates go into v0, v1 and v2.
    const auto xyz = [](f32 x, f32 y, f32 z) { return Regs{{{0, F(x)}, {1, F(y)}, {2, F(z)}}}; };
    const std::vector<Case> cases = {
        // Equal magnitudes: z wins over x and y, y over x.
        {"v_cubeid_f32 v3, v0, v1, v2", xyz(1, 1, 1), {{{3, F(4.0f)}}}},
        {"v_cubeid_f32 v3, v0, v1, v2", xyz(-2, 1, 1), {{{3, F(1.0f)}}}},
        {"v_cubeid_f32 v3, v0, v1, v2", xyz(0.5f, -3, 1), {{{3, F(3.0f)}}}},
        {"v_cubeid_f32 v3, v0, v1, v2", xyz(1, -1, 0.5f), {{{3, F(3.0f)}}}},
        {"v_cubeid_f32 v3, v0, v1, v2", xyz(0, 0, -1), {{{3, F(5.0f)}}}},
        {"v_cubesc_f32 v3, v0, v1, v2", xyz(2, 0.5f, 0.25f), {{{3, F(-0.25f)}}}},
        {"v_cubesc_f32 v3, v0, v1, v2", xyz(-2, 0.5f, 0.25f), {{{3, F(0.25f)}}}},
        {"v_cubesc_f32 v3, v0, v1, v2", xyz(0.5f, 2, 0.25f), {{{3, F(0.5f)}}}},
        {"v_cubesc_f32 v3, v0, v1, v2", xyz(0.5f, 0.25f, -2), {{{3, F(-0.5f)}}}},
        {"v_cubetc_f32 v3, v0, v1, v2", xyz(2, 0.5f, 0.25f), {{{3, F(-0.5f)}}}},
        {"v_cubetc_f32 v3, v0, v1, v2", xyz(0.5f, -2, 0.25f), {{{3, F(-0.25f)}}}},
        {"v_cubetc_f32 v3, v0, v1, v2", xyz(0.5f, 0.25f, 2), {{{3, F(-0.25f)}}}},
        {"v_cubema_f32 v3, v0, v1, v2", xyz(2, 0.5f, -0.25f), {{{3, F(4.0f)}}}},
        {"v_cubema_f32 v3, v0, v1, v2", xyz(0.5f, 0.25f, -3), {{{3, F(-6.0f)}}}},
    };
    RunTable(cases);
    // The native face index gives the same faces.
    RunTable({cases[0], cases[1], cases[2], cases[3], cases[4]}, "bonaire",
             [](TranslatedShader& s, EvalInputs&) { s.profile.has_native_cube_math = true; });
}

// v_cndmask takes source 1 where the lane's mask bit is set. Lane 0 with VCC 1 gives 20, lane 1
// gives 10, and the e64 row at lane 32 reads bit 0 of s5. |v1| turns -2.0 into 2.0.
// v_writelane_b32 changes v2 only in lane 5, and lane 4 keeps 1.
TEST(VectorAlu, MovesSelectsAndLanes) {
    REQUIRE_LLVM_MC();
    RunTable(
        {
            {"v_cndmask_b32 v2, v0, v1, vcc", {{{0, 10}, {1, 20}}, {}, 1}, {{{2, 20}}}},
            {"v_cndmask_b32 v2, v0, v1, vcc", {{{0, 10}, {1, 20}}, {}, 1}, {{{2, 10}}}, 1},
            {"v_cndmask_b32_e64 v2, v0, v1, s[4:5]",
             {{{0, 10}, {1, 20}}, {{4, 0}, {5, 1}}},
             {{{2, 20}}},
             32},
            {"v_cndmask_b32_e64 v2, -v0, |v1|, s[4:5]",
             {{{0, F(1.0f)}, {1, F(-2.0f)}}, {{4, 1}}},
             {{{2, F(2.0f)}}}},
            {"v_mov_b32 v2, 0x3fc00000", {}, {{{2, 0x3FC00000}}}},
            {"v_readfirstlane_b32 s2, v0", {{{0, 77}}}, {{}, {{2, 77}}}},
            {"v_readlane_b32 s2, v0, 5", {{{0, 78}}}, {{}, {{2, 78}}}},
            {"v_writelane_b32 v2, s0, 5", {{{2, 1}}, {{0, 99}}}, {{{2, 99}}}, 5},
            {"v_writelane_b32 v2, s0, 5", {{{2, 1}}, {{0, 99}}}, {{{2, 1}}}, 4},
            {"v_mbcnt_lo_u32_b32 v2, v0, v1", {{{0, 0xFF}, {1, 10}}}, {{{2, 15}}}, 5},
        },
        "bonaire", [](TranslatedShader&, EvalInputs& in) {
            // The lanes-below mask 0x1F makes mbcnt in lane 5 count 0xFF & 0x1F, that is 5 bits,
            // plus 10, giving 15.
            in.attributes[{IR::Attribute::SubgroupLtMask, 0, 0}] = 0x1F;
        });
    // VOP3 V_MOV_B32 with the absolute value, negation and clamp of the float path.
    RunTable({
        {"", {{{0, F(-3.0f)}}}, {{{2, F(3.0f)}}}, 0, Vop3(385, 2, V(0), 0, 0, 0, 1)},
        {"", {{{0, F(3.0f)}}}, {{{2, F(0.0f)}}}, 0, Vop3(385, 2, V(0), 0, 0, 0, 0, 1, true)},
    });
}

TEST(VectorAlu, RelativeAddressingStaysInTheAllocatedRegisters) {
    REQUIRE_LLVM_MC();
    // Lowers the allocated VGPR count to 8 after RunTable's default of 64, so v0 to v7 are the
    // only valid targets.
    const Prepare eight = [](TranslatedShader& s, EvalInputs&) { s.runtime.allocated_vgprs = 8; };
    Regs regs{{{0, 100}, {2, 102}, {4, 104}, {5, 105}, {6, 106}, {7, 107}}};
    // Copies the shared registers so that each row differs only in M0.
    auto with_m0 = [&](u32 m0) {
        Regs r = regs;
        r.m0 = m0;
        return r;
    };
    // v_movrels with M0 2 reads v4 + 2 = v6, which is 106, while M0 4 points to v8, past the eight
    // allocated, so v0's 100 is read. v_movreld with M0 1 writes v2's 102 to v5. v_movrelsd with
    // M0 1 copies v6 from v5, giving 105.
    RunTable(
        {
            {"v_movrels_b32 v2, v4", with_m0(2), {{{2, 106}}}},
            // Past the allocated registers M0 reads register 0.
            {"v_movrels_b32 v2, v4", with_m0(4), {{{2, 100}}}},
            {"v_movrels_b32 v2, v4", with_m0(0xFFFFFFFF), {{{2, 100}}}},
            {"v_movreld_b32 v4, v2", with_m0(1), {{{4, 104}, {5, 102}, {6, 106}}}},
            // ... and writes nothing.
            {"v_movreld_b32 v4, v2", with_m0(10), {{{4, 104}, {5, 105}, {6, 106}, {7, 107}}}},
            {"v_movrelsd_b32 v5, v4", with_m0(1), {{{6, 105}, {5, 105}}}},
        },
        "bonaire", eight);
}

// ---- 16-bit, packed and mixed precision ---------------------------------------------------

TEST(VectorAlu16, HalvesKeepTheOtherHalf) {
    // All rows are hand-encoded, so llvm-mc is not required. op_sel 0xB sets bits 0, 1 and 3: both
    // sources read their high halves and the result goes to the high half, 1.0 + 2.0 = 3.0
    // (0x4200) over 0x1234. The traced shifts: 0x4001 becomes 0x8002 while 0xFFFF stays above it;
    // an amount of 0x10 masks to 0 and leaves 0x8000; 0x8000 by 15 gives 0xFFFF below 0x1234.
    RunTable({
        // V_ADD_F16 (VOP2 50): 1.0 + 2.0 into the low half; the high half stays.
        {"",
         {{{0, 0xAAAA3C00}, {1, 0xBBBB4000}, {2, 0xCCCC0000}}},
         {{{2, 0xCCCC4200}}},
         0,
         Vop2(50, 2, V(0), 1)},
        // VOP3 form reading both high halves and writing the high half (op_sel 0b1011).
        {"",
         {{{0, 0x3C000000}, {1, 0x40000000}, {2, 0x00001234}}},
         {{{2, 0x42001234}}},
         0,
         Vop3(256 + 50, 2, V(0), V(1), 0, 0xB)},
        // V_MUL_F16 (53), V_SUB_F16 (51), V_MAX_F16 (57), V_MIN_F16 (58).
        {"", {{{0, 0x4000}, {1, 0x4200}}}, {{{2, 0x4600}}}, 0, Vop2(53, 2, V(0), 1)},
        {"", {{{0, 0x4000}, {1, 0x4200}}}, {{{2, 0xBC00}}}, 0, Vop2(51, 2, V(0), 1)},
        {"", {{{0, 0x4000}, {1, 0xC200}}}, {{{2, 0x4000}}}, 0, Vop2(57, 2, V(0), 1)},
        {"", {{{0, 0x4000}, {1, 0xC200}}}, {{{2, 0xC200}}}, 0, Vop2(58, 2, V(0), 1)},
        // V_MIN3_F16 (849), V_MAX3_F16 (852), V_MED3_F16 (855).
        {"",
         {{{0, 0x4000}, {1, 0xC200}, {2, 0x3C00}}},
         {{{3, 0xC200}}},
         0,
         Vop3(849, 3, V(0), V(1), V(2))},
        {"",
         {{{0, 0x4000}, {1, 0xC200}, {2, 0x3C00}}},
         {{{3, 0x4000}}},
         0,
         Vop3(852, 3, V(0), V(1), V(2))},
        {"",
         {{{0, 0x4000}, {1, 0xC200}, {2, 0x3C00}}},
         {{{3, 0x3C00}}},
         0,
         Vop3(855, 3, V(0), V(1), V(2))},
        // 16-bit shifts mask the amount with 15: 17 shifts by 1.
        {"",
         {{{0, 17}, {1, 0x4001}, {2, 0xFFFF0000}}},
         {{{2, 0xFFFF8002}}},
         0,
         Vop3(788, 2, V(0), V(1))},
        {"", {{{0, 0x10}, {1, 0x8000}}}, {{{2, 0x8000}}}, 0, Vop3(775, 2, V(0), V(1))},
        {"",
         {{{0, 15}, {1, 0x8000}, {2, 0x12340000}}},
         {{{2, 0x1234FFFF}}},
         0,
         Vop3(776, 2, V(0), V(1))},
    });
}

TEST(VectorAlu16, Conversions) {
    REQUIRE_LLVM_MC();
    const std::vector<Case> halves = {
        {"v_cvt_f16_f32 v2, v0", {{{0, F(1.0f)}, {2, 0xFFFFFFFF}}}, {{{2, 0x00003C00}}}},
        {"v_cvt_f16_f32 v2, v0", {{{0, F(-2.5f)}}}, {{{2, 0x0000C100}}}},
        {"v_cvt_f32_f16 v2, v0", {{{0, 0xABCD3C00}}}, {{{2, F(1.0f)}}}},
        {"v_cvt_f32_f16 v2, v0", {{{0, 0x0000C500}}}, {{{2, F(-5.0f)}}}},
    };
    // Both paths give the same values.
    RunTable(halves);
    // Same rows with has_float16 set before translation, so the other conversion path must match.
    RunTable(halves, "bonaire",
             [](TranslatedShader& s, EvalInputs&) { s.profile.has_float16 = true; });
    // The pkrtz input sits 3/4 of a half-float step (2^-10) above 1.0, so rounding to nearest
    // gives 0x3C01. pknorm_u16 maps 1.0 to 0xFFFF. pknorm_i16 maps -1.0 to 0x8001 and 1.0 to
    // 0x7FFF. pk_i16_i32 keeps the low 16 bits of -1.
    RunTable({
        {"v_cvt_pkrtz_f16_f32 v2, v0, v1", {{{0, F(1.0f)}, {1, F(2.0f)}}}, {{{2, 0x40003C00}}}},
        // On purpose the rounding is the half-float packing's (to nearest even), not toward
        // zero: 1 + 3/4 of a half-float step rounds up.
        {"v_cvt_pkrtz_f16_f32 v2, v0, v1",
         {{{0, F(1.0f + 0x1p-11f + 0x1p-12f)}, {1, 0}}},
         {{{2, 0x00003C01}}}},
        {"v_cvt_pknorm_u16_f32 v2, v0, v1", {{{0, F(1.0f)}, {1, F(0.0f)}}}, {{{2, 0x0000FFFF}}}},
        {"v_cvt_pknorm_i16_f32 v2, v0, v1", {{{0, F(-1.0f)}, {1, F(1.0f)}}}, {{{2, 0x7FFF8001}}}},
        {"v_cvt_pk_u16_u32 v2, v0, v1", {{{0, 0x2345}, {1, 7}}}, {{{2, 0x00072345}}}},
        {"v_cvt_pk_i16_i32 v2, v0, v1", {{{0, 0xFFFFFFFF}, {1, 2}}}, {{{2, 0x0002FFFF}}}},
    });
}

// Without clamp 0xFFFF + 1 wraps to 0, and with clamp it stays 0xFFFF. With op_sel [1,0] and
// op_sel_hi [0,1] the low result is 5 + 0x10 and the high is 3 + 0x20. Signed clamp keeps 0x8000 +
// -1 at 0x8000. 0x100 * 0x100 keeps a low half of 0. The packed FMA gives 2 * 3 + 1 = 7 (0x4700)
// low and 2 * 2 + 1 = 5 (0x4500) high.
TEST(VectorAlu16, Packed) {
    REQUIRE_LLVM_MC();
    // Packed rows are assembled for gfx900, so RunTable passes their first word through
    // ToConsoleVop3p.
    RunTable(
        {
            // Each half on its own: the high half's carry does not reach anything.
            {"v_pk_add_u16 v2, v0, v1", {{{0, 0xFFFF0001}, {1, 0x00010001}}}, {{{2, 0x00000002}}}},
            {"v_pk_add_u16 v2, v0, v1 clamp",
             {{{0, 0xFFFF0001}, {1, 0x00010001}}},
             {{{2, 0xFFFF0002}}}},
            {"v_pk_add_u16 v2, v0, v1 op_sel:[1,0] op_sel_hi:[0,1]",
             {{{0, 0x00050003}, {1, 0x00200010}}},
             {{{2, 0x00230015}}}},
            {"v_pk_sub_i16 v2, v0, v1", {{{0, 0x00010003}, {1, 0x00020001}}}, {{{2, 0xFFFF0002}}}},
            {"v_pk_add_i16 v2, v0, v1 clamp",
             {{{0, 0x7FFF8000}, {1, 0x0001FFFF}}},
             {{{2, 0x7FFF8000}}}},
            {"v_pk_mul_lo_u16 v2, v0, v1",
             {{{0, 0x01000003}, {1, 0x01000005}}},
             {{{2, 0x0000000F}}}},
            {"v_pk_mad_u16 v3, v0, v1, v2",
             {{{0, 0x00020003}, {1, 0x00040005}, {2, 0x00010001}}},
             {{{3, 0x00090010}}}},
            {"v_pk_max_u16 v2, v0, v1", {{{0, 0x8000FFFF}, {1, 0x00010001}}}, {{{2, 0x8000FFFF}}}},
            {"v_pk_min_u16 v2, v0, v1", {{{0, 0x8000FFFF}, {1, 0x00010001}}}, {{{2, 0x00010001}}}},
            // On purpose the packed shifts take the amount unmasked: 17 in the high half
            // shifts every bit out (the ISA would shift by 1).
            {"v_pk_lshlrev_b16 v2, v0, v1",
             {{{0, 0x00110001}, {1, 0x00010001}}},
             {{{2, 0x00000002}}}},
            {"v_pk_lshrrev_b16 v2, v0, v1",
             {{{0, 0x00040001}, {1, 0x80008000}}},
             {{{2, 0x08004000}}}},
            {"v_pk_add_f16 v2, v0, v1", {{{0, 0x3C004000}, {1, 0x40003C00}}}, {{{2, 0x42004200}}}},
            {"v_pk_add_f16 v2, v0, v1 neg_lo:[1,0] neg_hi:[0,1]",
             {{{0, 0x3C004000}, {1, 0x40003C00}}},
             {{{2, 0xBC00BC00}}}},
            {"v_pk_mul_f16 v2, v0, v1", {{{0, 0x3C004000}, {1, 0x40004200}}}, {{{2, 0x40004600}}}},
            {"v_pk_fma_f16 v3, v0, v1, v2",
             {{{0, 0x40004000}, {1, 0x40004200}, {2, 0x3C003C00}}},
             {{{3, 0x45004700}}}},
            {"v_pk_min_f16 v2, v0, v1", {{{0, 0x3C004000}, {1, 0x40003C00}}}, {{{2, 0x3C003C00}}}},
            {"v_pk_max_f16 v2, v0, v1", {{{0, 0x3C004000}, {1, 0x40003C00}}}, {{{2, 0x40004000}}}},
        },
        "gfx900");
}

// 2 * 3 + 1 = 7 in each form. With -v0 and |v1| it is -2 * 3 + 1 = -5. mixlo writes 7.0 as 0x4700
// into the low half and keeps 0xAAAA above it, while mixhi writes the high half and keeps 0xBBBB.
TEST(VectorAlu16, MixedPrecision) {
    REQUIRE_LLVM_MC();
    RunTable(
        {
            {"v_mad_mix_f32 v3, v0, v1, v2",
             {{{0, F(2.0f)}, {1, F(3.0f)}, {2, F(1.0f)}}},
             {{{3, F(7.0f)}}}},
            // op_sel_hi takes 16-bit halves (op_sel 0: the low ones).
            {"v_mad_mix_f32 v3, v0, v1, v2 op_sel_hi:[1,1,1]",
             {{{0, 0x00004000}, {1, 0x00004200}, {2, 0x00003C00}}},
             {{{3, F(7.0f)}}}},
            {"v_mad_mix_f32 v3, -v0, |v1|, v2",
             {{{0, F(2.0f)}, {1, F(-3.0f)}, {2, F(1.0f)}}},
             {{{3, F(-5.0f)}}}},
            {"v_mad_mixlo_f16 v3, v0, v1, v2",
             {{{0, F(2.0f)}, {1, F(3.0f)}, {2, F(1.0f)}, {3, 0xAAAABBBB}}},
             {{{3, 0xAAAA4700}}}},
            {"v_mad_mixhi_f16 v3, v0, v1, v2",
             {{{0, F(2.0f)}, {1, F(3.0f)}, {2, F(1.0f)}, {3, 0xAAAABBBB}}},
             {{{3, 0x4700BBBB}}}},
        },
        "gfx900");
}

// Every line assembles, but the translator has no handling for it: the shader must be marked
// failed and the captured log must mention an unknown opcode.
TEST(VectorAlu, UnhandledOpcodesFailTheShader) {
    REQUIRE_LLVM_MC();
    for (const char* line :
         {"v_cmps_lt_f32 vcc, v0, v1", "v_cmp_o_f32 vcc, v0, v1",
          "v_cmpx_lt_f64 vcc, v[0:1], v[2:3]", "v_lerp_u8 v3, v0, v1, v2",
          "v_div_scale_f32 v3, vcc, v0, v1, v2", "v_sqrt_f64 v[2:3], v[0:1]",
          "v_min_f64 v[4:5], v[0:1], v[2:3]", "v_mad_i64_i32 v[2:3], s[4:5], v0, v1, v[4:5]"}) {
        SCOPED_TRACE(line);
        TranslatedShader shader;
        // stderr is captured around Translate so that the log can be searched after the call.
        testing::internal::CaptureStderr();
        shader.Translate(AssembleProgram(line));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(shader.info.translation_failed);
        EXPECT_NE(log.find("Unknown opcode"), std::string::npos) << log;
    }
}

} // namespace

namespace {

// Builds the expected list from the named opcodes plus every V_CMPS_ and V_CMPSX_ opcode, then
// feeds each one, bare, to the translator and requires a failed translation with nothing emitted.
TEST(VectorAlu, TheListedOpcodesHaveNoTranslation) {
    using Shader::Gcn::Opcode;
    // Every signalling comparison, and the opcodes below: 173 in all.
    std::vector<Opcode> missing = {
        Opcode::V_CMP_O_F32,      Opcode::V_CMP_NLG_F32,
        Opcode::V_CMP_TRU_F32,    Opcode::V_CMPX_O_F32,
        Opcode::V_CMPX_U_F32,     Opcode::V_CMP_O_F64,
        Opcode::V_CMP_NLG_F64,    Opcode::V_CMP_TRU_F64,
        Opcode::V_CMPX_F_F64,     Opcode::V_CMPX_LT_F64,
        Opcode::V_CMPX_EQ_F64,    Opcode::V_CMPX_LE_F64,
        Opcode::V_CMPX_GT_F64,    Opcode::V_CMPX_LG_F64,
        Opcode::V_CMPX_GE_F64,    Opcode::V_CMPX_O_F64,
        Opcode::V_CMPX_U_F64,     Opcode::V_CMPX_NGE_F64,
        Opcode::V_CMPX_NLG_F64,   Opcode::V_CMPX_NGT_F64,
        Opcode::V_CMPX_NLE_F64,   Opcode::V_CMPX_NEQ_F64,
        Opcode::V_CMPX_NLT_F64,   Opcode::V_CMPX_TRU_F64,
        Opcode::V_CMP_F_I32,      Opcode::V_CMP_T_I32,
        Opcode::V_CMP_LT_I16,     Opcode::V_CMP_EQ_I16,
        Opcode::V_CMP_LE_I16,     Opcode::V_CMP_GT_I16,
        Opcode::V_CMP_NE_I16,     Opcode::V_CMP_GE_I16,
        Opcode::V_CMPX_F_I32,     Opcode::V_CMPX_T_I32,
        Opcode::V_CMPX_CLASS_F32, Opcode::V_CMP_CLASS_F64,
        Opcode::V_CMP_EQ_U16,     Opcode::V_CMP_LE_U16,
        Opcode::V_CMP_GT_U16,     Opcode::V_CMP_NE_U16,
        Opcode::V_CMP_GE_U16,     Opcode::V_CMPX_F_I64,
        Opcode::V_CMPX_LT_I64,    Opcode::V_CMPX_LE_I64,
        Opcode::V_CMPX_GT_I64,    Opcode::V_CMPX_NE_I64,
        Opcode::V_CMPX_GE_I64,    Opcode::V_CMPX_T_I64,
        Opcode::V_CMPX_CLASS_F64, Opcode::V_CMP_F_F16,
        Opcode::V_CMP_LT_F16,     Opcode::V_CMP_EQ_F16,
        Opcode::V_CMP_LE_F16,     Opcode::V_CMP_GT_F16,
        Opcode::V_CMP_LG_F16,     Opcode::V_CMP_GE_F16,
        Opcode::V_CMP_O_F16,      Opcode::V_CMP_F_U64,
        Opcode::V_CMP_LE_U64,     Opcode::V_CMP_GE_U64,
        Opcode::V_CMP_T_U64,      Opcode::V_CMPX_F_U64,
        Opcode::V_CMPX_LT_U64,    Opcode::V_CMPX_LE_U64,
        Opcode::V_CMPX_GT_U64,    Opcode::V_CMPX_GE_U64,
        Opcode::V_CMPX_T_U64,     Opcode::V_MUL_HI_I32_I24,
        Opcode::V_MUL_HI_U32_U24, Opcode::V_CVT_PKACCUM_U8_F32,
        Opcode::V_SUBREV_F16,     Opcode::V_LDEXP_F16,
        Opcode::V_CVT_U32_F64,    Opcode::V_TRUNC_F64,
        Opcode::V_CEIL_F64,       Opcode::V_RNDNE_F64,
        Opcode::V_RCP_CLAMP_F64,  Opcode::V_RSQ_F64,
        Opcode::V_RSQ_CLAMP_F64,  Opcode::V_SQRT_F64,
        Opcode::V_RCP_F16,        Opcode::V_SQRT_F16,
        Opcode::V_LERP_U8,        Opcode::V_MULLIT_F32,
        Opcode::V_SAD_U8,         Opcode::V_SAD_HI_U8,
        Opcode::V_SAD_U16,        Opcode::V_DIV_FIXUP_F32,
        Opcode::V_DIV_FIXUP_F64,  Opcode::V_MIN_F64,
        Opcode::V_LDEXP_F64,      Opcode::V_DIV_SCALE_F32,
        Opcode::V_DIV_SCALE_F64,  Opcode::V_DIV_FMAS_F32,
        Opcode::V_DIV_FMAS_F64,   Opcode::V_MSAD_U8,
        Opcode::V_TRIG_PREOP_F64, Opcode::V_MQSAD_U32_U8,
        Opcode::V_MAD_I64_I32,    Opcode::V_ADD_NC_U16,
        Opcode::V_ADD_NC_I16,     Opcode::V_SUB_NC_I16,
        Opcode::V_SUB_CO_U32,     Opcode::V_MAD_F16,
        Opcode::V_MAD_I16,        Opcode::V_PK_MAD_I16,
        Opcode::V_PK_ASHRREV_I16, Opcode::V_PK_MAX_I16,
        Opcode::V_PK_MIN_I16,
    };
    // Scans flat opcode values 0 to 2199 through NameOf to collect the signalling comparisons by
    // name prefix.
    for (u32 flat = 0; flat < 2200; ++flat) {
        const std::string_view name = Shader::Gcn::NameOf(static_cast<Opcode>(flat));
        if (name.starts_with("V_CMPS_") || name.starts_with("V_CMPSX_")) {
            missing.push_back(static_cast<Opcode>(flat));
        }
    }
    // The count pins the list: a change in the named opcodes or in the opcode table changes it.
    ASSERT_EQ(missing.size(), 173u);
    for (const Opcode op : missing) {
        SCOPED_TRACE(Shader::Gcn::NameOf(op));
        TranslatedShader shader;
        auto& t = shader.Direct();
        // Apart from the opcode and the category, the instruction keeps the defaults of GcnInst.
        Shader::Gcn::GcnInst inst;
        inst.opcode = op;
        inst.category = Shader::Gcn::InstCategory::VectorALU;
        // The log is captured only to keep it out of the test output and is thrown away.
        testing::internal::CaptureStderr();
        t.TranslateInstruction(inst);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_TRUE(shader.info.translation_failed);
        // The first block must stay empty, so a failing opcode emits no IR.
        EXPECT_TRUE(shader.program->blocks.front()->empty());
    }
}

} // namespace
