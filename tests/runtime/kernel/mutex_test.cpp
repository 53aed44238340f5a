/*
 * Exercises the guest mutex and condition-variable layer, whose handles are Words: 0 and 1 act as
 * statically initialised and are made on first use, kMutexDestroyed marks a destroyed mutex, and
 * other values must name a live record or be refused. The tests cover attribute and init codes,
 * results per handle state and per mutex type, unlock from a thread that does not hold the mutex,
 * exact report counts, timed locks, refused destroys, races to make one static mutex, stale handle
 * copies, condition waits and wakes, and entry-point resolution. The posix_* entries refuse the
 * same cases as the plain ones but return small positive numbers instead of the kernel codes.
 * make_mutex builds each mutex through a temporary attribute that is destroyed before use.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/mutex.h"
#include "test_util.h"

using namespace runtime::mutex;
using namespace runtime::kernel;
using kv8test::eventually;
using kv8test::ms_since;

namespace {

// Builds an attribute of the given type, makes a mutex from it and destroys the attribute; the
// mutex stays usable afterwards, so it does not depend on the attribute outliving init.
Word make_mutex(s32 type = kTypeErrorCheck) {
    Word attr = 0, m = 0;
    EXPECT_EQ(attr_init(&attr), kOk);
    EXPECT_EQ(attr_type(&attr, type), kOk);
    EXPECT_EQ(mutex_init(&m, &attr, "m"), kOk);
    EXPECT_EQ(attr_destroy(&attr), kOk);
    return m;
}

// An attribute word must be initialised before any setter or destroy accepts it.
TEST(KernelMutex, AttributeTable) {
    Word attr = 0;
    EXPECT_EQ(attr_init(nullptr), kEINVAL);
    EXPECT_EQ(attr_type(&attr, 1), kEINVAL); // not initialised
    EXPECT_EQ(attr_protocol(&attr, 0), kEINVAL);
    EXPECT_EQ(attr_destroy(&attr), kEINVAL);
    ASSERT_EQ(attr_init(&attr), kOk);
    // Init writes a nonzero value, the mark the setters check.
    EXPECT_NE(attr, 0u);
    // Only types 1 to 4 are accepted; 0, 5 and -1 are not.
    for (s32 t : {0, 5, -1}) {
        EXPECT_EQ(attr_type(&attr, t), kEINVAL) << t;
    }
    for (s32 t : {1, 2, 3, 4}) {
        EXPECT_EQ(attr_type(&attr, t), kOk) << t;
    }
    EXPECT_EQ(attr_protocol(&attr, 2), kOk);
    EXPECT_EQ(attr_protocol(&attr, 3), kEINVAL);
    EXPECT_EQ(attr_protocol(nullptr, 0), kEINVAL);
    Word m = 0;
    Word zero_attr = 0;
    Word foreign_attr = 0x12345678;
    EXPECT_EQ(mutex_init(nullptr, nullptr, nullptr), kEINVAL);
    // A zero attribute word and an unrecognised value are both refused by mutex_init.
    EXPECT_EQ(mutex_init(&m, &zero_attr, nullptr), kEINVAL);
    EXPECT_EQ(mutex_init(&m, &foreign_attr, nullptr), kEINVAL);
    EXPECT_EQ(attr_destroy(&attr), kOk);
    // Destroy clears the word, so a second destroy sees an uninitialised attribute.
    EXPECT_EQ(attr, 0u);
    EXPECT_EQ(attr_destroy(&attr), kEINVAL);
    // The posix entries report the same refusals as 22.
    EXPECT_EQ(posix_attr_init(nullptr), 22);
    EXPECT_EQ(posix_attr_type(&attr, 1), 22);
}

// One row per handle state, one column per call, from the calling thread.
TEST(KernelMutex, CodesPerHandleState) {
    // Expected codes for each call against one kind of handle word.
    struct Row {
        const char* what;
        Word word;
        u32 lock, trylock, unlock_after, destroy;
    };
    // A real mutex is made and destroyed to obtain the destroyed marker, which is then checked
    // against kMutexDestroyed.
    Word destroyed = make_mutex();
    ASSERT_EQ(mutex_destroy(&destroyed), kOk);
    ASSERT_EQ(destroyed, kMutexDestroyed);
    // 0 and 1 are both treated as static initialisers and made on first lock; the destroyed marker
    // and an unknown value are refused by every call.
    const Row rows[] = {
        {"static 0", 0, kOk, kOk, kOk, kOk},
        {"static 1", 1, kOk, kOk, kOk, kOk},
        {"destroyed", kMutexDestroyed, kEINVAL, kEINVAL, kEINVAL, kEINVAL},
        {"foreign", 0x7FFF0000, kEINVAL, kEINVAL, kEINVAL, kEINVAL},
    };
    // Order per row: lock and unlock, then trylock, which if it succeeds leaves the mutex held for
    // the busy checks.
    for (const Row& r : rows) {
        Word w = r.word;
        EXPECT_EQ(mutex_lock(&w), r.lock) << r.what;
        EXPECT_EQ(mutex_unlock(&w), r.unlock_after) << r.what;
        EXPECT_EQ(mutex_trylock(&w), r.trylock) << r.what;
        if (r.trylock == kOk) {
            EXPECT_EQ(mutex_trylock(&w), kEBUSY) << r.what; // held by the caller
            EXPECT_EQ(mutex_destroy(&w), kEBUSY) << r.what;
            EXPECT_EQ(mutex_unlock(&w), kOk) << r.what;
        }
        EXPECT_EQ(mutex_destroy(&w), r.destroy) << r.what;
        if (r.destroy == kOk) {
            // A successful destroy writes the destroyed marker, which a second destroy refuses.
            EXPECT_EQ(w, kMutexDestroyed);
            EXPECT_EQ(mutex_destroy(&w), kEINVAL) << r.what;
        }
    }
    EXPECT_EQ(mutex_lock(nullptr), kEINVAL);
    EXPECT_EQ(mutex_unlock(nullptr), kEINVAL);
    EXPECT_EQ(mutex_destroy(nullptr), kEINVAL);
    EXPECT_EQ(mutex_timedlock(nullptr, 10), kEINVAL);
    // A statically initialised mutex that was never made cannot be unlocked.
    Word fresh = 0;
    EXPECT_EQ(mutex_unlock(&fresh), kEPERM);
    // The failed unlock did not make a mutex out of the static word.
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(mutex_destroy(&fresh), kOk); // nothing to do
    EXPECT_EQ(fresh, 0u);
}

// Each type's behaviour on relocking and on unlocking a mutex that is not held.
TEST(KernelMutex, TypesTable) {
    Word ec = make_mutex(kTypeErrorCheck);
    ASSERT_EQ(mutex_lock(&ec), kOk);
    EXPECT_EQ(mutex_lock(&ec), kEDEADLK);
    // The posix entry reports the relock deadlock as 11.
    EXPECT_EQ(posix_mutex_lock(&ec), 11);
    EXPECT_EQ(mutex_unlock(&ec), kOk);
    EXPECT_EQ(mutex_unlock(&ec), kEPERM);
    EXPECT_EQ(mutex_destroy(&ec), kOk);

    Word ad = make_mutex(kTypeAdaptive); // behaves as error-checking
    ASSERT_EQ(mutex_lock(&ad), kOk);
    EXPECT_EQ(mutex_lock(&ad), kEDEADLK);
    EXPECT_EQ(mutex_unlock(&ad), kOk);
    EXPECT_EQ(mutex_destroy(&ad), kOk);

    Word rec = make_mutex(kTypeRecursive);
    ASSERT_EQ(mutex_lock(&rec), kOk);
    ASSERT_EQ(mutex_lock(&rec), kOk);
    // A trylock by the holder of a recursive mutex is a third level, so three unlocks are needed
    // before it is free and a fourth gets kEPERM.
    EXPECT_EQ(mutex_trylock(&rec), kOk);
    EXPECT_EQ(mutex_destroy(&rec), kEBUSY);
    EXPECT_EQ(mutex_unlock(&rec), kOk);
    EXPECT_EQ(mutex_unlock(&rec), kOk);
    EXPECT_EQ(mutex_unlock(&rec), kOk);
    EXPECT_EQ(mutex_unlock(&rec), kEPERM);
    EXPECT_EQ(mutex_destroy(&rec), kOk);

    Word normal = make_mutex(kTypeNormal);
    ASSERT_EQ(mutex_lock(&normal), kOk);
    // A normal mutex gives its holder kEBUSY on trylock rather than a deadlock error.
    EXPECT_EQ(mutex_trylock(&normal), kEBUSY);
    EXPECT_EQ(mutex_unlock(&normal), kOk);
    EXPECT_EQ(mutex_destroy(&normal), kOk);
}

// Unlocking from a thread that does not hold the mutex: a normal mutex is then
// free and can be destroyed (its record reused); the other types refuse and keep
// their holder, who unlocks and destroys as usual.
TEST(KernelMutex, UnlockByAnotherThreadKeepsTheBookkeeping) {
    // Expected result of an unlock made by a thread that does not hold the mutex, per type.
    struct Row {
        s32 type;
        u32 other_unlock;
    } rows[] = {
        {kTypeNormal, kOk},
        {kTypeErrorCheck, kEPERM},
        {kTypeAdaptive, kEPERM},
        {kTypeRecursive, kEPERM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        Word m = make_mutex(r.type);
        ASSERT_EQ(mutex_lock(&m), kOk);
        u32 result = 0;
        // The other thread is joined before the check, so result is written before it is read.
        std::thread([&] { result = mutex_unlock(&m); }).join();
        EXPECT_EQ(result, r.other_unlock);
        if (r.other_unlock == kOk) {
            // Free now: anyone takes it, and a destroy goes through.
            std::thread([&] {
                result = mutex_trylock(&m);
                if (result == kOk) {
                    mutex_unlock(&m);
                }
            }).join();
            EXPECT_EQ(result, kOk);
            // The record value is kept to compare with the next mutex made.
            const Word record = m;
            EXPECT_EQ(mutex_destroy(&m), kOk);
            EXPECT_EQ(m, kMutexDestroyed);
            Word again = make_mutex(r.type); // the record goes back to the pool
            // The pool is expected to hand back the record that was just freed.
            EXPECT_EQ(again, record);
            EXPECT_EQ(mutex_destroy(&again), kOk);
        } else {
            // The holder is unchanged after the refused unlock, so destroy is still busy and the
            // holder's own unlock works.
            EXPECT_EQ(mutex_destroy(&m), kEBUSY);
            EXPECT_EQ(mutex_unlock(&m), kOk);
            EXPECT_EQ(mutex_destroy(&m), kOk);
        }
    }
    // Unlocking a free normal mutex changes nothing.
    Word normal = make_mutex(kTypeNormal);
    EXPECT_EQ(mutex_unlock(&normal), kOk);
    EXPECT_EQ(mutex_trylock(&normal), kOk);
    EXPECT_EQ(mutex_unlock(&normal), kOk);
    EXPECT_EQ(mutex_destroy(&normal), kOk);
}

// The exit report's counts are exact, also with many threads counting at once and
// with threads that have ended.
TEST(KernelMutex, ReportCountsAreExact) {
    // Parses the report's first line into the three counts; all three fields must be read.
    auto counts = [] {
        testing::internal::CaptureStdout();
        runtime_mutex_report();
        const std::string out = testing::internal::GetCapturedStdout();
        std::size_t created = 0, locks = 0, unlocks = 0;
        EXPECT_EQ(std::sscanf(out.c_str(), "Runtime: mutexes created=%zu, locks=%zu, unlocks=%zu",
                              &created, &locks, &unlocks),
                  3)
            << out;
        return std::array<std::size_t, 3>{created, locks, unlocks};
    };
    // Counts are compared as differences, since earlier tests have already moved them.
    const auto before = counts();
    constexpr int kThreads = 4, kRounds = 5000;
    Word shared = make_mutex();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread makes its own mutex and also contends on the shared one, so counting is
        // exercised both with and without contention and across threads that then exit.
        threads.emplace_back([&] {
            Word own = make_mutex();
            for (int k = 0; k < kRounds; ++k) {
                ASSERT_EQ(mutex_lock(&own), kOk);
                ASSERT_EQ(mutex_unlock(&own), kOk);
                ASSERT_EQ(mutex_lock(&shared), kOk);
                ASSERT_EQ(mutex_unlock(&shared), kOk);
            }
            ASSERT_EQ(mutex_destroy(&own), kOk);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto after = counts();
    // One mutex per thread plus the shared one: 4 + 1 = 5.
    EXPECT_EQ(after[0] - before[0], kThreads + 1u);
    // Two locks per round: 2 × 4 × 5000 = 40000, and the same number of unlocks.
    EXPECT_EQ(after[1] - before[1], 2u * kThreads * kRounds);
    EXPECT_EQ(after[2] - before[2], 2u * kThreads * kRounds);
    EXPECT_EQ(mutex_destroy(&shared), kOk);
}

TEST(KernelMutex, DestroyLockedStaysUsable) {
    Word m = make_mutex();
    ASSERT_EQ(mutex_lock(&m), kOk);
    const Word before = m;
    // A refused destroy leaves the handle word exactly as it was.
    EXPECT_EQ(mutex_destroy(&m), kEBUSY);
    EXPECT_EQ(m, before);
    EXPECT_EQ(mutex_unlock(&m), kOk);
    EXPECT_EQ(mutex_lock(&m), kOk);
    EXPECT_EQ(mutex_unlock(&m), kOk);
    // The posix destroy succeeds with 0, and every posix call on the destroyed handle then returns
    // 22.
    EXPECT_EQ(posix_mutex_destroy(&m), 0);
    EXPECT_EQ(posix_mutex_lock(&m), 22);
    EXPECT_EQ(posix_mutex_unlock(&m), 22);
    EXPECT_EQ(posix_mutex_trylock(&m), 22);
}

// Time-outs are in microseconds: 50'000 must wait at least 50 ms.
TEST(KernelMutex, TimedLockTimesOut) {
    Word m = make_mutex();
    ASSERT_EQ(mutex_lock(&m), kOk);
    u32 result = 0;
    double elapsed = 0;
    std::thread t([&] {
        const auto start = std::chrono::steady_clock::now();
        // The waiter runs in another thread because the error-checking owner would get kEDEADLK at
        // once.
        result = mutex_timedlock(&m, 50'000);
        elapsed = ms_since(start);
    });
    t.join();
    EXPECT_EQ(result, kETIMEDOUT);
    EXPECT_GE(elapsed, 50.0);
    EXPECT_LT(elapsed, 2000.0);
    ASSERT_EQ(mutex_unlock(&m), kOk);
    // Free: taken at once.
    EXPECT_EQ(mutex_timedlock(&m, 0), kOk);
    // The holder's timed lock fails with kEDEADLK at once instead of waiting out its time-out.
    EXPECT_EQ(mutex_timedlock(&m, 1000), kEDEADLK);
    EXPECT_EQ(mutex_unlock(&m), kOk);
    // Released while another thread waits with a time-out: it gets the lock.
    ASSERT_EQ(mutex_lock(&m), kOk);
    std::thread t2([&] {
        // A five-second limit, far above the 20 ms sleep, so a correct handover succeeds well
        // before it.
        result = mutex_timedlock(&m, 5'000'000);
        if (result == kOk)
            mutex_unlock(&m);
    });
    // Gives t2 time to start waiting before the unlock; the test still passes if it has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(mutex_unlock(&m), kOk);
    t2.join();
    EXPECT_EQ(result, kOk);
    EXPECT_EQ(mutex_destroy(&m), kOk);
}

// A thread blocked in mutex_lock counts as a user, so destroy must be refused.
TEST(KernelMutex, DestroyWhileAnotherThreadWaitsIsRefused) {
    Word m = make_mutex();
    ASSERT_EQ(mutex_lock(&m), kOk);
    std::atomic<bool> started{false};
    u32 result = 1;
    std::thread t([&] {
        started = true;
        result = mutex_lock(&m);
        if (result == kOk) {
            mutex_unlock(&m);
        }
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // started only shows the thread began; the pause gives it time to block inside mutex_lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mutex_destroy(&m), kEBUSY);
    ASSERT_EQ(mutex_unlock(&m), kOk);
    t.join();
    EXPECT_EQ(result, kOk);
    EXPECT_EQ(mutex_destroy(&m), kOk);
}

// Many threads race to make one statically initialised mutex: exactly one host
// mutex results and it excludes properly.
TEST(KernelMutex, StressStaticInitAndCounting) {
    // A fresh zero word each round, so six threads race to make the same mutex.
    for (int round = 0; round < 20; ++round) {
        Word m = 0;
        long counter = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < 300; ++k) {
                    // (k + i) % 3 == 0 picks 100 of the 300 calls for trylock; only those may see
                    // kEBUSY.
                    const u32 r = (k + i) % 3 == 0 ? mutex_trylock(&m) : mutex_lock(&m);
                    if (r == kOk) {
                        // Increments happen only while holding the mutex, so an exact count also
                        // shows exclusion.
                        ++counter;
                        ASSERT_EQ(mutex_unlock(&m), kOk);
                    } else {
                        ASSERT_EQ(r, kEBUSY);
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        // Each thread's 200 lock calls must all succeed: 6 × 200 = 1200, so the count must be
        // above 1199.
        EXPECT_GT(counter, 6 * 200 - 1);
        EXPECT_EQ(mutex_destroy(&m), kOk);
    }
}

// Destroying and re-making mutexes while other threads use stale handle
// copies: stale callers get EINVAL or a working mutex, never a freed record.
TEST(KernelMutex, StressDestroyAgainstStaleCallers) {
    // Read and written only through atomic_ref, since the owner replaces it while users read it.
    Word shared = 0;
    std::atomic<int> users_left{3};
    std::atomic<int> bad{0};
    std::atomic<int> destroyed{0};
    // At least one cycle runs even when the users finish before this thread is first scheduled.
    std::thread owner([&] {
        do {
            Word m = 0;
            // A null attribute gives a default mutex.
            if (mutex_init(&m, nullptr, nullptr) != kOk) {
                ++bad;
                break;
            }
            std::atomic_ref<Word>(shared).store(m);
            std::this_thread::yield();
            // A user holding the mutex makes destroy return kEBUSY, so the owner retries until it
            // is free.
            while (mutex_destroy(&m) == kEBUSY) {
                std::this_thread::yield();
            }
            ++destroyed;
        } while (users_left.load() > 0);
    });
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
        users.emplace_back([&] {
            // The callers start once the owner made its first mutex (a slow start of the
            // owner's thread would otherwise leave it nothing to do).
            while (std::atomic_ref<Word>(shared).load() == 0) {
                std::this_thread::yield();
            }
            for (int k = 0; k < 3000; ++k) {
                // The copy may name a mutex that is destroyed or remade by the time it is used.
                Word copy = std::atomic_ref<Word>(shared).load();
                const u32 r = mutex_trylock(&copy);
                if (r == kOk) {
                    // A copy that was locked cannot be destroyed meanwhile, so its unlock must
                    // succeed.
                    if (mutex_unlock(&copy) != kOk) {
                        ++bad;
                    }
                } else if (r != kEBUSY && r != kEINVAL) {
                    ++bad;
                }
                if (k % 8 == 0) {
                    std::this_thread::yield();
                }
            }
            --users_left;
        });
    }
    for (auto& t : users) {
        t.join();
    }
    owner.join();
    EXPECT_EQ(bad.load(), 0);
    // The do-while guarantees at least one full make and destroy cycle.
    EXPECT_GT(destroyed.load(), 0);
}

TEST(KernelCond, AttributeAndInitCodes) {
    Word attr = 0;
    EXPECT_EQ(condattr_init(nullptr), kEINVAL);
    EXPECT_EQ(posix_condattr_init(nullptr), 22);
    // Destroying an attribute that was never initialised is refused.
    EXPECT_EQ(condattr_destroy(&attr), kEINVAL);
    ASSERT_EQ(condattr_init(&attr), kOk);
    EXPECT_NE(attr, 0u);
    EXPECT_EQ(condattr_destroy(&attr), kOk);
    EXPECT_EQ(attr, 0u);
    EXPECT_EQ(cond_init(nullptr, nullptr), kEINVAL);
    Word c = 0;
    ASSERT_EQ(cond_init(&c, &attr), kOk);
    // A made condition variable's word is above 1, unlike the static values.
    EXPECT_GT(c, 1u);
    EXPECT_EQ(cond_destroy(&c), kOk);
    // Destroy resets the word to 0.
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(cond_destroy(&c), kOk); // back to statically initialised
    EXPECT_EQ(cond_destroy(nullptr), kEINVAL);
    EXPECT_EQ(cond_signal(nullptr), kEINVAL);
    Word foreign = 0x7FFF0000;
    // An unknown handle value is refused by signal and destroy alike.
    EXPECT_EQ(cond_signal(&foreign), kEINVAL);
    EXPECT_EQ(cond_destroy(&foreign), kEINVAL);
    // Signalling a zero word makes it.
    Word lazy = 0;
    // Signalling a zero word makes the condition variable, as a mutex lock does.
    EXPECT_EQ(cond_signal(&lazy), kOk);
    EXPECT_GT(lazy, 1u);
    EXPECT_EQ(cond_destroy(&lazy), kOk);
}

// Unlike mutex_lock, a wait does not make a zero mutex word; it and a destroyed one are refused.
TEST(KernelCond, WaitNeedsAMadeMutex) {
    Word c = 0;
    Word never_made = 0;
    Word destroyed = kMutexDestroyed;
    EXPECT_EQ(cond_wait(&c, &never_made), kEINVAL);
    EXPECT_EQ(cond_wait(&c, &destroyed), kEINVAL);
    EXPECT_EQ(cond_wait(&c, nullptr), kEINVAL);
    EXPECT_EQ(posix_cond_wait(&c, &never_made), 22);
    EXPECT_EQ(cond_timedwait(&c, &never_made, 10), kEINVAL);
    EXPECT_EQ(cond_destroy(&c), kOk);
}

TEST(KernelCond, TimedWaits) {
    Word c = 0, m = make_mutex();
    ASSERT_EQ(mutex_lock(&m), kOk);
    auto start = std::chrono::steady_clock::now();
    // 20'000 microseconds, so at least 20 ms must pass before kETIMEDOUT.
    EXPECT_EQ(cond_timedwait(&c, &m, 20'000), kETIMEDOUT);
    EXPECT_GE(ms_since(start), 20.0);
    // The mutex is held again after the time-out.
    EXPECT_EQ(mutex_lock(&m), kEDEADLK);

    // A nanosecond field of one full second is out of range and refused.
    GuestTimespec bad{0, 1'000'000'000};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(posix_cond_timedwait(&c, &m, &bad), 22);
    GuestTimespec negative_ns{0, -1}; // unsigned compare: far too large
    EXPECT_EQ(posix_cond_timedwait(&c, &m, &negative_ns), 22);
    EXPECT_EQ(posix_cond_timedwait(&c, &m, nullptr), 22);
    Word zero_mutex = 0;
    EXPECT_EQ(posix_cond_timedwait(&c, &zero_mutex, nullptr), 22); // checked before anything
    EXPECT_LT(ms_since(start), 1000.0);                            // refused without waiting
    // posix_cond_timedwait takes an absolute deadline on the realtime clock.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    GuestTimespec past{now.tv_sec - 5, 0};
    // A deadline in the past returns 60 without waiting, the same result as a deadline that
    // expires.
    EXPECT_EQ(posix_cond_timedwait(&c, &m, &past), 60);
    // 30 ms ahead; when the sum reaches a second it carries, e.g. 980'000'000 + 30'000'000 becomes
    // one more second and 10'000'000.
    GuestTimespec soon{now.tv_sec, now.tv_nsec + 30'000'000};
    if (soon.nsec >= 1'000'000'000) {
        soon.sec += 1;
        soon.nsec -= 1'000'000'000;
    }
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(posix_cond_timedwait(&c, &m, &soon), 60);
    EXPECT_GE(ms_since(start), 20.0);
    ASSERT_EQ(mutex_unlock(&m), kOk);
    EXPECT_EQ(cond_destroy(&c), kOk);
    EXPECT_EQ(mutex_destroy(&m), kOk);
}

// A condition wait gives up a recursive hold entirely (another thread can take the
// mutex meanwhile) and restores its depth afterwards.
TEST(KernelCond, WaitReleasesARecursiveHoldWhole) {
    // Locked twice so the wait must give up a depth of two.
    Word c = 0, m = make_mutex(kTypeRecursive);
    ASSERT_EQ(mutex_lock(&m), kOk);
    ASSERT_EQ(mutex_lock(&m), kOk);
    // Read and written only while holding m.
    bool taken = false; // under the mutex
    std::thread other([&] {
        // Succeeds only while the waiter has given the mutex up.
        ASSERT_EQ(mutex_lock(&m), kOk);
        taken = true;
        ASSERT_EQ(cond_signal(&c), kOk);
        ASSERT_EQ(mutex_unlock(&m), kOk);
    });
    // The loop repeats the wait until the other thread has really taken the mutex, covering wakes
    // without a signal.
    while (!taken) {
        ASSERT_EQ(cond_timedwait(&c, &m, 5'000'000), kOk);
    }
    other.join();
    // Depth two is restored: two unlocks succeed and a third gets kEPERM.
    EXPECT_EQ(mutex_unlock(&m), kOk);
    EXPECT_EQ(mutex_unlock(&m), kOk);
    EXPECT_EQ(mutex_unlock(&m), kEPERM);
    // An error-checking mutex the caller does not hold cannot be waited with.
    Word ec = make_mutex();
    // The error-checking mutex is not held by the caller, so the wait is refused with kEPERM.
    EXPECT_EQ(cond_timedwait(&c, &ec, 1000), kEPERM);
    EXPECT_EQ(cond_destroy(&c), kOk);
    EXPECT_EQ(mutex_destroy(&m), kOk);
    EXPECT_EQ(mutex_destroy(&ec), kOk);
}

// A mutex and condition variable with counters guarded by that mutex.
struct Gate {
    Word m = 0, c = 0;
    int ready = 0, woken = 0;
};

// Each entry is resolved by name and called through a plain u32(Word*) pointer; signal must wake
// one of the three waiters, the other two entries all three.
TEST(KernelCond, SignalWakesOneBroadcastAndSignaltoWakeAll) {
    for (const char* how : {"signal", "broadcast", "signalto"}) {
        Gate g;
        constexpr int kThreads = 3;
        std::vector<std::thread> threads;
        std::atomic<int> go{0};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                ASSERT_EQ(mutex_lock(&g.m), kOk);
                ++g.ready;
                // The generation is read under the mutex, so the increment by the main thread is
                // seen as the wake condition.
                const int my_gen = go.load();
                while (go.load() == my_gen) {
                    ASSERT_EQ(cond_wait(&g.c, &g.m), kOk);
                }
                ++g.woken;
                ASSERT_EQ(mutex_unlock(&g.m), kOk);
            });
        }
        // Waits until all three threads have counted themselves ready.
        ASSERT_TRUE(eventually([&] {
            mutex_lock(&g.m);
            const bool all = g.ready == kThreads;
            mutex_unlock(&g.m);
            return all;
        }));
        // All are inside their wait once the mutex is free again.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(mutex_lock(&g.m), kOk);
        // go is advanced while holding the mutex, so a waiter cannot check it and then miss the
        // wake.
        ++go;
        const std::string h = how;
        void* entry = runtime_mutex_resolve(h == "signal"      ? "kDh-NfxgMtE#p#J"
                                            : h == "broadcast" ? "JGgj7Uvrl+A#p#J"
                                                               : "o69RpYO-Mu0#p#J");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(reinterpret_cast<u32 (*)(Word*)>(entry)(&g.c), kOk);
        ASSERT_EQ(mutex_unlock(&g.m), kOk);
        // After the single signal, waits for one waiter, pauses so any extra wake would show,
        // checks exactly one, then broadcasts so the rest end and join returns.
        if (h == "signal") {
            ASSERT_TRUE(eventually([&] {
                mutex_lock(&g.m);
                const int n = g.woken;
                mutex_unlock(&g.m);
                return n >= 1;
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            mutex_lock(&g.m);
            EXPECT_EQ(g.woken, 1) << "a signal wakes one waiter";
            mutex_unlock(&g.m);
            cond_broadcast(&g.c);
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(g.woken, kThreads) << how;
        EXPECT_EQ(cond_destroy(&g.c), kOk);
        EXPECT_EQ(mutex_destroy(&g.m), kOk);
    }
}

// Destroying a condition variable or its mutex while a thread is blocked in a
// wait is refused instead of freeing what the waiter uses.
TEST(KernelCond, DestroyWhileWaitingIsRefused) {
    // Neither the condition variable nor the mutex may be destroyed while a thread is blocked
    // waiting on them.
    Word c = 0, m = make_mutex();
    std::atomic<bool> waiting{false};
    bool go = false;
    u32 result = 1;
    std::thread t([&] {
        mutex_lock(&m);
        waiting = true;
        while (!go) {
            result = cond_wait(&c, &m);
        }
        mutex_unlock(&m);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // A successful trylock shows the waiter has given up the mutex inside cond_wait.
    ASSERT_TRUE(eventually([&] {
        if (mutex_trylock(&m) != kOk)
            return false;
        mutex_unlock(&m);
        return true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cond_destroy(&c), kEBUSY);
    // The refused destroy leaves the word made.
    EXPECT_GT(c, 1u);
    EXPECT_EQ(mutex_destroy(&m), kEBUSY);
    mutex_lock(&m);
    // go is set under the mutex before the signal, so the waiter sees it when it wakes.
    go = true;
    cond_signal(&c);
    mutex_unlock(&m);
    t.join();
    EXPECT_EQ(result, kOk);
    EXPECT_EQ(cond_destroy(&c), kOk);
    EXPECT_EQ(mutex_destroy(&m), kOk);
}

// Ping-pong over one condition variable with destroys right after the last
// broadcast: the classic "destroy once the waiter has seen the state" pattern.
TEST(KernelCond, StressPingPongThenDestroy) {
    // Even turns belong to the main thread and odd turns to the other; each advances turn and
    // wakes the other.
    for (int round = 0; round < 20; ++round) {
        Word c = 0, m = 0;
        int turn = 0;
        constexpr int kSteps = 200;
        std::thread other([&] {
            for (int k = 0; k < kSteps; ++k) {
                ASSERT_EQ(mutex_lock(&m), kOk);
                while (turn % 2 == 0) {
                    ASSERT_EQ(cond_wait(&c, &m), kOk);
                }
                ++turn;
                cond_broadcast(&c);
                ASSERT_EQ(mutex_unlock(&m), kOk);
            }
        });
        for (int k = 0; k < kSteps; ++k) {
            ASSERT_EQ(mutex_lock(&m), kOk);
            while (turn % 2 == 1) {
                // A five-second limit makes a lost wake fail the assert instead of hanging the
                // test.
                ASSERT_EQ(cond_timedwait(&c, &m, 5'000'000), kOk);
            }
            ++turn;
            cond_signal(&c);
            ASSERT_EQ(mutex_unlock(&m), kOk);
        }
        other.join();
        EXPECT_EQ(turn, 2 * kSteps);
        // The destroys follow the join directly, while the last broadcast may have only just been
        // delivered.
        EXPECT_EQ(cond_destroy(&c), kOk);
        EXPECT_EQ(mutex_destroy(&m), kOk);
    }
}

TEST(KernelMutex, ResolverAndReport) {
    // Each name must resolve to exactly this entry point.
    struct {
        const char* nid;
        void* entry;
    } rows[] = {
        {"9UK1vLZQft4#p#J", reinterpret_cast<void*>(&mutex_lock)},
        {"7H0iTOciTLo#I#J", reinterpret_cast<void*>(&posix_mutex_lock)},
        {"IafI2PxcPnQ#p#J", reinterpret_cast<void*>(&mutex_timedlock)},
        {"27bAgiJmOh0#I#J", reinterpret_cast<void*>(&posix_cond_timedwait)},
        {"o69RpYO-Mu0#p#J", reinterpret_cast<void*>(&cond_broadcast)},
        {"mKoTx03HRWA#I#J", reinterpret_cast<void*>(&posix_condattr_init)},
        {"2Of0f+3mhhE#p#J", reinterpret_cast<void*>(&mutex_destroy)},
        {"1FGvU0i9saQ#p#J", reinterpret_cast<void*>(&attr_protocol)},
    };
    for (auto& r : rows) {
        EXPECT_EQ(runtime_mutex_resolve(r.nid), r.entry) << r.nid;
    }
    // The suffix is part of the lookup here: the same base name with another suffix resolves to
    // nothing.
    EXPECT_EQ(runtime_mutex_resolve("9UK1vLZQft4#I#J"), nullptr);
    EXPECT_EQ(runtime_mutex_resolve(""), nullptr);
    Word m = 0;
    // Locking a zero word makes a mutex, so the report has something counted.
    mutex_lock(&m);
    mutex_unlock(&m);
    testing::internal::CaptureStdout();
    runtime_mutex_report();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 checks that the output starts with the mutex line.
    EXPECT_EQ(out.rfind("Runtime: mutexes created=", 0), 0u) << out;
    // The condition-variable counts follow on the next line.
    EXPECT_NE(out.find("\nRuntime: condition variables created="), std::string::npos) << out;
    mutex_destroy(&m);
}

} // namespace
