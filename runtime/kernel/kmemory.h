#pragma once

// The console kernel's memory calls over the guest address space: direct
// memory (an allocator over the physical pool whose ranges are mapped, possibly
// several times), flexible memory, reservations, protection, queries, batches.

#include <cstddef>

#include "common/types.h"

namespace runtime::kmem {

/// The 72-byte record of sceKernelVirtualQuery.
struct VirtualQueryInfo {
    u64 start;
    u64 end;
    u64 offset;
    s32 protection;
    s32 memory_type;
    u32 flags; // bit 0 flexible, bit 1 direct, bit 4 committed
    char name[32];
    u8 pad[4];
};
static_assert(sizeof(VirtualQueryInfo) == 72);

/// One 32-byte entry of sceKernelBatchMap.
struct BatchMapEntry {
    u64 start;
    u64 offset;
    u64 length;
    u8 protection;
    s8 type;
    s16 reserved;
    s32 operation; // 0 map direct, 1 unmap, 2 protect, 3 map flexible, 4 protect and type
};
static_assert(sizeof(BatchMapEntry) == 32);

/// Slots of the direct allocation table.
inline constexpr std::size_t kDirectSlots = 4096;
/// Flexible memory in use at once, at most.
inline constexpr u64 kFlexibleBudget = 0x1C000000;

s32 set_virtual_range_name(void* address, u64 length, const char* name);
u64 direct_size();
s32 direct_allocate(s64 search_start, s64 search_end, u64 length, u64 alignment, s32 type,
                    s64* offset_out);
s32 direct_map(void** address, u64 length, s32 protection, s32 flags, s64 offset, u64 alignment);
s32 direct_map_named(void** address, u64 length, s32 protection, s32 flags, s64 offset,
                     u64 alignment, const char* name);
s32 direct_release(s64 offset, u64 length);
s32 direct_unmap(void* address, u64 length);
s32 map_flexible(void** address, u64 length, s32 protection, s32 flags);
s32 map_flexible_named(void** address, u64 length, s32 protection, s32 flags, const char* name);
s32 release_flexible(void* address, u64 length);
s32 reserve_range(void** address, u64 length, s32 flags, u64 alignment);
s32 kernel_mprotect(const void* address, u64 length, s32 protection);
s32 query_protection(const void* address, void** start_out, void** end_out, u32* protection_out);
s32 virtual_query(const void* address, s32 flags, VirtualQueryInfo* info, u64 info_size);
s32 direct_memory_type(s64 offset, s32* type_out, s64* start_out, s64* end_out);
s32 batch_map(BatchMapEntry* entries, s32 count, s32* done_out);
s32 batch_map2(BatchMapEntry* entries, s32 count, s32* done_out, s32 flags);

/// Test support: the number of used direct allocation slots.
std::size_t direct_slots_in_use();

} // namespace runtime::kmem

/// The entry point for a canonical import name, or null.
void* runtime_memory_resolve(const char* canonical_name);
