/*
 * Keeps a process-wide set of oversized shader hashes and runs background builds of oversized
 * compute permutations. The set holds one built-in hash plus the hex values read lazily from a
 * text file, and newly remembered hashes are appended to that file. StartBigShader copies what a
 * build needs into a shared BigShaderJob and starts a thread running RunBigShader. That thread
 * translates to SPIR-V when no module was given, creates the module, builds the pipeline against
 * an on-disk pipeline cache, and publishes the result by setting the state to Finished. On the
 * command thread, ServiceBigShader answers flat-buffer hand-overs for the current compute key,
 * then installs the finished pipeline or retires the job; ShutdownBigShaders cancels every job.
 */
#include "video_core/renderer_vulkan/vk_big_shader.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "gpu/shim/settings/vt_settings.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/flat_buf_override.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

// ---- Oversized-shader list ---------------------------------------------------------------------

namespace {

// Guards the hash set and the appends to the skip file; every public function below locks it
// before touching either.
std::mutex oversized_mutex;

// An empty optional marks the list as not loaded; reset() returns it to that state so the next
// lookup reads the file again.
std::optional<std::unordered_set<u64>>& OversizedHashes() {
    static std::optional<std::unordered_set<u64>> hashes;
    return hashes;
}

std::filesystem::path SkipFilePath() {
    return Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "shader_skip.txt";
}

/// Loads the list when needed; call with `oversized_mutex` held.
std::unordered_set<u64>& LoadedList() {
    auto& hashes = OversizedHashes();
    if (!hashes) {
        hashes.emplace();
        // The built-in hash goes in first, so it is known even when the file is missing or
        // unreadable.
        hashes->insert(PipelineCache::BuiltinOversizedHash);
        const std::string path = Common::FS::PathToUTF8String(SkipFilePath());
        if (std::FILE* file = std::fopen(path.c_str(), "r")) {
            unsigned long long value = 0;
            // Reads whitespace-separated hex values, the zero-padded form RememberOversized
            // writes, and stops at the first token that does not parse, keeping the values read
            // before it.
            while (std::fscanf(file, "%llx", &value) == 1) {
                hashes->insert(value);
            }
            std::fclose(file);
        }
    }
    return *hashes;
}

} // namespace

bool KnownOversized(u64 hash) {
    std::scoped_lock lock{oversized_mutex};
    return LoadedList().contains(hash);
}

bool IsKnownOversizedShader(u64 hash) {
    return KnownOversized(hash);
}

void RememberOversized(u64 hash) {
    std::scoped_lock lock{oversized_mutex};
    // insert().second is false for a hash already present (built-in or loaded), so duplicates are
    // never appended; if the file cannot be opened, the hash is kept only in memory until the list
    // is reloaded.
    if (!LoadedList().insert(hash).second) {
        return;
    }
    const std::string path = Common::FS::PathToUTF8String(SkipFilePath());
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%016llx\n", static_cast<unsigned long long>(hash));
        std::fclose(file);
    }
}

void ResetOversizedListForTesting() {
    std::scoped_lock lock{oversized_mutex};
    OversizedHashes().reset();
}

// ---- Background build --------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

/// The flattening pass's hand-over: the GPU command thread refreshes the job's flat buffer
/// against the current registers while this thread waits.
void HandOverFlatBuf(Shader::Info&, void* context) {
    // The context is the job installed into Shader::flat_buf_override by RunBigShader. Setting
    // WantsFlatBuf is what ServiceBigShader polls for; the wait releases the mutex so the command
    // thread can refresh the job and set Running, and a cancellation from ShutdownBigShaders also
    // ends it.
    auto& job = *static_cast<BigShaderJob*>(context);
    std::unique_lock lock{job.mutex};
    // Once cancelled, translation carries on with the flat buffer as it stands instead of asking.
    if (job.cancelled) {
        return;
    }
    job.state.exchange(BigShaderJob::WantsFlatBuf);
    job.cv.wait(lock,
                [&] { return job.state.load() != BigShaderJob::WantsFlatBuf || job.cancelled; });
}

// One cache file per permutation, e.g. perm_hash 0x1a gives "big_000000000000001a.vkpc" in the
// cache folder.
std::filesystem::path VkpcPath(u64 perm_hash) {
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) /
           fmt::format("big_{:016x}.vkpc", perm_hash);
}

// Runs on the job's own thread and holds a shared_ptr, so the job outlives its removal from
// big_jobs. instance, scheduler and desc_heap are used by reference until the thread ends.
void RunBigShader(std::shared_ptr<BigShaderJob> job, const Instance& instance, Scheduler& scheduler,
                  DescriptorHeap& desc_heap) {
    Common::SetCurrentThreadName("BigShader");
    Common::SetCurrentThreadPriority(0);
    const vk::Device device = instance.GetDevice();
    const auto start = Clock::now();
    // The release store pairs with the acquire loads in BigJobState and ServiceBigShader, so a
    // reader that sees Finished also sees pipeline, spirv and the timings.
    const auto finish = [&] {
        job->state.store(BigShaderJob::Finished, std::memory_order_release);
    };

    if (job->translate) {
        // The override is installed only for the translation and cleared after it, also after an
        // exception, since the catch does not rethrow.
        Shader::flat_buf_override = {&HandOverFlatBuf, job.get()};
        try {
            Shader::Pools pools;
            const Shader::IR::Program program = Shader::TranslateProgram(
                job->code, pools, *job->info, job->runtime_info, job->profile);
            Shader::Backend::Bindings bindings{};
            job->spirv = Shader::Backend::SPIRV::EmitSPIRV(job->profile, job->runtime_info, program,
                                                           bindings);
        } catch (const std::exception& e) {
            LOG_ERROR("Render.Vulkan", "Shader {:#x} cannot be translated: {}", job->info->pgm_hash,
                      e.what());
            // An empty spirv is the failure mark: the check below then finishes the job without a
            // pipeline, and ServiceBigShader retires it.
            job->spirv.clear();
        }
        Shader::flat_buf_override = {};
    }
    {
        std::scoped_lock lock{job->mutex};
        // Testing cancelled and setting in_driver under one lock means ShutdownBigShaders either
        // cancels before this point, so the thread returns here, or sees in_driver set.
        if (job->cancelled || (job->translate && job->spirv.empty())) {
            finish();
            return;
        }
        job->in_driver = true;
    }
    if (job->translate) {
        // A module created here belongs to the job until ServiceBigShader hands it to a
        // permutation or ReleaseJobModule destroys it.
        job->module = CompileSPV(job->spirv, device);
    }
    const auto middle = Clock::now();

    std::vector<u8> initial;
    // A missing file leaves initial empty, so the driver starts with an empty cache.
    if (std::ifstream file{VkpcPath(job->perm_hash), std::ios::binary}) {
        initial.assign(std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{});
    }
    auto [cache_result, vk_cache] = device.createPipelineCache(vk::PipelineCacheCreateInfo{
        .initialDataSize = initial.size(),
        .pInitialData = initial.data(),
    });
    ASSERT_MSG(cache_result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               ResultName(cache_result));

    ComputePipeline::SerializationSupport support;
    // The driver builds the pipeline here; this is the long step during which in_driver stays
    // true.
    auto pipeline = std::make_unique<ComputePipeline>(instance, job->caps, scheduler, desc_heap,
                                                      job->profile, vk_cache, job->perm_hash,
                                                      *job->info, job->module, support, true);

    std::vector<u8> data;
    vk::Result data_result;
    // The first call asks for the size, the second fills the buffer; eIncomplete means the data no
    // longer fit, so both calls are repeated, and the final resize trims to the size actually
    // written.
    do {
        std::size_t size = 0;
        data_result = device.getPipelineCacheData(vk_cache, &size, nullptr);
        if (data_result != vk::Result::eSuccess) {
            break;
        }
        data.resize(size);
        data_result = device.getPipelineCacheData(vk_cache, &size, data.data());
        data.resize(size);
    } while (data_result == vk::Result::eIncomplete);
    // Rewrites the file only when the data grew past what was loaded, e.g. 0 bytes loaded and 40
    // KiB returned; equal or smaller data leaves the file as it is.
    if (data_result == vk::Result::eSuccess && data.size() > initial.size()) {
        if (std::ofstream file{VkpcPath(job->perm_hash), std::ios::binary | std::ios::trunc}) {
            file.write(reinterpret_cast<const char*>(data.data()),
                       static_cast<std::streamsize>(data.size()));
        }
    }

    const auto end = Clock::now();
    {
        std::scoped_lock lock{job->mutex};
        job->in_driver = false;
        if (job->cancelled) {
            // The cache is gone and the instance may be too: leave the pipeline to the exit.
            (void)pipeline.release();
        } else if (pipeline->Handle()) {
            job->pipeline = std::move(pipeline);
        }
        // The timings are stored and Finished is published on the cancelled path too.
        job->translate_seconds = std::chrono::duration<double>(middle - start).count();
        job->compile_seconds = std::chrono::duration<double>(end - middle).count();
        finish();
    }
    device.destroyPipelineCache(vk_cache);
}

} // namespace

void PipelineCache::StartBigShader(const Shader::Info& info,
                                   const Shader::RuntimeInfo& runtime_info,
                                   std::span<const u32> code_or_spirv, vk::ShaderModule module,
                                   u64 perm_hash) {
    // large_hashes records the permutation even when no new job starts, i.e. a job already exists
    // for it or the large_shaders setting is 1.
    large_hashes.insert(perm_hash);
    if (big_jobs.contains(perm_hash)) {
        return;
    }
    if (VtSettings::Get().large_shaders.load() == 1) {
        std::printf("Shader %#llx: skipped (Display > Large effect shaders)\n",
                    static_cast<unsigned long long>(info.pgm_hash));
        return;
    }
    auto job = std::make_shared<BigShaderJob>();
    job->translate = !module;
    job->perm_hash = perm_hash;
    job->info.emplace(info);
    // Copies at most NumUserDataRegs words into the job's own array and points the copied Info at
    // it, so the job reads user data from storage it owns.
    const std::size_t words = std::min<std::size_t>(info.user_data.size(), job->user_data.size());
    std::copy_n(info.user_data.begin(), words, job->user_data.begin());
    job->info->user_data = job->user_data;
    job->runtime_info = runtime_info;
    job->code.assign(code_or_spirv.begin(), code_or_spirv.end());
    job->module = module;
    job->caps = caps;
    job->profile = profile;
    big_jobs.emplace(perm_hash, job);
    std::printf("Shader %#llx: %s in the background (its effect is skipped until then)\n",
                static_cast<unsigned long long>(info.pgm_hash),
                job->translate ? "translating and compiling" : "compiling");
    // Because the thread uses these by reference, ShutdownBigShaders either joins it or calls
    // instance.PinDevice before leaving it running.
    job->thread = std::thread{RunBigShader, job, std::cref(instance), std::ref(scheduler),
                              std::ref(desc_heap)};
}

// nullopt means no job for the hash; otherwise one of the State values, loaded with acquire to
// pair with finish.
std::optional<u32> PipelineCache::BigJobState(u64 perm_hash) const {
    const auto it = big_jobs.find(perm_hash);
    if (it == big_jobs.end()) {
        return std::nullopt;
    }
    return it->second->state.load(std::memory_order_acquire);
}

void PipelineCache::RetireBigJob(u64 perm_hash) {
    const auto it = big_jobs.find(perm_hash);
    if (it == big_jobs.end()) {
        return;
    }
    // The shared_ptr copy keeps the job alive after erase; join waits for the thread to finish,
    // including its destroyPipelineCache after Finished is published.
    const std::shared_ptr<BigShaderJob> job = it->second;
    big_jobs.erase(it);
    if (job->thread.joinable()) {
        job->thread.join();
    }
    ReleaseJobModule(*job);
}

void PipelineCache::ReleaseJobModule(BigShaderJob& job) {
    // A module the job made itself belongs to it until a permutation takes it over.
    if (!job.translate || !job.module) {
        return;
    }
    for (const auto& [hash, program] : programs) {
        for (const Program::Module& module : program->modules) {
            if (module.module == job.module) {
                return;
            }
        }
    }
    instance.GetDevice().destroyShaderModule(job.module);
    job.module = vk::ShaderModule{};
}

// Called for the current compute_key. It returns null while the job runs, after it answers a
// hand-over, and after a failure. Once the job finishes and still matches the current selection,
// it returns the job's pipeline and moves it into compute_pipelines.
ComputePipeline* PipelineCache::ServiceBigShader() {
    const auto it = big_jobs.find(compute_key);
    if (it == big_jobs.end()) {
        return nullptr;
    }
    const std::shared_ptr<BigShaderJob> job = it->second;
    const AmdGpu::ComputeProgram& cp = Compute();
    // The two registers form a 64-bit address in 256-byte units, shifted up by 8 and masked to 40
    // bits, e.g. Lo 0x1000 and Hi 0 give 0x100000.
    const u64 code_address = ((u64{cp.regs[AmdGpu::Reg::ComputePgmLo]} |
                               (u64{cp.regs[AmdGpu::Reg::ComputePgmLo + 1]} << 32))
                              << 8) &
                             ((u64{1} << 40) - 1);
    switch (job->state.load(std::memory_order_acquire)) {
    case BigShaderJob::WantsFlatBuf: {
        {
            // Filled under the mutex the waiting thread reacquires; the state becomes Running
            // before notify, so the waiter's predicate passes when it wakes.
            std::scoped_lock lock{job->mutex};
            std::copy_n(&cp.regs[AmdGpu::Reg::ComputeUserData0], Shader::NumUserDataRegs,
                        job->user_data.begin());
            job->info->user_data = job->user_data;
            job->info->pgm_base = code_address;
            job->info->RefreshFlatBuf();
            job->state.exchange(BigShaderJob::Running);
        }
        job->cv.notify_all();
        return nullptr;
    }
    case BigShaderJob::Running:
        return nullptr;
    default:
        break;
    }

    // From here the job is Finished: selection.infos[0] describes the compute shader now bound.
    const Shader::Info* current = selection.infos[0];
    ASSERT_MSG(current != nullptr, "Compute shader without a description");
    const u64 hash = current->pgm_hash;
    if (!job->pipeline) {
        // The build failed; the permutation's dispatches stay skipped.
        LOG_WARNING("Render.Vulkan", "Compute shader {:#x}: background build failed", hash);
        RetireBigJob(job->perm_hash);
        return nullptr;
    }
    const auto program_it = programs.find(hash);
    ASSERT_MSG(program_it != programs.end(), "Background shader {:#x} has no program", hash);
    Program& program = *program_it->second;
    const vk::ShaderModule current_module = selection.modules[0];
    pending_modules.erase(current_module);

    // For a translated job, the permutation still holds the module that matches
    // selection.modules[0]. Its index is found, the program's Info is rebuilt from the job's
    // against the live registers, and metadata and SPIR-V are registered for that index. The
    // module is then swapped under program_mutex, and the old one is destroyed after the lock.
    if (job->translate) {
        std::size_t index = program.modules.size();
        for (std::size_t i = 0; i < program.modules.size(); ++i) {
            if (program.modules[i].module == current_module) {
                index = i;
                break;
            }
        }
        ASSERT_MSG(index < program.modules.size(), "Background shader {:#x} has no permutation",
                   hash);
        {
            std::unique_lock lock{program_mutex};
            program.info = *job->info;
            // Unlike the job's Info, the program's user data points at the live compute registers.
            program.info.user_data = std::span<const u32>{&cp.regs[AmdGpu::Reg::ComputeUserData0],
                                                          Shader::NumUserDataRegs};
            program.info.pgm_base = code_address;
            program.info.RefreshFlatBuf();
            program.info_copy = std::make_unique<Shader::Info>(program.info);
        }
        const Shader::RuntimeInfo& runtime_info =
            BuildRuntimeInfo(selection, Shader::HwStage::Compute, Shader::SwStage::Compute);
        Shader::StageSpecialization specialization{program.info, runtime_info, profile,
                                                   Shader::Backend::Bindings{}};
        RegisterShaderMeta(program.info,
                           specialization.fetch_shader_data ? &*specialization.fetch_shader_data
                                                            : nullptr,
                           specialization, job->perm_hash, index);
        RegisterShaderBinary(job->spirv, hash, index);
        vk::ShaderModule old_module;
        {
            std::unique_lock lock{program_mutex};
            old_module = program.modules[index].module;
            program.modules[index].module = job->module;
            program.modules[index].specialization = std::move(specialization);
            program.last_inputs.valid = false;
        }
        instance.GetDevice().destroyShaderModule(old_module);
        // compute_key is recomputed after the swap, and the test below compares it with the job's
        // perm_hash.
        RefreshComputeKey();
    }

    // Installs only when the bound module is the job's and the refreshed key equals perm_hash;
    // otherwise the pipeline is dropped with the job.
    if (vk::ShaderModule{selection.modules[0]} == job->module && compute_key == job->perm_hash) {
        job->pipeline->SetInfo(*selection.infos[0]);
        // The raw pointer is taken before the unique_ptr moves into compute_pipelines, which then
        // owns the pipeline.
        ComputePipeline* pipeline = job->pipeline.get();
        NoteModuleUser(job->module, compute_key);
        compute_pipelines.insert_or_assign(compute_key, std::move(job->pipeline));
        ComputePipeline::SerializationSupport support;
        RegisterPipelineData(compute_key, compute_key, support);
        std::printf("Shader %#llx: ready (translated in %.1f s, compiled in %.1f s)\n",
                    static_cast<unsigned long long>(hash), job->translate_seconds,
                    job->compile_seconds);
        RetireBigJob(job->perm_hash);
        return pipeline;
    }
    LOG_WARNING("Render.Vulkan", "Compute shader {:#x}: background pipeline no longer matches",
                hash);
    RetireBigJob(job->perm_hash);
    return nullptr;
}

void PipelineCache::ShutdownBigShaders() {
    for (auto& [perm_hash, job] : big_jobs) {
        bool in_driver;
        {
            // cancelled and in_driver are read together under the job's lock; notify then wakes a
            // thread waiting in HandOverFlatBuf.
            std::scoped_lock lock{job->mutex};
            job->cancelled = true;
            in_driver = job->in_driver;
        }
        job->cv.notify_all();
        // A thread outside the driver has either not reached it and returns at the cancel check,
        // or has passed it; so the join is short, and the pipeline and module can be freed.
        if (!in_driver) {
            if (job->thread.joinable()) {
                job->thread.join();
            }
            job->pipeline.reset();
            ReleaseJobModule(*job);
            continue;
        }
        // A driver compile can take minutes: leave the thread (and the device under it) to the
        // process exit rather than wait.
        instance.PinDevice();
        // The never-freed vector keeps these jobs, and their unjoined std::thread objects, alive;
        // destroying a joinable std::thread would call std::terminate.
        static auto* const left_running = new std::vector<std::shared_ptr<BigShaderJob>>;
        left_running->push_back(job);
    }
    big_jobs.clear();
}

} // namespace Vulkan
