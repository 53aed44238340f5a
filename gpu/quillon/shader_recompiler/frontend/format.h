#pragma once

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

/// Number of rows of an encoding's format table (0 for an encoding without one).
[[nodiscard]] u32 InstructionFormatRowCount(InstEncoding encoding);

/// The row of the encoding's format table. A row at or past the end of the table is an empty row
/// (zero types), which the decoder rejects; an encoding without a table stops the process.
[[nodiscard]] InstFormat InstructionFormat(InstEncoding encoding, u32 row);

} // namespace Shader::Gcn
