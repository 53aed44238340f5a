/*
 * Declares the guest-facing real-time clock calls, which return int status codes and pass results
 * through out-pointers, plus the resolver and table functions that expose those calls by name. The
 * calls work with two forms of one moment: a microsecond tick count and an RtcDateTime record,
 * converted by rtc_get_tick and rtc_set_tick. Failure codes have the top bit set, so they read as
 * negative ints.
 */
#pragma once

// The console's real-time clock library: microsecond ticks since 0001-01-01,
// broken-down dates and RFC 2822 text.

#include <cstddef>
#include <cstdint>

// The tick at 1970-01-01 00:00:00: 719162 days × 86400 s × 1000000 µs from 0001-01-01.
inline constexpr std::uint64_t kRtcEpochTick = 62135596800000000ull;

inline constexpr std::uint32_t kRtcOk = 0;
inline constexpr std::uint32_t kRtcInvalidPointer = 0x80B50002;
inline constexpr std::uint32_t kRtcInvalidValue = 0x80B50003;
inline constexpr std::uint32_t kRtcInvalidYear = 0x80B50008;
inline constexpr std::uint32_t kRtcInvalidMonth = 0x80B50009;
inline constexpr std::uint32_t kRtcInvalidDay = 0x80B5000A;
inline constexpr std::uint32_t kRtcInvalidHour = 0x80B5000B;
inline constexpr std::uint32_t kRtcInvalidMinute = 0x80B5000C;
inline constexpr std::uint32_t kRtcInvalidSecond = 0x80B5000D;
inline constexpr std::uint32_t kRtcInvalidMicrosecond = 0x80B5000E;

struct RtcDateTime {
    std::uint16_t year;
    std::uint16_t month;
    std::uint16_t day;
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint32_t microsecond;
};
// Six uint16 fields fill 12 bytes and the uint32 lands on offset 12 with no padding; the assert
// keeps that layout fixed.
static_assert(sizeof(RtcDateTime) == 16);

struct RuntimeSymbolEntry;
void* runtime_rtc_resolve(const char* canonical_name);
const RuntimeSymbolEntry* runtime_rtc_table(std::size_t* count);

// Guest entry points (console calling convention).
namespace runtime_rtc {
int rtc_current_local(RtcDateTime* out);
int rtc_current_clock(RtcDateTime* out, int minutes);
int rtc_current_tick(std::uint64_t* out);
int rtc_utc_to_local(const std::uint64_t* in, std::uint64_t* out);
int rtc_local_to_utc(const std::uint64_t* in, std::uint64_t* out);
int rtc_day_of_week(int year, int month, int day);
int rtc_get_tick(const RtcDateTime* record, std::uint64_t* out);
int rtc_set_tick(RtcDateTime* record, const std::uint64_t* tick);
std::uint32_t rtc_tick_resolution();
int rtc_set_time_t(RtcDateTime* record, std::int64_t seconds);
int rtc_get_time_t(const RtcDateTime* record, std::int64_t* out);
int rtc_rfc2822_local(char* text, const std::uint64_t* tick);
} // namespace runtime_rtc
