// The present thread's vblank period (mean and standard deviation, as counters) at the rate of
// VT_VBLANK_HZ (60 by default; run again with 240), against a plain sleep_for loop of the same
// period.

#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/emulator_settings.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Turns the per-iteration periods into counters: the mean, and the population standard deviation
// taken as the mean of squares minus the squared mean.
void Report(benchmark::State& state, const std::vector<double>& periods_ms) {
    double sum = 0.0, squares = 0.0;
    for (double p : periods_ms) {
        sum += p;
        squares += p * p;
    }
    const double n = static_cast<double>(periods_ms.size());
    const double mean = sum / n;
    state.counters["mean_ms"] = mean;
    // When the periods are nearly equal, rounding can push the mean of squares a hair below the
    // squared mean; the clamp keeps the square root off negative input.
    state.counters["sigma_ms"] = std::sqrt(std::max(0.0, squares / n - mean * mean));
    state.counters["hz"] = EmulatorSettingsImpl::GetVblankFrequency();
}

void BM_VblankPeriod(benchmark::State& state) {
    Core::Loader::SymbolsResolver symbols;
    Libraries::VideoOut::RegisterLib(&symbols);
    std::vector<double> periods;
    // One wait before the first timestamp, so the first recorded period runs from one vblank to
    // the next rather than from an arbitrary start.
    Libraries::VideoOut::sceVideoOutWaitVblank(1);
    auto last = Clock::now();
    for (auto _ : state) {
        Libraries::VideoOut::sceVideoOutWaitVblank(1);
        const auto now = Clock::now();
        periods.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    Report(state, periods);
    // Releases the global driver once all periods are recorded.
    Libraries::VideoOut::driver.reset();
}
BENCHMARK(BM_VblankPeriod)->Iterations(120)->UseRealTime();

void BM_SleepForLoop(benchmark::State& state) {
    // At 60 Hz the period is 1'000'000'000 / 60 = 16'666'666 ns, with the remainder dropped by
    // integer division; at 240 Hz it is 4'166'666 ns.
    const auto period =
        std::chrono::nanoseconds{1'000'000'000 / EmulatorSettingsImpl::GetVblankFrequency()};
    std::vector<double> periods;
    auto last = Clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(period);
        const auto now = Clock::now();
        periods.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    Report(state, periods);
}
BENCHMARK(BM_SleepForLoop)->Iterations(120)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
