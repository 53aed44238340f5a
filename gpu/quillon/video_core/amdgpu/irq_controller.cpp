/*
 * Dispatches interrupts to handlers kept per interrupt id in `contexts`, and each context has its
 * own mutex. Persistent handlers are keyed by an owner pointer, at most one per owner for each id,
 * and every Signal runs all of them. One-shot handlers queue in order, and each Signal consumes
 * only the oldest one. Instance gives the one controller shared by the process.
 */
#include "video_core/amdgpu/irq_controller.h"

#include <algorithm>

#include "common/assert.h"
#include "common/log.h"

namespace Platform {

// An id not listed gives the empty string.
std::string_view InterruptName(InterruptId id) {
    switch (id) {
    case InterruptId::Compute0RelMem:
        return "Compute0RelMem";
    case InterruptId::Compute1RelMem:
        return "Compute1RelMem";
    case InterruptId::Compute2RelMem:
        return "Compute2RelMem";
    case InterruptId::Compute3RelMem:
        return "Compute3RelMem";
    case InterruptId::Compute4RelMem:
        return "Compute4RelMem";
    case InterruptId::Compute5RelMem:
        return "Compute5RelMem";
    case InterruptId::Compute6RelMem:
        return "Compute6RelMem";
    case InterruptId::GfxFlip:
        return "GfxFlip";
    case InterruptId::GpuIdle:
        return "GpuIdle";
    case InterruptId::GfxEop:
        return "GfxEop";
    }
    return "";
}

IrqController::IrqController() = default;
IrqController::~IrqController() = default;

IrqController& IrqController::Instance() {
    static IrqController instance;
    return instance;
}

// Checks the id against MaxInterruptId before indexing `contexts`; `what` becomes the assert
// message, so a bad id shows up as either a registration or a signaling fault.
IrqController::IrqContext& IrqController::Context(InterruptId id, const char* what) {
    ASSERT_MSG(static_cast<u32>(id) <= MaxInterruptId, "{}", what);
    return contexts[static_cast<u32>(id)];
}

bool IrqController::TryRegister(InterruptId id, IrqHandler handler, void* owner) {
    IrqContext& ctx = Context(id, "Invalid IRQ number");
    std::scoped_lock lk{ctx.context_mutex};
    // A second handler from the same owner for this id is refused with false; Register turns that
    // refusal into an assertion.
    const bool taken = std::any_of(ctx.persistent.begin(), ctx.persistent.end(),
                                   [owner](const auto& h) { return h.first == owner; });
    if (taken) {
        return false;
    }
    ctx.persistent.emplace_back(owner, std::move(handler));
    return true;
}

void IrqController::Register(InterruptId id, IrqHandler handler, void* owner) {
    ASSERT_MSG(TryRegister(id, std::move(handler), owner), "The handler is already registered!");
}

void IrqController::RegisterOnce(InterruptId id, IrqHandler handler) {
    IrqContext& ctx = Context(id, "Invalid IRQ number");
    std::scoped_lock lk{ctx.context_mutex};
    ctx.one_shot.push_back(std::move(handler));
}

void IrqController::Unregister(InterruptId id, void* owner) {
    IrqContext& ctx = Context(id, "Invalid IRQ number");
    std::scoped_lock lk{ctx.context_mutex};
    // Removes only persistent handlers and does nothing when the owner has none; queued one-shot
    // handlers cannot be removed this way.
    std::erase_if(ctx.persistent, [owner](const auto& h) { return h.first == owner; });
}

bool IrqController::IsRegistered(InterruptId id, void* owner) {
    IrqContext& ctx = Context(id, "Invalid IRQ number");
    std::scoped_lock lk{ctx.context_mutex};
    return std::any_of(ctx.persistent.begin(), ctx.persistent.end(),
                       [owner](const auto& h) { return h.first == owner; });
}

void IrqController::Signal(InterruptId id) {
    IrqContext& ctx = Context(id, "Unexpected IRQ signaled");
    // Handlers run while this context's mutex is held, persistent ones in registration order.
    std::scoped_lock lk{ctx.context_mutex};
    LOG_TRACE("Core", "IRQ signaled: {}", InterruptName(id));
    for (auto& [owner, handler] : ctx.persistent) {
        handler(id);
    }
    if (!ctx.one_shot.empty()) {
        // The handler is moved out and popped before it runs. E.g. two RegisterOnce calls followed
        // by two Signals run one handler per Signal, oldest first.
        IrqHandler once = std::move(ctx.one_shot.front());
        ctx.one_shot.pop_front();
        once(id);
    }
}

} // namespace Platform
