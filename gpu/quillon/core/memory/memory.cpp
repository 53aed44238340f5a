/*
 * Connects the class layer's memory manager to the runtime's guest memory service. SetRasterizer
 * installs hooks that pass runtime map, unmap and invalidate events to the GPU observer. It also
 * installs a CPU write hook that narrows each host write to the pages the buffer cache's page
 * table marks before invalidating them. CopySparseMemory reads guest ranges into host buffers,
 * zero-filling unmapped pieces, and splits copies of 2 MiB or more into 512 KiB chunks. Protect
 * changes host page protections, and both Protect and the chunked copies feed counters that the
 * frame statistics read.
 */
#include "core/memory/memory.h"
#include "core/memory/copy_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/resource.h>

#include "runtime/fault/write_log.h"
#include "runtime/libc.h"
#include "runtime/memory.h"
#include "video_core/renderer_vulkan/vt_copy.h"

namespace Core {
namespace {

// One page-table byte covers 4 KiB, so address 0x5000 falls in page 5.
constexpr u64 kTrackPage = 0x1000;
// A write starting at or past this address, or running past it, is never looked up in the page
// table.
constexpr u64 kCpuWriteLimit = 0x10000000000ULL; // 1 TiB
constexpr u64 kParallelThreshold = 0x200000;     // 2 MiB
// A 3 MiB copy becomes (0x300000 + 0x7FFFF) / 0x80000 = 6 chunks.
constexpr u64 kChunk = 0x80000;                  // 512 KiB

// Read once and cached: on unless VT_BACKING_READS is set and begins with '0'.
bool BackingReadsEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VT_BACKING_READS");
        return v == nullptr || v[0] != '0';
    }();
    return enabled;
}

bool FrameStatsEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VT_FRAME_STATS");
        return v != nullptr && v[0] == '1';
    }();
    return enabled;
}

// Each hook reloads the observer per call and does nothing while none is set; a new mapping is
// registered before it is mapped.
void HookMap(u64 address, u64 size) {
    if (auto* r = MemoryManager::Instance().Rasterizer()) {
        r->RegisterMemory(address, size);
        r->MapMemory(address, size);
    }
}

void HookUnmap(u64 address, u64 size) {
    if (auto* r = MemoryManager::Instance().Rasterizer()) {
        r->UnmapMemory(address, size);
    }
}

void HookInvalidate(u64 address, u64 size) {
    if (auto* r = MemoryManager::Instance().Rasterizer()) {
        r->InvalidateMemory(address, size, 0);
    }
}

// Only the tracked span is invalidated, so a write to untracked pages costs one table scan and no
// GPU call.
void HookCpuWrite(void* destination, u64 length) {
    auto& mm = MemoryManager::Instance();
    const auto [first, end] = mm.TrackedSpan(reinterpret_cast<VAddr>(destination), length);
    if (first != end) {
        mm.InvalidateMemory(first, end - first);
    }
}

} // namespace

MemoryManager& MemoryManager::Instance() {
    static MemoryManager instance;
    return instance;
}

// The observer is stored before the hooks are installed, so a hook that fires at once already
// finds it.
void MemoryManager::SetRasterizer(GpuMemoryObserver* r) {
    rasterizer.store(r);
    runtime_memory_set_gpu_hooks(HookMap, HookUnmap, HookInvalidate);
    runtime_set_cpu_write_hook(HookCpuWrite);
}

// The count is stored before the pointer, so a reader that loads the new pointer also sees its
// count.
void MemoryManager::SetGpuPageTable(const u8* table, u64 pages) {
    page_table_pages.store(pages);
    page_table.store(table);
}

std::pair<VAddr, VAddr> MemoryManager::TrackedSpan(VAddr address, u64 length) const {
    const u8* table = page_table.load();
    // The second test is written as a subtraction so that address + length cannot wrap.
    if (length == 0 || table == nullptr || address >= kCpuWriteLimit ||
        length > kCpuWriteLimit - address) {
        return {0, 0};
    }
    const u64 pages = page_table_pages.load();
    const u64 first_page = address / kTrackPage;
    // The last page is clamped to the table's end. For address 0x1800 and length 0x2000, pages 1
    // to 3 are scanned. If only page 2 is marked, the result is {0x2000, 0x3000}.
    const u64 last_page = std::min((address + length - 1) / kTrackPage, pages ? pages - 1 : 0);
    if (pages == 0 || first_page > last_page) {
        return {0, 0};
    }
    u64 lo = first_page;
    while (lo <= last_page && table[lo] == 0) {
        ++lo;
    }
    if (lo > last_page) {
        return {0, 0};
    }
    u64 hi = last_page;
    // This scan needs no lower bound, because table[lo] is non-zero and lo <= hi.
    while (table[hi] == 0) {
        --hi;
    }
    return {lo * kTrackPage, (hi + 1) * kTrackPage};
}

// The observer's answer is used only by the trace. The trace prints the first eight calls when
// VT_TRACE_INVALIDATE is set.
void MemoryManager::InvalidateMemory(VAddr address, u64 size) {
    bool mapped = false;
    if (auto* r = rasterizer.load()) {
        mapped = r->InvalidateMemory(address, size, 0);
    }
    static const bool trace = std::getenv("VT_TRACE_INVALIDATE") != nullptr;
    if (trace) {
        static std::atomic<int> printed{0};
        if (printed.fetch_add(1) < 8) {
            std::printf("Invalidate %#llx +%#llx: %s\n", static_cast<unsigned long long>(address),
                        static_cast<unsigned long long>(size),
                        mapped ? "GPU mapped" : "not GPU mapped (skipped)");
        }
    }
}

u64 MemoryManager::ClampRangeSize(VAddr address, u64 size) const {
    return runtime_memory_clamp(address, size);
}

// Each step asks the runtime for the region holding the current address and stops the piece at
// that region's end. For 0x3000 bytes from 0x1000 in a region ending at 0x2000, the first piece is
// 0x1000 bytes. Unmapped pieces become zeros. Mapped pieces are read from the backing store when
// allowed and it succeeds, and are copied directly otherwise.
void MemoryManager::CopySerial(VAddr address, u8* destination, u64 size, bool use_backing) {
    u64 done = 0;
    while (done < size) {
        const VAddr at = address + done;
        u64 start = 0, end = 0;
        int mapped = 0;
        u64 piece = size - done;
        if (runtime_memory_region(at, &start, &end, &mapped) == 0) {
            mapped = 0; // past the last mapping: the rest is one unmapped piece
        } else if (end > at) {
            piece = std::min(piece, end - at);
        }
        if (!mapped) {
            std::memset(destination + done, 0, piece);
        } else if (!use_backing ||
                   runtime_memory_read_backing(at, destination + done, piece) != 1) {
            std::memcpy(destination + done, reinterpret_cast<const void*>(at), piece);
        }
        done += piece;
    }
}

void MemoryManager::CopySparseMemory(VAddr address, u8* destination, u64 size) {
    auto* r = rasterizer.load();
    // Backing reads are skipped when no observer is set, when VT_BACKING_READS turns them off, or
    // on a GPU-side thread.
    const bool use_backing = r != nullptr && BackingReadsEnabled() && !r->IsGpuSideThread();
    if (size < kParallelThreshold || !VtCopy::Enabled()) {
        CopySerial(address, destination, size, use_backing);
        return;
    }
    // Chunks of 512 KiB, each copied serially; the copy workers and this thread take
    // them in turn.
    const u64 chunks = (size + kChunk - 1) / kChunk;
    const bool stats = FrameStatsEnabled();
    VtCopy::ParallelFor(chunks, [&](u64 c) {
        const u64 offset = c * kChunk;
        // Only the last chunk is short: 0x2C0000 bytes gives six chunks, the last holding 0x40000
        // bytes.
        const u64 length = std::min(kChunk, size - offset);
        if (!stats) {
            CopySerial(address + offset, destination + offset, length, use_backing);
            return;
        }
        // Each chunk adds its own wall time, thread CPU time, system time and minor faults.
        // Negative deltas are clamped to zero before the unsigned add.
        const auto start = std::chrono::steady_clock::now();
        timespec cpu_start{}, cpu_end{};
        rusage usage_start{}, usage_end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
        getrusage(RUSAGE_THREAD, &usage_start);
        CopySerial(address + offset, destination + offset, length, use_backing);
        getrusage(RUSAGE_THREAD, &usage_end);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
        const auto ns = [](const timespec& t) {
            return static_cast<s64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        const auto us = [](const timeval& t) {
            return static_cast<s64>(t.tv_sec) * 1'000'000 + t.tv_usec;
        };
        CopyStats& copy = GetCopyStats();
        copy.copy_bytes.fetch_add(length, std::memory_order_relaxed);
        copy.t_copy_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count(),
                                 std::memory_order_relaxed);
        copy.t_copy_cpu_ns.fetch_add(
            static_cast<u64>(std::max<s64>(0, ns(cpu_end) - ns(cpu_start))),
            std::memory_order_relaxed);
        copy.copy_sys_us.fetch_add(
            static_cast<u64>(std::max<s64>(0, us(usage_end.ru_stime) - us(usage_start.ru_stime))),
            std::memory_order_relaxed);
        copy.copy_minflt.fetch_add(
            static_cast<u64>(std::max<long>(0, usage_end.ru_minflt - usage_start.ru_minflt)),
            std::memory_order_relaxed);
    });
}

bool MemoryManager::TryWriteBacking(VAddr address, const void* source, u64 size) {
    // Host-side writes into guest memory go to the write log when it is on; when off this
    // costs one test of a flag.
    static const bool logged = VtWriteLog::Enabled();
    if (logged) {
        VtWriteLog::Record(address, source, size, VtWriteLog::kBacking);
    }
    // Succeeds only when the runtime returns 1; the log entry is made even when the write then
    // fails.
    return runtime_memory_write_backing(address, source, size) == 1;
}

ProtectStats& GetProtectStats() {
    static ProtectStats stats;
    return stats;
}

CopyStats& GetCopyStats() {
    static CopyStats stats;
    return stats;
}

// Pages are rounded up, so 0x1800 bytes counts as 2 pages. A call without the write bit also
// counts as a revoke. Time is measured only while frame statistics are on.
void AddressSpace::Protect(VAddr address, u64 size, u32 permission) {
    const auto start = FrameStatsEnabled() ? std::chrono::steady_clock::now()
                                           : std::chrono::steady_clock::time_point{};
    auto& stats = GetProtectStats();
    const u64 pages = (size + kTrackPage - 1) / kTrackPage;
    stats.protect_calls.fetch_add(1, std::memory_order_relaxed);
    stats.protect_pages.fetch_add(pages, std::memory_order_relaxed);
    if ((permission & 2) == 0) {
        stats.protect_revoke_calls.fetch_add(1, std::memory_order_relaxed);
        stats.protect_revoke_pages.fetch_add(pages, std::memory_order_relaxed);
    }
    runtime_memory_gpu_protect(address, size, (permission & 1) != 0, (permission & 2) != 0);
    if (FrameStatsEnabled()) {
        stats.t_protect_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count(),
                                     std::memory_order_relaxed);
    }
}

std::vector<std::pair<VAddr, VAddr>> AddressSpace::GetUsableRegions() {
    // The single interval runs from the runtime reservation's base to its end.
    return {{kRuntimeReservationBase, kRuntimeReservationEnd}};
}

} // namespace Core
