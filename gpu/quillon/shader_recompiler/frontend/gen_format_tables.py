#!/usr/bin/env python3
"""Generates opcodes.h and format_tables.inc for the GCN decoder.

Run from this folder: python3 gen_format_tables.py
The outputs are checked in; rerun after changing the opcode lists below.
"""

import re

# --- opcode lists: (local opcode, mnemonic) per encoding --------------------------------------

ENCODINGS = [  # name, offset, rows
    ("SOP2", 0, 45), ("SOPK", 45, 22), ("SOP1", 67, 54), ("SOPC", 121, 17), ("SOPP", 138, 27),
    ("VOPC", 165, 248), ("VOP2", 413, 59), ("VOP1", 473, 86), ("VOP3", 559, 883),
    ("VINTRP", 1583, 3), ("SMRD", 1586, 32), ("DS", 1618, 256), ("MUBUF", 1874, 114),
    ("MTBUF", 1988, 8), ("MIMG", 1996, 112), ("EXP", 2108, 1), ("VOP3P", 2109, 35),
]


def seq(start, names):
    return [(start + i, n) for i, n in enumerate(names) if n]


SOP2 = seq(0, """S_ADD_U32 S_SUB_U32 S_ADD_I32 S_SUB_I32 S_ADDC_U32 S_SUBB_U32 S_MIN_I32 S_MIN_U32
S_MAX_I32 S_MAX_U32 S_CSELECT_B32 S_CSELECT_B64""".split()) + seq(14, """S_AND_B32 S_AND_B64 S_OR_B32
S_OR_B64 S_XOR_B32 S_XOR_B64 S_ANDN2_B32 S_ANDN2_B64 S_ORN2_B32 S_ORN2_B64 S_NAND_B32 S_NAND_B64
S_NOR_B32 S_NOR_B64 S_XNOR_B32 S_XNOR_B64 S_LSHL_B32 S_LSHL_B64 S_LSHR_B32 S_LSHR_B64 S_ASHR_I32
S_ASHR_I64 S_BFM_B32 S_BFM_B64 S_MUL_I32 S_BFE_U32 S_BFE_I32 S_BFE_U64 S_BFE_I64 S_CBRANCH_G_FORK
S_ABSDIFF_I32""".split())

SOPK = [(0, "S_MOVK_I32")] + seq(2, """S_CMOVK_I32 S_CMPK_EQ_I32 S_CMPK_LG_I32 S_CMPK_GT_I32
S_CMPK_GE_I32 S_CMPK_LT_I32 S_CMPK_LE_I32 S_CMPK_EQ_U32 S_CMPK_LG_U32 S_CMPK_GT_U32 S_CMPK_GE_U32
S_CMPK_LT_U32 S_CMPK_LE_U32 S_ADDK_I32 S_MULK_I32 S_CBRANCH_I_FORK S_GETREG_B32 S_SETREG_B32
S_GETREG_REGRD_B32 S_SETREG_IMM32_B32""".split())

SOP1 = seq(3, """S_MOV_B32 S_MOV_B64 S_CMOV_B32 S_CMOV_B64 S_NOT_B32 S_NOT_B64 S_WQM_B32 S_WQM_B64
S_BREV_B32 S_BREV_B64 S_BCNT0_I32_B32 S_BCNT0_I32_B64 S_BCNT1_I32_B32 S_BCNT1_I32_B64 S_FF0_I32_B32
S_FF0_I32_B64 S_FF1_I32_B32 S_FF1_I32_B64 S_FLBIT_I32_B32 S_FLBIT_I32_B64 S_FLBIT_I32
S_FLBIT_I32_I64 S_SEXT_I32_I8 S_SEXT_I32_I16 S_BITSET0_B32 S_BITSET0_B64 S_BITSET1_B32
S_BITSET1_B64 S_GETPC_B64 S_SETPC_B64 S_SWAPPC_B64 S_RFE_B64""".split()) + seq(36, """
S_AND_SAVEEXEC_B64 S_OR_SAVEEXEC_B64 S_XOR_SAVEEXEC_B64 S_ANDN2_SAVEEXEC_B64 S_ORN2_SAVEEXEC_B64
S_NAND_SAVEEXEC_B64 S_NOR_SAVEEXEC_B64 S_XNOR_SAVEEXEC_B64 S_QUADMASK_B32 S_QUADMASK_B64
S_MOVRELS_B32 S_MOVRELS_B64 S_MOVRELD_B32 S_MOVRELD_B64 S_CBRANCH_JOIN S_MOV_REGRD_B32 S_ABS_I32
S_MOV_FED_B32""".split())

SOPC = seq(0, """S_CMP_EQ_I32 S_CMP_LG_I32 S_CMP_GT_I32 S_CMP_GE_I32 S_CMP_LT_I32 S_CMP_LE_I32
S_CMP_EQ_U32 S_CMP_LG_U32 S_CMP_GT_U32 S_CMP_GE_U32 S_CMP_LT_U32 S_CMP_LE_U32 S_BITCMP0_B32
S_BITCMP1_B32 S_BITCMP0_B64 S_BITCMP1_B64 S_SETVSKIP""".split())

SOPP = seq(0, "S_NOP S_ENDPGM S_BRANCH".split()) + seq(4, """S_CBRANCH_SCC0 S_CBRANCH_SCC1
S_CBRANCH_VCCZ S_CBRANCH_VCCNZ S_CBRANCH_EXECZ S_CBRANCH_EXECNZ S_BARRIER S_SETKILL S_WAITCNT
S_SETHALT S_SLEEP S_SETPRIO S_SENDMSG S_SENDMSGHALT S_TRAP S_ICACHE_INV S_INCPERFLEVEL
S_DECPERFLEVEL S_TTRACEDATA S_CBRANCH_CDBGSYS S_CBRANCH_CDBGUSER S_CBRANCH_CDBGSYS_OR_USER
S_CBRANCH_CDBGSYS_AND_USER""".split())

FCMP = "F LT EQ LE GT LG GE O U NGE NLG NGT NLE NEQ NLT TRU".split()
ICMP = "F LT EQ LE GT NE GE T".split()
VOPC = []
for base, pre, ty in [(0, "V_CMP", "F32"), (16, "V_CMPX", "F32"), (32, "V_CMP", "F64"),
                      (48, "V_CMPX", "F64"), (64, "V_CMPS", "F32"), (80, "V_CMPSX", "F32"),
                      (96, "V_CMPS", "F64"), (112, "V_CMPSX", "F64")]:
    VOPC += [(base + i, f"{pre}_{c}_{ty}") for i, c in enumerate(FCMP)]
for base, pre, ty in [(128, "V_CMP", "I32"), (144, "V_CMPX", "I32"), (160, "V_CMP", "I64"),
                      (176, "V_CMPX", "I64"), (192, "V_CMP", "U32"), (208, "V_CMPX", "U32"),
                      (224, "V_CMP", "U64"), (240, "V_CMPX", "U64")]:
    VOPC += [(base + i, f"{pre}_{c}_{ty}") for i, c in enumerate(ICMP)]
VOPC += [(136, "V_CMP_CLASS_F32"), (152, "V_CMPX_CLASS_F32"), (168, "V_CMP_CLASS_F64"),
         (184, "V_CMPX_CLASS_F64")]
VOPC += [(137 + i, f"V_CMP_{c}_I16") for i, c in enumerate("LT EQ LE GT NE GE".split())]
VOPC += [(169 + i, f"V_CMP_{c}_U16") for i, c in enumerate("LT EQ LE GT NE GE".split())]
VOPC += [(200 + i, f"V_CMP_{c}_F16") for i, c in enumerate("F LT EQ LE GT LG GE O".split())]

VOP2 = seq(0, """V_CNDMASK_B32 V_READLANE_B32 V_WRITELANE_B32 V_ADD_F32 V_SUB_F32 V_SUBREV_F32
V_MAC_LEGACY_F32 V_MUL_LEGACY_F32 V_MUL_F32 V_MUL_I32_I24 V_MUL_HI_I32_I24 V_MUL_U32_U24
V_MUL_HI_U32_U24 V_MIN_LEGACY_F32 V_MAX_LEGACY_F32 V_MIN_F32 V_MAX_F32 V_MIN_I32 V_MAX_I32
V_MIN_U32 V_MAX_U32 V_LSHR_B32 V_LSHRREV_B32 V_ASHR_I32 V_ASHRREV_I32 V_LSHL_B32 V_LSHLREV_B32
V_AND_B32 V_OR_B32 V_XOR_B32 V_BFM_B32 V_MAC_F32 V_MADMK_F32 V_MADAK_F32 V_BCNT_U32_B32
V_MBCNT_LO_U32_B32 V_MBCNT_HI_U32_B32 V_ADD_I32 V_SUB_I32 V_SUBREV_I32 V_ADDC_U32 V_SUBB_U32
V_SUBBREV_U32 V_LDEXP_F32 V_CVT_PKACCUM_U8_F32 V_CVT_PKNORM_I16_F32 V_CVT_PKNORM_U16_F32
V_CVT_PKRTZ_F16_F32 V_CVT_PK_U16_U32 V_CVT_PK_I16_I32 V_ADD_F16 V_SUB_F16 V_SUBREV_F16
V_MUL_F16""".split()) + seq(57, "V_MAX_F16 V_MIN_F16 V_LDEXP_F16".split())

VOP1 = seq(0, """V_NOP V_MOV_B32 V_READFIRSTLANE_B32 V_CVT_I32_F64 V_CVT_F64_I32 V_CVT_F32_I32
V_CVT_F32_U32 V_CVT_U32_F32 V_CVT_I32_F32 V_MOV_FED_B32 V_CVT_F16_F32 V_CVT_F32_F16
V_CVT_RPI_I32_F32 V_CVT_FLR_I32_F32 V_CVT_OFF_F32_I4 V_CVT_F32_F64 V_CVT_F64_F32 V_CVT_F32_UBYTE0
V_CVT_F32_UBYTE1 V_CVT_F32_UBYTE2 V_CVT_F32_UBYTE3 V_CVT_U32_F64 V_CVT_F64_U32 V_TRUNC_F64
V_CEIL_F64 V_RNDNE_F64 V_FLOOR_F64""".split()) + seq(32, """V_FRACT_F32 V_TRUNC_F32 V_CEIL_F32
V_RNDNE_F32 V_FLOOR_F32 V_EXP_F32 V_LOG_CLAMP_F32 V_LOG_F32 V_RCP_CLAMP_F32 V_RCP_LEGACY_F32
V_RCP_F32 V_RCP_IFLAG_F32 V_RSQ_CLAMP_F32 V_RSQ_LEGACY_F32 V_RSQ_F32 V_RCP_F64 V_RCP_CLAMP_F64
V_RSQ_F64 V_RSQ_CLAMP_F64 V_SQRT_F32 V_SQRT_F64 V_SIN_F32 V_COS_F32 V_NOT_B32 V_BFREV_B32
V_FFBH_U32 V_FFBL_B32 V_FFBH_I32 V_FREXP_EXP_I32_F64 V_FREXP_MANT_F64 V_FRACT_F64
V_FREXP_EXP_I32_F32 V_FREXP_MANT_F32 V_CLREXCP V_MOVRELD_B32 V_MOVRELS_B32 V_MOVRELSD_B32
V_LOG_LEGACY_F32 V_EXP_LEGACY_F32""".split()) + [(84, "V_RCP_F16"), (85, "V_SQRT_F16")]

VOP3_ONLY = seq(320, """V_MAD_LEGACY_F32 V_MAD_F32 V_MAD_I32_I24 V_MAD_U32_U24 V_CUBEID_F32
V_CUBESC_F32 V_CUBETC_F32 V_CUBEMA_F32 V_BFE_U32 V_BFE_I32 V_BFI_B32 V_FMA_F32 V_FMA_F64 V_LERP_U8
V_ALIGNBIT_B32 V_ALIGNBYTE_B32 V_MULLIT_F32 V_MIN3_F32 V_MIN3_I32 V_MIN3_U32 V_MAX3_F32 V_MAX3_I32
V_MAX3_U32 V_MED3_F32 V_MED3_I32 V_MED3_U32 V_SAD_U8 V_SAD_HI_U8 V_SAD_U16 V_SAD_U32
V_CVT_PK_U8_F32 V_DIV_FIXUP_F32 V_DIV_FIXUP_F64 V_LSHL_B64 V_LSHR_B64 V_ASHR_I64 V_ADD_F64
V_MUL_F64 V_MIN_F64 V_MAX_F64 V_LDEXP_F64 V_MUL_LO_U32 V_MUL_HI_U32 V_MUL_LO_I32 V_MUL_HI_I32
V_DIV_SCALE_F32 V_DIV_SCALE_F64 V_DIV_FMAS_F32 V_DIV_FMAS_F64 V_MSAD_U8 V_QSAD_U8 V_MQSAD_U8
V_TRIG_PREOP_F64 V_MQSAD_U32_U8 V_MAD_U64_U32 V_MAD_I64_I32""".split()) + [
    (771, "V_ADD_NC_U16"), (775, "V_LSHRREV_B16"), (776, "V_ASHRREV_I16"), (781, "V_ADD_NC_I16"),
    (782, "V_SUB_NC_I16"), (784, "V_SUB_CO_U32"), (788, "V_LSHLREV_B16"), (833, "V_MAD_F16"),
    (838, "V_LSHL_ADD_U32"), (839, "V_ADD_LSHL_U32"), (849, "V_MIN3_F16"), (852, "V_MAX3_F16"),
    (855, "V_MED3_F16"), (862, "V_MAD_I16"), (877, "V_ADD3_U32"), (879, "V_LSHL_OR_B32"),
    (881, "V_AND_OR_B32"), (882, "V_OR3_B32")]

VINTRP = seq(0, "V_INTERP_P1_F32 V_INTERP_P2_F32 V_INTERP_MOV_F32".split())

SMRD = seq(0, """S_LOAD_DWORD S_LOAD_DWORDX2 S_LOAD_DWORDX4 S_LOAD_DWORDX8
S_LOAD_DWORDX16""".split()) + seq(8, """S_BUFFER_LOAD_DWORD S_BUFFER_LOAD_DWORDX2
S_BUFFER_LOAD_DWORDX4 S_BUFFER_LOAD_DWORDX8 S_BUFFER_LOAD_DWORDX16""".split()) + [
    (30, "S_MEMTIME"), (31, "S_DCACHE_INV")]

DS = seq(0, """DS_ADD_U32 DS_SUB_U32 DS_RSUB_U32 DS_INC_U32 DS_DEC_U32 DS_MIN_I32 DS_MAX_I32
DS_MIN_U32 DS_MAX_U32 DS_AND_B32 DS_OR_B32 DS_XOR_B32 DS_MSKOR_B32 DS_WRITE_B32 DS_WRITE2_B32
DS_WRITE2ST64_B32 DS_CMPST_B32 DS_CMPST_F32 DS_MIN_F32 DS_MAX_F32 DS_NOP""".split()) + seq(24, """
DS_GWS_SEMA_RELEASE_ALL DS_GWS_INIT DS_GWS_SEMA_V DS_GWS_SEMA_BR DS_GWS_SEMA_P DS_GWS_BARRIER
DS_WRITE_B8 DS_WRITE_B16 DS_ADD_RTN_U32 DS_SUB_RTN_U32 DS_RSUB_RTN_U32 DS_INC_RTN_U32
DS_DEC_RTN_U32 DS_MIN_RTN_I32 DS_MAX_RTN_I32 DS_MIN_RTN_U32 DS_MAX_RTN_U32 DS_AND_RTN_B32
DS_OR_RTN_B32 DS_XOR_RTN_B32 DS_MSKOR_RTN_B32 DS_WRXCHG_RTN_B32 DS_WRXCHG2_RTN_B32
DS_WRXCHG2ST64_RTN_B32 DS_CMPST_RTN_B32 DS_CMPST_RTN_F32 DS_MIN_RTN_F32 DS_MAX_RTN_F32
DS_WRAP_RTN_B32 DS_SWIZZLE_B32 DS_READ_B32 DS_READ2_B32 DS_READ2ST64_B32 DS_READ_I8 DS_READ_U8
DS_READ_I16 DS_READ_U16 DS_CONSUME DS_APPEND DS_ORDERED_COUNT DS_ADD_U64 DS_SUB_U64 DS_RSUB_U64
DS_INC_U64 DS_DEC_U64 DS_MIN_I64 DS_MAX_I64 DS_MIN_U64 DS_MAX_U64 DS_AND_B64 DS_OR_B64 DS_XOR_B64
DS_MSKOR_B64 DS_WRITE_B64 DS_WRITE2_B64 DS_WRITE2ST64_B64 DS_CMPST_B64 DS_CMPST_F64 DS_MIN_F64
DS_MAX_F64""".split()) + seq(96, """DS_ADD_RTN_U64 DS_SUB_RTN_U64 DS_RSUB_RTN_U64 DS_INC_RTN_U64
DS_DEC_RTN_U64 DS_MIN_RTN_I64 DS_MAX_RTN_I64 DS_MIN_RTN_U64 DS_MAX_RTN_U64 DS_AND_RTN_B64
DS_OR_RTN_B64 DS_XOR_RTN_B64 DS_MSKOR_RTN_B64 DS_WRXCHG_RTN_B64 DS_WRXCHG2_RTN_B64
DS_WRXCHG2ST64_RTN_B64 DS_CMPST_RTN_B64 DS_CMPST_RTN_F64 DS_MIN_RTN_F64 DS_MAX_RTN_F64""".split()) + [
    (118, "DS_READ_B64"), (119, "DS_READ2_B64"), (120, "DS_READ2ST64_B64"),
    (126, "DS_CONDXCHG32_RTN_B64")] + seq(128, """DS_ADD_SRC2_U32 DS_SUB_SRC2_U32 DS_RSUB_SRC2_U32
DS_INC_SRC2_U32 DS_DEC_SRC2_U32 DS_MIN_SRC2_I32 DS_MAX_SRC2_I32 DS_MIN_SRC2_U32 DS_MAX_SRC2_U32
DS_AND_SRC2_B32 DS_OR_SRC2_B32 DS_XOR_SRC2_B32""".split()) + [
    (141, "DS_WRITE_SRC2_B32"), (146, "DS_MIN_SRC2_F32"), (147, "DS_MAX_SRC2_F32")] + seq(192, """
DS_ADD_SRC2_U64 DS_SUB_SRC2_U64 DS_RSUB_SRC2_U64 DS_INC_SRC2_U64 DS_DEC_SRC2_U64 DS_MIN_SRC2_I64
DS_MAX_SRC2_I64 DS_MIN_SRC2_U64 DS_MAX_SRC2_U64 DS_AND_SRC2_B64 DS_OR_SRC2_B64
DS_XOR_SRC2_B64""".split()) + [
    (205, "DS_WRITE_SRC2_B64"), (210, "DS_MIN_SRC2_F64"), (211, "DS_MAX_SRC2_F64"),
    (222, "DS_WRITE_B96"), (223, "DS_WRITE_B128"), (253, "DS_CONDXCHG32_RTN_B128"),
    (254, "DS_READ_B96"), (255, "DS_READ_B128")]

ATOMS = "SWAP CMPSWAP ADD SUB RSUB SMIN UMIN SMAX UMAX AND OR XOR INC DEC FCMPSWAP FMIN FMAX".split()
MUBUF = seq(0, """BUFFER_LOAD_FORMAT_X BUFFER_LOAD_FORMAT_XY BUFFER_LOAD_FORMAT_XYZ
BUFFER_LOAD_FORMAT_XYZW BUFFER_STORE_FORMAT_X BUFFER_STORE_FORMAT_XY BUFFER_STORE_FORMAT_XYZ
BUFFER_STORE_FORMAT_XYZW BUFFER_LOAD_UBYTE BUFFER_LOAD_SBYTE BUFFER_LOAD_USHORT BUFFER_LOAD_SSHORT
BUFFER_LOAD_DWORD BUFFER_LOAD_DWORDX2 BUFFER_LOAD_DWORDX4 BUFFER_LOAD_DWORDX3""".split()) + [
    (24, "BUFFER_STORE_BYTE"), (26, "BUFFER_STORE_SHORT")] + seq(28, """BUFFER_STORE_DWORD
BUFFER_STORE_DWORDX2 BUFFER_STORE_DWORDX4 BUFFER_STORE_DWORDX3""".split())
MUBUF += [(48 + i, f"BUFFER_ATOMIC_{a}") for i, a in enumerate(ATOMS) if a != "RSUB"]
MUBUF += [(80 + i, f"BUFFER_ATOMIC_{a}_X2") for i, a in enumerate(ATOMS) if a != "RSUB"]
MUBUF += [(112, "BUFFER_WBINVL1_SC"), (113, "BUFFER_WBINVL1")]

MTBUF = seq(0, """TBUFFER_LOAD_FORMAT_X TBUFFER_LOAD_FORMAT_XY TBUFFER_LOAD_FORMAT_XYZ
TBUFFER_LOAD_FORMAT_XYZW TBUFFER_STORE_FORMAT_X TBUFFER_STORE_FORMAT_XY TBUFFER_STORE_FORMAT_XYZ
TBUFFER_STORE_FORMAT_XYZW""".split())

SAMPLE_SFX = ["", "_CL", "_D", "_D_CL", "_L", "_B", "_B_CL", "_LZ", "_C", "_C_CL", "_C_D",
              "_C_D_CL", "_C_L", "_C_B", "_C_B_CL", "_C_LZ"]
MIMG = seq(0, """IMAGE_LOAD IMAGE_LOAD_MIP IMAGE_LOAD_PCK IMAGE_LOAD_PCK_SGN IMAGE_LOAD_MIP_PCK
IMAGE_LOAD_MIP_PCK_SGN""".split()) + seq(8, """IMAGE_STORE IMAGE_STORE_MIP IMAGE_STORE_PCK
IMAGE_STORE_MIP_PCK""".split()) + [(14, "IMAGE_GET_RESINFO")]
MIMG += [(15 + i, f"IMAGE_ATOMIC_{a}") for i, a in enumerate(ATOMS) if a != "RSUB"]
MIMG += [(32 + i, f"IMAGE_SAMPLE{s}") for i, s in enumerate(SAMPLE_SFX)]
MIMG += [(48 + i, f"IMAGE_SAMPLE{s}_O") for i, s in enumerate(SAMPLE_SFX)]
MIMG += [(64 + i, f"IMAGE_GATHER4{s}") for i, s in enumerate(SAMPLE_SFX) if "_D" not in s]
MIMG += [(80 + i, f"IMAGE_GATHER4{s}_O") for i, s in enumerate(SAMPLE_SFX) if "_D" not in s]
MIMG += [(96, "IMAGE_GET_LOD")]
MIMG += [(104 + i, f"IMAGE_SAMPLE{s}") for i, s in enumerate(
    ["_CD", "_CD_CL", "_C_CD", "_C_CD_CL", "_CD_O", "_CD_CL_O", "_C_CD_O", "_C_CD_CL_O"])]

EXP = [(0, "EXP")]

VOP3P = seq(0, """V_PK_MAD_I16 V_PK_MUL_LO_U16 V_PK_ADD_I16 V_PK_SUB_I16 V_PK_LSHLREV_B16
V_PK_LSHRREV_B16 V_PK_ASHRREV_I16 V_PK_MAX_I16 V_PK_MIN_I16 V_PK_MAD_U16 V_PK_ADD_U16 V_PK_SUB_U16
V_PK_MAX_U16 V_PK_MIN_U16 V_PK_FMA_F16 V_PK_ADD_F16 V_PK_MUL_F16 V_PK_MIN_F16
V_PK_MAX_F16""".split()) + seq(32, "V_MAD_MIX_F32 V_MAD_MIXLO_F16 V_MAD_MIXHI_F16".split())

OPS = {"SOP2": SOP2, "SOPK": SOPK, "SOP1": SOP1, "SOPC": SOPC, "SOPP": SOPP, "VOPC": VOPC,
       "VOP2": VOP2, "VOP1": VOP1, "VOP3": VOP3_ONLY, "VINTRP": VINTRP, "SMRD": SMRD, "DS": DS,
       "MUBUF": MUBUF, "MTBUF": MTBUF, "MIMG": MIMG, "EXP": EXP, "VOP3P": VOP3P}

EXPECTED_COUNTS = {"SOP2": 43, "SOPK": 21, "SOP1": 50, "SOPC": 17, "SOPP": 26, "VOPC": 216,
                   "VOP2": 57, "VOP1": 68, "VOP3": 74, "VINTRP": 3, "SMRD": 12, "DS": 140,
                   "MUBUF": 56, "MTBUF": 8, "MIMG": 92, "EXP": 1, "VOP3P": 22}

# --- types -----------------------------------------------------------------------------------

T = {"Undefined": 0, "Any": 1, "Uint16": 2, "Uint32": 3, "Uint64": 4, "Sint16": 5, "Sint32": 6,
     "Sint64": 7, "Float16": 8, "Float32": 9, "Float64": 10}
SUFFIX = {"U16": "Uint16", "B16": "Uint16", "U32": "Uint32", "B32": "Uint32", "U64": "Uint64",
          "B64": "Uint64", "I16": "Sint16", "I32": "Sint32", "I64": "Sint64", "F16": "Float16",
          "F32": "Float32", "F64": "Float64"}


def suffix_types(name):
    toks = [SUFFIX[t] for t in name.split("_") if t in SUFFIX]
    if not toks:
        return None
    return toks[-1], toks[0]  # (source, destination)


EXPLICIT_TYPES = {
    "S_SETVSKIP": ("Uint32", "Uint32"), "S_SEXT_I32_I16": ("Sint32", "Sint32"),
    "S_MEMTIME": ("Any", "Uint64"), "V_CVT_OFF_F32_I4": ("Sint32", "Float32"),
    "V_CVT_PKACCUM_U8_F32": ("Float32", "Uint32"), "V_CVT_PKNORM_U16_F32": ("Float32", "Uint32"),
    "V_CVT_PKRTZ_F16_F32": ("Float32", "Uint32"), "V_CVT_PK_U8_F32": ("Float32", "Uint32"),
    "V_CVT_PKNORM_I16_F32": ("Float32", "Sint32"), "V_CVT_PK_U16_U32": ("Uint32", "Uint32"),
    "V_CVT_PK_I16_I32": ("Sint32", "Sint32"), "V_PK_ASHRREV_I16": ("Sint16", "Uint16"),
    "V_MAD_MIXLO_F16": ("Float32", "Float32"), "V_MAD_MIXHI_F16": ("Float32", "Float32"),
    "EXP": ("Float32", "Any"), "V_NOP": ("Any", "Any"),
    "DS_CONSUME": ("Uint32", "Uint32"), "DS_APPEND": ("Uint32", "Uint32"),
    "DS_ORDERED_COUNT": ("Uint32", "Uint32"), "DS_WRITE_B8": ("Uint32", "Uint32"),
    "DS_WRITE_B16": ("Uint32", "Uint32"), "DS_READ_U8": ("Uint32", "Uint32"),
    "DS_READ_U16": ("Uint32", "Uint32"), "DS_READ_I8": ("Sint32", "Sint32"),
    "DS_READ_I16": ("Sint32", "Sint32"),
}
for n in ["V_LERP_U8", "V_SAD_U8", "V_SAD_HI_U8", "V_SAD_U16", "V_MSAD_U8", "V_QSAD_U8",
          "V_MQSAD_U8"]:
    EXPLICIT_TYPES[n] = ("Uint32", "Uint32")
for i in range(4):
    EXPLICIT_TYPES[f"V_CVT_F32_UBYTE{i}"] = ("Uint32", "Float32")

# Named rows with no types: decoding them stops.
ZERO_TYPES = {
    "SOP2": {"S_CBRANCH_G_FORK"}, "SOPK": {"S_CBRANCH_I_FORK", "S_GETREG_REGRD_B32"},
    "SOP1": {"S_CBRANCH_JOIN", "S_MOV_REGRD_B32"}, "SOPP": {"S_SETKILL"},
    "VOPC": {"V_CMP_LT_U16"}, "VOP2": {"V_SUBREV_F16"},
    "VOP1": {"V_CLREXCP", "V_LOG_LEGACY_F32", "V_EXP_LEGACY_F32"},
    "VOP3": {f"V_CMP_{c}_U16" for c in "LT EQ LE GT NE GE".split()} | {
        "V_NOP", "V_CVT_F32_UBYTE0", "V_CVT_F32_UBYTE1", "V_CVT_F32_UBYTE2", "V_CVT_F32_UBYTE3",
        "V_TRUNC_F64", "V_CEIL_F64", "V_RNDNE_F64", "V_FLOOR_F64", "V_CLREXCP", "V_LOG_LEGACY_F32",
        "V_EXP_LEGACY_F32"},
    "SMRD": {"S_DCACHE_INV"},
    "DS": {"DS_NOP", "DS_GWS_SEMA_RELEASE_ALL", "DS_GWS_INIT", "DS_GWS_SEMA_V", "DS_GWS_SEMA_BR",
           "DS_GWS_SEMA_P", "DS_GWS_BARRIER", "DS_WRITE_B96", "DS_WRITE_B128",
           "DS_CONDXCHG32_RTN_B128", "DS_READ_B96", "DS_READ_B128"},
    "MUBUF": {"BUFFER_WBINVL1_SC", "BUFFER_WBINVL1"},
    "MIMG": {"IMAGE_SAMPLE_CD_CL", "IMAGE_SAMPLE_C_CD", "IMAGE_SAMPLE_C_CD_CL", "IMAGE_SAMPLE_CD_O",
             "IMAGE_SAMPLE_CD_CL_O", "IMAGE_SAMPLE_C_CD_O", "IMAGE_SAMPLE_C_CD_CL_O"},
}

# --- classes -----------------------------------------------------------------------------------


def scalar_class(n):
    if n in ("S_ADD_U32", "S_SUB_U32", "S_ADD_I32", "S_SUB_I32", "S_ADDC_U32", "S_SUBB_U32",
             "S_MUL_I32", "S_ADDK_I32", "S_MULK_I32"):
        return 1
    if n.startswith(("S_ABS",)):
        return 2
    if n.startswith(("S_MOVREL", "S_MOV_REGRD")):
        return 4
    if n.startswith(("S_MOV", "S_CMOV")):
        return 3
    if n.startswith(("S_CMP", "S_BITCMP", "S_MIN", "S_MAX")):
        return 5
    if n.startswith("S_CSELECT"):
        return 6
    if "SAVEEXEC" in n:
        return 11
    if re.match(r"S_(AND|OR|XOR|ANDN2|ORN2|NAND|NOR|XNOR|NOT)_B", n):
        return 7
    if n.startswith(("S_BREV", "S_BCNT", "S_FF", "S_FLBIT", "S_BITSET", "S_LSHL", "S_LSHR",
                     "S_ASHR")):
        return 8
    if n.startswith(("S_BFM", "S_BFE")):
        return 9
    if n.startswith("S_SEXT"):
        return 10
    if n.startswith(("S_WQM", "S_QUADMASK")):
        return 12
    if n.startswith(("S_BRANCH", "S_CBRANCH", "S_GETPC", "S_SETPC", "S_SWAPPC", "S_RFE")) or n in (
            "S_ENDPGM", "S_SENDMSG", "S_SENDMSGHALT", "S_SETVSKIP", "S_GETREG_B32",
            "S_GETREG_REGRD_B32"):
        return 43
    if n in ("S_BARRIER", "S_WAITCNT", "S_SLEEP", "S_SETPRIO"):
        return 44
    if n == "S_NOP":
        return 45
    if n == "S_ICACHE_INV":
        return 46
    if n.startswith("S_SETREG"):
        return 48
    if n.startswith(("S_LOAD", "S_BUFFER_LOAD")):
        return 50
    if n in ("S_MEMTIME", "S_DCACHE_INV"):
        return 51
    if n in ("S_INCPERFLEVEL", "S_DECPERFLEVEL", "S_TTRACEDATA"):
        return 79
    return 0  # S_SETKILL, S_SETHALT, S_TRAP


def vector_class(n, enc):
    if n == "V_NOP":
        return 42
    if n in ("V_MOV_B32", "V_MOV_FED_B32"):
        return 13
    if n.startswith("V_MOVREL"):
        return 14
    if n in ("V_READFIRSTLANE_B32", "V_READLANE_B32", "V_WRITELANE_B32"):
        return 15
    if n in ("V_CNDMASK_B32", "V_BCNT_U32_B32") or n.startswith("V_MBCNT"):
        return 18
    if n.startswith(("V_CUBE",)) or n == "V_MULLIT_F32":
        return 40
    if n.startswith(("V_SAD", "V_LERP", "V_MSAD", "V_QSAD", "V_MQSAD")):
        return 41
    if n.startswith(("V_CMP", "V_CMPX", "V_CMPS")):
        ty = n.rsplit("_", 1)[1]
        return {"F16": 26, "F32": 27, "F64": 32, "I16": 36, "U16": 36, "I32": 37, "U32": 37,
                "I64": 38, "U64": 38}[ty]
    if enc == "VOP3" and n in ("V_CVT_F32_I32", "V_CVT_F32_U32", "V_CVT_U32_F32",
                               "V_CVT_I32_F32"):
        return 25
    if n.startswith("V_CVT"):
        return 39
    if n in ("V_LSHL_B64", "V_LSHR_B64", "V_ASHR_I64"):
        return 19
    if re.match(r"V_(AND|OR|XOR|NOT)_B32$", n) or n in ("V_AND_OR_B32", "V_OR3_B32"):
        return 16
    if n.startswith(("V_BFE", "V_BFM", "V_BFI", "V_BFREV", "V_FFBH", "V_FFBL", "V_ALIGN")) or \
            re.match(r"V_(LSHR|LSHRREV|ASHR|ASHRREV|LSHL|LSHLREV)_[BI]32$", n) or \
            n == "V_LSHL_OR_B32":
        return 17
    if n in ("V_MAD_U64_U32", "V_MAD_I64_I32"):
        return 35
    if n.startswith("V_INTERP"):
        return 77
    toks = n.split("_")
    last = toks[-1]
    if last in ("F16",) or n.startswith("V_MAD_MIX") or n.startswith("V_PK_") and last == "F16":
        if n in ("V_RCP_F16", "V_SQRT_F16"):
            return 24
        return 20
    if last == "F32" or n == "V_MAD_MIX_F32":
        if n.startswith(("V_FRACT", "V_TRUNC", "V_CEIL", "V_RNDNE", "V_FLOOR")):
            return 22
        if n.startswith("V_FREXP"):
            return 23
        if n.startswith(("V_EXP", "V_LOG", "V_RCP", "V_RSQ", "V_SQRT", "V_SIN", "V_COS")):
            return 25
        return 21
    if last == "F64":
        if n.startswith(("V_FRACT", "V_TRUNC", "V_CEIL", "V_RNDNE", "V_FLOOR")):
            return 29
        if n.startswith("V_FREXP"):
            return 30
        if n.startswith(("V_RCP", "V_RSQ", "V_SQRT")):
            return 31
        return 28
    if last in ("I16", "U16", "B16"):
        return 33
    if n == "V_CLREXCP":
        return 42
    return 34  # 32-bit integer arithmetic


def ds_class(n):
    if n == "DS_NOP":
        return 74
    if n.startswith("DS_GWS_BARRIER"):
        return 44
    if n.startswith("DS_GWS"):
        return 75
    if n == "DS_ORDERED_COUNT":
        return 76
    if n in ("DS_APPEND", "DS_CONSUME"):
        return 72
    if n == "DS_SWIZZLE_B32":
        return 73
    if n.startswith("DS_READ"):
        return 59
    if n.startswith("DS_WRITE"):
        return 60
    if n.startswith("DS_WRXCHG"):
        return 61
    if n.startswith("DS_CONDXCHG"):
        return 62
    if n.startswith("DS_WRAP"):
        return 63
    wide = n.endswith("64")
    if n.startswith("DS_CMPST"):
        return 69 if wide else 68
    if re.match(r"DS_(MIN|MAX)", n):
        return 67 if wide else 66
    if re.match(r"DS_(AND|OR|XOR|MSKOR)", n):
        return 71 if wide else 70
    return 65 if wide else 64


def category(cls, name):
    if cls == 0:
        return 5 if name == "S_TRAP" else 0
    if 1 <= cls <= 12:
        return 1
    if 13 <= cls <= 42:
        return 3
    if 43 <= cls <= 48:
        return 5
    if cls in (50, 51):
        return 2
    if 52 <= cls <= 58:
        return 4
    if 59 <= cls <= 76:
        return 6
    if cls == 77:
        return 7
    if cls == 78:
        return 8
    if cls == 79:
        return 9
    raise ValueError(cls)


VOP3_SRC3 = {"V_CNDMASK_B32", "V_MADMK_F32", "V_MADAK_F32", "V_ADD_I32", "V_SUB_I32",
             "V_SUBREV_I32", "V_ADDC_U32", "V_SUBB_U32", "V_SUBBREV_U32"}
VOP3_ONLY_SRC2 = {"V_LSHL_B64", "V_LSHR_B64", "V_ASHR_I64", "V_ADD_F64", "V_MUL_F64", "V_MIN_F64",
                  "V_MAX_F64", "V_LDEXP_F64", "V_MUL_LO_U32", "V_MUL_HI_U32", "V_MUL_LO_I32",
                  "V_MUL_HI_I32", "V_TRIG_PREOP_F64", "V_ADD_NC_U16", "V_LSHRREV_B16",
                  "V_ASHRREV_I16", "V_ADD_NC_I16", "V_SUB_NC_I16", "V_SUB_CO_U32",
                  "V_LSHLREV_B16"}


def row_for(enc, name, vop3_form=None):
    """Returns (class, category, srcs, dsts, src_type, dst_type) for a named opcode."""
    if enc in ("SOP2", "SOPK", "SOP1", "SOPC", "SOPP", "SMRD"):
        cls = scalar_class(name)
    elif enc == "DS":
        cls = ds_class(name)
    elif enc in ("MUBUF", "MTBUF"):
        if enc == "MTBUF" or "FORMAT" in name:
            cls = 53
        elif "ATOMIC" in name:
            cls = 54
        elif "WBINVL1" in name:
            cls = 58
        else:
            cls = 52
    elif enc == "MIMG":
        if name.startswith(("IMAGE_SAMPLE", "IMAGE_GATHER4")):
            cls = 56
        elif name in ("IMAGE_GET_RESINFO", "IMAGE_GET_LOD"):
            cls = 57
        else:
            cls = 55
    elif enc == "EXP":
        cls = 78
    elif enc == "VINTRP":
        cls = 77
    else:
        cls = vector_class(name, enc)

    srcs = {"SOP2": 2, "SOPC": 2, "VOP2": 2, "VOPC": 2, "SOP1": 1, "VOP1": 1, "SMRD": 1,
            "VINTRP": 1, "SOPK": 0, "SOPP": 0, "DS": 3, "MUBUF": 4, "MTBUF": 4, "MIMG": 4,
            "EXP": 4}.get(enc)
    if enc == "VOP3":
        if vop3_form == "VOPC":
            srcs = 2
        elif vop3_form == "VOP2":
            srcs = 3 if name in VOP3_SRC3 else 2
        elif vop3_form == "VOP1":
            srcs = 1
        else:
            srcs = 2 if name in VOP3_ONLY_SRC2 else 3
    if enc == "VOP3P":
        srcs = 3 if ("MAD" in name or "FMA" in name) else 2
    if name in ("V_NOP", "S_MEMTIME"):
        srcs = 0

    if name in ZERO_TYPES.get(enc, set()):
        return (cls, category(cls, name), srcs, 1, 0, 0)
    if name in EXPLICIT_TYPES:
        st, dt = EXPLICIT_TYPES[name]
    elif enc == "SOPP":
        st, dt = "Any", "Any"
    elif name.startswith("S_LOAD_DWORD"):
        st, dt = "Uint32", "Uint32"
    elif name.startswith("S_BUFFER_LOAD_DWORD"):
        st, dt = "Float32", "Float32"
    elif enc in ("MUBUF", "MTBUF"):
        if "ATOMIC" in name:
            wide = name.endswith("_X2")
            flt = any(f in name for f in ("FCMPSWAP", "FMIN", "FMAX"))
            if wide:
                st, dt = ("Float64", "Float64") if flt else ("Uint64", "Uint32")
            else:
                st, dt = ("Float32", "Float32") if flt else ("Uint32", "Uint32")
        else:
            st, dt = "Uint32", "Float32"
    elif enc == "MIMG":
        if name.startswith("IMAGE_SAMPLE") or name == "IMAGE_GET_LOD":
            st, dt = "Float32", "Float32"
        elif name == "IMAGE_GET_RESINFO":
            st, dt = "Uint32", "Uint32"
        elif name.startswith("IMAGE_ATOMIC"):
            if name in ("IMAGE_ATOMIC_SMIN", "IMAGE_ATOMIC_SMAX"):
                st, dt = "Sint32", "Sint32"
            elif name in ("IMAGE_ATOMIC_FCMPSWAP", "IMAGE_ATOMIC_FMIN", "IMAGE_ATOMIC_FMAX"):
                st, dt = "Float32", "Float32"
            else:
                st, dt = "Uint32", "Uint32"
        else:
            st, dt = "Uint32", "Float32"
    else:
        t = suffix_types(name)
        if t is None:
            raise ValueError(f"no types for {enc} {name}")
        st, dt = t

    return (cls, category(cls, name), srcs, 1, T[st], T[dt])


def build():
    names = {}  # flat -> name
    tables = {}
    for enc, offset, rows in ENCODINGS:
        ops = OPS[enc]
        assert len(ops) == EXPECTED_COUNTS[enc], (enc, len(ops))
        assert len({o for o, _ in ops}) == len(ops), enc
        for local, name in ops:
            flat = offset + local
            assert flat not in names, (enc, name)
            names[flat] = name
        table = [(0, 0, 0, 0, 0, 0)] * rows
        if enc != "VOP3":
            for local, name in ops:
                if local < rows:
                    table[local] = row_for(enc, name)
        else:
            for local, name in VOPC:
                table[local] = row_for("VOP3", name, "VOPC")
            for local, name in VOP2:
                table[256 + local] = row_for("VOP3", name, "VOP2")
            for local, name in VOP1:
                table[384 + local] = row_for("VOP3", name, "VOP1")
            for local, name in VOP3_ONLY:
                table[local] = row_for("VOP3", name)
        tables[enc] = table
    assert len(names) == 906
    return names, tables


TYPE_NAMES = {v: k for k, v in T.items()}
CLASS_NAMES = {0: "Undefined", 1: "ScalarArith", 2: "ScalarAbs", 3: "ScalarMove",
               4: "ScalarMoveRel", 5: "ScalarCompare", 6: "ScalarSelect", 7: "ScalarBitLogic",
               8: "ScalarBitManip", 9: "ScalarBitField", 10: "ScalarConvert",
               11: "ScalarExecMask", 12: "ScalarQuadMask", 13: "VectorRegMove",
               14: "VectorMoveRel", 15: "VectorLane", 16: "VectorBitLogic",
               17: "VectorBitField32", 18: "VectorThreadMask", 19: "VectorBitField64",
               20: "VectorFpArith16", 21: "VectorFpArith32", 22: "VectorFpRound32",
               23: "VectorFpField32", 24: "VectorFpTrans16", 25: "VectorFpTrans32",
               26: "VectorFpCompare16", 27: "VectorFpCompare32", 28: "VectorFpArith64",
               29: "VectorFpRound64", 30: "VectorFpField64", 31: "VectorFpTrans64",
               32: "VectorFpCompare64", 33: "VectorIntArith16", 34: "VectorIntArith32",
               35: "VectorIntArith64", 36: "VectorIntCompare16", 37: "VectorIntCompare32",
               38: "VectorIntCompare64", 39: "VectorConvert", 40: "VectorFpGraphics",
               41: "VectorIntGraphics", 42: "VectorMisc", 43: "ScalarProgramFlow",
               44: "ScalarSync", 45: "ScalarWait", 46: "ScalarCache", 48: "ScalarRegAccess",
               50: "ScalarMemoryRead", 51: "ScalarMemoryUtil", 52: "BufferNoFormat",
               53: "BufferFormat", 54: "BufferAtomic", 55: "ImageNoSampler", 56: "ImageSample",
               57: "ImageQuery", 58: "BufferCacheControl", 59: "DsRead", 60: "DsWrite",
               61: "DsExchange", 62: "DsCondExchange", 63: "DsWrap", 64: "DsAtomicArith32",
               65: "DsAtomicArith64", 66: "DsAtomicMinMax32", 67: "DsAtomicMinMax64",
               68: "DsAtomicCompareStore32", 69: "DsAtomicCompareStore64",
               70: "DsAtomicLogic32", 71: "DsAtomicLogic64", 72: "DsAppendConsume",
               73: "DsSwizzle", 74: "DsNop", 75: "GdsSemaphore", 76: "GdsOrderedCount",
               77: "Interpolation", 78: "ExportClass", 79: "DebugProfileClass"}
CAT_NAMES = ["Undefined", "ScalarALU", "ScalarMemory", "VectorALU", "VectorMemory",
             "FlowControl", "DataShare", "VectorInterpolation", "Export", "DebugProfile"]

HEADER = "// Generated by gen_format_tables.py; do not edit by hand.\n"


def main():
    names, tables = build()
    with open("opcodes.h", "w") as f:
        f.write("#pragma once\n\n" + HEADER + "\n#include \"common/types.h\"\n\n")
        f.write("namespace Shader::Gcn {\n\n")
        f.write("/// Flat opcode: the encoding's opcode offset plus the opcode number in the word.\n")
        f.write("enum class Opcode : u32 {\n")
        for flat in sorted(names):
            f.write(f"    {names[flat]} = {flat},\n")
        f.write("};\n\n")
        f.write("/// Number of named opcodes.\ninline constexpr u32 NumNamedOpcodes = "
                f"{len(names)};\n\n")
        f.write("} // namespace Shader::Gcn\n")
    with open("opcode_names.inc", "w") as f:
        f.write(HEADER)
        for flat in sorted(names):
            f.write(f"{{{flat}, \"{names[flat]}\"}},\n")
    with open("format_tables.inc", "w") as f:
        f.write(HEADER)
        for enc, offset, rows in ENCODINGS:
            f.write(f"\nconstexpr std::array<InstFormat, {rows}> InstructionFormat{enc} = {{{{\n")
            for i, r in enumerate(tables[enc]):
                cls, cat, s, d, st, dt = r
                f.write(f"    {{InstClass::{CLASS_NAMES[cls]}, InstCategory::{CAT_NAMES[cat]}, "
                        f"{s}, {d}, ScalarType::{TYPE_NAMES[st]}, ScalarType::{TYPE_NAMES[dt]}}},"
                        f" // {i}\n")
            f.write("}};\n")


if __name__ == "__main__":
    main()
