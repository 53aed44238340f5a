// Hot paths of the pipeline cache:
//   BM_GraphicsLookup:    the per-draw lookup of a cached graphics pipeline for a draw whose
//                         registers did not change (the register write record, then each stage's
//                         code, descriptors and fetch shader checked in guest memory);
//   BM_GraphicsLookupRegsChanged: the same draw after a register write the lookup reads (a
//                         viewport scale toggled): the key refresh from the registers, both
//                         stages' program and permutation lookups, map hit;
//   BM_GraphicsLookupNoRecord: the same from a register source without a write record (what
//                         every lookup did before the record: the reference of its cost);
//   BM_KeyHashCompare:    XXH3-64 of a 352-byte key and a memcmp against a copy (reference);
//   BM_BindDeferred:      BindResources of eight storage buffers with the push constants,
//                         copied into the record chunk for the recorder thread;
//   BM_BindDirect:        the same bind recorded directly into the command buffer (reference).
// The program prints the ratios at the end. Run with VK_ICD_FILENAMES naming lavapipe. The
// shaders come from the pipeline tests' stand-in recompiler.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <xxhash.h>

#include "common/path_util.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/pipeline_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"

namespace {

using namespace PipelineTest;

constexpr u64 kVs = 0x1000000000000001ull;
constexpr u64 kPs = 0x2000000000000002ull;
constexpr u64 kCs = 0x3000000000000003ull;

/// How the registers change between the measured lookups.
enum class Registers {
    Unchanged,       ///< nothing written
    Changed,         ///< a viewport scale the lookup's register groups hold, toggled
    ChangedNoRecord, ///< the same, by a source without a write record
};

void Lookup(benchmark::State& state, Registers mode) {
    CacheRig rig;
    StubShader ps;
    ps.mrt_mask = 1;
    ps.num_buffers = 2;
    SetStubShader(kPs, ps);
    SetStubShader(kVs, StubShader{.num_buffers = 1});
    rig.gpu.BasicDraw(rig.guest.PlaceShader(0, kVs), rig.guest.PlaceShader(0x1000, kPs));
    rig.gpu.track_writes = mode != Registers::ChangedNoRecord;
    Vulkan::GraphicsPipeline* pipeline = rig.cache->GetGraphicsPipeline({}, nullptr);
    constexpr u32 kViewportXScale = 0xA10F;
    u32 scale = 0;
    for (auto _ : state) {
        if (mode != Registers::Unchanged) {
            rig.gpu[kViewportXScale] = ++scale & 1;
        }
        Vulkan::GraphicsPipeline* found = rig.cache->GetGraphicsPipeline({}, nullptr);
        if (found != pipeline) {
            state.SkipWithError("the lookup compiled");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    // The share of lookups that reused the previous draw's pipeline.
    state.counters["reused"] = benchmark::Counter(static_cast<double>(rig.cache->ReusedLookups()) /
                                                  static_cast<double>(state.iterations()));
}

void BM_GraphicsLookup(benchmark::State& state) {
    Lookup(state, Registers::Unchanged);
}

void BM_GraphicsLookupRegsChanged(benchmark::State& state) {
    Lookup(state, Registers::Changed);
}

void BM_GraphicsLookupNoRecord(benchmark::State& state) {
    Lookup(state, Registers::ChangedNoRecord);
}

void BM_KeyHashCompare(benchmark::State& state) {
    std::vector<u8> key(352);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<u8>(i * 7);
    }
    const std::vector<u8> stored = key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.data());
        const u64 hash = XXH3_64bits(key.data(), key.size());
        const bool equal = std::memcmp(key.data(), stored.data(), key.size()) == 0;
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(equal);
    }
}

void Bind(benchmark::State& state, bool deferred) {
    CacheRig rig{CacheRig::NoDiskCache(), deferred};
    StubShader cs;
    cs.num_buffers = 1;
    cs.inline_buffers = 7;
    SetStubShader(kCs, cs);
    rig.gpu.SetCompute(rig.guest.PlaceShader(0, kCs), 64, 1, 1);
    Vulkan::ComputePipeline* pipeline = rig.cache->GetComputePipeline();
    HostBuffer buffer{256};
    const vk::DescriptorBufferInfo info{buffer.buffer, 0, buffer.size};
    std::vector<vk::WriteDescriptorSet> writes;
    for (u32 i = 0; i < 8; ++i) {
        writes.push_back(
            vk::WriteDescriptorSet{.dstBinding = i,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &info});
    }
    const Shader::PushData push{};
    u64 n = 0;
    for (auto _ : state) {
        pipeline->BindResources(writes, push);
        if (++n % 2048 == 0) {
            state.PauseTiming();
            rig.scheduler->Finish();
            state.ResumeTiming();
        }
    }
    rig.scheduler->Finish();
}

void BM_BindDeferred(benchmark::State& state) {
    Bind(state, true);
}

void BM_BindDirect(benchmark::State& state) {
    Bind(state, false);
}

BENCHMARK(BM_GraphicsLookup)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_GraphicsLookupRegsChanged)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_GraphicsLookupNoRecord)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_KeyHashCompare)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BindDeferred)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BindDirect)->Unit(benchmark::kNanosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char pattern[] = "/tmp/kv8-pipeline-bench-XXXXXX";
    const std::filesystem::path user_dir = mkdtemp(pattern);
    Common::FS::InitUserPaths(user_dir);
    Bench::RatioReporter reporter{true};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Graphics lookup, registers unchanged / XXH3 + memcmp of 352 bytes: %.2fx\n",
                reporter.Ratio("BM_GraphicsLookup", "BM_KeyHashCompare"));
    std::printf("Graphics lookup, registers changed (key refresh + map hit) / XXH3 + memcmp of "
                "352 bytes: %.2fx\n",
                reporter.Ratio("BM_GraphicsLookupRegsChanged", "BM_KeyHashCompare"));
    std::printf("Graphics lookup, registers changed / the same without a write record: %.2fx\n",
                reporter.Ratio("BM_GraphicsLookupRegsChanged", "BM_GraphicsLookupNoRecord"));
    std::printf("Deferred BindResources / direct recording: %.2fx\n",
                reporter.Ratio("BM_BindDeferred", "BM_BindDirect"));
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(user_dir, ec);
    return 0;
}
