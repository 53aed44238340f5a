#pragma once

// The translation entry point: one guest shader stage's GCN code to a finished IR program.

#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

struct Info;
struct Profile;
struct RuntimeInfo;

/// Translates `code` (the whole program from its first instruction) with the caller's pools,
/// filling `info` with what the passes discover. The program refers into the pools and is valid
/// until the next translation with them. Threads may translate at once with their own pools and
/// descriptions.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile);

} // namespace Shader
