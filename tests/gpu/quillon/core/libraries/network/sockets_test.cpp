// Guest sockets over loopback: the id table, the socket factory, the option table checked
// on the host socket, connects, the message paths, close while blocked, and the local
// back end, with Python processes as the peers.

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/file_sys/fs.h"
#include "core/libraries/network/net.h"
#include "core/libraries/network/sys_net.h"
#include "tests/gpu/quillon/core/libraries/network/net_test_util.h"
#include "tests/support/loopback_port.h"

using namespace Libraries::Net;
using nettest::GuestAddr;
using nettest::PythonPeer;

namespace {

// Python TCP echo server on an ephemeral loopback port. Its first stdout line is the port, which
// the tests read with Line() and stoi. It serves one client at a time and echoes until that client
// closes its sending side, so a guest shutdown of sends makes the guest's next receive return 0.
constexpr const char* kEchoServer = R"(
import socket
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8); print(s.getsockname()[1])
while True:
    c, _ = s.accept()
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
)";

// Python UDP receiver that prints its port and then the length of each datagram on its own line.
// After 0.5 s with no datagram it prints 'end' and exits, so the test learns exactly how many
// datagrams arrived and how big each was.
constexpr const char* kUdpCounter = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 0))
print(s.getsockname()[1]); s.settimeout(0.5)
try:
    while True:
        d, a = s.recvfrom(65536); print(len(d))
except socket.timeout:
    print('end')
)";

// Shorthand for the guest errno cell, which the sys_ calls below set when they return -1.
int Errno() {
    return GuestErrno();
}

// Looks the guest id up in the process-wide handle table. Yields null when no handle has that id;
// otherwise yields whatever socket the handle carries.
std::shared_ptr<Socket> SocketOf(int id) {
    auto file = Common::Singleton<Core::FileSys::HandleTable>::Instance()->FindHandle(id);
    return file ? file->socket : nullptr;
}

// Host descriptor behind a guest socket id, so the tests can check with plain getsockopt and fcntl
// that an option really reached the host. Yields -1 when there is no socket or Native() has no
// value.
int NativeOf(int id) {
    auto socket = SocketOf(id);
    return socket ? socket->Native().value_or(-1) : -1;
}

// Buffer for an int-sized getsockopt; value starts at -1, so an option that was never filled in
// reads as -1 and not as a stale zero.
struct HostInt {
    int value = -1;
    socklen_t length = sizeof(int);
};

// Reads an int option straight from the host descriptor, going around the guest option table
// entirely.
HostInt RawGet(int fd, int level, int name) {
    HostInt r;
    getsockopt(fd, level, name, &r.value, &r.length);
    return r;
}

// Ids start at 3, and the lowest free id is always handed out first: 3, 4 and 5 are issued, 4 is
// deleted, so the next two ids are 4 and then 6.
TEST(NetHandleTable, LowestFreeIdFromThree) {
    Core::FileSys::HandleTable table;
    EXPECT_EQ(table.CreateHandle(), 3);
    EXPECT_EQ(table.CreateHandle(), 4);
    EXPECT_EQ(table.CreateHandle(), 5);
    table.DeleteHandle(4);
    EXPECT_EQ(table.FindHandle(4), nullptr);
    EXPECT_EQ(table.CreateHandle(), 4); // the hole is reused first
    EXPECT_EQ(table.CreateHandle(), 6);
    // Ids that were never issued find nothing: 0 to 2, negatives, and ids above the highest
    // issued.
    for (int id : {0, 1, 2, -1, 7, 1000}) {
        EXPECT_EQ(table.FindHandle(id), nullptr) << id;
    }
    table.DeleteHandle(0); // never handed out, never deleted
    table.DeleteHandle(-5);
    // Deleting ids that were never issued leaves the free list alone: with 3 to 6 in use, the next
    // id is 7.
    EXPECT_EQ(table.CreateHandle(), 7);
}

TEST(NetSockets, CloseThenCreateReusesTheIdAndBadIdsGiveNine) {
    // The name argument may be null. Family 2 with type 1 is one of the combinations the factory
    // test accepts.
    const int s = sys_socketex(nullptr, 2, 1, 0);
    ASSERT_GE(s, 3);
    EXPECT_EQ(sys_socketclose(s), 0);
    // A socket of a different type gets the id that was just freed, because the lowest free id is
    // reused.
    EXPECT_EQ(sys_socket(2, 2, 0), s);
    // An epoll id is a live id but not a socket, so socket calls on it must fail exactly like
    // unknown ids do.
    const int epoll = sceNetEpollCreate("e", 0);
    ASSERT_GT(epoll, 0);
    OrbisNetSockaddr addr{};
    u32 len = sizeof(addr);
    for (int id : {0, 1, 2, -1, epoll, 99999}) {
        // Errno is cleared first, so the check after the call proves that this call is what set 9.
        SetGuestErrno(0);
        EXPECT_EQ(sys_getsockname(id, &addr, &len), -1) << id;
        EXPECT_EQ(Errno(), 9) << id;
        // Through the export: 0x80410109 with 9 in the net error cell.
        EXPECT_EQ(sceNetSocketClose(id), static_cast<s32>(0x80410109)) << id;
        // sceNetErrnoLoc points at the net error cell, which the export fills alongside its packed
        // return code.
        EXPECT_EQ(*sceNetErrnoLoc(), 9);
    }
    EXPECT_EQ(sceNetEpollDestroy(epoll), 0);
    EXPECT_EQ(sys_socketclose(s), 0);
}

TEST(NetSockets, FactoryByTypeAndFamily) {
    // Each row gives family, type and whether creation must succeed. Families 1 and 2 accept types
    // 1 and 2. Family 2 also accepts 6 and 10, family 1 accepts 3, and types 0, 4, 11 and -1 are
    // refused.
    struct Case {
        int family, type;
        bool ok;
    } cases[] = {{2, 1, true},   {2, 2, true},   {1, 1, true},  {1, 2, true},
                 {2, 6, true},   {2, 10, true},  {2, 0, false}, {2, 4, false},
                 {2, 11, false}, {2, -1, false}, {1, 3, true}};
    for (const Case& c : cases) {
        SetGuestErrno(0);
        const int s = sys_socketex("f", c.family, c.type, 0);
        if (c.ok) {
            ASSERT_GE(s, 3) << c.family << "/" << c.type;
            EXPECT_EQ(sys_socketclose(s), 0);
        } else {
            // Unknown types are refused with 43 and use no id.
            EXPECT_EQ(s, -1) << c.family << "/" << c.type;
            EXPECT_EQ(Errno(), 43);
        }
    }
}

// Host errnos that have no guest counterpart, and numbers the host never uses such as 9999, all
// map to 204.
TEST(NetSockets, ErrnoConversionTable) {
    struct Case {
        int host, guest;
    } cases[] = {{EINTR, 4},
                 {EBADF, 9},
                 {EAGAIN, 35},
                 {EINPROGRESS, 36},
                 {ENOTSOCK, 38},
                 {EADDRINUSE, 48},
                 {ECONNRESET, 54},
                 {ENOTCONN, 57},
                 {ETIMEDOUT, 60},
                 {ECONNREFUSED, 61},
                 {EHOSTUNREACH, 65},
                 {ENOTEMPTY, 66},
                 {ESOCKTNOSUPPORT, 204},
                 {EPFNOSUPPORT, 204},
                 {ESHUTDOWN, 204},
                 {ETOOMANYREFS, 204},
                 {EHOSTDOWN, 204},
                 {ENOENT, 204},
                 {9999, 204}};
    for (const Case& c : cases) {
        EXPECT_EQ(HostErrnoToGuest(c.host), c.guest) << c.host;
    }
    // ConvertReturnErrorCode passes -1 through and sets the guest errno from the host errno
    // (ECONNRESET becomes 54). A non-negative result such as 17 comes back unchanged.
    errno = ECONNRESET;
    EXPECT_EQ(ConvertReturnErrorCode(-1), -1);
    EXPECT_EQ(Errno(), 54);
    EXPECT_EQ(ConvertReturnErrorCode(17), 17);
}

TEST(NetSockets, OptionTableReachesTheHostSocket) {
    const int tcp = sys_socketex("tcp", 2, 1, 0);
    const int udp = sys_socketex("udp", 2, 2, 0);
    ASSERT_GE(tcp, 3);
    ASSERT_GE(udp, 3);
    // Host descriptors, used to confirm each option on the host side as well.
    const int fd = NativeOf(tcp);
    const int ufd = NativeOf(udp);

    // Time-outs: microseconds become whole milliseconds on the host.
    struct Timeout {
        // set is the guest value in microseconds, host_us is the lowest value the host may report,
        // and back is the value the guest read should give. Trace: 1500 µs becomes 1 ms, so the
        // host reports at least 1000 µs. Both 999 and -1500 fall to 0 ms, and the host then
        // reports exactly zero.
        int set, host_us, back;
    } timeouts[] = {
        {1500, 1000, 1000}, {999, 0, 0}, {2'000'999, 2'000'000, 2'000'000}, {-1500, 0, 0}};
    for (const Timeout& t : timeouts) {
        // Level 0xFFFF with option 0x1106 is checked against the host's SO_RCVTIMEO, so it is the
        // receive time-out.
        ASSERT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x1106, &t.set, 4), 0);
        timeval tv{};
        socklen_t l = sizeof(tv);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &l), 0);
        // The host keeps time-outs in scheduler ticks (up to 4 ms here), rounding up.
        const long host = tv.tv_sec * 1'000'000 + tv.tv_usec;
        EXPECT_GE(host, t.host_us) << t.set;
        // Zero must stay exactly zero, since the host then has no time-out at all; any non-zero
        // value may overshoot by up to one tick.
        EXPECT_LE(host, t.host_us == 0 ? 0 : t.host_us + 4000) << t.set;
        int back = -1;
        u32 back_len = 4;
        ASSERT_EQ(sys_getsockopt(tcp, 0xFFFF, 0x1106, &back, &back_len), 0);
        // The read-back converts the host's value, not the value that was set, so tick rounding
        // shows through to the guest: the host microseconds are truncated to whole milliseconds.
        EXPECT_EQ(back, host / 1000 * 1000);
    }
    const int one = 1;
    SetGuestErrno(0);
    // Option 0x1105 with a 2-byte value is refused, and the errno cell holds the full 0x8041010E
    // code rather than a small number.
    EXPECT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x1105, &one, 2), -1);
    EXPECT_EQ(static_cast<u32>(Errno()), 0x8041010Eu);

    // Non-blocking: a 2-byte value is refused, 4 bytes of 1 switch the host socket.
    EXPECT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x1200, &one, 2), -1);
    EXPECT_EQ(Errno(), 22);
    // The host descriptor starts out blocking; the option has to flip O_NONBLOCK on the host
    // descriptor itself, not merely record a guest flag.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x1200, &one, 4), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    int nbio = 0;
    u32 nbio_len = 4;
    ASSERT_EQ(sys_getsockopt(tcp, 0xFFFF, 0x1200, &nbio, &nbio_len), 0);
    EXPECT_EQ(nbio, 1);

    // Linger: stream only, eight bytes, 16-bit host fields.
    const OrbisNetLinger linger_on{1, 5};
    // The guest linger structure is 8 bytes; its on/off flag and its seconds must both appear in
    // the host's struct linger.
    ASSERT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x80, &linger_on, 8), 0);
    linger host_linger{};
    socklen_t hl = sizeof(host_linger);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &host_linger, &hl), 0);
    EXPECT_EQ(host_linger.l_onoff, 1);
    EXPECT_EQ(host_linger.l_linger, 5);
    OrbisNetLinger back_linger{};
    u32 linger_len = 8;
    ASSERT_EQ(sys_getsockopt(tcp, 0xFFFF, 0x80, &back_linger, &linger_len), 0);
    EXPECT_EQ(back_linger.l_onoff, 1);
    EXPECT_EQ(back_linger.l_linger, 5);
    // The length written back is the guest's 8 bytes, not the host's sizeof(linger).
    EXPECT_EQ(linger_len, 8u);
    // Linger is refused with 76 on a datagram socket even at the right size; on a stream socket a
    // 4-byte value is refused with 22.
    EXPECT_EQ(sys_setsockopt(udp, 0xFFFF, 0x80, &linger_on, 8), -1);
    EXPECT_EQ(Errno(), 76);
    EXPECT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x80, &linger_on, 4), -1);
    EXPECT_EQ(Errno(), 22);

    // Host options by their host numbers.
    const int ttl = 33;
    // Levels 0 and 6 pass their option numbers to the host as they are: 0/4 lands on IP_TTL, 6/2
    // on TCP_MAXSEG and 6/1 on TCP_NODELAY.
    ASSERT_EQ(sys_setsockopt(udp, 0, 4, &ttl, 4), 0);
    EXPECT_EQ(RawGet(ufd, IPPROTO_IP, IP_TTL).value, 33);
    const int mss = 1000;
    ASSERT_EQ(sys_setsockopt(tcp, 6, 2, &mss, 4), 0);
    EXPECT_EQ(RawGet(fd, IPPROTO_TCP, TCP_MAXSEG).value, 1000);
    ASSERT_EQ(sys_setsockopt(tcp, 6, 1, &one, 4), 0);
    EXPECT_EQ(RawGet(fd, IPPROTO_TCP, TCP_NODELAY).value, 1);
    ASSERT_EQ(sys_setsockopt(udp, 0xFFFF, 0x10000, &one, 4), 0); // one-shot broadcast
    EXPECT_EQ(RawGet(ufd, SOL_SOCKET, SO_BROADCAST).value, 1);
    // The same option with an 8-byte value is refused with the 0x8041010E code, just as the 2-byte
    // 0x1105 value was above.
    EXPECT_EQ(sys_setsockopt(udp, 0xFFFF, 0x10000, &one, 8), -1);
    EXPECT_EQ(static_cast<u32>(Errno()), 0x8041010Eu);
    int type = 0;
    u32 type_len = 4;
    // Option 0x1008 reads back the socket's type, which is 2 for the datagram socket.
    ASSERT_EQ(sys_getsockopt(udp, 0xFFFF, 0x1008, &type, &type_len), 0);
    EXPECT_EQ(type, 2);

    // Options kept in the object.
    const int seven = 7;
    // Option 0x200 is stored in the guest object. Reading it with an 8-byte buffer shrinks the
    // length to the 4 bytes actually written.
    ASSERT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x200, &seven, 4), 0);
    int kept = 0;
    u32 kept_len = 8;
    ASSERT_EQ(sys_getsockopt(tcp, 0xFFFF, 0x200, &kept, &kept_len), 0);
    EXPECT_EQ(kept, 7);
    EXPECT_EQ(kept_len, 4u);
    // Level 0 option 23 with a 2-byte value fails with 14.
    EXPECT_EQ(sys_setsockopt(tcp, 0, 23, &seven, 2), -1);
    EXPECT_EQ(Errno(), 14);
    kept_len = 2;
    // A 2-byte buffer is too small for a 4-byte kept option: the read fails with 14 but still
    // reports the 4 bytes needed.
    EXPECT_EQ(sys_getsockopt(tcp, 0xFFFF, 0x200, &kept, &kept_len), -1);
    EXPECT_EQ(Errno(), 14);
    EXPECT_EQ(kept_len, 4u);

    // Read-only, refused and ignored options.
    EXPECT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x1007, &one, 4), -1);
    EXPECT_EQ(Errno(), 42);
    EXPECT_EQ(sys_setsockopt(tcp, 0, 2, &one, 4), -1); // header-include on a stream
    EXPECT_EQ(Errno(), 76);
    EXPECT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x1108, &one, 4), 0); // accept time-out: ignored
    // Option 0x1202 cannot be set (22). Reading it gives an empty string: byte 0 is zero and the
    // length is 1, even though the buffer held 8.
    EXPECT_EQ(sys_setsockopt(tcp, 0xFFFF, 0x1202, &one, 4), -1);
    EXPECT_EQ(Errno(), 22);
    char name[8] = {'x', 'x'};
    u32 name_len = 8;
    ASSERT_EQ(sys_getsockopt(tcp, 0xFFFF, 0x1202, name, &name_len), 0);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(name_len, 1u);

    // Options and levels the console does not know are refused, not fatal.
    for (auto [level, option] :
         {std::pair{0xFFFF, 0x1201}, {0xFFFF, 0x1234}, {0, 99}, {6, 9}, {17, 1}}) {
        EXPECT_EQ(sys_setsockopt(tcp, level, option, &one, 4), -1);
        EXPECT_EQ(Errno(), 42);
        int v = 0;
        u32 l = 4;
        EXPECT_EQ(sys_getsockopt(tcp, level, option, &v, &l), -1);
        EXPECT_EQ(Errno(), 42);
    }
    EXPECT_EQ(sys_socketclose(tcp), 0);
    EXPECT_EQ(sys_socketclose(udp), 0);
}

TEST(NetSockets, RefusedConnectIs61AndPendingErrorIsTheGuests) {
    // A loopback port with no listener, so the connect is refused. A blocking connect returns
    // 0x8041013D with 61 in the error cell.
    const u16 port = TestSupport::UnusedLoopbackPort(SOCK_STREAM);
    const int s = sceNetSocket("refused", 2, 1, 0);
    ASSERT_GE(s, 3);
    const auto addr = GuestAddr("127.0.0.1", port);
    EXPECT_EQ(sceNetConnect(s, &addr, sizeof(addr)), static_cast<s32>(0x8041013D));
    EXPECT_EQ(*sceNetErrnoLoc(), 61);
    EXPECT_EQ(sceNetSocketClose(s), 0);

    // Non-blocking: in progress (36), then the pending error reads 61 in guest numbering,
    // and an epoll wait reports the error bit without being asked for it.
    const int nb = sceNetSocket("refused-nb", 2, 1, 0);
    const int one = 1;
    // The socket is switched to non-blocking before the connect, so the refusal is reported
    // asynchronously.
    ASSERT_EQ(sceNetSetsockopt(nb, 0xFFFF, 0x1200, &one, 4), 0);
    const s32 r = sceNetConnect(nb, &addr, sizeof(addr));
    // On loopback the refusal may be reported at once or only after an in-progress result, so both
    // codes are accepted. The pending-error read below applies only in the in-progress case.
    EXPECT_TRUE(r == static_cast<s32>(0x80410124) || r == static_cast<s32>(0x8041013D)) << r;
    const int ep = sceNetEpollCreate("refused", 0);
    // Only input is requested, and 77 is the user data. The wait must still report the error bit,
    // the socket id in ident and 77 unchanged in data.
    OrbisNetEpollEvent ev{ORBIS_NET_EPOLLIN, 0, 0, 77};
    ASSERT_EQ(sceNetEpollControl(ep, 1, nb, &ev), 0);
    OrbisNetEpollEvent out[2]{};
    // The time-out is in the same unit as the 200'000 wait in the next test, which takes at least
    // 150 ms, so this allows about one second.
    ASSERT_EQ(sceNetEpollWait(ep, out, 2, 1'000'000), 1);
    EXPECT_NE(out[0].events & ORBIS_NET_EPOLLERR, 0u);
    EXPECT_EQ(out[0].ident, static_cast<u64>(nb));
    EXPECT_EQ(out[0].data, 77u);
    if (r == static_cast<s32>(0x80410124)) {
        int pending = 0;
        u32 len = 4;
        // Option 0x1007 yields the pending error in guest numbering, 61, not the host's
        // ECONNREFUSED.
        ASSERT_EQ(sceNetGetsockopt(nb, 0xFFFF, 0x1007, &pending, &len), 0);
        EXPECT_EQ(pending, 61);
    }
    // Operation 3 with a null event removes the socket before the epoll is destroyed.
    EXPECT_EQ(sceNetEpollControl(ep, 3, nb, nullptr), 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    EXPECT_EQ(sceNetSocketClose(nb), 0);
}

TEST(NetSockets, NonBlockingConnectInProgressThenTimesOut) {
    // A listener whose accept queue is full drops further handshakes, so a connection to
    // it stays in progress.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // A backlog of 0 plus the one filler connection fills the accept queue. The 50 ms sleep lets
    // the filler's handshake finish before the guest socket tries to connect.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t l = sizeof(a);
    // getsockname reads back the ephemeral port that bind chose.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const int s = sceNetSocket("pending", 2, 1, 0);
    const int one = 1;
    ASSERT_EQ(sceNetSetsockopt(s, 0xFFFF, 0x1200, &one, 4), 0);
    const auto addr = GuestAddr("127.0.0.1", ntohs(a.sin_port));
    ASSERT_EQ(sceNetConnect(s, &addr, sizeof(addr)), static_cast<s32>(0x80410124));
    EXPECT_EQ(*sceNetErrnoLoc(), 36);
    // Waiting for the connection to finish times out.
    const int ep = sceNetEpollCreate("pending", 0);
    OrbisNetEpollEvent ev{ORBIS_NET_EPOLLOUT, 0, 0, 0};
    ASSERT_EQ(sceNetEpollControl(ep, 1, s, &ev), 0);
    OrbisNetEpollEvent out[1]{};
    const auto start = std::chrono::steady_clock::now();
    // A wait for output with a 200'000 time-out returns no event and takes at least 150 ms, which
    // proves it actually waited instead of returning early.
    EXPECT_EQ(sceNetEpollWait(ep, out, 1, 200'000), 0);
    EXPECT_GE(nettest::MsSince(start), 150.0);
    // Don't-wait receive on the unconnected socket: 35 at once... or not connected.
    char byte;
    // 0x80 is the don't-wait flag, the same flag the datagram test pairs with 35. Any negative
    // result is accepted here.
    const s32 rr = sceNetRecv(s, &byte, 1, 0x80);
    EXPECT_LT(rr, 0);
    EXPECT_EQ(sceNetEpollDestroy(ep), 0);
    EXPECT_EQ(sceNetSocketClose(s), 0);
    close(filler);
    close(listener);
}

TEST(NetSockets, TcpEchoWithPythonPeerAndAccept) {
    PythonPeer server(kEchoServer);
    const u16 port = static_cast<u16>(std::stoi(server.Line()));
    const int s = sceNetSocket("echo", 2, 1, 0);
    const auto addr = GuestAddr("127.0.0.1", port);
    ASSERT_EQ(sceNetConnect(s, &addr, sizeof(addr)), 0);
    // Three buffers with wait-for-all arrive whole.
    char a[] = "abc", b[] = "defg", c[] = "hi";
    OrbisNetIovec iov[3] = {{a, 3}, {b, 4}, {c, 2}};
    OrbisNetMsghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    // Flag 0x40 is wait-for-all; 3 + 4 + 2 = 9 bytes go out as one stream.
    ASSERT_EQ(sceNetSendmsg(s, &msg, 0x40), 9);
    char r1[4] = {}, r2[5] = {};
    // The receive buffers split the 9 bytes differently from the send buffers (4 and 5), so "abcd"
    // and "efghi" show that the bytes fill the buffers in order whatever the send-side boundaries
    // were.
    OrbisNetIovec riov[2] = {{r1, 4}, {r2, 5}};
    OrbisNetMsghdr rmsg{};
    rmsg.msg_iov = riov;
    rmsg.msg_iovlen = 2;
    ASSERT_EQ(sceNetRecvmsg(s, &rmsg, 0x40), 9);
    EXPECT_EQ(std::string(r1, 4), "abcd");
    EXPECT_EQ(std::string(r2, 5), "efghi");
    OrbisNetSockaddr peer{};
    // The length starts at 0 yet comes back as 16, and the port and family are filled in.
    u32 peer_len = 0;
    ASSERT_EQ(sceNetGetpeername(s, &peer, &peer_len), 0);
    EXPECT_EQ(peer_len, 16u);
    EXPECT_EQ(nettest::GuestPort(peer), port);
    EXPECT_EQ(peer.sa_family, 2);
    EXPECT_EQ(sceNetSocketClose(s), 0);

    // A guest listener accepts a Python client; a null length pointer leaves the address.
    const int l = sceNetSocket("listen", 2, 1, 0);
    // Port 0 lets the host choose; getsockname then reads the chosen port for the Python client's
    // argument.
    auto any = GuestAddr("127.0.0.1", 0);
    ASSERT_EQ(sceNetBind(l, &any, sizeof(any)), 0);
    ASSERT_EQ(sceNetListen(l, 4), 0);
    OrbisNetSockaddr self{};
    u32 self_len = sizeof(self);
    ASSERT_EQ(sceNetGetsockname(l, &self, &self_len), 0);
    PythonPeer client(R"(
import socket, sys
c = socket.create_connection(('127.0.0.1', int(sys.argv[1]))); c.sendall(b'ping')
print(c.recv(10).decode())
)",
                      {std::to_string(nettest::GuestPort(self))});
    OrbisNetSockaddr from{};
    // 0xEE is a marker: with a null length pointer the address is not written, so sa_len keeps the
    // marker.
    from.sa_len = 0xEE;
    const int accepted = sceNetAccept(l, &from, nullptr);
    ASSERT_GE(accepted, 3);
    EXPECT_EQ(from.sa_len, 0xEE);
    char ping[4];
    // Wait-for-all, so all four bytes of 'ping' arrive in one call.
    ASSERT_EQ(sceNetRecv(accepted, ping, 4, 0x40), 4);
    ASSERT_EQ(sceNetSend(accepted, "pong", 4, 0), 4);
    EXPECT_EQ(client.Line(), "pong");
    EXPECT_EQ(sceNetSocketClose(accepted), 0);
    EXPECT_EQ(sceNetSocketClose(l), 0);
}

TEST(NetSockets, DatagramBuffersAndDontWait) {
    PythonPeer counter(kUdpCounter);
    const u16 port = static_cast<u16>(std::stoi(counter.Line()));
    const int s = sceNetSocket("dgram", 2, 2, 0);
    const auto to = GuestAddr("127.0.0.1", port);
    // Connecting a datagram socket fixes its default destination for the sends below.
    ASSERT_EQ(sceNetConnect(s, &to, sizeof(to)), 0);
    char a[5] = "aaaa", b[3] = "bb", c[2] = "c";
    OrbisNetIovec iov[3] = {{a, 4}, {b, 2}, {c, 1}};
    OrbisNetMsghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    // Without wait-for-all every buffer is one host send: three datagrams.
    ASSERT_EQ(sceNetSendmsg(s, &msg, 0), 7);
    EXPECT_EQ(counter.Line(), "4");
    EXPECT_EQ(counter.Line(), "2");
    EXPECT_EQ(counter.Line(), "1");
    EXPECT_EQ(counter.Line(), "end");
    // Don't-wait on an empty socket: would block, nothing blocks.
    char buffer[8];
    const auto start = std::chrono::steady_clock::now();
    // The don't-wait receive on an empty socket returns 0x80410123 with 35 in the cell, and it
    // must come back in under 100 ms.
    EXPECT_EQ(sceNetRecv(s, buffer, sizeof(buffer), 0x80), static_cast<s32>(0x80410123));
    EXPECT_EQ(*sceNetErrnoLoc(), 35);
    EXPECT_LT(nettest::MsSince(start), 100.0);
    // A source length of 20 stays 20; 16 is written by the host.
    const int r = sceNetSocket("dgram-r", 2, 2, 0);
    auto any = GuestAddr("127.0.0.1", 0);
    ASSERT_EQ(sceNetBind(r, &any, sizeof(any)), 0);
    OrbisNetSockaddr self{};
    u32 self_len = 16;
    ASSERT_EQ(sceNetGetsockname(r, &self, &self_len), 0);
    // s is connected to the counter, but sendto with an explicit address goes to r instead. Two
    // datagrams are sent, so there are two receives to check both lengths.
    ASSERT_EQ(sceNetSendto(s, "xy", 2, 0, &self, 16), 2);
    ASSERT_EQ(sceNetSendto(s, "zw", 2, 0, &self, 16), 2);
    OrbisNetSockaddr from{};
    u32 from_len = 20;
    ASSERT_EQ(sceNetRecvfrom(r, buffer, sizeof(buffer), 0, &from, &from_len), 2);
    EXPECT_EQ(from_len, 20u);
    from_len = 16;
    ASSERT_EQ(sceNetRecvfrom(r, buffer, sizeof(buffer), 0, &from, &from_len), 2);
    EXPECT_EQ(from_len, 16u);
    EXPECT_EQ(from.sa_family, 2);
    EXPECT_EQ(sceNetSocketClose(r), 0);
    EXPECT_EQ(sceNetSocketClose(s), 0);
}

TEST(NetSockets, CloseWakesABlockedReceiveAndAccept) {
    // Both cases are covered: a datagram receive (type 2) and a stream accept (type 1).
    for (int type : {2, 1}) {
        const int s = sceNetSocket("blocked", 2, type, 0);
        auto any = GuestAddr("127.0.0.1", 0);
        ASSERT_EQ(sceNetBind(s, &any, sizeof(any)), 0);
        if (type == 1) {
            ASSERT_EQ(sceNetListen(s, 1), 0);
        }
        std::atomic<bool> returned{false};
        // The waiter blocks in the call; returned is set once the call comes back, whatever it
        // returned.
        std::thread waiter([&] {
            char buffer[8];
            if (type == 1) {
                OrbisNetSockaddr from{};
                u32 len = 16;
                sceNetAccept(s, &from, &len);
            } else {
                sceNetRecv(s, buffer, sizeof(buffer), 0);
            }
            returned = true;
        });
        // 100 ms gives the waiter time to block; returned still being false proves that it did.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(returned.load());
        const auto start = std::chrono::steady_clock::now();
        // Closing from another thread must wake the blocked call within a second; without the
        // wake-up, join would hang.
        EXPECT_EQ(sceNetSocketClose(s), 0);
        waiter.join();
        EXPECT_TRUE(returned.load());
        EXPECT_LT(nettest::MsSince(start), 1000.0);
    }
}

TEST(NetSockets, SendToAClosedPeerDoesNotStopTheHost) {
    // With the default SIGPIPE action restored, a host send to a closed peer that raised the
    // signal would kill the test process, so passing shows the send does not raise it.
    signal(SIGPIPE, SIG_DFL);
    PythonPeer server(R"(
import socket
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1); print(s.getsockname()[1])
c, _ = s.accept(); c.close(); print('closed')
import time; time.sleep(30)
)");
    const u16 port = static_cast<u16>(std::stoi(server.Line()));
    const int s = sceNetSocket("pipe", 2, 1, 0);
    const auto addr = GuestAddr("127.0.0.1", port);
    ASSERT_EQ(sceNetConnect(s, &addr, sizeof(addr)), 0);
    EXPECT_EQ(server.Line(), "closed");
    // Gives the peer's close time to arrive before sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s32 last = 0;
    // The first sends may still succeed, since the reset arrives only after data reaches the
    // closed peer. Up to 50 sends are tried, 5 ms apart, until one fails.
    for (int i = 0; i < 50 && last >= 0; ++i) {
        last = sceNetSend(s, "data", 4, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(last, 0);
    const int n = *sceNetErrnoLoc();
    // Either code is accepted, because the failure may surface as either one.
    EXPECT_TRUE(n == 32 || n == 54) << n;
    EXPECT_EQ(sceNetSocketClose(s), 0);
}

TEST(NetSockets, LocalSocketsWithAPythonPeer) {
    // The directory is named by process id so that concurrent runs do not collide.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("kv8net" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/srv";
    // The server prints 'ready' only after listen, so the guest connect cannot race the bind. It
    // upper-cases what it receives and then prints the peer's name.
    PythonPeer server(R"(
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); print('ready')
c, _ = s.accept(); d = c.recv(100); c.sendall(d.upper()); print(c.getpeername()); c.close()
)",
                      {path});
    ASSERT_EQ(server.Line(), "ready");
    const int s = sceNetSocket("local", 1, 1, 0);
    ASSERT_GE(s, 3);
    OrbisNetSockaddrUn addr{};
    addr.sun_family = 1;
    // The length byte holds the path length alone.
    addr.sun_len = static_cast<u8>(path.size());
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(sceNetConnect(s, reinterpret_cast<OrbisNetSockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(sceNetSend(s, "hello", 5, 0), 5);
    char reply[8] = {};
    ASSERT_EQ(sceNetRecv(s, reply, 5, 0x40), 5);
    EXPECT_EQ(std::string(reply, 5), "HELLO");
    // The peer's address comes back with the length byte counting the path alone.
    OrbisNetSockaddrUn peer{};
    u32 peer_len = sizeof(peer);
    ASSERT_EQ(sceNetGetpeername(s, reinterpret_cast<OrbisNetSockaddr*>(&peer), &peer_len), 0);
    // The length is 106 whatever the path; the path length appears only in sun_len.
    EXPECT_EQ(peer_len, 106u);
    EXPECT_EQ(peer.sun_len, path.size());
    EXPECT_EQ(peer.sun_family, 1);
    EXPECT_EQ(std::string(peer.sun_path), path);
    // Options are not supported on local sockets.
    const int one = 1;
    // Setting 0xFFFF/4 on a local socket fails.
    EXPECT_LT(sceNetSetsockopt(s, 0xFFFF, 4, &one, 4), 0);
    EXPECT_EQ(sceNetSocketClose(s), 0);

    // A bound guest socket: a nine-byte path reaches the host as those nine bytes.
    const std::string nine = dir + "/" + std::string(8, 'n');
    const int b = sceNetSocket("local-bound", 1, 2, 0);
    OrbisNetSockaddrUn own{};
    own.sun_family = 1;
    own.sun_len = static_cast<u8>(nine.size());
    std::memcpy(own.sun_path, nine.data(), nine.size());
    // Only sun_len bytes are used, so the three 'Z' bytes must not reach the host name; the exists
    // check on the exact path confirms this.
    std::memset(own.sun_path + nine.size(), 'Z', 3); // beyond the length byte: not used
    ASSERT_EQ(sceNetBind(b, reinterpret_cast<OrbisNetSockaddr*>(&own), sizeof(own)), 0);
    EXPECT_TRUE(std::filesystem::exists(nine));
    OrbisNetSockaddrUn back{};
    u32 back_len = sizeof(back);
    ASSERT_EQ(sceNetGetsockname(b, reinterpret_cast<OrbisNetSockaddr*>(&back), &back_len), 0);
    EXPECT_EQ(back.sun_len, nine.size());
    EXPECT_EQ(back_len, 106u);
    EXPECT_EQ(sceNetSocketClose(b), 0);

    // A socket pair carries data both ways.
    int pair[2] = {-1, -1};
    // Family 1 with type 1 is the combination that works; the other combinations below are
    // refused.
    ASSERT_EQ(sys_socketpair(1, 1, 0, pair), 0);
    ASSERT_EQ(sys_send(pair[0], "xyz", 3, 0), 3);
    char got[3];
    ASSERT_EQ(sys_recv(pair[1], got, 3, 0), 3);
    EXPECT_EQ(std::string(got, 3), "xyz");
    // Type 2 and family 2 both fail with 43; a null output array fails with 22.
    EXPECT_EQ(sys_socketpair(1, 2, 0, pair + 0), -1);
    EXPECT_EQ(Errno(), 43);
    EXPECT_EQ(sys_socketpair(2, 1, 0, pair + 0), -1);
    EXPECT_EQ(Errno(), 43);
    EXPECT_EQ(sys_socketpair(1, 1, 0, nullptr), -1);
    EXPECT_EQ(Errno(), 22);
    // Waits for the Python server to finish before its socket directory is removed.
    server.Wait();
    std::filesystem::remove_all(dir);
}

TEST(NetSockets, ShutdownReachesTheHostSocket) {
    PythonPeer server(kEchoServer);
    const u16 port = static_cast<u16>(std::stoi(server.Line()));
    const int s = sceNetSocket("shut", 2, 1, 0);
    const auto addr = GuestAddr("127.0.0.1", port);
    ASSERT_EQ(sceNetConnect(s, &addr, sizeof(addr)), 0);
    // Shutting down sends makes the echo server see end of stream and close, so the guest's next
    // receive returns 0.
    ASSERT_EQ(sceNetShutdown(s, 1), 0); // no more sends: the echo server sees the end
    char byte;
    EXPECT_EQ(sceNetRecv(s, &byte, 1, 0), 0);
    // An unknown id through the export gives 0x80410109.
    EXPECT_EQ(sceNetShutdown(99999, 2), static_cast<s32>(0x80410109));
    EXPECT_EQ(sceNetSocketClose(s), 0);
}

} // namespace
