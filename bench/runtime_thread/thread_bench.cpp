// Fiber switches against swapcontext, and guest thread create+join against
// pthread_create+pthread_join.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <ucontext.h>

#include "runtime/fiber/fiber.h"
#include "runtime/thread/thread.h"

namespace {

// Each iteration counts 1000 switches: fiber A switches to B 500 times, and B switches back to A
// each time.
constexpr int kSwitchesPerRun = 1000;

// ---- Fibers: A and B switch back and forth, A returns to the thread after a batch.
GuestFiber g_a alignas(8);
GuestFiber g_b alignas(8);

// Never returns; after each batch it hands control back to the thread, and the next fiber_run
// resumes it here so a new batch starts.
void fiber_a(std::uint64_t, std::uint64_t) {
    for (;;) {
        for (int i = 0; i < kSwitchesPerRun / 2; ++i) {
            runtime_fiber::fiber_switch(&g_b, 0, nullptr);
        }
        // Ends the fiber_run call in BM_FiberSwitch's loop; A stays suspended here until the next
        // iteration.
        runtime_fiber::fiber_return_to_thread(0, nullptr);
    }
}

// Only entered through A's switches, so it always sends control straight back to A.
void fiber_b(std::uint64_t, std::uint64_t) {
    for (;;) {
        runtime_fiber::fiber_switch(&g_a, 0, nullptr);
    }
}

void BM_FiberSwitch(benchmark::State& state) {
    constexpr std::size_t kStack = 64 * 1024;
    void* sa = std::aligned_alloc(64, kStack);
    void* sb = std::aligned_alloc(64, kStack);
    runtime_fiber::fiber_initialize(&g_a, "a", fiber_a, 0, sa, kStack, nullptr, 0x3500000);
    runtime_fiber::fiber_initialize(&g_b, "b", fiber_b, 0, sb, kStack, nullptr, 0x3500000);
    // Both stacks must outlive the loop because the fibers stay suspended on them; they are freed
    // only afterwards.
    for (auto _ : state) {
        runtime_fiber::fiber_run(&g_a, 0, nullptr);
    }
    // Items are switches, so the items-per-second figure is the switch rate.
    state.SetItemsProcessed(state.iterations() * kSwitchesPerRun);
    std::free(sa);
    std::free(sb);
}
BENCHMARK(BM_FiberSwitch);

// ---- The same ping-pong with swapcontext.
ucontext_t g_main_ctx, g_ua, g_ub;

void ucontext_a() {
    for (;;) {
        for (int i = 0; i < kSwitchesPerRun / 2; ++i) {
            swapcontext(&g_ua, &g_ub);
        }
        // Saves A's place in g_ua, so the next swapcontext from the benchmark loop resumes the
        // outer loop here.
        swapcontext(&g_ua, &g_main_ctx);
    }
}

void ucontext_b() {
    for (;;) {
        swapcontext(&g_ub, &g_ua);
    }
}

void BM_Swapcontext(benchmark::State& state) {
    constexpr std::size_t kStack = 64 * 1024;
    void* sa = std::aligned_alloc(64, kStack);
    void* sb = std::aligned_alloc(64, kStack);
    getcontext(&g_ua);
    g_ua.uc_stack.ss_sp = sa;
    g_ua.uc_stack.ss_size = kStack;
    // Neither entry function ever returns, so no successor context is needed.
    g_ua.uc_link = nullptr;
    makecontext(&g_ua, ucontext_a, 0);
    getcontext(&g_ub);
    g_ub.uc_stack.ss_sp = sb;
    g_ub.uc_stack.ss_size = kStack;
    g_ub.uc_link = nullptr;
    makecontext(&g_ub, ucontext_b, 0);
    for (auto _ : state) {
        // Saves the benchmark thread in g_main_ctx and comes back after A's batch of 500 round
        // trips.
        swapcontext(&g_main_ctx, &g_ua);
    }
    state.SetItemsProcessed(state.iterations() * kSwitchesPerRun);
    std::free(sa);
    std::free(sb);
}
BENCHMARK(BM_Swapcontext);

// ---- Threads.
void* nothing(void* argument) {
    return argument;
}

void BM_GuestThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        GuestThread* t = nullptr;
        // Spawning and joining in the same iteration keeps at most one guest thread alive per
        // benchmark thread.
        runtime_thread_spawn(&t, nothing, nullptr, 64 * 1024, "bench");
        runtime_thread_join_spawned(t, nullptr);
    }
}
BENCHMARK(BM_GuestThreadCreateJoin)->Iterations(20000);
// Two threads creating and joining at once: creations do not wait for each other.
BENCHMARK(BM_GuestThreadCreateJoin)->Threads(2)->Iterations(10000)->UseRealTime();

void BM_PthreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Stack of (64 + 256) KiB = 320 KiB.
        pthread_attr_setstacksize(&attr, (64 + 256) * 1024);
        pthread_t t;
        pthread_create(&t, &attr, nothing, nullptr);
        // Destroying the attributes after pthread_create does not affect the thread already
        // created.
        pthread_attr_destroy(&attr);
        pthread_join(t, nullptr);
    }
}
BENCHMARK(BM_PthreadCreateJoin)->Iterations(20000);
BENCHMARK(BM_PthreadCreateJoin)->Threads(2)->Iterations(10000)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Every guest thread announces itself on standard output; keep the table readable.
    benchmark::Initialize(&argc, argv);
    // Pending output is flushed first so it reaches the real stdout before the redirect.
    std::fflush(stdout);
    if (!std::freopen("/dev/null", "w", stdout)) {
        return 1;
    }
    benchmark::ConsoleReporter reporter;
    // The table goes to stderr because stdout now leads to /dev/null.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
