// Uncontended fast paths, threads on mutexes of their own, threads contending
// for one mutex or semaphore, and two-thread ping-pong of the kernel mutexes,
// condition variables, read-write locks and semaphores, each next to its host
// reference (pthread_mutex_t, std::mutex, pthread_rwlock_t, sem_t). Compare the
// times of each pair as a ratio.

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/mutex.h"
#include "runtime/kernel/rwlock.h"
#include "runtime/kernel/sema.h"

namespace {

namespace M = runtime::mutex;
namespace S = runtime::sema;

// ---- uncontended lock and unlock ----

void BM_KernelMutexLockUnlock(benchmark::State& state) {
    // The word is zeroed, then filled by mutex_init; every later call takes its address, and
    // mutex_destroy at the end pairs with that init.
    M::Word m = 0;
    M::mutex_init(&m, nullptr, "bench");
    for (auto _ : state) {
        // One iteration is one uncontended lock and unlock on a single thread, timed against the
        // two host references below.
        M::mutex_lock(&m);
        M::mutex_unlock(&m);
    }
    M::mutex_destroy(&m);
}
BENCHMARK(BM_KernelMutexLockUnlock);

void BM_PthreadMutexLockUnlock_Reference(benchmark::State& state) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The error-checking type makes the host mutex record its owner on lock and check it on
    // unlock, so the reference does that work too rather than taking the default type's plainest
    // path.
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

// A second reference: a default std::mutex, with no owner check.
void BM_StdMutexLockUnlock_Reference(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock_Reference);

// ---- every thread on a mutex of its own (nothing shared but the library) ----

void BM_KernelMutexOwnPerThread(benchmark::State& state) {
    // Each benchmark thread runs this body, so each makes a mutex of its own on its own stack; the
    // threads share only the library's state, which is where any slowdown at 2 or 4 threads would
    // come from.
    M::Word m = 0;
    M::mutex_init(&m, nullptr, "bench");
    for (auto _ : state) {
        M::mutex_lock(&m);
        M::mutex_unlock(&m);
    }
    M::mutex_destroy(&m);
}
// UseRealTime reports wall-clock time, since the CPU time of one thread does not show what the
// others cost.
BENCHMARK(BM_KernelMutexOwnPerThread)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_PthreadMutexOwnPerThread_Reference(benchmark::State& state) {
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
BENCHMARK(BM_PthreadMutexOwnPerThread_Reference)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// ---- threads contending for one mutex ----

M::Word g_shared_kernel_mutex = 0;
pthread_mutex_t g_shared_host_mutex;

void BM_KernelMutexShared(benchmark::State& state) {
    // Thread 0 initializes the shared mutex before the loop; the loop's start holds every thread
    // until all have arrived, so no thread locks it before the init.
    if (state.thread_index() == 0) {
        M::mutex_init(&g_shared_kernel_mutex, nullptr, "shared");
    }
    // work is per thread and only gives the critical section something the compiler must keep.
    long work = 0;
    for (auto _ : state) {
        M::mutex_lock(&g_shared_kernel_mutex);
        benchmark::DoNotOptimize(++work);
        M::mutex_unlock(&g_shared_kernel_mutex);
    }
    // mutex_destroy returns kEBUSY while the mutex is still held, so thread 0 retries until the
    // last holder has released it.
    if (state.thread_index() == 0) {
        // Other threads may still be finishing their last round.
        while (M::mutex_destroy(&g_shared_kernel_mutex) == runtime::kernel::kEBUSY) {
        }
    }
}
BENCHMARK(BM_KernelMutexShared)->Threads(2)->Threads(4)->UseRealTime();

void BM_PthreadMutexShared_Reference(benchmark::State& state) {
    if (state.thread_index() == 0) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&g_shared_host_mutex, &a);
    }
    long work = 0;
    for (auto _ : state) {
        pthread_mutex_lock(&g_shared_host_mutex);
        benchmark::DoNotOptimize(++work);
        pthread_mutex_unlock(&g_shared_host_mutex);
    }
}
BENCHMARK(BM_PthreadMutexShared_Reference)->Threads(2)->Threads(4)->UseRealTime();

// ---- lock and unlock with 100,000 live mutexes (the handle check must not scan) ----

void BM_KernelMutexAmongMany(benchmark::State& state) {
    // 100,000 mutexes are live while one is timed; the one locked is the last made, so any cost
    // that grew with the count of live mutexes would show against BM_KernelMutexLockUnlock.
    std::vector<M::Word> many(100000, 0);
    for (M::Word& w : many) {
        M::mutex_init(&w, nullptr, "many");
    }
    M::Word& m = many.back();
    for (auto _ : state) {
        M::mutex_lock(&m);
        M::mutex_unlock(&m);
    }
    // Every one is destroyed after the loop, so nothing made here outlives the run.
    for (M::Word& w : many) {
        M::mutex_destroy(&w);
    }
}
BENCHMARK(BM_KernelMutexAmongMany);

// ---- read-write locks: read lock and unlock, alone and from threads sharing one ----

namespace R = runtime::rwlock;

R::Word g_shared_kernel_rwlock = 0;
pthread_rwlock_t g_shared_host_rwlock = PTHREAD_RWLOCK_INITIALIZER;

void BM_KernelRwlockRead(benchmark::State& state) {
    // Every thread makes its own lock even in the shared case; only when range(0) is nonzero do
    // the threads all take the global one, which thread 0 initializes before the loop start lets
    // them in.
    R::Word own = 0;
    R::rw_init(&own, nullptr);
    R::Word* l = state.range(0) ? &g_shared_kernel_rwlock : &own;
    if (state.range(0) && state.thread_index() == 0) {
        R::rw_init(&g_shared_kernel_rwlock, nullptr);
    }
    for (auto _ : state) {
        R::rw_read(l);
        R::rw_unlock(l);
    }
    R::rw_destroy(&own);
}
// Private locks run at 1 and 2 threads and the shared one at 2 and 4, since a lock shared by one
// thread would repeat the private case.
BENCHMARK(BM_KernelRwlockRead)->ArgName("shared")->Arg(0)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_KernelRwlockRead)->ArgName("shared")->Arg(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_PthreadRwlockRead_Reference(benchmark::State& state) {
    // Statically initialized, so the host reference needs no init call; range(0) picks private or
    // shared as in the kernel case.
    pthread_rwlock_t own = PTHREAD_RWLOCK_INITIALIZER;
    pthread_rwlock_t* l = state.range(0) ? &g_shared_host_rwlock : &own;
    for (auto _ : state) {
        pthread_rwlock_rdlock(l);
        pthread_rwlock_unlock(l);
    }
}
BENCHMARK(BM_PthreadRwlockRead_Reference)
    ->ArgName("shared")
    ->Arg(0)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK(BM_PthreadRwlockRead_Reference)
    ->ArgName("shared")
    ->Arg(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

// ---- uncontended semaphore signal and wait ----

void BM_KernelSemaSignalWait(benchmark::State& state) {
    // Signal then wait on the same semaphore moves the count from 0 to 1 and back, so the wait
    // never has to block.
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
    // Initial count 0 and not shared between processes, giving the same round trip as the kernel
    // case.
    sem_t s;
    sem_init(&s, 0, 0);
    for (auto _ : state) {
        sem_post(&s);
        sem_wait(&s);
    }
    sem_destroy(&s);
}
BENCHMARK(BM_SemTPostWait_Reference);

// ---- threads signalling and waiting on semaphores of their own, and on one shared ----

void BM_KernelSemaOwnPerThread(benchmark::State& state) {
    // Each thread creates and deletes a semaphore of its own, so only the library's shared state
    // is contended.
    u32 id = 0;
    S::sem_create(&id, "bench", 0, 0, 1, nullptr);
    for (auto _ : state) {
        S::sem_signal(id, 1);
        S::sem_wait(id, 1, nullptr);
    }
    S::sem_delete(id);
}
BENCHMARK(BM_KernelSemaOwnPerThread)->Threads(2)->Threads(4)->UseRealTime();

void BM_SemTOwnPerThread_Reference(benchmark::State& state) {
    sem_t s;
    sem_init(&s, 0, 0);
    for (auto _ : state) {
        sem_post(&s);
        sem_wait(&s);
    }
    sem_destroy(&s);
}
BENCHMARK(BM_SemTOwnPerThread_Reference)->Threads(2)->Threads(4)->UseRealTime();

u32 g_shared_sema = 0;
sem_t g_shared_sem_t;

void BM_KernelSemaShared(benchmark::State& state) {
    // Thread 0 creates the one semaphore all threads use, before the loop start lets the others
    // in.
    if (state.thread_index() == 0) {
        S::sem_create(&g_shared_sema, "shared", 0, 0, 64, nullptr);
    }
    // A wait may take the count another thread signalled, but each thread signals before it waits,
    // so waits never outnumber signals and every wait is eventually met.
    for (auto _ : state) {
        S::sem_signal(g_shared_sema, 1);
        S::sem_wait(g_shared_sema, 1, nullptr);
    }
}
BENCHMARK(BM_KernelSemaShared)->Threads(2)->Threads(4)->UseRealTime();

void BM_SemTShared_Reference(benchmark::State& state) {
    if (state.thread_index() == 0) {
        sem_init(&g_shared_sem_t, 0, 0);
    }
    for (auto _ : state) {
        sem_post(&g_shared_sem_t);
        sem_wait(&g_shared_sem_t);
    }
}
BENCHMARK(BM_SemTShared_Reference)->Threads(2)->Threads(4)->UseRealTime();

// ---- two-thread ping-pong: one round trip per iteration ----

void BM_KernelSemaPingPong(benchmark::State& state) {
    // ping wakes the helper thread and pong wakes the timed thread, so one iteration is a full
    // round trip through two wake-ups.
    u32 ping = 0, pong = 0;
    S::sem_create(&ping, "ping", 0, 0, 1, nullptr);
    S::sem_create(&pong, "pong", 0, 0, 1, nullptr);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (;;) {
            S::sem_wait(ping, 1, nullptr);
            // stop is checked after each wake so that the final signal below ends the loop instead
            // of being answered.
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
    // After the loop the helper is blocked on ping; setting stop and then signalling ping once
    // more wakes it to see the flag, and without that signal join would wait forever.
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
        // The helper holds the mutex for its whole life except inside cond_wait, which gives it up
        // while waiting.
        M::mutex_lock(&m);
        for (;;) {
            // The helper waits while turn is even; stop is tested too, so the broadcast at the end
            // can release it.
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
        // turn is odd while the helper must move and even while the timed thread may go on: 0
        // becomes 1 here, the helper makes it 2, and this thread then leaves its wait.
        ++turn;
        M::cond_signal(&c);
        // Waiting while turn is odd also covers a wake-up that arrives before the helper has
        // answered.
        while (turn % 2 == 1) {
            M::cond_wait(&c, &m);
        }
        M::mutex_unlock(&m);
    }
    // stop is set with the mutex held and followed by a broadcast, so the helper cannot test stop
    // and then miss the wake-up between its check and its wait.
    M::mutex_lock(&m);
    stop = true;
    M::cond_broadcast(&c);
    M::mutex_unlock(&m);
    other.join();
    M::cond_destroy(&c);
    M::mutex_destroy(&m);
}
BENCHMARK(BM_KernelMutexCondPingPong)->UseRealTime();

// The same turn protocol with the host's mutex and condition variable, both statically
// initialized.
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

// A game is a multi-threaded process, and the host C library takes cheaper paths
// in a process that never started a thread: start one first, so that every case
// (kernel object and host reference alike) runs as it does under a game.
int main(int argc, char** argv) {
    std::thread([] {}).join();
    // Only the two ping-pong rows carry this remark, as a fourth field.
    const std::string wake = Bench::kWakeUpRemark;
    // Each row pairs a label with a kernel case and its host reference, by the names the
    // benchmarks are registered under.
    return Bench::RunWithRatios(
        argc, argv,
        {{"Kernel mutex lock+unlock / pthread", "BM_KernelMutexLockUnlock",
          "BM_PthreadMutexLockUnlock_Reference"},
         {"Kernel semaphore signal+wait / sem_t", "BM_KernelSemaSignalWait",
          "BM_SemTPostWait_Reference"},
         {"Kernel semaphore ping-pong / sem_t", "BM_KernelSemaPingPong",
          "BM_SemTPingPong_Reference", wake},
         {"Kernel mutex+cond ping-pong / pthread", "BM_KernelMutexCondPingPong",
          "BM_PthreadMutexCondPingPong_Reference", wake}});
}
