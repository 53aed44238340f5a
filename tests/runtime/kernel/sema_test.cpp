/*
 * Tests the counting semaphore calls that work on numeric ids: argument checks, codes for live and
 * unknown ids, time-outs written back in microseconds, and waiter order. They also test cancel,
 * delete while threads wait, id allocation, and the printed report and creation line. The helper
 * queued polls runtime_sema_waiters until a given number of threads are blocked. Signals are sent
 * only after that, so the order of wake-ups is fixed by the test and not left to chance. Death
 * tests run id-counter changes in a child process so the altered counter never reaches other
 * tests.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/sema.h"
#include "test_util.h"

using namespace runtime::sema;
using namespace runtime::kernel;
using kv8test::eventually;

namespace {

// A failed create is recorded through EXPECT_EQ, but the id is still returned so the calling test
// carries on.
u32 make(s32 initial, s32 max, u32 attr = 0) {
    u32 id = 0;
    EXPECT_EQ(sem_create(&id, "test", attr, initial, max, nullptr), kOk);
    return id;
}

// Blocks until exactly n threads wait on id, as seen by the runtime, or until eventually gives up.
bool queued(u32 id, std::size_t n) {
    return eventually([&] { return runtime_sema_waiters(id) == n; });
}

TEST(KernelSema, CreateArgumentTable) {
    u32 id = 0;
    struct Case {
        u32* out;
        const char* name;
        u32 attr;
        s32 initial, max;
        u32 expect;
    } cases[] = {
        {&id, "s", 0, 2, 1, kEINVAL},     // initial above max
        {nullptr, "s", 0, 0, 1, kEINVAL}, // no id out
        {&id, nullptr, 0, 0, 1, kEINVAL}, // no name
        {&id, "s", 3, 0, 1, kEINVAL},     // attribute above 2
        {&id, "s", 0, -1, 1, kEINVAL},    // negative initial
        {&id, "s", 0, 0, 0, kEINVAL},     // max not positive
        {&id, "s", 0, -2, -1, kEINVAL},   {&id, "s", 2, 0, 1, kOk}, {&id, "s", 1, 5, 5, kOk},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sem_create(c.out, c.name, c.attr, c.initial, c.max, nullptr), c.expect)
            << "attr " << c.attr << " initial " << c.initial << " max " << c.max;
    }
    // Ids come from an increasing counter, so a later create gets a larger id.
    u32 a = make(0, 1), b = make(0, 1);
    EXPECT_GT(b, a);
}

TEST(KernelSema, CodesPerHandleState) {
    const u32 live = make(1, 4);
    const u32 gone = make(1, 4);
    ASSERT_EQ(sem_delete(gone), kOk);
    const u32 never = 0xFFFFFFF0u;
    s32 woken = -1;
    // A deleted id and an id never issued must give the same kESRCH from every call.
    for (u32 id : {gone, never}) {
        EXPECT_EQ(sem_wait(id, 1, nullptr), kESRCH);
        EXPECT_EQ(sem_poll(id, 1), kESRCH);
        EXPECT_EQ(sem_signal(id, 1), kESRCH);
        EXPECT_EQ(sem_cancel(id, 0, &woken), kESRCH);
        EXPECT_EQ(sem_delete(id), kESRCH);
    }
    // With count 1 and max 4, a need of 0 or one above max (5) is invalid, while 2 is valid but
    // not yet met, giving kEBUSY.
    EXPECT_EQ(sem_poll(live, 0), kEINVAL);
    EXPECT_EQ(sem_poll(live, 5), kEINVAL);
    EXPECT_EQ(sem_wait(live, -1, nullptr), kEINVAL);
    EXPECT_EQ(sem_poll(live, 2), kEBUSY);
    EXPECT_EQ(sem_signal(live, 0), kEINVAL);
    // A failed signal must leave the count alone: the kEBUSY poll just after proves it is still 1.
    EXPECT_EQ(sem_signal(live, 4), kEINVAL); // 1 + 4 > max: nothing changes
    EXPECT_EQ(sem_poll(live, 2), kEBUSY);
    // 1 + 3 reaches max 4 exactly, so this is accepted and the next +1 is not.
    EXPECT_EQ(sem_signal(live, 3), kOk); // exactly to the maximum
    EXPECT_EQ(sem_signal(live, 1), kEINVAL);
    EXPECT_EQ(sem_poll(live, 4), kOk);
    EXPECT_EQ(sem_poll(live, 1), kEBUSY);
    EXPECT_EQ(sem_cancel(live, 5, nullptr), kEINVAL);
    EXPECT_EQ(sem_delete(live), kOk);
    EXPECT_EQ(sem_delete(live), kESRCH);
}

TEST(KernelSema, TimeoutExpiresAndWritesZero) {
    const u32 id = make(0, 1);
    // 1000 µs is 1 ms, the lower bound checked next. On kETIMEDOUT the remaining time is written
    // back as 0 and the waiter is removed.
    u32 timeout = 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sem_wait(id, 1, &timeout), kETIMEDOUT);
    EXPECT_GE(kv8test::ms_since(start), 1.0);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(runtime_sema_waiters(id), 0u);
    // A zero time-out polls and fails at once.
    timeout = 0;
    EXPECT_EQ(sem_wait(id, 1, &timeout), kETIMEDOUT);
    sem_delete(id);
}

TEST(KernelSema, TimeoutWriteBackOnSuccess) {
    const u32 id = make(0, 1);
    u32 timeout = 5'000'000;
    std::thread t([&] {
        ASSERT_TRUE(queued(id, 1));
        // Signalling only after the waiter is queued plus 20 ms means at least 20'000 µs pass, so
        // the value written back must fall below 4'985'000. The 3'000'000 floor leaves room for a
        // slow machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sem_signal(id, 1), kOk);
    });
    EXPECT_EQ(sem_wait(id, 1, &timeout), kOk);
    t.join();
    EXPECT_LT(timeout, 5'000'000u - 15'000u); // the time spent is taken off
    EXPECT_GT(timeout, 3'000'000u);
    // The fast path leaves the time-out untouched.
    sem_signal(id, 1);
    timeout = 1234;
    // The unit is already there, so the wait returns without blocking, and the time-out is not
    // rewritten.
    EXPECT_EQ(sem_wait(id, 1, &timeout), kOk);
    EXPECT_EQ(timeout, 1234u);
    sem_delete(id);
}

TEST(KernelSema, FifoWithSkip) {
    const u32 id = make(0, 4);
    std::atomic<int> order{0};
    std::atomic<int> first_done{0}, second_done{0};
    std::thread a([&] {
        EXPECT_EQ(sem_wait(id, 2, nullptr), kOk);
        first_done = ++order;
    });
    ASSERT_TRUE(queued(id, 1));
    std::thread b([&] {
        EXPECT_EQ(sem_wait(id, 1, nullptr), kOk);
        second_done = ++order;
    });
    ASSERT_TRUE(queued(id, 2));
    // With one unit, the first waiter, which needs 2, cannot be served. The later waiter that
    // needs 1 takes it instead of waiting behind it.
    ASSERT_EQ(sem_signal(id, 1), kOk); // the first needs 2: skipped, the second served
    b.join();
    EXPECT_EQ(second_done.load(), 1);
    EXPECT_EQ(first_done.load(), 0);
    EXPECT_EQ(runtime_sema_waiters(id), 1u);
    ASSERT_EQ(sem_signal(id, 2), kOk);
    a.join();
    EXPECT_EQ(first_done.load(), 2);
    // The later signal of 2 went straight to the remaining waiter, so nothing is left to poll.
    EXPECT_EQ(sem_poll(id, 1), kEBUSY); // units went to the waiters
    sem_delete(id);
}

TEST(KernelSema, WaitersServedInArrivalOrder) {
    const u32 id = make(0, 8);
    std::vector<std::thread> threads;
    std::mutex m;
    std::vector<int> served;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_EQ(sem_wait(id, 1, nullptr), kOk);
            std::lock_guard lk(m);
            served.push_back(i);
        });
        // Each thread is queued before the next is started, so arrival order equals i.
        ASSERT_TRUE(queued(id, static_cast<std::size_t>(i + 1)));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(sem_signal(id, 1), kOk);
        // One unit at a time, waiting for each wake-up, makes the serve order show the queue
        // order.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(m);
            return served.size() == static_cast<std::size_t>(i + 1);
        }));
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
    sem_delete(id);
}

TEST(KernelSema, CancelRestoresInitialAndReportsWaiters) {
    // The count starts at 1 and the poll drops it to 0, so all three waiters, which need 2 each,
    // block.
    const u32 id = make(1, 5);
    ASSERT_EQ(sem_poll(id, 1), kOk);
    std::vector<std::thread> threads;
    std::atomic<int> cancelled{0};
    u32 timeouts[3] = {5'000'000, 5'000'000, 5'000'000};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            if (sem_wait(id, 2, i == 0 ? nullptr : &timeouts[i]) == kECANCELED) {
                ++cancelled;
            }
        });
    }
    ASSERT_TRUE(queued(id, 3));
    s32 woken = -1;
    // Passing -1 wakes every waiter with kECANCELED, reports 3 in woken, and resets the count to
    // the initial 1.
    ASSERT_EQ(sem_cancel(id, -1, &woken), kOk);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_EQ(timeouts[1], 0u);      // a failed wait writes back 0
    EXPECT_EQ(sem_poll(id, 1), kOk); // count back at the initial 1
    EXPECT_EQ(sem_poll(id, 1), kEBUSY);
    // A non-negative count sets the count to that value. Here 4 allows exactly one poll of 4.
    ASSERT_EQ(sem_cancel(id, 4, nullptr), kOk);
    EXPECT_EQ(sem_poll(id, 4), kOk);
    sem_delete(id);
}

TEST(KernelSema, DeleteWhileWaitingWakesWithEacces) {
    const u32 id = make(0, 3);
    std::vector<std::thread> threads;
    std::atomic<int> denied{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            u32 timeout = 10'000'000;
            // Needs cycle 1, 2, 3, 1, all within max 3. Odd threads also pass a 10 s time-out, so
            // both the timed and untimed waits must wake with kEACCES.
            if (sem_wait(id, 1 + i % 3, (i & 1) ? &timeout : nullptr) == kEACCES) {
                ++denied;
            }
        });
    }
    ASSERT_TRUE(queued(id, 4));
    ASSERT_EQ(sem_delete(id), kOk);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(denied.load(), 4);
    EXPECT_EQ(sem_wait(id, 1, nullptr), kESRCH);
}

// Waiters racing against delete, cancel and time-outs: every waiter must leave
// with one of the expected codes and no record may be used after it is freed
// (the ThreadSanitizer and sanitizer builds check the latter).
TEST(KernelSema, StressDeleteCancelTimeout) {
    for (int round = 0; round < 30; ++round) {
        const u32 id = make(0, 16);
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < 20; ++k) {
                    // Threads with i % 3 != 0 wait with short time-outs, 200 to 450 µs. The others
                    // block until a signal, a cancel or the delete.
                    u32 timeout = 200 + 50 * i;
                    const u32 r = sem_wait(id, 1 + (i % 2), (i % 3) ? &timeout : nullptr);
                    if (r != kOk && r != kETIMEDOUT && r != kECANCELED && r != kEACCES &&
                        r != kESRCH) {
                        ++bad;
                    }
                    // kEACCES means the wait saw the delete and kESRCH means it came after, so the
                    // thread stops.
                    if (r == kEACCES || r == kESRCH) {
                        return;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                // Signal results are ignored because a signal that would pass max 16 is refused. A
                // cancel runs every tenth step, five times in all.
                sem_signal(id, 1 + k % 3);
                if (k % 10 == 9) {
                    sem_cancel(id, 0, nullptr);
                }
                std::this_thread::yield();
            }
            sem_delete(id);
        });
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(bad.load(), 0);
    }
}

// Units are neither lost nor duplicated under contention.
TEST(KernelSema, StressConservesUnits) {
    const u32 id = make(0, 1000);
    constexpr int kConsumers = 4, kPerConsumer = 500;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConsumers; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < kPerConsumer; ++k) {
                ASSERT_EQ(sem_wait(id, 1, nullptr), kOk);
                ++taken;
            }
        });
    }
    // Two producers each add 1000 units, matching the 4 × 500 taken. A refused signal, with count
    // at max 1000, is retried after a yield, so no unit is dropped.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < kConsumers * kPerConsumer / 2; ++k) {
                while (sem_signal(id, 1) != kOk) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(taken.load(), kConsumers * kPerConsumer);
    // Every unit made was taken, so the count ends at 0.
    EXPECT_EQ(sem_poll(id, 1), kEBUSY);
    sem_delete(id);
}

// Ids on both sides of the table's chunk boundaries name their own semaphores, and
// a deleted one's record serves a later semaphore without the old id reaching it.
TEST(KernelSemaDeath, IdsAcrossTableChunksAndRecordReuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_next_id_for_test(4094);
            u32 ids[3] = {};
            for (s32 i = 0; i < 3; ++i) {
                // Ids 4094 to 4096 are made with counts 1, 2 and 3. Each id can poll exactly its
                // own count and then gets kEBUSY, which shows the id reaches its own record.
                if (sem_create(&ids[i], "s", 0, i + 1, 8, nullptr) != kOk) {
                    // _Exit ends the child at once with the result code, which is all EXPECT_EXIT
                    // checks here.
                    std::_Exit(1);
                }
            }
            bool ok = ids[0] == 4094 && ids[1] == 4095 && ids[2] == 4096;
            for (s32 i = 0; i < 3; ++i) {
                ok = ok && sem_poll(ids[i], i + 1) == kOk && sem_poll(ids[i], 1) == kEBUSY;
            }
            ok = ok && sem_delete(ids[1]) == kOk;
            u32 next = 0;
            ok = ok && sem_create(&next, "s", 0, 3, 8, nullptr) == kOk && next == 4097;
            ok = ok && sem_signal(ids[1], 1) == kESRCH && sem_poll(next, 3) == kOk;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(KernelSemaDeath, OptionsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    u32 id = 0;
    // Any non-null options pointer must end the process with exit code 21 and the STOP message.
    int options = 0;
    EXPECT_EXIT(sem_create(&id, "s", 0, 0, 1, &options), testing::ExitedWithCode(21),
                "STOP: semaphore options are not implemented");
}

TEST(KernelSemaDeath, IdsExhausted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_next_id_for_test(0xFFFFFFFEu);
            u32 id = 0;
            const bool last_ok = sem_create(&id, "s", 0, 0, 1, nullptr) == kOk && id == 0xFFFFFFFEu;
            const bool exhausted = sem_create(&id, "s", 0, 0, 1, nullptr) == kENOSPC;
            std::_Exit(last_ok && exhausted ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The report's counts are exact with many threads counting at once.
TEST(KernelSema, ReportCountsAreExact) {
    auto counts = [] {
        testing::internal::CaptureStdout();
        runtime_sema_report();
        const std::string out = testing::internal::GetCapturedStdout();
        std::size_t c = 0, d = 0, acquired = 0, signals = 0, t = 0;
        // The report gives five counters. Only acquired and signals are compared, as deltas, so
        // counts left by earlier tests do not matter.
        EXPECT_EQ(std::sscanf(out.c_str(),
                              "Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, "
                              "signals=%zu, timeouts=%zu",
                              &c, &d, &acquired, &signals, &t),
                  5)
            << out;
        return std::pair{acquired, signals};
    };
    const auto before = counts();
    const u32 id = make(0, 1000);
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Each thread signals one unit and then takes one, so the count stays at most 4, below
            // max 1000. Each round adds exactly one signal and one acquire: 4 × 2000 = 8000 of
            // each.
            for (int k = 0; k < kRounds; ++k) {
                ASSERT_EQ(sem_signal(id, 1), kOk);
                ASSERT_EQ(sem_wait(id, 1, nullptr), kOk);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto after = counts();
    EXPECT_EQ(after.first - before.first, std::size_t{kThreads} * kRounds);
    EXPECT_EQ(after.second - before.second, std::size_t{kThreads} * kRounds);
    EXPECT_EQ(sem_delete(id), kOk);
}

TEST(KernelSema, ResolverAndReport) {
    EXPECT_EQ(runtime_sema_resolve("188x57JYp0g#p#J"),
              reinterpret_cast<void*>(&runtime::sema::sem_create));
    EXPECT_EQ(runtime_sema_resolve("Zxa0VhQVTsk#p#J"),
              reinterpret_cast<void*>(&runtime::sema::sem_wait));
    EXPECT_EQ(runtime_sema_resolve("4czppHBiriw#p#J"),
              reinterpret_cast<void*>(&runtime::sema::sem_signal));
    EXPECT_EQ(runtime_sema_resolve("12wOHk8ywb0#p#J"),
              reinterpret_cast<void*>(&runtime::sema::sem_poll));
    EXPECT_EQ(runtime_sema_resolve("4DM06U2BNEY#p#J"),
              reinterpret_cast<void*>(&runtime::sema::sem_cancel));
    EXPECT_EQ(runtime_sema_resolve("R1Jvn8bSCW8#p#J"),
              reinterpret_cast<void*>(&runtime::sema::sem_delete));
    // Lookups match the whole symbol string only: a missing or different suffix, or nullptr, gives
    // nullptr.
    EXPECT_EQ(runtime_sema_resolve("R1Jvn8bSCW8"), nullptr); // exact canonical names only
    EXPECT_EQ(runtime_sema_resolve("R1Jvn8bSCW8#I#J"), nullptr);
    EXPECT_EQ(runtime_sema_resolve(nullptr), nullptr);
    testing::internal::CaptureStdout();
    runtime_sema_report();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Runtime: semaphores created=", 0), 0u) << out;
    EXPECT_NE(out.find(", timeouts="), std::string::npos);
}

TEST(KernelSema, CreateLine) {
    u32 id = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sem_create(&id, "s", 1, 2, 7, nullptr), kOk);
    const std::string out = testing::internal::GetCapturedStdout();
    // Each create prints exactly this one line to stdout with the new id and its attr, initial and
    // max.
    EXPECT_EQ(out, "Runtime: semaphore id=" + std::to_string(id) + ", attr=1, initial=2, max=7\n");
    sem_delete(id);
}

} // namespace
