#pragma once

// The SPIR-V backend's entry points used by the pipelines: guest shader emission and the
// generated auxiliary stages.

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/bindings.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
struct Profile;
namespace IR {
struct Program;
}
} // namespace Shader

namespace Shader::Backend::SPIRV {

/// Emits the module of one translated program. Binding numbers continue from `bindings`, which
/// advances by the resources declared (buffers, images with one binding per mip level in mip
/// fallback mode 1, samplers) and by the user-data registers read. Empty means nothing was
/// produced.
[[nodiscard]] std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                         const IR::Program& program, Bindings& bindings);

/// The generated tessellation stages that draw rectangle and quad lists.
enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

/// A tessellation stage of the given type passing through the fragment stage's inputs.
[[nodiscard]] std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type,
                                                      const HwFragmentRuntimeInfo& fs_info);

/// A fragment shader that discards every fragment where one of the vertex stage's clip
/// distances (export slot codes 15 to 22) is below 0.
[[nodiscard]] std::vector<u32> EmitDiscardFragmentShader(const std::array<OutputMap, 3>& outputs);

} // namespace Shader::Backend::SPIRV
