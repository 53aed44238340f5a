#pragma once

// Per-page watches of guest memory and the host page protection that follows from them, and
// the guest fault handler that routes faults on watched pages to the rasterizer.
//
// Every 4 KiB page of guest memory below 2^40 has one state byte: bits 0-6 count the parties
// that watch the page for CPU writes (the texture cache over image ranges, the region manager
// of the buffer cache page by page), bit 7 is the read watch (set by the region manager on
// pages the GPU wrote, in precise readback mode). A page with the read watch is inaccessible,
// one with a write watcher read-only, any other read-write. A write fault on a watched page
// goes to RasterizerHooks::OnWriteFault, any other fault to RasterizerHooks::ReadMemory.
//
// Locks and their order. Page bytes and their protection change only under the spin lock of
// their 4 MiB block (the same block as one region of the memory tracker); a range update takes
// all locks of its range together (Common::LockRange) and holds them across its protection
// calls. Order, outermost first:
//   1. the texture cache's mutex,
//   2. a memory-tracker region's spin lock,
//   3. the page manager's spin locks.
// A holder of a later lock never takes an earlier one. The fault handler holds none of these
// when it calls the rasterizer: the rasterizer's fault path calls InvalidateMemory of the
// caches (which take the texture cache mutex and region locks) without any page-manager lock
// held, and no thread touches guest memory while holding a page-manager lock.

#include <memory>

#include "common/bit_array.h"
#include "common/types.h"
#include "core/memory/memory.h"

namespace VideoCore {

class RasterizerHooks;

class PageManager {
public:
    /// Guest addresses at or above this limit are never tracked.
    static constexpr u64 AddressLimit = 1ull << 40;
    static constexpr u32 PageBits = 12;
    static constexpr u64 PageSize = 1ull << PageBits;
    static constexpr u64 NumPages = AddressLimit >> PageBits;
    /// One lock per 4 MiB block of 1024 pages.
    static constexpr u64 PagesPerLock = 1024;
    static constexpr u64 NumLocks = NumPages / PagesPerLock;

    using RegionBits = Common::BitArray<1024>;
    /// Where protection changes go: Core::AddressSpace::Protect unless a test gives its own.
    using ProtectFn = void (*)(void* context, VAddr address, u64 size,
                               Core::MemoryPermission permission);

    /// Creates the state tables and registers the fault handler (priority 0) with the
    /// process's signal dispatcher.
    explicit PageManager(RasterizerHooks* rasterizer);
    /// The same with another protection function (tests and benchmarks).
    PageManager(RasterizerHooks* rasterizer, ProtectFn protect, void* protect_context);
    ~PageManager();

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    /// No effect (the tables cover the whole space).
    void OnGpuMap(VAddr address, u64 size) const;
    void OnGpuUnmap(VAddr address, u64 size) const;

    /// One write watcher more (track) or fewer on every page that overlaps the range.
    template <bool track>
    void UpdatePageWatchers(VAddr address, u64 size) const;

    /// For every bit i of the mask: on page region_base + 4096 i adds (add) or removes one
    /// write watcher (read false) or the read watch (read true).
    template <bool add, bool read>
    void UpdatePageWatchersForRegion(VAddr region_base, const RegionBits& mask) const;

    /// The state byte of a page (a lock-free snapshot; 0 at or above 2^40).
    u8 PageState(VAddr address) const;
    /// The state bytes (one per page), read without locks elsewhere.
    const u8* PageStates() const;

    /// The access-fault handler registered with Core::SignalDispatch.
    static bool GuestFaultSignalHandler(void* context, void* fault_address);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace VideoCore
