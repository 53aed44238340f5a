// User-level threads: limits, join and try-join, destruction rules, worker names.

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/imports.h"
#include "runtime/thread/thread.h"
#include "runtime/ult/ult.h"

using namespace runtime_ult;

namespace {

// Holds 256 aligned bytes that serve as option, runtime and ulthread objects. The tests read its
// first pointer-sized bytes to see whether the library cleared them.
struct alignas(8) Object {
    std::uint8_t bytes[256] = {};
};

// Gated workers spin until the test sets this, which keeps them live so the limit can be reached.
std::atomic<bool> g_gate{false};
int gated(std::uint64_t argument) {
    while (!g_gate.load()) {
        std::this_thread::yield();
    }
    return static_cast<int>(argument);
}

int plain(std::uint64_t argument) {
    // The exit status is twice the argument, so 21 gives 42.
    return static_cast<int>(argument) * 2;
}

// Guards both the name set and the order list, since jobs may run on several workers.
std::mutex g_names_lock;
std::set<std::string> g_names;
std::vector<int> g_order;
int record_worker(std::uint64_t argument) {
    std::lock_guard guard(g_names_lock);
    g_names.insert(runtime_thread_name(runtime_thread_current()));
    g_order.push_back(static_cast<int>(argument));
    // The 2 ms hold keeps a job on its worker long enough for queued jobs to reach other workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

} // namespace

TEST(Ult, SimpleCallsAndArgumentErrors) {
    EXPECT_EQ(ult_initialize(), 0);
    EXPECT_EQ(ult_finalize(), 0);
    Object option;
    EXPECT_EQ(ult_runtime_opt_init(&option), kUltOk);
    EXPECT_EQ(ult_runtime_opt_init(nullptr), kUltNull);
    // For 10 and 2 the size is 12 units of 256 bytes plus 4096.
    EXPECT_EQ(ult_runtime_work_area_size(10, 2), 12u * 256 + 4096);
    Object rt;
    EXPECT_EQ(ult_runtime_create(nullptr, "x", 1, 1, nullptr, nullptr), kUltNull);
    // The fourth argument, the worker count, is rejected at 0 and at 17. The third, the
    // live-ulthread limit, is rejected at 0.
    EXPECT_EQ(ult_runtime_create(&rt, "x", 1, 0, nullptr, nullptr), kUltInvalid);
    EXPECT_EQ(ult_runtime_create(&rt, "x", 1, 17, nullptr, nullptr), kUltInvalid);
    EXPECT_EQ(ult_runtime_create(&rt, "x", 0, 1, nullptr, nullptr), kUltInvalid);
    Object bogus;
    std::memset(bogus.bytes, 0x41, sizeof(bogus.bytes));
    Object ut;
    // A runtime object filled with 0x41 is rejected, as is a null runtime.
    EXPECT_EQ(ult_create(&ut, "u", plain, 1, nullptr, 0, &bogus, nullptr), kUltInvalid);
    EXPECT_EQ(ult_create(&ut, "u", plain, 1, nullptr, 0, nullptr, nullptr), kUltInvalid);
    EXPECT_EQ(ult_runtime_destroy(&bogus), kUltInvalid);
    EXPECT_EQ(ult_runtime_destroy(nullptr), kUltInvalid);
    EXPECT_EQ(ult_join(nullptr, nullptr), kUltNull);
    EXPECT_EQ(ult_try_join(nullptr, nullptr), kUltNull);
    // An ulthread object filled with garbage or all zeros is not a valid thread.
    EXPECT_EQ(ult_join(&bogus, nullptr), kUltInvalidThread);
    Object empty;
    EXPECT_EQ(ult_join(&empty, nullptr), kUltInvalidThread);

    ASSERT_EQ(ult_runtime_create(&rt, "args", 4, 1, nullptr, nullptr), kUltOk);
    EXPECT_EQ(ult_create(nullptr, "u", plain, 1, nullptr, 0, &rt, nullptr), kUltNull);
    EXPECT_EQ(ult_create(&ut, "u", nullptr, 1, nullptr, 0, &rt, nullptr), kUltNull);
    // A null name is allowed; argument 21 comes back as status 42.
    ASSERT_EQ(ult_create(&ut, nullptr, plain, 21, nullptr, 0, &rt, nullptr), kUltOk);
    int status = 0;
    EXPECT_EQ(ult_join(&ut, &status), kUltOk);
    EXPECT_EQ(status, 42);
    void* cleared = nullptr;
    // Joining clears the object's first pointer, so the second join fails.
    std::memcpy(&cleared, ut.bytes, sizeof(cleared));
    EXPECT_EQ(cleared, nullptr);
    EXPECT_EQ(ult_join(&ut, &status), kUltInvalidThread);
    EXPECT_EQ(ult_runtime_destroy(&rt), kUltOk);
    // Destroying the runtime clears its object the same way.
    std::memcpy(&cleared, rt.bytes, sizeof(cleared));
    EXPECT_EQ(cleared, nullptr);
}

TEST(Ult, MaximumLiveUlthreadsAndTryJoin) {
    Object rt;
    // The runtime allows at most two live ulthreads.
    ASSERT_EQ(ult_runtime_create(&rt, "limit", 2, 2, nullptr, nullptr), kUltOk);
    g_gate = false;
    Object a, b, c;
    ASSERT_EQ(ult_create(&a, "a", gated, 1, nullptr, 0, &rt, nullptr), kUltOk);
    ASSERT_EQ(ult_create(&b, "b", gated, 2, nullptr, 0, &rt, nullptr), kUltOk);
    // While a and b spin, a third create fails.
    EXPECT_EQ(ult_create(&c, "c", gated, 3, nullptr, 0, &rt, nullptr), kUltNoResources);
    int status = -1;
    // try_join on a running ulthread returns busy and leaves status untouched.
    EXPECT_EQ(ult_try_join(&a, &status), kUltBusy);
    EXPECT_EQ(status, -1);
    g_gate = true;
    EXPECT_EQ(ult_join(&a, &status), kUltOk);
    EXPECT_EQ(status, 1);
    // Joining a freed a slot, so c now fits.
    ASSERT_EQ(ult_create(&c, "c", plain, 3, nullptr, 0, &rt, nullptr), kUltOk);
    // A finished but unjoined ulthread keeps the runtime alive.
    while (ult_try_join(&b, &status) == kUltBusy) {
        std::this_thread::yield();
    }
    EXPECT_EQ(status, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // c is still unjoined, so the runtime refuses to be destroyed.
    EXPECT_EQ(ult_runtime_destroy(&rt), kUltBusy);
    EXPECT_EQ(ult_join(&c, &status), kUltOk);
    EXPECT_EQ(status, 6);
    EXPECT_EQ(ult_runtime_destroy(&rt), kUltOk);
}

TEST(Ult, WorkersAreNamedAndRunJobsInOrder) {
    Object rt;
    g_names.clear();
    g_order.clear();
    // With a null name and one worker, the worker is named "ult.0" and runs jobs in creation
    // order.
    ASSERT_EQ(ult_runtime_create(&rt, nullptr, 16, 1, nullptr, nullptr), kUltOk);
    std::vector<Object> jobs(10);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(ult_create(&jobs[i], "j", record_worker, i, nullptr, 0, &rt, nullptr), kUltOk);
    }
    for (auto& j : jobs) {
        EXPECT_EQ(ult_join(&j, nullptr), kUltOk);
    }
    EXPECT_EQ(g_order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(g_names, (std::set<std::string>{"ult.0"}));
    EXPECT_EQ(ult_runtime_destroy(&rt), kUltOk);

    g_names.clear();
    Object rt4;
    // The four workers are named pool.0 to pool.3, and at least two of them must pick up jobs.
    ASSERT_EQ(ult_runtime_create(&rt4, "pool", 64, 4, nullptr, nullptr), kUltOk);
    std::vector<Object> many(40);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(ult_create(&many[i], "m", record_worker, i, nullptr, 0, &rt4, nullptr), kUltOk);
    }
    for (auto& j : many) {
        EXPECT_EQ(ult_join(&j, nullptr), kUltOk);
    }
    for (const std::string& n : g_names) {
        EXPECT_TRUE(n == "pool.0" || n == "pool.1" || n == "pool.2" || n == "pool.3") << n;
    }
    EXPECT_GE(g_names.size(), 2u);
    EXPECT_EQ(ult_runtime_destroy(&rt4), kUltOk);
    // The counters accumulate across tests, so the 50 jobs here set the floor.
    const RuntimeUltCounters counters = runtime_ult_counters();
    EXPECT_GE(counters.run, 50u);
    EXPECT_GE(counters.joins, 50u);
}

TEST(Ult, ConcurrentCreateAndJoin) {
    Object rt;
    // Each thread has at most one live ulthread at a time, well under the limit of 1000.
    ASSERT_EQ(ult_runtime_create(&rt, "stress", 1000, 4, nullptr, nullptr), kUltOk);
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                Object u;
                ASSERT_EQ(ult_create(&u, "s", plain, t * 1000 + i, nullptr, 0, &rt, nullptr),
                          kUltOk);
                int status = 0;
                ASSERT_EQ(ult_join(&u, &status), kUltOk);
                sum += status;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // The expected sum is twice each argument t * 1000 + i, over 4 threads of 100 jobs.
    int want = 0;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 100; ++i) {
            want += 2 * (t * 1000 + i);
        }
    }
    EXPECT_EQ(sum.load(), want);
    EXPECT_EQ(ult_runtime_destroy(&rt), kUltOk);
}

TEST(Ult, ResolverTable) {
    std::size_t count = 0;
    const RuntimeSymbolEntry* table = runtime_ult_table(&count);
    // The table has nine entries; the full key resolves to ult_create, and the other key resolves
    // to nothing.
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(runtime_ult_resolve("znI3q8S7KQ4#libSceUlt"), reinterpret_cast<void*>(&ult_create));
    EXPECT_EQ(runtime_ult_resolve("aI+OeCz8xrQ#p#J"), nullptr);
    EXPECT_EQ(runtime_ult_resolve(nullptr), nullptr);
    (void)table;
}
