#pragma once

// Helpers shared by the command processor's interpreters.

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/types.h"

namespace AmdGpu {

class Liverpool;

using Clock = std::chrono::steady_clock;

/// What travels through the rasterizer's in-order queue: the command processor, a value
/// (the interrupt id of a release), and a copy of the packet.
struct InOrderRecord {
    Liverpool* self;
    u32 value;
    u32 words;

    static std::vector<u8> Make(Liverpool* self, u32 value, const u32* packet, u32 words) {
        std::vector<u8> bytes(sizeof(InOrderRecord) + words * 4u);
        const InOrderRecord head{self, value, words};
        std::memcpy(bytes.data(), &head, sizeof(head));
        std::memcpy(bytes.data() + sizeof(head), packet, words * 4u);
        return bytes;
    }
    /// Reads the record; `packet` receives an aligned copy of the packet words.
    static InOrderRecord Read(const u8* bytes, std::vector<u32>& packet) {
        InOrderRecord head;
        std::memcpy(&head, bytes, sizeof(head));
        packet.resize(head.words);
        std::memcpy(packet.data(), bytes + sizeof(head), head.words * 4u);
        return head;
    }
};

/// Guest words that game threads write while the GPU thread polls them (labels, semaphores,
/// valid bits): read and written as single atomic accesses.
inline u32 LoadGuest32(const void* address) {
    return __atomic_load_n(static_cast<const u32*>(address), __ATOMIC_ACQUIRE);
}
inline u8 LoadGuest8(const void* address) {
    return __atomic_load_n(static_cast<const u8*>(address), __ATOMIC_ACQUIRE);
}
inline u64 LoadGuest64(const void* address) {
    return __atomic_load_n(static_cast<const u64*>(address), __ATOMIC_ACQUIRE);
}
inline void StoreGuest64(void* address, u64 value) {
    __atomic_store_n(static_cast<u64*>(address), value, __ATOMIC_RELEASE);
}

/// Indirect buffers nest at most this many levels below the submitted buffer or ring (the
/// console's command processor goes only a few levels deep). A deeper one, such as a buffer that
/// calls itself, is skipped and the buffer that calls it goes on: unbounded nesting would exhaust
/// the GPU command thread's stack.
constexpr s32 MaxIndirectDepth = 8;

/// Whether an indirect buffer that would run at `depth` may run. The first refusal at a
/// call site (its `logged` flag) is logged; later ones are not.
inline bool IndirectDepthAllowed(s32 depth, std::atomic<bool>& logged, const char* engine) {
    if (depth <= MaxIndirectDepth) {
        return true;
    }
    if (!logged.exchange(true, std::memory_order_relaxed)) {
        LOG_ERROR("Render",
                  "Indirect buffers of the {} nest deeper than {} levels; the deeper ones are "
                  "skipped (logged once)",
                  engine, MaxIndirectDepth);
    }
    return false;
}

/// An indirect buffer that is chained (a jump), or that is the last packet of its buffer
/// (nothing but padding is left to return to), is not called: the task that meets it goes on in
/// it. Such a buffer adds no nesting level and no stack, however long the chain. The indirect
/// buffers started under one submitted buffer (or compute ring stretch), calls and jumps at any
/// depth together, share one budget: past this many the buffer that would start another ends
/// there, so that a chain back to itself, or a buffer that calls itself many times at every
/// level, does not hold the queue for ever.
constexpr u32 MaxIndirectBuffers = 1u << 16;

/// The indirect buffers left to one submitted buffer or ring stretch.
struct IndirectBudget {
    u32 left = MaxIndirectBuffers;
    bool logged = false; ///< its refusal was logged
};

/// What an indirect buffer's task takes over from its caller when it first runs.
struct IndirectLevel {
    s32 depth = 0; ///< 0 for a submitted buffer or a compute ring's stretch
    /// The budget of the submitted buffer or ring stretch it runs under (null at depth 0: such a
    /// task has its own).
    IndirectBudget* budget = nullptr;
};

/// Whether an indirect buffer may start; takes it from the budget. The first refusal under a
/// budget is logged (one line per submitted buffer or ring stretch); later ones are not.
inline bool IndirectBudgetAllowed(IndirectBudget& budget, const char* engine) {
    if (budget.left != 0) {
        --budget.left;
        return true;
    }
    if (!budget.logged) {
        budget.logged = true;
        LOG_ERROR("Render",
                  "Indirect buffers of the {} started more than {} times under one submitted "
                  "buffer; the buffer that starts another ends there",
                  engine, MaxIndirectBuffers);
    }
    return false;
}

/// Whether the indirect buffer lies in the guest's memory (one check per buffer, not per
/// packet); one that does not is not read: logged, and skipped.
bool IndirectBufferInGuestMemory(const u32* address, u32 dwords, const char* engine);

/// The GPU clock (800 MHz on the base console) from the time-stamp counter.
u64 GpuClock();
/// The steady clock in nanoseconds.
u64 SteadyNs();

} // namespace AmdGpu
