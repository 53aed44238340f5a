#pragma once

// The GPU's interrupt lines as the host raises them: end of pipe, flips, GPU idle and the
// compute pipes' memory releases. Handlers run on the thread that signals.

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 0x40,
};

/// The highest valid interrupt id.
constexpr u32 MaxInterruptId = 64;

/// The enumerator name of an id; empty for ids without one.
std::string_view InterruptName(InterruptId id);

using IrqHandler = std::function<void(InterruptId)>;

class IrqController {
public:
    IrqController();
    ~IrqController();
    IrqController(const IrqController&) = delete;
    IrqController& operator=(const IrqController&) = delete;

    /// The process-wide controller, created on first use.
    static IrqController& Instance();

    /// Adds a persistent handler for the id, keyed by its owner. An id above 64 or a second
    /// handler of the same owner for one id stops the process.
    void Register(InterruptId id, IrqHandler handler, void* owner);
    /// As Register, but answers false instead of stopping (nothing is added then).
    bool TryRegister(InterruptId id, IrqHandler handler, void* owner);
    /// Runs the handler once, at the next signal of the id.
    void RegisterOnce(InterruptId id, IrqHandler handler);
    /// Removes that owner's handler; no handler is not an error.
    void Unregister(InterruptId id, void* owner);
    /// Runs the id's persistent handlers in registration order, then the oldest one-shot
    /// handler, on the calling thread under the id's lock.
    void Signal(InterruptId id);

    /// Whether the owner has a persistent handler for the id.
    bool IsRegistered(InterruptId id, void* owner);

private:
    struct IrqContext {
        std::mutex context_mutex;
        std::vector<std::pair<void*, IrqHandler>> persistent;
        std::deque<IrqHandler> one_shot;
    };
    IrqContext& Context(InterruptId id, const char* what);

    // Every id's context exists from construction, so the first use of an id needs no lock.
    std::array<IrqContext, MaxInterruptId + 1> contexts;
};

} // namespace Platform
