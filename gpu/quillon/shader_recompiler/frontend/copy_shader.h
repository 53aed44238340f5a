#pragma once

#include <map>
#include <span>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader {

/// What a geometry copy shader exports: which ring offset feeds which output attribute and
/// component, and the ring layout of one vertex.
struct CopyShaderData {
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    u32 num_attrs{0};
    u32 output_vertices{0};
    u32 num_dwords{0};
};

/// Scans a copy shader from its first instruction to the end of `code`.
[[nodiscard]] CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader
