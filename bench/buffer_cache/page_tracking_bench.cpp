// Write-fault cost and protection-call batching of guest memory tracking.
//   BM_BareFaultLoop:      a guest page (memfd guest memory inside the reservation, so that the
//                          kernel's side costs the same) made read-only with mprotect, written,
//                          and made writable again by a bare SIGSEGV handler that calls
//                          mprotect (the floor).
//   BM_WatchedPageWrite:   the same round trip through the host's fault handler, the signal
//                          dispatcher and the page manager on a memfd guest page: the watch is
//                          added (one protection), the write faults, the handler's rasterizer
//                          hook drops the watch (one protection), the write is retried.
//   BM_Memcpy4K:           a 4 KiB memcpy, for scale.
//   BM_RegionUpdate/BM_PerPageProtect: watch changes over 1,000 pages in the region layout
//                          (runs of 1 to 64 pages) with a counting protection function, against
//                          one protection call per page; the "calls" counter is per 1,000 pages.
// The program prints the handler's share of a watched-page write at the end.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "runtime/fault/fault.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "tests/gpu/quillon/video_core/buffer_cache/cpu_side_hooks.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"

namespace {

constexpr u64 kPage = 4096;

// ---- The bare floor ----

/// One megabyte of memfd guest memory in the guest reservation; the host's fault handlers on.
VAddr GuestPage() {
    using namespace runtime_memory;
    static const VAddr page = [] {
        runtime_fault_install();
        runtime_memory_reserve();
        if (!pool()) {
            std::abort();
        }
        u64 at = kRuntimeGuestBase + 0x300000000ull;
        {
            MemoryWriteLock lock;
            place(&at, 1ull << 20, 3, kMapFixed, 0, kKindDirect, 0, 0);
        }
        flush_hooks();
        return at;
    }();
    return page;
}

void* g_bare_page = nullptr;

void BareHandler(int, siginfo_t* info, void*) {
    mprotect(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(info->si_addr) & ~(kPage - 1)),
             kPage, PROT_READ | PROT_WRITE);
}

void BM_BareFaultLoop(benchmark::State& state) {
    g_bare_page = reinterpret_cast<void*>(GuestPage() + (64 << 10));
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = &BareHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
    auto* word = static_cast<volatile u32*>(g_bare_page);
    for (auto _ : state) {
        mprotect(g_bare_page, kPage, PROT_READ);
        *word = 1;
    }
    sigaction(SIGSEGV, &previous, nullptr);
}

// ---- The full road ----

struct DroppingHooks final : TestSupport::CpuSideHooks {
    bool OnWriteFault(VAddr address, bool) override {
        pm->UpdatePageWatchers<false>(address & ~(kPage - 1), kPage);
        return true;
    }
    bool ReadMemory(VAddr, u64, bool) override {
        return false;
    }
    VideoCore::PageManager* pm = nullptr;
};

void BM_WatchedPageWrite(benchmark::State& state) {
    const VAddr page = GuestPage();
    DroppingHooks hooks;
    VideoCore::PageManager pm{&hooks};
    hooks.pm = &pm;
    auto* word = reinterpret_cast<volatile u32*>(page);
    for (auto _ : state) {
        pm.UpdatePageWatchers<true>(page, kPage);
        *word = 1;
    }
}

void BM_Memcpy4K(benchmark::State& state) {
    static char a[kPage], b[kPage];
    for (auto _ : state) {
        benchmark::DoNotOptimize(b);
        std::memcpy(a, b, kPage);
        benchmark::DoNotOptimize(a);
        benchmark::ClobberMemory();
    }
}

// ---- Protection batching ----

std::atomic<u64> g_calls{0};
void CountingProtect(void*, VAddr, u64, Core::MemoryPermission) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
}

/// Masks of about 1,000 pages in runs of 1 to 64 pages with gaps.
std::vector<VideoCore::PageManager::RegionBits> Masks() {
    std::mt19937 rng{5};
    std::vector<VideoCore::PageManager::RegionBits> masks(16);
    for (auto& mask : masks) {
        std::size_t at = 0;
        while (at < 1024) {
            const std::size_t run = 1 + rng() % 64;
            mask.SetRange(at, std::min<std::size_t>(at + run, 1024));
            at += run + (rng() % 4 == 0 ? 1 + rng() % 8 : 0);
        }
    }
    return masks;
}

void BM_RegionUpdate(benchmark::State& state) {
    VideoCore::PageManager pm{nullptr, &CountingProtect, nullptr};
    const auto masks = Masks();
    u64 pages = 0;
    g_calls = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& mask = masks[i++ % masks.size()];
        pm.UpdatePageWatchersForRegion<true, false>(0x100000000ull, mask);
        pm.UpdatePageWatchersForRegion<false, false>(0x100000000ull, mask);
        pages += 2 * mask.Count();
    }
    state.counters["calls"] =
        1000.0 * static_cast<double>(g_calls.load()) / static_cast<double>(pages);
    state.counters["ns/page"] = benchmark::Counter(
        static_cast<double>(pages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PerPageProtect(benchmark::State& state) {
    const auto masks = Masks();
    u64 pages = 0;
    g_calls = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& mask = masks[i++ % masks.size()];
        for (int pass = 0; pass < 2; ++pass) {
            mask.ForEachRange([&](std::size_t a, std::size_t b) {
                for (std::size_t p = a; p < b; ++p) {
                    CountingProtect(nullptr, 0x100000000ull + p * kPage, kPage,
                                    Core::MemoryPermission::Read);
                }
            });
        }
        pages += 2 * mask.Count();
    }
    state.counters["calls"] =
        1000.0 * static_cast<double>(g_calls.load()) / static_cast<double>(pages);
}

BENCHMARK(BM_BareFaultLoop);
BENCHMARK(BM_WatchedPageWrite);
BENCHMARK(BM_Memcpy4K);
BENCHMARK(BM_RegionUpdate);
BENCHMARK(BM_PerPageProtect);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter{true};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.times["BM_BareFaultLoop"];
    const double full = reporter.times["BM_WatchedPageWrite"];
    const double copy = reporter.times["BM_Memcpy4K"];
    if (bare > 0 && full > 0) {
        std::printf(
            "Watched-page write / bare SIGSEGV+mprotect loop: %.2fx (handler share %.1f%%)\n",
            full / bare, 100.0 * (full - bare) / full);
    }
    if (copy > 0 && full > 0) {
        std::printf("Watched-page write / 4 KiB memcpy: %.0fx\n", full / copy);
    }
    benchmark::Shutdown();
    return 0;
}
