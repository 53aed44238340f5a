#pragma once

// Oversized shaders: the list of shader hashes whose SPIR-V is too large to compile on the GPU
// command thread ("shader_skip.txt" in the user folder, plus one built-in hash), and the job
// through which a background thread builds such a compute shader's pipeline.

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"

namespace Vulkan {

class ComputePipeline;

/// True when the hash is in the oversized list (loaded on first use).
[[nodiscard]] bool IsKnownOversizedShader(u64 hash);
[[nodiscard]] bool KnownOversized(u64 hash);
/// Adds the hash to the list; a new hash is appended to "shader_skip.txt".
void RememberOversized(u64 hash);
/// Forgets the list so that the next use loads "shader_skip.txt" again (tests).
void ResetOversizedListForTesting();

/// One background build of an oversized compute permutation, shared by the pipeline cache and
/// the thread that builds it.
struct BigShaderJob {
    enum State : u32 {
        Running = 0,      ///< running (or resumed)
        WantsFlatBuf = 1, ///< waiting for the GPU command thread to refresh its user data
        Finished = 2,
    };

    std::atomic<u32> state{Running};
    std::mutex mutex;
    std::condition_variable cv;
    bool translate = false;
    u64 perm_hash = 0;
    std::vector<u32> code;
    std::array<u32, Shader::NumUserDataRegs> user_data{};
    std::optional<Shader::Info> info;
    Shader::RuntimeInfo runtime_info;
    std::vector<u32> spirv;
    vk::ShaderModule module{};
    std::unique_ptr<ComputePipeline> pipeline;
    double translate_seconds = 0.0;
    double compile_seconds = 0.0;

    // What the thread builds with, copied so that it needs nothing of the cache while it runs
    // the driver.
    PipelineCaps caps;
    Shader::Profile profile;
    /// The thread, owned by the job and joined by the cache.
    std::thread thread;
    /// Set (under `mutex`) when the cache goes away; the thread then stops at its next step.
    bool cancelled = false;
    /// Set (under `mutex`) while the thread is inside the driver's pipeline compile.
    bool in_driver = false;
};

} // namespace Vulkan
