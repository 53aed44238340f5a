#pragma once

// The reference for hand-over benchmarks: one request and its answer between two threads through
// a mutex and a condition variable.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Bench {

inline void BM_ConditionVariablePingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned long long sent = 0, answered = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock lk{mutex};
        while (!stop) {
            cv.wait(lk, [&] { return stop || sent > answered; });
            answered = sent;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lk{mutex};
        ++sent;
        cv.notify_all();
        cv.wait(lk, [&] { return answered >= sent; });
    }
    {
        std::scoped_lock lk{mutex};
        stop = true;
    }
    cv.notify_all();
    peer.join();
}

} // namespace Bench
