/*
 * Maps guest shader programs and register state to Vulkan pipelines. Each shader hash owns a
 * Program that lists its permutations, each a module plus a specialization. GetProgram finds or
 * compiles the permutation that matches the current user data, runtime info and bindings; the GPU
 * command thread is the only writer, and prepare workers only read, under a shared lock. Graphics
 * lookups find the selection's key in graphics_pipelines, and a last-draw shortcut skips the whole
 * lookup when no lookup register changed and the stages' guest-memory inputs still match. The
 * cache owns the modules and destroys each once at shutdown; ReplaceShader swaps a module and
 * retires the pipelines built from it once the GPU passes the current tick.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "extras/vt_passes.h"
#include "gpu/shim/settings/vt_settings.h"
#include "runtime/fault/fault.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/amdgpu/shader_binary_info.h"
#include "video_core/renderer_vulkan/vk_big_shader.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_layout_util.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace VtStats {
std::atomic<u64> early_tables{0};
} // namespace VtStats

namespace Vulkan {

// Running totals of compile time and compile counts. RecordStats adds to them after each pipeline
// or module compile, with relaxed ordering since they are only statistics.
std::atomic<u64> g_gm_compile_ns{0};
std::atomic<u32> g_gm_compiles{0};
std::atomic<u32> g_shader_compiles_total{0};

namespace {

/// The shader whose depth of field follows the menu's strength setting.
constexpr u64 DofShaderHash = 0x985DA567BF9C1768ull;
/// Driver identifiers: NVIDIA's proprietary driver, and one newer than these headers know.
constexpr u32 DriverIdNvidia = 4;
constexpr u32 DriverId28 = 28;

// Uses the steady clock, so the difference of two readings is never negative.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

/// The registers the lookup ignores in each of its register groups, in the order of the runs.
constexpr std::array<u32, AmdGpu::Reg::NumLookupGroups> LookupIgnoredBitsBySlot = [] {
    // Slots number the groups of all runs one after another, the same numbering
    // TakeRegisterChanges uses for lookup_regs: runs of 3 and 2 groups give slots 0–2 and 3–4.
    std::array<u32, AmdGpu::Reg::NumLookupGroups> bits{};
    u32 slot = 0;
    for (const AmdGpu::Reg::GroupRun& run : AmdGpu::Reg::LookupGroupRuns) {
        for (u32 g = run.first_group; g < run.first_group + run.num_groups; ++g) {
            bits[slot++] = AmdGpu::Reg::LookupIgnoredBits(g);
        }
    }
    return bits;
}();

/// Reads the command processor's state.
class LiverpoolSource final : public GpuRegisterSource {
public:
    // Lets the cache read the live registers and consume the command processor's dirty record.
    // WriteRecord never returns null here, so TakeRegisterChanges always uses the record.
    explicit LiverpoolSource(AmdGpu::Liverpool& liverpool_) : liverpool{liverpool_} {}
    const AmdGpu::Regs& Registers() const override {
        return liverpool.regs;
    }
    const AmdGpu::ComputeProgram& ActiveCompute() const override {
        return liverpool.CurrentComputeProgram();
    }
    u64 RegisterHash() const override {
        return liverpool.reg_hash;
    }
    AmdGpu::RegDirty* WriteRecord() override {
        return &liverpool.reg_dirty;
    }

private:
    AmdGpu::Liverpool& liverpool;
};

/// Refreshes a description's flat buffer with guest memory faults recovered: a fault inside
/// the resource-table walker returns here and the refresh reports failure. Nothing between the
/// fault and this frame has a destructor, and no lock is taken inside; the flat buffer's storage
/// was reserved before, so the refresh does not allocate.
[[gnu::noinline]] bool GuardedRefreshFlatBuf(Shader::Info& info) {
    // vt_setjmp returns non-zero when a fault jumps back here. Recovery is cleared on both paths,
    // so a later fault is not sent to a frame that has returned.
    VtJmpBuf jump;
    if (vt_setjmp(&jump) != 0) {
        runtime_fault_set_recovery(nullptr);
        return false;
    }
    runtime_fault_set_recovery(&jump);
    info.RefreshFlatBuf();
    runtime_fault_set_recovery(nullptr);
    return true;
}

/// A replaced module and the pipelines built from it, released together.
struct RetiredShader {
    vk::Device device{};
    vk::ShaderModule module{};
    std::vector<std::unique_ptr<Pipeline>> pipelines;

    RetiredShader() = default;
    RetiredShader(const RetiredShader&) = delete;
    RetiredShader& operator=(const RetiredShader&) = delete;
    // Pipelines are released first because they were built from the module destroyed after them.
    ~RetiredShader() {
        pipelines.clear();
        if (module) {
            device.destroyShaderModule(module);
        }
    }
};

/// Advances the binding counters by a stored permutation's resources, as its compilation did.
void AdvanceBindings(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    // Example: 2 buffers, 1 sampler, one image needing one binding and ud_mask 0b1011 advance
    // buffer by 2, unified by 4 and user_data by 3.
    const u32 num_buffers = static_cast<u32>(info.buffers.size());
    bindings.buffer += num_buffers;
    u32 unified = num_buffers + static_cast<u32>(info.samplers.size());
    for (const Shader::ImageResource& image : info.images) {
        unified += ImageBindingCount(image, info);
    }
    bindings.unified += unified;
    bindings.user_data += static_cast<u32>(std::popcount(info.ud_mask));
}

} // namespace

// ---- Program -----------------------------------------------------------------------------------

Program::Program(Shader::HwStage stage, Shader::SwStage l_stage, u64 hash,
                 std::span<const u32> user_data, u64 code_address)
    : info{stage, l_stage, hash, user_data, code_address} {}

void Program::InsertPermut(vk::ShaderModule module, Shader::StageSpecialization&& specialization,
                           u64 index) {
    // Grows the list to reach the index; any gap is filled with default entries whose modules are
    // null.
    if (modules.size() < index + 1) {
        modules.resize(index + 1);
    }
    modules[index].module = module;
    modules[index].specialization = std::move(specialization);
    // A new permutation makes the cached last match stale.
    last_inputs.valid = false;
}

// ---- Map hashing -------------------------------------------------------------------------------

std::size_t GraphicsKeyHash::operator()(const GraphicsPipelineKey& key) const {
    // Hashing and comparison both use the raw bytes of the whole key, padding included, so keys
    // must be fully zero-initialised before their fields are set, or equal keys will not match.
    return static_cast<std::size_t>(XXH3_64bits(&key, sizeof(key)));
}

bool GraphicsKeyEqual::operator()(const GraphicsPipelineKey& a,
                                  const GraphicsPipelineKey& b) const {
    return std::memcmp(&a, &b, sizeof(GraphicsPipelineKey)) == 0;
}

// ---- Construction ------------------------------------------------------------------------------

PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, u32 buffer_page_bits)
    : PipelineCache{instance_, scheduler_, *new LiverpoolSource{*liverpool_}, buffer_page_bits,
                    Options{}} {
    // The delegated constructor took the adapter by reference; own it from here on.
    owned_source.reset(liverpool);
}

// Options can substitute the register source, the store and the disk cache, hide capabilities and
// adjust the profile; the store falls back to the database instance.
PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             GpuRegisterSource& source, u32 buffer_page_bits,
                             const Options& options)
    : instance{instance_}, scheduler{scheduler_}, store{options.store != nullptr
                                                            ? *options.store
                                                            : Storage::DataBase::Instance()},
      liverpool{&source}, disk_cache{options.disk_cache},
      caps{PipelineCaps::FromInstance(instance_).Without(options.hidden_caps)},
      spirv_word_limit{options.spirv_word_limit}, desc_heap{instance_,
                                                            scheduler_.GetMasterSemaphore(),
                                                            DescriptorHeapSizes, 1024} {
    // A low load factor trades memory for shorter probe chains in the three lookup maps.
    programs.max_load_factor(0.5f);
    compute_pipelines.max_load_factor(0.5f);
    graphics_pipelines.max_load_factor(0.5f);
    selection.regs = &liverpool->Registers();
    FillProfile(buffer_page_bits);
    // The hook runs after the device-derived profile is filled, so it can override any field.
    if (options.adjust_profile) {
        options.adjust_profile(profile);
    }

    WarmUp();

    auto [result, cache] = instance.GetDevice().createPipelineCache({});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               ResultName(result));
    pipeline_cache = cache;
}

PipelineCache::~PipelineCache() {
    const vk::Device device = instance.GetDevice();
    // Teardown order: module users and pending state go first, then pipelines, then the modules
    // they were built from, then the driver cache.
    module_users.clear();
    stale_meta_hashes.clear();
    large_hashes.clear();
    ShutdownBigShaders();
    pending_modules.clear();
    selection.fetch_data.reset();
    graphics_pipelines.clear();
    compute_pipelines.clear();
    // Every permutation's module belongs to the cache (a pending one too); each is destroyed
    // once.
    std::unordered_set<VkShaderModule> destroyed;
    for (auto& [hash, program] : programs) {
        for (const Program::Module& module : program->modules) {
            if (module.module && destroyed.insert(module.module).second) {
                device.destroyShaderModule(module.module);
            }
        }
    }
    programs.clear();
    if (pipeline_cache) {
        device.destroyPipelineCache(pipeline_cache);
    }
}

void PipelineCache::FillProfile(u32 buffer_page_bits) {
    const DeviceExtensionFlags& flags = instance.GetExtensionFlags();
    const vk::PhysicalDeviceLimits& limits = instance.GetLimits();
    const vk::PhysicalDeviceFeatures& core = instance.GetCoreFeatures();
    const auto& vk11 = instance.GetVulkan11Properties();
    const auto& vk12 = instance.GetVulkan12Properties();
    const auto& vk12_features = instance.GetVulkan12Features();
    const u32 driver = instance.GetDriverID();
    const bool barycentrics = flags.has_khr_fragment_shader_barycentric;

    Shader::Profile& p = profile;
    p = Shader::Profile{};
    p.viewport_width_limit = limits.maxViewportDimensions[0];
    p.viewport_height_limit = limits.maxViewportDimensions[1];
    p.shared_memory_limit = limits.maxComputeSharedMemorySize;
    p.spirv_version = 0x10600;
    p.subgroup_size = vk11.subgroupSize;
    p.buffer_page_bits = buffer_page_bits;
    p.has_int8 = vk12_features.shaderInt8;
    p.has_int16 = core.shaderInt16;
    p.has_int64 = core.shaderInt64;
    p.has_float16 = vk12_features.shaderFloat16;
    p.has_float64 = core.shaderFloat64;
    p.denorm_independent =
        vk12.denormBehaviorIndependence != vk::ShaderFloatControlsIndependence::eNone;
    p.rounding_independent =
        vk12.roundingModeIndependence != vk::ShaderFloatControlsIndependence::eNone;
    p.denorm_preserve_16 = vk12.shaderDenormPreserveFloat16;
    p.denorm_flush_16 = vk12.shaderDenormFlushToZeroFloat16;
    p.rtz_16 = vk12.shaderRoundingModeRTZFloat16;
    p.denorm_preserve_32 = vk12.shaderDenormPreserveFloat32;
    p.denorm_flush_32 = vk12.shaderDenormFlushToZeroFloat32;
    p.rtz_32 = vk12.shaderRoundingModeRTZFloat32;
    p.denorm_preserve_64 = vk12.shaderDenormPreserveFloat64;
    p.denorm_flush_64 = vk12.shaderDenormFlushToZeroFloat64;
    p.rtz_64 = vk12.shaderRoundingModeRTZFloat64;
    p.signed_zero_inf_nan_16 = vk12.shaderSignedZeroInfNanPreserveFloat16;
    p.signed_zero_inf_nan_32 = vk12.shaderSignedZeroInfNanPreserveFloat32;
    p.signed_zero_inf_nan_64 = vk12.shaderSignedZeroInfNanPreserveFloat64;
    p.has_image_load_store_lod = flags.has_amd_shader_image_load_store_lod;
    p.has_native_cube_math = flags.has_amd_gcn_shader;
    p.has_trinary_minmax = flags.has_amd_shader_trinary_minmax;
    p.has_buffer_float_minmax = flags.has_ext_shader_atomic_float2 &&
                                instance.GetAtomicFloat2Features().shaderBufferFloat32AtomicMinMax;
    p.has_image_float_minmax = flags.has_ext_shader_atomic_float2 &&
                               instance.GetAtomicFloat2Features().shaderImageFloat32AtomicMinMax;
    p.has_buffer_int64_atomics = vk12_features.shaderBufferInt64Atomics;
    p.has_shared_int64_atomics = vk12_features.shaderSharedInt64Atomics;
    p.has_explicit_workgroup_layout =
        flags.has_khr_workgroup_memory_explicit_layout &&
        instance.GetWorkgroupLayoutFeatures().workgroupMemoryExplicitLayout16BitAccess;
    p.has_explicit_vertex_parameter = flags.has_amd_shader_explicit_vertex_parameter;
    p.has_fragment_barycentric = barycentrics;
    p.has_shader_clock =
        flags.has_khr_shader_clock && instance.GetShaderClockFeatures().shaderSubgroupClock;
    // Manual interpolation is used only when barycentrics exist on the NVIDIA driver; by default
    // the integer fix covers that driver when barycentrics are missing.
    p.manual_interpolation = barycentrics && driver == DriverIdNvidia;
    // When VT_INTERP_INT_FIX is set it overrides the driver default: '1' turns the fix on and any
    // other value turns it off.
    if (const char* fix = std::getenv("VT_INTERP_INT_FIX"); fix != nullptr) {
        p.integer_interpolation_fix = fix[0] == '1';
    } else {
        p.integer_interpolation_fix = !barycentrics && driver == DriverIdNvidia;
    }
    p.needs_lds_barriers = driver == DriverIdNvidia || driver == DriverId28;
    // Buffer offsets are needed when storage buffers cannot be bound at an arbitrary 4-byte
    // offset, for example with a 16-byte alignment.
    p.needs_buffer_offsets = limits.minStorageBufferOffsetAlignment > 4;
    p.driver_is_28 = driver == DriverId28;
    p.driver_is_nvidia = driver == DriverIdNvidia;
    p.has_stencil_export = flags.has_ext_shader_stencil_export;
}

// Returns null for a hash never seen. Programs are held by unique_ptr, so the pointer stays valid
// across rehashing while the entry exists.
const Program* PipelineCache::FindProgram(u64 hash) const {
    const auto it = programs.find(hash);
    return it == programs.end() ? nullptr : it->second.get();
}

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash,
                                         std::optional<u64> permutation) {
    return ShaderName(static_cast<u32>(stage), hash, permutation);
}

std::span<const u32> PipelineCache::PlaceholderSpirv() {
    // A compute shader with local size 1x1x1 whose function only returns.
    static constexpr std::array<u32, 35> words{
        0x07230203, 0x00010000, 0x00000000, 0x00000005, 0x00000000, // header, bound 5
        0x00020011, 0x00000001,                                     // Capability Shader
        0x0003000E, 0x00000000, 0x00000001,                         // MemoryModel Logical GLSL450
        0x0005000F, 0x00000005, 0x00000001, 0x6E69616D, 0x00000000, // EntryPoint GLCompute "main"
        0x00060010, 0x00000001, 0x00000011, 0x00000001, 0x00000001,
        0x00000001,                                     // ExecutionMode LocalSize 1 1 1
        0x00020013, 0x00000002,                         // %2 = TypeVoid
        0x00030021, 0x00000003, 0x00000002,             // %3 = TypeFunction %2
        0x00050036, 0x00000002, 0x00000001, 0x00000000, // %1 = Function None %3
        0x00000003, 0x000200F8, 0x00000004,             // %4 = Label
        0x000100FD,                                     // Return
        0x00010038,                                     // FunctionEnd
    };
    // The array is static, so the returned span outlives every caller.
    return words;
}

void PipelineCache::RecordStats(u64 start_ns) {
    g_gm_compile_ns.fetch_add(NowNs() - start_ns, std::memory_order_relaxed);
    g_gm_compiles.fetch_add(1, std::memory_order_relaxed);
}

void PipelineCache::NoteModuleUser(vk::ShaderModule module, ModuleUser user) {
    // A null module, from a refused shader, is not tracked. The list lets ReplaceShader find the
    // pipelines to drop.
    if (module) {
        module_users[static_cast<VkShaderModule>(module)].push_back(user);
    }
}

// ---- Lookups -----------------------------------------------------------------------------------

GraphicsPipeline* PipelineCache::GetGraphicsPipeline(const DrawIndirectParams& params,
                                                     const PreparedDraw* prepared) {
    // Cleared first, so that it names a prepared draw only when the prepared path produced the
    // pipeline.
    last_prepared_draw = nullptr;
    if (prepared != nullptr) {
        if (GraphicsPipeline* pipeline = TryPreparedPipeline(*prepared)) {
            last_prepared_draw = prepared;
            return pipeline;
        }
    }
    // Registers are re-read through the source on each lookup. TakeRegisterChanges also consumes
    // the dirty bits, so it runs before the shortcut is tested.
    selection.regs = &liverpool->Registers();
    const bool registers_changed = TakeRegisterChanges();
    // Shortcut: the last pipeline is returned when no lookup register changed and every stage's
    // guest-memory inputs still match the last draw.
    if (!registers_changed && last_draw.valid && LastDrawStillHolds(params)) {
        ++reused_lookups;
        return last_draw.pipeline;
    }
    // The last draw stays invalid until NoteLastDraw records the new one; a failed key refresh
    // leaves it invalid.
    last_draw.valid = false;
    selection.indirect_params = params;
    if (!RefreshGraphicsKey(selection)) {
        return nullptr;
    }
    // try_emplace inserts a null entry first, so a pipeline is built only for a key never seen
    // before; the entry is then filled in place.
    const auto [it, inserted] = graphics_pipelines.try_emplace(selection.key, nullptr);
    if (inserted) {
        const u64 hash = XXH3_64bits(&selection.key, sizeof(selection.key));
        LOG_INFO("Render.Vulkan", "Compiling graphics pipeline {:#x}", hash);
        const u64 start = NowNs();
        std::array<vk::ShaderModule, 6> modules;
        for (std::size_t i = 0; i < modules.size(); ++i) {
            modules[i] = selection.modules[i];
        }
        GraphicsPipeline::SerializationSupport support;
        auto pipeline = std::make_unique<GraphicsPipeline>(
            instance, caps, scheduler, desc_heap, profile, selection.key, pipeline_cache,
            selection.infos, selection.runtime_infos, std::move(selection.fetch_data), modules,
            support, false);
        // Each non-null stage module records this key, so ReplaceShader can retire the pipeline.
        for (const vk::ShaderModule module : modules) {
            NoteModuleUser(module, selection.key);
        }
        it.value() = std::move(pipeline);
        RegisterPipelineData(selection.key, hash, support);
        ++pipelines_compiled;
        // The fetch data was moved into the pipeline. Resetting it and the fetch pointer leaves no
        // dangling reference for the next lookup.
        selection.fetch_data.reset();
        selection.fetch_shader = nullptr;
        RecordStats(start);
    }
    NoteLastDraw(params, it->second.get());
    return it->second.get();
}

bool PipelineCache::TakeRegisterChanges() {
    // Without a dirty record the changes cannot be known, so every lookup counts as changed.
    AmdGpu::RegDirty* record = liverpool->WriteRecord();
    if (record == nullptr) {
        return true;
    }
    const AmdGpu::Regs& r = liverpool->Registers();
    // On the first call every group in the runs is copied and reported as changed.
    bool changed = !lookup_regs_valid;
    u32 slot_base = 0;
    for (const AmdGpu::Reg::GroupRun& run : AmdGpu::Reg::LookupGroupRuns) {
        const u32 end = run.first_group + run.num_groups;
        for (u32 g = run.first_group; g < end;) {
            // The run's groups in this word of the record; all of them before the first copy.
            const u32 word = g / 64;
            const u32 lo = g % 64;
            const u32 hi = std::min<u32>(end - word * 64, 64);
            // Example: a run of groups 60–69 first takes bits 60–63 of word 0 (lo 60, hi 64). g
            // then becomes 64 and takes bits 0–5 of word 1 (lo 0, hi 6), after which g is 70 and
            // the run ends.
            const u64 in_run = (hi == 64 ? ~u64{0} : (u64{1} << hi) - 1) & (~u64{0} << lo);
            u64 bits = (lookup_regs_valid ? record->since_lookup[word] : ~u64{0}) & in_run;
            // The run's bits are cleared in the record whether or not the values differ, so the
            // next call sees only later writes.
            record->since_lookup[word] &= ~in_run;
            while (bits != 0) {
                const u32 group = word * 64 + static_cast<u32>(std::countr_zero(bits));
                bits &= bits - 1;
                const u32 slot = slot_base + group - run.first_group;
                // Each group is 32 consecutive registers, and its copy sits at the slot numbered
                // across runs.
                std::array<u32, 32>& copy = lookup_regs[slot];
                const u32* live = &r.reg_array[group * 32];
                // Once a change is known, later groups are only copied, to keep the snapshot
                // current.
                if (changed) {
                    std::memcpy(copy.data(), live, sizeof(copy));
                    continue;
                }
                if (std::memcmp(copy.data(), live, sizeof(copy)) == 0) {
                    continue;
                }
                // The draw packets' own registers may differ: compare without them.
                changed = true;
                // A scratch copy gives the ignored registers their old values, so only writes to
                // other registers count; changed becomes false again if nothing else differed.
                if (const u32 ignored = LookupIgnoredBitsBySlot[slot]; ignored != 0) {
                    std::array<u32, 32> fresh;
                    std::memcpy(fresh.data(), live, sizeof(fresh));
                    for (u32 left = ignored; left != 0; left &= left - 1) {
                        const u32 i = static_cast<u32>(std::countr_zero(left));
                        fresh[i] = copy[i];
                    }
                    changed = fresh != copy;
                }
                // The snapshot always takes the live values, ignored registers included.
                std::memcpy(copy.data(), live, sizeof(copy));
            }
            g = word * 64 + hi;
        }
        slot_base += run.num_groups;
    }
    // The record's other groups hold nothing the lookup reads: they stay as they are.
    lookup_regs_valid = true;
    return changed;
}

void PipelineCache::NoteLastDraw(const DrawIndirectParams& params, GraphicsPipeline* pipeline) {
    last_draw.valid = false;
    // Only plain vertex and pixel draws: tessellation and geometry stages read guest memory
    // that no register names (a constant buffer, the copy shader).
    if (pipeline == nullptr || !lookup_regs_valid || Shader::Info::replay != nullptr ||
        (*selection.regs)[AmdGpu::Reg::VgtShaderStagesEn] != 0) {
        return;
    }
    // Each non-null stage's program must be found and the stages must fit the fixed array;
    // otherwise nothing is recorded.
    u32 n = 0;
    for (u32 l = 0; l < selection.infos.size(); ++l) {
        const Shader::Info* info = selection.infos[l];
        if (info == nullptr) {
            continue;
        }
        const auto it = programs.find(info->pgm_hash);
        if (it == programs.end() || n == last_draw.stages.size()) {
            return;
        }
        Program& program = *it->second;
        // The stage's inputs must be those its permutation was matched with in this lookup;
        // the depth-of-field shader also follows a menu setting.
        if (&program.info != info || !program.last_inputs.valid ||
            program.last_perm >= program.modules.size() || info->pgm_hash == DofShaderHash) {
            return;
        }
        // Each stage stores its program, code address, permutation, module and a copy of the flat
        // buffer, for LastDrawStillHolds to compare.
        LastDrawStage& stage = last_draw.stages[n++];
        stage.program = &program;
        stage.code_address = program.info.pgm_base;
        stage.perm = program.last_perm;
        stage.module = program.modules[program.last_perm].module;
        stage.fetch_stamp = program.last_inputs.fetch_stamp;
        stage.flat_buf.assign(program.info.flat_buf.begin(), program.info.flat_buf.end());
    }
    last_draw.num_stages = n;
    last_draw.pipeline = pipeline;
    last_draw.params = params;
    // LastDrawStillHolds refuses the shortcut if the published positions address turns on or off
    // after this.
    last_draw.motion_positions = Shader::MotionVectors::positions_address.load() != 0;
    // A draw with no recorded stages leaves the shortcut off.
    last_draw.valid = n != 0;
}

bool PipelineCache::LastDrawStillHolds(const DrawIndirectParams& params) {
    // A different base vertex or start instance position, a replay, or a change in published
    // motion positions each forces the full lookup.
    if (params.base_vertex_pos != last_draw.params.base_vertex_pos ||
        params.start_instance_pos != last_draw.params.start_instance_pos ||
        Shader::Info::replay != nullptr ||
        (Shader::MotionVectors::positions_address.load() != 0) != last_draw.motion_positions) {
        return false;
    }
    const AmdGpu::Regs& r = *selection.regs;
    for (u32 i = 0; i < last_draw.num_stages; ++i) {
        const LastDrawStage& stage = last_draw.stages[i];
        Program& program = *stage.program;
        // The program's last match must still be the recorded permutation and module, which
        // GetProgram, InsertPermut and ReplaceShader can change.
        if (!program.last_inputs.valid || program.last_perm != stage.perm ||
            program.modules[stage.perm].module != stage.module) {
            return false;
        }
        // The code at the unchanged address may have been replaced.
        const AmdGpu::BinaryInfo binary =
            AmdGpu::SearchBinaryInfoBacked(reinterpret_cast<const u32*>(stage.code_address));
        if (binary.shader_hash != program.info.pgm_hash) {
            return false;
        }
        // The descriptors read through the user data, and the fetch shader, live in guest
        // memory: read them again as the full lookup does.
        const u32 hw = static_cast<u32>(program.info.stage);
        // These writes update program.info in place as the full lookup does, so a passing check
        // leaves the info current for the draw.
        program.info.user_data = std::span<const u32>{
            &r.reg_array[AmdGpu::Reg::ShaderPgmLo(hw) + AmdGpu::Reg::UserDataOffset],
            Shader::NumUserDataRegs};
        program.info.pgm_base = stage.code_address;
        program.info.RefreshFlatBuf();
        if (program.info.flat_buf.size() != stage.flat_buf.size() ||
            !std::equal(stage.flat_buf.begin(), stage.flat_buf.end(),
                        program.info.flat_buf.begin()) ||
            Shader::Gcn::FetchShaderParseStamp(program.info) != stage.fetch_stamp) {
            return false;
        }
    }
    last_prepared_draw = nullptr;
    return true;
}

ComputePipeline* PipelineCache::GetComputePipeline() {
    // RefreshComputeKey fills compute_key and selection.modules[0]; a null module marks a refused
    // shader.
    RefreshComputeKey();
    if (!selection.modules[0]) {
        return nullptr; // the shader was refused
    }
    // With the large-shader setting on, keys remembered as large are skipped; testing for an empty
    // set first avoids reading the setting in the common case.
    if (!large_hashes.empty() && VtSettings::Get().large_shaders.load() != 0 &&
        large_hashes.contains(compute_key)) {
        return nullptr;
    }
    // A module still in pending_modules (a placeholder, or a big shader in progress) goes to
    // ServiceBigShader instead of being built into a pipeline here.
    if (pending_modules.contains(selection.modules[0])) {
        return ServiceBigShader();
    }
    const auto [it, inserted] = compute_pipelines.try_emplace(compute_key, nullptr);
    if (inserted) {
        LOG_INFO("Render.Vulkan", "Compiling compute pipeline {:#x}", compute_key);
        const u64 start = NowNs();
        ComputePipeline::SerializationSupport support;
        // The compute key also serves as the pipeline's hash for RegisterPipelineData.
        it.value() = std::make_unique<ComputePipeline>(
            instance, caps, scheduler, desc_heap, profile, pipeline_cache, compute_key,
            *selection.infos[0], vk::ShaderModule{selection.modules[0]}, support, false);
        NoteModuleUser(selection.modules[0], compute_key);
        RegisterPipelineData(compute_key, compute_key, support);
        ++pipelines_compiled;
        RecordStats(start);
    }
    return it->second.get();
}

bool PipelineCache::PrepareGraphicsPipeline(PipelineSelection& sel) {
    if ((*sel.regs)[AmdGpu::Reg::VgtShaderStagesEn] & (1u << 2)) {
        return false;
    }
    // The key is refreshed even without a worker, but preparation succeeds only with a worker
    // whose stages all resolved.
    const bool refreshed = RefreshGraphicsKey(sel);
    sel.vs_info = sel.infos[3];
    sel.fetch_shader = sel.fetch_data ? &*sel.fetch_data : nullptr;
    return refreshed && sel.worker != nullptr && !sel.worker->failed;
}

StageProgram PipelineCache::GetProgram(PipelineSelection& sel, Shader::HwStage stage,
                                       Shader::SwStage logical_stage, const ShaderParams& params,
                                       Shader::Backend::Bindings& bindings) {
    const u64 h = params.hash;
    // The selection's facts, read in place; the depth-of-field shader gets its level in a copy
    // of its own, and the compile paths below translate from copies.
    const Shader::RuntimeInfo& built = BuildRuntimeInfo(sel, stage, logical_stage);
    std::optional<Shader::RuntimeInfo> dof_info;
    if (stage == Shader::HwStage::Fragment && h == DofShaderHash) {
        dof_info.emplace(built);
        // Example: a strength of 0.3 rounds to 3, giving level 7; a strength of 1.0 gives 0 and a
        // strength of 0.0 gives 10.
        dof_info->hw.fs_info.dof_level =
            static_cast<u8>(10 - std::lroundf(VtPasses::DofStrength() * 10.0f));
    }
    const Shader::RuntimeInfo& runtime_info = dof_info ? *dof_info : built;
    const u64 code_address = reinterpret_cast<u64>(params.code.data());

    // Prepare-worker path: it reads, under the shared lock, only the programs and permutations the
    // command thread already built, and it marks the worker failed instead of compiling.
    if (PrepWorker* worker = sel.worker) {
        std::shared_lock lock{program_mutex};
        const auto it = programs.find(h);
        if (it == programs.end() || !it->second->info_copy) {
            worker->failed = true;
            return {};
        }
        const Program& program = *it->second;
        // Each worker keeps one Info copy per program, reused by its later stages, so the shared
        // program.info is never written here.
        std::unique_ptr<Shader::Info>& copy = worker->infos[&program];
        if (!copy) {
            copy = std::make_unique<Shader::Info>(*program.info_copy);
        }
        copy->user_data = params.user_data;
        copy->pgm_base = code_address;
        // Reserve the flat buffer so that the guarded refresh does not allocate.
        copy->flat_buf.reserve(
            std::max<std::size_t>(copy->srt_info.flat_buf_size, Shader::NumUserDataRegs));
        // A guest memory fault during the refresh fails the worker instead of the process.
        if (!GuardedRefreshFlatBuf(*copy)) {
            worker->failed = true;
            return {};
        }
        Shader::StageSpecialization specialization{*copy, runtime_info, profile, bindings};
        // A linear search for an existing permutation with an identical specialization; finding
        // none means the command thread must compile it.
        std::size_t n = 0;
        for (; n < program.modules.size(); ++n) {
            if (program.modules[n].module && program.modules[n].specialization == specialization) {
                break;
            }
        }
        if (n == program.modules.size()) {
            worker->failed = true;
            return {};
        }
        // Bindings advance as if the stage had been compiled, so later stages get the same binding
        // numbers as on the command thread.
        AdvanceBindings(*copy, bindings);
        ASSERT_MSG(worker->num_stages < worker->stages.size(),
                   "More than six prepared stages in one draw");
        PrepStageEntry& entry = worker->stages[worker->num_stages++];
        entry.program = &program;
        entry.shader_hash = h;
        entry.hw_stage = static_cast<u32>(stage);
        entry.base_address = copy->pgm_base;
        entry.user_data = copy->flat_buf;
        // The permutation list may grow once the lock is released: copy what escapes it.
        const Program::Module& found = program.modules[n];
        const Shader::Gcn::FetchShaderData* fetch = nullptr;
        if (found.specialization.fetch_shader_data) {
            sel.fetch_data = *found.specialization.fetch_shader_data;
            fetch = &*sel.fetch_data;
        }
        // Returns the worker's Info copy, not the shared Info.
        return {copy.get(), found.module, fetch, PermutationHash(h, n)};
    }

    // GPU command thread: the only writer, so the map is read without a lock.
    const auto it = programs.find(h);
    // On the first sight of a hash, permutation 0 is compiled and the program is published under
    // the exclusive lock.
    if (it == programs.end()) {
        auto program =
            std::make_unique<Program>(stage, logical_stage, h, params.user_data, code_address);
        // The specialization is keyed on the bindings as they were before compilation, which
        // advances them; AdvanceBindings mirrors that for reused permutations.
        const Shader::Backend::Bindings start = bindings;
        Shader::RuntimeInfo compile_info = runtime_info;
        const vk::ShaderModule module =
            CompileModule(program->info, compile_info, params.code, 0, bindings);
        Shader::StageSpecialization specialization{program->info, compile_info, profile, start};
        RegisterShaderMeta(program->info,
                           specialization.fetch_shader_data ? &*specialization.fetch_shader_data
                                                            : nullptr,
                           specialization, PermutationHash(h, 0), 0);
        program->modules.push_back(Program::Module{module, std::move(specialization)});
        // info_copy is the Info that prepare workers copy from.
        program->info_copy = std::make_unique<Shader::Info>(program->info);
        Program* raw = program.get();
        {
            std::unique_lock lock{program_mutex};
            programs.emplace(h, std::move(program));
        }
        const Program::Module& entry = raw->modules[0];
        // A refused shader stays in the map with a null module, so later lookups match it and
        // return empty without translating again.
        if (!module) {
            return {};
        }
        return {&raw->info, module,
                entry.specialization.fetch_shader_data ? &*entry.specialization.fetch_shader_data
                                                       : nullptr,
                PermutationHash(h, 0)};
    }

    Program& program = *it->second;
    // Creates the copy that workers need; the exclusive lock keeps workers from reading it
    // half-built.
    if (!program.info_copy) {
        std::unique_lock lock{program_mutex};
        program.info_copy = std::make_unique<Shader::Info>(program.info);
    }
    program.info.user_data = params.user_data;
    program.info.pgm_base = code_address;
    // The live inputs are written into the shared Info, and the flat buffer is re-read from guest
    // memory on every call.
    program.info.RefreshFlatBuf();

    // The specialization is a function of the inputs LastInputs holds (tessellation stages also
    // read a constant buffer in guest memory, and a replay supplies its own data: neither is
    // skipped). When they are what matched `last_perm` before, so is the specialization.
    Program::LastInputs& last = program.last_inputs;
    // A replay and the tessellation stages are never skipped, and the user data length must match
    // the stored copy for the comparison below.
    const bool skippable = Shader::Info::replay == nullptr &&
                           logical_stage != Shader::SwStage::TessellationControl &&
                           logical_stage != Shader::SwStage::TessellationEval &&
                           params.user_data.size() == last.user_data.size();
    // Fast path: the code address, bindings, runtime info bytes, user data and flat buffer are the
    // same as at the last match, and the fetch-shader stamp is the same and non-zero, so the last
    // permutation is reused without building a specialization.
    if (skippable && last.valid && last.pgm_base == code_address && last.start == bindings &&
        program.last_perm < program.modules.size() &&
        std::memcmp(&last.runtime_info, &runtime_info, sizeof(runtime_info)) == 0 &&
        std::equal(last.user_data.begin(), last.user_data.end(), params.user_data.begin()) &&
        last.flat_buf == program.info.flat_buf &&
        last.fetch_stamp == Shader::Gcn::FetchShaderParseStamp(program.info) &&
        last.fetch_stamp != 0) {
        return FoundPermutation(program, h, program.last_perm, bindings);
    }
    // Any mismatch invalidates the stored inputs until a new match is recorded.
    last.valid = false;

    Shader::StageSpecialization specialization{program.info, runtime_info, profile, bindings};
    std::size_t n = program.modules.size();
    // The last permutation is tried first, then every permutation in order; n equal to the count
    // means no match.
    if (program.last_perm < program.modules.size() &&
        program.modules[program.last_perm].specialization == specialization) {
        n = program.last_perm;
    } else {
        for (std::size_t i = 0; i < program.modules.size(); ++i) {
            if (program.modules[i].specialization == specialization) {
                n = i;
                break;
            }
        }
    }
    // Inputs are remembered only after a match, and a zero fetch stamp keeps the fast path off.
    if (skippable && n < program.modules.size()) {
        last.fetch_stamp = Shader::Gcn::FetchShaderParseStamp(program.info);
        last.valid = last.fetch_stamp != 0;
        last.runtime_info = runtime_info;
        std::copy(params.user_data.begin(), params.user_data.end(), last.user_data.begin());
        last.flat_buf.assign(program.info.flat_buf.begin(), program.info.flat_buf.end());
        last.pgm_base = code_address;
        last.start = bindings;
    }
    if (n < program.modules.size()) {
        return FoundPermutation(program, h, n, bindings);
    }
    {
        // A new permutation is translated from a fresh Info, which keeps translation from touching
        // the shared Info; n equals the old count and becomes the new permutation's index.
        Shader::Info fresh{stage, logical_stage, h, params.user_data, code_address};
        Shader::RuntimeInfo compile_info = runtime_info;
        const vk::ShaderModule module =
            CompileModule(fresh, compile_info, params.code, n, bindings);
        RegisterShaderMeta(program.info,
                           specialization.fetch_shader_data ? &*specialization.fetch_shader_data
                                                            : nullptr,
                           specialization, PermutationHash(h, n), n);
        {
            // The exclusive lock is needed because prepare workers scan the modules under the
            // shared lock.
            std::unique_lock lock{program_mutex};
            program.modules.push_back(Program::Module{module, std::move(specialization)});
        }
    }
    const Program::Module& entry = program.modules[n];
    // A refused permutation is kept with a null module and returns an empty result.
    if (!entry.module) {
        return {};
    }
    return {&program.info, entry.module,
            entry.specialization.fetch_shader_data ? &*entry.specialization.fetch_shader_data
                                                   : nullptr,
            PermutationHash(h, n)};
}

StageProgram PipelineCache::FoundPermutation(Program& program, u64 h, std::size_t n,
                                             Shader::Backend::Bindings& bindings) {
    // Recording the match here feeds both the fast path in GetProgram and NoteLastDraw.
    program.last_perm = n;
    AdvanceBindings(program.info, bindings);
    // A permutation whose metadata was marked stale is registered again, only once, since erase
    // removes the mark.
    if (!stale_meta_hashes.empty() && stale_meta_hashes.erase(PermutationHash(h, n)) != 0) {
        const Program::Module& stored = program.modules[n];
        RegisterShaderMeta(program.info,
                           stored.specialization.fetch_shader_data
                               ? &*stored.specialization.fetch_shader_data
                               : nullptr,
                           stored.specialization, PermutationHash(h, n), n);
    }
    const Program::Module& entry = program.modules[n];
    if (!entry.module) {
        return {};
    }
    return {&program.info, entry.module,
            entry.specialization.fetch_shader_data ? &*entry.specialization.fetch_shader_data
                                                   : nullptr,
            PermutationHash(h, n)};
}

vk::ShaderModule PipelineCache::CompileModule(Shader::Info& info, Shader::RuntimeInfo& runtime_info,
                                              std::span<const u32> code, u64 perm_index,
                                              Shader::Backend::Bindings& bindings) {
    const u64 h = info.pgm_hash;
    const u32 hw_stage = static_cast<u32>(info.stage);
    const vk::Device device = instance.GetDevice();
    LOG_INFO("Render.Vulkan", "Compiling {} shader {:#x} {}", StageName(hw_stage), h,
             perm_index != 0 ? "(permutation)" : "");
    DumpShader(code, h, hw_stage, perm_index, "bin");
    g_shader_compiles_total.fetch_add(1, std::memory_order_relaxed);
    const u64 start = NowNs();
    const u64 perm_hash = PermutationHash(h, perm_index);

    vk::ShaderModule module{};
    // A shader already known to be oversized gets the placeholder module and is marked pending;
    // for a compute shader, big-shader handling starts from the guest code.
    if (IsKnownOversizedShader(h)) {
        module = CompileSPV(PlaceholderSpirv(), device);
        pending_modules.insert(module);
        if (info.stage == Shader::HwStage::Compute) {
            StartBigShader(info, runtime_info, code, {}, perm_hash);
        }
    } else {
        std::vector<u32> spirv;
        try {
            // The IR pools are emptied before each translation and then reused.
            pools.ReleaseContents();
            const Shader::IR::Program program =
                Shader::TranslateProgram(code, pools, info, runtime_info, profile);
            spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
        } catch (const std::exception& e) {
            LOG_ERROR("Render.Vulkan", "Shader {:#x} cannot be translated: {}", h, e.what());
            spirv.clear();
        }
        if (spirv.empty()) {
            // A refused shader has no module; its draws and dispatches are skipped.
            RecordStats(start);
            return {};
        }
        DumpShader(spirv, h, hw_stage, perm_index, "spv");
        (void)GetShaderPatch(h, hw_stage, perm_index, "spv");
        // Within the word limit the SPIR-V is compiled directly. Above it, a graphics stage gets
        // the placeholder, while a compute shader is still compiled and handed to big-shader
        // handling; both are marked pending and remembered as oversized.
        if (spirv.size() <= spirv_word_limit) {
            module = CompileSPV(spirv, device);
        } else if (info.stage != Shader::HwStage::Compute) {
            std::printf("Shader %#llx: %zu MB of SPIR-V, not compiled (its dispatches are "
                        "skipped)\n",
                        static_cast<unsigned long long>(h), spirv.size() * 4 / (1024 * 1024));
            RememberOversized(h);
            module = CompileSPV(PlaceholderSpirv(), device);
            pending_modules.insert(module);
        } else {
            std::printf("Shader %#llx: %zu MB of SPIR-V\n", static_cast<unsigned long long>(h),
                        spirv.size() * 4 / (1024 * 1024));
            RememberOversized(h);
            module = CompileSPV(spirv, device);
            StartBigShader(info, runtime_info, {}, module, perm_hash);
            pending_modules.insert(module);
        }
        RegisterShaderBinary(spirv, h, perm_index);
    }
    // The debug name is the stage, the hash in 16 hex digits and the permutation index.
    SetObjectName(device, module, "{}_{:#018x}_{}", StageName(hw_stage), h, perm_index);
    RecordStats(start);
    return module;
}

std::optional<vk::ShaderModule> PipelineCache::ReplaceShader(vk::ShaderModule old_module,
                                                             std::span<const u32> spirv) {
    std::optional<vk::ShaderModule> result;
    const vk::Device device = instance.GetDevice();
    // The exclusive lock covers the module swap and the pipeline maps against reads by workers.
    std::unique_lock lock{program_mutex};
    for (auto& [hash, program] : programs) {
        for (Program::Module& module : program->modules) {
            if (module.module == old_module) {
                // Every entry that used the old handle gets its own freshly compiled module, and
                // the result is the last one made.
                const vk::ShaderModule fresh = CompileSPV(spirv, device);
                module.module = fresh;
                result = fresh;
            }
        }
    }
    // Pipelines built from the old module may still be in flight: release them, and the old
    // module, once the GPU has passed the current tick.
    std::vector<std::unique_ptr<Pipeline>> dropped;
    const auto users = module_users.find(old_module);
    if (users != module_users.end()) {
        // Pipelines built from the old module, as NoteModuleUser recorded them, are moved out of
        // both maps.
        for (const ModuleUser& user : users->second) {
            if (const auto* key = std::get_if<ComputePipelineKey>(&user)) {
                const auto it = compute_pipelines.find(*key);
                if (it != compute_pipelines.end()) {
                    dropped.push_back(std::move(it.value()));
                    compute_pipelines.erase(it);
                }
            } else {
                const auto& gkey = std::get<GraphicsPipelineKey>(user);
                const auto it = graphics_pipelines.find(gkey);
                if (it != graphics_pipelines.end()) {
                    dropped.push_back(std::move(it.value()));
                    graphics_pipelines.erase(it);
                }
            }
        }
    }
    // The shortcut may name a pipeline that was just removed, so it is turned off.
    last_draw.valid = false;
    lock.unlock();
    // Released when the operation runs, or with it if the scheduler drops it unrun at shutdown.
    auto retired = std::make_unique<RetiredShader>();
    retired->device = device;
    // The old module is retired only if some permutation used it; otherwise only the pipelines are
    // retired.
    retired->module = result ? old_module : vk::ShaderModule{};
    retired->pipelines = std::move(dropped);
    // The deferred operation frees the retired bundle after the GPU passes the current tick.
    scheduler.DeferOperation([retired = std::move(retired)]() mutable { retired.reset(); });
    return result;
}

} // namespace Vulkan
