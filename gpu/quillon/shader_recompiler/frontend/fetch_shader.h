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

/// Longest fetch shader the parse follows, in bytes. Real fetch shaders stay far below (one
/// load per attribute, at most 32 attributes); code without a return within it is refused.
inline constexpr u32 MaxFetchShaderBytes = 4096;

/// Guest address of the shader's fetch shader: the two user-data words at `sgpr_base` of the
/// current draw, as one little-endian address.
[[nodiscard]] VAddr GetFetchShaderAddress(const Shader::Info& info, u32 sgpr_base);

/// The parse of the shader's fetch shader; empty when the shader calls none, and when its code
/// cannot be read or has no return within MaxFetchShaderBytes (an Error line says which).
/// Guest memory is read only through the shader records' guest memory reader. Each thread keeps
/// a cache of parses by address, checked against the current code words at every hit.
[[nodiscard]] std::optional<FetchShaderData> ParseFetchShader(const Shader::Info& info);

/// What FetchShaderParseStamp gives for a shader that calls no fetch shader.
inline constexpr u64 NoFetchShaderStamp = ~0ull;

/// The stamp of the parse ParseFetchShader would give now on this thread: a number unique to
/// one cached parse whose code words guest memory still holds (each new parse gets a new one),
/// NoFetchShaderStamp when the shader calls no fetch shader, and 0 when no cached parse vouches
/// for the current code (none cached, code changed, replay, cache bypassed).
[[nodiscard]] u64 FetchShaderParseStamp(const Shader::Info& info);

/// Source of the process-wide mask of disabled optimizations; its bit 1 makes every parse
/// decode anew. Without a source the cache is used.
using OptimizationMaskReader = u64 (*)();
void SetOptimizationMaskReader(OptimizationMaskReader reader);
/// The mask through the installed source; empty without one.
[[nodiscard]] std::optional<u64> ReadOptimizationMask();

} // namespace Shader::Gcn
