#pragma once

// A stand-in for the shader recompiler behind its real entry points (TranslateProgram,
// EmitSPIRV and the generated auxiliary stages), linked only into the pipeline tests until the
// translation driver and the SPIR-V backend exist. Each test shader is described by its hash:
// the resources its "translation" discovers (descriptors read from the user-data words) and
// what its module does. The emitted modules are real SPIR-V with the resources declared at the
// binding numbers the pipelines expect; the tests validate every one of them.

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"

namespace PipelineTest {

struct StubImage {
    u32 first_word = 0;   ///< user-data word of the T#'s first word (8 words)
    bool written = false; ///< a storage image
    u16 mip_mode = 0;     ///< 1: one binding per mip level
};

struct StubShader {
    /// Storage buffers whose V#s are user-data words 4i to 4i+3.
    u32 num_buffers = 0;
    /// Further storage buffers whose V#s are known at translation (inline words).
    u32 inline_buffers = 0;
    std::vector<StubImage> images;
    /// Samplers whose S#s are user-data words `sampler_word` + 4i onwards.
    u32 num_samplers = 0;
    u32 sampler_word = 12;
    u32 ud_mask = 0;
    u8 mrt_mask = 0;
    /// Resource-table walker and flat-buffer length (0: none).
    Shader::PersistentSrtInfo::Walker walker = nullptr;
    u32 flat_buf_size = 0;
    /// Pads the module with debug strings to exactly this many words (0: no padding).
    u64 pad_to_words = 0;
    /// The translation throws (a refused shader).
    bool refuse = false;
    /// Called at the start of each translation (tests block or count there).
    std::function<void()> on_translate;
    /// Called with the code and runtime information of each translation.
    std::function<void(std::span<const u32>, const Shader::RuntimeInfo&)> inspect;
    /// The translation meets an instruction it cannot translate (and says so in the info).
    bool untranslatable = false;
    /// Fragment output colour (RGBA floats), the same for every written target.
    std::array<f32, 4> color{1.0f, 0.5f, 0.25f, 1.0f};
};

/// Describes the shader with this hash (replacing an earlier description).
void SetStubShader(u64 hash, const StubShader& shader);
void ClearStubShaders();

/// Translations and emissions so far.
u32 Translations();
u32 Emissions();

/// Validates SPIR-V for Vulkan 1.3; the validator's message on error.
std::optional<std::string> ValidateSpirv(std::span<const u32> words);

/// Every module the stub emitted since the last call (for validation).
std::vector<std::vector<u32>> TakeEmittedModules();

/// Validates every module the stub emitted since the last call.
void ExpectEmittedModulesValid();

} // namespace PipelineTest
