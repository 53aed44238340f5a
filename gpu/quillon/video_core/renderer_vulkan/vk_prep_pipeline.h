#pragma once

// The pipeline selection as draw preparation drives it: the pipeline cache selects, without
// compiling, the graphics pipeline of a draw from a register file and fills a worker record
// with the stages' programs, their shader information and user data.

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/regs.h"

namespace Vulkan {

/// Size of the graphics pipeline key, compared and hashed as raw bytes.
constexpr u32 GraphicsPipelineKeySize = 352;
using GraphicsPipelineKeyBytes = std::array<u8, GraphicsPipelineKeySize>;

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

struct PipelineSelection {
    const AmdGpu::Regs* regs = nullptr;
    PrepWorker* worker = nullptr;
    GraphicsPipelineKeyBytes key{};
    const Shader::Info* vs_info = nullptr;
    const Shader::Gcn::FetchShaderData* fetch_shader = nullptr;

    /// Clears what a selection fills for one draw.
    void ResetDraw() {
        key.fill(0);
        vs_info = nullptr;
        fetch_shader = nullptr;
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
