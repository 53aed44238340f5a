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
#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/record_pool.h"

namespace runtime::mutex {
namespace {

using namespace runtime::kernel;

// A host mutex. `users` counts threads inside a call that uses it (entered
// before the handle word is re-checked), `cond_waiters` threads that wait on a
// condition variable with it. Destroying refuses while either is non-zero, so a
// record is never torn down under a thread that still uses it.
struct MutexRec {
    pthread_mutex_t m;
    // The holder and its lock depth, kept beside the host mutex so that misuse
    // (unlock by a non-holder, destroying a held mutex) is answered without
    // handing the host an invalid request.
    std::atomic<u64> owner{0};
    std::atomic<u32> depth{0};
    std::atomic<u32> users{0};
    std::atomic<u32> cond_waiters{0};
    std::atomic<bool> live{false};
    s32 type = 0;
    MutexRec* pool_next = nullptr;
};

struct CondRec {
    pthread_cond_t c;
    std::atomic<u32> users{0};   // threads inside signal, broadcast or entering a wait
    std::atomic<u32> waiters{0}; // threads inside a wait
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
    RecordPool<AttrRec> attrs;
    Counter created, locks, unlocks, conds_made, waits, wakeups;
};

State& state() {
    static State* s = new State;
    return *s;
}

u64 self_token() {
    static thread_local char token __attribute__((tls_model("initial-exec")));
    return reinterpret_cast<u64>(&token);
}

void note_locked(MutexRec* r) {
    r->owner.store(self_token(), std::memory_order_relaxed);
    r->depth.store(r->depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The shared condition attribute marker.
const u64 kCondAttrMarker = 0x434F4E44; // "COND"

std::atomic_ref<Word> word_of(Word* h) {
    return std::atomic_ref<Word>(*h);
}

// Callers answer ETIMEDOUT themselves where a call can time out.
u32 orbis_error(int e) {
    u32 code = 0;
    if (!host_pthread_code(e, &code)) {
        stop(21, "STOP: unmapped host pthread error %d\n", e);
    }
    return code;
}

int host_type(s32 type) {
    switch (type) {
    case kTypeRecursive:
        return PTHREAD_MUTEX_RECURSIVE;
    case kTypeNormal:
        return PTHREAD_MUTEX_NORMAL;
    default:
        return PTHREAD_MUTEX_ERRORCHECK;
    }
}

u32 make_mutex(s32 type, MutexRec** out) {
    State& st = state();
    MutexRec* r = st.mutexes.allocate();
    if (!r) {
        return kENOMEM;
    }
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, host_type(type));
    const int e = pthread_mutex_init(&r->m, &a);
    pthread_mutexattr_destroy(&a);
    if (e != 0) {
        st.mutexes.release(r);
        return orbis_error(e);
    }
    r->type = type;
    r->owner.store(0, std::memory_order_relaxed);
    r->depth.store(0, std::memory_order_relaxed);
    r->live.store(true, std::memory_order_release);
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
    const int e = pthread_cond_init(&r->c, nullptr);
    if (e != 0) {
        st.conds.release(r);
        return e == ENOMEM ? kENOMEM : orbis_error(e);
    }
    r->live.store(true, std::memory_order_release);
    st.conds_made.add();
    *out = r;
    return kOk;
}

// Enters a call on the mutex behind the handle: returns with its `users`
// count raised, or an error. A statically initialised word is made first when
// `create` is set; otherwise such a word gives EPERM.

u32 enter_mutex(Word* h, bool create, MutexRec** out, bool holder_ok = false) {
    if (!h) {
        return kEINVAL;
    }
    State& st = state();
    auto word = word_of(h);
    for (;;) {
        const Word w = word.load(std::memory_order_acquire);
        if (w == kMutexDestroyed) {
            return kEINVAL;
        }
        if (w < 2) {
            if (!create) {
                return kEPERM;
            }
            std::lock_guard lk(st.static_init);
            if (word.load(std::memory_order_acquire) < 2) {
                MutexRec* r = nullptr;
                if (const u32 e = make_mutex(kTypeErrorCheck, &r)) {
                    return e;
                }
                word.store(reinterpret_cast<Word>(r), std::memory_order_release);
            }
            continue;
        }
        auto* r = reinterpret_cast<MutexRec*>(w);
        if (!st.mutexes.contains(r)) {
            return kEINVAL;
        }
        r->users.fetch_add(1, std::memory_order_seq_cst);
        if (word.load(std::memory_order_seq_cst) == w) {
            // A destroy that is being attempted closes the record; the holder
            // may still unlock (a held mutex is never torn down).
            if (r->live.load(std::memory_order_seq_cst) ||
                (holder_ok && r->depth.load(std::memory_order_relaxed) != 0 &&
                 r->owner.load(std::memory_order_relaxed) == self_token())) {
                *out = r;
                return kOk;
            }
        }
        r->users.fetch_sub(1, std::memory_order_release);
        if (word.load(std::memory_order_acquire) == w) {
            return kEINVAL; // names a record that is not in use
        }
    }
}

void leave(MutexRec* r) {
    r->users.fetch_sub(1, std::memory_order_release);
}

// The condition variable behind the handle, made when statically initialised.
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

int clock_lock(pthread_mutex_t* m, const timespec& deadline) {
    KV8_TSAN_PRE_LOCK(m, 0);
    const int e = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    KV8_TSAN_POST_LOCK(m, 0, e == 0);
    return e;
}

u32 wait_common(Word* cond, Word* mutex, const timespec* deadline, clockid_t clock) {
    CondRec* c = nullptr;
    if (const u32 e = enter_cond(cond, &c)) {
        return e;
    }
    MutexRec* m = nullptr;
    u32 e = kEINVAL;
    if (mutex && word_of(mutex).load(std::memory_order_acquire) >= 3) {
        e = enter_mutex(mutex, false, &m);
    }
    if (e != kOk) {
        c->users.fetch_sub(1, std::memory_order_release);
        return kEINVAL;
    }
    m->cond_waiters.fetch_add(1, std::memory_order_seq_cst);
    c->waiters.fetch_add(1, std::memory_order_seq_cst);
    leave(m);
    // The wait releases the mutex and takes it back before returning.
    const bool held = m->owner.load(std::memory_order_relaxed) == self_token();
    const u32 depth = held ? m->depth.load(std::memory_order_relaxed) : 0;
    if (held) {
        m->depth.store(0, std::memory_order_relaxed);
        m->owner.store(0, std::memory_order_relaxed);
    }
    c->users.fetch_sub(1, std::memory_order_release);
    state().waits.add();
    int r;
    if (deadline) {
        r = pthread_cond_clockwait(&c->c, &m->m, clock, deadline);
    } else {
        r = pthread_cond_wait(&c->c, &m->m);
    }
    if (held) {
        m->owner.store(self_token(), std::memory_order_relaxed);
        m->depth.store(depth, std::memory_order_relaxed);
    }
    c->waiters.fetch_sub(1, std::memory_order_release);
    m->cond_waiters.fetch_sub(1, std::memory_order_release);
    if (r == ETIMEDOUT) {
        return kETIMEDOUT;
    }
    return orbis_error(r);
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
// Locks through the given host call (blocking or not) and counts a success.
u32 lock_with(Word* mutex, int (*host_lock)(pthread_mutex_t*)) {
    MutexRec* r = nullptr;
    if (const u32 e = enter_mutex(mutex, true, &r)) {
        return e;
    }
    const int e = host_lock(&r->m);
    if (e == 0) {
        note_locked(r);
        state().locks.add();
    }
    leave(r);
    return orbis_error(e);
}
} // namespace

u32 mutex_lock(Word* mutex) {
    return lock_with(mutex, pthread_mutex_lock);
}

u32 mutex_trylock(Word* mutex) {
    return lock_with(mutex, pthread_mutex_trylock);
}

u32 mutex_timedlock(Word* mutex, u32 usec) {
    MutexRec* r = nullptr;
    if (const u32 e = enter_mutex(mutex, true, &r)) {
        return e;
    }
    const timespec deadline = monotonic_after_us(usec);
    const int e = clock_lock(&r->m, deadline);
    if (e == 0) {
        note_locked(r);
        state().locks.add();
    }
    leave(r);
    if (e == ETIMEDOUT) {
        return kETIMEDOUT;
    }
    return orbis_error(e);
}

u32 mutex_unlock(Word* mutex) {
    MutexRec* r = nullptr;
    if (const u32 e = enter_mutex(mutex, false, &r, true)) {
        return e;
    }
    const u32 depth = r->depth.load(std::memory_order_relaxed);
    const bool mine = depth != 0 && r->owner.load(std::memory_order_relaxed) == self_token();
    if (!mine && r->type != kTypeNormal) {
        leave(r);
        return kEPERM;
    }
    if (mine) {
        if (depth == 1) {
            r->owner.store(0, std::memory_order_relaxed);
        }
        r->depth.store(depth - 1, std::memory_order_relaxed);
    }
    const int e = pthread_mutex_unlock(&r->m);
    if (e != 0 && mine) {
        r->owner.store(self_token(), std::memory_order_relaxed);
        r->depth.store(depth, std::memory_order_relaxed);
    }
    leave(r);
    if (e == 0) {
        state().unlocks.add();
    }
    return orbis_error(e);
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
    if (!st.mutexes.contains(r) || !r->live.load(std::memory_order_acquire)) {
        return kEINVAL;
    }
    // Close the record to new callers (also those holding a copy of the handle
    // word), then make sure nobody is still inside.
    word.store(kMutexDestroyed, std::memory_order_seq_cst);
    r->live.store(false, std::memory_order_seq_cst);
    auto refuse = [&](u32 code) {
        r->live.store(true, std::memory_order_seq_cst);
        word.store(w, std::memory_order_release);
        return code;
    };
    // Held by anyone (the caller included), or used by a condition wait: busy.
    // Otherwise a caller may be just finishing its unlock; let it leave.
    for (int i = 0;; ++i) {
        if (r->depth.load(std::memory_order_seq_cst) != 0 ||
            r->cond_waiters.load(std::memory_order_seq_cst) != 0 || i > 4000) {
            return refuse(kEBUSY);
        }
        if (r->users.load(std::memory_order_seq_cst) == 0) {
            break;
        }
        sched_yield();
    }
    // A caller that took the lock noted it before leaving: look again.
    if (r->depth.load(std::memory_order_seq_cst) != 0) {
        return refuse(kEBUSY);
    }
    const int e = pthread_mutex_destroy(&r->m);
    if (e != 0) {
        return refuse(orbis_error(e));
    }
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
    const int e = pthread_cond_destroy(&r->c);
    if (e != 0) {
        return refuse(orbis_error(e));
    }
    st.conds.release(r);
    return kOk;
}

u32 cond_wait(Word* cond, Word* mutex) {
    return wait_common(cond, mutex, nullptr, CLOCK_MONOTONIC);
}

u32 cond_timedwait(Word* cond, Word* mutex, u32 usec) {
    const timespec deadline = monotonic_after_us(usec);
    return wait_common(cond, mutex, &deadline, CLOCK_MONOTONIC);
}

u32 cond_signal(Word* cond) {
    CondRec* c = nullptr;
    if (const u32 e = enter_cond(cond, &c)) {
        return e;
    }
    state().wakeups.add();
    const int e = pthread_cond_signal(&c->c);
    c->users.fetch_sub(1, std::memory_order_release);
    return orbis_error(e);
}

u32 cond_broadcast(Word* cond) {
    CondRec* c = nullptr;
    if (const u32 e = enter_cond(cond, &c)) {
        return e;
    }
    state().wakeups.add();
    const int e = pthread_cond_broadcast(&c->c);
    c->users.fetch_sub(1, std::memory_order_release);
    return orbis_error(e);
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
    return posix_code(wait_common(cond, mutex, &deadline, CLOCK_REALTIME));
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

#define KV8_ENTRY(nid, fn) {nid, reinterpret_cast<void*>(&M::fn)}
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
