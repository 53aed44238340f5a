#pragma once

// Test kit of the SPIR-V backend: hand-built IR programs (one structured block or a syntax list
// given by the test), the lavapipe device profile, and emission with in-process validation.

#include <memory>
#include <string>
#include <vector>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Kv8Test {

/// The device facts of Mesa's lavapipe (SPIR-V 1.6, subgroup size 8, 32 KiB of shared memory,
/// 16-byte storage-buffer alignment, float atomics, shader clock, no AMD extensions, no
/// explicit workgroup layouts, no denormal or rounding controls).
[[nodiscard]] Shader::Profile LavapipeProfile();

/// A program under construction. `NewBlock` adds blocks; `Structured` sets the syntax list;
/// the default is one block followed by a return.
class IrProgram {
public:
    explicit IrProgram(Shader::SwStage sw = Shader::SwStage::Compute,
                       Shader::HwStage hw = Shader::HwStage::Compute);
    ~IrProgram();

    IrProgram(const IrProgram&) = delete;
    IrProgram& operator=(const IrProgram&) = delete;

    Shader::IR::Block* NewBlock();
    /// An emitter appending to `block` (the first block by default).
    Shader::IR::IREmitter Ir(Shader::IR::Block* block = nullptr);

    /// Adds a guest buffer record used with `types` and returns its handle.
    u32 AddBuffer(Shader::IR::Type types, bool written = true,
                  Shader::BufferType type = Shader::BufferType::Guest);

    /// Global invocation index x of a compute program with `local_size` invocations per group.
    Shader::IR::U32 GlobalIndex(Shader::IR::IREmitter& ir);

    /// Collects the shader information (unless the test filled it) and emits the module.
    std::vector<u32> Emit(bool collect_info = true);

    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime;
    Shader::Profile profile;
    Shader::Backend::Bindings bindings{};
    std::unique_ptr<Shader::IR::Program> program;
    u32 local_size{64};
};

/// Validates `words` for Vulkan 1.3; on failure returns the validator's message followed by the
/// disassembly.
[[nodiscard]] std::string ValidationFailure(const std::vector<u32>& words);

/// The module's disassembly with friendly names.
[[nodiscard]] std::string Disassemble(const std::vector<u32>& words);

} // namespace Kv8Test
