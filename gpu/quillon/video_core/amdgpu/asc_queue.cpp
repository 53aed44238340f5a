/*
 * Keeps a fixed array of Capacity compute-ring entries, a bitset of used slots and a
 * last-in-first-out free list, all under one mutex. Insert takes the back of the free list, Free
 * pushes the index back, and Get and IsUsed consult the bitset.
 */
#include "video_core/amdgpu/asc_queue.h"

namespace AmdGpu {

AscQueueTable::AscQueueTable() : slots(std::make_unique<AscQueueInfo[]>(Capacity)) {
    free_list.reserve(Capacity);
    // Pushes Capacity - 1 down to 0, so index 0 ends up at the back and is handed out first.
    for (u32 i = Capacity; i-- > 0;) {
        free_list.push_back(i);
    }
}

std::optional<u32> AscQueueTable::Insert(VAddr ring_address, u32* read_address, u32 ring_dwords,
                                         u32 pipe) {
    std::scoped_lock lk{mutex};
    if (free_list.empty()) {
        return std::nullopt;
    }
    const u32 index = free_list.back();
    free_list.pop_back();
    AscQueueInfo& info = slots[index];
    info.ring_address = ring_address;
    info.read_address = read_address;
    info.ring_dwords = ring_dwords;
    info.pipe = pipe;
    // Clears the partial packet left by the slot's previous ring.
    info.partial_packet.fill(0);
    info.partial_dwords = 0;
    used.set(index);
    return index;
}

bool AscQueueTable::Free(u32 index) {
    std::scoped_lock lk{mutex};
    // A double Free is refused here, so one index is never on the free list twice.
    if (index >= Capacity || !used.test(index)) {
        return false;
    }
    used.reset(index);
    free_list.push_back(index);
    return true;
}

AscQueueInfo* AscQueueTable::Get(u32 index) {
    std::scoped_lock lk{mutex};
    if (index >= Capacity || !used.test(index)) {
        return nullptr;
    }
    return &slots[index];
}

bool AscQueueTable::IsUsed(u32 index) {
    std::scoped_lock lk{mutex};
    return index < Capacity && used.test(index);
}

} // namespace AmdGpu
