#pragma once

// The pipeline selection as draw preparation drives it: the pipeline cache selects, without
// compiling, the graphics pipeline of a draw from a register file and fills a worker record
// with the stages' programs, their shader information and user data.

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

/// Size of the graphics pipeline key, compared and hashed as raw bytes.
constexpr u32 GraphicsPipelineKeySize = sizeof(GraphicsPipelineKey);

/// User-data positions of the base vertex and start instance of an indirect draw (0 for direct
/// draws).
struct DrawIndirectParams {
    u32 base_vertex_pos = 0;
    u32 start_instance_pos = 0;
};

/// One stage of a selected pipeline.
struct PrepStageEntry {
    const void* program = nullptr; ///< the pipeline cache's program record
    u64 shader_hash = 0;
    u32 hw_stage = 0;
    u64 base_address = 0;
    std::vector<u32> user_data; ///< the stage's flattened user-data words
};

/// Per-worker record that the pipeline cache fills in preparation mode.
struct PrepWorker {
    /// A private copy of the shader information of each program the worker met.
    std::unordered_map<const void*, std::unique_ptr<Shader::Info>> infos;
    std::array<PrepStageEntry, 6> stages;
    u32 num_stages = 0;
    bool failed = false;
};

/// The working state of one graphics pipeline selection. The pipeline cache keeps one for the
/// GPU command thread; each draw-preparation worker keeps its own, with `worker` set.
struct PipelineSelection {
    /// The register file read.
    const AmdGpu::Regs* regs = nullptr;
    /// The preparation record, null in the GPU command thread's selection.
    PrepWorker* worker = nullptr;
    /// The key being built; every byte no field sets is zero.
    GraphicsPipelineKey key{};
    /// The vertex stage's description and fetch shader (null when absent).
    const Shader::Info* vs_info = nullptr;
    const Shader::Gcn::FetchShaderData* fetch_shader = nullptr;

    /// Per logical stage: run-time facts, descriptions and shader modules.
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    std::array<const Shader::Info*, 6> infos{};
    std::array<VkShaderModule, 6> modules{};
    /// The vertex stage's fetch-shader data (`fetch_shader` points here when set).
    std::optional<Shader::Gcn::FetchShaderData> fetch_data;
    /// Set by the key refresh for the object-motion and hair-mask variants.
    bool motion_selected = false;
    bool hair_mask = false;
    DrawIndirectParams indirect_params{};

    /// Clears what a selection fills for one draw.
    void ResetDraw() {
        key = GraphicsPipelineKey{};
        vs_info = nullptr;
        fetch_shader = nullptr;
        infos.fill(nullptr);
        modules.fill(VK_NULL_HANDLE);
        fetch_data.reset();
    }
};

/// What draw preparation asks of the pipeline cache, which implements it.
class PrepPipelineSource {
public:
    virtual ~PrepPipelineSource() = default;
    /// Selects the draw's pipeline from `selection.regs` without compiling. False when the
    /// draw cannot be prepared (hull stage enabled, no key, a stage's program missing or not
    /// compiled, or its user data unreadable; the worker is marked failed then). On true the
    /// key, the worker's stage entries and shader information, the vertex-shader information
    /// and the optional fetch-shader data are filled in.
    virtual bool PrepareGraphicsPipeline(PipelineSelection& selection) = 0;
};

} // namespace Vulkan
