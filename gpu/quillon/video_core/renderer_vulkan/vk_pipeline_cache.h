#pragma once

// The pipeline cache: turns the console GPU's register state into graphics and compute
// pipelines. It condenses the registers into keys, translates each new guest shader into SPIR-V
// permutations (one per distinct register-derived specialization), builds and keeps the
// pipelines, and builds oversized compute shaders in the background.
//
// Threads: the GPU command thread runs the lookups and is the only writer of the program map,
// the permutation lists and the pipeline maps (it reads the program map without a lock and takes
// `program_mutex` exclusively while it inserts); draw-preparation threads select pipelines on
// their own selections with `program_mutex` held shared and never compile.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_blob_store.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/vk_prep_pipeline.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_shader_recipe.h"

namespace AmdGpu {
class Liverpool;
}

namespace VtStats {
/// Prepared draws accepted with their recorded resource-table words.
extern std::atomic<u64> early_tables;
} // namespace VtStats

namespace Vulkan {

class Instance;
class Scheduler;
struct BigShaderJob;

/// Nanoseconds spent compiling modules and pipelines, and how many were compiled; the frame
/// statistics read and reset them.
extern std::atomic<u64> g_gm_compile_ns;
extern std::atomic<u32> g_gm_compiles;
/// Guest shader stages translated and compiled since the start (never reset).
extern std::atomic<u32> g_shader_compiles_total;

/// The hash that names permutation `n` of shader `h`.
[[nodiscard]] constexpr u64 PermutationHash(u64 h, u64 n) {
    return h ^ ((h << 12) + (h >> 4) + 0x9E3779B9ull + n);
}

/// Fills the vertex export slots from PA_CL_VS_OUT_CNTL; returns how many it used (0 to 3).
u32 MapOutputs(std::array<Shader::OutputMap, 3>& slots, u32 vs_out_cntl);

/// The size rule of object-motion vertex buffers: D bytes (records x 16).
[[nodiscard]] bool ClassifyMotionBuffer(u64 bytes, bool rule_g);

/// What the pipeline cache reads of the command processor: its register file, the compute
/// registers of the queue being served and the running hash of the register packets applied so
/// far (a prepared draw is used only when it was prepared at the same hash).
class GpuRegisterSource {
public:
    virtual ~GpuRegisterSource() = default;
    [[nodiscard]] virtual const AmdGpu::Regs& Registers() const = 0;
    [[nodiscard]] virtual const AmdGpu::ComputeProgram& ActiveCompute() const = 0;
    [[nodiscard]] virtual u64 RegisterHash() const = 0;
    /// The record of register groups written since the graphics lookup last took it
    /// (`RegDirty::since_lookup`), or null when the source keeps none; every lookup then
    /// reads the registers afresh.
    [[nodiscard]] virtual AmdGpu::RegDirty* WriteRecord() {
        return nullptr;
    }
};

/// One guest shader program and its compiled permutations.
class Program {
public:
    struct Module {
        vk::ShaderModule module{};
        Shader::StageSpecialization specialization;
    };

    Program(Shader::HwStage stage, Shader::SwStage l_stage, u64 hash,
            std::span<const u32> user_data, u64 code_address);

    /// Puts a stored permutation at its recorded index, growing the list with empty entries.
    void InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& specialization,
                      u64 index);

    /// Everything a stage specialization is built from, as of the last GPU-thread lookup that
    /// matched permutation `last_perm` by comparing specializations: the register facts, the
    /// user data, the flat buffer (the descriptors read through the user data), the code
    /// address, the first bindings and the stamp of the fetch-shader parse. While all of them
    /// are the same, the specialization would be the same and match `last_perm` again.
    struct LastInputs {
        bool valid = false;
        Shader::RuntimeInfo runtime_info;
        std::array<u32, Shader::NumUserDataRegs> user_data{};
        std::vector<u32> flat_buf;
        u64 pgm_base = 0;
        Shader::Backend::Bindings start{};
        u64 fetch_stamp = 0;
    };

    Shader::Info info;
    boost::container::small_vector<Module, 8> modules;
    u64 last_perm = 0;
    LastInputs last_inputs;
    /// The copy of `info` that draw-preparation threads read.
    std::unique_ptr<Shader::Info> info_copy;
};

/// The input of one stage: its 16 user-data registers, its guest code and its hash.
struct ShaderParams {
    std::span<const u32> user_data;
    std::span<const u32> code;
    u64 hash = 0;
};

/// The result of a program lookup; an empty one (null info and module) means the stage cannot
/// be used now.
struct StageProgram {
    const Shader::Info* info = nullptr;
    vk::ShaderModule module{};
    const Shader::Gcn::FetchShaderData* fetch_shader = nullptr;
    u64 perm_hash = 0;
};

/// The graphics map's key hash: XXH3-64 of all 352 bytes.
struct GraphicsKeyHash {
    std::size_t operator()(const GraphicsPipelineKey& key) const;
};
struct GraphicsKeyEqual {
    bool operator()(const GraphicsPipelineKey& a, const GraphicsPipelineKey& b) const;
};
struct IdentityHash {
    std::size_t operator()(u64 value) const {
        return static_cast<std::size_t>(value);
    }
};

class PipelineCache final : public PrepPipelineSource {
public:
    /// Largest SPIR-V module handed to the driver, in words (4 MiB).
    static constexpr u64 DefaultSpirvWordLimit = 1'048'576;
    /// The built-in oversized shader.
    static constexpr u64 BuiltinOversizedHash = 0x725A5BFF798E6C30ull;

    struct Options {
        /// Extensions and features of the device left unused (PipelineCaps::Hide bits).
        u32 hidden_caps = 0;
        /// Largest SPIR-V module in words; larger ones are oversized.
        u64 spirv_word_limit = DefaultSpirvWordLimit;
        /// The blob store (the process-wide one when null).
        Storage::DataBase* store = nullptr;
        /// Whether the disk cache is used at all (it also needs VT_PIPELINE_CACHE on).
        bool disk_cache = true;
        /// Changes the device profile after it is filled (tests of other drivers' profiles).
        std::function<void(Shader::Profile&)> adjust_profile;
    };

    /// The cache of the command processor's register state.
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  u32 buffer_page_bits);
    /// The cache of any register source.
    PipelineCache(const Instance& instance, Scheduler& scheduler, GpuRegisterSource& source,
                  u32 buffer_page_bits, const Options& options);
    ~PipelineCache() override;

    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // ---- Lookups (GPU command thread) ----

    /// The pipeline of the current register state, or null when the draw must be skipped.
    GraphicsPipeline* GetGraphicsPipeline(const DrawIndirectParams& params,
                                          const PreparedDraw* prepared);
    /// The pipeline of the active compute queue's shader, or null when the dispatch is skipped.
    ComputePipeline* GetComputePipeline();

    /// The prepared draw whose pipeline the last graphics lookup returned, or null.
    [[nodiscard]] const PreparedDraw* LastPreparedDraw() const {
        return last_prepared_draw;
    }

    // ---- Draw preparation (its own threads, own selections) ----

    /// Builds the key of a draw on a draw-preparation thread; false when the draw cannot be
    /// prepared (a hull stage, a rejected draw, or a program or permutation not compiled yet).
    bool PrepareGraphicsPipeline(PipelineSelection& selection) override;

    // ---- Steps of the lookups ----

    bool RefreshGraphicsKey(PipelineSelection& selection);
    bool RefreshGraphicsStages(PipelineSelection& selection);
    bool RefreshComputeKey();
    GraphicsPipeline* TryPreparedPipeline(const PreparedDraw& prepared);
    const Shader::RuntimeInfo& BuildRuntimeInfo(PipelineSelection& selection, Shader::HwStage stage,
                                                Shader::SwStage logical_stage);
    /// Uses permutation `n` of a program on the GPU thread: becomes its last one, advances the
    /// bindings past it.
    StageProgram FoundPermutation(Program& program, u64 hash, std::size_t n,
                                  Shader::Backend::Bindings& bindings);
    StageProgram GetProgram(PipelineSelection& selection, Shader::HwStage stage,
                            Shader::SwStage logical_stage, const ShaderParams& params,
                            Shader::Backend::Bindings& bindings);
    vk::ShaderModule CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code, u64 perm_index,
                                   Shader::Backend::Bindings& bindings);

    // ---- Shaders ----

    static std::string GetShaderName(Shader::HwStage stage, u64 hash,
                                     std::optional<u64> permutation = std::nullopt);
    /// Replaces a module in every permutation that holds it and drops the pipelines built from
    /// it (through the scheduler's deferred operations). Takes `program_mutex` exclusively.
    std::optional<vk::ShaderModule> ReplaceShader(vk::ShaderModule old_module,
                                                  std::span<const u32> spirv);

    /// Requests the background build of one compute permutation (oversized shaders).
    void StartBigShader(const Shader::Info& info, const Shader::RuntimeInfo& runtime_info,
                        std::span<const u32> code_or_spirv, vk::ShaderModule module, u64 perm_hash);
    /// The compute lookup's answer for a pending module: null until its pipeline is ready.
    ComputePipeline* ServiceBigShader();

    // ---- State read by the pipelines, the warm-up and the tests ----

    [[nodiscard]] const Shader::Profile& GetProfile() const {
        return profile;
    }
    [[nodiscard]] const PipelineCaps& GetCaps() const {
        return caps;
    }
    /// Replaces the device facts the key refresh reads (key tests of devices with extensions
    /// this one lacks; no pipeline may be built afterwards).
    void SetCapsForTesting(const PipelineCaps& fake) {
        caps = fake;
        last_draw.valid = false;
    }
    /// Graphics lookups that reused the previous lookup's pipeline without reading the
    /// registers again.
    [[nodiscard]] u64 ReusedLookups() const {
        return reused_lookups;
    }
    [[nodiscard]] DescriptorHeap& GetDescriptorHeap() {
        return desc_heap;
    }
    [[nodiscard]] vk::PipelineCache GetVkPipelineCache() const {
        return pipeline_cache;
    }
    [[nodiscard]] PipelineSelection& GetSelection() {
        return selection;
    }
    [[nodiscard]] ComputePipelineKey GetComputeKey() const {
        return compute_key;
    }
    [[nodiscard]] u64 PipelinesCompiled() const {
        return pipelines_compiled;
    }
    [[nodiscard]] const Program* FindProgram(u64 hash) const;
    [[nodiscard]] std::size_t NumGraphicsPipelines() const {
        return graphics_pipelines.size();
    }
    [[nodiscard]] std::size_t NumComputePipelines() const {
        return compute_pipelines.size();
    }
    [[nodiscard]] bool IsPending(vk::ShaderModule module) const {
        return pending_modules.contains(static_cast<VkShaderModule>(module));
    }
    [[nodiscard]] bool IsLarge(u64 perm_hash) const {
        return large_hashes.contains(perm_hash);
    }
    [[nodiscard]] bool HasBigJob(u64 perm_hash) const {
        return big_jobs.contains(perm_hash);
    }
    /// The state of the background build of a permutation (BigShaderJob::State), if any.
    [[nodiscard]] std::optional<u32> BigJobState(u64 perm_hash) const;
    [[nodiscard]] std::shared_mutex& ProgramMutex() {
        return program_mutex;
    }
    [[nodiscard]] u64 RecipeHash() const {
        return recipe_hash;
    }
    /// What the last recipe prebuild did.
    [[nodiscard]] const RecipeCounters& LastRecipe() const {
        return recipe_counters;
    }
    /// Closes the blob store (its queued writes are carried out first).
    void Sync() {
        store.Close();
    }

    /// The 35-word module of a compute shader that does nothing.
    static std::span<const u32> PlaceholderSpirv();

private:
    using ModuleUser = std::variant<ComputePipelineKey, GraphicsPipelineKey>;

    void FillProfile(u32 buffer_page_bits);
    /// Stops the background builds: cancels every job, joins the threads that are not inside
    /// the driver and leaves those that are running to the process exit.
    void ShutdownBigShaders();
    /// Joins a job's thread and forgets the job.
    void RetireBigJob(u64 perm_hash);
    /// Destroys the module a job created, unless a permutation holds it.
    void ReleaseJobModule(BigShaderJob& job);
    /// Looks up one stage's program; no value when the stage is not enabled or has no code.
    std::optional<StageProgram> LookupStage(PipelineSelection& selection, Shader::HwStage stage,
                                            Shader::SwStage logical_stage,
                                            Shader::Backend::Bindings& bindings);
    /// Takes the register write record: brings the copy of the lookup's register groups up to
    /// date; true when one of them changed (always without a record).
    bool TakeRegisterChanges();
    /// Notes the pipeline the lookup just returned, when a later draw may reuse it.
    void NoteLastDraw(const DrawIndirectParams& params, GraphicsPipeline* pipeline);
    /// Whether the last draw's pipeline serves this draw too, whose registers are those of the
    /// last draw: checks what guest memory feeds each stage (code, descriptors, fetch shader).
    bool LastDrawStillHolds(const DrawIndirectParams& params);
    void NoteModuleUser(vk::ShaderModule module, ModuleUser user);
    void RecordStats(u64 start_ns);
    const AmdGpu::ComputeProgram& Compute() const {
        return liverpool->ActiveCompute();
    }

    // ---- Disk cache ----

    /// Opens the store, checks the device profile, runs the recipe prebuild and rebuilds every
    /// stored pipeline (nothing when VT_PIPELINE_CACHE is off).
    void WarmUp();
    void LoadCachedPipelines(std::chrono::steady_clock::time_point start);
    /// Rebuild one stored pipeline; false when it is stale.
    bool LoadComputePipeline(const PipelineKeyRecord& record);
    bool LoadGraphicsPipeline(const PipelineKeyRecord& record);
    /// Loads one stage's program and permutation from its records into selection slot `slot`;
    /// false when a record is missing, stale or refused (bad files are removed).
    bool LoadPipelineStage(std::string_view meta_name, u32 slot, Shader::SwStage logical_stage);
    /// Translates the recipe's shaders for this device and stores them (see the recipe file).
    void PrebuildFromRecipe();
    /// Empties the programs, pipelines and module sets (after the recipe prebuild).
    void ClearInMemoryState();
    void ClearSelectionStages();

    void RegisterShaderMeta(const Shader::Info& info, const Shader::Gcn::FetchShaderData* fetch,
                            const Shader::StageSpecialization& specialization, u64 perm_hash,
                            u64 perm_index);
    void RegisterShaderBinary(std::span<const u32> spirv, u64 shader_hash, u64 perm_index);
    void RegisterPipelineData(ComputePipelineKey key, u64,
                              const ComputePipeline::SerializationSupport& support);
    void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                              const GraphicsPipeline::SerializationSupport& support);

    const Instance& instance;
    Scheduler& scheduler;
    Storage::DataBase& store;
    std::unique_ptr<GpuRegisterSource> owned_source;
    GpuRegisterSource* liverpool;
    bool disk_cache;
    PipelineCaps caps;
    u64 spirv_word_limit;
    DescriptorHeap desc_heap;
    vk::PipelineCache pipeline_cache{};
    Shader::Profile profile{};
    Shader::Pools pools;
    tsl::robin_map<u64, std::unique_ptr<Program>, IdentityHash> programs;
    std::shared_mutex program_mutex;
    const PreparedDraw* last_prepared_draw = nullptr;
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>, IdentityHash>
        compute_pipelines;
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsKeyHash,
                   GraphicsKeyEqual>
        graphics_pipelines;
    PipelineSelection selection;

    /// The lookup's register groups (Reg::LookupGroupRuns, in order) as of the last graphics
    /// lookup that took the write record.
    std::array<std::array<u32, 32>, AmdGpu::Reg::NumLookupGroups> lookup_regs{};
    bool lookup_regs_valid = false;
    /// The last graphics lookup's result and what guest memory gave its stages; while the
    /// registers stay the same and these still hold, a draw reuses the pipeline.
    struct LastDrawStage {
        Program* program = nullptr;
        u64 code_address = 0;
        u64 perm = 0;
        vk::ShaderModule module{};
        u64 fetch_stamp = 0;
        std::vector<u32> flat_buf;
    };
    struct LastDraw {
        bool valid = false;
        GraphicsPipeline* pipeline = nullptr;
        DrawIndirectParams params{};
        bool motion_positions = false;
        u32 num_stages = 0;
        std::array<LastDrawStage, 2> stages;
    };
    LastDraw last_draw;
    u64 reused_lookups = 0;

    ComputePipelineKey compute_key = 0;
    u64 pipelines_compiled = 0;
    std::unordered_set<VkShaderModule> pending_modules;
    std::unordered_map<u64, std::shared_ptr<BigShaderJob>> big_jobs;
    std::unordered_set<u64> large_hashes;
    std::unordered_set<u64> stale_meta_hashes;
    std::unordered_map<VkShaderModule, std::vector<ModuleUser>> module_users;
    /// The hash of the recipe the warm-up prebuilt (0 without one).
    u64 recipe_hash = 0;
    RecipeCounters recipe_counters;
};

} // namespace Vulkan
