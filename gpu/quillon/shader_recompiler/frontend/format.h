#pragma once

#include <array>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

/// One row of a format table.
struct InstFormat {
    InstClass inst_class = InstClass::Undefined;
    InstCategory inst_category = InstCategory::Undefined;
    u32 src_count = 0;
    u32 dst_count = 0;
    ScalarType src_type = ScalarType::Undefined;
    ScalarType dst_type = ScalarType::Undefined;
};
static_assert(sizeof(InstFormat) == 24);

/// What the first word of an instruction says by its top nine bits: the encoding, its base
/// length in bytes (0 for an illegal word), the offset of its opcodes in the flat numbering and
/// its format table.
struct EncodingRow {
    InstEncoding encoding = InstEncoding::ILLEGAL;
    u32 length = 0;
    u32 op_offset = 0;
    u32 format_rows = 0;
    const InstFormat* formats = nullptr;
};

/// The 512 rows, indexed by bits 23 to 31 of the first word.
extern const std::array<EncodingRow, 512> kEncodingRows;

[[nodiscard]] inline const EncodingRow& EncodingRowOf(u32 word) {
    return kEncodingRows[word >> 23];
}

/// The row of a format table; an empty row past its end.
[[nodiscard]] inline InstFormat FormatRow(const EncodingRow& encoding, u32 row) {
    return row < encoding.format_rows ? encoding.formats[row] : InstFormat{};
}

/// Number of rows of an encoding's format table (0 for an encoding without one).
[[nodiscard]] u32 InstructionFormatRowCount(InstEncoding encoding);

/// The row of the encoding's format table. A row at or past the end of the table is an empty row
/// (zero types), which the decoder rejects; an encoding without a table stops the process.
[[nodiscard]] InstFormat InstructionFormat(InstEncoding encoding, u32 row);

} // namespace Shader::Gcn
