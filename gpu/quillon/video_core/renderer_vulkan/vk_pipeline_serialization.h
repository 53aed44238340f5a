#pragma once

// The pipeline cache's records: the shader meta record (one compiled permutation of a shader
// program: its specialization, description, flat buffer, walker inputs and replay entries), the
// SPIR-V record, the pipeline key record and the device profile record. Every record is stored
// sealed (its payload followed by the payload's XXH3-64); a record that fails its checksum, its
// version words or any bounds or value check is stale and never reaches the rest of the system.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_serialization.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

/// The replay section's tag, "SHRP".
inline constexpr u32 ReplayTag = 0x50524853;
/// The largest replay section accepted.
inline constexpr u32 MaxReplayEntries = 64;
/// The first word of every SPIR-V module.
inline constexpr u32 SpirvMagic = 0x07230203;

/// Blob names: "{:#018x}" of a permutation hash, "{:#018x}_{}" of a shader hash and a
/// permutation index, "c_{:#018x}" of a compute key, "g_{:#018x}" of a graphics key's hash.
std::string MetaName(u64 perm_hash);
std::string BinaryName(u64 shader_hash, u64 perm_index);
std::string ComputeKeyName(u64 key);
std::string GraphicsKeyName(u64 key_hash);

/// The sealed shader meta record; no value when the description cannot be stored (its walker
/// has no inputs to store).
std::optional<std::vector<u8>> ShaderMetaRecord(const Shader::Info& info,
                                                const Shader::Gcn::FetchShaderData* fetch,
                                                const Shader::StageSpecialization& specialization,
                                                u64 perm_hash, u64 perm_index);
/// The sealed pipeline key records.
std::vector<u8> ComputeKeyRecord(ComputePipelineKey key);
std::vector<u8> GraphicsKeyRecord(const GraphicsPipelineKey& key,
                                  const GraphicsPipeline::SerializationSupport& support,
                                  bool discard_stage);

/// The writers: queue the record in the store (nothing when it is closed).
void RegisterShaderMeta(Storage::DataBase& store, const Shader::Info& info,
                        const Shader::Gcn::FetchShaderData* fetch,
                        const Shader::StageSpecialization& specialization, u64 perm_hash,
                        u64 perm_index);
void RegisterShaderBinary(Storage::DataBase& store, std::span<const u32> spirv, u64 shader_hash,
                          u64 perm_index);
void RegisterPipelineData(Storage::DataBase& store, ComputePipelineKey key,
                          const ComputePipeline::SerializationSupport& support);
void RegisterPipelineData(Storage::DataBase& store, const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipeline::SerializationSupport& support,
                          bool discard_stage);

/// Reads a shader meta record's payload (unsealed). With `register_walker` a stored walker is
/// generated again from its inputs (the record is refused when it cannot be); without it the
/// inputs are kept and the walker entry stays null (the recipe only inspects records). False for
/// any record that cannot be used: other version words, a short record, a count past its end, a
/// value out of range, a replay section of more than 64 entries, a vertex permutation with
/// object-motion outputs.
bool LoadShaderMeta(Serialization::Archive& archive, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch,
                    Shader::StageSpecialization& specialization, u64& perm_index,
                    std::optional<std::vector<Shader::Info::ReplaySharp>>* replay,
                    bool register_walker);

/// A pipeline key record's contents after the version word.
struct PipelineKeyRecord {
    u32 kind = 0; ///< 1 compute, 0 graphics
    ComputePipelineKey compute_key = 0;
    GraphicsPipelineKey graphics_key{};
    GraphicsPipeline::SerializationSupport support;
    bool discard_stage = false;
};

/// Reads a pipeline key record's payload (unsealed) after its version word; false when it is
/// short, has an unknown kind or holds a value the pipelines cannot take.
bool ReadPipelineKeyRecord(Serialization::Archive& archive, PipelineKeyRecord& record);

/// True when every field of the key is one the pipeline constructors accept.
bool ValidateGraphicsKey(const GraphicsPipelineKey& key);

/// True for SPIR-V words that begin with the magic word.
bool LooksLikeSpirv(std::span<const u32> words);

} // namespace Vulkan
