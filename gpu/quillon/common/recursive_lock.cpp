/*
 * Counts, per thread and per mutex address, how many guards hold that mutex and in which mode, so
 * only the first acquire and the last release touch the real mutex.
 */
#include "common/recursive_lock.h"

#include <unordered_map>

#include "common/assert.h"

namespace Common::Detail {

namespace {
thread_local std::unordered_map<void*, RecursiveLockState> g_recursive_locks;
} // namespace

bool IncrementRecursiveLock(void* mutex, RecursiveLockType type) {
    // operator[] creates a None entry with count zero on a first hold.
    auto& state = g_recursive_locks[mutex];
    if (state.count > 0) {
        ASSERT_MSG(state.type == type, "Recursive lock of {} taken in mode {} while held in {}",
                   fmt::ptr(mutex), static_cast<int>(type), static_cast<int>(state.type));
        ++state.count;
        return false;
    }
    ASSERT(state.type == RecursiveLockType::None);
    state.type = type;
    state.count = 1;
    return true;
}

bool DecrementRecursiveLock(void* mutex, RecursiveLockType type) {
    auto& state = g_recursive_locks[mutex];
    ASSERT_MSG(state.type == type && state.count > 0,
               "Recursive lock of {} released in mode {} without a hold", fmt::ptr(mutex),
               static_cast<int>(type));
    if (--state.count == 0) {
        // Erasing on the last release keeps RecursiveLockEntries equal to the number of mutexes
        // still held.
        g_recursive_locks.erase(mutex);
        return true;
    }
    return false;
}

std::size_t RecursiveLockEntries() {
    return g_recursive_locks.size();
}

} // namespace Common::Detail
