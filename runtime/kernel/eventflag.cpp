/*
 * Implements the console kernel's event flags behind handles that are the addresses of heap Flag
 * records, each checked against a registry before use. Each entry point works under the one global
 * State lock. evf_set ORs bits in and wakes every queued waiter whose pattern now holds, applying
 * its clear mode; evf_delete and evf_cancel wake all waiters with an error. Blocked waiters keep
 * their records on their own stacks, linked into the flag's queue, and the inside count keeps a
 * deleted record alive until the last of them leaves.
 */
#include "runtime/kernel/eventflag.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "runtime/common/resolver_table.h"
#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/wait_queue.h"

namespace runtime::eventflag {
namespace {

using namespace runtime::kernel;

// The record of one blocked thread, living on that thread's stack; whoever wakes it fills result
// and bits_seen and sets woken under the lock before notifying cv.
struct Waiter : WaitLink<Waiter> {
    u64 pattern = 0;
    u64 bits_seen = 0;
    u32 mode = 0;
    u32 result = 0;
    bool woken = false;
    std::condition_variable cv;
};

// inside counts waiters from queuing until their wait returns, including woken ones already
// unlinked from the queue, so a deleted record is freed only when none remain.
struct Flag {
    u64 bits = 0;
    u32 attr = 0;
    u32 inside = 0; // waiters still inside their wait
    bool deleted = false;
    char name[32] = {};
    WaitQueue<Waiter> queue;
};

struct State {
    std::mutex lock;
    // Handles are checked against this set before any use, so a stale or
    // foreign handle is refused rather than dereferenced.
    std::unordered_set<Flag*> registry;
    Counter created, deleted, sets, waits, satisfied, timed_out;
};

// Allocated once and never freed, so no static destructor runs on the lock or counters at exit.
State& state() {
    static State* s = new State;
    return *s;
}

// The handle is only compared as a pointer value with the registry, so an unknown value yields
// null without being dereferenced; the caller must hold st.lock.
Flag* find(State& st, Handle h) {
    auto* f = reinterpret_cast<Flag*>(static_cast<uintptr_t>(h));
    return st.registry.count(f) ? f : nullptr;
}

// AND needs every pattern bit set, OR any one: with bits 0b0110 and pattern 0b0011, AND fails
// (0b0010) and OR holds.
bool holds(u64 bits, u64 pattern, u32 mode) {
    if (mode & kWaitAnd) {
        return (bits & pattern) == pattern;
    }
    return (bits & pattern) != 0;
}

// wait_flag refuses modes with both clear bits, so at most one branch applies.
void apply_clear(Flag* f, u64 pattern, u32 mode) {
    if (mode & kWaitClearAll) {
        f->bits = 0;
    } else if (mode & kWaitClearPattern) {
        f->bits &= ~pattern;
    }
}

// Called with the lock held; the result is stored before the notify, so the woken thread reads it
// once it regains the lock.
void wake(Waiter* w, u32 result, u64 bits_seen) {
    w->result = result;
    w->bits_seen = bits_seen;
    w->woken = true;
    w->cv.notify_one();
}

// Only mode bits 0x33 pass, with exactly one of AND or OR in the low two bits (0x03 gives kind 3
// and EINVAL) and at most one clear bit.
u32 wait_flag(Handle h, u64 pattern, u32 mode, u64* bits_out, u32* timeout, bool may_block) {
    const u32 kind = mode & 3;
    if (pattern == 0 || (mode & ~0x33u) != 0 ||
        (mode & (kWaitClearAll | kWaitClearPattern)) == (kWaitClearAll | kWaitClearPattern) ||
        (kind != kWaitAnd && kind != kWaitOr)) {
        return kEINVAL;
    }
    State& st = state();
    std::unique_lock lk(st.lock);
    Flag* f = find(st, h);
    if (!f) {
        return kESRCH;
    }
    // An already satisfied wait succeeds before the poll, single-waiter and zero-timeout checks,
    // reporting the bits as they were before clearing.
    if (holds(f->bits, pattern, mode)) {
        if (bits_out) {
            *bits_out = f->bits;
        }
        apply_clear(f, pattern, mode);
        st.satisfied.add();
        return kOk;
    }
    if (!may_block) {
        if (bits_out) {
            *bits_out = f->bits;
        }
        return kEBUSY;
    }
    // Without kAttrMulti, including attr 0, a second thread may not queue while another waits.
    if (!(f->attr & kAttrMulti) && !f->queue.empty()) {
        return kEPERM;
    }
    // A zero timeout fails at once without queuing.
    if (timeout && *timeout == 0) {
        st.timed_out.add();
        if (bits_out) {
            *bits_out = f->bits;
        }
        return kETIMEDOUT;
    }
    Waiter w;
    w.pattern = pattern;
    w.mode = mode;
    f->queue.push_back(&w);
    ++f->inside;
    st.waits.add();
    const bool timed = timeout != nullptr;
    const Clock::time_point deadline = timed ? deadline_after_us(*timeout) : Clock::time_point{};
    // The callback fills in the result for a waiter whose deadline passes while still queued,
    // recording the bits at that moment.
    wait_until_woken(w, lk, f->queue, timed ? &deadline : nullptr, [&](Waiter& late) {
        late.result = kETIMEDOUT;
        late.bits_seen = f->bits;
        st.timed_out.add();
    });
    if (bits_out) {
        *bits_out = w.bits_seen;
    }
    // A timeout of 1000 satisfied after about 300 µs is written back as about 700; a failure
    // writes 0.
    if (timed) {
        *timeout = w.result == kOk ? remaining_us(deadline) : 0;
    }
    // The last waiter leaving a deleted flag frees it, because evf_delete left it in place.
    if (--f->inside == 0 && f->deleted) {
        delete f;
    }
    return w.result;
}

} // namespace

// The name is cut to 31 characters; the zeroed array keeps it terminated.
u32 evf_create(Handle* handle_out, const char* name, u32 attr, u64 init_bits, const void* options) {
    if ((attr & kAttrSingle) && (attr & kAttrMulti)) {
        return kEINVAL;
    }
    if (!handle_out || !name || (attr & ~0x33u) != 0) {
        return kEINVAL;
    }
    auto* f = new (std::nothrow) Flag;
    if (!f) {
        return kENOMEM;
    }
    f->bits = init_bits;
    f->attr = attr;
    std::strncpy(f->name, name, sizeof(f->name) - 1);
    State& st = state();
    {
        std::lock_guard lk(st.lock);
        st.registry.insert(f);
        st.created.add();
    }
    *handle_out = static_cast<Handle>(reinterpret_cast<uintptr_t>(f));
    return kOk;
}

u32 evf_delete(Handle h) {
    State& st = state();
    std::lock_guard lk(st.lock);
    Flag* f = find(st, h);
    if (!f) {
        return kESRCH;
    }
    // Unregistering first makes later calls with this handle fail with kESRCH while woken waiters
    // drain.
    st.registry.erase(f);
    f->deleted = true;
    st.deleted.add();
    while (Waiter* w = f->queue.front()) {
        f->queue.remove(w);
        wake(w, kEACCES, f->bits);
    }
    // Woken waiters still need the record to leave their wait; the last frees it.
    if (f->inside == 0) {
        delete f;
    }
    return kOk;
}

// The next waiter is taken before unlinking, and each satisfied waiter's clear applies before
// later ones are tested: with two OR waiters on 0x1 using kWaitClearPattern, setting 0x1 wakes the
// first and leaves the second queued.
u32 evf_set(Handle h, u64 bits) {
    State& st = state();
    std::lock_guard lk(st.lock);
    Flag* f = find(st, h);
    if (!f) {
        return kESRCH;
    }
    f->bits |= bits;
    st.sets.add();
    for (Waiter* w = f->queue.front(); w;) {
        Waiter* next = f->queue.next(w);
        if (holds(f->bits, w->pattern, w->mode)) {
            const u64 seen = f->bits;
            f->queue.remove(w);
            apply_clear(f, w->pattern, w->mode);
            st.satisfied.add();
            wake(w, kOk, seen);
        }
        w = next;
    }
    return kOk;
}

// The mask names the bits to keep; no waiter is woken since bits only go away.
u32 evf_clear(Handle h, u64 mask) {
    State& st = state();
    std::lock_guard lk(st.lock);
    Flag* f = find(st, h);
    if (!f) {
        return kESRCH;
    }
    f->bits &= mask;
    return kOk;
}

u32 evf_wait(Handle h, u64 pattern, u32 mode, u64* bits_out, u32* timeout_us) {
    return wait_flag(h, pattern, mode, bits_out, timeout_us, true);
}

u32 evf_poll(Handle h, u64 pattern, u32 mode, u64* bits_out) {
    return wait_flag(h, pattern, mode, bits_out, nullptr, false);
}

// Replaces the bits rather than ORing them and wakes every waiter with kECANCELED whatever its
// pattern, reporting set_bits.
u32 evf_cancel(Handle h, u64 set_bits, s32* waiters_out) {
    State& st = state();
    std::lock_guard lk(st.lock);
    Flag* f = find(st, h);
    if (!f) {
        return kESRCH;
    }
    f->bits = set_bits;
    s32 woken = 0;
    while (Waiter* w = f->queue.front()) {
        f->queue.remove(w);
        wake(w, kECANCELED, set_bits);
        ++woken;
    }
    if (waiters_out) {
        *waiters_out = woken;
    }
    return kOk;
}

std::size_t waiters_for_test(Handle h) {
    State& st = state();
    std::lock_guard lk(st.lock);
    Flag* f = find(st, h);
    return f ? f->queue.size() : 0;
}

} // namespace runtime::eventflag

namespace {

const RuntimeEntry kEventFlagTable[] = {
    {"BpFoboUJoZU#p#J", reinterpret_cast<void*>(&runtime::eventflag::evf_create)},
    {"8mql9OcQnd4#p#J", reinterpret_cast<void*>(&runtime::eventflag::evf_delete)},
    {"IOnSvHzqu6A#p#J", reinterpret_cast<void*>(&runtime::eventflag::evf_set)},
    {"7uhBFWRAS60#p#J", reinterpret_cast<void*>(&runtime::eventflag::evf_clear)},
    {"JTvBflhYazQ#p#J", reinterpret_cast<void*>(&runtime::eventflag::evf_wait)},
    {"9lvj5DjHZiA#p#J", reinterpret_cast<void*>(&runtime::eventflag::evf_poll)},
    {"PZku4ZrXJqg#p#J", reinterpret_cast<void*>(&runtime::eventflag::evf_cancel)},
};

} // namespace

void* runtime_eventflag_resolve(const char* canonical_name) {
    return runtime_find_entry(kEventFlagTable, canonical_name);
}

// Counters are summed under the lock, as one snapshot.
void runtime_eventflag_report() {
    auto& st = runtime::eventflag::state();
    std::lock_guard lk(st.lock);
    std::printf("Runtime: event flags created=%zu, deleted=%zu, sets=%zu, blocking waits=%zu, "
                "satisfied=%zu, timeouts=%zu\n",
                st.created.get(), st.deleted.get(), st.sets.get(), st.waits.get(),
                st.satisfied.get(), st.timed_out.get());
}
