// The launcher window under the test display, driven with xdotool: the side
// bar switches pages and stores the page in launcher.ini; the backup switch
// writes save_backups=5 and leaves the other lines of
// kv8port.ini alone; PLAY starts the fake host with its command line and
// environment; Stop (with its dialog) ends it; with close_on_play the window
// closes once the host runs, and the host runs on; closing while the game is
// prepared asks first.
//
// The clicks go to points of the layout at scale 1, multiplied by the scale
// the window was made with (its width over 1280).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/wait.h>

#include "launcher/core/json.h"
#include "tests/launcher/app/ui_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

bool Alive(int pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

class LauncherWindow : public testing::Test, public kv8test::GameFixture {
protected:
    void SetUp() override {
        if (!kv8test::HaveDisplay())
            GTEST_SKIP() << "needs the test display (DISPLAY)";
        if (!kv8l::IsFile("/usr/bin/xdotool"))
            GTEST_SKIP() << "needs xdotool";
        Build(dir_ / "case");
        kv8test::WriteFile(data_ / "kv8port.ini", "# mine\nfov=90\nother=a b\n");
        env_[u"FAKE_HOST_SLEEP"] = u"60";
    }
    void TearDown() override {
        for (const kv8l::Json& run : Records(toolLog_))
            hosts_.push_back(
                static_cast<int>(kv8l::CStrtoll(run.Str("pid", "0").c_str(), nullptr, 10)));
        for (int pid : hosts_) {
            if (Alive(pid))
                ::kill(pid, SIGKILL);
        }
        if (launcher_.pid > 0) {
            if (!ended_) {
                kv8l::SignalProcess(launcher_, SIGKILL);
                kv8l::WaitProcess(launcher_);
            }
            kv8l::CloseProcess(launcher_);
        }
    }

    std::string Xdotool(const std::vector<std::string>& args) {
        kv8l::ArgList list = {u"/usr/bin/xdotool"};
        for (const std::string& a : args)
            list.push_back(kv8l::Widen(a));
        std::string out;
        kv8l::RunCapture(list, fs::path(), kv8test::WithDisplay(kv8l::CurrentEnvironment()),
                         [&](const std::string& line) { out += line + "\n"; });
        return out;
    }

    bool Open() {
        if (!kv8test::StartLauncher({}, env_, root_ / "launcher.out", launcher_))
            return false;
        const std::string pid = std::to_string(launcher_.pid);
        if (!WaitFor(
                [&] {
                    window_ = kv8l::Trim(
                        Xdotool({"search", "--onlyvisible", "--pid", pid, "--name", "Korvath 8"}));
                    return !window_.empty() && window_.find('\n') == std::string::npos;
                },
                20s)) {
            return false;
        }
        const std::string geometry = Xdotool({"getwindowgeometry", "--shell", window_});
        const std::size_t at = geometry.find("WIDTH=");
        if (at == std::string::npos)
            return false;
        width_ = std::stoi(geometry.substr(at + 6));
        const std::size_t h = geometry.find("HEIGHT=");
        height_ = std::stoi(geometry.substr(h + 7));
        scale_ = width_ / 1280.0;
        std::this_thread::sleep_for(1500ms); // the first frames
        return true;
    }

    // Clicks the point (x, y) of the layout at scale 1.
    void Click(double x, double y) {
        Xdotool({"windowraise", window_});
        Xdotool({"mousemove", "--window", window_, std::to_string(static_cast<int>(x * scale_)),
                 std::to_string(static_cast<int>(y * scale_))});
        std::this_thread::sleep_for(300ms);
        Xdotool({"click", "1"});
        std::this_thread::sleep_for(300ms);
    }
    // Clicks until `done` holds, at most three times: other programs' windows
    // on the same display may take a click.
    bool ClickUntil(double x, double y, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Click(x, y);
            if (WaitFor(done, 5s))
                return true;
        }
        return false;
    }
    // Clicks PLAY until the start begins (launcher.log is written anew).
    bool Play() {
        const fs::path log = data_ / "launcher.log";
        const kv8l::FileStamp before = kv8l::FileStampOf(log);
        return ClickUntil(463, 343, [&] { return !(kv8l::FileStampOf(log) == before); });
    }
    // Clicks relative to the window's centre (the dialogs are centred).
    void ClickFromCentre(double dx, double dy) {
        Click(width_ / 2.0 / scale_ + dx, height_ / 2.0 / scale_ + dy);
    }

    static std::vector<kv8l::Json> Records(const fs::path& path) {
        std::vector<kv8l::Json> out;
        const std::string text = kv8test::ReadFile(path);
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break;
            kv8l::Json v;
            if (kv8l::ParseJson(text.substr(at, end - at), v))
                out.push_back(std::move(v));
            at = end + 1;
        }
        return out;
    }

    std::vector<kv8l::Json> HostRuns() {
        std::vector<kv8l::Json> out = Records(hostLog_);
        for (const kv8l::Json& run : out) {
            const int pid =
                static_cast<int>(kv8l::CStrtoll(run.Str("pid", "0").c_str(), nullptr, 10));
            if (std::find(hosts_.begin(), hosts_.end(), pid) == hosts_.end())
                hosts_.push_back(pid);
        }
        return out;
    }

    // Waits for the launcher to end; gives its exit status.
    bool Ended(int& status, std::chrono::milliseconds limit) {
        ended_ = WaitFor(
            [&] { return ::waitpid(launcher_.pid, &status, WNOHANG) == launcher_.pid; }, limit);
        return ended_;
    }

    kv8test::TempDir dir_;
    kv8l::ProcessInfo launcher_;
    bool ended_ = false;
    std::string window_;
    int width_ = 0, height_ = 0;
    double scale_ = 1.0;
    std::vector<int> hosts_;
};

TEST_F(LauncherWindow, PagesSwitchesPlayStopAndClosing) {
    ASSERT_TRUE(Open()) << kv8test::ReadFile(root_ / "launcher.out");

    // The side bar: each click stores the page in launcher.ini.
    const auto page = [&](const std::string& n) {
        return [&, n] {
            return kv8test::ReadFile(data_ / "launcher.ini").find("\npage=" + n + "\n") !=
                   std::string::npos;
        };
    };
    EXPECT_TRUE(ClickUntil(100, 188 + 10 + 46 + 23, page("1")))
        << kv8test::ReadFile(data_ / "launcher.ini");
    ASSERT_TRUE(ClickUntil(100, 188 + 10 + 23, page("0")))
        << kv8test::ReadFile(data_ / "launcher.ini");

    // The backup switch.
    EXPECT_TRUE(ClickUntil(280, 711, [&] {
        return kv8test::ReadFile(data_ / "kv8port.ini") ==
               "# mine\nfov=90\nother=a b\nsave_backups=5\n";
    })) << kv8test::ReadFile(data_ / "kv8port.ini");

    // PLAY starts the host with its command line and environment.
    ASSERT_TRUE(Play());
    ASSERT_TRUE(WaitFor([&] { return HostRuns().size() == 1; }, 30s));
    const kv8l::Json run = HostRuns()[0];
    const kv8l::Json* argv = run.Find("argv");
    ASSERT_NE(argv, nullptr);
    ASSERT_GE(argv->items.size(), 2u);
    EXPECT_EQ(argv->items[0].text, host_.string());
    EXPECT_EQ(argv->items[1].text, (data_ / "out/boot-linked.bin").string());
    const kv8l::Json* env = run.Find("env");
    ASSERT_NE(env, nullptr);
    EXPECT_NE(env->Find("KV8_LAUNCHER_VARS"), nullptr);
    EXPECT_NE(env->Find("FAKE_HOST_SLEEP"), nullptr);
    const int first = hosts_.back();
    EXPECT_TRUE(Alive(first));

    // Stop, then the dialog's "Stop the game". On a busy machine a frame may
    // come late: the pair is clicked again while the host lives (a click on
    // the dialog's place without the dialog lands on the ready card, one on
    // Stop with the dialog open outside the dialog).
    std::this_thread::sleep_for(1s);
    bool stopped = false;
    for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
        Click(318, 417);
        std::this_thread::sleep_for(500ms);
        ClickFromCentre(-114, 11);
        stopped = WaitFor([&] { return !Alive(first); }, 5s);
    }
    EXPECT_TRUE(stopped) << "Stop ends the host";

    // close_on_play: the launcher closes once the host runs; the host runs on.
    std::this_thread::sleep_for(1500ms);
    const auto closeOn = [&] {
        return kv8test::ReadFile(data_ / "launcher.ini").find("close_on_play=1") !=
               std::string::npos;
    };
    ASSERT_TRUE(ClickUntil(280, 679, closeOn));
    ASSERT_TRUE(Play());
    ASSERT_TRUE(WaitFor([&] { return HostRuns().size() == 2; }, 30s));
    const int second = hosts_.back();
    int status = 0;
    ASSERT_TRUE(Ended(status, 15s)) << "the window closes";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Alive(second)) << "the game keeps running";

    // Closing while the game is still being prepared asks first: Cancel keeps
    // the window, Close ends the launcher; the host is never started. (The
    // same test case, so that two windows never lie over each other.)
    kv8l::CloseProcess(launcher_);
    launcher_ = kv8l::ProcessInfo();
    ended_ = false;
    fs::remove_all(data_ / "out"); // the conversion runs again, slowly
    env_[u"FAKE_PORT"] = u"{\"prepare.py\": {\"sleep\": 60}}";
    ASSERT_TRUE(Open()) << kv8test::ReadFile(root_ / "launcher.out");
    ASSERT_TRUE(Play());
    Click(1280 - 23, 19);      // the title bar's close button
    ClickFromCentre(-120, 11); // the dialog's Cancel
    EXPECT_FALSE(Ended(status, 1500ms)) << "Cancel keeps the launcher";
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        Click(1280 - 23, 19);
        std::this_thread::sleep_for(500ms);
        ClickFromCentre(-223, 11); // the dialog's Close
        closed = Ended(status, 5s);
    }
    ASSERT_TRUE(closed) << "Close ends the launcher";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(HostRuns().size(), 2u) << "no host was started";
}

} // namespace
