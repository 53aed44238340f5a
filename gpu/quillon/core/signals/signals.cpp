/*
 * Keeps two handler sets, one for access faults and one for illegal instructions. Each set is
 * sorted by priority and is never changed after it is published. A signal handler can walk a set
 * without locks while installers replace it under a mutex. Each reader brackets its use of a set
 * with EnterRead and LeaveRead, which count it in one of two counters chosen by the parity of
 * read_period. A writer that swaps in a new set advances the period and yields until the previous
 * period's counter drains, and only then frees the old set. GetRip and IsWriteError read saved
 * x86-64 registers from a SignalContext, and vtgpu_handle_fault forwards to the singleton's
 * access-fault dispatch.
 */
#include "core/signals/signals.h"

#include <sched.h>

namespace Core {

// Incrementing the counter and then reloading read_period keeps a reader out of a counter a writer
// may already have seen at zero. Example: the reader loads 4, a writer advances to 5 and waits on
// readers[0], the reader increments readers[0] and reloads 5. It then decrements readers[0] and
// retries, now counted in readers[1]. Two counters are enough because writers are serialized by
// writer_mutex and each one drains before the next can advance.
u32 SignalDispatch::EnterRead() const {
    for (;;) {
        const u32 period = read_period.load();
        readers[period & 1].fetch_add(1);
        if (read_period.load() == period) {
            return period;
        }
        readers[period & 1].fetch_sub(1); // a writer moved on meanwhile: join the new period
    }
}

// The period must be the one EnterRead returned, so the decrement lands in the same counter as the
// increment.
void SignalDispatch::LeaveRead(u32 period) const {
    readers[period & 1].fetch_sub(1);
}

// Both pointers are detached before the single period advance, so one drain covers readers of
// either set and any later dispatch loads null.
SignalDispatch::~SignalDispatch() {
    std::lock_guard lock{writer_mutex};
    const Set* access = access_handlers.exchange(nullptr);
    const Set* illegal = illegal_handlers.exchange(nullptr);
    const u32 period = read_period.fetch_add(1);
    while (readers[period & 1].load() != 0) {
        sched_yield();
    }
    delete access;
    delete illegal;
}

// Builds a fresh copy of the old set with the new entry at its sorted place. A repeated priority
// or a full set of kMaxHandlers entries returns false and frees the unused copy. Example: with
// priorities {10, 30}, inserting 20 is placed before 30, giving {10, 20, 30}. Inserting 40 is
// never placed inside the loop and is appended after it.
bool SignalDispatch::Insert(std::atomic<const Set*>& slot, void* handler, u32 priority) {
    std::lock_guard lock{writer_mutex};
    const Set* old = slot.load(std::memory_order_acquire);
    auto* next = new Set{};
    std::size_t count = old ? old->count : 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (old->entries[i].priority == priority) {
            delete next;
            return false;
        }
    }
    if (count >= kMaxHandlers) {
        delete next;
        return false;
    }
    std::size_t out = 0;
    bool placed = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!placed && priority < old->entries[i].priority) {
            next->entries[out++] = {handler, priority};
            placed = true;
        }
        next->entries[out++] = old->entries[i];
    }
    if (!placed) {
        next->entries[out++] = {handler, priority};
    }
    next->count = out;
    slot.store(next);
    if (old != nullptr) {
        // Readers that may still hold the old set belong to the period now ending.
        const u32 period = read_period.fetch_add(1);
        while (readers[period & 1].load() != 0) {
            sched_yield();
        }
        delete old;
    }
    return true;
}

bool SignalDispatch::InstallAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    return Insert(access_handlers, reinterpret_cast<void*>(handler), priority);
}

bool SignalDispatch::InstallIllegalInstructionHandler(IllegalInstructionHandler handler,
                                                      u32 priority) {
    return Insert(illegal_handlers, reinterpret_cast<void*>(handler), priority);
}

// A null set means nothing was installed yet and the fault stays unclaimed. Handlers run while
// this reader is counted, so an Insert on another thread waits until they return before freeing
// the set.
bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    const u32 period = EnterRead();
    const Set* set = access_handlers.load();
    bool claimed = false;
    for (std::size_t i = 0; set != nullptr && i < set->count && !claimed; ++i) {
        auto fn = reinterpret_cast<AccessViolationHandler>(set->entries[i].handler);
        claimed = fn(context, fault_address);
    }
    LeaveRead(period);
    return claimed;
}

bool SignalDispatch::DispatchIllegalInstruction(void* context) const {
    const u32 period = EnterRead();
    const Set* set = illegal_handlers.load();
    bool claimed = false;
    for (std::size_t i = 0; set != nullptr && i < set->count && !claimed; ++i) {
        auto fn = reinterpret_cast<IllegalInstructionHandler>(set->entries[i].handler);
        claimed = fn(context);
    }
    LeaveRead(period);
    return claimed;
}

// The count is a snapshot that an Insert may change right after it returns.
std::size_t SignalDispatch::AccessViolationHandlerCount() const {
    const u32 period = EnterRead();
    const Set* set = access_handlers.load();
    const std::size_t count = set ? set->count : 0;
    LeaveRead(period);
    return count;
}

} // namespace Core

namespace Common {

// Context must point to a Core::SignalContext whose uc holds the saved state of the interrupted
// thread.
u64 GetRip(void* context) {
    auto* c = static_cast<Core::SignalContext*>(context);
    return static_cast<u64>(c->uc->uc_mcontext.gregs[REG_RIP]);
}

bool IsWriteError(void* context) {
    auto* c = static_cast<Core::SignalContext*>(context);
    // Page-fault error code: bit 1 is set for a write access.
    return (c->uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
}

} // namespace Common

// Reaches the process-wide SignalDispatch through Common::Singleton and offers it only access
// faults.
bool vtgpu_handle_fault(void* context, void* fault_address) {
    return Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
        context, fault_address);
}
