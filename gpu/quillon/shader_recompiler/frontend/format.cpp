/*
 * Maps instruction words to their encoding, base length, flat-opcode offset and format table.
 * TableOf ties each encoding to its table from format_tables.inc. EncodingOfTopBits classifies the
 * top nine bits of a first word, and BuildEncodingRows runs it over all 512 values at compile time
 * to fill kEncodingRows, which the header indexes by word >> 23. InstructionFormat and
 * InstructionFormatRowCount look up rows by encoding through TableOf.
 */
#include "shader_recompiler/frontend/format.h"

#include <array>
#include <span>

#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Gcn {

#include "shader_recompiler/frontend/format_tables.inc"

namespace {
// ILLEGAL and any other value have no table and give an empty span.
std::span<const InstFormat> TableOf(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return InstructionFormatSOP2;
    case InstEncoding::SOPK:
        return InstructionFormatSOPK;
    case InstEncoding::SOP1:
        return InstructionFormatSOP1;
    case InstEncoding::SOPC:
        return InstructionFormatSOPC;
    case InstEncoding::SOPP:
        return InstructionFormatSOPP;
    case InstEncoding::VOPC:
        return InstructionFormatVOPC;
    case InstEncoding::VOP2:
        return InstructionFormatVOP2;
    case InstEncoding::VOP1:
        return InstructionFormatVOP1;
    case InstEncoding::VOP3:
        return InstructionFormatVOP3;
    case InstEncoding::VINTRP:
        return InstructionFormatVINTRP;
    case InstEncoding::SMRD:
        return InstructionFormatSMRD;
    case InstEncoding::DS:
        return InstructionFormatDS;
    case InstEncoding::MUBUF:
        return InstructionFormatMUBUF;
    case InstEncoding::MTBUF:
        return InstructionFormatMTBUF;
    case InstEncoding::MIMG:
        return InstructionFormatMIMG;
    case InstEncoding::EXP:
        return InstructionFormatEXP;
    case InstEncoding::VOP3P:
        return InstructionFormatVOP3P;
    default:
        return {};
    }
}
} // namespace

namespace {

// The encoding of a first word (the rules of GetInstructionEncoding, on the top nine bits).
constexpr InstEncoding EncodingOfTopBits(u32 top) {
    // Puts the nine bits back at bits 23-31 so the InstEncoding values compare directly. The masks
    // go from longest prefix to shortest. SOP1, SOPC and SOPP would otherwise match SOPK's 0xB
    // prefix and the SOP2 range, and VOPC and VOP1 lie below 0x80000000, where VOP2 would claim
    // them. For example, top 0x17D gives 0xBE800000, which is SOP1.
    const u32 w = top << 23;
    switch (w & 0xFF800000u) {
    case static_cast<u32>(InstEncoding::SOP1):
        return InstEncoding::SOP1;
    case static_cast<u32>(InstEncoding::SOPC):
        return InstEncoding::SOPC;
    case static_cast<u32>(InstEncoding::SOPP):
        return InstEncoding::SOPP;
    default:
        break;
    }
    switch (w & 0xFE000000u) {
    case 0x7C000000u:
        return InstEncoding::VOPC;
    case 0x7E000000u:
        return InstEncoding::VOP1;
    default:
        break;
    }
    switch (w & 0xFC000000u) {
    case 0xC8000000u:
        return InstEncoding::VINTRP;
    case 0xCC000000u:
        return InstEncoding::VOP3P;
    case 0xD0000000u:
        return InstEncoding::VOP3;
    case 0xD8000000u:
        return InstEncoding::DS;
    case 0xE0000000u:
        return InstEncoding::MUBUF;
    case 0xE8000000u:
        return InstEncoding::MTBUF;
    case 0xF0000000u:
        return InstEncoding::MIMG;
    case 0xF8000000u:
        return InstEncoding::EXP;
    default:
        break;
    }
    // After the six-bit checks, words whose first byte is 0xC0 to 0xC7 are SMRD.
    if ((w & 0xF8000000u) == 0xC0000000u) {
        return InstEncoding::SMRD;
    }
    if ((w & 0xF0000000u) == 0xB0000000u) {
        return InstEncoding::SOPK;
    }
    // Words left from 0x80000000 up to 0xC0000000 are SOP2, and every word below 0x80000000 is
    // VOP2.
    if (w >= 0x80000000u && w < 0xC0000000u) {
        return InstEncoding::SOP2;
    }
    if (w < 0x80000000u) {
        return InstEncoding::VOP2;
    }
    // Only words at 0xC0000000 or above that matched no prefix reach this point; for example, top
    // 0x1A8 gives 0xD4000000, which is ILLEGAL.
    return InstEncoding::ILLEGAL;
}

template <std::size_t N>
constexpr EncodingRow Row(InstEncoding encoding, u32 length, u32 offset,
                          const std::array<InstFormat, N>& table) {
    // The row count comes from the table's array size, so FormatRow's bound always fits the table
    // it reads.
    return {encoding, length, offset, static_cast<u32>(N), table.data()};
}

constexpr EncodingRow RowOf(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        // The length is 4 bytes for one-word encodings and 8 for two-word ones; the offset places
        // the encoding's opcodes in the flat numbering.
        return Row(encoding, 4, 0, InstructionFormatSOP2);
    case InstEncoding::SOPK:
        return Row(encoding, 4, 45, InstructionFormatSOPK);
    case InstEncoding::SOP1:
        return Row(encoding, 4, 67, InstructionFormatSOP1);
    case InstEncoding::SOPC:
        return Row(encoding, 4, 121, InstructionFormatSOPC);
    case InstEncoding::SOPP:
        return Row(encoding, 4, 138, InstructionFormatSOPP);
    case InstEncoding::VOPC:
        return Row(encoding, 4, 165, InstructionFormatVOPC);
    case InstEncoding::VOP2:
        return Row(encoding, 4, 413, InstructionFormatVOP2);
    case InstEncoding::VOP1:
        return Row(encoding, 4, 473, InstructionFormatVOP1);
    case InstEncoding::VOP3:
        return Row(encoding, 8, 559, InstructionFormatVOP3);
    case InstEncoding::VINTRP:
        return Row(encoding, 4, 1583, InstructionFormatVINTRP);
    case InstEncoding::SMRD:
        return Row(encoding, 4, 1586, InstructionFormatSMRD);
    case InstEncoding::DS:
        return Row(encoding, 8, 1618, InstructionFormatDS);
    case InstEncoding::MUBUF:
        return Row(encoding, 8, 1874, InstructionFormatMUBUF);
    case InstEncoding::MTBUF:
        return Row(encoding, 8, 1988, InstructionFormatMTBUF);
    case InstEncoding::MIMG:
        return Row(encoding, 8, 1996, InstructionFormatMIMG);
    case InstEncoding::EXP:
        return Row(encoding, 8, 2108, InstructionFormatEXP);
    case InstEncoding::VOP3P:
        return Row(encoding, 8, 2109, InstructionFormatVOP3P);
    default:
        // ILLEGAL gets length 0 and no table.
        return {};
    }
}

// Evaluated at compile time, so the 512 rows are constant data and need no work at startup.
constexpr std::array<EncodingRow, 512> BuildEncodingRows() {
    std::array<EncodingRow, 512> rows{};
    for (u32 top = 0; top < rows.size(); ++top) {
        rows[top] = RowOf(EncodingOfTopBits(top));
    }
    return rows;
}

} // namespace

constexpr std::array<EncodingRow, 512> kEncodingRows = BuildEncodingRows();

// Goes through TableOf rather than kEncodingRows, and gives 0 for an encoding without a table.
u32 InstructionFormatRowCount(InstEncoding encoding) {
    return static_cast<u32>(TableOf(encoding).size());
}

InstFormat InstructionFormat(InstEncoding encoding, u32 row) {
    const auto table = TableOf(encoding);
    // An encoding without a table stops the process, while a row past the end only gives an empty
    // row.
    if (table.empty()) {
        SHADER_UNREACHABLE("Unreachable code!");
    }
    if (row >= table.size()) {
        return {};
    }
    return table[row];
}

} // namespace Shader::Gcn
