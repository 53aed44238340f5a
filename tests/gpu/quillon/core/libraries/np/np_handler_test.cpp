// The NP handler against the scripted QuillNet server: sign-in and listeners, the server
// address, start-up probe failures, the reconnect schedule on an injected clock, the score
// requests and their replies, friends and reply routing. Runs with online play on and a
// profile user "alice" (see CMakeLists.txt).

#include <array>
#include <atomic>
#include <cstring>
#include <future>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "gpu/shim/vtnet/vtnet_notices.h"
#include "tests/gpu/quillon/core/libraries/np/np_test_util.h"

namespace {

using namespace nptest;
using Libraries::Np::NpScore::ScoreRequestCtx;
namespace Score = Libraries::Np::NpScore;
using quillnettest::Serve;
using quillnettest::SignInActions;
using quillnettest::Then;

// Result codes as these tests see them: kSignedOut when the user has no live connection, kBadReply
// for a reply body that cannot be read, and kInvalid for arguments refused before sending.
constexpr s32 kSignedOut = static_cast<s32>(0x80550006u);
constexpr s32 kBadReply = static_cast<s32>(0x80550708u);
constexpr s32 kInvalid = static_cast<s32>(0x80550704u);

class NpHandlerTest : public testing::Test {
protected:
    // Turns online play on, clears the notice history and sets one 12-character communication id,
    // the one score requests send, before building a fresh handler.
    void SetUp() override {
        EmulatorSettingsImpl::GetInstance().online_disabled.store(false);
        ImGui::QuillNetNotify::ClearHistory();
        Common::ElfInfo::Instance().npCommIds = {"NPWR12345_00"};
        handler = MakeHandler();
    }
    void TearDown() override {
        // The handler goes first. The flag is reset again because the probe-failure cases switch
        // it off.
        handler.reset();
        EmulatorSettingsImpl::GetInstance().online_disabled.store(false);
    }

    /// Signs user 1 in against a server that then runs `after`.
    std::unique_ptr<ScriptedServer> SignIn(const Json& after = Serve()) {
        // The server's script is the sign-in actions followed by `after`, and the caller holds the
        // returned server for the rest of the test.
        auto server = std::make_unique<ScriptedServer>(Json::array({Then(SignInActions(), after)}));
        UseServer(*server);
        EXPECT_TRUE(handler->ConnectUserById(1));
        return server;
    }

    // User 1 is the only profile user these tests sign in.
    static std::shared_ptr<ScoreRequestCtx> NewRequest() {
        auto request = std::make_shared<ScoreRequestCtx>();
        request->userId = 1;
        return request;
    }

    std::unique_ptr<NpHandler> handler;
};

// Reads at most n bytes and stops at the first NUL, so a 16-character field with no terminator,
// such as "bob-with-a-long-", comes back whole.
std::string Text(const char* data, std::size_t n) {
    return std::string(data, strnlen(data, n));
}

// ---- users ----

TEST_F(NpHandlerTest, SignInRecordsTheUserAndTellsListeners) {
    StateRecorder recorder;
    EXPECT_EQ(handler->RegisterStateCallback(recorder.Callback(), nullptr), 1);
    EXPECT_FALSE(handler->IsPsnSignedIn(1));
    auto server = SignIn();
    EXPECT_TRUE(handler->IsPsnSignedIn(1));
    EXPECT_TRUE(handler->IsAnySignedIn());
    EXPECT_EQ(Text(handler->GetNpId(1).handle.data, 16), "alice");
    EXPECT_EQ(Text(handler->GetOnlineId(1).data, 16), "alice");
    EXPECT_EQ(handler->GetAccountId(1), 1u);
    EXPECT_EQ(handler->GetBearerToken(1), "tok-abc");
    EXPECT_EQ(handler->GetUserIdByAccountId(1), 1);
    EXPECT_EQ(handler->GetUserIdByOnlineId(handler->GetOnlineId(1)), 1);
    Libraries::Np::OrbisNpOnlineId other{};
    std::memcpy(other.data, "bob", 3);
    EXPECT_EQ(handler->GetUserIdByOnlineId(other), -1);
    EXPECT_EQ(handler->GetConnectedUsers(), std::vector<s32>{1});
    // A second sign-in of the same user does nothing; user 2 has no profile.
    EXPECT_FALSE(handler->ConnectUserById(1));
    EXPECT_FALSE(handler->ConnectUserById(2));

    // Disconnecting clears the signed-in state and the account id but keeps the NP id.
    handler->DisconnectUser(1);
    EXPECT_FALSE(handler->IsPsnSignedIn(1));
    EXPECT_EQ(Text(handler->GetNpId(1).handle.data, 16), "alice"); // kept after a disconnect
    EXPECT_EQ(handler->GetAccountId(1), 0u);
    const std::vector<std::pair<s32, State>> expected = {{1, State::SignedIn},
                                                         {1, State::SignedOut}};
    EXPECT_EQ(recorder.Calls(), expected);
}

// Ids are handed out 1, 2, 3. Listener 2 unregisters itself while it is being called, and the
// unknown id 7 is ignored. Listeners 1 and 3 still get both events, so a removal during a fire
// makes no other listener miss an event.
TEST_F(NpHandlerTest, ListenerIdsAndReentrantListeners) {
    StateRecorder a, c;
    EXPECT_EQ(handler->RegisterStateCallback(a.Callback(), nullptr), 1);
    const s32 second = handler->RegisterStateCallback(
        [this](s32, State) { handler->UnregisterStateCallback(2); }, nullptr);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(handler->RegisterStateCallback(c.Callback(), nullptr), 3);
    handler->FireStateCallback(1, State::SignedIn); // the second removes itself
    handler->UnregisterStateCallback(7);
    handler->FireStateCallback(1, State::SignedOut);
    EXPECT_EQ(a.Calls().size(), 2u);
    EXPECT_EQ(c.Calls().size(), 2u);
}

TEST_F(NpHandlerTest, ServerAddress) {
    const struct {
        const char* value; // null: unset
        std::string host;
        u16 port;
    } cases[] = {
        {nullptr, "127.0.0.1", 31313},
        {"", "127.0.0.1", 31313},
        {"example.org", "example.org", 31313},
        {"host:", "host", 31313},
        {"host:ab", "host", 31313},
        {"host:12ab", "host", 12},
        {"[::1]:5", "[::1]", 5},
        {":77", "", 77},
        {"h:70000", "h", 70000 & 0xFFFF},
        {"h: +8", "h", 8},
        {"h:99999999999", "h", 31313},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("VT_QUILLNET_SERVER", c.value, 1);
        } else {
            unsetenv("VT_QUILLNET_SERVER");
        }
        const auto [host, port] = NpHandler::ParseServerAddress();
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

// Each case builds a fresh handler that probes at Initialize: a server reporting version 2, a
// server answering with an unexpected packet, and a port where nothing listens. Each must switch
// online play off, refuse later sign-ins and leave exactly one notice, of kind 4.
TEST_F(NpHandlerTest, ProbeFailuresSwitchOnlinePlayOffWithANotice) {
    const struct {
        Json connection; // null: nothing listens
        std::string notice;
    } cases[] = {
        {Json::array({{{"server_info", 2}}}),
         "quillNet protocol version mismatch (server v2, emulator v1). Please update Quillon. "
         "Online features are disabled for this session."},
        {Json::array({{{"packet", {{"type", 1}, {"hex", "01000000"}}}}}),
         "quillNet server (127.0.0.1:{port}) uses an incompatible protocol. Online features are "
         "disabled for this session."},
        {nullptr, "quillNet server (127.0.0.1:{port}) is offline. Online features are disabled "
                  "for this session."},
    };
    for (const auto& c : cases) {
        EmulatorSettingsImpl::GetInstance().online_disabled.store(false);
        ImGui::QuillNetNotify::ClearHistory();
        auto h = MakeHandler();
        std::unique_ptr<ScriptedServer> server;
        u16 port = 0;
        if (c.connection.is_null()) {
            // UnusedLoopbackPort supplies a port with no listener, so the probe's connection
            // fails.
            port = TestSupport::UnusedLoopbackPort(SOCK_STREAM);
        } else {
            server = std::make_unique<ScriptedServer>(Json::array({c.connection}));
            port = server->Port();
        }
        setenv("VT_QUILLNET_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        h->Initialize();
        EXPECT_TRUE(EmulatorSettingsImpl::GetInstance().online_disabled.load());
        EXPECT_FALSE(NpHandler::IsOnlineMode());
        EXPECT_FALSE(h->ConnectUserById(1)); // later sign-ins give up at once
        const auto history = ImGui::QuillNetNotify::GetHistory();
        ASSERT_EQ(history.size(), 1u);
        std::string expected = c.notice;
        // "{port}" is six characters long and is replaced by the port actually used.
        if (auto at = expected.find("{port}"); at != std::string::npos) {
            expected.replace(at, 6, std::to_string(port));
        }
        EXPECT_EQ(history[0].kind, 4u);
        EXPECT_EQ(history[0].text, expected);
        h->Shutdown();
    }
}

// A failure during sign-in, rather than at the start-up probe, also switches online play off, and
// its notice names no address.
TEST_F(NpHandlerTest, ProtocolFailureDuringSignInSwitchesOnlinePlayOff) {
    // A server-information packet without a version, then a login reply that cannot be
    // read: the client fails with the protocol state.
    ScriptedServer server(
        Json::array({Json::array({{{"server_info", nullptr}},
                                  {{"expect", 0}},
                                  {{"reply", {{"error", 0}, {"body_hex", "05000000ffffffffff"}}}},
                                  {{"sleep", 200}}})}));
    UseServer(server);
    EXPECT_FALSE(handler->ConnectUserById(1));
    EXPECT_TRUE(EmulatorSettingsImpl::GetInstance().online_disabled.load());
    const auto history = ImGui::QuillNetNotify::GetHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "quillNet server uses an incompatible protocol. Online features "
                               "are disabled for this session.");
}

// The worker's time is in nanoseconds: each wait adds 500'000'000, and ms below is 1'000'000.
TEST_F(NpHandlerTest, DroppedConnectionReconnectsOnSchedule) {
    // Connection 0 signs in and closes; every later attempt is closed at once.
    ScriptedServer server(
        Json::array({Then(SignInActions(), Json::array({{{"sleep", 50}}, {{"close", true}}}))}));
    UseServer(server);
    StateRecorder recorder;
    handler->RegisterStateCallback(recorder.Callback(), nullptr);

    // The worker's clock only moves in its 500 ms waits.
    std::atomic<s64> now{0};
    std::mutex seen_mutex;
    std::vector<std::pair<s64, s64>> seen; // (next attempt, back-off) at each change
    std::atomic<bool> done{false};
    NpHandler* h = handler.get(); // the worker's wait runs until the handler is gone
    handler->SetWorkerClock([&] { return now.load(); },
                            [&, h] {
                                now += 500'000'000;
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                const auto entry = h->ReconnectEntry(1);
                                std::lock_guard guard(seen_mutex);
                                // Only a change is recorded, so the many waits spent on one entry
                                // add a single pair; six distinct pairs end the run.
                                if (entry && (seen.empty() || seen.back() != *entry)) {
                                    seen.push_back(*entry);
                                }
                                if (seen.size() >= 6) {
                                    done = true;
                                }
                            });
    ASSERT_TRUE(handler->ConnectUserById(1));
    const StopHandlerFirst stop(handler);
    handler->StartWorker();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(60)));
    handler->OnUserLoggedOut(1); // a logout removes the schedule entry
    EXPECT_FALSE(handler->ReconnectEntry(1).has_value());
    handler.reset(); // the destructor stops the worker

    std::lock_guard guard(seen_mutex);
    ASSERT_GE(seen.size(), 6u);
    const s64 ms = 1'000'000;
    // The back-off doubles from 2000 ms up to a ceiling of 30000 ms. Attempt i comes back-off i
    // after attempt i - 1, for example 4000 * 1'000'000 ns between the first two.
    const std::array<s64, 6> backoffs = {2000, 4000, 8000, 16000, 30000, 30000};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(seen[i].second, backoffs[i]) << i;
        if (i > 0) {
            // Each attempt happens when it is due; the next one is its back-off later.
            EXPECT_EQ(seen[i].first - seen[i - 1].first, backoffs[i] * ms) << i;
        }
    }
    const auto calls = recorder.Calls();
    ASSERT_GE(calls.size(), 2u);
    // The drop is heard as SignedIn then SignedOut, and the repeated attempts must bring at least
    // six connections to the server.
    EXPECT_EQ(calls[0], std::make_pair(1, State::SignedIn));
    EXPECT_EQ(calls[1], std::make_pair(1, State::SignedOut));
    EXPECT_GE(server.Accepted(), 6);
}

// The first connection signs in and closes after 50 ms, and the second signs in and keeps serving,
// so listeners hear SignedIn, SignedOut, SignedIn.
TEST_F(NpHandlerTest, ReconnectAfterADropSignsInAgain) {
    ScriptedServer server(
        Json::array({Then(SignInActions(), Json::array({{{"sleep", 50}}, {{"close", true}}})),
                     Then(SignInActions(), Serve())}));
    UseServer(server);
    StateRecorder recorder;
    handler->RegisterStateCallback(recorder.Callback(), nullptr);
    std::atomic<s64> now{0};
    handler->SetWorkerClock([&] { return now.load(); },
                            [&] {
                                now += 500'000'000;
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            });
    ASSERT_TRUE(handler->ConnectUserById(1));
    const StopHandlerFirst stop(handler);
    handler->StartWorker();
    ASSERT_TRUE(WaitUntil([&] { return recorder.Calls().size() >= 3; }));
    EXPECT_TRUE(handler->IsPsnSignedIn(1));
    // The worker drops the reconnect entry just after it reports the sign-in.
    EXPECT_TRUE(WaitUntil([&] { return !handler->ReconnectEntry(1).has_value(); }));
    const std::vector<std::pair<s32, State>> expected = {
        {1, State::SignedIn}, {1, State::SignedOut}, {1, State::SignedIn}};
    EXPECT_EQ(recorder.Calls(), expected);
}

// ---- score requests ----

TEST_F(NpHandlerTest, ServerErrorsMapToConsoleCodes) {
    const std::array<std::pair<int, u32>, 6> table = {{{23, 0x80550806},
                                                       {24, 0x80550807},
                                                       {26, 0x80550817},
                                                       {29, 0x80550815},
                                                       {30, 0x80550823},
                                                       {25, 0x80550708}}};
    Json actions = Json::array();
    for (const auto& [error, code] : table) {
        actions.push_back({{"expect", 31}});
        actions.push_back({{"reply", {{"error", error}}}});
    }
    auto server = SignIn(Then(actions, Serve()));
    for (const auto& [error, code] : table) {
        auto request = NewRequest();
        ASSERT_EQ(handler->RecordScore(1, 0, 7, 0, 100, nullptr, 0, nullptr, 0, request), 0);
        EXPECT_EQ(static_cast<u32>(request->Wait()), code) << error;
    }
    EXPECT_EQ(handler->PendingScoreCount(), 0u);
}

// GetBoardInfo sends command 30. Every body here is unreadable, so each request ends with
// kBadReply and rankLimit stays 0.
TEST_F(NpHandlerTest, MalformedBodiesEndTheRequestAsUnusable) {
    // Reply payloads: the error byte 0, then the body.
    const char* bodies[] = {"00",         "0001",         "000102",        "00010203",
                            "00ffffffff", "0005000000aa", "0002000000ffff"};
    Json actions = Json::array();
    for (const char* hex : bodies) {
        actions.push_back({{"expect", 30}});
        actions.push_back({{"reply", {{"hex", hex}}}});
    }
    auto server = SignIn(Then(actions, Serve()));
    for (const char* hex : bodies) {
        auto request = NewRequest();
        Score::OrbisNpScoreBoardInfo info{};
        ASSERT_EQ(handler->GetBoardInfo(1, 0, 3, &info, request), 0);
        EXPECT_EQ(request->Wait(), kBadReply) << hex;
        EXPECT_EQ(info.rankLimit, 0u);
    }
    // The board id went after the communication id, with no message.
    const Json packet = server->WaitForCommand(30);
    // The 12 bytes of the id set in SetUp are followed by board id 3 as four little-endian bytes.
    EXPECT_EQ(packet["hex"], quillnettest::Hex({'N', 'P', 'W', 'R', '1', '2', '3', '4', '5', '_',
                                                '0', '0', 3, 0, 0, 0}));
}

// A range request (command 34) is answered twice, game data (33) once and a score record (31)
// once. The first rank entry has an empty npId and is skipped, so the count is 1, and the comment
// and game info at index 1 land in output slot 0. The kept npId is cut to 16 characters with a NUL
// term, and its one rank fills rank, ordinalRank and bestRank.
TEST_F(NpHandlerTest, RankReplyRecordsAndTruncatedGameData) {
    Json range = {{"error", 0},
                  {"msg",
                   {"GetScoreResponse",
                    {{"rankArray",
                      {{{"npId", ""}, {"rank", 1}},
                       {{"npId", "bob-with-a-long-online-id"},
                        {"rank", 7},
                        {"score", "99"},
                        {"pcId", 2},
                        {"hasGameData", true},
                        {"recordDate", "555"},
                        {"accountId", "77"}}}},
                     {"commentArray", {"first", std::string(70, 'c')}},
                     {"infoArray", {{{"data", "aW5mbzA="}}, {{"data", "aW5mbzE="}}}},
                     {"lastSortDate", "1234"},
                     {"totalRecord", 2}}}}};
    // The first four bytes, 2c 01 00 00, are 300 in little-endian order (0x12C), the count of 0xab
    // bytes that follow.
    std::string blob = "2c010000";
    for (int i = 0; i < 300; ++i) {
        blob += "ab";
    }
    Json actions = Json::array({{{"expect", 34}},
                                {{"reply", range}},
                                {{"expect", 34}},
                                {{"reply", range}},
                                {{"expect", 33}},
                                {{"reply", {{"error", 0}, {"body_hex", blob}}}},
                                {{"expect", 31}},
                                {{"reply", {{"hex", "000102"}}}}});
    auto server = SignIn(Then(actions, Serve()));

    std::array<Score::OrbisNpScoreRankData, 3> ranks{};
    std::array<Score::OrbisNpScoreComment, 3> comments{};
    std::array<Score::OrbisNpScoreGameInfo, 3> infos{};
    u64 sort_date = 0;
    u32 total = 0;
    auto request = NewRequest();
    ASSERT_EQ(handler->GetRankingByRange(1, 0, 5, 1, 3, ranks.data(), comments.data(), infos.data(),
                                         &sort_date, &total, request),
              0);
    EXPECT_EQ(request->Wait(), 1); // the entry with an empty npId is skipped
    EXPECT_EQ(Text(ranks[0].npId.handle.data, 16), "bob-with-a-long-");
    EXPECT_EQ(ranks[0].npId.handle.term, '\0');
    EXPECT_EQ(ranks[0].rank, 7u);
    EXPECT_EQ(ranks[0].ordinalRank, 7u);
    EXPECT_EQ(ranks[0].bestRank, 7u);
    EXPECT_EQ(ranks[0].score, 99);
    EXPECT_EQ(ranks[0].pcId, 2);
    EXPECT_EQ(ranks[0].gameDataFlag, 1);
    EXPECT_EQ(ranks[0].recordTick, 555u);
    EXPECT_EQ(std::string(comments[0].text), std::string(63, 'c')); // comment 1 to entry 0
    EXPECT_EQ(infos[0].infoSize, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(infos[0].data), 5), "info1");
    // Only one entry was written, so the second output slot stays untouched.
    EXPECT_EQ(ranks[1].rank, 0u);
    EXPECT_EQ(sort_date, 1234u);
    EXPECT_EQ(total, 2u);

    // The A form also fills accountId, parsed from the string "77".
    std::array<Score::OrbisNpScoreRankDataA, 2> ranks_a{};
    request = NewRequest();
    ASSERT_EQ(handler->GetRankingByRangeA(1, 0, 5, 1, 2, ranks_a.data(), nullptr, nullptr, nullptr,
                                          nullptr, request),
              0);
    EXPECT_EQ(request->Wait(), 1);
    EXPECT_EQ(ranks_a[0].accountId, 77u);

    std::array<u8, 101> buffer{};
    u64 total_size = 0;
    request = NewRequest();
    // A size of 100 on a 101-byte buffer: the reply's total of 300 is reported, but only 100 bytes
    // are copied.
    ASSERT_EQ(handler->GetGameData(1, 0, 5, "bob", 0, buffer.data(), 100, &total_size, request), 0);
    EXPECT_EQ(request->Wait(), 0);
    EXPECT_EQ(total_size, 300u);
    EXPECT_EQ(buffer[0], 0xab);
    EXPECT_EQ(buffer[99], 0xab);
    EXPECT_EQ(buffer[100], 0); // the copy stops at the game's size

    // Preset to 0xdead so the check can show that the 2-byte reply wrote no rank.
    u32 rank = 0xdead;
    request = NewRequest();
    request->tmpRank = &rank;
    ASSERT_EQ(handler->RecordScore(1, 0, 5, 0, 1, nullptr, 0, nullptr, 0, request), 0);
    EXPECT_EQ(request->Wait(), 0);
    EXPECT_EQ(rank, 0xdeadu); // a 2-byte body carries no rank
}

// Output slots follow the order of the requested npIds. a and b are found, c has no record and
// keeps hasData 0, and the result is the number found.
TEST_F(NpHandlerTest, PositionalFillLeavesMissingPlayersEmpty) {
    Json reply = {{"error", 0},
                  {"msg",
                   {"GetScoreResponse",
                    {{"rankArray", {{{"npId", "a"}, {"rank", 1}}, {{"npId", "b"}, {"rank", 2}}}},
                     {"totalRecord", 9}}}}};
    auto server = SignIn(Then(Json::array({{{"expect", 36}}, {{"reply", reply}}}), Serve()));
    std::array<Score::OrbisNpScorePlayerRankData, 3> players{};
    u32 total = 0;
    auto request = NewRequest();
    // Two pcIds for three npIds are refused before anything is sent, so the same request object
    // can be used again.
    EXPECT_EQ(handler->GetRankingByNpId(1, 0, 1, {"a", "b", "c"}, {1, 2}, players.data(), nullptr,
                                        nullptr, nullptr, &total, request),
              kInvalid); // two pcIds for three npids
    ASSERT_EQ(handler->GetRankingByNpId(1, 0, 1, {"a", "b", "c"}, {}, players.data(), nullptr,
                                        nullptr, nullptr, &total, request),
              0);
    EXPECT_EQ(request->Wait(), 2);
    EXPECT_EQ(players[0].hasData, 1);
    EXPECT_EQ(players[1].rankData.rank, 2u);
    EXPECT_EQ(players[2].hasData, 0);
    EXPECT_EQ(total, 9u);
    // The missing player c was still sent in the request.
    const Json sent = server->WaitForCommand(36);
    EXPECT_NE(sent["hex"].get<std::string>().find(quillnettest::Hex({'c'})), std::string::npos);
}

// The server holds its reply for 200 ms while the game sets an abort result. When the reply comes,
// the pending entry is dropped and the outputs stay empty, and Wait still returns the abort code.
TEST_F(NpHandlerTest, ReplyAfterAnAbortWritesNothing) {
    Json reply = {{"error", 0},
                  {"msg", {"GetScoreResponse", {{"rankArray", {{{"npId", "a"}, {"rank", 1}}}}}}}};
    auto server = SignIn(
        Then(Json::array({{{"expect", 34}}, {{"sleep", 200}}, {{"reply", reply}}}), Serve()));
    std::array<Score::OrbisNpScoreRankData, 1> ranks{};
    auto request = NewRequest();
    ASSERT_EQ(handler->GetRankingByRange(1, 0, 1, 1, 1, ranks.data(), nullptr, nullptr, nullptr,
                                         nullptr, request),
              0);
    request->SetResult(static_cast<s32>(0x80550707u)); // the game aborts
    ASSERT_TRUE(WaitUntil([&] { return handler->PendingScoreCount() == 0; }));
    EXPECT_EQ(static_cast<u32>(request->Wait()), 0x80550707u);
    EXPECT_EQ(ranks[0].rank, 0u);
    EXPECT_EQ(ranks[0].npId.handle.data[0], '\0');
}

// Command 31 is answered at once with a rank of 5. Four threads of 25 requests each must all
// succeed with that rank, 100 in all, and nothing may be left pending.
TEST_F(NpHandlerTest, ImmediateRepliesNeverBeatTheirPendingEntry) {
    auto server = SignIn(Serve({{"31", {{"hex", "0005000000"}}}}));
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                u32 rank = 0;
                auto request = NewRequest();
                request->tmpRank = &rank;
                if (handler->RecordScore(1, 0, 1, 0, i, "hi", 2, nullptr, 0, request) == 0 &&
                    request->Wait() == 0 && rank == 5) {
                    ++ok;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kThreads * kEach);
    EXPECT_EQ(handler->PendingScoreCount(), 0u);
}

// The worker's clock stands still and each wait sleeps 5 ms. Once the server closes the
// connection, the worker ends the unanswered request with kSignedOut and drops its pending entry.
TEST_F(NpHandlerTest, WaitingRequestsEndWhenTheirUserDrops) {
    // The server takes the request and says nothing, then the connection drops.
    auto server = SignIn(Json::array({{{"expect", 31}}, {{"sleep", 100}}, {{"close", true}}}));
    std::atomic<s64> now{0};
    handler->SetWorkerClock([&] { return now.load(); },
                            [&] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    auto request = NewRequest();
    ASSERT_EQ(handler->RecordScore(1, 0, 1, 0, 1, nullptr, 0, nullptr, 0, request), 0);
    const StopHandlerFirst stop(handler);
    handler->StartWorker();
    ASSERT_TRUE(WaitUntil([&] { return request->IsDone(); }));
    EXPECT_EQ(request->Wait(), kSignedOut);
    EXPECT_EQ(handler->PendingScoreCount(), 0u);
}

// With no connection the request is refused with kSignedOut. An empty id list makes GetBoardInfo
// fail with kInvalid. No refusal leaves a pending entry.
TEST_F(NpHandlerTest, RefusedSubmissions) {
    auto request = NewRequest();
    EXPECT_EQ(handler->RecordScore(1, 0, 1, 0, 1, nullptr, 0, nullptr, 0, request), kSignedOut);
    auto server = SignIn();
    Common::ElfInfo::Instance().npCommIds = {std::string(12, '\0')};
    EXPECT_EQ(handler->RecordScore(1, 0, 1, 0, 1, nullptr, 0, nullptr, 0, request), kInvalid);
    Common::ElfInfo::Instance().npCommIds = {};
    EXPECT_EQ(handler->GetBoardInfo(1, 0, 1, nullptr, request), kInvalid);
    EXPECT_EQ(handler->PendingScoreCount(), 0u);
    EXPECT_EQ(NpHandler::GetNpCommId(0), std::string(12, '\0'));
    // Ids are padded with NUL bytes to 12, and index 3, past the end of the two ids, gives the
    // first one.
    Common::ElfInfo::Instance().npCommIds = {"ABCD12345", "SECOND"};
    EXPECT_EQ(NpHandler::GetNpCommId(3), std::string("ABCD12345\0\0\0", 12));
    EXPECT_EQ(NpHandler::GetNpCommId(1), std::string("SECOND\0\0\0\0\0\0", 12));
}

// ---- routing ----

TEST_F(NpHandlerTest, RepliesOfMatchmakingGoToItsHook) {
    std::vector<u16> routed;
    NpHandler::MatchingHooks hooks;
    hooks.on_reply = [&](u16 command, u64, u8, const std::vector<u8>&) {
        routed.push_back(command);
    };
    handler->SetMatchingHooks(hooks);
    for (u16 command : {99, 100, 150, 200, 201, 31}) {
        handler->OnAsyncReply(1, static_cast<QuillNet::CommandType>(command), 5,
                              QuillNet::ErrorType::NoError, {});
    }
    EXPECT_EQ(routed, (std::vector<u16>{100, 150, 200}));
}

// ---- friends ----

TEST_F(NpHandlerTest, FriendSnapshotFollowsNotifications) {
    QuillNet::LoginResult login;
    login.friends = {{"carol", true}};
    login.friend_requests_received = {"dave", "erin"};
    login.friend_requests_sent = {"frank"};
    handler->OnLoginResult(1, login);
    auto history = ImGui::QuillNetNotify::GetHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "2 pending friend request(s)");

    QuillNet::LoginResult failed;
    failed.error = QuillNet::ErrorType::Failed;
    handler->OnLoginResult(1, failed); // keeps the snapshot

    handler->OnFriendQuery(1, {"gina"});
    handler->OnFriendQuery(1, {"gina"});
    handler->OnFriendNew(1, {"frank", false});
    handler->OnFriendStatus(1, {"hank", true, 0});
    handler->OnFriendStatus(1, {"carol", false, 0});
    handler->OnFriendLost(1, {"carol"});
    const auto s = handler->GetFriendList(1);
    ASSERT_EQ(s.friends.size(), 2u);
    EXPECT_EQ(s.friends[0].npid, "frank");
    EXPECT_FALSE(s.friends[0].online);
    EXPECT_EQ(s.friends[1].npid, "hank");
    EXPECT_EQ(s.requests_received, (std::vector<std::string>{"dave", "erin", "gina"}));
    EXPECT_TRUE(s.requests_sent.empty());
    history = ImGui::QuillNetNotify::GetHistory();
    // Two queries, one new friend, one online status (none for offline), one loss.
    EXPECT_EQ(history.size(), 6u);
    EXPECT_EQ(history[1].text, "Friend request from gina");
    EXPECT_EQ(history[3].text, "frank is now your friend");
    EXPECT_EQ(history[4].text, "hank is online");
    EXPECT_EQ(history[5].text, "carol removed you as a friend");
}

// Past the cap the oldest request is dropped: with kMaxFriendRequests + 3 requests, p0 to p2 go
// and p3 comes first.
TEST_F(NpHandlerTest, ReceivedFriendRequestsAreCapped) {
    for (std::size_t i = 0; i < Libraries::Np::kMaxFriendRequests + 3; ++i) {
        handler->OnFriendQuery(1, {"p" + std::to_string(i)});
    }
    const auto s = handler->GetFriendList(1);
    ASSERT_EQ(s.requests_received.size(), Libraries::Np::kMaxFriendRequests);
    EXPECT_EQ(s.requests_received.front(), "p3"); // the oldest went
}

// Without a client the command is refused with kSignedOut. After sign-in, a request to dave, who
// already asked, leaves the lists as they were, and the request to zed does not add zed to
// requests_sent. Blocking carol twice removes her from friends and lists her once, and removing or
// unblocking unknown names returns 0.
TEST_F(NpHandlerTest, FriendCommands) {
    EXPECT_EQ(handler->SendFriendRequest(1, "x"), kSignedOut); // no client
    auto server = SignIn();
    QuillNet::LoginResult login;
    login.friends = {{"carol", true}};
    login.friend_requests_received = {"dave"};
    handler->OnLoginResult(1, login);
    EXPECT_EQ(handler->SendFriendRequest(1, "dave"), 0); // already asked us: unchanged
    EXPECT_EQ(handler->SendFriendRequest(1, "zed"), 0);
    EXPECT_EQ(handler->BlockUser(1, "carol"), 0);
    EXPECT_EQ(handler->BlockUser(1, "carol"), 0);
    EXPECT_EQ(handler->RemoveFriend(1, "zed"), 0);
    EXPECT_EQ(handler->UnblockUser(1, "nobody"), 0);
    const auto s = handler->GetFriendList(1);
    EXPECT_TRUE(s.friends.empty());
    EXPECT_EQ(s.blocked, std::vector<std::string>{"carol"});
    EXPECT_EQ(s.requests_received, std::vector<std::string>{"dave"});
    EXPECT_TRUE(s.requests_sent.empty());
    // The six calls after sign-in must bring six commands numbered 8 to 11 to the server.
    ASSERT_TRUE(server->WaitFor([](const std::vector<Json>& log) {
        int n = 0;
        for (const auto& e : log) {
            n += e.contains("cmd") && e["cmd"].get<int>() >= 8 && e["cmd"].get<int>() <= 11;
        }
        return n == 6;
    }));
    EXPECT_EQ(handler->GetNumFriends(1), 0u); // the login reply's own list (empty here)
}

} // namespace
