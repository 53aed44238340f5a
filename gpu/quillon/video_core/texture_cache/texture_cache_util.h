#pragma once

// Small helpers shared by the texture cache's sources.

#include "common/types.h"

namespace VideoCore::TextureCacheUtil {

constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
constexpr u64 AlignDown(u64 value, u64 alignment) {
    return value & ~(alignment - 1);
}

/// XXH3-64 of a guest range, read through the backing store (so watched or read-protected
/// pages never fault here). Bytes past a gap in the mapping hash as zeros.
u64 HashGuestMemory(VAddr address, u64 size);

/// VT_GC_BUDGET_MB in bytes (read once; 0 when unset), or the test's value.
u64 ForcedGcBudget();

/// MurmurHash3's 64-bit finaliser.
constexpr u64 Fmix64(u64 k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

} // namespace VideoCore::TextureCacheUtil
