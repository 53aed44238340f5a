// Uncontended fast paths and two-thread ping-pong of the kernel mutexes and
// semaphores, each next to its host reference (pthread_mutex_t, std::mutex,
// sem_t). Compare the times of each pair as a ratio.

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/kernel/mutex.h"
#include "runtime/kernel/sema.h"

namespace {

namespace M = runtime::mutex;
namespace S = runtime::sema;

// ---- uncontended lock and unlock ----

void BM_KernelMutexLockUnlock(benchmark::State& state) {
    M::Word m = 0;
    M::mutex_init(&m, nullptr, "bench");
    for (auto _ : state) {
        M::mutex_lock(&m);
        M::mutex_unlock(&m);
    }
    M::mutex_destroy(&m);
}
BENCHMARK(BM_KernelMutexLockUnlock);

void BM_PthreadMutexLockUnlock_Reference(benchmark::State& state) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &a);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}
BENCHMARK(BM_PthreadMutexLockUnlock_Reference);

void BM_StdMutexLockUnlock_Reference(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock_Reference);

// ---- uncontended semaphore signal and wait ----

void BM_KernelSemaSignalWait(benchmark::State& state) {
    u32 id = 0;
    S::sem_create(&id, "bench", 0, 0, 1, nullptr);
    for (auto _ : state) {
        S::sem_signal(id, 1);
        S::sem_wait(id, 1, nullptr);
    }
    S::sem_delete(id);
}
BENCHMARK(BM_KernelSemaSignalWait);

void BM_SemTPostWait_Reference(benchmark::State& state) {
    sem_t s;
    sem_init(&s, 0, 0);
    for (auto _ : state) {
        sem_post(&s);
        sem_wait(&s);
    }
    sem_destroy(&s);
}
BENCHMARK(BM_SemTPostWait_Reference);

// ---- two-thread ping-pong: one round trip per iteration ----

void BM_KernelSemaPingPong(benchmark::State& state) {
    u32 ping = 0, pong = 0;
    S::sem_create(&ping, "ping", 0, 0, 1, nullptr);
    S::sem_create(&pong, "pong", 0, 0, 1, nullptr);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (;;) {
            S::sem_wait(ping, 1, nullptr);
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            S::sem_signal(pong, 1);
        }
    });
    for (auto _ : state) {
        S::sem_signal(ping, 1);
        S::sem_wait(pong, 1, nullptr);
    }
    stop = true;
    S::sem_signal(ping, 1);
    other.join();
    S::sem_delete(ping);
    S::sem_delete(pong);
}
BENCHMARK(BM_KernelSemaPingPong)->UseRealTime();

void BM_SemTPingPong_Reference(benchmark::State& state) {
    sem_t ping, pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (;;) {
            sem_wait(&ping);
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            sem_post(&pong);
        }
    });
    for (auto _ : state) {
        sem_post(&ping);
        sem_wait(&pong);
    }
    stop = true;
    sem_post(&ping);
    other.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
}
BENCHMARK(BM_SemTPingPong_Reference)->UseRealTime();

// Mutex and condition variable ping-pong: a turn word handed back and forth.
void BM_KernelMutexCondPingPong(benchmark::State& state) {
    M::Word m = 0, c = 0;
    long turn = 0;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        M::mutex_lock(&m);
        for (;;) {
            while (turn % 2 == 0 && !stop.load(std::memory_order_relaxed)) {
                M::cond_wait(&c, &m);
            }
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            ++turn;
            M::cond_signal(&c);
        }
        M::mutex_unlock(&m);
    });
    for (auto _ : state) {
        M::mutex_lock(&m);
        ++turn;
        M::cond_signal(&c);
        while (turn % 2 == 1) {
            M::cond_wait(&c, &m);
        }
        M::mutex_unlock(&m);
    }
    M::mutex_lock(&m);
    stop = true;
    M::cond_broadcast(&c);
    M::mutex_unlock(&m);
    other.join();
    M::cond_destroy(&c);
    M::mutex_destroy(&m);
}
BENCHMARK(BM_KernelMutexCondPingPong)->UseRealTime();

void BM_PthreadMutexCondPingPong_Reference(benchmark::State& state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    long turn = 0;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        pthread_mutex_lock(&m);
        for (;;) {
            while (turn % 2 == 0 && !stop.load(std::memory_order_relaxed)) {
                pthread_cond_wait(&c, &m);
            }
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            ++turn;
            pthread_cond_signal(&c);
        }
        pthread_mutex_unlock(&m);
    });
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        ++turn;
        pthread_cond_signal(&c);
        while (turn % 2 == 1) {
            pthread_cond_wait(&c, &m);
        }
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_lock(&m);
    stop = true;
    pthread_cond_broadcast(&c);
    pthread_mutex_unlock(&m);
    other.join();
}
BENCHMARK(BM_PthreadMutexCondPingPong_Reference)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
