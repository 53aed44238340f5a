#include "runtime/kernel/sema.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "runtime/common/resolver_table.h"
#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/wait_queue.h"

namespace runtime::sema {
namespace {

using namespace runtime::kernel;

struct Waiter : WaitLink<Waiter> {
    s32 need = 0;
    u32 result = 0;
    bool woken = false;
    std::condition_variable cv;
};

struct Sema {
    u32 id = 0;
    u32 attr = 0;
    s32 count = 0;
    s32 initial = 0;
    s32 max = 0;
    s32 inside = 0; // waiters still inside their wait
    bool deleted = false;
    WaitQueue<Waiter> queue;
};

struct State {
    std::mutex lock;
    std::unordered_map<u32, Sema*> registry;
    u32 next_id = 1;
    Counter created, deleted, acquired, signaled, timed_out;
};

// Never destroyed: guest threads may still call in while the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

Sema* find(State& st, u32 id) {
    const auto it = st.registry.find(id);
    return it == st.registry.end() ? nullptr : it->second;
}

bool trace_enabled() {
    static const bool on = std::getenv("VT_TRACE_SEMA") != nullptr;
    return on;
}

u32 wait_count(u32 id, s32 need, u32* timeout, bool may_block) {
    State& st = state();
    std::unique_lock lk(st.lock);
    Sema* s = find(st, id);
    if (!s) {
        return kESRCH;
    }
    if (need <= 0 || need > s->max) {
        return kEINVAL;
    }
    if (s->count >= need) {
        s->count -= need;
        st.acquired.add();
        return kOk;
    }
    if (!may_block) {
        return kEBUSY;
    }
    if (timeout && *timeout == 0) {
        st.timed_out.add();
        return kETIMEDOUT;
    }
    if (trace_enabled()) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id,
                     need, s->count);
    }
    Waiter w;
    w.need = need;
    s->queue.push_back(&w);
    ++s->inside;
    const bool timed = timeout != nullptr;
    const Clock::time_point deadline = timed ? deadline_after_us(*timeout) : Clock::time_point{};
    wait_until_woken(w, lk, s->queue, timed ? &deadline : nullptr, [&](Waiter& late) {
        late.result = kETIMEDOUT;
        st.timed_out.add();
    });
    if (w.result == kOk) {
        st.acquired.add();
    }
    if (timed) {
        *timeout = w.result == kOk ? remaining_us(deadline) : 0;
    }
    if (--s->inside == 0 && s->deleted) {
        delete s;
    }
    return w.result;
}

// Wakes a waiter taken off its queue. Called with the lock held, so the
// waiter (and its condition variable on its stack) cannot have left yet.
void wake(Waiter* w, u32 result) {
    w->result = result;
    w->woken = true;
    w->cv.notify_one();
}

} // namespace

u32 sem_create(u32* id_out, const char* name, u32 attr, s32 initial, s32 max, const void* options) {
    if (initial > max || !id_out || !name || attr > 2 || initial < 0 || max <= 0) {
        return kEINVAL;
    }
    if (options) {
        stop(21, "STOP: semaphore options are not implemented\n");
    }
    auto* s = new (std::nothrow) Sema;
    if (!s) {
        return kENOMEM;
    }
    State& st = state();
    {
        std::lock_guard lk(st.lock);
        if (st.next_id == 0xFFFFFFFFu) {
            delete s;
            return kENOSPC;
        }
        s->id = st.next_id++;
        s->attr = attr;
        s->count = initial;
        s->initial = initial;
        s->max = max;
        st.registry.emplace(s->id, s);
        *id_out = s->id;
        st.created.add();
    }
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", s->id, attr, initial,
                max);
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
    std::lock_guard lk(st.lock);
    Sema* s = find(st, id);
    if (!s) {
        return kESRCH;
    }
    if (n <= 0 || static_cast<s64>(n) > static_cast<s64>(s->max) - s->count) {
        return kEINVAL;
    }
    s->count += n;
    st.signaled.add();
    for (Waiter* w = s->queue.front(); w;) {
        Waiter* next = s->queue.next(w);
        if (w->need <= s->count) {
            s->count -= w->need;
            s->queue.remove(w);
            wake(w, kOk);
        }
        w = next;
    }
    return kOk;
}

u32 sem_cancel(u32 id, s32 set_count, s32* waiters_out) {
    State& st = state();
    std::lock_guard lk(st.lock);
    Sema* s = find(st, id);
    if (!s) {
        return kESRCH;
    }
    if (set_count > s->max) {
        return kEINVAL;
    }
    s32 woken = 0;
    while (Waiter* w = s->queue.front()) {
        s->queue.remove(w);
        wake(w, kECANCELED);
        ++woken;
    }
    s->count = set_count < 0 ? s->initial : set_count;
    if (waiters_out) {
        *waiters_out = woken;
    }
    return kOk;
}

u32 sem_delete(u32 id) {
    State& st = state();
    std::lock_guard lk(st.lock);
    Sema* s = find(st, id);
    if (!s) {
        return kESRCH;
    }
    st.registry.erase(id);
    s->deleted = true;
    st.deleted.add();
    while (Waiter* w = s->queue.front()) {
        s->queue.remove(w);
        wake(w, kEACCES);
    }
    // Woken waiters still need the record to leave their wait; the last frees it.
    if (s->inside == 0) {
        delete s;
    }
    return kOk;
}

void set_next_id_for_test(u32 next) {
    State& st = state();
    std::lock_guard lk(st.lock);
    st.next_id = next;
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
    std::lock_guard lk(st.lock);
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, "
                "timeouts=%zu\n",
                st.created.get(), st.deleted.get(), st.acquired.get(), st.signaled.get(),
                st.timed_out.get());
}

std::size_t runtime_sema_waiters(u32 id) {
    auto& st = runtime::sema::state();
    std::lock_guard lk(st.lock);
    auto* s = runtime::sema::find(st, id);
    return s ? s->queue.size() : 0;
}
