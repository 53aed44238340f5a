// IR instruction building: the emitter over the per-translation pools (released and reused each
// round, as translations do) against building the same instructions with new/delete. The
// "ratio" counter is pool time / new-delete time.
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"

namespace {

using namespace Shader::IR;

void EmitWithPools(Shader::Pools& pools, u32 count) {
    pools.ReleaseContents();
    Block* block = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*block};
    U32 acc = ir.GetVccLo();
    for (u32 i = 0; i < count; ++i) {
        acc = U32{ir.IAdd(acc, ir.Imm32(i))};
    }
    benchmark::DoNotOptimize(acc);
}

void EmitWithNew(u32 count) {
    // The same instructions and use links, each instruction and its argument slots in heap
    // allocations of their own.
    std::vector<std::unique_ptr<Inst>> insts;
    insts.reserve(count + 1);
    insts.push_back(std::make_unique<Inst>(Opcode::GetVccLo, 0));
    for (u32 i = 0; i < count; ++i) {
        auto inst = std::make_unique<Inst>(Opcode::IAdd32, 0);
        inst->SetArg(0, Value{insts.back().get()});
        inst->SetArg(1, Value{i});
        insts.push_back(std::move(inst));
    }
    benchmark::DoNotOptimize(insts.back().get());
}

void BM_EmitterOnPools(benchmark::State& state) {
    Shader::Pools pools;
    const u32 count = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        EmitWithPools(pools, count);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EmitterOnPools)->Arg(2000)->Arg(20000);

void BM_InstructionsWithNew(benchmark::State& state) {
    const u32 count = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        EmitWithNew(count);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_InstructionsWithNew)->Arg(2000)->Arg(20000);

void BM_PoolsVsNewRatio(benchmark::State& state) {
    Shader::Pools pools;
    const u32 count = static_cast<u32>(state.range(0));
    using Clock = std::chrono::steady_clock;
    Clock::duration pooled{}, heap{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        EmitWithPools(pools, count);
        const auto t1 = Clock::now();
        EmitWithNew(count);
        const auto t2 = Clock::now();
        pooled += t1 - t0;
        heap += t2 - t1;
    }
    state.counters["ratio"] =
        static_cast<double>(pooled.count()) / static_cast<double>(std::max<long>(heap.count(), 1));
}
BENCHMARK(BM_PoolsVsNewRatio)->Arg(2000)->Arg(20000);

} // namespace
BENCHMARK_MAIN();
