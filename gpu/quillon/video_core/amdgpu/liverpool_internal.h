#pragma once

// Helpers shared by the command processor's interpreters.

#include <chrono>
#include <cstring>
#include <vector>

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

/// The GPU clock (800 MHz on the base console) from the time-stamp counter.
u64 GpuClock();
/// The steady clock in nanoseconds.
u64 SteadyNs();

} // namespace AmdGpu
