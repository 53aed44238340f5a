// The launcher window under the test display, driven with xdotool: the side
// bar switches pages and stores the page in launcher.ini; the backup switch
// writes save_backups=5 and leaves the other lines of
// kv8port.ini alone; PLAY starts the fake host with its command line and
// environment; Stop (with its dialog) ends it; with close_on_play the window
// closes once the host runs, and the host runs on; closing while the game is
// prepared asks first; the Keyboard page's key capture writes input.ini and
// the Settings page's VRR switch kv8port.ini; the DLSS and HD dialogs match
// their references (KV8_UPDATE_REFERENCES=1 writes them anew). A quick click
// that moves on at once still counts on a side-bar entry, a switch and PLAY.
// Every click is made once, when the window shows what a player would click
// (a dialog is clicked once it is drawn): a lost click fails at its step.
//
// The clicks go to points of the layout at scale 1, multiplied by the scale
// the window was made with (its width over 1280).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/wait.h>

#include "launcher/core/json.h"
#include "tests/launcher/app/ui_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the threads of process `pid` have waited for a processor, in all (their run-queue
// delays in the kernel's scheduler statistics); zero where the kernel keeps no such count.
std::chrono::nanoseconds RunQueueWait(int pid) {
    long long total = 0;
    std::error_code ec;
    for (fs::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && task != end; task.increment(ec)) {
        std::ifstream in(task->path() / "schedstat");
        long long running = 0, waiting = 0;
        if (in >> running >> waiting)
            total += waiting;
    }
    return std::chrono::nanoseconds(total);
}

bool Alive(int pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

class LauncherWindow : public testing::Test, public kv8test::GameFixture {
protected:
    // Waits until `done` holds, for at most `limit` plus the time the machine's load keeps the
    // launcher's threads from a processor meanwhile: the launcher's window takes about a second
    // of processor time to open, but many seconds on a busy machine. That allowance is at most
    // `limit` again: the launcher's threads wait for processors side by side, so their waits
    // add up faster than the clock runs, and a step the window lost must still fail at that step.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        const int pid = launcher_.pid;
        const std::chrono::nanoseconds held_before = pid > 0 ? RunQueueWait(pid) : 0ns;
        const auto held_back = [&] {
            return pid > 0 ? std::clamp<std::chrono::nanoseconds>(RunQueueWait(pid) - held_before,
                                                                  0ns, limit)
                           : 0ns;
        };
        while (std::chrono::steady_clock::now() - start < limit + held_back()) {
            if (done())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    // The window as the display shows it now; empty when it could not be taken.
    kv8test::Image Screen() {
        const fs::path shot = root_ / "screen.png";
        std::error_code ec;
        fs::remove(shot, ec);
        kv8l::RunCapture(
            {u"/usr/bin/import", u"-window", kv8l::Widen(window_), kv8l::PathArg(shot)}, fs::path(),
            kv8test::WithDisplay(kv8l::CurrentEnvironment()), [](const std::string&) {});
        kv8test::Image image;
        if (!image.Load(shot))
            image = kv8test::Image();
        return image;
    }
    // Waits until the window shows what `seen` looks for.
    bool WaitSeen(const std::function<bool(const kv8test::Image&)>& seen,
                  std::chrono::milliseconds limit = 5s) {
        return WaitFor(
            [&] {
                const kv8test::Image screen = Screen();
                return !screen.rgba.empty() && seen(screen);
            },
            limit);
    }
    // The point (x, y) of the layout at scale 1 shows #RRGGBB.
    bool Shows(const kv8test::Image& screen, double x, double y, unsigned rgb) const {
        const int px = static_cast<int>(x * scale_);
        const int py = static_cast<int>(y * scale_);
        return px >= 0 && py >= 0 && px < screen.width && py < screen.height &&
               screen.Near(px, py, rgb, 24);
    }
    // The side bar marks the page shown with a gold edge, undimmed: no dialog is up.
    std::function<bool(const kv8test::Image&)> ShowsPage(int page) {
        return [this, page](const kv8test::Image& screen) {
            return Shows(screen, 2, 188 + 10 + 46 * page + 23, 0xD9B45F);
        };
    }
    // A dialog is up over the page: the side bar's gold edge of the page is dimmed.
    std::function<bool(const kv8test::Image&)> DialogOver(int page) {
        return [this, page](const kv8test::Image& screen) {
            return Shows(screen, 2, 188 + 10 + 46 * page + 23, 0x594A27);
        };
    }
    // A dialog is up with its red button (as drawn, or under the pointer) at (dx, dy) from
    // the window's centre (the dialogs are centred).
    std::function<bool(const kv8test::Image&)> DialogButton(double dx, double dy) {
        return [this, dx, dy](const kv8test::Image& screen) {
            const double x = width_ / 2.0 / scale_ + dx, y = height_ / 2.0 / scale_ + dy;
            return Shows(screen, x, y, 0xA8231B) || Shows(screen, x, y, 0xC42E22);
        };
    }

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
        // The window and its size are read together until both are there: on a busy
        // machine a window found by the search may not answer the size query yet.
        if (!WaitFor(
                [&] {
                    window_ = kv8l::Trim(
                        Xdotool({"search", "--onlyvisible", "--pid", pid, "--name", "Korvath 8"}));
                    if (window_.empty() || window_.find('\n') != std::string::npos)
                        return false;
                    const std::string geometry = Xdotool({"getwindowgeometry", "--shell", window_});
                    const std::size_t w = geometry.find("WIDTH=");
                    const std::size_t h = geometry.find("HEIGHT=");
                    if (w == std::string::npos || h == std::string::npos)
                        return false;
                    width_ = std::atoi(geometry.c_str() + w + 6);
                    height_ = std::atoi(geometry.c_str() + h + 7);
                    return width_ > 0 && height_ > 0;
                },
                30s)) {
            return false;
        }
        scale_ = width_ / 1280.0;
        // The first frame: the side bar marks a page.
        return WaitSeen(
            [&](const kv8test::Image& screen) {
                for (int page = 0; page < 8; ++page) {
                    if (ShowsPage(page)(screen))
                        return true;
                }
                return false;
            },
            30s);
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
    // Presses a key in the window: it takes the focus first (other programs'
    // windows on the same display may have taken it).
    void Key(const std::string& name) {
        Xdotool({"windowfocus", window_});
        Xdotool({"key", "--clearmodifiers", name});
    }
    // Clicks once and waits until `done` holds. There is no second try: a
    // click the window loses fails the test.
    bool ClickThen(double x, double y, const std::function<bool()>& done) {
        Click(x, y);
        return WaitFor(done, 5s);
    }
    // Clicks the point (x, y) of the layout at scale 1 as a quick hand does:
    // the pointer rests on it, the button goes down for 0.2 s, and right
    // after the release the pointer leaves for the banner, where nothing
    // answers a click. The release and the move reach the window together.
    void ClickAndLeave(double x, double y) {
        Xdotool({"windowraise", window_});
        Xdotool({"mousemove", "--window", window_, std::to_string(static_cast<int>(x * scale_)),
                 std::to_string(static_cast<int>(y * scale_))});
        std::this_thread::sleep_for(300ms);
        Xdotool({"mousedown", "1", "sleep", "0.2", "mouseup", "1", "mousemove", "--window", window_,
                 std::to_string(static_cast<int>(640 * scale_)),
                 std::to_string(static_cast<int>(100 * scale_))});
    }
    // The start began: launcher.log was written anew.
    std::function<bool()> Started() {
        const fs::path log = data_ / "launcher.log";
        const kv8l::FileStamp before = kv8l::FileStampOf(log);
        return [this, log, before] { return !(kv8l::FileStampOf(log) == before); };
    }
    // Clicks PLAY; true once the start begins.
    bool Play() {
        return ClickThen(463, 343, Started());
    }
    // launcher.ini holds the page `n`.
    std::function<bool()> PageIs(const std::string& n) {
        return [this, n] {
            return kv8test::ReadFile(data_ / "launcher.ini").find("\npage=" + n + "\n") !=
                   std::string::npos;
        };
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
    const auto page = [&](const std::string& n) { return PageIs(n); };
    EXPECT_TRUE(ClickThen(100, 188 + 10 + 46 + 23, page("1")))
        << kv8test::ReadFile(data_ / "launcher.ini");
    ASSERT_TRUE(ClickThen(100, 188 + 10 + 23, page("0")))
        << kv8test::ReadFile(data_ / "launcher.ini");

    // The backup switch.
    EXPECT_TRUE(ClickThen(280, 711, [&] {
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

    // Stop, once the window shows it, then the dialog's "Stop the game".
    ASSERT_TRUE(WaitSeen([&](const kv8test::Image& screen) {
        return Shows(screen, 262, 417, 0x342822) || Shows(screen, 262, 417, 0x4E3A2E);
    })) << "the Stop button shows";
    Click(318, 417);
    ASSERT_TRUE(WaitSeen(DialogButton(-188, 11))) << "Stop asks first";
    ClickFromCentre(-114, 11);
    EXPECT_TRUE(WaitFor([&] { return !Alive(first); }, 5s)) << "Stop ends the host";

    // close_on_play: the launcher closes once the host runs; the host runs on. The switch is
    // clicked once PLAY shows again (without the Stop button the switches move up).
    ASSERT_TRUE(WaitSeen([&](const kv8test::Image& screen) {
        return ShowsPage(0)(screen) &&
               (Shows(screen, 290, 343, 0xA8231B) || Shows(screen, 290, 343, 0xC42E22));
    })) << "PLAY shows again";
    const auto closeOn = [&] {
        return kv8test::ReadFile(data_ / "launcher.ini").find("close_on_play=1") !=
               std::string::npos;
    };
    ASSERT_TRUE(ClickThen(280, 679, closeOn));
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
    const auto asks = DialogButton(-276, 11); // the dialog's Close
    Click(1280 - 23, 19);                     // the title bar's close button
    ASSERT_TRUE(WaitSeen(asks)) << "closing asks first";
    ClickFromCentre(-120, 11); // the dialog's Cancel
    ASSERT_TRUE(WaitSeen([&](const kv8test::Image& screen) {
        return ShowsPage(0)(screen) && !asks(screen);
    })) << "Cancel closes the dialog";
    EXPECT_FALSE(Ended(status, 0ms)) << "Cancel keeps the launcher";
    Click(1280 - 23, 19);
    ASSERT_TRUE(WaitSeen(asks)) << "closing asks again";
    ClickFromCentre(-223, 11); // the dialog's Close
    ASSERT_TRUE(Ended(status, 5s)) << "Close ends the launcher";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(HostRuns().size(), 2u) << "no host was started";

    // A third window: the Keyboard page's key capture and the Settings
    // page's VRR switch.
    kv8l::CloseProcess(launcher_);
    launcher_ = kv8l::ProcessInfo();
    ended_ = false;
    env_.erase(u"FAKE_PORT");
    kv8test::WriteFile(host_.parent_path() / kv8l::kDlssBridge, "bridge");
    ASSERT_TRUE(Open()) << kv8test::ReadFile(root_ / "launcher.out");

    // The DLSS and HD dialogs as the Game folder page opens them, against
    // their references; each closes with its Cancel.
    ASSERT_TRUE(ClickThen(100, 266, page("1"))) << kv8test::ReadFile(data_ / "launcher.ini");
    const struct {
        double x, y;             // the page's button
        double cancelX, cancelY; // the dialog's Cancel, from the window's centre
        const char* reference;
    } dialogs[] = {{377, 750, -49, 135, "dialog_dlss.png"}, {353, 810, -69, 253, "dialog_hd.png"}};
    for (const auto& d : dialogs) {
        Click(d.x, d.y);
        ASSERT_TRUE(WaitSeen(DialogOver(1))) << d.reference << ": the button opens its dialog";
        const fs::path shot = root_ / d.reference;
        Xdotool({"mousemove", "--window", window_, "0", "0"});
        const auto capture = [&] {
            kv8l::RunCapture(
                {u"/usr/bin/import", u"-window", kv8l::Widen(window_), kv8l::PathArg(shot)},
                fs::path(), kv8test::WithDisplay(kv8l::CurrentEnvironment()),
                [](const std::string&) {});
        };
        const fs::path reference = kv8test::DataDir() / "ui" / d.reference;
        if (std::getenv("KV8_UPDATE_REFERENCES") != nullptr) {
            std::this_thread::sleep_for(1500ms); // the HD status query ends
            capture();
            fs::copy_file(shot, reference, fs::copy_options::overwrite_existing);
        } else {
            kv8test::Image b;
            ASSERT_TRUE(b.Load(reference)) << reference;
            // The dialog opens, its HD status query ends and the pointer leaves it: the
            // window is taken until it matches.
            double off = 1.0;
            std::string bands = "no picture";
            WaitFor(
                [&] {
                    capture();
                    kv8test::Image a;
                    if (!a.Load(shot))
                        return false;
                    off = kv8test::DifferingFraction(a, b, 48);
                    bands = kv8test::DifferingBands(a, b, 48);
                    return off <= 0.02;
                },
                15s);
            EXPECT_LE(off, 0.02) << d.reference << ": " << off * 100 << "% of the pixels differ ("
                                 << bands << ")";
        }
        ClickFromCentre(d.cancelX, d.cancelY);
        ASSERT_TRUE(WaitSeen(ShowsPage(1))) << d.reference << ": Cancel closes the dialog";
    }
    ASSERT_TRUE(ClickThen(100, 404, page("4"))) << kv8test::ReadFile(data_ / "launcher.ini");
    const fs::path input = data_ / "input.ini";
    const auto has = [&](const std::string& line) {
        return kv8test::ReadFile(input).find(line) != std::string::npos;
    };
    // The circle's Key, then, once its capture shows, Insert (not bound: the
    // capture stays open), then Space, which moves from the cross's second key.
    Click(780, 625);
    ASSERT_TRUE(WaitSeen(DialogOver(4))) << "the key capture opens";
    Key("Insert");
    Key("space");
    const bool bound = WaitFor([&] { return has("key.circle=Space|Mouse Middle\n"); }, 5s);
    EXPECT_FALSE(has("Insert")) << "Insert is never bound";
    ASSERT_TRUE(bound) << kv8test::ReadFile(input);
    EXPECT_TRUE(has("key.cross=M\n")) << kv8test::ReadFile(input);
    // Escape ends a capture and writes nothing; a key after it binds nothing
    // (the side-bar click after it shows that the window has taken it).
    const kv8l::FileStamp bindings = kv8l::FileStampOf(input);
    Click(780, 625);
    ASSERT_TRUE(WaitSeen(DialogOver(4))) << "the key capture opens again";
    Key("Escape");
    ASSERT_TRUE(WaitSeen(ShowsPage(4))) << "Escape ends the capture";
    Key("k");

    // The VRR switch writes vrr=1 and leaves the other lines as they were
    // (the game starts above completed the file).
    ASSERT_TRUE(ClickThen(100, 312, page("2"))) << kv8test::ReadFile(data_ / "launcher.ini");
    EXPECT_EQ(kv8l::FileStampOf(input), bindings) << kv8test::ReadFile(input);
    std::string want = kv8test::ReadFile(data_ / "kv8port.ini");
    const std::size_t vrr = want.find("\nvrr=0\n");
    if (vrr != std::string::npos)
        want[vrr + 5] = '1';
    else
        want += "vrr=1\n";
    EXPECT_TRUE(ClickThen(892, 748, [&] {
        return kv8test::ReadFile(data_ / "kv8port.ini") == want;
    })) << kv8test::ReadFile(data_ / "kv8port.ini");
}

// A quick click that moves on at once still counts where it happened: on a
// side-bar entry (the page is shown and stored in launcher.ini), on a switch
// (kv8port.ini) and on PLAY (the start begins). One click each.
TEST_F(LauncherWindow, AClickFollowedAtOnceByAMoveStillCounts) {
    ASSERT_TRUE(Open()) << kv8test::ReadFile(root_ / "launcher.out");

    ClickAndLeave(100, 188 + 10 + 2 * 46 + 23); // Settings
    EXPECT_TRUE(WaitFor(PageIs("2"), 5s)) << kv8test::ReadFile(data_ / "launcher.ini");
    ClickAndLeave(100, 188 + 10 + 23); // Play
    ASSERT_TRUE(WaitFor(PageIs("0"), 5s)) << kv8test::ReadFile(data_ / "launcher.ini");

    ClickAndLeave(280, 711); // the backup switch
    EXPECT_TRUE(WaitFor(
        [&] {
            return kv8test::ReadFile(data_ / "kv8port.ini") ==
                   "# mine\nfov=90\nother=a b\nsave_backups=5\n";
        },
        5s))
        << kv8test::ReadFile(data_ / "kv8port.ini");

    const std::function<bool()> started = Started();
    ClickAndLeave(463, 343); // PLAY
    EXPECT_TRUE(WaitFor(started, 5s)) << "PLAY starts the game";
    // The start need not run through: the launcher ends here, and with it
    // the start; a host it may have begun has written its record for the
    // clean-up once a moment has passed.
    kv8l::SignalProcess(launcher_, SIGKILL);
    kv8l::WaitProcess(launcher_);
    ended_ = true;
    std::this_thread::sleep_for(500ms);
}

} // namespace
