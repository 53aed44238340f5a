/*
 * Checks the GCN decoder in several ways. Instructions assembled by llvm-mc for each encoding
 * format are decoded one at a time, and their opcode, byte length, operand counts and per-case
 * fields are compared. Hand-built words cover 10-bit VOP3 opcodes, SDWA, buffer control words, and
 * literal words that must or must not be read. Other tests check the per-encoding format tables
 * against the decoder's encoding facts, the defaults of fresh operand and instruction records, and
 * the branch and DPP helpers. The death tests expect exit code 23 and a message for illegal,
 * incomplete, malformed or truncated input.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llvm_mc.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"

using namespace Shader::Gcn;

namespace {

// Decodes exactly one instruction from the start of words. The slice advances past every word the
// decoder reads, so words.size() minus what remains is the count consumed. Callers use that count
// to check that literal and second words were taken exactly.
GcnInst DecodeOne(const std::vector<u32>& words, std::size_t* consumed = nullptr) {
    GcnCodeSlice slice{std::span<const u32>{words}};
    GcnDecodeContext ctx;
    GcnInst inst = ctx.decodeInstruction(slice);
    if (consumed) {
        *consumed = words.size() - slice.remaining();
    }
    return inst;
}

// cpu is the target passed to llvm-mc, and length is in bytes. src_count and dst_count are the
// decoder's operand counts. check, when not null, asserts fields specific to the case.
struct LlvmCase {
    const char* cpu;
    const char* source;
    Opcode opcode;
    u32 length;
    u32 src_count;
    u32 dst_count;
    std::function<void(const GcnInst&)> check;
};

// Checks both the operand kind and its raw operand code.
void Field(const InstOperand& op, OperandField field, u32 code) {
    EXPECT_EQ(op.field, field);
    EXPECT_EQ(op.code, code);
}

std::vector<LlvmCase> Cases() {
    using F = OperandField;
    return {
        // SOP2, with a literal and a negative inline constant
        {"bonaire", "s_add_u32 s1, 0x12345678, -16", Opcode::S_ADD_U32, 8, 2, 1,
         [](const GcnInst& i) {
             // The literal 0x12345678 adds a second word, which makes the instruction 8 bytes.
             Field(i.src[0], F::LiteralConst, 0x12345678);
             // Negative inline integers count up from 193: -1 is 193 and -16 is 192 + 16 = 208.
             // The later -1 cases confirm 193.
             Field(i.src[1], F::SignedConstIntNeg, 208);
             Field(i.dst[0], F::ScalarGPR, 1);
             EXPECT_EQ(i.src[0].type, ScalarType::Uint32);
             EXPECT_EQ(i.inst_class, InstClass::ScalarArith);
             EXPECT_EQ(i.category, InstCategory::ScalarALU);
         }},
        {"bonaire", "s_bfe_i64 s[2:3], s[4:5], 12", Opcode::S_BFE_I64, 4, 2, 1,
         [](const GcnInst& i) {
             // A positive inline integer n is coded as 128 + n, so 12 is 140. The MUBUF case shows
             // 0 as 128.
             Field(i.src[1], F::SignedConstIntPos, 140);
             EXPECT_EQ(i.dst[0].type, ScalarType::Sint64);
         }},
        // SOPK, with the extra literal of S_SETREG_IMM32_B32
        {"bonaire", "s_movk_i32 s9, 0xfffc", Opcode::S_MOVK_I32, 4, 0, 1,
         [](const GcnInst& i) {
             // SOPK keeps the raw 16-bit immediate in control, unsigned.
             EXPECT_EQ(i.control, 0xFFFCu);
             Field(i.dst[0], F::ScalarGPR, 9);
         }},
        {"bonaire", "s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x1234", Opcode::S_SETREG_IMM32_B32, 8,
         1, 1, [](const GcnInst& i) { Field(i.src[0], F::LiteralConst, 0x1234); }},
        // SOP1
        {"bonaire", "s_mov_b32 vcc_hi, 0x1234", Opcode::S_MOV_B32, 8, 1, 1,
         [](const GcnInst& i) {
             // vcc_hi is code 107. This is the header form that ParseCopyShader requires.
             Field(i.dst[0], F::VccHi, 107);
             Field(i.src[0], F::LiteralConst, 0x1234);
         }},
        {"bonaire", "s_and_saveexec_b64 s[4:5], vcc", Opcode::S_AND_SAVEEXEC_B64, 4, 1, 1,
         [](const GcnInst& i) {
             Field(i.src[0], F::VccLo, 106);
             EXPECT_EQ(i.inst_class, InstClass::ScalarExecMask);
         }},
        {"bonaire", "s_getpc_b64 s[0:1]", Opcode::S_GETPC_B64, 4, 1, 1, nullptr},
        {"bonaire", "s_mov_b64 exec, s[2:3]", Opcode::S_MOV_B64, 4, 1, 1,
         [](const GcnInst& i) { Field(i.dst[0], F::ExecLo, 126); }},
        // SOPC
        {"bonaire", "s_cmp_eq_i32 s1, m0", Opcode::S_CMP_EQ_I32, 4, 2, 0,
         [](const GcnInst& i) {
             Field(i.src[1], F::M0, 124);
             // The source type comes from the format row, signed for _i32.
             EXPECT_EQ(i.src[0].type, ScalarType::Sint32);
         }},
        {"bonaire", "s_bitcmp1_b64 s[2:3], 63", Opcode::S_BITCMP1_B64, 4, 2, 0, nullptr},
        // SOPP
        {"bonaire", "s_cbranch_scc0 -2", Opcode::S_CBRANCH_SCC0, 4, 0, 0,
         [](const GcnInst& i) {
             // control holds -2 as 16 bits. BranchTarget(0x10) is the next instruction at 0x14
             // plus -2 dwords: 0x14 - 8 = 0xC.
             EXPECT_EQ(i.control, 0xFFFEu);
             EXPECT_EQ(i.BranchTarget(0x10), 0x10u + 4 - 8);
             EXPECT_EQ(i.src[0].type, ScalarType::Undefined);
         }},
        {"bonaire", "s_endpgm", Opcode::S_ENDPGM, 4, 0, 0,
         [](const GcnInst& i) { EXPECT_EQ(i.category, InstCategory::FlowControl); }},
        {"bonaire", "s_waitcnt vmcnt(0)", Opcode::S_WAITCNT, 4, 0, 0,
         [](const GcnInst& i) { EXPECT_EQ(i.control, 0x0F70u); }},
        // SMRD: immediate offset, register offset, literal offset
        {"bonaire", "s_load_dwordx4 s[4:7], s[2:3], 0x10", Opcode::S_LOAD_DWORDX4, 4, 1, 1,
         [](const GcnInst& i) {
             // The s[2:3] base is stored as a pair index, 2 / 2 = 1.
             Field(i.src[0], F::ScalarGPR, 1); // the pair index
             Field(i.dst[0], F::ScalarGPR, 4);
             // Bits 9-13 of control carry the dword count, 4 for x4, and the low byte carries the
             // immediate offset.
             EXPECT_EQ((i.control >> 9) & 0x1F, 4u);
             EXPECT_EQ(i.control & 0xFF, 0x10u);
             // An immediate offset fills no second source.
             EXPECT_EQ(i.src[1].field, F::Undefined);
         }},
        {"bonaire", "s_buffer_load_dwordx16 s[16:31], s[4:7], s9", Opcode::S_BUFFER_LOAD_DWORDX16,
         4, 1, 1,
         [](const GcnInst& i) {
             // The x16 form gives a count of 16, and the register offset s9 becomes src[1].
             EXPECT_EQ((i.control >> 9) & 0x1F, 16u);
             Field(i.src[1], F::ScalarGPR, 9);
             EXPECT_EQ(i.src[1].type, ScalarType::Uint32);
             EXPECT_EQ(i.dst[0].type, ScalarType::Float32);
         }},
        {"bonaire", "s_load_dword s1, s[2:3], 0x12345", Opcode::S_LOAD_DWORD, 8, 1, 1,
         [](const GcnInst& i) { Field(i.src[1], F::LiteralConst, 0x12345); }},
        {"bonaire", "s_memtime s[4:5]", Opcode::S_MEMTIME, 4, 0, 1,
         [](const GcnInst& i) { EXPECT_EQ(i.dst[0].type, ScalarType::Uint64); }},
        // VOP2: inline float, literal, VOPK literal, lane ops, carry-out
        {"bonaire", "v_mul_f32 v1, 1.0, v2", Opcode::V_MUL_F32, 4, 2, 1,
         [](const GcnInst& i) {
             // The inline float 1.0 is code 242.
             Field(i.src[0], F::ConstFloatPos_1_0, 242);
             Field(i.src[1], F::VectorGPR, 2);
             Field(i.dst[0], F::VectorGPR, 1);
         }},
        {"bonaire", "v_add_f32 v1, 0x3f800001, v2", Opcode::V_ADD_F32, 8, 2, 1,
         [](const GcnInst& i) { Field(i.src[0], F::LiteralConst, 0x3f800001); }},
        {"bonaire", "v_madmk_f32 v1, v2, 0x40000000, v3", Opcode::V_MADMK_F32, 8, 3, 1,
         [](const GcnInst& i) {
             // The madmk K constant becomes src[2], after the two register sources, and takes the
             // instruction's float type.
             Field(i.src[2], F::LiteralConst, 0x40000000);
             EXPECT_EQ(i.src[2].type, ScalarType::Float32);
         }},
        {"bonaire", "v_readlane_b32 s5, v1, s2", Opcode::V_READLANE_B32, 4, 2, 1,
         [](const GcnInst& i) {
             // The lane index s2 is src[1], and readlane writes a scalar destination.
             Field(i.src[1], F::ScalarGPR, 2);
             Field(i.dst[0], F::ScalarGPR, 5);
             EXPECT_EQ(i.dst[0].type, ScalarType::Uint32);
         }},
        {"bonaire", "v_writelane_b32 v1, s5, 3", Opcode::V_WRITELANE_B32, 4, 2, 1,
         [](const GcnInst& i) { Field(i.src[1], F::SignedConstIntPos, 131); }},
        {"bonaire", "v_addc_u32 v1, vcc, v2, v3, vcc", Opcode::V_ADDC_U32, 4, 2, 1,
         [](const GcnInst& i) {
             // The carry-out vcc is a second destination of 64-bit type, and the carry-in vcc is
             // typed 64-bit as src[2].
             Field(i.dst[1], F::VccLo, 106);
             EXPECT_EQ(i.dst[1].type, ScalarType::Uint64);
             EXPECT_EQ(i.src[2].type, ScalarType::Uint64);
         }},
        // VOP1
        {"bonaire", "v_readfirstlane_b32 s7, v9", Opcode::V_READFIRSTLANE_B32, 4, 1, 1,
         [](const GcnInst& i) {
             Field(i.dst[0], F::ScalarGPR, 7);
             Field(i.src[0], F::VectorGPR, 9);
         }},
        {"bonaire", "v_cvt_f32_i32 v1, s3", Opcode::V_CVT_F32_I32, 4, 1, 1,
         [](const GcnInst& i) {
             // Both types come from the format row: signed integer in, float out.
             EXPECT_EQ(i.src[0].type, ScalarType::Sint32);
             EXPECT_EQ(i.dst[0].type, ScalarType::Float32);
             EXPECT_EQ(i.inst_class, InstClass::VectorConvert);
         }},
        {"bonaire", "v_mov_b32 v1, 0xdeadbeef", Opcode::V_MOV_B32, 8, 1, 1,
         [](const GcnInst& i) { Field(i.src[0], F::LiteralConst, 0xdeadbeef); }},
        // VOPC
        {"bonaire", "v_cmpx_eq_f32 vcc, v1, v2", Opcode::V_CMPX_EQ_F32, 4, 2, 0,
         [](const GcnInst& i) {
             // The compare result lands in dst[1] as vcc, while the short VOPC form still reports
             // dst_count 0.
             EXPECT_TRUE(i.IsCmpx());
             Field(i.dst[1], F::VccLo, 106);
         }},
        {"bonaire", "v_cmp_class_f64 vcc, v[1:2], v3", Opcode::V_CMP_CLASS_F64, 4, 2, 0,
         [](const GcnInst& i) { EXPECT_EQ(i.src[0].type, ScalarType::Float64); }},
        {"bonaire", "v_cmp_gt_u64 vcc, -1, v[2:3]", Opcode::V_CMP_GT_U64, 4, 2, 0,
         [](const GcnInst& i) { Field(i.src[0], F::SignedConstIntNeg, 193); }},
        // VOP3a: VOPC, VOP2 and VOP1 forms share the short forms' flat opcodes
        {"bonaire", "v_cmp_eq_f32_e64 s[2:3], v1, v2", Opcode::V_CMP_EQ_F32, 8, 2, 1,
         [](const GcnInst& i) {
             // In the 8-byte form the scalar result pair s[2:3] becomes dst[1], counted as the
             // single destination.
             Field(i.dst[1], F::ScalarGPR, 2);
             EXPECT_EQ(i.dst[1].type, ScalarType::Uint64);
             Field(i.src[1], F::VectorGPR, 2);
         }},
        {"bonaire", "v_cndmask_b32_e64 v1, v2, v3, s[4:5]", Opcode::V_CNDMASK_B32, 8, 3, 1,
         [](const GcnInst& i) { Field(i.src[2], F::ScalarGPR, 4); }},
        {"bonaire", "v_cvt_f32_i32_e64 v1, s3", Opcode::V_CVT_F32_I32, 8, 1, 1,
         [](const GcnInst& i) { EXPECT_EQ(i.inst_class, InstClass::VectorFpTrans32); }},
        {"bonaire", "v_add_f64 v[1:2], -v[2:3], |v[4:5]| clamp mul:2", Opcode::V_ADD_F64, 8, 2, 2,
         [](const GcnInst& i) {
             // neg and abs are kept per source: -v[2:3] sets only neg and |v[4:5]| only abs. clamp
             // and mul:2 land on dst[0].
             EXPECT_TRUE(i.src[0].neg);
             EXPECT_FALSE(i.src[0].abs);
             EXPECT_TRUE(i.src[1].abs);
             EXPECT_TRUE(i.dst[0].clamp);
             EXPECT_EQ(i.dst[0].multiplier, 2.0f);
             Field(i.src[1], F::VectorGPR, 4);
         }},
        {"bonaire", "v_fma_f32 v1, v2, 0.5, -1", Opcode::V_FMA_F32, 8, 3, 2,
         [](const GcnInst& i) {
             // The inline float 0.5 is code 240, and -1 is 193, as in the integer cases.
             Field(i.src[1], F::ConstFloatPos_0_5, 240);
             Field(i.src[2], F::SignedConstIntNeg, 193);
         }},
        {"bonaire", "v_lshl_b64 v[1:2], v[3:4], 2", Opcode::V_LSHL_B64, 8, 2, 2,
         [](const GcnInst& i) { EXPECT_EQ(i.src[0].type, ScalarType::Uint64); }},
        {"bonaire", "v_sad_u32 v1, v2, v3, v4", Opcode::V_SAD_U32, 8, 3, 2, nullptr},
        // VOP3b: the scalar carry destination in bits 8-14
        {"bonaire", "v_add_i32_e64 v1, s[4:5], v2, v3", Opcode::V_ADD_I32, 8, 3, 2,
         [](const GcnInst& i) {
             // VOP3b uses the abs and clamp bits for the scalar carry, so neither flag is set and
             // s[4:5] becomes dst[1].
             Field(i.dst[1], F::ScalarGPR, 4);
             EXPECT_EQ(i.dst[1].type, ScalarType::Uint64);
             EXPECT_FALSE(i.src[0].abs);
             EXPECT_FALSE(i.dst[0].clamp);
         }},
        {"bonaire", "v_mad_u64_u32 v[1:2], s[4:5], v3, v4, v[5:6]", Opcode::V_MAD_U64_U32, 8, 3, 1,
         [](const GcnInst& i) {
             // mad_u64_u32 takes 32-bit multiplicands and a 64-bit addend and result.
             Field(i.dst[1], F::ScalarGPR, 4);
             EXPECT_EQ(i.src[2].type, ScalarType::Uint64);
             EXPECT_EQ(i.dst[0].type, ScalarType::Uint64);
             EXPECT_EQ(i.src[0].type, ScalarType::Uint32);
         }},
        {"bonaire", "v_div_scale_f32 v1, vcc, v2, v3, v2", Opcode::V_DIV_SCALE_F32, 8, 3, 2,
         [](const GcnInst& i) { Field(i.dst[1], F::VccLo, 106); }},
        // VINTRP
        {"bonaire", "v_interp_p1_f32 v1, v2, attr3.y", Opcode::V_INTERP_P1_F32, 4, 1, 1,
         [](const GcnInst& i) {
             // For attr3.y, bits 10-15 hold attribute 3 and bits 8-9 hold channel 1.
             Field(i.src[0], F::VectorGPR, 2);
             Field(i.dst[0], F::VectorGPR, 1);
             EXPECT_EQ((i.control >> 10) & 0x3F, 3u);
             EXPECT_EQ((i.control >> 8) & 3, 1u);
             EXPECT_EQ(i.category, InstCategory::VectorInterpolation);
         }},
        {"bonaire", "v_interp_mov_f32 v1, p10, attr0.x", Opcode::V_INTERP_MOV_F32, 4, 1, 1,
         nullptr},
        // DS
        {"bonaire", "ds_read2_b64 v[0:3], v4 offset0:1 offset1:2", Opcode::DS_READ2_B64, 8, 3, 1,
         [](const GcnInst& i) {
             // The address v4 is src[0]. offset1 sits in the high byte of control's low 16 bits: 2
             // << 8 | 1 = 0x0201.
             Field(i.src[0], F::VectorGPR, 4);
             Field(i.dst[0], F::VectorGPR, 0);
             // Bits 18-25 of control hold a flag byte set per DS opcode, and each DS case here
             // checks its two bits.
             EXPECT_EQ((i.control >> 18) & 0xFF, (1u << 0) | (1u << 7));
             EXPECT_EQ(i.control & 0xFFFF, 0x0201u);
         }},
        {"bonaire", "ds_read2st64_b32 v[0:1], v4 offset1:1", Opcode::DS_READ2ST64_B32, 8, 3, 1,
         [](const GcnInst& i) { EXPECT_EQ((i.control >> 18) & 0xFF, (1u << 3) | (1u << 6)); }},
        {"bonaire", "ds_read_i8 v1, v2", Opcode::DS_READ_I8, 8, 3, 1,
         [](const GcnInst& i) { EXPECT_EQ((i.control >> 18) & 0xFF, (1u << 1) | (1u << 4)); }},
        {"bonaire", "ds_min_i32 v1, v2", Opcode::DS_MIN_I32, 8, 3, 1,
         [](const GcnInst& i) { EXPECT_EQ((i.control >> 18) & 0xFF, (1u << 1) | (1u << 6)); }},
        {"bonaire", "ds_add_src2_u32 v1", Opcode::DS_ADD_SRC2_U32, 8, 3, 1,
         [](const GcnInst& i) { EXPECT_EQ((i.control >> 18) & 0xFF, (1u << 2) | (1u << 6)); }},
        {"bonaire", "ds_write_b16 v1, v2 offset:6", Opcode::DS_WRITE_B16, 8, 3, 1,
         [](const GcnInst& i) {
             EXPECT_EQ((i.control >> 18) & 0xFF, 1u << 5);
             Field(i.src[1], F::VectorGPR, 2);
         }},
        {"bonaire", "ds_swizzle_b32 v1, v2 offset:swizzle(QUAD_PERM,0,1,2,3)",
         Opcode::DS_SWIZZLE_B32, 8, 3, 1,
         [](const GcnInst& i) { EXPECT_EQ(i.inst_class, InstClass::DsSwizzle); }},
        // MUBUF
        {"bonaire", "buffer_load_dwordx3 v[0:2], v4, s[8:11], 0 offen offset:12",
         Opcode::BUFFER_LOAD_DWORDX3, 8, 4, 0,
         [](const GcnInst& i) {
             // Bits 56-58 give the dword count 3 and bits 59-63 the byte size 12. The low 12 bits
             // keep offset:12.
             EXPECT_EQ((i.control >> 56) & 7, 3u);
             EXPECT_EQ((i.control >> 59) & 0x1F, 12u);
             EXPECT_EQ(i.control & 0xFFF, 12u);
             Field(i.src[0], F::VectorGPR, 4);
             // vdata v[0:2] is src[1]. The resource s[8:11] is stored as 8 / 4 = 2 in src[2], and
             // soffset 0 is the zero constant 128 in src[3].
             Field(i.src[1], F::VectorGPR, 0);
             Field(i.src[2], F::ScalarGPR, 2);
             Field(i.src[3], F::ConstZero, 128);
         }},
        {"bonaire", "buffer_store_short v1, v2, s[4:7], s3 offen", Opcode::BUFFER_STORE_SHORT, 8, 4,
         0,
         [](const GcnInst& i) {
             // A short store counts one dword and is two bytes in size.
             EXPECT_EQ((i.control >> 56) & 7, 1u);
             EXPECT_EQ((i.control >> 59) & 0x1F, 2u);
             Field(i.src[3], F::ScalarGPR, 3);
         }},
        {"bonaire", "buffer_load_format_x v1, v2, s[4:7], 0 idxen", Opcode::BUFFER_LOAD_FORMAT_X, 8,
         4, 0,
         [](const GcnInst& i) {
             EXPECT_EQ(i.inst_class, InstClass::BufferFormat);
             EXPECT_EQ(i.src[0].type, ScalarType::Uint32);
         }},
        {"bonaire", "buffer_atomic_cmpswap_x2 v[1:4], v5, s[4:7], 0 idxen glc",
         Opcode::BUFFER_ATOMIC_CMPSWAP_X2, 8, 4, 0,
         [](const GcnInst& i) {
             // The x2 atomic counts two dwords and eight bytes, and its source is typed 64-bit.
             EXPECT_EQ((i.control >> 56) & 7, 2u);
             EXPECT_EQ((i.control >> 59) & 0x1F, 8u);
             EXPECT_EQ(i.src[0].type, ScalarType::Uint64);
         }},
        // MTBUF
        {"bonaire", "tbuffer_store_format_xy v[1:2], v3, s[4:7], dfmt:14, nfmt:7, 0 idxen",
         Opcode::TBUFFER_STORE_FORMAT_XY, 8, 4, 0,
         [](const GcnInst& i) {
             // MTBUF gets the same count field, 2 for xy.
             EXPECT_EQ((i.control >> 56) & 7, 2u);
             EXPECT_EQ(i.inst_class, InstClass::BufferFormat);
         }},
        // MIMG
        {"bonaire", "image_sample_c_d_cl_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf",
         Opcode::IMAGE_SAMPLE_C_D_CL_O, 8, 4, 0,
         [](const GcnInst& i) {
             // Bits 26-33 hold the MIMG modifier byte, which is 0 for plain sample in the next
             // case.
             EXPECT_EQ((i.control >> 26) & 0xFF, 0xCCu);
             EXPECT_EQ((i.control >> 8) & 0xF, 0xFu);
             Field(i.src[0], F::VectorGPR, 4);
             Field(i.dst[0], F::VectorGPR, 0);
             // The resource s[8:15] is stored as 8 / 4 = 2 and the sampler s[16:19] as 16 / 4 = 4.
             // The unused src[1] stays Undefined.
             Field(i.src[2], F::ScalarGPR, 2);
             Field(i.src[3], F::ScalarGPR, 4);
             EXPECT_EQ(i.src[1].field, F::Undefined);
         }},
        {"bonaire", "image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf",
         Opcode::IMAGE_SAMPLE, 8, 4, 0,
         [](const GcnInst& i) { EXPECT_EQ((i.control >> 26) & 0xFF, 0u); }},
        {"bonaire", "image_gather4_c_lz v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1",
         Opcode::IMAGE_GATHER4_C_LZ, 8, 4, 0,
         [](const GcnInst& i) { EXPECT_EQ((i.control >> 26) & 0xFF, 0x60u); }},
        {"bonaire", "image_gather4_c v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x1",
         Opcode::IMAGE_GATHER4_C, 8, 4, 0,
         [](const GcnInst& i) { EXPECT_EQ(i.src[0].type, ScalarType::Any); }},
        {"bonaire", "image_load v[0:3], v[4:5], s[8:15] dmask:0xf unorm", Opcode::IMAGE_LOAD, 8, 4,
         0, [](const GcnInst& i) { EXPECT_EQ(i.inst_class, InstClass::ImageNoSampler); }},
        {"bonaire", "image_atomic_smax v1, v[2:3], s[8:15] dmask:0x1 unorm glc",
         Opcode::IMAGE_ATOMIC_SMAX, 8, 4, 0,
         [](const GcnInst& i) { EXPECT_EQ(i.src[0].type, ScalarType::Sint32); }},
        // EXP
        {"bonaire", "exp pos0 v1, v2, v3, v4 done", Opcode::EXP, 8, 4, 0,
         [](const GcnInst& i) {
             // The low four bits are the enable mask, 0xF for four exported registers. Bits 4-9
             // are the target, 12 for pos0.
             EXPECT_EQ(i.control & 0xF, 0xFu);
             EXPECT_EQ((i.control >> 4) & 0x3F, 12u);
             Field(i.src[3], F::VectorGPR, 4);
             EXPECT_EQ(i.category, InstCategory::Export);
         }},
        // SDWA and DPP (assembled for Vega: V_MOV_B32 is VOP1 opcode 1 there too)
        {"gfx900", "v_mov_b32_sdwa v1, v2 dst_sel:WORD_1 src0_sel:BYTE_1", Opcode::V_MOV_B32, 8, 1,
         1,
         [](const GcnInst& i) {
             Field(i.src[0], F::VectorGPR, 2);
             // SDWA selects are stored per operand. src[1], which v_mov does not use, is still
             // given select 0 instead of the default 7.
             EXPECT_EQ(i.src[0].sdwa_sel, 1u);
             EXPECT_EQ(i.dst[0].sdwa_sel, 5u);
             EXPECT_EQ(i.dst[0].sdwa_pad_mode, 2u);
             EXPECT_EQ(i.src[1].sdwa_sel, 0u);
         }},
        {"gfx900", "v_mov_b32_dpp v1, v2 row_shl:1 row_mask:0xa bank_mask:0x5", Opcode::V_MOV_B32,
         8, 1, 1,
         [](const GcnInst& i) {
             Field(i.src[0], F::VectorGPR, 2);
             ASSERT_TRUE(i.src[0].dpp.has_value());
             EXPECT_EQ(i.src[0].dpp->kind, DppCtrl::DppRowShiftLeft);
             // row_shl:1 gives the kind and an amount of 1. The row and bank masks are copied as
             // written.
             EXPECT_EQ(i.src[0].dpp->value, 1);
             EXPECT_EQ(i.src[0].dpp->row_mask, 0xA);
             EXPECT_EQ(i.src[0].dpp->bank_mask, 0x5);
         }},
        {"gfx900", "v_mov_b32_dpp v1, v2 quad_perm:[1,0,3,2] row_mask:0xf bank_mask:0xf",
         Opcode::V_MOV_B32, 8, 1, 1,
         [](const GcnInst& i) {
             ASSERT_TRUE(i.src[0].dpp.has_value());
             EXPECT_EQ(i.src[0].dpp->kind, DppCtrl::DppQuadPerm);
             // quad_perm [1,0,3,2] packs two bits per lane: 1 | 0<<2 | 3<<4 | 2<<6 = 0xB1.
             EXPECT_EQ(i.src[0].dpp->value, 0xB1);
         }},
    };
}

TEST(DecodeLlvmMc, EveryEncodingFormat) {
    if (!Kv8Test::HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc-14 not installed";
    }
    const auto cases = Cases();
    // Lines are grouped by cpu so that llvm-mc runs once per target. AssembleLines returns one
    // word vector per line, in input order.
    std::map<std::string, std::vector<std::string>> per_cpu;
    for (const auto& c : cases) {
        per_cpu[c.cpu].push_back(c.source);
    }
    std::map<std::string, std::vector<std::vector<u32>>> encoded;
    for (const auto& [cpu, lines] : per_cpu) {
        auto words = Kv8Test::AssembleLines(lines, cpu);
        ASSERT_TRUE(words.has_value()) << "llvm-mc rejected a line for " << cpu;
        encoded[cpu] = std::move(*words);
    }
    // next walks each cpu's results in the order the sources were pushed, so each case stays
    // paired with its own encoding.
    std::map<std::string, std::size_t> next;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto* words = &encoded[c.cpu][next[c.cpu]++];
        std::size_t consumed = 0;
        const GcnInst inst = DecodeOne(*words, &consumed);
        EXPECT_EQ(inst.opcode, c.opcode) << NameOf(inst.opcode);
        EXPECT_EQ(inst.length, c.length);
        // The length must match the word count llvm-mc produced for the line, and the words
        // consumed must match the length. A trailing word is therefore neither skipped nor read
        // past.
        EXPECT_EQ(inst.length, words->size() * 4) << "length disagrees with llvm-mc";
        EXPECT_EQ(consumed * 4, inst.length);
        EXPECT_EQ(inst.src_count, c.src_count);
        EXPECT_EQ(inst.dst_count, c.dst_count);
        if (c.check) {
            c.check(inst);
        }
    }
}

// VOP3P: Vega encodings with the console's prefix.
TEST(DecodeLlvmMc, Vop3pWithConsolePrefix) {
    if (!Kv8Test::HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc-14 not installed";
    }
    struct {
        const char* source;
        Opcode opcode;
    } cases[] = {
        {"v_pk_add_f16 v1, v2, v3", Opcode::V_PK_ADD_F16},
        {"v_pk_mad_i16 v1, v2, v3, v4", Opcode::V_PK_MAD_I16},
        {"v_pk_ashrrev_i16 v1, v2, v3", Opcode::V_PK_ASHRREV_I16},
        {"v_mad_mixlo_f16 v1, v2, v3, v4", Opcode::V_MAD_MIXLO_F16},
        {"v_mad_mixhi_f16 v1, v2, v3, v4", Opcode::V_MAD_MIXHI_F16},
        {"v_pk_mul_f16 v1, v2, v3 op_sel:[1,0] op_sel_hi:[0,1] neg_lo:[1,0] neg_hi:[0,1]",
         Opcode::V_PK_MUL_F16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // The line is assembled for Vega. Its first word's prefix is then rewritten by
        // ToConsoleVop3p, and the second word stays as assembled.
        auto words = Kv8Test::Assemble(c.source, "gfx900");
        ASSERT_TRUE(words.has_value());
        ASSERT_EQ(words->size(), 2u);
        (*words)[0] = Kv8Test::ToConsoleVop3p((*words)[0]);
        const GcnInst inst = DecodeOne(*words);
        EXPECT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.encoding, InstEncoding::VOP3P);
        EXPECT_EQ(inst.length, 8u);
        // The packed forms report no destinations.
        EXPECT_EQ(inst.dst_count, 0u);
        if (c.opcode == Opcode::V_PK_MUL_F16) {
            // The op_sel, op_sel_hi, neg_lo and neg_hi lists map element by element onto src[0]
            // and src[1], with neg_lo setting neg.
            EXPECT_TRUE(inst.src[0].op_sel);
            EXPECT_FALSE(inst.src[1].op_sel);
            EXPECT_FALSE(inst.src[0].op_sel_hi);
            EXPECT_TRUE(inst.src[1].op_sel_hi);
            EXPECT_TRUE(inst.src[0].neg);
            EXPECT_FALSE(inst.src[0].neg_hi);
            EXPECT_TRUE(inst.src[1].neg_hi);
        }
        if (c.opcode == Opcode::V_PK_ASHRREV_I16) {
            // The type and class come from the VOP3P format row.
            EXPECT_EQ(inst.src[0].type, ScalarType::Sint16);
            EXPECT_EQ(inst.inst_class, InstClass::VectorIntArith16);
        }
    }
}

// A program assembled as a whole decodes instruction after instruction to its exact end.
TEST(DecodeLlvmMc, ProgramWalk) {
    if (!Kv8Test::HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc-14 not installed";
    }
    const auto words = Kv8Test::Assemble(R"(
        s_mov_b32 vcc_hi, 0x1000
        s_load_dwordx4 s[4:7], s[0:1], 0x0
        v_mov_b32 v1, 0x40400000
        v_madak_f32 v2, v1, v3, 0x3f000000
        buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
        s_waitcnt vmcnt(0)
        exp param0 v4, v5, v6, v7
        s_endpgm
    )");
    ASSERT_TRUE(words.has_value());
    GcnCodeSlice slice{std::span<const u32>{*words}};
    GcnDecodeContext ctx;
    std::vector<Opcode> ops;
    u32 bytes = 0;
    // The loop ends only when the slice is used up. The byte sum must cover the whole program, so
    // the literals of v_mov_b32 and v_madak_f32 are each consumed exactly once.
    while (!slice.atEnd()) {
        const auto inst = ctx.decodeInstruction(slice);
        ops.push_back(inst.opcode);
        bytes += inst.length;
    }
    EXPECT_EQ(bytes, words->size() * 4);
    const std::vector<Opcode> expected = {Opcode::S_MOV_B32,
                                          Opcode::S_LOAD_DWORDX4,
                                          Opcode::V_MOV_B32,
                                          Opcode::V_MADAK_F32,
                                          Opcode::BUFFER_LOAD_FORMAT_XYZW,
                                          Opcode::S_WAITCNT,
                                          Opcode::EXP,
                                          Opcode::S_ENDPGM};
    EXPECT_EQ(ops, expected);
}

// ---- hand-built words for the console additions and the edge cases ----------------------------

u32 Vop3Word0(u32 local, u32 vdst = 0) {
    // Builds a VOP3 first word. Local bits 0-8 go to bits 17-25, local bit 9 to bit 16, and vdst
    // to the low bits. For example, 771 = 512 + 259 sets bit 16 and puts 259 above it, which
    // TenBitVop3Opcode checks.
    return 0xD0000000u | ((local & 0x1FF) << 17) | ((local >> 9) << 16) | vdst;
}

TEST(Decode, HeaderWordAndLiteral) {
    // The header, its literal, then a trailing word.
    const std::vector<u32> code = {0xBEEB03FF, 0xCAFEF00D, 0xBF810000};
    GcnCodeSlice slice{std::span<const u32>{code}};
    GcnDecodeContext ctx;
    const GcnInst inst = ctx.decodeInstruction(slice);
    // 70 is the flat opcode of S_MOV_B32.
    EXPECT_EQ(static_cast<u32>(inst.opcode), 70u);
    EXPECT_EQ(inst.dst[0].field, OperandField::VccHi);
    EXPECT_EQ(inst.dst[0].code, 107u);
    EXPECT_EQ(inst.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[0].code, 0xCAFEF00Du);
    EXPECT_EQ(inst.length, 8u);
    // The header and its literal took two of the three words.
    EXPECT_EQ(slice.remaining(), 1u);
}

TEST(Decode, MadmkWithLiteralSourceReadsOneWord) {
    // v_madmk_f32 v1, <literal>, K, v3 : src0 = 255
    const u32 word = (32u << 25) | (1u << 17) | (3u << 9) | 255u;
    const std::vector<u32> code = {word, 0x11111111, 0xBF810000};
    std::size_t consumed = 0;
    const GcnInst inst = DecodeOne(code, &consumed);
    EXPECT_EQ(inst.opcode, Opcode::V_MADMK_F32);
    EXPECT_EQ(inst.src_count, 3u);
    EXPECT_EQ(inst.length, 8u);
    // Only K is read. src0 keeps code 255 and gets no literal word of its own, so the trailing
    // word stays unread.
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(inst.src[2].code, 0x11111111u);
    EXPECT_EQ(inst.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[0].code, 255u);
}

TEST(Decode, Vop3VopcForm) {
    // In a VOPC-form VOP3 word, vdst 6 names the scalar result pair.
    const std::vector<u32> code = {Vop3Word0(2, 6), 0x00000401u}; // v_cmp_eq_f32 s[6:7], v1, s2
    const GcnInst inst = DecodeOne(code);
    // Local 2 maps to flat 167.
    EXPECT_EQ(static_cast<u32>(inst.opcode), 167u);
    EXPECT_EQ(inst.dst_count, 1u);
    EXPECT_EQ(inst.dst[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(inst.dst[1].code, 6u);
    EXPECT_EQ(inst.dst[1].type, ScalarType::Uint64);
}

TEST(Decode, Vop3bAddIgnoresAbsAndClampBits) {
    // bits 8-14: sdst = 0x7F-masked value; set bits 8..14 so abs/clamp bits are all set.
    const u32 w0 = Vop3Word0(293, 1) | (0x6Au << 8); // sdst = vcc_lo (106), bits 9,11,13,14 set
    const std::vector<u32> code = {w0, 0x00000000u};
    const GcnInst inst = DecodeOne(code);
    // Local 293 maps to flat 450.
    EXPECT_EQ(static_cast<u32>(inst.opcode), 450u);
    EXPECT_EQ(inst.dst_count, 2u);
    EXPECT_EQ(inst.dst[1].field, OperandField::VccLo);
    EXPECT_EQ(inst.dst[1].code, 106u);
    EXPECT_FALSE(inst.src[1].abs);
    EXPECT_FALSE(inst.dst[0].clamp);
    // Bits 13 and 14 still set op_sel for src[1] and src[2], even though abs and clamp are not
    // read from these bits.
    EXPECT_TRUE(inst.src[1].op_sel); // bit 13
    EXPECT_TRUE(inst.src[2].op_sel); // bit 14
    EXPECT_FALSE(inst.src[0].op_sel);
}

TEST(Decode, TenBitVop3Opcode) {
    const std::vector<u32> code = {Vop3Word0(771, 1), 0x00000000u};
    EXPECT_EQ((code[0] >> 16) & 1, 1u);
    EXPECT_EQ((code[0] >> 17) & 0x1FF, 259u);
    const GcnInst inst = DecodeOne(code);
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_NC_U16);
    // Local 771 maps to flat 1330, a 16-bit operation typed Uint16.
    EXPECT_EQ(static_cast<u32>(inst.opcode), 1330u);
    EXPECT_EQ(inst.src[0].type, ScalarType::Uint16);
}

TEST(Decode, ConsoleAdditionsDecode) {
    struct {
        u32 local;
        Opcode opcode;
        u32 srcs;
    } cases[] = {
        {775, Opcode::V_LSHRREV_B16, 2}, {784, Opcode::V_SUB_CO_U32, 2},
        {833, Opcode::V_MAD_F16, 3},     {838, Opcode::V_LSHL_ADD_U32, 3},
        {862, Opcode::V_MAD_I16, 3},     {877, Opcode::V_ADD3_U32, 3},
        {882, Opcode::V_OR3_B32, 3},
    };
    for (const auto& c : cases) {
        // Each local is placed in a VOP3 word with a zero second word, and only the opcode and
        // source count are checked.
        const GcnInst inst = DecodeOne({Vop3Word0(c.local, 1), 0});
        EXPECT_EQ(inst.opcode, c.opcode) << c.local;
        EXPECT_EQ(inst.src_count, c.srcs) << c.local;
    }
}

TEST(Decode, Vop3LiteralCodeReadsNoWord) {
    // src0 is code 0xFF in the second word, followed by a word that could pass for a literal.
    const std::vector<u32> code = {Vop3Word0(321, 1), 0x000000FFu, 0xBF810000};
    std::size_t consumed = 0;
    const GcnInst inst = DecodeOne(code, &consumed);
    EXPECT_EQ(inst.opcode, Opcode::V_MAD_F32);
    EXPECT_EQ(inst.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[0].code, 255u);
    EXPECT_EQ(inst.length, 8u);
    // VOP3 reads no literal word for code 255, so the third word is left.
    EXPECT_EQ(consumed, 2u);
}

TEST(Decode, ControlWordsOfBufferOps) {
    // MTBUF TBUFFER_STORE_FORMAT_XY keeps bits 59-63 of the word.
    const u64 mtbuf = 0xE8000000ull | (5ull << 16) | (0xF8ull << 56);
    const GcnInst inst = DecodeOne({static_cast<u32>(mtbuf), static_cast<u32>(mtbuf >> 32)});
    EXPECT_EQ(inst.opcode, Opcode::TBUFFER_STORE_FORMAT_XY);
    // The count 2 for xy replaces bits 56-58, while bits 59-63 keep the word's 0x1F.
    EXPECT_EQ((inst.control >> 56) & 7, 2u);
    EXPECT_EQ((inst.control >> 59) & 0x1F, 0x1Fu);
    // MUBUF: count and size replace the soffset byte of the control word (the operand
    // keeps it); every other bit is the instruction's.
    struct {
        u64 local;
        Opcode opcode;
        u64 count, size;
    } mubuf[] = {
        {15, Opcode::BUFFER_LOAD_DWORDX3, 3, 12},
        {26, Opcode::BUFFER_STORE_SHORT, 1, 2},
        {57, Opcode::BUFFER_ATOMIC_AND, 1, 4},
        {86, Opcode::BUFFER_ATOMIC_UMIN_X2, 2, 8},
    };
    for (const auto& c : mubuf) {
        // The opcode is at bit 18. The second word has vaddr 2 and vdata 3 in its low bytes and
        // soffset 0xAB in its top byte.
        const u64 word = 0xE0000000ull | (c.local << 18) | (0x0302ull << 32) | (0xABull << 56);
        const GcnInst load = DecodeOne({static_cast<u32>(word), static_cast<u32>(word >> 32)});
        EXPECT_EQ(load.opcode, c.opcode) << c.local;
        EXPECT_EQ((load.control >> 56) & 7, c.count) << c.local;
        EXPECT_EQ(load.control >> 59, c.size) << c.local;
        // Below bit 56, control equals the raw word.
        EXPECT_EQ(load.control & 0x00FFFFFFFFFFFFFFull, word & 0x00FFFFFFFFFFFFFFull);
        EXPECT_EQ(load.src[3].code, 0xABu);
        EXPECT_EQ(load.src[0].code, 2u);
        EXPECT_EQ(load.src[1].code, 3u);
    }
    // Plain sample has no modifier bits. 0xCC matches the MIMG llvm-mc case above.
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE), 0);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_C_D_CL_O), 0xCC);
}

TEST(Decode, SubDwordAddressingForms) {
    // VOPC v_cmp_eq_f32 with SDWA: a scalar destination in the SDWA word.
    const u32 vopc = 0x7C000000u | (2u << 17) | (3u << 9) | 249u;
    // The low byte 7 becomes src0 and 10 at bit 8 the scalar destination. 1 at bit 16 is src0's
    // select and 2 at bit 24 is src1's select.
    const u32 sdwa =
        7u | (1u << 15) | (10u << 8) | (1u << 16) | (1u << 23) | (2u << 24) | (1u << 31);
    std::size_t consumed = 0;
    const GcnInst cmp = DecodeOne({vopc, sdwa}, &consumed);
    EXPECT_EQ(cmp.opcode, Opcode::V_CMP_EQ_F32);
    EXPECT_EQ(cmp.length, 8u);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(cmp.src[0].field, OperandField::ScalarGPR); // bit 23: scalar source
    EXPECT_EQ(cmp.src[0].code, 7u);
    EXPECT_EQ(cmp.src[0].sdwa_sel, 1u);
    EXPECT_EQ(cmp.src[1].sdwa_sel, 2u);
    EXPECT_EQ(cmp.dst[0].field, OperandField::ScalarGPR);
    EXPECT_EQ(cmp.dst[0].code, 10u);
    EXPECT_EQ(cmp.dst[0].sdwa_sel, 7u); // untouched for VOPC

    // An SDWA operand code outside VOP1/VOP2/VOPC: the word is consumed with a warning.
    const GcnInst sop = DecodeOne({0x80000000u | 249u, 0x12345678u, 0xBF810000u}, &consumed);
    EXPECT_EQ(sop.opcode, Opcode::S_ADD_U32);
    EXPECT_EQ(sop.length, 8u);
    EXPECT_EQ(consumed, 2u);
}

TEST(Decode, Encodings) {
    // Encodings are told apart by the first word's high bits alone. The rest of each test word is
    // zero.
    EXPECT_EQ(GetInstructionEncoding(0xBEEB03FF), InstEncoding::SOP1);
    EXPECT_EQ(GetInstructionEncoding(0xBF810000), InstEncoding::SOPP);
    EXPECT_EQ(GetInstructionEncoding(0xBF000000), InstEncoding::SOPC);
    EXPECT_EQ(GetInstructionEncoding(0xB0000000), InstEncoding::SOPK);
    EXPECT_EQ(GetInstructionEncoding(0x80000000), InstEncoding::SOP2);
    EXPECT_EQ(GetInstructionEncoding(0x7C000000), InstEncoding::VOPC);
    EXPECT_EQ(GetInstructionEncoding(0x7E000000), InstEncoding::VOP1);
    EXPECT_EQ(GetInstructionEncoding(0x02000000), InstEncoding::VOP2);
    EXPECT_EQ(GetInstructionEncoding(0xC0000000), InstEncoding::SMRD);
    EXPECT_EQ(GetInstructionEncoding(0xC8000000), InstEncoding::VINTRP);
    EXPECT_EQ(GetInstructionEncoding(0xCC000000), InstEncoding::VOP3P);
    EXPECT_EQ(GetInstructionEncoding(0xD0000000), InstEncoding::VOP3);
    EXPECT_EQ(GetInstructionEncoding(0xD8000000), InstEncoding::DS);
    EXPECT_EQ(GetInstructionEncoding(0xE0000000), InstEncoding::MUBUF);
    EXPECT_EQ(GetInstructionEncoding(0xE8000000), InstEncoding::MTBUF);
    EXPECT_EQ(GetInstructionEncoding(0xF0000000), InstEncoding::MIMG);
    EXPECT_EQ(GetInstructionEncoding(0xF8000000), InstEncoding::EXP);
    // These prefixes have no encoding.
    for (u32 w : {0xD4000000u, 0xDC000000u, 0xE4000000u, 0xEC000000u, 0xF4000000u, 0xFC000000u}) {
        EXPECT_EQ(GetInstructionEncoding(w), InstEncoding::ILLEGAL) << std::hex << w;
    }
}

// The encoding rows by the first word's top nine bits agree with the encoding's own facts.
TEST(Format, EncodingRowsAgreeWithTheEncodings) {
    // Walks all 512 values of the top nine bits. 0x12345 stays below bit 23, so it only fills the
    // lower bits.
    for (u32 top = 0; top < 512; ++top) {
        const u32 word = top << 23 | 0x12345u;
        const EncodingRow& row = EncodingRowOf(word);
        SCOPED_TRACE(top);
        EXPECT_EQ(row.encoding, GetInstructionEncoding(word));
        EXPECT_EQ(row.length, GcnDecodeContext::getEncodingLength(row.encoding));
        if (row.encoding != InstEncoding::ILLEGAL) {
            // Opcode offsets and row counts are compared only for legal encodings.
            EXPECT_EQ(row.op_offset, GcnDecodeContext::getOpMapOffset(row.encoding));
            EXPECT_EQ(row.format_rows, InstructionFormatRowCount(row.encoding));
        }
    }
}

// A record made at run time starts as fresh as one made in constant evaluation.
TEST(Instruction, FreshRecordsAtRunTimeAndInConstantEvaluation) {
    // Built in constant evaluation, this is the reference for the default field.
    static constexpr InstOperand kConstant{};
    volatile int sink = 0;
    std::vector<GcnInst> made(3);
    sink = sink + 1;
    for (const GcnInst& inst : made) {
        for (const InstOperand* op :
             {&inst.src[0], &inst.src[1], &inst.src[2], &inst.src[3], &inst.dst[0], &inst.dst[1]}) {
            EXPECT_EQ(op->field, kConstant.field);
            EXPECT_EQ(op->type, ScalarType::Undefined);
            // The defaults are all ones for code, pad mode 3, select 7 and multiplier 0, with
            // every flag clear and no DPP.
            EXPECT_EQ(op->code, 0xFFFFFFFFu);
            EXPECT_EQ(op->sdwa_pad_mode, 3u);
            EXPECT_EQ(op->sdwa_sel, 7u);
            EXPECT_EQ(op->multiplier, 0.0f);
            EXPECT_FALSE(op->neg || op->neg_hi || op->abs || op->sext || op->clamp || op->op_sel ||
                         op->op_sel_hi);
            EXPECT_FALSE(op->dpp.has_value());
        }
        EXPECT_EQ(inst.length, 0u);
        EXPECT_EQ(inst.control, 0u);
    }
}

namespace {
// Operands made the way a caller builds them by hand: fresh, two fields set, returned.
__attribute__((noinline)) InstOperand MadeOperand(OperandField field, u32 code) {
    // noinline keeps this construction out of the caller, as a counterpart to the lambdas that are
    // built inline.
    InstOperand op;
    op.field = field;
    op.code = code;
    return op;
}
struct MadeCase {
    const char* name;
    InstOperand op;
    u32 value;
};
} // namespace

// The fresh image survives every optimisation of the caller's code: operands built inline
// into a list (where the compiler's alias analysis once dropped the image's copy, leaving
// the list's earlier bytes) keep every untouched field fresh.
TEST(Instruction, FreshImageSurvivesInlineConstruction) {
    // Sets neg and abs on a copy, used only for case b.
    const auto with_neg = [](InstOperand op) {
        op.neg = true;
        op.abs = true;
        return op;
    };
    const auto inline_made = [](OperandField field, u32 code) {
        InstOperand op;
        op.field = field;
        op.code = code;
        return op;
    };
    const std::vector<MadeCase> cases = {
        {"a", inline_made(OperandField::ConstZero, 128), 1},
        {"b", with_neg(inline_made(OperandField::SignedConstIntNeg, 200)), 2},
        {"c", inline_made(OperandField::ConstFloatPos_0_5, 240), 3},
        {"d", MadeOperand(OperandField::ConstFloatNeg_0_5, 241), 4},
        {"e", inline_made(OperandField::ScalarGPR, 5), 5},
    };
    for (const MadeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only case b, value 2, has neg and abs set. Every other case must keep all flags clear.
        const bool modified = c.value == 2;
        EXPECT_EQ(c.op.neg, modified);
        EXPECT_EQ(c.op.abs, modified);
        EXPECT_FALSE(c.op.neg_hi || c.op.sext || c.op.clamp || c.op.op_sel || c.op.op_sel_hi);
        EXPECT_EQ(c.op.type, ScalarType::Undefined);
        EXPECT_EQ(c.op.sdwa_pad_mode, 3u);
        EXPECT_EQ(c.op.sdwa_sel, 7u);
        EXPECT_EQ(c.op.multiplier, 0.0f);
        EXPECT_FALSE(c.op.dpp.has_value());
    }
}

TEST(Format, RowCountsAndTellingRows) {
    // Rows per encoding table. A local opcode at or past its table's count has no row.
    const std::pair<InstEncoding, u32> counts[] = {
        {InstEncoding::SOP2, 45},   {InstEncoding::SOPK, 22},  {InstEncoding::SOP1, 54},
        {InstEncoding::SOPC, 17},   {InstEncoding::SOPP, 27},  {InstEncoding::VOPC, 248},
        {InstEncoding::VOP2, 59},   {InstEncoding::VOP1, 86},  {InstEncoding::VOP3, 883},
        {InstEncoding::VINTRP, 3},  {InstEncoding::SMRD, 32},  {InstEncoding::DS, 256},
        {InstEncoding::MUBUF, 114}, {InstEncoding::MTBUF, 8},  {InstEncoding::MIMG, 112},
        {InstEncoding::EXP, 1},     {InstEncoding::VOP3P, 35},
    };
    for (const auto& [enc, rows] : counts) {
        EXPECT_EQ(InstructionFormatRowCount(enc), rows);
    }
    // Local 374 in the VOP3 table.
    const auto row = InstructionFormat(InstEncoding::VOP3, 374); // V_MAD_U64_U32
    EXPECT_EQ(row.inst_class, InstClass::VectorIntArith64);
    EXPECT_EQ(row.src_count, 3u);
    EXPECT_EQ(row.src_type, ScalarType::Uint32);
    EXPECT_EQ(row.dst_type, ScalarType::Uint64);
    const auto cmp = InstructionFormat(InstEncoding::VOPC, 168); // V_CMP_CLASS_F64
    EXPECT_EQ(cmp.inst_class, InstClass::VectorFpCompare64);
    EXPECT_EQ(cmp.src_type, ScalarType::Float64);
    // A row past the end of a table is empty.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP2, 59).src_type, ScalarType::Undefined);
    EXPECT_EQ(NameOf(Opcode::S_ADD_U32), "S_ADD_U32");
    EXPECT_EQ(NameOf(static_cast<Opcode>(2143)), "V_MAD_MIXHI_F16");
    // Flat opcode 12 has no name.
    EXPECT_EQ(NameOf(static_cast<Opcode>(12)), "");
}

TEST(Instruction, Predicates) {
    GcnInst inst;
    inst.opcode = Opcode::S_BRANCH;
    // control 0xFFFF is -1 dword, so BranchTarget(0x100) = 0x104 - 4 = 0x100.
    inst.control = 0xFFFF;
    EXPECT_EQ(inst.BranchTarget(0x100), 0x100u);
    EXPECT_TRUE(inst.IsUnconditionalBranch());
    inst.opcode = Opcode::V_CMPX_EQ_F32;
    EXPECT_TRUE(inst.IsCmpx());
    inst.opcode = Opcode::V_CMP_EQ_F32;
    EXPECT_FALSE(inst.IsCmpx());
    inst.opcode = Opcode::S_ENDPGM;
    EXPECT_TRUE(inst.IsTerminateInstruction());
    inst.opcode = Opcode::S_CBRANCH_EXECZ;
    // The EXECZ branch counts as terminating; S_NOP does not.
    EXPECT_TRUE(inst.IsTerminateInstruction());
    inst.opcode = Opcode::S_NOP;
    EXPECT_FALSE(inst.IsTerminateInstruction());
    const GcnInst fresh{};
    EXPECT_EQ(fresh.src[0].field, OperandField::Undefined);
    EXPECT_EQ(fresh.src[0].code, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.src[0].sdwa_pad_mode, 3u);
    EXPECT_EQ(fresh.src[0].sdwa_sel, 7u);
    // Dpp reads its kind from the control value it is given. These two values give shift-left and
    // mirror.
    EXPECT_EQ(Dpp{0x101u << 8}.GetOperation().kind, DppCtrl::DppRowShiftLeft);
    EXPECT_EQ(Dpp{0x140u << 8}.GetOperation().kind, DppCtrl::DppRowMirror);
}

// ---- stops ------------------------------------------------------------------------------------

using DecodeDeathTest = ::testing::Test;

// 0xD4000000 is one of the prefixes the Encodings test lists as illegal.
TEST(DecodeDeathTest, IllegalEncoding) {
    EXPECT_EXIT(DecodeOne({0xD4000000u, 0}), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nillegal encoding: 0xd4000000");
}

// Each word names a local opcode whose format row is incomplete. The message gives the opcode's
// name, its flat number (149 for SOPP local 11) and the first word. Word 59 << 25 is VOP2 local
// 59, one past that table.
TEST(DecodeDeathTest, IncompleteFormatRows) {
    // S_SETKILL (SOPP 11), BUFFER_WBINVL1 (MUBUF 113), S_DCACHE_INV (SMRD 31)
    EXPECT_EXIT(DecodeOne({0xBF800000u | (11u << 16)}), ::testing::ExitedWithCode(23),
                "Instruction format table incomplete for opcode S_SETKILL \\(149, encoding = "
                "0xbf800000\\)");
    EXPECT_EXIT(DecodeOne({0xE0000000u | (113u << 18), 0}), ::testing::ExitedWithCode(23),
                "incomplete for opcode BUFFER_WBINVL1 ");
    EXPECT_EXIT(DecodeOne({0xC0000000u | (31u << 22)}), ::testing::ExitedWithCode(23),
                "incomplete for opcode S_DCACHE_INV ");
    // VOP2 local 59 lies past the end of its 59-row table.
    EXPECT_EXIT(DecodeOne({59u << 25}), ::testing::ExitedWithCode(23),
                "incomplete for opcode V_LDEXP_F16");
}

TEST(DecodeDeathTest, MalformedDpp) {
    // v_mov_b32 with src0 = DPP (250), control 0x142 (row broadcast)
    const u32 word = 0x7E000000u | (1u << 9) | (1u << 17) | 250u;
    EXPECT_EXIT(DecodeOne({word, 0x142u << 8}), ::testing::ExitedWithCode(23),
                "Unreachable code!\nmalformed dpp_ctrl");
}

// 0xD2000000 needs a second word, the header word needs its literal, and an empty span has no
// first word.
TEST(DecodeDeathTest, TruncatedCodeIsNotOverRead) {
    // A 64-bit instruction with only its first word, a literal with no word after it.
    EXPECT_EXIT(DecodeOne({0xD2000000u}), ::testing::ExitedWithCode(23),
                "Shader code ends inside an instruction");
    EXPECT_EXIT(DecodeOne({0xBEEB03FFu}), ::testing::ExitedWithCode(23),
                "Shader code ends inside an instruction");
    EXPECT_EXIT(DecodeOne({}), ::testing::ExitedWithCode(23),
                "Shader code ends inside an instruction");
}

TEST(DecodeDeathTest, CdbgBranchIsUnimplemented) {
    GcnInst inst;
    inst.opcode = Opcode::S_CBRANCH_CDBGSYS;
    // The conditional-branch check on this opcode stops as unimplemented.
    EXPECT_EXIT((void)inst.IsConditionalBranch(), ::testing::ExitedWithCode(23),
                "Assertion Failed!\nUnimplemented code!");
    // get_op_sel_hi with index 3 stops as unreachable.
    EXPECT_EXIT((void)InstControlVOP3P{0}.get_op_sel_hi(3), ::testing::ExitedWithCode(23),
                "Unreachable code!\nget_op_sel_hi: 3");
}

} // namespace
