// Matchmaking online: two np_peer processes create and join a room on the room mode of the
// scripted QuillNet server and reach each other over the P2P transport (bound to
// loopback), and this process's own client against the same server for the attach path,
// the peer address query and the export routing.

#include <chrono>
#include <fstream>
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
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

namespace {

using namespace Libraries::Np::NpMatching2;
using nptest::PeerProcess;
using quillnettest::Json;
using quillnettest::ScriptedServer;

constexpr int kCreated = 0x0101;
constexpr int kJoined = 0x0102;
constexpr int kLeft = 0x0103;
constexpr int kMemberJoined = 0x1101;
constexpr int kMemberLeft = 0x1102;
constexpr int kEstablished = 0x5102;
constexpr int kDead = 0x5101;

/// A UDP port free on loopback right now.
u16 FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

std::map<std::string, std::string> PeerEnv(const ScriptedServer& server, const std::string& npid) {
    return {{"VT_ONLINE", "1"},
            {"VT_QUILLNET_NPID", npid},
            {"VT_QUILLNET_PASSWORD", "pw-" + npid},
            {"VT_QUILLNET_SERVER", "127.0.0.1:" + std::to_string(server.Port())},
            {"VT_UPNP", "0"},
            {"QUILLON_P2P_BIND", "127.0.0.1"},
            {"QUILLON_P2P_PORT", std::to_string(FreeUdpPort())}};
}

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
    const auto bob_dead = bob.WaitFor(Callback("signaling", kDead));
    ASSERT_TRUE(bob_dead.has_value());
    EXPECT_EQ((*bob_dead)["error"], 0x80550E18u);

    const auto gone = alice.WaitFor(Callback("room_event", kMemberLeft));
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ((*gone)["member"], 2);
    const auto alice_dead = alice.WaitFor(Callback("signaling", kDead));
    ASSERT_TRUE(alice_dead.has_value());
    EXPECT_EQ((*alice_dead)["error"], 0x80550E10u);

    alice.Drain(std::chrono::milliseconds(300));
    bob.Drain(std::chrono::milliseconds(300));
    EXPECT_EQ(alice.Count(Callback("signaling", kEstablished)), 1u);
    EXPECT_EQ(bob.Count(Callback("signaling", kEstablished)), 1u);
}

} // namespace
