#pragma once

// The console's clocks, time zones, process time, time-stamp counter and sleeps.

#include <cstdint>

struct GuestTimespec {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

struct GuestTimeval {
    std::int64_t seconds;
    std::int64_t microseconds;
};

struct GuestTimezone {
    std::int32_t minutes_west;
    std::int32_t dst_time; // always 0
};

struct GuestUtcToLocal {
    std::uint64_t time;
    std::uint32_t offset;   // local time minus UTC, seconds
    std::uint32_t dst_time; // always 0
};

// Host side: the same values as the guest calls.
std::uint64_t runtime_process_time_us();
std::uint64_t runtime_process_time_counter();
std::uint64_t runtime_tsc_frequency();

// Answers the gettimeofday import of the POSIX layer.
void* runtime_time_resolve(const char* canonical_name);

// Reads console clock id into out: 0 or a host errno value (EINVAL for bad ids).
int runtime_clock_read(int id, GuestTimespec* out);

// Guest entry points (console calling convention); the kernel table lists them.
namespace runtime_time {
std::uint32_t kernel_clock_gettime(int id, GuestTimespec* out);
int posix_clock_gettime(int id, GuestTimespec* out);
int posix_clock_getres(int id, GuestTimespec* out);
std::uint64_t process_time();
std::uint64_t process_time_counter();
std::uint64_t process_time_frequency();
std::uint64_t read_tsc();
std::uint64_t tsc_frequency();
int kernel_usleep(std::uint32_t microseconds);
int posix_usleep(std::uint32_t microseconds);
std::uint32_t posix_sleep(std::uint32_t seconds);
int kernel_sleep(std::uint32_t seconds);
int posix_nanosleep(const GuestTimespec* request, GuestTimespec* remainder);
std::uint32_t kernel_nanosleep(const GuestTimespec* request, GuestTimespec* remainder);
std::uint32_t kernel_gettimezone(GuestTimezone* out);
int posix_gettimeofday(GuestTimeval* time, GuestTimezone* zone);
std::uint32_t kernel_gettimeofday(GuestTimeval* time);
std::int64_t posix_time(std::int64_t* out);
int convert_utc_to_local(std::int64_t time, std::int64_t* local, GuestUtcToLocal* record,
                         std::uint64_t* dst_seconds);
int convert_local_to_utc(std::int64_t local, std::int64_t ignored, std::int64_t* utc,
                         GuestTimezone* zone, std::int32_t* dst_seconds);
int guest_gettimeofday(GuestTimeval* time, GuestTimezone* zone);
} // namespace runtime_time
