// The online client against the scripted Python server on loopback: sign-in with its
// packet ids and messages, the handshake and login tables, token and features replies,
// time-outs that keep a silent server from holding the owner, notifications per kind,
// replies, bad frames, the connect back-off with injected time, stopping, and that the
// password and tokens never reach the log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "quillnet/client.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

using namespace QuillNet;
using namespace quillnettest;
using namespace std::chrono_literals;

namespace {

// Every level is logged, so the secrets test sees all that could leak.
const bool kTraceLog = [] {
    setenv("VT_GPU_LOG", "trace", 1);
    return true;
}();

// Every server in these tests listens on this loopback address.
const std::string kLocal = "127.0.0.1";

// Shortens the connect, handshake and sign-in limits to a few seconds and the back-off to 20–80
// ms, so failing cases finish quickly.
ClientTimings FastTimings() {
    ClientTimings t;
    t.connect_timeout = 2000ms;
    t.handshake_timeout = 1000ms;
    t.sign_in_timeout = 2000ms;
    t.first_retry_delay = 20ms;
    t.max_retry_delay = 80ms;
    return t;
}

// Timings are set before Start, so the connection thread uses them from its first attempt.
std::unique_ptr<QuillNetClient> MakeClient(ClientTimings timings = FastTimings()) {
    auto client = std::make_unique<QuillNetClient>();
    client->SetTimings(std::move(timings));
    return client;
}

// Collects what callbacks deliver, from the reader thread.
template <typename T>
class Inbox {
public:
    // Called from the client's reader thread, while the test thread reads the same vector in
    // WaitFor, hence the lock.
    void Put(const T& value) {
        std::lock_guard lock(mutex);
        items.push_back(value);
    }
    // Polls every 5 ms until at least count items have arrived or the timeout passes, and returns
    // a copy either way. Callers must therefore check the size, which may also be larger than
    // count.
    std::vector<T> WaitFor(std::size_t count, std::chrono::milliseconds timeout = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (items.size() >= count) {
                    return items;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard lock(mutex);
        return items;
    }

private:
    std::mutex mutex;
    std::vector<T> items;
};

// Holds the four arguments of on_reply, so the replies can be compared after the callback has
// returned.
struct Reply {
    CommandType command;
    u64 id;
    ErrorType error;
    std::vector<u8> body;
};

class ClientTest : public testing::Test {
protected:
    // Sets the title id and name that the login request carries, as checked at 287 and 288.
    void SetUp() override {
        Core::Emulator::FillElfInfo("KVXX00001", "Korvath 8", 0, 0);
    }
};

TEST_F(ClientTest, SignsInWithIdsMessagesAndAccessors) {
    // The second friend has no online field and is expected offline at 250.
    const Json login = {
        {"error", 0},
        {"msg",
         {"LoginReply",
          {{"avatar_url", "http://a/x.png"},
           {"user_id", "77"},
           {"friends",
            {{{"npid", "carol"}, {"online", true}, {"extra_data", "AQI="}}, {{"npid", "dave"}}}},
           {"friend_requests_sent", {"erin"}},
           {"friend_requests_received", {"frank", "gina"}},
           {"blocked", {"mallory"}}}}}};
    const Json token = {
        {"error", 0},
        {"msg", {"GetTokenReply", {{"token", "tok-abc"}, {"account_id", "9"}, {"npid", "Alice"}}}}};
    // The scripted server answers command 31 with error 0 and a body, and answers command 34 with
    // error 24 and no body. It gives no reply to the later commands 8 and 40.
    ScriptedServer server(Json::array(
        {Then(SignInActions(login, token),
              Serve({{"31", {{"error", 0}, {"hex", "0005000000"}}}, {"34", {{"error", 24}}}}))}));
    auto client = MakeClient();
    Inbox<LoginResult> logins;
    Inbox<Reply> replies;
    client->on_login_result = [&](const LoginResult& r) { logins.Put(r); };
    client->on_reply = [&](CommandType c, u64 id, ErrorType e, const std::vector<u8>& b) {
        replies.Put({c, id, e, b});
    };
    // Before sign-in the call sends nothing and returns id 0. The stored value goes out in the
    // login request as appear_offline true (289).
    EXPECT_EQ(client->SetAppearOffline(true), 0u); // not signed in: only stored
    // The arguments are host, port, npid, password and the login token.
    client->Start(kLocal, server.Port(), "alice", "pw-secret", "tok-in");
    ASSERT_EQ(client->WaitForConnection(), 0);
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(client->IsAuthenticated());
    EXPECT_EQ(client->GetState(), QuillNetState::Ok);
    EXPECT_EQ(client->GetUserId(), 77u);
    EXPECT_EQ(client->GetAvatarUrl(), "http://a/x.png");
    EXPECT_EQ(client->GetBearerToken(), "tok-abc");
    EXPECT_TRUE(client->IsMatching2Enabled());
    EXPECT_EQ(client->GetServerProtocolVersion(), 1u);
    EXPECT_EQ(client->GetAddrServer(), inet_addr("127.0.0.1"));
    EXPECT_EQ(client->GetAddrLocal(), inet_addr("127.0.0.1"));
    ASSERT_EQ(client->GetNumFriends(), 2u);
    EXPECT_EQ(client->GetFriendNpid(0).value_or(""), "carol");
    EXPECT_EQ(client->GetFriendNpid(1).value_or(""), "dave");
    EXPECT_FALSE(client->GetFriendNpid(2).has_value());

    const auto l = logins.WaitFor(1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].error, ErrorType::NoError);
    ASSERT_EQ(l[0].friends.size(), 2u);
    EXPECT_TRUE(l[0].friends[0].online);
    EXPECT_FALSE(l[0].friends[1].online);
    EXPECT_EQ(l[0].friend_requests_sent, std::vector<std::string>{"erin"});
    EXPECT_EQ(l[0].friend_requests_received, (std::vector<std::string>{"frank", "gina"}));
    EXPECT_EQ(l[0].blocked, std::vector<std::string>{"mallory"});

    // Requests after sign-in continue the id sequence: login 1, token 2, features 3.
    const u64 score = client->SubmitRequest(CommandType::RecordScore, {1, 2, 3});
    const u64 range = client->SubmitRequest(CommandType::GetScoreRange, {});
    const u64 add = client->AddFriend("zed");
    const u64 offline = client->SetAppearOffline(false);
    EXPECT_EQ(score, 4u);
    EXPECT_EQ(range, 5u);
    EXPECT_EQ(add, 6u);
    EXPECT_EQ(offline, 7u);
    // Only two replies come, because the script answers just 31 and 34. The arrival of command 40
    // is confirmed at 273 through the server's log instead.
    const auto r = replies.WaitFor(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].command, CommandType::RecordScore);
    EXPECT_EQ(r[0].id, score);
    EXPECT_EQ(r[0].error, ErrorType::NoError);
    EXPECT_EQ(Hex(r[0].body), "05000000");
    EXPECT_EQ(r[1].id, range);
    EXPECT_EQ(static_cast<int>(r[1].error), 24);
    EXPECT_TRUE(r[1].body.empty());
    ASSERT_FALSE(server.WaitForCommand(40).is_null());

    const auto packets = server.Packets();
    ASSERT_GE(packets.size(), 7u);
    // Command numbers of the seven packets in sending order: login 0, token 39, features 12, then
    // 31, 34, 8 and 40. Their ids run from 1 to 7, and all have type 0.
    const int commands[] = {0, 39, 12, 31, 34, 8, 40};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(packets[i]["cmd"], commands[i]);
        EXPECT_EQ(packets[i]["id"], i + 1);
        EXPECT_EQ(packets[i]["type"], 0);
    }
    const Json& request = packets[0]["msg"];
    EXPECT_EQ(request["npid"], "alice");
    EXPECT_EQ(request["password"], "pw-secret");
    EXPECT_EQ(request["token"], "tok-in");
    EXPECT_EQ(request["title_id"], "KVXX00001");
    EXPECT_EQ(request["title_name"], "Korvath 8");
    EXPECT_EQ(request["appear_offline"], true);
    EXPECT_EQ(packets[1]["hex"], ""); // token and features requests carry nothing
    EXPECT_EQ(packets[2]["hex"], "");
    EXPECT_EQ(packets[3]["hex"], "010203");
    EXPECT_EQ(packets[5]["msg"]["npid"], "zed");
    EXPECT_FALSE(packets[6]["msg"].contains("appear_offline")); // false is not written

    client->Stop();
    EXPECT_FALSE(client->IsConnected());
    // The server logs a done event when the connection ends, which shows that Stop closed the
    // socket.
    EXPECT_TRUE(server.WaitFor([](const std::vector<Json>& log) {
        return !log.empty() && log.back().value("event", "") == "done";
    }));
}

// The client lives in the inner scope, so it is destroyed and has stopped writing before the
// captured text is read at 314.
TEST_F(ClientTest, PasswordAndTokensNeverReachTheLog) {
    ScriptedServer server(Json::array({Then(SignInActions(), Serve())}));
    StderrCapture capture;
    {
        auto client = MakeClient();
        client->Start(kLocal, server.Port(), "alice", "pw-secret-42", "login-token-42");
        ASSERT_EQ(client->WaitForAuthenticated(), 0);
        EXPECT_EQ(client->GetBearerToken(), "tok-abc");
        client->AddFriend("bob");
        // Waits until the AddFriend packet has arrived, so any logging around it happens inside
        // the capture.
        server.WaitForCommand(8);
    }
    const std::string log = capture.Text();
    EXPECT_NE(log.find("Login packet sent for 'alice'"), std::string::npos) << log;
    // tok-abc has 7 characters, so only the token's length may appear in the log.
    EXPECT_NE(log.find("Bearer token captured (7 chars)"), std::string::npos) << log;
    for (const char* secret : {"pw-secret-42", "login-token-42", "tok-abc"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
}

TEST_F(ClientTest, HandshakeTable) {
    struct Case {
        const char* what;
        Json first; // the server's opening actions
        int result; // of WaitForConnection
        int attempts;
    };
    const Json header19 = {{"raw", "03"
                                   "0000"
                                   "13000000"
                                   "0000000000000000"}};
    // Each case gives the server's opening, the code WaitForConnection must return, and how many
    // TCP connections the client opens. Failures with 4 connections are retried each time, while
    // the code-10 cases give up after the first connection.
    const Case cases[] = {
        {"version 1", Json::array({{{"server_info", 1}}}), 0, 1},
        {"no version", Json::array({{{"server_info", nullptr}}}), 0, 1},
        {"one byte", Json::array({{{"server_info_hex", "07"}}}), 0, 1},
        {"three bytes", Json::array({{{"server_info_hex", "020000"}}}), 0, 1},
        {"version 2", Json::array({{{"server_info", 2}}}), 10, 1},
        {"reply first", Json::array({{{"packet", {{"type", 1}}}}}), 4, 4},
        {"silent", Json::array({{{"sleep", 3000}}}), 4, 4},
        {"header only", Json::array({header19, {{"sleep", 3000}}}), 4, 4},
        {"total 14", Json::array({{{"packet", {{"type", 3}, {"total", 14}}}}}), 10, 1},
        {"total 8 MiB + 1", Json::array({{{"packet", {{"type", 3}, {"total", 8388609}}}}}), 10, 1},
        {"total 4 GiB", Json::array({{{"packet", {{"type", 3}, {"total", 4294967295u}}}}}), 10, 1},
        {"closed at once", Json::array({{{"close", true}}}), 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json connection = Then(c.first, Serve());
        // Four copies of the same script, so every reconnect meets the same opening.
        ScriptedServer server(Json::array({connection, connection, connection, connection}));
        ClientTimings timings = FastTimings();
        // With a 300 ms handshake limit and no back-off wait, four silent attempts take about 1.2
        // s, which stays within the 5 s bound at 359.
        timings.handshake_timeout = 300ms;
        // A wait that returns at once removes the back-off delay between attempts.
        timings.retry_wait = [](std::chrono::milliseconds) {};
        auto client = MakeClient(timings);
        StderrCapture capture;
        const auto start = std::chrono::steady_clock::now();
        client->Start(kLocal, server.Port(), "alice", "pw", "");
        EXPECT_EQ(client->WaitForConnection(), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // A failed connection reports the same number from WaitForAuthenticated and as the state's
        // integer value.
        if (c.result != 0) {
            EXPECT_EQ(client->WaitForAuthenticated(), c.result);
            EXPECT_EQ(static_cast<int>(client->GetState()), c.result);
        }
        client->Stop();
        // Counted after Stop, so no further attempt can add a line.
        EXPECT_EQ(CountOf(capture.Text(), "TCP connected to 127.0.0.1:"), c.attempts);
        if (std::string(c.what) == "version 2") {
            EXPECT_EQ(client->GetServerProtocolVersion(), 2u);
        }
    }
}

// By this table, login errors 6 to 9 become the same state number, errors 3 and 200 both become
// state 5, and a reply that is accepted but unusable gives state 10 with error 1. An unusable
// reply here means one with no user id, an unparseable body, a missing body or an empty reply.
TEST_F(ClientTest, LoginErrorTable) {
    struct Case {
        const char* what;
        Json reply;
        int state; // of WaitForAuthenticated
        int error; // in the login result
    };
    const Case cases[] = {
        {"accepted", {{"error", 0}, {"msg", {"LoginReply", {{"user_id", "5"}}}}}, 0, 0},
        {"only defaults", {{"error", 0}, {"msg", {"LoginReply", Json::object()}}}, 10, 1},
        {"error 3", {{"error", 3}}, 5, 3},
        {"error 6", {{"error", 6}}, 6, 6},
        {"error 7", {{"error", 7}}, 7, 7},
        {"error 8", {{"error", 8}}, 8, 8},
        {"error 9", {{"error", 9}}, 9, 9},
        {"error 200", {{"error", 200}}, 5, 200},
        {"unparseable", {{"error", 0}, {"body_hex", "04000000ffffffff"}}, 10, 1},
        {"count past the end", {{"error", 0}, {"body_hex", "0900000008011001"}}, 10, 1},
        {"no body", {{"error", 0}}, 10, 1},
        {"empty", {{"empty", true}}, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SignInActions serves the login reply under test, then Serve answers whatever follows.
        ScriptedServer server(Json::array({Then(SignInActions(c.reply), Serve())}));
        auto client = MakeClient();
        Inbox<LoginResult> logins;
        client->on_login_result = [&](const LoginResult& r) { logins.Put(r); };
        client->Start(kLocal, server.Port(), "alice", "pw", "");
        EXPECT_EQ(client->WaitForAuthenticated(), c.state);
        const auto l = logins.WaitFor(1);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(static_cast<int>(l[0].error), c.error);
        // On a failed login the client closes the connection without asking for a token.
        if (c.state != 0) {
            // The client ends the connection; the server sees it close, and no token
            // request was made.
            EXPECT_TRUE(server.WaitFor([](const std::vector<Json>& log) {
                return !log.empty() && log.back().value("event", "") == "done";
            }));
            // A 0 ms wait looks at the server's log once, so this checks that command 39 was never
            // received.
            EXPECT_TRUE(server.WaitForCommand(39, 0ms).is_null());
            EXPECT_FALSE(client->IsAuthenticated());
            EXPECT_EQ(static_cast<int>(client->GetState()), c.state);
        }
        client->Stop();
    }
}

// A failed token step leaves the bearer token empty but sign-in still succeeds and the features
// request is still sent. A failed or missing features reply leaves matching2 false, and the log
// marks it as defaulted.
TEST_F(ClientTest, TokenAndFeaturesReplies) {
    struct Case {
        const char* what;
        Json token;
        Json features;
        std::string bearer;
        bool matching;
        const char* line;
    };
    const Json ok_token = {{"error", 0}, {"msg", {"GetTokenReply", {{"token", "t1"}}}}};
    const Case cases[] = {
        {"token error",
         {{"error", 5}},
         nullptr,
         "",
         true,
         "Server features: matching2_enabled=true\n"},
        {"token empty", {{"empty", true}}, nullptr, "", true, "GetServerFeatures request fired"},
        {"token unparseable",
         {{"error", 0}, {"body_hex", "0200000008"}},
         nullptr,
         "",
         true,
         "Failed to parse GetTokenReply proto"},
        {"features error",
         ok_token,
         {{"error", 1}},
         "t1",
         false,
         "Server features: matching2_enabled=false (defaulted)"},
        {"features false",
         ok_token,
         {{"error", 0}, {"msg", {"ServerFeaturesReply", Json::object()}}},
         "t1",
         false,
         "Server features: matching2_enabled=false (defaulted)"},
        {"features empty", ok_token, {{"empty", true}}, "t1", false, "(defaulted)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null features entry means the case tests the token step only, so a reply enabling
        // matching2 is used.
        Json features = c.features.is_null()
                            ? Json{{"error", 0},
                                   {"msg", {"ServerFeaturesReply", {{"matching2_enabled", true}}}}}
                            : c.features;
        ScriptedServer server(Json::array(
            {Then(SignInActions({{"error", 0}, {"msg", {"LoginReply", {{"user_id", "1"}}}}},
                                c.token, features),
                  Serve())}));
        StderrCapture capture;
        auto client = MakeClient();
        client->Start(kLocal, server.Port(), "alice", "pw", "");
        EXPECT_EQ(client->WaitForAuthenticated(), 0);
        EXPECT_EQ(client->GetBearerToken(), c.bearer);
        EXPECT_EQ(client->IsMatching2Enabled(), c.matching);
        client->Stop();
        const std::string log = capture.Text();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

// With a 500 ms sign-in limit, a server that goes silent after the handshake, after the login
// reply or after the token reply must end the wait with 11 (ConnectionLost) well before its 10 s
// sleep is over.
TEST_F(ClientTest, SilentServerCannotHoldTheSignIn) {
    // The server stops answering at each step of the sign-in in turn.
    const Json ok_login = {{"error", 0}, {"msg", {"LoginReply", {{"user_id", "1"}}}}};
    const Json cases[] = {
        Json::array({{{"server_info", 1}}, {{"expect", 0}}, {{"sleep", 10000}}}),
        Json::array({{{"server_info", 1}},
                     {{"expect", 0}},
                     {{"reply", ok_login}},
                     {{"expect", 39}},
                     {{"sleep", 10000}}}),
        Json::array({{{"server_info", 1}},
                     {{"expect", 0}},
                     {{"reply", ok_login}},
                     {{"expect", 39}},
                     {{"reply", {{"error", 0}}}},
                     {{"expect", 12}},
                     {{"sleep", 10000}}}),
    };
    for (const Json& script : cases) {
        ScriptedServer server(Json::array({script}));
        ClientTimings timings = FastTimings();
        timings.sign_in_timeout = 500ms;
        auto client = MakeClient(timings);
        const auto start = std::chrono::steady_clock::now();
        client->Start(kLocal, server.Port(), "alice", "pw", "");
        EXPECT_EQ(client->WaitForAuthenticated(), 11);
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows the client really waited out the sign-in limit, with 50 ms to
        // spare.
        EXPECT_GE(took, 450ms);
        EXPECT_LT(took, 3s);
        EXPECT_FALSE(client->IsAuthenticated());
        EXPECT_FALSE(client->IsConnected());
        EXPECT_EQ(client->GetState(), QuillNetState::ConnectionLost);
        // Later waits return at once.
        EXPECT_EQ(client->WaitForAuthenticated(), 11);
        client->Stop();
    }
}

TEST_F(ClientTest, ServerClosingDuringSignInEndsIt) {
    // The script ends after reading the login request, so the server closes the connection, and
    // sign-in ends with 11 instead of waiting for a reply.
    ScriptedServer server(Json::array({Json::array({{{"server_info", 1}}, {{"expect", 0}}})}));
    auto client = MakeClient();
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    EXPECT_EQ(client->WaitForAuthenticated(), 11);
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientTest, NotificationsPerKind) {
    // 300 entries exceed the limits the client keeps: kMaxRoomListEntries room attributes (678)
    // and 256 push pairs (704).
    Json bin300 = Json::array();
    for (int i = 0; i < 300; ++i) {
        bin300.push_back({{"id", i}});
    }
    Json pairs = Json::array();
    for (int i = 0; i < 300; ++i) {
        pairs.push_back({"key" + std::to_string(i), "v"});
    }
    // Kinds 5 to 8 are the friend notices, 10 room events, 11 room messages and 17 pushes. Kind 9,
    // the empty and invalid friend notices, and the unparseable room message are dropped, which
    // leaves nine callbacks.
    const Json notes = Json::array({
        {{"notify", {{"kind", 5}, {"msg", {"NotifyFriendQuery", {{"from_npid", "quinn"}}}}}}},
        {{"notify",
          {{"kind", 6}, {"msg", {"NotifyFriendNew", {{"npid", "nia"}, {"online", true}}}}}}},
        {{"notify", {{"kind", 6}, {"hex", ""}}}},                 // empty: dropped
        {{"notify", {{"kind", 6}, {"hex", "040000000a02fffe"}}}}, // invalid UTF-8: dropped
        {{"notify", {{"kind", 9}, {"msg", {"NotifyFriendLost", {{"npid", "x"}}}}}}}, // unknown
        {{"notify", {{"kind", 7}, {"msg", {"NotifyFriendLost", {{"npid", "lou"}}}}}}},
        {{"notify",
          {{"kind", 8}, {"msg", {"NotifyFriendStatus", {{"npid", "sam"}, {"extra_value", "5"}}}}}}},
        {{"notify",
          {{"kind", 10},
           {"msg",
            {"NotifyRoomEvent",
             {{"context_id", 3},
              {"room_id", "1234567890123"},
              {"event", 0x1101},
              {"cause", 2},
              {"error_code", -5},
              {"flag_attr", 16},
              {"has_password_mask", true},
              {"password_slot_mask", "6"},
              {"room_bin_attrs",
               {{{"id", 1}, {"data", "YWI="}, {"update_time", "9"}, {"member_id", 4}}}},
              {"member",
               {{"npid", "mia"},
                {"member_id", 2},
                {"team_id", 1},
                {"is_owner", true},
                {"group", {{"group_id", 9}}},
                {"bin_attrs", {{{"id", 7}, {"data", "AA=="}}}},
                {"join_date", "11"},
                {"nat_type", 2},
                {"flag_attr", 8},
                {"addr", "10.0.0.5"},
                {"port", 3658},
                {"group_id", 1},
                {"account_id", "42"},
                {"platform", 3}}}}}}}}},
        {{"notify",
          {{"kind", 10},
           {"msg", {"NotifyRoomEvent", {{"room_id", "5"}, {"room_bin_attrs", bin300}}}}}}},
        {{"notify",
          {{"kind", 11},
           {"msg",
            {"NotifyRoomMessage",
             {{"context_id", 1},
              {"room_id", "2"},
              {"src_member_id", 3},
              {"extra_value", 4},
              {"cast_type", 3},
              {"dst_member_ids", {1, 2}},
              {"src_npid", "ray"},
              {"src_account_id", "6"},
              {"src_platform", 1},
              {"message", "aGk="}}}}}}},
        {{"notify", {{"kind", 11}, {"hex", "040000003a02fffe"}}}}, // not parsed: dropped
        {{"notify", {{"kind", 17}, {"hex", ""}}}},                 // empty push: delivered
        {{"notify",
          {{"kind", 17},
           {"push",
            {{"service", "sessionInvitation"},
             {"label", 3},
             {"data_type", "application/json"},
             {"data", "{}"},
             {"from", "ann"},
             {"to", "alice"},
             {"count", 1000},
             {"pairs", pairs}}}}}},
    });
    // Then joins scripts, so the notifications follow right after sign-in, all on one connection.
    ScriptedServer server(Json::array({Then(Then(SignInActions(), notes), Serve())}));
    auto client = MakeClient();
    Inbox<std::string> order;
    Inbox<NotifyFriendStatus> statuses;
    Inbox<NotifyRoomEvent> events;
    Inbox<NotifyRoomMessage> messages;
    Inbox<NotifyWebApiPushEvent> pushes;
    client->on_friend_query = [&](const NotifyFriendQuery& n) {
        order.Put("query " + n.from_npid);
    };
    client->on_friend_new = [&](const NotifyFriendNew& n) {
        order.Put("new " + n.npid + (n.online ? " on" : " off"));
    };
    client->on_friend_lost = [&](const NotifyFriendLost& n) { order.Put("lost " + n.npid); };
    client->on_friend_status = [&](const NotifyFriendStatus& n) {
        order.Put("status " + n.npid);
        statuses.Put(n);
    };
    client->on_room_event = [&](const NotifyRoomEvent& e) {
        order.Put("room event");
        events.Put(e);
    };
    client->on_room_message = [&](const NotifyRoomMessage& m) {
        order.Put("room message");
        messages.Put(m);
    };
    client->on_web_api_push_event = [&](const NotifyWebApiPushEvent& p) {
        order.Put("push");
        pushes.Put(p);
    };
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    // One reader thread delivers the notices in the order they arrived, so the list also shows
    // that the dropped ones produced no call.
    const auto o = order.WaitFor(9);
    EXPECT_EQ(
        o, (std::vector<std::string>{"query quinn", "new nia on", "lost lou", "status sam",
                                     "room event", "room event", "room message", "push", "push"}));
    const auto s = statuses.WaitFor(1);
    ASSERT_EQ(s.size(), 1u);
    // The status notice has no online field, so it defaults to false. The string "5" is read as
    // the number 5.
    EXPECT_FALSE(s[0].online);
    EXPECT_EQ(s[0].extra_value, 5u);

    const auto e = events.WaitFor(2);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].context_id, 3u);
    // The room id comes as a decimal string and must fit in 64 bits.
    EXPECT_EQ(e[0].room_id, 1234567890123ull);
    EXPECT_EQ(e[0].event, 0x1101u);
    EXPECT_EQ(e[0].cause, 2u);
    EXPECT_EQ(e[0].error_code, -5);
    EXPECT_EQ(e[0].flag_attr, 16u);
    EXPECT_TRUE(e[0].has_password_mask);
    EXPECT_EQ(e[0].password_slot_mask, 6u);
    EXPECT_EQ(e[0].member_npid, "mia");
    EXPECT_EQ(e[0].member_id, 2u);
    EXPECT_EQ(e[0].member_team_id, 1u);
    EXPECT_TRUE(e[0].member_is_owner);
    EXPECT_EQ(e[0].member_join_date, 11u);
    EXPECT_EQ(e[0].member_nat_type, 2u);
    EXPECT_EQ(e[0].member_flag_attr, 8u);
    EXPECT_EQ(e[0].member_group_id, 1u);
    EXPECT_EQ(e[0].member_addr, "10.0.0.5");
    EXPECT_EQ(e[0].member_port, 3658u);
    EXPECT_EQ(e[0].member_account_id, 42u);
    EXPECT_EQ(e[0].member_platform, 3u);
    ASSERT_EQ(e[0].member_bin_attrs.size(), 1u);
    EXPECT_EQ(e[0].member_bin_attrs[0].id, 7u);
    // The data fields travel as base64, so these are the decoded bytes.
    EXPECT_EQ(e[0].member_bin_attrs[0].data, std::vector<u8>{0});
    ASSERT_EQ(e[0].room_bin_attrs.size(), 1u);
    EXPECT_EQ(e[0].room_bin_attrs[0].update_time, 9u);
    EXPECT_EQ(e[0].room_bin_attrs[0].member_id, 4u);
    EXPECT_EQ(e[0].room_bin_attrs[0].data, (std::vector<u8>{'a', 'b'}));
    // Without a member: the member part is empty; the room's attributes are kept, at most
    // the bound.
    EXPECT_EQ(e[1].member_npid, "");
    EXPECT_EQ(e[1].member_id, 0u);
    EXPECT_TRUE(e[1].member_bin_attrs.empty());
    EXPECT_EQ(e[1].room_bin_attrs.size(), kMaxRoomListEntries);

    const auto m = messages.WaitFor(1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].context_id, 1u);
    EXPECT_EQ(m[0].room_id, 2u);
    EXPECT_EQ(m[0].src_member_id, 3u);
    EXPECT_EQ(m[0].extra_value, 4u);
    EXPECT_EQ(m[0].cast_type, 3u);
    EXPECT_EQ(m[0].dst_member_ids, (std::vector<u32>{1, 2}));
    EXPECT_EQ(m[0].src_npid, "ray");
    EXPECT_EQ(m[0].src_account_id, 6u);
    EXPECT_EQ(m[0].src_platform, 1u);
    EXPECT_EQ(m[0].message, (std::vector<u8>{'h', 'i'}));

    const auto p = pushes.WaitFor(2);
    ASSERT_EQ(p.size(), 2u);
    // The empty push is still delivered, with every field at its default.
    EXPECT_EQ(p[0].service_name, "");
    EXPECT_EQ(p[0].label, 0u);
    EXPECT_TRUE(p[0].extended.empty());
    EXPECT_EQ(p[1].service_name, "sessionInvitation");
    EXPECT_EQ(p[1].label, 3u);
    EXPECT_EQ(p[1].data_type, "application/json");
    EXPECT_EQ(p[1].data, "{}");
    EXPECT_EQ(p[1].from, "ann");
    EXPECT_EQ(p[1].to, "alice");
    ASSERT_EQ(p[1].extended.size(), 256u);
    // The last pair kept is key255, so the first 256 pairs are kept in order and the rest are
    // dropped.
    EXPECT_EQ(p[1].extended[255].first, "key255");
    EXPECT_TRUE(client->IsAuthenticated()); // nothing of this ended the connection
}

TEST_F(ClientTest, RepliesAndStrayPackets) {
    // An empty reply reads as error 1 (Failed) and the single byte 1e as error 30, both without a
    // body. A stray request, a late server-info packet and a packet of unknown type are ignored
    // without ending the connection.
    const Json after = Json::array({
        {{"expect", 31}},
        {{"reply", {{"empty", true}}}}, // error 1, no body
        {{"expect", 32}},
        {{"reply", {{"hex", "1e"}}}},                                        // error 30, no body
        {{"packet", {{"type", 0}, {"cmd", 31}, {"id", 99}}}},                // a request: dropped
        {{"packet", {{"type", 3}, {"hex", "01000000"}}}},                    // late server info
        {{"packet", {{"type", 7}, {"cmd", 31}, {"id", 98}, {"hex", "00"}}}}, // unknown type
        {{"expect", 33}},
        {{"reply", {{"error", 0}, {"body_hex", "0100000041"}}}},
    });
    ScriptedServer server(Json::array({Then(Then(SignInActions(), after), Serve())}));
    auto client = MakeClient();
    Inbox<Reply> replies;
    client->on_reply = [&](CommandType c, u64 id, ErrorType e, const std::vector<u8>& b) {
        replies.Put({c, id, e, b});
    };
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    // Each request is sent only after the previous reply has arrived, because the script expects
    // 31, 32 and 33 in that order.
    const u64 a = client->SubmitRequest(CommandType::RecordScore, {});
    ASSERT_EQ(replies.WaitFor(1).size(), 1u);
    const u64 b = client->SubmitRequest(CommandType::RecordScoreData, {});
    ASSERT_EQ(replies.WaitFor(2).size(), 2u);
    const u64 c = client->SubmitRequest(CommandType::GetScoreData, {});
    const auto r = replies.WaitFor(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].id, a);
    EXPECT_EQ(r[0].error, ErrorType::Failed);
    EXPECT_TRUE(r[0].body.empty());
    EXPECT_EQ(r[1].id, b);
    EXPECT_EQ(static_cast<int>(r[1].error), 30);
    EXPECT_TRUE(r[1].body.empty());
    EXPECT_EQ(r[2].id, c);
    EXPECT_EQ(Hex(r[2].body), "0100000041");
    EXPECT_TRUE(client->IsConnected());

    // Without a reply callback a reply is dropped, and the connection goes on.
    client->on_reply = nullptr;
    client->SubmitRequest(CommandType::GetScoreData, {});
    // Waits until the server has logged the second command 33, then gives the reply 50 ms to
    // arrive before checking that the connection still stands.
    ASSERT_TRUE(server.WaitFor([](const std::vector<Json>& log) {
        int n = 0;
        for (const auto& e : log) {
            n += e.value("cmd", -1) == 33;
        }
        return n == 2;
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientTest, CorruptPacketAfterSignInDisconnects) {
    // A declared total that is too small or just over 8 MiB, sent 100 ms after sign-in, must drop
    // the connection with ProtocolError.
    for (u32 total : {14u, 8388609u}) {
        SCOPED_TRACE(total);
        ScriptedServer server(Json::array({Then(
            Then(SignInActions(),
                 Json::array({{{"sleep", 100}}, {{"packet", {{"type", 1}, {"total", total}}}}})),
            Serve())}));
        auto client = MakeClient();
        client->Start(kLocal, server.Port(), "alice", "pw", "");
        ASSERT_EQ(client->WaitForAuthenticated(), 0);
        const auto end = std::chrono::steady_clock::now() + 5s;
        // Polls for up to 5 s, because the loss is noticed on the reader thread.
        while (client->IsConnected() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(client->IsConnected());
        EXPECT_FALSE(client->IsAuthenticated());
        EXPECT_EQ(client->GetState(), QuillNetState::ProtocolError);
    }
}

TEST_F(ClientTest, ShortReceivesAreReassembled) {
    // The drip action sends the sign-in in short pieces, so every frame must be put back together
    // across several receives.
    ScriptedServer server(Json::array({Then(
        Then(Json::array({{{"drip", true}}}), SignInActions()),
        Json::array({{{"notify", {{"kind", 6}, {"msg", {"NotifyFriendNew", {{"npid", "d"}}}}}}},
                     {{"serve", Json::object()}}}))}));
    auto client = MakeClient();
    Inbox<std::string> news;
    client->on_friend_new = [&](const NotifyFriendNew& n) { news.Put(n.npid); };
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    EXPECT_EQ(client->GetBearerToken(), "tok-abc");
    EXPECT_EQ(news.WaitFor(1), std::vector<std::string>{"d"});
}

// Uses the default delays but records each wait instead of sleeping. The waits start at 1000 ms,
// double each time and stop at 8000 ms, with one fewer wait than attempts.
TEST_F(ClientTest, BackOffWithInjectedTime) {
    struct Case {
        int attempts;
        std::vector<long> waits;
    };
    const Case cases[] = {
        {4, {1000, 2000, 4000}},
        {6, {1000, 2000, 4000, 8000, 8000}},
        {1, {}},
    };
    for (const Case& c : cases) {
        std::vector<long> waits;
        ClientTimings timings; // the product's delays, but no real waiting
        timings.max_attempts = c.attempts;
        timings.retry_wait = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
        auto client = MakeClient(timings);
        StderrCapture capture;
        const auto start = std::chrono::steady_clock::now();
        // Nothing listens on this port, so every connect fails and the final code is 3.
        client->Start(kLocal, TestSupport::UnusedLoopbackPort(SOCK_STREAM), "alice", "pw", "");
        EXPECT_EQ(client->WaitForConnection(), 3);
        EXPECT_EQ(client->WaitForAuthenticated(), 3);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        client->Stop();
        const std::string log = capture.Text();
        EXPECT_EQ(waits, c.waits);
        // The "connect attempt i/N" line must appear for every attempt except the last one.
        for (int i = 1; i <= c.attempts; ++i) {
            const std::string line = "connect attempt " + std::to_string(i) + "/" +
                                     std::to_string(c.attempts) + " to 127.0.0.1:";
            EXPECT_EQ(log.find(line) != std::string::npos, i < c.attempts) << line;
        }
    }
}

TEST_F(ClientTest, NameThatDoesNotResolve) {
    ClientTimings timings = FastTimings();
    timings.max_attempts = 1;
    auto client = MakeClient(timings);
    // Names under .invalid never resolve, so the port is not used and the result is 2 (DnsFailed).
    client->Start("no-such-host.invalid", 1, "alice", "pw", "");
    EXPECT_EQ(client->WaitForConnection(), 2);
    EXPECT_EQ(client->GetState(), QuillNetState::DnsFailed);
}

TEST_F(ClientTest, StopDuringBackOffReturnsPromptly) {
    ClientTimings timings = FastTimings();
    // A 5 s first back-off: Stop must cut the wait short instead of sleeping through it.
    timings.first_retry_delay = 5000ms;
    auto client = MakeClient(timings);
    client->Start(kLocal, TestSupport::UnusedLoopbackPort(SOCK_STREAM), "alice", "pw", "");
    std::this_thread::sleep_for(200ms); // the first attempt has failed; the wait runs
    const auto start = std::chrono::steady_clock::now();
    client->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // not the whole wait
    EXPECT_NE(client->WaitForConnection(), 0);
    // A second Stop on a stopped client must return without effect.
    client->Stop(); // again: nothing to do
}

TEST_F(ClientTest, StopDuringHandshakeReturnsPromptly) {
    // The server accepts the connection and stays silent, so the client is blocked in the
    // handshake when Stop is called.
    ScriptedServer server(Json::array({Json::array({{{"sleep", 10000}}})}));
    ClientTimings timings = FastTimings();
    timings.handshake_timeout = 10000ms;
    auto client = MakeClient(timings);
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_TRUE(server.WaitFor([](const std::vector<Json>& log) { return !log.empty(); }));
    const auto start = std::chrono::steady_clock::now();
    client->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // not the whole wait
}

TEST_F(ClientTest, LoginGoesFirstAndEarlyRequestsAreDropped) {
    ScriptedServer server(
        Json::array({Then(Then(Json::array({{{"sleep", 300}}}), SignInActions()), Serve())}));
    auto client = MakeClient();
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    // The request takes id 1 but is never sent, since nothing goes out before login. The login
    // then uses id 2, and the server sees just login, token, features and the later request.
    const u64 early = client->SubmitRequest(CommandType::RecordScore, {9});
    EXPECT_EQ(early, 1u); // it took an id, the login takes the next
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    const u64 later = client->SubmitRequest(CommandType::GetScoreRange, {});
    ASSERT_FALSE(server.WaitForCommand(34).is_null());
    const auto packets = server.Packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0]["cmd"], 0);
    EXPECT_EQ(packets[0]["id"], 2);
    EXPECT_EQ(packets[3]["id"], later);
    for (const auto& p : packets) {
        EXPECT_NE(p["cmd"], 31);
    }
}

TEST_F(ClientTest, RequestsAfterTheServerLeftAreDropped) {
    // The server closes right after sign-in.
    ScriptedServer server(Json::array({Then(SignInActions(), Json::array({{{"close", true}}}))}));
    auto client = MakeClient();
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (client->IsConnected() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->IsAuthenticated());
    EXPECT_EQ(client->GetState(), QuillNetState::Ok); // a loss after sign-in is no failure code
    // A new id is still handed out, but nothing is sent, and SetAppearOffline returns 0 as it does
    // before sign-in.
    EXPECT_GT(client->SubmitRequest(CommandType::RecordScore, {}), 3u);
    EXPECT_EQ(client->SetAppearOffline(true), 0u);
    client->Stop();
}

TEST_F(ClientTest, RestartAfterStop) {
    // One script per connection: the restart is served by the second one.
    ScriptedServer server(
        Json::array({Then(SignInActions(), Serve()), Then(SignInActions(), Serve())}));
    auto client = MakeClient();
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    client->Stop();
    EXPECT_FALSE(client->IsAuthenticated());
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    ASSERT_TRUE(server.WaitFor([](const std::vector<Json>& log) {
        int logins = 0;
        for (const auto& e : log) {
            logins += e.value("cmd", -1) == 0;
        }
        return logins == 2;
    }));
    // The first session used ids 1 to 3, so the second login, the fourth packet the server saw,
    // carries id 4.
    EXPECT_EQ(server.Packets()[3]["id"], 4); // the second login continues the ids
}

TEST_F(ClientTest, CallbacksSwapWhileNotificationsFlowAndNoneRunAfterStop) {
    // 400 room events keep the reader busy while the test thread reassigns the callbacks.
    Json notes = Json::array();
    for (int i = 0; i < 400; ++i) {
        notes.push_back(
            {{"notify",
              {{"kind", 10}, {"msg", {"NotifyRoomEvent", {{"room_id", std::to_string(i + 1)}}}}}}});
    }
    ScriptedServer server(Json::array({Then(Then(SignInActions(), notes), Serve())}));
    auto client = MakeClient();
    std::atomic<int> seen{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    auto handler = [&](const NotifyRoomEvent&) {
        if (stopped) {
            ++after_stop;
        }
        ++seen;
    };
    client->on_room_event = handler;
    client->Start(kLocal, server.Port(), "alice", "pw", "");
    ASSERT_EQ(client->WaitForAuthenticated(), 0);
    // Matchmaking assigns its callbacks while the reader runs.
    for (int i = 0; i < 200 && seen < 100; ++i) {
        client->on_room_event = handler;
        client->on_room_message = [](const NotifyRoomMessage&) {};
        std::this_thread::sleep_for(1ms);
    }
    client->Stop();
    // Set only after Stop has returned, so any call counted in after_stop ran after Stop. The 50
    // ms sleep gives such a late call time to happen.
    stopped = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(after_stop, 0);
    EXPECT_GT(seen, 0);
}

} // namespace
