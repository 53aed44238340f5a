#pragma once

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Core {

/// What the GPU side does when guest memory changes. The rasterizer implements it.
class GpuMemoryObserver {
public:
    virtual ~GpuMemoryObserver() = default;
    virtual void RegisterMemory(VAddr address, u64 size) = 0;
    virtual void MapMemory(VAddr address, u64 size) = 0;
    virtual void UnmapMemory(VAddr address, u64 size) = 0;
    /// True when the range was mapped for the GPU.
    virtual bool InvalidateMemory(VAddr address, u64 size, int flags) = 0;
    /// Whether the calling thread belongs to the GPU side.
    virtual bool IsGpuSideThread() const = 0;
};

/// The class layer's view of the runtime's guest memory service.
class MemoryManager {
public:
    static MemoryManager& Instance();

    /// Stores the observer and installs the map, unmap and invalidate hooks and the
    /// CPU write hook into the runtime.
    void SetRasterizer(GpuMemoryObserver* rasterizer);
    GpuMemoryObserver* Rasterizer() const {
        return rasterizer.load();
    }

    /// The buffer cache's table of one byte per 4 KiB guest page (non-zero: tracked).
    void SetGpuPageTable(const u8* table, u64 pages);

    void InvalidateMemory(VAddr address, u64 size);
    u64 ClampRangeSize(VAddr address, u64 size) const;
    void CopySparseMemory(VAddr address, u8* destination, u64 size);
    bool TryWriteBacking(VAddr address, const void* source, u64 size);

    /// The span [first, end) of whole 4 KiB pages from the first to the last tracked page
    /// of a CPU write; {0, 0} when nothing is to be invalidated.
    std::pair<VAddr, VAddr> TrackedSpan(VAddr address, u64 length) const;

    /// Copies a range that lies in one piece (mapped or not); used by CopySparseMemory.
    void CopySerial(VAddr address, u8* destination, u64 size, bool use_backing);

private:
    std::atomic<GpuMemoryObserver*> rasterizer{nullptr};
    std::atomic<const u8*> page_table{nullptr};
    std::atomic<u64> page_table_pages{0};
};

/// Counters of protection changes, read by the frame statistics.
struct ProtectStats {
    std::atomic<u64> protect_calls{0};
    std::atomic<u64> protect_pages{0};
    std::atomic<u64> protect_revoke_calls{0};
    std::atomic<u64> protect_revoke_pages{0};
    std::atomic<u64> t_protect_ns{0};
};
ProtectStats& GetProtectStats();

/// Host page protections of guest memory: bit 0 read, bit 1 write.
enum class MemoryPermission : u32 {
    None = 0,
    Read = 1,
    Write = 2,
    ReadWrite = 3,
};

class AddressSpace {
public:
    /// permission: bit 0 read, bit 1 write (a MemoryPermission value).
    static void Protect(VAddr address, u64 size, u32 permission);
    /// The one usable guest interval [0x1000000000, 0xFC00000000).
    static std::vector<std::pair<VAddr, VAddr>> GetUsableRegions();
};

} // namespace Core
