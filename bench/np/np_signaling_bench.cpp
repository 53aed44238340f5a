// The signaling library at rest: CPU time of its threads (dispatch, receive, ping and the
// callout timer) over 10 s of wall time with one established connection over an
// in-memory transport, against that wall time. The aim is at most 0.5 %.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "tests/gpu/quillon/core/libraries/np/np_signaling_test_util.h"

namespace {

using namespace sigtest;

// CLOCK_PROCESS_CPUTIME_ID counts CPU time used by every thread of the process, here returned as
// seconds.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both names resolve to the same fake endpoint, so the connection from alice's context to bob runs
// entirely over the in-memory transport. The setup polls every 5 ms, for up to 5 s, for the
// established event before measuring.
void BM_SignalingIdle(benchmark::State& state) {
    InstallFakeNet();
    FakeNet::Get().Reset();
    FakeNet::Get().SetEndpoint("alice", kHostAddr, kHostPort);
    FakeNet::Get().SetEndpoint("bob", kHostAddr, kHostPort);
    sig::sceNpSignalingInitialize(0, 0, 0, 0);
    const OrbisNpId alice = NpId("alice");
    const OrbisNpId bob = NpId("bob");
    s32 a = 0;
    s32 b = 0;
    s32 conn = 0;
    sig::sceNpSignalingCreateContext(&alice, &Recorder::Handler, nullptr, &a);
    sig::sceNpSignalingCreateContext(&bob, &Recorder::Handler, nullptr, &b);
    sig::sceNpSignalingActivateConnection(a, &bob, &conn);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Recorder::Get().Count(a, sig::kEventEstablished) == 0 &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (Recorder::Get().Count(a, sig::kEventEstablished) == 0) {
        // If the connection never comes up, the benchmark is skipped, and Google Benchmark then
        // runs no iterations of the loop below.
        state.SkipWithError("the connection did not come up");
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        // The bench thread itself sleeps: what is counted is the library's threads.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        // Each delta is process CPU time over about 10 s of wall time. For example, 0.03 s of CPU
        // over 10.0 s gives 0.3 %, inside the 0.5 % aim.
        cpu += ProcessCpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    }
    state.counters["threads_cpu_s"] = cpu;
    state.counters["wall_s"] = wall;
    state.counters["cpu_percent_of_wall"] = wall > 0 ? 100.0 * cpu / wall : 0;
    // Terminating and then clearing the transport hooks and the peer resolver leaves no fake
    // network installed for any code that runs afterwards.
    sig::sceNpSignalingTerminate();
    Libraries::Np::NpSignaling::Stubs::SetTransportHooks({});
    Libraries::Np::NpSignaling::Stubs::SetPeerResolver(nullptr);
}
BENCHMARK(BM_SignalingIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The percentage is read from the counter that the benchmark itself computed, not from its
    // timing.
    const double percent = reporter.Counter("BM_SignalingIdle", "cpu_percent_of_wall");
    std::printf("signaling threads at rest: CPU time / wall time = %.4f %% (aim: <= 0.5 %%)\n",
                percent);
    benchmark::Shutdown();
    return 0;
}
