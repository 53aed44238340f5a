#pragma once

// The table of mapped compute rings. Slots never move, so the GPU command thread and the
// doorbell may read an entry while other threads map or unmap queues.

#include <array>
#include <bitset>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/types.h"

namespace AmdGpu {

/// One mapped compute ring.
struct AscQueueInfo {
    static constexpr u32 PartialPacketWords = 1024;

    VAddr ring_address;
    u32* read_address;
    u32 ring_dwords;
    u32 pipe;
    /// The first part of a packet cut at the end of a submitted stretch, kept until its
    /// rest arrives.
    std::array<u32, PartialPacketWords> partial_packet;
    u32 partial_dwords;
};

class AscQueueTable {
public:
    /// The compute queues the command processor serves (virtual queue ids 1 to 56).
    static constexpr u32 Capacity = 56;

    AscQueueTable();

    /// Fills a free slot (lowest index first on a fresh table; the slot freed last is reused
    /// first) and zeroes the rest of its entry. Empty when every slot is in use.
    std::optional<u32> Insert(VAddr ring_address, u32* read_address, u32 ring_dwords, u32 pipe);
    /// Returns the slot to the free list; false when it was not in use.
    bool Free(u32 index);
    /// The entry of a slot in use, or null.
    AscQueueInfo* Get(u32 index);
    bool IsUsed(u32 index);

private:
    std::mutex mutex;
    std::unique_ptr<AscQueueInfo[]> slots;
    std::bitset<Capacity> used;
    std::vector<u32> free_list; // the back is handed out next
};

} // namespace AmdGpu
