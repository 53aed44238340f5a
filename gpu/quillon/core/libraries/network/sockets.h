#pragma once

// The guest socket interface and its host-socket back ends, with the console's address,
// message and option records.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/types.h"

namespace Libraries::Kernel {
struct OrbisKernelStat;
}

namespace Libraries::Net {

enum OrbisNetFamily : int {
    ORBIS_NET_AF_UNIX = 1,
    ORBIS_NET_AF_INET = 2,
    ORBIS_NET_AF_INET6 = 28,
};

enum OrbisNetSocketType : int {
    ORBIS_NET_SOCK_STREAM = 1,
    ORBIS_NET_SOCK_DGRAM = 2,
    ORBIS_NET_SOCK_RAW = 3,
    ORBIS_NET_SOCK_DGRAM_P2P = 6,
    ORBIS_NET_SOCK_STREAM_P2P = 10,
};

enum OrbisNetProtocol : int {
    ORBIS_NET_IPPROTO_IP = 0,
    ORBIS_NET_IPPROTO_ICMP = 1,
    ORBIS_NET_IPPROTO_IGMP = 2,
    ORBIS_NET_IPPROTO_TCP = 6,
    ORBIS_NET_IPPROTO_UDP = 17,
    ORBIS_NET_IPPROTO_IPV6 = 41,
    ORBIS_NET_SOL_SOCKET = 0xFFFF,
};

enum OrbisNetSocketIpOption : int {
    ORBIS_NET_IP_HDRINCL = 2,
    ORBIS_NET_IP_TOS = 3,
    ORBIS_NET_IP_TTL = 4,
    ORBIS_NET_IP_MULTICAST_IF = 9,
    ORBIS_NET_IP_MULTICAST_TTL = 10,
    ORBIS_NET_IP_MULTICAST_LOOP = 11,
    ORBIS_NET_IP_ADD_MEMBERSHIP = 12,
    ORBIS_NET_IP_DROP_MEMBERSHIP = 13,
    ORBIS_NET_IP_TTLCHK = 23,
    ORBIS_NET_IP_MAXTTL = 24,
};

enum OrbisNetSocketTcpOption : int {
    ORBIS_NET_TCP_NODELAY = 1,
    ORBIS_NET_TCP_MAXSEG = 2,
    ORBIS_NET_TCP_MSS_TO_ADVERTISE = 3,
};

enum OrbisNetSocketSoOption : int {
    ORBIS_NET_SO_REUSEADDR = 0x4,
    ORBIS_NET_SO_KEEPALIVE = 0x8,
    ORBIS_NET_SO_BROADCAST = 0x20,
    ORBIS_NET_SO_LINGER = 0x80,
    ORBIS_NET_SO_REUSEPORT = 0x200,
    ORBIS_NET_SO_SNDBUF = 0x1001,
    ORBIS_NET_SO_RCVBUF = 0x1002,
    ORBIS_NET_SO_ERROR = 0x1007,
    ORBIS_NET_SO_TYPE = 0x1008,
    ORBIS_NET_SO_SNDTIMEO = 0x1105,
    ORBIS_NET_SO_RCVTIMEO = 0x1106,
    ORBIS_NET_SO_ERROR_EX = 0x1107,
    ORBIS_NET_SO_ACCEPTTIMEO = 0x1108,
    ORBIS_NET_SO_CONNECTTIMEO = 0x1109,
    ORBIS_NET_SO_NBIO = 0x1200,
    ORBIS_NET_SO_POLICY = 0x1201,
    ORBIS_NET_SO_NAME = 0x1202,
    ORBIS_NET_SO_PRIORITY = 0x1203,
    ORBIS_NET_SO_ONESBCAST = 0x10000,
    ORBIS_NET_SO_USECRYPTO = 0x20000,
    ORBIS_NET_SO_USESIGNATURE = 0x40000,
};

// Guest message flags the back ends read.
constexpr int ORBIS_NET_MSG_PEEK = 0x2;
constexpr int ORBIS_NET_MSG_WAITALL = 0x40;
constexpr int ORBIS_NET_MSG_DONTWAIT = 0x80;

/// The guest's socket address (16 bytes; the local form is 106 bytes).
struct OrbisNetSockaddr {
    u8 sa_len;
    u8 sa_family;
    char sa_data[14];
};
static_assert(sizeof(OrbisNetSockaddr) == 16);

/// The guest's local-family address.
struct OrbisNetSockaddrUn {
    u8 sun_len;
    u8 sun_family;
    char sun_path[104];
};
static_assert(sizeof(OrbisNetSockaddrUn) == 106);

/// One buffer record of a guest message (the same layout as the host's iovec).
struct OrbisNetIovec {
    void* iov_base;
    u64 iov_len;
};
static_assert(sizeof(OrbisNetIovec) == 16);

struct OrbisNetMsghdr {
    void* msg_name;
    u32 msg_namelen;
    u32 pad0;
    OrbisNetIovec* msg_iov;
    int msg_iovlen;
    u32 pad1;
    void* msg_control;
    u32 msg_controllen;
    int msg_flags;
};
static_assert(sizeof(OrbisNetMsghdr) == 48);

struct OrbisNetLinger {
    s32 l_onoff;
    s32 l_linger;
};
static_assert(sizeof(OrbisNetLinger) == 8);

/// Sets the calling thread's guest errno.
void SetGuestErrno(int value);
int GuestErrno();

/// A host errno value as the guest's: the socket numbers the console knows keep their
/// meaning; anything else gives 204.
int HostErrnoToGuest(int host_errno);

/// A host result: 0 or more is returned unchanged; a negative one sets the guest errno
/// from the host's errno (HostErrnoToGuest) and gives -1.
int ConvertReturnErrorCode(long result);

/// The guest socket. The back ends hold `socket_lock` around their host calls except the
/// receives, which hold `receive_lock`, so a thread blocked in a receive does not hold up
/// sends, option calls or Close on the same socket.
class Socket {
public:
    explicit Socket(int type) : socket_type(type) {}
    virtual ~Socket() = default;

    virtual bool IsValid() const = 0;
    virtual int Close() = 0;
    virtual int SetSocketOptions(int level, int optname, const void* optval, u32 optlen) = 0;
    virtual int GetSocketOptions(int level, int optname, void* optval, u32* optlen) = 0;
    virtual int Bind(const OrbisNetSockaddr* addr, u32 addrlen) = 0;
    virtual int Listen(int backlog) = 0;
    virtual int SendMessage(const OrbisNetMsghdr* msg, int flags) = 0;
    virtual int SendPacket(const void* msg, u32 len, int flags, const OrbisNetSockaddr* to,
                           u32 tolen) = 0;
    virtual std::shared_ptr<Socket> Accept(OrbisNetSockaddr* addr, u32* addrlen) = 0;
    virtual int ReceiveMessage(OrbisNetMsghdr* msg, int flags) = 0;
    virtual int ReceivePacket(void* buf, u32 len, int flags, OrbisNetSockaddr* from,
                              u32* fromlen) = 0;
    virtual int Connect(const OrbisNetSockaddr* addr, u32 namelen) = 0;
    virtual int GetSocketAddress(OrbisNetSockaddr* name, u32* namelen) = 0;
    virtual int GetPeerName(OrbisNetSockaddr* addr, u32* namelen) = 0;
    virtual int fstat(Libraries::Kernel::OrbisKernelStat* stat) = 0;
    /// The host socket a readiness wait can watch, when there is one.
    virtual std::optional<int> Native() = 0;
    /// Shuts down one or both directions (guest `how`: 0 receive, 1 send, 2 both).
    virtual int Shutdown(int how) = 0;

    std::mutex socket_lock;
    std::mutex receive_lock;
    int socket_type;
};

/// A guest socket on one host socket (streams, datagrams and raw sockets).
class PosixSocket : public Socket {
public:
    PosixSocket(int family, int type, int protocol);
    /// Around a host socket handed over by Accept.
    explicit PosixSocket(int host_socket);
    ~PosixSocket() override = default;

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

private:
    int MessageLoop(OrbisNetMsghdr* msg, int flags, bool send);

    std::atomic<int> sock;
    std::atomic<bool> closing{false};
    int sockopt_so_connecttimeo = 0;
    int sockopt_so_reuseport = 0;
    int sockopt_so_onesbcast = 0;
    int sockopt_so_usecrypto = 0;
    int sockopt_so_usesignature = 0;
    int sockopt_so_nbio = 0;
    int sockopt_ip_ttlchk = 0;
    int sockopt_ip_maxttl = 0;
    int sockopt_tcp_mss_to_advertise = 0;
    int own_socket_type;
};

/// A guest local-family socket on one host AF_UNIX socket; it has no socket options.
class UnixSocket : public Socket {
public:
    UnixSocket(int type, int protocol);
    /// Around an accepted or paired host socket (guest type 0).
    explicit UnixSocket(int host_socket);
    ~UnixSocket() override = default;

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

private:
    std::atomic<int> sock;
    std::atomic<bool> closing{false};
    [[maybe_unused]] int own_socket_type;
};

// Shared helpers of the host back ends.
namespace HostSocket {
/// Closes a host socket so that threads blocked on it wake first: shuts both directions
/// down, waits until no receive and no other operation runs, then closes. Returns the
/// converted host result.
int CloseAndWake(Socket& socket, std::atomic<int>& sock, std::atomic<bool>& closing);
/// The guest flags 0x1, 0x2, 0x4, 0x40 and 0x80 as host message flags.
int GuestFlagsToHost(int flags);
/// The guest's "stat" answer: mode 0xC1FF (socket, 0777) at offset 8.
int FillSocketStat(Libraries::Kernel::OrbisKernelStat* stat);
} // namespace HostSocket

} // namespace Libraries::Net
