#include "runtime/kernel/rwlock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unordered_set>

#include "runtime/common/resolver_table.h"
#include "runtime/kernel/kernel_common.h"

namespace runtime::rwlock {
namespace {

using namespace runtime::kernel;

struct Owner {
    pthread_t thread{};
    u32 reads = 0;
    bool write = false;
    u32 in_progress = 0;
    Owner* next = nullptr;
};

struct Entry {
    pthread_rwlock_t lock;
    Owner* owners = nullptr;
    u32 in_progress = 0;
};

struct State {
    std::mutex registry_lock;
    std::unordered_set<Entry*> registry;
    Counter created, reads, writes, unlocks;
};

State& state() {
    static State* s = new State;
    return *s;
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

Entry* find(State& st, Word w) {
    auto* e = reinterpret_cast<Entry*>(static_cast<uintptr_t>(w));
    return st.registry.count(e) ? e : nullptr;
}

// Called with registry_lock held.
u32 make_entry(State& st, Word* h) {
    auto* e = new (std::nothrow) Entry;
    if (!e) {
        return kENOMEM;
    }
    const int r = pthread_rwlock_init(&e->lock, nullptr);
    if (r != 0) {
        delete e;
        return map_error(r);
    }
    st.registry.insert(e);
    word_of(h).store(reinterpret_cast<Word>(e), std::memory_order_release);
    st.created.add();
    return kOk;
}

Owner* find_owner(Entry* e, pthread_t self, Owner*** link_out = nullptr) {
    Owner** link = &e->owners;
    for (Owner* o = e->owners; o; o = o->next) {
        if (pthread_equal(o->thread, self)) {
            if (link_out) {
                *link_out = link;
            }
            return o;
        }
        link = &o->next;
    }
    return nullptr;
}

void drop_if_idle(Entry* e, Owner* o) {
    if (o->reads != 0 || o->write || o->in_progress != 0) {
        return;
    }
    for (Owner** link = &e->owners; *link; link = &(*link)->next) {
        if (*link == o) {
            *link = o->next;
            delete o;
            return;
        }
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

u32 acquire(Word* h, Mode mode, u32 usec) {
    if (!h) {
        return kEINVAL;
    }
    const bool write = (mode & 1) != 0;
    const bool is_try = mode == TryRead || mode == TryWrite;
    State& st = state();
    Entry* e = nullptr;
    Owner* o = nullptr;
    const pthread_t self = pthread_self();
    {
        std::lock_guard lk(st.registry_lock);
        if (word_of(h).load(std::memory_order_acquire) == 0) {
            if (const u32 r = make_entry(st, h)) {
                return r;
            }
        }
        e = find(st, word_of(h).load(std::memory_order_acquire));
        if (!e) {
            return kEINVAL;
        }
        o = find_owner(e, self);
        if (!o) {
            o = new (std::nothrow) Owner;
            if (!o) {
                return kENOMEM;
            }
            o->thread = self;
            o->next = e->owners;
            e->owners = o;
        } else {
            if (o->write || (write && o->reads > 0)) {
                return is_try ? kEBUSY : kEDEADLK;
            }
            if (!write && o->reads == 0xFFFFFFFFu) {
                return kEAGAIN;
            }
        }
        ++e->in_progress;
        ++o->in_progress;
    }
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
    {
        std::lock_guard lk(st.registry_lock);
        --e->in_progress;
        --o->in_progress;
        if (r == 0) {
            if (write) {
                o->write = true;
                st.writes.add();
            } else {
                ++o->reads;
                st.reads.add();
            }
        }
        drop_if_idle(e, o);
    }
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
    Entry* e = find(st, w);
    if (!e) {
        return kEINVAL;
    }
    if (e->in_progress != 0 || e->owners != nullptr) {
        return kEBUSY;
    }
    const int r = pthread_rwlock_destroy(&e->lock);
    if (r != 0) {
        return map_error(r);
    }
    st.registry.erase(e);
    delete e;
    word_of(h).store(kDestroyed, std::memory_order_release);
    return kOk;
}

u32 rw_unlock(Word* h) {
    if (!h) {
        return kEINVAL;
    }
    State& st = state();
    std::lock_guard lk(st.registry_lock);
    Entry* e = find(st, word_of(h).load(std::memory_order_acquire));
    if (!e) {
        return kEINVAL;
    }
    Owner* o = find_owner(e, pthread_self());
    if (!o || (o->reads == 0 && !o->write)) {
        return kEPERM;
    }
    const int r = pthread_rwlock_unlock(&e->lock);
    if (r == 0) {
        if (o->write) {
            o->write = false;
        } else {
            --o->reads;
        }
        st.unlocks.add();
    }
    drop_if_idle(e, o);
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
    std::lock_guard lk(st.registry_lock);
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n",
                st.created.get(), st.reads.get(), st.writes.get(), st.unlocks.get());
}
