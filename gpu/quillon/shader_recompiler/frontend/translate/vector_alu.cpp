/*
 * Translates the vector ALU instructions of a GCN shader into IR. EmitVectorAlu switches on the
 * opcode and sends each one to a handler; many opcodes share a handler through a flag or a
 * ConditionOp, and any other opcode goes to LogMissingOpcode. Handlers read operands with GetSrc
 * or GetSrc64, build IR through the shared emitter ir, and write results with SetDst or SetDst64.
 * Per-lane booleans such as carries and comparison results become 64-bit lane masks through
 * Ballot, which go to VCC or to the instruction's scalar destination; they are read back per lane
 * through InverseBallot. Relative register addressing unrolls into a chain of selects over every
 * allocated vector register, because M0 is only known when the shader runs.
 */
#include <algorithm>
#include <array>

#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// Each case returns straight from its handler, so one instruction emits exactly one handler's IR.
// Boolean and ConditionOp arguments let one handler serve signed and unsigned forms, legacy and
// plain forms, and CMP and CMPX forms. Opcodes with no case fall to the default at the end, which
// reports them and leaves no IR behind.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    using C = ConditionOp;
    // C is a short alias for ConditionOp, used only by the comparison cases near the end of the
    // switch.
    switch (inst.opcode) {
    // Moves, selects and lanes.
    case Opcode::V_NOP:
        // V_NOP emits nothing and touches no register.
        return;
    case Opcode::V_MOV_B32:
        return V_MOV(inst);
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);

    // Float arithmetic.
    case Opcode::V_ADD_F32:
        return V_ADD_F32(inst);
    case Opcode::V_SUB_F32:
        return V_SUB_F32(inst);
    case Opcode::V_SUBREV_F32:
        return V_SUBREV_F32(inst);
    case Opcode::V_MUL_F32:
        return V_MUL_F32(inst);
    case Opcode::V_MUL_LEGACY_F32:
        return V_MUL_LEGACY_F32(inst);
    // The legacy MAC shares the plain handler, so it gets the same separate multiply and add.
    case Opcode::V_MAC_F32:
    case Opcode::V_MAC_LEGACY_F32:
        return V_MAC_F32(inst);
    // The legacy MAD also shares the plain handler, a multiply followed by a separate add.
    case Opcode::V_MAD_F32:
    case Opcode::V_MAD_LEGACY_F32:
        return V_MAD_F32(inst);
    case Opcode::V_MADMK_F32:
        return V_MADMK_F32(inst);
    case Opcode::V_MADAK_F32:
    case Opcode::V_FMA_F32:
        return V_FMA_F32(inst);
    case Opcode::V_FMA_F64:
        return V_FMA_F64(inst);
    case Opcode::V_ADD_F64:
        return V_ADD_F64(inst);
    case Opcode::V_MUL_F64:
        return V_MUL_F64(inst);
    case Opcode::V_MAX_F64:
        return V_MAX_F64(inst);
    // The same two handlers serve the plain and legacy forms; the flag adds the NaN rule of the
    // legacy forms.
    case Opcode::V_MIN_F32:
        return V_MIN_F32(inst, false);
    case Opcode::V_MAX_F32:
        return V_MAX_F32(inst, false);
    case Opcode::V_MIN_LEGACY_F32:
        return V_MIN_F32(inst, true);
    case Opcode::V_MAX_LEGACY_F32:
        return V_MAX_F32(inst, true);
    case Opcode::V_MIN3_F32:
        return V_MIN3_F32(inst);
    case Opcode::V_MAX3_F32:
        return V_MAX3_F32(inst);
    case Opcode::V_MED3_F32:
        return V_MED3_F32(inst);
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);

    // Integer arithmetic.
    case Opcode::V_ADD_I32:
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(inst);
    case Opcode::V_SUBREV_I32:
        return V_SUBREV_I32(inst);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(inst);
    case Opcode::V_SUBBREV_U32:
        return V_SUBBREV_U32(inst);
    // The signed form shares the unsigned handler. The low 32 bits of a product are the same
    // whether the operands are read as signed or unsigned.
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
        return V_MUL_LO_U32(inst);
    // The flag chooses a signed or unsigned high half, because the upper 32 bits of a 64-bit
    // product depend on signedness.
    case Opcode::V_MUL_HI_U32:
        return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32:
        return V_MUL_HI_U32(true, inst);
    case Opcode::V_MUL_I32_I24:
        return V_MUL_I32_I24(inst, true);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(inst, false);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_I32_I24(inst, true);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_I32_I24(inst, false);
    // The signed minimum has its own handler, while the signed maximum reuses the unsigned-named
    // handler with is_signed set.
    case Opcode::V_MIN_I32:
        return V_MIN_I32(inst);
    case Opcode::V_MIN_U32:
        return V_MIN_U32(inst);
    case Opcode::V_MAX_I32:
        return V_MAX_U32(true, inst);
    case Opcode::V_MAX_U32:
        return V_MAX_U32(false, inst);
    case Opcode::V_MIN3_I32:
        return V_MIN3_U32(true, inst);
    case Opcode::V_MIN3_U32:
        return V_MIN3_U32(false, inst);
    case Opcode::V_MAX3_I32:
        return V_MAX3_U32(true, inst);
    case Opcode::V_MAX3_U32:
        return V_MAX3_U32(false, inst);
    case Opcode::V_MED3_I32:
        return V_MED3_U32(true, inst);
    case Opcode::V_MED3_U32:
        return V_MED3_U32(false, inst);
    case Opcode::V_ADD3_U32:
        return V_ADD3_U32(inst);
    case Opcode::V_BCNT_U32_B32:
        return V_BCNT_U32_B32(inst);
    // LO and HI share one handler; the flag tells MaskedBitCount which half of the lane mask to
    // use.
    case Opcode::V_MBCNT_LO_U32_B32:
        return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(true, inst);
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);

    // Bit operations.
    case Opcode::V_AND_B32:
        return V_AND_B32(inst);
    case Opcode::V_OR_B32:
        return V_OR_B32(false, inst);
    case Opcode::V_XOR_B32:
        return V_OR_B32(true, inst);
    case Opcode::V_NOT_B32:
        return V_NOT_B32(inst);
    case Opcode::V_BFREV_B32:
        return V_BFREV_B32(inst);
    case Opcode::V_LSHL_B32:
        return V_LSHL_B32(inst);
    case Opcode::V_LSHR_B32:
        return V_LSHR_B32(inst);
    case Opcode::V_ASHR_I32:
        return V_ASHR_I32(inst);
    case Opcode::V_LSHLREV_B32:
        return V_LSHLREV_B32(inst);
    case Opcode::V_LSHRREV_B32:
        return V_LSHRREV_B32(inst);
    case Opcode::V_ASHRREV_I32:
        return V_ASHRREV_I32(inst);
    case Opcode::V_LSHL_B64:
        return V_LSHL_B64(inst);
    case Opcode::V_LSHR_B64:
        return V_LSHR_B64(inst);
    case Opcode::V_ASHR_I64:
        return V_ASHR_I64(inst);
    case Opcode::V_LSHL_ADD_U32:
        return V_LSHL_ADD_U32(inst);
    case Opcode::V_ADD_LSHL_U32:
        return V_ADD_LSHL_U32(inst);
    case Opcode::V_LSHL_OR_B32:
        return V_LSHL_OR_B32(inst);
    case Opcode::V_AND_OR_B32:
        return V_AND_OR_B32(inst);
    case Opcode::V_OR3_B32:
        return V_OR3_B32(inst);
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_BFE_U32:
        return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(true, inst);
    case Opcode::V_BFI_B32:
        return V_BFI_B32(inst);
    case Opcode::V_ALIGNBIT_B32:
        return V_ALIGNBIT_B32(inst);
    case Opcode::V_ALIGNBYTE_B32:
        return V_ALIGNBYTE_B32(inst);
    case Opcode::V_FFBH_U32:
        return V_FFBH_U32(inst);
    case Opcode::V_FFBH_I32:
        return V_FFBH_I32(inst);
    case Opcode::V_FFBL_B32:
        return V_FFBL_B32(inst);

    // Conversions.
    case Opcode::V_CVT_F32_I32:
        return V_CVT_F32_I32(inst);
    case Opcode::V_CVT_F32_U32:
        return V_CVT_F32_U32(inst);
    case Opcode::V_CVT_F64_I32:
        return V_CVT_F64_I32(inst);
    case Opcode::V_CVT_F64_U32:
        return V_CVT_F64_U32(inst);
    case Opcode::V_CVT_I32_F32:
        return V_CVT_I32_F32(inst);
    case Opcode::V_CVT_U32_F32:
        return V_CVT_U32_F32(inst);
    case Opcode::V_CVT_I32_F64:
        return V_CVT_I32_F64(inst);
    case Opcode::V_CVT_F32_F64:
        return V_CVT_F32_F64(inst);
    case Opcode::V_CVT_F64_F32:
        return V_CVT_F64_F32(inst);
    case Opcode::V_CVT_FLR_I32_F32:
        return V_CVT_FLR_I32_F32(inst);
    case Opcode::V_CVT_RPI_I32_F32:
        return V_CVT_RPI_I32_F32(inst);
    case Opcode::V_CVT_F32_UBYTE0:
        return V_CVT_F32_UBYTE(0, inst);
    case Opcode::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(1, inst);
    case Opcode::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(2, inst);
    case Opcode::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(3, inst);
    case Opcode::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);
    case Opcode::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);
    case Opcode::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    case Opcode::V_CVT_PKRTZ_F16_F32:
        return V_CVT_PKRTZ_F16_F32(inst);
    case Opcode::V_CVT_PKNORM_U16_F32:
        return V_CVT_PKNORM_U16_F32(inst);
    case Opcode::V_CVT_PKNORM_I16_F32:
        return V_CVT_PKNORM_I16_F32(inst);
    case Opcode::V_CVT_PK_U16_U32:
        return V_CVT_PK_U16_U32(inst);
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK_I16_I32(inst);

    // Rounding, transcendental and exponent operations.
    case Opcode::V_FLOOR_F32:
        return V_FLOOR_F32(inst);
    case Opcode::V_FLOOR_F64:
        return V_FLOOR_F64(inst);
    case Opcode::V_CEIL_F32:
        return V_CEIL_F32(inst);
    case Opcode::V_TRUNC_F32:
        return V_TRUNC_F32(inst);
    case Opcode::V_RNDNE_F32:
        return V_RNDNE_F32(inst);
    case Opcode::V_FRACT_F32:
        return V_FRACT_F32(inst);
    case Opcode::V_FRACT_F64:
        return V_FRACT_F64(inst);
    case Opcode::V_EXP_F32:
        return V_EXP_F32(inst);
    // The clamp variant shares the plain handler, and no extra clamping is emitted for it.
    case Opcode::V_LOG_F32:
    case Opcode::V_LOG_CLAMP_F32:
        return V_LOG_F32(inst);
    // All three reciprocal variants share the plain reciprocal.
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_CLAMP_F32:
    case Opcode::V_RCP_IFLAG_F32:
        return V_RCP_F32(inst);
    case Opcode::V_RCP_F64:
        return V_RCP_F64(inst);
    case Opcode::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    // The clamp and legacy variants of the reciprocal square root share the plain handler.
    case Opcode::V_RSQ_F32:
    case Opcode::V_RSQ_CLAMP_F32:
    case Opcode::V_RSQ_LEGACY_F32:
        return V_RSQ_F32(inst);
    case Opcode::V_SQRT_F32:
        return V_SQRT_F32(inst);
    case Opcode::V_SIN_F32:
        return V_SIN_F32(inst);
    case Opcode::V_COS_F32:
        return V_COS_F32(inst);
    case Opcode::V_FREXP_EXP_I32_F32:
        return V_FREXP_EXP_I32_F32(inst);
    case Opcode::V_FREXP_EXP_I32_F64:
        return V_FREXP_EXP_I32_F64(inst);
    case Opcode::V_FREXP_MANT_F32:
        return V_FREXP_MANT_F32(inst);
    case Opcode::V_FREXP_MANT_F64:
        return V_FREXP_MANT_F64(inst);

    // Cube maps.
    case Opcode::V_CUBEID_F32:
        return V_CUBEID_F32(inst);
    case Opcode::V_CUBESC_F32:
        return V_CUBESC_F32(inst);
    case Opcode::V_CUBETC_F32:
        return V_CUBETC_F32(inst);
    case Opcode::V_CUBEMA_F32:
        return V_CUBEMA_F32(inst);

    // 16-bit, packed and mixed precision.
    case Opcode::V_ADD_F16:
        return V_ADD_F16(inst);
    case Opcode::V_SUB_F16:
        return V_SUB_F16(inst);
    case Opcode::V_MUL_F16:
        return V_MUL_F16(inst);
    case Opcode::V_MIN_F16:
        return V_MIN_F16(inst);
    case Opcode::V_MAX_F16:
        return V_MAX_F16(inst);
    case Opcode::V_MIN3_F16:
        return V_MIN3_F16(inst);
    case Opcode::V_MAX3_F16:
        return V_MAX3_F16(inst);
    case Opcode::V_MED3_F16:
        return V_MED3_F16(inst);
    case Opcode::V_LSHLREV_B16:
        return V_LSHLREV_B16(inst);
    case Opcode::V_LSHRREV_B16:
        return V_LSHRREV_B16(inst);
    case Opcode::V_ASHRREV_I16:
        return V_ASHRREV_I16(inst);
    case Opcode::V_PK_ADD_U16:
        return V_PK_ADD_U16(inst);
    case Opcode::V_PK_SUB_U16:
        return V_PK_SUB_U16(inst);
    case Opcode::V_PK_ADD_I16:
        return V_PK_ADD_I16(inst);
    case Opcode::V_PK_SUB_I16:
        return V_PK_SUB_I16(inst);
    case Opcode::V_PK_MUL_LO_U16:
        return V_PK_MUL_LO_U16(inst);
    case Opcode::V_PK_MAD_U16:
        return V_PK_MAD_U16(inst);
    case Opcode::V_PK_MAX_U16:
        return V_PK_MAX_U16(inst);
    case Opcode::V_PK_MIN_U16:
        return V_PK_MIN_U16(inst);
    case Opcode::V_PK_LSHLREV_B16:
        return V_PK_LSHLREV_B16(inst);
    case Opcode::V_PK_LSHRREV_B16:
        return V_PK_LSHRREV_B16(inst);
    case Opcode::V_PK_ADD_F16:
        return V_PK_ADD_F16(inst);
    case Opcode::V_PK_MUL_F16:
        return V_PK_MUL_F16(inst);
    case Opcode::V_PK_MIN_F16:
        return V_PK_MIN_F16(inst);
    case Opcode::V_PK_MAX_F16:
        return V_PK_MAX_F16(inst);
    case Opcode::V_PK_FMA_F16:
        return V_PK_FMA_F16(inst);
    case Opcode::V_MAD_MIX_F32:
        return V_MAD_MIX_F32(inst);
    case Opcode::V_MAD_MIXLO_F16:
        return V_MAD_MIXLO_F16(inst);
    case Opcode::V_MAD_MIXHI_F16:
        return V_MAD_MIXHI_F16(inst);

    // Comparisons of 32-bit floats (the negated forms use the same ordered comparison).
    case Opcode::V_CMP_F_F32:
        return V_CMP_F32(C::F, false, inst);
    case Opcode::V_CMP_LT_F32:
    case Opcode::V_CMP_NGE_F32:
        return V_CMP_F32(C::LT, false, inst);
    case Opcode::V_CMP_EQ_F32:
        return V_CMP_F32(C::EQ, false, inst);
    case Opcode::V_CMP_LE_F32:
    case Opcode::V_CMP_NGT_F32:
        return V_CMP_F32(C::LE, false, inst);
    case Opcode::V_CMP_GT_F32:
    case Opcode::V_CMP_NLE_F32:
        return V_CMP_F32(C::GT, false, inst);
    case Opcode::V_CMP_LG_F32:
    case Opcode::V_CMP_NEQ_F32:
        return V_CMP_F32(C::LG, false, inst);
    case Opcode::V_CMP_GE_F32:
    case Opcode::V_CMP_NLT_F32:
        return V_CMP_F32(C::GE, false, inst);
    case Opcode::V_CMP_U_F32:
        return V_CMP_F32(C::U, false, inst);
    // The CMPX forms pass set_exec = true, so the result also narrows EXEC before it is written as
    // a mask.
    case Opcode::V_CMPX_F_F32:
        return V_CMP_F32(C::F, true, inst);
    case Opcode::V_CMPX_LT_F32:
    case Opcode::V_CMPX_NGE_F32:
        return V_CMP_F32(C::LT, true, inst);
    case Opcode::V_CMPX_EQ_F32:
    case Opcode::V_CMPX_NLG_F32:
        return V_CMP_F32(C::EQ, true, inst);
    case Opcode::V_CMPX_LE_F32:
    case Opcode::V_CMPX_NGT_F32:
        return V_CMP_F32(C::LE, true, inst);
    case Opcode::V_CMPX_GT_F32:
    case Opcode::V_CMPX_NLE_F32:
        return V_CMP_F32(C::GT, true, inst);
    case Opcode::V_CMPX_LG_F32:
    case Opcode::V_CMPX_NEQ_F32:
        return V_CMP_F32(C::LG, true, inst);
    case Opcode::V_CMPX_GE_F32:
    case Opcode::V_CMPX_NLT_F32:
        return V_CMP_F32(C::GE, true, inst);
    case Opcode::V_CMPX_TRU_F32:
        return V_CMP_F32(C::TRU, true, inst);
    case Opcode::V_CMP_CLASS_F32:
        return V_CMP_CLASS_F32(inst);

    // Comparisons of 64-bit floats.
    case Opcode::V_CMP_F_F64:
        return V_CMP_F64(C::F, false, inst);
    case Opcode::V_CMP_LT_F64:
    case Opcode::V_CMP_NGE_F64:
        return V_CMP_F64(C::LT, false, inst);
    case Opcode::V_CMP_EQ_F64:
        return V_CMP_F64(C::EQ, false, inst);
    case Opcode::V_CMP_LE_F64:
    case Opcode::V_CMP_NGT_F64:
        return V_CMP_F64(C::LE, false, inst);
    case Opcode::V_CMP_GT_F64:
    case Opcode::V_CMP_NLE_F64:
        return V_CMP_F64(C::GT, false, inst);
    case Opcode::V_CMP_LG_F64:
    case Opcode::V_CMP_NEQ_F64:
        return V_CMP_F64(C::LG, false, inst);
    case Opcode::V_CMP_GE_F64:
    case Opcode::V_CMP_NLT_F64:
        return V_CMP_F64(C::GE, false, inst);
    case Opcode::V_CMP_U_F64:
        return V_CMP_F64(C::U, false, inst);

    // Comparisons of 32-bit integers.
    case Opcode::V_CMP_LT_I32:
        return V_CMP_U32(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I32:
        return V_CMP_U32(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I32:
        return V_CMP_U32(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_I32:
        return V_CMP_U32(C::GT, true, false, inst);
    case Opcode::V_CMP_NE_I32:
        return V_CMP_U32(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_I32:
        return V_CMP_U32(C::GE, true, false, inst);
    case Opcode::V_CMPX_LT_I32:
        return V_CMP_U32(C::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_I32:
        return V_CMP_U32(C::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_I32:
        return V_CMP_U32(C::LE, true, true, inst);
    case Opcode::V_CMPX_GT_I32:
        return V_CMP_U32(C::GT, true, true, inst);
    case Opcode::V_CMPX_NE_I32:
        return V_CMP_U32(C::LG, true, true, inst);
    case Opcode::V_CMPX_GE_I32:
        return V_CMP_U32(C::GE, true, true, inst);
    // The unsigned forms pass is_signed = false. F and T always give a mask of all false or all
    // true lanes.
    case Opcode::V_CMP_F_U32:
        return V_CMP_U32(C::F, false, false, inst);
    case Opcode::V_CMP_LT_U32:
        return V_CMP_U32(C::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U32:
        return V_CMP_U32(C::EQ, false, false, inst);
    case Opcode::V_CMP_LE_U32:
        return V_CMP_U32(C::LE, false, false, inst);
    case Opcode::V_CMP_GT_U32:
        return V_CMP_U32(C::GT, false, false, inst);
    case Opcode::V_CMP_NE_U32:
        return V_CMP_U32(C::LG, false, false, inst);
    case Opcode::V_CMP_GE_U32:
        return V_CMP_U32(C::GE, false, false, inst);
    case Opcode::V_CMP_T_U32:
        return V_CMP_U32(C::TRU, false, false, inst);
    case Opcode::V_CMPX_F_U32:
        return V_CMP_U32(C::F, false, true, inst);
    case Opcode::V_CMPX_LT_U32:
        return V_CMP_U32(C::LT, false, true, inst);
    case Opcode::V_CMPX_EQ_U32:
        return V_CMP_U32(C::EQ, false, true, inst);
    case Opcode::V_CMPX_LE_U32:
        return V_CMP_U32(C::LE, false, true, inst);
    case Opcode::V_CMPX_GT_U32:
        return V_CMP_U32(C::GT, false, true, inst);
    case Opcode::V_CMPX_NE_U32:
        return V_CMP_U32(C::LG, false, true, inst);
    case Opcode::V_CMPX_GE_U32:
        return V_CMP_U32(C::GE, false, true, inst);
    case Opcode::V_CMPX_T_U32:
        return V_CMP_U32(C::TRU, false, true, inst);

    // Comparisons of 64-bit integers.
    case Opcode::V_CMP_F_I64:
        return V_CMP_U64(C::F, true, false, inst);
    case Opcode::V_CMP_LT_I64:
        return V_CMP_U64(C::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I64:
        return V_CMP_U64(C::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I64:
        return V_CMP_U64(C::LE, true, false, inst);
    case Opcode::V_CMP_GT_I64:
        return V_CMP_U64(C::GT, true, false, inst);
    case Opcode::V_CMP_NE_I64:
        return V_CMP_U64(C::LG, true, false, inst);
    case Opcode::V_CMP_GE_I64:
        return V_CMP_U64(C::GE, true, false, inst);
    case Opcode::V_CMP_T_I64:
        return V_CMP_U64(C::TRU, true, false, inst);
    case Opcode::V_CMPX_EQ_I64:
        return V_CMP_U64(C::EQ, true, true, inst);
    case Opcode::V_CMP_LT_U64:
        return V_CMP_U64(C::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U64:
        return V_CMP_U64(C::EQ, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return V_CMP_U64(C::GT, false, false, inst);
    case Opcode::V_CMP_NE_U64:
        return V_CMP_U64(C::LG, false, false, inst);
    case Opcode::V_CMPX_EQ_U64:
        return V_CMP_U64(C::EQ, false, true, inst);
    case Opcode::V_CMPX_NE_U64:
        return V_CMP_U64(C::LG, false, true, inst);

    // The opcode is reported and no destination is written, so later readers of that register see
    // its earlier value.
    default:
        LogMissingOpcode(inst);
    }
}

// ---- shared helpers -------------------------------------------------------------------------

void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    // Ballot gathers the per-lane carry bits into one 64-bit mask, one bit per lane.
    const IR::U64 mask = ir.Ballot(carry);
    // Two destinations mark the VOP3 form, which names its own scalar pair for the carry.
    // Otherwise the carry goes implicitly to VCC.
    if (inst.dst_count == 2) {
        SetDst64(inst.dst[1], mask);
        return;
    }
    // VCC is stored as two 32-bit halves, so the mask is split before it is written. Element 0 is
    // the low half, covering lanes 0-31.
    const IR::Value halves = ir.UnpackUint2x32(mask);
    ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
    ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
}

// Returns this lane's carry as 0 or 1, so callers can add or subtract it as an integer.
IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    IR::U64 mask;
    // Three sources mark the VOP3 form, whose third source is the carry mask. The VOP2 form reads
    // VCC instead.
    if (inst.src_count == 3) {
        mask = GetSrc64(inst.src[2]);
    } else {
        // The two VCC halves are joined low-first into one 64-bit mask, the inverse of the split
        // in SetCarryOut.
        mask = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
    }
    // InverseBallot picks this lane's bit out of the mask. For example, a lane whose bit is set
    // adds 1.
    return IR::U32{ir.Select(ir.InverseBallot(mask), ir.Imm32(1u), ir.Imm32(0u))};
}

// ---- float arithmetic -----------------------------------------------------------------------

void Translator::V_ADD_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(src0, src1)});
}

void Translator::V_SUB_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPSub(src0, src1)});
}

void Translator::V_SUBREV_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // The REV form swaps the operands, so the result is src1 - src0.
    SetDst(inst.dst[0], IR::F32{ir.FPSub(src1, src0)});
}

void Translator::V_MUL_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPMul(src0, src1)});
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    // A zero factor gives +0.0 whatever the other factor is, infinity and NaN included.
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 zero = ir.Imm32(0.0f);
    // A NaN or infinity in the other factor still gives 0.0 here, because the select happens after
    // the comparison and ignores the product.
    const IR::U1 has_zero = ir.LogicalOr(ir.FPEqual(src0, zero), ir.FPEqual(src1, zero));
    SetDst(inst.dst[0], IR::F32{ir.Select(has_zero, zero, ir.FPMul(src0, src1))});
}

void Translator::V_MAC_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // The accumulator is the destination's current value. It must be read before SetDst overwrites
    // it.
    const IR::F32 acc = GetSrc<IR::F32>(inst.dst[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(IR::F32{ir.FPMul(src0, src1)}, acc)});
}

void Translator::V_MAD_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc<IR::F32>(inst.src[2]);
    // The multiply and the add are two separate IR steps, so the product is rounded before the
    // add, unlike V_FMA_F32's single fused step.
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(IR::F32{ir.FPMul(src0, src1)}, src2)});
}

void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // src[2] holds the literal constant k, so the result is src0 * k + src1.
    const IR::F32 k = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(IR::F32{ir.FPMul(src0, k)}, src1)});
}

void Translator::V_FMA_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc<IR::F32>(inst.src[2]);
    // FPFma emits one fused multiply-add with a single rounding.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(src0, src1, src2)});
}

void Translator::V_FMA_F64(const GcnInst& inst) {
    const IR::F64 src0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 src1 = GetSrc64<IR::F64>(inst.src[1]);
    const IR::F64 src2 = GetSrc64<IR::F64>(inst.src[2]);
    SetDst64(inst.dst[0], IR::F64{ir.FPFma(src0, src1, src2)});
}

void Translator::V_ADD_F64(const GcnInst& inst) {
    const IR::F64 src0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 src1 = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{ir.FPAdd(src0, src1)});
}

void Translator::V_MUL_F64(const GcnInst& inst) {
    const IR::F64 src0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 src1 = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{ir.FPMul(src0, src1)});
}

void Translator::V_MAX_F64(const GcnInst& inst) {
    const IR::F64 src0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 src1 = GetSrc64<IR::F64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::F64{ir.FPMax(src0, src1)});
}

void Translator::V_MIN_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // The plain minimum is computed first; the legacy branch only replaces it when a NaN is
    // present.
    const IR::F32 result{ir.FPMin(src0, src1)};
    if (!is_legacy) {
        SetDst(inst.dst[0], result);
        return;
    }
    // The legacy forms give source 1 when either source is NaN.
    const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(src0), ir.FPIsNan(src1));
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, src1, result)});
}

void Translator::V_MAX_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 result{ir.FPMax(src0, src1)};
    if (!is_legacy) {
        SetDst(inst.dst[0], result);
        return;
    }
    // As with the legacy minimum, a NaN in either source gives source 1.
    const IR::U1 nan = ir.LogicalOr(ir.FPIsNan(src0), ir.FPIsNan(src1));
    SetDst(inst.dst[0], IR::F32{ir.Select(nan, src1, result)});
}

void Translator::V_MIN3_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc<IR::F32>(inst.src[2]);
    // FPMinTri takes the smallest of the three sources in one IR operation.
    SetDst(inst.dst[0], ir.FPMinTri(src0, src1, src2));
}

void Translator::V_MAX3_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], ir.FPMaxTri(src0, src1, src2));
}

void Translator::V_MED3_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc<IR::F32>(inst.src[2]);
    // FPMedTri gives the middle value. For example, sources 3.0, 1.0 and 2.0 give 2.0.
    SetDst(inst.dst[0], ir.FPMedTri(src0, src1, src2));
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    // The exponent is read as an integer, so FPLdexp gives src0 * 2^src1; for example 1.5 and 3
    // give 12.0.
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.FPLdexp(src0, src1));
}

// ---- integer arithmetic ---------------------------------------------------------------------

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(src0, src1)};
    // The sum is written first; the carry is worked out from the same values afterwards.
    SetDst(inst.dst[0], result);
    // An unsigned sum that wrapped is smaller than either addend. For example, 0xFFFFFFFF + 2 = 1,
    // and 1 < 0xFFFFFFFF, so the carry is set.
    SetCarryOut(inst, ir.ILessThan(result, src0, false));
}

void Translator::V_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // A borrow happens exactly when the subtrahend is larger. For example, 3 - 5 wraps to
    // 0xFFFFFFFE and sets the bit.
    SetCarryOut(inst, ir.IGreaterThan(src1, src0, false));
}

void Translator::V_SUBREV_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(src1, src0)});
    // Mirrors V_SUB_I32 with the operands swapped, so the borrow is src0 > src1.
    SetCarryOut(inst, ir.IGreaterThan(src0, src1, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The incoming carry is 0 or 1 for this lane, taken from VCC or from the third source.
    const IR::U32 carry = GetCarryIn(inst);
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // Either addition step can wrap, and only one of them can. For example, 0xFFFFFFFF + 0 + 1:
    // the sum does not wrap, the result 0 is below the sum, so the carry is set.
    SetCarryOut(inst,
                ir.LogicalOr(ir.ILessThan(sum, src0, false), ir.ILessThan(result, sum, false)));
}

void Translator::V_SUBB_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The incoming borrow is 0 or 1 for this lane.
    const IR::U32 borrow = GetCarryIn(inst);
    const IR::U32 diff{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(diff, borrow)});
    // Either subtraction step can borrow. For example, 5 - 5 - 1: the diff is 0, and borrow 1 > 0,
    // so the result is 0xFFFFFFFF with the borrow set.
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(src1, src0, false),
                                   ir.IGreaterThan(borrow, diff, false)));
}

void Translator::V_SUBBREV_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 borrow = GetCarryIn(inst);
    const IR::U32 diff{ir.ISub(src1, src0)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(diff, borrow)});
    // The reversed form subtracts src0 from src1, so the first borrow test is src0 > src1.
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(src0, src1, false),
                                   ir.IGreaterThan(borrow, diff, false)));
}

void Translator::V_MUL_LO_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // IMul keeps the low 32 bits of the product.
    SetDst(inst.dst[0], IR::U32{ir.IMul(src0, src1)});
}

void Translator::V_MUL_HI_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.IMulHi(src0, src1, is_signed));
}

void Translator::V_MUL_I32_I24(const GcnInst& inst, bool is_signed) {
    // Only the low 24 bits of each operand count; when signed, bit 23 is sign-extended. For
    // example, 0x00FFFFFF reads as -1 signed and 16777215 unsigned.
    const IR::U32 src0 =
        ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 src1 =
        ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    // The product of the 24-bit values keeps only its low 32 bits.
    SetDst(inst.dst[0], IR::U32{ir.IMul(src0, src1)});
}

void Translator::V_MAD_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 src0 =
        ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 src1 =
        ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // The 24-bit product is added to the full 32-bit third source, and the sum wraps modulo 2^32.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(IR::U32{ir.IMul(src0, src1)}, src2)});
}

void Translator::V_MIN_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.SMin(src0, src1));
}

void Translator::V_MIN_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The unsigned minimum passes is_signed = false to IMin.
    SetDst(inst.dst[0], ir.IMin(src0, src1, false));
}

void Translator::V_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // One handler serves V_MAX_I32 and V_MAX_U32 by passing the flag through.
    SetDst(inst.dst[0], ir.IMax(src0, src1, is_signed));
}

void Translator::V_MIN3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // IMinTri compares all three sources at once, signed or unsigned as the flag says.
    SetDst(inst.dst[0], ir.IMinTri(src0, src1, src2, is_signed));
}

void Translator::V_MAX3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], ir.IMaxTri(src0, src1, src2, is_signed));
}

void Translator::V_MED3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], ir.IMedTri(src0, src1, src2, is_signed));
}

void Translator::V_ADD3_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // The three-way sum wraps modulo 2^32 like the hardware adder.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(src0, IR::U32{ir.IAdd(src1, src2)})});
}

void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The set-bit count of src0 is added to src1; for example, 0xF0 with src1 = 3 gives 7.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.BitCount(src0), src1)});
}

void Translator::V_MBCNT_U32_B32(bool is_high, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // MaskedBitCount carries the full meaning; is_high distinguishes the HI opcode from the LO
    // opcode.
    SetDst(inst.dst[0], ir.MaskedBitCount(src0, src1, is_high));
}

void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    IR::U32 diff;
    // With one side an immediate 0, the unsigned distance is just the other operand, so the max
    // and min are left out.
    if (src0.IsImmediate() && src0.U32() == 0) {
        diff = src1;
    } else if (src1.IsImmediate() && src1.U32() == 0) {
        diff = src0;
    } else {
        // The unsigned absolute difference is max minus min, which never wraps. For example, 3 and
        // 10 give 10 - 3 = 7.
        diff = IR::U32{ir.ISub(ir.IMax(src0, src1, false), ir.IMin(src0, src1, false))};
    }
    SetDst(inst.dst[0], IR::U32{ir.IAdd(diff, src2)});
}

void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U64 src2 = GetSrc64(inst.src[2]);
    // Both factors are zero-extended to 64 bits before the multiply, so the full product is kept.
    // For example, 0xFFFFFFFF * 0xFFFFFFFF = 0xFFFFFFFE00000001.
    const IR::U64 product{ir.IMul(IR::U64{ir.UConvert(64, src0)}, IR::U64{ir.UConvert(64, src1)})};
    // The 64-bit sum wraps modulo 2^64, and the carry test below detects that.
    const IR::U64 result{ir.IAdd(product, src2)};
    SetDst64(inst.dst[0], result);
    // The carry always goes to VCC, whatever scalar destination the instruction names.
    const IR::U1 carry =
        ir.LogicalOr(ir.ILessThan(result, product, false), ir.ILessThan(result, src2, false));
    // The carry mask is split into halves, as in SetCarryOut, but SetCarryOut is not called here
    // so that the mask always goes to VCC.
    const IR::Value halves = ir.UnpackUint2x32(ir.Ballot(carry));
    ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
    ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
}

// ---- bit operations -------------------------------------------------------------------------

void Translator::V_AND_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.BitwiseAnd(src0, src1)});
}

void Translator::V_OR_B32(bool is_xor, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // One handler serves OR and XOR; is_xor picks the operation while the IR is built.
    SetDst(inst.dst[0], IR::U32{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)});
}

void Translator::V_NOT_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.BitwiseNot(GetSrc(inst.src[0]))});
}

void Translator::V_BFREV_B32(const GcnInst& inst) {
    // BitReverse mirrors the word, so bit 0 goes to bit 31.
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::V_LSHL_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // Only the low five bits of the amount count, so a shift of 33 moves by 1.
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftLeftLogical(src0, IR::U32{ir.BitwiseAnd(src1, ir.Imm32(31u))})});
}

void Translator::V_LSHR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftRightLogical(src0, IR::U32{ir.BitwiseAnd(src1, ir.Imm32(31u))})});
}

void Translator::V_ASHR_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftRightArithmetic(src0, IR::U32{ir.BitwiseAnd(src1, ir.Imm32(31u))})});
}

void Translator::V_LSHLREV_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The REV forms take the shift amount from src0 and the value from src1.
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftLeftLogical(src1, IR::U32{ir.BitwiseAnd(src0, ir.Imm32(31u))})});
}

void Translator::V_LSHRREV_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftRightLogical(src1, IR::U32{ir.BitwiseAnd(src0, ir.Imm32(31u))})});
}

void Translator::V_ASHRREV_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftRightArithmetic(src1, IR::U32{ir.BitwiseAnd(src0, ir.Imm32(31u))})});
}

namespace {

/// The low word of a 64-bit shift amount masked to 0-63.
IR::U32 ShiftAmount64(IR::IREmitter& ir, const IR::U64& amount) {
    // The amount is masked to 0-63 as a 64-bit value; then only the low word is kept, since the
    // shift takes a 32-bit amount. For example, 0x100000041 gives 1.
    const IR::U64 masked{ir.BitwiseAnd(amount, ir.Imm64(u64{63}))};
    return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(masked), 0)};
}

} // namespace

void Translator::V_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    const IR::U64 src1 = GetSrc64(inst.src[1]);
    // Value and amount are both 64-bit register pairs; only bits 0-5 of the amount matter.
    SetDst64(inst.dst[0], IR::U64{ir.ShiftLeftLogical(src0, ShiftAmount64(ir, src1))});
}

void Translator::V_LSHR_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    const IR::U64 src1 = GetSrc64(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{ir.ShiftRightLogical(src0, ShiftAmount64(ir, src1))});
}

void Translator::V_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    const IR::U64 src1 = GetSrc64(inst.src[1]);
    // The arithmetic form copies the sign bit into the vacated high bits.
    SetDst64(inst.dst[0], IR::U64{ir.ShiftRightArithmetic(src0, ShiftAmount64(ir, src1))});
}

void Translator::V_LSHL_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // The value is shifted by src1 masked to 0-31, then src2 is added with wraparound.
    const IR::U32 shifted{ir.ShiftLeftLogical(src0, IR::U32{ir.BitwiseAnd(src1, ir.Imm32(31u))})};
    SetDst(inst.dst[0], IR::U32{ir.IAdd(shifted, src2)});
}

void Translator::V_ADD_LSHL_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // The reverse order of V_LSHL_ADD_U32: add first, then shift the sum by src2 masked to 0-31.
    const IR::U32 sum{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftLeftLogical(sum, IR::U32{ir.BitwiseAnd(src2, ir.Imm32(31u))})});
}

void Translator::V_LSHL_OR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    const IR::U32 shifted{ir.ShiftLeftLogical(src0, IR::U32{ir.BitwiseAnd(src1, ir.Imm32(31u))})};
    // The shifted value is ORed with src2; for example, 0x3 shifted by 8 ORed with 0x5 gives
    // 0x305.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(shifted, src2)});
}

void Translator::V_AND_OR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // (src0 & src1) | src2, built as two IR operations.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(IR::U32{ir.BitwiseAnd(src0, src1)}, src2)});
}

void Translator::V_OR3_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(IR::U32{ir.BitwiseOr(src0, src1)}, src2)});
}

void Translator::V_BFM_B32(const GcnInst& inst) {
    // Width and offset keep only their low five bits, so both lie in 0-31.
    const IR::U32 width = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 offset = ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(5u));
    // (1 << width) - 1 sets the low width bits. A width of 0 gives 0, so the mask is empty.
    const IR::U32 ones{ir.ISub(IR::U32{ir.ShiftLeftLogical(ir.Imm32(1u), width)}, ir.Imm32(1u))};
    // For example, width 4 and offset 8 give 0xF << 8 = 0xF00.
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

void Translator::V_BFE_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    IR::U32 offset = GetSrc(inst.src[1]);
    IR::U32 count = GetSrc(inst.src[2]);
    // Register operands are taken modulo 32; immediates are used as they are, so an immediate
    // count of 32 extracts the whole word.
    if (!offset.IsImmediate()) {
        offset = IR::U32{ir.BitwiseAnd(offset, ir.Imm32(31u))};
    }
    if (!count.IsImmediate()) {
        count = IR::U32{ir.BitwiseAnd(count, ir.Imm32(31u))};
    }
    // With register operands masked, an offset of 35 behaves as 3; the signed form sign-extends
    // the top extracted bit.
    SetDst(inst.dst[0], ir.BitFieldExtract(src0, offset, count, is_signed));
}

void Translator::V_BFI_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // Each set bit of src0 takes that bit from src1, and each clear bit takes it from src2. For
    // example, mask 0xFF00 with 0x1234 and 0xABCD gives 0x12CD.
    const IR::U32 kept{ir.BitwiseAnd(src0, src1)};
    const IR::U32 rest{ir.BitwiseAnd(IR::U32{ir.BitwiseNot(src0)}, src2)};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(kept, rest)});
}

void Translator::V_ALIGNBIT_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // The result is the low 32 bits of the 64-bit pair src0:src1 shifted right by src2 & 31.
    const IR::U32 shift{ir.BitwiseAnd(src2, ir.Imm32(31u))};
    // Source 0 moves left by one and then by 31 - n, so that no shift reaches 32.
    const IR::U32 high{ir.ShiftLeftLogical(IR::U32{ir.ShiftLeftLogical(src0, ir.Imm32(1u))},
                                           IR::U32{ir.ISub(ir.Imm32(31u), shift)})};
    // For example, shift 8 gives (src1 >> 8) | (src0 << 24). With shift 0 the two-step left shift
    // pushes all of src0 out, so the result is src1.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(IR::U32{ir.ShiftRightLogical(src1, shift)}, high)});
}

void Translator::V_ALIGNBYTE_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // The byte count src2 & 3 is turned into a bit count; for example, 2 becomes 16.
    const IR::U32 shift{
        ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(src2, ir.Imm32(3u))}, ir.Imm32(3u))};
    // The same split left shift as V_ALIGNBIT_B32 keeps a 0-byte shift from shifting by 32.
    const IR::U32 high{ir.ShiftLeftLogical(IR::U32{ir.ShiftLeftLogical(src0, ir.Imm32(1u))},
                                           IR::U32{ir.ISub(ir.Imm32(31u), shift)})};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(IR::U32{ir.ShiftRightLogical(src1, shift)}, high)});
}

void Translator::V_FFBH_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    // Leading zeros counted from the top: for example, 0x00010000 has its highest set bit at 16,
    // which gives 31 - 16 = 15.
    const IR::U32 pos{ir.ISub(ir.Imm32(31u), ir.FindUMsb(src0))};
    // An input of 0 has no set bit, so the select gives 0xFFFFFFFF in place of the FindUMsb-based
    // count.
    SetDst(inst.dst[0],
           IR::U32{ir.Select(ir.INotEqual(src0, ir.Imm32(0u)), pos, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::V_FFBH_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    // FindSMsb gives the position relative to the sign bit, and 31 minus it counts from the top.
    const IR::U32 pos{ir.ISub(ir.Imm32(31u), ir.FindSMsb(src0))};
    const IR::U1 has_bit =
        ir.LogicalAnd(ir.INotEqual(src0, ir.Imm32(0u)), ir.INotEqual(src0, ir.Imm32(0xFFFFFFFFu)));
    SetDst(inst.dst[0], IR::U32{ir.Select(has_bit, pos, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::V_FFBL_B32(const GcnInst& inst) {
    // FindILsb gives the lowest set bit's index directly.
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

// ---- conversions and moves ------------------------------------------------------------------

void Translator::V_MOV(const GcnInst& inst) {
    // Read and written as a float, so that the VOP3 source and destination modifiers apply.
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    IR::U64 mask;
    // An undefined third source marks the VOP2 form, whose condition is VCC; the VOP3 form names a
    // scalar pair.
    if (inst.src[2].field != OperandField::Undefined) {
        mask = GetSrc64(inst.src[2]);
    } else {
        mask = ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
    }
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // Where this lane's mask bit is set the result is src1, otherwise src0. Both are read as
    // floats, so source modifiers apply.
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.InverseBallot(mask), src1, src0)});
}

void Translator::V_CVT_F32_I32(const GcnInst& inst) {
    // The two widths give the destination float size and the source integer size, 32 bits each.
    SetDst(inst.dst[0], IR::F32{ir.ConvertSToF(32, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F32_U32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F64_I32(const GcnInst& inst) {
    // The 64-bit result goes through SetDst64, as a double occupies a register pair.
    SetDst64(inst.dst[0], IR::F64{ir.ConvertSToF(64, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F64_U32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.ConvertUToF(64, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToS(32, GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_CVT_U32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToU(32, GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_CVT_I32_F64(const GcnInst& inst) {
    // The double is read as a register pair and converted to a 32-bit signed integer.
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToS(32, GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_CVT_F32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_CVT_F64_F32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPConvert(64, GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_CVT_FLR_I32_F32(const GcnInst& inst) {
    // Flooring first makes the conversion round toward negative infinity. For example, -1.5 gives
    // -2.
    const IR::F32 floor{ir.FPFloor(GetSrc<IR::F32>(inst.src[0]))};
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToI(32, true, floor)});
}

void Translator::V_CVT_RPI_I32_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    // floor(x + 0.5) rounds halves upward. For example, 2.5 gives 3 and -2.5 gives -2.
    const IR::F32 floor{ir.FPFloor(IR::F32{ir.FPAdd(src0, ir.Imm32(0.5f))})};
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToI(32, true, floor)});
}

void Translator::V_CVT_F32_UBYTE(u32 index, const GcnInst& inst) {
    // index * 8 picks the byte. For example, UBYTE2 reads bits 16-23 as an unsigned value, then
    // converts it to float.
    const IR::U32 byte = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(index * 8), ir.Imm32(8u));
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, byte)});
}

void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    // The signed 4-bit value over 16.
    static constexpr std::array<f32, 16> IntToFloat = {
        0.0f,     0.0625f,  0.1250f,  0.1875f,  0.2500f,  0.3125f,  0.3750f,  0.4375f,
        -0.5000f, -0.4375f, -0.3750f, -0.3125f, -0.2500f, -0.1875f, -0.1250f, -0.0625f,
    };
    const IR::U32 src0 = GetSrc(inst.src[0]);
    // Only an immediate source can be looked up while translating; any register source fails the
    // shader's translation.
    if (!src0.IsImmediate()) {
        SHADER_ASSERT_FAIL("Assertion Failed!");
    }
    // The low four bits index the table. For example, 0x9 is -7 as a signed 4-bit value and gives
    // -0.4375.
    SetDst(inst.dst[0], ir.Imm32(IntToFloat[src0.U32() & 0xF]));
}

void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 src2 = GetSrc(inst.src[2]);
    // Rounded to nearest even, clamped to 0-255, NaN gives 0.
    const IR::F32 zero = ir.Imm32(0.0f);
    // Rounding happens before the clamp, so 254.6 becomes 255 and 300.0 clamps to 255.
    const IR::F32 clamped{ir.FPClamp(IR::F32{ir.FPRoundEven(src0)}, zero, ir.Imm32(255.0f))};
    // The NaN test uses the unrounded source, so the select gives 0 before the conversion to an
    // integer.
    const IR::U32 byte{ir.ConvertFToU(32, IR::F32{ir.Select(ir.FPIsNan(src0), zero, clamped)})};
    const IR::U32 offset{
        ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(src1, ir.Imm32(3u))}, ir.Imm32(3u))};
    // Only the chosen 8 bits of src2 are replaced; the other three bytes pass through unchanged.
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(src2, byte, offset, ir.Imm32(8u))});
}

// ---- rounding, transcendental and exponent operations ---------------------------------------

void Translator::V_FLOOR_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPFloor(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FLOOR_F64(const GcnInst& inst) {
    // The double is floored and written back as a register pair.
    SetDst64(inst.dst[0], IR::F64{ir.FPFloor(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_CEIL_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPCeil(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_TRUNC_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPTrunc(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_RNDNE_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPRoundEven(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FRACT_F32(const GcnInst& inst) {
    // FPFract gives x minus floor(x); for example, -1.25 gives 0.75.
    SetDst(inst.dst[0], IR::F32{ir.FPFract(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FRACT_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPFract(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_EXP_F32(const GcnInst& inst) {
    // FPExp2 gives two raised to the source.
    SetDst(inst.dst[0], ir.FPExp2(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_LOG_F32(const GcnInst& inst) {
    // Both the plain and clamp log opcodes reach here; FPLog2 gives the base-2 logarithm.
    SetDst(inst.dst[0], ir.FPLog2(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_RCP_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPRecip(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_RCP_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPRecip(GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    // An infinite reciprocal becomes a zero of the same sign.
    const IR::F32 recip{ir.FPRecip(GetSrc<IR::F32>(inst.src[0]))};
    // The sign bit of the reciprocal decides the sign of the zero. For example, 1/-0.0 = -inf
    // gives -0.0.
    const IR::U32 sign{ir.ShiftRightLogical(ir.BitCast<IR::U32>(recip), ir.Imm32(31u))};
    const IR::F32 zero{
        ir.Select(ir.INotEqual(sign, ir.Imm32(0u)), ir.Imm32(-0.0f), ir.Imm32(0.0f))};
    // Only infinite results are replaced; finite reciprocals and NaN pass through.
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.FPIsInf(recip), zero, recip)});
}

void Translator::V_RSQ_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPRecipSqrt(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_SQRT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPSqrt(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_SIN_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPSin(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_COS_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPCos(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_FREXP_EXP_I32_F32(const GcnInst& inst) {
    // The exponent is written as a 32-bit integer even from the 64-bit source below.
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    // The source is a double, but the integer exponent fits one register, so SetDst is used.
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc64<IR::F64>(inst.src[0])));
}

void Translator::V_FREXP_MANT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPFrexpSig(GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_FREXP_MANT_F64(const GcnInst& inst) {
    // The mantissa of a double stays a double and goes through SetDst64.
    SetDst64(inst.dst[0], IR::F64{ir.FPFrexpSig(GetSrc64<IR::F64>(inst.src[0]))});
}

// ---- comparisons ----------------------------------------------------------------------------

namespace {

/// The ordered float comparison of a condition (the negated forms map to the same one).
IR::U1 FloatCompare(IR::IREmitter& ir, ConditionOp op, const IR::F32F64& a, const IR::F32F64& b) {
    switch (op) {
    case ConditionOp::F:
        // F and TRU ignore both operands and give a constant lane result.
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.FPEqual(a, b);
    case ConditionOp::LG:
        // LG is FPNotEqual, and the NEQ opcodes map to LG too.
        return ir.FPNotEqual(a, b);
    case ConditionOp::GT:
        return ir.FPGreaterThan(a, b);
    case ConditionOp::GE:
        return ir.FPGreaterThanEqual(a, b);
    case ConditionOp::LT:
        return ir.FPLessThan(a, b);
    case ConditionOp::LE:
        return ir.FPLessThanEqual(a, b);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    case ConditionOp::U:
        // U is true when either operand is NaN.
        return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
    }
    // Reached only for a value outside the enumerators, as every case returns.
    SHADER_UNREACHABLE("Unreachable code!");
}

IR::U1 IntegerCompare(IR::IREmitter& ir, ConditionOp op, bool is_signed, const IR::U32U64& a,
                      const IR::U32U64& b) {
    // The same switch serves 32-bit and 64-bit operands through the U32U64 type.
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.IEqual(a, b);
    case ConditionOp::LG:
        return ir.INotEqual(a, b);
    case ConditionOp::GT:
        return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(a, b, is_signed);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    // U has no integer meaning; the callers reject it before calling.
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

} // namespace

namespace {

/// Writes a comparison's lane mask, narrowing EXEC first for the CMPX forms.
void WriteCompareMask(Translator& t, IR::IREmitter& ir, const GcnInst& inst, const IR::U1& result,
                      bool set_exec) {
    IR::U64 mask;
    if (set_exec) {
        // The new EXEC is the old EXEC ANDed with the result, so lanes that fail the comparison
        // turn off.
        const IR::U1 exec = ir.LogicalAnd(ir.GetExec(), result);
        ir.SetExec(exec);
        // The written mask comes from the narrowed EXEC, so inactive lanes show as 0.
        mask = ir.Ballot(exec);
    } else {
        mask = ir.Ballot(result);
    }
    // The mask goes to the instruction's second destination, a 64-bit scalar pair.
    t.SetDst64(inst.dst[1], mask);
}

} // namespace

void Translator::V_CMP_F32(ConditionOp op, bool set_exec, const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    WriteCompareMask(*this, ir, inst, FloatCompare(ir, op, src0, src1), set_exec);
}

void Translator::V_CMP_F64(ConditionOp op, bool set_exec, const GcnInst& inst) {
    const IR::F64 src0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 src1 = GetSrc64<IR::F64>(inst.src[1]);
    WriteCompareMask(*this, ir, inst, FloatCompare(ir, op, src0, src1), set_exec);
}

void Translator::V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    // The integer comparisons have no unordered form; the dispatcher never passes U here.
    if (op == ConditionOp::U) {
        SHADER_UNREACHABLE("Unreachable code!");
    }
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The signed and unsigned forms differ only in the is_signed flag passed to IntegerCompare.
    WriteCompareMask(*this, ir, inst, IntegerCompare(ir, op, is_signed, src0, src1), set_exec);
}

void Translator::V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    if (op == ConditionOp::U) {
        SHADER_UNREACHABLE("Unreachable code!");
    }
    const IR::U64 src0 = GetSrc64(inst.src[0]);
    const IR::U64 src1 = GetSrc64(inst.src[1]);
    // Both operands are read as 64-bit pairs, with the same condition table as the 32-bit form.
    WriteCompareMask(*this, ir, inst, IntegerCompare(ir, op, is_signed, src0, src1), set_exec);
}

void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    IR::U1 result;
    if (!src1.IsImmediate()) {
        // A mask held in a register is handed whole to FPCmpClass32, which tests it per lane.
        result = ir.FPCmpClass32(src0, src1);
    } else {
        // A constant mask picks one test by the first group of bits it holds whole; other bits
        // beside that group are ignored.
        const u32 mask = src1.U32();
        // The tests run in a fixed order, so 0x207 holds 0x3 and tests NaN only.
        if ((mask & 0x3) == 0x3) {
            result = ir.FPIsNan(src0);
        } else if ((mask & 0x204) == 0x204) {
            result = ir.FPIsInf(src0);
        } else if ((mask & 0x3C) == 0x3C) {
            // The negative classes; +0.0 compares equal to -0.0 and passes too.
            result = ir.FPLessThanEqual(src0, ir.Imm32(-0.0f));
        } else {
            // Any constant mask that holds none of the three groups stops translation with the
            // mask in the message.
            SHADER_UNREACHABLE("Unreachable code!\nUnsupported float class mask: {:#x}", mask);
        }
    }
    // The per-lane result becomes a 64-bit mask in the second destination; EXEC is not changed.
    SetDst64(inst.dst[1], ir.Ballot(result));
}

// ---- cube maps ------------------------------------------------------------------------------

IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                     const IR::F32& xr, const IR::F32& yr, const IR::F32& zr) {
    // Absolute values decide the major axis, so the signs do not matter here.
    const IR::F32 abs_x{ir.FPAbs(x)};
    const IR::F32 abs_y{ir.FPAbs(y)};
    const IR::F32 abs_z{ir.FPAbs(z)};
    const IR::U1 z_major =
        ir.LogicalAnd(ir.FPGreaterThanEqual(abs_z, abs_x), ir.FPGreaterThanEqual(abs_z, abs_y));
    // Checked only after z has lost, so y wins ties against x. For example, (2, 2, 1) picks y.
    const IR::U1 y_major = ir.FPGreaterThanEqual(abs_y, abs_x);
    // The nested select gives z, then y, then x priority.
    return IR::F32{ir.Select(z_major, zr, ir.Select(y_major, yr, xr))};
}

void Translator::V_CUBEID_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    // With native cube math the profile's single face-index operation replaces the select chain.
    if (profile.has_native_cube_math) {
        SetDst(inst.dst[0], IR::F32{ir.CubeFaceIndex(ir.CompositeConstruct(x, y, z))});
        return;
    }
    const IR::F32 zero = ir.Imm32(0.0f);
    // Each axis gives an odd face for a negative coordinate and the even one below it otherwise.
    const auto face = [&](const IR::F32& v, f32 negative, f32 positive) {
        return IR::F32{ir.Select(ir.FPLessThan(v, zero), ir.Imm32(negative), ir.Imm32(positive))};
    };
    // For example, (-3, 1, 2): x is major and negative, so the face is 1.0.
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, face(x, 1.0f, 0.0f), face(y, 3.0f, 2.0f),
                                         face(z, 5.0f, 4.0f)));
}

void Translator::V_CUBESC_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    // On a major x axis the result is -z for x >= 0 and z for x < 0.
    const IR::F32 xr{ir.Select(ir.FPLessThan(x, zero), z, IR::F32{ir.FPNeg(z)})};
    // On a major z axis the result is x for z >= 0 and -x for z < 0. On a major y axis it is x
    // itself.
    const IR::F32 zr{ir.Select(ir.FPLessThan(z, zero), IR::F32{ir.FPNeg(x)}, x)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, xr, x, zr));
}

void Translator::V_CUBETC_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 zero = ir.Imm32(0.0f);
    const IR::F32 neg_y{ir.FPNeg(y)};
    // On a major y axis the result is z for y >= 0 and -z for y < 0. The x and z axes both give
    // -y.
    const IR::F32 yr{ir.Select(ir.FPLessThan(y, zero), IR::F32{ir.FPNeg(z)}, z)};
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, neg_y, yr, neg_y));
}

void Translator::V_CUBEMA_F32(const GcnInst& inst) {
    const IR::F32 x = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 y = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 z = GetSrc<IR::F32>(inst.src[2]);
    const IR::F32 two = ir.Imm32(2.0f);
    // Each candidate is twice the signed coordinate, and the major axis's one is chosen. For
    // example, (1, -4, 2) gives -8.
    SetDst(inst.dst[0], SelectCubeResult(x, y, z, IR::F32{ir.FPMul(x, two)},
                                         IR::F32{ir.FPMul(y, two)}, IR::F32{ir.FPMul(z, two)}));
}

// ---- relative register addressing -----------------------------------------------------------

void Translator::VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& m0) {
    // Only registers the stage allocates can be reached; an M0 past them changes nothing.
    const u32 num_regs = std::min<u32>(runtime_info.allocated_vgprs, IR::NumVectorRegs);
    // Every register from base to the allocated limit gets a select on M0. For example, base 4
    // with 8 registers covers v4-v7, and M0 = 2 writes v6. A base at or past the limit emits
    // nothing.
    for (u32 i = 0; base + i < num_regs; ++i) {
        const IR::VectorReg reg = static_cast<IR::VectorReg>(base + i);
        const IR::U32 old = ir.GetVectorReg(reg);
        // Registers whose index does not match M0 are rewritten with their old value, so only one
        // register changes per lane.
        ir.SetVectorReg(reg, IR::U32{ir.Select(ir.IEqual(m0, ir.Imm32(i)), value, old)});
    }
}

IR::U32 Translator::VMovRelSHelper(u32 base, const IR::U32& m0) {
    // An M0 past the allocated registers reads register 0.
    const u32 num_regs = std::min<u32>(runtime_info.allocated_vgprs, IR::NumVectorRegs);
    // Register 0 is the starting value, and it stays the result when no index matches M0.
    IR::U32 result = ir.GetVectorReg(static_cast<IR::VectorReg>(0));
    // Each later match wins the select. For example, base 4 and M0 = 2 read v6.
    for (u32 i = 0; base + i < num_regs; ++i) {
        const IR::U32 value = ir.GetVectorReg(static_cast<IR::VectorReg>(base + i));
        // Indices are unique, so at most one select matches and the order of the chain does not
        // matter.
        result = IR::U32{ir.Select(ir.IEqual(m0, ir.Imm32(i)), value, result)};
    }
    return result;
}

void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // The destination's register number is the base, and M0 gives the offset added to it.
    VMovRelDHelper(inst.dst[0].code, GetSrc(inst.src[0]), m0);
}

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // The source's register number is the base; the value picked through M0 goes to the plain
    // destination.
    SetDst(inst.dst[0], VMovRelSHelper(inst.src[0].code, m0));
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // The same M0 offsets both the read and the write, so they use the same relative index.
    const IR::U32 value = VMovRelSHelper(inst.src[0].code, m0);
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

} // namespace Shader::Gcn
