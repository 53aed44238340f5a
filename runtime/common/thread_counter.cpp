#include "runtime/common/thread_counter.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unistd.h>

namespace runtime {

namespace detail {

constinit thread_local CounterBlock* t_counter_block = nullptr;

namespace {

// The live blocks and what ended threads counted.
struct Registry {
    std::mutex lock;
    CounterBlock* live = nullptr;
    std::uint64_t retired[kThreadCounterSlots] = {};
    std::atomic<std::size_t> slots{0};
};

// Never destroyed: threads may count while the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

constinit thread_local bool t_block_gone = false;

// Folds the thread's counts into the retired totals when the thread ends.
struct BlockOwner {
    ~BlockOwner() {
        CounterBlock* b = t_counter_block;
        t_block_gone = true;
        t_counter_block = nullptr;
        if (b == nullptr) {
            return;
        }
        Registry& r = registry();
        std::lock_guard lk(r.lock);
        for (std::size_t i = 0; i < kThreadCounterSlots; ++i) {
            r.retired[i] += b->value[i].load(std::memory_order_relaxed);
        }
        (b->prev ? b->prev->next : r.live) = b->next;
        if (b->next) {
            b->next->prev = b->prev;
        }
        delete b;
    }
};

} // namespace

CounterBlock* counter_block_slow() {
    Registry& r = registry();
    if (!t_block_gone) {
        // Constructing it arranges the fold at thread exit. A thread that counts
        // after that (in a later destructor) gets a block that is never folded:
        // it stays in the live list and keeps being summed.
        static thread_local BlockOwner owner;
        (void)&owner;
    }
    auto* b = new (std::nothrow) CounterBlock{};
    if (b == nullptr) {
        std::fflush(stdout);
        std::fputs("Cannot allocate thread counters\n", stderr);
        std::fflush(nullptr);
        _exit(1);
    }
    {
        std::lock_guard lk(r.lock);
        b->prev = nullptr;
        b->next = r.live;
        if (r.live) {
            r.live->prev = b;
        }
        r.live = b;
    }
    t_counter_block = b;
    return b;
}

} // namespace detail

ThreadCounter::ThreadCounter() {
    slot_ = detail::registry().slots.fetch_add(1, std::memory_order_relaxed);
    if (slot_ >= detail::kThreadCounterSlots) {
        std::fflush(stdout);
        std::fprintf(stderr, "STOP: more than %zu thread counters\n", detail::kThreadCounterSlots);
        std::fflush(nullptr);
        _exit(21);
    }
}

std::uint64_t ThreadCounter::total() const {
    detail::Registry& r = detail::registry();
    std::lock_guard lk(r.lock);
    std::uint64_t sum = r.retired[slot_];
    for (detail::CounterBlock* b = r.live; b; b = b->next) {
        sum += b->value[slot_].load(std::memory_order_relaxed);
    }
    return sum;
}

void ThreadCounter::reset() {
    detail::Registry& r = detail::registry();
    std::lock_guard lk(r.lock);
    r.retired[slot_] = 0;
    for (detail::CounterBlock* b = r.live; b; b = b->next) {
        b->value[slot_].store(0, std::memory_order_relaxed);
    }
}

} // namespace runtime
