// The signaling library on its own threads and callout timers: initialize/terminate
// cycles that leave nothing behind, two sides on live threads with game threads calling
// in, and datagrams of a stranger (a raw Python UDP sender) through the real P2P
// transport.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/p2p_sockets.h"
#include "tests/gpu/quillon/core/libraries/np/np_signaling_test_util.h"
#include "tests/support/loopback_port.h"

namespace {

using namespace sigtest;
namespace st = Libraries::Np::NpSignaling::Stubs;

// Counts this process's threads as the entries of /proc/self/task, skipping names that start with
// '.'; it returns 0 if the directory cannot be opened.
int TaskCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return n;
}

// Polls every 2 ms and checks the condition before the deadline, so a condition that becomes true
// late still returns true; the default limit is 10 seconds.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The EXPECT records a failed creation, and the caller still gets ctx, which stays -1 unless the
// call wrote it.
s32 Context(const char* owner,
            Libraries::Np::NpSignaling::OrbisNpSignalingHandler handler = &Recorder::Handler) {
    const OrbisNpId id = NpId(owner);
    s32 ctx = -1;
    EXPECT_EQ(sig::sceNpSignalingCreateContext(&id, handler, nullptr, &ctx), 0);
    return ctx;
}

// Same pattern as Context: a failure is recorded, and conn stays -1 unless written.
s32 Activate(s32 ctx, const char* peer) {
    const OrbisNpId id = NpId(peer);
    s32 conn = -1;
    EXPECT_EQ(sig::sceNpSignalingActivateConnection(ctx, &id, &conn), 0);
    return conn;
}

TEST(SignalingThreads, InitTerminateCyclesLeaveNothing) {
    InstallFakeNet();
    FakeNet::Get().Reset();
    // One warm-up round: the socket probe may start the transport's own thread for good.
    ASSERT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), 0);
    ASSERT_EQ(sig::sceNpSignalingTerminate(), 0);
    // The baseline is taken after the warm-up round, so a transport thread that stays alive is not
    // counted as a leak.
    const int before = TaskCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), 0);
        // Each cycle expects three library threads and the signaling heap to exist after
        // initialize, and both to be gone after terminate.
        EXPECT_EQ(sig::Testing::RunningThreads(), 3);
        EXPECT_TRUE(sig::Helpers::SignalingHeapPresent());
        const s32 a = Context("alice");
        // After Reset, "nobody" has no endpoint, so terminate must tear down a connection that
        // cannot progress.
        Activate(a, "nobody");
        ASSERT_EQ(sig::sceNpSignalingTerminate(), 0);
        EXPECT_EQ(sig::Testing::RunningThreads(), 0);
        EXPECT_FALSE(sig::Helpers::SignalingHeapPresent());
    }
    // A joined thread may stay listed for a moment while the kernel releases it.
    EXPECT_TRUE(WaitUntil([&] { return TaskCount() <= before; }, std::chrono::seconds(2)))
        << TaskCount() << " tasks, " << before << " before";
    // Clears the hooks and the resolver, so later tests do not keep reaching this FakeNet.
    st::SetTransportHooks({});
    st::SetPeerResolver(nullptr);
}

// 1 means the handler has not run its inner activation yet, which lets the test wait for a result
// of 0 or an error.
std::atomic<s32> g_inner_activation{1};
std::atomic<bool> g_inner_on_caller{false};
// Calls an export from inside the callback when a peer-activated event arrives, and stores its
// result for the test to check.
void ActivatingHandler(u32 ctx, u32 conn, s32 event, s32 error, void* arg) {
    Recorder::Handler(ctx, conn, event, error, arg);
    if (event == sig::kEventPeerActivated) {
        const OrbisNpId carol = NpId("carol");
        s32 id = 0;
        g_inner_activation =
            sig::sceNpSignalingActivateConnection(static_cast<s32>(ctx), &carol, &id);
    }
}

TEST(SignalingThreads, TwoSidesOnLiveThreads) {
    InstallFakeNet();
    FakeNet::Get().Reset();
    Recorder::Get().Clear();
    // Both names resolve to the host's own endpoint, so every datagram loops back and the single
    // library plays both sides.
    FakeNet::Get().SetEndpoint("alice", kHostAddr, kHostPort);
    FakeNet::Get().SetEndpoint("bob", kHostAddr, kHostPort);
    ASSERT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), 0);
    const s32 a = Context("alice");
    const s32 b = Context("bob");
    // A second bob context with the activating handler; the test waits for its peer-activated
    // event and for the inner call it makes.
    const s32 b2 = Context("bob", &ActivatingHandler);

    // Game threads keep asking while the protocol runs.
    std::atomic<bool> stop{false};
    std::vector<std::thread> game;
    // Three threads poll status and statistics while the protocol threads run; their results are
    // ignored, because only a hang or a crash would show here.
    for (int t = 0; t < 3; ++t) {
        game.emplace_back([&] {
            while (!stop) {
                s32 status = 0;
                sig::sceNpSignalingGetConnectionStatus(a, 1, &status, nullptr, nullptr);
                sig::OrbisNpSignalingConnectionStatistics stats{};
                sig::sceNpSignalingGetConnectionStatistics(&stats);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    const s32 ab = Activate(a, "bob");
    EXPECT_TRUE(WaitUntil([&] {
        return Recorder::Get().Count(a, sig::kEventEstablished) == 1 &&
               Recorder::Get().Count(a, sig::kEventMutualActivated) == 1;
    }));
    // Served at the latest at the dispatch thread's one-second deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(
        WaitUntil([&] { return Recorder::Get().Count(b2, sig::kEventPeerActivated) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return g_inner_activation.load() != 1; }));
    EXPECT_EQ(g_inner_activation.load(), 0) << "an export called from the callback";
    // Echo probes on the ping thread give a round trip.
    EXPECT_TRUE(WaitUntil([&] {
        u32 rtt = 0;
        return sig::sceNpSignalingGetConnectionInfo(a, ab, 1, &rtt) == 0 && rtt > 0;
    }));
    EXPECT_EQ(sig::sceNpSignalingDeactivateConnection(a, ab), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return Recorder::Get().Count(b, sig::kEventPeerDeactivated) == 1; }));
    // The game threads are joined before terminate, so none of them calls into a terminated
    // library.
    stop = true;
    for (auto& t : game) {
        t.join();
    }
    ASSERT_EQ(sig::sceNpSignalingTerminate(), 0);
    st::SetTransportHooks({});
    st::SetPeerResolver(nullptr);
}

// ---- A stranger through the real transport ---------------------------------------------------

template <typename T>
std::string Hex(const T& datagram) {
    // Dumps the whole object, padding included, as two lowercase hex digits per byte, high nibble
    // first, to serve as a command-line payload.
    static const char* digits = "0123456789abcdef";
    std::string out;
    const auto* p = reinterpret_cast<const u8*>(&datagram);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// -1 in every field means that the sender could not be started or that its output did not parse.
struct SenderResult {
    int port = -1;
    int replies = -1;
    int sent = -1;
};

// Passes the target port, the bind port, the listen time and each hex payload to the script, reads
// all of its stdout, then parses it.
SenderResult RunSender(u16 transport_port, const std::vector<std::string>& payloads,
                       int bind_port = 0, int listen_ms = 300) {
    std::string command = "python3 '" + std::string(KV8_TEST_DATA_DIR) +
                          "/np/p2p_raw_sender.py' --port " + std::to_string(transport_port) +
                          " --bind " + std::to_string(bind_port) + " --listen-ms " +
                          std::to_string(listen_ms);
    for (const auto& p : payloads) {
        command += " " + p;
    }
    SenderResult r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    // The whole output is read before the pipe closes.
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) {
        output += chunk;
    }
    pclose(pipe);
    // The keys must appear in exactly this order and spacing; any mismatch resets all three fields
    // to -1.
    if (std::sscanf(output.c_str(), " {\"port\": %d, \"replies\": %d, \"sent\": %d}", &r.port,
                    &r.replies, &r.sent) != 3) {
        r = {};
    }
    return r;
}

TEST(SignalingThreads, StrangersThroughTheP2PTransport) {
    namespace net = Libraries::Net;
    // The real P2P transport is used here, and its configured port is where the sender's datagrams
    // go.
    ASSERT_TRUE(net::EnsureP2PTransport());
    const u16 physical = net::GetP2PConfiguredPort();
    ASSERT_NE(physical, 0);
    st::SetTransportHooks({&net::P2PSignalingSendTo, &net::P2PSignalingRecvFrom,
                           &net::P2PControlSendTo, &net::P2PControlRecvFrom,
                           &net::P2PTransportIsReady, &net::GetP2PConfiguredPort,
                           &net::GetP2PAdvertisedAddr, &net::EnsureP2PTransport});
    const u32 self_addr = Addr("127.0.0.1");
    const u16 self_port = Port(physical);
    // Both names resolve to the transport's own loopback endpoint, so alice and bob reach each
    // other through the real socket.
    st::SetPeerResolver([&](std::string_view name, u32* addr, u16* port) {
        if (name != "alice" && name != "bob") {
            return false;
        }
        *addr = self_addr;
        *port = self_port;
        return true;
    });
    // An unused loopback UDP port stands for the matchmaking server, so the last case can send
    // from that exact port.
    const u16 server_port = TestSupport::UnusedLoopbackPort(SOCK_DGRAM);
    st::SetMmServerEndpoint(self_addr, Port(server_port));
    auto& facts = *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    // The external IP starts at 0, so each STUN case can tell whether anything set it.
    facts.SetExternalIp(0);
    Recorder::Get().Clear();
    ASSERT_EQ(sig::sceNpSignalingInitialize(0, 0, 0, 0), 0);
    const s32 a = Context("alice");
    Context("bob");
    const s32 ab = Activate(a, "bob");
    ASSERT_TRUE(WaitUntil([&] { return Recorder::Get().Count(a, sig::kEventEstablished) == 1; }));

    // Info kind 4 fills 8 bytes: the first 4 are read as the peer address and the next 2 as the
    // port, and they are compared in network order with self_addr/self_port.
    auto peer_endpoint = [&] {
        u8 info[8] = {};
        EXPECT_EQ(sig::sceNpSignalingGetConnectionInfo(a, ab, 4, info), 0);
        u32 addr = 0;
        u16 port = 0;
        std::memcpy(&addr, info, 4);
        std::memcpy(&port, info + 4, 2);
        return std::make_pair(addr, port);
    };
    const auto endpoint = peer_endpoint();
    EXPECT_EQ(endpoint, std::make_pair(self_addr, self_port));
    // The connection counts as alive while its status reads 2.
    auto connection_alive = [&] {
        s32 status = 0;
        sig::sceNpSignalingGetConnectionStatus(a, ab, &status, nullptr, nullptr);
        return status == 2;
    };

    // An echo request built by hand for the first case, sent from a port that belongs to no known
    // peer.
    sig::SignalingEcho echo{};
    std::memcpy(echo.magic, sig::kMagic, 4);
    echo.type = sig::kTypeEchoRequest;
    echo.connId = 1;
    const u8 stun[6] = {198, 51, 100, 7, 0x12, 0x34};
    // Hex text of the six bytes, encoded the same way Hex does.
    std::string stun_hex;
    for (u8 byte : stun) {
        static const char* digits = "0123456789abcdef";
        stun_hex += digits[byte >> 4];
        stun_hex += digits[byte & 15];
    }

    // bind selects the sender's source port: 0 in the foreign-port cases and server_port in the
    // server case. check runs after the sender exits.
    struct Case {
        const char* name;
        std::vector<std::string> payloads;
        int bind;
        std::function<void(const SenderResult&)> check;
    };
    const Case cases[] = {
        {"echo request from a foreign port",
         {Hex(echo)},
         0,
         [&](const SenderResult& r) { EXPECT_EQ(r.replies, 0); }},
        {"STUN echo from a foreign port",
         {stun_hex},
         0,
         [&](const SenderResult&) { EXPECT_EQ(facts.GetExternalIp(), 0u); }},
        {"close carrying the peer's name",
         {Hex(Control(sig::kClose, "bob", "alice", 1, 0, 0)),
          Hex(Control(sig::kClose, "alice", "bob", 1, 0, 0))},
         0,
         [&](const SenderResult&) {
             // Gives the close datagrams 50 ms to be handled, then expects alice's connection
             // unchanged and no dead event.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             EXPECT_TRUE(connection_alive());
             EXPECT_EQ(Recorder::Get().Count(a, sig::kEventDead), 0);
         }},
        {"OFFER naming a third host",
         {Hex(Handshake(sig::kOffer, "bob", "alice", 1, Addr("198.51.100.7"))),
          Hex(Handshake(sig::kAnswer, "bob", "alice", 1, Addr("198.51.100.7")))},
         0,
         [&](const SenderResult& r) {
             // No reply may go out, and the stored peer endpoint must stay the one recorded at
             // establishment.
             EXPECT_EQ(r.replies, 0);
             EXPECT_EQ(peer_endpoint(), endpoint);
         }},
        {"activation flood",
         [] {
             // 100 activation requests with distinct sender names and connection ids 1 to 100.
             std::vector<std::string> flood;
             for (int i = 0; i < 100; ++i) {
                 const std::string name = "flood" + std::to_string(i);
                 flood.push_back(
                     Hex(Control(sig::kActivationRequest, name.c_str(), "alice", i + 1)));
             }
             return flood;
         }(),
         0,
         [&](const SenderResult&) {
             sig::OrbisNpSignalingConnectionStatistics stats{};
             EXPECT_TRUE(WaitUntil([&] {
                 sig::sceNpSignalingGetConnectionStatistics(&stats);
                 // The total must reach the two existing connections plus the pending-answerer cap
                 // (a cap of 8 would give 10); the later 100 ms wait checks that it does not keep
                 // growing.
                 return stats.total == 2 + sig::kMaxPendingAnswerers;
             }));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             sig::sceNpSignalingGetConnectionStatistics(&stats);
             EXPECT_EQ(stats.total, 2 + sig::kMaxPendingAnswerers);
             EXPECT_TRUE(connection_alive());
         }},
        // The control case: the same 6 bytes from the server's endpoint count.
        {"STUN echo from the server",
         {stun_hex},
         server_port,
         [&](const SenderResult&) {
             EXPECT_TRUE(WaitUntil([&] { return facts.GetExternalIp() == Addr("198.51.100.7"); },
                                   std::chrono::seconds(2)));
         }},
    };
    // All cases share one live connection and run in order, so the server case comes last; run
    // earlier, its external IP would break the foreign-port STUN check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SenderResult r = RunSender(physical, c.payloads, c.bind);
        // Each payload must have gone out, or the check that follows would prove nothing.
        ASSERT_EQ(r.sent, static_cast<int>(c.payloads.size()));
        c.check(r);
    }
    // Terminates first, then resets the external IP, hooks, resolver and server endpoint, so later
    // tests start from defaults.
    ASSERT_EQ(sig::sceNpSignalingTerminate(), 0);
    facts.SetExternalIp(0);
    st::SetTransportHooks({});
    st::SetPeerResolver(nullptr);
    st::SetMmServerEndpoint(0, 0);
}

} // namespace
