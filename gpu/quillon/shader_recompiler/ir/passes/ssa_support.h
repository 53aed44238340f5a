#pragma once

#include <optional>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::Optimization {

/// The register variable that a register read names, if the instruction is one.
[[nodiscard]] std::optional<IR::RegTag> ReadTag(const IR::Inst& inst);

/// The register variable that a register write names and the index of its value argument.
struct WriteInfo {
    IR::RegTag tag;
    u32 value_arg;
};
[[nodiscard]] std::optional<WriteInfo> WriteTag(const IR::Inst& inst);

/// The type of the values of a register variable (the type of its phis).
[[nodiscard]] IR::Type TagType(const IR::RegTag& tag);

/// Inserts an undefined value of `type` before `position` and returns it. Types without an
/// undefined-value opcode of their own are built from those that have one (U8, U16 and F16 by
/// narrowing an undefined U32, F64 by packing an undefined U32x2, F32 vectors by construction).
/// A type that has no such form (handles, F16 and F64 vectors) refuses the shader.
[[nodiscard]] IR::Value MakeUndef(IR::Block& block, IR::Block::iterator position, IR::Type type);

/// First instruction of a block that is not a phi.
[[nodiscard]] IR::Block::iterator FirstNonPhi(IR::Block& block);

} // namespace Shader::Optimization
