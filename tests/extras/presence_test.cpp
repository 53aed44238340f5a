/*
 * Tests a presence client against a spawned peer process, both by driving the Client class
 * directly and through the VtExtras entry points. The fixture makes a temporary directory, starts
 * a Python peer script that serves a socket path there and logs every frame it receives as one
 * JSON object per line, then builds a Client whose clock, environment lookup, pid and log file are
 * all injected. Tests call Update, poll counters or the peer log with WaitFor, and then check
 * frames, nonces and client log lines. Retry spacing is exercised by advancing the atomic
 * millisecond clock rather than by waiting 15 real seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extras/vt_extras.h"
#include "extras/vt_presence.h"

extern char** environ;

namespace {

using VtPresence::Activity;
using VtPresence::Client;

template <typename Pred>
bool WaitFor(Pred pred, int ms = 6000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    // A missing file leaves the stream failed, which yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts non-overlapping matches, because each search restarts after the previous match's end. For
// example, "aaaa" holds "aa" twice, not three times.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// One frame as logged by the peer. conn numbers the connection (2 after one reconnect), and the
// tests pair op 0 with handshake payloads and op 1 with SET_ACTIVITY payloads.
struct Frame {
    int conn;
    int op;
    std::string payload;
};

class Presence : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's
        // name.
        char pattern[] = "/tmp/vtpresXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        socket_path = dir + "/peer.sock";
        peer_log = dir + "/peer.log";
        client_log_path = dir + "/client.log";
        // The client writes to a real file so that ClientLog can read back what it printed.
        client_log = std::fopen(client_log_path.c_str(), "w");
        ASSERT_NE(client_log, nullptr);
    }
    void TearDown() override {
        // The client is destroyed before the peer stops and before its log FILE* is closed, since
        // the client writes to that stream.
        client.reset();
        StopPeer();
        std::fclose(client_log);
        // Removes the socket and both logs along with the directory.
        std::system(("rm -rf " + dir).c_str());
    }

    void StartPeer(const std::string& mode, const std::string& path = {}) {
        const std::string script = std::string{KV8_TEST_DATA_DIR} + "/presence/fake_peer.py";
        const std::string where = path.empty() ? socket_path : path;
        // The script receives the socket path, the mode that picks the peer's behaviour, its log
        // path and "20".
        std::vector<std::string> args = {KV8_PYTHON, script, where, mode, peer_log, "20"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // posix_spawn does no PATH search, so argv[0] must already be a usable interpreter path.
        ASSERT_EQ(posix_spawn(&peer_pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        struct stat st {};
        // Waits until the socket path exists, so a client made afterwards finds the peer in place.
        ASSERT_TRUE(WaitFor([&] { return ::stat(where.c_str(), &st) == 0; }));
    }
    void StopPeer() {
        if (peer_pid > 0) {
            ::kill(peer_pid, SIGTERM);
            ::waitpid(peer_pid, nullptr, 0);
            // Resetting to -1 makes the TearDown call a no-op after a test stopped the peer
            // itself.
            peer_pid = -1;
        }
    }

    // An empty pipe_env means the fixture's socket. XDG_RUNTIME_DIR is only reported when
    // runtime_dir is given, and every other name is unset. The pid 4242 reappears in the expected
    // payloads.
    void MakeClient(std::string pipe_env = {}, std::string runtime_dir = {}) {
        VtPresence::Options options;
        // The client reads time from the atomic, so a test thread can move it forward while the
        // client's thread runs.
        options.tick_ms = [this] { return clock.load(); };
        if (pipe_env.empty()) {
            pipe_env = socket_path;
        }
        options.env = [pipe_env, runtime_dir](const char* name) -> std::optional<std::string> {
            if (std::string_view{name} == "VT_DISCORD_PIPE") {
                return pipe_env;
            }
            if (std::string_view{name} == "XDG_RUNTIME_DIR" && !runtime_dir.empty()) {
                return runtime_dir;
            }
            return std::nullopt;
        };
        options.pid = 4242;
        options.log = client_log;
        client = std::make_unique<Client>(std::move(options));
    }

    // Rereads the whole peer log on every call, so the result reflects every frame logged up to
    // that moment.
    std::vector<Frame> PeerFrames() {
        std::vector<Frame> frames;
        std::ifstream in(peer_log);
        for (std::string line; std::getline(in, line);) {
            const auto j = nlohmann::json::parse(line);
            frames.push_back({j["conn"].get<int>(), j["op"].get<int>(), j["payload"]});
        }
        return frames;
    }
    int PeerCount(int op, const std::string& needle = {}) {
        int n = 0;
        for (const Frame& f : PeerFrames()) {
            // Adds the bool as 0 or 1. An empty needle matches every payload, so PeerCount(op)
            // counts all frames with that op.
            n += f.op == op && f.payload.find(needle) != std::string::npos;
        }
        return n;
    }
    std::string ClientLog() {
        std::fflush(client_log);
        return ReadFile(client_log_path);
    }

    std::string dir, socket_path, peer_log, client_log_path;
    std::FILE* client_log = nullptr;
    pid_t peer_pid = -1;
    std::atomic<std::int64_t> clock{1'000'000};
    std::unique_ptr<Client> client;
};

// Has details only: an empty state and a fixed start timestamp.
const Activity kMenus{"In the menus", "", 1700000000};

TEST(PresencePayload, EscapeAndFields) {
    EXPECT_EQ(VtPresence::Escape("a\"b\tc\\d\x01\xc3\xa9"), "a\\\"b\\u0009c\\\\d\\u0001\xc3\xa9");
    EXPECT_EQ(VtPresence::HandshakePayload("123"), "{\"v\":1,\"client_id\":\"123\"}");
    // An empty state and a zero start are left out of the activity, and the nonce is written as a
    // string.
    EXPECT_EQ(VtPresence::ActivityPayload(7, {"In the menus", "", 0}, 1),
              "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":7,\"activity\":{\"details\":\"In the "
              "menus\"}},\"nonce\":\"1\"}");
    EXPECT_EQ(VtPresence::ActivityPayload(7, {"In battle", "Playing as \"Q\"", 99}, 12),
              "{\"cmd\":\"SET_ACTIVITY\",\"args\":{\"pid\":7,\"activity\":{\"details\":\"In "
              "battle\",\"state\":\"Playing as \\\"Q\\\"\",\"timestamps\":{\"start\":99}}},"
              "\"nonce\":\"12\"}");
}

// Repeating an identical activity must send nothing more, and a change sends exactly one frame.
// The nonces run 1 and 2 on a single connection.
TEST_F(Presence, HandshakeThenOneActivityPerChange) {
    StartPeer("ready");
    MakeClient();
    client->Update(true, "123456", kMenus);
    ASSERT_TRUE(WaitFor([&] { return client->ActivitiesApplied() == 1; }));
    for (int i = 0; i < 5; ++i) {
        client->Update(true, "123456", kMenus);
    }
    // Gives any wrongly sent duplicate time to reach the peer before the next change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Activity battle{"In \"battle\"", "Playing as\tZhao", 1700000000};
    client->Update(true, "123456", battle);
    client->Update(true, "123456", battle);
    ASSERT_TRUE(WaitFor([&] { return client->ActivitiesApplied() == 2; }));
    // A further real wait catches a late duplicate before the frame count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(client->ActivitiesApplied(), 2);
    EXPECT_EQ(client->Connects(), 1);

    const auto frames = PeerFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].op, 0);
    EXPECT_EQ(frames[0].payload, "{\"v\":1,\"client_id\":\"123456\"}");
    EXPECT_EQ(frames[1].op, 1);
    EXPECT_EQ(frames[1].payload, VtPresence::ActivityPayload(4242, kMenus, 1));
    EXPECT_EQ(frames[2].payload, VtPresence::ActivityPayload(4242, battle, 2));
    EXPECT_NE(frames[2].payload.find("\"details\":\"In \\\"battle\\\"\""), std::string::npos);
    EXPECT_NE(frames[2].payload.find("Playing as\\u0009Zhao"), std::string::npos);
    // The peer's JSON parser reads the escaped texts back.
    const auto j = nlohmann::json::parse(frames[2].payload);
    EXPECT_EQ(j["args"]["activity"]["state"], "Playing as\tZhao");
    EXPECT_EQ(Count(ClientLog(), "Discord: connected (application 123456)"), 1);
}

// The peer refuses the handshake. The next attempt must wait 15000 ms on the injected clock: at
// +14999 the Update wakes the client but no attempt follows, and at +15000 the second attempt
// starts.
TEST_F(Presence, HandshakeRefusedThenSpacedRetries) {
    StartPeer("refuse");
    MakeClient();
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return Count(ClientLog(), "handshake refused") == 1; }));
    EXPECT_NE(ClientLog().find("Discord: handshake refused: {\"code\":4000"), std::string::npos);
    EXPECT_EQ(client->Connects(), 0);
    EXPECT_EQ(client->Attempts(), 1);
    // 14.999 s later (injected clock): no attempt, even when woken by a change.
    clock += 14999;
    client->Update(true, "42", {"In battle", "", 5});
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(client->Attempts(), 1);
    clock += 1;
    ASSERT_TRUE(WaitFor([&] { return client->Attempts() == 2; }));
    // The attempt is counted before its handshake reaches the peer.
    ASSERT_TRUE(WaitFor([&] { return PeerCount(0) == 2; }));
    // Both connections ended at the handshake, so no activity frame was ever sent.
    EXPECT_EQ(PeerCount(1), 0);
}

TEST_F(Presence, NotRunningPrintedOnceAndSpaced) {
    // Nothing listens at this path, so the first attempt fails.
    MakeClient(dir + "/nobody.sock");
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return client->Attempts() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(client->Attempts(), 1);
    // The peer appears, but only the clock step to 15000 ms lets the client try again.
    StartPeer("ready", dir + "/nobody.sock");
    clock += 15000;
    ASSERT_TRUE(WaitFor([&] { return client->ActivitiesApplied() == 1; }));
    EXPECT_EQ(client->Attempts(), 2);
    // Two attempts, yet the failure line was printed once.
    EXPECT_EQ(Count(ClientLog(), "Discord: not running (retrying every 15 s)"), 1);
}

TEST_F(Presence, PingIsAnsweredWithPong) {
    StartPeer("ping");
    MakeClient();
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return client->ActivitiesApplied() == 1; }));
    // The client's answer arrives as op 4, which the next line requires to contain {"ping":7}.
    ASSERT_TRUE(WaitFor([&] { return PeerCount(4) == 1; }));
    EXPECT_EQ(PeerCount(4, "{\"ping\":7}"), 1);
}

// In close mode the activity frame reaches the peer, but ActivitiesApplied stays 0. After the 15 s
// step, connection 2 receives the same activity again with nonce 2.
TEST_F(Presence, CloseFrameDropsTheConnectionAndResendsAfterReconnect) {
    StartPeer("close");
    MakeClient();
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return PeerCount(1) == 1 && client->Attempts() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(client->ActivitiesApplied(), 0);
    EXPECT_EQ(client->Attempts(), 1);
    clock += 15000;
    ASSERT_TRUE(WaitFor([&] { return PeerCount(1) == 2; }));
    const auto frames = PeerFrames();
    EXPECT_EQ(frames.back().conn, 2);
    EXPECT_EQ(frames.back().payload, VtPresence::ActivityPayload(4242, kMenus, 2));
}

TEST_F(Presence, PeerGoneMidFrame) {
    StartPeer("midframe");
    MakeClient();
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return PeerCount(1) == 1; }));
    // The half frame is not waited for: the closed peer fails the read at once.
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    // Destroying the client must finish within 2.5 s even though the peer stopped partway through
    // a frame.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// In error mode the peer answers the activity with a refusal, which still counts as applied and is
// logged once.
TEST_F(Presence, RefusedActivityCountsAsApplied) {
    StartPeer("error");
    MakeClient();
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return client->ActivitiesApplied() == 1; }));
    EXPECT_EQ(Count(ClientLog(), "Discord: activity refused: {\"cmd\":\"SET_ACTIVITY\""), 1);
}

TEST_F(Presence, SwitchedOffClosesWithoutSending) {
    StartPeer("ready");
    MakeClient();
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return client->ActivitiesApplied() == 1; }));
    client->Update(false, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return Count(ClientLog(), "Discord: presence off") == 1; }));
    // Only the handshake and the one activity frame ever reached the peer.
    EXPECT_EQ(PeerFrames().size(), 2u);
}

TEST_F(Presence, LongPipeNameFallsBackToRuntimeDir) {
    // The pipe name is 256 characters long, and the client still reaches the peer listening at
    // discord-ipc-3 in the runtime directory.
    StartPeer("ready", dir + "/discord-ipc-3");
    MakeClient(std::string(256, 'x'), dir);
    client->Update(true, "42", kMenus);
    ASSERT_TRUE(WaitFor([&] { return client->ActivitiesApplied() == 1; }));
}

// Only off updates, so the client must never start its thread.
TEST_F(Presence, NeverOnStartsNoThread) {
    MakeClient();
    for (int i = 0; i < 5; ++i) {
        client->Update(false, "42", kMenus);
    }
    EXPECT_FALSE(client->ThreadStarted());
}

// A separate clock for VtExtras, advanced by 1000 before each OnPresent.
std::atomic<std::int64_t> g_clock{0};
std::int64_t FakeClock() {
    return g_clock.load();
}

// With the setting off, OnPresent starts nothing. Switched on without an app id, it still starts
// nothing and logs its reason exactly once over five frames.
TEST_F(Presence, ExtrasStartNoThreadWhileOffOrWithoutId) {
    VtExtras::Testing::Reset();
    VtExtras::Testing::SetClock(&FakeClock);
    VtExtras::Testing::SetPresenceLog(client_log);
    for (int i = 0; i < 5; ++i) {
        g_clock += 1000;
        VtExtras::OnPresent();
    }
    EXPECT_FALSE(VtExtras::Testing::PresenceThreadStarted());
    // Switched on without an application id: one line, still no thread.
    VtExtras::SetSetting("discord_presence", "1");
    for (int i = 0; i < 5; ++i) {
        g_clock += 1000;
        VtExtras::OnPresent();
    }
    EXPECT_FALSE(VtExtras::Testing::PresenceThreadStarted());
    EXPECT_EQ(Count(ClientLog(), "Discord: presence off (no discord_app_id configured)"), 1);
    // Restores the global log, clock and state so that later tests start clean.
    VtExtras::Testing::SetPresenceLog(nullptr);
    VtExtras::Testing::SetClock(nullptr);
    VtExtras::Testing::Reset();
}

// The quotes in the name test escaping in the state text, which is expected as Playing as Zhao
// \"Yun\".
VtExtras::PlayerStatus InBattleAs() {
    return {true, "Zhao \"Yun\""};
}

// Runs last in this program: the process-wide thread it starts stays for the rest of the run.
TEST_F(Presence, ExtrasReachThePeerOncePerChange) {
    StartPeer("ready");
    // VtExtras reads the real process environment, so the peer's socket is set there with
    // overwrite on.
    ASSERT_EQ(::setenv("VT_DISCORD_PIPE", socket_path.c_str(), 1), 0);
    VtExtras::Testing::Reset();
    VtExtras::Testing::SetClock(&FakeClock);
    VtExtras::SetSetting("discord_presence", "1");
    VtExtras::SetSetting("discord_app_id", "1234567890123456789");
    for (int i = 0; i < 3; ++i) {
        g_clock += 1000;
        VtExtras::OnPresent();
    }
    EXPECT_TRUE(VtExtras::Testing::PresenceThreadStarted());
    ASSERT_TRUE(WaitFor([&] { return PeerCount(1, "In the menus") == 1; }));
    // Exactly one handshake, carrying the configured app id.
    EXPECT_EQ(PeerCount(0, "\"client_id\":\"1234567890123456789\""), 1);
    VtExtras::SetStatusSource(&InBattleAs);
    for (int i = 0; i < 3; ++i) {
        g_clock += 1000;
        VtExtras::OnPresent();
    }
    ASSERT_TRUE(WaitFor([&] { return PeerCount(1, "Playing as Zhao \\\"Yun\\\"") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Three frames in battle still produced a single activity frame, for two in total.
    EXPECT_EQ(PeerCount(1), 2);
    // Off again: the connection closes, nothing more is sent.
    VtExtras::SetSetting("discord_presence", "0");
    g_clock += 1000;
    VtExtras::OnPresent();
    VtExtras::SetStatusSource(nullptr);
    VtExtras::Testing::SetClock(nullptr);
    VtExtras::Testing::Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After presence is switched off, the activity count is unchanged.
    EXPECT_EQ(PeerCount(1), 2);
}

} // namespace
