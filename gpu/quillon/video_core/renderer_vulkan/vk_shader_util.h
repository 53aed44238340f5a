#pragma once

// Shader names, dumps and patch files. A shader is named by its hardware stage's short name, its
// hash and, when known, its permutation index ("vs_0x00000000deadbeef_2"); dumps go to the
// "dumps" folder of the user's shader folder when VT_DUMP_SHADERS is on, patches are looked up
// in its "patch" folder. Files hold the raw 32-bit words in the machine's byte order.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Vulkan {

/// "fs", "vs", "gs", "es", "hs", "ls", "cs" for hardware stages 0 to 6.
[[nodiscard]] std::string_view StageName(u32 hw_stage);

/// "{stage}_{hash:#018x}" or, with a permutation, "{stage}_{hash:#018x}_{permutation}".
[[nodiscard]] std::string ShaderName(u32 hw_stage, u64 hash,
                                     std::optional<u64> permutation = std::nullopt);

/// Writes the words to "<name>.<extension>" in the dumps folder when dumping is on.
void DumpShader(std::span<const u32> code, u64 hash, u32 hw_stage, u64 perm_index,
                std::string_view extension);

/// The words of "<name>.<extension>" in the patch folder (created when missing), rounded down to
/// whole words; no value when there is no such file.
[[nodiscard]] std::optional<std::vector<u32>> GetShaderPatch(u64 hash, u32 hw_stage, u64 perm_index,
                                                             std::string_view extension);

} // namespace Vulkan
