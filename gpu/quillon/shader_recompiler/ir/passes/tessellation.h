#pragma once

#include <optional>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct RuntimeInfo;
}

namespace Shader::Optimization {

/// Where the descriptor of the tessellation constants lies, from the constant-buffer read that
/// fetches them: (pointer register, dword offset) for a descriptor in a table the pointer
/// register addresses, (TessConstsInUserData, register) for one directly in user data.
[[nodiscard]] std::optional<std::pair<u32, u32>> FindTessConstantSharp(IR::Inst* read);

/// A hull shader that only copies its one control point through: output base 0, equal input
/// and output control-point strides and one output control point. The one test every part of
/// the compiler uses for this shape.
[[nodiscard]] bool IsPassThroughHullShader(const Info& info, const RuntimeInfo& runtime_info);

/// Finds the tessellation constants, copies the words the host needs into the runtime
/// information, tags each shared-memory access with the regions its address depends on and
/// folds the constant reads.
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
/// Hull shader: shared-memory control points and patch constants become attribute and patch
/// accesses; tessellation-factor stores become tessellation levels.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
/// Domain shader: shared-memory reads become control-point attribute and patch reads.
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info);

} // namespace Shader::Optimization
