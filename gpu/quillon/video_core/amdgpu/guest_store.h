#pragma once

// Stores of the command processor into guest memory that game threads may be polling at the
// same time (labels, fences, semaphores): whole words go out as single atomic stores with
// release order, so a poller sees each word either old or new and everything written before it.

#include <cstring>

#include "common/types.h"

namespace AmdGpu {

inline void StoreGuestWords(VAddr address, const void* data, std::size_t bytes) {
    if ((address & 3) != 0 || (bytes & 3) != 0) {
        std::memcpy(reinterpret_cast<void*>(address), data, bytes);
        return;
    }
    if (bytes == 8 && (address & 7) == 0) {
        u64 value;
        std::memcpy(&value, data, 8);
        __atomic_store_n(reinterpret_cast<u64*>(address), value, __ATOMIC_RELEASE);
        return;
    }
    auto* dst = reinterpret_cast<u32*>(address);
    const auto* src = static_cast<const u8*>(data);
    for (std::size_t i = 0; i < bytes / 4; ++i) {
        u32 word;
        std::memcpy(&word, src + i * 4, 4);
        __atomic_store_n(dst + i, word, __ATOMIC_RELEASE);
    }
}

} // namespace AmdGpu
