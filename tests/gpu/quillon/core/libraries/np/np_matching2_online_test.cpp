// Matchmaking online: two np_peer processes create and join a room on the room mode of the
// scripted QuillNet server and reach each other over the P2P transport (bound to
// loopback), and this process's own client against the same server for the attach path,
// the peer address query and the export routing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/libraries/np/np_matching2/np_matching2.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_signaling_transport.h"
#include "quillnet/client.h"
#include "tests/gpu/quillon/core/libraries/np/np_peer_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_routing_util.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

namespace {

using namespace Libraries::Np::NpMatching2;
using nptest::PeerEnv;
using nptest::PeerProcess;
using quillnettest::Json;
using quillnettest::ScriptedServer;

// Event numbers as the peers print them in their callback records. The tests match records against
// these values.
constexpr int kCreated = 0x0101;
constexpr int kJoined = 0x0102;
constexpr int kLeft = 0x0103;
constexpr int kMemberJoined = 0x1101;
constexpr int kMemberLeft = 0x1102;
constexpr int kEstablished = 0x5102;
constexpr int kDead = 0x5101;

// Matches a peer's JSON line by callback kind and event number.
auto Callback(const std::string& kind, int event) {
    return [kind, event](const Json& j) {
        return j.value("cb", "") == kind && j.value("event", -1) == event;
    };
}
auto Command(const std::string& name) {
    return [name](const Json& j) { return j.value("cmd", "") == name; };
}

/// Brings a peer to a started context.
void StartPeer(PeerProcess& peer) {
    // Commands are only sent after the peer's ready line. init, context and start must go in that
    // order, and the context event 0x6F02 with error 0 marks the start.
    ASSERT_TRUE(peer.WaitFor([](const Json& j) { return j.contains("ready"); }));
    peer.Send("init");
    peer.Send("context");
    peer.Send("start");
    const auto started = peer.WaitFor(Callback("context", 0x6F02));
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ((*started)["error"], 0);
}

TEST(Matching2TwoPeers, CreateJoinHandshakeMessageLeave) {
    ScriptedServer server(Json{{"room", Json::object()}});
    ASSERT_NE(server.Port(), 0);
    PeerProcess alice(NP_PEER_PATH, PeerEnv(server, "alice"));
    PeerProcess bob(NP_PEER_PATH, PeerEnv(server, "bob"));
    StartPeer(alice);
    StartPeer(bob);

    // The creator becomes member 1 and owner. The joiner below becomes member 2 and gets both
    // members in its reply.
    alice.Send("create 4");
    const auto created = alice.WaitFor(Callback("request", kCreated));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ((*created)["error"], 0);
    const u64 room = (*created)["room"];
    EXPECT_EQ((*created)["me"], 1);
    EXPECT_EQ((*created)["owner"], 1);

    bob.Send("join " + std::to_string(room));
    const auto joined = bob.WaitFor(Callback("request", kJoined));
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ((*joined)["error"], 0);
    EXPECT_EQ((*joined)["room"], room);
    EXPECT_EQ((*joined)["me"], 2);
    EXPECT_EQ((*joined)["members"].size(), 2u);

    const auto arrived = alice.WaitFor(Callback("room_event", kMemberJoined));
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ((*arrived)["member"], 2);
    EXPECT_EQ((*arrived)["npid"], "bob");

    // Both sides reach each other, each reporting it once.
    const auto alice_up = alice.WaitFor(Callback("signaling", kEstablished));
    const auto bob_up = bob.WaitFor(Callback("signaling", kEstablished));
    ASSERT_TRUE(alice_up.has_value());
    ASSERT_TRUE(bob_up.has_value());
    EXPECT_EQ((*alice_up)["member"], 2);
    EXPECT_EQ((*bob_up)["member"], 1);

    alice.Send("status 2");
    const auto status = alice.WaitFor(Command("status"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["status"], 2);

    // The room message arrives at bob tagged with alice's member id 1 and event 0x2102.
    alice.Send("message hello bob");
    const auto message =
        bob.WaitFor([](const Json& j) { return j.value("cb", "") == "room_message"; });
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ((*message)["text"], "hello bob");
    EXPECT_EQ((*message)["src"], 1);
    EXPECT_EQ((*message)["event"], 0x2102);

    bob.Send("leave");
    const auto left = bob.WaitFor(Callback("request", kLeft));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ((*left)["room"], room);
    // The side that leaves and the side left behind see their links end with different codes:
    // 0x80550E18 for bob and 0x80550E10 for alice.
    const auto bob_dead = bob.WaitFor(Callback("signaling", kDead));
    ASSERT_TRUE(bob_dead.has_value());
    EXPECT_EQ((*bob_dead)["error"], 0x80550E18u);

    const auto gone = alice.WaitFor(Callback("room_event", kMemberLeft));
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ((*gone)["member"], 2);
    const auto alice_dead = alice.WaitFor(Callback("signaling", kDead));
    ASSERT_TRUE(alice_dead.has_value());
    EXPECT_EQ((*alice_dead)["error"], 0x80550E10u);

    // Draining collects late lines, so the counts would catch a second establishment report from
    // either peer.
    alice.Drain(std::chrono::milliseconds(300));
    bob.Drain(std::chrono::milliseconds(300));
    EXPECT_EQ(alice.Count(Callback("signaling", kEstablished)), 1u);
    EXPECT_EQ(bob.Count(Callback("signaling", kEstablished)), 1u);
}

// ---- this process's own client ----

struct Seen {
    u16 event;
    s32 error;
    const void* data;
    // For event 0x0002 this is the first world's id, or 0xFFFFFFFF when the list is empty. Other
    // events leave it 0.
    u32 worldId;
};
std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Seen> g_seen;

// Reads the world list inside the callback, then appends under the mutex and wakes WaitEvents.
void OnRequest(u16, u32, u16 event, s32 error, const void* data, void*) {
    u32 world = 0;
    if (event == 0x0002 && data != nullptr) {
        const auto* list = static_cast<const OrbisNpMatching2GetWorldInfoListResponse*>(data);
        world = list->worldNum != 0 ? list->world[0].worldId : 0xFFFFFFFF;
    }
    {
        std::lock_guard guard(g_mutex);
        g_seen.push_back({event, error, data, world});
    }
    g_cv.notify_all();
}

// Returns a copy of all records once at least n exist or the limit passes, so callers must check
// the size themselves.
std::vector<Seen> WaitEvents(std::size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(g_mutex);
    g_cv.wait_for(lock, limit, [&] { return g_seen.size() >= n; });
    return g_seen;
}

/// A client of this process signed in to the server.
std::shared_ptr<QuillNet::QuillNetClient> SignIn(const ScriptedServer& server,
                                                 const std::string& npid) {
    auto client = std::make_shared<QuillNet::QuillNetClient>();
    // What the NP handler does with the replies of its clients.
    client->on_reply = [](QuillNet::CommandType command, u64 packet, QuillNet::ErrorType error,
                          const std::vector<u8>& body) {
        OnMatchingReply(static_cast<u16>(command), packet, static_cast<u8>(error), body);
    };
    client->Start("127.0.0.1", server.Port(), npid, "pw", "");
    // Returns null if authentication fails, so each test's ASSERT_NE stops before using the
    // client.
    if (client->WaitForAuthenticated() != 0) {
        return nullptr;
    }
    return client;
}

/// Sends one change to the server's control port.
void Control(const ScriptedServer& server, const Json& change) {
    int port = 0;
    // The server logs its control port at startup. The loop waits for that entry before
    // connecting.
    server.WaitFor([&](const std::vector<Json>& log) {
        for (const auto& e : log) {
            if (e.value("event", "") == "control") {
                port = e["port"];
                return true;
            }
        }
        return false;
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u16>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const std::string line = change.dump() + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char ok[3] = {};
    // Waiting for the three-byte answer means the server has read the change before the test sends
    // its next request.
    ASSERT_EQ(read(fd, ok, 3), 3);
    close(fd);
}

/// Tells the server where `npid` is, as its ping would.
void Ping(const ScriptedServer& server, const std::string& npid, int fd) {
    u8 d[25] = {0xFF, 0xFF, 0xFF, 0xFF, 1};
    std::memcpy(d + 5, npid.data(), npid.size());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u16>(server.Port() + 1));
    sendto(fd, d, sizeof(d), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // Waits for the server's stun entry for this npid, so the address is recorded before a test
    // queries it.
    server.WaitFor([&](const std::vector<Json>& log) {
        for (const auto& e : log) {
            if (e.value("event", "") == "stun" && e.value("npid", "") == npid) {
                return true;
            }
        }
        return false;
    });
}

class Matching2Client : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard guard(g_mutex);
            g_seen.clear();
        }
        // The last eight bytes of the 40-byte parameter hold its size. The context-creation
        // parameter uses the same layout.
        u8 param[40] = {};
        const u64 size = 40;
        std::memcpy(param + 32, &size, 8);
        ASSERT_EQ(sceNpMatching2Initialize(param), 0);
        u8 create[40] = {};
        std::memcpy(create + 32, &size, 8);
        ASSERT_EQ(sceNpMatching2CreateContext(create, &ctx), 0);
        // Makes OnRequest the default callback, so every request's reply lands in g_seen without
        // per-call options.
        const OrbisNpMatching2RequestOptParam opt{reinterpret_cast<void*>(&OnRequest), nullptr};
        sceNpMatching2SetDefaultRequestOptParam(ctx, &opt);
    }
    void TearDown() override {
        // Terminating before stopping the client leaves no library request still bound to the
        // client while it shuts down.
        sceNpMatching2Terminate();
        ClearMmQuillNetClient();
        if (client) {
            client->Stop();
        }
    }
    u16 ctx = 0;
    std::shared_ptr<QuillNet::QuillNetClient> client;
};

TEST_F(Matching2Client, AttachSetsThePortAndRepliesFollowTheServer) {
    ScriptedServer server(Json{{"room", Json::object()}});
    client = SignIn(server, "carol");
    ASSERT_NE(client, nullptr);
    SetMmQuillNetClient(client, "127.0.0.1", 65535);
    // The UDP port is the given port plus one in 16 bits, so 65535 wraps to 0.
    EXPECT_EQ(GetMmServerUdpPort(), 0); // 65535 + 1 wraps
    SetMmQuillNetClient(client, "127.0.0.1", server.Port());
    EXPECT_EQ(GetMmServerUdpPort(), htons(static_cast<u16>(server.Port() + 1)));
    EXPECT_EQ(GetMmServerAddr(), htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(IsMmClientRunning());
    EXPECT_TRUE(Libraries::Np::NpSignaling::Stubs::Matching2Enabled());

    // Injected by the server: an error number, a duplicate, a cut body, a stray packet id.
    Control(server, {{"cmd", 101}, {"error", 7}});
    Control(server, {{"cmd", 111}, {"duplicate", true}});
    u8 create[0xB8] = {};
    u8 worlds[8] = {1};
    u32 id = 0;
    ASSERT_EQ(sceNpMatching2CreateJoinRoom(ctx, create, nullptr, &id), 0);
    ASSERT_EQ(sceNpMatching2GetWorldInfoList(ctx, worlds, nullptr, &id), 0);
    auto seen = WaitEvents(2);
    // The duplicated world-list reply produced one event only. The truncated reply below is the
    // third record, not the fourth.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, 0x0101);
    EXPECT_EQ(seen[0].error, 7);
    EXPECT_EQ(seen[0].data, nullptr);
    EXPECT_EQ(seen[1].event, 0x0002);
    EXPECT_EQ(seen[1].worldId, 1u);
    Control(server, {{"cmd", 111}, {"truncate", true}});
    ASSERT_EQ(sceNpMatching2GetWorldInfoList(ctx, worlds, nullptr, &id), 0);
    seen = WaitEvents(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].error, 0);
    // A cut body still completes the request with error 0 and an empty list.
    EXPECT_EQ(seen[2].worldId, 0xFFFFFFFFu); // an empty list
    Control(server, {{"cmd", 111}, {"wrong_id", true}});
    ASSERT_EQ(sceNpMatching2GetWorldInfoList(ctx, worlds, nullptr, &id), 0);
    // Counts the server's replies to command 111. The third one is the stray-id reply, and the
    // sleep gives it time to be delivered before the count check.
    ASSERT_TRUE(server.WaitFor([](const std::vector<Json>& log) {
        int n = 0;
        for (const auto& e : log) {
            n += e.contains("type") && e.value("cmd", -1) == 111 ? 1 : 0;
        }
        return n == 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(WaitEvents(4, std::chrono::milliseconds(10)).size(), 3u);
    // The stray reply matched no request and produced no event, so the third world-list request
    // stays pending.
    EXPECT_EQ(MmPendingCount(), 1u); // the stray reply found nothing; its request waits
}

TEST_F(Matching2Client, PeerAddressQueries) {
    ScriptedServer server(Json{{"room", Json::object()}});
    client = SignIn(server, "carol");
    ASSERT_NE(client, nullptr);
    SetMmQuillNetClient(client, "127.0.0.1", server.Port());
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick one, which getsockname reads back for comparison with the
    // server's answer.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    Ping(server, "dave", fd);
    close(fd);

    u32 addr = 0;
    u16 port = 0;
    ASSERT_TRUE(RequestSignalingInfos("dave", &addr, &port));
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    // Both values are compared in network byte order.
    EXPECT_EQ(port, local.sin_port);
    // The signaling stubs resolve a peer through the same query.
    EXPECT_TRUE(Libraries::Np::NpSignaling::Stubs::ResolvePeer("dave", &addr, &port));
    EXPECT_FALSE(RequestSignalingInfos("nobody", &addr, &port)); // the server's error
    EXPECT_FALSE(RequestSignalingInfos("dave", nullptr, &port));

    // An answer with error 0 but no body counts as a failure.
    Control(server, {{"cmd", 105}, {"error", 0}}); // no body
    EXPECT_FALSE(RequestSignalingInfos("dave", &addr, &port));

    // A reply later than the wait is dropped, not kept.
    SetSignalingInfoTimeoutForTests(std::chrono::milliseconds(200));
    Control(server, {{"cmd", 105}, {"delay_ms", 500}});
    const auto start = std::chrono::steady_clock::now();
    // The call returns at the 200 ms wait, well before the 500 ms delayed reply arrives.
    EXPECT_FALSE(RequestSignalingInfos("dave", &addr, &port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The reply that came after the wait ended is not stored.
    EXPECT_EQ(MmSignalingInfoCount(), 0u);
    // The timeout is a shared setting, so it is put back for the tests that follow.
    SetSignalingInfoTimeoutForTests(std::chrono::milliseconds(5000));
}

TEST_F(Matching2Client, WithMatchmakingOffTheLibraryAnswersItself) {
    ScriptedServer server(Json{{"room", {{"matching2", false}}}});
    client = SignIn(server, "erin");
    ASSERT_NE(client, nullptr);
    SetMmQuillNetClient(client, "127.0.0.1", server.Port());
    // With matchmaking off, no UDP port is set and the stubs report it disabled.
    EXPECT_EQ(GetMmServerUdpPort(), 0);
    EXPECT_FALSE(Libraries::Np::NpSignaling::Stubs::Matching2Enabled());
    u8 worlds[8] = {1};
    u8 join[0x58] = {};
    u32 id = 0;
    ASSERT_EQ(sceNpMatching2GetWorldInfoList(ctx, worlds, nullptr, &id), 0);
    ASSERT_EQ(sceNpMatching2JoinRoom(ctx, join, nullptr, &id), 0);
    const auto seen = WaitEvents(2);
    ASSERT_EQ(seen.size(), 2u);
    // The world list is answered without the server, with world 1. The join fails with
    // kErrBackendDisabled and null data.
    EXPECT_EQ(seen[0].error, 0);
    EXPECT_EQ(seen[0].worldId, 1u);
    EXPECT_EQ(seen[1].error, kErrBackendDisabled);
    EXPECT_EQ(seen[1].data, nullptr);
    // The context start still goes to the server.
    ASSERT_EQ(sceNpMatching2ContextStart(ctx, 0), 0);
    // The context start still reaches the server, while command 111, used for the world list,
    // never does.
    EXPECT_FALSE(server.WaitForCommand(100).is_null());
    EXPECT_TRUE(server.WaitForCommand(111, std::chrono::milliseconds(100)).is_null());
}

TEST(Matching2Routing, OnlineTheExportsReplaceTheServiceRows) {
    RegisterLib(&Core::Loader::g_symbols);
    const std::vector<std::pair<std::string, std::string>> exports = {
#define NP_MATCHING2_EXPORT(name, nid) {#name, nid},
#include "core/libraries/np/np_matching2/np_matching2_exports.inc"
#undef NP_MATCHING2_EXPORT
    };
    // Each name and nid in the exports list must bind to this library's function.
    for (const auto& [name, nid] : exports) {
        EXPECT_TRUE(nptest::BindsToLibrary(nid, name)) << name;
    }
}

} // namespace
