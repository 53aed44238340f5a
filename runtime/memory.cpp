/*
 * Tracks the guest's mappings in a sorted table inside one fixed host reservation. Each entry
 * points at an offset in a single memfd pool that is also mapped once into the host, so host code
 * can copy guest bytes through that view whatever the page protection. Writers change the table
 * under lock_exclusive, which bumps a generation counter on the outermost enter and exit. Readers
 * take the shared lock and stamp what they find into a small per-thread cache that is trusted only
 * while the generation stays the same and even. Table changes queue map, unmap and invalidate
 * events in a ring that flush_hooks hands to the GPU hooks in order once the outermost writer has
 * let go.
 */
#include "runtime/memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/common/optimization_toggles.h"
#include "runtime/memory_internal.h"

namespace runtime_memory {
namespace {

// Bytes reserved by the single mmap in runtime_memory_reserve, the same size as the console's
// range.
constexpr std::uint64_t kReservationSize = kRuntimeReservationEnd - kRuntimeReservationBase;
// When all 8192 slots hold undelivered events, queue_event stops the host rather than dropping an
// event.
constexpr std::size_t kHookQueueSize = 8192;
constexpr int kCacheEntries = 8;

// kind 0 selects the map hook, 1 the unmap hook, and any other value the invalidate hook.
struct HookEvent {
    std::uint64_t kind;
    std::uint64_t start;
    std::uint64_t length;
};

// A copy of one table entry, stamped with the generation it was read under; cached ignores it once
// the generation moves on.
struct CacheEntry {
    std::uint64_t generation;
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t kind;
    std::uint32_t zero;
    std::uint64_t offset;
};

// Guards the mapping table, the guest blocks and the pending event ring; flush_hooks takes it
// exclusively just long enough to pop one event.
std::shared_mutex g_lock;
// Depth of the writer lock on this thread; when it is nonzero, ReadLock knows the thread already
// excludes every other.
thread_local int t_exclusive_depth = 0;
// Incremented on the outermost lock and again on the outermost unlock, so it is odd only while a
// writer holds the table. Each finished write moves it on by two, which invalidates every thread's
// cached entries at once.
std::atomic<std::uint64_t> g_generation{0};
// Table splits still to fail as if the table could not grow (set by tests).
std::atomic<int> g_failing_splits{0};

thread_local CacheEntry t_cache[kCacheEntries] = {};
thread_local std::uint32_t t_cache_next = 0;

bool g_reserved = false;
// drop_range clears the range before each insert, so entries stay sorted and non-overlapping;
// their ends are therefore sorted too, which is what lower_index searches on.
std::vector<Vma> g_vmas;
// Memory the host placed for the guest outside the table (start, end exclusive), sorted.
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_guest_blocks;

// The direct pool occupies the start of the file, and the flexible area begins at offset
// pool_size_bytes(); the value stays -1 until pool() succeeds.
int g_backing_fd = -1;
// Stored only after g_backing_fd is set, so a thread that loads a non-null base also sees the
// descriptor.
std::atomic<std::uint8_t*> g_backing_base{nullptr};
std::mutex g_pool_mutex;

HookEvent g_pending[kHookQueueSize];
std::size_t g_pending_head = 0;
std::size_t g_pending_count = 0;

// Hooks are read again at delivery, so events queued for a hook that is cleared before delivery
// are discarded.
runtime_memory_hook g_hook_map = nullptr;
runtime_memory_hook g_hook_unmap = nullptr;
runtime_memory_hook g_hook_invalidate = nullptr;

// 0 means VT_LOW_BASE has not been read yet.
std::uint64_t g_low_next = 0;
// One bit per guest page of the flexible area, with page 0 at backing offset pool_size_bytes();
// drop_range clears the bits of released flexible entries.
std::uint64_t g_flex_bitmap[kFlexiblePages / 64] = {};

Counters g_counters;

// round_up(0x4001, 0x4000) gives 0x8000, and an already aligned value comes back unchanged.
std::uint64_t round_up(std::uint64_t value, std::uint64_t align) {
    return (value + align - 1) / align * align;
}
std::uint64_t round_down(std::uint64_t value, std::uint64_t align) {
    return value / align * align;
}

// The per-thread region cache is consulted unless optimization toggle 0 is reported disabled.
bool region_cache_enabled() {
    return !runtime_optimization_disabled(0);
}

// stdout is flushed first so earlier output is not lost; _exit(21) then skips atexit handlers and
// destructors.
[[noreturn]] void stop(const char* message) {
    std::fflush(stdout);
    std::fputs(message, stderr);
    std::fflush(stderr);
    _exit(21);
}

// Index of the first entry whose end lies above address.
std::size_t lower_index(std::uint64_t address) {
    auto it = std::upper_bound(g_vmas.begin(), g_vmas.end(), address,
                               [](std::uint64_t a, const Vma& v) { return a < v.end; });
    return static_cast<std::size_t>(it - g_vmas.begin());
}

// The entry containing address, or null.
const Vma* containing(std::uint64_t address) {
    std::size_t i = lower_index(address);
    // lower_index can land on an entry that begins past the address, which means the address lies
    // in a gap.
    if (i < g_vmas.size() && g_vmas[i].start <= address) {
        return &g_vmas[i];
    }
    return nullptr;
}

// While a writer holds the lock, no shared reader can run, so an odd generation here means this
// thread is the writer in the middle of a change; nothing seen then is cached.
void remember(const Vma& v, std::uint64_t generation) {
    if (generation & 1) {
        return;
    }
    CacheEntry& e = t_cache[t_cache_next++ % kCacheEntries];
    e = {generation, v.start, v.end, v.kind, 0, v.offset};
}

// A cached entry valid for the current generation that contains address.
const CacheEntry* cached(std::uint64_t address) {
    // No lock is taken here: an entry stamped before a write cannot match afterwards, because the
    // write has advanced the generation by two.
    std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return nullptr;
    }
    for (const CacheEntry& e : t_cache) {
        if (e.generation == generation && e.start <= address && address < e.end && e.end != 0) {
            return &e;
        }
    }
    return nullptr;
}

// Readers lock only when this thread is not already the writer.
struct ReadLock {
    bool held;
    ReadLock() : held(t_exclusive_depth == 0) {
        if (held) {
            g_lock.lock_shared();
        }
    }
    ~ReadLock() {
        if (held) {
            g_lock.unlock_shared();
        }
    }
};

// Replaces [start, start + length) by an inaccessible placeholder, keeping the
// reservation (nothing inside it is ever given back to the host).
void release_to_placeholder(std::uint64_t start, std::uint64_t length) {
    // MAP_FIXED replaces any views already in the range with fresh PROT_NONE anonymous pages, so
    // the range stays claimed in the host address space.
    void* p = mmap(reinterpret_cast<void*>(start), length, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
        host_failure("unmapping a view", start, length);
    }
}

void check_inside_reservation(std::uint64_t start, std::uint64_t end) {
    // The end <= start test also catches an empty range and one whose end wrapped around.
    if (start < kRuntimeReservationBase || end > kRuntimeReservationEnd || end <= start) {
        std::fflush(stdout);
        std::fprintf(stderr, "STOP: guest range outside the reservation (%p +0x%llx)\n",
                     reinterpret_cast<void*>(start), static_cast<unsigned long long>(end - start));
        std::fflush(stderr);
        _exit(21);
    }
}

void zero_backing(std::uint64_t offset, std::uint64_t length) {
    // Punching a hole drops the pages so the offsets read back as zeros; if the file system
    // refuses, the bytes are zeroed through the backing view instead.
    if (fallocate(g_backing_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
        std::memset(backing_base() + offset, 0, length);
    }
}

// Grows the capacity first (to at least 256 entries, otherwise double), then inserts at the sorted
// position; returns false on allocation failure.
bool insert_entry(const Vma& v) {
    try {
        if (g_vmas.size() == g_vmas.capacity()) {
            g_vmas.reserve(std::max<std::size_t>(256, g_vmas.capacity() * 2));
        }
        g_vmas.insert(g_vmas.begin() + static_cast<std::ptrdiff_t>(lower_index(v.start)), v);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace

Counters& counters() {
    return g_counters;
}

[[noreturn]] void host_failure(const char* label, std::uint64_t address, std::uint64_t size) {
    // errno is saved first because flushing and printing may change it.
    int error = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "STOP: %s failed at %p (+0x%llx), error %lu\n", label,
                 reinterpret_cast<void*>(address), static_cast<unsigned long long>(size),
                 static_cast<unsigned long>(error));
    std::fflush(stderr);
    _exit(21);
}

// Text of "8192" gives 8192 << 20 bytes. Null, empty, unparsable or out-of-range text (below 5056
// or above 16384) gives 5056 MiB, which is 5301600256 bytes. Characters after the digits are
// ignored, so "6000x" gives 6000 MiB.
std::uint64_t pool_size_for(const char* text) {
    std::uint64_t mib = 5056;
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text, &end, 10);
        if (errno == 0 && end != text && v >= 5056 && v <= 16384) {
            mib = v;
        }
    }
    return mib << 20;
}

std::uint64_t pool_size_bytes() {
    // The variable is read only on the first call.
    static const std::uint64_t size = pool_size_for(std::getenv("VT_DMEM_MB"));
    return size;
}

// Uses double-checked creation: the lock-free load serves every call after the first success, and
// the recheck under g_pool_mutex keeps two racing threads from creating two pools. A failure
// leaves the base null, so a later call tries again.
bool pool() {
    if (g_backing_base.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard guard(g_pool_mutex);
    if (g_backing_base.load(std::memory_order_acquire)) {
        return true;
    }
    runtime_memory_reserve();
    std::uint64_t size = pool_size_bytes() + kFlexibleAreaSize;
    int fd = memfd_create("guest-memory", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int error = errno;
        std::fprintf(stderr,
                     "Runtime: cannot create %llu MiB of guest memory (error %lu); is the page "
                     "file large enough?\n",
                     static_cast<unsigned long long>(size >> 20),
                     static_cast<unsigned long>(error));
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // MAP_SHARED makes this view share pages with the guest views that place maps from the same
    // file, so a write through either one is seen by the other.
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return false;
    }
    g_backing_fd = fd;
    g_backing_base.store(static_cast<std::uint8_t*>(view), std::memory_order_release);
    return true;
}

std::uint8_t* backing_base() {
    return g_backing_base.load(std::memory_order_acquire);
}

std::uint64_t* flexible_bitmap() {
    return g_flex_bitmap;
}

// Host bits are 1 read, 2 write and 4 execute, and both write and execute imply read:
// kProtCpuWrite gives 3, and kProtCpuExec alone gives 5. The GPU read and write flags count as CPU
// access here.
std::uint32_t host_bits(std::uint32_t guest) {
    std::uint32_t bits = 0;
    if (guest & kProtCpuExec) {
        bits |= 5;
    }
    if (guest & (kProtCpuRead | kProtGpuRead)) {
        bits |= 1;
    }
    if (guest & (kProtCpuWrite | kProtGpuWrite)) {
        bits |= 3;
    }
    return bits;
}

// Bit 2 without bit 1 still gives read and write; for example, 2 gives PROT_READ | PROT_WRITE.
int host_prot(std::uint32_t bits) {
    if (bits & 4) {
        if (bits & 2) {
            return PROT_READ | PROT_WRITE | PROT_EXEC;
        }
        if (bits & 1) {
            return PROT_READ | PROT_EXEC;
        }
        return PROT_EXEC;
    }
    if (bits & 2) {
        return PROT_READ | PROT_WRITE;
    }
    if (bits & 1) {
        return PROT_READ;
    }
    return PROT_NONE;
}

void lock_exclusive() {
    // Only the outermost call takes g_lock and makes the generation odd; nested calls on the same
    // thread only count.
    if (t_exclusive_depth++ == 0) {
        g_lock.lock();
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void unlock_exclusive() {
    if (--t_exclusive_depth == 0) {
        // The generation turns even before g_lock is released, so no reader that gets the lock
        // sees it odd.
        g_generation.fetch_add(1, std::memory_order_acq_rel);
        g_lock.unlock();
    }
}

std::uint64_t table_generation() {
    return g_generation.load(std::memory_order_acquire);
}

void queue_event(std::uint64_t kind, std::uint64_t start, std::uint64_t length) {
    runtime_memory_hook hook =
        kind == 0 ? g_hook_map : (kind == 1 ? g_hook_unmap : g_hook_invalidate);
    // Events of a kind whose hook is null are never queued.
    if (!hook) {
        return;
    }
    if (g_pending_count == kHookQueueSize) {
        stop("STOP: GPU hook queue overflow\n");
    }
    // The new event goes into the slot after the last pending one: with head 8190 and 3 pending,
    // it writes slot (8190 + 3) % 8192 = 1.
    g_pending[(g_pending_head + g_pending_count) % kHookQueueSize] = {kind, start, length};
    ++g_pending_count;
}

void flush_hooks() {
    if (t_exclusive_depth != 0) {
        return; // the outermost writer delivers after it lets go
    }
    // One thread delivers at a time, so hooks run in the order the changes were made even
    // when several threads change memory at once; a hook that changes memory itself
    // delivers its own events on the same thread (the mutex is recursive).
    static std::recursive_mutex delivery;
    std::lock_guard deliver(delivery);
    // Each event is popped under g_lock, and its hook is called with the lock released, so a hook
    // may map or query memory.
    for (;;) {
        HookEvent event;
        runtime_memory_hook hook;
        {
            std::unique_lock guard(g_lock);
            if (g_pending_count == 0) {
                return;
            }
            event = g_pending[g_pending_head];
            g_pending_head = (g_pending_head + 1) % kHookQueueSize;
            --g_pending_count;
            hook =
                event.kind == 0 ? g_hook_map : (event.kind == 1 ? g_hook_unmap : g_hook_invalidate);
        }
        if (hook) {
            hook(event.start, event.length);
        }
    }
}

// Cuts the entry that strictly contains address into [start, address) and [address, end). Returns
// 0 without any change when address is in a gap, at an entry start or past the last entry, and -1
// when the table cannot grow.
int split_at(std::uint64_t address) {
    std::size_t i = lower_index(address);
    if (i >= g_vmas.size() || g_vmas[i].start >= address) {
        return 0;
    }
    // While the count set by fail_splits_for_tests is positive, each real split consumes one and
    // fails.
    if (g_failing_splits.load(std::memory_order_relaxed) > 0 &&
        g_failing_splits.fetch_sub(1, std::memory_order_relaxed) > 0) {
        return -1;
    }
    Vma upper = g_vmas[i];
    std::uint64_t cut = address - upper.start;
    upper.start = address;
    // Halves of direct and flexible entries keep pointing at the same backing bytes: cutting
    // 0x4000 into an entry at offset 0x20000 gives an upper half at offset 0x24000.
    if (upper.kind == kKindDirect || upper.kind == kKindFlexible) {
        upper.offset += cut;
    }
    try {
        g_vmas.insert(g_vmas.begin() + static_cast<std::ptrdiff_t>(i) + 1, upper);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The lower half is shortened only after the insert has succeeded, so a failure leaves the
    // table as it was.
    g_vmas[i].end = address;
    return 0;
}

// Removes every table entry inside [start, end) after cutting the entries that cross either end;
// host views are left for the caller to replace.
int drop_range(std::uint64_t start, std::uint64_t end) {
    if (split_at(start) != 0 || split_at(end) != 0) {
        return -1;
    }
    std::size_t first = lower_index(start);
    std::size_t last = first;
    // After the cuts, the entries inside the range are consecutive from lower_index(start), and
    // the first one that ends past end stops the scan.
    while (last < g_vmas.size() && g_vmas[last].end <= end && g_vmas[last].start >= start) {
        const Vma& v = g_vmas[last];
        if (v.kind == kKindFlexible) {
            std::uint64_t length = v.end - v.start;
            g_counters.flexible_bytes.fetch_sub(length, std::memory_order_relaxed);
            // For example, an entry at offset pool_size_bytes() + 3 * 0x4000 with length 0x8000
            // clears bitmap bits 3 and 4; its bytes are then zeroed so a later mapping of them
            // starts empty.
            std::uint64_t base_page = (v.offset - pool_size_bytes()) / kRuntimeGuestPage;
            for (std::uint64_t p = 0; p < length / kRuntimeGuestPage; ++p) {
                std::uint64_t page = base_page + p;
                if (page < kFlexiblePages) {
                    g_flex_bitmap[page / 64] &= ~(1ULL << (page % 64));
                }
            }
            zero_backing(v.offset, length);
        }
        ++last;
    }
    g_vmas.erase(g_vmas.begin() + static_cast<std::ptrdiff_t>(first),
                 g_vmas.begin() + static_cast<std::ptrdiff_t>(last));
    return 0;
}

// Picks or checks the address, maps the host view, then replaces whatever entries covered the
// range with one new entry. On success the start is written to *address; on failure *address is
// left untouched.
std::int32_t place(std::uint64_t* address, std::uint64_t length, std::uint32_t protection,
                   std::uint32_t flags, std::uint64_t alignment, std::uint32_t kind,
                   std::int32_t memory_type, std::uint64_t backing_offset) {
    if (length == 0) {
        return kEInval;
    }
    length = round_up(length, kRuntimeGuestPage);
    if (alignment < kRuntimeGuestPage) {
        alignment = kRuntimeGuestPage;
    }
    std::uint64_t start = *address;
    if (flags & kMapFixed) {
        if (start == 0 || start % kRuntimeGuestPage != 0) {
            return kEInval;
        }
        // With kMapNoOverwrite, a fixed request fails when any overlapping entry is more than a
        // reservation.
        if (flags & kMapNoOverwrite) {
            for (std::size_t i = lower_index(start);
                 i < g_vmas.size() && g_vmas[i].start < start + length; ++i) {
                if (g_vmas[i].kind != kKindReserved) {
                    return kENoMem;
                }
            }
        }
    } else {
        // First fit from the hint, or from the reservation base when the hint lies at or below it.
        // Each overlapping entry pushes the candidate to that entry's end, rounded up to the
        // alignment; with alignment 0x10000, an entry [base, base + 0x4000) moves a zero hint to
        // base + 0x10000.
        std::uint64_t candidate =
            start <= kRuntimeReservationBase ? kRuntimeReservationBase : start;
        candidate = round_up(candidate, alignment);
        for (std::size_t i = lower_index(candidate);
             i < g_vmas.size() && g_vmas[i].start < candidate + length; ++i) {
            candidate = round_up(g_vmas[i].end, alignment);
        }
        if (candidate == 0 || candidate + length > kRuntimeReservationEnd ||
            candidate + length < candidate) {
            return kENoMem;
        }
        start = candidate;
    }
    std::uint64_t end = start + length;
    check_inside_reservation(start, end);

    // Reserved kinds get an inaccessible placeholder; every other kind maps backing_offset of the
    // memfd with the guest protection translated to host bits.
    if (kind == kKindReserved) {
        release_to_placeholder(start, length);
    } else {
        int prot = host_prot(host_bits(protection));
        void* p = mmap(reinterpret_cast<void*>(start), length, prot, MAP_SHARED | MAP_FIXED,
                       g_backing_fd, static_cast<off_t>(backing_offset));
        if (p == MAP_FAILED) {
            host_failure("mapping a view of the backing store", start, length);
        }
    }
    // drop_range also settles the flexible accounting of the entries being replaced; reserved
    // entries record offset 0.
    if (drop_range(start, end) != 0 ||
        !insert_entry({start, end, kind, protection, memory_type, 0,
                       kind == kKindReserved ? 0 : backing_offset})) {
        return kENoMem;
    }
    if (kind != kKindReserved) {
        if (kind == kKindFlexible) {
            g_counters.flexible_bytes.fetch_add(length, std::memory_order_relaxed);
        }
        queue_event(0, start, length);
    }
    *address = start;
    return kOk;
}

// Changes and records the guest protection over a range; a type that is not negative also replaces
// each entry's memory type.
std::int32_t protect_locked(std::uint64_t address, std::uint64_t length, std::uint32_t protection,
                            std::int32_t type) {
    if (protection & ~kProtValid) {
        return kEInval;
    }
    // The range is widened to whole guest pages: base + 0x4100 with length 0x100 covers [base +
    // 0x4000, base + 0x8000).
    std::uint64_t start = round_down(address, kRuntimeGuestPage);
    std::uint64_t end = round_up(address + length, kRuntimeGuestPage);
    if (end > start) {
        std::uint64_t position = start;
        // Every byte must lie in consecutive non-reserved entries; a gap or a reservation refuses
        // the call before anything changes.
        for (std::size_t i = lower_index(start); position < end; ++i) {
            if (i >= g_vmas.size() || g_vmas[i].start > position ||
                g_vmas[i].kind == kKindReserved) {
                return kEInval;
            }
            position = g_vmas[i].end;
        }
        // A refused change would leave the pages with protections the tables do not
        // describe; that is never silently accepted.
        if (mprotect(reinterpret_cast<void*>(start), end - start,
                     host_prot(host_bits(protection))) != 0) {
            host_failure("changing page protection", start, end - start);
        }
        // Entries are cut only at the two range ends, so the parts of neighbouring entries outside
        // the range keep their protection.
        if (split_at(start) != 0 || split_at(end) != 0) {
            return kENoMem;
        }
        for (std::size_t i = lower_index(start); i < g_vmas.size() && g_vmas[i].start < end; ++i) {
            g_vmas[i].protection = protection;
            if (type >= 0) {
                g_vmas[i].type = type;
            }
        }
    }
    queue_event(2, start, end - start);
    g_counters.protects.fetch_add(1, std::memory_order_relaxed);
    return kOk;
}

std::int32_t unmap_locked(std::uint64_t address, std::uint64_t length) {
    // The address must be page aligned, and the end is rounded up to a whole page.
    if (address % kRuntimeGuestPage != 0 || length == 0) {
        return kEInval;
    }
    std::uint64_t end = round_up(address + length, kRuntimeGuestPage);
    // The table is cut at both ends first: when it cannot grow, nothing has changed yet and
    // the views stay where the table says they are.
    if (split_at(address) != 0 || split_at(end) != 0) {
        return kENoMem;
    }
    // After the cuts, each entry here lies wholly inside the range; gaps between entries are not
    // touched.
    for (std::size_t i = lower_index(address); i < g_vmas.size() && g_vmas[i].start < end; ++i) {
        const Vma& v = g_vmas[i];
        std::uint64_t s = std::max(v.start, address);
        std::uint64_t e = std::min(v.end, end);
        if (v.kind != kKindReserved) {
            // The unmap event is queued before the view is replaced.
            queue_event(1, s, e - s);
        }
        release_to_placeholder(s, e - s);
    }
    // The cuts are already made, so drop_range's own split_at calls return 0 before the test count
    // is consulted.
    if (drop_range(address, end) != 0) {
        return kENoMem;
    }
    return kOk;
}

void fail_splits_for_tests(int count) {
    g_failing_splits.store(count, std::memory_order_relaxed);
}

std::vector<Vma> snapshot() {
    ReadLock guard;
    return g_vmas;
}

// out may be null when the caller only needs to know whether an entry covers the address.
bool find(std::uint64_t address, Vma* out) {
    ReadLock guard;
    const Vma* v = containing(address);
    if (v && out) {
        *out = *v;
    }
    return v != nullptr;
}

} // namespace runtime_memory

using namespace runtime_memory;

void runtime_memory_reserve() {
    static std::mutex reserve_mutex;
    std::lock_guard guard(reserve_mutex);
    if (g_reserved) {
        return;
    }
    // MAP_FIXED_NOREPLACE refuses to cover anything already mapped. A kernel that does not know
    // the flag treats the address as a hint, which the address comparison catches; errno is then
    // set to EEXIST for the report.
    void* p = mmap(reinterpret_cast<void*>(kRuntimeReservationBase), kReservationSize, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(kRuntimeReservationBase)) {
        if (p != MAP_FAILED) {
            munmap(p, kReservationSize); // an older kernel placed it elsewhere
            errno = EEXIST;
        }
        host_failure("reserving the PS4 address range (link with --disable-high-entropy-va)",
                     kRuntimeReservationBase, kReservationSize);
    }
    g_reserved = true;
}

void* runtime_low_map(std::uint64_t size, std::uint32_t flags) {
    MemoryWriteLock guard;
    if (g_low_next == 0) {
        g_low_next = 0x400000;
        // strtoull with base 0 accepts hex such as 0x800000.
        if (const char* text = std::getenv("VT_LOW_BASE"); text && *text) {
            g_low_next = std::strtoull(text, nullptr, 0);
        }
    }
    size = round_up(size, kRuntimeGuestPage);
    // Bump allocation: a size of 0x5000 rounds to 0x8000, the block goes at 0x400000, and the next
    // try starts at 0x418000. An address already in use is skipped for the next one, until a block
    // fits or the reservation base is reached.
    for (;;) {
        if (g_low_next + size > kRuntimeReservationBase || g_low_next + size < g_low_next) {
            return nullptr;
        }
        std::uint64_t at = g_low_next;
        g_low_next += size + 0x10000;
        // These blocks are private anonymous memory, not views of the backing store, so the
        // backing readers and writers cannot reach them; g_guest_blocks records them for
        // runtime_memory_is_guest.
        void* p = mmap(reinterpret_cast<void*>(at), size, host_prot(flags),
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == reinterpret_cast<void*>(at)) {
            g_guest_blocks.insert(std::upper_bound(g_guest_blocks.begin(), g_guest_blocks.end(),
                                                   std::make_pair(at, at + size)),
                                  {at, at + size});
            return p;
        }
        if (p != MAP_FAILED) {
            munmap(p, size); // not where it was asked for: someone else lives there
        }
    }
}

void runtime_memory_set_gpu_hooks(runtime_memory_hook map, runtime_memory_hook unmap,
                                  runtime_memory_hook invalidate) {
    runtime_toggle_watcher_start_from_env(); // no effect when unset or already running
    {
        // The hooks are set and the existing mappings queued under one lock, so no change can slip
        // between the two steps.
        MemoryWriteLock guard;
        g_hook_map = map;
        g_hook_unmap = unmap;
        g_hook_invalidate = invalidate;
        if (map) {
            for (const Vma& v : g_vmas) {
                if (v.kind != kKindReserved) {
                    queue_event(0, v.start, v.end - v.start);
                }
            }
        }
    }
    flush_hooks();
}

int runtime_memory_read_backing(std::uint64_t address, void* destination, std::uint64_t length) {
    if (length == 0) {
        return 1;
    }
    std::uint8_t* base = backing_base();
    if (!base) {
        return 0;
    }
    // Fast path without any lock: when a cached entry covers the whole range, the bytes are copied
    // straight from its backing offset.
    if (region_cache_enabled()) {
        if (const CacheEntry* e = cached(address);
            e && e->kind != kKindReserved && address + length <= e->end) {
            std::memcpy(destination, base + e->offset + (address - e->start), length);
            return 1;
        }
    }
    ReadLock guard;
    std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    auto* out = static_cast<std::uint8_t*>(destination);
    std::uint64_t position = address;
    std::uint64_t finish = address + length;
    std::size_t i = lower_index(address);
    bool first = true;
    // Copies chunk by chunk from each entry's offset: 0x2000 bytes at A + 0x3000, across [A, A +
    // 0x4000) at offset X and a following entry at offset Y, copy 0x1000 bytes from X + 0x3000 and
    // then 0x1000 bytes from Y.
    while (position < finish) {
        if (i >= g_vmas.size() || g_vmas[i].start > position || g_vmas[i].kind == kKindReserved) {
            return 0;
        }
        const Vma& v = g_vmas[i];
        if (first) {
            remember(v, generation);
            first = false;
        }
        std::uint64_t chunk = std::min(v.end, finish) - position;
        std::memcpy(out, base + v.offset + (position - v.start), chunk);
        out += chunk;
        position += chunk;
        ++i;
    }
    return 1;
}

// Walks the entries like runtime_memory_read_backing, but copies the other way and skips the
// cache; bytes written before a gap stay written.
int runtime_memory_write_backing(std::uint64_t address, const void* source, std::uint64_t length) {
    if (length == 0) {
        return 1;
    }
    std::uint8_t* base = backing_base();
    if (!base) {
        return 0;
    }
    ReadLock guard;
    auto* in = static_cast<const std::uint8_t*>(source);
    std::uint64_t position = address;
    std::uint64_t finish = address + length;
    std::size_t i = lower_index(address);
    while (position < finish) {
        if (i >= g_vmas.size() || g_vmas[i].start > position || g_vmas[i].kind == kKindReserved) {
            return 0;
        }
        const Vma& v = g_vmas[i];
        std::uint64_t chunk = std::min(v.end, finish) - position;
        std::memcpy(base + v.offset + (position - v.start), in, chunk);
        in += chunk;
        position += chunk;
        ++i;
    }
    return 1;
}

std::uint64_t runtime_memory_clamp(std::uint64_t address, std::uint64_t length) {
    if (region_cache_enabled()) {
        if (const CacheEntry* e = cached(address);
            e && e->kind != kKindReserved && address + length <= e->end) {
            return length;
        }
    }
    ReadLock guard;
    std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    std::size_t i = lower_index(address);
    // An address inside a reservation-only entry returns 0, but that entry is still cached so that
    // later region queries find it.
    if (i >= g_vmas.size() || g_vmas[i].start > address || g_vmas[i].kind == kKindReserved) {
        if (i < g_vmas.size() && g_vmas[i].start <= address) {
            remember(g_vmas[i], generation);
        }
        return 0;
    }
    remember(g_vmas[i], generation);
    // Extends across following non-reserved entries with no gap between them: with [A, A + 0x4000)
    // and [A + 0x4000, A + 0xC000), a request for 0x100000 bytes at A + 0x1000 is clamped to
    // 0xB000.
    std::uint64_t extent = g_vmas[i].end;
    for (++i; i < g_vmas.size() && g_vmas[i].start == extent && g_vmas[i].kind != kKindReserved;
         ++i) {
        extent = g_vmas[i].end;
    }
    return std::min(extent - address, length);
}

int runtime_memory_region(std::uint64_t address, std::uint64_t* start, std::uint64_t* end,
                          int* mapped) {
    if (region_cache_enabled()) {
        if (const CacheEntry* e = cached(address)) {
            *start = e->start;
            *end = e->end;
            *mapped = e->kind != kKindReserved;
            return 1;
        }
    }
    ReadLock guard;
    std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    std::size_t i = lower_index(address);
    if (i >= g_vmas.size()) {
        return 0;
    }
    const Vma& v = g_vmas[i];
    if (v.start <= address) {
        remember(v, generation);
        *start = v.start;
        *end = v.end;
        *mapped = v.kind != kKindReserved;
        return 1;
    }
    *start = i > 0 ? g_vmas[i - 1].end : 0;
    *end = v.start;
    *mapped = 0;
    return 1;
}

int runtime_memory_is_mapped(std::uint64_t address, std::uint64_t length) {
    if (length == 0) {
        return 1;
    }
    if (region_cache_enabled()) {
        if (const CacheEntry* e = cached(address);
            e && e->kind != kKindReserved && address + length <= e->end) {
            return 1;
        }
    }
    ReadLock guard;
    std::uint64_t position = address;
    std::uint64_t finish = address + length;
    for (std::size_t i = lower_index(address); position < finish; ++i) {
        if (i >= g_vmas.size() || g_vmas[i].start > position || g_vmas[i].kind == kKindReserved) {
            return 0;
        }
        position = g_vmas[i].end;
    }
    return 1;
}

// Blocks stay sorted by start and then end, which the binary search in runtime_memory_is_guest
// needs.
void runtime_memory_add_guest_block(std::uint64_t start, std::uint64_t length) {
    MemoryWriteLock guard;
    const std::pair<std::uint64_t, std::uint64_t> block{start, start + length};
    g_guest_blocks.insert(std::upper_bound(g_guest_blocks.begin(), g_guest_blocks.end(), block),
                          block);
}

void runtime_memory_remove_guest_block(std::uint64_t start) {
    MemoryWriteLock guard;
    const auto it = std::find_if(g_guest_blocks.begin(), g_guest_blocks.end(),
                                 [&](const auto& b) { return b.first == start; });
    if (it != g_guest_blocks.end()) {
        g_guest_blocks.erase(it);
    }
}

int runtime_memory_is_guest(std::uint64_t address, std::uint64_t length) {
    if (length == 0) {
        return 1;
    }
    if (address + length < address) {
        return 0;
    }
    {
        ReadLock guard;
        // Only the last block starting at or before address is checked, and the range must end
        // inside it. With a block [0x400000, 0x408000), address 0x404000 with length 0x4000
        // passes, while length 0x4001 falls through to the table.
        auto it = std::upper_bound(g_guest_blocks.begin(), g_guest_blocks.end(), address,
                                   [](std::uint64_t a, const auto& b) { return a < b.first; });
        if (it != g_guest_blocks.begin() && address + length <= std::prev(it)->second) {
            return 1;
        }
    }
    return runtime_memory_is_mapped(address, length);
}

void runtime_memory_gpu_protect(std::uint64_t address, std::uint64_t length, int allow_read,
                                int allow_write) {
    // Mask over host bits: allowing writes keeps everything (7), reads only removes write (5), and
    // neither keeps only execute (4). A read-write entry (3) with allow_read becomes 3 & 5 = 1,
    // which is PROT_READ.
    std::uint32_t mask = allow_write ? 7u : (allow_read ? 5u : 4u);
    ReadLock guard;
    std::uint64_t finish = address + length;
    for (std::size_t i = lower_index(address); i < g_vmas.size() && g_vmas[i].start < finish; ++i) {
        const Vma& v = g_vmas[i];
        if (v.kind == kKindReserved) {
            continue;
        }
        // Ranges are clipped to each entry and rounded to 4 KiB host pages rather than guest
        // pages, so the narrowed span can be smaller than a guest page.
        std::uint64_t s = round_down(std::max(v.start, address), 0x1000);
        std::uint64_t e = std::min(v.end, round_up(finish, 0x1000));
        if (e <= s) {
            continue;
        }
        if (mprotect(reinterpret_cast<void*>(s), e - s,
                     host_prot(host_bits(v.protection) & mask)) != 0) {
            host_failure("narrowing page protection for GPU tracking", s, e - s);
        }
    }
}

void runtime_memory_report() {
    std::size_t regions;
    {
        // Only the entry count needs the lock; the counters are atomics read without it.
        ReadLock guard;
        regions = g_vmas.size();
    }
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%llu, budget=%llu\n",
                static_cast<std::size_t>(g_counters.allocations.load()),
                static_cast<std::size_t>(g_counters.maps.load()),
                static_cast<unsigned long long>(g_counters.live_bytes.load()),
                static_cast<unsigned long long>(pool_size_bytes()));
    std::printf("Runtime: flexible maps=%zu, in use=%llu, protects=%zu, queries=%zu, regions=%zu\n",
                static_cast<std::size_t>(g_counters.flexible_maps.load()),
                static_cast<unsigned long long>(g_counters.flexible_bytes.load()),
                static_cast<std::size_t>(g_counters.protects.load()),
                static_cast<std::size_t>(g_counters.queries.load()), regions);
}

namespace {
// Being atomic, the hook can be set or read from any thread without taking the table lock.
std::atomic<runtime_cpu_write_hook> g_cpu_write_hook{nullptr};
} // namespace

void runtime_set_cpu_write_hook(runtime_cpu_write_hook hook) {
    g_cpu_write_hook.store(hook, std::memory_order_release);
}

runtime_cpu_write_hook runtime_cpu_write_hook_current() {
    return g_cpu_write_hook.load(std::memory_order_acquire);
}
