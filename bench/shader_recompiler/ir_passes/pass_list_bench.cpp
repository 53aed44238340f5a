// The pass list on a random program of about 2,000 instructions (in the front end's form: nested
// if/else regions and loops with two extra branches, and a buffer store per block through a
// descriptor from user data), timed per instruction, against a plain traversal that reads every
// instruction and operand of the same program once (counter "ratio": pass-list time / traversal
// time), and against the SSA, folding, structurization and cleanup passes alone (counter
// "full_vs_core": whole list / those passes). Programs are generated outside the timed part.
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "random_program.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_list.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Shader::IR;

std::unique_ptr<Kv8Test::RandomProgram> MakeProgram(u64 seed) {
    Kv8Test::RandomProgramOptions options;
    options.min_blocks = 40;
    options.max_blocks = 40;
    options.min_ops = 8;
    options.max_ops = 8;
    options.structured = true; // nested if/else and loops with a few extra branches
    return Kv8Test::MakeRandomProgram(seed, options);
}

size_t CountInstructions(const Program& program) {
    size_t count = 0;
    for (const Block* block : program.blocks) {
        count += block->size();
    }
    return count;
}

u64 Traverse(const Program& program) {
    u64 sum = 0;
    for (const Block* block : program.post_order_blocks) {
        for (const Inst& inst : *block) {
            sum += static_cast<u64>(inst.GetOpcode());
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                sum += inst.Arg(i).IsImmediate() ? 1 : 2;
            }
        }
    }
    return sum;
}

void RunPasses(Kv8Test::RandomProgram& p) {
    Shader::Profile profile{};
    profile.has_float64 = true;
    profile.subgroup_size = 64;
    profile.shared_memory_limit = 32 * 1024;
    p.info.stage = Shader::HwStage::Compute;
    p.info.l_stage = Shader::SwStage::Compute;
    p.info.user_data = p.inputs.user_data;
    p.info.flat_buf = p.inputs.user_data;
    Shader::RuntimeInfo runtime{Shader::SwStage::Compute, Shader::HwStage::Compute};
    runtime.hw.cs_info.workgroup_size = {64, 1, 1};
    Shader::Optimization::PassListHooks hooks;
    hooks.dump = [](const Program&, const std::string&) {};
    Shader::Optimization::RunPassList(p.program, p.pools, p.cfg, runtime, profile, hooks);
}

/// SSA construction, folding, phi simplification, structurization, repair and cleanup only.
void RunCorePasses(Kv8Test::RandomProgram& p) {
    using namespace Shader::Optimization;
    Program& program = p.program;
    SsaRewritePass(program);
    ConstantPropagationPass(program.post_order_blocks);
    PhiSimplificationPass(program);
    StructurizeProgram(program, p.pools, p.cfg);
    SsaRepairPass(program);
    SsaRewritePass(program);
    DeadCodeEliminationPass(program);
    ConstantPropagationPass(program.post_order_blocks);
    DeadCodeEliminationPass(program);
}

void BM_PassList(benchmark::State& state) {
    Clock::duration total{};
    size_t insts = 0;
    u64 seed = 1;
    for (auto _ : state) {
        auto p = MakeProgram(seed++ % 16);
        insts += CountInstructions(p->program);
        const auto t0 = Clock::now();
        RunPasses(*p);
        total += Clock::now() - t0;
        benchmark::DoNotOptimize(p->program.syntax_list.data());
    }
    state.counters["ns_per_inst"] =
        std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(insts);
    state.counters["insts"] = static_cast<double>(insts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PassList)->Unit(benchmark::kMicrosecond);

void BM_PassListVsTraversalRatio(benchmark::State& state) {
    Clock::duration passes{}, traversal{};
    size_t insts = 0;
    u64 seed = 1;
    for (auto _ : state) {
        auto p = MakeProgram(seed++ % 16);
        insts += CountInstructions(p->program);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(Traverse(p->program));
        const auto t1 = Clock::now();
        RunPasses(*p);
        const auto t2 = Clock::now();
        traversal += t1 - t0;
        passes += t2 - t1;
    }
    state.counters["traversal_ns_per_inst"] =
        std::chrono::duration<double, std::nano>(traversal).count() / static_cast<double>(insts);
    state.counters["ratio"] = static_cast<double>(passes.count()) /
                              static_cast<double>(std::max<long>(traversal.count(), 1));
}
BENCHMARK(BM_PassListVsTraversalRatio)->Unit(benchmark::kMicrosecond);

void BM_FullListVsCorePasses(benchmark::State& state) {
    Clock::duration full{}, core{};
    u64 seed = 1;
    for (auto _ : state) {
        auto a = MakeProgram(seed % 16);
        auto b = MakeProgram(seed % 16);
        ++seed;
        const auto t0 = Clock::now();
        RunCorePasses(*a);
        const auto t1 = Clock::now();
        RunPasses(*b);
        const auto t2 = Clock::now();
        core += t1 - t0;
        full += t2 - t1;
    }
    state.counters["full_vs_core"] =
        static_cast<double>(full.count()) / static_cast<double>(std::max<long>(core.count(), 1));
}
BENCHMARK(BM_FullListVsCorePasses)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
