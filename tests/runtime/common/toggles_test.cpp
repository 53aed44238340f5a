/*
 * Tests the disabled-optimizations mask: its starting value, the number parser for the toggle
 * file, polls that load that file into the process-wide mask, the background watcher, and the
 * writer that replaces the file. The Toggles fixture makes a temporary directory, puts file_
 * inside it and resets the global mask to the starting value before each test. Afterwards it stops
 * any watcher and removes the directory. Every valid number read from the file is expected in the
 * mask with bit 14 (0x4000) added, while a missing or invalid file gives the starting mask
 * unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "runtime/common/optimization_toggles.h"

namespace fs = std::filesystem;

namespace {

class Toggles : public testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kv8-toggle-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        file_ = (dir_ / "toggles.txt").string();
        // The mask is one process-wide atomic, so the reset keeps one test's changes from leaking
        // into the next.
        runtime_disabled_optimizations.store(kRuntimeDefaultDisabledOptimizations);
    }
    void TearDown() override {
        // The watcher is stopped before the directory goes, so it no longer polls a file being
        // deleted.
        runtime_toggle_watcher_stop();
        fs::remove_all(dir_);
    }
    void WriteToggle(const std::string& text) {
        std::FILE* f = std::fopen(file_.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::uint64_t Mask() const {
        return runtime_disabled_optimizations.load();
    }
    fs::path dir_;
    std::string file_;
};

TEST(TogglesDefault, StartingMaskHasTheListedBits) {
    std::uint64_t expected = 0;
    // The expected mask is built bit by bit from these positions; 14 is in the list and 4 is not,
    // which the two checks below rely on.
    for (int bit : {3, 6, 8, 11, 14, 15, 16, 17, 18, 19, 22, 30, 43, 47, 48, 49}) {
        expected |= 1ull << bit;
    }
    EXPECT_EQ(kRuntimeDefaultDisabledOptimizations, expected);
    EXPECT_EQ(runtime_disabled_optimizations.load(), expected);
    EXPECT_TRUE(runtime_optimization_disabled(14));
    EXPECT_FALSE(runtime_optimization_disabled(4));
}

// Leading whitespace and a "+" are accepted, and digits stop at the first non-digit ("123abc"
// gives 123). 18446744073709551615 is the largest 64-bit value; one more, or any longer number, is
// rejected as overflow. A sign of "-", empty or all-blank text, a lone "+" and a NUL before the
// digits are all rejected.
TEST(TogglesParse, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"0\n", true, 0},
        {"  \t\n 42\n", true, 42},
        {"+7", true, 7},
        {"123abc", true, 123},
        {"18446744073709551615\n", true, ~0ull},
        {"18446744073709551616", false, 0},
        {"99999999999999999999999", false, 0},
        {"-1", false, 0},
        {"", false, 0},
        {"   \n", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
        {std::string("\0"
                     "5",
                     2),
         false, 0},
    };
    for (const auto& c : cases) {
        // 99 is a sentinel, so a successful parse must overwrite it; the value after a failed
        // parse is not checked.
        std::uint64_t value = 99;
        EXPECT_EQ(runtime_toggle_parse(c.text.data(), c.text.size(), &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // The length bounds the parse: no read past it.
    const char digits[] = {'1', '2', '3'};
    std::uint64_t value = 0;
    // The buffer has no terminator, and a length of 2 must stop the parse before the '3'.
    EXPECT_TRUE(runtime_toggle_parse(digits, 2, &value));
    EXPECT_EQ(value, 12u);
}

TEST_F(Toggles, PollSetsBit14AndReportsChangesOnce) {
    // state carries what the last poll saw, so only changes are reported.
    RuntimeToggleState state;
    WriteToggle("0\n");
    testing::internal::CaptureStdout();
    // "0" parses to 0 and bit 14 is added, giving 0x4000; the report prints the parsed number, not
    // the mask.
    EXPECT_TRUE(runtime_toggle_poll(file_.c_str(), state));
    EXPECT_EQ(Mask(), 0x4000u);
    // Unchanged contents return false and print nothing.
    EXPECT_FALSE(runtime_toggle_poll(file_.c_str(), state));
    WriteToggle("0\n"); // the same number again
    EXPECT_FALSE(runtime_toggle_poll(file_.c_str(), state));
    WriteToggle("17\n");
    EXPECT_TRUE(runtime_toggle_poll(file_.c_str(), state));
    EXPECT_EQ(Mask(), 17u | 0x4000u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: disabled optimizations mask=0\n"
                                                      "Runtime: disabled optimizations mask=17\n");
}

TEST_F(Toggles, MissingOrGarbageFileRestoresTheStartingMask) {
    RuntimeToggleState state;
    testing::internal::CaptureStdout();
    // No file at first: the starting value is taken and reported.
    EXPECT_TRUE(runtime_toggle_poll(file_.c_str(), state));
    EXPECT_EQ(Mask(), kRuntimeDefaultDisabledOptimizations);
    WriteToggle("5");
    EXPECT_TRUE(runtime_toggle_poll(file_.c_str(), state));
    // "5" gives 5 | 0x4000 = 0x4005.
    EXPECT_EQ(Mask(), 5u | 0x4000u);
    fs::remove(file_);
    EXPECT_TRUE(runtime_toggle_poll(file_.c_str(), state));
    EXPECT_EQ(Mask(), kRuntimeDefaultDisabledOptimizations);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Runtime: disabled optimizations mask=993959590480200\n"
                   "Runtime: disabled optimizations mask=5\n"
                   "Runtime: disabled optimizations mask=993959590480200\n");

    WriteToggle("5");
    // A valid value first, so the first bad content below counts as a change.
    runtime_toggle_poll(file_.c_str(), state);
    testing::internal::CaptureStdout();
    // All four contents give the starting mask: text, a negative number, an overflowing number and
    // an empty file.
    for (const char* bad : {"garbage\n", "-3\n", "99999999999999999999999\n", ""}) {
        WriteToggle(bad);
        runtime_toggle_poll(file_.c_str(), state);
        EXPECT_EQ(Mask(), kRuntimeDefaultDisabledOptimizations) << bad;
    }
    out = testing::internal::GetCapturedStdout();
    // One complaint for the run of bad contents, one change of the mask.
    EXPECT_EQ(out, "Runtime: toggle file " + file_ +
                       " holds no valid number; using the starting mask\n"
                       "Runtime: disabled optimizations mask=993959590480200\n");

    // An oversized file: only a bounded prefix is read.
    std::string big(1 << 20, ' ');
    // One MiB of spaces before the digit: the digit lies beyond the prefix that is read, so the
    // file holds no valid number.
    big += "1";
    WriteToggle(big);
    testing::internal::CaptureStdout();
    runtime_toggle_poll(file_.c_str(), state);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Mask(), kRuntimeDefaultDisabledOptimizations);
    std::string long_number(5000, '0');
    // 5,001 digits whose value is only 9 are still expected to give the starting mask.
    WriteToggle(long_number + "9");
    testing::internal::CaptureStdout();
    runtime_toggle_poll(file_.c_str(), state);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Mask(), kRuntimeDefaultDisabledOptimizations);
}

TEST_F(Toggles, WatcherFollowsTheFileAndStops) {
    using namespace std::chrono;
    WriteToggle("1\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(runtime_toggle_watcher_start(file_.c_str()));
    EXPECT_FALSE(runtime_toggle_watcher_start(file_.c_str())); // one watcher at a time
    // Polls the mask every 10 ms for up to 3 s and reports whether it reached want.
    const auto wait_for = [&](std::uint64_t want) {
        const auto until = steady_clock::now() + seconds(3);
        while (Mask() != want && steady_clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        return Mask() == want;
    };
    EXPECT_TRUE(wait_for(1u | 0x4000u));
    const auto t0 = steady_clock::now();
    WriteToggle("3\n");
    EXPECT_TRUE(wait_for(3u | 0x4000u));
    // A change seen within one second bounds how often the watcher reads the file.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));

    const auto s0 = steady_clock::now();
    runtime_toggle_watcher_stop();
    // Stop must return within 200 ms, so the watcher cannot be sleeping through a long wait.
    EXPECT_LT(steady_clock::now() - s0, milliseconds(200));
    WriteToggle("9\n");
    std::this_thread::sleep_for(milliseconds(400));
    // 400 ms after a change with no watcher running, the mask still holds the last watched value.
    EXPECT_EQ(Mask(), 3u | 0x4000u); // stopped: no further change
    testing::internal::GetCapturedStdout();

    // It can be started again after a stop.
    ASSERT_TRUE(runtime_toggle_watcher_start(file_.c_str()));
    EXPECT_TRUE(wait_for(9u | 0x4000u));
    runtime_toggle_watcher_stop();
    // An empty or null path is refused.
    EXPECT_FALSE(runtime_toggle_watcher_start(""));
    EXPECT_FALSE(runtime_toggle_watcher_start(nullptr));
}

TEST_F(Toggles, StoreWritesTheFileWhole) {
    // VT_TOGGLE_FILE is read once: this test sets it before the first use.
    ::setenv("VT_TOGGLE_FILE", file_.c_str(), 1);
    // runtime_toggle_file keeps the first value of VT_TOGGLE_FILE it reads, so setting it here
    // only works if nothing earlier in the process asked for it.
    ASSERT_STREQ(runtime_toggle_file(), file_.c_str());
    // 0x10 is written as the decimal line "16\n" through a ".tmp" file, which must be gone
    // afterwards.
    EXPECT_TRUE(runtime_toggle_store(0x10));
    std::FILE* f = std::fopen(file_.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(line, "16\n");
    EXPECT_FALSE(fs::exists(file_ + ".tmp"));
    // The watcher, not the writer, updates the mask.
    EXPECT_EQ(Mask(), kRuntimeDefaultDisabledOptimizations);
    // A toggle file in a missing folder: the mask is stored directly.
    fs::remove_all(dir_);
    // With the folder gone, the file cannot be written: store returns false but puts 0x20 into the
    // mask itself.
    EXPECT_FALSE(runtime_toggle_store(0x20));
    EXPECT_EQ(Mask(), 0x20u);
    fs::create_directories(dir_);
}

} // namespace
