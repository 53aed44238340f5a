#pragma once

// The console kernel's event queues: a guest thread waits on one queue for
// user events, millisecond timers, high-resolution timers and the graphics
// driver's and video-out's events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

/// The game's 32-byte event record.
struct OrbisKernelEvent {
    enum Filter : s16 {
        None = 0,
        Read = -1,
        Write = -2,
        Aio = -3,
        Vnode = -4,
        Proc = -5,
        Signal = -6,
        Timer = -7,
        Fs = -9,
        Lio = -10,
        User = -11,
        Polling = -12,
        VideoOut = -13,
        GraphicsCore = -14,
        HrTimer = -15,
    };
    enum Flags : u16 {
        Add = 0x0001,
        Delete = 0x0002,
        OneShot = 0x0010,
        Clear = 0x0020,
    };
    static constexpr u32 kUserTrigger = 0x01000000;

    u64 ident = 0;
    s16 filter = 0;
    u16 flags = 0;
    u32 fflags = 0;
    u64 data = 0;
    u64 udata = 0;
};
static_assert(sizeof(OrbisKernelEvent) == 32);

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

/// The fixed-point time a high-resolution timer event carries: seconds and a
/// 64-bit fraction of a second.
struct HrTimerSpec {
    s64 sec;
    u64 frac;
};

/// The filters the queues accept.
bool SupportedEqueueFilter(s16 filter);

using SceKernelEqueue = s64;

/// A queue's record of one event.
struct EqueueEvent {
    OrbisKernelEvent event;
    std::chrono::steady_clock::time_point time_added;
    u64 interval_ns = 0;
    /// Owns the pending asynchronous wait of a timer event; destroying it cancels the wait.
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool triggered = false;

    bool IsTriggered() const {
        return triggered;
    }
};

class EqueueInternal {
public:
    struct SmallTimer {
        OrbisKernelEvent event;
        std::chrono::steady_clock::time_point added;
        u64 interval_ns;
    };

    EqueueInternal(SceKernelEqueue handle, std::string name);
    ~EqueueInternal();

    SceKernelEqueue Handle() const {
        return handle_;
    }
    const std::string& Name() const {
        return name_;
    }

    bool AddEvent(EqueueEvent event);
    bool RemoveEvent(u64 ident, s16 filter);
    bool TriggerEvent(u64 ident, s16 filter, u64 data);
    bool EventExists(u64 ident, s16 filter);
    bool AddSmallTimer(const EqueueEvent& event);
    bool RemoveSmallTimer(u64 ident);
    bool HasSmallTimers();

    /// Waits for triggered events and copies up to `max` of them to `out`.
    /// `timeout_us` null waits for ever; pointing to 0 polls. Returns the
    /// number delivered; `cancelled` is set when the queue was deleted while
    /// the caller waited.
    int WaitForEvents(OrbisKernelEvent* out, int max, const u32* timeout_us, bool* cancelled);

    /// The number of threads inside WaitForEvents.
    int WaiterCount() const {
        return waiters_.load();
    }

    /// Marks the queue deleted: pending timers are cancelled and waiters wake.
    void Close();

    /// Timer expiry handling (run on the kernel service thread).
    void OnTimer(u64 ident, s16 filter, bool rearm);

private:
    bool ScheduleEvent(u64 ident, s16 filter);
    int GetTriggeredEvents(OrbisKernelEvent* out, int max); // lock held
    int CollectSmallTimers(OrbisKernelEvent* out, int max); // lock held
    int WaitForSmallTimer(OrbisKernelEvent* out, int max, u32 timeout_us, bool* cancelled);

    const SceKernelEqueue handle_;
    const std::string name_;
    std::mutex m_mutex;
    std::vector<EqueueEvent> m_events;
    std::condition_variable m_cond;
    std::unordered_map<u64, SmallTimer> m_small_timers;
    bool closed_ = false;
    std::atomic<int> waiters_{0};
};

/// The queue behind a handle, or null. The queue stays alive while the
/// returned pointer is held, even if it is deleted meanwhile.
std::shared_ptr<EqueueInternal> GetEqueue(SceKernelEqueue handle);

// Exports.
int posix_kqueue();
int posix_kevent(int handle, const OrbisKernelEvent* changes, int nchanges,
                 OrbisKernelEvent* events, int nevents, const OrbisKernelTimespec* timeout);
s32 sceKernelCreateEqueue(SceKernelEqueue* handle_out, const char* name);
s32 sceKernelDeleteEqueue(SceKernelEqueue handle);
s32 sceKernelWaitEqueue(SceKernelEqueue handle, OrbisKernelEvent* events, int max, int* count_out,
                        u32* timeout_us);
void* sceKernelGetEventUserData(const OrbisKernelEvent* event);
s32 sceKernelAddUserEvent(SceKernelEqueue handle, int id);
s32 sceKernelAddUserEventEdge(SceKernelEqueue handle, int id);
s32 sceKernelAddHRTimerEvent(SceKernelEqueue handle, int id, const OrbisKernelTimespec* ts,
                             void* udata);
s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue handle, int id);
s32 sceKernelAddTimerEvent(SceKernelEqueue handle, int id, u32 usec, void* udata);
s32 sceKernelDeleteTimerEvent(SceKernelEqueue handle, int id);
s32 sceKernelTriggerUserEvent(SceKernelEqueue handle, int id, void* udata);
s32 sceKernelDeleteUserEvent(SceKernelEqueue handle, int id);
u64 sceKernelGetEventId(const OrbisKernelEvent* event);
s32 sceKernelGetEventFilter(const OrbisKernelEvent* event);
u64 sceKernelGetEventData(const OrbisKernelEvent* event);

/// Where the POSIX-named calls store the guest errno. Until the thread layer
/// installs its locator, a host thread-local word is used.
using ErrnoLocator = int* (*)();
void SetErrnoLocator(ErrnoLocator locator);
int* EqueueErrno();

/// One export of the event-queue library.
struct EqueueExport {
    const char* nid;
    const char* library;
    const char* module;
    void* address;
};
std::span<const EqueueExport> EventQueueExports();

/// Registers the exports in the HLE symbol table, in table order.
template <typename SymbolsResolver>
void RegisterEventQueue(SymbolsResolver* sym) {
    for (const EqueueExport& e : EventQueueExports()) {
        sym->AddSymbol(e.nid, e.library, e.module, 0, e.address);
    }
}

} // namespace Libraries::Kernel
