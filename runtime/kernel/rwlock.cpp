#include "runtime/kernel/rwlock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "runtime/common/resolver_table.h"
#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/record_pool.h"

namespace runtime::rwlock {
namespace {

using namespace runtime::kernel;

// One lock: the host read-write lock and the number of threads that hold it or
// are acquiring it (each such thread has an ownership record of its own, below).
// Records come from a pool of aligned, never-freed storage, so stale handles are
// checked without a registry lock.
struct alignas(64) Entry {
    pthread_rwlock_t lock;
    std::atomic<u32> busy{0};
    std::atomic<bool> live{false};
    Entry* pool_next = nullptr;
};

struct State {
    std::mutex registry_lock; // creation and destruction of handle words
    RecordPool<Entry> entries;
    Counter created, reads, writes, unlocks;
};

State& state() {
    static State* s = new State;
    return *s;
}

// What the calling thread holds of one lock: its read count, whether it holds the
// write lock, and its acquisitions in progress. Only the owning thread touches it.
struct Hold {
    Entry* entry = nullptr;
    u32 reads = 0;
    bool write = false;
    u32 in_progress = 0;
};

// The calling thread's holds: a few inline, more on the heap (rare).
constexpr std::size_t kInlineHolds = 16;
constinit thread_local Hold t_holds[kInlineHolds];

std::vector<Hold>& overflow_holds() {
    static thread_local std::vector<Hold> holds;
    return holds;
}
constinit thread_local bool t_has_overflow = false;

Hold* find_hold(Entry* e) {
    for (Hold& h : t_holds) {
        if (h.entry == e) {
            return &h;
        }
    }
    if (t_has_overflow) {
        for (Hold& h : overflow_holds()) {
            if (h.entry == e) {
                return &h;
            }
        }
    }
    return nullptr;
}

Hold* new_hold(Entry* e) {
    for (Hold& h : t_holds) {
        if (h.entry == nullptr) {
            h = Hold{e};
            return &h;
        }
    }
    auto& more = overflow_holds();
    t_has_overflow = true;
    for (Hold& h : more) {
        if (h.entry == nullptr) {
            h = Hold{e};
            return &h;
        }
    }
    more.push_back(Hold{e});
    return &more.back();
}

// Drops a hold that holds nothing and has nothing in progress; the entry then
// counts one thread fewer.
void drop_if_idle(Hold* h) {
    if (h->reads != 0 || h->write || h->in_progress != 0) {
        return;
    }
    h->entry->busy.fetch_sub(1, std::memory_order_release);
    h->entry = nullptr;
}

enum Mode : u32 { Read = 0, Write = 1, TryRead = 2, TryWrite = 3, TimedRead = 4, TimedWrite = 5 };

std::atomic_ref<Word> word_of(Word* h) {
    return std::atomic_ref<Word>(*h);
}

u32 map_error(int e) {
    u32 code = 0;
    if (!host_pthread_code(e, &code)) {
        stop(21, "STOP: unmapped rwlock error %d\n", e);
    }
    return code;
}

// Called with registry_lock held.
u32 make_entry(State& st, Word* h) {
    Entry* e = st.entries.allocate();
    if (!e) {
        return kENOMEM;
    }
    const int r = pthread_rwlock_init(&e->lock, nullptr);
    if (r != 0) {
        st.entries.release(e);
        return map_error(r);
    }
    e->busy.store(0, std::memory_order_relaxed);
    e->live.store(true, std::memory_order_release);
    word_of(h).store(reinterpret_cast<Word>(e), std::memory_order_release);
    st.created.add();
    return kOk;
}

// The live entry a handle word names, or null.
Entry* entry_of(State& st, Word w) {
    auto* e = reinterpret_cast<Entry*>(static_cast<uintptr_t>(w));
    return st.entries.contains(e) && e->live.load(std::memory_order_acquire) ? e : nullptr;
}

// The calling thread's hold of the lock behind the handle, made when it has none
// (the entry then counts this thread as busy, so it cannot be destroyed under it).
u32 enter(State& st, Word* h, Hold** out) {
    for (;;) {
        const Word w = word_of(h).load(std::memory_order_acquire);
        if (w == 0) {
            std::lock_guard lk(st.registry_lock);
            if (word_of(h).load(std::memory_order_acquire) == 0) {
                if (const u32 r = make_entry(st, h)) {
                    return r;
                }
            }
            continue;
        }
        Entry* e = entry_of(st, w);
        if (!e) {
            return kEINVAL;
        }
        if (Hold* held = find_hold(e)) {
            *out = held;
            return kOk;
        }
        e->busy.fetch_add(1, std::memory_order_seq_cst);
        if (word_of(h).load(std::memory_order_seq_cst) == w &&
            e->live.load(std::memory_order_seq_cst)) {
            *out = new_hold(e);
            return kOk;
        }
        e->busy.fetch_sub(1, std::memory_order_release); // destroyed meanwhile
    }
}

int host_timed(pthread_rwlock_t* l, bool write, u32 usec) {
    const timespec deadline = monotonic_after_us(usec);
    [[maybe_unused]] const unsigned flags = write ? 0u : static_cast<unsigned>(KV8_TSAN_READ_LOCK);
    KV8_TSAN_PRE_LOCK(l, flags);
    const int r = write ? pthread_rwlock_clockwrlock(l, CLOCK_MONOTONIC, &deadline)
                        : pthread_rwlock_clockrdlock(l, CLOCK_MONOTONIC, &deadline);
    KV8_TSAN_POST_LOCK(l, flags, r == 0);
    return r;
}

u32 acquire(Word* handle, Mode mode, u32 usec) {
    if (!handle) {
        return kEINVAL;
    }
    const bool write = (mode & 1) != 0;
    const bool is_try = mode == TryRead || mode == TryWrite;
    State& st = state();
    Hold* h = nullptr;
    if (const u32 e = enter(st, handle, &h)) {
        return e;
    }
    if (h->write || (write && h->reads > 0)) {
        drop_if_idle(h);
        return is_try ? kEBUSY : kEDEADLK;
    }
    if (!write && h->reads == 0xFFFFFFFFu) {
        return kEAGAIN;
    }
    Entry* e = h->entry;
    ++h->in_progress;
    int r = 0;
    switch (mode) {
    case Read:
        r = pthread_rwlock_rdlock(&e->lock);
        break;
    case Write:
        r = pthread_rwlock_wrlock(&e->lock);
        break;
    case TryRead:
        r = pthread_rwlock_tryrdlock(&e->lock);
        break;
    case TryWrite:
        r = pthread_rwlock_trywrlock(&e->lock);
        break;
    case TimedRead:
    case TimedWrite:
        r = write ? pthread_rwlock_trywrlock(&e->lock) : pthread_rwlock_tryrdlock(&e->lock);
        if (r == EBUSY) {
            r = host_timed(&e->lock, write, usec);
        }
        break;
    }
    --h->in_progress;
    if (r == 0) {
        if (write) {
            h->write = true;
            st.writes.add();
        } else {
            ++h->reads;
            st.reads.add();
        }
    }
    drop_if_idle(h);
    return map_error(r);
}

} // namespace

u32 rw_init(Word* h, const Word* attr) {
    if (!h) {
        return kEINVAL;
    }
    if (attr) {
        if (*attr == 0) {
            return kEINVAL;
        }
        stop(21, "STOP: non-default PS4 rwlock attributes are not implemented\n");
    }
    State& st = state();
    std::lock_guard lk(st.registry_lock);
    return make_entry(st, h);
}

u32 rw_destroy(Word* h) {
    if (!h) {
        return kEINVAL;
    }
    State& st = state();
    std::lock_guard lk(st.registry_lock);
    const Word w = word_of(h).load(std::memory_order_acquire);
    if (w == 0) {
        return kOk;
    }
    Entry* e = entry_of(st, w);
    if (!e) {
        return kEINVAL;
    }
    // Closed to threads that are just coming in; any thread that holds the lock or
    // is acquiring it keeps it alive.
    e->live.store(false, std::memory_order_seq_cst);
    if (e->busy.load(std::memory_order_seq_cst) != 0) {
        e->live.store(true, std::memory_order_release);
        return kEBUSY;
    }
    const int r = pthread_rwlock_destroy(&e->lock);
    if (r != 0) {
        e->live.store(true, std::memory_order_release);
        return map_error(r);
    }
    word_of(h).store(kDestroyed, std::memory_order_release);
    st.entries.release(e);
    return kOk;
}

u32 rw_unlock(Word* handle) {
    if (!handle) {
        return kEINVAL;
    }
    State& st = state();
    Entry* e = entry_of(st, word_of(handle).load(std::memory_order_acquire));
    if (!e) {
        return kEINVAL;
    }
    Hold* h = find_hold(e);
    if (!h || (h->reads == 0 && !h->write)) {
        return kEPERM;
    }
    const int r = pthread_rwlock_unlock(&e->lock);
    if (r == 0) {
        if (h->write) {
            h->write = false;
        } else {
            --h->reads;
        }
        st.unlocks.add();
    }
    drop_if_idle(h);
    return map_error(r);
}

u32 rw_read(Word* h) {
    return acquire(h, Read, 0);
}
u32 rw_write(Word* h) {
    return acquire(h, Write, 0);
}
u32 rw_tryread(Word* h) {
    return acquire(h, TryRead, 0);
}
u32 rw_trywrite(Word* h) {
    return acquire(h, TryWrite, 0);
}
u32 rw_timedread(Word* h, u32 usec) {
    return acquire(h, TimedRead, usec);
}
u32 rw_timedwrite(Word* h, u32 usec) {
    return acquire(h, TimedWrite, usec);
}

} // namespace runtime::rwlock

namespace {

namespace R = runtime::rwlock;

const RuntimeEntry kRwlockTable[] = {
    {"6ULAa0fq4jA#p#J", reinterpret_cast<void*>(&R::rw_init)},
    {"BB+kb08Tl9A#p#J", reinterpret_cast<void*>(&R::rw_destroy)},
    {"Ox9i0c7L5w0#p#J", reinterpret_cast<void*>(&R::rw_read)},
    {"mqdNorrB+gI#p#J", reinterpret_cast<void*>(&R::rw_write)},
    {"XD3mDeybCnk#p#J", reinterpret_cast<void*>(&R::rw_tryread)},
    {"bIHoZCTomsI#p#J", reinterpret_cast<void*>(&R::rw_trywrite)},
    {"+L98PIbGttk#p#J", reinterpret_cast<void*>(&R::rw_unlock)},
    {"iPtZRWICjrM#p#J", reinterpret_cast<void*>(&R::rw_timedread)},
    {"adh--6nIqTk#p#J", reinterpret_cast<void*>(&R::rw_timedwrite)},
};

} // namespace

void* runtime_rwlock_resolve(const char* canonical_name) {
    return runtime_find_entry(kRwlockTable, canonical_name);
}

void runtime_rwlock_report() {
    auto& st = runtime::rwlock::state();
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n",
                st.created.get(), st.reads.get(), st.writes.get(), st.unlocks.get());
}
