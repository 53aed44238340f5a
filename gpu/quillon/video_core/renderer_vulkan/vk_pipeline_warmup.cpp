// The disk cache's side of the pipeline cache: the record writers, the warm-up that checks the
// device profile and rebuilds every stored pipeline before the game draws, and the loading of a
// stored stage. Records that cannot be used are stale: they are counted, their files removed,
// and the pipelines are simply compiled again when the game needs them.

#include <cstdio>
#include <cstring>
#include <optional>

#include <xxhash.h>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_big_shader.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

using Storage::BlobType;

namespace {

/// A shader module the driver may refuse (stored code): null when it does.
vk::ShaderModule TryCreateModule(vk::Device device, std::span<const u32> words) {
    // In this result-returning form of vulkan-hpp, the call yields a result and a handle together.
    // Any result other than eSuccess becomes a null handle, and LoadPipelineStage treats that as a
    // binary to drop.
    auto [result, module] = device.createShaderModule(
        vk::ShaderModuleCreateInfo{.codeSize = words.size_bytes(), .pCode = words.data()});
    return result == vk::Result::eSuccess ? module : vk::ShaderModule{};
}

// Builds the profile record from the profile's raw bytes, exactly sizeof(Shader::Profile) of them,
// and then seals them. WarmUp reverses this: it unseals the record, checks the size and copies the
// bytes back into a Profile. A Profile that changes size therefore shows up as an "unexpected
// size" warning, not as a bad copy.
std::vector<u8> ProfileRecord(const Shader::Profile& profile) {
    std::vector<u8> bytes(sizeof(profile));
    std::memcpy(bytes.data(), &profile, sizeof(profile));
    return Serialization::Seal(std::move(bytes));
}

} // namespace

// ---- Writers -----------------------------------------------------------------------------------

void PipelineCache::RegisterShaderMeta(const Shader::Info& info,
                                       const Shader::Gcn::FetchShaderData* fetch,
                                       const Shader::StageSpecialization& specialization,
                                       u64 perm_hash, u64 perm_index) {
    // Each writer only passes this cache's store on to the free function of the same name, so
    // every record of a run goes through the same store that WarmUp opens.
    Vulkan::RegisterShaderMeta(store, info, fetch, specialization, perm_hash, perm_index);
}

void PipelineCache::RegisterShaderBinary(std::span<const u32> spirv, u64 shader_hash,
                                         u64 perm_index) {
    Vulkan::RegisterShaderBinary(store, spirv, shader_hash, perm_index);
}

// The unnamed key hash is not passed on for compute records. On loading, their file name is
// rebuilt from the key itself through ComputeKeyName.
void PipelineCache::RegisterPipelineData(ComputePipelineKey key, u64,
                                         const ComputePipeline::SerializationSupport& support) {
    Vulkan::RegisterPipelineData(store, key, support);
}

void PipelineCache::RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                                         const GraphicsPipeline::SerializationSupport& support) {
    // The last argument is true exactly when the support data carries discard fragment SPIR-V. On
    // loading, a record's discard_stage sets clip-distance emulation for slot 0 and forbids a
    // stored stage there.
    Vulkan::RegisterPipelineData(store, key, key_hash, support, !support.discard_fs_spirv.empty());
}

// ---- Warm-up -----------------------------------------------------------------------------------

void PipelineCache::WarmUp() {
    // With no disk cache or with the setting off, the store is never opened and nothing below
    // runs.
    if (!disk_cache || !EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return;
    }
    // The time is taken before the store opens, so the printed warm-up time also covers the
    // profile check and PrebuildFromRecipe.
    const auto start = std::chrono::steady_clock::now();
    if (!store.Open()) {
        return; // no folder: the cache stays off for this run
    }
    std::vector<u8> stored;
    // An empty result means there is no usable profile record, so this is handled as a new cache:
    // preloading is finished and the current profile is written.
    store.Load(BlobType::ShaderProfile, "profile", stored);
    if (stored.empty()) {
        store.FinishPreload();
        store.Save(BlobType::ShaderProfile, "profile", ProfileRecord(profile));
    } else {
        // The record fails in one of three ways: the seal does not check, the size differs from
        // the current Profile struct, or the contents compare unequal. For example, a Profile that
        // grew by 8 bytes logs both sizes and takes the rebuild path.
        bool compatible = Serialization::Unseal(stored);
        if (!compatible) {
            LOG_WARNING("Render", "Pipeline cache profile is damaged");
        } else if (stored.size() != sizeof(Shader::Profile)) {
            LOG_WARNING("Render", "Pipeline cache profile has unexpected size ({} != {})",
                        stored.size(), sizeof(Shader::Profile));
            compatible = false;
        } else {
            // The comparison uses Profile's operator==, not a byte compare of the record.
            Shader::Profile previous;
            std::memcpy(&previous, stored.data(), sizeof(previous));
            compatible = previous == profile;
        }
        if (!compatible) {
            LOG_WARNING("Render", "Pipeline cache isn't compatible with current system: "
                                  "rebuilding it");
            // Clearing removes every stored record, so LoadCachedPipelines then finds no old keys.
            // The profile is written again so the next run matches.
            store.Clear();
            store.FinishPreload();
            store.Save(BlobType::ShaderProfile, "profile", ProfileRecord(profile));
        }
    }
    // Both branches of the profile check reach here, and the recipe prebuild runs before the
    // stored keys are loaded.
    PrebuildFromRecipe();
    LoadCachedPipelines(start);
}

void PipelineCache::LoadCachedPipelines(std::chrono::steady_clock::time_point start) {
    // seen counts every PipelineKey blob and rebuilt counts only those that loaded. The difference
    // is the stale count reported below.
    u32 seen = 0;
    u32 rebuilt = 0;
    // Stale names are collected and removed only after the walk, so ForEachBlob does not see the
    // store change under it.
    std::vector<std::string> stale;
    store.ForEachBlob(BlobType::PipelineKey, [&](std::string_view name, std::vector<u8>&& bytes) {
        ++seen;
        PipelineKeyRecord record;
        // The checks run in order and stop at the first failure: seal, then a leading u32 equal to
        // the current PipelineKeyVersion, then a parse, then a file name equal to the one derived
        // from the key, then the build. The version can only be read after Unseal has passed.
        Serialization::Archive archive{std::move(bytes)};
        Serialization::Reader reader{archive};
        bool ok = Serialization::Unseal(archive.data) &&
                  reader.Read<u32>() == Serialization::PipelineKeyVersion() &&
                  ReadPipelineKeyRecord(archive, record);
        // The name is the key's: two records of one key cannot exist.
        ok = ok &&
             name == (record.kind == 1 ? ComputeKeyName(record.compute_key)
                                       : GraphicsKeyName(XXH3_64bits(&record.graphics_key,
                                                                     sizeof(record.graphics_key))));
        // A kind of 1 means compute; any other value is loaded as graphics.
        ok = ok && (record.kind == 1 ? LoadComputePipeline(record) : LoadGraphicsPipeline(record));
        // This runs after every record, good or bad, so stage slots filled for one key never carry
        // over into the next.
        ClearSelectionStages();
        if (ok) {
            ++rebuilt;
        } else {
            stale.emplace_back(name);
        }
    });
    // Only key records are removed here. Meta and binary files are removed inside
    // LoadPipelineStage, and only when those files are damaged themselves.
    for (const std::string& name : stale) {
        store.Remove(BlobType::PipelineKey, name);
    }
    LOG_INFO("Render", "Preloaded {} pipelines", rebuilt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The result goes to stdout as well as to the log, and is flushed so it appears at once. For
    // example, 40 of 42 loaded gives this line plus the warning below for 2 stale pipelines.
    std::printf("Pipeline warm-up: %u of %u pipelines in %.2f s (at start, before the window)\n",
                rebuilt, seen, seconds);
    std::fflush(stdout);
    if (rebuilt < seen) {
        LOG_WARNING("Render", "{} stale pipelines were found. Consider re-generating the cache",
                    seen - rebuilt);
    }
    store.FinishPreload();
}

// fetch_shader points into fetch_data, so both are cleared together. All stage slots go back to
// null, and LoadPipelineStage fills them one slot at a time.
void PipelineCache::ClearSelectionStages() {
    selection.infos.fill(nullptr);
    selection.modules.fill(VK_NULL_HANDLE);
    selection.fetch_data.reset();
    selection.fetch_shader = nullptr;
}

// compute_key is the member the pipeline constructor receives. A key that is already built returns
// false, just like a failed stage load.
bool PipelineCache::LoadComputePipeline(const PipelineKeyRecord& record) {
    compute_key = record.compute_key;
    if (compute_pipelines.contains(compute_key) ||
        !LoadPipelineStage(MetaName(compute_key), 0, Shader::SwStage::Compute)) {
        return false;
    }
    const vk::ShaderModule module = selection.modules[0];
    // A module is pending only when its SPIR-V exceeded DefaultSpirvWordLimit. Compute code keeps
    // its real module, which goes to StartBigShader with default runtime info instead of being
    // built here, and the record still counts as rebuilt.
    if (pending_modules.contains(module)) {
        StartBigShader(*selection.infos[0], Shader::RuntimeInfo{}, {}, module, compute_key);
        return true;
    }
    ComputePipeline::SerializationSupport support;
    auto pipeline = std::make_unique<ComputePipeline>(instance, caps, scheduler, desc_heap, profile,
                                                      pipeline_cache, compute_key,
                                                      *selection.infos[0], module, support, true);
    // A null handle means the build failed. The unique_ptr frees the pipeline, and the key is
    // counted as stale.
    if (!pipeline->Handle()) {
        return false;
    }
    NoteModuleUser(module, compute_key);
    compute_pipelines.emplace(compute_key, std::move(pipeline));
    return true;
}

bool PipelineCache::LoadGraphicsPipeline(const PipelineKeyRecord& record) {
    selection.key = record.graphics_key;
    const GraphicsPipelineKey& key = selection.key;
    // Only slots 0 to 4 are loaded below, so any key that uses slot 5 is rejected.
    if (graphics_pipelines.contains(key) || key.stage_hashes[5] != 0) {
        return false;
    }
    // Stage i goes into slot i with logical stage i. A zero hash marks an absent stage and is
    // skipped.
    for (u32 i = 0; i < 5; ++i) {
        if (key.stage_hashes[i] != 0 &&
            !LoadPipelineStage(MetaName(key.stage_hashes[i]), i, static_cast<Shader::SwStage>(i))) {
            return false;
        }
    }
    // Stage sets a pipeline can have: tessellation stages in pairs and only for patches (the
    // generated ones for rectangle and quad lists), a vertex stage always.
    const u32 prim = key.PrimitiveType();
    // Example: slot 1 set with slot 2 empty makes tess differ from the slot-2 check, so the record
    // is rejected. A primitive value of 9 without tessellation stages is also rejected, and so is
    // a discard record that also has a slot-0 stage.
    const bool tess = selection.infos[1] != nullptr;
    if (tess != (selection.infos[2] != nullptr) || selection.infos[3] == nullptr ||
        (tess && prim != 9) || (prim == 9 && !tess) ||
        (record.discard_stage && selection.infos[0] != nullptr)) {
        return false;
    }
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    // Only slot 0's runtime info differs from the defaults: clip-distance emulation is on when the
    // record used a discard stage.
    runtime_infos[0].hw.fs_info.clip_distance_emulation = record.discard_stage ? 1 : 0;
    // All six handles are copied, and slots without a stage are null from ClearSelectionStages.
    std::array<vk::ShaderModule, 6> modules;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        modules[i] = selection.modules[i];
    }
    GraphicsPipeline::SerializationSupport support = record.support;
    auto pipeline = std::make_unique<GraphicsPipeline>(
        instance, caps, scheduler, desc_heap, profile, key, pipeline_cache, selection.infos,
        runtime_infos, std::move(selection.fetch_data), modules, support, true);
    if (!pipeline->Handle()) {
        return false;
    }
    for (const vk::ShaderModule module : modules) {
        NoteModuleUser(module, key);
    }
    graphics_pipelines.emplace(key, std::move(pipeline));
    return true;
}

// Loads a stage's meta record, checks it, loads and checks its SPIR-V, then creates or reuses a
// module, files it as a permutation of its Program, and fills the selection slot. A missing file
// returns false and leaves the files as they are; a damaged file is removed.
bool PipelineCache::LoadPipelineStage(std::string_view meta_name, u32 slot,
                                      Shader::SwStage logical_stage) {
    const vk::Device device = instance.GetDevice();
    std::vector<u8> bytes;
    store.Load(BlobType::ShaderMeta, meta_name, bytes);
    if (bytes.empty()) {
        return false;
    }
    auto program =
        std::make_unique<Program>(Shader::HwStage{}, logical_stage, 0, std::span<const u32>{}, 0);
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization specialization;
    u64 index = 0;
    std::optional<std::vector<Shader::Info::ReplaySharp>> replay;
    Serialization::Archive archive{std::move(bytes)};
    // The meta is removed if it fails to unseal, fails to parse, is stored under a name other than
    // the one of its own permutation hash, or belongs to a different logical stage than the slot
    // asks for.
    if (!Serialization::Unseal(archive.data) ||
        !LoadShaderMeta(archive, program->info, fetch, specialization, index, &replay, true) ||
        MetaName(PermutationHash(program->info.pgm_hash, index)) != meta_name ||
        program->info.l_stage != logical_stage) {
        store.Remove(BlobType::ShaderMeta, meta_name);
        return false;
    }
    const u64 hash = program->info.pgm_hash;
    const u64 perm_hash = PermutationHash(hash, index);
    // Fetch-shader meta that has no replay data still loads, but its permutation hash is recorded
    // in stale_meta_hashes.
    if (program->info.has_fetch_shader && !replay) {
        stale_meta_hashes.insert(perm_hash);
    }

    const std::string binary_name = BinaryName(hash, index);
    std::vector<u8> binary;
    store.Load(BlobType::ShaderBinary, binary_name, binary);
    if (binary.empty()) {
        return false;
    }
    // The byte count must be a multiple of 4 to form u32 words: 1024 bytes give 256 words, while
    // 1026 bytes are rejected and the file is removed.
    if (!Serialization::Unseal(binary) || binary.size() % 4 != 0) {
        store.Remove(BlobType::ShaderBinary, binary_name);
        return false;
    }
    std::vector<u32> words(binary.size() / 4);
    std::memcpy(words.data(), binary.data(), binary.size());
    if (!LooksLikeSpirv(words)) {
        store.Remove(BlobType::ShaderBinary, binary_name);
        return false;
    }
    const bool is_compute = program->info.stage == Shader::HwStage::Compute;

    Program* target;
    vk::ShaderModule module{};
    // Programs are keyed by pgm_hash. The first permutation loaded creates the Program, and later
    // ones add modules to it.
    const auto it = programs.find(hash);
    if (it == programs.end()) {
        // Example: a vertex stage with DefaultSpirvWordLimit + 1 words gets a placeholder module
        // now. Any oversized module, compute included, is also put in pending_modules.
        if (words.size() > DefaultSpirvWordLimit && !is_compute) {
            module = CompileSPV(PlaceholderSpirv(), device);
        } else {
            module = TryCreateModule(device, words);
        }
        if (!module) {
            store.Remove(BlobType::ShaderBinary, binary_name);
            return false;
        }
        if (words.size() > DefaultSpirvWordLimit) {
            pending_modules.insert(module);
        }
        program->info_copy = std::make_unique<Shader::Info>(program->info);
        target = program.get();
        // The lock covers only the insertion into programs.
        std::unique_lock lock{program_mutex};
        programs.emplace(hash, std::move(program));
    } else {
        target = it->second.get();
        std::optional<std::size_t> found;
        // This looks for a live module with an equal specialization. Finding one at another index
        // is a conflict and skips the preload without removing files; finding one at the same
        // index reuses that module.
        for (std::size_t k = 0; k < target->modules.size(); ++k) {
            if (target->modules[k].module && target->modules[k].specialization == specialization) {
                found = k;
                break;
            }
        }
        if (found && *found != index) {
            LOG_WARNING("Render.Vulkan",
                        "Cached permutation {} of {}_{:x} conflicts with index {}, skipping "
                        "preload",
                        index, StageName(static_cast<u32>(target->info.stage)), hash, *found);
            return false;
        }
        if (found) {
            module = target->modules[*found].module;
        } else {
            // The slot must be free: another permutation there would be lost.
            if (index < target->modules.size() && target->modules[index].module) {
                return false;
            }
            module = TryCreateModule(device, words);
            if (!module) {
                store.Remove(BlobType::ShaderBinary, binary_name);
                return false;
            }
        }
    }
    // The specialization is pointed at the stored Program's info before InsertPermut files it
    // under index.
    specialization.info = &target->info;
    {
        std::unique_lock lock{program_mutex};
        target->InsertPermut(module, std::move(specialization), index);
    }
    // Only slot 3 passes its fetch data into the selection, and fetch_shader then points into that
    // stored copy.
    if (slot == 3 && fetch) {
        selection.fetch_data = std::move(fetch);
        selection.fetch_shader = &*selection.fetch_data;
    }
    selection.infos[slot] = &target->info;
    selection.modules[slot] = module;
    return true;
}

// Pipelines are dropped first, then each module is destroyed. The destroyed set makes sure a
// handle shared by several permutations is destroyed only once. Nothing on disk is touched.
void PipelineCache::ClearInMemoryState() {
    const vk::Device device = instance.GetDevice();
    last_draw.valid = false;
    graphics_pipelines.clear();
    compute_pipelines.clear();
    std::unordered_set<VkShaderModule> destroyed;
    for (auto& [hash, program] : programs) {
        for (const Program::Module& module : program->modules) {
            if (module.module && destroyed.insert(module.module).second) {
                device.destroyShaderModule(module.module);
            }
        }
    }
    {
        std::unique_lock lock{program_mutex};
        programs.clear();
    }
    pending_modules.clear();
    stale_meta_hashes.clear();
    module_users.clear();
    ClearSelectionStages();
}

} // namespace Vulkan
