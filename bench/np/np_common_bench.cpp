// NP common next to natural references: an uncontended sceNpMutexLock/Unlock pair against
// std::recursive_mutex, and the lateness of a 1 ms callout (arming to handler, past its
// expiry; p50 and p99 of 300 samples) against std::condition_variable::wait_for of 1 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "core/libraries/np/np_common.h"

namespace {

using namespace Libraries::Np::NpCommon;
using Clock = std::chrono::steady_clock;

void BM_NpMutexLockUnlock(benchmark::State& state) {
    // The mutex is a handle that init fills in. Lock, unlock and destroy all take the handle's
    // address.
    void* mutex = nullptr;
    sceNpMutexInit(&mutex, "bench", 1);
    for (auto _ : state) {
        sceNpMutexLock(&mutex);
        benchmark::ClobberMemory();
        sceNpMutexUnlock(&mutex);
    }
    sceNpMutexDestroy(&mutex);
}
BENCHMARK(BM_NpMutexLockUnlock);

// The reference is an uncontended std::recursive_mutex pair, with ClobberMemory in place of a
// critical section.
void BM_RecursiveMutex(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_RecursiveMutex);

constexpr int kSamples = 300;

struct Lateness {
    double p50 = 0;
    double p99 = 0;
};

// The vector is taken by value, so sorting leaves the caller's samples alone. For 300 samples, p50
// is sorted index 150 and p99 is index 297.
Lateness Percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

// A value of zero means the callout has not fired yet. The handler stores the clock reading with
// release order, and the spinning reader loads it with acquire order.
std::atomic<s64> g_fired_ns{0};

void OnCallout(u64) {
    g_fired_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

// Each sample clears the flag, stamps the arming time, starts the callout with the 1000 timeout
// and yields until the handler stamps its firing time. The same entry is reused only after the
// previous callout has fired.
Lateness CalloutLateness() {
    OrbisNpCalloutContext ctx{};
    OrbisNpCalloutEntry entry{};
    sceNpCalloutInitCtx(&ctx, "bench callout", 0, 0, 0);
    std::vector<double> late;
    for (int i = 0; i < kSamples; ++i) {
        g_fired_ns = 0;
        const s64 armed = Clock::now().time_since_epoch().count();
        sceNpCalloutStartOnCtx(&ctx, &entry, 1000, reinterpret_cast<u64>(&OnCallout), 0);
        s64 fired = 0;
        while ((fired = g_fired_ns.load(std::memory_order_acquire)) == 0) {
            std::this_thread::yield();
        }
        // Lateness is the time past the 1 ms expiry, with clock ticks taken as nanoseconds, in
        // microseconds. A firing 1,080,000 ticks after arming gives 80.0.
        late.push_back(static_cast<double>(fired - armed - 1'000'000) / 1000.0);
    }
    sceNpCalloutTermCtx(&ctx);
    return Percentiles(late);
}

Lateness WaitForLateness() {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> late;
    for (int i = 0; i < kSamples; ++i) {
        std::unique_lock lock(m);
        const auto start = Clock::now();
        // Nothing notifies the condition variable, so each wait ends on its own timeout, measured
        // the same way as the callout.
        cv.wait_for(lock, std::chrono::milliseconds(1));
        const auto ns = (Clock::now() - start).count();
        late.push_back(static_cast<double>(ns - 1'000'000) / 1000.0);
    }
    return Percentiles(late);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("sceNpMutexLock/Unlock, uncontended / std::recursive_mutex: %.2fx\n",
                reporter.Ratio("BM_NpMutexLockUnlock", "BM_RecursiveMutex"));
    const Lateness callout = CalloutLateness();
    const Lateness wait_for = WaitForLateness();
    std::printf("1 ms lateness in us, callout p50 %.1f p99 %.1f; wait_for p50 %.1f p99 %.1f\n",
                callout.p50, callout.p99, wait_for.p50, wait_for.p99);
    std::printf("1 ms callout lateness p99 / std::condition_variable::wait_for p99: %.2fx\n",
                wait_for.p99 > 0 ? callout.p99 / wait_for.p99 : 0.0);
    benchmark::Shutdown();
    return 0;
}
