// The pipeline cache on disk:
//   BM_StoreSaveFlush:    10,000 blobs of 8 KiB queued with Storage::DataBase::Save, then Flush
//                         (the IO thread writes each through a ".tmp" file and a rename);
//   BM_WriteRenameLoop:   the same files written by a plain loop of fopen/fwrite/fclose/rename
//                         on the calling thread (reference);
//   BM_Preload:           a pipeline cache constructed over a folder of N stored compute
//                         pipelines: the warm-up reads and checks the records and rebuilds all N;
//   BM_BareCreate:        N shader modules and compute pipelines created from the same SPIR-V
//                         with a plain layout (reference);
//   BM_RecipeThreads/T:   a recipe of 32 shaders whose translation costs 2 ms each (a busy stub),
//                         prepared with T translation threads.
// The program prints the ratios at the end. Run with VK_ICD_FILENAMES naming lavapipe. The
// shaders come from the pipeline tests' stand-in recompiler.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "video_core/renderer_vulkan/vk_blob_store.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace {

namespace fs = std::filesystem;
using namespace PipelineTest;
using Clock = std::chrono::steady_clock;

// Each timed iteration of the two store benchmarks writes 10,000 × 8,192 = 81,920,000 bytes.
constexpr u32 kBlobs = 10'000;
constexpr std::size_t kBlobSize = 8 * 1024;
constexpr u32 kPipelines = 64;
constexpr u32 kRecipeShaders = 32;
// Shader i is registered under kCsBase + i, and BM_BareCreate builds file names from the same
// sums, so every function here must use the same offsets.
constexpr u64 kCsBase = 0x3000000000000100ull;

// Creates the named folder under the user directory if it is missing and returns it; main sets the
// user paths from a fresh mkdtemp folder before any benchmark runs.
fs::path Scratch(const char* name) {
    const fs::path dir = Common::FS::GetUserPath(Common::FS::PathType::UserDir) / name;
    fs::create_directories(dir);
    return dir;
}

// BM_BareCreate and MakeRecipe read the stored files from this folder, and FillCacheFolder clears
// it before building.
fs::path CacheFolder() {
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "KVXX00001-hair";
}

// Byte k of blob i is (i * 31 + k) mod 256, so each blob has different content: blob 1 starts 31,
// 32, 33, and blob 9 starts 279 mod 256 = 23.
std::vector<u8> BlobBytes(u32 i) {
    std::vector<u8> bytes(kBlobSize);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        bytes[k] = static_cast<u8>(i * 31 + k);
    }
    return bytes;
}

void BM_StoreSaveFlush(benchmark::State& state) {
    const fs::path folder = Scratch("store");
    Storage::DataBase store;
    if (!store.OpenAt(folder)) {
        state.SkipWithError("no folder");
        return;
    }
    std::vector<std::vector<u8>> blobs(kBlobs);
    for (auto _ : state) {
        // The blobs are handed to Save with std::move, so they are rebuilt before every iteration,
        // with timing paused.
        state.PauseTiming();
        for (u32 i = 0; i < kBlobs; ++i) {
            blobs[i] = BlobBytes(i);
        }
        state.ResumeTiming();
        for (u32 i = 0; i < kBlobs; ++i) {
            store.Save(Storage::BlobType::ShaderBinary, fmt::format("blob{}", i),
                       std::move(blobs[i]));
        }
        // Flush falls inside the timed span, so the iteration covers what Save left to be written
        // and not just the calls to Save.
        store.Flush();
    }
}

void BM_WriteRenameLoop(benchmark::State& state) {
    // Uses its own scratch folder, apart from the store benchmark's files.
    const fs::path folder = Scratch("loop");
    std::vector<std::vector<u8>> blobs(kBlobs);
    for (auto _ : state) {
        state.PauseTiming();
        for (u32 i = 0; i < kBlobs; ++i) {
            blobs[i] = BlobBytes(i);
        }
        state.ResumeTiming();
        for (u32 i = 0; i < kBlobs; ++i) {
            const fs::path path = folder / fmt::format("blob{}.spv", i);
            const fs::path tmp = folder / fmt::format("blob{}.spv.tmp", i);
            std::FILE* file = std::fopen(tmp.c_str(), "wb");
            // A failed fopen skips the benchmark and returns at once, leaving the rest of the
            // iteration undone.
            if (file == nullptr) {
                state.SkipWithError("cannot write");
                return;
            }
            std::fwrite(blobs[i].data(), 1, blobs[i].size(), file);
            std::fclose(file);
            // The file is written under a .tmp name and then renamed onto its final name, one file
            // at a time on this thread. From the second iteration on, rename replaces the file
            // left by the previous iteration.
            std::rename(tmp.c_str(), path.c_str());
        }
    }
}

void DescribeComputes(u32 count) {
    for (u32 i = 0; i < count; ++i) {
        StubShader cs;
        cs.num_buffers = 1;
        cs.ud_mask = 0xF;
        SetStubShader(kCsBase + i, cs);
    }
}

/// Compiles `count` compute pipelines into the cache folder once.
void FillCacheFolder(u32 count) {
    // Clearing first keeps earlier records out of the folder. This matters because BM_Preload
    // compares the preloaded count with exactly kPipelines.
    fs::remove_all(CacheFolder());
    DescribeComputes(count);
    // Declared before the rig, the store is destroyed after it, so options.store stays valid for
    // the rig's whole life.
    Storage::DataBase store;
    Vulkan::PipelineCache::Options options;
    options.store = &store;
    CacheRig rig{options};
    for (u32 i = 0; i < count; ++i) {
        rig.gpu.SetCompute(rig.guest.PlaceShader(0x1000 * i, kCsBase + i), 64, 1, 1);
        // Each pass binds shader i and asks the cache for its compute pipeline, so the pipelines
        // are built one at a time.
        rig.cache->GetComputePipeline();
    }
}

void BM_Preload(benchmark::State& state) {
    FillCacheFolder(kPipelines);
    // The rig is built once. Each iteration gets a fresh store and cache, and only the
    // PipelineCache constructor falls between the two clock readings.
    CacheRig rig;
    for (auto _ : state) {
        Storage::DataBase store;
        Vulkan::PipelineCache::Options options;
        options.store = &store;
        const auto start = Clock::now();
        auto cache = std::make_unique<Vulkan::PipelineCache>(rig.instance, *rig.scheduler, rig.gpu,
                                                             12, options);
        const auto end = Clock::now();
        // A count other than kPipelines stops the run with an error, so a partial preload never
        // records a time.
        if (cache->NumComputePipelines() != kPipelines) {
            state.SkipWithError("not every pipeline was preloaded");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The cache is destroyed after the end stamp, which keeps teardown out of the figure.
        cache.reset();
    }
}

void BM_BareCreate(benchmark::State& state) {
    // The same SPIR-V the preload reads.
    std::vector<std::vector<u32>> modules;
    // Reads the .spv files that FillCacheFolder left through BM_Preload, which is registered
    // earlier in this program.
    for (u32 i = 0; i < kPipelines; ++i) {
        auto bytes =
            Storage::ReadWhole(CacheFolder() / (Vulkan::BinaryName(kCsBase + i, 0) + ".spv"));
        // Both a missing file and a failed Unseal end the benchmark before any device work.
        if (!bytes || !Serialization::Unseal(*bytes)) {
            state.SkipWithError("run BM_Preload first");
            return;
        }
        // The bytes are copied into 32-bit words, rounding the size down: for example, 1,030 bytes
        // give 257 words.
        std::vector<u32> words(bytes->size() / 4);
        std::memcpy(words.data(), bytes->data(), words.size() * 4);
        modules.push_back(std::move(words));
    }
    const vk::Device device = SharedInstance().GetDevice();
    // One storage-buffer binding, matching num_buffers = 1 in the stub descriptions, and 128 bytes
    // of push constants; both layouts are made once, outside the timing.
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                 vk::ShaderStageFlagBits::eCompute};
    const auto [set_result, set_layout] =
        device.createDescriptorSetLayout({.bindingCount = 1, .pBindings = &binding});
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 128};
    const auto [layout_result, layout] =
        device.createPipelineLayout({.setLayoutCount = 1,
                                     .pSetLayouts = &set_layout,
                                     .pushConstantRangeCount = 1,
                                     .pPushConstantRanges = &push});
    for (auto _ : state) {
        std::vector<vk::Pipeline> pipelines;
        std::vector<vk::ShaderModule> shader_modules;
        // Only module and pipeline creation are timed; destruction follows the end stamp.
        const auto start = Clock::now();
        for (const auto& words : modules) {
            const auto [result, module] =
                device.createShaderModule({.codeSize = words.size() * 4, .pCode = words.data()});
            shader_modules.push_back(module);
            const vk::ComputePipelineCreateInfo info{
                .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                          .module = module,
                          .pName = "main"},
                .layout = layout};
            // The empty first argument passes no Vulkan pipeline cache, so each pipeline is
            // created from nothing.
            const auto [pipeline_result, pipeline] = device.createComputePipeline({}, info);
            pipelines.push_back(pipeline);
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        for (const vk::Pipeline pipeline : pipelines) {
            device.destroyPipeline(pipeline);
        }
        for (const vk::ShaderModule module : shader_modules) {
            device.destroyShaderModule(module);
        }
    }
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

/// A recipe of the stored records of `kRecipeShaders` compute shaders, and their packed code.
bool MakeRecipe(const fs::path& dir) {
    // FillCacheFolder refills the cache folder with kRecipeShaders pipelines, whose .meta and .key
    // files are zipped below.
    FillCacheFolder(kRecipeShaders);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The layout is a 16-byte header (the 8-byte tag, a u32 count, then 4 zero bytes), followed by
    // one 24-byte entry per shader: u64 hash, u32 offset, u32 size and 8 zero bytes. With 32
    // shaders the table ends at 16 + 24 × 32 = 784.
    std::vector<u8> pack(16 + 24 * kRecipeShaders);
    std::memcpy(pack.data(), "GMGCN002", 8);
    const u32 count = kRecipeShaders;
    std::memcpy(pack.data() + 8, &count, 4);
    for (u32 i = 0; i < kRecipeShaders; ++i) {
        const u64 hash = kCsBase + i;
        // Each shader's code starts where the pack currently ends and is 8 zero bytes long. So
        // offsets run 784, 792, 800 and on, and the final pack is 784 + 32 × 8 = 1,040 bytes.
        const u32 offset = static_cast<u32>(pack.size());
        const u32 size = 8;
        std::memcpy(pack.data() + 16 + 24 * i, &hash, 8);
        std::memcpy(pack.data() + 16 + 24 * i + 8, &offset, 4);
        std::memcpy(pack.data() + 16 + 24 * i + 12, &size, 4);
        pack.resize(pack.size() + size, 0);
    }
    Storage::WriteAtomically(dir / "shaders.gcnpack", pack);
    // The shell first changes into the cache folder, so the archive holds bare file names; -X
    // leaves out extra file attributes. Any nonzero exit, including a missing zip program, makes
    // MakeRecipe return false.
    const std::string command = fmt::format("cd {} && zip -q -X {} *.meta *.key",
                                            CacheFolder().string(), (dir / "recipe.zip").string());
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    // setenv with 1 overwrites any earlier value; BM_RecipeThreads unsets both variables when it
    // ends.
    setenv("VT_SHADER_RECIPE", (dir / "recipe.zip").c_str(), 1);
    setenv("VT_GCN_SHADERS", (dir / "shaders.gcnpack").c_str(), 1);
    return true;
}

void BM_RecipeThreads(benchmark::State& state) {
    const fs::path dir = Scratch("recipe");
    if (!MakeRecipe(dir)) {
        state.SkipWithError("zip failed");
        return;
    }
    // The shaders are registered again after MakeRecipe, each now with a 2 ms hook. 32
    // translations then need 64 ms of busy work in total, which is 8 ms per thread if split evenly
    // over eight threads.
    for (u32 i = 0; i < kRecipeShaders; ++i) {
        StubShader cs;
        cs.num_buffers = 1;
        cs.ud_mask = 0xF;
        cs.on_translate = [] {
            // Busy-waits instead of sleeping, so each translation occupies a core for its full 2
            // ms.
            const auto until = Clock::now() + std::chrono::milliseconds{2};
            while (Clock::now() < until) {
            }
        };
        SetStubShader(kCsBase + i, cs);
    }
    // The thread count comes from the benchmark argument (1, 2, 4 or 8) and is set before the rig
    // and the caches are built.
    setenv("VT_SHADER_RECIPE_THREADS", std::to_string(state.range(0)).c_str(), 1);
    CacheRig rig;
    for (auto _ : state) {
        // Clearing the folder every iteration means the constructor finds neither the files
        // FillCacheFolder stored nor those the previous iteration left.
        fs::remove_all(CacheFolder());
        Storage::DataBase store;
        Vulkan::PipelineCache::Options options;
        options.store = &store;
        const auto start = Clock::now();
        auto cache = std::make_unique<Vulkan::PipelineCache>(rig.instance, *rig.scheduler, rig.gpu,
                                                             12, options);
        const auto end = Clock::now();
        // Any count other than 32 skips with an error instead of recording a time.
        if (cache->LastRecipe().registered != kRecipeShaders) {
            state.SkipWithError("the recipe was not prepared");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        cache.reset();
    }
    // Each Arg reruns this function, which calls MakeRecipe and sets the variables again;
    // unsetting here keeps them from reaching later benchmarks.
    unsetenv("VT_SHADER_RECIPE");
    unsetenv("VT_GCN_SHADERS");
    unsetenv("VT_SHADER_RECIPE_THREADS");
}

// UseRealTime measures wall time, so work on other threads counts; UseManualTime takes the spans
// passed to SetIterationTime.
BENCHMARK(BM_StoreSaveFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteRenameLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Preload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_BareCreate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
// Each Arg is a separate run with that value in state.range(0); main looks the results up by names
// such as BM_RecipeThreads/4.
BENCHMARK(BM_RecipeThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array; the folder
    // becomes the root of the user paths and is removed at the end.
    char pattern[] = "/tmp/kv8-pipeline-disk-bench-XXXXXX";
    const fs::path user_dir = mkdtemp(pattern);
    Common::FS::InitUserPaths(user_dir);
    // The serial matches the prefix of CacheFolder's name.
    Common::ElfInfo::Instance().game_serial = "KVXX00001";
    Common::ElfInfo::Instance().initialized = true;
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Results are looked up by benchmark name, so these strings must match the registered names.
    std::printf("Store Save + Flush / write + rename loop (10k x 8 KiB): %.2fx\n",
                reporter.Ratio("BM_StoreSaveFlush", "BM_WriteRenameLoop"));
    std::printf("Preload of %u pipelines / bare module and pipeline creation: %.2fx\n", kPipelines,
                reporter.Ratio("BM_Preload", "BM_BareCreate"));
    for (const int threads : {2, 4, 8}) {
        std::printf(
            "Recipe of %u shaders, 1 thread / %d threads: %.2fx\n", kRecipeShaders, threads,
            reporter.Ratio("BM_RecipeThreads/1", fmt::format("BM_RecipeThreads/{}", threads)));
    }
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at exit.
    fs::remove_all(user_dir, ec);
    return 0;
}
