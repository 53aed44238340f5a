// NP common: id comparisons, validity and platform tags, the version text, the clock,
// the mutex, condition and thread wrappers with their result mapping, the callout
// timers (on a replaced glue clock) and the registration.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/np/np_common.h"
#include "gpu/shim/vtnet/vtnet_glue.h"
#include "tests/gpu/quillon/core/libraries/np/np_nid_util.h"

using namespace Libraries::Np;
using namespace Libraries::Np::NpCommon;

namespace {

/// Polls a condition every millisecond for at most ten seconds.
bool WaitUntil(const std::function<bool()>& condition) {
    // The deadline is fixed once before the loop, and the condition is tested before each sleep,
    // so a condition that already holds returns true without waiting.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Builds a zero-filled id and copies at most 16 characters of the name into handle.data without
// adding a terminator. It then writes each (offset, value) pair as a raw byte counted from the
// start of the whole OrbisNpId, so offset 20 lies past the handle. Offsets must stay below
// sizeof(OrbisNpId).
OrbisNpId Id(const char* online, std::initializer_list<std::pair<int, u8>> bytes = {}) {
    OrbisNpId id{};
    std::memcpy(id.handle.data, online, std::min<std::size_t>(std::strlen(online), 16));
    for (auto [at, value] : bytes) {
        reinterpret_cast<u8*>(&id)[at] = value;
    }
    return id;
}

// Each case is checked in both argument orders, the second expecting the negated order, and
// sceNpCmpNpId must report equality exactly when the order is 0. The cases show that handle bytes
// after a shared NUL and bytes 16 to 19 are ignored. Bytes 20 and 35 and the characters all count,
// compared as unsigned values, so 0x80 sorts after 'a'.
TEST(NpCommonIds, CompareTable) {
    struct Case {
        const char* what;
        OrbisNpId a, b;
        s32 order;
    };
    const Case cases[] = {
        {"equal", Id("alice"), Id("alice"), 0},
        {"after a shared NUL", Id("bob", {{4, 'x'}}), Id("bob", {{4, 'y'}}), 0},
        {"bytes 16-19 ignored", Id("bob", {{16, 1}, {19, 7}}), Id("bob"), 0},
        {"case matters", Id("abc"), Id("ABC"), 1},
        {"first character", Id("a"), Id("b"), -1},
        {"byte 20", Id("carol", {{20, 0x01}}), Id("carol", {{20, 0xFF}}), -1},
        {"byte 35", Id("carol", {{35, 9}}), Id("carol", {{35, 2}}), 1},
        {"unsigned bytes", Id("\x80"), Id("a"), 1},
        {"sixteen characters", Id("abcdefghijklmnop"), Id("abcdefghijklmnoq"), -1},
    };
    for (const auto& c : cases) {
        // Preset to 77, a value no case expects, so a call that left the output unwritten would
        // fail the check.
        u32 order = 77;
        EXPECT_EQ(sceNpCmpNpIdInOrder(&c.a, &c.b, &order), 0) << c.what;
        EXPECT_EQ(static_cast<s32>(order), c.order) << c.what;
        EXPECT_EQ(sceNpCmpNpIdInOrder(&c.b, &c.a, &order), 0) << c.what;
        EXPECT_EQ(static_cast<s32>(order), -c.order) << c.what;
        EXPECT_EQ(sceNpCmpNpId(&c.a, &c.b), c.order == 0 ? 0 : kErrIdNotEqual) << c.what;
    }
    // The online-id comparison looks at the characters only.
    const OrbisNpId x = Id("dave", {{20, 1}});
    // x and y differ only at byte 20, outside the handle, so the online-id comparison sees them as
    // equal; z differs from x only in the case of one letter.
    const OrbisNpId y = Id("dave", {{20, 2}});
    EXPECT_EQ(sceNpCmpOnlineId(&x.handle, &y.handle), 0);
    const OrbisNpId z = Id("davE");
    EXPECT_EQ(sceNpCmpOnlineId(&x.handle, &z.handle), kErrIdNotEqual);

    // Preset to 5 so the null-argument calls below can be shown to leave the output untouched.
    u32 order = 5;
    EXPECT_EQ(sceNpCmpNpId(nullptr, &x), kErrInvalidArgument);
    EXPECT_EQ(sceNpCmpNpId(&x, nullptr), kErrInvalidArgument);
    EXPECT_EQ(sceNpCmpNpIdInOrder(&x, &y, nullptr), kErrInvalidArgument);
    EXPECT_EQ(sceNpCmpNpIdInOrder(nullptr, &y, &order), kErrInvalidArgument);
    EXPECT_EQ(order, 5u);
    EXPECT_EQ(sceNpCmpOnlineId(&x.handle, nullptr), kErrInvalidArgument);
}

// By the table, three to sixteen letters, digits, '-' and '_' are valid, and a leading digit is
// allowed but a leading '-' or '_' is not. A space, a '.', a byte of 0x80 or above, or a nonzero
// term byte makes the id invalid. The result is 1 or 0, and null gives 0 rather than an error
// code.
TEST(NpCommonIds, ValidityTable) {
    struct Case {
        const char* text;
        char term;
        s32 valid;
    };
    const Case cases[] = {
        {"ab", 0, 0},
        {"abc", 0, 1},
        {"a-b_c", 0, 1},
        {"_abc", 0, 0},
        {"-abc", 0, 0},
        {"ab c", 0, 0},
        {"0ab", 0, 1},
        {"abcdefghijklmnop", 0, 1},
        {"abcdefghijklmnop", 'x', 0},
        {"abc", 1, 0},
        {"ab\xc3", 0, 0},
        {"ab.c", 0, 0},
    };
    for (const auto& c : cases) {
        OrbisNpOnlineId id{};
        // Only the text is copied and the zero-filled id supplies the rest, so the 16-character
        // case fills data entirely and term alone decides it.
        std::memcpy(id.data, c.text, std::strlen(c.text));
        id.term = c.term;
        EXPECT_EQ(sceNpIntIsValidOnlineId(&id), c.valid) << c.text;
    }
    EXPECT_EQ(sceNpIntIsValidOnlineId(nullptr), 0);
}

// The tag is written to bytes 4 to 7 of opt. A known tag must match in all four bytes, so 'ps4'
// followed by '!' is unknown just as 'ps5' is.
TEST(NpCommonIds, PlatformTags) {
    struct Case {
        const char tag[4];
        s32 type;
    };
    const Case cases[] = {
        {{0, 'x', 'y', 'z'}, 0},
        {{'p', 's', '3', 0}, 1},
        {{'p', 's', 'p', '2'}, 2},
        {{'p', 's', '4', 0}, 3},
        {{'p', 's', '5', 0}, kErrUnknownPlatform},
        {{'p', 's', '4', '!'}, kErrUnknownPlatform},
    };
    for (const auto& c : cases) {
        OrbisNpId id = Id("erin");
        std::memcpy(id.opt + 4, c.tag, 4);
        EXPECT_EQ(sceNpGetPlatformType(&id), c.type) << c.tag[2];
    }
    EXPECT_EQ(sceNpGetPlatformType(nullptr), kErrInvalidArgument);
}

// The buffer is filled with 'z' first so EXPECT_STREQ also proves a terminator is written. The
// return value 5 is the length of "11.00", and a null buffer gets the same value.
TEST(NpCommonIds, VersionText) {
    char text[8];
    std::memset(text, 'z', sizeof(text));
    EXPECT_EQ(sceNpGetSdkVersion(text), 5);
    EXPECT_STREQ(text, "11.00");
    EXPECT_EQ(sceNpGetSdkVersion(nullptr), 5); // nothing written through null
}

// The replaced glue clock of these tests, in microseconds.
std::atomic<s64> g_fake_us{1'000'000};
// Ignores the clock id and splits the stored microseconds into seconds and nanoseconds, adding 999
// ns below the microsecond. 12'345'678'901 becomes 12345 s and 678'901'999 ns, so a reader that
// rounded instead of truncating would be one microsecond off.
s32 FakeClock(u32, Libraries::Kernel::OrbisKernelTimespec* ts) {
    const s64 us = g_fake_us.load();
    ts->tv_sec = us / 1000000;
    ts->tv_nsec = (us % 1000000) * 1000 + 999;
    return 0;
}

// The value is stored before the hook is installed so the first read through the hook sees it; the
// destructor passes nullptr to remove the hook.
struct FakeClockScope {
    explicit FakeClockScope(s64 us) {
        g_fake_us = us;
        Libraries::Kernel::SetClockForTests(&FakeClock);
    }
    ~FakeClockScope() {
        Libraries::Kernel::SetClockForTests(nullptr);
    }
};

// A null output pointer still returns 0.
TEST(NpCommonSync, ClockMicroseconds) {
    FakeClockScope clock(12'345'678'901);
    s64 usec = 0;
    EXPECT_EQ(sceNpGetSystemClockUsec(&usec), 0);
    EXPECT_EQ(usec, 12'345'678'901);
    EXPECT_EQ(sceNpGetSystemClockUsec(nullptr), 0);
}

// A held mutex reports kErrBusy to try-locks from another thread, through both the ordinary and
// the lightweight call; each thread is joined before `other` is read.
TEST(NpCommonSync, TryLockFromAnotherThreadIsBusy) {
    void* mutex = nullptr;
    ASSERT_EQ(sceNpMutexInit(&mutex, "m", 0), 0);
    ASSERT_EQ(sceNpMutexLock(&mutex), 0);
    s32 other = 0;
    std::thread([&] { other = sceNpMutexTryLock(&mutex); }).join();
    EXPECT_EQ(other, kErrBusy);
    std::thread([&] { other = sceNpLwMutexTryLock(&mutex); }).join();
    EXPECT_EQ(other, kErrBusy);
    // Not recursive (flags without bit 0): a second hold is refused as a deadlock.
    EXPECT_EQ(sceNpMutexLock(&mutex), static_cast<s32>(0x8002000b));
    EXPECT_EQ(sceNpMutexUnlock(&mutex), 0);
    EXPECT_EQ(sceNpMutexDestroy(&mutex), 0);
    // Locking a destroyed mutex returns the same code as the null-argument thread calls further
    // down.
    EXPECT_EQ(sceNpMutexLock(&mutex), static_cast<s32>(0x80020016));

    // Flags 2 lack bit 0, so this lightweight mutex is not recursive. The ordinary try-lock
    // accepts its handle and, from the owning thread, reports kErrBusy rather than the code a
    // second Lock gives.
    void* flags2 = nullptr;
    ASSERT_EQ(sceNpLwMutexInit(&flags2, "m2", 2), 0);
    ASSERT_EQ(sceNpLwMutexLock(&flags2), 0);
    EXPECT_EQ(sceNpMutexTryLock(&flags2), kErrBusy);
    EXPECT_EQ(sceNpLwMutexUnlock(&flags2), 0);
    EXPECT_EQ(sceNpLwMutexDestroy(&flags2), 0);

    // Flags 1 make the mutex recursive, and a null name is accepted. The owner can try-lock it
    // again, and each hold needs its own unlock.
    void* recursive = nullptr;
    ASSERT_EQ(sceNpMutexInit(&recursive, nullptr, 1), 0);
    EXPECT_EQ(sceNpMutexLock(&recursive), 0);
    EXPECT_EQ(sceNpMutexTryLock(&recursive), 0);
    EXPECT_EQ(sceNpMutexUnlock(&recursive), 0);
    EXPECT_EQ(sceNpMutexUnlock(&recursive), 0);
    EXPECT_EQ(sceNpMutexDestroy(&recursive), 0);
}

// After the timed-out wait returns the mutex is held again, which the busy try-lock from another
// thread proves.
TEST(NpCommonSync, TimedWaitTimesOutWithTheMutexHeld) {
    void* mutex = nullptr;
    void* cond = nullptr;
    ASSERT_EQ(sceNpMutexInit(&mutex, "m", 0), 0);
    ASSERT_EQ(sceNpCondInit(&cond, "c", 0), 0);
    ASSERT_EQ(sceNpMutexLock(&mutex), 0);
    EXPECT_EQ(sceNpCondTimedwait(&cond, &mutex, 1000), kErrTimedOut);
    s32 other = 0;
    std::thread([&] { other = sceNpMutexTryLock(&mutex); }).join();
    EXPECT_EQ(other, kErrBusy);

    // No time-out (0): woken by a signal, never a time-out.
    std::atomic<bool> waiting{false};
    // The signaller waits for the flag, then blocks in Lock until Timedwait releases the mutex, so
    // the signal cannot arrive before the wait has begun and be lost.
    std::thread signaller([&] {
        WaitUntil([&] { return waiting.load(); });
        sceNpMutexLock(&mutex);
        sceNpCondSignal(&cond);
        sceNpMutexUnlock(&mutex);
    });
    waiting = true;
    EXPECT_EQ(sceNpCondTimedwait(&cond, &mutex, 0), 0);
    signaller.join();
    // The wait returned with the mutex held, so this unlock succeeds.
    EXPECT_EQ(sceNpMutexUnlock(&mutex), 0);
    EXPECT_EQ(sceNpCondDestroy(&cond), 0);
    // Signalling a destroyed condition returns the same code as locking a destroyed mutex.
    EXPECT_EQ(sceNpCondSignal(&cond), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceNpMutexDestroy(&mutex), 0);
}

// Returns its argument plus one so the join can show that the thread's return value comes back
// unchanged.
void* ThreadEntry(void* arg) {
    return static_cast<char*>(arg) + 1;
}

TEST(NpCommonSync, ThreadsRunAndJoin) {
    char data[2] = {};
    void* thread = nullptr;
    ASSERT_EQ(sceNpCreateThread(&thread, &ThreadEntry, data, 0, 0, 0, "np test"), 0);
    void* ret = nullptr;
    EXPECT_EQ(sceNpJoinThread(thread, &ret), 0);
    EXPECT_EQ(ret, data + 1);
    // With a priority and an affinity, and a null name.
    ASSERT_EQ(sceNpCreateThread(&thread, &ThreadEntry, data, 700, 0x10000, 0x3, nullptr), 0);
    // The join accepts a null result pointer.
    EXPECT_EQ(sceNpJoinThread(thread, nullptr), 0);
    // A null handle pointer, a null entry and a null thread to join all fail with 0x80020016.
    EXPECT_EQ(sceNpCreateThread(nullptr, &ThreadEntry, data, 0, 0, 0, "x"),
              static_cast<s32>(0x80020016));
    EXPECT_EQ(sceNpCreateThread(&thread, nullptr, data, 0, 0, 0, "x"),
              static_cast<s32>(0x80020016));
    EXPECT_EQ(sceNpJoinThread(nullptr, nullptr), static_cast<s32>(0x80020016));
}

// ---- Callouts -------------------------------------------------------------------------

std::mutex g_fired_mutex;
// Guarded by g_fired_mutex, because the callout worker appends while the test thread reads.
std::vector<u64> g_fired;

void Record(u64 arg) {
    std::lock_guard lock(g_fired_mutex);
    g_fired.push_back(arg);
}

// Returns a copy taken under the lock, so callers can inspect it while the worker keeps appending.
std::vector<u64> Fired() {
    std::lock_guard lock(g_fired_mutex);
    return g_fired;
}

std::size_t FiredCount() {
    return Fired().size();
}

// The callout calls take the handler as a u64, so the function pointer is passed as an integer; 0
// arms an entry with no handler.
u64 Handler(void (*fn)(u64)) {
    return reinterpret_cast<u64>(fn);
}

// Each test starts with an empty record, the glue clock at 5'000'000 us and an initialized
// context. TearDown terminates the context, which is harmless on one that is not running, as the
// never-started context in TerminationAbandonsPendingEntries shows.
class NpCallout : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(g_fired_mutex);
            g_fired.clear();
        }
        ASSERT_EQ(sceNpCalloutInitCtx(&ctx, "callout test", 0, 0, 0), 0);
    }
    void TearDown() override {
        sceNpCalloutTermCtx(&ctx);
    }
    bool WaitFired(std::size_t n) {
        return WaitUntil([&] { return FiredCount() >= n; });
    }

    // Built before SetUp runs, so the context starts under the fake clock, and destroyed only
    // after TearDown has terminated the context.
    FakeClockScope clock{5'000'000};
    OrbisNpCalloutContext ctx{};
};

// Both the zero and the negative delay fire without the clock moving.
TEST_F(NpCallout, ZeroAndNegativeDelaysRunAtOnce) {
    OrbisNpCalloutEntry a{}, b{};
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &a, 0, Handler(&Record), 1), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx64(&ctx, &b, -4'000'000, Handler(&Record), 2), 0);
    ASSERT_TRUE(WaitFired(2));
    // The expiry is now plus the delay, 5'000'000 - 4'000'000 = 1'000'000. It is clamped only at
    // zero and is not raised to the current time.
    EXPECT_EQ(b.expiry, 1'000'000);
    // A null handler is simply dropped at its expiry.
    OrbisNpCalloutEntry c{}, d{};
    // c carries no handler. Three records whose last is 4 show that c added none.
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &c, 0, 0, 3), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &d, 0, Handler(&Record), 4), 0);
    ASSERT_TRUE(WaitFired(3));
    EXPECT_EQ(Fired().back(), 4u);
}

// e1 and e2 expire at 5'001'000 and e3 at 5'000'500. The list is sorted by expiry, and an entry
// whose expiry equals one already listed goes before it, so e2 precedes e1.
TEST_F(NpCallout, EqualExpiriesRunLastArmedFirst) {
    OrbisNpCalloutEntry e1{}, e2{}, e3{}, late{};
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e1, 1000, Handler(&Record), 1), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e2, 1000, Handler(&Record), 2), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e3, 500, Handler(&Record), 3), 0);
    EXPECT_EQ(ctx.first, &e3);
    EXPECT_EQ(e3.next, &e2);
    EXPECT_EQ(e2.next, &e1);
    // Time passes; the next arming wakes the worker.
    g_fake_us += 2000;
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &late, 0, Handler(&Record), 4), 0);
    ASSERT_TRUE(WaitFired(4));
    EXPECT_EQ(Fired(), (std::vector<u64>{3, 2, 1, 4}));
}

TEST_F(NpCallout, ArmingAnArmedEntryChangesNothing) {
    OrbisNpCalloutEntry e{}, other{};
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 100, Handler(&Record), 1), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &other, 200, Handler(&Record), 2), 0);
    const s64 expiry = e.expiry;
    // Both arming calls on an armed entry return kErrCalloutArmed and keep its expiry and
    // argument.
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 0, 0, 9), kErrCalloutArmed);
    EXPECT_EQ(sceNpCalloutStartOnCtx64(&ctx, &e, 50, 0, 9), kErrCalloutArmed);
    EXPECT_EQ(e.expiry, expiry);
    EXPECT_EQ(e.arg, 1u);
    // 300 us makes e (5'000'100) and other (5'000'200) due. wake has no handler and a far expiry;
    // it is armed only so the worker reads the clock again.
    g_fake_us += 300;
    OrbisNpCalloutEntry wake{};
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &wake, 1'000'000, 0, 0), 0);
    ASSERT_TRUE(WaitFired(2));
    EXPECT_EQ(Fired(), (std::vector<u64>{1, 2}));

    // Disarming.
    u32 removed = 7;
    // removed reports 1 when the entry was armed and 0 when it was not, and a null removed pointer
    // is accepted.
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &wake, &removed), 0);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &wake, &removed), 0);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &wake, nullptr), 0);
}

// The handler receives only its u64 argument, so the context reaches Rearm through this global.
OrbisNpCalloutContext* g_rearm_ctx = nullptr;
OrbisNpCalloutEntry g_rearm_entry{};
std::atomic<s32> g_rearm_result{-1};

// Records, then re-arms the same entry with the next argument until 3 is reached, giving the
// records 1, 2, 3.
void Rearm(u64 arg) {
    Record(arg);
    if (arg < 3) {
        g_rearm_result = sceNpCalloutStartOnCtx(g_rearm_ctx, &g_rearm_entry, 0,
                                                reinterpret_cast<u64>(&Rearm), arg + 1);
    }
}

TEST_F(NpCallout, HandlerRearmsItsOwnEntry) {
    g_rearm_ctx = &ctx;
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &g_rearm_entry, 0, Handler(&Rearm), 1), 0);
    ASSERT_TRUE(WaitFired(3));
    // The last re-arm returned 0 and all three records arrived, so an entry counts as unarmed
    // while its own handler runs.
    EXPECT_EQ(g_rearm_result.load(), 0);
    EXPECT_EQ(Fired(), (std::vector<u64>{1, 2, 3}));
}

// e is still pending when the context ends. It never runs, even once the clock passes its expiry.
// Start and stop then fail with kErrCalloutNotRunning, and stop leaves removed at 9.
TEST_F(NpCallout, TerminationAbandonsPendingEntries) {
    OrbisNpCalloutEntry e{};
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 1'000'000, Handler(&Record), 1), 0);
    sceNpCalloutTermCtx(&ctx);
    EXPECT_EQ(ctx.initialized, 0);
    g_fake_us += 5'000'000;
    EXPECT_TRUE(Fired().empty());
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 0, Handler(&Record), 1), kErrCalloutNotRunning);
    u32 removed = 9;
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &e, &removed), kErrCalloutNotRunning);
    EXPECT_EQ(removed, 9u);
    // The record starts again with an empty list.
    ASSERT_EQ(sceNpCalloutInitCtx(&ctx, "again", 0, 0, 0), 0);
    EXPECT_EQ(ctx.first, nullptr);
    // Initializing a running context fails with kErrCalloutRunning.
    EXPECT_EQ(sceNpCalloutInitCtx(&ctx, "twice", 0, 0, 0), kErrCalloutRunning);
    // A zero-filled context counts as not running.
    OrbisNpCalloutContext never{};
    EXPECT_EQ(sceNpCalloutStartOnCtx(&never, &e, 0, 0, 0), kErrCalloutNotRunning);
    sceNpCalloutTermCtx(&never); // does nothing
}

// CalloutExpiry adds the delay to now and saturates. 100 + 50 = 150, a sum below zero becomes 0,
// and a sum past the s64 maximum becomes the maximum.
TEST_F(NpCallout, FarExpiriesAreClampedAndNeverBlockOthers) {
    EXPECT_EQ(CalloutExpiry(100, 50), 150);
    EXPECT_EQ(CalloutExpiry(100, -500), 0);
    EXPECT_EQ(CalloutExpiry(std::numeric_limits<s64>::max() - 5, 10),
              std::numeric_limits<s64>::max());
    EXPECT_EQ(CalloutExpiry(5, std::numeric_limits<s64>::min()), 0);

    // far gets the maximum expiry and stays at the end of the list.
    OrbisNpCalloutEntry far{}, beyond{}, soon{};
    EXPECT_EQ(
        sceNpCalloutStartOnCtx64(&ctx, &far, std::numeric_limits<s64>::max(), Handler(&Record), 9),
        0);
    EXPECT_EQ(far.expiry, std::numeric_limits<s64>::max());
    // More than 2^32 microseconds away: reached through waits of at most 2^32-1.
    const s64 distance = (s64{1} << 32) + 5000;
    EXPECT_EQ(sceNpCalloutStartOnCtx64(&ctx, &beyond, distance, Handler(&Record), 2), 0);
    // soon expires at 5'000'010, and beyond at 5'000'000 + 2^32 + 5000.
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &soon, 10, Handler(&Record), 1), 0);
    // At 5'000'020 only soon is due. wake, with the largest 32-bit delay and no handler, nudges
    // the worker.
    g_fake_us += 20;
    OrbisNpCalloutEntry wake{};
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &wake, 0xFFFFFFFFu, 0, 0), 0);
    ASSERT_TRUE(WaitFired(1));
    // Moving by distance puts the clock at 5'000'020 + 2^32 + 5000, past beyond's expiry. wake is
    // stopped and re-armed to nudge the worker again.
    g_fake_us += distance;
    u32 removed = 0;
    EXPECT_EQ(sceNpCalloutStopOnCtx(&ctx, &wake, &removed), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &wake, 0xFFFFFFFFu, 0, 0), 0);
    ASSERT_TRUE(WaitFired(2));
    EXPECT_EQ(Fired(), (std::vector<u64>{1, 2}));
    // Once both have fired, wake (now plus 0xFFFFFFFF) sits ahead of far (the maximum).
    EXPECT_EQ(ctx.first, &wake);
    EXPECT_EQ(wake.next, &far);
}

// Set after sceNpCalloutTermCtx returns inside the handler, so the test sees that a handler ending
// its own context does not hang.
std::atomic<bool> g_self_term_done{false};

void TerminateOwnContext(u64 arg) {
    sceNpCalloutTermCtx(reinterpret_cast<OrbisNpCalloutContext*>(arg));
    g_self_term_done = true;
}

TEST_F(NpCallout, TerminationFromItsOwnHandlerReturns) {
    OrbisNpCalloutEntry e{}, pending{};
    // pending is due at 6'000'000. The clock is moved past that after the termination, and it
    // still never runs.
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &pending, 1'000'000, Handler(&Record), 5), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 0, Handler(&TerminateOwnContext),
                                     reinterpret_cast<u64>(&ctx)),
              0);
    ASSERT_TRUE(WaitUntil([] { return g_self_term_done.load(); }));
    EXPECT_EQ(ctx.initialized, 0);
    g_fake_us += 2'000'000;
    EXPECT_TRUE(Fired().empty());
    // The record can be started again.
    ASSERT_EQ(sceNpCalloutInitCtx(&ctx, "after", 0, 0, 0), 0);
    EXPECT_EQ(sceNpCalloutStartOnCtx(&ctx, &e, 0, Handler(&Record), 6), 0);
    ASSERT_TRUE(WaitFired(1));
}

// ---- Registration ---------------------------------------------------------------------

TEST(NpCommonRegistration, FiftyFiveRowsWithTheGeneratorsNids) {
    // There are 28 names. Rows 0 to 26 are the first 27 in libSceNpCommonCompat and rows 27 to 54
    // are all 28 in libSceNpCommon, so sceNpGetSdkVersion appears only as row 54. Every row
    // belongs to the module libSceNpCommon.
    const std::vector<std::string> names = {"sceNpCmpNpId",
                                            "sceNpCmpNpIdInOrder",
                                            "sceNpCmpOnlineId",
                                            "sceNpCondDestroy",
                                            "sceNpCalloutInitCtx",
                                            "sceNpCalloutTermCtx",
                                            "sceNpLwMutexLock",
                                            "sceNpLwMutexInit",
                                            "sceNpLwMutexDestroy",
                                            "sceNpLwMutexUnlock",
                                            "sceNpMutexTryLock",
                                            "sceNpJoinThread",
                                            "sceNpCalloutStartOnCtx",
                                            "sceNpCreateThread",
                                            "sceNpIntIsValidOnlineId",
                                            "sceNpLwMutexTryLock",
                                            "sceNpCalloutStopOnCtx",
                                            "sceNpMutexDestroy",
                                            "sceNpCalloutStartOnCtx64",
                                            "sceNpMutexUnlock",
                                            "sceNpGetSystemClockUsec",
                                            "sceNpCondInit",
                                            "sceNpMutexLock",
                                            "sceNpGetPlatformType",
                                            "sceNpCondTimedwait",
                                            "sceNpMutexInit",
                                            "sceNpCondSignal",
                                            "sceNpGetSdkVersion"};
    // nptest::GeneratorNids gives one NID per name, which the size check confirms.
    const auto nids = nptest::GeneratorNids(names);
    ASSERT_EQ(nids.size(), names.size());
    Core::Loader::SymbolsResolver sym;
    RegisterLib(&sym);
    const auto rows = nptest::Registrations(sym);
    ASSERT_EQ(rows.size(), 55u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool compat = i < 27;
        const std::string& name = names[compat ? i : i - 27];
        EXPECT_EQ(rows[i].nid, nids.at(name)) << name;
        EXPECT_EQ(rows[i].library, compat ? "libSceNpCommonCompat" : "libSceNpCommon") << name;
        EXPECT_EQ(rows[i].module, "libSceNpCommon");
        if (!compat) {
            // Each common row 27 to 53 must share the address of compat row i - 27; row 30, for
            // sceNpCondDestroy, matches row 3. Row 54 has no compat twin, so here it is compared
            // with itself, and its address is checked after the loop.
            EXPECT_EQ(rows[i].address, i < 54 ? rows[i - 27].address : rows[i].address) << name;
        }
    }
    EXPECT_EQ(rows[54].address, reinterpret_cast<u64>(&sceNpGetSdkVersion));
    EXPECT_EQ(rows[0].address, reinterpret_cast<u64>(&sceNpCmpNpId));
}

} // namespace
