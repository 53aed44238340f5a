// SPIR-V module builder throughput: emitting N arithmetic instructions whose types and constants
// go through the builder's deduplication, against a naive push of the same words with the ids
// computed up front. The "ratio" counter is builder time / naive time.
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/backend/spirv/spirv_module.h"

namespace {

using Shader::Backend::SPIRV::Id;
using Shader::Backend::SPIRV::Module;

std::vector<u32> BuildWithModule(u32 count) {
    Module m;
    m.AddCapability(spv::Capability::Shader);
    m.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Id void_t = m.TypeVoid();
    const Id fn = m.OpFunction(void_t, spv::FunctionControlMask::MaskNone, m.TypeFunction(void_t));
    m.OpLabel();
    // acc starts as the constant 0, the same value the naive version's first accumulator id names.
    Id acc = m.Constant(m.TypeInt(32, false), 0u);
    for (u32 i = 0; i < count; ++i) {
        // Every instruction asks for its type and a constant again, as emitters do.
        const Id u32_t = m.TypeInt(32, false);
        // Only 64 distinct constant values (i & 63) are asked for, so from the 65th iteration on
        // each Constant request repeats an earlier one.
        const Id c = m.Constant(u32_t, i & 63);
        // Odd i adds and even i xors: with i = 5 the instruction is OpIAdd of acc and the constant
        // 5, and with i = 70 it is OpBitwiseXor with the constant 6.
        acc = (i & 1) ? m.OpIAdd(u32_t, acc, c) : m.OpBitwiseXor(u32_t, acc, c);
    }
    m.OpReturn();
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, fn, "main", {});
    return m.Assemble();
}

// Writes the same arithmetic as raw words with fixed ids, so no lookup happens per instruction:
// type id 2, constant c at id 3 + c, results from 67 on. The first word of each instruction holds
// its word count in the high 16 bits and its opcode in the low 16.
std::vector<u32> BuildNaive(u32 count) {
    // The five header words; word 3, the id bound, is filled in once all result ids are known.
    std::vector<u32> words{0x07230203, 0x00010600, 0, 0, 0};
    const u32 u32_t = 2;
    const u32 const_base = 3;
    u32 next = const_base + 64;
    words.insert(words.end(), {(2u << 16) | 17u, static_cast<u32>(spv::Capability::Shader)});
    words.insert(words.end(), {(3u << 16) | 14u, 0, 1});
    words.insert(words.end(), {(2u << 16) | 19u, 1});
    words.insert(words.end(), {(4u << 16) | 21u, u32_t, 32, 0});
    for (u32 c = 0; c < 64; ++c) {
        // Constant c gets id 3 + c and value c, so const_base + (i & 63) below names the same
        // value the builder asks for.
        words.insert(words.end(), {(4u << 16) | 43u, u32_t, const_base + c, c});
    }
    u32 acc = const_base;
    for (u32 i = 0; i < count; ++i) {
        const u32 result = next++;
        const u32 op = (i & 1) ? 128u : 198u; // OpIAdd / OpBitwiseXor
        // Each result reads the previous one; with count 1000 the results take ids 67 through
        // 1066.
        words.insert(words.end(), {(5u << 16) | op, u32_t, result, acc, const_base + (i & 63)});
        acc = result;
    }
    // The bound is one past the highest id used: 1067 for count 1000.
    words[3] = next;
    return words;
}

void BM_ModuleBuilder(benchmark::State& state) {
    const u32 count = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildWithModule(count));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ModuleBuilder)->Arg(1000)->Arg(20000);

void BM_NaiveWordPush(benchmark::State& state) {
    const u32 count = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildNaive(count));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_NaiveWordPush)->Arg(1000)->Arg(20000);

void BM_BuilderVsNaiveRatio(benchmark::State& state) {
    const u32 count = static_cast<u32>(state.range(0));
    using Clock = std::chrono::steady_clock;
    Clock::duration builder{}, naive{};
    // Both builds run inside each iteration, and the ratio is taken from their summed durations
    // rather than from the framework's per-iteration time.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(BuildWithModule(count));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(BuildNaive(count));
        const auto t2 = Clock::now();
        builder += t1 - t0;
        naive += t2 - t1;
    }
    // Taking the max with 1 keeps the ratio finite if the naive builds measured zero ticks.
    state.counters["ratio"] = static_cast<double>(builder.count()) /
                              static_cast<double>(std::max<long>(naive.count(), 1));
}
BENCHMARK(BM_BuilderVsNaiveRatio)->Arg(1000)->Arg(20000);

} // namespace

BENCHMARK_MAIN();
