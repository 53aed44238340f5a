// The real-time clock library: validation codes, tick arithmetic, and ticks,
// weekdays and RFC 2822 text checked against Python's datetime and email.utils.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/imports.h"
#include "runtime/rtc/rtc.h"

using namespace runtime_rtc;

namespace {

// setenv and then tzset make the C library's local-time calls follow the new zone. The setting is
// process-wide, so tests that change it set "UTC" back at the end.
void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Fields are in the order year, month, day, hour, minute, second, microsecond. The casts pass
// out-of-range values such as 10000 or 24 through unchanged, so the validator sees them.
RtcDateTime make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, unsigned us = 0) {
    return RtcDateTime{static_cast<std::uint16_t>(y),
                       static_cast<std::uint16_t>(mo),
                       static_cast<std::uint16_t>(d),
                       static_cast<std::uint16_t>(h),
                       static_cast<std::uint16_t>(mi),
                       static_cast<std::uint16_t>(s),
                       us};
}

// The rtc calls return int while the expected codes are uint32_t, so results are cast before
// comparing.
std::uint32_t code(int r) {
    return static_cast<std::uint32_t>(r);
}

// Runs a Python script and returns its standard output, or false when Python is missing.
bool run_python(const std::string& script, std::string* out) {
    // Probes for python3 with both modules first, so a missing interpreter becomes a skip rather
    // than a failure. The script is written to a mkstemp file and run by path, so its text never
    // goes through the shell command line. Output is read until EOF. The file is removed on both
    // paths after popen, and only a zero exit status counts as success.
    if (std::system("python3 -c 'import datetime, email.utils' >/dev/null 2>&1") != 0) {
        return false;
    }
    char path[] = "/tmp/kv8_rtc_ref_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    ::write(fd, script.data(), script.size());
    ::close(fd);
    const std::string command = std::string("python3 ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        unlink(path);
        return false;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out->append(buffer, n);
    }
    const int status = pclose(pipe);
    unlink(path);
    return status == 0;
}

} // namespace

// Each record must fail with the same code in rtc_get_tick and rtc_get_time_t. Leap days follow
// the Gregorian rule: 2024 and 2000 accept 29 February, while 2023 and 1900 reject it. Valid years
// run 1 to 9999, hours to 23, minutes and seconds to 59, and microseconds to 999999.
TEST(Rtc, ValidationCodes) {
    std::uint64_t tick = 0;
    struct Case {
        RtcDateTime r;
        std::uint32_t want;
    };
    const Case cases[] = {
        {make(2024, 2, 29), kRtcOk},
        {make(2023, 2, 29), kRtcInvalidDay},
        {make(1900, 2, 29), kRtcInvalidDay},
        {make(2000, 2, 29), kRtcOk},
        {make(0, 1, 1), kRtcInvalidYear},
        {make(10000, 1, 1), kRtcInvalidYear},
        {make(2020, 13, 1), kRtcInvalidMonth},
        {make(2020, 0, 1), kRtcInvalidMonth},
        {make(2020, 4, 31), kRtcInvalidDay},
        {make(2020, 4, 0), kRtcInvalidDay},
        {make(2020, 1, 1, 24), kRtcInvalidHour},
        {make(2020, 1, 1, 23, 60), kRtcInvalidMinute},
        {make(2020, 1, 1, 23, 59, 60), kRtcInvalidSecond},
        {make(2020, 1, 1, 23, 59, 59, 1000000), kRtcInvalidMicrosecond},
        {make(9999, 12, 31, 23, 59, 59, 999999), kRtcOk},
        // The year is checked before the month.
        {make(0, 13, 40), kRtcInvalidYear},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code(rtc_get_tick(&c.r, &tick)), c.want)
            << c.r.year << "-" << c.r.month << "-" << c.r.day;
        std::int64_t t = 0;
        EXPECT_EQ(code(rtc_get_time_t(&c.r, &t)), c.want);
    }
    // rtc_day_of_week validates its date with the same codes.
    EXPECT_EQ(code(rtc_day_of_week(2023, 2, 29)), kRtcInvalidDay);
    EXPECT_EQ(code(rtc_day_of_week(0, 1, 1)), kRtcInvalidYear);
    EXPECT_EQ(code(rtc_day_of_week(2023, 13, 1)), kRtcInvalidMonth);
}

// Ticks count microseconds from 0001-01-01, so that day is tick 0 and the Unix epoch is
// 62135596800 seconds times one million. rtc_set_time_t(0) must rebuild the epoch record byte for
// byte, and a negative time_t is refused with kRtcInvalidValue.
TEST(Rtc, EpochAndKnownDays) {
    RtcDateTime epoch = make(1970, 1, 1);
    std::uint64_t tick = 0;
    ASSERT_EQ(rtc_get_tick(&epoch, &tick), 0);
    EXPECT_EQ(tick, 62135596800000000ull);
    RtcDateTime back{};
    ASSERT_EQ(rtc_set_time_t(&back, 0), 0);
    EXPECT_EQ(std::memcmp(&back, &epoch, sizeof(back)), 0);
    EXPECT_EQ(code(rtc_set_time_t(&back, -1)), kRtcInvalidValue);
    RtcDateTime first = make(1, 1, 1);
    ASSERT_EQ(rtc_get_tick(&first, &tick), 0);
    EXPECT_EQ(tick, 0u);
    std::int64_t t = -1;
    // A moment before 1970 yields time_t 0, not a negative value.
    RtcDateTime before = make(1969, 12, 31, 23, 59, 59);
    ASSERT_EQ(rtc_get_time_t(&before, &t), 0);
    EXPECT_EQ(t, 0);
    // Microseconds are dropped: 12:00:00.000005 on 2024-07-01 gives exactly 1719835200.
    RtcDateTime later = make(2024, 7, 1, 12, 0, 0, 5);
    ASSERT_EQ(rtc_get_time_t(&later, &t), 0);
    EXPECT_EQ(t, 1719835200);
    // Sunday counts as 0, matching isoweekday() % 7 in the Python reference: 2000-01-01 is 6,
    // 1970-01-01 is 4, and 0001-01-01 is 1.
    EXPECT_EQ(rtc_day_of_week(2000, 1, 1), 6);
    EXPECT_EQ(rtc_day_of_week(1970, 1, 1), 4);
    EXPECT_EQ(rtc_day_of_week(1, 1, 1), 1);
    EXPECT_EQ(rtc_tick_resolution(), 1000000u);

    std::uint64_t max_tick = ~0ull;
    // Even the largest tick converts into a record without error.
    EXPECT_EQ(rtc_set_tick(&back, &max_tick), 0);
    // Every call rejects a null record, tick or buffer pointer with kRtcInvalidPointer.
    EXPECT_EQ(code(rtc_set_tick(nullptr, &max_tick)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_set_tick(&back, nullptr)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_get_tick(nullptr, &tick)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_get_tick(&epoch, nullptr)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_current_tick(nullptr)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_current_local(nullptr)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_current_clock(nullptr, 0)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_utc_to_local(nullptr, &tick)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_local_to_utc(&tick, nullptr)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_rfc2822_local(nullptr, &tick)), kRtcInvalidPointer);
    EXPECT_EQ(code(rtc_get_time_t(&epoch, nullptr)), kRtcInvalidPointer);
}

// Under the POSIX rule "UTC-2", local time is two hours ahead of UTC. The current tick must be
// within two seconds of host time plus kRtcEpochTick. The local clock and rtc_current_clock with
// 120 agree, and the clock with 0 reads 7200 s behind local.
TEST(Rtc, CurrentClockAndZoneShifts) {
    use_zone("UTC-2");
    std::uint64_t now = 0;
    ASSERT_EQ(rtc_current_tick(&now), 0);
    const std::uint64_t host_now =
        static_cast<std::uint64_t>(std::time(nullptr)) * 1000000ull + kRtcEpochTick;
    EXPECT_LT(now > host_now ? now - host_now : host_now - now, 2000000u);
    RtcDateTime local{}, shifted{}, utc_record{};
    ASSERT_EQ(rtc_current_local(&local), 0);
    ASSERT_EQ(rtc_current_clock(&shifted, 120), 0);
    ASSERT_EQ(rtc_current_clock(&utc_record, 0), 0);
    std::uint64_t a = 0, b = 0, c = 0;
    rtc_get_tick(&local, &a);
    rtc_get_tick(&shifted, &b);
    rtc_get_tick(&utc_record, &c);
    EXPECT_LT(a > b ? a - b : b - a, 2000000u);
    EXPECT_NEAR(static_cast<double>(a - c), 7200e6, 2e6);

    std::uint64_t out = 0;
    // Converting the epoch tick gives the epoch plus 7200 s, and converting back returns it
    // exactly.
    ASSERT_EQ(rtc_utc_to_local(&kRtcEpochTick, &out), 0);
    EXPECT_EQ(out, kRtcEpochTick + 7200000000ull);
    std::uint64_t back = 0;
    ASSERT_EQ(rtc_local_to_utc(&out, &back), 0);
    EXPECT_EQ(back, kRtcEpochTick);

    char text[64];
    ASSERT_EQ(rtc_rfc2822_local(text, &kRtcEpochTick), 0);
    EXPECT_STREQ(text, "Thu, 01 Jan 1970 02:00:00 +0200");
    // A null tick formats the current time; the result is 31 characters like the fixed text above.
    ASSERT_EQ(rtc_rfc2822_local(text, nullptr), 0);
    EXPECT_EQ(std::strlen(text), 31u);

    // Ticks near zero in a zone west of UTC stay at the start of the range.
    use_zone("EST5");
    std::uint64_t zero = 0;
    ASSERT_EQ(rtc_utc_to_local(&zero, &out), 0);
    EXPECT_EQ(out, 0u);
    // Negative half-hour offsets keep their sign only from a minute on.
    use_zone("<-0030>0:30");
    ASSERT_EQ(rtc_rfc2822_local(text, &kRtcEpochTick), 0);
    EXPECT_STREQ(text, "Wed, 31 Dec 1969 23:30:00 -0030");
    use_zone("UTC");
}

// The script prints 4000 "D" rows (a random date, its tick from 0001-01-01 and its weekday with
// Sunday as 0) and "R" rows (zone, tick, RFC 2822 text). The fixed seed gives the same data on
// every run. About 30% of days are the last of their month. Named zones are added only when
// /usr/share/zoneinfo/America exists, so the seven POSIX rules are always covered.
TEST(Rtc, MatchesPythonOverManyDatesAndZones) {
    const char* script = R"PY(
import calendar, datetime, email.utils, os, random, time
random.seed(20261214)
EPOCH = 62135596800000000
base = datetime.datetime(1, 1, 1)
for _ in range(4000):
    y = random.randint(1, 9999)
    m = random.randint(1, 12)
    last = calendar.monthrange(y, m)[1]
    d = last if random.random() < 0.3 else random.randint(1, last)
    dt = datetime.datetime(y, m, d, random.randint(0, 23), random.randint(0, 59),
                           random.randint(0, 59), random.randint(0, 999999))
    tick = (dt - base) // datetime.timedelta(microseconds=1)
    print("D", y, m, d, dt.hour, dt.minute, dt.second, dt.microsecond, tick,
          dt.isoweekday() % 7, sep="\t")
zones = ["UTC", "UTC-2", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30", "<-0330>3:30",
         "<+1245>-12:45", "CET-1CEST,M3.5.0,M10.5.0/3"]
if os.path.isdir("/usr/share/zoneinfo/America"):
    zones += ["America/New_York", "Europe/London", "Australia/Adelaide", "Asia/Tokyo",
              "Pacific/Chatham", "America/St_Johns"]
lo = -62072438400  # year 3
hi = 253370764800  # year 9998
for tz in zones:
    os.environ["TZ"] = tz
    time.tzset()
    for i in range(300):
        if i < 200:
            ts = random.randint(-2208988800, 4102444800)
        else:
            ts = random.randint(lo, hi)
        us = random.randint(0, 999999)
        dt = datetime.datetime.fromtimestamp(ts).astimezone()
        off = dt.utcoffset()
        secs = off.days * 86400 + off.seconds
        mins = abs(secs) // 60
        text = email.utils.format_datetime(dt)
        if secs % 60 != 0:
            # Local mean time offsets carry seconds; the zone shows whole minutes.
            text = text.rsplit(" ", 1)[0]
            text += " %s%02d%02d" % ("-" if secs <= -60 else "+", mins // 60, mins % 60)
        print("R", tz, EPOCH + ts * 1000000 + us, text, sep="\t")
)PY";
    std::string out;
    // Without python3 and its modules, the test is skipped rather than failed.
    if (!run_python(script, &out)) {
        GTEST_SKIP() << "python3 with datetime/email.utils is not available";
    }
    std::istringstream lines(out);
    std::string line;
    int dates = 0, texts = 0;
    std::set<std::string> zones;
    // Each line is split on tabs and empty lines are ignored.
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t')) {
            f.push_back(part);
        }
        if (f.empty()) {
            continue;
        }
        if (f[0] == "D") {
            ASSERT_EQ(f.size(), 10u) << line;
            RtcDateTime r =
                make(std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]),
                     std::stoi(f[5]), std::stoi(f[6]), static_cast<unsigned>(std::stoul(f[7])));
            const std::uint64_t want = std::stoull(f[8]);
            std::uint64_t tick = 0;
            ASSERT_EQ(rtc_get_tick(&r, &tick), 0) << line;
            EXPECT_EQ(tick, want) << line;
            RtcDateTime back{};
            ASSERT_EQ(rtc_set_tick(&back, &want), 0);
            // Converting the expected tick back must rebuild the same record bytes, so
            // rtc_get_tick and rtc_set_tick are checked as inverses.
            EXPECT_EQ(std::memcmp(&back, &r, sizeof(r)), 0) << line;
            EXPECT_EQ(rtc_day_of_week(r.year, r.month, r.day), std::stoi(f[9])) << line;
            ++dates;
        } else if (f[0] == "R") {
            ASSERT_EQ(f.size(), 4u) << line;
            // TZ is switched only the first time a zone name appears; this works because the
            // script prints each zone's rows together.
            if (zones.insert(f[1]).second) {
                use_zone(f[1].c_str());
            }
            const std::uint64_t tick = std::stoull(f[2]);
            char text[64];
            ASSERT_EQ(rtc_rfc2822_local(text, &tick), 0);
            EXPECT_EQ(std::string(text), f[3]) << f[1] << " tick " << tick;
            ++texts;
        }
    }
    EXPECT_EQ(dates, 4000);
    // At least seven zones of 300 rows each; more when the zone database was present.
    EXPECT_GE(texts, 7 * 300);
    use_zone("UTC");
}

// The rtc table has 13 distinct symbols with non-null addresses. A symbol served by the thread
// table does not resolve here.
TEST(Rtc, ResolverTable) {
    std::size_t count = 0;
    const RuntimeSymbolEntry* table = runtime_rtc_table(&count);
    EXPECT_EQ(count, 13u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.insert(table[i].symbol);
        EXPECT_NE(table[i].address, nullptr);
    }
    EXPECT_EQ(names.size(), 13u);
    EXPECT_EQ(names.count("sceRtcFormatRFC2822LocalTime"), 1u);
    EXPECT_EQ(runtime_rtc_resolve(nullptr), nullptr);
    EXPECT_EQ(runtime_rtc_resolve("aI+OeCz8xrQ#p#J"), nullptr);
}
