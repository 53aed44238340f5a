/*
 * Implements the console kernel's memory calls over the guest address space. A fixed table of
 * slots records direct allocations as byte ranges of the physical pool, while flexible memory is
 * tracked by a page bitmap whose backing lies just past the pool. Each changing call takes
 * MemoryWriteLock, runs a *_locked helper built on place, unmap_locked or protect_locked, drops
 * the lock and then calls flush_hooks, so queued hooks are delivered outside the lock and in
 * order. Queries read a snapshot of the mapping table. runtime_memory_resolve hands out these
 * entry points by import name.
 */
#include "runtime/kernel/kmemory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "runtime/common/resolver_table.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"

namespace runtime::kmem {
namespace {

using namespace runtime_memory;

constexpr u64 kPage = kRuntimeGuestPage;

// One direct allocation: the pool bytes [offset, offset + size), its memory type, and used nonzero
// while the slot holds it. Slots are unordered, so every lookup scans the whole table.
struct Block {
    u64 offset = 0;
    u64 size = 0;
    s32 type = 0;
    u32 used = 0;
};

// The direct allocation table; guarded by the memory write lock.
Block g_blocks[kDirectSlots];

// Zero is excluded; v & (v - 1) clears the lowest set bit, so only a single-bit value gives 0,
// e.g. 0x4000 & 0x3FFF == 0.
bool is_pow2(u64 v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Example: v = 0x5000, a = 0x4000 gives 0x8FFF / 0x4000 * 0x4000 = 0x8000; a value already aligned
// stays as it is.
u64 round_up(u64 v, u64 a) {
    return (v + a - 1) / a * a;
}

// Accepted alignments are powers of two from one page up to the whole pool.
bool bad_alignment(u64 alignment) {
    return alignment < kPage || alignment > pool_size_bytes() || !is_pow2(alignment);
}

Block* block_containing(u64 offset) {
    for (Block& b : g_blocks) {
        // The offset is compared as a distance from b.offset, so no end sum is formed.
        if (b.used && offset >= b.offset && offset - b.offset < b.size) {
            return &b;
        }
    }
    return nullptr;
}

// Every byte of [offset, offset + length) lies in some used allocation.
bool covered(u64 offset, u64 length) {
    // Jumps to the end of each allocation found, so adjacent allocations cover a range together.
    // Example: blocks [0, 0x4000) and [0x4000, 0xC000), range 0x2000 + 0x8000: position 0x2000,
    // then 0x4000, then 0xC000, which reaches the end 0xA000. A gap anywhere gives false.
    u64 position = offset;
    const u64 end = offset + length;
    while (position < end) {
        const Block* b = block_containing(position);
        if (!b) {
            return false;
        }
        position = b->offset + b->size;
    }
    return true;
}

// The first unused slot in table order, or null once all kDirectSlots are used.
Block* lowest_free_slot() {
    for (Block& b : g_blocks) {
        if (!b.used) {
            return &b;
        }
    }
    return nullptr;
}

std::size_t free_slots() {
    return static_cast<std::size_t>(std::count_if(std::begin(g_blocks), std::end(g_blocks),
                                                  [](const Block& b) { return !b.used; }));
}

// Lock held.
s32 map_direct_locked(u64* address, u64 length, u32 protection, u32 flags, s64 offset,
                      u64 alignment) {
    if (!address || offset < 0) {
        return kEInval;
    }
    // Zero alignment means one page, the same default as direct_allocate and reserve_range.
    if (alignment == 0) {
        alignment = kPage;
    }
    const u64 off = static_cast<u64>(offset);
    // off + length < off catches a wrapped end. The whole range must lie in allocations, though it
    // may span several of them.
    if (bad_alignment(alignment) || off % kPage != 0 || length % kPage != 0 || length == 0 ||
        (protection & ~kProtValid) != 0 || off + length < off || !covered(off, length)) {
        return kEInval;
    }
    // The range is covered, so this lookup finds a block. The type comes only from the allocation
    // holding the first byte.
    const s32 type = block_containing(off)->type;
    // The pool offset is passed as the backing of the new mapping. Only successful maps are
    // counted.
    const s32 r = place(address, length, protection, flags, alignment, kKindDirect, type, off);
    if (r == kOk) {
        counters().maps.fetch_add(1, std::memory_order_relaxed);
    }
    return r;
}

// Lock held.
s32 map_flexible_locked(u64* address, u64 length, u32 protection, u32 flags) {
    if ((protection & ~kProtValid) != 0 || length == 0 || length % kPage != 0 || !address) {
        return kEInval;
    }
    // Refused when the request would push flexible bytes in use past kFlexibleBudget, or when
    // there is no pool.
    if (counters().flexible_bytes.load(std::memory_order_relaxed) + length > kFlexibleBudget ||
        !pool()) {
        return kENoMem;
    }
    const u64 pages = length / kPage;
    u64* bitmap = flexible_bitmap();
    auto bit = [&](u64 p) { return (bitmap[p / 64] >> (p % 64)) & 1; };
    u64 first = 0, run = 0;
    bool found = false;
    // First-fit scan for `pages` clear bits in a row; a set bit restarts the run. Example with
    // pages = 2: bit 0 clear, bit 1 set, bits 2 and 3 clear gives first = 2, found at p = 3.
    for (u64 p = 0; p < kFlexiblePages; ++p) {
        if (bit(p)) {
            run = 0;
            continue;
        }
        if (run == 0) {
            first = p;
        }
        if (++run == pages) {
            found = true;
            break;
        }
    }
    if (!found) {
        return kENoMem;
    }
    auto set_bits = [&](bool on) {
        for (u64 p = first; p < first + pages; ++p) {
            if (on) {
                bitmap[p / 64] |= 1ull << (p % 64);
            } else {
                bitmap[p / 64] &= ~(1ull << (p % 64));
            }
        }
    };
    // The pages are claimed before placing, so on failure they are cleared and their backing bytes
    // zeroed again.
    set_bits(true);
    // Flexible page p lives at pool_size_bytes() + p * kPage in the backing store, after all
    // direct memory.
    const u64 backing = pool_size_bytes() + first * kPage;
    const s32 r = place(address, length, protection, flags, kPage, kKindFlexible, 0, backing);
    if (r == kOk) {
        counters().flexible_maps.fetch_add(1, std::memory_order_relaxed);
    } else {
        set_bits(false);
        if (std::uint8_t* base = backing_base()) {
            std::memset(base + backing, 0, length);
        }
    }
    return r;
}

// Makes released backing bytes read as zero.
void zero_backing(u64 offset, u64 length) {
    std::uint8_t* base = backing_base();
    if (!base || length == 0) {
        return;
    }
    // MADV_REMOVE frees the backing pages so they read back as zero; if the call fails, the bytes
    // are zeroed by hand instead.
    if (madvise(base + offset, length, MADV_REMOVE) != 0) {
        std::memset(base + offset, 0, length);
    }
}

// The part of a direct mapping whose backing meets [offset, end), as an address range.
bool next_direct_mapping_in(u64 offset, u64 end, u64* start_out, u64* length_out) {
    // Returns the first direct view in snapshot order whose backing overlaps the range, clipped to
    // it. Example: a view at 0x10000000 backing offset 0x4000 and 0x8000 long, with range [0x6000,
    // 0x20000): lo 0x6000, hi 0xC000, giving address 0x10002000 and length 0x6000.
    for (const Vma& v : snapshot()) {
        if (v.kind != kKindDirect) {
            continue;
        }
        const u64 vlen = v.end - v.start;
        const u64 lo = std::max(offset, v.offset);
        const u64 hi = std::min(end, v.offset + vlen);
        if (lo < hi) {
            *start_out = v.start + (lo - v.offset);
            *length_out = hi - lo;
            return true;
        }
    }
    return false;
}

// Frees [offset, end) of the allocations meeting it: the part below stays in its slot, the
// part above takes a free slot (the caller checked there is one). Lock held.
void free_range_locked(u64 offset, u64 end) {
    for (Block& b : g_blocks) {
        if (!b.used || b.offset >= end || b.offset + b.size <= offset) {
            continue;
        }
        // lower is the part of the block kept below the range and upper the part kept above it.
        // live_bytes drops by the middle part. Example: block [0, 0x10000) freeing [0x4000,
        // 0x8000) gives lower 0x4000 and upper 0x8000, so 0x4000 bytes are freed.
        const u64 b_end = b.offset + b.size;
        const u64 lower = offset > b.offset ? offset - b.offset : 0;
        const u64 upper = b_end > end ? b_end - end : 0;
        const s32 type = b.type;
        counters().live_bytes.fetch_sub(b.size - lower - upper, std::memory_order_relaxed);
        if (lower != 0) {
            b.size = lower;
        } else {
            b.used = 0;
        }
        if (upper != 0) {
            // A new slot starts at end, so if the loop reaches it later, the b.offset >= end test
            // skips it.
            Block* slot = lowest_free_slot();
            *slot = {end, upper, type, 1};
        }
    }
}

s32 unmap_and_deliver(u64 address, u64 length) {
    s32 r;
    {
        // The unmap hook is queued with the mapping change and delivered, in
        // order with every other change, once the lock is released.
        MemoryWriteLock lock;
        r = unmap_locked(address, length);
    }
    flush_hooks();
    return r;
}

} // namespace

// The name is ignored and the call always succeeds.
s32 set_virtual_range_name(void*, u64, const char*) {
    return kOk;
}

u64 direct_size() {
    return pool_size_bytes();
}

s32 direct_allocate(s64 search_start, s64 search_end, u64 length, u64 alignment, s32 type,
                    s64* offset_out) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (bad_alignment(alignment) || length == 0 || length % kPage != 0 || search_start < 0 ||
        search_end < 0 || !offset_out || static_cast<u32>(type) > 10) {
        return kEInval;
    }
    const u64 start = static_cast<u64>(search_start);
    // The search end is clamped to the pool. A window too small for length gives kEAgain, not
    // kEInval.
    const u64 end = std::min(static_cast<u64>(search_end), pool_size_bytes());
    if (end <= start || length > end - start) {
        return kEAgain;
    }
    u64 candidate = 0;
    {
        MemoryWriteLock lock;
        if (!pool()) {
            return kENoMem;
        }
        // A slot is secured before searching, so a full table fails fast.
        Block* slot = lowest_free_slot();
        if (!slot) {
            return kEAgain;
        }
        // The candidate is aligned, and whenever it overlaps a used block it jumps past that
        // block, is aligned again and the scan restarts. Example: alignment and length 0x10000
        // with a used block [0x8000, 0x18000): 0 overlaps, so the candidate becomes
        // round_up(0x18000) = 0x20000, which is free.
        candidate = round_up(start, alignment);
        for (bool moved = true; moved;) {
            moved = false;
            if (candidate + length > end || candidate + length < candidate) {
                return kEAgain;
            }
            for (const Block& b : g_blocks) {
                if (b.used && b.offset < candidate + length && candidate < b.offset + b.size) {
                    candidate = round_up(b.offset + b.size, alignment);
                    moved = true;
                    break;
                }
            }
        }
        *slot = {candidate, length, type, 1};
        *offset_out = static_cast<s64>(candidate);
        counters().allocations.fetch_add(1, std::memory_order_relaxed);
        counters().live_bytes.fetch_add(length, std::memory_order_relaxed);
    }
    // Printed after the lock is released.
    std::printf("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                static_cast<unsigned long long>(candidate), static_cast<unsigned long long>(length),
                type);
    return kOk;
}

s32 direct_map(void** address, u64 length, s32 protection, s32 flags, s64 offset, u64 alignment) {
    if (!address) {
        return kEInval;
    }
    // *address is an in/out hint, written back only on success.
    u64 where = reinterpret_cast<u64>(*address);
    s32 r;
    {
        MemoryWriteLock lock;
        r = map_direct_locked(&where, length, static_cast<u32>(protection), static_cast<u32>(flags),
                              offset, alignment);
    }
    flush_hooks();
    if (r == kOk) {
        *address = reinterpret_cast<void*>(where);
        std::printf("Runtime: mapped direct memory %p, size=%llu, prot=0x%x\n", *address,
                    static_cast<unsigned long long>(length), static_cast<unsigned>(protection));
    }
    return r;
}

s32 direct_map_named(void** address, u64 length, s32 protection, s32 flags, s64 offset,
                     u64 alignment, const char*) {
    return direct_map(address, length, protection, flags, offset, alignment);
}

s32 direct_release(s64 offset, u64 length) {
    const u64 off = static_cast<u64>(offset);
    // offset < 0 is tested first, so off is used only when it came from a non-negative value. Zero
    // length succeeds and changes nothing.
    if (offset < 0 || off % kPage != 0 || length % kPage != 0) {
        return kEInval;
    }
    if (length == 0) {
        return kOk;
    }
    const u64 end = off + length;
    s32 failure = kOk;
    u64 start = 0, len = 0;
    {
        MemoryWriteLock lock;
        if (end < off || !covered(off, length)) {
            return kEInval;
        }
        // An allocation cut in two needs a second slot for its upper part. When
        // the table is full the release is refused before anything changes, so
        // no part of an allocation is ever lost.
        std::size_t splits = 0;
        for (const Block& b : g_blocks) {
            // Only an allocation reaching past both ends of the range is cut in two. One that
            // touches just one end keeps a single slot.
            if (b.used && b.offset < off && b.offset + b.size > end) {
                ++splits;
            }
        }
        if (splits > free_slots()) {
            return kENoMem;
        }
        // Every direct view of the range is unmapped first, until no view meets it. start and len
        // keep the last view tried, which the message below reports.
        while (next_direct_mapping_in(off, end, &start, &len)) {
            failure = unmap_locked(start, len);
            if (failure != kOk) {
                break;
            }
        }
        // A view that could not be unmapped keeps its memory: nothing is freed or cleared.
        if (failure == kOk) {
            free_range_locked(off, end);
            // Zeroed after freeing, so a later allocation of these offsets reads zeros.
            zero_backing(off, length);
        }
    }
    flush_hooks();
    if (failure != kOk) {
        std::printf("Runtime: direct memory 0x%llx +%llu not released: its view at %p (+%llu) "
                    "could not be unmapped (0x%x)\n",
                    static_cast<unsigned long long>(off), static_cast<unsigned long long>(length),
                    reinterpret_cast<void*>(start), static_cast<unsigned long long>(len),
                    static_cast<unsigned>(failure));
    }
    return failure;
}

s32 direct_unmap(void* address, u64 length) {
    return unmap_and_deliver(reinterpret_cast<u64>(address), length);
}

s32 release_flexible(void* address, u64 length) {
    return unmap_and_deliver(reinterpret_cast<u64>(address), length);
}

s32 map_flexible(void** address, u64 length, s32 protection, s32 flags) {
    if (!address) {
        return kEInval;
    }
    u64 where = reinterpret_cast<u64>(*address);
    s32 r;
    {
        MemoryWriteLock lock;
        r = map_flexible_locked(&where, length, static_cast<u32>(protection),
                                static_cast<u32>(flags));
    }
    flush_hooks();
    if (r == kOk) {
        *address = reinterpret_cast<void*>(where);
        std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n", *address,
                    static_cast<unsigned long long>(length), static_cast<unsigned>(protection));
    } else {
        std::fprintf(stderr, "Runtime: flexible map of %llu bytes failed (0x%x), in use=%llu\n",
                     static_cast<unsigned long long>(length), static_cast<unsigned>(r),
                     static_cast<unsigned long long>(counters().flexible_bytes.load()));
    }
    return r;
}

s32 map_flexible_named(void** address, u64 length, s32 protection, s32 flags, const char*) {
    return map_flexible(address, length, protection, flags);
}

s32 reserve_range(void** address, u64 length, s32 flags, u64 alignment) {
    if (alignment == 0) {
        alignment = kPage;
    }
    if (length == 0 || length % kPage != 0 || !address || bad_alignment(alignment)) {
        return kEInval;
    }
    u64 where = reinterpret_cast<u64>(*address);
    s32 r;
    {
        MemoryWriteLock lock;
        // With kMapFixed, an overlap with any existing mapping is refused with kENoMem before
        // place is called.
        if (static_cast<u32>(flags) & kMapFixed) {
            for (const Vma& v : snapshot()) {
                if (v.start < where + length && where < v.end) {
                    return kENoMem;
                }
            }
        }
        // A reservation has no protection, no type and no backing.
        r = place(&where, length, 0, static_cast<u32>(flags), alignment, kKindReserved, 0, 0);
    }
    flush_hooks();
    if (r == kOk) {
        *address = reinterpret_cast<void*>(where);
        std::printf("Runtime: reserved virtual range %p, size=%llu\n", *address,
                    static_cast<unsigned long long>(length));
    }
    return r;
}

s32 kernel_mprotect(const void* address, u64 length, s32 protection) {
    s32 r;
    {
        MemoryWriteLock lock;
        // Passes -1 as the last argument, where batch operation 4 passes the entry's type.
        r = protect_locked(reinterpret_cast<u64>(address), length, static_cast<u32>(protection),
                           -1);
    }
    flush_hooks();
    return r;
}

s32 query_protection(const void* address, void** start_out, void** end_out, u32* protection_out) {
    const u64 a = reinterpret_cast<u64>(address);
    const std::vector<Vma> table = snapshot();
    std::size_t i = 0;
    // Finds the entry holding the address. Neither a gap nor a reservation is reported.
    while (i < table.size() && !(table[i].start <= a && a < table[i].end)) {
        ++i;
    }
    if (i == table.size() || table[i].kind == kKindReserved) {
        return kEAccess;
    }
    const u32 prot = table[i].protection;
    std::size_t first = i, last = i;
    // Widens over touching, non-reserved neighbours with the same protection. Example: [A, B) rw,
    // [B, C) rw, [C, D) r queried inside [A, B) gives A to C.
    while (first > 0 && table[first - 1].end == table[first].start &&
           table[first - 1].kind != kKindReserved && table[first - 1].protection == prot) {
        --first;
    }
    while (last + 1 < table.size() && table[last + 1].start == table[last].end &&
           table[last + 1].kind != kKindReserved && table[last + 1].protection == prot) {
        ++last;
    }
    if (start_out) {
        *start_out = reinterpret_cast<void*>(table[first].start);
    }
    if (end_out) {
        *end_out = reinterpret_cast<void*>(table[last].end);
    }
    if (protection_out) {
        *protection_out = prot;
    }
    counters().queries.fetch_add(1, std::memory_order_relaxed);
    return kOk;
}

s32 virtual_query(const void* address, s32 flags, VirtualQueryInfo* info, u64 info_size) {
    // info_size must equal the 72-byte record exactly.
    if (info_size != sizeof(VirtualQueryInfo) || !info) {
        return kEInval;
    }
    const u64 a = reinterpret_cast<u64>(address);
    const std::vector<Vma> table = snapshot();
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const Vma& v) { return v.end > a; });
    // The first entry ending above the address. If the address lies in a gap, flag bit 0 makes the
    // call report the next mapping; without it the call returns kEAccess.
    if (it == table.end() || (a < it->start && (flags & 1) == 0)) {
        return kEAccess;
    }
    VirtualQueryInfo r{};
    r.start = it->start;
    r.end = it->end;
    // Only direct mappings carry a pool offset. A reservation keeps flags 0.
    r.offset = it->kind == kKindDirect ? it->offset : 0;
    r.protection = static_cast<s32>(it->protection);
    r.memory_type = it->type;
    const char* name = "reserved";
    if (it->kind == kKindFlexible) {
        r.flags = 0x1 | 0x10;
        name = "flexible";
    } else if (it->kind == kKindDirect) {
        r.flags = 0x2 | 0x10;
        name = "direct";
    }
    // r was zero-filled, so the name stays terminated.
    std::strncpy(r.name, name, sizeof(r.name) - 1);
    *info = r;
    counters().queries.fetch_add(1, std::memory_order_relaxed);
    return kOk;
}

s32 direct_memory_type(s64 offset, s32* type_out, s64* start_out, s64* end_out) {
    // Taken because the allocation table is guarded by the write lock, even though it is only read
    // here.
    MemoryWriteLock lock;
    const Block* b = offset < 0 ? nullptr : block_containing(static_cast<u64>(offset));
    if (!b) {
        return kEAccess;
    }
    if (type_out) {
        *type_out = b->type;
    }
    if (start_out) {
        *start_out = static_cast<s64>(b->offset);
    }
    if (end_out) {
        *end_out = static_cast<s64>(b->offset + b->size);
    }
    return kOk;
}

// All entries run under one lock and stop at the first failure. done counts the entries that
// succeeded, and count 0 succeeds with done 0. Map operations write the chosen address back into
// e.start; direct maps use one-page alignment with the caller's flags.
s32 batch_map2(BatchMapEntry* entries, s32 count, s32* done_out, s32 flags) {
    if (!entries || count < 0) {
        return kEInval;
    }
    s32 result = kOk;
    s32 done = 0;
    {
        MemoryWriteLock lock;
        for (; done < count; ++done) {
            BatchMapEntry& e = entries[done];
            switch (e.operation) {
            case 0:
                result =
                    map_direct_locked(&e.start, e.length, e.protection, static_cast<u32>(flags),
                                      static_cast<s64>(e.offset), kPage);
                break;
            case 1:
                result = unmap_locked(e.start, e.length);
                break;
            case 2:
                result = protect_locked(e.start, e.length, e.protection, -1);
                break;
            case 3:
                result =
                    map_flexible_locked(&e.start, e.length, e.protection, static_cast<u32>(flags));
                break;
            case 4:
                result = protect_locked(e.start, e.length, e.protection, e.type);
                break;
            default:
                result = kEInval;
                break;
            }
            if (result != kOk) {
                break;
            }
        }
    }
    flush_hooks();
    if (done_out) {
        *done_out = done;
    }
    return result;
}

s32 batch_map(BatchMapEntry* entries, s32 count, s32* done_out) {
    // Same as batch_map2 with kMapFixed as the flags.
    return batch_map2(entries, count, done_out, static_cast<s32>(kMapFixed));
}

std::size_t direct_slots_in_use() {
    MemoryWriteLock lock;
    // Counts slots in use under the lock.
    return kDirectSlots - free_slots();
}

} // namespace runtime::kmem

namespace {

namespace K = runtime::kmem;

// Answered by canonical name.
const RuntimeEntry kDirectNids[] = {
    {"pO96TwzOm5E#p#J", reinterpret_cast<void*>(&K::direct_size)},
    {"rTXw65xmLIA#p#J", reinterpret_cast<void*>(&K::direct_allocate)},
    {"L-Q3LEjIbgA#p#J", reinterpret_cast<void*>(&K::direct_map)},
    {"MBuItvba6z8#p#J", reinterpret_cast<void*>(&K::direct_release)},
    {"cQke9UuBQOk#p#J", reinterpret_cast<void*>(&K::direct_unmap)},
};

// Answered by symbol name through the import-name table.
const RuntimeEntry kBySymbol[] = {
    {"sceKernelSetVirtualRangeName", reinterpret_cast<void*>(&K::set_virtual_range_name)},
    {"sceKernelGetDirectMemorySize", reinterpret_cast<void*>(&K::direct_size)},
    {"sceKernelAllocateDirectMemory", reinterpret_cast<void*>(&K::direct_allocate)},
    {"sceKernelMapDirectMemory", reinterpret_cast<void*>(&K::direct_map)},
    {"sceKernelMapNamedDirectMemory", reinterpret_cast<void*>(&K::direct_map_named)},
    {"sceKernelReleaseDirectMemory", reinterpret_cast<void*>(&K::direct_release)},
    {"sceKernelMunmap", reinterpret_cast<void*>(&K::direct_unmap)},
    {"munmap", reinterpret_cast<void*>(&K::direct_unmap)},
    {"sceKernelMapFlexibleMemory", reinterpret_cast<void*>(&K::map_flexible)},
    {"sceKernelMapNamedFlexibleMemory", reinterpret_cast<void*>(&K::map_flexible_named)},
    {"sceKernelReleaseFlexibleMemory", reinterpret_cast<void*>(&K::release_flexible)},
    {"sceKernelReserveVirtualRange", reinterpret_cast<void*>(&K::reserve_range)},
    {"sceKernelMprotect", reinterpret_cast<void*>(&K::kernel_mprotect)},
    {"sceKernelQueryMemoryProtection", reinterpret_cast<void*>(&K::query_protection)},
    {"sceKernelVirtualQuery", reinterpret_cast<void*>(&K::virtual_query)},
    {"sceKernelGetDirectMemoryType", reinterpret_cast<void*>(&K::direct_memory_type)},
    {"sceKernelBatchMap", reinterpret_cast<void*>(&K::batch_map)},
    {"sceKernelBatchMap2", reinterpret_cast<void*>(&K::batch_map2)},
};

} // namespace

// A null name gives null. The name is tried first as a canonical name in the direct table, then
// through runtime_symbol_if_linked against the symbol-name table.
void* runtime_memory_resolve(const char* canonical_name) {
    if (!canonical_name) {
        return nullptr;
    }
    if (void* entry = runtime_find_entry(kDirectNids, canonical_name)) {
        return entry;
    }
    return runtime_find_entry(kBySymbol, runtime_symbol_if_linked(canonical_name));
}
