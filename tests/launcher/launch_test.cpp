// The game start: a fixture port folder whose Python tools are scripted
// stand-ins (fake_port_tool.py under every tool's name), a fixture dump, and a
// fake host script; KV8Launcher --play / --dry-run run as real processes, and
// one case starts the real host on the sample guest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "launch_fixture.h"
#include "launcher/core/env.h"
#include "launcher/core/json.h"
#include "launcher/core/launch.h"
#include "launcher/core/mods.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8l::Narrow;
using kv8l::Widen;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;

// kLauncher is the program the starts run. kStarter, kHost and kSample are used only by the
// starter test and the real-host test.
const fs::path kLauncher = kv8test::kLauncherProgram;
const fs::path kStarter = fs::path(KV8_BINARY_DIR) / "play_starter/play-korvath8";
const fs::path kHost = fs::path(KV8_BINARY_DIR) / "runtime/Korvath8";
const fs::path kSample = fs::path(KV8_BINARY_DIR) / "tests/data/sample_guest";

// Reads one JSON value per line. A line that fails to parse adds a non-fatal failure but is still
// pushed, so indexes keep matching log lines. A final newline ends the loop without an empty
// entry: "{..}\n{..}\n" gives two values.
std::vector<kv8l::Json> ReadJsonLines(const fs::path& path) {
    std::vector<kv8l::Json> out;
    const std::string text = ReadFile(path);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        kv8l::Json v;
        std::string error;
        EXPECT_TRUE(kv8l::ParseJson(text.substr(at, end - at), v, &error)) << error;
        out.push_back(std::move(v));
        at = end + 1;
    }
    return out;
}

// A null list gives an empty vector, so a missing "argv" fails the comparison instead of
// dereferencing null.
std::vector<std::string> Strings(const kv8l::Json* list) {
    std::vector<std::string> out;
    if (list) {
        for (const kv8l::Json& item : list->items)
            out.push_back(item.text);
    }
    return out;
}

// Returns "<absent>" for a missing key, so a test can tell an unset variable from one set to the
// empty string.
std::string Member(const kv8l::Json& object, const std::string& key) {
    const kv8l::Json* v = object.Find(key);
    return v ? v->text : std::string("<absent>");
}

// Splits the text the same way as ReadJsonLines: "a\n\nb\n" gives {"a", "", "b"}. Without an empty
// last entry, launcher.log compares directly with the lines collected from the callback.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Each test gets a fresh temporary dir_, and the fixture is built in dir_/case. FatalMessages
// builds extra fixtures beside it.
class GameStart : public testing::Test, public kv8test::GameFixture {
public:
    void SetUp() override {
        Build(dir_ / "case");
    }

    // Runs a program with env_ and its output in a file; gives the exit code.
    int Run(const kv8l::ArgList& args, std::string* output = nullptr) {
        // stdout and stderr share one file, truncated on every call, so *output holds only this
        // run. The child starts in root_.
        const fs::path out = root_ / "launcher.out";
        // The parent closes its descriptor right after the start, so the child is the only writer
        // left.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        kv8l::ProcessInfo info;
        int error = 0;
        EXPECT_TRUE(
            kv8l::StartWithHandles(u"", args, root_, env_, kv8l::kNoHandle, fd, fd, info, &error))
            << error;
        ::close(fd);
        // The wait comes before the read, so the file is complete when it is read.
        const int code = kv8l::WaitProcess(info);
        kv8l::CloseProcess(info);
        if (output)
            *output = ReadFile(out);
        return code;
    }

    // Calls Launch in this process, with env_ as the process environment.
    // Calls Launch in this process with exactly env_ as the process
    // environment; the test's own environment comes back afterwards.
    kv8l::LaunchResult LaunchHere(bool dryRun, std::vector<std::string>* lines = nullptr,
                                  bool restarted = false) {
        // Launch reads the process environment. Clearing before both the install and the restore
        // means variables from env_ do not survive into the test, and the test's own variables do
        // not leak into Launch.
        const kv8l::EnvMap saved = kv8l::CurrentEnvironment();
        ::clearenv();
        for (const auto& [name, value] : env_)
            ::setenv(Narrow(name).c_str(), Narrow(value).c_str(), 1);
        // Launch gets settings_ directly and does not read launcher.ini. The callback collects
        // each line the start reports, in order.
        kv8l::LaunchResult r = kv8l::Launch(
            paths_, settings_, restarted,
            [&](const std::string& line) {
                if (lines)
                    lines->push_back(line);
            },
            dryRun);
        ::clearenv();
        for (const auto& [name, value] : saved)
            ::setenv(Narrow(name).c_str(), Narrow(value).c_str(), 1);
        return r;
    }

    // Later Run and LaunchHere calls pass FAKE_PORT on, because env_ is read on every start. It is
    // a JSON object keyed by tool file name. The entries used here are exit, lines, skip and copy.
    void Plan(const std::string& json) {
        env_[u"FAKE_PORT"] = Widen(json);
    }

    // The tool log builds up across starts unless a test removes it. Counts taken from it, such as
    // patchRuns, are therefore running totals.
    std::vector<std::string> ToolsRun() {
        std::vector<std::string> names;
        if (!fs::exists(toolLog_))
            return names;
        for (const kv8l::Json& call : ReadJsonLines(toolLog_))
            names.push_back(Member(call, "tool"));
        return names;
    }

    TempDir dir_;
};

TEST_F(GameStart, DryRunLogsTheCommandLineFolderAndEnvironmentAndStartsNothing) {
    const fs::path out = data_ / "out";
    // run.log is left from an earlier start. A dry run must not touch it, as checked further down.
    WriteFile(data_ / "run.log", "old run");
    std::string output;
    // The console stays empty. The start's messages go to launcher.log, which is compared line by
    // line below.
    ASSERT_EQ(Run({Widen(kLauncher.string()), u"--play", u"--dry-run"}, &output), 0) << output;
    EXPECT_EQ(output, "");
    // The name holds the fixture's defaults: resolution 1920x1080, 60 fps, and the fov, cheats and
    // graphics-tab options. With frame_rate=120 it becomes fps120, as
    // GameIniIsCompletedKeepingTheUsersValues shows.
    const std::string patch = (out / "patches-res-1920x1080-fps60-fov-cheats-gtab.bin").string();
    const std::string d = data_.string();
    // The environment lines after "working folder" are in name order. They are what the host would
    // get on top of env_.
    const std::vector<std::string> expected = {
        "KV8 launcher: start",
        "Converting the game executable (first start; a few seconds) into " + out.string(),
        "Converted.",
        "Game patches: patches-res-1920x1080-fps60-fov-cheats-gtab.bin",
        "Dry run: " + host_.string() + " " + (out / "boot-linked.bin").string() +
            " --content-profile " + (out / "content.bin").string() + " --app0 " + game_.string() +
            " --user " + d + "/user" + " --patches " + patch + " --timeout 0",
        "  working folder " + port_.string(),
        "  KV8_FRAME_RATE_SETTING=1",
        "  VT_CONFIG=" + d + "/kv8port.ini",
        "  VT_FRAME_STATS=1",
        "  VT_GPU_USER_DIR=" + d + "/user",
        "  VT_HD_MIPS=1",
        "  VT_HD_TOGGLE_FILE=" + d + "/hd_off",
        "  VT_IMMEDIATE_FLIPS=0",
        "  VT_INPUT_CONFIG=" + d + "/input.ini",
        "  VT_LINKDATA_MODS=" + d + "/mods/graphics_tab/linkdata",
        "  VT_RESTART_COMMAND=" + kLauncher.string() + " --play --restarted",
        "  VT_TOGGLE_FILE=" + d + "/toggles.txt",
        "  VT_VBLANK_HZ=60",
    };
    EXPECT_EQ(Lines(ReadFile(data_ / "launcher.log")), expected);
    EXPECT_EQ(ReadFile(data_ / "run.log"), "old run");
    // No host log exists, so the dry run started no host.
    EXPECT_FALSE(fs::exists(hostLog_));
    // With no kv8port.ini present, the start writes the defaults.
    EXPECT_EQ(ReadFile(data_ / "kv8port.ini"), kv8l::kGameIniDefaults);
    EXPECT_TRUE(fs::exists(data_ / "user/textures/replace/graphics_tab/menu.dds"));

    // Every tool ran in the port folder with the interpreter; the order is the start's.
    const std::vector<std::string> order = {
        "prepare.py",  "link_modules.py", "content_profile.py", "graphics_tab.py",
        "kv8_mods.py", "kv8_patches.py",  "kv8_achievements.py"};
    EXPECT_EQ(ToolsRun(), order);
    const auto calls = ReadJsonLines(toolLog_);
    for (const kv8l::Json& call : calls)
        EXPECT_EQ(Member(call, "cwd"), port_.string());
    // calls[] follows the order above: 0 is prepare.py, 2 is content_profile.py, 4 is kv8_mods.py,
    // 5 is kv8_patches.py and 6 is kv8_achievements.py.
    EXPECT_EQ(Strings(calls[0].Find("argv")),
              (std::vector<std::string>{(port_ / "scripts/prepare.py").string(), game_.string(),
                                        "--out", out.string(), "--main", "eboot.bin"}));
    EXPECT_EQ(Strings(calls[2].Find("argv")),
              (std::vector<std::string>{(port_ / "scripts/content_profile.py").string(),
                                        game_.string(), "--out", out.string(), "--sku", "full"}));
    // Even with no user/mods folder the mods tool runs, because --also hands it the graphics tab's
    // LINKDATA 1 file. GraphicsTabFailureLeavesItsPartsOut shows that it is skipped once this part
    // is gone as well.
    EXPECT_EQ(Strings(calls[4].Find("argv")),
              (std::vector<std::string>{(port_ / "tools/kv8_mods.py").string(), "build", "--data",
                                        d, "--game", game_.string(), "--mods", d + "/user/mods",
                                        "--config", d + "/user/mods.json", "--out",
                                        d + "/out/linkdata_mods", "--also",
                                        "LINKDATA/1=" + d + "/mods/graphics_tab/LINKDATA_1.bin"}));
    // The option words fov, cheats and graphicstab follow the suffix of the patch file name.
    EXPECT_EQ(Strings(calls[5].Find("argv")),
              (std::vector<std::string>{(port_ / "tools/kv8_patches.py").string(), out.string(),
                                        patch, "fov", "cheats", "graphicstab"}));

    EXPECT_EQ(Strings(calls[6].Find("argv")),
              (std::vector<std::string>{(port_ / "tools/kv8_achievements.py").string(), "--game",
                                        game_.string(), "--user", d + "/user"}));

    // A second start converts nothing and builds no patch file again; the
    // achievement names are made again until the tool leaves its stamp.
    fs::remove(toolLog_);
    // Here the converted files and the patch file exist already, so prepare, link_modules,
    // content_profile and kv8_patches do not run again.
    ASSERT_EQ(Run({Widen(kLauncher.string()), u"--play", u"--dry-run"}), 0);
    EXPECT_EQ(ToolsRun(),
              (std::vector<std::string>{"graphics_tab.py", "kv8_mods.py", "kv8_achievements.py"}));
    WriteFile(data_ / "user/achievements/.stamp", "");
    fs::remove(toolLog_);
    ASSERT_EQ(Run({Widen(kLauncher.string()), u"--play", u"--dry-run"}), 0);
    EXPECT_EQ(ToolsRun(), (std::vector<std::string>{"graphics_tab.py", "kv8_mods.py"}));
}

TEST_F(GameStart, PlayStartsTheHostWithItsCommandLineFolderHandlesAndEnvironment) {
    // FAKE_HOST_EXIT makes the host exit with 7. In play mode the launcher returns that code.
    env_[u"FAKE_HOST_EXIT"] = u"7";
    env_[u"VT_CONFIG"] = u"/somewhere/else.ini"; // the user's own value comes back on restart
    env_[u"VT_HD_MIPS"] = u"0";                  // a value the user set is kept
    std::string output;
    EXPECT_EQ(Run({Widen(kLauncher.string()), u"--play"}, &output), 7) << output;

    // Exactly one host was started.
    const auto hosts = ReadJsonLines(hostLog_);
    ASSERT_EQ(hosts.size(), 1u);
    const kv8l::Json& host = hosts[0];
    const fs::path out = data_ / "out";
    EXPECT_EQ(
        Strings(host.Find("argv")),
        (std::vector<std::string>{
            host_.string(), (out / "boot-linked.bin").string(), "--content-profile",
            (out / "content.bin").string(), "--app0", game_.string(), "--user",
            (data_ / "user").string(), "--patches",
            (out / "patches-res-1920x1080-fps60-fov-cheats-gtab.bin").string(), "--timeout", "0"}));
    EXPECT_EQ(Member(host, "cwd"), port_.string());
    EXPECT_EQ(Member(host, "stdin"), "");
    const kv8l::Json& env = *host.Find("env");
    // The launcher puts its own kv8port.ini into VT_CONFIG and keeps the user's value under
    // KV8_LAUNCHER_ORIG_VT_CONFIG. VT_HD_MIPS keeps the user's 0, so it is missing from
    // KV8_LAUNCHER_VARS.
    EXPECT_EQ(Member(env, "VT_CONFIG"), (data_ / "kv8port.ini").string());
    EXPECT_EQ(Member(env, "KV8_LAUNCHER_ORIG_VT_CONFIG"), "/somewhere/else.ini");
    EXPECT_EQ(Member(env, "VT_HD_MIPS"), "0");
    // KV8_LAUNCHER_VARS lists only the names the launcher set, each followed by ';', in the same
    // order as the dry-run listing.
    EXPECT_EQ(
        Member(env, "KV8_LAUNCHER_VARS"),
        "KV8_FRAME_RATE_SETTING;VT_CONFIG;VT_FRAME_STATS;VT_GPU_USER_DIR;VT_HD_TOGGLE_FILE;"
        "VT_IMMEDIATE_FLIPS;VT_INPUT_CONFIG;VT_LINKDATA_MODS;VT_RESTART_COMMAND;VT_TOGGLE_FILE;"
        "VT_VBLANK_HZ;");
    EXPECT_EQ(Member(env, "PYTHONIOENCODING"), "<absent>"); // only the tools get it
    // run.log receives both the host's standard output and its standard error.
    EXPECT_EQ(ReadFile(data_ / "run.log"),
              "fake host: standard output\nfake host: standard error\n");
    const auto log = Lines(ReadFile(data_ / "launcher.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Starting Korvath8 (log: " + (data_ / "run.log").string() + ")");
}

TEST_F(GameStart, RestartRoundTripGivesTheSecondHostTheSameEnvironment) {
    // With FAKE_HOST_RESTART set, the first host leads to a second start. The log below holds two
    // host entries, and the second launcher's log opens with the restart line.
    env_[u"FAKE_HOST_RESTART"] = Widen((root_ / "restarted").string());
    env_[u"FAKE_HOST_EXIT"] = u"5";
    env_[u"PATH"] = u"/usr/bin:/bin";
    env_[u"VT_CONFIG"] = u"/user/own.ini";
    // The first launcher is expected to exit with 0 here, even though FAKE_HOST_EXIT is 5.
    EXPECT_EQ(Run({Widen(kLauncher.string()), u"--play"}), 0);
    // The restarted launcher runs on its own; wait for its host.
    std::vector<kv8l::Json> hosts;
    // Polls for up to 200 × 50 ms = 10 s for the second host's entry.
    for (int i = 0; i < 200 && hosts.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (fs::exists(hostLog_))
            hosts = ReadJsonLines(hostLog_);
    }
    ASSERT_EQ(hosts.size(), 2u);
    // The first line is the restart message, so the restarted launcher's log replaced the first
    // start's log.
    EXPECT_EQ(Lines(ReadFile(data_ / "launcher.log")).front(),
              "KV8 launcher: restart from the in-game menu");
    const kv8l::Json& first = *hosts[0].Find("env");
    const kv8l::Json& second = *hosts[1].Find("env");
    // The comparison goes by position, so names, order and values must all match. The restarted
    // start rebuilt the same environment, including VT_CONFIG, from what the first one left.
    ASSERT_EQ(first.members.size(), second.members.size());
    for (std::size_t i = 0; i < first.members.size(); ++i) {
        EXPECT_EQ(first.members[i].first, second.members[i].first);
        EXPECT_EQ(first.members[i].second.text, second.members[i].second.text)
            << first.members[i].first;
    }
    EXPECT_EQ(Member(second, "KV8_LAUNCHER_ORIG_VT_CONFIG"), "/user/own.ini");
    // Let the second launcher end (it waits for its host) before the folder goes.
    for (int i = 0; i < 20 && kv8l::ProgramRunning(kLauncher); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(GameStart, PlayStarterRunsTheLauncherInPlayModeWithItsArguments) {
    // The starter beside a stand-in launcher that records its arguments.
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    fs::copy_file(kStarter, bin / "play-korvath8");
    const fs::path record = root_ / "args.txt";
    // This launcher writes each argument in brackets, then its working folder, and exits with 3.
    // That shows both what the starter passes and that it returns the launcher's exit code.
    WriteFile(bin / "KV8Launcher", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " +
                                       record.string() + "\npwd >> " + record.string() +
                                       "\nexit 3\n");
    kv8test::MakeExecutable(bin / "KV8Launcher");
    kv8test::MakeExecutable(bin / "play-korvath8");
    EXPECT_EQ(Run({Widen((bin / "play-korvath8").string())}), 3);
    // The starter puts --play first and runs the launcher in its own folder: pwd prints bin,
    // although Run starts it in root_.
    EXPECT_EQ(ReadFile(record), "[--play]" + bin.string() + "\n");
    EXPECT_EQ(
        Run({Widen((bin / "play-korvath8").string()), u"--restarted", u"\"quoted arg\"", u"a b"}),
        3);
    // Each argument arrives unchanged as one argument, quotes and spaces included.
    EXPECT_EQ(ReadFile(record), "[--play][--restarted][\"quoted arg\"][a b]" + bin.string() + "\n");
    fs::remove(bin / "KV8Launcher");
    std::string output;
    // Without a launcher beside it, the starter exits with 1 and prints this message.
    EXPECT_EQ(Run({Widen((bin / "play-korvath8").string())}, &output), 1);
    EXPECT_EQ(output, "Korvath 8: KV8Launcher was not found next to this file.\n");
}

TEST_F(GameStart, PlayModeReportsAFailedStartAndRestartedStaysQuiet) {
    // The missing host is the cause of each of the three failures below.
    fs::remove(host_);
    std::string output;
    EXPECT_EQ(Run({Widen(kLauncher.string()), u"--play"}, &output), 1);
    EXPECT_EQ(output,
              "The game could not start:\n" + host_.string() + " is missing (build the port)\n");
    // A restarted start fails with the same code but prints nothing to the console.
    EXPECT_EQ(Run({Widen(kLauncher.string()), u"--play", u"--restarted"}, &output), 1);
    EXPECT_EQ(output, "");
    // A dry run fails here too, so the host check comes before the point where a dry run stops.
    EXPECT_EQ(Run({Widen(kLauncher.string()), u"--play", u"--dry-run"}, &output), 1);
}

// One row per fatal message of the game start.
TEST_F(GameStart, FatalMessages) {
    // arrange changes the fixture just built for the row. message builds the expected text from
    // that same fixture's paths, so it must be called after Build.
    struct Row {
        const char* name;
        std::function<void(GameStart&)> arrange;
        std::function<std::string(GameStart&)> message;
    };
    // Each row sets up exactly one cause, and the expected text is the error reported for it.
    const Row rows[] = {
        {"NoGameFolder", [](GameStart& t) { t.settings_.game_dir.clear(); },
         [](GameStart&) {
             // An empty game_dir in settings_ gives this message.
             return std::string("choose the game folder (KVXX00001) on the Game folder page");
         }},
        {"CheckRowFailed", [](GameStart& t) { fs::remove(t.game_ / "eboot.bin"); },
         [](GameStart& t) {
             // Removing eboot.bin from the game folder gives this message.
             return "game folder " + t.game_.string() +
                    ": eboot.bin missing (a decrypted dump is needed)";
         }},
        {"HostMissing", [](GameStart& t) { fs::remove(t.host_); },
         [](GameStart& t) { return t.host_.string() + " is missing (build the port)"; }},
        {"NoPython", [](GameStart& t) { t.settings_.python = "/no/python3"; },
         [](GameStart&) {
             // A python path that does not exist gives this message.
             return std::string("Python 3 is needed for the game patches: /no/python3 (not found)");
         }},
        {"ConversionFailed", [](GameStart& t) { t.Plan(R"({"link_modules.py": {"exit": 2}})"); },
         [](GameStart&) {
             // The failing tool is named by its port-relative path.
             return std::string("converting the game failed in scripts/link_modules.py (is this a "
                                "decrypted KVXX00001 dump?)");
         }},
        {"ConvertedFileMissing",
         [](GameStart& t) { t.Plan(R"({"content_profile.py": {"skip": true}})"); },
         [](GameStart& t) {
             // The skip entry for content_profile.py leaves content.bin missing after the
             // conversion.
             return "the converted game " + (t.data_ / "out/content.bin").string() + " is missing";
         }},
        {"ModsFailed", [](GameStart& t) { t.Plan(R"({"kv8_mods.py": {"exit": 1}})"); },
         [](GameStart&) { return std::string("the mods could not be prepared"); }},
        {"PatchFailed", [](GameStart& t) { t.Plan(R"({"kv8_patches.py": {"exit": 1}})"); },
         [](GameStart&) { return std::string("game patch failed"); }},
        {"RunLogNotWritable", [](GameStart& t) { fs::create_directories(t.data_ / "run.log"); },
         [](GameStart& t) { return "cannot write " + (t.data_ / "run.log").string(); }},
        {"HostNotStartable", [](GameStart& t) { fs::permissions(t.host_, fs::perms::owner_read); },
         [](GameStart&) { return std::string("cannot start the game (error 13)"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own folder. Build also resets env_, so a Plan from the row before does
        // not carry over.
        Build(dir_ / row.name);
        row.arrange(*this);
        std::vector<std::string> lines;
        // Each row is a real start, not a dry run. It must fail with the row's error, and the
        // process info must stay at pid 0 and handle -1.
        kv8l::LaunchResult r = LaunchHere(false, &lines);
        EXPECT_EQ(r.error, row.message(*this));
        EXPECT_EQ(r.process.pid, 0);
        EXPECT_EQ(r.process.handle, -1);
        ASSERT_FALSE(lines.empty());
        // The last reported line is the error with the "ERROR: " prefix. launcher.log holds
        // exactly the lines the callback saw.
        EXPECT_EQ(lines.back(), "ERROR: " + row.message(*this));
        EXPECT_EQ(Lines(ReadFile(data_ / "launcher.log")), lines);
        EXPECT_FALSE(fs::exists(hostLog_));
    }
}

TEST_F(GameStart, RunningHostRefusesAStartButNotADryRun) {
    // A stand-in host that keeps running.
    fs::remove(host_);
    // A copy of sleep at the host's path makes a process run under that program path, and the
    // start refuses because of it. The argument 20 keeps it alive for 20 s.
    fs::copy_file("/bin/sleep", host_);
    kv8l::ProcessInfo sleeper;
    ASSERT_TRUE(kv8l::StartWithHandles(u"", {Widen(host_.string()), u"20"}, {}, env_,
                                       kv8l::kNoHandle, kv8l::kNoHandle, kv8l::kNoHandle, sleeper));
    kv8l::LaunchResult r = LaunchHere(false);
    // "dry run" is the error value of a dry run that got to its end, so the running host does not
    // stop a dry run.
    EXPECT_EQ(r.error, "the game is running already");
    r = LaunchHere(true);
    EXPECT_EQ(r.error, "dry run");
    // A restarted start waits for the old host and then goes on.
    const auto start = std::chrono::steady_clock::now();
    // SIGTERM is sent after 600 ms. A restarted start waits for the old host, so the elapsed time
    // must be at least 500 ms.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        kv8l::SignalProcess(sleeper, SIGTERM);
    });
    r = LaunchHere(true, nullptr, true);
    killer.join();
    EXPECT_EQ(r.error, "dry run");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // The sleeper is reaped and its handle closed before the test ends.
    kv8l::WaitProcess(sleeper);
    kv8l::CloseProcess(sleeper);
}

TEST_F(GameStart, FailedConversionLogsTheLastLinesAndLeavesNoOutputs) {
    std::string lines = "[";
    for (int i = 0; i < 15; ++i)
        lines += (i ? ",\"line " : "\"line ") + std::to_string(i) + "\"";
    lines += "]";
    Plan(R"({"content_profile.py": {"exit": 3, "lines": )" + lines + "}}");
    std::vector<std::string> log;
    EXPECT_NE(LaunchHere(false, &log).error, "");
    ASSERT_GE(log.size(), 14u);
    EXPECT_EQ(log[log.size() - 13], "line 3");
    EXPECT_EQ(log[log.size() - 2], "line 14");
    // A failed conversion leaves neither converted file behind.
    EXPECT_FALSE(fs::exists(data_ / "out/boot-linked.bin"));
    EXPECT_FALSE(fs::exists(data_ / "out/content.bin"));
}

TEST_F(GameStart, GameIniIsCompletedKeepingTheUsersValues) {
    // The user's file has only frame_rate. The start keeps that value, adds a header and the
    // missing keys with their defaults, and the patch name shows fps120.
    WriteFile(data_ / "kv8port.ini", "frame_rate=120\n");
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(ReadFile(data_ / "kv8port.ini"),
              "# kv8port settings (in-game menu: Insert)\nframe_rate=120\nupscaler=off\npreset=0\n"
              "output_res=1920x1080\nfullscreen=0\nshow_fps=0\nobject_motion=0\nmenu_backdrop=0\n"
              "graphics_tab=1\n");
    EXPECT_TRUE(fs::exists(data_ / "out/patches-res-1920x1080-fps120-fov-cheats-gtab.bin"));
}

TEST_F(GameStart, ModsMaySetOnlyTheHostsOwnSwitches) {
    fs::create_directories(data_ / "user/mods");
    // Each "ENV " line from the mods tool asks for a variable. VT_SKIP_INTRO reaches the host's
    // environment. KV8_PATCHES, LD_PRELOAD, PYTHONSTARTUP and VT_TEX_DIR are refused with a log
    // line. Plain lines such as "mods: built" pass through to the log.
    Plan(R"({"kv8_mods.py": {"lines": ["ENV VT_SKIP_INTRO=1", "ENV KV8_PATCHES=/tmp/evil.bin",
         "ENV LD_PRELOAD=/tmp/evil.so", "ENV PYTHONSTARTUP=/tmp/evil.py", "ENV VT_TEX_DIR=/tmp",
         "ENV KV8_MODEL_POOL=0x100000", "mods: built"]}})");
    // The user's pool has two comma-separated fields. The mod's 0x100000 replaces only the first,
    // giving 0x100000,0x30000, which also appears in the patch file name.
    env_[u"KV8_MODEL_POOL"] = u"0x80000,0x30000";
    std::vector<std::string> log;
    EXPECT_EQ(LaunchHere(true, &log).error, "dry run");
    const std::string all = [&] {
        std::string s;
        for (const std::string& l : log)
            s += l + "\n";
        return s;
    }();
    EXPECT_NE(all.find("\nmods: built\n"), std::string::npos);
    EXPECT_NE(all.find("\n  VT_SKIP_INTRO=1\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Mods: ignored KV8_PATCHES (a mod may set only the host's own switches)"),
              std::string::npos);
    EXPECT_NE(all.find("Mods: ignored LD_PRELOAD"), std::string::npos);
    EXPECT_NE(all.find("Mods: ignored PYTHONSTARTUP"), std::string::npos);
    EXPECT_NE(all.find("Mods: ignored VT_TEX_DIR"), std::string::npos);
    EXPECT_NE(all.find("Mods: model pool 0x100000,0x30000\n"), std::string::npos);
    EXPECT_NE(all.find("--patches " + (data_ / "out").string() +
                       "/patches-res-1920x1080-fps60-fov-cheats-pool0x100000,0x30000-gtab.bin"),
              std::string::npos)
        << all;
    // LD_PRELOAD never appears as an assignment, neither in the environment listing nor elsewhere
    // in the log.
    EXPECT_EQ(all.find("LD_PRELOAD="), std::string::npos);
}

// Matches whole lines only, not substrings.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A mod folder named with Shift-JIS bytes: the launcher's choices reach the mods tool's
// overlay build through mods.json as a standard JSON reader sees them, with the folder names
// of the file system (Python's surrogateescape), and so does the in-game menu's file.
TEST_F(GameStart, ModChoicesWithANameThatIsNotUtf8ReachTheOverlayBuild) {
    // The mods tool: every enabled mod's LINKDATA0 files in list order, the last one winning.
    WriteFile(port_ / "tools/kv8_mods.py", R"(import json, os, shutil, sys
def after(flag):
    return sys.argv[sys.argv.index(flag) + 1]
mods, out = after('--mods'), after('--out')
with open(after('--config'), encoding='utf-8') as f:
    d = json.load(f)
shutil.rmtree(out, ignore_errors=True)
names = sorted(os.listdir(mods))
order = [n for n in d['order'] if n in names] + [n for n in names if n not in d['order']]
for n in order:
    if d['enabled'] and n not in d['disabled']:
        for e in os.listdir(os.path.join(mods, n, 'LINKDATA0')):
            os.makedirs(os.path.join(out, 'LINKDATA0'), exist_ok=True)
            shutil.copyfile(os.path.join(mods, n, 'LINKDATA0', e), os.path.join(out, 'LINKDATA0', e))
        print('mods: merged ' + ascii(n))
)");
    // The folder name holds bytes that are not valid UTF-8.
    const std::string sjis = "sjis_\x83\x82\x83\x68";
    // Each mod gives 0.bin holding its own name, so the 0.bin that wins shows which mod merged
    // last. It also gives one file of its own: a gives 1.bin, b 2.bin, c 3.bin and the last mod
    // 4.bin.
    const std::vector<std::string> names = {"a", "b", "c", sjis};
    const fs::path mods = data_ / "user/mods";
    for (std::size_t i = 0; i < names.size(); ++i) {
        WriteFile(mods / names[i] / "LINKDATA0/0.bin", names[i]);
        WriteFile(mods / names[i] / "LINKDATA0" / (std::to_string(i + 1) + ".bin"), names[i]);
    }
    // As the Mods page leaves it: c moved to the top, a switched off.
    kv8l::ModLibrary library;
    kv8l::ScanMods(library, paths_, 0.0);
    ASSERT_EQ(library.mods.size(), 4u);
    // After the scan the order is a, b, c, then the fourth mod. The rotate moves index 2 to the
    // front, giving c, a, b, then the fourth mod, and mods[1], now a, is switched off.
    std::rotate(library.mods.begin(), library.mods.begin() + 2, library.mods.begin() + 3);
    library.mods[1].enabled = false;
    ASSERT_TRUE(kv8l::SaveModsConfig(library, paths_));

    // The overlay lambda lists the built files as "name=content", sorted. A missing folder gives
    // an empty list instead of throwing.
    const fs::path built = data_ / "out/linkdata_mods/LINKDATA0";
    const auto overlay = [&] {
        std::vector<std::string> files;
        std::error_code ec;
        for (fs::directory_iterator it(built, ec), end; !ec && it != end; it.increment(ec))
            files.push_back(it->path().filename().string() + "=" + ReadFile(it->path()));
        std::sort(files.begin(), files.end());
        return files;
    };
    std::string output;
    ASSERT_EQ(Run({Widen(kLauncher.string()), u"--play", u"--dry-run"}, &output), 0) << output;
    // a is off, so 1.bin is absent. The merge order is c, b, then the Shift-JIS mod, so that mod's
    // 0.bin wins.
    EXPECT_EQ(overlay(),
              (std::vector<std::string>{"0.bin=" + sjis, "2.bin=b", "3.bin=c", "4.bin=" + sjis}));
    const std::vector<std::string> log = Lines(ReadFile(data_ / "launcher.log"));
    EXPECT_TRUE(Has(log, "mods: merged 'c'"));
    EXPECT_TRUE(Has(log, "mods: merged 'sjis_\\udc83\\udc82\\udc83h'"));

    // As the in-game menu writes it after b and the Shift-JIS mod were switched off there.
    WriteFile(paths_.ModsConfig(), "{\n  \"order\": [\n    \"c\",\n    \"a\",\n    \"b\",\n"
                                   "    \"sjis_\\udc83\\udc82\\udc83h\"\n  ],\n  \"disabled\": [\n"
                                   "    \"a\",\n    \"b\",\n    \"sjis_\\udc83\\udc82\\udc83h\"\n"
                                   "  ],\n  \"enabled\": true\n}\n");
    ASSERT_EQ(Run({Widen(kLauncher.string()), u"--play", u"--dry-run"}, &output), 0) << output;
    EXPECT_EQ(overlay(), (std::vector<std::string>{"0.bin=c", "3.bin=c"}));
}

TEST_F(GameStart, GraphicsTabFailureLeavesItsPartsOut) {
    // Of the failed tool's two lines, only the later one is logged.
    Plan(R"({"graphics_tab.py": {"exit": 1, "lines": ["textures up to date", "scanning menus"]}})");
    // The folder left by an earlier start is removed once the tool fails.
    fs::create_directories(data_ / "user/textures/replace/graphics_tab"); // from an earlier start
    std::vector<std::string> log;
    EXPECT_EQ(LaunchHere(true, &log).error, "dry run");
    EXPECT_TRUE(Has(log, "scanning menus"));
    EXPECT_FALSE(Has(log, "textures up to date"));
    EXPECT_TRUE(Has(log, "graphics_tab: tools/graphics_tab.py failed: native menu entries off"));
    // The patch file name loses the -gtab suffix, and no VT_LINKDATA_MODS is set.
    EXPECT_TRUE(Has(log, "Game patches: patches-res-1920x1080-fps60-fov-cheats.bin")) << [&] {
        std::string s;
        for (const auto& l : log)
            s += l + "\n";
        return s;
    }();
    for (const std::string& line : log)
        EXPECT_EQ(line.find("VT_LINKDATA_MODS"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(data_ / "user/textures/replace/graphics_tab"));
    // No mods folder, no overlay and no graphics tab: the mods tool does not run.
    const auto tools = ToolsRun();
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "kv8_mods.py"), 0);
}

TEST_F(GameStart, MissingGraphicsTabToolIsSkippedWithoutPython) {
    fs::remove(port_ / "tools/graphics_tab.py");
    // The HD tools' interpreter serves only the graphics-tab tool: it notes every call.
    const fs::path calls = root_ / "venv-calls.txt";
    const fs::path venv = data_ / "hdtools/venv/bin/python";
    WriteFile(venv, "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexec '" +
                        kv8test::Python3() + "' \"$@\"\n");
    kv8test::MakeExecutable(venv);
    std::vector<std::string> log;
    EXPECT_EQ(LaunchHere(true, &log).error, "dry run");
    std::string all;
    for (const std::string& line : log)
        all += line + "\n";
    EXPECT_TRUE(Has(log, "graphics_tab: tools/graphics_tab.py is missing: native menu entries off"))
        << all;
    EXPECT_FALSE(Has(log, "graphics_tab: tools/graphics_tab.py failed: native menu entries off"));
    // No "can't open file" line appears, so no interpreter was started on the missing script.
    EXPECT_EQ(all.find("can't open file"), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(calls)) << ReadFile(calls);
    // The start goes on as with a failed tool: no graphics-tab parts.
    EXPECT_TRUE(Has(log, "Game patches: patches-res-1920x1080-fps60-fov-cheats.bin")) << all;
    EXPECT_EQ(all.find("VT_LINKDATA_MODS"), std::string::npos);
}

TEST_F(GameStart, PatchFileIsRebuiltWhenItsInputsChange) {
    // Empty files, so their write times can count as patch inputs.
    for (const char* tool : {"kv8_native_menu.py", "kv8_ultrawide.py"})
        WriteFile(port_ / "tools" / tool, "");
    auto patchRuns = [&] {
        const auto tools = ToolsRun();
        return std::count(tools.begin(), tools.end(), "kv8_patches.py");
    };
    const auto now = fs::file_time_type::clock::now();
    // Sets the write time to the given number of seconds before a shared now.
    auto age = [&](const fs::path& path, int seconds) {
        fs::last_write_time(path, now - std::chrono::seconds(seconds));
    };
    const fs::path gtab = data_ / "out/patches-res-1920x1080-fps60-fov-cheats-gtab.bin";
    const fs::path plain = data_ / "out/patches-res-1920x1080-fps60-fov-cheats.bin";
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(patchRuns(), 1);
    // The tools and boot.bin are 200 s old and the patch file 100 s old. The patch file is newer
    // than every input, so the next start reuses it.
    for (const auto& entry : fs::directory_iterator(port_ / "tools"))
        age(entry.path(), 200);
    age(data_ / "out/boot.bin", 200);
    age(gtab, 100);
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(patchRuns(), 1);
    // disasm.py at 50 s is newer than the patch file at 100 s, so the file is rebuilt and the
    // count becomes 2.
    age(port_ / "tools/disasm.py", 50);
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(patchRuns(), 2);
    // The native-menu tool counts only while the graphics tab is on.
    age(gtab, 100);
    age(port_ / "tools/kv8_native_menu.py", 30);
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(patchRuns(), 3);
    // With the graphics tab failing, the name changes to the plain file, which has not been built
    // yet.
    Plan(R"({"graphics_tab.py": {"exit": 1}})");
    EXPECT_EQ(LaunchHere(true).error, "dry run"); // another file name: built once
    EXPECT_EQ(patchRuns(), 4);
    // The plain file is 20 s old and the native-menu tool 10 s old. The tool is newer but is
    // ignored with the graphics tab off, so the count stays 4.
    age(plain, 20); // newer than every input but the native-menu tool
    age(port_ / "tools/kv8_native_menu.py", 10);
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(patchRuns(), 4);
    // A ready patch file is used as it is, even when it does not exist.
    env_[u"KV8_PATCHES"] = u"/nowhere/patch.bin";
    std::vector<std::string> log;
    EXPECT_EQ(LaunchHere(true, &log).error, "dry run");
    EXPECT_EQ(patchRuns(), 4);
    const auto dry = std::find_if(
        log.begin(), log.end(), [](const std::string& l) { return l.rfind("Dry run: ", 0) == 0; });
    ASSERT_NE(dry, log.end());
    EXPECT_NE(dry->find("--patches /nowhere/patch.bin --timeout 0"), std::string::npos) << *dry;
}

TEST_F(GameStart, ShaderPackAndRecipe) {
    // A recipe.zip in the port's shaders folder makes the shader tool run and sets
    // VT_SHADER_RECIPE.
    WriteFile(port_ / "shaders/recipe.zip", "zip");
    auto runs = [&] {
        const auto tools = ToolsRun();
        return std::count(tools.begin(), tools.end(), "kv8_gcn_shaders.py");
    };
    std::vector<std::string> log;
    EXPECT_EQ(LaunchHere(true, &log).error, "dry run");
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(Has(log, "  VT_SHADER_RECIPE=" + (port_ / "shaders/recipe.zip").string()));
    EXPECT_TRUE(Has(log, "  VT_GCN_SHADERS=" + (data_ / "out/gcn_shaders.bin").string()));
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(runs(), 2); // without KV8_BOOT_CACHE=1 the pack is never current
    env_[u"KV8_BOOT_CACHE"] = u"1";
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(runs(), 2);
    // A LINKDATA2.BIN write time 10 s in the future makes the pack stale even with the cache on.
    fs::last_write_time(game_ / "LINKDATA2.BIN",
                        fs::file_time_type::clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(runs(), 3);

    env_.erase(u"KV8_BOOT_CACHE");
    // When the shader tool fails, the start goes on without VT_SHADER_RECIPE.
    Plan(R"({"kv8_gcn_shaders.py": {"exit": 1}})");
    log.clear();
    EXPECT_EQ(LaunchHere(true, &log).error, "dry run");
    EXPECT_TRUE(Has(log, "Shader prebuild skipped (kv8_gcn_shaders.py failed)"));
    for (const std::string& line : log)
        EXPECT_EQ(line.find("VT_SHADER_RECIPE"), std::string::npos) << line;

    // A user value of 0 for VT_SHADER_RECIPE stops the tool from running.
    env_[u"VT_SHADER_RECIPE"] = u"0";
    const auto before = runs();
    EXPECT_EQ(LaunchHere(true).error, "dry run");
    EXPECT_EQ(runs(), before);
}

// The real host on the sample guest, started by KV8Launcher --play.
TEST_F(GameStart, PlayStartsTheRealHostOnTheSampleGuest) {
    // The test is skipped when no X display is available.
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "the host opens its window: no X display";
    ASSERT_TRUE(fs::exists(kHost));
    fs::remove(host_);
    // A copy, not a link: the start refuses while this very program runs, and
    // other tests run the build's host at the same time.
    fs::copy_file(kHost, host_);
    // The sample guest's param.sfo replaces the fixture's copy.
    fs::copy_file(kSample / "app0/sce_sys/param.sfo", game_ / "sce_sys/param.sfo",
                  fs::copy_options::overwrite_existing);
    const fs::path out = data_ / "out";
    // Each copy entry maps a destination to a source. The conversion tools put the sample's
    // boot.bin and content.bin where the start expects its converted files.
    Plan(R"({"link_modules.py": {"copy": {")" + (out / "boot-linked.bin").string() + R"(": ")" +
         (kSample / "boot.bin").string() + R"("}}, "content_profile.py": {"copy": {")" +
         (out / "content.bin").string() + R"(": ")" + (kSample / "content.bin").string() +
         R"("}}})");
    // env_ replaces the whole environment, so the display and Vulkan variables are passed through
    // by hand.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "VK_ICD_FILENAMES", "XDG_RUNTIME_DIR"}) {
        if (const char* v = std::getenv(name))
            env_[Widen(name)] = Widen(v);
    }
    env_[u"SDL_VIDEODRIVER"] = u"x11";
    std::string output;
    // The guest exits with 42, and --play returns the host's exit code.
    EXPECT_EQ(Run({Widen(kLauncher.string()), u"--play"}, &output), 42) << output;
    const std::string run = ReadFile(data_ / "run.log");
    EXPECT_NE(run.find("Runtime: guest requested exit(42)"), std::string::npos) << run;
    // 28 characters are the 27 of the literal plus its terminating NUL, so the file must end with
    // a zero byte.
    EXPECT_EQ(ReadFile(data_ / "user/data/sample.txt"),
              std::string("written by the sample guest", 28));
}

} // namespace
