#pragma once

// Peer-to-peer sockets: 16-bit virtual ports over one process-wide host UDP socket (the
// P2P transport), which also carries the signaling, control and matchmaking channels on
// virtual port 0xFFFF.
//
// Datagram format: u16 source virtual port, u16 destination virtual port (both in network
// order), then the payload. Internal payloads begin with the magic "QUIL" and a channel
// selector byte (0x10 control, 0x21 matchmaking, anything else signaling).

#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

#include "core/libraries/network/sockets.h"

namespace Libraries::Net {

/// One received datagram for a P2P socket (addresses and ports in network order).
struct P2PDatagram {
    u32 src_addr = 0;
    u16 src_port = 0;
    u16 src_vport = 0;
    std::vector<u8> payload;
};

/// Queue bounds: a peer that sends faster than the game reads cannot grow memory without
/// limit. Datagrams beyond them are dropped and counted.
constexpr std::size_t kP2PSocketQueueDatagrams = 1024;
constexpr std::size_t kP2PSocketQueueBytes = 8u << 20;
constexpr std::size_t kP2PChannelQueueDatagrams = 1024;
constexpr u32 kP2PMaxPayload = 65503;

/// Counters of datagrams the transport did not deliver.
struct P2PDropCounters {
    u64 queue_full = 0;     // a socket's or channel's queue was at its bound
    u64 foreign_sender = 0; // a connected socket got a datagram from another sender
    u64 no_socket = 0;      // no socket was bound to the destination virtual port
    u64 too_short = 0;      // under four bytes
};
P2PDropCounters GetP2PDropCounters();

class P2PSocket : public Socket {
public:
    P2PSocket(int family, int type, int protocol);
    ~P2PSocket() override;

    bool IsValid() const override;
    int Close() override;
    int SetSocketOptions(int level, int optname, const void* optval, u32 optlen) override;
    int GetSocketOptions(int level, int optname, void* optval, u32* optlen) override;
    int Bind(const OrbisNetSockaddr* addr, u32 addrlen) override;
    int Listen(int backlog) override;
    int SendMessage(const OrbisNetMsghdr* msg, int flags) override;
    int SendPacket(const void* msg, u32 len, int flags, const OrbisNetSockaddr* to,
                   u32 tolen) override;
    std::shared_ptr<Socket> Accept(OrbisNetSockaddr* addr, u32* addrlen) override;
    int ReceiveMessage(OrbisNetMsghdr* msg, int flags) override;
    int ReceivePacket(void* buf, u32 len, int flags, OrbisNetSockaddr* from, u32* fromlen) override;
    int Connect(const OrbisNetSockaddr* addr, u32 namelen) override;
    int GetSocketAddress(OrbisNetSockaddr* name, u32* namelen) override;
    int GetPeerName(OrbisNetSockaddr* addr, u32* namelen) override;
    int fstat(Libraries::Kernel::OrbisKernelStat* stat) override;
    std::optional<int> Native() override;
    int Shutdown(int how) override;

    /// Called by the transport's receive thread with the registry lock held.
    void EnqueuePacket(P2PDatagram&& datagram);

private:
    bool open = false;
    bool bound = false;
    bool connected = false;
    u16 local_vport = 0; // network order
    u8 local_addr[16] = {};
    u8 peer_addr[16] = {};
    int nbio = 0;
    int crypto = 0;
    int signature = 0;
    std::mutex options_lock;
    std::map<int, int> options;
    std::condition_variable wakeup;
    std::deque<P2PDatagram> queue;
    std::size_t queued_bytes = 0;
    int reader = -1;
    int writer = -1;
};

// The transport's functions used by the signaling and matchmaking layer (addresses and
// ports in network order, except the physical port).
bool EnsureP2PTransport();
bool P2PTransportIsReady();
u16 GetP2PConfiguredPort();
u32 GetP2PAdvertisedAddr();
s32 P2PSignalingSendTo(const void* data, u32 length, u32 addr, u16 port);
s32 P2PControlSendTo(const void* data, u32 length, u32 addr, u16 port);
s32 P2PMatching2SendTo(const void* data, u32 length, u32 addr, u16 port);
s32 P2PSignalingRecvFrom(void* buffer, u32 capacity, u32* addr, u16* port);
s32 P2PControlRecvFrom(void* buffer, u32 capacity, u32* addr, u16* port);
s32 P2PMatching2RecvFrom(void* buffer, u32 capacity, u32* addr, u16* port);

} // namespace Libraries::Net
