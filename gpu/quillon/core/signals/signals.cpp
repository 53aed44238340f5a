#include "core/signals/signals.h"

namespace Core {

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
    slot.store(next, std::memory_order_release);
    return true;
}

bool SignalDispatch::InstallAccessViolationHandler(AccessViolationHandler handler, u32 priority) {
    return Insert(access_handlers, reinterpret_cast<void*>(handler), priority);
}

bool SignalDispatch::InstallIllegalInstructionHandler(IllegalInstructionHandler handler,
                                                      u32 priority) {
    return Insert(illegal_handlers, reinterpret_cast<void*>(handler), priority);
}

bool SignalDispatch::DispatchAccessViolation(void* context, void* fault_address) const {
    const Set* set = access_handlers.load(std::memory_order_acquire);
    if (!set) {
        return false;
    }
    for (std::size_t i = 0; i < set->count; ++i) {
        auto fn = reinterpret_cast<AccessViolationHandler>(set->entries[i].handler);
        if (fn(context, fault_address)) {
            return true;
        }
    }
    return false;
}

bool SignalDispatch::DispatchIllegalInstruction(void* context) const {
    const Set* set = illegal_handlers.load(std::memory_order_acquire);
    if (!set) {
        return false;
    }
    for (std::size_t i = 0; i < set->count; ++i) {
        auto fn = reinterpret_cast<IllegalInstructionHandler>(set->entries[i].handler);
        if (fn(context)) {
            return true;
        }
    }
    return false;
}

std::size_t SignalDispatch::AccessViolationHandlerCount() const {
    const Set* set = access_handlers.load(std::memory_order_acquire);
    return set ? set->count : 0;
}

} // namespace Core

namespace Common {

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

bool vtgpu_handle_fault(void* context, void* fault_address) {
    return Common::Singleton<Core::SignalDispatch>::Instance()->DispatchAccessViolation(
        context, fault_address);
}
