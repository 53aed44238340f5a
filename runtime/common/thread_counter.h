#pragma once

// Exact counters for the exit reports at the cost of one plain add on the hot
// paths: every thread counts in a block of its own (no shared cache line, no
// locked instruction); a total is the sum of the live threads' blocks and of
// what ended threads left behind.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace runtime {

namespace detail {

inline constexpr std::size_t kThreadCounterSlots = 64;

struct alignas(64) CounterBlock {
    std::atomic<std::uint64_t> value[kThreadCounterSlots];
    CounterBlock* prev;
    CounterBlock* next;
};

// The calling thread's block, null until its first count.
extern constinit thread_local CounterBlock* t_counter_block
    __attribute__((tls_model("initial-exec")));

// Makes the calling thread's block.
CounterBlock* counter_block_slow();

} // namespace detail

class ThreadCounter {
public:
    // Takes the next of a fixed number of slots; running out stops the process.
    ThreadCounter();
    ThreadCounter(const ThreadCounter&) = delete;
    ThreadCounter& operator=(const ThreadCounter&) = delete;

    void add(std::uint64_t n = 1) {
        detail::CounterBlock* b = detail::t_counter_block;
        if (b == nullptr) [[unlikely]] {
            b = detail::counter_block_slow();
        }
        std::atomic<std::uint64_t>& v = b->value[slot_];
        v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    // The same when the calling thread has counted before (its block exists);
    // false, counting nothing, otherwise. Lets a hot path stay a leaf function.
    bool add_if_ready(std::uint64_t n = 1) {
        detail::CounterBlock* b = detail::t_counter_block;
        if (b == nullptr) [[unlikely]] {
            return false;
        }
        std::atomic<std::uint64_t>& v = b->value[slot_];
        v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        return true;
    }

    // The sum over every thread that ever counted.
    std::uint64_t total() const;
    // The report format's type.
    std::size_t get() const {
        return static_cast<std::size_t>(total());
    }
    // Sets the total back to 0 (tests; no thread may be counting meanwhile).
    void reset();

private:
    std::size_t slot_;
};

} // namespace runtime
