#pragma once

#include <mutex>
#include <shared_mutex>

#include "common/types.h"

// Per-thread hold counts that let a lock guard be taken again by a thread
// already holding the same mutex, without locking it twice.
namespace Common::Detail {

enum class RecursiveLockType : u8 {
    None = 0,
    Shared = 1,
    Exclusive = 2,
};

struct RecursiveLockState {
    RecursiveLockType type = RecursiveLockType::None;
    s32 count = 0;
};

/// True when this is the calling thread's first hold of mutex (the caller
/// must lock it). Taking it again in another mode is an assertion failure.
bool IncrementRecursiveLock(void* mutex, RecursiveLockType type);

/// True when this was the calling thread's last hold of mutex (the caller
/// must unlock it). Releasing a hold the thread does not have, or in another
/// mode, is an assertion failure.
bool DecrementRecursiveLock(void* mutex, RecursiveLockType type);

/// Number of mutexes the calling thread holds through these counts.
std::size_t RecursiveLockEntries();

} // namespace Common::Detail

namespace Common {

/// Shared guard that locks only on the thread's first shared hold of the mutex.
template <typename MutexType>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(MutexType& mutex) : mutex_{mutex} {
        if (Detail::IncrementRecursiveLock(&mutex_, Detail::RecursiveLockType::Shared)) {
            mutex_.lock_shared();
        }
    }
    ~RecursiveSharedLock() {
        if (Detail::DecrementRecursiveLock(&mutex_, Detail::RecursiveLockType::Shared)) {
            mutex_.unlock_shared();
        }
    }
    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    MutexType& mutex_;
};

/// Exclusive guard that locks only on the thread's first exclusive hold.
template <typename MutexType>
class RecursiveScopedLock {
public:
    explicit RecursiveScopedLock(MutexType& mutex) : mutex_{mutex} {
        if (Detail::IncrementRecursiveLock(&mutex_, Detail::RecursiveLockType::Exclusive)) {
            mutex_.lock();
        }
    }
    ~RecursiveScopedLock() {
        if (Detail::DecrementRecursiveLock(&mutex_, Detail::RecursiveLockType::Exclusive)) {
            mutex_.unlock();
        }
    }
    RecursiveScopedLock(const RecursiveScopedLock&) = delete;
    RecursiveScopedLock& operator=(const RecursiveScopedLock&) = delete;

private:
    MutexType& mutex_;
};

} // namespace Common
