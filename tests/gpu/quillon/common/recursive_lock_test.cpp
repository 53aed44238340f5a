/*
 * Tests the per-thread hold counting behind Common's recursive locks and the RecursiveSharedLock
 * guard built on it. IncrementRecursiveLock returns true only for a thread's first hold of a given
 * address, and DecrementRecursiveLock returns true only for its last release. The counts belong to
 * each thread and let a RecursiveSharedLock be nested on one thread without deadlock. Releasing
 * without a hold, or mixing shared and exclusive on one address, stops the process; death tests
 * cover this.
 */
#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>

#include "common/recursive_lock.h"

namespace {

using Common::Detail::DecrementRecursiveLock;
using Common::Detail::IncrementRecursiveLock;
using Common::Detail::RecursiveLockEntries;
using Common::Detail::RecursiveLockType;

TEST(RecursiveLock, CountsHoldsPerThread) {
    int mutex_a = 0, mutex_b = 0;
    EXPECT_TRUE(IncrementRecursiveLock(&mutex_a, RecursiveLockType::Shared));
    EXPECT_FALSE(IncrementRecursiveLock(&mutex_a, RecursiveLockType::Shared));
    EXPECT_TRUE(IncrementRecursiveLock(&mutex_b, RecursiveLockType::Exclusive));
    // Two entries: one per distinct address, not one per hold.
    EXPECT_EQ(RecursiveLockEntries(), 2u);

    // Another thread has its own counts.
    std::thread([&] {
        EXPECT_EQ(RecursiveLockEntries(), 0u);
        EXPECT_TRUE(IncrementRecursiveLock(&mutex_a, RecursiveLockType::Shared));
        EXPECT_TRUE(DecrementRecursiveLock(&mutex_a, RecursiveLockType::Shared));
    }).join();

    // Releases mirror holds: the first of two shared releases is not the last, so it returns
    // false.
    EXPECT_FALSE(DecrementRecursiveLock(&mutex_a, RecursiveLockType::Shared));
    EXPECT_TRUE(DecrementRecursiveLock(&mutex_a, RecursiveLockType::Shared));
    EXPECT_TRUE(DecrementRecursiveLock(&mutex_b, RecursiveLockType::Exclusive));
    EXPECT_EQ(RecursiveLockEntries(), 0u);
}

TEST(RecursiveLock, SharedGuardReentersWithoutDeadlock) {
    std::shared_mutex mutex;
    {
        Common::RecursiveSharedLock outer{mutex};
        Common::RecursiveSharedLock inner{mutex};
        // A writer on another thread must wait while the reader holds it.
        bool got = true;
        // try_lock on another thread fails while this thread holds the mutex shared through two
        // nested guards; the inner guard did not block on the outer one's hold.
        std::thread([&] { got = mutex.try_lock(); }).join();
        EXPECT_FALSE(got);
    }
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    // Leaving both guards releases the mutex and clears this thread's entry.
    EXPECT_EQ(RecursiveLockEntries(), 0u);
}

using RecursiveLockDeathTest = testing::Test;

TEST(RecursiveLockDeathTest, DecrementWithoutHoldStops) {
    int mutex = 0;
    // Releasing an address with no hold on this thread stops the process with exit code 23 and an
    // assertion message.
    EXPECT_EXIT(DecrementRecursiveLock(&mutex, RecursiveLockType::Shared),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(RecursiveLockDeathTest, MixingModesStops) {
    int mutex = 0;
    // A hold in the other mode, or a release in a mode different from the hold, also stops the
    // process.
    EXPECT_EXIT(
        {
            IncrementRecursiveLock(&mutex, RecursiveLockType::Exclusive);
            IncrementRecursiveLock(&mutex, RecursiveLockType::Shared);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(
        {
            IncrementRecursiveLock(&mutex, RecursiveLockType::Shared);
            DecrementRecursiveLock(&mutex, RecursiveLockType::Exclusive);
        },
        testing::ExitedWithCode(23), "STOP: GPU library assertion failed");
}

} // namespace
