// The bind helper thread: tasks posted by one thread run on the helper and are complete when the
// poster's join returns, with the data each side wrote visible to the other (ThreadSanitizer
// checks the ordering in the "tsan" run); a helper that went to sleep wakes for the next post;
// destroying a sleeping helper joins it without running a task.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_bind_helper.h"

namespace {

using Vulkan::BindHelper;

/// What the poster hands to the task and the task hands back: plain fields, synchronised only
/// by the helper's post and join.
struct Work {
    u64 input = 0;
    u64 output = 0;
    bool on_helper = false;
};

void Square(void* argument) {
    auto* work = static_cast<Work*>(argument);
    work->output = work->input * work->input;
    work->on_helper = BindHelper::on_helper;
}

bool WaitUntilSleeping(const BindHelper& helper) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (!helper.Sleeping()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

TEST(BindHelper, DisabledStartsNoThreadAndJoinsNothing) {
    BindHelper helper{false};
    EXPECT_FALSE(helper.Running());
    EXPECT_FALSE(helper.Posted());
    helper.Join(); // nothing posted: returns at once
    EXPECT_EQ(helper.tasks_run.load(), 0u);
}

TEST(BindHelper, ForkAndJoinHandDataBothWays) {
    BindHelper helper{true};
    ASSERT_TRUE(helper.Running());
    EXPECT_FALSE(BindHelper::on_helper);
    Work work;
    constexpr u64 kTasks = 2000;
    for (u64 i = 1; i <= kTasks; ++i) {
        work.input = i;
        helper.Post(&Square, &work);
        EXPECT_TRUE(helper.Posted());
        helper.Join();
        EXPECT_FALSE(helper.Posted());
        ASSERT_EQ(work.output, i * i) << "task " << i;
        ASSERT_TRUE(work.on_helper);
        work.on_helper = false;
        // Now and then the helper runs out of spinning and sleeps: the next post wakes it.
        if (i % 500 == 0) {
            ASSERT_TRUE(WaitUntilSleeping(helper));
        }
    }
    EXPECT_EQ(helper.tasks_run.load(), kTasks);
    EXPECT_FALSE(BindHelper::on_helper);
}

TEST(BindHelper, DestroyingASleepingHelperRunsNoTask) {
    Work work;
    {
        BindHelper helper{true};
        work.input = 7;
        helper.Post(&Square, &work);
        helper.Join();
        ASSERT_TRUE(WaitUntilSleeping(helper));
        EXPECT_EQ(helper.tasks_run.load(), 1u);
        work.output = 0;
    } // wakes the helper, which leaves without running the task again
    EXPECT_EQ(work.output, 0u);
}

TEST(BindHelper, DestroyingWithAPostedTaskWaitsForIt) {
    Work work;
    work.input = 9;
    {
        BindHelper helper{true};
        helper.Post(&Square, &work);
    }
    EXPECT_EQ(work.output, 81u);
}

} // namespace
