#pragma once

// The ordered registry of fault handlers of the class layer. The host's fault
// handler offers every access fault to the registered handlers, lowest priority
// number first, and stops at the first one that claims it.

#include <atomic>
#include <cstdint>
#include <mutex>

#include <csignal>
#include <ucontext.h>

#include "common/singleton.h"
#include "common/types.h"

namespace Core {

// What a fault handler receives as its context: the signal's information and the
// interrupted thread's saved state, which a handler may edit to resume elsewhere.
struct SignalContext {
    siginfo_t* info;
    ucontext_t* uc;
};

class SignalDispatch {
public:
    using AccessViolationHandler = bool (*)(void* context, void* fault_address);
    using IllegalInstructionHandler = bool (*)(void* context);

    struct HandlerEntry {
        void* handler;
        u32 priority;
    };

    static constexpr std::size_t kMaxHandlers = 32;

    SignalDispatch() = default;
    SignalDispatch(const SignalDispatch&) = delete;
    SignalDispatch& operator=(const SignalDispatch&) = delete;
    // Frees the sets once no dispatch can hold them; later dispatches find none.
    ~SignalDispatch();

    // Adds a handler; an entry whose priority is already taken leaves the set
    // unchanged (false). Safe while other threads dispatch.
    bool InstallAccessViolationHandler(AccessViolationHandler handler, u32 priority);
    bool InstallIllegalInstructionHandler(IllegalInstructionHandler handler, u32 priority);

    // Asks the access-fault handlers in priority order; true at the first claim.
    // Lock-free and allocation-free: callable from a signal handler.
    bool DispatchAccessViolation(void* context, void* fault_address) const;
    bool DispatchIllegalInstruction(void* context) const;

    std::size_t AccessViolationHandlerCount() const;

private:
    struct Set {
        std::size_t count;
        HandlerEntry entries[kMaxHandlers];
    };
    bool Insert(std::atomic<const Set*>& slot, void* handler, u32 priority);
    // A reader announces itself in the current period before it loads a set, and leaves
    // it after its last use; a writer that replaced a set starts a new period and frees
    // the old set once every reader of the period before has left. Lock-free: readers
    // run in signal handlers.
    u32 EnterRead() const;
    void LeaveRead(u32 period) const;

    std::mutex writer_mutex;
    // Copy-on-write snapshots: readers load one pointer.
    std::atomic<const Set*> access_handlers{nullptr};
    std::atomic<const Set*> illegal_handlers{nullptr};
    mutable std::atomic<u32> read_period{0};
    mutable std::atomic<u32> readers[2]{};
};

} // namespace Core

namespace Common {

// The faulting instruction pointer of a handler context.
u64 GetRip(void* context);
// Whether the access fault of a handler context was a write.
bool IsWriteError(void* context);

} // namespace Common

// The class layer's answer to an access fault: true when a registered handler
// claimed it (the saved state may have been edited).
bool vtgpu_handle_fault(void* context, void* fault_address);
