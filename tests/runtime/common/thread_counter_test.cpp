// Per-thread counters: exact totals over live threads, ended threads and counts
// made after a thread's own block was folded (in later thread-exit destructors).

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/common/thread_counter.h"

namespace {

runtime::ThreadCounter g_counter;

// Counts from a destructor that runs after the counter's own thread-exit fold.
struct LateCount {
    ~LateCount() {
        g_counter.add(1000);
    }
};

TEST(ThreadCounter, ExactOverLiveAndEndedThreads) {
    g_counter.reset();
    g_counter.add(3);
    constexpr int kThreads = 8, kAdds = 10000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([] {
            for (int k = 0; k < kAdds; ++k) {
                g_counter.add();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(g_counter.total(), 3u + kThreads * kAdds);
    EXPECT_EQ(g_counter.get(), 3u + kThreads * kAdds);

    // A thread still running when the total is read.
    std::atomic<bool> counted{false}, done{false};
    std::thread live([&] {
        g_counter.add(5);
        counted = true;
        while (!done) {
            std::this_thread::yield();
        }
    });
    while (!counted) {
        std::this_thread::yield();
    }
    EXPECT_EQ(g_counter.total(), 8u + kThreads * kAdds);
    done = true;
    live.join();
    EXPECT_EQ(g_counter.total(), 8u + kThreads * kAdds);
    g_counter.reset();
    EXPECT_EQ(g_counter.total(), 0u);
}

TEST(ThreadCounter, CountsAfterTheThreadsFoldAreKept) {
    g_counter.reset();
    std::thread([] {
        static thread_local LateCount late; // destroyed after the fold set up below
        (void)&late;
        g_counter.add(1); // sets up the fold (constructed after `late`, so destroyed first)
    }).join();
    EXPECT_EQ(g_counter.total(), 1001u);
}

TEST(ThreadCounter, AddIfReadyCountsOnlyOnAThreadThatCounted) {
    runtime::ThreadCounter other;
    std::thread([&] {
        EXPECT_FALSE(other.add_if_ready());
        other.add();
        EXPECT_TRUE(other.add_if_ready(2));
    }).join();
    EXPECT_EQ(other.total(), 3u);
}

} // namespace
