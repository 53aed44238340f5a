/*
 * Exercises the kernel event-queue layer through its public calls: creating and deleting queues by
 * handle, waits with time-outs, and several kinds of events. The event kinds covered are user
 * events, periodic timers, high-resolution timers, and video-out and graphics-core events, along
 * with the POSIX kqueue/kevent wrappers, the errno locator and export registration. A global
 * environment starts the kernel service before the first test and stops it after the last, so
 * every test relies on it running. Most tests create their own queue with make, poll with a zero
 * time-out to avoid blocking, and delete the queue at the end. Threaded tests use eventually to
 * wait for the expected waiter count before they trigger or delete.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "tests/runtime/kernel/test_util.h"

using namespace Libraries::Kernel;
using kv8test::eventually;
using kv8test::ms_since;
using Ev = OrbisKernelEvent;

namespace {

// The s32 codes the sce-level calls return; the POSIX wrappers report failure as -1 plus an errno
// word instead.
constexpr s32 kOk = 0;
constexpr s32 kENOENT = static_cast<s32>(0x80020002);
constexpr s32 kEBADF = static_cast<s32>(0x80020009);
constexpr s32 kEFAULT = static_cast<s32>(0x8002000E);
constexpr s32 kEINVAL = static_cast<s32>(0x80020016);
constexpr s32 kETIMEDOUT = static_cast<s32>(0x8002003C);
constexpr s32 kENAMETOOLONG = static_cast<s32>(0x8002003F);
constexpr s32 kECANCELED = static_cast<s32>(0x80020055);

// Registered as a global environment, so SetUp runs once before the first test and TearDown once
// after the last.
class ServiceEnvironment : public testing::Environment {
public:
    void SetUp() override {
        StartKernelService();
    }
    void TearDown() override {
        StopKernelService();
    }
};
// gtest takes ownership of the environment, and the call must run before RUN_ALL_TESTS; binding
// the result to a namespace-scope constant makes it run during static initialisation.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function returning a value; on
// failure h stays 0 and the caller carries on with that handle.
SceKernelEqueue make(const char* name = "q") {
    SceKernelEqueue h = 0;
    EXPECT_EQ(sceKernelCreateEqueue(&h, name), kOk);
    return h;
}

// Waits with a time-out (microseconds) and returns {result, count}.
std::pair<s32, int> wait(SceKernelEqueue h, Ev* out, int max, u32 timeout_us) {
    // Starts at -1 so a call that never writes the count can be told apart from one that reports
    // zero events.
    int count = -1;
    // timeout_us is a by-value parameter, so whatever the call does through this pointer stays
    // local to the helper.
    const s32 r = sceKernelWaitEqueue(h, out, max, &count, &timeout_us);
    return {r, count};
}

// Checks argument validation, the 32-character name limit, handle allocation order and double
// deletion.
TEST(KernelEqueue, CreateNameTable) {
    SceKernelEqueue h = 0;
    EXPECT_EQ(sceKernelCreateEqueue(nullptr, "q"), kEINVAL);
    EXPECT_EQ(sceKernelCreateEqueue(&h, nullptr), kEINVAL);
    const std::string n32(32, 'a'), n33(33, 'a');
    // The limit is 32 characters: 32 'a's are accepted and 33 are refused before any queue is
    // made.
    EXPECT_EQ(sceKernelCreateEqueue(&h, n33.c_str()), kENAMETOOLONG);
    ASSERT_EQ(sceKernelCreateEqueue(&h, n32.c_str()), kOk);
    ASSERT_NE(GetEqueue(h), nullptr);
    EXPECT_EQ(GetEqueue(h)->Name(), n32);
    SceKernelEqueue h2 = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&h2, ""), kOk);
    // Handles come from one increasing counter, so the next create yields h + 1 as long as nothing
    // else creates a queue in between.
    EXPECT_EQ(h2, h + 1);
    EXPECT_EQ(sceKernelDeleteEqueue(h), kOk);
    EXPECT_EQ(sceKernelDeleteEqueue(h), kEBADF);
    EXPECT_EQ(sceKernelDeleteEqueue(h2), kOk);
}

// The threadsafe style re-executes the test binary for just this test, so these are the first
// handles of that process: the equeue gets 262144 and posix_kqueue draws 262145 from the same
// counter, naming its queue "kqueue" plus that number.
TEST(KernelEqueueDeath, FirstHandlesOfARun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit skips destructors and the environment's TearDown, so the exit code reflects only
    // the checks.
    EXPECT_EXIT(
        {
            SceKernelEqueue h = 0;
            const bool first = sceKernelCreateEqueue(&h, "first") == kOk && h == 262144;
            const int k = posix_kqueue(); // shares the counter
            const bool named = GetEqueue(k) && GetEqueue(k)->Name() == "kqueue262145";
            const bool deletable = sceKernelDeleteEqueue(k) == kOk;
            std::_Exit(first && k == 262145 && named && deletable ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Every entry point given a handle that was never created must return kEBADF rather than crash.
TEST(KernelEqueue, CodesForUnknownHandle) {
    const SceKernelEqueue bad = 0x7FFFFFF0;
    Ev ev[2];
    int count = 5;
    OrbisKernelTimespec ts{1, 0};
    EXPECT_EQ(sceKernelDeleteEqueue(bad), kEBADF);
    EXPECT_EQ(sceKernelWaitEqueue(bad, ev, 2, &count, nullptr), kEBADF);
    EXPECT_EQ(sceKernelAddUserEvent(bad, 1), kEBADF);
    EXPECT_EQ(sceKernelAddUserEventEdge(bad, 1), kEBADF);
    EXPECT_EQ(sceKernelAddTimerEvent(bad, 1, 1000, nullptr), kEBADF);
    EXPECT_EQ(sceKernelAddHRTimerEvent(bad, 1, &ts, nullptr), kEBADF);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(bad, 1), kEBADF);
    EXPECT_EQ(sceKernelDeleteTimerEvent(bad, 1), kEBADF);
    EXPECT_EQ(sceKernelTriggerUserEvent(bad, 1, nullptr), kEBADF);
    EXPECT_EQ(sceKernelDeleteUserEvent(bad, 1), kEBADF);
    *EqueueErrno() = 0;
    // The errno word is cleared first so a value left by an earlier call cannot make this check
    // pass.
    EXPECT_EQ(posix_kevent(0x7FFFFFF0, nullptr, 0, ev, 1, nullptr), -1);
    EXPECT_EQ(*EqueueErrno(), 9);
}

TEST(KernelEqueue, WaitArgumentChecks) {
    const SceKernelEqueue h = make();
    Ev ev[1];
    int count = 7;
    // A null event array gives kEFAULT.
    EXPECT_EQ(sceKernelWaitEqueue(h, nullptr, 1, &count, nullptr), kEFAULT);
    // A max of 0 gives kEINVAL, and count is still written: 7 becomes 0.
    EXPECT_EQ(sceKernelWaitEqueue(h, ev, 0, &count, nullptr), kEINVAL);
    EXPECT_EQ(count, 0);
    // A zero time-out polls: the empty queue returns kETIMEDOUT at once with no events.
    auto [r, n] = wait(h, ev, 1, 0);
    EXPECT_EQ(r, kETIMEDOUT);
    EXPECT_EQ(n, 0);
    const auto start = std::chrono::steady_clock::now();
    // 20'000 microseconds is 20 ms, and the check requires that much real time, so an early return
    // would fail.
    std::tie(r, n) = wait(h, ev, 1, 20'000);
    EXPECT_EQ(r, kETIMEDOUT);
    EXPECT_EQ(n, 0);
    EXPECT_GE(ms_since(start), 20.0);
    sceKernelDeleteEqueue(h);
}

TEST(KernelEqueue, LevelAndEdgeUserEvents) {
    const SceKernelEqueue h = make();
    ASSERT_EQ(sceKernelAddUserEvent(h, 1), kOk);
    ASSERT_EQ(sceKernelAddUserEventEdge(h, 2), kOk);
    // Ident 3 was never added, so triggering it gives kENOENT.
    EXPECT_EQ(sceKernelTriggerUserEvent(h, 3, nullptr), kENOENT);
    // The pointer given to the trigger comes back as the event's udata, here 0x111.
    ASSERT_EQ(sceKernelTriggerUserEvent(h, 1, reinterpret_cast<void*>(0x111)), kOk);
    ASSERT_EQ(sceKernelTriggerUserEvent(h, 2, reinterpret_cast<void*>(0x222)), kOk);
    Ev ev[4] = {};
    // Both triggered events arrive in one poll, ident 1 before ident 2.
    auto [r, n] = wait(h, ev, 4, 0);
    ASSERT_EQ(r, kOk);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ev[0].ident, 1u);
    EXPECT_EQ(ev[0].filter, Ev::User);
    EXPECT_EQ(ev[0].udata, 0x111u);
    EXPECT_EQ(sceKernelGetEventUserData(&ev[0]), reinterpret_cast<void*>(0x111));
    EXPECT_EQ(ev[1].ident, 2u);
    EXPECT_EQ(ev[1].udata, 0x222u);
    EXPECT_EQ(sceKernelGetEventId(&ev[1]), 2u);
    // Matches ev[0].filter being Ev::User, so the accessor returns that same value, -11.
    EXPECT_EQ(sceKernelGetEventFilter(&ev[1]), -11);
    // The level event is reported again; the edge event only after a new trigger.
    for (int i = 0; i < 2; ++i) {
        std::tie(r, n) = wait(h, ev, 4, 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(ev[0].ident, 1u);
    }
    // Re-triggering the edge event makes the next poll return both events again.
    ASSERT_EQ(sceKernelTriggerUserEvent(h, 2, nullptr), kOk);
    std::tie(r, n) = wait(h, ev, 4, 0);
    EXPECT_EQ(n, 2);
    // max limits the number delivered; the rest stays for the next wait.
    ASSERT_EQ(sceKernelTriggerUserEvent(h, 2, nullptr), kOk);
    // With max 1 only ident 1 is returned; the pending edge event 2 is picked up by the poll after
    // the level event is deleted.
    std::tie(r, n) = wait(h, ev, 1, 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ev[0].ident, 1u);
    EXPECT_EQ(sceKernelDeleteUserEvent(h, 1), kOk);
    EXPECT_EQ(sceKernelDeleteUserEvent(h, 1), kENOENT);
    std::tie(r, n) = wait(h, ev, 4, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].ident, 2u);
    // Once deleted, the user event can no longer be triggered.
    EXPECT_EQ(sceKernelTriggerUserEvent(h, 1, nullptr), kENOENT);
    sceKernelDeleteEqueue(h);
}

TEST(KernelEqueue, TriggerWakesABlockedWaiter) {
    const SceKernelEqueue h = make();
    ASSERT_EQ(sceKernelAddUserEventEdge(h, 9), kOk);
    s32 r = 1;
    int n = -1;
    Ev ev[1] = {};
    // A null time-out makes the thread block until an event arrives.
    std::thread t([&] { r = sceKernelWaitEqueue(h, ev, 1, &n, nullptr); });
    // Waits until the thread is actually blocked in the queue, so the trigger exercises waking a
    // sleeper rather than a poll finding a ready event.
    ASSERT_TRUE(eventually([&] { return GetEqueue(h)->WaiterCount() == 1; }));
    ASSERT_EQ(sceKernelTriggerUserEvent(h, 9, reinterpret_cast<void*>(5)), kOk);
    t.join();
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ev[0].udata, 5u);
    sceKernelDeleteEqueue(h);
}

TEST(KernelEqueue, PeriodicTimerCountsExpiries) {
    const SceKernelEqueue h = make();
    // At most one expiry per 20 ms that passed (a loaded machine may sleep longer).
    const auto most_since = [](std::chrono::steady_clock::time_point start) {
        const auto passed = std::chrono::steady_clock::now() - start;
        return static_cast<std::uint64_t>(passed / std::chrono::milliseconds(20));
    };
    auto start = std::chrono::steady_clock::now();
    // Period of 20'000 microseconds = 20 ms, with udata 0x44.
    ASSERT_EQ(sceKernelAddTimerEvent(h, 4, 20'000, reinterpret_cast<void*>(0x44)), kOk);
    // Sleeping 90 ms passes expiries at 20, 40, 60 and 80 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(90)); // about 4 expiries
    Ev ev[2] = {};
    auto [r, n] = wait(h, ev, 2, 0);
    ASSERT_EQ(r, kOk);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].filter, Ev::Timer);
    EXPECT_EQ(ev[0].udata, 0x44u);
    // Expiries since the last delivery are summed into data; the lower bound of 2 allows for a
    // slow timer thread.
    EXPECT_GE(ev[0].data, 2u); // several expiries reported once
    EXPECT_LE(ev[0].data, most_since(start));
    // Delivered: counting starts again from the next expiry.
    start = std::chrono::steady_clock::now();
    // Blocks up to 1 s for the next expiry after delivery.
    std::tie(r, n) = wait(h, ev, 2, 1'000'000);
    ASSERT_EQ(r, kOk);
    EXPECT_GE(ev[0].data, 1u);
    // The +1 allows for an expiry that fell between the previous delivery and the new start time.
    EXPECT_LE(ev[0].data, most_since(start) + 1);
    EXPECT_EQ(sceKernelDeleteTimerEvent(h, 4), kOk);
    EXPECT_EQ(sceKernelDeleteTimerEvent(h, 4), kENOENT);
    // No more expiries once deleted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::tie(r, n) = wait(h, ev, 2, 0);
    EXPECT_EQ(n, 0);
    sceKernelDeleteEqueue(h);
}

TEST(KernelEqueue, SmallHighResolutionTimer) {
    const SceKernelEqueue h = make();
    // 1 ms is short enough that the queue reports it as a small timer.
    OrbisKernelTimespec one_ms{0, 1'000'000};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sceKernelAddHRTimerEvent(h, 7, &one_ms, reinterpret_cast<void*>(0x77)), kOk);
    EXPECT_TRUE(GetEqueue(h)->HasSmallTimers());
    Ev ev[2] = {};
    auto [r, n] = wait(h, ev, 2, 500'000);
    ASSERT_EQ(r, kOk);
    ASSERT_EQ(n, 1);
    // 0.9 ms rather than 1.0 leaves some slack for clock granularity.
    EXPECT_GE(ms_since(start), 0.9);
    EXPECT_EQ(ev[0].ident, 7u);
    EXPECT_EQ(ev[0].filter, Ev::HrTimer);
    EXPECT_EQ(ev[0].udata, 0x77u);
    // Delivered once only.
    std::tie(r, n) = wait(h, ev, 2, 0);
    EXPECT_EQ(n, 0);
    // An HR timer can be deleted before it fires.
    ASSERT_EQ(sceKernelAddHRTimerEvent(h, 8, &one_ms, nullptr), kOk);
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(h, 8), kOk);
    ASSERT_EQ(sceKernelAddHRTimerEvent(h, 9, &one_ms, nullptr), kOk);
    // Adding ident 9 does not bring back ident 8, so deleting 8 again gives kENOENT.
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(h, 8), kENOENT);
    // A null timespec is refused with kEINVAL even though ident 9 already exists.
    EXPECT_EQ(sceKernelAddHRTimerEvent(h, 9, nullptr, nullptr), kEINVAL);
    sceKernelDeleteEqueue(h);
}

TEST(KernelEqueue, OneShotHighResolutionTimer) {
    const SceKernelEqueue h = make();
    // 40'000'000 ns is 40 ms, above the small-timer size, so HasSmallTimers stays false.
    OrbisKernelTimespec t{0, 40'000'000};
    const auto start = std::chrono::steady_clock::now(); // the timer runs from its add
    ASSERT_EQ(sceKernelAddHRTimerEvent(h, 3, &t, reinterpret_cast<void*>(0x33)), kOk);
    EXPECT_FALSE(GetEqueue(h)->HasSmallTimers());
    EXPECT_TRUE(GetEqueue(h)->EventExists(3, Ev::HrTimer));
    Ev ev[2] = {};
    auto [r, n] = wait(h, ev, 2, 2'000'000);
    ASSERT_EQ(r, kOk);
    ASSERT_EQ(n, 1);
    // 35 ms instead of 40 leaves 5 ms of slack for timing.
    EXPECT_GE(ms_since(start), 35.0);
    EXPECT_EQ(ev[0].ident, 3u);
    // A one-shot timer reports exactly one expiry.
    EXPECT_EQ(ev[0].data, 1u);
    EXPECT_EQ(ev[0].udata, 0x33u);
    // One-shot: removed once delivered.
    EXPECT_FALSE(GetEqueue(h)->EventExists(3, Ev::HrTimer));
    EXPECT_EQ(sceKernelDeleteHRTimerEvent(h, 3), kENOENT);
    sceKernelDeleteEqueue(h);
}

TEST(KernelEqueue, VideoOutFlipCountAndArgument) {
    const SceKernelEqueue h = make();
    auto q = GetEqueue(h);
    // Video-out events are added on the queue object itself through AddEvent.
    EqueueEvent flip{};
    flip.event.ident = 6;
    flip.event.filter = Ev::VideoOut;
    flip.event.flags = Ev::Add;
    flip.event.udata = 0x66;
    ASSERT_TRUE(q->AddEvent(std::move(flip)));
    // Trigger data carries the ident in its low bits and an argument from bit 16 up: (5 << 16) | 6
    // is argument 5 for ident 6.
    ASSERT_TRUE(q->TriggerEvent(6, Ev::VideoOut, (5ull << 16) | 6));
    ASSERT_TRUE(q->TriggerEvent(6, Ev::VideoOut, (7ull << 16) | 6));
    Ev ev[2] = {};
    auto [r, n] = wait(h, ev, 2, 0);
    ASSERT_EQ(n, 1);
    // After two triggers, bits 12-15 hold the count 2 and bits 16 up hold the later argument, 7.
    EXPECT_EQ((ev[0].data >> 12) & 0xF, 2u);
    EXPECT_EQ(ev[0].data >> 16, 7u);
    EXPECT_EQ(ev[0].udata, 0x66u);
    // Cleared on delivery: the count starts again.
    ASSERT_TRUE(q->TriggerEvent(6, Ev::VideoOut, (9ull << 16) | 6));
    std::tie(r, n) = wait(h, ev, 2, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ((ev[0].data >> 12) & 0xF, 1u);
    EXPECT_EQ(ev[0].data >> 16, 9u);
    // The count stays at 15.
    for (int i = 0; i < 20; ++i) {
        q->TriggerEvent(6, Ev::VideoOut, (1ull << 16) | 6);
    }
    std::tie(r, n) = wait(h, ev, 2, 0);
    EXPECT_EQ((ev[0].data >> 12) & 0xF, 15u);
    // Data whose low byte is not the ident marks the event but leaves its data.
    ASSERT_TRUE(q->TriggerEvent(6, Ev::VideoOut, (3ull << 16) | 7));
    std::tie(r, n) = wait(h, ev, 2, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].data, 0u);
    // Ident 5 was never added, so the trigger returns false.
    EXPECT_FALSE(q->TriggerEvent(5, Ev::VideoOut, 5));
    EXPECT_TRUE(q->RemoveEvent(6, Ev::VideoOut));
    EXPECT_FALSE(q->RemoveEvent(6, Ev::VideoOut));
    sceKernelDeleteEqueue(h);
}

TEST(KernelEqueue, GraphicsCoreEventCarriesData) {
    const SceKernelEqueue h = make();
    auto q = GetEqueue(h);
    EqueueEvent eop{};
    eop.event.ident = 0x40;
    eop.event.filter = Ev::GraphicsCore;
    eop.event.flags = Ev::Add;
    ASSERT_TRUE(q->AddEvent(std::move(eop)));
    // The trigger value 0x40 is copied straight into data.
    ASSERT_TRUE(q->TriggerEvent(0x40, Ev::GraphicsCore, 0x40));
    Ev ev[1] = {};
    auto [r, n] = wait(h, ev, 1, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].data, 0x40u);
    EXPECT_EQ(sceKernelGetEventData(&ev[0]), 0x40u);
    // Clear is set on delivery even though the event was added with only Add.
    EXPECT_EQ(ev[0].flags & Ev::Clear, Ev::Clear);
    std::tie(r, n) = wait(h, ev, 1, 0); // clear: reported once
    EXPECT_EQ(n, 0);
    sceKernelDeleteEqueue(h);
}

// A queue deleted while threads wait on it: they wake with the cancelled code
// and the queue object outlives them; its timers never fire into it.
TEST(KernelEqueue, DeleteWhileWaiting) {
    const SceKernelEqueue h = make();
    ASSERT_EQ(sceKernelAddUserEvent(h, 1), kOk);
    // A 500 ms timer stays armed across the deletion below.
    ASSERT_EQ(sceKernelAddTimerEvent(h, 2, 500'000, nullptr), kOk);
    std::vector<std::thread> threads;
    std::atomic<int> cancelled{0};
    for (int i = 0; i < 3; ++i) {
        // Thread 0 waits with no time-out and the others with 5 s, so only the deletion ends them
        // promptly; each counts only a kECANCELED result with zero events.
        threads.emplace_back([&, i] {
            Ev ev[1];
            int n = -1;
            u32 timeout = 5'000'000;
            if (sceKernelWaitEqueue(h, ev, 1, &n, i ? &timeout : nullptr) == kECANCELED && n == 0) {
                ++cancelled;
            }
        });
    }
    // q is kept and used after the handle is deleted.
    auto q = GetEqueue(h);
    // All three must be blocked before the delete; a thread that started waiting afterwards would
    // get kEBADF and not be counted.
    ASSERT_TRUE(eventually([&] { return q->WaiterCount() == 3; }));
    ASSERT_EQ(sceKernelDeleteEqueue(h), kOk);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(cancelled.load(), 3);
    // The deleted handle no longer resolves.
    EXPECT_EQ(sceKernelAddUserEvent(h, 1), kEBADF);
    EXPECT_EQ(q->WaiterCount(), 0);
    EXPECT_FALSE(q->AddEvent(EqueueEvent{})); // a deleted queue takes nothing new
}

// Fifteen rounds race waits against triggers, timer churn and queue deletion; the only failure
// counted is a wait returning an unexpected code.
TEST(KernelEqueue, StressTimersTriggersAndDeletes) {
    for (int round = 0; round < 15; ++round) {
        const SceKernelEqueue h = make();
        ASSERT_EQ(sceKernelAddTimerEvent(h, 1, 1000, nullptr), kOk);
        ASSERT_EQ(sceKernelAddUserEventEdge(h, 2), kOk);
        OrbisKernelTimespec t{0, 2'000'000};
        ASSERT_EQ(sceKernelAddHRTimerEvent(h, 3, &t, nullptr), kOk);
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&, i] {
                Ev ev[4];
                for (int k = 0; k < 50; ++k) {
                    int n = 0;
                    u32 timeout = 2000;
                    // Thread 0 waits without a time-out and can only return once an event or the
                    // deletion wakes it; the others use 2 ms time-outs.
                    const s32 r = sceKernelWaitEqueue(h, ev, 4, &n, (i == 0) ? nullptr : &timeout);
                    // Either code means the queue is gone, depending on whether the wait began
                    // before or after the delete.
                    if (r == kEBADF || r == kECANCELED) {
                        return;
                    }
                    if (r != kOk && r != kETIMEDOUT) {
                        ++bad;
                    }
                }
            });
        }
        // Triggers the edge event 30 times about 300 microseconds apart, adds and removes timers
        // 10, 20 and 30, then deletes the queue; return codes are ignored because these calls race
        // the waiters.
        threads.emplace_back([&] {
            for (int k = 0; k < 30; ++k) {
                sceKernelTriggerUserEvent(h, 2, nullptr);
                if (k % 10 == 0) {
                    sceKernelAddTimerEvent(h, 10 + k, 1000, nullptr);
                    sceKernelDeleteTimerEvent(h, 10 + k);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            sceKernelDeleteEqueue(h);
        });
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(bad.load(), 0);
    }
}

TEST(KernelEqueue, PosixKevent) {
    // The returned int is an equeue handle that GetEqueue resolves.
    const int kq = posix_kqueue();
    ASSERT_NE(GetEqueue(kq), nullptr);
    Ev change{};
    change.ident = 12;
    change.filter = Ev::User;
    change.flags = Ev::Add | Ev::Clear;
    // A change list with no output array returns 0 events.
    EXPECT_EQ(posix_kevent(kq, &change, 1, nullptr, 0, nullptr), 0);
    Ev trigger{};
    trigger.ident = 12;
    trigger.filter = Ev::User;
    // The kUserTrigger fflag turns this change into a trigger, and its udata 0xAB becomes the
    // udata of the delivered event.
    trigger.fflags = Ev::kUserTrigger;
    trigger.udata = 0xAB;
    Ev out[2] = {};
    OrbisKernelTimespec zero{0, 0};
    EXPECT_EQ(posix_kevent(kq, &trigger, 1, out, 2, &zero), 1);
    EXPECT_EQ(out[0].ident, 12u);
    EXPECT_EQ(out[0].udata, 0xABu);
    // Unsupported filters are skipped.
    Ev odd{};
    odd.ident = 1;
    odd.filter = Ev::Read;
    odd.flags = Ev::Add;
    // The Read filter is skipped without an error, and the cleared user event 12 is not reported
    // again, so 0 is returned.
    EXPECT_EQ(posix_kevent(kq, &odd, 1, out, 2, &zero), 0);
    // Trigger of an absent event, delete of an absent event.
    trigger.ident = 99;
    *EqueueErrno() = 0;
    // Triggering an ident that was never added fails with -1 and errno word 2.
    EXPECT_EQ(posix_kevent(kq, &trigger, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(*EqueueErrno(), 2);
    Ev del{};
    del.ident = 12;
    del.filter = Ev::User;
    del.flags = Ev::Delete;
    // The first delete succeeds, and a second delete of the same ident fails the same way as the
    // absent trigger.
    EXPECT_EQ(posix_kevent(kq, &del, 1, nullptr, 0, nullptr), 0);
    *EqueueErrno() = 0;
    EXPECT_EQ(posix_kevent(kq, &del, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(*EqueueErrno(), 2);
    // A time-out in seconds and nanoseconds.
    OrbisKernelTimespec t{0, 20'000'000};
    const auto start = std::chrono::steady_clock::now();
    // With no changes, the wait runs the full 20'000'000 ns = 20 ms and returns 0.
    EXPECT_EQ(posix_kevent(kq, nullptr, 0, out, 2, &t), 0);
    EXPECT_GE(ms_since(start), 20.0);
    EXPECT_EQ(sceKernelDeleteEqueue(kq), kOk); // also deletes POSIX-made queues
}

int* custom_errno() {
    // thread_local gives each thread its own word, as errno does.
    static thread_local int word = 0;
    return &word;
}

TEST(KernelEqueue, ErrnoLocator) {
    // Redirects where the POSIX wrappers store their error code.
    SetErrnoLocator(&custom_errno);
    *custom_errno() = 0;
    EXPECT_EQ(posix_kevent(0x7FFFFFF1, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(*custom_errno(), 9);
    // Passing nullptr restores the default word, so later tests do not write into custom_errno.
    SetErrnoLocator(nullptr);
    EXPECT_NE(EqueueErrno(), custom_errno());
}

// Records each AddSymbol call as a row, in call order.
struct FakeResolver {
    struct Row {
        std::string nid, library, module;
        int type;
        void* address;
    };
    std::vector<Row> rows;
    void AddSymbol(const char* nid, const char* library, const char* module, int type,
                   void* address) {
        rows.push_back({nid, library, module, type, address});
    }
};

// Seventeen exports are registered: posix_kqueue first under libScePosix, and
// sceKernelGetEventData last. Every row has module libkernel and a non-null address.
TEST(KernelEqueue, RegistersExportsInOrder) {
    FakeResolver r;
    RegisterEventQueue(&r);
    ASSERT_EQ(r.rows.size(), 17u);
    EXPECT_EQ(r.rows[0].nid, "nh2IFMgKTv8");
    EXPECT_EQ(r.rows[0].library, "libScePosix");
    EXPECT_EQ(r.rows[0].address, reinterpret_cast<void*>(&posix_kqueue));
    EXPECT_EQ(r.rows[2].nid, "D0OdFMjp46I");
    EXPECT_EQ(r.rows[2].library, "libkernel");
    EXPECT_EQ(r.rows[16].nid, "kwGyyjohI50");
    EXPECT_EQ(r.rows[16].address, reinterpret_cast<void*>(&sceKernelGetEventData));
    for (const auto& row : r.rows) {
        EXPECT_EQ(row.module, "libkernel");
        EXPECT_NE(row.address, nullptr);
    }
}

TEST(KernelEqueueDeath, NullEventRecordAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A null event record ends the process with exit code 23 instead of being dereferenced.
    EXPECT_EXIT(sceKernelGetEventUserData(nullptr), testing::ExitedWithCode(23), "");
}

} // namespace
