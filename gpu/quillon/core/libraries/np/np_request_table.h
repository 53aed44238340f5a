#pragma once

// The request table shared by the NP manager and NP authorisation: numbered slots that
// go free -> created -> completed or aborted -> free, each with its own id range, limit
// and result codes. Every operation runs under the table's lock.

#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/types.h"

namespace Libraries::Np {

struct NpRequestCodes {
    s32 id_base;          // id of slot 0
    s32 max_active;       // live requests at most
    s32 too_many;         // a create beyond the limit
    s32 not_found;        // an id that names no live slot
    s32 no_result;        // wait or poll on an unused or synchronous request
    s32 invalid_argument; // a null result pointer
};

struct NpRequestSlot {
    enum : u32 { Free = 0, Created = 1, Aborted = 2, Completed = 3 };
    u32 state = Free;
    bool async = false;
    s32 result = 0;
};

class NpRequestTable {
public:
    explicit NpRequestTable(const NpRequestCodes& codes_) : codes(codes_) {}

    /// The lowest free slot, or a new one, becomes a created request: its id.
    s32 Create(bool async) {
        std::lock_guard guard(mutex);
        if (active >= codes.max_active) {
            return codes.too_many;
        }
        std::size_t index = 0;
        while (index < slots.size() && slots[index].state != NpRequestSlot::Free) {
            ++index;
        }
        if (index == slots.size()) {
            slots.push_back({});
        }
        slots[index] = NpRequestSlot{NpRequestSlot::Created, async, 0};
        ++active;
        return static_cast<s32>(index) + codes.id_base;
    }

    /// Runs `use(slot)` on a live request under the lock and returns its result;
    /// not_found when the id names no live slot.
    template <typename Use>
    s32 With(s32 id, Use&& use) {
        std::lock_guard guard(mutex);
        NpRequestSlot* slot = Lookup(id);
        return slot != nullptr ? use(*slot) : codes.not_found;
    }

    /// A completed request stays completed; any other becomes aborted.
    s32 Abort(s32 id) {
        return With(id, [](NpRequestSlot& slot) {
            if (slot.state != NpRequestSlot::Completed) {
                slot.state = NpRequestSlot::Aborted;
            }
            return 0;
        });
    }

    s32 Delete(s32 id) {
        return With(id, [this](NpRequestSlot& slot) {
            slot.state = NpRequestSlot::Free;
            --active;
            return 0;
        });
    }

    /// Hands out the result of a used asynchronous request; never blocks.
    s32 WaitOrPoll(s32 id, s32* result, const char* log_class) {
        if (result == nullptr) {
            return codes.invalid_argument;
        }
        return With(id, [&](NpRequestSlot& slot) {
            if (slot.state == NpRequestSlot::Created || !slot.async) {
                return codes.no_result;
            }
            *result = slot.result;
            LOG_WARNING(log_class, "called req_id = {:#x}, returning result = {:#x}", id,
                        static_cast<u32>(slot.result));
            return 0;
        });
    }

    void Clear() {
        std::lock_guard guard(mutex);
        slots.clear();
        active = 0;
    }

private:
    NpRequestSlot* Lookup(s32 id) {
        if (active == 0 || id < codes.id_base) {
            return nullptr;
        }
        const auto index = static_cast<std::size_t>(static_cast<s64>(id) - codes.id_base);
        if (index >= slots.size() || slots[index].state == NpRequestSlot::Free) {
            return nullptr;
        }
        return &slots[index];
    }

    const NpRequestCodes codes;
    std::mutex mutex;
    std::vector<NpRequestSlot> slots;
    s32 active = 0;
};

} // namespace Libraries::Np
