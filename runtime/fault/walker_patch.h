#pragma once

// Loads of the shader resource-table walker from guest pages that the GPU page
// tracker protects: the walker's slow path reads them from the backing store, and a
// walker load that already faulted is emulated the same way. Every word read from
// the backing store is remembered as a pending patch of the walker's output.

#include <atomic>
#include <cstddef>
#include <vector>

#include "common/types.h"

namespace VtWalkerPatch {

struct Patch {
    u64 destination_base;   // the walker's output pointer
    u32 destination_offset; // byte offset of the word in the output
    u64 guest_address;      // where the word was read from
};

struct Touch {
    u64 destination_base;
    u32 destination_offset;
};

inline constexpr std::size_t kMaxTouched = 4096;

// The walker's slow path (called from generated code).
extern "C" u32 VtWalkerSlowLoad(u64 guest_address, u64 destination_base, u32 destination_offset);

// What generated walker code reaches through the address in its tail: the first two
// fields are read by the code itself (the page table at offset 0, the slow path at 8).
struct Globals {
    u8* page_table; // the GPU page table: one byte per 4 KiB page below 2^40, or null
    u32 (*slow_load)(u64 guest_address, u64 destination_base, u32 destination_offset);
};
static_assert(offsetof(Globals, page_table) == 0 && offsetof(Globals, slow_load) == 8);
extern Globals globals;

// Guest addresses that the page table covers: those below 2^40.
inline constexpr u64 kPageTableLimit = u64{1} << 40;
inline u32 SlowLoad(u64 guest_address, u64 destination_base, u32 destination_offset) {
    return VtWalkerSlowLoad(guest_address, destination_base, destination_offset);
}

// A fault handler's share: true when the fault (handler context, fault address) was
// a walker load that is now emulated (the saved state was advanced past it).
bool Defer(void* context, void* fault_address);

// The calling thread's lists.
const std::vector<Touch>& Touched();
const std::vector<Patch>& Pending();
// Empties the calling thread's pending list (the touched list is kept).
void Clear();
// Empties the calling thread's touched list (done by whoever consumes it after a walk).
void ClearTouched();
void SetPatching(bool patching);
// Sets the calling thread's DMA walk (a null target ends it).
void SetDmaWalk(u32* target, u32 count, const u32* source);
// Whether walkers keep a DMA mask after their flat buffer: VT_DMA_TABLES begins with
// "1" (read once).
bool DmaTables();

} // namespace VtWalkerPatch

namespace VtStats {
extern std::atomic<u64> walker_patches;
extern std::atomic<u64> walker_dma_words;
} // namespace VtStats
