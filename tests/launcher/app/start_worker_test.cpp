// The Play page's start worker on its own thread against fake tools and a
// fake host: the flags through a normal end, a restart, a stop by signal and
// a failed start, with the interface thread reading the flags meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "launcher/app/pages.h"
#include "launcher/app/ui_state.h"
#include "launcher/core/json.h"
#include "tests/launcher/launch_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv8ui::g;

class StartWorker : public testing::Test, public kv8test::GameFixture {
protected:
    void SetUp() override {
        Build(dir_ / "case");
        saved_ = kv8l::CurrentEnvironment();
        {
            std::lock_guard lock(g.logLock);
            g.log.clear();
        }
        g.busy = false;
        g.gameAlive = false;
        g.gameRunning = false;
        g.screenshotMode = false;
        g.postForcedClose = [this] { ++forcedCloses_; };
    }
    void TearDown() override {
        if (g.worker.joinable())
            g.worker.join();
        g.postForcedClose = nullptr;
        ::clearenv();
        for (const auto& [name, value] : saved_)
            ::setenv(kv8l::Narrow(name).c_str(), kv8l::Narrow(value).c_str(), 1);
    }
    // The fixture's environment becomes the process's (the worker's Launch
    // reads it); set before the worker starts.
    void UseEnvironment() {
        ::clearenv();
        for (const auto& [name, value] : env_)
            ::setenv(kv8l::Narrow(name).c_str(), kv8l::Narrow(value).c_str(), 1);
        g.paths = paths_;
        g.settings = settings_;
    }
    // Reads the flags as the frames do until the worker is done.
    void WaitUntilIdle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g.busy.load() && std::chrono::steady_clock::now() < end) {
            (void)g.gameAlive.load();
            (void)g.gameRunning.load();
            (void)kv8ui::LogLines();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(g.busy.load());
        g.worker.join();
    }
    bool WaitAlive() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!g.gameAlive.load() && g.busy.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return g.gameAlive.load();
    }
    std::string LastLine() {
        const std::vector<std::string> lines = kv8ui::LogLines();
        return lines.empty() ? std::string() : lines.back();
    }

    kv8test::TempDir dir_;
    kv8l::EnvMap saved_;
    std::atomic<int> forcedCloses_{0};
};

TEST_F(StartWorker, GameClosedWithItsExitCode) {
    env_[u"FAKE_HOST_EXIT"] = u"3";
    UseEnvironment();
    kv8ui::StartGame();
    EXPECT_TRUE(g.busy.load());
    WaitUntilIdle();
    EXPECT_EQ(LastLine(), "Game closed (exit 3).");
    EXPECT_FALSE(g.gameAlive.load());
    EXPECT_TRUE(g.gameRunning.load()) << "left for the frame's check";
    EXPECT_EQ(g.gameProcess.pid, 0);
    EXPECT_EQ(forcedCloses_.load(), 0);
    // The host ran with the fixture's argv and environment.
    const std::string log = kv8test::ReadFile(hostLog_);
    EXPECT_NE(log.find("\"argv\""), std::string::npos);
}

TEST_F(StartWorker, RestartLineAndCloseOnPlay) {
    env_[u"FAKE_HOST_PRINT"] = u"Runtime: restarting";
    settings_.close_on_play = true;
    UseEnvironment();
    kv8ui::StartGame();
    WaitUntilIdle();
    EXPECT_EQ(LastLine(),
              "The game restarted itself (Apply and restart): it runs on without the launcher.");
    EXPECT_EQ(forcedCloses_.load(), 1);
}

TEST_F(StartWorker, StopEndsTheGameBySignal) {
    env_[u"FAKE_HOST_SLEEP"] = u"60";
    UseEnvironment();
    kv8ui::StartGame();
    ASSERT_TRUE(WaitAlive());
    kv8ui::StopGame();
    WaitUntilIdle();
    EXPECT_EQ(LastLine(), "Game closed (exit " + std::to_string(128 + SIGKILL) + ").");
    // A stop after the end signals nothing.
    kv8ui::StopGame();
}

TEST_F(StartWorker, FailedStartClearsBusy) {
    settings_.game_dir = (root_ / "nothing").string();
    UseEnvironment();
    kv8ui::StartGame();
    WaitUntilIdle();
    EXPECT_FALSE(g.gameAlive.load());
    EXPECT_FALSE(g.gameRunning.load());
    const std::string last = LastLine();
    EXPECT_EQ(last.rfind("ERROR", 0), 0u) << last;
    EXPECT_FALSE(fs::exists(hostLog_));
}

// PLAY uses copies of the folders and settings: a change on the interface
// thread after PLAY does not reach the running start.
TEST_F(StartWorker, WorkerUsesTheSettingsOfThePlayClick) {
    UseEnvironment();
    kv8ui::StartGame();
    g.settings.game_dir = (root_ / "nothing").string();
    g.settings.python = "/nonexistent/python";
    WaitUntilIdle();
    EXPECT_EQ(LastLine(), "Game closed (exit 0).");
}

} // namespace
