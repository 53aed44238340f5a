// Clocks, time zones, process time, the time-stamp counter and the sleep calls.

#include "runtime/time/time.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/time.h>
#include <unistd.h>
#include <x86intrin.h>

#include "runtime/compat/compat.h"
#include "runtime/thread/thread.h"

namespace {

// Provides the console's clock, time-zone, process-time, time-stamp-counter and sleep calls on top
// of host clocks. Process time counts nanoseconds from a monotonic timestamp taken at load, and
// the counter frequency is measured once and cached. Kernel-style calls return 0 or 0x80020000
// combined with a guest errno, POSIX-style calls return -1 and set the guest errno word, and the
// sleeps always run to completion, so any remainder is reported as zero.
timespec g_process_start{};

// Runs as a static constructor before main, so process time counts from load rather than from the
// first call.
__attribute__((constructor)) void take_process_start() {
    clock_gettime(CLOCK_MONOTONIC, &g_process_start);
}

// Zero means not yet measured; the first runtime_tsc_frequency call fills it.
std::atomic<std::uint64_t> g_tsc_hz{0};

std::uint64_t since_start_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative; the unsigned wraparound cancels. For example,
    // start 5.9 s and now 7.1 s give 2 × 10^9 plus (2^64 − 8 × 10^8), which is 1.2 × 10^9 modulo
    // 2^64.
    std::int64_t sec = now.tv_sec - g_process_start.tv_sec;
    std::int64_t nsec = now.tv_nsec - g_process_start.tv_nsec;
    return static_cast<std::uint64_t>(sec) * 1000000000ull + static_cast<std::uint64_t>(nsec);
}

// The host clock behind a console clock id, or -1 for an invalid id.
clockid_t host_clock(int id) {
    // Ids absent from this switch (1, 3, 6) fall to the default and are rejected like out-of-range
    // ids.
    switch (id) {
    case 0:
    case 9:
    case 10:
        return CLOCK_REALTIME;
    case 2:
    case 15:
        return CLOCK_PROCESS_CPUTIME_ID;
    case 4:
    case 5:
    case 7:
    case 8:
    case 11:
    case 12:
    case 16:
    case 17:
    case 18:
    case 19:
        return CLOCK_MONOTONIC;
    case 13:
        return CLOCK_REALTIME_COARSE;
    case 14:
        return CLOCK_THREAD_CPUTIME_ID;
    default:
        return -1;
    }
}

std::int32_t minutes_west(std::int64_t offset) {
    // A positive offset gives negative minutes; for example, 3600 gives −60. Division truncates
    // toward zero, so 90 gives −1.
    return static_cast<std::int32_t>(-offset / 60);
}

// Validates a sleep request; returns the total nanoseconds or -1.
std::int64_t request_ns(const GuestTimespec* request) {
    // Casting nanoseconds to unsigned makes negative values huge, so a single comparison rejects
    // both negative and too-large values.
    if (!request || static_cast<std::uint64_t>(request->nanoseconds) >= 1000000000ull ||
        request->seconds < 0) {
        return -1;
    }
    return request->seconds * 1000000000ll + request->nanoseconds;
}

} // namespace

int runtime_clock_read(int id, GuestTimespec* out) {
    if (!out || id < 0 || id > 19) {
        return EINVAL;
    }
    clockid_t clock = host_clock(id);
    if (clock == -1) {
        return EINVAL;
    }
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) {
        return errno;
    }
    out->seconds = ts.tv_sec;
    // Clock 13 is coarse realtime; its nanoseconds are reported as zero.
    out->nanoseconds = id == 13 ? 0 : ts.tv_nsec;
    return 0;
}

std::uint64_t runtime_process_time_us() {
    return since_start_ns() / 1000;
}

std::uint64_t runtime_process_time_counter() {
    return since_start_ns();
}

std::uint64_t runtime_tsc_frequency() {
    std::uint64_t hz = g_tsc_hz.load(std::memory_order_relaxed);
    if (hz != 0) {
        return hz;
    }
    // Counts TSC ticks across a 20 ms sleep bracketed by monotonic readings. Concurrent first
    // callers may each measure and store, and the last store stays.
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    std::uint64_t t0 = __rdtsc();
    compat_sleep_ns(20000000);
    clock_gettime(CLOCK_MONOTONIC, &b);
    std::uint64_t t1 = __rdtsc();
    std::int64_t elapsed = (b.tv_sec - a.tv_sec) * 1000000000ll + (b.tv_nsec - a.tv_nsec);
    // Guards against dividing by zero if the clock did not advance.
    if (elapsed <= 0) {
        elapsed = 1;
    }
    // A 128-bit product keeps ticks × 10^9 from overflowing. For example, 60,000,000 ticks over
    // 20,000,000 ns give 3,000,000,000 Hz.
    hz = static_cast<std::uint64_t>(static_cast<unsigned __int128>(t1 - t0) * 1000000000ull /
                                    static_cast<std::uint64_t>(elapsed));
    g_tsc_hz.store(hz, std::memory_order_relaxed);
    return hz;
}

namespace runtime_time {

std::uint32_t kernel_clock_gettime(int id, GuestTimespec* out) {
    int error = runtime_clock_read(id, out);
    // Turns an errno into the kernel form; for example, a guest errno of 22 gives 0x80020016.
    return error == 0 ? 0 : 0x80020000u | static_cast<std::uint32_t>(runtime_guest_errno(error));
}

int posix_clock_gettime(int id, GuestTimespec* out) {
    int error = runtime_clock_read(id, out);
    if (error != 0) {
        *runtime_errno() = runtime_guest_errno(error);
        return -1;
    }
    return 0;
}

int posix_clock_getres(int id, GuestTimespec* out) {
    clockid_t clock = id < 0 || id > 19 ? -1 : host_clock(id);
    if (clock == -1) {
        *runtime_errno() = 22;
        return -1;
    }
    // With a null out, this only validates the id.
    if (out) {
        timespec ts{};
        if (clock_getres(clock, &ts) != 0) {
            *runtime_errno() = runtime_guest_errno(errno);
            return -1;
        }
        out->seconds = ts.tv_sec;
        out->nanoseconds = ts.tv_nsec;
    }
    return 0;
}

std::uint64_t process_time() {
    return runtime_process_time_us();
}

std::uint64_t process_time_counter() {
    return runtime_process_time_counter();
}

std::uint64_t process_time_frequency() {
    // The counter counts nanoseconds, so its rate is fixed at 10^9.
    return 1000000000ull;
}

std::uint64_t read_tsc() {
    return __rdtsc();
}

std::uint64_t tsc_frequency() {
    return runtime_tsc_frequency();
}

int kernel_usleep(std::uint32_t microseconds) {
    // Widening before the multiply keeps the largest 32-bit count (about 4.29 × 10^9 µs) from
    // wrapping.
    compat_sleep_ns(static_cast<std::uint64_t>(microseconds) * 1000);
    return 0;
}

int posix_usleep(std::uint32_t microseconds) {
    return kernel_usleep(microseconds);
}

std::uint32_t posix_sleep(std::uint32_t seconds) {
    compat_sleep_ns(static_cast<std::uint64_t>(seconds) * 1000000000ull);
    // Always 0, so callers never see unslept seconds.
    return 0;
}

int kernel_sleep(std::uint32_t seconds) {
    posix_sleep(seconds);
    return 0;
}

int posix_nanosleep(const GuestTimespec* request, GuestTimespec* remainder) {
    std::int64_t ns = request_ns(request);
    if (ns < 0) {
        *runtime_errno() = 22;
        return -1;
    }
    compat_sleep_ns(static_cast<std::uint64_t>(ns));
    // The sleep is treated as complete, so the remainder is zero.
    if (remainder) {
        remainder->seconds = 0;
        remainder->nanoseconds = 0;
    }
    return 0;
}

std::uint32_t kernel_nanosleep(const GuestTimespec* request, GuestTimespec* remainder) {
    std::int64_t ns = request_ns(request);
    if (ns < 0) {
        // This is the kernel form of errno 22.
        return 0x80020016;
    }
    compat_sleep_ns(static_cast<std::uint64_t>(ns));
    if (remainder) {
        remainder->seconds = 0;
        remainder->nanoseconds = 0;
    }
    return 0;
}

std::uint32_t kernel_gettimezone(GuestTimezone* out) {
    if (!out) {
        return 0x80020016;
    }
    out->minutes_west = minutes_west(compat_utc_offset(std::time(nullptr)));
    // Daylight time is never reported.
    out->dst_time = 0;
    return 0;
}

int posix_gettimeofday(GuestTimeval* time, GuestTimezone* zone) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    if (time) {
        time->seconds = tv.tv_sec;
        time->microseconds = tv.tv_usec;
    }
    if (zone) {
        zone->minutes_west = minutes_west(compat_utc_offset(std::time(nullptr)));
        zone->dst_time = 0;
    }
    return 0;
}

std::uint32_t kernel_gettimeofday(GuestTimeval* time) {
    if (!time) {
        return 0x80020016;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time->seconds = tv.tv_sec;
    time->microseconds = tv.tv_usec;
    return 0;
}

std::int64_t posix_time(std::int64_t* out) {
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (out) {
        *out = now;
    }
    return now;
}

int convert_utc_to_local(std::int64_t time, std::int64_t* local, GuestUtcToLocal* record,
                         std::uint64_t* dst_seconds) {
    std::int64_t offset = compat_utc_offset(static_cast<std::time_t>(time));
    if (local) {
        *local = time + offset;
    }
    if (record) {
        record->time = static_cast<std::uint64_t>(time);
        // The offset is narrowed through int32, so negative offsets keep their two's-complement
        // bits in the unsigned field.
        record->offset = static_cast<std::uint32_t>(static_cast<std::int32_t>(offset));
        record->dst_time = 0;
    }
    if (dst_seconds) {
        *dst_seconds = 0;
    }
    return 0;
}

int convert_local_to_utc(std::int64_t local, std::int64_t ignored, std::int64_t* utc,
                         GuestTimezone* zone, std::int32_t* dst_seconds) {
    std::int64_t offset = compat_utc_offset(static_cast<std::time_t>(local));
    // The offset is looked up at the local value itself, read as a UTC instant.
    if (utc) {
        *utc = local - offset;
    }
    if (zone) {
        zone->minutes_west = minutes_west(offset);
        zone->dst_time = 0;
    }
    if (dst_seconds) {
        *dst_seconds = 0;
    }
    return 0;
}

int guest_gettimeofday(GuestTimeval* time, GuestTimezone* zone) {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) {
        // Stdout is flushed first so earlier output appears before the stop line; exit code 21
        // marks this stop.
        std::fflush(stdout);
        std::fprintf(stderr, "STOP: host gettimeofday failed: %s\n", std::strerror(errno));
        std::fflush(stderr);
        _exit(21);
    }
    if (time) {
        time->seconds = tv.tv_sec;
        time->microseconds = tv.tv_usec;
    }
    if (zone) {
        // The zone uses the same reading's seconds instead of a second time() call.
        zone->minutes_west = minutes_west(compat_utc_offset(static_cast<std::time_t>(tv.tv_sec)));
        zone->dst_time = 0;
    }
    return 0;
}

} // namespace runtime_time

void* runtime_time_resolve(const char* canonical_name) {
    // Only this one canonical name is resolved; any other name or null gives null.
    if (canonical_name && std::strcmp(canonical_name, "n88vx3C5nW8#I#J") == 0) {
        return reinterpret_cast<void*>(&runtime_time::guest_gettimeofday);
    }
    return nullptr;
}
