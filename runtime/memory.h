#pragma once

// The game's address space: one reservation of the console's address range,
// carried by one shared backing store. Host-side entry points.

#include "runtime/common/sanitizers.h"
#include <cstddef>
#include <cstdint>

// Start and end (exclusive) of the console's address range, where the game's memory
// lives: the host reserves exactly this range.
inline constexpr std::uint64_t kRuntimeGuestBase = 0x1000000000ULL;
inline constexpr std::uint64_t kRuntimeGuestEnd = 0xFC00000000ULL;

// Where the reservation lies. AddressSanitizer keeps the console's range for its own
// shadow memory, so programs built with it (their test runs) place the same-sized
// reservation above the shadow instead; every other build uses the console's range.
#ifdef KV8_SANITIZE_ADDRESS
inline constexpr std::uint64_t kRuntimeReservationBase = 0x200000000000ULL;
#else
inline constexpr std::uint64_t kRuntimeReservationBase = kRuntimeGuestBase;
#endif
inline constexpr std::uint64_t kRuntimeReservationEnd =
    kRuntimeReservationBase + (kRuntimeGuestEnd - kRuntimeGuestBase);
// Guest memory is handled in pages of this size.
inline constexpr std::uint64_t kRuntimeGuestPage = 0x4000ULL;

using runtime_memory_hook = void (*)(std::uint64_t start, std::uint64_t length);

// Reserves the guest range (no access). Does nothing when already reserved.
// A failure stops the host (code 21).
void runtime_memory_reserve();

// Commits low memory below the reservation (from VT_LOW_BASE, default 0x400000),
// each block followed by a 64 KiB gap. flags: 1 read, 2 write, 4 execute.
// Returns null when no room is left below the reservation.
void* runtime_low_map(std::uint64_t size, std::uint32_t flags);

// The GPU side's hook for large writes by the guest's memory functions (null: none).
using runtime_cpu_write_hook = void (*)(void* destination, std::uint64_t length);
void runtime_set_cpu_write_hook(runtime_cpu_write_hook hook);
runtime_cpu_write_hook runtime_cpu_write_hook_current();

// Registers the GPU side's hooks; the map hook first hears of every existing
// mapping. Hooks run outside the table lock, in the order the events happened.
void runtime_memory_set_gpu_hooks(runtime_memory_hook map, runtime_memory_hook unmap,
                                  runtime_memory_hook invalidate);

// Copies through the backing store, whatever the page protection. 1 when the
// whole range was mapped and copied; 0 at the first gap (bytes before it stay copied).
int runtime_memory_read_backing(std::uint64_t address, void* destination, std::uint64_t length);
int runtime_memory_write_backing(std::uint64_t address, const void* source, std::uint64_t length);

// How many bytes from the address are mapped without a gap, at most length.
std::uint64_t runtime_memory_clamp(std::uint64_t address, std::uint64_t length);

// Fills the extent around the address: the containing mapping (mapped = 1 unless it is
// only reserved), or for a gap the previous mapping's end and the next one's start
// (mapped = 0). Returns 0 past the last mapping.
int runtime_memory_region(std::uint64_t address, std::uint64_t* start, std::uint64_t* end,
                          int* mapped);

// 1 when the whole range is mapped (1 for a zero length).
int runtime_memory_is_mapped(std::uint64_t address, std::uint64_t length);

// Memory the host placed for the guest outside the mapping table (runtime_low_map's blocks
// are recorded by it; guest-like memory of the host's own tests is added by them).
void runtime_memory_add_guest_block(std::uint64_t start, std::uint64_t length);
void runtime_memory_remove_guest_block(std::uint64_t start);

// 1 when the whole range is the guest's memory: mapped in the table, or inside one block
// the host placed for the guest (1 for a zero length). The command processor reads no guest
// buffer that is not.
int runtime_memory_is_guest(std::uint64_t address, std::uint64_t length);

// Narrows the host protection of the mapped pages in the range for the GPU side's
// write tracking. A protection change the host refuses stops the host (code 21).
void runtime_memory_gpu_protect(std::uint64_t address, std::uint64_t length, int allow_read,
                                int allow_write);

// Prints the memory counters ("Runtime: " lines).
void runtime_memory_report();
