// The copy worker pool: batch thresholds, the order of completion callbacks, parallel loops,
// waits, the worker count and the exit drain. The program runs with VT_COPY_THREADS=2 (set by
// CTest); cases that need another worker count run in a fresh child process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/optimization_toggles.h"
#include "video_core/renderer_vulkan/vt_copy.h"

#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Setting this bit in runtime_disabled_optimizations turns the copy pool off, as the test that
// sets it mid-scope shows through Enabled().
constexpr u64 kPoolBit = 1ull << 17;

/// Clears mask bit 17 (the pool is off by default) for the scope.
class PoolOn {
public:
    // Only the pool bit is cleared; every other bit keeps its saved value.
    PoolOn() : saved{runtime_disabled_optimizations.load()} {
        runtime_disabled_optimizations.store(saved & ~kPoolBit);
    }
    ~PoolOn() {
        // Outstanding copies, tasks and callbacks are drained before the mask is restored, so none
        // of them runs with the pool switched off.
        VtCopy::WaitAsync();
        runtime_disabled_optimizations.store(saved);
    }

private:
    u64 saved;
};

using TestSupport::Gate;
using TestSupport::WaitUntil;

/// Items whose copy appends their `source` to a shared log.
struct CopyLog {
    std::mutex mutex;
    std::vector<u64> order;
    std::vector<std::thread::id> threads;

    // Items carry a plain function pointer and an owner pointer; the owner leads back to the
    // CopyLog. The lock is needed because batches run on workers while the test thread may call
    // Count.
    static void Copy(const VtCopy::Item& item) {
        auto* self = static_cast<CopyLog*>(item.owner);
        std::scoped_lock lock{self->mutex};
        self->order.push_back(item.source);
        self->threads.push_back(std::this_thread::get_id());
    }
    VtCopy::Item Make(u64 id, u64 size) {
        // The id goes into the source field so Copy can log it, and size is what counts toward the
        // batch byte threshold.
        return VtCopy::Item{&CopyLog::Copy, this, id, nullptr, size, nullptr};
    }
    std::size_t Count() {
        std::scoped_lock lock{mutex};
        return order.size();
    }
};

// Lists the comm name of each thread of this process; it returns an empty list when
// /proc/self/task cannot be opened, and the "." and ".." entries are skipped.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm{std::string{"/proc/self/task/"} + entry->d_name + "/comm"};
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Runs in the re-executed child, where the pool starts fresh and so reads the variable set here;
// 40 is capped to 16 workers. Exit codes: 1 for the wrong count, 2 if the sixteen names never all
// appear, 3 if a seventeenth name exists.
[[noreturn]] void ManyWorkersChild() {
    setenv("VT_COPY_THREADS", "40", 1);
    if (VtCopy::WorkerCount() != 16) {
        std::exit(1);
    }
    // The workers name themselves as they start.
    std::set<std::string> found;
    // WaitUntil polls the predicate, because each worker names itself only once it has started.
    const bool all = WaitUntil([&] {
        const auto names = ThreadNames();
        found = std::set<std::string>(names.begin(), names.end());
        for (int i = 0; i < 16; ++i) {
            if (!found.count("vt:Copy" + std::to_string(i))) {
                return false;
            }
        }
        return true;
    });
    if (!all) {
        std::exit(2);
    }
    std::exit(found.count("vt:Copy16") ? 3 : 0);
}

[[noreturn]] void NoWorkersChild() {
    setenv("VT_COPY_THREADS", "0", 1);
    // Clearing the whole mask asks for the pool, yet Enabled() must still be false with zero
    // workers.
    runtime_disabled_optimizations.store(0);
    if (VtCopy::WorkerCount() != 0 || VtCopy::Enabled()) {
        std::exit(1);
    }
    const auto self = std::this_thread::get_id();
    std::thread::id task_thread, callback_thread;
    // With no workers, Async, AfterCopies and QueueCopy all run at once on the caller, so the
    // count is already 1 without any wait.
    VtCopy::Async([&] { task_thread = std::this_thread::get_id(); });
    VtCopy::AfterCopies([&] { callback_thread = std::this_thread::get_id(); });
    CopyLog log;
    VtCopy::QueueCopy(log.Make(1, 8));
    std::exit(task_thread == self && callback_thread == self && log.Count() == 1 ? 0 : 2);
}

[[noreturn]] void ExitDrainChild() {
    runtime_disabled_optimizations.store(0);
    // Static, so the captureless lambdas below can reach it while the exit drain runs them after
    // this function has left.
    static std::atomic<bool> copied{false};
    // Both workers busy, so the last task is still queued when the process exits.
    for (int i = 0; i < 2; ++i) {
        VtCopy::Async([] { std::this_thread::sleep_for(100ms); });
    }
    VtCopy::Async([] { copied = true; });
    VtCopy::AfterCopies(
        [] { std::fprintf(stderr, "callback after copy=%d\n", copied.load() ? 1 : 0); });
    // std::exit starts the exit drain; the parent sees "copy=1" only if the queued task ran before
    // the callback.
    std::exit(0);
}

TEST(VtCopyWorkers, CountFromEnvironmentAndProcessors) {
    struct Case {
        const char* env;
        u32 processors;
        u32 workers;
    };
    // Without the variable, workers follow processors divided by 4, at least 1 and at most 4 (for
    // example 11 gives 2 and 32 gives 4). Once set, even to an empty string, the variable decides:
    // a leading number, after optional spaces and a sign, is used and capped at 16 (overflow
    // included), while anything else or a value of zero or less gives 0.
    const Case cases[] = {
        {nullptr, 1, 1},
        {nullptr, 6, 1},
        {nullptr, 7, 1},
        {nullptr, 8, 2},
        {nullptr, 11, 2},
        {nullptr, 12, 3},
        {nullptr, 16, 4},
        {nullptr, 32, 4},
        {"0", 32, 0},
        {"-3", 32, 0},
        {"x", 32, 0},
        {"", 32, 0},
        {"40", 1, 16},
        {" 7", 1, 7},
        {"+5", 1, 5},
        {"3abc", 1, 3},
        {"16", 1, 16},
        {"17", 1, 16},
        {"99999999999999999999", 1, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VtCopy::WorkerCountFor(c.env, c.processors), c.workers)
            << (c.env ? c.env : "(unset)") << " on " << c.processors;
    }
}

TEST(VtCopyWorkers, ManyWorkersAreNamedInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ManyWorkersChild(), ::testing::ExitedWithCode(0), "");
}

TEST(VtCopyWorkers, NoWorkersRunsEverythingOnTheCaller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(NoWorkersChild(), ::testing::ExitedWithCode(0), "");
}

// Completion callbacks registered before exit still run, after the work they follow.
TEST(VtCopyWorkers, CallbacksRunAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitDrainChild(), ::testing::ExitedWithCode(0), "callback after copy=1");
}

// The sleep gives workers time to pick up a batch if one were flushed early; with 255 items none
// is.
TEST(VtCopyBatch, ItemThresholdFlushesAtTheLastItem) {
    PoolOn on;
    ASSERT_TRUE(VtCopy::Enabled());
    CopyLog log;
    for (u64 i = 0; i < 255; ++i) {
        VtCopy::QueueCopy(log.Make(i, 1024));
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(log.Count(), 0u) << "255 items stay in the batch";
    VtCopy::QueueCopy(log.Make(255, 1024));
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == 256; })) << "the 256th item flushes";
    // One batch runs on one worker, in queuing order.
    for (u64 i = 0; i < 256; ++i) {
        EXPECT_EQ(log.order[i], i);
        EXPECT_NE(log.threads[i], std::this_thread::get_id());
    }
}

TEST(VtCopyBatch, ByteThresholdIsHalfAMebibyte) {
    PoolOn on;
    CopyLog log;
    // One byte below BatchBytes is held until FlushBatch, while an item of exactly BatchBytes
    // flushes on its own, so the byte limit is reached at equality.
    VtCopy::QueueCopy(log.Make(1, VtCopy::BatchBytes - 1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(log.Count(), 0u) << "524287 bytes stay in the batch";
    VtCopy::FlushBatch();
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == 1; }));
    VtCopy::QueueCopy(log.Make(2, VtCopy::BatchBytes));
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == 2; })) << "512 KiB flushes at once";
}

// Switching the pool off while items wait in this thread's batch: the next copy runs at once,
// but only after them.
TEST(VtCopyBatch, ImmediateCopyNeverOvertakesBatchedOnes) {
    // Declared outside PoolOn so the log outlives the drain in ~PoolOn.
    CopyLog log;
    {
        PoolOn on;
        for (u64 i = 0; i < 3; ++i) {
            VtCopy::QueueCopy(log.Make(i, 16));
        }
        // Setting the bit mid-scope makes the next QueueCopy run the three batched items on the
        // caller first and then its own, all before it returns.
        runtime_disabled_optimizations.fetch_or(kPoolBit);
        ASSERT_FALSE(VtCopy::Enabled());
        VtCopy::QueueCopy(log.Make(3, 16));
        ASSERT_EQ(log.Count(), 4u);
        EXPECT_EQ(log.order, (std::vector<u64>{0, 1, 2, 3}));
        for (auto id : log.threads) {
            EXPECT_EQ(id, std::this_thread::get_id());
        }
    }
}

TEST(VtCopyBatch, WaitAsyncRunsOwnBatchOnTheCaller) {
    PoolOn on;
    CopyLog log;
    for (u64 i = 0; i < 5; ++i) {
        VtCopy::QueueCopy(log.Make(i, 64));
    }
    // WaitAsync runs the caller's unflushed batch on the caller itself instead of handing it to a
    // worker.
    VtCopy::WaitAsync();
    ASSERT_EQ(log.Count(), 5u);
    for (auto id : log.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(VtCopyCallbacks, NothingOutstandingRunsOnTheCaller) {
    PoolOn on;
    // After this drain nothing is outstanding, so the callback below runs inline before
    // AfterCopies returns.
    VtCopy::WaitAsync();
    std::thread::id ran_on;
    VtCopy::AfterCopies([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A task queued before the first of two AfterCopies calls blocks while a task queued between
// them finishes: neither callback runs until the first task ends, then they run in order.
TEST(VtCopyCallbacks, EpochOrderWhileAnEarlierTaskIsBlocked) {
    PoolOn on;
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> events;
    const auto note = [&](std::string event) {
        std::scoped_lock lock{mutex};
        events.push_back(std::move(event));
    };
    std::atomic<bool> second_done{false};
    VtCopy::Async([&] {
        gate.Wait();
        note("first");
    });
    VtCopy::AfterCopies([&] { note("callback 1"); });
    VtCopy::Async([&] {
        note("second");
        second_done = true;
    });
    VtCopy::AfterCopies([&] { note("callback 2"); });
    // The 20 ms pause lets anything that could run early show up; only "second" may be logged
    // while the first task waits at the gate.
    ASSERT_TRUE(WaitUntil([&] { return second_done.load(); }));
    std::this_thread::sleep_for(20ms);
    {
        std::scoped_lock lock{mutex};
        EXPECT_EQ(events, (std::vector<std::string>{"second"}));
    }
    gate.Open();
    // WaitAsync also waits for the callbacks, so events can be read without the lock after it.
    VtCopy::WaitAsync();
    EXPECT_EQ(events, (std::vector<std::string>{"second", "first", "callback 1", "callback 2"}));
}

// A callback registered while an earlier one runs on a worker waits for it and runs after it,
// on that thread.
TEST(VtCopyCallbacks, LaterCallbackFollowsARunningOne) {
    PoolOn on;
    Gate release;
    std::atomic<bool> first_running{false};
    std::thread::id first_thread, second_thread;
    std::atomic<int> order{0};
    int first_pos = 0, second_pos = 0;
    Gate task_gate;
    // The task holds back the first callback until task_gate opens, after which that callback runs
    // on a worker and blocks on release.
    VtCopy::Async([&] { task_gate.Wait(); });
    VtCopy::AfterCopies([&] {
        first_thread = std::this_thread::get_id();
        first_running = true;
        release.Wait();
        first_pos = ++order;
    });
    task_gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return first_running.load(); }));
    // Registered while the first callback is still running, so it is queued behind it instead of
    // running inline, and then runs after it on the same worker.
    VtCopy::AfterCopies([&] {
        second_thread = std::this_thread::get_id();
        second_pos = ++order;
    });
    EXPECT_EQ(second_pos, 0) << "queued, not run on the caller";
    release.Open();
    VtCopy::WaitAsync();
    EXPECT_EQ(first_pos, 1);
    EXPECT_EQ(second_pos, 2);
    EXPECT_EQ(second_thread, first_thread);
}

// Counts 0 and 1 never involve the workers: 0 calls the body not at all and 1 calls it once, with
// index 0, on the caller.
TEST(VtCopyParallel, CountsZeroAndOneRunOnTheCaller) {
    PoolOn on;
    int calls = 0;
    VtCopy::ParallelFor(0, [&](u64) { ++calls; });
    EXPECT_EQ(calls, 0);
    std::thread::id ran_on;
    VtCopy::ParallelFor(1, [&](u64 i) {
        ran_on = std::this_thread::get_id();
        calls += static_cast<int>(i) + 1;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(VtCopyParallel, EveryIndexOnceAcrossThreads) {
    PoolOn on;
    constexpr u64 kCount = 4096;
    std::vector<std::atomic<u32>> hits(kCount);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // The short sleep on every 64th index slows the loop enough for workers to join; the caller
    // takes indices too, so at least two threads appear.
    VtCopy::ParallelFor(kCount, [&](u64 i) {
        hits[i].fetch_add(1);
        if (i % 64 == 0) {
            std::this_thread::sleep_for(100us);
        }
        std::scoped_lock lock{mutex};
        threads.insert(std::this_thread::get_id());
    });
    for (u64 i = 0; i < kCount; ++i) {
        ASSERT_EQ(hits[i].load(), 1u) << i;
    }
    EXPECT_TRUE(threads.count(std::this_thread::get_id())) << "the caller works on its loop";
    EXPECT_GE(threads.size(), 2u);
}

TEST(VtCopyParallel, NestedLoopsRunSeriallyOnTheirThread) {
    PoolOn on;
    std::atomic<int> inner_total{0};
    std::atomic<int> inner_elsewhere{0};
    // A ParallelFor nested in another loop, or inside an Async task, runs serially on the thread
    // that calls it, so all 8 × 16 inner calls stay on their outer thread.
    VtCopy::ParallelFor(8, [&](u64) {
        const auto outer_thread = std::this_thread::get_id();
        VtCopy::ParallelFor(16, [&](u64) {
            inner_total.fetch_add(1);
            if (std::this_thread::get_id() != outer_thread) {
                inner_elsewhere.fetch_add(1);
            }
        });
    });
    EXPECT_EQ(inner_total.load(), 8 * 16);
    EXPECT_EQ(inner_elsewhere.load(), 0);

    // Inside a task, too.
    std::atomic<int> in_task{0};
    std::atomic<bool> same_thread{true};
    VtCopy::Async([&] {
        const auto task_thread = std::this_thread::get_id();
        VtCopy::ParallelFor(32, [&](u64) {
            in_task.fetch_add(1);
            if (std::this_thread::get_id() != task_thread) {
                same_thread = false;
            }
        });
    });
    VtCopy::WaitAsync();
    EXPECT_EQ(in_task.load(), 32);
    EXPECT_TRUE(same_thread.load());
}

// Many threads queue copies, tasks and callbacks at once; every copy runs once and every
// callback runs after the copies its thread queued before it.
TEST(VtCopyStress, ConcurrentProducers) {
    // Four producer threads each run 200 rounds of 7 copies plus one callback; each callback
    // checks that its own thread's copies have reached the count queued before it.
    PoolOn on;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    struct PerThread {
        std::atomic<u64> copied{0};
        std::atomic<u64> callbacks{0};
        std::atomic<bool> bad{false};
    };
    std::vector<PerThread> state(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PerThread& mine = state[t];
            for (int round = 0; round < kRounds; ++round) {
                for (int k = 0; k < 7; ++k) {
                    VtCopy::QueueCopy(
                        VtCopy::Item{[](const VtCopy::Item& item) {
                                         static_cast<PerThread*>(item.owner)->copied.fetch_add(1);
                                     },
                                     &mine, 0, nullptr, 4096, nullptr});
                }
                // The copies queued so far by this thread: round 0 expects 7 and round 199 expects
                // 1400.
                const u64 expected = static_cast<u64>(round + 1) * 7;
                VtCopy::AfterCopies([&mine, expected] {
                    if (mine.copied.load() < expected) {
                        mine.bad = true;
                    }
                    mine.callbacks.fetch_add(1);
                });
                // Every 50th round also runs a parallel loop, so loops mix with batches and
                // callbacks.
                if (round % 50 == 0) {
                    VtCopy::ParallelFor(64, [](u64) {});
                }
            }
            // Each producer drains before it ends, so its own unflushed batch is not left behind
            // when its thread exits.
            VtCopy::WaitAsync();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    VtCopy::WaitAsync();
    for (const auto& mine : state) {
        EXPECT_EQ(mine.copied.load(), static_cast<u64>(kRounds) * 7);
        EXPECT_EQ(mine.callbacks.load(), static_cast<u64>(kRounds));
        EXPECT_FALSE(mine.bad.load());
    }
}

} // namespace
