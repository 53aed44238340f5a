// Clock ids, process time, sleeps, time zones, and the class layer's waits and names.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "common/thread.h"
#include "runtime/thread/thread.h"
#include "runtime/time/time.h"

using namespace runtime_time;

namespace {

std::int64_t host_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

std::int64_t guest_ns(const GuestTimespec& t) {
    return t.seconds * 1000000000ll + t.nanoseconds;
}

void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

} // namespace

// Walks ids from -2 to 25 and checks each through two entry points: the POSIX-style call, which
// returns -1 and sets errno, and the kernel-style call, which returns a status code. Valid ids are
// then compared with the matching host clock.
TEST(Clocks, ConsoleIdTable) {
    enum Kind { Invalid, Real, Cpu, Mono, Coarse, Thread };
    // Expected kind for each guest clock id from 0 to 19. Ids outside this table count as Invalid,
    // so -2, -1 and 20 through 25 must all fail.
    const Kind kinds[20] = {Real, Invalid, Cpu,  Invalid, Mono,   Mono, Invalid, Mono, Mono, Real,
                            Real, Mono,    Mono, Coarse,  Thread, Cpu,  Mono,    Mono, Mono, Mono};
    for (int id = -2; id <= 25; ++id) {
        const Kind kind = id >= 0 && id < 20 ? kinds[id] : Invalid;
        // Filled with -1 so that a call which reports success but never writes t fails the
        // nanosecond range checks.
        GuestTimespec t{-1, -1};
        *runtime_errno() = 0;
        const int r = posix_clock_gettime(id, &t);
        // Both calls write into the same t, and this one runs second, so the value checks below
        // see what the kernel-style call stored.
        const std::uint32_t k = kernel_clock_gettime(id, &t);
        if (kind == Invalid) {
            EXPECT_EQ(r, -1) << id;
            EXPECT_EQ(*runtime_errno(), 22) << id;
            EXPECT_EQ(k, 0x80020016u) << id;
            GuestTimespec res{};
            // An id that the clock calls reject must be rejected by getres too.
            EXPECT_EQ(posix_clock_getres(id, &res), -1) << id;
            continue;
        }
        EXPECT_EQ(r, 0) << id;
        EXPECT_EQ(k, 0u) << id;
        EXPECT_GE(t.nanoseconds, 0) << id;
        EXPECT_LT(t.nanoseconds, 1000000000) << id;
        GuestTimespec res{};
        EXPECT_EQ(posix_clock_getres(id, &res), 0) << id;
        // For a valid id, a null resolution pointer is accepted and still returns 0.
        EXPECT_EQ(posix_clock_getres(id, nullptr), 0) << id;
        switch (kind) {
        case Real:
            // The tolerance of 1e9 ns is one second of drift between the guest and host reads.
            EXPECT_NEAR(static_cast<double>(guest_ns(t)),
                        static_cast<double>(host_ns(CLOCK_REALTIME)), 1e9)
                << id;
            break;
        case Coarse:
            // The coarse id reports whole seconds only, so it is compared with std::time to within
            // 2 s.
            EXPECT_EQ(t.nanoseconds, 0) << id;
            EXPECT_NEAR(static_cast<double>(t.seconds), static_cast<double>(std::time(nullptr)), 2)
                << id;
            break;
        case Mono:
            EXPECT_NEAR(static_cast<double>(guest_ns(t)),
                        static_cast<double>(host_ns(CLOCK_MONOTONIC)), 1e9)
                << id;
            break;
        case Cpu:
        case Thread:
            // CPU clocks are far below the monotonic clock's boot-time origin in a short test.
            EXPECT_LT(guest_ns(t), 60ll * 1000000000ll) << id;
            break;
        default:
            break;
        }
    }
    *runtime_errno() = 0;
    // A null output pointer is rejected even for valid ids such as 0 and 4, with errno 22 and the
    // same status as an unknown id.
    EXPECT_EQ(posix_clock_gettime(0, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(kernel_clock_gettime(4, nullptr), 0x80020016u);
}

TEST(Clocks, ProcessTimeCounterRunsAtItsFrequency) {
    // The counter ticks at 1 GHz, so a 200 ms sleep must move it by at least 195000000. By the
    // bounds below, process_time counts microseconds and must move by at least 195000. The 1.5 s
    // ceilings allow for a slow host.
    EXPECT_EQ(process_time_frequency(), 1000000000u);
    const std::uint64_t c0 = process_time_counter();
    const std::uint64_t u0 = process_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t c1 = process_time_counter();
    const std::uint64_t u1 = process_time();
    EXPECT_GE(c1 - c0, 195000000u);
    EXPECT_LT(c1 - c0, 1500000000u);
    EXPECT_GE(u1 - u0, 195000u);
    EXPECT_LT(u1 - u0, 1500000u);
    // Compared in whole seconds because the two calls read the clock at different instants.
    EXPECT_EQ(runtime_process_time_us() / 1000000, process_time() / 1000000);
}

TEST(Clocks, TscFrequencyIsMeasuredOnce) {
    const std::uint64_t hz = tsc_frequency();
    // The frequency must fall between 100 MHz and 10 GHz.
    EXPECT_GT(hz, 100000000u);
    EXPECT_LT(hz, 10000000000u);
    // A second query must return the value already measured.
    EXPECT_EQ(runtime_tsc_frequency(), hz);
    const std::uint64_t first = read_tsc();
    const std::uint64_t second = read_tsc();
    // Two back-to-back reads must strictly increase.
    EXPECT_LT(first, second);
}

TEST(Sleeps, NanosleepLimits) {
    // Preset to nonzero so the test shows that a completed sleep zeroes the remaining time.
    GuestTimespec rem{5, 5};
    // 999999999 is the largest valid nanosecond field, so the call must block for at least that
    // long.
    GuestTimespec ok{0, 999999999};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(posix_nanosleep(&ok, &rem), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::nanoseconds(999999999));
    EXPECT_EQ(rem.seconds, 0);
    EXPECT_EQ(rem.nanoseconds, 0);
    struct Bad {
        GuestTimespec request;
    };
    // Each request is out of range: nanoseconds equal to one full second, negative seconds, or
    // negative nanoseconds.
    const Bad bad[] = {{{0, 1000000000}}, {{-1, 0}}, {{0, -1}}};
    for (const Bad& b : bad) {
        *runtime_errno() = 0;
        EXPECT_EQ(posix_nanosleep(&b.request, nullptr), -1);
        EXPECT_EQ(*runtime_errno(), 22);
        EXPECT_EQ(kernel_nanosleep(&b.request, nullptr), 0x80020016u);
    }
    // A null request fails in both entry points.
    EXPECT_EQ(posix_nanosleep(nullptr, nullptr), -1);
    EXPECT_EQ(kernel_nanosleep(nullptr, nullptr), 0x80020016u);
    GuestTimespec small{0, 2000000};
    // A valid 2 ms sleep with no remaining-time pointer succeeds.
    EXPECT_EQ(kernel_nanosleep(&small, nullptr), 0u);
}

TEST(Sleeps, MicroAndSecondSleeps) {
    // Zero-length sleeps return 0 at once.
    EXPECT_EQ(posix_sleep(0), 0u);
    EXPECT_EQ(kernel_sleep(0), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kernel_usleep(20000), 0);
    EXPECT_EQ(posix_usleep(10000), 0);
    // The 20 ms and 10 ms sleeps run back to back, so together they take at least 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

TEST(TimeZones, ZoneOneHourEastHoldsMinus60MinutesWest) {
    // POSIX TZ offsets are written west-positive, so "UTC-1" is one hour east and must give
    // minutes_west of -60.
    use_zone("UTC-1");
    // Preset to 123 so the test shows both fields are overwritten.
    GuestTimezone zone{123, 123};
    EXPECT_EQ(kernel_gettimezone(&zone), 0u);
    EXPECT_EQ(zone.minutes_west, -60);
    EXPECT_EQ(zone.dst_time, 0);
    EXPECT_EQ(kernel_gettimezone(nullptr), 0x80020016u);
    GuestTimeval tv{};
    GuestTimezone z2{};
    EXPECT_EQ(posix_gettimeofday(&tv, &z2), 0);
    EXPECT_EQ(z2.minutes_west, -60);
    EXPECT_NEAR(static_cast<double>(tv.seconds), static_cast<double>(std::time(nullptr)), 2);
    // Passing null for both the time and the zone still succeeds.
    EXPECT_EQ(posix_gettimeofday(nullptr, nullptr), 0);
    // The resolver test below maps a key to this function.
    EXPECT_EQ(guest_gettimeofday(&tv, &z2), 0);
    EXPECT_EQ(z2.minutes_west, -60);
    EXPECT_LT(tv.microseconds, 1000000);
    EXPECT_EQ(kernel_gettimeofday(nullptr), 0x80020016u);
    EXPECT_EQ(kernel_gettimeofday(&tv), 0u);
    std::int64_t now = 0;
    EXPECT_EQ(posix_time(&now), now);
    // The value stored through the pointer must match the host's current time to within 2 s.
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 2);

    // Zones west of UTC and half-hour zones round toward zero.
    use_zone("EST5");
    EXPECT_EQ(kernel_gettimezone(&zone), 0u);
    // "EST5" is five hours west, giving 300 minutes.
    EXPECT_EQ(zone.minutes_west, 300);
    use_zone("<+0530>-5:30");
    EXPECT_EQ(kernel_gettimezone(&zone), 0u);
    // "-5:30" is five and a half hours east, giving -330 minutes.
    EXPECT_EQ(zone.minutes_west, -330);
    // TZ is process-wide, so it is reset here for the tests that follow.
    use_zone("UTC");
}

TEST(TimeZones, Conversions) {
    // Standard time is one hour east. The summer rule runs from the last Sunday of March to the
    // last Sunday of October at 03:00, and adds one more hour.
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2024-07-01 12:00:00 UTC is summer time (+2 h).
    const std::int64_t summer = 1719835200;
    std::int64_t local = 0;
    GuestUtcToLocal rec{};
    // Preset to all ones so the test shows the call writes 0 here.
    std::uint64_t dst = ~0ull;
    EXPECT_EQ(convert_utc_to_local(summer, &local, &rec, &dst), 0);
    EXPECT_EQ(local, summer + 7200);
    EXPECT_EQ(rec.time, static_cast<std::uint64_t>(summer));
    // The record keeps the UTC input and the total offset of 7200 s, while its dst_time field is
    // 0.
    EXPECT_EQ(rec.offset, 7200u);
    EXPECT_EQ(rec.dst_time, 0u);
    EXPECT_EQ(dst, 0u);
    // Every output pointer may be null.
    EXPECT_EQ(convert_utc_to_local(summer, nullptr, nullptr, nullptr), 0);
    std::int64_t utc = 0;
    GuestTimezone zone{};
    std::int32_t dst32 = -1;
    // Local summer + 7200 must map back to summer, with the zone reported as 120 minutes east.
    EXPECT_EQ(convert_local_to_utc(summer + 7200, 99, &utc, &zone, &dst32), 0);
    EXPECT_EQ(dst32, 0);
    EXPECT_EQ(utc, summer);
    EXPECT_EQ(zone.minutes_west, -120);
    // Winter: +1 h.
    const std::int64_t winter = 1704110400; // 2024-01-01 12:00:00 UTC
    // In winter the offset is 3600 s, and the dst output may be null.
    EXPECT_EQ(convert_utc_to_local(winter, &local, &rec, nullptr), 0);
    EXPECT_EQ(local, winter + 3600);
    use_zone("UTC");
}

TEST(TimeResolver, AnswersOnlyGettimeofday) {
    // Only the full key with its suffix resolves; the bare prefix and a null key both give
    // nullptr.
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8#I#J"),
              reinterpret_cast<void*>(&guest_gettimeofday));
    EXPECT_EQ(runtime_time_resolve("n88vx3C5nW8"), nullptr);
    EXPECT_EQ(runtime_time_resolve(nullptr), nullptr);
}

TEST(AccurateSleep, CompletesAndReportsRemaining) {
    std::chrono::nanoseconds left{-1};
    const auto t0 = std::chrono::steady_clock::now();
    // A 15 ms sleep returns true, lasts at least 15 ms and reports 0 ns left.
    EXPECT_TRUE(Common::AccurateSleep(std::chrono::milliseconds(15), &left, false));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
    EXPECT_EQ(left.count(), 0);
    // A zero duration with a null remaining pointer still returns true.
    EXPECT_TRUE(Common::AccurateSleep(std::chrono::nanoseconds(0), nullptr, true));
}

// How long the calling thread has waited for a processor so far (its run-queue delay in the
// kernel's scheduler statistics); 0 where the kernel keeps no such count.
std::chrono::nanoseconds RunQueueWait() {
    // The first two numbers in this file are the thread's running time and its run-queue wait,
    // both in nanoseconds. A read failure yields 0.
    std::ifstream in{"/proc/thread-self/schedstat"};
    unsigned long long running_ns = 0;
    unsigned long long waiting_ns = 0;
    if (!(in >> running_ns >> waiting_ns)) {
        return std::chrono::nanoseconds{0};
    }
    return std::chrono::nanoseconds{static_cast<long long>(waiting_ns)};
}

TEST(AccurateTimer, FrameThatEndsEarlySleepsItsLead) {
    using namespace std::chrono;
    // The period is 16.6 ms.
    constexpr nanoseconds kPeriod = microseconds(16600);
    Common::AccurateTimer timer(kPeriod);
    // Frames of about 10 ms of work: each start waits out the rest of the period, so the
    // starts come one period apart. A busy machine may stretch a frame's work past the
    // period; the later starts then wait less until they are back on the period's beat,
    // never more.
    steady_clock::time_point first{};
    steady_clock::time_point last{};
    nanoseconds overrun{0};
    nanoseconds lead{0};
    nanoseconds total_wait{0};
    constexpr int kFrames = 8;
    // This baseline means only the waits during this loop are counted.
    const nanoseconds queued_before = RunQueueWait();
    for (int frame = 0; frame < kFrames; ++frame) {
        const auto before = steady_clock::now();
        timer.Start();
        const auto started = steady_clock::now();
        if (frame == 0) {
            first = started;
        } else {
            // The first Start has no earlier End to wait after, so only later frames add to the
            // total wait.
            total_wait += started - before;
        }
        last = started;
        std::this_thread::sleep_for(milliseconds(10));
        const auto work = steady_clock::now() - started;
        // The last frame's work is not counted, since no Start follows it.
        if (frame + 1 < kFrames) {
            if (work > kPeriod) {
                overrun += work - kPeriod;
            } else {
                lead += kPeriod - work;
            }
        }
        timer.End();
    }
    // Eight starts are seven periods apart, which comes to 116.2 ms.
    const nanoseconds beats = (kFrames - 1) * kPeriod;
    const nanoseconds elapsed = last - first;
    EXPECT_GE(elapsed, beats - milliseconds(1));
    // A thread that the machine's load kept from a processor wakes late by that much (a timer
    // that waits too long builds up no such delay: it sleeps).
    const nanoseconds queued = RunQueueWait() - queued_before;
    // The upper bound allows each overrun, the time spent waiting for a processor, and 10 ms of
    // scheduling slack.
    EXPECT_LE(elapsed, beats + overrun + queued + milliseconds(10))
        << "the thread waited " << duration_cast<microseconds>(queued).count()
        << " us for a processor";
    if (overrun == nanoseconds{0}) {
        // Every frame ended early: the starts slept its lead (about 6.6 ms each).
        EXPECT_GE(total_wait, lead - milliseconds(1));
    }
}

TEST(AccurateTimer, LateFramesShortenLaterWaits) {
    using namespace std::chrono;
    Common::AccurateTimer timer(milliseconds(10));
    timer.Start();
    std::this_thread::sleep_for(milliseconds(25));
    timer.End();
    // 25 ms of work in a 10 ms period leaves a budget of roughly -15 ms, which is below -10000000
    // ns.
    EXPECT_LT(timer.Budget().count(), -10000000);
    const auto before = steady_clock::now();
    timer.Start();
    // With a negative budget, the next Start must return almost at once.
    EXPECT_LT(steady_clock::now() - before, milliseconds(5));
}

TEST(ThreadNames, DescriptionsAndPriorities) {
    std::thread([] {
        // A fresh std::thread reports this placeholder until it is named.
        EXPECT_EQ(Common::GetCurrentThreadName(), "<unknown name>");
        // The runtime keeps the full name, while the host name is cut to its 16-byte limit, 15
        // characters plus the terminator.
        Common::SetCurrentThreadName("Quillon:GpuSchedPriorityPendingOpsRunner");
        EXPECT_EQ(Common::GetCurrentThreadName(), "Quillon:GpuSchedPriorityPendingOpsRunner");
        char host[32] = {};
        pthread_getname_np(pthread_self(), host, sizeof(host));
        EXPECT_STREQ(host, "Quillon:GpuSche");
        // A name cut inside a multi-byte character stays valid UTF-8.
        Common::SetCurrentThreadName("abcdefghijklmn\xc3\xa9z");
        pthread_getname_np(pthread_self(), host, sizeof(host));
        EXPECT_STREQ(host, "abcdefghijklmn");
        // These calls are only run here; no result is checked.
        Common::SetCurrentThreadPriority(1);
        Common::SetCurrentThreadRealtime(std::chrono::milliseconds(16));
    }).join();
    // Levels 0 through 4 map to -1, 0, 1, 2 and 15, and out-of-range levels such as 5 and -1 map
    // to 0.
    const int want[] = {-1, 0, 1, 2, 15};
    for (int level = 0; level < 5; ++level) {
        EXPECT_EQ(Common::ThreadPriorityForLevel(level), want[level]);
    }
    EXPECT_EQ(Common::ThreadPriorityForLevel(5), 0);
    EXPECT_EQ(Common::ThreadPriorityForLevel(-1), 0);
}
