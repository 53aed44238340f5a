/*
 * Implements kernel event queues: a process-wide table maps integer handles to EqueueInternal
 * objects, and the exported sceKernel* and posix_kevent entry points look a queue up by handle and
 * then register, trigger, remove or wait for events on it. Each queue keeps its registered events
 * in m_events and very short high-resolution timers in m_small_timers, both guarded by m_mutex.
 * Producers such as TriggerEvent and timer callbacks mark events triggered and notify m_cond, and
 * WaitForEvents copies triggered events into the caller's array. Timer and HrTimer events run on
 * boost::asio steady timers on the kernel I/O context, and their handlers find the queue again by
 * handle instead of holding it. Deleting a queue removes it from the table first and then closes
 * it, which drops its events and wakes waiters with a cancelled result.
 */
#include "core/libraries/kernel/equeue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <x86intrin.h>

#include <boost/asio/error.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "core/libraries/kernel/kernel_service.h"

namespace Libraries::Kernel {
namespace {

// The sce* exports return these codes directly; the POSIX values below are written to errno by
// posix_kevent, which then returns -1.
constexpr s32 ORBIS_OK = 0;
constexpr s32 ORBIS_KERNEL_ERROR_ENOENT = static_cast<s32>(0x80020002);
constexpr s32 ORBIS_KERNEL_ERROR_EBADF = static_cast<s32>(0x80020009);
constexpr s32 ORBIS_KERNEL_ERROR_ENOMEM = static_cast<s32>(0x8002000C);
constexpr s32 ORBIS_KERNEL_ERROR_EFAULT = static_cast<s32>(0x8002000E);
constexpr s32 ORBIS_KERNEL_ERROR_EINVAL = static_cast<s32>(0x80020016);
constexpr s32 ORBIS_KERNEL_ERROR_ETIMEDOUT = static_cast<s32>(0x8002003C);
constexpr s32 ORBIS_KERNEL_ERROR_ENAMETOOLONG = static_cast<s32>(0x8002003F);
constexpr s32 ORBIS_KERNEL_ERROR_ECANCELED = static_cast<s32>(0x80020055);

constexpr int POSIX_ENOENT = 2;
constexpr int POSIX_EBADF = 9;
constexpr int POSIX_ENOMEM = 12;
constexpr int POSIX_EFAULT = 14;
constexpr int POSIX_ECANCELED = 85;

using Clock = std::chrono::steady_clock;

/// The handle table `kqueues`.
class EqueueTable {
public:
    // Readers share the lock, so lookups from many threads run together; an unknown handle yields
    // nullptr, which the handle-taking exports turn into EBADF.
    std::shared_ptr<EqueueInternal> Get(SceKernelEqueue handle) {
        std::shared_lock lk(lock_);
        const auto it = queues_.find(handle);
        return it == queues_.end() ? nullptr : it->second;
    }
    // emplace keeps any existing entry with the same handle, so a colliding insert would be
    // ignored.
    void Insert(std::shared_ptr<EqueueInternal> q) {
        std::unique_lock lk(lock_);
        queues_.emplace(q->Handle(), std::move(q));
    }
    // Hands back the removed queue so the caller can Close it after the table lock is released;
    // threads holding their own shared_ptr keep the object alive.
    std::shared_ptr<EqueueInternal> Remove(SceKernelEqueue handle) {
        std::unique_lock lk(lock_);
        const auto it = queues_.find(handle);
        if (it == queues_.end()) {
            return nullptr;
        }
        auto q = std::move(it->second);
        queues_.erase(it);
        return q;
    }

private:
    std::shared_mutex lock_;
    std::unordered_map<SceKernelEqueue, std::shared_ptr<EqueueInternal>> queues_;
};

// Allocated with new and never deleted, so the table stays usable from code that runs during
// static destruction.
EqueueTable& kqueues() {
    static EqueueTable* t = new EqueueTable;
    return *t;
}

// Handles come from fetch_add and are never reused: the first queue gets 0x40000, the next
// 0x40001.
std::atomic<SceKernelEqueue> NextEqueueHandle{0x40000};

// Fallback errno storage, one word per thread, used until SetErrnoLocator installs another
// locator.
thread_local int host_errno_word = 0;
int* HostErrno() {
    return &host_errno_word;
}
std::atomic<ErrnoLocator> errno_locator{&HostErrno};

void SetErrno(int value) {
    *EqueueErrno() = value;
}

// Used only in log messages; any filter outside these cases logs as "Unknown".
const char* FilterName(s16 filter) {
    switch (filter) {
    case OrbisKernelEvent::None:
        return "None";
    case OrbisKernelEvent::Read:
        return "Read";
    case OrbisKernelEvent::Write:
        return "Write";
    case OrbisKernelEvent::Aio:
        return "Aio";
    case OrbisKernelEvent::Vnode:
        return "Vnode";
    case OrbisKernelEvent::Proc:
        return "Proc";
    case OrbisKernelEvent::Signal:
        return "Signal";
    case OrbisKernelEvent::Timer:
        return "Timer";
    case OrbisKernelEvent::Fs:
        return "Fs";
    case OrbisKernelEvent::Lio:
        return "Lio";
    case OrbisKernelEvent::User:
        return "User";
    case OrbisKernelEvent::Polling:
        return "Polling";
    case OrbisKernelEvent::VideoOut:
        return "VideoOut";
    case OrbisKernelEvent::GraphicsCore:
        return "GraphicsCore";
    case OrbisKernelEvent::HrTimer:
        return "HrTimer";
    default:
        return "Unknown";
    }
}

// Casting through s64 sign-extends, so id -1 becomes ident 0xFFFFFFFFFFFFFFFF and matches only
// events registered with that same id.
u64 IdentOf(int id) {
    return static_cast<u64>(static_cast<s64>(id));
}

// frac is read in units of 2^-64 second: its upper 32 bits times 1e9, shifted down by 32, give
// nanoseconds. For example, frac 2^63 gives (2^31*1e9)>>32 = 500000000 ns. A null spec gives a
// zero interval.
u64 HrIntervalNs(const HrTimerSpec* interval) {
    if (!interval) {
        return 0;
    }
    const u64 frac_ns = ((interval->frac >> 32) * 1000000000ull) >> 32;
    return static_cast<u64>(interval->sec) * 1000000000ull + frac_ns;
}

// Creates a queue under the next handle; a null name means "kqueue<handle>".
std::shared_ptr<EqueueInternal> CreateQueue(const char* name) {
    const SceKernelEqueue handle = NextEqueueHandle.fetch_add(1);
    auto q = std::make_shared<EqueueInternal>(handle, name ? std::string(name)
                                                           : fmt::format("kqueue{}", handle));
    // The queue is inserted before it is returned, so its handle can be looked up as soon as the
    // caller sees it.
    kqueues().Insert(q);
    return q;
}

} // namespace

// posix_kevent applies changes only for these five filters; changes for any other filter are
// logged and skipped.
bool SupportedEqueueFilter(s16 filter) {
    return filter == OrbisKernelEvent::HrTimer || filter == OrbisKernelEvent::GraphicsCore ||
           filter == OrbisKernelEvent::VideoOut || filter == OrbisKernelEvent::User ||
           filter == OrbisKernelEvent::Timer;
}

// A null locator restores the thread-local fallback, so EqueueErrno always has a function to call.
void SetErrnoLocator(ErrnoLocator locator) {
    errno_locator.store(locator ? locator : &HostErrno);
}

int* EqueueErrno() {
    return errno_locator.load()();
}

// Returns a shared_ptr, so the queue outlives a concurrent sceKernelDeleteEqueue until the caller
// drops its copy.
std::shared_ptr<EqueueInternal> GetEqueue(SceKernelEqueue handle) {
    return kqueues().Get(handle);
}

// ---- EqueueInternal ----

EqueueInternal::EqueueInternal(SceKernelEqueue handle, std::string name)
    : handle_(handle), name_(std::move(name)) {}

EqueueInternal::~EqueueInternal() = default;

// Returns false only when the queue is closed, or when a timer cannot be scheduled; callers map
// false to ENOMEM.
bool EqueueInternal::AddEvent(EqueueEvent ev) {
    const u64 ident = ev.event.ident;
    const s16 filter = ev.event.filter;
    {
        std::lock_guard lk(m_mutex);
        if (closed_) {
            return false;
        }
        ev.time_added = Clock::now();
        // Timer data holds whole milliseconds, so data 16 gives 16000000 ns. HrTimer data holds a
        // pointer to an HrTimerSpec, which is read only here, before data is overwritten below.
        if (filter == OrbisKernelEvent::Timer) {
            ev.interval_ns = ev.event.data * 1000000ull;
        } else if (filter == OrbisKernelEvent::HrTimer) {
            ev.interval_ns = HrIntervalNs(reinterpret_cast<const HrTimerSpec*>(ev.event.data));
        }
        // Events are keyed by the pair (ident, filter), so at most one entry exists for each pair.
        const auto it = std::find_if(m_events.begin(), m_events.end(), [&](const EqueueEvent& e) {
            return e.event.ident == ident && e.event.filter == filter;
        });
        if (it != m_events.end()) {
            // Already there: only the interval and the user value change; a
            // running timer keeps its schedule.
            it->interval_ns = ev.interval_ns;
            it->event.udata = ev.event.udata;
            return true;
        }
        // The stored copy loses Add. Every filter except User gains Clear, so delivery resets it;
        // User events keep the caller's choice, which sceKernelAddUserEventEdge sets.
        ev.event.flags &= static_cast<u16>(~OrbisKernelEvent::Add);
        if (filter != OrbisKernelEvent::User) {
            ev.event.flags |= OrbisKernelEvent::Clear;
        }
        // From here on, data counts undelivered occurrences, starting at zero.
        ev.event.data = 0;
        ev.triggered = false;
        m_events.push_back(std::move(ev));
    }
    // Scheduling runs after the block releases the lock, because ScheduleEvent locks m_mutex
    // itself.
    if (filter == OrbisKernelEvent::Timer || filter == OrbisKernelEvent::HrTimer) {
        return ScheduleEvent(ident, filter);
    }
    return true;
}

// Fails when the queue is closed or the (ident, filter) event no longer exists, such as after
// RemoveEvent.
bool EqueueInternal::ScheduleEvent(u64 ident, s16 filter) {
    {
        std::lock_guard lk(m_mutex);
        if (closed_) {
            return false;
        }
        const auto it = std::find_if(m_events.begin(), m_events.end(), [&](const EqueueEvent& e) {
            return e.event.ident == ident && e.event.filter == filter;
        });
        if (it == m_events.end()) {
            return false;
        }
        ASSERT(filter == OrbisKernelEvent::Timer || filter == OrbisKernelEvent::HrTimer);
        const auto interval = std::chrono::nanoseconds(it->interval_ns);
        // For example, with a 16 ms interval first armed at t0, expiries fall at t0+16 ms, t0+32
        // ms and so on, even if a handler runs late.
        if (it->timer) {
            // Re-armed: the next expiry follows the previous one, so a periodic
            // timer does not drift.
            it->timer->cancel();
            it->timer->expires_at(it->timer->expiry() + interval);
        } else {
            // The first arming counts from now. The event owns the timer, so erasing the event
            // destroys the timer.
            it->timer = std::make_unique<boost::asio::steady_timer>(KernelIoContext());
            it->timer->expires_after(interval);
        }
        const SceKernelEqueue handle = handle_;
        // Only periodic Timer events re-arm; HrTimer events never do, and a Timer event flagged
        // OneShot fires once.
        const bool rearm =
            filter == OrbisKernelEvent::Timer && (it->event.flags & OrbisKernelEvent::OneShot) == 0;
        // The handler holds no reference to the queue or the timer: it looks
        // the queue up by handle, so a deleted queue or event makes it do nothing.
        it->timer->async_wait([handle, ident, filter, rearm](const boost::system::error_code& ec) {
            // operation_aborted arrives when the timer is cancelled or destroyed, as happens on
            // re-arming, on RemoveEvent and on Close.
            if (ec == boost::asio::error::operation_aborted) {
                LOG_DEBUG("Kernel.Event", "Timer cancelled");
                return;
            }
            if (ec) {
                LOG_ERROR("Kernel.Event", "Timer callback error: {}", ec.message());
                return;
            }
            if (auto q = GetEqueue(handle)) {
                q->OnTimer(ident, filter, rearm);
            }
        });
    }
    KernelSignalRequest();
    return true;
}

// Called from the timer handler; it marks the event as due and, for periodic timers, chains the
// next expiry.
void EqueueInternal::OnTimer(u64 ident, s16 filter, bool rearm) {
    bool any = false;
    {
        std::lock_guard lk(m_mutex);
        if (closed_) {
            return;
        }
        for (EqueueEvent& e : m_events) {
            if (e.event.ident == ident && e.event.filter == filter) {
                e.triggered = true;
                e.event.data += 1; // expiries not yet delivered
                any = true;
            }
        }
    }
    // When the event was removed after the timer was armed, nothing is marked and nothing re-arms,
    // so the chain ends here.
    if (!any) {
        return;
    }
    m_cond.notify_one();
    // Re-arming happens outside the lock, because ScheduleEvent takes m_mutex.
    if (rearm) {
        ScheduleEvent(ident, filter);
    }
}

// Erasing the entry destroys its asio timer, which cancels the pending wait; the handler then sees
// operation_aborted.
bool EqueueInternal::RemoveEvent(u64 ident, s16 filter) {
    std::lock_guard lk(m_mutex);
    const auto it = std::find_if(m_events.begin(), m_events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
    if (it == m_events.end()) {
        return false;
    }
    m_events.erase(it);
    return true;
}

// Marks every entry matching (ident, filter) and returns whether any matched; waiters are notified
// even when none did.
bool EqueueInternal::TriggerEvent(u64 ident, s16 filter, u64 data) {
    bool any = false;
    {
        std::lock_guard lk(m_mutex);
        for (EqueueEvent& e : m_events) {
            if (e.event.ident != ident || e.event.filter != filter) {
                continue;
            }
            any = true;
            e.triggered = true;
            switch (filter) {
            // A User trigger replaces udata with the value passed in, which the waiter reads back.
            case OrbisKernelEvent::User:
                e.event.udata = data;
                break;
            case OrbisKernelEvent::VideoOut:
                // Data changes only when the low byte of data equals ident, ident is not 254 and
                // data is nonzero. The new value packs the low 12 TSC bits, a 4-bit count in bits
                // 12-15 and data's bits from 16 upward. For example, a count field of 3 becomes 4,
                // and 15 stays 15.
                if (ident == (data & 0xFF) && ident != 254 && data != 0) {
                    const u64 count = std::min<u64>(((e.event.data >> 12) & 0xF) + 1, 15);
                    e.event.data = (__rdtsc() & 0xFFF) | (data & ~0xFFFFull) | (count << 12);
                }
                break;
            case OrbisKernelEvent::Timer:
            case OrbisKernelEvent::HrTimer:
                // Each trigger adds one expiry to the pending count, which delivery resets through
                // Clear.
                e.event.data += 1;
                break;
            default:
                e.event.data = data;
                break;
            }
        }
    }
    m_cond.notify_one();
    return any;
}

bool EqueueInternal::EventExists(u64 ident, s16 filter) {
    std::lock_guard lk(m_mutex);
    return std::any_of(m_events.begin(), m_events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
}

// Small timers are keyed by ident alone; insert_or_assign replaces a timer with the same id, and
// the replacement counts from now.
bool EqueueInternal::AddSmallTimer(const EqueueEvent& ev) {
    {
        std::lock_guard lk(m_mutex);
        if (closed_) {
            return false;
        }
        SmallTimer t{ev.event, Clock::now(), ev.interval_ns};
        // Delivered like any high-resolution timer: one expiry, one-shot.
        t.event.flags = OrbisKernelEvent::OneShot | OrbisKernelEvent::Clear;
        // Each small timer delivers exactly one expiry.
        t.event.data = 1;
        m_small_timers.insert_or_assign(ev.event.ident, t);
    }
    m_cond.notify_all();
    return true;
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::lock_guard lk(m_mutex);
    return m_small_timers.erase(ident) != 0;
}

bool EqueueInternal::HasSmallTimers() {
    std::lock_guard lk(m_mutex);
    return !m_small_timers.empty();
}

// The caller must hold m_mutex. Each event is copied before it is reset, so the caller sees the
// pending count. Scanning stops at max and leaves the rest for the next call. Events without Clear
// stay triggered and are reported again on every wait.
int EqueueInternal::GetTriggeredEvents(OrbisKernelEvent* out, int max) {
    int n = 0;
    for (auto it = m_events.begin(); it != m_events.end() && n < max;) {
        if (!it->triggered) {
            ++it;
            continue;
        }
        out[n++] = it->event;
        if (it->event.flags & OrbisKernelEvent::Clear) {
            it->triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        if (it->event.flags & OrbisKernelEvent::OneShot) {
            it = m_events.erase(it); // destroys its timer
            continue;
        }
        ++it;
    }
    return n;
}

// The caller must hold m_mutex. A timer is due once the time since it was added reaches its
// interval: one added at t with 500000 ns is due from t+0.5 ms. Delivered timers are erased.
int EqueueInternal::CollectSmallTimers(OrbisKernelEvent* out, int max) {
    int n = 0;
    const auto now = Clock::now();
    for (auto it = m_small_timers.begin(); it != m_small_timers.end() && n < max;) {
        if (now - it->second.added >= std::chrono::nanoseconds(it->second.interval_ns)) {
            out[n++] = it->second.event;
            it = m_small_timers.erase(it);
        } else {
            ++it;
        }
    }
    return n;
}

// Here timeout_us 0 means no limit; WaitForEvents handles a literal zero timeout before calling
// this. Returns -1 to tell the caller to fall back to the condition-variable wait.
int EqueueInternal::WaitForSmallTimer(OrbisKernelEvent* out, int max, u32 timeout_us,
                                      bool* cancelled) {
    ASSERT(max >= 1);
    const bool limited = timeout_us != 0;
    const auto deadline = Clock::now() + std::chrono::microseconds(timeout_us);
    for (;;) {
        {
            std::lock_guard lk(m_mutex);
            if (closed_) {
                *cancelled = true;
                return 0;
            }
            const int n = CollectSmallTimers(out, max);
            if (n > 0) {
                return n;
            }
            if (m_small_timers.empty() && !limited) {
                return -1; // nothing left to poll for: wait the ordinary way
            }
        }
        // Small timers are due within about a millisecond: poll for them.
        std::this_thread::yield();
        // With a limit, this path polls only small timers until one is due or the deadline passes,
        // then returns 0.
        if (limited && Clock::now() >= deadline) {
            return 0;
        }
    }
}

int EqueueInternal::WaitForEvents(OrbisKernelEvent* out, int max, const u32* timeout_us,
                                  bool* cancelled) {
    // Counts this call in waiters_, and the destructor undoes the count on every return path.
    struct Inside {
        std::atomic<int>& n;
        explicit Inside(std::atomic<int>& count) : n(count) {
            ++n;
        }
        ~Inside() {
            --n;
        }
    } inside(waiters_);
    *cancelled = false;
    // A zero timeout polls once without blocking, and a closed queue is reported as cancelled.
    if (timeout_us && *timeout_us == 0) {
        std::lock_guard lk(m_mutex);
        *cancelled = closed_;
        return GetTriggeredEvents(out, max);
    }
    // HasSmallTimers locks m_mutex itself, so it must run before lk below takes the lock.
    if (HasSmallTimers()) {
        const int n = WaitForSmallTimer(out, max, timeout_us ? *timeout_us : 0, cancelled);
        // 0 counts as a result here: the deadline passed or the queue closed.
        if (n >= 0) {
            return n;
        }
    }
    std::unique_lock lk(m_mutex);
    // A spurious or unrelated wakeup loops back and collects again. At the deadline a last
    // collection decides the result; timeout 1000 gives a deadline 1 ms from now.
    if (timeout_us) {
        const auto deadline = Clock::now() + std::chrono::microseconds(*timeout_us);
        for (;;) {
            if (closed_) {
                *cancelled = true;
                return 0;
            }
            if (const int n = GetTriggeredEvents(out, max); n > 0) {
                return n;
            }
            if (m_cond.wait_until(lk, deadline) == std::cv_status::timeout) {
                *cancelled = closed_;
                return GetTriggeredEvents(out, max);
            }
        }
    }
    // With no timeout, the thread waits until an event is triggered or the queue closes.
    for (;;) {
        if (closed_) {
            *cancelled = true;
            return 0;
        }
        if (const int n = GetTriggeredEvents(out, max); n > 0) {
            return n;
        }
        m_cond.wait(lk);
    }
}

void EqueueInternal::Close() {
    std::vector<EqueueEvent> events;
    {
        std::lock_guard lk(m_mutex);
        // Once closed_ is set, AddEvent, ScheduleEvent, OnTimer, AddSmallTimer and WaitForEvents
        // refuse to do work.
        closed_ = true;
        events.swap(m_events);
        m_small_timers.clear();
        // Destroying the timers under the lock cancels their pending waits
        // before anyone can re-arm them.
        events.clear();
    }
    // Wakes every waiter, so each sees closed_ and returns 0 with cancelled set.
    m_cond.notify_all();
}

// ---- exports ----

int posix_kqueue() {
    // A null name gives the generated "kqueue<handle>" name; the handle is returned as the
    // descriptor.
    auto q = CreateQueue(nullptr);
    LOG_INFO("Kernel.Event", "kqueue created with name {}", q->Name());
    return static_cast<int>(q->Handle());
}

s32 sceKernelCreateEqueue(SceKernelEqueue* handle_out, const char* name) {
    if (!handle_out) {
        LOG_ERROR("Kernel.Event", "Event queue is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    if (!name) {
        LOG_ERROR("Kernel.Event", "Event queue name is null!");
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // strnlen reads at most 33 bytes: a 32-byte name is accepted and a 33-byte name gets
    // ENAMETOOLONG.
    if (strnlen(name, 33) > 32) {
        LOG_ERROR("Kernel.Event", "Event queue name exceeds 32 bytes!");
        return ORBIS_KERNEL_ERROR_ENAMETOOLONG;
    }
    LOG_INFO("Kernel.Event", "name = {}", name);
    *handle_out = CreateQueue(name)->Handle();
    return ORBIS_OK;
}

s32 sceKernelDeleteEqueue(SceKernelEqueue handle) {
    // Removing the queue from the table first makes new lookups fail with EBADF before Close runs.
    auto q = kqueues().Remove(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // Threads still waiting keep the queue alive; they wake and return.
    q->Close();
    return ORBIS_OK;
}

// A null timeout_us waits without limit, and a pointer to 0 polls once. A bad handle is reported
// before a null events array.
s32 sceKernelWaitEqueue(SceKernelEqueue handle, OrbisKernelEvent* events, int max, int* count_out,
                        u32* timeout_us) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    LOG_TRACE("Kernel.Event", "equeue = {} num = {}", q->Name(), max);
    if (!events) {
        return ORBIS_KERNEL_ERROR_EFAULT;
    }
    if (max < 1) {
        if (count_out) {
            *count_out = 0;
        }
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    bool cancelled = false;
    const int n = q->WaitForEvents(events, max, timeout_us, &cancelled);
    if (count_out) {
        *count_out = n;
    }
    // No events means ECANCELED when the queue was closed and ETIMEDOUT otherwise.
    if (n == 0 && cancelled) {
        return ORBIS_KERNEL_ERROR_ECANCELED;
    }
    return n == 0 ? ORBIS_KERNEL_ERROR_ETIMEDOUT : ORBIS_OK;
}

void* sceKernelGetEventUserData(const OrbisKernelEvent* event) {
    ASSERT(event);
    return reinterpret_cast<void*>(event->udata);
}

// AddEvent fails only on a closed queue, which is reported as ENOMEM. Adding an existing id again
// resets its udata to 0, because ev starts value-initialized.
static s32 AddUser(SceKernelEqueue handle, int id, u16 flags) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    EqueueEvent ev{};
    ev.event.ident = IdentOf(id);
    ev.event.filter = OrbisKernelEvent::User;
    ev.event.flags = flags;
    return q->AddEvent(std::move(ev)) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

// Without Clear the event is level-triggered: after one trigger it is reported at every wait until
// it is deleted.
s32 sceKernelAddUserEvent(SceKernelEqueue handle, int id) {
    return AddUser(handle, id, OrbisKernelEvent::Add);
}

// With Clear the event resets after one delivery and needs another trigger.
s32 sceKernelAddUserEventEdge(SceKernelEqueue handle, int id) {
    return AddUser(handle, id, OrbisKernelEvent::Add | OrbisKernelEvent::Clear);
}

s32 sceKernelAddHRTimerEvent(SceKernelEqueue handle, int id, const OrbisKernelTimespec* ts,
                             void* udata) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    if (!ts) {
        return ORBIS_KERNEL_ERROR_EINVAL;
    }
    // Scales nanoseconds into the 2^-64-second fraction that HrIntervalNs reads back: 500000000 ns
    // becomes about 2^63 and returns as about 500000000 ns.
    HrTimerSpec interval{ts->tv_sec, static_cast<u64>(ts->tv_nsec) * 18446744073ull};
    EqueueEvent ev{};
    ev.event.ident = IdentOf(id);
    ev.event.filter = OrbisKernelEvent::HrTimer;
    ev.event.flags = OrbisKernelEvent::Add | OrbisKernelEvent::OneShot;
    ev.event.udata = reinterpret_cast<u64>(udata);
    // data points at the local interval; this is sound only because AddEvent reads it during the
    // call and then overwrites data with 0.
    ev.event.data = reinterpret_cast<u64>(&interval);
    const s64 total_ns = ts->tv_sec * 1000000000ll + ts->tv_nsec;
    // Intervals up to 1199999 ns, such as 1 ms, go to the polled small-timer map; 1.2 ms and
    // longer use an asio timer. A negative total clamps to 0 and is due at once.
    if (total_ns <= 1199999) {
        ev.interval_ns = static_cast<u64>(std::max<s64>(total_ns, 0));
        q->AddSmallTimer(ev);
        return ORBIS_OK;
    }
    return q->AddEvent(std::move(ev)) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteHRTimerEvent(SceKernelEqueue handle, int id) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    // While the queue holds any small timer, the id is looked up among small timers only;
    // otherwise it is looked up among HrTimer events.
    if (q->HasSmallTimers()) {
        return q->RemoveSmallTimer(IdentOf(id)) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOENT;
    }
    return q->RemoveEvent(IdentOf(id), OrbisKernelEvent::HrTimer) ? ORBIS_OK
                                                                  : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelAddTimerEvent(SceKernelEqueue handle, int id, u32 usec, void* udata) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    EqueueEvent ev{};
    ev.event.ident = IdentOf(id);
    ev.event.filter = OrbisKernelEvent::Timer;
    ev.event.flags = OrbisKernelEvent::Add;
    // Integer division truncates: 2500 us arms a 2 ms timer, and anything under 1000 us arms a
    // zero interval.
    ev.event.data = usec / 1000; // whole milliseconds
    ev.event.udata = reinterpret_cast<u64>(udata);
    return q->AddEvent(std::move(ev)) ? ORBIS_OK : ORBIS_KERNEL_ERROR_ENOMEM;
}

s32 sceKernelDeleteTimerEvent(SceKernelEqueue handle, int id) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return q->RemoveEvent(IdentOf(id), OrbisKernelEvent::Timer) ? ORBIS_OK
                                                                : ORBIS_KERNEL_ERROR_ENOENT;
}

// ENOENT means no User event with this id is registered on the queue.
s32 sceKernelTriggerUserEvent(SceKernelEqueue handle, int id, void* udata) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return q->TriggerEvent(IdentOf(id), OrbisKernelEvent::User, reinterpret_cast<u64>(udata))
               ? ORBIS_OK
               : ORBIS_KERNEL_ERROR_ENOENT;
}

s32 sceKernelDeleteUserEvent(SceKernelEqueue handle, int id) {
    auto q = GetEqueue(handle);
    if (!q) {
        return ORBIS_KERNEL_ERROR_EBADF;
    }
    return q->RemoveEvent(IdentOf(id), OrbisKernelEvent::User) ? ORBIS_OK
                                                               : ORBIS_KERNEL_ERROR_ENOENT;
}

u64 sceKernelGetEventId(const OrbisKernelEvent* event) {
    return event->ident;
}

s32 sceKernelGetEventFilter(const OrbisKernelEvent* event) {
    return event->filter;
}

u64 sceKernelGetEventData(const OrbisKernelEvent* event) {
    return event->data;
}

int posix_kevent(int handle, const OrbisKernelEvent* changes, int nchanges,
                 OrbisKernelEvent* events, int nevents, const OrbisKernelTimespec* timeout) {
    LOG_INFO("Kernel.Event", "called, eq = {}, nchanges = {}, nevents = {}", handle, nchanges,
             nevents);
    auto q = GetEqueue(handle);
    if (!q) {
        SetErrno(POSIX_EBADF);
        return -1;
    }
    // Changes apply in order. The first failure sets errno and returns -1, and earlier changes
    // stay applied.
    for (int i = 0; changes && i < nchanges; ++i) {
        const OrbisKernelEvent& change = changes[i];
        if (!SupportedEqueueFilter(change.filter)) {
            LOG_ERROR("Kernel.Event", "Unsupported event filter {}", FilterName(change.filter));
            continue;
        }
        // A change carrying both Add and Delete adds the event and then removes it again.
        if (change.flags & OrbisKernelEvent::Add) {
            EqueueEvent ev{};
            ev.event = change;
            if (!q->AddEvent(std::move(ev))) {
                SetErrno(POSIX_ENOMEM);
                return -1;
            }
        }
        if (change.flags & OrbisKernelEvent::Delete) {
            if (!q->RemoveEvent(change.ident, change.filter)) {
                SetErrno(POSIX_ENOENT);
                return -1;
            }
        }
        // The user-trigger bit triggers the event with the change's udata; any other nonzero
        // fflags is only logged.
        if (change.filter == OrbisKernelEvent::User &&
            (change.fflags & OrbisKernelEvent::kUserTrigger)) {
            if (!q->TriggerEvent(change.ident, OrbisKernelEvent::User, change.udata)) {
                SetErrno(POSIX_ENOENT);
                return -1;
            }
        } else if (change.fflags != 0) {
            LOG_ERROR("Kernel.Event", "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      FilterName(change.filter));
        }
    }
    // With nevents 0 the call applies the changes and returns without touching events.
    if (nevents == 0) {
        return 0;
    }
    u32 timeout_us = 0;
    if (timeout) {
        // tv_sec is truncated to 32 bits and tv_nsec to whole microseconds: 2 s plus 500000 ns
        // gives 2000500 us. The result is capped at 0xFFFFFFFF us.
        const u64 us = static_cast<u64>(static_cast<u32>(timeout->tv_sec)) * 1000000ull +
                       static_cast<u64>(timeout->tv_nsec) / 1000;
        timeout_us = static_cast<u32>(std::min<u64>(us, 0xFFFFFFFFull));
    }
    if (!events || nevents < 0) {
        SetErrno(POSIX_EFAULT);
        return -1;
    }
    bool cancelled = false;
    // A null timeout waits without limit, and a zero timeout polls once.
    const int n = q->WaitForEvents(events, nevents, timeout ? &timeout_us : nullptr, &cancelled);
    if (n == 0 && cancelled) {
        SetErrno(POSIX_ECANCELED);
        return -1;
    }
    return n;
}

std::span<const EqueueExport> EventQueueExports() {
    // The static array keeps the returned span valid; each entry pairs an export symbol string and
    // two library names with a function address.
    static const EqueueExport table[] = {
        {"nh2IFMgKTv8", "libScePosix", "libkernel", reinterpret_cast<void*>(&posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", "libkernel", reinterpret_cast<void*>(&posix_kevent)},
        {"D0OdFMjp46I", "libkernel", "libkernel", reinterpret_cast<void*>(&sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", "libkernel", reinterpret_cast<void*>(&sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", "libkernel", reinterpret_cast<void*>(&sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", "libkernel", reinterpret_cast<void*>(&sceKernelAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", "libkernel", reinterpret_cast<void*>(&sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", "libkernel", reinterpret_cast<void*>(&sceKernelGetEventId)},
        {"23CPPI1tyBY", "libkernel", "libkernel",
         reinterpret_cast<void*>(&sceKernelGetEventFilter)},
        {"kwGyyjohI50", "libkernel", "libkernel", reinterpret_cast<void*>(&sceKernelGetEventData)},
    };
    return table;
}

} // namespace Libraries::Kernel
