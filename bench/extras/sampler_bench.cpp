// A busy loop's throughput while the 1 kHz sampler interrupts its thread, against the same loop
// unsampled (the ratio of the two rates is the sampled thread's cost).

#include "extras/vtport_sampler.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

void BusyLoop(benchmark::State& state) {
    static const bool configured = [] {
        const std::string path = "/tmp/bench_sampler_" + std::to_string(getpid()) + ".txt";
        setenv("VT_SAMPLE_PROFILE", path.c_str(), 1);
        return true;
    }();
    benchmark::DoNotOptimize(configured);
    if (state.range(0) != 0) {
        VtSampler::RegisterCurrentThread("bench");
    }
    std::uint64_t x = 1;
    for (auto _ : state) {
        for (int i = 0; i < 100000; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            benchmark::DoNotOptimize(x);
        }
    }
    VtSampler::UnregisterCurrentThread();
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BusyLoop)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
