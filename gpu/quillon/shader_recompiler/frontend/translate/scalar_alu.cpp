/*
 * Translates scalar ALU instructions into IR. EmitScalarAlu routes SOPK and SOPC encodings to
 * their own switches and handles everything else by opcode. Each handler reads its operands with
 * GetSrc or GetSrc64 and writes through SetDst or SetDst64. Most handlers also set SCC, which
 * S_ADDC_U32, S_SUBB_U32, the conditional selects and S_CMOVK_I32 read back, so SCC passes between
 * instructions in translation order. The 64-bit logic and save-exec operations treat their values
 * as lane masks: InverseBallot turns a mask into this invocation's bit for SCC and EXEC, and
 * Ballot turns EXEC back into a mask.
 */
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitScalarAlu(const GcnInst& inst) {
    // The encoding is checked before the opcode, so SOPK and SOPC instructions never reach the
    // switch below.
    if (inst.encoding == InstEncoding::SOPK) {
        EmitSOPK(inst);
        return;
    }
    if (inst.encoding == InstEncoding::SOPC) {
        EmitSOPC(inst);
        return;
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        return S_ADD_U32(inst);
    case Opcode::S_SUB_U32:
        return S_SUB_U32(inst);
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    case Opcode::S_MIN_I32:
        // Signed and unsigned min/max share one handler each, chosen by the flag.
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    case Opcode::S_AND_B32:
        // NegateMode selects whether source 1 (ANDN2, ORN2) or the result (NAND, NOR, XNOR) is
        // inverted; XOR and XNOR reuse the OR handler through is_xor.
        return S_AND_B32(NegateMode::None, inst);
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_OR_B32:
        return S_OR_B32(inst);
    case Opcode::S_XOR_B32:
        return S_XOR_B32(inst);
    case Opcode::S_NOT_B32:
        return S_NOT_B32(inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(NegateMode::Result, inst);
    case Opcode::S_OR_B64:
        return S_OR_B64(NegateMode::None, false, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(NegateMode::Result, false, inst);
    case Opcode::S_XOR_B64:
        return S_OR_B64(NegateMode::None, true, inst);
    case Opcode::S_XNOR_B64:
        return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_NOT_B64:
        return S_NOT_B64(inst);
    case Opcode::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Opcode::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Opcode::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Opcode::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32:
        return S_BFM_B32(inst);
    case Opcode::S_MUL_I32:
        return S_MUL_I32(inst);
    case Opcode::S_BFE_U32:
        return S_BFE(inst, false);
    case Opcode::S_BFE_I32:
        return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    case Opcode::S_MOV_B32:
        return S_MOV(inst);
    case Opcode::S_MOV_B64:
        return S_MOV_B64(inst);
    // Emits nothing; the destination is not written.
    case Opcode::S_WQM_B64:
        return;
    case Opcode::S_BREV_B32:
        return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(inst, 1);
    case Opcode::S_BITSET0_B64:
        return S_BITSET_B64(inst, 0);
    case Opcode::S_BITSET1_B64:
        return S_BITSET_B64(inst, 1);
    // The save-exec forms copy EXEC into the destination before replacing it.
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, false, inst);
    case Opcode::S_OR_SAVEEXEC_B64:
        // Compilers use it to give the lanes of an else-part back before switching to the
        // then-part.
        return S_SAVEEXEC_B64(NegateMode::None, true, inst);
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
    default:
        LogMissingOpcode(inst);
    }
}

void Translator::EmitSOPC(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_CMP_EQ_I32:
        return S_CMP(ConditionOp::EQ, true, inst);
    case Opcode::S_CMP_LG_I32:
        return S_CMP(ConditionOp::LG, true, inst);
    case Opcode::S_CMP_GT_I32:
        return S_CMP(ConditionOp::GT, true, inst);
    case Opcode::S_CMP_GE_I32:
        return S_CMP(ConditionOp::GE, true, inst);
    case Opcode::S_CMP_LT_I32:
        return S_CMP(ConditionOp::LT, true, inst);
    case Opcode::S_CMP_LE_I32:
        return S_CMP(ConditionOp::LE, true, inst);
    case Opcode::S_CMP_EQ_U32:
        return S_CMP(ConditionOp::EQ, false, inst);
    case Opcode::S_CMP_LG_U32:
        return S_CMP(ConditionOp::LG, false, inst);
    case Opcode::S_CMP_GT_U32:
        return S_CMP(ConditionOp::GT, false, inst);
    case Opcode::S_CMP_GE_U32:
        return S_CMP(ConditionOp::GE, false, inst);
    case Opcode::S_CMP_LT_U32:
        return S_CMP(ConditionOp::LT, false, inst);
    case Opcode::S_CMP_LE_U32:
        return S_CMP(ConditionOp::LE, false, inst);
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        LogMissingOpcode(inst);
    }
}

void Translator::EmitSOPK(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        return S_MOVK(inst, false);
    case Opcode::S_CMOVK_I32:
        return S_MOVK(inst, true);
    case Opcode::S_CMPK_EQ_I32:
        return S_CMPK(ConditionOp::EQ, true, inst);
    case Opcode::S_CMPK_LG_I32:
        return S_CMPK(ConditionOp::LG, true, inst);
    case Opcode::S_CMPK_GT_I32:
        return S_CMPK(ConditionOp::GT, true, inst);
    case Opcode::S_CMPK_GE_I32:
        return S_CMPK(ConditionOp::GE, true, inst);
    case Opcode::S_CMPK_LT_I32:
        return S_CMPK(ConditionOp::LT, true, inst);
    case Opcode::S_CMPK_LE_I32:
        return S_CMPK(ConditionOp::LE, true, inst);
    case Opcode::S_CMPK_EQ_U32:
        return S_CMPK(ConditionOp::EQ, false, inst);
    case Opcode::S_CMPK_LG_U32:
        return S_CMPK(ConditionOp::LG, false, inst);
    case Opcode::S_CMPK_GT_U32:
        return S_CMPK(ConditionOp::GT, false, inst);
    case Opcode::S_CMPK_GE_U32:
        return S_CMPK(ConditionOp::GE, false, inst);
    case Opcode::S_CMPK_LT_U32:
        return S_CMPK(ConditionOp::LT, false, inst);
    case Opcode::S_CMPK_LE_U32:
        return S_CMPK(ConditionOp::LE, false, inst);
    case Opcode::S_ADDK_I32:
        return S_ADDK_I32(inst);
    case Opcode::S_MULK_I32:
        return S_MULK_I32(inst);
    default:
        LogMissingOpcode(inst);
    }
}

namespace {

/// The SOPK immediate, sign-extended to 32 bits (for the unsigned comparisons too).
u32 SignExtendedK(const GcnInst& inst) {
    // Example: an immediate of 0xFFFF becomes 0xFFFFFFFF, so S_CMPK_EQ_U32 with it compares
    // against 0xFFFFFFFF, not 0x0000FFFF.
    return static_cast<u32>(static_cast<s32>(static_cast<s16>(inst.Simm16())));
}

} // namespace

// ---- arithmetic ---------------------------------------------------------------------------

IR::U1 Translator::SignedAddOverflow(const IR::U32& a, const IR::U32& b, const IR::U32& result) {
    // Signed overflow occurs when both operands have the same sign bit and the result's sign bit
    // differs. 0x7FFFFFFF + 1 gives 0x80000000, with sign bits 0, 0 and 1, so overflow is
    // reported.
    const IR::U32 h0{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 h1{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 hr{ir.ShiftRightLogical(result, ir.Imm32(31u))};
    return ir.LogicalAnd(ir.IEqual(h0, h1), ir.INotEqual(h0, hr));
}

void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // The wrapped sum is below source 0 only if the add carried out; for example, 0xFFFFFFFF + 2 =
    // 1.
    ir.SetScc(ir.ILessThan(result, src0, false));
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // A borrow occurs exactly when source 1 exceeds source 0 as unsigned values, as in 1 - 2.
    ir.SetScc(ir.IGreaterThan(src1, src0, false));
}

void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(SignedAddOverflow(src0, src1, result));
}

void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], result);
    const IR::U32 h0{ir.ShiftRightLogical(src0, ir.Imm32(31u))};
    const IR::U32 h1{ir.ShiftRightLogical(src1, ir.Imm32(31u))};
    const IR::U32 hr{ir.ShiftRightLogical(result, ir.Imm32(31u))};
    // Subtraction overflows when the operand signs differ and the result's sign differs from
    // source 0. 0x80000000 - 1 gives 0x7FFFFFFF, with signs 1, 0 and 0, so SCC is set.
    ir.SetScc(ir.LogicalAnd(ir.INotEqual(h0, h1), ir.INotEqual(h0, hr)));
}

void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // SCC is read as 0 or 1, so the previous instruction's carry chains into this add.
    const IR::U32 carry = GetScc32();
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // A carry out of either add sets SCC. For example, 0xFFFFFFFF + 0 + 1 wraps only in the second
    // add, where result 0 is below sum 0xFFFFFFFF.
    ir.SetScc(ir.LogicalOr(ir.ILessThan(sum, src0, false), ir.ILessThan(result, sum, false)));
}

void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 borrow = GetScc32();
    const IR::U32 diff{ir.ISub(src0, src1)};
    const IR::U32 result{ir.ISub(diff, borrow)};
    SetDst(inst.dst[0], result);
    // A borrow from either subtraction sets SCC. For 0 - 0 - 1, diff is 0 and the incoming borrow
    // 1 exceeds it, so SCC is set.
    ir.SetScc(
        ir.LogicalOr(ir.IGreaterThan(src1, src0, false), ir.IGreaterThan(borrow, diff, false)));
}

void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result = ir.IMin(src0, src1, is_signed);
    SetDst(inst.dst[0], result);
    // SCC compares the result with source 0, so equal operands set it.
    ir.SetScc(ir.IEqual(result, src0));
}

void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result = ir.IMax(src0, src1, is_signed);
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.IEqual(result, src0));
}

void Translator::S_MUL_I32(const GcnInst& inst) {
    // Only the low 32 bits of the product are kept, and SCC is left unchanged.
    SetDst(inst.dst[0], IR::U32{ir.IMul(GetSrc(inst.src[0]), GetSrc(inst.src[1]))});
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The difference wraps before IAbs is applied, and SCC reports a nonzero result.
    const IR::U32 result = ir.IAbs(IR::U32{ir.ISub(src0, src1)});
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// ---- bitwise logic ------------------------------------------------------------------------

void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    IR::U32 src1 = GetSrc(inst.src[1]);
    if (negate == NegateMode::Src1) {
        src1 = IR::U32{ir.BitwiseNot(src1)};
    }
    IR::U32 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U32{ir.BitwiseNot(result)};
    }
    SetDst(inst.dst[0], result);
    // As in the other 32-bit logic operations below, SCC is set whenever the result is nonzero.
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseOr(GetSrc(inst.src[0]), GetSrc(inst.src[1]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseXor(GetSrc(inst.src[0]), GetSrc(inst.src[1]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

// The 64-bit logic operations work on lane masks: SCC is this invocation's bit of the result,
// not a test of the whole mask.
void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    IR::U64 src1 = GetSrc64(inst.src[1]);
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    IR::U64 src1 = GetSrc64(inst.src[1]);
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    // NegateMode::Result applied to the XOR form gives XNOR.
    IR::U64 result{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

// SCC becomes the inverse of this invocation's bit of the source mask.
void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 result{ir.BitwiseNot(GetSrc64(inst.src[0]))};
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

// ---- shifts -------------------------------------------------------------------------------

void Translator::S_LSHL_B32(const GcnInst& inst) {
    // Only the low 5 bits of the shift amount are used, so a shift by 33 shifts by 1; the other
    // 32-bit shifts do the same.
    const IR::U32 amount{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftLeftLogical(GetSrc(inst.src[0]), amount)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 amount{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftRightLogical(GetSrc(inst.src[0]), amount)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 amount{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 result{ir.ShiftRightArithmetic(GetSrc(inst.src[0]), amount)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    const IR::U64 src1 = GetSrc64(inst.src[1]);
    // 64-bit shifts keep the low 6 bits of the amount and pass it as the 32-bit low word of the
    // masked value.
    const IR::U64 amount{ir.BitwiseAnd(src1, ir.Imm64(u64{63}))};
    const IR::U64 result{
        ir.ShiftLeftLogical(src0, IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(amount), 0)})};
    SetDst64(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    const IR::U64 src1 = GetSrc64(inst.src[1]);
    const IR::U64 amount{ir.BitwiseAnd(src1, ir.Imm64(u64{63}))};
    const IR::U64 result{
        ir.ShiftRightArithmetic(src0, IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(amount), 0)})};
    SetDst64(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

// ---- bit fields and counts ----------------------------------------------------------------

void Translator::S_BFM_B32(const GcnInst& inst) {
    // Builds a run of width ones starting at bit offset; width 4 with offset 8 gives 0x00000F00.
    // Both fields keep 5 bits, so a width of 32 wraps to 0 and gives an empty mask.
    const IR::U32 width{ir.BitwiseAnd(GetSrc(inst.src[0]), ir.Imm32(31u))};
    const IR::U32 offset{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
    const IR::U32 ones{ir.ISub(IR::U32{ir.ShiftLeftLogical(ir.Imm32(1u), width)}, ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 offset{ir.BitwiseAnd(src1, ir.Imm32(31u))};
    // Source 1 packs the offset in bits 0-4 and the width in bits 16-22, so 0x00080004 extracts 8
    // bits starting at bit 4.
    const IR::U32 count = ir.BitFieldExtract(src1, ir.Imm32(16u), ir.Imm32(7u), false);
    const IR::U32 result = ir.BitFieldExtract(src0, offset, count, is_signed);
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_BITSET_B32(const GcnInst& inst, u32 bit_value) {
    // The destination is read first because only one of its bits changes; the bit index is the low
    // 5 bits of source 0.
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 offset = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u));
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, ir.Imm32(bit_value), offset, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 bit_value) {
    const IR::U64 old = GetSrc64(inst.dst[0]);
    // The 64-bit form keeps 6 index bits, which reaches bits 32-63.
    const IR::U32 offset{ir.BitwiseAnd(GetSrc(inst.src[0]), ir.Imm32(63u))};
    SetDst64(inst.dst[0],
             IR::U64{ir.BitFieldInsert(old, ir.Imm64(u64{bit_value}), offset, ir.Imm32(1u))});
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    // SCC is set when any bit is set; the B64 form below counts a 64-bit source into a 32-bit
    // result.
    const IR::U32 result = ir.BitCount(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    const IR::U32 result = ir.BitCount(GetSrc64(inst.src[0]));
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm32(0u)));
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64(inst.src[0])));
}

void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    // Counts from the top bit, so a source with bit 31 set gives 0 and a source with only bit 0
    // set gives 31. A zero source gives 0xFFFFFFFF instead of the subtraction.
    const IR::U32 pos{ir.ISub(ir.Imm32(31u), ir.FindUMsb(src0))};
    SetDst(inst.dst[0],
           IR::U32{ir.Select(ir.INotEqual(src0, ir.Imm32(0u)), pos, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    // Same as the 32-bit form, measured from bit 63: only bit 0 set gives 63, and zero gives
    // 0xFFFFFFFF.
    const IR::U32 pos{ir.ISub(ir.Imm32(63u), ir.FindUMsb(src0))};
    SetDst(inst.dst[0],
           IR::U32{ir.Select(ir.INotEqual(src0, ir.Imm64(u64{0})), pos, ir.Imm32(0xFFFFFFFFu))});
}

// ---- moves and selects --------------------------------------------------------------------

void Translator::S_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dst[0], GetSrc64(inst.src[0]));
}

void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // A set SCC selects source 0, and a clear SCC selects source 1.
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), src0, src1)});
}

void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    const IR::U64 src1 = GetSrc64(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), src0, src1)});
}

void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    // GetExec is this invocation's flag, and Ballot gathers it into the 64-bit lane mask that the
    // destination receives as the saved value.
    IR::U64 exec = ir.Ballot(ir.GetExec());
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    SetDst64(inst.dst[0], exec);
    // The N2 form inverts the saved EXEC, not source 0, so ORN2 gives source 0 | ~EXEC.
    if (negate == NegateMode::Src1) {
        exec = IR::U64{ir.BitwiseNot(exec)};
    }
    IR::U64 result{is_or ? ir.BitwiseOr(exec, src0) : ir.BitwiseAnd(exec, src0)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // This invocation's bit of the new mask becomes both EXEC and SCC.
    const IR::U1 lane = ir.InverseBallot(result);
    ir.SetExec(lane);
    ir.SetScc(lane);
}

// ---- comparisons and SOPK -----------------------------------------------------------------

namespace {

// Shared by S_CMP and S_CMPK; is_signed only affects the ordered comparisons.
IR::U1 IntCompare(IR::IREmitter& ir, ConditionOp cond, bool is_signed, const IR::U32& lhs,
                  const IR::U32& rhs) {
    switch (cond) {
    case ConditionOp::EQ:
        return ir.IEqual(lhs, rhs);
    case ConditionOp::LG:
        return ir.INotEqual(lhs, rhs);
    case ConditionOp::GT:
        return ir.IGreaterThan(lhs, rhs, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(lhs, rhs, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(lhs, rhs, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(lhs, rhs, is_signed);
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

} // namespace

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 lhs = GetSrc(inst.src[0]);
    const IR::U32 rhs = GetSrc(inst.src[1]);
    // Comparisons write only SCC and have no destination.
    ir.SetScc(IntCompare(ir, cond, is_signed, lhs, rhs));
}

// compare_mode chooses which bit value sets SCC: BITCMP1 is true when the bit is 1 and BITCMP0
// when it is 0. The position keeps 5 or 6 bits, so position 35 of a 32-bit value tests bit 3.
void Translator::S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst) {
    if (bits == 32) {
        const IR::U32 src0 = GetSrc(inst.src[0]);
        const IR::U32 pos{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(31u))};
        const IR::U32 bit{ir.BitwiseAnd(IR::U32{ir.ShiftRightLogical(src0, pos)}, ir.Imm32(1u))};
        ir.SetScc(ir.IEqual(bit, ir.Imm32(compare_mode ? 1u : 0u)));
    } else if (bits == 64) {
        const IR::U64 src0 = GetSrc64(inst.src[0]);
        const IR::U32 pos{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(63u))};
        const IR::U64 bit{
            ir.BitwiseAnd(IR::U64{ir.ShiftRightLogical(src0, pos)}, ir.Imm64(u64{1}))};
        ir.SetScc(ir.IEqual(bit, ir.Imm64(u64{compare_mode ? 1u : 0u})));
    } else {
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    // The register operand of a SOPK comparison sits in the destination field and is read from
    // there.
    const IR::U32 lhs = GetSrc(inst.dst[0]);
    ir.SetScc(IntCompare(ir, cond, is_signed, lhs, ir.Imm32(SignExtendedK(inst))));
}

void Translator::S_MOVK(const GcnInst& inst, bool is_conditional) {
    const IR::U32 k = ir.Imm32(SignExtendedK(inst));
    if (is_conditional) {
        const IR::U32 old = GetSrc(inst.dst[0]);
        // The immediate is written only while SCC is set; otherwise the old value is written back.
        SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), k, old)});
    } else {
        SetDst(inst.dst[0], k);
    }
}

void Translator::S_ADDK_I32(const GcnInst& inst) {
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 k = ir.Imm32(SignExtendedK(inst));
    const IR::U32 result{ir.IAdd(old, k)};
    SetDst(inst.dst[0], result);
    // Overflow is tested against the sign-extended immediate, so 0x7FFFFFFF plus an immediate of 1
    // sets SCC.
    ir.SetScc(SignedAddOverflow(old, k, result));
}

void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 old = GetSrc(inst.dst[0]);
    // Only the low 32 bits of the product are kept, and SCC is not written.
    SetDst(inst.dst[0], IR::U32{ir.IMul(old, ir.Imm32(SignExtendedK(inst)))});
}

} // namespace Shader::Gcn
