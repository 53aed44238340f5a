// The real-time clock library.

#include "runtime/rtc/rtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/compat/compat.h"
#include "runtime/import_names.h"

namespace {

// Microseconds in a day; ticks count microseconds.
constexpr std::uint64_t kDayUs = 86400000000ull;

bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12 to index kDays; check_date ensures it before calling.
int days_in_month(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (civil calendar, years counted from March).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Moves January and February into the previous year so each year starts in March and the leap
    // day falls last; e.g. 1970-01-01 becomes year 1969, day 306 of that year, and the sum lands
    // on 719468 - 719468 = 0.
    y -= m <= 2;
    // Eras of 400 years (146097 days); for negative y the adjustment makes the division round
    // down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
    // Inverse of days_from_civil: adding 719468 moves the origin to 0000-03-01 so the same era
    // arithmetic applies, and the year is raised by one when the month is January or February.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Day numbers therefore start at 0 for 0001-01-01; e.g. 1970-01-01 is day 719162.
const std::int64_t kDay0 = days_from_civil(1, 1, 1);

// Days since 0001-01-01.
std::int64_t day_number(int year, int month, int day) {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDay0;
}

std::uint32_t check_date(int year, int month, int day) {
    if (year < 1 || year > 9999) {
        return kRtcInvalidYear;
    }
    if (month < 1 || month > 12) {
        return kRtcInvalidMonth;
    }
    if (day < 1 || day > days_in_month(year, month)) {
        return kRtcInvalidDay;
    }
    return kRtcOk;
}

// Returns the code of the first field out of range, checking the date before the time.
std::uint32_t check_record(const RtcDateTime& r) {
    if (std::uint32_t e = check_date(r.year, r.month, r.day); e != kRtcOk) {
        return e;
    }
    if (r.hour >= 24) {
        return kRtcInvalidHour;
    }
    if (r.minute >= 60) {
        return kRtcInvalidMinute;
    }
    if (r.second >= 60) {
        return kRtcInvalidSecond;
    }
    if (r.microsecond >= 1000000) {
        return kRtcInvalidMicrosecond;
    }
    return kRtcOk;
}

// Ticks since 0001-01-01 00:00:00; e.g. 0001-01-02 01:00:00.000005 gives 86400000000 + 3600000000
// + 5 = 90000000005.
std::uint64_t record_to_tick(const RtcDateTime& r) {
    const std::uint64_t days = static_cast<std::uint64_t>(day_number(r.year, r.month, r.day));
    return days * kDayUs +
           (static_cast<std::uint64_t>(r.hour) * 3600 + r.minute * 60ull + r.second) * 1000000ull +
           r.microsecond;
}

// Splits the tick into whole days, converted through civil_from_days, and the microseconds of that
// day, broken down from the smallest unit upward.
void tick_to_record(std::uint64_t tick, RtcDateTime* out) {
    const std::uint64_t days = tick / kDayUs;
    std::uint64_t rest = tick % kDayUs;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(static_cast<std::int64_t>(days) + kDay0, &y, &m, &d);
    out->year = static_cast<std::uint16_t>(y);
    out->month = static_cast<std::uint16_t>(m);
    out->day = static_cast<std::uint16_t>(d);
    out->microsecond = static_cast<std::uint32_t>(rest % 1000000);
    rest /= 1000000;
    out->second = static_cast<std::uint16_t>(rest % 60);
    rest /= 60;
    out->minute = static_cast<std::uint16_t>(rest % 60);
    out->hour = static_cast<std::uint16_t>(rest / 60);
}

// Wall-clock microseconds since the Unix epoch plus kRtcEpochTick, the same tick that
// rtc_set_time_t and rtc_get_time_t use for time_t 0.
std::uint64_t now_tick() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000 + kRtcEpochTick;
}

// The host's local offset (seconds) at the instant of a tick.
std::int64_t offset_at(std::uint64_t tick) {
    const std::int64_t us = static_cast<std::int64_t>(tick - kRtcEpochTick);
    // Rounds down for ticks before kRtcEpochTick: us = -1 gives seconds -1, not 0.
    std::int64_t seconds = us / 1000000;
    if (us % 1000000 < 0) {
        --seconds;
    }
    return compat_utc_offset(static_cast<std::time_t>(seconds));
}

// tick + delta microseconds, kept inside the tick range.
std::uint64_t shift(std::uint64_t tick, std::int64_t delta_us) {
    // Clamps to 0 when a negative delta would go below the first tick; e.g. tick 5 and delta -10
    // give 0.
    if (delta_us < 0 && static_cast<std::uint64_t>(-delta_us) > tick) {
        return 0;
    }
    return tick + static_cast<std::uint64_t>(delta_us);
}

} // namespace

namespace runtime_rtc {

int rtc_current_local(RtcDateTime* out) {
    if (!out) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    const std::uint64_t now = now_tick();
    // The offset is in seconds, so it is scaled to microseconds before moving UTC to local time.
    tick_to_record(shift(now, offset_at(now) * 1000000), out);
    return 0;
}

int rtc_current_clock(RtcDateTime* out, int minutes) {
    if (!out) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    // Unlike rtc_current_local, the offset comes from the caller in minutes; e.g. -300 shifts by
    // -18000000000 microseconds.
    tick_to_record(shift(now_tick(), static_cast<std::int64_t>(minutes) * 60000000ll), out);
    return 0;
}

int rtc_current_tick(std::uint64_t* out) {
    if (!out) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    *out = now_tick();
    return 0;
}

int rtc_utc_to_local(const std::uint64_t* in, std::uint64_t* out) {
    if (!in || !out) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    *out = shift(*in, offset_at(*in) * 1000000);
    return 0;
}

int rtc_local_to_utc(const std::uint64_t* in, std::uint64_t* out) {
    if (!in || !out) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    *out = shift(*in, -offset_at(*in) * 1000000);
    return 0;
}

int rtc_day_of_week(int year, int month, int day) {
    if (std::uint32_t e = check_date(year, month, day); e != kRtcOk) {
        return static_cast<int>(e);
    }
    // 0001-01-01 is day 0 and gets 1, so 0 is Sunday as in kWeekdays; e.g. 1970-01-01, day 719162,
    // gives 719163 % 7 = 4, Thursday.
    return static_cast<int>((day_number(year, month, day) + 1) % 7);
}

int rtc_get_tick(const RtcDateTime* record, std::uint64_t* out) {
    if (!record || !out) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    if (std::uint32_t e = check_record(*record); e != kRtcOk) {
        return static_cast<int>(e);
    }
    *out = record_to_tick(*record);
    return 0;
}

int rtc_set_tick(RtcDateTime* record, const std::uint64_t* tick) {
    if (!record || !tick) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    // The tick is not validated; any value is broken down as it is.
    tick_to_record(*tick, record);
    return 0;
}

std::uint32_t rtc_tick_resolution() {
    // Ticks per second.
    return 1000000;
}

int rtc_set_time_t(RtcDateTime* record, std::int64_t seconds) {
    if (!record) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    // Negative time_t values are refused rather than mapped before the epoch.
    if (seconds < 0) {
        return static_cast<int>(kRtcInvalidValue);
    }
    tick_to_record(static_cast<std::uint64_t>(seconds) * 1000000ull + kRtcEpochTick, record);
    return 0;
}

int rtc_get_time_t(const RtcDateTime* record, std::int64_t* out) {
    if (!record || !out) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    if (std::uint32_t e = check_record(*record); e != kRtcOk) {
        return static_cast<int>(e);
    }
    // Records before time_t 0 give 0 rather than a negative value.
    const std::uint64_t tick = record_to_tick(*record);
    *out = tick < kRtcEpochTick ? 0 : static_cast<std::int64_t>((tick - kRtcEpochTick) / 1000000);
    return 0;
}

int rtc_rfc2822_local(char* text, const std::uint64_t* tick) {
    static const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text) {
        return static_cast<int>(kRtcInvalidPointer);
    }
    // A null tick means the current time.
    const std::uint64_t utc = tick ? *tick : now_tick();
    const std::int64_t offset = offset_at(utc);
    const std::uint64_t local = shift(utc, offset * 1000000);
    RtcDateTime r{};
    tick_to_record(local, &r);
    // Same weekday rule as rtc_day_of_week, applied to the local tick.
    const int weekday = static_cast<int>((local / kDayUs + 1) % 7);
    // The zone is printed as hours and minutes of the offset's magnitude; e.g. -18000 s gives
    // -0500 and 19800 s gives +0530, while offsets from -59 to 0 s print +0000.
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d",
                  kWeekdays[weekday], static_cast<unsigned>(r.day), kMonths[(r.month - 1) % 12],
                  static_cast<unsigned>(r.year), static_cast<unsigned>(r.hour),
                  static_cast<unsigned>(r.minute), static_cast<unsigned>(r.second),
                  offset <= -60 ? '-' : '+', static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    // Copies the string with its terminator; e.g. the Unix epoch at offset 0 gives Thu, 01 Jan
    // 1970 00:00:00 +0000, 32 bytes with it, which text must have room for.
    std::memcpy(text, buffer, std::strlen(buffer) + 1);
    return 0;
}

} // namespace runtime_rtc

namespace {

// Casts a function pointer to the untyped address the symbol table stores.
template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

using namespace runtime_rtc;

// Both current-tick names resolve to rtc_current_tick; the static_assert below ties the entry
// count to 13.
const RuntimeSymbolEntry kRtcTable[] = {
    {"sceRtcGetCurrentClockLocalTime", address_of(&rtc_current_local)},
    {"sceRtcGetCurrentClock", address_of(&rtc_current_clock)},
    {"sceRtcGetCurrentTick", address_of(&rtc_current_tick)},
    {"sceRtcGetCurrentNetworkTick", address_of(&rtc_current_tick)},
    {"sceRtcConvertUtcToLocalTime", address_of(&rtc_utc_to_local)},
    {"sceRtcConvertLocalTimeToUtc", address_of(&rtc_local_to_utc)},
    {"sceRtcGetDayOfWeek", address_of(&rtc_day_of_week)},
    {"sceRtcGetTick", address_of(&rtc_get_tick)},
    {"sceRtcSetTick", address_of(&rtc_set_tick)},
    {"sceRtcGetTickResolution", address_of(&rtc_tick_resolution)},
    {"sceRtcSetTime_t", address_of(&rtc_set_time_t)},
    {"sceRtcGetTime_t", address_of(&rtc_get_time_t)},
    {"sceRtcFormatRFC2822LocalTime", address_of(&rtc_rfc2822_local)},
};
static_assert(sizeof(kRtcTable) / sizeof(kRtcTable[0]) == 13);

} // namespace

// Writes the entry count to *count and returns the table itself.
const RuntimeSymbolEntry* runtime_rtc_table(std::size_t* count) {
    *count = sizeof(kRtcTable) / sizeof(kRtcTable[0]);
    return kRtcTable;
}

void* runtime_rtc_resolve(const char* canonical_name) {
    // A null name gives null before any lookup.
    if (!canonical_name) {
        return nullptr;
    }
    return runtime_lookup(kRtcTable, sizeof(kRtcTable) / sizeof(kRtcTable[0]), canonical_name);
}
