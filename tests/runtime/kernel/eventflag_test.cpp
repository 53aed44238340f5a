/*
 * Tests the kernel event flag calls: creation argument checks, the error code for each handle
 * state, AND/OR matching with clear-on-match modes, queue order when bits are set, single-waiter
 * refusal, timeouts that write back the remaining time, and cancel or delete waking blocked
 * waiters. Blocking waits run on std::threads; the helper queued polls waiters_for_test until the
 * expected number are blocked, so a set, cancel or delete never runs before its waiters are
 * queued. A stress test mixes all the calls, and the last test checks the resolver and the report
 * line.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kernel/eventflag.h"
#include "runtime/kernel/kernel_common.h"
#include "test_util.h"

using namespace runtime::eventflag;
using namespace runtime::kernel;
using kv8test::eventually;

namespace {

// Creates a flag with the given starting bits; multi-waiter unless an attribute is passed.
Handle make(u64 bits, u32 attr = kAttrMulti) {
    Handle h = 0;
    EXPECT_EQ(evf_create(&h, "flag", attr, bits, nullptr), kOk);
    return h;
}

// Waits until n threads are queued on the flag.
void queued(Handle h, std::size_t n) {
    // Thread start is asynchronous, so the test waits for the waiter count instead of sleeping a
    // fixed time.
    ASSERT_TRUE(eventually([&] { return waiters_for_test(h) == n; }));
}

TEST(KernelEventFlag, CreateArgumentTable) {
    Handle h = 0;
    // 0x30 sets both the single and the several bit; 0x40 and 0x04 are bits create does not
    // accept.
    EXPECT_EQ(evf_create(&h, "f", 0x30, 0, nullptr), kEINVAL); // single and several
    EXPECT_EQ(evf_create(nullptr, "f", 0, 0, nullptr), kEINVAL);
    EXPECT_EQ(evf_create(&h, nullptr, 0, 0, nullptr), kEINVAL);
    EXPECT_EQ(evf_create(&h, "f", 0x40, 0, nullptr), kEINVAL);
    EXPECT_EQ(evf_create(&h, "f", 0x04, 0, nullptr), kEINVAL);
    int options = 0;
    // 0x33 - 0x10 is 0x23. Long names and a non-null options pointer are accepted as well.
    for (u32 attr : {0x00u, 0x01u, 0x02u, 0x03u, 0x10u, 0x20u, 0x33u - 0x10u}) {
        h = 0;
        EXPECT_EQ(evf_create(&h, "a name longer than thirty-one characters", attr, 0, &options),
                  kOk)
            << attr;
        EXPECT_NE(h, 0u);
        EXPECT_EQ(evf_delete(h), kOk);
    }
}

TEST(KernelEventFlag, CodesPerHandleState) {
    const Handle live = make(0x1);
    const Handle gone = make(0x1);
    ASSERT_EQ(evf_delete(gone), kOk);
    u64 bits = 0;
    s32 n = 0;
    // A deleted handle, zero and a handle never created all give ESRCH from every call.
    for (Handle h : {gone, Handle{0}, Handle{0x1234}}) {
        EXPECT_EQ(evf_set(h, 1), kESRCH);
        EXPECT_EQ(evf_clear(h, 0), kESRCH);
        EXPECT_EQ(evf_wait(h, 1, kWaitAnd, &bits, nullptr), kESRCH);
        EXPECT_EQ(evf_poll(h, 1, kWaitAnd, &bits), kESRCH);
        EXPECT_EQ(evf_cancel(h, 0, &n), kESRCH);
        EXPECT_EQ(evf_delete(h), kESRCH);
    }
    // Mode and pattern checks come before the handle check.
    struct {
        u64 pattern;
        u32 mode;
    } bad[] = {{0, kWaitAnd},
               {1, 0},
               {1, 3},
               {1, kWaitAnd | 0x4},
               {1, kWaitOr | kWaitClearAll | kWaitClearPattern},
               {1, kWaitAnd | 0x100}};
    // A zero pattern, a mode with neither or an unknown bit, and both clear modes together are all
    // rejected with EINVAL, even on a deleted handle.
    for (auto& b : bad) {
        EXPECT_EQ(evf_poll(live, b.pattern, b.mode, &bits), kEINVAL) << b.mode;
        EXPECT_EQ(evf_poll(gone, b.pattern, b.mode, &bits), kEINVAL) << b.mode;
    }
    bits = 0;
    EXPECT_EQ(evf_poll(live, 0x2, kWaitAnd, &bits), kEBUSY);
    EXPECT_EQ(bits, 0x1u); // a failed poll still reports the bits
    EXPECT_EQ(evf_delete(live), kOk);
}

// Fields: starting bits, poll pattern and mode, expected code, bits reported by the poll, and the
// flag's bits afterwards.
struct ModeCase {
    u64 init, pattern;
    u32 mode;
    u32 expect;
    u64 bits_out, after;
};

TEST(KernelEventFlag, AndOrAndClearModes) {
    // First row: 0x5 OR 0x4 matches, the poll reports 0x5 before clearing, and clearing the
    // pattern leaves 0x5 & ~0x4 = 0x1. The last row shows OR needs only one shared bit, even the
    // top one.
    const ModeCase cases[] = {
        {0x5, 0x4, kWaitOr | kWaitClearPattern, kOk, 0x5, 0x1},
        {0x5, 0x6, kWaitOr, kOk, 0x5, 0x5},
        {0x5, 0x6, kWaitAnd, kEBUSY, 0x5, 0x5},
        {0x7, 0x6, kWaitAnd | kWaitClearAll, kOk, 0x7, 0x0},
        {0x7, 0x6, kWaitAnd | kWaitClearPattern, kOk, 0x7, 0x1},
        {0x0, 0x1, kWaitOr, kEBUSY, 0x0, 0x0},
        {~0ull, ~0ull, kWaitAnd | kWaitClearPattern, kOk, ~0ull, 0},
        {0x8000000000000000ull, 0x8000000000000001ull, kWaitOr, kOk, 0x8000000000000000ull,
         0x8000000000000000ull},
    };
    for (const ModeCase& c : cases) {
        const Handle h = make(c.init);
        u64 bits = 0xDEAD;
        EXPECT_EQ(evf_poll(h, c.pattern, c.mode, &bits), c.expect) << std::hex << c.pattern;
        EXPECT_EQ(bits, c.bits_out);
        u64 now = 0;
        // An OR poll with every bit reads the current bits; when the flag is 0 it fails with EBUSY
        // but still writes 0 to now.
        evf_poll(h, ~0ull, kWaitOr, &now);
        EXPECT_EQ(now, c.after) << std::hex << c.init << " " << c.pattern << " " << c.mode;
        evf_delete(h);
    }
}

TEST(KernelEventFlag, ClearKeepsMaskedBits) {
    const Handle h = make(0xFF);
    // Clear keeps only the bits given: 0xFF & 0xF0 = 0xF0.
    ASSERT_EQ(evf_clear(h, 0xF0), kOk);
    u64 bits = 0;
    EXPECT_EQ(evf_poll(h, 0xFF, kWaitOr, &bits), kOk);
    EXPECT_EQ(bits, 0xF0u);
    evf_delete(h);
}

TEST(KernelEventFlag, SetWakesInQueueOrderApplyingClears) {
    const Handle h = make(0);
    u32 r1 = 1, r2 = 1;
    u64 b1 = 0, b2 = 0;
    std::thread first([&] { r1 = evf_wait(h, 0x1, kWaitAnd | kWaitClearAll, &b1, nullptr); });
    queued(h, 1);
    std::thread second([&] { r2 = evf_wait(h, 0x1, kWaitAnd, &b2, nullptr); });
    queued(h, 2);
    ASSERT_EQ(evf_set(h, 0x3), kOk); // the first is served and clears all: the second stays
    first.join();
    EXPECT_EQ(r1, kOk);
    // The waiter gets the bits as they were when it matched, before its clear-all ran.
    EXPECT_EQ(b1, 0x3u);
    queued(h, 1);
    EXPECT_EQ(r2, 1u); // still waiting
    ASSERT_EQ(evf_set(h, 0x1), kOk);
    second.join();
    EXPECT_EQ(r2, kOk);
    EXPECT_EQ(b2, 0x1u);
    evf_delete(h);
}

TEST(KernelEventFlag, SkipsUnsatisfiedWaiters) {
    const Handle h = make(0);
    u32 r1 = 1, r2 = 1;
    std::thread first([&] { r1 = evf_wait(h, 0x6, kWaitAnd, nullptr, nullptr); });
    queued(h, 1);
    std::thread second(
        [&] { r2 = evf_wait(h, 0x2, kWaitOr | kWaitClearPattern, nullptr, nullptr); });
    queued(h, 2);
    // 0x2 cannot satisfy the first waiter's AND 0x6, so it is passed over and the second is served
    // and clears 0x2; setting 0x6 afterwards satisfies the first.
    ASSERT_EQ(evf_set(h, 0x2), kOk);
    second.join();
    EXPECT_EQ(r2, kOk);
    ASSERT_EQ(evf_set(h, 0x6), kOk);
    first.join();
    EXPECT_EQ(r1, kOk);
    evf_delete(h);
}

TEST(KernelEventFlag, SingleWaiterRefusesSecond) {
    // Attribute 0 is expected to behave like kAttrSingle.
    for (u32 attr : {kAttrSingle, 0u}) {
        const Handle h = make(0, attr);
        u32 r1 = 1;
        std::thread first([&] { r1 = evf_wait(h, 0x1, kWaitAnd, nullptr, nullptr); });
        queued(h, 1);
        u32 timeout = 1000;
        // The refusal comes at once; the timeout only bounds the call if the refusal did not
        // happen.
        EXPECT_EQ(evf_wait(h, 0x1, kWaitAnd, nullptr, &timeout), kEPERM);
        EXPECT_EQ(evf_poll(h, 0x1, kWaitAnd, nullptr), kEBUSY); // a poll is never refused
        evf_set(h, 1);
        first.join();
        EXPECT_EQ(r1, kOk);
        evf_delete(h);
    }
}

TEST(KernelEventFlag, TimeoutWriteBack) {
    const Handle h = make(0x10);
    u64 bits = 0;
    u32 timeout = 0;
    // A zero timeout fails at once when the bits do not match, and still reports the bits.
    EXPECT_EQ(evf_wait(h, 0x1, kWaitAnd, &bits, &timeout), kETIMEDOUT);
    EXPECT_EQ(bits, 0x10u);
    timeout = 2000;
    const auto start = std::chrono::steady_clock::now();
    // Timeouts are in microseconds: 2000 gives at least 2 ms of waiting, and the remaining time is
    // written back as 0.
    EXPECT_EQ(evf_wait(h, 0x1, kWaitAnd, &bits, &timeout), kETIMEDOUT);
    EXPECT_GE(kv8test::ms_since(start), 2.0);
    EXPECT_EQ(timeout, 0u);
    EXPECT_EQ(bits, 0x10u);
    timeout = 5'000'000;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        evf_set(h, 0x1);
    });
    EXPECT_EQ(evf_wait(h, 0x1, kWaitAnd, &bits, &timeout), kOk);
    t.join();
    EXPECT_EQ(bits, 0x11u);
    // About 20 ms passes before the set, so less than 4 985 000 µs must remain; the lower bound
    // leaves room for a slow machine.
    EXPECT_LT(timeout, 5'000'000u - 15'000u);
    EXPECT_GT(timeout, 3'000'000u);
    evf_delete(h);
}

TEST(KernelEventFlag, CancelWakesAllWithSetBits) {
    const Handle h = make(0x1);
    std::vector<std::thread> threads;
    std::atomic<int> cancelled{0};
    std::atomic<int> right_bits{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            u64 bits = 0;
            if (evf_wait(h, 0x2, kWaitAnd, &bits, nullptr) == kECANCELED) {
                ++cancelled;
            }
            if (bits == 0x8) {
                ++right_bits;
            }
        });
    }
    queued(h, 3);
    s32 woken = -1;
    // Cancel replaces the flag's bits with 0x8 and wakes every waiter; woken reports how many.
    ASSERT_EQ(evf_cancel(h, 0x8, &woken), kOk);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_EQ(right_bits.load(), 3);
    u64 bits = 0;
    // The 0x1 set at creation is gone, so the bits are exactly 0x8.
    EXPECT_EQ(evf_poll(h, 0x8, kWaitAnd, &bits), kOk);
    EXPECT_EQ(bits, 0x8u);
    evf_delete(h);
}

TEST(KernelEventFlag, DeleteWhileWaitingWakesWithEacces) {
    const Handle h = make(0x4);
    std::vector<std::thread> threads;
    std::atomic<int> denied{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            u64 bits = 0;
            u32 timeout = 10'000'000;
            // Odd-numbered threads wait with a timeout and even ones without; both kinds must get
            // EACCES and the bits at the time of delete.
            if (evf_wait(h, 0x1, kWaitOr, &bits, (i & 1) ? &timeout : nullptr) == kEACCES &&
                bits == 0x4) {
                ++denied;
            }
        });
    }
    queued(h, 4);
    ASSERT_EQ(evf_delete(h), kOk);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(denied.load(), 4);
    // Once deleted, the handle is unknown to later calls.
    EXPECT_EQ(evf_wait(h, 1, kWaitOr, nullptr, nullptr), kESRCH);
}

TEST(KernelEventFlag, StressSetWaitDelete) {
    // Each round, five waiters race one thread that sets, cancels, clears and finally deletes; any
    // return code other than the five listed counts as a failure.
    for (int round = 0; round < 30; ++round) {
        const Handle h = make(0);
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int i = 0; i < 5; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < 30; ++k) {
                    u32 timeout = 300;
                    // Odd threads use AND, even threads OR, and thread 2 also clears all on a
                    // match; thread 0 waits with no timeout and so depends on sets, cancels or the
                    // delete to return.
                    const u32 mode = (i & 1 ? kWaitAnd : kWaitOr) | (i == 2 ? kWaitClearAll : 0);
                    const u32 r =
                        evf_wait(h, 1ull << (i % 3), mode, nullptr, i ? &timeout : nullptr);
                    if (r != kOk && r != kETIMEDOUT && r != kECANCELED && r != kEACCES &&
                        r != kESRCH) {
                        ++bad;
                    }
                    // After the delete the handle is gone, so the waiter stops instead of looping
                    // on it.
                    if (r == kEACCES || r == kESRCH) {
                        return;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            for (int k = 0; k < 60; ++k) {
                evf_set(h, 1ull << (k % 3));
                if (k % 20 == 19) {
                    // A cancel every 20 sets wakes any waiters with ECANCELED.
                    evf_cancel(h, 0, nullptr);
                }
                if (k % 7 == 0) {
                    // Clearing with mask 0 drops every bit.
                    evf_clear(h, 0);
                }
                std::this_thread::yield();
            }
            evf_delete(h);
        });
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(bad.load(), 0);
    }
}

TEST(KernelEventFlag, ResolverAndReport) {
    // Each name with its suffix resolves to the matching evf_ function.
    EXPECT_EQ(runtime_eventflag_resolve("BpFoboUJoZU#p#J"), reinterpret_cast<void*>(&evf_create));
    EXPECT_EQ(runtime_eventflag_resolve("8mql9OcQnd4#p#J"), reinterpret_cast<void*>(&evf_delete));
    EXPECT_EQ(runtime_eventflag_resolve("IOnSvHzqu6A#p#J"), reinterpret_cast<void*>(&evf_set));
    EXPECT_EQ(runtime_eventflag_resolve("7uhBFWRAS60#p#J"), reinterpret_cast<void*>(&evf_clear));
    EXPECT_EQ(runtime_eventflag_resolve("JTvBflhYazQ#p#J"), reinterpret_cast<void*>(&evf_wait));
    EXPECT_EQ(runtime_eventflag_resolve("9lvj5DjHZiA#p#J"), reinterpret_cast<void*>(&evf_poll));
    EXPECT_EQ(runtime_eventflag_resolve("PZku4ZrXJqg#p#J"), reinterpret_cast<void*>(&evf_cancel));
    // The same name without its suffix does not resolve.
    EXPECT_EQ(runtime_eventflag_resolve("PZku4ZrXJqg"), nullptr);
    testing::internal::CaptureStdout();
    runtime_eventflag_report();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 checks that the report begins with this prefix.
    EXPECT_EQ(out.rfind("Runtime: event flags created=", 0), 0u) << out;
    EXPECT_NE(out.find(", blocking waits="), std::string::npos);
}

} // namespace
