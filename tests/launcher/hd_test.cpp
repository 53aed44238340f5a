// HD texture builds: the marker, the "@" lines, and the query and build
// workers against the fake tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "launcher/core/hd.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8l::Widen;
using kv8test::TempDir;
using kv8test::WriteFile;

// Each test gets a fresh temp dir for the job's data, port and game paths, with the fake tool
// copied in as the port's tools/kv8_hd_textures.py. The log and recheck callbacks only record, so
// tests read back what HdLine, HdStatus and BuildHd reported.
class Hd : public testing::Test {
protected:
    void SetUp() override {
        job_.paths.data = dir_ / "data";
        job_.paths.port = dir_ / "port";
        job_.game = dir_ / "game";
        job_.python.command = {Widen(kv8test::Python3())};
        job_.python.found = true;
        WriteFile(job_.paths.port / "tools/kv8_hd_textures.py",
                  kv8test::ReadFile(kv8test::DataDir() / "fake_port_tool.py"));
        // The lock is needed because Log() reads log_ on the test thread while a query or build
        // started by HdStatus or BuildHd may still be appending.
        job_.log = [this](const std::string& l) {
            std::lock_guard lock(logLock_);
            log_.push_back(l);
        };
        // Counted atomically for the same reason; the Lines test checks that only "@complete 1"
        // calls it.
        job_.recheck = [this] { ++rechecks_; };
        ::setenv("FAKE_TOOL_LOG", (dir_ / "calls.jsonl").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("FAKE_TOOL_LOG");
        ::unsetenv("FAKE_PORT");
    }
    // The plan is JSON keyed by the script's file name, with lines pasted in raw, so it must
    // already be a JSON array: Tool(R"(["a"])", 2) sets {"kv8_hd_textures.py": {"lines": ["a"],
    // "exit": 2}}.
    void Tool(const std::string& lines, int exit) {
        const std::string plan = R"({"kv8_hd_textures.py": {"lines": )" + lines + R"(, "exit": )" +
                                 std::to_string(exit) + "}}";
        ::setenv("FAKE_PORT", plan.c_str(), 1);
    }
    // Polls every 10 ms, at most 1000 times (about 10 s), until neither flag is set. The final
    // ASSERT turns a worker that never ends into a failure instead of a hang, though it returns
    // only from Wait, not from the test.
    void Wait() {
        for (int i = 0; i < 1000 && (state_.building.load() || state_.querying.load()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(state_.building.load() || state_.querying.load());
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(logLock_);
        return log_;
    }

    TempDir dir_;
    kv8l::HdJob job_;
    kv8l::HdState state_;
    std::mutex logLock_;
    std::vector<std::string> log_;
    std::atomic<int> rechecks_{0};
};

// The installed levels come back as a bit mask, level n giving bit n-1: levels 1 and 3 complete
// give 1 + 4 = 5. Only an exact first line kv8-hd-set 1 counts; text after it on that line is
// allowed, but a leading space or version 2 gives 0. "started" lines and level 4 add nothing,
// extra spaces and a plus sign are read, and an empty or missing marker gives 0.
TEST_F(Hd, MarkerLevels) {
    const fs::path marker = kv8l::HdDir(job_.paths) / "kv8-hd-set.txt";
    EXPECT_EQ(kv8l::HdDir(job_.paths), dir_ / "data/user/textures/hd");
    EXPECT_EQ(kv8l::HdLevelsInstalled(job_.paths), 0u);
    struct Row {
        const char* text;
        std::uint32_t want;
    } rows[] = {
        {"kv8-hd-set 1\nlevel 1 complete\nlevel 3 complete\r\n", 5},
        {"kv8-hd-set 1 (kv8_hd_textures)\nlevel 4 complete\nlevel 2 started\nnote\nlevel 2 "
         "complete",
         2},
        {"kv8-hd-set 2\nlevel 1 complete\n", 0},
        {" kv8-hd-set 1\nlevel 1 complete\n", 0},
        {"kv8-hd-set 1\nlevel   2 complete\nlevel +3 complete\n", 6},
        {"", 0},
    };
    for (const Row& r : rows) {
        WriteFile(marker, r.text);
        EXPECT_EQ(kv8l::HdLevelsInstalled(job_.paths), r.want) << r.text;
    }
}

// Each @ line sets its field in state_. @plan and @level name levels 1 to 3, stored at index
// level-1, so "@plan 2 40 100" fills done[1] and total[1], while level 0 and level 4 are dropped.
TEST_F(Hd, Lines) {
    std::string error, last;
    auto line = [&](const char* l) { kv8l::HdLine(state_, job_, l, error, last); };
    line("@need 123456789012");
    line("@disk 10 20");
    line("@download 5 50");
    line("@plan 2 40 100");
    line("@plan 0 1 1");
    line("@level 4 1 1");
    line("@level 3 7 9");
    line("@eta 61");
    line("@texture ui/menu.dds");
    line("@gpu Fake GPU");
    line("@note hello");
    // A bare @complete does not call recheck; only "@complete 1" does.
    line("@complete");
    EXPECT_EQ(rechecks_.load(), 0);
    line("@complete 1");
    EXPECT_EQ(rechecks_.load(), 1);
    EXPECT_EQ(state_.need.load(), 123456789012u);
    EXPECT_EQ(state_.diskNeeded.load(), 10u);
    EXPECT_EQ(state_.diskFree.load(), 20u);
    EXPECT_EQ(state_.downloaded.load(), 5u);
    EXPECT_EQ(state_.downloadTotal.load(), 50u);
    EXPECT_EQ(state_.done[1].load(), 40);
    EXPECT_EQ(state_.total[1].load(), 100);
    EXPECT_EQ(state_.done[0].load(), 0);
    EXPECT_EQ(state_.done[2].load(), 7);
    EXPECT_EQ(state_.total[2].load(), 9);
    EXPECT_EQ(state_.eta.load(), 61);
    EXPECT_EQ(state_.texture, "ui/menu.dds");
    EXPECT_EQ(state_.gpu, "Fake GPU");
    // @note goes to the log with the "HD textures: " prefix and leaves last alone.
    EXPECT_EQ(Log(), (std::vector<std::string>{"HD textures: hello"}));
    EXPECT_EQ(last, "");
    // Lines starting with '[' and empty lines leave last as it was; other plain text replaces it,
    // and @error fills error instead.
    line("[progress bar]");
    line("");
    EXPECT_EQ(last, "");
    line("plain words");
    EXPECT_EQ(last, "plain words");
    line("@error disk full");
    EXPECT_EQ(error, "disk full");
}

// HdCommand is the Python command, the port script and its --game, --data and --cancel arguments,
// the cancel file being data/hd-build.cancel. HdStatus adds --status as the last argument (the
// fake logs each argument list as JSON, hence the match on "--status" before the closing bracket)
// and runs in the background.
TEST_F(Hd, CommandAndStatusQuery) {
    EXPECT_EQ(
        kv8l::HdCommand(job_),
        (kv8l::ArgList{Widen(kv8test::Python3()),
                       Widen((dir_ / "port/tools/kv8_hd_textures.py").string()), u"--game",
                       Widen((dir_ / "game").string()), u"--data", Widen((dir_ / "data").string()),
                       u"--cancel", Widen((dir_ / "data/hd-build.cancel").string())}));
    Tool(R"(["@need 1000", "@disk 5 6", "@plan 1 0 20"])", 0);
    kv8l::HdStatus(state_, job_);
    Wait();
    EXPECT_TRUE(state_.known.load());
    EXPECT_EQ(state_.need.load(), 1000u);
    EXPECT_EQ(state_.total[0].load(), 20);
    EXPECT_NE(kv8test::ReadFile(dir_ / "calls.jsonl").find("\"--status\"]"), std::string::npos);

    // A failing status run clears known; queryError takes the @error text, or, with no output,
    // names the script and its exit code.
    Tool(R"(["working", "@error no game textures found"])", 2);
    kv8l::HdStatus(state_, job_);
    Wait();
    EXPECT_FALSE(state_.known.load());
    EXPECT_EQ(state_.queryError, "no game textures found");
    Tool("[]", 3);
    kv8l::HdStatus(state_, job_);
    Wait();
    EXPECT_EQ(state_.queryError, "tools/kv8_hd_textures.py did not run (exit 3)");
}

// Every row starts with a leftover cancel file and the first still completes, so an old cancel
// does not stop a new build; afterwards the file is gone and eta is back at -1. "@error cancelled"
// is not a failure; without @error the last plain output line is the reason, and with no output at
// all the exit code is.
TEST_F(Hd, BuildResults) {
    struct Row {
        const char* lines;
        int exit;
        bool failed;
        const char* message;
        const char* logged;
    } rows[] = {
        {R"(["@level 1 20 20", "@complete 1"])", 0, false,
         "HD textures built. The game uses them from its next start (Settings, HD textures).",
         "HD textures: built"},
        {R"(["@error cancelled"])", 1, false,
         "Stopped. What is finished stays, and Build goes on from there.",
         "HD textures: cancelled"},
        {R"(["Traceback", "ValueError: boom"])", 1, true,
         "Stopped: ValueError: boom. What is finished stays.", "HD textures: ValueError: boom"},
        {"[]", 4, true, "Stopped: the build stopped (exit 4). What is finished stays.",
         "HD textures: the build stopped (exit 4)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        {
            std::lock_guard lock(logLock_);
            log_.clear();
        }
        WriteFile(dir_ / "data/hd-build.cancel", "cancel"); // stale
        Tool(r.lines, r.exit);
        kv8l::BuildHd(state_, job_);
        Wait();
        EXPECT_EQ(state_.failed, r.failed);
        EXPECT_EQ(state_.message, r.message);
        EXPECT_EQ(Log(), (std::vector<std::string>{"HD textures: building from the game files",
                                                   r.logged}));
        EXPECT_EQ(state_.eta.load(), -1);
        EXPECT_FALSE(fs::exists(dir_ / "data/hd-build.cancel"));
    }
    // Without Python the build fails at once, with nothing running to wait for, and python.text
    // goes into the message.
    job_.python.found = false;
    job_.python.text = "not found";
    kv8l::BuildHd(state_, job_);
    EXPECT_TRUE(state_.failed);
    EXPECT_EQ(state_.message, "Not built: Python was not found (not found).");
    // Refused while the game runs: nothing changes.
    job_.python.found = true;
    // While the game runs BuildHd starts nothing and leaves the previous message.
    job_.gameRunning = true;
    kv8l::BuildHd(state_, job_);
    EXPECT_FALSE(state_.building.load());
    EXPECT_EQ(state_.message, "Not built: Python was not found (not found).");
}

} // namespace
