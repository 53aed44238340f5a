// The signaling library with a fake clock, timers fired by the test and the library's
// threads driven by the test: two sides (two contexts of one host) over an in-memory
// transport, the connection state table, the allocators, budget and statistics, the
// export checks, and datagrams from strangers.

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/libraries/network/net_util.h"
#include "core/loader/symbols_resolver.h"
#include "runtime/services/services.h"
#include "tests/gpu/quillon/core/libraries/np/np_nid_util.h"
#include "tests/gpu/quillon/core/libraries/np/np_signaling_test_util.h"

namespace {

using namespace sigtest;
using Libraries::Np::OrbisNpOnlineId;
namespace st = Libraries::Np::NpSignaling::Stubs;

// Exercises the signaling library end to end with the test in control of everything: a fake clock
// read through FakeNow, timers that fire only when the test moves time, and the library's receive,
// dispatch and ping passes called directly. Each SignalingTest case starts from a freshly
// initialised library and an in-memory network where "alice" and "bob" share one host address and
// port, so two contexts of one process talk to each other. Cases move packets with Pump and time
// with AdvanceTo, then check connection states, sent datagrams and the events the Recorder
// captured. Some cases build connection table entries by hand under the signaling mutex and feed
// single packets or timer callbacks to walk the state table. Free-standing tests cover the
// address, round-trip and naming helpers and the export registration.
std::atomic<s64> g_now{1'000'000'000};
// Returns g_now, which every test reads and moves in microseconds (60'000'000 is the sixty-second
// linger), so the library sees only the time the test sets.
s64 FakeNow() {
    return g_now.load();
}

// Shared fixture: SetUp installs the fake clock, manual threads and timers and the fake network
// before initialising the library, and the static helpers below drive packets, callbacks and time
// for every case.
class SignalingTest : public ::testing::Test {
protected:
    // The order matters: the clock hook and the manual thread and timer modes are set, and both
    // endpoints registered, before sceNpSignalingInitialize on the last line; KeepAliveAndSilence
    // calls TearDown and SetUp again inside one case, so every step here has to be repeatable.
    void SetUp() override {
        // Resetting the clock lets the timer arithmetic of each case start from the same value.
        g_now = 1'000'000'000;
        sig::Testing::SetClock(&FakeNow);
        sig::Testing::SetManualThreads(true);
        sig::Testing::SetManualTimers(true);
        // The compiled SDK version selects the activation budget: ActivationBudget shows a burst
        // of 150 below 0x1700000 and 100 from it on.
        Libraries::Kernel::SetCompiledSdkVersion(0x1000000);
        // Clears endpoints, queued datagrams and the sent list so nothing from an earlier case is
        // delivered or counted.
        FakeNet::Get().Reset();
        // Event counts such as Count(a, kEventDead) rely on starting from an empty recorder.
        Recorder::Get().Clear();
        InstallFakeNet();
        FakeNet::Get().SetEndpoint("alice", kHostAddr, kHostPort);
        FakeNet::Get().SetEndpoint("bob", kHostAddr, kHostPort);
        // With matchmaking off and no server endpoint no STUN pings are sent; StunPings and
        // StrangersCannotSteerConnections turn them on themselves.
        st::SetMatching2Enabled(false);
        st::SetMmServerEndpoint(0, 0);
        // A STUN echo of an earlier case may have set the external address.
        Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(0);
        // An ASSERT in SetUp stops the case, so no test body runs against an uninitialised
        // library.
        ASSERT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), 0);
    }
    // Terminate runs while the fake transport hooks are still in place; the hooks, the peer
    // resolver and the clock hook are cleared only after it.
    void TearDown() override {
        sig::sceNpSignalingTerminate();
        st::SetTransportHooks({});
        st::SetPeerResolver(nullptr);
        sig::Testing::SetClock(nullptr);
    }

    // Creates a context owned by `owner` whose events go to Recorder::Handler; returns -1 if
    // creation fails, after the EXPECT has marked the failure.
    static s32 Context(const char* owner) {
        const OrbisNpId id = NpId(owner);
        s32 ctx = -1;
        EXPECT_EQ(sig::sceNpSignalingCreateContext(&id, &Recorder::Handler, nullptr, &ctx), 0);
        return ctx;
    }
    // Activates a connection from `ctx` to `peer` and returns its id, or -1 after a failed EXPECT.
    static s32 Activate(s32 ctx, const char* peer) {
        const OrbisNpId id = NpId(peer);
        s32 conn = -1;
        EXPECT_EQ(sig::sceNpSignalingActivateConnection(ctx, &id, &conn), 0);
        return conn;
    }
    // Runs the receive and dispatch passes until nothing moves.
    static void Pump() {
        // Up to 100 rounds: each drains ReceivePass until it reports no more work, then delivers
        // queued callbacks. Dispatch runs even when nothing was received, so callbacks queued by
        // API calls are delivered too. The loop stops early once a round received nothing and the
        // fake network is idle; the cap keeps an endless exchange from hanging the test.
        for (int round = 0; round < 100; ++round) {
            bool moved = false;
            while (sig::ReceivePass()) {
                moved = true;
            }
            sig::Testing::DispatchPending();
            if (!moved && FakeNet::Get().Idle()) {
                return;
            }
        }
    }
    // Moves the clock to `us` firing the timers due on the way, pumping after each.
    static void AdvanceTo(s64 us) {
        // Timers are fired one due time at a time; NextTimerDue is asked again after each, so a
        // timer armed by a fired timer inside the window also runs. Example: from t with a
        // keep-alive due at t+45 s and target t+60 s, the clock goes to t+45 s, that timer runs
        // and packets are pumped, then the loop finds nothing due by t+60 s and exits.
        for (;;) {
            const s64 due = sig::Testing::NextTimerDue();
            // A negative due time means no timer is armed.
            if (due < 0 || due > us) {
                break;
            }
            // max keeps the clock from moving backwards when a timer is already overdue, so each
            // timer sees at least its own due time.
            g_now = std::max(g_now.load(), due);
            sig::Testing::RunDueTimers(g_now);
            Pump();
        }
        // The clock always ends at the target, even when no timer was due, and a last Pump
        // delivers what the final timer sent.
        g_now = us;
        Pump();
    }
    // Looks the connection up by peer id within `ctx`; -1 when the context has none for that peer.
    static s32 ConnOf(s32 ctx, const char* peer) {
        const OrbisNpId id = NpId(peer);
        s32 conn = -1;
        if (sig::sceNpSignalingGetConnectionFromNpId(ctx, &id, &conn) != 0) {
            return -1;
        }
        return conn;
    }
    // Reads handshakeState under the mutex; 0xFFFFFFFF means the id is no longer in the table,
    // which StateTable uses for "removed".
    static u32 StateOf(s32 conn) {
        sig::SignalingMutexGuard guard;
        const sig::ConnectionInfo* c = sig::FindConnectionLocked(conn);
        return c != nullptr ? c->handshakeState : 0xFFFFFFFFu;
    }
};

// ---- Two sides -------------------------------------------------------------------------

TEST_F(SignalingTest, BothSidesEstablishAndEachEventComesOnce) {
    // Full pair: alice activates bob, bob's side answers, then bob activates too, and each event
    // must reach the right context exactly once.
    const s32 a = Context("alice");
    const s32 b = Context("bob");
    // A second context of the same user, used to check that PEER_ACTIVATED reaches the user's
    // other contexts and not the answering one.
    const s32 b2 = Context("bob"); // another context of the same user
    const s32 ab = Activate(a, "bob");
    // Carries the activation request, the handshake and the notices back and forth until both
    // sides settle.
    Pump();
    // Bob's side made its connection on receipt of the request; it is found by alice's id in
    // context b.
    const s32 ba = ConnOf(b, "alice");
    ASSERT_GT(ba, 0);
    EXPECT_EQ(StateOf(ab), sig::kStateEstablished);
    EXPECT_EQ(StateOf(ba), sig::kStateEstablished);
    // The owner: ESTABLISHED, then MUTUAL_ACTIVATED once the answerer reported in.
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventEstablished), 1);
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventMutualActivated), 1);
    // The answerer's own context hears nothing; the user's other context hears
    // PEER_ACTIVATED with the answerer's connection.
    EXPECT_TRUE(Recorder::Get().Of(b).empty());
    ASSERT_EQ(Recorder::Get().Of(b2).size(), 1u);
    EXPECT_EQ(Recorder::Get().Of(b2)[0],
              (Event{static_cast<u32>(b2), static_cast<u32>(ba), sig::kEventPeerActivated, 0}));

    // The other game activates too: its ESTABLISHED and MUTUAL_ACTIVATED, once each.
    EXPECT_EQ(Activate(b, "alice"), ba);
    Pump();
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventEstablished), 1);
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventMutualActivated), 1);
    // A second activation of the same peer gives the same id and raises nothing new.
    EXPECT_EQ(Activate(a, "bob"), ab);
    Pump();
    // Keep-alives go out every 45 s (see KeepAliveAndSilence), so 100 s covers two rounds; the
    // counts after it show that neither the repeated activation nor the keep-alives raise
    // ESTABLISHED, MUTUAL_ACTIVATED or DEAD again.
    AdvanceTo(g_now + 100'000'000); // keep-alives go back and forth
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventEstablished), 1);
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventMutualActivated), 1);
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventEstablished), 1);
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventMutualActivated), 1);
    EXPECT_EQ(Recorder::Get().Count(b2, sig::kEventPeerActivated), 1);
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventDead), 0);

    // Status, address and statistics of the live pair.
    s32 status = -1;
    u32 addr = 0;
    u16 port = 0;
    EXPECT_EQ(sig::sceNpSignalingGetConnectionStatus(a, ab, &status, &addr, &port), 0);
    // Status 2 is the established status; StateTable sets status 2 exactly for connections in
    // state 10.
    EXPECT_EQ(status, 2);
    // Both endpoints share kHostAddr and kHostPort, so the peer address of ab is the host's own.
    EXPECT_EQ(addr, kHostAddr);
    EXPECT_EQ(port, kHostPort);
    s32 found = 0;
    // The reverse lookup is per context: b's connection has the same address but lives in context
    // b, and the lookup in a gives ab.
    EXPECT_EQ(sig::sceNpSignalingGetConnectionFromPeerAddress(a, kHostAddr, kHostPort, &found), 0);
    EXPECT_EQ(found, ab);
    sig::OrbisNpSignalingConnectionStatistics stats{};
    EXPECT_EQ(sig::sceNpSignalingGetConnectionStatistics(&stats), 0);
    // Two active connections, ab and ba; peak only has to be at least that.
    EXPECT_EQ(stats.active, 2u);
    EXPECT_GE(stats.peak, 2u);
}

// The other side activates while its answerer connection is in the handshake, and the
// handshake completes before its dispatch thread serves that activation.
TEST_F(SignalingTest, ActivationServedAfterTheCrossingHandshakeKeepsTheConnection) {
    // Reproduces a crossing: bob's answerer is still in its handshake when bob activates alice,
    // and the handshake finishes before bob's activation is served.
    const s32 a = Context("alice");
    const s32 b = Context("bob");
    Activate(a, "bob");
    // Serving alice's activation sends the request; one receive pass lets bob's side take it and
    // start answering, leaving ba mid-handshake.
    sig::Testing::DispatchPending();
    sig::ReceivePass(); // bob's answerer starts its handshake
    const s32 ba = ConnOf(b, "alice");
    ASSERT_GT(ba, 0);
    ASSERT_NE(StateOf(ba), sig::kStateEstablished);
    // The activation finds the answerer connection and returns its id, but is only queued until a
    // dispatch serves it.
    EXPECT_EQ(Activate(b, "alice"), ba);
    // Receive passes only, no dispatch: the handshake completes while bob's activation is still
    // waiting.
    for (int i = 0; i < 20; ++i) {
        while (sig::ReceivePass()) {
        }
    }
    ASSERT_EQ(StateOf(ba), sig::kStateEstablished);
    // This Pump serves the queued activation; the connection must stay established, matching the
    // StateTable rows where a local handshake start in state 10 changes nothing.
    Pump();
    EXPECT_EQ(StateOf(ba), sig::kStateEstablished);
    // 31 s runs past the 30 s timeout a pending connection gets, so a stale handshake timer would
    // show here as DEAD.
    AdvanceTo(g_now + 31'000'000);
    EXPECT_EQ(StateOf(ba), sig::kStateEstablished);
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventEstablished), 1);
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventMutualActivated), 1);
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventDead), 0);
}

TEST_F(SignalingTest, EchoProbesGiveRoundTripAndArePaced) {
    const s32 a = Context("alice");
    Context("bob");
    const s32 ab = Activate(a, "bob");
    Pump();
    ASSERT_EQ(StateOf(ab), sig::kStateEstablished);
    // Clearing the sent list lets the counts below include only echo requests from the pings.
    FakeNet::Get().ClearSent();
    // Two rounds within a second: one request per connection.
    sig::PingPass();
    sig::PingPass();
    // Two requests: one from ab and one from ba.
    EXPECT_EQ(SentOf(sig::kTypeEchoRequest).size(), 2u); // one per side
    // The replies come back 1.5 ms later.
    g_now += 1500;
    Pump();
    u32 rtt = 0;
    // Info code 1 is the round trip, averaged over the recorded samples (see InfoCodes).
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, ab, 1, &rtt), 0);
    EXPECT_GT(rtt, 0u);
    // A full second later the pacing allows one more request per connection: 2 + 2 = 4.
    g_now += 1'000'000;
    sig::PingPass();
    EXPECT_EQ(SentOf(sig::kTypeEchoRequest).size(), 4u);
}

TEST_F(SignalingTest, DeactivateTwiceSendsOneCloseAndLingers) {
    const s32 a = Context("alice");
    const s32 b = Context("bob");
    const s32 ab = Activate(a, "bob");
    Pump();
    const s32 ba = ConnOf(b, "alice");
    FakeNet::Get().ClearSent();
    Recorder::Get().Clear();
    // The second deactivation also returns 0 but must not send a second close.
    EXPECT_EQ(sig::sceNpSignalingDeactivateConnection(a, ab), 0);
    EXPECT_EQ(sig::sceNpSignalingDeactivateConnection(a, ab), 0);
    Pump();
    EXPECT_EQ(SentOf(sig::kTypeControl, sig::kClose).size(), 1u);
    // The peer hears PEER_DEACTIVATED, not DEAD, and keeps its connection.
    EXPECT_EQ(Recorder::Get().Count(b, sig::kEventPeerDeactivated), 1);
    EXPECT_EQ(StateOf(ba), sig::kStateEstablished); // the peer keeps its connection
    // The linger: DEAD 0x80552711 sixty seconds later.
    const s64 start = g_now;
    AdvanceTo(start + 59'000'000);
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventDead), 0);
    AdvanceTo(start + 60'000'000);
    ASSERT_EQ(Recorder::Get().Count(a, sig::kEventDead), 1);
    EXPECT_EQ(Recorder::Get().Of(a).back().error, sig::kErrTimedOut);
}

TEST_F(SignalingTest, ReactivationUndoesTheLinger) {
    const s32 a = Context("alice");
    Context("bob");
    const s32 ab = Activate(a, "bob");
    Pump();
    const s64 start = g_now;
    EXPECT_EQ(sig::sceNpSignalingDeactivateConnection(a, ab), 0);
    // Reactivating at 30 s, inside the linger, returns the same id; at 70 s, past where the linger
    // would have ended, no DEAD has come and the connection is still established.
    AdvanceTo(start + 30'000'000);
    EXPECT_EQ(Activate(a, "bob"), ab);
    AdvanceTo(start + 70'000'000);
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventDead), 0);
    EXPECT_EQ(StateOf(ab), sig::kStateEstablished);
}

TEST_F(SignalingTest, TerminateConnectionGivesDeadCodesOnBothSides) {
    const s32 a = Context("alice");
    const s32 b = Context("bob");
    // Both sides activate, so both contexts own a connection that hears the termination.
    const s32 ab = Activate(a, "bob");
    Activate(b, "alice");
    Pump();
    const s32 ba = ConnOf(b, "alice");
    // Only the events raised by the termination are compared below.
    Recorder::Get().Clear();
    EXPECT_EQ(sig::sceNpSignalingTerminateConnection(a, ab), 0);
    Pump();
    // The side that terminates gets DEAD with the terminated-by-user code; the other side gets
    // DEAD with the peer-closed code, each exactly once.
    EXPECT_EQ(Recorder::Get().Of(a),
              (std::vector<Event>{{static_cast<u32>(a), static_cast<u32>(ab), sig::kEventDead,
                                   sig::kErrTerminatedByUser}}));
    EXPECT_EQ(Recorder::Get().Of(b), (std::vector<Event>{{static_cast<u32>(b), static_cast<u32>(ba),
                                                          sig::kEventDead, sig::kErrPeerClosed}}));
    s32 status = -1;
    // After termination the id still answers a status query, with status 0, and null address and
    // port pointers are accepted.
    EXPECT_EQ(sig::sceNpSignalingGetConnectionStatus(a, ab, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 0);
}

TEST_F(SignalingTest, UnresolvedPeerTimesOutAndPendingDeactivateIsLocal) {
    const s32 a = Context("alice");
    // "nobody" has no endpoint on the fake network, so its offer goes nowhere and the connection
    // stays in the offer state.
    const s32 lost = Activate(a, "nobody");
    Pump();
    EXPECT_EQ(StateOf(lost), sig::kStateSendingOffer);
    const s32 dropped = Activate(a, "nobody2");
    // Deactivating a connection that never got past the offer is handled locally: DEAD with
    // terminated-by-user, ahead of any timeout.
    EXPECT_EQ(sig::sceNpSignalingDeactivateConnection(a, dropped), 0);
    Pump();
    const s64 start = g_now;
    AdvanceTo(start + 29'000'000);
    // The pending connection times out at 30 s, so the events come in order: the dropped one
    // first, then the lost one with the timed-out code.
    AdvanceTo(start + 30'000'000);
    const auto events = Recorder::Get().Of(a);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Event{static_cast<u32>(a), static_cast<u32>(dropped), sig::kEventDead,
                                sig::kErrTerminatedByUser}));
    EXPECT_EQ(events[1], (Event{static_cast<u32>(a), static_cast<u32>(lost), sig::kEventDead,
                                sig::kErrTimedOut}));
}

// Keep-alive every 45 s; the close comes at the first tick with 60 s or more of silence.
TEST_F(SignalingTest, KeepAliveAndSilence) {
    // Each case sets when the peer was last heard and the time the close is expected. Closing
    // ticks are every 45 s and need 60 s of silence: last heard at establishment gives 45 s silent
    // at the 45 s tick and 90 s at the 90 s tick, so 90 s; heard at 30 s gives 60 s silent at 90
    // s, so 90 s; heard at 50 s gives 40 s at 90 s and 85 s at 135 s, so 135 s.
    struct Case {
        s64 lastHeardAfter; // -1: silent since the establishment
        s64 closesAt;
    };
    const Case cases[] = {{-1, 90'000'000}, {30'000'000, 90'000'000}, {50'000'000, 135'000'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastHeardAfter);
        // TearDown and SetUp rebuild the library, the clock and the network so each case starts
        // fresh.
        TearDown();
        SetUp();
        const s32 a = Context("alice");
        Context("bob");
        const s32 ab = Activate(a, "bob");
        Pump();
        ASSERT_EQ(StateOf(ab), sig::kStateEstablished);
        const s64 t0 = g_now;
        // With delivery off nothing reaches either side; the only sign of life is the lastHeardUs
        // written by hand below.
        FakeNet::Get().SetDeliver(false);
        FakeNet::Get().ClearSent();
        if (c.lastHeardAfter >= 0) {
            AdvanceTo(t0 + c.lastHeardAfter);
            // Writing lastHeardUs under the mutex stands for having heard the peer at that moment.
            sig::SignalingMutexGuard guard;
            sig::FindConnectionLocked(ab)->lastHeardUs = g_now;
        }
        AdvanceTo(t0 + 45'000'000);
        // One keep-alive CONFIRM per side at 45 s.
        EXPECT_EQ(SentOf(sig::kTypeHandshake, sig::kConfirm).size(), 2u);
        // One microsecond before the expected close nothing has died; at the exact tick the DEAD
        // comes with the timed-out code.
        AdvanceTo(t0 + c.closesAt - 1);
        EXPECT_EQ(Recorder::Get().Count(a, sig::kEventDead), 0);
        AdvanceTo(t0 + c.closesAt);
        ASSERT_EQ(Recorder::Get().Count(a, sig::kEventDead), 1);
        EXPECT_EQ(Recorder::Get().Of(a).back().error, sig::kErrTimedOut);
    }
}

// ---- The state table ---------------------------------------------------------------------

TEST_F(SignalingTest, StateTable) {
    // A peer address distinct from the host's, so the sent datagrams can be checked against it.
    const u32 peer_addr = Addr("10.0.0.2");
    const u16 peer_port = Port(5000);
    enum Input {
        Offer,
        Answer,
        Confirm,
        Ack,
        AckFuture,
        CloseDeactivate,
        CloseTerminate,
        Notice,
        Step,
        Timeout,
        LocalStart
    };
    // One transition per row: the starting handshake state, the input, the state after (0xFF when
    // the connection is gone), the first datagram sent (type 0 for none), and the one event
    // expected (-1 for none) with its error. By the Step rows, state 5 resends OFFER, 8 ANSWER, 7
    // CONFIRM and 10 CONFIRM as its keep-alive.
    struct Row {
        u32 from;
        Input input;
        u32 to; // 0xFF: removed
        u8 sentType;
        u8 sentKind;
        s32 event; // -1: none
        s32 error;
    };
    // Compared against row.to and turned into StateOf's 0xFFFFFFFF for removed connections.
    constexpr u32 kGone = 0xFF;
    const Row rows[] = {
        {5, Offer, 8, sig::kTypeHandshake, sig::kAnswer, -1, 0},
        {7, Offer, 8, sig::kTypeHandshake, sig::kAnswer, -1, 0},
        {10, Offer, 10, 0, 0, -1, 0},
        {5, Answer, 7, sig::kTypeHandshake, sig::kConfirm, -1, 0},
        {8, Answer, 7, sig::kTypeHandshake, sig::kConfirm, -1, 0},
        {7, Answer, 7, 0, 0, -1, 0},
        {8, Confirm, 7, sig::kTypeHandshake, sig::kAck, -1, 0},
        {7, Confirm, 7, sig::kTypeHandshake, sig::kAck, -1, 0},
        {10, Confirm, 10, sig::kTypeHandshake, sig::kAck, -1, 0},
        {5, Confirm, 5, sig::kTypeHandshake, sig::kAck, -1, 0},
        {7, Ack, 10, sig::kTypeControl, sig::kEstablishedNotice, sig::kEventEstablished, 0},
        {5, Ack, 10, sig::kTypeControl, sig::kEstablishedNotice, sig::kEventEstablished, 0},
        {7, AckFuture, 10, sig::kTypeControl, sig::kEstablishedNotice, sig::kEventEstablished, 0},
        {10, Ack, 10, 0, 0, -1, 0},
        {10, CloseDeactivate, 10, 0, 0, sig::kEventPeerDeactivated, 0},
        {7, CloseDeactivate, kGone, 0, 0, sig::kEventDead, sig::kErrPeerClosed},
        {10, CloseTerminate, kGone, 0, 0, sig::kEventDead, sig::kErrPeerClosed},
        {10, Notice, 10, 0, 0, sig::kEventMutualActivated, 0},
        {5, Step, 5, sig::kTypeHandshake, sig::kOffer, -1, 0},
        {8, Step, 8, sig::kTypeHandshake, sig::kAnswer, -1, 0},
        {7, Step, 7, sig::kTypeHandshake, sig::kConfirm, -1, 0},
        {10, Step, 10, sig::kTypeHandshake, sig::kConfirm, -1, 0},
        {5, Timeout, kGone, 0, 0, sig::kEventDead, sig::kErrTimedOut},
        {8, Timeout, kGone, 0, 0, sig::kEventDead, sig::kErrTimedOut},
        {10, Timeout, 10, 0, 0, -1, 0},
        // The handshake start of a served activation: only from 0 or 5.
        {0, LocalStart, 5, sig::kTypeHandshake, sig::kOffer, -1, 0},
        {5, LocalStart, 5, sig::kTypeHandshake, sig::kOffer, -1, 0},
        {8, LocalStart, 8, 0, 0, -1, 0},
        {7, LocalStart, 7, 0, 0, -1, 0},
        {10, LocalStart, 10, 0, 0, -1, 0},
    };
    // One context; each row builds a fresh connection from alice to "carol" and removes it
    // afterwards, so rows do not affect each other.
    const s32 ctx = Context("alice");
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "from " << row.from << " input " << row.input);
        s32 id = 0;
        {
            sig::SignalingMutexGuard guard;
            // Entries are filled in by hand under the mutex to put the connection straight into
            // the row's starting state.
            id = sig::AllocateConnectionIdLocked();
            sig::ConnectionInfo& c = sig::g_connections[id];
            c.id = id;
            c.ctxId = ctx;
            const OrbisNpId peer = NpId("carol");
            c.peerNpId = peer;
            // The online id is taken from the leading bytes of the npid.
            std::memcpy(&c.peerOnlineId, &peer, sizeof(c.peerOnlineId));
            c.peerAddr = peer_addr;
            c.peerPort = peer_port;
            c.handshakeState = row.from;
            // Rows starting established also count as already dispatched, so an ACK in state 10
            // raises no second ESTABLISHED, as its row expects.
            c.status = row.from == 10 ? 2 : 1;
            c.localActivated = true;
            c.established = row.from == 10;
            c.establishedDispatched = row.from == 10;
            // The index from context and peer id is filled in as well, because the handshake and
            // control handlers are given carol's id, not the connection id.
            sig::g_npid_to_conn[sig::MakeCtxNpIdKey(ctx, peer)] = id;
        }
        FakeNet::Get().ClearSent();
        Recorder::Get().Clear();
        switch (row.input) {
        case Offer:
        case Answer:
        case Confirm:
        case Ack:
        case AckFuture: {
            const u8 kind = row.input == Offer     ? sig::kOffer
                            : row.input == Answer  ? sig::kAnswer
                            : row.input == Confirm ? sig::kConfirm
                                                   : sig::kAck;
            // An ACK carries a time 2 ms in the past, so its recorded round trip is 2000; the
            // future ACK carries a time 5 ms ahead and must record nothing; the other kinds carry
            // 777, which the ACK they draw repeats.
            const u64 ts = row.input == Ack         ? static_cast<u64>(g_now - 2000)
                           : row.input == AckFuture ? static_cast<u64>(g_now + 5000)
                                                    : 777;
            sig::HandleHandshakePacket(peer_addr, peer_port,
                                       Handshake(kind, "carol", "alice", 9, 0, ts));
            break;
        }
        case CloseDeactivate:
        case CloseTerminate:
            sig::HandleControlPacket(
                peer_addr, peer_port,
                Control(sig::kClose, "carol", "alice", 9, 0, row.input == CloseDeactivate ? 1 : 0));
            break;
        case Notice:
            sig::HandleControlPacket(peer_addr, peer_port,
                                     Control(sig::kEstablishedNotice, "carol", "alice", 9));
            break;
        case Step:
            // The timer callbacks take the connection id as their u64 argument.
            sig::StepCalloutHandler(static_cast<u64>(id));
            break;
        case Timeout:
            sig::TimeoutCalloutHandler(static_cast<u64>(id));
            break;
        case LocalStart:
            sig::StartHandshakeInitiator(id);
            break;
        }
        // Events queued by the handlers reach the Recorder only on dispatch.
        sig::Testing::DispatchPending();
        EXPECT_EQ(StateOf(id), row.to == kGone ? 0xFFFFFFFFu : row.to);
        const auto sent = FakeNet::Get().Sent();
        if (row.sentType == 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_FALSE(sent.empty());
            // Bytes 4 and 5 hold the packet type and kind, after the four magic bytes.
            EXPECT_EQ(sent.front().bytes[4], row.sentType);
            EXPECT_EQ(sent.front().bytes[5], row.sentKind);
            EXPECT_EQ(sent.front().addr, peer_addr);
            if (row.sentType == sig::kTypeHandshake && row.sentKind == sig::kAck) {
                sig::SignalingHandshake h;
                std::memcpy(&h, sent.front().bytes.data(), sizeof(h));
                const auto timestamp = h.timestamp; // a packed field: copied, not bound
                EXPECT_EQ(timestamp, 777u);         // repeats the CONFIRM's
            }
        }
        const auto events = Recorder::Get().Of(ctx);
        if (row.event < 0) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].event, row.event);
            EXPECT_EQ(events[0].error, row.error);
        }
        if (row.input == Ack || row.input == AckFuture) {
            sig::SignalingMutexGuard guard;
            const sig::ConnectionInfo* c = sig::FindConnectionLocked(id);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->rttSamples[0], row.input == Ack ? 2000 : -1)
                << "a future timestamp records nothing";
        }
        sig::SignalingMutexGuard guard;
        // Removing the connection at the end of each row keeps the table to one test connection at
        // a time.
        sig::RemoveConnectionLocked(id);
    }
}

TEST_F(SignalingTest, PayloadAddressesFollowTheProtocol) {
    const s32 ctx = Context("alice");
    const u32 peer_addr = Addr("10.0.0.2");
    const u16 peer_port = Port(5000);
    const u32 translated = Addr("203.0.113.5");
    s32 id = 0;
    {
        sig::SignalingMutexGuard guard;
        id = sig::AllocateConnectionIdLocked();
        sig::ConnectionInfo& c = sig::g_connections[id];
        c.id = id;
        c.ctxId = ctx;
        const OrbisNpId peer = NpId("carol");
        c.peerNpId = peer;
        std::memcpy(&c.peerOnlineId, &peer, sizeof(c.peerOnlineId));
        c.peerAddr = peer_addr;
        c.peerPort = peer_port;
        // Starts in the offer state, where an ANSWER is accepted (StateTable's 5 to 7 row).
        c.handshakeState = sig::kStateSendingOffer;
        c.status = 1;
        c.localActivated = true;
    }
    // An ANSWER carrying an external address moves the address and keeps the port.
    sig::HandleHandshakePacket(peer_addr, peer_port,
                               Handshake(sig::kAnswer, "carol", "alice", 9, translated));
    {
        sig::SignalingMutexGuard guard;
        EXPECT_EQ(sig::FindConnectionLocked(id)->peerAddr, translated);
        EXPECT_EQ(sig::FindConnectionLocked(id)->peerPort, peer_port);
    }
    // The peer still speaks from the source it was first seen at.
    sig::HandleHandshakePacket(peer_addr, peer_port,
                               Handshake(sig::kConfirm, "carol", "alice", 9, 0, 5));
    EXPECT_FALSE(SentOf(sig::kTypeHandshake, sig::kAck).empty());
    sig::SignalingMutexGuard guard;
    sig::RemoveConnectionLocked(id);
}

// ---- Datagrams from strangers --------------------------------------------------------------

TEST_F(SignalingTest, StrangersCannotSteerConnections) {
    const s32 a = Context("alice");
    const s32 b = Context("bob");
    const s32 ab = Activate(a, "bob");
    Pump();
    ASSERT_EQ(StateOf(ab), sig::kStateEstablished);
    // The stranger uses a different port from the peers, so the checks below can tell any reply to
    // it apart.
    const u32 stranger = Addr("127.0.0.1");
    const u16 stranger_port = Port(40000);
    const u32 third = Addr("198.51.100.7");
    auto& net = FakeNet::Get();
    net.ClearSent();
    Recorder::Get().Clear();

    // A close claiming to be bob, from another port.
    const auto close = Control(sig::kClose, "bob", "alice", 1, 0, 0);
    net.Inject(true, stranger, stranger_port, &close, sizeof(close));
    // An OFFER claiming to be bob and naming a third host.
    const auto offer = Handshake(sig::kOffer, "bob", "alice", 1, third);
    net.Inject(false, stranger, stranger_port, &offer, sizeof(offer));
    // An echo request from the stranger.
    sig::SignalingEcho echo{};
    std::memcpy(echo.magic, sig::kMagic, 4);
    echo.type = sig::kTypeEchoRequest;
    net.Inject(false, stranger, stranger_port, &echo, sizeof(echo));
    // A STUN echo from the stranger, with the server elsewhere.
    st::SetMmServerEndpoint(Addr("127.0.0.2"), Port(31314));
    // Six bytes of a STUN echo: the first four are the address (0x09090909 below) and the last two
    // the port.
    const u8 stun[6] = {9, 9, 9, 9, 1, 2};
    net.Inject(false, stranger, stranger_port, stun, sizeof(stun));
    Pump();
    EXPECT_EQ(StateOf(ab), sig::kStateEstablished);
    EXPECT_TRUE(Recorder::Get().Events().empty());
    for (const Datagram& d : net.Sent()) {
        EXPECT_FALSE(d.addr == third) << "nothing goes to the third host";
        EXPECT_FALSE(d.port == stranger_port) << "nothing answers the stranger";
    }
    u8 address[8] = {};
    // Info code 4 returns the peer address at offset 0; it must still be the host's, not the third
    // host.
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, ab, 4, address), 0);
    u32 addr = 0;
    std::memcpy(&addr, address, 4);
    EXPECT_EQ(addr, kHostAddr);
    {
        sig::SignalingMutexGuard guard;
        EXPECT_EQ(sig::FindContextLocked(a)->stunExternalAddr.load(), 0u);
    }
    // The same STUN echo from the server counts.
    net.Inject(false, Addr("127.0.0.2"), Port(31314), stun, sizeof(stun));
    Pump();
    {
        sig::SignalingMutexGuard guard;
        EXPECT_EQ(sig::FindContextLocked(a)->stunExternalAddr.load(), 0x09090909u);
    }
    // The real peer's close still works.
    const s32 ba = ConnOf(b, "alice");
    EXPECT_EQ(sig::sceNpSignalingTerminateConnection(b, ba), 0);
    Pump();
    EXPECT_EQ(Recorder::Get().Count(a, sig::kEventDead), 1);
}

TEST_F(SignalingTest, ActivationFloodIsCapped) {
    Context("alice");
    auto& net = FakeNet::Get();
    // 200 different senders, each on its own port, send an activation request twice; the repeat
    // from the same sender must not add a connection.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "flood" + std::to_string(i);
        const auto req = Control(sig::kActivationRequest, name.c_str(), "alice", i + 1);
        net.Inject(true, Addr("127.0.0.1"), Port(static_cast<u16>(41000 + i)), &req, sizeof(req));
        // The same sender again: no second connection.
        net.Inject(true, Addr("127.0.0.1"), Port(static_cast<u16>(41000 + i)), &req, sizeof(req));
    }
    Pump();
    sig::OrbisNpSignalingConnectionStatistics stats{};
    EXPECT_EQ(sig::sceNpSignalingGetConnectionStatistics(&stats), 0);
    // Only kMaxPendingAnswerers answerer connections are kept; the rest of the flood is dropped.
    EXPECT_EQ(stats.total, static_cast<u32>(sig::kMaxPendingAnswerers));
    // Once they time out, new requests are taken again.
    AdvanceTo(g_now + 31'000'000);
    EXPECT_EQ(sig::sceNpSignalingGetConnectionStatistics(&stats), 0);
    EXPECT_EQ(stats.total, 0u);
    // A new request after the flood is taken again, giving one connection.
    const auto req = Control(sig::kActivationRequest, "late", "alice", 1);
    net.Inject(true, Addr("127.0.0.1"), Port(42000), &req, sizeof(req));
    Pump();
    EXPECT_EQ(sig::sceNpSignalingGetConnectionStatistics(&stats), 0);
    EXPECT_EQ(stats.total, 1u);
}

// ---- Contexts, callbacks and exports ---------------------------------------------------------

TEST_F(SignalingTest, DeleteContextRaisesDeadForLiveConnections) {
    const s32 a = Context("alice");
    Context("bob");
    const s32 ab = Activate(a, "bob");
    Pump();
    Recorder::Get().Clear();
    // Deleting a context raises DEAD with the peer-closed code for each live connection it owns;
    // the event is delivered on dispatch.
    EXPECT_EQ(sig::sceNpSignalingDeleteContext(a), 0);
    sig::Testing::DispatchPending();
    EXPECT_EQ(Recorder::Get().Of(a), (std::vector<Event>{{static_cast<u32>(a), static_cast<u32>(ab),
                                                          sig::kEventDead, sig::kErrPeerClosed}}));
    // Deleting an id that names no context still returns 0.
    EXPECT_EQ(sig::sceNpSignalingDeleteContext(7), 0);
}

// Holds the return of sceNpSignalingTerminate called from inside a callback; it starts at 1 so a
// callback that never ran cannot match the expected error code.
std::atomic<s32> g_terminate_from_callback{1};
// Event handler that tries to terminate the library from inside the callback.
void TerminatingHandler(u32, u32, s32, s32, void*) {
    g_terminate_from_callback = sig::sceNpSignalingTerminate();
}

TEST_F(SignalingTest, TerminateFromACallbackIsRefused) {
    const OrbisNpId alice = NpId("alice");
    s32 a = 0;
    ASSERT_EQ(sig::sceNpSignalingCreateContext(&alice, &TerminatingHandler, nullptr, &a), 0);
    Context("bob");
    Activate(a, "bob");
    Pump();
    // Terminate from within a callback is refused with the invalid-argument code.
    EXPECT_EQ(g_terminate_from_callback.load(), sig::kErrInvalidArgument);
    s32 value = -1;
    // The library and the context are still in place after the refused terminate.
    EXPECT_EQ(sig::sceNpSignalingGetContextOption(a, 1, &value), 0);
}

TEST_F(SignalingTest, TerminateDiscardsQueuedCallbacks) {
    const s32 a = Context("alice");
    Context("bob");
    Activate(a, "bob");
    // Receive passes and activation processing only, with no callback dispatch, so the events
    // raised stay queued.
    for (int i = 0; i < 5; ++i) {
        while (sig::ReceivePass()) {
        }
        sig::ProcessPendingActivations();
    }
    ASSERT_TRUE(Recorder::Get().Events().empty());
    // Terminating drops the queued callbacks: a dispatch afterwards delivers nothing.
    EXPECT_EQ(sig::sceNpSignalingTerminate(), 0);
    sig::Testing::DispatchPending();
    EXPECT_TRUE(Recorder::Get().Events().empty());
    // Reinitialised so TearDown's terminate has a library to shut down.
    ASSERT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), 0);
}

TEST_F(SignalingTest, ExportChecks) {
    const s32 a = Context("alice");
    const OrbisNpId alice = NpId("alice");
    const OrbisNpId bob = NpId("bob");
    OrbisNpId bad = NpId("x!");
    s32 out = 0;
    s32 value = 0;
    // A second initialisation is refused; the runtime arguments recorded from SetUp's call with
    // zeros are 131072 for the pool, 700 for priority and 16384 for the stack.
    EXPECT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), sig::kErrAlreadyInitialized);
    const auto args = sig::Testing::LastRuntimeArgs();
    EXPECT_EQ(args.pool, 131072u);
    EXPECT_EQ(args.priority, 700);
    EXPECT_EQ(args.stack, 16384u);
    struct Row {
        const char* what;
        s32 got;
        s32 want;
    };
    sig::OrbisNpSignalingNetInfo info{};
    // Size 23 is rejected by GetLocalNetInfo; 24 is accepted further down.
    info.size = 23;
    // Account and platform pairs: with the second field 0, as in no_platform, activation is
    // rejected.
    const sig::OrbisNpSignalingAccountPlatformPair pair{5, 1, 0};
    const sig::OrbisNpSignalingAccountPlatformPair no_platform{5, 0, 0};
    // Every call is made while the array is built, in order, before the loop compares them, so
    // each row runs against the state left by the rows before it.
    const Row rows[] = {
        {"create null id", sig::sceNpSignalingCreateContext(nullptr, nullptr, nullptr, &out),
         sig::kErrInvalidArgument},
        {"create bad id", sig::sceNpSignalingCreateContext(&bad, nullptr, nullptr, &out),
         sig::kErrInvalidArgument},
        {"create A user -1", sig::sceNpSignalingCreateContextA(-1, nullptr, nullptr, &out),
         sig::kErrInvalidArgument},
        {"activate own id", sig::sceNpSignalingActivateConnection(a, &alice, &out),
         sig::kErrOwnNpId},
        {"activate null", sig::sceNpSignalingActivateConnection(a, nullptr, &out),
         sig::kErrInvalidArgument},
        {"activate bad ctx", sig::sceNpSignalingActivateConnection(99, &bob, &out),
         sig::kErrContextNotFound},
        {"activate A no platform", sig::sceNpSignalingActivateConnectionA(a, &no_platform, &out),
         sig::kErrInvalidArgument},
        {"deactivate unknown", sig::sceNpSignalingDeactivateConnection(a, 0x7fff0),
         sig::kErrConnectionNotFound},
        {"terminate bad ctx", sig::sceNpSignalingTerminateConnection(42, 1),
         sig::kErrContextNotFound},
        {"status null", sig::sceNpSignalingGetConnectionStatus(a, 1, nullptr, nullptr, nullptr),
         sig::kErrInvalidArgument},
        {"info null", sig::sceNpSignalingGetConnectionInfo(a, 1, 1, nullptr),
         sig::kErrInvalidArgument},
        {"from npid none", sig::sceNpSignalingGetConnectionFromNpId(a, &bob, &out),
         sig::kErrConnectionNotFound},
        {"from npid null", sig::sceNpSignalingGetConnectionFromNpId(a, &bob, nullptr),
         sig::kErrInvalidArgument},
        {"from npid bad id", sig::sceNpSignalingGetConnectionFromNpId(a, &bad, &out),
         sig::kErrInvalidArgument},
        {"from npid bad ctx", sig::sceNpSignalingGetConnectionFromNpId(99, &bob, &out),
         sig::kErrContextNotFound},
        {"from address none", sig::sceNpSignalingGetConnectionFromPeerAddress(a, 1, 2, &out),
         sig::kErrConnectionNotFound},
        {"from address A null before ctx",
         sig::sceNpSignalingGetConnectionFromPeerAddressA(99, nullptr, &out),
         sig::kErrInvalidArgument},
        {"from address A bad ctx",
         sig::sceNpSignalingGetConnectionFromPeerAddressA(99, &pair, &out),
         sig::kErrContextNotFound},
        {"from address A on npid ctx",
         sig::sceNpSignalingGetConnectionFromPeerAddressA(a, &pair, &out),
         sig::kErrInvalidArgument},
        {"option 2", sig::sceNpSignalingSetContextOption(a, 2, 0), sig::kErrInvalidArgument},
        {"option value 3", sig::sceNpSignalingSetContextOption(a, 1, 3), sig::kErrInvalidArgument},
        {"get option 2", sig::sceNpSignalingGetContextOption(a, 2, &value),
         sig::kErrInvalidArgument},
        {"local net info size", sig::sceNpSignalingGetLocalNetInfo(a, &info),
         sig::kErrInvalidArgument},
        {"peer net info null before ctx", sig::sceNpSignalingGetPeerNetInfo(99, &bob, nullptr),
         sig::kErrInvalidArgument},
        {"peer net info bad id", sig::sceNpSignalingGetPeerNetInfo(a, &bad, &out),
         sig::kErrInvalidArgument},
        {"peer net info bad ctx", sig::sceNpSignalingGetPeerNetInfo(99, &bob, &out),
         sig::kErrContextNotFound},
        {"peer net info A on npid ctx", sig::sceNpSignalingGetPeerNetInfoA(a, &pair, &out),
         sig::kErrInvalidArgument},
        {"peer net info A null before ctx", sig::sceNpSignalingGetPeerNetInfoA(99, &pair, nullptr),
         sig::kErrInvalidArgument},
        {"peer net info A bad ctx", sig::sceNpSignalingGetPeerNetInfoA(99, &pair, &out),
         sig::kErrContextNotFound},
        {"cancel unknown", sig::sceNpSignalingCancelPeerNetInfo(a, 0x21000099),
         sig::kErrRequestNotFound},
        {"memory info null", sig::sceNpSignalingGetMemoryInfo(nullptr), sig::kErrInvalidArgument},
        {"statistics null", sig::sceNpSignalingGetConnectionStatistics(nullptr),
         sig::kErrInvalidArgument},
    };
    // Compared as u32 so negative error codes print in hex-like form and signedness cannot hide a
    // mismatch.
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<u32>(row.got), static_cast<u32>(row.want)) << row.what;
    }

    // Activating the own id spends nothing: 100 more activations still pass the budget.
    Libraries::Kernel::SetCompiledSdkVersion(0x1700000);
    const s32 gated = Context("dave");
    // Activating one's own id fails with the own-id code and spends no budget: all 100 activations
    // after it still pass and only the 101st is refused.
    for (int i = 0; i < 3; ++i) {
        const OrbisNpId dave = NpId("dave");
        EXPECT_EQ(sig::sceNpSignalingActivateConnection(gated, &dave, &out), sig::kErrOwnNpId);
    }
    for (int i = 0; i < 100; ++i) {
        const std::string name = "peer" + std::to_string(i);
        const OrbisNpId peer = NpId(name.c_str());
        ASSERT_EQ(sig::sceNpSignalingActivateConnection(gated, &peer, &out), 0) << i;
    }
    const OrbisNpId extra = NpId("peer-extra");
    EXPECT_EQ(sig::sceNpSignalingActivateConnection(gated, &extra, &out), sig::kErrBudgetExhausted);

    // Options, memory, net info and peer net-info requests.
    EXPECT_EQ(sig::sceNpSignalingGetContextOption(a, 1, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(sig::sceNpSignalingSetContextOption(a, 1, 0), 0);
    EXPECT_EQ(sig::sceNpSignalingGetContextOption(a, 1, &value), 0);
    EXPECT_EQ(value, 0);
    sig::OrbisNpSignalingMemoryInfo memory{};
    EXPECT_EQ(sig::sceNpSignalingGetMemoryInfo(&memory), 0);
    // The reported maximum memory usage equals the pool size recorded at initialisation.
    EXPECT_EQ(memory.maxMemUsage, 131072u);
    info.size = 24;
    EXPECT_EQ(sig::sceNpSignalingGetLocalNetInfo(a, &info), 0);
    EXPECT_NE(info.mappedAddr, 0u);
    s32 r1 = 0;
    s32 r2 = 0;
    EXPECT_EQ(sig::sceNpSignalingGetPeerNetInfo(a, &bob, &r1), 0);
    EXPECT_EQ(sig::sceNpSignalingGetPeerNetInfo(a, &bob, &r2), 0);
    // Peer net-info request ids are consecutive and have 0x21 as their top byte.
    EXPECT_EQ(static_cast<u32>(r2), static_cast<u32>(r1) + 1);
    EXPECT_EQ(static_cast<u32>(r1) & 0xFF000000u, 0x21000000u);
    // A result is found only in the context that made the request, and only once: the second fetch
    // of r1 gives result-not-found.
    EXPECT_EQ(sig::sceNpSignalingGetPeerNetInfoResult(gated, r1, &info), sig::kErrResultNotFound);
    EXPECT_EQ(sig::sceNpSignalingGetPeerNetInfoResult(a, r1, &info), 0);
    EXPECT_EQ(info.localAddr, 0u);
    EXPECT_EQ(sig::sceNpSignalingGetPeerNetInfoResult(a, r1, &info), sig::kErrResultNotFound);
    EXPECT_EQ(sig::sceNpSignalingCancelPeerNetInfo(a, r2), 0);

    // The account form makes a pending connection that sends nothing.
    s32 acc = 0;
    FakeNet::Get().ClearSent();
    // Activation by account and platform pair makes a connection that sends nothing and stays at
    // status 1.
    EXPECT_EQ(sig::sceNpSignalingActivateConnectionA(a, &pair, &acc), 0);
    Pump();
    EXPECT_TRUE(FakeNet::Get().Sent().empty());
    s32 status = 0;
    EXPECT_EQ(sig::sceNpSignalingGetConnectionStatus(a, acc, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 1);
    u8 peer_id[36] = {};
    // Code 3 returns the peer id even while pending; code 1 is unavailable, 8 is invalid, and 7 is
    // invalid in the plain call while the A form reports it unavailable.
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, acc, 3, peer_id), 0);
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, acc, 1, peer_id), sig::kErrInfoUnavailable);
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, acc, 8, peer_id), sig::kErrInvalidArgument);
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfoA(a, acc, 7, peer_id), sig::kErrInfoUnavailable);
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, acc, 7, peer_id), sig::kErrInvalidArgument);

    // Not initialised.
    EXPECT_EQ(sig::sceNpSignalingTerminate(), 0);
    EXPECT_EQ(sig::sceNpSignalingTerminate(), sig::kErrNotInitialized);
    EXPECT_EQ(sig::sceNpSignalingCreateContext(&alice, nullptr, nullptr, &out),
              sig::kErrNotInitialized);
    EXPECT_EQ(sig::sceNpSignalingGetMemoryInfo(&memory), sig::kErrNotInitialized);
    // Reinitialised so TearDown has a library to terminate.
    ASSERT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), 0);
}

TEST_F(SignalingTest, InfoCodes) {
    const s32 a = Context("alice");
    Context("bob");
    const s32 live = Activate(a, "bob");
    Pump();
    const s32 pending = Activate(a, "nobody");
    {
        sig::SignalingMutexGuard guard;
        sig::ConnectionInfo* c = sig::FindConnectionLocked(live);
        // Round-trip samples in microseconds: 0 counts as a lost probe and -1 as an empty slot, so
        // 100 and 300 average 200 and one loss in three gives 33 percent.
        const s32 samples[6] = {100, 0, 300, -1, -1, -1};
        std::memcpy(c->rttSamples, samples, sizeof(samples));
    }
    struct Row {
        s32 conn;
        s32 code;
        s32 result;
        u32 first;  // the u32 at offset 0
        u16 second; // the u16 at offset 4
    };
    // Expected results per info code: 1 round trip, 4 peer address and port, 6 loss percent, 2 and
    // 5 zero here, 7 and 0 invalid; a pending connection reports each as unavailable and an
    // unknown id as not found.
    const Row rows[] = {
        {live, 1, 0, 200, 0},
        {live, 2, 0, 0, 0},
        {live, 4, 0, kHostAddr, kHostPort},
        {live, 5, 0, 0, 0},
        {live, 6, 0, 33, 0},
        {live, 7, sig::kErrInvalidArgument, 0, 0},
        {live, 0, sig::kErrInvalidArgument, 0, 0},
        {pending, 1, sig::kErrInfoUnavailable, 0, 0},
        {pending, 2, sig::kErrInfoUnavailable, 0, 0},
        {pending, 4, sig::kErrInfoUnavailable, 0, 0},
        {pending, 5, sig::kErrInfoUnavailable, 0, 0},
        {pending, 6, sig::kErrInfoUnavailable, 0, 0},
        {0x7ffff, 1, sig::kErrConnectionNotFound, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "conn " << row.conn << " code " << row.code);
        // Zeroed first, so rows that fail must leave the buffer untouched to match the zero
        // values.
        u8 info[36] = {};
        EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, row.conn, row.code, info), row.result);
        u32 first = 0;
        u16 second = 0;
        std::memcpy(&first, info, 4);
        std::memcpy(&second, info + 4, 2);
        EXPECT_EQ(first, row.first);
        EXPECT_EQ(second, row.second);
    }
    u8 info[36] = {};
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, pending, 3, info), 0);
    // Code 3 writes the peer's name as a null-terminated string at offset 0.
    EXPECT_STREQ(reinterpret_cast<const char*>(info), "nobody");
    // An unknown context is reported even when the connection id is valid in another context.
    EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(99, live, 1, info), sig::kErrContextNotFound);
}

TEST_F(SignalingTest, StunPings) {
    // STUN pings are told apart from other datagrams by their size alone.
    auto stun_pings = [] {
        std::vector<Datagram> out;
        for (const Datagram& d : FakeNet::Get().Sent()) {
            if (d.bytes.size() == sig::kStunPingSize) {
                out.push_back(d);
            }
        }
        return out;
    };
    // Matchmaking off: nothing; on without a server endpoint: nothing either.
    const s32 first = Context("alice");
    st::SetMatching2Enabled(true);
    const s32 second = Context("alice");
    sig::PingPass();
    EXPECT_TRUE(stun_pings().empty());
    // With the endpoint: one ping on creation, then one per context and pass until the
    // server has answered each.
    const u32 server = Addr("127.0.0.9");
    const u16 port = Port(31314);
    // With a server endpoint, creating a context sends one ping right away.
    st::SetMmServerEndpoint(server, port);
    const s32 c = Context("carol");
    auto pings = stun_pings();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].addr, server);
    EXPECT_EQ(pings[0].port, port);
    // The ping carries 1 in byte 0, the owner's name as a string from byte 1, and the host address
    // at bytes 17 to 20.
    EXPECT_EQ(pings[0].bytes[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pings[0].bytes[1])), "carol");
    u32 advertised = 0;
    std::memcpy(&advertised, &pings[0].bytes[17], 4);
    EXPECT_EQ(advertised, kHostAddr);
    // While any context lacks an answer PingPass returns 500 and pings each of the three contexts:
    // 1 + 3 = 4.
    EXPECT_EQ(sig::PingPass(), 500u);
    EXPECT_EQ(stun_pings().size(), 4u);
    // An echo names no context: it is credited to the first one.
    const u8 echo[6] = {10, 1, 2, 3, 0x30, 0x39};
    FakeNet::Get().Inject(false, server, port, echo, sizeof(echo));
    Pump();
    {
        sig::SignalingMutexGuard guard;
        // The echo names no context and is credited to the first one; the carol context stays at
        // 0. The process-wide external IP is set too, which is why SetUp clears it.
        EXPECT_EQ(sig::FindContextLocked(first)->stunExternalAddr.load(), Addr("10.1.2.3"));
        EXPECT_EQ(sig::FindContextLocked(first)->stunExternalPort.load(), Port(12345));
        EXPECT_EQ(sig::FindContextLocked(c)->stunExternalAddr.load(), 0u);
    }
    EXPECT_EQ(Common::Singleton<NetUtil::NetUtilInternal>::Instance()->GetExternalIp(),
              Addr("10.1.2.3"));
    EXPECT_EQ(sig::sceNpSignalingDeleteContext(second), 0);
    EXPECT_EQ(sig::sceNpSignalingDeleteContext(c), 0);
    // With second and carol deleted only the first, answered, context is left, and PingPass
    // returns 5000.
    EXPECT_EQ(sig::PingPass(), 5000u) << "every context has its answer";
    st::SetMatching2Enabled(false);
}

// ---- Helpers as tables ----------------------------------------------------------------------

TEST_F(SignalingTest, ContextAllocator) {
    std::vector<s32> ids;
    // Eight contexts fill the table; the ninth creation fails with the out-of-contexts code.
    for (int i = 0; i < 8; ++i) {
        ids.push_back(Context("alice"));
    }
    const OrbisNpId alice = NpId("alice");
    s32 out = 0;
    EXPECT_EQ(sig::sceNpSignalingCreateContext(&alice, nullptr, nullptr, &out),
              sig::kErrOutOfContexts);
    const s32 last = ids.back();
    EXPECT_EQ(sig::sceNpSignalingDeleteContext(ids[2]), 0);
    // The freed id is found after the search wraps past the taken ones.
    EXPECT_EQ(Context("alice"), ids[2]);
    sig::SignalingMutexGuard guard;
    EXPECT_EQ(sig::g_last_assigned_context_id, ids[2]);
    (void)last;
}

TEST_F(SignalingTest, ConnectionAllocator) {
    sig::SignalingMutexGuard guard;
    // Ids 1 and 2 are marked taken; with seed 1 the allocator skips them, returns 3 and leaves the
    // seed one past it.
    sig::g_connections[1].id = 1;
    sig::g_connections[2].id = 2;
    sig::g_connection_id_seed = 1;
    EXPECT_EQ(sig::AllocateConnectionIdLocked(), 3);
    EXPECT_EQ(sig::g_connection_id_seed, 4);
    // A free 32767 is returned and the seed wraps to 1.
    sig::g_connection_id_seed = 32767;
    EXPECT_EQ(sig::AllocateConnectionIdLocked(), 32767);
    EXPECT_EQ(sig::g_connection_id_seed, 1);
    sig::g_connections[32767].id = 32767;
    sig::g_connection_id_seed = 32767;
    // With 32767 taken the search wraps to 1, skips 1 and 2 and returns 3; 0 is never handed out.
    EXPECT_EQ(sig::AllocateConnectionIdLocked(), 3) << "wraps to 1, never 0";
    // The hand-made entries are cleared before TearDown terminates the library.
    sig::g_connections.clear();
}

TEST_F(SignalingTest, ActivationBudget) {
    struct Case {
        u32 sdk;
        int burst; // activations that pass at once
    };
    // Each case starts with 600'000'000 of credit at the current time and tries 150 activations in
    // an instant: below 0x1700000 all 150 pass, from it on 100.
    for (const Case& c : {Case{0x16FFFFF, 150}, Case{0x1700000, 100}}) {
        sig::NpSignalingContext ctx;
        ctx.compiledSdkVersion = c.sdk;
        ctx.activationCredit = 600'000'000;
        ctx.activationCreditTime = g_now;
        int passed = 0;
        for (int i = 0; i < 150; ++i) {
            passed += sig::ConsumeActivationBudgetGatedLocked(ctx) ? 1 : 0;
        }
        EXPECT_EQ(passed, c.burst) << std::hex << c.sdk;
        if (c.sdk >= 0x1700000) {
            // On the newer SDK, 5'999'999 microseconds after the burst nothing passes; after
            // 6'000'000 more exactly one passes, and the next is refused.
            g_now += 5'999'999;
            EXPECT_FALSE(sig::ConsumeActivationBudgetGatedLocked(ctx));
            g_now += 6'000'000;
            EXPECT_TRUE(sig::ConsumeActivationBudgetGatedLocked(ctx));
            EXPECT_FALSE(sig::ConsumeActivationBudgetGatedLocked(ctx));
        }
    }
}

TEST(SignalingHelpers, ParseIpv4Nbo) {
    struct Case {
        const char* text;
        u32 want;
    };
    // Any malformed text gives 0: too few or too many parts, an empty part, a value above 255, a
    // letter, empty input or a leading space.
    const Case cases[] = {
        {"10.0.0.1", Addr("10.0.0.1")},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"0.0.0.0", 0},
        {"1.2.3", 0},
        {"1.2.3.", 0},
        {"1..2.3", 0},
        {"1.2.3.256", 0},
        {"1.2.3.4.5", 0},
        {"1.2.a.4", 0},
        {"", 0},
        {" 1.2.3.4", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sig::ParseIpv4Nbo(c.text), c.want) << c.text;
    }
    // The result is in network order: the first byte in memory is the first number of the text.
    const u32 v = sig::ParseIpv4Nbo("10.0.0.1");
    const u8* bytes = reinterpret_cast<const u8*>(&v);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 1);
}

TEST(SignalingHelpers, RoundTripAndLoss) {
    struct Case {
        std::vector<s32> samples;
        u32 rtt;
        u32 loss;
    };
    // Samples go round a six-slot ring. Seven samples 5 to 17 overwrite slot 0 with 17, leaving
    // 17, 7, 9, 11, 13, 15, whose sum 72 over 6 gives 12; two zeros are two losses in two, 100
    // percent.
    const Case cases[] = {
        {{}, 0, 0},
        {{100, 0, 300}, 200, 33},
        {{0, 0}, 0, 100},
        {{5, 7, 9, 11, 13, 15, 17}, 12, 0}, // the seventh overwrites the first
    };
    for (const Case& c : cases) {
        sig::ConnectionInfo conn;
        // Fills the ring the way the library records probes, wrapping rttNext at 6.
        for (s32 s : c.samples) {
            const u32 i = conn.rttNext % 6;
            conn.rttSamples[i] = s;
            conn.rttNext = i + 1;
        }
        EXPECT_EQ(sig::AverageProbeRtt(conn), c.rtt);
        EXPECT_EQ(sig::ProbeLossPercent(conn), c.loss);
    }
}

TEST(SignalingHelpers, EventNamesAndStatus) {
    // Codes without a name, such as 4 and 13, map to "UNKNOWN".
    const std::pair<u32, const char*> names[] = {{0, "DEAD"},
                                                 {1, "ESTABLISHED"},
                                                 {2, "NETINFO_ERROR"},
                                                 {3, "NETINFO_RESULT"},
                                                 {10, "PEER_ACTIVATED"},
                                                 {11, "PEER_DEACTIVATED"},
                                                 {12, "MUTUAL_ACTIVATED"},
                                                 {4, "UNKNOWN"},
                                                 {13, "UNKNOWN"}};
    for (const auto& [code, name] : names) {
        EXPECT_STREQ(sig::SignalingEventName(code), name);
    }
    // Status 2 maps to state 10, 1 to 1, and anything else to 0.
    EXPECT_EQ(sig::ConnectionStateFromStatus(2), 10);
    EXPECT_EQ(sig::ConnectionStateFromStatus(1), 1);
    EXPECT_EQ(sig::ConnectionStateFromStatus(7), 0);
}

TEST(SignalingRegistration, RowsWithTheGeneratorsNids) {
    std::vector<std::string> names;
// Collects the export names in the order the .inc file lists them.
#define NP_SIGNALING_EXPORT(name, nid) names.push_back(#name);
#include "core/libraries/np/np_signaling_exports.inc"
#undef NP_SIGNALING_EXPORT
    ASSERT_EQ(names.size(), 24u);
    // The expected nids come from the generator's hashing of the names, not from the library.
    const auto nids = nptest::GeneratorNids(names);
    ASSERT_EQ(nids.size(), 24u);
    Core::Loader::SymbolsResolver sym;
    sig::RegisterLib(&sym);
    // Registrations come back in the same order as the .inc list, so row i is checked against name
    // i.
    const auto rows = nptest::Registrations(sym);
    ASSERT_EQ(rows.size(), 24u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].nid, nids.at(names[i])) << names[i];
        EXPECT_EQ(rows[i].library, "libSceNpSignaling");
        EXPECT_EQ(rows[i].module, "libSceNpSignaling");
    }
}

// The service table's ten offline rows of this library give way to it, with VT_ONLINE=1 and
// without: the library answers offline itself, so the ids it hands out stay with it.
TEST(SignalingRegistration, OfflineRowsGiveWayOnlineAndOffline) {
    // Maps nid to export name; static so the capture-free lambda below can reach it.
    static std::map<std::string, std::string> names;
#define NP_SIGNALING_EXPORT(name, nid) names[nid] = #name;
#include "core/libraries/np/np_signaling_exports.inc"
#undef NP_SIGNALING_EXPORT
    sig::RegisterLib(&Core::Loader::g_symbols);
    Kv8Services::SetSymbolMapper([](const char* canonical) -> const char* {
        // Keeps the first 11 characters of the canonical name, which drops the "#a#b" suffix added
        // when resolving below.
        auto it = names.find(std::string(canonical).substr(0, 11));
        return it != names.end() ? it->second.c_str() : nullptr;
    });
    const char* rows[] = {"sceNpSignalingDeleteContext",       "sceNpSignalingDeactivateConnection",
                          "sceNpSignalingInitialize",          "sceNpSignalingTerminate",
                          "sceNpSignalingTerminateConnection", "sceNpSignalingActivateConnection",
                          "sceNpSignalingGetConnectionStatus", "sceNpSignalingCreateContext",
                          "sceNpSignalingGetConnectionInfo",   "sceNpSignalingGetPeerNetInfo"};
    // Both settings of VT_ONLINE are checked; ResetForTests makes the services pick up each one.
    for (const char* online : {"0", "1"}) {
        setenv("VT_ONLINE", online, 1);
        Kv8Services::ResetForTests();
        for (const char* row : rows) {
            std::string nid;
            // Finds the nid registered for the export name; the last match wins.
            for (const auto& [n, name] : names) {
                nid = name == row ? n : nid;
            }
            ASSERT_FALSE(nid.empty()) << row;
            const auto* symbol = Core::Loader::g_symbols.FindByNid(nid);
            ASSERT_NE(symbol, nullptr) << row;
            void* resolved = runtime_services_resolve((nid + "#a#b").c_str());
            ASSERT_NE(resolved, nullptr) << row;
            // Resolving through the service table must give the address the library itself
            // registered, whether online or not.
            EXPECT_EQ(resolved, reinterpret_cast<void*>(symbol->address))
                << row << " online=" << online;
        }
    }
    // The environment and the mapper are restored so later tests see the default service table.
    unsetenv("VT_ONLINE");
    Kv8Services::ResetForTests();
    Kv8Services::SetSymbolMapper(nullptr);
}

} // namespace
