// Signaling between two processes: two signaling peers sign in to the room mode of the
// scripted QuillNet server (which learns their endpoints from their STUN pings and answers
// the peer-address queries), activate each other over the P2P transport bound to
// loopback, then deactivate and terminate.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/gpu/quillon/core/libraries/np/np_peer_util.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"

namespace {

using nptest::PeerEnv;
using nptest::PeerProcess;
using quillnettest::Json;
using quillnettest::ScriptedServer;

// Event numbers as the peer prints them in its callback lines; the test only compares them.
constexpr int kDead = 0;
constexpr int kEstablished = 1;
constexpr int kPeerDeactivated = 11;
constexpr int kMutualActivated = 12;

// Matches a callback line that the peer printed from OnSignaling with this event.
auto Event(int event) {
    return [event](const Json& j) {
        return j.value("cb", "") == "signaling" && j.value("event", -1) == event;
    };
}
// Matches the result line of the named command.
auto Command(const std::string& name) {
    return [name](const Json& j) { return j.value("cmd", "") == name; };
}

// A failed ASSERT here leaves only this helper; the test keeps running with a peer that was not
// started.
void StartPeer(PeerProcess& peer) {
    ASSERT_TRUE(peer.WaitFor([](const Json& j) { return j.contains("ready"); }));
    peer.Send("init");
    const auto init = peer.WaitFor(Command("init"));
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ((*init)["result"], 0);
    peer.Send("context");
    const auto context = peer.WaitFor(Command("context"));
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ((*context)["result"], 0);
}

TEST(SignalingTwoPeers, ActivateDeactivateTerminate) {
    // Runs the server in room mode with an empty configuration.
    ScriptedServer server(Json{{"room", Json::object()}});
    ASSERT_NE(server.Port(), 0);
    PeerProcess alice(NP_SIGNALING_PEER_PATH, PeerEnv(server, "alice"));
    PeerProcess bob(NP_SIGNALING_PEER_PATH, PeerEnv(server, "bob"));
    // On a failure, the peers' lines go to the test's log.
    struct DumpOnFailure {
        PeerProcess& alice;
        PeerProcess& bob;
        ~DumpOnFailure() {
            if (!::testing::Test::HasFailure()) {
                return;
            }
            for (PeerProcess* peer : {&alice, &bob}) {
                for (const Json& j : peer->lines) {
                    std::fprintf(stderr, "%s: %s\n", peer == &alice ? "alice" : "bob",
                                 j.dump().c_str());
                }
            }
        }
    } dump{alice, bob};
    StartPeer(alice);
    StartPeer(bob);
    // The server learns both endpoints from the contexts' STUN pings.
    ASSERT_TRUE(server.WaitFor([](const std::vector<Json>& log) {
        bool alice_seen = false;
        bool bob_seen = false;
        for (const Json& e : log) {
            if (e.value("event", "") == "stun") {
                alice_seen = alice_seen || e.value("npid", "") == "alice";
                bob_seen = bob_seen || e.value("npid", "") == "bob";
            }
        }
        return alice_seen && bob_seen;
    }));

    alice.Send("activate bob");
    const auto a_conn = alice.WaitFor(Command("activate"));
    ASSERT_TRUE(a_conn.has_value());
    EXPECT_EQ((*a_conn)["result"], 0);
    // Each side's connection id is kept for the info, deactivate and terminate commands that
    // follow.
    const int alice_conn = (*a_conn)["conn"];
    bob.Send("activate alice");
    const auto b_conn = bob.WaitFor(Command("activate"));
    ASSERT_TRUE(b_conn.has_value());
    EXPECT_EQ((*b_conn)["result"], 0);
    const int bob_conn = (*b_conn)["conn"];

    for (PeerProcess* peer : {&alice, &bob}) {
        ASSERT_TRUE(peer->WaitFor(Event(kEstablished)).has_value());
        ASSERT_TRUE(peer->WaitFor(Event(kMutualActivated)).has_value());
    }
    // The round trip comes from the handshake and the echo probes.
    bool rtt = false;
    // Tries up to 40 times, 250 ms apart, until info code 1 reports a nonzero value as the round
    // trip.
    for (int i = 0; i < 40 && !rtt; ++i) {
        alice.Send("info " + std::to_string(alice_conn) + " 1");
        // The answer to this query: the (i + 1)-th info line.
        int seen = 0;
        const auto info = alice.WaitFor(
            [&seen, i](const Json& j) { return j.value("cmd", "") == "info" && seen++ == i; });
        ASSERT_TRUE(info.has_value());
        rtt = (*info)["result"] == 0 && (*info)["value"] > 0;
        if (!rtt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    EXPECT_TRUE(rtt);

    alice.Send("deactivate " + std::to_string(alice_conn));
    const auto deactivated = alice.WaitFor(Command("deactivate"));
    ASSERT_TRUE(deactivated.has_value());
    EXPECT_EQ((*deactivated)["result"], 0);
    // Deactivating on one side must reach the other side as a peer-deactivated event.
    ASSERT_TRUE(bob.WaitFor(Event(kPeerDeactivated)).has_value());

    bob.Send("terminate " + std::to_string(bob_conn));
    // Terminating on bob ends the connection on both sides, and each side reports a different
    // error code.
    const auto bob_dead = bob.WaitFor(Event(kDead));
    ASSERT_TRUE(bob_dead.has_value());
    EXPECT_EQ((*bob_dead)["error"], 0x80552718u);
    const auto alice_dead = alice.WaitFor(Event(kDead));
    ASSERT_TRUE(alice_dead.has_value());
    EXPECT_EQ((*alice_dead)["error"], 0x80552710u);

    // Draining collects any late callback lines, so the counts below can show that no event came
    // twice.
    alice.Drain(std::chrono::milliseconds(300));

    bob.Drain(std::chrono::milliseconds(300));
    for (PeerProcess* peer : {&alice, &bob}) {
        EXPECT_EQ(peer->Count(Event(kEstablished)), 1u);
        EXPECT_EQ(peer->Count(Event(kMutualActivated)), 1u);
    }
}

} // namespace
