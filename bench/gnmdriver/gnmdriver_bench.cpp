// The draw builder against a plain store of the same words, and a submission round trip
// (submit through the driver, the command processor runs it and raises the GPU-idle
// interrupt) against a bare condition-variable ping-pong between two threads.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/support/ping_pong.h"
#include "bench/support/ratio_reporter.h"

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/loader/symbols_resolver.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace Libraries::GnmDriver;

void BM_DrawIndexAuto(benchmark::State& state) {
    alignas(64) u32 buf[7];
    u32 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sceGnmDrawIndexAuto(buf, 7, ++n, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawIndexAuto);

void BM_PlainSevenDwordStore(benchmark::State& state) {
    alignas(64) u32 buf[7];
    u32 n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf);
        buf[0] = 0xC0012D00;
        buf[1] = ++n;
        buf[2] = 2;
        buf[3] = 0xC0021000;
        buf[4] = 0;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainSevenDwordStore);

/// Submission through the driver to the command processor's GPU-idle interrupt: one
/// single-filler draw buffer per round trip.
void BM_SubmitRoundTrip(benchmark::State& state) {
    Platform::IrqController irq;
    Core::Loader::SymbolsResolver sym;
    std::mutex mutex;
    std::condition_variable cv;
    u64 idle = 0;
    irq.Register(
        Platform::InterruptId::GpuIdle,
        [&](Platform::InterruptId) {
            std::scoped_lock lk{mutex};
            ++idle;
            cv.notify_all();
        },
        &idle);
    RegisterOptions options;
    options.irq = &irq;
    RegisterLib(&sym, options);
    u32 dcb[1] = {0x80000000u};
    // The driver reads only buffers in the game's memory: this one stands for such a buffer.
    runtime_memory_add_guest_block(reinterpret_cast<u64>(dcb), sizeof(dcb));
    u32* dcbs[] = {dcb};
    const u32 sizes[] = {4};
    auto round_trip = [&](u32 count) {
        u64 seen;
        {
            std::scoped_lock lk{mutex};
            seen = idle;
        }
        sceGnmSubmitCommandBuffers(count, dcbs, sizes, nullptr, nullptr);
        std::unique_lock lk{mutex};
        cv.wait(lk, [&] { return idle > seen && liverpool->IsGpuIdle(); });
    };
    round_trip(0); // the default state
    for (auto _ : state) {
        round_trip(1);
    }
    liverpool.reset();
    runtime_memory_remove_guest_block(reinterpret_cast<u64>(dcb));
}
BENCHMARK(BM_SubmitRoundTrip)->UseRealTime();

using Bench::BM_ConditionVariablePingPong;
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"DrawIndexAuto / plain store of seven dwords", "BM_DrawIndexAuto",
          "BM_PlainSevenDwordStore"},
         {"Submission round trip / condition-variable ping-pong", "BM_SubmitRoundTrip",
          "BM_ConditionVariablePingPong", Bench::kWakeUpRemark}});
}
