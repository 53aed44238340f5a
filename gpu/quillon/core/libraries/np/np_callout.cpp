// NP common's callout timer contexts: a sorted list of entries in the caller's memory,
// run by one worker thread per context at their expiries.

#include <limits>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "core/libraries/np/np_common.h"
#include "runtime/thread/thread.h"

namespace Libraries::Np::NpCommon {

namespace {

constexpr const char* kLog = "Lib.NpCommon";
// The largest u32 value: sceNpCondTimedwait takes a u32 microsecond count, so a longer wait is cut
// to this and recomputed when it ends.
constexpr s64 kLongestWaitUs = 4294967295LL;

/// What a worker knows about a termination asked for by one of its own handlers: the
/// context record is then left alone, and the worker frees its own objects.
struct WorkerSelf {
    // Context this worker serves; sceNpCalloutTermCtx compares it to tell a call from one of this
    // context's handlers.
    OrbisNpCalloutContext* ctx = nullptr;
    // Set by sceNpCalloutTermCtx from a handler; the worker tests it right after the handler
    // returns.
    bool terminated = false;
    // Copies of the context's mutex and condition handles, taken at that termination so the worker
    // can destroy them after the record is handed back.
    void* mutex = nullptr;
    void* cond = nullptr;
};
// Non-null only on a worker thread while its loop runs; points at that worker's WorkerSelf on its
// stack.
thread_local WorkerSelf* t_worker = nullptr;

// Workers of contexts that ended from their own handler: joined by the next start or
// termination made on another thread.
std::mutex g_orphans_mutex;
std::vector<void*> g_orphans;

// Takes the list under the lock and joins outside it, so other threads can add or take entries
// during a join. The calling thread's own handle stays listed, since a thread cannot join itself;
// that happens when a handler of an ended context starts or ends another context.
void JoinOrphans() {
    std::vector<void*> joinable;
    {
        std::lock_guard lock(g_orphans_mutex);
        for (auto it = g_orphans.begin(); it != g_orphans.end();) {
            if (*it == static_cast<void*>(runtime_thread_current())) {
                ++it;
                continue;
            }
            joinable.push_back(*it);
            it = g_orphans.erase(it);
        }
    }
    for (void* thread : joinable) {
        sceNpJoinThread(thread, nullptr);
    }
}

s64 Now() {
    s64 now = 0;
    // A failed clock read counts as time 0.
    if (sceNpGetSystemClockUsec(&now) != 0) {
        now = 0;
    }
    return now;
}

void* NpCalloutThreadMain(void* arg) {
    auto* ctx = static_cast<OrbisNpCalloutContext*>(arg);
    WorkerSelf self{ctx};
    // The mutex is held for the whole loop except while a handler runs.
    t_worker = &self;
    sceNpMutexLock(&ctx->mutex);
    for (;;) {
        const s64 now = Now();
        OrbisNpCalloutEntry* first = ctx->first;
        if (first == nullptr) {
            if (ctx->terminating != 0) {
                break;
            }
            // An empty list waits with 0, which sceNpCondTimedwait treats as an untimed wait; the
            // signal from Arm or TermCtx ends it.
            sceNpCondTimedwait(&ctx->cond, &ctx->mutex, 0);
            if (ctx->terminating != 0) {
                break;
            }
            continue;
        }
        // Due entries run one by one even when termination was asked for; terminating is honoured
        // only once the head is empty or not yet due.
        if (first->expiry <= now) {
            // Unlinked before the unlock, so during its handler Stop reports it as not removed and
            // Arm can queue it again.
            ctx->first = first->next;
            first->next = nullptr;
            const u64 handler = first->handler;
            const u64 handler_arg = first->arg;
            sceNpMutexUnlock(&ctx->mutex);
            // A handler of 0 is dropped without a call.
            if (handler != 0) {
                reinterpret_cast<NpCalloutHandler>(handler)(handler_arg);
            }
            // Neither ctx nor its mutex may be touched now, since the caller may have reused the
            // record; only the saved handles are destroyed.
            if (self.terminated) {
                // The handler ended its own context: the record is no longer ours.
                t_worker = nullptr;
                sceNpCondDestroy(&self.cond);
                sceNpMutexDestroy(&self.mutex);
                return nullptr;
            }
            sceNpMutexLock(&ctx->mutex);
            continue;
        }
        if (ctx->terminating != 0) {
            break;
        }
        // Positive here because the head is not yet due; for example 5,000,000,000 µs waits
        // 4,294,967,295 µs first, then loops and waits the rest.
        const s64 remaining = first->expiry - now;
        sceNpCondTimedwait(
            &ctx->cond, &ctx->mutex,
            static_cast<u32>(remaining < kLongestWaitUs ? remaining : kLongestWaitUs));
        if (ctx->terminating != 0) {
            break;
        }
    }
    sceNpMutexUnlock(&ctx->mutex);
    t_worker = nullptr;
    return nullptr;
}

s32 Arm(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* callout, s64 delay, u64 handler, u64 arg) {
    // The running check reads initialized without the mutex.
    if (ctx == nullptr || ctx->initialized == 0) {
        return kErrCalloutNotRunning;
    }
    if (callout == nullptr) {
        return kErrInvalidArgument;
    }
    // Expiry is an absolute clock time in µs; CalloutExpiry keeps it between 0 and the s64
    // maximum.
    const s64 expiry = CalloutExpiry(Now(), delay);
    sceNpMutexLock(&ctx->mutex);
    OrbisNpCalloutEntry** link = &ctx->first;
    // Any entry already listed is refused as armed, so a callout is never linked twice.
    for (OrbisNpCalloutEntry* e = ctx->first; e != nullptr; e = e->next) {
        if (e == callout) {
            sceNpMutexUnlock(&ctx->mutex);
            return kErrCalloutArmed;
        }
    }
    // Stops at the first entry due at the same time or later, so a new callout goes before those
    // with equal expiry: with 10, 20, 20 queued, a new 20 lands second.
    while (*link != nullptr && (*link)->expiry < expiry) {
        link = &(*link)->next;
    }
    callout->handler = handler;
    callout->arg = arg;
    callout->expiry = expiry;
    callout->next = *link;
    *link = callout;
    // Wakes the worker so it recomputes its wait for a possibly earlier head.
    sceNpCondSignal(&ctx->cond);
    sceNpMutexUnlock(&ctx->mutex);
    return 0;
}

} // namespace

// Overflow saturates: a positive delay gives the s64 maximum, a negative one 0. A sum below zero
// is clamped too: now 100 and delay -500 give 0, due at once.
s64 CalloutExpiry(s64 now, s64 delay) {
    s64 expiry = 0;
    if (__builtin_add_overflow(now, delay, &expiry)) {
        return delay > 0 ? std::numeric_limits<s64>::max() : 0;
    }
    return expiry < 0 ? 0 : expiry;
}

s32 sceNpCalloutInitCtx(OrbisNpCalloutContext* ctx, const char* name, u64 stack, s32 priority,
                        u64 affinity) {
    LOG_DEBUG(kLog, "ctx={} name={} stack={:#x} priority={} affinity={:#x}", fmt::ptr(ctx),
              fmt::ptr(name), stack, priority, affinity);
    if (ctx == nullptr) {
        return kErrInvalidArgument;
    }
    // Only a positive initialized counts as running.
    if (ctx->initialized > 0) {
        return kErrCalloutRunning;
    }
    // Joins workers left by contexts ended from their handlers before starting a new one.
    JoinOrphans();
    // Reset before the worker starts because it reads both at once; a leftover terminating of 1
    // with an empty list would end it immediately.
    ctx->terminating = 0;
    ctx->first = nullptr;
    // Flag 1 makes sceNpMutexInit set a mutex type on the attribute before init.
    s32 result = sceNpMutexInit(&ctx->mutex, name, 1);
    if (result != 0) {
        return result;
    }
    result = sceNpCondInit(&ctx->cond, name, 0);
    // Each failure undoes the earlier steps in reverse and leaves initialized unchanged.
    if (result != 0) {
        sceNpMutexDestroy(&ctx->mutex);
        return result;
    }
    result =
        sceNpCreateThread(&ctx->thread, &NpCalloutThreadMain, ctx, priority, stack, affinity, name);
    if (result != 0) {
        sceNpCondDestroy(&ctx->cond);
        sceNpMutexDestroy(&ctx->mutex);
        return result;
    }
    // Set only after the worker exists; while initialized is 0, Arm, Stop and Term refuse the
    // context.
    ctx->initialized = 1;
    return 0;
}

s32 sceNpCalloutStartOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* callout, u32 delay,
                           u64 handler, u64 arg) {
    LOG_DEBUG(kLog, "ctx={} callout={} delay={:#x} handler={} arg={:#x}", fmt::ptr(ctx),
              fmt::ptr(callout), delay, reinterpret_cast<const void*>(handler), arg);
    // A u32 delay widens to a non-negative s64, so this form cannot schedule into the past.
    return Arm(ctx, callout, static_cast<s64>(delay), handler, arg);
}

s32 sceNpCalloutStartOnCtx64(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* callout, s64 delay,
                             u64 handler, u64 arg) {
    LOG_DEBUG(kLog, "ctx={} callout={} delay={} handler={} arg={:#x}", fmt::ptr(ctx),
              fmt::ptr(callout), delay, reinterpret_cast<const void*>(handler), arg);
    return Arm(ctx, callout, delay, handler, arg);
}

s32 sceNpCalloutStopOnCtx(OrbisNpCalloutContext* ctx, OrbisNpCalloutEntry* callout, u32* removed) {
    LOG_DEBUG(kLog, "ctx={} callout={} removed={}", fmt::ptr(ctx), fmt::ptr(callout),
              fmt::ptr(removed));
    if (ctx == nullptr || ctx->initialized == 0) {
        return kErrCalloutNotRunning;
    }
    // An entry absent from the list, including one whose handler is running, is not an error: the
    // call returns 0 with removed set to 0.
    bool found = false;
    sceNpMutexLock(&ctx->mutex);
    for (OrbisNpCalloutEntry** link = &ctx->first; *link != nullptr; link = &(*link)->next) {
        if (*link == callout) {
            *link = callout->next;
            callout->next = nullptr;
            found = true;
            break;
        }
    }
    if (removed != nullptr) {
        *removed = found ? 1 : 0;
    }
    sceNpMutexUnlock(&ctx->mutex);
    return 0;
}

void sceNpCalloutTermCtx(OrbisNpCalloutContext* ctx) {
    LOG_DEBUG(kLog, "ctx={}", fmt::ptr(ctx));
    if (ctx == nullptr || ctx->initialized == 0) {
        return;
    }
    sceNpMutexLock(&ctx->mutex);
    // Set and signalled under the mutex, so a worker between its check and its wait cannot miss
    // it.
    ctx->terminating = 1;
    sceNpCondSignal(&ctx->cond);
    sceNpMutexUnlock(&ctx->mutex);
    if (t_worker != nullptr && t_worker->ctx == ctx) {
        // Called from one of the context's own handlers: the worker cannot wait for
        // itself. It stops when the handler returns and frees the mutex and condition;
        // the record is free for the caller at once.
        t_worker->terminated = true;
        // Copied now because a later sceNpCalloutInitCtx on this record overwrites ctx->mutex and
        // ctx->cond.
        t_worker->mutex = ctx->mutex;
        t_worker->cond = ctx->cond;
        {
            std::lock_guard lock(g_orphans_mutex);
            // Joined later by JoinOrphans on another thread.
            g_orphans.push_back(ctx->thread);
        }
        // Callouts still queued are dropped without running.
        ctx->first = nullptr;
        ctx->initialized = 0;
        return;
    }
    // Joined before the mutex and condition are destroyed, since the worker uses them until it
    // exits.
    sceNpJoinThread(ctx->thread, nullptr);
    JoinOrphans();
    sceNpCondDestroy(&ctx->cond);
    sceNpMutexDestroy(&ctx->mutex);
    ctx->initialized = 0;
}

} // namespace Libraries::Np::NpCommon
