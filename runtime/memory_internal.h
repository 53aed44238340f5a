#pragma once

// Operations on the guest mapping table shared by the kernel memory calls.
// Every function named *_locked, place, split_at and drop_range must be called with
// the write lock held (MemoryWriteLock); flush the hook queue after releasing it.

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/memory.h"

namespace runtime_memory {

// Kinds of mapping entries.
inline constexpr std::uint32_t kKindReserved = 1;
inline constexpr std::uint32_t kKindDirect = 2;
inline constexpr std::uint32_t kKindFlexible = 3;

// Guest protection bits.
inline constexpr std::uint32_t kProtCpuRead = 0x01;
inline constexpr std::uint32_t kProtCpuWrite = 0x02;
inline constexpr std::uint32_t kProtCpuExec = 0x04;
inline constexpr std::uint32_t kProtGpuRead = 0x10;
inline constexpr std::uint32_t kProtGpuWrite = 0x20;
inline constexpr std::uint32_t kProtValid = 0x37;

// Guest map flags.
inline constexpr std::uint32_t kMapFixed = 0x10;
inline constexpr std::uint32_t kMapNoOverwrite = 0x80;

// Guest result codes.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kEInval = static_cast<std::int32_t>(0x80020016);
inline constexpr std::int32_t kENoMem = static_cast<std::int32_t>(0x8002000C);
inline constexpr std::int32_t kEAgain = static_cast<std::int32_t>(0x80020023);
inline constexpr std::int32_t kEAccess = static_cast<std::int32_t>(0x8002000D);

// Size of the flexible area that follows the direct pool in the backing store.
inline constexpr std::uint64_t kFlexibleAreaSize = 0x40000000ULL;
inline constexpr std::uint64_t kFlexiblePages = kFlexibleAreaSize / kRuntimeGuestPage;

struct Vma {
    std::uint64_t start;
    std::uint64_t end; // exclusive
    std::uint32_t kind;
    std::uint32_t protection;
    std::int32_t type;
    std::uint32_t reserved;
    std::uint64_t offset; // backing offset; 0 for reserved entries
};

struct Counters {
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> maps{0};
    std::atomic<std::uint64_t> live_bytes{0};
    std::atomic<std::uint64_t> flexible_maps{0};
    std::atomic<std::uint64_t> flexible_bytes{0};
    std::atomic<std::uint64_t> protects{0};
    std::atomic<std::uint64_t> queries{0};
};
Counters& counters();

// Direct pool size in bytes (VT_DMEM_MB in 5056..16384 MiB, else 5056 MiB); cached.
std::uint64_t pool_size_bytes();
// The pool size a VT_DMEM_MB value gives (null: unset).
std::uint64_t pool_size_for(const char* text);
// Creates the backing store on first use. false (after a message) when it cannot be made.
bool pool();
// Base of the full read/write view of the backing store (null before pool()).
std::uint8_t* backing_base();

// The flexible page bitmap (kFlexiblePages bits); guarded by the write lock.
std::uint64_t* flexible_bitmap();

// Guest protection -> host bits (1 read, 2 write, 4 execute).
std::uint32_t host_bits(std::uint32_t guest_protection);
// Host bits -> mmap/mprotect protection.
int host_prot(std::uint32_t host_bits);

// The table lock, taken for writing through the calling thread's depth.
void lock_exclusive();
void unlock_exclusive();
struct MemoryWriteLock {
    MemoryWriteLock() {
        lock_exclusive();
    }
    ~MemoryWriteLock() {
        unlock_exclusive();
    }
    MemoryWriteLock(const MemoryWriteLock&) = delete;
    MemoryWriteLock& operator=(const MemoryWriteLock&) = delete;
};
std::uint64_t table_generation();

// Placement of one mapping; writes the chosen start to *address.
std::int32_t place(std::uint64_t* address, std::uint64_t length, std::uint32_t protection,
                   std::uint32_t flags, std::uint64_t alignment, std::uint32_t kind,
                   std::int32_t memory_type, std::uint64_t backing_offset);
// Cuts the entry that strictly contains address in two; -1 when the table cannot grow.
int split_at(std::uint64_t address);
// Makes the next count table splits fail as if the table could not grow (tests only).
void fail_splits_for_tests(int count);
// Removes every entry inside [start, end) after splitting at both ends; flexible
// entries give their pages back and their bytes read as zero afterwards.
int drop_range(std::uint64_t start, std::uint64_t end);
std::int32_t protect_locked(std::uint64_t address, std::uint64_t length, std::uint32_t protection,
                            std::int32_t type);
std::int32_t unmap_locked(std::uint64_t address, std::uint64_t length);
// Delivers the queued hook events; call without holding the lock.
void flush_hooks();

// Queues one hook event (0 mapped, 1 unmapped, 2 protection changed) when the hook of
// that kind is registered. Write lock held.
void queue_event(std::uint64_t kind, std::uint64_t start, std::uint64_t length);

// A copy of the mapping table (takes the read lock).
std::vector<Vma> snapshot();
// The entry containing address, under the read lock. false in a gap.
bool find(std::uint64_t address, Vma* out);

// Stops the host after a failed host memory operation:
// "STOP: %s failed at %p (+0x%llx), error %lu" and code 21.
[[noreturn]] void host_failure(const char* label, std::uint64_t address, std::uint64_t size);

} // namespace runtime_memory
