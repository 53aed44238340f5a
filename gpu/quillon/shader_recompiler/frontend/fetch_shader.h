#pragma once

#include <optional>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

/// One attribute that a fetch shader loads.
struct VertexAttribute {
    u8 slot;            ///< index among the fetch shader's formatted loads; input Param0 + slot
    u8 first_vgpr;      ///< register receiving component 0
    u8 component_count; ///< 1 to 4
    u8 sgpr_base;       ///< first register of the pair holding the descriptor table's address
    u8 dword_offset;    ///< position of the 16-byte descriptor in the table, in dwords
    u8 index_vgpr;      ///< 0 vertex index; 1 to 3 instance-derived indices
    u8 buffer_offset;   ///< low 8 bits of the load's immediate offset
    u8 dfmt;            ///< the typed load's data format, 0 for untyped loads
    u8 nfmt;            ///< the typed load's number format, 0 for untyped loads

    /// The attribute's vertex-buffer descriptor for the current draw.
    [[nodiscard]] AmdGpu::Buffer GetSharp(const Shader::Info& info) const;

    bool operator==(const VertexAttribute&) const = default;
};
static_assert(sizeof(VertexAttribute) == 9);

/// The parse of a vertex shader's fetch shader.
struct FetchShaderData {
    u32 code_bytes{};
    std::vector<VertexAttribute> attributes;
    u8 base_vertex_sgpr{0xFF};
    u8 base_instance_sgpr{0xFF};
};

/// The parse of the shader's fetch shader; empty when the shader calls none.
[[nodiscard]] std::optional<FetchShaderData> ParseFetchShader(const Shader::Info& info);

} // namespace Shader::Gcn
