/*
 * Decodes GCN machine code one instruction at a time into GcnInst records. decodeInstruction peeks
 * the first word, looks up its encoding row, reads 4 or 8 bytes and dispatches to a per-encoding
 * decoder. That decoder sets the flat opcode (local opcode plus the getOpMapOffset base), the
 * operands and a control value, some of whose fields it rewrites. updateInstructionMeta then fills
 * operand types and counts from the format table. A 32-bit encoding may then consume a trailing
 * literal, SDWA or DPP word, and repairOperandType applies per-opcode type overrides. The helpers
 * share m_inst, m_row and m_format, which point at valid data only while decodeInstruction runs.
 */
#include "shader_recompiler/frontend/decode.h"

#include <array>
#include <string_view>

#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Gcn {

namespace {

// Extracts count bits starting at bit lo, with count below 64; Bits(0xABCD, 4, 8) gives 0xBC.
constexpr u32 Bits(u64 value, u32 lo, u32 count) {
    return static_cast<u32>((value >> lo) & ((u64{1} << count) - 1));
}
constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}
// Overwrites count bits at lo with the low bits of field; ReplaceBits(0xFF, 4, 2, 0) gives 0xCF.
constexpr u64 ReplaceBits(u64 value, u32 lo, u32 count, u64 field) {
    const u64 mask = ((u64{1} << count) - 1) << lo;
    return (value & ~mask) | ((field << lo) & mask);
}

// Indexed by a 2-bit field of a VOP3 or SDWA word to set dst[0].multiplier.
constexpr std::array<f32, 4> kMultipliers = {0.0f, 2.0f, 4.0f, 0.5f};

// The classification of a scalar or 9-bit source code (getOperandField).
[[gnu::always_inline]] inline OperandField FieldOf(u32 code) {
    // Codes 0..103 are scalar registers, and any code with bit 8 set is a vector register. Codes
    // not matched here are cast straight to OperandField, so those enum values equal their codes.
    if (code < 104) {
        return OperandField::ScalarGPR;
    }
    if (code >= 129 && code <= 192) {
        return OperandField::SignedConstIntPos;
    }
    if (code >= 193 && code <= 208) {
        return OperandField::SignedConstIntNeg;
    }
    if (code & 0x100) {
        return OperandField::VectorGPR;
    }
    return static_cast<OperandField>(code);
}

// The format-table row of a flat opcode (mapEncodingOp), given its encoding's offset.
[[gnu::always_inline]] inline u32 RowOf(InstEncoding encoding, u32 offset, Opcode opcode) {
    const u32 flat = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        // VOP3 can encode VOPC, VOP2 and VOP1 opcodes, so each flat range is mapped back to its
        // VOP3-local row. Flat 165 gives row 0, 413 gives 256 and 473 gives 384. This is the
        // inverse of the local-to-flat mapping in decodeInstructionVOP3.
        if (flat >= 165 && flat <= 412) {
            return flat - 165;
        }
        if (flat >= 413 && flat <= 472) {
            return flat - 157;
        }
        if (flat >= 473 && flat <= 558) {
            return flat - 89;
        }
        return flat - 559;
    }
    return flat - offset;
}

[[gnu::always_inline]] inline bool TakesLiteral(InstEncoding encoding, Opcode opcode) {
    // These opcodes carry a trailing literal word that no source field marks as LiteralConst.
    return (encoding == InstEncoding::SOPK && opcode == Opcode::S_SETREG_IMM32_B32) ||
           (encoding == InstEncoding::VOP2 &&
            (opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32));
}

std::array<u8, 112> BuildMimgModifiers() {
    std::array<u8, 112> table{};
    // Rows below local opcode 33 stay 0. Every name beginning IMAGE_SAMPLE or IMAGE_GATHER4 is
    // split into underscore-separated suffix tokens, each setting one bit, and unknown tokens are
    // ignored. For example, IMAGE_SAMPLE_C_LZ_O leaves "_C_LZ_O", whose tokens C, LZ and O set
    // bits 6, 5 and 7, giving 0xE0.
    for (u32 local = 33; local < table.size(); ++local) {
        const std::string_view name = NameOf(static_cast<Opcode>(1996 + local));
        std::string_view rest;
        if (name.starts_with("IMAGE_SAMPLE")) {
            rest = name.substr(12);
        } else if (name.starts_with("IMAGE_GATHER4")) {
            rest = name.substr(13);
        } else {
            continue;
        }
        u8 mask = 0;
        while (!rest.empty()) {
            rest.remove_prefix(1); // '_'
            const auto next = rest.find('_');
            const std::string_view token = rest.substr(0, next);
            // Keeps the leading '_' of the next token, which the top of the loop strips.
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
            if (token == "L") {
                mask |= 1u << 0;
            } else if (token == "B") {
                mask |= 1u << 1;
            } else if (token == "CL") {
                mask |= 1u << 2;
            } else if (token == "D") {
                mask |= 1u << 3;
            } else if (token == "CD") {
                mask |= 1u << 4;
            } else if (token == "LZ") {
                mask |= 1u << 5;
            } else if (token == "C") {
                mask |= 1u << 6;
            } else if (token == "O") {
                mask |= 1u << 7;
            }
        }
        table[local] = mask;
    }
    return table;
}

} // namespace

// Turns a code read that runs past the end of the slice into a fatal assertion.
void GcnCodeSlice::TruncatedCode() {
    SHADER_ASSERT_FAIL("Assertion Failed!\nShader code ends inside an instruction");
}

InstEncoding GetInstructionEncoding(u32 w) {
    return EncodingRowOf(w).encoding;
}

bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    return TakesLiteral(encoding, opcode);
}

// These opcodes use bits 8..14 of their VOP3 word for a scalar destination. decodeInstructionVOP3
// therefore reads no abs or clamp bits for them.
bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

// Base flat opcode of each encoding, so that flat = local + base; the per-encoding decoders add
// the same constants. Unknown encodings give 0.
u32 GcnDecodeContext::getOpMapOffset(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return 0;
    case InstEncoding::SOPK:
        return 45;
    case InstEncoding::SOP1:
        return 67;
    case InstEncoding::SOPC:
        return 121;
    case InstEncoding::SOPP:
        return 138;
    case InstEncoding::VOPC:
        return 165;
    case InstEncoding::VOP2:
        return 413;
    case InstEncoding::VOP1:
        return 473;
    case InstEncoding::VOP3:
        return 559;
    case InstEncoding::VINTRP:
        return 1583;
    case InstEncoding::SMRD:
        return 1586;
    case InstEncoding::DS:
        return 1618;
    case InstEncoding::MUBUF:
        return 1874;
    case InstEncoding::MTBUF:
        return 1988;
    case InstEncoding::MIMG:
        return 1996;
    case InstEncoding::EXP:
        return 2108;
    case InstEncoding::VOP3P:
        return 2109;
    default:
        return 0;
    }
}

// Length in bytes of the base instruction; a literal, SDWA or DPP word adds 4 more during
// decoding. Unknown encodings give 0.
u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
    case InstEncoding::SOPK:
    case InstEncoding::SOP1:
    case InstEncoding::SOPC:
    case InstEncoding::SOPP:
    case InstEncoding::VOPC:
    case InstEncoding::VOP2:
    case InstEncoding::VOP1:
    case InstEncoding::VINTRP:
    case InstEncoding::SMRD:
        return 4;
    case InstEncoding::VOP3:
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
    case InstEncoding::VOP3P:
        return 8;
    default:
        return 0;
    }
}

u32 GcnDecodeContext::mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    return RowOf(encoding, getOpMapOffset(encoding), opcode);
}

OperandField GcnDecodeContext::getOperandField(u32 code) {
    return FieldOf(code);
}

u8 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    // Built once, on the first call.
    static const std::array<u8, 112> table = BuildMimgModifiers();
    const u32 flat = static_cast<u32>(opcode);
    // Only MIMG local opcodes 33..111 have entries; flat 2029 is the first, and every other opcode
    // gets 0.
    if (flat < 1996 + 33 || flat >= 1996 + table.size()) {
        return 0;
    }
    return table[flat - 1996];
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& slice) {
    // The record is built in place in the returned value.
    GcnInst inst;
    m_inst = &inst;
    const u32 word = slice.peek();
    const EncodingRow& row = EncodingRowOf(word);
    // A zero length in the row marks a first word that belongs to no known encoding.
    if (row.length == 0) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nillegal encoding: {:#x}", word);
    }
    m_row = &row;
    // Every nonzero length other than 4 goes to the 8-byte path.
    if (row.length == 4) {
        decodeInstruction32(row.encoding, slice);
    } else {
        decodeInstruction64(row.encoding, slice);
    }
    repairOperandType();
    // Cleared so the helpers cannot reach the local record after it is returned.
    m_inst = nullptr;
    return inst;
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstruction32(InstEncoding encoding,
                                                                         GcnCodeSlice& slice) {
    const u32 hex = slice.readu32();
    switch (encoding) {
    case InstEncoding::SOP1:
        decodeInstructionSOP1(hex);
        break;
    case InstEncoding::SOPP:
        decodeInstructionSOPP(hex);
        break;
    case InstEncoding::SOPC:
        decodeInstructionSOPC(hex);
        break;
    case InstEncoding::SOPK:
        decodeInstructionSOPK(hex);
        break;
    case InstEncoding::SOP2:
        decodeInstructionSOP2(hex);
        break;
    case InstEncoding::VOP1:
        decodeInstructionVOP1(hex);
        break;
    case InstEncoding::VOPC:
        decodeInstructionVOPC(hex);
        break;
    case InstEncoding::VOP2:
        decodeInstructionVOP2(hex);
        break;
    case InstEncoding::SMRD:
        decodeInstructionSMRD(hex);
        break;
    case InstEncoding::VINTRP:
        decodeInstructionVINTRP(hex);
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
    // This must run before decodeLiteralConstant, which appends at src_count and types the literal
    // from m_format.
    updateInstructionMeta(encoding);
    // A literal, SDWA or DPP word follows only when a source says so (the 32-bit
    // encodings set sources 0 and 1 only; an extra literal source is appended). An SDWA
    // word may turn source 0 into a DPP operand.
    if (m_inst->src[0].field == OperandField::LiteralConst ||
        m_inst->src[1].field == OperandField::LiteralConst ||
        TakesLiteral(encoding, m_inst->opcode)) {
        decodeLiteralConstant(encoding, slice);
    }
    if (m_inst->src[0].field == OperandField::Sdwa) {
        decodeSubDwordAddressing(encoding, slice);
    }
    if (m_inst->src[0].field == OperandField::Dpp) {
        decodeDataParallelPrimitive(encoding, slice);
    }
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstruction64(InstEncoding encoding,
                                                                         GcnCodeSlice& slice) {
    // 64-bit encodings never take a trailing literal, SDWA or DPP word.
    const u64 hex = slice.readu64();
    switch (encoding) {
    case InstEncoding::VOP3:
        decodeInstructionVOP3(hex);
        break;
    case InstEncoding::VOP3P:
        decodeInstructionVOP3P(hex);
        break;
    case InstEncoding::MUBUF:
        decodeInstructionMUBUF(hex);
        break;
    case InstEncoding::MTBUF:
        decodeInstructionMTBUF(hex);
        break;
    case InstEncoding::MIMG:
        decodeInstructionMIMG(hex);
        break;
    case InstEncoding::DS:
        decodeInstructionDS(hex);
        break;
    case InstEncoding::EXP:
        decodeInstructionEXP(hex);
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
    updateInstructionMeta(encoding);
}

[[gnu::always_inline]] inline void GcnDecodeContext::updateInstructionMeta(InstEncoding encoding) {
    auto& inst = *m_inst;
    // The row index is computed from the row's own op_offset, so that VOP3 rows map the same way
    // as in mapEncodingOp.
    const InstFormat format = FormatRow(*m_row, RowOf(encoding, m_row->op_offset, inst.opcode));
    if (format.src_type == ScalarType::Undefined || format.dst_type == ScalarType::Undefined) {
        SHADER_ASSERT_FAIL(
            "Assertion Failed!\nInstruction format table incomplete for opcode {} ({}, encoding = "
            "0x{:x})",
            NameOf(inst.opcode), static_cast<u32>(inst.opcode), static_cast<u32>(encoding));
    }
    m_format = format;
    inst.inst_class = format.inst_class;
    inst.category = format.inst_category;
    inst.encoding = encoding;
    inst.src_count = format.src_count;
    inst.length = m_row->length;
    // Only Undefined types are filled, so types that decoders or SDWA already chose survive.
    // src_count is also bounded by the source array.
    for (u32 i = 0; i < inst.src_count && i < inst.src.size(); ++i) {
        if (inst.src[i].type == ScalarType::Undefined) {
            inst.src[i].type = format.src_type;
        }
    }
    if (inst.dst_count == 1) {
        if (inst.dst[0].type == ScalarType::Undefined) {
            inst.dst[0].type = format.dst_type;
        }
    } else if (inst.dst_count == 2) {
        if (inst.dst[1].type == ScalarType::Undefined) {
            inst.dst[1].type = ScalarType::Uint64;
        }
        if (inst.dst[0].type == ScalarType::Undefined) {
            inst.dst[0].type = format.dst_type;
        }
    }
}

void GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& slice) {
    auto& inst = *m_inst;
    // The implicit literal becomes an extra source at index src_count, which must still be within
    // the source array. For example, a two-source VOP2 becomes three sources with length 8.
    if (TakesLiteral(encoding, inst.opcode)) {
        const u32 literal = slice.readu32();
        auto& src = inst.src[inst.src_count];
        src.field = OperandField::LiteralConst;
        src.type = m_format.src_type;
        src.code = literal;
        ++inst.src_count;
        inst.length += 4;
        return;
    }
    // Only the first LiteralConst source receives a word, so an instruction consumes at most one
    // literal.
    for (auto& src : inst.src) {
        if (src.field == OperandField::LiteralConst) {
            src.code = slice.readu32();
            inst.length += 4;
            return;
        }
    }
}

void GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& slice) {
    auto& inst = *m_inst;
    if (inst.src[0].field != OperandField::Sdwa) {
        return;
    }
    // The word is read and counted before the encoding check, so the slice stays aligned even when
    // the SDWA is rejected.
    const u32 s = slice.readu32();
    inst.length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING("Render.Recompiler", "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    auto& src0 = inst.src[0];
    src0.code = Bits(s, 0, 8);
    // Bit 23 reclassifies the 8-bit code through FieldOf, so code 5 becomes s5. Otherwise the code
    // is a vector register number.
    src0.field = Bit(s, 23) ? FieldOf(src0.code) : OperandField::VectorGPR;
    src0.sdwa_sel = Bits(s, 16, 3);
    src0.sext = Bit(s, 19);
    src0.neg = Bit(s, 20);
    src0.abs = Bit(s, 21);
    auto& src1 = inst.src[1];
    // Source 1 keeps the register number from the base word; bit 31 only reclassifies that number
    // through FieldOf.
    src1.field = Bit(s, 31) ? FieldOf(src1.code) : OperandField::VectorGPR;
    src1.sdwa_sel = Bits(s, 24, 3);
    src1.sext = Bit(s, 27);
    src1.neg = Bit(s, 28);
    src1.abs = Bit(s, 29);
    auto& dst0 = inst.dst[0];
    if (encoding == InstEncoding::VOPC) {
        // For VOPC, bits 8..14 name an SGPR result when bit 15 is set; otherwise the result goes
        // to VccLo.
        dst0.field = Bit(s, 15) ? OperandField::ScalarGPR : OperandField::VccLo;
        dst0.code = Bits(s, 8, 7);
    } else {
        dst0.sdwa_sel = Bits(s, 8, 3);
        dst0.sdwa_pad_mode = Bits(s, 11, 2);
        dst0.clamp = Bit(s, 13);
        dst0.multiplier = kMultipliers[Bits(s, 14, 2)];
    }
}

void GcnDecodeContext::decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& slice) {
    auto& inst = *m_inst;
    if (inst.src[0].field != OperandField::Dpp) {
        return;
    }
    const u32 d = slice.readu32();
    inst.length += 4;
    auto& src0 = inst.src[0];
    src0.field = OperandField::VectorGPR;
    src0.code = Bits(d, 0, 8);
    src0.abs = Bit(d, 21);
    src0.neg = Bit(d, 20);
    inst.src[1].abs = Bit(d, 23);
    inst.src[1].neg = Bit(d, 22);
    // The operation is logged as an error every time, yet it is still stored on source 0 so
    // decoding continues.
    const DppOperation op = Dpp{d}.GetOperation();
    LOG_ERROR("Render.Recompiler",
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask "
              "{:#b}",
              NameOf(op.kind), static_cast<u32>(op.kind), op.value, op.bound_ctrl, op.row_mask,
              op.bank_mask);
    src0.dpp = op;
}

[[gnu::always_inline]] inline void GcnDecodeContext::repairOperandType() {
    auto& inst = *m_inst;
    // This runs after updateInstructionMeta, so these types replace the format-table defaults.
    switch (inst.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst.src[2].type = ScalarType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst.src[2].type = ScalarType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst.src[0].type = ScalarType::Any;
        break;
    default:
        break;
    }
}

namespace {
void SetScalar(InstOperand& op, u32 code) {
    op.field = FieldOf(code);
    // A 9-bit code at or above 256 becomes a vector register index, so 0x105 gives v5. Scalar and
    // constant codes keep their raw code.
    op.code = op.field == OperandField::VectorGPR ? code - 256 : code;
}
void SetVector(InstOperand& op, u32 code) {
    op.field = OperandField::VectorGPR;
    op.code = code;
}
} // namespace

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionSOP1(u32 hex) {
    auto& inst = *m_inst;
    // Each decoder below adds its encoding's getOpMapOffset base to the local opcode, so SOP1 adds
    // 67.
    inst.opcode = static_cast<Opcode>(Bits(hex, 8, 8) + 67);
    SetScalar(inst.src[0], Bits(hex, 0, 8));
    SetScalar(inst.dst[0], Bits(hex, 16, 7));
    inst.dst_count = 1;
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionSOPP(u32 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 16, 7) + 138);
    // Only the 16-bit immediate is kept; SOPP sets no operands here.
    inst.control = Bits(hex, 0, 16);
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionSOPC(u32 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 16, 7) + 121);
    SetScalar(inst.src[0], Bits(hex, 0, 8));
    SetScalar(inst.src[1], Bits(hex, 8, 8));
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionSOPK(u32 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 23, 5) + 45);
    SetScalar(inst.dst[0], Bits(hex, 16, 7));
    inst.dst_count = 1;
    // ParseCopyShader sign-extends these low 16 bits for S_MOVK_I32 and S_ADDK_I32.
    inst.control = Bits(hex, 0, 16);
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionSOP2(u32 hex) {
    auto& inst = *m_inst;
    // SOP2's base is 0, so the local opcode is already the flat opcode.
    inst.opcode = static_cast<Opcode>(Bits(hex, 23, 7));
    SetScalar(inst.src[0], Bits(hex, 0, 8));
    SetScalar(inst.src[1], Bits(hex, 8, 8));
    SetScalar(inst.dst[0], Bits(hex, 16, 7));
    inst.dst_count = 1;
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionVOP1(u32 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 9, 8) + 473);
    SetScalar(inst.src[0], Bits(hex, 0, 9));
    SetVector(inst.dst[0], Bits(hex, 17, 8));
    inst.dst_count = 1;
    // This opcode writes a scalar register, so its 8-bit destination is reclassified (codes below
    // 104 become ScalarGPR) and typed Uint32.
    if (inst.opcode == Opcode::V_READFIRSTLANE_B32) {
        inst.dst[0].field = FieldOf(inst.dst[0].code);
        inst.dst[0].type = ScalarType::Uint32;
    }
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionVOPC(u32 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 17, 8) + 165);
    SetScalar(inst.src[0], Bits(hex, 0, 9));
    SetVector(inst.src[1], Bits(hex, 9, 8));
    // The comparison result goes only to VCC in dst[1]. Because dst_count is 0,
    // updateInstructionMeta leaves this Uint64 type alone.
    inst.dst[1].field = OperandField::VccLo;
    inst.dst[1].code = static_cast<u32>(OperandField::VccLo);
    inst.dst[1].type = ScalarType::Uint64;
    inst.dst_count = 0;
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionVOP2(u32 hex) {
    auto& inst = *m_inst;
    const u32 local = Bits(hex, 25, 6);
    inst.opcode = static_cast<Opcode>(local + 413);
    SetScalar(inst.src[0], Bits(hex, 0, 9));
    SetVector(inst.src[1], Bits(hex, 9, 8));
    SetVector(inst.dst[0], Bits(hex, 17, 8));
    inst.dst_count = 1;
    switch (inst.opcode) {
    // Lane reads take a scalar lane select and write a scalar destination, so both are
    // reclassified from their vector-field codes.
    case Opcode::V_READLANE_B32:
        inst.src[1].field = FieldOf(inst.src[1].code);
        inst.dst[0].field = FieldOf(inst.dst[0].code);
        inst.dst[0].type = ScalarType::Uint32;
        break;
    case Opcode::V_WRITELANE_B32:
        inst.src[1].field = FieldOf(inst.src[1].code);
        break;
    default:
        // VOP2 local opcodes 37..42 also write VCC through dst[1], while dst_count stays 1.
        if (local >= 37 && local <= 42) {
            inst.dst[1].field = OperandField::VccLo;
            inst.dst[1].code = static_cast<u32>(OperandField::VccLo);
            inst.dst[1].type = ScalarType::Uint64;
        }
        break;
    }
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionSMRD(u32 hex) {
    auto& inst = *m_inst;
    const u32 local = Bits(hex, 22, 5);
    inst.opcode = static_cast<Opcode>(local + 1586);
    inst.src[0].field = OperandField::ScalarGPR;
    // The base is a 6-bit SGPR field. When bit 8 is clear, the low byte names an offset operand;
    // when it is set, the offset stays only in control.
    inst.src[0].code = Bits(hex, 9, 6);
    if (!Bit(hex, 8)) {
        SetScalar(inst.src[1], Bits(hex, 0, 8));
        inst.src[1].type = ScalarType::Uint32;
    }
    inst.dst[0].field = OperandField::ScalarGPR;
    inst.dst[0].code = Bits(hex, 15, 7);
    inst.dst_count = 1;
    u64 control = hex;
    // For local opcodes 0..4 and 8..12, bits 9..13, already captured as src0, are replaced by 1 <<
    // (local & 7). Locals 2 and 10 both store 4, and 4 and 12 store 16.
    if (local <= 4 || (local >= 8 && local <= 12)) {
        control = ReplaceBits(control, 9, 5, u64{1} << (local & 7));
    }
    inst.control = control;
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionVINTRP(u32 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 16, 2) + 1583);
    SetVector(inst.src[0], Bits(hex, 0, 8));
    SetVector(inst.dst[0], Bits(hex, 18, 8));
    inst.dst_count = 1;
    inst.control = hex;
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionVOP3(u64 hex) {
    auto& inst = *m_inst;
    // Bits 17..25 form the low nine bits of the local opcode and bit 16 forms the tenth.
    const u32 local = Bits(hex, 17, 9) | (Bits(hex, 16, 1) << 9);
    u32 flat;
    // Locals 0..247 are VOPC forms, 256..315 are VOP2 forms and 384..469 are VOP1 forms;
    // everything else is native at +559. For example, local 300 becomes flat 457.
    if (local <= 247) {
        flat = local + 165;
    } else if (local >= 256 && local <= 315) {
        flat = local + 157;
    } else if (local >= 384 && local <= 469) {
        flat = local + 89;
    } else {
        flat = local + 559;
    }
    inst.opcode = static_cast<Opcode>(flat);
    inst.control = hex;
    SetScalar(inst.src[0], Bits(hex, 32, 9));
    SetScalar(inst.src[1], Bits(hex, 41, 9));
    SetScalar(inst.src[2], Bits(hex, 50, 9));
    SetVector(inst.dst[0], Bits(hex, 0, 8));

    const bool vop3b = IsVop3BEncoding(inst.opcode);
    const bool vopc_form = local <= 247;
    if (vop3b) {
        SetScalar(inst.dst[1], Bits(hex, 8, 7));
        inst.dst[1].type = ScalarType::Uint64;
    } else if (vopc_form) {
        SetScalar(inst.dst[1], Bits(hex, 0, 8));
        inst.dst[1].type = ScalarType::Uint64;
    } else if (local == 257 || local == 386) {
        inst.dst[0].field = FieldOf(inst.dst[0].code);
        inst.dst[0].type = ScalarType::Uint32;
    }
    if (vopc_form) {
        inst.dst_count = 1;
    } else {
        // Locals 293..366 declare two destinations; all other non-VOPC forms declare one.
        inst.dst_count = (local >= 293 && local <= 366) ? 2 : 1;
    }

    if (!vop3b) {
        inst.src[0].abs = Bit(hex, 8);
        inst.src[1].abs = Bit(hex, 9);
        inst.src[2].abs = Bit(hex, 10);
        inst.dst[0].clamp = Bit(hex, 11);
    }
    inst.src[0].neg = Bit(hex, 61);
    inst.src[1].neg = Bit(hex, 62);
    inst.src[2].neg = Bit(hex, 63);
    inst.src[0].op_sel = Bit(hex, 12);
    inst.src[1].op_sel = Bit(hex, 13);
    inst.src[2].op_sel = Bit(hex, 14);
    inst.dst[0].op_sel = Bit(hex, 15);
    // Bits 59..60 select the output multiplier from kMultipliers.
    inst.dst[0].multiplier = kMultipliers[Bits(hex, 59, 2)];
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionVOP3P(u64 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 16, 7) + 2109);
    inst.control = hex;
    SetScalar(inst.src[0], Bits(hex, 32, 9));
    SetScalar(inst.src[1], Bits(hex, 41, 9));
    SetScalar(inst.src[2], Bits(hex, 50, 9));
    SetVector(inst.dst[0], Bits(hex, 0, 8));
    const InstControlVOP3P control{hex};
    for (int i = 0; i < 3; ++i) {
        // For source i, neg sits at bit 61+i, neg_hi at 8+i and op_sel at 11+i. op_sel_hi comes
        // from the control helper.
        inst.src[i].neg = Bit(hex, 61 + i);
        inst.src[i].neg_hi = Bit(hex, 8 + i);
        inst.src[i].op_sel = Bit(hex, 11 + i);
        inst.src[i].op_sel_hi = control.get_op_sel_hi(i);
    }
    inst.dst[0].clamp = Bit(hex, 15);
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionMUBUF(u64 hex) {
    auto& inst = *m_inst;
    const u32 local = Bits(hex, 18, 7);
    inst.opcode = static_cast<Opcode>(local + 1874);
    SetVector(inst.src[0], Bits(hex, 32, 8));
    // src[1] is the data register, which ParseCopyShader reads as the loaded VGPR. src[3] is the
    // soffset code.
    SetVector(inst.src[1], Bits(hex, 40, 8));
    inst.src[2].field = OperandField::ScalarGPR;
    inst.src[2].code = Bits(hex, 48, 5);
    SetScalar(inst.src[3], Bits(hex, 56, 8));

    u32 count = 0;
    u32 size = 0;
    // Element count and byte size by local opcode. For example, local 6 gives count 3 and size 12,
    // and local 13 gives count 2 with size filled in as 8 below. Unlisted locals keep the raw
    // control.
    if (local <= 7) {
        count = (local & 3) + 1;
        size = 4 * count;
    } else if (local == 12 || local == 28) {
        count = 1;
    } else if (local == 13 || local == 29) {
        count = 2;
    } else if (local == 14 || local == 30) {
        count = 4;
    } else if (local == 15 || local == 31) {
        count = 3;
    } else if (local == 8 || local == 9 || local == 24) {
        count = 1;
        size = 1;
    } else if (local == 10 || local == 11 || local == 25 || local == 26) {
        count = 1;
        size = 2;
    } else if (local >= 48 && local <= 64) {
        count = 1;
        size = 4;
    } else if (local >= 80 && local <= 96) {
        count = 2;
        size = 8;
    }
    if (size == 0 && count != 0) {
        size = 4 * count;
    }
    u64 control = hex;
    if (count != 0) {
        // Overwrites the soffset byte, already held in src[3], with count in bits 56..58 and size
        // in bits 59..63. The 12-bit offset that ParseCopyShader reads stays intact.
        control = ReplaceBits(control, 56, 3, count);
        control = ReplaceBits(control, 59, 5, size);
    }
    inst.control = control;
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionMTBUF(u64 hex) {
    auto& inst = *m_inst;
    const u32 local = Bits(hex, 16, 3);
    inst.opcode = static_cast<Opcode>(local + 1988);
    SetVector(inst.src[0], Bits(hex, 32, 8));
    SetVector(inst.src[1], Bits(hex, 40, 8));
    inst.src[2].field = OperandField::ScalarGPR;
    inst.src[2].code = Bits(hex, 48, 5);
    SetScalar(inst.src[3], Bits(hex, 56, 8));
    // Only the count is packed, as (local & 3) + 1 in bits 56..58, so local 5 gives 2; the size
    // bits keep the raw soffset bits.
    inst.control = ReplaceBits(hex, 56, 3, (local & 3) + 1);
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionMIMG(u64 hex) {
    auto& inst = *m_inst;
    inst.opcode = static_cast<Opcode>(Bits(hex, 18, 7) + 1996);
    SetVector(inst.src[0], Bits(hex, 32, 8));
    inst.src[2].field = OperandField::ScalarGPR;
    inst.src[2].code = Bits(hex, 48, 5);
    inst.src[3].field = OperandField::ScalarGPR;
    inst.src[3].code = Bits(hex, 53, 5);
    SetVector(inst.dst[0], Bits(hex, 40, 8));
    // Bits 26..57, whose register fields are already in the operands, are dropped. The modifier
    // mask from getMimgModifier goes at bit 26, so mask 0xE0 sets bits 31..33.
    const u64 kept = hex & ((u64{1} << 26) - 1);
    const u64 high = hex & (u64{0x3F} << 58);
    inst.control = kept | high | (u64{getMimgModifier(inst.opcode)} << 26);
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionDS(u64 hex) {
    auto& inst = *m_inst;
    const u32 local = Bits(hex, 18, 8);
    inst.opcode = static_cast<Opcode>(local + 1618);
    SetVector(inst.src[0], Bits(hex, 32, 8));
    SetVector(inst.src[1], Bits(hex, 40, 8));
    SetVector(inst.src[2], Bits(hex, 48, 8));
    SetVector(inst.dst[0], Bits(hex, 56, 8));
    inst.dst_count = 1;

    // DS rows are indexed by the local opcode, because the flat opcode minus base 1618 equals it.
    const ScalarType src_type = FormatRow(*m_row, local).src_type;
    u64 flags = 0;
    // These flags replace the opcode bits 18..25 in control. For example, DS_READ2_B32 whose
    // format row has source type Uint32 gets bits 0 and 6, which is 0x41.
    switch (inst.opcode) {
    case Opcode::DS_WRITE2_B32:
    case Opcode::DS_WRXCHG2_RTN_B32:
    case Opcode::DS_READ2_B32:
    case Opcode::DS_WRITE2_B64:
    case Opcode::DS_WRXCHG2_RTN_B64:
    case Opcode::DS_READ2_B64:
        flags |= 1u << 0;
        break;
    default:
        break;
    }
    if (src_type == ScalarType::Sint32) {
        flags |= 1u << 1;
    }
    if (local >= 128 && local <= 211) {
        flags |= 1u << 2;
    }
    switch (inst.opcode) {
    case Opcode::DS_WRITE2ST64_B32:
    case Opcode::DS_WRXCHG2ST64_RTN_B32:
    case Opcode::DS_READ2ST64_B32:
    case Opcode::DS_WRITE2ST64_B64:
    case Opcode::DS_WRXCHG2ST64_RTN_B64:
    case Opcode::DS_READ2ST64_B64:
        flags |= 1u << 3;
        break;
    default:
        break;
    }
    if (inst.opcode == Opcode::DS_WRITE_B8 || inst.opcode == Opcode::DS_READ_I8 ||
        inst.opcode == Opcode::DS_READ_U8) {
        flags |= 1u << 4;
    } else if (inst.opcode == Opcode::DS_WRITE_B16 || inst.opcode == Opcode::DS_READ_I16 ||
               inst.opcode == Opcode::DS_READ_U16) {
        flags |= 1u << 5;
    } else if (src_type == ScalarType::Uint32 || src_type == ScalarType::Sint32) {
        flags |= 1u << 6;
    } else if (src_type == ScalarType::Uint64 || src_type == ScalarType::Sint64) {
        flags |= 1u << 7;
    }
    inst.control = ReplaceBits(hex, 18, 8, flags);
}

[[gnu::always_inline]] inline void GcnDecodeContext::decodeInstructionEXP(u64 hex) {
    auto& inst = *m_inst;
    inst.opcode = Opcode::EXP;
    inst.control = hex;
    for (u32 i = 0; i < 4; ++i) {
        // The four source registers are the four bytes of the upper dword. ParseCopyShader reads
        // the enable mask (bits 0..3) and target (bits 4..9) from control.
        SetVector(inst.src[i], Bits(hex, 32 + 8 * i, 8));
    }
}

} // namespace Shader::Gcn
