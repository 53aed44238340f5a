#include "shader_recompiler/frontend/format.h"

#include <array>
#include <span>

#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Gcn {

#include "shader_recompiler/frontend/format_tables.inc"

namespace {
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

u32 InstructionFormatRowCount(InstEncoding encoding) {
    return static_cast<u32>(TableOf(encoding).size());
}

InstFormat InstructionFormat(InstEncoding encoding, u32 row) {
    const auto table = TableOf(encoding);
    if (table.empty()) {
        SHADER_UNREACHABLE("Unreachable code!");
    }
    if (row >= table.size()) {
        return {};
    }
    return table[row];
}

} // namespace Shader::Gcn
