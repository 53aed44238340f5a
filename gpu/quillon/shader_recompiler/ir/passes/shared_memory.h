#pragma once

#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::Optimization {

/// Widths (IR type bits U16, U32, U64) of all shared-memory instructions.
[[nodiscard]] u32 CalculateSharedMemoryTypes(const IR::Program& program);
/// U64 when the program has a 64-bit shared atomic.
[[nodiscard]] u32 CalculateSpecialSharedAtomicTypes(const IR::Program& program);

/// Bytes of workgroup memory the wave64 emulation will add for this program (0 when it will
/// not run or has nothing to emulate).
[[nodiscard]] u32 Wave64ScratchBytes(const IR::Program& program, const RuntimeInfo& runtime_info,
                                     const Profile& profile);

void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

} // namespace Shader::Optimization
