#include "runtime/kernel/mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "runtime/common/resolver_table.h"
#include "runtime/compat/compat.h"
#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/record_pool.h"

namespace runtime::mutex {
namespace {

using namespace runtime::kernel;

// A mutex is one 32-bit word in an aligned record: 0 when free, else the
// holder's thread id, with kWaiters set once a thread sleeps on it. Locking is
// one compare-and-swap, unlocking one exchange that wakes a sleeper only when
// the bit is set. Destroying swaps in kDead (refused while the mutex is held or
// waited on); kClosing marks a destroy in progress.
constexpr u32 kOwnerMask = 0x3FFFFFFF;
constexpr u32 kSpecial = 0x40000000;
constexpr u32 kClosing = kSpecial | 1;
constexpr u32 kDead = kSpecial | 2;
constexpr u32 kWaiters = 0x80000000;

struct alignas(64) MutexRec {
    std::atomic<u32> state{kDead};
    std::atomic<u32> depth{0};        // holds by the holder (recursive mutexes count up)
    std::atomic<u32> waiters{0};      // threads in the slow path of a lock
    std::atomic<u32> cond_waiters{0}; // threads in a condition wait with it
    std::atomic<s32> type{0};
    MutexRec* pool_next = nullptr;
};

// A condition variable: a sequence word that every signal advances and waiters
// sleep on.
struct alignas(64) CondRec {
    std::atomic<u32> seq{0};
    std::atomic<u32> waiters{0}; // threads inside a wait
    std::atomic<u32> users{0};   // threads inside signal or broadcast
    std::atomic<bool> live{false};
    CondRec* pool_next = nullptr;
};

struct AttrRec {
    std::atomic<bool> live{false};
    std::atomic<s32> type{kTypeErrorCheck};
    AttrRec* pool_next = nullptr;
};

struct State {
    std::mutex static_init; // lazy creation and destruction of handle words
    RecordPool<MutexRec> mutexes;
    RecordPool<CondRec> conds;
    RecordPool<AttrRec, (1u << 16)> attrs;
    Counter created, locks, unlocks, conds_made, waits, wakeups;
};

std::atomic<State*> g_state{nullptr};

[[gnu::noinline]] State& make_state() {
    static State* s = new State;
    g_state.store(s, std::memory_order_release);
    return *s;
}

State& state() {
    State* s = g_state.load(std::memory_order_acquire);
    return s != nullptr ? *s : make_state();
}

// The calling thread's id: 1, 2, ... in the order threads first lock.
std::atomic<u32> g_next_thread_id{1};
constinit thread_local u32 t_thread_id __attribute__((tls_model("initial-exec"))) = 0;

u32 self_id() {
    u32 id = t_thread_id;
    if (id == 0) [[unlikely]] {
        id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
        if (id > kOwnerMask - 1) {
            stop(21, "STOP: too many threads for the kernel mutexes\n");
        }
        t_thread_id = id;
    }
    return id;
}

u32* futex_word(std::atomic<u32>& a) {
    static_assert(sizeof(std::atomic<u32>) == sizeof(u32));
    return reinterpret_cast<u32*>(&a);
}

void wake(std::atomic<u32>& a, int count) {
    compat_wake_address(futex_word(a), count);
}

// 0, or ETIMEDOUT once the deadline (null: none) has passed.
int sleep_while(std::atomic<u32>& a, u32 value, const timespec* deadline, bool realtime) {
    return compat_wait_address(futex_word(a), value, deadline, realtime);
}

// The shared condition attribute marker.
const u64 kCondAttrMarker = 0x434F4E44; // "COND"

std::atomic_ref<Word> word_of(Word* h) {
    return std::atomic_ref<Word>(*h);
}

u32 make_mutex(s32 type, MutexRec** out) {
    State& st = state();
    MutexRec* r = st.mutexes.allocate();
    if (!r) {
        return kENOMEM;
    }
    r->type.store(type, std::memory_order_relaxed);
    r->depth.store(0, std::memory_order_relaxed);
    r->state.store(0, std::memory_order_release);
    st.created.add();
    *out = r;
    return kOk;
}

u32 make_cond(CondRec** out) {
    State& st = state();
    CondRec* r = st.conds.allocate();
    if (!r) {
        return kENOMEM;
    }
    r->live.store(true, std::memory_order_release);
    st.conds_made.add();
    *out = r;
    return kOk;
}

// The record behind a handle word for lock, trylock and timed lock: a statically
// initialised word is made first.
u32 mutex_for_lock(Word* h, Word* w_out, MutexRec** out) {
    if (!h) {
        return kEINVAL;
    }
    State& st = state();
    auto word = word_of(h);
    Word w = word.load(std::memory_order_acquire);
    if (w < 3) [[unlikely]] {
        if (w == kMutexDestroyed) {
            return kEINVAL;
        }
        std::lock_guard lk(st.static_init);
        w = word.load(std::memory_order_acquire);
        if (w < 2) {
            MutexRec* r = nullptr;
            if (const u32 e = make_mutex(kTypeErrorCheck, &r)) {
                return e;
            }
            w = reinterpret_cast<Word>(r);
            word.store(w, std::memory_order_release);
        } else if (w == kMutexDestroyed) {
            return kEINVAL;
        }
    }
    auto* r = reinterpret_cast<MutexRec*>(w);
    if (!st.mutexes.contains(r)) {
        return kEINVAL;
    }
    *w_out = w;
    *out = r;
    return kOk;
}

// The record behind a made handle word (unlock, condition waits); a statically
// initialised word gives `never_made`.
u32 mutex_made(Word* h, u32 never_made, MutexRec** out) {
    if (!h) {
        return kEINVAL;
    }
    const Word w = word_of(h).load(std::memory_order_acquire);
    if (w < 3) {
        return w == kMutexDestroyed ? kEINVAL : never_made;
    }
    auto* r = reinterpret_cast<MutexRec*>(w);
    if (!state().mutexes.contains(r)) {
        return kEINVAL;
    }
    *out = r;
    return kOk;
}

// Frees the mutex word (the holder's, or any holder's for a normal mutex) and
// wakes one sleeper when there is one.
void release(MutexRec* r) {
    r->depth.store(0, std::memory_order_relaxed);
    if (r->state.exchange(0, std::memory_order_release) & kWaiters) {
        wake(r->state, 1);
    }
}

// Takes a free mutex word after sleeping: the waiters bit stays set while other
// threads may still sleep on it.
bool take_after_wait(MutexRec* r, u32 self) {
    u32 expected = 0;
    const u32 bit = r->waiters.load(std::memory_order_seq_cst) > 1 ? kWaiters : 0;
    return r->state.compare_exchange_strong(expected, self | bit, std::memory_order_acquire,
                                            std::memory_order_relaxed);
}

enum class LockMode { Block, Try, Timed };

// The contended path: the mutex was not free. Sleeps (unless trying) until it
// is, or the deadline passes.
u32 lock_slow(Word* h, Word w, MutexRec* r, u32 self, u32 seen, LockMode mode,
              const timespec* deadline) {
    // Already ours: by type.
    if ((seen & kSpecial) == 0 && (seen & kOwnerMask) == self) {
        switch (r->type.load(std::memory_order_relaxed)) {
        case kTypeRecursive:
            if (r->depth.load(std::memory_order_relaxed) == 0xFFFFFFFFu) {
                return kEAGAIN;
            }
            r->depth.store(r->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return kOk;
        case kTypeNormal:
            if (mode == LockMode::Try) {
                return kEBUSY;
            }
            break; // waits for itself, as a host normal mutex does
        default:
            return mode == LockMode::Try ? kEBUSY : kEDEADLK;
        }
    }
    if (mode == LockMode::Try && seen != kClosing) {
        return seen == kDead ? kEINVAL : kEBUSY;
    }
    r->waiters.fetch_add(1, std::memory_order_seq_cst);
    u32 result = kOk;
    for (;;) {
        u32 s = r->state.load(std::memory_order_relaxed);
        if (s == 0) {
            if (take_after_wait(r, self)) {
                break;
            }
            continue;
        }
        if (s == kClosing) { // a destroy decides in a moment
            sched_yield();
            continue;
        }
        if (s == kDead) {
            result = kEINVAL;
            break;
        }
        if (mode == LockMode::Try) {
            result = kEBUSY;
            break;
        }
        if ((s & kWaiters) == 0 &&
            !r->state.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) {
            continue;
        }
        if (sleep_while(r->state, s | kWaiters, deadline, false) == ETIMEDOUT) {
            result = kETIMEDOUT;
            break;
        }
    }
    r->waiters.fetch_sub(1, std::memory_order_release);
    if (result != kOk) {
        return result;
    }
    // The record may have been destroyed and made again for another handle
    // meanwhile: then this handle's mutex is gone.
    if (word_of(h).load(std::memory_order_acquire) != w) {
        release(r);
        return kEINVAL;
    }
    r->depth.store(1, std::memory_order_relaxed);
    return kOk;
}

[[gnu::noinline]] u32 lock_common(Word* mutex, LockMode mode, u32 usec) {
    Word w = 0;
    MutexRec* r = nullptr;
    if (const u32 e = mutex_for_lock(mutex, &w, &r)) {
        return e;
    }
    const u32 self = self_id();
    u32 seen = 0;
    if (r->state.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                         std::memory_order_relaxed)) [[likely]] {
        if (word_of(mutex).load(std::memory_order_acquire) != w) [[unlikely]] {
            release(r); // destroyed and made again for another handle meanwhile
            return kEINVAL;
        }
        r->depth.store(1, std::memory_order_relaxed);
        state().locks.add();
        return kOk;
    }
    timespec deadline{};
    if (mode == LockMode::Timed) {
        deadline = monotonic_after_us(usec);
    }
    const u32 e =
        lock_slow(mutex, w, r, self, seen, mode, mode == LockMode::Timed ? &deadline : nullptr);
    if (e == kOk) {
        state().locks.add();
    }
    return e;
}

// Takes a mutex back after a condition wait (whatever its type), restoring the
// holder's depth.
void relock_after_wait(MutexRec* r, u32 depth) {
    const u32 self = self_id();
    u32 seen = 0;
    if (!r->state.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        r->waiters.fetch_add(1, std::memory_order_seq_cst);
        for (;;) {
            u32 s = r->state.load(std::memory_order_relaxed);
            if (s == 0) {
                if (take_after_wait(r, self)) {
                    break;
                }
                continue;
            }
            if ((s & kWaiters) == 0 &&
                !r->state.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) {
                continue;
            }
            sleep_while(r->state, s | kWaiters, nullptr, false);
        }
        r->waiters.fetch_sub(1, std::memory_order_release);
    }
    r->depth.store(depth, std::memory_order_relaxed);
}

// The condition variable behind the handle, made when statically initialised;
// returns with its `users` count raised.
u32 enter_cond(Word* h, CondRec** out) {
    if (!h) {
        return kEINVAL;
    }
    State& st = state();
    auto word = word_of(h);
    for (;;) {
        const Word w = word.load(std::memory_order_acquire);
        if (w < 2) {
            std::lock_guard lk(st.static_init);
            if (word.load(std::memory_order_acquire) < 2) {
                CondRec* r = nullptr;
                if (const u32 e = make_cond(&r)) {
                    return e;
                }
                word.store(reinterpret_cast<Word>(r), std::memory_order_release);
            }
            continue;
        }
        auto* r = reinterpret_cast<CondRec*>(w);
        if (!st.conds.contains(r)) {
            return kEINVAL;
        }
        r->users.fetch_add(1, std::memory_order_seq_cst);
        if (word.load(std::memory_order_seq_cst) == w && r->live.load(std::memory_order_acquire)) {
            *out = r;
            return kOk;
        }
        r->users.fetch_sub(1, std::memory_order_release);
        if (word.load(std::memory_order_acquire) == w) {
            return kEINVAL;
        }
    }
}

AttrRec* attr_of(const Word* attr) {
    if (!attr) {
        return nullptr;
    }
    const Word w = word_of(const_cast<Word*>(attr)).load(std::memory_order_acquire);
    auto* r = reinterpret_cast<AttrRec*>(w);
    if (w == 0 || !state().attrs.contains(r) || !r->live.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return r;
}

// Waits (bounded) for callers that are merely finishing a call to leave.
bool drain(const std::atomic<u32>& count) {
    for (int i = 0; i < 2000; ++i) {
        if (count.load(std::memory_order_seq_cst) == 0) {
            return true;
        }
        sched_yield();
    }
    return count.load(std::memory_order_seq_cst) == 0;
}

u32 wait_common(Word* cond, Word* mutex, const timespec* deadline, bool realtime) {
    CondRec* c = nullptr;
    if (const u32 e = enter_cond(cond, &c)) {
        return e;
    }
    MutexRec* m = nullptr;
    const u32 e = mutex_made(mutex, kEINVAL, &m);
    const u32 s = e == kOk ? m->state.load(std::memory_order_relaxed) : 0;
    if (e != kOk || (s & kSpecial) != 0) {
        c->users.fetch_sub(1, std::memory_order_release);
        return kEINVAL;
    }
    const u32 self = self_id();
    const bool mine = (s & kOwnerMask) == self;
    if (!mine && m->type.load(std::memory_order_relaxed) != kTypeNormal) {
        c->users.fetch_sub(1, std::memory_order_release);
        return kEPERM;
    }
    m->cond_waiters.fetch_add(1, std::memory_order_seq_cst);
    c->waiters.fetch_add(1, std::memory_order_seq_cst);
    const u32 seq = c->seq.load(std::memory_order_seq_cst);
    c->users.fetch_sub(1, std::memory_order_release);
    state().waits.add();
    // The whole hold is given up while waiting and taken back after.
    const u32 depth = mine ? m->depth.load(std::memory_order_relaxed) : 1;
    release(m);
    const int r = sleep_while(c->seq, seq, deadline, realtime);
    relock_after_wait(m, depth);
    c->waiters.fetch_sub(1, std::memory_order_release);
    m->cond_waiters.fetch_sub(1, std::memory_order_release);
    return r == ETIMEDOUT ? kETIMEDOUT : kOk;
}

u32 wake_common(Word* cond, int count) {
    CondRec* c = nullptr;
    if (const u32 e = enter_cond(cond, &c)) {
        return e;
    }
    state().wakeups.add();
    c->seq.fetch_add(1, std::memory_order_seq_cst);
    if (c->waiters.load(std::memory_order_seq_cst) != 0) {
        wake(c->seq, count);
    }
    c->users.fetch_sub(1, std::memory_order_release);
    return kOk;
}

} // namespace

// ---- mutex attributes ----

u32 attr_init(Word* attr) {
    if (!attr) {
        return kEINVAL;
    }
    AttrRec* r = state().attrs.allocate();
    if (!r) {
        return kENOMEM;
    }
    r->type.store(kTypeErrorCheck, std::memory_order_relaxed);
    r->live.store(true, std::memory_order_release);
    word_of(attr).store(reinterpret_cast<Word>(r), std::memory_order_release);
    return kOk;
}

u32 attr_type(Word* attr, s32 type) {
    AttrRec* r = attr_of(attr);
    if (!r || type < 1 || type > 4) {
        return kEINVAL;
    }
    r->type.store(type, std::memory_order_relaxed);
    return kOk;
}

u32 attr_destroy(Word* attr) {
    AttrRec* r = attr_of(attr);
    if (!r) {
        return kEINVAL;
    }
    State& st = state();
    std::lock_guard lk(st.static_init);
    if (!r->live.exchange(false)) {
        return kEINVAL;
    }
    word_of(attr).store(0, std::memory_order_release);
    st.attrs.release(r);
    return kOk;
}

u32 attr_protocol(Word* attr, s32 protocol) {
    if (!attr || protocol < 0 || protocol > 2 || !attr_of(attr)) {
        return kEINVAL;
    }
    return kOk;
}

// ---- mutexes ----

u32 mutex_init(Word* mutex, const Word* attr, const char* /*name*/) {
    if (!mutex) {
        return kEINVAL;
    }
    s32 type = kTypeErrorCheck;
    if (attr) {
        AttrRec* a = attr_of(attr);
        if (!a) {
            return kEINVAL;
        }
        type = a->type.load(std::memory_order_relaxed);
        if (type < 1 || type > 4) {
            return kEINVAL;
        }
    }
    MutexRec* r = nullptr;
    if (const u32 e = make_mutex(type, &r)) {
        return e;
    }
    word_of(mutex).store(reinterpret_cast<Word>(r), std::memory_order_release);
    return kOk;
}

namespace {
// The uncontended lock of a made mutex by a thread that has its id: true when
// taken. Anything else goes the whole way (lock_common).
[[gnu::always_inline]] inline bool fast_lock(Word* mutex) {
    State* st = g_state.load(std::memory_order_acquire);
    const u32 self = t_thread_id;
    if (mutex == nullptr || st == nullptr || self == 0) [[unlikely]] {
        return false;
    }
    const Word w = word_of(mutex).load(std::memory_order_acquire);
    auto* r = reinterpret_cast<MutexRec*>(w);
    if (!st->mutexes.contains(r)) [[unlikely]] {
        return false;
    }
    u32 seen = 0;
    if (!r->state.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        return false;
    }
    if (word_of(mutex).load(std::memory_order_acquire) != w) [[unlikely]] {
        release(r); // destroyed and made again for another handle meanwhile
        return false;
    }
    r->depth.store(1, std::memory_order_relaxed);
    st->locks.add();
    return true;
}
} // namespace

u32 mutex_lock(Word* mutex) {
    return fast_lock(mutex) ? kOk : lock_common(mutex, LockMode::Block, 0);
}

u32 mutex_trylock(Word* mutex) {
    return fast_lock(mutex) ? kOk : lock_common(mutex, LockMode::Try, 0);
}

u32 mutex_timedlock(Word* mutex, u32 usec) {
    return lock_common(mutex, LockMode::Timed, usec);
}

namespace {
[[gnu::noinline]] u32 unlock_common(Word* mutex) {
    MutexRec* r = nullptr;
    if (const u32 e = mutex_made(mutex, kEPERM, &r)) {
        return e;
    }
    const u32 s = r->state.load(std::memory_order_relaxed);
    if (s & kSpecial) {
        return kEINVAL; // destroyed
    }
    if ((s & kOwnerMask) == self_id()) [[likely]] {
        const u32 depth = r->depth.load(std::memory_order_relaxed);
        if (depth > 1) { // a recursive hold
            r->depth.store(depth - 1, std::memory_order_relaxed);
        } else {
            release(r);
        }
    } else if (r->type.load(std::memory_order_relaxed) != kTypeNormal) {
        return kEPERM;
    } else if (s != 0) {
        // A normal mutex may be unlocked by any thread, as a host normal mutex
        // is: it is then free, with no holder left on record.
        release(r);
    }
    state().unlocks.add();
    return kOk;
}
} // namespace

u32 mutex_unlock(Word* mutex) {
    // The holder's single-depth unlock of a made mutex; everything else goes the
    // whole way.
    State* st = g_state.load(std::memory_order_acquire);
    const u32 self = t_thread_id;
    if (mutex != nullptr && st != nullptr && self != 0) [[likely]] {
        auto* r = reinterpret_cast<MutexRec*>(word_of(mutex).load(std::memory_order_acquire));
        if (st->mutexes.contains(r) && r->state.load(std::memory_order_relaxed) == self &&
            r->depth.load(std::memory_order_relaxed) == 1) [[likely]] {
            r->depth.store(0, std::memory_order_relaxed);
            u32 expected = self;
            if (r->state.compare_exchange_strong(expected, 0, std::memory_order_release,
                                                 std::memory_order_relaxed)) [[likely]] {
                st->unlocks.add();
                return kOk;
            }
            r->depth.store(1, std::memory_order_relaxed); // a waiter set its bit meanwhile
        }
    }
    return unlock_common(mutex);
}

u32 mutex_destroy(Word* mutex) {
    if (!mutex) {
        return kEINVAL;
    }
    State& st = state();
    std::lock_guard lk(st.static_init);
    auto word = word_of(mutex);
    const Word w = word.load(std::memory_order_acquire);
    if (w == kMutexDestroyed) {
        return kEINVAL;
    }
    if (w < 2) {
        return kOk;
    }
    auto* r = reinterpret_cast<MutexRec*>(w);
    if (!st.mutexes.contains(r)) {
        return kEINVAL;
    }
    auto busy = [r] {
        return r->waiters.load(std::memory_order_seq_cst) != 0 ||
               r->cond_waiters.load(std::memory_order_seq_cst) != 0;
    };
    u32 s = 0;
    if (busy() || !r->state.compare_exchange_strong(s, kClosing, std::memory_order_seq_cst)) {
        return s == kDead ? kEINVAL : kEBUSY; // held by anyone (the caller included)
    }
    // A locker that came in meanwhile waits for this decision.
    if (busy()) {
        r->state.store(0, std::memory_order_seq_cst);
        wake(r->state, -1);
        return kEBUSY;
    }
    r->state.store(kDead, std::memory_order_release);
    word.store(kMutexDestroyed, std::memory_order_release);
    wake(r->state, -1); // lockers that saw kClosing learn it is gone
    st.mutexes.release(r);
    return kOk;
}

// ---- condition variables ----

u32 condattr_init(Word* attr) {
    if (!attr) {
        return kEINVAL;
    }
    word_of(attr).store(reinterpret_cast<Word>(&kCondAttrMarker), std::memory_order_release);
    return kOk;
}

u32 condattr_destroy(Word* attr) {
    if (!attr || word_of(attr).load(std::memory_order_acquire) == 0) {
        return kEINVAL;
    }
    word_of(attr).store(0, std::memory_order_release);
    return kOk;
}

u32 cond_init(Word* cond, const Word* /*attr*/) {
    if (!cond) {
        return kEINVAL;
    }
    CondRec* r = nullptr;
    if (const u32 e = make_cond(&r)) {
        return e;
    }
    word_of(cond).store(reinterpret_cast<Word>(r), std::memory_order_release);
    return kOk;
}

u32 cond_destroy(Word* cond) {
    if (!cond) {
        return kEINVAL;
    }
    State& st = state();
    std::lock_guard lk(st.static_init);
    auto word = word_of(cond);
    const Word w = word.load(std::memory_order_acquire);
    if (w < 2) {
        return kOk;
    }
    auto* r = reinterpret_cast<CondRec*>(w);
    if (!st.conds.contains(r) || !r->live.load(std::memory_order_acquire)) {
        return kEINVAL;
    }
    word.store(0, std::memory_order_seq_cst);
    r->live.store(false, std::memory_order_seq_cst);
    auto refuse = [&](u32 code) {
        r->live.store(true, std::memory_order_seq_cst);
        word.store(w, std::memory_order_release);
        return code;
    };
    // Woken waiters get a moment to leave; a thread still blocked in a wait
    // keeps the condition variable alive and the destroy is refused.
    if (!drain(r->waiters) || !drain(r->users)) {
        return refuse(kEBUSY);
    }
    st.conds.release(r);
    return kOk;
}

u32 cond_wait(Word* cond, Word* mutex) {
    return wait_common(cond, mutex, nullptr, false);
}

u32 cond_timedwait(Word* cond, Word* mutex, u32 usec) {
    const timespec deadline = monotonic_after_us(usec);
    return wait_common(cond, mutex, &deadline, false);
}

u32 cond_signal(Word* cond) {
    return wake_common(cond, 1);
}

u32 cond_broadcast(Word* cond) {
    return wake_common(cond, -1);
}

// ---- POSIX family ----

int posix_attr_init(Word* attr) {
    return posix_code(attr_init(attr));
}
int posix_attr_type(Word* attr, s32 type) {
    return posix_code(attr_type(attr, type));
}
int posix_attr_destroy(Word* attr) {
    return posix_code(attr_destroy(attr));
}
int posix_mutex_init(Word* mutex, const Word* attr) {
    return posix_code(mutex_init(mutex, attr, nullptr));
}
int posix_mutex_lock(Word* mutex) {
    return posix_code(mutex_lock(mutex));
}
int posix_mutex_trylock(Word* mutex) {
    return posix_code(mutex_trylock(mutex));
}
int posix_mutex_unlock(Word* mutex) {
    return posix_code(mutex_unlock(mutex));
}
int posix_mutex_destroy(Word* mutex) {
    return posix_code(mutex_destroy(mutex));
}
int posix_condattr_init(Word* attr) {
    return posix_code(condattr_init(attr));
}
int posix_cond_init(Word* cond, const Word* attr) {
    return posix_code(cond_init(cond, attr));
}
int posix_cond_destroy(Word* cond) {
    return posix_code(cond_destroy(cond));
}
int posix_cond_wait(Word* cond, Word* mutex) {
    return posix_code(cond_wait(cond, mutex));
}
int posix_cond_timedwait(Word* cond, Word* mutex, const GuestTimespec* abstime) {
    if (!abstime || static_cast<u64>(abstime->nsec) >= 1000000000ull) {
        return posix_code(kEINVAL);
    }
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(abstime->sec);
    deadline.tv_nsec = static_cast<long>(abstime->nsec);
    // The game gives a wall-clock instant; wait for exactly that instant.
    return posix_code(wait_common(cond, mutex, &deadline, true));
}
int posix_cond_signal(Word* cond) {
    return posix_code(cond_signal(cond));
}
int posix_cond_broadcast(Word* cond) {
    return posix_code(cond_broadcast(cond));
}

} // namespace runtime::mutex

namespace {

namespace M = runtime::mutex;

#define KV8_ENTRY(nid, fn)                                                                         \
    { nid, reinterpret_cast<void*>(&M::fn) }
const RuntimeEntry kMutexTable[] = {
    KV8_ENTRY("0TyVk4MSLt0#I#J", posix_cond_init),
    KV8_ENTRY("RXXqi4CtF8w#I#J", posix_cond_destroy),
    KV8_ENTRY("Op8TBGY5KHg#I#J", posix_cond_wait),
    KV8_ENTRY("27bAgiJmOh0#I#J", posix_cond_timedwait),
    KV8_ENTRY("2MOy+rUfuhQ#I#J", posix_cond_signal),
    KV8_ENTRY("mkx2fVhNMsg#I#J", posix_cond_broadcast),
    KV8_ENTRY("mKoTx03HRWA#I#J", posix_condattr_init),
    KV8_ENTRY("m5-2bsNfv7s#p#J", condattr_init),
    KV8_ENTRY("waPcxYiR3WA#p#J", condattr_destroy),
    KV8_ENTRY("2Tb92quprl0#p#J", cond_init),
    KV8_ENTRY("g+PZd2hiacg#p#J", cond_destroy),
    KV8_ENTRY("WKAXJ4XBPQ4#p#J", cond_wait),
    KV8_ENTRY("BmMjYxmew1w#p#J", cond_timedwait),
    KV8_ENTRY("kDh-NfxgMtE#p#J", cond_signal),
    KV8_ENTRY("JGgj7Uvrl+A#p#J", cond_broadcast),
    KV8_ENTRY("o69RpYO-Mu0#p#J", cond_broadcast), // signal-to: wakes every waiter
    KV8_ENTRY("IafI2PxcPnQ#p#J", mutex_timedlock),
    KV8_ENTRY("dQHWEsJtoE4#I#J", posix_attr_init),
    KV8_ENTRY("mDmgMOGVUqg#I#J", posix_attr_type),
    KV8_ENTRY("HF7lK46xzjY#I#J", posix_attr_destroy),
    KV8_ENTRY("ttHNfU+qDBU#I#J", posix_mutex_init),
    KV8_ENTRY("ltCfaGr2JGE#I#J", posix_mutex_destroy),
    KV8_ENTRY("7H0iTOciTLo#I#J", posix_mutex_lock),
    KV8_ENTRY("K-jXhbt2gn4#I#J", posix_mutex_trylock),
    KV8_ENTRY("2Z+PpY6CaJg#I#J", posix_mutex_unlock),
    KV8_ENTRY("F8bUHwAG284#p#J", attr_init),
    KV8_ENTRY("iMp8QpE+XO4#p#J", attr_type),
    KV8_ENTRY("smWEktiyyG0#p#J", attr_destroy),
    KV8_ENTRY("1FGvU0i9saQ#p#J", attr_protocol),
    KV8_ENTRY("cmo1RIYva9o#p#J", mutex_init),
    KV8_ENTRY("9UK1vLZQft4#p#J", mutex_lock),
    KV8_ENTRY("upoVrzMHFeE#p#J", mutex_trylock),
    KV8_ENTRY("tn3VlD0hG60#p#J", mutex_unlock),
    KV8_ENTRY("2Of0f+3mhhE#p#J", mutex_destroy),
};
#undef KV8_ENTRY

} // namespace

void* runtime_mutex_resolve(const char* canonical_name) {
    return runtime_find_entry(kMutexTable, canonical_name);
}

void runtime_mutex_report() {
    auto& st = runtime::mutex::state();
    std::printf("Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu\n", st.created.get(),
                st.locks.get(), st.unlocks.get());
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n",
                st.conds_made.get(), st.waits.get(), st.wakeups.get());
}
