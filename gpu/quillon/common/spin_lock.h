#pragma once

// A one-byte spin lock, and the taking of a whole range of such locks at once.

#include <atomic>
#include <cstddef>

#include "common/types.h"

namespace Common {

/// One byte; all zeros is unlocked, so arrays of locks can live in zero-filled memory.
class SpinLock {
public:
    void lock() {
        while (byte.exchange(1, std::memory_order_acquire) != 0) {
            while (byte.load(std::memory_order_relaxed) != 0) {
                __builtin_ia32_pause();
            }
        }
    }
    bool try_lock() {
        return byte.load(std::memory_order_relaxed) == 0 &&
               byte.exchange(1, std::memory_order_acquire) == 0;
    }
    void unlock() {
        byte.store(0, std::memory_order_release);
    }
    /// Whether some thread holds the lock (a snapshot, for checks).
    bool IsLocked() const {
        return byte.load(std::memory_order_relaxed) != 0;
    }

private:
    std::atomic<u8> byte{0};
};
static_assert(sizeof(SpinLock) == 1);

/// Releases locks [first, last) in ascending order.
inline void UnlockRange(SpinLock* locks, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        locks[i].unlock();
    }
}

/// Tries each lock of [first, last) once, in ascending order. Returns `last` when all are held;
/// otherwise releases what it took and returns the position that failed.
inline std::size_t TryLockRange(SpinLock* locks, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        if (!locks[i].try_lock()) {
            UnlockRange(locks, first, i);
            return i;
        }
    }
    return last;
}

/// Takes every lock of [first, last). It blocks on one lock at a time and never while holding
/// others that a concurrent caller could be waiting for, so two overlapping ranges cannot
/// deadlock: it spins on the first lock, then tries the rest; when lock k is busy it lets go,
/// blocks for [k, last) instead and then tries the ones before k.
inline void LockRange(SpinLock* locks, std::size_t first, std::size_t last) {
    if (first >= last) {
        return;
    }
    // Mode A: the first lock held by blocking, the others tried.
    for (;;) {
        locks[first].lock();
        std::size_t k = TryLockRange(locks, first + 1, last);
        if (k == last) {
            return;
        }
        locks[first].unlock();
        // Mode B: block for [k, last), then try the first lock and [first + 1, k).
        for (;;) {
            LockRange(locks, k, last);
            if (!locks[first].try_lock()) {
                UnlockRange(locks, k, last);
                break; // back to mode A
            }
            const std::size_t j = TryLockRange(locks, first + 1, k);
            if (j == k) {
                return;
            }
            UnlockRange(locks, k, last);
            locks[first].unlock();
            k = j;
        }
    }
}

/// Holds a range taken with LockRange until the end of its scope.
class RangeLockGuard {
public:
    RangeLockGuard(SpinLock* locks_, std::size_t first_, std::size_t last_)
        : locks{locks_}, first{first_}, last{last_} {
        LockRange(locks, first, last);
    }
    ~RangeLockGuard() {
        UnlockRange(locks, first, last);
    }
    RangeLockGuard(const RangeLockGuard&) = delete;
    RangeLockGuard& operator=(const RangeLockGuard&) = delete;

private:
    SpinLock* locks;
    std::size_t first;
    std::size_t last;
};

} // namespace Common
