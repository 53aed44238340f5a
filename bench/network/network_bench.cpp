// Hot paths of the network library next to their host references, on loopback:
// a P2P datagram round trip against a raw UDP round trip between plain sockets, and a
// guest epoll wait over 256 sockets (one ready) against a raw epoll_wait. Compare the
// times of each pair as a ratio.

#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/libraries/network/net.h"
#include "core/libraries/network/p2p_sockets.h"

using namespace Libraries::Net;

namespace {

// Builds a guest IPv4 address for loopback: sa_data holds the port in network order in bytes 0-1,
// the loopback address in bytes 2-5 and the virtual port in network order in bytes 6-7. The length
// is 16 and the family value is 2. With port 0 and a virtual port, it serves as a bind address;
// with the configured P2P port, it serves as a destination.
OrbisNetSockaddr Addr(u16 port, u16 vport) {
    OrbisNetSockaddr a{};
    a.sa_len = 16;
    a.sa_family = 2;
    const u16 p = htons(port), v = htons(vport);
    const u32 ip = htonl(INADDR_LOOPBACK);
    std::memcpy(a.sa_data, &p, 2);
    std::memcpy(a.sa_data + 2, &ip, 4);
    std::memcpy(a.sa_data + 6, &v, 2);
    return a;
}

// One timed iteration is a full round trip of a 64-byte datagram: a sends to b, b reads it, b
// sends back and a reads it. Each recv waits for the datagram sent just before it, so the four
// calls run in strict order on this one thread.
void BM_P2PRoundTrip64(benchmark::State& state) {
    EnsureP2PTransport();
    const u16 port = GetP2PConfiguredPort();
    const int a = sceNetSocket("a", 2, 6, 0), b = sceNetSocket("b", 2, 6, 0);
    auto own_a = Addr(0, 41000), own_b = Addr(0, 41001);
    sceNetBind(a, &own_a, 16);
    sceNetBind(b, &own_b, 16);
    // Each destination pairs the port from GetP2PConfiguredPort with the virtual port the peer
    // socket was bound to (41000 for a, 41001 for b).
    const auto to_a = Addr(port, 41000), to_b = Addr(port, 41001);
    char payload[64] = {};
    char buffer[64];
    for (auto _ : state) {
        sceNetSendto(a, payload, sizeof(payload), 0, &to_b, 16);
        sceNetRecv(b, buffer, sizeof(buffer), 0);
        sceNetSendto(b, payload, sizeof(payload), 0, &to_a, 16);
        sceNetRecv(a, buffer, sizeof(buffer), 0);
    }
    sceNetSocketClose(a);
    sceNetSocketClose(b);
}
BENCHMARK(BM_P2PRoundTrip64)->UseRealTime();

// Binding to loopback with port 0 lets the kernel pick a free port. getsockname then reads back
// the chosen port, so *out is an address the caller can send to.
int BoundUdp(sockaddr_in* out) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    *out = a;
    return fd;
}

// The host reference does the same four steps on two plain UDP sockets in one thread with a
// 68-byte payload. The blocking recv returns at once because the datagram sent just before it is
// already queued on the loopback socket.
void BM_RawUdpRoundTrip64_Reference(benchmark::State& state) {
    sockaddr_in addr_a, addr_b;
    const int a = BoundUdp(&addr_a), b = BoundUdp(&addr_b);
    char payload[68] = {};
    char buffer[68];
    for (auto _ : state) {
        sendto(a, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&addr_b),
               sizeof(addr_b));
        recv(b, buffer, sizeof(buffer), 0);
        sendto(b, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&addr_a),
               sizeof(addr_a));
        recv(a, buffer, sizeof(buffer), 0);
    }
    close(a);
    close(b);
}
BENCHMARK(BM_RawUdpRoundTrip64_Reference)->UseRealTime();

// The same exchange with the other end on its own thread (as P2P peers are): two thread
// hand-offs per round trip, where the P2P path has four (each side's transport thread).
void BM_RawUdpRoundTripEchoThread64_Reference(benchmark::State& state) {
    sockaddr_in addr_a, addr_b;
    const int a = BoundUdp(&addr_a), b = BoundUdp(&addr_b);
    // The echo thread sends back each datagram it receives on b to a. A receive of one byte or
    // less, including an error result, ends the thread.
    std::thread echo([&] {
        char buffer[68];
        for (;;) {
            const ssize_t n = recv(b, buffer, sizeof(buffer), 0);
            if (n <= 1) {
                return;
            }
            sendto(b, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&addr_a),
                   sizeof(addr_a));
        }
    });
    char payload[68] = {};
    char buffer[68];
    for (auto _ : state) {
        sendto(a, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&addr_b),
               sizeof(addr_b));
        recv(a, buffer, sizeof(buffer), 0);
    }
    // The one-byte datagram is the stop signal for the echo thread, and it must be sent before
    // join. Otherwise the thread stays blocked in recv and join never returns.
    sendto(a, payload, 1, 0, reinterpret_cast<sockaddr*>(&addr_b), sizeof(addr_b));
    echo.join();
    close(a);
    close(b);
}
BENCHMARK(BM_RawUdpRoundTripEchoThread64_Reference)->UseRealTime();

constexpr int kSockets = 256;

// Creates 256 guest datagram sockets, each bound to port 0 and virtual port 0 and registered for
// ORBIS_NET_EPOLLIN with its index as user data. Only the last one is then given data.
void BM_GuestEpollWait256(benchmark::State& state) {
    const int ep = sceNetEpollCreate("bench", 0);
    std::vector<int> sockets;
    for (int i = 0; i < kSockets; ++i) {
        const int s = sceNetSocket("s", 2, 2, 0);
        auto any = Addr(0, 0);
        sceNetBind(s, &any, 16);
        OrbisNetEpollEvent ev{ORBIS_NET_EPOLLIN, 0, 0, static_cast<u64>(i)};
        sceNetEpollControl(ep, 1, s, &ev);
        sockets.push_back(s);
    }
    // The last one added is readable.
    OrbisNetSockaddr self{};
    u32 len = 16;
    sceNetGetsockname(sockets.back(), &self, &len);
    // The last socket sends a one-byte datagram to its own address, as read by getsockname. The
    // datagram is never read, so the same socket is the one ready socket in every timed wait.
    sceNetSendto(sockets.back(), "x", 1, 0, &self, 16);
    OrbisNetEpollEvent out[16];
    // A zero timeout makes each wait a poll. This loop spins until the datagram is reported, so
    // timing starts only once the ready state is visible.
    while (sceNetEpollWait(ep, out, 16, 0) == 0) {
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sceNetEpollWait(ep, out, 16, 0));
    }
    for (int s : sockets) {
        sceNetSocketClose(s);
    }
    sceNetEpollDestroy(ep);
}
BENCHMARK(BM_GuestEpollWait256);

// The raw epoll reference has the same shape. After the loop, last holds the address of the last
// bound socket, and that socket sends itself the datagram. Without EPOLLET, epoll_wait keeps
// reporting it while the datagram stays unread.
void BM_RawEpollWait256_Reference(benchmark::State& state) {
    const int ep = epoll_create1(0);
    std::vector<int> sockets;
    sockaddr_in last{};
    for (int i = 0; i < kSockets; ++i) {
        const int fd = BoundUdp(&last);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<u64>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        sockets.push_back(fd);
    }
    sendto(sockets.back(), "x", 1, 0, reinterpret_cast<sockaddr*>(&last), sizeof(last));
    epoll_event out[16];
    while (epoll_wait(ep, out, 16, 0) == 0) {
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(epoll_wait(ep, out, 16, 0));
    }
    for (int fd : sockets) {
        close(fd);
    }
    close(ep);
}
BENCHMARK(BM_RawEpollWait256_Reference);

} // namespace

BENCHMARK_MAIN();
