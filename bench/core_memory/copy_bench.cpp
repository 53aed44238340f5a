// Guest-memory copies through the class layer's sparse copy, against a plain memcpy of
// the same bytes. The ratio (sparse / memcpy) is what matters. The copy worker pool is
// switched on (mask bit 17 cleared) so that copies of 2 MiB and more are spread over it.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/memory/memory.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

namespace {

using namespace runtime_memory;

constexpr u64 kBase = kRuntimeReservationBase + 0x400000000ULL;
constexpr u64 kMapped = 64ULL << 20;

void MapOnce() {
    static const bool mapped = [] {
        runtime_disabled_optimizations.fetch_and(~(1ull << 17));
        runtime_memory_reserve();
        pool();
        u64 address = kBase;
        {
            MemoryWriteLock lock;
            place(&address, kMapped, 3, kMapFixed, 0, kKindDirect, 0, 0);
        }
        flush_hooks();
        std::memset(reinterpret_cast<void*>(kBase), 0x5A, kMapped);
        return true;
    }();
    (void)mapped;
}

void BM_SparseCopy(benchmark::State& state) {
    MapOnce();
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<u8> out(size);
    for (auto _ : state) {
        Core::MemoryManager::Instance().CopySparseMemory(kBase, out.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Memcpy(benchmark::State& state) {
    MapOnce();
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<u8> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), reinterpret_cast<const void*>(kBase), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_SparseCopy)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20);
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Arg(32 << 20);

} // namespace

BENCHMARK_MAIN();
