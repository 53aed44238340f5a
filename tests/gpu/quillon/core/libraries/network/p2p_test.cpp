// The P2P transport and P2P sockets over loopback: frames from a raw UDP sender (Python),
// the channel selection, virtual-port sockets talking to each other, readiness for epoll,
// queue bounds, and QUILLON_P2P_PORT in fresh processes.

#include <atomic>
#include <cstdlib>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/file_sys/fs.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/network/p2p_sockets.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"
#include "tests/support/wait.h"

using namespace Libraries::Net;
using nettest::GuestAddr;
using nettest::PythonPeer;

namespace {

// Sends each hex argument as one UDP datagram to 127.0.0.1:<first argument>.
constexpr const char* kRawSender = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for h in sys.argv[2:]:
    s.sendto(bytes.fromhex(h), ('127.0.0.1', int(sys.argv[1]))); time.sleep(0.002)
print(s.getsockname()[1])
)";

// EnsureP2PTransport starts the process-wide transport on first use; EXPECT_TRUE only records a
// failure, so the port (host order) is still returned and the calling test goes on.
u16 TransportPort() {
    EXPECT_TRUE(EnsureP2PTransport());
    return GetP2PConfiguredPort();
}

// Resolves a guest descriptor through the shared handle table to the host Socket behind it; the
// result is null when the id is unknown.
std::shared_ptr<Socket> SocketOf(int id) {
    auto file = Common::Singleton<Core::FileSys::HandleTable>::Instance()->FindHandle(id);
    return file ? file->socket : nullptr;
}

// A zero timeout makes poll answer at once: 1 when the descriptor is readable now, 0 when it is
// not.
int ReadyNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0);
}

// Receives one datagram with a one-second limit (polling the don't-wait form).
s32 RecvWithin(int s, void* buffer, u64 len, OrbisNetSockaddr* from, u32* from_len) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const s32 r = sceNetRecvfrom(s, buffer, len, 0x80, from, from_len);
        // 0x80410123 is Code(35), the answer while nothing is queued; any other result, success or
        // error, returns at once. After the one-second deadline Code(35) itself is returned, so
        // the caller's assertion fails instead of hanging.
        if (r != static_cast<s32>(0x80410123) || std::chrono::steady_clock::now() > end) {
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// EXPECT_EXIT runs the block in a child, so the transport starts from nothing. The queries before
// EnsureP2PTransport must all report idle, and readiness is checked twice to show the queries in
// between did not start it. std::_Exit skips destructors and exit handlers, so the exit code
// carries only this result.
TEST(P2PTransport, QueriesBeforeStartDoNotStartIt) {
    EXPECT_EXIT(
        {
            unsetenv("QUILLON_P2P_PORT");
            const bool quiet = !P2PTransportIsReady() && GetP2PConfiguredPort() == 0 &&
                               GetP2PAdvertisedAddr() == 0 && !P2PTransportIsReady();
            const bool started =
                EnsureP2PTransport() && P2PTransportIsReady() && GetP2PConfiguredPort() != 0;
            std::_Exit(quiet && started ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Each value gets its own child process, since the transport starts only once per process. Traced
// from the table: a leading space or plus sign is accepted and fixes that port; a trailing space,
// letters, 0, -1 and 65536 (above the 16-bit range) are refused; an empty value picks any free
// port.
TEST(P2PTransport, PortVariableInFreshProcesses) {
    struct Case {
        const char* value;
        bool ok;
        // 0 means any port the transport chose is accepted, and the port is not compared when
        // start-up is expected to fail.
        int port; // 0: any ephemeral port
    } cases[] = {{"", true, 0},           {"0", false, 0},      {"65536", false, 0},
                 {"12a", false, 0},       {"abc", false, 0},    {" 40123", true, 40123},
                 {"+40124", true, 40124}, {"40125 ", false, 0}, {"-1", false, 0}};
    // Failing values must also log "Invalid QUILLON_P2P_PORT" on the child's stderr; the streamed
    // value names the case that failed.
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                setenv("QUILLON_P2P_PORT", c.value, 1);
                const bool ok = EnsureP2PTransport();
                const bool port_ok = !ok || c.port == 0 || GetP2PConfiguredPort() == c.port;
                std::_Exit(ok == c.ok && port_ok && P2PTransportIsReady() == ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), c.ok ? "" : "Invalid QUILLON_P2P_PORT")
            << "'" << c.value << "'";
    }
}

// Starts the transport on loopback and hands it one datagram from this machine.
bool LoopbackBoundTransportReceives() {
    // With no port variable the transport picks a free port, and the bind variable limits it to
    // loopback.
    unsetenv("QUILLON_P2P_PORT");
    setenv("QUILLON_P2P_BIND", "127.0.0.1", 1);
    if (!EnsureP2PTransport()) {
        return false;
    }
    // A plain host UDP socket sends from outside the transport, as a remote peer would.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(GetP2PConfiguredPort());
    // As in the raw-sender table, four 0xFF bytes with no magic after them route to the signaling
    // queue with the header removed, so the expected receive length is 2, the bytes "hi".
    const u8 datagram[] = {0xFF, 0xFF, 0xFF, 0xFF, 'h', 'i'};
    if (sendto(probe, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) != 6) {
        return false;
    }
    u8 buffer[8];
    // The transport's receive thread hands frames over asynchronously, so the queue is polled up
    // to 1000 times with 1 ms sleeps, about one second.
    for (int i = 0; i < 1000; ++i) {
        if (P2PSignalingRecvFrom(buffer, sizeof(buffer), nullptr, nullptr) == 2) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(P2PTransport, BindAddressVariableInFreshProcesses) {
    EXPECT_EXIT(std::_Exit(LoopbackBoundTransportReceives() ? 0 : 1), testing::ExitedWithCode(0),
                "");
    EXPECT_EXIT(
        {
            setenv("QUILLON_P2P_BIND", "127.0.0.300", 1);
            std::_Exit(EnsureP2PTransport() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "Invalid QUILLON_P2P_BIND");
}

// A host socket bound to port 0 holds a free port, and the variable then names that port, so the
// transport's own bind fails and logs "bind(port=". The first send fails with guest errno 50. Once
// the holder is closed, the next send starts the transport again on the same port and delivers its
// one byte.
TEST(P2PTransport, PortInUseFailsAndIsRetriedAtTheNextSend) {
    EXPECT_EXIT(
        {
            const int holder = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t l = sizeof(a);
            getsockname(holder, reinterpret_cast<sockaddr*>(&a), &l);
            setenv("QUILLON_P2P_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
            const bool first = EnsureP2PTransport();
            const int s = sceNetSocket("p", 2, 6, 0);
            const auto to = GuestAddr("127.0.0.1", 9, 1);
            const bool send_failed =
                sceNetSendto(s, "x", 1, 0, &to, 16) < 0 && *sceNetErrnoLoc() == 50;
            close(holder);
            const bool retried = sceNetSendto(s, "x", 1, 0, &to, 16) == 1 &&
                                 GetP2PConfiguredPort() == ntohs(a.sin_port);
            std::_Exit(!first && send_failed && retried ? 0 : 1);
        },
        testing::ExitedWithCode(0), "bind\\(port=");
}

// In a fresh process, binding vport 0 hands out automatic vports counting up from 30000: the first
// socket gets 30000 and the second 30001.
TEST(P2PTransport, AutomaticPortsStartAt30000) {
    EXPECT_EXIT(
        {
            const int a = sceNetSocket("a", 2, 6, 0);
            const int b = sceNetSocket("b", 2, 6, 0);
            auto any = GuestAddr("0.0.0.0", 0, 0);
            OrbisNetSockaddr name{};
            u32 len = 16;
            bool ok = sceNetBind(a, &any, 16) == 0 && sceNetGetsockname(a, &name, &len) == 0 &&
                      nettest::GuestVport(name) == 30000;
            ok = ok && sceNetBind(b, &any, 16) == 0 && sceNetGetsockname(b, &name, &len) == 0 &&
                 nettest::GuestVport(name) == 30001;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The table shows the frame layout: bytes 0-1 are the source vport and bytes 2-3 the destination
// vport, both big-endian, followed by the payload. Destination 0xFFFF goes to the internal queues,
// split by the byte after the "QUIL" magic: 0x10 to control, 0x21 to matchmaking, anything else to
// signaling. Frames shorter than 4 bytes count as too_short, and vport 0x0bb8 (3000) has no
// socket.
TEST(P2PTransport, FramesFromARawSender) {
    const u16 port = TransportPort();
    const int s = sceNetSocket("frames", 2, 6, 0);
    auto own = GuestAddr("0.0.0.0", 0, 4242);
    ASSERT_EQ(sceNetBind(s, &own, 16), 0);
    const P2PDropCounters before = GetP2PDropCounters();
    // vport 4242 = 0x1092; internal traffic to 0xFFFF with and without the magic.
    PythonPeer sender(kRawSender, {std::to_string(port),
                                   "001210",               // 3 bytes: dropped
                                   "00071092",             // 4 bytes: an empty datagram for 4242
                                   "0007109261626364",     // "abcd" for 4242
                                   "ffffffff51",           // 5 bytes internal: signaling
                                   "ffffffff5155494c",     // 8 bytes, exactly the magic: signaling
                                   "ffffffff5155494c10aa", // magic + 0x10: control
                                   "ffffffff5155494c21bb", // magic + 0x21: matchmaking
                                   "ffffffff5155494c07cc", // magic + 0x07: signaling
                                   "ffffffff0000000010dd", // no magic: signaling
                                   "00070bb8ee"});         // a vport nobody bound: dropped
    // The sender prints its port only after its last send, so this blocking read also waits until
    // every datagram has left; std::stoi throws if the line is empty.
    const u16 sender_port = static_cast<u16>(std::stoi(sender.Line()));
    char buffer[16];
    OrbisNetSockaddr from{};
    u32 from_len = 16;
    // The empty frame arrives first: a length of 0, with the sender's host port and source vport 7
    // in the address.
    ASSERT_EQ(RecvWithin(s, buffer, sizeof(buffer), &from, &from_len), 0);
    EXPECT_EQ(nettest::GuestPort(from), sender_port);
    EXPECT_EQ(nettest::GuestVport(from), 7);
    ASSERT_EQ(RecvWithin(s, buffer, sizeof(buffer), &from, &from_len), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // With the don't-wait flag 0x80 and both frames taken, nothing is left for 4242 and the result
    // is Code(35).
    EXPECT_EQ(sceNetRecv(s, buffer, sizeof(buffer), 0x80), static_cast<s32>(0x80410123));

    // Each row names a queue's receive function and the payload it must yield, in send order for
    // each queue. Payloads keep their magic and tag byte, and only the 4-byte header is removed.
    struct Expect {
        s32 (*recv)(void*, u32, u32*, u16*);
        std::string payload;
    } expected[] = {
        {P2PSignalingRecvFrom, "\x51"},
        {P2PSignalingRecvFrom, "QUIL"},
        {P2PSignalingRecvFrom, std::string("QUIL\x07\xcc", 6)},
        {P2PSignalingRecvFrom, std::string("\0\0\0\0\x10\xdd", 6)},
        {P2PControlRecvFrom, std::string("QUIL\x10\xaa", 6)},
        {P2PMatching2RecvFrom, std::string("QUIL\x21\xbb", 6)},
    };
    for (const Expect& e : expected) {
        char got[64];
        u32 addr = 0;
        u16 src_port = 0;
        // The receive thread hands internal frames on in order, but may still be behind the
        // guest socket's datagrams read above.
        s32 n = -1;
        // n is assigned inside the predicate, so the checks below use the result that ended the
        // wait.
        TestSupport::WaitUntil(
            [&] { return (n = e.recv(got, sizeof(got), &addr, &src_port)) >= 0; });
        ASSERT_EQ(n, static_cast<s32>(e.payload.size()));
        EXPECT_EQ(std::string(got, e.payload.size()), e.payload);
        // The source address comes back in network order; the port does too, hence ntohs before
        // comparing.
        EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(src_port), sender_port);
    }
    // Every internal queue now answers -1: no frame was delivered twice or to the wrong queue.
    for (auto recv : {P2PSignalingRecvFrom, P2PControlRecvFrom, P2PMatching2RecvFrom}) {
        EXPECT_EQ(recv(buffer, sizeof(buffer), nullptr, nullptr), -1);
    }
    // The datagram for the unbound vport was sent last: the receive thread may still be on it.
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] { return GetP2PDropCounters().no_socket - before.no_socket >= 1; }));
    const P2PDropCounters after = GetP2PDropCounters();
    // Counters are differences from the snapshot taken before sending, so drops from earlier tests
    // in this process do not count. Exactly one frame was too short (the 3-byte one) and one had
    // no socket (vport 3000).
    EXPECT_EQ(after.too_short - before.too_short, 1u);
    EXPECT_EQ(after.no_socket - before.no_socket, 1u);
    EXPECT_EQ(sceNetSocketClose(s), 0);
}

TEST(P2PTransport, InternalHooksRoundTripAndShortBuffers) {
    const u16 port = htons(TransportPort());
    const u32 loopback = htonl(INADDR_LOOPBACK);
    const std::string message = std::string("QUIL\x10", 5) + "control-message";
    // The frame is sent to the transport's own port on loopback, so it comes back through the
    // receive thread into its own control queue; port is already in network order.
    ASSERT_EQ(P2PControlSendTo(message.data(), static_cast<u32>(message.size()), loopback, port),
              static_cast<s32>(message.size()));
    char small[4];
    s32 got = -1;
    for (int i = 0; i < 1000 && got < 0; ++i) {
        got = P2PControlRecvFrom(small, sizeof(small), nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A 4-byte buffer takes the first 4 bytes of the 20-byte message, and the next call finds the
    // queue empty.
    EXPECT_EQ(got, 4); // the rest of a longer payload is dropped
    EXPECT_EQ(P2PControlRecvFrom(small, sizeof(small), nullptr, nullptr), -1);
    // Bad arguments send nothing.
    EXPECT_EQ(P2PSignalingSendTo("x", 1, 0, port), -1);
    EXPECT_EQ(P2PSignalingSendTo("x", 1, loopback, 0), -1);
    EXPECT_EQ(P2PSignalingSendTo(nullptr, 1, loopback, port), -1);
    std::vector<u8> big(kP2PMaxPayload + 1);
    EXPECT_EQ(P2PSignalingSendTo(big.data(), kP2PMaxPayload + 1, loopback, port), -1);
    // The magic and tag 0x21 route this maximum-size frame to the matchmaking queue, where a
    // receive with a null buffer of size 0 still takes it and returns 0.
    std::memcpy(big.data(), "QUIL\x21", 5);
    EXPECT_EQ(P2PMatching2SendTo(big.data(), kP2PMaxPayload, loopback, port),
              static_cast<s32>(kP2PMaxPayload));
    got = -1;
    for (int i = 0; i < 1000 && got < 0; ++i) {
        got = P2PMatching2RecvFrom(nullptr, 0, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, 0); // a null buffer still takes the datagram
    EXPECT_EQ(P2PMatching2RecvFrom(nullptr, 0, nullptr, nullptr), -1);
}

TEST(P2PSockets, TwoSocketsExchangeDatagrams) {
    const u16 port = TransportPort();
    const int a = sceNetSocket("a", 2, 6, 0), b = sceNetSocket("b", 2, 6, 0);
    auto addr_a = GuestAddr("0.0.0.0", 0, 1000), addr_b = GuestAddr("0.0.0.0", 0, 2000);
    ASSERT_EQ(sceNetBind(a, &addr_a, 16), 0);
    ASSERT_EQ(sceNetBind(b, &addr_b, 16), 0);
    // Binding an already-bound socket again gives Code(22); a second socket asking for the same
    // vport, or for the internal vport 0xFFFF, gets Code(48).
    EXPECT_EQ(sceNetBind(b, &addr_b, 16), static_cast<s32>(0x80410116)); // bound twice
    const int c = sceNetSocket("c", 2, 6, 0);
    EXPECT_EQ(sceNetBind(c, &addr_b, 16), static_cast<s32>(0x80410130)); // taken: 48
    auto internal = GuestAddr("0.0.0.0", 0, 0xFFFF);
    EXPECT_EQ(sceNetBind(c, &internal, 16), static_cast<s32>(0x80410130));
    auto to_b = GuestAddr("127.0.0.1", port, 2000);
    ASSERT_EQ(sceNetSendto(a, "hello", 5, 0, &to_b, 16), 5);
    char buffer[16];
    OrbisNetSockaddr from{};
    u32 from_len = 16;
    // Peek, then peek with the full-size flag and a small buffer, then take it.
    ASSERT_EQ(RecvWithin(b, buffer, 2, &from, &from_len), 2); // truncated: rest lost
    ASSERT_EQ(sceNetSendto(a, "again", 5, 0, &to_b, 16), 5);
    ASSERT_EQ(RecvWithin(b, buffer, 16, nullptr, nullptr), 5);
    ASSERT_EQ(sceNetSendto(a, "peeked", 6, 0, &to_b, 16), 6);
    s32 peeked = -1;
    for (int i = 0; i < 1000 && peeked < 0; ++i) {
        // With this flag set, a peek into a 2-byte buffer reports the datagram's full size, 6, and
        // leaves it queued; a plain peek (0x2) below also returns 6.
        peeked = sceNetRecvfrom(b, buffer, 2, 0x80 | 0x2 | 0x400000, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(peeked, 6);
    EXPECT_EQ(sceNetRecvfrom(b, buffer, 16, 0x2, nullptr, nullptr), 6);
    u32 short_len = 15;
    // An address length of 15 is smaller than the 16-byte record, so the call fails with Code(22)
    // before taking the datagram.
    EXPECT_EQ(sceNetRecvfrom(b, buffer, 16, 0, &from, &short_len), static_cast<s32>(0x80410116));
    ASSERT_EQ(sceNetRecvfrom(b, buffer, 16, 0, &from, &from_len), 6); // still queued
    EXPECT_EQ(std::string(buffer, 6), "peeked");
    EXPECT_EQ(nettest::GuestVport(from), 1000);
    EXPECT_EQ(nettest::GuestPort(from), port);
    // A zero-byte datagram arrives with its sender.
    ASSERT_EQ(sceNetSendto(a, nullptr, 0, 0, &to_b, 16), 0);
    from = {};
    ASSERT_EQ(RecvWithin(b, buffer, 16, &from, &from_len), 0);
    EXPECT_EQ(nettest::GuestVport(from), 1000);

    // Argument checks.
    EXPECT_EQ(sceNetSend(a, "x", 1, 0), static_cast<s32>(0x80410139)); // 57
    EXPECT_EQ(sceNetSendto(a, "x", 1, 0, &to_b, 15), static_cast<s32>(0x80410116));
    std::vector<u8> big(65504);
    EXPECT_EQ(sceNetSendto(a, big.data(), big.size(), 0, &to_b, 16),
              static_cast<s32>(0x80410128)); // 40
    const int one = 1;
    // With option 0x1200 set to 1, a receive without the 0x80 flag returns Code(35) at once
    // instead of waiting; QueuesAreBounded relies on the same behaviour to drain.
    ASSERT_EQ(sceNetSetsockopt(b, 0xFFFF, 0x1200, &one, 4), 0);
    EXPECT_EQ(sceNetRecv(b, buffer, 16, 0), static_cast<s32>(0x80410123));
    int type = 0;
    u32 type_len = 4;
    ASSERT_EQ(sceNetGetsockopt(b, 0xFFFF, 0x1008, &type, &type_len), 0);
    EXPECT_EQ(type, 6);
    int value = 0;
    u32 value_len = 4;
    // Option 0x1106 is accepted as a no-op, so only 0x1001, never set, answers Code(42).
    EXPECT_EQ(sceNetGetsockopt(b, 0xFFFF, 0x1001, &value, &value_len),
              static_cast<s32>(0x8041012A));                    // never set: 42
    EXPECT_EQ(sceNetSetsockopt(b, 0xFFFF, 0x1106, &one, 4), 0); // accepted as a no-op
    EXPECT_EQ(sceNetSetsockopt(b, 6, 1, &one, 4), 0);           // other level: ignored

    // Connected: a default destination, and only the peer's datagrams are taken.
    auto to_a = GuestAddr("127.0.0.1", port, 1000);
    // Connecting gives b a default destination for sceNetSend and a filter: later datagrams from
    // any other source are dropped.
    ASSERT_EQ(sceNetConnect(b, &to_a, 16), 0);
    ASSERT_EQ(sceNetSend(b, "reply", 5, 0), 5);
    ASSERT_EQ(RecvWithin(a, buffer, 16, nullptr, nullptr), 5);
    const P2PDropCounters before = GetP2PDropCounters();
    auto stranger_addr = GuestAddr("0.0.0.0", 0, 3000);
    const int stranger = sceNetSocket("stranger", 2, 6, 0);
    ASSERT_EQ(sceNetBind(stranger, &stranger_addr, 16), 0);
    // The stranger's datagram reaches b first but is counted as foreign_sender and dropped, so the
    // next receive returns "real" from vport 1000.
    ASSERT_EQ(sceNetSendto(stranger, "spoof", 5, 0, &to_b, 16), 5);
    ASSERT_EQ(sceNetSendto(a, "real", 4, 0, &to_b, 16), 4);
    ASSERT_EQ(RecvWithin(b, buffer, 16, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(buffer, 4), "real");
    EXPECT_EQ(GetP2PDropCounters().foreign_sender - before.foreign_sender, 1u);
    for (int s : {a, b, c, stranger}) {
        EXPECT_EQ(sceNetSocketClose(s), 0);
    }
    // After close the virtual port can be bound again.
    const int d = sceNetSocket("d", 2, 6, 0);
    // Closing c and b released vport 2000, so a new socket can claim it.
    EXPECT_EQ(sceNetBind(d, &addr_b, 16), 0);
    EXPECT_EQ(sceNetSocketClose(d), 0);
}

TEST(P2PSockets, StreamTypeIsNotSupportedAndAutoBindOnSend) {
    const u16 port = TransportPort();
    // Type 10 sockets can be created (a descriptor of 3 or more), but bind, connect, listen and
    // sendto each fail with Code(45).
    const int st = sceNetSocket("stream", 2, 10, 0);
    ASSERT_GE(st, 3);
    auto addr = GuestAddr("127.0.0.1", port, 5);
    EXPECT_EQ(sceNetBind(st, &addr, 16), static_cast<s32>(0x8041012D)); // 45
    EXPECT_EQ(sceNetConnect(st, &addr, 16), static_cast<s32>(0x8041012D));
    EXPECT_EQ(sceNetListen(st, 1), static_cast<s32>(0x8041012D));
    EXPECT_EQ(sceNetSendto(st, "x", 1, 0, &addr, 16), static_cast<s32>(0x8041012D));
    EXPECT_EQ(sceNetSocketClose(st), 0);

    const int s = sceNetSocket("auto", 2, 6, 0);
    OrbisNetSockaddr name{};
    u32 len = 16;
    // Even before binding, the name reports the transport's host port with vport 0.
    ASSERT_EQ(sceNetGetsockname(s, &name, &len), 0);
    EXPECT_EQ(nettest::GuestPort(name), port);
    EXPECT_EQ(nettest::GuestVport(name), 0);
    // The first send picks an automatic vport from 30000 upward, as the fresh-process test shows.
    ASSERT_EQ(sceNetSendto(s, "x", 1, 0, &addr, 16), 1); // binds automatically
    ASSERT_EQ(sceNetGetsockname(s, &name, &len), 0);
    EXPECT_GE(nettest::GuestVport(name), 30000);
    EXPECT_EQ(nettest::GuestPort(name), port);
    EXPECT_EQ(sceNetSocketClose(s), 0);
}

TEST(P2PSockets, NativeIsReadableExactlyWhileDatagramsAreQueued) {
    const u16 port = TransportPort();
    const int a = sceNetSocket("ra", 2, 6, 0), b = sceNetSocket("rb", 2, 6, 0);
    auto addr_b = GuestAddr("0.0.0.0", 0, 2100);
    ASSERT_EQ(sceNetBind(b, &addr_b, 16), 0);
    // Native() is an optional host descriptor whose readability tracks the queue; value() throws
    // if the socket has none.
    const int reader = SocketOf(b)->Native().value();
    EXPECT_EQ(ReadyNow(reader), 0);
    const int ep = sceNetEpollCreate("p2p", 0);
    // The last field is the user data, which must come back in out[0].data as 5.
    OrbisNetEpollEvent ev{ORBIS_NET_EPOLLIN, 0, 0, 5};
    ASSERT_EQ(sceNetEpollControl(ep, 1, b, &ev), 0);
    auto to_b = GuestAddr("127.0.0.1", port, 2100);
    ASSERT_EQ(sceNetSendto(a, "1", 1, 0, &to_b, 16), 1);
    ASSERT_EQ(sceNetSendto(a, "2", 1, 0, &to_b, 16), 1);
    OrbisNetEpollEvent out[2]{};
    // Two queued datagrams still give one ready event, for b.
    ASSERT_EQ(sceNetEpollWait(ep, out, 2, 1'000'000), 1);
    EXPECT_EQ(out[0].events, ORBIS_NET_EPOLLIN);
    EXPECT_EQ(out[0].ident, static_cast<u64>(b));
    EXPECT_EQ(out[0].data, 5u);
    char c;
    // Both datagrams must have arrived before the readiness check after the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sceNetRecv(b, &c, 1, 0), 1);
    // With one datagram left the native descriptor stays readable; after the second read it is
    // not, and a zero-timeout wait reports no events.
    EXPECT_EQ(ReadyNow(reader), 1);
    ASSERT_EQ(sceNetRecv(b, &c, 1, 0), 1);
    EXPECT_EQ(ReadyNow(reader), 0);
    EXPECT_EQ(sceNetEpollWait(ep, out, 2, 0), 0);
    // Operation 3 removes b from the set, and for removal the event record may be null.
    EXPECT_EQ(sceNetEpollControl(ep, 3, b, nullptr), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    EXPECT_EQ(sceNetSocketClose(a), 0);
    EXPECT_EQ(sceNetSocketClose(b), 0);
}

TEST(P2PSockets, CloseWakesABlockedReceiverWithNine) {
    TransportPort();
    const int s = sceNetSocket("blocked", 2, 6, 0);
    auto addr = GuestAddr("0.0.0.0", 0, 2200);
    ASSERT_EQ(sceNetBind(s, &addr, 16), 0);
    // The shared_ptr keeps the Socket alive after the guest descriptor is closed, so the waiting
    // thread and the checks below can still use it.
    auto socket = SocketOf(s);
    std::atomic<int> result{1};
    std::atomic<int> error{0};
    std::thread waiter([&] {
        char c;
        result = socket->ReceivePacket(&c, 1, 0, nullptr, nullptr);
        error = GuestErrno();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the result still holds its initial 1, showing the receive is blocked rather
    // than finished.
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(sceNetSocketClose(s), 0);
    waiter.join();
    // Closing the descriptor wakes the waiter with -1 and guest errno 9, and the native descriptor
    // is gone afterwards.
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), 9);
    EXPECT_FALSE(socket->Native().has_value());
}

TEST(P2PSockets, QueuesAreBounded) {
    const u16 port = TransportPort();
    const int a = sceNetSocket("flood", 2, 6, 0), b = sceNetSocket("sink", 2, 6, 0);
    auto addr_b = GuestAddr("0.0.0.0", 0, 2300);
    ASSERT_EQ(sceNetBind(b, &addr_b, 16), 0);
    auto to_b = GuestAddr("127.0.0.1", port, 2300);
    const u64 before = GetP2PDropCounters().queue_full;
    // 200 more datagrams than one socket's queue holds are sent, and the 200 ms pause lets the
    // transport handle the last bursts before b is drained.
    const std::size_t total = kP2PSocketQueueDatagrams + 200;
    for (std::size_t i = 0; i < total; ++i) {
        ASSERT_EQ(sceNetSendto(a, "x", 1, 0, &to_b, 16), 1);
        // Small bursts with pauses let the transport drain the host socket, whose buffer holds
        // only a few hundred datagrams, even when the machine is busy.
        if (i % 32 == 31) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int one = 1;
    // With the option set, the drain loop stops at Code(35) instead of blocking; exactly
    // kP2PSocketQueueDatagrams arrive and at least one later datagram counts as queue_full.
    ASSERT_EQ(sceNetSetsockopt(b, 0xFFFF, 0x1200, &one, 4), 0);
    std::size_t received = 0;
    char c;
    while (sceNetRecv(b, &c, 1, 0) == 1) {
        ++received;
    }
    EXPECT_EQ(received, kP2PSocketQueueDatagrams);
    EXPECT_GE(GetP2PDropCounters().queue_full - before, 1u);
    EXPECT_EQ(sceNetSocketClose(a), 0);
    EXPECT_EQ(sceNetSocketClose(b), 0);
}

TEST(P2PSockets, MessagesGatherAndScatter) {
    const u16 port = TransportPort();
    const int a = sceNetSocket("ma", 2, 6, 0), b = sceNetSocket("mb", 2, 6, 0);
    auto addr_b = GuestAddr("0.0.0.0", 0, 2400);
    ASSERT_EQ(sceNetBind(b, &addr_b, 16), 0);
    auto to_b = GuestAddr("127.0.0.1", port, 2400);
    char p1[] = "abc", p2[] = "", p3[] = "defgh";
    OrbisNetIovec iov[3] = {{p1, 3}, {p2, 0}, {p3, 5}};
    OrbisNetMsghdr msg{};
    msg.msg_name = &to_b;
    msg.msg_namelen = 16;
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    // The three pieces are gathered into one 8-byte datagram, "abcdefgh"; the empty middle piece
    // adds nothing.
    ASSERT_EQ(sceNetSendmsg(a, &msg, 0), 8);
    char r1[2], r2[10] = {};
    OrbisNetIovec riov[2] = {{r1, 2}, {r2, 10}};
    OrbisNetSockaddr from{};
    OrbisNetMsghdr rmsg{};
    rmsg.msg_name = &from;
    rmsg.msg_namelen = 16;
    rmsg.msg_iov = riov;
    rmsg.msg_iovlen = 2;
    // msg_flags is preset to 0x55, so reading 0 afterwards shows the receive wrote it.
    rmsg.msg_flags = 0x55;
    s32 got = -1;
    for (int i = 0; i < 1000 && got < 0; ++i) {
        got = sceNetRecvmsg(b, &rmsg, 0x80);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got, 8);
    EXPECT_EQ(std::string(r1, 2), "ab");
    // The 8 bytes are scattered in order: 2 fill r1 with "ab", and the other 6 go to the front of
    // r2.
    EXPECT_EQ(std::string(r2, 6), "cdefgh");
    EXPECT_EQ(rmsg.msg_flags, 0);
    EXPECT_EQ(rmsg.msg_namelen, 16u);
    EXPECT_EQ(sceNetSocketClose(a), 0);
    EXPECT_EQ(sceNetSocketClose(b), 0);
}

// Fresh-process checks re-run this program, so each starts without a transport. The
// flag is set when the tests start: at static initialisation the flag's own string may
// not be constructed yet (its constructor would then undo the setting).
class ThreadsafeDeathTests : public testing::Environment {
public:
    void SetUp() override {
        // The threadsafe style runs each EXPECT_EXIT child by re-executing this program rather
        // than forking the current process, so no transport or receive thread is carried over from
        // the parent.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};
// Registering during static initialisation puts the environment in place before any test; gtest
// takes ownership of the object and calls SetUp once the tests start.
testing::Environment* const kThreadsafeDeathTests =
    testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

} // namespace
