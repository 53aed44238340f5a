// The guest C library's memory functions against the host's own: small copies,
// fills and compares as a game makes thousands of per frame, on one thread and on
// several at once (each thread on buffers of its own). Both are called as a game
// calls its imports: through a pointer in memory.

#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/libc.h"

namespace {

namespace L = runtime_libc;

using CopyFn = void* (*)(void*, const void*, std::size_t);
using FillFn = void* (*)(void*, int, std::size_t);
using CompareFn = int (*)(const void*, const void*, std::size_t);

// Import slots, as the loader fills them.
CopyFn volatile g_guest_memcpy = &L::guest_memcpy;
CopyFn volatile g_host_memcpy = &std::memcpy;
FillFn volatile g_guest_memset = &L::guest_memset;
FillFn volatile g_host_memset = &std::memset;
CompareFn volatile g_guest_memcmp = &L::guest_memcmp;
CompareFn volatile g_host_memcmp = &std::memcmp;

struct alignas(64) Buffers {
    char a[256];
    char b[256];
};

void Copy(benchmark::State& state, CopyFn volatile& slot) {
    Buffers buf{};
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        slot(buf.a, buf.b, n);
        benchmark::ClobberMemory();
    }
}
void BM_GuestMemcpy(benchmark::State& state) {
    Copy(state, g_guest_memcpy);
}
void BM_Memcpy_Reference(benchmark::State& state) {
    Copy(state, g_host_memcpy);
}
BENCHMARK(BM_GuestMemcpy)->Arg(64)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Memcpy_Reference)->Arg(64)->Threads(1)->Threads(2)->UseRealTime();

void Fill(benchmark::State& state, FillFn volatile& slot) {
    Buffers buf{};
    for (auto _ : state) {
        slot(buf.a, 7, 64);
        benchmark::ClobberMemory();
    }
}
void BM_GuestMemset64(benchmark::State& state) {
    Fill(state, g_guest_memset);
}
void BM_Memset64_Reference(benchmark::State& state) {
    Fill(state, g_host_memset);
}
BENCHMARK(BM_GuestMemset64)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Memset64_Reference)->Threads(1)->Threads(2)->UseRealTime();

void Compare(benchmark::State& state, CompareFn volatile& slot) {
    Buffers buf{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(slot(buf.a, buf.b, 64));
    }
}
void BM_GuestMemcmp64(benchmark::State& state) {
    Compare(state, g_guest_memcmp);
}
void BM_Memcmp64_Reference(benchmark::State& state) {
    Compare(state, g_host_memcmp);
}
BENCHMARK(BM_GuestMemcmp64)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Memcmp64_Reference)->Threads(1)->Threads(2)->UseRealTime();

} // namespace

// As under a game, the process is multi-threaded before anything is measured.
int main(int argc, char** argv) {
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
