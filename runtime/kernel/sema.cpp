#include "runtime/kernel/sema.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>

#include "runtime/common/resolver_table.h"
#include "runtime/compat/compat.h"
#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/record_pool.h"
#include "runtime/kernel/wait_queue.h"

namespace runtime::sema {
namespace {

using namespace runtime::kernel;

// A blocked caller: lives on its stack. `woken` is the word it sleeps on; the
// thread that serves it sets it only after letting go of the semaphore's lock.
struct Waiter : WaitLink<Waiter> {
    s32 need = 0;
    u32 result = 0;
    bool served = false;       // taken off the queue with a result (under the lock)
    std::atomic<u32> woken{0}; // set last by the server; then the record may go
    Waiter* wake_next = nullptr;
};

// A semaphore: one 64-bit word holds its id (upper half), its count (bits 0 to
// 30) and a bit that says threads are queued. Waits that the count satisfies and
// signals with nobody queued are one compare-and-swap of that word; the lock is
// taken only to queue, serve, cancel or delete. Records come from a pool of
// never-freed storage and are found through an id-indexed table without a global
// lock; the id in the word tells whether a record still is the one looked up.
constexpr u64 kQueuedBit = 0x80000000;
constexpr u64 kCountMask = 0x7FFFFFFF;

constexpr u64 pack(u32 id, s32 count, bool queued) {
    return (static_cast<u64>(id) << 32) | static_cast<u32>(count) | (queued ? kQueuedBit : 0);
}
constexpr u32 id_in(u64 v) {
    return static_cast<u32>(v >> 32);
}
constexpr s32 count_in(u64 v) {
    return static_cast<s32>(v & kCountMask);
}

struct alignas(64) Sema {
    std::atomic<u64> word{0};
    std::atomic<s32> max{0};
    std::atomic<s32> initial{0};
    std::mutex lock;
    s32 inside = 0; // waiters still inside their wait (under the lock)
    bool deleted = false;
    WaitQueue<Waiter> queue;
    Sema* pool_next = nullptr;
};

// id -> record, in chunks made on first use; never shrinks.
constexpr u32 kChunkBits = 12;
constexpr std::size_t kChunkSize = std::size_t{1} << kChunkBits;
constexpr std::size_t kChunks = (std::size_t{1} << 32) >> kChunkBits;

struct Chunk {
    std::atomic<Sema*> slot[kChunkSize];
};

struct State {
    State() {
        void* p = mmap(nullptr, sizeof(std::atomic<Chunk*>) * kChunks, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            stop(1, "Cannot reserve the semaphore table\n");
        }
        chunks = static_cast<std::atomic<Chunk*>*>(p);
    }
    std::mutex table_lock; // making chunks
    std::atomic<Chunk*>* chunks = nullptr;
    std::atomic<u32> next_id{1};
    RecordPool<Sema> records;
    Counter created, deleted, acquired, signaled, timed_out;
};

// Never destroyed: guest threads may still call in while the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

std::atomic<Sema*>* slot_of(State& st, u32 id, bool make) {
    std::atomic<Chunk*>& c = st.chunks[id >> kChunkBits];
    Chunk* chunk = c.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        if (!make) {
            return nullptr;
        }
        std::lock_guard lk(st.table_lock);
        chunk = c.load(std::memory_order_acquire);
        if (chunk == nullptr) {
            // Like the table, chunks live for the process (zero pages: null slots).
            void* p = mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                return nullptr;
            }
            chunk = static_cast<Chunk*>(p);
            c.store(chunk, std::memory_order_release);
        }
    }
    return &chunk->slot[id & (kChunkSize - 1)];
}

// The record the table holds for the id (it may be deleted or reused by now:
// callers check the id in its word).
Sema* lookup(State& st, u32 id) {
    std::atomic<Sema*>* slot = id != 0 ? slot_of(st, id, false) : nullptr;
    return slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
}

// The semaphore with the id, locked; null (nothing locked) when there is none.
Sema* find_locked(State& st, u32 id, std::unique_lock<std::mutex>& lk) {
    Sema* s = lookup(st, id);
    if (s == nullptr) {
        return nullptr;
    }
    lk = std::unique_lock(s->lock);
    if (id_in(s->word.load(std::memory_order_relaxed)) != id || s->deleted) {
        lk.unlock();
        return nullptr;
    }
    return s;
}

bool trace_enabled() {
    static const bool on = std::getenv("VT_TRACE_SEMA") != nullptr;
    return on;
}

// Takes a waiter off the queue with its result (under the lock) and puts it on
// the list woken once the lock is released.
void serve(Sema* s, Waiter* w, u32 result, Waiter** wake_list) {
    s->queue.remove(w);
    w->result = result;
    w->served = true;
    w->wake_next = *wake_list;
    *wake_list = w;
}

// Wakes the served waiters (the lock is no longer held). A waiter may leave as
// soon as its word is set, so nothing of it is touched after that but the wake.
void wake_all(Waiter* list) {
    while (list != nullptr) {
        Waiter* next = list->wake_next;
        list->woken.store(1, std::memory_order_release);
        compat_wake_address(reinterpret_cast<const u32*>(&list->woken), 1);
        list = next;
    }
}

// Under the lock: serves queued waiters in arrival order as far as the count
// allows (a waiter needing more is skipped), and clears the queued bit once the
// queue is empty.
void serve_queue(Sema* s, Waiter** wake_list) {
    for (Waiter* w = s->queue.front(); w;) {
        Waiter* next = s->queue.next(w);
        u64 v = s->word.load(std::memory_order_relaxed);
        while (count_in(v) >= w->need) {
            if (s->word.compare_exchange_weak(v, v - static_cast<u64>(w->need),
                                              std::memory_order_acq_rel)) {
                serve(s, w, kOk, wake_list);
                break;
            }
        }
        w = next;
    }
    if (s->queue.empty()) {
        s->word.fetch_and(~kQueuedBit, std::memory_order_release);
    }
}

u32 wait_slow(State& st, Sema* s, u32 id, s32 need, u32* timeout) {
    std::unique_lock lk(s->lock);
    u64 v = s->word.load(std::memory_order_acquire);
    for (;;) {
        if (id_in(v) != id || s->deleted) {
            return kESRCH;
        }
        if (count_in(v) >= need) {
            if (s->word.compare_exchange_weak(v, v - static_cast<u64>(need),
                                              std::memory_order_acquire)) {
                lk.unlock();
                st.acquired.add();
                return kOk;
            }
            continue;
        }
        if (s->word.compare_exchange_weak(v, v | kQueuedBit, std::memory_order_acq_rel)) {
            break;
        }
    }
    if (trace_enabled()) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id,
                     need, count_in(v));
    }
    Waiter w;
    w.need = need;
    s->queue.push_back(&w);
    ++s->inside;
    const bool timed = timeout != nullptr;
    timespec deadline{};
    if (timed) {
        deadline = monotonic_after_us(*timeout);
    }
    lk.unlock();
    bool expired = false;
    while (w.woken.load(std::memory_order_acquire) == 0) {
        if (compat_wait_address(reinterpret_cast<const u32*>(&w.woken), 0,
                                timed ? &deadline : nullptr, false) == ETIMEDOUT) {
            expired = true;
            break;
        }
    }
    lk.lock();
    if (expired && !w.served) {
        s->queue.remove(&w);
        w.result = kETIMEDOUT;
        st.timed_out.add();
        if (s->queue.empty()) {
            s->word.fetch_and(~kQueuedBit, std::memory_order_release);
        }
    }
    const bool last = --s->inside == 0 && s->deleted;
    const bool served = w.served;
    lk.unlock();
    if (served) {
        // The server sets the word after its lock: wait for that before the
        // record on this stack goes away.
        while (w.woken.load(std::memory_order_acquire) == 0) {
            compat_wait_address(reinterpret_cast<const u32*>(&w.woken), 0, nullptr, false);
        }
    }
    if (w.result == kOk) {
        st.acquired.add();
    }
    if (timed) {
        *timeout = w.result == kOk ? remaining_us(deadline) : 0;
    }
    if (last) {
        st.records.release(s);
    }
    return w.result;
}

u32 wait_count(u32 id, s32 need, u32* timeout, bool may_block) {
    State& st = state();
    Sema* s = lookup(st, id);
    if (!s) {
        return kESRCH;
    }
    u64 v = s->word.load(std::memory_order_acquire);
    if (id_in(v) != id) {
        return kESRCH;
    }
    if (need <= 0 || need > s->max.load(std::memory_order_relaxed)) {
        return kEINVAL;
    }
    // Units that are there are taken at once, also ahead of queued waiters.
    while (count_in(v) >= need) {
        if (s->word.compare_exchange_weak(v, v - static_cast<u64>(need),
                                          std::memory_order_acquire)) {
            st.acquired.add();
            return kOk;
        }
        if (id_in(v) != id) {
            return kESRCH;
        }
    }
    if (!may_block) {
        return kEBUSY;
    }
    if (timeout && *timeout == 0) {
        st.timed_out.add();
        return kETIMEDOUT;
    }
    return wait_slow(st, s, id, need, timeout);
}

} // namespace

u32 sem_create(u32* id_out, const char* name, u32 attr, s32 initial, s32 max, const void* options) {
    if (initial > max || !id_out || !name || attr > 2 || initial < 0 || max <= 0) {
        return kEINVAL;
    }
    if (options) {
        stop(21, "STOP: semaphore options are not implemented\n");
    }
    State& st = state();
    Sema* s = st.records.allocate();
    if (!s) {
        return kENOMEM;
    }
    u32 id = st.next_id.load(std::memory_order_relaxed);
    do {
        if (id == 0xFFFFFFFFu) {
            st.records.release(s);
            return kENOSPC;
        }
    } while (!st.next_id.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
    std::atomic<Sema*>* slot = slot_of(st, id, true);
    if (!slot) {
        st.records.release(s);
        return kENOMEM;
    }
    {
        std::lock_guard lk(s->lock);
        s->max.store(max, std::memory_order_relaxed);
        s->initial.store(initial, std::memory_order_relaxed);
        s->inside = 0;
        s->deleted = false;
        s->word.store(pack(id, initial, false), std::memory_order_release);
    }
    slot->store(s, std::memory_order_release);
    *id_out = id;
    st.created.add();
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", id, attr, initial, max);
    return kOk;
}

u32 sem_wait(u32 id, s32 need, u32* timeout_us) {
    return wait_count(id, need, timeout_us, true);
}

u32 sem_poll(u32 id, s32 need) {
    return wait_count(id, need, nullptr, false);
}

u32 sem_signal(u32 id, s32 n) {
    State& st = state();
    Sema* s = lookup(st, id);
    if (!s) {
        return kESRCH;
    }
    const s32 max = s->max.load(std::memory_order_relaxed);
    u64 v = s->word.load(std::memory_order_relaxed);
    for (;;) {
        if (id_in(v) != id) {
            return kESRCH;
        }
        if (n <= 0 || static_cast<s64>(n) > static_cast<s64>(max) - count_in(v)) {
            return kEINVAL;
        }
        if (v & kQueuedBit) {
            break; // waiters to serve: under the lock
        }
        if (s->word.compare_exchange_weak(v, v + static_cast<u64>(n), std::memory_order_release)) {
            st.signaled.add();
            return kOk;
        }
    }
    std::unique_lock<std::mutex> lk;
    if (find_locked(st, id, lk) != s) {
        return kESRCH;
    }
    v = s->word.load(std::memory_order_relaxed);
    do {
        if (n <= 0 || static_cast<s64>(n) > static_cast<s64>(max) - count_in(v)) {
            return kEINVAL;
        }
    } while (!s->word.compare_exchange_weak(v, v + static_cast<u64>(n), std::memory_order_acq_rel));
    Waiter* wake_list = nullptr;
    serve_queue(s, &wake_list);
    lk.unlock();
    st.signaled.add();
    wake_all(wake_list);
    return kOk;
}

u32 sem_cancel(u32 id, s32 set_count, s32* waiters_out) {
    State& st = state();
    std::unique_lock<std::mutex> lk;
    Sema* s = find_locked(st, id, lk);
    if (!s) {
        return kESRCH;
    }
    if (set_count > s->max.load(std::memory_order_relaxed)) {
        return kEINVAL;
    }
    s32 woken = 0;
    Waiter* wake_list = nullptr;
    while (Waiter* w = s->queue.front()) {
        serve(s, w, kECANCELED, &wake_list);
        ++woken;
    }
    const s32 count = set_count < 0 ? s->initial.load(std::memory_order_relaxed) : set_count;
    s->word.store(pack(id, count, false), std::memory_order_release);
    if (waiters_out) {
        *waiters_out = woken;
    }
    lk.unlock();
    wake_all(wake_list);
    return kOk;
}

u32 sem_delete(u32 id) {
    State& st = state();
    std::unique_lock<std::mutex> lk;
    Sema* s = find_locked(st, id, lk);
    if (!s) {
        return kESRCH;
    }
    slot_of(st, id, false)->store(nullptr, std::memory_order_release);
    s->deleted = true;
    s->word.store(0, std::memory_order_release); // id 0: every later call misses it
    Waiter* wake_list = nullptr;
    while (Waiter* w = s->queue.front()) {
        serve(s, w, kEACCES, &wake_list);
    }
    // Woken waiters still need the record to leave their wait; the last frees it.
    const bool free_now = s->inside == 0;
    lk.unlock();
    st.deleted.add();
    wake_all(wake_list);
    if (free_now) {
        st.records.release(s);
    }
    return kOk;
}

void set_next_id_for_test(u32 next) {
    state().next_id.store(next);
}

std::size_t waiters_of(u32 id) {
    std::unique_lock<std::mutex> lk;
    Sema* s = find_locked(state(), id, lk);
    return s ? s->queue.size() : 0;
}

} // namespace runtime::sema

namespace {

const RuntimeEntry kSemaTable[] = {
    {"188x57JYp0g#p#J", reinterpret_cast<void*>(&runtime::sema::sem_create)},
    {"Zxa0VhQVTsk#p#J", reinterpret_cast<void*>(&runtime::sema::sem_wait)},
    {"4czppHBiriw#p#J", reinterpret_cast<void*>(&runtime::sema::sem_signal)},
    {"12wOHk8ywb0#p#J", reinterpret_cast<void*>(&runtime::sema::sem_poll)},
    {"4DM06U2BNEY#p#J", reinterpret_cast<void*>(&runtime::sema::sem_cancel)},
    {"R1Jvn8bSCW8#p#J", reinterpret_cast<void*>(&runtime::sema::sem_delete)},
};

} // namespace

void* runtime_sema_resolve(const char* canonical_name) {
    return runtime_find_entry(kSemaTable, canonical_name);
}

void runtime_sema_report() {
    auto& st = runtime::sema::state();
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, "
                "timeouts=%zu\n",
                st.created.get(), st.deleted.get(), st.acquired.get(), st.signaled.get(),
                st.timed_out.get());
}

std::size_t runtime_sema_waiters(u32 id) {
    return runtime::sema::waiters_of(id);
}
