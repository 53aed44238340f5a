/*
 * Tests the logger and the assertion macros: parsing of the threshold name, the shape of each
 * output line, formatting skipped below the threshold, and the stop path that logs a critical
 * line, prints a STOP line and exits with code 23. Counted and its fmt formatter count how often a
 * value is formatted, which shows whether a filtered message was formatted at all.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/assert.h"
#include "common/log.h"

namespace {

using Common::Log::Level;

// Only the exact lowercase names are recognized. Anything else, including null, "", other cases,
// "warn" and a trailing space, falls back to Warning.
TEST(LogThreshold, ParsesExactLowerCaseNamesOnly) {
    struct Case {
        const char* text;
        Level level;
    } cases[] = {
        {"trace", Level::Trace},     {"debug", Level::Debug},   {"info", Level::Info},
        {"warning", Level::Warning}, {"error", Level::Error},   {"critical", Level::Critical},
        {"Info", Level::Warning},    {"INFO", Level::Warning},  {"", Level::Warning},
        {"warn", Level::Warning},    {"info ", Level::Warning}, {nullptr, Level::Warning},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::Log::ParseThreshold(c.text), c.level) << (c.text ? c.text : "(null)");
    }
}

// Each line reads "GPU [category] <Level> file:line function: message". Only the part after the
// last '/' is kept, and a path with backslashes is printed whole.
TEST(LogWrite, LineFormatKeepsOnlyTheFileName) {
    testing::internal::CaptureStderr();
    Common::Log::Write("Render.Vulkan", Level::Error, "/a/b/c/file.cpp", 42, "Func", "hello 7");
    Common::Log::Write("Lib.Net", Level::Info, "C:\\x\\y.cpp", 3, "F", "m");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "GPU [Render.Vulkan] <Error> file.cpp:42 Func: hello 7\n"
                   "GPU [Lib.Net] <Info> C:\\x\\y.cpp:3 F: m\n");
}

// Each time it is formatted, the counter is raised and its new value is printed.
struct Counted {
    int* count;
};
} // namespace

// The specialization must sit outside the anonymous namespace, so that namespace is closed and
// reopened around it. Parsing is inherited from the int formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        return fmt::formatter<int>::format(++*c.count, ctx);
    }
};

namespace {
// An info message stays unformatted (count 0), while a warning is formatted once (count 1).
TEST(LogMacros, BelowThresholdMessagesAreNotFormatted) {
    // The threshold is the default (warning) in this test program.
    ASSERT_EQ(Common::Log::Threshold(), Level::Warning);
    int count = 0;
    testing::internal::CaptureStderr();
    LOG_INFO("Test", "{}", Counted{&count});
    EXPECT_EQ(count, 0);
    LOG_WARNING("Test", "{}", Counted{&count});
    EXPECT_EQ(count, 1);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("<Warning>"), std::string::npos);
}

TEST(AssertDeathTest, FailedAssertionLogsStopsAndExits23) {
    // The message is formatted with the failing value, then the STOP line follows before the
    // process exits with 23.
    EXPECT_EXIT(
        {
            int x = 1;
            ASSERT_MSG(x == 2, "value was {}", x);
        },
        testing::ExitedWithCode(23),
        "GPU \\[Debug\\] <Critical> log_test.cpp:[0-9]+ .*: Assertion Failed!\nvalue was 1\n"
        "STOP: GPU library assertion failed \\(see GPU log above\\)\n");
}

TEST(AssertDeathTest, UnreachableLogsStopsAndExits23) {
    // UNREACHABLE_MSG logs the "Unreachable code!" line with its formatted text, then takes the
    // same stop path.
    EXPECT_EXIT(UNREACHABLE_MSG("state {}", 5), testing::ExitedWithCode(23),
                "Unreachable code!\nstate 5\nSTOP: GPU library assertion failed");
}

TEST(AssertDeathTest, DebugMessageAssertion) {
    // The debug-message form logs from assert.cpp under its own function name and then stops the
    // same way.
    EXPECT_EXIT(assert_fail_debug_msg("boom"), testing::ExitedWithCode(23),
                "<Critical> assert.cpp:[0-9]+ assert_fail_debug_msg: Assertion Failed!\nboom\n"
                "STOP: GPU library assertion failed");
}

} // namespace
