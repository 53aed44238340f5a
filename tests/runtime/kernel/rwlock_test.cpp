/*
 * Tests the reader-writer lock calls through the handle word a caller owns. They check the code
 * each call returns for a zero, live, destroyed or unknown handle word. They check what a holder
 * may and may not do, and how timed acquires, destroy-while-busy and mixed load behave. A word
 * that is still zero acts as a lock that is made on first use. The helper elsewhere makes each
 * call from a thread that holds nothing, and calls on one handle run in order.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/kernel_common.h"
#include "runtime/kernel/rwlock.h"
#include "test_util.h"

using namespace runtime::rwlock;
using namespace runtime::kernel;
using kv8test::ms_since;

namespace {

// Runs f on another thread and returns its result.
template <typename F>
u32 elsewhere(F f) {
    u32 r = 0xFFFFFFFF;
    std::thread t([&] { r = f(); });
    t.join();
    return r;
}

TEST(KernelRwlock, CodesPerHandleState) {
    struct Row {
        const char* what;
        Word word;
        u32 read, unlock_after_read, destroy;
    };
    // Running a real init and destroy gives the kDestroyed word value that the "destroyed" row
    // below uses.
    Word destroyed = 0;
    ASSERT_EQ(rw_init(&destroyed, nullptr), kOk);
    ASSERT_EQ(rw_destroy(&destroyed), kOk);
    ASSERT_EQ(destroyed, kDestroyed);
    const Row rows[] = {
        {"static", 0, kOk, kOk, kOk},
        {"destroyed", kDestroyed, kEINVAL, kEINVAL, kEINVAL},
        {"foreign", 0x7FFF1230, kEINVAL, kEINVAL, kEINVAL},
    };
    // For the zero row, the first rw_read creates the lock. A second unlock then finds a live lock
    // held by nobody, so it gets kEPERM, while bad handles stay at kEINVAL. Destroy is refused
    // with kEBUSY while the write is held.
    for (const Row& r : rows) {
        Word w = r.word;
        EXPECT_EQ(rw_read(&w), r.read) << r.what;
        EXPECT_EQ(rw_unlock(&w), r.unlock_after_read) << r.what;
        EXPECT_EQ(rw_unlock(&w), r.read == kOk ? kEPERM : kEINVAL) << r.what;
        EXPECT_EQ(rw_write(&w), r.read) << r.what;
        if (r.read == kOk) {
            EXPECT_EQ(rw_destroy(&w), kEBUSY);
            EXPECT_EQ(rw_unlock(&w), kOk);
        }
        EXPECT_EQ(rw_destroy(&w), r.destroy) << r.what;
        EXPECT_EQ(rw_destroy(&w), kEINVAL) << r.what; // destroyed (1) is in no registry
    }
    Word zero = 0;
    EXPECT_EQ(rw_destroy(&zero), kOk); // never made: nothing to do
    EXPECT_EQ(zero, 0u);
    for (auto* f : {&rw_read, &rw_write, &rw_tryread, &rw_trywrite, &rw_unlock, &rw_destroy}) {
        EXPECT_EQ(f(nullptr), kEINVAL);
    }
    EXPECT_EQ(rw_timedread(nullptr, 1), kEINVAL);
    EXPECT_EQ(rw_init(nullptr, nullptr), kEINVAL);
    // A non-null attribute pointer that points at zero is rejected, not treated as the default.
    Word attr_zero = 0;
    Word h = 0;
    EXPECT_EQ(rw_init(&h, &attr_zero), kEINVAL);
}

TEST(KernelRwlock, OwnerRules) {
    Word h = 0;
    ASSERT_EQ(rw_init(&h, nullptr), kOk);
    // Recursive reads, then as many unlocks; one more is refused.
    ASSERT_EQ(rw_read(&h), kOk);
    ASSERT_EQ(rw_tryread(&h), kOk);
    ASSERT_EQ(rw_timedread(&h, 0), kOk);
    // Upgrading is refused at once instead of dead-locking.
    EXPECT_EQ(rw_write(&h), kEDEADLK);
    EXPECT_EQ(rw_trywrite(&h), kEBUSY);
    EXPECT_EQ(rw_timedwrite(&h, 1000), kEDEADLK);
    // Another thread: reads share, writes are busy or time out.
    EXPECT_EQ(elsewhere([&] {
                  const u32 r = rw_tryread(&h);
                  rw_unlock(&h);
                  return r;
              }),
              kOk);
    EXPECT_EQ(elsewhere([&] { return rw_trywrite(&h); }), kEBUSY);
    EXPECT_EQ(elsewhere([&] { return rw_unlock(&h); }), kEPERM); // holds nothing
    const auto start = std::chrono::steady_clock::now();
    // Time-outs are in microseconds: 30'000 must last at least 30 ms, which ms_since checks.
    EXPECT_EQ(elsewhere([&] { return rw_timedwrite(&h, 30'000); }), kETIMEDOUT);
    EXPECT_GE(ms_since(start), 30.0);
    EXPECT_EQ(rw_unlock(&h), kOk);
    EXPECT_EQ(rw_unlock(&h), kOk);
    EXPECT_EQ(rw_unlock(&h), kOk);
    EXPECT_EQ(rw_unlock(&h), kEPERM);

    ASSERT_EQ(rw_write(&h), kOk);
    // While holding the write lock, the owner's own read or second write fails at once instead of
    // blocking on itself.
    EXPECT_EQ(rw_read(&h), kEDEADLK);
    EXPECT_EQ(rw_tryread(&h), kEBUSY);
    EXPECT_EQ(rw_write(&h), kEDEADLK);
    EXPECT_EQ(elsewhere([&] { return rw_tryread(&h); }), kEBUSY);
    // The 10'000 µs (10 ms) wait cannot succeed because the main thread keeps the write lock until
    // the unlock below.
    EXPECT_EQ(elsewhere([&] { return rw_timedread(&h, 10'000); }), kETIMEDOUT);
    EXPECT_EQ(elsewhere([&] { return rw_destroy(&h); }), kEBUSY);
    EXPECT_EQ(rw_unlock(&h), kOk);
    EXPECT_EQ(rw_destroy(&h), kOk);
}

TEST(KernelRwlock, TimedAcquireSucceedsWhenReleased) {
    Word h = 0;
    // rw_write on a zero word both creates and takes the lock.
    ASSERT_EQ(rw_write(&h), kOk);
    u32 r = 1;
    std::thread t([&] {
        r = rw_timedread(&h, 5'000'000);
        if (r == kOk) {
            rw_unlock(&h);
        }
    });
    // The pause lets the thread reach its 5 s timed read before destroy and unlock run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The waiter is acquiring: destroying is refused.
    EXPECT_EQ(rw_destroy(&h), kEBUSY);
    ASSERT_EQ(rw_unlock(&h), kOk);
    t.join();
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(rw_destroy(&h), kOk);
}

TEST(KernelRwlock, DestroyWhileAcquiringIsRefused) {
    Word h = 0;
    ASSERT_EQ(rw_write(&h), kOk);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            // Thread 0 waits to write and threads 1 and 2 wait to read. All three must get the
            // lock once the main thread's write hold is released.
            if ((i ? rw_read(&h) : rw_write(&h)) == kOk) {
                ++ok;
                rw_unlock(&h);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rw_destroy(&h), kEBUSY);
    ASSERT_EQ(rw_unlock(&h), kOk);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(rw_destroy(&h), kOk);
}

TEST(KernelRwlock, StressReadersAndWriters) {
    Word h = 0;
    long value = 0;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 300; ++k) {
                if (i < 2) {
                    // Writers alternate between the blocking and the 1 s timed acquire, so each of
                    // the 2 × 300 increments happens under the write lock, giving 600 in total.
                    const u32 r = (k & 1) ? rw_write(&h) : rw_timedwrite(&h, 1'000'000);
                    if (r != kOk) {
                        ++bad;
                        continue;
                    }
                    ++value;
                    rw_unlock(&h);
                } else {
                    // Even k uses tryread, whose only allowed failure is kEBUSY. Any other code
                    // counts as bad.
                    const u32 r = (k & 1) ? rw_read(&h) : rw_tryread(&h);
                    if (r == kOk) {
                        volatile long seen = value;
                        (void)seen;
                        // This must succeed even while a writer is queued. If queued writers held
                        // back new reads here, this thread would wait on a writer that waits on
                        // this thread's first hold.
                        if (rw_read(&h) != kOk) { // recursive read while holding one
                            ++bad;
                        } else {
                            rw_unlock(&h);
                        }
                        rw_unlock(&h);
                    } else if (r != kEBUSY) {
                        ++bad;
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(value, 600);
    EXPECT_EQ(rw_destroy(&h), kOk);
}

TEST(KernelRwlockDeath, AttributesStop) {
    // The threadsafe style re-executes the test binary for the child, so threads left by earlier
    // tests do not affect the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Word h = 0;
    // Any non-zero attribute value must end the process with exit code 21 and the STOP message on
    // stderr.
    Word attr = 0x1000;
    EXPECT_EXIT(rw_init(&h, &attr), testing::ExitedWithCode(21),
                "STOP: non-default PS4 rwlock attributes are not implemented");
}

TEST(KernelRwlock, ResolverAndReport) {
    EXPECT_EQ(runtime_rwlock_resolve("6ULAa0fq4jA#p#J"), reinterpret_cast<void*>(&rw_init));
    EXPECT_EQ(runtime_rwlock_resolve("+L98PIbGttk#p#J"), reinterpret_cast<void*>(&rw_unlock));
    EXPECT_EQ(runtime_rwlock_resolve("adh--6nIqTk#p#J"), reinterpret_cast<void*>(&rw_timedwrite));
    EXPECT_EQ(runtime_rwlock_resolve("iPtZRWICjrM#p#J"), reinterpret_cast<void*>(&rw_timedread));
    EXPECT_EQ(runtime_rwlock_resolve("Ox9i0c7L5w0#p#J"), reinterpret_cast<void*>(&rw_read));
    // Only the full symbol string with its suffix resolves. The bare form gives nullptr.
    EXPECT_EQ(runtime_rwlock_resolve("Ox9i0c7L5w0"), nullptr);
    testing::internal::CaptureStdout();
    runtime_rwlock_report();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 only matches at the start, so this checks that the report begins with
    // the prefix.
    EXPECT_EQ(out.rfind("Runtime: rwlocks created=", 0), 0u) << out;
    EXPECT_NE(out.find(", unlocks="), std::string::npos);
}

} // namespace
